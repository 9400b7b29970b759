"""The call of a published function for one formula cell.

A `Calling` holds everything that belongs to one call: the calling cell the
function sees as `xloil.Caller()`, what it prints (kept for the error reason and
passed on to the console), the log lines it writes, and the cell under which the
run's browser saves the pages it opens. An asynchronous function (a coroutine or
an asynchronous generator, whose values are its progress) is driven by
`Calling.drive` on the run's event loop, stopped after the run's time-out with
its last value. `CallStep.run` makes one call from start to end."""
from __future__ import annotations

import asyncio
import inspect
import io
import os
import re
import sys
import traceback
from dataclasses import dataclass, field

from .run_report import cell_name, say
from .sheets import Range


@dataclass
class Outcome:
    result: object = None
    failure: str | None = None  # why the call failed, worded for the formula's author
    said: str = ""  # what the function printed (or logged as a warning or error)
    pages: list = field(default_factory=list)  # paths of the pages it opened, saved by the run's browser


class CallStep:
    """Makes the calls of a run: its event loop, browser, time-out and echo."""

    def __init__(self, loop, browser, timeout=None, echo=True):
        self.loop = loop
        self.browser = browser
        self.timeout = timeout
        self.echo = echo

    def run(self, key, rec, values):
        """Call `rec`'s function with `values` for the formula cell `key`; an
        asynchronous one is driven to its end on the run's loop."""
        calling = Calling(self, key, rec, values)
        with calling.context():
            try:
                result = rec.fn(*values)
                if calling.is_async(result):
                    result = self.loop.run_until_complete(calling.drive(result))
            except Exception as e:
                return calling.failed(e)
        return calling.finished(result)


class Calling:
    def __init__(self, step, key, rec, values):
        self.step = step
        self.key = key
        self.rec = rec
        self.values = values
        self.name = cell_name(key)
        self.printed = _Tee(sys.stdout, step.echo)
        self._log_mark = None

    def context(self):
        """What the function sees while it runs (a context manager): its calling
        cell, the captured output, the run's browser saving pages under this cell."""
        return self

    def __enter__(self):
        import xloil
        ws, r, c = self.key
        self._log_mark = xloil.log.lines.total
        self.step.browser.cell = self.name
        self._calling = xloil._calling(xloil.Range(Range(ws, [(r, c, r, c)])))
        self._calling.__enter__()
        self._stdout, sys.stdout = sys.stdout, self.printed
        return self

    def __exit__(self, *exc):
        sys.stdout = self._stdout
        try:
            self._calling.__exit__(*exc)
        finally:
            browser = self.step.browser
            browser.settle()
            browser.cell = None
        return False

    @staticmethod
    def is_async(result):
        return hasattr(result, "__aiter__") or inspect.isawaitable(result)

    async def drive(self, result):
        """The value of an awaitable, or the last value of an asynchronous generator
        (each one echoed as progress), within the run's time-out."""
        if inspect.isawaitable(result) and not hasattr(result, "__aiter__"):
            return await result
        step = self.step
        last = None
        gen = result.__aiter__()

        async def run():
            nonlocal last
            async for value in gen:
                last = value
                if step.echo:
                    say(f"  {self.name} … {short(value)}")
        try:
            if step.timeout:
                await asyncio.wait_for(run(), step.timeout)
            else:
                await run()
        except asyncio.TimeoutError:
            say(f"  {self.name}: stopped after {step.timeout} s; the last value stays")
            if hasattr(gen, "aclose"):
                await gen.aclose()
        return last

    def failed(self, exc):
        if os.environ.get("VANTOR_TRACEBACK"):
            traceback.print_exc()
        return Outcome(failure=failure_text(self.rec.name, exc, self.rec.fn, len(self.values)))

    def finished(self, result):
        said = self.printed.text().strip() if self.printed._parts else ""
        if not said:
            said = "; ".join(t for lv, t in self._logged() if lv in ("error", "warn"))
        return Outcome(result=result, said=said, pages=self._pages())

    def _logged(self):
        import xloil
        lines = xloil.log.lines
        fresh = lines.total - (self._log_mark or 0)
        return list(lines[-fresh:]) if fresh > 0 else []

    def _pages(self):
        return [path for url, path in self.step.browser.of(self.name) if path is not None]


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


def failure_text(fname, exc, fn, given):
    """The reason of a failed call, worded for the person who wrote the formula."""
    text = str(exc)
    if isinstance(exc, TypeError) and re.search(r"positional argument|takes (at most|from|exactly|no)|"
                                                r"required (positional )?argument", text):
        expected = arity_of(fn)
        if expected:
            return f"{fname} takes {expected}; the formula gives {given}"
    if text.startswith(f"{fname} "):  # the entry script's own refusal names the formula already
        return text
    return f"{fname} raised {type(exc).__name__}: {text}"


def arity_of(fn):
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


def short(value, limit=120):
    """A value in one console line."""
    import xloil
    text = str(value) if isinstance(value, (str, xloil.CellError)) else repr(value)
    text = text.replace("\n", " ")
    return text if len(text) <= limit else text[:limit - 1] + "…"
