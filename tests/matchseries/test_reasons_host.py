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


# cell -> (formula, the reason said): H holds five numbers with a gap, Y and Z nothing; a
# series without a value is named by its argument and range, written or whole
EMPTY_SERIES = {
    "J1": ("=vFillKNN(H1:H5, Z1:Z5)", "vFillKNN：参数 arr2（Z1:Z5）的单元格都是空的：待填列没有一个已知的数"),
    "J2": ("=vFillKNN(Y1:Y5, H1:H5)", "vFillKNN：参数 arr1（Y1:Y5）的单元格都是空的：参照列要有数"),
    "J3": ("=vFillKNN(H:H, Z:Z)", "vFillKNN：参数 arr2（Z:Z）的单元格都是空的：待填列没有一个已知的数"),
    "J4": ("=vFillKNN(Z:Z, H:H, 2)", "vFillKNN：参数 arr1（Z:Z）的单元格都是空的：参照列要有数"),
    "J5": ("=vFillKNN(Y:Y, Z:Z)", "vFillKNN：参数 arr1（Y:Y）和参数 arr2（Z:Z）的单元格都是空的"),
}


def test_a_series_without_a_value_is_named(tmp_path):
    wb = openpyxl.Workbook()
    ws = wb.active
    for r, v in enumerate([1, 2, None, 4, 5], start=1):
        ws[f"H{r}"] = v
    for cell, (formula, _) in EMPTY_SERIES.items():
        ws[cell] = formula
    proc, out = run_host(wb, tmp_path)
    got, said = openpyxl.load_workbook(out).active, problems(proc)
    for cell, (formula, reason) in EMPTY_SERIES.items():
        assert got[cell].value == "#VALUE!", (formula, got[cell].value)
        assert said[cell].startswith(reason), (formula, said[cell])
        assert "作者" not in said[cell] and "超出范围" not in said[cell]
