"""The published textcells formulas, evaluated by the host runner on a workbook."""
import datetime
import openpyxl
from hostrun import run_host


def test_formulas_run_in_the_host(tmp_path):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Main"
    rows = [["部门", "月份", "销售额"], ["销售", "1月", 100], ["销售", "2月", 50.5], ["研发", "1月", 30],
            ["销售", "1月", 20], [2024, "2月", 5]]
    for i, r in enumerate(rows, start=1):
        for j, v in enumerate(r, start=1):
            ws.cell(i, j, v)
    ws["A8"], ws["A9"], ws["A11"] = "甲", "乙", datetime.datetime(2024, 3, 5)
    formulas = {
        "E1": '=vGroupBy(A1:C6, "部门", "销售额:sum,月份:count")',
        "E7": '=vPivot(A1:C6, "部门", "月份", "销售额", "max")',
        "E13": '=vPivot(A1:C6, "", "", "销售额")',
        "I1": '=vRegexExtract("a1b22", "\\d+")',
        "I2": '=vRegexExtract("k1=v1", "(\\w+)=(\\w+)", ";")',
        "I3": '=vRegexMatch("abc", "^a")',
        "I4": '=vRegexReplace("a-b", "-", "+")',
        "I5": '=vJoin("/", TRUE, A8:A10)',
        "I6": '=vIsURL("http://example.com")',
        "I7": '=vIsEmail(12)',
        "I8": '=vIsDate(A11)',
        "I9": '=vIsDate("2024-13-01")',
        "I10": '=vIsURL(5)',
        "K1": '=vSplit("x、y，z", "、，")',
    }
    for cell, text in formulas.items():
        ws[cell] = text
    proc, out = run_host(wb, tmp_path)
    got = openpyxl.load_workbook(out)["Main"]

    def block(top, height, width, left="E"):
        c0 = ord(left) - ord("A") + 1
        return [[got.cell(top + i, c0 + j).value for j in range(width)] for i in range(height)]

    # a numeric key sorts before the texts; count works on a text column
    assert block(1, 4, 3) == [["部门", "销售额_sum", "月份_count"], [2024, 5, 1], ["研发", 30, 1],
                              ["销售", 170.5, 3]]
    assert block(7, 4, 3) == [["部门", "1月", "2月"], [2024, 0, 5], ["研发", 30, 0], ["销售", 100, 50.5]]
    assert block(13, 2, 1) == [["总计"], [205.5]]
    assert [got[f"I{i}"].value for i in range(1, 11)] == [
        "1,22", "k1;v1", True, "a+b", "甲/乙", True, False, True, False, False]
    assert [got[f"K{i}"].value for i in range(1, 4)] == ["x", "y", "z"]
