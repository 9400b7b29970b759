#!/usr/bin/env bash
# Install the add-in and its stand-in host, then evaluate the example workbook.
# The language-model and mail rows talk to local scripted servers (tests/peers), so
# the demo runs offline; the source workbook is never changed.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"
bash scripts/setup-system.sh
bash scripts/install-python.sh --test
python3 -m pip install --disable-pip-version-check -q ./standins .
out="${1:-$repo/build/demo.out.xlsx}"
mkdir -p "$(dirname "$out")"
# Run outside the source tree so the installed package is the one imported.
cd /tmp
python3 "$repo/tests/peers/demo_peers.py" -- \
  python3 -m vantorhost "$repo/examples/demo.xlsx" --out "$out"
