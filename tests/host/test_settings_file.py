"""A settings file written by hand, through the installed runner as a user runs it (the
environment's Python named by its path, PATH=/usr/bin:/bin, --quiet): a file with a
mistake in it is named in the reason of every cell whose formula reads the settings
(language model, mail, encryption with the key of the settings, the map of the settings'
places), with where the mistake is and what to do, instead of that cell saying an account
is missing; cells that read no settings are computed. A valid file in the forms a hand or
an editor writes it still reaches the loopback services."""
import json
import os
import sys

import openpyxl
import pytest

from hostrun import ROOT, problems, run_host

sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
from llm_server import LLMServer  # noqa: E402
from smtp_server import SMTPServer  # noqa: E402

# the reasons of an account left out send the user to the settings window, as on a desktop
# (without one they name the settings file too, as where to write it)
pytestmark = pytest.mark.usefixtures("desktop")

# the cells of the book: those whose formulas read the settings, and one that reads none
READERS = ("A1", "A2", "A3", "F1")


def _book():
    wb = openpyxl.Workbook()
    ws = wb.active
    ws["A1"] = '=vt_LLM("设置文件里的账号")'
    ws["A2"] = '=vt_Mail("设置文件", "正文", "to@example.com", )'
    ws["A3"] = '=vt_Encrypt("秘密")'
    ws["B1"] = '=vUpper("abc")'
    for r, (name, weight) in enumerate((("城市", "权重"), ("北京", 5)), 1):
        ws.cell(r, 4, name), ws.cell(r, 5, weight)
    ws["F1"] = '=vc_Geo($D$1:$E$2, "城市", "权重", "china", "地理图", "蓝色")'
    return wb


def _run(tmp_path, content, env=()):
    """The book evaluated with `content` (bytes) as the settings file: (process, copy, file)."""
    folder = tmp_path / "appdata" / "xlOil"
    folder.mkdir(parents=True)
    (folder / "config.json").write_bytes(content)
    run_env = {k: v for k, v in os.environ.items() if k.upper() != "APPDATA"}
    run_env.update(APPDATA=str(tmp_path / "appdata"), HOME=str(tmp_path / "home"), PATH="/usr/bin:/bin", **dict(env))
    run_env = {k: v for k, v in run_env.items() if v is not None}  # (None: a variable left out)
    (tmp_path / "book").mkdir()
    proc, out = run_host(_book(), tmp_path / "book", "--quiet", env=run_env)
    return proc, out, str(folder / "config.json")


def _whole(text):
    return dict.fromkeys(READERS, text)


_JSON_TAIL = "其中的设置都没有读到："
_WINDOW = "或在设置窗口（墨澄应用配置）中重新填写设置并保存"

# the file -> {cell: what its reason says after naming the file}
BROKEN = {
    "comma after the last member": (
        b'{\n    "llm": {\n        "LLM_KEY": "sk-1",\n    }\n}\n',
        _whole(f"有错误（第 3 行第 26 列：最后一项后面多了逗号），{_JSON_TAIL}请删去这个逗号，{_WINDOW}")),
    "comma after the last place": (
        '{"geo": [\n  {"name": "仓库", "longitude": 121.6, "latitude": 31.2},\n]}'.encode(),
        _whole(f"有错误（第 2 行第 55 列：最后一项后面多了逗号），{_JSON_TAIL}请删去这个逗号")),
    "key without its closing quote": (
        b'{"llm": {"LLM_KEY: "sk-1"}}',
        _whole(f"有错误（第 1 行第 21 列：这里应有冒号 :（或前面的键名少了结尾的双引号）），{_JSON_TAIL}请改正这里，{_WINDOW}")),
    "text without its closing quote": (
        b'{"llm": {"LLM_KEY": "sk-1}}\n',
        _whole(f"有错误（第 1 行第 28 列：这一行的文本到行尾还没有结尾的双引号（文本里的换行写作 \\n）），{_JSON_TAIL}"
               "请补上双引号")),
    "single quotes": (
        b"{'llm': {}}",
        _whole("有错误（第 1 行第 2 列：这里应是用英文双引号括起来的键名）")),
    "saved as GBK": (
        '{\n"mail": {"MAIL_SENDER": "张三@example.com"}}'.encode("gbk"),
        _whole(f"不是 UTF-8 编码（第 2 行有字节 0xD5，多半是按 GBK 等编码保存的），{_JSON_TAIL}请把它另存为 UTF-8 编码")),
    "saved as UTF-16": (
        '{"llm": {}}'.encode("utf-16"),
        _whole("是 UTF-16 编码（记事本的“Unicode”）")),
    "a list": (
        b'[{"llm": {"LLM_KEY": "sk-1"}}]',
        _whole(f"的内容是一个列表，不是 JSON 对象，{_JSON_TAIL}请把设置写在一对花括号里")),
    "empty": (b"", _whole("是空的：请写入设置")),
    "a section that is no object": (
        b'{"llm": "sk-1", "crypto": []}',
        {"A1": '中的 "llm" 是文本，不是 JSON 对象，这一节的设置没有读到：请写成 "llm": {"LLM_KEY": "…"}',
         "A3": '中的 "crypto" 是列表，不是 JSON 对象'}),
    "its last brace missing": (
        b'{\n    "llm": {\n        "LLM_KEY": "sk-1"\n    }\n',
        _whole(f"有错误（第 5 行第 1 列：文件在这里就结束了，少了结尾的 }}），{_JSON_TAIL}请在文件末尾补上 }}，{_WINDOW}")),
    "both last brackets missing": (
        b'{"geo": [{"name": "\xe4\xbb\x93", "longitude": 121.6, "latitude": 31.2}',
        _whole("有错误（第 1 行第 61 列：文件在这里就结束了，少了结尾的 ]}）")),
    "line ends of CR alone": (
        b'{\r    "llm": {\r        "LLM_KEY": "sk-1",\r    }\r}\r',
        _whole(f"有错误（第 3 行第 26 列：最后一项后面多了逗号），{_JSON_TAIL}请删去这个逗号，{_WINDOW}")),
    "a mistake after lines of CR alone": (
        b'{\r"llm": {\r"LLM_KEY" "sk-1"}}',
        _whole("有错误（第 3 行第 11 列：这里应有冒号 :")),
    "NaN for the key": (
        b'{"llm": {"LLM_KEY": NaN}}',
        _whole(f"有错误（第 1 行第 21 列：NaN 不是 JSON 的值，文本要用英文双引号括起来），{_JSON_TAIL}请改正这里，{_WINDOW}")),
    "-Infinity for the password": (
        b'{"mail": {\n  "MAIL_PASSWORD": -Infinity}}',
        _whole("有错误（第 2 行第 20 列：-Infinity 不是 JSON 的值")),
    "a key name in lower case": (
        b'{"llm": {"llm_key": "sk-1", "LLM_URL": "http://127.0.0.1:9/v1"}, "mail": {"Mail-Password": "pw"}}',
        {"A1": '"llm" 中的键名 "llm_key" 不是这里读的键名，它的设置没有读到：请把它改成 "LLM_KEY"（键名的大小写和写法要一模一样）',
         "A2": '"mail" 中的键名 "Mail-Password" 不是这里读的键名'}),
    "a section name in upper case": (
        b'{"LLM": {"LLM_KEY": "sk-1"}}',
        {"A1": '键名 "LLM" 不是这里读的键名，它的设置没有读到：请把它改成 "llm"'}),
    # a slip of one letter, and a name typed with full-width letters
    "a key name with a slip": (
        b'{"llm": {"LLM_KEY": "sk-1", "LLM_URI": "http://127.0.0.1:9/v1"}, "mail": {"MAIL_SENDR": "me@example.com"}}',
        {"A1": '"llm" 中的键名 "LLM_URI" 不是这里读的键名，它的设置没有读到：请把它改成 "LLM_URL"（键名的大小写和写法要一模一样）',
         "A2": '"mail" 中的键名 "MAIL_SENDR" 不是这里读的键名，它的设置没有读到：请把它改成 "MAIL_SENDER"'}),
    "a key name in full-width letters": (
        '{"llm": {"ＬＬＭ_ＫＥＹ": "sk-1"}, "ｍａｉｌ": {}}'.encode(),
        {"A1": '"llm" 中的键名 "ＬＬＭ_ＫＥＹ" 不是这里读的键名，它的设置没有读到：请把它改成 "LLM_KEY"',
         "A2": '键名 "ｍａｉｌ" 不是这里读的键名，它的设置没有读到：请把它改成 "mail"'}),
    # a key written twice (its second copy empty, or another value): the last is no silent winner
    "a key written twice, the second empty": (
        b'{"llm": {"LLM_KEY": "sk-1", "LLM_URL": "http://127.0.0.1:9/v1", "LLM_KEY": ""},\n'
        b' "mail": {"MAIL_PASSWORD": "old", "MAIL_PASSWORD": "new", "MAIL_PASSWORD": "newer"}}',
        {"A1": '中 "llm" 的 "LLM_KEY" 写了两次，值各不相同，读到的只是最后写的那个（它是空的）：请删去多余的，只留要用的那个',
         "A2": '中 "mail" 的 "MAIL_PASSWORD" 写了 3 次，值各不相同，读到的只是最后写的那个：请删去多余的，只留要用的那个'}),
    "a section written twice": (
        b'{"llm": {"LLM_KEY": "sk-1"}, "crypto": {}, "llm": {}}',
        {"A1": '中 "llm" 写了两次，值各不相同，读到的只是最后写的那个：请把它们合成一处'}),
    "values of the wrong kind": (
        b'{"mail": {"MAIL_SMTP_SERVER": ["smtp.example.com"]}, "crypto": {"PUBLIC_KEY": true}}',
        {"A2": f'中 "mail" 的 "MAIL_SMTP_SERVER" 是列表，不是文本：请把它写成英文双引号括起来的文本，{_WINDOW}',
         "A3": '中 "crypto" 的 "PUBLIC_KEY" 是逻辑值，不是文本'}),
}


@pytest.mark.parametrize("content, said", BROKEN.values(), ids=BROKEN.keys())
def test_a_broken_settings_file_is_named_in_the_reasons(tmp_path, content, said):
    """Each cell that reads the broken part says so, naming the file; the others keep
    their own reasons (a section left out: the account is missing) or are computed."""
    proc, out, path = _run(tmp_path, content)
    shown = proc.stdout + proc.stderr
    found = problems(proc)
    for cell in READERS:
        if cell in said:
            assert f"设置文件 {path} {said[cell]}" in found.get(cell, ""), (cell, shown)
        else:
            assert path not in found.get(cell, ""), (cell, shown)
    assert "B1" not in found and openpyxl.load_workbook(out).active["B1"].value == "ABC", shown


# without a desktop the window cannot be opened: the file itself, and the form of its content
_FILE_FORM = ("（整个文件是一个 JSON 对象，写法如 {\"llm\": {\"LLM_URL\": \"…\", \"LLM_KEY\": \"…\", "
              "\"LLM_MODEL_NAME\": \"…\"}, \"mail\": {\"MAIL_SENDER\": \"…\", \"MAIL_PASSWORD\": \"…\", "
              "\"MAIL_SMTP_SERVER\": \"…\"}}，以 UTF-8 编码保存）")


@pytest.mark.parametrize("name, cells, ends", [
    ("comma after the last member", READERS, "请删去这个逗号，或在设置文件 {path}" + _FILE_FORM + "中重新填写设置并保存"),
    ("saved as GBK", READERS, "请把它另存为 UTF-8 编码，或在设置文件 {path}" + _FILE_FORM + "中重新填写设置并保存"),
    ("empty", READERS, "请写入设置（一对花括号 {…}），或在设置文件 {path}" + _FILE_FORM + "中填写设置并保存"),
    ("values of the wrong kind", ["A2"],
     "请把它写成英文双引号括起来的文本，或在设置文件 {path}" + _FILE_FORM + "中重新填写设置并保存"),
], ids=lambda v: v if isinstance(v, str) and len(v) < 40 else "")
def test_without_a_desktop_a_broken_file_is_mended_in_the_file(tmp_path, name, cells, ends):
    """A run with no display (DISPLAY not set), where the settings window cannot be opened:
    the reasons that offer to write the settings anew name the file and the form of its
    content instead of the window."""
    content, _ = BROKEN[name]
    proc, out, path = _run(tmp_path, content, env={"DISPLAY": None})
    shown = proc.stdout + proc.stderr
    found = problems(proc)
    for cell in cells:
        assert found.get(cell, "").endswith(ends.replace("{path}", path)), (cell, shown)
    assert "设置窗口" not in shown and "墨澄应用配置" not in shown, shown


def test_a_valid_settings_file_reaches_the_services(tmp_path):
    """A byte-order mark, CR LF line ends, a password written as a number, a null section
    and a section of the user's own: the model answers, the mail is sent, the map is drawn,
    and encryption without a key in the settings keeps its own reason."""
    settings = {"llm": {"LLM_URL": None, "LLM_KEY": "sk-1", "LLM_MODEL_NAME": "m1"},
                "mail": {"MAIL_SENDER": "me@example.com", "MAIL_PASSWORD": 123456, "MAIL_SMTP_SERVER": "127.0.0.1"},
                "crypto": None, "theme": ["dark"],
                "geo": [{"name": "仓库", "longitude": 121.6, "latitude": 31.2}]}
    model = LLMServer(key="sk-1").start()
    smtp = SMTPServer(user="me@example.com", password="123456", folder=str(tmp_path)).start()
    try:
        settings["llm"]["LLM_URL"] = model.base_url
        text = json.dumps(settings, indent=4, ensure_ascii=False).replace("\n", "\r\n")
        proc, out, path = _run(tmp_path, b"\xef\xbb\xbf" + text.encode(),
                               env={"VANTOR_SMTP_PORT": str(smtp.port), "VANTOR_SMTP_CAFILE": smtp.ca_file})
    finally:
        model.stop()
        smtp.stop()
    shown = proc.stdout + proc.stderr
    got = openpyxl.load_workbook(out).active
    assert got["A1"].value == "回答：设置文件里的账号", shown
    assert [m["model"] for m in model.requests] == ["m1"]
    assert [(sender, to) for sender, to, _ in smtp.messages] == [("me@example.com", ["to@example.com"])]
    assert os.path.isfile(tmp_path / "book" / "out.pages" / "Sheet!F1.html"), shown
    assert list(problems(proc)) == ["A3"] and "没有公钥" in problems(proc)["A3"], shown
