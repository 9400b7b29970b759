"""Numbers reach text arguments as the spreadsheet's general format shows them: at most
15 significant digits, no trailing zeros, the scientific form for large magnitudes and
for small numbers whose digits would need more than 20 decimals.

The reference is LibreOffice Calc's own =TEXT(value; "General"), recorded for a table of
values by scripts/calc-general-table.py into calc_general.tsv. Two of Calc's forms are
not ours, and each is checked exactly through `calc_form`:
- above 1E+15 Calc pads the mantissa to 14 decimals ("1.00000000000000E+21"); we
  write "1E+21", as Calc's cells and Excel show it;
- a small number whose 15 digits need more than 20 decimals is cut by Calc to 20
  decimals ("0.00000000000000000009" for 8.98338816006305E-20, "0" or "-0" below
  5E-21); we keep its digits in the scientific form.

The form lives once, natively (vantorpy._convert.general); the entry script's text
conversions and the host runner's joins (`">"&G5`) and reasons call it.
"""
import math
import os
import random
from decimal import ROUND_HALF_UP, Context, Decimal

import openpyxl
import pytest

import vantorui as ui
from hostrun import run_host
from vantorhost.run_args import general_text
from vantorpy import _convert as native

HERE = os.path.dirname(os.path.abspath(__file__))


def calc_table():
    rows = []
    with open(os.path.join(HERE, "calc_general.tsv"), encoding="utf-8") as f:
        for line in f:
            if not line.startswith("#"):
                value, text = line.rstrip("\n").split("\t")
                rows.append((float(value), text))
    return rows


def calc_form(ours):
    """Our general text written as Calc's TEXT(…; "General") writes the same number."""
    if "E" not in ours:
        return ours
    mantissa, exp = ours.split("E")
    if int(exp) > 0:
        whole, _, frac = mantissa.partition(".")
        return f"{whole}.{(frac + '0' * 14)[:14]}E{exp}"
    cut = Decimal(ours).quantize(Decimal("1e-20"), rounding=ROUND_HALF_UP)
    return format(cut, "f").rstrip("0").rstrip(".")


def test_calc_table_is_there_and_wide():
    rows = calc_table()
    assert len(rows) > 200
    texts = [t for _, t in rows]
    assert "1.23456789012346E+17" in texts and "0.8" in texts and "1000000000000000" in texts


def reference_general(d):
    """The rule worked out in decimal arithmetic, apart from the native digit handling:
    the shortest decimal of the value rounded half up to 15 significant digits."""
    if d == 0:
        return "0"
    ctx = Context(prec=15, rounding=ROUND_HALF_UP)
    q = ctx.plus(Decimal(repr(abs(d)))).normalize(ctx)
    digits = "".join(map(str, q.as_tuple().digits))
    exp = q.adjusted()
    sign = "-" if d < 0 else ""
    if abs(d) > 1e15 or (exp < 0 and len(digits) - exp - 1 > 20):
        mantissa = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
        return f"{sign}{mantissa}E{'-' if exp < 0 else '+'}{abs(exp):02d}"
    if exp >= 0:
        whole = exp + 1
        return sign + (digits.ljust(whole, "0") if len(digits) <= whole else digits[:whole] + "." + digits[whole:])
    return f"{sign}0.{'0' * (-exp - 1)}{digits}"


# every place a number becomes its general text: the native form itself, a cell's text,
# the TEXT conversion (native, and the entry script's Python stand-by) and the runner's join
FORMS = [native.general, native.cell_text, ui._cell_text, native.text, ui._py_text, general_text]
FORM_IDS = ["native general", "native cell", "python cell", "native TEXT", "python TEXT", "runner join"]


def test_the_callers_use_the_native_form():
    assert ui._general is native.general


@pytest.mark.parametrize("form", FORMS, ids=FORM_IDS)
def test_every_value_of_the_table_as_calc_writes_it(form):
    wrong = [(v, t, form(v)) for v, t in calc_table() if calc_form(form(v)) != t]
    assert not wrong


@pytest.mark.parametrize("value, text", [
    (0.1 + 0.7, "0.8"),
    (1 / 3, "0.333333333333333"),
    (1.234567890123457e17, "1.23456789012346E+17"),
    (1e21, "1E+21"),
    (5.0, "5"),
    (-0.0, "0"),
    (1e15, "1000000000000000"),
    (999999999999999.6, "1000000000000000"),
    (1e-5, "0.00001"),
    (1e-15, "0.000000000000001"),
    (8.983388160063053e-20, "8.98338816006305E-20"),
    (-7.9e-22, "-7.9E-22"),
    (69.92898824060275, "69.9289882406028"),  # the typed decimal rounded half up
    (12345678901234567890.0, "1.23456789012346E+19"),
])
def test_issue_examples(value, text):
    assert [form(value) for form in FORMS] == [text] * len(FORMS)
    assert ui.TEXT(value) == text


def test_the_native_form_agrees_with_decimal_arithmetic_on_random_doubles():
    rng = random.Random(5)
    for _ in range(20000):
        kind = rng.randrange(3)
        if kind == 0:
            v = rng.uniform(-1, 1) * 10.0 ** rng.randrange(-30, 30)
        elif kind == 1:
            v = round(rng.uniform(-1e6, 1e6), rng.randrange(0, 12))
        else:
            v = rng.randrange(-10 ** 18, 10 ** 18) / 10.0 ** rng.randrange(0, 20)
        got = native.general(v)
        assert got == reference_general(v), v
        assert len(got.lstrip("-").split("E")[0].replace(".", "").lstrip("0")) <= 15
        back = float(got)
        assert back == v or math.isclose(back, v, rel_tol=1e-14), (v, got)


def test_a_text_formula_shows_the_numbers_as_the_sheet_does(tmp_path):
    """vUpper of number cells, evaluated by the host runner through the entry script:
    the cell passed as it is (the entry script's conversion) and joined into a text by
    the formula (the runner's join)."""
    cases = test_issue_examples.pytestmark[0].args[1]
    wb = openpyxl.Workbook()
    ws = wb.active
    for i, (value, _) in enumerate(cases, 1):
        ws.cell(i, 1, value)
        ws.cell(i, 2, f"=vUpper(A{i})")
        ws.cell(i, 3, f'=vUpper("<"&A{i}&">")')
    proc, out = run_host(wb, tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    got = openpyxl.load_workbook(out).active
    rows = range(1, len(cases) + 1)
    assert [got.cell(i, 2).value for i in rows] == [t.upper() for _, t in cases]
    assert [got.cell(i, 3).value for i in rows] == [f"<{t.upper()}>" for _, t in cases]


@pytest.mark.parametrize("value, text", [
    (float("nan"), "#NUM!"), (math.inf, "#NUM!"), (-math.inf, "#NUM!"),
    (True, "TRUE"), (False, "FALSE"), (None, ""), ("1.50", "1.50"),
    (7, "7"), (10 ** 20, "1E+20"), (-(2 ** 53) - 1, "-9.00719925474099E+15"),
])
def test_the_runner_joins_other_values(value, text):
    # `">"&G5` in a formula: a whole number joins in the general form of its value, a
    # value no cell holds as the error the spreadsheet gives
    assert general_text(value) == text
