"""A chart formula whose value column holds a cell the chart cannot take (an empty cell,
a word among the numbers) fails with one sentence that names the argument, the column
and the cell, instead of the chart library's own words; the error keeps its kind. A
column the chart draws by amount that holds no number at all (texts, TRUE/FALSE) is said
as the wrong column; a table given without x and y whose columns are of different kinds
is said with its columns of each kind."""
import datetime as dt
import os

import openpyxl
import pytest
from hostrun import host_env, problems, run_host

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
    # TRUE/FALSE counts as 1/0 but is no amount to rank by
    ("vc_rank_wind", ([["指标", "2024"], ["北京", True], ["上海", 2]], [["2024"]], "指标", 5, "排名"),
     TypeError, "日期列 '2024' 的第 1 个单元格 TRUE 不是数字：排名图的每个日期列都要是数值，请只选数值列的表头作日期列，或把它改成数字"),
    ("vc_waterfall", (with_amounts(300, "两百"), "去向", "金额", "收支"), TypeError,
     "参数 value_column（列 '金额'）的第 2 个单元格 '两百' 不是数字：请把它改成数字"),
    # a long table of dates made one column per date: the user's column and cell are named
    ("vc_pie_ts", ([["日期", "名称", "值"], ["2024-01-01", "甲", 3], ["2024-01-02", "甲", "四"]], "日期", "名称", "值", "饼"),
     TypeError, "参数 value_col（列 '值'）的第 2 个单元格 '四' 不是数字：请把它改成数字"),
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


# A column the chart draws by amount given TRUE/FALSE (which counts as 1 and 0) or texts:
# one table of names, yes/no answers, words and numbers; each formula names one of the
# first two in its amount argument.
KINDS = [["名称", "省份", "日期", "已售", "类别", "x", "y", "z"],
         ["北京", "广东", "2024-01-01", True, "甲", 1, 2, 3],
         ["上海", "湖北", "2024-01-02", False, "乙", 2, 3, 4],
         ["广州", "湖南", "2024-01-03", True, "甲", 3, 1, 2]]
TRUTHS, TEXTS = "真假值（TRUE、FALSE）", "文本（'甲'、'乙'）"
AMOUNTS = [
    # formula, its arguments ({} the amount column), the argument, what it sets, optional
    ("vc_Scatter", ("x", "y", "", "{}", ""), "size", "定点的大小", True, ValueError),
    ("vc_Scatter3d", ("x", "y", "z", "", "{}", ""), "size", "定点的大小", True, ValueError),
    ("vc_Pie", ("名称", "{}"), "values", "定各块的大小", False, ValueError),
    ("vc_Treemap", ("名称", "{}"), "values", "定各块的大小", False, ValueError),
    ("vc_Sunburst", ("名称", "{}"), "values", "定各块的大小", False, ValueError),
    ("vc_WordCloud", ("名称", "{}", "词云"), "weight_column", "定词的大小", False, TypeError),
    ("vc_funnel", ("名称", "{}", "漏斗"), "y", "定各层的大小", False, TypeError),
    ("vc_funnel_pyramid", ("名称", "{}", "金字塔"), "y", "定各层的大小", False, TypeError),
    ("vc_pie_bar", ("名称", "{}", "饼"), "value_column", "定各块的大小", False, TypeError),
    ("vc_sankey", ("名称", "省份", "{}", "", "流向"), "value", "定流向的宽窄", False, TypeError),
    ("vc_surface3d", ("x", "y", "{}", "曲面"), "z_column", "定曲面的高低", False, TypeError),
    ("vc_bar_3d", ("x", "y", "{}", "柱"), "z_column", "定柱的高低", False, TypeError),
    ("vc_calendar_heatmap", ("日期", "{}", "周", "日历"), "value_column", "定每天的颜色深浅", False, TypeError),
    ("vc_Network", ("名称", "省份", "x", "", "{}", ""), "src_size_col", "定节点的大小", True, TypeError),
    ("vc_Network", ("名称", "省份", "x", "", "", "{}"), "dest_size_col", "定节点的大小", True, TypeError),
    ("vc_Network", ("名称", "省份", "{}", "", "", ""), "edge_col", "定边的粗细", False, TypeError),
    ("vc_waterfall", ("名称", "{}", "瀑布"), "value_column", "定各项的升降", False, TypeError),
    ("vc_rank", ("日期", "名称", "{}", 3, "排名"), "value_column", "排名", False, TypeError),
    ("vc_Geo", ("名称", "{}", "china", "坐标", "蓝色"), "weight_column", "定点的颜色深浅", False, TypeError),
    ("vc_Map", ("省份", "{}", "china", "地图", "蓝色"), "weight_column", "定颜色深浅", False, TypeError),
    ("vc_map_bar", ("省份", "{}", "china", "地图"), "value_column", "定颜色深浅和柱的长短", False, TypeError),
    ("vc_pie_ts", ("日期", "名称", "{}", "饼"), "value_col", "定各块的大小", False, TypeError),
    ("vc_Map_ts", ("日期", "省份", "{}", "china", "地图"), "value_col", "定颜色深浅", False, TypeError),
]


def amount_reason(param, column, sets, optional, kind):
    return (f"参数 {param}（列 '{column}'）要用数字{sets}，但这一列是{kind}：请把参数 {param} 改成数值列的列名"
            + ("，或留空" if optional else ""))


@pytest.mark.parametrize("column, kind", [("已售", TRUTHS), ("类别", TEXTS)], ids=["TRUE/FALSE", "texts"])
@pytest.mark.parametrize("formula, args, param, sets, optional, error", AMOUNTS,
                         ids=[f"{a[0]}.{a[2]}" for a in AMOUNTS])
def test_an_amount_column_without_numbers_is_the_wrong_column(pc, pages, captured, formula, args, param, sets,
                                                              optional, error, column, kind):
    with pytest.raises(error) as info:
        ui.PUBLISHED[formula](KINDS, *[a.format(column) if isinstance(a, str) else a for a in args])
    assert str(info.value) == amount_reason(param, column, sets, optional, kind)
    assert pages.names == [] and captured == []


@pytest.mark.parametrize("formula, args, said", [
    # a TRUE among the numbers is named by its cell, as a word is
    ("vc_Scatter", ("x", "y", "", "数量", ""), "参数 size（列 '数量'）的第 2 个单元格 TRUE 不是数字：请把它改成数字"),
    ("vc_Pie", ("名称", "数量"), "参数 values（列 '数量'）的第 2 个单元格 TRUE 不是数字：请把它改成数字"),
    ("vc_sankey", ("名称", "省份", "数量", "", "流向"),
     "参数 value（列 '数量'）的第 2 个单元格 TRUE 不是数字：请把它改成数字"),
    ("vc_Map_ts", ("日期", "省份", "数量", "china", "地图"),
     "参数 value_col（列 '数量'）的第 2 个单元格 TRUE 不是数字：请把它改成数字"),
    ("vc_Bar", ("名称", "数量", ""), "参数 y（列 '数量'）的第 2 个单元格 TRUE 不是数字：请把它改成数字"),
    ("vc_Line", ("名称", "数量", ""), "参数 y（列 '数量'）的第 2 个单元格 TRUE 不是数字：请把它改成数字"),
    ("vc_Area", ("名称", "数量", "", ""), "参数 y（列 '数量'）的第 2 个单元格 TRUE 不是数字：请把它改成数字"),
    ("vc_waterfall", ("名称", "数量", "瀑布"), "参数 value_column（列 '数量'）的第 2 个单元格 TRUE 不是数字：请把它改成数字"),
    ("vc_Network", ("名称", "省份", "数量"), "参数 edge_col（列 '数量'）的第 2 个单元格 TRUE 不是数字：请把它改成数字"),
])
def test_a_truth_value_among_numbers_is_named_by_its_cell(pc, pages, captured, formula, args, said):
    table = [["名称", "省份", "数量", "日期"], ["北京", "广东", 5, "2024-01-01"], ["上海", "湖北", True, "2024-01-01"],
             ["广州", "湖南", 7, "2024-01-02"]]
    with pytest.raises((TypeError, ValueError)) as info:
        ui.PUBLISHED[formula](table, *args)
    assert str(info.value) == said
    assert pages.names == [] and captured == []


# The y of bars, lines and areas: numbers set their heights; names or dates lay the chart
# across (drawn as they are), a column of TRUE/FALSE is the wrong column.
@pytest.mark.parametrize("formula, args, sets", [
    ("vc_Bar", ("名称", "{}", ""), "定柱的长短"),
    ("vc_Line", ("名称", "{}", ""), "定折线的高低"),
    ("vc_Area", ("名称", "{}", "", ""), "定面积的高低"),
])
def test_a_truth_column_as_the_y_of_bars_lines_and_areas_is_the_wrong_column(pc, pages, captured, formula, args,
                                                                             sets):
    with pytest.raises(ValueError) as info:
        ui.PUBLISHED[formula](KINDS, *[a.format("已售") for a in args])
    assert str(info.value) == amount_reason("y", "已售", sets, False, TRUTHS)
    assert pages.names == [] and captured == []
    for across in ("类别", "日期"):
        ui.PUBLISHED[formula](KINDS, *[a.format(across) for a in ("x",) + args[1:]])
    assert len(captured) == 2


# The y of bars, lines and areas standing up (x a column of names, dates, TRUE/FALSE, or no
# x for a line or an area): a text there would make y an axis of names, drawn without a
# word; a text among numbers is named by its cell, a column of texts is the wrong column.
# With x a column of numbers the chart is laid across and a column of names in y names its
# bars (drawn); so is a bar chart without x, which counts y's names. A word among more
# numbers is named by its cell whatever x holds.
STANDING = [["类别", "混文", "数", "日", "真"], ["甲", 1, 5, dt.datetime(2024, 1, 1), True],
            ["乙", "无", 6, dt.datetime(2024, 1, 2), False], ["丙", 3, 7, dt.datetime(2024, 1, 3), True]]
HEIGHTS = {"vc_Bar": "定柱的长短", "vc_Line": "定折线的高低", "vc_Area": "定面积的高低"}
MIXED = "参数 y（列 '混文'）的第 2 个单元格 '无' 不是数字：请把它改成数字"


@pytest.mark.parametrize("formula", list(HEIGHTS))
@pytest.mark.parametrize("x, y, said", [
    ("类别", "混文", MIXED),
    ("日", "混文", MIXED),
    ("真", "混文", MIXED),
    ("类别", "类别", "wrong column"),
    ("日", "类别", "wrong column"),
    ("", "混文", "line or area"),
    ("", "类别", "line or area"),
    ("数", "类别", None),  # laid across: y names the bars
    ("数", "混文", MIXED),
    ("类别", "数", None),
])
def test_a_text_as_the_y_of_bars_lines_and_areas_standing_up_is_refused(pc, pages, captured, formula, x, y, said):
    args = (x, y, "") + (("",) if formula == "vc_Area" else ())
    if said == "line or area":  # no x: a line or an area stands up, bars count y's names
        said = MIXED if y == "混文" else None if formula == "vc_Bar" else "wrong column"
    if said is None:
        ui.PUBLISHED[formula](STANDING, *args)
        assert len(captured) == 1
        return
    if said == "wrong column":
        said = amount_reason("y", "类别", HEIGHTS[formula], False, "文本（'甲'、'乙'、'丙'）")
    with pytest.raises(ValueError) as info:
        ui.PUBLISHED[formula](STANDING, *args)
    assert str(info.value) == said
    assert pages.names == [] and captured == []


# A table given with neither x nor y: every column is drawn as a series of its own.
WIDE = "没有给出参数 x 和 y 时，数据区域的每一列（第一行是列名）都画成一组数值，各列要是同一种数据，但这里有"


@pytest.mark.parametrize("formula", ["vc_Bar", "vc_Line", "vc_Area", "vc_Scatter"])
@pytest.mark.parametrize("table, args, found", [
    # a range picked from its first data row: the row is read as the column names
    ([["一月", 2, 3], ["二月", 3, 1], ["三月", 5, 2]], (), "文本列 '一月'，也有数字列 '2'、'3'：请在参数 x 和 y 填上列名"
     "（如 x 填 '一月'，y 填 '2'），或只选同一种数据的列"),
    ([["月份", "销量", "退货", "达标"], ["一月", 2, 3, True], ["二月", 3, 1, False]], (),
     "文本列 '月份'，也有数字列 '销量'、'退货'，也有真假值列 '达标'：请在参数 x 和 y 填上列名（如 x 填 '月份'，y 填 '销量'），"
     "或只选同一种数据的列"),
    # a column named by another argument (the colour) is not drawn as a series
    ([["月份", "销量", "达标", "地区"], ["一月", 2, True, "东"], ["二月", 3, False, "西"]], ("", "", "月份"),
     "数字列 '销量'，也有真假值列 '达标'，也有文本列 '地区'：请在参数 x 和 y 填上列名（如 x 填 '达标'，y 填 '销量'），"
     "或只选同一种数据的列"),
], ids=["header row of data", "three kinds", "colour column left out"])
def test_wide_data_of_different_kinds_is_said(pc, pages, captured, formula, table, args, found):
    with pytest.raises(ValueError) as info:
        ui.PUBLISHED[formula](table, *args)
    assert str(info.value) == WIDE + found
    assert captured == []


def test_runner_says_amount_and_wide_data_reasons(tmp_path):
    """The same reasons through the runner as a user starts it, the cells named on the sheet."""
    wb = openpyxl.Workbook()
    ws = wb.active
    for row in KINDS:
        ws.append(row)
    ws["J2"], ws["K2"], ws["L2"] = "一月", 2, 3
    ws["J3"], ws["K3"], ws["L3"] = "二月", 3, 1
    cells = {
        "N1": ('=vc_Scatter(A1:H4, "x", "y", "", "已售", "")', amount_reason("size", "已售", "定点的大小", True, TRUTHS)),
        "N2": ('=vc_Scatter3d(A1:H4, "x", "y", "z", "", "已售", "")',
               amount_reason("size", "已售", "定点的大小", True, TRUTHS)),
        "N3": ('=vc_Pie(A1:H4, "名称", "类别")', amount_reason("values", "类别", "定各块的大小", False, TEXTS)),
        "N4": ('=vc_WordCloud(A1:H4, "名称", "已售", "词云")',
               amount_reason("weight_column", "已售", "定词的大小", False, TRUTHS)),
    }
    for formula in ("vc_Bar", "vc_Line", "vc_Area", "vc_Scatter"):
        cells[f"O{len(cells) - 3}"] = (f"={formula}(J2:L3)", WIDE + "文本列 '一月'，也有数字列 '2'、'3'：请在参数 x 和 y "
                                       "填上列名（如 x 填 '一月'，y 填 '2'），或只选同一种数据的列")
    # the time-series charts make one column per date of the user's table: its column and
    # cell are named all the same
    for row, values in zip(range(6, 10), (["日期", "省份", "数量"], ["2024-01-01", "广东", 5],
                                          ["2024-01-01", "湖北", True], ["2024-01-02", "广东", 7])):
        for column, value in zip("JKL", values):
            ws[f"{column}{row}"] = value
    cells.update({
        "N5": ('=vc_pie_ts(A1:H4, "日期", "名称", "已售", "饼")',
               amount_reason("value_col", "已售", "定各块的大小", False, TRUTHS)),
        "N6": ('=vc_Map_ts(A1:H4, "日期", "省份", "类别", "china", "地图")',
               amount_reason("value_col", "类别", "定颜色深浅", False, TEXTS)),
        "N7": ('=vc_Map_ts(J6:L9, "日期", "省份", "数量", "china", "地图")',
               "参数 value_col（列 '数量'）的单元格 Sheet!L8 TRUE 不是数字：请把它改成数字"),
        "N8": ('=vc_Bar(J6:L9, "省份", "数量", "")', "参数 y（列 '数量'）的单元格 Sheet!L8 TRUE 不是数字：请把它改成数字"),
        "N9": ('=vc_Line(A1:H4, "名称", "已售", "")', amount_reason("y", "已售", "定折线的高低", False, TRUTHS)),
        "N10": ('=vc_waterfall(A1:H4, "名称", "已售", "瀑布")',
                amount_reason("value_column", "已售", "定各项的升降", False, TRUTHS)),
        "N11": ('=vc_Network(A1:H4, "名称", "省份", "已售", "", "", "")',
                amount_reason("edge_col", "已售", "定边的粗细", False, TRUTHS)),
        # a text as the y of bars, lines and areas standing up, as the waterfall refuses it
        "N12": ('=vc_Bar(A1:H4, "名称", "类别", "")', amount_reason("y", "类别", "定柱的长短", False, TEXTS)),
        "N13": ('=vc_Area(A1:H4, "日期", "类别", "", "")', amount_reason("y", "类别", "定面积的高低", False, TEXTS)),
        "N14": ('=vc_waterfall(A1:H4, "名称", "类别", "瀑布")',
                amount_reason("value_column", "类别", "定各项的升降", False, TEXTS)),
    })
    for cell, (formula, _) in cells.items():
        ws[cell] = formula
    proc, _ = run_host(wb, tmp_path, env=host_env(dict(os.environ, PATH="/usr/bin:/bin")))
    said = problems(proc)
    for cell, (formula, reason) in cells.items():
        assert said.get(cell) == f"{formula[1:].split('(')[0]}：{reason}", (cell, said.get(cell))
    assert "Invalid value" not in proc.stderr and "无法处理给它的参数" not in proc.stderr


def test_runner_names_a_text_among_the_numbers_of_each_chart_alike(tmp_path):
    """A column of numbers with one text, given where each chart draws by amount: the bars,
    lines and areas standing up name its cell on the sheet as the waterfall and the
    network do, and draw nothing."""
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "T"
    ws["A1"], ws["B1"], ws["I1"] = "类别", "去向", "混文"
    for r, (name, to, v) in enumerate(zip("甲乙丙丁戊己庚辰", "乙丙丁戊己庚辰甲", [1, 2, 3, "无", 5, 6, 7, 8]), start=2):
        ws[f"A{r}"], ws[f"B{r}"], ws[f"I{r}"] = name, to, v
    cells = {"K1": ('=vc_Bar(T!$A$1:$I$9, "类别", "混文", "")', "y"),
             "K2": ('=vc_Line(T!$A$1:$I$9, "类别", "混文", "")', "y"),
             "K3": ('=vc_Area(T!$A$1:$I$9, "类别", "混文", "", "")', "y"),
             "K4": ('=vc_waterfall(T!$A$1:$I$9, "类别", "混文", "瀑布")', "value_column"),
             "K5": ('=vc_Network(T!$A$1:$I$9, "类别", "去向", "混文", "", "", "")', "edge_col")}
    for cell, (formula, _) in cells.items():
        ws[cell] = formula
    proc, out = run_host(wb, tmp_path, env=host_env(dict(os.environ, PATH="/usr/bin:/bin")))
    said = problems(proc)
    got = openpyxl.load_workbook(out)["T"]
    for cell, (formula, param) in cells.items():
        name = formula[1:].split("(")[0]
        assert said.get(cell) == f"{name}：参数 {param}（列 '混文'）的单元格 T!I5 '无' 不是数字：请把它改成数字", \
            (cell, said.get(cell))
        assert got[cell].value == "#VALUE!", (cell, got[cell].value)
    assert "输出" not in proc.stdout
