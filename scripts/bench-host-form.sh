#!/usr/bin/env bash
# The benches of the formulas as the host calls them (a fresh argument text per formula,
# sealed ranges) and of the start, in one run, after the in-place build:
#   bash scripts/bench-host-form.sh [ROWS ...]     (default 100000 1000000)
# polars and duckdb, the peers of some rows, come with the pins of the `bench` extra of
# pyproject.toml (`.venv/bin/pip install polars==… duckdb==…`, the line a bench prints when
# one is missing); without them those rows leave them out.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh
rows=("$@")
[ ${#rows[@]} -gt 0 ] || rows=(100000 1000000)
run() { echo; echo "### $*"; python3 "$@"; }
run bench/bench_published.py --case vRegexExtract --case vDateDif "${rows[@]}"
run bench/bench_regex_long.py
run bench/bench_xlookup.py "${rows[@]}"
run bench/bench_runner_scale.py --minifs-mixed 20000
run bench/bench_startup.py
run bench/bench_formula_read.py
