"""Every published function with each of its arguments left out in turn, written as
nothing, naming an empty cell, and with one argument too many, through the installed
runner as a user starts it (the environment's Python named by its path, PATH=/usr/bin:/bin),
the language-model formulas against a loopback service that records every request. An
argument the function cannot do without, left out or written as nothing, gives #VALUE!
with a reason naming it as not given, and nothing is called: no request reaches the
service. An argument whose empty has a meaning (an optional one's default, vt_LLM's
temperature 0.7, a switch's FALSE) keeps it, and the formula table says which are which;
optional ones written as nothing at the end are left out. An argument that names an
empty cell is no argument left out: the function answers for the empty value, or names
the cell. One argument too many, written as nothing, naming an empty cell or a value, is
said as the function's count of arguments, and nothing is called."""
import os
import re
import subprocess
import sys

import openpyxl
import pytest

from hostrun import ROOT, host_command, host_env, model_settings, noted_problems, run_host

sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
from llm_server import LLMServer  # noqa: E402

# name -> every argument it takes, in order, "name value": "*" after the name marks one the
# function cannot do without, "+" one that may be left out with those after it, and
# written as nothing with those after it at the end of the formula, but not written as
# nothing before a given one (a further criteria range or criterion); the others may be
# left out or empty
SWEEP = {
    "vt_Video": "url* \"http://127.0.0.1:9/v.mp4\" | media_type \"video\" | proxy \"\"",
    "vt_Download": "url* \"http://127.0.0.1:9/f.bin\" | full_path* \"f.bin\"",
    "vt_Mail": "subject \"主题\" | body \"正文\" | recipients* H2:H3 | filenames H4",
    "vt_GenPubKey": "user_privkey* \"口令\"",
    "vt_Encrypt": "plaintext* \"明文\" | public_key \"key\"",
    "vt_Decrypt": "private_key_str* \"口令\" | encrypted_data* \"密文\"",
    "vt_Notice": "title \"标题\" | content \"内容\" | delay_seconds 5",
    "vt_Convert_Media": "src* \"a.mp4\" | dest* \"a.mp3\"",
    "vt_tts": "text* \"你好\"",
    "vt_idcard_info": "idcard* \"11010519491231002X\"",
    "vt_validate_bank_card": "card_number* \"6222021234567890\"",
    "vt_Qrcode": "words* \"hello\" | mode 1 | height 100 | width 100",
    "vt_Image": "url* \"http://127.0.0.1:9/a.png\" | mode 1 | height 100 | width 100",
    "vt_LLM": "prompt* \"问@\" | aux H2:H3 | system \"简短\" | show FALSE | temperature 0.2",
    "vt_LLMEx": "examples* H2:I3 | inputs* H4:H5 | show FALSE | temperature 0.2",
    "vt_LLMGen": "inputs* H2:H3 | count* 3 | show FALSE | temperature 0.2",
    "vt_LLM_translate": "content* \"译@\" | language* \"en\" | show_reasoning FALSE | temperature 0.2",
    "vt_LLM_categorize": "content* \"分@\" | categories* \"甲,乙\" | show_reasoning FALSE | temperature 0.2",
    "vt_LLM_extract": "content* \"取@\" | kind* \"人名\" | show_reasoning FALSE | temperature 0.2",
    "vt_LLM_rewrite": "content* \"改@\" | tone \"正式\" | form \"段落\" | style \"简洁\" | length \"短\" | "
                      "show_reasoning FALSE | temperature 0.2",
    "vt_Crawler": "list_cell \"//ul\" | field_cells \"./a\" | keep \"0\" | reload \"0\"",
    "vt_crawlerAll": "list_cell \"//ul\" | field_cells \"./a\" | next_cell \"//a\" | browser_url \"http://127.0.0.1:9\"",
    "vc_Bar": "data* A1:D5 | x \"名称\" | y \"数值\" | color \"分类\"",
    "vc_Pie": "data* A1:D5 | names \"名称\" | values \"数值\"",
    "vc_Line": "data* A1:D5 | x \"名称\" | y \"数值\" | color \"分类\"",
    "vc_Area": "data* A1:D5 | x \"名称\" | y \"数值\" | color \"分类\" | line_group \"分类\"",
    "vc_Scatter": "data* A1:D5 | x \"名称\" | y \"数值\" | hover_data \"分类\" | size \"数值\" | color \"分类\"",
    "vc_Scatter3d": "data* A1:D5 | x \"名称\" | y \"数值\" | z \"数值\" | hover_data \"分类\" | size \"数值\" | "
                    "color \"分类\"",
    "vc_Line3d": "data* A1:D5 | x \"名称\" | y \"数值\" | z \"数值\"",
    "vc_Treemap": "table* A1:D5 | path* \"分类,名称\" | values \"数值\"",
    "vc_Sunburst": "table* A1:D5 | path* \"分类,名称\" | values \"数值\"",
    "vc_Sankey_income": "nodes* A1:D5 | connections* A1:D5 | title \"标题\"",
    "vc_WordCloud": "df* A1:D5 | word_column* \"名称\" | weight_column* \"数值\" | title \"标题\"",
    "vc_sankey": "table* A1:D5 | source* \"名称\" | dest* \"分类\" | value* \"数值\" | color \"分类\" | title \"标题\"",
    "vc_funnel": "df* A1:D5 | x* \"名称\" | y* \"数值\" | title \"标题\"",
    "vc_funnel_pyramid": "df* A1:D5 | x* \"名称\" | y* \"数值\" | title \"标题\"",
    "vc_pie_bar": "df* A1:D5 | name_column* \"名称\" | value_column* \"数值\" | title \"标题\"",
    "vc_pie_ts": "table* A1:D5 | date_col* \"日期\" | name_col* \"名称\" | value_col* \"数值\" | title \"标题\"",
    "vc_surface3d": "df* A1:D5 | x_column* \"名称\" | y_column* \"日期\" | z_column* \"数值\" | title \"标题\"",
    "vc_bar_3d": "df* A1:D5 | x_column* \"名称\" | y_column* \"日期\" | z_column* \"数值\" | title \"标题\"",
    "vc_calendar_heatmap": "table* A1:D5 | date_col* \"日期\" | value_col* \"数值\" | orient \"周\" | title \"标题\"",
    "vc_Network": "df* A1:D5 | src_col* \"名称\" | dest_col* \"分类\" | edge_col* \"数值\" | category_col \"分类\" | "
                  "src_size_col \"数值\" | dest_size_col \"数值\"",
    "vc_rank": "df* A1:D5 | date_column* \"日期\" | name_column* \"名称\" | value_column* \"数值\" | limit 3 | "
               "title \"标题\"",
    "vc_rank_wind": "table* A1:D5 | group* B1:C1 | name_col* \"名称\" | limit 3 | title \"标题\"",
    "vc_Geo": "table* A1:D5 | city* \"名称\" | value* \"数值\" | maptype \"china\" | title \"标题\" | "
              "color_series \"\"",
    "vc_GeoLine": "table* A1:D5 | src* \"名称\" | dest* \"分类\" | label* \"数值\" | maptype \"china\" | "
                  "title \"标题\" | color_series \"\"",
    "vc_Map": "table* A1:D5 | city* \"名称\" | value* \"数值\" | maptype \"china\" | title \"标题\" | "
              "color_series \"\"",
    "vc_Map_ts": "table* A1:D5 | date_col* \"日期\" | region_col* \"名称\" | value_col* \"数值\" | maptype \"china\" | "
                 "title \"标题\"",
    "vc_map_bar": "table* A1:D5 | city* \"名称\" | value* \"数值\" | maptype \"china\" | title \"标题\"",
    "vc_waterfall": "df* A1:D5 | category_column* \"名称\" | value_column* \"数值\" | title \"标题\"",
    "vc_graph": "df* A1:D5 | source* \"名称\" | target* \"分类\" | title \"标题\"",
    "vc_tree": "df* A1:D5 | parent* \"分类\" | child* \"名称\" | title \"标题\"",
    "vc_Kchart": "df* A1:D5 | date_column* \"日期\" | open_column* \"数值\" | high_column* \"数值\" | "
                 "low_column* \"数值\" | close_column* \"数值\" | volume_column* \"数值\"",
    "vc_candlestick": "df* A1:D5 | date_column* \"日期\" | open_column* \"数值\" | close_column* \"数值\" | "
                      "low_column* \"数值\" | high_column* \"数值\" | title \"标题\"",
    "vq_MinuteK": "symbol* \"sh600000\"",
    "vRegexExtract": "text* \"a1b22\" | regex* \"\\d+\" | dilimiter \";\"",
    "vRegexMatch": "text* \"a1b22\" | regex* \"\\d\"",
    "vRegexReplace": "text* \"a1b22\" | regex* \"\\d\" | replacement* \"#\"",
    "vSplit": "text* \"a,b;c\" | delimiter* \",;\" | split_each_char TRUE | remove_empty_text TRUE",
    "vJoin": "delimiter* \"、\" | ignore_empty TRUE | texts* A2:A5",
    "vIsURL": "value* \"https://example.com\"",
    "vIsDate": "value* \"2024-01-05\"",
    "vIsEmail": "value* \"a@b.cn\"",
    "vGroupBy": "data* A1:D5 | group_cols* \"分类\" | agg_cols* \"数值:sum\"",
    "vPivot": "data* A1:D5 | rows* \"分类\" | cols* \"名称\" | value_col* \"数值\" | aggregation \"sum\"",
    "vSort": "excel_range* A2:D5 | sort_column* 3 | ascending FALSE | sort_column2 1 | ascending2 TRUE",
    "vSortN": "excel_range* A2:D5 | n 2 | mode 0 | sort_column1 3 | ascending1 FALSE | sort_column2 1 | "
              "ascending2 TRUE",
    "vUnique": "rng* D2:D5 | by_column FALSE | exactly_once FALSE",
    "vMinIfs": "excel_range* C2:C5 | criteria_range1* D2:D5 | criterion1* \"x\" | criteria_range2+ C2:C5 | "
               "criterion2+ \">1\"",
    "vMaxIfs": "excel_range* C2:C5 | criteria_range1* D2:D5 | criterion1* \"x\" | criteria_range2+ C2:C5 | "
               "criterion2+ \">1\"",
    "vFuzzyLookup": "lookup_value* \"乙\" | table_array* A2:C5 | col_index_num 3 | include_score FALSE | "
                    "all_matches FALSE | threshold 0.1 | tokenizer_type \"char\"",
    "vXLookup": "search_key* \"乙\" | lookup_range* A2:A5 | result_range* C2:C5 | missing_value \"无\" | "
                "match_mode 0 | search_mode 1",
    "vProphet": "arr* A1:D5 | ds* \"日期\" | y* \"数值\" | periods 2",
    "vSeasonalDecom": "arr* A1:D5 | ds* \"日期\" | y* \"数值\" | period 2",
    "vFillCS": "arr* C2:C5",
    "vFillKNN": "arr1* C2:C5 | arr2* C2:C5 | n_neighbors 1",
    "vUpper": "text* \"ab\"",
    "vLower": "text* \"AB\"",
    "vCapitalize": "text* \"ab\"",
    "vProper": "text* \"ab cd\"",
    "vStrip": "text* \" ab \"",
    "vAmountCN": "n* 12",
    "vToDate": "text* \"2024-01-05\"",
    "vDaysInMonth": "thedate* B2",
    "vDaysInYear": "thedate* B2",
    "vDayOfWeek": "thedate* B2",
    "vWeekOfMonth": "thedate* B2",
    "vWeekOfYear": "thedate* B2",
    "vQuarter": "thedate* B2",
    "vEpochToDate": "timestamp* 1700000000 | time_unit 1",
    "vDateDif": "start_date* B2 | end_date* B3 | unit \"D\"",
}
for _name in ("vMinIfs", "vMaxIfs"):  # the further pairs, up to the tenth
    SWEEP[_name] += "".join(f" | criteria_range{k}+ C2:C5 | criterion{k}+ \">0\"" for k in range(3, 11))
LLM = {n for n in SWEEP if n.startswith("vt_LLM")}
# the families whose calls with an empty optional argument (or an empty cell) the sweep
# runs: the others would download, mail, schedule a notice, watch a browser or draw pages
RUN = LLM | {n for n in SWEEP if n.startswith("v") and not n.startswith(("vt_", "vc_", "vq_", "vProphet"))}
EMPTY = "H9"  # a cell that stays empty


def _arguments(name):
    """[(argument name, value, "*", "+" or "")] of a function of the sweep."""
    out = []
    for part in SWEEP[name].split(" | "):
        head, value = part.split(" ", 1)
        out.append((head.rstrip("*+"), value, head[-1] if head[-1] in "*+" else ""))
    return out


def _cases():
    """(function, its arguments as the formula writes them, how it gives them, the argument
    the reason must name as not given or None, whether it runs at all) for every function:
    each argument written as nothing, left out with those after it, written as nothing with
    those after it, naming an empty cell; and one argument too many, written as nothing or
    naming an empty cell. Those that would download, mail, notify, watch or draw run only
    where they are refused before anything is called."""
    cases = []
    for name in SWEEP:
        args = _arguments(name)
        values = [v for _, v, _ in args]
        for i, (arg, _, mark) in enumerate(args):
            cases.append((name, values[:i] + [""] + values[i + 1:], "nothing", arg if mark else None,
                          bool(mark) or name in RUN))
            needed = [a for a, _, m in args[i:] if m == "*"]
            cases.append((name, values[:i], "left out", needed[0] if needed else None, bool(needed) or name in RUN))
            if i < len(args) - 1:  # (the last one alone is the first case)
                # a criterion written as nothing after its range is not given; a whole
                # further pair written as nothing at the end is left out
                refused = needed[0] if needed else arg if mark == "+" and arg.startswith("criterion") else None
                cases.append((name, values[:i] + [""] * (len(args) - i), "nothing to the end", refused,
                              bool(refused) or name in RUN))
            if name in RUN:
                cases.append((name, values[:i] + [EMPTY] + values[i + 1:], "empty cell", None, True))
        for extra in ("", EMPTY):
            cases.append((name, values + [extra], "one too many", None, True))
    return cases


CASES = _cases()
NOT_GIVEN = "公式没有给出参数"


@pytest.fixture(scope="module")
def sweep(tmp_path_factory):
    folder = tmp_path_factory.mktemp("left-out")
    server = LLMServer(key="sk-test").start()
    try:
        wb = openpyxl.Workbook()
        ws = wb.active
        ws.title = "数据"
        for row in (("名称", "日期", "数值", "分类"), ("甲", 45292, 3, "x"), ("乙", 45293, 5, "y"),
                    ("丙", 45294, 2, "x"), ("丁", 45295, 8, "y")):
            ws.append(row)
        for coord, value in {"H2": "苹果", "H3": "香蕉", "I2": "红", "I3": "黄", "H4": "橙子", "H5": "葡萄"}.items():
            ws[coord] = value
        cells = {}
        for i, (name, given, kind, arg, runs) in enumerate(CASES):
            if runs:
                coord = f"K{6 * i + 1}"  # (room below and beside it for what it spills)
                ws[coord] = f"={name}({','.join(given)})".replace("@", coord)
                cells[coord] = (name, given, kind, arg)
        for coord, (formula, _, _) in {**EMPTY_CELLS, **SAMPLES}.items():
            ws[coord] = formula
        ws["E1"], ws["Y15"] = "#N/A", "=vUpper(H9, )"  # an error value, and a cell that gets one
        proc, out = run_host(wb, folder, "--quiet", "--timeout", "60", env=model_settings(folder, server.base_url))
        asked = [" ".join(str(m.get("content")) for m in body["messages"]) for body in server.requests]
    finally:
        server.stop()
    return proc, openpyxl.load_workbook(out)["数据"], cells, asked


def _wrong(name, given, kind, arg, value, reason):
    """Whether a cell's value and reason are not what its case asks for."""
    names = [a for a, _, _ in _arguments(name)]
    # a range an argument is named with is the one the formula gives it, after its whole name
    for named, ref, after in re.findall(r"参数 (\w+)（([A-Z]+[0-9]+(?::[A-Z]+[0-9]+)?)(?:，|）([0-9A-Za-z_]?))", reason):
        if after or named in names and given[names.index(named)] != ref:
            return True
    if arg is not None:  # not given, named so
        found = re.search(f"{NOT_GIVEN} (\\S+?)（", reason)
        return value != "#VALUE!" or not found or arg not in found.group(1).split("、") \
            or not reason.endswith(f"请在公式里填上 {found.group(1)}")
    if NOT_GIVEN in reason:
        return True
    if kind == "one too many":  # the function's own count, whatever the extra argument holds
        return value != "#VALUE!" or f"公式给了 {len(given)} 个：请删去多余的参数" not in reason
    if "公式给了" in reason:
        return True
    # an empty cell is given: answered for, or its error value's reason names it
    return kind == "empty cell" and str(value).startswith("#") and EMPTY not in reason


def test_an_argument_the_function_needs_left_out_is_said_and_nothing_is_called(sweep):
    proc, ws, cells, asked = sweep
    said = noted_problems(ws)  # (the console says many cells of one kind of cause together)
    wrong = {}
    for coord, (name, given, kind, arg) in cells.items():
        reason = said.get(coord) or ""
        if _wrong(name, given, kind, arg, ws[coord].value, reason):
            wrong[f"={name}({','.join(given)}) ({kind})"] = (ws[coord].value, reason)
    assert not wrong, wrong
    # the refused language-model cells asked nothing, nor did those given an empty cell to
    # ask; those that ran asked once each (an answer that did not fit keeps its value)
    refused = [c for c, (name, *_) in cells.items() if name in LLM and str(ws[c].value).startswith("#")]
    ran = [c for c, (name, *_) in cells.items() if name in LLM and not str(ws[c].value).startswith("#")]
    assert refused and ran
    assert len(asked) == len(ran), (len(asked), len(ran))
    assert not [c for c in refused if any(re.search(rf"[问译分取改]{c}\b", text) for text in asked)]


def test_the_formula_table_says_which_arguments_may_be_left_out(tmp_path):
    table = subprocess.run(host_command("--list", "--markdown"), capture_output=True, text=True, env=host_env(),
                           cwd=str(tmp_path), timeout=300).stdout
    listed = {}
    for line in table.splitlines():
        m = re.match(r"\| `(\w+)` \| (.*?) \| ", line)
        if m:
            listed[m.group(1)] = [(a.split(" (")[0], "optional" in a or "empty:" in a)
                                  for a in re.findall(r"[\w…]+ \([^()]*(?:\([^()]*\)[^()]*)*\)", m.group(2))]
    assert sorted(listed) == sorted(SWEEP)  # every published function is swept
    for name in SWEEP:
        shown = [(arg, may) for arg, may in listed[name] if not arg.endswith("…")]
        assert shown == [(arg, mark != "*") for arg, _, mark in _arguments(name)][:len(shown)], name


# an argument that names an empty cell (H9) is no argument left out: the function's answer
# for an empty value, or, where an empty one is a mistake, a reason naming the cell; the
# language-model formulas send no request with nothing to ask
EMPTY_CELLS = {
    "Z1": ("=vUpper(H9)", None, None),
    "Z2": ("=vJoin(\"、\", TRUE, H9)", None, None),
    "Z3": ("=vRegexMatch(H9, \"\\d\")", False, None),
    "Z4": ("=vDateDif(H9, B2)", "#VALUE!", "vDateDif：参数 start_date（H9）：单元格是空的"),
    "Z5": ("=vToDate(H9)", "#VALUE!", "vToDate：参数 text（H9）：单元格是空的"),
    "Z6": ("=vQuarter(H9)", "#VALUE!", "vQuarter：参数 thedate（H9）：单元格是空的"),
    # a range of one cell beside one of four: their sizes, which filling the cell would not mend
    "Z7": ("=vXLookup(\"乙\", A2:A5, H9)", "#N/A",
           "vXLookup 得到 #N/A：参数 lookup_range（A2:A5，4 个单元格）和参数 result_range（H9，1 个单元格）大小不同"),
    "Z8": ("=vFillCS(H9)", "#VALUE!", "vFillCS：参数 arr 引用的单元格 数据!H9 是空的"),
    "Z9": ("=vEpochToDate(H9)", "#VALUE!", "vEpochToDate：参数 timestamp 引用的单元格 数据!H9 是空的"),
    "Z10": ("=vc_surface3d(A1:D5, \"名称\", H9, \"数值\")", "#VALUE!",
            "vc_surface3d：参数 y_column 引用的单元格 数据!H9 是空的"),
    "Z11": ("=vc_Sunburst(A1:D5, H9)", "#VALUE!", "vc_Sunburst：参数 path（H9）是空的"),
    "Z12": ("=vt_Convert_Media(H9, \"a.mp3\")", "#VALUE!", "vt_Convert_Media：参数 src（H9）是空的"),
    "Z13": ("=vt_LLM(H9)", "#VALUE!", "vt_LLM：参数 prompt（H9）是空的"),
    "Z14": ("=vt_LLM_translate(\"x\", H9)", "#VALUE!", "vt_LLM_translate：参数 language（H9）是空的"),
    "Z15": ("=vt_LLMEx(H2:I3, H9)", "#VALUE!", "vt_LLMEx：参数 inputs（H9）是空的"),
    "Z16": ("=vt_LLMGen(H9, 3)", "#VALUE!", "vt_LLMGen：参数 inputs（H9）是空的"),
    "Z18": ("=vt_Mail(\"主题\", \"正文\", H9, )", "#VALUE!", "vt_Mail：参数 recipients（H9）是空的"),
    "Z19": ("=vt_Notice(H9, H8)", "#VALUE!", "vt_Notice：参数 title（H9）和参数 content（H8）都是空的"),
    "Z20": ("=vq_MinuteK(H9)", "#VALUE!", "vq_MinuteK：参数 symbol（H9）是空的"),
    "Z17": ("=vRegexMatch(H9, \"(\")", "#VALUE!", "vRegexMatch：参数 regex 的正则表达式 '(' 有误"),  # its own cause
    # an empty pattern is found everywhere: refused, named by its cell
    "Z21": ("=vRegexMatch(\"abc\", H9)", "#VALUE!", "vRegexMatch：参数 regex（H9）需要正则表达式，但它是空的"),
    "Z22": ("=vRegexExtract(\"a1b22\", H9)", "#VALUE!", "vRegexExtract：参数 regex（H9）需要正则表达式，但它是空的"),
    "Z23": ("=vRegexReplace(\"2024-01-05\", H9, \"\\3/\\2/\\1\")", "#VALUE!",
            "vRegexReplace：参数 regex（H9）需要正则表达式，但它是空的"),
    # empty data, an empty range of one cell: named as the data's
    "Z24": ("=vGroupBy(H9, \"分类\", \"数值:sum\")", "#VALUE!", "vGroupBy：参数 data（H9）没有数据（列 '分类' 不存在）"),
    "Z25": ("=vPivot(H9, \"分类\", \"名称\", \"数值\")", "#VALUE!", "vPivot：参数 data（H9）没有数据（列 '分类' 不存在）"),
    "Z26": ("=vMinIfs(H9, D2:D5, \"x\")", "#VALUE!", "vMinIfs 得到 #VALUE!：范围和所有条件范围必须是相同大小："
            "参数 criteria_range1（D2:D5）有 4 个单元格，参数 excel_range（H9）有 1 个"),
    "Z27": ("=vSort(H9, 3)", "#VALUE!", "vSort：参数 sort_column 为 3，但参数 excel_range（H9）只是一个空单元格"),
    # an empty key hides no other cause
    "Z28": ("=vXLookup(H9, A2:A5, C2:C4)", "#N/A",
            "vXLookup 得到 #N/A：参数 lookup_range（A2:A5，4 个单元格）和参数 result_range（C2:C4，3 个单元格）大小不同"),
}
# arguments written as nothing and a formula's other causes the sweep met, with the value
# and the start of the reason each gets (None: no reason)
SAMPLES = {
    "Y1": ("=vMinIfs(C2:C5, D2:D5, \"x\", )", 2, None),  # an optional pair written as nothing is left out
    "Y2": ("=vMinIfs(C2:C5, D2:D5, \"x\", , )", 2, None),
    "Y3": ("=vMinIfs(C2:C5, D2:D5, \"x\", C2:C5, \">2\", , )", 3, None),
    "Y4": ("=vMinIfs(C2:C5, D2:D5, \"x\", , \">2\")", "#VALUE!", "vMinIfs 没有运行：公式没有给出参数 criteria_range2"),
    "Y5": ("=vJoin(\"、\", , A2:A3)", "甲、乙", None),  # an empty switch is FALSE
    "Y6": ("=vUpper(\"abc\", )", "#VALUE!", "vUpper 需要 1 个参数（text），公式给了 2 个：请删去多余的参数"),
    "Y7": ("=vLower(\"A\", H9)", "#VALUE!", "vLower 需要 1 个参数（text），公式给了 2 个：请删去多余的参数"),
    "Y8": ("=vJoin(\"、\", TRUE, A2:A3, )", "#VALUE!", "vJoin 需要 3 个参数（delimiter、ignore_empty、texts），公式给了 4 个"),
    "Y9": ("=vToDate(\"2024-01-05\", Z99)", "#VALUE!", "vToDate 需要 1 个参数（text），公式给了 2 个"),
    "Y13": ("=vUpper(A2, E1)", "#VALUE!", "vUpper 需要 1 个参数（text），公式给了 2 个"),  # whatever the extra one holds
    "Y14": ("=vUpper(Y15, A2)", "#VALUE!", "vUpper 需要 1 个参数（text），公式给了 2 个"),  # or the first
    # a function whose every argument may be left out
    "Y16": ('=vt_Notice("标题","内容",1,1)', "#VALUE!",
            "vt_Notice 需要 0 到 3 个参数（[title、content、delay_seconds]），公式给了 4 个：请删去多余的参数"),
    # a group the replacement names that the pattern lacks
    "Y10": ("=vRegexReplace(\"2024-01-05\", \"(\\d+)-(\\d+)\", \"\\3/\\2/\\1\")", "#VALUE!",
            "vRegexReplace：参数 replacement 的替换文本 '\\3/\\2/\\1' 引用了第 3 个分组，但参数 regex 的正则表达式 "
            "'(\\d+)-(\\d+)' 只有 2 个分组"),
    "Y11": ("=vRegexReplace(\"ab\", \"(?P<x>a)\", \"\\g<y>\")", "#VALUE!",
            "vRegexReplace：参数 replacement 的替换文本 '\\g<y>' 引用了名为 y 的分组，但参数 regex 的正则表达式 "
            "'(?P<x>a)' 没有这个分组（它的分组名有 x）"),
    # a filled range of one cell beside one of four: their sizes, not a key not found
    "Y17": ("=vXLookup(\"乙\", A2:A5, H2)", "#N/A",
            "vXLookup 得到 #N/A：参数 lookup_range（A2:A5，4 个单元格）和参数 result_range（H2，1 个单元格）大小不同"),
    # a period longer than half the data
    "Y12": ("=vSeasonalDecom(B1:C5, \"日期\", \"数值\")", "#VALUE!",
            "vSeasonalDecom：参数 period 为 12（不填时就是 12），但数据只有 4 行：季节性分解至少要两个完整的周期（24 行）"),
}


def _as_listed(sweep, table):
    proc, ws, _, _ = sweep
    said = noted_problems(ws)
    for coord, (formula, value, reason) in table.items():
        assert ws[coord].value == value, (formula, ws[coord].value, said.get(coord))
        assert (said.get(coord) or "").startswith(reason or "") and (reason is None) == (coord not in said), \
            (formula, said.get(coord))


def test_an_argument_naming_an_empty_cell_is_its_empty_value(sweep):
    _as_listed(sweep, EMPTY_CELLS)


def test_arguments_written_as_nothing_and_other_causes_are_said_as_they_are(sweep):
    _as_listed(sweep, SAMPLES)
