"""Arguments as the runner reads them, through the real runner and the repository's
entry script: error values in argument cells, texts joined with `&`, and published
calls with a spreadsheet expression inside."""
import datetime as dt
import re

import openpyxl
import pytest

from hostrun import run_host

DATA = {"A2": "#N/A", "A3": "#VALUE!", "A4": "plain", "G5": 10, "G6": 0.1 + 0.2, "G7": True,
        "G8": 1234567890123456, "G9": dt.datetime(2024, 3, 5), "G10": 1 / 3,
        "D2": 5, "D3": 7, "D4": 12, "E2": "a", "E3": "b", "E4": "a"}

# cell -> (formula, the value the copy shows, the start of the comment's error line or None)
CASES = {
    # an error value in an argument cell: the formula gives that error, naming the cell
    "B2": ("=vLower(A2)", "#N/A", "vLower was not called: its argument A2 holds #N/A (from 数据!A2)"),
    "B3": ('=vRegexExtract(A2, "[A-Z]")', "#N/A", "vRegexExtract was not called: its argument A2 holds #N/A"),
    "B4": ("=vt_Decrypt(A3)", "#VALUE!", "vt_Decrypt was not called: its argument A3 holds #VALUE! (from 数据!A3)"),
    "B5": ('=vUpper("a"&A2)', "#N/A", "vUpper was not called: its argument A2 holds #N/A"),
    "B6": ("=vUpper(A4)", "PLAIN", None),
    # texts joined with &, as the spreadsheet makes them
    "C2": ('=vUpper(">"&G5)', ">10", None),
    "C3": ('=vUpper("x"&G6 & "|" & G7&"|"&H1&"|"&1.50)', "X0.3|TRUE||1.5", None),
    "C4": ('=vUpper(G8&"/"&G9&"/"&G10)', "1.23456789012346E+15/45356/0.333333333333333", None),
    "C5": ('=vMaxIfs($D$2:$D$4, $D$2:$D$4, "<"&G5)', 7, None),
    "C6": ('=vMaxIfs($D$2:$D$4, $E$2:$E$4, E2&"")', 12, None),
}
# a published call with a spreadsheet function inside, or around it: its saved value stays
LEFT_ALONE = {"F2": "=vUpper(TRIM(A4))", "F3": '=IFERROR(vUpper(A4), "")', "F4": "=vUpper(A4 B4)"}
REFUSED = {"F5": ('=vUpper("a"&D2:D4)', "#VALUE!", "malformed formula"),
           "F6": ("=vUpper(A4", "#VALUE!", "malformed formula")}


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    folder = tmp_path_factory.mktemp("args")
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "数据"
    for coord, value in DATA.items():
        ws[coord] = value
    for coord, (formula, *_) in {**CASES, **REFUSED}.items():
        ws[coord] = formula
    for coord, formula in LEFT_ALONE.items():
        ws[coord] = formula
    proc, out = run_host(wb, folder)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc, openpyxl.load_workbook(out)["数据"]


@pytest.mark.parametrize("coord", sorted({**CASES, **REFUSED}))
def test_values_and_reasons(run, coord):
    proc, ws = run
    formula, value, reason = {**CASES, **REFUSED}[coord]
    cell = ws[coord]
    assert cell.value == value, (coord, cell.value, cell.comment and cell.comment.text)
    assert f"formula: {formula}" in cell.comment.text
    if reason is None:
        assert "error:" not in cell.comment.text, cell.comment.text
    else:
        assert f"error: {reason}" in cell.comment.text, cell.comment.text
        assert f"数据!{coord}: {reason}" in proc.stderr


def test_expressions_around_or_inside_a_call_are_left_alone_and_counted(run):
    proc, ws = run
    for coord, formula in LEFT_ALONE.items():
        cell = ws[coord]
        assert "left alone" in cell.comment.text and formula in cell.comment.text, coord
        assert f"数据!{coord}" not in proc.stderr  # not a problem
    summary = proc.stdout.strip().splitlines()[-1]
    found = len(CASES) + len(REFUSED) + len(LEFT_ALONE)
    errors = sum(1 for _, v, r in [*CASES.values(), *REFUSED.values()] if r)
    assert re.search(rf"{found} formulas: {found - errors - len(LEFT_ALONE)} evaluated, {errors} gave an error "
                     rf"value, {len(LEFT_ALONE)} left alone \({len(LEFT_ALONE)} of them keep their saved value\); "
                     "saved ", summary), summary


def test_a_range_holding_an_error_is_passed_as_its_values(tmp_path):
    wb = openpyxl.Workbook()
    ws = wb.active
    for coord, value in {"A1": 3, "A2": "#N/A", "A3": 1, "B1": "=vSort(A1:A3)"}.items():
        ws[coord] = value
    proc, out = run_host(wb, tmp_path)
    assert "was not called" not in proc.stderr, proc.stderr
