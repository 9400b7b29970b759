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
"""
import math
import os
import random
from decimal import ROUND_HALF_UP, Decimal

import openpyxl
import pytest

import vantorui as ui
from hostrun import run_host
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


@pytest.mark.parametrize("form", [native.cell_text, ui._cell_text, native.text, ui._py_text],
                         ids=["native cell", "python cell", "native TEXT", "python TEXT"])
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
    assert native.cell_text(value) == text == ui._cell_text(value) == ui.TEXT(value)


def test_native_and_python_forms_agree_on_random_doubles():
    rng = random.Random(5)
    for _ in range(20000):
        kind = rng.randrange(3)
        if kind == 0:
            v = rng.uniform(-1, 1) * 10.0 ** rng.randrange(-30, 30)
        elif kind == 1:
            v = round(rng.uniform(-1e6, 1e6), rng.randrange(0, 12))
        else:
            v = rng.randrange(-10 ** 18, 10 ** 18) / 10.0 ** rng.randrange(0, 20)
        got = native.cell_text(v)
        assert got == ui._general(v), v
        assert len(got.lstrip("-").split("E")[0].replace(".", "").lstrip("0")) <= 15
        back = float(got)
        assert back == v or math.isclose(back, v, rel_tol=1e-14), (v, got)


def test_a_text_formula_shows_the_numbers_as_the_sheet_does(tmp_path):
    """vUpper of number cells, evaluated by the host runner through the entry script."""
    cases = test_issue_examples.pytestmark[0].args[1]
    wb = openpyxl.Workbook()
    ws = wb.active
    for i, (value, _) in enumerate(cases, 1):
        ws.cell(i, 1, value)
        ws.cell(i, 2, f"=vUpper(A{i})")
    proc, out = run_host(wb, tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    got = openpyxl.load_workbook(out).active
    assert [got.cell(i, 2).value for i in range(1, len(cases) + 1)] == [t.upper() for _, t in cases]


def test_the_runner_joins_numbers_in_the_same_form():
    # `">"&G5` in a formula: the stand-in host joins a number as the spreadsheet shows it,
    # the same text the entry script gives a number passed to a text argument
    from vantorhost.run_args import general_text
    rng = random.Random(7)
    values = [v for v, _ in calc_table()] + [rng.uniform(-1, 1) * 10.0 ** rng.randrange(-30, 30) for _ in range(2000)]
    for v in values:
        assert general_text(v) == native.cell_text(v), v
    assert general_text(float("nan")) == "#NUM!" and general_text(True) == "TRUE" and general_text(None) == ""
