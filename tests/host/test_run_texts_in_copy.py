"""Whatever text a cell holds, the copy keeps it a text and keeps every other cell: a
function's answer that begins with "=" is saved as a text (never as a live formula of the
copy), and a character an XML part cannot carry (a terminal's colour code, a bell, NUL, a
surrogate standing alone) is saved as the spreadsheet saves it ("_x001B_"), a text that
spells such an escape itself with its "_" escaped. The console shows such characters as
escapes, never raw. Through the installed runner, the answers from a loopback model service."""
import os
import re
import shutil
import sys

import openpyxl
import pytest

from hostrun import ROOT, model_settings, run_host, saved_cells

sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
from llm_server import LLMServer, Reply  # noqa: E402

# the answer of the model service (in the pieces it sends) -> the text its cell holds;
# the cell beside it reads it through vUpper
ANSWERS = {
    "a formula": (['=HYPERLINK("http://127.0.0.1/x","点我")'], '=HYPERLINK("http://127.0.0.1/x","点我")'),
    "a sum": (["=1", "+1"], "=1+1"),
    "a sign": (["-1+2"], "-1+2"),
    "colour codes": (["前\x1b[31m红", "\x1b[0m后"], "前\x1b[31m红\x1b[0m后"),
    "a bell and NUL": (["a\x07b\x00c"], "a\x07b\x00c"),
    "an escape spelled": (["_x001B_ 与 \x1b"], "_x001B_ 与 \x1b"),
    "a carriage return": (["一\r\n二\r三"], "一\r\n二\r三"),
}

# a text cell of the book (as the file stores it) -> the text the cell holds; vStrip and
# vUpper read it
TYPED = {
    "a formula": ('=HYPERLINK("http://127.0.0.1/x","点我")', '=HYPERLINK("http://127.0.0.1/x","点我")'),
    "colour codes": ("前_x001B_[31m红", "前\x1b[31m红"),
    "a lone half": ("前_xD83D_ ", "前\ud83d "),
    "both halves": ("_xD83D__xDE00_", "\U0001F600"),
    "an escape spelled": ("_x005F_x0007_", "_x0007_"),
}

# a typed text sent to the model service (vt_LLM) -> the question the service receives: half
# of an emoji standing alone goes as U+FFFD (as one in an answer comes back), a whole one as it is
ASKED = {
    "a lone half": ("问_xD83D_[lone]", "问\ufffd[lone]"),
    "both halves": ("问_xD83D__xDE00_[pair]", "问\U0001F600[pair]"),
}

_RAW = re.compile("[\x00-\x08\x0b-\x1f\x7f\ud800-\udfff]")


def _console(text):
    """A value's text as the runner's line shows it: on one line, control characters escaped."""
    return re.sub("[\x00-\x08\x0b-\x1f\ud800-\udfff]",
                  lambda m: f"\\x{ord(m.group()):02x}" if ord(m.group()) < 0x100 else f"\\u{ord(m.group()):04x}",
                  text.replace("\n", " "))


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    folder = tmp_path_factory.mktemp("texts")
    with LLMServer(key="sk-test") as server:
        wb = openpyxl.Workbook()
        ws = wb.active
        ws.title = "T"
        for n, (case, (steps, _)) in enumerate(ANSWERS.items(), 1):
            server.answer_to(f"[{n}]", steps)
            ws[f"A{n}"] = f'=vt_LLM("你好[{n}]",,"",FALSE,)'
            ws[f"B{n}"] = f"=vUpper(A{n})"
        for n, (stored, _) in enumerate(TYPED.values(), 1):
            ws[f"D{n}"] = stored
            ws[f"D{n}"].data_type = "s"  # (openpyxl writes it as it is: the file's own form)
            ws[f"E{n}"] = f"=vStrip(D{n})"
            ws[f"F{n}"] = f"=vUpper(D{n})"
        for n, (stored, asked) in enumerate(ASKED.values(), 1):
            server.answer_to(asked[-6:], ["收到"])
            ws[f"J{n}"] = stored
            ws[f"J{n}"].data_type = "s"
            ws[f"K{n}"] = f'=vt_LLM(J{n},,"",FALSE,)'
        ws["H1"] = '=vUpper("abc")'
        server.answer_to("[refused]", Reply(400, "bad \x1b[31mrequest\x1b[0m\x07 here"))  # the service's own words
        ws["H2"] = '=vt_LLM("你好[refused]",,"",FALSE,)'
        proc, out = run_host(wb, folder, "--timeout", "60", env=model_settings(folder, server.base_url))
        asked = [next(m["content"] for m in body["messages"] if m["role"] == "user") for body in server.requests]
    again = folder / "again"
    again.mkdir()
    shutil.copy(out, again / "in.xlsx")
    proc_again, out_again = run_host(str(again / "in.xlsx"), again)
    return proc, saved_cells(out, "T"), proc_again, saved_cells(out_again, "T"), asked


def test_the_copy_is_written_with_every_cell(run):
    proc, cells, proc_again, again, _ = run
    formulas = len(ANSWERS) * 2 + len(TYPED) * 2 + len(ASKED) + 2
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-2000:]
    assert f"共 {formulas} 个公式：{formulas - 1} 个已计算，1 个得到错误值" in proc.stdout, proc.stdout[-2000:]
    assert cells["H1"] == ("inlineStr", None, "ABC")
    # a refusal in the service's words that hold colour codes: said with them escaped
    assert cells["H2"] == ("e", None, "#VALUE!")
    assert "bad \\x1b[31mrequest\\x1b[0m\\x07 here" in proc.stderr, proc.stderr[-2000:]
    assert proc_again.returncode == 0, proc_again.stdout[-2000:] + proc_again.stderr[-2000:]
    # nothing either run printed would drive a terminal
    for said in (proc.stdout, proc.stderr, proc_again.stdout, proc_again.stderr):
        assert _RAW.search(said) is None, [line for line in said.splitlines() if _RAW.search(line)]


@pytest.mark.parametrize("case", ANSWERS)
def test_an_answer_stays_a_text(run, case):
    proc, cells, _, again, _ = run
    n = list(ANSWERS).index(case) + 1
    text = ANSWERS[case][1]
    assert cells[f"A{n}"] == ("inlineStr", None, text)
    assert cells[f"B{n}"] == ("inlineStr", None, text.upper())
    assert again[f"A{n}"] == cells[f"A{n}"] and again[f"B{n}"] == cells[f"B{n}"]  # read back as it was
    assert f"T!B{n} = {_console(text.upper())}" in proc.stdout.splitlines(), proc.stdout[-3000:]


@pytest.mark.parametrize("case", TYPED)
def test_a_typed_text_and_what_reads_it_stay_texts(run, case):
    proc, cells, _, again, _ = run
    n = list(TYPED).index(case) + 1
    text = TYPED[case][1]
    assert cells[f"D{n}"] == ("inlineStr", None, text)
    assert cells[f"E{n}"] == ("inlineStr", None, text.strip())
    assert cells[f"F{n}"] == ("inlineStr", None, text.upper())
    assert all(again[f"{col}{n}"] == cells[f"{col}{n}"] for col in "DEF")
    assert f"T!F{n} = {_console(text.upper())}" in proc.stdout.splitlines(), proc.stdout[-3000:]


@pytest.mark.parametrize("case", ASKED)
def test_a_typed_text_is_asked_with_whole_characters(run, case):
    proc, cells, _, _, asked = run
    n = list(ASKED).index(case) + 1
    assert ASKED[case][1] in asked, asked
    assert cells[f"K{n}"] == ("inlineStr", None, "收到"), proc.stderr[-2000:]
