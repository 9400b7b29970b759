"""Defined names and the forms a spreadsheet program other than the one the add-in lives in
saves (TRUE() for TRUE, add-in names in lower case, #NAME? beside every add-in formula),
through the installed runner as a user starts it (the environment's Python named by its
path, PATH=/usr/bin:/bin). A name that stands for cells is read as those cells, as the
spreadsheet reads it: the sheet's own name before the workbook's, and a formula reading it
waits for the formulas in it; a name with relative parts is read from the cell that uses it
(in books written by openpyxl and xlsxwriter, and saved by LibreOffice), a question named so
is asked once for each row, counted at a loopback model service. A name that stands for no
cells (a constant, a formula) is said as such and the formula keeps its saved value; an
undefined or broken one (several areas, also in brackets) gives the spreadsheet's error
value with its reason. A formula the run leaves with a saved error value is counted with
the errors, and --strict exits 1."""
import os
import shutil
import sys

import openpyxl
import pytest
from openpyxl.workbook.defined_name import DefinedName

from hostrun import ROOT, give_saved_values, model_settings, run_host

sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
from llm_server import LLMServer  # noqa: E402

# the workbook's own names, and each sheet's own: name -> what it stands for
NAMES = {"名字": "S!$C$1", "my_range": "S!$B$1:$B$2", "结果": "S!$F$5", "引号": "'My sheet'!$A$1",
         "本表": "'My sheet'!$A$1", "税率": "0.05", "合计": "SUM(S!$A$1:$A$3)", "坏": "S!#REF!", "两块": "S!$A$1,S!$B$1",
         "括号两块": "(S!$A$1,S!$A$3)", "括号": "(S!$C$1)"}
SHEET_NAMES = {"S": {"本表": "S!$B$1:$B$3"}, "T": {"本表": "T!$A$1"}}
PLAIN = {"S": {"A1": 5, "A2": 2, "A3": 9, "B1": "x", "B2": "y", "B3": "x", "C1": "abc", "F5": "=vUpper(C1)"},
         "T": {"A1": "t"}, "My sheet": {"A1": "m"}}

# cell -> (formula, the value the copy shows, the start of its reason (None: none)); the
# sheet S is saved as another spreadsheet program saves it, with #NAME? beside every
# add-in formula, but for the two it keeps its values of (SAVED)
CELLS = {
    "S!H1": ("=vUpper(名字)", "ABC", None),
    "S!H2": ('=vJoin("、",TRUE,my_range)', "x、y", None),
    "S!H3": ("=vLower(结果)", "abc", None),  # the formula in F5, later in the walk, first
    "S!H4": ('=vJoin("-",TRUE,本表)', "x-y-x", None),
    "S!H5": ('=vjoin("-",TRUE(),C1:C3)', "abc", None),
    "S!H6": ('=vjoin("-",FALSE( ),B1:B3)', "x-y-x", None),
    "S!H7": ("=vUpper(引号)", "M", None),
    "S!H8": ('=vUpper(名字&"x")', "ABCX", None),
    "S!H9": ("=vUpper(没有的名字)", "#NAME?", "名称 没有的名字 没有定义"),
    "S!H10": ("=vUpper(税率)", "0.05", None),
    "S!H11": ("=vUpper(合计)", "16", None),
    "S!H12": ("=vUpper(坏)", "#REF!", "名称 坏 代表的单元格已不存在"),
    "S!H13": ('=vJoin("-",TRUE,两块)', "#VALUE!", "名称 两块 代表不相连的几块区域"),
    "S!H14": ('=vupper(A1)&"x"', "#NAME?", "它不只是一次加载项函数调用"),
    "S!H15": ('=vUpper(my_range&"x")', "#VALUE!", "用 & 连接的名称 my_range 代表不止一个单元格（S!$B$1:$B$2）"),
    "S!H16": ('=vJoin("-",TRUE,括号两块)', "#VALUE!", "名称 括号两块 代表不相连的几块区域（S!$A$1,S!$A$3）"),
    "S!H17": ("=vUpper(括号)", "ABC", None),  # one area in brackets
    "S!J1": ('=vsplit("a,b",",",TRUE())', "a", None),
    "T!A2": ("=vUpper(本表)", "T", None),  # the sheet's own name
    "T!A3": ('=vJoin("-",TRUE,S!本表)', "x-y-x", None),  # another sheet's
    "T!A4": ("=vUpper(名字)", "ABC", None),  # the workbook's, from any sheet
    "My sheet!B1": ("=vUpper(本表)", "M", None),  # the workbook's, where the sheet has no name of its own
}
SAVED = {"H10": "0.05", "H11": "16"}
# cell -> what its comment says of why it was not computed
LEFT = {"S!H10": "名称 税率 代表常量 0.05，不代表单元格", "S!H11": "名称 合计 代表公式 =SUM(S!$A$1:$A$3)，不代表单元格"}


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    folder = tmp_path_factory.mktemp("names")
    wb = openpyxl.Workbook()
    wb.active.title = "S"
    for title in ("T", "My sheet"):
        wb.create_sheet(title)
    for title, cells in PLAIN.items():
        for coord, value in cells.items():
            wb[title][coord] = value
    for cell, (formula, _, _) in CELLS.items():
        title, coord = cell.split("!")
        wb[title][coord] = formula
    for name, text in NAMES.items():
        wb.defined_names[name] = DefinedName(name, attr_text=text)
    for title, names in SHEET_NAMES.items():
        for name, text in names.items():
            wb[title].defined_names[name] = DefinedName(name, attr_text=text)
    path = str(folder / "book.xlsx")
    wb.save(path)
    formulas = {cell.split("!")[1] for cell in CELLS if cell.startswith("S!")} | {"F5"}
    give_saved_values(path, 1, {coord: SAVED.get(coord, "#NAME?") for coord in formulas})
    proc, out = run_host(path, folder, "--strict", env=dict(os.environ, PATH="/usr/bin:/bin"))
    return proc, openpyxl.load_workbook(out)


@pytest.mark.parametrize("cell", CELLS)
def test_each_name_and_saved_form_is_read_as_the_spreadsheet_reads_it(run, cell):
    proc, got = run
    formula, value, reason = CELLS[cell]
    title, coord = cell.split("!")
    said, comment = _problems(proc).get(cell), got[title][coord].comment.text
    assert got[title][coord].value == value, (formula, got[title][coord].value, said, proc.stderr[-3000:])
    if cell in LEFT:  # not computed: named so, with its reason, no error
        assert LEFT[cell] in comment and said.startswith(f"未计算：{LEFT[cell]}"), (comment, said)
    else:
        assert (said is None) if reason is None else (said is not None and reason in said), (formula, said)
    if cell != "S!H14":  # (the one expression around a call)
        assert "外面或里面还有表达式" not in (said or "") + comment, (said, comment)


def _problems(proc):
    """Sheet!A1 -> the reason the run printed for it."""
    out = {}
    for line in proc.stderr.splitlines():
        name, sep, text = line.partition(": ")
        if sep and "!" in name and " " not in name:
            out[name] = text
    return out


def test_a_formula_kept_with_a_saved_error_value_counts_as_an_error(run):
    proc, _ = run
    errors = sum(1 for _, value, _ in CELLS.values() if value.startswith("#"))
    summary = proc.stdout.strip().splitlines()[-1]
    assert f"共 {len(CELLS) + 1} 个公式：{len(CELLS) + 1 - errors - len(LEFT)} 个已计算，{errors} 个得到错误值，" \
           f"{len(LEFT)} 个未计算（其中 {len(LEFT)} 个保留保存的值）" in summary, summary
    assert "副本里它仍是保存时的错误值 #NAME?" in _problems(proc)["S!H14"]
    assert proc.returncode == 1


# Names written with relative parts, kept relative to A1 as the spreadsheet keeps them: each
# formula reads the cells as far from its own cell as they are from A1, wrapping around the
# sheet's edges, on whatever sheet the formula is
RELATIVE = {"本行": "S!$A1", "左列": "S!$A1:$B1", "右边公式": "S!$G1", "上一行": "S!A1048576", "左一列": "S!XFD1"}
ROWS = {f"{col}{r}": f"{col.lower()}{r}" for col in "ABD" for r in range(1, 21)}
# cell -> (formula, the value the copy shows)
RELATIVE_CELLS = {
    "S!C2": ("=vUpper(本行)", "A2"),
    "S!C3": ("=vUpper(本行)", "A3"),
    "S!C4": ("=vUpper(本行)", "A4"),
    "S!C14": ('=vJoin("、",TRUE(),左列)', "a14、b14"),
    "S!E8": ('=vUpper(本行&"!")', "A8!"),  # in a join
    "S!E7": ("=vUpper(左一列)", "D7"),  # past the first column: the last one's neighbour
    "T!D3": ("=vUpper(上一行)", "D2"),  # past the first row, from another sheet
    "T!B5": ("=vUpper(本行)", "A5"),
    # the formulas the name reads in each row come later in the walk: they go first
    "S!F2": ("=vUpper(右边公式)", "G2"),
    "S!F3": ("=vUpper(右边公式)", "G3"),
    "S!G2": ('=vLower("G2")', "g2"),
    "S!G3": ('=vLower("G3")', "g3"),
}


def _openpyxl_book(path):
    wb = openpyxl.Workbook()
    wb.active.title = "S"
    wb.create_sheet("T")
    for coord, value in ROWS.items():
        wb["S"][coord] = value
    for cell, (formula, _) in RELATIVE_CELLS.items():
        title, coord = cell.split("!")
        wb[title][coord] = formula
    for name, text in RELATIVE.items():
        wb.defined_names[name] = DefinedName(name, attr_text=text)
    wb.save(path)


def _xlsxwriter_book(path):
    import xlsxwriter
    wb = xlsxwriter.Workbook(path)
    sheets = {title: wb.add_worksheet(title) for title in ("S", "T")}
    for coord, value in ROWS.items():
        sheets["S"].write(coord, value)
    for cell, (formula, _) in RELATIVE_CELLS.items():
        title, coord = cell.split("!")
        sheets[title].write_formula(coord, formula)
    for name, text in RELATIVE.items():
        wb.define_name(name, f"={text}")
    wb.close()


def _libreoffice_book(path):
    """The openpyxl book as LibreOffice Calc saves it again (its names kept relative to A1;
    tests/host/books/make_books.py made it)."""
    shutil.copyfile(os.path.join(ROOT, "tests", "host", "books", "relative_by_libreoffice.xlsx"), path)


@pytest.mark.parametrize("write", [_openpyxl_book, _xlsxwriter_book, _libreoffice_book],
                         ids=["openpyxl", "xlsxwriter", "saved by LibreOffice"])
def test_a_relative_name_is_read_from_the_cell_that_uses_it(tmp_path, write):
    path = str(tmp_path / "relative.xlsx")
    write(path)
    proc, out = run_host(path, tmp_path, "--strict", env=dict(os.environ, PATH="/usr/bin:/bin"))
    got = openpyxl.load_workbook(out)
    shown = {cell: got[cell.split("!")[0]][cell.split("!")[1]].value for cell in RELATIVE_CELLS}
    assert shown == {cell: value for cell, (_, value) in RELATIVE_CELLS.items()}, proc.stderr[-3000:]
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_a_question_named_relative_to_its_row_is_asked_for_each_row(tmp_path):
    """`本行问题` stands for column E of the formula's own row, where an add-in formula later
    in the walk makes the question: each of C2:C4 waits for its own and asks it, once."""
    server = LLMServer(key="sk-test").start()
    try:
        wb = openpyxl.Workbook()
        ws = wb.active
        ws.title = "S"
        for r in (2, 3, 4):
            ws[f"C{r}"] = "=vt_LLM(本行问题)"
            ws[f"D{r}"] = r
            ws[f"E{r}"] = f'=vUpper("问题"&D{r})'
        wb.defined_names["本行问题"] = DefinedName("本行问题", attr_text="S!$E1")
        proc, out = run_host(wb, tmp_path, "--quiet", "--timeout", "120", env=model_settings(tmp_path, server.base_url))
        asked = [" ".join(str(m.get("content")) for m in body["messages"] if m.get("role") == "user")
                 for body in server.requests]
    finally:
        server.stop()
    assert sorted(asked) == ["问题2", "问题3", "问题4"], (asked, proc.stderr[-3000:])
    got = openpyxl.load_workbook(out)["S"]
    assert [got[f"C{r}"].value for r in (2, 3, 4)] == ["回答：问题2", "回答：问题3", "回答：问题4"], proc.stderr[-3000:]


# Names standing for names: a name inside a name's text is read where that name is defined
# (inside a workbook's name, the workbook's own, though the formula's sheet has one of its
# own; inside a sheet's name, that sheet's before the workbook's), however deep the chain;
# a name met again on its own path is a ring (#REF!)
CHAINS = {"同名": "S!$A$8", "指": "同名", "行同名": "S!$A8", "行指": "行同名", "链0": "S!$A$8",
          **{f"链{i}": f"链{i - 1}" for i in range(1, 202)}, "环": "环", "环甲": "环乙", "环乙": "环丙", "环丙": "环甲",
          "倍0": "S!$A$8", **{f"倍{i}": f"倍{i - 1}:倍{i - 1}" for i in range(1, 31)}, "用环": "S!$A$8:环"}
SHEET_CHAINS = {"U": {"同名": "S!$A$9", "行同名": "S!$A9", "本表指": "同名"}}
# cell -> (formula, the value the copy shows, the start of its reason (None: none))
CHAIN_CELLS = {
    "U!A1": ("=vUpper(指)", "EIGHT", None),  # the workbook's 同名 (A8), not U's (A9)
    "U!A2": ("=vUpper(同名)", "NINE", None),  # the sheet's own first
    "U!B1": ("=vUpper(行指)", "EIGHT", None),  # the same with relative names, read from each row
    "U!C1": ("=vUpper(行同名)", "NINE", None),
    "U!B2": ("=vUpper(行指)", "NINE", None),
    "U!C2": ("=vUpper(行同名)", "TEN", None),
    "U!A3": ("=vUpper(本表指)", "NINE", None),  # a sheet's name: that sheet's first
    "S!B1": ("=vUpper(U!本表指)", "NINE", None),  # so from another sheet too
    "S!B2": ("=vUpper(链40)", "EIGHT", None),  # 40 plain names, one inside another
    "S!B7": ("=vUpper(链200)", "EIGHT", None),  # as many as the runner follows
    "S!B8": ("=vUpper(链201)", "#REF!", "名称 链201 代表的名称一层套一层，超过了 200 层（第 200 层的 链1 仍代表名称）"),
    "S!B3": ("=vUpper(倍30)", "EIGHT", None),  # each uses the one before twice: worked out once each
    "S!B4": ("=vUpper(环)", "#REF!", "名称 环 代表的名称又回到了它自己（环 → 环）"),
    "S!B5": ("=vUpper(环甲)", "#REF!", "名称 环甲 代表的名称又回到了它自己（环甲 → 环乙 → 环丙 → 环甲）"),
    "S!B6": ("=vUpper(用环)", "#REF!", "名称 环 代表的名称又回到了它自己"),
}


def test_a_name_inside_a_name_is_read_where_that_name_is_defined(tmp_path):
    wb = openpyxl.Workbook()
    wb.active.title = "S"
    wb.create_sheet("U")
    wb["S"]["A8"], wb["S"]["A9"], wb["S"]["A10"] = "eight", "nine", "ten"
    for name, text in CHAINS.items():
        wb.defined_names[name] = DefinedName(name, attr_text=text)
    for title, names in SHEET_CHAINS.items():
        for name, text in names.items():
            wb[title].defined_names[name] = DefinedName(name, attr_text=text)
    for cell, (formula, _, _) in CHAIN_CELLS.items():
        title, coord = cell.split("!")
        wb[title][coord] = formula
    proc, out = run_host(wb, tmp_path, timeout=120)
    got, said = openpyxl.load_workbook(out), _problems(proc)
    for cell, (formula, value, reason) in CHAIN_CELLS.items():
        title, coord = cell.split("!")
        assert got[title][coord].value == value, (formula, got[title][coord].value, said.get(cell))
        assert (cell not in said) if reason is None else reason in said[cell], (formula, said.get(cell))
