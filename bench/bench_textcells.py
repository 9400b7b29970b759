"""group_by and pivot_by against (a) a plain-Python transcription of the same rules
(bench/_ref_textcells.py) and (b) the natural pandas idiom, in one run.

    python bench/bench_textcells.py [N ...]      (default: 100000 1000000)

Input form as the entry script delivers it: a list of row records (dicts from the header
row to the cell values: texts, and numbers as floats). The pandas idiom starts from the
same records (`DataFrame(records).groupby().agg()`, `pivot_table`) and ends with the same
2-D list; a second pandas figure leaves out building the DataFrame. Each line prints the
best time of a few runs and the ratios a/ours and b/ours (higher is better; the goal is
>= 10 for (a) and > 1 for (b))."""
import os
import random
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(ROOT, "standins"), ROOT, HERE]

import _timing  # noqa: F401,E402  (--help prints the usage; the checkout's build is checked)
import pandas as pd  # noqa: E402

import _ref_textcells as plain  # noqa: E402
from _timing import best  # noqa: E402
from vantorpy import textcells  # noqa: E402




def make_records(n, seed=7):
    rnd = random.Random(seed)
    depts = [f"{a}{b}部" for a in "东南西北中" for b in "甲乙丙丁戊己庚辛壬癸"]  # 50
    months = [f"{m}月" for m in range(1, 13)]
    years = [2021.0, 2022.0, 2023.0, 2024.0]
    customers = max(n // 4, 1)
    return [{"部门": rnd.choice(depts), "月份": rnd.choice(months), "年": rnd.choice(years),
             "销售额": rnd.randrange(1_000_000) / 100, "人数": float(rnd.randrange(1, 40)),
             "客户": f"客户{rnd.randrange(customers):07d}"}
            for _ in range(n)]


def pandas_group(records, keys, aggs, prebuilt=None):
    df = prebuilt if prebuilt is not None else pd.DataFrame(records)
    spec = {f"{c}_{op}": (c, {"average": "mean", "count": "size"}.get(op, op)) for c, op in aggs}
    out = df.groupby(keys, sort=True).agg(**spec).round(2).reset_index()
    return [list(out.columns)] + out.values.tolist()


def pandas_pivot(records, index, columns, value, agg, prebuilt=None):
    df = prebuilt if prebuilt is not None else pd.DataFrame(records)
    func = {"average": "mean", "count": "size"}.get(agg, agg)
    t = pd.pivot_table(df, index=index, columns=columns, values=value, aggfunc=func, fill_value=0).round(2)
    t = t.reset_index()
    return [[str(c) for c in t.columns]] + t.values.tolist()


def same_table(a, b):
    """Same keys and aggregates; pandas adds in another order, so the last of the two
    decimals may differ."""
    def close(p, q):
        if isinstance(p, float) and isinstance(q, float):
            return abs(p - q) <= 0.0100001
        return p == q
    if len(a) != len(b):
        return False
    for x, y in zip(a[1:], b[1:]):
        if len(x) != len(y) or not all(close(p, q) for p, q in zip(x, y)):
            return False
    return True


CASES = [
    ("group_by 部门 (50 groups), sum+count",
     lambda f, r: f.group_by(r, "部门", "销售额:sum,人数:count"),
     lambda r, df: pandas_group(r, ["部门"], [("销售额", "sum"), ("人数", "count")], df)),
    ("group_by 部门,月份,年 (2400 groups), average+max",
     lambda f, r: f.group_by(r, "部门,月份,年", "销售额:average,人数:max"),
     lambda r, df: pandas_group(r, ["部门", "月份", "年"], [("销售额", "average"), ("人数", "max")], df)),
    ("group_by 客户 (n/4 keys, most distinct), sum",
     lambda f, r: f.group_by(r, "客户", "销售额:sum"),
     lambda r, df: pandas_group(r, ["客户"], [("销售额", "sum")], df)),
    ("pivot_by 部门 x 月份, sum",
     lambda f, r: f.pivot_by(r, "部门", "月份", "销售额", "sum"),
     lambda r, df: pandas_pivot(r, ["部门"], ["月份"], "销售额", "sum", df)),
    ("pivot_by 部门,年 x 月份, average",
     lambda f, r: f.pivot_by(r, "部门,年", "月份", "销售额", "average"),
     lambda r, df: pandas_pivot(r, ["部门", "年"], ["月份"], "销售额", "average", df)),
]


def run(n):
    records = make_records(n)
    repeat = 3 if n <= 200_000 else 2
    print(f"\n== {n:,} rows ==")
    print(f"{'case':48s} {'ours':>9s} {'(a) plain':>10s} {'a/ours':>7s} {'(b) pandas':>11s} {'b/ours':>7s}"
          f" {'b w/o DataFrame':>16s} {'ratio':>6s}")
    df = pd.DataFrame(records)
    for name, call, idiom in CASES:
        t_ours, ours = best(lambda: call(textcells, records), repeat)
        t_a, ref = best(lambda: call(plain, records), 1 if n > 200_000 else 2)
        t_b, pdres = best(lambda: idiom(records, None), repeat)
        t_b2, _ = best(lambda: idiom(records, df), repeat)
        assert ours == ref, f"{name}: result differs from the plain transcription"
        assert same_table(ours, pdres), f"{name}: result differs from pandas"
        print(f"{name:48s} {t_ours * 1e3:7.1f}ms {t_a * 1e3:8.1f}ms {t_a / t_ours:7.1f} {t_b * 1e3:9.1f}ms"
              f" {t_b / t_ours:7.1f} {t_b2 * 1e3:14.1f}ms {t_b2 / t_ours:6.1f}")


if __name__ == "__main__":
    sizes = [int(a) for a in sys.argv[1:]] or [100_000, 1_000_000]
    for n in sizes:
        run(n)
