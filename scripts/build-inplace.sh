#!/usr/bin/env bash
# Build extension modules into the source tree's vantorpy/ folder.
#   scripts/build-inplace.sh            every module
#   scripts/build-inplace.sh a b        only modules a and b (own build folder)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh
if [ $# -gt 0 ]; then
  mods=$(IFS=';'; echo "$*")
  dir="build/cl-$(IFS=_; echo "$*")"
else
  mods=""
  dir="build/cl-all"
fi
mkdir -p build
export CCACHE_DIR="${CCACHE_DIR:-${HOME:-$PWD/build}/.cache/vantorpy-ccache}"  # (no HOME: kept in the build folder)
export CCACHE_BASEDIR="$PWD"
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
jobs="${BUILD_JOBS:-$(nproc)}"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTOR_INPLACE=ON \
      -DVANTOR_MODULES="$mods" -DPython_EXECUTABLE="$(command -v python3)" > "$dir.configure.log" 2>&1 \
  || { cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" -j "$jobs"
