"""Worksheets and their ranges: cell values and formulas, formats per cell,
hyperlinks and conditional formats."""
from __future__ import annotations

import datetime as dt
import itertools
import re

from pywintypes import excel_error

from . import addr as A
from . import render, state
from .charts import ChartObjects, Shapes
from .clipboard import CF_DIB, CF_TEXT, CF_UNICODETEXT, image_to_dib, picture_formats
from .com import Collection, ComObject, field
from .formats import Borders, Font, Interior, PropStore
from .values import Cell, check_formula, com_value, com_value2, plain, text_of, typed_value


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
        self._version = 0  # counts changes of cells, for readers that keep what they read
        # (row, col) of a formula -> ((r1, c1, r2, c2) its result covered when the book was saved,
        # the values its cells held then, row by row)
        self._spill_areas = {}
        # (row, col) of the formulas the book was saved with an empty text for: their value is
        # an empty cell's; any other formula cell without a value the book was saved without
        # one (a book written by a program rather than saved by a spreadsheet)
        self._empty_saved = set()
        # (row, col) of the array formulas the book stores as dynamic arrays (their answer
        # spills as far as it reaches); any other array formula covers its saved block
        self._dynamic = set()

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

    CodeName = field("_name", readonly=True)

    @property
    def Index(self):
        return self._wb._sheets.index(self) + 1

    Parent = field("_wb", readonly=True)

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
        """The cell at (r, c); with `create` (asked before any change) it is made when
        missing and the sheet's change count goes up."""
        cell = self._cells.get((r, c))
        if create:
            self._version += 1
            if cell is None:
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

    Worksheet = field("_sheet", readonly=True)
    Parent = field("_sheet", readonly=True)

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
        return self._grid(com_value)

    @Value.setter
    def Value(self, value):
        self._write(value, parse=True)

    @property
    def Value2(self):
        return self._grid(com_value2)

    @Value2.setter
    def Value2(self, value):
        self._write(value, parse=True)

    @property
    def Text(self):
        r1, c1, _, _ = self._first()
        cell = self._sheet._cells.get((r1, c1))
        return text_of(cell.value if cell else None)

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
        return text_of(cell.value) if not isinstance(cell.value, (dt.date, dt.datetime)) else str(cell.value)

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
        state.formula_written()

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
        self._sheet._version += 1
        for r, c in list(self._sheet._cells):
            if self._contains(r, c):
                cell = self._sheet._cells[(r, c)]
                cell.value = None
                cell.formula = None
                cell.array = False

    def Clear(self):
        self._sheet._version += 1
        for r, c in list(self._sheet._cells):
            if self._contains(r, c):
                del self._sheet._cells[(r, c)]

    def ClearFormats(self):
        for (r, c), cell in self._sheet._cells.items():
            if self._contains(r, c):
                cell.clear_props()

    def _contains(self, r, c):
        return any(a[0] <= r <= a[2] and a[1] <= c <= a[3] for a in self._areas)

    # -- formats
    def _set_prop(self, prop, value):
        seq = next(state.SEQ)
        for area in self._areas:
            n = (area[2] - area[0] + 1) * (area[3] - area[1] + 1)
            if n > _BIG:
                self._sheet._layers.append((seq, area, prop, value))
            else:
                for r in range(area[0], area[2] + 1):
                    for c in range(area[1], area[3] + 1):
                        self._sheet._cell(r, c, create=True).own_props()[prop] = (seq, value)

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
                width = sum(2 if ord(ch) > 0x2E80 else 1 for ch in text_of(cell.value))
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
                        cell.props = dict(src.props) if src.props else src.props
            return True
        img = render.range_picture(self)
        text = self._tsv()
        app = self.Application
        app.clipboard.put({CF_DIB: image_to_dib(img), CF_UNICODETEXT: text, CF_TEXT: text.encode("utf-8")}, img)
        app.CutCopyMode = 1
        return True

    def _tsv(self):
        if self._ncells() > _BIG:
            return ""
        r1, c1, r2, c2 = self._first()
        lines = []
        for r in range(r1, r2 + 1):
            lines.append("\t".join(text_of((self._sheet._cells.get((r, c)) or Cell()).value) for c in range(c1, c2 + 1)))
        return "\r\n".join(lines) + "\r\n"

    def CopyPicture(self, Appearance=1, Format=-4147):
        img = render.range_picture(self)
        self.Application.clipboard.put(picture_formats(img, Format), img)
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
    """Write one value; a text starting with "=" becomes a formula, unless the cell
    is formatted as text."""
    value = plain(value)
    cell = sheet._cell(r, c, create=True)
    if isinstance(value, str) and value.startswith("'") and parse:
        # a leading apostrophe is the cell's prefix: the rest is kept as text, exactly
        cell.value = value[1:] if len(value) > 1 else None
        cell.formula = None
        cell.array = False
        return
    text_format = sheet._prop(r, c, "NumberFormat", "General") == "@"
    # a cell formatted as text keeps what is typed into it as text, "=D1" included
    if isinstance(value, str) and value.startswith("=") and len(value) > 1 and parse and not text_format:
        check_formula(value)
        cell.formula = value
        cell.value = None
        cell.array = False
        state.formula_written()
        return
    cell.value = typed_value(value, text_format) if parse else value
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
# hyperlinks


class Hyperlink(ComObject):
    _defaults = {"ScreenTip": "", "TextToDisplay": "", "EmailSubject": ""}

    def __init__(self, sheet, anchor, address, sub_address):
        super().__init__()
        self._sheet = sheet
        self._anchor = anchor
        self._address = address
        self._sub = sub_address

    Address = field("_address")
    SubAddress = field("_sub")
    Range = field("_anchor", readonly=True)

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
        self.__dict__["_store"] = PropStore()

    Type = field("_type", readonly=True)
    Operator = field("_operator", readonly=True)
    Formula1 = field("_f1", readonly=True)
    Formula2 = field("_f2", readonly=True)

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

