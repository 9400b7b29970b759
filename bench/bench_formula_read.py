"""Reading formula texts in the host runner: the time grows with the length of the text,
not with its square.

    python bench/bench_formula_read.py [SHORT] [LONG]

Each row reads formulas of SHORT (default 800) and LONG (default 8,000) characters the way
a run reads every formula cell (is_expression, called_names, unreadable, parse) and prints
both times and their ratio; the goal is a ratio of at most LONG / SHORT (ten by default).
The shapes are those a workbook may hold: long runs of digits or of letters (one name),
many arguments, long texts, blanks, a text left open. A fresh text is made for each read,
as each cell holds its own; every read is checked against the expected answer. Each
time is the best of 25 reads, the two lengths read in turn.
"""
import gc
import os
import sys
import time

import _timing  # noqa: F401,E402  (--help prints the usage)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "standins")]

from vantorhost import formula as F  # noqa: E402


def _parse_ok(text):
    try:
        F.parse(text)
    except F.FormulaError:
        return False
    return True


# (row, make(n) -> formula text of about n characters, read(text) -> answer, expected answer)
ROWS = [
    ("digits, is_expression", lambda n: "=" + "1" * n, F.is_expression, True),
    ("digits, unreadable", lambda n: "=" + "1" * n, F.unreadable, None),
    ("letters, called_names", lambda n: "=" + "a" * n, F.called_names, []),
    ("letters, is_expression", lambda n: "=" + "a" * n, F.is_expression, True),
    ("letters + '(', called_names", lambda n: "=" + "a" * n + "(1)", lambda t: len(F.called_names(t)), 1),
    ("name argument, unreadable", lambda n: "=vX(" + "a" * n + ")", F.unreadable, None),
    ("many arguments, unreadable", lambda n: "=vX(" + ",".join(["A1"] * (n // 3)) + ")", F.unreadable, None),
    ("many texts, parse", lambda n: "=vX(" + '"a",' * (n // 4) + "1)", _parse_ok, True),
    ("long text, unreadable", lambda n: '=vX("' + "a" * n + '")', F.unreadable, None),
    ("text left open, unreadable", lambda n: '=vX("' + "a" * n + ")", lambda t: F.unreadable(t) is not None, True),
    ("blanks, unreadable", lambda n: "=vX(" + " " * n + "1)", F.unreadable, None),
    ("exponent digits, is_expression", lambda n: "=1." + "5" * n + "E+3", F.is_expression, True),
]


def timed(make, read, want, sizes, repeat=25):
    """The best time of `repeat` reads of a text of each of `sizes`, the sizes taken in
    turn (so that other work on the machine weighs on both alike)."""
    best = {n: float("inf") for n in sizes}
    for r in range(repeat):
        for n in (sizes if r % 2 == 0 else sizes[::-1]):
            text = make(n)  # a fresh text each time (made outside the timed part)
            gc.collect()  # what earlier reads left is not collected inside this one
            t0 = time.perf_counter()
            got = read(text)
            best[n] = min(best[n], time.perf_counter() - t0)
            if got != want:
                raise SystemExit(f"{make(8)!r}…: {got!r} instead of {want!r}")
    return [best[n] for n in sizes]


def main(argv):
    short = int(argv[1]) if len(argv) > 1 else 800
    long_ = int(argv[2]) if len(argv) > 2 else 8000
    goal = long_ / short
    print(f"{'formula shape':34s} {short:>7,} ch {long_:>7,} ch   ratio (goal <= {goal:g})")
    worst = 0.0
    for name, make, read, want in ROWS:
        a, b = timed(make, read, want, (short, long_))
        ratio = b / a if a else float("inf")
        worst = max(worst, ratio)
        print(f"{name:34s} {a * 1e3:8.3f} ms {b * 1e3:8.3f} ms   {ratio:5.1f}")
    print(f"worst ratio {worst:.1f} ({'within' if worst <= goal else 'above'} the goal of {goal:g}; "
          f"a reading that grows with the square of the length gives about {goal * goal:g})")


if __name__ == "__main__":
    main(sys.argv)
