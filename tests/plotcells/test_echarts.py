"""ECharts chart pages: the written page's options, titles, colours and scripts."""
import json
import re

import numpy as np
import pandas as pd
import pytest

OPTION = re.compile(r"var option_(\w+) = (\{.*?\});\s*chart_\1\.setOption", re.S)
HOSTILE = '引号"\'</script><script>alert(1)</script>'


def page(name):
    """The options of every chart on a written page, by chart id, and the page text."""
    text = open(name, encoding="utf-8").read()
    return {cid: json.loads(body) for cid, body in OPTION.findall(text)}, text


def only(name):
    charts, _ = page(name)
    assert len(charts) == 1
    return next(iter(charts.values()))


def series(name):
    return only(name)["series"][0]


def script_value(text, var):
    """A JSON value that the page's own script assigns in `var: <json>`."""
    m = re.search(re.escape(var) + r": (\[.*?\])(,|\n)", text)
    return m.group(1)


# ---- delivery, safety and argument tests -------------------------------------------------

def test_word_cloud_page_delivery_and_hostile_words(pc, pages):
    table = pd.DataFrame({"词": ["数据", HOSTILE, "数据"], "权重": [3, 2, 1]})
    before = table.copy()
    assert pc.wordcloud(table, "词", "权重") == "输出词云图"
    assert pages.names == ["wordcloud.html"]  # the bare name, as written
    charts, text = page("wordcloud.html")
    opt = next(iter(charts.values()))
    assert opt["title"][0]["text"] == "词云图"
    s = opt["series"][0]
    assert s["type"] == "wordCloud" and s["sizeRange"] == [20, 100]
    assert s["textStyle"]["normal"]["fontFamily"] == "cursive"
    assert [(d["name"], d["value"]) for d in s["data"]] == [("数据", 3), (HOSTILE, 2), ("数据", 1)]
    # the cell text reaches the page's script as data and cannot end the script
    assert "alert(1)</script>" not in text and text.count("<script") == text.count("</script>")
    pd.testing.assert_frame_equal(table, before)
    # the same name again replaces the page; an empty table draws an empty cloud
    assert pc.wordcloud(table.iloc[:0], "x", "y", "") == "输出词云图"
    assert series("wordcloud.html")["data"] == [] and pages.names == ["wordcloud.html"] * 2


@pytest.mark.parametrize("call, param, expected", [
    (lambda pc, t: pc.wordcloud(t, 1, "b"), "word_column", "str"),
    (lambda pc, t: pc.sankey(t, "a", "b", "c", "d", title=None), "title", "str"),
    (lambda pc, t: pc.pie_bar(t, "a", "b", 5), "title", "str"),
    (lambda pc, t: pc.pie_ts(t, "a", ["b"], 1.5), "title", "str"),
    (lambda pc, t: pc.surface3d(t, "a", "b", "c", "", 3), "color_series", "str"),
    (lambda pc, t: pc.bar_3d(t, 1, 2, 3, None), "title", "str"),
    (lambda pc, t: pc.calendar_heatmap(t, "a", "b", None), "orient", "str"),
    (lambda pc, t: pc.draw_network(t, "a", "b", "c", 5), "category_col", "str"),
    (lambda pc, t: pc.rank(t, "a", "b", "c", "5"), "limit", "int"),
    (lambda pc, t: pc.rank(t, "a", "b", "c", True), "limit", "int"),
    (lambda pc, t: pc.rank_wind(t, ["a"], "b", 10.0), "limit", "int"),
])
def test_arguments_are_tested_before_anything_is_written(pc, pages, tmp_path, call, param, expected):
    with pytest.raises(TypeError, match=rf"Argument '{param}' has incorrect type \(expected {expected}, got "):
        call(pc, pd.DataFrame({"a": [1]}))
    assert list(tmp_path.iterdir()) == [] and pages.names == []


def test_network_optional_columns_may_be_none(pc, pages):
    table = pd.DataFrame({"a": ["A"], "b": ["B"], "w": [1]})
    assert pc.draw_network(table, "a", "b", "w", None, None, None) == "网络图生成成功"
    with pytest.raises(TypeError, match=r"takes at most 8 positional arguments \(9 given\)"):
        pc.draw_network(table, "a", "b", "w", None, None, None, "t", 1)


# ---- flow chart ----------------------------------------------------------------------------

def test_sankey_totals_are_throughput_and_colours_follow_sorted_categories(pc, pages):
    table = pd.DataFrame({"s": ["A", "X", "P", "Q"], "t": ["X", "Y", "Q", "R"], "v": [10, 4, 2.5, 3.5],
                          "c": ["red", "blue", "green", "green"]})
    before = table.copy()
    assert pc.sankey(table, "s", "t", "v", "c") == "输出桑基图"
    opt = only("chart.html")
    assert opt["title"][0]["text"] == "Sankey-墨澄插件" and opt["title"][0]["subtext"].startswith("数据来源:ifind  制图:")
    s = opt["series"][0]
    nodes = {n["name"]: n["itemStyle"]["color"] for n in s["data"]}
    # X passes 10 on (in 10, out 4): its total is 10, not 14; 2.5 rounds to 2, 3.5 to 4
    assert set(nodes) == {"A: 10", "X: 10", "Y: 4", "P: 2", "Q: 4", "R: 4"}
    # blue, green, red take the palette in sorted order; X takes its first sorted row's
    assert nodes["Y: 4"] == "#5470c6" and nodes["P: 2"] == "#91cc75" and nodes["A: 10"] == "#fac858"
    assert nodes["X: 10"] == "#5470c6"
    # a band's colour stands in its line style, where the chart reads it
    assert [(lk["source"], lk["target"], lk["value"], lk["lineStyle"]["color"]) for lk in s["links"]] == [
        ("X: 10", "Y: 4", 4, "#5470c6"), ("Q: 4", "R: 4", 3.5, "#91cc75"), ("P: 2", "Q: 4", 2.5, "#91cc75"),
        ("A: 10", "X: 10", 10, "#fac858")]
    assert s["lineStyle"]["opacity"] == 0.2 and s["lineStyle"]["curveness"] == 0.5
    assert s["label"]["position"] == "right"
    pd.testing.assert_frame_equal(table, before)


def test_sankey_palette_repeats_and_missing_colour_column(pc, pages):
    table = pd.DataFrame({"s": [f"n{i}" for i in range(11)], "t": ["end"] * 11, "v": [1] * 11,
                          "c": [f"k{i:02d}" for i in range(11)]})
    pc.sankey(table, "s", "t", "v", "c", "流向")
    s = series("chart.html")
    assert [lk["lineStyle"]["color"] for lk in s["links"]][::10] == ["#5470c6", "#5470c6"]
    assert not any("itemStyle" in lk for lk in s["links"])
    assert only("chart.html")["title"][0]["text"] == "流向"
    with pytest.raises(KeyError):
        pc.sankey(table, "s", "t", "v", "")


# ---- funnel, pie and bar, time-series pie --------------------------------------------------

def test_funnel_tooltip_shows_a_percentage(pc, pages):
    table = pd.DataFrame({"阶段": ["访问", "下单", "下单"], "数量": [100, 25, 0.25]})
    assert pc.funnel(table, "阶段", "数量", 2024) == "输出漏斗图"
    charts, _ = page("funnel.html")
    opt = charts["main_chart"]
    s = opt["series"][0]
    assert s["type"] == "funnel" and s["gap"] == 2 and (s["label"]["show"], s["label"]["position"]) == (True, "inside")
    assert [(d["name"], d["value"]) for d in s["data"]] == [("访问", 100), ("下单", 25), ("下单", 0.25)]
    assert s["tooltip"]["formatter"] == "{a} <br/>{b} : {d}%"  # {d}: the share in per cent
    assert opt["title"][0]["text"] == 2024
    assert pc.funnel_pyramid(table, "阶段", "数量", "金字塔") == "输出金字塔漏斗图"
    assert series("pyramid.html")["sort"] == "ascending"


def test_pie_bar_page_script_and_element_ids(pc, pages):
    table = pd.DataFrame({"产品": ["甲", HOSTILE, "甲"], "销售额": [10.0, 0.0, 5.0]})
    assert pc.pie_bar(table, "产品", "销售额", "组合") == "输出饼图和柱状图"
    charts, text = page("pie_bar.html")
    assert set(charts) == {"main_chart", "main_chart_bar"}  # one element id per chart
    assert text.count('id="main_chart"') == 1
    pie = charts["main_chart"]
    assert pie["color"][:2] == ["#5470c6", "#91cc75"] and pie["title"][0]["text"] == "组合"
    assert pie["series"][0]["radius"] == ["30%", "80%"] and pie["series"][0]["label"]["formatter"] == "{b}: {d}%"
    assert charts["main_chart_bar"]["xAxis"][0]["data"] == ["甲", HOSTILE, "甲"]
    # the script: the runtime's JSON (ASCII escapes), made safe inside the page
    assert "alert(1)</script>" not in text
    names = json.loads(script_value(text, "xAxis: {type: \"category\", data"))
    assert names == ["甲", HOSTILE, "甲"]
    assert script_value(text, "data").startswith('[{"name": "\\u7532", "value": 10.0}')
    assert "data: [10.0, 0.0, 5.0]" in text
    assert 'chart.setOption(currentOption, true)' in text and "setInterval(doSwitch, 2000)" in text
    pc.pie_bar(table.iloc[:0], "产品", "销售额")
    assert "data: []" in open("pie_bar.html", encoding="utf-8").read()
    assert page("pie_bar.html")[0]["main_chart"]["series"][0]["data"] == []


def test_time_series_pie_plays_dates_in_calendar_order(pc, pages):
    wide = pd.DataFrame({"名称": ["甲", "乙"], "2024/1/10": [1, 2], "2024/1/2": [3, 4], "2023/12/31": [5, 6]})
    assert pc.pie_ts(wide, "名称", ["2024/1/10", "2024/1/2", "2023/12/31"], "份额") == "输出饼图序列"
    opt = only("piets.html")
    timeline = opt["baseOption"]["timeline"]
    assert timeline["data"] == ["2023/12/31", "2024/1/2", "2024/1/10"]
    assert timeline["playInterval"] == 1500 and timeline["autoPlay"] is True
    assert [o["series"][0]["data"][0]["value"] for o in opt["options"]] == [5, 3, 1]
    assert {o["title"][0]["text"] for o in opt["options"]} == {"份额"}
    # labels that are not dates keep the runtime's order
    pc.pie_ts(wide.rename(columns={"2024/1/10": "b", "2024/1/2": "a"}), "名称", ["b", "a"])
    assert only("piets.html")["baseOption"]["timeline"]["data"] == ["a", "b"]


# ---- 3-D charts and the calendar -------------------------------------------------------------

def test_three_d_charts(pc, pages):
    table = pd.DataFrame({"X": [3, 1, 2, 1], "Y": ["b", "a", "a", "a"], "Z": [0.5, -2.0, 3.0, 25.0]})
    assert pc.surface3d(table, "X", "Y", "Z", "曲面") == "输出3D图"
    opt = only("3dsurface.html")
    assert opt["series"][0]["type"] == "surface" and opt["series"][0]["data"][0] == [3, "b", 0.5]
    assert opt["visualMap"]["min"] == -1 and opt["visualMap"]["max"] == 1
    assert opt["visualMap"]["inRange"]["color"][0] == "#313695" and opt["title"][0]["text"] == "曲面"
    assert pc.bar_3d(table, "X", "Y", "Z", "柱") == "输出3D柱状图"
    opt = only("bar_3d.html")
    # categories and bars name a category by its text: a number would be read as a position
    assert opt["xAxis3D"]["data"] == ["1", "2", "3"] and opt["yAxis3D"]["data"] == ["a", "b"]
    assert opt["visualMap"]["max"] == 20 and opt["series"][0]["data"][3] == ["1", "a", 25.0]
    assert opt["title"][0]["text"] == "柱"


def cells(name):
    opt = only(name)
    s = opt["series"][0]
    return opt, {(x, y): v for x, y, v in s["data"]}


def test_calendar_never_puts_two_days_in_one_cell(pc, pages):
    table = pd.DataFrame({"日期": ["2025-01-01", "2025-12-31", "2024-03-04", "2024-03-04", "2024-03-06"],
                          "值": [10, 30, 5, 7, 6]})
    assert pc.calendar_heatmap(table, "日期", "值") == "输出日历图"
    assert pages.names == ["calendar_heatmap_2025.html", "calendar_heatmap_2024.html"]
    opt, grid = cells("calendar_heatmap_2025.html")
    # two Wednesdays a year apart: ISO week 1 both, but two columns here
    assert opt["xAxis"][0]["data"] == ["第1周", "第53周"]
    assert grid == {(0, 2): 10, (1, 2): 30}
    assert opt["title"][0]["text"] == "-2025年" and opt["visualMap"]["min"] == 10
    opt, grid = cells("calendar_heatmap_2024.html")
    # the larger value of one day; a day without a value in a drawn week is 0; rows by weekday
    assert grid == {(0, 0): 7, (0, 2): 6}
    assert opt["yAxis"][0]["data"][0] == "周一"


def test_calendar_month_layout_and_messages(pc, pages, tmp_path):
    table = pd.DataFrame({"d": ["2024-01-30", "2024-02-03"], "v": [1, 2]})
    pc.calendar_heatmap(table, "d", "v", "月", "气温")
    opt, grid = cells("calendar_heatmap_2024.html")
    assert opt["xAxis"][0]["data"] == ["1月", "2月"] and len(opt["yAxis"][0]["data"]) == 31
    assert grid[(0, 29)] == 1 and grid[(1, 2)] == 2 and grid[(1, 29)] is None
    assert opt["title"][0]["text"] == "气温-2024年"
    assert pc.calendar_heatmap(table, "d", "v", " 周") == "参数orient填 周有误，支持 周 月"
    assert pc.calendar_heatmap(table.iloc[:0], "d", "v", "年") == "输出日历图"
    assert len(pages.names) == 1


def test_calendar_date_text_without_utf8_and_texts_kept(pc, pages):
    """A date cell holding a lone surrogate is named with its row (the table library would
    only fail to encode it); a title or orient holding one is shown as it is."""
    bad = "2024-\ud8002-03"
    table = pd.DataFrame({"d": ["2024-01-30", bad], "v": [1, 2]})
    with pytest.raises(ValueError) as info:
        pc.calendar_heatmap(table, "d", "v")
    assert type(info.value) is ValueError
    assert str(info.value) == f"日期列 'd' 第 2 行的值 {bad!r} 含有孤立的代理字符，不是日期：请改正这个单元格"
    assert pages.names == []
    table = table.iloc[:1]
    assert pc.calendar_heatmap(table, "d", "v", "周\udc80") == "参数orient填周\udc80有误，支持 周 月"
    pc.calendar_heatmap(table, "d", "v", "周", "标\udc80题")
    assert only("calendar_heatmap_2024.html")["title"][0]["text"] == "标\udc80题-2024年"


# ---- network ---------------------------------------------------------------------------------

def test_network_example(pc, pages):
    table = pd.DataFrame({"s": ["A", "A", "B"], "t": ["B", "C", "C"], "w": [5, 2.5, 3.0]})
    assert pc.draw_network(table, "s", "t", "w", "", "", "") == "网络图生成成功"
    opt = only("network.html")
    s = opt["series"][0]
    assert [(n["name"], n["symbolSize"], n["category"]) for n in s["data"]] == [
        ("A", 10, "默认"), ("B", 10, "默认"), ("C", 10, "默认")]
    assert [lk["label"]["formatter"] for lk in s["links"]] == ["5", "2.50", "3"]
    assert s["links"][0]["lineStyle"]["width"] == pytest.approx(5 ** 0.5 * 0.8)
    assert s["categories"] == [{"name": "默认", "itemStyle": {"color": "#5470c6"}}]
    assert s["edgeSymbol"] == ["none", "arrow"] and s["force"]["repulsion"] == 100
    assert opt["title"][0]["text"] == "网络图" and opt["legend"][0]["left"] == "80%"
    assert 'renderer: \'svg\'' in open("network.html", encoding="utf-8").read()


def test_network_sizes_categories_and_bad_weights(pc, pages):
    table = pd.DataFrame({"s": [f"n{i}" for i in range(7)] + ["n0"], "t": ["x"] * 7 + ["n1"],
                          "w": [1] * 8, "c": [f"k{i}" for i in range(7)] + ["z"],
                          "ss": [1000, None, 3, 4, 5, 6, 7, 8], "ts": [50, 50, 50, 50, 50, 50, 50, 99]})
    pc.draw_network(table, "s", "t", "w", "c", "ss", "ts")
    s = series("network.html")
    nodes = {n["name"]: n for n in s["data"]}
    assert nodes["n0"]["symbolSize"] == 1000 and nodes["n1"]["symbolSize"] == 99  # source first, then target
    assert nodes["x"]["symbolSize"] == 50
    assert [c["itemStyle"]["color"] for c in s["categories"]][6] == "#5470c6"  # the palette repeats
    assert s["categories"][nodes["x"]["category"]]["name"] == "未知"
    with pytest.raises(TypeError) as info:
        pc.draw_network(table.assign(w=[1, "a"] + [1] * 6), "s", "t", "w")
    assert str(info.value) == "参数 edge_col（列 'w'）的第 2 个单元格 'a' 不是数字：请把它改成数字"
    with pytest.raises(ValueError) as info:
        pc.draw_network(table.assign(w=[1, 2, None, 4, 5, 6, 7, 8]), "s", "t", "w")
    assert str(info.value) == "参数 edge_col（列 'w'）的第 3 个单元格是空的：网络图的每条边都要有权重，请填上数字"


# ---- ranking ---------------------------------------------------------------------------------

def ranking(name="rank.html"):
    opt = only(name)
    return opt, {s["name"]: [p[1] for p in s["data"]] for s in opt["series"]}


def test_rank_places_limit_and_date_order(pc, pages):
    table = pd.DataFrame({"d": ["2024/1/2"] * 3 + ["2024/1/10"] * 3 + [2023.0],
                          "n": ["a", "b", "c"] * 2 + ["a"], "v": [9, 9, 7, 9, 8, 8, 1]})
    before = table.copy()
    assert pc.rank(table, "d", "n", "v", 2, "排名") == "输出排名图"
    opt, lines = ranking()
    assert opt["xAxis"][0]["data"] == ["2023", "2024/1/2", "2024/1/10"]  # as dates, not as texts
    assert lines == {"a": [1, 1, 1], "b": [None, 1, 2], "c": [None, None, 2]}
    y = opt["yAxis"][0]
    assert (y["min"], y["max"], y["interval"], y["inverse"]) == (1, 2, 1, True)
    assert y["axisLabel"]["formatter"] == "#{value}" and opt["title"][0]["text"] == "排名"
    assert opt["series"][0]["smooth"] is True and opt["series"][0]["label"]["formatter"] == "{a}"
    pd.testing.assert_frame_equal(table, before)  # the caller's table is not changed
    pc.rank(table, "d", "n", "v", 0)
    assert ranking()[1] == {}


def test_rank_missing_values_and_duplicate_rows(pc, pages):
    table = pd.DataFrame({"d": ["2024"] * 3, "n": ["a", "b", "c"], "v": [5, None, np.nan]})
    pc.rank(table, "d", "n", "v")
    assert ranking()[1] == {"a": [1]}  # rows without a value have no place
    dup = pd.DataFrame({"d": ["2024", "2024"], "n": ["a", "a"], "v": [1, 2]})
    with pytest.raises(ValueError, match="日期 2024 的名称 'a' 有多行数据"):
        pc.rank(dup, "d", "n", "v")


def test_rank_wind_fills_empty_cells_with_zero(pc, pages):
    wide = pd.DataFrame({"指标": ["p", "q", "r"], "2024/12/31": [5, None, None], "2018/12/31": [-1, 2, 3]})
    before = wide.copy()
    assert pc.rank_wind(wide, ["2024/12/31", "2018/12/31"], "指标", 3) == "输出排名图"
    opt, lines = ranking()
    assert opt["xAxis"][0]["data"] == ["2018/12/31", "2024/12/31"]
    assert lines == {"p": [3, 1], "q": [2, 2], "r": [1, 2]}
    pd.testing.assert_frame_equal(wide, before)


# ---- the dialogs' own small charts ------------------------------------------------------------

def test_waterfall_graph_and_tree(pc, pages):
    wf = pd.DataFrame({"类别": ["收入", "成本", "其他"], "值": [100, -30, 20]})
    assert pc.waterfall(wf, "类别", "值") == "输出瀑布图"
    opt = only("waterfall.html")
    assert [s["data"] for s in opt["series"]] == [[0, 70, 70], [100, "-", 20], ["-", 30, "-"]]
    edges = pd.DataFrame({"p": ["根", "根", "甲", "乙"], "c": ["甲", "乙", "丙", "根"]})
    assert pc.graph(edges, "p", "c") == "输出关系图"
    assert {n["name"] for n in series("graph.html")["data"]} == {"根", "甲", "乙", "丙"}
    assert pc.tree(edges, "p", "c", "组织") == "输出树图"
    root = series("tree.html")["data"][0]
    assert root["name"] == "根" and [c["name"] for c in root["children"]] == ["甲", "乙"]
    with pytest.raises(TypeError) as info:
        pc.waterfall(wf.assign(值=[1, None, 2]), "类别", "值")
    assert str(info.value) == "参数 value_column（列 '值'）的第 2 个单元格是空的：瀑布图的每一项都要有数值，请填上数字"
