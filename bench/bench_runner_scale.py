"""The host runner at scale: a workbook of mixed formulas, time and peak memory against
openpyxl alone; and vMinIfs through the runner against the same call on kept columns.

    python bench/bench_runner_scale.py [COUNT ...]     (default 20000 200000, then --minifs)
    python bench/bench_runner_scale.py --minifs [CALLS]  (only the vMinIfs comparison)
    python bench/bench_runner_scale.py --minifs-mixed [COUNT]  (vMinIfs in the mixed workbook)
    python bench/bench_runner_scale.py --beside CHECKOUT [COUNT ...]  (this runner beside another's)
    python bench/bench_runner_scale.py --spills [COUNT ...]  (a workbook of spills and their readers)
    python bench/bench_runner_scale.py --late-spills [COUNT ...]  (a workbook of vSplit spills walked late)
    python bench/bench_runner_scale.py --late-after [COUNT ...]  (the same spills, their readers after them)
    python bench/bench_runner_scale.py --late-senders [COUNT ...]  (late spills read by model questions)
    python bench/bench_runner_scale.py --list-questions [ITEMS ...]  (a model's list, then a question per item)
    python bench/bench_runner_scale.py --column-questions [COUNT ...]  (questions over a column of late spills)
    python bench/bench_runner_scale.py --beside CHECKOUT --after-hold  (a held question's start after a download)
    python bench/bench_runner_scale.py --beside CHECKOUT --spills|--late-spills|--late-after|--late-senders|
                                       --list-questions|--column-questions [COUNT ...]

The workbook: a sheet 数据 of 100,000 rows (a key text, a value, a category, an amount,
two dates) and a sheet 计算 of COUNT formulas, a quarter of each kind, each naming cells
of its own row:
  =vUpper(数据!C<r>)
  =vXLookup(数据!A<k>, 数据!$A$1:$A$100000, 数据!$B$1:$B$100000, "无")
  =vMinIfs(数据!$D$1:$D$100000, 数据!$C$1:$C$100000, "类a", 数据!$D$1:$D$100000, ">"&B<r>)
  =vDateDif(数据!E<r>, 数据!F<r>, "M")
Each measure runs in a child process of its own, whose peak memory is its ru_maxrss:

- openpyxl: loading the workbook and saving it again, nothing else;
- runner: `python -m vantorhost` on the workbook (loading, evaluating, saving the
  copy with a comment per formula), as a user starts it;
- start-up: the runner on a workbook of one formula (importing the add-in).

Every value of the runner's saved copy is compared with the one worked out here (the
formulas' answers, and the data cells as they were). Times are the best of three runs
(one at 200,000 and more), as other work shares the machine. Goals: runner - start-up
within 2x openpyxl at 20,000 formulas, within 3x at 200,000, and under 1 GB.

vMinIfs: CALLS formulas (default 2,000) of the form above evaluated by the runner in
this process; the time of the calls the runner makes (its arrays read once into typed
columns by the first) against the same calls of the published function on sealed
arrays prebuilt into typed columns by one call first. The whole evaluation per
formula (reading the sheets' blocks, parsing, writing) is printed beside. Alternated,
best of three. Goal: within 1.5x.

The runner beside another checkout's (--beside, default 20000 200000 formulas): the
mixed workbook evaluated by the runner of this checkout and by that of CHECKOUT (its
stand-ins and in-place build, as it is: an older clone's, say), in turns, the median of
three each; both copies are checked.

A workbook of spills (--spills, default 20000 200000 formulas): COUNT rows on a sheet 溢出
of a quarter of each kind, every row with a result that spills and three formulas reading it,
one of them before it in the walk (which computes the spill first, as the cell it reads is
empty and the spill may fill it):
  =vUpper(C<r>)                  (before the spill, reads its second cell)
  =vSort(数据!A<r>:C<r>, 1, TRUE)  (spills over B<r>:D<r>)
  =vUpper(D<r>)                  (after it)
  =vStrip(溢出!C<r>)              (on a sheet of its own, walked after)
The time per formula at each size shows whether the runner stays linear in the
formulas (no goal; the copy's values are checked).

A workbook of late spills (--late-spills, default 2000 spills): on a sheet 晚, every block
of 25 rows has five formulas in column A that read one item each of the vSplit below and
right of them, whose 20 items spill down column B (the walk reaches the readers first),
and a sheet 后, walked after, has five more readers of each spill:
  晚!A<b> … A<b+4>  =vUpper(B<b+6>), =vUpper(B<b+9>), …  (items 1, 4, 9, 14, 19)
  晚!B<b+5>         =vSplit("<i>a <i>b … <i>t", " ")      (spills over B<b+5>:B<b+24>)
  后!A<5i+1> …      =vUpper(晚!B<b+6>), …
The same spills with their readers after them (--late-after): each block is the vSplit's
20 rows, its five readers in column C of its first rows (walked after it), and the five
on 后. The same late spills where the first reader of each block asks a model
(--late-senders): =vt_LLM("问"&B<b+6>,,"",FALSE,), against a loopback service started
here (tests/peers), which answers "回答：" and the question; the call is held until the
spill has landed, and asks once.
A list, then a question per item (--list-questions, default 10 and 40 items), against a
loopback model service that answers the list at once and each question after 1 s:
  X1 =vt_LLM("[列表]",,,FALSE,)    B1 =vSplit(X1,"，")
  A<i+1> =vt_LLM("介绍"&B<i>,,,FALSE,)  (one row below its item)
Each question fills its own cell, so none waits for the one above it: the run takes the
time of the list and one round of questions (side by side), with ITEMS + 1 requests.
Questions over a column of late spills (--column-questions, default 200 and 400): a
download of 0.1 s (a loopback file server), COUNT spills behind it and COUNT questions
over the whole column, against a service that answers each at once, in a word:
  A1 =vt_Download(…)   B1, B3, … =vSplit(A$1&"-<i>","完")   D<j> =vt_LLM("问<j>",B:B,,FALSE,)
Each question is held until every spill has landed; deciding that costs the formulas
times what each reads, not their square.
A question held behind a download (--beside CHECKOUT --after-hold): A1 a download of 1 s,
B1 =vt_LLM("问"&A1,,,FALSE,); the time from the download's end (its arrival at the loopback
file server and 1 s) to the question's arrival at the model service, this runner and the
other in turns, three runs each: the model's client is loaded while the question waits.
With --beside the kinds of spill book are timed beside another checkout's runner, in
turns (the median of three each; the requests the service received per run); this
runner's copy is checked (an older one may have read a spill before it landed).

vMinIfs in the mixed workbook (--minifs-mixed, default 20,000 formulas): the same
comparison where the vMinIfs calls run among the other formulas' work (which pushes the
kept columns, and the code and objects of the call itself, out of the processor's caches
between two calls); each kept call gets criteria texts of its own, as the runner's
parsing makes them. Goal: within 1.5x. Beside it the same kept calls made among the
book's other calls (vUpper, vXLookup, vDateDif on the arguments the runner gives them),
without the runner's own work between them, and the same kept calls with the caches
swept (32 MB written, untimed) before each: what a call costs when nothing of it is in
the caches, the floor of any call made among other work.
"""
import bisect
import contextlib
import datetime as dt
import io
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

import _timing  # noqa: F401  (puts the checkout first on the path)
from _timing import ROOT

ENV = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "standins"), ROOT]))
ENV.setdefault("APPDATA", tempfile.mkdtemp(prefix="bench-appdata-"))
ROWS = 100_000
MISSING = "无"

OPENPYXL = """
import sys, time, openpyxl
t0 = time.perf_counter()
wb = openpyxl.load_workbook(sys.argv[1])
wb.save(sys.argv[2])
print(time.perf_counter() - t0)
"""


class Data:
    """The data sheet's rows and the answers every formula kind should give."""

    def __init__(self, seed=1):
        rng = random.Random(seed)
        order = list(range(ROWS))
        rng.shuffle(order)
        self.keys = ["客户%06d" % i for i in order]
        self.values = [float(i) for i in order]
        self.cats = ["类" + rng.choice("abcdefgh") for _ in range(ROWS)]
        self.amounts = [float(rng.randrange(1, 1_000_000)) for _ in range(ROWS)]
        day0 = dt.date(2015, 1, 1)
        self.starts = [day0 + dt.timedelta(days=rng.randrange(3000)) for _ in range(ROWS)]
        self.ends = [s + dt.timedelta(days=rng.randrange(2000)) for s in self.starts]
        self.sorted_a = sorted(a for a, c in zip(self.amounts, self.cats) if c == "类a")
        self.rng = rng

    def threshold(self, r):
        return float((r * 7919) % 1_000_000)

    def formula(self, r):
        """(formula text, expected value) of row r of 计算."""
        kind = r % 4
        if kind == 0:
            i = r % ROWS + 1
            return f"=vUpper(数据!C{i})", self.cats[i - 1].upper()
        if kind == 1:
            k = (r * 31) % (ROWS + ROWS // 10) + 1  # one in eleven names no row
            if k > ROWS:
                return f'=vXLookup("客户x{k}", 数据!$A$1:$A${ROWS}, 数据!$B$1:$B${ROWS}, "{MISSING}")', MISSING
            return (f'=vXLookup(数据!A{k}, 数据!$A$1:$A${ROWS}, 数据!$B$1:$B${ROWS}, "{MISSING}")',
                    self.values[k - 1])
        if kind == 2:
            t = self.threshold(r)
            at = bisect.bisect_right(self.sorted_a, t)
            want = self.sorted_a[at] if at < len(self.sorted_a) else 0
            return (f'=vMinIfs(数据!$D$1:$D${ROWS}, 数据!$C$1:$C${ROWS}, "类a", 数据!$D$1:$D${ROWS}, ">"&B{r})',
                    want)
        i = r % ROWS + 1
        s, e = self.starts[i - 1], self.ends[i - 1]
        months = (e.year - s.year) * 12 + e.month - s.month - (e.day < s.day)
        return f'=vDateDif(数据!E{i}, 数据!F{i}, "M")', months


def book(path, count, data):
    """The workbook of `count` formulas; {row of 计算: expected value}."""
    import openpyxl
    wb = openpyxl.Workbook(write_only=True)
    sheet = wb.create_sheet("数据")
    for i in range(ROWS):
        sheet.append([data.keys[i], data.values[i], data.cats[i], data.amounts[i], data.starts[i], data.ends[i]])
    calc = wb.create_sheet("计算")
    want = {}
    for r in range(1, count + 1):
        text, value = data.formula(r)
        want[r] = value
        calc.append([text, data.threshold(r)])
    wb.save(path)
    return want


def check_copy(path, count, data, want):
    """Every value of the saved copy: the answers in 计算!A, the data as it was."""
    import openpyxl
    wb = openpyxl.load_workbook(path, read_only=True)
    got = [row[0] for row in wb["计算"].iter_rows(min_row=1, max_row=count, max_col=1, values_only=True)]
    wrong = [(r, got[r - 1], want[r]) for r in range(1, count + 1) if got[r - 1] != want[r]]
    if wrong:
        raise SystemExit(f"the saved copy's answers differ from the expected ones: {wrong[:5]}")
    for i, row in enumerate(wb["数据"].iter_rows(min_row=1, max_row=ROWS, max_col=6, values_only=True)):
        expected = (data.keys[i], data.values[i], data.cats[i], data.amounts[i], data.starts[i], data.ends[i])
        if tuple(v.date() if isinstance(v, dt.datetime) else v for v in row) != expected:
            raise SystemExit(f"the saved copy's data row {i + 1} differs: {row} against {expected}")
    wb.close()


def best(args, repeat):
    """The child run of least wall time among `repeat` runs."""
    return min((child(args) for _ in range(repeat)), key=lambda run: run[0])


def child(args, env=None):
    """(wall seconds, peak memory in MB, stdout) of a child process."""
    t0 = time.perf_counter()
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env or ENV, text=True,
                            cwd=tempfile.gettempdir())
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    wall = time.perf_counter() - t0
    if proc.returncode != 0:
        raise SystemExit(f"{args[:3]} failed with status {proc.returncode}")
    return wall, usage.ru_maxrss / 1024, out


def scale(counts):
    """The table; the workbooks are made and the copies checked by child processes, so
    that this process stays small (a child's peak memory counts what its parent held
    when it was started)."""
    folder = tempfile.mkdtemp(prefix="bench-scale-")
    entry = os.path.join(ROOT, "vantorui.py")
    me = [sys.executable, os.path.abspath(__file__)]
    runner = [sys.executable, "-m", "vantorhost", "--quiet", "--entry", entry]
    one = os.path.join(folder, "one.xlsx")
    child(me + ["--book", one, "0"])
    start, start_mb, _ = best(runner + [one, "--out", os.path.join(folder, "one.out.xlsx")], 3)
    print(f"runner start-up (one formula): {start:.1f} s, {start_mb:.0f} MB")
    print(f"mixed formulas (vUpper, vXLookup into {ROWS:,} rows, vMinIfs with \">\"&B<r>, vDateDif)")
    print("| formulas | openpyxl load+save | runner | runner - start-up | ratio | goal | "
          "openpyxl peak | runner peak |")
    print("| ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    for count in counts:
        src = os.path.join(folder, f"book{count}.xlsx")
        child(me + ["--book", src, str(count)])
        repeat = 3 if count < 200000 else 1
        refs = [child([sys.executable, "-c", OPENPYXL, src, os.path.join(folder, "ref.xlsx")]) for _ in range(repeat)]
        ref, ref_mb = min(float(out.strip().splitlines()[-1]) for _, _, out in refs), max(mb for _, mb, _ in refs)
        out_path = os.path.join(folder, f"book{count}.out.xlsx")
        wall, run_mb, out = best(runner + [src, "--out", out_path], repeat)
        assert f"共 {count} 个公式：{count} 个已计算，0 个得到错误值" in out, out[-300:]
        child(me + ["--check", out_path, str(count)])
        work = wall - start
        goal = "2x" if count <= 20000 else "3x"
        print(f"| {count:,} | {ref:.1f} s | {wall:.1f} s | {work:.1f} s | {work / ref:.2f}x | {goal} | "
              f"{ref_mb:.0f} MB | {run_mb:.0f} MB |", flush=True)


def _runners(other):
    """The commands (and environments) of this checkout's runner and of `other`'s."""
    return {
        "this": ([sys.executable, "-m", "vantorhost", "--quiet", "--entry", os.path.join(ROOT, "vantorui.py")], ENV),
        "other": ([sys.executable, "-m", "vantorhost", "--quiet", "--entry", os.path.join(other, "vantorui.py")],
                  dict(ENV, PYTHONPATH=os.pathsep.join([os.path.join(other, "standins"), other]))),
    }


def beside(other, counts):
    """The mixed workbooks evaluated by this checkout's runner and by `other`'s, in turns."""
    other = os.path.abspath(other)
    folder = tempfile.mkdtemp(prefix="bench-beside-")
    me = [sys.executable, os.path.abspath(__file__)]
    runners = _runners(other)
    print(f"mixed formulas, the runner of {ROOT} (this) beside that of {other} (other), in turns; "
          "the median of three")
    print("| formulas | other | this | this / other | other peak | this peak |")
    print("| ---: | ---: | ---: | ---: | ---: | ---: |")
    for count in counts:
        src = os.path.join(folder, f"book{count}.xlsx")
        child(me + ["--book", src, str(count)])
        times = {name: [] for name in runners}
        peaks = dict.fromkeys(runners, 0.0)
        for rnd in range(3):
            for name in (list(runners) if rnd % 2 == 0 else list(runners)[::-1]):
                args, env = runners[name]
                out_path = os.path.join(folder, f"book{count}.{name}.xlsx")
                wall, mb, out = child(args + [src, "--out", out_path], env)
                assert f"共 {count} 个公式：{count} 个已计算，0 个得到错误值" in out, out[-300:]
                child(me + ["--check", out_path, str(count)])
                times[name].append(wall)
                peaks[name] = max(peaks[name], mb)
        old, new = statistics.median(times["other"]), statistics.median(times["this"])
        print(f"| {count:,} | {old:.2f} s | {new:.2f} s | {new / old:.3f} | {peaks['other']:.0f} MB | "
              f"{peaks['this']:.0f} MB |", flush=True)


def spill_book(path, count):
    """The workbook of spills of `count` formulas (a quarter of each kind)."""
    import openpyxl
    rows = count // 4
    wb = openpyxl.Workbook(write_only=True)
    data = wb.create_sheet("数据")
    for r in range(1, rows + 1):
        data.append([f"{r:06d}c", f"{r:06d}a", f"{r:06d}b"])
    sheet = wb.create_sheet("溢出")
    for r in range(1, rows + 1):
        sheet.append([f"=vUpper(C{r})", f"=vSort(数据!A{r}:C{r}, 1, TRUE)", None, None, f"=vUpper(D{r})"])
    reads = wb.create_sheet("读")
    for r in range(1, rows + 1):
        reads.append([f"=vStrip(溢出!C{r})"])
    wb.save(path)


def check_spills(path, count):
    import openpyxl
    rows = count // 4
    wb = openpyxl.load_workbook(path, read_only=True)
    want = [(f"{r:06d}A", f"{r:06d}c", f"{r:06d}a", f"{r:06d}b", f"{r:06d}B") for r in range(1, rows + 1)]
    got = [tuple(row) for row in wb["溢出"].iter_rows(min_row=1, max_row=rows, max_col=5, values_only=True)]
    if got != want:
        wrong = [(r + 1, g, w) for r, (g, w) in enumerate(zip(got, want)) if g != w]
        raise SystemExit(f"the spills' copy differs: {wrong[:3]}")
    read = [row[0] for row in wb["读"].iter_rows(min_row=1, max_row=rows, max_col=1, values_only=True)]
    if read != [f"{r:06d}a" for r in range(1, rows + 1)]:
        raise SystemExit("the spills' readers on another sheet read something else")
    wb.close()


_LATE_ITEMS = 20  # the items each vSplit of the late-spill book spills
_LATE_READS = (1, 4, 9, 14, 19)  # the items its readers read (0 is the vSplit's own cell)


def _late_item(i, k):
    return f"{i}{chr(ord('a') + k)}"


_LATE_LAYOUTS = ("before", "after", "senders")  # where the readers of each spill stand (see the usage)


def _late_rows(layout):
    """(rows above the vSplit of a block, rows of a block) of a late-spill book."""
    above = 0 if layout == "after" else len(_LATE_READS)
    return above, above + _LATE_ITEMS


def _late_question(i, k):
    return f"问{_late_item(i, k)}"


def late_spill_book(path, count, layout="before"):
    """The workbook of `count` late spills, their readers laid out as `layout` says."""
    import openpyxl
    wb = openpyxl.Workbook(write_only=True)
    late, after = wb.create_sheet("晚"), wb.create_sheet("后")
    above, height = _late_rows(layout)
    for i in range(count):
        words = " ".join(_late_item(i, k) for k in range(_LATE_ITEMS))
        spill = i * height + above + 1  # the vSplit's row
        readers = [f"=vUpper(B{spill + k})" for k in _LATE_READS]
        if layout == "senders":  # the first asks a model (held until the spill has landed)
            readers[0] = f'=vt_LLM("问"&B{spill + _LATE_READS[0]},,"",FALSE,)'
        for k in _LATE_READS:
            after.append([f"=vUpper(晚!B{spill + k})"])
        if layout == "after":  # in column C of the spill's first rows: after it in the walk
            for row in range(_LATE_ITEMS):
                late.append([None, f'=vSplit("{words}", " ")' if row == 0 else None,
                             readers[row] if row < len(readers) else None])
            continue
        for text in readers:
            late.append([text])
        late.append([None, f'=vSplit("{words}", " ")'])
        for _ in range(_LATE_ITEMS - 1):
            late.append([])
    wb.save(path)


def check_late_spills(path, count, layout="before"):
    import openpyxl
    above, height = _late_rows(layout)
    readers = len(_LATE_READS)
    column = 2 if layout == "after" else 0
    wb = openpyxl.load_workbook(path, read_only=True)
    late = list(wb["晚"].iter_rows(min_row=1, max_row=count * height, max_col=3, values_only=True))
    after = [row[0] for row in wb["后"].iter_rows(min_row=1, max_row=count * readers, max_col=1, values_only=True)]
    for i in range(count):
        top = i * height
        want = [_late_item(i, k).upper() for k in _LATE_READS]
        rows = range(above, above + readers) if layout == "after" else range(readers)
        got = [late[top + row][column] for row in rows]
        spilled = [late[top + above + k][1] for k in range(_LATE_ITEMS)]
        asked = list(want)
        if layout == "senders":
            asked[0] = "回答：" + _late_question(i, _LATE_READS[0])  # the model's answer (the peer's echo)
        if got != asked or after[i * readers:(i + 1) * readers] != want or \
                spilled != [_late_item(i, k) for k in range(_LATE_ITEMS)]:
            raise SystemExit(f"the late spills' copy differs in block {i + 1}: {got} {spilled[:3]}")
    wb.close()


def late_count(spills):
    """The formulas of a late-spill book of `spills` spills."""
    return spills * (1 + 2 * len(_LATE_READS))


_LIST_SECONDS = 1.0  # how long the service takes to answer each question of --list-questions


def _save_cells(path, cells):
    """A workbook of one sheet holding `cells` (address -> value or formula)."""
    import openpyxl
    wb = openpyxl.Workbook()
    for coord, value in cells.items():
        wb.active[coord] = value
    wb.save(path)


def _answers(path, column, rows, last, want_last, what):
    """The copy's values of `column` in `rows` are the service's "好", and the cell `last`
    holds `want_last` (the last item of the spills the questions read)."""
    import openpyxl
    ws = openpyxl.load_workbook(path).active
    got = [ws[f"{column}{r}"].value for r in rows]
    if got != ["好"] * len(got) or ws[last].value != want_last:
        raise SystemExit(f"{what} differ: {got[:3]} {ws[last].value}")


def list_questions_book(path, items):
    cells = {"X1": '=vt_LLM("[列表]",,,FALSE,)', "B1": '=vSplit(X1,"，")'}
    cells.update({f"A{i + 1}": f'=vt_LLM("介绍"&B{i},,,FALSE,)' for i in range(1, items + 1)})
    _save_cells(path, cells)


def check_list_questions(path, items):
    _answers(path, "A", range(2, items + 2), f"B{items}", f"项{items}", "the list's questions")


def column_questions_book(path, count, url):
    cells = {"A1": f'=vt_Download("{url}","x.bin")'}
    for i in range(1, count + 1):
        cells[f"B{2 * i - 1}"] = f'=vSplit(A$1&"-{i}","完")'
        cells[f"D{i}"] = f'=vt_LLM("问{i}",B:B,,FALSE,)'
    _save_cells(path, cells)


def check_column_questions(path, count):
    _answers(path, "D", range(1, count + 1), f"B{2 * count}", f"毕-{count}", "the questions over the column")


SPILL_BOOKS = {  # option -> (what, make option, check option, formulas of a book of COUNT)
    "--spills": ("spills and their readers (a quarter of the formulas read a spill before it in the walk)",
                 "--spill-book", "--check-spills", lambda count: count, [20000, 200000]),
    "--late-spills": ("late vSplit spills (20 items each) and their readers, before them and after them",
                      "--late-spill-book", "--check-late-spills", late_count, [2000]),
    "--late-after": ("vSplit spills (20 items each) and their readers, all after them in the walk",
                     "--late-after-book", "--check-late-after", late_count, [2000]),
    "--late-senders": ("late vSplit spills whose first reader before them asks a model (a loopback service)",
                       "--late-senders-book", "--check-late-senders", late_count, [2000]),
    "--list-questions": ("a model's list split down a column, then a question per item one row below it "
                         f"(each answered in {_LIST_SECONDS:g} s)",
                         "--list-questions-book", "--check-list-questions", lambda count: count + 2, [10, 40]),
    "--column-questions": ("a download, COUNT spills behind it, COUNT questions over the whole column",
                           "--column-questions-book", "--check-column-questions", lambda count: 2 * count + 1,
                           [200, 400]),
}


@contextlib.contextmanager
def _service(kind, count=0):
    """For the books of held senders: a loopback model service (the runs' settings name it);
    yields a function that tells how many requests it has received."""
    if kind not in ("--late-senders", "--list-questions", "--column-questions"):
        yield lambda: None
        return
    import json
    sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
    from llm_server import LLMServer, Pause
    server = LLMServer(key="sk-bench").start()
    if kind == "--list-questions":
        server.answer_to("[列表]", ["，".join(f"项{i}" for i in range(1, count + 1))])
        server.answer_to("介绍", [Pause(_LIST_SECONDS), "好"])
    if kind == "--column-questions":  # a short answer at once: the runner's own work is what is timed
        server.answer_to("问", ["好"])
    folder = os.path.join(ENV["APPDATA"], "xlOil")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w", encoding="utf-8") as f:
        json.dump({"llm": {"LLM_URL": server.base_url, "LLM_KEY": "sk-bench", "LLM_MODEL_NAME": "m"}}, f)
    try:
        yield lambda: len(server.requests)
    finally:
        server.stop()


@contextlib.contextmanager
def _files(kind):
    """For the book of questions over late spills: a loopback file server; yields the
    address of its download of 0.1 s (None for the other books)."""
    if kind != "--column-questions":
        yield None
        return
    sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
    from file_server import FileServer
    server = FileServer(tempfile.mkdtemp(prefix="bench-files-")).start()
    try:
        yield server.url("/slow/100?0.1")
    finally:
        server.stop()


def after_hold(other):
    """The time from a download's end to the arrival of the question held behind it."""
    import json
    import openpyxl
    sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
    from file_server import FileServer
    from llm_server import LLMServer
    other = os.path.abspath(other)
    folder = tempfile.mkdtemp(prefix="bench-after-hold-")
    files, llm = FileServer(folder).start(), LLMServer(key="sk-bench").start()
    try:
        settings = os.path.join(ENV["APPDATA"], "xlOil")
        os.makedirs(settings, exist_ok=True)
        with open(os.path.join(settings, "config.json"), "w", encoding="utf-8") as f:
            json.dump({"llm": {"LLM_URL": llm.base_url, "LLM_KEY": "sk-bench", "LLM_MODEL_NAME": "m"}}, f)
        wb = openpyxl.Workbook()
        wb.active["A1"] = f'=vt_Download("{files.url("/slow/100?1")}","x.bin")'
        wb.active["B1"] = '=vt_LLM("问"&A1,,,FALSE,)'
        src = os.path.join(folder, "held.xlsx")
        wb.save(src)
        gaps = {name: [] for name in ("other", "this")}
        runners = _runners(other)
        for rnd in range(3):
            for name in (["other", "this"] if rnd % 2 == 0 else ["this", "other"]):
                args, env = runners[name]
                fetched, asked = len(files.arrivals), len(llm.arrivals)
                child(args + [src, "--out", os.path.join(folder, f"held.{name}.xlsx")], env)
                gaps[name].append(llm.arrivals[asked] - (files.arrivals[fetched][0] + 1.0))
        print("a question held behind a download of 1 s: from the download's end to the question's arrival")
        print("| other | this |")
        print("| ---: | ---: |")
        print(f"| {' / '.join(f'{g:.3f}' for g in gaps['other'])} s | {' / '.join(f'{g:.3f}' for g in gaps['this'])} s |")
    finally:
        files.stop()
        llm.stop()


def spills_beside(other, kind, counts):
    """A spill book evaluated by this checkout's runner and by `other`'s, in turns."""
    what, make, check, formulas, default = SPILL_BOOKS[kind]
    other = os.path.abspath(other)
    folder = tempfile.mkdtemp(prefix="bench-spills-beside-")
    me = [sys.executable, os.path.abspath(__file__)]
    runners = _runners(other)
    print(f"{what}: the runner of {ROOT} (this) beside that of {other} (other), in turns; the median of three")
    print("| book | formulas | other | this | this / other | other peak | this peak | requests other / this |")
    print("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    for count in counts or default:
        src = os.path.join(folder, f"book{count}.xlsx")
        total = formulas(count)
        times = {name: [] for name in runners}
        peaks = dict.fromkeys(runners, 0.0)
        asked = dict.fromkeys(runners, 0)
        with _service(kind, count) as requests, _files(kind) as url:
            child(me + [make, src, str(count)] + ([url] if url else []))
            for rnd in range(3):
                for name in (list(runners) if rnd % 2 == 0 else list(runners)[::-1]):
                    args, env = runners[name]
                    out_path = os.path.join(folder, f"book{count}.{name}.xlsx")
                    before = requests()
                    wall, mb, out = child(args + [src, "--out", out_path], env)
                    assert f"共 {total} 个公式：{total} 个已计算，0 个得到错误值" in out, out[-300:]
                    if name == "this":  # (an older runner may read a spill before it lands)
                        child(me + [check, out_path, str(count)])
                    if before is not None:
                        asked[name] = requests() - before
                    times[name].append(wall)
                    peaks[name] = max(peaks[name], mb)
        old, new = statistics.median(times["other"]), statistics.median(times["this"])
        print(f"| {kind[2:]} {count:,} | {total:,} | {old:.2f} s | {new:.2f} s | {new / old:.3f} | "
              f"{peaks['other']:.0f} MB | {peaks['this']:.0f} MB | "
              f"{asked['other'] or '-'} / {asked['this'] or '-'} |", flush=True)


def spills(counts, kind="--spills"):
    what, make, check, formulas, default = SPILL_BOOKS[kind]
    folder = tempfile.mkdtemp(prefix="bench-spills-")
    me = [sys.executable, os.path.abspath(__file__)]
    runner = [sys.executable, "-m", "vantorhost", "--quiet", "--entry", os.path.join(ROOT, "vantorui.py")]
    print(what)
    print("| formulas | runner | per formula | peak |")
    print("| ---: | ---: | ---: | ---: |")
    for count in counts or default:
        total = formulas(count)
        src = os.path.join(folder, f"spills{count}.xlsx")
        out_path = os.path.join(folder, f"spills{count}.out.xlsx")
        with _service(kind, count), _files(kind) as url:
            child(me + [make, src, str(count)] + ([url] if url else []))
            wall, mb, out = best(runner + [src, "--out", out_path], 3 if total < 200000 else 1)
        assert f"共 {total} 个公式：{total} 个已计算，0 个得到错误值" in out, out[-300:]
        child(me + [check, out_path, str(count)])
        print(f"| {total:,} | {wall:.1f} s | {wall / total * 1e3:.3f} ms | {mb:.0f} MB |", flush=True)


def minifs(calls):
    """vMinIfs through the runner against the same calls on prebuilt typed columns."""
    from vantorhost import runner as R
    from vantorhost.run_args import sealed
    import numpy as np
    data = Data()
    folder = tempfile.mkdtemp(prefix="bench-minifs-")
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        R.script.reset()
        R.prepare(os.path.join(ROOT, "vantorui.py"), R.PageCatcher(os.path.join(folder, "pages")))
    import openpyxl
    path = os.path.join(folder, "minifs.xlsx")
    wb = openpyxl.Workbook(write_only=True)
    sheet = wb.create_sheet("数据")
    for i in range(ROWS):
        sheet.append([data.keys[i], data.values[i], data.cats[i], data.amounts[i]])
    calc = wb.create_sheet("计算")
    rows = [4 * k + 2 for k in range(calls)]  # the vMinIfs rows of the mixed workbook
    want = []
    for at, r in enumerate(rows, start=1):
        text, value = data.formula(r)
        want.append(value)
        calc.append([text.replace(f"B{r})", f"B{at})"), data.threshold(r)])
    wb.save(path)

    import xloil
    published = xloil.registrations()["vMinIfs"].fn
    column = lambda values: sealed(np.array([[v] for v in values], dtype=object))  # noqa: E731
    amounts, cats = column(data.amounts), column(data.cats)
    criteria = [">" + repr(data.threshold(r)).removesuffix(".0") for r in rows]
    published(amounts, cats, "类a", amounts, criteria[0])  # reads the columns once

    def direct():
        t0 = time.perf_counter()
        got = [published(amounts, cats, "类a", amounts, c) for c in criteria]
        return time.perf_counter() - t0, got

    rec = xloil.registrations()["vMinIfs"]

    def through_runner():
        run, inside, t = runner_calls(R, path, folder, rec)
        ws = run.wb._find("计算")
        got = [ws._cells[(i + 1, 1)].value for i in range(calls)]
        if run.tally.problem_keys:
            raise SystemExit(f"vMinIfs through the runner: {list(run.tally.problem_keys.values())[:3]}")
        return (sum(inside), t, inside[0]), got

    times = {"runner": [], "kept columns": []}
    for rnd in range(3):
        for name in (["runner", "kept columns"] if rnd % 2 == 0 else ["kept columns", "runner"]):
            t, got = through_runner() if name == "runner" else direct()
            if got != want:
                raise SystemExit(f"vMinIfs ({name}): the answers differ from the expected ones")
            times[name].append(t)
    (calls_in, whole, first), td = min(times["runner"]), min(times["kept columns"])
    print(f"vMinIfs over {ROWS:,} rows, {calls:,} formulas (best of 3 alternated): the calls the runner makes "
          f"{calls_in * 1e6 / calls:.2f} µs each (the first, which reads the columns, {first * 1e3:.1f} ms; the whole "
          f"evaluation {whole * 1e3 / calls:.3f} ms a formula), the same call on kept columns {td * 1e6 / calls:.2f} µs; "
          f"ratio {calls_in / td:.2f} (goal at most 1.5)")


def runner_calls(R, path, folder, rec):
    """The workbook at `path` evaluated by the runner (module `R`), each call of the function
    registered as `rec` timed: (the runner, the times of those calls, the evaluation's time)."""
    published = rec.fn
    inside = []

    def timed(*args):
        t0 = time.perf_counter()
        try:
            return published(*args)
        finally:
            inside.append(time.perf_counter() - t0)

    run = R.Runner(path, os.path.join(folder, "out.xlsx"), echo=False)
    rec.fn = timed
    try:
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
            run.open()
            t0 = time.perf_counter()
            run.evaluate_all()
            t = time.perf_counter() - t0
    finally:
        rec.fn = published
    return run, inside, t


def minifs_mixed(count):
    """vMinIfs in the mixed workbook of `count` formulas (a quarter of them vMinIfs, the
    others vUpper, vXLookup into the same sheet, vDateDif): the time of the calls the
    runner makes among the other formulas' work, against the same calls on the same
    sealed columns, one after another. Alternated, best of three."""
    from vantorhost import runner as R
    from vantorhost.run_args import sealed
    import numpy as np
    import xloil
    data = Data()
    folder = tempfile.mkdtemp(prefix="bench-minifs-mixed-")
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        R.script.reset()
        R.prepare(os.path.join(ROOT, "vantorui.py"), R.PageCatcher(os.path.join(folder, "pages")))
    path = os.path.join(folder, "mixed.xlsx")
    want = book(path, count, data)
    rows = [r for r in range(1, count + 1) if r % 4 == 2]  # the vMinIfs rows
    rec = xloil.registrations()["vMinIfs"]
    published = rec.fn
    column = lambda values: sealed(np.array([[v] for v in values], dtype=object))  # noqa: E731
    amounts, cats = column(data.amounts), column(data.cats)
    # each call's criteria texts objects of their own, as the runner's parsing makes them
    criteria = [("".join(["类", "a"]), ">" + repr(data.threshold(r)).removesuffix(".0")) for r in rows]
    published(amounts, cats, "类a", amounts, criteria[0][1])  # reads the columns once

    def direct():
        t0 = time.perf_counter()
        got = [published(amounts, cats, c, amounts, t) for c, t in criteria]
        return time.perf_counter() - t0, got

    # the other formulas of the book, called with the arguments the runner gives them
    # (sealed columns, a fresh text per call), in the book's order around the kept calls
    regs = xloil.registrations()
    upper, xlookup, datedif = (regs[n].fn for n in ("vUpper", "vXLookup", "vDateDif"))
    keys, values = column(data.keys), column(data.values)
    day = lambda d: dt.datetime(d.year, d.month, d.day)  # noqa: E731  (a date cell as openpyxl reads it)

    def others(r):
        kind = r % 4
        if kind == 0:
            i = r % ROWS + 1
            return upper, (data.cats[i - 1],)
        if kind == 1:
            k = (r * 31) % (ROWS + ROWS // 10) + 1
            key = f"客户x{k}" if k > ROWS else data.keys[k - 1]
            return xlookup, (key, keys, values, "".join(["无"]))
        i = r % ROWS + 1
        return datedif, (day(data.starts[i - 1]), day(data.ends[i - 1]), "".join(["M"]))

    mix = [others(r) if r % 4 != 2 else None for r in range(1, count + 1)]

    def among_others():
        """The same kept calls, made among the book's other calls in its order: what the
        call costs when the work around it is the formulas' own, less the runner's."""
        t, got, it = 0.0, [], iter(criteria)
        for step in mix:
            if step is None:
                c, th = next(it)
                t0 = time.perf_counter()
                got.append(published(amounts, cats, c, amounts, th))
                t += time.perf_counter() - t0
            else:
                step[0](*step[1])
        return t, got

    sweep = np.ones(4_000_000)  # 32 MB, larger than the processor's caches

    def swept():
        """The same calls, the caches swept (untimed) before each: the floor of a call
        made among other work."""
        t, got = 0.0, []
        for c, th in criteria[:1000]:
            sweep.__iadd__(1.0)
            t0 = time.perf_counter()
            got.append(published(amounts, cats, c, amounts, th))
            t += time.perf_counter() - t0
        return t / min(len(criteria), 1000) * len(criteria), got

    def through_runner():
        run, inside, _ = runner_calls(R, path, folder, rec)
        if run.tally.problem_keys:
            raise SystemExit(f"the mixed workbook: {list(run.tally.problem_keys.values())[:3]}")
        ws = run.wb._find("计算")
        got = [ws._cells[(r, 1)].value for r in range(1, count + 1)]
        if got != [want[r] for r in range(1, count + 1)]:
            raise SystemExit("the mixed workbook: the answers differ from the expected ones")
        return (sum(inside), inside[0]), [ws._cells[(r, 1)].value for r in rows]

    times = {"runner": [], "kept columns": [], "among others": [], "swept": []}
    contenders = {"runner": through_runner, "kept columns": direct, "among others": among_others, "swept": swept}
    for rnd in range(3):
        for name in (list(contenders) if rnd % 2 == 0 else list(contenders)[::-1]):
            t, got = contenders[name]()
            if got != [want[r] for r in rows][:len(got)]:
                raise SystemExit(f"vMinIfs ({name}): the answers differ from the expected ones")
            times[name].append(t)
    (tr, first), td, tm, ts = (min(times[k]) for k in ("runner", "kept columns", "among others", "swept"))
    n = len(rows)
    print(f"vMinIfs in the mixed workbook of {count:,} formulas ({n:,} vMinIfs, best of 3 alternated): "
          f"the calls the runner makes {tr * 1e6 / n:.2f} µs each (the first, which reads the columns, "
          f"{first * 1e3:.1f} ms), the same calls on kept columns one after another {td * 1e6 / n:.2f} µs; "
          f"ratio {tr / td:.2f} (goal at most 1.5); the same calls among the book's other calls, without the "
          f"runner's own work between them, {tm * 1e6 / n:.2f} µs (ratio {tr / tm:.2f}); with the caches swept "
          f"before each (the floor of a call that finds nothing in the caches) {ts * 1e6 / n:.2f} µs, "
          f"runner / swept {tr / ts:.2f}")


def main():
    args = sys.argv[1:]
    if args[:1] == ["--book"]:  # a child: make a workbook (COUNT 0: one formula)
        path, count = args[1], int(args[2])
        if count:
            book(path, count, Data())
        else:
            import openpyxl
            wb = openpyxl.Workbook()
            wb.active["A1"] = '=vUpper("a")'
            wb.save(path)
        return
    if args[:1] == ["--check"]:  # a child: compare the saved copy's values
        data, count = Data(), int(args[2])
        check_copy(args[1], count, data, {r: data.formula(r)[1] for r in range(1, count + 1)})
        return
    if args[:1] == ["--spill-book"]:  # a child: make the workbook of spills
        spill_book(args[1], int(args[2]))
        return
    if args[:1] == ["--check-spills"]:
        check_spills(args[1], int(args[2]))
        return
    for layout in _LATE_LAYOUTS:  # a child: make a late-spill book, or check its copy
        name = "spill" if layout == "before" else layout
        if args[:1] == [f"--late-{name}-book"]:
            late_spill_book(args[1], int(args[2]), layout)
            return
        if args[:1] == [f"--check-late-{name}s" if layout == "before" else f"--check-late-{name}"]:
            check_late_spills(args[1], int(args[2]), layout)
            return
    if args[:1] == ["--list-questions-book"]:
        list_questions_book(args[1], int(args[2]))
        return
    if args[:1] == ["--check-list-questions"]:
        check_list_questions(args[1], int(args[2]))
        return
    if args[:1] == ["--column-questions-book"]:
        column_questions_book(args[1], int(args[2]), args[3])
        return
    if args[:1] == ["--check-column-questions"]:
        check_column_questions(args[1], int(args[2]))
        return
    if args[:1] == ["--beside"] and args[2:3] == ["--after-hold"]:
        after_hold(args[1])
        return
    if args[:1] == ["--beside"] and args[2:3] and args[2] in SPILL_BOOKS:
        spills_beside(args[1], args[2], [int(a) for a in args[3:]])
        return
    if args[:1] == ["--beside"]:
        beside(args[1], [int(a) for a in args[2:]] or [20000, 200000])
        return
    if args[:1] and args[0] in SPILL_BOOKS:
        spills([int(a) for a in args[1:]], args[0])
        return
    if args[:1] == ["--minifs"]:
        minifs(int(args[1]) if len(args) > 1 else 2000)
        return
    if args[:1] == ["--minifs-mixed"]:
        minifs_mixed(int(args[1]) if len(args) > 1 else 20000)
        return
    scale([int(a) for a in args] or [20000, 200000])
    sys.stdout.flush()
    subprocess.run([sys.executable, os.path.abspath(__file__), "--minifs", "2000"], check=True)
    subprocess.run([sys.executable, os.path.abspath(__file__), "--minifs-mixed", "20000"], check=True)


if __name__ == "__main__":
    main()
