"""The connection tests of the model and mail tabs: threads, progress row, results."""
import socket
import threading
import time
import tkinter as tk
from tkinter import messagebox, ttk

import pytest

from rbhelp import boxes, drive, key, on_main_thread, type_into

LLM = {"title": "大语言模型配置", "twin": "llm_sync", "button": "测试大语言模型配置",
       "progress": "正在测试连接...", "incomplete": "请先填写完整的大语言模型配置信息",
       "failed": "大语言配置测试失败: ", "ok": "大语言配置测试成功！"}
MAIL = {"title": "SMTP设置", "twin": "send_mail_sync", "button": "测试邮件配置",
        "progress": "正在测试邮箱连接...", "incomplete": "请先填写完整的邮箱配置信息",
        "failed": "邮箱配置测试失败: ", "ok": "邮箱配置测试成功！"}
TABS = pytest.mark.parametrize("tab", [LLM, MAIL], ids=["llm", "mail"])



class Twin:
    """Stands in for llm_sync / send_mail_sync: records its call and its thread,
    waits until released, then returns or raises."""

    def __init__(self, error=None):
        self.error = error
        self.release = threading.Event()
        self.calls = []
        self.done = threading.Event()

    def __call__(self, *args, **kwargs):
        t = threading.current_thread()
        self.calls.append({"args": args, "kwargs": kwargs, "daemon": t.daemon, "main": on_main_thread()})
        try:
            self.release.wait(10)
            if self.error is not None:
                raise self.error
            return "我是助手"
        finally:
            self.done.set()


def fill(v, tab, values):
    for row, text in enumerate(values):
        if text is not None:
            type_into(v.field(tab["title"], row), text)


def watch_threads(mp):
    """Records, for widget changes and scheduling, whether they ran on the main thread."""
    seen = []

    def wrap(cls, name):
        orig = getattr(cls, name)

        def wrapper(self, *args, **kwargs):
            seen.append((name, on_main_thread(), args[:1]))
            return orig(self, *args, **kwargs)
        mp.setattr(cls, name, wrapper)

    for cls, name in [(tk.Misc, "configure"), (tk.Misc, "destroy"), (tk.Misc, "after"),
                      (ttk.Progressbar, "stop"), (ttk.Progressbar, "start"), (tk.Grid, "grid"), (tk.Pack, "pack")]:
        wrap(cls, name)
    return seen


@TABS
def test_successful_test_runs_on_a_daemon_thread_and_reports_on_the_window(env, tab):
    ribbon, host, mp = env
    twin = Twin()
    mp.setattr(ribbon, tab["twin"], twin)
    during, at_box = {}, {}
    orig_info = messagebox.showinfo

    def info(title=None, message=None, **kw):
        v = state["view"]
        at_box.update(state=str(v.button(tab["button"]).cget("state")),
                      progress=len(v.progress_row(tab["title"])), main=on_main_thread())
        return orig_info(title, message, **kw)
    mp.setattr(messagebox, "showinfo", info)
    state = {}
    seen = watch_threads(mp)

    def start(v):
        state["view"] = v
        fill(v, tab, [" a@example.com ", "  ", "smtp.example.com"] if tab is MAIL else
             ["http://127.0.0.1:1/v1", " key ", "model-x"])
        v.button(tab["button"]).invoke()

    def check_running(v):
        if not twin.calls:
            return False
        row = v.progress_row(tab["title"])
        during["button"] = str(v.button(tab["button"]).cget("state"))
        during["row"] = [w.winfo_class() for w in row]
        during["texts"] = [w.cget("text") for w in row[0].winfo_children() if w.winfo_class() == "TLabel"]
        bars = [w for w in row[0].winfo_children() if isinstance(w, ttk.Progressbar)]
        during["bar"] = (str(bars[0].cget("mode")), int(str(bars[0].cget("length"))))
        # the dialog answers while the test runs
        type_into(v.field(tab["title"], 2), "changed-while-running")
        twin.release.set()

    def wait_result(v):
        return bool(at_box)

    def close(v):
        v.button("取消").invoke()

    drive(ribbon, mp, start, check_running, wait_result, close)

    assert len(twin.calls) == 1
    call = twin.calls[0]
    assert call["daemon"] and not call["main"]
    if tab is LLM:
        assert call["args"] == ()
        assert call["kwargs"] == {"api_key": " key ", "base_url": "http://127.0.0.1:1/v1", "model": "model-x",
                                  "temperature": 0.5, "prompt": "用10个字以内告诉我你是谁",
                                  "system_content": "", "is_show_reasoning": False}
    else:
        sender, password, server, subject, body, recipients = call["args"]
        assert call["kwargs"] == {}
        assert (sender, password, server, subject, recipients) == (
            " a@example.com ", "  ", "smtp.example.com", "墨澄插件测试邮件", [" a@example.com "])
        url = ribbon.WEBSITE_URL
        assert body.startswith("<!DOCTYPE html>") and '<meta charset="UTF-8">' in body
        for piece in ["<h2>墨澄测试邮件</h2>", "<p>您好！</p>", "<p>感谢您的使用！</p>",
                      f'<a href="{url}" target="_blank">{url}</a>', '<div class="container">',
                      "a:hover { text-decoration: underline; }"]:
            assert piece in body
    assert during == {"button": "disabled", "row": ["TFrame"], "texts": [tab["progress"]],
                      "bar": ("indeterminate", 200)}
    assert at_box == {"state": "normal", "progress": 0, "main": True}
    assert boxes(host) == [("showinfo", "成功", tab["ok"])]
    off_main = [(name, a) for name, main, a in seen if not main]
    assert off_main == [("after", (0,))]
    assert not __import__("os").path.exists(ribbon.CONFIG_FILE_PATH)


@TABS
@pytest.mark.parametrize("error, shown", [
    (RuntimeError("连接失败"), "连接失败"),
    (RuntimeError(""), "RuntimeError"),          # an empty text still reads as a failure
    (ValueError("bad"), "bad"),
])
def test_failed_test_reports_the_error(env, tab, error, shown):
    ribbon, host, mp = env
    twin = Twin(error)
    twin.release.set()
    mp.setattr(ribbon, tab["twin"], twin)

    def start(v):
        fill(v, tab, ["a", "b", "c"])
        v.button(tab["button"]).invoke()

    def wait(v):
        if not host.STATE.messages:
            return False
        assert str(v.button(tab["button"]).cget("state")) == "normal"
        assert v.progress_row(tab["title"]) == []
        v.button("取消").invoke()

    drive(ribbon, mp, start, wait)
    assert boxes(host) == [("showerror", "错误", tab["failed"] + shown)]


@TABS
@pytest.mark.parametrize("missing", [0, 1, 2])
def test_empty_field_stops_the_test(env, tab, missing):
    ribbon, host, mp = env
    twin = Twin()
    mp.setattr(ribbon, tab["twin"], twin)

    def start(v):
        fill(v, tab, [None if i == missing else "x" for i in range(3)])
        v.button(tab["button"]).invoke()
        assert v.progress_row(tab["title"]) == []
        assert str(v.button(tab["button"]).cget("state")) != "disabled"
        v.button("取消").invoke()

    drive(ribbon, mp, start)
    assert twin.calls == []
    assert boxes(host) == [("showerror", "错误", tab["incomplete"])]


@TABS
def test_window_closed_while_testing_drops_the_result(env, tab):
    ribbon, host, mp = env
    twin = Twin()
    mp.setattr(ribbon, tab["twin"], twin)

    def start(v):
        fill(v, tab, ["a", "b", "c"])
        v.button(tab["button"]).invoke()

    def close(v):
        if not twin.calls:
            return False
        v.button("取消").invoke()

    earlier = set(threading.enumerate())
    drive(ribbon, mp, start, close)
    twin.release.set()
    assert twin.done.wait(10)
    for t in threading.enumerate():  # the test's own thread ends (not those of earlier tests)
        if t not in earlier and t.daemon:
            t.join(5)
    assert host.STATE.messages == []
    # a later dialog opens and closes normally (and releases what the thread left)
    drive(ribbon, mp, lambda v: v.button("取消").invoke())


def _peers_folder():
    import os
    import sys
    folder = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "peers")
    if folder not in sys.path:
        sys.path.insert(0, folder)


@TABS
def test_a_test_the_window_left_says_nothing(env, tab, tmp_path):
    """Escape while a real connection test waits on its service: once the window is closed,
    the test's end (the model's answer, the mail server's time-out) writes nothing to the
    log, neither a success nor a failure, and shows no box."""
    import xloil
    _peers_folder()
    ribbon, host, mp = env
    if tab is LLM:
        from llm_server import LLMServer
        peer = LLMServer(key="sk-local", held=True).start()
        peer.script("m1", ["我是", "助手"])
        values = [peer.base_url, "sk-local", "m1"]
        waiting = lambda: len(peer.door) == 1  # noqa: E731  (the request waits at the service's door)
    else:
        from smtp_server import UnhelpfulSMTP
        peer = UnhelpfulSMTP("silent", folder=str(tmp_path)).start()
        mp.setenv("VANTOR_SMTP_PORT", str(peer.port))
        mp.setenv("VANTOR_SMTP_CAFILE", peer.ca_file)
        mp.setenv("VANTOR_SMTP_TIMEOUT", "1")
        values = ["a@example.com", "pw", "127.0.0.1"]
        waiting = lambda: peer.connections >= 1  # noqa: E731
    seen = {}
    earlier = set(threading.enumerate())

    def start(v):
        fill(v, tab, values)
        v.button(tab["button"]).invoke()

    def running(v):
        if not (v.progress_row(tab["title"]) and waiting()):
            return False
        seen["lines"] = len(xloil.log.texts())

    try:
        drive(ribbon, mp, start, running, key("Escape"))
        if tab is LLM:
            peer.open_door()
        deadline = time.monotonic() + 60
        for t in threading.enumerate():  # the test's own threads end (not those of earlier tests)
            if t not in earlier and t.daemon:
                t.join(max(0.0, deadline - time.monotonic()))
        assert not any(t.is_alive() for t in threading.enumerate() if t not in earlier and t.daemon)
    finally:
        peer.stop()
    if tab is LLM:
        assert len(peer.requests) == 1  # it was answered after the window closed
    assert xloil.log.texts()[seen["lines"]:] == [] and boxes(host) == []


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_real_model_twin_against_a_closed_local_port(env):
    ribbon, host, mp = env
    port = free_port()

    def start(v):
        fill(v, LLM, [f"http://127.0.0.1:{port}/v1", "key", "model"])
        v.button(LLM["button"]).invoke()

    def wait(v):
        if not host.STATE.messages:
            return False
        v.button("取消").invoke()

    drive(ribbon, mp, start, wait, limit=60)
    [(kind, title, text)] = boxes(host)
    assert (kind, title) == ("showerror", "错误")
    assert text.startswith(LLM["failed"]) and len(text) > len(LLM["failed"])
