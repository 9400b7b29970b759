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
])
def test_unreadable(text, refused):
    assert (F.unreadable(text) is not None) is refused


def test_long_call_is_parsed_whole():
    name, args = F.parse("=vX(" + ",".join(['"a"'] * 2000) + ", 1.5E+3, TRUE)")
    assert name == "vX" and len(args) == 2002
    assert [a.value for a in args[-2:]] == [1500.0, True]
