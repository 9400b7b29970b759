#!/usr/bin/env bash
# A virtual environment in which the host runner runs as a user installs it
# (`pip install ./standins .`): the stand-ins and, with --package, the add-in itself
# (scripts/install-built.sh: a wheel made from the in-place build folder, nothing compiled
# again). The environment sees the packages of the Python that makes it (the project's
# environment .venv when there is one), so the dependencies are not installed again.
#   bash scripts/install-host.sh VENV [--package]
set -euo pipefail
venv="$(realpath -m "$1")"
shift
cd "$(dirname "$0")/.."
source scripts/env.sh
rm -rf "$venv"
if python3 -c 'import sys; sys.exit(sys.prefix == sys.base_prefix)'; then
  # made from a virtual environment: its packages are named by a path file (a venv's
  # --system-site-packages would name the base Python's, not the environment's)
  python3 -m venv --without-pip "$venv"
  python3 - "$venv" <<'PY'
import os, sys, sysconfig
venv = sys.argv[1]
mine = [sysconfig.get_path(k) for k in ("purelib", "platlib")]
theirs = sysconfig.get_path("purelib", vars={"base": venv, "platbase": venv})
with open(os.path.join(theirs, "_vantor_parent_env.pth"), "w") as f:
    f.write("\n".join(dict.fromkeys(mine)) + "\n")
PY
else
  python3 -m venv --system-site-packages --without-pip "$venv"
fi
bash scripts/install-built.sh "$venv/bin/python" "$@"
