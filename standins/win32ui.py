"""Stand-in for pywin32's win32ui: message boxes and the common file dialog,
answered by vantorhost.script (see there)."""
from vantorhost import pickers as _pickers
from vantorhost import script as _script

IDOK = _pickers.IDOK
IDCANCEL = _pickers.IDCANCEL


def MessageBox(message, title=None, style=0):
    """Record the box; return the queued answer, or OK (IDYES for a yes/no box)."""
    return _pickers.message_box(message, title, style)


class PyCFileDialog:
    def __init__(self, bFileOpen, defExt, fileName, flags, filter_, parent):
        self.details = {"bFileOpen": bFileOpen, "defExt": defExt, "FileName": fileName,
                        "flags": flags, "filter": filter_, "parent": parent}
        self._path = None

    def DoModal(self):
        value = _script.take("CreateFileDialog", self.details)
        if not value:
            _script.cancelled("CreateFileDialog", self.details)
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
