"""Published data formulas end to end, against pandas, polars and duckdb.

    python bench/bench_e2e.py [ROWS ...]      (default: 100000 1000000)

The input is what a spreadsheet function receives: a list of row lists, 7 columns, with a
fresh object for every cell (Chinese text keys, numbers, 10 % blank texts). The output is
what it returns: a list of row lists (ours as the published formula gives it to the cell).
- "alone": our function on arguments converted beforehand (not timed);
- "ours e2e": the published formula: the entry script's conversion, then the function;
- pandas / polars / duckdb e2e: build the frame from the rows, compute, back to row lists
  (polars and duckdb on one thread). "pandas prepared" is pandas' compute alone on a frame
  built beforehand, the fair idiom when the data already sits in a frame.
Sides alternate in every round; medians of the rounds; results are checked equal.
"""
import gc
import os
import random
import statistics
import sys
import time

os.environ.setdefault("POLARS_MAX_THREADS", "1")
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "standins"), ROOT]

import duckdb  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import polars as pl  # noqa: E402

import vantorui as ui  # noqa: E402
from vantorpy import sortcells, statcells, textcells  # noqa: E402

HEAD = ["城市", "客户", "金额", "数量", "单价", "备注", "编号"]
CITIES = ["北京", "上海", "广州", "深圳", "杭州", "成都", "武汉", "西安", "南京", "重庆"]


def make_rows(n, seed=1):
    rng = random.Random(seed)
    rows = [list(HEAD)]
    for i in range(n):
        rows.append([
            "%s" % CITIES[rng.randrange(10)],          # a fresh text each time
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


def cases(rows):
    pub = ui.PUBLISHED
    recs = ui._py_records(rows)
    data = rows[1:]
    data_arr = ui._py_array(data)
    col = lambda j: [r[j] for r in rows[1:]]  # noqa: E731
    amounts, cities, counts = col(2), col(0), col(3)
    frame = pandas_frame(rows)
    return [
        ("group-by one key, sum+count",
         lambda: textcells.group_by(recs, "城市", "金额:sum,数量:count"),
         lambda: pub["vGroupBy"](rows, "城市", "金额:sum,数量:count"),
         lambda: table_out(pandas_frame(rows).groupby("城市", sort=True).agg(
             金额_sum=("金额", "sum"), 数量_count=("数量", "count")).reset_index()),
         lambda: table_out(frame.groupby("城市", sort=True).agg(
             金额_sum=("金额", "sum"), 数量_count=("数量", "count")).reset_index()),
         lambda: [["城市", "金额_sum", "数量_count"]] + [list(r) for r in polars_frame(rows).group_by("城市").agg(
             pl.col("金额").sum().alias("金额_sum"), pl.col("数量").count().alias("数量_count")).sort("城市").rows()],
         lambda: duck(rows, 'SELECT "城市", sum("金额") AS "金额_sum", count("数量") AS "数量_count" '
                            'FROM T GROUP BY "城市" ORDER BY "城市"')),
        ("group-by, n/4 distinct keys",
         lambda: textcells.group_by(recs, "客户", "金额:sum,数量:count"),
         lambda: pub["vGroupBy"](rows, "客户", "金额:sum,数量:count"),
         lambda: table_out(pandas_frame(rows).groupby("客户", sort=True).agg(
             金额_sum=("金额", "sum"), 数量_count=("数量", "count")).reset_index()),
         lambda: table_out(frame.groupby("客户", sort=True).agg(
             金额_sum=("金额", "sum"), 数量_count=("数量", "count")).reset_index()),
         lambda: [["客户", "金额_sum", "数量_count"]] + [list(r) for r in polars_frame(rows).group_by("客户").agg(
             pl.col("金额").sum().alias("金额_sum"), pl.col("数量").count().alias("数量_count")).sort("客户").rows()],
         lambda: duck(rows, 'SELECT "客户", sum("金额") AS "金额_sum", count("数量") AS "数量_count" '
                            'FROM T GROUP BY "客户" ORDER BY "客户"')),
        ("sort one number column",
         lambda: sortcells.sort(data_arr, 3),
         lambda: spill(pub["vSort"](data, 3)),
         lambda: pandas_frame(rows).sort_values("金额", kind="stable").values.tolist(),
         lambda: frame.sort_values("金额", kind="stable").values.tolist(),
         lambda: [list(r) for r in polars_frame(rows).sort("金额", maintain_order=True).rows()],
         lambda: duck(rows, 'SELECT * FROM T ORDER BY "金额", "编号"')[1:]),
        ("top 10 by a number column",
         lambda: sortcells.sortN(data_arr, 10, 0, 3, False),
         lambda: spill(pub["vSortN"](data, 10, 0, 3, False)),
         lambda: pandas_frame(rows).nlargest(10, "金额", keep="first").values.tolist(),
         lambda: frame.nlargest(10, "金额", keep="first").values.tolist(),
         lambda: [list(r) for r in polars_frame(rows).sort("金额", descending=True, maintain_order=True).head(10).rows()],
         lambda: duck(rows, 'SELECT * FROM T ORDER BY "金额" DESC, "编号" LIMIT 10')[1:]),
        ("unique, all rows distinct",
         lambda: sortcells.unique(data_arr),
         lambda: pub["vUnique"](data),
         lambda: pandas_frame(rows).drop_duplicates().values.tolist(),
         lambda: frame.drop_duplicates().values.tolist(),
         lambda: [list(r) for r in polars_frame(rows).unique(maintain_order=True).rows()],
         lambda: duck(rows, "SELECT DISTINCT * FROM T")[1:]),
        ("minIfs (text = and number >)",
         lambda: statcells.minIfs(amounts, cities, "北京", counts, ">50"),
         lambda: pub["vMinIfs"](col(2), col(0), "北京", col(3), ">50"),
         lambda: (lambda df: df.loc[(df["城市"] == "北京") & (df["数量"] > 50), "金额"].min())(pandas_frame(rows)),
         lambda: frame.loc[(frame["城市"] == "北京") & (frame["数量"] > 50), "金额"].min(),
         lambda: polars_frame(rows).filter((pl.col("城市") == "北京") & (pl.col("数量") > 50))["金额"].min(),
         lambda: duck(rows, """SELECT min("金额") FROM T WHERE "城市" = '北京' AND "数量" > 50""")[1][0]),
    ]


def spill(result):
    """What the cell receives: rows as lists."""
    return result.tolist() if hasattr(result, "tolist") else result


def key(out):
    """A result compared across sides: its rows as sorted texts of rounded values."""
    if not isinstance(out, list):
        return round(float(out), 6)
    norm = lambda v: "" if v is None or v != v else (f"{float(v):.2f}" if isinstance(v, (int, float)) else str(v))  # noqa: E731
    return sorted("|".join(norm(v) for v in r) for r in out)


def timed(fn):
    gc.collect()
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [100_000, 1_000_000]
    rounds = 3
    for n in sizes:
        rows = make_rows(n)
        print(f"\n{n:,} rows × 7 columns (ms, medians of {rounds} alternated rounds)")
        print("| case | ours alone | ours e2e | pandas e2e | pandas prepared | polars e2e | duckdb e2e |")
        print("|---|---|---|---|---|---|---|")
        for name, *fns in cases(rows):
            times = [[] for _ in fns]
            results = [None] * len(fns)
            for _ in range(rounds):
                for i, fn in enumerate(fns):
                    t, results[i] = timed(fn)
                    times[i].append(t)
            want = key(results[1])
            for side, got in zip(("pandas", "pandas prepared", "polars", "duckdb"), results[2:]):
                assert key(got) == want, f"{name}: {side} differs from ours"
            print(f"| {name} | " + " | ".join(f"{statistics.median(t) * 1000:,.0f}" for t in times) + " |")


if __name__ == "__main__":
    main()
