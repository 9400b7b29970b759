"""The chart dialogs as the tests drive them: one table of cases and one driver."""
from dataclasses import dataclass, field
from tkinter import ttk

from tkwidgets import button, pick, run  # noqa: F401  (pick is used by the dialog tests)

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


NETWORK = ("源节点", "目标节点", "权重", "源节点分类", "源节点大小", "目标节点大小")
SECOND = [
    Case("FunnelChartDialog", "funnel", "漏斗图示例数据", (5, 2), {"range": "A1:B5"},
         '=vc_funnel($A$1:$B$5, "行为字段", "数量字段", "漏斗图")', tail=["支付", 40]),
    Case("ScatterChartDialog", "scatter", "散点图示例数据", (10, 5), {"range": "A1:E10"},
         '=vc_Scatter($A$1:$E$10, "X轴字段", "Y轴字段", "悬浮文字字段", "散点大小字段", "颜色字段")',
         tail=[25, 32, "样本C3", 24, "类别C"]),
    Case("GraphChartDialog", "graph", "关系图示例数据", (6, 2), {"range": "A1:B6"},
         '=vc_graph($A$1:$B$6, "来源", "目标", "关系图")', tail=["节点D", "节点E"]),
    Case("TreeChartDialog", "tree", "树图示例数据", (6, 2), {"range": "A1:B6"},
         '=vc_tree($A$1:$B$6, "父节点", "子节点", "树图")', tail=["C", "F"]),
    Case("FunnelPyramidChartDialog", "funnel_pyramid", "金字塔漏斗图示例数据", (6, 2), {"range": "A1:B6"},
         '=vc_funnel_pyramid($A$1:$B$6, "阶段", "值", "金字塔漏斗图")', tail=["完成", 200]),
    Case("CandlestickChartDialog", "candlestick", "K线图示例数据", (6, 5), {"range": "A1:E6"},
         '=vc_candlestick($A$1:$E$6, "日期", "开盘", "收盘", "最低", "最高", "K线图")',
         tail=["2023-01-05", 10, 12, 10, 13]),
    Case("AreaChartDialog", "area", "面积图示例数据", (6, 4), {"range": "A1:D6"},
         '=vc_Area($A$1:$D$6, "X轴字段", "Y轴字段", "颜色字段", "线条分组字段")', tail=["E", 18, "Purple", "Group 3"]),
    Case("LineChartDialog", "line", "折线图示例数据", (7, 3), {"range": "A1:C7"},
         '=vc_Line($A$1:$C$7, "X轴字段", "Y轴字段", "颜色字段")', "请完整选择所有区域和列名",
         tail=["2024-03", 95, "东亚"]),
    Case("PieChartDialog", "pie", "饼图示例数据", (4, 2), {"range": "A1:B4"},
         '=vc_Pie($A$1:$B$4, "类别", "值")', tail=["C", 50]),
    Case("BarChartDialog", "bar", "柱状图示例数据", (13, 3), {"range": "A1:C13"},
         '=vc_Bar($A$1:$C$13, "X轴字段", "y轴字段", "颜色字段")', tail=["Q4", 180, "产品C"]),
    Case("GeoLineDialog", "", "地理线图示例数据", (4, 3), {"range": "A1:C4"},
         '=vc_GeoLine($A$1:$C$4, "起点城市", "终点城市", "值", "china", "地理线图", "蓝色")',
         settings={"map_type": "china"}, tail=["广州", "深圳", 200]),
    Case("MapDialog", "map", "地图示例数据", (16, 2), {"range": "A1:B16"},
         '=vc_Map($A$1:$B$16, "地区", "值", "china", "地图", "蓝色")', "请完整选择所有必要区域和单元格",
         settings={"map_type": "china"}, tail=["天津", 70]),
    Case("NetworkChartDialog", "network", "网络图示例数据", (10, 6), {"range": "A1:F10"},
         '=vc_Network($A$1:$F$10, ' + ", ".join(f'"{h}"' for h in NETWORK) + ")", "请完整选择所有必要区域和单元格",
         tail=["E", "F", 30, "分类1", 30, 40]),
    Case("KChartDialog", "kchart", "K线图示例数据", (31, 6), {"range": "A1:F31"},
         '=vc_Kchart($A$1:$F$31, "日期", "开盘价", "最高价", "最低价", "收盘价", "成交量")',
         "请完整选择所有必要区域和单元格", tail=["2023-01-30", 56, 60, 54, 58, 460]),
    Case("SankeyFinancialChartDialog", "sankey_financial", "收入桑基图示例数据", (24, 7),
         {"range1": "A1:B21", "range2": "D1:G24"}, '=vc_Sankey_income($A$1:$B$21, $D$1:$G$24, "收入表桑基图")',
         "请完整选择所有必要区域和单元格"),
]
ALL = FIRST + SECOND
