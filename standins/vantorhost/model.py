"""In-memory spreadsheet object model with the members of Excel's COM model.

One model serves both `win32com.client` (these objects themselves) and
`xloil` (thin wrappers around them). Member names follow Excel's; a member
the stand-in does not have raises AttributeError saying so. Cells live in a
dict keyed by (row, col); ranges are areas, never lists of cells, so a whole
column costs nothing until someone walks it.
"""
from __future__ import annotations

import datetime as dt
import io
import itertools
import os
import re
import threading

import pywintypes
from pywintypes import excel_error

from . import addr as A

# --------------------------------------------------------------------------
# failure injection (rules installed by vantorhost.script.fail)

RULES: list = []


def _check(cls_name, member, op, obj, value=None):
    for rule in list(RULES):
        if rule.matches(cls_name, member, op, obj, value):
            raise rule.take()


_SEQ = itertools.count(1)


def _lacks(obj, name, setting=False):
    what = "cannot set" if setting else "lacks"
    return AttributeError(
        f"the stand-in {type(obj).__name__} {what} the member {name!r} "
        "(add it to standins/vantorhost/model.py if a caller needs it)")


class ComObject:
    """Base of every model object: Excel-like member access.

    `_defaults` names simple stored members and their initial values; any
    other name must be a Python attribute, property or method. Names are
    matched case-insensitively, like COM's dynamic dispatch.
    """

    _defaults: dict = {}

    def __init__(self):
        object.__setattr__(self, "_d", {})

    def __getattribute__(self, name):
        if RULES and name[:1] != "_":
            _check(type(self).__name__, name, "get", self)
        return object.__getattribute__(self, name)

    @classmethod
    def _all_defaults(cls):
        merged = {}
        for klass in reversed(cls.__mro__):
            merged.update(klass.__dict__.get("_defaults", {}))
        return merged

    @classmethod
    def _canonical(cls, name):
        low = name.lower()
        for klass in cls.__mro__:
            for key in klass.__dict__:
                if key.lower() == low and not key.startswith("_"):
                    return key
            for key in klass.__dict__.get("_defaults", {}):
                if key.lower() == low:
                    return key
        return None

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        defaults = type(self)._all_defaults()
        if name in defaults:
            return self._d.get(name, defaults[name])
        canon = type(self)._canonical(name)
        if canon and canon != name:
            return getattr(self, canon)
        raise _lacks(self, name)

    def __setattr__(self, name, value):
        if name.startswith("_"):
            object.__setattr__(self, name, value)
            return
        if RULES:
            _check(type(self).__name__, name, "set", self, value)
        cls = type(self)
        desc = getattr(cls, name, None)
        if isinstance(desc, property):
            if desc.fset is None:
                raise _lacks(self, name, setting=True)
            desc.fset(self, value)
            return
        if name in cls._all_defaults():
            self._d[name] = value
            return
        canon = cls._canonical(name)
        if canon and canon != name:
            setattr(self, canon, value)
            return
        raise _lacks(self, name, setting=True)


class Collection(ComObject):
    """A one-based COM collection: Count, Item(i), call with i or name, iteration."""

    def _items(self):
        raise NotImplementedError

    @property
    def Count(self):
        return len(self._items())

    def __len__(self):
        return len(self._items())

    def __iter__(self):
        return iter(list(self._items()))

    def Item(self, index):
        items = self._items()
        if isinstance(index, str):
            for it in items:
                if getattr(it, "Name", None) == index:
                    return it
            raise excel_error(f"The item named {index!r} was not found.")
        if isinstance(index, bool) or not isinstance(index, (int, float)) or int(index) != index:
            raise excel_error(f"Invalid index {index!r}.")
        i = int(index)
        if not 1 <= i <= len(items):
            raise excel_error(f"The index {i} is out of range (1 to {len(items)}).")
        return items[i - 1]

    def __call__(self, index):
        return self.Item(index)

    def __getitem__(self, index):
        # pywin32 indexes dispatch collections from zero
        items = self._items()
        return items[index]


# --------------------------------------------------------------------------
# cell values

_NUM_RE = re.compile(r"^\s*[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?\s*$")


def _typed_value(value, text_format):
    """What Excel keeps when a text is written to a cell: numbers are parsed
    unless the cell has the text format "@"."""
    if isinstance(value, str) and not text_format and _NUM_RE.match(value):
        t = value.strip()
        try:
            if re.fullmatch(r"[+-]?\d+", t):
                return int(t)
            return float(t)
        except ValueError:
            return value
    return value


def native_scalar(value):
    """numpy scalars and pandas time stamps as the runtime's own values (NaT as None);
    anything else unchanged."""
    try:
        import numpy as np
        if isinstance(value, np.generic):
            return value.item()
    except ImportError:  # pragma: no cover
        pass
    try:
        import pandas as pd
        if value is pd.NaT:
            return None
        if isinstance(value, pd.Timestamp):
            return value.to_pydatetime()
    except ImportError:  # pragma: no cover
        pass
    return value


def _plain(value):
    """numpy scalars and other foreign values as Python cell values."""
    if value is None or isinstance(value, (str, bool, int, float, dt.datetime, dt.date)):
        return value
    native = native_scalar(value)
    if native is not value:
        return _plain(native)
    from xloil import CellError
    if isinstance(value, CellError):
        return value
    if isinstance(value, float):
        return value
    return str(value)


def excel_serial(value):
    """A date or datetime as Excel's serial number (1900 date system)."""
    if isinstance(value, dt.datetime):
        base = dt.datetime(1899, 12, 30, tzinfo=value.tzinfo)
        delta = value - base
        serial = delta.days + delta.seconds / 86400 + delta.microseconds / 86400e6
    else:
        serial = (value - dt.date(1899, 12, 30)).days
    if serial < 61:
        serial -= 1  # before 1900-03-01 Excel counts a day 1900-02-29 that never was
    return float(serial)


def _com_value(value):
    """A stored value as COM's Value gives it: numbers as float, dates as COM time."""
    if isinstance(value, bool) or value is None or isinstance(value, str):
        return value
    if isinstance(value, int):
        return float(value)
    if isinstance(value, dt.datetime):
        return pywintypes.Time(value)
    if isinstance(value, dt.date):
        return pywintypes.Time(value)
    from xloil import CellError
    if isinstance(value, CellError):
        return value.com_code
    return value


def _com_value2(value):
    if isinstance(value, (dt.datetime, dt.date)):
        return excel_serial(value)
    return _com_value(value)


def _text_of(value):
    if value is None:
        return ""
    if isinstance(value, bool):
        return "TRUE" if value else "FALSE"
    if isinstance(value, float) and value.is_integer() and abs(value) < 1e15:
        return str(int(value))
    from xloil import CellError
    if isinstance(value, CellError):
        return str(value)
    return str(value)


class Cell:
    __slots__ = ("value", "formula", "array", "props")

    def __init__(self):
        self.value = None
        self.formula = None
        self.array = False
        self.props = {}

    def empty(self):
        return self.value is None and self.formula is None


def check_formula(text):
    """Excel refuses a formula with unbalanced quotes or brackets."""
    in_str = False
    depth = 0
    for ch in text:
        if ch == '"':
            in_str = not in_str
        elif not in_str:
            if ch == "(":
                depth += 1
            elif ch == ")":
                depth -= 1
                if depth < 0:
                    break
    if in_str or depth != 0 or text.strip() == "=":
        raise excel_error("We found a problem with this formula.")


# --------------------------------------------------------------------------
# the application and its clipboard


class Clipboard:
    """The system clipboard: formats -> data, opened by one owner at a time."""

    def __init__(self):
        self.formats = {}
        self.open = False
        self.lock = threading.RLock()
        self.image = None  # the picture behind CF_DIB, for tests

    def put(self, formats, image=None):
        if self.open:
            raise excel_error("Microsoft Excel cannot copy: the clipboard is open in another program.")
        from . import script
        scripted = script.pop("clipboard")  # a test decides what this copy places
        if scripted is not None:
            formats, image = scripted, None
        self.formats = dict(formats)
        self.image = image


CF_TEXT = 1
CF_BITMAP = 2
CF_DIB = 8
CF_UNICODETEXT = 13
CF_ENHMETAFILE = 14


def _image_to_dib(img):
    buf = io.BytesIO()
    img.convert("RGB").save(buf, format="BMP")
    return buf.getvalue()[14:]  # CF_DIB is a BMP without its file header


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

    @property
    def ActiveWorkbook(self):
        return self._active_book

    @property
    def ThisWorkbook(self):
        return self._active_book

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
        from . import script
        script.STATE.status.append(text)

    # -- pickers (answered by vantorhost.script)
    def InputBox(self, Prompt, Title="Input", Default="", Left=None, Top=None,
                 HelpFile=None, HelpContextID=None, Type=None):
        from . import script
        answer = script.take("InputBox", dict(Prompt=Prompt, Title=Title, Default=Default, Type=Type))
        if answer is False or answer is None:
            return False
        if Type == 8:
            if isinstance(answer, Range):
                return answer
            return self._resolve(str(answer))
        if Type == 1:
            return float(answer)
        if Type == 4:
            return bool(answer)
        return answer

    def _resolve(self, text):
        """A reference text (optionally with sheet) as a Range of the active workbook."""
        book, sheet, areas = A.parse(text)
        wb = self._need_book()
        if book:
            wb = self.Workbooks.Item(book)
        ws = wb.Sheets.Item(sheet) if sheet else wb.ActiveSheet
        return Range(ws, areas)

    def GetOpenFilename(self, FileFilter="", FilterIndex=1, Title=None, ButtonText=None, MultiSelect=False):
        from . import script
        answer = script.take("GetOpenFilename",
                             dict(FileFilter=FileFilter, Title=Title, MultiSelect=MultiSelect))
        if answer is False or answer is None or answer == []:
            return False
        if isinstance(answer, str):
            answer = [answer]
        paths = tuple(str(p) for p in answer)
        return paths if MultiSelect else paths[0]

    def GetSaveAsFilename(self, InitialFileName="", FileFilter="", FilterIndex=1, Title=None, ButtonText=None):
        from . import script
        answer = script.take("GetSaveAsFilename",
                             dict(InitialFileName=InitialFileName, FileFilter=FileFilter, Title=Title))
        if not answer:
            return False
        return str(answer)

    def FileDialog(self, fileDialogType):
        return FileDialog(int(fileDialogType))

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


class FileDialog(ComObject):
    _defaults = {"Title": "", "InitialFileName": "", "ButtonName": "", "FilterIndex": 1}

    def __init__(self, kind):
        super().__init__()
        self._kind = kind
        self._allow_multi = False
        self._selected = []

    @property
    def DialogType(self):
        return self._kind

    @property
    def AllowMultiSelect(self):
        return self._allow_multi

    @AllowMultiSelect.setter
    def AllowMultiSelect(self, value):
        self._allow_multi = bool(value)

    def Show(self):
        from . import script
        answer = script.take("FileDialog", dict(DialogType=self._kind, Title=self.Title,
                                                AllowMultiSelect=self._allow_multi))
        if not answer:
            self._selected = []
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


# --------------------------------------------------------------------------
# workbooks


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
        from .xlsx import load_workbook
        wb = load_workbook(self._app, path)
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
        self._sheets = []
        self._active_sheet = None
        self._sheet_counter = itertools.count(1)
        self._closed = False

    @property
    def Application(self):
        return self._app

    @property
    def Parent(self):
        return self._app

    @property
    def Name(self):
        return self._name

    @property
    def FullName(self):
        return self._file if self._file else self._name

    @property
    def Path(self):
        return os.path.dirname(self._file) if self._file else ""

    @property
    def Sheets(self):
        return Sheets(self)

    @property
    def Worksheets(self):
        return Sheets(self)

    @property
    def ActiveSheet(self):
        return self._active_sheet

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
        from .xlsx import save_workbook
        save_workbook(self, self._file, source=self._file)
        self.Saved = True

    def SaveAs(self, Filename, *args, **kwargs):
        from .xlsx import save_workbook
        path = os.path.abspath(str(Filename))
        save_workbook(self, path)
        self._file = path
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

    @property
    def Parent(self):
        return self._wb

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


_BAD_SHEET_CHARS = set(r"[]:*?/\\")


class Worksheet(ComObject):
    _defaults = {"Visible": -1, "StandardWidth": 8.43, "Tab": None, "EnableCalculation": True}
    Type = -4167  # xlWorksheet

    def __init__(self, wb, name):
        super().__init__()
        self._wb = wb
        self._name = name
        self._cells = {}
        self._layers = []  # (seq, area, prop, value) for large assignments
        self._active = (1, 1)
        self._selection = None  # Range, DrawingObjects or ChartArea; None = active cell
        self._shapes = []
        self._shape_ids = itertools.count(1)
        self._hyperlinks = []
        self._conditions = []
        self._col_widths = {}
        self._row_heights = {}
        self._deleted = False

    def __repr__(self):
        return f"<Worksheet {self._name!r}>"

    # -- identity
    @property
    def Name(self):
        return self._name

    @Name.setter
    def Name(self, value):
        value = str(value)
        if not value or len(value) > 31 or set(value) & _BAD_SHEET_CHARS or value[0] == "'" or value[-1] == "'":
            raise excel_error(f"The sheet name {value!r} is not valid.")
        other = self._wb._find(value)
        if other is not None and other is not self:
            raise excel_error(f"That name is already taken: {value!r}.")
        self._name = value

    @property
    def CodeName(self):
        return self._name

    @property
    def Index(self):
        return self._wb._sheets.index(self) + 1

    @property
    def Parent(self):
        return self._wb

    @property
    def Application(self):
        return self._wb._app

    def Activate(self):
        self._wb.Activate()
        self._wb._active_sheet = self
        self._wb._app._active_chart = None

    def Select(self, Replace=True):
        self.Activate()

    def Delete(self):
        wb = self._wb
        if len(wb._sheets) == 1:
            raise excel_error("A workbook must contain at least one visible worksheet.")
        i = wb._sheets.index(self)
        wb._sheets.remove(self)
        self._deleted = True
        if wb._active_sheet is self:
            wb._active_sheet = wb._sheets[min(i, len(wb._sheets) - 1)]
        return True

    # -- ranges
    def Range(self, cell1, cell2=None):
        first = self._ref(cell1)
        if cell2 is None:
            return first
        second = self._ref(cell2)
        a, b = first._bounds(), second._bounds()
        return Range(self, [(min(a[0], b[0]), min(a[1], b[1]), max(a[2], b[2]), max(a[3], b[3]))])

    def _ref(self, ref):
        if isinstance(ref, Range):
            return ref
        if hasattr(ref, "to_com"):
            return ref.to_com()
        if not isinstance(ref, str):
            raise excel_error(f"Range needs an address, not {type(ref).__name__}.")
        try:
            book, sheet, areas = A.parse(ref)
        except A.AddressError as e:
            raise excel_error(f"Method 'Range' of object '_Worksheet' failed: {e}") from None
        ws = self
        if sheet is not None:
            ws = self._wb._find(sheet)
            if ws is None:
                raise excel_error(f"No sheet {sheet!r} in {self._wb.Name}.")
        return Range(ws, areas)

    @property
    def Cells(self):
        return Range(self, [(1, 1, A.MAX_ROWS, A.MAX_COLS)])

    @property
    def Rows(self):
        return Range(self, [(1, 1, A.MAX_ROWS, A.MAX_COLS)], lines="rows")

    @property
    def Columns(self):
        return Range(self, [(1, 1, A.MAX_ROWS, A.MAX_COLS)], lines="cols")

    @property
    def UsedRange(self):
        keys = [k for k, c in self._cells.items() if not c.empty() or c.props]
        if not keys:
            return Range(self, [(1, 1, 1, 1)])
        rows = [k[0] for k in keys]
        cols = [k[1] for k in keys]
        return Range(self, [(min(rows), min(cols), max(rows), max(cols))])

    @property
    def Hyperlinks(self):
        return Hyperlinks(self, None)

    @property
    def Shapes(self):
        return Shapes(self)

    @property
    def FormatConditions(self):
        """The rules of the whole sheet (Excel reaches them through Cells)."""
        return FormatConditions(self.Cells)

    def ChartObjects(self, Index=None):
        coll = ChartObjects(self)
        return coll if Index is None else coll.Item(Index)

    def Paste(self, Destination=None, Link=None):
        pass

    # -- selection
    def _selection_object(self):
        sel = self._selection
        if sel is None or (hasattr(sel, "_dead") and sel._dead()):
            return Range(self, [self._active * 2])
        return sel

    # -- cells
    def _cell(self, r, c, create=False):
        cell = self._cells.get((r, c))
        if cell is None and create:
            cell = self._cells[(r, c)] = Cell()
        return cell

    def _prop(self, r, c, prop, default=None):
        best, value = -1, default
        cell = self._cells.get((r, c))
        if cell is not None and prop in cell.props:
            best, value = cell.props[prop]
        for seq, area, p, v in reversed(self._layers):
            if seq <= best:
                break
            if p == prop and area[0] <= r <= area[2] and area[1] <= c <= area[3]:
                return v
        return value


_LINES = {None: "cells", "rows": "rows", "cols": "cols"}


class _Address(str):
    """Range.Address: reads as a text and can be called with Excel's arguments."""

    def __new__(cls, rng):
        self = super().__new__(cls, rng._address())
        self._rng = rng
        return self

    def __call__(self, RowAbsolute=True, ColumnAbsolute=True, ReferenceStyle=1, External=False, RelativeTo=None):
        return self._rng._address(RowAbsolute, ColumnAbsolute, External)


_BIG = 10000  # assignments to more cells than this are kept as one layer


class Range(ComObject):
    """A range of one sheet: one or more areas, one-based and inclusive."""

    _defaults = {}

    def __init__(self, sheet, areas, lines=None):
        super().__init__()
        self._sheet = sheet
        self._areas = [tuple(int(x) for x in a) for a in areas]
        self._lines = lines
        for r1, c1, r2, c2 in self._areas:
            if not (1 <= r1 <= r2 <= A.MAX_ROWS and 1 <= c1 <= c2 <= A.MAX_COLS):
                raise excel_error(f"The reference {(r1, c1, r2, c2)} is outside the sheet.")

    def __repr__(self):
        return f"<Range {self._sheet._name}!{self._address()}>"

    def __eq__(self, other):
        return isinstance(other, Range) and other._sheet is self._sheet and other._areas == self._areas

    def __hash__(self):
        return hash((id(self._sheet), tuple(self._areas)))

    def __bool__(self):
        return True

    # -- geometry
    def _bounds(self):
        a = self._areas
        return (min(x[0] for x in a), min(x[1] for x in a), max(x[2] for x in a), max(x[3] for x in a))

    def _first(self):
        return self._areas[0]

    def _ncells(self):
        return sum((a[2] - a[0] + 1) * (a[3] - a[1] + 1) for a in self._areas)

    def _coords(self):
        for r1, c1, r2, c2 in self._areas:
            for r in range(r1, r2 + 1):
                for c in range(c1, c2 + 1):
                    yield r, c

    def _address(self, row_abs=True, col_abs=True, external=False):
        text = ",".join(A.area_text(a, row_abs, col_abs) for a in self._areas)
        if external:
            return f"[{self._sheet._wb.Name}]{self._sheet._name}!{text}"
        return text

    @property
    def Address(self):
        return _Address(self)

    def GetAddress(self, RowAbsolute=True, ColumnAbsolute=True, ReferenceStyle=1, External=False, RelativeTo=None):
        return self._address(RowAbsolute, ColumnAbsolute, External)

    @property
    def AddressLocal(self):
        return _Address(self)

    @property
    def Count(self):
        if self._lines == "rows":
            return sum(a[2] - a[0] + 1 for a in self._areas)
        if self._lines == "cols":
            return sum(a[3] - a[1] + 1 for a in self._areas)
        return self._ncells()

    @property
    def CountLarge(self):
        return self.Count

    @property
    def Row(self):
        return self._first()[0]

    @property
    def Column(self):
        return self._first()[1]

    @property
    def Worksheet(self):
        return self._sheet

    @property
    def Parent(self):
        return self._sheet

    @property
    def Application(self):
        return self._sheet._wb._app

    @property
    def Areas(self):
        return _Areas(self)

    def _sub(self, area, lines=None):
        return Range(self._sheet, [area], lines)

    @property
    def Cells(self):
        return Range(self._sheet, self._areas)

    @property
    def Rows(self):
        return Range(self._sheet, self._areas, "rows")

    @property
    def Columns(self):
        return Range(self._sheet, self._areas, "cols")

    @property
    def EntireColumn(self):
        return Range(self._sheet, [(1, a[1], A.MAX_ROWS, a[3]) for a in self._areas], "cols")

    @property
    def EntireRow(self):
        return Range(self._sheet, [(a[0], 1, a[2], A.MAX_COLS) for a in self._areas], "rows")

    def Item(self, RowIndex, ColumnIndex=None):
        r1, c1, r2, c2 = self._first()
        if isinstance(RowIndex, str) and ColumnIndex is None:
            # Columns("B:C") / Rows("1:1"): relative to the range's first cell
            if self._lines == "cols" or (self._lines is None and re.fullmatch(r"\$?[A-Za-z]+(:\$?[A-Za-z]+)?", RowIndex)):
                parts = RowIndex.split(":")
                ca = A.col_number(parts[0].strip("$"))
                cb = A.col_number(parts[-1].strip("$"))
                ca, cb = min(ca, cb), max(ca, cb)
                return self._sub((r1, c1 + ca - 1, r2, c1 + cb - 1), "cols")
            if self._lines == "rows":
                parts = RowIndex.split(":")
                ra, rb = int(parts[0].strip("$")), int(parts[-1].strip("$"))
                ra, rb = min(ra, rb), max(ra, rb)
                return self._sub((r1 + ra - 1, c1, r1 + rb - 1, c2), "rows")
            raise excel_error(f"Invalid index {RowIndex!r}.")
        i = int(RowIndex)
        if self._lines == "rows" and ColumnIndex is None:
            return self._sub((r1 + i - 1, c1, r1 + i - 1, c2), "rows")
        if self._lines == "cols" and ColumnIndex is None:
            return self._sub((r1, c1 + i - 1, r2, c1 + i - 1), "cols")
        if ColumnIndex is None:
            # one index counts cells row by row across the range's width
            width = c2 - c1 + 1
            q, rem = divmod(i - 1, width)
            return self._sub((r1 + q, c1 + rem, r1 + q, c1 + rem))
        if isinstance(ColumnIndex, str):
            j = A.col_number(ColumnIndex)
        else:
            j = int(ColumnIndex)
        r, c = r1 + i - 1, c1 + j - 1
        return self._sub((r, c, r, c))

    def __call__(self, RowIndex, ColumnIndex=None):
        return self.Item(RowIndex, ColumnIndex)

    def __iter__(self):
        if self._lines == "rows":
            for r1, c1, r2, c2 in self._areas:
                for r in range(r1, r2 + 1):
                    yield self._sub((r, c1, r, c2), "rows")
        elif self._lines == "cols":
            for r1, c1, r2, c2 in self._areas:
                for c in range(c1, c2 + 1):
                    yield self._sub((r1, c, r2, c), "cols")
        else:
            for r, c in self._coords():
                yield self._sub((r, c, r, c))

    def __len__(self):
        return self.Count

    def Offset(self, RowOffset=0, ColumnOffset=0):
        ro, co = int(RowOffset or 0), int(ColumnOffset or 0)
        return Range(self._sheet, [(a[0] + ro, a[1] + co, a[2] + ro, a[3] + co) for a in self._areas])

    def Resize(self, RowSize=None, ColumnSize=None):
        r1, c1, r2, c2 = self._first()
        rows = int(RowSize) if RowSize is not None else r2 - r1 + 1
        cols = int(ColumnSize) if ColumnSize is not None else c2 - c1 + 1
        if rows < 1 or cols < 1:
            raise excel_error("Resize needs at least one row and one column.")
        return Range(self._sheet, [(r1, c1, r1 + rows - 1, c1 + cols - 1)])

    # -- values
    def _grid(self, conv):
        r1, c1, r2, c2 = self._first()
        sheet = self._sheet
        if r1 == r2 and c1 == c2:
            cell = sheet._cells.get((r1, c1))
            return conv(cell.value if cell else None)
        out = []
        cells = sheet._cells
        for r in range(r1, r2 + 1):
            row = []
            for c in range(c1, c2 + 1):
                cell = cells.get((r, c))
                row.append(conv(cell.value if cell else None))
            out.append(tuple(row))
        return tuple(out)

    @property
    def Value(self):
        return self._grid(_com_value)

    @Value.setter
    def Value(self, value):
        self._write(value, parse=True)

    @property
    def Value2(self):
        return self._grid(_com_value2)

    @Value2.setter
    def Value2(self, value):
        self._write(value, parse=True)

    @property
    def Text(self):
        r1, c1, _, _ = self._first()
        cell = self._sheet._cells.get((r1, c1))
        return _text_of(cell.value if cell else None)

    def _write(self, value, parse):
        """Write a scalar to every cell, or a 2-D table from the top-left cell
        (clipped to the range, like Excel)."""
        sheet = self._sheet
        r1, c1, r2, c2 = self._first()
        if _is_table(value):
            rows = _rows_of(value)
            for i, row in enumerate(rows):
                if r1 + i > r2:
                    break
                for j, v in enumerate(row):
                    if c1 + j > c2:
                        break
                    _store(sheet, r1 + i, c1 + j, v, parse)
            return
        if value is None or value == "":
            self.ClearContents()  # emptying cells never needs to visit them all
            return
        for area in self._areas:
            n = (area[2] - area[0] + 1) * (area[3] - area[1] + 1)
            if n > _BIG:
                raise excel_error("The stand-in does not fill more than 10000 cells with one value.")
            for r in range(area[0], area[2] + 1):
                for c in range(area[1], area[3] + 1):
                    _store(sheet, r, c, value, parse)

    @property
    def Formula(self):
        r1, c1, r2, c2 = self._first()
        if r1 == r2 and c1 == c2:
            return self._formula_of(r1, c1)
        return tuple(tuple(self._formula_of(r, c) for c in range(c1, c2 + 1)) for r in range(r1, r2 + 1))

    def _formula_of(self, r, c):
        cell = self._sheet._cells.get((r, c))
        if cell is None:
            return ""
        if cell.formula is not None:
            return cell.formula
        return _text_of(cell.value) if not isinstance(cell.value, (dt.date, dt.datetime)) else str(cell.value)

    @Formula.setter
    def Formula(self, text):
        if _is_table(text):
            self._write(text, parse=True)
            return
        for area in self._areas:
            if (area[2] - area[0] + 1) * (area[3] - area[1] + 1) > _BIG:
                raise excel_error("The stand-in does not fill more than 10000 cells with one formula.")
        for r, c in list(self._coords()):
            _store(self._sheet, r, c, text, True)

    @property
    def Formula2(self):
        return self.Formula

    @Formula2.setter
    def Formula2(self, text):
        self.Formula = text

    @property
    def FormulaLocal(self):
        return self.Formula

    @FormulaLocal.setter
    def FormulaLocal(self, text):
        self.Formula = text

    @property
    def FormulaArray(self):
        r1, c1, _, _ = self._first()
        cell = self._sheet._cells.get((r1, c1))
        return "" if cell is None or cell.formula is None else cell.formula

    @FormulaArray.setter
    def FormulaArray(self, text):
        text = str(text)
        if not text.startswith("="):
            text = "=" + text
        check_formula(text)
        for r, c in list(self._coords()):
            cell = self._sheet._cell(r, c, create=True)
            cell.formula = text
            cell.value = None
            cell.array = True

    @property
    def HasFormula(self):
        flags = {(self._sheet._cells.get(rc) or Cell()).formula is not None for rc in self._coords()}
        return flags.pop() if len(flags) == 1 else None

    @property
    def HasArray(self):
        r1, c1, _, _ = self._first()
        cell = self._sheet._cells.get((r1, c1))
        return bool(cell and cell.array)

    def ClearContents(self):
        for r, c in list(self._sheet._cells):
            if self._contains(r, c):
                cell = self._sheet._cells[(r, c)]
                cell.value = None
                cell.formula = None
                cell.array = False

    def Clear(self):
        for r, c in list(self._sheet._cells):
            if self._contains(r, c):
                del self._sheet._cells[(r, c)]

    def ClearFormats(self):
        for (r, c), cell in self._sheet._cells.items():
            if self._contains(r, c):
                cell.props.clear()

    def _contains(self, r, c):
        return any(a[0] <= r <= a[2] and a[1] <= c <= a[3] for a in self._areas)

    # -- formats
    def _set_prop(self, prop, value):
        seq = next(_SEQ)
        for area in self._areas:
            n = (area[2] - area[0] + 1) * (area[3] - area[1] + 1)
            if n > _BIG:
                self._sheet._layers.append((seq, area, prop, value))
            else:
                for r in range(area[0], area[2] + 1):
                    for c in range(area[1], area[3] + 1):
                        self._sheet._cell(r, c, create=True).props[prop] = (seq, value)

    def _get_prop(self, prop, default=None):
        if self._ncells() > _BIG:
            r1, c1, _, _ = self._first()
            return self._sheet._prop(r1, c1, prop, default)
        values = {repr(v): v for v in (self._sheet._prop(r, c, prop, default) for r, c in self._coords())}
        return next(iter(values.values())) if len(values) == 1 else None

    @property
    def NumberFormat(self):
        return self._get_prop("NumberFormat", "General")

    @NumberFormat.setter
    def NumberFormat(self, value):
        self._set_prop("NumberFormat", str(value))

    @property
    def NumberFormatLocal(self):
        return self._get_prop("NumberFormat", "G/通用格式")

    @NumberFormatLocal.setter
    def NumberFormatLocal(self, value):
        self._set_prop("NumberFormat", str(value))

    @property
    def Font(self):
        return Font(self)

    @property
    def Interior(self):
        return Interior(self)

    @property
    def Borders(self):
        return Borders(self)

    def _style(name, default=None):  # noqa: N805  (helper used in the class body)
        return property(lambda self: self._get_prop(name, default),
                        lambda self, v: self._set_prop(name, v))

    HorizontalAlignment = _style("HorizontalAlignment", 1)
    VerticalAlignment = _style("VerticalAlignment", -4107)
    WrapText = _style("WrapText", False)
    IndentLevel = _style("IndentLevel", 0)
    Locked = _style("Locked", True)
    del _style

    @property
    def ColumnWidth(self):
        widths = {self._sheet._col_widths.get(c, 8.43) for a in self._areas for c in range(a[1], min(a[3], a[1] + 500) + 1)}
        return widths.pop() if len(widths) == 1 else None

    @ColumnWidth.setter
    def ColumnWidth(self, value):
        for a in self._areas:
            for c in range(a[1], a[3] + 1):
                self._sheet._col_widths[c] = float(value)

    @property
    def RowHeight(self):
        heights = {self._sheet._row_heights.get(r, 15.0) for a in self._areas for r in range(a[0], min(a[2], a[0] + 500) + 1)}
        return heights.pop() if len(heights) == 1 else None

    @RowHeight.setter
    def RowHeight(self, value):
        for a in self._areas:
            if a[2] - a[0] > _BIG:
                raise excel_error("The stand-in does not set heights of more than 10000 rows.")
            for r in range(a[0], a[2] + 1):
                self._sheet._row_heights[r] = float(value)

    def AutoFit(self):
        """Fit column widths (or row heights) to the text of the filled cells."""
        sheet = self._sheet
        if self._lines == "rows":
            for a in self._areas:
                for r in range(a[0], min(a[2], a[0] + _BIG) + 1):
                    sheet._row_heights[r] = 15.0
            return True
        cols = {}
        for (r, c), cell in sheet._cells.items():
            if self._contains(r, c) and cell.value is not None:
                width = sum(2 if ord(ch) > 0x2E80 else 1 for ch in _text_of(cell.value))
                cols[c] = max(cols.get(c, 0), width)
        for c, width in cols.items():
            sheet._col_widths[c] = max(width + 1.0, 2.0)
        for c in [c for c in sheet._col_widths if c not in cols and self._contains_col(c)]:
            del sheet._col_widths[c]  # an empty column goes back to the standard width
        return True

    def _contains_col(self, c):
        return any(a[1] <= c <= a[3] for a in self._areas)

    # -- selection and activation
    def Activate(self):
        sheet = self._sheet
        sheet.Activate()
        r1, c1, _, _ = self._first()
        sel = sheet._selection
        if not (isinstance(sel, Range) and sel._contains(r1, c1)):
            sheet._selection = Range(sheet, self._areas)
        sheet._active = (r1, c1)
        return True

    def Select(self, Replace=True):
        sheet = self._sheet
        if sheet._wb._active_sheet is not sheet:
            raise excel_error("Select method of Range class failed: the sheet is not active.")
        sheet._selection = Range(sheet, self._areas)
        sheet._active = self._first()[:2]
        sheet._wb._app._active_chart = None
        return True

    # -- clipboard
    def Copy(self, Destination=None):
        if Destination is not None:
            dest = Destination.to_com() if hasattr(Destination, "to_com") else Destination
            dr, dc = dest._first()[:2]
            r1, c1, r2, c2 = self._first()
            for r in range(r1, r2 + 1):
                for c in range(c1, c2 + 1):
                    src = self._sheet._cells.get((r, c))
                    if src is not None:
                        cell = dest._sheet._cell(dr + r - r1, dc + c - c1, create=True)
                        cell.value, cell.formula = src.value, src.formula
                        cell.props = dict(src.props)
            return True
        from . import render
        img = render.range_picture(self)
        text = self._tsv()
        app = self.Application
        app.clipboard.put({CF_DIB: _image_to_dib(img), CF_UNICODETEXT: text, CF_TEXT: text.encode("utf-8")}, img)
        app.CutCopyMode = 1
        return True

    def _tsv(self):
        if self._ncells() > _BIG:
            return ""
        r1, c1, r2, c2 = self._first()
        lines = []
        for r in range(r1, r2 + 1):
            lines.append("\t".join(_text_of((self._sheet._cells.get((r, c)) or Cell()).value) for c in range(c1, c2 + 1)))
        return "\r\n".join(lines) + "\r\n"

    def CopyPicture(self, Appearance=1, Format=-4147):
        from . import render
        img = render.range_picture(self)
        self.Application.clipboard.put(_picture_formats(img, Format), img)
        return True

    # -- collections bound to the range
    @property
    def Hyperlinks(self):
        return Hyperlinks(self._sheet, self)

    @property
    def FormatConditions(self):
        return FormatConditions(self)

    def Merge(self, Across=False):
        pass

    def Delete(self, Shift=None):
        self.Clear()
        return True


def _picture_formats(img, fmt):
    # xlBitmap (2) gives a device-independent bitmap; xlPicture (-4147) a metafile,
    # which Excel also offers as a bitmap.
    formats = {CF_DIB: _image_to_dib(img)}
    if fmt != 2:
        formats[CF_ENHMETAFILE] = b" EMF" + _image_to_dib(img)
    return formats


def _is_table(value):
    if isinstance(value, (str, bytes)):
        return False
    try:
        import numpy as np
        if isinstance(value, np.ndarray):
            return value.ndim >= 1
    except ImportError:  # pragma: no cover
        pass
    try:
        import pandas as pd
        if isinstance(value, pd.DataFrame):
            return True
    except ImportError:  # pragma: no cover
        pass
    return isinstance(value, (list, tuple))


def _rows_of(value):
    try:
        import pandas as pd
        if isinstance(value, pd.DataFrame):
            return [list(value.columns)] + value.values.tolist()
    except ImportError:  # pragma: no cover
        pass
    try:
        import numpy as np
        if isinstance(value, np.ndarray):
            if value.ndim == 1:
                return [list(value)]
            return [list(r) for r in value]
    except ImportError:  # pragma: no cover
        pass
    rows = list(value)
    if rows and not _is_table(rows[0]):
        return [rows]  # a flat sequence is one row
    return [list(r) for r in rows]


def _store(sheet, r, c, value, parse):
    """Write one value; a text starting with "=" becomes a formula."""
    value = _plain(value)
    cell = sheet._cell(r, c, create=True)
    if isinstance(value, str) and value.startswith("=") and len(value) > 1 and parse:
        check_formula(value)
        cell.formula = value
        cell.value = None
        cell.array = False
        return
    text_format = sheet._prop(r, c, "NumberFormat", "General") == "@"
    cell.value = _typed_value(value, text_format) if parse else value
    if cell.value == "":
        cell.value = None if parse else ""
    cell.formula = None
    cell.array = False


class _Areas(Collection):
    def __init__(self, rng):
        super().__init__()
        self._rng = rng

    def _items(self):
        return [Range(self._rng._sheet, [a]) for a in self._rng._areas]


# --------------------------------------------------------------------------
# formats


class _Format(ComObject):
    """A format object of a range (Font, Interior, a border): stores per cell."""

    _prefix = ""
    _members: dict = {}

    def __init__(self, rng, prefix=None):
        super().__init__()
        self._rng = rng
        if prefix is not None:
            self._prefix = prefix

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        members = type(self)._members
        key = _ci(members, name)
        if key is None:
            raise _lacks(self, name)
        return self._rng._get_prop(self._prefix + key, members[key])

    def __setattr__(self, name, value):
        if name.startswith("_"):
            object.__setattr__(self, name, value)
            return
        if RULES:
            _check(type(self).__name__, name, "set", self, value)
        members = type(self)._members
        key = _ci(members, name)
        if key is None:
            raise _lacks(self, name, setting=True)
        self._rng._set_prop(self._prefix + key, value)


def _ci(members, name):
    if name in members:
        return name
    low = name.lower()
    for k in members:
        if k.lower() == low:
            return k
    return None


class Font(_Format):
    _prefix = "Font."
    _members = {"Bold": False, "Italic": False, "Name": "等线", "Size": 11.0, "Color": 0,
                "ColorIndex": 1, "Underline": -4142, "Strikethrough": False, "Superscript": False,
                "Subscript": False, "FontStyle": "常规", "ThemeColor": None, "TintAndShade": 0,
                "OutlineFont": False, "Shadow": False, "Background": -4105}


class Interior(_Format):
    _prefix = "Interior."
    _members = {"Color": 16777215, "ColorIndex": -4142, "Pattern": -4142, "ThemeColor": None,
                "TintAndShade": 0, "PatternColor": 0}


class Border(_Format):
    _members = {"LineStyle": -4142, "Weight": 2, "Color": 0, "ColorIndex": -4105,
                "ThemeColor": None, "TintAndShade": 0}


class Borders(ComObject):
    """Range.Borders: call with an edge (xlEdgeLeft 7 ...) or set for all edges."""

    def __init__(self, rng):
        super().__init__()
        self._rng = rng

    def Item(self, Index):
        return Border(self._rng, f"Border{int(Index)}.")

    def __call__(self, Index):
        return self.Item(Index)

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        key = _ci(Border._members, name)
        if key is None:
            raise _lacks(self, name)
        return Border(self._rng, "Border7.").__getattr__(key)

    def __setattr__(self, name, value):
        if name.startswith("_"):
            object.__setattr__(self, name, value)
            return
        key = _ci(Border._members, name)
        if key is None:
            raise _lacks(self, name, setting=True)
        for edge in (7, 8, 9, 10):
            Border(self._rng, f"Border{edge}.").__setattr__(key, value)


# --------------------------------------------------------------------------
# hyperlinks


class Hyperlink(ComObject):
    _defaults = {"ScreenTip": "", "TextToDisplay": "", "EmailSubject": ""}

    def __init__(self, sheet, anchor, address, sub_address):
        super().__init__()
        self._sheet = sheet
        self._anchor = anchor
        self._address = address
        self._sub = sub_address

    @property
    def Address(self):
        return self._address

    @Address.setter
    def Address(self, v):
        self._address = v

    @property
    def SubAddress(self):
        return self._sub

    @SubAddress.setter
    def SubAddress(self, v):
        self._sub = v

    @property
    def Range(self):
        return self._anchor

    @property
    def Name(self):
        return self.TextToDisplay or self._address or self._sub

    def Delete(self):
        self._sheet._hyperlinks.remove(self)

    def Follow(self, *args):
        if self._sub:
            target = self._sheet._wb._app._resolve(self._sub)
            target.Activate()


class Hyperlinks(Collection):
    def __init__(self, sheet, within):
        super().__init__()
        self._sheet = sheet
        self._within = within

    def _items(self):
        links = self._sheet._hyperlinks
        if self._within is None:
            return list(links)
        return [h for h in links if self._within._contains(*h._anchor._first()[:2])]

    def Add(self, Anchor, Address, SubAddress=None, ScreenTip=None, TextToDisplay=None):
        anchor = Anchor.to_com() if hasattr(Anchor, "to_com") else Anchor
        if not isinstance(anchor, Range):
            raise excel_error("Hyperlinks.Add needs a range as its anchor.")
        if anchor._sheet is not self._sheet:
            raise excel_error("The anchor must lie on the sheet of the Hyperlinks collection.")
        anchor = Range(anchor._sheet, [anchor._first()[:2] * 2])
        # a new link replaces one on the same cell
        self._sheet._hyperlinks[:] = [h for h in self._sheet._hyperlinks if h._anchor != anchor]
        link = Hyperlink(self._sheet, anchor, "" if Address is None else str(Address),
                         "" if SubAddress is None else str(SubAddress))
        if ScreenTip is not None:
            link.ScreenTip = ScreenTip
        if TextToDisplay is not None:
            link.TextToDisplay = TextToDisplay
        self._sheet._hyperlinks.append(link)
        r, c = anchor._first()[:2]
        cell = self._sheet._cell(r, c, create=True)
        if cell.empty():
            cell.value = TextToDisplay or link._address or link._sub
        return link

    def Delete(self):
        for h in self._items():
            h.Delete()


# --------------------------------------------------------------------------
# conditional formats


class FormatCondition(ComObject):
    _defaults = {"StopIfTrue": True, "Priority": 1}

    def __init__(self, sheet, area_text, type_, operator, f1, f2):
        super().__init__()
        self._sheet = sheet
        self._applies = area_text
        self.__dict__["_type"] = type_
        self.__dict__["_operator"] = operator
        self.__dict__["_f1"] = f1
        self.__dict__["_f2"] = f2
        self.__dict__["_store"] = _PropStore()

    @property
    def Type(self):
        return self._type

    @property
    def Operator(self):
        return self._operator

    @property
    def Formula1(self):
        return self._f1

    @property
    def Formula2(self):
        return self._f2

    @property
    def AppliesTo(self):
        return self._sheet.Range(self._applies)

    @property
    def Interior(self):
        return Interior(self._store)

    @property
    def Font(self):
        return Font(self._store)

    @property
    def Borders(self):
        return Borders(self._store)

    def Delete(self):
        self._sheet._conditions.remove(self)

    def SetFirstPriority(self):
        self._sheet._conditions.remove(self)
        self._sheet._conditions.insert(0, self)

    def ModifyAppliesToRange(self, rng):
        self._applies = rng._address()

    def props(self):
        """The formats set on this rule, as {"Interior.Color": value, ...}."""
        return {k: v for k, v in self._store.values.items()}


class _PropStore:
    """Stands in for a range behind a rule's Font, Interior and Borders."""

    def __init__(self):
        self.values = {}

    def _get_prop(self, prop, default=None):
        return self.values.get(prop, default)

    def _set_prop(self, prop, value):
        self.values[prop] = value


class FormatConditions(Collection):
    def __init__(self, rng):
        super().__init__()
        self._rng = rng

    def _items(self):
        rng = self._rng
        out = []
        for cond in rng._sheet._conditions:
            other = rng._sheet.Range(cond._applies)
            if any(not (a[2] < b[0] or b[2] < a[0] or a[3] < b[1] or b[3] < a[1])
                   for a in rng._areas for b in other._areas):
                out.append(cond)
        return out

    def Add(self, Type, Operator=None, Formula1=None, Formula2=None, *args):
        if Type == 2 and not Formula1:  # xlExpression needs a formula
            raise excel_error("Invalid procedure call or argument: a formula is required.")
        if isinstance(Formula1, str) and Formula1.startswith("="):
            check_formula(Formula1)
        cond = FormatCondition(self._rng._sheet, self._rng._address(), Type, Operator, Formula1, Formula2)
        self._rng._sheet._conditions.append(cond)
        return cond

    def Delete(self):
        for c in self._items():
            c.Delete()


# --------------------------------------------------------------------------
# shapes and charts


class _Color(ComObject):
    _defaults = {"RGB": 0, "ObjectThemeColor": 0, "SchemeColor": 0, "Brightness": 0, "TintAndShade": 0}


class LineFormat(ComObject):
    _defaults = {"Visible": True, "Transparency": 0.0, "Weight": 0.75, "DashStyle": 1,
                 "Style": 1, "BeginArrowheadStyle": 1, "EndArrowheadStyle": 1,
                 "BeginArrowheadLength": 2, "EndArrowheadLength": 2}

    def __init__(self):
        super().__init__()
        self._fore = _Color()
        self._back = _Color()

    @property
    def ForeColor(self):
        return self._fore

    @property
    def BackColor(self):
        return self._back


class FillFormat(ComObject):
    _defaults = {"Visible": True, "Transparency": 0.0}

    def __init__(self):
        super().__init__()
        self._fore = _Color()

    @property
    def ForeColor(self):
        return self._fore

    def Solid(self):
        self.Visible = True


class _ShapeFormat(ComObject):
    def __init__(self):
        super().__init__()
        self._line = LineFormat()
        self._fill = FillFormat()

    @property
    def Line(self):
        return self._line

    @property
    def Fill(self):
        return self._fill


class Shape(ComObject):
    _defaults = {"Visible": True, "Rotation": 0.0, "Placement": 2, "AlternativeText": "",
                 "LockAspectRatio": False}

    def __init__(self, owner, kind, name, left, top, width, height, shape_type=1, connector=False, chart=None):
        super().__init__()
        self._owner = owner  # Worksheet or Chart
        self._kind = kind
        self._name = name
        self.__dict__["_geo"] = {"Left": float(left), "Top": float(top), "Width": float(width), "Height": float(height)}
        self._shape_type = shape_type
        self._connector = connector
        self._line = LineFormat()
        self._fill = FillFormat()
        self._chart = chart
        self._deleted = False
        self._text = ""
        if chart is not None:
            chart._shape = self

    def __repr__(self):
        return f"<Shape {self._name!r}>"

    def _geom(name):  # noqa: N805
        def get(self):
            return self._geo[name]

        def set_(self, v):
            self._geo[name] = float(v)
        return property(get, set_)

    Left = _geom("Left")
    Top = _geom("Top")
    Width = _geom("Width")
    Height = _geom("Height")
    del _geom

    @property
    def Name(self):
        return self._name

    @Name.setter
    def Name(self, v):
        self._name = str(v)

    @property
    def Type(self):
        return self._kind

    @property
    def AutoShapeType(self):
        return self._shape_type

    @property
    def Connector(self):
        return self._connector

    @property
    def Line(self):
        return self._line

    @property
    def Fill(self):
        return self._fill

    @property
    def HasChart(self):
        return self._chart is not None

    @property
    def Chart(self):
        if self._chart is None:
            raise excel_error("This shape holds no chart.")
        return self._chart

    @property
    def Parent(self):
        return self._owner

    @property
    def TextFrame2(self):
        return _TextFrame(self)

    @property
    def TextFrame(self):
        return _TextFrame(self)

    def _sheet(self):
        owner = self._owner
        return owner if isinstance(owner, Worksheet) else owner._sheet()

    def Delete(self):
        self._owner._shapes.remove(self)
        self._deleted = True
        if self._chart is not None:
            self._chart._deleted = True

    def Select(self, Replace=True):
        sheet = self._sheet()
        sheet._selection = DrawingObjects(sheet, [self])
        app = sheet._wb._app
        app._active_chart = self._chart

    def CopyPicture(self, Appearance=1, Format=-4147):
        from . import render
        img = render.shapes_picture([self])
        self._sheet()._wb._app.clipboard.put(_picture_formats(img, Format), img)
        return True

    def IncrementLeft(self, n):
        self.Left = self.Left + n

    def IncrementTop(self, n):
        self.Top = self.Top + n


class _TextFrame(ComObject):
    def __init__(self, shape):
        super().__init__()
        self._shape = shape

    @property
    def TextRange(self):
        return _TextRange(self._shape)

    def Characters(self, *args):
        return _TextRange(self._shape)


class _TextRange(ComObject):
    def __init__(self, shape):
        super().__init__()
        self._shape = shape

    @property
    def Text(self):
        return self._shape._text

    @Text.setter
    def Text(self, v):
        self._shape._text = str(v)


_SHAPE_NAMES = {1: "Rectangle", 5: "Rounded Rectangle", 9: "Oval", 105: "Rectangular Callout",
                33: "Right Arrow", 17: "Isosceles Triangle"}


class Shapes(Collection):
    def __init__(self, owner):
        super().__init__()
        self._owner = owner

    def _items(self):
        return self._owner._shapes

    def _next_name(self, base):
        owner = self._owner
        n = next(owner._shape_ids)
        return f"{base} {n}"

    def _add(self, shape):
        self._owner._shapes.append(shape)
        return shape

    def AddShape(self, Type, Left, Top, Width, Height):
        name = self._next_name(_SHAPE_NAMES.get(int(Type), "AutoShape"))
        return self._add(Shape(self._owner, 1, name, Left, Top, Width, Height, shape_type=int(Type)))

    def AddConnector(self, Type, BeginX, BeginY, EndX, EndY):
        name = self._next_name("Straight Connector" if int(Type) == 1 else "Connector")
        left, top = min(BeginX, EndX), min(BeginY, EndY)
        shape = Shape(self._owner, 1, name, left, top, abs(EndX - BeginX), abs(EndY - BeginY),
                      shape_type=-2, connector=True)
        shape._ends = (float(BeginX), float(BeginY), float(EndX), float(EndY))
        return self._add(shape)

    def AddTextbox(self, Orientation, Left, Top, Width, Height):
        name = self._next_name("TextBox")
        return self._add(Shape(self._owner, 17, name, Left, Top, Width, Height, shape_type=1))

    def AddChart2(self, Style=-1, XlChartType=51, Left=0, Top=0, Width=360, Height=216, NewLayout=True):
        if not isinstance(self._owner, Worksheet):
            raise excel_error("Charts can only be added to a worksheet.")
        chart = Chart(int(XlChartType if XlChartType is not None else 51))
        name = self._next_name("Chart")
        return self._add(Shape(self._owner, 3, name, Left, Top, Width, Height, chart=chart))

    def AddChart(self, XlChartType=51, Left=0, Top=0, Width=360, Height=216):
        return self.AddChart2(-1, XlChartType, Left, Top, Width, Height)

    def Range(self, Index):
        names = list(Index) if isinstance(Index, (list, tuple)) else [Index]
        shapes = []
        for n in names:
            shapes.append(self.Item(n))
        return ShapeRange(self._owner, shapes)

    def SelectAll(self):
        ShapeRange(self._owner, list(self._owner._shapes)).Select()


class ShapeRange(Collection):
    def __init__(self, owner, shapes):
        super().__init__()
        self._owner = owner
        self._list = shapes

    def _items(self):
        return self._list

    def Select(self, Replace=True):
        sheet = self._owner if isinstance(self._owner, Worksheet) else self._owner._sheet()
        sheet._selection = DrawingObjects(sheet, list(self._list))
        sheet._wb._app._active_chart = None

    def Delete(self):
        for s in list(self._list):
            s.Delete()


class DrawingObjects(Collection):
    """The selection when several drawing objects are selected together."""

    def __init__(self, sheet, shapes):
        super().__init__()
        self._sheet = sheet
        self._list = shapes

    def _dead(self):
        return any(s._deleted for s in self._list)

    def _items(self):
        return self._list

    def CopyPicture(self, Appearance=1, Format=-4147):
        from . import render
        img = render.shapes_picture(self._list)
        self._sheet._wb._app.clipboard.put(_picture_formats(img, Format), img)
        return True

    def Delete(self):
        for s in list(self._list):
            s.Delete()

    @property
    def ShapeRange(self):
        return ShapeRange(self._sheet, list(self._list))


class ChartObject(ComObject):
    """The container of an embedded chart; the same object as its Shape."""

    def __init__(self, shape):
        super().__init__()
        self._shape = shape

    def __eq__(self, other):
        return isinstance(other, ChartObject) and other._shape is self._shape

    def __hash__(self):
        return id(self._shape)

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        if name in ("Left", "Top", "Width", "Height", "Name", "Chart", "Delete", "Visible",
                    "CopyPicture", "Parent"):
            return getattr(self._shape, name)
        raise _lacks(self, name)

    def __setattr__(self, name, value):
        if name.startswith("_"):
            object.__setattr__(self, name, value)
            return
        if name in ("Left", "Top", "Width", "Height", "Name", "Visible"):
            setattr(self._shape, name, value)
            return
        raise _lacks(self, name, setting=True)

    def Activate(self):
        sheet = self._shape._sheet()
        sheet.Activate()
        sheet._wb._app._active_chart = self._shape._chart
        sheet._selection = self._shape._chart.ChartArea

    def Select(self, Replace=True):
        self.Activate()


class ChartObjects(Collection):
    def __init__(self, sheet):
        super().__init__()
        self._sheet = sheet

    def _items(self):
        return [ChartObject(s) for s in self._sheet._shapes if s._chart is not None]

    def Add(self, Left, Top, Width, Height):
        shape = Shapes(self._sheet).AddChart2(-1, 51, Left, Top, Width, Height)
        return ChartObject(shape)


_NO_AXES = {5, -4120, 69, 70, 68, -4102, 80}  # pie, doughnut and their kinds


class Chart(ComObject):
    _defaults = {"HasLegend": True, "Name": "Chart", "PlotVisibleOnly": True}

    def __init__(self, chart_type=51):
        super().__init__()
        self._type = chart_type
        self._series = []
        self._shape = None
        self._deleted = False
        self._shapes = []
        self._shape_ids = itertools.count(1)
        self._axes = {}
        self._title = None
        self._area = ChartArea(self)

    def __repr__(self):
        return f"<Chart {self._shape._name if self._shape else ''!r}>"

    def _sheet(self):
        return self._shape._sheet()

    @property
    def ChartType(self):
        return self._type

    @ChartType.setter
    def ChartType(self, v):
        self._type = int(v)

    @property
    def Parent(self):
        return ChartObject(self._shape)

    @property
    def ChartArea(self):
        return self._area

    @property
    def PlotArea(self):
        return _PlotArea()

    @property
    def Shapes(self):
        return Shapes(self)

    @property
    def HasTitle(self):
        return self._title is not None

    @HasTitle.setter
    def HasTitle(self, v):
        if v and self._title is None:
            self._title = _ChartTitle()
        elif not v:
            self._title = None

    @property
    def ChartTitle(self):
        if self._title is None:
            raise excel_error("The chart has no title.")
        return self._title

    def SeriesCollection(self, Index=None):
        coll = SeriesCollection(self)
        return coll if Index is None else coll.Item(Index)

    def SetSourceData(self, Source, PlotBy=2):
        rng = Source.to_com() if hasattr(Source, "to_com") else Source
        r1, c1, r2, c2 = rng._first()
        self._series = []
        for c in range(c1 + 1, c2 + 1):
            s = Series(self, _text_of((rng._sheet._cells.get((r1, c)) or Cell()).value) or f"Series{c - c1}")
            s._values = [(rng._sheet._cells.get((r, c)) or Cell()).value for r in range(r1 + 1, r2 + 1)]
            self._series.append(s)

    def _has_axis(self, kind, group):
        if self._type in _NO_AXES:
            return False
        if group == 1:
            return True
        return kind == 2 and any(s.AxisGroup == 2 for s in self._series)

    def Axes(self, Type=None, AxisGroup=1):
        if Type is None:
            return [self.Axes(t, g) for t, g in ((1, 1), (2, 1), (2, 2)) if self._has_axis(t, g)]
        key = (int(Type), int(AxisGroup))
        if not self._has_axis(*key):
            raise excel_error("Method 'Axes' of object '_Chart' failed")
        if key not in self._axes:
            self._axes[key] = Axis(*key)
        return self._axes[key]

    def Activate(self):
        ChartObject(self._shape).Activate()

    def Select(self, Replace=True):
        self.Activate()

    def CopyPicture(self, Appearance=1, Format=-4147, Size=None):
        from . import render
        img = render.chart_picture(self)
        self._sheet()._wb._app.clipboard.put(_picture_formats(img, Format), img)
        return True

    def Export(self, Filename, FilterName=None, Interactive=False):
        from . import render
        render.chart_picture(self).save(Filename)
        return True

    def Delete(self):
        self._shape.Delete()


class ChartArea(ComObject):
    def __init__(self, chart):
        super().__init__()
        self._chart = chart
        self._format = _ShapeFormat()

    @property
    def Parent(self):
        return self._chart

    @property
    def Format(self):
        return self._format

    def Select(self):
        self._chart.Activate()

    def _dead(self):
        return self._chart._deleted

    def Copy(self):
        return self._chart.CopyPicture()


class _PlotArea(ComObject):
    _defaults = {"InsideLeft": 0.0, "InsideTop": 0.0, "InsideWidth": 0.0, "InsideHeight": 0.0,
                 "Left": 0.0, "Top": 0.0, "Width": 0.0, "Height": 0.0}


class _ChartTitle(ComObject):
    _defaults = {"Text": "", "Caption": ""}

    def __init__(self):
        super().__init__()
        self._font_store = _PropStore()

    @property
    def Font(self):
        return Font(self._font_store)


class Series(ComObject):
    _defaults = {"AxisGroup": 1, "MarkerStyle": -4105, "ChartType": None, "PlotOrder": 1, "Smooth": False}

    def __init__(self, chart, name):
        super().__init__()
        self._chart = chart
        self._name = name
        self._values = []
        self._xvalues = []
        self._format = _ShapeFormat()

    @property
    def Name(self):
        return self._name

    @Name.setter
    def Name(self, v):
        self._name = str(v)

    @property
    def Values(self):
        return tuple(self._values)

    @Values.setter
    def Values(self, v):
        self._values = list(v.Value if isinstance(v, Range) else v)

    @property
    def XValues(self):
        return tuple(self._xvalues)

    @XValues.setter
    def XValues(self, v):
        self._xvalues = list(v.Value if isinstance(v, Range) else v)

    @property
    def Format(self):
        return self._format

    def Delete(self):
        self._chart._series.remove(self)


class SeriesCollection(Collection):
    def __init__(self, chart):
        super().__init__()
        self._chart = chart

    def _items(self):
        return self._chart._series

    def NewSeries(self):
        s = Series(self._chart, f"Series{len(self._chart._series) + 1}")
        self._chart._series.append(s)
        return s

    def Add(self, Source, Rowcol=2, SeriesLabels=None, CategoryLabels=None, Replace=False):
        s = self.NewSeries()
        s.Values = Source
        return s


class Axis(ComObject):
    _defaults = {"HasTitle": False, "MinimumScaleIsAuto": True, "MaximumScaleIsAuto": True,
                 "MinimumScale": 0.0, "MaximumScale": 0.0, "HasMajorGridlines": False,
                 "TickLabelPosition": -4134}

    def __init__(self, kind, group):
        super().__init__()
        self._kind = kind
        self._group = group
        self._labels = TickLabels()

    @property
    def Type(self):
        return self._kind

    @property
    def AxisGroup(self):
        return self._group

    @property
    def TickLabels(self):
        return self._labels


class TickLabels(ComObject):
    _defaults = {"NumberFormat": "General", "NumberFormatLocal": "G/通用格式", "Orientation": -4105,
                 "NumberFormatLinked": True}

    def __init__(self):
        super().__init__()
        self._font_store = _PropStore()

    @property
    def Font(self):
        return Font(self._font_store)

    def font_values(self):
        """The font members set so far, {"Name": ..., ...}, for tests."""
        return {k[len("Font."):]: v for k, v in self._font_store.values.items()}


def new_application():
    app = Application()
    app.Workbooks.Add()
    return app
