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
"""
from __future__ import annotations

import collections
import os
import threading


class _State:
    def __init__(self):
        from .model import new_application
        self.app = new_application()
        self.answers = collections.defaultdict(collections.deque)
        self.calls = []  # (kind, details) in call order
        self.status = []
        self.messages = []
        self.browser = []
        self.interactive = None  # None: ask a person only when a display is there
        self.lock = threading.RLock()


STATE: _State = None  # type: ignore[assignment]


def reset():
    """A fresh application with one empty workbook; answers, records and
    failure rules are cleared, and so is the host log."""
    global STATE
    from . import model
    model.RULES.clear()
    STATE = _State()
    try:
        import xloil
        xloil.log.clear()
        xloil._reset_registry_state()
    except ImportError:  # pragma: no cover
        pass
    try:
        import pythoncom
        pythoncom.calls.clear()
    except ImportError:  # pragma: no cover
        pass
    try:
        import win32clipboard
        win32clipboard._failures.clear()
    except ImportError:  # pragma: no cover
        pass
    from . import services
    services.reset()
    services.SPOKEN.clear()
    return STATE.app


def app():
    if STATE is None:
        reset()
    return STATE.app


def answer(kind, *values):
    """Queue answers for the picker or box named `kind`, used first in, first out."""
    st = _state()
    for v in values:
        st.answers[kind].append(v)


def pending(kind=None):
    """Answers still queued (for one kind, or all)."""
    st = _state()
    if kind is None:
        return {k: list(v) for k, v in st.answers.items() if v}
    return list(st.answers[kind])


def records(kind):
    """What each call of `kind` was asked, in call order."""
    return [d for k, d in _state().calls if k == kind]


def record(kind, details):
    st = _state()
    with st.lock:
        st.calls.append((kind, dict(details)))


def _state():
    if STATE is None:
        reset()
    return STATE


_NO_ANSWER = object()


def pop(kind):
    """The next queued answer of `kind`, or None when there is none (no prompt)."""
    st = _state()
    with st.lock:
        q = st.answers[kind]
        return q.popleft() if q else None


def take(kind, details, prompt=None):
    """Record a call and give its queued answer; ask a person when none is queued."""
    st = _state()
    record(kind, details)
    with st.lock:
        q = st.answers[kind]
        value = q.popleft() if q else _NO_ANSWER
    if value is _NO_ANSWER:
        value = ask_person(kind, details, prompt)
    if isinstance(value, BaseException):
        raise value
    return value


def can_ask_person():
    st = _state()
    if st.interactive is not None:
        return st.interactive
    return bool(os.environ.get("DISPLAY")) and not os.environ.get("PYTEST_CURRENT_TEST")


def ask_person(kind, details, prompt=None):
    """A small Tk prompt for a picker nobody scripted; empty input cancels."""
    if not can_ask_person():
        raise RuntimeError(f"{kind}: no scripted answer queued and nobody to ask "
                           f"(asked {details!r}); queue one with vantorhost.script.answer({kind!r}, ...)")
    import tkinter as tk
    from tkinter import simpledialog
    text = prompt or _prompt_text(kind, details)
    root = tk._default_root
    own = None
    if root is None:
        own = root = tk.Tk()
        root.withdraw()
    try:
        reply = simpledialog.askstring(f"Excel stand-in: {kind}", text, parent=root)
    finally:
        if own is not None:
            own.destroy()
    if not reply:
        return None if kind in ("CreateFileDialog", "FileDialog") else False
    if kind in ("GetOpenFilename", "FileDialog"):
        return [p.strip() for p in reply.split(";") if p.strip()]
    if kind == "MessageBox":
        return int(reply)
    return reply


def _prompt_text(kind, details):
    if kind == "InputBox":
        return (f"{details.get('Title', '')}: {details.get('Prompt', '')}\n"
                "Type an address such as A1:C5 or Sheet2!B3 (empty cancels)")
    if kind == "GetOpenFilename":
        return f"{details.get('Title') or 'Open'}\nFile paths, separated by ';' (empty cancels)"
    if kind == "FileDialog":
        return "Folder path(s), separated by ';' (empty cancels)"
    if kind == "CreateFileDialog":
        return f"File path (default name {details.get('FileName', '')}; empty cancels)"
    return f"{kind}: {details}"


# --------------------------------------------------------------------------
# failure injection


class _Rule:
    def __init__(self, target, exc, when, times, op):
        cls, _, member = target.partition(".")
        if not member:
            raise ValueError("a failure target reads Class.Member, e.g. 'Range.NumberFormat'")
        self.cls, self.member = cls, member
        self.exc = exc
        self.when = when
        self.times = times
        self.op = op

    def matches(self, cls_name, member, op, obj, value):
        if cls_name != self.cls or member.lower() != self.member.lower():
            return False
        if self.op not in ("any", op):
            return False
        if self.when is not None:
            from . import model
            saved = list(model.RULES)
            model.RULES.clear()  # the predicate may read members freely
            try:
                if not self.when(obj, value):
                    return False
            finally:
                model.RULES[:] = saved
        return True

    def take(self):
        from . import model
        if self.times is not None:
            self.times -= 1
            if self.times <= 0 and self in model.RULES:
                model.RULES.remove(self)
        exc = self.exc
        if exc is None:
            from pywintypes import excel_error
            exc = excel_error(f"{self.cls}.{self.member} was refused (injected failure)")
        return exc


def fail(target, exc=None, when=None, times=None, op=None):
    """Make a member of the object model fail.

    `target` is "Class.Member" ("Range.NumberFormat", "Hyperlinks.Add",
    "Workbooks.Open", "LineFormat.DashStyle"). With `op` "set" only an
    assignment of the member fails, with "get" only reading it or calling
    it (a method fails when it is looked up); "any", the default, both.
    `when(obj, value)` limits the failure to matching objects; `times` to a
    number of failures. `exc` defaults to Excel's refusal (a com_error).
    """
    from . import model
    _state()
    if op is None:
        op = "any"
    rule = _Rule(target, exc, when, times, op)
    model.RULES.append(rule)
    return rule


def clear_failures():
    from . import model
    model.RULES.clear()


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
