"""What the benchmarks share: the import path of the checkout, timing, the peer
libraries that may be missing, and the order lines the text benches match.

Importing this module answers `--help` with the running bench's docstring (its usage),
and puts the checkout's stand-ins and its package folder first on
sys.path, so `python3 bench/<bench>.py` measures the modules built in place
(scripts/build-inplace.sh writes them into vantorpy/). A checkout without built modules
stops with a message that says so, instead of an ImportError from the source folder
shadowing an installed package.

polars and duckdb, the peers of some benches, are the `bench` extra of pyproject.toml, which
the tests' setup does not install: a bench takes them with peers(), leaves the contenders of
a missing one out (shown as "—") and says so in one line with say_missing().
"""
import glob
import importlib
import os
import random
import re
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def _usage():
    """`python bench/<bench>.py --help` (or -h) prints the bench's usage, its docstring,
    and runs nothing."""
    if any(a in ("-h", "--help") for a in sys.argv[1:]):
        doc = getattr(sys.modules.get("__main__"), "__doc__", None)
        print((doc or f"{os.path.basename(sys.argv[0])}: no description").strip())
        sys.exit(0)


_usage()


def _use_checkout():
    for p in (HERE, ROOT, os.path.join(ROOT, "standins")):
        while p in sys.path:
            sys.path.remove(p)
    sys.path[:0] = [os.path.join(ROOT, "standins"), ROOT, HERE]
    if not glob.glob(os.path.join(ROOT, "vantorpy", "*.so")) and not glob.glob(os.path.join(ROOT, "vantorpy", "*.pyd")):
        sys.exit(f"{ROOT}/vantorpy holds no built modules: build them in place first "
                 "(BUILD_JOBS=3 bash scripts/build-inplace.sh)")


_use_checkout()


def peers(*names):
    """(modules, missing): the peer library of each of `names`, None for one that is not
    installed, and the names of those not installed."""
    libs = []
    for name in names:
        try:
            libs.append(importlib.import_module(name))
        except ModuleNotFoundError as e:
            if e.name != name:
                raise  # installed, but something it needs is not: that is a fault to see
            libs.append(None)
    return tuple(libs), tuple(n for n, lib in zip(names, libs) if lib is None)


def bench_pins(names):
    """The version pins of the `bench` extra (pyproject.toml) for the libraries `names`
    (a name the extra does not pin is given as it is)."""
    import tomllib
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        pins = tomllib.load(f)["project"]["optional-dependencies"]["bench"]
    return [next((p for p in pins if re.match(rf"{re.escape(n)}(?![\w.-])", p)), n) for n in names]


def say_missing(missing):
    """One line on stderr naming the peers not installed and the command that installs
    them as pinned; nothing when all are there."""
    if missing:
        print(f"{', '.join(missing)} not installed: left out of every row "
              f"(.venv/bin/pip install {' '.join(bench_pins(missing))})", file=sys.stderr, flush=True)


def best(fn, repeat):
    """Best wall time of `repeat` runs of fn() and the last result; each previous
    result is freed outside the timed part."""
    t = float("inf")
    out = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        res = fn()
        t = min(t, time.perf_counter() - t0)
        out = res
    return t, out


def alternated(contenders, rounds, check=None):
    """Run each contender once per round, in an order that alternates from round to
    round, and give {name: median seconds}.

    `contenders` maps a name to make(); make() builds that contender's inputs afresh
    (untimed) and gives run(), the timed part, whose result is compared with the first
    contender's result of the same round by check(first, got) (default: equality,
    order included); a difference stops the benchmark."""
    names = list(contenders)
    times = {n: [] for n in names}
    for r in range(rounds):
        order = names if r % 2 == 0 else names[::-1]
        results = {}
        for n in order:
            run = contenders[n]()
            t0 = time.perf_counter()
            results[n] = run()
            times[n].append(time.perf_counter() - t0)
            del run
        want = results[names[0]]
        for n in names[1:]:
            ok = check(want, results[n]) if check else want == results[n]
            if not ok:
                raise SystemExit(f"{n} gives another result than {names[0]}")
    return {n: statistics.median(ts) for n, ts in times.items()}


def order_lines(n, seed):
    """`n` short order lines, new objects on every call."""
    rng = random.Random(seed)
    out = []
    for _ in range(n):
        parts = [f"订单{rng.randrange(100000)}-批{rng.randrange(1000)}"]
        if rng.random() < 0.5:
            parts.append(f"规格{rng.randrange(1, 200)}x{rng.randrange(1, 200)}")
        if rng.random() < 0.6:
            parts.append(f"{rng.randrange(1, 500)}件")
        parts.append(f"备注{rng.randrange(10)}x")
        out.append(" ".join(parts))
    return out
