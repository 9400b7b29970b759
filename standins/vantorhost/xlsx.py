"""Reading an .xlsx file into the model and writing the model back (openpyxl)."""
from __future__ import annotations

import datetime as dt
import os

import openpyxl
from openpyxl.styles import Font as XFont, PatternFill
from openpyxl.worksheet.formula import ArrayFormula
from pywintypes import excel_error

from . import addr as A
from .sheets import Hyperlink, Range
from .values import CellError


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
    application's list)."""
    if not os.path.exists(path):
        raise excel_error(f"Sorry, we couldn't find {path}.")
    try:
        xwb = openpyxl.load_workbook(path)
    except Exception as e:
        raise excel_error(f"Excel cannot open the file {os.path.basename(path)}: {e}") from None
    try:
        cached = openpyxl.load_workbook(path, data_only=True)
    except Exception:  # pragma: no cover
        cached = None
    wb = workbook_cls(app, os.path.basename(path), os.path.abspath(path))
    for xws in xwb.worksheets:
        ws = wb._add_sheet(xws.title)
        cws = cached[xws.title] if cached is not None else None
        _load_sheet(ws, xws, cws)
        try:
            ws._active = A.parse_area(xws.active_cell)[:2]  # the cell the file was saved with
        except (A.AddressError, TypeError, AttributeError):
            pass
    if wb._sheets:
        wb._active_sheet = wb._sheets[min(xwb.index(xwb.active), len(wb._sheets) - 1)] if xwb.active else wb._sheets[0]
    return wb


def _load_sheet(ws, xws, cws):
    for row in xws.iter_rows():
        for xc in row:
            v = xc.value
            link = xc.hyperlink
            if link is not None:
                anchor = Range(ws, [(xc.row, xc.column, xc.row, xc.column)])
                ws._hyperlinks.append(Hyperlink(ws, anchor, link.target or "", link.location or ""))
            if v is None and not xc.has_style:
                continue
            cell = None
            if isinstance(v, ArrayFormula):
                cell = ws._cell(xc.row, xc.column, create=True)
                cell.formula = v.text if v.text.startswith("=") else "=" + v.text
                cell.array = True
            elif isinstance(v, str) and v.startswith("=") and xc.data_type == "f":
                cell = ws._cell(xc.row, xc.column, create=True)
                cell.formula = v
            elif v is not None:
                cell = ws._cell(xc.row, xc.column, create=True)
                if isinstance(v, dt.time):
                    v = v.hour / 24 + v.minute / 1440 + v.second / 86400
                cell.value = v
            if cell is not None and cell.formula is not None and cws is not None:
                cached = cws.cell(xc.row, xc.column).value
                if cached is not None and not (isinstance(cached, str) and cached.startswith("=")):
                    cell.value = cached
            if xc.has_style:
                if xc.number_format and xc.number_format != "General":
                    ws._cell(xc.row, xc.column, create=True).props["NumberFormat"] = (0, xc.number_format)
                f = xc.font
                if f is not None and f.b:
                    ws._cell(xc.row, xc.column, create=True).props["Font.Bold"] = (0, True)
                if f is not None and f.i:
                    ws._cell(xc.row, xc.column, create=True).props["Font.Italic"] = (0, True)
    for key, dim in xws.column_dimensions.items():
        if dim.width:
            try:
                ws._col_widths[openpyxl.utils.column_index_from_string(key)] = float(dim.width)
            except ValueError:
                pass


_FONT_PROPS = ("Font.Bold", "Font.Italic", "Font.Name", "Font.Size", "Font.Color", "Font.Underline")


def save_workbook(wb, path, source=None):
    """Write the model workbook to `path`, starting from `source` (an .xlsx
    whose styles are kept) when given. Returns the openpyxl workbook."""
    if source and os.path.exists(source):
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
        _save_sheet(ws, xws)
    if wb._active_sheet in wb._sheets:
        xwb.active = wb._sheets.index(wb._active_sheet)
    os.makedirs(os.path.dirname(os.path.abspath(path)) or ".", exist_ok=True)
    xwb.save(path)
    return xwb


def _cell_out(value):
    if isinstance(value, CellError):
        return str(value)
    return value


def _save_sheet(ws, xws):
    for row in xws.iter_rows():
        for xc in row:
            if xc.value is not None and (xc.row, xc.column) not in ws._cells:
                xc.value = None  # cleared in the model
    for (r, c), cell in ws._cells.items():
        xc = xws.cell(row=r, column=c)
        if cell.formula is not None:
            if cell.array:
                ref = xc.coordinate
                xc.value = ArrayFormula(ref, cell.formula)
            else:
                xc.value = cell.formula
        else:
            xc.value = _cell_out(cell.value)
        props = {p: ws._prop(r, c, p) for p in ("NumberFormat",) + _FONT_PROPS + ("Interior.Color",)}
        if props["NumberFormat"] is not None:
            xc.number_format = props["NumberFormat"]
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
