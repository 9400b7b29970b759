"""xLookup's index of recent ranges answers as the scan does, and notices changes."""
import random

import numpy as np
import pytest

from vantorpy.matchcells import xLookup

CELLS = [1.0, 2.0, 2.0, -0.0, 0.0, 3.5, float("nan"), "a", "b", "b", "北京", "", None, True, False, 7, np.float64(2.0)]


def scan(key, keys, results, mode, search):
    """The same lookup through arrays, which are never indexed."""
    return xLookup(key, np.array(keys, dtype=object), np.array(results, dtype=object), "none", mode, search)


def same(a, b):
    return (a != a and b != b) or (type(a) is type(b) and a == b)


@pytest.mark.parametrize("seed", range(30))
def test_index_answers_like_the_scan(seed):
    rng = random.Random(seed)
    pool = CELLS if seed % 2 else [c for c in CELLS if isinstance(c, (float, str)) and type(c) in (float, str)]
    keys = [[rng.choice(pool)] for _ in range(rng.randrange(0, 30))]
    results = [["r%d" % i] for i in range(len(keys))]
    for _ in range(40):
        key = rng.choice(pool + [1.5, 9.0, "c", "0"])
        mode, search = rng.choice([0, 1, -1]), rng.choice([1, 2])
        if search == 2 and any(c[0] != c[0] for c in keys):
            search = 1  # NaN has no place in an ascending order: the scan's sort is not defined there
        assert same(xLookup(key, keys, results, "none", mode, search), scan(key, keys, results, mode, search)), \
            (key, keys, mode, search)


def test_a_range_changed_in_place_is_indexed_anew():
    keys = [float(i) for i in range(1000)]
    results = ["r%d" % i for i in range(1000)]
    assert xLookup(500.0, keys, results) == "r500"
    keys[500] = 5000.0
    assert xLookup(500.0, keys, results, "无") == "无"
    assert xLookup(5000.0, keys, results) == "r500"
    results[500] = "new"
    assert xLookup(5000.0, keys, results) == "new"
    nested = [[k] for k in keys]
    assert xLookup(3.0, nested, results) == "r3"
    nested[3][0] = -1.0  # a row changed in place
    assert xLookup(-1.0, nested, results) == "r3"
    keys.append(1.0)  # sizes differ now
    assert str(xLookup(1.0, keys, results)) == "#N/A"
