"""The native range conversions give what the entry script's Python forms give: equal
results (types included) and equal errors, on random ranges of cell-like values."""
import datetime as dt
import math
import random

import numpy as np
import pytest

import vantorui as ui
from vantorpy import _convert as native

PAIRS = [(ui._py_flat, native.flat), (ui._py_texts, native.texts), (ui._py_rows, native.rows),
         (ui._py_records, native.records), (ui._cell_text, native.cell_text)]


def cell(rng):
    return rng.choice([
        None, "", "北京", "a b", "\ud800x", 0.0, -3.0, 2.5, 1e300, math.inf, math.nan, 7, 2**70, True, False,
        np.float64(4.0), np.int64(-2), np.str_("np"), dt.date(2024, 2, 29), 12345678901234567890.0,
    ])


def value(rng, depth=0):
    kind = rng.randrange(6 if depth < 2 else 1)
    if kind == 0:
        return cell(rng)
    if kind in (1, 2):
        rows = [[cell(rng) for _ in range(rng.randrange(4))] for _ in range(rng.randrange(5))]  # ragged
        return rows if kind == 1 else tuple(tuple(r) for r in rows)
    if kind == 3:
        return np.array([[cell(rng) for _ in range(3)] for _ in range(rng.randrange(1, 4))], dtype=object)
    if kind == 4:
        return [value(rng, depth + 1) for _ in range(rng.randrange(4))]
    return np.arange(rng.randrange(1, 6), dtype=float).reshape(-1, 1)


def same(a, b):
    """Equal values of equal types, NaN equal to NaN, walked through lists, tuples, dicts."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float) and math.isnan(a):
        return math.isnan(b)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, np.ndarray):
        return a.shape == b.shape and a.dtype == b.dtype and same(a.tolist(), b.tolist())
    return a == b


def outcome(fn, v):
    try:
        return "ok", fn(v)
    except Exception as e:  # noqa: BLE001 - the error itself is what is compared
        return "error", (type(e), str(e))


@pytest.mark.parametrize("seed", range(40))
def test_native_equals_python_on_random_ranges(seed):
    rng = random.Random(seed)
    for _ in range(50):
        v = value(rng)
        for py_fn, c_fn in PAIRS + [(ui._py_array, native.array), (ui._py_grid, native.grid),
                                    (ui._py_cells, native.cells), (ui._py_pattern, native.pattern)]:
            expect, got = outcome(py_fn, v), outcome(c_fn, v)
            assert expect[0] == got[0] and same(expect[1], got[1]), (py_fn.__name__, v, expect, got)


class Odd:
    """A cell whose comparison or numpy-style unpacking fails."""

    def __init__(self, fail):
        self.fail = fail

    def __ne__(self, other):
        if self.fail == "ne":
            raise ValueError("no comparison")
        return True

    def __getattr__(self, name):
        if name == "tolist" and self.fail == "tolist":
            raise RuntimeError("tolist broke")
        raise AttributeError(name)

    def __str__(self):
        return "odd"


@pytest.mark.parametrize("fail", ["ne", "tolist", None])
def test_errors_of_odd_cells_are_the_same(fail):
    v = [[Odd(fail), 1.0], ["x", None]]
    for py_fn, c_fn in PAIRS[:2]:
        e, g = outcome(py_fn, v), outcome(c_fn, v)
        assert e[0] == g[0]
        if e[0] == "error":
            assert e[1] == g[1]


def test_deep_and_self_containing_ranges_are_refused_clearly():
    loop = [1.0]
    loop.append(loop)
    for fn in (native.flat, native.texts):
        with pytest.raises(ValueError, match="嵌套"):
            fn(loop)


def test_records_hold_each_row_while_a_header_text_runs_code():
    """A header whose text is a str subclass hashes by its own __hash__, which here
    empties the data rows once the key table is built: each record is made from its row
    as it was taken, never from a row that shrank under it."""
    rows = [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]

    class Name(str):
        hashed = 0

        def __str__(self):
            return self

        def __hash__(self):
            Name.hashed += 1
            if Name.hashed > 3:
                for r in rows:
                    r.clear()
            return str.__hash__(self)

    got = native.records([[Name("a"), Name("b"), Name("c")]] + rows)
    assert got == [{"a": 1.0, "b": 2.0, "c": 3.0}, {}]


def test_published_formulas_use_the_native_conversions():
    assert ui.FLAT is not None and ui._native is native
    assert ui.CELLS is native.cells and ui.GRID is native.grid
    block = np.array([[1.0, "a"], [None, 2.0]], dtype=object)
    flat = ui.CELLS(block)
    assert flat.base is block and flat.tolist() == [1.0, "a", None, 2.0]  # a view, row by row: no copy
    assert ui.RECORDS([["a", 1.0], [1.0, 2.0]]) == [{"a": 1.0, "1": 2.0}]
    arr = ui.ARRAY([[1.0], [2.0, "x"]])
    assert arr.dtype == object and arr.tolist() == [[1.0, None], [2.0, "x"]]
