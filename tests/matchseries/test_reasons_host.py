"""Lookup and series formulas on a real sheet: a failure names the argument and the cell,
and says what to change (the kind of error stays the runtime's)."""
import openpyxl
from hostrun import problems, run_host


def test_reasons_of_lookup_and_series_formulas(tmp_path):
    wb = openpyxl.Workbook()
    ws = wb.active
    for r in [["阶段", "广告费", "人数", "月份"], ["曝光", 100, 1000, 45292], ["点击", None, 300, 45323],
              ["购买", 20, None, 45352]]:
        ws.append(r)
    formulas = {
        "G1": '=vFuzzyLookup("点击", A2:C4, 5)',
        "G2": "=vFillCS(B1:B4)",
        "G3": "=vFillKNN(B2:B4, C1:C3, 2)",
        "G4": '=vSeasonalDecom(A1:D4, "日期", "广告费", 2)',
        "G5": '=vFuzzyLookup("点击", A2:C4, 0)',
        "G6": '=vFuzzyLookup("点击", A2:C4, 2, FALSE, FALSE, 1.5)',
    }
    for cell, text in formulas.items():
        ws[cell] = text
    proc, out = run_host(wb, tmp_path)
    said = problems(proc)
    assert said["G1"] == "vFuzzyLookup：参数 col_index_num 为 5，但表格只有 3 列：请填 1 到 3 之间的列号"
    assert said["G5"] == "vFuzzyLookup：参数 col_index_num 为 0，但列号从 1 数起：请填 1 到 3 之间的列号"
    assert said["G6"] == ("vFuzzyLookup：参数 threshold 为 1.5，但相似度阈值在 0 到 1 之间："
                          "请填 0 到 1 之间的数，如 0.3")
    header = "是文本而不是数字：区域若包含表头行，请从第一行数据选起，否则请把它改成数字或清空"
    # the cell named by its address, as the runner knows where the range lies
    assert said["G2"] == "vFillCS：参数 arr（B1:B4）的单元格 Sheet!B1 '广告费' " + header
    assert said["G3"] == "vFillKNN：参数 arr2（C1:C3）的单元格 Sheet!C1 '人数' " + header
    assert said["G4"] == ("vSeasonalDecom：列 '日期' 不存在：请把参数 ds 改成数据区域表头里的列名"
                          "（现有 '阶段'、'广告费'、'人数'、'月份'）")
