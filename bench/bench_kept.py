"""Many formulas over one range the host keeps: vJoin through the published function
against a plain Python loop and the peers' idioms, in one run.

    python bench/bench_kept.py [ROWS] [FORMULAS ...]     (default: 100000 1 10 1000)

The range is one column of ROWS cells as the host runner hands it (a sealed object
array: texts, numbers, blanks, a few dates), made afresh for every round and contender.
Each contender answers FORMULAS formulas `=vJoin(",", TRUE, range)` from those cells:
- ours: the published vJoin, called once per formula (the first call reads the range);
- plain loop: the rule written out in Python, walking the cells once per formula;
- str.join: the cells' texts made once into a list of str, then one str.join per formula;
- polars: the same texts made once into a Series (one thread), then one str.join per
  formula (when polars is not installed, one line says so and its columns show "—").
Medians of alternated rounds; every contender's answers are compared with ours. Ratios
are contender / ours (higher is better)."""
import datetime as dt
import os
import random
import sys

os.environ.setdefault("POLARS_MAX_THREADS", "1")
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from _timing import alternated, peers, say_missing  # noqa: E402  (puts the checkout first on the path)

import numpy as np  # noqa: E402

(pl,), MISSING = peers("polars")

import vantorui as ui  # noqa: E402
from vantorhost.run_args import sealed  # noqa: E402

JOIN = ui.PUBLISHED["vJoin"]


def cell_kinds(rows, seed=5):
    """What each cell holds, as (kind, value) pairs; the cells are made from them afresh."""
    rnd = random.Random(seed)
    out = []
    for _ in range(rows):
        k = rnd.random()
        if k < 0.55:
            out.append(("text", f"客户{rnd.randrange(rows // 4 + 1):06d}"))
        elif k < 0.85:
            out.append(("number", rnd.choice([float(rnd.randrange(1000)), rnd.randrange(10 ** 6) / 100])))
        elif k < 0.98:
            out.append(("blank", None))
        else:
            out.append(("date", rnd.randrange(40000, 46000)))
    return out


EPOCH = dt.datetime(1899, 12, 30)


def fresh_cells(kinds):
    """New cell objects (no text or number shared with an earlier round)."""
    out = []
    for kind, v in kinds:
        if kind == "text":
            out.append("".join([v[:2], v[2:]]))
        elif kind == "number":
            out.append(float(repr(v)))
        elif kind == "date":
            out.append(EPOCH + dt.timedelta(days=v))
        else:
            out.append(None)
    return out


def host_range(cells):
    a = np.empty((len(cells), 1), dtype=object)
    a[:, 0] = cells
    return sealed(a)


def contenders(kinds, formulas):
    def ours():
        rng = host_range(fresh_cells(kinds))
        return lambda: [JOIN(",", True, rng) for _ in range(formulas)]

    def plain_loop():
        rng = host_range(fresh_cells(kinds))

        def run():
            out = []
            for _ in range(formulas):
                parts = []
                for v in rng.reshape(-1).tolist():
                    if v:
                        parts.append(v if type(v) is str else str(v))
                out.append(",".join(parts))
            return out
        return run

    def str_join():
        rng = host_range(fresh_cells(kinds))

        def run():
            texts = [v if type(v) is str else str(v) for v in rng.reshape(-1).tolist() if v]
            return [",".join(texts) for _ in range(formulas)]
        return run

    def polars():
        rng = host_range(fresh_cells(kinds))

        def run():
            s = pl.Series([v if type(v) is str else str(v) for v in rng.reshape(-1).tolist() if v], dtype=pl.String)
            return [s.str.join(",").item() for _ in range(formulas)]
        return run

    found = {"ours": ours, "plain loop": plain_loop, "str.join": str_join, "polars": polars}
    return {name: make for name, make in found.items() if name not in MISSING}


def _ms(t):
    return "—" if t is None else f"{t * 1e3:.2f}"


def _ratio(t, o):
    return "—" if t is None else f"{t / o:.2f}x"


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    counts = [int(x) for x in sys.argv[2:]] or [1, 10, 1000]
    kinds = cell_kinds(rows)
    say_missing(MISSING)
    print(f"vJoin(\",\", TRUE, range) over one kept range of {rows:,} rows; medians in ms, "
          "ratios contender / ours")
    print(f"{'formulas':>9s} {'ours':>9s} {'plain':>9s} {'str.join':>9s} {'polars':>9s} "
          f"{'plain/ours':>11s} {'join/ours':>10s} {'polars/ours':>12s} {'ours per call':>14s}")
    for n in counts:
        rounds = 7 if n * rows <= 10 ** 7 else 3
        t = alternated(contenders(kinds, n), rounds)
        o = t["ours"]
        print(f"{n:9d} {o * 1e3:9.2f} {t['plain loop'] * 1e3:9.2f} {t['str.join'] * 1e3:9.2f} "
              f"{_ms(t.get('polars')):>9s} {t['plain loop'] / o:10.1f}x {t['str.join'] / o:9.2f}x "
              f"{_ratio(t.get('polars'), o):>12s} {o / n * 1e6:11.2f} µs", flush=True)


if __name__ == "__main__":
    main()
