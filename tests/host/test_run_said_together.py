"""Many cells that fail for one kind of cause, each for a cause of its own (its own cell
without a saved value, its own error value, its own ranges of different sizes, a sheet that
is not there, a formula left to the spreadsheet with its saved error value, the error values
of a spill), through the installed runner as a user starts it (PATH=/usr/bin:/bin): the
console says the first few in full and the rest once, with their count and the first cells;
a few more are still said one by one; each cell's note keeps its own reason; error values
of a spill that is computed again are not said at the end."""
import os
import re
import textwrap

import openpyxl
import pytest

from hostrun import give_saved_values, run_host, sheets_book

ROWS = 40
FULL = 3  # the cells of a kind said in full at once

# case -> (the cells of row r, the reader's column, what the line for the rest says of them,
# the part of the reader's note in row r that is its own)
CASES = {
    "each reads its own formula without a value": (
        lambda r: {f"E{r}": r, f"F{r}": 2, f"G{r}": f"=E{r}*F{r}", f"H{r}": f"=vUpper(G{r})"}, "H",
        "同样因为读的单元格没有保存的值而没有计算", lambda r: f"=E{r}*F{r}"),
    "each reads its own error value": (
        lambda r: {f"G{r}": "#N/A", f"H{r}": f"=vUpper(G{r})"}, "H",
        "同样因为读到的单元格是错误值而得到错误值", lambda r: f"S!G{r} 是错误值 #N/A"),
    "each reads one error value": (
        lambda r: {"G1": "#DIV/0!", f"H{r}": "=vUpper($G$1)"}, "H",
        "同样因为读到 S!G1 的错误值而得到错误值", lambda r: "S!G1 是错误值 #DIV/0!"),
    "each pairs its own ranges of different sizes": (
        lambda r: {f"E{r}": r, f"F{r}": 2, f"H{r}": f'=vMaxIfs(E{r}:E{r + 2},F{r}:F{r + 1},">0")'}, "H",
        "同样因为两个参数的区域大小不同而得到错误值", lambda r: f"F{r}:F{r + 1}"),
    # not computed, kept as a formula: named as the summary counts it, none of them an error
    "each is an expression around or inside a call": (
        lambda r: {f"A{r}": "a", f"H{r}": f'=IFERROR(vUpper(A{r}),"")' if r % 2 else f"=vUpper(TRIM(A{r}))"}, "H",
        "同样没有计算", lambda r: "它不只是一次加载项函数调用（vUpper 的外面或里面还有表达式）"),
    "each reads a sheet that is not there": (
        lambda r: {f"H{r}": f"=vUpper(旧表!A{r})"}, "H",
        "同样因为工作簿里没有工作表 '旧表' 而得到错误值", lambda r: f"旧表!A{r}"),
}


def _cells(case, rows=ROWS):
    make = CASES[case][0]
    cells = {}
    for r in range(1, rows + 1):
        cells.update(make(r))
    return cells


def _lines(proc, column):
    """The console's lines of the cells of a column, and its lines for many cells at once."""
    own = [ln for ln in proc.stderr.splitlines() if re.match(rf"S!{column}\d+: ", ln)]
    together = [ln for ln in proc.stderr.splitlines() if ln.startswith("vantorhost：另有")]
    return own, together


@pytest.mark.parametrize("case", CASES)
def test_many_cells_failing_for_one_kind_of_cause_are_said_once(tmp_path, case):
    _, column, why, own = CASES[case]
    proc, out = run_host(sheets_book({"S": _cells(case)}), tmp_path, "--quiet",
                         env=dict(os.environ, PATH="/usr/bin:/bin"))
    lines, together = _lines(proc, column)
    assert [ln.split(":")[0] for ln in lines] == [f"S!{column}{r}" for r in range(1, FULL + 1)], proc.stderr
    firsts = "、".join(f"S!{column}{r}" for r in range(FULL + 1, FULL + 6))
    assert together == [f"vantorhost：另有 {ROWS - FULL} 个公式{why}：{firsts} 等（各自的原因写在副本中它们的批注里）"], \
        proc.stderr
    copy = openpyxl.load_workbook(out)["S"]
    for r in (FULL + 1, ROWS):  # each note keeps its own reason
        assert own(r) in copy[f"{column}{r}"].comment.text, (r, copy[f"{column}{r}"].comment.text)


def test_a_few_more_are_still_said_one_by_one(tmp_path):
    rows = FULL + 4
    proc, out = run_host(sheets_book({"S": _cells("each reads its own error value", rows)}), tmp_path, "--quiet",
                         env=dict(os.environ, PATH="/usr/bin:/bin"))
    lines, together = _lines(proc, "H")
    assert sorted(ln.split(":")[0] for ln in lines) == sorted(f"S!H{r}" for r in range(1, rows + 1)), proc.stderr
    assert not together, proc.stderr


def test_ten_thousand_readers_of_their_own_unsaved_cells_print_a_few_lines(tmp_path):
    rows = 10000
    proc, out = run_host(sheets_book({"S": _cells("each reads its own formula without a value", rows)}), tmp_path,
                         "--quiet", env=dict(os.environ, PATH="/usr/bin:/bin"))
    assert len(proc.stderr.splitlines()) == FULL + 1 and len(proc.stdout.splitlines()) == 1, \
        (proc.stderr[-2000:], proc.stdout)
    assert f"另有 {rows - FULL} 个公式同样因为读的单元格没有保存的值而没有计算" in proc.stderr
    assert f"其中 {rows} 个读的单元格没有保存的值" in proc.stdout, proc.stdout
    last = openpyxl.load_workbook(out)["S"][f"H{rows}"].comment.text
    assert f"S!G{rows}" in last and f"=E{rows}*F{rows}" in last, last


def test_formulas_kept_with_their_saved_error_values_are_said_once(tmp_path):
    """A book saved by another spreadsheet program, with #NAME? beside each formula that
    holds an add-in call inside an expression (the run leaves it to the spreadsheet)."""
    wb = sheets_book({"S": {f"A{r}": f'=vupper(B{r})&"x"' for r in range(1, ROWS + 1)}})
    path = tmp_path / "saved.xlsx"
    wb.save(path)
    give_saved_values(path, 1, {f"A{r}": "#NAME?" for r in range(1, ROWS + 1)})
    proc, out = run_host(path, tmp_path, "--quiet", env=dict(os.environ, PATH="/usr/bin:/bin"))
    lines, together = _lines(proc, "A")
    assert len(lines) == FULL and len(together) == 1, proc.stderr
    assert together[0].startswith(f"vantorhost：另有 {ROWS - FULL} 个公式同样留给电子表格程序计算，副本里仍是保存时的错误值："
                                  f"S!A{FULL + 1}、"), together
    note = openpyxl.load_workbook(out)["S"][f"A{ROWS}"].comment.text
    assert "保存时的错误值 #NAME?" in note and f'=vupper(B{ROWS})&"x"' in note, note


ENTRY = textwrap.dedent('''
    import xloil as xlo

    @xlo.func
    def t_nas(cells):
        # "k", then a row for each cell of the range: its text, or #N/A where it is empty
        return [["k"]] + [[row[0] if row[0] else xlo.CellError.NA] for row in cells]

    @xlo.func
    def t_column(text):
        return [[part] for part in text.split(",")]
''')


@pytest.mark.parametrize("filled", [False, True], ids=["stays empty", "filled later by a spill"])
def test_the_error_values_of_a_spill_are_said_once(tmp_path, filled):
    """A1 spills an #N/A for each empty cell of C2:C41; C1's spill, when there is one, fills
    them after A1 was computed: A1 is computed again, and the error values it gave first
    are gone (the few said are said to be, the rest never are)."""
    entry = tmp_path / "entry.py"
    entry.write_text(ENTRY, encoding="utf-8")
    cells = {"A1": f"=t_nas(C2:C{ROWS + 1})"}
    if filled:
        cells["C1"] = '=t_column("' + ",".join(f"v{r}" for r in range(1, ROWS + 2)) + '")'
    proc, out = run_host(sheets_book({"S": cells}), tmp_path, "--entry", str(entry), "--strict", "--quiet",
                         env=dict(os.environ, PATH="/usr/bin:/bin"))
    lines, together = _lines(proc, "A")
    assert [ln.split(":")[0] for ln in lines] == [f"S!A{r}" for r in range(2, FULL + 2)], proc.stderr
    copy = openpyxl.load_workbook(out)["S"]
    if filled:
        assert not together and f"  S!A1：上面它溢出的单元格中的 {FULL} 个错误值作废" in proc.stderr, proc.stderr
        assert [copy[f"A{r}"].value for r in (1, 2, ROWS + 1)] == ["k", "v2", f"v{ROWS + 1}"]
        assert proc.returncode == 0, proc.stdout + proc.stderr
    else:
        firsts = "、".join(f"S!A{r}" for r in range(FULL + 2, FULL + 7))
        assert together == [f"vantorhost：另有 {ROWS - FULL} 个单元格同样是 S!A1 溢出的错误值：{firsts} 等"
                            "（各自的原因写在副本中它们的批注里）"], proc.stderr
        assert copy[f"A{ROWS + 1}"].value == "#N/A" and proc.returncode == 1
