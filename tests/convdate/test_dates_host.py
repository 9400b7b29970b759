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


def test_time_stamps_beyond_the_calendar_say_which_end(tmp_path):
    """A time stamp whose date lies past 9999-12-31 (or before the year 1) is said as
    such, with the unit it was read in; the last second of 9999 is still a date."""
    wb = openpyxl.Workbook()
    ws = wb.active
    cases = {"C1": ("=vEpochToDate(253402300800)", "253402300800（秒）对应的日期晚于 9999-12-31"),
             "C2": ("=vEpochToDate(253402300800000,2)", "253402300800000（毫秒）对应的日期晚于 9999-12-31"),
             "C3": ("=vEpochToDate(-62135596801)", "-62135596801（秒）对应的日期早于 0001-01-01"),
             "C4": ("=vEpochToDate(253402300799)", None)}
    for cell, (formula, _) in cases.items():
        ws[cell] = formula
    proc, out = run_host(wb, tmp_path)
    said, got = problems(proc), openpyxl.load_workbook(out).active
    for cell, (_, reason) in cases.items():
        if reason is None:
            assert cell not in said and got[cell].value.year == 9999, (said, got[cell].value)
        else:
            assert said[cell].startswith(f"vEpochToDate：时间戳 {reason}，超出了日期能表示的范围"), said.get(cell)
            assert "time_unit" in said[cell] and got[cell].value == "#VALUE!"
