"""nlp_vlookup, xLookup and fill_with_knn against the plain library computations, in one run.

    python bench/bench_matchseries.py [--quick]

- nlp_vlookup on tables of 1,000 / 10,000 / 100,000 rows (Chinese names with the character
  and the word tokenizer, and Latin names with token counts) against the vectorizer +
  full cosine-similarity matrix computation. That computation holds a dense
  (rows+1) x vocabulary matrix and a (rows+1) x (rows+1) matrix; it is skipped where its
  estimated memory passes 4 GB, and the line says how much it would have needed.
  "cold" is our first call on a table (it tokenises the table), "warm" a later call on the
  same table with another lookup text (the tokenised table is reused).
- 10,000 xLookup calls over a 100,000-row range (lists of rows, as the entry script passes
  them) against the numpy code (array, flatten, where / searchsorted) per call; the
  reference runs 1,000 of the calls and its time is scaled to 10,000 (said on the line).
- fill_with_knn on 100,000 rows with 10 % gaps in each series against KNNImputer. The
  imputer's time grows with the square of the rows; when its estimate from a 20,000-row
  run passes two minutes it is not run on the full table and the extrapolated time is
  used (said on the line). Results are compared wherever both ran.

Each line prints seconds and the ratio reference / ours (higher is better)."""
import gc
import os
import random
import re
import sys
import time
import warnings

import _timing  # noqa: F401,E402  (--help prints the usage)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "standins"), ROOT]

import numpy as np  # noqa: E402

from vantorpy.matchcells import nlp_vlookup, xLookup  # noqa: E402
from vantorpy.seriescells import fill_with_knn  # noqa: E402

MEMORY_CAP = 4 * 1024 ** 3


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


# ---------------------------------------------------------------- nlp_vlookup

CITY = "北京上海广州深圳杭州南京成都武汉西安重庆天津苏州"
WORD = ["科技", "有限", "公司", "股份", "集团", "银行", "发展", "电子", "网络", "信息", "实业", "贸易", "投资",
        "控股", "医药", "能源", "汽车", "食品", "文化", "传媒", "教育", "物流", "建设", "工程"]
LATIN = ["alpha", "beta", "gamma", "delta", "omega", "sigma", "north", "south", "east", "west", "global",
         "tech", "data", "cloud", "bank", "trade", "group", "holding", "energy", "motor", "food", "media"]


def chinese_table(n, rnd):
    rows = []
    for i in range(n):
        city = CITY[2 * rnd.randrange(len(CITY) // 2):][:2]
        name = city + "".join(rnd.choice(WORD) for _ in range(rnd.randint(2, 4))) + chr(0x4E00 + rnd.randrange(3000))
        rows.append([name, i, float(rnd.randrange(10000))])
    return rows


def latin_table(n, rnd):
    return [[" ".join(rnd.choice(LATIN) for _ in range(rnd.randint(2, 4))) + f" {rnd.randrange(5000)}", i, 1.0]
            for i in range(n)]


def reference(lookup, table, kind):
    """The computation over all texts: dense vectors and the full similarity matrix."""
    import jieba
    from sklearn.feature_extraction.text import CountVectorizer, TfidfVectorizer
    from sklearn.metrics.pairwise import cosine_similarity
    corpus = [str(r[0]) if r and r[0] is not None else "" for r in table]
    words = [lookup] + corpus
    if kind == "latin":
        vec = CountVectorizer()
    else:
        vec = TfidfVectorizer(tokenizer=jieba.lcut if kind == "jieba" else list)
    vectors = vec.fit_transform(words).toarray()
    return cosine_similarity(vectors)[0][1:]


def reference_memory(lookup, table, kind):
    """Bytes the dense computation needs: the dense vectors, their normalised copy and the
    similarity matrix (vocabulary measured with a sparse fit)."""
    import jieba
    from sklearn.feature_extraction.text import CountVectorizer, TfidfVectorizer
    words = [lookup] + [str(r[0]) for r in table]
    vec = CountVectorizer() if kind == "latin" else TfidfVectorizer(tokenizer=jieba.lcut if kind == "jieba" else list)
    vocab = vec.fit_transform(words).shape[1]
    n = len(words)
    return 8 * (2 * n * vocab + n * n), vocab


def bench_fuzzy(sizes):
    rnd = random.Random(5)
    print("nlp_vlookup (all scores; threshold 0, every match):")
    for kind in ("char", "jieba", "latin"):
        for n in sizes:
            table = latin_table(n, rnd) if kind == "latin" else chinese_table(n, rnd)
            probe = table[rnd.randrange(n)][0]
            if kind == "char":  # three characters: split into characters
                lookups = [probe[:3], probe[1:4]]
            elif kind == "jieba":  # four or more: segmented into words
                lookups = [probe[:6], probe[2:8]]
            else:
                parts = probe.split()
                lookups = [parts[0] + " " + parts[-2], parts[1]]
            args = dict(col_index_num=2, include_score=True, all_matches=True, threshold=0)
            gc.collect()
            cold, got = timed(lambda: nlp_vlookup(lookups[0], table, **args))
            warm, got2 = timed(lambda: nlp_vlookup(lookups[1], table, **args))
            need, vocab = reference_memory(lookups[1], table, kind)
            line = f"  {kind:5} {n:>7} rows (vocabulary {vocab:>6}): ours cold {cold:8.3f} s, warm {warm:8.4f} s"
            if need > MEMORY_CAP:
                line += f"; reference skipped: it needs about {need / 1024 ** 3:.1f} GB (cap 4 GB) - ours runs"
                print(line, flush=True)
                continue
            gc.collect()
            ref_t, ref = timed(lambda: reference(lookups[1], table, kind))
            ours = np.zeros(n)
            ours[got2[1].astype(int).to_numpy()] = got2["score"].to_numpy()
            diff = float(np.abs(ours - ref).max())
            line += (f"; reference {ref_t:8.3f} s ({need / 1024 ** 2:.0f} MB) -> x{ref_t / cold:.1f} cold, "
                     f"x{ref_t / warm:.0f} warm; max score difference {diff:.1e}")
            print(line, flush=True)
            del ref
            gc.collect()


# ---------------------------------------------------------------- xLookup

def numpy_xlookup(search_key, lookup_range, result_range, missing_value=None, match_mode=0, search_mode=1):
    """The per-call numpy code of the lookup."""
    try:
        if isinstance(lookup_range, list) and isinstance(result_range, list):
            lookup_range = np.array(lookup_range).flatten()
            result_range = np.array(result_range).flatten()
        if len(lookup_range) != len(result_range):
            return "#N/A"
        if search_mode == 2:
            order = np.argsort(lookup_range)
            lookup_range = lookup_range[order]
            result_range = result_range[order]
        if match_mode == 1:
            idx = np.searchsorted(lookup_range, search_key, side="right")
        elif match_mode == -1:
            idx = np.searchsorted(lookup_range, search_key, side="left") - 1
        else:
            idx = np.where(lookup_range == search_key)[0]
            return result_range[idx[0]] if len(idx) else missing_value
        return result_range[idx] if idx >= 0 else missing_value
    except Exception as e:
        print("Error evaluating XLOOKUP function: " + str(e))
        return "#N/A"


def bench_xlookup(calls, rows, ref_calls):
    rnd = random.Random(9)
    keys = [[float(2 * i)] for i in range(rows)]  # ascending, even numbers
    values = [[f"v{i}"] for i in range(rows)]
    queries = [(float(rnd.randrange(2 * rows - 2) + 1), rnd.choice((0, 1, -1))) for _ in range(calls)]
    # exact keys for the equality lookups, odd ones between the elements for the others
    queries = [(k - 1 if m == 0 else k, m) for k, m in queries]
    t_ours, ours = timed(lambda: [xLookup(k, keys, values, None, m) for k, m in queries])
    t_ref, ref = timed(lambda: [numpy_xlookup(k, keys, values, None, m) for k, m in queries[:ref_calls]])
    # on an ascending range without equal keys the two agree except that an exact match
    # comes first in modes 1 and -1 (our change); compare where no key is hit exactly
    agree = all(a == b for (k, m), a, b in zip(queries, ours, ref) if m == 0 or k % 2 == 1)
    scaled = t_ref * calls / ref_calls
    print(f"xLookup: {calls} calls over {rows} rows: ours {t_ours:.3f} s; numpy {t_ref:.3f} s for {ref_calls} "
          f"calls, scaled to {calls}: {scaled:.2f} s -> x{scaled / t_ours:.1f}; same answers: {agree}", flush=True)


# ---------------------------------------------------------------- fill_with_knn

def knn_data(n, rnd):
    x = rnd.normal(size=n) * 10
    y = 3 * x + rnd.normal(size=n)
    x[rnd.random(n) < 0.1] = np.nan
    y[rnd.random(n) < 0.1] = np.nan
    return x, y


def bench_knn(n, probe, limit=120.0):
    from sklearn.impute import KNNImputer
    rnd = np.random.default_rng(3)
    x, y = knn_data(n, rnd)
    xs = [[None if np.isnan(v) else v] for v in x.tolist()]
    ys = [[None if np.isnan(v) else v] for v in y.tolist()]
    t_ours, ours = timed(lambda: fill_with_knn(xs, ys, 3))

    def imputer(m):
        return KNNImputer(n_neighbors=3).fit_transform(np.column_stack((x[:m], y[:m])))[:, 1]

    t_probe, ref_probe = timed(lambda: imputer(probe))
    ours_probe = fill_with_knn(xs[:probe], ys[:probe], 3)
    probe_ok = np.allclose(ours_probe, ref_probe, rtol=1e-12, atol=1e-12)
    estimate = t_probe * (n / probe) ** 2
    if estimate <= limit:
        t_ref, ref = timed(lambda: imputer(n))
        same = np.allclose(ours, ref, rtol=1e-12, atol=1e-12)
        print(f"fill_with_knn: {n} rows, 10 % gaps: ours {t_ours:.3f} s; KNNImputer {t_ref:.2f} s -> "
              f"x{t_ref / t_ours:.0f}; same values: {same} (and on {probe} rows: {probe_ok})", flush=True)
    else:
        print(f"fill_with_knn: {n} rows, 10 % gaps: ours {t_ours:.3f} s; KNNImputer {t_probe:.2f} s on {probe} rows, "
              f"extrapolated (x{(n / probe) ** 2:.0f}, quadratic) to {estimate:.0f} s -> x{estimate / t_ours:.0f}; "
              f"same values on {probe} rows: {probe_ok}", flush=True)


if __name__ == "__main__":
    warnings.simplefilter("ignore")
    import jieba
    jieba.setLogLevel(60)
    jieba.initialize()
    quick = "--quick" in sys.argv
    bench_fuzzy([1000, 5000] if quick else [1000, 10000, 100000])
    bench_xlookup(1000 if quick else 10000, 100000, 100 if quick else 1000)
    bench_knn(20000 if quick else 100000, 5000 if quick else 20000)
