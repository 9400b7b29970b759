"""xLookup: 10,000 lookups over one 100,000-row range, against plain list code.

    python bench/bench_xlookup.py [ROWS] [CALLS]

Exact match against `list.index`; next larger / smaller on an ascending range against
`bisect`. The range is one column of fresh floats (or texts), as a list of one-cell rows
(what the entry script's ROWS gives) and as a flat list. Prints seconds and the ratio
reference / ours (higher is better)."""
import bisect
import os
import random
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "standins"), ROOT]

from vantorpy.matchcells import xLookup  # noqa: E402


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    calls = int(sys.argv[2]) if len(sys.argv) > 2 else 10_000
    rng = random.Random(3)
    keys = [float(i * 2) for i in range(n)]
    results = ["r%d" % i for i in range(n)]
    probes = [float(rng.randrange(2 * n)) for _ in range(calls)]
    nested_keys, nested_results = [[k] for k in keys], [[r] for r in results]

    def ref_exact():
        out = []
        for p in probes:
            try:
                out.append(results[keys.index(p)])
            except ValueError:
                out.append("none")
        return out

    def ref_larger():
        out = []
        for p in probes:
            i = bisect.bisect_left(keys, p)
            out.append(results[i] if i < n else "none")
        return out

    cases = [
        ("exact, flat column", ref_exact, lambda: [xLookup(p, keys, results, "none") for p in probes]),
        ("exact, one-cell rows", ref_exact,
         lambda: [xLookup(p, nested_keys, nested_results, "none") for p in probes]),
        ("next larger, flat column", ref_larger, lambda: [xLookup(p, keys, results, "none", 1) for p in probes]),
    ]
    print(f"{calls:,} lookups over {n:,} rows")
    for name, ref, ours in cases:
        t_ref, want = timed(ref)
        t_ours, got = timed(ours)
        assert got == want, name
        print(f"  {name:26s} ours {t_ours:7.3f}s  plain list code {t_ref:7.3f}s  ratio {t_ref / t_ours:6.1f}")


if __name__ == "__main__":
    main()
