"""vGroupBy reads the host's range in place: the same table and the same errors as
group_by on the range's row records, whatever form the range takes."""
import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import vantorui as ui
from vantorpy import _convert
from vantorpy import textcells as tc

NAN = float("nan")
GROUP_BY = ui.PUBLISHED["vGroupBy"]


def outcome(f, *args):
    try:
        return ("ok", f(*args))
    except Exception as e:
        return (type(e).__name__, str(e))


def same(a, b):
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and isinstance(b, float) and a != a and b != b:
        return True
    return type(a) is type(b) and a == b


def as_records(grid):
    """What the records path sees: the range's row records (lists for the arrays)."""
    return _convert.records(grid)


def check(grid, groups, aggs):
    want = outcome(tc.group_by, as_records(grid), groups, aggs)
    for got in (outcome(GROUP_BY, grid, groups, aggs), outcome(tc._group_by_range, grid, groups, aggs)):
        assert got[0] == want[0], (got, want)
        assert same(got[1], want[1]) if got[0] == "ok" else got[1] == want[1], (got, want)


def host_array(rows):
    """A 2-D object array, as the host passes a range (rows padded with None)."""
    width = max(len(r) for r in rows)
    arr = np.empty((len(rows), width), dtype=object)
    for i, r in enumerate(rows):
        for j, v in enumerate(r):
            arr[i, j] = v
    return arr


SALES = [["部门", "月份", "销售额", "人数"],
         ["销售", "1月", 100.0, 2.0],
         ["研发", "2月", 30.0, None],
         ["销售", "2月", 50.5, 1.0],
         [2024.0, "1月", 5.0, 3.0]]


@pytest.mark.parametrize("groups, aggs", [
    ("部门", "销售额:sum,人数:count"),
    ("部门,月份", "销售额:average,销售额:max"),
    ("月份", "人数:sum"),            # a blank quantity: the error names its column and row
    ("部门", "销售额:mean"),          # an unknown aggregation
    ("地区", "销售额:sum"),           # a missing column
    ("部门", "销售额"),               # no operation
])
def test_published_group_by_matches_the_records_path(groups, aggs):
    for grid in (host_array(SALES), SALES, [tuple(r) for r in SALES], host_array(SALES)[:, ::-1].copy(),
                 np.asfortranarray(host_array(SALES))):
        check(grid, groups, aggs)


def test_forms_that_are_read_as_records():
    # a short row, a float array, one value, a header alone, an empty range
    short = [r[:] for r in SALES]
    short[2] = short[2][:2]
    for grid in (short, np.array([[1.0, 2.0], [1.0, 5.0], [2.0, 1.0]]), 5.0, [SALES[0]], [], np.empty((0, 3), object)):
        check(grid, "部门" if grid is short else "1", "2:sum")
        check(grid, "部门", "销售额:sum")


def test_header_texts_and_repeated_names():
    # header cells become texts as the records have them: 5.0 -> "5", empty -> "";
    # of two columns with one name the last one is read
    rows = [[5.0, None, "v", "v"], ["a", 1.0, 1.0, 10.0], ["b", 2.0, 2.0, 20.0], ["a", 3.0, 3.0, 30.0]]
    assert GROUP_BY(host_array(rows), "5", "v:sum,:count") == [["5", "v_sum", "_count"], ["a", 40.0, 2], ["b", 20.0, 1]]
    check(host_array(rows), "5", "v:sum,:count")
    check(rows, "", "v:max")


def test_a_value_that_is_no_number_is_named():
    # the first failure in key order: group "a" meets its blank before "b" its text
    rows = [["k", "v"], ["a", 1.0], ["b", "x"], ["a", None]]
    with pytest.raises(TypeError, match="列 'v' 表头下第 3 行是空单元格：.*请在空单元格填 0，或改用 count 计数"):
        GROUP_BY(host_array(rows), "k", "v:sum")
    with pytest.raises(ValueError, match="列 'v' 表头下第 2 行的值 'x' 不是数字"):
        GROUP_BY(host_array(rows[:3]), "k", "v:sum")


def test_the_range_is_left_as_it_was():
    arr = host_array(SALES)
    before = [list(r) for r in arr]
    cells = [id(v) for v in arr.ravel()]
    GROUP_BY(arr, "部门", "销售额:sum")
    assert [list(r) for r in arr] == before and [id(v) for v in arr.ravel()] == cells


def test_cells_whose_comparison_runs_code_are_held():
    # a key whose equality empties the range: the cells read so far stay alive
    rows = [["k", "v"]]

    class Key:
        def __hash__(self):
            return 1

        def __eq__(self, other):
            del rows[1:]
            return True

    rows += [[Key(), 1.0], [Key(), 2.0], [Key(), 3.0]]
    out = outcome(GROUP_BY, rows, "k", "v:sum")
    assert out[0] in ("ok", "KeyError")


@pytest.mark.parametrize("emptied", ["header", "rows"])
def test_a_request_text_that_changes_the_range_is_read_after_it(emptied):
    """The aggregation text's own split() (a str subclass) empties the range's header row
    or its data rows: the range is read as it stands after the request was read."""
    header = ["k", "v"]
    rows = [header, ["x", 1.0], ["y", 2.0]]

    class Request(str):
        def split(self, *a):
            for r in (rows[:1] if emptied == "header" else rows[1:]):
                r.clear()
            return str.split(self, *a)

    out = outcome(tc._group_by_range, rows, "k", Request("v:sum"))
    assert out == outcome(tc.group_by, as_records(rows), "k", "v:sum")
    assert out[0] == "ValueError" and "列 'k' 不存在" in out[1]


keys = st.one_of(st.sampled_from(["甲", "乙", "", "a"]), st.integers(-2, 2), st.sampled_from([1.0, 2.5, NAN, True]),
                 st.none())
values = st.one_of(st.integers(-100, 100), st.floats(-1e6, 1e6), st.sampled_from(["1.5", "文本", None]))


@st.composite
def grids(draw):
    header = draw(st.lists(st.sampled_from(["k1", "k2", "v", "w", None, 1.0]), min_size=1, max_size=5))
    n = draw(st.integers(0, 25))
    rows = [header] + [[draw(st.one_of(keys, values)) for _ in header] for _ in range(n)]
    return host_array(rows) if draw(st.booleans()) else rows


@settings(max_examples=300, deadline=None)
@given(grids(), st.sampled_from(["k1", "k2,k1", "v", "1"]),
       st.sampled_from(["v:sum", "v:count", "v:average,w:count", "w:max,v:sum", "v:mean"]))
def test_model(grid, groups, aggs):
    check(grid, groups, aggs)


def test_long_ranges_match_the_records_path():
    rows = [["客户", "金额", "n"]] + [["客户%d" % (i * 7919 % 97), float(i % 13), 1.0] for i in range(3000)]
    rows[1500][0] = None
    rows[1700][0] = 3.0
    for grid in (host_array(rows), rows):
        check(grid, "客户", "金额:sum,n:count,金额:max")
        check(grid, "n", "金额:average")


def test_key_cells_changed_while_the_range_is_read_are_read_as_they_are_then():
    arr = host_array([["k", "v", "w"]] + [["a", 1.0, 1.0] for _ in range(100)])

    class Odd:
        def __float__(self):
            for i in range(12, 21):  # rows just ahead of this one
                arr[i, 0] = "%s" % "b" + ""
            return 1.0

    arr[11, 1] = Odd()
    assert GROUP_BY(arr, "k", "v:sum,w:count") == [["k", "v_sum", "w_count"], ["a", 91.0, 91], ["b", 9.0, 9]]
