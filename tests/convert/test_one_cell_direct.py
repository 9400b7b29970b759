"""One-cell formulas published with a direct path (vRegexExtract, vDateDif): the host's
call gives what the converters and the target give, errors included, for every kind of
argument; only calls the converters would leave unchanged skip them."""
import numpy as np
import pytest

import vantorui as ui
from vantorpy import _convert as native


def outcome(f, *args):
    try:
        return ("ok", f(*args))
    except Exception as e:
        return (type(e).__name__, str(e))


def converted(name, *args):
    """The formula as the converters make it: convert every argument, then the target."""
    row, target = ui.FORMULAS[name], ui.PUBLISHED[name].target
    lead, values = ui._converter(row, target)(args)
    return target(*lead, *values)


class Text(str):
    pass


TEXTS = ["订单12-批7 备注x", "", "no digits", 12.0, 3.5, None, True, Text("a1b2"), np.array([["x9y"]], dtype=object),
         np.array([["1", "2"]], dtype=object), ["k5"], "\\d+", "(\\w)(\\d)", "[", ","]


@pytest.mark.parametrize("args", [(t, p) for t in TEXTS for p in ("\\d+", "(\\w)(\\d)", None, 5.0, Text("\\d"), "[")]
                         + [(t, "\\d+", sep) for t in TEXTS[:8] for sep in (",", ";", None, 1.0, "")]
                         + [(), ("a",), ("a", "b", "c", "d")])
def test_regex_extract(args):
    assert outcome(ui.PUBLISHED["vRegexExtract"], *args) == outcome(converted, "vRegexExtract", *args)


DATES = [45000.0, 45000, 45000.5, 60.0, 0.0, None, "2024-01-31", True, np.array([[45000.0]], dtype=object),
         [[45001.0]], "x"]


@pytest.mark.parametrize("args", [(a, b, u) for a in DATES for b in (45031.0, "2024-03-01") for u in ("M", "MD", None, 1.0, "Q")]
                         + [(45000.0, 45100.0), (45000.0,), (1.0, 2.0, "D", 4)])
def test_date_dif(args):
    assert outcome(ui.PUBLISHED["vDateDif"], *args) == outcome(converted, "vDateDif", *args)


def test_the_direct_callable():
    calls = []
    f = native.at_once(lambda *a: ("target", a), lambda args: calls.append(args) or "converted", 2, (True, False, True))
    assert f("a", 1.0) == ("target", ("a", 1.0))
    assert f("a", [1], "c") == ("target", ("a", [1], "c"))
    assert f(Text("a"), 1.0) == "converted" and f("a", None) == "converted" and f("a") == "converted"
    assert f("a", 1, "c", "d") == "converted" and f("a", 1, 2) == "converted"
    assert calls == [(Text("a"), 1.0), ("a", None), ("a",), ("a", 1, "c", "d"), ("a", 1, 2)]
    with pytest.raises(TypeError, match="keyword"):
        f("a", 1.0, x=1)
    f.__name__, f.target = "vTest", len
    assert (f.__name__, f.target, repr(f)) == ("vTest", len, "<worksheet function vTest>")
    with pytest.raises(ValueError):
        native.at_once(len, len, 3, (True, True))
    published = ui.PUBLISHED["vRegexExtract"]
    assert published.__name__ == "vRegexExtract" and published.target is ui.LOADED["textcells"].regexExtract


@pytest.mark.parametrize("args", [(45000.0, 45100.5, u) for u in ("M", "D", "MD", "YM", "YD", "Y", "Q", "m", "MDX", "Ｍ")]
                         + [(45000.0, 45100.0), (45000.0,), (45000.0, 45100.0, 1), (45000.0, 45100.0, None),
                            (45000.0, 45100.0, "M", 1), ("2024-01-31", 45400, "M"), (60.0, 45100.0, "M")])
def test_the_per_cell_entry_of_date_dif(args):
    from vantorpy import datecells
    assert outcome(datecells._dateDif_cell, *args) == outcome(datecells.dateDif, *args)


@pytest.mark.parametrize("args", [("a1b22", "\\d+", ","), ("k1=v1", "(\\w+)=(\\w+)", ";"), ("", "x", ","), ("a", "[", ","),
                                  ("a1", "\\d", Text(",")), (Text("a1"), "\\d", ","), ("a1", "\\d"), ("a1",),
                                  (5, "\\d", ","), ("a1", "\\d", ",", 1), (None, "\\d", ",")])
def test_the_per_cell_entry_of_regex_extract(args):
    from vantorpy import textcells
    assert outcome(textcells._regexExtract_cell, *args) == outcome(textcells.regexExtract, *args)
