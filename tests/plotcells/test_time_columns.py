"""Charts told which column holds their time points: the host passes date cells as serial
numbers, and the time axis and the timeline show them as days, as the K-line chart and
the calendar do; numbers that are years or periods stay numbers."""
import datetime as dt
import json
import os
import re

import openpyxl
import pytest

import vantorui as ui

OPTION = re.compile(r"var option_(\w+) = (\{.*?\});\s*chart_\1\.setOption", re.S)


def option(path):
    text = open(path, encoding="utf-8").read()
    found = [json.loads(body) for _, body in OPTION.findall(text)]
    assert len(found) == 1, path
    return found[0]


def time_labels(page, path):
    """The time points a page shows: the ranking chart's x axis, or the timeline of a
    time-series pie or map."""
    opt = option(path)
    if page == "rank.html":
        return opt["xAxis"][0]["data"]
    return opt["baseOption"]["timeline"]["data"]


# (formula, its arguments after the range, the page it writes)
CHARTS = [
    ("vc_rank", ("日期", "城市", "销售额", 5, "排名"), "rank.html"),
    ("vc_pie_ts", ("日期", "城市", "销售额", "份额"), "piets.html"),
    ("vc_Map_ts", ("日期", "城市", "销售额", "china", "销售地图"), "geomap.html"),
]


@pytest.mark.parametrize("formula, args, page", CHARTS)
@pytest.mark.parametrize("first, second, labels", [
    (45292.0, 45323.0, ["2024-01-01", "2024-02-01"]),                     # serial numbers of days
    (45323.0, 45292.5, ["2024-01-01 12:00:00", "2024-02-01"]),            # a time of day; calendar order
    (dt.datetime(2024, 2, 1), dt.datetime(2024, 1, 1), ["2024-01-01", "2024-02-01"]),  # date cells
    (2024.0, 2023.0, ["2023", "2024"]),                                   # years stay years
    (202402.0, 202401.0, ["202401", "202402"]),                           # year and month as digits
    ("2024/1/10", "2024/1/2", ["2024/1/2", "2024/1/10"]),                 # texts as typed
])
def test_time_labels_of_the_long_table_charts(pc, pages, formula, args, page, first, second, labels):
    table = [["日期", "城市", "销售额"], [first, "广东", 5.0], [first, "浙江", 3.0], [second, "广东", 4.0],
             [second, "浙江", 6.0]]
    ui.PUBLISHED[formula](table, *args)
    assert pages.names == [page]
    assert time_labels(page, page) == labels


@pytest.mark.parametrize("formula, args, page", CHARTS[1:])
def test_a_row_without_a_date_has_no_time_point(pc, pages, formula, args, page):
    # an empty cell (None from the host) leaves the column a column of serial numbers
    table = [["日期", "城市", "销售额"], [45292.0, "广东", 5.0], [None, "浙江", 3.0], [45323.0, "广东", 4.0]]
    ui.PUBLISHED[formula](table, *args)
    assert time_labels(page, page) == ["2024-01-01", "2024-02-01"]


def test_ranking_limit_and_title_left_empty_take_the_charts_own(pc, pages):
    table = [["日期", "城市", "销售额"], [45292.0, "广东", 5.0], [45292.0, "浙江", 3.0]]
    ui.PUBLISHED["vc_rank"](table, "日期", "城市", "销售额", None, None)
    opt = option("rank.html")
    assert (opt["yAxis"][0]["max"], opt["title"][0]["text"]) == (10, "Bump Chart (Ranking)")
    assert opt["xAxis"][0]["data"] == ["2024-01-01"]


@pytest.mark.parametrize("headers, labels", [
    ([45323.0, 45292.0], ["2024-01-01", "2024-02-01"]),
    ([2024.0, 2023.0], ["2023", "2024"]),
])
def test_rank_wind_date_headers(pc, pages, headers, labels):
    table = [["指标", *headers], ["北京", 5, 1], ["上海", 4, 2]]
    assert ui.PUBLISHED["vc_rank_wind"](table, [headers], "指标", 10, "排名图") == "输出排名图"
    assert option("rank.html")["xAxis"][0]["data"] == labels


def test_date_cells_through_the_runner(tmp_path):
    """A workbook with real date cells, evaluated by the host runner: the three charts of a
    long table and the ranking chart of a wide one show the days."""
    from hostrun import run_host
    wb = openpyxl.Workbook()
    data = wb.active
    data.title = "数据"
    data.append(["日期", "城市", "销售额"])
    for day in (dt.datetime(2024, 1, 1), dt.datetime(2024, 2, 1), dt.datetime(2024, 3, 1)):
        for city, value in (("广东", 5), ("浙江", 3)):
            data.append([day, city, value + day.month])
    wide = wb.create_sheet("宽表")
    wide.append(["指标", dt.datetime(2024, 2, 1), dt.datetime(2024, 1, 1)])
    wide.append(["北京", 5, 1])
    wide.append(["上海", 4, 2])
    charts = wb.create_sheet("图表")
    charts["A1"] = '=vc_rank(数据!A1:C7, "日期", "城市", "销售额", 5, "排名")'
    charts["A2"] = '=vc_pie_ts(数据!A1:C7, "日期", "城市", "销售额", "份额")'
    charts["A3"] = '=vc_Map_ts(数据!A1:C7, "日期", "城市", "销售额", "china", "销售地图")'
    charts["A4"] = '=vc_rank_wind(宽表!A1:C3, 宽表!B1:C1, "指标", 10, "排名图")'
    env = dict(os.environ)
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):  # no real browser to open the pages
        env.pop(name, None)
    proc, out = run_host(wb, tmp_path, env=env)
    got = openpyxl.load_workbook(out)["图表"]
    assert [got[f"A{r}"].value for r in range(1, 5)] == ["输出排名图", "输出饼图序列", "输出地图序列", "输出排名图"], \
        proc.stdout + proc.stderr
    folder = tmp_path / "out.pages"
    days = ["2024-01-01", "2024-02-01", "2024-03-01"]
    assert time_labels("rank.html", folder / "图表!A1.html") == days
    assert time_labels("piets.html", folder / "图表!A2.html") == days
    assert time_labels("geomap.html", folder / "图表!A3.html") == days
    assert time_labels("rank.html", folder / "图表!A4.html") == days[:2]
