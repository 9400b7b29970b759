"""Stand-in for the xlOil add-in host module on Linux.

The host objects (`app()`, `active_workbook()`, worksheets, ranges) are thin
wrappers over the in-memory Excel model of `vantorhost` (see `vantorhost.model`), the same model
that `win32com.client.Dispatch("Excel.Application")` returns. `func` records
registrations; `Caller` is set by the host runner while it evaluates a
formula; `log` keeps its lines for tests (`log.lines`, `log.clear()`).
"""
from __future__ import annotations

import contextlib
import datetime as _dt
import math
import sys
import contextvars
import threading

from vantorhost import addr as _addr
from vantorhost import state as _state
from vantorhost.values import CellError

__all__ = [
    "func", "app", "active_workbook", "active_worksheet", "active_cell", "Range", "Caller",
    "CellError", "from_excel_date", "log", "Array", "Application", "Workbook", "Worksheet",
    "get_async_loop", "registrations",
]


# --------------------------------------------------------------------------
# log


# the host log's levels, lowest first
_LEVELS = {"trace": 0, "debug": 1, "info": 2, "warn": 3, "warning": 3, "error": 4, "critical": 5}


# the levels that tell of a problem, as the console names them
_LEVEL_WORDS = {"warn": "警告", "warning": "警告", "error": "错误", "critical": "严重错误"}


class _Log:
    """The host log: `log(msg)`, `log.info/error/debug/warn(msg)`; lines kept. Lines below
    `level` (the host's log setting) are dropped, as the host drops them."""

    def __init__(self):
        self.lines = _state.Bounded()  # (level, text), the latest ones
        self._lock = threading.Lock()
        self.echo = False  # the runner sets it to print lines as they come
        self.echo_levels = None  # the levels printed then (None: every level)
        self._level = "trace"  # the lowest level kept, as the host's log setting

    def __call__(self, msg, *args, level="info"):
        if _LEVELS.get(level, 2) < _LEVELS.get(self._level.lower(), 0):
            return
        text = str(msg) % args if args else str(msg)
        with self._lock:
            self.lines.append((level, text))
        sink = _log_sink.get()
        if sink is not None:  # the lines of the formula being evaluated
            sink.append((level, text))
            if getattr(sink, "shows", False):  # the runner shows them (or leaves them out) itself
                return
        self.show(level, text)

    def show(self, level, text):
        """Print a line on the console when the runner echoes the log at its level: a line
        of no formula's (a window's, a command's) under "日志", its level said in Chinese
        where it tells of a problem, each of its lines so."""
        if self.echo and (self.echo_levels is None or level in self.echo_levels):
            from vantorhost.run_report import console_text, lines_of
            said = _LEVEL_WORDS.get(level)
            print(console_text(lines_of(f"日志（{said}）：" if said else "  日志：", text)), file=sys.stderr)

    def info(self, msg, *args):
        self(msg, *args, level="info")

    def error(self, msg, *args):
        self(msg, *args, level="error")

    def debug(self, msg, *args):
        self(msg, *args, level="debug")

    def warn(self, msg, *args):
        self(msg, *args, level="warn")

    warning = warn

    def trace(self, msg, *args):
        self(msg, *args, level="trace")

    def critical(self, msg, *args):
        self(msg, *args, level="critical")

    def flush(self):
        pass

    def clear(self):
        with self._lock:
            self.lines.clear()

    def texts(self, level=None):
        return [t for lv, t in self.lines if level is None or lv == level]

    @property
    def level(self):
        return self._level

    @level.setter
    def level(self, value):
        self._level = str(value)


log = _Log()


# --------------------------------------------------------------------------
# cell errors and dates


def from_excel_date(value):
    """An Excel serial number (1900 date system) as a datetime.

    Excel counts a 29 February 1900 that never was (serial 60), so serials
    below 60 are one day off the later ones; serial 60 itself names no day
    and is refused.
    """
    if isinstance(value, _dt.datetime):
        return value
    if isinstance(value, _dt.date):
        return _dt.datetime(value.year, value.month, value.day)
    if isinstance(value, bool):
        raise TypeError("from_excel_date needs a number, not a truth value")
    x = float(value)
    if math.isnan(x) or x < 0 or x >= 2958466:
        raise ValueError(f"{value!r} is not an Excel date serial number")
    days = math.floor(x)
    if days == 60:
        raise ValueError("Excel serial 60 stands for 1900-02-29, a day that does not exist")
    base = _dt.datetime(1899, 12, 31) if days < 60 else _dt.datetime(1899, 12, 30)
    micro = round((x - days) * 86400e6 / 1000) * 1000  # to the millisecond, like Excel
    return base + _dt.timedelta(days=days, microseconds=micro)


def to_datestr(value, fmt="%Y-%m-%d"):
    return from_excel_date(value).strftime(fmt)


class Array:
    """Argument marker: convert a range to a 2-D array (`xlo.Array()`)."""

    def __init__(self, dims=None, dtype=object, trim=True, **kwargs):
        self.dims = dims
        self.dtype = dtype
        self.trim = trim

    def __repr__(self):
        return "xlo.Array()"


class AllowRange:
    def __repr__(self):
        return "xlo.AllowRange"


# --------------------------------------------------------------------------
# registrations


class FuncRecord:
    """What `func` was told about a function."""

    def __init__(self, fn, name, help, args, command, is_async, macro, threaded, volatile, group, extra):
        self.fn = fn
        self.name = name
        self.help = help
        self.args = args
        self.command = command
        self.is_async = is_async
        self.macro = macro
        self.threaded = threaded
        self.volatile = volatile
        self.group = group
        self.extra = extra

    def __repr__(self):
        kind = "command" if self.command else "function"
        return f"<xloil {kind} {self.name}>"


_registry: dict[str, FuncRecord] = {}


def func(fn=None, name=None, help="", args=None, group="", is_async=False, rtd=None, macro=False,
         threaded=False, volatile=False, local=None, command=False, **extra):
    """Register a worksheet function (or, with command=True, an Excel command).

    Usable bare (`@func`) or with arguments (`@func(command=True)`); gives
    back the function itself, with the record in `fn._xloil_func` where the
    function takes attributes, and always in `registrations()`.
    """
    def decorate(f):
        reg_name = name or getattr(f, "__name__", None)
        if not reg_name:
            raise ValueError("func: the function has no __name__; pass name=")
        import inspect
        asynchronous = bool(is_async) or inspect.isasyncgenfunction(f) or inspect.iscoroutinefunction(f)
        rec = FuncRecord(f, reg_name, help or (getattr(f, "__doc__", "") or ""), args, bool(command),
                         asynchronous, bool(macro), bool(threaded), bool(volatile), group, extra)
        _registry[reg_name] = rec
        try:
            f._xloil_func = rec
        except (AttributeError, TypeError):
            pass
        return f

    if fn is not None:
        return decorate(fn)
    return decorate


def registrations():
    """Every registration so far: {name: FuncRecord}."""
    return dict(_registry)


def _unregister(name):
    _registry.pop(name, None)


def _reset_registry_state():
    """Called by vantorhost.script.reset(): registrations survive a reset
    (modules register at import time); only the calling cell is cleared."""
    _caller.set(None)


_state.RESET_HOOKS.append(log.clear)
_state.RESET_HOOKS.append(_reset_registry_state)


# --------------------------------------------------------------------------
# host objects


def _model_app():
    from vantorhost import script
    return script.app()


def _com(obj):
    return obj.to_com() if hasattr(obj, "to_com") else obj


class _PassThrough:
    """Members not defined here go to the wrapped Excel object."""

    _com_obj = None

    def to_com(self, lib=None):
        return self._com_obj

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        return getattr(self._com_obj, name)

    def __setattr__(self, name, value):
        if name.startswith("_") or name in type(self).__dict__ or any(name in k.__dict__ for k in type(self).__mro__):
            object.__setattr__(self, name, value)
        else:
            setattr(self._com_obj, name, value)


class Application(_PassThrough):
    def __init__(self, com=None):
        object.__setattr__(self, "_com_obj", com or _model_app())

    @property
    def workbooks(self):
        return _Workbooks(self._com_obj)

    def open(self, filepath, update_links=True, read_only=False, delimiter=None):
        return Workbook(self._com_obj.Workbooks.Open(filepath))

    @property
    def visible(self):
        return self._com_obj.Visible

    @property
    def enable_events(self):
        return self._com_obj.EnableEvents

    def calculate(self, full=False, rebuild=False):
        pass

    def quit(self, silent=True):
        pass

    def range(self, address):
        return Range(address)


class _Workbooks:
    def __init__(self, com_app):
        self._app = com_app

    def __iter__(self):
        return iter([Workbook(wb) for wb in self._app._books])

    def __len__(self):
        return len(self._app._books)

    def __getitem__(self, name):
        return Workbook(self._app.Workbooks.Item(name))

    @property
    def active(self):
        wb = self._app.ActiveWorkbook
        return Workbook(wb) if wb is not None else None

    def add(self):
        return Workbook(self._app.Workbooks.Add())

    def get(self, name, default=None):
        try:
            return self[name]
        except Exception:
            return default


class Workbook(_PassThrough):
    def __init__(self, com):
        object.__setattr__(self, "_com_obj", com)

    def __eq__(self, other):
        return isinstance(other, Workbook) and other._com_obj is self._com_obj

    def __hash__(self):
        return id(self._com_obj)

    def __repr__(self):
        return f"<xloil Workbook {self.name!r}>"

    @property
    def name(self):
        return self._com_obj.Name

    @property
    def path(self):
        """The full path of the workbook's file, file name included."""
        return self._com_obj.FullName

    @property
    def worksheets(self):
        return _Worksheets(self._com_obj)

    def worksheet(self, name):
        return Worksheet(self._com_obj.Sheets.Item(name))

    def __getitem__(self, name):
        if isinstance(name, str) and "!" in name:
            return self.range(name)
        return self.worksheet(name)

    def range(self, address):
        book, sheet, areas = _addr.parse(address)
        if sheet is None:
            raise ValueError("a workbook range needs a sheet name")
        ws = self._com_obj.Sheets.Item(sheet)
        from vantorhost.model import Range as _R
        return Range(_R(ws, areas))

    def add(self, name=None, before=None, after=None):
        """Add a worksheet (before/after a sheet, else at the end); returns it."""
        com = self._com_obj
        before_c = _com(before) if before is not None else None
        after_c = _com(after) if after is not None else None
        if before_c is None and after_c is None:
            after_c = com._sheets[-1]
        ws = com.Sheets.Add(Before=before_c, After=after_c)
        if name is not None:
            try:
                ws.Name = name
            except Exception:
                ws.Delete()
                raise
        return Worksheet(ws)

    def save(self, filepath=None):
        if filepath:
            self._com_obj.SaveAs(filepath)
        else:
            self._com_obj.Save()

    def close(self, save=True):
        self._com_obj.Close(SaveChanges=save)

    def to_com(self, lib=None):
        return self._com_obj


class _Worksheets:
    def __init__(self, com_wb):
        self._wb = com_wb

    def __iter__(self):
        return iter([Worksheet(ws) for ws in self._wb._sheets])

    def __len__(self):
        return len(self._wb._sheets)

    def __getitem__(self, key):
        if isinstance(key, int):
            return Worksheet(self._wb._sheets[key])
        return Worksheet(self._wb.Sheets.Item(key))

    @property
    def active(self):
        return Worksheet(self._wb.ActiveSheet)

    def add(self, name=None, before=None, after=None):
        return Workbook(self._wb).add(name, before, after)


class Worksheet(_PassThrough):
    def __init__(self, com):
        object.__setattr__(self, "_com_obj", com)

    def __eq__(self, other):
        return isinstance(other, Worksheet) and other._com_obj is self._com_obj

    def __hash__(self):
        return id(self._com_obj)

    def __repr__(self):
        return f"<xloil Worksheet {self.name!r}>"

    @property
    def name(self):
        return self._com_obj.Name

    @property
    def parent(self):
        return Workbook(self._com_obj._wb)

    workbook = parent

    def range(self, from_row, from_col=None, to_row=None, to_col=None, num_rows=None, num_cols=None):
        """Zero-based, both ends included: range(0, 0, 2, 1) is A1:B3.
        With a text, the range at that address of this sheet."""
        from vantorhost.model import Range as _R
        if isinstance(from_row, str):
            return Range(self._com_obj.Range(from_row))
        if from_col is None:
            raise TypeError("range() needs a first row and a first column")
        r1, c1 = int(from_row), int(from_col)
        if to_row is None:
            to_row = r1 + (int(num_rows) if num_rows is not None else 1) - 1
        if to_col is None:
            to_col = c1 + (int(num_cols) if num_cols is not None else 1) - 1
        r2, c2 = int(to_row), int(to_col)
        if min(r1, c1, r2, c2) < 0:
            raise ValueError(f"range({from_row}, {from_col}, {to_row}, {to_col}) is not a range of the sheet")
        # corners given the wrong way round span the same block, as in Excel
        r1, r2 = min(r1, r2), max(r1, r2)
        c1, c2 = min(c1, c2), max(c1, c2)
        return Range(_R(self._com_obj, [(r1 + 1, c1 + 1, r2 + 1, c2 + 1)]))

    def cell(self, row, col):
        return self.range(row, col, row, col)

    def at(self, address):
        return Range(self._com_obj.Range(address))

    def __getitem__(self, key):
        if isinstance(key, tuple):
            return self.cell(*key)
        return self.at(key)

    def __setitem__(self, key, value):
        self[key].value = value

    @property
    def used_range(self):
        return Range(self._com_obj.UsedRange)

    def activate(self):
        self._com_obj.Activate()

    def calculate(self):
        pass

    def to_com(self, lib=None):
        return self._com_obj


def _to_host(value):
    """A stored cell value as the host gives it: numbers as float, dates as
    serial numbers, errors as CellError."""
    if value is None or isinstance(value, (str, bool, float, CellError)):
        return value
    if isinstance(value, int):
        return float(value)
    if isinstance(value, (_dt.datetime, _dt.date)):
        from vantorhost.model import excel_serial
        return excel_serial(value)
    return value


class Range(_PassThrough):
    """A host range. `Range("A1:B3")` refers to the active sheet; a sheet
    name ("Sheet2!A1") or book ("[Book1]Sheet2!A1") may be given."""

    def __init__(self, address):
        from vantorhost.model import Range as _R
        if isinstance(address, _R):
            com = address
        elif isinstance(address, Range):
            com = address._com_obj
        else:
            com = _model_app()._resolve(str(address))
        object.__setattr__(self, "_com_obj", com)

    def __repr__(self):
        return f"<xloil Range {self.address()}>"

    def __eq__(self, other):
        return isinstance(other, Range) and other._com_obj == self._com_obj

    def __hash__(self):
        return hash(self._com_obj)

    @property
    def value(self):
        """One value for a single cell; a 2-D numpy array (object) for a block."""
        com = self._com_obj
        r1, c1, r2, c2 = com._first()
        cells = com._sheet._cells
        if r1 == r2 and c1 == c2:
            cell = cells.get((r1, c1))
            return _to_host(cell.value if cell else None)
        import numpy as np
        out = np.empty((r2 - r1 + 1, c2 - c1 + 1), dtype=object)
        if (r2 - r1 + 1) * (c2 - c1 + 1) <= len(cells):  # walk the block, or the filled cells
            get = cells.get
            for r in range(r1, r2 + 1):
                for c in range(c1, c2 + 1):
                    cell = get((r, c))
                    if cell is not None:
                        out[r - r1, c - c1] = _to_host(cell.value)
            return out
        for (r, c), cell in cells.items():
            if r1 <= r <= r2 and c1 <= c <= c2:
                out[r - r1, c - c1] = _to_host(cell.value)
        return out

    @value.setter
    def value(self, val):
        self.set(val)

    def set(self, val):
        """A scalar fills the range; a 2-D list or array is written from the
        top-left cell (a 1-D one as a row)."""
        from vantorhost import sheets as M
        com = self._com_obj
        r1, c1, _, _ = com._first()
        if M._is_table(val):
            rows = M._rows_of(val)
            width = max((len(r) for r in rows), default=0)
            if rows and width:
                M.Range(com._sheet, [(r1, c1, r1 + len(rows) - 1, c1 + width - 1)])._write(rows, parse=True)
            return
        com._write(val, parse=True)

    def clear(self):
        self._com_obj.ClearContents()

    @property
    def formula(self):
        return self._com_obj.Formula

    @formula.setter
    def formula(self, text):
        self._com_obj.Formula = text

    def address(self, local=False):
        com = self._com_obj
        text = com._address(False, False)
        if local:
            return text
        return f"{_addr.quote_sheet(com._sheet._name)}!{text}"

    @property
    def bounds(self):
        r1, c1, r2, c2 = self._com_obj._first()
        return (r1 - 1, c1 - 1, r2 - 1, c2 - 1)

    @property
    def shape(self):
        r1, c1, r2, c2 = self._com_obj._first()
        return (r2 - r1 + 1, c2 - c1 + 1)

    @property
    def nrows(self):
        return self.shape[0]

    @property
    def ncols(self):
        return self.shape[1]

    @property
    def sheet(self):
        return Worksheet(self._com_obj._sheet)

    @property
    def parent(self):
        return self.sheet

    def cell(self, row, col):
        r1, c1, _, _ = self._com_obj._first()
        from vantorhost.model import Range as _R
        return Range(_R(self._com_obj._sheet, [(r1 + row, c1 + col) * 2]))

    def range(self, from_row, from_col, to_row=None, to_col=None, num_rows=None, num_cols=None):
        r1, c1, _, _ = self._com_obj._first()
        ws = Worksheet(self._com_obj._sheet)
        tr = None if to_row is None else to_row + r1 - 1
        tc = None if to_col is None else to_col + c1 - 1
        return ws.range(from_row + r1 - 1, from_col + c1 - 1, tr, tc, num_rows, num_cols)

    def __getitem__(self, key):
        if isinstance(key, tuple):
            return self.cell(*key)
        raise TypeError("index a range with (row, col)")

    def trim(self):
        com = self._com_obj
        r1, c1, r2, c2 = com._first()
        filled = [(r, c) for (r, c), cell in com._sheet._cells.items()
                  if r1 <= r <= r2 and c1 <= c <= c2 and not cell.empty()]
        if not filled:
            return self.cell(0, 0)
        from vantorhost.model import Range as _R
        return Range(_R(com._sheet, [(r1, c1, max(r for r, _ in filled), max(c for _, c in filled))]))

    def to_com(self, lib=None):
        return self._com_obj


def app():
    """The Excel application (xloil wrapper: `open`, `workbooks`; other
    members such as InputBox, Selection, StatusBar go to Excel's object)."""
    return Application()


def active_workbook():
    wb = _model_app().ActiveWorkbook
    return Workbook(wb) if wb is not None else None


def active_worksheet():
    ws = _model_app().ActiveSheet
    return Worksheet(ws) if ws is not None else None


def active_cell():
    cell = _model_app().ActiveCell
    return Range(cell) if cell is not None else None


def workbooks():
    return _Workbooks(_model_app())


# --------------------------------------------------------------------------
# the calling cell

# Context variables, not thread locals: the runner evaluates asynchronous formulas
# side by side as tasks of one event loop, and each task keeps the calling cell (and
# the list its log lines go to) of the formula that started it.
_caller = contextvars.ContextVar("xloil_caller", default=None)
_log_sink = contextvars.ContextVar("xloil_log_sink", default=None)


class Caller:
    """The cell whose formula is being evaluated (set by the host runner)."""

    def __init__(self):
        rng = _caller.get()
        if rng is None:
            raise RuntimeError("Caller() is only known while the host evaluates a formula")
        if not isinstance(rng, Range):  # the runner's cell, made into a range when asked for
            rng = rng()
        self._range = rng

    def address(self, style="a1", local=False):
        com = self._range._com_obj
        text = com._address(False, False)
        if style.lower() == "rc":
            r1, c1, _, _ = com._first()
            text = f"R{r1}C{c1}"
        if local:
            return text
        return f"[{com._sheet._wb.Name}]{com._sheet._name}!{text}"

    @property
    def range(self):
        return self._range

    @property
    def sheet(self):
        return self._range.sheet

    @property
    def sheet_name(self):
        return self._range._com_obj._sheet._name

    @property
    def workbook(self):
        return self._range._com_obj._sheet._wb.Name

    def __str__(self):
        return self.address()


@contextlib.contextmanager
def _calling(rng):
    """Make `rng` the calling cell while the block runs (used by the runner)."""
    if not isinstance(rng, Range):
        rng = Range(rng)
    token = _caller.set(rng)
    try:
        yield rng
    finally:
        _caller.reset(token)


@contextlib.contextmanager
def _logging_into(lines):
    """Besides the host log, append every log line written while the block runs
    (and by the tasks it starts) to `lines` (used by the runner)."""
    token = _log_sink.set(lines)
    try:
        yield lines
    finally:
        _log_sink.reset(token)


_async_loop = None


def get_async_loop():
    """The event loop the host runs asynchronous functions on."""
    import asyncio
    if _async_loop is not None:
        return _async_loop
    try:
        return asyncio.get_running_loop()
    except RuntimeError:
        return asyncio.get_event_loop_policy().get_event_loop()


def __getattr__(name):
    if name.startswith("__"):
        raise AttributeError(name)
    raise AttributeError(f"the stand-in module xloil lacks {name!r} (add it to standins/xloil/__init__.py)")
