"""sort, sortN, unique, minIfs and maxIfs against (a) plain-Python versions of the same
rules (bench/sortstat_plain.py) and (b) the natural numpy/pandas idiom, in one run.

    python bench/bench_sortstat.py [N ...]      (default: 100000 1000000)

Input form as the host delivers it: a 2-D object array of cells (floats and texts) for the
sort functions, flat lists of cell values for minIfs/maxIfs. Each line prints the best time
of a few runs and the ratios a/ours and b/ours (higher is better; the goal is >= 10 for (a)
and > 1 for (b))."""
import os
import random
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(ROOT, "standins"), ROOT, HERE]

import _timing  # noqa: F401,E402  (--help prints the usage; the checkout's build is checked)
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import sortstat_plain as plain  # noqa: E402
from _timing import best  # noqa: E402
from vantorpy import sortcells, statcells  # noqa: E402




def make_data(n, seed=7):
    rnd = random.Random(seed)
    words = [f"{a}{b}{i}" for i, (a, b) in enumerate(zip("甲乙丙丁戊己庚辛壬癸" * 200, "abcdefghij" * 200))]
    rows = np.empty((n, 3), dtype=object)
    for i in range(n):
        rows[i, 0] = float(rnd.randrange(1_000_000)) / 4
        rows[i, 1] = words[rnd.randrange(len(words))]
        rows[i, 2] = float(rnd.randrange(100))
    return rows


def same(a, b):
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return np.asarray(a).tolist() == np.asarray(b).tolist()
    if isinstance(a, list) and isinstance(b, list):
        return [list(x) for x in a] == [list(x) for x in b]
    return a == b


def cases(arr):
    n = len(arr)
    values = arr[:, 0].tolist()
    texts = arr[:, 1].tolist()
    small = arr[:, 2].tolist()
    word = texts[0]
    pairs = arr[:, 1:3]
    distinct = arr[:, 0:2]

    def lex(keys):
        # keys: [(col, asc)], first key decides
        cols = []
        for c, asc in reversed(keys):
            col = arr[:, c]
            if not asc:  # rank then negate, the usual trick for a descending object key
                col = -pd.factorize(col, sort=True)[0]
            cols.append(col)
        return np.lexsort(cols)

    def ifs_np(pick):
        v = np.asarray(values, dtype=float)
        t = np.asarray(texts, dtype=object)
        s = np.asarray(small, dtype=float)
        sel = v[(t == word) & (s > 20)]
        return pick(sel) if sel.size else 0

    return [
        ("sort 1 number key", lambda: sortcells.sort(arr, 1),
         lambda: plain.sort(arr, 1), lambda: arr[np.argsort(arr[:, 0], kind="stable")]),
        ("sort 1 number key, typed b", lambda: sortcells.sort(arr, 1),
         lambda: plain.sort(arr, 1), lambda: arr[np.argsort(arr[:, 0].astype(float), kind="stable")]),
        ("sort text, number desc", lambda: sortcells.sort(arr, 2, True, 1, False),
         lambda: plain.sort(arr, 2, True, 1, False), lambda: arr[lex([(1, True), (0, False)])]),
        ("sort 2 number keys", lambda: sortcells.sort(arr, 3, True, 1, True),
         lambda: plain.sort(arr, 3, True, 1, True), lambda: arr[np.lexsort((arr[:, 0], arr[:, 2]))]),
        ("sortN n=10 mode 0", lambda: sortcells.sortN(arr, 10, 0, 1, False),
         lambda: plain.sortN(arr, 10, 0, 1, False), lambda: arr[lex([(0, False)])][:10]),
        ("sortN n=100 mode 2", lambda: sortcells.sortN(arr, 100, 2, 3, False),
         lambda: plain.sortN(arr, 100, 2, 3, False),
         lambda: pd.DataFrame(arr[lex([(2, False)])]).drop_duplicates().head(100).to_numpy()),
        ("unique, many repeats", lambda: sortcells.unique(pairs),
         lambda: plain.unique(pairs), lambda: pd.DataFrame(pairs).drop_duplicates().to_numpy()),
        ("unique, exactly once", lambda: sortcells.unique(distinct, False, True),
         lambda: plain.unique(distinct, False, True),
         lambda: pd.DataFrame(distinct).drop_duplicates(keep=False).to_numpy()),
        ("minIfs text + >20", lambda: statcells.minIfs(values, texts, word, small, ">20"),
         lambda: plain.minIfs(values, texts, word, small, ">20"), lambda: ifs_np(np.min)),
        ("maxIfs text + >20", lambda: statcells.maxIfs(values, texts, word, small, ">20"),
         lambda: plain.maxIfs(values, texts, word, small, ">20"), lambda: ifs_np(np.max)),
    ]


def main(sizes):
    print(f"{'case':28} {'rows':>9} {'ours s':>9} {'plain s':>9} {'np/pd s':>9} {'a/ours':>8} {'b/ours':>8}")
    for n in sizes:
        arr = make_data(n)
        repeat = 5 if n <= 200_000 else 3
        for name, ours, ref_a, ref_b in cases(arr):
            t_ours, r_ours = best(ours, repeat)
            t_a, r_a = best(ref_a, 1)
            t_b, _ = best(ref_b, repeat)
            check = "" if same(r_ours, r_a) else "  (results differ!)"
            print(f"{name:28} {n:9d} {t_ours:9.4f} {t_a:9.4f} {t_b:9.4f} {t_a / t_ours:8.1f} {t_b / t_ours:8.1f}{check}",
                  flush=True)


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [100_000, 1_000_000])
