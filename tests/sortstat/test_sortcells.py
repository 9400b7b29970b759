import inspect
import math
import os
import random
import subprocess
import sys

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import sortstat_ref as ref
from vantorpy import sortcells, utils

NAN = float("nan")


def grid(rows):
    a = np.empty((len(rows), len(rows[0]) if rows else 0), dtype=object)
    for i, r in enumerate(rows):
        for j, v in enumerate(r):
            a[i, j] = v
    return a


def rows_of(result):
    return [list(r) for r in result]


def same_rows(result, expected):
    """Rows equal position by position, NaN matching NaN."""
    got = rows_of(result)
    assert len(got) == len(expected), (got, expected)
    for g, e in zip(got, expected):
        assert len(g) == len(e)
        for x, y in zip(g, e):
            assert x is y or x == y or (isinstance(x, float) and isinstance(y, float) and math.isnan(x) and math.isnan(y)), (got, expected)


# ---------------------------------------------------------------- module and signatures

def test_module_loads_helpers_and_sets_folder():
    assert sortcells.SCRIPT_DIR == os.path.dirname(os.path.abspath(sortcells.__file__))
    assert os.path.dirname(sortcells.SCRIPT_DIR) in sys.path
    assert sortcells.catch_and_log is utils.catch_and_log
    assert sortcells.formatter is utils.formatter
    assert sortcells.np is np


def test_module_fails_to_load_without_helper_name():
    code = (
        "import sys, types\n"
        "import vantorpy\n"
        "fake = types.ModuleType('vantorpy.utils'); fake.catch_and_log = lambda f: f\n"
        "sys.modules['vantorpy.utils'] = fake; vantorpy.utils = fake\n"
        "try:\n"
        "    import vantorpy.sortcells\n"
        "except ImportError as e:\n"
        "    print('ImportError', e.__cause__ or e)\n"
    )
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(root, "standins"), root]))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert "ImportError cannot import name 'formatter'" in out.stdout, out.stderr


def test_signatures_and_docs():
    assert str(inspect.signature(sortcells.sort)) == (
        "(excel_range, sort_column, ascending=True, sort_column2=None, ascending2=True)")
    assert str(inspect.signature(sortcells.sortN)) == (
        "(excel_range, n=1, mode=0, sort_column1=None, ascending1=True, sort_column2=None, ascending2=True)")
    assert str(inspect.signature(sortcells.unique)) == "(excel_range, by_column=False, exactly_once=False)"
    assert sortcells.sort.__doc__ is None
    assert sortcells.sortN.__doc__ == "示例\nvSortN(A1:A10, 2)\n\n简介\n返回排序后数据集中的前 n 个项目。\n    "
    assert sortcells.unique.__doc__ == (
        "示例\nUNIQUE(A1:A10)\n\n简介\n"
        "返回源范围中具有唯一性的行，剔除重复行。这些行按其在源范围中首次出现的顺序返回。\n    ")
    with pytest.raises(TypeError, match=r"sort\(\) takes at least 2 positional arguments \(1 given\)"):
        sortcells.sort(grid([[1]]))
    with pytest.raises(TypeError, match="unexpected keyword argument 'col'"):
        sortcells.unique(grid([[1]]), col=1)


# ---------------------------------------------------------------- argument tests

A = grid([[3, "c"], [1, "a"], [2, "b"]])


class SubArray(np.ndarray):
    pass


@pytest.mark.parametrize("call, message", [
    (lambda: sortcells.sort(5, 1), "excel_range 必须是二维数组"),
    (lambda: sortcells.sort(np.array([1, 2]), 1), "excel_range 必须是二维数组"),
    (lambda: sortcells.sort([[1, 2]], 1), "excel_range 必须是二维数组"),
    (lambda: sortcells.sort(np.zeros((1, 2)).view(SubArray), 1), "excel_range 必须是二维数组"),
    (lambda: sortcells.sort(A, 0), "sort_column 必须是正整数"),
    (lambda: sortcells.sort(A, -1), "sort_column 必须是正整数"),
    (lambda: sortcells.sort(A, "1"), "sort_column 必须是正整数"),
    (lambda: sortcells.sort(A, NAN), "sort_column 必须是正整数"),
    (lambda: sortcells.sort(A, 0.5), "sort_column 必须是正整数"),
    (lambda: sortcells.sort(A, 1, 1), "ascending 必须是布尔值"),
    (lambda: sortcells.sort(A, 1, "True"), "ascending 必须是布尔值"),
    (lambda: sortcells.sort(A, 1, True, 0), "sort_column2 必须是正整数"),
    (lambda: sortcells.sort(A, 1, True, 2, None), "ascending2 必须是布尔值"),
    (lambda: sortcells.sortN(A, 0), "n 必须是大于 0 的整数"),
    (lambda: sortcells.sortN(A, "2"), "n 必须是大于 0 的整数"),
    (lambda: sortcells.sortN(A, 1, 4), "mode 必须是 0、1、2 或 3"),
    (lambda: sortcells.sortN(A, 1, "1"), "mode 必须是 0、1、2 或 3"),
    (lambda: sortcells.sortN(A, 1, 0, -2), "sort_column1 必须是正整数"),
    (lambda: sortcells.sortN(A, 1, 0, 1, 0), "ascending1 必须是布尔值"),
    (lambda: sortcells.sortN(A, 1, 0, None, 0, "x"), "sort_column2 必须是正整数"),
    (lambda: sortcells.unique(A, 1), "by_column 必须是布尔值"),
    (lambda: sortcells.unique(A, False, None), "exactly_once 必须是布尔值"),
    # tests run in order: the range is reported before a bad column
    (lambda: sortcells.sort([1], 0, 5), "excel_range 必须是二维数组"),
])
def test_argument_errors(call, message):
    with pytest.raises(AssertionError) as e:
        call()
    assert str(e.value) == message


def test_column_beyond_width_and_unchecked_flags():
    # an index error that names the argument and the columns there are
    with pytest.raises(IndexError) as e:
        sortcells.sort(A, 3)
    assert str(e.value) == "参数 sort_column 为 3，但表格只有 2 列：请填 1 到 2 之间的列号"
    with pytest.raises(IndexError) as e:
        sortcells.sortN(A[:, :1], 1, 0, 1, True, 2)
    assert str(e.value) == "参数 sort_column2 为 2，但表格只有 1 列：请填 1，或选更宽的区域"
    # one empty cell is no table: said so (its own column sorts as it is)
    for empty in (None, ""):
        with pytest.raises(IndexError) as e:
            sortcells.sort(np.array([[empty]], dtype=object), 2)
        assert str(e.value) == "参数 sort_column 为 2，但参数 excel_range 只是一个空单元格：请为参数 excel_range 选要排序的区域"
        same_rows(sortcells.sort(np.array([[empty]], dtype=object), 1), [[empty]])
    # a flag whose column is None is never tested
    same_rows(sortcells.sort(A, 1, True, None, "anything"), [[1, "a"], [2, "b"], [3, "c"]])
    same_rows(sortcells.sortN(A, 5, 0, None, "x", None, 7), rows_of(A))


# ---------------------------------------------------------------- worked examples

R = grid([[3, "c", 10], [1, "a", 20], [2, "b", 10], [1, "d", 30], [2, "a", 20]])


@pytest.mark.parametrize("args, expected", [
    ((1,), [[1, "a", 20], [1, "d", 30], [2, "b", 10], [2, "a", 20], [3, "c", 10]]),
    ((2.7,), [[1, "a", 20], [2, "a", 20], [2, "b", 10], [3, "c", 10], [1, "d", 30]]),
    ((True,), [[1, "a", 20], [1, "d", 30], [2, "b", 10], [2, "a", 20], [3, "c", 10]]),
    ((1, False), [[3, "c", 10], [2, "b", 10], [2, "a", 20], [1, "a", 20], [1, "d", 30]]),
    # two keys: the first decides, the second orders its ties
    ((1, True, 2, True), [[1, "a", 20], [1, "d", 30], [2, "a", 20], [2, "b", 10], [3, "c", 10]]),
    ((1, True, 2, False), [[1, "d", 30], [1, "a", 20], [2, "b", 10], [2, "a", 20], [3, "c", 10]]),
    ((3, False, 1, True), [[1, "d", 30], [1, "a", 20], [2, "a", 20], [2, "b", 10], [3, "c", 10]]),
])
def test_sort_examples(args, expected):
    same_rows(sortcells.sort(R, *args), expected)


def test_sort_descending_reverses_distinct_keys_and_keeps_dtype():
    a = np.array([[2.5, 1.0], [-1.0, 2.0], [7.0, 3.0]])
    up, down = sortcells.sort(a, 1), sortcells.sort(a, 1, False)
    assert up.dtype == a.dtype and up.shape == a.shape
    assert rows_of(down) == rows_of(up)[::-1]
    t = np.array([["乙", "x"], ["甲", "y"], ["abc", "z"]])
    assert rows_of(sortcells.sort(t, 1)) == [["abc", "z"], ["乙", "x"], ["甲", "y"]]


def test_mixed_keys_numbers_then_texts_blanks_last():
    a = grid([["b", 1], [None, 2], [3, 3], [NAN, 4], [True, 5], ["a", 6], [-2.5, 7]])
    same_rows(sortcells.sort(a, 1), [[-2.5, 7], [True, 5], [3, 3], ["a", 6], ["b", 1], [None, 2], [NAN, 4]])
    same_rows(sortcells.sort(a, 1, False), [[3, 3], [True, 5], [-2.5, 7], ["b", 1], ["a", 6], [None, 2], [NAN, 4]])


@pytest.mark.parametrize("args, expected", [
    ((2,), [[3, "c", 10], [1, "a", 20]]),            # no sort column: range order
    ((2, 0, 1), [[1, "a", 20], [1, "d", 30]]),
    ((1, 1, 1), [[1, "a", 20], [1, "d", 30]]),       # ties of the 1st row follow it
    ((3, 1, 1), [[1, "a", 20], [1, "d", 30], [2, "b", 10], [2, "a", 20]]),
    ((3, 1, 3, False), [[1, "d", 30], [1, "a", 20], [2, "a", 20]]),
    ((99, 0, 1), [[1, "a", 20], [1, "d", 30], [2, "b", 10], [2, "a", 20], [3, "c", 10]]),
    ((1.9, 3), [[3, "c", 10]]),                      # mode 3 gathers like mode 0
    ((1, True, 3), [[3, "c", 10], [2, "b", 10]]),   # True is mode 1
    ((2, 1, None, True, 3), [[3, "c", 10], [2, "b", 10]]),  # mode 1 without a first column
])
def test_sortn_examples(args, expected):
    same_rows(sortcells.sortN(R, *args), expected)


def test_sortn_mode1_tie_only_directly_after():
    a = grid([[1, "x"], [2, "y"], [2, "z"], [3, "w"], [2, "q"]])
    # without sort columns the range order stays; the later 2 is not next to the n-th row
    same_rows(sortcells.sortN(a, 2, 1, None), [[1, "x"], [2, "y"]])
    b = grid([[5], [1], [5], [5], [2], [5]])
    same_rows(sortcells.sortN(b, 1, 1, 1, False), [[5], [5], [5], [5]])


def test_sortn_mode2_distinct_rows_and_small_counts():
    a = grid([[1, "a"], [1, "a"], [1, "b"], [2, "a"], [1, "a"]])
    same_rows(sortcells.sortN(a, 10, 2, 1), [[1, "a"], [1, "b"], [2, "a"]])
    same_rows(sortcells.sortN(a, 2, 2), [[1, "a"], [1, "b"]])
    for mode in (0, 1, 2):
        r = sortcells.sortN(a, 0.5, mode, 1)
        assert r.shape == (0, 2)


@pytest.mark.parametrize("rows, kwargs, expected", [
    ([["A"], ["B"], ["A"], ["C"]], {}, [["A"], ["B"], ["C"]]),
    ([["A"], ["B"], ["A"], ["C"]], {"exactly_once": True}, [["B"], ["C"]]),
    ([[1, 2], [1, 2], [3, 4], [3, 4]], {"exactly_once": True}, []),
    ([[1, 1.0, True], [2, 2.0, 3]], {}, [[1, 1.0, True], [2, 2.0, 3]]),
    ([[1], [1.0], [True], ["1"]], {}, [[1], ["1"]]),   # 1 == 1.0 == True
    ([[1, 5, 1], [2, 6, 2]], {"by_column": True}, [[1, 5], [2, 6]]),
    ([[1, 5, 1], [2, 6, 2]], {"by_column": True, "exactly_once": True}, [[5], [6]]),
    ([[1, 1], [2, 2]], {"by_column": True, "exactly_once": True}, []),
    ([["甲", None], ["甲", None]], {}, [["甲", None]]),
    ([["a"], ["a"], ["b"]], {"exactly_once": True}, [["b"]]),
    ([["a", 1], [None, 1], ["a", 1.0]], {}, [["a", 1], [None, 1]]),
])
def test_unique_examples(rows, kwargs, expected):
    got = sortcells.unique(grid(rows), **kwargs)
    assert isinstance(got, list)
    same_rows(got, expected)


def test_unique_identity_of_nan_and_odd_cells():
    n1, n2 = float("nan"), float("nan")
    # the very same NaN object equals itself (as in tuples); two NaN objects differ
    same_rows(sortcells.unique(grid([[n1, 1], [n1, 1.0], [n2, 1]])), [[n1, 1], [n2, 1]])
    # cells that only the runtime can compare (tuples, big integers) take the same rules
    same_rows(sortcells.unique(grid([[(1, 2), 10**30], [(1, 2), 10**30], [(1, 2), 10**30 + 1]])),
              [[(1, 2), 10**30], [(1, 2), 10**30 + 1]])
    same_rows(sortcells.unique(grid([[(1,)], [(1.0,)], ["a"]]), False, True), [["a"]])


def test_unique_rows_are_views_of_the_range_and_typed_arrays_work():
    a = grid([[1, "x"], [1, "x"]])
    got = sortcells.unique(a)
    assert isinstance(got[0], np.ndarray) and np.shares_memory(got[0], a)
    f = np.array([[1.5, 2.0], [1.5, 2.0], [0.0, -0.0]])
    assert [list(r) for r in sortcells.unique(f)] == [[1.5, 2.0], [0.0, 0.0]]


# ---------------------------------------------------------------- properties against the model

cells = st.one_of(
    st.integers(-3, 3), st.floats(allow_nan=True, allow_infinity=True, width=16), st.booleans(), st.none(),
    st.text(alphabet="ab甲乙中文 ", max_size=3),
)


@st.composite
def ranges(draw, max_rows=25):
    cols = draw(st.integers(1, 3))
    nrows = draw(st.integers(0, max_rows))
    return [[draw(cells) for _ in range(cols)] for _ in range(nrows)]


def _ids(rows):
    return [[id(v) for v in r] for r in rows]


PROP = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@PROP
@given(ranges(), st.data())
def test_sort_matches_model(rows, data):
    if not rows:
        return
    a = grid(rows)
    ncols = len(rows[0])
    c1 = data.draw(st.integers(1, ncols))
    asc1 = data.draw(st.booleans())
    c2 = data.draw(st.one_of(st.none(), st.integers(1, ncols)))
    asc2 = data.draw(st.booleans())
    got = sortcells.sort(a, c1, asc1, c2, asc2)
    exp = ref.sort_rows([list(r) for r in a], c1, asc1, c2, asc2)
    assert _ids(got) == _ids(exp)


@PROP
@given(ranges(), st.data())
def test_sortn_matches_model(rows, data):
    if not rows:
        return
    a = grid(rows)
    ncols = len(rows[0])
    n = data.draw(st.integers(1, len(rows) + 2))
    mode = data.draw(st.integers(0, 3))
    c1 = data.draw(st.one_of(st.none(), st.integers(1, ncols)))
    c2 = data.draw(st.one_of(st.none(), st.integers(1, ncols)))
    asc1, asc2 = data.draw(st.booleans()), data.draw(st.booleans())
    got = sortcells.sortN(a, n, mode, c1, asc1, c2, asc2)
    exp = ref.sortn_rows([list(r) for r in a], n, mode, c1, asc1, c2, asc2)
    assert _ids(got) == _ids(exp)


@PROP
@given(ranges(), st.booleans(), st.booleans())
def test_unique_matches_model(rows, by_column, once):
    if not rows:
        return
    a = grid(rows)
    got = sortcells.unique(a, by_column, once)
    exp = ref.unique_rows([list(r) for r in a], by_column, once)
    assert _ids(got) == _ids(exp)


# ---------------------------------------------------------------- no crash on odd input

ODD = [
    [[1, [1, 2], {"a": 1}], ["x" * 100_000, np.array([1, 2]), (1, 2)]],
    [[b"x", 3j], [object(), 10**400]],
    [[np.float32(2.5), np.int64(3)], [np.bool_(True), 10**20]],
    [[None, None], [NAN, NAN]],
]


@pytest.mark.parametrize("rows", ODD)
def test_odd_cells_never_crash(rows):
    """Sorting never fails on odd cells; where a value's own == or hash fails (an array
    compared with a list, a list as a row key) that ordinary error reaches the caller."""
    a = grid(rows)
    for col in (1, 2):
        for asc in (True, False):
            assert sortcells.sort(a, col, asc, 3 - col).shape == a.shape
            try:
                sortcells.sortN(a, 1, 1, col, asc)
            except ValueError as e:
                assert "truth value of an array" in str(e)
    for by in (False, True):
        try:
            sortcells.unique(a, by, True)
        except TypeError as e:
            assert "unhashable" in str(e)


def test_numbers_of_every_kind_order_together():
    a = grid([[10**20], [np.int64(3)], [2.5], [np.float32(-1.5)], [np.bool_(True)], [10**400], [-(10**400)]])
    got = [r[0] for r in sortcells.sort(a, 1)]
    assert got == [-(10**400), np.float32(-1.5), np.bool_(True), 2.5, np.int64(3), 10**20, 10**400]


@pytest.mark.parametrize("a", [
    np.empty((0, 3), dtype=object),
    np.arange(12.0).reshape(4, 3)[::-1, ::-2],         # negative and wide strides
    np.array([["b", "a"], ["a", "c"], ["b", "a"]])[:, ::-1],  # text dtype
    np.array([[3, 1], [1, 2], [3, 1]], dtype=np.int64),
])
def test_shapes_strides_and_dtypes(a):
    rows = a.tolist()
    assert sortcells.sort(a, 1, False).tolist() == ref.sort_rows(rows, 1, False)
    assert sortcells.sort(a, 1).dtype == a.dtype
    assert [list(r) for r in sortcells.unique(a)] == ref.unique_rows(rows)
    assert sortcells.unique(a, True, True) == ref.unique_rows(rows, True, True)


def test_range_without_columns():
    a = np.empty((3, 0), dtype=object)
    with pytest.raises(IndexError):
        sortcells.sort(a, 1)
    assert [r.tolist() for r in sortcells.unique(a)] == [[]]
    assert sortcells.unique(a, True) == []


@pytest.mark.parametrize("seed", range(12))
def test_sortn_of_a_few_rows_matches_the_full_sort(seed):
    """A small n selects its rows without sorting the whole range: same rows, same order."""
    rng = random.Random(seed)
    pool = [None, "b", "a", "北京", "", 1.0, 2.0, -1.0, 2.5, 0.0, 7.0]
    rows = [[rng.choice(pool) for _ in range(3)] + [float(i)] for i in range(rng.randrange(50, 300))]
    arr = np.array(rows, dtype=object)
    for _ in range(10):
        n = rng.randrange(1, 6)
        c1, c2 = rng.randrange(1, 4), rng.choice([None, 1, 2, 3])
        a1, a2 = rng.choice([True, False]), rng.choice([True, False])
        full = sortcells.sort(arr, c1, a1, c2, a2).tolist()
        assert sortcells.sortN(arr, n, 0, c1, a1, c2, a2).tolist() == full[:n]
        want = full[:n]
        for r in full[n:]:
            if r[c1 - 1] != want[-1][c1 - 1]:
                break
            want.append(r)
        assert sortcells.sortN(arr, n, 1, c1, a1, c2, a2).tolist() == want


def test_published_top_n_reads_the_host_array():
    import vantorui as ui
    rows = [["乙", 2.0, 10.0], ["甲", 5.0, None], ["乙", 7.0, 30.0], [3.0, 1.0, 10.0], ["乙", 2.0, 10.0]] * 40
    arr = np.empty((len(rows), 3), dtype=object)
    for i, r in enumerate(rows):
        for j, v in enumerate(r):
            arr[i, j] = v
    f = ui.PUBLISHED["vSortN"]
    for args in ((3, 0, 2, False), (2, 1, 3.0, True), (4, 2, 1, True), (1, 0, 2, False, 3, True)):
        got = f(arr, *args)
        want = sortcells.sortN(ui.ARRAY(arr.tolist()), *args)
        assert got.tolist() == want.tolist() and got.dtype == object
    assert f(arr[::-1], 2, 0, 2, False).tolist() == [["乙", 7.0, 30.0]] * 2  # a view of the array
    assert f([[1.0], [3.0], [2.0]], 1, 0, 1, False).tolist() == [[3.0]]    # rows as lists


@settings(max_examples=200, deadline=None)
@given(st.lists(st.one_of(st.sampled_from([None, float("nan"), -0.0, 0.0, 1.5, -2.0, float("inf")]),
                          st.floats(-100, 100)), min_size=1, max_size=120),
       st.integers(1, 14), st.booleans(), st.sampled_from([None, "x", 3]))
def test_top_rows_of_a_number_column_are_the_first_rows_of_the_sort(keys, n, asc, odd):
    # a column of numbers and blanks takes a one-pass selection; any other cell the general path
    if odd is not None and len(keys) > 3:
        keys[len(keys) // 2] = odd
    arr = np.empty((len(keys), 2), dtype=object)
    for i, k in enumerate(keys):
        arr[i, 0], arr[i, 1] = k, float(i)
    want = sortcells.sort(arr, 1, asc)[:n]
    got = sortcells.sortN(arr, n, 0, 1, asc)
    assert [r[1] for r in got.tolist()] == [r[1] for r in want.tolist()]  # the same rows (NaN != NaN)
