"""The ECharts chart formulas, with the arguments their dialogs write."""
import json
import re

import pytest

import vantorui as ui

OPTION = re.compile(r"var option_(\w+) = (\{.*?\});\s*chart_\1\.setOption", re.S)


def options(name):
    text = open(name, encoding="utf-8").read()
    return [json.loads(body) for _, body in OPTION.findall(text)]


FORMULAS = ["vc_WordCloud", "vc_sankey", "vc_funnel", "vc_funnel_pyramid", "vc_pie_bar", "vc_pie_ts", "vc_surface3d",
            "vc_bar_3d", "vc_calendar_heatmap", "vc_Network", "vc_rank", "vc_rank_wind", "vc_waterfall", "vc_graph",
            "vc_tree"]


def test_every_formula_is_published():
    assert [f for f in FORMULAS if f not in ui.PUBLISHED] == []


@pytest.mark.parametrize("formula, args, page, text", [
    ("vc_WordCloud", ([["词语", "权重"], ["数据", 3]], "词语", "权重", "词云图"), "wordcloud.html", "输出词云图"),
    ("vc_funnel", ([["行为", "数量"], ["访问", 10]], "行为", "数量", None), "funnel.html", "输出漏斗图"),
    ("vc_surface3d", ([["X", "Y", "Z"], [0, 0, 0.5]], "X", "Y", "Z", "3D曲面图"), "3dsurface.html", "输出3D图"),
    ("vc_bar_3d", ([["X", "Y", "Z"], [0, 0, 5]], "X", "Y", "Z", "3D柱状图"), "bar_3d.html", "输出3D柱状图"),
    ("vc_Network", ([["源", "目标", "权重"], ["A", "B", 2]], "源", "目标", "权重", "", "", ""), "network.html",
     "网络图生成成功"),
    ("vc_rank", ([["组", "名", "值"], ["2024", "a", 1]], "组", "名", "值", 10.0, "排名图"), "rank.html", "输出排名图"),
    ("vc_waterfall", ([["类别", "值"], ["收入", 10]], "类别", "值", "瀑布图"), "waterfall.html", "输出瀑布图"),
    ("vc_funnel_pyramid", ([["阶段", "值"], ["一", 1]], "阶段", "值", "金字塔漏斗图"), "pyramid.html", "输出金字塔漏斗图"),
    ("vc_graph", ([["来源", "目标"], ["a", "b"]], "来源", "目标", "关系图"), "graph.html", "输出关系图"),
    ("vc_tree", ([["父节点", "子节点"], ["a", "b"]], "父节点", "子节点", "树图"), "tree.html", "输出树图"),
])
def test_formulas_draw_their_page(pc, pages, formula, args, page, text):
    assert ui.PUBLISHED[formula](*args) == text
    assert pages.names == [page]


def test_sankey_without_a_colour_column(pc, pages):
    table = [["Source", "Target", "Value"], ["A", "B", 3], ["B", "C", 2]]
    assert ui.PUBLISHED["vc_sankey"](table, "Source", "Target", "Value", "", "桑基图") == "输出桑基图"
    s = options("chart.html")[0]["series"][0]
    assert {n["itemStyle"]["color"] for n in s["data"]} == {"#5470c6"}


def test_time_series_pie_from_the_dialogs_long_table(pc, pages):
    import datetime as dt
    table = [["Date", "Name", "Value"], ["2024/1/10", "甲", 1], ["2024/1/10", "乙", 2], ["2024/1/2", "甲", 3],
             ["2024/1/2", "乙", 4], [dt.datetime(2023, 12, 31), "甲", 5]]
    assert ui.PUBLISHED["vc_pie_ts"](table, "Date", "Name", "Value", "时间序列饼图") == "输出饼图序列"
    opt = options("piets.html")[0]
    assert opt["baseOption"]["timeline"]["data"] == ["2023-12-31", "2024/1/2", "2024/1/10"]
    first = opt["options"][1]["series"][0]["data"]
    assert [(d["name"], d["value"]) for d in first] == [("甲", 3), ("乙", 4)]


@pytest.mark.parametrize("group", [
    [["2024/12/31", "2023/12/31"]],          # the header cells, picked as a row
    [["2024/12/31"], ["2023/12/31"]],        # or as a column
])
def test_rank_wind_takes_the_grouping_range_as_date_headers(pc, pages, group):
    table = [["指标名称", "2024/12/31", "2023/12/31"], ["北京", 5, 1], ["上海", 4, 2]]
    assert ui.PUBLISHED["vc_rank_wind"](table, group, "指标名称", 10, "排名图") == "输出排名图"
    opt = options("rank.html")[0]
    assert opt["xAxis"][0]["data"] == ["2023/12/31", "2024/12/31"]
    # an emptied limit takes the default
    assert ui.PUBLISHED["vc_rank_wind"](table, group, "指标名称", None, "排名图") == "输出排名图"
    with pytest.raises(TypeError, match="参数 group 应为数据区域中日期列的表头"):
        ui.PUBLISHED["vc_rank_wind"](table, [["2022"]], "指标名称", 10, "排名图")


def test_calendar_takes_excel_serial_dates(pc, pages):
    table = [["日期", "北京最高气温"], [45658.0, 3], [45659.0, 5]]  # 2025-01-01, 2025-01-02
    assert ui.PUBLISHED["vc_calendar_heatmap"](table, "日期", "北京最高气温", "周", "热力图") == "输出日历图"
    assert pages.names == ["calendar_heatmap_2025.html"]


def test_demo_sheets_through_the_host_runner(tmp_path):
    """The demo workbook's ECharts and map sheets, evaluated by the host runner from the
    entry script with the demo's settings."""
    import os
    import sys

    import openpyxl

    from hostrun import ROOT, run_host

    sys.path.insert(0, os.path.join(ROOT, "examples"))
    try:
        import make_demo
    finally:
        sys.path.remove(os.path.join(ROOT, "examples"))
    wb = openpyxl.Workbook()
    wb.remove(wb.active)
    for name, fill in make_demo.ECHARTS_CHART_SHEETS:
        fill(make_demo.Page(wb.create_sheet(name)))
    # the demo's settings: its map rows name a place of the user's own
    import json
    sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
    try:
        import demo_peers
    finally:
        sys.path.remove(os.path.join(ROOT, "tests", "peers"))
    (tmp_path / "appdata" / "xlOil").mkdir(parents=True)
    (tmp_path / "appdata" / "xlOil" / "config.json").write_text(
        json.dumps(demo_peers.settings("http://127.0.0.1:9"), ensure_ascii=False), encoding="utf-8")
    env = dict(os.environ, APPDATA=str(tmp_path / "appdata"))
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):  # no real browser to open the pages
        env.pop(name, None)
    r, out = run_host(wb, tmp_path, "--strict", env=env)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    results = {}
    for ws in openpyxl.load_workbook(out).worksheets:
        for row in ws.iter_rows():
            for c in row:
                if isinstance(c.value, str) and (c.value.startswith("输出") or c.value.endswith("成功")):
                    results[ws.title] = c.value
    assert len(results) == len(make_demo.ECHARTS_CHART_SHEETS), results
    # the pages of fixed names land in the run's working folder and are kept beside the copy
    assert not (tmp_path / "calendar_heatmap_2024.html").exists() and not (tmp_path / "geo_mapline.html").exists()
    kept = os.listdir(tmp_path / "out.pages")
    assert len([p for p in kept if p.endswith(".html")]) >= len(make_demo.ECHARTS_CHART_SHEETS), kept
