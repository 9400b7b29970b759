"""ECharts pages draw with the network off: every page loads the chart library's scripts
and maps from the copies installed with the add-in (vantorpy/static/echarts), and so does
the copy of a page that the host runner saves beside a workbook."""
import os
import re
import subprocess
import sys

import openpyxl
import pandas as pd
import pytest

from browser import offline_chromium  # noqa: F401

WORDS = pd.DataFrame({"词": ["数据", "图表"], "权重": [30, 20]})
FLOWS = pd.DataFrame({"s": ["A", "X"], "t": ["X", "Y"], "v": [10, 4], "c": ["甲", "乙"]})
GRID = pd.DataFrame({"X": [0, 1, 0, 1], "Y": [0, 0, 1, 1], "Z": [1, 5, 3, 9]})
PROVINCES = pd.DataFrame({"省": ["广东", "浙江"], "2021": [3, 4], "2020": [1, 2]})
CITIES = pd.DataFrame({"市": ["广州市", "深圳市"], "值": [3, 4]})

# one page of each kind: plain chart, word-cloud and 3-D extensions, a page of two charts,
# a timeline, a geographic chart, the map of a province and the world map
PAGES = {
    "wordcloud": (lambda pc: pc.wordcloud(WORDS, "词", "权重"), "wordcloud.html", ["wordCloud"], None),
    "sankey": (lambda pc: pc.sankey(FLOWS, "s", "t", "v", "c"), "chart.html", ["sankey"], None),
    "bar_3d": (lambda pc: pc.bar_3d(GRID, "X", "Y", "Z"), "bar_3d.html", ["bar3D"], None),
    "map_bar": (lambda pc: pc.map_bar(PROVINCES, "省", "2021"), "mpa_bar.html", ["map"], "china"),
    "map_ts": (lambda pc: pc.map_ts(PROVINCES, "省", ["2021", "2020"]), "geomap.html", ["map"], "china"),
    "geo": (lambda pc: pc.geo(CITIES, "市", "值", "广东"), "geo.html", ["heatmap", "custom", "scatter"], "广东"),
    "province": (lambda pc: pc.themap(CITIES, "市", "值", "广东"), "geomap.html", ["map"], "广东"),
    "world": (lambda pc: pc.themap(pd.DataFrame({"国": ["China", "Japan"], "值": [1, 2]}), "国", "值", "world"),
              "geomap.html", ["map"], "world"),
}

CHART = "echarts.getInstanceByDom(document.querySelector('.chart-container'))"
SERIES_TYPES = f"(() => {{ const c = window.echarts && {CHART}; return c ? c.getOption().series.map(s => s.type) : null; }})()"
SCRIPTS = "[...document.scripts].map(s => s.src).filter(s => s)"


@pytest.mark.parametrize("name", list(PAGES))
def test_page_draws_offline_from_the_installed_scripts(pc, pages, installed, offline_chromium, name):
    draw, page, types, map_name = PAGES[name]
    assert draw(pc).startswith("输出")
    browser = offline_chromium
    browser.open(page)
    scripts = browser.evaluate(SCRIPTS)
    assert scripts and all(s.startswith(installed) for s in scripts), scripts
    assert browser.wait_for(SERIES_TYPES) == types
    if map_name:
        assert browser.evaluate(f"!!echarts.getMap({map_name!r})")
    assert browser.errors == []


def test_the_runners_copy_of_a_page_draws_offline(tmp_path, installed, offline_chromium):
    """The runner copies a page that a formula writes elsewhere into book.out.pages/;
    the copy loads the installed scripts as the page does."""
    from hostrun import ROOT
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "地图"
    ws.append(["省", "值"])
    ws.append(["广东省", 3])
    ws.append(["新疆维吾尔自治区", 5])
    ws["D1"] = '=vc_Map($A$1:$B$3, "省", "值", "china", "地图", "蓝色")'
    book, work = tmp_path / "book", tmp_path / "work"
    book.mkdir()
    work.mkdir()
    wb.save(book / "in.xlsx")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "standins"), ROOT]))
    for var in ("DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(var, None)
    r = subprocess.run([sys.executable, "-m", "vantorhost", str(book / "in.xlsx"), "--out", str(book / "out.xlsx"),
                        "--entry", os.path.join(ROOT, "vantorui.py"), "--strict"],
                       capture_output=True, text=True, env=env, cwd=str(work), timeout=300)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    assert openpyxl.load_workbook(book / "out.xlsx")["地图"]["D1"].value == "输出地图"
    copy = book / "out.pages" / "地图!D1.html"
    assert copy.exists(), os.listdir(book)
    offline_chromium.open(copy)
    assert offline_chromium.wait_for(SERIES_TYPES) == ["map"]
    # the full names found their regions: both carry their values
    values = offline_chromium.evaluate(f"""(() => {{ const d = {CHART}.getModel().getSeriesByIndex(0).getData();
        return ['广东', '新疆'].map(n => d.get('value', d.indexOfName(n))); }})()""")
    assert values == [3, 5]
    assert offline_chromium.errors == []


def test_a_page_needing_a_script_that_is_not_installed_keeps_the_library_host(pc, pages, installed):
    """No installed map package holds the map 瑞士: that page loads all its scripts from
    the chart library's host, as before, rather than half of them from nowhere."""
    from pyecharts.globals import CurrentConfig
    assert pc.themap(pd.DataFrame({"区": ["Bern"], "值": [1]}), "区", "值", "瑞士") == "输出地图"
    scripts = re.findall(r'<script[^>]* src="([^"]*)"', open("geomap.html", encoding="utf-8").read())
    assert scripts and all(s.startswith(CurrentConfig.ONLINE_HOST) for s in scripts), scripts
    pc.themap(pd.DataFrame({"区": ["浙江"], "值": [1]}), "区", "值", "浙江")
    scripts = re.findall(r'<script[^>]* src="([^"]*)"', open("geomap.html", encoding="utf-8").read())
    assert scripts == [installed + "echarts.min.js", installed + "maps/zhejiang.js"]
