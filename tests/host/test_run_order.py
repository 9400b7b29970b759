"""The order in which held calls (a request, a mail, a download) are made, through the
installed runner as a user starts it, against loopback services that count what they
receive: a held call reads the final value of every formula cell it reads, so the one
whose cell another reads for certain goes first, a possible spill never before a certain
read; a call whose answer fills one cell is not waited for as a spill, so questions asked
item by item run side by side up to --jobs. A spill that only may reach a cell a call reads
is no circle: the call goes first with what is there. A call is never made twice: where a
spill then lands on a cell it read, it is in a circle with that spill (#REF!, and why, in
each formula on the circle). A circle through a block that an answer fills for certain is
found before anything is sent; an answer refused over another spill lands once it is gone,
before its readers are computed or sent, and the readers of its own cell are computed again."""
import os
import sys

import openpyxl
import pytest
from openpyxl.workbook.defined_name import DefinedName

from hostrun import ROOT, book_saved_by, run_host
from test_run_once import SUMMARY, _bodies, _book, _env, _prompts, _subjects, peers  # noqa: F401
from test_run_unknown_cover import _write

sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
from file_server import FileServer  # noqa: E402
from llm_server import LLMServer, Pause, Together  # noqa: E402

TO = "to@test.example"

# A book's cells -> (the prompts the model receives, in any order; the mails sent, (subject, body) each;
# the paths downloaded).
BEFORE_ITS_READER = {
    "a mail of a model's answer whose question reads a cell the mail might spill into": (
        {"A1": f'=vt_Mail("周报",A3,"{TO}")', "A3": '=vt_LLM("写周报："&B2,,,FALSE,)'},
        ["写周报："], [("周报", "回答：写周报：")]),
    "a question on a model's answer": (
        {"A1": '=vt_LLM("翻译成英文："&A3,,,FALSE,)', "A3": '=vt_LLM("[周报]"&B2,,,FALSE,)'},
        ["[周报]", "翻译成英文：本周 完成三件事"], []),
    "a mail through a plain formula between": (
        {"A1": f'=vt_Mail("周报",D1,"{TO}")', "D1": "=vUpper(C1)", "C1": '=vt_LLM("问"&B1,,,FALSE,)'},
        ["问"], [("周报", "回答：问")]),
    "questions across sheets": (
        {"A1": '=vt_LLM("总结",T!A1:A3,,FALSE,)', "T!A1": '=vt_LLM("问",S!B1:B3,,FALSE,)'},
        ["问", "总结\n\n参考数据：\n回答：问"], []),
    "a mail of the second item of a list that spills late": (
        {"C1": f'=vt_Mail("主题",A3,"{TO}")', "A2": '=vt_LLMGen("[两条]"&C6,2,FALSE,)'},
        None, [("主题", "g2")]),
    "a download of a model's answer": (
        {"A1": '=vt_Download("{sized}"&A3,"{tmp}/f.bin")', "A3": '=vt_LLM("[编号]"&B2,,,FALSE,)'},
        ["[编号]"], [], ["/sized/7"]),
    "a QR code of a model's answer": (
        {"A1": "=vt_Qrcode(A3)", "A3": '=vt_LLM("[编号]"&B2,,,FALSE,)'}, ["[编号]"], []),
}


@pytest.fixture(scope="module")
def model():
    llm = LLMServer(key="sk-test").start()
    llm.answer_to("[周报]", [Pause(0.3), "本周 完成三件事"])
    llm.answer_to("[两条]", [Pause(0.3), "g1###g2"])
    llm.answer_to("[编号]", [Pause(0.3), "7"])
    llm.answer_to("[列表]", [Pause(0.3), "甲，乙，丙"])
    llm.answer_to("[三条]", [Pause(0.3), "a###b###c"])
    llm.answer_to("[h]", [Pause(0.3), "h1###h2"])
    llm.answer_to("[十项]", [Pause(0.3), "，".join("abcdefghij")])
    llm.answer_to("[慢]", [Pause(1.5), "慢"])
    llm.answer_to("[身份证]", [Pause(1.5), "11010519491231002X"])
    yield llm
    llm.stop()


@pytest.mark.parametrize("case", BEFORE_ITS_READER)
def test_a_held_call_goes_after_the_held_call_whose_cell_it_reads(peers, model, tmp_path, case):
    files, _, mail = peers
    cells, prompts, mails, *fetched = BEFORE_ITS_READER[case]
    cells = {k: v.format(sized=files.url("/sized/"), tmp=tmp_path) if "{" in v else v for k, v in cells.items()}
    asked, mailed, downloaded = len(model.requests), len(mail.messages), len(files.paths)
    proc, out = run_host(_book(cells), tmp_path, "--timeout", "60", env=_env(tmp_path, model, mail))
    log = proc.stdout + proc.stderr
    if prompts is not None:
        assert sorted(_prompts(model, asked)) == sorted(prompts), log
    assert list(zip(_subjects(mail, mailed), _bodies(mail, mailed))) == mails, log
    if fetched:
        assert [p for p in files.paths[downloaded:] if p.startswith("/sized/")] == fetched[0], log
    if "vt_Qrcode" in cells.get("A1", ""):
        assert "S!A1 的图片：" in log, log
    assert "重新计算" not in log, log
    assert SUMMARY.search(log).groups() == (str(len(cells)),) * 2 + ("0",), log


ITEMS = 10


def _list_then_questions(layout):
    """A list asked of the model (X1) and split down column B, then a question per item in
    column A: one row below its item, over the item and the next, or on every second item
    with the answer in capitals right below it (=vUpper of the answer above, between it
    and the next question: the next question reads the item beside that one-cell formula)."""
    cells = {"X1": '=vt_LLM("[列表]",,,FALSE,)', "B1": '=vSplit(X1,"，")'}
    for i in range(1, ITEMS + 1):
        if layout == "capitals":
            cells[f"A{2 * i}"] = f'=vt_LLM("介绍"&B{2 * i - 1},,,FALSE,)'
            cells[f"A{2 * i + 1}"] = f"=vUpper(A{2 * i})"
            continue
        cells[f"A{i + 1}"] = (f'=vt_LLM("介绍"&B{i},,,FALSE,)' if layout == "below" else
                              f'=vt_LLM("介绍",B{i}:B{i + 1},,FALSE,)')
    return cells


SIDE_BY_SIDE = {
    "questions one row below their items": "below",
    "questions over two items each, beside the list": "beside",
    "questions each below the capitals of the answer above": "capitals",
    "downloads one row below their items": "downloads",
}


@pytest.mark.parametrize("case", SIDE_BY_SIDE)
def test_calls_that_fill_one_cell_run_side_by_side(peers, tmp_path, case):
    """Each call fills its own cell only, so none waits for the one above it: once the list
    has landed, the service meets --jobs of them at once (it answers when it does)."""
    mail = peers[2]
    layout, jobs = SIDE_BY_SIDE[case], 4
    llm = LLMServer(key="sk-test").start()
    files = FileServer(tmp_path / "served").start()
    try:
        items = 2 * ITEMS if layout == "capitals" else ITEMS
        llm.answer_to("[列表]", ["，".join(str(10 + i) for i in range(1, items + 1))])
        llm.answer_to("介绍", [Together(jobs), "好"])
        if layout == "downloads":
            cells = {"X1": '=vt_LLM("[列表]",,,FALSE,)', "B1": '=vSplit(X1,"，")'}
            cells.update({f"A{i + 1}": f'=vt_Download("{files.url("/together/")}"&B{i}&"?{jobs}","{tmp_path}/d{i}.bin")'
                          for i in range(1, ITEMS + 1)})
        else:
            cells = _list_then_questions(layout)
        proc, out = run_host(_book(cells), tmp_path, "--timeout", "60", "--jobs", str(jobs),
                             env=_env(tmp_path, llm, mail))
        log = proc.stdout + proc.stderr
        assert SUMMARY.search(log).groups() == (str(len(cells)),) * 2 + ("0",), log
        if layout == "downloads":
            assert sorted(files.paths) == sorted(f"/together/{10 + i}?{jobs}" for i in range(1, ITEMS + 1)), log
            assert files.most_together == jobs, log
        else:
            assert len(llm.requests) == ITEMS + 1, log
            assert llm.most_at_once == jobs, log
    finally:
        llm.stop()
        files.stop()


def test_questions_over_a_column_of_late_spills_read_every_item(peers, model, tmp_path):
    """Many spills behind a download, each read by every question over the whole column:
    each question is asked once, with every item."""
    files, _, mail = peers
    spills, questions = 30, 30
    cells = {"A1": f'=vt_Download("{files.url("/slow/100?0.3")}","{tmp_path}/a.bin")'}
    cells.update({f"B{2 * i - 1}": f'=vSplit(A$1&"-{i}","完")' for i in range(1, spills + 1)})
    cells.update({f"D{j}": f'=vt_LLM("问{j}",B:B,,FALSE,)' for j in range(1, questions + 1)})
    asked = len(model.requests)
    proc, out = run_host(_book(cells), tmp_path, "--timeout", "60", env=_env(tmp_path, model, peers[2]))
    log = proc.stdout + proc.stderr
    data = "".join(f"\n下载\n毕-{i}" for i in range(1, spills + 1))
    assert sorted(_prompts(model, asked)) == sorted(f"问{j}\n\n参考数据：{data}" for j in range(1, questions + 1)), log
    assert SUMMARY.search(log).groups() == (str(len(cells)),) * 2 + ("0",), log


def _book_of(cells, tmp_path, **fill):
    """The book of `cells` (texts filled in from `fill`; under "names", the names it defines
    and what each stands for; under "arrays", the array formulas of the old kind, each
    (its block, its text) at its cell; under "dynamic", the formulas xlsxwriter writes as dynamic
    arrays, each at its cell or over its range, with the values of the other cells: the
    book is then written by xlsxwriter), or the fixture book of that name."""
    if isinstance(cells, str):
        return book_saved_by(cells, tmp_path)
    if "dynamic" in cells:
        path = str(tmp_path / "in.xlsx")
        _write(path, "xlsxwriter", {"S": {k: v for k, v in cells.items() if k != "dynamic"}},
               lambda wb: [wb.get_worksheet_by_name("S").write_dynamic_array_formula(at, formula)
                           for at, formula in cells["dynamic"].items()])
        return path
    wb = _book({k: v.format(**fill) if isinstance(v, str) and "{" in v else v
                for k, v in cells.items() if k not in ("names", "arrays")}, cells.get("arrays", ()))
    for name, text in cells.get("names", {}).items():
        wb.defined_names[name] = DefinedName(name, attr_text=text)
    return wb


def _items(prompts):
    """The part of each prompt the book wrote (a list's prompt starts with the model's task)."""
    return sorted(p.rpartition("\n")[2] for p in prompts)


# A spill that only may reach a cell a call reads is no circle: the call goes first with what is
# there, and the spill, which stops short of the cell, is none either. A book's cells -> (the
# parts the prompts end with, the mails' subjects, the copy's values).
LIST = {"B1": "甲", "B2": "乙", "B3": "丙", "B4": None}
NO_CIRCLE = {
    "a list split below a question that reads far below it": (
        {"A1": '=vt_LLM("[列表]"&B9,,,FALSE,)', "B1": '=vSplit(A1,"，")'}, ["[列表]"], [], LIST),
    "a lookup that may spill anywhere, read 49 rows and 23 columns away": (
        {"A1": '=vt_LLM("[列表]"&X50,,,FALSE,)', "B1": "=vFuzzyLookup(A1,F1:G2)", "F1": "键", "G1": "值",
         "F2": "甲，乙，丙", "G2": "对上了"}, ["[列表]"], [], {"B2": "甲，乙，丙"}),
    "behind a download": (
        {"X1": '=vt_Download("{slow}","{tmp}/x.bin")', "A1": '=vt_LLM("[列表]"&X1&B9,,,FALSE,)',
         "B1": '=vSplit(A1,"，")'}, ["[列表]下载完毕"], [], LIST),
    "from another sheet": ({"T!A1": '=vt_LLM("[列表]"&S!B9,,,FALSE,)', "B1": '=vSplit(T!A1,"，")'}, ["[列表]"], [], LIST),
    "through vUpper between": (
        {"A1": '=vt_LLM("[列表]"&B9,,,FALSE,)', "D1": "=vUpper(A1)", "B1": '=vSplit(D1,"，")'}, ["[列表]"], [], LIST),
    "a list, then a mail of its second item": (
        {"A1": '=vt_LLM("[列表]"&B9,,,FALSE,)', "B1": '=vSplit(A1,"，")', "C2": f'=vt_Mail("主题："&B2,"正文","{TO}")'},
        ["[列表]"], ["主题：乙"], LIST),
    "the same, saved by LibreOffice": ("list", ["[列表]"], ["主题：乙"], LIST),
}


@pytest.mark.parametrize("case", NO_CIRCLE)
def test_a_spill_that_only_may_reach_what_a_call_reads_is_no_circle(peers, model, tmp_path, case):
    files, _, mail = peers
    cells, prompts, subjects, values = NO_CIRCLE[case]
    asked, mailed = len(model.requests), len(mail.messages)
    book = _book_of(cells, tmp_path, slow=files.url("/slow/100?0.3"), tmp=tmp_path)
    proc, out = run_host(book, tmp_path, "--timeout", "60", env=_env(tmp_path, model, mail))
    log = proc.stdout + proc.stderr
    assert _items(_prompts(model, asked)) == prompts and _subjects(mail, mailed) == subjects, log
    sheet = openpyxl.load_workbook(out)["S"]
    assert {cell: sheet[cell].value for cell in values} == values, log
    assert "循环引用" not in log and "重新计算" not in log, log


def _sends_and_values(mail, model, tmp_path, cells, prompts, mails, values):
    """Run the book of `cells`: the parts the prompts end with, the number of mails and the
    copy's `values` are as given; (the run's output, the copy's sheet S)."""
    asked, mailed = len(model.requests), len(mail.messages)
    proc, out = run_host(_book_of(cells, tmp_path), tmp_path, "--timeout", "60", env=_env(tmp_path, model, mail))
    log = proc.stdout + proc.stderr
    assert (_items(_prompts(model, asked)), len(mail.messages) - mailed) == (sorted(prompts), mails), log
    sheet = openpyxl.load_workbook(out)["S"]
    assert {cell: sheet[cell].value for cell in values} == values, log
    return log, sheet


# A call that reaches beyond the run is made once. The count a typed cell holds bounds a
# list as the written one does; where a spill lands on a cell a call already made read, the
# circle closes there: the call is not made again, the cells of the circle keep #REF!, and
# the reason names the spill. A book's cells -> (the parts the prompts end with, how many
# mails, the copy's values (#REF!: in the circle)).
ONCE = {
    "two lists each reading below the other, the count typed in a cell": (
        {"A2": '=vt_LLMGen("[两条]"&C6,K1,FALSE,)', "C1": '=vt_LLMGen("[h]"&A3,K1,FALSE,)', "K1": 2},
        ["[h]g2", "[两条]"], 0, {"A3": "g2", "C1": "h1", "C2": "h2"}),
    "the same, saved by LibreOffice": ("counts", ["[h]g2", "[两条]"], 0, {"A3": "g2", "C1": "h1", "C2": "h2"}),
    "the same, the count typed in the row a name reads from each formula's cell": (
        {"A3": '=vt_LLMGen("[两条]"&C7,本行个数,FALSE,)', "C2": '=vt_LLMGen("[h]"&A4,本行个数,FALSE,)', "K2": 2, "K3": 2,
         "names": {"本行个数": "S!$K1"}}, ["[h]g2", "[两条]"], 0, {"A4": "g2", "C2": "h1", "C3": "h2"}),
    "two lists each reading below the other, the count a formula gives from typed cells": (
        {"A2": '=vt_LLMGen("[两条]"&C6,K1,FALSE,)', "C1": '=vt_LLMGen("[h]"&A3,K1,FALSE,)',
         "K1": '=vMaxIfs(L1:L2,L1:L2,">0")', "L1": 1, "L2": 2}, ["[h]g2", "[两条]"], 0,
        {"A3": "g2", "C1": "h1", "C2": "h2"}),
    "the same, the count a formula gives from a spill (not known before it lands)": (
        {"A2": '=vt_LLMGen("[两条]"&C6,K1,FALSE,)', "C1": '=vt_LLMGen("[h]"&A3,K1,FALSE,)',
         "K1": '=vMaxIfs(L1:L2,L1:L2,">0")', "L1": "=vSort(M1:M2,1,TRUE)", "M1": 2,
         "M2": 1}, ["[h]", "[两条]"], 0,
        {"A3": "g2", "C1": "#REF!"}),
    "a mail read by a spill over what it mails": (
        {"A1": f'=vt_Mail("主题",B2,"{TO}")', "B1": '=vSplit(A1&" x"," ")'}, [], 1, {"A1": "#REF!", "B1": "#REF!"}),
    "a mail read through a formula between by a spill over what it mails": (
        {"A1": f'=vt_Mail("主题",B2,"{TO}")', "B1": '=vSplit(D1&" x"," ")', "D1": "=vUpper(A1)"}, [], 1,
        {"A1": "#REF!", "B1": "#REF!", "D1": "#REF!"}),
}


@pytest.mark.parametrize("case", ONCE)
def test_a_call_that_reaches_out_is_never_made_twice(peers, model, tmp_path, case):
    log, sheet = _sends_and_values(peers[2], model, tmp_path, *ONCE[case])
    values = ONCE[case][3]
    assert "重新计算" not in log, log
    for cell in (cell for cell, value in values.items() if value == "#REF!"):  # the reason in each note
        said = (sheet[cell].comment.text if sheet[cell].comment else "").partition("错误：")[2]
        assert "有循环引用" in said and "已经发出" in said and "不会再发一次" in said, (cell, said)
        assert said in log, log  # (and on the console)


# A block that a formula's answer fills whatever it holds (its size written in the formula,
# typed in a cell, read through a relative name, or worked out from typed cells alone) is
# known before any call: a formula that it depends on reading a cell of it closes a circle
# before anything is sent. Just past the block, or where the block only may reach, the calls
# are made. A book's cells -> (the parts the prompts end with, how many mails, the copy's
# values (#REF!: in the circle, its note naming the cell read and the block)).
CERTAIN = {
    "a list that reads its own block": ({"A1": '=vt_LLMGen("[三条]"&A3,3,FALSE,)'}, [], 0, {"A1": "#REF!"}),
    "the same, a short answer": ({"A1": '=vt_LLMGen("[两条]"&A3,3,FALSE,)'}, [], 0, {"A1": "#REF!"}),
    "the same, its count typed in a cell": (
        {"A1": '=vt_LLMGen("[三条]"&A3,K1,FALSE,)', "K1": 3}, [], 0, {"A1": "#REF!"}),
    "the same, its count a formula gives from typed cells": (
        {"A1": '=vt_LLMGen("[三条]"&A3,K1,FALSE,)', "K1": '=vMaxIfs(L1:L2,L1:L2,">0")', "L1": 1, "L2": 3}, [], 0,
        {"A1": "#REF!", "K1": 3}),
    "the same, its count read through a relative name": (
        {"A2": '=vt_LLMGen("[三条]"&A5,本行个数,FALSE,)', "K1": 3, "K2": 5, "names": {"本行个数": "S!$K1"}}, [], 0,
        {"A2": "#REF!"}),
    "a list that reads the cell just below its block": (
        {"A1": '=vt_LLMGen("[三条]"&A4,3,FALSE,)'}, ["[三条]"], 0, {"A1": "a", "A3": "c"}),
    "a mail of a cell inside the block of a list that reads the mail": (
        {"A1": f'=vt_Mail("主题",B2,"{TO}")', "B1": '=vt_LLMGen("[三条]"&A1,3,FALSE,)'}, [], 0,
        {"A1": "#REF!", "B1": "#REF!"}),
    "the same, the count typed in a cell": (
        {"A1": f'=vt_Mail("主题",B2,"{TO}")', "B1": '=vt_LLMGen("[三条]"&A1,K1,FALSE,)', "K1": 3}, [], 0,
        {"A1": "#REF!", "B1": "#REF!"}),
    "the same, the list a dynamic array xlsxwriter writes": (
        {"A1": f'=vt_Mail("主题",B2,"{TO}")', "dynamic": {"B1": '=vt_LLMGen("[三条]"&A1,3,FALSE,)'}}, [], 0,
        {"A1": "#REF!", "B1": "#REF!"}),
    "the same, the list an array formula of the old kind over its block": (
        {"A1": f'=vt_Mail("主题",B2,"{TO}")', "arrays": {"B1": ("B1:B3", "=vUpper(A1)")}}, [], 0,
        {"A1": "#REF!", "B1": "#REF!"}),
    "a mail through a formula between": (
        {"A1": f'=vt_Mail("主题",D1,"{TO}")', "D1": "=vUpper(B2)", "B1": '=vt_LLMGen("[三条]"&A1,3,FALSE,)'}, [], 0,
        {"A1": "#REF!", "B1": "#REF!", "D1": "#REF!"}),
    "a question of a cell below the block of a list that reads it": (
        {"A1": '=vt_LLM("问"&B4,,,FALSE,)', "B1": '=vt_LLMGen("[三条]"&A1,3,FALSE,)'}, ["问", "[三条]回答：问"], 0,
        {"A1": "回答：问", "B3": "c"}),
}


@pytest.mark.parametrize("case", CERTAIN)
def test_a_circle_through_a_block_filled_for_certain_sends_nothing(peers, model, tmp_path, case):
    _, sheet = _sends_and_values(peers[2], model, tmp_path, *CERTAIN[case])
    cells, values = CERTAIN[case][0], CERTAIN[case][3]
    for cell in (cell for cell, value in values.items() if value == "#REF!"):
        said = sheet[cell].comment.text.partition("错误：")[2]
        assert "有循环引用" in said and "已经发出" not in said, (cell, said)
        assert ("必定占满" in said) != ("arrays" in cells), (cell, said)  # (an old array's block is its spill)


# A spill that lands, after a call was made, on a cell a formula reads by which the call reads
# it closes a circle with every formula on it: the call, each formula between and the spill's
# formula keep #REF!, the reason names the path, and a formula that reads one of them gets
# the error and sends nothing. A book's cells -> (the prompts, the cells of the circle in the
# order the reason names them, the cell of the spill read, the cells that get its error).
LOOPS = {
    "a mail of the formula between": (
        {"A1": '=vt_LLM("问"&C1,,,FALSE,)', "C1": "=vLower(B2)", "B1": '=vSplit("a "&A1," ")',
         "E1": f'=vt_Mail("下游",C1,"{TO}")'}, ["问"], ["A1", "C1", "B1"], "B2", ["E1"]),
    "a question of the formula between": (
        {"A1": '=vt_LLM("问"&C1,,,FALSE,)', "C1": "=vLower(B2)", "B1": '=vSplit("a "&A1," ")',
         "E1": '=vt_LLM("下游"&C1,,,FALSE,)'}, ["问"], ["A1", "C1", "B1"], "B2", ["E1"]),
    "a cell far down a ten-item answer": (
        {"A1": '=vt_LLM("[十项]"&C1,,,FALSE,)', "C1": "=vUpper(B9)", "B1": '=vSplit(A1,"，")',
         "E1": f'=vt_Mail("下游",C1,"{TO}")'}, ["[十项]"], ["A1", "C1", "B1"], "B9", ["E1"]),
    "two formulas between": (
        {"A1": '=vt_LLM("问"&C1,,,FALSE,)', "C1": "=vLower(D1)", "D1": "=vUpper(B2)", "B1": '=vSplit("a "&A1," ")',
         "E1": f'=vt_Mail("下游",C1,"{TO}")'}, ["问"], ["A1", "C1", "D1", "B1"], "B2", ["E1"]),
    "the formula between on another sheet": (
        {"A1": '=vt_LLM("问"&T!C1,,,FALSE,)', "T!C1": "=vLower(S!B2)", "B1": '=vSplit("a "&A1," ")',
         "E1": f'=vt_Mail("下游",T!C1,"{TO}")'}, ["问"], ["A1", "T!C1", "B1"], "B2", ["E1"]),
}


@pytest.mark.parametrize("case", LOOPS)
def test_a_circle_a_spill_closes_after_a_call_holds_every_formula_on_it(peers, model, tmp_path, case):
    mail = peers[2]
    cells, prompts, circle, spilled, downstream = LOOPS[case]
    asked, mailed = len(model.requests), len(mail.messages)
    proc, out = run_host(_book(cells), tmp_path, "--timeout", "60", env=_env(tmp_path, model, mail))
    log = proc.stdout + proc.stderr
    assert (_prompts(model, asked), len(mail.messages) - mailed) == (prompts, 0), log
    book = openpyxl.load_workbook(out)
    names = [cell if "!" in cell else f"S!{cell}" for cell in circle]
    for cell in circle + downstream:
        sheet, _, at = cell.rpartition("!")
        assert book[sheet or "S"][at].value == "#REF!", (cell, log)
        said = book[sheet or "S"][at].comment.text.partition("错误：")[2]
        if cell in circle:
            assert f"经过 {', '.join(names)}：{names[-1]} 的结果溢出到了 {names[-2]} 读过的单元格 S!{spilled}" in said, said
            assert "已经发出" in said, said
        else:
            assert "#REF!" in said and names[1] in said, said


# An answer whose spill was refused over the cells of another formula's spill is written once
# those cells are free at the end (the call is not made again); where they are still taken,
# it keeps #SPILL!. The book, as xlsxwriter writes it: A4 a dynamic array saved over A4:B4,
# which answers anew after A9's slow answer (a table of two rows and two columns); B3 a list
# of two. A typed cell -> (the copy's values).
FREED = {
    "the other answer refused in turn": ({"A5": "占位"}, {"A4": "#SPILL!", "B3": "g1", "B4": "g2"}),
    "the other answer spilling over the cell": ({}, {"A4": "code", "B3": "#SPILL!"}),
}


@pytest.mark.parametrize("case", FREED)
def test_a_refused_answer_is_written_once_its_cells_are_free(peers, model, tmp_path, case):
    mail = peers[2]
    typed, values = FREED[case]
    path = str(tmp_path / "in.xlsx")

    def arrays(wb):
        sheet = wb.get_worksheet_by_name("S")
        sheet.write_dynamic_array_formula("A4:B4", "=vt_idcard_info(A9)", None, "旧")
        sheet.write("B4", "旧值")

    _write(path, "xlsxwriter", {"S": {"A9": '=vt_LLM("[慢]",,,FALSE,)', "B3": '=vt_LLMGen("[两条]",2,FALSE,)',
                                      **typed}}, arrays)
    asked = len(model.requests)
    proc, out = run_host(path, tmp_path, "--timeout", "60", env=_env(tmp_path, model, mail))
    log = proc.stdout + proc.stderr
    assert _items(_prompts(model, asked)) == ["[两条]", "[慢]"], log
    sheet = openpyxl.load_workbook(out)["S"]
    assert {cell: sheet[cell].value for cell in values} == values, log


# The same books with readers of the refused answer: while the spill the book was saved with
# may still leave B4, B3's answer may still be written there, so the calls reading B4 or B3
# wait. Where A4's answer is refused in turn (A9 holds a valid number: its table of nine rows
# reaches A9), B3's answer is written at once and its readers read it, the mail and question
# going once; where A4's answer spills over B4 again, B3 keeps #SPILL!, which a call that
# reaches out passes on unsent. A9's answer -> (the mails (subject, body), the prompts of
# the questions, the copy's values).
READERS_OF_LATE = {"D2": f'=vt_Mail("主题",B4,"{TO}")', "D3": '=vt_LLM("问"&B4,,,FALSE,)',
                   "D5": f'=vt_Mail("列表",B3,"{TO}")', "E1": "=vUpper(B3)", "E2": '=vSplit(B3," ")'}
LATE = {
    "freed: the answer is written, its readers read it": (
        "[身份证]", [("主题", "g2"), ("列表", "g1")], ["问g2"],
        {"A4": "#SPILL!", "B3": "g1", "B4": "g2", "D2": "邮件已发送", "D3": "回答：问g2", "D5": "邮件已发送",
         "E1": "G1", "E2": "g1"}),
    "still taken: the answer keeps #SPILL!, read by none": (
        "[慢]", [("主题", "1")], ["问1"],
        {"A4": "code", "B3": "#SPILL!", "B4": 1, "D2": "邮件已发送", "D3": "回答：问1", "D5": "#SPILL!",
         "E1": "#SPILL!", "E2": "#SPILL!"}),
}


@pytest.mark.parametrize("case", LATE)
def test_the_readers_of_a_refused_answer_wait_until_it_may_no_longer_be_written(peers, model, tmp_path, case):
    mail = peers[2]
    slow, mails, questions, values = LATE[case]
    path = str(tmp_path / "in.xlsx")

    def arrays(wb):
        sheet = wb.get_worksheet_by_name("S")
        sheet.write_dynamic_array_formula("A4:B4", "=vt_idcard_info(A9)", None, "旧")
        sheet.write("B4", "旧值")

    _write(path, "xlsxwriter", {"S": {"A9": f'=vt_LLM("{slow}",,,FALSE,)', "B3": '=vt_LLMGen("[两条]",2,FALSE,)',
                                      **READERS_OF_LATE}}, arrays)
    asked, mailed = len(model.requests), len(mail.messages)
    proc, out = run_host(path, tmp_path, "--timeout", "60", env=_env(tmp_path, model, mail))
    log = proc.stdout + proc.stderr
    assert sorted(zip(_subjects(mail, mailed), _bodies(mail, mailed))) == sorted(mails), log
    assert _items(_prompts(model, asked)) == sorted(["[两条]", slow] + questions), log
    sheet = openpyxl.load_workbook(out)["S"]
    assert {cell: sheet[cell].value for cell in values} == values, log
    assert "循环引用" not in log, log
    if "#SPILL!" in values["D5"]:  # an error read: the call is not made, its reason names where it arose
        assert "参数 body 的单元格 S!B3 是错误值 #SPILL!" in sheet["D5"].comment.text, log
