#!/usr/bin/env bash
# The project's Python environment `.venv` at the checkout's root, made from the first
# Python 3.11 found (VANTOR_PYTHON, else python3.11, else python3 on the search path), with
# the pinned runtime dependencies of pyproject.toml, the build tools and, with --test, the
# test extra. Nothing is installed into the system's Python (a distribution's own Python
# refuses that: it is externally managed). scripts/setup-system.sh installs what such a
# Python needs for this (venv, Tk, the headers).
#   bash scripts/install-python.sh [--test]
set -euo pipefail
cd "$(dirname "$0")/.."
venv="$PWD/.venv"

is_311() {
  "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 11))' >/dev/null 2>&1
}

if [ -x "$venv/bin/python" ] && is_311 "$venv/bin/python" && "$venv/bin/python" -m pip --version >/dev/null 2>&1; then
  base=$("$venv/bin/python" -c 'import sys; print(sys._base_executable)')
else
  base=""
  for name in "${VANTOR_PYTHON:-}" python3.11 python3; do
    [ -n "$name" ] || continue
    found=$(command -v "$name" 2>/dev/null) || continue
    if is_311 "$found"; then
      base="$found"
      break
    fi
  done
  if [ -z "$base" ]; then
    echo "install-python: no Python 3.11 found (tried \$VANTOR_PYTHON, python3.11, python3): install one" \
         "(Debian 12: apt-get install python3.11 python3.11-venv python3.11-dev python3-tk)" \
         "or name it with VANTOR_PYTHON=/path/to/python3.11" >&2
    exit 1
  fi
  rm -rf "$venv"
  if ! "$base" -m venv "$venv"; then
    rm -rf "$venv"
    echo "install-python: $base cannot make a virtual environment: install its venv module" \
         "(Debian/Ubuntu: apt-get install python3.11-venv; scripts/setup-system.sh does)" >&2
    exit 1
  fi
  echo "install-python: made the project environment .venv from $base"
fi
if ! "$venv/bin/python" -c 'import tkinter' >/dev/null 2>&1; then
  echo "install-python: $base has no Tk (tkinter), which the dialogs and the host's prompts need:" \
       "install it (Debian/Ubuntu: apt-get install python3-tk; scripts/setup-system.sh does)" >&2
  exit 1
fi

mkdir -p build
"$venv/bin/python" - "$@" > build/requirements.txt <<'PY'
import sys, tomllib
d = tomllib.load(open("pyproject.toml", "rb"))
reqs = list(d["project"]["dependencies"]) + list(d["build-system"]["requires"])
if "--test" in sys.argv:
    reqs += d["project"]["optional-dependencies"]["test"]
# the build tools: cmake and ninja for the modules, wheel for the stand-ins' setuptools,
# a pip that passes build settings (-C, 23.1) to the add-in's wheel (scripts/install-built.sh)
reqs += ["cmake>=3.20", "ninja", "wheel", "pip>=23.1"]
print("\n".join(reqs))
PY
"$venv/bin/python" -m pip install --disable-pip-version-check -q -r build/requirements.txt
