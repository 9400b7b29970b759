"""The plotly express family: the right chart kind, the options as given, delivery."""
import os

import pandas as pd
import pytest

TABLE = pd.DataFrame({
    "地区": ["华东", "华北", "华南", "华东"], "销量": [30, 20, 10, 5], "月份": ["1月", "1月", "2月", "2月"],
    "纬度": [31.2, 39.9, 23.1, 30.3], "经度": [121.5, 116.4, 113.3, 120.2], "高度": [1, 2, 3, 4],
})

# function, options, trace type plotly draws, what the first trace must carry
CASES = [
    ("scatter", {"x": "月份", "y": "销量"}, "scatter", ("y", [30, 20, 10, 5])),
    ("scatter_3d", {"x": "纬度", "y": "经度", "z": "高度"}, "scatter3d", ("z", [1, 2, 3, 4])),
    ("scatter_polar", {"r": "销量", "theta": "地区"}, "scatterpolar", ("r", [30, 20, 10, 5])),
    ("scatter_map", {"lat": "纬度", "lon": "经度"}, "scattermap", ("lat", [31.2, 39.9, 23.1, 30.3])),
    ("line", {"x": "月份", "y": "销量"}, "scatter", ("mode", "lines")),
    ("line_3d", {"x": "纬度", "y": "经度", "z": "高度"}, "scatter3d", ("mode", "lines")),
    ("line_map", {"lat": "纬度", "lon": "经度"}, "scattermap", ("mode", "lines")),
    ("area", {"x": "月份", "y": "销量", "color": "地区"}, "scatter", ("stackgroup", "1")),
    ("bar", {"x": "地区", "y": "销量"}, "bar", ("x", ["华东", "华北", "华南", "华东"])),
    ("violin", {"y": "销量"}, "violin", ("y", [30, 20, 10, 5])),
    ("box", {"y": "销量"}, "box", ("y", [30, 20, 10, 5])),
    ("ecdf", {"x": "销量"}, "scatter", ("y", [0.25, 0.5, 0.75, 1.0])),
    ("strip", {"y": "销量"}, "box", ("boxpoints", "all")),
    ("histogram", {"x": "地区"}, "histogram", ("x", ["华东", "华北", "华南", "华东"])),
    ("pie", {"names": "地区", "values": "销量"}, "pie", ("values", [30, 20, 10, 5])),
    ("treemap", {"path": ["地区", "月份"], "values": "销量"}, "treemap", ("branchvalues", "total")),
    ("sunburst", {"path": ["地区", "月份"], "values": "销量"}, "sunburst", ("branchvalues", "total")),
]


def _as_list(v):
    return v.tolist() if hasattr(v, "tolist") else v


@pytest.mark.parametrize("name, options, kind, carried", CASES, ids=[c[0] for c in CASES])
def test_each_member_draws_its_kind(pc, captured, name, options, kind, carried):
    given = dict(options)
    assert getattr(pc, name)(TABLE, "save?", given) == "captured"
    assert given == options  # the caller's mapping is left as it was
    (fig, switch), = captured
    assert switch == "save?"
    assert {t.type for t in fig.data} == {kind}
    key, value = carried
    got = _as_list(fig.data[0][key])
    if isinstance(value, list) and value and isinstance(value[0], float):
        assert got == pytest.approx(value)
    else:
        assert got == value


def test_defaults_untouched_and_options_copied(pc, monkeypatch, captured):
    seen = []

    class FakePx:
        def __getattr__(self, name):
            def draw(table, **kw):
                kw["added_by_plotly"] = 1
                seen.append((name, table, kw))
                return "figure"
            return draw

    monkeypatch.setattr(pc, "px", FakePx())  # looked up on each call
    default = pc.treemap.__defaults__[0]
    pc.treemap(TABLE, False)
    pc.treemap(TABLE, False)
    pc.treemap(TABLE, False, [("path", "大类,子类")])    # any mapping-like value
    assert default == {} and pc.treemap.__defaults__[0] is default
    assert [s[0] for s in seen] == ["treemap"] * 3
    assert seen[2][2] == {"path": "大类,子类", "added_by_plotly": 1}  # the text reaches plotly as it is
    assert [c[0] for c in captured] == ["figure"] * 3


def test_none_options_refused(pc, captured):
    with pytest.raises(TypeError, match="argument after \\*\\* must be a mapping, not NoneType"):
        pc.bar(TABLE, False, None)
    assert captured == []


def test_plotly_errors_reach_the_caller(pc, shown):
    with pytest.raises(ValueError):
        pc.bar(TABLE, False, {"x": "没有这一列"})
    with pytest.raises(TypeError):
        pc.pie(TABLE, False, {"no_such_option": 1})
    assert shown.script.STATE.browser == []


def test_bar_with_plotly_defaults_is_shown(pc, shown):
    assert pc.bar(TABLE[["销量"]], False) == "输出到浏览器"
    shown.join()
    assert len(shown.pages) == 1 and '"type":"bar"' in shown.pages[0].replace(" ", "")


def test_pie_saved_page(pc, shown, book, page_text):
    path = pc.pie(TABLE, True, {"names": "地区", "values": "销量", "title": "各地区销量"})
    assert path == os.path.join(str(book), "各地区销量.html")
    html = open(path, encoding="utf-8").read()
    assert '"type":"pie"' in html.replace(" ", "") and "各地区销量" in page_text(html)
    shown.join()
    assert len(shown.script.STATE.browser) == 1
