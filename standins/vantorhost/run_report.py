"""What a run tells: its own lines on the console, and the tally of every formula
cell it found (evaluated, left alone, a problem) with the notes for its comment."""
from __future__ import annotations

import asyncio
import collections
import os
import re
import sys
import threading

from . import addr as A
from .values import ERRORS_BY_NAME, CellError

# why a formula that calls none of the add-in's functions (=SUM(A1:A9)) is not computed
LEFT_FOR_THE_SPREADSHEET = "留给电子表格程序计算"
KEEPS_SAVED_VALUE = "保留它保存的值"  # the end of the reason of a formula left alone with its saved value
# the end of the reason of such a formula that the book holds no value for (or only one not
# taken, in a book that asks to be fully recomputed on opening): the copy keeps it as a formula
NO_SAVED_VALUE = "工作簿没有保存它可用的值，副本里它仍是公式"


def say(*parts, file=None, end="\n"):
    """One line of the runner's own (never mixed into what a function printed), each
    control character in it shown as its escape (`console_text`)."""
    out = file or sys.stdout
    out = getattr(out, "under", out)  # the output captured during a call: write past it
    print(*(console_text(str(part)) for part in parts), file=out, end=end, flush=True)


# what a terminal would act on rather than show (control characters but the tab and the
# line feed: a colour code's ESC, a bell, a carriage return that writes over the line), and
# what it cannot be sent at all (a surrogate standing alone)
_CONSOLE_UNFIT = re.compile("[\x00-\x08\x0b-\x1f\x7f-\x9f\ud800-\udfff]")


def console_text(text):
    """`text` as the console shows it: each control character and each lone surrogate as
    its escape ("\\x1b", "\\ud83d"), so that a cell's value or a service's words never
    drive the terminal."""
    if _CONSOLE_UNFIT.search(text) is None:
        return text
    return _CONSOLE_UNFIT.sub(lambda m: f"\\x{ord(m.group()):02x}" if ord(m.group()) < 0x100
                              else f"\\u{ord(m.group()):04x}", text)


def lines_of(lead, text, head=None):
    """Console lines that all begin with `lead` (a cell's name, "S!A1: "): the first line of
    `text` (after `head` in place of `lead`, when given: a text that names its cell itself),
    then each further one (a server's reply of several lines, an error of a library that
    spans lines) marked as its continuation, so that every line of a reason names the cell
    it belongs to."""
    first, *more = str(text).splitlines() or [""]
    return "\n".join([f"{lead if head is None else head}{first}", *(f"{lead}（续）{line}" for line in more if line.strip())])


# the host log's levels of lines that tell of a problem
PROBLEM_LEVELS = ("warn", "warning", "error", "critical")
# what the add-in writes to the host log at level info when a tool formula could not do its
# work (the mail's failure, which the host's log files under info): a problem all the same
_FAILURE_LEADS = ("邮件无法发送: ",)
# what a shared connection writes when it is back after an outage it had said
_BACK_LEADS = ("已重新连接到",)


def is_problem(level, text):
    """Whether a log line tells of a problem (a quiet run still prints it)."""
    return level in PROBLEM_LEVELS or (isinstance(text, str) and text.startswith(_FAILURE_LEADS))


def is_failure(level, text):
    """Whether a log line tells that the work failed: a line at level error (or critical),
    or the add-in's failure line that the host's log files under info (a mail not sent)."""
    return level in ("error", "critical") or (isinstance(text, str) and text.startswith(_FAILURE_LEADS))


# The host log's level for a run: the lines below it are left out (the add-in does not
# even write them). The debug lines (a quote client's every row) only when asked for.
LOG_LEVEL_SETTING = "VANTOR_LOG_LEVEL"
LOG_LEVELS = ("trace", "debug", "info", "warn", "error")


def log_level(environ=None):
    """(level, problem): the host log's level that the environment asks for (info when it
    asks for none), and a Chinese line when it names no level (info is used then)."""
    given = (os.environ if environ is None else environ).get(LOG_LEVEL_SETTING, "").strip().lower()
    if not given:
        return "info", None
    if given == "warning":
        given = "warn"
    if given not in LOG_LEVELS:
        return "info", (f"环境变量 {LOG_LEVEL_SETTING} 的值 {given!r} 不是日志级别（可写 {'、'.join(LOG_LEVELS)}），"
                        "按 info 运行：请改正它")
    return given, None


# The name of the working folder a run evaluates its formulas in (the current folder
# meanwhile) starts so (runner.Runner.evaluate_all); it is removed after the run.
WORK_PREFIX = "vantorhost-run-"
_HELD = []  # the log lines kept back while the formulas run
_HELD_LOCK = threading.Lock()


def held(line):
    """Keep back a formula's log line that names the run's working folder (a download
    saved under another name): the runner shows it once the files there are in the pages
    folder, with the paths they have there (take_held). False for any other line."""
    if WORK_PREFIX not in line:
        return False
    work = os.getcwd()
    if not os.path.basename(work).startswith(WORK_PREFIX) or work not in line:
        return False
    with _HELD_LOCK:
        _HELD.append(line)
    return True


def take_held():
    """The lines held back since the last call, in the order they came."""
    with _HELD_LOCK:
        lines = list(_HELD)
        _HELD.clear()
    return lines


class CallLog:
    """The log lines one formula's call writes, (level, text) each: the latest of them,
    the lines that tell of its failure and a count are kept for the call's reason (a live
    formula may run for hours: what is kept stays bounded), and each is shown as it
    comes under the formula's cell: a problem always (on the error output), any other
    line unless the run is quiet.

    `failures` keeps the first lines by which the function itself reported that its work
    failed (`failure_count` counts them all): written while it was called, or in the task
    that drives it (`task`, for an asynchronous one) or a worker thread of that task. The
    lines of other tasks it started that carry the cell's context with them (a quote
    client's connection, which serves every quote cell, logs its attempts and may connect
    on the next) are not the cell's: they go to `background`, the function's own record."""
    shows = True  # the host log leaves the showing to this list
    KEEP = 100  # the latest lines kept
    KEEP_FAILURES = 20  # the first failure lines kept

    def __init__(self, cell, fname, echo, background=None):
        self.cell, self.fname, self.echo = cell, fname, echo
        self.task = None
        self.lines = ()  # the latest lines (made at the first: most calls write none)
        self.count = 0  # lines of its own, all told
        self.failures = []
        self.failure_count = 0
        self.problems = ()  # its latest warnings and errors
        self._background = background

    def _from_call(self):
        if self.task is None:
            return True
        try:
            current = asyncio.current_task()
        except RuntimeError:  # a worker thread, no event loop of its own
            return True
        return current is None or current is self.task

    def __len__(self):
        return self.count

    def __iter__(self):
        return iter(list(self.lines))

    @property
    def background(self):
        if self._background is None:
            self._background = Background(self.fname, self.echo)
        return self._background

    def append(self, line):
        if not self._from_call():
            self.background.append(line)
            return
        if not self.count:
            self.lines = collections.deque(maxlen=self.KEEP)
            self.problems = collections.deque(maxlen=self.KEEP_FAILURES)
        self.count += 1
        self.lines.append(line)
        level, text = line
        if is_failure(level, text):
            self.failure_count += 1
            if len(self.failures) < self.KEEP_FAILURES:
                self.failures.append(text)
        if level in ("error", "warn"):
            self.problems.append(text)
        if is_problem(level, text):
            shown = lines_of(f"{self.cell}: ", f"{self.fname}：{text}")
        elif self.echo:
            shown = lines_of(f"  {self.cell} 日志：", text)
        else:
            return
        if not held(shown):  # (one naming the run's working folder: shown when its files are kept)
            say(shown, file=sys.stderr)

    def said(self):
        """Its warnings and errors in one text (the latest ones), for its cell's comment."""
        return "; ".join(self.problems)


def background_of(owner, fname):
    """The Background of `fname` kept by `owner` (the run's call step, which every call of
    the run shares), made at the first call of the function."""
    kept = owner.__dict__.setdefault("_background", {})
    found = kept.get(fname)
    if found is None:
        found = kept[fname] = Background(fname, getattr(owner, "echo", True))
    return found


class Background:
    """The log lines of the tasks that a function's calls started and that serve them all
    (the quote client's connection, shared by every quote cell): shown as the function's,
    once each problem line while it lasts (a connection that keeps failing the same way is
    said once; once it says it is back, a new outage is said again), never under the cell
    whose call happened to start them; the latest failure line is kept for the reasons of
    the cells still waiting. Bounded, as a run may last hours."""

    SHOWN = 500  # distinct problem lines remembered as shown

    def __init__(self, fname, echo):
        self.fname, self.echo = fname, echo
        self.count = 0
        self.last_failure = None
        self._shown = collections.OrderedDict()

    def append(self, line):
        level, text = line
        self.count += 1
        if is_failure(level, text):
            self.last_failure = text
        if isinstance(text, str) and text.startswith(_BACK_LEADS):
            # the connection is back: said once after the problems shown since the last
            # comeback (several connections of one service come back together), and a new
            # outage is said again
            self.last_failure = None
            if self._shown:
                self._shown.clear()
                say(lines_of(f"{self.fname} 后台：", text), file=sys.stderr)
            return
        if is_problem(level, text):
            if text in self._shown:
                return
            self._shown[text] = True
            if len(self._shown) > self.SHOWN:
                self._shown.popitem(last=False)
            say(lines_of(f"{self.fname} 后台：", text), file=sys.stderr)
        elif self.echo:
            say(lines_of(f"  {self.fname} 后台日志：", text), file=sys.stderr)


def cell_name(key):
    """Sheet!A1 of a formula cell's key (sheet, row, column)."""
    ws, r, c = key
    return A.cell_text(ws._name, r, c)


def error_value(text):
    """The error value (CellError) named `text` (#VALUE!, #SPILL!, …); #VALUE! for a name that
    is none (an entry script's own word for the error of its function)."""
    return ERRORS_BY_NAME.get(text, CellError.Value)


def error_text(value):
    """The name of the error value `value` is (a CellError), or None: a text is a text,
    whatever it spells."""
    return value.value if isinstance(value, CellError) else None


# why the value of a cell read is not known, as the summary says it
_UNKNOWN_KINDS = (("lacking", "没有保存的值"), ("dropped", "保存的值不可信"), ("stopped", "的公式被 --timeout 停止"))


class Kind:
    """A kind of cause that many cells may fail for alike (each for a cause of its own: the
    cell it reads, the sheet it names): the console says the first few of them in full at
    once, and the rest at the end (Tally.say_together): a few more one by one, many in one
    line that counts them and names the first; each cell's note keeps its own reason.

    `line`: that line's words ("{n}": how many, "{why}": their cause); `general`: their
    cause when they have many; `one`: the same for the causes named ("{}": their names),
    when they have a few."""

    FEW = 3  # causes named at the most

    def __init__(self, line, general="", one=None):
        self.line, self.general, self.one = line, general, one

    def said(self, count, causes):
        """The words for `count` cells said together, whose own causes are `causes` (names)."""
        causes = list(dict.fromkeys(c for c in causes if c is not None))
        why = self.one.format("、".join(causes)) if self.one and causes and len(causes) <= self.FEW else self.general
        return self.line.format(n=count, why=why)


_NOT_COMPUTED = "另有 {n} 个公式同样因为{why}而没有计算"
_GOT_ERRORS = "另有 {n} 个公式同样因为{why}而得到错误值"
# the kinds of cause said together: a cell read whose value is not known (by why not), an
# error value read, ranges of different sizes, a sheet or name that is not there, a formula
# left to the spreadsheet with a saved error value, the error values of a spill
UNKNOWN = {kind: Kind(_NOT_COMPUTED, f"读的单元格{what}", " {} 没有可用的值") for kind, what in _UNKNOWN_KINDS}
ERROR_READ = Kind(_GOT_ERRORS, "读到的单元格是错误值", "读到 {} 的错误值")
SIZES_APART = Kind(_GOT_ERRORS, "两个参数的区域大小不同")
NOT_THERE = Kind(_GOT_ERRORS, "引用的工作表或名称不存在", "工作簿里没有{} ")
LEFT_ALONE = Kind("另有 {n} 个公式同样没有计算")
SAVED_ERROR = Kind("另有 {n} 个公式同样留给电子表格程序计算，副本里仍是保存时的错误值")
SPILLED_ERROR = Kind("另有 {n} 个单元格同样是{why}", "溢出的错误值", " {} 溢出的错误值")


class Tally:
    """Every formula cell of the run and what became of it."""

    def __init__(self):
        self.problem_keys = {}  # key -> reason of every error cell (and failed formula), in the order they were met
        self.failed = set()  # the formula cells whose function reported a failure (their values kept)
        self.formulas = set()  # the formula cells found
        self.called = set()  # the formula cells whose function was called and returned
        self.left_alone = {}  # key -> why the runner did not evaluate the formula
        self.unknowns = {}  # those of them that read a cell whose value is not known -> why it is not (`not_known`)
        # Kind -> [how many of its cells were said, {those held back: (their line, their cause)}] (`tell`)
        self._kinds = {}
        self._held = {}  # cell held back -> its Kind
        self.charts = []  # (cell name, page path)
        self.pictures = []  # (sheet name, coordinate, png path)
        self.files = []  # other files the functions left in the run's working folder, moved beside the copy
        self.notes = {}  # key -> extra lines for the cell's comment
        self.origins = {}  # Sheet!A1 of an error cell -> Sheet!A1 of the cell where its error value arose
        self.given = None  # told of each error value `problem` writes into a cell: given(key, value)

    def problem(self, key, text, value=None, origin=None, kind=None, cause=None):
        """Record a problem of a cell (its message printed at once, or, past the first few
        of its `kind` of cause, said together with the others: `tell`) and write `value` (an
        error value) into the cell when given (`given` is told); `origin` names the cell
        where that error value arose, when it came from another cell."""
        name = cell_name(key)
        if origin is not None and origin != name:
            self.origins[name] = origin
        message = text if text.startswith(name) else f"{name}: {text}"
        self.problem_keys[key] = message[len(name) + 2:]
        self.tell(key, lines_of(f"{name}: ", message, head=""), kind, cause)
        if value is not None:
            ws, r, c = key
            ws._cell(r, c, create=True).value = value
            if self.given is not None:
                self.given(key, value)

    def failure(self, key, text, shown=False):
        """Record that the function of a formula cell reported a failure while the cell
        keeps the value it gave (a failure status, a progress value when the run's time-out
        stopped it); `shown` when its message was printed already (the function's own log line)."""
        self.problem_keys[key] = text
        self.failed.add(key)
        if not shown:
            say(lines_of(f"{cell_name(key)}: ", text), file=sys.stderr)

    @property
    def problems(self):
        """The error cells and failed formulas: key -> reason."""
        return self.problem_keys

    def forget(self, key):
        """Forget what became of the formula cell `key` (it is computed again); whether
        it had a problem that the console said."""
        had = self.problem_keys.pop(key, None) is not None
        if self._unheld(key):  # (its line was not said yet: it never will be)
            had = False
        if key in self.unknowns:
            del self.unknowns[key]
            self.left_alone.pop(key, None)
        self.failed.discard(key)
        self.called.discard(key)
        self.notes.pop(key, None)
        name = cell_name(key)
        self.origins.pop(name, None)
        if self.charts:
            self.charts = [(cell, path) for cell, path in self.charts if cell != name]
        if self.pictures:
            ws, r, c = key
            coord = f"{A.col_letters(c)}{r}"
            self.pictures = [p for p in self.pictures if p[:2] != (ws._name, coord)]
        return had

    def forget_cell(self, key):
        """Forget the error value a spill left in the cell `key` (the spill is gone);
        whether there was one that the console said."""
        if self.problem_keys.pop(key, None) is None:
            return False
        self.origins.pop(cell_name(key), None)
        return not self._unheld(key)

    def origin_of(self, name):
        """The cell (Sheet!A1) where the error value of cell `name` arose: followed
        through the formula cells that passed it on."""
        return self.origins.get(name, name)

    def leave_alone(self, key, why):
        """A formula cell the run does not compute, for the reason `why`: an add-in's formula
        the summary counts as not computed is named on the console too (`tell`); the
        spreadsheet's own formulas, counted apart, are not."""
        self.left_alone[key] = why
        if why != LEFT_FOR_THE_SPREADSHEET:
            self.tell(key, lines_of(f"{cell_name(key)}: ", f"未计算：{why}"), LEFT_ALONE)

    SAID_IN_FULL = 3  # cells of one kind of cause whose reasons the console says at once
    MORE_IN_FULL = 10  # the later ones still said one by one (at the end), at the most; more, together

    def not_known(self, key, text, cause=None, kind="lacking"):
        """A formula cell not computed because a cell it reads has no value the run knows
        (for want of the value of the formula cell `cause`; `kind`: why that is missing, see
        `summary`): counted as not computed, its reason kept for its comment and said (`tell`)."""
        self.left_alone[key] = text
        self.unknowns[key] = kind
        self.tell(key, lines_of(f"{cell_name(key)}: ", text), UNKNOWN[kind], cause)

    def tell(self, key, line, kind=None, cause=None):
        """Say the console line of the cell `key`, at once for the first SAID_IN_FULL cells of
        its Kind of cause (all, without a Kind); the later ones are said at the end
        (`say_together`): one by one when they are a few, else in one line that counts them.
        `cause`: the cell's own cause (the formula cell whose value is missing, the cell
        whose error value it read, …, as a key or a name)."""
        if kind is None:
            say(line, file=sys.stderr)
            return
        told = self._kinds.get(kind)
        if told is None:
            told = self._kinds[kind] = [0, {}]
        if told[0] < self.SAID_IN_FULL:
            told[0] += 1
            say(line, file=sys.stderr)
            return
        self._unheld(key)
        told[1][key] = (line, cause)
        self._held[key] = kind

    def _unheld(self, key):
        """Drop the line of the cell `key` held back to be said together; whether there was one."""
        kind = self._held.pop(key, None) if self._held else None
        if kind is None:
            return False
        del self._kinds[kind][1][key]
        return True

    def say_together(self, few=5):
        """One line for each kind of cause whose cells were not all said: how many more,
        and the first of them (each one's reason is in its note), their causes named when
        they are a few; their own lines when no more than MORE_IN_FULL are left (a few
        more are said as the others were)."""
        for kind, (_, unsaid) in self._kinds.items():
            if len(unsaid) <= self.MORE_IN_FULL:
                for line, _ in unsaid.values():
                    say(line, file=sys.stderr)
                continue
            keys = list(unsaid)
            names = "、".join(cell_name(key) for key in keys[:few])
            more = " 等" if len(keys) > few else ""
            causes = [cause if cause is None or isinstance(cause, str) else cell_name(cause)
                      for _, cause in unsaid.values()]
            say(f"vantorhost：{kind.said(len(keys), causes)}：{names}{more}（各自的原因写在副本中它们的批注里）",
                file=sys.stderr)
        self._kinds.clear()
        self._held.clear()

    def note(self, key, line):
        self.notes.setdefault(key, []).append(line)

    def chart(self, key, path):
        """A chart page a cell showed (once per cell and page)."""
        name = cell_name(key)
        if (name, path) not in self.charts:
            self.charts.append((name, path))
            self.note(key, f"图表页面：{path}")

    def counts(self):
        """(evaluated, gave an error, failed keeping its value, left alone, of those keeping
        their saved value, of those reading a cell whose value is not known, error values in
        spilled cells): each formula found is counted once in the first four, and the errors
        of formulas, their failures and the errors of spills make up the problems."""
        failed = sum(1 for k in self.failed if k in self.formulas)
        errors = sum(1 for k in self.problem_keys if k in self.formulas and k not in self.failed)
        evaluated = sum(1 for k in self.called if k not in self.problem_keys)
        alone = len(self.left_alone)
        kept = sum(1 for why in self.left_alone.values() if why.endswith(KEEPS_SAVED_VALUE))
        unknown = len(self.unknowns)
        spilled = sum(1 for k in self.problem_keys if k not in self.formulas)
        return evaluated, errors, failed, alone, kept, unknown, spilled

    def summary(self):
        """The summary line: the spreadsheet's own formulas (SUM, INDEX/MATCH…), which the
        run leaves to the spreadsheet, are counted apart from the add-in's formulas that
        were not computed, so that they are not read as failures."""
        evaluated, errors, failed, alone, kept, unknown, spilled = self.counts()
        found = len(self.formulas)
        own = sum(1 for why in self.left_alone.values() if why == LEFT_FOR_THE_SPREADSHEET)
        alone -= own
        among = [f"{kept} 个保留保存的值"] if kept else []
        kinds = collections.Counter(self.unknowns.values())
        for kind, what in _UNKNOWN_KINDS:
            if kinds[kind]:
                among.append(f"{kinds[kind]} 个读的单元格{what}")
        return (f"共 {found} 个公式：{evaluated} 个已计算，{errors} 个得到错误值，"
                + (f"{failed} 个运行失败（单元格保留函数给出的值），" if failed else "")
                + (f"{own} 个是电子表格程序自己的公式（留给它计算），" if own else "")
                + f"{alone} 个未计算"
                + (f"（其中 {'，'.join(among)}）" if among else "")
                + (f"；溢出的单元格中另有 {spilled} 个错误值" if spilled else ""))
