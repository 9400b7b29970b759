"""Formulas that read the cells another formula's result spills into, through the
installed runner as a user starts it (PATH=/usr/bin:/bin): each is computed from the
spill's final values wherever it stands in the walk (above or left of the spilling
formula, on another sheet, behind a chain of spills or of readers) and whether the
spilling formula is synchronous, asynchronous or put off behind a running download;
a spill that is refused leaves its cells as they are; a circle through a spill is
#REF!; a book saved by the spreadsheet holds the old spill values, which no formula
reads once its formula has answered anew."""
import os
import re
import subprocess
import sys
import textwrap
import threading
import time

import openpyxl
import pytest
from openpyxl.worksheet.formula import ArrayFormula

from hostrun import ROOT, as_saved_by_spreadsheet, host_command, host_env, run_host, sheets_book

sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
from file_server import FileServer  # noqa: E402
from llm_server import LLMServer, Pause  # noqa: E402

SUMMARY = re.compile(r"共 (\d+) 个公式：(\d+) 个已计算，(\d+) 个得到错误值")


_book = sheets_book


def _saved(wb, folder):
    """The workbook `wb` as the spreadsheet saves it, with its array formulas' spills, each
    a dynamic array (the file's path)."""
    path = os.path.join(str(folder), "in.xlsx")
    wb.save(path)
    return as_saved_by_spreadsheet(path, dynamic=True)


def _values(out):
    wb = openpyxl.load_workbook(out)
    return {f"{ws.title}!{c.coordinate}": c.value for ws in wb.worksheets for row in ws.iter_rows() for c in row}


def _counts(log):
    """(formulas, computed, errors) of the run's summary line."""
    return tuple(int(n) for n in SUMMARY.search(log).groups())


# A workbook's sheets -> {cell: the value of the copy} and (formulas, computed, errors).
SHAPES = {
    "a reader above the spill": (
        {"S": {"A1": "=vUpper(C2)", "C1": '=vSplit("a b c", " ")'}},
        {"S!A1": "B", "S!C3": "c"}, (2, 2, 0)),
    "a reader left of a table's spill": (
        {"S": {"A1": "=vUpper(C2)", "B1": "=vSort(F1:G2, 1, FALSE)", "F1": "p", "G1": "q", "F2": "r", "G2": "s"}},
        {"S!A1": "Q", "S!B1": "r", "S!C2": "q"}, (2, 2, 0)),
    "a reader on a sheet walked before": (
        {"T": {"A1": "=vStrip(S!B2)"}, "S": {"B1": '=vSplit("x y", " ")'}},
        {"T!A1": "y"}, (2, 2, 0)),
    "a range over a part of the spill": (
        {"S": {"A1": '=vJoin("-", TRUE, C2:C9)', "C1": '=vSplit("a b c", " ")'}},
        {"S!A1": "b-c"}, (2, 2, 0)),
    "a whole column over the spill": (
        {"S": {"A1": '=vJoin("-", TRUE, D:D)', "B1": "=vSort(F1:H1, 1, TRUE)", "F1": "p", "G1": "q", "H1": "r",
               "D5": "s"}},
        {"S!A1": "r-s", "S!D1": "r"}, (2, 2, 0)),
    "a reader of a reader": (
        {"S": {"A1": "=vUpper(B1)", "B1": "=vStrip(D2)", "A2": "=vUpper(A1)", "D1": '=vSplit("x y", " ")'}},
        {"S!A1": "Y", "S!B1": "y", "S!A2": "Y"}, (4, 4, 0)),
    "a chain of spills": (
        # C1 splits what E1 spills into E2; A1 reads what C1 spills into C2
        {"S": {"A1": "=vUpper(C2)", "C1": '=vSplit(E2, ",")', "E1": '=vSplit("x y,z", " ")'}},
        {"S!A1": "Z", "S!C1": "y", "S!C2": "z", "S!E2": "y,z"}, (3, 3, 0)),
    "a refused spill and its readers": (
        {"S": {"A1": "=vUpper(C2)", "A2": "=vUpper(C3)", "B1": "=vUpper(C1)", "C1": '=vSplit("a b c", " ")',
               "C3": "x"}},
        {"S!A1": None, "S!A2": "X", "S!B1": "#SPILL!", "S!C1": "#SPILL!", "S!C2": None, "S!C3": "x"}, (4, 2, 2)),
    "a spill refused, then free once an old saved spill is gone": (
        # A1 reads B3 first: its row is refused over C3, which C1's saved spill (four long) holds
        {"S": {"A1": "=vUpper(B3)", "C1": ArrayFormula("C1:C4", '=vSplit("a b", " ")'), "C2": "旧2", "C3": "旧3",
               "C4": "旧4", "B3": "=vSort(F3:H3, 1, TRUE)", "F3": "p", "G3": "q", "H3": "r"}},
        {"S!A1": "P", "S!C2": "b", "S!C3": "q", "S!D3": "r", "S!C4": None}, (3, 3, 0)),
    "a spill refused where another one's empty cells lie": (
        # B1's table ends in a row of empty cells, B2:C2, which A2's row would cover
        {"S": {"B1": "=vSort(F1:G2, 1, FALSE)", "F1": "p", "G1": "q", "A2": "=vSort(F4:H4, 1, TRUE)",
               "F4": "u", "G4": "v", "H4": "w", "A3": "=vUpper(C2)"}},
        {"S!A2": "#SPILL!", "S!B1": "p", "S!C1": "q", "S!B2": None, "S!C2": None, "S!A3": None}, (3, 2, 1)),
    "a circle through a spill": (
        {"S": {"A5": '=vSplit(B6 & " x y", " ")', "B6": "=vUpper(A6)", "D1": "=vUpper(B6)"}},
        {"S!A5": "#REF!", "S!B6": "#REF!", "S!A6": None, "S!D1": "#REF!"}, (3, 0, 3)),
    "a circle through a spill and another sheet": (
        {"S": {"A1": '=vSplit(T!A1 & " x y", " ")'}, "T": {"A1": "=vUpper(S!A2)"}},
        {"S!A1": "#REF!", "S!A2": None, "T!A1": "#REF!"}, (2, 0, 2)),
    "a formula reading its own spill": (
        {"S": {"A1": '=vSplit(A2 & " a b", " ")'}},
        {"S!A1": "#REF!", "S!A2": None}, (1, 0, 1)),
}


@pytest.mark.parametrize("case", SHAPES)
def test_a_formula_reads_the_final_values_of_the_cells_a_spill_fills(tmp_path, case):
    sheets, want, counts = SHAPES[case]
    proc, out = run_host(_saved(_book(sheets), tmp_path), tmp_path, env=dict(os.environ, PATH="/usr/bin:/bin"))
    log = proc.stdout + proc.stderr
    values = _values(out)
    assert {cell: values.get(cell) for cell in want} == want, log
    assert _counts(log) == counts, log


def test_a_formula_reading_many_spills_that_land_after_it_is_computed_again_once(tmp_path):
    rows = range(2, 42)
    cells = {"A1": '=vJoin("-", TRUE, C2:C41)'}
    for r in rows:  # each row's table spills over B:C
        cells.update({f"B{r}": f"=vSort(F{r}:G{r}, 1, TRUE)", f"F{r}": f"p{r}", f"G{r}": f"q{r}"})
    proc, out = run_host(_book({"S": cells}), tmp_path, env=dict(os.environ, PATH="/usr/bin:/bin"))
    log = proc.stdout + proc.stderr
    assert _values(out)["S!A1"] == "-".join(f"q{r}" for r in rows), log
    assert log.count("S!A1 重新计算") == 1 and _counts(log) == (41, 41, 0), log


def test_a_book_saved_with_old_spill_values(tmp_path):
    """The spreadsheet saves a spilling formula as an array formula over its spill, and
    the spill's values in its cells: the formula answers anew over them, shorter or
    longer; a formula left to the spreadsheet keeps its spill."""
    wb = _book({"S": {
        "A1": "=vUpper(C2)", "A2": "=vUpper(C4)", "A3": "=vUpper(E3)", "A4": "=vUpper(G2)",
        "C2": "旧2", "C3": "旧3", "C4": "旧4", "E2": "旧",  "G2": 2,
    }})
    ws = wb["S"]
    ws["C1"] = ArrayFormula("C1:C4", '=vSplit("a b c", " ")')  # was four long, is three
    ws["E1"] = ArrayFormula("E1:E2", '=vSplit("p q r", " ")')  # was two long, is three
    ws["G1"] = ArrayFormula("G1:G2", "=SEQUENCE(2)")
    proc, out = run_host(_saved(wb, tmp_path), tmp_path, env=dict(os.environ, PATH="/usr/bin:/bin"))
    log = proc.stdout + proc.stderr
    values = _values(out)
    assert [values[f"S!C{r}"] for r in range(1, 5)] == ["a", "b", "c", None], log
    assert [values[f"S!E{r}"] for r in range(1, 4)] == ["p", "q", "r"], log
    assert [values[f"S!A{r}"] for r in range(1, 5)] == ["B", None, "R", "2"], log
    assert _counts(log) == (7, 6, 0), log
    kept = openpyxl.load_workbook(out)["S"]["G1"].value  # still an array formula over its spill
    assert isinstance(kept, ArrayFormula) and kept.ref == "G1:G2" and values["S!G2"] == 2, kept


SMALL_ENTRY = textwrap.dedent('''
    import xloil as xlo

    @xlo.func
    def t_column(text):
        return text.split(",")

    @xlo.func
    def t_or_na(cells):
        last = cells[-1][0]  # the last cell of a range
        return [["k"], [last if last else xlo.CellError.NA]]

    @xlo.func(command=True)
    def t_type(ctrl):
        xlo.active_worksheet().cell(1, 2).value = "typed"  # C2

    def press(name):
        return xlo.registrations()[name].fn(None)
''')


def test_a_saved_spill_a_command_wrote_into_is_refused_as_typed_over(tmp_path):
    """A command that writes into a saved spill before the formulas are evaluated: its
    value stays and the formula's new spill is refused there (as the spreadsheet refuses
    a spill over a cell typed into); a spill nobody wrote into answers anew."""
    wb = _book({"S": {"C2": "旧2", "C3": "旧3", "E2": "旧"}})
    wb["S"]["C1"] = ArrayFormula("C1:C3", '=t_column("a,b,c")')
    wb["S"]["E1"] = ArrayFormula("E1:E2", '=t_column("p,q")')
    entry = tmp_path / "entry.py"
    entry.write_text(SMALL_ENTRY, encoding="utf-8")
    proc, out = run_host(_saved(wb, tmp_path), tmp_path, "--entry", str(entry), "--command", "t_type",
                         env=dict(os.environ, PATH="/usr/bin:/bin"))
    log = proc.stdout + proc.stderr
    values = _values(out)
    assert [values[c] for c in ("S!C1", "S!C2", "S!C3")] == ["#SPILL!", "typed", "旧3"], log
    assert [values[c] for c in ("S!E1", "S!E2")] == ["p", "q"], log


def test_the_errors_of_a_spill_computed_again_no_longer_count(tmp_path):
    """A1's spill holds #N/A in A2 until C1's spill fills the range it reads (computed
    before, as a range over a spill to come is): the error is said, then said to no longer
    hold, and the run counts none (--strict exits 0)."""
    entry = tmp_path / "entry.py"
    entry.write_text(SMALL_ENTRY, encoding="utf-8")
    wb = _book({"S": {"A1": "=t_or_na(C2:C3)", "C1": '=t_column("a,b,c")'}})
    proc, out = run_host(wb, tmp_path, "--entry", str(entry), "--strict", "--quiet",
                         env=dict(os.environ, PATH="/usr/bin:/bin"))
    log = proc.stdout + proc.stderr
    assert [_values(out)[c] for c in ("S!A1", "S!A2")] == ["k", "c"], log
    assert "S!A2: t_or_na 得到 #N/A" in proc.stderr and "  S!A1：上面它溢出的单元格中的 1 个错误值作废" in proc.stderr
    assert proc.returncode == 0 and _counts(log) == (2, 2, 0) and "另有" not in log, log


@pytest.fixture(scope="module")
def peers(tmp_path_factory):
    files = FileServer(tmp_path_factory.mktemp("files")).start()
    llm = LLMServer(key="sk-test").start()
    llm.answer_to("[列]", [Pause(0.5), "条目一###条目二###条目三"])
    yield files, llm
    files.stop()
    llm.stop()


def _settings(folder, llm):
    import json
    appdata = folder / "appdata"
    (appdata / "xlOil").mkdir(parents=True)
    (appdata / "xlOil" / "config.json").write_text(json.dumps({
        "llm": {"LLM_URL": llm.base_url, "LLM_KEY": "sk-test", "LLM_MODEL_NAME": "m"}}), encoding="utf-8")
    return dict(os.environ, APPDATA=str(appdata), PATH="/usr/bin:/bin")


# cell -> (formula, its value once every spill is final). S!A1 downloads a file whose
# second half the server holds until the readers before the spill have been computed.
ASYNC = {
    # put off behind the download: E1 splits its final value "下载完毕" into E1:E2
    "S!B1": ("=vStrip(E2)", "毕"),  # before the spilling formula, in the row above the cell it reads
    "S!E1": ('=vSplit(A1, "完")', "下载"),
    "S!C3": ("=vStrip(E2)", "毕"),
    "S!C4": ("=vUpper(C3)", "毕"),  # a reader of a reader
    "S!D5": ('=vt_LLM(E2,,"",FALSE,)', "回答：毕"),  # an asynchronous reader
    "T!A1": ("=vStrip(S!E2)", "毕"),  # on a sheet walked after
    # a spill of what E1 spills, one cell long at first, then two
    "S!F1": ("=vUpper(G2)", "X"),
    "S!G1": ('=vSplit(E2 & " x", " ")', "毕"),
    "S!H3": ("=vUpper(G2)", "X"),
    # an asynchronous formula's own spill: three items in A10:A12
    "S!B9": ("=vUpper(A12)", "条目三"),
    "S!A10": ("=vt_LLMGen(X1:X2,3,FALSE,)", "条目一"),
    "S!C10": ("=vUpper(A11)", "条目二"),
    "S!D10": ('=vJoin("-", TRUE, A11:A12)', "条目二-条目三"),
    # a language-model answer split by vSplit
    "S!A20": ('=vt_LLM("甲 乙",,"",FALSE,)', "回答：甲 乙"),
    "S!B20": ('=vSplit(A20, " ")', "回答：甲"),
    "S!C22": ("=vStrip(B21)", "乙"),
}


@pytest.mark.parametrize("jobs", [(), ("--jobs", "1")], ids=["side by side", "one at a time"])
def test_readers_of_spills_of_asynchronous_and_put_off_formulas(peers, tmp_path, jobs):
    files, llm = peers
    held = files.url("/held/4000")
    sheets = {"S": {"A1": f'=vt_Download("{held}","{tmp_path}/held.bin")', "X1": "[列] 水果", "X2": "颜色"},
              "T": {}}
    for cell, (formula, _) in ASYNC.items():
        sheet, coord = cell.split("!")
        sheets[sheet][coord] = formula
    src, out = tmp_path / "in.xlsx", tmp_path / "out.xlsx"
    _book(sheets).save(src)
    files.release.clear()
    proc = subprocess.Popen(host_command(str(src), "--out", str(out), "--timeout", "60", *jobs),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=host_env(_settings(tmp_path, llm)), cwd=tmp_path)
    lines, errors = [], []
    readers = [threading.Thread(target=lambda: lines.extend(proc.stdout), daemon=True),
               threading.Thread(target=lambda: errors.extend(proc.stderr), daemon=True)]
    for reader in readers:
        reader.start()
    try:
        # the readers before the spill was known have been computed (empty): then the download ends
        first = ("S!B1 = ", "S!C3 = ", "T!A1 = ", "S!C10 = ")
        deadline = time.monotonic() + 45
        while not all(any(line.startswith(f) for line in lines) for f in first) and proc.poll() is None \
                and time.monotonic() < deadline:
            time.sleep(0.05)
        files.release.set()
        proc.wait(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    for reader in readers:
        reader.join(10)
    log = "".join(lines + errors)
    assert all(any(line.startswith(f) for line in lines) for f in first), log
    values = _values(out)
    assert {cell: values.get(cell) for cell in ASYNC} == {cell: want for cell, (_, want) in ASYNC.items()}, log
    assert values["S!A1"] == "下载完毕" and values["S!E2"] == "毕", log
    assert _counts(log) == (len(ASYNC) + 1, len(ASYNC) + 1, 0), log
