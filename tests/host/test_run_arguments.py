"""Arguments as the runner reads them, through the real runner and the repository's
entry script: error values in argument cells, texts joined with `&`, and published
calls with a spreadsheet expression inside."""
import datetime as dt
import re

import openpyxl
import pytest

from hostrun import give_saved_values, problems, run_host

DATA = {"A2": "#N/A", "A3": "#VALUE!", "A4": "plain", "G5": 10, "G6": 0.1 + 0.2, "G7": True,
        "G8": 1234567890123456, "G9": dt.datetime(2024, 3, 5), "G10": 1 / 3,
        "D2": 5, "D3": 7, "D4": 12, "E2": "a", "E3": "b", "E4": "a"}

# cell -> (formula, the value the copy shows, the start of the comment's error line or None)
CASES = {
    # an error value in an argument cell: the formula gives that error, naming the cell
    "B2": ("=vLower(A2)", "#N/A", "vLower 没有运行：参数 text 的单元格 数据!A2 是错误值 #N/A，公式因此也得到 #N/A："
                                  "请先改正 数据!A2"),
    "B3": ('=vRegexExtract(A2, "[A-Z]")', "#N/A", "vRegexExtract 没有运行：参数 text 的单元格 数据!A2 是错误值 #N/A"),
    "B4": ("=vt_Decrypt(A3)", "#VALUE!", "vt_Decrypt 没有运行：参数 private_key_str 的单元格 数据!A3 是错误值 #VALUE!"),
    "B5": ('=vUpper("a"&A2)', "#N/A", "vUpper 没有运行：参数 text 的单元格 数据!A2 是错误值 #N/A"),
    # passed on through another formula cell: named where it arose
    "B7": ("=vUpper(B2)", "#N/A", "参数 text 的单元格 数据!B2 是错误值 #N/A（它源自 数据!A2），公式因此也得到 #N/A："
                                  "请先改正 数据!A2"),
    "B6": ("=vUpper(A4)", "PLAIN", None),
    # texts joined with &, as the spreadsheet makes them
    "C2": ('=vUpper(">"&G5)', ">10", None),
    "C3": ('=vUpper("x"&G6 & "|" & G7&"|"&H1&"|"&1.50)', "X0.3|TRUE||1.5", None),
    "C4": ('=vUpper(G8&"/"&G9&"/"&G10)', "1.23456789012346E+15/45356/0.333333333333333", None),
    "C5": ('=vMaxIfs($D$2:$D$4, $D$2:$D$4, "<"&G5)', 7, None),
    "C6": ('=vMaxIfs($D$2:$D$4, $E$2:$E$4, E2&"")', 12, None),
}
# a published call with a spreadsheet function inside, or around it: its saved value stays
LEFT_ALONE = {"F2": "=vUpper(TRIM(A4))", "F3": '=IFERROR(vUpper(A4), "")'}
SAVED = "保存的值"  # what the spreadsheet saved beside each of them
REFUSED = {"F5": ('=vUpper("a"&D2:D4)', "#VALUE!", "写法有误（用 & 连接的引用必须是单个单元格）"),
           "F6": ("=vUpper(A4", "#VALUE!", "写法有误（缺少右括号 )）"),
           # an intersection of two cells, as the spreadsheet reads it: they share none
           "F4": ("=vUpper(A4 B4)", "#NULL!", "引用 A4 B4 的几块区域没有共同的单元格")}


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    folder = tmp_path_factory.mktemp("args")
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "数据"
    for coord, value in DATA.items():
        ws[coord] = value
    for coord, (formula, *_) in {**CASES, **REFUSED}.items():
        ws[coord] = formula
    for coord, formula in LEFT_ALONE.items():
        ws[coord] = formula
    wb.save(folder / "in.xlsx")
    give_saved_values(folder / "in.xlsx", 1, dict.fromkeys(LEFT_ALONE, SAVED))
    proc, out = run_host(folder / "in.xlsx", folder)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc, openpyxl.load_workbook(out)["数据"]


@pytest.mark.parametrize("coord", sorted({**CASES, **REFUSED}))
def test_values_and_reasons(run, coord):
    proc, ws = run
    formula, value, reason = {**CASES, **REFUSED}[coord]
    cell = ws[coord]
    assert cell.value == value, (coord, cell.value, cell.comment and cell.comment.text)
    assert f"公式：{formula}" in cell.comment.text
    if reason is None:
        assert "错误：" not in cell.comment.text, cell.comment.text
    else:
        assert "错误：" in cell.comment.text and reason in cell.comment.text, cell.comment.text
        assert reason in problems(proc)[coord]


def test_expressions_around_or_inside_a_call_are_left_alone_and_counted(run):
    proc, ws = run
    for coord, formula in LEFT_ALONE.items():
        cell = ws[coord]
        assert "未计算" in cell.comment.text and formula in cell.comment.text, coord
        assert cell.value == SAVED, coord
        # named on the console as not computed, as the summary counts it (no error)
        assert [line for line in proc.stderr.splitlines() if line.startswith(f"数据!{coord}:")] == [
            f"数据!{coord}: 未计算：它不只是一次加载项函数调用（vUpper 的外面或里面还有表达式），保留它保存的值"], proc.stderr
    summary = proc.stdout.strip().splitlines()[-1]
    found = len(CASES) + len(REFUSED) + len(LEFT_ALONE)
    errors = sum(1 for _, v, r in [*CASES.values(), *REFUSED.values()] if r)
    assert re.search(rf"共 {found} 个公式：{found - errors - len(LEFT_ALONE)} 个已计算，{errors} 个得到错误值，"
                     rf"{len(LEFT_ALONE)} 个未计算（其中 {len(LEFT_ALONE)} 个保留保存的值）；已保存到 ", summary), summary


def test_a_range_holding_an_error_is_passed_as_its_values(tmp_path):
    wb = openpyxl.Workbook()
    ws = wb.active
    for coord, value in {"A1": 3, "A2": "#N/A", "A3": 1, "B1": "=vSort(A1:A3, 1)"}.items():
        ws[coord] = value
    proc, out = run_host(wb, tmp_path)
    assert "没有运行" not in proc.stderr, proc.stderr


# arguments left out at the end of a call are empty ones, as the spreadsheet passes them:
# cell -> (formula, the temperature the service is asked for; or the reason it is refused)
LEFT_OUT = {
    "B1": ("=vt_LLM(A1,,,FALSE)", 0.7),
    "B2": ("=vt_LLM(A2)", 0.7),
    "B3": ("=vt_LLM(A3,,,FALSE,)", 0.7),  # written empty
    "B4": ("=vt_LLM(A4,,,FALSE,0.2)", 0.2),
    "B5": ('=vt_LLM_translate(A5, "en")', 0.7),
    "B6": ('=vt_LLM_rewrite(A6, "正式")', 0.7),
    # (the count says which may be left out, as B2 leaves them)
    "B7": ("=vt_LLM(A7,,,FALSE,0.2,1)", "vt_LLM 需要 1 到 5 个参数（prompt[、aux、system、show、temperature]），公式给了 6 个："
                                        "请删去多余的参数"),
}


def test_arguments_left_out_at_the_end_are_passed_as_empty_ones(tmp_path):
    import os
    import sys
    from hostrun import ROOT, model_settings
    sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
    from llm_server import LLMServer
    server = LLMServer(key="sk-test").start()
    try:
        wb = openpyxl.Workbook()
        ws = wb.active
        for i, (cell, (formula, _)) in enumerate(LEFT_OUT.items(), 1):
            ws[f"A{i}"] = f"问题{i}"
            ws[cell] = formula
        proc, out = run_host(wb, tmp_path, "--quiet", env=model_settings(tmp_path, server.base_url))
        asked = {}
        for body in server.requests:
            prompt = " ".join(str(m.get("content")) for m in body["messages"] if m.get("role") == "user")
            asked[re.search(r"问题\d+", prompt).group(0)] = body.get("temperature")
    finally:
        server.stop()
    got = openpyxl.load_workbook(out).active
    said = problems(proc)
    for i, (cell, (formula, want)) in enumerate(LEFT_OUT.items(), 1):
        if isinstance(want, str):
            assert got[cell].value == "#VALUE!" and said.get(cell) == want, (cell, said.get(cell))
            assert f"问题{i}" not in asked
        else:
            assert said.get(cell) is None and asked.get(f"问题{i}") == want, (formula, said.get(cell), asked)
            assert f"问题{i}" in str(got[cell].value), (formula, got[cell].value)
