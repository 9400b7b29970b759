"""The published textcells formulas, evaluated by the host runner on a workbook."""
import datetime
import time

import openpyxl
import pytest
from hostrun import problems, run_host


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


def test_reasons_name_the_argument_and_what_to_change(tmp_path):
    """Failures a user meets on a real sheet read as one Chinese sentence: the argument,
    the columns the range has, what to write instead; the kind of error stays."""
    from hostrun import problems
    wb = openpyxl.Workbook()
    ws = wb.active
    for r in [["阶段", "广告费", "人数"], ["曝光", 100, 1000], ["点击", 50, 300], ["购买", None, 20]]:
        ws.append(r)
    ws["E1"] = '=vGroupBy(A1:C3, "环节", "广告费:sum")'
    ws["E2"] = '=vPivot(A1:C3, "阶段", "", "费用", "sum")'
    ws["E3"] = '=vSplit("a,b", "", TRUE)'
    ws["E4"] = '=vPivot(A1:C4, "阶段", "", "广告费", "max")'  # an empty cell among the summed values
    proc, out = run_host(wb, tmp_path)
    said = problems(proc)
    have = "（现有 '阶段'、'广告费'、'人数'）"
    assert said["E1"] == "vGroupBy：列 '环节' 不存在：请把参数 group_cols 改成数据区域表头里的列名" + have
    assert said["E2"] == "vPivot：列 '费用' 不存在：请把参数 value_col 改成数据区域表头里的列名" + have
    assert said["E3"] == ("vSplit 得到 #VALUE!：参数 delimiter 是空文本，没有可以拆分的字符："
                          "请填入分隔符（如 “,”），或把 split_each_char 设为 FALSE 以逐字拆开")
    assert said["E4"] == ("vPivot：列 '广告费' 表头下第 3 行是空单元格：sum、average、max 只汇总数字，"
                          "请在空单元格填 0，或改用 count 计数")
    got = openpyxl.load_workbook(out).active
    assert [got[c].value for c in ("E1", "E2", "E3", "E4")] == ["#VALUE!"] * 4


def test_regex_counted_groups_over_long_runs_answer_in_the_host(tmp_path):
    """Counted groups of overlapping ways over long runs that fail at their end: the runner
    computes each cell within its normal run."""
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Main"
    ws["A1"], ws["A2"] = "a" * 2000 + "b", "订单" + "1" * 3000 + "件"
    ws["B1"] = '=vRegexExtract(A1,"(?:a|aa){1,17}b")'
    ws["B2"] = '=vRegexExtract(A2,"(?:\\d|\\d\\d){1,17}件")'
    ws["B3"] = '=vRegexExtract(A1,"(a|aa){2,40}(b)")'
    proc, out = run_host(wb, tmp_path, "--strict")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    got = openpyxl.load_workbook(out)["Main"]
    assert [got[f"B{i}"].value for i in (1, 2, 3)] == ["a" * 34 + "b", "1" * 34 + "件", "aa,b"]


# a cell whose regular expression tries its text in ever more ways -> (the formula, its text
# in A1, the pattern): the add-in's own matcher over a full cell, the engine over a short one
ENDLESS = {
    "the add-in's own matcher": ('=vRegexExtract(A1,"(?:a|aa){3000,}b")', "a" * 32765 + "cb", "(?:a|aa){3000,}b"),
    "the add-in's own matcher replacing": ('=vRegexReplace(A1,"(?:a|aa){3000,}b","x")', "a" * 32765 + "cb",
                                           "(?:a|aa){3000,}b"),
    "the engine": ('=vRegexMatch(A1,"(?:a|aa)+(?=c)")', "a" * 40 + "b", "(?:a|aa)+(?=c)"),
    "the engine replacing": ('=vRegexReplace(A1,"(?:a|aa)+(?=c)","x")', "a" * 40 + "b", "(?:a|aa)+(?=c)"),
}


@pytest.mark.parametrize("case", ENDLESS)
def test_a_regex_cell_is_stopped_by_the_time_out(tmp_path, case):
    """A regular expression that would try its text for hours is stopped by --timeout as
    every cell is: the run goes on with the other cells and ends, the cell gets #VALUE! and
    its reason names the pattern and what to change."""
    formula, text, pattern = ENDLESS[case]
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Main"
    ws["A1"], ws["B1"], ws["B2"] = text, formula, '=vUpper("after")'
    budget = 3
    begun = time.monotonic()
    proc, out = run_host(wb, tmp_path, "--timeout", str(budget), timeout=120)
    took = time.monotonic() - begun
    name = formula[1:formula.index("(")]
    assert problems(proc)["B1"] == (
        f"{name} 运行 {budget} 秒后被 --timeout 停止，没有算完：参数 regex 的正则表达式 '{pattern}' 在这段文字上"
        "要试的取法太多（重复的部分能以多种方式取同样的文字）：请改写它，让每段文字只有一种取法"
        "（如把 (?:a|aa)+ 写成 a+），或加大 --timeout 的秒数"), proc.stderr
    got = openpyxl.load_workbook(out)["Main"]
    assert (got["B1"].value, got["B2"].value) == ("#VALUE!", "AFTER")
    assert took < 90, took  # (the run's start and end beside the 3 seconds; the cell alone would take hours)


def test_a_pattern_refused_for_a_count_or_its_flags_is_said_as_the_pattern_s_fault(tmp_path):
    """Patterns the engine refuses for a count past its bound or for flags that exclude each
    other are said as faults of the pattern (not as an argument of the wrong kind), also over
    an empty text."""
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Main"
    ws["A1"] = "aab"
    ws["B1"] = '=vRegexExtract(A1,"a{99999999999}")'
    ws["B2"] = '=vRegexMatch(A1,"(?:a|aa){1,4294967296}b")'
    ws["B3"] = '=vRegexExtract(A1,"(?u)(?a)a")'
    ws["B4"] = '=vRegexExtract(A9,"(")'  # an empty cell
    proc, out = run_host(wb, tmp_path)
    said = problems(proc)
    big = "重复的次数太大，至多 4294967294 次"
    assert [said.get(f"B{i}") for i in range(1, 5)] == [
        f"vRegexExtract：参数 regex 的正则表达式 'a{{99999999999}}' 有误（{big}）：请改正它，要按字面匹配的符号前加 \\",
        f"vRegexMatch：参数 regex 的正则表达式 '(?:a|aa){{1,4294967296}}b' 有误（{big}）：请改正它，要按字面匹配的符号前加 \\",
        "vRegexExtract：参数 regex 的正则表达式 '(?u)(?a)a' 有误（标志 (?a) 和 (?u) 不能同时使用）："
        "请改正它，要按字面匹配的符号前加 \\",
        "vRegexExtract：参数 regex 的正则表达式 '(' 有误（圆括号 ( 没有配对的 )，在第 1 个字符处）："
        "请改正它，要按字面匹配的符号前加 \\"], proc.stderr
    got = openpyxl.load_workbook(out)["Main"]
    assert [got[f"B{i}"].value for i in range(1, 5)] == ["#VALUE!"] * 4


# cells of one pattern and text, with --timeout: nested counts, a lazy count of one width, counts
# inside counts over a long text with no match -> (the formula, the text in A1, the value)
ONE_ANSWER = [
    ('=vRegexExtract("中x","(?:中{2,})*x")', None, "x"), ('=vRegexMatch("x中","^(?:[xy]{2,}){0,}中")', None, False),
    ('=vRegexExtract("xxxy","(?:x+)*?x")', None, "x,x,x"), ('=vRegexExtract(A1,"(?:x{2}?)+y")', "xxxxy", "xxxxy"),
    ('=vRegexMatch(A1,"(?:x{2}?)+y")', "xxxx", False), ('=vRegexMatch(A1,"(?:c|[ab]{2}?)+b")', "ab", False),
    ('=vRegexMatch(A1,"((?:x+?)+){1,9}y")', "x" * 700, False), ('=vRegexReplace(A1,"((?:x+?)+){1,9}y","z")', "x" * 700, "x" * 700),
    ('=vRegexReplace(A1,"((?:x*?)+){1,9}y","z")', "x" * 2000, "x" * 2000), ('=vRegexMatch(A1,"(?:(x+?)+){1,9}y")', "x" * 2000, False),
]


def test_regex_cells_answer_as_the_engine_and_end(tmp_path):
    """Every cell answers as the engine does, at once (the stop would end a cell that runs on)."""
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Main"
    for row, (formula, text, _) in enumerate(ONE_ANSWER, 1):
        ws[f"A{row}"], ws[f"B{row}"] = text, formula.replace("A1", f"A{row}")
    proc, out = run_host(wb, tmp_path, "--timeout", "20", timeout=120)
    assert proc.returncode == 0 and not problems(proc), proc.stdout + proc.stderr
    got = openpyxl.load_workbook(out)["Main"]
    assert [got[f"B{row}"].value for row in range(1, len(ONE_ANSWER) + 1)] == [want for _, _, want in ONE_ANSWER]


# patterns the engine refuses once it has read them, or that hold backslashes -> (the formula, the
# note: the pattern as it was typed, and the real cause); over a text and over an empty cell
LOOK_BEHIND = ("有误（向后查找 (?<=…) 或 (?<!…) 里的内容必须是固定的长度，不能用 * + ? {m,n} 或长短不同的选项）："
               "请把向后查找里的内容改成固定的长度（如把 (?<=a+) 写成 (?<=a)），或不用向后查找")
REFUSED_AS_TYPED = {
    '=vRegexExtract({},"(?<=a+)b")': "vRegexExtract：参数 regex 的正则表达式 '(?<=a+)b' " + LOOK_BEHIND,
    '=vRegexMatch({},"(?<!a|bc)b")': "vRegexMatch：参数 regex 的正则表达式 '(?<!a|bc)b' " + LOOK_BEHIND,
    '=vRegexReplace({},"x(?<=\\d{{1,2}})","y")': "vRegexReplace：参数 regex 的正则表达式 'x(?<=\\d{1,2})' " + LOOK_BEHIND,
    '=vRegexMatch({},"^(\\w+\\s?)*$(")': "vRegexMatch：参数 regex 的正则表达式 '^(\\w+\\s?)*$(' 有误（圆括号 ( 没有配对的 )，"
                                          "在第 12 个字符处）：请改正它，要按字面匹配的符号前加 \\",
    '=vRegexExtract({},"\\p{{L}}")': "vRegexExtract：参数 regex 的正则表达式 '\\p{L}' 有误（反斜杠 \\ 后面的字符不能转义，"
                                      "在第 1 个字符处）：请改正它，要按字面匹配的符号前加 \\",
}


def test_a_refused_pattern_is_quoted_as_typed_with_its_cause(tmp_path):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Main"
    ws["A1"] = "ab"
    for row, formula in enumerate(REFUSED_AS_TYPED, 1):
        ws[f"B{row}"], ws[f"C{row}"] = formula.format("A1"), formula.format("A9")  # A9: an empty cell
    proc, out = run_host(wb, tmp_path)
    said = problems(proc)
    for row, note in enumerate(REFUSED_AS_TYPED.values(), 1):
        assert (said.get(f"B{row}"), said.get(f"C{row}")) == (note, note), proc.stderr
