"""The runner's words as a newcomer reads them, through the installed runner as a user starts
it (PATH=/usr/bin:/bin): the summary line counts the spreadsheet's own formulas (SUM,
INDEX/MATCH…), which the runner leaves to the spreadsheet, apart from the add-in's formulas
it did not compute, in books written by openpyxl and xlsxwriter; a cell is named as the
spreadsheet names it, its sheet's name in quotes where it needs them, on the console and in
the comments of the copy."""
import os

import openpyxl
import pytest

from hostrun import run_host, sheets_book, write_book

PLAIN = {"A1": 2, "A2": 3, "A3": "张三", "B1": "x"}
OWN = {"C1": "=SUM(A1:A2)", "C2": '=IFERROR(INDEX(A1:A3,MATCH("张三",A3:A3,0)),"")', "C3": "=A1*2"}
COMPUTED = {"D1": "=vUpper(B1)", "D2": '=vLower("Q")'}
READERS = {"E1": "=vAmountCN(C1)", "E2": "=vUpper(C3)"}  # read a formula of the spreadsheet's own


# writer -> why the readers are not computed, as the summary says it
WRITERS = {"openpyxl": "读的单元格没有保存的值", "xlsxwriter": "读的单元格保存的值不可信"}


@pytest.mark.parametrize("writer", WRITERS)
def test_the_summary_counts_the_spreadsheets_own_formulas_apart(tmp_path, writer):
    why = WRITERS[writer]
    path = write_book(str(tmp_path / "in.xlsx"), writer, {"S": PLAIN | OWN | COMPUTED | READERS})
    proc, _ = run_host(path, tmp_path, env=dict(os.environ, PATH="/usr/bin:/bin"))
    found = len(OWN) + len(COMPUTED) + len(READERS)
    assert proc.stdout.strip().splitlines()[-1].startswith(
        f"vantorhost：共 {found} 个公式：{len(COMPUTED)} 个已计算，0 个得到错误值，"
        f"{len(OWN)} 个是电子表格程序自己的公式（留给它计算），"
        f"{len(READERS)} 个未计算（其中 {len(READERS)} 个{why}）；已保存到 "), proc.stdout


# sheet name -> as the spreadsheet writes it before "!"
SHEETS = {"my data": "'my data'", "2024": "'2024'", "A1": "'A1'", "数据": "数据", "it's": "'it''s'",
          "Sheet1": "Sheet1", "R2C3": "'R2C3'"}


def test_a_cell_is_named_with_its_sheet_quoted_as_the_spreadsheet_quotes_it(tmp_path):
    # an error value in D7 of each sheet, which the formula reading it names
    wb = sheets_book({title: {"D7": "#DIV/0!", "A1": "=vUpper(D7)"} for title in SHEETS})
    proc, out = run_host(wb, tmp_path, env=dict(os.environ, PATH="/usr/bin:/bin"))
    got = openpyxl.load_workbook(out)
    for title, quoted in SHEETS.items():
        line = next((line for line in proc.stderr.splitlines() if line.startswith(f"{quoted}!A1: ")), None)
        assert line is not None and f"的单元格 {quoted}!D7 是错误值 #DIV/0!" in line, (title, proc.stderr)
        assert line.endswith(f"请先改正 {quoted}!D7"), line
        assert f"{quoted}!D7" in got[title]["A1"].comment.text and got[title]["A1"].value == "#DIV/0!"
