"""Published data formulas end to end, against pandas, polars and duckdb.

    python bench/bench_e2e.py [ROWS ...]      (default: 100000 1000000)

The input is what a spreadsheet function receives: a list of row lists, 7 columns, with a
fresh object for every cell (Chinese text keys, numbers, 10 % blank texts). The output is
what it returns: a list of row lists (ours as the published formula gives it to the cell).
- "alone": our function on arguments converted beforehand (not timed);
- "ours e2e": the published formula: the entry script's conversion, then the function;
- pandas / polars / duckdb e2e: build the frame from the rows, compute, back to row lists
  (polars and duckdb on one thread). "pandas prepared" is pandas' compute alone on a frame
  built beforehand, the fair idiom when the data already sits in a frame. polars or duckdb
  not installed is said in one line and left out (shown as "—").
Every side gets its own input, built afresh for it in every round (a fresh object for every
cell: no text keeps a hash from an earlier run); sides alternate in every round; medians of
the rounds; results are checked equal, rows in the same order. bench/bench_published.py
times the same formulas on the host's own range form (a 2-D object array) against the plain
Python loop as well.
"""
import functools
import gc
import os
import random
import statistics
import sys
import time

os.environ.setdefault("POLARS_MAX_THREADS", "1")
from _timing import peers, say_missing  # noqa: E402  (puts the checkout first on the path)

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

(pl, duckdb), MISSING = peers("polars", "duckdb")

import vantorui as ui  # noqa: E402
from vantorpy import sortcells, statcells, textcells  # noqa: E402

# the sides of every case, in the order cases() gives them; the library a side needs
SIDES = ("ours alone", "ours e2e", "pandas e2e", "pandas prepared", "polars e2e", "duckdb e2e")
NEEDS = {"polars e2e": "polars", "duckdb e2e": "duckdb"}
HEAD = ["城市", "客户", "金额", "数量", "单价", "备注", "编号"]
CITIES = ["北京", "上海", "广州", "深圳", "杭州", "成都", "武汉", "西安", "南京", "重庆"]


def make_rows(n, seed=1):
    rng = random.Random(seed)
    rows = [list(HEAD)]
    for i in range(n):
        rows.append([
            (CITIES[rng.randrange(10)] + "市")[:-1],   # a fresh text each time ("%s" % s is s itself)
            "客户%d" % rng.randrange(n // 4),           # n/4 distinct keys
            float(rng.randrange(100000)) / 100,
            float(rng.randrange(100)),
            rng.random() * 10,
            None if rng.random() < 0.1 else "备注%d" % rng.randrange(1000),
            float(i),
        ])
    return rows


def table_out(df):
    return [list(df.columns)] + df.values.tolist()


def pandas_frame(rows):
    return pd.DataFrame(rows[1:], columns=rows[0])


def polars_frame(rows):
    return pl.DataFrame(rows[1:], schema=rows[0], orient="row", infer_schema_length=None)


def duck(rows, sql):
    df = pandas_frame(rows)  # noqa: F841 - read by the query
    con = duckdb.connect()
    con.execute("SET threads TO 1")
    res = con.execute(sql.replace("FROM T", "FROM df"))
    out = [[d[0] for d in res.description]] + [list(r) for r in res.fetchall()]
    con.close()
    return out


class Input:
    """One side's input: the rows, and what a side starts from when its input is prepared
    beforehand (made before the timed call by `ready`)."""

    def __init__(self, rows):
        self.rows = rows

    def ready(self, needs):
        for name in needs:
            getattr(self, name)
        return self

    @functools.cached_property
    def recs(self):
        return ui._py_records(self.rows)

    @functools.cached_property
    def data_arr(self):
        return ui._py_array(self.rows[1:])

    @functools.cached_property
    def frame(self):
        return pandas_frame(self.rows)

    @functools.cached_property
    def columns(self):
        return [[r[j] for r in self.rows[1:]] for j in range(len(self.rows[0]))]


def cases():
    """(name, sides): each side is (inputs prepared beforehand, function of an Input), in
    the order of SIDES."""
    pub = ui.PUBLISHED

    def group(key):
        head = [key, "金额_sum", "数量_count"]
        return [
            (["recs"], lambda d: textcells.group_by(d.recs, key, "金额:sum,数量:count")),
            ([], lambda d: pub["vGroupBy"](d.rows, key, "金额:sum,数量:count")),
            ([], lambda d: table_out(pandas_frame(d.rows).groupby(key, sort=True).agg(
                金额_sum=("金额", "sum"), 数量_count=("数量", "count")).reset_index())),
            (["frame"], lambda d: table_out(d.frame.groupby(key, sort=True).agg(
                金额_sum=("金额", "sum"), 数量_count=("数量", "count")).reset_index())),
            ([], lambda d: [head] + [list(r) for r in polars_frame(d.rows).group_by(key).agg(
                pl.col("金额").sum().alias("金额_sum"), pl.col("数量").count().alias("数量_count")).sort(key).rows()]),
            ([], lambda d: duck(d.rows, f'SELECT "{key}", sum("金额") AS "金额_sum", count("数量") AS "数量_count" '
                                        f'FROM T GROUP BY "{key}" ORDER BY "{key}"')),
        ]

    return [
        ("group-by one key, sum+count", group("城市")),
        ("group-by, n/4 distinct keys", group("客户")),
        ("sort one number column", [
            (["data_arr"], lambda d: sortcells.sort(d.data_arr, 3)),
            ([], lambda d: spill(pub["vSort"](d.rows[1:], 3))),
            ([], lambda d: pandas_frame(d.rows).sort_values("金额", kind="stable").values.tolist()),
            (["frame"], lambda d: d.frame.sort_values("金额", kind="stable").values.tolist()),
            ([], lambda d: [list(r) for r in polars_frame(d.rows).sort("金额", maintain_order=True).rows()]),
            ([], lambda d: duck(d.rows, 'SELECT * FROM T ORDER BY "金额", "编号"')[1:])]),
        ("top 10 by a number column", [
            (["data_arr"], lambda d: sortcells.sortN(d.data_arr, 10, 0, 3, False)),
            ([], lambda d: spill(pub["vSortN"](d.rows[1:], 10, 0, 3, False))),
            ([], lambda d: pandas_frame(d.rows).nlargest(10, "金额", keep="first").values.tolist()),
            (["frame"], lambda d: d.frame.nlargest(10, "金额", keep="first").values.tolist()),
            ([], lambda d: [list(r) for r in polars_frame(d.rows).sort(
                "金额", descending=True, maintain_order=True).head(10).rows()]),
            ([], lambda d: duck(d.rows, 'SELECT * FROM T ORDER BY "金额" DESC, "编号" LIMIT 10')[1:])]),
        ("unique, all rows distinct", [
            (["data_arr"], lambda d: sortcells.unique(d.data_arr)),
            ([], lambda d: pub["vUnique"](d.rows[1:])),
            ([], lambda d: pandas_frame(d.rows).drop_duplicates().values.tolist()),
            (["frame"], lambda d: d.frame.drop_duplicates().values.tolist()),
            ([], lambda d: [list(r) for r in polars_frame(d.rows).unique(maintain_order=True).rows()]),
            ([], lambda d: duck(d.rows, 'SELECT DISTINCT * FROM T ORDER BY "编号"')[1:])]),
        ("minIfs (text = and number >)", [
            (["columns"], lambda d: statcells.minIfs(d.columns[2], d.columns[0], "北京", d.columns[3], ">50")),
            ([], lambda d: pub["vMinIfs"]([r[2] for r in d.rows[1:]], [r[0] for r in d.rows[1:]], "北京",
                                          [r[3] for r in d.rows[1:]], ">50")),
            ([], lambda d: (lambda df: df.loc[(df["城市"] == "北京") & (df["数量"] > 50), "金额"].min())(
                pandas_frame(d.rows))),
            (["frame"], lambda d: d.frame.loc[(d.frame["城市"] == "北京") & (d.frame["数量"] > 50), "金额"].min()),
            ([], lambda d: polars_frame(d.rows).filter((pl.col("城市") == "北京") & (pl.col("数量") > 50))["金额"].min()),
            ([], lambda d: duck(d.rows, """SELECT min("金额") FROM T WHERE "城市" = '北京' AND "数量" > 50""")[1][0])]),
    ]


def spill(result):
    """What the cell receives: rows as lists."""
    return result.tolist() if hasattr(result, "tolist") else result


def same(a, b):
    """Equal results, rows in the same order; numbers to the cent (peers add in another
    order), a blank equal to NaN."""
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    blank = lambda v: v is None or (isinstance(v, float) and v != v)  # noqa: E731
    if blank(a) or blank(b):
        return blank(a) and blank(b)
    number = lambda v: isinstance(v, (int, float, np.number)) and not isinstance(v, bool)  # noqa: E731
    if number(a) and number(b):
        return abs(float(a) - float(b)) <= 0.0100001
    return a == b


def timed(fn):
    gc.collect()
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [100_000, 1_000_000]
    rounds = 3
    say_missing(MISSING)
    for n in sizes:
        print(f"\n{n:,} rows × 7 columns (ms, medians of {rounds} alternated rounds)")
        print("| " + " | ".join(("case",) + SIDES) + " |")
        print("|---" * (len(SIDES) + 1) + "|")
        for name, fns in cases():
            assert len(fns) == len(SIDES), name
            # the sides whose library is installed
            sides = [i for i, side in enumerate(SIDES) if NEEDS.get(side) not in MISSING]
            times = {i: [] for i in sides}
            results = {}
            for r in range(rounds):
                for i in sides[r % len(sides):] + sides[:r % len(sides)]:
                    needs, fn = fns[i]
                    d = Input(make_rows(n, seed=r + 1)).ready(needs)  # the same cells, new objects
                    t, results[i] = timed(lambda: fn(d))
                    del d
                    times[i].append(t)
            for i in sides[2:]:
                assert same(results[i], results[1]), f"{name}: {SIDES[i]} differs from ours"
            print(f"| {name} | " + " | ".join(f"{statistics.median(times[i]) * 1000:,.0f}" if i in times else "—"
                                               for i in range(len(SIDES))) + " |", flush=True)


if __name__ == "__main__":
    main()
