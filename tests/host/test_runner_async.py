"""Asynchronous formulas run side by side in the host runner, as the spreadsheet host
runs them: downloads against a local server that answers only once every request of
the group is waiting, a failing and a hanging formula beside them, and a chain of
cells that reads an asynchronous cell's final value."""
import os
import sys

import openpyxl
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
from file_server import FileServer, pattern  # noqa: E402
from hostrun import run_host  # noqa: E402


@pytest.fixture
def server(tmp_path):
    s = FileServer(tmp_path).start()
    yield s
    s.stop()


def values_of(out, sheet="T"):
    return {c.coordinate: c.value for row in openpyxl.load_workbook(out)[sheet].iter_rows() for c in row}


def comments_of(out, sheet="T"):
    return {c.coordinate: c.comment.text for row in openpyxl.load_workbook(out)[sheet].iter_rows()
            for c in row if c.comment is not None}


def test_downloads_run_side_by_side_and_a_failure_or_a_hang_holds_none(server, tmp_path):
    n = 6
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "T"
    for i in range(1, n + 1):
        # the server answers these only once all six wait together
        ws[f"A{i}"] = f'=vt_Download("{server.url(f"/together/{1000 * i}?{n}")}","{tmp_path}/got{i}.bin")'
    ws["B1"] = f'=vt_Download("{server.url("/held/4000")}","{tmp_path}/held.bin")'  # never completes
    ws["B2"] = '=vt_Download("ftp://127.0.0.1/x","bad.bin")'  # fails at once
    ws["B3"] = "=vUpper(12)"  # a synchronous formula among them
    # (B1 is stopped by the time-out; the six have theirs from their start: wide enough for a
    # slow, loaded machine)
    budget = 30
    proc, out = run_host(wb, tmp_path, "--timeout", str(budget), "--jobs", "20", timeout=240)
    log = proc.stdout + proc.stderr
    values = values_of(out)
    assert server.most_together == n, log
    for i in range(1, n + 1):
        assert values[f"A{i}"] == "下载完毕", log
        assert (tmp_path / f"got{i}.bin").read_bytes() == pattern(1000 * i)
    assert values["B1"].startswith("已下载 2000/4000"), log  # its last progress value stays
    assert values["B2"] not in (None, "下载完毕"), log
    assert values["B3"] == "12"
    # progress lines name their cell
    assert "T!A1 … 下载完毕" in proc.stdout and f"T!B1：运行 {budget} 秒后停止" in proc.stdout


def test_a_limit_of_one_still_runs_every_formula(server, tmp_path):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "T"
    for i in range(1, 4):
        ws[f"A{i}"] = f'=vt_Download("{server.url(f"/sized/{500 * i}")}","{tmp_path}/one{i}.bin")'
    proc, out = run_host(wb, tmp_path, "--jobs", "1", "--quiet")
    values = values_of(out)
    assert [values[f"A{i}"] for i in range(1, 4)] == ["下载完毕"] * 3, proc.stdout + proc.stderr
    assert server.most_together == 0


def test_a_formula_that_waits_for_a_slot_says_so(server, tmp_path):
    """With every slot of --jobs taken, a formula that has to wait for one says so under
    its cell, once, and runs when a slot is free."""
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "T"
    for i in range(1, 4):
        ws[f"A{i}"] = f'=vt_Download("{server.url(f"/sized/{500 * i}")}","{tmp_path}/one{i}.bin")'
    proc, out = run_host(wb, tmp_path, "--jobs", "1")
    values = values_of(out)
    assert [values[f"A{i}"] for i in range(1, 4)] == ["下载完毕"] * 3, proc.stdout + proc.stderr
    waiting = "等待运行：已有 1 个异步公式在运行（--jobs 1），有一个结束后它才开始"
    assert "T!A1 … " + waiting not in proc.stdout
    for cell in ("A2", "A3"):
        assert proc.stdout.count(f"T!{cell} … {waiting}") == 1, proc.stdout


def test_a_chain_of_cells_reads_the_final_value_of_an_asynchronous_cell(server, tmp_path):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "T"
    # the reading cells come first in the sheet: each waits for the download it names
    ws["A1"] = '=vRegexMatch(B1, "完毕")'
    ws["A2"] = '=vRegexExtract(B2, "已下载|完毕")'
    ws["B1"] = f'=vt_Download("{server.url("/slow/3000?1")}","{tmp_path}/slow.bin")'
    ws["B2"] = f'=vt_Download("{server.url("/sized/100")}","{tmp_path}/fast.bin")'
    ws["C1"] = '=vUpper(A2)'  # a chain through a synchronous cell
    proc, out = run_host(wb, tmp_path, "--quiet")
    values = values_of(out)
    assert values["B1"] == values["B2"] == "下载完毕", proc.stdout + proc.stderr
    assert values["A1"] is True
    assert values["A2"] == values["C1"] == "完毕"
    assert "公式：=vt_Download" in comments_of(out)["B1"]


# formulas that read the cell of a download still under way (A1), before an independent
# download (A2) in the walk: the cell -> (formula, its value once A1 has finished)
READERS = {
    "one cell": {"B1": ("=vUpper(A1)", "下载完毕")},
    "a chain": {"B1": ("=vUpper(A1)", "下载完毕"), "C1": ('=vRegexExtract(B1, "完毕")', "完毕")},
    "a range": {"B1": ('=vRegexMatch(A1, "完毕")', True), "C1": ('=vJoin("-", TRUE, A1:A2)', "下载完毕-下载完毕")},
    # (the file named by A1's final value: written in the run's folder, kept beside the copy)
    "an asynchronous reader": {"B1": ('=vt_Download("{other}", A1 & ".bin")', "下载完毕")},
}


@pytest.mark.parametrize("case", READERS)
def test_a_formula_waiting_for_a_running_cell_holds_none_after_it(server, tmp_path, case):
    """A1 downloads from a server that holds the second half of the file until the test
    releases it; the formulas of row 1 read A1, and A2 is a download of its own. A2's
    request reaches the server while A1's is still held (the server's own record), and
    the readers get A1's final value once it is released."""
    import subprocess
    import time
    from hostrun import host_command, host_env
    readers = READERS[case]
    sized = server.url("/sized/100")
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "T"
    ws["A1"] = f'=vt_Download("{server.url("/held/4000")}","{tmp_path}/held.bin")'
    for cell, (formula, _) in readers.items():
        ws[cell] = formula.format(other=server.url("/sized/200"))
    ws["A2"] = f'=vt_Download("{sized}","{tmp_path}/small.bin")'
    src, out = tmp_path / "in.xlsx", tmp_path / "out.xlsx"
    wb.save(src)
    env = host_env(dict(os.environ, PATH="/usr/bin:/bin"))
    proc = subprocess.Popen(host_command(str(src), "--out", str(out), "--timeout", "60", "--quiet"),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, cwd=tmp_path)
    try:
        deadline = time.monotonic() + 45  # (before A1's own time-out would let A2 go)
        while sized not in [server.url(p) for p in server.paths] and proc.poll() is None \
                and time.monotonic() < deadline:
            time.sleep(0.05)
        released = time.monotonic()
        server.release.set()
        stdout, stderr = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    log = stdout + stderr
    arrived = {server.url(path): at for at, path in server.arrivals}
    assert sized in arrived and arrived[sized] < released, (server.arrivals, log)
    values = values_of(out)
    assert values["A1"] == values["A2"] == "下载完毕", log
    assert (tmp_path / "held.bin").read_bytes() == pattern(4000)
    for cell, (_, want) in readers.items():
        assert values[cell] == want, (cell, log)
