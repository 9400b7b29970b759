#!/usr/bin/env bash
# Install the add-in and its stand-in host, then evaluate the example workbook.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-system.sh
bash scripts/install-python.sh
python3 -m pip install --disable-pip-version-check -q ./standins .
out="${1:-$PWD/build/demo.out.xlsx}"
mkdir -p "$(dirname "$out")"
# Run outside the source tree so the installed package is the one imported.
cd /tmp
python3 -m vantorhost "$OLDPWD/examples/demo.xlsx" --out "$out" --entry "$OLDPWD/vantorui.py"
