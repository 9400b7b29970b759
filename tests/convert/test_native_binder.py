"""The native formula binder gives what the entry script's Python binding gives: the
same values, the same refusals (type and text), for right and wrong argument lists."""
import random

import numpy as np
import pytest

import vantorui as ui

PURE = ["vUpper", "vLower", "vStrip", "vProper", "vAmountCN", "vRegexMatch", "vRegexReplace", "vSplit",
        "vJoin", "vXLookup", "vIsEmail", "vDateDif", "vEpochToDate", "vMinIfs"]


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


def test_refusals_name_the_formula_and_the_argument():
    with pytest.raises(ui.ConversionError, match=r"^vAmountCN: argument 1: a whole number is needed, got the text 'x'$"):
        ui.PUBLISHED["vAmountCN"]("x")
    with pytest.raises(ui.ConversionError, match=r"^vUpper takes 1 argument \(text\); the formula gives 2$"):
        ui.PUBLISHED["vUpper"]("a", "b")
    with pytest.raises(TypeError):
        ui.PUBLISHED["vUpper"](text="a")  # the host gives positions only
