"""Saving the evaluated copy: the workbook's values over the source's styles, each
formula cell the run handled with its formula (and the reason of its error, the
pages and pictures it made) in its comment, dates in a date format, pictures
placed at their cells."""
from __future__ import annotations

import datetime as dt

_DATE_FORMAT = "yyyy-mm-dd"
_DATETIME_FORMAT = "yyyy-mm-dd hh:mm:ss"


def save_copy(wb, source, out, texts, tally):
    """Write the copy `out` of the model workbook `wb` opened from `source`;
    `texts` maps each formula cell handled to its formula text."""
    from openpyxl.comments import Comment
    from . import xlsx
    xwb = xlsx.save_workbook(wb, out, source=source)
    for key, text in texts.items():
        ws, r, c = key
        if ws._name not in xwb.sheetnames:
            continue
        lines = None
        why = tally.left_alone.get(key)
        if why is None:
            lines = [f"formula: {text}"]
        elif "saved value" in why:
            lines = [f"formula (left alone: {why}): {text}"]
        if lines is None:
            continue
        xc = xwb[ws._name].cell(row=r, column=c)
        xc.value = xlsx._cell_out(ws._cells[(r, c)].value)
        if key in tally.problem_keys:
            lines.append(f"error: {tally.problem_keys[key]}")
        lines += tally.notes.get(key, [])
        xc.comment = _comment(Comment, "\n".join(lines))
    for key, reason in tally.problem_keys.items():  # spilled error cells
        ws, r, c = key
        if key not in texts and ws._name in xwb.sheetnames:
            xwb[ws._name].cell(row=r, column=c).comment = _comment(Comment, f"error: {reason}")
    _date_formats(wb, xwb)
    if tally.pictures:
        from openpyxl.drawing.image import Image as XImage
        for sheet, coord, path in tally.pictures:
            if sheet in xwb.sheetnames:
                xwb[sheet].add_image(XImage(path), coord)
    xwb.save(out)
    return out


def _comment(cls, text):
    box = cls(text, "vantorhost")
    box.width = 360
    box.height = min(60 + 18 * text.count("\n") + len(text) // 3, 600)
    return box


def _date_formats(wb, xwb):
    """Dates and times the run wrote keep a date format in the copy, unless the
    cell already shows them as dates."""
    from openpyxl.styles.numbers import is_date_format
    for ws in wb._sheets:
        if ws._name not in xwb.sheetnames:
            continue
        xws = xwb[ws._name]
        for (r, c), cell in ws._cells.items():
            v = cell.value
            if cell.formula is None and isinstance(v, (dt.date, dt.datetime)):
                xc = xws.cell(row=r, column=c)
                if not is_date_format(xc.number_format):
                    timed = isinstance(v, dt.datetime) and (v.hour, v.minute, v.second, v.microsecond) != (0, 0, 0, 0)
                    xc.number_format = _DATETIME_FORMAT if timed else _DATE_FORMAT
