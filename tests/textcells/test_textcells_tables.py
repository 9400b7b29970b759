"""group_by and pivot_by of vantorpy.textcells."""
import inspect
import math

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import textcells_ref as ref
from vantorpy import textcells as tc

NAN = float("nan")

STAFF = [
    {"部门": "销售", "销售额": 100, "人数": 2},
    {"部门": "销售", "销售额": 50.5, "人数": 1},
    {"部门": "研发", "销售额": 30, "人数": 3},
]
SALES = [
    {"部门": "销售", "月份": "1月", "销售额": 100},
    {"部门": "销售", "月份": "2月", "销售额": 50},
    {"部门": "销售", "月份": "1月", "销售额": 20},
    {"部门": "研发", "月份": "2月", "销售额": 30},
]


def same(a, b):
    """Equal tables, NaN equal to NaN, and whole numbers kept apart from real ones."""
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return type(a) is type(b) and a == b


def test_signatures_and_docs():
    assert str(inspect.signature(tc.group_by)) == "(data, group_cols, agg_cols)"
    assert str(inspect.signature(tc.pivot_by)) == "(data, rows, cols, value_col, aggregation='sum')"
    assert tc.group_by.__doc__ == (
        "\n    data: List[dict] 输入数据（例如从Excel读取的字典列表）\n"
        "    group_cols: str 分组字段（逗号分隔，如 \"部门,月份\"）\n"
        "    agg_cols: str 聚合列定义（如 \"销售额:sum,人数:count\"）\n"
        "    返回：动态数组格式的二维列表（含标题行）\n    ")
    assert tc.pivot_by.__doc__.splitlines()[1:] == [
        "    data: List[dict] 输入数据", "    rows: str 行分组字段（如 \"部门\"）",
        "    cols: str 列分组字段（如 \"月份\"）", "    value_col: str 要聚合的数值列",
        "    aggregation: str 聚合方式（sum/count/average/max）", "    返回：二维列表（动态数组格式）", "    "]
    with pytest.raises(TypeError, match=r"group_by\(\) takes exactly 3 positional arguments \(2 given\)"):
        tc.group_by([], "a")
    with pytest.raises(TypeError, match=r"takes at most 5 positional arguments \(6 given\)"):
        tc.pivot_by([], "", "", "v", "sum", 1)


@pytest.mark.parametrize("data, groups, aggs, want", [
    (STAFF, "部门", "销售额:sum,人数:count",
     [["部门", "销售额_sum", "人数_count"], ["研发", 30.0, 1], ["销售", 150.5, 2]]),
    (STAFF, " 部门\u3000", " 销售额 : max ", [["部门", "销售额_max"], ["研发", 30.0], ["销售", 100.0]]),
    (STAFF, "部门", "销售额:sum,销售额:max", [["部门", "销售额_max"], ["研发", 30.0], ["销售", 100.0]]),
    (STAFF, "部门", "人数:average", [["部门", "人数_average"], ["研发", 3.0], ["销售", 1.5]]),
    ([{"k": "a", "v": 1}, {"k": "a", "v": 2}, {"k": "a", "v": 2}], "k", "v:average,v:count",
     [["k", "v_count"], ["a", 3]]),
    ([{"k": "a", "v": 1}, {"k": "a", "v": 2}, {"k": "a", "v": 2}], "k", "v:average",
     [["k", "v_average"], ["a", 1.67]]),
    ([{"k": "a", "v": 100}, {"k": "a", "v": 50}], "k", "v:sum", [["k", "v_sum"], ["a", 150.0]]),
    ([{"k": "a", "v": 2.675}, {"k": "b", "v": 0.125}], "k", "v:max", [["k", "v_max"], ["a", 2.67], ["b", 0.12]]),
    ([{"k": 10, "v": 1}, {"k": 10.0, "v": 2}, {"k": True, "v": 4}, {"k": 1, "v": 8}], "k", "v:sum",
     [["k", "v_sum"], [True, 12.0], [10, 3.0]]),                         # 1 == True, 10 == 10.0
    ([{"k": "a", "v": "x"}, {"k": "a", "v": None}, {"k": "b", "v": "y"}], "k", "v:count",
     [["k", "v_count"], ["a", 2], ["b", 1]]),                            # count on a text column
    ([{"k": "a", "v": " 2 "}, {"k": "a", "v": "1e1"}, {"k": "a", "v": True}], "k", "v:sum",
     [["k", "v_sum"], ["a", 13.0]]),
    ([{"k": 2, "v": 1}, {"k": "b", "v": 1}, {"k": None, "v": 1}, {"k": 1.5, "v": 1}, {"k": "a", "v": 1},
      {"k": NAN, "v": 1}], "k", "v:count",
     [["k", "v_count"], [1.5, 1], [2, 1], ["a", 1], ["b", 1], [None, 1], [NAN, 1]]),  # mixed keys
    ([{"a": 1, "b": "x", "v": 1}, {"a": 1, "b": "w", "v": 2}, {"a": 0, "b": "z", "v": 4}], "a,b", "v:sum,a:count",
     [["a", "b", "v_sum", "a_count"], [0, "z", 4.0, 1], [1, "w", 2.0, 1], [1, "x", 1.0, 1]]),
    ([{"k": "a", "v": NAN}, {"k": "a", "v": 1}], "k", "v:max", [["k", "v_max"], ["a", NAN]]),
])
def test_group_by(data, groups, aggs, want):
    assert same(tc.group_by(data, groups, aggs), want)


@pytest.mark.parametrize("data, groups, aggs, exc, message", [
    ([], "部门,月份", "销售额:sum", ValueError, "列 '部门' 不存在"),
    ([], "部门", "销售额", ValueError, "汇总列写作 列名:方式.*'销售额' 缺少 “:方式”"),
    (STAFF, "部门", "", ValueError, "汇总列写作 列名:方式.*'' 缺少 “:方式”"),
    (STAFF, "部门", "销售额:sum:x", ValueError, "'销售额:sum:x' 多了一个冒号"),
    (STAFF, "部门，人数", "销售额:sum", ValueError, "列 '部门，人数' 不存在"),
    (STAFF, "部门,,人数", "销售额:sum", ValueError, "列 '' 不存在"),
    (STAFF, "部门", "工资:sum", ValueError, "列 '工资' 不存在"),
    (STAFF, "部门,\ud800", "销售额:sum", ValueError, "列 '\ud800' 不存在"),
    (STAFF, "部门", "销售额:SUM", ValueError, "不支持的聚合操作: SUM（可用 sum、count、average、max）"),
    (STAFF, 5, "销售额:sum", AttributeError, "'int' object has no attribute 'split'"),
    (STAFF, "部门", None, AttributeError, "'NoneType' object has no attribute 'split'"),
    (STAFF + [{"部门": "x"}], "部门", "销售额:sum", KeyError, "销售额"),
    (STAFF + [{"销售额": 1}], "部门", "销售额:sum", KeyError, "部门"),
    (STAFF + [{"部门": "研发", "销售额": "abc", "人数": 1}], "部门", "销售额:sum", ValueError,
     f"列 '销售额' 表头下第 {len(STAFF) + 1} 行的值 'abc' 不是数字"),
    (STAFF + [{"部门": "研发", "销售额": None, "人数": 1}], "部门", "销售额:max", TypeError,
     f"列 '销售额' 表头下第 {len(STAFF) + 1} 行是空单元格：.*请在空单元格填 0"),
    ([{"k": [1], "v": 1}], "k", "v:sum", TypeError, "unhashable type: 'list'"),
])
def test_group_by_errors(data, groups, aggs, exc, message):
    with pytest.raises(exc, match=message):
        tc.group_by(data, groups, aggs)


def test_group_by_first_failure_in_key_order():
    data = [{"k": "b", "v": "x"}, {"k": "a", "v": 1, }, {"k": "a", "v": "y"}]
    with pytest.raises(ValueError, match="'y'"):  # group a comes first although b's row is earlier
        tc.group_by(data, "k", "v:sum")
    with pytest.raises(ValueError, match="'y'"):  # the conversion fails before the operation test
        tc.group_by(data, "k", "v:median")


@pytest.mark.parametrize("rows, cols, agg, want", [
    ("部门", "月份", "sum", [["部门", "1月", "2月"], ["研发", 0, 30.0], ["销售", 120.0, 50.0]]),
    ("部门", "", "sum", [["部门", "总计"], ["研发", 30.0], ["销售", 170.0]]),
    ("", "", "sum", [["总计"], [200.0]]),
    (None, "月份", "sum", [["1月", "2月"], [120.0, 80.0]]),
    ("部门", "月份", "count", [["部门", "1月", "2月"], ["研发", 0, 1], ["销售", 2, 1]]),
    ("部门", "月份", "average", [["部门", "1月", "2月"], ["研发", 0, 30.0], ["销售", 60.0, 50.0]]),
    ("部门", "月份", "max", [["部门", "1月", "2月"], ["研发", 0, 30.0], ["销售", 100.0, 50.0]]),
    (" 部门\u3000", " 月份 ", "sum", [["部门", "1月", "2月"], ["研发", 0, 30.0], ["销售", 120.0, 50.0]]),
    ("月份", "部门", "sum", [["月份", "研发", "销售"], ["1月", 0, 120.0], ["2月", 30.0, 50.0]]),
])
def test_pivot_by(rows, cols, agg, want):
    assert same(tc.pivot_by(SALES, rows, cols, "销售额", agg), want)


def test_pivot_titles_and_key_order():
    data = [{"年": 2023, "月": m, "v": 1} for m in (10.0, 2.0, 1.0)] + [{"年": 2023, "月": "1月", "v": 2}]
    got = tc.pivot_by(data, "", "月", "v")
    assert got[0] == ["1.0", "2.0", "10.0", "1月"]  # numbers by value, before texts
    got = tc.pivot_by([{"年": 2023, "月": "1月", "v": 5}, {"年": 2024.0, "月": "1月", "v": 6}], "", "年,月", "v")
    assert got == [["2023_1月", "2024.0_1月"], [5.0, 6.0]]
    data = [{"k": None, "v": 1}, {"k": "x", "v": 2}, {"k": 3, "v": 4}]
    assert tc.pivot_by(data, "k", "", "v", "sum") == [["k", "总计"], [3, 4.0], ["x", 2.0], [None, 1.0]]
    data = [{"k": "a", "c": "x", "v": "文本"}, {"k": "a", "c": "x", "v": None}, {"k": "b", "c": "y", "v": 1}]
    assert tc.pivot_by(data, "k", "c", "v", "count") == [["k", "x", "y"], ["a", 2, 0], ["b", 0, 1]]


@pytest.mark.parametrize("data, rows, cols, value, agg, exc, message", [
    ([], "部门", "", "销售额", "sum", ValueError, "列 '部门' 不存在"),
    ([], "", "", "销售额", "sum", ValueError, "列 '销售额' 不存在"),
    (SALES, "部门", "月份", " 销售额", "sum", ValueError, "列 ' 销售额' 不存在"),
    (SALES, "部门，月份", "", "销售额", "sum", ValueError, "列 '部门，月份' 不存在"),
    (SALES, "a\udc80", "", "销售额", "sum", ValueError, "列 'a\udc80' 不存在"),
    (SALES, "部门", "月份", "销售额", "Sum", KeyError, "'Sum'"),
    (SALES, "部门", "月份", "销售额", " sum", KeyError, "' sum'"),
    (SALES, "部门", "月份", "销售额", "median", KeyError, "'median'"),
    (SALES, 5, "", "销售额", "sum", AttributeError, "'int' object has no attribute 'split'"),
    (SALES + [{"部门": "x", "销售额": 1}], "部门", "月份", "销售额", "sum", KeyError, "月份"),
    (SALES + [{"部门": "x", "月份": "1月"}], "部门", "月份", "销售额", "sum", KeyError, "销售额"),
    (SALES + [{"部门": "x", "月份": "1月", "销售额": "abc"}], "部门", "月份", "销售额", "sum", ValueError,
     f"列 '销售额' 表头下第 {len(SALES) + 1} 行的值 'abc' 不是数字"),
])
def test_pivot_by_errors(data, rows, cols, value, agg, exc, message):
    with pytest.raises(exc, match=message):
        tc.pivot_by(data, rows, cols, value, agg)


def test_pivot_failures_in_reading_order():
    data = [{"r": "a", "c": "x", "v": 1}, {"r": "a", "v": 1}, {"c": "x", "v": 1}]
    with pytest.raises(KeyError, match="'r'"):  # row fields are read for every record first
        tc.pivot_by(data, "r", "c", "v")
    data = [{"r": "a", "c": "x", "v": 1}, {"r": "a", "c": "x"}, {"r": "a", "v": 1}]
    with pytest.raises(KeyError, match="'c'"):  # then the column fields, then the values
        tc.pivot_by(data, "r", "c", "v")
    data = [{"r": "a", "c": "x", "v": "bad"}]
    with pytest.raises(KeyError, match="'avg'"):  # the aggregation name before any conversion
        tc.pivot_by(data, "r", "c", "v", "avg")


class Shortens(str):
    """A key whose comparison empties the records that hold it but the first."""

    def __new__(cls, v, holder):
        self = str.__new__(cls, v)
        self.holder = holder
        return self

    def __hash__(self):
        return 1

    def __eq__(self, other):
        del self.holder[1:]
        return True


def test_records_cut_short_during_the_call_are_named():
    data = []
    for call in (lambda: tc.group_by(data, "k", "v:sum"), lambda: tc.pivot_by(data, "k", "k", "v")):
        data[:] = [{"k": Shortens("甲", data), "v": 1.0} for _ in range(3)]
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == "参数 data 的记录列表在计算过程中被改短了（第 3 条已不在）：请传入计算时不会被改动的记录"


def test_tables_do_not_change_the_records():
    data = [dict(r) for r in SALES]
    tc.group_by(data, "部门", "销售额:sum")
    tc.pivot_by(data, "部门", "月份", "销售额")
    assert data == SALES


# ---------------------------------------------------------------------------
# model-based: random tables against the plain-Python rules

keys = st.one_of(st.sampled_from(["甲", "乙", "丙", "", "a", "B"]), st.integers(-3, 3),
                 st.sampled_from([1.0, 2.5, -0.0, NAN, True, False]), st.none())
values = st.one_of(st.integers(-1000, 1000), st.floats(-1e6, 1e6), st.sampled_from(["1.5", " 7 ", "文本", None, NAN]),
                   st.booleans())


@st.composite
def tables(draw, clean=False):
    n = draw(st.integers(0, 30))
    v = st.one_of(st.integers(-1000, 1000), st.floats(-1e6, 1e6, allow_nan=False)) if clean else values
    return [{"k1": draw(keys), "k2": draw(keys), "v": draw(v), "w": draw(values)} for _ in range(n)]


def outcome(f, *args):
    try:
        return ("ok", f(*args))
    except Exception as e:
        return (type(e).__name__, str(e))


def check(got, want):
    assert got[0] == want[0], (got, want)
    if got[0] == "ok":
        assert same(got[1], want[1]), (got, want)
    else:
        assert got[1] == want[1]


@settings(max_examples=400, deadline=None)
@given(tables(), st.sampled_from(["k1", "k2,k1", "k1,k1", "v"]),
       st.sampled_from(["v:sum", "v:count", "v:average,w:count", "v:max,w:sum", "w:count,v:sum,w:max", "v:mean"]))
def test_group_by_model(data, groups, aggs):
    check(outcome(tc.group_by, data, groups, aggs), outcome(ref.group_by, data, groups, aggs))


@settings(max_examples=200, deadline=None)
@given(tables(clean=True), st.sampled_from(["k1", "k2,k1"]), st.sampled_from(["v:sum", "v:average", "v:max"]))
def test_group_by_model_numbers(data, groups, aggs):
    check(outcome(tc.group_by, data, groups, aggs), outcome(ref.group_by, data, groups, aggs))


@settings(max_examples=400, deadline=None)
@given(tables(), st.sampled_from(["k1", "", "k1,k2"]), st.sampled_from(["k2", "", "k2,k1"]),
       st.sampled_from(["v", "w"]), st.sampled_from(["sum", "count", "average", "max", "min"]))
def test_pivot_by_model(data, rows, cols, value, agg):
    check(outcome(tc.pivot_by, data, rows, cols, value, agg), outcome(ref.pivot_by, data, rows, cols, value, agg))


@settings(max_examples=200, deadline=None)
@given(tables(clean=True), st.sampled_from(["k1", "k1,k2"]), st.sampled_from(["k2", ""]),
       st.sampled_from(["sum", "count", "average", "max"]))
def test_pivot_by_model_numbers(data, rows, cols, agg):
    check(outcome(tc.pivot_by, data, rows, cols, "v", agg), outcome(ref.pivot_by, data, rows, cols, "v", agg))


# ---------------------------------------------------------------------------
# no input crashes the module

ODD = [None, 0, "", "x", [], [None], [[1, 2]], [{}], [{"k": [1]}], {"k": 1}, [1, 2], "k" * 1_000_000,
       [{"k": {"a": 1}, "v": 1}], [{"k": object(), "v": 1}, {"k": object(), "v": 2}]]


def test_no_crash_on_odd_values():
    for odd in ODD:
        for args in ([odd, "k", "v:sum"], [[{"k": 1, "v": 1}], odd, "v:sum"], [[{"k": 1, "v": 1}], "k", odd]):
            try:
                tc.group_by(*args)
            except Exception:
                pass
        for args in ([odd, "k", "", "v"], [[{"k": 1, "v": 1}], odd, "k", "v"], [[{"k": 1, "v": 1}], "k", odd, "v"],
                     [[{"k": 1, "v": 1}], "k", "", odd], [[{"k": 1, "v": 1}], "k", "", "v", odd]):
            try:
                tc.pivot_by(*args)
            except Exception:
                pass


def test_partly_ordered_keys_do_not_crash_the_sort():
    # Sets are ordered by inclusion only, so their comparison is no total order.
    import random
    rnd = random.Random(1)
    for _ in range(200):
        keys = [frozenset(rnd.sample(range(6), rnd.randint(0, 4))) for _ in range(80)]
        got = tc.group_by([{"k": k, "v": 1.0} for k in keys], "k", "v:count")
        assert sum(row[1] for row in got[1:]) == 80


def test_many_groups_and_cells():
    data = [{"k": i % 5000, "c": f"c{i % 7}", "v": float(i)} for i in range(50_000)]
    got = tc.group_by(data, "k", "v:count")
    assert len(got) == 5001 and got[1] == [0, 10] and got[-1] == [4999, 10]
    got = tc.pivot_by(data, "k", "c", "v", "count")
    assert len(got) == 5001 and len(got[0]) == 8
    assert sum(sum(r[1:]) for r in got[1:]) == 50_000


@settings(max_examples=200, deadline=None)
@given(st.lists(st.one_of(st.text(alphabet="ab甲😀", max_size=14), st.integers(-2 ** 60, 2 ** 60),
                          st.floats(allow_nan=False)), max_size=40))
def test_key_order_model_long_texts_and_big_numbers(ks):
    data = [{"k": k, "v": 1} for k in ks]
    check(outcome(tc.group_by, data, "k", "v:count"), outcome(ref.group_by, data, "k", "v:count"))
