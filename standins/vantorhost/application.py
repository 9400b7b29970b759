"""The application and its workbooks: Application (with its clipboard, status
bar and pickers), Workbooks, Workbook and Sheets."""
from __future__ import annotations

import itertools
import os
import re

from pywintypes import excel_error

from . import addr as A
from . import pickers, state, xlsx
from .clipboard import Clipboard
from .com import Collection, ComObject, field
from .sheets import Range, Worksheet

# the parts of a union of areas, split at the commas outside quoted sheet names
_UNION_PARTS = re.compile(r"(?:'(?:[^']|'')*'|[^,'])+")


class Application(ComObject):
    _defaults = {
        "ScreenUpdating": True,
        "EnableEvents": True,
        "Calculation": -4105,  # xlCalculationAutomatic
        "DisplayAlerts": True,
        "Visible": True,
        "CutCopyMode": False,
        "Interactive": True,
        "Caption": "Microsoft Excel",
        "Cursor": -4143,
        "DisplayStatusBar": True,
        "EnableAnimations": True,
        "AskToUpdateLinks": True,
    }
    Name = "Microsoft Excel"
    Version = "16.0"
    OperatingSystem = "Linux (stand-in)"

    def __init__(self):
        super().__init__()
        self._books = []
        self._active_book = None
        self._status = False
        self._active_chart = None
        self._book_counter = itertools.count(1)
        self._clipboard = Clipboard()

    @property
    def clipboard(self):
        """The system clipboard (shared with the win32clipboard stand-in)."""
        return self._clipboard

    # -- workbooks
    @property
    def Application(self):
        return self

    @property
    def Parent(self):
        return self

    @property
    def Workbooks(self):
        return Workbooks(self)

    ActiveWorkbook = field("_active_book", readonly=True)
    ThisWorkbook = field("_active_book", readonly=True)

    def _need_book(self):
        if self._active_book is None:
            raise excel_error("No workbook is open.")
        return self._active_book

    @property
    def ActiveSheet(self):
        if self._active_book is None:
            return None
        return self._active_book.ActiveSheet

    @property
    def Sheets(self):
        return self._need_book().Sheets

    @property
    def Worksheets(self):
        return self._need_book().Worksheets

    @property
    def ActiveCell(self):
        sheet = self.ActiveSheet
        if sheet is None:
            return None
        return Range(sheet, [(sheet._active[0], sheet._active[1]) * 2])

    @property
    def Selection(self):
        sheet = self.ActiveSheet
        if sheet is None:
            return None
        return sheet._selection_object()

    @property
    def ActiveChart(self):
        ch = self._active_chart
        if ch is not None and ch._deleted:
            self._active_chart = None
            return None
        return ch

    def Range(self, cell1, cell2=None):
        return self._need_book().ActiveSheet.Range(cell1, cell2)

    @property
    def Cells(self):
        return self._need_book().ActiveSheet.Cells

    @property
    def Rows(self):
        return self._need_book().ActiveSheet.Rows

    @property
    def Columns(self):
        return self._need_book().ActiveSheet.Columns

    # -- status bar: every text set is recorded
    @property
    def StatusBar(self):
        return self._status

    @StatusBar.setter
    def StatusBar(self, text):
        self._status = text
        state.current().status.append(text)

    # -- pickers (answered by vantorhost.script; see pickers)
    def InputBox(self, Prompt, Title="Input", Default="", Left=None, Top=None,
                 HelpFile=None, HelpContextID=None, Type=None):
        return pickers.input_box(self._resolve, Prompt, Title, Default, Type)

    def _resolve(self, text):
        """A reference text (optionally with sheet) as a Range of the active workbook; a
        union whose areas each name the sheet (表!A1:C4,表!E1) is one Range of that sheet."""
        parts = _UNION_PARTS.findall(text)
        if len(parts) > 1 and all("!" in p for p in parts):
            found = [A.parse(p) for p in parts]
            if any((b, s) != found[0][:2] for b, s, _ in found):
                raise excel_error("The areas of a union must be on one sheet.")
            book, sheet = found[0][:2]
            areas = [a for _, _, each in found for a in each]
        else:
            book, sheet, areas = A.parse(text)
        wb = self._need_book()
        if book:
            wb = self.Workbooks.Item(book)
        ws = wb.Sheets.Item(sheet) if sheet else wb.ActiveSheet
        return Range(ws, areas)

    def GetOpenFilename(self, FileFilter="", FilterIndex=1, Title=None, ButtonText=None, MultiSelect=False):
        return pickers.open_filename(FileFilter, Title, MultiSelect)

    def GetSaveAsFilename(self, InitialFileName="", FileFilter="", FilterIndex=1, Title=None, ButtonText=None):
        return pickers.save_as_filename(InitialFileName, FileFilter, Title)

    def FileDialog(self, fileDialogType):
        return pickers.FileDialog(int(fileDialogType))

    def Wait(self, *_):
        return True

    def Quit(self):
        pass

    def Calculate(self):
        pass

    def Intersect(self, a, b):
        if a._sheet is not b._sheet:
            return None
        out = []
        for x in a._areas:
            for y in b._areas:
                r1, c1 = max(x[0], y[0]), max(x[1], y[1])
                r2, c2 = min(x[2], y[2]), min(x[3], y[3])
                if r1 <= r2 and c1 <= c2:
                    out.append((r1, c1, r2, c2))
        return Range(a._sheet, out) if out else None

    def Union(self, *ranges):
        ranges = [r for r in ranges if r is not None]
        return Range(ranges[0]._sheet, [a for r in ranges for a in r._areas])


class Workbooks(Collection):
    def __init__(self, app):
        super().__init__()
        self._app = app

    def _items(self):
        return self._app._books

    def Item(self, index):
        if isinstance(index, str):
            for wb in self._app._books:
                if wb.Name == index or wb.Name.lower() == index.lower() or wb.FullName == index:
                    return wb
            raise excel_error(f"Subscript out of range: no open workbook {index!r}.")
        return super().Item(index)

    def Add(self, Template=None):
        n = next(self._app._book_counter)
        wb = Workbook(self._app, f"Book{n}", None)
        wb._add_sheet("Sheet1")
        self._app._books.append(wb)
        wb.Activate()
        return wb

    def Open(self, Filename, UpdateLinks=None, ReadOnly=None, *args, **kwargs):
        path = os.path.abspath(str(Filename))
        for wb in self._app._books:
            if wb._file and os.path.abspath(wb._file) == path:
                wb.Activate()
                return wb
        wb = xlsx.load_workbook(self._app, path, Workbook)
        self._app._books.append(wb)
        wb.Activate()
        return wb


class Workbook(ComObject):
    _defaults = {"Saved": True, "ReadOnly": False}

    def __init__(self, app, name, file):
        super().__init__()
        self._app = app
        self._name = name
        self._file = file
        self._opened_from = file  # (the host runner saves its copy under another name: `_file`)
        self._sheets = []
        self._active_sheet = None
        self._sheet_counter = itertools.count(1)
        self._closed = False
        # whether the file it was opened from held values beside its formulas that were not
        # read as theirs (the file asks to be fully recomputed on opening)
        self._values_dropped = False
        # the defined names: (sheet name in lower case, or None for the workbook's own, name in
        # lower case) -> (the name as defined, what it stands for as the file writes it: S!$A$1)
        self._names = {}
        self._named_read = {}  # (sheet, name) in lower case -> the cells it stands for, as worked out (run_args)

    Application = field("_app", readonly=True)
    Parent = field("_app", readonly=True)
    Name = field("_name", readonly=True)

    @property
    def FullName(self):
        return self._file if self._file else self._name

    @property
    def Path(self):
        return os.path.dirname(self._file) if self._file else ""

    @property
    def SourcePath(self):
        """The folder of the file the book was opened from, where a path written without a
        folder is read; the host runner's copy, whose folder is `Path`, is saved elsewhere."""
        return os.path.dirname(self._opened_from) if self._opened_from else ""

    @property
    def Sheets(self):
        return Sheets(self)

    @property
    def Worksheets(self):
        return Sheets(self)

    ActiveSheet = field("_active_sheet", readonly=True)

    def _add_sheet(self, name=None, index=None):
        if name is None:
            while True:
                name = f"Sheet{next(self._sheet_counter)}"
                if not self._find(name):
                    break
        ws = Worksheet(self, name)
        if index is None:
            self._sheets.append(ws)
        else:
            self._sheets.insert(index, ws)
        if self._active_sheet is None:
            self._active_sheet = ws
        return ws

    def _find(self, name):
        for ws in self._sheets:
            if ws._name.lower() == str(name).lower():
                return ws
        return None

    def Activate(self):
        self._app._active_book = self
        self._app._active_chart = None

    def Save(self):
        if not self._file:
            raise excel_error("The workbook has never been saved; use SaveAs.")
        xlsx.save_workbook(self, self._file, source=self._file)
        self.Saved = True

    def SaveAs(self, Filename, *args, **kwargs):
        from .xlsx import save_workbook
        path = os.path.abspath(str(Filename))
        save_workbook(self, path)
        self._file = self._opened_from = path
        self._name = os.path.basename(path)
        self.Saved = True

    def Close(self, SaveChanges=None, Filename=None, *args):
        if self._closed:
            return
        if SaveChanges:
            self.Save()
        self._closed = True
        books = self._app._books
        if self in books:
            books.remove(self)
        if self._app._active_book is self:
            self._app._active_book = books[-1] if books else None
        self._app._active_chart = None


class Sheets(Collection):
    def __init__(self, wb):
        super().__init__()
        self._wb = wb

    def _items(self):
        return self._wb._sheets

    Parent = field("_wb", readonly=True)

    def Item(self, index):
        if isinstance(index, str):
            ws = self._wb._find(index)
            if ws is None:
                raise excel_error(f"Subscript out of range: no sheet {index!r}.")
            return ws
        return super().Item(index)

    def Add(self, Before=None, After=None, Count=1, Type=None):
        wb = self._wb
        if Before is not None and After is not None:
            raise excel_error("Sheets.Add takes Before or After, not both.")
        if Before is not None:
            pos = wb._sheets.index(_unwrap_sheet(Before))
        elif After is not None:
            pos = wb._sheets.index(_unwrap_sheet(After)) + 1
        else:
            active = wb._active_sheet
            pos = wb._sheets.index(active) if active in wb._sheets else 0
        ws = None
        for _ in range(int(Count or 1)):
            ws = wb._add_sheet(None, pos)
        ws.Activate()
        return ws



def _unwrap_sheet(obj):
    if hasattr(obj, "to_com"):
        obj = obj.to_com()
    if not isinstance(obj, Worksheet):
        raise excel_error("Before/After must be a sheet.")
    return obj



def new_application():
    app = Application()
    app.Workbooks.Add()
    return app
