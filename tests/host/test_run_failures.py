"""Asynchronous tool formulas that failed but ended on a text, through the installed runner
with loopback peers: each keeps the value its function gave, is counted as failed in the
summary line (with how many) and makes --strict exit 1; one that did its work is counted
as computed. Failures are told by what the function itself reports (its error line in the
host log, the mail's failure line, a failure status the entry script marks) and by the
time-out stopping a formula before its result (a live quote that never got a price), not
by the texts of one function."""
import json
import os
import re
import sys

import openpyxl
import pytest

from hostrun import ROOT, installed_program, problems, run_host
from ports import closed_port

sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
from file_server import FileServer  # noqa: E402
from llm_server import LLMServer  # noqa: E402
from quote_server import QuoteService  # noqa: E402
from smtp_server import SMTPServer  # noqa: E402

TIMEOUT = 40  # wide enough for the cells that do finish (yt-dlp, the model) on a slow, loaded machine
CLOSED = closed_port()
COMPUTED, FAILED, STOPPED, ERROR = "已计算", "运行失败", "停止时还没有结果", "错误值"


def _number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool) and v > 3000


def _answer(v):
    return isinstance(v, str) and "你好" in v


def _speech_failed(v):
    return isinstance(v, str) and v.startswith("出错: ")


# cell -> (formula, {peers: (the value the copy shows, or a test of it; how it is counted)})
# "up": every peer answers; "down": the mail and model services and the quote service are
# closed ports and the speech program is not on the search path.
BOTH = ("up", "down")
CELLS = {
    "A1": ('=vt_Video("{files}/clip.mp4", "video", "")', {p: ("已下载", COMPUTED) for p in BOTH}),
    # the downloader refuses (no audio format in the file), or finds nothing at a closed port;
    # the same address as A1's, downloaded at the same time: neither breaks the other
    "A2": ('=vt_Video("{files}/clip.mp4", "audio", "")', {p: ("执行出错", FAILED) for p in BOTH}),
    "A3": ('=vt_Video("http://127.0.0.1:{closed}/v.mp4", "video", "")', {p: ("执行出错", FAILED) for p in BOTH}),
    "A4": ('=vt_Mail("主题", "正文", "to@test.example", )',
           {"up": ("邮件已发送", COMPUTED), "down": ("邮件发送出错", FAILED)}),
    "A5": ('=vt_Download("{http}/sized/3000", "{folder}/got.bin")', {p: ("下载完毕", COMPUTED) for p in BOTH}),
    # stopped by the time-out half way: its last progress value stays
    "A6": ('=vt_Download("{http}/held/4000", "{folder}/held.bin")',
           {p: ("已下载 2000/4000 bytes (50.00%)", STOPPED) for p in BOTH}),
    "A7": ('=vt_Download("http://127.0.0.1:{closed}/a.bin", "{folder}/no.bin")', {p: ("#VALUE!", ERROR) for p in BOTH}),
    "A8": ('=vt_LLM("你好", , "", FALSE, )', {"up": (_answer, COMPUTED), "down": ("#VALUE!", ERROR)}),
    "A9": ('=vt_tts("你好")', {"up": ("阅读完毕", COMPUTED), "down": (_speech_failed, FAILED)}),
    # a live quote: stopped by the time-out with a price it did its work; still waiting, it failed
    "A10": ('=vq_MinuteK("sh000001")', {"up": (_number, COMPUTED), "down": ("等待行情…", STOPPED)}),
    "A11": ('=vq_MinuteK("sz399001")', {p: ("等待行情…", STOPPED) for p in BOTH}),
}


@pytest.fixture(scope="module", params=BOTH)
def run(request, tmp_path_factory):
    peers = request.param
    downloader = installed_program("yt-dlp", "yt-dlp")
    assert downloader is not None, "the downloader yt-dlp is not installed: run scripts/install-python.sh"
    folder = tmp_path_factory.mktemp(f"failures-{peers}")
    tools = folder / "tools"  # the downloader alone: the environment's own bin folder stays off the path
    tools.mkdir()
    os.symlink(downloader, tools / "yt-dlp")
    served = folder / "served"
    served.mkdir()
    (served / "clip.mp4").write_bytes(os.urandom(5000))
    files = FileServer(str(served)).start()
    smtp = SMTPServer(user="me@test.example", password="code", folder=str(folder)).start()
    llm = LLMServer(key="sk-test").start()
    quotes = QuoteService(["sh000001"]).start()
    try:
        up = peers == "up"
        appdata = folder / "appdata"
        (appdata / "xlOil").mkdir(parents=True)
        (appdata / "xlOil" / "config.json").write_text(json.dumps({
            "llm": {"LLM_URL": llm.base_url if up else f"http://127.0.0.1:{CLOSED}/v1", "LLM_KEY": "sk-test",
                    "LLM_MODEL_NAME": "m"},
            "mail": {"MAIL_SENDER": "me@test.example", "MAIL_PASSWORD": "code", "MAIL_SMTP_SERVER": "127.0.0.1"},
        }), encoding="utf-8")
        env = dict(os.environ, APPDATA=str(appdata), VANTOR_SMTP_CAFILE=smtp.ca_file,
                   VANTOR_SMTP_PORT=str(smtp.port if up else CLOSED), VANTOR_SPEECH_REALTIME="0",
                   VANTOR_QUOTE_URI=quotes.uri if up else f"ws://127.0.0.1:{CLOSED}/wskt?list=",
                   PATH=os.pathsep.join([str(tools), "/usr/bin", "/bin"]) if up else str(tools))
        wb = openpyxl.Workbook()
        ws = wb.active
        ws.title = "工具"
        for cell, (formula, _) in CELLS.items():
            ws[cell] = formula.format(files=files.url("/files"), http=files.url(""), closed=CLOSED,
                                      folder=folder)
        proc, out = run_host(wb, folder, "--timeout", str(TIMEOUT), "--strict", env=env)
    finally:
        files.stop()
        smtp.stop()
        llm.stop()
        quotes.stop()
    got = openpyxl.load_workbook(out)["工具"]
    return peers, proc, got


@pytest.mark.parametrize("cell", CELLS)
def test_each_cell_keeps_its_value_and_is_counted_as_it_went(run, cell):
    peers, proc, got = run
    want, counted = CELLS[cell][1][peers]
    value = got[cell].value
    log = proc.stdout[-3000:] + proc.stderr[-3000:]
    assert want(value) if callable(want) else value == want, (cell, value, log)
    comment = got[cell].comment.text
    said = problems(proc).get(cell)
    if counted == COMPUTED:
        assert said is None and "错误：" not in comment, (cell, said, comment)
    else:
        assert said is not None and "错误：" in comment, (cell, log)
        assert "Traceback" not in said and re.search(r"[\u4e00-\u9fff]", said), said
    if counted == STOPPED:
        assert said.startswith(f"{CELLS[cell][0][1:].split('(')[0]} 运行 {TIMEOUT} 秒后被 --timeout 停止"), said
    elif counted == FAILED:  # what the function itself said of its failure
        assert "--timeout" not in said, said


def test_the_summary_counts_the_failed_and_strict_exits_1(run):
    peers, proc, _ = run
    counts = {kind: sum(1 for _, by in CELLS.values() if by[peers][1] == kind)
              for kind in (COMPUTED, FAILED, STOPPED, ERROR)}
    summary = proc.stdout.strip().splitlines()[-1]
    assert (f"共 {len(CELLS)} 个公式：{counts[COMPUTED]} 个已计算，{counts[ERROR]} 个得到错误值，"
            f"{counts[FAILED] + counts[STOPPED]} 个运行失败（单元格保留函数给出的值），0 个未计算；已保存到 ") in summary, \
        summary
    assert proc.returncode == 1, proc.stdout[-2000:] + proc.stderr[-2000:]
