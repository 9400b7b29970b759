"""Mail against a local SMTP server speaking TLS from the first byte, with a
certificate from a test authority that the tests tell the mail function to trust."""
import asyncio
import email.header
import inspect
import os
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "peers"))
from smtp_server import SMTPServer, UnhelpfulSMTP, free_port  # noqa: E402

import vantorpy.toolcells as t  # noqa: E402
import xloil  # noqa: E402

# the reasons here send the user to the settings window, as on a desktop
pytestmark = [pytest.mark.filterwarnings("ignore:Requiring AUTH while not requiring TLS"),
              pytest.mark.usefixtures("desktop")]

SENDER = "sender@test.example"
PASSWORD = "auth-code"
SENT = ["连接邮件服务器", "登录", "发送邮件", "邮件已发送"]


@pytest.fixture(scope="module")
def smtp():
    s = SMTPServer(user=SENDER, password=PASSWORD).start()
    yield s
    s.stop()


@pytest.fixture
def server(smtp, monkeypatch):
    """The test server, trusted and reachable for this test; its inbox emptied."""
    monkeypatch.setenv("VANTOR_SMTP_PORT", str(smtp.port))
    monkeypatch.setenv("VANTOR_SMTP_CAFILE", smtp.ca_file)
    smtp.messages.clear()
    smtp.quit_fails = False
    xloil.log.clear()
    return smtp


def run(gen):
    async def go():
        return [v async for v in gen]
    return asyncio.run(go())


def decoded(value):
    return str(email.header.make_header(email.header.decode_header(value)))


def test_signatures():
    common = "MAIL_SENDER: 'str', MAIL_PASSWORD: 'str', MAIL_SMTP_SERVER: 'str', subject: 'str' = '', body: 'str' = ''"
    assert str(inspect.signature(t.mail)) == f"({common}, recipients: 'list[str]' = [], filenames: 'list[str]' = [])"
    assert str(inspect.signature(t.send_mail_sync)) == \
        f"({common}, recipients: 'list[str]' = None, filenames: 'list[str]' = None)"
    assert inspect.isasyncgenfunction(t.mail) and not inspect.isasyncgenfunction(t.send_mail_sync)


@pytest.mark.parametrize("call, message", [
    (lambda: t.mail(SENDER, PASSWORD, "h", "s", "b", ("a@x.org",)),
     "Argument 'recipients' has incorrect type (expected list, got tuple)"),
    (lambda: t.mail(SENDER, PASSWORD, "h", "s", "b", [], None),
     "Argument 'filenames' has incorrect type (expected list, got NoneType)"),
    (lambda: t.mail(SENDER, None, "h"), "Argument 'MAIL_PASSWORD' has incorrect type (expected str, got NoneType)"),
    (lambda: t.send_mail_sync(SENDER, PASSWORD, "h", 5), "Argument 'subject' has incorrect type (expected str, got int)"),
    (lambda: t.mail(SENDER, PASSWORD), "mail() takes at least 3 positional arguments (2 given)"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_message_reaches_the_server(server, tmp_path):
    report = tmp_path / "报表.xlsx"
    report.write_bytes(bytes(range(256)) * 3)
    plain = tmp_path / "data.bin"
    plain.write_bytes(b"\x00\x01payload")
    recipients = ["a@x.org", "  ", "bob.smith@y.org"]
    values = run(t.mail(SENDER, PASSWORD, "127.0.0.1", "月度报表", "<p>您好，<b>附件</b>请查收</p>",
                        recipients, [str(report), "\u202a" + str(plain)]))
    assert values == ["正在发送邮件到['a@x.org', '  ', 'bob.smith@y.org']"] + SENT

    [(mail_from, rcpt, msg)] = server.messages
    assert mail_from == SENDER
    assert rcpt == ["a@x.org", "bob.smith@y.org"]  # the blank address was refused by the server alone
    assert msg.get_content_type() == "multipart/mixed"
    assert msg["From"] == "sender <sender@test.example>"
    assert msg["To"] == 'a <a@x.org>,"bob.smith" <bob.smith@y.org>'
    assert decoded(msg["Subject"]) == "月度报表"
    body, att1, att2 = msg.get_payload()
    assert body.get_content_type() == "text/html"
    assert body.get_payload(decode=True).decode(body.get_content_charset()) == "<p>您好，<b>附件</b>请查收</p>"
    assert att1["Content-Transfer-Encoding"] == "base64"
    assert att1.get_filename() == "报表.xlsx"
    assert att1.get_payload(decode=True) == report.read_bytes()
    # the file was opened without the invisible mark; the name keeps the element's last part
    assert att2.get_payload(decode=True) == b"\x00\x01payload"
    assert att2.get_filename() == "data.bin"


def test_sender_without_at_and_empty_recipients(server):
    values = run(t.mail("localonly", PASSWORD, "127.0.0.1", "s", "b"))
    # no recipient: the server is never asked, the send fails, the header would be empty
    assert values == ["正在发送邮件到[]", "连接邮件服务器", "登录", "邮件发送出错"]
    assert server.messages == []


@pytest.mark.parametrize("subject, sent", [
    ("第一行\n第二行", "第一行 第二行"),                    # Alt+Enter in the cell
    ("hi\r\nBcc: evil@x.org", "hi Bcc: evil@x.org"),     # no header is smuggled in
    ("s\n\n\r\nforged body\n", "s forged body "),
    ("s\x0bReply-To : evil@x.org\u2028x", "s Reply-To : evil@x.org x"),
])
def test_line_breaks_of_the_subject_fold_to_one_blank(server, subject, sent):
    values = run(t.mail(SENDER, PASSWORD, "127.0.0.1", subject, "b", ["a@x.org"]))
    assert values[-1] == SENT[-1]
    [(_, rcpt, msg)] = server.messages
    assert rcpt == ["a@x.org"] and decoded(msg["Subject"]) == sent
    assert msg["Bcc"] is None and msg["Reply-To"] is None


@pytest.mark.parametrize("sender, subject, recipient, header", [
    (SENDER, "s", "a@x.org>\r\nBcc: evil@x.org", "To"),
    (SENDER, "s", "a@x.org\n", "To"),
    (SENDER + "\r", "s", "a@x.org", "From"),
])
def test_header_text_cannot_smuggle_headers(server, sender, subject, recipient, header):
    gen = t.mail(sender, PASSWORD, "127.0.0.1", subject, "b", [recipient])
    values = []

    async def go():
        async for v in gen:
            values.append(v)
    with pytest.raises(ValueError) as info:
        asyncio.run(go())
    assert str(info.value) == f"邮件头不能包含换行符: {header}"
    assert len(values) == 1 and values[0].startswith("正在发送邮件到")  # never reached the server
    assert server.messages == [] and xloil.log.texts() == []


@pytest.mark.parametrize("subject, body, recipient, what", [
    ("s\ud800", "b", "a@x.org", "参数 subject 的第 2 个字符 U+D800"),
    ("s", "正文\udc80", "a@x.org", "参数 body 的第 3 个字符 U+DC80"),
    ("s", "b", "a\ud83d@x.org", "收件人地址 的第 2 个字符 U+D83D"),
])
def test_a_lone_surrogate_is_said_by_its_argument(server, subject, body, recipient, what):
    """Half of a character pair that a cell's text lost has no encoding: the mail is not
    built, and the argument and place are said instead of the mail library's error."""
    gen = t.mail(SENDER, PASSWORD, "127.0.0.1", subject, body, [recipient])
    values, logins = [], len(server.logins)

    async def go():
        async for v in gen:
            values.append(v)
    with pytest.raises(ValueError) as info:
        asyncio.run(go())
    assert str(info.value).startswith(what + " 是孤立的代理字符，不能编码为 UTF-8") and len(values) == 1
    assert server.messages == [] and len(server.logins) == logins


def test_missing_attachment_fails_before_any_connection(server, tmp_path):
    gen = t.mail(SENDER, PASSWORD, "127.0.0.1", "s", "b", ["a@x.org"], [str(tmp_path / "nope.txt")])
    values = []

    async def go():
        async for v in gen:
            values.append(v)
    with pytest.raises(FileNotFoundError):
        asyncio.run(go())
    assert values == ["正在发送邮件到['a@x.org']"]
    assert xloil.log.texts() == []


@pytest.mark.parametrize("case, statuses", [
    ("refused login", ["连接邮件服务器", "登录", "邮件发送出错"]),
    ("unreachable", ["连接邮件服务器", "邮件发送出错"]),
    ("untrusted certificate", ["连接邮件服务器", "邮件发送出错"]),
])
def test_failures_end_with_an_error_status(server, monkeypatch, case, statuses):
    password = PASSWORD
    if case == "refused login":
        password = "wrong"
    elif case == "unreachable":
        monkeypatch.setenv("VANTOR_SMTP_PORT", str(free_port()))
    else:
        monkeypatch.delenv("VANTOR_SMTP_CAFILE")  # the system's authorities do not know the test one
    values = run(t.mail(SENDER, password, "127.0.0.1", "s", "b", ["a@x.org"]))
    assert values == ["正在发送邮件到['a@x.org']"] + statuses
    [line] = xloil.log.texts()
    assert line.startswith("邮件无法发送: ")
    assert password not in line or password == PASSWORD
    assert server.messages == []


MAIL_PAGE = "设置窗口（墨澄应用配置）的“邮件配置”页"


@pytest.mark.parametrize("case, host, line", [
    # no server in the settings: the library would only say "please run connect() first"
    ("no server", "", f"没有设置 SMTP 服务器：请在{MAIL_PAGE}填写“SMTP服务器”并保存"),
    ("blank server", " \u3000", f"没有设置 SMTP 服务器：请在{MAIL_PAGE}填写“SMTP服务器”并保存"),
    ("closed port", "127.0.0.1", "连接不上邮件服务器 127.0.0.1:{port}（"),
    ("refused login", "127.0.0.1", "邮件服务器 127.0.0.1:{port} 拒绝了登录（"),
    # a port named beside the host that is not the one the mail goes to (SSL)
    ("another port", "127.0.0.1:25", "SMTP 服务器 127.0.0.1:25 写了端口 25，而邮件以 SSL 加密发往端口 {port}："
                                     f"请在{MAIL_PAGE}把“SMTP服务器”只写主机名 127.0.0.1（端口 25 多半不是 SSL 加密的发信端口）"),
    ("another port, full-width", "127.0.0.1：２５", "SMTP 服务器 127.0.0.1:25 写了端口 25"),
])
def test_the_console_says_why_the_mail_was_not_sent(server, monkeypatch, case, host, line):
    port = server.port
    if case == "closed port":
        port = free_port()
        monkeypatch.setenv("VANTOR_SMTP_PORT", str(port))
    password = "wrong" if case == "refused login" else PASSWORD
    values = run(t.mail(SENDER, password, host, "s", "b", ["a@x.org"]))
    assert values[-1] == "邮件发送出错" and server.messages == []
    [logged] = xloil.log.texts()
    assert logged.startswith("邮件无法发送: " + line.format(port=port)), logged
    assert "connect()" not in logged and "wrong" not in logged


@pytest.mark.parametrize("written", ["127.0.0.1:{port}", "１２７．０．０．１：{wide}", " 127.0.0.1:{port} "])
def test_the_port_the_mail_goes_to_may_be_written_beside_the_host(server, written):
    """"host:port" as mail services list their servers, the port being the one the mail
    goes to anyway (typed with ASCII or full-width digits): the mail is sent."""
    wide = "".join(chr(ord(c) + 0xFEE0) for c in str(server.port))
    values = run(t.mail(SENDER, PASSWORD, written.format(port=server.port, wide=wide), "s", "b", ["a@x.org"]))
    assert values[1:] == SENT and len(server.messages) == 1


@pytest.mark.parametrize("written, line", [
    # typed with a Chinese input method's full-width forms and full stop, blanks around it
    ("１２７．０．０．１", None),
    ("127。0。0。1", None),
    ("\u3000127.0.0.1 ", None),
    # written as no host at all: said before any connection, with the host to write
    ("smtps://127.0.0.1", f"SMTP 服务器 'smtps://127.0.0.1' 写成了网址（前面有 smtps://）：请在{MAIL_PAGE}把“SMTP服务器”"
                          "只写主机名，例如 127.0.0.1"),
    ("ｓｍｔｐ：／／127.0.0.1:{port}/", f"SMTP 服务器 'smtp://127.0.0.1:{{port}}/' 写成了网址（前面有 smtp://）：请在"
                                       f"{MAIL_PAGE}把“SMTP服务器”只写主机名，例如 127.0.0.1"),
    ("127.0.0.1/smtp", f"SMTP 服务器 '127.0.0.1/smtp' 的主机名后面还有别的内容：请在{MAIL_PAGE}把“SMTP服务器”只写主机名，"
                       "例如 127.0.0.1"),
    (SENDER, f"SMTP 服务器 '***@test.example' 里写有用户名或邮箱地址：请在{MAIL_PAGE}把“SMTP服务器”只写邮件服务商给的"
             "发信服务器的主机名（例如 smtp.example.com），发件人的邮箱写在“发件人邮箱”里"),
], ids=["full-width", "full stops", "blanks around", "smtps://", "smtp:// with a port and a path", "a path",
        "the sender's address"])
def test_a_server_is_read_as_a_host_or_said_to_be_none(server, written, line):
    """A server typed with the forms of a Chinese input method is read as its host; one
    written as a web address, with a path or as a mail address is said as what it is, with
    the host to write, instead of "找不到这个主机"."""
    values = run(t.mail(SENDER, PASSWORD, written.format(port=server.port), "s", "b", ["a@x.org"]))
    if line is None:
        assert values[1:] == SENT and len(server.messages) == 1
        return
    assert values[1:] == ["连接邮件服务器", "邮件发送出错"] and server.messages == []
    assert xloil.log.texts() == ["邮件无法发送: " + line.format(port=server.port)]


SSL_SERVER = f"请稍后再试，或确认{MAIL_PAGE}中的“SMTP服务器”是邮件服务商给的、以 SSL 加密（端口 465）的发信服务器"


@pytest.mark.parametrize("mode, statuses, line", [
    ("closed port", ["连接邮件服务器"],
     f"连接不上邮件服务器 127.0.0.1:{{port}}（连接被拒绝，那里没有服务在监听）：请检查{MAIL_PAGE}中的“SMTP服务器”和网络"),
    ("hang up", ["连接邮件服务器"], "邮件服务器 127.0.0.1:{port} 在建立连接时断开了连接（连接被对方断开）：" + SSL_SERVER),
    ("plain", ["连接邮件服务器"],
     f"与邮件服务器 127.0.0.1:{{port}} 建立安全连接（SSL）失败：请确认{MAIL_PAGE}中的“SMTP服务器”是邮件服务商给的、"
     "以 SSL 加密（端口 465）的发信服务器"),
    ("busy", ["连接邮件服务器"],
     f"邮件服务器 127.0.0.1:{{port}} 不接受连接（服务器的原话：554 5.3.2 Too busy, try later）：请稍后再试，"
     f"或确认{MAIL_PAGE}中的“SMTP服务器”"),
    ("greet and close", ["连接邮件服务器", "登录"],
     "邮件服务器 127.0.0.1:{port} 在登录时断开了连接（连接被对方断开）：" + SSL_SERVER),
    ("no login", ["连接邮件服务器", "登录"],
     f"邮件服务器 127.0.0.1:{{port}} 不提供登录（它不支持 AUTH）：请确认{MAIL_PAGE}中的“SMTP服务器”是邮件服务商给的发信服务器"),
    # never answers (its wait shortened to 1 second): no TLS handshake, or no greeting after it
    ("silent", ["连接邮件服务器"], "邮件服务器 127.0.0.1:{port} 在建立连接时没有在 1 秒内回答：请检查网络，或稍后再试"),
    ("no greeting", ["连接邮件服务器"], "邮件服务器 127.0.0.1:{port} 在建立连接时没有在 1 秒内回答：请检查网络，或稍后再试"),
])
def test_a_server_that_does_not_serve_is_said_in_chinese(monkeypatch, tmp_path, mode, statuses, line):
    """Servers that refuse, hang up, speak no TLS, are too busy, close after greeting or
    never answer: the console line names the server and the cause in Chinese (the
    server's own words only where it answered)."""
    monkeypatch.setenv("VANTOR_SMTP_TIMEOUT", "1")
    peer = UnhelpfulSMTP(mode, folder=str(tmp_path)).start()
    port = free_port() if mode == "closed port" else peer.port
    monkeypatch.setenv("VANTOR_SMTP_PORT", str(port))
    monkeypatch.setenv("VANTOR_SMTP_CAFILE", peer.ca_file)
    xloil.log.clear()
    try:
        values = run(t.mail(SENDER, PASSWORD, "127.0.0.1", "s", "b", ["a@x.org"]))
    finally:
        peer.stop()
    assert values == ["正在发送邮件到['a@x.org']"] + statuses + ["邮件发送出错"]
    assert xloil.log.texts() == ["邮件无法发送: " + line.format(port=port)]


def test_a_refused_login_quotes_the_server(server):
    values = run(t.mail(SENDER, "wrong", "127.0.0.1", "s", "b", ["a@x.org"]))
    assert values[-1] == "邮件发送出错"
    assert xloil.log.texts() == [
        f"邮件无法发送: 邮件服务器 127.0.0.1:{server.port} 拒绝了登录（服务器的原话：535 5.7.8 Authentication credentials "
        f"invalid）：请检查{MAIL_PAGE}中的“发件人邮箱”和“SMTP密钥”（多为邮箱的授权码）"]


@pytest.mark.parametrize("mode, waiting", [("silent", "连接邮件服务器"), ("no greeting", "连接邮件服务器")])
def test_a_mail_stopped_while_the_server_is_silent_lets_go_at_once(monkeypatch, tmp_path, mode, waiting):
    """A mail cancelled (as --timeout stops it) while its worker thread waits on a server
    that says nothing (no answer to the TLS handshake, or no greeting after it): the
    connection is closed at once, so the worker thread is not left blocked until the
    mail's own time-out, and the event loop closes at once. The mail's own wait is made
    an hour here: only the closed connection can let the worker go."""
    monkeypatch.setenv("VANTOR_SMTP_TIMEOUT", "3600")
    peer = UnhelpfulSMTP(mode, folder=str(tmp_path)).start()
    monkeypatch.setenv("VANTOR_SMTP_PORT", str(peer.port))
    monkeypatch.setenv("VANTOR_SMTP_CAFILE", peer.ca_file)
    seen = []

    async def stopped():
        gen = t.mail(SENDER, PASSWORD, "127.0.0.1", "s", "b", ["a@x.org"])
        seen.extend([await gen.__anext__(), await gen.__anext__()])
        step = asyncio.ensure_future(gen.__anext__())
        deadline = time.monotonic() + 60
        while peer.holding == 0 and not step.done() and time.monotonic() < deadline:
            await asyncio.sleep(0.02)  # until the client waits on the server's word
        assert peer.holding == 1 and not step.done(), "the mail never came to wait on the server"
        step.cancel()
        with pytest.raises(asyncio.CancelledError):
            await step
        await gen.aclose()

    # asyncio.run ends only when the loop's worker threads have ended (a thread still
    # blocked would wait the hour: the bound below only keeps a fault from hanging)
    done, failed = threading.Event(), []

    def go():
        try:
            asyncio.run(stopped())
        except BaseException as e:  # said by the assertion below
            failed.append(e)
        done.set()

    th = threading.Thread(target=go, daemon=True)
    try:
        th.start()
        th.join(60)
        assert done.is_set(), "the mail's worker thread still waits on the silent server"
        assert failed == [] and seen[-1] == waiting, failed
        deadline = time.monotonic() + 60  # the server sees the connection end
        while peer.ended == 0 and time.monotonic() < deadline:
            time.sleep(0.02)
        assert peer.ended == 1 and peer.connections == 1
    finally:
        peer.stop()


def test_failing_quit_after_the_send_is_still_sent(server):
    server.quit_fails = True
    values = run(t.mail(SENDER, PASSWORD, "127.0.0.1", "s", "b", ["a@x.org"]))
    assert values[-1] == "邮件已发送"
    assert len(server.messages) == 1
    assert xloil.log.texts() == [f"邮件已发送，断开连接时出错: 邮件服务器 127.0.0.1:{server.port} 没有回答就断开了连接"
                                 "（邮件已经交给服务器，不用重发）"]


@pytest.mark.parametrize("sender, recipient, line", [
    (SENDER, "张三@例子.中国", "邮件服务器 127.0.0.1:{port} 不收含有中文等非 ASCII 字符的邮箱地址（它不支持 SMTPUTF8）："
                               f"请检查收件人地址和{MAIL_PAGE}中的“发件人邮箱”"),
    ("我@test.example", "a@x.org", "“发件人邮箱”或“SMTP密钥”含有中文等非 ASCII 字符，不能用来登录邮件服务器 127.0.0.1:{port}："
                                   f"请检查{MAIL_PAGE}中的“发件人邮箱”和“SMTP密钥”"),
])
def test_an_address_the_server_cannot_take_is_said_so(server, sender, recipient, line):
    values = run(t.mail(sender, PASSWORD, "127.0.0.1", "s", "b", [recipient]))
    assert values[-1] == "邮件发送出错" and server.messages == []
    assert xloil.log.texts() == ["邮件无法发送: " + line.format(port=server.port)]


# ---- send_mail_sync ------------------------------------------------------------------------------

def test_sync_twin_success_logs_every_status(server):
    result = t.send_mail_sync(SENDER, PASSWORD, "127.0.0.1", "墨澄插件测试邮件", "<p>测试</p>", [SENDER])
    assert result is None
    assert xloil.log.texts() == [f"正在发送邮件到['{SENDER}']"] + SENT + ["邮件已发送（同步）"]
    assert server.messages[0][1] == [SENDER]


def test_non_ascii_address_fails_at_the_server_stage(server):
    values = run(t.mail(SENDER, PASSWORD, "127.0.0.1", "s", "b", ["张三@例子.中国"]))
    assert values[-1] == "邮件发送出错"
    assert server.messages == []


def test_sync_twin_failures(server, tmp_path):
    with pytest.raises(RuntimeError) as info:
        t.send_mail_sync(SENDER, "wrong", "127.0.0.1", "s", "b", None, None)
    assert str(info.value) == "邮件发送出错，请检查配置或网络"

    xloil.log.clear()
    with pytest.raises(FileNotFoundError):
        t.send_mail_sync(SENDER, PASSWORD, "127.0.0.1", "s", "b", ["a@x.org"], [str(tmp_path / "nope")])
    assert xloil.log.texts()[-1].startswith("邮件发送过程中发生异常: ")

    async def inside_a_loop():
        t.send_mail_sync(SENDER, PASSWORD, "127.0.0.1", "s", "b", ["a@x.org"])
    with pytest.raises(RuntimeError) as info:
        asyncio.run(inside_a_loop())
    assert "running event loop" in str(info.value)


def test_sync_twin_from_a_worker_thread(server):
    out = {}

    def work():
        try:
            out["result"] = t.send_mail_sync(SENDER, PASSWORD, "127.0.0.1", "墨澄插件测试邮件", "<p>t</p>", [SENDER])
        except Exception as e:  # pragma: no cover - reported below
            out["error"] = e
    th = threading.Thread(target=work, daemon=True)
    th.start()
    th.join(30)
    assert out == {"result": None}
    assert len(server.messages) == 1
