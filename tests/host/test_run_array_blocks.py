"""Where an answer lands, through the installed runner as a user starts it (PATH=/usr/bin:/bin),
in books written by openpyxl and xlsxwriter. An array formula of the old kind (openpyxl's
ArrayFormula, xlsxwriter's write_array_formula) fills the block it was saved with, as the
spreadsheet fills it: one value in every cell, a single column repeated across the columns
and a single row down the rows, #N/A past the answer, nothing past the block, an error value
the run gives it in every cell (counted once, read as it from any of them); a dynamic array
(write_dynamic_array_formula) spills as far as its answer reaches. A spill that would pass the
sheet's last row or column is #SPILL!, as the spreadsheet refuses it; one that ends on the
edge is written whole."""
import os

import openpyxl
import openpyxl.utils as A
import pytest

from hostrun import noted_problems, problems, run_host, sheets_book, write_book

PLAIN = {"A2": "abc", "A3": "def", "A4": "ghi", "B1": 3, "B2": 1, "B3": 2, "C1": "z", "D1": "x", "E1": "y"}
NAMES = {"本行": "S!$A1"}  # relative to A1: read from the formula's cell
# block -> (formula, the values of its cells row by row, what the formula's comment says of the sizes)
BLOCKS = {
    "M2:M4": ("=vUpper(A2)", [["ABC"], ["ABC"], ["ABC"]], None),
    "O2:O6": ("=vSort(B1:B3,1,TRUE)", [[1], [2], [3], ["#N/A"], ["#N/A"]], "多出的 2 个单元格是 #N/A"),
    "P2:Q4": ("=vSort(B1:B3,1,TRUE)", [[1, 1], [2, 2], [3, 3]], None),
    "R2:T3": ("=vSort(C1:E1,1,TRUE)", [["z", "x", "y"], ["z", "x", "y"]], None),
    "U2:U3": ("=vSort(B1:B3,1,TRUE)", [[1], [2]], "超出区域的部分没有显示"),
    "V2:V2": ("=vSort(B1:B3,1,TRUE)", [[1]], "超出区域的部分没有显示"),
    "W2:W4": ("=vUpper(本行)", [["ABC"], ["ABC"], ["ABC"]], None),
    "X2:Y3": ('=vSplit(A3,"e")', [["d", "d"], ["f", "f"]], None),
}
# cell -> (formula, its value): readers of blocks
READERS = {"Z1": ('=vJoin("+",TRUE,X2:Y3)', "d+d+f+f"), "Z2": ("=vLower(M4)", "abc")}
# a dynamic array beside them (an ordinary formula in openpyxl's book): as far as its answer reaches
DYNAMIC = ("AA2:AA3", "=vSort(B1:B3,1,TRUE)", [1, 2, 3])


@pytest.fixture(scope="module", params=("openpyxl", "xlsxwriter"))
def run(request, tmp_path_factory):
    folder = tmp_path_factory.mktemp(request.param)
    sheets = {"S": PLAIN | {coord: formula for coord, (formula, _) in READERS.items()}}
    path = write_book(str(folder / "in.xlsx"), request.param, sheets, NAMES,
                      {f"S!{block}": formula for block, (formula, _, _) in BLOCKS.items()},
                      {f"S!{DYNAMIC[0]}": DYNAMIC[1]})
    proc, out = run_host(path, folder, "--strict", env=dict(os.environ, PATH="/usr/bin:/bin"))
    return proc, openpyxl.load_workbook(out)["S"]


@pytest.mark.parametrize("block", BLOCKS)
def test_an_array_formula_of_the_old_kind_fills_the_block_it_was_saved_with(run, block):
    proc, ws = run
    formula, want, said = BLOCKS[block]
    got = [[c.value for c in row] for row in ws[block]] if ":" in block else [[ws[block].value]]
    assert got == want, (formula, got, proc.stderr[-3000:])
    comment = ws[block.split(":")[0]].comment.text
    assert (said in comment) if said else "数组公式的区域" not in comment, comment
    first, last = block.split(":")
    below = ws.cell(ws[last].row + 1, ws[first].column).value
    assert below is None, below  # nothing past the block


def test_a_block_is_read_and_counted_as_the_spreadsheet_shows_it(run):
    proc, ws = run
    for coord, (formula, value) in READERS.items():
        assert ws[coord].value == value, (formula, ws[coord].value, problems(proc).get(coord))
    block, formula, values = DYNAMIC
    assert [ws[f"AA{r}"].value for r in range(2, 5)] == values, (formula, proc.stderr[-2000:])
    # the #N/A past an answer is the spreadsheet's own showing, no error of a formula
    assert problems(proc) == {} and proc.returncode == 0, proc.stderr[-3000:]
    found = len(BLOCKS) + len(READERS) + 1
    assert f"共 {found} 个公式：{found} 个已计算，0 个得到错误值，0 个未计算" in proc.stdout, proc.stdout


EDGE = {"B1": 3, "B2": 1, "B3": 2, "C1": "z", "D1": "x", "E1": "y", "E2": "k1", "E3": "k2", "E4": "k3",
        "F2": "v1", "F3": "v2", "F4": "v3", "J1": "k1", "J2": "k2", "J3": "k3", "K1": "k2", "L1": "k3"}
# cell -> (formula, the cells it would fill, their values when it fits: None for #SPILL!)
AT_THE_EDGE = {
    "A1048575": ("=vSort(B1:B3,1,TRUE)", ["A1048575", "A1048576"], None),
    "C1048575": ('=vSplit("a b c"," ")', ["C1048575", "C1048576"], None),
    "T1048575": ("=vXLookup(J1:J3,E2:E4,F2:F4)", ["T1048575", "T1048576"], None),
    "XFC5": ("=vXLookup(J1:L1,E2:E4,F2:F4)", ["XFC5", "XFD5"], None),
    "XFC7": ("=vSort(C1:E1,1,TRUE)", ["XFC7", "XFD7"], None),
    "G1048574": ("=vSort(B1:B3,1,TRUE)", ["G1048574", "G1048575", "G1048576"], [1, 2, 3]),  # ends on the edge
    "XFB9": ("=vSort(C1:E1,1,TRUE)", ["XFB9", "XFC9", "XFD9"], ["z", "x", "y"]),
}


def test_a_spill_past_the_sheets_edge_is_refused(tmp_path):
    wb = sheets_book({"S": EDGE | {coord: formula for coord, (formula, _, _) in AT_THE_EDGE.items()}})
    proc, out = run_host(wb, tmp_path, "--strict", env=dict(os.environ, PATH="/usr/bin:/bin"))
    got, said = openpyxl.load_workbook(out)["S"], problems(proc)
    refused = [coord for coord, (_, _, values) in AT_THE_EDGE.items() if values is None]
    for coord, (formula, cells, values) in AT_THE_EDGE.items():
        shown = [got[c].value for c in cells]
        if values is None:
            assert shown == ["#SPILL!"] + [None] * (len(cells) - 1), (formula, shown, said.get(coord))
            assert "会超出工作表的边缘" in said[coord], said.get(coord)
        else:
            assert shown == values and coord not in said, (formula, shown, said.get(coord))
    assert f"{len(AT_THE_EDGE) - len(refused)} 个已计算，{len(refused)} 个得到错误值" in proc.stdout, proc.stdout
    assert proc.returncode == 1


# block -> (formula, its error value, what its reason says): an error value in every cell
FAILING = {
    "M2:M4": ("=vUpper(无此表!A1)", "#REF!", "工作簿里没有名为 '无此表' 的工作表"),
    "N2:O3": ("=vUpper(没有的名字)", "#NAME?", "没有的名字"),
    "P2:P3": ('=vMaxIfs(B1:B3,B1:B2,">0")', "#VALUE!", "必须是相同大小"),
    "Q2:R2": ("=vUpper(G1)", "#REF!", "S!G1 是错误值 #REF!"),
    "S2:S4": ("=vLower(M3)", "#REF!", "S!M3 是错误值 #REF!（它源自 S!M2）"),
    "T2:U3": ('=vt_LLM("问题")', "#VALUE!", "不认这个密钥"),
    "V2:V3": ("=vSort(B1:B3)", "#VALUE!", "请在公式里填上 sort_column"),
    "W2:W3": ("=vUpper(W3)", "#REF!", "循环引用"),
}
# cell -> (ordinary formula, its error value, what its reason says): readers of lower cells
FAILING_READERS = {
    "G1": ("=vUpper(无此表!A1)", "#REF!", "无此表"),
    "Z1": ("=vLower(O3)", "#NAME?", "S!O3 是错误值 #NAME?（它源自 S!N2）"),
    "Z2": ('=vJoin("+",TRUE,P2:P3)', "#VALUE!", "单元格 S!P2 是错误值 #VALUE!"),
}


@pytest.fixture(scope="module", params=("openpyxl", "xlsxwriter", "saved with old values"))
def failed(request, tmp_path_factory):
    import sys
    from hostrun import ROOT, as_saved_by_spreadsheet, model_settings
    sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
    from llm_server import LLMServer
    folder = tmp_path_factory.mktemp("failed")
    old = {}  # the answer the spreadsheet saved in every cell of each block, the formula's own aside
    if request.param == "saved with old values":
        old = {f"{A.get_column_letter(c)}{r}": "旧" for block in FAILING for r, c in _cells_of(block)[1:]}
    sheets = {"S": PLAIN | old | {coord: formula for coord, (formula, _, _) in FAILING_READERS.items()}}
    path = write_book(str(folder / "in.xlsx"), "xlsxwriter" if request.param == "xlsxwriter" else "openpyxl", sheets,
                      None, {f"S!{block}": formula for block, (formula, _, _) in FAILING.items()})
    if old:
        as_saved_by_spreadsheet(path)
    server = LLMServer(key="sk-right").start()
    try:
        proc, out = run_host(path, folder, "--timeout", "60", env=model_settings(folder, server.base_url, "sk-wrong"))
    finally:
        server.stop()
    return proc, openpyxl.load_workbook(out)["S"], len(server.requests)


def _cells_of(block):
    c1, r1, c2, r2 = A.range_boundaries(block)
    return [(r, c) for r in range(r1, r2 + 1) for c in range(c1, c2 + 1)]


@pytest.mark.parametrize("block", FAILING)
def test_an_error_value_of_an_array_formula_of_the_old_kind_fills_its_block(failed, block):
    proc, ws, _ = failed
    formula, error, why = FAILING[block]
    got = [ws.cell(r, c).value for r, c in _cells_of(block)]
    assert got == [error] * len(got), (formula, got, proc.stderr[-3000:])
    first = block.split(":")[0]
    assert why in noted_problems(ws).get(first, ""), (formula, noted_problems(ws).get(first))


def test_an_error_filling_a_block_is_read_and_counted_as_the_spreadsheet_shows_it(failed):
    proc, ws, asked = failed
    said = noted_problems(ws)
    for coord, (formula, error, why) in FAILING_READERS.items():
        assert ws[coord].value == error and why in said.get(coord, ""), (formula, ws[coord].value, said.get(coord))
    # one reason for each formula, none for the other cells of its block
    assert sorted(said) == sorted([block.split(":")[0] for block in FAILING] + list(FAILING_READERS)), said
    found = len(FAILING) + len(FAILING_READERS)
    assert f"共 {found} 个公式：0 个已计算，{found} 个得到错误值" in proc.stdout, proc.stdout
    assert asked == 1  # the model asked once for the whole block
