"""Calendar formulas on a real sheet: an empty or unreadable date cell is named by the
argument it was given to, with what to write instead."""
import openpyxl
from hostrun import problems, run_host


def test_empty_and_unreadable_date_cells(tmp_path):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws["A2"], ws["A3"] = "2024-02-30", "2024-01-05"  # A1 stays empty
    ws["C1"] = "=vDaysInMonth(A1)"
    ws["C2"] = '=vDateDif(A3, A1, "D")'
    ws["C3"] = '=vDateDif(A2, A3, "D")'
    ws["C4"] = "=vToDate(A1)"
    proc, out = run_host(wb, tmp_path)
    said = problems(proc)
    empty = "单元格是空的，请填入日期（如 2024-01-05）或日期序号"
    assert said["C1"] == "vDaysInMonth：参数 thedate（A1）：" + empty
    assert said["C2"] == "vDateDif：参数 end_date（A1）：" + empty
    assert said["C3"] == "vDateDif：参数 start_date（A2）：日期 '2024-02-30' 不存在：2024 年 2 月只有 29 天，请改正日"
    assert said["C4"] == "vToDate：参数 text（A1）：" + empty
