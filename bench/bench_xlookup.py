"""vXLookup: 10,000 lookup cells into one range, the published formula against what a
user would write instead.

    python3 bench/bench_xlookup.py [ROWS ...]        direct calls (default 100000 1000000)
    python3 bench/bench_xlookup.py --runner [ROWS]   through the host runner (default 100000)

Direct calls, in one process, rounds alternating the contenders; each contender builds
its inputs afresh every round (every key, result and probe a new object) and its result
is compared with the published formula's, order included:
- published: the entry script's vXLookup called as the host calls it: each range as
  the host hands it (one sealed object array, the same for every cell until the
  sheet changes), the key of each cell a text object of its own;
- plain loop: a dict from key to value (the first row of a key wins), then a lookup
  per cell;
- pandas merge and polars join of the probe column with the table, in probe order,
  missing keys as the missing value (polars not installed is said in one line and its
  row shows "—").

Through the runner: a workbook with 10,000 vXLookup cells over a range of ROWS rows
against the same workbook with 10,000 vUpper cells of the same key cells (both read one
cell per formula and write one value); the evaluation alone is timed (opening the
.xlsx is openpyxl's share), alternated, two rounds each. Goal: vXLookup within 2x of
vUpper.
"""
import contextlib
import io
import os
import random
import sys
import tempfile
import time

import _timing  # noqa: F401  (puts the checkout first on the path)
from _timing import ROOT, alternated, peers, say_missing

import numpy as np  # noqa: E402

CELLS = 10_000
MISSING = "无"


def key_text(i):
    return "客户%07d" % i  # a new text object at every call


def inputs(n, seed):
    """(key numbers in range order, probe numbers): unique keys in shuffled order; one
    probe in ten names no key."""
    rng = random.Random(seed)
    order = list(range(n))
    rng.shuffle(order)
    probes = [rng.randrange(n) if rng.random() < 0.9 else n + rng.randrange(n) for _ in range(CELLS)]
    return order, probes


def host_column(values):
    """A one-column range as the host runner hands it: a sealed object array."""
    from vantorhost.run_args import sealed
    a = np.empty((len(values), 1), dtype=object)
    a[:, 0] = values
    return sealed(a)


def direct(n, pl):
    """`pl`: polars, or None when it is not installed (its contender is left out)."""
    import vantorui as ui
    published = ui.PUBLISHED["vXLookup"]
    order, probe_nums = inputs(n, n)

    def fresh():
        return ([key_text(i) for i in order], [float(i) for i in order], [key_text(p) for p in probe_nums])

    def c_published():
        keys, results, probes = fresh()
        k, r = host_column(keys), host_column(results)
        return lambda: [published(p, k, r, MISSING) for p in probes]

    def c_dict():
        keys, results, probes = fresh()

        def run():
            index = {}
            for key, value in zip(keys, results):
                index.setdefault(key, value)
            return [index.get(p, MISSING) for p in probes]
        return run

    def c_pandas():
        import pandas as pd
        keys, results, probes = fresh()

        def run():
            table = pd.DataFrame({"k": keys, "v": results}).drop_duplicates("k")
            got = pd.DataFrame({"k": probes}).merge(table, on="k", how="left")["v"].tolist()
            return [MISSING if v != v else v for v in got]
        return run

    def c_polars():
        keys, results, probes = fresh()

        def run():
            table = pl.DataFrame({"k": keys, "v": results}).unique("k", keep="first", maintain_order=True)
            got = pl.DataFrame({"k": probes}).join(table, on="k", how="left", maintain_order="left")["v"]
            return [MISSING if v is None else v for v in got.to_list()]
        return run

    contenders = {"published vXLookup": c_published, "plain loop (dict)": c_dict, "pandas merge": c_pandas}
    if pl is not None:
        contenders["polars join"] = c_polars
    times = alternated(contenders, rounds=5)
    ours = times["published vXLookup"]
    print(f"{CELLS:,} lookup cells into {n:,} rows (median of 5 alternated rounds)")
    for name, t in times.items():
        print(f"  {name:22s} {t * 1e3:9.1f} ms   published / this {ours / t:5.2f}")
    if pl is None:
        print(f"  {'polars join':22s} {'—':>9s}", flush=True)
    # the cost of one cell once the range is indexed, against one probe of a dict made
    # beforehand (each a call of a function that answers one cell, as the host makes it;
    # each key a new object), and of the first cell of a range handed anew
    keys, results, probes = fresh()
    k, r = host_column(keys), host_column(results)
    published(probes[0], k, r, MISSING)
    published(probes[0], k, r, MISSING)  # the second sighting indexes the range
    index = {}
    for key, value in zip(keys, results):
        index.setdefault(key, value)

    def probe(key, keys_range, results_range, missing):
        return index.get(key, missing)

    best_t, got = {published: float("inf"), probe: float("inf")}, {}
    for rnd in range(9):  # alternated rounds, the best of each
        for fn in ((published, probe) if rnd % 2 == 0 else (probe, published)):
            # every call's key a text object of its own, as the host parses each cell's
            # formula on its own (its hash not worked out yet): made before the timing
            keys_now = [key_text(p) for p in probe_nums]
            t0 = time.perf_counter()
            got[fn] = [fn(p, k, r, MISSING) for p in keys_now]
            best_t[fn] = min(best_t[fn], time.perf_counter() - t0)
            del keys_now
    (t_ours, got_ours), (t_dict, got_dict) = [(best_t[fn] / len(probes), got[fn]) for fn in (published, probe)]
    if got_ours != got_dict:
        raise SystemExit("vXLookup per call: the answers differ from the dict's")
    k2, r2 = host_column(keys), host_column(results)
    t0 = time.perf_counter()
    published(probes[1], k2, r2, MISSING)
    scan = time.perf_counter() - t0
    print(f"  per call on a kept range, a fresh key object per call: vXLookup {t_ours * 1e6:.2f} us, "
          f"dict probe {t_dict * 1e6:.2f} us, "
          f"ratio {t_ours / t_dict:.2f} (goal at most 1.5); the first cell of a range handed anew "
          f"(a new array: scanned) {scan * 1e3:.2f} ms")


def workbook(path, n, formula, seed=1):
    import openpyxl
    order, probes = inputs(n, seed)
    wb = openpyxl.Workbook(write_only=True)
    data = wb.create_sheet("数据")
    data.append(["键", "值", "查找值"])
    for i, k in enumerate(order):
        data.append([key_text(k), float(k), key_text(probes[i]) if i < CELLS else None])
    calc = wb.create_sheet("查找")
    for i in range(CELLS):
        calc.append([formula(i + 2, n + 1)])
    wb.save(path)
    expected_x = [float(p) if p < n else MISSING for p in probes]
    expected_u = [key_text(p).upper() for p in probes]
    return expected_x, expected_u


def through_runner(n):
    from vantorhost import runner as R
    folder = tempfile.mkdtemp(prefix="bench-xlookup-")
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        R.script.reset()
        R.prepare(os.path.join(ROOT, "vantorui.py"), R.PageCatcher(os.path.join(folder, "pages")))
    books = {}
    x_path, u_path = os.path.join(folder, "xlookup.xlsx"), os.path.join(folder, "upper.xlsx")
    want_x, _ = workbook(x_path, n, lambda r, last: f'=vXLookup(数据!C{r}, 数据!$A$2:$A${last}, 数据!$B$2:$B${last}, "{MISSING}")')
    _, want_u = workbook(u_path, n, lambda r, last: f"=vUpper(数据!C{r})")
    books["vXLookup"] = (x_path, want_x)
    books["vUpper"] = (u_path, want_u)
    times = {name: [] for name in books}
    for rnd in range(3):  # the first round warms the modules up and is not counted
        for name in (list(books) if rnd % 2 == 0 else list(books)[::-1]):
            path, want = books[name]
            run = R.Runner(path, os.path.join(folder, "out.xlsx"), echo=False)
            with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
                run.open()
                t0 = time.perf_counter()
                run.evaluate_all()
                t = time.perf_counter() - t0
            sheet = run.wb._find("查找")
            got = [sheet._cells[(i + 1, 1)].value for i in range(CELLS)]
            if got != want or run.tally.problem_keys:
                raise SystemExit(f"{name}: the runner's results differ from the expected ones "
                                 f"({list(run.tally.problem_keys.values())[:3]})")
            if rnd:
                times[name].append(t)
    tx, tu = min(times["vXLookup"]), min(times["vUpper"])
    print(f"through the runner: {CELLS:,} cells, a range of {n:,} rows (best of 2 alternated evaluations)")
    print(f"  vXLookup {tx:.3f} s   vUpper {tu:.3f} s   ratio {tx / tu:.2f} (goal at most 2)")


def main():
    args = sys.argv[1:]
    if args[:1] == ["--runner"]:
        through_runner(int(args[1]) if len(args) > 1 else 100_000)
        return
    (pl,), missing = peers("polars")
    say_missing(missing)
    for n in [int(a) for a in args] or [100_000, 1_000_000]:
        direct(n, pl)


if __name__ == "__main__":
    main()
