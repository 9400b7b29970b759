"""Dates through a call: the host passes a date cell to a function as its serial
number; the numbers of a result that are serials of dates the call was given are
written back as those dates (one value, or a whole column of a spill)."""
from __future__ import annotations

import datetime as dt

from .values import excel_serial, native_scalar


def dates_in(ws, area):
    """{serial: date} of the date cells of `ws` inside `area`, looking at the area's
    cells or at the sheet's filled cells, whichever are fewer."""
    r1, c1, r2, c2 = area
    cells = ws._cells
    found = {}
    if (r2 - r1 + 1) * (c2 - c1 + 1) <= len(cells):
        get = cells.get
        for r in range(r1, r2 + 1):
            for c in range(c1, c2 + 1):
                cell = get((r, c))
                if cell is not None and isinstance(cell.value, dt.date):
                    found[excel_serial(cell.value)] = cell.value
        return found
    for (r, c), cell in cells.items():
        if isinstance(cell.value, dt.date) and r1 <= r <= r2 and c1 <= c <= c2:
            found[excel_serial(cell.value)] = cell.value
    return found


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def date_back(value, dates):
    """One result value: the date whose serial it is, or the value itself."""
    if dates and is_number(value) and value in dates:
        return dates[value]
    return value


def dates_back(rows, dates):
    """The columns of a spill whose numbers are all serials of the call's dates, as dates."""
    if not dates or not rows:
        return rows
    width = max(len(r) for r in rows)
    for j in range(width):
        column = [row[j] for row in rows if j < len(row)]
        numbers = [native_scalar(v) for v in column if is_number(native_scalar(v))]
        if numbers and all(v in dates for v in numbers):
            for row in rows:
                if j < len(row) and is_number(native_scalar(row[j])):
                    row[j] = dates[native_scalar(row[j])]
    return rows
