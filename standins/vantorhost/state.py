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


def can_ask_person():
    st = current()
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
