"""A small company's purchases workbook with bad inputs, through the real runner and the
repository's entry script: the error value each bad formula gives, and every message the
run prints or writes in a comment is a Chinese sentence that names the argument or the
cell, with nothing of the runtime's own words."""
import datetime as dt
import re

import openpyxl
import pytest

from hostrun import problems, run_host

# 采购: 日期, 品类, 仓库, 金额 (D6 holds #DIV/0!), 编号 (ten keys), 单价 (nine prices)
PURCHASES = [
    ["日期", "品类", "仓库", "金额", "编号", "单价"],
    *[[dt.datetime(2025, 1, 2 + i), "办公用品" if i % 2 else "其他", "北京仓" if i % 3 else "上海仓",
       "#DIV/0!" if i == 4 else 100.0 + 10 * i, f"k{i + 1}", None if i == 9 else 5.0 + i] for i in range(10)],
]
# 参数: an error cell, two texts, a card number typed as a number, a text typed like an error
PARAMS = {"A1": "#VALUE!", "A2": "办公用品", "A3": "x", "A4": 6222021234567890123, "A5": "#SPILL!"}

# cell on 参数 -> (formula, the value the copy shows, a part of the reason, or None for no error)
CASES = {
    "B1": ("=vAmountCN(2500.5)", "#VALUE!", "vAmountCN：参数 n 需要整数，但给的是 2500.5"),
    "B2": ('=vFuzzyLookup("k1", 采购!E1:F11, "二")', "#VALUE!",
           "vFuzzyLookup：参数 col_index_num 需要整数，但给的是文本 '二'"),
    "B3": ('=vDateDif("2024-01-01", "2024-02-01", "D", 1)', "#VALUE!",
           "vDateDif 需要 2 到 3 个参数（start_date、end_date[、unit]），公式给了 4 个"),
    "B4": ("=vNoSuchFunction(1)", "#NAME?", "未知的函数 'vNoSuchFunction'"),
    "B5": ("=vUpper(缺失!A1)", "#REF!", "工作簿里没有名为 '缺失' 的工作表"),
    "B6": ("=vSort(采购!D2:D3, 1)", "#SPILL!", "2 行 1 列的结果要溢出到 B7，但那里不是空的"),
    # a formula whose spill is blocked, read alone, by its spill or in a join: that error, named
    # with what blocks it; a text typed like it is a text
    "B27": ('=vJoin("+",TRUE,B6#)', "#SPILL!", "参数 texts 的单元格 参数!B6 是错误值 #SPILL!（参数!B6 的 2 行 1 列的结果"
                                              "要溢出到 B7，但那里不是空的），公式因此也得到 #SPILL!：请先改正 参数!B6"),
    "B28": ("=vUpper(B6)", "#SPILL!", "参数!B6 是错误值 #SPILL!（参数!B6 的 2 行 1 列的结果要溢出到 B7"),
    "B29": ('=vUpper("a"&B6)', "#SPILL!", "参数!B6 是错误值 #SPILL!（参数!B6 的 2 行 1 列的结果要溢出到 B7"),
    "B30": ("=vLower(A5)", "#spill!", None),
    "B8": ('=vRegexExtract("abc", "[a-")', "#VALUE!", "正则表达式 '[a-' 有误（方括号 [ 没有配对的 ]"),
    "B9": ('=vt_Encrypt("明文")', "#VALUE!", "vt_Encrypt：没有公钥"),
    "B10": ("=vt_Decrypt(A1)", "#VALUE!", "vt_Decrypt 没有运行：参数 private_key_str 的单元格 参数!A1 是错误值 "
                                          "#VALUE!，公式因此也得到 #VALUE!：请先改正 参数!A1"),
    # a lookup range of 10 cells and a result range of 9
    "B11": ('=vXLookup("k3", 采购!E2:E11, 采购!F2:F10)', "#N/A",
            "参数 lookup_range（采购!E2:E11，10 个单元格）和参数 result_range（采购!F2:F10，9 个单元格）大小不同"),
    # the result cell holds an error value: that error, named where it sits
    "B12": ('=vXLookup("k5", 采购!E2:E11, 采购!D2:D11)', "#DIV/0!", "单元格 采购!D6 是错误值 #DIV/0!：请先改正 采购!D6"),
    # passed on from cell to cell: named where it arose
    "B13": ("=vUpper(B12)", "#DIV/0!", "参数 text 的单元格 参数!B12 是错误值 #DIV/0!（它源自 采购!D6）"),
    "B14": ("=vLower(B13)", "#DIV/0!", "（它源自 采购!D6），公式因此也得到 #DIV/0!：请先改正 采购!D6"),
    "B15": ('=vDateDif("2025-02-30", "2025-03-01", "D")', "#VALUE!",
            "日期 '2025-02-30' 不存在：2025 年 2 月只有 28 天"),
    # a text function over a range that holds an error value gives that error
    "B16": ('=vJoin("、", TRUE, 采购!D2:D11)', "#DIV/0!", "单元格 采购!D6 是错误值 #DIV/0!"),
    # a sum over a column holding an error value gives that error
    "B17": ('=vGroupBy(采购!B1:D11, "品类", "金额:sum")', "#DIV/0!", "单元格 采购!D6 是错误值 #DIV/0!"),
    "B18": ("=vToDate(采购!A2)", dt.datetime(2025, 1, 2), None),
    "B19": ('=vMaxIfs(采购!D2:D11, 采购!B2:B11, "办公用品")', 190, None),
    "B20": ('=vUpper("a", "b")', "#VALUE!", "vUpper 需要 1 个参数（text），公式给了 2 个：请删去多余的参数"),
    "B21": ("=vUpper(A2:A3)", "#VALUE!", "vUpper：参数 text（A2:A3）需要一个单元格，但给的是 2 个单元格的区域"),
    "B22": ('=vSplit("a,b", ","', "#VALUE!", "写法有误（缺少右括号 )）"),
    "B25": ("=vt_validate_bank_card(A4)", "#VALUE!", "银行卡号以数字形式输入"),
    # a range where one date is wanted: said by its size and address, not printed cell by cell
    "B26": ("=vDaysInMonth(采购!A2:A3)", "#VALUE!",
            "vDaysInMonth：参数 thedate（采购!A2:A3）：无法识别的日期 一个 2 行 1 列的区域"),
}
IFS_CASES = {
    "B23": ('=vMaxIfs(采购!D:D, 采购!B:B, "其他")', "#DIV/0!", "采购!D6"),
    "B24": ('=vMaxIfs(采购!D2:D11, 采购!B2:B11, "办公用品", 采购!C2:C11, "北京仓", 采购!F2:F11)', "#VALUE!",
            "采购!F2:F11"),
}
INTERNAL = ("Error:", "Traceback", "instances of", "tuple index", "<CellError", "datetime.datetime", "Unable to cast",
            "std::", "basic_string", "raised ", "argument 1", "is needed", "array(", "dtype")
CHINESE = re.compile(r"[\u4e00-\u9fff]")
NAMES = re.compile(r"参数 \w+|[\w\u4e00-\u9fff]+![A-Z]+[0-9]+|公式|函数")


def _run(folder, cases):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "参数"
    for coord, value in PARAMS.items():
        ws[coord] = value
    ws["B7"] = "挡住溢出"
    for coord, (formula, *_) in cases.items():
        ws[coord] = formula
    buy = wb.create_sheet("采购")
    for row in PURCHASES:
        buy.append(row)
    proc, out = run_host(wb, folder)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc, openpyxl.load_workbook(out)["参数"]


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    return _run(tmp_path_factory.mktemp("bad"), CASES)


@pytest.fixture(scope="module")
def run_ifs(tmp_path_factory):
    return _run(tmp_path_factory.mktemp("ifs"), IFS_CASES)


def _clean(line):
    """A message is a Chinese sentence that names an argument, a cell or the formula,
    with nothing of the runtime's own words."""
    assert CHINESE.search(line) and NAMES.search(line), line
    assert not any(bad in line for bad in INTERNAL), line


def _clean_run(proc, ws):
    said = problems(proc)
    comments = [c.comment.text for row in ws.iter_rows() for c in row if c.comment]
    for line in [*said.values(), *(ln for text in comments for ln in text.splitlines() if ln.startswith("错误："))]:
        _clean(line)
    for text in (proc.stdout, proc.stderr):
        assert not any(bad in text for bad in INTERNAL), text


def _check(run, coord, formula, value, reason):
    proc, ws = run
    cell = ws[coord]
    comment = cell.comment.text if cell.comment else ""
    assert cell.value == value, (coord, cell.value, comment)
    assert f"公式：{formula}" in comment
    if reason is None:
        assert "错误：" not in comment, comment
    else:
        assert "错误：" in comment and reason in comment, comment
        assert reason in problems(proc)[coord]
        _clean(problems(proc)[coord])


@pytest.mark.parametrize("coord", sorted(CASES, key=lambda c: int(c[1:])))
def test_bad_input_gives_its_error_value_and_reason(run, coord):
    _check(run, coord, *CASES[coord])


@pytest.mark.parametrize("coord", sorted(IFS_CASES))
def test_conditional_max_over_error_values_and_unpaired_criteria(run_ifs, coord):
    _check(run_ifs, coord, *IFS_CASES[coord])
    _clean_run(*run_ifs)


def test_every_message_is_a_chinese_sentence_naming_what_to_change(run):
    proc, ws = run
    assert {c for c, (_, _, r) in CASES.items() if r is not None} <= set(problems(proc))
    _clean_run(proc, ws)
    assert "参数!B18 = 2025-01-02" in proc.stdout  # a date on the console as a date
