#!/usr/bin/env bash
# Install the add-in and its stand-in host into the project's Python environment .venv,
# then evaluate the example workbook. The language-model and mail rows talk to local
# scripted servers (tests/peers), so the demo runs offline; the source workbook is never
# changed.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"
bash scripts/setup-system.sh
bash scripts/install-python.sh --test
source scripts/env.sh
# `pip install ./standins .`, with the modules compiled once by the in-place build (cached
# with ccache) and packed into the add-in's wheel from there
bash scripts/build-inplace.sh
bash scripts/install-built.sh "$repo/.venv/bin/python" --package
out="${1:-$repo/build/demo.out.xlsx}"
mkdir -p "$(dirname "$out")"
"$repo/.venv/bin/python" "$repo/tests/peers/demo_peers.py" -- \
  "$repo/.venv/bin/python" -m vantorhost "$repo/examples/demo.xlsx" --out "$out"
