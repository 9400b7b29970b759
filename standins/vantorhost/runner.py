"""The host runner: evaluate a workbook's formulas with the add-in loaded.

    .venv/bin/python -m vantorhost WORKBOOK.xlsx [--out OUT.xlsx] [--entry vantorui.py]
                         [--dialog KEY] [--command NAME] [--timeout S] [--strict]
    .venv/bin/python -m vantorhost --list [--markdown]

Opens the workbook as the active workbook of the stand-in Excel, loads the
entry script, runs a ribbon command or opens a dialog when asked, then
evaluates every formula cell that is one call of a published worksheet
function, writes the values and spills back and saves a copy (never the
source). Each evaluated cell of the copy holds its value, with the formula
(and the reason of an error, the chart page it opened) in its comment; chart
pages and pictures are saved in the folder `<copy>.pages` beside the copy.

A formula cell goes through the run's steps in this order, each in a module of
its own:

    run_order      which formula cell comes next (the cells its arguments name first,
                   and the formulas spilling into them; run_spills finds both ways)
    run_formulas   what the formula is: a call, a formula left alone, a problem
    run_args       the values of the call's arguments (run_dates keeps their dates)
    run_call       the call itself: calling cell, printed output, pages, time-out
    run_write      its result written into the workbook (values, spills, pictures)
    run_save       the copy saved with comments, date formats and pictures

A formula computed before a spill landed on cells it reads is handed out again by the
walk, and computed anew with the formulas that read it (what it gave is forgotten). A
formula whose call reaches beyond the run (a request, a mail, a download, a notice,
speech, a page or picture, a file: run_formulas.sends) is not: it is held until no
formula still running, put off or to come may change what it reads, and made once.

A formula left for the spreadsheet that the book holds no value for (a book written by a
program) has a value the run does not know: a call that reads it is not computed, and is
not known in turn (`_not_known`), its reason naming the cell and the formula (run_blame).
So is one the time-out stopped before its answer (`_cut`). Such a formula leaves unknown
too the empty cells its answer may spill over (run_args.ArgReader.reached): a call that
reads one is not computed, and one computed from it while the formula still ran is
computed again (`_read_before`). A formula left for the spreadsheet spills as the book
stores it (xlsx.array_kind; decided before any call, `_stored_arrays`).

`run_report` keeps the tally the summary line gives, `run_pages` the pages and
pictures folder, `run_entry` the set-up (entry script, --list), `run_cli` the
options and how to start the runner again.
"""
from __future__ import annotations

import asyncio
import contextlib
import gc
import inspect
import logging
import os
import shutil
import signal
import sys
import tempfile
import traceback
from bisect import bisect_right

from . import addr as A
from . import run_stop as stop
from . import script
from .run_args import ArgReader, ArgumentProblem, ErrorArgument, UnknownArgument
from .run_blame import Blame, apart_kind, sizes_apart, unknown_text
from .run_call import DEFAULT_JOBS, CallStep, Outcome, argument_name, failure_text
from .run_causes import os_reason
from .run_cli import again, options
from .run_dates import DateCells
from .run_entry import (EntryMissing, check_workbook, command_problem, entry_problem,
                        list_published, nothing_published, dialog_problem, open_failure, prepare, settings_file,
                        special_kind)
from .formula import shown_formula
from .run_formulas import Call, Formulas, LeftAlone, Refused, may_spill
from .run_order import Order
from .run_pages import PageCatcher, keep_file, moved_in, name_order
from .run_report import ERROR_READ, KEEPS_SAVED_VALUE, NO_SAVED_VALUE, PROBLEM_LEVELS, SAVED_ERROR, Tally, cell_name, \
    error_text, error_value, log_level, say, take_held
from .run_save import save_copy
from .run_write import Writer, told_reason
from .values import Cell, CellError
from .xlsx import array_kind, saved_block, spill_kept


def _said(exc):
    """An error's own text when it is worded for the user, else nothing of the runtime's."""
    from .run_call import is_reason, reason_of
    if os.environ.get("VANTOR_TRACEBACK"):
        traceback.print_exception(exc)
    text = reason_of(exc)
    return text if is_reason(text) else "出现内部错误，设置环境变量 VANTOR_TRACEBACK=1 可看到详情"


def _xvfb(rerun):
    """The hint for a machine without a desktop: this very command under xvfb-run."""
    return f"在没有桌面的机器上用 xvfb-run 运行（xvfb-run -a {rerun}）"


# the settings window, and the dialogs that write a formula reading the settings -> their
# sections, which a machine without a desktop writes into the settings file instead
_SETTINGS_EXAMPLES = {
    "llm": '"llm": {"LLM_URL": "https://api.example.com/v1", "LLM_KEY": "sk-…", "LLM_MODEL_NAME": "…"}',
    "mail": '"mail": {"MAIL_SENDER": "someone@example.com", "MAIL_PASSWORD": "…", "MAIL_SMTP_SERVER": "smtp.example.com"}',
}
_SETTINGS_WINDOWS = {("command", "show_config_dialog"): ("llm", "mail"),
                     ("dialog", "llm"): ("llm",), ("dialog", "mail"): ("mail",)}


def _write_settings(kind, name):
    """For the settings window (and the dialogs of the formulas that read the settings)
    on a machine without a desktop: the advice to write the settings file, which needs
    no window (under xvfb-run the window would wait where nobody sees it); else None."""
    sections = _SETTINGS_WINDOWS.get((kind, name))
    if sections is None:
        return None
    example = "{" + ", ".join(_SETTINGS_EXAMPLES[s] for s in sections) + "}"
    advice = f"在没有桌面的机器上直接编辑设置文件 {settings_file()}，写入设置（例如 {example}），公式计算时从中读取"
    if kind == "dialog":
        advice += f"；对话框 {name} 只是把公式写进单元格，公式也可以直接写在工作簿中"
    return advice


def _no_display(exc, rerun, advice=None):
    """The Chinese reason when `exc` (or an error it was raised from or while handling) is
    a window finding no display to open on, else None: Tk's error for no DISPLAY set or
    one that cannot be reached, or a picker's (file, folder, range) with nobody to ask.
    `rerun` is the command line of this run, which the hint repeats under xvfb-run;
    `advice` replaces that hint where the window is not needed on such a machine."""
    seen = []
    display = os.environ.get("DISPLAY", "")
    xvfb = advice or _xvfb(rerun)
    while exc is not None and exc not in seen and len(seen) < 16:
        seen.append(exc)
        if type(exc).__name__ == "TclError":
            text = str(exc)
            if "no $DISPLAY" in text or ("couldn't connect to display" in text and not display):
                return f"没有打开的显示器（环境变量 DISPLAY 没有设置），无法显示窗口：请在桌面环境的终端中运行，或{xvfb}"
            if "couldn't connect to display" in text:
                return (f"无法连接到环境变量 DISPLAY 所指的显示器 {display}，无法显示窗口：请确认这个显示器开着、"
                        f"DISPLAY 没有写错，或{xvfb}")
        elif isinstance(exc, script.NobodyToAsk) and exc.__cause__ is None:
            if not display:
                return f"没有打开的显示器（环境变量 DISPLAY 没有设置），无法显示窗口：请在桌面环境的终端中运行，或{xvfb}"
            return f"它要有人选择文件、文件夹或区域，而这次运行不能显示询问的窗口：请在桌面环境的终端中运行，或{xvfb}"
        exc = exc.__cause__ or exc.__context__
    return None


class _CommandLog:
    """The host log's lines while a command or dialog runs: printed as they come, until a
    picker in it found nobody to ask or a signal stopped the run (the run stops then, with
    the one line that says why; what the command logs of that failure is left out)."""
    shows = True

    def append(self, line):
        if script.STATE.unasked is None and stop.stopped() is None:
            import xloil
            xloil.log.show(*line)


def _pressed(press, stopped, failed, rerun, advice=None):
    """Run a command or open a dialog (`press`); None when it went through, else (exit
    status, the line that says why not): `stopped` leads the reason when no window could
    be shown (status 2), with `advice` for a machine without a desktop when it has one;
    `failed(error)` words any other failure (status 1)."""
    import xloil
    script.STATE.unasked = None
    try:
        with xloil._logging_into(_CommandLog()):
            press()
    except Exception as e:
        stop.check()  # a signal that closed its window: the run stops, whatever the window made of it
        why = _no_display(e, rerun, advice) or _no_display(script.STATE.unasked, rerun, advice)
        return (2, stopped + why) if why else (1, failed(e))
    stop.check()
    if script.STATE.unasked is not None:  # a picker found nobody to ask; the command went on
        return 2, stopped + _no_display(script.STATE.unasked, rerun, advice)
    return None


def _cancelled_since(before):
    """The title of the first picker cancelled since `before` pickers had been, or None."""
    cancels = script.STATE.cancelled
    fresh = cancels.total - before
    if fresh <= 0:
        return None
    kind, details = list(cancels[-fresh:])[0]
    return script.picker_title(kind, details)


_LAST_ROW, _LAST_COLUMN = 1048576, 16384  # the last row and column of a sheet
_NAMED = 5  # cells named at the most where a reason lists those a formula reads that have no known value


class CopyFolderError(Exception):
    """The copy's folder cannot be made (the text says which and what to do)."""


class Runner:
    call_step = CallStep  # makes the calls (a benchmark records them through its own)

    def __init__(self, source, out=None, timeout=None, echo=True, jobs=None):
        self.source = os.path.abspath(source)
        if out is None:
            stem, _ = os.path.splitext(self.source)
            out = stem + ".out.xlsx"
        self.out = os.path.abspath(out)
        if os.path.realpath(self.out) == os.path.realpath(self.source):
            raise ValueError("输出文件会覆盖原工作簿：请给 --out 另选一个文件名")
        # the copy holds no macros: a name ending in .xlsm would give a file the spreadsheet
        # refuses to open (its content and its name disagree)
        if os.path.splitext(self.out)[1].lower() != ".xlsx":
            raise ValueError(f"副本保存为不带宏的 .xlsx 工作簿：请给 --out 一个以 .xlsx 结尾的文件名"
                             f"（而不是 {os.path.basename(self.out)}）")
        self.pages_dir = os.path.splitext(self.out)[0] + ".pages"
        self.timeout = timeout
        self.echo = echo
        self.jobs = jobs or DEFAULT_JOBS  # asynchronous formulas running side by side at the most
        self.tally = Tally()
        self.unpublished = {}  # formula name -> why the entry script did not publish it
        self.wb = None
        self._blame = None  # where error values come from (run_blame), made with the first reason it gives
        self.order = None
        self._steps = None  # (ArgReader, CallStep, Writer) of the run being evaluated
        self._unknown = {}  # formula cell not computed for a cell it read -> the cells it made unknown
        self._stopped = set()  # the formula cells the time-out stopped before their answer
        # a call that reaches beyond the run whose spill was refused where another spill lay ->
        # (its round, writing its answer again): placed once its cells are free (`_place_refused`)
        self._refused = {}
        self.browser = PageCatcher(self.pages_dir)
        self._made = []  # the folders this run made (the copy's, the pages folder)
        self.saved = None  # the copy's path once it is saved

    # -- set-up
    def output_problem(self):
        """None when the copy and its pages folder can be written, else the one line that
        names the folder and what to change (asked before anything is evaluated: a run
        whose results could not be kept is not started). A copy's folder that does not
        exist yet is not made here (the run makes it): the folder it would be made in is
        asked instead."""
        folder = os.path.dirname(self.out)
        again = "请用 --out 另选一个可以写入的文件夹"
        if os.path.isdir(self.out):
            return f"副本 {self.out} 的位置已是一个文件夹：请移走它，或用 --out 另选副本的文件名"
        kind = special_kind(self.out)
        if kind:
            return (f"副本 {self.out} 的位置已有一个{kind}，不是普通文件，运行器不会替换它："
                    "请用 --out 另选副本的文件名")
        if not os.path.isdir(folder):
            above = folder
            while not os.path.lexists(above) and os.path.dirname(above) != above:
                above = os.path.dirname(above)
            if above == folder:
                return f"副本的文件夹 {folder} 已被一个同名的文件占用：请移走这个文件，或用 --out 另选一个文件夹"
            if not os.path.isdir(above):
                return (f"无法建立副本的文件夹 {folder}（{above} 是文件而不是文件夹）：请移走这个文件，"
                        "或用 --out 另选一个文件夹")
            why = _unwritable(above)
            if why:
                return f"无法建立副本的文件夹 {folder}（在 {above} 中{why}）：{again}"
            return None
        why = _unwritable(folder)
        if why:
            return f"无法在副本的文件夹 {folder} 中写入（{why}）：{again}"
        pages = self.pages_dir
        if os.path.lexists(pages) and not os.path.isdir(pages):
            return (f"图表页面和图片要存入文件夹 {pages}，但那里已有一个同名的文件：请移走或改名这个文件，"
                    "或用 --out 另选副本的文件名")
        why = _unwritable(pages) if os.path.isdir(pages) else None
        if why:
            return f"无法在图表页面和图片的文件夹 {pages} 中写入（{why}）：请检查它的权限，或用 --out 另选副本的文件名"
        return None

    def open(self):
        app = script.reset()
        first = app.ActiveWorkbook
        with _collector_paused():
            self.wb = app.Workbooks.Open(self.source)
        gc.freeze()  # the workbook read stays to the end: the collector need not look at it again
        if first is not None and first is not self.wb:
            first.Close(SaveChanges=False)
        # the copy is the workbook being worked on: its folder receives what
        # the functions write beside the workbook (chart pages), and a Save
        # writes the copy, never the source; the folder is made now, so that
        # such a function finds it
        folder = os.path.dirname(self.out)
        self._made = _first_missing(folder)  # the folders the run makes, removed again when it is interrupted
        if not os.path.isdir(self.pages_dir):
            self._made.append(self.pages_dir)
        try:
            os.makedirs(folder, exist_ok=True)
        except OSError as e:
            raise CopyFolderError(f"无法建立副本的文件夹 {folder}（{os_reason(e)}）："
                                  "请用 --out 另选一个可以写入的文件夹") from None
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
        """Every formula cell, with a working folder of the run's own as the current
        folder: what the functions write there (chart pages of fixed names, files
        named without a folder) never lands in the folder the run was started from.
        Afterwards the pages caught and any other file left there are kept in the
        pages folder, and the working folder is removed. (The workbook's folder
        stays the copy's: a page written beside the workbook is beside the copy.)"""
        import xloil
        formulas = Formulas(self.published(), self.unpublished)
        self.order = Order(self.wb, formulas.read, formulas.exact_names())
        self.order.on_again = self._again
        self.order.on_freed = self._freed
        self.order.early = self._early_value
        self.wb._vh_spills = self.order.spills  # (a spill reference, D5#, reads the spill there now)
        loop = asyncio.new_event_loop()
        xloil._async_loop = loop
        calls = self.call_step(loop, self.browser, self.timeout, self.echo, self.jobs)
        reader = ArgReader(self.wb)
        reader.formula_rows, reader.reaches = self.order.columns, self.order.may_reach
        steps = self._steps = (reader, calls, Writer(self.tally, self.pages_dir, self.echo, reads=reader,
                                                     order=self.order))
        self.tally.given = self._error_in_block
        started_in = os.getcwd()
        work = tempfile.mkdtemp(prefix="vantorhost-run-")
        os.chdir(work)
        finished = False
        try:
            self.tally.formulas = set(self.order.texts)
            self._stored_arrays()
            with calls.routing():
                watched = calls.watchers
                for key, what, circle in self.order.walk():
                    self.evaluate(key, what, circle, *steps)
                    if watched:  # the calls held until it settled look again
                        calls.settled(key)
                while True:  # the asynchronous formulas still running, and the formulas handed out again
                    calls.drain(until=lambda: bool(self.order.again))
                    if not self.order.again and not self._place_refused():
                        break
                    for key, what, circle in self.order.walk_again():
                        self.evaluate(key, what, circle, *steps)
                        if watched:
                            calls.settled(key)
            finished = True
            self.tally.say_together()
        finally:
            try:
                if not finished:  # interrupted: what still runs is stopped, the programs it started ended
                    if stop.stopped() is not None:  # (the stop is not raised again while they end)
                        stop.cleaning()
                    _quiet_loop()
                    calls.cancel_all()
                    end_children()
                with contextlib.suppress(asyncio.TimeoutError):
                    loop.run_until_complete(asyncio.wait_for(loop.shutdown_asyncgens(), 10))
                if finished:
                    # a program that a formula stopped by --timeout left running (a
                    # downloader) would go on writing into the working folder after it
                    # is gone: it ends with the run, what it wrote so far is kept (the
                    # loop does not run again to settle its files)
                    end_children()
                _ends_reported()
                loop.close()
                xloil._async_loop = None
                if finished:
                    self.browser.settle()
            finally:
                os.chdir(started_in)
                if finished:
                    self._clear_working_folder(work)
                else:  # nothing of an interrupted run is kept
                    shutil.rmtree(work, ignore_errors=True)

    def _clear_working_folder(self, work):
        """Keep what the functions left in the working folder in the pages folder, in the
        folders they made there (a page the browser caught is there already), each under
        its own name or the next free one (said); point the results, reasons, chart notes
        and comments that named it at its new place, show the log lines held back that
        named it with those places, and remove the folder."""
        moved = {}
        try:
            for _, url, path in self.browser.pages:
                local = url[len("file://"):] if url.startswith("file://") else url
                local = os.path.normpath(os.path.join(work, local))
                if path and local.startswith(work + os.sep):
                    moved[local] = path
            for folder, _, names in os.walk(work):
                for name in sorted(names, key=name_order):
                    old = os.path.join(folder, name)
                    if old in moved or self.browser.dropped(old):  # (a page its cell failed for: not kept)
                        continue
                    rel = os.path.relpath(old, work)
                    try:
                        new, note = keep_file(old, self.pages_dir, rel)
                    except OSError as e:
                        say(f"vantorhost：函数写出的文件 {rel} 无法存入文件夹 {self.pages_dir}"
                            f"（{os_reason(e)}），它没有保留下来：请检查该文件夹后重新运行", file=sys.stderr)
                        continue
                    if note and self.echo:
                        say(f"vantorhost：{note}")
                    moved[old] = new
                    self.tally.files.append(new)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        pages = self.pages_dir
        for line in take_held():
            say(moved_in(line, moved, work, pages), file=sys.stderr)
        if not moved:
            return
        tally = self.tally
        tally.charts = [(cell, moved.get(path, path)) for cell, path in tally.charts]
        for key, lines in tally.notes.items():
            tally.notes[key] = [moved_in(line, moved, work, pages) for line in lines]
        for key, reason in tally.problem_keys.items():
            tally.problem_keys[key] = moved_in(reason, moved, work, pages)
        for ws, r, c in tally.called:
            cell = ws._cells.get((r, c))
            if cell is not None and isinstance(cell.value, str) and work in cell.value:
                cell.value = moved_in(cell.value, moved, work, pages)
        tally.files = [p for p in tally.files if p not in {path for _, path in tally.charts}]

    def evaluate(self, key, what, circle, reader, calls, writer):
        """One formula cell, from what it is to the value written in it."""
        tally = self.tally
        if isinstance(what, LeftAlone):
            self._leave_alone(key, what.why)
            return
        if isinstance(what, Refused):
            self._problem(key, what.reason, error_value(what.error))
            return
        if circle is not None:
            self._problem(key, circle, error_value("#REF!"))
            return
        if what.sends and not what.missing:  # made once, from final values
            self._send(key, what, reader, calls, writer)
            return
        if calls.busy():  # an argument naming a cell whose formula still runs reads its final value
            areas = self.order.areas(key, what)
            waits = calls.pending_inside(areas)
            for ws, r, c in self.order.spilling_into(key, areas):  # (and a cell its spill fills)
                task = calls.pending.get(ws, {}).get((r, c))
                if task is not None:
                    waits.append(task)
            if waits:  # the walk goes on meanwhile: the formulas after it start as they come
                rounds = self.order.rounds.get(key, 0)  # (an answer of an earlier round is dropped)
                calls.defer(key, waits, lambda: self.call(key, what, reader, calls, writer)
                            if self.order.rounds.get(key, 0) == rounds else None)
                return
        self.call(key, what, reader, calls, writer)

    def _stored_arrays(self):
        """Before any call is made: the array formulas left to the spreadsheet that the book
        holds no value for leave unknown what their answer may cover (the block of one of the
        old kind, as far as its answer reaches for a dynamic array), so that a formula walked
        before them does not read those cells as empty."""
        order = self.order
        for ws in self.wb._sheets:  # (one of the old kind over its own cell only covers nothing more)
            for r, c in sorted(ws._spill_areas.keys() | ws._dynamic):
                key = (ws, r, c)
                if key in order.texts and self._unsaved(key) and isinstance(order.ahead(key), LeftAlone):
                    self._not_known(key, key, array_kind(ws, (r, c)) == "dynamic")

    def _place_refused(self):
        """Once nothing runs any more: write the answer of each call that reaches beyond the
        run whose spill was refused over another formula's spill, where that spill has gone
        since (its call is never made again); whether one was written (the formulas that
        read its cells are handed out again)."""
        order = self.order
        placed = False
        for key in list(self._refused):
            placed = self._place_kept(key) or placed
        if placed and order.changed:
            order.settle()
        return placed

    def _freed(self, key):
        """A spill has left cells of the block that the answer of the formula cell `key` was
        refused over (its call, which reaches beyond the run, is not made again): its answer
        is written at once when the block is free, before any formula reads those cells as
        they are now (one held that reads them waits for it: run_order.Order.unsettled)."""
        if key in self._refused:
            self._place_kept(key)

    def _place_kept(self, key):
        """Write the answer kept for the formula cell `key` (`_refused`) when its cells are free;
        whether it was. The formulas that read its own cell (its #SPILL! is gone) are handed out
        again, as are those reading its spill once the order settles."""
        order, writer = self.order, self._steps[2]
        rounds, place = self._refused[key]
        area = order.blocked.get(key)
        if area is None or rounds != order.rounds.get(key, 0) or key in order.circular:
            del self._refused[key]
            return False
        if writer._blocked(key, area) is not None:
            return False
        del self._refused[key]
        self._release(key)
        if self.tally.forget(key):
            say(f"  {cell_name(key)}：上面它的错误作废，它要溢出到的单元格后来空出来了，已收到的结果写入其中（没有再次调用）",
                file=sys.stderr)
        place()
        ws, r, c = key
        order.again_for(list(order.readers_of(ws, (r, c, r, c))))
        return True

    def _early_value(self, key, what):
        """The value of the formula cell `key` (a call that reaches nothing beyond the run and
        reads only cells known at the start: run_order.Order.known_at_start) worked out before
        any call, showing nothing; None when it gives no plain value. (Its own turn computes it
        as any other.)"""
        try:
            values = self._steps[0].values(key[0], what.args, DateCells(), call=what, at=key[1:])
        except (ArgumentProblem, ErrorArgument, UnknownArgument):
            return None
        values += [None] * (what.takes - len(values))
        error, result, _ = _trial(what.rec.fn, values, key)
        while isinstance(result, (list, tuple)) and len(result) == 1:  # (one value as a table of one cell)
            result = result[0]
        if error is not None or isinstance(result, bool) or not isinstance(result, (int, float, str)):
            return None
        return result

    def _unsaved(self, key):
        """Whether the book holds no value for the formula cell `key` (not even an empty text)."""
        ws, r, c = key
        return ws._cells[(r, c)].value is None and (r, c) not in ws._empty_saved

    def _leave_alone(self, key, why):
        """The formula cell `key` is not computed, for the reason `why`: it keeps its saved
        value, when the book holds one (one that is an error value is counted with the
        errors), else it stays a formula whose value is not known. Its answer is what the
        book stores it as (xlsx.array_kind): one value in its own cell for an ordinary
        formula, whatever functions it calls; the block it was saved with for an array
        formula of the old kind; as far as it reaches for a dynamic array."""
        ws, r, c = key
        saved = ws._cells[(r, c)].value
        if self._unsaved(key):
            # the spreadsheet's to compute, and the book holds no value
            self._not_known(key, key, array_kind(ws, (r, c)) == "dynamic")
            if why.endswith(KEEPS_SAVED_VALUE):
                why = why.removesuffix(KEEPS_SAVED_VALUE) + NO_SAVED_VALUE
        elif why.endswith(KEEPS_SAVED_VALUE) and error_text(saved) is not None:
            self.tally.problem(key, f"{why.removesuffix(KEEPS_SAVED_VALUE)}副本里它仍是保存时的错误值 "
                                    f"{error_text(saved)}：请在装有加载项的电子表格程序里打开工作簿重新计算",
                               kind=SAVED_ERROR)
            return
        self.tally.leave_alone(key, why)

    def _send(self, key, what, reader, calls, writer, forced=False):
        """The call of a formula that reaches beyond the run (a request, a mail, a download,
        a notice, speech, a page or picture, a file), made when no formula may change what
        it reads any more: none still to come, running or put off that may fill a cell it
        reads, nor one evaluated that reads such cells; held until then, however the walk
        has ordered them, so that what it sends (which cannot be taken back) is sent once,
        from final values. `forced`: made now, as the held calls wait for each other (each
        may spill into what another reads): a spill that only may reach what it reads is no
        circle; one that then lands there is (run_order.Order.again_for), and the call is not
        made again. The task of an asynchronous call (or of the wait), else None."""
        order = self.order
        if order.circular and key in order.circular:  # found in a circle while it was held
            self._problem(key, order.circular[key], error_value("#REF!"))
            return None

        def check():
            return order.unsettled(key, what, calls.is_pending, calls.holding)

        blocker = None if forced else check()
        if blocker is None:
            return self.call(key, what, reader, calls, writer)
        rounds = order.rounds.get(key, 0)

        def turn(forced):  # (handed out again meanwhile: its new turn makes the call)
            if order.rounds.get(key, 0) != rounds:
                return None
            return self._send(key, what, reader, calls, writer, forced)

        calls.warm(what.rec.fn)  # what its call needs is loaded while it waits
        return calls.hold(key, blocker, check, turn, (self.wb._sheets.index(key[0]), key[1], key[2]),
                          lambda: order.unanswered(key, what, calls.is_pending))

    def _not_known(self, key, origin, spills):
        """The value of the formula cell `key`, and of the cells of the spill it was saved
        with, is not known for want of the value of the formula cell `origin`: a formula
        that reads one of them is not computed. When its answer may spill (`spills`), so are
        the empty cells it may cover (run_args.ArgReader.reached)."""
        ws, r, c = key
        cells = [(r, c)]
        area = spill_kept(ws, (r, c)) if ws._spill_areas else None
        if area is not None:  # (those of its cells the book holds a value for are known)
            held = ws._cells
            cells += [(i, j) for i in range(area[0], area[2] + 1) for j in range(area[1], area[3] + 1)
                      if (i, j) != (r, c) and getattr(held.get((i, j)), "value", None) is None]
        reader = self._steps[0]
        reader.not_known(ws, cells, key, origin)
        if spills:
            reader.spill_unknown(key, key, origin)
        self._unknown[key] = cells

    def _cut(self, key, what):
        """The time-out stopped the formula cell `key` before its answer: what its cell holds
        (its last progress value, or the error value of the stop) and the cells its answer
        may cover are not known."""
        self._stopped.add(key)
        ws, r, c = key
        cells = [(r, c)]
        reader = self._steps[0]
        reader.not_known(ws, cells, key, key)
        self._unknown[key] = cells
        if may_spill(what.rec.fn):
            reader.spill_unknown(key, key, key)
            self._read_before(key)

    def _read_before(self, key):
        """The formula cell `key`, not computed, may spill over empty cells that formulas
        computed before it (walked first, or while it still ran or waited) have read: those
        (but a call that reaches beyond the run, which waited for it) are computed again,
        and find them not known."""
        order, reader = self.order, self._steps[0]
        ws, r, c = key
        rows = order.columns[ws][c]
        below = bisect_right(rows, r)
        last = rows[below] - 1 if below < len(rows) else _LAST_ROW  # (a formula below cuts its spill off)
        again = []
        for other in order.readers_of(ws, (r, c, last, _LAST_COLUMN)):
            if other == key or other in self._unknown or other not in order.done:
                continue
            decision = order.read(order.texts[other])
            if isinstance(decision, Call) and not decision.sends and any(
                    sheet is ws and reader.covers(key, area) is not None for sheet, area in order.areas(other, decision)):
                again.append(other)
        if again:
            order.again_for(again)

    def _stopped_after(self, key):
        """The seconds after which the time-out stopped the formula cell `key`, or None."""
        return f"{self.timeout:g}" if key in self._stopped else None

    def _kind(self, origin):
        """Why the value of the formula cell `origin` is not known, as the summary counts it:
        "stopped" (the time-out stopped it), "dropped" (its book's values are not taken),
        "lacking" (its book holds none)."""
        if origin in self._stopped:
            return "stopped"
        return "dropped" if origin[0]._wb._values_dropped else "lacking"

    def _lacking(self, key, what, reader, few=_NAMED):
        """(how many cells that the call of `key` reads have a value that is not known, the
        first `few` of them as (cell, the formula cell whose value is missing))."""
        count, first = 0, {}
        for ws, area in self.order.areas(key, what):
            n, cells = reader.unknown_cells(ws, area, few)
            count += n
            for r, c, _, origin in cells:
                first.setdefault((ws, r, c), origin)
        return count, list(first.items())[:few]

    def _mistake(self, key, what, reader):
        """The reason of a mistake of the call of `key` that no value of the cells it reads
        can mend, or None: two of its ranges of different sizes, which its function refuses
        whatever they hold. The function (one that only works out its value: it may be
        called again) is asked with the cells whose value is not known read as empty; its
        refusal counts only when it names both ranges."""
        if what.sends or what.missing or (what.most is not None and len(what.args) > what.most):
            return None
        try:
            values = reader.values(key[0], what.args, DateCells(), check=False, call=what, at=key[1:])
        except (ArgumentProblem, ErrorArgument):
            return None
        values += [None] * (what.takes - len(values))
        if sizes_apart(what, values) is None:
            return None
        error, result, told = _trial(what.rec.fn, values, key)
        blame = self._blamer()
        if error is not None:
            said = blame.reason(key, what, values, Outcome(failure=failure_text(what.name, error, what.rec.fn, values),
                                                            error=error))
            value = error_value("#VALUE!")
        else:  # an error value, with what the function said of it
            text = error_text(result)
            found = None if text is None else blame.result(key, what, values)(text, told_reason(told))
            if found is None:
                return None
            said, value = f"{what.name} 得到 {text}：{found[0]}", error_value(text)
        kind = apart_kind(what, values, said)
        return None if kind is None else (said, value, None, kind)

    def _blamer(self):
        """Where the run's error values come from (run_blame), made with the first reason it gives."""
        if self._blame is None or self._blame.tally is not self.tally:
            self._blame = Blame(self.wb, self.tally)
        return self._blame

    def _formula_of(self, key):
        """The formula text of a cell as the spreadsheet shows it, or None."""
        ws, r, c = key
        cell = ws._cells.get((r, c))
        return None if cell is None else shown_formula(cell.formula)

    def _problem(self, key, text, value, origin=None, kind=None, cause=None):
        """The error value `value` for the formula cell `key` (its spill, if any, is gone);
        `kind`, `cause`: see Tally.tell."""
        self._release(key)
        self.tally.problem(key, text, value, origin=origin, kind=kind, cause=cause)
        self.order.settle()

    def _error_in_block(self, key, value):
        """The error value `value` the run gave the formula cell `key` fills the block of an
        array formula of the old kind, as the spreadsheet shows it in every cell (what those
        cells held is gone): a formula reading one of them gets it, from where it arose. The
        formula counts once; the block stays its extent. (A #SPILL! keeps its own cell: what
        refused it stays.)"""
        ws, r, c = key
        block = saved_block(ws, (r, c))
        if block is None or block == (1, 1) or error_text(value) == "#SPILL!" or self.order is None:
            return
        area = (r, c, r + block[0] - 1, c + block[1] - 1)
        cells, origins = ws._cells, self.tally.origins
        origin = self.tally.origin_of(cell_name(key))
        before = ws._version
        filled = []
        for i in range(area[0], area[2] + 1):
            for j in range(area[1], area[3] + 1):
                cell = cells.get((i, j))
                if (i, j) == (r, c) or cell is not None and cell.formula is not None:
                    continue
                if cell is None:
                    cell = cells[(i, j)] = Cell()
                cell.value = value
                origins[A.cell_text(ws._name, i, j)] = origin
                filled.append((i, j))
        ws._version += 1
        self._steps[0].keep(ws, before, filled)
        spills = self.order.spills
        if spills.areas.get(key) != area:  # (released, or never taken): its readers are looked at again
            spills.remove(key)
            self.order.spilled(key, None, area)

    def _release(self, key):
        """Empty the cells the last result of `key` spilled into (or that it held when the
        book was saved), before its new result is written."""
        area = self.order.release(key)
        if area is None:
            return
        ws, r, c = key
        cells, tally = ws._cells, self.tally
        before = ws._version
        emptied, errors = [], 0
        origins = tally.origins if saved_block(ws, (r, c)) is not None else None  # (of an error in its block)
        for i in range(area[0], area[2] + 1):
            for j in range(area[1], area[3] + 1):
                cell = cells.get((i, j))
                if (i, j) != (r, c) and cell is not None and cell.formula is None:
                    cell.value = None
                    emptied.append((i, j))
                    errors += tally.forget_cell((ws, i, j))
                    if origins:
                        origins.pop(A.cell_text(ws._name, i, j), None)
        if errors:
            say(f"  {cell_name(key)}：上面它溢出的单元格中的 {errors} 个错误值作废，它重新计算", file=sys.stderr)
        if emptied:
            ws._version += 1
            self._steps[0].keep(ws, before, emptied)  # (the blocks read apart from them stay read)
        self.order.spilled(key, area, None)

    def _again(self, key):
        """The formula cell `key` is computed again (a cell it reads changed after it
        was computed): what it gave is forgotten, an earlier call still running stopped."""
        calls = self._steps[1]
        task = calls.pending.get(key[0], {}).get(key[1:])
        if task is not None and not task.done():
            task.cancel()
        name = cell_name(key)
        self.browser.forget(name)
        tally = self.tally
        computed = key in tally.called  # (one put off may not have been computed yet: nothing to say)
        if key in self.order.circular:  # it comes back for its #REF!, which says why
            tally.forget(key)
        elif tally.forget(key):
            say(f"  {name}：上面它的错误作废，它读（或要溢出到）的单元格后来才有了最终的值，重新计算", file=sys.stderr)
        elif self.echo and computed:
            say(f"  {name} 重新计算：它读（或要溢出到）的单元格后来才有了最终的值")
        calls.wake()

    def call(self, key, what, reader, calls, writer):
        """The call of one formula cell, from its arguments' values to the value written
        in it; the task of an asynchronous one, else None."""
        tally = self.tally
        if self.order.circular and key in self.order.circular:  # found in a circle while it was put off
            self._problem(key, self.order.circular[key], error_value("#REF!"))
            return None
        dates = DateCells()  # the date cells the arguments hold, by the number passed for each
        if self._unknown and key in self._unknown:  # not computed in an earlier round: known again
            reader.known_again(key[0], self._unknown.pop(key), key)
            self._stopped.discard(key)
        try:
            if what.most is not None and len(what.args) > what.most:
                # one too many: the function's own count says so, before anything its arguments hold
                values = [None] * len(what.args)
            else:
                values = reader.values(key[0], what.args, dates, call=what, at=key[1:])
            if what.missing:  # an argument the function needs left out: not called (an error value given goes first)
                tally.problem(key, what.missing, error_value("#VALUE!"))
                return None
            if len(values) < what.takes:  # arguments left out at the end are passed as empty ones
                values += [None] * (what.takes - len(values))
        except ArgumentProblem as e:
            if e.error is None:  # an argument the run does not read: the spreadsheet's to compute
                self._leave_alone(key, str(e))
            else:
                self._problem(key, str(e), error_value(e.error), kind=e.kind, cause=e.cause)
            return None
        except UnknownArgument as e:  # a cell it reads has no value the run knows: not computed
            if what.missing:
                tally.problem(key, what.missing, error_value("#VALUE!"))
                return None
            mistake = self._mistake(key, what, reader)
            if mistake is not None:  # a mistake that no value can mend is said first
                self._problem(key, *mistake)
                return None
            spills = may_spill(what.rec.fn)
            self._not_known(key, e.origin, spills)
            if spills:  # (one walked before it, or computed while it was put off, may have read them)
                self._read_before(key)
            tally.not_known(key, unknown_text(what, e, self._formula_of, self._stopped_after,
                                              self._lacking(key, what, reader)),
                            cause=e.origin, kind=self._kind(e.origin))
            return None
        except ErrorArgument as e:  # as in the spreadsheet: an error in, the same error out
            origin = tally.origin_of(e.cell)
            error = error_text(e.error)
            # (a spill the run refused the cell itself is said with its cause: what blocks the spill)
            why = tally.problem_keys.get(e.key, "").split("：")[0] if origin == e.cell and e.key in tally.problem_keys \
                and e.error in (CellError.Spill, CellError.Calc) else None
            arose = f"（它源自 {origin}）" if origin != e.cell else f"（{e.cell} 的 {why}）" if why else ""
            self._problem(key, f"{what.name} 没有运行：参数 {argument_name(what.rec.fn, e.index or 0)} 的单元格 "
                               f"{e.cell} 是错误值 {error}{arose}，公式因此也得到 {error}："
                               f"请先改正 {origin}", e.error, origin=origin, kind=ERROR_READ, cause=origin)
            return None
        blame = self._blamer()
        order = self.order
        rounds = order.rounds.get(key, 0) if order.rounds else 0

        def finish(outcome):
            if rounds != order.rounds.get(key, 0):  # handed out again meanwhile: its new call answers
                return
            if key in order.spills.areas or key in order.blocked:
                self._release(key)
            try:
                unsaved = self.browser.unsaved(cell_name(key)) if self.browser.any_unsaved() else None
                if outcome.failure is None and unsaved:  # a page it opened could not be kept
                    tally.problem(key, f"{what.name}：{unsaved}", error_value("#VALUE!"))
                elif outcome.failure is not None:
                    met = blame.failure(key, what, outcome.error)
                    if met is not None:  # an error value in a range it reads: that error, as the spreadsheet gives
                        tally.problem(key, met[0], met[2], origin=met[1], kind=ERROR_READ, cause=met[1])
                    else:
                        said = blame.reason(key, what, values, outcome)
                        tally.problem(key, said, error_value("#VALUE!"), kind=apart_kind(what, values, said))
                else:
                    def place():
                        tally.called.add(key)
                        for path in outcome.pages:
                            tally.chart(key, path)
                        writer.write(key, what.name, outcome.result, outcome.said, dates,
                                     blame.result(key, what, values), what.covers)

                    place()
                    if what.sends and key in order.blocked:  # (not asked again: kept until its cells are free)
                        self._refused[key] = (rounds, place)
                    if outcome.reported and key not in tally.problem_keys:  # failed, its value kept as it gave it
                        tally.failure(key, outcome.reported, shown=outcome.shown)
                if outcome.cut:
                    self._cut(key, what)
            finally:
                if order.changed:
                    order.settle()

        if what.sends:  # (never made again: see run_order.Order.again_for)
            order.sent.add(key)
        return calls.run(key, what.rec, values, finish)

    # -- output
    def save(self):
        handled = {k: t for k, t in self.order.texts.items() if k in self.order.done} if self.order else {}
        with _collector_paused():
            save_copy(self.wb, self.source, self.out, handled, self.tally, placing=self._placing)
        return self.saved

    def _placing(self, put):
        """Put the written copy in place (`put()`) and note it saved, in one step that no
        signal cuts in two: a stop says whether the copy is saved as the disk has it."""
        stop.reached("save")
        with stop.held():
            put()
            stop.reached("replaced")
            self.saved = self.out

    def abandon(self):
        """An interrupted run leaves nothing behind: the pages folder and the copy's
        folders it made are removed (a folder that was there before stays)."""
        if self.saved is not None:
            return
        self.browser.close()
        for folder in reversed(self._made):
            if folder == self.pages_dir:
                shutil.rmtree(folder, ignore_errors=True)
            else:
                with contextlib.suppress(OSError):
                    os.rmdir(folder)  # only when empty


class _Unshown(list):
    """The log lines of a trial call: kept from the console."""
    shows = True


def _trial(fn, values, key):
    """(what it raised, what it gave, what it printed or logged as a warning or an error)
    of the function `fn` called with `values` for the formula cell `key`, showing nothing
    (an asynchronous one is not run: it gives nothing)."""
    import io
    import xloil
    from .sheets import Range
    ws, r, c = key
    printed, logged = io.StringIO(), _Unshown()
    tokens = (xloil._log_sink.set(logged), xloil._caller.set(lambda: xloil.Range(Range(ws, [(r, c, r, c)]))))
    try:
        with contextlib.redirect_stdout(printed):
            result = fn(*values)
    except Exception as e:
        return e, None, ""
    finally:
        xloil._caller.reset(tokens[1])
        xloil._log_sink.reset(tokens[0])
    if inspect.iscoroutine(result):
        result.close()
    if inspect.iscoroutine(result) or hasattr(result, "__aiter__"):
        return None, None, ""
    said = printed.getvalue().strip() or "; ".join(text for level, text in logged if level in ("error", "warn"))
    return None, result, said


@contextlib.contextmanager
def _collector_paused():
    """Reading and writing a workbook make many objects and no cycles to collect:
    the garbage collector waits (its passes over a large heap cost more than the work)."""
    was = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if was:
            gc.enable()


def _quiet_loop():
    """An interrupted run says one line: the event loop's notes on what it stops (a child
    it was watching, a task cancelled half-way) are not printed."""
    logging.getLogger("asyncio").disabled = True


def _first_missing(folder):
    """The folders from the first that does not exist down to `folder` (none when it exists)."""
    missing = []
    while folder and not os.path.lexists(folder) and os.path.dirname(folder) != folder:
        missing.append(folder)
        folder = os.path.dirname(folder)
    return missing[::-1]


def _descendants():
    """The process ids of this process's children and theirs, read from /proc."""
    children = {}
    try:
        names = os.listdir("/proc")
    except OSError:
        return []
    for name in names:
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(b")") + 2:].split()
        if len(fields) > 1 and fields[0] != b"Z":
            children.setdefault(int(fields[1]), []).append(int(name))
    found, todo = [], [os.getpid()]
    while todo and len(found) < 10000:
        for child in children.get(todo.pop(), ()):
            found.append(child)
            todo.append(child)
    return found


def end_children(patience=3.0):
    """End the programs the run started that still run (a downloader, a converter, and
    the programs they started): asked to stop, then killed after `patience` seconds."""
    import signal
    import time
    pids = _descendants()
    for pid in pids:
        with contextlib.suppress(OSError):
            os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + patience
    while pids and time.monotonic() < deadline:  # (the loop's watcher collects its own children)
        pids = [pid for pid in pids if _alive(pid)]
        if pids:
            time.sleep(0.05)
    for pid in pids:
        with contextlib.suppress(OSError):
            os.kill(pid, signal.SIGKILL)


def _ends_reported(patience=5.0):
    """Wait (`patience` seconds at the most) until the end of every program the run's event
    loop started and watched is handed to the loop, before it closes: the loop watches
    each in a thread of its own (named asyncio-waitpid-N, by the first 3.11 releases
    waitpid-N), which on finding the loop closed prints an English note on stderr, and a
    traceback when the loop closes between its look and its hand-over."""
    import threading
    import time
    deadline = time.monotonic() + patience
    for thread in threading.enumerate():
        if _watcher_name(thread.name) and thread is not threading.current_thread():
            thread.join(max(0.0, deadline - time.monotonic()))


def _watcher_name(name):
    """Whether `name` is that of a thread that watches a program for an event loop."""
    head, found, number = name.rpartition("waitpid-")
    return bool(found) and head in ("", "asyncio-") and number.isdigit()


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rfind(b")") + 2:][:1] != b"Z"


def _unwritable(folder):
    """None when a file can be made in `folder`, else why not (in Chinese)."""
    try:
        fd, probe = tempfile.mkstemp(prefix=".vantorhost-", dir=folder)
    except OSError as e:
        return os_reason(e)
    os.close(fd)
    os.remove(probe)
    return None


def interrupted_line(signum):
    """The one line an interrupted run ends with."""
    return stop.interrupted_line(signum)


def main(argv=None):
    """The runner's command; a signal that ends a program (Ctrl-C, SIGTERM, the terminal
    closed, Ctrl-\\) ends it with one line and status 128 + the signal's number, keeping
    nothing of the run (or, once the copy is in place, saying that it is). The signals'
    handlers stay set until the process ends: one that comes after the last line changes
    nothing (a second one ends the process at once, with the run's status)."""
    made = []
    stop.begin(lambda status, line: _give_up(made, line))
    try:
        status = _main(argv, made)
    except SystemExit as e:  # --help, a mistake in the command line: said, nothing made
        stop.end(e.code if isinstance(e.code, int) else 1)
        raise
    except BaseException as e:
        # (an error that a library made of the stop, as one that cuts a class being made
        # does: the stop)
        if not isinstance(e, KeyboardInterrupt) and (stop.stopped() is None or stop.STATE.ended is not None):
            raise
        signum = stop.stopped() or signal.SIGINT
        stop.cleaning()  # a later signal changes nothing while this one is handled
        runner = made[0] if made else None
        if runner is not None and runner.saved is not None:
            _quiet_loop()
            end_children()
            stop.say_last(f"vantorhost：运行在保存副本之后被中断，副本已保存到 {runner.saved}")
        else:
            _give_up(made, interrupted_line(signum))
        status = 128 + signum
    stop.end(status)
    return status


def _give_up(made, line):
    """End a run that keeps nothing: the programs it started end, the folders it made go
    (not a copy it saved), and `line` says why."""
    _quiet_loop()
    end_children()
    runner = made[0] if made else None
    if runner is not None:
        runner.abandon()
    stop.say_last(line)


def _main(argv, made):
    stop.check()  # a stop that what loaded before could not let go on (a finalizer, a callback)
    given = list(sys.argv[1:] if argv is None else argv)
    p = options(DEFAULT_JOBS)
    args = p.parse_args(given)
    if args.quiet:  # the libraries' own progress notes too (a segmenter's, a model fitter's)
        logging.disable(logging.INFO)

    if args.list:
        return list_published(args.entry, args.markdown)
    if args.markdown:  # a table of the formulas is what --list prints; nothing else takes it
        p.error(f"选项 --markdown 只与 --list 一起用（输出已发布的公式表）：请写成 {again('--list', '--markdown')}")
    if not args.workbook:
        p.error(f"请给出要计算的工作簿（.xlsx），例如 {again('book.xlsx')}；或用 {again('--list')} 列出已发布的函数")
    why = check_workbook(args.workbook) or (entry_problem(args.entry) if args.entry is not None else None)
    if why:
        say(f"vantorhost：{why}", file=sys.stderr)
        return 2
    try:
        answers = script.scripted_answers()  # the pickers' answers of a scripted run
    except ValueError as e:
        say(f"vantorhost：{e}", file=sys.stderr)
        return 2
    try:
        runner = Runner(args.workbook, args.out, args.timeout or None, echo=not args.quiet, jobs=args.jobs)
    except ValueError as e:  # the copy's name (the text says what to change)
        say(f"vantorhost：{e}", file=sys.stderr)
        return 2
    made.append(runner)

    def refused(why, status=2):
        """A run that stops before anything is evaluated: one line, nothing of it kept
        (the folders it made for its copy go)."""
        runner.abandon()
        say(f"vantorhost：{why}", file=sys.stderr)
        return status

    why = runner.output_problem()
    if why:
        say(f"vantorhost：{why}", file=sys.stderr)
        return 2
    try:
        runner.open()
    except CopyFolderError as e:  # made after the workbook is read (the text names it)
        return refused(e)
    except Exception as e:
        stop.check()
        say(f"vantorhost：{open_failure(args.workbook, e)}", file=sys.stderr)
        return 2
    stop.check()
    stop.reached("open")
    for kind, values in answers.items():
        script.answer(kind, *values)
    import xloil
    xloil.log.level, why = log_level()  # the debug lines only when asked for
    if why:
        say(f"vantorhost：{why}", file=sys.stderr)
    try:
        entry = prepare(args.entry, runner.browser)
    except EntryMissing as e:
        return refused(e)
    gc.freeze()  # the add-in's modules stay loaded: the collector need not look at them again
    published = runner.published()
    if not published:
        return refused(nothing_published(entry), 1)
    for name, reason in getattr(entry, "SKIPPED", {}).items():
        say(f"vantorhost：模块 vantorpy.{name} 没有加载（{reason}），它的函数不可用：请重新安装加载项", file=sys.stderr)
    runner.unpublished = dict(getattr(entry, "UNPUBLISHED", {}))
    xloil.log.echo = True  # quiet: only the lines that tell of a problem
    xloil.log.echo_levels = PROBLEM_LEVELS if args.quiet else None
    tell = _quiet if args.quiet else say  # --quiet: only problems and the summary
    tell(f"vantorhost：已发布 {len(published)} 个工作表函数")

    # what is asked of the entry script, checked before anything runs (a window needs a display)
    for name in args.command:
        why = command_problem(entry, name)
        if why:
            return refused(why)
    why = dialog_problem(entry, args.dialog) if args.dialog else None
    if why:
        return refused(why)

    ui = _UiReport(quiet=args.quiet)
    rerun = again(*given)
    for name in args.command:
        tell(f"vantorhost：运行命令 {name}")
        before = script.STATE.cancelled.total
        failed = _pressed(lambda: entry.press(name), f"命令 {name} 没有运行：",
                          lambda e: f"命令 {name} 运行失败（{_said(e)}）：请检查工作簿和命令要用的文件", rerun,
                          _write_settings("command", name))
        if failed is not None:
            say(f"vantorhost：{failed[1]}", file=sys.stderr)
            return failed[0]
        picker = _cancelled_since(before)
        if picker is not None:  # the user's own choice: the formulas are evaluated all the same
            say(f"vantorhost：命令 {name} 已取消（在“{picker}”窗口中取消了选择），接着计算工作簿中的公式",
                file=sys.stderr)
    if args.dialog:
        tell(f"vantorhost：打开对话框 {args.dialog}")
        before = script.STATE.formulas
        failed = _pressed(lambda: entry.open_dialog(args.dialog), f"对话框 {args.dialog} 没有打开：",
                          lambda e: f"对话框 {args.dialog} 打开失败（{_said(e)}）：请检查对话框的名称", rerun,
                          _write_settings("dialog", args.dialog))
        if failed is not None:
            say(f"vantorhost：{failed[1]}", file=sys.stderr)
            return failed[0]
        if script.STATE.formulas == before:  # closed by 取消, Escape or its close button
            say(f"vantorhost：对话框 {args.dialog} 已取消，没有写入公式，接着计算工作簿中的公式", file=sys.stderr)

    ui.show()
    runner.evaluate_all()
    stop.check()  # a stop that a formula caught (as an error of its own) is not saved over
    ui.show()
    try:
        out = runner.save()
    except OSError as e:
        kind = special_kind(runner.out)
        if kind:  # made while the formulas ran: never replaced
            say(f"vantorhost：无法保存计算后的副本 {runner.out}（那里已有一个{kind}，不是普通文件，运行器不会替换它）："
                "请用 --out 另选副本的文件名", file=sys.stderr)
            return 2
        say(f"vantorhost：无法保存计算后的副本 {runner.out}（{os_reason(e)}）：请检查文件夹是否存在、"
            "能否写入，文件是否被占用", file=sys.stderr)
        return 2
    except Exception as e:  # the workbook's content could not be written out: no copy is left
        say(f"vantorhost：无法保存计算后的副本 {runner.out}（{_said(e)}）：请检查原工作簿是否完好，"
            "在电子表格程序中打开并另存一次后再运行", file=sys.stderr)
        return 2
    tally = runner.tally
    for cell, page in tally.charts:
        tell(f"{cell} 的图表页面：{page}")
    for cell, url, path in runner.browser.pages:
        if path is None and runner.browser.dropped(url):  # its cell failed for it (said with the cell)
            continue
        if path is None and not url.startswith(("http://127.0.0.1", "http://localhost")):
            tell(f"{cell + ' ' if cell else ''}在浏览器中打开了：{url}")
        elif path is None and (cell is None or not runner.browser.unsaved(cell)):  # (else said with its cell)
            say(f"vantorhost：{cell or '本次运行'}打开的本地页面无法读取", file=sys.stderr)
    for sheet, coord, path in tally.pictures:
        tell(f"{A.quote_sheet(sheet)}!{coord} 的图片：{path}")
    for path in tally.files:
        tell(f"本次运行写出的文件：{path}")
    status = 1 if args.strict and (tally.problems or tally.unknowns) else 0
    with stop.held():  # the last line is said whole; a signal from now on changes nothing
        say(f"vantorhost：{tally.summary()}；已保存到 {out}")
        stop.end(status)
    stop.reached_at_exit("summary")
    return status


def _quiet(*parts, **kw):
    pass


class _UiReport:
    """Message boxes shown and status texts set, so a run shows what a user saw
    (quiet: only the boxes that tell of an error or a warning)."""

    def __init__(self, quiet=False):
        self.seen = {"messages": 0, "status": 0}
        self.quiet = quiet

    def show(self):
        st = script.STATE
        for m in self._new(st.messages, "messages"):
            if not self.quiet or _is_warning(m):
                say(f"消息框 [{m.get('title') or ''}]：{m.get('text')}")
        for text in self._new(st.status, "status"):
            if not self.quiet:
                say(f"状态栏：{text}")

    def _new(self, records, kind):
        total = getattr(records, "total", len(records))
        fresh = total - self.seen[kind]
        self.seen[kind] = total
        return list(records[-fresh:]) if fresh > 0 else []


def _is_warning(box):
    """An error or warning box: tkinter's showerror and showwarning, or a Windows box
    with the stop or exclamation icon."""
    kind = box.get("kind") or ""
    if kind in ("tk.showerror", "tk.showwarning"):
        return True
    style = box.get("style") or 0
    return kind == "win32ui" and isinstance(style, int) and style & 0xF0 in (0x10, 0x30)



if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
