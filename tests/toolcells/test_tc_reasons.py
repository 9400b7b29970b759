"""What the person who wrote a tool formula reads when the tool cannot do its work: the
real cause (no key in the settings, a host that cannot be reached or that refuses, a
blank argument, a text that is no cipher text) and what to change, never "无法处理给它的
参数". Evaluated by the host runner on a workbook, with settings that hold no account."""
import os
import sys

import openpyxl
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
from file_server import FileServer  # noqa: E402
from hostrun import problems, run_host  # noqa: E402
from ports import closed_port  # noqa: E402

# the reasons here send the user to the settings window, as on a desktop
pytestmark = pytest.mark.usefixtures("desktop")

LLM_PAGE = "设置窗口（墨澄应用配置）的“大语言模型”页"
NO_KEY = f"没有设置大模型的密钥：请在{LLM_PAGE}填写“大模型密钥”并保存"




@pytest.fixture(scope="module")
def evaluated(tmp_path_factory):
    """(cell values, the runner's reasons by cell, the console, the closed port, the file server's port)."""
    tmp = tmp_path_factory.mktemp("reasons")
    (tmp / "appdata").mkdir()          # no settings file: no account of any kind
    files = FileServer(str(tmp)).start()
    port = closed_port()
    try:
        wb = openpyxl.Workbook()
        ws = wb.active
        ws.title = "T"
        ws["F1"], ws["G1"] = "橙子", "a@x.org"
        formulas = {
            "A1": '=vt_LLM("问题",,"系统",FALSE,0.5)',
            "A2": '=vt_LLM_translate("你好","en",FALSE,)',
            "A3": '=vt_LLMEx(F1:F1,F1:F1,FALSE,0.3)',
            "A5": '=vt_LLMGen(F1:F1,2,FALSE,0.9)',
            "A8": '=vt_Download("   ","x.pdf")',
            "A9": f'=vt_Download("http://127.0.0.1:{port}/a.pdf","a.pdf")',
            "A10": f'=vt_Download("{files.url("/status/404")}","b.pdf")',
            "A11": f'=vt_Image("http://127.0.0.1:{port}/a.png",1,,)',
            "A12": f'=vt_Image("{files.url("/status/403")}",1,,)',
            "A13": '=vt_tts(" 　 ")',
            "A14": '=vt_GenPubKey("　")',
            "A15": '=vt_GenPubKey("   ")',
            "A16": '=vt_Decrypt("口令","not json")',
            "A17": '=vt_Mail("s","b",G1,)',
            "A18": '=vt_Notice("t","c",)',
            "A19": '=vt_LLM_categorize("很好","正面，负面",FALSE,0.2)',
            "A20": '=vt_LLM_extract("电话 123","电话",FALSE,)',
            "A21": '=vt_LLM_rewrite("内容","正式","","简洁","短",FALSE,0.4)',
        }
        for cell, formula in formulas.items():
            ws[cell] = formula
        env = dict(os.environ, APPDATA=str(tmp / "appdata"), VANTOR_SPEECH_REALTIME="0")
        proc, out = run_host(wb, tmp, env=env, timeout=240)
        got = openpyxl.load_workbook(out)["T"]
        values = {cell: got[cell].value for cell in formulas}
        return values, problems(proc), proc.stdout + proc.stderr, port, files.port
    finally:
        files.stop()


@pytest.mark.parametrize("cell, name", [("A1", "vt_LLM"), ("A2", "vt_LLM_translate"), ("A3", "vt_LLMEx"),
                                        ("A5", "vt_LLMGen"), ("A19", "vt_LLM_categorize"), ("A20", "vt_LLM_extract"),
                                        ("A21", "vt_LLM_rewrite")])
def test_language_model_formulas_without_a_key_say_where_to_set_it(evaluated, cell, name):
    values, said, log, _, _ = evaluated
    assert values[cell] == "#VALUE!" and said.get(cell) == f"{name}：{NO_KEY}", log


@pytest.mark.parametrize("cell, reason", [
    ("A8", "vt_Download：下载的网址是空的：请填写以 http:// 或 https:// 开头的网址"),
    ("A9", "vt_Download：连接不上服务器 127.0.0.1:{closed}（连接被拒绝，那里没有服务在监听）：请检查下载的网址和网络"),
    ("A10", "vt_Download：服务器 127.0.0.1:{files} 没有给出文件（HTTP 状态码 404，没有这个地址；服务器的原话：status body）："
            "请检查下载的网址是否正确、能否在浏览器中打开"),
    ("A11", "vt_Image：连接不上服务器 127.0.0.1:{closed}（连接被拒绝，那里没有服务在监听）：请检查图片的网址和网络"),
    ("A12", "vt_Image：服务器 127.0.0.1:{files} 没有给出文件（HTTP 状态码 403，拒绝访问；服务器的原话：status body）："
            "请确认有权下载这个文件；带签名或口令的下载地址过期后也会被拒绝，请向文件的提供者要一个新的地址"),
    ("A13", "vt_tts：没有要朗读的文字（参数 text 是空的或只有空格）：请填写要朗读的文字，或选有文字的单元格"),
    ("A14", "vt_GenPubKey：参数 user_privkey 为空：空的私钥谁都能算出同一把密钥，请填写只有你知道的私钥"),
    ("A15", "vt_GenPubKey：参数 user_privkey 为空：空的私钥谁都能算出同一把密钥，请填写只有你知道的私钥"),
])
def test_unreachable_hosts_and_blank_arguments_are_said_as_such(evaluated, cell, reason):
    values, said, log, closed, files = evaluated
    assert values[cell] == "#VALUE!" and said.get(cell) == reason.format(closed=closed, files=files), log


def test_answers_that_are_texts_say_their_cause(evaluated):
    values, said, log, _, _ = evaluated
    assert values["A16"] == ("解密失败:这段文字不是 vt_Encrypt 生成的密文（读不出其中的密钥、随机数、密文和校验值）："
                             "请选 vt_Encrypt 结果所在的单元格，并确认密文完整、没有被改动")
    assert values["A17"] == "邮件发送出错"
    assert ("邮件无法发送: 没有设置 SMTP 服务器：请在设置窗口（墨澄应用配置）的“邮件配置”页填写“SMTP服务器”并保存"
            in log) and "connect()" not in log
    assert values["A18"] in (None, "") and "A18" not in said   # an empty delay: the function's own
