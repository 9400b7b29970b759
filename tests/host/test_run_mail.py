"""vt_Mail through the installed runner, as a user starts it (the environment's Python
named by its path, PATH=/usr/bin:/bin), the account in the settings file, against loopback
mail servers that refuse as real ones do: a login refused in words that repeat the
password, a recipient or the sender refused with the server's text, a greeting that turns
the client away, a plain server on the SSL port, a certificate the machine does not trust.
The cell ends with the failure status; the line under it is the add-in's Chinese sentence
naming the server, the stage and the cause, quoting the server's words, and never shows
the password."""
import base64
import json
import os
import sys

import openpyxl
import pytest

from hostrun import ROOT, problems, run_host

sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
from smtp_server import SMTPServer, UnhelpfulSMTP  # noqa: E402

# the reasons here send the user to the settings window, as on a desktop
pytestmark = pytest.mark.usefixtures("desktop")

SENDER, PASSWORD = "sender@test.example", "auth-code-42"
PAGE = "设置窗口（墨澄应用配置）的“邮件配置”页"
SSL_PORT = f"请确认{PAGE}中的“SMTP服务器”是邮件服务商给的、以 SSL 加密（端口 465）的发信服务器"

# the case -> the server's reply to MAIL FROM
SENDER_REPLIES = {"sender greylisted": "451 4.7.1 Greylisted, please try again later",
                  "sender told to come later": "421 4.7.0 Try again later, closing connection"}

# case -> (the recipient, what the run's status cell ends with, the line under it after
# "vt_Mail：邮件无法发送: " ({at}: the server's host and port))
CASES = {
    "sent": ("a@x.org", "邮件已发送", None),
    "recipient refused": ("nobody@x.org", "邮件发送出错",
                          "邮件服务器 {at} 拒绝了收件人（服务器的原话：nobody@x.org（550 5.1.1 <nobody@x.org>: Recipient "
                          "address rejected: User unknown in virtual mailbox table））：请检查收件人地址"),
    "sender refused": ("a@x.org", "邮件发送出错",
                       "邮件服务器 {at} 拒绝了发件人（服务器的原话：553 5.7.1 <sender@test.example>: Sender address rejected: "
                       "not owned by user"),
    # a reply of class 4 to MAIL FROM or RCPT TO: a passing failure of the server, not a
    # wrong address (one of class 5 above and below: a refused address)
    **{case: ("a@x.org", "邮件发送出错", "邮件服务器 {at} 暂时不收这封邮件（服务器的原话：" + reply + "）：这是服务器一时的"
              "故障，不是发件人写错了，请稍后再试")
       for case, reply in SENDER_REPLIES.items()},
    "recipient greylisted": ("later@x.org", "邮件发送出错",
                             "邮件服务器 {at} 暂时不收给这些收件人的邮件（服务器的原话：later@x.org（450 4.2.0 "
                             "<later@x.org>: Recipient address rejected: Greylisted））：这是服务器一时的故障（例如灰名单），"
                             "不是收件人地址写错了，请稍后再试"),
    "login refused": ("a@x.org", "邮件发送出错",
                      "邮件服务器 {at} 拒绝了登录（服务器的原话：535 5.7.8 Authentication failed for sender@test.example "
                      f"with password ***）：请检查{PAGE}中的“发件人邮箱”和“SMTP密钥”（多为邮箱的授权码）"),
    # a reply of two lines, as large mail services refuse a login: quoted on one line
    "login refused in two lines": ("a@x.org", "邮件发送出错",
                                   "邮件服务器 {at} 拒绝了登录（服务器的原话：535 5.7.8 Username and Password not accepted "
                                   "for *** Learn more at 5.7.8 https://support.example/mail/?p=BadCredentials）：请检查"
                                   f"{PAGE}中的“发件人邮箱”和“SMTP密钥”（多为邮箱的授权码）"),
    # a server written as a web address, or with the sender's address: said before any connection
    "server written as an address": ("a@x.org", "邮件发送出错",
                                     "SMTP 服务器 'smtps://127.0.0.1' 写成了网址（前面有 smtps://）：请在"
                                     f"{PAGE}把“SMTP服务器”只写主机名，例如 127.0.0.1"),
    "server in full-width forms": ("a@x.org", "邮件已发送", None),
    "greeting refuses": ("a@x.org", "邮件发送出错",
                         "邮件服务器 {at} 不接受连接（服务器的原话：554 5.3.2 Too busy, try later）：请稍后再试，"
                         f"或确认{PAGE}中的“SMTP服务器”"),
    "plain server on 465": ("a@x.org", "邮件发送出错", "与邮件服务器 {at} 建立安全连接（SSL）失败：" + SSL_PORT),
    "certificate not trusted": ("a@x.org", "邮件发送出错",
                                "邮件服务器 {at} 的证书不受信任（签发它的机构不在这台电脑信任的名单里）：请确认"
                                f"{PAGE}中的“SMTP服务器”是邮件服务商给的地址"),
}


# the case -> the server's answer to a login it refuses, as it words it
REFUSALS = {"login refused in two lines": "535-5.7.8 Username and Password not accepted for {password} Learn more at"
                                          "\r\n535 5.7.8 https://support.example/mail/?p=BadCredentials"}
# the case -> the server as the settings file names it
WRITTEN = {"server written as an address": "smtps://127.0.0.1", "server in full-width forms": "１２７。０．０．１ "}


@pytest.mark.parametrize("case", CASES)
def test_a_mail_that_cannot_go_says_the_servers_words(case, tmp_path):
    recipient, last, line = CASES[case]
    if case in ("greeting refuses", "plain server on 465"):
        server = UnhelpfulSMTP("busy" if case == "greeting refuses" else "plain", folder=str(tmp_path)).start()
    else:
        server = SMTPServer(user=SENDER, password=PASSWORD, folder=str(tmp_path),
                            refusal=REFUSALS.get(case, "535 5.7.8 Authentication failed for {user} with password "
                                                       "{password}")).start()
        if case == "sender refused":
            server.refused_senders.add(SENDER)
        if case in SENDER_REPLIES:
            server.sender_replies[SENDER] = SENDER_REPLIES[case]
        server.recipient_replies["later@x.org"] = "450 4.2.0 <later@x.org>: Recipient address rejected: Greylisted"
    password = "wrong-pass-7" if case.startswith("login refused") else PASSWORD
    (tmp_path / "appdata" / "xlOil").mkdir(parents=True)
    (tmp_path / "appdata" / "xlOil" / "config.json").write_text(json.dumps(
        {"mail": {"MAIL_SENDER": SENDER, "MAIL_PASSWORD": password,
                  "MAIL_SMTP_SERVER": WRITTEN.get(case, "127.0.0.1")}}))
    env = dict(os.environ, PATH="/usr/bin:/bin", APPDATA=str(tmp_path / "appdata"), VANTOR_SMTP_PORT=str(server.port),
               VANTOR_SMTP_TIMEOUT="5")
    if case != "certificate not trusted":
        env["VANTOR_SMTP_CAFILE"] = server.ca_file
    wb = openpyxl.Workbook()
    wb.active.title = "T"
    wb.active["A1"] = f'=vt_Mail("测试","<p>你好</p>","{recipient}",)'
    try:
        proc, out = run_host(wb, tmp_path, "--timeout", "60", env=env)
    finally:
        server.stop()
    got = openpyxl.load_workbook(out)["T"]["A1"]
    said = problems(proc).get("A1")
    shown = proc.stdout + proc.stderr + got.comment.text
    assert got.value == last, shown
    if line is None:
        assert said is None and len(server.messages) == 1, shown
    else:
        want = "vt_Mail：邮件无法发送: " + line.format(at=f"127.0.0.1:{server.port}")
        assert said is not None and said.startswith(want), (said, shown)
        assert f"错误：{said}" in got.comment.text
        # every line the run says of the cell names it
        assert all(row.startswith("T!A1: ") for row in proc.stderr.splitlines() if "5.7.8" in row), proc.stderr
    if case in WRITTEN and line is not None:
        assert server.logins == [], shown  # nothing was tried
    encoded = base64.b64encode(password.encode()).decode()
    assert password not in shown and encoded not in shown
