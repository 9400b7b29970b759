#!/usr/bin/env bash
# Install everything the tests need, build the modules in place and run the tests, all in
# the project's Python environment .venv (scripts/install-python.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-system.sh
bash scripts/install-python.sh --test
source scripts/env.sh
BUILD_JOBS="${BUILD_JOBS:-$(nproc)}" bash scripts/build-inplace.sh
# The host runner's tests run the add-in as a user installs it (`pip install ./standins .`),
# into an environment of their own; its wheel comes from the build just made.
bash scripts/install-host.sh build/host-venv --package
export VANTOR_HOST_PYTHON="$PWD/build/host-venv/bin/python"
set +e
# The run's temporary folders live in a fresh folder of their own (short paths), so a run
# never spends its time clearing the machine-wide folders of earlier runs.
tmp_root=$(mktemp -d /tmp/vantor-tests.XXXXXX)
# The tests are spread over one process per core (`nproc`; VANTOR_TEST_JOBS, or `-n N` among
# the arguments, sets another number; 0 runs them in this process). Each process has its
# own temporary folders under tmp_root, its own settings folders and its own virtual screen.
jobs="${VANTOR_TEST_JOBS:-$(nproc)}"
# Arguments naming tests (a folder or file under tests/) run only those; else the whole suite.
where=(tests)
for a in "$@"; do
  case "$a" in tests|tests/*) where=() ;; esac
done
python3 -m pytest -q -p no:cacheprovider --basetemp="$tmp_root" -n "$jobs" "${where[@]}" "$@"
rc=$?
rm -rf "$tmp_root"
set -e
if [ $rc -eq 5 ]; then
  echo "no tests were collected" >&2
  exit 1
fi
exit $rc
