"""Saved chart pages open in headless Chromium without a script error."""
import pandas as pd
import pytest

from browser import CHROMIUM, open_in_chromium, script_errors

pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed")

TABLE = pd.DataFrame({"地区": ["华东", "华北", "华南"], "销量": [30, 20, 10], "月份": ["1月", "1月", "2月"],
                      "高度": [1, 2, 3]})
LINE = pd.DataFrame({"年份": [2001, 2002, 2003, 2001, 2003], "组": ["A", "A", "A", "B", "B"],
                     "x": [1.0, 2.0, 3.0, 1.0, 3.0], "y": [10.0, 20.0, 30.0, 15.0, 35.0]})
NODES = pd.DataFrame({"label": ["营业收入", "营业成本", "毛利"], "color": ["#3ba272", "#ee6666", "#5470c6"]})
LINKS = pd.DataFrame({"sourceRownum": [0, 0], "rownum": [1, 2], "value": [60, 40],
                      "color": ["rgba(238,102,102,0.4)", "rgba(84,112,198,0.4)"]})


CHARTS = {
    "express": lambda pc: pc.bar(TABLE, True, {"x": "地区", "y": "销量", "title": "柱状图"}),
    "hierarchy": lambda pc: pc.treemap(TABLE, True, {"path": ["月份", "地区"], "values": "销量", "title": "树图"}),
    "animated line": lambda pc: pc.line(LINE, True, {"trial": True, "animation_frame": "年份",
                                                     "animation_group": "组", "x": "x", "y": "y", "title": "增长"}),
    "income sankey": lambda pc: pc.sankey_income(NODES, LINKS, "收入表桑基图"),
}


@pytest.mark.parametrize("family", list(CHARTS))
def test_page_draws_without_script_errors(pc, host, book, tmp_path, family):
    path = CHARTS[family](pc)
    dom, console = open_in_chromium(path, tmp_path)
    errors = script_errors(console)
    assert errors == [], errors
    assert "main-svg" in dom            # plotly drew the chart
    assert "Microsoft YaHei" in dom     # in the template's font
