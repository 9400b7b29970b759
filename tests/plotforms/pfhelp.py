"""The chart dialogs as the tests drive them: one table of cases and one driver."""
from dataclasses import dataclass, field
from tkinter import ttk

from tkwidgets import button, run

OK = "请完整填写所有必要信息"


@dataclass
class Case:
    cls: str
    key: str                 # chart-type key ("" for none)
    sheet: str               # sample sheet
    shape: tuple             # sample rows, columns (header included)
    picks: dict              # range row key -> address picked in Excel
    formula: str             # what OK writes with the sample picked
    message: str = OK        # incomplete input
    settings: dict = field(default_factory=dict)   # rows set by hand after the picks
    tail: list = None        # last sample row (None: generated sample)


FIRST = [
    Case("WordCloudDialog", "wordcloud", "词云图示例数据", (11, 2), {"range": "A1:B11"},
         '=vc_WordCloud($A$1:$B$11, "词语", "权重", "词云图")', tail=["计算机视觉", 40]),
    Case("Line3dChartDialog", "line3d", "三维折线图示例数据", (12, 3), {"range": "A1:C12"},
         '=vc_Line3d($A$1:$C$12, "X轴", "Y轴", "Z轴")', "请完整选择所有区域和单元格", tail=[10, 31, 28]),
    Case("Scatter3dChartDialog", "scatter3d", "三维散点图示例数据", (10, 6), {"range": "A1:F10"},
         '=vc_Scatter3d($A$1:$F$10, "X轴字段", "Y轴字段", "Z轴字段", "悬浮文字字段", "散点大小字段", "颜色字段")',
         "请完整选择所有必要信息", tail=[19, 22, 25, "样本C3", 13, "类型C"]),
    Case("SankeyChartDialog", "sankey", "桑基图示例数据", (8, 4), {"range": "A1:D8"},
         '=vc_sankey($A$1:$D$8, "Source", "Target", "Value", "Color", "桑基图")', tail=["Z", "C", 9, "green"]),
    Case("TreemapChartDialog", "treemap", "矩形树图示例数据", (13, 4), {"range": "A1:D13"},
         '=vc_Treemap($A$1:$D$13, "大类,子类,子子类", "数值")',
         settings={"path": "大类,子类,子子类", "value_column": "数值"}, tail=["服饰", "女装", "大衣", 11000]),
    Case("SunburstChartDialog", "sunburst", "旭日图示例数据", (13, 4), {"range": "A1:D13"},
         '=vc_Sunburst($A$1:$D$13, "大类, 子类", "数值")',
         settings={"path_column": "大类, 子类", "values_column": "数值"}, tail=["服饰", "女装", "大衣", 11000]),
    Case("GeoChartDialog", "geo", "地理图示例数据", (6, 2), {"range": "A1:B6"},
         '=vc_Geo($A$1:$B$6, "城市", "权重", "china", "地理图", "蓝色")', settings={"map_type": "china"},
         tail=["揭阳", 40]),
    Case("GeoLineChartDialog", "geoline", "地理线图示例数据", (5, 3), {"range": "A1:C5"},
         '=vc_GeoLine($A$1:$C$5, "起点", "终点", "终点标签", "china", "地理线图")', settings={"map_type": "china"},
         tail=["杭州", "深圳", "4. 2025年在福田地铁站检票"]),
    Case("MapTsChartDialog", "map_ts", "时间序列地图示例数据", (7, 3), {"range": "A1:C7"},
         '=vc_Map_ts($A$1:$C$7, "Date", "Province", "Value", "china", "时间序列地图")',
         settings={"map_type": "china"}, tail=["2023-01-03", "上海", 85]),
    Case("Surface3dChartDialog", "surface3d", "3D曲面图示例数据", (3601, 3), {"range": "A1:C3601"},
         '=vc_surface3d($A$1:$C$3601, "X", "Y", "Z", "3D曲面图")'),
    Case("PieBarChartDialog", "pie_bar", "饼图和柱状图组合示例数据", (7, 2), {"range": "A1:B7"},
         '=vc_pie_bar($A$1:$B$7, "产品", "销售额", "饼图和柱状图组合")', tail=["洗衣机", 600]),
    Case("PieTsChartDialog", "pie_ts", "时间序列饼图示例数据", (7, 3), {"range": "A1:C7"},
         '=vc_pie_ts($A$1:$C$7, "Date", "Name", "Value", "时间序列饼图")', "请完整选择所有区域和列名",
         tail=["2023-01-03", "B", 85]),
    Case("MapBarChartDialog", "map_bar", "地图柱状图示例数据", (6, 2), {"range": "A1:B6"},
         '=vc_map_bar($A$1:$B$6, "Province", "Value", "china", "地图柱状图")', settings={"map_type": "china"},
         tail=["湖北", 40]),
    Case("Bar3dChartDialog", "bar3d", "三维柱状图示例数据", (577, 3), {"range": "A1:C577"},
         '=vc_bar_3d($A$1:$C$577, "X", "Y", "Z", "3D柱状图")'),
    Case("RankChartDialog", "rank", "排名图示例数据", (21, 3), {"range": "A1:C21"},
         '=vc_rank($A$1:$C$21, "分组字段", "名称", "规模", 10, "排名图")', tail=["2023/01/01", "广发", 100]),
    Case("RankWindChartDialog", "rank_wind", "排名图示例数据", (32, 8), {"range": "A1:H32", "group_by_range": "B1:H1"},
         '=vc_rank_wind($A$1:$H$32, $B$1:$H$1, "指标名称", 10, "排名图")',
         tail=["黑龙江:GDP", 16476.9, 15883.9, 15831.5, 14858.16, 13633.43, 13544.43, 12846.5]),
    Case("HeatmapChartDialog", "heatmap", "热力图示例数据", (522, 2), {"range": "A1:B522"},
         '=vc_calendar_heatmap($A$1:$B$522, "日期", "北京最高气温", "周", "热力图")'),
    Case("WaterfallChartDialog", "waterfall", "瀑布图示例数据", (6, 2), {"range": "A1:B6"},
         '=vc_waterfall($A$1:$B$6, "类别", "值", "瀑布图")', tail=["最终", -140]),
]


def pick(d, key, address, host):
    """The row's "选择" button, with Excel answering `address`."""
    host.answer("InputBox", address)
    [b for b in d.controls[key].winfo_children() if isinstance(b, ttk.Button)][0].invoke()


def write_sample(pf, host, case):
    """The example-data button of a fresh dialog; returns the new sheet."""
    d = getattr(pf, case.cls)()
    assert run(d, button(d, "创建示例数据").invoke)
    return host.app().ActiveSheet


def chart_formula(pf, host, case, d=None):
    """A dialog (fresh unless given): the picks, the hand settings, OK; returns
    the active cell, which holds the formula."""
    d = d or getattr(pf, case.cls)()
    for key, address in case.picks.items():
        pick(d, key, address, host)
    for key, value in case.settings.items():
        d.variables[key].set(value)
    assert run(d, button(d, "确定").invoke)
    return host.app().ActiveCell
