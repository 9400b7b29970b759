"""vRegexExtract on long cells: patterns with groups of alternatives, whose tries run over
the rest of a cell, against the runtime's `re` in the same process; and on many short cells,
the usual case, which what long cells need must not slow down.

    python bench/bench_regex_long.py [--rounds N] [--case TEXT] [--short N | --long]

Each row calls the published vRegexExtract as the host calls it (every call gets a pattern
text of its own, made by concatenation: no hash kept) on every cell of a column, and the
engine as a user's loop would (re.findall with the same fresh pattern text, the groups'
texts joined by commas, as the published function joins them); the two results are
compared. Columns: 200 long cells of 1,000 characters (some with a match), one full cell
of 32,767 characters (the most a cell holds) without a match, the same cell whose only
closing character stands behind a line break at its end (every try runs over the rest of
the cell and back, the engine's worst case for these patterns), and one text of 2,000,000
characters. Medians of the rounds, the order of the two turning every round; the ratio
is published / re (the goal: at most 1.5).

The short rows: a column of short order lines (300,000 by default, `--short N`; `--long`
leaves them out), new cell objects for every contender in every round, the published call
with a pattern text of its own per cell against a plain loop of the engine (the pattern
compiled once, findall and a comma join per cell), results compared; the ratio is
published / re, lower is better.
"""
import gc
import random
import re
import statistics
import sys
import time

from _timing import order_lines  # noqa: E402  (importing _timing puts the checkout first on the path)
import vantorui as ui

FULL = 32_767
ADDRESS = "江苏省南京市鼓楼路号楼幢单元室0123456789"
LETTERS = "abcdefghxyz0123456789 ,"


def column(alphabet, cells, length, seed, closing="", share=0.0):
    """`cells` texts of `length` characters from `alphabet`; a share of them with `closing`
    put at a random place."""
    rng = random.Random(seed)
    out = []
    for _ in range(cells):
        chars = [rng.choice(alphabet) for _ in range(length)]
        if closing and rng.random() < share:
            chars[rng.randrange(length)] = closing
        out.append("".join(chars))
    return out


def behind_break(alphabet, seed, closing):
    """A full cell whose only `closing` character stands behind a line break at its end."""
    return column(alphabet, 1, FULL - 2, seed)[0] + "\n" + closing


# (pattern, alphabet of its texts, the character that closes a match)
ITEM = [
    (r"(?:省|市)(.+区)", ADDRESS, "区"),
    (r"(?:a|b)(.+٣)", LETTERS, "٣"),
    (r"(?:a|b|c)\d{2,}", LETTERS, ""),
]
# other shapes with groups of alternatives: a lazy or greedy tail, alternatives at the start
# with captures, alternatives of several characters, a case-insensitive pattern (the engine's)
SHAPES = [
    (r"(?:省|市)(.+?区)", ADDRESS, "区"),
    (r"(省|市)(.*)区", ADDRESS, "区"),
    (r"^(省|市)(.+)", ADDRESS, ""),
    (r"(南京|江苏)(.)", ADDRESS, ""),
    (r"(?:省份|城市)(.+区)", ADDRESS, "区"),
    (r"(?:(a)|b)(\d)", LETTERS, ""),
    (r"(?P<k>a|b)\d+(?:x|y)", LETTERS, ""),
    (r"(?i)(?:a|b)(.+Q)", LETTERS, "q"),
]


# short cells: patterns that find something in some cells only, and a pattern whose shortest
# match is longer than most cells (every try fails at once)
SHORT = [r"规格\d+x\d+", r"批.\d", r"[0-9]+件", r"订单\d+|规格\d+", r"(?:a|.)(.*)(.*)\.{30,}"]


def plain_loop(cells, pattern):
    findall, join = re.compile(pattern).findall, ",".join
    out = []
    for s in cells:
        found = findall(s)
        out.append(join(found) if not found or isinstance(found[0], str) else
                   join(g for m in found for g in (m if isinstance(m, tuple) else (m,))))
    return out


def short_rows(n, rounds, only):
    print(f"\nvRegexExtract on {n:,} short cells (ms, medians of {rounds} rounds; fresh cells and "
          "pattern text per call)")
    print("| pattern | published | re loop | published / re |")
    print("|---|---|---|---|")
    for i, pattern in enumerate(SHORT):
        if only and not any(o in pattern for o in only):
            continue
        times = {"published": [], "re": []}
        results = {}
        for r in range(rounds):
            order = [("published", published), ("re", plain_loop)]
            for key, fn in order if r % 2 == 0 else order[::-1]:
                cells = order_lines(n, 1000 * i + r)
                t, results[key] = timed(fn, cells, pattern)
                del cells
                times[key].append(t)
        assert results["published"] == results["re"], f"{pattern} on short cells: the results differ"
        pub, ref = (statistics.median(times[k]) * 1000 for k in ("published", "re"))
        print(f"| `{pattern}` | {pub:,.0f} | {ref:,.0f} | {pub / ref:.2f}× |", flush=True)


def inputs(pattern, alphabet, closing, seed):
    """(column name, cells) of a row's columns."""
    yield "200 cells × 1,000", column(alphabet, 200, 1000, seed, closing, 0.5)
    yield "full cell, no match" if closing else "full cell", column(alphabet, 1, FULL, seed + 1)
    if closing:
        yield "full cell, closing behind a break", [behind_break(alphabet, seed + 2, closing)]
    if "." not in pattern:  # a tail of "." over 2,000,000 characters is the engine's ordeal
        yield "2,000,000 characters", column(alphabet, 1, 2_000_000, seed + 3)


def published(cells, pattern):
    f = ui.PUBLISHED["vRegexExtract"]
    head, tail = pattern[:1], pattern[1:]
    return [f(s, head + tail, ",") for s in cells]


def engine(cells, pattern):
    head, tail = pattern[:1], pattern[1:]
    out = []
    for s in cells:
        parts = []
        for m in re.findall(head + tail, s):
            parts.extend(m if isinstance(m, tuple) else [m])
        out.append(",".join(parts))
    return out


def timed(fn, cells, pattern):
    gc.collect()
    t0 = time.perf_counter()
    out = fn(cells, pattern)
    return time.perf_counter() - t0, out


def main(argv):
    rounds, only, short, long_rows = 5, [], 300_000, True
    while argv[:1] in (["--rounds"], ["--case"], ["--short"], ["--long"]):
        if argv[0] == "--long":
            short, argv = 0, argv[1:]
            continue
        if argv[0] == "--rounds":
            rounds = int(argv[1])
        elif argv[0] == "--short":
            short, long_rows = int(argv[1]), False
        else:
            only.append(argv[1])
        argv = argv[2:]
    # the objects made at start-up are frozen out of the collector's passes, as in a
    # long-running host
    gc.collect()
    gc.freeze()
    if short:
        short_rows(short, rounds, only)
    if not long_rows:
        return
    print(f"\nvRegexExtract on long cells (ms, medians of {rounds} rounds; fresh pattern text per call)")
    print("| pattern | cells | published | re | published / re |")
    print("|---|---|---|---|---|")
    worst = 0.0
    for i, (pattern, alphabet, closing) in enumerate(ITEM + SHAPES):
        if only and not any(o in pattern for o in only):
            continue
        for name, cells in inputs(pattern, alphabet, closing, 100 * i):
            times = {"published": [], "re": []}
            results = {}
            for r in range(rounds):
                order = [("published", published), ("re", engine)]
                for key, fn in order if r % 2 == 0 else order[::-1]:
                    t, results[key] = timed(fn, cells, pattern)
                    times[key].append(t)
            assert results["published"] == results["re"], f"{pattern} on {name}: the results differ"
            pub, ref = (statistics.median(times[k]) * 1000 for k in ("published", "re"))
            worst = max(worst, pub / ref)
            print(f"| `{pattern}` | {name} | {pub:,.2f} | {ref:,.2f} | {pub / ref:.2f}× |", flush=True)
    print(f"\nworst published / re: {worst:.2f}×")


if __name__ == "__main__":
    main(sys.argv[1:])
