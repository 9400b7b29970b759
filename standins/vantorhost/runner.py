"""The host runner: evaluate a workbook's formulas with the add-in loaded.

    python -m vantorhost WORKBOOK.xlsx [--out OUT.xlsx] [--entry vantorui.py]
                         [--dialog KEY] [--command NAME] [--timeout S] [--strict]
    python -m vantorhost --list [--markdown]

Opens the workbook as the active workbook of the stand-in Excel, loads the
entry script, runs a ribbon command or opens a dialog when asked, then
evaluates every formula cell that is one call of a published worksheet
function, writes the values and spills back and saves a copy (never the
source). Each evaluated cell of the copy holds its value, with the formula
(and the reason of an error, the chart page it opened) in its comment; chart
pages and pictures are saved in the folder `<copy>.pages` beside the copy.
"""
from __future__ import annotations

import argparse
import asyncio
import contextlib
import datetime as dt
import importlib.util
import inspect
import io
import os
import re
import shutil
import sys
import threading
import traceback
import urllib.parse
import urllib.request

from . import addr as A
from . import formula as F
from . import script
from .sheets import Range
from .values import CellError, check_formula, excel_serial, native_scalar


class CellProblem(Exception):
    """A formula cell that cannot be evaluated; the text names the cell."""


def _say(*parts, file=None, end="\n"):
    out = file or sys.stdout
    if isinstance(out, _Tee):  # the runner's own lines are not what a function printed
        out = out.under
    print(*parts, file=out, end=end, flush=True)


class EntryMissing(Exception):
    """The entry script cannot be found or imported; the text says what to do."""


def load_entry(path=None):
    """Import the entry script (`vantorui`) and return it as a module: the file
    `path`, else ./vantorui.py, else the one installed with the package."""
    if path is None:
        candidate = os.path.join(os.getcwd(), "vantorui.py")
        if os.path.exists(candidate):
            path = candidate
    if path is None:
        try:
            import vantorui  # installed with the package, or on the module search path
        except ModuleNotFoundError as e:
            if e.name != "vantorui":
                raise
            raise EntryMissing("the entry script vantorui.py is not installed: install the add-in with "
                               "`pip install .` in its folder, or name the script with --entry PATH") from None
        return vantorui
    path = os.path.abspath(path)
    if not os.path.isfile(path):
        raise EntryMissing(f"no entry script at {path}: name an existing vantorui.py with --entry, "
                           "or leave --entry out to use the installed one")
    # the script's own folder is not put on the module search path: the
    # package it imports is the one installed (or the one the search path
    # already names), not whatever lies beside the script
    spec = importlib.util.spec_from_file_location("vantorui", path)
    mod = importlib.util.module_from_spec(spec)
    sys.modules["vantorui"] = mod
    spec.loader.exec_module(mod)
    return mod


WORKBOOK_SUFFIXES = (".xlsx", ".xlsm")


def check_workbook(path):
    """None when `path` can be opened as a workbook, else the one line that says why not."""
    if not os.path.exists(path):
        return f"no such workbook: {path}"
    if os.path.isdir(path):
        return f"{path} is a folder, not a workbook"
    suffix = os.path.splitext(path)[1].lower()
    if suffix not in WORKBOOK_SUFFIXES:
        kind = {".csv": "a CSV text file", ".xls": "an old-format .xls workbook",
                ".ods": "an OpenDocument spreadsheet"}.get(suffix, f"a {suffix or 'suffix-less'} file")
        return (f"{os.path.basename(path)} is {kind}; the runner opens .xlsx workbooks: "
                "open it in a spreadsheet program and save it as an Excel workbook (.xlsx) first")
    return None


def safe_name(text):
    """A plain file name made from a text (a sheet name and cell address)."""
    text = re.sub(r'[\\/:*?"<>|\x00-\x1f]', "_", text).strip(" .")
    return text[:150] or "page"


class PageCatcher:
    """The web browser of a run: every page handed to it while a cell is evaluated
    is saved in the pages folder under the cell's name, so it can be opened after
    the run. A page served once from this machine (plotly's one-shot server) is
    fetched as a browser would; a file is copied; other addresses are only noted."""

    def __init__(self, folder):
        self.folder = folder
        self.cell = None  # the name of the cell being evaluated
        self.pages = []  # (cell name or None, address, saved path or None)
        self._fetches = []
        self._lock = threading.Lock()

    def open(self, url, new=0, autoraise=True):
        url = str(url)
        script._state().browser.append(url)
        cell = self.cell
        path = self._target(cell, ".html")
        entry = [cell, url, None]
        with self._lock:
            self.pages.append(entry)
        if url.startswith(("http://127.0.0.1", "http://localhost")):
            t = threading.Thread(target=self._fetch, args=(url, path, entry), daemon=True)
            self._fetches.append(t)
            t.start()
        else:
            local = urllib.request.url2pathname(urllib.parse.urlparse(url).path) if url.startswith("file:") else url
            if os.path.isfile(local):
                local = os.path.abspath(local)
                if os.path.dirname(local) in (self.folder, os.path.dirname(self.folder)):
                    entry[2] = local  # already beside the copy
                else:
                    os.makedirs(self.folder, exist_ok=True)
                    shutil.copyfile(local, path)
                    entry[2] = path
        return True

    def _target(self, cell, suffix):
        stem = safe_name(cell or "run")
        with self._lock:
            taken = {p[2] for p in self.pages}
        n = 1
        path = os.path.join(self.folder, stem + suffix)
        while path in taken or (n > 1 and os.path.exists(path)):
            n += 1
            path = os.path.join(self.folder, f"{stem} ({n}){suffix}")
        return path

    def _fetch(self, url, path, entry):
        try:
            with urllib.request.urlopen(url, timeout=30) as r:
                body = r.read()
        except OSError:
            return
        os.makedirs(self.folder, exist_ok=True)
        with open(path, "wb") as f:
            f.write(body)
        entry[2] = path

    def settle(self, deadline=30.0):
        """Wait for the pages being fetched (each until the deadline)."""
        while self._fetches:
            self._fetches.pop().join(deadline)

    def of(self, cell):
        return [(url, path) for c, url, path in self.pages if c == cell]

    def install(self):
        import webbrowser
        catcher = self

        class CatchingBrowser(webbrowser.BaseBrowser):
            def open(self, url, new=0, autoraise=True):
                return catcher.open(url, new, autoraise)

        webbrowser.open = self.open
        webbrowser.open_new = lambda url: self.open(url, 1)
        webbrowser.open_new_tab = lambda url: self.open(url, 2)
        webbrowser.get = lambda using=None: CatchingBrowser("vantorhost")


class Runner:
    def __init__(self, source, out=None, timeout=None, echo=True):
        self.source = os.path.abspath(source)
        if out is None:
            stem, _ = os.path.splitext(self.source)
            out = stem + ".out.xlsx"
        self.out = os.path.abspath(out)
        if os.path.realpath(self.out) == os.path.realpath(self.source):
            raise ValueError("the output would overwrite the source workbook; choose another --out")
        if os.path.splitext(self.out)[1].lower() not in WORKBOOK_SUFFIXES:
            raise ValueError(f"the copy is saved as an .xlsx workbook; give --out a name ending in .xlsx "
                             f"(not {os.path.basename(self.out)})")
        self.pages_dir = os.path.splitext(self.out)[0] + ".pages"
        self.timeout = timeout
        self.echo = echo
        self.problems = []  # (cell, text)
        self.problem_keys = {}  # key -> reason
        self.evaluated = 0
        self.left_alone = {}  # key -> why the runner did not evaluate the formula
        self.charts = []  # (cell name, page path)
        self.pictures = []  # (sheet name, coordinate, png path)
        self.notes = {}  # key -> extra lines for the cell's comment
        self.loop = None
        self.functions = {}
        self.unpublished = {}  # formula name -> why the entry script did not publish it
        self.wb = None
        self.browser = PageCatcher(self.pages_dir)

    # -- set-up
    def open(self):
        app = script.reset()
        first = app.ActiveWorkbook
        self.wb = app.Workbooks.Open(self.source)
        if first is not None and first is not self.wb:
            first.Close(SaveChanges=False)
        # the copy is the workbook being worked on: its folder receives what
        # the functions write beside the workbook (chart pages), and a Save
        # writes the copy, never the source; the folder is made now, so that
        # such a function finds it
        os.makedirs(os.path.dirname(self.out), exist_ok=True)
        self.wb._file = self.out
        self.wb._name = os.path.basename(self.out)
        self.wb.Activate()
        return self.wb

    def published(self):
        import xloil
        regs = xloil.registrations()
        return {name.lower(): rec for name, rec in regs.items() if not rec.command}

    # -- evaluation
    def evaluate_all(self):
        import xloil
        self.functions = self.published()
        self.loop = asyncio.new_event_loop()
        xloil._async_loop = self.loop
        pending = {}
        for ws in self.wb._sheets:
            for (r, c), cell in sorted(ws._cells.items()):
                if cell.formula is not None:
                    pending[(ws, r, c)] = cell.formula
        self.pending = pending
        self.waiting = {}  # sheet -> its formula cells not yet evaluated
        for key in pending:
            self.waiting.setdefault(key[0], []).append(key)
        self.done = set()
        self._date_cells = {}  # sheet -> (its change count, {(row, col): serial})
        self._reads = {}  # (sheet, area) -> (change count, value, dates): a range read once serves
        #                   every formula that names it until the sheet changes
        self._cuts = {}  # (sheet, whole column or row) -> (change count, its filled area or None)
        try:
            for key in sorted(pending, key=lambda k: (k[0].Index, k[1], k[2])):
                self._evaluate(key, [])
        finally:
            self.loop.run_until_complete(self.loop.shutdown_asyncgens())
            self.loop.close()
            xloil._async_loop = None

    def _cell_name(self, key):
        ws, r, c = key
        return f"{ws._name}!{A.col_letters(c)}{r}"

    def _evaluate(self, key, stack):
        if key in self.done:
            return
        ws, r, c = key
        name = self._cell_name(key)
        if key in stack:
            raise CellProblem(f"{name}: circular reference through {', '.join(self._cell_name(k) for k in stack)}")
        text = self.pending[key]
        try:
            call = F.parse(text)
        except F.FormulaError as e:
            self.done.add(key)
            called = [n for n in F.called_names(text) if n.lower() in self.functions]
            shape = _call_shape(text)
            if shape is True or (shape and (shape.lower() in self.functions or not _is_builtin_name(shape))):
                self._problem(key, f"malformed formula {text!r}: {e}", _error("#VALUE!"))
                return
            if called:
                # an expression around published calls: the spreadsheet could not
                # recalculate it without the add-in, so its saved value stays
                self.left_alone[key] = (f"not one call of a published function ({', '.join(called)} inside "
                                        "an expression); its saved value is kept")
            else:
                self.left_alone[key] = "left for the spreadsheet program"
            return
        fname, args = call
        rec = self.functions.get(fname.lower())
        if rec is None:
            self.done.add(key)
            why = {k.lower(): v for k, v in self.unpublished.items()}.get(fname.lower())
            if why is not None:
                self._problem(key, f"{fname} is not published ({why})", _error("#NAME?"))
            elif not _is_builtin_name(fname):
                self._problem(key, f"unknown function {fname!r} in {text!r} (not published by the entry script)",
                              _error("#NAME?"))
            else:
                self.left_alone[key] = "left for the spreadsheet program"
            return
        try:
            dates = {}
            values = [self._arg_value(ws, a, stack + [key], dates) for a in args]
        except CellProblem as e:
            self.done.add(key)
            self._problem(key, str(e), _error("#REF!"), named=True)
            return
        self.done.add(key)
        self._call(key, rec, values, dates)

    def _arg_value(self, ws, arg, stack, dates):
        import xloil
        if arg.kind == "empty":
            return None
        if arg.kind != "ref":
            return arg.value
        try:
            book, sheet_name, areas = A.parse(arg.value)
        except A.AddressError as e:
            raise CellProblem(f"{self._cell_name(stack[-1])}: reference {arg.value!r}: {e}") from None
        target = ws
        if sheet_name is not None:
            target = self.wb._find(sheet_name)
            if target is None:
                raise CellProblem(f"{self._cell_name(stack[-1])}: reference {arg.value!r}: "
                                  f"the workbook has no sheet named {sheet_name!r}")
        rng = Range(target, areas[:1])
        r1, c1, r2, c2 = areas[0]
        waiting = self.waiting.get(target)
        if waiting:
            for other in list(waiting):
                if r1 <= other[1] <= r2 and c1 <= other[2] <= c2 and other not in self.done:
                    self._evaluate(other, stack)
            waiting[:] = [k for k in waiting if k not in self.done]
        # a whole column or row is cut to the filled part, as the host's array conversion does
        # (worked out once for each version of the sheet)
        if (r2 - r1 + 1) * (c2 - c1 + 1) > 100000:
            cut = self._cuts.get((target, areas[0]))
            if cut is None or cut[0] != target._version:
                filled = [(r, c) for (r, c), cell in target._cells.items()
                          if r1 <= r <= r2 and c1 <= c <= c2 and not cell.empty()]
                area = (r1, c1, max(max(r for r, _ in filled), r1), max(max(c for _, c in filled), c1)) if filled else None
                cut = self._cuts[(target, areas[0])] = (target._version, area)
            if cut[1] is None:
                return None
            rng = Range(target, [cut[1]])
        area = rng._first()
        hit = self._reads.get((target, area))
        if hit is None or hit[0] != target._version:
            r1, c1, r2, c2 = area
            known = self._dates_of(target)
            if (r2 - r1 + 1) * (c2 - c1 + 1) < len(known):
                inside = ((r, c) for r in range(r1, r2 + 1) for c in range(c1, c2 + 1) if (r, c) in known)
            else:
                inside = (rc for rc in known if r1 <= rc[0] <= r2 and c1 <= rc[1] <= c2)
            found = {known[rc]: target._cells[rc].value for rc in inside}
            value = xloil.Range(rng).value
            if hasattr(value, "flags"):
                # Every formula that names the range gets this one array until the sheet
                # changes, read-only: a function cannot change what the next one reads, and
                # a function may keep what it worked out from the array (a lookup's index)
                # for as long as it is handed the same unchanged array.
                value.flags.writeable = False
            hit = self._reads[(target, area)] = (target._version, value, found)
        dates.update(hit[2])
        return hit[1]

    def _reads_stay(self, ws, before, cells):
        """A formula's own result written outside a range that was read leaves that read
        valid: the ranges of the sheet read at change count `before` that hold none of
        the written cells are taken as read at the sheet's new count (a lookup column
        and its lookup formulas may share a sheet)."""
        if ws._version == before:
            return
        rows = [r for r, _ in cells]
        cols = [c for _, c in cells]
        top, bottom, left, right = min(rows), max(rows), min(cols), max(cols)

        def apart(area):
            r1, c1, r2, c2 = area
            return bottom < r1 or top > r2 or right < c1 or left > c2 or not any(
                r1 <= r <= r2 and c1 <= c <= c2 for r, c in cells)

        for cache in (self._reads, self._cuts):
            for (sheet, area), hit in cache.items():
                if sheet is ws and hit[0] == before and apart(area):
                    cache[(sheet, area)] = (ws._version,) + hit[1:]

    def _dates_of(self, ws):
        """{(row, col): serial} of a sheet's date cells (the host passes dates as serials)."""
        hit = self._date_cells.get(ws)
        if hit is None or hit[0] != ws._version:
            found = {}
            for rc, cell in ws._cells.items():
                if isinstance(cell.value, (dt.date, dt.datetime)):
                    found[rc] = excel_serial(cell.value)
            hit = self._date_cells[ws] = (ws._version, found)
        return hit[1]

    def _call(self, key, rec, values, dates):
        import xloil
        ws, r, c = key
        name = self._cell_name(key)
        fn = rec.fn
        caller = xloil.Range(Range(ws, [(r, c, r, c)]))
        printed = _Tee(sys.stdout, self.echo)
        logged = len(xloil.log.lines)
        self.browser.cell = name
        try:
            with xloil._calling(caller), contextlib.redirect_stdout(printed):
                result = fn(*values)
                if hasattr(result, "__aiter__") or inspect.isawaitable(result):
                    result = self.loop.run_until_complete(self._drive(name, result))
        except Exception as e:
            self._problem(key, _failure_text(rec.name, e, fn, len(values)), _error("#VALUE!"), named=True)
            if os.environ.get("VANTOR_TRACEBACK"):
                traceback.print_exc()
            return
        finally:
            self.browser.settle()
            self.browser.cell = None
        self.evaluated += 1
        for url, path in self.browser.of(name):
            if path is not None:
                self.charts.append((name, path))
                self.notes.setdefault(key, []).append(f"chart page: {path}")
        said = printed.text().strip()
        if not said:
            said = "; ".join(t for lv, t in list(xloil.log.lines)[logged:] if lv in ("error", "warn"))
        self._write(key, result, said, dates)

    async def _drive(self, name, result):
        if inspect.isawaitable(result) and not hasattr(result, "__aiter__"):
            return await result
        last = None
        gen = result.__aiter__()

        async def run():
            nonlocal last
            async for value in gen:
                last = value
                if self.echo:
                    _say(f"  {name} … {_short(value)}")
        try:
            if self.timeout:
                await asyncio.wait_for(run(), self.timeout)
            else:
                await run()
        except asyncio.TimeoutError:
            _say(f"  {name}: stopped after {self.timeout} s; the last value stays")
            if hasattr(gen, "aclose"):
                await gen.aclose()
        return last

    # -- results
    def _write(self, key, result, said="", dates=None):
        """Write a result (one value or a spill) and count each error value it
        holds as a problem, with what the function printed as its reason.
        Numbers that are the serials of dates the call was given are written as
        those dates again (a whole column of a spill, or one value)."""
        ws, r, c = key
        name = self._cell_name(key)
        before = ws._version
        cell = ws._cell(r, c, create=True)
        rows = _as_rows(result)
        if rows is not None and dates:
            rows = _dates_back(rows, dates)
        if rows is None:
            value = self._scalar(key, result)
            if dates and _is_number(value) and value in dates:
                value = dates[value]
            cell.value = value
            self._note_chart(key, value)
            if self.echo:
                _say(f"{name} = {_short(value)}")
            self._reads_stay(ws, before, [(r, c)])
            self._errors_written(key, [((r, c), value)], said)
            return
        if not rows or not rows[0]:
            cell.value = None
            return
        height, width = len(rows), max(len(row) for row in rows)
        for i in range(height):
            for j in range(width):
                if i == 0 and j == 0:
                    continue
                other = ws._cells.get((r + i, c + j))
                if other is not None and not other.empty():
                    self._problem(key, f"the {height}x{width} result would spill over "
                                       f"{A.col_letters(c + j)}{r + i}, which is not empty: clear that cell "
                                       "or move the formula", _error("#SPILL!"), named=True)
                    return
        written = []
        for i, row in enumerate(rows):
            for j in range(width):
                v = row[j] if j < len(row) else None
                # a missing value (NaN) inside a table stays an empty cell
                v = None if isinstance(v, float) and v != v else self._scalar(key, v)
                target = cell if (i, j) == (0, 0) else ws._cell(r + i, c + j, create=True)
                target.value = v
                written.append(((r + i, c + j), v))
        if self.echo:
            _say(f"{name} = {height}x{width} array spilled from {A.col_letters(c)}{r}")
        self._reads_stay(ws, before, [rc for rc, _ in written])
        self._errors_written(key, written, said)

    def _errors_written(self, key, written, said):
        ws = key[0]
        fname = None
        for (r, c), v in written:
            text = _error_text(v)
            if text is None:
                continue
            fname = fname or F.parse(self.pending[key])[0]
            where = f"{ws._name}!{A.col_letters(c)}{r}"
            if said:
                reason = f"{fname} gave {text}: {said}"
            elif text == "#NUM!" and not isinstance(v, CellError):
                reason = f"{fname} gave a value that is not a number (NaN)"
            else:
                reason = f"{fname} gave {text}"
            if (r, c) != key[1:]:
                reason = f"{reason} (spilled from {self._cell_name(key)})"
            self._problem((ws, r, c), f"{where}: {reason}", None, named=True)

    def _scalar(self, key, value):
        if type(value) in _PLAIN and value == value:  # the common cell values, NaN aside
            return value
        value = native_scalar(value)
        if value is None or isinstance(value, (str, bool, int, float, dt.datetime, dt.date, CellError)):
            if isinstance(value, float) and value != value:
                return _error("#NUM!")
            if isinstance(value, dt.datetime) and value.tzinfo is not None:
                return value.replace(tzinfo=None)
            return value
        if _is_picture(value):
            return self._picture(key, value)
        if hasattr(value, "savefig"):
            return self._picture(key, value)
        return str(value)

    def _picture(self, key, picture):
        ws, r, c = key
        os.makedirs(self.pages_dir, exist_ok=True)
        coord = f"{A.col_letters(c)}{r}"
        path = os.path.join(self.pages_dir, safe_name(f"{ws._name}!{coord}") + ".png")
        if hasattr(picture, "savefig"):
            picture.savefig(path)
        else:
            picture.save(path, format="PNG")
        self.pictures.append((ws._name, coord, path))
        self.notes.setdefault(key, []).append(f"picture: {path}")
        return f"[picture] {path}"

    def _note_chart(self, key, value):
        if isinstance(value, str) and value.lower().endswith((".html", ".htm")) and os.path.exists(value):
            path = os.path.abspath(value)
            if (self._cell_name(key), path) in self.charts:
                return
            self.charts.append((self._cell_name(key), path))
            self.notes.setdefault(key, []).append(f"chart page: {path}")

    def _problem(self, key, text, value, named=False):
        name = self._cell_name(key)
        message = text if text.startswith(name) else f"{name}: {text}"
        self.problems.append((name, message))
        self.problem_keys[key] = message[len(name) + 2:]
        _say(message, file=sys.stderr)
        if value is not None:
            ws, r, c = key
            ws._cell(r, c, create=True).value = value

    # -- output
    def save(self):
        from openpyxl.comments import Comment
        from . import xlsx
        xwb = xlsx.save_workbook(self.wb, self.out, source=self.source)
        for key, text in self.pending.items():
            ws, r, c = key
            if ws._name not in xwb.sheetnames or key not in self.done:
                continue
            xc = xwb[ws._name].cell(row=r, column=c)
            lines = None
            why = self.left_alone.get(key)
            if why is None:
                lines = [f"formula: {text}"]
            elif "saved value" in why:
                lines = [f"formula (left alone: {why}): {text}"]
            if lines is None:
                continue
            value = ws._cells[(r, c)].value
            xc.value = xlsx._cell_out(value)
            if key in self.problem_keys:
                lines.append(f"error: {self.problem_keys[key]}")
            lines += self.notes.get(key, [])
            xc.comment = _comment(Comment, "\n".join(lines))
        for key, reason in self.problem_keys.items():  # spilled error cells
            ws, r, c = key
            if key not in self.pending and ws._name in xwb.sheetnames:
                xwb[ws._name].cell(row=r, column=c).comment = _comment(Comment, f"error: {reason}")
        _date_formats(self.wb, xwb)
        if self.pictures:
            from openpyxl.drawing.image import Image as XImage
            for sheet, coord, path in self.pictures:
                if sheet in xwb.sheetnames:
                    img = XImage(path)
                    xwb[sheet].add_image(img, coord)
        xwb.save(self.out)
        return self.out


def _comment(cls, text):
    box = cls(text, "vantorhost")
    box.width = 360
    box.height = min(60 + 18 * text.count("\n") + len(text) // 3, 600)
    return box


_DATE_FORMAT = "yyyy-mm-dd"
_DATETIME_FORMAT = "yyyy-mm-dd hh:mm:ss"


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


class _Tee(io.TextIOBase):
    """What a function prints during its call: kept, and passed on to `echo`."""

    def __init__(self, under, echo):
        self.under = under
        self._echo = under if echo else None
        self._parts = []
        self._size = 0

    def writable(self):
        return True

    def write(self, text):
        if self._size < 100_000:
            self._parts.append(text)
            self._size += len(text)
        if self._echo is not None:
            self._echo.write(text)
        return len(text)

    def flush(self):
        if self._echo is not None:
            self._echo.flush()

    def text(self):
        lines = [ln.strip() for ln in "".join(self._parts).splitlines() if ln.strip()]
        return " / ".join(lines)[:1000]


_ERROR_TEXTS = {e.value for e in CellError} | {"#SPILL!", "#VALUE", "#N/A!", "#CALC!"}


def _error_text(value):
    """The error a written value stands for (a CellError or an error text), or None."""
    if isinstance(value, CellError):
        return value.value
    if isinstance(value, str) and value.strip() in _ERROR_TEXTS:
        return value.strip()
    return None


def _failure_text(fname, exc, fn, given):
    """The reason of a failed call, worded for the person who wrote the formula."""
    text = str(exc)
    if isinstance(exc, TypeError) and re.search(r"positional argument|takes (at most|from|exactly|no)|"
                                                r"required (positional )?argument", text):
        expected = _arity_of(fn)
        if expected:
            return f"{fname} takes {expected}; the formula gives {given}"
    if text.startswith(f"{fname} "):  # the entry script's own refusal names the formula already
        return text
    return f"{fname} raised {type(exc).__name__}: {text}"


def _arity_of(fn):
    """'2 to 5 arguments (a, b[, c, d, e])' for a published function, or None."""
    target = getattr(fn, "arity", None)
    if callable(target):
        return target()
    try:
        params = [p for p in inspect.signature(fn).parameters.values()]
    except (TypeError, ValueError):
        return None
    if any(p.kind == p.VAR_POSITIONAL for p in params):
        return None
    need = [p.name for p in params if p.default is p.empty]
    opt = [p.name for p in params if p.default is not p.empty]
    count = f"{len(need)}" if not opt else f"{len(need)} to {len(need) + len(opt)}"
    names = ", ".join(need) + (f"[, {', '.join(opt)}]" if opt else "")
    return f"{count} argument{'s' if len(need) + len(opt) != 1 else ''} ({names})"


_BUILTIN_HINT = set("SUM AVERAGE IF MIN MAX COUNT COUNTA VLOOKUP HLOOKUP INDEX MATCH TODAY NOW".split())


def _is_builtin_name(name):
    """Excel's own functions are written in capitals (SUM, T.TEST, LOG10)."""
    return name.upper() == name or name.upper() in _BUILTIN_HINT


def _error(text):
    import xloil
    for e in xloil.CellError:
        if e.value == text:
            return e
    return text




def _call_shape(text):
    """The name of a formula text meant as one call, =NAME(...); True when the text
    cannot be read at all (unbalanced quotes or brackets); None for an expression."""
    try:
        check_formula(text)
    except Exception:
        return True
    m = re.match(r"\s*=\s*@?\s*([A-Za-z_\u4e00-\u9fff][\w.\u4e00-\u9fff]*)\s*\(", text)
    if not m:
        return None
    depth, in_text = 0, False
    for i in range(m.end() - 1, len(text)):
        ch = text[i]
        if ch == '"':
            in_text = not in_text
        elif not in_text and ch == "(":
            depth += 1
        elif not in_text and ch == ")":
            depth -= 1
            if depth == 0:
                return F.strip_prefixes(m.group(1)) if text[i + 1:].strip() == "" else None
    return True


_PLAIN = {str, int, float, bool, type(None), dt.date}


def _is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def _dates_back(rows, dates):
    """The columns of a spill whose numbers are all serials of the call's dates, as dates."""
    width = max(len(r) for r in rows)
    for j in range(width):
        column = [row[j] for row in rows if j < len(row)]
        numbers = [native_scalar(v) for v in column if _is_number(native_scalar(v))]
        if numbers and all(v in dates for v in numbers):
            for row in rows:
                if j < len(row) and _is_number(native_scalar(row[j])):
                    row[j] = dates[native_scalar(row[j])]
    return rows


def _is_picture(value):
    try:
        from PIL import Image
        return isinstance(value, Image.Image)
    except ImportError:  # pragma: no cover
        return False


def _as_rows(result):
    """A result that spills, as a list of rows; None for one value."""
    try:
        import pandas as pd
        if isinstance(result, pd.DataFrame):
            frame = result
            # as objects: a column of dates gives time stamps, not nanosecond counts
            rows = [list(frame.columns)] + frame.astype(object).values.tolist()
            if not isinstance(frame.index, pd.RangeIndex):
                rows = [[frame.index.name or ""] + rows[0]] + [[i] + r for i, r in zip(frame.index, rows[1:])]
            return rows
        if isinstance(result, pd.Series):
            return [[v] for v in result.tolist()]
    except ImportError:  # pragma: no cover
        pass
    try:
        import numpy as np
        if isinstance(result, np.ndarray):
            if result.ndim == 0:
                return None
            if result.dtype.kind == "M":  # dates: to the microsecond, as the runtime's datetimes
                result = result.astype("datetime64[us]")
            result = result.tolist()
    except ImportError:  # pragma: no cover
        pass
    if isinstance(result, (list, tuple)):
        if not result:
            return []
        if all(isinstance(r, (list, tuple)) for r in result):
            rows = [list(r) for r in result]
        else:
            rows = [[v] for v in result]  # a flat list spills down a column
        return rows
    return None


def _short(value, limit=120):
    import xloil
    text = str(value) if isinstance(value, (str, xloil.CellError)) else repr(value)
    text = text.replace("\n", " ")
    return text if len(text) <= limit else text[:limit - 1] + "…"


def main(argv=None):
    p = argparse.ArgumentParser(prog="python -m vantorhost", description=__doc__.split("\n\n")[0])
    p.add_argument("workbook", nargs="?", help="the .xlsx workbook to evaluate")
    p.add_argument("--list", action="store_true",
                   help="list the published functions, commands and ribbon callbacks, and what was skipped")
    p.add_argument("--markdown", action="store_true",
                   help="with --list: print the table of published formulas (name, arguments, result) "
                        "as Markdown, as the README shows it")
    p.add_argument("--out", help="where to save the evaluated copy (default: WORKBOOK.out.xlsx); "
                                 "chart pages and pictures go to the folder OUT.pages beside it")
    p.add_argument("--entry", help="the entry script (default: ./vantorui.py, else the one installed "
                                   "with the add-in)")
    p.add_argument("--dialog", metavar="KEY", help="open the chart or tool dialog of KEY first")
    p.add_argument("--command", metavar="NAME", action="append", default=[],
                   help="run a ribbon command or workbook command first (may repeat)")
    p.add_argument("--timeout", type=float, default=120.0,
                   help="stop an asynchronous formula after this many seconds, keeping its last value "
                        "(default 120; 0 waits for ever)")
    p.add_argument("--strict", action="store_true", help="exit with status 1 when any formula failed")
    p.add_argument("--quiet", action="store_true", help="print only problems and the summary")
    args = p.parse_args(argv)

    if args.list:
        return _list(args.entry, args.markdown)
    if not args.workbook:
        p.error("a workbook is needed (or --list)")
    why = check_workbook(args.workbook)
    if why:
        _say(f"vantorhost: {why}", file=sys.stderr)
        return 2
    try:
        runner = Runner(args.workbook, args.out, args.timeout or None, echo=not args.quiet)
        runner.open()
    except Exception as e:
        _say(f"vantorhost: cannot open {args.workbook}: {e}", file=sys.stderr)
        return 2
    import xloil
    try:
        entry = _prepare(args.entry, runner.browser)
    except EntryMissing as e:
        _say(f"vantorhost: {e}", file=sys.stderr)
        return 2
    for name, reason in getattr(entry, "SKIPPED", {}).items():
        _say(f"vantorhost: vantorpy.{name} not loaded: {reason}", file=sys.stderr)
    runner.unpublished = dict(getattr(entry, "UNPUBLISHED", {}))
    xloil.log.echo = not args.quiet
    published = runner.published()
    _say(f"vantorhost: {len(published)} worksheet functions published")

    ui = _UiReport()
    for name in args.command:
        _say(f"vantorhost: running command {name}")
        try:
            entry.press(name)
        except Exception as e:
            _say(f"vantorhost: command {name} failed: {type(e).__name__}: {e}", file=sys.stderr)
            return 1
    if args.dialog:
        _say(f"vantorhost: opening dialog {args.dialog}")
        try:
            entry.open_dialog(args.dialog)
        except Exception as e:
            _say(f"vantorhost: dialog {args.dialog} failed: {type(e).__name__}: {e}", file=sys.stderr)
            return 1

    ui.show()
    runner.evaluate_all()
    ui.show()
    try:
        out = runner.save()
    except OSError as e:
        _say(f"vantorhost: cannot save the copy {runner.out}: {e}", file=sys.stderr)
        return 2
    for cell, page in runner.charts:
        _say(f"chart page of {cell}: {page}")
    for cell, url, path in runner.browser.pages:
        if path is None and not url.startswith(("http://127.0.0.1", "http://localhost")):
            _say(f"opened in the browser{' by ' + cell if cell else ''}: {url}")
        elif path is None:
            _say(f"vantorhost: {cell or 'the run'} opened a local page that could not be read", file=sys.stderr)
    for sheet, coord, path in runner.pictures:
        _say(f"picture at {sheet}!{coord}: {path}")
    alone = len(runner.left_alone)
    kept = sum(1 for why in runner.left_alone.values() if "saved value" in why)
    _say(f"vantorhost: {runner.evaluated} formulas evaluated, {alone} other formulas left alone"
         + (f" ({kept} of them keep their saved value)" if kept else "")
         + f", {len(runner.problems)} problems; saved {out}")
    if args.strict and runner.problems:
        return 1
    return 0


def _prepare(entry_path, browser):
    """What a run and a listing both do before the entry script is loaded, so that
    both publish the same formulas: the host's folders and the recording browser."""
    _default_appdata()
    browser.install()
    return load_entry(entry_path)


def _list(entry_path, markdown=False):
    import tempfile
    import xloil
    script.reset()
    try:
        entry = _prepare(entry_path, PageCatcher(os.path.join(tempfile.gettempdir(), "vantorhost.pages")))
    except EntryMissing as e:
        _say(f"vantorhost: {e}", file=sys.stderr)
        return 2
    if markdown:
        table = getattr(entry, "formula_table", None)
        if table is None:
            _say("vantorhost: the entry script has no formula_table()", file=sys.stderr)
            return 2
        _say(markdown_table(table()), end="")
        return 0
    regs = xloil.registrations()
    for name in sorted(n for n, r in regs.items() if not r.command):
        kind = "async " if regs[name].is_async else ""
        _say(f"function {kind}{name}")
    for name in sorted(n for n, r in regs.items() if r.command):
        _say(f"command  {name}")
    for name in sorted(getattr(entry, "RIBBON", {})):
        _say(f"ribbon   {name}")
    for name, why in sorted(getattr(entry, "UNPUBLISHED", {}).items()):
        _say(f"not published {name}: {why}")
    for name, why in sorted(getattr(entry, "SKIPPED", {}).items()):
        _say(f"not loaded vantorpy.{name}: {why}")
    return 0


def markdown_table(rows):
    """The published formulas as a Markdown table: rows of (name, [argument texts], result text)."""
    def cell(text):
        return str(text).replace("|", "\\|").replace("\n", " ")

    out = ["| Formula | Arguments, in order | Result |", "| --- | --- | --- |"]
    for name, arguments, result in rows:
        out.append(f"| `{name}` | {cell(', '.join(arguments)) or '—'} | {cell(result)} |")
    return "\n".join(out) + "\n"


class _UiReport:
    """Message boxes shown and status texts set, so a run shows what a user saw."""

    def __init__(self):
        self.seen = {"messages": 0, "status": 0}

    def show(self):
        st = script.STATE
        for m in self._new(st.messages, "messages"):
            _say(f"message box [{m.get('title') or ''}]: {m.get('text')}")
        for text in self._new(st.status, "status"):
            _say(f"status: {text}")

    def _new(self, records, kind):
        total = getattr(records, "total", len(records))
        fresh = total - self.seen[kind]
        self.seen[kind] = total
        return list(records[-fresh:]) if fresh > 0 else []


def _default_appdata():
    """Windows always names the user's application-data folder; here the host supplies
    one (~/.config) when the environment does not, so the settings have a home."""
    if not any(k.upper() == "APPDATA" for k in os.environ):
        os.environ["APPDATA"] = os.path.join(os.path.expanduser("~"), ".config")
        _say(f"vantorhost: APPDATA not set; using {os.environ['APPDATA']}", file=sys.stderr)


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
