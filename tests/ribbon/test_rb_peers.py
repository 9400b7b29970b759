"""Both connection tests against real local services on 127.0.0.1."""
import email.header
import os
import sys

import pytest

from rbhelp import boxes, drive, type_into

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "peers"))
llm_server = pytest.importorskip("llm_server")
smtp_server = pytest.importorskip("smtp_server")



def run_test(ribbon, host, mp, title, button, values):
    def start(v):
        for row, text in enumerate(values):
            type_into(v.field(title, row), text)
        v.button(button).invoke()

    def wait(v):
        if not host.STATE.messages:
            return False
        v.button("取消").invoke()

    drive(ribbon, mp, start, wait, limit=60)
    return boxes(host)


@pytest.fixture
def llm_peer():
    server = llm_server.LLMServer(key="sk-local").start()
    server.script("m1", ["我是", "助手"])
    yield server
    server.stop()


@pytest.mark.parametrize("full_width", [False, True])
@pytest.mark.parametrize("key, expected", [
    ("sk-local", ("showinfo", "成功", "大语言配置测试成功！")),
    ("sk-wrong", None),
])
def test_model_test_against_local_service(env, llm_peer, key, expected, full_width):
    ribbon, host, mp = env
    # the address typed with a Chinese input method's full-width forms is tested as saved
    url = "".join(chr(ord(c) + 0xFEE0) if "!" <= c <= "~" else c for c in llm_peer.base_url) if full_width \
        else llm_peer.base_url
    shown = run_test(ribbon, host, mp, "大语言模型配置", "测试大语言模型配置", [url, key, "m1"])
    assert len(llm_peer.requests) == 1
    body = llm_peer.requests[0]
    assert body["model"] == "m1" and body["temperature"] == 0.5 and body["stream"] is True
    assert any(m.get("content") == "用10个字以内告诉我你是谁" for m in body["messages"])
    if expected:
        assert shown == [expected]
    else:
        [(kind, title, text)] = shown
        assert (kind, title) == ("showerror", "错误")
        assert text.startswith("大语言配置测试失败: ") and len(text) > len("大语言配置测试失败: ")
    import xloil
    assert not any(key in t for _, t in xloil.log.lines)


@pytest.fixture
def smtp_peer(monkeypatch):
    server = smtp_server.SMTPServer(user="me@test.example", password="code-123").start()
    monkeypatch.setenv("VANTOR_SMTP_CAFILE", server.ca_file)
    monkeypatch.setenv("VANTOR_SMTP_PORT", str(server.port))
    yield server
    server.stop()


def subject_of(msg):
    return str(email.header.make_header(email.header.decode_header(msg["Subject"])))


@pytest.mark.parametrize("sender, password, server, ok", [
    ("me@test.example", "code-123", "127.0.0.1", True),
    ("me@test.example", "wrong", "127.0.0.1", False),
    # typed with a Chinese input method's full-width forms: tested as a save writes them
    ("ｍｅ＠test。example", "code-123", "１２７．０．０．１", True),
])
def test_mail_test_against_local_server(env, smtp_peer, sender, password, server, ok):
    ribbon, host, mp = env
    shown = run_test(ribbon, host, mp, "SMTP设置", "测试邮件配置", [sender, password, server])
    if ok:
        assert shown == [("showinfo", "成功", "邮箱配置测试成功！")]
        [(sender, rcpts, msg)] = smtp_peer.messages
        assert sender == "me@test.example" and rcpts == ["me@test.example"]
        assert subject_of(msg) == "墨澄插件测试邮件"
        html = next(p for p in msg.walk() if p.get_content_type() == "text/html")
        text = html.get_payload(decode=True).decode(html.get_content_charset() or "utf-8")
        assert "墨澄测试邮件" in text and ribbon.WEBSITE_URL in text
    else:
        assert shown == [("showerror", "错误", "邮箱配置测试失败: 邮件发送出错，请检查配置或网络")]
        assert smtp_peer.messages == []
    import xloil
    assert not any(password in t for _, t in xloil.log.lines)
