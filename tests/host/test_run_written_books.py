"""The values a book holds beside the spreadsheet's own formulas, by the program that
wrote it, through the installed runner as a user starts it (the environment's Python
named by its path, PATH=/usr/bin:/bin). xlsxwriter (and pandas' to_excel through it,
whose texts starting with "=" become formulas) saves 0 beside every formula, or a value
its caller gives, and marks the book to be fully recomputed on opening: the spreadsheet
shows what it computes then, so none of those values is taken, and a formula that reads
one is not computed, its reason saying why the value is not taken and what to do.
openpyxl saves no values (and the same mark); a spreadsheet saves the formulas' values
and no mark, and they are read as they are."""
import os

import openpyxl
import pandas as pd
import pytest
import xlsxwriter
from openpyxl.worksheet.formula import ArrayFormula

from hostrun import give_saved_values, problems, run_host

# the spreadsheet's own formulas (one around a published call, an array formula spilling
# into E2) with the values a spreadsheet saves beside them
OWN = {"B1": ("=A1*2", 2500), "B2": ("=UPPER(A2)", "ABC"), "B3": ('=IFERROR(vUpper(A2),"")', "ABC"),
       "E1": ("=SORT(A1:A2)", 1250)}
# reader -> (formula, the formula cell whose value it reads, its value when that is known)
READERS = {
    "C1": ("=vAmountCN(B1)", "B1", "二千五百"),  # xlsxwriter: 0 (零 if it were taken)
    "C2": ("=vLower(B2)", "B2", "abc"),  # xlsxwriter: the value its caller gave
    "C3": ("=vLower(B3)", "B3", "abc"),
    "C4": ("=vUpper(E2)", "E1", "ABC"),  # the spill of an array formula
}
COMPUTED = {"D1": ("=vUpper(A2)", "ABC")}  # reads none of them
PLAIN = {"A1": 1250, "A2": "abc"}


def _xlsxwriter(path):
    wb = xlsxwriter.Workbook(path)
    ws = wb.add_worksheet("S")
    for coord, value in PLAIN.items():
        ws.write(coord, value)
    for coord, (formula, value) in OWN.items():
        if coord == "E1":
            ws.write_array_formula("E1:E2", "{" + formula + "}")
        elif coord == "B2":  # a value of the writer's own: not what the spreadsheet shows either
            ws.write_formula(coord, formula, None, value)
        else:
            ws.write(coord, formula)
    for coord, (formula, *_) in (READERS | COMPUTED).items():
        ws.write(coord, formula)
    wb.close()


def _pandas(path):
    """The same cells as a table written by pandas (no array formula: a table has none)."""
    cells = PLAIN | {c: f for c, (f, _) in OWN.items() if c != "E1"} | {
        c: f for c, (f, *_) in (READERS | COMPUTED).items() if c != "C4"}
    table = [[cells.get(f"{col}{row}") for col in "ABCD"] for row in (1, 2, 3)]
    pd.DataFrame(table).to_excel(path, sheet_name="S", header=False, index=False, engine="xlsxwriter")


def _openpyxl(path, saved=False):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "S"
    for coord, value in PLAIN.items():
        ws[coord] = value
    for coord, (formula, _) in OWN.items():
        ws[coord] = ArrayFormula("E1:E2", formula) if coord == "E1" else formula
    for coord, (formula, *_) in (READERS | COMPUTED).items():
        ws[coord] = formula
    if saved:
        ws["E2"] = "abc"  # the array formula's spill holds its values too
    wb.save(path)
    if saved:  # as the spreadsheet saves it: the values, and no mark to recompute
        give_saved_values(path, 1, {coord: value for coord, (_, value) in OWN.items()})


# writer -> (book, what the reason says of the value of the formula read)
WRITERS = {
    "xlsxwriter": (_xlsxwriter, "工作簿保存的这个公式的值不可信"),
    "pandas with xlsxwriter": (_pandas, "工作簿保存的这个公式的值不可信"),
    "openpyxl": (_openpyxl, "工作簿没有保存这个公式的值"),
    "saved by a spreadsheet": (lambda path: _openpyxl(path, saved=True), None),
}


@pytest.fixture(scope="module", params=sorted(WRITERS))
def run(request, tmp_path_factory):
    folder = tmp_path_factory.mktemp("written")
    make, said = WRITERS[request.param]
    make(str(folder / "book.xlsx"))
    proc, out = run_host(folder / "book.xlsx", folder, "--strict", env=dict(os.environ, PATH="/usr/bin:/bin"))
    return request.param, said, proc, openpyxl.load_workbook(out)["S"]


@pytest.mark.parametrize("coord", sorted(READERS))
def test_a_formula_reads_a_saved_value_only_from_a_book_a_spreadsheet_saved(run, coord):
    writer, said, proc, ws = run
    formula, origin, value = READERS[coord]
    if writer == "pandas with xlsxwriter" and origin == "E1":
        pytest.skip("a table written by pandas holds no array formula")
    reason = problems(proc).get(coord)
    if said is None:  # read as the book holds it
        assert reason is None and ws[coord].value == value, (formula, ws[coord].value, reason)
        return
    assert reason is not None, (formula, ws[coord].value)
    # each formula as the spreadsheet shows it, also where the file holds the mark of a newer
    # function (xlsxwriter writes SORT as the spreadsheet saves it: _xlfn._xlws.SORT)
    name, shown = f"S!{origin}", OWN[origin][0]
    assert f"{name} 是由电子表格程序计算的公式 {shown}，{said}" in reason \
        or f"在 {name} 的公式 {shown} 溢出的区域里，{said}" in reason, reason
    marked = "工作簿标明了打开时重新计算全部公式" in reason
    assert marked == said.endswith("不可信"), reason
    assert f"请在电子表格程序中打开工作簿并保存一次（用 LibreOffice 时先按 Ctrl+Shift+F9 重新计算全部公式），或在 {name} " in reason, \
        reason
    assert ws[coord].value == formula and "未计算" in ws[coord].comment.text, (ws[coord].value, ws[coord].comment)


def test_a_formula_around_a_call_keeps_only_a_value_a_spreadsheet_saved(run):
    writer, said, proc, ws = run
    formula, value = OWN["B3"]
    if said is None:
        assert ws["B3"].value == value
    else:  # never the writer's 0: the formula stays, for the spreadsheet to compute
        assert ws["B3"].value == formula and "工作簿没有保存它可用的值" in ws["B3"].comment.text, ws["B3"].value
    for coord, (formula, value) in COMPUTED.items():  # the others are computed whatever wrote the book
        assert ws[coord].value == value, (formula, ws[coord].value)
    summary = proc.stdout.strip().splitlines()[-1]
    if said is None:
        assert "读的单元格" not in summary and proc.returncode == 0, summary
    else:
        readers = sum(1 for _, origin, _ in READERS.values() if writer != "pandas with xlsxwriter" or origin != "E1")
        assert f"其中 {readers} 个读的单元格{'保存的值不可信' if said.endswith('不可信') else '没有保存的值'}" in summary, summary
        assert proc.returncode == 1, summary  # --strict: the copy is not whole
