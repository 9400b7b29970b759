"""The runner's one reasons routine (run_call.failure_text) for errors that are not about
the formula's arguments: each is said as what it is (a host that cannot be reached, a
time-out, a missing model key, a file or folder that cannot be written), and only what
an argument's conversion raises blames the arguments. Real errors of the libraries where
they can be had on this machine (a closed port on 127.0.0.1, a client without a key)."""
import asyncio
import errno
import os
import socket
import ssl

import pytest

from ports import closed_port
from vantorhost.run_call import failure_text
from vantorhost.run_pages import PageCatcher

ARGUMENTS = "无法处理给它的参数"




PORT = closed_port()
URL = f"http://127.0.0.1:{PORT}/a.png"


def _raised(make):
    try:
        make()
    except Exception as e:  # the error as the library raises it, with its chain and traceback
        return e
    raise AssertionError("no error raised")


def _requests_refused():
    import requests
    return _raised(lambda: requests.get(URL, timeout=5))


def _aiohttp_refused():
    import aiohttp

    async def fetch():
        async with aiohttp.ClientSession() as s:
            async with s.get(URL) as r:
                return await r.read()
    return _raised(lambda: asyncio.run(fetch()))


def _openai_without_key(monkeypatch):
    import openai
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    return _raised(lambda: openai.OpenAI(api_key="", base_url=f"http://127.0.0.1:{PORT}/v1"))


def _openai_refused(monkeypatch):
    import openai
    client = openai.OpenAI(api_key="k", base_url=f"http://127.0.0.1:{PORT}/v1", max_retries=0, timeout=5)
    return _raised(lambda: client.chat.completions.create(model="m", messages=[{"role": "user", "content": "x"}]))


def _chained(outer, inner):
    def make():
        try:
            raise inner
        except Exception as e:
            raise outer from e
    return _raised(make)


# what failed -> (the error, the call's values, the start of its reason after "vX：")
CASES = {
    "requests, closed port": (lambda mp: _requests_refused(), [URL], f"无法连接到 127.0.0.1:{PORT}（连接被拒绝"),
    "aiohttp, closed port": (lambda mp: _aiohttp_refused(), [URL], f"无法连接到 127.0.0.1:{PORT}（连接被拒绝"),
    "socket, closed port": (lambda mp: ConnectionRefusedError(errno.ECONNREFUSED, "Connection refused"), [URL],
                            f"无法连接到 127.0.0.1:{PORT}（连接被拒绝"),
    "connection reset": (lambda mp: ConnectionResetError(errno.ECONNRESET, "reset"), ["x"], "无法连接到服务（连接被对方断开"),
    "unknown host": (lambda mp: socket.gaierror(socket.EAI_NONAME, "Name or service not known"),
                     ["https://no.such.host/x"], "无法连接到 no.such.host（找不到这个主机"),
    "secure connection": (lambda mp: ssl.SSLError(1, "WRONG_VERSION_NUMBER"), ["https://h.example:8443/"],
                          "无法连接到 h.example:8443（安全连接"),
    "time-out": (lambda mp: TimeoutError(), [URL], f"连接 127.0.0.1:{PORT} 超时"),
    "time-out inside a wrapper": (lambda mp: _chained(RuntimeError("failed"), TimeoutError("timed out")), [URL],
                                  f"连接 127.0.0.1:{PORT} 超时"),
    "model client without key": (_openai_without_key, ["你好"], "没有设置大模型密钥：请在设置的大模型部分填写大模型密钥"),
    "model service closed": (_openai_refused, ["你好"], f"无法连接到 127.0.0.1:{PORT}"),
    "file not writable": (lambda mp: PermissionError(errno.EACCES, "Permission denied", "/srv/报表/a.html"), [],
                          "无法写入 /srv/报表/a.html（没有权限）"),
    "folder under a file": (lambda mp: NotADirectoryError(errno.ENOTDIR, "Not a directory", "/tmp/f/sub"), [],
                            "无法写入 /tmp/f/sub（路径中有一段是文件而不是文件夹）"),
    "file missing": (lambda mp: FileNotFoundError(errno.ENOENT, "No such file", "/nope/a.txt"), [],
                     "找不到 /nope/a.txt"),
    "name taken": (lambda mp: FileExistsError(errno.EEXIST, "File exists", "/tmp/a.pages"), [],
                   "无法创建 /tmp/a.pages：那里已有同名的文件或文件夹"),
    "disk full": (lambda mp: OSError(errno.ENOSPC, "No space left on device"), [], "读写文件或网络时出错（磁盘空间不足）"),
    "memory": (lambda mp: MemoryError(), [], "内存不足"),
    "an internal fault": (lambda mp: KeyError("col"), [], "vX 运行中出错（缺少一项数据），不是参数的问题"),
    # what an argument's conversion raises: the arguments are blamed
    "a value the function cannot take": (lambda mp: ValueError("could not convert string to float: 'x'"), ["x"],
                                         "vX " + ARGUMENTS),
    "a kind the function cannot take": (lambda mp: TypeError("unsupported operand type(s)"), [1], "vX " + ARGUMENTS),
    "the binding's refusal": (lambda mp: RuntimeError("Unable to cast Python instance to C++ type"), [1],
                              "vX " + ARGUMENTS),
    # a reason of the function's own, with a lead that names the error value
    "a lead before the reason": (lambda mp: ValueError("#VALUE 错误: 范围和所有条件范围必须是相同大小：请改"), [],
                                 "范围和所有条件范围必须是相同大小：请改"),
}


@pytest.mark.parametrize("case", CASES)
def test_failure_reason(case, monkeypatch):
    make, values, start = CASES[case]
    text = failure_text("vX", make(monkeypatch), lambda *a: None, values)
    want = start if start.startswith("vX ") else "vX：" + start
    assert text.startswith(want), text
    if not start.endswith(ARGUMENTS):
        assert ARGUMENTS not in text
    assert "Error" not in text and "denied" not in text and ": " not in text, text


def test_a_page_that_cannot_be_saved_is_that_cells_reason(tmp_path):
    """The pages folder's name taken by a file during the run: the page a cell opened
    is not saved, and the cell's reason names the folder."""
    (tmp_path / "work").mkdir()
    page = tmp_path / "work" / "made.html"
    page.write_text("<html></html>", encoding="utf-8")
    folder = tmp_path / "book.out.pages"
    folder.write_text("in the way", encoding="utf-8")
    browser = PageCatcher(str(folder))
    assert not browser.any_unsaved()
    with browser.evaluating("表!B2"):
        browser.open(page.as_uri())
    why = browser.unsaved("表!B2")
    assert browser.any_unsaved() and why is not None and why.startswith(f"无法把它打开的图表页面写入文件夹 {folder}（")
    assert browser.unsaved("表!B3") is None and browser.of("表!B2")[0][1] is None
    assert os.path.isfile(folder)


def test_a_chinese_address_in_a_library_error_is_no_reason():
    """A host or path written in Chinese inside a library's or the system's own words does
    not make those words a reason: the error is still said in Chinese."""
    import requests
    e = requests.ConnectionError("HTTPConnectionPool(host='报表.example', port=80): Max retries exceeded")
    assert failure_text("vX", e, lambda *a: None, []).startswith("vX：无法连接到 报表.example:80（连接失败）")
    e = PermissionError(errno.EACCES, "Permission denied", "/srv/报表/a.html")
    assert failure_text("vX", e, lambda *a: None, []).startswith("vX：无法写入 /srv/报表/a.html（没有权限）")
