"""A run stopped by Ctrl-C (SIGINT) or SIGTERM while its asynchronous formulas wait on a
loopback server that never answers, through the installed runner as a user starts it:
it ends with one Chinese line and status 130 / 143, saves no copy, leaves no working or
pages folder and no folder it made for the copy, and ends the programs it started (the
downloader yt-dlp). A second signal while it stops changes nothing of that."""
import os
import signal
import subprocess
import sys
import time

import openpyxl
import pytest

from hostrun import ROOT, host_command, host_env, installed_program

sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
from file_server import FileServer  # noqa: E402

# case -> (the formula that waits on the server, the signals sent one after another)
CASES = {
    "Ctrl-C during a download": ('=vt_Download("{hang}", "{folder}/got.bin")', [signal.SIGINT]),
    "SIGTERM during a download": ('=vt_Download("{hang}", "{folder}/got.bin")', [signal.SIGTERM]),
    "Ctrl-C during a video download": ('=vt_Video("{hang}", "video", "")', [signal.SIGINT]),
    "SIGTERM during a video download": ('=vt_Video("{hang}", "video", "")', [signal.SIGTERM]),
    "Ctrl-C twice": ('=vt_Video("{hang}", "video", "")', [signal.SIGINT, signal.SIGINT]),
    "Ctrl-C, then SIGTERM": ('=vt_Download("{hang}", "{folder}/got.bin")', [signal.SIGINT, signal.SIGTERM]),
}


def _children(pid):
    """The processes whose parent is `pid` (from /proc), and theirs."""
    parents = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/stat", "rb") as f:
                    stat = f.read()
            except OSError:
                continue
            parents.setdefault(int(stat[stat.rfind(b")") + 2:].split()[1]), []).append(int(name))
    found, todo = [], [pid]
    while todo:
        for child in parents.get(todo.pop(), ()):
            found.append(child)
            todo.append(child)
    return found


def _running(pid):
    """Whether the process `pid` still runs (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rfind(b")") + 2:][:1] != b"Z"


def _until(test, seconds, proc):
    deadline = time.monotonic() + seconds
    while not test() and proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    return test()


def _run(args, env, cwd, ready, signals=()):
    """Start the runner, wait until `ready(process)`, note the programs it started, send
    `signals` and wait for its end: (process, the programs started, stdout, stderr)."""
    proc = subprocess.Popen(host_command(*args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=env, cwd=cwd)
    try:
        arrived = _until(lambda: ready(proc), 60, proc)
        started = _children(proc.pid)
        assert arrived and proc.poll() is None, proc.communicate(timeout=60)
        for signum in signals:
            proc.send_signal(signum)
        stdout, stderr = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    return proc, started, stdout, stderr


@pytest.fixture
def server(tmp_path):
    s = FileServer(tmp_path).start()
    yield s
    s.stop()


@pytest.mark.parametrize("case", CASES)
def test_an_interrupted_run_ends_with_one_line_and_leaves_nothing(server, tmp_path, case):
    formula, signals = CASES[case]
    downloader = installed_program("yt-dlp", "yt-dlp")
    assert downloader is not None, "the downloader yt-dlp is not installed: run scripts/install-python.sh"
    tools, temp = tmp_path / "tools", tmp_path / "temp"
    tools.mkdir()
    temp.mkdir()
    os.symlink(downloader, tools / "yt-dlp")
    hang = server.url("/hang")
    wb = openpyxl.Workbook()
    ws = wb.active
    ws["A1"] = '=vUpper("computed")'
    ws["A2"] = formula.format(hang=hang, folder=tmp_path)
    src = tmp_path / "in.xlsx"
    wb.save(src)
    out = tmp_path / "made" / "for" / "out.xlsx"  # folders the run makes for its copy
    env = host_env(dict(os.environ, PATH=os.pathsep.join([str(tools), "/usr/bin", "/bin"]), TMPDIR=str(temp)))
    proc, started, stdout, stderr = _run([str(src), "--out", str(out), "--timeout", "0", "--quiet"], env,
                                         tmp_path, lambda _: "/hang" in server.paths, signals)  # the server's record
    log = stdout + stderr
    # (two signals sent at once may reach a process of several threads in either order:
    # the one it saw first is said)
    assert proc.returncode in [128 + s for s in signals], log
    how = "Ctrl-C" if proc.returncode == 128 + signal.SIGINT else "SIGTERM"
    assert stderr.strip().splitlines() == [
        f"vantorhost：运行被中断（{how}），没有保存副本：要得到结果，"
        "请重新运行并等它计算完（可用 --timeout 限制每个异步公式的秒数）"], log
    assert "Traceback" not in log and "KeyboardInterrupt" not in log
    assert not (tmp_path / "made").exists() and os.listdir(temp) == [], (os.listdir(tmp_path), os.listdir(temp))
    if "vt_Video" in formula:
        assert started, "the downloader was not started"
    left = [pid for pid in started if _running(pid)]
    deadline = time.monotonic() + 10  # (a killed child's end is noticed by the system a moment later)
    while left and time.monotonic() < deadline:
        time.sleep(0.05)
        left = [pid for pid in left if _running(pid)]
    assert left == [], left


def test_a_download_stopped_by_the_time_out_ends_with_the_run(server, tmp_path):
    """A video download that --timeout stops leaves its downloader running (the cell's
    generator is closed, as the host closes it); when the run ends, the downloader ends
    with it instead of writing on into the run's working folder after it is gone."""
    downloader = installed_program("yt-dlp", "yt-dlp")
    assert downloader is not None, "the downloader yt-dlp is not installed: run scripts/install-python.sh"
    tools = tmp_path / "tools"
    tools.mkdir()
    os.symlink(downloader, tools / "yt-dlp")
    wb = openpyxl.Workbook()
    wb.active["A1"] = f'=vt_Video("{server.url("/hang")}", "video", "")'
    src = tmp_path / "in.xlsx"
    wb.save(src)
    out = tmp_path / "out.xlsx"
    env = host_env(dict(os.environ, PATH=os.pathsep.join([str(tools), "/usr/bin", "/bin"])))
    proc, started, stdout, stderr = _run([str(src), "--out", str(out), "--timeout", "2", "--quiet"], env,
                                         tmp_path, lambda p: _children(p.pid))  # the downloader started
    log = stdout + stderr
    assert started, log
    assert proc.returncode == 0 and "1 个运行失败" in log and out.exists(), log
    assert [pid for pid in started if _running(pid)] == [], log
