"""The settings' secrets through the installed runner, as a user starts it (the
environment's Python named by its path, PATH=/usr/bin:/bin), against loopback services that
repeat what they received as real ones do: the model service's refusal quoting the key
broken over lines, percent-encoded whole or half, in upper case, from a JSON body with its
backslashes doubled, or the Basic login it got in base64; a mail server's 535 reply quoting
the password over two reply lines, in upper case or percent-encoded. The secret is never
shown on the console nor in a note of the copy; a short secret that is an ordinary word
leaves the service's own words as they were (inside longer words, and in another case),
while a short one that is no word is masked in any case."""
import base64
import json
import os
import sys
from urllib.parse import quote

import openpyxl
import pytest

from hostrun import ROOT, problems, run_host
from leaks import leaks, shown_by

sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
from llm_server import LLMServer, Page, Reply  # noqa: E402
from smtp_server import SMTPServer  # noqa: E402

# the reasons send the user to the settings window, as on a desktop
pytestmark = pytest.mark.usefixtures("desktop")

SETTINGS = "设置窗口（墨澄应用配置）的“大语言模型”页"
KEY = 'sk-good-SECRET+/1234"567\\890abcdef'   # "+", "/", a quote and a backslash in it


def _basic(secret):
    return base64.b64encode(f"user:{secret}".encode()).decode()


# tag -> (what the service says, quoting the key it got; the words the reason quotes)
SAID = {
    "[lines]": ("Invalid API key:\n" + KEY[:15] + "\n" + KEY[15:], "Invalid API key: ***"),
    "[crlf]": ("Invalid API key:\r\n" + KEY[:9] + "\r\n" + KEY[9:] + "\r\n", "Invalid API key: ***"),
    "[upper]": (f"Incorrect API key provided: {KEY.upper()}.", "Incorrect API key provided: ***."),
    "[url]": (f"GET /v1/models?key={quote(KEY, safe='')} refused", "GET /v1/models?key=*** refused"),
    "[half]": ("GET /v1/models?key=" + quote(KEY, safe="").replace("%2B", "+") + " refused",
               "GET /v1/models?key=*** refused"),
    "[json]": ("Invalid body: " + json.dumps({"api_key": KEY}), 'Invalid body: {"api_key": "***"}'),
    "[basic]": (f"Authorization: Basic {_basic(KEY)} is not accepted here", "Authorization: Basic *** is not "
                                                                             "accepted here"),
}


def _llm_settings(folder, url, key):
    appdata = folder / "appdata"
    (appdata / "xlOil").mkdir(parents=True, exist_ok=True)
    (appdata / "xlOil" / "config.json").write_text(json.dumps({
        "llm": {"LLM_URL": url, "LLM_KEY": key, "LLM_MODEL_NAME": "m"}}), encoding="utf-8")
    return dict(os.environ, APPDATA=str(appdata), PATH="/usr/bin:/bin", VANTOR_LLM_TIMEOUT="5")


def _notes(out):
    return "".join(c.comment.text for row in openpyxl.load_workbook(out).active.iter_rows() for c in row
                   if c.comment is not None)


@pytest.fixture(scope="module")
def refused(tmp_path_factory):
    folder = tmp_path_factory.mktemp("forms")
    with LLMServer() as server:
        for tag, (words, _) in SAID.items():
            server.answer_to(tag, Reply(401, words, code="invalid_api_key"))
        wb = openpyxl.Workbook()
        for i, tag in enumerate(SAID, 1):
            wb.active[f"A{i}"] = f'=vt_LLM("你好{tag}",,"",FALSE,)'
        proc, out = run_host(wb, folder, "--timeout", "60", env=_llm_settings(folder, server.base_url, KEY))
        return proc, out, f"127.0.0.1:{server.port}"


@pytest.mark.parametrize("tag", SAID)
def test_a_key_the_service_repeats_in_any_form_is_masked(refused, tag):
    proc, out, host = refused
    row = list(SAID).index(tag) + 1
    said = problems(proc).get(f"A{row}", "")
    assert said.startswith(f"vt_LLM：大模型服务 {host} 不认这个密钥（服务的原话：{SAID[tag][1]}）：请在{SETTINGS}核对"
                           "“大模型密钥”"), (said, proc.stderr[-2000:])
    shown = proc.stdout + proc.stderr + _notes(out)
    assert "SECRET" not in shown.upper() and _basic(KEY) not in shown


# a short key that is an ordinary word: masked where it stands as itself, not inside the
# service's other words (key, what the service says, the words the reason quotes)
SHORT = [
    ("test", "Please retest your settings; the latest key list is at /keys. Your key: test",
     "Please retest your settings; the latest key list is at /keys. Your key: ***"),
    ("null", "temperature: expected a number between 0 and 2, got nullable; key null",
     "temperature: expected a number between 0 and 2, got nullable; key ***"),
    ("none", "key rejected (status: nonexistent)", "key rejected (status: nonexistent)"),
    # another case: an ordinary word stays; a short key that is no word is masked
    ("null", "temperature: got NULL; key Null", "temperature: got NULL; key Null"),
    ("k3y9", "Incorrect API key provided: K3Y9.", "Incorrect API key provided: ***."),
]


@pytest.mark.parametrize("key, words, shown", SHORT, ids=[k for k, *_ in SHORT])
def test_a_short_key_leaves_the_services_words(tmp_path, key, words, shown):
    with LLMServer() as server:
        server.answer_to("[short]", Reply(401, words, code="invalid_api_key"))
        wb = openpyxl.Workbook()
        wb.active["A1"] = '=vt_LLM("你好[short]",,"",FALSE,)'
        proc, out = run_host(wb, tmp_path, "--timeout", "60", env=_llm_settings(tmp_path, server.base_url, key))
    said = problems(proc).get("A1", "")
    assert f"（服务的原话：{shown}）" in said, (said, proc.stderr[-2000:])


# A short key after an escape stands as itself in the text as it reads: masked (tag ->
# what the service says, {key} the key it got; the add-in's words with what it quotes)
SHORT_KEY = "sk-ab_12"
ESCAPED = {
    "[bearer]": (Reply(401, "Authorization:%20Bearer%20{key} refused", code="invalid_api_key"),
                 "不认这个密钥（服务的原话：Authorization:%20Bearer%20*** refused）"),
    "[query]": (Reply(401, "GET /v1/models?api_key%3D{key}%26x%3D1 refused", code="invalid_api_key"),
                "不认这个密钥（服务的原话：GET /v1/models?api_key%3D***%26x%3D1 refused）"),
    "[json]": (Page(200, '{"detail": "key refused:\\n{key}\\t(\\u0026key%2520{key})"}', "text/plain"),
               '没有发来回答，只发来一段文字（服务的原话：{"detail": "key refused:\\n***\\t(\\u0026key%2520***)"}）'),
}


@pytest.fixture(scope="module")
def escaped(tmp_path_factory):
    folder = tmp_path_factory.mktemp("escaped")
    with LLMServer() as server:
        for tag, (answer, _) in ESCAPED.items():
            server.answer_to(tag, answer)
        wb = openpyxl.Workbook()
        for i, tag in enumerate(ESCAPED, 1):
            wb.active[f"A{i}"] = f'=vt_LLM("你好{tag}",,"",FALSE,)'
        proc, out = run_host(wb, folder, "--timeout", "60", env=_llm_settings(folder, server.base_url, SHORT_KEY))
        asked = len(server.requests)
    return proc, folder, asked


@pytest.mark.parametrize("tag", ESCAPED)
def test_a_short_key_after_an_escape_is_masked(escaped, tag):
    proc, folder, asked = escaped
    said = problems(proc).get(f"A{list(ESCAPED).index(tag) + 1}", "")
    assert ESCAPED[tag][1] in said, (said, proc.stderr[-2000:])
    assert asked == len(ESCAPED)
    assert not leaks([SHORT_KEY], shown_by(proc, folder))


# The key with escapes inside it, as services and their gateways echo it (an HTML page that
# escapes its signs, a JSON text that escapes its "_" and ".", a login page's address of an
# address that encodes it twice), and a short key's base64: masked on every path, with the
# console quiet or not (key -> tag -> what the service says)
DOTTED = "sk_live.AbC+dEf/GhI-jKlM"
INSIDE = {
    DOTTED: {
        "[html]": Reply(401, "Invalid API key: sk_live.AbC&#43;dEf&#x2F;GhI-jKlM", code="invalid_api_key"),
        "[html2]": Page(502, "<html><body><p>key sk_live.AbC&amp;#43;dEf&amp;#x2F;GhI-jKlM refused</p></body></html>"),
        "[json]": Reply(401, "Invalid API key: sk\\u005flive\\u002eAbC+dEf/GhI-jKlM", code="invalid_api_key"),
        "[next]": Page(401, "Please sign in: /login?next=%2Fv1%3Fkey%3Dsk_live.AbC%252BdEf%252FGhI-jKlM", "text/plain"),
        "[url]": Page(200, "moved: url=/v1%3Fkey%3Dsk_live.AbC%252BdEf%252FGhI-jKlM", "text/plain"),
    },
    "a1b2": {
        "[base64]": Reply(401, "Invalid token YTFiMg== (base64 of the key)", code="invalid_api_key"),
        "[entity]": Page(200, "key=&#97;1b2 refused", "text/plain"),
    },
}


@pytest.mark.parametrize("key", INSIDE, ids=["escapes inside the key", "a short key's base64"])
@pytest.mark.parametrize("quiet", [(), ("--quiet",)], ids=["console", "quiet"])
def test_escapes_inside_a_key_are_read_on_every_path(tmp_path, key, quiet):
    with LLMServer() as server:
        for tag, answer in INSIDE[key].items():
            server.answer_to(tag, answer)
        wb = openpyxl.Workbook()
        for i, tag in enumerate(INSIDE[key], 1):
            wb.active[f"A{i}"] = f'=vt_LLM("你好{tag}",,"",FALSE,)'
        proc, out = run_host(wb, tmp_path, "--timeout", "60", *quiet, env=_llm_settings(tmp_path, server.base_url, key))
    said = problems(proc)
    assert len(said) == len(INSIDE[key]), (said, proc.stderr[-2000:])
    assert all("***" in reason for reason in said.values()), said
    assert not leaks([key], shown_by(proc, tmp_path))


# A key that is one of the add-in's own words: the service's words are masked, the add-in's
# advice stays whole (without a desktop it names the settings file and its keys).
@pytest.mark.parametrize("key, kept", [
    ("config", 'xlOil/config.json 的 "llm" 一节'),
    ("LLM_KEY", '“大模型密钥”即 "LLM_KEY"'),
])
def test_a_key_that_is_one_of_the_add_ins_words_leaves_them(tmp_path, key, kept):
    with LLMServer() as server:
        server.answer_to("[refused]", Reply(401, "Invalid API key: {key}", code="invalid_api_key"))
        server.answer_to("[text]", Page(200, "Gateway: the key {key} may not use this model", "text/plain"))
        server.answer_to("[empty]", Page(200, "", "text/plain"))
        wb = openpyxl.Workbook()
        for i, tag in enumerate(["[refused]", "[text]", "[empty]"], 1):
            wb.active[f"A{i}"] = f'=vt_LLM("你好{tag}",,"",FALSE,)'
        env = _llm_settings(tmp_path, server.base_url, key)
        env.pop("DISPLAY", None)
        proc, out = run_host(wb, tmp_path, "--timeout", "60", env=env)
    said = problems(proc)
    assert "（服务的原话：Invalid API key: ***）" in said.get("A1", ""), (said, proc.stderr[-2000:])
    assert "（服务的原话：Gateway: the key *** may not use this model）" in said.get("A2", ""), said
    assert "没有发来回答（它发来的内容是空的）" in said.get("A3", ""), said
    for cell in ("A1", "A2", "A3"):
        assert kept in said[cell] and "***.json" not in said[cell] and '"***"' not in said[cell], said[cell]
        assert said[cell] in _notes(out)


# An "@" in the path of the model address, after a host and port: the request goes to that
# host (which has no such path); before a host a service has, a login, refused and masked.
@pytest.mark.parametrize("path, reason", [
    ("/v1/@SECRETword", "vt_LLM：大模型服务 127.0.0.1:{port} 没有模型 m 或这个地址"),
    ("/v1@SECRETword/x", "vt_LLM：大模型服务 127.0.0.1:{port} 没有模型 m 或这个地址"),
    ("@", "vt_LLM：大模型服务的地址 'http://***@127.0.0.1:{port}/v1' 里写有用户名和密码"),
], ids=["after /v1/", "inside the path", "a login with a password holding /"])
def test_an_at_sign_after_the_host_belongs_to_the_path(tmp_path, path, reason):
    with LLMServer() as server:
        url = f"http://127.0.0.1:{server.port}{path}" if path != "@" else \
            f"http://alice:pa55/SECRETword@127.0.0.1:{server.port}/v1"
        wb = openpyxl.Workbook()
        wb.active["A1"] = '=vt_LLM("你好",,"",FALSE,)'
        proc, out = run_host(wb, tmp_path, "--timeout", "60", env=_llm_settings(tmp_path, url, "sk-1"))
        sent = len(server.requests)
    said = problems(proc).get("A1", "")
    assert said.startswith(reason.format(port=server.port)), (said, proc.stderr[-2000:])
    assert sent == 0 and "用户名" not in said or path == "@", said
    if path == "@":
        assert "SECRET" not in proc.stdout + proc.stderr + _notes(out)


SENDER = "sender@test.example"


# password, the server's refusal ("{password}": what it got), the words the reason quotes
MAIL = [
    ("pa55SECRETmail", "535-5.7.8 Authentication failed for {user} with password {password_head}\r\n"
                       "535 5.7.8 {password_tail}",
     "535 5.7.8 Authentication failed for sender@test.example with password ***"),
    ("pa55SECRETmail", "535 5.7.8 Bad password {password_upper}", "535 5.7.8 Bad password ***"),
    ("pa55+SECRET/mail", "535 5.7.8 Bad login user={user}&pass={password_quoted}",
     "535 5.7.8 Bad login user=sender@test.example&pass=***"),
    ("mail", "535 5.7.8 Please log in to your webmail or mailbox first, password {password}",
     "535 5.7.8 Please log in to your webmail or mailbox first, password ***"),
    ("mail", "535 5.7.8 MAIL LOGIN REFUSED, PASSWORD {password_upper}", "535 5.7.8 MAIL LOGIN REFUSED, PASSWORD MAIL"),
    ("pw55x", "535 5.7.8 BAD PASSWORD {password_upper}", "535 5.7.8 BAD PASSWORD ***"),
    ("secret", "535 5.7.8 Bad password {password_upper}", "535 5.7.8 Bad password ***"),
    # after an escape: the password stands as itself once the escape reads as a blank
    ("pw12abcd", "535 5.7.8 login={user}%20{password}", "535 5.7.8 login=sender@test.example%20***"),
    ("ab12", "535 5.7.8 login={user}%20{password} refused", "535 5.7.8 login=sender@test.example%20*** refused"),
    # the login as AUTH PLAIN sends it, in base64 wrapped over the reply's lines every 20
    ("pa55SECRETmail", "535-5.7.8 Bad AUTH PLAIN {plain_wrapped}", "535 5.7.8 Bad AUTH PLAIN ***"),
    # the login as a Basic header has it, after "%20" (its signs percent-encoded) and glued to a prefix
    ("pw12abcd?>", "535 5.7.8 Authorization=Basic%20{basic_quoted} refused",
     "535 5.7.8 Authorization=Basic%20*** refused"),
    ("pw12abcd", "535 5.7.8 session token_{basic} refused", "535 5.7.8 session token_*** refused"),
]


def _mail_refused(folder, password, refusal):
    """A mail sent through the runner with `password` to a server that refuses the login with
    `refusal`: (completed process, the copy, the server's port)."""
    server = SMTPServer(user=SENDER, password="right-one", folder=str(folder), refusal=refusal).start()
    (folder / "appdata" / "xlOil").mkdir(parents=True)
    (folder / "appdata" / "xlOil" / "config.json").write_text(json.dumps(
        {"mail": {"MAIL_SENDER": SENDER, "MAIL_PASSWORD": password, "MAIL_SMTP_SERVER": "127.0.0.1"}}))
    env = dict(os.environ, PATH="/usr/bin:/bin", APPDATA=str(folder / "appdata"), VANTOR_SMTP_PORT=str(server.port),
               VANTOR_SMTP_TIMEOUT="5", VANTOR_SMTP_CAFILE=server.ca_file)
    wb = openpyxl.Workbook()
    wb.active["A1"] = '=vt_Mail("测试","<p>你好</p>","a@x.org",)'
    try:
        proc, out = run_host(wb, folder, "--timeout", "60", env=env)
    finally:
        server.stop()
    return proc, out, server.port


# A login the server refuses by a reply of class 4 is a passing failure of the server, said
# as one (not a wrong password), but for 432 (a password to change first); one of class 5 a
# refused login.
@pytest.mark.parametrize("refusal, said", [
    ("454 4.7.0 Temporary authentication failure, try again later",
     "暂时无法完成登录（服务器的原话：454 4.7.0 Temporary authentication failure, try again later）：这是服务器一时的"
     "故障，不是密码错了，请稍后再试"),
    ("421 4.7.0 Try again later, closing connection",
     "暂时无法完成登录（服务器的原话：421 4.7.0 Try again later, closing connection）"),
    ("535 5.7.8 Authentication credentials invalid",
     "拒绝了登录（服务器的原话：535 5.7.8 Authentication credentials invalid）：请检查设置窗口"),
    # class 4, and yet the user's to mend: the account has to change its password first
    ("432 4.7.12 A password transition is needed",
     "要求这个账户先更换密码才能登录（服务器的原话：432 4.7.12 A password transition is needed）：请先到邮箱的网页上"
     "按提示修改密码（或重新生成授权码），再把新的填进设置窗口"),
], ids=["454", "421", "535", "432"])
def test_a_refused_login_is_said_by_the_class_of_its_reply(tmp_path, refusal, said):
    proc, _, port = _mail_refused(tmp_path, "wrong-one", refusal)
    reason = problems(proc).get("A1", "")
    assert f"邮件服务器 127.0.0.1:{port} {said}" in reason, (reason, proc.stderr[-2000:])


def _reply_lines(pieces):
    """Pieces of a reply's text, each on a line of its own after the first, as a mail server
    continues a reply ("535-5.7.8 …", the last "535 5.7.8 …")."""
    return "".join([pieces[0]] + [f"\r\n535-5.7.8 {p}" for p in pieces[1:-1]] + [f"\r\n535 5.7.8 {pieces[-1]}"])


@pytest.mark.parametrize("password, refusal, shown", MAIL, ids=["over two lines", "upper case", "percent-encoded",
                                                                 "a short password", "a short word in capitals",
                                                                 "a short password in capitals",
                                                                 "a six-letter password in capitals",
                                                                 "after %20", "a short one after %20",
                                                                 "AUTH PLAIN wrapped", "Basic after %20",
                                                                 "base64 glued to a prefix"])
def test_a_mail_password_the_server_repeats_is_masked(tmp_path, password, refusal, shown):
    plain = base64.b64encode(f"\0{SENDER}\0{password}".encode()).decode()
    basic = base64.b64encode(f"{SENDER}:{password}".encode()).decode()
    words = (refusal.replace("{password_head}", password[:6]).replace("{password_tail}", password[6:])
             .replace("{password_upper}", password.upper()).replace("{password_quoted}", quote(password, safe=""))
             .replace("{plain_wrapped}", _reply_lines([plain[i:i + 20] for i in range(0, len(plain), 20)]))
             .replace("{basic}", basic).replace("{basic_quoted}", quote(basic, safe="")))
    proc, out, _ = _mail_refused(tmp_path, password, words)
    said = problems(proc).get("A1", "")
    assert f"拒绝了登录（服务器的原话：{shown}）" in said, (said, proc.stderr[-2000:])
    if len(password) > 4:
        hidden = "SECRET" if "SECRET" in password.upper() else password.upper()
        assert hidden not in (proc.stdout + proc.stderr + _notes(out)).upper()
    if password != "mail":  # (a word the server's own words hold)
        assert not leaks([password], shown_by(proc, tmp_path))
