"""A value is an error by its kind, never by its spelling: a typed text that spells an error
value's name (as pandas writes it among numbers) stays a text in the copy, on a sheet no
formula touches too, and so does a function's answer that is such a text (counted as
computed); a cell the book stores as an error stays one, for the formulas that read it
too, and an error value a function gives (#SPILL! among them) is an error in the copy.
Through the installed runner, the book written by pandas and openpyxl."""
import openpyxl
import pandas as pd
import pytest

from hostrun import run_host, saved_cells

NAMES = ["#N/A", "#DIV/0!", "#VALUE!", "#REF!", "#NAME?", "#NUM!", "#NULL!", "#SPILL!", "#CALC!"]

# the stored kind ("e": an error, "inlineStr": a text) and the text of each cell of the
# copy checked: sheet -> {cell: (kind, text)}
COPY = {
    "typed texts stay texts": {
        "数据": {"B3": ("inlineStr", "#N/A"), "B2": ("n", "100"), "B4": ("n", "50")},
        "参考": {f"A{n}": ("inlineStr", name) for n, name in enumerate(NAMES, 1)},
    },
    "answers that are texts stay texts": {
        "F": {"A1": ("inlineStr", "#N/A"), "A2": ("inlineStr", "#N/A"), "C1": ("inlineStr", "#N/A"),
              "C2": ("inlineStr", "#DIV/0!"), "A5": ("inlineStr", "#N/A")},
    },
    "stored errors stay errors": {
        "F": {"G1": ("e", "#N/A"), "G2": ("e", "#SPILL!"), "G3": ("e", "#CALC!")},
    },
    "errors given are errors": {
        "F": {"A4": ("e", "#N/A"), "A6": ("e", "#SPILL!"), "H1": ("e", "#N/A"), "H2": ("e", "#SPILL!")},
    },
}


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    folder = tmp_path_factory.mktemp("kinds")
    source = folder / "in.xlsx"
    with pd.ExcelWriter(source, engine="xlsxwriter") as writer:
        pd.DataFrame({"金额": [100, "#N/A", 50]}).to_excel(writer, sheet_name="数据")
        pd.DataFrame({"名": NAMES}).to_excel(writer, sheet_name="参考", index=False, header=False)
        sheet = writer.sheets["数据"]
        sheet.write_formula("B6", "=SUM(B2:B4)")
        sheet.write_formula("C1", '=vUpper("x")')
        sheet.write_formula("D3", "=ISTEXT(B3)")
    wb = openpyxl.load_workbook(source)
    ws = wb.create_sheet("F")
    ws["A1"] = "=vStrip(数据!B3)"
    ws["A2"] = '=vUpper("#n/a")'
    ws["C1"] = '=vSplit("#N/A,#DIV/0!",",")'
    ws["A4"] = '=vXLookup("zz",参考!A1:A3,参考!A1:A2)'  # ranges of different sizes: the function's #N/A
    ws["A5"] = '=vXLookup("#N/A",参考!A1:A9,参考!A1:A9)'  # found: the typed text
    ws["A6"] = '=vSplit("a,b",",")'
    ws["A7"] = "占"
    for n, name in enumerate(["#N/A", "#SPILL!", "#CALC!"], 1):
        ws[f"G{n}"] = name
        ws[f"G{n}"].data_type = "e"  # stored as an error value, as the spreadsheet stores one
    ws["H1"] = "=vUpper(G1)"
    ws["H2"] = "=vUpper(G2)"
    wb.save(source)
    proc, out = run_host(str(source), folder)
    copies = {name: saved_cells(out, name) for name in ("数据", "参考", "F")}
    again = folder / "again"
    again.mkdir()
    (again / "in.xlsx").write_bytes(open(out, "rb").read())
    proc_again, out_again = run_host(str(again / "in.xlsx"), again)
    return proc, copies, proc_again, {name: saved_cells(out_again, name) for name in ("数据", "参考", "F")}


def test_the_run_counts_texts_as_computed_and_errors_as_errors(run):
    proc, copies, proc_again, _ = run
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-2000:]
    assert "共 11 个公式：5 个已计算，4 个得到错误值，2 个是电子表格程序自己的公式（留给它计算），0 个未计算" in proc.stdout, \
        proc.stdout[-2000:]
    for line in ("F!A1 = #N/A", "F!A2 = #N/A", "F!A5 = #N/A"):
        assert line in proc.stdout.splitlines(), proc.stdout[-2000:]
    said = proc.stderr
    assert not [line for line in said.splitlines() if line.startswith(("F!A1", "F!A2", "F!C1", "F!A5"))], said
    assert "没有找到要找的值" not in said
    assert "F!A4: vXLookup 得到 #N/A" in said and "F!A6: " in said, said
    assert "F!H2: vUpper 没有运行" in said and "是错误值 #SPILL!" in said, said
    # the spreadsheet's own formulas over the typed text are left to it, kept as formulas
    assert copies["数据"]["B6"][1] == "SUM(B2:B4)" and copies["数据"]["D3"][1] == "ISTEXT(B3)"
    assert proc_again.returncode == 0, proc_again.stderr[-2000:]


@pytest.mark.parametrize("case", COPY)
def test_each_value_keeps_its_kind_in_the_copy(run, case):
    _, copies, _, again = run
    for sheet, cells in COPY[case].items():
        for cell, (kind, text) in cells.items():
            assert copies[sheet][cell][0::2] == (kind, text), (sheet, cell, copies[sheet][cell])
            # a run over the copy reads and writes each back as it was
            assert again[sheet][cell][0::2] == (kind, text), (sheet, cell, again[sheet][cell])
