"""Chart formulas on a real sheet with a column name the range does not have: the error
(still a KeyError) names the argument, lists the columns of the range and says what to
change, for every chart that reads columns by name."""
import openpyxl
import pytest
from hostrun import problems, run_host

HAVE = "（现有 '阶段'、'人数'、'日期'）"


@pytest.fixture(scope="module")
def said(tmp_path_factory):
    wb = openpyxl.Workbook()
    ws = wb.active
    for r in [["阶段", "人数", "日期"], ["曝光", 1000, "2024-01-01"], ["点击", 300, "2024-01-02"]]:
        ws.append(r)
    ws["F1"] = '=vc_funnel(A1:C3, "环节", "人数", "转化")'
    ws["F2"] = '=vc_WordCloud(A1:C3, "阶段", "权重", "词云")'
    ws["F3"] = '=vc_rank(A1:C3, "日期", "名称", "人数", 3, "排名")'
    ws["F4"] = '=vc_Kchart(A1:C3, "日期", "开盘", "最高", "最低", "收盘", "成交量")'
    ws["F5"] = '=vc_waterfall(A1:C3, "阶段", "金额", "瀑布")'
    ws["F6"] = '=vc_Bar(A1:C3, "阶段", "人数", "类别")'
    ws["F7"] = '=vc_Pie(A1:C3, "名称", "人数")'
    # a range whose header row was left empty, and one with nothing at all
    ws["H2"], ws["I2"] = "曝光", 1000
    ws["F8"] = '=vc_funnel(H1:I2, "阶段", "人数", "转化")'
    ws["F9"] = '=vc_funnel(K1:L2, "阶段", "人数", "转化")'
    proc, out = run_host(wb, tmp_path_factory.mktemp("charts"))
    return problems(proc)


@pytest.mark.parametrize("cell, formula, param, column", [
    ("F1", "vc_funnel", "x", "环节"),
    ("F2", "vc_WordCloud", "weight_column", "权重"),
    ("F3", "vc_rank", "name_column", "名称"),
    ("F4", "vc_Kchart", "close_column", "收盘"),  # the first column the chart reads
    ("F5", "vc_waterfall", "value_column", "金额"),
])
def test_missing_column_names_the_argument(said, cell, formula, param, column):
    assert said[cell] == (f"{formula}：列 '{column}' 不存在：请把参数 {param} "
                          f"改成数据区域表头里的列名{HAVE}")


@pytest.mark.parametrize("cell, formula, option, column", [
    ("F6", "vc_Bar", "color", "类别"),  # the plotly charts: plotly's refusal, reworded (still a ValueError)
    ("F7", "vc_Pie", "names", "名称"),
])
def test_missing_column_of_a_plotly_chart_names_its_option(said, cell, formula, option, column):
    assert said[cell] == f"{formula}：列 '{column}' 不存在：请把参数 {option} 改成数据区域表头里的列名{HAVE}"


def test_a_range_without_header_or_without_anything(said):
    assert said["F8"] == ("vc_funnel：列 '阶段' 不存在：数据区域的第一行（表头行）是空的，请选第一行写着列名的区域，"
                          "再把参数 x 填成其中的列名")
    assert said["F9"] == "vc_funnel：参数 df（K1:L2）需要带表头行的数据区域，但区域是空的：请选含表头行和数据行的区域"
