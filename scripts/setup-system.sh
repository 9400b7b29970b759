#!/usr/bin/env bash
# System packages the build, the host runner and the tests use (Debian).
set -euo pipefail
PKGS=(
  g++ clang-16 ccache   # C++ build (cmake and ninja come from pip); clang for coroutines
  xvfb xauth x11-utils  # Tk dialogs on a virtual screen
  fonts-noto-cjk        # Chinese glyphs in dialogs and chart pages
  espeak-ng sox         # speech into files, measuring sound
  ffmpeg                # media conversion, sound extraction of downloads
  curl                  # reference client of the download benchmark
  chromium              # headless browser for chart pages and scraping
  tk                    # Tcl/Tk runtime
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing system packages: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
