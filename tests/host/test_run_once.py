"""Formulas whose call reaches beyond the run (a request to a language model, a mail, a
download, a scheduled notice, speech, a chart page, a picture), through the installed
runner as a user starts it, against loopback services that count what they receive:
each is made once, from the final values of the cells it reads, however late the spills
that fill those cells land (behind a model's answer or a download, a spill of such a
spill, a spill the book was saved with that shrinks first, a spill of another call that
reaches out) and wherever it stands in the walk. A formula that only works out its value
may still be computed again, and says so only when it was computed before. A call
stopped by the time-out keeps its slot of --jobs while its request is still in flight. One
that reads an error value (a list refused with #SPILL!, over a typed cell or past the sheet's
edge) is not made: it gets that error, as the spreadsheet passes an error on."""
import email.header
import json
import os
import re
import subprocess
import sys
import threading
import time

import openpyxl
import pytest
from openpyxl.worksheet.formula import ArrayFormula

from hostrun import ROOT, host_command, host_env, run_host

sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
from file_server import FileServer  # noqa: E402
from llm_server import Hold, LLMServer, Pause  # noqa: E402
from smtp_server import SMTPServer  # noqa: E402
from voice import counting_voice, spoken  # noqa: E402

CITIES = ("北京", "上海", "广州", "深圳", "杭州", "南京", "成都", "重庆", "武汉", "西安")
SUMMARY = re.compile(r"共 (\d+) 个公式：(\d+) 个已计算，(\d+) 个得到错误值")
SENDER, CODE = "me@test.example", "code"


@pytest.fixture(scope="module")
def peers(tmp_path_factory):
    served = tmp_path_factory.mktemp("files")
    from PIL import Image
    Image.new("RGB", (8, 8), "red").save(served / "p.png")  # a picture a cell shows from the web
    files = FileServer(served).start()
    llm = LLMServer(key="sk-test").start()
    llm.answer_to("[来源]", [Pause(0.5), "甲 20"])  # a model's answer that spills once split
    llm.answer_to("[生成]", [Pause(0.3), "甲###20"])
    llm.answer_to("[城市]", [Pause(0.3), "，".join(CITIES)])
    llm.answer_to("[周报]", [Pause(0.3), "本周 完成三件事"])
    mail = SMTPServer(user=SENDER, password=CODE, folder=str(tmp_path_factory.mktemp("smtp"))).start()
    yield files, llm, mail
    files.stop()
    llm.stop()
    mail.stop()


def _env(folder, llm, mail, path="/usr/bin:/bin"):
    appdata = folder / "appdata"
    (appdata / "xlOil").mkdir(parents=True)
    (appdata / "xlOil" / "config.json").write_text(json.dumps({
        "llm": {"LLM_URL": llm.base_url, "LLM_KEY": "sk-test", "LLM_MODEL_NAME": "m"},
        "mail": {"MAIL_SENDER": SENDER, "MAIL_PASSWORD": CODE, "MAIL_SMTP_SERVER": "127.0.0.1"}}), encoding="utf-8")
    return dict(os.environ, APPDATA=str(appdata), PATH=path, VANTOR_SMTP_PORT=str(mail.port),
                VANTOR_SMTP_CAFILE=mail.ca_file, VANTOR_SPEECH_REALTIME="0")


def _book(cells, arrays=()):
    """A book of sheet S (and of T, for the cells written T!A1)."""
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "S"
    for coord, value in cells.items():
        sheet, _, cell = coord.rpartition("!")
        if sheet and sheet not in wb.sheetnames:
            wb.create_sheet(sheet)
        (wb[sheet] if sheet else ws)[cell] = value
    for coord, (ref, text) in dict(arrays).items():
        ws[coord] = ArrayFormula(ref, text)
    return wb


def _run(cells, tmp_path, llm, mail, **fill):
    """The book of `cells` (texts filled in from `fill`) run as a user starts it: (process, copy)."""
    book = {k: v.format(**fill) if isinstance(v, str) else v for k, v in cells.items()}
    return run_host(_book(book), tmp_path, "--timeout", "60", env=_env(tmp_path, llm, mail))


def _prompts(llm, since):
    return [next(m["content"] for m in body["messages"] if m["role"] == "user") for body in llm.requests[since:]]


def _subjects(mail, since):
    return [str(email.header.make_header(email.header.decode_header(msg["Subject"])))
            for _, _, msg in mail.messages[since:]]


def _bodies(mail, since):
    """The text of each mail's body (a part of HTML)."""
    return [next(part.get_payload(decode=True).decode(part.get_content_charset() or "utf-8").strip()
                 for part in msg.walk() if not part.is_multipart())
            for _, _, msg in mail.messages[since:]]


def _times_said(log, cell):
    """How many times the run gave the cell a value or a reason."""
    return sum(1 for line in log.splitlines() if line.startswith((f"{cell} = ", f"{cell}: ")))


# Where the value B2 = "20" comes from: cells besides the readers (and a book's saved spill).
SOURCES = {
    "a model's answer split": ({"X1": '=vt_LLM("[来源]",,"",FALSE,)', "B1": '=vSplit(X1," ")'}, ()),
    "a download split": ({"X1": '=vt_Download("{slow}","{tmp}/x.bin")', "B1": '=vSplit(X1&" 20"," ")'}, ()),
    # B1 is worked out at once from an empty E2, then again once E1's spill lands
    "a spill of a download's spill": ({"X1": '=vt_Download("{slow}","{tmp}/x.bin")', "E1": '=vSplit(X1&" x"," ")',
                                       "B1": '=vSplit(E2&" 20"," ")'}, ()),
    "a saved spill that shrinks first": ({"X1": '=vt_Download("{slow}","{tmp}/x.bin")', "E1": '=vSplit(X1&" x"," ")',
                                          "B2": "旧2", "B3": "旧3"}, {"B1": ("B1:B3", '=vSplit(E2&" 20"," ")')}),
    # B1 reaches out itself: a model's items, asked once from E2's final value
    "a spill of a call that reaches out": ({"X1": '=vt_LLM("[来源]",,"",FALSE,)', "E1": '=vSplit(X1," ")',
                                            "B1": '=vt_LLMGen("[生成]"&E2,2,FALSE,)'}, ()),
}

# The readers of B2, one of each kind that reaches beyond the run (a model, a mail, a download
# into a file, a notice, speech, a chart page, a picture made, a picture from the web): the
# cell -> its formula.
READERS = {
    "C1": '=vt_LLM("问："&B2,,"",FALSE,)',
    "C2": '=vt_Mail("主题："&B2,"正文","to@test.example")',
    "C3": '=vt_Download("{sized}"&B2,"{tmp}/got.bin")',
    "C4": '=vt_Notice("通知："&B2,"内容",1)',
    "C5": '=vt_tts("读："&B2)',
    "C6": '=vc_funnel(H1:I3,"名","值","图："&B2)',
    "C7": '=vt_Qrcode("码："&B2)',
    "C8": '=vt_Image("{picture}"&B2)',
}
CHART = {"H1": "名", "I1": "值", "H2": "甲", "I2": 2, "H3": "乙", "I3": 1}


@pytest.mark.parametrize("source", SOURCES)
def test_a_formula_that_reaches_out_is_made_once_from_final_values(peers, tmp_path, source):
    files, llm, mail = peers
    asked, mailed, downloaded = len(llm.requests), len(mail.messages), len(files.paths)
    voice = counting_voice(tmp_path)
    cells, arrays = SOURCES[source]
    fill = dict(slow=files.url("/slow/100?1"), sized=files.url("/sized/"), picture=files.url("/files/p.png?n="),
                tmp=tmp_path)
    book = {**CHART, **{k: v.format(**fill) for k, v in {**cells, **READERS}.items()}}
    proc, out = run_host(_book(book, arrays), tmp_path, "--timeout", "60",
                         env=_env(tmp_path, llm, mail, path=f"{voice}:/usr/bin:/bin"))
    log = proc.stdout + proc.stderr
    assert openpyxl.load_workbook(out)["S"]["B2"].value == "20", log
    prompts = _prompts(llm, asked)
    assert [p for p in prompts if p.startswith("问：")] == ["问：20"], prompts
    assert _subjects(mail, mailed) == ["主题：20"], log
    fetched = sorted(p for p in files.paths[downloaded:] if p.startswith(("/sized/", "/files/")))
    assert fetched == ["/files/p.png?n=20", "/sized/20"], fetched
    assert spoken(voice) == ["读：20"], log
    assert {cell: _times_said(log, f"S!{cell}") for cell in READERS} == dict.fromkeys(READERS, 1), log
    assert "S!C6 的图表页面：" in log and "S!C7 的图片：" in log and "S!C8 的图片：" in log, log
    if "[生成]" in cells.get("B1", ""):  # the call that spills is made once too
        assert [p for p in prompts if "[生成]" in p] == [p for p in prompts if "[生成]20" in p] != [], prompts
    counted = len(cells) + len(arrays) - sum(1 for v in cells.values() if not str(v).startswith("="))
    assert SUMMARY.search(log).groups() == (str(counted + len(READERS)),) * 2 + ("0",), log


# A book's cells -> the prompts the model receives (in any order).
SHAPES = {
    "a list, then a question per item": (
        {"X1": '=vt_LLM("列出城市[城市]",,"",FALSE,)', "B1": '=vSplit(X1,"，")',
         **{f"C{r}": f'=vt_LLM("介绍"&B{r},,,FALSE,)' for r in range(1, 11)}},
        [f"介绍{city}" for city in CITIES] + ["列出城市[城市]"]),
    "spills that land one after another": (
        {"D1": '=vt_LLM("汇总",C1:C3,,FALSE,)',
         **{f"K{r}": f'=vt_Download("{{slow}}{r * 0.4:g}","{{tmp}}/k{r}.bin")' for r in (1, 2, 3)},
         **{f"L{r}": f"q{r}" for r in (1, 2, 3)}, **{f"B{r}": f"=vSort(K{r}:L{r},1,TRUE)" for r in (1, 2, 3)}},
        ["汇总\n\n参考数据：\nq1\nq2\nq3"]),
    "twenty spills that land one after another": (
        {"D1": '=vt_LLM("汇总",C1:C20,,FALSE,)',
         **{f"K{r}": f'=vt_Download("{{slow}}{r * 0.1:g}","{{tmp}}/k{r}.bin")' for r in range(1, 21)},
         **{f"L{r}": f"q{r}" for r in range(1, 21)}, **{f"B{r}": f"=vSort(K{r}:L{r},1,TRUE)" for r in range(1, 21)}},
        ["汇总\n\n参考数据：\n" + "\n".join(f"q{r}" for r in range(1, 21))]),
    "a hundred spills that land one after another": (
        {"D1": '=vt_LLM("汇总",C1:C100,,FALSE,)',
         **{f"K{r}": f'=vt_Download("{{slow}}{r * 0.02:g}","{{tmp}}/k{r}.bin")' for r in range(1, 101)},
         **{f"L{r}": f"q{r}" for r in range(1, 101)}, **{f"B{r}": f"=vSort(K{r}:L{r},1,TRUE)" for r in range(1, 101)}},
        ["汇总\n\n参考数据：\n" + "\n".join(f"q{r}" for r in range(1, 101))]),
}


@pytest.mark.parametrize("shape", SHAPES)
def test_each_question_is_asked_once(peers, tmp_path, shape):
    files, llm, mail = peers
    asked = len(llm.requests)
    cells, want = SHAPES[shape]
    proc, out = _run(cells, tmp_path, llm, mail, slow=files.url("/slow/100?"), tmp=tmp_path)
    log = proc.stdout + proc.stderr
    assert sorted(_prompts(llm, asked)) == sorted(want), log
    answers = [ln for ln in proc.stdout.splitlines() if re.match(r"S![CD]\d+ = 回答：", ln)]
    assert len(answers) == len(want) - ("[城市]" in want[-1]), log


# A book's cells -> the mails sent, (subject, body) each: a mail cannot be taken back.
MAILS = {
    "a download split, read by the subject": (
        {"X1": '=vt_Download("{slow}","{tmp}/x.bin")', "B1": '=vSplit(X1,"完")',
         "C1": '=vt_Mail("主题："&B2,"正文","to@test.example")'}, [("主题：毕", "正文")]),
    "a model's answer split, read by the body": (
        {"X1": '=vt_LLM("[周报]",,"",FALSE,)', "B1": '=vSplit(X1," ")', "C1": '=vt_Mail("周报",B2,"to@test.example")'},
        [("周报", "完成三件事")]),
}


@pytest.mark.parametrize("case", MAILS)
def test_a_mail_is_sent_once_with_final_values(peers, tmp_path, case):
    files, llm, mail = peers
    mailed = len(mail.messages)
    cells, want = MAILS[case]
    proc, out = _run(cells, tmp_path, llm, mail, slow=files.url("/slow/100?0.5"), tmp=tmp_path)
    log = proc.stdout + proc.stderr
    assert list(zip(_subjects(mail, mailed), _bodies(mail, mailed))) == want, log
    assert SUMMARY.search(log).groups() == (str(len(cells)),) * 2 + ("0",), log


@pytest.mark.parametrize("jobs", [2, 3])
def test_a_stopped_call_keeps_its_slot_while_its_request_is_in_flight(peers, tmp_path, jobs):
    """--jobs N, 2N questions whose answers the service holds back, --timeout S: the
    first N are stopped after S seconds while their requests are still open, and the
    others are asked only once those have ended (the service lets them go after the
    stops): never more than N requests at once."""
    budget = 10  # (the others' time counts from their start: wide enough for their requests on a loaded machine)
    mail = peers[2]
    llm = LLMServer(key="sk-test").start()  # (counting these requests alone)
    answered = threading.Event()
    llm.answer_to("[慢]", [Hold(answered), "好"])
    (tmp_path / "in.xlsx").parent.mkdir(exist_ok=True)
    _book({f"A{r}": f'=vt_LLM("[慢] {r}",,"",FALSE,)' for r in range(1, 2 * jobs + 1)}).save(tmp_path / "in.xlsx")
    proc = subprocess.Popen(host_command(str(tmp_path / "in.xlsx"), "--out", str(tmp_path / "out.xlsx"), "--jobs", str(jobs),
                                         "--timeout", str(budget)), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            env=host_env(_env(tmp_path, llm, mail)), cwd=tmp_path)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(proc.stdout), daemon=True)
    reader.start()
    try:
        stopped = [f"  S!A{r}：运行 {budget} 秒后停止" for r in range(1, jobs + 1)]
        deadline = time.monotonic() + 60
        while not all(any(ln.startswith(s) for ln in lines) for s in stopped) and proc.poll() is None \
                and time.monotonic() < deadline:
            time.sleep(0.05)
        answered.set()
        proc.wait(timeout=120)
    finally:
        llm.stop()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    reader.join(10)
    log = "".join(lines)
    assert {f"[慢] {r}" for r in range(jobs + 1, 2 * jobs + 1)} <= set(_prompts(llm, 0)) and SUMMARY.search(log), log
    assert llm.most_at_once <= jobs, (llm.most_at_once, log)


# A book's cells -> (the values of the copy, the lines the run says of a cell, and how many times).
LINES = {
    "a formula put off, never computed before its range's spill landed": (
        {"A1": '=vt_Download("{slow}","{tmp}/a.bin")', "B1": '=vSplit(A1,"完")', "C4": '=vJoin("+",TRUE,B1:B2)'},
        {"C4": "下载+毕"}, {"S!C4 重新计算": 0, "S!C4 = ": 1}),
    "a spill a formula's cell is in the way of": (
        {"A1": "b", "B1": 2, "A2": "a", "B2": 1, "A3": "c", "B3": 3, "D1": "=vSort(A1:B2,1,TRUE)",
         "D2": "=vSort(A2:B3,1,TRUE)"},
        {"D1": "#SPILL!", "D3": "c"}, {"S!D1: 2 行 2 列的结果要溢出到": 1, "作废": 0}),
    "a spill a value typed in the book is in the way of": (
        {"A1": "b", "B1": 2, "A2": "a", "B2": 1, "D1": "=vSort(A1:B2,1,TRUE)", "D2": "x",
         "E1": '=vSplit("p q"," ")'},
        {"D1": "#SPILL!", "E2": "q"}, {"S!D1: 2 行 2 列的结果要溢出到": 1, "作废": 0}),
    "a spill over a formula's cell, both reading another sheet": (
        {"T!A1": "b", "T!B1": 2, "T!A2": "a", "T!B2": 1, "T!A3": "c", "T!B3": 3, "D1": "=vSort(T!A1:B2,1,TRUE)",
         "D2": "=vSort(T!A2:B3,1,TRUE)"},
        {"D1": "#SPILL!", "D3": "c"}, {"S!D1: 2 行 2 列的结果要溢出到": 1, "作废": 0}),
    "a circle through a spill put off behind a download": (
        {"X1": '=vt_Download("{slow}","{tmp}/x.bin")', "B1": '=vSplit(X1&" b "&D2," ")', "D1": '=vSplit(B2&" q"," ")'},
        {"B1": "#REF!", "D1": "#REF!"}, {"处有循环引用": 2}),
}


@pytest.mark.parametrize("case", LINES)
def test_what_the_run_says_of_a_formula_computed_again(peers, tmp_path, case):
    files, llm, mail = peers
    cells, values, said = LINES[case]
    proc, out = _run(cells, tmp_path, llm, mail, slow=files.url("/slow/100?0.5"), tmp=tmp_path)
    log = proc.stdout + proc.stderr
    sheet = openpyxl.load_workbook(out)["S"]
    assert {cell: sheet[cell].value for cell in values} == values, log
    assert {text: proc.stdout.count(text) + proc.stderr.count(text) for text in said} == said, log
    if "循环引用" in log:  # once the circle is said, nothing more of the cells in it
        after = log[log.index("处有循环引用"):]
        assert not re.search(r"^(  )?S!(B1|D1)( =| 重新计算)", after, re.M), log


def test_calls_that_may_spill_into_what_the_other_reads_go_one_after_the_other(peers, tmp_path):
    """B1 may spill into B3, which A2 reads, and A2 into A3, which B1 reads: neither may
    wait for the other, and neither for a download that is still running: both questions
    are asked (once each) while the download is held back, which is let go only then."""
    _, llm, mail = peers
    files = FileServer(tmp_path / "served").start()
    asked = len(llm.requests)
    wb = _book({"A2": '=vt_LLM("左："&B3,,"",FALSE,)', "B1": '=vt_LLM("右："&A3,,"",FALSE,)',
                "X9": f'=vt_Download("{files.url("/held/100")}","{tmp_path}/x.bin")'})
    wb.save(tmp_path / "in.xlsx")
    proc = subprocess.Popen(host_command(str(tmp_path / "in.xlsx"), "--out", str(tmp_path / "out.xlsx"), "--timeout",
                                         "60"), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            env=host_env(_env(tmp_path, llm, mail)), cwd=tmp_path)
    try:
        deadline = time.monotonic() + 45
        while len(llm.requests) - asked < 2 and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        asked_first = sorted(_prompts(llm, asked))
        files.release.set()
        log, _ = proc.communicate(timeout=120)
    finally:
        files.stop()
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert asked_first == ["右：", "左："], log
    assert sorted(_prompts(llm, asked)) == ["右：", "左："] and SUMMARY.search(log).groups() == ("3", "3", "0"), log


# A list in the cell `source` read by a mail's body and a question: (the cells typed beside it,
# what the mail and question read: None for its #SPILL!, where nothing is sent).
ERROR_READS = {
    "refused over a typed cell": ("A1", {"A2": "x"}, None),
    "the same list with room below it": ("A1", {}, "a"),
    "cut at the sheet's last row": ("A1048576", {}, None),
    "ending on the sheet's last row": ("A1048575", {}, "a"),
}


@pytest.mark.parametrize("case", ERROR_READS)
def test_a_call_that_reaches_out_sends_nothing_for_an_error_it_reads(peers, tmp_path, case):
    _, llm, mail = peers
    source, typed, read = ERROR_READS[case]
    cells = {source: '=vSplit("a b"," ")', **typed, "B1": f'=vt_Mail("主题",{source},"to@test.example")',
             "C1": f'=vt_LLM("问"&{source},,,FALSE,)'}
    asked, mailed = len(llm.requests), len(mail.messages)
    proc, out = _run(cells, tmp_path, llm, mail)
    log = proc.stdout + proc.stderr
    sent = [] if read is None else [read]
    assert list(zip(_subjects(mail, mailed), _bodies(mail, mailed))) == [("主题", text) for text in sent], log
    assert _prompts(llm, asked) == ["问" + text for text in sent], log
    sheet = openpyxl.load_workbook(out)["S"]
    if read is None:
        for cell, arg in (("B1", "body"), ("C1", "prompt")):
            assert sheet[cell].value == "#SPILL!", log
            assert f"参数 {arg} 的单元格 S!{source} 是错误值 #SPILL!" in sheet[cell].comment.text, log
    else:
        assert (sheet["B1"].value, sheet["C1"].value) == ("邮件已发送", "回答：问" + read), log
