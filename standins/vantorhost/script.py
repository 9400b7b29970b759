"""Scripted answers and records for the stand-ins.

A test queues the answers that pickers and message boxes give, injects
failures, and reads what was asked, shown and set:

    from vantorhost import script
    script.reset()                                  # fresh Excel, one empty workbook
    script.answer("InputBox", "$A$1:$C$4")          # next InputBox picks A1:C4
    script.answer("InputBox", False)                # ... the one after is cancelled
    script.answer("FileDialog", ["/tmp/photos"])    # folder picker
    script.answer("GetOpenFilename", ["a.xlsx", "b.xlsx"])
    script.answer("CreateFileDialog", "/tmp/shot.png")   # None cancels
    script.answer("MessageBox", 6)                  # win32ui.MessageBox returns IDYES
    script.answer("askyesno", False)                # tkinter.messagebox (see fixtures)
    script.answer("clipboard", {})                  # the next copy places nothing on the clipboard
    script.answer("clipboard", {14: b"..."})        # ... or only these formats (14: CF_ENHMETAFILE)
    script.fail("Range.NumberFormat", when=lambda rng, v: rng.Address == "$B$2")
    script.records("InputBox")  -> [{"Prompt": ..., "Title": ..., "Type": 8}, ...]
    script.STATE.status         -> every text set to Application.StatusBar
    script.STATE.messages       -> every message box shown: {"kind", "title", "text"}
    script.STATE.browser        -> every address handed to the web browser

An answer may also be an exception instance, which the picker raises. With no
queued answer a picker asks a person through a small Tk prompt when a display
is there, and otherwise fails with a message that says what it asked.

A run of the host runner in a process of its own takes its answers from the
environment variable VANTOR_HOST_ANSWERS, a JSON object of the same queues:

    VANTOR_HOST_ANSWERS='{"FileDialog": [null], "GetOpenFilename": [false]}'
"""
from __future__ import annotations

import threading

from . import services, state
from .application import new_application
from .state import (NobodyToAsk, answer, can_ask_person, ask_person, cancelled, clear_failures, fail,  # noqa: F401
                    pending, picker_title, pop, record, records, take)

STATE: state.State = None  # type: ignore[assignment]  # the current state (also state.STATE)


def reset():
    """A fresh application with one empty workbook; answers, records and
    failure rules are cleared, and so are the records of the other stand-ins
    (the host log, COM calls, clipboard failures, scheduled tasks)."""
    global STATE
    state.RULES.clear()
    st = state.install(state.State())
    st.app = new_application()
    STATE = st
    for hook in list(state.RESET_HOOKS):
        hook()
    return st.app


state.on_first_use = reset


def app():
    return _state().app


ANSWERS_VARIABLE = "VANTOR_HOST_ANSWERS"


def scripted_answers(environ=None):
    """The answers VANTOR_HOST_ANSWERS names ({kind: [answer, ...]} in JSON; {} when it is
    not set), for the run to queue; a value that is no such object raises ValueError with
    the reason in Chinese."""
    import json
    import os
    text = (os.environ if environ is None else environ).get(ANSWERS_VARIABLE)
    if not text:
        return {}
    try:
        queues = json.loads(text)
    except ValueError as e:
        raise ValueError(f"环境变量 {ANSWERS_VARIABLE} 不是有效的 JSON（第 {e.lineno} 行第 {e.colno} 列）："
                         '请写成例如 {"FileDialog": [null]}，或删去这个变量') from None
    if not isinstance(queues, dict) or not all(isinstance(v, list) for v in queues.values()):
        raise ValueError(f"环境变量 {ANSWERS_VARIABLE} 要一个 JSON 对象，每个窗口的名称对应一列回答："
                         '请写成例如 {"FileDialog": [null]}，或删去这个变量')
    for kind, answers in queues.items():
        rule = ANSWER_KINDS.get(kind)
        if rule is None:
            raise ValueError(f"环境变量 {ANSWERS_VARIABLE} 中的 {json.dumps(kind, ensure_ascii=False)} "
                             f"不是可以回答的窗口：可以回答的是 {'、'.join(ANSWER_KINDS)}；请改正这个名称，或删去它")
        fits, what = rule
        for i, value in enumerate(answers, 1):
            if not fits(value):
                raise ValueError(f"环境变量 {ANSWERS_VARIABLE} 中 {kind} 的第 {i} 个回答 "
                                 f"{json.dumps(value, ensure_ascii=False)} 不合用：{kind} 的回答要{what}；"
                                 "请改正它，或删去这个变量")
    return queues


def _text(v):
    return isinstance(v, str)


def _cancel(v):
    return v is None or v is False


def _flag(v):
    return isinstance(v, bool)


def _paths(v):
    return _cancel(v) or _text(v) or (isinstance(v, list) and all(_text(p) for p in v))


_PATHS = (_paths, "一个路径、一列路径，或 null / false（取消）")
_PATH = (lambda v: _cancel(v) or _text(v), "一个路径，或 null / false（取消）")
_BUTTON = (lambda v: v is None or _text(v), '按钮的文本（如 "ok"）')

# The windows a scripted run may answer -> (what an answer may be, that in words).
ANSWER_KINDS = {
    "FileDialog": _PATHS,
    "GetOpenFilename": _PATHS,
    "GetSaveAsFilename": _PATH,
    "CreateFileDialog": _PATH,
    "InputBox": (lambda v: v is None or isinstance(v, (str, int, float)),
                 "一个文本、数字或 true，或 null / false（取消）"),
    "MessageBox": (lambda v: isinstance(v, int) and not isinstance(v, bool) and 1 <= v <= 7,
                   "按下的按钮的编号 1 到 7（1 确定、2 取消、6 是、7 否）"),
    "showinfo": _BUTTON,
    "showwarning": _BUTTON,
    "showerror": _BUTTON,
    "askquestion": (lambda v: v in ("yes", "no"), '"yes" 或 "no"'),
    "askokcancel": (_flag, "true 或 false"),
    "askyesno": (_flag, "true 或 false"),
    "askretrycancel": (_flag, "true 或 false"),
    "askyesnocancel": (lambda v: v is None or _flag(v), "true、false 或 null"),
}


def _state():
    return state.current()


def _fetch(url):
    """Load a page the way a browser would, so a one-shot local page server (plotly's
    show()) gets the request it waits for."""
    import urllib.request
    try:
        with urllib.request.urlopen(url, timeout=30) as r:
            r.read()
    except OSError:
        pass


def recording_browser_patches():
    """(name, replacement) pairs for the module webbrowser: every address handed to the
    browser is recorded in STATE.browser; a page on this machine is also fetched."""
    import webbrowser

    def open_(url, new=0, autoraise=True):
        _state().browser.append(url)
        if str(url).startswith(("http://127.0.0.1", "http://localhost")):
            threading.Thread(target=_fetch, args=(url,), daemon=True).start()
        return True

    class RecordingBrowser(webbrowser.BaseBrowser):
        def open(self, url, new=0, autoraise=True):
            return open_(url, new, autoraise)

    def get(using=None):
        return RecordingBrowser("recording")

    return [("open", open_), ("open_new", lambda url: open_(url, 1)),
            ("open_new_tab", lambda url: open_(url, 2)), ("get", get)]
