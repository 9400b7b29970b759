"""Build examples/demo.xlsx, the sample workbook of the run command.

One sheet per family of worksheet functions. Each family's rows come from
its own function below; a family adds its sample data with `page.data(...)`
(which returns the data's absolute address) and its formulas with
`page.formula(label, text, rows=...)`, reserving `rows` rows for a result
that spills. Run `python examples/make_demo.py` after changing it and commit
both files.
"""
from __future__ import annotations

import datetime as dt
import math
import os

import openpyxl
from openpyxl.styles import Font
from openpyxl.utils import get_column_letter
from openpyxl.worksheet.formula import ArrayFormula

HERE = os.path.dirname(os.path.abspath(__file__))


class Page:
    """Writes a sheet top to bottom: titles, data blocks and formula rows."""

    def __init__(self, ws):
        self.ws = ws
        self.row = 1
        ws.column_dimensions["A"].width = 28
        ws.column_dimensions["B"].width = 40

    def title(self, text):
        cell = self.ws.cell(self.row, 1, text)
        cell.font = Font(bold=True, size=12)
        self.row += 1

    def data(self, rows, col=1):
        """Write a table (first row = header) and return its absolute address."""
        top = self.row
        for i, values in enumerate(rows):
            for j, v in enumerate(values):
                cell = self.ws.cell(top + i, col + j, v)
                if i == 0:
                    cell.font = Font(bold=True)
        width = max(len(r) for r in rows)
        self.row = top + len(rows) + 1
        first = f"${get_column_letter(col)}${top}"
        last = f"${get_column_letter(col + width - 1)}${top + len(rows) - 1}"
        return f"{first}:{last}"

    def cell(self, value, col=2):
        """Write one input value on its own row and return its address."""
        self.ws.cell(self.row, col, value)
        address = f"${get_column_letter(col)}${self.row}"
        self.row += 1
        return address

    def formula(self, label, text, rows=1, array=False):
        """A label in column A and the formula in column B (an array formula
        when `array`); `rows` rows are kept free below it for a spilled result."""
        self.ws.cell(self.row, 1, label)
        cell = self.ws.cell(self.row, 2)
        cell.value = ArrayFormula(cell.coordinate, text) if array else text
        self.row += rows + 1


# ==== tools (toolcells) ====
def tools(page):
    _llm_and_mail(page)


def _body(address):
    """The address of a table without its header row."""
    first, last = address.split(":")
    col, row = first[1:].split("$")
    return f"${col}${int(row) + 1}:{last}"


def _llm_and_mail(page):
    # These rows need the accounts in the settings; scripts/run.sh runs the workbook
    # through tests/peers/demo_peers.py, which serves them from local scripted servers.
    page.title("语言模型与邮件（账户取自设置；离线演示：tests/peers/demo_peers.py）")
    notes = _body(page.data([["参考数据"], ["季度销售额 120 万元"], ["同比增长 8%"]]))
    examples = _body(page.data([["示例输入", "示例输出"], ["苹果", "apple"], ["香蕉", "banana"]]))
    inputs = _body(page.data([["待处理"], ["橙子"], ["葡萄"], ["西瓜"]]))
    page.formula("问答", f'=vt_LLM("用一句话总结参考数据",{notes},"你是办公助手",FALSE,0.5)')
    page.formula("照示例批量处理", f'=vt_LLMEx({examples},{inputs},FALSE,0.3)', rows=3)
    page.formula("生成条目", f'=vt_LLMGen({inputs},3,FALSE,0.8)', rows=3)
    page.formula("翻译", '=vt_LLM_translate("今天天气很好","en",FALSE,0.3)')
    page.formula("分类", '=vt_LLM_categorize("这款手机续航很长","正面,负面,中性",FALSE,0.2)')
    page.formula("提取", '=vt_LLM_extract("请联系张三 13800138000 或李四 13900139000","手机号",FALSE,0.2)')
    page.formula("改写", '=vt_LLM_rewrite("我们的产品很好","正式","段落","简洁","50字以内",FALSE,0.5)')
    to = _body(page.data([["收件人"], ["demo@vantor.test"]]))
    page.formula("发送邮件", f'=vt_Mail("演示邮件","<p>来自演示工作簿的邮件</p>",{to},)')
# ==== end tools ====


# ==== charts (plotcells) ====
def charts(page):
    page.title("图表函数")
    page.data([["月份", "销售额", "成本"],
               ["1月", 120, 80], ["2月", 150, 95], ["3月", 170, 100], ["4月", 160, 110]])
    page.ws.cell(page.row, 1, "plotly 图表各有一张示例工作表（图表-…），结果为“输出到浏览器”或网页路径；"
                              "ECharts 图表的网页写在当前文件夹，结果为“输出…”")
    page.row += 2
    book = page.ws.parent
    at = book.index(page.ws) + 1
    for k, (name, fill) in enumerate(PLOTLY_CHART_SHEETS + ECHARTS_CHART_SHEETS):
        fill(Page(book.create_sheet(name, at + k)))


def _chart_sheet(title, rows, formula, label):
    """A sheet with one sample table and the chart formula that draws it."""
    def fill(page):
        page.title(title)
        where = page.data(rows)
        page.formula(label, formula.format(range=where))
    return fill


def _income_sankey(page):
    page.title("收入表桑基图（节点表与连线表）")
    nodes = [["节点名", "节点类型"]] + [[n, t] for n, t in [
        ("营业总收入", "收入"), ("营业收入", "收入"), ("利息及其他收入", "收入"), ("投资收益", "收入"),
        ("毛利", "利润"), ("其他收益", "利润"), ("营业利润", "利润"), ("营业外收入", "利润"), ("净利润", "利润"),
        ("所得税费用", "成本"), ("费用", "成本"), ("税金及附加", "成本"), ("销售费用", "成本"),
        ("管理费用", "成本"), ("研发费用", "成本"), ("财务费用", "成本"), ("营业成本", "成本"),
        ("油气销售", "收入"), ("贸易", "收入"), ("其他业务收入", "收入")]]
    links = [["源节点", "目标节点", "值", "同比"]] + [list(r) for r in [
        ("营业收入", "营业总收入", 4205.06, "0.94%"), ("利息及其他收入", "营业总收入", 0, "0%"),
        ("营业总收入", "毛利", 2255.13, "8.52%"), ("其他收益", "营业利润", 80.6, "32.46%"),
        ("毛利", "营业利润", 1899.64, "9.88%"), ("毛利", "费用", 355.64, "-4.64%"),
        ("营业外收入", "净利润", 0.12, "-85.54%"), ("营业利润", "净利润", 1379.82, "11.20%"),
        ("营业利润", "所得税费用", 519.94, "6.36%"), ("费用", "税金及附加", 202.76, "-16.67%"),
        ("费用", "销售费用", 35.32, "0.89%"), ("费用", "管理费用", 72.13, "2.87%"),
        ("费用", "研发费用", 17.11, "6.60%"), ("费用", "财务费用", 28.32, "234.75%"),
        ("营业总收入", "营业总收入", 4205.06, "0.94%"), ("毛利", "毛利", 2255.13, "8.52%"),
        ("营业利润", "营业利润", 1899.64, "9.88%"), ("费用", "费用", 355.64, "-4.64%"),
        ("营业总收入", "营业成本", 1949.93, "-6.61%"), ("油气销售", "营业收入", 3556.15, "8.46%"),
        ("贸易", "营业收入", 551.42, "-30.47%"), ("其他业务收入", "营业收入", 97.49, "3.34%"),
        ("营业收入", "营业收入", 4205.06, "0.94%")]]
    top = page.row
    node_range = page.data(nodes, col=1)
    page.row = top
    link_range = page.data(links, col=4)
    page.formula("收入表桑基图（保存网页）", f'=vc_Sankey_income({node_range}, {link_range}, "收入表桑基图")')


def _rank_wind_sheet(page):
    """Indicators by year, one column per reporting date; the grouping range is the
    header cells of the date columns."""
    page.title("排名图（Wind指标风格）")
    top = page.row
    where = page.data([["指标名称", "2024/12/31", "2023/12/31", "2022/12/31"],
                       ["北京:GDP", 49843.1, 43760.7, 41540.9], ["上海:GDP", 53926.7, 47218.7, 44809.1],
                       ["浙江:GDP", 90130.6, 82553.2, 78060.6], ["江苏:GDP", 137008, 128222.2, 122089.3],
                       ["广东:GDP", 141633.8, 135673.2, 129513.6]])
    group = f"$B${top}:$D${top}"
    page.formula("排名图", f'=vc_rank_wind({where}, {group}, "指标名称", 10, "排名图")')


_HIERARCHY = [["大类", "子类", "子子类", "数值"],
              ["电子产品", "手机", "苹果", 30000], ["电子产品", "手机", "华为", 25000],
              ["电子产品", "电脑", "联想", 18000], ["电子产品", "电脑", "戴尔", 20000],
              ["家居用品", "厨房", "锅具", 8000], ["家居用品", "厨房", "餐具", 6000],
              ["家居用品", "客厅", "沙发", 15000], ["家居用品", "客厅", "电视柜", 7000],
              ["服饰", "男装", "衬衫", 12000], ["服饰", "男装", "西装", 10000],
              ["服饰", "女装", "裙子", 13000], ["服饰", "女装", "大衣", 11000]]

PLOTLY_CHART_SHEETS = [
    ("图表-柱状图", _chart_sheet("柱状图", [["月份", "销售额", "地区"],
        ["1月", 120, "华东"], ["1月", 90, "华北"], ["2月", 150, "华东"], ["2月", 110, "华北"],
        ["3月", 170, "华东"], ["3月", 130, "华北"]],
        '=vc_Bar({range}, "月份", "销售额", "地区")', "柱状图")),
    ("图表-饼图", _chart_sheet("饼图", [["类别", "值"], ["华东", 45], ["华北", 30], ["华南", 25]],
        '=vc_Pie({range}, "类别", "值")', "饼图")),
    ("图表-折线图", _chart_sheet("折线图", [["年份", "销量", "品牌"],
        [2021, 10, "甲"], [2022, 14, "甲"], [2023, 19, "甲"], [2021, 8, "乙"], [2022, 12, "乙"], [2023, 11, "乙"]],
        '=vc_Line({range}, "年份", "销量", "品牌")', "折线图")),
    ("图表-面积图", _chart_sheet("面积图", [["年份", "销量", "地区"],
        [2021, 10, "华东"], [2022, 14, "华东"], [2023, 19, "华东"], [2021, 8, "华北"], [2022, 12, "华北"],
        [2023, 11, "华北"]],
        '=vc_Area({range}, "年份", "销量", "地区", "")', "面积图")),
    ("图表-散点图", _chart_sheet("散点图", [["身高", "体重", "姓名", "年龄", "性别"],
        [160, 52, "小王", 21, "女"], [172, 68, "小李", 25, "男"], [168, 60, "小张", 30, "女"],
        [181, 80, "小赵", 28, "男"], [175, 70, "小刘", 35, "男"]],
        '=vc_Scatter({range}, "身高", "体重", "姓名", "年龄", "性别")', "散点图")),
    ("图表-三维散点图", _chart_sheet("三维散点图", [["X轴", "Y轴", "Z轴", "样本", "大小", "类型"],
        [10, 20, 5, "样本A1", 9, "类型A"], [15, 25, 12, "样本A2", 11, "类型A"], [20, 35, 5, "样本B1", 11, "类型B"],
        [25, 40, 15, "样本B2", 13, "类型B"], [10, 25, 10, "样本C1", 9, "类型C"]],
        '=vc_Scatter3d({range}, "X轴", "Y轴", "Z轴", "样本", "大小", "类型")', "三维散点图")),
    ("图表-三维折线图", _chart_sheet("三维折线图", [["X轴", "Y轴", "Z轴"],
        [1, 1, 1], [2, 4, 3], [3, 9, 2], [4, 16, 5], [5, 25, 4]],
        '=vc_Line3d({range}, "X轴", "Y轴", "Z轴")', "三维折线图")),
    ("图表-矩形树图", _chart_sheet("矩形树图", _HIERARCHY,
        '=vc_Treemap({range}, "大类,子类,子子类", "数值")', "矩形树图")),
    ("图表-旭日图", _chart_sheet("旭日图", _HIERARCHY,
        '=vc_Sunburst({range}, "大类，子类，子子类", "数值")', "旭日图")),
    ("图表-收入桑基图", _income_sankey),
]

_DAYS = [dt.date(2024, 1, 1) + dt.timedelta(days=i) for i in range(0, 120, 3)]

ECHARTS_CHART_SHEETS = [
    ("图表-词云图", _chart_sheet("词云图", [["词语", "权重"], ["数据", 90], ["分析", 70], ["图表", 60],
        ["表格", 50], ["函数", 40], ["公式", 35], ["报表", 30], ["插件", 25]],
        '=vc_WordCloud({range}, "词语", "权重", "词云图")', "词云图")),
    ("图表-桑基图", _chart_sheet("桑基图", [["Source", "Target", "Value", "Color"],
        ["工资", "储蓄", 3000, "收入"], ["工资", "消费", 7000, "收入"], ["消费", "餐饮", 3000, "支出"],
        ["消费", "交通", 1500, "支出"], ["消费", "娱乐", 2500, "支出"], ["奖金", "储蓄", 2000, "收入"]],
        '=vc_sankey({range}, "Source", "Target", "Value", "Color", "桑基图")', "桑基图")),
    ("图表-漏斗图", _chart_sheet("漏斗图", [["行为字段", "数量字段"], ["浏览", 1000], ["加购", 400],
        ["下单", 200], ["支付", 120]],
        '=vc_funnel({range}, "行为字段", "数量字段", "漏斗图")', "漏斗图")),
    ("图表-金字塔漏斗图", _chart_sheet("金字塔漏斗图", [["阶段", "值"], ["一", 20], ["二", 40], ["三", 60],
        ["四", 80], ["五", 100]],
        '=vc_funnel_pyramid({range}, "阶段", "值", "金字塔漏斗图")', "金字塔漏斗图")),
    ("图表-饼图和柱状图", _chart_sheet("饼图和柱状图", [["产品", "销售额"], ["手机", 320], ["电脑", 240],
        ["平板", 150], ["耳机", 90], ["手表", 60]],
        '=vc_pie_bar({range}, "产品", "销售额", "饼图和柱状图组合")', "饼图和柱状图")),
    ("图表-时间序列饼图", _chart_sheet("时间序列饼图", [["Date", "Name", "Value"],
        ["2024/1/10", "甲", 30], ["2024/1/10", "乙", 20], ["2024/1/2", "甲", 25], ["2024/1/2", "乙", 25],
        ["2024/2/1", "甲", 10], ["2024/2/1", "乙", 40]],
        '=vc_pie_ts({range}, "Date", "Name", "Value", "时间序列饼图")', "时间序列饼图")),
    ("图表-3D曲面图", _chart_sheet("3D曲面图", [["X", "Y", "Z"]] + [
        [x / 2, y / 2, round(math.sin(x / 2) * math.cos(y / 2), 4)] for x in range(-6, 7) for y in range(-6, 7)],
        '=vc_surface3d({range}, "X", "Y", "Z", "3D曲面图")', "3D曲面图")),
    ("图表-3D柱状图", _chart_sheet("3D柱状图", [["X", "Y", "Z"]] + [
        [x, y, (x * 3 + y * 2) % 20] for x in range(5) for y in range(4)],
        '=vc_bar_3d({range}, "X", "Y", "Z", "3D柱状图")', "3D柱状图")),
    ("图表-日历热力图", _chart_sheet("日历热力图", [["日期", "北京最高气温"]] + [
        [d, 5 + (d.toordinal() % 17)] for d in _DAYS],
        '=vc_calendar_heatmap({range}, "日期", "北京最高气温", "周", "热力图")', "日历热力图")),
    ("图表-网络图", _chart_sheet("网络图", [["源节点", "目标节点", "权重", "源节点分类", "源节点大小", "目标节点大小"],
        ["张三", "李四", 4, "销售", 30, 20], ["张三", "王五", 9, "销售", 30, 25], ["李四", "赵六", 2.5, "技术", 20, 15],
        ["王五", "赵六", 1, "技术", 25, 15], ["赵六", "孙七", 16, "财务", 15, 10]],
        '=vc_Network({range}, "源节点", "目标节点", "权重", "源节点分类", "源节点大小", "目标节点大小")', "网络图")),
    ("图表-排名图", _chart_sheet("排名图", [["分组字段", "名称", "规模"],
        ["2021/01/01", "易方达", 90], ["2021/01/01", "华夏", 95], ["2021/01/01", "南方", 80],
        ["2022/01/01", "易方达", 100], ["2022/01/01", "华夏", 94], ["2022/01/01", "南方", 97],
        ["2023/01/01", "易方达", 108], ["2023/01/01", "华夏", 106], ["2023/01/01", "南方", 104]],
        '=vc_rank({range}, "分组字段", "名称", "规模", 10, "排名图")', "排名图")),
    ("图表-排名图Wind", _rank_wind_sheet),
    ("图表-坐标地图", _chart_sheet("坐标地图（演示仓库是设置中添加的地点）", [["城市", "权重"], ["北京", 80],
        ["上海", 95], ["广州", 70], ["成都", 60], ["演示仓库", 50]],
        '=vc_Geo({range}, "城市", "权重", "china", "地理图", "蓝色")', "坐标地图")),
    ("图表-地图路线", _chart_sheet("地图路线（演示仓库是设置中添加的地点）", [["起点", "终点", "终点标签"],
        ["演示仓库", "北京", "干线 1"], ["演示仓库", "广州", "干线 2"], ["北京", "成都", "支线"]],
        '=vc_GeoLine({range}, "起点", "终点", "终点标签", "china", "地理线图")', "地图路线")),
    ("图表-地图", _chart_sheet("地图", [["地区", "值"], ["广东", 135673], ["江苏", 128222], ["山东", 92068],
        ["浙江", 82553], ["四川", 60132], ["河南", 59132]],
        '=vc_Map({range}, "地区", "值", "china", "地图", "蓝色")', "地图")),
    ("图表-时间序列地图", _chart_sheet("时间序列地图", [["Date", "Province", "Value"],
        ["2022", "广东", 129118], ["2022", "江苏", 122875], ["2023", "广东", 135673], ["2023", "江苏", 128222],
        ["2024", "广东", 141633], ["2024", "江苏", 137008]],
        '=vc_Map_ts({range}, "Date", "Province", "Value", "china", "时间序列地图")', "时间序列地图")),
    ("图表-地图和柱状图", _chart_sheet("地图和柱状图", [["Province", "Value"], ["广东省", 141633], ["江苏省", 137008],
        ["山东省", 98565], ["浙江省", 90130], ["四川省", 64697]],
        '=vc_map_bar({range}, "Province", "Value", "china", "地图柱状图")', "地图和柱状图")),
    ("图表-瀑布图", _chart_sheet("瀑布图", [["类别", "值"], ["营业收入", 100], ["营业成本", -40], ["其他收益", 20],
        ["税费", -15], ["调整", -65]],
        '=vc_waterfall({range}, "类别", "值", "瀑布图")', "瀑布图")),
    ("图表-关系图", _chart_sheet("关系图", [["来源", "目标"], ["甲", "乙"], ["甲", "丙"], ["乙", "丁"],
        ["丙", "丁"], ["丁", "戊"]],
        '=vc_graph({range}, "来源", "目标", "关系图")', "关系图")),
    ("图表-树图", _chart_sheet("树图", [["父节点", "子节点"], ["公司", "销售部"], ["公司", "技术部"],
        ["销售部", "华东组"], ["销售部", "华北组"], ["技术部", "平台组"]],
        '=vc_tree({range}, "父节点", "子节点", "树图")', "树图")),
]
# ==== end charts ====


# ==== candlestick (candlecells) ====
def candlestick(page):
    page.title("K线图（MA5、成交量与 MACD）：网页写入当前文件夹并在浏览器中打开")
    rows = [["日期", "开盘价", "最高价", "最低价", "收盘价", "成交量"]]
    close = 20.0
    for i in range(60):
        day = dt.date(2024, 1, 1) + dt.timedelta(days=i)
        open_ = close
        close = round(20 + 4 * math.sin(i / 6) + 0.05 * i + 0.6 * math.sin(i * 1.7), 2)
        rows.append([day.isoformat(), open_, round(max(open_, close) + 0.4, 2), round(min(open_, close) - 0.4, 2),
                     close, 1000 + 37 * ((i * 7) % 23)])
    where = page.data(rows)
    page.formula("K线图", f'=vc_Kchart({where}, "日期", "开盘价", "最高价", "最低价", "收盘价", "成交量")')
    page.title("蜡烛图（MA5）")
    where = page.data([["日期", "开盘", "收盘", "最低", "最高"], ["2023-01-01", 10, 12, 9, 13],
                       ["2023-01-02", 12, 11, 10, 12], ["2023-01-03", 11, 13, 11, 14],
                       ["2023-01-04", 13, 10, 9, 13], ["2023-01-05", 10, 12, 10, 13]])
    page.formula("蜡烛图", f'=vc_candlestick({where}, "日期", "开盘", "收盘", "最低", "最高", "K线图")')
# ==== end candlestick ====


# ==== data: text, sort, stat (textcells, sortcells, statcells) ====
def text_sort_stat(page):
    page.title("文本、排序与统计")
    page.data([["姓名", "部门", "销售额"],
               ["张三", "一部", 300], ["李四", "二部", 200], ["王五", "一部", 500], ["赵六", "二部", 100]])
    # sort, top-N, unique, conditional min/max (sortcells, statcells)
    sales = page.data([["一部", "张三", 300], ["二部", "李四", 200], ["一部", "王五", 500],
                       ["二部", "赵六", 200], ["一部", "张三", 300], ["三部", "孙七", None]])
    region = page.data([["一部"], ["二部"], ["一部"], ["二部"], ["一部"], ["三部"]])
    amount = page.data([[300], [200], [500], [200], [300], [50]])
    page.formula("按部门、再按销售额降序排序", f"=vSort({sales}, 1, TRUE, 3, FALSE)", rows=6)
    page.formula("销售额前两名（并列一起列出）", f"=vSortN({sales}, 2, 1, 3, FALSE)", rows=4)
    page.formula("前三个不重复的行", f"=vSortN({sales}, 3, 2, 3, FALSE)", rows=3)
    page.formula("去重", f"=vUnique({sales})", rows=5)
    page.formula("只出现一次的行", f"=vUnique({sales}, FALSE, TRUE)", rows=4)
    page.formula("一部的最低销售额", f'=vMinIfs({amount}, {region}, "一部")')
    page.formula("一部且≥300的最高销售额", f'=vMaxIfs({amount}, {region}, "一部", {amount}, ">=300")')
    page.formula("不等于300的最高销售额", f'=vMaxIfs({amount}, {amount}, "<>300")')
    page.formula("范围大小不同（错误值）", f'=vMinIfs({amount}, {sales}, "一部")')
    # regular expressions, split and join, validity tests, group-by and pivot (textcells)
    orders = page.data([["部门", "月份", "销售额", "人数"],
                        ["销售", "1月", 100, 2], ["销售", "2月", 50.5, 1], ["销售", "1月", 20, 3],
                        ["研发", "2月", 30, 2], ["研发", "1月", 45.25, 1], ["市场", "3月", 80, 4]])
    names = page.data([["张三"], [None], ["李四"], ["王五"]])
    note = page.cell("订单A12、B7、C305 已发货")
    page.ws.cell(page.row - 1, 1, "备注文本")
    day = page.cell(dt.datetime(2024, 3, 5))
    page.ws.cell(page.row - 1, 1, "日期单元格")
    page.formula("提取所有数字", f'=vRegexExtract({note}, "\\d+")')
    page.formula("提取多个分组", '=vRegexExtract("张三:90;李四:85", "([^;:]+):(\\d+)", ";")')
    page.formula("是否含“发货”", f'=vRegexMatch({note}, "发货")')
    page.formula("日期改写为 日/月/年", '=vRegexReplace("2024-01-05", "(\\d+)-(\\d+)-(\\d+)", "\\3/\\2/\\1")')
    page.formula("按、和，拆分", '=vSplit("苹果、香蕉，，橙子", "、，")', rows=3)
    page.formula("按整个分隔符拆分", '=vSplit("a--b-c", "--", FALSE)', rows=2)
    page.formula("连接姓名（跳过空白）", f'=vJoin("、", TRUE, {names})')
    page.formula("是否网址", '=vIsURL("https://example.com/path?q=1")')
    page.formula("是否网址（无协议）", '=vIsURL("example.com")')
    page.formula("是否邮箱", '=vIsEmail("someone@example.com")')
    page.formula("是否邮箱（.io 结尾）", '=vIsEmail("someone@example.io")')
    page.formula("是否日期（闰日）", '=vIsDate("2024-02-29")')
    page.formula("是否日期（非闰年）", '=vIsDate("2023-02-29")')
    page.formula("是否日期（日期单元格）", f"=vIsDate({day})")
    page.formula("按部门汇总", f'=vGroupBy({orders}, "部门", "销售额:sum,人数:average")', rows=4)
    page.formula("按部门、月份汇总", f'=vGroupBy({orders}, "部门,月份", "销售额:max,人数:count")', rows=6)
    page.formula("透视：部门 × 月份 合计", f'=vPivot({orders}, "部门", "月份", "销售额", "sum")', rows=4)
    page.formula("透视：部门 × 月份 计数", f'=vPivot({orders}, "部门", "月份", "销售额", "count")', rows=4)
    page.formula("透视：按部门总计", f'=vPivot({orders}, "部门", "", "销售额", "average")', rows=4)
# ==== end data: text, sort, stat ====


# ==== data: lookup, series, conversion, calendar (matchcells, seriescells, convcells, datecells) ====
def lookup_series_conv_date(page):
    page.title("查找、序列、转换与日期")
    # conversion and calendar (convcells, datecells)
    word = page.cell("  hELLO   wORLD  ")
    page.ws.cell(page.row - 1, 1, "英文文本")
    day = page.cell(dt.datetime(2024, 3, 5))
    page.ws.cell(page.row - 1, 1, "日期")
    start = page.cell(dt.datetime(2023, 12, 15))
    page.ws.cell(page.row - 1, 1, "开始日期")
    end = page.cell(dt.datetime(2024, 1, 20))
    page.ws.cell(page.row - 1, 1, "结束日期")
    amount = page.cell(100010000)
    page.ws.cell(page.row - 1, 1, "金额")
    page.formula("转大写", f"=vUpper({word})")
    page.formula("转小写", f"=vLower({word})")
    page.formula("首字母大写", f"=vCapitalize(\"hELLO wORLD\")")
    page.formula("每个单词首字母大写", f"=vProper({word})")
    page.formula("去掉首尾空白", f"=vStrip({word})")
    page.formula("金额大写", "=vAmountCN(1234)")
    page.formula("金额大写（单元格）", f"=vAmountCN({amount})")
    page.formula("文本转日期", '=vToDate("2024年1月5日")')
    page.formula("当月天数", f"=vDaysInMonth({day})")
    page.formula("当年天数", f"=vDaysInYear({day})")
    page.formula("星期几", f"=vDayOfWeek({day})")
    page.formula("本月第几周", f"=vWeekOfMonth({day})")
    page.formula("本年第几周", '=vWeekOfYear("2021-01-01")')
    page.formula("季度", f"=vQuarter({day})")
    page.formula("时间戳转日期", "=vEpochToDate(1700000000)")
    page.formula("毫秒时间戳转日期", "=vEpochToDate(1500, 2)")
    page.formula("相差天数", f'=vDateDif({day}, "2024-12-25", "D")')
    page.formula("相差月数", f'=vDateDif({start}, {end}, "M")')
    page.formula("不计月份的天数", f'=vDateDif({start}, {end}, "MD")')
    page.formula("不计年份的月数", f'=vDateDif({start}, {end}, "YM")')
    page.formula("不计年份的天数", f'=vDateDif({start}, {end}, "YD")')
    page.formula("默认单位（天）", f"=vDateDif({start}, {end})")
    # lookup and series (matchcells, seriescells)
    def body(address):
        """The address of a data block without its header row."""
        first, last = address.split(":")
        _, col, row = first.split("$")
        return f"${col}${int(row) + 1}:{last}"

    firms = body(page.data([["公司名称", "城市", "注册资本（万元）"],
                            ["北京字节科技有限公司", "北京", 5000], ["上海浦东发展银行股份有限公司", "上海", 293520],
                            ["深圳腾飞科技有限公司", "深圳", 2000], ["北京大学出版社", "北京", 1500],
                            ["杭州阿里云计算有限公司", "杭州", 10000]]))
    page.formula("模糊查找城市（北京字节公司）", f'=vFuzzyLookup("北京字节公司", {firms}, 2, TRUE)', rows=2)
    page.formula("模糊查找全部匹配（科技有限公司）",
                 f'=vFuzzyLookup("科技有限公司", {firms}, "全部", TRUE, TRUE, 0.2)', rows=6)
    fruit = body(page.data([["Product", "Price"], ["apple pie", 12.5], ["banana split", 9], ["apple tart", 11]]))
    page.formula("英文模糊查找", f'=vFuzzyLookup("Apple Tart", {fruit}, 2)', rows=2)
    keys = body(page.data([["分数线"], [60], [70], [80], [90]]))
    grades = body(page.data([["等级"], ["及格"], ["中"], ["良"], ["优"]]))
    page.formula("精确查找 80", f"=vXLookup(80, {keys}, {grades})")
    page.formula("85 分：精确或下一个较小项", f'=vXLookup(85, {keys}, {grades}, "无", -1)')
    page.formula("85 分：精确或下一个较大项", f'=vXLookup(85, {keys}, {grades}, "无", 1)')
    page.formula("95 分：没有更大的项", f'=vXLookup(95, {keys}, {grades}, "无", 1)')
    page.formula("50 分：没有更小的项", f'=vXLookup(50, {keys}, {grades}, "无", -1)')
    gaps = body(page.data([["含空值序列"], [1], [None], [9], [None], [25], [36], [None], [64]]))
    page.formula("三次样条填补", f"=vFillCS({gaps})", rows=8)
    temps = body(page.data([["温度"], [20], [22], [25], [27], [30], [31], [None], [21]]))
    sales = body(page.data([["销量"], [200], [None], [260], [280], [None], [330], [150], [210]]))
    page.formula("最近邻填补销量（2 个邻居）", f"=vFillKNN({temps}, {sales}, 2)", rows=8)
    start = dt.date(2024, 1, 1)
    daily = page.data([["日期", "访问量"]] + [
        [start + dt.timedelta(days=i), round(200 + 40 * math.sin(2 * math.pi * i / 7) + 1.5 * i, 1)]
        for i in range(56)])
    page.formula("Prophet 预测 14 天", f'=vProphet({daily}, "日期", "访问量", 14)', rows=71)
    monthly = page.data([["月份", "收入"]] + [
        [dt.date(2021 + i // 12, i % 12 + 1, 1), round(100 + 15 * math.sin(2 * math.pi * i / 12) + 2 * i, 1)]
        for i in range(36)])
    page.formula("季节性分解（周期 12）", f'=vSeasonalDecom({monthly}, "月份", "收入", 12)', rows=37)
# ==== end data: lookup, series, conversion, calendar ====


SHEETS = [
    ("工具", tools),
    ("图表", charts),
    ("K线图", candlestick),
    ("文本排序统计", text_sort_stat),
    ("查找序列转换日期", lookup_series_conv_date),
]


def build(path=os.path.join(HERE, "demo.xlsx")):
    wb = openpyxl.Workbook()
    wb.remove(wb.active)
    for name, fill in SHEETS:
        fill(Page(wb.create_sheet(name)))
    wb.save(path)
    return path


if __name__ == "__main__":
    print(build())
