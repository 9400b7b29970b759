"""Chart grid layout, annotation marks and the standard chart format."""
import pytest
from win32com.client import constants

from wbhelp import boxes


def place(ws, boxes_):
    shapes = [ws.Shapes.AddShape(1, left, top, w, h) for left, top, w, h in boxes_]
    return shapes


def geometry(s):
    return (s.Left, s.Top, s.Width, s.Height)


@pytest.mark.parametrize("before, after", [
    # side by side, tops 10 apart: one row, the right one keeps its gap and takes the size
    ([(0, 0, 100, 50), (120, 10, 80, 40)], [(0, 0, 100, 50), (120, 0, 100, 50)]),
    # one above the other, 200 apart: one column
    ([(10, 0, 100, 50), (30, 200, 80, 40)], [(10, 0, 100, 50), (10, 200, 100, 50)]),
    # exactly 50 points lower: a second row, not a row of two
    ([(0, 0, 100, 40), (200, 50, 100, 40)], [(0, 0, 100, 40), (0, 50, 100, 40)]),
    # overlapping: no gap
    ([(0, 0, 100, 50), (60, 5, 100, 50)], [(0, 0, 100, 50), (100, 0, 100, 50)]),
])
def test_grid_layout_cases(cmds, host, before, after):
    ws = host.app().ActiveSheet
    shapes = place(ws, before)
    cmds.reorganize_charts(None)
    assert [geometry(s) for s in shapes] == after


def test_three_columns_from_the_top_row(cmds, host):
    ws = host.app().ActiveSheet
    top = place(ws, [(200, 5, 90, 60), (0, 0, 100, 50), (100, 10, 80, 40)])
    rest = place(ws, [(0, 300, 10, 10), (50, 120, 10, 10), (400, 100, 10, 10), (0, 100, 10, 10)])
    cmds.reorganize_charts(None)
    # gap 0 (the second of the top row begins where the first ends); rows of 3, 3 and 1
    want = {(c * 100, r * 50) for r, c in [(0, 0), (0, 1), (0, 2), (1, 0), (1, 1), (1, 2), (2, 0)]}
    assert {(s.Left, s.Top) for s in top + rest} == want
    assert all((s.Width, s.Height) == (100, 50) for s in top + rest)
    assert [(s.Left, s.Top) for s in top] == [(200, 0), (0, 0), (100, 0)]


@pytest.mark.parametrize("count", [0, 1])
def test_grid_layout_needs_two_shapes(cmds, host, count):
    ws = host.app().ActiveSheet
    shapes = place(ws, [(5, 5, 10, 10)] * count)
    cmds.reorganize_charts(None)
    assert boxes(host) == ["本工作表中，多于1个以上的图表才会看到重排效果"]
    assert [geometry(s) for s in shapes] == [(5, 5, 10, 10)] * count


def new_chart(host):
    ws = host.app().ActiveSheet
    obj = ws.ChartObjects().Add(0, 0, 150, 100)
    obj.Activate()
    return obj.Chart


MARKS = [
    ("select_chart_add_arrow", "connector", (131, 31, 229, 67), {"EndArrowheadStyle": 2, "Weight": 1, "DashStyle": 10}),
    ("select_chart_add_vertical_line", "connector", (125, 15, 125, 118), {"DashStyle": 10}),
    ("select_chart_add_horizon_line", "connector", (21, 58, 260, 58), {"Weight": 1.25, "DashStyle": 10}),
    ("select_chart_add_dash_box", 1, (133, 10, 37, 130), {"Weight": 1.25, "DashStyle": 11}),
    ("select_chart_add_dash_callout", 105, (62.8, 27.7, 46.4, 43.6), {"Weight": 1.15, "DashStyle": 11}),
]


@pytest.mark.parametrize("name, kind, where, line", MARKS)
def test_annotation_marks(cmds, host, name, kind, where, line):
    chart = new_chart(host)
    default_weight = chart.Shapes.AddConnector(1, 0, 0, 1, 1).Line.Weight
    chart.Shapes(1).Delete()
    for _ in range(2):  # a second run adds a second mark
        getattr(cmds, name)(None)
    assert chart.Shapes.Count == 2
    s = chart.Shapes(2)
    if kind == "connector":
        assert s._ends == where and s.Line.BeginArrowheadStyle == 1
    else:
        assert s.AutoShapeType == kind and (s.Left, s.Top, s.Width, s.Height) == where and s.Fill.Visible is False
    assert s.Line.Visible is True and s.Line.ForeColor.RGB == 192 and s.Line.Transparency == 0
    assert {k: getattr(s.Line, k) for k in line} == line
    if name == "select_chart_add_vertical_line":
        assert s.Line.Weight == default_weight


@pytest.mark.parametrize("name", [m[0] for m in MARKS] + ["select_chart_stardard_format"])
def test_chart_commands_need_an_active_chart(cmds, host, name):
    getattr(cmds, name)(None)
    assert host.STATE.status == ["请先选中需要的图表"] and boxes(host) == ["请先选中需要的图表"]


def test_standard_format_colours_series_in_turn_and_formats_axes(cmds, host):
    chart = new_chart(host)
    for _ in range(9):
        chart.SeriesCollection().NewSeries()
    chart.SeriesCollection(9).AxisGroup = 2
    cmds.select_chart_stardard_format(None)
    palette = list(cmds.COLOR_CHART_LIST)
    assert [chart.SeriesCollection(i).Format.Line.ForeColor.RGB for i in range(1, 10)] == \
        [palette[(i - 1) % len(palette)] for i in range(1, 10)]
    value = chart.Axes(constants.xlValue).TickLabels
    second = chart.Axes(constants.xlValue, constants.xlSecondary).TickLabels
    assert value.NumberFormatLocal == "#,##0_);[红色](#,##0)" and second.NumberFormatLocal == "0%"
    for labels in (value, second, chart.Axes(constants.xlCategory).TickLabels):
        f = labels.Font
        assert (f.Name, f.FontStyle, f.Size, f.Underline, f.ColorIndex, f.Background) == (
            "微软雅黑", "常规", 7, -4142, 1, constants.xlTransparent)
        assert not any((f.Strikethrough, f.Superscript, f.Subscript, f.OutlineFont, f.Shadow))
    assert host.STATE.messages == []


def test_standard_format_without_secondary_axis_or_axes_ends_silently(cmds, host):
    chart = new_chart(host)
    chart.SeriesCollection().NewSeries()
    cmds.select_chart_stardard_format(None)
    assert chart.Axes(constants.xlCategory).TickLabels.Font.Size == 7 and host.STATE.messages == []
    chart.ChartType = constants.xlPie
    cmds.select_chart_stardard_format(None)
    assert chart.SeriesCollection(1).Format.Line.ForeColor.RGB == cmds.COLOR_CHART_LIST[0]


def test_standard_format_with_an_empty_palette_is_caught(cmds, host, monkeypatch):
    chart = new_chart(host)
    chart.SeriesCollection().NewSeries()
    monkeypatch.setattr(cmds, "COLOR_CHART_LIST", ())
    cmds.select_chart_stardard_format(None)
    assert boxes(host) == ["出错了，请重试"]
