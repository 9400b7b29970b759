"""The host runner's own overhead: evaluating a workbook against the same function calls
made directly.

    python bench/bench_runner.py [ROWS] [FORMULAS]

- the demo workbook (examples/demo.xlsx);
- a generated ledger of ROWS rows (default 2,000; dates, departments, amounts with blanks
  and numbers typed as text) with FORMULAS formulas (default 500) of the data functions
  over it (text, lookups, sorting, conditional minimum, group-by, dates).

For each (after one run that warms the functions up), the runner evaluates every formula (argument reading, calls, writing values
and spills, error accounting); the reference makes exactly the calls the runner made,
with the same argument values, one after the other. Prints both times and the runner's
overhead (runner / direct - 1; the goal is under 20 %). Opening and saving the .xlsx
files are timed apart, as openpyxl's share.
"""
import asyncio
import contextlib
import datetime as dt
import inspect
import io
import os
import random
import sys
import tempfile
import time

import _timing  # noqa: F401,E402  (--help prints the usage)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "standins"), ROOT]
os.environ.setdefault("APPDATA", tempfile.mkdtemp(prefix="bench-appdata-"))

import openpyxl  # noqa: E402

from vantorhost import runner as R  # noqa: E402


class Recording(R.Runner):
    """The runner, keeping each call it makes (function, argument values)."""

    def __init__(self, *a, **k):
        super().__init__(*a, **k)
        calls = self.calls = []

        class RecordingStep(R.CallStep):
            def run(self, key, rec, values, finish):
                calls.append((rec.fn, list(values)))
                return super().run(key, rec, values, finish)

        self.call_step = RecordingStep


def ledger(path, rows, formulas, seed=7):
    rnd = random.Random(seed)
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "账本"
    ws.append(["日期", "部门", "客户", "金额", "邮箱"])
    depts = ["研发", "销售", "市场", "财务", "行政"]
    for i in range(rows):
        amount = round(rnd.uniform(1, 1000), 2)
        amount = None if i % 97 == 5 else (str(amount) if i % 31 == 3 else amount)
        ws.append([dt.datetime(2023, 1, 1) + dt.timedelta(days=rnd.randrange(700)), rnd.choice(depts),
                   f"客户{rnd.randrange(300):03d}", amount, f"user{i}@example.com" if i % 5 else f"bad {i}"])
    calc = wb.create_sheet("计算")
    last = rows + 1
    kinds = [
        lambda r: f"=vUpper(账本!C{r})",
        lambda r: f'=vRegexMatch(账本!E{r}, "^[a-z0-9]+@[a-z.]+$")',
        lambda r: f"=vIsEmail(账本!E{r})",
        lambda r: f'=vXLookup(账本!C{r}, 账本!$C$2:$C${last}, 账本!$D$2:$D${last}, "无")',
        lambda r: f'=vMaxIfs(账本!$D$2:$D${last}, 账本!$B$2:$B${last}, 账本!B{r})',
        lambda r: f'=vDateDif(账本!A{r}, 账本!A{r + 1}, "D")',
        lambda r: f"=vQuarter(账本!A{r})",
        lambda r: f"=vLower(账本!E{r})",
    ]
    for i in range(formulas - 3):
        row = 2 + (i * 7) % rows
        calc.cell(i + 1, 1, kinds[i % len(kinds)](row))
    calc["C1"] = f'=vGroupBy(账本!$A$1:$E${last}, "部门", "金额:sum")'  # a blank: an error with its reason
    calc["E1"] = f"=vSort(账本!$A$2:$B${last}, 1, TRUE)"
    calc["H1"] = f"=vUnique(账本!$B$2:$B${last})"
    wb.save(path)


def drive(result):
    if hasattr(result, "__aiter__"):
        async def last():
            out = None
            async for v in result:
                out = v
            return out
        return asyncio.run(last())
    if inspect.isawaitable(result):
        return asyncio.run(result)
    return result


def measure(source):
    """Times of the second of two runs (the first loads what the functions import)."""
    out = os.path.join(tempfile.mkdtemp(prefix="bench-runner-"), "out.xlsx")
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        warm = Recording(source, out, echo=False)
        warm.open()
        warm.evaluate_all()
    run = Recording(source, out, echo=False)
    t0 = time.perf_counter()
    run.open()
    t_open = time.perf_counter() - t0
    with contextlib.redirect_stderr(io.StringIO()):
        t0 = time.perf_counter()
        run.evaluate_all()
        t_eval = time.perf_counter() - t0
    t0 = time.perf_counter()
    run.save()
    t_save = time.perf_counter() - t0
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        t0 = time.perf_counter()
        for fn, values in run.calls:
            try:
                drive(fn(*values))
            except Exception:
                pass
        t_direct = time.perf_counter() - t0
    return len(run.calls), len(run.tally.problems), t_open, t_eval, t_save, t_direct


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    formulas = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        R.script.reset()
        R.prepare(os.path.join(ROOT, "vantorui.py"), R.PageCatcher(tempfile.mkdtemp(prefix="bench-pages-")))
    folder = tempfile.mkdtemp(prefix="bench-ledger-")
    book = os.path.join(folder, "ledger.xlsx")
    ledger(book, rows, formulas)
    for name, source in (("demo", os.path.join(ROOT, "examples", "demo.xlsx")),
                         (f"ledger {rows} rows, {formulas} formulas", book)):
        calls, problems, t_open, t_eval, t_save, t_direct = measure(source)
        print(f"{name}: {calls} calls, {problems} problems")
        print(f"  runner evaluation {t_eval:.3f} s, the same calls made directly {t_direct:.3f} s: "
              f"overhead {t_eval / t_direct - 1:+.1%} (goal under +20%)")
        print(f"  opening the workbook {t_open:.3f} s, saving the copy {t_save:.3f} s (openpyxl)")


if __name__ == "__main__":
    main()
