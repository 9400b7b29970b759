"""Saving the evaluated copy: the workbook's values over the source's styles, each
formula cell the run handled with its formula (and the reason of its error, the
pages and pictures it made) in its comment, dates in a date format, pictures
placed at their cells."""
from __future__ import annotations

import datetime as dt

from .run_report import KEEPS_SAVED_VALUE, NO_SAVED_VALUE

_DATE_FORMAT = "yyyy-mm-dd"
_DATETIME_FORMAT = "yyyy-mm-dd hh:mm:ss"


def save_copy(wb, source, out, texts, tally, placing=None):
    """Write the copy `out` of the model workbook `wb` opened from `source`;
    `texts` maps each formula cell handled to its formula text. The finished copy
    takes its place by `placing` (see xlsx.save)."""
    from . import xlsx
    shown = _shown_formula()
    notes = {}  # sheet title -> {(row, col): comment}
    valued = set()  # the formula cells the copy holds as values, with their formulas in comments
    for key, text in texts.items():
        why = tally.left_alone.get(key)
        if why is None:
            lines = [f"公式：{shown(text)}"]
        elif why.endswith(KEEPS_SAVED_VALUE):
            lines = [f"公式（未计算：{why}）：{shown(text)}"]
        else:  # kept as a formula; with why it was not computed, when it is more than the spreadsheet's own
            ws, r, c = key
            if key in tally.unknowns:
                notes.setdefault(ws._name, {})[(r, c)] = f"未计算：{why}"
            elif why.endswith(NO_SAVED_VALUE):
                notes.setdefault(ws._name, {})[(r, c)] = f"公式（未计算：{why}）：{shown(text)}"
            continue
        if key in tally.problem_keys:
            lines.append(f"错误：{tally.problem_keys[key]}")
        lines += tally.notes.get(key, ())
        ws, r, c = key
        notes.setdefault(ws._name, {})[(r, c)] = "\n".join(lines)
        valued.add(key)
    xwb = xlsx.save_workbook(wb, out, source=source, start=xlsx.take_loaded(wb, source), write=False,
                             as_values=valued)
    sheets = {title: xwb[title] for title in xwb.sheetnames}
    for key, reason in tally.problem_keys.items():  # spilled error cells
        ws, r, c = key
        if key not in texts and ws._name in sheets:
            notes.setdefault(ws._name, {})[(r, c)] = f"错误：{reason}"
    _date_formats(wb, sheets, valued)
    if tally.pictures:
        from openpyxl.drawing.image import Image as XImage
        for sheet, coord, path in tally.pictures:
            if sheet in sheets:
                sheets[sheet].add_image(XImage(path), coord)
    xlsx.save(xwb, out, notes, placing=placing)
    return out


def _shown_formula():
    """How a formula's text shows in the copy's notes, which others may read: a login or a
    token written into an address masked (the add-in's own rule); as it is when the
    add-in is not installed."""
    from .formula import shown_formula
    try:
        from vantorpy._convert import masked_addresses
    except ImportError:
        return shown_formula
    return lambda text: masked_addresses(shown_formula(text))


def _date_formats(wb, sheets, valued):
    """Dates and times the run wrote get a date format in the copy (a date alone
    without a time part), unless the workbook gives the cell a date format."""
    from openpyxl.styles.numbers import is_date_format
    dated = {}  # number format -> whether it shows a date (worked out once each)
    for ws in wb._sheets:
        xws = sheets.get(ws._name)
        if xws is None:
            continue
        for (r, c), cell in ws._cells.items():
            v = cell.value
            if isinstance(v, dt.date) and (cell.formula is None or (ws, r, c) in valued):
                own = ws._prop(r, c, "NumberFormat")
                if isinstance(own, str):
                    shown = dated.get(own)
                    if shown is None:
                        shown = dated[own] = bool(is_date_format(own))
                    if shown:
                        continue
                timed = isinstance(v, dt.datetime) and (v.hour, v.minute, v.second, v.microsecond) != (0, 0, 0, 0)
                xws.cell(row=r, column=c).number_format = _DATETIME_FORMAT if timed else _DATE_FORMAT
