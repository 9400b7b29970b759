"""Every ECharts page loads in headless Chromium, with the chart library's scripts from
local copies, draws its series and throws no script error."""
import pandas as pd
import pytest

PAYLOAD = "</script><script>window.pwned = 1</script>"
WORDS = pd.DataFrame({"词": ["数据", PAYLOAD, '引号"'], "权重": [30, 20, 10]})
FLOWS = pd.DataFrame({"s": ["A", "X", PAYLOAD], "t": ["X", "Y", "Y"], "v": [10, 4, 2], "c": ["甲", "乙", "甲"]})
GRID = pd.DataFrame({"X": [0, 1, 0, 1], "Y": [0, 0, 1, 1], "Z": [0.1, 0.5, -0.3, 0.9]})
DAYS = pd.DataFrame({"日期": pd.date_range("2024-01-01", periods=40).strftime("%Y-%m-%d"), "值": range(40)})
EDGES = pd.DataFrame({"s": ["A", "A", "B"], "t": ["B", "C", "C"], "w": [5, 2.5, 3.0], "c": ["甲", "乙", "甲"]})
RANKS = pd.DataFrame({"d": ["2024/1/2", "2024/1/2", "2024/1/10", "2024/1/10"], "n": ["a", "b", "a", "b"],
                      "v": [1, 2, 4, 3]})

CITIES = pd.DataFrame({"城市": ["北京", "上海", "广州"], "权重": [10, 20, 30]})
ROUTES = pd.DataFrame({"起点": ["北京", "上海"], "终点": ["上海", "广州"], "标签": ["a'b\\c" + PAYLOAD, 100.0]})
REGIONS = pd.DataFrame({"省": ["广东", "浙江", PAYLOAD], "2021": [3, 4, 1], "2020": [1, 2, 3]})

PAGES = {
    "wordcloud.html": (lambda pc: pc.wordcloud(WORDS, "词", "权重"), ["wordCloud"]),
    "chart.html": (lambda pc: pc.sankey(FLOWS, "s", "t", "v", "c"), ["sankey"]),
    "funnel.html": (lambda pc: pc.funnel(WORDS, "词", "权重", "漏斗"), ["funnel"]),
    # the page's script lays its pie over the library's until the first switch
    "pie_bar.html": (lambda pc: pc.pie_bar(WORDS, "词", "权重", "组合"), ["pie", "pie"]),
    "piets.html": (lambda pc: pc.pie_ts(pd.DataFrame({"n": ["a", "b"], "2024/1/2": [1, 2], "2024/1/10": [3, 1]}),
                                        "n", ["2024/1/10", "2024/1/2"]), ["pie"]),
    "3dsurface.html": (lambda pc: pc.surface3d(GRID, "X", "Y", "Z"), ["surface"]),
    "bar_3d.html": (lambda pc: pc.bar_3d(GRID, "X", "Y", "Z"), ["bar3D"]),
    "calendar_heatmap_2024.html": (lambda pc: pc.calendar_heatmap(DAYS, "日期", "值"), ["heatmap"]),
    "network.html": (lambda pc: pc.draw_network(EDGES, "s", "t", "w", "c"), ["graph"]),
    "rank.html": (lambda pc: pc.rank(RANKS, "d", "n", "v"), ["line", "line"]),
    "waterfall.html": (lambda pc: pc.waterfall(GRID, "X", "Z"), ["bar", "bar", "bar"]),
    "pyramid.html": (lambda pc: pc.funnel_pyramid(WORDS, "词", "权重"), ["funnel"]),
    "graph.html": (lambda pc: pc.graph(EDGES, "s", "t"), ["graph"]),
    "tree.html": (lambda pc: pc.tree(EDGES, "s", "t"), ["tree"]),
    "geo.html": (lambda pc: pc.geo(CITIES, "城市", "权重", "china", "热度", "红色"), ["heatmap", "custom", "scatter"]),
    "geo_mapline.html": (lambda pc: pc.geoline(ROUTES, "起点", "终点", "标签", "china"), ["scatter", "custom", "lines"]),
    "geomap.html": (lambda pc: pc.themap(REGIONS, "省", "2021", "china", "地图"), ["map"]),
    "geomap.html timeline": (lambda pc: pc.map_ts(REGIONS, "省", ["2021", "2020"]), ["map"]),
    "mpa_bar.html": (lambda pc: pc.map_bar(REGIONS, "省", "2021"), ["map"]),
}

SERIES_TYPES = """(() => {
    const el = document.querySelector('.chart-container');
    const chart = el && window.echarts && echarts.getInstanceByDom(el);
    return chart ? chart.getOption().series.map(s => s.type) : null;
})()"""


@pytest.mark.parametrize("name", list(PAGES))
def test_page_draws_without_script_errors(pc, pages, echarts_local, chromium, name):
    draw, types = PAGES[name]
    draw(pc)
    chromium.open(name.split()[0])
    assert chromium.wait_for(SERIES_TYPES) == types
    assert chromium.errors == []
    assert chromium.evaluate("window.pwned === undefined")
    if name == "network.html":
        assert chromium.evaluate("!!document.querySelector('.chart-container svg')")


@pytest.mark.parametrize("draw, name, first, second", [
    (lambda pc: pc.pie_bar(WORDS, "词", "权重", "组合"), "pie_bar.html", "pie", "bar"),
    (lambda pc: pc.map_bar(REGIONS, "省", "2021"), "mpa_bar.html", "map", "bar"),
])
def test_switching_pages_switch_and_pause(pc, pages, echarts_local, chromium, draw, name, first, second):
    draw(pc)
    chromium.open(name)
    button = "document.getElementById('toggleBtn')"
    assert chromium.evaluate(f"{button}.textContent") == "停止切换 / Pause"
    assert chromium.evaluate(f"chart.getOption().series[0].type") == first
    chromium.wait_for(f"chart.getOption().series[0].type === '{second}'")
    chromium.evaluate(f"{button}.click()")
    assert chromium.evaluate(f"{button}.textContent") == "开始切换 / Resume"
    assert chromium.evaluate("timer === null")
    chromium.evaluate(f"{button}.click()")
    assert chromium.evaluate(f"{button}.textContent") == "停止切换 / Pause"
    assert chromium.evaluate("timer !== null")
    assert chromium.errors == []
    if name == "pie_bar.html":  # the button stands above the charts
        assert chromium.evaluate(f"{button}.parentNode.firstChild === {button}")


CHART = "echarts.getInstanceByDom(document.querySelector('.chart-container'))"
# the category each drawn bar stands on: the axis label at the bar's position, per bar
BAR_PLACES = f"""(() => {{ const s = {CHART}.getModel().getSeriesByIndex(0), d = s.getData();
    const x = s.coordinateSystem.getAxis('x'), y = s.coordinateSystem.getAxis('y'), out = [];
    for (let i = 0; i < d.count(); i++) {{
        const at = [d.get(d.dimensions[0], i), d.get(d.dimensions[1], i)];
        out.push([x.scale.getLabel({{value: at[0]}}), y.scale.getLabel({{value: at[1]}}), d.get(d.dimensions[2], i)]);
    }}
    return out; }})()"""


@pytest.mark.parametrize("xs, ys", [
    ([2021, 2022, 2023, 2021], ["b", "a", "a", "a"]),     # years: the axis reads them as positions far off
    ([3, 1, 2, 2], [20.5, 10.5, 10.5, 20.5]),             # 1 would stand at "2", 3 off the grid
    (["丙", "甲", "乙", "乙"], ["y", "x", "x", "y"]),       # texts always worked
])
def test_each_3d_bar_stands_on_its_own_categories(pc, pages, echarts_local, chromium, xs, ys):
    pc.bar_3d(pd.DataFrame({"X": xs, "Y": ys, "Z": [1, 2, 3, 4]}), "X", "Y", "Z")
    chromium.open("bar_3d.html")
    assert chromium.wait_for(SERIES_TYPES) == ["bar3D"]
    assert chromium.evaluate(BAR_PLACES) == [[str(x), str(y), z] for x, y, z in zip(xs, ys, [1, 2, 3, 4])]
    assert chromium.errors == []


def test_sankey_bands_take_their_category_colours(pc, pages, echarts_local, chromium):
    flows = pd.DataFrame({"s": ["A", "X", "P"], "t": ["X", "Y", "Q"], "v": [10, 4, 2], "c": ["red", "blue", "green"]})
    pc.sankey(flows, "s", "t", "v", "c")
    chromium.open("chart.html")
    assert chromium.wait_for(SERIES_TYPES) == ["sankey"]
    # the bands are the see-through paths (opacity 0.2 of the series' line style); in the
    # order of the links: blue, green, red take the palette in sorted order
    bands = chromium.wait_for(f"""(() => {{ const b = {CHART}.getZr().storage.getDisplayList()
        .filter(e => e.type === 'path' && e.style.opacity === 0.2).map(e => e.style.fill);
        return b.length === 3 ? b : null; }})()""")
    assert bands == ["#5470c6", "#91cc75", "#fac858"]
    assert chromium.errors == []
