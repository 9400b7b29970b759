"""The K-line page and the candlestick page: panels, series, marks and scripts as
written, and the pages drawn by headless Chromium with local chart-library scripts."""
import os
import re

import numpy as np
import pandas as pd
import pytest

from browser import CHROMIUM, offline_chromium, open_in_chromium, script_errors  # noqa: F401
from pagehelp import read_page

KLINE = "professional_kline_chart.html"
COLUMNS = ("日期", "开", "高", "低", "收", "量")


def table(closes, opens=None, volumes=None, highs=None, lows=None, times=None):
    n = len(closes)
    opens = opens if opens is not None else closes
    return pd.DataFrame({
        "日期": times if times is not None else [f"2024-01-{i + 1:02d}" for i in range(n)],
        "开": opens,
        "高": highs if highs is not None else [max(o, c) + 1 for o, c in zip(opens, closes)],
        "低": lows if lows is not None else [min(o, c) - 1 for o, c in zip(opens, closes)],
        "收": closes,
        "量": volumes if volumes is not None else [100 * (i + 1) for i in range(n)]})


def ys(s):
    """The values of a line series (the page stores (x, y) pairs)."""
    return [y for _, y in s["data"]]


def kline(cc, df):
    assert cc.draw_kchart(df, *COLUMNS) == "生成K线图"
    return read_page(KLINE)


def series(page, name, kind=None):
    found = [s for s in page["option"]["series"] if s.get("name", "") == name and (kind is None or s["type"] == kind)]
    return found


def test_panels_series_and_scripts(cc, opened):
    df = table([10, 11, 10, 8, 8, 9, 12], opens=[10, 10, 11, 9, 8, 9, 10])
    page = kline(cc, df)
    assert opened == [KLINE]                    # the browser gets the relative name
    o = page["option"]
    assert [(s["type"], s.get("name", "")) for s in o["series"]] == [
        ("candlestick", ""), ("line", "MA5"), ("bar", "Volumn"), ("bar", "MACD"), ("line", "DIF"), ("line", "DEA")]
    assert [(g["left"], g["right"], g.get("top"), g["height"]) for g in o["grid"]] == [
        ("3%", "3%", None, "60%"), ("3%", "3%", "71%", "10%"), ("3%", "3%", "82%", "14%")]
    assert [(s["xAxisIndex"], s["yAxisIndex"]) for s in o["series"][2:]] == [(1, 1), (2, 2), (2, 2), (2, 2)]
    assert all(x["data"] == df["日期"].tolist() for x in o["xAxis"])
    assert o["title"][0]["text"] == "K线周期图表"
    assert [(z["show"], z.get("type"), z["xAxisIndex"], z.get("top")) for z in o["dataZoom"]] == [
        (False, "inside", [0, 0], None), (True, "slider", [0, 1], "97%"), (False, "slider", [0, 2], None)]
    candle = o["series"][0]
    assert candle["itemStyle"] == {"color": "#ef232a", "color0": "#14b143", "borderColor": "#ef232a",
                                   "borderColor0": "#14b143"}
    assert [(p["type"], p["name"]) for p in candle["markPoint"]["data"]] == [("max", "最大值"), ("min", "最小值")]
    assert candle["markLine"]["symbol"] == ["circle", "none"]
    assert candle["markLine"]["label"]["color"] == "blue" and candle["markArea"]["silent"] is True
    assert candle["data"] == page["bar_data"]
    assert page["bar_data"][0][:6] == [10, 10, 9, 11, 100, 0]
    assert o["series"][2]["data"] == df["量"].tolist()
    volume_fn = ("function(params) {" + " " * 20 + "var colorList;" + " " * 20
                 + "if (barData[params.dataIndex][1]>barData[params.dataIndex][0]) {" + " " * 24
                 + "colorList = '#ef232a';" + " " * 20 + "} else {" + " " * 24 + "colorList = '#14b143';"
                 + " " * 20 + "}" + " " * 20 + "return colorList;" + " " * 16 + "}")
    macd_fn = ("function(params) {" + " " * 28 + "var colorList;" + " " * 28 + "if (params.data >= 0) {" + " " * 30
               + "colorList = '#ef232a';" + " " * 28 + "} else {" + " " * 30 + "colorList = '#14b143';" + " " * 28
               + "}" + " " * 28 + "return colorList;" + " " * 24 + "}")
    assert page["functions"] == [volume_fn, macd_fn]
    assert len(volume_fn) + 16 + 16 + 10 == 373 and len(macd_fn) + 24 + 24 + 10 == 408  # with the line breaks


@pytest.mark.parametrize("closes, ma", [
    ([10, 10, 10, 10], ["-"] * 4),                                   # fewer than five bars
    ([10, 10, 10, 10, 10], ["-"] * 4 + [10.0]),                      # the fifth bar has the first average
    ([10, 10, 10, 10, 10, 12.345], ["-"] * 4 + [10.0, 10.47]),
    ([1, 2, 3, 4, 5, 6, 7], ["-"] * 4 + [3.0, 4.0, 5.0]),
])
def test_moving_average(cc, opened, closes, ma):
    page = kline(cc, table(closes))
    assert ys(series(page, "MA5")[0]) == ma


def volume_words(v):
    """A volume as a cross's label reads it: the number below 10,000, then in 万 and 亿."""
    if abs(v) >= 1e8:
        return f"{v / 1e8:.2f}亿"
    if abs(v) >= 1e4:
        return f"{v / 1e4:.2f}万"
    v = float("%.2f" % v)
    return str(int(v)) if v == int(v) else f"{v:.2f}"


def segments(rows):
    """Mark segments from the rows of barData: at each cross, the segment from the previous
    cross labelled with the volume of its bars (each once, both ends), then the cross's own
    volume in words; marks stand on the high of a rising bar, else on the low."""
    def at(i):
        r = rows[i]
        return float("%.2f" % (r[3] if r[1] > r[0] else r[2]))
    out, prev = [], None
    for i, r in enumerate(rows):
        if not r[5]:
            continue
        if prev is None:
            out.append([{"xAxis": i, "yAxis": at(i), "value": r[4]}, {"xAxis": i, "yAxis": at(i)}])
        else:
            out.append([{"xAxis": prev, "yAxis": at(prev), "value": sum(x[4] for x in rows[prev:i + 1])},
                        {"xAxis": i, "yAxis": at(i)}])
        out.append([{"xAxis": i, "yAxis": at(i), "value": volume_words(r[4])},
                    {"xAxis": i, "yAxis": at(i)}])
        prev = i
    return out


def test_cross_marks(cc, opened):
    # crosses at bars 1 (rising, high 12.345) and 3 (flat: on its low 2.675)
    df = table([10, 11, 10, 8, 8], opens=[10, 10, 10, 8, 8], volumes=[100, 200, 300, 400, 500],
               highs=[11, 12.345, 11, 9, 9], lows=[9, 9, 9, 2.675, 7])
    page = kline(cc, df)
    candle = page["option"]["series"][0]
    expected = [[{"xAxis": 1, "yAxis": 12.35, "value": 200}, {"xAxis": 1, "yAxis": 12.35}],
                [{"xAxis": 1, "yAxis": 12.35, "value": "200"}, {"xAxis": 1, "yAxis": 12.35}],
                [{"xAxis": 1, "yAxis": 12.35, "value": 900}, {"xAxis": 3, "yAxis": 2.67}],
                [{"xAxis": 3, "yAxis": 2.67, "value": "400"}, {"xAxis": 3, "yAxis": 2.67}]]
    assert candle["markLine"]["data"] == expected
    assert candle["markArea"]["data"] == expected
    # no cross: no segments, the two mark points stay
    flat = kline(cc, table([5] * 8))["option"]["series"][0]
    assert flat["markLine"]["data"] == [] and flat["markArea"]["data"] == []
    assert len(flat["markPoint"]["data"]) == 2


@pytest.mark.parametrize("volume, label", [
    (150631, "15.06万"), (10000, "1.00万"), (9999, "9999"), (12.5, "12.50"), (250_000_000, "2.50亿"), (0, "0"),
])
def test_a_crosss_volume_reads_as_its_number(cc, opened, volume, label):
    """The label of a cross's own volume: the number, in 万 or 亿 from ten thousand on."""
    df = table([10, 11, 10, 8, 8], opens=[10, 10, 10, 8, 8], volumes=[100, volume, 300, 400, 500],
               highs=[11, 12.345, 11, 9, 9], lows=[9, 9, 9, 2.675, 7])
    marks = kline(cc, df)["option"]["series"][0]["markLine"]["data"]
    assert marks[1][0]["value"] == label


def test_many_bars(cc, opened):
    rng = np.random.default_rng(2)
    n = 2_000
    closes = (30 + np.cumsum(rng.normal(0, 0.5, n))).round(2)
    opens = (closes + rng.normal(0, 0.4, n)).round(2)
    volumes = rng.integers(1, 10_000, n).astype(float) + 0.5
    df = table(closes.tolist(), opens=opens.tolist(), volumes=volumes.tolist())
    page = kline(cc, df)
    data = cc.split_data(df, dict(zip(("time", "open", "high", "low", "close", "volume"), COLUMNS)))
    assert page["bar_data"] == data["datas"]
    assert page["option"]["series"][0]["markLine"]["data"] == segments(data["datas"])
    assert series(page, "Volumn")[0]["data"] == [int(v) for v in volumes]
    ma = ys(series(page, "MA5")[0])
    assert ma[4:] == [abs(float("%.2f" % (sum(closes[i - j] for j in range(5)) / 5))) for i in range(4, n)]


def test_values_reach_the_page_plainly(cc, opened):
    """Missing prices become null (no nan), numbers are plain, cell texts stay inside
    their strings, and duplicate index labels change nothing."""
    times = ["</script><script>alert(1)</script>", "a&b", "<!--", "d", "e", "f"]
    df = table([10.0, 11.0, np.nan, 12.0, 13.0, 12.5], times=times)
    df["开"] = df["开"].astype("float64")
    page = kline(cc, df.set_axis([0, 0, 1, 1, 2, 2]))
    html = page["html"]
    assert not re.search(r"\bnan\b|NaN|np\.|float64", html)
    assert [a.get("src", "") for a, _ in page["scripts"]][1:] == [""]   # one inline script, nothing injected
    assert "alert(1)</script>" not in html and "<!--" not in html.split("<body")[1]
    assert page["option"]["xAxis"][0]["data"] == times
    assert page["bar_data"][2][:4] == [None, None, None, None]
    assert series(page, "MACD")[0]["data"][2:] == [None] * 4
    assert ys(series(page, "MA5")[0]) == ["-"] * 6
    plain = kline(cc, df)
    assert plain["option"]["series"] == page["option"]["series"]


def test_page_is_replaced_and_errors_come_first(cc, opened, tmp_path):
    kline(cc, table([1, 2, 3]))
    first = os.path.getmtime(KLINE)
    os.utime(KLINE, (first - 100, first - 100))
    kline(cc, table([3, 2, 1, 5]))
    assert os.path.getmtime(KLINE) > first - 100
    assert len(read_page(KLINE)["option"]["xAxis"][0]["data"]) == 4
    os.remove(KLINE)
    for bad in ([table([1]), 2024, "开", "高", "低", "收", "量"], [table([1]), "日期", "开", "高", "低", "收", None]):
        with pytest.raises(TypeError, match="Argument '(date|volume)_column' has incorrect type"):
            cc.draw_kchart(*bad)
    with pytest.raises(TypeError) as info:  # the mark on bar 1 needs its high
        cc.draw_kchart(table([10, 11, 10], opens=[10, 10, 10], highs=[1, "高", 1]), *COLUMNS)
    assert str(info.value) == "参数 high_column（列 '高'）的第 2 个单元格 '高' 不是数字：请把它改成数字"
    assert not os.path.exists(KLINE) and opened == [KLINE, KLINE]


KLINE_PARAMS = "7 个参数（df、date_column、open_column、high_column、low_column、close_column、volume_column）"


@pytest.mark.parametrize("call, said", [
    (lambda cc: cc.draw_kchart(table([1]), *COLUMNS[:5]),
     f"draw_kchart() 缺少参数 volume_column：它需要 {KLINE_PARAMS}，调用给了 6 个：请补上 volume_column"),
    (lambda cc: cc.draw_kchart(table([1]), *COLUMNS, "标题"),
     f"draw_kchart() 的第 8 个参数是多余的：它需要 {KLINE_PARAMS}，调用给了 8 个：请删去多余的参数"),
    (lambda cc: cc.draw_kchart(table([1]), "日期", open_column="开", low_column="低"),   # by name: the first gap
     f"draw_kchart() 缺少参数 high_column：它需要 {KLINE_PARAMS}，调用给了 4 个：请补上 high_column"),
    (lambda cc: cc.draw_candlestick(table([1]), "日期", "开", "收", "低", "高"),
     "draw_candlestick() 缺少参数 title：它需要 7 个参数（df、date_column、open_column、close_column、low_column、"
     "high_column、title），调用给了 6 个：请补上 title"),
])
def test_a_wrong_count_names_the_argument_before_any_work(cc, opened, call, said):
    with pytest.raises(TypeError) as info:
        call(cc)
    assert str(info.value) == said
    assert opened == [] and not os.path.exists(KLINE)


CANDLES = pd.DataFrame({"日期": ["2023-01-01", "2023-01-02"], "开盘": [10, 12], "收盘": [12, 11], "最低": [9, 10],
                        "最高": [13, 12]})


def _full_disk(path):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full on this system")
    os.symlink("/dev/full", path)  # writing there fails as on a full disk, for root as well


@pytest.mark.parametrize("draw, page", [
    (lambda cc: cc.draw_kchart(table([10, 11, 10]), *COLUMNS), KLINE),
    (lambda cc: cc.draw_candlestick(CANDLES, "日期", "开盘", "收盘", "最低", "最高", "K线图"), "candlestick_chart.html"),
])
@pytest.mark.parametrize("obstacle, kind, why", [
    (os.mkdir, IsADirectoryError, "那里有一个同名的文件夹占着网页的位置，请把这个文件夹改名或移走"),
    (_full_disk, OSError, "磁盘空间不足，请腾出空间后重新计算"),
])
def test_page_that_cannot_be_written_is_said_so(cc, opened, draw, page, obstacle, kind, why):
    obstacle(page)
    with pytest.raises(kind) as info:
        draw(cc)
    assert str(info.value) == f"无法把图表网页 '{page}' 写入文件夹 '{os.getcwd()}'：{why}"
    assert opened == []  # nothing opened for a page that was not written


@pytest.mark.parametrize("df, kind, said", [
    (table([]), IndexError, "数据区域只有表头行，没有K线数据：请为参数 df 选含表头行和至少一行数据的区域"),
    (table([10, "十点五", 11], opens=[10, 10, 10], highs=[12] * 3, lows=[9] * 3), TypeError, "参数 close_column（列 '收'）的第 2 个单元格 '十点五' 不是数字：请把它改成数字"),
    (table([10, 11], volumes=pd.Series([100, None], dtype=object)), TypeError,
     "参数 volume_column（列 '量'）的第 2 个单元格是空的：K线图的每根K线都要有这一项，请填上数字"),
    (table([10, 11], volumes=[100.0, float("nan")]), ValueError,
     "参数 volume_column（列 '量'）的第 2 个单元格是空的：K线图的每根K线都要有这一项，请填上数字"),
    (table([10, 11], volumes=["多", 100]), ValueError, "参数 volume_column（列 '量'）的第 1 个单元格 '多' 不是数字：请把它改成数字"),
    # TRUE/FALSE counts as 1/0 but is no volume
    (table([10, 11], volumes=[True, False]), ValueError, "参数 volume_column（列 '量'）要用数字作每根K线的成交量，"
     "但这一列是真假值（TRUE、FALSE）：请把参数 volume_column 改成数值列的列名"),
])
def test_bars_the_page_cannot_read_are_named(cc, opened, df, kind, said):
    with pytest.raises(kind) as info:
        cc.draw_kchart(df, *COLUMNS)
    assert str(info.value) == said
    assert opened == []


def test_a_price_typed_as_text_is_drawn_as_its_number(cc, opened):
    page = kline(cc, table([10, "10.5", 11], opens=[10, 10, 10], highs=[12] * 3, lows=[9] * 3))
    assert [bar[1] for bar in page["option"]["series"][0]["data"]] == [10, 10.5, 11]


BARS = pd.DataFrame({"日期": ["2024-01-01", "2024-01-02", "2024-01-03"], "开": [10, 11, 12], "高": [13, 13, 13],
                     "低": [9, 9, 9], "收": [11, 12, 11], "量": [100, 200, 300]})


@pytest.mark.parametrize("draw", [
    lambda cc, df: cc.draw_kchart(df, *COLUMNS),
    lambda cc, df: cc.draw_candlestick(df, "日期", "开", "收", "低", "高", "K线图"),
], ids=["kline", "candlestick"])
@pytest.mark.parametrize("column, cells, said", [
    # a whole column of texts or of TRUE/FALSE: the wrong column
    ("开", ["高开", "低开", "高开"],
     "参数 open_column（列 '开'）要用数字作每根K线的开盘价，但这一列是文本（'高开'、'低开'）：请把参数 open_column 改成数值列的列名"),
    ("低", [True, False, True],
     "参数 low_column（列 '低'）要用数字作每根K线的最低价，但这一列是真假值（TRUE、FALSE）：请把参数 low_column 改成数值列的列名"),
    # one among numbers: its cell, also where no mark reads it
    ("收", [11, True, 11], "参数 close_column（列 '收'）的第 2 个单元格 TRUE 不是数字：请把它改成数字"),
    ("高", [13, "十三", 13], "参数 high_column（列 '高'）的第 2 个单元格 '十三' 不是数字：请把它改成数字"),
])
def test_prices_that_are_no_numbers_are_named(cc, opened, draw, column, cells, said):
    with pytest.raises(TypeError) as info:
        draw(cc, BARS.assign(**{column: cells}))
    assert str(info.value) == said
    assert opened == []


def test_a_blank_close_is_a_gap_not_an_error(cc, opened):
    df = table([10, None, 11, 12], opens=[10] * 4, highs=[13] * 4, lows=[9] * 4)
    assert cc.draw_kchart(df, *COLUMNS) == "生成K线图"


def test_candlestick_page(cc, opened):
    df = pd.DataFrame({"日期": ["2023-01-0%d" % i for i in range(1, 6)], "开盘": [10, 12, 11, 13, 10],
                       "收盘": [12, 11, 13, 10, 12], "最低": [9, 10, 11, 9, 10], "最高": [13, 12, 14, 13, 13]})
    assert cc.draw_candlestick(df, "日期", "开盘", "收盘", "最低", "最高", "K线图 <b>") == "生成K线图"
    assert opened == ["candlestick_chart.html"]
    page = read_page("candlestick_chart.html")
    o = page["option"]
    assert [(s["type"], s.get("name", "")) for s in o["series"]] == [("candlestick", ""), ("line", "MA5")]
    assert o["series"][0]["data"] == [[10, 12, 9, 13], [12, 11, 10, 12], [11, 13, 11, 14], [13, 10, 9, 13],
                                      [10, 12, 10, 13]]
    assert ys(o["series"][1]) == ["-"] * 4 + [11.6]
    assert o["title"][0]["text"] == "K线图 <b>" and "<b>" not in page["html"]


@pytest.mark.parametrize("days, labels", [
    ([45292.0, 45293.0, 45294.5], ["2024-01-01", "2024-01-02", "2024-01-03 12:00:00"]),  # serial numbers
    ([2022.0, 2023.0, 2024.0], [2022.0, 2023.0, 2024.0]),  # years are no serial numbers of days: kept
])
def test_kline_formula_shows_serial_numbers_as_days(cc, opened, days, labels):
    import vantorui as ui
    rows = [list(COLUMNS)] + [[d, 10.0, 11.0, 9.0, 10.5, 100.0] for d in days]
    assert ui.PUBLISHED["vc_Kchart"](rows, *COLUMNS) == "生成K线图"
    assert read_page(KLINE)["option"]["xAxis"][0]["data"] == labels


@pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed")
@pytest.mark.parametrize("page", ["kline", "candlestick"])
def test_pages_draw_in_chromium(cc, opened, echarts_local, tmp_path, page):
    rng = np.random.default_rng(4)
    closes = (20 + np.cumsum(rng.normal(0, 0.5, 120))).tolist()
    closes[50] = float("nan")
    df = table(closes, opens=[c + 0.2 for c in closes], times=[f"</script>{i}" for i in range(120)])
    if page == "kline":
        cc.draw_kchart(df, *COLUMNS)
        path = KLINE
    else:
        cc.draw_candlestick(df, "日期", "开", "收", "低", "高", "</script>标题")
        path = "candlestick_chart.html"
    assert echarts_local in open(path, encoding="utf-8").read()
    dom, console = open_in_chromium(path, tmp_path)
    assert script_errors(console) == []
    assert "<canvas" in dom and "_echarts_instance_" in dom


def test_macd_panel_names_dea_apart_from_dif_offline(cc, opened, echarts_local, offline_chromium):
    """The K-line page draws with the network off; its MACD panel holds the lines DIF and
    DEA, each with a colour of its own (the chart colours series by name)."""
    closes = (20 + np.cumsum(np.random.default_rng(7).normal(0, 0.5, 60))).tolist()
    cc.draw_kchart(table(closes), *COLUMNS)
    browser = offline_chromium
    browser.open(KLINE)
    chart = "echarts.getInstanceByDom(document.querySelector('.chart-container'))"
    browser.wait_for(f"!!(window.echarts && {chart})")
    lines = browser.evaluate(f"""{chart}.getModel().getSeries().filter(s => s.subType === 'line' && s.name !== 'MA5')
        .map(s => [s.name, s.getData().getVisual('style').fill])""")
    assert [name for name, _ in lines] == ["DIF", "DEA"]
    assert lines[0][1] != lines[1][1]
    assert browser.errors == []
