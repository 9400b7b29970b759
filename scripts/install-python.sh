#!/usr/bin/env bash
# Python packages: the pinned runtime dependencies of pyproject.toml, the build tools
# and, with --test, the test extra.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build
python3 - "$@" > build/requirements.txt <<'PY'
import sys, tomllib
d = tomllib.load(open("pyproject.toml", "rb"))
reqs = list(d["project"]["dependencies"]) + list(d["build-system"]["requires"])
if "--test" in sys.argv:
    reqs += d["project"]["optional-dependencies"]["test"]
reqs += ["cmake>=3.20", "ninja"]
print("\n".join(reqs))
PY
python3 -m pip install --disable-pip-version-check -q -r build/requirements.txt
