"""Dates through a call: the host passes a date cell to a function as its serial
number. The runner makes that number for the cell alone and keeps which date it
stands for (run_args: {id(number): (number, date)}); a value of the result that IS
one of those numbers (handed back by the function: a lookup's answer, the least or
greatest cell of a range, a sorted table's own cell) is written as its date again.

A number the function worked out, or a number cell of the workbook, stays a number
even when it equals the serial of some date the call was given; in a spill each cell
is told apart on its own, so a column that holds dates and numbers keeps both."""
from __future__ import annotations


def date_back(value, dates):
    """One result value: the date of the date cell it came from, or the value itself."""
    if dates:
        hit = dates.get(id(value))
        if hit is not None and hit[0] is value:
            return hit[1]
    return value


def dates_back(rows, dates):
    """The cells of a spill (rows of values, changed in place) that came from date cells, as dates."""
    if not dates or not rows:
        return rows
    get = dates.get
    for row in rows:
        for j, v in enumerate(row):
            hit = get(id(v))
            if hit is not None and hit[0] is v:
                row[j] = hit[1]
    return rows
