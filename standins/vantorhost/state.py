"""What the stand-ins share, at the bottom of the package: the queued answers of
pickers and boxes, the records of what was asked, shown and set, and the
failure rules a test installs.

Nothing here imports another module of the package; `vantorhost.script` is the
test-facing face of this module and creates the application.

Records are bounded: a long run keeps the latest `RECORD_LIMIT` entries of each.
"""
from __future__ import annotations

import collections
import itertools
import os
import threading

RECORD_LIMIT = 5000


class Bounded(list):
    """A list that keeps only its latest `limit` entries (older ones are dropped
    in batches, so appending stays cheap)."""

    def __init__(self, limit=RECORD_LIMIT):
        super().__init__()
        self.limit = limit
        self.total = 0  # entries ever appended

    def append(self, item):
        super().append(item)
        self.total += 1
        if len(self) > self.limit + self.limit // 4:
            del self[:len(self) - self.limit]


class State:
    def __init__(self):
        self.app = None  # set by vantorhost.script.reset()
        self.answers = collections.defaultdict(collections.deque)
        self.calls = Bounded()  # (kind, details) in call order
        self.status = Bounded()
        self.messages = Bounded()
        self.browser = Bounded()
        self.interactive = None  # None: ask a person only when a display is there
        self.unasked = None  # the first NobodyToAsk raised (a run stops on it)
        self.cancelled = Bounded()  # (kind, details) of every picker the user cancelled
        self.formulas = 0  # formulas written into cells through the object model (a dialog's 确定)
        self.lock = threading.RLock()


STATE: State = None  # type: ignore[assignment]

# Called when the state is first needed: vantorhost.script installs its reset()
# here, which makes the state together with a fresh application.
on_first_use = None


# Stand-in modules that keep records of their own add a function here that
# clears them; vantorhost.script.reset() calls each.
RESET_HOOKS: list = []


def current():
    if STATE is None:
        if on_first_use is not None:
            on_first_use()
        else:  # pragma: no cover - script is always imported with the stand-ins
            install(State())
    return STATE


def install(state):
    global STATE
    STATE = state
    return state


# --------------------------------------------------------------------------
# answers and records


def answer(kind, *values):
    """Queue answers for the picker or box named `kind`, used first in, first out."""
    st = current()
    for v in values:
        st.answers[kind].append(v)


def pending(kind=None):
    """Answers still queued (for one kind, or all)."""
    st = current()
    if kind is None:
        return {k: list(v) for k, v in st.answers.items() if v}
    return list(st.answers[kind])


def records(kind):
    """What each call of `kind` was asked, in call order."""
    return [d for k, d in current().calls if k == kind]


def record(kind, details):
    st = current()
    with st.lock:
        st.calls.append((kind, dict(details)))


_NO_ANSWER = object()


def pop(kind, default=None):
    """The next queued answer of `kind`, or `default` when there is none (no prompt)."""
    st = current()
    with st.lock:
        q = st.answers[kind]
        return q.popleft() if q else default


def take(kind, details, prompt=None):
    """Record a call and give its queued answer; ask a person when none is queued."""
    record(kind, details)
    value = pop(kind, _NO_ANSWER)
    if value is _NO_ANSWER:
        value = ask_person(kind, details, prompt)
    if isinstance(value, BaseException):
        raise value
    return value


def cancelled(kind, details):
    """Note that a picker was cancelled (取消, Escape, an empty answer): the runner says
    so for the command that asked."""
    st = current()
    with st.lock:
        st.cancelled.append((kind, dict(details)))


def formula_written():
    """Note that a formula was written into a cell: the runner tells a dialog that wrote
    one from a dialog that was cancelled."""
    st = current()
    with st.lock:
        st.formulas += 1


def picker_title(kind, details):
    """The title of a picker's window as the user saw it."""
    return _prompt_title(kind, details)


class NobodyToAsk(RuntimeError):
    """A picker found no queued answer and no person to ask: no display to show its
    prompt on (or, in a test, no answer queued). Kept in STATE.unasked as well, since
    a command may catch it and go on; the runner stops the run on it."""


def can_ask_person():
    st = current()
    if st.interactive is not None:
        return st.interactive
    return bool(os.environ.get("DISPLAY")) and not os.environ.get("PYTEST_CURRENT_TEST")


def _nobody(kind, details, cause=None):
    exc = NobodyToAsk(f"{kind}: no scripted answer queued and nobody to ask "
                      f"(asked {details!r}); queue one with vantorhost.script.answer({kind!r}, ...)")
    exc.__cause__ = cause
    st = current()
    if st.unasked is None:
        st.unasked = exc
    return exc


def ask_person(kind, details, prompt=None):
    """A small Tk prompt for a picker nobody scripted; empty input cancels."""
    if not can_ask_person():
        raise _nobody(kind, details)
    import tkinter as tk
    root = tk._default_root
    own = None
    if root is None:
        try:
            own = root = tk.Tk()
        except tk.TclError as e:  # a display named but not reachable
            raise _nobody(kind, details, e) from e
        root.withdraw()
    try:
        reply = _ask(root, _prompt_title(kind, details), prompt or _prompt_text(kind, details))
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


def _ask(parent, title, text):
    """tkinter's one-line query, its buttons worded in Chinese: the text typed, or None."""
    import tkinter as tk
    from tkinter import simpledialog

    class Prompt(simpledialog._QueryString):
        def buttonbox(self):
            box = tk.Frame(self)
            tk.Button(box, text="确定", width=10, command=self.ok, default=tk.ACTIVE).pack(side=tk.LEFT, padx=5, pady=5)
            tk.Button(box, text="取消", width=10, command=self.cancel).pack(side=tk.LEFT, padx=5, pady=5)
            self.bind("<Return>", self.ok)
            self.bind("<Escape>", self.cancel)
            box.pack()

    return Prompt(title, text, parent=parent).result


_FILE_DIALOGS = {1: "打开文件", 2: "另存为", 3: "选择文件", 4: "选择文件夹"}


def _prompt_title(kind, details):
    if kind == "InputBox":
        return details.get("Title") or "选择区域"
    if kind == "GetOpenFilename":
        return details.get("Title") or "打开文件"
    if kind == "FileDialog":
        return details.get("Title") or _FILE_DIALOGS.get(details.get("DialogType"), "选择文件")
    if kind == "CreateFileDialog":
        return details.get("Title") or ("打开文件" if details.get("bFileOpen") else "保存文件")
    if kind == "GetSaveAsFilename":
        return details.get("Title") or "另存为"
    return kind


def _prompt_text(kind, details):
    cancel = "（留空表示取消）"
    if kind == "InputBox":
        return f"{details.get('Prompt', '')}\n输入地址，例如 A1:C5 或 Sheet2!B3{cancel}"
    if kind == "GetOpenFilename":
        return f"输入文件的路径，多个路径用英文分号 ; 隔开{cancel}"
    if kind == "FileDialog":
        what = "文件夹" if details.get("DialogType") == 4 else "文件"
        return f"输入{what}的路径，多个路径用英文分号 ; 隔开{cancel}"
    if kind == "CreateFileDialog":
        name = details.get("FileName") or ""
        return f"输入文件的路径（默认文件名 {name}）{cancel}" if name else f"输入文件的路径{cancel}"
    return f"{kind}：{details}"


# --------------------------------------------------------------------------
# failure injection

RULES: list = []
SEQ = itertools.count(1)  # orders format assignments across the model


def check(cls_name, member, op, obj, value=None):
    """Raise the failure of the first rule that matches this member access."""
    for rule in list(RULES):
        if rule.matches(cls_name, member, op, obj, value):
            raise rule.take()


class Rule:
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
            saved = list(RULES)
            RULES.clear()  # the predicate may read members freely
            try:
                if not self.when(obj, value):
                    return False
            finally:
                RULES[:] = saved
        return True

    def take(self):
        if self.times is not None:
            self.times -= 1
            if self.times <= 0 and self in RULES:
                RULES.remove(self)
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
    current()
    rule = Rule(target, exc, when, times, op or "any")
    RULES.append(rule)
    return rule


def clear_failures():
    RULES.clear()
