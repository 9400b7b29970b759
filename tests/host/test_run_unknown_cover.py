"""What a formula that was not computed leaves unknown, through the installed runner as a
user starts it, against loopback services that count what they receive. A formula not
computed (one its book lacks a value for, one that reads such a cell, one the time-out
stopped before its answer) leaves unknown the cells its answer may cover: the empty cells
of the block its function declares, below and right of it, up to the first cell that
holds something (a typed value, another formula). A formula left to the spreadsheet
covers what the book stores it as: an ordinary formula its own cell, whatever it calls;
an array formula of the old kind its saved block; a dynamic array as far as its answer
reaches, decided before any call is made. A formula that reads them is not computed
either, its reason names that formula, and nothing is sent from them; a formula that
answered with an error value covers only its own cell. The reason of a formula that
reads many cells without a value counts them and names the first ones; a mistake that
no value can mend (ranges of different sizes) is said first; and many readers of one
missing value are said on the console once, together."""
import json
import os
import re
import shutil
import sys
import zipfile
import threading

import openpyxl
import pandas as pd
import pytest
import xlsxwriter
from openpyxl.workbook.defined_name import DefinedName
from openpyxl.worksheet.formula import ArrayFormula

from hostrun import ROOT, book_saved_by, problems, run_host, sheets_book

sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
from file_server import FileServer  # noqa: E402
from llm_server import Hold, LLMServer  # noqa: E402
from smtp_server import SMTPServer  # noqa: E402

SENDER, CODE = "me@test.example", "code"


@pytest.fixture(scope="module")
def peers(tmp_path_factory):
    files = FileServer(tmp_path_factory.mktemp("files")).start()
    llm = LLMServer(key="sk-test").start()  # its demo answer echoes the prompt
    held = threading.Event()  # never set: the service answers "[慢]" only once the client hangs up
    llm.answer_to("[慢]", [Hold(held)])
    mail = SMTPServer(user=SENDER, password=CODE, folder=str(tmp_path_factory.mktemp("smtp"))).start()
    yield files, llm, mail
    held.set()
    files.stop()
    llm.stop()
    mail.stop()


def _env(folder, llm, mail):
    appdata = folder / "appdata"
    (appdata / "xlOil").mkdir(parents=True, exist_ok=True)
    (appdata / "xlOil" / "config.json").write_text(json.dumps({
        "llm": {"LLM_URL": llm.base_url, "LLM_KEY": "sk-test", "LLM_MODEL_NAME": "m"},
        "mail": {"MAIL_SENDER": SENDER, "MAIL_PASSWORD": CODE, "MAIL_SMTP_SERVER": "127.0.0.1"}}), encoding="utf-8")
    return dict(os.environ, APPDATA=str(appdata), PATH="/usr/bin:/bin", VANTOR_SMTP_PORT=str(mail.port),
                VANTOR_SMTP_CAFILE=mail.ca_file)


def _prompts(llm, since):
    return [next(m["content"] for m in body["messages"] if m["role"] == "user") for body in llm.requests[since:]]


def _write(path, writer, sheets, more=None):
    """A book of `sheets` ({sheet: {coordinate: value or formula}}) as `writer` writes it:
    xlsxwriter (a value 0 beside each formula, the book marked to be fully recomputed on
    opening) or openpyxl (no values); `more(book)` adds to the writer's book before it is
    saved."""
    if writer == "xlsxwriter":
        wb = xlsxwriter.Workbook(path)
        for name, cells in sheets.items():
            ws = wb.add_worksheet(name)
            for coord, value in cells.items():
                ws.write(coord, value)
        if more is not None:
            more(wb)
        wb.close()
        return
    wb = sheets_book(sheets)
    if more is not None:
        more(wb)
    wb.save(path)


# A2 is the spreadsheet's to compute (=A1*2 fills its own cell: it covers nothing else), C1
# reads it, so C1 is not computed, and D1, C2 and D2 are what its sorted table would cover
# (the block of the range it sorts); H1 is
# the spreadsheet's too, stored as an ordinary formula: one value in H1, whatever it calls;
# M1 (a sum) covers M1 only.
COVERED = {"A1": 5, "A2": "=A1*2", "B1": "b", "B2": "a", "C1": "=vSort(A1:B2,2,TRUE)",
           "H1": '=IFERROR(vSort(B1:B2,1,TRUE),"")', "K1": '=vRegexExtract("abc","(")', "M1": "=SUM(A1:B2)"}
# reader -> (formula, the formula its reason names, what it holds when it is computed);
# those on T (after S) and R (before it) are written T!F1
READERS = {
    "F1": ("=vUpper(D2)", "S!C1", None),
    "F2": ('=vJoin("+",TRUE,D:D)', "S!C1", None),
    "F3": ('=vt_LLM("客户："&D2,,,FALSE,)', "S!C1", None),  # a request: never sent
    "F4": ("=vt_LLM(D2,,,FALSE,)", "S!C1", None),
    "F5": ("=vSort(D2:E3,1,TRUE)", "S!C1", None),  # the block its spill would fill
    "F6": ("=vUpper(C1)", "S!C1", None),  # the formula itself
    "F7": ('=vLower("Q"&H2)', None, "q"),
    "T!F1": ("=vUpper(S!D2)", "S!C1", None),  # on another sheet
    "R!A1": ('=vJoin("+",TRUE,S!D2:E3)', "S!C1", None),  # on a sheet before it: computed first, then again
    "G1": ("=vUpper(B1)", None, "B"),  # outside what they may cover
    "G2": ('=vLower("Q"&A3)', None, "q"),  # below =A1*2, which fills its own cell
    "G3": ('=vLower("Q"&K2)', None, "q"),  # below an error value, which covers its own cell only
    "G4": ('=vLower("Q"&M2)', None, "q"),  # below a sum of a range, one value
}


@pytest.fixture(scope="module", params=["xlsxwriter", "openpyxl"])
def covered(request, peers, tmp_path_factory):
    files, llm, mail = peers
    folder = tmp_path_factory.mktemp("covered")
    sheets = {"R": {}, "S": dict(COVERED), "T": {}}
    for coord, (formula, *_) in READERS.items():
        sheet, _, cell = coord.rpartition("!")
        sheets[sheet or "S"][cell] = formula
    _write(str(folder / "book.xlsx"), request.param, sheets)
    asked = len(llm.requests)
    proc, out = run_host(folder / "book.xlsx", folder, "--timeout", "60", env=_env(folder, llm, mail))
    return proc, openpyxl.load_workbook(out), _prompts(llm, asked)


@pytest.mark.parametrize("reader", READERS)
def test_a_formula_reading_what_a_formula_not_computed_may_cover_is_not_computed(covered, reader):
    proc, wb, prompts = covered
    formula, named, value = READERS[reader]
    sheet, _, coord = reader.rpartition("!")
    cell = wb[sheet or "S"][coord]
    said = cell.comment.text if cell.comment else ""  # (the console says many readers of one cause together)
    if named is None:
        assert "没有计算" not in said and cell.value == value, (formula, cell.value, said)
        return
    assert cell.value == formula and "未计算" in said, (cell.value, said)
    assert "没有计算" in said and f"{named} 的公式" in said, (formula, said)
    assert not [p for p in prompts if "客户" in p], prompts  # nothing is sent from them


# Behind a call that the time-out stops (a download, a model's answer), a list split from
# it (B1) and its readers (a mail, a request, a formula that only works out its value).
STOPPED = {
    "a download": '=vt_Download("{slow}","{tmp}/x.bin")',
    "a model's answer": '=vt_LLM("[慢]",,"",FALSE,)',
}
BEHIND = {"B1": '=vSplit(A1,"完")', "C3": '=vt_Mail("主题",B2,"to@test.example")',
          "C4": '=vt_LLM("问"&B2,,,FALSE,)', "C5": "=vUpper(B2)"}


@pytest.mark.parametrize("source", STOPPED)
def test_nothing_is_sent_from_what_a_formula_stopped_by_the_time_out_may_cover(peers, tmp_path, source):
    files, llm, mail = peers
    asked, mailed = len(llm.requests), len(mail.messages)
    wb = sheets_book({"S": {"A1": STOPPED[source].format(slow=files.url("/slow/1000?10"), tmp=tmp_path), **BEHIND}})
    proc, out = run_host(wb, tmp_path, "--timeout", "2", env=_env(tmp_path, llm, mail))
    log = proc.stdout + proc.stderr
    assert len(mail.messages) == mailed, log
    assert not [p for p in _prompts(llm, asked) if p.startswith("问")], log
    copy = openpyxl.load_workbook(out)["S"]
    for coord, formula in BEHIND.items():  # each keeps its formula, its reason in its note
        said = copy[coord].comment.text if copy[coord].comment else ""
        assert copy[coord].value == formula and "未计算" in said, (coord, copy[coord].value, log)
        assert "没有计算" in said and "S!A1" in said and "--timeout" in said, (coord, said)
        assert coord == "B1" or "S!B1 的公式" in said, (coord, said)
    assert f"其中 {len(BEHIND)} 个读的单元格的公式被 --timeout 停止" in proc.stdout.strip().splitlines()[-1], log


# The reasons of cells a book lacks: book cells -> (reader, what its reason (or error) says).
LACKING = {
    "a range of three formulas without values": (
        {"A1": 1, **{f"B{r}": f"=A{r}*2" for r in (1, 2, 3)}, "D1": '=vJoin("+",TRUE,B1:B3)'},
        "D1", ["共有 3 个没有可用的值（S!B1、S!B2、S!B3）", "或在 S!B1、S!B2、S!B3 写上它们的值"]),
    "a whole column of them, beyond the first few": (
        {"A1": 1, **{f"B{r}": f"=A{r}*2" for r in range(1, 9)}, "D1": '=vJoin("+",TRUE,B:B)'},
        "D1", ["共有 8 个没有可用的值（S!B1、S!B2、S!B3、S!B4、S!B5 等）", "或在 S!B1、S!B2、S!B3、S!B4、S!B5 等单元格写上"]),
    "ranges of different sizes": (
        {"A1": 1, "A2": 2, **{f"B{r}": f"=A{r}*2" for r in (1, 2, 3)}, "D1": '=vMaxIfs(B1:B3,A1:A2,">0")'},
        "D1", ["#VALUE!", "（B1:B3", "（A1:A2"]),
}


@pytest.mark.parametrize("case", LACKING)
def test_the_reason_counts_the_cells_without_a_value(tmp_path, case):
    cells, reader, wanted = LACKING[case]
    proc, out = run_host(sheets_book({"S": cells}), tmp_path)
    said = problems(proc).get(reader, "")
    cell = openpyxl.load_workbook(out)["S"][reader]
    shown = f"{cell.value} {said}"
    assert all(w in shown for w in wanted), (shown, wanted)
    if "#VALUE!" in wanted:  # said as the mistake it is, not as a value to wait for
        assert "没有计算" not in said and "大小" in said, said


@pytest.mark.parametrize("quiet", [False, True])
def test_many_readers_of_one_missing_value_are_said_once(tmp_path, quiet):
    readers = 60
    cells = {"A1": 1, "B1": "=A1*2", **{f"D{r}": "=vAmountCN(B$1)" for r in range(1, readers + 1)}}
    proc, out = run_host(sheets_book({"S": cells}), tmp_path, *(["--quiet"] if quiet else []))
    lines = [ln for ln in proc.stderr.splitlines() if "S!B1" in ln]
    assert len(lines) <= 4, proc.stderr
    together = [ln for ln in lines if ln.startswith("vantorhost：另有")]
    assert len(together) == 1 and re.search(r"另有 (\d+) 个公式", together[0]), proc.stderr
    said = len(lines) - 1 + int(re.search(r"另有 (\d+) 个公式", together[0]).group(1))
    assert said == readers and "S!D4、S!D5" in together[0], together
    copy = openpyxl.load_workbook(out)["S"]
    for r in (1, readers):  # each cell's note keeps its own reason
        assert "S!B1" in copy[f"D{r}"].comment.text and "未计算" in copy[f"D{r}"].comment.text
    assert f"其中 {readers} 个读的单元格没有保存的值" in proc.stdout.strip().splitlines()[-1], proc.stdout


# Formulas left to the spreadsheet that the book holds no value for, each in row 1 of sheet
# F (every second column), read by formulas on sheet T (walked after F) below it and on sheet
# R (walked before F) right of it. An ordinary formula gives one value in its own cell,
# whatever functions it calls:
ORDINARY = ('=vUpper(TRIM(A20))', '=IFERROR(vUpper(A20),"")', '=LEN(vStrip(A20))', '=IF(vIsEmail(A20),1,0)',
            '=IFERROR(INDEX(价格!B:B,MATCH(A20,价格!A:A,0)),"")', '=INDEX(A20:B22,1,1)',
            '=CHOOSE(WEEKDAY(A23),"一","二","三","四","五","六","日")', '=OFFSET(A20,1,0)', '=INDIRECT("A20")',
            '=LET(x,A20,x)', '=NETWORKDAYS(A23,A24)', '=TRIMMEAN(B20:B22,0.2)', '=GEOMEAN(B20:B22)',
            '=IF(B20>0,B20,#N/A)', '=税率*B20', '=IFERROR(INDEX(E:E,ROW()),"")')
# the new array functions: openpyxl stores them as ordinary formulas (one value), xlsxwriter
# as dynamic arrays (as far as the answer reaches)
ARRAY_MAKERS = ('=SORT(A20:A22)', '=UNIQUE(A20:A22)', '=FILTER(A20:A22,B20:B22>1)', '=XLOOKUP("乙",A20:A22,B20:B22)')
_AROUND = '=IFERROR(vSort(A20:B22,1,TRUE),"")'
_DATA = {"A20": "甲", "A21": "乙", "A22": "丙", "B20": 1, "B21": 2, "B22": 3, "A23": 45292, "A24": 45300, "A30": 0.1}


def _col(i):
    return openpyxl.utils.get_column_letter(i)


def _stored_readers():
    """reader (on R, or T) -> (formula, the formula cell its reason names by writer (None: computed))."""
    readers = {}
    for i, text in enumerate(ORDINARY + ARRAY_MAKERS):
        col = 2 + 2 * i
        spills = {"openpyxl": None, "xlsxwriter": f"F!{_col(col)}1" if text in ARRAY_MAKERS else None}
        readers[f"T!A{i + 1}"] = (f'=vLower("Q"&F!{_col(col)}2)', spills)  # below it
        readers[f"B{i + 1}"] = (f'=vLower("Q"&F!{_col(col + 1)}1)', spills)  # right of it
    # an array formula of the old kind over BA1:BA3 (both writers): its block, and no further
    block = {w: "F!BA1" for w in ("openpyxl", "xlsxwriter")}
    readers.update({"C1": ('=vLower("Q"&F!BA3)', block), "C2": ('=vLower("Q"&F!BA4)', dict.fromkeys(block)),
                    "C3": ('=vLower("Q"&F!BB1)', dict.fromkeys(block))})
    # a dynamic array xlsxwriter writes at BD1: as far as it reaches, but a spill over the
    # typed BD5 is refused (#SPILL!): not to BD6, nor to BE9 (its block would hold BD5)
    dynamic = {"openpyxl": None, "xlsxwriter": "F!BD1"}
    readers.update({"C4": ('=vLower("Q"&F!BD4)', dynamic), "C5": ('=vLower("Q"&F!BE4)', dynamic),
                    "C6": ('=vLower("Q"&F!BD6)', dict.fromkeys(dynamic)),
                    "C7": ('=vLower("Q"&F!BE9)', dict.fromkeys(dynamic))})
    # a formula around a published call that may spill, at BG1: stored as an ordinary formula by
    # openpyxl (one value), as a dynamic array by xlsxwriter (write_dynamic_array_formula)
    readers["C8"] = ('=vLower("Q"&F!BG2)', {"openpyxl": None, "xlsxwriter": "F!BG1"})
    # a dynamic array at BI1 (xlsxwriter), the typed BI500 far below it
    readers.update({"C9": ('=vLower("Q"&F!BI400)', {"openpyxl": None, "xlsxwriter": "F!BI1"}),
                    "C10": ('=vLower("Q"&F!BI600)', dict.fromkeys(dynamic))})
    # requests: from a cell no stored array reaches (sent with the part it reads, empty), and
    # from a cell a dynamic array may cover (never sent)
    sort = f"F!{_col(2 + 2 * len(ORDINARY))}2"
    readers.update({"D1": ('=vt_LLM("订单："&F!B2,,,FALSE,)', dict.fromkeys(dynamic)),
                    "D2": (f'=vt_LLM("客户："&{sort},,,FALSE,)', {"openpyxl": None, "xlsxwriter": sort[:-1] + "1"})})
    return readers


STORED_READERS = _stored_readers()


def _stored_book(path, writer):
    formulas = {f"{_col(2 + 2 * i)}1": text for i, text in enumerate(ORDINARY + ARRAY_MAKERS)}
    readers = {"R": {}, "T": {}}
    for coord, (formula, _) in STORED_READERS.items():
        sheet, _, cell = coord.rpartition("!")
        readers[sheet or "R"][cell] = formula
    sheets = {"R": readers["R"], "F": {**_DATA, **formulas}, "T": readers["T"], "价格": {"A1": "甲", "B1": 3}}

    def arrays(wb):  # an array formula of the old kind (both), a dynamic array (xlsxwriter), a name
        if writer == "xlsxwriter":
            sheet = wb.get_worksheet_by_name("F")
            sheet.write("BD5", "手填")
            sheet.write_array_formula("BA1:BA3", "{=A20:A22}")
            sheet.write_dynamic_array_formula("BD1", "=LEN(A20:A22)")
            sheet.write_dynamic_array_formula("BG1", _AROUND)
            sheet.write_dynamic_array_formula("BI1", "=LEN(A20:A22)")
            sheet.write("BI500", "手填")
            wb.define_name("税率", "=F!$A$30")
        else:
            wb["F"]["BA1"] = ArrayFormula("BA1:BA3", "=A20:A22")
            wb["F"]["BG1"] = _AROUND
            wb.defined_names["税率"] = DefinedName("税率", attr_text="F!$A$30")
    _write(path, writer, sheets, arrays)


@pytest.fixture(scope="module", params=["openpyxl", "xlsxwriter"])
def stored(request, peers, tmp_path_factory):
    files, llm, mail = peers
    folder = tmp_path_factory.mktemp("stored")
    _stored_book(str(folder / "book.xlsx"), request.param)
    asked = len(llm.requests)
    proc, out = run_host(folder / "book.xlsx", folder, "--timeout", "60", env=_env(folder, llm, mail))
    return request.param, proc, openpyxl.load_workbook(out), _prompts(llm, asked), out


@pytest.mark.parametrize("reader", STORED_READERS)
def test_a_formula_left_to_the_spreadsheet_covers_what_the_book_stores_it_as(stored, reader):
    writer, proc, book, prompts, _ = stored
    formula, named = STORED_READERS[reader]
    named = named[writer]
    sheet, _, coord = reader.rpartition("!")
    cell = book[sheet or "R"][coord]
    said = cell.comment.text if cell.comment else ""
    if named is None:
        assert "没有计算" not in said and cell.value not in (None, formula), (formula, cell.value, said)
        if "vLower" in formula:
            assert cell.value == "q", (formula, cell.value, said)
        return
    assert cell.value == formula and "没有计算" in said and f"{named} 的公式" in said, (formula, cell.value, said)


def test_nothing_is_sent_from_a_cell_a_stored_array_may_cover(stored):
    writer, proc, book, prompts, _ = stored
    assert [p for p in prompts if p.startswith("订单")] == ["订单："], prompts  # (empty below an ordinary formula)
    assert [p for p in prompts if p.startswith("客户")] == (["客户："] if writer == "openpyxl" else []), prompts


def test_the_copy_stores_each_array_formula_as_the_book_did(stored, peers, tmp_path):
    """The copy keeps a dynamic array one (its cell's mark and the book's metadata), an array
    formula of the old kind its block: run again, it leaves unknown what the book did."""
    writer, _, book, _, out = stored
    files, llm, mail = peers
    again = tmp_path / "again.xlsx"
    shutil.copyfile(out, again)
    asked = len(llm.requests)
    proc, out2 = run_host(again, tmp_path, "--timeout", "60", env=_env(tmp_path, llm, mail))
    copy = openpyxl.load_workbook(out2)
    for reader, (formula, named) in STORED_READERS.items():
        sheet, _, coord = reader.rpartition("!")
        cell = copy[sheet or "R"][coord]
        said = cell.comment.text if cell.comment else ""
        if named[writer] is None:
            assert cell.value == book[sheet or "R"][coord].value and "没有计算" not in said, (reader, cell.value, said)
        else:
            assert cell.value == formula and f"{named[writer]} 的公式" in said, (reader, cell.value, said)
    assert _prompts(llm, asked) == [], proc.stdout + proc.stderr
    with zipfile.ZipFile(out2) as z:  # (only sheet F holds array formulas)
        marked = {at for name in z.namelist() if name.startswith("xl/worksheets/sheet")
                  for at in re.findall(r'<c r="([A-Z]+[0-9]+)"[^>]* cm="1"', z.read(name).decode())}
    makers = {f"{_col(2 + 2 * (len(ORDINARY) + i))}1" for i in range(len(ARRAY_MAKERS))}
    assert marked == ({"BD1", "BG1", "BI1"} | makers if writer == "xlsxwriter" else set()), marked


def _orders(path, rows):
    """An order sheet as a program writes it with pandas (through xlsxwriter): the usual
    price lookup beside each order, notes typed in E with gaps, and `rows` rows of a lookup
    by the row's number in G with a published formula beside them in J."""
    orders = pd.DataFrame({"商品": ["苹果", "梨", "苹果", "桃", "梨"],
                           "价格": [f'=IFERROR(INDEX(价格!B:B,MATCH(B{r},价格!A:A,0)),"")' for r in range(2, 7)],
                           "数量": [1, 2, 3, 4, 5], "备注": [None, "加急", None, "自提", None]})
    rows_of = pd.DataFrame({"G": [f'=IFERROR(INDEX(E:E,ROW()),"")' for _ in range(rows)], "H": [None] * rows,
                            "I": [None] * rows, "J": [f"=vUpper(H{r})" for r in range(2, rows + 2)]})
    with pd.ExcelWriter(path, engine="xlsxwriter") as book:
        pd.DataFrame({"名称": ["苹果", "梨"], "单价": [3, 4]}).to_excel(book, sheet_name="价格", index=False)
        orders.to_excel(book, sheet_name="订单", index=False, startcol=1)
        rows_of.to_excel(book, sheet_name="订单", index=False, startcol=6)
        pd.DataFrame({"合计": ['=vJoin("、",TRUE,订单!E2:E6)']}).to_excel(book, sheet_name="分析", index=False)


def test_readers_beside_ordinary_lookups_of_an_order_sheet_are_computed(tmp_path):
    rows = 300
    _orders(str(tmp_path / "orders.xlsx"), rows)
    proc, out = run_host(tmp_path / "orders.xlsx", tmp_path, "--quiet")
    book = openpyxl.load_workbook(out)
    assert book["分析"]["A2"].value == "加急、自提", proc.stderr
    computed = [r for r in range(2, rows + 2) if not book["订单"][f"J{r}"].comment
                or "没有计算" not in book["订单"][f"J{r}"].comment.text]
    assert len(computed) == rows, proc.stderr[:2000]
    assert not proc.stderr.strip(), proc.stderr[:2000]  # nothing to say of them


# The block a formula not computed may cover stops at the block its function declares and
# at the first cell that holds something. Book cells (sheet S) -> readers on R (walked
# before S): reader -> (formula, the formula cell its reason names, or None and its value).
BLOCKS = {"A1": "=Z1*2", "B1": '=vSplit(A1,",")', "B3": "手填",  # A1 has no value: B1 not computed
          "A11": 5, "A12": "=A11*2", "B11": "b", "B12": "a", "C11": "=vSort(A11:B12,2,TRUE)",
          "H1": '=vt_LLMGen("[慢]",3,FALSE,)', "J1": '=vt_LLMGen("[慢]",K1,FALSE,)', "K1": 3,
          "L1": '=vt_LLMGen("[慢]",9,FALSE,)', "L4": "手填"}
BLOCK_READERS = {
    "A1": ('=vLower("Q"&S!B5)', None, "q"), "A2": ('=vJoin("+",TRUE,S!B4:B9)', None, ""),
    "A3": ("=vUpper(S!B2)", "S!B1", None),
    "A4": ('=vLower("Q"&S!C13)', None, "q"), "A5": ('=vLower("Q"&S!E11)', None, "q"),
    "A6": ('=vLower("Q"&S!D14)', None, "q"), "A7": ('=vLower("Q"&S!C19)', None, "q"),
    "A8": ("=vUpper(S!D12)", "S!C11", None),
    "A9": ('=vLower("Q"&S!H9)', None, "q"), "A10": ("=vUpper(S!H3)", "S!H1", None),
    "A11": ('=vLower("Q"&S!J9)', None, "q"), "A12": ("=vUpper(S!J3)", "S!J1", None),  # the count a typed cell holds
    "A13": ('=vLower("Q"&S!L6)', None, "q"), "A14": ("=vUpper(S!L3)", "S!L1", None),  # up to the typed L4
}


@pytest.fixture(scope="module", params=["openpyxl", "xlsxwriter"])
def blocks(request, peers, tmp_path_factory):
    files, llm, mail = peers
    folder = tmp_path_factory.mktemp("blocks")
    sheets = {"R": {coord: formula for coord, (formula, *_) in BLOCK_READERS.items()}, "S": BLOCKS}
    _write(str(folder / "book.xlsx"), request.param, sheets)
    proc, out = run_host(folder / "book.xlsx", folder, "--timeout", "3", env=_env(folder, llm, mail))
    return proc, openpyxl.load_workbook(out)["R"]


@pytest.mark.parametrize("reader", BLOCK_READERS)
def test_a_block_stops_at_a_cell_that_holds_something_and_at_its_declared_size(blocks, reader):
    proc, sheet = blocks
    formula, named, value = BLOCK_READERS[reader]
    cell = sheet[reader]
    said = cell.comment.text if cell.comment else ""
    if named is None:
        assert "没有计算" not in said and (cell.value or "") == value, (formula, cell.value, said)
        return
    assert cell.value == formula and "没有计算" in said and f"{named} 的公式" in said, (formula, cell.value, said)


# Books a spreadsheet saved (LibreOffice: tests/host/books/make_books.py): the formulas it
# computes hold their values, an array formula of the old kind its block's values.
# book -> (run options, {reader: its value, or the formula cell its reason names ("S!…")}).
SAVED = {
    "stored": ((), {"R!A1": "张三", "R!A2": "q", "S!B1": "X", "S!C1": "王五、张三、李四", "S!J1": "张三", "S!J2": ""}),
    "blocks": (("--timeout", "3"), {"S!F1": "S!A1", "S!F2": "q", "S!F3": "q", "S!F4": "S!D1"}),
}


@pytest.mark.parametrize("book", SAVED)
def test_a_book_saved_by_a_spreadsheet_is_read_as_it_stores_each_formula(peers, tmp_path, book):
    files, llm, mail = peers
    options, readers = SAVED[book]
    asked = len(llm.requests)
    proc, out = run_host(book_saved_by(book, tmp_path), tmp_path, *options, env=_env(tmp_path, llm, mail))
    copy = openpyxl.load_workbook(out)
    for reader, want in readers.items():
        sheet, _, coord = reader.partition("!")
        cell = copy[sheet][coord]
        said = cell.comment.text if cell.comment else ""
        if want.startswith("S!"):
            assert "没有计算" in said and f"{want} 的公式" in said, (reader, cell.value, said)
        else:
            assert "没有计算" not in said and (cell.value or "") == want, (reader, cell.value, said)
    if book == "stored":  # a request from an empty cell below an ordinary formula: sent as it is
        assert [p for p in _prompts(llm, asked) if p.startswith("客户")] == ["客户："], proc.stdout + proc.stderr
