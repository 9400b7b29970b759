"""vRegexExtract on long cells: patterns with groups of alternatives, whose tries run over
the rest of a cell, against the runtime's `re` in the same process; and on many short cells,
the usual case, which what long cells need must not slow down.

    python bench/bench_regex_long.py [--rounds N] [--case TEXT] [--short N | --long | --needs] [--beside CHECKOUT]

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

The rows of needed characters (`--needs` runs only these): a character, or one of a set of
characters, that every match needs is missing from the text, after counts that make one try
cost far more than a look through the text (counted groups of several widths counted again,
several counts that give characters back, a lazy count whose run is the whole cell, counted
groups of alternatives written alike or of overlapping single characters); beside
them, 24 alternatives that begin with the same class on a full cell of ordinary Chinese text,
and a counted group of alternatives over long runs of its rounds. One cell a row, a fresh
pattern text per call, results compared; the engine's times grow with the text's length
(exponentially for the counted groups, whose texts stay short enough for it to answer).
The last rows of these: capturing groups of alternatives written alike over a long run that
fails late, which the engine runs written with one alternative (the same matches and groups);
a needed set or character missing beside others that are there; far counts of rounds taken one
way, with a bound or lazy, over a long run that fails late; and counted groups of overlapping
alternatives, or alike with groups of their own, over a long run that fails late, which the
engine runs written without the overlap (the same matches and groups); and counted groups of many
ways (alternatives of 16 or 8 widths, 16 or 8 capturing groups alike, 10 overlapping
alternatives) over a whole cell that one pass answers, the first way of every round leading to the
match, which the engine runs as written; counted groups of counts of characters (and a counted group
of those) over a long run that fails at its end, which the engine runs written as one count.

The short rows: a column of short order lines (300,000 by default, `--short N`; `--long`
leaves them and the rows of needed characters out), new cell objects for every contender in every round, the published call
with a pattern text of its own per cell against a plain loop of the engine (the pattern
compiled once, findall and a comma join per cell), results compared; the ratio is
published / re, lower is better.

--beside CHECKOUT: every row also times this checkout's module (`this`, regexExtract called
directly) beside the module built in place in another checkout (`other`, loaded into the same
process under its own name), in the same turns, with other / this (above 1: this one is
quicker). A contender that takes more than 5 s in a round is timed in that round only; a call
is never cut short, so a row whose pattern an older checkout hands to the engine, which tries
every way, may not end (pick the rows with --case then).
"""
import gc
import glob
import importlib.machinery
import importlib.util
import os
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


# ordinary Chinese text: common characters and punctuation
COMMON = ("的一是不了人我在有他这中大来上国个到说们为子和你地出道也时年得就那要下以生会自着去之过家学对可她里后"
          "小么心多天而能好都然没日于起还发成事只作当想看文无开手十用主行方又如前所本见经头面公同三已老从动两长"
          "知民样现分将外但身些与高意进把法此实回二理美点月明其种声全工己话儿者向情部正名定女问力机给等几很业最"
          "间新什打便位因重被走电四第门相次东政海口使教西再平真听世气信北少关并内加化由却代军产入先山五太水万市"
          "，。、")


def ordinary_text(length, seed):
    rng = random.Random(seed)
    return "".join(rng.choice(COMMON) for _ in range(length))


def runs_of(tokens, length, seed):
    """Runs of 50 to 300 of `tokens`, each ended by a space, a digit before it now and then."""
    rng = random.Random(seed)
    out, size = [], 0
    while size < length:
        run = "".join(rng.choice(tokens) for _ in range(rng.randint(50, 300))) + ("1" if rng.random() < 0.3 else "") + " "
        out.append(run)
        size += len(run)
    return "".join(out)[:length]


# a group of the widths 1 to k of "a", and one of k capturing groups of "a" alike
WIDTHS_16, WIDTHS_8 = ("(?:" + "|".join("a" * w for w in range(1, k + 1)) + ")" for k in (16, 8))
ALIKE_16, ALIKE_8 = ("(?:" + "|".join(["(a)"] * k) + ")" for k in (16, 8))

# (pattern, the text's name, the text[, the pattern the engine runs instead, written alike])
NEEDS = [
    (r"(a+)+b", "a × 22", "a" * 22),
    (r"(中+)+国", "中 × 22", "中" * 22),
    (r"(x+x+)+y", "x × 22", "x" * 22),
    (r"a.*.*.*=", "a + x × 1,599", "a" + "x" * 1599),
    (r"\w*?(?:,|;)", "中 × 10,000", "中" * 10_000),
    (r"\w*?(?:,|;)", "中, full cell", "中" * FULL),
    (r"[一-龥]*?(?:,|;)", "中 × 10,000", "中" * 10_000),
    ("(?:" + "|".join(r"\w\w\w\w" + c for c in "国文人大学生会年时日月家天地成发工作分经济社法理") + ")",
     "ordinary text, full cell", ordinary_text(FULL, 5)),
    (r"(?:ab|cd)+\d", "runs of ab/cd, full cell", runs_of(["ab", "cd"], FULL, 3)),
    # alternatives written alike, or overlapping single characters, in a counted group: the engine
    # tries every way of every round, with the closing character or without it
    (r"(?:a|a)+b", "a × 20", "a" * 20),
    (r"(?:a|a)+b", "a × 20 + cb", "a" * 20 + "cb"),
    (r"(a|a)+b", "a × 20", "a" * 20),
    (r"(中|中)+国", "中 × 20", "中" * 20),
    (r"a(?:b|b)*c", "a + b × 20", "a" + "b" * 20),
    (r"(?:\d|\d)+x", "1 × 20 + ' x'", "1" * 20 + " x"),
    (r"^(?:a|a)+b", "a × 20", "a" * 20),
    (r"(?:b|.)+c", "b × 20", "b" * 20),
    (r"(?:(a)|(a))+b", "a × 20", "a" * 20),
    # a capturing group of alternatives written alike counted over a long run that fails late:
    # the engine runs the pattern written with one alternative (the same matches and groups)
    (r"(a|a)+b", "a × 1,600 + cb", "a" * 1600 + "cb", r"(a)+b"),
    (r"(ab|ab)+c", "ab × 800 + xc", "ab" * 800 + "xc", r"(ab)+c"),
    (r"(x(?:a|a)|y)+c", "xa × 800 + zc", "xa" * 800 + "zc", r"(xa|y)+c"),
    # a needed set behind two broad ones
    (r"\w+\w+\d[,;]", "ab1 × 100", "ab1" * 100),
    # a broad needed set missing beside narrow ones that are there, and a needed character after
    # the first three
    (r"(x+x+)+\W[ab][cd]", "x × 20 + ac", "x" * 20 + "ac"),
    (r"(\w+\s?)+\W[ab][cd]", "x × 18 + ac", "x" * 18 + "ac"),
    (r"(?:a+)+\s[ab][cd]", "a × 20 + ac", "a" * 20 + "ac"),
    (r"\w*\w*\w*\W[xy][ab]", "x × 200 + xa", "x" * 200 + "xa"),
    (r"(x+x+)+abcz", "x × 20 + abc", "x" * 20 + "abc"),
    # far counts with a bound, or lazy, of rounds taken one way
    (r"(?:中国|中华){1,40000}人", "中国 × 8,000 + x人", "中国" * 8000 + "x人"),
    (r"(?:ab|cd){1,40000}?1", "ab × 8,000 + x1", "ab" * 8000 + "x1"),
    (r"(?:ab|cd){1,40000}1", "ab × 16,000 + x1", "ab" * 16_000 + "x1"),
    # rounds that may take a text in a few ways, over a long run that fails late: the engine runs
    # the pattern without the overlap (the same matches and groups)
    (r"(?:(a)|(a))+b", "a × 1,600 + cb", "a" * 1600 + "cb", r"(?:(a)|(z))+b"),
    (r"(?:(a)|(a)|b)+c", "ab × 800 + xc", "ab" * 800 + "xc", r"(?:(a)|(z)|b)+c"),
    (r"(?:中.|.国)+人", "中国 × 800 + x人", "中国" * 800 + "x人", r"(?:中.|[^中\n]国)+人"),
    (r"(?:a|b|ab)+c", "ab × 800 + xc", "ab" * 800 + "xc", r"[ab]+c"),
    (r"(?:ab|a|b)+c", "ab × 800 + xc", "ab" * 800 + "xc", r"[ab]+c"),
    (r"(?:a|b|[ab]b)+c", "ab × 800 + xc", "ab" * 800 + "xc", r"[ab]+c"),
    # groups of many ways counted over a whole cell, where the first way of every round leads to the
    # match: one pass answers
    (WIDTHS_16 + "+b", "16 widths, a × 32,766 + b", "a" * 32_766 + "b"),
    (WIDTHS_16 + "+?b", "16 widths, a × 32,766 + b", "a" * 32_766 + "b"),
    (WIDTHS_16 + "+b", "16 widths, (a × 200 + b) × 150", ("a" * 200 + "b") * 150),
    (WIDTHS_8 + "+b", "8 widths, a × 32,766 + b", "a" * 32_766 + "b"),
    (WIDTHS_8 + "+?b", "8 widths, a × 32,766 + b", "a" * 32_766 + "b"),
    (WIDTHS_8 + "+b", "8 widths, (a × 200 + b) × 150", ("a" * 200 + "b") * 150),
    (ALIKE_16 + "+b", "16 captures, a × 32,766 + b", "a" * 32_766 + "b"),
    (ALIKE_8 + "+b", "8 captures, a × 32,766 + b", "a" * 32_766 + "b"),
    (r"(?:a|b|ab|ba|aa|bb|[ab]b|a[ab]|.b|a.)+c", "(ab × 16,382 + a) + xc", ("ab" * 16_383)[:32_765] + "xc"),
    # counted groups of overlapping ways with a near bound or a least over a long run that fails at
    # its end (exponential for the engine, which runs them written as one count of the run's
    # characters: the same matches)
    (r"(?:a|aa){1,17}b", "a × 200 + b", "a" * 200 + "b", "a{1,34}b"),
    (r"(?:a|aa){1,17}b", "a × 2,000 + b", "a" * 2000 + "b", "a{1,34}b"),
    (r"(?:a|aa){2,40}b", "a × 200 + b", "a" * 200 + "b", "a{2,80}b"),
    (r"(?:a|aa){1,17}?b", "a × 2,000 + b", "a" * 2000 + "b", "a{1,34}?b"),
    (r"(?:\d|\d\d){1,17}件", "订单 + 1 × 3,000 + 件", "订单" + "1" * 3000 + "件", r"\d{1,34}件"),
    (r"(?:a+){1,17}b", "a × 2,000 + cb", "a" * 2000 + "cb", "a+b"),
    # counts of characters inside the rounds, lazy or greedy, with groups, and counted groups of them
    (r"(?:a+){1,17}?b", "a × 2,000 + cb", "a" * 2000 + "cb", "a+b"),
    (r"(?:a+?){2,30}b", "a × 2,000 + cb", "a" * 2000 + "cb", "a{2,}b"),
    (r"(a+){1,17}b", "a × 2,000 + cb", "a" * 2000 + "cb", "(a+)b"),
    (r"(?:\d+,?){1,20}$", "1 × 2,000 + x", "1" * 2000 + "x", r"\d+$"),
    (r"(?:[ab]+c?){1,12}d", "ab × 1,000 + xd", "ab" * 1000 + "xd", "[ab]+c?d"),
    (r"(?:中+){1,17}人", "中 × 2,000 + x人", "中" * 2000 + "x人", "中+人"),
    (r"((?:x+)+){1,9}y", "x × 2,000 + zy", "x" * 2000 + "zy", "(x+)y"),
    # capturing groups whose first way fails in every round, over a whole cell
    (r"((a)|(ab))+c", "ab × 16,383 + c", "ab" * 16_383 + "c"),
    (r"((a)|(ab))+?c", "ab × 16,383 + c", "ab" * 16_383 + "c"),
    (r"((中)|(中国))+人", "中国 × 16,383 + 人", "中国" * 16_383 + "人"),
]


def needs_rows(rounds, only):
    print(f"\nvRegexExtract on shapes whose tries cost much: what every match needs missing, alternatives "
          f"of one beginning, a counted group over long runs (ms, medians of {rounds} rounds; fresh pattern "
          "text per call)")
    print("| pattern | text | published | re | published / re |" + BESIDE_HEAD)
    print("|---|---|---|---|---|" + BESIDE_RULE)
    for pattern, name, text, *alike in NEEDS:
        if only and not any(o in pattern for o in only):
            continue
        if alike:
            name += f" (re: `{alike[0]}`)"
        contenders = [("published", published, pattern), ("re", engine, alike[0] if alike else pattern)]
        times, results = turns(contenders, rounds, lambda r: [text])
        assert results["published"] == results["re"], f"{pattern} on {name}: the results differ"
        pub, ref = (statistics.median(times[k]) * 1000 for k in ("published", "re"))
        label = pattern if len(pattern) < 44 else pattern[:24] + "…" + pattern[-16:]
        print(f"| `{label}` | {name} | {pub:,.3f} | {ref:,.1f} | {pub / ref:.4f}× |" + beside_cells(times, results),
              flush=True)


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
    print("| pattern | published | re loop | published / re |" + BESIDE_HEAD)
    print("|---|---|---|---|" + BESIDE_RULE)
    for i, pattern in enumerate(SHORT):
        if only and not any(o in pattern for o in only):
            continue
        contenders = [("published", published, pattern), ("re", plain_loop, pattern)]
        times, results = turns(contenders, rounds, lambda r: order_lines(n, 1000 * i + r), fresh=True)
        assert results["published"] == results["re"], f"{pattern} on short cells: the results differ"
        pub, ref = (statistics.median(times[k]) * 1000 for k in ("published", "re"))
        print(f"| `{pattern}` | {pub:,.0f} | {ref:,.0f} | {pub / ref:.2f}× |" + beside_cells(times, results), flush=True)


def inputs(pattern, alphabet, closing, seed):
    """(column name, cells) of a row's columns."""
    yield "200 cells × 1,000", column(alphabet, 200, 1000, seed, closing, 0.5)
    yield "full cell, no match" if closing else "full cell", column(alphabet, 1, FULL, seed + 1)
    if closing:
        yield "full cell, closing behind a break", [behind_break(alphabet, seed + 2, closing)]
    if "." not in pattern:  # a tail of "." over 2,000,000 characters is the engine's ordeal
        yield "2,000,000 characters", column(alphabet, 1, 2_000_000, seed + 3)


# --beside: the other checkout's module, and the contenders timed beside the published call
OTHER = None
BESIDE_HEAD = BESIDE_RULE = ""
SLOW = 5.0  # seconds: a contender slower than this in a round is not timed again


def load_other(root):
    """textcells built in place in the checkout `root`, loaded beside this checkout's under its own
    name (the module keeps no state between calls that the two could share)."""
    paths = glob.glob(os.path.join(root, "vantorpy", "textcells*.so")) + glob.glob(os.path.join(root, "vantorpy", "textcells*.pyd"))
    if not paths:
        sys.exit(f"{root}/vantorpy holds no built textcells: build it there first (bash scripts/build-inplace.sh textcells)")
    loader = importlib.machinery.ExtensionFileLoader("textcells", paths[0])
    module = importlib.util.module_from_spec(importlib.util.spec_from_file_location("textcells", paths[0], loader=loader))
    loader.exec_module(module)
    return module


def module_call(module):
    """The module's regexExtract on every cell, with a fresh pattern text per call."""
    def call(cells, pattern):
        f = module.regexExtract
        head, tail = pattern[:1], pattern[1:]
        return [f(s, head + tail, ",") for s in cells]
    return call


def turns(contenders, rounds, cells_of, fresh=False):
    """({name: times}, {name: result}) of the contenders [(name, fn, pattern)] (with this and the
    other checkout's modules beside the first's pattern under --beside), in turns whose order
    turns every round; `cells_of(round)` gives the cells, made anew for each contender with
    `fresh`."""
    if OTHER is not None:
        contenders = contenders + [("this", module_call(THIS), contenders[0][2]), ("other", module_call(OTHER), contenders[0][2])]
    times = {name: [] for name, _, _ in contenders}
    results = {}
    for r in range(rounds):
        cells = None if fresh else cells_of(r)
        for name, fn, p in contenders if r % 2 == 0 else contenders[::-1]:
            if times[name] and max(times[name]) > SLOW:
                continue
            t, results[name] = timed(fn, cells_of(r) if fresh else cells, p)
            times[name].append(t)
    return times, results


def beside_cells(times, results):
    """The cells of this checkout's module beside the other's (ms), and other / this."""
    if OTHER is None:
        return ""
    assert results["this"] == results["other"] == results["published"], "this and the other checkout answer differently"
    this, other = (statistics.median(times[k]) * 1000 for k in ("this", "other"))
    return f" {this:,.3f} | {other:,.3f} | {other / this:.2f}× |"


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
    global OTHER, THIS, BESIDE_HEAD, BESIDE_RULE
    rounds, only, short, long_rows, needs = 5, [], 300_000, True, True
    while argv[:1] in (["--rounds"], ["--case"], ["--short"], ["--long"], ["--needs"], ["--beside"]):
        if argv[0] == "--long":
            short, needs, argv = 0, False, argv[1:]
            continue
        if argv[0] == "--needs":
            short, long_rows, argv = 0, False, argv[1:]
            continue
        if argv[0] == "--beside":
            from vantorpy import textcells as THIS
            OTHER = load_other(argv[1])
            BESIDE_HEAD, BESIDE_RULE = " this | other | other / this |", "---|---|---|"
        elif argv[0] == "--rounds":
            rounds = int(argv[1])
        elif argv[0] == "--short":
            short, long_rows, needs = int(argv[1]), False, False
        else:
            only.append(argv[1])
        argv = argv[2:]
    # the objects made at start-up are frozen out of the collector's passes, as in a
    # long-running host
    gc.collect()
    gc.freeze()
    if short:
        short_rows(short, rounds, only)
    if needs:
        needs_rows(rounds, only)
    if not long_rows:
        return
    print(f"\nvRegexExtract on long cells (ms, medians of {rounds} rounds; fresh pattern text per call)")
    print("| pattern | cells | published | re | published / re |" + BESIDE_HEAD)
    print("|---|---|---|---|---|" + BESIDE_RULE)
    worst = 0.0
    for i, (pattern, alphabet, closing) in enumerate(ITEM + SHAPES):
        if only and not any(o in pattern for o in only):
            continue
        for name, cells in inputs(pattern, alphabet, closing, 100 * i):
            times, results = turns([("published", published, pattern), ("re", engine, pattern)], rounds,
                                   lambda r: cells)
            assert results["published"] == results["re"], f"{pattern} on {name}: the results differ"
            pub, ref = (statistics.median(times[k]) * 1000 for k in ("published", "re"))
            worst = max(worst, pub / ref)
            print(f"| `{pattern}` | {name} | {pub:,.2f} | {ref:,.2f} | {pub / ref:.2f}× |" + beside_cells(times, results),
                  flush=True)
    print(f"\nworst published / re: {worst:.2f}×")


if __name__ == "__main__":
    main(sys.argv[1:])
