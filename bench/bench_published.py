"""The published aggregation formulas, called as the host calls them, against the plain
Python loop a user would write over the same cells and against pandas, polars and duckdb.

    python bench/bench_published.py [ROWS ...]          (default: 100000 1000000)
    python bench/bench_published.py --memory [ROWS]     (peak memory of the group-by, MB)
    python bench/bench_published.py --case TEXT [ROWS ...]  (only the cases whose name holds TEXT)
    python bench/bench_published.py --rounds N [ROWS ...]   (N rounds each, on a busy machine)

Every contender gets its own input, built afresh for it in every round (a fresh object
for every cell: no text keeps a hash from an earlier run), in the form the host passes a
range: a 2-D numpy object array (a header row first for the group-by). The host calls a
one-cell formula once per cell: the per-cell cases make one published call per cell, and
the plain loop one `findall` of a pattern compiled once before the loop / one date
computation per cell. The host parses every cell's formula on its own, so each regex call
gets a pattern text of its own (made by concatenation: no hash kept). Peers start from the same
host values and end with the same Python values (rows of lists), polars and duckdb on one
thread; "prebuilt" is a peer's compute alone on a frame built beforehand (not timed). A
"floor" is what a one-cell formula of the engine cannot go below: the runtime's
regular-expression call alone (a compiled pattern's findall per cell, no join), or one call of a native
function that does nothing, per cell (the host's calls alone). The
order of the contenders turns every round; medians of the rounds. Every result is checked
equal to the published one, in order (sums to the cent: peers add in another order).

Peak memory (--memory): each contender in its own process, input built first; the figure is
the growth of the peak resident set over the resident set before the call.
"""
import datetime as dt
import gc
import heapq
import os
import random
import re
import statistics
import subprocess
import sys
import time

os.environ.setdefault("POLARS_MAX_THREADS", "1")
from _timing import order_lines, peers, say_missing  # noqa: E402  (puts the checkout first on the path)

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

# the peers not installed are left out of every row
(pl, duckdb), MISSING = peers("polars", "duckdb")

import vantorui as ui  # noqa: E402
from _ref_dates import whole_months  # noqa: E402

PUB = ui.PUBLISHED
# The objects made at start-up (libraries, the entry script) are frozen out of the
# collector's passes, as in a long-running host: no contender pays for walking them.
gc.collect()
gc.freeze()
CITIES = ["北京", "上海", "广州", "深圳", "杭州", "成都", "武汉", "西安", "南京", "重庆"]
EXCEL_EPOCH = dt.date(1899, 12, 30).toordinal()


# ---------------------------------------------------------------------------- inputs
# Each maker returns new objects for every cell on every call (text made by formatting).

def host_array(columns):
    """Columns of cell values -> the host's 2-D object array (rows × columns)."""
    n = len(columns[0])
    arr = np.empty((n, len(columns)), dtype=object)
    for j, col in enumerate(columns):
        arr[:, j] = col
    return arr


def table(n, keys, seed):
    """Header + n rows: key text (`keys` distinct), amount, quantity."""
    rng = random.Random(seed)
    if keys > 100:
        k = ["键"] + ["客户%06d" % rng.randrange(keys) for _ in range(n)]
    else:
        k = ["键"] + ["%s%d" % (CITIES[x % 10], x) for x in (rng.randrange(keys) for _ in range(n))]
    a = ["金额"] + [rng.random() * 100_000 for _ in range(n)]  # distinct: no ties in the top 10
    q = ["数量"] + [float(rng.randrange(100)) for _ in range(n)]
    return host_array([k, a, q])


def ifs_columns(n, seed):
    """Three one-column ranges: values, cities, quantities (5 % blank)."""
    rng = random.Random(seed)
    vals = [rng.randrange(10_000_000) / 100 for _ in range(n)]
    cities = ["%s市" % CITIES[rng.randrange(10)] for _ in range(n)]
    qty = [None if rng.random() < 0.05 else float(rng.randrange(100)) for _ in range(n)]
    return tuple(host_array([c]) for c in (vals, cities, qty))


def texts(n, seed):
    rng = random.Random(seed)
    return [f"订单{rng.randrange(100000)}-批{rng.randrange(1000)} 备注{rng.randrange(10)}x" for _ in range(n)]


def serial_pairs(n, seed):
    """Start and end serial numbers, and the unit text of each cell's formula: a text
    object of its own for every cell, as a host that parses every formula on its own may
    hand it (made by a join of two parts, so that it is not the runtime's one shared
    one-letter text)."""
    rng = random.Random(seed)
    lo, hi = dt.date(1950, 1, 1).toordinal() - EXCEL_EPOCH, dt.date(2080, 12, 31).toordinal() - EXCEL_EPOCH
    return ([float(rng.randint(lo, hi)) for _ in range(n)], [float(rng.randint(lo, hi)) for _ in range(n)],
            ["".join(["M", ""]) for _ in range(n)])


# ---------------------------------------------------------------------------- contenders

def frame_of(arr):
    """The host's array with a header row as a pandas frame (columns typed)."""
    return pd.DataFrame(arr[1:].tolist(), columns=arr[0].tolist())


def polars_of(arr):
    return pl.DataFrame(arr[1:].tolist(), schema=arr[0].tolist(), orient="row")


def duck_rows(sql, **frames):
    con = duckdb.connect()
    con.execute("SET threads TO 1")
    for name, f in frames.items():
        con.register(name, f)
    rows = [list(r) for r in con.execute(sql).fetchall()]
    con.close()
    return rows


def group_cases():
    agg = "金额:sum,数量:count"
    head = ["键", "金额_sum", "数量_count"]

    def plain(arr):
        header, *body = arr.tolist()
        k, a, q = header.index("键"), header.index("金额"), header.index("数量")
        acc = {}
        for row in body:
            s = acc.get(row[k])
            if s is None:
                acc[row[k]] = [row[a], 1]
            else:
                s[0] += row[a]
                s[1] += 1
        return [head] + [[key, round(s, 2), c] for key, (s, c) in sorted(acc.items())]

    def pandas_compute(df):
        out = df.groupby("键", sort=True).agg(金额_sum=("金额", "sum"), 数量_count=("数量", "size")).round(2)
        return [head] + out.reset_index().values.tolist()

    def polars_compute(df):
        out = df.group_by("键").agg(pl.col("金额").sum().round(2).alias("金额_sum"),
                                    pl.len().alias("数量_count")).sort("键")
        return [head] + [list(r) for r in out.rows()]

    sql = 'SELECT "键", round(sum("金额"), 2), count(*) FROM t GROUP BY "键" ORDER BY "键"'
    return {
        "published": lambda arr: PUB["vGroupBy"](arr, "键", agg),
        "plain loop": plain,
        "pandas": lambda arr: pandas_compute(frame_of(arr)),
        "polars": lambda arr: polars_compute(polars_of(arr)),
        "duckdb": lambda arr: [head] + duck_rows(sql, t=frame_of(arr)),
    }, {"pandas": (frame_of, pandas_compute), "polars": (polars_of, polars_compute)}


def top_cases():
    def plain(arr):
        return heapq.nlargest(10, arr.tolist(), key=lambda r: r[1])

    def numpy_top(arr):
        col = arr[:, 1].astype(float)
        idx = np.argpartition(-col, 10)[:10]
        idx = idx[np.argsort(-col[idx], kind="stable")]
        return arr[idx].tolist()

    def pandas_compute(df):
        return df.nlargest(10, "金额", keep="first").values.tolist()

    def polars_compute(df):
        return [list(r) for r in df.top_k(10, by="金额").rows()]

    def frame(arr):
        return pd.DataFrame(arr.tolist(), columns=["键", "金额", "数量"])

    def pframe(arr):
        return pl.DataFrame(arr.tolist(), schema=["键", "金额", "数量"], orient="row")

    return {
        "published": lambda arr: PUB["vSortN"](arr, 10.0, 0.0, 2.0, False).tolist(),
        "plain loop": plain,
        "numpy": numpy_top,
        "pandas": lambda arr: pandas_compute(frame(arr)),
        "polars": lambda arr: polars_compute(pframe(arr)),
        "duckdb": lambda arr: duck_rows('SELECT * FROM t ORDER BY "金额" DESC LIMIT 10', t=frame(arr)),
    }, {"pandas": (frame, pandas_compute), "polars": (pframe, polars_compute)}


def ifs_cases():
    def plain(cols):
        vals, cities, qty = (c.ravel().tolist() for c in cols)
        best = None
        for v, c, q in zip(vals, cities, qty):
            if c == "北京市" and type(q) is float and q > 50 and type(v) is float and (best is None or v < best):
                best = v
        return 0 if best is None else best

    def frame(cols):
        return pd.DataFrame({"v": cols[0].ravel().tolist(), "c": cols[1].ravel().tolist(),
                             "q": cols[2].ravel().tolist()})

    def pframe(cols):
        return pl.DataFrame({"v": cols[0].ravel().tolist(), "c": cols[1].ravel().tolist(),
                             "q": cols[2].ravel().tolist()})

    def pandas_compute(df):
        return df.loc[(df["c"] == "北京市") & (df["q"] > 50), "v"].min()

    def polars_compute(df):
        return df.filter((pl.col("c") == "北京市") & (pl.col("q") > 50))["v"].min()

    return {
        "published": lambda cols: PUB["vMinIfs"](cols[0], cols[1], "北京市", cols[2], ">50"),
        "plain loop": plain,
        "pandas": lambda cols: pandas_compute(frame(cols)),
        "polars": lambda cols: polars_compute(pframe(cols)),
        "duckdb": lambda cols: duck_rows("SELECT min(v) FROM t WHERE c = '北京市' AND q > 50", t=frame(cols))[0][0],
    }, {"pandas": (frame, pandas_compute), "polars": (pframe, polars_compute)}


PATTERN = r"\d+"
# Patterns of the kinds users type, beyond a single class: matched natively.
GENERAL = [r"\d+-批\d+", r"规格\d+x\d+", r"[0-9]+件", r"批.\d"]
GROUPED = r"订单(\d+)-批"  # the same, with a group
ALTERNATIVES = r"订单\d+|备注\d+"  # alternatives of such rows: matched natively too
ENGINE = r"\d+x$"  # an anchor: matched natively as well
REPEATED_GROUP = r"(?:\d+-)+批"  # a group with a count: matched natively as well


def in_host_form(make, pattern):
    """(cells, patterns): the host parses every cell's formula on its own, so each call
    gets a pattern text of its own, made by concatenation (no hash kept from another)."""
    head, tail = pattern[:1], pattern[1:]
    return lambda n, seed: (make(n, seed), [head + tail for _ in range(n)])


def regex_cases(pattern=PATTERN, group=False):
    """`group`: the pattern has one group, whose text is extracted (one match a cell).
    The plain loop is a user's loop with the pattern compiled once, outside the loop
    (a compiled findall and a join per cell); "re.findall per cell" hands the engine
    each cell's own pattern text as the published call gets it; the floor is the
    compiled findall alone per cell (no join, and no list kept for the collector to walk)."""
    def published(arg):
        f = PUB["vRegexExtract"]
        return [f(s, p, ",") for s, p in zip(*arg)]

    def plain(arg):
        findall, join = re.compile(pattern).findall, ",".join
        return [join(findall(s)) for s in arg[0]]

    def per_cell(arg):
        findall, join = re.findall, ",".join
        return [join(findall(p, s)) for s, p in zip(*arg)]

    def floor(arg):
        findall = re.compile(pattern).findall
        return [len(findall(s)) for s in arg[0]]  # the found lists dropped at once, as a join drops them

    def pandas_compute(s):
        return s.str.findall(pattern).str.join(",").tolist()

    def polars_compute(s):
        if group:
            return s.str.extract(pattern, 1).fill_null("").to_list()
        return s.str.extract_all(pattern).list.join(",").to_list()

    def duck(arg):
        return [r[0] for r in duck_rows(
            f"SELECT array_to_string(regexp_extract_all(s, '{pattern}', {int(group)}), ',') FROM t",
            t=pd.DataFrame({"s": arg[0]}))]

    return {
        "published": published,
        "plain loop": plain,
        "re.findall per cell": per_cell,
        "floor: re alone": floor,
        "pandas": lambda arg: pandas_compute(pd.Series(arg[0])),
        "polars": lambda arg: polars_compute(pl.Series(arg[0])),
        "duckdb": duck,
    }, {"pandas": (lambda arg: pd.Series(arg[0]), pandas_compute),
                        "polars": (lambda arg: pl.Series(arg[0]), polars_compute)}


def datedif_cases():
    def published(pairs):
        f = PUB["vDateDif"]
        return [f(a, b, unit) for a, b, unit in zip(*pairs)]

    def plain(pairs):
        return whole_months(zip(pairs[0], pairs[1]))

    def pandas_frame(pairs):
        base = pd.Timestamp("1899-12-30")
        return (base + pd.to_timedelta(pd.Series(pairs[0]), unit="D"),
                base + pd.to_timedelta(pd.Series(pairs[1]), unit="D"))

    def pandas_compute(fr):
        s, e = fr
        rev = s > e
        a, b = s.where(~rev, e), e.where(~rev, s)
        m = (b.dt.year - a.dt.year) * 12 + b.dt.month - a.dt.month - (b.dt.day < a.dt.day).astype(int)
        return m.where(~rev, -m).tolist()

    def polars_frame(pairs):
        return pl.DataFrame({"a": pairs[0], "b": pairs[1]}).select(
            (pl.lit(dt.date(1899, 12, 30)) + pl.duration(days=pl.col("a").cast(pl.Int64))).alias("s"),
            (pl.lit(dt.date(1899, 12, 30)) + pl.duration(days=pl.col("b").cast(pl.Int64))).alias("e"))

    def polars_compute(df):
        rev = pl.col("s") > pl.col("e")
        a = pl.when(rev).then(pl.col("e")).otherwise(pl.col("s"))
        b = pl.when(rev).then(pl.col("s")).otherwise(pl.col("e"))
        m = ((b.dt.year() - a.dt.year()) * 12 + b.dt.month().cast(pl.Int64) - a.dt.month().cast(pl.Int64)
             - (b.dt.day() < a.dt.day()).cast(pl.Int64))
        return df.select(pl.when(rev).then(-m).otherwise(m).alias("m"))["m"].to_list()

    sql = """SELECT CASE WHEN s > e THEN -m ELSE m END FROM (
               SELECT s, e, (year(hi) - year(lo)) * 12 + month(hi) - month(lo) - CAST(day(hi) < day(lo) AS INT) AS m
               FROM (SELECT s, e, least(s, e) AS lo, greatest(s, e) AS hi FROM (
                 SELECT DATE '1899-12-30' + CAST(a AS INT) AS s, DATE '1899-12-30' + CAST(b AS INT) AS e FROM t)))"""
    def floor(pairs):
        call = {}.get  # a native function that does nothing: the host's call alone
        return [call(a, b) for a, b, _ in zip(*pairs)]

    return {
        "published": published,
        "plain loop": plain,
        "floor: 1 call per cell": floor,
        "pandas": lambda pairs: pandas_compute(pandas_frame(pairs)),
        "polars": lambda pairs: polars_compute(polars_frame(pairs)),
        "duckdb": lambda pairs: [r[0] for r in duck_rows(sql, t=pd.DataFrame({"a": pairs[0], "b": pairs[1]}))],
    }, {"pandas": (pandas_frame, pandas_compute), "polars": (polars_frame, polars_compute)}


CASES = [
    ("group-by 50 groups", lambda n, s: table(n, 50, s), group_cases),
    ("group-by n/4 keys", lambda n, s: table(n, n // 4, s), group_cases),
    ("top-10", lambda n, s: table(n, 50, s)[1:], top_cases),
    ("minIfs, two criteria", ifs_columns, ifs_cases),
    ("vRegexExtract per cell", in_host_form(texts, PATTERN), regex_cases),
    *((f"vRegexExtract {p}", in_host_form(order_lines, p), lambda p=p: regex_cases(p)) for p in GENERAL),
    ("vRegexExtract, a group", in_host_form(texts, GROUPED), lambda: regex_cases(GROUPED, group=True)),
    ("vRegexExtract, alternatives", in_host_form(texts, ALTERNATIVES), lambda: regex_cases(ALTERNATIVES)),
    ("vRegexExtract, an anchor", in_host_form(texts, ENGINE), lambda: regex_cases(ENGINE)),
    ("vRegexExtract, repeated group", in_host_form(texts, REPEATED_GROUP),
     lambda: regex_cases(REPEATED_GROUP)),
    ('vDateDif "M" per cell', serial_pairs, datedif_cases),
]


# ---------------------------------------------------------------------------- checks

# The contenders that are another library's way (the best peer is the fastest of them).
PEERS = ("pandas", "polars", "duckdb", "numpy")


def same(a, b):
    """Equal values in equal order; numbers to the cent, ints and floats alike."""
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, (int, float, np.number)) and isinstance(b, (int, float, np.number)) \
            and not isinstance(a, bool) and not isinstance(b, bool):
        return abs(float(a) - float(b)) <= 0.0100001
    return a == b


def timed(fn, arg):
    gc.collect()
    t0 = time.perf_counter()
    out = fn(arg)
    return time.perf_counter() - t0, out


def _ms(v):
    return "—" if v is None else f"{v:,.0f}"


def run(n, rounds, only=None):
    print(f"\n{n:,} rows (ms, medians of {rounds} rounds; contenders alternate; fresh input for each)")
    print("| case | published | plain loop | pandas | polars | duckdb | other | best peer | prebuilt frame "
          "(pandas / polars) | plain / published, best peer / published |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for ci, (name, make, cases) in enumerate(CASES):
        if only and not any(o in name for o in only):
            continue
        contenders, prebuilt = cases()
        contenders = {k: v for k, v in contenders.items() if k not in MISSING}
        prebuilt = {k: v for k, v in prebuilt.items() if k not in MISSING}
        names = list(contenders)
        times = {k: [] for k in names}
        pre = {k: [] for k in prebuilt}
        results = {}
        for r in range(rounds):
            order = names[r % len(names):] + names[:r % len(names)]
            for k in order:
                arg = make(n, 1000 * ci + r)  # the same cells, new objects
                t, out = timed(contenders[k], arg)
                del arg
                times[k].append(t)
                results[k] = out
            for k, (build, compute) in prebuilt.items():
                built = build(make(n, 1000 * ci + r))
                t, _ = timed(compute, built)
                del built
                pre[k].append(t)
        want = results["published"]
        for k, got in results.items():
            assert k.startswith("floor") or same(got, want), f"{name}: {k} differs from the published result"
        med = {k: statistics.median(v) * 1000 for k, v in times.items()}
        peers = {k: v for k, v in med.items() if k in PEERS}
        best = min(peers, key=peers.get)
        other = ", ".join(f"{k} {v:,.0f}" for k, v in med.items()
                          if k not in ("published", "plain loop", "pandas", "polars", "duckdb"))
        print(f"| {name} | {med['published']:,.0f} | {med['plain loop']:,.0f} | {med['pandas']:,.0f} | "
              f"{_ms(med.get('polars'))} | {_ms(med.get('duckdb'))} | {other or '—'} | {peers[best]:,.0f} ({best}) | "
              + " / ".join(_ms(statistics.median(pre[k]) * 1000 if k in pre else None) for k in ("pandas", "polars"))
              + f" | {med['plain loop'] / med['published']:.2f}× / {peers[best] / med['published']:.2f}× |",
              flush=True)


# ---------------------------------------------------------------------------- memory

def rss_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    return 0


def memory_child(case, contender, n):
    name, make, cases = next(c for c in CASES if c[0] == case)
    fn = cases()[0][contender]
    arg = make(n, 7)
    fn(make(1000, 8))  # libraries loaded, caches warm
    gc.collect()
    before = rss_kb("VmRSS:")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak starts again from now
    out = fn(arg)
    peak = rss_kb("VmHWM:")
    del out
    print((peak - before) / 1024)


def memory(n):
    print(f"\npeak memory of the group-by, {n:,} rows: growth of the peak resident set (MB)")
    print("| case | published | plain loop | pandas | polars | duckdb |")
    print("|---|---|---|---|---|---|")
    for case in ("group-by 50 groups", "group-by n/4 keys"):
        cells = []
        for contender in ("published", "plain loop", "pandas", "polars", "duckdb"):
            if contender in MISSING:
                cells.append("—")
                continue
            out = subprocess.run([sys.executable, __file__, "--memory-child", case, contender, str(n)],
                                 capture_output=True, text=True, check=True)
            cells.append(f"{float(out.stdout.split()[-1]):,.0f}")
        print(f"| {case} | " + " | ".join(cells) + " |", flush=True)


def main(argv):
    if argv[:1] == ["--memory-child"]:
        memory_child(argv[1], argv[2], int(argv[3]))
        return
    say_missing(MISSING)
    if argv[:1] == ["--memory"]:
        for n in [int(a) for a in argv[1:]] or [1_000_000]:
            memory(n)
        return
    only = []
    rounds = None
    while argv[:1] in (["--case"], ["--rounds"]):
        if argv[0] == "--case":
            only.append(argv[1])
        else:
            rounds = int(argv[1])
        argv = argv[2:]
    for n in [int(a) for a in argv] or [100_000, 1_000_000]:
        run(n, rounds or (5 if n <= 200_000 else 3), only)


if __name__ == "__main__":
    main(sys.argv[1:])
