"""Every published function that says the block its answer fills (`covers`) keeps to it.

The runner waits for a formula still to come only where its block may reach a cell that
another formula reads (a request among them is sent once, from final values), so a
declaration that is too small is a fault the runner can only refuse at the end. Here each
such function that only works out its value is called, as the runner calls it (its
ranges as sealed arrays, the formula's arguments read from a formula text), over a table
of argument values made from a fixed seed and a few chosen ones; every answer must lie
within the block `run_formulas.covers` works out from that formula's arguments. The
functions that reach beyond the run answer with a status (their blocks are checked through
the runner, in test_run_order.py)."""
import random
import string

import pytest

import vantorui as ui
from vantorhost import addr as A
from vantorhost import formula as F
from vantorhost.run_args import sealed
from vantorhost.run_formulas import covers
from vantorhost.run_write import as_rows, fits

_WORDS = ["甲", "乙", "丙", "a", "B", "abc 12", "x,y", "1/5/2024", "2024-01-05", "http://a.cn", "a@b.cn",
          "  t  ", "6222021234567890128", "110101199003077777", "", "类a", "类b", "###"]


def _cell(r):
    """A random cell value, as the runner passes one."""
    kind = r.random()
    if kind < 0.15:
        return None
    if kind < 0.55:
        return r.choice(_WORDS)
    if kind < 0.65:
        return r.choice([True, False])
    if kind < 0.8:
        return float(r.choice([0, 1, 2, 3, -1, 7, 45000, 45321.5, 1.5]))
    return float(r.randint(-3, 20))


def _block(r, rows, cols, cell=_cell):
    return [[cell(r) for _ in range(cols)] for _ in range(rows)]


def _number_or_empty(r):
    return None if r.random() < 0.3 else float(r.choice([1, 2, 3, 5, 8, 13]))


class Case:
    """One formula: its arguments as the formula writes them (a text of each) and the values
    the runner passes for them."""

    def __init__(self):
        self.texts, self.values = [], []
        self._next_col = 1

    def range(self, cells):
        rows, cols = len(cells), len(cells[0])
        c = self._next_col
        self._next_col += cols + 1
        self.texts.append(f"{A.col_letters(c)}1:{A.col_letters(c + cols - 1)}{rows}")
        self.values.append(cells[0][0] if (rows, cols) == (1, 1) else sealed(cells))
        return self

    def value(self, v):
        """A value written in the formula (a number, a text, TRUE/FALSE) or written as nothing."""
        if v is None:
            self.texts.append("")
        elif isinstance(v, bool):
            self.texts.append("TRUE" if v else "FALSE")
        elif isinstance(v, float):
            self.texts.append(repr(v))
        else:
            self.texts.append('"' + str(v).replace('"', '""') + '"')
        self.values.append(v)
        return self

    def cell(self, r):
        """A one-cell argument: a cell of any value, or a value written in the formula."""
        v = _cell(r)
        return self.range([[v]]) if r.random() < 0.5 or v is None else self.value(v)

    def any(self, r):
        """A cell, or a range of any size (a function of one value refuses it, or answers one value)."""
        return self.range(_block(r, r.randint(1, 5), r.randint(1, 3))) if r.random() < 0.4 else self.cell(r)


def _table(r):
    names = ["部门", "月份", "额"]
    rows = [names] + [[r.choice(["甲", "乙", "丙", None]), r.choice(["一月", "二月"]), _number_or_empty(r)]
                      for _ in range(r.randint(0, 7))]
    return rows


# the arguments of each function, made from a random source: Case -> Case
def _sort(r, c):
    rows, cols = r.randint(1, 7), r.randint(1, 4)
    c.range(_block(r, rows, cols))
    return c.value(float(r.randint(1, cols))).value(r.choice([True, False])).value(
        r.choice([None, float(r.randint(1, cols))])).value(r.choice([True, False]))


def _sort_n(r, c):
    rows, cols = r.randint(1, 8), r.randint(1, 3)
    c.range(_block(r, rows, cols, lambda r: r.choice([1.0, 2.0, "甲", None])))
    return c.value(float(r.randint(1, 9))).value(float(r.randint(0, 3))).value(float(r.randint(1, cols))).value(
        r.choice([True, False])).value(r.choice([None, float(r.randint(1, cols))])).value(r.choice([True, False]))


def _unique(r, c):
    cells = _block(r, r.randint(1, 7), r.randint(1, 4), lambda r: r.choice(["甲", "乙", 1.0, None]))
    return c.range(cells).value(r.choice([True, False])).value(r.choice([True, False]))


def _ifs(r, c):
    n = r.randint(1, 6)
    c.range(_block(r, n, 1, lambda r: _number_or_empty(r))).range(_block(r, n, 1, lambda r: r.choice(["类a", "类b"])))
    return c.value(r.choice(["类a", ">1", "<>类b", ""]))


def _xlookup(r, c):
    n = r.randint(1, 6)
    keys = _block(r, n, 1, lambda r: r.choice(["甲", "乙", 1.0, 2.0]))
    if r.random() < 0.3:  # a range of keys: an answer for each
        c.range(_block(r, r.randint(1, 4), r.randint(1, 3), lambda r: r.choice(["甲", "丙", 1.0, None])))
    else:
        c.value(r.choice(["甲", "丙", 1.0, 1.5]))
    c.range(keys).range(_block(r, n, 1))
    if r.random() < 0.5:
        c.range(_block(r, r.randint(1, 4), r.randint(1, 3)))
    else:
        c.value(r.choice([None, "无", 0.0]))
    return c.value(float(r.choice([0, 1, -1]))).value(float(r.choice([1, 2])))


def _fill_cs(r, c):
    rows, cols = r.randint(2, 8), r.choice([1, 1, 2])
    return c.range(_block(r, rows, cols, lambda r: None if r.random() < 0.3 else float(r.randint(0, 9))))


def _fill_knn(r, c):
    n = r.randint(2, 8)
    c.range(_block(r, n, 1, lambda r: float(r.randint(0, 9))))
    c.range(_block(r, n, 1, lambda r: None if r.random() < 0.3 else float(r.randint(0, 9))))
    return c.value(float(r.randint(1, 3)))


def _split(r, c):
    text = "".join(r.choice(["甲", "乙", ",", " ", "，", "a", "b"]) for _ in range(r.randint(0, 30)))
    return c.value(text).value(r.choice([",", " ", "，, ", "a"])).value(r.choice([True, False])).value(
        r.choice([True, False]))


def _join(r, c):
    return c.value(r.choice(["、", ","])).value(r.choice([True, False])).range(
        _block(r, r.randint(1, 5), r.randint(1, 3)))


def _regex(r, c, n):
    c.value(r.choice(["a1b22c333", "甲乙 丙", "", "x,y"])).value(r.choice([r"\d+", r"(\w)(\d)", "a|b", "[，,]"]))
    if n == 3:
        c.value(r.choice(["", "-", r"\1"]))
    return c


def _group_by(r, c):
    return c.range(_table(r)).value(r.choice(["部门", "部门,月份", "月份"])).value(
        r.choice(["额:sum", "额:count", "额:average,额:max"]))


def _pivot(r, c):
    return c.range(_table(r)).value("部门").value("月份").value("额").value(r.choice(["sum", "count", "max"]))


def _cards(r, c):
    return c.value(r.choice(["6222021234567890128", "4111111111111111", "12", "",
                             "".join(r.choice(string.digits) for _ in range(r.choice([16, 18, 19])))]))


_ARGUMENTS = {
    "vSort": _sort, "vSortN": _sort_n, "vUnique": _unique, "vMinIfs": _ifs, "vMaxIfs": _ifs, "vXLookup": _xlookup,
    "vFillCS": _fill_cs, "vFillKNN": _fill_knn, "vSplit": _split, "vJoin": _join,
    "vRegexExtract": lambda r, c: _regex(r, c, 3), "vRegexMatch": lambda r, c: _regex(r, c, 2),
    "vRegexReplace": lambda r, c: _regex(r, c, 3), "vGroupBy": _group_by, "vPivot": _pivot,
    "vt_validate_bank_card": _cards, "vt_idcard_info": _cards,
}
# functions slow to call (a key pair is made): fewer cases
_FEW = {"vt_GenPubKey": 3, "vt_Encrypt": 3, "vt_Decrypt": 3}
# chosen cases: (function, formula arguments as a list of ("range", cells) / ("value", v))
_CHOSEN = [
    ("vXLookup", [("value", "丙"), ("range", [["甲"], ["乙"]]), ("range", [[1.0], [2.0]]),
                  ("range", [["无", "无"], ["无", "无"], ["无", "无"]])]),
    ("vUnique", [("range", [["甲", "乙", "甲"], [1.0, 2.0, 1.0]]), ("value", True), ("value", False)]),
    ("vSortN", [("range", [[1.0], [1.0], [1.0], [2.0]]), ("value", 1.0), ("value", 1.0), ("value", 1.0)]),
    ("vSplit", [("value", "甲,乙,丙,丁"), ("value", ",")]),
    ("vFillCS", [("range", [[1.0, None], [3.0, 4.0]])]),
    ("vt_validate_bank_card", [("value", "6222021234567890128")]),
    ("vt_idcard_info", [("value", "110101199003077777")]),
]


def _shaped():
    """The published functions with a block of their own that only work out their value."""
    return sorted(name for name, fn in ui.PUBLISHED.items()
                  if getattr(fn, "covers", None) is not None and not getattr(fn, "sends", False))


def _cases(name, fn):
    r = random.Random(f"shapes-{name}")
    make = _ARGUMENTS.get(name)
    most = getattr(fn, "most", 1)
    for _ in range(_FEW.get(name, 60)):
        case = Case()
        if make is not None:
            make(r, case)
        else:  # one value or a range for each argument it takes
            for _ in range(r.randint(getattr(fn, "required", 1), most)):
                case.any(r)
        yield case
    for chosen, args in _CHOSEN:
        if chosen == name:
            case = Case()
            for kind, v in args:
                case.range(v) if kind == "range" else case.value(v)
            yield case


def _size(result):
    rows = as_rows(result)
    if rows is None:
        return 1, 1
    return len(rows), max((len(row) for row in rows), default=0)


@pytest.mark.parametrize("name", _shaped())
def test_answers_lie_within_the_published_block(name):
    fn = ui.PUBLISHED[name]
    for case in _cases(name, fn):
        text = f"={name}({','.join(case.texts)})"
        _, args = F.parse(text)
        block = covers(fn, args)
        assert block is not None, text
        values = list(case.values) + [None] * (getattr(fn, "required", 0) - len(case.values))
        try:
            result = fn(*values)
        except Exception:  # a refusal: an error value in its own cell
            continue
        assert not hasattr(result, "__aiter__") and not hasattr(result, "__await__"), name
        height, width = _size(result)
        assert fits(block, height, width), f"{text}: {height} 行 {width} 列，声明的是 {block}"


def test_every_function_of_one_value_says_so():
    """The data functions that answer one value (a text, a number, a date, TRUE/FALSE) say
    they fill their own cell; those whose answer's size follows their arguments say so."""
    one = {"vUpper", "vLower", "vCapitalize", "vProper", "vStrip", "vAmountCN", "vToDate", "vDaysInMonth",
           "vDaysInYear", "vDayOfWeek", "vWeekOfMonth", "vWeekOfYear", "vQuarter", "vEpochToDate", "vDateDif",
           "vRegexExtract", "vRegexMatch", "vRegexReplace", "vJoin", "vIsURL", "vIsDate", "vIsEmail", "vMinIfs",
           "vMaxIfs"}
    assert {n for n in one if getattr(ui.PUBLISHED[n], "covers", None) != (1, 1)} == set()
    assert ui.PUBLISHED["vSplit"].covers == (None, 1)
    _, args = F.parse("=vSort($A$2:$C$200, 2, TRUE)")
    assert covers(ui.PUBLISHED["vSort"], args) == (199, 3)
    _, args = F.parse("=vXLookup(A1, B1:B9, C1:C9)")  # no value for a key not found: one cell
    assert covers(ui.PUBLISHED["vXLookup"], args) == (1, 1)
    _, args = F.parse("=vXLookup(A1:A4, B1:B9, C1:C9, D1:E2)")  # an answer for each key, or the block given
    assert covers(ui.PUBLISHED["vXLookup"], args) == (4, 2)
    _, args = F.parse("=vFillCS(my_range)")  # a name's cells are known only as it is read
    assert covers(ui.PUBLISHED["vFillCS"], args) == (None, 1)
