"""Asynchronous formulas side by side in the host runner, against one after another.

    python bench/bench_runner_async.py [DOWNLOADS] [LLM_CELLS]

- DOWNLOADS `vt_Download` cells (default 10), each a two-second transfer from a local
  HTTP server;
- LLM_CELLS `vt_LLM` cells (default 200) against the local streaming language-model
  server, which waits one second before each answer.

Each case is evaluated in this process by the runner (after a warm-up run): one cell
alone, all cells side by side (the default), and all cells one after another
(`--jobs 1`, how the runner worked before). The values of the two full runs are
compared. Goals: the downloads within 2x the time of one, the language-model cells
within 3x the time of one.
"""
import contextlib
import io
import json
import os
import sys
import tempfile
import time

import _timing  # noqa: F401,E402  (--help prints the usage)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "standins"), ROOT, os.path.join(ROOT, "tests", "peers")]
APPDATA = tempfile.mkdtemp(prefix="bench-appdata-")
os.environ["APPDATA"] = APPDATA

import openpyxl  # noqa: E402

from file_server import FileServer  # noqa: E402
from llm_server import LLMServer, Pause  # noqa: E402
from vantorhost import runner as R  # noqa: E402

MODEL = "bench-latency"
KEY = "sk-bench"


def book(folder, name, formulas):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "T"
    for i, f in enumerate(formulas, start=1):
        ws.cell(i, 1, f)
    path = os.path.join(folder, name + ".xlsx")
    wb.save(path)
    return path


def evaluate(source, jobs):
    """(seconds the evaluation took, values of column A) of one runner pass."""
    out = os.path.join(tempfile.mkdtemp(prefix="bench-async-"), "out.xlsx")
    run = R.Runner(source, out, timeout=600, echo=False, jobs=jobs)
    run.open()
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        t0 = time.perf_counter()
        run.evaluate_all()
        took = time.perf_counter() - t0
    ws = run.wb._sheets[0]
    values = [ws._cells[(r, 1)].value for r in sorted(r for r, c in ws._cells if c == 1)]
    return took, values


def case(title, folder, make, n, goal):
    one = book(folder, title + "-1", [make(0)])
    many = book(folder, title + f"-{n}", [make(i) for i in range(n)])
    evaluate(one, None)  # warm-up: imports, first connections
    t_one, v_one = evaluate(one, None)
    t_side, v_side = evaluate(many, None)
    t_serial, v_serial = evaluate(many, 1)
    assert v_side == v_serial, "side by side and one after another gave different values"
    assert v_one[0] == v_side[0]
    print(f"{title}: {n} cells")
    print(f"  one cell {t_one:.2f} s; side by side {t_side:.2f} s ({t_side / t_one:.1f}x one, goal under {goal}x); "
          f"one after another {t_serial:.2f} s ({t_serial / t_one:.1f}x one); "
          f"side by side is {t_serial / t_side:.1f}x faster")
    print(f"  value of the first cell: {v_side[0]!r}")


def main():
    downloads = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    llm_cells = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    folder = tempfile.mkdtemp(prefix="bench-async-books-")
    files = FileServer(folder).start()
    llm = LLMServer(key=KEY).script(MODEL, [Pause(1.0), "回答", "完成"]).start()
    os.makedirs(os.path.join(APPDATA, "xlOil"), exist_ok=True)
    with open(os.path.join(APPDATA, "xlOil", "config.json"), "w", encoding="utf-8") as f:
        json.dump({"llm": {"LLM_URL": llm.base_url, "LLM_KEY": KEY, "LLM_MODEL_NAME": MODEL}}, f)
    try:
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
            R.script.reset()
            R.prepare(os.path.join(ROOT, "vantorui.py"), R.PageCatcher(tempfile.mkdtemp(prefix="bench-pages-")))
        target = os.path.join(folder, "got")
        case("vt_Download, 2 s each", folder,
             lambda i: f'=vt_Download("{files.url("/slow/20000?2")}","{target}{i}.bin")', downloads, 2)
        case("vt_LLM, 1 s latency each", folder,
             lambda i: f'=vt_LLM("问题 {i}","","",FALSE,0.7)', llm_cells, 3)
    finally:
        files.stop()
        llm.stop()


if __name__ == "__main__":
    main()
