import datetime
import inspect
import math

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import sortstat_ref as ref
import xloil
from vantorpy import matchcells, statcells, textcells

NAN = float("nan")
ERR = xloil.CellError.Value
DIV0, NA = xloil.CellError.Div0, xloil.CellError.NA


def error_line(index, error):
    return f"参数 excel_range 的第 {index + 1} 个单元格是错误值 {error}：请先改正这个单元格，或用条件把它所在的行排除"
FUNCS = [(statcells.minIfs, "MINIFS", False), (statcells.maxIfs, "MAXIFS", True)]


def test_signatures():
    for f in (statcells.minIfs, statcells.maxIfs):
        assert str(inspect.signature(f)) == (
            "(excel_range, criteria_range1, criterion1, criteria_range2=None, criterion2=None, "
            "*more_criteria_ranges_and_criteria)")
    with pytest.raises(TypeError, match=r"minIfs\(\) takes at least 3 positional arguments \(2 given\)"):
        statcells.minIfs([1], [1])
    with pytest.raises(TypeError, match="unexpected keyword argument 'criterion3'"):
        statcells.maxIfs([1], [1], 1, criterion3=2)
    with pytest.raises(TypeError, match="multiple values for argument 'criterion1'"):
        statcells.maxIfs([1], [1], 1, criterion1=2)


V = [5, 3, 8]
C = ["a", "b", "a"]
DAY = datetime.date(2024, 1, 5)  # a cell value that has no order against a number


@pytest.mark.parametrize("args, least, greatest", [
    ((V, C, "a"), 5, 8),
    ((V, V, ">4"), 5, 8),
    ((V, V, "<8"), 3, 5),
    ((V, V, "=5"), 5, 5),
    ((V, V, " >4"), 0, 0),                     # a sign only counts as the first character
    ((V, V, "> 4 "), 5, 8),                    # blanks around the number are allowed
    ((V, V, ">=5"), 5, 8),
    ((V, V, "<=5"), 3, 5),
    ((V, V, "<>5"), 3, 8),
    ((V, C, "c"), 0, 0),                       # no match: 0
    ((V, C, "A"), 0, 0),                       # text equality counts case
    (([5, 5.0, "5"], [5, 5.0, "5"], "=5"), 5, 5),
    (([5, 5.0, 6], [5, 5.0, "5"], "5"), 6, 6),
    (([5, 5.0, "5", None], [5, 5.0, "5", None], "=5"), 5, 5),  # text and blank values are passed over
    ((V, ["北京", "上海", "北京"], "=北京"), 5, 8),
    ((V, ["a", "abc", "b"], "<>abc"), 5, 8),
    ((V, [None, "x", ""], "<>"), 3, 3),           # not blank
    ((V, [None, "x", ""], "="), 5, 8),            # blank
    ((["x", None, 4, 2], [1, 1, 1, 1], 1), 2, 4),
    (([1, 2, 3], [5, 5.0, "5"], 5), 1, 2),
    (([1, 2, 3], [True, 1, 0], 1), 1, 2),
    (([1, 2, 3], [0, 1, 0], 0), 1, 3),         # a first criterion of 0 is compared
    ((V, C, "a", ["x", "y", "y"], "y"), 8, 8),
    # a second criterion that reads false is compared like the first: 0 picks the zeros,
    # FALSE the FALSE cells (FALSE equals 0, as in the first pair), "" the empty cells
    ((V, C, "a", ["x", "y", "y"], 0), 0, 0),
    ((V, C, "a", [1, 0, 0], 0), 8, 8),
    ((V, C, "a", [0.0, 1, 1], 0), 5, 5),
    ((V, C, "a", [True, False, False], False), 8, 8),
    ((V, C, "a", ["", "x", None], ""), 5, 8),
    ((V, C, "a", ["x", "", ""], ""), 8, 8),
    ((V, C, "a", ["x", None, 0], ""), 0, 0),
    ((V, [None, "x", ""], ""), 5, 8),             # "" picks the empty cells, as "=" does
    ((V, C, "a", [], "y"), 5, 8),              # an empty second range drops the pair
    ((V, C, "a", None, "y"), 5, 8),
    ((V, C, "a", None, None, V, ">5"), 8, 8),
    (([], [], "a"), 0, 0),
    (([2.5, -1.0, 7.25], (1, 1, 1), 1), -1.0, 7.25),
    # a blank or a text under a comparison sign does not match (it does not fail the formula)
    ((V, [None, 1, 2], ">0"), 3, 8),
    ((V, ["t", 1, 2], "<9"), 3, 8),
    ((V, ["", "12", 2], ">=1"), 8, 8),           # a number written as text is a text
    ((V, [1, None, "x"], "<=1"), 5, 5),
    ((V, [None, None, None], ">0"), 0, 0),
    ((V, [None, 1, 2], "<>1"), 5, 8),            # not equal: blanks pass, as before
])
def test_examples(args, least, greatest, capsys):
    assert statcells.minIfs(*args) == least
    assert statcells.maxIfs(*args) == greatest
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("form", ["list", "sealed array"])
@pytest.mark.parametrize("criterion", [0, 0.0, False, "", 1, True, "a", ">0", "=", "<>", None])
def test_a_criterion_answers_alike_in_every_pair(form, criterion, capsys):
    """The same (range, criterion) as the first, the second or a later pair, beside a pair
    that every position passes, picks the same positions (host arrays as the published
    formulas pass them: kept columns and cell by cell alike). An empty criterion cell
    reaches the published path as None, in the second place as in any other."""
    make = FORMS[form]
    vals = make([5.0, 3.0, 8.0, 2.0, 7.0, 4.0])
    cells = make([0, 0.0, False, "", None, "a"])
    everywhere = make(["k"] * 6)
    funcs = [statcells._minIfs_cells, statcells._maxIfs_cells]
    if form == "list" and criterion is not None:  # None is the direct callers' "no second criterion"
        funcs += [statcells.minIfs, statcells.maxIfs]
    for f in funcs:
        first = f(vals, cells, criterion)
        assert f(vals, everywhere, "k", cells, criterion) == first, f
        assert f(vals, everywhere, "k", None, None, cells, criterion) == first, f
        assert f(vals, cells, criterion, everywhere, "k") == first, f
    assert capsys.readouterr().out == ""


def test_the_published_path_tells_an_empty_criterion_from_a_left_out_one(capsys):
    """As the published formulas call it, None given as the second criterion is an empty
    criterion cell (compared, as in every other pair); only a criterion the call leaves
    out is missing."""
    vals, cities, blanks = [5.0, 3.0, 8.0], ["北京", "北京", "上海"], ["x", None, None]
    for f, want in ((statcells._minIfs_cells, 3.0), (statcells._maxIfs_cells, 3.0)):
        assert f(vals, cities, "北京", blanks, None) == want
        assert f(vals, cities, "北京", criteria_range2=blanks, criterion2=None) == want
        assert capsys.readouterr().out == ""
        assert str(f(vals, cities, "北京", blanks)) == "#VALUE!"  # the published path's error value
        assert capsys.readouterr().out.endswith(ref.missing_text(2) + "\n")


@pytest.mark.parametrize("args, want, text", [
    # the host passes a one-cell range that holds nothing as nothing: excel_range and
    # criteria_range1 so passed are one empty cell, not a range of none
    (([], ["a", "b"], "a"), "#VALUE!", ref.size_text("criteria_range1", 2, 1)),
    (([5.0, 6.0], [], "a"), "#VALUE!", ref.size_text("criteria_range1", 1, 2)),
    (([], [], "a"), 0, None),
    (([5.0], [], ""), 5.0, None),  # an empty criterion picks the empty cell
    # so is a later criteria range beside a criterion that is something: compared, and sized
    (([5.0], ["x"], "x", None, "x"), 0, None),
    (([5.0], ["x"], "x", None, ""), 5.0, None),
    (([5.0], ["x"], "x", None, "<>x"), 5.0, None),
    (([5.0, 2.0, 9.0], ["x", "y", "x"], "x", None, "x"), "#VALUE!", ref.size_text("criteria_range2", 1, 3)),
    (([5.0, 2.0, 9.0], [5.0, 2.0, 9.0], ">5", None, "x"), "#VALUE!", ref.size_text("criteria_range2", 1, 3)),
    (([5.0, 2.0, 9.0], ["x", "y", "x"], "x", None, None, None, "x"), "#VALUE!", ref.size_text("criteria_range3", 1, 3)),
    # beside a criterion left out, that criterion is missing
    (([5.0, 2.0, 9.0], ["x", "y", "x"], "x", None), "#VALUE!", ref.missing_text(2)),
    (([5.0, 2.0, 9.0], ["x", "y", "x"], "x", ["x", "y", "x"], "x", None), "#VALUE!", ref.missing_text(3)),
    # beside a criterion that is nothing too, no pair
    (([5.0, 2.0, 9.0], ["x", "y", "y"], "x", None, None), 5.0, None),
])
def test_the_published_path_reads_a_range_of_no_cells_as_one_empty_cell(args, want, text, capsys):
    for f, name in ((statcells._minIfs_cells, "MINIFS"), (statcells._maxIfs_cells, "MAXIFS")):
        assert str(f(*args)) == str(want)
        assert capsys.readouterr().out == ("" if text is None else f"Error evaluating {name} function: {text}\n")


@pytest.mark.parametrize("args, pair", [
    (([5.0, 2.0, 9.0], ["x", "y", "x"], "x", ["x"]), 2),
    (([5.0, 2.0, 9.0], ["x", "y", "x"], "x", [["x"], ["y"]]), 2),
    (([5.0, 2.0, 9.0], ["x", "y", "x"], "x", ["x", "y", "x"], "x", [1.0, 2.0, 3.0, 4.0]), 3),
    (([5.0], ["x"], "x", ["x", "y"]), 2),
])
def test_the_published_path_says_a_left_out_criterion_before_its_ranges_size(args, pair, capsys):
    """A criteria range without its criterion, of another size than excel_range: what is
    missing is said, not the size of a range that cannot be used without it."""
    for f, name in ((statcells._minIfs_cells, "MINIFS"), (statcells._maxIfs_cells, "MAXIFS")):
        assert str(f(*args)) == "#VALUE!"
        assert capsys.readouterr().out == f"Error evaluating {name} function: {ref.missing_text(pair)}\n"


def test_no_match_is_the_whole_number_zero():
    r = statcells.minIfs([1.5], ["x"], "y")
    assert r == 0 and type(r) is int


@pytest.mark.parametrize("args, text", [
    # every range holds one cell per position, and every range its criterion: both named
    ((V, [1, 2], "a"), ref.size_text("criteria_range1", 2, 3)),
    ((V, C, "a", [1], None), ref.size_text("criteria_range2", 1, 3)),  # a truthy second range of another length
    ((V, C, "a", [1], 0), ref.size_text("criteria_range2", 1, 3)),
    ((V, C, "a", None, None, V, ">5", [1, 1, 1, 99], 1), ref.size_text("criteria_range4", 4, 3)),
    ((V, C, "a", None, None, [1], 1), ref.size_text("criteria_range3", 1, 3)),
    ((V, C, "a", V), ref.missing_text(2)),
    ((V, C, "a", None, None, V), ref.missing_text(3)),
    ((V, C, "a", None, None, V, ">1", C), ref.missing_text(4)),
    ((V, V, ">abc"), "参数 criterion1 的条件 '>abc' 中比较符号后面不是数字：请写成 >500、<=10、<>0 这样的形式，"
                     "或去掉符号按文本相等比较"),
    ((V, C, "a", V, ">=x"), "参数 criterion2 的条件 '>=x' 中比较符号后面不是数字：请写成 >500、<=10、<>0 这样的形式，"
                            "或去掉符号按文本相等比较"),
    ((V, [1, DAY, 2], "<9"), "参数 criteria_range1 的第 2 个单元格 2024-01-05 不能按条件 '<9' 比较大小："
                             "请把它改成数字"),
    ((V, C, "a", None, None, V, "<9", [1, 2, DAY], ">0"),
     "参数 criteria_range4 的第 3 个单元格 2024-01-05 不能按条件 '>0' 比较大小：请把它改成数字"),
    ((5, C, "a"), "object of type 'int' has no len()"),
    ((None, None, None), "object of type 'NoneType' has no len()"),
])
def test_failures_print_a_line_and_give_an_error_value(args, text, capsys):
    for f, name, greatest in FUNCS:
        assert f(*args) is ERR
        assert capsys.readouterr().out == f"Error evaluating {name} function: {text}\n"


def test_unorderable_matches(capsys):
    assert statcells.minIfs([1j, 1], [1, 1], 1) is ERR
    assert capsys.readouterr().out == (
        "Error evaluating MINIFS function: '<' not supported between instances of 'int' and 'complex'\n")


def test_failure_text_with_a_lone_surrogate_is_printed(capsys):
    class Odd:
        def __eq__(self, other):
            raise ValueError("bad \ud800")
    assert statcells.maxIfs([1], [Odd()], 1) is ERR
    assert capsys.readouterr().out.startswith("Error evaluating MAXIFS function: bad ")


def test_criterion_never_reached_never_fails(capsys):
    # the second pair's bad number is not converted while the first pair fails everywhere
    assert statcells.minIfs(V, C, "zz", V, ">x") == 0
    assert capsys.readouterr().out == ""


def test_ranges_of_other_kinds():
    assert statcells.minIfs(np.array([4.0, 2.0, 9.0]), np.array(["a", "b", "a"]), "a") == 4.0
    assert statcells.maxIfs(range(5), range(5), "<3") == 2
    # a list of rows keeps whole rows as its elements
    assert statcells.maxIfs([[1, 2], [3, 4]], [1, 1], 1) == [3, 4]


def test_first_extreme_wins_and_nan_follows_runtime_order():
    one, one_f = 1, 1.0
    assert statcells.minIfs([one_f, one], [1, 1], 1) is one_f
    assert statcells.maxIfs([one, one_f], [1, 1], 1) is one
    vals = [NAN, 1.0, 3.0]
    assert math.isnan(statcells.minIfs(vals, [1, 1, 1], 1))  # like min(): NaN first stays
    assert statcells.minIfs([3.0, NAN, 1.0], [1, 1, 1], 1) == min([3.0, NAN, 1.0])


# ---------------------------------------------------------------- property test against the model

values = st.one_of(st.integers(-3, 3), st.floats(-5, 5, width=16), st.booleans(), st.none(),
                   st.text(alphabet="ab甲", max_size=2), st.just(NAN), st.sampled_from([DIV0, NA]))
criteria = st.one_of(
    st.sampled_from(["a", "b", "甲", "", ">1", "<2", ">=0", "<=1", "<>1", "=1", ">x", "=0.5", "=", "<>", "=a", "<>b",
                     0, 1, None, True, False, 0.0, NA]),
    st.integers(-2, 2),
)


def _same(a, b):
    return a is b or a == b or (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b))


@settings(max_examples=300, deadline=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture])
@given(data=st.data())
def test_matches_model(data, capsys):
    n = data.draw(st.integers(0, 8))
    vals = data.draw(st.lists(values, min_size=n, max_size=n))
    r1 = data.draw(st.lists(values, min_size=n, max_size=n + data.draw(st.integers(0, 1))))
    c1 = data.draw(criteria)
    extra = []
    if data.draw(st.booleans()):
        extra = [data.draw(st.one_of(st.none(), st.lists(values, min_size=n, max_size=n))), data.draw(criteria)]
    for greatest, f, name in ((False, statcells.minIfs, "MINIFS"), (True, statcells.maxIfs, "MAXIFS")):
        capsys.readouterr()
        got = f(vals, r1, c1, *extra)
        out = capsys.readouterr().out
        try:
            exp = ref.min_max_ifs(greatest, vals, r1, c1, *extra)
        except ref.Failed as e:
            assert got is ERR and out == f"Error evaluating {name} function: {e}\n"
        except ref.ErrorValue as e:
            assert got is e.error and out == f"Error evaluating {name} function: {error_line(e.index, e.error)}\n"
        else:
            assert _same(got, exp) and out == ""


@pytest.mark.parametrize("vals", [
    [[1, [2]], {"a": 1}, object()],
    ["x" * 200_000, np.array([1, 2]), None],
    [10**400, 3j, b"x"],
])
def test_odd_values_never_crash(vals, capsys):
    for f, _, _ in FUNCS:
        for crit in (">1", "a", 1, None, vals[0]):
            r = f(vals, vals, crit)
            assert r is ERR or r == 0 or r in vals or r is vals[0]


def test_object_arrays_are_read_in_place():
    vals = np.array([4.0, "x", 9.0, 2.0, None], dtype=object)
    crit = np.array(["a", "a", "a", "b", "a"], dtype=object)
    assert statcells.maxIfs(vals, crit, "a") == 9.0
    assert statcells.minIfs(vals[::2], crit[::2], "a") == 4.0  # a strided view


@pytest.mark.parametrize("name, greatest", [("vMinIfs", False), ("vMaxIfs", True)])
def test_published_formulas_read_the_host_arrays(name, greatest):
    import vantorui as ui
    col = lambda *v: np.array([[x] for x in v], dtype=object)  # noqa: E731 - a one-column range
    values, cities, counts = col(5.0, 3.0, 8.0, 1.0), col("北京", "北京", "上海", "北京"), col(60.0, None, 70.0, "n/a")
    pick = max if greatest else min
    f = ui.PUBLISHED[name]
    assert f(values, cities, "北京", counts, ">50") == 5.0
    assert f(values, cities, "北京") == pick(5.0, 3.0, 1.0)
    assert f(values, cities, "北京", counts[:0], "x") == pick(5.0, 3.0, 1.0)  # an empty second range is no pair
    block = np.array([[1.0, 7.0], [3.0, None]], dtype=object)
    assert f(block, block.T.copy(), ">0") == pick(1.0, 7.0, 3.0)  # row by row on both sides
    assert f(block.T, block.T, ">2") == pick(3.0, 7.0)          # a transposed view
    assert f([[5.0], [2.0]], [["a"], ["a"]], "a") == pick(5.0, 2.0)  # rows as lists
    assert f(values, cities[:3], "北京") == ERR


# ---------------------------------------------------------------- error values, sealed host arrays

def sealed_column(cells):
    """A range as the host runner hands it (read-only at birth, sealed so)."""
    from vantorhost.run_args import sealed
    a = np.empty((len(cells), 1), dtype=object)
    a[:, 0] = cells
    return sealed(a).reshape(-1)


FORMS = {"list": list, "sealed array": sealed_column}


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("args, least, greatest, at", [
    # an error value among the values at a matching position is the answer (the first one)
    (([5.0, DIV0, 8.0], ["a", "a", "a"], "a"), DIV0, DIV0, 2),
    (([5.0, DIV0, NA], ["a", "a", "a"], "a"), DIV0, DIV0, 2),
    (([5.0, DIV0, 8.0], ["a", "b", "a"], "a"), 5.0, 8.0, None),  # not at a matching position
    # an error value in a criteria range matches no criterion but itself
    (([5.0, 3.0, 8.0], [1.0, DIV0, 2.0], ">0"), 5.0, 8.0, None),
    (([5.0, 3.0, 8.0], [1.0, DIV0, 2.0], "<>5"), 5.0, 8.0, None),
    (([5.0, 3.0, 8.0], [None, DIV0, "x"], "<>"), 8.0, 8.0, None),
    (([5.0, 3.0, 8.0], [1.0, DIV0, NA], DIV0), 3.0, 3.0, None),
    (([5.0, 3.0, 8.0], ["x", DIV0, "x"], "<>x"), 0, 0, None),
])
def test_error_values_in_ranges(form, args, least, greatest, at, capsys):
    vals, crit, c = args
    for f, name, want in ((statcells.minIfs, "MINIFS", least), (statcells.maxIfs, "MAXIFS", greatest)):
        assert _same(f(FORMS[form](vals), FORMS[form](crit), c), want)
        out = capsys.readouterr().out
        assert out == ("" if at is None else f"Error evaluating {name} function: {error_line(at - 1, want)}\n")


kept_values = st.one_of(st.integers(-3, 3).map(float), st.integers(-3, 3), st.booleans(), st.none(),
                        st.text(alphabet="ab甲", max_size=2), st.just(NAN), st.sampled_from([DIV0, NA]))


@settings(max_examples=200, deadline=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture])
@given(data=st.data())
def test_sealed_arrays_answer_as_the_cells_read_one_by_one(data, capsys):
    """Sealed host arrays are read once into typed columns; the answers and printed lines
    are those of the same cells given as lists."""
    n = data.draw(st.integers(0, 8))
    cols = [data.draw(st.lists(kept_values, min_size=n, max_size=n)) for _ in range(3)]
    crits = [data.draw(criteria) for _ in range(2)]
    sealed = [sealed_column(c) for c in cols]
    for f in (statcells._minIfs_cells, statcells._maxIfs_cells):  # as the published formulas call them
        for _ in range(2):  # built, then kept
            want = f(cols[0], cols[1], crits[0], cols[2], crits[1])
            out = capsys.readouterr().out
            assert _same(f(sealed[0], sealed[1], crits[0], sealed[2], crits[1]), want)
            assert capsys.readouterr().out == out
            # the values' own column as the second criteria range
            want = f(cols[0], cols[1], crits[0], cols[0], crits[1])
            out = capsys.readouterr().out
            assert _same(f(sealed[0], sealed[1], crits[0], sealed[0], crits[1]), want)
            assert capsys.readouterr().out == out


def test_text_groups_of_kept_columns_answer_as_the_cells_read_one_by_one(capsys):
    """Many texts, ranges and thresholds over the same sealed columns (more text groups
    than are kept side by side, a group of more than half the column, an error value and
    blanks inside the groups), each asked twice: the answers are those of the lists."""
    texts = [f"类{k}" for k in range(12)]
    n = 240
    cats = [texts[i % 12] if i % 5 else "类0" for i in range(n)]
    vals = [float((i * 37) % 101) for i in range(n)]
    vals[7], vals[30] = None, DIV0
    qty = [None if i % 11 == 0 else float(i % 17) for i in range(n)]
    short = ["类0"] * 7 + ["类1"] * 3  # a group of more than half its column
    columns = {"long": (vals, cats, qty), "short": (vals[:10], short, qty[:10])}
    kept = {k: [sealed_column(c) for c in cols] for k, cols in columns.items()}
    for _ in range(2):
        for name, (v, c, q) in columns.items():
            sv, sc, sq = kept[name]
            for text in texts + ["类x"]:
                for crit in (">5", "<=9", "<>3", "=12"):
                    for f in (statcells._minIfs_cells, statcells._maxIfs_cells):
                        # the criterion's text a new object (as the runner parses it), then the
                        # values' own column as the second criteria range
                        for args, kept_args in (((v, c, text, q, crit), (sv, sc, text, sq, crit)),
                                                ((v, c, text, v, crit), (sv, sc, "".join([text, ""]), sv, crit))):
                            want = f(*args)
                            out = capsys.readouterr().out
                            assert _same(f(*kept_args), want), (name, text, crit)
                            assert capsys.readouterr().out == out


def test_a_kept_column_of_many_texts_finds_each(capsys):
    """A column of a thousand texts, each in two cells, the empty text among them: every
    text (and one no cell holds) picks its own cells, as in the lists."""
    texts = [f"客户{k}" for k in range(1000)] + [""]
    cats = [texts[i % len(texts)] for i in range(2 * len(texts))]
    vals = [float((i * 7919) % 1009) for i in range(len(cats))]
    sv, sc = sealed_column(vals), sealed_column(cats)
    for text in texts[::37] + ["", "客户x"]:
        for crit in ([], [">100"]):
            want = statcells._minIfs_cells(vals, cats, text, *([vals] + crit if crit else []))
            got = statcells._minIfs_cells(sv, sc, "".join([text]), *([sv] + crit if crit else []))
            assert _same(got, want), (text, crit)
    capsys.readouterr()


def test_views_of_one_sealed_block_are_each_read_as_they_are():
    """Views of one sealed block that hold other cells (its first rows, every other row,
    the block itself) are told apart, whichever was kept first, however often they
    alternate."""
    from vantorhost.run_args import sealed
    block = sealed(np.array([[5.0], [3.0], [8.0], [1.0]], dtype=object))
    cats = sealed(np.array([["a"], ["a"], ["b"], ["a"]], dtype=object))
    views = [lambda a: a.reshape(-1), lambda a: a[:2].reshape(-1), lambda a: a[::2].reshape(-1),
             lambda a: a.reshape(-1)[1:]]
    for _ in range(3):
        for view in views:
            v, c = view(block), view(cats)
            want = [min([x for x, k in zip(v.tolist(), c.tolist()) if k == "a" and x > t], default=0) for t in (0, 2)]
            assert [statcells._minIfs_cells(v, c, "a", v, f">{t}") for t in (0, 2)] == want


# Every formula that keeps what it works out from a sealed range, asked of one range:
# each answer changes with any of its three cells.
KEPT_FORMULAS = {
    "minIfs": lambda r: statcells.minIfs(r, r, ">0"),
    "minIfs as published": lambda r: statcells._minIfs_cells(r, r, ">0"),
    "maxIfs as published": lambda r: [statcells._maxIfs_cells(r, r, c) for c in (">0", "<6", "<4")],
    "join": lambda r: textcells.join(",", False, r),
    "xLookup": lambda r: [matchcells.xLookup(v, r, r, "-") for v in (5.0, 3.0, 8.0)],
}


@pytest.mark.parametrize("answer", KEPT_FORMULAS.values(), ids=KEPT_FORMULAS.keys())
def test_no_stale_answer_from_an_array_that_can_change(answer):
    """Only arrays sealed by the host are kept: a read-only array with a view that can
    write, or one whose writing is turned on and off again, is read anew at every call;
    the host's own arrays refuse writing, and their owner, once writing is turned back
    on, is read anew."""
    def check(arr, before):
        got = answer(arr)
        assert got == answer(list(arr))  # the cells as they are now, read one by one
        assert got != before             # the change is seen
        return got

    base = np.array([5.0, 3.0, 8.0], dtype=object)
    view = base[:]
    base.flags.writeable = False  # read-only now, but `view` can still write into it
    for _ in range(3):
        first = check(base, None)
    view[1] = 9.0
    after_view = check(base, first)
    base.flags.writeable = True  # the toggle
    base[0] = 1.0
    base.flags.writeable = False
    check(base, after_view)
    host = sealed_column([5.0, 3.0, 8.0])
    for _ in range(3):
        kept = check(host, None)
    with pytest.raises(ValueError):
        host.flags.writeable = True
    with pytest.raises(ValueError):
        host.setflags(write=True)
    host.base.flags.writeable = True  # the owner's writing turned back on
    host.base[2] = 0.5  # the least cell now lies elsewhere
    check(host, kept)


@pytest.mark.parametrize("answer", KEPT_FORMULAS.values(), ids=KEPT_FORMULAS.keys())
@pytest.mark.parametrize("copy", [
    lambda h: h.copy(),
    lambda h: h.base.copy(),
    lambda h: np.array(h, copy=True),
    lambda h: h.astype(object),
], ids=["copy", "owner's copy", "np.array", "astype"])
def test_a_copy_of_a_sealed_array_is_not_sealed(answer, copy):
    """Only the arrays the host sealed are kept: a copy of one, locked after a view that
    writes into it was taken, is read anew at every call."""
    host = sealed_column([5.0, 3.0, 8.0])
    kept = answer(host)
    c = copy(host)
    w = c[:]
    c.flags.writeable = False
    assert answer(c) == kept
    w[1] = 9.0  # written through the view taken before the lock
    assert answer(c) == answer(list(c.reshape(-1))) != kept
    assert answer(host) == kept  # the host's array is as it was


@pytest.mark.parametrize("make", [
    lambda: np.array([1.0], dtype=object),                                    # writable
    lambda: np.array([[1.0, 2.0]], dtype=object)[0],                          # a view
    lambda: [1.0],                                                            # no array
], ids=["writable", "view", "list"])
def test_only_a_read_only_owning_array_can_be_sealed(make):
    from vantorpy import _convert
    a = make()
    if isinstance(a, np.ndarray) and a.base is not None:
        a.flags.writeable = False
    with pytest.raises(TypeError):
        _convert.seal(a)


def test_a_copy_of_a_sealed_block_is_joined_anew():
    from vantorhost.run_args import sealed
    host = sealed(np.array([["a", "b"]], dtype=object))
    assert textcells.join(",", False, host) == "a,b"
    c = host.copy()
    w = c[:]
    c.flags.writeable = False
    assert textcells.join(",", False, c) == "a,b"
    w[0, 0] = "CHANGED"
    assert textcells.join(",", False, c) == "CHANGED,b"
