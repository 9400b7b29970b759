"""The native formula binder gives what the entry script's Python binding gives: the
same values, the same refusals (type and text), for right and wrong argument lists."""
import datetime as dt
import random

import numpy as np
import pytest

import vantorui as ui
import xloil as xlo

PURE = ["vUpper", "vLower", "vStrip", "vProper", "vAmountCN", "vRegexMatch", "vRegexReplace", "vSplit",
        "vJoin", "vXLookup", "vIsEmail", "vDateDif", "vEpochToDate", "vMinIfs", "vRegexExtract",
        # converters of the entry script that the binder calls (ranges read in place)
        "vMaxIfs", "vSortN", "vGroupBy"]


def python_binding(name):
    row = ui.FORMULAS[name]
    target = ui.PUBLISHED[name].target
    convert = ui._converter(row, target)

    def call(*args):
        lead, values = convert(args)
        return row.adapt(target, *lead, *values) if row.adapt else target(*lead, *values)
    return call


def cell(rng):
    return rng.choice([None, "", "abc", " 12 ", "是", "否", "maybe", "a,b;c", "x@y.com", 0.0, 5.0, 2.5, -3.0,
                       1e21, 0.1 + 0.7, True, False, 45000.0, "2024-01-05", "[a-z]+",
                       np.array([["one"]], dtype=object), [[1.0], [2.0]], [["k", 1.0], ["j", 2.0]]])


def outcome(fn, args):
    try:
        return "ok", fn(*args)
    except Exception as e:  # noqa: BLE001 - the error itself is compared
        return "error", (type(e), str(e))


def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, float) and a != a:
        return b != b
    if isinstance(a, np.ndarray):
        return a.shape == b.shape and same(a.tolist(), b.tolist())
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


@pytest.mark.parametrize("name", PURE)
def test_native_binding_equals_the_python_binding(name):
    native, python = ui.PUBLISHED[name], python_binding(name)
    rng = random.Random(name)
    most = len(ui.FORMULAS[name].converters)
    for _ in range(300):
        args = tuple(cell(rng) for _ in range(rng.randrange(0, most + 2)))
        want, got = outcome(python, args), outcome(native, args)
        assert want[0] == got[0] and same(want[1], got[1]), (name, args, want, got)


@pytest.mark.parametrize("name, args, reason", [
    ("vAmountCN", ("x",), "vAmountCN：参数 n 需要整数，但给的是文本 'x'：请用阿拉伯数字填一个整数，如 3"),
    ("vAmountCN", (2500.5,), "vAmountCN：参数 n 需要整数，但给的是 2500.5：请填一个不带小数的整数"),
    # a date and an error value are shown as the cell shows them
    ("vAmountCN", (dt.datetime(2025, 1, 3),), "vAmountCN：参数 n 需要整数，但给的是 2025-01-03：请填一个不带小数的整数"),
    ("vAmountCN", (xlo.CellError.Div0,), "vAmountCN：参数 n 需要整数，但给的是 #DIV/0!：请填一个不带小数的整数"),
    ("vUpper", ("a", "b"), "vUpper 需要 1 个参数（text），公式给了 2 个：请删去多余的参数"),
    ("vDateDif", (1.0,), "vDateDif 需要 2 到 3 个参数（start_date、end_date[、unit]），公式给了 1 个：请补上缺少的参数"),
    # the count says which may be left out: every one, or all but those the function needs
    ("vt_Notice", ("标题", "内容", 1, 1),
     "vt_Notice 需要 0 到 3 个参数（[title、content、delay_seconds]），公式给了 4 个：请删去多余的参数"),
    ("vc_funnel", (None, "x", "y", "t", 1),
     "vc_funnel 需要 3 到 4 个参数（df、x、y[、title]），公式给了 5 个：请删去多余的参数"),
    ("vMinIfs", (None,), "vMinIfs 需要 3 到 21 个参数（excel_range、criteria_range1、criterion1[、criteria_range2、"
                         "criterion2、more_criteria_ranges_and_criteria…]），公式给了 1 个：请补上缺少的参数"),
])
def test_refusals_name_the_formula_and_the_argument(name, args, reason):
    for binding in (ui.PUBLISHED[name], python_binding(name)):
        with pytest.raises(ui.ConversionError) as info:
            binding(*args)
        assert str(info.value) == reason


def test_refusals_by_name_only():
    with pytest.raises(TypeError):
        ui.PUBLISHED["vUpper"](text="a")  # the host gives positions only


@pytest.mark.parametrize("name, doc, refused", [
    ("v\ud800Name", "help", "参数 name 的第 2 个字符 U+D800"),
    ("vName", "帮助\udc80", "参数 doc 的第 3 个字符 U+DC80"),
])
def test_a_formula_whose_name_or_help_has_no_utf8_is_refused_by_name(name, doc, refused):
    from vantorpy import _convert
    with pytest.raises(ValueError) as info:
        _convert.formula(name, print, (), (), None, 0, "no arguments", None, None, doc)
    assert type(info.value) is ValueError and str(info.value).startswith(refused)


def frozen(rows):
    """A range as the host runner hands it: one read-only object array."""
    arr = np.empty((len(rows), len(rows[0])), dtype=object)
    for i, r in enumerate(rows):
        for j, v in enumerate(r):
            arr[i, j] = v
    arr.flags.writeable = False
    return arr


SALES = [["部门", "销售额"], ["甲", 5.0], ["乙", 2.0], ["甲", None], ["乙", 7.5]]
BLOCK = [[3.0, "c"], [1.0, "a"], [None, "z"], [2.0, "b"], [9.0, "y"], [0.5, "x"], [4.0, "d"], [8.0, "e"],
         [7.0, "f"], [6.0, "g"], [5.5, "h"], [2.5, "i"], [1.5, "j"], [3.5, "k"], [4.5, "l"], [6.5, "m"], [7.5, "n"]]
KEYS = [["a"], ["b"], ["a"], [None], ["a"]]
VALUES = [[4.0], [1.0], [None], [3.0], ["t"]]


@pytest.mark.parametrize("name, args", [
    ("vGroupBy", (SALES, "部门", "销售额:count")),
    ("vGroupBy", (SALES, "部门", "销售额:sum")),      # a blank value: the error names it
    ("vSortN", (BLOCK, 2, 0, 1)),                     # few rows of many: the one-pass top rows
    ("vSortN", (BLOCK, 3, 1, 1, False)),
    ("vMinIfs", (VALUES, KEYS, "a")),
    ("vMaxIfs", (VALUES, KEYS, "a", VALUES, ">=1")),
    ("vMaxIfs", (BLOCK, BLOCK, ">4")),                 # a block read row by row
])
def test_read_only_ranges_are_read_in_place_and_left_alone(name, args):
    # the converters these rows use (TABLE_RANGE, GRID, CELLS) pass the host's array on;
    # the function reads it without writing and answers as over a list of rows
    given = tuple(frozen(a) if isinstance(a, list) else a for a in args)
    cells = [[id(v) for v in a.ravel()] for a in given if isinstance(a, np.ndarray)]
    got = outcome(ui.PUBLISHED[name], given)
    want = outcome(ui.PUBLISHED[name], tuple([list(r) for r in a] if isinstance(a, list) else a for a in args))
    assert got[0] == want[0] and same(got[1], want[1]), (got, want)
    assert [[id(v) for v in a.ravel()] for a in given if isinstance(a, np.ndarray)] == cells
    assert all(not a.flags.writeable for a in given if isinstance(a, np.ndarray))
