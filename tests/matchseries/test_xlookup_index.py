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


def host_array(cells, width=1):
    """A range as the host runner hands it: sealed (read-only at birth, sealed so with the add-in)."""
    from vantorhost.run_args import sealed
    a = np.empty((len(cells) // width, width), dtype=object)
    a.reshape(-1)[:] = cells
    return sealed(a)


@pytest.mark.parametrize("seed", range(20))
def test_host_arrays_are_indexed_and_answer_like_the_scan(seed):
    rng = random.Random(seed)
    width = rng.choice([1, 2, 3])
    n = rng.randrange(0, 10) * width
    keys = [rng.choice(CELLS) for _ in range(n)]
    results = ["r%d" % i for i in range(n)]
    k, r = host_array(keys, width), host_array(results, width)
    for _ in range(40):
        key = rng.choice(CELLS + [1.5, 9.0, "c", "0"])
        mode = rng.choice([0, 1, -1])
        assert same(xLookup(key, k, r, "none", mode), scan(key, keys, results, mode, 1)), (key, keys, mode)


def test_a_new_array_of_the_same_shape_is_read_anew():
    keys = [float(i) for i in range(500)]
    results = ["r%d" % i for i in range(500)]
    k, r = host_array(keys), host_array(results)
    for _ in range(3):
        assert xLookup(7.0, k, r) == "r7"  # indexed from the second call on
    keys[7] = 700.0
    k2 = host_array(keys)  # the sheet changed: the host reads the range again
    assert xLookup(7.0, k2, r, "无") == "无"
    assert xLookup(700.0, k2, r) == xLookup(700.0, k2, r) == "r7"
    assert xLookup(7.0, k, r) == "r7"  # the old array still answers for itself


def test_arrays_that_can_change_are_never_taken_as_unchanged():
    keys = np.array([[float(i)] for i in range(100)], dtype=object)
    results = np.array([["r%d" % i] for i in range(100)], dtype=object)
    for _ in range(3):
        assert xLookup(5.0, keys, results) == "r5"
    keys[5, 0] = 55.0  # a writable array changed in place
    assert xLookup(55.0, keys, results) == "r5"
    view = keys[:, :]
    view.flags.writeable = False  # read-only, but a view of an array that can change
    for _ in range(3):
        assert xLookup(55.0, view, results) == "r5"
    keys[5, 0] = 66.0
    assert xLookup(66.0, view, results) == "r5"
    # an array that owns its cells, made read-only after a view that writes was taken
    owner = np.array([[float(i)] for i in range(100)], dtype=object)
    writer = owner[:]
    owner.flags.writeable = False
    for _ in range(3):
        assert xLookup(7.0, owner, results) == "r7"
    writer[7, 0] = 77.0
    assert xLookup(7.0, owner, results, "无") == "无" and xLookup(77.0, owner, results) == "r7"
    # writing turned on and off again between two lookups
    for _ in range(3):
        assert xLookup(9.0, owner, results) == "r9"
    owner.flags.writeable = True
    owner[9, 0] = 99.0
    owner.flags.writeable = False
    assert xLookup(9.0, owner, results, "无") == "无" and xLookup(99.0, owner, results) == "r9"
    # the host's own arrays refuse writing
    back = host_array([float(i) for i in range(100)])
    for _ in range(3):
        assert xLookup(9.0, back, results) == "r9"
    with pytest.raises(ValueError):
        back.flags.writeable = True
    assert xLookup(9.0, back, results) == "r9"


# A lookup called again from Python code that runs inside a lookup: the index list is
# changed only by a call that no other is inside of.
OTHERS = [[float(i + k) for i in range(20)] for k in range(8)]


def lookups_over_others():
    """Enough lookups over other ranges to drop every index kept (each seen twice)."""
    for rng in OTHERS:
        for _ in range(2):
            assert xLookup(rng[3], rng, rng) == rng[3]


class LookupOnRelease:
    def __del__(self):
        lookups_over_others()


class LookupOnTypeTest:
    @property
    def __class__(self):
        lookups_over_others()
        return LookupOnTypeTest


@pytest.mark.parametrize("cell", [LookupOnRelease, LookupOnTypeTest])
def test_lookups_called_from_inside_a_lookup(cell):
    keys = [cell(), 1.0, 2.0, "a"]
    results = ["r0", "r1", "r2", "r3"]
    for _ in range(3):
        assert xLookup(2.0, keys, results) == "r2" and xLookup("a", keys, results) == "r3"
    keys[0] = 0.0  # the index holds the last reference to the cell now
    assert xLookup(0.0, keys, results) == "r0"  # indexed anew: the old index is released
    lookups_over_others()
    for _ in range(2):
        assert xLookup(1.0, keys, results) == "r1"


def test_the_published_formula_takes_the_host_array_in_place():
    import vantorui as ui
    keys = host_array(["a", "b", "b", "c"])
    results = host_array([1.0, 2.0, 3.0, 4.0])
    f = ui.PUBLISHED["vXLookup"]
    assert [f(k, keys, results, "无") for k in ("b", "c", "x", "b")] == [2.0, 4.0, "无", 2.0]
    assert f("bb", keys, results, "无", 1) == 4.0 and f("bb", keys, results, "无", -1) == 3.0
    assert f("b", "b", "one cell", "无") == "one cell"  # one cell is a range of one
