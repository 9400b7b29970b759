"""The dialog module: its names and classes, and the chart dialog factory."""
import os
import subprocess
import sys

import pytest

from pfhelp import ALL, SECOND, pick, write_sample
from tkwidgets import alive, button, errors, run

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
KEYS = ["wordcloud", "line", "pie", "bar", "scatter", "geo", "geoline", "map", "network", "pie_bar", "rank",
        "rank_wind", "line3d", "area", "scatter3d", "sankey", "treemap", "sunburst", "map_ts", "surface3d", "pie_ts",
        "map_bar", "bar3d", "heatmap", "waterfall", "funnel", "graph", "tree", "funnel_pyramid", "candlestick",
        "sankey_financial", "kchart"]
DOCS = ["词云图", "三维折线图", "三维散点图", "桑基图", "矩形树图", "旭日图", "地理图", "地理线图", "时间序列地图",
        "3D曲面图", "饼图和柱状图组合", "时间序列饼图", "地图柱状图", "3D柱状图", "排名图", "排名图配置对话框 Wind指标风格",
        "热力图", "瀑布图", "漏斗图", "散点图", "关系图", "树图", "金字塔漏斗图", "K线图", "面积图", "折线图", "饼图",
        "柱状图", "地理线图", "地图", "网络图", "K线图", "收入表桑基图"]
MAPS = {"GeoChartDialog", "GeoLineChartDialog", "MapTsChartDialog", "MapBarChartDialog", "GeoLineDialog", "MapDialog"}


def test_import_opens_nothing_and_binds_names_in_order():
    code = ("import threading, tkinter; n = threading.active_count(); import vantorpy.plotforms as pf; "
            "print(tkinter._default_root is None, threading.active_count() == n); "
            "print(' '.join(k for k in vars(pf) if not k.startswith('__')))")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "standins"), ROOT]))
    env.pop("DISPLAY", None)    # a window would need a display
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    quiet, names = out.stdout.splitlines()
    assert quiet == "True True"
    assert names.split() == ["np", "math", "Union", "webbrowser", "tk", "ttk", "messagebox", "xlo",
                             "ChartDialogBase"] + [c.cls for c in ALL] + ["ChartDialogFactory"]


def test_classes_hold_their_own_methods(pf):
    for case, doc in zip(ALL, DOCS):
        cls = getattr(pf, case.cls)
        assert cls.__bases__ == (pf.ChartDialogBase,) and cls.__module__ == "vantorpy.plotforms"
        full = doc if doc.endswith("风格") else doc + "配置对话框"
        assert cls.__doc__ == f"\n    {full}\n    "
        methods = ["__init__", "_update_column_dropdowns", "create_example_data", "on_ok"]
        if case.cls in MAPS:
            methods.insert(1, "get_all_map_names")
        if case.cls == "SankeyFinancialChartDialog":
            methods.remove("_update_column_dropdowns")
        assert [k for k, v in vars(cls).items() if callable(v)] == methods
        assert cls.__init__.__qualname__ == f"{case.cls}.__init__"
    f = pf.ChartDialogFactory
    assert f.__bases__ == (object,) and f.__doc__ == "\n    图表对话框工厂，根据图表类型创建对应的对话框\n    "
    assert f.create_dialog.__doc__.startswith("\n        创建图表对话框\n\n        参数:\n")


def test_every_key_creates_its_dialog(pf, host):
    table = pf.ChartDialogFactory.dialog_map
    assert list(table) == KEYS
    by_key = {c.key: c.cls for c in ALL if c.key}
    for key in KEYS:
        d = pf.ChartDialogFactory.create_dialog(key, control=object())
        try:
            assert type(d) is table[key] is getattr(pf, by_key[key]) and alive(d)
        finally:
            d.dialog.destroy()
    a, b = (pf.ChartDialogFactory.create_dialog("pie") for _ in range(2))
    assert a is not b and type(a) is type(b) is pf.PieChartDialog
    a.dialog.destroy(), b.dialog.destroy()
    assert pf.GeoLineDialog not in table.values()


@pytest.mark.parametrize("args, error, text", [
    (("Bar",), ValueError, "不支持的图表类型: Bar"),
    ((" bar", None), ValueError, "不支持的图表类型:  bar"),
    (("",), ValueError, "不支持的图表类型: "),
    ((None,), ValueError, "不支持的图表类型: None"),
    (([],), TypeError, "unhashable type: 'list'"),
    ((), TypeError, None),
    (("bar", None, None), TypeError, None),
])
def test_unknown_keys_and_wrong_calls(pf, args, error, text):
    with pytest.raises(error) as e:
        pf.ChartDialogFactory.create_dialog(*args)
    assert text is None or str(e.value) == text


def test_the_two_candlestick_samples_keep_both_sheets(pf, host):
    kinds = {c.cls: c for c in SECOND}
    first = write_sample(pf, host, kinds["CandlestickChartDialog"])
    second = write_sample(pf, host, kinds["KChartDialog"])
    assert (first.Name, second.Name) == ("K线图示例数据", "K线图示例数据 (2)")
    assert first.Range("B1").Value == "开盘" and second.Range("B1").Value == "开盘价"
    assert errors(host) == []


def test_income_sankey_needs_both_tables_and_writes_its_title_as_text(pf, host, opened):
    ws = write_sample(pf, host, next(c for c in SECOND if c.cls == "SankeyFinancialChartDialog"))
    assert [ws.Cells(1, c).Value or "" for c in range(1, 8)] == ["节点名", "节点类型", "", "源节点", "目标节点", "值", "同比"]
    assert ws.Range("A21").Value == "其他业务收入" and not ws.Range("A22").Value and ws.Range("G24").Value == "0.94%"
    d = opened("SankeyFinancialChartDialog")
    pick(d, "range1", "A1:B21", host)
    button(d, "确定").invoke()
    assert errors(host) == [("错误", "请完整选择所有必要区域和单元格：请填写“第二步：选择区域2”")] and alive(d)
    pick(d, "range2", "D1:G24", host)
    d.variables["title"].set("=A1")
    assert run(d, button(d, "确定").invoke)
    assert host.app().ActiveCell.Formula == '=vc_Sankey_income($A$1:$B$21, $D$1:$G$24, "=A1")'
