"""One-cell formulas: what the entry script adds to the module function it publishes
(binding the formula's arguments and converting them).

    python3 bench/bench_binding.py [CALLS]      (default 200000)

For each formula, CALLS cells, each a fresh object as the host hands them (texts and
numbers made per cell, never one object reused):
- published: the entry script's function as the host calls it, with the cell values;
- module function: the module function called with the converted values;
- plain Python: what a user would write for the same cells (str.upper, re.search, ...).
Rounds alternate the three; results are compared, order included. The overhead is
published - module function; goal: at most 2x the module function's own time.
"""
import re
import statistics
import sys
import time

import _timing  # noqa: F401  (puts the checkout first on the path)

import vantorui as ui  # noqa: E402
from _ref_dates import whole_months  # noqa: E402


noop = {}.get


def cases(calls):
    words = ["hello world", "Vantor 表格 add-in", "x1 y2 z3", "mail@example.com"]

    def texts():
        return [words[i % 4].join(["", ""]) + "%d" % i for i in range(calls)]  # each a new object

    def numbers():
        return [float(i % 9973) + 0.5 * (i % 2) for i in range(calls)]

    up, rx, st, amount, dd = (ui.PUBLISHED[n] for n in ("vUpper", "vRegexMatch", "vStrip", "vAmountCN", "vDateDif"))
    up_t, rx_t, st_t, amount_t, dd_t = up.target, rx.target, st.target, amount.target, dd.target

    def serial_pairs():  # two date cells (serial numbers, 1950 to 2080) per formula
        return [(float(18000 + i * 7919 % 47000), float(18000 + i * 104729 % 47000)) for i in range(calls)]


    text = ui.TEXT
    pat = "[0-9]+$"
    return [  # name, cells, published, module function on converted values, plain Python
        ("vUpper", texts, lambda c: [up(v) for v in c], lambda c: [up_t(v) for v in c],
         lambda c: [v.upper() for v in c]),
        ("vRegexMatch", texts, lambda c: [rx(v, pat) for v in c], lambda c: [rx_t(v, pat) for v in c],
         lambda c: [re.search(pat, v) is not None for v in c]),
        ("vStrip", texts, lambda c: [st(v) for v in c], lambda c: [st_t(v) for v in c],
         lambda c: [v.strip() for v in c]),
        ("vUpper of a number", numbers, lambda c: [up(v) for v in c], lambda c: [up_t(text(v)) for v in c], None),
        ("vAmountCN", lambda: [float(i % 100000) for i in range(calls)], lambda c: [amount(v) for v in c],
         lambda c: [amount_t(int(v)) for v in c], None),
        ('vDateDif "M"', serial_pairs, lambda c: [dd(a, b, "M") for a, b in c],
         lambda c: [dd_t(a, b, "M") for a, b in c], whole_months),
        # the floor of any one-cell formula: a native function that does nothing
        ("native no-op call", serial_pairs, lambda c: [noop(a, b) for a, b in c], None, None),
    ]


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    print(f"{calls:,} one-cell formulas each (median of 5 alternated rounds), ns per cell")
    print(f"  {'formula':20s} {'published':>10s} {'module fn':>10s} {'plain':>10s}  overhead / module fn")
    for name, make, published, module, plain in cases(calls):
        runs = {"published": published}
        if module:
            runs["module"] = module
        if plain:
            runs["plain"] = plain
        runs["loop alone"] = (lambda cells: [a for a, b in cells]) if isinstance(make()[0], tuple) \
            else (lambda cells: [v for v in cells])  # taken off the others
        times = {k: [] for k in runs}
        for rnd in range(5):
            results = {}
            for k in (list(runs) if rnd % 2 == 0 else list(runs)[::-1]):
                cells = make()
                t0 = time.perf_counter()
                results[k] = runs[k](cells)
                times[k].append((time.perf_counter() - t0) / calls)
            for k in ("module", "plain"):
                if k in results and results[k] != results["published"]:
                    raise SystemExit(f"{name}: {k} gives another result than the published formula")
        med = {k: statistics.median(v) * 1e9 for k, v in times.items()}
        base = med["loop alone"]
        pub = med["published"] - base
        plain_t = f"{med['plain'] - base:10.0f}" if "plain" in med else f"{'-':>10s}"
        if "module" not in med:
            print(f"  {name:20s} {pub:10.0f} {'-':>10s} {plain_t}")
            continue
        mod = med["module"] - base
        print(f"  {name:20s} {pub:10.0f} {mod:10.0f} {plain_t}  {(pub - mod) / mod:5.2f} (goal at most 2)")


if __name__ == "__main__":
    main()
