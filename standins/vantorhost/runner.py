"""The host runner: evaluate a workbook's formulas with the add-in loaded.

    python -m vantorhost WORKBOOK.xlsx [--out OUT.xlsx] [--entry vantorui.py]
                         [--dialog KEY] [--command NAME] [--timeout S] [--strict]

Opens the workbook as the active workbook of the stand-in Excel, loads the
entry script, runs a ribbon command or opens a dialog when asked, then
evaluates every formula cell that calls a published worksheet function,
writes the values and spills back and saves a copy (never the source).
"""
from __future__ import annotations

import argparse
import asyncio
import datetime as dt
import importlib.util
import inspect
import os
import sys
import traceback

from . import addr as A
from . import formula as F
from . import model as M
from . import script


class CellProblem(Exception):
    """A formula cell that cannot be evaluated; the text names the cell."""


def _say(*parts, file=None):
    print(*parts, file=file or sys.stdout, flush=True)


def load_entry(path=None):
    """Import the entry script (`vantorui`) and return it as a module."""
    if path is None:
        for candidate in (os.path.join(os.getcwd(), "vantorui.py"),):
            if os.path.exists(candidate):
                path = candidate
                break
    if path is None:
        import vantorui  # on the module search path
        return vantorui
    # the script's own folder is not put on the module search path: the
    # package it imports is the one installed (or the one the search path
    # already names), not whatever lies beside the script
    path = os.path.abspath(path)
    spec = importlib.util.spec_from_file_location("vantorui", path)
    mod = importlib.util.module_from_spec(spec)
    sys.modules["vantorui"] = mod
    spec.loader.exec_module(mod)
    return mod


class Runner:
    def __init__(self, source, out=None, timeout=None, echo=True):
        self.source = os.path.abspath(source)
        if out is None:
            stem, _ = os.path.splitext(self.source)
            out = stem + ".out.xlsx"
        self.out = os.path.abspath(out)
        if os.path.realpath(self.out) == os.path.realpath(self.source):
            raise ValueError("the output would overwrite the source workbook; choose another --out")
        self.timeout = timeout
        self.echo = echo
        self.problems = []  # (cell, text)
        self.problem_keys = set()
        self.evaluated = 0
        self.charts = []
        self.pictures = []  # (sheet name, coordinate, png path)
        self.loop = None
        self.functions = {}
        self.unpublished = {}  # formula name -> why the entry script did not publish it
        self.wb = None

    # -- set-up
    def open(self):
        app = script.reset()
        first = app.ActiveWorkbook
        self.wb = app.Workbooks.Open(self.source)
        if first is not None and first is not self.wb:
            first.Close(SaveChanges=False)
        # the copy is the workbook being worked on: its folder receives what
        # the functions write beside the workbook (chart pages), and a Save
        # writes the copy, never the source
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
        self.done = set()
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
            called = [n for n in F.called_names(text) if n.lower() in self.functions or not n.isupper()]
            if called:
                self._problem(key, f"malformed formula {text!r}: {e}", _error("#VALUE!"))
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
            return
        try:
            values = [self._arg_value(ws, a, stack + [key]) for a in args]
        except CellProblem as e:
            self.done.add(key)
            self._problem(key, str(e), _error("#REF!"), named=True)
            return
        self.done.add(key)
        self._call(key, rec, values)

    def _arg_value(self, ws, arg, stack):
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
        rng = M.Range(target, areas[:1])
        r1, c1, r2, c2 = areas[0]
        for other in list(self.pending):
            ows, orow, ocol = other
            if ows is target and r1 <= orow <= r2 and c1 <= ocol <= c2 and other not in self.done:
                self._evaluate(other, stack)
        # a whole column or row is cut to the filled part, as the host's array conversion does
        if (r2 - r1 + 1) * (c2 - c1 + 1) > 100000:
            filled = [(r, c) for (r, c), cell in target._cells.items()
                      if r1 <= r <= r2 and c1 <= c <= c2 and not cell.empty()]
            if not filled:
                return None
            rng = M.Range(target, [(r1, c1, max(max(r for r, _ in filled), r1), max(max(c for _, c in filled), c1))])
        return xloil.Range(rng).value

    def _call(self, key, rec, values):
        import xloil
        ws, r, c = key
        name = self._cell_name(key)
        fn = rec.fn
        caller = xloil.Range(M.Range(ws, [(r, c, r, c)]))
        try:
            with xloil._calling(caller):
                result = fn(*values)
                if hasattr(result, "__aiter__") or inspect.isawaitable(result):
                    result = self.loop.run_until_complete(self._drive(name, result))
        except Exception as e:
            self._problem(key, f"{rec.name} raised {type(e).__name__}: {e}", _error("#VALUE!"), named=True)
            if os.environ.get("VANTOR_TRACEBACK"):
                traceback.print_exc()
            return
        self.evaluated += 1
        self._write(key, result)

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
    def _write(self, key, result):
        ws, r, c = key
        name = self._cell_name(key)
        cell = ws._cell(r, c, create=True)
        rows = _as_rows(result)
        if rows is None:
            value = self._scalar(key, result)
            cell.value = value
            self._note_chart(value)
            if self.echo:
                _say(f"{name} = {_short(value)}")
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
                    cell.value = _error("#SPILL!")
                    self._problem(key, f"the {height}x{width} result would spill over "
                                       f"{A.col_letters(c + j)}{r + i}, which is not empty", None, named=True)
                    return
        for i, row in enumerate(rows):
            for j in range(width):
                v = self._scalar(key, row[j] if j < len(row) else None)
                target = cell if (i, j) == (0, 0) else ws._cell(r + i, c + j, create=True)
                target.value = v
        if self.echo:
            _say(f"{name} = {height}x{width} array spilled from {A.col_letters(c)}{r}")

    def _scalar(self, key, value):
        import xloil
        value = M.native_scalar(value)
        if value is None or isinstance(value, (str, bool, int, float, dt.datetime, dt.date, xloil.CellError)):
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
        folder = os.path.splitext(self.out)[0] + "_pictures"
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, f"{ws._name}_{A.col_letters(c)}{r}.png")
        if hasattr(picture, "savefig"):
            picture.savefig(path)
        else:
            picture.save(path, format="PNG")
        self.pictures.append((ws._name, f"{A.col_letters(c)}{r}", path))
        return f"[picture] {path}"

    def _note_chart(self, value):
        if isinstance(value, str) and value.lower().endswith((".html", ".htm")) and os.path.exists(value):
            self.charts.append(os.path.abspath(value))

    def _problem(self, key, text, value, named=False):
        name = self._cell_name(key)
        message = text if text.startswith(name) else f"{name}: {text}"
        self.problems.append((name, message))
        self.problem_keys.add(key)
        _say(message, file=sys.stderr)
        if value is not None:
            ws, r, c = key
            ws._cell(r, c, create=True).value = value

    # -- output
    def save(self):
        from . import xlsx
        from openpyxl.comments import Comment
        xwb = xlsx.save_workbook(self.wb, self.out, source=self.source)
        for (ws, r, c), text in self.pending.items():
            if ws._name in xwb.sheetnames and (ws, r, c) in self.done:
                xc = xwb[ws._name].cell(row=r, column=c)
                if self._was_published(text) or (ws, r, c) in self.problem_keys:
                    value = ws._cells[(r, c)].value
                    xc.value = xlsx._cell_out(value)
                    xc.comment = Comment(f"formula: {text}", "vantorhost")
        if self.pictures:
            from openpyxl.drawing.image import Image as XImage
            for sheet, coord, path in self.pictures:
                if sheet in xwb.sheetnames:
                    img = XImage(path)
                    xwb[sheet].add_image(img, coord)
        xwb.save(self.out)
        return self.out

    def _was_published(self, text):
        try:
            name, _ = F.parse(text)
        except F.FormulaError:
            return False
        return name.lower() in self.functions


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
            rows = [list(frame.columns)] + frame.values.tolist()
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
    p.add_argument("--out", help="where to save the evaluated copy (default: WORKBOOK.out.xlsx)")
    p.add_argument("--entry", help="the entry script (default: ./vantorui.py or the module vantorui)")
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
        return _list(args.entry)
    if not args.workbook:
        p.error("a workbook is needed (or --list)")
    if not os.path.exists(args.workbook):
        _say(f"vantorhost: no such workbook: {args.workbook}", file=sys.stderr)
        return 2
    try:
        runner = Runner(args.workbook, args.out, args.timeout or None, echo=not args.quiet)
        runner.open()
    except Exception as e:
        _say(f"vantorhost: cannot open {args.workbook}: {e}", file=sys.stderr)
        return 2
    import xloil
    _patch_browser()
    _default_appdata()

    entry = load_entry(args.entry)
    for name, reason in getattr(entry, "SKIPPED", {}).items():
        _say(f"vantorhost: vantorpy.{name} not loaded: {reason}", file=sys.stderr)
    runner.unpublished = dict(getattr(entry, "UNPUBLISHED", {}))
    xloil.log.echo = not args.quiet
    published = runner.published()
    _say(f"vantorhost: {len(published)} worksheet functions published")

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

    _report_ui(0)
    seen = len(script.STATE.messages), len(script.STATE.status)
    runner.evaluate_all()
    _report_ui(*seen)
    out = runner.save()
    for page in runner.charts:
        _say(f"chart page: {page}")
    for url in script.STATE.browser:
        _say(f"opened in the browser: {url}")
    for sheet, coord, path in runner.pictures:
        _say(f"picture at {sheet}!{coord}: {path}")
    _say(f"vantorhost: {runner.evaluated} formulas evaluated, {len(runner.problems)} problems; saved {out}")
    if args.strict and runner.problems:
        return 1
    return 0


def _list(entry_path):
    import xloil
    script.reset()
    entry = load_entry(entry_path)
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


def _report_ui(messages_from=0, status_from=0):
    """Message boxes shown and status texts set, so a run shows what a user saw."""
    for m in script.STATE.messages[messages_from:]:
        _say(f"message box [{m.get('title') or ''}]: {m.get('text')}")
    for text in script.STATE.status[status_from:]:
        _say(f"status: {text}")


def _default_appdata():
    """Windows always names the user's application-data folder; here the host supplies
    one (~/.config) when the environment does not, so the settings have a home."""
    if not any(k.upper() == "APPDATA" for k in os.environ):
        os.environ["APPDATA"] = os.path.join(os.path.expanduser("~"), ".config")
        _say(f"vantorhost: APPDATA not set; using {os.environ['APPDATA']}", file=sys.stderr)


def _patch_browser():
    import webbrowser

    for name, fn in script.recording_browser_patches():
        setattr(webbrowser, name, fn)


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
