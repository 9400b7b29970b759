"""Cell values: what a cell keeps, how COM's Value and Value2 give it, its text,
and the error values (`CellError`, which `xloil` publishes)."""
from __future__ import annotations

import datetime as dt
import enum
import re
import types

import pywintypes
from pywintypes import excel_error

from .formula import unreadable


class CellError(enum.Enum):
    Null = "#NULL!"
    Div0 = "#DIV/0!"
    Value = "#VALUE!"
    Ref = "#REF!"
    Name = "#NAME?"
    Num = "#NUM!"
    NA = "#N/A"
    GettingData = "#GETTING_DATA"
    Spill = "#SPILL!"
    Calc = "#CALC!"

    def __str__(self):
        return self.value

    @property
    def com_code(self):
        # the integer COM gives for an error cell (CVErr)
        return {"#NULL!": -2146826288, "#DIV/0!": -2146826281, "#VALUE!": -2146826273,
                "#REF!": -2146826265, "#NAME?": -2146826259, "#NUM!": -2146826252,
                "#N/A": -2146826246, "#GETTING_DATA": -2146826245, "#SPILL!": -2146826243,
                "#CALC!": -2146826238}[self.value]


CellError.__module__ = "xloil"  # the host module publishes it

# The error values by name: the one list of them. A value is an error by its type (a
# CellError, or a cell the book stores as an error); a text that spells one of these names
# is a text.
ERRORS_BY_NAME = {e.value: e for e in CellError}

_NUM_RE = re.compile(r"^\s*[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?\s*$")


def typed_value(value, text_format):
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
        if isinstance(value, np.datetime64):
            if np.isnat(value):
                return None
            return value.astype("datetime64[us]").item()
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


def plain(value):
    """numpy scalars and other foreign values as Python cell values."""
    if value is None or isinstance(value, (str, bool, int, float, dt.datetime, dt.date)):
        return value
    native = native_scalar(value)
    if native is not value:
        return plain(native)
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


def com_value(value):
    """A stored value as COM's Value gives it: numbers as float, dates as COM time."""
    if isinstance(value, bool) or value is None or isinstance(value, str):
        return value
    if isinstance(value, int):
        return float(value)
    if isinstance(value, dt.datetime):
        return pywintypes.Time(value)
    if isinstance(value, dt.date):
        return pywintypes.Time(value)
    if isinstance(value, CellError):
        return value.com_code
    return value


def com_value2(value):
    if isinstance(value, (dt.datetime, dt.date)):
        return excel_serial(value)
    return com_value(value)


def text_of(value):
    if value is None:
        return ""
    if isinstance(value, bool):
        return "TRUE" if value else "FALSE"
    if isinstance(value, float) and value.is_integer() and abs(value) < 1e15:
        return str(int(value))
    if isinstance(value, CellError):
        return str(value)
    return str(value)


_NO_PROPS = types.MappingProxyType({})


class Cell:
    """A cell's value, formula and own settings (`props`: property -> (sequence
    number, value)). Most cells have no settings of their own: they share one empty
    read-only mapping, and `own_props()` gives a cell a dict of its own to write."""
    __slots__ = ("value", "formula", "array", "props")

    def __init__(self):
        self.value = None
        self.formula = None
        self.array = False
        self.props = _NO_PROPS

    def empty(self):
        return self.value is None and self.formula is None

    def own_props(self):
        if self.props is _NO_PROPS:
            self.props = {}
        return self.props

    def clear_props(self):
        self.props = _NO_PROPS


def check_formula(text):
    """Excel refuses a formula it cannot read. Read as the host runner reads formulas
    (formula.unreadable): unbalanced quotes or brackets, and a call of an add-in
    function whose arguments are not plain references, texts, numbers or truth values
    (such as "=vc_Bar($A$1:$B$3, "x", "y", =D1)") are refused."""
    if unreadable(text) is not None:
        raise excel_error("We found a problem with this formula.")
