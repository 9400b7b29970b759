"""References joined by the spreadsheet's reference operators, through the installed runner as a
user starts it (PATH=/usr/bin:/bin), in books written by openpyxl and xlsxwriter: a spill
reference (D5#, which the spreadsheet stores as _xlfn.ANCHORARRAY(D5)) reads the final values
of the spill of the formula in its cell, wherever the reader stands (above it, on another
sheet, behind another spill), and is #REF! on a cell that holds no formula; a name that stands
for another name, a name as a corner of a range (本行:本行C, 名字:B2), an intersection (a blank
between two references: the cells they share, #NULL! when they share none) and a reference in
brackets are read as cells, in a formula as in a name, relative names from the formula's cell.
A question or mail over a list the model gives later is made once, from its final items
(counted at loopback services)."""
import os
import sys

import openpyxl
import pytest

from hostrun import ROOT, problems, run_host, write_book
from test_run_once import SUMMARY, _bodies, _book, _env, _prompts, _subjects, peers  # noqa: F401

sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
from llm_server import Pause  # noqa: E402

TO = "to@test.example"

PLAIN = {"S": {"A1": "a1", "B1": "b1", "C1": "c1", "A2": "p", "B2": "q", "C2": "r", "A3": "a3", "B3": "b3",
               "C3": "c3", "A10": "c", "A11": "a", "A12": "b", "B5": "typed"}}
NAMES = {"本行": "S!$A1", "本行C": "S!$C1", "间接": "本行", "别名": "S!$C$1", "别名2": "别名", "名字": "S!$A$1",
         "交集": "S!$A$1:$B$3 S!$B$1:$C$3", "空交集": "S!$A$1:$A$2 S!$C$1:$C$2", "圈": "圈2", "圈2": "圈",
         "两层": "间接:本行C"}
# cell -> (formula, the value of the copy, the start of its reason (None: none))
CELLS = {
    "S!F1": ('=vJoin("-",TRUE,_xlfn.ANCHORARRAY(S!D5))', "a-b-c", None),  # above the spill
    "S!D5": ("=vSort(A10:A12,1,TRUE)", "a", None),
    "S!F5": ('=vJoin("+",TRUE,_xlfn.ANCHORARRAY(D5))', "a+b+c", None),  # as the spreadsheet stores D5#
    "S!F6": ('=vJoin("+",TRUE,D5#)', "a+b+c", None),
    "T!A1": ("=vJoin(\"+\",TRUE,S!D5#)", "a+b+c", None),  # another sheet
    "S!H1": ('=vSplit(F5,"+")', "a", None),
    "S!K1": ('=vJoin("*",TRUE,H1#)', "a*b*c", None),  # a spill of a formula that reads one
    "S!C5": ('=vLower("X")', "x", None),
    "S!F7": ("=vUpper(C5#)", "X", None),  # a formula of one value
    "S!F8": ("=vUpper(B5#)", "#REF!", "引用 B5# 读的是 S!B5 的公式溢出的区域，但 S!B5 没有公式"),
    "S!F9": ("=vUpper(B6#)", "#REF!", "引用 B6# 读的是 S!B6 的公式溢出的区域，但 S!B6 没有公式"),
    "S!M2": ("=vUpper(间接)", "P", None),  # a name of a relative name: read from M2
    "S!M3": ("=vUpper(别名2)", "C1", None),
    "S!N2": ('=vJoin("+",TRUE,本行:本行C)', "p+q+r", None),
    "S!N3": ('=vJoin("+",TRUE,两层)', "a3+b3+c3", None),
    "S!N4": ('=vJoin("+",TRUE,名字:B2)', "a1+b1+p+q", None),
    "S!N5": ('=vJoin("+",TRUE,交集)', "b1+q+b3", None),
    "S!N6": ('=vJoin("+",TRUE,S!A1:B3 S!B1:C3)', "b1+q+b3", None),
    "S!N7": ('=vJoin("+",TRUE,(S!A1:A2))', "a1+p", None),
    "S!N8": ('=vJoin("+",TRUE,(A1:A2 A2:C2))', "p", None),
    "S!N9": ('=vJoin("+",TRUE,空交集)', "#NULL!", "名称 空交集（S!$A$1:$A$2 S!$C$1:$C$2）的几块区域没有共同的单元格"),
    "S!N10": ('=vJoin("+",TRUE,(A1,A3))', "#VALUE!", "引用 (A1,A3) 是不相连的几块区域"),
    "S!N11": ('=vJoin("+",TRUE,圈)', "#REF!", "名称 圈"),
}


@pytest.fixture(scope="module", params=("openpyxl", "xlsxwriter"))
def run(request, tmp_path_factory):
    folder = tmp_path_factory.mktemp(request.param)
    sheets = {"S": dict(PLAIN["S"]), "T": {}}
    for cell, (formula, _, _) in CELLS.items():
        title, coord = cell.split("!")
        if cell != "S!D5":
            sheets[title][coord] = formula
    # D5 as the spreadsheet stores a spill: a dynamic array (an ordinary formula in openpyxl's book)
    path = write_book(str(folder / "in.xlsx"), request.param, sheets, NAMES, dynamic={"S!D5:D7": CELLS["S!D5"][0]})
    proc, out = run_host(path, folder, env=dict(os.environ, PATH="/usr/bin:/bin"))
    return proc, openpyxl.load_workbook(out)


@pytest.mark.parametrize("cell", CELLS)
def test_each_reference_is_read_as_the_spreadsheet_reads_it(run, cell):
    proc, got = run
    formula, value, reason = CELLS[cell]
    title, coord = cell.split("!")
    said = problems(proc).get(coord) if title == "S" else None
    assert got[title][coord].value == value, (formula, got[title][coord].value, said, proc.stderr[-3000:])
    assert (said is None) if reason is None else (said is not None and said.startswith(reason)), (formula, said)
    comment = got[title][coord].comment.text if got[title][coord].comment else ""
    assert "外面或里面还有表达式" not in comment and "代表公式" not in comment, comment


def test_every_formula_is_computed_once(run):
    proc, _ = run
    errors = sum(1 for _, value, _ in CELLS.values() if value.startswith("#"))
    assert f"共 {len(CELLS)} 个公式：{len(CELLS) - errors} 个已计算，{errors} 个得到错误值，0 个未计算" \
           in proc.stdout, proc.stdout
    # a formula that reads a spill waits for its final values: none is computed again
    assert "重新计算" not in proc.stdout + proc.stderr, proc.stdout


# A book's cells -> (the values of the copy, the prompts the model receives (in any order), the
# mails sent as (subject, body)): a spill reference to a list the model gives later
LATE = {
    "a join above the list": (
        {"A1": '=vJoin("+",TRUE,_xlfn.ANCHORARRAY(D1))', "D1": '=vt_LLMGen("[三项]",3,FALSE,)'},
        {"A1": "a+b+c", "D3": "c"}, ["[三项]"], []),
    "a question over the list": (
        {"A1": '=vt_LLM("总结",D1#,,FALSE,)', "D1": '=vt_LLMGen("[三项]",3,FALSE,)'},
        {"D2": "b"}, ["[三项]", "总结\n\n参考数据：\na\nb\nc"], []),
    "a mail of a join of the list, on another sheet": (
        {"T!A1": f'=vt_Mail("清单",S!B1,"{TO}")', "B1": '=vJoin("、",TRUE,S!D1#)', "D1": '=vt_LLMGen("[三项]",3,FALSE,)'},
        {"B1": "a、b、c"}, ["[三项]"], [("清单", "a、b、c")]),
}


@pytest.mark.parametrize("case", LATE)
def test_a_spill_reference_waits_for_the_final_spill(peers, tmp_path, case):
    _, llm, mail = peers
    llm.answer_to("[三项]", [Pause(0.3), "a###b###c"])
    cells, values, prompts, mails = LATE[case]
    asked, mailed = len(llm.requests), len(mail.messages)
    proc, out = run_host(_book(cells), tmp_path, "--timeout", "60", env=_env(tmp_path, llm, mail))
    log = proc.stdout + proc.stderr
    got = openpyxl.load_workbook(out)["S"]
    assert {cell: got[cell].value for cell in values} == values, log
    asked = ["[三项]" if p.endswith("\n[三项]") else p for p in _prompts(llm, asked)]  # (the list's own words before)
    assert sorted(asked) == sorted(prompts), log
    assert list(zip(_subjects(mail, mailed), _bodies(mail, mailed))) == mails, log
    assert SUMMARY.search(log).groups() == (str(len(cells)),) * 2 + ("0",), log
