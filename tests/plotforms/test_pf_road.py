"""From a dialog to a chart: the sample sheet and the formula that the dialog
writes, evaluated by the host runner through the entry script."""
import os
import re

import openpyxl
import pytest

from hostrun import run_host
from vantorhost.addr import quote_sheet
from pfhelp import ALL, chart_formula, write_sample

CASES = ALL


def function_of(case):
    return re.match(r"=(\w+)\(", case.formula).group(1)


def test_dialog_to_chart(pf, host, tmp_path):
    import vantorui as ui
    from vantorhost import xlsx

    cases = [c for c in CASES if function_of(c) in ui.PUBLISHED]
    if not cases:
        pytest.skip("no chart function of these dialogs is published")
    cells = {}
    for case in cases:
        ws = write_sample(pf, host, case)
        cell = chart_formula(pf, host, case)
        assert cell.Formula == case.formula
        cells[case.cls] = (ws.Name, cell.Row, cell.Column)
    book = tmp_path / "dialogs.xlsx"
    xlsx.save_workbook(host.app().ActiveWorkbook, str(book))
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    proc, out = run_host(openpyxl.load_workbook(book), tmp_path, "--strict", env=env)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    values = openpyxl.load_workbook(out)
    for cls, (sheet, row, col) in cells.items():
        value = values[sheet].cell(row=row, column=col).value
        assert isinstance(value, str) and value and not value.startswith("#"), (cls, value)
    # every chart was written as a page beside the copy (shown in the browser or saved),
    # and the run names it with its cell
    pages = dict(re.findall(r"^(.+?) 的图表页面：(.+)$", proc.stdout, re.M))
    for page in pages.values():
        assert os.path.getsize(page) > 0, page
    # (a sheet named with blanks or a digit first in quotes, as the spreadsheet names its cells)
    assert {f"{quote_sheet(sheet)}!{openpyxl.utils.get_column_letter(col)}{row}"
            for sheet, row, col in cells.values()} <= set(pages)


# A size row the user leaves alone never names a column of texts or of TRUE/FALSE: a dialog, its table
# (picked as a whole), the columns chosen from the lists -> what OK writes
SIZE_ROWS = {
    "scatter, a text column at the size row's place": (
        "ScatterChartDialog", [["名称", "X", "Y", "类别"], ["甲", 1, 2, "A"], ["乙", 2, 3, "B"], ["丙", 3, 5, "A"]],
        {"x_column": "X", "y_column": "Y"}, '=vc_Scatter($A$1:$D$4, "X", "Y", "Y", "", "")'),
    "scatter, numbers there": (
        "ScatterChartDialog", [["X", "Y", "名称", "数量", "类别"], [1, 2, "甲", 5, "A"], [2, 3, "乙", 6, "B"],
                               [3, 5, "丙", 7.5, "A"]],
        {}, '=vc_Scatter($A$1:$E$4, "X", "Y", "名称", "数量", "类别")'),
    "scatter, numbers and an empty cell": (
        "ScatterChartDialog", [["X", "Y", "名称", "数量", "类别"], [1, 2, "甲", 5, "A"], [2, 3, "乙", None, "B"],
                               [3, 5, "丙", 7.5, "A"]],
        {}, '=vc_Scatter($A$1:$E$4, "X", "Y", "名称", "", "类别")'),
    "scatter, numbers and a word": (
        "ScatterChartDialog", [["X", "Y", "名称", "数量"], [1, 2, "甲", 5], [2, 3, "乙", "很多"], [3, 5, "丙", 7]],
        {"hover_data_column": "名称"}, '=vc_Scatter($A$1:$D$4, "X", "Y", "名称", "", "")'),
    "scatter, a TRUE/FALSE column at the size row's place": (
        "ScatterChartDialog", [["X", "Y", "名称", "已售", "类别"], [1, 2, "甲", True, "A"], [2, 3, "乙", False, "B"],
                               [3, 5, "丙", True, "A"]],
        {}, '=vc_Scatter($A$1:$E$4, "X", "Y", "名称", "", "类别")'),
    "scatter, numbers and a TRUE among them": (
        "ScatterChartDialog", [["X", "Y", "名称", "数量"], [1, 2, "甲", 5], [2, 3, "乙", True], [3, 5, "丙", 7]],
        {"hover_data_column": "名称"}, '=vc_Scatter($A$1:$D$4, "X", "Y", "名称", "", "")'),
    "scatter3d, a TRUE/FALSE column at the size row's place": (
        "Scatter3dChartDialog", [["X", "Y", "Z", "标签", "有效", "类别"], [1, 2, 3, "a", True, "A"],
                                 [2, 3, 1, "b", False, "B"], [3, 5, 2, "c", True, "A"]],
        {}, '=vc_Scatter3d($A$1:$F$4, "X", "Y", "Z", "标签", "", "类别")'),
    "scatter3d, a text column at the size row's place": (
        "Scatter3dChartDialog", [["名称", "X", "Y", "Z", "标签", "类别"], ["甲", 1, 2, 3, "a", "A"],
                                 ["乙", 2, 3, 1, "b", "B"], ["丙", 3, 5, 2, "c", "A"]],
        {"x_column": "X", "y_column": "Y", "z_column": "Z"}, '=vc_Scatter3d($A$1:$F$4, "X", "Y", "Z", "Z", "", "类别")'),
    "network, the source size a text column": (
        "NetworkChartDialog", [["源", "目标", "权重", "分类", "源大小", "目标大小"], ["A", "B", 1, "甲", "大", 20],
                               ["B", "C", 2, "乙", "小", 30]],
        {}, '=vc_Network($A$1:$F$3, "源", "目标", "权重", "分类", "", "目标大小")'),
    "network, the target size a TRUE/FALSE column": (
        "NetworkChartDialog", [["源", "目标", "权重", "分类", "源大小", "已核对"], ["A", "B", 1, "甲", 10, True],
                               ["B", "C", 2, "乙", 20, False]],
        {}, '=vc_Network($A$1:$F$3, "源", "目标", "权重", "分类", "源大小", "")'),
}


@pytest.mark.parametrize("case", SIZE_ROWS)
def test_a_size_row_left_alone_takes_numbers_or_stays_empty(pf, host, tmp_path, case):
    """The user picks the table and chooses only the columns the chart needs: the size
    rows offer every column but start with the one at their place only when it holds
    numbers, and the formula OK writes draws its chart through the runner."""
    from tkwidgets import choose
    from vantorhost import xlsx
    from pfhelp import button, pick, run
    cls, table, chosen, formula = SIZE_ROWS[case]
    ws = host.app().ActiveSheet
    ws.Range(f"A1:{chr(64 + len(table[0]))}{len(table)}").Value = table
    ws.Range("H1").Select()
    d = getattr(pf, cls)()
    pick(d, "range", f"A1:{chr(64 + len(table[0]))}{len(table)}", host)
    for key, shown in chosen.items():
        choose(d, key, shown)
    assert run(d, button(d, "确定").invoke)
    assert ws.Range("H1").Formula == formula
    book = tmp_path / "dialog.xlsx"
    xlsx.save_workbook(host.app().ActiveWorkbook, str(book))
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["PATH"] = "/usr/bin:/bin"
    proc, out = run_host(openpyxl.load_workbook(book), tmp_path, "--strict", "--quiet", env=env)
    assert proc.returncode == 0 and proc.stderr == "", proc.stdout + proc.stderr
    assert not openpyxl.load_workbook(out).active["H1"].value.startswith("#")
