"""What a formula that was not computed leaves unknown, through the installed runner as a
user starts it, against loopback services that count what they receive. A formula not
computed (one its book lacks a value for, one that reads such a cell, one the time-out
stopped before its answer) leaves unknown the cells its answer may cover: the empty cells
below and right of it that no other formula's cell cuts off. A formula that reads them
is not computed either, its reason names that formula, and nothing is sent from them;
a formula that answered with an error value covers only its own cell. The reason of a
formula that reads many cells without a value counts them and names the first ones; a
mistake that no value can mend (ranges of different sizes) is said first; and many
readers of one missing value are said on the console once, together."""
import json
import os
import re
import sys
import threading

import openpyxl
import pytest
import xlsxwriter

from hostrun import ROOT, problems, run_host, sheets_book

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


def _write(path, writer, sheets):
    """A book of `sheets` ({sheet: {coordinate: value or formula}}) as `writer` writes it:
    xlsxwriter (a value 0 beside each formula, the book marked to be fully recomputed on
    opening) or openpyxl (no values)."""
    if writer == "xlsxwriter":
        wb = xlsxwriter.Workbook(path)
        for name, cells in sheets.items():
            ws = wb.add_worksheet(name)
            for coord, value in cells.items():
                ws.write(coord, value)
        wb.close()
        return
    sheets_book(sheets).save(path)


# A2 is the spreadsheet's to compute (=A1*2 fills its own cell: it covers nothing else), C1
# reads it, so C1 is not computed, and D1:E2 are what its sorted table would cover; H1 is
# the spreadsheet's too, and its answer (a table) may cover H2; M1 (a sum) covers M1 only.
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
    "F7": ("=vUpper(H2)", "S!H1", None),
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
