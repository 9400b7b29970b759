"""Stand-in for pywin32's win32ui: message boxes and the common file dialog,
answered by vantorhost.script (see there)."""
from vantorhost import script as _script

IDOK = 1
IDCANCEL = 2


def MessageBox(message, title=None, style=0):
    """Record the box; return the queued answer, or OK (IDYES for a yes/no box)."""
    details = {"kind": "win32ui", "text": message, "title": title, "style": style}
    st = _script._state()
    st.messages.append(details)
    _script.record("MessageBox", details)
    q = st.answers["MessageBox"]
    if q:
        value = q.popleft()
        if isinstance(value, BaseException):
            raise value
        return value
    if _script.can_ask_person():
        return _show(message, title, style)
    return 6 if style & 0xF in (3, 4) else IDOK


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


class PyCFileDialog:
    def __init__(self, bFileOpen, defExt, fileName, flags, filter_, parent):
        self.details = {"bFileOpen": bFileOpen, "defExt": defExt, "FileName": fileName,
                        "flags": flags, "filter": filter_, "parent": parent}
        self._path = None

    def DoModal(self):
        value = _script.take("CreateFileDialog", self.details)
        if not value:
            return IDCANCEL
        path = str(value)
        ext = self.details["defExt"]
        import os
        if ext and not os.path.splitext(path)[1]:
            path += ext if ext.startswith(".") else "." + ext
        self._path = path
        return IDOK

    def GetPathName(self):
        return self._path or ""

    def GetFileName(self):
        import os
        return os.path.basename(self._path or "")

    def SetOFNInitialDir(self, folder):
        self.details["InitialDir"] = folder

    def SetOFNTitle(self, title):
        self.details["Title"] = title


def CreateFileDialog(bFileOpen, defExt=None, fileName=None, flags=0, filter=None, parent=None):
    return PyCFileDialog(bFileOpen, defExt, fileName, flags, filter, parent)


def GetMainFrame():
    return None
