"""Timing helper shared by the benchmarks."""
import time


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
