"""The call of a published function for one formula cell.

A `Calling` holds everything that belongs to one call: the calling cell the
function sees as `xloil.Caller()`, what it prints (kept for the error reason and
passed on to the console), the log lines it writes, and the cell under which the
run's browser saves the pages it opens. All of these are context variables, so a
call keeps them in the task that runs it.

A synchronous function is called and finished at once, stopped once it has run the run's
time-out (an alarm whose handler raises `_TimedOut` in it, at its next look for signals:
the regular-expression engine's and the add-in's native loops look every few thousand
steps); its cell gets an error value. One that waits on a server (`fn.waits_on_peer`: a
picture fetched by its address) is made on a thread of its own instead, as an asynchronous
call is (`Calling.on_thread`), so that the others go on while it waits. An asynchronous one (a
coroutine, or an asynchronous generator whose values are its progress) starts as
a task of its own on the run's event loop, as the spreadsheet host runs them side
by side: at most `jobs` of them run at a time, each stopped after the run's
time-out (counted from its own start) with its last value, and it is finished
when it ends. The run's walk goes on meanwhile; a formula whose arguments name a
cell still pending is put off until that cell has finished (`CallStep.defer`): it
is pending itself until then, so that a formula reading it waits in turn, while the
walk goes on to the formulas after it. A call that reaches beyond the run is held
until no formula may change what it reads any more (`CallStep.hold`), looked at again
each time the formula it waits for has settled. `CallStep.drain` waits for every task
(and makes the calls put off) at the end of the run; when only held calls are left,
each waiting (through the formulas it reads) for another's spill, the first of them
is made.

A slot of --jobs stays taken while anything the call started still runs: a thread
reading its answer, a job handed to the loop's worker threads (sending a mail). A call
stopped by the time-out (or computed again) leaves its request in flight for a moment,
and no other call starts in its slot meanwhile.

A call that returned a value may still have failed: the function reported it (a
line at level error in the host log, written by the call itself, or a last value
that the entry script marks as a failure status of the function, `fn.failed`), or
the time-out stopped it before its result (any asynchronous generator but a live
one, `fn.waiting`, that had got past its waiting values). Such a cell keeps its
value and is counted as failed (`Outcome.reported`). So is a generator that raised after
it had given a part of its result (a value the entry script marks, `fn.partial`: a
language model's answer received before the answer broke off): the cell keeps that part."""
from __future__ import annotations

import asyncio
import collections
import contextlib
import contextvars
import ctypes
import datetime as dt
import inspect
import io
import os
import re
import signal
import sys
import threading
import time
import traceback
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

from . import run_stop as stop
from .run_causes import cause_text, from_arguments, internal_name, system_words
from .run_formulas import argument_name, argument_names
from .run_report import CallLog, background_of, cell_name, console_text, say
from .sheets import Range

DEFAULT_JOBS = 100  # asynchronous formulas running at a time (language-model services limit their callers)


class _OwnTimeout(Exception):
    """A time-out the function raised itself (a server that did not answer in its time),
    carried past the run's own --timeout wait so that the two are never taken for each other."""


class _CutShort(Exception):
    """The run's time-out, reached by a synchronous call made on a thread of its own."""


class _TimedOut(BaseException):
    """The run's time-out, raised in a synchronous call that ran past it: a kind of its own
    (as a stop is), which no handler of the function's errors takes for one of them."""


async def _own(awaitable):
    """The result of `awaitable`; a time-out the function raised itself comes out as the
    function raised it (the run's --timeout stays asyncio's own)."""
    try:
        return await awaitable
    except _OwnTimeout as wrapped:
        own = wrapped.args[0]
    raise own  # (outside the handler: nothing of the wrapper joins its chain)


@dataclass
class Outcome:
    result: object = None
    failure: str | None = None  # why the call failed, worded for the formula's author
    error: BaseException | None = None  # what the function raised, when it failed
    said: str = ""  # what the function printed (or logged as a warning or error)
    pages: list = field(default_factory=list)  # paths of the pages it opened, saved by the run's browser
    reported: str | None = None  # why the call failed although it gave a value, which the cell keeps
    shown: bool = False  # `reported` is a log line printed under the cell already
    cut: bool = False  # the time-out stopped it before its answer (what the cell holds is none)


_printing_to = contextvars.ContextVar("printing_to", default=None)
_in_call = contextvars.ContextVar("in_call", default=None)  # the Calling whose function runs (in its task too)


class _RoutedStdout(io.TextIOBase):
    """The run's standard output: what a call prints goes to that call's `_Tee`
    (found in the running task's context), anything else to the console."""

    def __init__(self, under):
        self.under = under

    def writable(self):
        return True

    def write(self, text):
        tee = _printing_to.get()
        return (tee if tee is not None else self.under).write(text)

    def flush(self):
        self.under.flush()

    @property
    def encoding(self):
        return getattr(self.under, "encoding", "utf-8")


_STOP_LOOK = 0.1  # how often the end of the run looks for a stop that was caught (seconds)
_CANCEL_AGAIN = 1.0  # after how long a task a stop cancelled and that still runs is cancelled again (seconds)
_LINGER_LOOKS = (0.001, 0.005, 0.02, 0.05)  # when a slot whose call left work running looks again (then every 50 ms)
_LINGER_MOST = 30.0  # the longest a slot waits for such work (seconds): a service may never answer
_WORKERS = "vantorhost-worker"  # the names of the loop's worker threads (not a call's own work)


class _Waiting:
    """A formula put off (`CallStep.defer`) or held (`CallStep.hold`): what it waits for,
    and whether its call has been made."""
    __slots__ = ("key", "awaits", "made", "gate", "turn", "check", "blocker", "forced", "rank", "sure")

    def __init__(self, key, awaits):
        self.key = key
        self.awaits = awaits
        self.made = False
        self.gate = self.turn = self.check = self.blocker = self.rank = self.sure = None
        self.forced = False

    def order(self):
        """Its place among held calls that wait for each other: first one that reads no
        formula cell still to answer for certain (only the spill of another may change what
        it reads), then the walk's order."""
        return (self.sure is not None and self.sure() is not None, self.rank)

    def blocked(self):
        """Whether it still waits (its call not made, and something it waits for running)."""
        return not self.made and not all(t.done() for t in self.awaits)


class _WorkerPool(ThreadPoolExecutor):
    """The run's loop's worker threads: a job handed to them in a call (a mail sent, a
    voice speaking) is noted as that call's work."""

    def __init__(self):
        super().__init__(thread_name_prefix=_WORKERS)

    def submit(self, fn, /, *args, **kwargs):
        job = super().submit(fn, *args, **kwargs)
        calling = _in_call.get()
        if calling is not None:
            calling.work.append(job)
        return job


def _noted_start(start):
    """threading.Thread.start that notes the thread as the work of the call it is started in
    (a reader of a language model's answer), but for the loop's own worker threads."""
    def noted(thread):
        calling = _in_call.get()
        if calling is not None and not thread.name.startswith(_WORKERS):
            calling.work.append(thread)
        return start(thread)
    return noted


class CallStep:
    """Makes the calls of a run: its event loop, browser, time-out, echo and the
    number of asynchronous formulas that may run at a time."""

    def __init__(self, loop, browser, timeout=None, echo=True, jobs=DEFAULT_JOBS):
        self.loop = loop
        stop.guard_sends()
        self.browser = browser
        self.timeout = timeout
        self.echo = echo
        self.jobs = max(1, int(jobs or DEFAULT_JOBS))
        self._slots = None
        self.pending = {}  # sheet -> {(row, col): task} of the asynchronous formulas not yet finished
        self._running = 0  # how many tasks are pending
        self._tick = 0.0
        self._deferred = set()  # the tasks of the formulas put off until the cells they read finish
        self._waits = {}  # those tasks (and the held ones') -> _Waiting
        self._held = {}  # formula cell -> _Waiting of a call held until what it reads is final
        self.watchers = {}  # formula cell -> the _Waiting of the held calls that wait for it to settle
        self._calls = set()  # the tasks of the asynchronous calls made and not yet ended
        self._ready = collections.deque()  # (call, its end) of those whose cells have finished
        self._making = False  # the calls put off are being made (none is made inside another)
        self._waker = None  # what the end of the run waits on: every task ended, or a call put off ready
        self._watch = None  # the next look for a stop that was caught, while the end of the run waits
        self.stopping = False  # the run was interrupted: the tasks are cancelled, their cells left
        self._warmed = set()  # the published functions whose `warm_up` was started (`warm`)
        self._alarm = False  # the alarm stops a synchronous call (its handler is set: see `routing`)
        self._armed = False  # a synchronous call runs under the alarm
        self._marking = os.environ.get("VANTOR_HOST_HOLD", "").startswith("call:")  # a test's mark (see `run`)

    @contextlib.contextmanager
    def routing(self):
        """While the run evaluates: each call's printed output reaches its own cell, and the
        threads and worker jobs it starts are its work (see `give_back`)."""
        old, start = sys.stdout, threading.Thread.start
        sys.stdout = _RoutedStdout(old)
        threading.Thread.start = _noted_start(start)
        self.loop.set_default_executor(_WorkerPool())
        alarm = self._take_alarm()
        try:
            yield self
        finally:
            sys.stdout = old
            threading.Thread.start = start
            if self._alarm:
                self._alarm = False
                signal.signal(signal.SIGALRM, alarm)

    def _take_alarm(self):
        """The alarm's handler, set while the run evaluates with a time-out (in the main
        thread, where signals are handled): the handler it replaces."""
        if not self.timeout or threading.current_thread() is not threading.main_thread():
            return None
        try:
            kept = signal.signal(signal.SIGALRM, self._alarmed)
        except (AttributeError, ValueError, OSError):
            return None
        self._alarm = True
        return kept

    def _alarmed(self, signum, frame):
        if self._armed:  # (an alarm that came as the call ended stops nothing)
            self._armed = False
            raise _TimedOut

    def _arm(self):
        self._armed = True
        signal.setitimer(signal.ITIMER_REAL, self.timeout)

    def _disarm(self):
        self._armed = False
        signal.setitimer(signal.ITIMER_REAL, 0)

    def run(self, key, rec, values, finish):
        """Call `rec`'s function with `values` for the formula cell `key`;
        `finish(outcome)` receives how it went: at once for a synchronous function,
        when its task ends for an asynchronous one (whose task is returned; None for
        a synchronous one)."""
        stop.look()  # (no call starts once a stop came)
        calling = Calling(self, key, rec, values)
        task = None
        with calling:
            timed = self._alarm
            if self._marking:  # (a test's mark: a synchronous call begins)
                stop.reached("call", wait=False)
            aside = getattr(rec.fn, "waits_on_peer", False)
            try:
                if timed and not aside:
                    self._arm()
                try:
                    if aside:  # (a synchronous call that waits on a server: on a thread of its own)
                        calling.aside = True
                        result = calling.on_thread()
                    else:
                        result = rec.fn(*values)
                finally:
                    if timed and not aside:
                        self._disarm()
            except _TimedOut:
                result, failure = None, calling.cut_short()
            except Exception as e:
                result, failure = None, calling.failed(e)
            else:
                failure = None
                if calling.is_async(result):
                    # the task copies the context: calling cell, printed output, log lines, pages,
                    # and the call whose work the threads and worker jobs it starts are
                    token = _in_call.set(calling)
                    try:
                        task = self.loop.create_task(calling.run_task(result, finish))
                    finally:
                        _in_call.reset(token)
                    self._calls.add(task)
                    task.add_done_callback(self._calls.discard)
        if task is None:  # finished once its pages are saved
            finish(failure or calling.finished(result))
            if self._running:
                self._let_tasks_run()
            return None
        self._pend(key, task)
        self._let_tasks_run(force=True)
        return task

    def _pend(self, key, task):
        """`task` is the one of the formula cell `key` until it ends (it takes the place
        of the task that waited for the cells the formula reads)."""
        ws, r, c = key
        by_cell = self.pending.setdefault(ws, {})
        if by_cell.get((r, c)) is None:
            self._running += 1
        by_cell[(r, c)] = task
        task.add_done_callback(lambda t, ws=ws, rc=(r, c): self._ended(ws, rc, t))

    def _ended(self, ws, rc, task):
        by_cell = self.pending.get(ws)
        if by_cell is not None and by_cell.get(rc) is task:
            del by_cell[rc]
            self._running -= 1
            if self.watchers:
                self.settled((ws, rc[0], rc[1]))
            if not self._running or self._held:  # (the end of the run looks again whether only held calls are left)
                self._wake()

    def is_pending(self, key):
        """Whether the formula cell `key` still runs or is put off."""
        by_cell = self.pending.get(key[0])
        return by_cell is not None and (key[1], key[2]) in by_cell

    def wake(self):
        """Let `drain` ask its `until` again."""
        self._wake()

    def _wake(self):
        """Let the end of the run go on (every task ended, or a call put off is ready)."""
        if self._waker is not None and not self._waker.done():
            self._waker.set_result(None)

    def busy(self):
        """Whether any asynchronous formula is still running."""
        return self._running > 0

    def _let_tasks_run(self, force=False):
        """Give the started tasks a turn of the loop (at most every 10 ms while
        synchronous formulas are being evaluated), so they start their work early;
        then make the calls put off whose cells have finished."""
        now = time.monotonic()
        if force or now - self._tick > 0.01:
            self._tick = now
            stop.look()  # (the calls running go no further once a stop came)
            self.loop.run_until_complete(asyncio.sleep(0))
            if self._ready:
                self._make_ready()

    def inside(self, ws, area):
        """The tasks of formula cells of `ws` inside `area` still running."""
        tasks = self.pending.get(ws)
        if not tasks:
            return []
        r1, c1, r2, c2 = area
        if (r2 - r1 + 1) * (c2 - c1 + 1) <= len(tasks):
            get = tasks.get
            found = (get((r, c)) for r in range(r1, r2 + 1) for c in range(c1, c2 + 1))
            return [t for t in found if t is not None]
        return [t for (r, c), t in tasks.items() if r1 <= r <= r2 and c1 <= c <= c2]

    def pending_inside(self, areas):
        """The tasks of the formulas inside `areas` ((sheet, area) pairs) not yet finished."""
        return [t for ws, area in areas for t in self.inside(ws, area)]

    def defer(self, key, tasks, call):
        """Put off the formula cell `key` until `tasks` (of the cells its arguments name)
        have finished, so that its arguments read their final values; then `call()`
        makes its call (between two formulas of the walk, or at the end of the run) and
        gives the task of an asynchronous one. Until its call has ended the formula is
        pending, and a formula that reads it is put off in turn."""
        self._wait(key, _Waiting(key, tasks), call)

    def _wait(self, key, waiting, call):
        task = self.loop.create_task(self._put_off(waiting, call))
        self._deferred.add(task)
        self._waits[task] = waiting
        task.add_done_callback(self._waited)
        self._pend(key, task)
        return task

    def _waited(self, task):
        self._deferred.discard(task)
        waiting = self._waits.pop(task, None)
        if waiting is not None and self._held.get(waiting.key) is waiting:
            del self._held[waiting.key]
        if self._held:
            self._wake()

    async def _put_off(self, waiting, call):
        await asyncio.wait(waiting.awaits)
        end = self.loop.create_future()
        self._ready.append((lambda: _made(waiting, call), end))
        self._wake()
        await end

    def hold(self, key, blocker, check, turn, rank=(), sure=None):
        """Hold the call of the formula cell `key`, which reaches beyond the run, until no
        formula may change what it reads any more: `check()` names the formula cell that
        still may (`blocker` now), or None; it is asked again each time the one it named
        has settled (`settled`). Then `turn(forced)` makes the call (between two formulas
        of the walk, or at the end of the run) and gives the task of an asynchronous one;
        `forced` when the call goes ahead because the held calls wait for each other (see
        `drain`); of those, one whose `sure()` names a formula cell it reads for certain that
        has not answered yet goes after the others, and `rank` orders the rest (the first
        goes ahead). The formula is pending until its call has ended. Returns its task."""
        gate = self.loop.create_future()
        waiting = _Waiting(key, [gate])
        waiting.gate, waiting.check, waiting.turn, waiting.rank, waiting.sure = gate, check, turn, rank, sure
        self._held.pop(key, None)
        self._held[key] = waiting
        task = self._wait(key, waiting, lambda: turn(waiting.forced))
        self._watch_for(blocker, waiting)
        return task

    def warm(self, fn):
        """Start loading what the calls of the published function `fn` need (its `warm_up`:
        a service's client library), once, on a worker thread: a call held until what it
        reads is final then starts at once when it may."""
        warm_up = getattr(fn, "warm_up", None)
        if warm_up is None or fn in self._warmed or self.stopping:
            return
        self._warmed.add(fn)
        self.loop.run_in_executor(None, _quietly, warm_up)

    def holding(self, key):
        """Whether the formula cell `key` is a call held until what it reads is final."""
        waiting = self._held.get(key)
        return waiting is not None and not waiting.gate.done()

    def _watch_for(self, blocker, waiting):
        waiting.blocker = blocker
        self.watchers.setdefault(blocker, []).append(waiting)
        if blocker in self._held:
            self._let_circle_go(waiting)

    def _let_circle_go(self, waiting):
        """When the held calls wait for each other in a circle, from `waiting` on (each found
        nothing else that may change what it reads, only another held call whose spill might),
        the first of them (see `_Waiting.order`) that still finds nothing else goes ahead;
        the others look again once it has settled."""
        chain = [waiting]
        while True:
            nxt = self._held.get(chain[-1].blocker)
            if nxt is None or nxt.gate.done():
                return  # the chain ends at a formula that runs or is still to come
            if nxt in chain:
                break
            chain.append(nxt)
        ranked = sorted(((w.order(), w) for w in chain[chain.index(nxt):]), key=lambda entry: entry[0])
        if not ranked[0][0][0]:  # one that reads no formula still to answer goes first; not the others
            ranked = [entry for entry in ranked if not entry[0][0]]
        for _, first in ranked:
            blocker = first.check()
            if blocker is None or self.holding(blocker):
                first.forced = blocker is not None
                first.gate.set_result(None)
                return
            # something else may change what it reads after all: it waits for that
            first.blocker = blocker
            self.watchers.setdefault(blocker, []).append(first)

    def settled(self, key):
        """The formula cell `key` was evaluated or has ended: the calls held until it settled
        look again at what they read (it is still pending: they wait on)."""
        if self.is_pending(key):
            return
        watching = self.watchers.pop(key, None)
        for waiting in watching or ():
            if self._held.get(waiting.key) is not waiting or waiting.gate.done() or waiting.blocker != key:
                continue
            blocker = waiting.check()
            if blocker is None:
                waiting.gate.set_result(None)
            else:
                self._watch_for(blocker, waiting)

    def _stuck(self):
        """Whether nothing runs any more but held calls, each waiting (through the formulas
        it reads) for another held one: no call running, none ready, every formula put off
        still waiting."""
        return (bool(self._held) and not self._calls and not self._ready
                and all(waiting.blocked() for waiting in self._waits.values()))

    def _make_ready(self):
        """Make the calls put off whose cells have finished (outside the loop, as the
        walk makes every call)."""
        if self._making:
            return
        self._making = True
        try:
            while self._ready:
                call, end = self._ready.popleft()
                task = None
                try:
                    task = call()
                finally:
                    if task is None or task.done():
                        _settle(end)
                    else:
                        task.add_done_callback(lambda _t, end=end: _settle(end))
        finally:
            self._making = False

    def _all(self):
        return [t for by_cell in self.pending.values() for t in by_cell.values()]

    def drain(self, until=None):
        """Wait for every asynchronous formula still running, making the calls put off
        as their cells finish; or only until `until()` holds (asked whenever a call ends
        or `wake` is called)."""
        while self._running or self._ready:
            if self._ready:
                self._make_ready()
                continue
            if until is not None and until():
                return
            if self._held and self._stuck():
                # the held calls wait for each other: what they read may yet change only through
                # what one of them gives (a spill of one over what another reads), so the first
                # goes ahead (one that reads no formula still to answer), and the others look
                # again once it has settled
                waiting = min(self._held.values(), key=_Waiting.order)
                waiting.forced = True
                waiting.gate.set_result(None)
            stop.look()
            self._waker = self.loop.create_future()
            self._watch = self.loop.call_later(_STOP_LOOK, self._look_for_stop)
            try:
                self.loop.run_until_complete(self._waker)
            finally:
                self._waker = None
                self._watch.cancel()

    def _look_for_stop(self):
        """While the run waits for its formulas: a stop that came and was not acted on
        (the code running at that moment caught it: a finalizer, an add-in's catch-all)
        ends the wait now, rather than the run going on."""
        self._watch = self.loop.call_later(_STOP_LOOK, self._look_for_stop)
        stop.check()

    def cancel_all(self, patience=10.0):
        """Stop what still runs (the run was interrupted): the cells' tasks are cancelled (an
        asynchronous function's own clean-up ends the programs it started and the tasks it
        made), then every other task of the loop still running (a call's task that the stop
        caught before it was noted as its cell's would otherwise run on unwatched, its clean-up
        never done), all given `patience` seconds to end. The loop's own work that a cell's
        clean-up waits for is not cut before it: a program's transport whose task connecting
        its pipes was cancelled never reports the program's end (a video download stopped as
        its downloader starts would wait its whole patience for it). A task still running a
        moment after its cancellation is cancelled again: the loop takes two cancellations
        that come before the task's next turn for one, and a clean-up that waits on after it
        (for a worker's job, a connection's end) is cut by the next."""
        self.stopping = True
        self._ready.clear()
        self._held.clear()
        self.watchers.clear()
        until = time.monotonic() + patience
        cells = self._calls | {t for by_cell in self.pending.values() for t in by_cell.values()}
        self._cancel_and_wait([t for t in cells if not t.done()], until)
        self._cancel_and_wait([t for t in asyncio.all_tasks(self.loop) if not t.done()], until)

    def _cancel_and_wait(self, tasks, until):
        """Cancel `tasks` and wait until they have ended, or until `until`; those still
        running after each `_CANCEL_AGAIN` seconds are cancelled again."""
        while tasks and time.monotonic() < until:
            for t in tasks:
                t.cancel()
            try:
                self.loop.run_until_complete(asyncio.wait(
                    tasks, timeout=max(0.0, min(until - time.monotonic(), _CANCEL_AGAIN))))
            except KeyboardInterrupt:
                # the stop, raised again in a task that awaited the one it ended (a cell's
                # task waiting on its generator's): the others still get their turn to
                # end (a partial download removed, a mail's connection shut)
                pass
            tasks = [t for t in tasks if not t.done()]

    def slots(self):
        if self._slots is None:
            self._slots = asyncio.Semaphore(self.jobs)
        return self._slots

    def give_back(self, calling):
        """The slot of a call that ended: free now, or once the work it started has ended
        (a thread still sending its request or reading the answer, a worker job sending a
        mail), `_LINGER_MOST` seconds at the most."""
        if not calling.lingering():
            self._slots.release()
            return
        until = self.loop.time() + _LINGER_MOST
        looks = iter(_LINGER_LOOKS)

        def look():
            if calling.lingering() and self.loop.time() < until and not self.stopping:
                self.loop.call_later(next(looks, _LINGER_LOOKS[-1]), look)
            else:
                self._slots.release()

        self.loop.call_later(next(looks), look)


class Calling:
    """One call (a context manager while its function runs, and the task of an
    asynchronous one)."""

    def __init__(self, step, key, rec, values):
        self.step = step
        self.key = key
        self.rec = rec
        self.values = values
        self.name = cell_name(key)
        self.printed = _Tee(_console(sys.stdout), step.echo)
        self.logged = CallLog(self.name, rec.name, step.echo, background_of(step, rec.name))  # (level, text) each
        self._async = False
        self.stopped = None  # how many failure lines were logged when the time-out stopped it
        self.timed_out = False  # the time-out stopped it
        self.last = _NOTHING  # the last value an asynchronous generator gave
        self.work = []  # the threads and worker jobs it started (see CallStep.give_back)
        self.aside = False  # a synchronous function made on a thread of its own (`on_thread`)

    def __enter__(self):
        """What the function sees while it runs: its calling cell, the captured
        output and log lines, the run's browser saving pages under this cell."""
        import xloil
        ws, r, c = self.key
        self._tokens = (_printing_to.set(self.printed),
                        xloil._caller.set(lambda: xloil.Range(Range(ws, [(r, c, r, c)]))),  # (made when asked)
                        xloil._log_sink.set(self.logged),
                        self.step.browser._cell.set(self.name))
        return self

    def __exit__(self, *exc):
        import xloil
        printing, caller, sink, cell = self._tokens
        _printing_to.reset(printing)
        xloil._caller.reset(caller)
        xloil._log_sink.reset(sink)
        self.step.browser._cell.reset(cell)
        if not self._async:
            self.step.browser.settle(self.name)
        return False

    def lingering(self):
        """Whether work it started still runs."""
        work = self.work
        if work:
            work[:] = [w for w in work if (w.is_alive() if isinstance(w, threading.Thread) else not w.done())]
        return bool(work)

    async def on_thread(self):
        """The value of a synchronous function that waits on a server (`fn.waits_on_peer`: a
        picture fetched by its address), called on a thread of its own with the call's context,
        so that the other formulas go on meanwhile. When the call is stopped (the run's
        time-out, a stop) the thread is stopped too, at its next step (`_TimedOut` raised in
        it, as the alarm raises it in a call on the main thread): it is noted as the call's
        work, so no later call takes its slot meanwhile, and the run's end waits for it
        (native code cut by the interpreter's end would abort the process)."""
        loop = asyncio.get_running_loop()
        done = loop.create_future()
        context = contextvars.copy_context()
        lock = threading.Lock()
        ended = []

        def settle(failed, value):
            if not done.done():
                (done.set_exception if failed else done.set_result)(value)

        def work():
            try:
                try:
                    value, failed = context.run(self.rec.fn, *self.values), False
                except BaseException as e:  # (handed to the call's task, as if raised there)
                    value, failed = e, True
                with lock:
                    ended.append(True)
                with contextlib.suppress(RuntimeError):  # (the loop closed: the run has ended)
                    loop.call_soon_threadsafe(settle, failed, value)
            except _TimedOut:  # (the stop came as it ended)
                pass

        thread = threading.Thread(target=work, name=f"vantorhost-call-{self.name}")
        thread.start()
        try:
            return await done
        except asyncio.CancelledError:
            with lock:
                if not ended and thread.ident is not None:
                    ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(thread.ident),
                                                               ctypes.py_object(_TimedOut))
            raise

    def is_async(self, result):
        if type(result) in _PLAIN_RESULTS:  # (most results: nothing to ask)
            return False
        self._async = hasattr(result, "__aiter__") or inspect.isawaitable(result)
        return self._async

    async def run_task(self, result, finish):
        """The task of an asynchronous formula: its turn among the running ones,
        its value, its pages; `finish` is told how it went, whatever happens."""
        outcome = Outcome(failure=f"{self.rec.name} 还没开始运行就被停止了：请重新运行")
        try:
            # a formula that waits on a connection its calls share (a quote) costs nothing
            # while it waits, and takes no slot: every one of them runs, whatever --jobs says
            slots = self.step.slots() if getattr(self.rec.fn, "takes_slot", True) else None
            if self.step.echo and slots is not None and slots.locked():
                say(f"  {self.name} … 等待运行：已有 {self.step.jobs} 个异步公式在运行（--jobs {self.step.jobs}），"
                    "有一个结束后它才开始")
            if slots is not None:
                await slots.acquire()
            try:
                outcome = Outcome(failure=f"{self.rec.name} 运行到一半被停止了：请重新运行")
                try:
                    value = await self.drive(result)
                except _CutShort:
                    outcome = self.cut_short()
                except Exception as e:
                    outcome = self.failed(e)
                    # the part of its result it gave before it failed stays (none where the
                    # error says that what it gave is no part of a result: `no_result`, a
                    # model's reasoning without an answer after it)
                    if self.partial() and not getattr(e, "no_result", False):
                        kept = self.finished(self.last)
                        kept.reported, kept.shown = f"{outcome.failure}；单元格保留出错前已得到的部分结果", False
                        outcome = kept
                else:
                    await asyncio.to_thread(self.step.browser.settle, self.name)
                    outcome = self.finished(value)
                # (a live formula stopped with a result has answered)
                outcome.cut = self.timed_out and (outcome.failure is not None or outcome.reported is not None)
            finally:
                if slots is not None:
                    self.step.give_back(self)
        finally:
            try:
                if not self.step.stopping:  # (an interrupted run writes nothing)
                    finish(outcome)
            except Exception as e:  # writing one cell never stops the others
                say(f"  {self.name}：它的结果无法写入单元格（{reason_of(e)}）", file=sys.stderr)

    async def drive(self, result):
        """The value of an awaitable, or the last value of an asynchronous generator
        (each one echoed as progress), within the run's time-out counted from now."""
        step = self.step
        if inspect.isawaitable(result) and not hasattr(result, "__aiter__"):
            async def value():
                self.logged.task = asyncio.current_task()  # the task the function's own code runs in
                try:
                    return await result
                except TimeoutError as e:
                    raise _OwnTimeout(e) from None
            if not step.timeout:
                return await _own(value())
            try:
                return await asyncio.wait_for(value(), step.timeout)
            except _OwnTimeout as wrapped:
                own = wrapped.args[0]
            except asyncio.TimeoutError:
                if self.aside:  # told as the time-out of any synchronous call
                    raise _CutShort from None
                self.timed_out = True
                raise TimeoutError(f"{step.timeout:g} 秒内没有得到结果：请加大 --timeout 的秒数，"
                                   "或检查它要连接的服务") from None
            raise own  # (outside the handlers: nothing of the wrapper joins its chain)
        last = None
        gen = result.__aiter__()

        async def run():
            nonlocal last
            self.logged.task = asyncio.current_task()  # the task the function's own code runs in (wait_for's)
            echoed = None
            try:
                async for value in gen:
                    last = self.last = value
                    if step.echo:  # a value as it changes (a live formula may give the same one often)
                        text = progress_text(value)
                        if text.strip() and text != echoed:  # (one that shows nothing yet is no progress)
                            say(f"  {self.name} … {text}")
                            echoed = text
            except TimeoutError as e:
                raise _OwnTimeout(e) from None
        own = None
        try:
            if step.timeout:
                await asyncio.wait_for(run(), step.timeout)
            else:
                await run()
        except _OwnTimeout as wrapped:
            own = wrapped.args[0]
        except asyncio.TimeoutError:
            self.stopped = self.logged.failure_count
            self.timed_out = True
            self.waiting_why = self.why_waiting(last)  # (asked before it is closed)
            if step.echo:  # a quiet run tells only of a formula it stopped before its result (a problem)
                say(f"  {self.name}：运行 {step.timeout:g} 秒后停止（--timeout），保留最后一个值")
            if hasattr(gen, "aclose"):
                await gen.aclose()
        if own is not None:
            raise own
        return last

    def why_waiting(self, value):
        """Why a live formula still shows its waiting status `value` as the time-out stops
        it, as the entry script tells it (`fn.why_waiting(*arguments)`: one Chinese
        sentence), asked while it still runs; None when it tells nothing."""
        tell = getattr(self.rec.fn, "why_waiting", None)
        waiting = getattr(self.rec.fn, "waiting", None)
        if tell is None or waiting is None or not _says(waiting, value):
            return None
        try:
            why = tell(*self.values)
        except Exception:  # a reason that cannot be worked out is no reason
            return None
        return why if isinstance(why, str) and is_reason(why) else None

    def cut_short(self):
        """How a synchronous call the run's time-out stopped went: failed, its reason naming
        what took so long where the arguments tell it (a regular expression)."""
        fname, values = self.rec.name, self.values
        head = f"{fname} 运行 {self.step.timeout:g} 秒后被 --timeout 停止，没有算完"
        names = argument_names(self.rec.fn)
        at = names.index("regex") if "regex" in names else len(values)
        if at < len(values) and isinstance(values[at], str):
            why = (f"{head}：参数 regex 的正则表达式 '{values[at]}' 在这段文字上要试的取法太多（重复的部分能以多种方式"
                   "取同样的文字）：请改写它，让每段文字只有一种取法（如把 (?:a|aa)+ 写成 a+），或加大 --timeout 的秒数")
        else:
            why = f"{head}：请加大 --timeout 的秒数，或减少它要处理的数据"
        return Outcome(failure=why, error=TimeoutError(why))

    def failed(self, exc):
        if os.environ.get("VANTOR_TRACEBACK"):
            traceback.print_exception(exc)
        return Outcome(failure=failure_text(self.rec.name, exc, self.rec.fn, self.values), error=exc)

    def finished(self, result):
        said = self.printed.text().strip() if self.printed._parts else ""
        if not said and self.logged:
            said = self.logged.said()
        outcome = Outcome(result=result, said=said, pages=self._pages())
        outcome.reported, outcome.shown = self.reported(result)
        return outcome

    def reported(self, result):
        """(why the call failed, whether that was printed already) for a call that gave
        `result`, or (None, False) when it did its work: its own failure line in the log
        (logged before a time-out stopped it), a time-out before its result, a last value
        the entry script marks as the function's failure status."""
        fname, fn = self.rec.name, self.rec.fn
        failed = self.logged.failure_count if self.stopped is None else self.stopped
        if failed:
            return f"{fname}：{self.logged.failures[0]}", True
        if self.stopped is not None:
            seconds = f"{self.step.timeout:g}"
            if result is None:
                return (f"{fname} 运行 {seconds} 秒后被 --timeout 停止，还没有给出任何值：请检查它要连接的服务或"
                        "要运行的程序，或加大 --timeout 的秒数"), False
            waiting = getattr(fn, "waiting", None)
            if waiting is None:
                return (f"{fname} 运行 {seconds} 秒后被 --timeout 停止，还没有完成（单元格保留最后的进度值 "
                        f"'{progress_text(result, 60)}'）：请加大 --timeout 的秒数，或检查它要连接的服务"), False
            if _says(waiting, result):
                # why it is still waiting: as the function tells it, else as its shared
                # connection said last (that line says what to check)
                why = getattr(self, "waiting_why", None) or self.logged.background.last_failure
                why = short(why, 300) if why else "请检查它要连接的服务，或加大 --timeout 的秒数"
                return (f"{fname} 运行 {seconds} 秒后被 --timeout 停止，仍在等待，没有得到结果（单元格保留 "
                        f"'{progress_text(result, 60)}'）：{why}"), False
            return None, False
        failed = getattr(fn, "failed", None)
        if failed is not None and _says(failed, result):
            return f"{fname} 报告失败：{short(result, 300)}", False
        return None, False

    def partial(self):
        """Whether the last value of a generator that then failed is a part of its result
        that the cell keeps: the entry script marks such values (`fn.partial`: a language
        model's answer received so far), never a status."""
        test = getattr(self.rec.fn, "partial", None)
        return test is not None and self.last is not _NOTHING and _says(test, self.last)

    def _pages(self):
        if not self.step.browser.pages:
            return []
        return [path for url, path in self.step.browser.of(self.name) if path is not None]


_NOTHING = object()
_PLAIN_RESULTS = frozenset({str, int, float, bool, type(None), list, tuple})


def _settle(end):
    if not end.done():
        end.set_result(None)


def _quietly(job):
    """Run `job`, whatever it raises (a call made later meets the same and says it)."""
    try:
        job()
    except Exception:
        pass


def _made(waiting, call):
    waiting.made = True
    return call()


def _says(test, value):
    """Whether the entry script's test of a value (`waiting`, `failed`) holds; a test that
    fails itself holds nothing."""
    try:
        return bool(test(value))
    except Exception:
        return False


def _console(out):
    """The console below the run's routing and any captured output."""
    while hasattr(out, "under"):
        out = out.under
    return out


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
            self._echo.write(console_text(text))  # (a control character shown, never acted on)
        return len(text)

    def flush(self):
        if self._echo is not None:
            self._echo.flush()

    def text(self):
        lines = [ln.strip() for ln in "".join(self._parts).splitlines() if ln.strip()]
        return " / ".join(lines)[:1000]


_CHINESE = re.compile(r"[\u4e00-\u9fff]")

# The regular-expression engine's complaints, as a user is told them.
_LOOK_BEHIND = "look-behind requires fixed-width pattern"
_REGEX_FAULTS = (
    ("unterminated character set", "方括号 [ 没有配对的 ]"),
    ("missing ), unterminated subpattern", "圆括号 ( 没有配对的 )"),
    ("unbalanced parenthesis", "多了一个右括号 )"),
    ("nothing to repeat", "重复符号（* + ? {}）前面没有可重复的内容"),
    ("multiple repeat", "重复符号连在了一起"),
    ("bad escape", "反斜杠 \\ 后面的字符不能转义"),
    ("bad character range", "方括号里的字符范围前后颠倒"),
    ("the repetition number is too large", "重复的次数太大，至多 4294967294 次"),
    ("ASCII and UNICODE flags are incompatible", "标志 (?a) 和 (?u) 不能同时使用"),
    (_LOOK_BEHIND, "向后查找 (?<=…) 或 (?<!…) 里的内容必须是固定的长度，不能用 * + ? {m,n} 或长短不同的选项"),
)


# A lead that names an error value before the reason itself, with either colon.
_ERROR_LEAD = re.compile(r"^\s*#[A-Z0-9/]+[!?]?\s*错误\s*[:：]\s*")


def without_error_lead(text):
    """A reason without a lead that names an error value ("#VALUE 错误: …"): the cell
    shows that value, and the runner puts its own lead before the reason."""
    return _ERROR_LEAD.sub("", text, count=1) if is_reason(text) else text


# A typed parameter's refusal, and the kinds of value it names.
_TYPED = re.compile(r"^Argument '([^']*)' has incorrect type \(expected ([\w.]+), got ([\w.]+)\)$")
_KINDS = {"str": "文本", "int": "整数", "float": "小数", "bool": "TRUE/FALSE", "list": "区域（列表）",
          "NoneType": "空值", "tuple": "区域", "ndarray": "区域", "dict": "表"}


def is_reason(text):
    """Whether an error's text is a reason worded for the user (a Chinese sentence), not
    the runtime's own words."""
    return bool(_CHINESE.search(text or ""))


def reason_of(exc):
    """The text of an error: its message (a KeyError's without the quotes around it)."""
    if isinstance(exc, KeyError) and len(exc.args) == 1 and isinstance(exc.args[0], str):
        return exc.args[0]
    return str(exc)


def failure_text(fname, exc, fn, values):
    """The reason of a failed call, worded for the person who wrote the formula: one
    Chinese sentence that names the argument and what to change. The function's own
    reason is kept; the runtime's own words (an exception's name or message in English)
    never reach the formula's author. An error that is not about the arguments (a
    connection, a time-out, a key, a file) is said as what it is (run_causes); the
    arguments are blamed only for what their conversion raises."""
    given = len(values)
    text = reason_of(exc)
    if system_words(exc):  # the system's description (a Chinese path in it is no reason)
        return f"{fname}：{cause_text(exc, values)}"
    if isinstance(exc, TypeError) and re.search(r"positional argument|takes (at most|from|exactly|no)|"
                                                r"required (positional )?argument", text):
        expected = arity_of(fn)
        if expected:
            return f"{fname} 需要 {expected}，公式给了 {given} 个：请按参数表补上或删去参数"
    text = without_error_lead(text)
    if text.startswith((f"{fname}：", f"{fname} ")) and is_reason(text):  # names the formula already
        return text
    if isinstance(exc, re.error):
        return regex_text(fname, exc, fn, values)
    if isinstance(exc, IndexError) and text.startswith("unknown group name"):  # the engine's, for a replacement
        said = replacement_text(fname, exc, fn, values)
        if said is not None:
            return said
    typed = _TYPED.match(text)
    if typed:  # a typed parameter's own refusal
        name, want, got = typed.groups()
        return (f"{fname}：参数 {name} 需要{_KINDS.get(want, want)}，但给的是{_KINDS.get(got, got)}："
                f"请把它改成{_KINDS.get(want, want)}")
    if is_reason(text):
        return f"{fname}：{text}"
    cause = cause_text(exc, values)  # a connection, a time-out, a key, a file: not the arguments
    if cause is not None:
        return f"{fname}：{cause}"
    if from_arguments(exc):
        return (f"{fname} 无法处理给它的参数：请检查每个参数是否是它需要的数据（数字、文本、日期或区域），"
                "区域里是否混有不合用的单元格")
    return (f"{fname} 运行中出错（{internal_name(exc)}），不是参数的问题：请设置环境变量 VANTOR_TRACEBACK=1 "
            "再运行一次，把显示的详情告诉加载项的作者")


def regex_text(fname, exc, fn, values):
    """The reason of a regular expression the engine refused, naming the argument that
    holds it; of a replacement text, the group it names that the expression lacks."""
    said = replacement_text(fname, exc, fn, values)
    if said is not None:
        return said
    what = next((zh for en, zh in _REGEX_FAULTS if str(exc.msg).startswith(en)), "写法有误")
    where = f"，在第 {exc.pos + 1} 个字符处" if exc.pos is not None else ""
    pattern = exc.pattern.decode(errors="replace") if isinstance(exc.pattern, bytes) else exc.pattern
    if pattern is None:  # a fault the engine finds once the pattern is read (a look-behind's width)
        names = argument_names(fn)
        at = names.index("regex") if "regex" in names else len(values)
        pattern = values[at] if at < len(values) and isinstance(values[at], str) else None
    index = next((i for i, v in enumerate(values) if isinstance(v, str) and v == pattern), None)
    param = f"参数 {argument_name(fn, index)} 的" if index is not None else ""
    quoted = f" '{pattern}' " if pattern is not None else ""
    change = ("请把向后查找里的内容改成固定的长度（如把 (?<=a+) 写成 (?<=a)），或不用向后查找"
              if str(exc.msg).startswith(_LOOK_BEHIND) else "请改正它，要按字面匹配的符号前加 \\")
    return f"{fname}：{param}正则表达式{quoted}有误（{what}{where}）：{change}"


def replacement_text(fname, exc, fn, values):
    """The reason of a replacement text (the argument `replacement`) the engine refused,
    or None when the error is not about it: a group it names that the regular expression
    (the argument `regex`) does not have, told with the groups it has; any other fault
    of its writing, where it is."""
    names = argument_names(fn)
    at = {name: i for i, name in enumerate(names)}
    if "replacement" not in at or at["replacement"] >= len(values):
        return None
    replacement = values[at["replacement"]]
    pattern = values[at["regex"]] if at.get("regex", len(values)) < len(values) else None
    if isinstance(exc, re.error):
        if exc.pattern != replacement:
            return None
        message = str(exc.msg)
    else:  # the engine's IndexError for a group name it does not know
        message = str(exc.args[0]) if exc.args else ""
    try:
        groups = re.compile(pattern) if isinstance(pattern, str) else None
    except re.error:
        groups = None
    head = f"{fname}：参数 replacement 的替换文本 '{replacement}'"
    number = re.match(r"invalid group reference (\d+)", message)
    name = re.match(r"unknown group name '(.*)'$", message)
    if number and groups is not None:
        has = f"只有 {groups.groups} 个分组" if groups.groups else "没有分组"
        return (f"{head} 引用了第 {number.group(1)} 个分组，但参数 regex 的正则表达式 '{pattern}' {has}："
                "请改正替换文本里的分组引用，或在正则表达式里用圆括号分出这个分组")
    if name and groups is not None:
        has = f"它的分组名有 {'、'.join(groups.groupindex)}" if groups.groupindex else "它没有带名字的分组"
        return (f"{head} 引用了名为 {name.group(1)} 的分组，但参数 regex 的正则表达式 '{pattern}' 没有这个分组"
                f"（{has}）：请改正替换文本里的分组名，或在正则表达式里写上 (?P<{name.group(1)}>…)")
    if not isinstance(exc, re.error):
        return None
    what = next((zh for en, zh in _REGEX_FAULTS if message.startswith(en)),
                "分组名写法有误" if "group name" in message else "写法有误")
    where = f"，在第 {exc.pos + 1} 个字符处" if exc.pos is not None else ""
    return f"{head} 有误（{what}{where}）：请改正它，要按字面写出的反斜杠写成 \\\\"


def arity_of(fn):
    """'2 到 5 个参数（a、b[、c、d、e]）' for a published function, or None."""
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
    count = f"{len(need)}" if not opt else f"{len(need)} 到 {len(need) + len(opt)}"
    names = "、".join(need) + (f"[{'、' if need else ''}{'、'.join(opt)}]" if opt else "")
    return f"{count} 个参数（{names}）"


def shown(value):
    """A value as the console shows it: a text as it is, an error value as #N/A, a date as
    2025-01-03 (with its time when it has one), a number as the cell shows it, rows of
    values in brackets."""
    import xloil
    from .run_args import general_text
    from .values import native_scalar
    value = native_scalar(value)
    if isinstance(value, str):
        return value
    if isinstance(value, xloil.CellError):
        return value.value
    if isinstance(value, dt.datetime):
        return value.strftime("%Y-%m-%d" if value.time() == dt.time() else "%Y-%m-%d %H:%M:%S")
    if isinstance(value, dt.date):
        return value.strftime("%Y-%m-%d")
    if value is None or isinstance(value, (bool, int, float)):
        return general_text(value) if value is not None else "（空）"
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(shown(v) for v in value[:20]) + (", …" if len(value) > 20 else "") + "]"
    if hasattr(value, "tolist") and getattr(value, "ndim", 0):
        return shown(value.tolist())
    return repr(value)


def progress_text(value, limit=120):
    """A progress value in one console line, as its cells would show it: a text as it is, a
    list of rows as the cells it spills into, row by row ("条目一 | 条目二", the cells of a row
    with a blank between, the empty ones at its end left out); "" for one that shows nothing."""
    if hasattr(value, "tolist") and getattr(value, "ndim", 0):
        value = value.tolist()
    if not isinstance(value, (list, tuple)):
        return "" if value is None else short(value, limit)
    rows, size = [], 0
    for row in value:
        if hasattr(row, "tolist") and getattr(row, "ndim", 0):
            row = row.tolist()
        cells = [("" if v is None else shown(v)) for v in (row if isinstance(row, (list, tuple)) else (row,))]
        rows.append(" ".join(cells).rstrip())
        size += len(rows[-1]) + 3
        if size > limit:  # (what follows is cut off anyway)
            break
    while rows and not rows[-1]:
        rows.pop()
    text = " | ".join(rows).replace("\n", " ")
    return text if len(text) <= limit else text[:limit - 1] + "…"


def short(value, limit=120):
    """A value in one console line."""
    text = shown(value).replace("\n", " ")
    return text if len(text) <= limit else text[:limit - 1] + "…"
