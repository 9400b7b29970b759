"""A chart draws what its cells say, alike in every chart: rows left wholly empty (a range
picked longer than its table, an empty line between rows) are left out; a number typed as
text is drawn as its number; a word among amounts, an empty name, a slice below 0 or a
column name written twice in the header is refused naming its cell or column. The pages
draw the data of their cells offline in headless Chromium without a script error."""
import datetime as dt
import json
import pathlib
import re

import openpyxl
import pytest
from browser import CHROMIUM, offline_chromium  # noqa: F401
from hostrun import problems, run_host

import vantorui as ui

STAGES = [["阶段", "人数"], ["曝光", 1000], ["点击", 300], ["加购", 120], ["下单", 60], ["支付", 45]]
NAMES = [row[0] for row in STAGES[1:]]
LONGER = STAGES + [[None, None]] * 3                  # $A$1:$B$9 over a table in rows 1-6
GAPPED = STAGES[:3] + [[None, ""]] + STAGES[3:]       # an empty line among the rows

# the ECharts charts of names and amounts: formula, arguments after the range, its page
PAGES = {
    "vc_funnel": (("阶段", "人数", "漏斗"), "funnel.html"),
    "vc_funnel_pyramid": (("阶段", "人数", "金字塔"), "pyramid.html"),
    "vc_pie_bar": (("阶段", "人数", "组合"), "pie_bar.html"),
    "vc_WordCloud": (("阶段", "人数", "词云"), "wordcloud.html"),
    "vc_waterfall": (("阶段", "人数", "瀑布"), "waterfall.html"),
}
PLOTLY = {"vc_Bar": ("阶段", "人数", ""), "vc_Pie": ("阶段", "人数"), "vc_Line": ("阶段", "人数", "")}

# the names the page draws: its first series' items, or the categories of its axis
DRAWN = """(() => {
    const el = document.querySelector('.chart-container');
    const c = el && window.echarts && echarts.getInstanceByDom(el);
    if (!c) return null;
    const o = c.getOption(), items = o.series[0].data;
    return items.length && items[0] !== null && typeof items[0] === 'object' && 'name' in items[0]
        ? items.map(d => d.name) : o.xAxis[0].data;
})()"""


@pytest.mark.parametrize("rows", [LONGER, GAPPED], ids=["range longer than its table", "empty line"])
@pytest.mark.parametrize("formula", list(PAGES) + list(PLOTLY))
def test_empty_rows_are_left_out_by_every_chart(pc, pages, captured, formula, rows):
    args = PAGES[formula][0] if formula in PAGES else PLOTLY[formula]
    assert ui.PUBLISHED[formula](rows, *args) in ("captured", "输出漏斗图", "输出金字塔漏斗图", "输出饼图和柱状图",
                                                  "输出词云图", "输出瀑布图")
    if formula in PLOTLY:
        (fig, _), = captured
        trace = fig.data[0]
        assert list(trace.labels if formula == "vc_Pie" else trace.x) == NAMES


@pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed")
@pytest.mark.parametrize("formula", list(PAGES))
def test_a_longer_range_draws_its_rows_offline(pc, pages, installed, offline_chromium, formula):  # noqa: F811
    args, page = PAGES[formula]
    assert ui.PUBLISHED[formula](LONGER, *args).startswith("输出")
    offline_chromium.open(page)
    assert offline_chromium.wait_for(DRAWN) == NAMES
    assert offline_chromium.errors == []


@pytest.mark.parametrize("formula", ["vc_funnel", "vc_funnel_pyramid"])
def test_the_funnels_legend_follows_its_stages(pc, pages, formula):
    args, page = PAGES[formula]
    ui.PUBLISHED[formula](STAGES + [["曝光", 10]], *args)  # a stage twice is listed once
    option = re.search(r"var option_main_chart = (\{.*?\});\s*chart_main_chart\.setOption",
                       open(page, encoding="utf-8").read(), re.S).group(1)
    assert json.loads(option)["legend"][0]["data"] == NAMES


# ---- numbers typed as text; words among numbers --------------------------------------------

TYPED = [["产品", "金额", "年份"], ["甲", 100, 2021], ["乙", "2149.20", 2022], ["丙", " 300 ", 2023],
         ["丁", "-1.5e2", 2024]]
AS_NUMBERS = [100, 2149.2, 300, -150]


ALL_TYPED = [["年份", "值"], [2021, "1.5"], [2022, "2.5"], [2023, "10"]]


@pytest.mark.parametrize("formula, rows, args, drawn", [
    ("vc_Bar", TYPED, ("产品", "金额", ""), AS_NUMBERS),
    ("vc_Line", TYPED, ("产品", "金额", ""), AS_NUMBERS),
    ("vc_Area", TYPED, ("产品", "金额", "", ""), AS_NUMBERS),
    ("vc_Bar", TYPED, ("年份", "金额", ""), AS_NUMBERS),  # x a column of years: the bars stand up
    ("vc_Line", ALL_TYPED, ("年份", "值", ""), [1.5, 2.5, 10]),  # not an axis of names spaced evenly
    ("vc_Line", ALL_TYPED, ("", "值", ""), [1.5, 2.5, 10]),
])
def test_a_number_typed_as_text_is_drawn_as_its_number(pc, pages, captured, formula, rows, args, drawn):
    ui.PUBLISHED[formula](rows, *args)
    (fig, _), = captured
    assert list(fig.data[0].y) == drawn
    assert all(isinstance(v, float) for v in fig.data[0].y)
    assert fig.layout.yaxis.type in (None, "linear")


@pytest.mark.parametrize("formula, args, page", [
    ("vc_funnel", ("产品", "金额", "漏斗"), "funnel.html"),
    ("vc_pie_bar", ("产品", "金额", "组合"), "pie_bar.html"),
    ("vc_waterfall", ("产品", "金额", "瀑布"), "waterfall.html"),
    ("vc_WordCloud", ("产品", "金额", "词云"), "wordcloud.html"),
])
def test_an_echarts_page_draws_numbers_typed_as_text(pc, pages, formula, args, page):
    positive = [row[:] for row in TYPED]
    positive[4][1] = "45"
    assert ui.PUBLISHED[formula](positive, *args).startswith("输出")
    text = open(page, encoding="utf-8").read()
    assert "2149.2" in text and '"2149.20"' not in text and '" 300 "' not in text


WORDY = [["年份", "小数", "日", "值", "名"],
         [2021, 0.5, dt.datetime(2024, 1, 1), 10, "甲"], [2022, 1.5, dt.datetime(2024, 1, 2), 20, "乙"],
         [2023, 2.5, dt.datetime(2024, 1, 3), "无", 3], [2024, 3.5, dt.datetime(2024, 1, 4), "#N/A", "丁"],
         [2025, 4.5, dt.datetime(2024, 1, 5), 50, "戊"]]
WORD_SAID = "参数 y（列 '值'）的第 3 个单元格 '无' 不是数字：请把它改成数字"


@pytest.mark.parametrize("formula", ["vc_Bar", "vc_Line", "vc_Area"])
@pytest.mark.parametrize("x, y, said", [
    ("年份", "值", WORD_SAID),
    ("小数", "值", WORD_SAID),
    ("日", "值", WORD_SAID),
    ("", "值", WORD_SAID),
    ("年份", "名", None),  # a column of names with one number among them: the bars' names
])
def test_a_word_among_amounts_is_refused_whatever_x_holds(pc, pages, captured, formula, x, y, said):
    args = (x, y, "") + (("",) if formula == "vc_Area" else ())
    if said is None:
        ui.PUBLISHED[formula](WORDY, *args)
        assert len(captured) == 1
        return
    with pytest.raises(ValueError) as info:
        ui.PUBLISHED[formula](WORDY, *args)
    assert str(info.value) == said
    assert captured == []


# ---- empty names, empty and negative slices, paths with an empty level ---------------------

INCOME_NODES = [["label", "color"], ["收入", "#3ba272"], ["成本", "#ee6666"]]

@pytest.mark.parametrize("formula, rows, args, kind, said", [
    ("vc_Pie", [["名称", "值"], ["甲", 1], [None, 2]], ("名称", "值"), ValueError,
     "参数 names（列 '名称'）的第 2 个单元格是空的：饼图的每一块都要有名称，请填上名称"),
    ("vc_Pie", [["名称", "值"], ["甲", 1], ["乙", None]], ("名称", "值"), ValueError,
     "参数 values（列 '值'）的第 2 个单元格是空的：饼图的每一块都要有大小，请填上数字"),
    ("vc_Pie", [["名称", "值"], ["甲", 1], ["乙", -2]], ("名称", "值"), ValueError,
     "参数 values（列 '值'）的第 2 个单元格 -2 小于 0：饼图的各块不能小于 0，请改成 0 或正数"),
    ("vc_Sunburst", [["省", "市", "值"], ["广东", "广州", 1], ["广东", "深圳", -2]], ("省,市", "值"), ValueError,
     "参数 values（列 '值'）的第 2 个单元格 -2 小于 0：旭日图的各块不能小于 0，请改成 0 或正数"),
    ("vc_Treemap", [["省", "市", "值"], ["广东", "广州", 1], [None, "深圳", 2]], ("省,市", "值"), ValueError,
     "参数 path（列 '省'）的第 2 个单元格是空的：矩形树图每一层的名称都要填上，下一层才能归到它下面，请填上名称"),
    ("vc_Sunburst", [["省", "市", "值"], ["广东", "广州", 1], ["广东", None, 2]], ("省,市", "值"), ValueError,
     "参数 path（列 '市'）的第 2 个单元格是空的：旭日图每一层的名称都要填上，下一层才能归到它下面，请填上名称"),
    ("vc_funnel", [["阶段", "人数"], ["曝光", 10], [None, 5]], ("阶段", "人数", "漏斗"), TypeError,
     "参数 x（列 '阶段'）的第 2 个单元格是空的：漏斗图的每一层都要有名称，请填上名称"),
    ("vc_pie_bar", [["阶段", "人数"], ["曝光", 10], [None, 5]], ("阶段", "人数", "组合"), TypeError,
     "参数 name_column（列 '阶段'）的第 2 个单元格是空的：饼图和柱状图的每一块都要有名称，请填上名称"),
    ("vc_WordCloud", [["词", "权重"], ["数据", 10], [None, 5]], ("词", "权重", "词云"), TypeError,
     "参数 word_column（列 '词'）的第 2 个单元格是空的：词云图的每个词都要写出来，请填上名称"),
    # the amounts of the funnels, the pie and bar page and the word cloud: as the pie's
    # (0 drawn, see below); an empty line before the cell leaves its place as it stands
    *[(formula, rows, args, TypeError, f"参数 {param}（列 '人数'）的第 {said}")
      for formula, args, param, need in [
          ("vc_funnel", ("阶段", "人数", "漏斗"), "y", "漏斗图的每一层都要有大小|漏斗图的各层不能小于 0"),
          ("vc_funnel_pyramid", ("阶段", "人数", "金字塔"), "y", "漏斗图的每一层都要有大小|漏斗图的各层不能小于 0"),
          ("vc_pie_bar", ("阶段", "人数", "组合"), "value_column",
           "饼图和柱状图的每一块都要有大小|饼图和柱状图的各块不能小于 0"),
          ("vc_WordCloud", ("阶段", "人数", "词云"), "weight_column", "词云图的每个词都要有大小|词云图的词不能小于 0")]
      for rows, said in [
          ([["阶段", "人数"], ["曝光", 10], ["点击", None]],
           f"2 个单元格是空的：{need.split('|')[0]}，请填上数字"),
          ([["阶段", "人数"], ["曝光", 10], [None, None], ["点击", -5]],
           f"3 个单元格 -5 小于 0：{need.split('|')[1]}，请改成 0 或正数"),
          ([["阶段", "人数"], ["曝光", 10], ["点击", "-0.5"]],
           f"2 个单元格 '-0.5' 小于 0：{need.split('|')[1]}，请改成 0 或正数")]],
    ("vc_Sankey_income", "income", ("收入",), ValueError,
     "参数 connections（列 'rownum'）的第 2 个单元格是空的：这一行的连线缺了这一项，请填上它，或删掉这一行"),
    # a link leads to a row of the node table that holds a node, by a whole position from 0
    *[("vc_Sankey_income", ("positions", nodes, link), ("收入",), ValueError, said) for nodes, link, said in [
        (INCOME_NODES, [0, 2, 40], "参数 connections（列 'rownum'）的第 2 个单元格 2 不是节点表里一行的位置："
                                   "节点表有 2 行，位置从 0 数到 1，请改成其中一行的位置"),
        (INCOME_NODES, [-1, 1, 40], "参数 connections（列 'sourceRownum'）的第 2 个单元格 -1 不是节点表里一行的位置："
                                    "节点表有 2 行，位置从 0 数到 1，请改成其中一行的位置"),
        (INCOME_NODES, [0, 0.5, 40], "参数 connections（列 'rownum'）的第 2 个单元格 0.5 不是节点表里一行的位置："
                                     "节点表有 2 行，位置从 0 数到 1，请改成其中一行的位置"),
        (INCOME_NODES, [0, 1, -40], "参数 connections（列 'value'）的第 2 个单元格 -40 小于 0：桑基图的连线不能小于 0，"
                                    "请改成 0 或正数"),
        (INCOME_NODES[:2] + [[None, "#ee6666"]], [0, 1, 40],
         "参数 nodes（列 'label'）的第 2 个单元格是空的：每个节点都要有名称，请填上名称，或删掉这一行"),
        (INCOME_NODES + [[None, None], ["毛利", "#5470c6"]], [0, 2, 40],
         "参数 connections（列 'rownum'）的第 2 个单元格 2 指向节点表里空着的一行：请在节点表的这一行填上节点，"
         "或改成有节点的一行的位置"),
    ]],
    ("vc_Sankey_income", "income negative by name", ("收入",), ValueError,
     "参数 connections（列 '值'）的第 2 个单元格 -40 小于 0：桑基图的连线不能小于 0，请改成 0 或正数"),
    ("vc_Sankey_income", "income by name", ("收入",), ValueError,
     "参数 connections（列 '目标节点'）的第 1 个单元格是空的：这一行的连线缺了这一项，请填上它，或删掉这一行"),
])
def test_an_empty_name_or_a_slice_below_zero_is_named_by_its_cell(pc, pages, captured, formula, rows, args, kind,
                                                                   said):
    if isinstance(rows, tuple):  # a node table and a second link after a good one
        _, nodes, link = rows
        links = [["sourceRownum", "rownum", "value", "color"], [0, 1, 60, "red"], link + ["red"]]
        call = lambda: ui.PUBLISHED[formula](nodes, links, *args)  # noqa: E731
    elif rows == "income negative by name":
        nodes = [["节点名", "节点类型"], ["营业收入", "收入"], ["毛利", "利润"], ["成本", "成本"]]
        links = [["源节点", "目标节点", "值"], ["营业收入", "毛利", 60], ["营业收入", "成本", -40]]
        call = lambda: ui.PUBLISHED[formula](nodes, links, *args)  # noqa: E731
    elif rows == "income":
        nodes = [["label", "color"], ["收入", "#3ba272"], ["成本", "#ee6666"]]
        links = [["sourceRownum", "rownum", "value", "color"], [0, 1, 60, "red"], [0, None, 40, "red"]]
        call = lambda: ui.PUBLISHED[formula](nodes, links, *args)  # noqa: E731
    elif rows == "income by name":
        nodes = [["节点名", "节点类型"], ["营业收入", "收入"], ["毛利", "利润"]]
        links = [["源节点", "目标节点", "值"], ["营业收入", None, 60], [None, None, None], ["营业收入", "毛利", 40]]
        call = lambda: ui.PUBLISHED[formula](nodes, links, *args)  # noqa: E731
    else:
        call = lambda: ui.PUBLISHED[formula](rows, *args)  # noqa: E731
    with pytest.raises(kind) as info:
        call()
    assert str(info.value) == said
    assert pages.names == [] and captured == []


# the names and amounts the page draws: its first series' items, or its axis' names with them
DRAWN_AMOUNTS = """(() => {
    const el = document.querySelector('.chart-container');
    const c = el && window.echarts && echarts.getInstanceByDom(el);
    if (!c) return null;
    const o = c.getOption(), items = o.series[0].data;
    if (!items.length) return null;
    return items[0] !== null && typeof items[0] === 'object' && 'name' in items[0]
        ? items.map(d => [d.name, d.value]) : o.xAxis[0].data.map((n, i) => [n, items[i]]);
})()"""


@pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed")
@pytest.mark.parametrize("formula", ["vc_funnel", "vc_funnel_pyramid", "vc_pie_bar", "vc_WordCloud"])
def test_a_zero_amount_and_an_empty_line_draw_offline(pc, pages, installed, offline_chromium, formula):  # noqa: F811
    """0 is an amount like any other (the pie draws it too); a line left wholly empty is no
    stage, slice or word; a number typed as text is drawn as its number."""
    args, page = PAGES[formula]
    rows = [["阶段", "人数"], ["曝光", 1000], ["点击", 0], [None, None], ["下单", "60"]]
    assert ui.PUBLISHED[formula](rows, *args).startswith("输出")
    offline_chromium.open(page)
    assert sorted(offline_chromium.wait_for(DRAWN_AMOUNTS)) == [["下单", 60], ["曝光", 1000], ["点击", 0]]
    assert offline_chromium.errors == []


# the flows the drawn chart holds (source, target, value), how many it drew with a width,
# and the names of the nodes it drew
DRAWN_FLOWS = """(() => {
    const gd = document.querySelector('.js-plotly-plot'), drawn = document.querySelectorAll('.sankey-link');
    if (!gd || !gd.data || !drawn.length) return null;
    const link = gd.data[0].link;
    return [Array.from(link.value, (v, i) => [link.source[i], link.target[i], v]), drawn.length,
            [...document.querySelectorAll('.sankey-node .node-label')].map(n => n.textContent).sort()];
})()"""


@pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed")
def test_income_flows_of_zero_and_a_wholly_empty_node_row_draw_offline(pc, shown, book, offline_chromium):  # noqa: F811
    """Every link is drawn, a flow of 0 among them (as plotly draws one: without a width);
    a node row left wholly empty holds its place (the positions after it count it) and is
    drawn as no node."""
    nodes = [["label", "color"], ["收入", "#3ba272"], [None, None], ["成本", "#ee6666"], ["毛利", "#5470c6"]]
    links = [["sourceRownum", "rownum", "value", "color"], [0, 2, 60, "red"], [0, 3, 40, "pink"],
             [2, 3, 0, "gray"], [None, None, None, "—"]]
    path = ui.PUBLISHED["vc_Sankey_income"](nodes, links, "收入")
    offline_chromium.open(path)
    assert offline_chromium.wait_for(DRAWN_FLOWS) == [[[0, 2, 60], [0, 3, 40], [2, 3, 0]], 2, ["成本", "收入", "毛利"]]
    assert offline_chromium.errors == []


@pytest.mark.parametrize("formula", ["vc_Treemap", "vc_Sunburst"])
def test_a_path_ending_early_still_draws(pc, captured, formula):
    rows = [["省", "市", "值"], ["广东", "广州", 1], ["北京", None, 2], ["广东", "深圳", 0]]
    ui.PUBLISHED[formula](rows, "省,市", "值")
    (fig, _), = captured
    assert set(fig.data[0].labels) == {"广东", "广州", "深圳", "北京"}


# ---- a column name written twice ----------------------------------------------------------

TWICE = [["地区", "去向", "销量", "销量"], ["华东", "华北", 1, 2], ["华北", "华南", 3, 4]]


def twice_said(param):
    return f"数据区域的表头里有 2 个列名都是 '销量'，参数 {param} 不知道要用哪一列：请把重复的列名改成不同的名字"


@pytest.mark.parametrize("formula, args, param", [
    ("vc_Bar", ("地区", "销量", ""), "y"),
    ("vc_Line", ("地区", "销量", ""), "y"),
    ("vc_Pie", ("地区", "销量"), "values"),
    ("vc_Scatter", ("地区", "销量", "", "", ""), "y"),
    ("vc_waterfall", ("地区", "销量", "瀑布"), "value_column"),
    ("vc_funnel", ("地区", "销量", "漏斗"), "y"),
    ("vc_Network", ("地区", "去向", "销量", "", "", ""), "edge_col"),
    ("vc_WordCloud", ("地区", "销量", "词云"), "weight_column"),
    ("vc_Kchart", ("地区", "销量", "销量", "销量", "销量", "销量"), "open_column"),
])
def test_a_column_name_written_twice_is_named(pc, pages, captured, formula, args, param):
    with pytest.raises(ValueError) as info:
        ui.PUBLISHED[formula](TWICE, *args)
    assert str(info.value) == twice_said(param)
    assert pages.names == [] and captured == []


@pytest.mark.parametrize("formula, args", [
    ("vc_funnel", ("阶段", "人数", "漏斗")),
    ("vc_Network", ("阶段", "去向", "人数", "", "", "")),  # optional columns left empty, as are two headers
    ("vc_Bar", ("阶段", "人数", "")),
])
def test_a_column_written_twice_that_no_argument_names_is_no_matter(pc, pages, captured, formula, args):
    rows = [["阶段", "去向", "人数", "备注", "备注", None, None], ["曝光", "点击", 10, None, None, 1, 2],
            ["点击", "下单", 5, "x", "y", 3, 4]]
    ui.PUBLISHED[formula](rows, *args)
    assert len(pages.names) + len(captured) == 1


@pytest.mark.parametrize("formula", ["vc_Bar", "vc_Line", "vc_Area", "vc_Scatter"])
def test_a_table_drawn_whole_names_its_column_written_twice(pc, captured, formula):
    with pytest.raises(ValueError) as info:
        ui.PUBLISHED[formula]([["销量", "销量"], [1, 2], [3, 4]])
    assert str(info.value) == ("数据区域的表头里有 2 个列名都是 '销量'，没有给出参数 x 和 y 时每一列都画成一组数值："
                               "请把重复的列名改成不同的名字，或在参数 x 和 y 填上列名")
    assert captured == []


# ---- through the runner, as a user computes the book ---------------------------------------

@pytest.fixture(scope="module")
def computed(tmp_path_factory):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "漏斗"
    for row in STAGES:
        ws.append(row)
    ws["D1"] = '=vc_funnel($A$1:$B$9, "阶段", "人数", "转化")'
    ws["D2"] = '=vc_waterfall($A$1:$B$9, "阶段", "人数", "瀑布")'
    sales = wb.create_sheet("销售明细")
    sales.append(["产品", "地区", "金额", "年份"])
    for i in range(40):
        sales.append(["甲乙丙"[i % 3], "东西"[i % 2], "2149.20" if i % 7 == 3 else 100.0 + i, 2001 + i])
    sales.append([None] * 4)  # an empty line, then a word among the amounts
    sales.append(["丁", "东", "无", 2041])
    ws["D3"] = '=vc_Bar(销售明细!A1:D41, "产品", "金额", "地区")'
    ws["D4"] = '=vc_Bar(销售明细!A1:D43, "年份", "金额", "")'
    ws["D5"] = '=vc_Line(销售明细!A1:D43, "", "金额", "")'
    twice = wb.create_sheet("重复")
    for row in TWICE:
        twice.append(row)
    ws["D6"] = '=vc_Pie(重复!A1:D3, "地区", "销量")'
    below = wb.create_sheet("负数")
    for row in STAGES + [[None, None], ["退款", -5]]:
        below.append(row)
    ws["D7"] = '=vc_funnel(负数!$A$1:$B$9, "阶段", "人数", "漏斗")'
    income = wb.create_sheet("收入")
    for row in [["label", "color", None, "sourceRownum", "rownum", "value", "color"],
                ["收入", "#3ba272", None, 0, 1, 60, "red"], ["成本", "#ee6666", None, 0, 5, 40, "red"]]:
        income.append(row)
    ws["D8"] = '=vc_Sankey_income(收入!$A$1:$B$3, 收入!$D$1:$G$3, "收入")'
    proc, out = run_host(wb, tmp_path_factory.mktemp("drawn"))
    return problems(proc), openpyxl.load_workbook(out)["漏斗"], pathlib.Path(out)


def test_runner_draws_longer_ranges_and_numbers_typed_as_text(computed):
    said, ws, _ = computed
    assert (ws["D1"].value, ws["D2"].value) == ("输出漏斗图", "输出瀑布图")
    assert ws["D3"].value.startswith("输出")
    assert not {"D1", "D2", "D3"} & set(said), said


def test_runner_names_the_word_and_the_column_written_twice(computed):
    said, _, _ = computed
    word = "参数 y（列 '金额'）的单元格 销售明细!C43 '无' 不是数字：请把它改成数字"
    assert said["D4"] == "vc_Bar：" + word
    assert said["D5"] == "vc_Line：" + word
    assert said["D6"] == "vc_Pie：" + twice_said("values")


def test_runner_names_the_cell_of_an_amount_below_zero_and_of_a_link_to_no_node(computed):
    said, _, _ = computed
    assert said["D7"] == "vc_funnel：参数 y（列 '人数'）的单元格 负数!B8 -5.0 小于 0：漏斗图的各层不能小于 0，请改成 0 或正数"
    assert said["D8"] == ("vc_Sankey_income：参数 connections（列 'rownum'）的单元格 收入!E3 5.0 不是节点表里一行的位置："
                          "节点表有 2 行，位置从 0 数到 1，请改成其中一行的位置")


@pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed")
def test_runners_copy_of_a_longer_range_draws_offline(computed, installed, offline_chromium):  # noqa: F811
    _, _, out = computed
    copy = out.parent / (out.stem + ".pages") / "漏斗!D1.html"
    assert copy.exists(), list(out.parent.iterdir())
    offline_chromium.open(copy)
    assert offline_chromium.wait_for(DRAWN) == NAMES
    assert offline_chromium.errors == []


# ---- the map and bar page over a province ---------------------------------------------------

@pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed")
def test_map_and_bar_page_of_a_province_switches_offline(pc, pages, installed, offline_chromium):  # noqa: F811
    rows = [["市", "值"], ["广州市", 3], ["深圳市", 4]]
    assert ui.PUBLISHED["vc_map_bar"](rows, "市", "值", "广东", "广东销量").startswith("输出")
    browser = offline_chromium
    browser.open("mpa_bar.html")
    chart = "echarts.getInstanceByDom(document.getElementById('main_chart'))"
    state = f"(() => {{ const o = {chart}.getOption(); return [o.series[0].type, o.series[0].map || null, o.title[0].text]; }})()"
    assert browser.wait_for(state) == ["map", "广东", "广东销量"]
    # the page's own switch, as its timer makes it: to the bars and back to the map
    browser.evaluate("doSwitch()")
    assert browser.evaluate(state) == ["bar", None, "广东销量"]
    browser.evaluate("doSwitch()")
    assert browser.evaluate(state) == ["map", "广东", "广东销量"]
    assert browser.errors == []
