"""vFuzzyLookup: lookup cells into one range of company names, the published formula
against the TF-IDF + nearest-neighbour idiom of scikit-learn.

    python3 bench/bench_fuzzy.py [ROWS ...]      (default 100000)

The names (ROWS of them, made here: city, two to four characters, trade, company
form) are one column of the host's range: one read-only object array, as the host runner
hands it to every cell until the sheet changes. QUERIES lookup texts are names with one
character dropped and the company form changed; every text is an object of its own.

- published, per cell: the entry script's vFuzzyLookup as the host calls it (character
  tokens, as the peer's analyzer; and the default tokenizer), timed per call after the
  first call on the range (the first pays for reading and tokenising the range, printed
  apart);
- the idiom: TfidfVectorizer(analyzer="char") fitted on the names and
  NearestNeighbors(metric="cosine") on their vectors (fitting printed apart), then per
  query transform + kneighbors: one query at a time (as a cell asks) and all queries in
  one batch (the idiom at its fastest), both as a cost per query.

Rounds alternate the contenders. The answers are compared: the best-matching name of
each query, ours against the idiom's (our vectorizer also counts the lookup text as a
document, so a near tie may fall the other way; the agreement is printed and must be at
least 95 %). Goal: ours per call within 2x of the idiom's cost per query.
"""
import random
import statistics
import sys
import time

import _timing  # noqa: F401  (puts the checkout first on the path)

import numpy as np  # noqa: E402

CITIES = "北京 上海 广州 深圳 杭州 南京 成都 武汉 西安 重庆 天津 苏州 长沙 郑州 青岛 厦门".split()
CHARS = "华信达通宏泰恒盛鑫源瑞丰嘉德安康福润金鼎兴隆永昌博远海天新星辉明创智联合中美方正东升"
TRADES = "科技 贸易 实业 电子 物流 建设 医药 食品 能源 传媒 咨询 制造 投资 环保".split()
FORMS = ["有限公司", "股份有限公司", "集团有限公司", "有限责任公司"]
QUERIES = 200


def names(n, seed=11):
    rng = random.Random(seed)
    out, seen = [], set()
    while len(out) < n:
        name = (rng.choice(CITIES) + "".join(rng.choice(CHARS) for _ in range(rng.randrange(2, 5)))
                + rng.choice(TRADES) + rng.choice(FORMS))
        if name not in seen:
            seen.add(name)
            out.append(name)
    return out


def queries(table, seed=12):
    rng = random.Random(seed)
    out = []
    for _ in range(QUERIES):
        name = rng.choice(table)
        for form in FORMS:
            if name.endswith(form):
                name = name[: -len(form)] + rng.choice(FORMS)
                break
        k = rng.randrange(2, len(name) - 4)
        out.append("".join([name[:k], name[k + 1:]]))  # a new text object
    return out


def host_column(values):
    """A one-column range as the host runner hands it: a sealed object array."""
    from vantorhost.run_args import sealed
    a = np.empty((len(values), 1), dtype=object)
    a[:, 0] = values
    return sealed(a)


def run(n):
    import vantorui as ui
    from sklearn.feature_extraction.text import TfidfVectorizer
    from sklearn.neighbors import NearestNeighbors
    published = ui.PUBLISHED["vFuzzyLookup"]
    table = names(n)
    qs = queries(table)

    def fresh():
        return [s.join(["", ""]) for s in table], [q.join(["", ""]) for q in qs]

    results, times = {}, {k: [] for k in ("published char", "published default", "idiom one query", "idiom batch")}
    firsts = {}
    for rnd in range(3):
        order = list(times) if rnd % 2 == 0 else list(times)[::-1]
        for name in order:
            cells, probes = fresh()
            if name.startswith("published"):
                tok = "char" if name.endswith("char") else ""
                rng_ = host_column(cells)
                t0 = time.perf_counter()
                published(probes[0], rng_, 1, False, False, None, tok)
                firsts.setdefault(name, time.perf_counter() - t0)
                t0 = time.perf_counter()
                got = [published(q, rng_, 1, False, False, None, tok) for q in probes]
                times[name].append((time.perf_counter() - t0) / len(probes))
                results[name] = [str(f.index[0]) if len(f) else None for f in got]
            else:
                t0 = time.perf_counter()
                vec = TfidfVectorizer(analyzer="char")
                nn = NearestNeighbors(n_neighbors=1, metric="cosine", algorithm="brute").fit(vec.fit_transform(cells))
                firsts.setdefault("idiom fit", time.perf_counter() - t0)
                t0 = time.perf_counter()
                if name == "idiom batch":
                    found = nn.kneighbors(vec.transform(probes), return_distance=False)[:, 0].tolist()
                else:
                    found = [int(nn.kneighbors(vec.transform([q]), return_distance=False)[0, 0]) for q in probes]
                times[name].append((time.perf_counter() - t0) / len(probes))
                results[name] = [cells[i] for i in found]
    med = {k: statistics.median(v) for k, v in times.items()}
    agree = sum(a == b for a, b in zip(results["published char"], results["idiom one query"])) / len(qs)
    print(f"vFuzzyLookup into {n:,} names, {len(qs)} lookups (median per query of 3 alternated rounds)")
    for k, t in med.items():
        print(f"  {k:20s} {t * 1e3:8.2f} ms per query")
    print(f"  first call on the range: char {firsts['published char']:.2f} s, default (jieba words) "
          f"{firsts['published default']:.2f} s; the idiom's fit {firsts['idiom fit']:.2f} s")
    print(f"  published char / idiom one query {med['published char'] / med['idiom one query']:.2f}, "
          f"/ idiom batch {med['published char'] / med['idiom batch']:.2f} (goal at most 2)")
    print(f"  same best match as the idiom: {agree:.1%}")
    if agree < 0.95:
        raise SystemExit("the answers differ from the idiom's more than near ties explain")


def main():
    for n in [int(a) for a in sys.argv[1:]] or [100_000]:
        run(n)


if __name__ == "__main__":
    main()
