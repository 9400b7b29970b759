"""Dates through a call: the host passes a date cell to a function as its serial
number. The runner makes that number for the cell alone and keeps which date it
stands for (run_args: {id(number): (number, date)}); a value of the result that IS
one of those numbers (handed back by the function: a lookup's answer, the least or
greatest cell of a range, a sorted table's own cell) is written as its date again.

A number the function worked out, or a number cell of the workbook, stays a number
even when it equals the serial of some date the call was given; in a spill each cell
is told apart on its own, so a column that holds dates and numbers keeps both."""
from __future__ import annotations


class DateCells:
    """The date cells a call's arguments hold: {id(number): (number, date)} of each range
    read (the read's own map, shared with every call that names the range, not copied)
    and of the single cells."""
    __slots__ = ("maps", "own")

    def __init__(self):
        self.maps = []
        self.own = {}

    def add(self, number, date):
        """A single date cell passed as `number`."""
        self.own[id(number)] = (number, date)

    def extend(self, found):
        """The date cells of a range read: {id(number): (number, date)}."""
        if found:
            self.maps.append(found)

    def __bool__(self):
        return bool(self.own or self.maps)

    def date_of(self, value):
        """The date of the date cell `value` is the number of, or None."""
        key = id(value)
        hit = self.own.get(key)
        if hit is None:
            for found in self.maps:
                hit = found.get(key)
                if hit is not None:
                    break
        return hit[1] if hit is not None and hit[0] is value else None


def date_back(value, dates):
    """One result value: the date of the date cell it came from, or the value itself."""
    if dates:
        date = dates.date_of(value)
        if date is not None:
            return date
    return value


def dates_back(rows, dates):
    """The cells of a spill (rows of values, changed in place) that came from date cells, as dates."""
    if not dates or not rows:
        return rows
    date_of = dates.date_of
    for row in rows:
        for j, v in enumerate(row):
            date = date_of(v)
            if date is not None:
                row[j] = date
    return rows
