#!/usr/bin/env bash
# Build every module with AddressSanitizer and UndefinedBehaviorSanitizer (clang-16) and
# run the test suite against those builds.
#
#   scripts/test-sanitized.sh                  the whole suite (the browser tests skip)
#   scripts/test-sanitized.sh tests/fuzz -x    any pytest arguments instead
#   VANTOR_FUZZ_SECONDS=60 scripts/test-sanitized.sh tests/fuzz
#
# The modules go to build/sanitized/tree/vantorpy; the tree holds links to everything
# else of the checkout, so the tests (which find the package beside their own folder)
# load the sanitized modules, and the normal in-place build stays as it is.
# Reports are written to build/sanitized/logs/; any report fails the run.
# Not part of scripts/test.sh: the suite runs several times slower under the sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh
ROOT="$PWD"

# the sanitizer runtimes of clang-16 (Debian: libclang-rt-16-dev)
if ! dpkg -s libclang-rt-16-dev >/dev/null 2>&1; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends libclang-rt-16-dev >/dev/null
fi
CLANG=$(command -v clang++-16)
RT_DIR=$(clang-16 -print-runtime-dir 2>/dev/null || true)
ASAN_RT="$RT_DIR/libclang_rt.asan-x86_64.so"
[ -f "$ASAN_RT" ] || ASAN_RT=$(clang-16 -print-file-name=libclang_rt.asan-x86_64.so)
[ -f "$ASAN_RT" ] || { echo "AddressSanitizer runtime not found" >&2; exit 1; }

OUT="$ROOT/build/sanitized"
TREE="$OUT/tree"
LOGS="$OUT/logs"
mkdir -p "$TREE/vantorpy" "$LOGS"
rm -f "$LOGS"/*

# the tree: links to the checkout, a package folder of its own (its static folder, with the
# chart scripts of the in-place build, is the checkout's)
for item in "$ROOT"/* "$ROOT"/.[!.]*; do
  name=$(basename "$item")
  case "$name" in vantorpy|build|.git) continue ;; esac
  ln -sfn "$item" "$TREE/$name"
done
for item in "$ROOT"/vantorpy/*; do
  case "$item" in *.so) continue ;; esac
  ln -sfn "$item" "$TREE/vantorpy/$(basename "$item")"
done

export CCACHE_DIR="${CCACHE_DIR:-${HOME:-$PWD/build}/.cache/vantorpy-ccache}"  # (no HOME: kept in the build folder)
export CCACHE_BASEDIR="$ROOT"
SAN="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -shared-libasan"
cmake -S . -B "$OUT/cmake" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$CLANG" \
      -DCMAKE_CXX_FLAGS="$SAN" -DCMAKE_SHARED_LINKER_FLAGS="$SAN" -DCMAKE_MODULE_LINKER_FLAGS="$SAN" \
      -DCMAKE_LIBRARY_OUTPUT_DIRECTORY="$TREE/vantorpy" -DVANTOR_ASSETS=OFF \
      -DPython_EXECUTABLE="$(command -v python3)" > "$OUT/configure.log" 2>&1 \
  || { cat "$OUT/configure.log"; exit 1; }
cmake --build "$OUT/cmake" -j "${BUILD_JOBS:-$(nproc)}"

# the modules were built for the tree's own package folder (no install step)
ls "$TREE"/vantorpy/*.so >/dev/null

export LD_PRELOAD="$ASAN_RT"
export PYTHONMALLOC=malloc
export ASAN_OPTIONS="detect_leaks=0:log_path=$LOGS/asan:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$LOGS/ubsan"
export PYCRYPTODOME_DISABLE_DEEPBIND=1
export VANTOR_SANITIZED=1
SYMBOLIZER=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
[ -n "$SYMBOLIZER" ] && export ASAN_SYMBOLIZER_PATH="$SYMBOLIZER"

args=("$@")
if [ ${#args[@]} -eq 0 ]; then
  # Chromium spins when it inherits the preloaded runtime: the tests that start it skip
  # themselves when VANTOR_SANITIZED is set (tests/browser.py)
  args=(tests)
fi
set +e
(cd "$TREE" && python3 -m pytest -q -p no:cacheprovider "${args[@]}")
rc=$?
set -e
unset LD_PRELOAD
if compgen -G "$LOGS/*" >/dev/null; then
  echo "sanitizer reports:" >&2
  cat "$LOGS"/* >&2
  exit 1
fi
exit $rc
