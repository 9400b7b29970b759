#!/usr/bin/env bash
# System packages the build, the host runner and the tests use (Debian, Ubuntu).
set -euo pipefail
PKGS=(
  g++ clang-16 ccache   # C++ build (cmake and ninja come from pip); clang for coroutines
  xvfb xauth x11-utils  # Tk dialogs on a virtual screen
  xdotool               # real pointer clicks and keys on a dialog under that screen
  fonts-noto-cjk        # Chinese glyphs in dialogs and chart pages
  espeak-ng sox         # speech into files, measuring sound
  ffmpeg                # media conversion, sound extraction of downloads
  curl                  # reference client of the download benchmark
  chromium              # headless browser for chart pages and scraping
  tk                    # Tcl/Tk runtime
)
# What the distribution's Python 3.11 needs for the project's environment
# (scripts/install-python.sh): the venv module, Tk for the dialogs, the headers the
# modules are compiled against. `a|b` takes the first the distribution has (Debian 12's
# python3-tk is its Python 3.11's Tk; python3.11-tk that of a Python 3.11 added beside
# another default Python).
PY_PKGS=(python3.11 python3.11-venv python3.11-dev "python3-tk|python3.11-tk")
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
installed() {
  local status
  status=$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true)
  [[ "$status" == *"ok installed"* ]]
}
missing=()
for p in "${PKGS[@]}"; do
  installed "$p" || missing+=("$p")
done
py_missing=()
for alts in "${PY_PKGS[@]}"; do
  have=""
  for p in ${alts//|/ }; do installed "$p" && have=1; done
  [ -n "$have" ] || py_missing+=("$alts")
done
if [ ${#missing[@]} -gt 0 ] || [ ${#py_missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  for alts in "${py_missing[@]}"; do
    for p in ${alts//|/ }; do
      # read the whole answer first: `apt-cache … | grep -q` fails under pipefail when grep
      # stops reading at its first match and apt-cache dies of the closed pipe
      policy=$(apt-cache policy "$p" 2>/dev/null || true)
      if [[ "$policy" =~ Candidate:\ [^\(] ]]; then
        missing+=("$p")
        break
      fi
    done
  done
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing system packages: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
