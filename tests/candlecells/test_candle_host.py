"""vc_Kchart and vc_candlestick evaluated by the host runner on a workbook."""
import datetime as dt
import os

import openpyxl
from hostrun import problems, run_host
from pagehelp import read_page


def test_formulas_run_in_the_host(tmp_path):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "价格"
    ws.append(["日期", "开盘价", "最高价", "最低价", "收盘价", "成交量"])
    closes = [10, 11, 10, 8, 8, 9, 12, 11]
    for i, c in enumerate(closes):
        ws.append([dt.datetime(2024, 3, 1) + dt.timedelta(days=i), c - 0.5, c + 1, c - 1, c, 100 * (i + 1)])
    ws["H1"] = '=vc_Kchart($A$1:$F$9, "日期", "开盘价", "最高价", "最低价", "收盘价", "成交量")'
    ws["H2"] = '=vc_candlestick($A$1:$E$9, "日期", "开盘价", "收盘价", "最低价", "最高价", "")'
    ws["H3"] = '=vc_Kchart($A$1:$F$9, "日期", "开盘价", "最高价", "最低价", "收盘价", "换手率")'
    proc, out = run_host(wb, tmp_path)
    got = openpyxl.load_workbook(out)["价格"]
    assert [got["H1"].value, got["H2"].value] == ["生成K线图", "生成K线图"], proc.stdout + proc.stderr
    assert "换手率" in proc.stdout + proc.stderr          # a missing column is the cell's error
    # the pages of fixed names are kept under their cells' names beside the copy, not in the current folder
    pages = os.path.join(tmp_path, "out.pages")
    assert f"价格!H1 的图表页面：{os.path.join(pages, '价格!H1.html')}" in proc.stdout
    assert not os.path.exists(os.path.join(tmp_path, "professional_kline_chart.html"))
    page = read_page(os.path.join(pages, "价格!H1.html"))
    assert page["option"]["xAxis"][0]["data"][:2] == ["2024-03-01", "2024-03-02"]
    assert page["option"]["series"][0]["data"][0][:4] == [9.5, 10, 9, 11]
    candle = read_page(os.path.join(pages, "价格!H2.html"))
    assert candle["option"]["title"][0]["text"] == "K线图"


def test_reasons_of_bars_the_page_cannot_read(tmp_path):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.append(["日期", "开盘价", "最高价", "最低价", "收盘价", "成交量"])
    ws.append([dt.datetime(2024, 3, 1), 9.5, 11, 9, 10, None])  # a volume left blank
    ws.append([dt.datetime(2024, 3, 2), 9.5, 11, 9, "停牌", 100])  # a close written as a word
    ws["H1"] = '=vc_Kchart($A$1:$F$1, "日期", "开盘价", "最高价", "最低价", "收盘价", "成交量")'
    ws["H2"] = '=vc_Kchart($A$1:$F$3, "日期", "开盘价", "最高价", "最低价", "收盘价", "成交量")'
    ws["H3"] = '=vc_Kchart($A$1:$F$2, "日期", "开盘价", "最高价", "最低价", "收盘价", "成交量")'
    # a column name left out is not given (the K-line page cannot do without its volume), a
    # title left out is an empty one; one too many: the formula's arguments listed, as for
    # every chart
    ws["H4"] = '=vc_Kchart($A$1:$F$3, "日期", "开盘价", "最高价", "最低价", "收盘价")'
    ws["H5"] = '=vc_Kchart($A$1:$F$3, "日期", "开盘价", "最高价", "最低价", "收盘价", "成交量", "标题")'
    ws["H6"] = '=vc_candlestick($A$1:$F$2, "日期", "开盘价", "收盘价", "最低价", "最高价")'
    # a column of words given as the opens, and a TRUE among them
    for row, values in enumerate((["日期", "开盘价", "最高价", "最低价", "收盘价", "成交量", "说明"],
                                  [dt.datetime(2024, 3, 1), 9.5, 11, 9, 10, 100, "高开"],
                                  [dt.datetime(2024, 3, 2), True, 11, 9, 10, 100, "低开"]), start=10):
        for column, value in zip("ABCDEFG", values):
            ws[f"{column}{row}"] = value
    ws["H7"] = '=vc_Kchart($A$10:$G$12, "日期", "说明", "最高价", "最低价", "收盘价", "成交量")'
    ws["H8"] = '=vc_candlestick($A$10:$G$12, "日期", "开盘价", "收盘价", "最低价", "最高价", "")'
    proc, _ = run_host(wb, tmp_path, env=dict(os.environ, PATH="/usr/bin:/bin"))
    said = problems(proc)
    kline = "7 个参数（df、date_column、open_column、high_column、low_column、close_column、volume_column）"
    assert said["H4"] == ("vc_Kchart 没有运行：公式没有给出参数 volume_column（它不能省略，也不能留空）："
                          "请在公式里填上 volume_column")
    assert said["H5"] == f"vc_Kchart 需要 {kline}，公式给了 8 个：请删去多余的参数"
    assert "H6" not in said, said["H6"]  # its title left out: an empty one, the chart drawn without it
    # (the argument named as the function names it, so its range is said too)
    assert said["H1"] == "vc_Kchart：数据区域只有表头行，没有K线数据：请为参数 df（$A$1:$F$1）选含表头行和至少一行数据的区域"
    # the cells named by their addresses
    assert said["H2"] == "vc_Kchart：参数 close_column（列 '收盘价'）的单元格 Sheet!E3 '停牌' 不是数字：请把它改成数字"
    assert said["H3"] == ("vc_Kchart：参数 volume_column（列 '成交量'）的单元格 Sheet!F2 是空的："
                          "K线图的每根K线都要有这一项，请填上数字")
    assert said["H7"] == ("vc_Kchart：参数 open_column（列 '说明'）要用数字作每根K线的开盘价，但这一列是文本"
                          "（'高开'、'低开'）：请把参数 open_column 改成数值列的列名")
    assert said["H8"] == "vc_candlestick：参数 open_column（列 '开盘价'）的单元格 Sheet!B12 TRUE 不是数字：请把它改成数字"
