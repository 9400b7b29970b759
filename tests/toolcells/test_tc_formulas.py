"""The language-model and mail formulas of the entry script, evaluated by the host
runner on a workbook, with the accounts in the settings pointing at local servers."""
import json
import os
import sys

import openpyxl
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
from llm_server import LLMServer  # noqa: E402
from smtp_server import SMTPServer  # noqa: E402
from hostrun import run_host  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore:Requiring AUTH while not requiring TLS")

KEY = "sk-formulas"
SENDER = "me@test.example"


@pytest.fixture(scope="module")
def evaluated(tmp_path_factory):
    """Runs one workbook through `python -m vantorhost`; returns (values, llm requests, mails)."""
    tmp = tmp_path_factory.mktemp("formulas")
    llm = LLMServer(key=KEY).start()
    smtp = SMTPServer(user=SENDER, password="code").start()
    llm.script("scripted", ["<think>想</think>\n\n答", "###案"])
    try:
        appdata = tmp / "appdata"
        (appdata / "xlOil").mkdir(parents=True)
        (appdata / "xlOil" / "config.json").write_text(json.dumps({
            "llm": {"LLM_URL": llm.base_url, "LLM_KEY": KEY, "LLM_MODEL_NAME": "scripted"},
            "mail": {"MAIL_SENDER": SENDER, "MAIL_PASSWORD": "code", "MAIL_SMTP_SERVER": "127.0.0.1"},
        }), encoding="utf-8")
        (tmp / "report.txt").write_bytes(b"numbers")

        wb = openpyxl.Workbook()
        ws = wb.active
        ws.title = "T"
        rows = [("苹果", "apple"), ("香蕉", "banana")]
        for i, (a, b) in enumerate(rows, start=1):
            ws.cell(i, 4, a)
            ws.cell(i, 5, b)
        for i, v in enumerate(["橙子", "葡萄"], start=1):
            ws.cell(i, 6, v)
        ws["G1"] = "a@x.org"
        ws["G2"] = "b@y.org"
        ws["H1"] = str(tmp / "report.txt")
        ws["A1"] = '=vt_LLM("问题",F1:F2,"系统",FALSE,0.5)'
        ws["A2"] = '=vt_LLM_translate("你好","en",TRUE,)'
        ws["A3"] = '=vt_LLM_categorize("很好","正面，负面",FALSE,0.2)'
        ws["A4"] = '=vt_LLM_rewrite("内容","正式","","简洁","短",FALSE,0.4)'
        ws["A5"] = '=vt_LLMEx(D1:E2,F1:F2,FALSE,0.3)'
        ws["A8"] = '=vt_LLMGen(F1:F2,2,FALSE,0.9)'
        ws["A11"] = '=vt_Mail("主题","<b>正文</b>",G1:G2,H1)'
        env = dict(os.environ, APPDATA=str(appdata), VANTOR_SMTP_PORT=str(smtp.port),
                   VANTOR_SMTP_CAFILE=smtp.ca_file)
        proc, out = run_host(wb, tmp, "--quiet", env=env, timeout=240)
        ws_out = openpyxl.load_workbook(out)["T"]
        values = {c: ws_out[c].value for c in ("A1", "A2", "A3", "A4", "A5", "A6", "A8", "A9", "A11")}
        return values, list(llm.requests), list(smtp.messages), proc.stdout + proc.stderr
    finally:
        llm.stop()
        smtp.stop()


def test_answers_land_in_the_cells(evaluated):
    values, _, _, log = evaluated
    assert values["A1"] == "答###案", log  # reasoning hidden: the block is gone
    assert values["A2"] == "<think>想</think>\n\n答###案"  # shown: left as the service sent it
    # the column formulas: one piece a cell, kept as sent (llmEx) or trimmed (llmGen)
    assert (values["A5"], values["A6"]) == ("<think>想</think>\n\n答", "案")
    assert (values["A8"], values["A9"]) == ("<think>想</think>\n\n答", "案")
    assert values["A11"] == "邮件已发送"


def test_requests_carry_the_account_and_the_prompts(evaluated):
    _, requests, _, _ = evaluated
    assert len(requests) == 6
    assert all(r["model"] == "scripted" for r in requests)
    by_user = {r["messages"][1]["content"].split("\n")[0]: r for r in requests}
    first = by_user["问题"]
    assert first["messages"] == [{"role": "system", "content": "系统"},
                                 {"role": "user", "content": "问题\n\n参考数据：\n橙子\n葡萄"}]
    assert first["temperature"] == 0.5
    translate = by_user["你好"]
    assert "英语" in translate["messages"][0]["content"] and translate["temperature"] == 0.7
    assert "正面、负面" in by_user["很好"]["messages"][0]["content"]
    rewrite = by_user["内容"]["messages"][0]["content"]
    assert "语气：正式" in rewrite and "格式" not in rewrite and "长度：短" in rewrite
    examples = by_user["示例："]
    assert "输入：苹果\n输出：apple" in examples["messages"][1]["content"]
    assert examples["messages"][1]["content"].endswith("新的输入（共2条）：\n橙子\n葡萄")
    assert "###" in examples["messages"][0]["content"]
    gen = next(r for r in requests if r["messages"][1]["content"].startswith("参考下面的条目，生成2条"))
    assert gen["temperature"] == 0.9


def test_mail_formula_sends_with_the_attachment(evaluated):
    _, _, mails, _ = evaluated
    [(mail_from, rcpt, msg)] = mails
    assert (mail_from, rcpt) == (SENDER, ["a@x.org", "b@y.org"])
    att = msg.get_payload()[1]
    assert att.get_filename() == "report.txt" and att.get_payload(decode=True) == b"numbers"
