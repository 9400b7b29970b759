"""A cell whose value the book does not hold, through the installed runner as a user
starts it (the environment's Python named by its path, PATH=/usr/bin:/bin). A book
written by a program (openpyxl here) holds the spreadsheet's own formulas without their
values; the runner computes only the add-in's formulas, so such a cell is unknown, not
empty: a formula that reads it (alone, in a range, a join, a whole column, on another
sheet, in the spill of an array formula, through an add-in formula left uncomputed) is
not computed, its reason names the cell, its formula and what to do, it keeps its formula
in the copy and the summary counts it. The same book saved with the values, an empty
text among them, is computed as before."""
import json
import os
import subprocess
import sys

import openpyxl
import pytest
from openpyxl.worksheet.formula import ArrayFormula

from hostrun import ROOT, give_saved_values, host_command, host_env, problems

sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
from llm_server import LLMServer  # noqa: E402

# the formulas the spreadsheet computes (one around a published call, an array formula
# spilling into E2), as its files store them, with the values a spreadsheet saves beside
# them (an empty text too)
OWN = {"B1": ("=A1*2", 2500), "B2": ("=UPPER(A2)", ""), "B3": ('=IFERROR(_xll.vUpper(A2),"")', "ABC"),
       "E1": ("=_xlfn._xlws.SORT(A1:A2)", 1250)}
OTHER = ("A1", "=S!A1+1", 1251)  # on the sheet O
# the formulas as the reasons show them: as the spreadsheet shows them, without the marks
# its files put before newer and add-in functions
FORMULAS = {f"S!{coord}": formula.replace("_xlfn._xlws.", "").replace("_xll.", "")
            for coord, (formula, _) in OWN.items()} | {"O!A1": OTHER[1], "S!C1": "=vAmountCN(B1)"}
# reader -> (formula, the cell the reason names, the formula cell whose value is missing,
# its value when the book holds the values)
READERS = {
    "C1": ("=vAmountCN(B1)", "S!B1", "S!B1", "二千五百"),
    "C2": ("=vProper(B2)", "S!B2", "S!B2", None),  # an empty text is read as one
    "C3": ('=vJoin("-",TRUE,A2:B3)', "S!B2", "S!B2", "abc-ABC"),  # a range
    "C4": ('=vLower("Q"&B2)', "S!B2", "S!B2", "q"),  # a join
    "C5": ('=vRegexExtract(B1,"\\d")', "S!B1", "S!B1", "2,5,0,0"),
    "C6": ('=vJoin("-",TRUE,B:B)', "S!B1", "S!B1", "2500.0-ABC"),  # a whole column
    "C7": ("=vUpper(O!A1)", "O!A1", "O!A1", "1251"),  # another sheet
    "C8": ("=vLower(B3)", "S!B3", "S!B3", "abc"),  # left alone, with its value when saved
    "C9": ("=vUpper(E2)", "S!E2", "S!E1", "ABC"),  # the spill of an array formula
    "C10": ("=vStrip(C1)", "S!C1", "S!B1", "二千五百"),  # an add-in formula not computed
    "C11": ('=vt_LLM("介绍"&B1,,,FALSE,)', "S!B1", "S!B1", "回答：介绍2500"),  # a request: never with an empty value
}
COMPUTED = {"D1": ("=vUpper(A2)", "ABC")}  # reads no such cell


def _book(path, saved):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "S"
    ws["A1"], ws["A2"] = 1250, "abc"
    for coord, (formula, _) in OWN.items():
        ws[coord] = ArrayFormula("E1:E2", formula) if coord == "E1" else formula
    for coord, (formula, *_) in READERS.items():
        ws[coord] = formula
    for coord, (formula, _) in COMPUTED.items():
        ws[coord] = formula
    other = wb.create_sheet("O")
    other[OTHER[0]] = OTHER[1]
    if saved:
        ws["E2"] = "abc"  # the array formula's spill holds its values too
    wb.save(path)
    if saved:
        give_saved_values(path, 1, {coord: value for coord, (_, value) in OWN.items()})
        give_saved_values(path, 2, {OTHER[0]: OTHER[2]})


@pytest.fixture(scope="module", params=["written by a program", "saved by a spreadsheet"])
def run(request, tmp_path_factory):
    folder = tmp_path_factory.mktemp("unsaved")
    src, out = str(folder / "book.xlsx"), str(folder / "out.xlsx")
    saved = request.param == "saved by a spreadsheet"
    _book(src, saved)
    server = LLMServer(key="sk-test").start()  # its demo answer echoes the prompt
    try:
        appdata = folder / "appdata"
        (appdata / "xlOil").mkdir(parents=True)
        (appdata / "xlOil" / "config.json").write_text(json.dumps(
            {"llm": {"LLM_URL": server.base_url, "LLM_KEY": "sk-test", "LLM_MODEL_NAME": "m"}}), encoding="utf-8")
        proc = subprocess.run(host_command(src, "--out", out, "--strict"), capture_output=True, text=True,
                              env=host_env(dict(os.environ, PATH="/usr/bin:/bin", APPDATA=str(appdata))),
                              cwd=str(folder), timeout=300)
        asked = [m.get("content") for body in server.requests for m in body["messages"] if m.get("role") == "user"]
    finally:
        server.stop()
    assert os.path.exists(out), proc.stdout + proc.stderr
    # the request goes out once, with the value the book holds; never with an empty one
    assert asked == (["介绍2500"] if saved else []), asked
    return saved, proc, openpyxl.load_workbook(out)["S"]


@pytest.mark.parametrize("coord", sorted(READERS))
def test_a_formula_reading_a_cell_the_book_holds_no_value_for_is_not_computed(run, coord):
    saved, proc, ws = run
    formula, cell, origin, value = READERS[coord]
    said = problems(proc).get(coord)
    if saved:  # read as the book holds it
        assert said is None and ws[coord].value == value, (formula, ws[coord].value, said)
        return
    # (the console says the first readers of one missing value, and the others together)
    said = ws[coord].comment.text if ws[coord].comment else None
    assert said is not None, formula
    # the cell it reads, the formula whose value the book lacks, and what to do
    assert f"单元格 {cell} " in said and f"{origin} 是由电子表格程序计算的公式 {FORMULAS[origin]}" in said \
        or f"单元格 {cell} 在 {origin} 的公式 {FORMULAS[origin]} 溢出的区域里" in said, said
    assert "请在电子表格程序中打开工作簿并保存一次" in said and f"或在 {origin}" in said, said
    if cell in FORMULAS and cell != origin:  # through the formula that read it
        assert f"单元格 {cell} 的公式 {FORMULAS[cell]} 也没有计算" in said, said
    # it keeps its formula in the copy, with the reason in its comment
    assert ws[coord].value == formula and "未计算" in ws[coord].comment.text, (ws[coord].value, ws[coord].comment)


def test_the_summary_counts_them_as_not_computed(run):
    saved, proc, ws = run
    for coord, (formula, value) in COMPUTED.items():
        assert ws[coord].value == value, formula
    summary = proc.stdout.strip().splitlines()[-1]
    found = len(OWN) + len(READERS) + len(COMPUTED) + 1  # (and the formula on O)
    # the formulas the spreadsheet computes: its own (counted apart), and one around an add-in call
    own = sum(1 for formula, _ in OWN.values() if "vUpper" not in formula) + 1  # (and the formula on O)
    own_said = f"{own} 个是电子表格程序自己的公式（留给它计算），"
    if saved:
        assert f"共 {found} 个公式：{len(READERS) + len(COMPUTED)} 个已计算，0 个得到错误值，{own_said}1 个未计算" \
               "（其中 1 个保留保存的值）；" in summary, summary
        assert proc.returncode == 0
    else:
        assert f"共 {found} 个公式：{len(COMPUTED)} 个已计算，0 个得到错误值，{own_said}{1 + len(READERS)} 个未计算" \
               f"（其中 {len(READERS)} 个读的单元格没有保存的值）；" in summary, summary
        assert proc.returncode == 1  # --strict: the copy is not whole
