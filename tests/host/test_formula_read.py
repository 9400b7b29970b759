"""How the runner reads a formula text: whether it is one complete expression, which
names it calls, whether it is one call and of what. Long texts (runs of digits or
letters thousands of characters long) are read like short ones; their speed is measured
in bench/bench_formula_read.py."""
import pytest

from vantorhost import formula as F

LONG = 8000


@pytest.mark.parametrize("text, expression", [
    ("=1", True),
    ("=1.5E+3", True),
    ("=1.E3", True),
    ("=.5e-2", True),
    ("=1E", True),  # read as a name-like word, as the spreadsheet's own check leaves it
    ("=A1:B3", True),
    ("=Sheet2!A1+1", True),
    ("='My sheet'!B2", True),
    ("=SUM(Table1[[#Headers],[金额]])", True),
    ("=[Book1.xlsx]Sheet1!A1", True),
    ("=A1#", True),
    ("=#N/A", True),
    ("=-A1%", True),
    ("=(A1,B1)", True),
    ('=IF(A1>=2,"x",{1,2;3,4})', True),
    ("=" + "1" * LONG, True),
    ("=" + "a" * LONG, True),
    ("=" + "1" * LONG + "E+5", True),
    ("=1." + "5" * LONG + "e3", True),
    ("=" + "1" * LONG + "+", False),
    ("=" + "a" * LONG + "(", False),
    ("==D1", False),
    ("=1+", False),
    ("=A1,B1", False),
    ("=", False),
    ("1+1", False),
    # arguments that are plain words, numbers and texts are read as any other
    ("=f(1E5, 2)", True),
    ("=f(1E5abc)", False),  # a number with an exponent, then a word: no operator between
    ("=f(1.5.6, 2)", True),
    ("=f(中文, ５)", True),
    ('=f("a""b", "c")', True),
    ('=f("ab""', False),
    ("=f(A1 B1, 2)", True),
    ("=f(A1#, 2)", True),
    ("=f(Table1[x], 2)", True),
    ("=f(" + ",".join(["A1"] * (LONG // 3)) + ")", True),
    ("=f(" + " " * LONG + "1, 2)", True),
    ("=f(" + "g(" * 62 + "1, 2" + ")" * 62 + ")", True),  # the deepest nesting read
    ("=f(" + "g(" * 63 + "1, 2" + ")" * 63 + ")", False),
])
def test_is_expression(text, expression):
    assert F.is_expression(text) is expression


@pytest.mark.parametrize("text, names", [
    ("=vUpper(A1)", ["vUpper"]),
    ("=SUM(A1, vX (B2))", ["SUM", "vX"]),
    ("=_xlfn.XLOOKUP(A1,B:B,C:C)", ["XLOOKUP"]),
    ("=_xll.vt_X(1)", ["vt_X"]),
    ('=vX("SUM(1)", \'f(x)\'!A1)', ["vX"]),  # not inside texts and quoted sheet names
    ("=1abc(2)", ["abc"]),  # a name does not start inside a number
    ("=A1+B2", []),
    ("=" + "a" * LONG, []),
    ("=" + "a" * LONG + "(1)", ["a" * LONG]),
    ("=" + "a" * LONG + " b(1)", ["b"]),
    ("=" + "1" * LONG + "+f(1)", ["f"]),
    ("=" + "a.b" * (LONG // 3) + "+g(2)", ["g"]),
])
def test_called_names(text, names):
    assert F.called_names(text) == names


@pytest.mark.parametrize("text, shape", [
    ("=vUpper(A1)", "vUpper"),
    ("= @ _xll.vt_X(A1, \"(\")", "vt_X"),
    ("=vX(A1)+1", None),
    ("=A1+vX(1)", None),
    ("=vX(A1", True),
    ('=vX("a)', True),
    ("=vX('a)b'!A1)", "vX"),
    ("=vX(A1))", True),
    ("=vX(" + "1" * LONG + ")", "vX"),
    ("=vX(" + "(" * 40 + "1" + ")" * 40 + ")", "vX"),
    ("=vX(" + '"' + "a" * LONG + ")", True),
])
def test_call_shape(text, shape):
    assert F.call_shape(text) == shape


@pytest.mark.parametrize("text, refused", [
    ("=vX(" + "a" * LONG + ")", False),
    ("=vX(" + ",".join(["A1"] * (LONG // 3)) + ")", False),
    ("=vX(" + " " * LONG + "1)", False),
    ('=vX("' + "a" * LONG + '")', False),
    ('=vX("' + "a" * LONG + ")", True),
    ("=" + "1" * LONG, False),
    ("=vX(1+" + " " * LONG + ")", True),
    ("=vX(" + " " * LONG + "=D1)", True),
    ('="a"&\'b', True),  # a quote left open after a closed text
    ("=vX(XFD1048576, A1)", False),
    ("=vX(A01, $B$2)", False),
    ("=vX( A1 ,, $B2 )", False),
    ("=vX(A1, XFE1)", True),  # past the last column
    ("=vX(A1, A1048577)", True),  # past the last row
    ("=vX(A0)", True),
    ("=vX(" + ",".join(["A1"] * (LONG // 3)) + ",A0)", True),
])
def test_unreadable(text, refused):
    assert (F.unreadable(text) is not None) is refused


def test_long_call_is_parsed_whole():
    name, args = F.parse("=vX(" + ",".join(['"a"'] * 2000) + ", 1.5E+3, TRUE)")
    assert name == "vX" and len(args) == 2002
    assert [a.value for a in args[-2:]] == [1500.0, True]


@pytest.mark.parametrize("text, values", [
    ('=vX("a""b", "", "c" & "d", "x")', ['a"b', "", ["c", "d"], "x"]),
    ('=vX( "a" ,"b""" )', ["a", 'b"']),
    ('=vX("' + "a" * LONG + '")', ["a" * LONG]),
])
def test_text_arguments(text, values):
    _, args = F.parse(text)
    assert [[p.value for p in a.value] if a.kind == "join" else a.value for a in args] == values


@pytest.mark.parametrize("text", ['=vX("ab"")', '=vX("a' + '""' * LONG + ")"])
def test_text_left_open(text):
    with pytest.raises(F.FormulaError, match="no closing"):
        F.parse(text)


@pytest.mark.parametrize("text, kinds", [
    # TRUE() and FALSE(), as some spreadsheet programs save TRUE and FALSE
    ('=vX(TRUE(), false( ), TRUE)', [("bool", True), ("bool", False), ("bool", True)]),
    # a defined name, of the workbook or of the sheet written before it
    ("=vX(my_range, 名字, S!本表, 'My sheet'!k.1)",
     [("ref", (None, "my_range")), ("ref", (None, "名字")), ("ref", ("S", "本表")), ("ref", ("My sheet", "k.1"))]),
    ('=vX(名字 & "x", TRUEX, A1)', [("join", None), ("ref", (None, "TRUEX")), ("ref", None)]),
])
def test_truth_values_and_names(text, kinds):
    _, args = F.parse(text)
    assert [(a.kind, a.value if a.kind == "bool" else a.defined) for a in args] == kinds
