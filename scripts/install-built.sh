#!/usr/bin/env bash
# Install the stand-ins and, with --package, the add-in into the environment of PYTHON, as
# `pip install ./standins .` installs them. The add-in's wheel is made from the in-place
# build folder of scripts/build-inplace.sh (build/cl-all), so nothing is compiled again;
# the dependencies are not installed (scripts/install-python.sh installs them).
#   bash scripts/install-built.sh PYTHON [--package]
set -euo pipefail
python="$1"
shift
cd "$(dirname "$0")/.."
source scripts/env.sh
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# built from a copy without earlier build files (a stale build/lib would go into the
# wheel), so that none are left in the source folder either
cp -rL standins "$work/standins"
rm -rf "$work/standins/build" "$work"/standins/*.egg-info
targets=("$work/standins")
if [ "${1:-}" = "--package" ]; then
  python3 -m pip wheel --disable-pip-version-check -q --no-build-isolation --no-deps \
    -Cbuild-dir=build/cl-all -Ccmake.define.VANTOR_INPLACE=ON -Ccmake.define.VANTOR_MODULES= \
    -w "$work/wheels" .
  targets+=("$work"/wheels/*.whl)
  # the wheel's configure leaves its own install folders in the build folder's cache:
  # forget them, so that the in-place build folder installs where it is told again
  cmake -S . -B build/cl-all -U 'SKBUILD*' > /dev/null
fi
python3 -m pip --python "$python" --disable-pip-version-check -q install --no-build-isolation \
  --no-deps --force-reinstall "${targets[@]}"
