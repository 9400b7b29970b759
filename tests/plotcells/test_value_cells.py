"""A chart formula whose value column holds a cell the chart cannot take (an empty cell,
a word among the numbers) fails with one sentence that names the argument, the column
and the cell, instead of the chart library's own words; the error keeps its kind."""
import openpyxl
import pytest
from hostrun import problems, run_host

import vantorui as ui

ROWS = [["来源", "去向", "金额", "备注"], ["工资", "储蓄", 300, None], ["工资", "房租", 200, None]]


def with_amounts(*amounts):
    return [ROWS[0]] + [row[:2] + [a] + row[3:] for row, a in zip(ROWS[1:], amounts)]


@pytest.mark.parametrize("formula, args, kind, said", [
    ("vc_sankey", (ROWS, "来源", "去向", "备注", "", "流向"), TypeError,
     "参数 value（列 '备注'）的第 1 个单元格是空的：桑基图的每条流向都要有数值，请填上数字"),
    ("vc_sankey", (with_amounts(300, "两百"), "来源", "去向", "金额", "", "流向"), TypeError,
     "参数 value（列 '金额'）的第 2 个单元格 '两百' 不是数字：请把它改成数字"),
    ("vc_Treemap", (with_amounts("三百", 200), "来源,去向", "金额"), ValueError,
     "参数 values（列 '金额'）的第 1 个单元格 '三百' 不是数字：请把它改成数字"),
    ("vc_rank", ([["日期", "名称", "值"], ["2024-01-01", "甲", 3], ["2024-01-01", "乙", "四"]], "日期", "名称", "值", 5, "排名"),
     TypeError, "参数 value_column（列 '值'）的第 2 个单元格 '四' 不是数字：请把它改成数字"),
    # a wide table: a word in a date column, or a column of names picked as a date column
    ("vc_rank_wind", ([["指标", "2024", "2023"], ["北京", 5, None], ["上海", "四", 2]], [["2024", "2023"]], "指标", 5, "排名"),
     TypeError, "日期列 '2024' 的第 2 个单元格 '四' 不是数字：排名图的每个日期列都要是数值，请只选数值列的表头作日期列，或把它改成数字"),
    ("vc_rank_wind", ([["指标", "2024"], ["北京", 5]], [["指标", "2024"]], "指标", 5, "排名"),
     TypeError, "日期列 '指标' 的第 1 个单元格 '北京' 不是数字：排名图的每个日期列都要是数值，请只选数值列的表头作日期列，或把它改成数字"),
    ("vc_waterfall", (with_amounts(300, "两百"), "去向", "金额", "收支"), TypeError,
     "参数 value_column（列 '金额'）的第 2 个单元格 '两百' 不是数字：请把它改成数字"),
])
def test_value_cells_the_chart_cannot_take(pc, pages, captured, formula, args, kind, said):
    with pytest.raises(kind) as info:
        ui.PUBLISHED[formula](*args)
    assert str(info.value) == said
    assert pages.names == [] and captured == []


def test_sankey_of_numbers_and_blanks_among_them_is_drawn(pc, pages):
    table = with_amounts(300, None) + [["工资", "伙食", 100.5, None]]
    assert ui.PUBLISHED["vc_sankey"](table, "来源", "去向", "金额", "", "流向") == "输出桑基图"


def test_runner_names_the_value_cell(tmp_path):
    wb = openpyxl.Workbook()
    ws = wb.active
    for row in with_amounts(300, "两百"):
        ws.append(row)
    ws["F1"] = '=vc_sankey(A1:D3, "来源", "去向", "金额", "", "流向")'
    ws["F2"] = '=vc_Treemap(A1:D3, "来源,去向", "金额")'
    proc, _ = run_host(wb, tmp_path)
    said = problems(proc)
    # the cell named by its address on the sheet
    assert said["F1"] == "vc_sankey：参数 value（列 '金额'）的单元格 Sheet!C3 '两百' 不是数字：请把它改成数字"
    assert said["F2"] == "vc_Treemap：参数 values（列 '金额'）的单元格 Sheet!C3 '两百' 不是数字：请把它改成数字"
