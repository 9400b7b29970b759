"""Pickers and message boxes: Application.InputBox, the file pickers and
FileDialog, win32ui's MessageBox and tkinter's boxes, all answered from the
queue of vantorhost.script (or by a person through a small Tk prompt)."""
from __future__ import annotations

from pywintypes import excel_error

from . import state
from .com import Collection, ComObject, field
from .sheets import Range


class FileDialog(ComObject):
    _defaults = {"Title": "", "InitialFileName": "", "ButtonName": "", "FilterIndex": 1}

    def __init__(self, kind):
        super().__init__()
        self._kind = kind
        self._allow_multi = False
        self._selected = []

    DialogType = field("_kind", readonly=True)
    AllowMultiSelect = field("_allow_multi", bool)

    def Show(self):
        details = dict(DialogType=self._kind, Title=self.Title, AllowMultiSelect=self._allow_multi)
        answer = state.take("FileDialog", details)
        if not answer:
            self._selected = []
            state.cancelled("FileDialog", details)
            return 0
        if isinstance(answer, str):
            answer = [answer]
        answer = [str(p) for p in answer]
        self._selected = answer if self._allow_multi else answer[:1]
        return -1

    def Execute(self):
        pass

    @property
    def SelectedItems(self):
        return _SelectedItems(self._selected)

    @property
    def Filters(self):
        return _Filters()


class _SelectedItems(Collection):
    def __init__(self, items):
        super().__init__()
        self._list = list(items)

    def _items(self):
        return self._list

    def Item(self, index):
        i = int(index)
        if not 1 <= i <= len(self._list):
            raise excel_error(f"The index {i} is out of range.")
        return self._list[i - 1]


class _Filters(ComObject):
    def Clear(self):
        pass

    def Add(self, Description, Extensions, Position=None):
        pass


# the full-width forms of ASCII a Chinese input method types (：＄Ａ１), and its blank
_ASCII_FORMS = {**{c: c - 0xFEE0 for c in range(0xFF01, 0xFF5F)}, 0x3000: 0x20}


def typed_address(text):
    """An address as Excel reads one typed with a Chinese input method: `A1：B4` as A1:B4,
    `表！$Ａ$１` as 表!$A$1; the sheet name is kept as typed."""
    bang = max(text.rfind("!"), text.rfind("！"))
    if bang < 0:
        return text.translate(_ASCII_FORMS)
    return f"{text[:bang]}!{text[bang + 1:].translate(_ASCII_FORMS)}"


def input_box(resolve, Prompt, Title, Default, Type):
    """Application.InputBox: the queued answer as the type asked for (8: a range,
    resolved from an address text by `resolve`); False when cancelled."""
    details = dict(Prompt=Prompt, Title=Title, Default=Default, Type=Type)
    answer = state.take("InputBox", details)
    if answer is False or answer is None:
        state.cancelled("InputBox", details)
        return False
    if Type == 8:
        if isinstance(answer, Range):
            return answer
        return resolve(typed_address(str(answer)))
    if Type == 1:
        return float(answer)
    if Type == 4:
        return bool(answer)
    return answer


def open_filename(FileFilter, Title, MultiSelect):
    """Application.GetOpenFilename: a path (a tuple of paths with MultiSelect), or False."""
    details = dict(FileFilter=FileFilter, Title=Title, MultiSelect=MultiSelect)
    answer = state.take("GetOpenFilename", details)
    if answer is False or answer is None or answer == []:
        state.cancelled("GetOpenFilename", details)
        return False
    if isinstance(answer, str):
        answer = [answer]
    paths = tuple(str(p) for p in answer)
    return paths if MultiSelect else paths[0]


def save_as_filename(InitialFileName, FileFilter, Title):
    details = dict(InitialFileName=InitialFileName, FileFilter=FileFilter, Title=Title)
    answer = state.take("GetSaveAsFilename", details)
    if not answer:
        state.cancelled("GetSaveAsFilename", details)
        return False
    return str(answer)


# --------------------------------------------------------------------------
# message boxes

IDOK = 1
IDCANCEL = 2


def message_box(message, title=None, style=0):
    """win32ui.MessageBox: record the box; return the queued answer, or ask a
    person, or OK (IDYES for a yes/no box)."""
    details = {"kind": "win32ui", "text": message, "title": title, "style": style}
    st = state.current()
    st.messages.append(details)
    state.record("MessageBox", details)
    value = state.pop("MessageBox", _NONE)
    if value is not _NONE:
        if isinstance(value, BaseException):
            raise value
        return value
    if state.can_ask_person():
        return _show(message, title, style)
    return 6 if style & 0xF in (3, 4) else IDOK


_NONE = object()


def _show(message, title, style):
    """Show the box to a person with Tk; the result as Windows gives it."""
    import tkinter as tk
    from tkinter import messagebox
    own = None
    if tk._default_root is None:
        own = tk.Tk()
        own.withdraw()
    try:
        kind = style & 0xF
        if kind in (3, 4):
            return 6 if messagebox.askyesno(title or "", str(message)) else 7
        if kind == 1:
            return IDOK if messagebox.askokcancel(title or "", str(message)) else IDCANCEL
        messagebox.showinfo(title or "", str(message))
        return IDOK
    finally:
        if own is not None:
            own.destroy()


# what tkinter's boxes give when a test queued no answer
TK_DEFAULTS = {
    "showinfo": "ok", "showwarning": "ok", "showerror": "ok",
    "askquestion": "yes", "askokcancel": True, "askyesno": True,
    "askyesnocancel": True, "askretrycancel": True,
}


def tk_box(kind):
    """A recording replacement of tkinter.messagebox's function `kind`: the box is
    kept in STATE.messages and answered from the queue of its name."""
    def box(title=None, message=None, **options):
        details = {"kind": f"tk.{kind}", "title": title, "text": message,
                   "parent": options.get("parent"), "options": options}
        state.current().messages.append(details)
        state.record(kind, details)
        value = state.pop(kind, TK_DEFAULTS[kind])
        if isinstance(value, BaseException):
            raise value
        return value
    box.__name__ = kind
    return box
