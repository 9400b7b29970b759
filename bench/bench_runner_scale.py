"""The host runner at scale: time and peak memory against openpyxl alone.

    python bench/bench_runner_scale.py [COUNT ...]     (default 2000 20000 200000)

For each COUNT a workbook holds COUNT texts in column A and COUNT one-cell formulas
`=vUpper(A<i>)` in column B of the same sheet (formulas that read the sheet they
write to). Each measure runs in a child process of its own, whose peak memory is its
ru_maxrss:

- openpyxl: loading the workbook and saving it again, nothing else;
- calls: the COUNT calls of vUpper with the same texts, made directly (the function
  as the entry script publishes it; the time of the calls alone);
- runner: `python -m vantorhost` on the workbook (loading, evaluating, saving the
  copy with a comment per formula), as a user starts it;
- start-up: the runner on a workbook of one formula (importing the add-in).

Times are the best of three runs (one at 200,000 and more), as other work shares the
machine. The goal: runner - start-up within 2x (openpyxl + calls), and under 1 GB.
"""
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ENV = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "standins"), ROOT]))
ENV.setdefault("APPDATA", tempfile.mkdtemp(prefix="bench-appdata-"))

OPENPYXL = """
import sys, time, openpyxl
t0 = time.perf_counter()
wb = openpyxl.load_workbook(sys.argv[1])
wb.save(sys.argv[2])
print(time.perf_counter() - t0)
"""

CALLS = """
import contextlib, io, os, sys, tempfile, time
from vantorhost import runner as R
with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
    R.script.reset()
    R.prepare(sys.argv[2], R.PageCatcher(tempfile.mkdtemp(prefix="bench-pages-")))
import xloil
fn = xloil.registrations()["vUpper"].fn
texts = [f"text {i}" for i in range(int(sys.argv[1]))]
t0 = time.perf_counter()
out = [fn(t) for t in texts]
print(time.perf_counter() - t0)
assert out[-1] == texts[-1].upper()
"""


def book(path, count):
    import openpyxl
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "数据"
    for i in range(1, count + 1):
        ws.cell(i, 1, f"text {i - 1}")
        ws.cell(i, 2, f"=vUpper(A{i})")
    wb.save(path)


def best(args, repeat):
    """The child run of least wall time among `repeat` runs."""
    return min((child(args) for _ in range(repeat)), key=lambda run: run[0])


def child(args):
    """(wall seconds, peak memory in MB, stdout) of a child process."""
    t0 = time.perf_counter()
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=ENV, text=True,
                            cwd=tempfile.gettempdir())
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    wall = time.perf_counter() - t0
    if proc.returncode != 0:
        raise SystemExit(f"{args[:3]} failed with status {proc.returncode}")
    return wall, usage.ru_maxrss / 1024, out


def main():
    counts = [int(a) for a in sys.argv[1:]] or [2000, 20000, 200000]
    folder = tempfile.mkdtemp(prefix="bench-scale-")
    entry = os.path.join(ROOT, "vantorui.py")
    runner = [sys.executable, "-m", "vantorhost", "--quiet", "--entry", entry]
    one = os.path.join(folder, "one.xlsx")
    book(one, 1)
    start, start_mb, _ = best(runner + [one, "--out", os.path.join(folder, "one.out.xlsx")], 3)
    print(f"runner start-up (one formula): {start:.1f} s, {start_mb:.0f} MB")
    print("| formulas | openpyxl load+save | calls | runner | runner - start-up | ratio | "
          "openpyxl peak | runner peak |")
    print("| ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    for count in counts:
        src = os.path.join(folder, f"book{count}.xlsx")
        book(src, count)
        repeat = 3 if count < 200000 else 1
        refs = [child([sys.executable, "-c", OPENPYXL, src, os.path.join(folder, "ref.xlsx")]) for _ in range(repeat)]
        ref, ref_mb = min(float(out.strip().splitlines()[-1]) for _, _, out in refs), max(mb for _, mb, _ in refs)
        _, _, calls_out = child([sys.executable, "-c", CALLS, str(count), entry])
        calls = float(calls_out.strip().splitlines()[-1])
        wall, run_mb, out = best(runner + [src, "--out", os.path.join(folder, f"book{count}.out.xlsx")], repeat)
        assert f"{count} formulas: {count} evaluated" in out, out[-300:]
        work = wall - start
        # under a second the difference is lost in the start-up's own variation
        ratio = f"{work / (ref + calls):.2f}x" if work >= 1.0 else "(start-up bound)"
        print(f"| {count:,} | {ref:.2f} s | {calls:.2f} s | {wall:.1f} s | {work:.1f} s | "
              f"{ratio} | {ref_mb:.0f} MB | {run_mb:.0f} MB |")


if __name__ == "__main__":
    main()
