"""Reading an .xlsx file into the model and writing the model back (openpyxl)."""
from __future__ import annotations

import contextlib
import datetime as dt
import heapq
import itertools
import operator
import os
import re
import tempfile
import threading
from xml.sax.saxutils import escape as xml_escape
from zipfile import ZipFile

import openpyxl
from openpyxl.cell.cell import Cell as XCell, MergedCell
from openpyxl.comments import Comment as XComment
from openpyxl.comments.comment_sheet import CommentSheet
from openpyxl.packaging.relationship import Relationship
from openpyxl.styles import Font as XFont, PatternFill
from openpyxl.utils import get_column_letter
from openpyxl.utils.cell import range_boundaries
from openpyxl.drawing.spreadsheet_drawing import SpreadsheetDrawing
from openpyxl.worksheet._writer import WorksheetWriter
from openpyxl.worksheet.dimensions import SheetDimension
from openpyxl.writer.excel import ARC_WORKBOOK_RELS, ExcelWriter
from openpyxl.worksheet.formula import ArrayFormula
from pywintypes import excel_error

from . import addr as A
from .sheets import Hyperlink, Range
from .values import ERRORS_BY_NAME, Cell, CellError


def _rgb_to_excel(argb):
    """openpyxl's "FFRRGGBB" as Excel's colour number r + 256 g + 65536 b."""
    if not isinstance(argb, str) or len(argb) < 6:
        return None
    try:
        rr, gg, bb = int(argb[-6:-4], 16), int(argb[-4:-2], 16), int(argb[-2:], 16)
    except ValueError:
        return None
    return rr + 256 * gg + 65536 * bb


def _excel_to_rgb(color):
    color = int(color)
    return "FF%02X%02X%02X" % (color & 255, (color >> 8) & 255, (color >> 16) & 255)


def load_workbook(app, path, workbook_cls):
    """Open `path` as a new model workbook of `workbook_cls` (not yet in the
    application's list). The plain cells (a number, a text, a truth value or a
    formula, with no style of their own) go straight from the file into the model
    as the sheets are read; the openpyxl workbook read is kept on the model as
    `_loaded_xlsx`, for a copy saved over the same source (`take_loaded`), holding
    only the cells the model cannot give back as they were (styled ones, links,
    comments, error values). The others are made again when the copy is saved."""
    if not os.path.exists(path):
        raise excel_error(f"Sorry, we couldn't find {path}.")
    try:
        xwb, cached = _read(path)
    except Exception as e:
        raise excel_error(f"Excel cannot open the file {os.path.basename(path)}: {e}") from None
    wb = workbook_cls(app, os.path.basename(path), os.path.abspath(path))
    recalc = xwb.__dict__.pop("_vh_full_calc", False)
    dynamic = xwb.__dict__.pop("_vh_dynamic", frozenset())
    for xws in xwb.worksheets:
        ws = wb._add_sheet(xws.title)
        saved, empty_saved = cached(xws)
        if xws.__dict__.pop("_vh_dropped", False):
            wb._values_dropped = True
        _load_sheet(ws, xws, saved, xws.__dict__.pop("_vh_plain", None), recalc)
        ws._empty_saved = empty_saved
        marks = xws.__dict__.pop("_vh_marks", None)
        if marks and dynamic:
            ws._dynamic = {at for at, mark in marks.items()
                           if mark in dynamic and getattr(ws._cells.get(at), "array", False)}
        try:
            ws._active = A.parse_area(xws.active_cell)[:2]  # the cell the file was saved with
        except (A.AddressError, TypeError, AttributeError):
            pass
    wb._names = _defined_names(xwb)
    if wb._sheets:
        wb._active_sheet = wb._sheets[min(xwb.index(xwb.active), len(wb._sheets) - 1)] if xwb.active else wb._sheets[0]
    wb._loaded_xlsx = (os.path.abspath(path), xwb)
    return wb


def _defined_names(xwb):
    """The defined names of an openpyxl workbook, as the model keeps them (Workbook._names):
    the workbook's own and each sheet's own."""
    names = {}
    scopes = [(None, getattr(xwb, "defined_names", None))]
    scopes += [(xws.title.lower(), getattr(xws, "defined_names", None)) for xws in xwb.worksheets]
    for scope, defined in scopes:
        for dn in (defined.values() if hasattr(defined, "values") else defined or ()):
            name, text = getattr(dn, "name", None), getattr(dn, "attr_text", None)
            if isinstance(name, str) and isinstance(text, str):
                names[(scope, name.lower())] = (name, text)
    return names


def take_loaded(wb, path):
    """The openpyxl workbook `wb` was opened from, when that was `path` (once), else None."""
    loaded = getattr(wb, "_loaded_xlsx", None)
    wb._loaded_xlsx = None
    if loaded is not None and loaded[0] == os.path.abspath(path):
        return loaded[1]
    return None


_read_lock = threading.Lock()


# The characters an XML part cannot carry (control characters other than tab, line feed
# and carriage return, a surrogate standing alone, U+FFFE and U+FFFF), and the spreadsheet's
# own escape of one, "_x" and four hexadecimal digits and "_" (an escape written for a text
# that holds such a sequence itself: "_x005F" before it, the escape of its "_").
_UNFIT = "\x00-\x08\x0b\x0c\x0e-\x1f\ud800-\udfff\ufffe\uffff"
_UNFIT_RE = re.compile(f"[{_UNFIT}]")
_ESCAPE_RE = re.compile("_x[0-9A-Fa-f]{4}_")
_STORED_RE = re.compile(f"_x[0-9A-Fa-f]{{4}}_|[{_UNFIT}]")
_PAIR_RE = re.compile("[\ud800-\udbff][\udc00-\udfff]")


def _joined_pairs(text):
    """`text` with each surrogate pair (the two halves of a character beyond the basic
    plane, kept apart) made that one character."""
    return _PAIR_RE.sub(lambda m: m.group().encode("utf-16-le", "surrogatepass").decode("utf-16-le"), text)


def _escaped(match):
    found = match.group()
    return "_x005F" + found if len(found) > 1 else f"_x{ord(found):04X}_"


def stored_text(text):
    """A cell's text (or a comment's) as the file stores it, as the spreadsheet stores it:
    a character an XML part cannot carry as its escape (ESC as "_x001B_", a lone surrogate
    as "_xD83D_"), and a text that spells such an escape itself with its "_" escaped
    ("_x005F_x001B_"), so that `read_text` gives back every text as it was."""
    if "_x" not in text and _UNFIT_RE.search(text) is None:
        return text
    return _STORED_RE.sub(_escaped, _joined_pairs(text))


def read_text(text):
    """A text as a cell holds it, from the text the file stores (`stored_text`)."""
    if "_x" not in text:
        return text
    return _joined_pairs(_ESCAPE_RE.sub(lambda m: chr(int(m.group()[2:6], 16)), text))


def _fit_xml(text):
    """A text the file holds as written (a formula, a comment read from the book) with the
    characters an XML part cannot carry escaped."""
    if _UNFIT_RE.search(text) is None:
        return text
    return _UNFIT_RE.sub(_escaped, _joined_pairs(text))


def asks_full_calc(workbook_xml):
    """Whether the workbook part `workbook_xml` (bytes) marks the book to be fully
    recomputed when it is opened (`<calcPr fullCalcOnLoad="1"/>`). A program that writes
    formulas without computing them sets the mark (xlsxwriter, and pandas through it, with
    0 beside every formula; openpyxl, with nothing), so that the spreadsheet computes them
    on opening; a spreadsheet's own save leaves it out, its values being the formulas'."""
    from openpyxl.xml.functions import fromstring
    try:
        root = fromstring(workbook_xml)
    except Exception:  # (openpyxl's own reading of the part says what is wrong with it)
        return False
    for node in root:
        if isinstance(node.tag, str) and node.tag.rpartition("}")[2] == "calcPr":
            return (node.get("fullCalcOnLoad") or "").strip() in ("1", "true")
    return False


_MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
_DYNAMIC = "http://schemas.microsoft.com/office/spreadsheetml/2017/dynamicarray"
_MAIN_NS, _DYNAMIC_NS = f"{{{_MAIN}}}", f"{{{_DYNAMIC}}}"


def dynamic_marks(metadata_xml):
    """The cell marks (the `cm` numbers a cell carries) that the book's metadata part
    `metadata_xml` (bytes) gives to a dynamic array: a mark is the number of a block of
    the cell metadata, whose record names the metadata type "XLDAPR" and the entry of
    that type's future metadata, which says whether the array is dynamic (`fDynamic`). An
    array formula whose cell carries such a mark spills as far as its answer reaches; any
    other array formula covers the block it was saved with."""
    from openpyxl.xml.functions import fromstring
    try:
        root = fromstring(metadata_xml)
    except Exception:  # (a part that cannot be read marks nothing)
        return frozenset()
    types = [node.get("name") for node in root.iter(f"{_MAIN_NS}metadataType")]
    entries = {}  # type name -> [whether its entry is a dynamic array]
    for future in root.iter(f"{_MAIN_NS}futureMetadata"):
        flags = []
        for block in future.findall(f"{_MAIN_NS}bk"):
            props = next(block.iter(f"{_DYNAMIC_NS}dynamicArrayProperties"), None)
            flags.append(props is None or (props.get("fDynamic") or "").strip() in ("1", "true"))
        entries[future.get("name")] = flags
    marks = set()
    cells = root.find(f"{_MAIN_NS}cellMetadata")
    for number, block in enumerate(cells.findall(f"{_MAIN_NS}bk") if cells is not None else (), 1):
        for record in block.findall(f"{_MAIN_NS}rc"):
            try:
                kind, at = int(record.get("t")), int(record.get("v"))
            except (TypeError, ValueError):
                continue
            name = types[kind - 1] if 1 <= kind <= len(types) else None
            flags = entries.get(name, ())
            if name == "XLDAPR" and 0 <= at < len(flags) and flags[at]:
                marks.add(number)
    return frozenset(marks)


def _read(path):
    """The openpyxl workbook of `path` with its formulas, and cached(worksheet) ->
    ({(row, col): (saved value, its data type)} of its formula cells, {(row, col)} of
    those saved with an empty text, which openpyxl reads as no value), read in the same
    pass (the saved values are what the file holds beside each formula). A book marked
    to be fully recomputed on opening (`asks_full_calc`, told as the workbook's
    `_vh_full_calc`) gives no saved values: what it holds beside its formulas is not what
    the spreadsheet shows once it has opened the book (a sheet that held some is marked
    `_vh_dropped`). The cell mark (`cm`) of each array formula is kept as the worksheet's
    `_vh_marks` {(row, col): mark}, and the marks of a dynamic array as the workbook's
    `_vh_dynamic` (`dynamic_marks`)."""
    try:
        from openpyxl.reader import excel as reader
        from openpyxl.worksheet import _reader as sheet_reader
        base_reader, base_parser = sheet_reader.WorksheetReader, sheet_reader.WorkSheetParser
        base_parser.parse_formula
    except (ImportError, AttributeError):  # pragma: no cover - another openpyxl: read the file twice
        return _read_twice(path)

    value_tag, inline_tag, formula_tag = sheet_reader.VALUE_TAG, sheet_reader.INLINE_STRING, sheet_reader.FORMULA_TAG
    coordinate_to_tuple = sheet_reader.coordinate_to_tuple

    def _empty_text(element):
        """Whether a formula cell of the file that openpyxl reads no value for holds an
        empty text as its value."""
        kind = element.get("t")
        if kind is None:  # (a number: the usual kind of a formula written by a program)
            return False
        if kind == "str":
            return element.find(value_tag) is not None
        return kind == "inlineStr" and element.find(inline_tag) is not None

    def _holds_value(element):
        """Whether a formula cell of the file holds a value beside its formula."""
        value = element.find(value_tag)
        return bool(value is not None and value.text) or _empty_text(element)

    class CachingParser(base_parser):
        def parse_cell(self, element):
            return _texts_read(super().parse_cell(element), element)

        def parse_formula(self, element):
            mark = element.get("cm")
            if mark is not None and element.find(formula_tag).get("t") == "array":
                coordinate = element.get("r")
                where = coordinate_to_tuple(coordinate) if coordinate else (self.row_counter, self.col_counter)
                with contextlib.suppress(ValueError):
                    self.marks[where] = int(mark)
            if self.recalc:  # (what the file holds beside it is not taken)
                if not self.dropped and _holds_value(element):
                    self.dropped = True
                return super().parse_formula(element)
            col = self.col_counter
            self.data_only = True  # what this cell gives without its formula
            try:
                seen = _texts_read(base_parser.parse_cell(self, element), element)
            finally:
                self.data_only = False
                self.col_counter = col
            value = seen["value"]
            if value is not None:
                where = (seen["row"], seen["column"]) if element.get("r") else (self.row_counter, col)
                self.saved[where] = (value, seen["data_type"])
            elif _empty_text(element):  # a value all the same
                self.empty_saved.add((seen["row"], seen["column"]) if element.get("r") else (self.row_counter, col))
            return super().parse_formula(element)

    class CachingReader(base_reader):
        def __init__(self, ws, *args, **kwargs):
            super().__init__(ws, *args, **kwargs)
            self.parser.__class__ = CachingParser
            self.parser.saved = ws._vh_saved = {}
            self.parser.empty_saved = ws._vh_empty_saved = set()
            self.parser.marks = ws._vh_marks = {}
            self.parser.recalc = getattr(ws.parent, "_vh_full_calc", False)
            self.parser.dropped = False

        def bind_cells(self):
            # A plain cell becomes a model cell as its row is read; only the others
            # become openpyxl cells (each with an empty model cell in its place, so
            # that the model keeps the file's order).
            xws = self.ws
            styles = xws.parent._cell_styles
            plain_style = {i for i, style in enumerate(styles) if not any(style)}
            plain, xcells, saved = {}, xws._cells, self.parser.saved
            for _, row in self.parser.parse():
                for seen in row:
                    v, kind, key = seen["value"], seen["data_type"], (seen["row"], seen["column"])
                    if seen["style_id"] in plain_style and _plain_value(v, kind):
                        cell = plain[key] = Cell()
                        if kind == "f":
                            cell.formula = v
                            cell.value = _saved_value(saved, key)
                        else:
                            cell.value = v
                        continue
                    c = XCell(xws, row=key[0], column=key[1], style_array=styles[seen["style_id"]])
                    c._value, c.data_type = v, kind
                    xcells[key] = c
                    plain[key] = Cell()
            xws._vh_plain = plain
            if self.parser.dropped:
                xws._vh_dropped = True
            if xcells:
                xws._current_row = xws.max_row

        def bind_hyperlinks(self):
            # openpyxl gives a linked cell it holds no value of the link's address as
            # its value: a plain cell that carries a link is made an openpyxl cell first
            plain, xcells = getattr(self.ws, "_vh_plain", {}), self.ws._cells
            for link in self.parser.hyperlinks.hyperlink:
                try:
                    c1, r1, c2, r2 = range_boundaries(link.ref)
                except (TypeError, ValueError):
                    continue
                for key in itertools.product(range(r1, r2 + 1), range(c1, c2 + 1)):
                    cell = plain.get(key)
                    if cell is not None and key not in xcells:
                        xc = xcells[key] = XCell(self.ws, row=key[0], column=key[1])
                        if cell.formula is not None:
                            xc._value, xc.data_type = cell.formula, "f"
                        else:
                            xc.value = cell.value
            super().bind_hyperlinks()

    class CheckingExcelReader(reader.ExcelReader):
        def read_strings(self):
            # the shared texts as the cells hold them (openpyxl keeps the spreadsheet's
            # escapes as they are written, less the escape of their "_")
            part = self.package.find(reader.SHARED_STRINGS)
            if part is not None:
                with self.archive.open(part.PartName[1:]) as src:
                    self.shared_strings = _shared_texts(src)

        def read_workbook(self):
            super().read_workbook()
            self.wb._vh_full_calc = asks_full_calc(self.archive.read(self.parser.workbook_part_name))
            part = next((rel.target for rel in self.parser.rels.values() if rel.Type.endswith("/sheetMetadata")
                         and rel.target in self.valid_files), None)
            self.wb._vh_dynamic = dynamic_marks(self.archive.read(part)) if part else frozenset()

        def read_worksheets(self):
            # a sheet the workbook lists whose part the file lacks is a damaged file
            # (openpyxl would pass over it, and a book without sheets cannot be saved)
            listed = list(self.parser.find_sheets())
            missing = [sheet.name for sheet, rel in listed if rel is None or rel.target not in self.valid_files]
            if missing or not listed:
                raise DamagedWorkbook(f"sheet parts missing: {missing}" if missing else "no sheets listed")
            super().read_worksheets()

    with _read_lock:
        reader.WorksheetReader = CachingReader
        try:
            read = CheckingExcelReader(path, read_only=False, keep_vba=False, data_only=False, keep_links=True)
            read.read()
            xwb = read.wb
        finally:
            reader.WorksheetReader = base_reader
    return xwb, lambda xws: (getattr(xws, "_vh_saved", {}), xws.__dict__.pop("_vh_empty_saved", set()))


def _texts_read(seen, element):
    """A cell openpyxl parsed (`seen`, its dict) with a text the cell's element holds in
    itself (an inline text, a formula's saved text) as the cell holds it (`read_text`);
    a shared text is read so with the table (`_shared_texts`)."""
    value = seen["value"]
    if type(value) is str and seen["data_type"] == "s" and element.get("t") in ("inlineStr", "str"):
        seen["value"] = read_text(value)
    return seen


def _shared_texts(source):
    """The texts of the shared-text part `source`, each as the cells hold it."""
    from openpyxl.cell.text import Text
    from openpyxl.xml.constants import SHEET_MAIN_NS
    from openpyxl.xml.functions import iterparse
    tag = f"{{{SHEET_MAIN_NS}}}si"
    texts = []
    for _, node in iterparse(source):
        if node.tag == tag:
            texts.append(read_text(Text.from_tree(node).content))
            node.clear()
    return texts


class DamagedWorkbook(Exception):
    """A workbook file whose parts do not make a whole workbook."""


def _read_twice(path):  # pragma: no cover
    import zipfile
    xwb = openpyxl.load_workbook(path)
    try:
        with zipfile.ZipFile(path) as z:
            xwb._vh_full_calc = asks_full_calc(z.read("xl/workbook.xml"))
    except (KeyError, OSError, zipfile.BadZipFile):
        xwb._vh_full_calc = False
    try:
        values = openpyxl.load_workbook(path, data_only=True)
    except Exception:
        values = None

    def cached(xws):
        if values is None:
            return {}, set()
        cws = values[xws.title]
        held = {(c.row, c.column): (c.value, c.data_type) for c in cws._cells.values() if c.value is not None}
        if xwb._vh_full_calc:
            xws._vh_dropped = any(xws._cells[key].data_type == "f" for key in held if key in xws._cells)
            return {}, set()
        return held, set()
    return xwb, cached


def _values_in(cells, area):
    """The values of the cells of `area` (None for a missing one), row by row."""
    get = cells.get
    return tuple(getattr(get((r, c)), "value", None)
                 for r in range(area[0], area[2] + 1) for c in range(area[1], area[3] + 1))


def spill_kept(ws, key):
    """The area (r1, c1, r2, c2) the array formula at `key` = (row, col) of the model sheet
    `ws` spilled over when the book was read, while its other cells still hold what they
    held then and no formula; else None."""
    saved = ws._spill_areas.get(key)
    if saved is None:
        return None
    area, values = saved
    cells = ws._cells
    for r in range(area[0], area[2] + 1):
        for c in range(area[1], area[3] + 1):
            other = cells.get((r, c))
            if other is not None and other.formula is not None and (r, c) != key:
                return None
    return area if _values_in(cells, area)[1:] == values[1:] else None


def array_kind(ws, key):
    """How the book stores the formula at `key` = (row, col) of the model sheet `ws`: None
    for an ordinary formula (the spreadsheet gives it one value in its own cell, whatever
    functions it calls), "block" for an array formula of the old kind (its answer fills the
    block it was saved with), "dynamic" for a dynamic array (its answer spills as far as it
    reaches). A formula written since the book was read is an ordinary one."""
    cell = ws._cells.get(key)
    if cell is None or not cell.array:
        return None
    return "dynamic" if key in ws._dynamic else "block"


def saved_block(ws, key):
    """(rows, columns) of the block an array formula of the old kind at `key` = (row, col)
    of the model sheet `ws` was saved with (its answer fills that block whatever its size);
    None for any other formula."""
    if array_kind(ws, key) != "block":
        return None
    saved = ws._spill_areas.get(key)
    if saved is None:
        return (1, 1)
    r1, c1, r2, c2 = saved[0]
    return (r2 - r1 + 1, c2 - c1 + 1)


def _array_area(ref, row, column):
    """(r1, c1, r2, c2) of an array formula's range `ref` (its spill, saved) when it
    starts at the formula's cell (row, column) and covers more than that cell, else None."""
    try:
        c1, r1, c2, r2 = range_boundaries(str(ref))
    except (TypeError, ValueError):
        return None
    if (r1, c1) != (row, column) or (r1, c1) == (r2, c2):
        return None
    return r1, c1, r2, c2


def _cell_value(value, data_type):
    """A value read from the file as the model keeps it: a cell the file stores as an error
    (its data type "e") as its CellError; a text is a text, whatever it spells."""
    if data_type == "e" and isinstance(value, str):
        return ERRORS_BY_NAME.get(value.strip(), value)
    return value


def _saved_value(saved, key):
    """The value the file holds beside the formula at `key` (None when it holds none,
    or only the formula's text again)."""
    hit = saved.get(key)
    if hit is None or isinstance(hit[0], str) and hit[0].startswith("="):
        return None
    return _cell_value(*hit)


def _plain_value(v, kind):
    """A value the model gives back as it was read: a number, a truth value, a
    formula or a text (whatever it spells: an error the file stores is of kind "e")."""
    return type(v) in (int, float, bool) or type(v) is str and (kind == "f" if v.startswith("=") else kind == "s")


def _load_sheet(ws, xws, saved, plain=None, recalc=False):
    """Fill the new model sheet `ws` from the openpyxl sheet `xws`. `plain` holds the
    model cells made as the file was read, with an empty one where `xws` holds the
    cell; without it every cell is taken from `xws`. In a book marked to be fully
    recomputed on opening (`recalc`) the cells an array formula's result covers hold
    nothing either (what the file holds there is no more its result than what it holds
    beside the formula)."""
    if plain is not None:
        ws._cells = plain
    cells = ws._cells  # filled directly: the sheet is new, nothing has read it yet
    ws._version += 1

    def cell_at(row, column):
        cell = cells.get((row, column))
        if cell is None:
            cell = cells[(row, column)] = Cell()
        return cell

    styles = {}  # (number format id, font id) -> (number format, bold, italic)
    xcells = xws._cells
    for (row, column), xc in sorted(xcells.items()):
        v = xc.value
        link = xc.hyperlink
        if link is not None:
            anchor = Range(ws, [(row, column, row, column)])
            ws._hyperlinks.append(Hyperlink(ws, anchor, link.target or "", link.location or ""))
        styled = xc.has_style
        if v is None and not styled:
            continue
        cell = None
        if isinstance(v, ArrayFormula):
            cell = cell_at(row, column)
            cell.formula = v.text if v.text.startswith("=") else "=" + v.text
            cell.array = True
            area = _array_area(v.ref, row, column)
            if area is not None:  # the cells its result spilled over: they hold its saved values
                ws._spill_areas[(row, column)] = area
        elif isinstance(v, str) and v.startswith("=") and xc.data_type == "f":
            cell = cell_at(row, column)
            cell.formula = v
        elif v is not None:
            cell = cell_at(row, column)
            if isinstance(v, dt.time):
                v = v.hour / 24 + v.minute / 1440 + v.second / 86400
            cell.value = _cell_value(v, xc.data_type)
        if cell is not None and cell.formula is not None:
            cell.value = _saved_value(saved, (row, column))
        if styled:
            style = xc._style
            key = (style.numFmtId, style.fontId)
            kept = styles.get(key)
            if kept is None:  # what a number format and a font give, worked out once each
                f = xc.font
                number_format = xc.number_format if xc.number_format and xc.number_format != "General" else None
                kept = styles[key] = (number_format, f is not None and bool(f.b), f is not None and bool(f.i))
            number_format, bold, italic = kept
            if number_format is not None:
                cell_at(row, column).own_props()["NumberFormat"] = (0, number_format)
            if bold:
                cell_at(row, column).own_props()["Font.Bold"] = (0, True)
            if italic:
                cell_at(row, column).own_props()["Font.Italic"] = (0, True)
        elif link is None and xc._comment is None and _plain_value(v, xc.data_type):
            del xcells[(row, column)]  # a plain cell the model gives back as it was: not held twice
    if recalc:
        for at, area in ws._spill_areas.items():
            for key in itertools.product(range(area[0], area[2] + 1), range(area[1], area[3] + 1)):
                cell = cells.get(key)
                if key != at and cell is not None and cell.formula is None:
                    if cell.value is not None:
                        ws._wb._values_dropped = True
                    cell.value = None
                    xc = xcells.get(key)
                    if xc is None:
                        if not cell.props:
                            del cells[key]
                    elif not isinstance(xc, MergedCell):
                        xc.value = None  # (a styled cell keeps its style alone)
    for at, area in list(ws._spill_areas.items()):  # with the values its cells were read with
        ws._spill_areas[at] = (area, _values_in(cells, area))
    if plain is not None:
        for key, xc in list(xcells.items()):  # the places kept for cells that gave the model nothing
            cell = cells.get(key)
            if cell is not None and (isinstance(xc, MergedCell) or cell.empty() and not cell.props):
                del cells[key]  # (a merged range's other cells keep nothing, as openpyxl reads them)
    for key, dim in xws.column_dimensions.items():
        if dim.width:
            try:
                ws._col_widths[openpyxl.utils.column_index_from_string(key)] = float(dim.width)
            except ValueError:
                pass


_FONT_PROPS = ("Font.Bold", "Font.Italic", "Font.Name", "Font.Size", "Font.Color", "Font.Underline")
_SAVED_PROPS = ("NumberFormat",) + _FONT_PROPS + ("Interior.Color",)


def save_workbook(wb, path, source=None, start=None, write=True, as_values=()):
    """Write the model workbook to `path`, starting from `source` (an .xlsx
    whose styles are kept) when given, or from the openpyxl workbook `start`
    read from it. The formula cells in `as_values` ((sheet, row, col) keys) are
    written as their values. Returns the openpyxl workbook; with write=False it
    is not written (the caller adds to it and calls `save`)."""
    if start is not None:
        xwb = start
    elif source and os.path.exists(source):
        xwb = openpyxl.load_workbook(source)
    else:
        xwb = openpyxl.Workbook()
        xwb.remove(xwb.active)
    keep = {ws._name for ws in wb._sheets}
    for title in list(xwb.sheetnames):
        if title not in keep:
            xwb.remove(xwb[title])
    for i, ws in enumerate(wb._sheets):
        if ws._name in xwb.sheetnames:
            xws = xwb[ws._name]
        else:
            xws = xwb.create_sheet(ws._name)
        xwb.move_sheet(xws, offset=i - xwb.index(xws))
        _save_sheet(ws, xws, {(r, c) for sheet, r, c in as_values if sheet is ws})
    if wb._active_sheet in wb._sheets:
        xwb.active = wb._sheets.index(wb._active_sheet)
    if write:
        save(xwb, path)
    return xwb


def save(xwb, path, notes=None, placing=None):
    """Write the openpyxl workbook `xwb` to `path`; `notes` maps a sheet title to
    {(row, col): comment text} of cell comments to add (written as text, so
    that a comment on every one of many cells costs little). The finished file
    takes its place by `placing(put)`, which calls `put()` (a caller that must
    know whether the file is in place does so in the same step)."""
    import datetime as _dt
    from zipfile import ZIP_DEFLATED
    os.makedirs(os.path.dirname(os.path.abspath(path)) or ".", exist_ok=True)
    if notes:
        for xws in xwb.worksheets:
            if notes.get(xws.title):
                xws._vh_notes = notes[xws.title]
    xwb.properties.modified = _dt.datetime.now(tz=_dt.timezone.utc).replace(tzinfo=None)
    # written under a name of its own beside `path` and put in place only when whole:
    # a write that fails leaves no part of a workbook, and an older copy stays as it was
    folder, name = os.path.split(os.path.abspath(path))
    fd, partial = tempfile.mkstemp(prefix=f".{name}.", suffix=".part", dir=folder)
    os.close(fd)
    done = False
    try:
        archive = _Archive(partial, "w", ZIP_DEFLATED, allowZip64=True)
        try:
            _NotesWriter(xwb, archive).save()
        finally:
            archive.close()
        os.chmod(partial, 0o666 & ~_umask())  # as a file made by open() (the temporary one is private)
        _never_over_special(path)

        def put():
            nonlocal done
            os.replace(partial, path)
            done = True

        if placing is None:
            put()
        else:
            placing(put)
    finally:
        if not done:
            with contextlib.suppress(OSError):
                os.remove(partial)
        for xws in xwb.worksheets:
            xws.__dict__.pop("_vh_notes", None)
            xws.__dict__.pop("_vh_model", None)


def _never_over_special(path):
    """A workbook replaces a regular file, never a pipe, a device or a socket of that name
    (as the spreadsheet refuses to save over one)."""
    import errno
    import stat
    try:
        mode = os.lstat(path).st_mode
    except OSError:
        return
    if not (stat.S_ISREG(mode) or stat.S_ISLNK(mode) or stat.S_ISDIR(mode)):
        raise FileExistsError(errno.EEXIST, "not a regular file", path)


def _umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


_COLUMN = operator.itemgetter(1)


class _SheetWriter(WorksheetWriter):
    """openpyxl's sheet writer; a sheet saved from the model (`_vh_model`) has its
    rows made from the model's cells, each openpyxl cell the sheet does not hold
    made for its row and dropped once the row is written."""

    def _model(self):
        return getattr(self.ws, "_vh_model", None)

    def write_dimensions(self):
        model = self._model()
        if model is None:
            return super().write_dimensions()
        held = [keys for keys in (model[0]._cells, self.ws._cells) if keys]
        if held:  # (the keys are (row, column) pairs: the least and greatest pair give the rows)
            top, bottom = min(min(k)[0] for k in held), max(max(k)[0] for k in held)
            left = min(min(map(_COLUMN, k)) for k in held)
            right = max(max(map(_COLUMN, k)) for k in held)
            ref = f"{get_column_letter(left)}{top}:{get_column_letter(right)}{bottom}"
        else:
            ref = "A1:A1"
        self.xf.send(SheetDimension(ref).to_tree())

    def rows(self):
        model = self._model()
        if model is None:
            return super().rows()
        ws, as_values = model
        self.marked = {}
        for r, c in ws._dynamic:
            if (r, c) not in as_values and array_kind(ws, (r, c)) == "dynamic":
                self.marked.setdefault(r, set()).add(A.col_letters(c) + str(r))
        return _model_rows(self.ws, *model)

    marked = {}  # row -> the coordinates of its dynamic arrays, written with their mark

    def write_row(self, xf, row, row_idx):
        marked = self.marked.get(row_idx)
        super().write_row(xf if marked is None else _MarkingStream(xf, marked), row, row_idx)


class _MarkingStream:
    """The stream a sheet's rows are written to, through which the cell of a dynamic array
    (one of `marked`, by coordinate) is written with the mark that makes it one (`cm`, the
    block of the book's cell metadata `_DYNAMIC_METADATA` gives): without it the
    spreadsheet would take it for an array formula of the old kind over its saved block."""

    def __init__(self, xf, marked):
        self._xf, self._marked = xf, marked

    def element(self, tag, attrib=None, *args, **kwargs):
        if tag == "c" and attrib and attrib.get("r") in self._marked:
            attrib = dict(attrib, cm="1")
        return self._xf.element(tag, attrib, *args, **kwargs)

    def write(self, item, *args, **kwargs):  # (a cell made whole first, as without lxml)
        if getattr(item, "tag", None) == "c" and item.get("r") in self._marked:
            item.set("cm", "1")
        return self._xf.write(item, *args, **kwargs)

    def __getattr__(self, name):
        return getattr(self._xf, name)


def _model_rows(xws, ws, as_values):
    """(row number, [openpyxl cells]) of every row to write, in order: the model's
    cells (put into the openpyxl cells that hold them, else into new ones), the
    openpyxl cells the model has not, and the rows that have only a height or style."""
    cells, xcells = ws._cells, xws._cells
    keys = heapq.merge(sorted(cells), sorted(k for k in xcells if k not in cells))
    bare = sorted(xws.row_dimensions.keys())
    at = 0
    row_no, row = None, []
    for key in keys:
        r = key[0]
        if r != row_no:
            if row_no is not None:
                yield row_no, row
            while at < len(bare) and bare[at] < r:
                yield bare[at], []
                at += 1
            if at < len(bare) and bare[at] == r:
                at += 1
            row_no, row = r, []
        xc = xcells.get(key)
        cell = cells.get(key)
        if cell is not None:
            if xc is None:
                xc = XCell(xws, row=r, column=key[1])
            if not isinstance(xc, MergedCell):
                _put(xc, cell, key in as_values, spill_kept(ws, key) if cell.array else None)
        row.append(xc)
    if row_no is not None:
        yield row_no, row
    yield from ((r, []) for r in bare[at:])


class _NotesWriter(ExcelWriter):
    """openpyxl's writer; the comments of a sheet's `_vh_notes` are written as text,
    and a sheet saved from the model is written row by row from it."""

    def _write_sheet(self, ws):  # openpyxl's write_worksheet, with the writer above
        ws._drawing = SpreadsheetDrawing()
        ws._drawing.charts = ws._charts
        ws._drawing.images = ws._images
        writer = _SheetWriter(ws)
        writer.write()
        if writer.marked:
            self._archive.dynamic = True
        ws._rels = writer._rels
        self._archive.write(writer.out, ws.path[1:])
        self.manifest.append(ws)
        writer.cleanup()

    def write_worksheet(self, ws):
        notes = getattr(ws, "_vh_notes", None)
        if notes and ws.legacy_drawing is not None:  # the sheet has a drawing of its own: comments as the cells'
            for (r, c), text in notes.items():
                xc = ws.cell(row=r, column=c)
                own = xc.comment
                if own is not None and own.author != _AUTHOR:
                    xc.comment = _sized(XComment(_below(own.text, stored_text(text)), own.author))
                else:
                    xc.comment = _sized(XComment(stored_text(text), _AUTHOR))
            notes = None
        if not notes:
            return self._write_sheet(ws)
        entries = {}
        for cell in ws._cells.values():  # the workbook's own comments stay (with the run's note below)
            own = cell._comment
            if own is not None:
                entries[(cell.row, cell.column)] = (own.text, own.author or "", own.width, own.height)
                cell._comment = None
        for (r, c), text in notes.items():  # (the book's own are read as the file stores them)
            own = entries.get((r, c))
            if own is not None and own[1] != _AUTHOR:  # the user's own comment stays, the run's below it
                text = _below(own[0], stored_text(text))
                entries[(r, c)] = (text, own[1]) + _size(text)
            else:  # (a note of an earlier run over its own copy is replaced)
                entries[(r, c)] = (stored_text(text), _AUTHOR) + _size(text)
        self._vh_parts = getattr(self, "_vh_parts", 0) + 1
        number = 1000 + self._vh_parts  # apart from the numbers openpyxl gives its own comment parts
        ws.legacy_drawing = f"xl/drawings/commentsDrawing{number}.vml"
        self._write_sheet(ws)
        path = f"/xl/comments/comment{number}.xml"
        authors = {}
        for text, author, _, _ in entries.values():
            authors.setdefault(author, len(authors))
        cells = sorted(entries.items())
        names = "".join(f"<author>{_xml_text(a)}</author>" for a in authors)
        with self._archive.open(path[1:], "w", force_zip64=True) as part:  # written in pieces: no whole copy in memory
            part.write(f'<comments xmlns="{_MAIN}"><authors>{names}</authors><commentList>'.encode())
            for chunk in _pieces(cells):
                part.write("".join(
                    f'<comment ref="{get_column_letter(c)}{r}" authorId="{authors[author]}" shapeId="0"><text>'
                    f'<t xml:space="preserve">{_xml_text(text)}</t></text></comment>'
                    for (r, c), (text, author, _, _) in chunk).encode())
            part.write(b"</commentList></comments>")
        with self._archive.open(ws.legacy_drawing, "w", force_zip64=True) as part:
            part.write(_VML_HEAD.encode())
            for start, chunk in enumerate(_pieces(cells)):
                part.write("".join(
                    _SHAPE.format(id=1026 + start * _PIECE + i, width=width, height=height, row=r - 1, col=c - 1)
                    for i, ((r, c), (_, _, width, height)) in enumerate(chunk)).encode())
            part.write(b"</xml>")
        self.manifest.append(_Part(path))
        ws._rels.append(Relationship(Id="comments", type=CommentSheet._rel_type, Target=path))

    def _write_worksheets(self):
        super()._write_worksheets()
        if self._archive.dynamic:  # the metadata the marks of dynamic arrays point at
            self._archive.writestr(_METADATA_PART, _DYNAMIC_METADATA)
            self.manifest.append(_Part("/" + _METADATA_PART, _METADATA_TYPE))


_PIECE = 5000


def _pieces(items):
    for i in range(0, len(items), _PIECE):
        yield items[i:i + _PIECE]


class _Part:
    def __init__(self, path, mime_type=CommentSheet.mime_type):
        self.path, self.mime_type = path, mime_type


class _Archive(ZipFile):
    """The package being written; once a sheet has written a dynamic array (`dynamic`),
    the workbook's relationships name the metadata part its mark points at."""

    dynamic = False

    def writestr(self, name, data, *args, **kwargs):
        if self.dynamic and getattr(name, "filename", name) == ARC_WORKBOOK_RELS:
            from openpyxl.xml.constants import PKG_REL_NS
            from openpyxl.xml.functions import SubElement, fromstring, tostring
            root = fromstring(data)
            taken = {rel.get("Id") for rel in root}
            number = next(n for n in itertools.count(len(taken) + 1) if f"rId{n}" not in taken)
            rel = Relationship(type="sheetMetadata", Target=_METADATA_PART.partition("/")[2])
            SubElement(root, f"{{{PKG_REL_NS}}}Relationship", Id=f"rId{number}", Type=rel.Type, Target=rel.Target)
            data = tostring(root)
        return super().writestr(name, data, *args, **kwargs)


_METADATA_PART = "xl/metadata.xml"
_METADATA_TYPE = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheetMetadata+xml"
# one block of cell metadata (mark 1) whose record is a dynamic array
_DYNAMIC_METADATA = (
    f'<metadata xmlns="{_MAIN}" xmlns:xda="{_DYNAMIC}">'
    '<metadataTypes count="1"><metadataType name="XLDAPR" minSupportedVersion="120000" copy="1" pasteAll="1" '
    'pasteValues="1" merge="1" splitFirst="1" rowColShift="1" clearFormats="1" clearComments="1" assign="1" '
    'coerce="1" cellMeta="1"/></metadataTypes><futureMetadata name="XLDAPR" count="1"><bk><extLst>'
    '<ext uri="{bdbb8cdc-fa1e-496e-a857-3c3f30c029c3}"><xda:dynamicArrayProperties fDynamic="1" fCollapsed="0"/>'
    '</ext></extLst></bk></futureMetadata><cellMetadata count="1"><bk><rc t="1" v="0"/></bk></cellMetadata>'
    '</metadata>')


def _xml_text(text):
    return xml_escape(_fit_xml(str(text)))


_AUTHOR = "vantorhost"
_VML_HEAD = ('<xml xmlns:v="urn:schemas-microsoft-com:vml" xmlns:o="urn:schemas-microsoft-com:office:office" '
             'xmlns:x="urn:schemas-microsoft-com:office:excel">'
             '<o:shapelayout v:ext="edit"><o:idmap v:ext="edit" data="1"/></o:shapelayout>'
             '<v:shapetype id="_x0000_t202" coordsize="21600,21600" o:spt="202" path="m,l,21600r21600,l21600,xe">'
             '<v:stroke joinstyle="miter"/><v:path gradientshapeok="t" o:connecttype="rect"/></v:shapetype>')
_SHAPE = ('<v:shape type="#_x0000_t202" style="position:absolute; margin-left:59.25pt;margin-top:1.5pt;'
          'width:{width}px;height:{height}px;z-index:1;visibility:hidden" fillcolor="#ffffe1" o:insetmode="auto" '
          'id="_x0000_s{id:04d}"><v:fill color2="#ffffe1"/><v:shadow color="black" obscured="t"/>'
          '<v:path o:connecttype="none"/><v:textbox style="mso-direction-alt:auto"><div style="text-align:left"/>'
          '</v:textbox><x:ClientData ObjectType="Note"><x:MoveWithCells/><x:SizeWithCells/>'
          '<x:AutoFill>False</x:AutoFill><x:Row>{row}</x:Row><x:Column>{col}</x:Column></x:ClientData></v:shape>')


def _below(own, note):
    """A cell's own comment with the run's note below it (both as the file stores them)."""
    return f"{own.rstrip()}\n\n{note}" if own and own.strip() else note


def _size(text):
    """(width, height) in pixels of a comment box that shows `text`."""
    return 360, min(60 + 18 * text.count("\n") + len(text) // 3, 600)


def _sized(comment):
    comment.width, comment.height = _size(comment.text)
    return comment


def _put(xc, cell, as_value, area=None):
    """The model cell's formula (or its value, when `as_value`) into the openpyxl cell; an
    array formula over `area` (r1, c1, r2, c2) when it was read so (a spill, kept)."""
    if cell.formula is not None and not as_value:
        if cell.array:
            ref = xc.coordinate
            if area is not None:
                ref = f"{get_column_letter(area[1])}{area[0]}:{get_column_letter(area[3])}{area[2]}"
            xc.value = ArrayFormula(ref, _fit_xml(cell.formula))
        else:
            xc.value = _fit_xml(cell.formula)
    else:
        value = cell.value
        if isinstance(value, CellError):  # an error by its type, whichever it is
            xc._value, xc.data_type = value.value, "e"
            return
        held = getattr(xc, "_value", None)
        if type(held) is type(value) and held == value and xc.data_type not in ("f", "s"):
            return  # (a value read and kept as it was is left as openpyxl holds it)
        if isinstance(value, str):
            # a text stays a text, one that begins with "=" or spells an error's name too
            # (openpyxl would make it a formula or an error), in the form the file stores it
            xc._value, xc.data_type = stored_text(value[:_TEXT_MOST]), "s"
        else:
            xc.value = value


_TEXT_MOST = 32_767  # the most characters a cell's text holds (as openpyxl cuts it)


def _save_sheet(ws, xws, as_values=frozenset()):
    """Bring the openpyxl sheet `xws` up to the model sheet `ws`. The cells' values
    and formulas are put in as the sheet is written (`_SheetWriter`), so that a cell
    openpyxl does not hold is made only for the moment its row is written."""
    for (r, c), xc in list(xws._cells.items()):
        if xc.value is not None and (r, c) not in ws._cells:
            xc.value = None  # cleared in the model
    xws._vh_model = (ws, as_values)
    props_in_use = bool(ws._layers)
    xcells = xws._cells
    for (r, c), cell in ws._cells.items():
        own = cell.props
        if props_in_use:
            props = {p: ws._prop(r, c, p) for p in _SAVED_PROPS}
        elif own:  # the cell's own settings alone (no area was formatted): no walk over the layers
            props = dict.fromkeys(_SAVED_PROPS)
            for p, (_, v) in own.items():
                if p in props:
                    props[p] = v
        else:
            continue
        if not any(v is not None for v in props.values()):
            continue
        xc = xcells.get((r, c)) or xws.cell(row=r, column=c)
        number_format = props["NumberFormat"]
        if number_format is not None and xc.number_format != number_format:
            xc.number_format = number_format
        if any(props[p] is not None for p in _FONT_PROPS):
            old = xc.font
            color = props["Font.Color"]
            xc.font = XFont(
                name=props["Font.Name"] or old.name,
                size=props["Font.Size"] or old.sz,
                bold=bool(props["Font.Bold"]) if props["Font.Bold"] is not None else old.b,
                italic=bool(props["Font.Italic"]) if props["Font.Italic"] is not None else old.i,
                color=_excel_to_rgb(color) if isinstance(color, (int, float)) else old.color,
            )
        if isinstance(props["Interior.Color"], (int, float)):
            rgb = _excel_to_rgb(props["Interior.Color"])
            xc.fill = PatternFill(fill_type="solid", start_color=rgb, end_color=rgb)
    for c, width in ws._col_widths.items():
        xws.column_dimensions[openpyxl.utils.get_column_letter(c)].width = width
    _save_conditions(ws, xws)
    try:
        coord = f"{A.col_letters(ws._active[1])}{ws._active[0]}"
        xws.sheet_view.selection[0].activeCell = coord
        xws.sheet_view.selection[0].sqref = coord
    except (IndexError, AttributeError):
        pass
    for link in ws._hyperlinks:
        r, c = link._anchor._first()[:2]
        xc = xws.cell(row=r, column=c)
        if link._address:
            xc.hyperlink = link._address
        else:
            xc.hyperlink = openpyxl.worksheet.hyperlink.Hyperlink(ref=xc.coordinate, location=link._sub)


def _save_conditions(ws, xws):
    """Expression rules with their fill, font and borders (others are skipped)."""
    from openpyxl.formatting.rule import FormulaRule
    from openpyxl.styles import Border, Side
    for cond in ws._conditions:
        f1 = cond.Formula1
        if cond.Type != 2 or not isinstance(f1, str):
            continue
        props = cond.props()
        fill = None
        if isinstance(props.get("Interior.Color"), (int, float)):
            rgb = _excel_to_rgb(props["Interior.Color"])
            fill = PatternFill(start_color=rgb, end_color=rgb, fill_type="solid")
        font = None
        if any(k.startswith("Font.") for k in props):
            underline = {2: "single", -4119: "double"}.get(props.get("Font.Underline"))
            color = props.get("Font.Color")
            font = XFont(bold=props.get("Font.Bold"), italic=props.get("Font.Italic"), underline=underline,
                         color=_excel_to_rgb(color) if isinstance(color, (int, float)) else None)
        border = None
        if props.get("Border-4152.LineStyle") == 1 or props.get("Border10.LineStyle") == 1:
            border = Border(right=Side(style="thin"))
        rule = FormulaRule(formula=[f1[1:] if f1.startswith("=") else f1], fill=fill, font=font, border=border,
                           stopIfTrue=bool(cond.StopIfTrue))
        xws.conditional_formatting.add(cond._applies.replace("$", ""), rule)
