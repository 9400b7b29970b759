"""Driving the settings dialog in tests.

`drive(ribbon, monkeypatch, *steps)` calls show_config_dialog; once its event
loop runs, each step is called with a View of the window, 20 ms after the one
before. A step that returns False is tried again 20 ms later (to wait for a
test thread). The dialog must be closed by the steps; one still open after
`limit` seconds fails the test (a generous limit: a loaded machine never reaches it).
"""
import json
import os
import threading
import tkinter as tk
from tkinter import ttk

from tkwidgets import KeyTyper, find, xdotool  # noqa: F401  (find re-exported for the tests)




def one(widget, cls=None, text=None):
    found = find(widget, cls, text)
    assert len(found) == 1, (cls, text, found)
    return found[0]


def type_into(entry, text):
    """What a user does: focus the field, replace its text, leave it."""
    entry._focus_in(None)
    entry.delete(0, "end")
    entry.insert(0, text)
    entry._focus_out(None)


class View:
    def __init__(self, dialog):
        self.dialog = dialog

    def form(self, title):
        return one(self.dialog, ttk.LabelFrame, title)

    def field(self, title, row):
        form = self.form(title)
        return form.grid_slaves(row=row, column=1)[0]

    def llm(self, row):
        return self.field("大语言模型配置", row)

    def mail(self, row):
        return self.field("SMTP设置", row)

    def button(self, text, within=None):
        return one(within or self.dialog, (ttk.Button, tk.Button), text)

    def eye(self, title):
        return self.form(title).grid_slaves(row=1, column=2)[0]

    def progress_row(self, title):
        return self.form(title).grid_slaves(row=4)

    @property
    def tree(self):
        return one(self.dialog, ttk.Treeview)

    def rows(self):
        t = self.tree
        return [(iid, tuple(str(v) for v in t.item(iid, "values"))) for iid in t.get_children()]

    def entry_window(self):
        tops = [w for w in self.dialog.winfo_children() if isinstance(w, tk.Toplevel) and w.winfo_exists()]
        return tops[-1] if tops else None

    def entry_fields(self):
        win = self.entry_window()
        form = win.winfo_children()[0]
        return [form.grid_slaves(row=r, column=1)[0] for r in range(3)]


def drive(ribbon, monkeypatch, *steps, limit=60):
    orig = tk.Misc.mainloop
    state = {"timeout": False, "error": None, "view": None, "ran": 0}

    def mainloop(self, n=0):
        monkeypatch.setattr(tk.Misc, "mainloop", orig)
        view = state["view"] = View(self)
        pending = list(steps)

        def run_next():
            if not pending:
                return
            try:
                res = pending[0](view)
            except BaseException as e:  # noqa: BLE001 - reported after the loop
                state["error"] = e
                self.destroy()
                return
            if res is not False:
                pending.pop(0)
                state["ran"] += 1
            try:
                if self.winfo_exists() and pending:
                    self.after(20, run_next)
            except tk.TclError:
                pass

        def watchdog():
            state["timeout"] = True
            try:
                self.destroy()
            except tk.TclError:
                pass

        self.after(50, run_next)
        self.after(int(limit * 1000), watchdog)
        orig(self, n)

    monkeypatch.setattr(tk.Misc, "mainloop", mainloop)
    try:
        assert ribbon.show_config_dialog(None) is None
    finally:
        monkeypatch.setattr(tk.Misc, "mainloop", orig)
    if state["error"] is not None:
        raise state["error"]
    assert not state["timeout"], f"dialog still open after step {state['ran']}"
    assert state["ran"] == len(steps), f"the dialog closed after step {state['ran']} of {len(steps)}"
    return state["view"]


def boxes(script, kinds=None):
    return [(m["kind"][3:], m["title"], m["text"]) for m in script.STATE.messages
            if kinds is None or m["kind"][3:] in kinds]


def on_main_thread():
    return threading.current_thread() is threading.main_thread()


def write_cfg(path, record):
    """A settings file holding `record` (the folder made when missing)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(record, f, ensure_ascii=False)


# Settings files that load_config cannot read, as a user may leave them by hand.
UNREADABLE = {
    "broken-json": '{\r\n    "llm": {"LLM_KEY": "sk-old",},\r\n    "geo": [{"name": "仓库"}]\r\n}'.encode(),
    "gbk-bytes": '{"geo": [{"name": "北京", "longitude": 116.4, "latitude": 39.9}]}'.encode("gbk"),
    "top-level-list": '[{"name": "仓库", "longitude": 121.6, "latitude": 31.2}]'.encode(),
    "empty": b"",
}


def write_bytes(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def beside(path):
    """The names in the settings file's folder other than the file's own."""
    folder, own = os.path.split(path)
    return sorted(n for n in os.listdir(folder) if n != own)


def typed(field_of, text):
    """Two steps for drive(): the keyboard's focus on the field `field_of(view)` once it
    shows on the screen, and `text` typed into it key by key by the X server (a character
    with no key of its own, as an input method hands it over, see KeyTyper); the second
    step ends once the field holds every character."""
    state = {}

    def start(v):
        field = field_of(v)
        if not field.winfo_viewable():
            return False
        field.focus_force()
        field.update()
        state["typer"] = KeyTyper(field, text)

    def arrived(v):
        return state["typer"].step() or False

    return [start, arrived]


def key(name):
    """A step for drive(): the key `name` pressed, made by the X server."""
    def press(v):
        xdotool("key", name)
    return press
