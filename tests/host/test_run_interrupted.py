"""A run stopped by a signal that ends a program (Ctrl-C: SIGINT, SIGTERM, the terminal
closed: SIGHUP, Ctrl-\\: SIGQUIT), through the installed runner as a user starts it: at every
step of the run (opening the book, its asynchronous formulas waiting on a loopback server
that never answers, a dialog, the settings window or a picker open, saving the copy, after
the summary line) it ends with one Chinese line and status 128 + the signal's number, says
what is on disk, leaves no working or pages folder, no folder it made for the copy, no
half-written file, and ends the programs it started (the downloader yt-dlp). A second
signal while it stops changes nothing of that. A test that must catch the run at a step of
its end holds it there (VANTOR_HOST_HOLD) and sends its signal once the run says it is
there."""
import asyncio
import fcntl
import json
import os
import pty
import shutil
import signal
import subprocess
import sys
import termios
import threading
import time

import openpyxl
import pytest

from hostrun import ROOT, host_command, host_env, installed_program

sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
from file_server import FileServer  # noqa: E402
from smtp_server import SMTPServer, UnhelpfulSMTP  # noqa: E402

HOW = {signal.SIGINT: "Ctrl-C", signal.SIGTERM: "SIGTERM", signal.SIGHUP: "SIGHUP", signal.SIGQUIT: "SIGQUIT"}


def _stopped_line(signum):
    return (f"vantorhost：运行被中断（{HOW[signum]}），没有保存副本：要得到结果，"
            "请重新运行并等它计算完（可用 --timeout 限制每个异步公式的秒数）")


# case -> (the formula that waits on the server, the signals sent one after another); a
# download has written half of its file when the signal comes, a video download waits
DOWNLOAD = '=vt_Download("{held}", "{folder}/got.bin")'
VIDEO = '=vt_Video("{hang}", "video", "")'
CASES = {
    "Ctrl-C during a download": (DOWNLOAD, [signal.SIGINT]),
    "SIGTERM during a download": (DOWNLOAD, [signal.SIGTERM]),
    "SIGHUP during a download": (DOWNLOAD, [signal.SIGHUP]),
    "Ctrl-\\ during a download": (DOWNLOAD, [signal.SIGQUIT]),
    "Ctrl-C during a video download": (VIDEO, [signal.SIGINT]),
    "SIGTERM during a video download": (VIDEO, [signal.SIGTERM]),
    # the runner alone, as `kill -HUP` or a terminal that signals only its shell's child
    "SIGHUP during a video download": (VIDEO, [signal.SIGHUP]),
    "Ctrl-C twice": (VIDEO, [signal.SIGINT, signal.SIGINT]),
    "Ctrl-C, then SIGTERM": (DOWNLOAD, [signal.SIGINT, signal.SIGTERM]),
    "SIGHUP, then Ctrl-C": (DOWNLOAD, [signal.SIGHUP, signal.SIGINT]),
    "Ctrl-\\, then SIGTERM": (DOWNLOAD, [signal.SIGQUIT, signal.SIGTERM]),
    "SIGTERM, then Ctrl-C": (DOWNLOAD, [signal.SIGTERM, signal.SIGINT]),
}
# two signals a few milliseconds apart, the second sent without waiting for the runner to
# take the first down: (the formula, the signals, seconds between them)
APART = {
    "SIGTERM, Ctrl-C 5 ms later": (DOWNLOAD, [signal.SIGTERM, signal.SIGINT], 0.005),
    "Ctrl-C, SIGTERM 5 ms later": (DOWNLOAD, [signal.SIGINT, signal.SIGTERM], 0.005),
    "SIGTERM, Ctrl-\\ 2 ms later": (VIDEO, [signal.SIGTERM, signal.SIGQUIT], 0.002),
    "SIGHUP, Ctrl-C 2 ms later": (VIDEO, [signal.SIGHUP, signal.SIGINT], 0.002),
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


def _run(args, env, cwd, ready, signals=(), send=None, apart=None, **popen):
    """Start the runner, wait until `ready(process)`, note the programs it started, send
    `signals` (by `send(signal)`, else to the runner alone), each once the system has handed
    the one before to the runner, as a user's come (with `apart`: that many seconds after
    the one before, once the system has handed that one over, not waiting for the runner's
    handler to take it down), and wait for its end: (process, the programs started, stdout,
    stderr). `popen` goes to subprocess.Popen."""
    popen = dict(dict(stdout=subprocess.PIPE, stderr=subprocess.PIPE), **popen)
    proc = subprocess.Popen(host_command(*args), text=True, env=env, cwd=cwd, **popen)
    try:
        arrived = _until(lambda: ready(proc), 60, proc)
        started = _children(proc.pid)
        assert arrived and proc.poll() is None, proc.communicate(timeout=60)
        for n, signum in enumerate(signals):
            if n and apart is not None:
                time.sleep(apart)  # (the moment of the signal is the case: not a wait for a state)
                # (two signals the system keeps waiting together, the process having taken
                # neither, are handed over lowest number first, and two taken by two threads
                # at once are written down in either order: nothing tells their order then)
                _until(lambda: not _pending(proc.pid, signals[n - 1]) and not _held_back(proc.pid, signum), 10, proc)
            elif n:
                # handed to a thread, and that thread's handler has written it down (while it
                # runs, the handler holds the other stop signals back in its thread only)
                _until(lambda: not _pending(proc.pid, signals[n - 1]) and not _held_back(proc.pid, signum), 10, proc)
            (send or proc.send_signal)(signum)
        stdout, stderr = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    return proc, started, stdout or "", stderr or ""


def _ended(pids):
    """Whether every process of `pids` has ended (a killed child's end is noticed by the
    system a moment later)."""
    left = [pid for pid in pids if _running(pid)]
    deadline = time.monotonic() + 10
    while left and time.monotonic() < deadline:
        time.sleep(0.05)
        left = [pid for pid in left if _running(pid)]
    return left == []


def _partial_files(folder):
    return [name for name in os.listdir(folder) if name.endswith(".part")]


def _half_written(folder):
    """Whether a download has written part of its file in `folder`."""
    return any(os.path.getsize(os.path.join(folder, name)) for name in _partial_files(folder))


@pytest.fixture
def server(tmp_path):
    s = FileServer(tmp_path).start()
    yield s
    s.stop()


def _downloader_env(tmp_path, own_temp=True):
    """The runner's environment as a user's shell gives it, with the downloader yt-dlp on
    the search path (found as the add-in finds it) and, with `own_temp`, a temporary
    folder of the test's own, so that what a run leaves there is seen: (env, that folder)."""
    downloader = installed_program("yt-dlp", "yt-dlp")
    assert downloader is not None, "the downloader yt-dlp is not installed: run scripts/install-python.sh"
    tools = tmp_path / "tools"
    tools.mkdir()
    os.symlink(downloader, tools / "yt-dlp")
    env = dict(os.environ, PATH=os.pathsep.join([str(tools), "/usr/bin", "/bin"]))
    temp = None
    if own_temp:
        temp = tmp_path / "temp"
        temp.mkdir()
        env["TMPDIR"] = str(temp)
    return host_env(env), temp


@pytest.mark.parametrize("case", [*CASES, *APART])
def test_an_interrupted_run_ends_with_one_line_and_leaves_nothing(server, tmp_path, case):
    formula, signals, apart = CASES[case] + (None,) if case in CASES else APART[case]
    env, temp = _downloader_env(tmp_path)
    wb = openpyxl.Workbook()
    ws = wb.active
    ws["A1"] = '=vUpper("computed")'
    ws["A2"] = formula.format(hang=server.url("/hang"), held=server.url("/held/400000"), folder=tmp_path)
    src = tmp_path / "in.xlsx"
    wb.save(src)
    out = tmp_path / "made" / "for" / "out.xlsx"  # folders the run makes for its copy
    waiting = (lambda _: _half_written(tmp_path)) if formula == DOWNLOAD else (lambda _: "/hang" in server.paths)
    proc, started, stdout, stderr = _run([str(src), "--out", str(out), "--timeout", "0", "--quiet"], env,
                                         tmp_path, waiting, signals, apart=apart)
    log = stdout + stderr
    # (the second is sent once the first was handed to the runner: the first decides)
    assert proc.returncode == 128 + signals[0], log
    assert stderr.strip().splitlines() == [_stopped_line(signals[0])], log
    assert "Traceback" not in log and "KeyboardInterrupt" not in log
    assert not (tmp_path / "made").exists() and os.listdir(temp) == [], (os.listdir(tmp_path), os.listdir(temp))
    assert _partial_files(tmp_path) == []  # the download's half-written file
    if formula == VIDEO:
        assert started, "the downloader was not started"
    assert _ended(started)


def _take_terminal():
    """The child's start, in a session of its own: the terminal that is its standard input
    becomes its controlling terminal, as a shell's is."""
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


# where the run's output goes -> whether its line can be read afterwards
OUTPUTS = {"the terminal": False, "a file": True}


@pytest.mark.parametrize("output", OUTPUTS)
def test_closing_the_terminal_stops_the_run_as_sigterm_does(server, tmp_path, output):
    """The terminal the run was started from is closed while a download and the
    downloader wait on the server: the run stops as for SIGTERM (status 129), leaving no
    folder, no half-written download and no downloader running; its line, when its
    output goes to a file, is the one line (on the closed terminal it is lost, and
    that does not keep the run from ending)."""
    env, temp = _downloader_env(tmp_path)
    wb = openpyxl.Workbook()
    wb.active["A1"] = DOWNLOAD.format(held=server.url("/held/400000"), folder=tmp_path)
    wb.active["A2"] = VIDEO.format(hang=server.url("/hang"))
    src = tmp_path / "in.xlsx"
    wb.save(src)
    out = tmp_path / "made" / "out.xlsx"
    master, tty = pty.openpty()
    terminal = [master]

    def close(_):
        os.close(terminal.pop())

    streams = dict(stdin=tty) if OUTPUTS[output] else dict(stdin=tty, stdout=tty, stderr=tty)
    try:
        proc, started, stdout, stderr = _run(
            [str(src), "--out", str(out), "--timeout", "0", "--quiet"], env, tmp_path,
            lambda p: _half_written(tmp_path) and _children(p.pid), [signal.SIGHUP], close,
            start_new_session=True, preexec_fn=_take_terminal, **streams)
    finally:
        os.close(tty)
        for fd in terminal:
            os.close(fd)
    assert proc.returncode == 128 + signal.SIGHUP, stdout + stderr
    if OUTPUTS[output]:
        assert stderr.strip().splitlines() == [_stopped_line(signal.SIGHUP)], stdout + stderr
    assert not (tmp_path / "made").exists() and os.listdir(temp) == [], (os.listdir(tmp_path), os.listdir(temp))
    assert _partial_files(tmp_path) == []
    assert started and _ended(started)


def _earlier_copy(path):
    """A copy of an earlier run at `path` (its A1 says so)."""
    path.parent.mkdir(parents=True, exist_ok=True)
    wb = openpyxl.Workbook()
    wb.active["A1"] = "earlier"
    wb.save(path)
    return path.read_bytes()


def _copy_value(path):
    return openpyxl.load_workbook(path).active["A1"].value


# step -> (where the run is held, the signals sent, whether an earlier copy is there, what
# the copy's place holds afterwards: None, "earlier", "new"; the exit status; the last line)
SAVED = "vantorhost：运行在保存副本之后被中断，副本已保存到 {out}"
STEPS = {
    "the runner loading": ("load", [signal.SIGINT], False, None, 130, _stopped_line(signal.SIGINT)),
    "the book opened": ("open", [signal.SIGINT], False, None, 130, _stopped_line(signal.SIGINT)),
    "the book opened, SIGHUP": ("open", [signal.SIGHUP], False, None, 129, _stopped_line(signal.SIGHUP)),
    "the copy written, not yet in place": ("save", [signal.SIGINT], True, "earlier", 130, _stopped_line(signal.SIGINT)),
    "the copy written, not yet in place, SIGHUP": ("save", [signal.SIGHUP], True, "earlier", 129,
                                                   _stopped_line(signal.SIGHUP)),
    # the copy has replaced the earlier one: the line says it is saved
    "the copy just in place": ("replaced", [signal.SIGINT], True, "new", 130, SAVED),
    "the copy just in place, SIGTERM": ("replaced", [signal.SIGTERM], False, "new", 143, SAVED),
    # the summary line said: the run ends as it would have, quietly
    "after the summary line": ("summary", [signal.SIGINT], True, "new", 0, None),
    "after the summary line, SIGTERM": ("summary", [signal.SIGTERM], False, "new", 0, None),
    # (a second one ends the process at once, with the same status)
    "after the summary line, Ctrl-C twice": ("summary", [signal.SIGINT, signal.SIGINT], True, "new", 0, None),
}


@pytest.mark.parametrize("step", STEPS)
def test_a_stop_at_a_step_of_the_end_says_what_is_on_disk(tmp_path, step):
    """A signal at a step of the run's end, the run held there: its line (and status) says
    whether the copy is saved exactly as the disk has it; an earlier copy stays whole
    until the new one replaces it; nothing half-written stays; after the summary line the
    run ends as it would have, with nothing more said."""
    point, signals, earlier, holds, status, line = STEPS[step]
    wb = openpyxl.Workbook()
    wb.active["A1"] = '=vUpper("new")'
    src = tmp_path / "in.xlsx"
    wb.save(src)
    out = tmp_path / "made" / "out.xlsx"
    before = _earlier_copy(out) if earlier else None
    marker = tmp_path / "held"
    env = host_env(dict(os.environ, PATH="/usr/bin:/bin", VANTOR_HOST_HOLD=f"{point}:{marker}"))
    proc, _, stdout, stderr = _run([str(src), "--out", str(out), "--quiet"], env, tmp_path,
                                   lambda _: marker.exists(), signals)
    log = stdout + stderr
    assert proc.returncode == status, log
    assert "Traceback" not in log and "KeyboardInterrupt" not in log and "Exception ignored" not in log, log
    if line is None:
        assert stderr == "" and stdout.strip().splitlines()[-1].endswith(f"已保存到 {out}"), log
    else:
        assert stderr.strip().splitlines() == [line.format(out=out)], log
    if holds is None:
        assert not (tmp_path / "made").exists(), os.listdir(tmp_path / "made")
    else:
        assert _copy_value(out) == {"earlier": "earlier", "new": "NEW"}[holds], log
        if holds == "earlier":
            assert out.read_bytes() == before
        assert _partial_files(out.parent) == [] and os.listdir(out.parent) == ["out.xlsx"]


# the entry scripts of a test's own -> (their text, the modules beside them); {folder}: the
# test's folder, {marker}: the file that says the run is where the signal is to come
OWN_ENTRIES = {
    # a module of its own that sets up a clean-up for the process's end when it starts to
    # load, and says at the end whether its loading was cut in two (as an extension module
    # whose native objects were set up only in part aborts the process then)
    "own module": ("import sys\nsys.path.insert(0, {folder!r})\nimport helper\n",
                   {"helper.py": "import atexit\nimport sys\n_done = []\n"
                                 "atexit.register(lambda: _done or sys.stderr.write('helper: left half-loaded\\n'))\n"
                                 "import inner\n_done.append(True)\n",
                    "inner.py": "VALUE = 1\n"}),
    # code made from a text running when the signal comes (as a named tuple's or a data
    # class's methods are made while a library loads)
    "code made from a text": ("open({marker!r}, 'w').close()\n"
                              "exec('import time\\nend = time.monotonic() + 60\\n"
                              "while time.monotonic() < end:\\n    time.sleep(0.01)')\n", {}),
    # a finalizer running when the signal comes: what it raises cannot go on
    "finalizer": ("import time\nclass Slow:\n    def __del__(self):\n        open({marker!r}, 'w').close()\n"
                  "        end = time.monotonic() + 60\n        while time.monotonic() < end:\n"
                  "            time.sleep(0.01)\nSlow()\n", {}),
    # a module whose loading hangs: the stop does not wait for it for ever
    "hung module": ("import sys\nsys.path.insert(0, {folder!r})\nimport stuck\n",
                    {"stuck.py": "import time\nopen({marker!r}, 'w').close()\nend = time.monotonic() + 60\n"
                                 "while time.monotonic() < end:\n    time.sleep(0.01)\n"}),
    # the same, with the stop waiting for it longer than the test waits: only a second signal ends it
    "hung module, waited for long": ("import sys\nimport vantorhost.run_stop\nvantorhost.run_stop.IMPORT_GRACE = 3600\n"
                                     "sys.path.insert(0, {folder!r})\nimport stuck\n",
                                     {"stuck.py": "import time\nopen({marker!r}, 'w').close()\n"
                                                  "end = time.monotonic() + 3600\n"
                                                  "while time.monotonic() < end:\n    time.sleep(0.01)\n"}),
}
# where the loading is when the signal comes -> (the run's hold point, or None when the entry
# script itself says so; the entry script of the test's own, or None: the installed one; the signal)
LOADING = {
    "a library of the runner's own": ("import.openpyxl", None, signal.SIGHUP),
    "the add-in's first module": ("import.vantorpy._convert", None, signal.SIGINT),
    "a library that a module of the add-in loads": ("import.matplotlib.ft2font", None, signal.SIGTERM),
    "a module of the add-in in the middle": ("import.vantorpy.plotcells", None, signal.SIGHUP),
    "the window library": ("import.tkinter", None, signal.SIGINT),
    "the add-in's last module": ("import.vantorpy.vantorpy", None, signal.SIGQUIT),
    "a module the entry script imports": ("import.inner", "own module", signal.SIGHUP),
    "code made from a text": (None, "code made from a text", signal.SIGHUP),
    "code made from a text, Ctrl-C": (None, "code made from a text", signal.SIGINT),
    "a finalizer": (None, "finalizer", signal.SIGTERM),
    "a module whose loading hangs": (None, "hung module", signal.SIGINT),
    # (two signals of one kind sent together may be taken as one: the second is another kind)
    "a module whose loading hangs, a second signal": (None, "hung module, waited for long",
                                                      (signal.SIGINT, signal.SIGTERM)),
}


@pytest.mark.parametrize("case", LOADING)
def test_a_stop_while_the_add_in_loads_ends_with_one_line(tmp_path, case):
    """A signal while the runner and the add-in load: a module being imported is loaded
    whole before the run stops (nothing cut in two says anything at the process's end;
    one whose loading hangs is cut after a few seconds, or at once by a second signal),
    and the run ends with its one line and 128 + the (first) signal's number, never killed
    by SIGINT whatever the signal was, nothing made."""
    point, own, signals = LOADING[case]
    signals = signals if isinstance(signals, tuple) else (signals,)
    signum = signals[0]
    marker = tmp_path / "loading"
    env = dict(os.environ, PATH="/usr/bin:/bin")
    args = []
    if point is not None:
        env["VANTOR_HOST_HOLD"] = f"{point}:{marker}"
    if own is not None:
        text, modules = OWN_ENTRIES[own]
        for name, module in modules.items():
            (tmp_path / name).write_text(module.format(marker=str(marker)), encoding="utf-8")
        entry = tmp_path / "entry.py"
        entry.write_text(text.format(folder=str(tmp_path), marker=str(marker)) +
                         "import xloil as xlo\n\n@xlo.func\ndef t_upper(text):\n    return text.upper()\n",
                         encoding="utf-8")
        args = ["--entry", str(entry)]
    wb = openpyxl.Workbook()
    wb.active["A1"] = '=vUpper("new")'
    src = tmp_path / "in.xlsx"
    wb.save(src)
    out = tmp_path / "made" / "out.xlsx"
    proc, _, stdout, stderr = _run([str(src), "--out", str(out), "--quiet", *args], host_env(env), tmp_path,
                                   lambda _: marker.exists(), signals)
    assert proc.returncode == 128 + signum, stdout + stderr
    assert stderr.strip().splitlines() == [_stopped_line(signum)] and stdout == "", stdout + stderr
    assert not (tmp_path / "made").exists()


def test_a_stop_that_the_loading_add_in_swallows_still_stops_the_run(tmp_path):
    """Ctrl-C while the entry script loads, caught there (as a module's failed import is
    noted and the loading goes on): the run stops with its one line all the same, before
    anything is evaluated or saved."""
    marker = tmp_path / "loading"
    entry = tmp_path / "entry.py"
    entry.write_text(f"""import time
open({str(marker)!r}, "w").close()
deadline = time.monotonic() + 60
try:
    while time.monotonic() < deadline:
        time.sleep(0.01)
except BaseException:
    pass
""")
    wb = openpyxl.Workbook()
    wb.active["A1"] = '=vUpper("new")'
    src = tmp_path / "in.xlsx"
    wb.save(src)
    out = tmp_path / "made" / "out.xlsx"
    env = host_env(dict(os.environ, PATH="/usr/bin:/bin"))
    proc, _, stdout, stderr = _run([str(src), "--out", str(out), "--entry", str(entry)], env, tmp_path,
                                   lambda _: marker.exists(), [signal.SIGINT])
    assert proc.returncode == 130, stdout + stderr
    assert stderr.strip().splitlines() == [_stopped_line(signal.SIGINT)], stdout + stderr
    assert not (tmp_path / "made").exists()


def test_a_stop_that_a_running_formula_swallows_still_stops_the_run(tmp_path):
    """Ctrl-C while an asynchronous formula runs code that catches it (as a finalizer run
    at that moment, or an add-in's own catch-all, would): the run does not wait on for
    the formula, it stops with its one line all the same, saving nothing."""
    marker = tmp_path / "running"
    entry = tmp_path / "entry.py"
    entry.write_text(f"""import asyncio
import time
import xloil as xlo

@xlo.func
async def t_stubborn():
    open({str(marker)!r}, "w").close()
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            busy = time.monotonic() + 0.05
            while time.monotonic() < busy:
                pass
        except BaseException:
            pass
        await asyncio.sleep(0)
    return "never stopped"
""")
    wb = openpyxl.Workbook()
    wb.active["A1"] = "=t_stubborn()"
    src = tmp_path / "in.xlsx"
    wb.save(src)
    out = tmp_path / "made" / "out.xlsx"
    env = host_env(dict(os.environ, PATH="/usr/bin:/bin"))
    proc, _, stdout, stderr = _run([str(src), "--out", str(out), "--entry", str(entry), "--quiet"], env, tmp_path,
                                   lambda _: marker.exists(), [signal.SIGINT])
    assert proc.returncode == 130, stdout + stderr
    assert stderr.strip().splitlines() == [_stopped_line(signal.SIGINT)], stdout + stderr
    assert not (tmp_path / "made").exists()


def _mail_settings(tmp_path):
    """A settings folder (APPDATA) whose mail settings send as me@test.example through a
    server on 127.0.0.1."""
    appdata = tmp_path / "appdata"
    (appdata / "xlOil").mkdir(parents=True)
    (appdata / "xlOil" / "config.json").write_text(json.dumps(
        {"mail": {"MAIL_SENDER": "me@test.example", "MAIL_PASSWORD": "p", "MAIL_SMTP_SERVER": "127.0.0.1"}}))
    return appdata


# the formula besides the one running when the signal comes -> how it is left
BESIDE = {
    "a download half-written": ('=vt_Download("{held}", "{folder}/got.bin")', lambda folder: _half_written(folder)),
    "a mail on a server that never answers": ('=vt_Mail("主题", "正文", "to@test.example", )', None),
}


@pytest.mark.parametrize("beside", BESIDE)
def test_a_stop_inside_a_running_formula_still_ends_what_runs_beside_it(server, tmp_path, beside):
    """Ctrl-C while an asynchronous formula's own code runs (the stop is raised in its
    step, and again in its cell's task that waits for it, under the run's time-out): the
    formula running beside it is ended as in any stop, at once: a download leaves no
    half-written file, a mail connected to a server that never answers does not hold the
    run's end for the mail's wait."""
    formula, ready = BESIDE[beside]
    marker = tmp_path / "running"
    entry = tmp_path / "entry.py"
    entry.write_text(f"""import asyncio
import importlib
import os
import time
import xloil as xlo
import vantorui
importlib.reload(vantorui)  # the add-in's formulas too (the runner had loaded it already)

@xlo.func
async def t_busy():
    yield "begun"
    while not os.path.exists({str(tmp_path / "beside")!r}):
        await asyncio.sleep(0.01)
    open({str(marker)!r}, "w").close()
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        sum(range(1000))
    yield "never stopped"
""")
    silent = UnhelpfulSMTP("silent").start()
    try:
        appdata = _mail_settings(tmp_path)
        wb = openpyxl.Workbook()
        wb.active["A1"] = formula.format(held=server.url("/held/400000"), folder=tmp_path)
        wb.active["A2"] = "=t_busy()"
        src = tmp_path / "in.xlsx"
        wb.save(src)
        # (the mail's own wait longer than the test waits: only the stop ends it)
        env = host_env(dict(os.environ, PATH="/usr/bin:/bin", APPDATA=str(appdata), VANTOR_SMTP_PORT=str(silent.port),
                            VANTOR_SMTP_TIMEOUT="3600"))

        def running(_):  # the formula beside has begun its work, then the busy one runs
            if not (tmp_path / "beside").exists() and (ready(tmp_path) if ready else silent.holding):
                (tmp_path / "beside").touch()
            return marker.exists()
        proc, _, stdout, stderr = _run([str(src), "--out", str(tmp_path / "made" / "out.xlsx"), "--entry", str(entry),
                                        "--quiet"], env, tmp_path, running, [signal.SIGINT])
    finally:
        silent.stop()
    assert proc.returncode == 130 and stderr.strip().splitlines() == [_stopped_line(signal.SIGINT)], stdout + stderr
    assert _partial_files(tmp_path) == [] and not (tmp_path / "made").exists()


def test_a_download_stopped_by_the_time_out_ends_with_the_run(server, tmp_path):
    """A video download that --timeout stops leaves its downloader running (the cell's
    generator is closed, as the host closes it); when the run ends, the downloader ends
    with it instead of writing on into the run's working folder after it is gone, and
    nothing more is said of it than the cell's reason."""
    env, _ = _downloader_env(tmp_path, own_temp=False)
    wb = openpyxl.Workbook()
    wb.active["A1"] = f'=vt_Video("{server.url("/hang")}", "video", "")'
    src = tmp_path / "in.xlsx"
    wb.save(src)
    out = tmp_path / "out.xlsx"
    budget = 10  # (the downloader is seen while the run still goes: wide enough for a loaded machine)
    proc, started, stdout, stderr = _run([str(src), "--out", str(out), "--timeout", str(budget), "--quiet"], env,
                                         tmp_path, lambda p: _children(p.pid))  # the downloader started
    log = stdout + stderr
    assert started, log
    assert proc.returncode == 0 and "1 个运行失败" in log and out.exists(), log
    lines = stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"Sheet!A1: vt_Video 运行 {budget} 秒后被 --timeout 停止"), log
    assert [pid for pid in started if _running(pid)] == [], log


def test_the_run_closes_its_loop_once_each_program_it_watched_is_handed_over():
    """The runner's event loop watches each program it started in a thread of its own,
    which hands the program's end over to the loop, or prints an English line on the
    run's stderr when it finds the loop closed. Before closing the loop the runner waits
    for those threads: here a watcher gets no turn of the interpreter unless the runner
    waits for it, so a runner that does not wait would close the loop before the hand-over."""
    from vantorhost import runner
    loop = asyncio.new_event_loop()
    try:
        before = set(threading.enumerate())
        proc = loop.run_until_complete(asyncio.create_subprocess_exec("sleep", "600"))
        watchers = [t for t in threading.enumerate() if t not in before]
        assert watchers
        interval = sys.getswitchinterval()
        sys.setswitchinterval(300)  # (a thread waiting for the interpreter gets it only when this one waits)
        try:
            os.kill(proc.pid, signal.SIGKILL)
            runner._ends_reported()
            left = [t for t in watchers if t.is_alive()]
        finally:
            sys.setswitchinterval(interval)
        assert left == []
        # the end was handed over: the loop knows it without waiting on the program again
        assert loop.run_until_complete(asyncio.wait_for(proc.wait(), 60)) == -signal.SIGKILL
    finally:
        loop.close()


def _window_env(display, marker):
    """A user's environment (no test's variables: a picker asks a person) on `display`,
    with the run noting in `marker` when its window waits for the user."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTEST_")}
    return host_env(dict(env, PATH="/usr/bin:/bin", DISPLAY=display, VANTOR_HOST_HOLD=f"window:{marker}"))


# what opens a window -> the options
WINDOWS = {"a dialog": ("--dialog", "bar"), "the settings window": ("--command", "show_config_dialog"),
           "a command's folder picker": ("--command", "tree"),
           # (no chart is selected: the command says so in a message box)
           "a command's message box": ("--command", "select_chart_add_arrow")}
# the signal -> to whom it goes: the runner alone, or its process group with the screen in it
SENT = {"Ctrl-C": (signal.SIGINT, False), "SIGTERM": (signal.SIGTERM, False), "SIGHUP": (signal.SIGHUP, False),
        "Ctrl-C from the terminal of xvfb-run": (signal.SIGINT, True)}


@pytest.mark.parametrize("sent", SENT)
@pytest.mark.parametrize("window", WINDOWS)
def test_a_stop_while_a_window_is_open(request, tmp_path, window, sent):
    """A signal while a dialog, the settings window, a picker or a message box waits for
    the user ends the run at once (the window gets no event from the display meanwhile) with the one
    line and its status, leaving no folder it made; under xvfb-run the terminal's Ctrl-C
    reaches the screen too, which goes away with it, and the run ends the same way."""
    signum, group = SENT[sent]
    if group:
        screen, display = request.getfixturevalue("screen_group")
        popen = dict(process_group=screen.pid)

        def send(s):
            os.killpg(screen.pid, s)
    else:
        display, popen, send = request.getfixturevalue("xvfb"), {}, None
    wb = openpyxl.Workbook()
    wb.active["A1"] = "数量"
    wb.active["A2"] = 3
    src = tmp_path / "in.xlsx"
    wb.save(src)
    out = tmp_path / "made" / "for" / "out.xlsx"
    marker = tmp_path / "window"
    proc, _, stdout, stderr = _run([str(src), "--out", str(out), "--quiet", *WINDOWS[window]],
                                   _window_env(display, marker), tmp_path, lambda _: marker.exists(), [signum],
                                   send, **popen)
    log = stdout + stderr
    assert proc.returncode == 128 + signum, log
    assert stderr.strip().splitlines() == [_stopped_line(signum)], log
    assert not (tmp_path / "made").exists(), os.listdir(tmp_path / "made")


def test_a_display_that_goes_away_under_a_window_ends_the_run_with_one_line(screen_group, tmp_path):
    """The screen a dialog is shown on ends (no signal to the run): the run says so in
    one line, exit status 1, and leaves no folder it made."""
    screen, display = screen_group
    wb = openpyxl.Workbook()
    src = tmp_path / "in.xlsx"
    wb.save(src)
    out = tmp_path / "made" / "out.xlsx"
    marker = tmp_path / "window"
    proc, _, stdout, stderr = _run([str(src), "--out", str(out), "--quiet", "--dialog", "bar"],
                                   _window_env(display, marker), tmp_path, lambda _: marker.exists(),
                                   [signal.SIGTERM], lambda s: screen.send_signal(s))
    log = stdout + stderr
    assert proc.returncode == 1, log
    assert stderr.strip().splitlines() == [
        f"vantorhost：与显示器 {display} 的连接断开了（显示器已关闭），窗口无法再显示，没有保存副本："
        "请确认显示器开着后重新运行"], log
    assert not (tmp_path / "made").exists()


def _run_timed(args, env, cwd, ready, signals=(), most=100):
    """Start the runner, wait until `ready(process)`, note the programs it started, send it
    `signals` and time its end from then: (process, the programs started, stdout, stderr,
    seconds)."""
    proc = subprocess.Popen(host_command(*args), text=True, env=env, cwd=cwd, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        assert _until(lambda: ready(proc), 60, proc), proc.communicate(timeout=60)
        started = _children(proc.pid)
        for signum in signals:
            proc.send_signal(signum)
        seen = time.monotonic()
        stdout, stderr = proc.communicate(timeout=most)
        took = time.monotonic() - seen
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    return proc, started, stdout, stderr, took


def _own_entry(tmp_path, code, formula):
    """A book of one cell, `formula`, and an entry script of the test's own that publishes
    `code` (after `import xloil as xlo`): (the book's path, the entry's path)."""
    entry = tmp_path / "entry.py"
    entry.write_text("import xloil as xlo\n" + code)
    wb = openpyxl.Workbook()
    wb.active["A1"] = formula
    src = tmp_path / "in.xlsx"
    wb.save(src)
    return src, entry


def test_a_stop_as_a_program_starts_ends_at_once(tmp_path):
    """The user's Ctrl-C comes as a cell starts a program (a video download's downloader),
    before the loop's next turn, in which the loop's own task connects the program's pipes:
    the cell's clean-up waits for the program it ended, which the loop reports only once its
    pipes are connected. The stop ends the cells first and lets that task go on: the run ends
    at once rather than after the stop's whole patience."""
    marker = tmp_path / "starting"
    src, entry = _own_entry(tmp_path, f"""import asyncio
import signal
import subprocess

@xlo.func
async def t_starting():
    open({str(marker)!r}, "w").close()
    loop = asyncio.get_running_loop()
    program = asyncio.ensure_future(asyncio.create_subprocess_exec("sleep", "600", stdout=subprocess.PIPE))
    loop.call_soon(signal.raise_signal, signal.SIGINT)  # right after the program's start, in the same turn
    await (await program).wait()
""", "=t_starting()")
    env = host_env(dict(os.environ, PATH="/usr/bin:/bin"))
    proc, started, stdout, stderr, took = _run_timed(
        [str(src), "--out", str(tmp_path / "made" / "out.xlsx"), "--entry", str(entry), "--quiet"], env, tmp_path,
        lambda _: marker.exists())
    assert proc.returncode == 130 and stderr.strip().splitlines() == [_stopped_line(signal.SIGINT)], stdout + stderr
    assert took < 7, f"the stop took {took:.1f} s"  # (its patience is 10 s; at once is well under 1 s)
    assert _ended(started) and not (tmp_path / "made").exists()


def _tree_files(folder):
    return [os.path.relpath(os.path.join(at, name), folder) for at, _, names in os.walk(folder) for name in names]


def test_a_video_download_stopped_by_the_time_out_leaves_no_partial_file(tmp_path):
    """A video download that --timeout stops while its downloader writes the file (the
    server sends half of it and waits): what the downloader wrote goes with it, as a partial
    download's file does: no `.part` file in the pages folder, none named among the files
    the run wrote, nothing in the temporary folder."""
    served = tmp_path / "served"
    served.mkdir()
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                    "-t", "4", "-c:v", "libx264", "-pix_fmt", "yuv420p", "clip.mp4"], check=True, cwd=served)
    server = FileServer(served).start()
    try:
        env, temp = _downloader_env(tmp_path)
        wb = openpyxl.Workbook()
        wb.active["A1"] = f'=vt_Video("{server.url("/stallfile/clip.mp4")}", "video", "")'
        src = tmp_path / "in.xlsx"
        wb.save(src)
        budget = 15  # (the downloader has started and written a part by then on a loaded machine)
        proc, started, stdout, stderr = _run(
            [str(src), "--out", str(tmp_path / "out.xlsx"), "--timeout", str(budget)], env, tmp_path,
            lambda _: any(name.endswith(".part") for name in _tree_files(temp)))  # a part written
    finally:
        server.stop()
    log = stdout + stderr
    assert proc.returncode == 0 and "1 个运行失败" in log, log
    assert ".part" not in log, log
    pages = tmp_path / "out.pages"
    assert [name for name in (_tree_files(pages) if pages.exists() else []) if ".part" in name] == [], log
    assert os.listdir(temp) == [] and _ended(started), _tree_files(temp)


def _programs(pid):
    """The names of the programs the process `pid` runs as its children (and theirs)."""
    names = []
    for child in _children(pid):
        try:
            with open(f"/proc/{child}/comm", encoding="utf-8") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names


# how the speech is stopped -> (the run's options, the signal the test sends, the run's status)
SPEECH_STOPS = {
    "Ctrl-C": ([], signal.SIGINT, 130),
    "the time-out": (["--timeout", "8"], None, 0),
    "killed": ([], signal.SIGKILL, -signal.SIGKILL),
}


@pytest.mark.parametrize("case", SPEECH_STOPS)
def test_speech_stops_with_the_run(tmp_path, case):
    """A long text being spoken aloud (the voice has made the speech and speaks it, as long
    as it lasts: over two minutes) when the run is stopped: by Ctrl-C, by --timeout, or
    killed. The voice stops with the process, as a real one stops with the process it speaks
    in: the run ends at once after its line (or its summary), and the speech leaves no file
    behind in the temporary folder, also when the process is killed."""
    options, signum, status = SPEECH_STOPS[case]
    if shutil.which("espeak-ng") is None:
        pytest.skip("the voice program espeak-ng is not installed (scripts/setup-system.sh installs it)")
    temp = tmp_path / "temp"
    temp.mkdir()
    wb = openpyxl.Workbook()
    wb.active["A1"] = "=vt_tts(A2)"
    wb.active["A2"] = "one two three four five six seven eight nine ten " * 40  # (400 words: over two minutes)
    src = tmp_path / "in.xlsx"
    wb.save(src)
    env = host_env(dict(os.environ, PATH="/usr/bin:/bin", TMPDIR=str(temp)))
    spoke = []

    def speaking(proc):  # the voice program has made the speech: the voice speaks it
        voice = "espeak-ng" in _programs(proc.pid)
        if voice:
            spoke.append(True)
        return bool(spoke) and not voice

    proc, _, stdout, stderr, took = _run_timed([str(src), "--out", str(tmp_path / "out.xlsx"), "--quiet", *options],
                                               env, tmp_path, speaking, [signum] if signum is not None else [])
    log = stdout + stderr
    assert proc.returncode == status, log
    assert took < 40, f"the run went on {took:.0f} s after the stop"  # (the speech lasts over two minutes)
    if signum == signal.SIGINT:
        assert stderr.strip().splitlines() == [_stopped_line(signum)], log
    if signum is None:
        assert "vt_tts 运行 8 秒后被 --timeout 停止" in log, log
    assert _tree_files(temp) == []  # (killed, the run leaves its working folder, empty)
    # nor a folder of the voice's sound library (pulse-…)
    assert [name for name in os.listdir(temp) if not (signum == signal.SIGKILL and name.startswith("vantorhost-run-"))] \
        == [], os.listdir(temp)


def test_a_signal_after_the_line_of_a_stopped_run_ends_it_at_once(tmp_path):
    """A run stopped by Ctrl-C has said its line, but the process lives on (a library's
    thread that the process's end waits for): the user's second Ctrl-C ends it at once,
    with the stop's status."""
    marker = tmp_path / "running"
    src, entry = _own_entry(tmp_path, f"""import asyncio
import threading

@xlo.func
async def t_lingering():
    threading.Thread(target=threading.Event().wait, args=(600,)).start()  # a library's own work
    open({str(marker)!r}, "w").close()
    await asyncio.sleep(600)
""", "=t_lingering()")
    env = host_env(dict(os.environ, PATH="/usr/bin:/bin"))
    err = tmp_path / "err.txt"
    with open(err, "w") as errors:
        proc = subprocess.Popen(host_command(str(src), "--out", str(tmp_path / "out.xlsx"), "--entry", str(entry),
                                             "--quiet"), text=True, env=env, cwd=tmp_path, stdout=subprocess.DEVNULL,
                                stderr=errors)
    try:
        assert _until(marker.exists, 60, proc), err.read_text()
        proc.send_signal(signal.SIGINT)
        said = _until(lambda: _stopped_line(signal.SIGINT) in err.read_text(), 60, proc)
        assert said and proc.poll() is None, err.read_text()  # the line said, the process waits for the thread
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 130 and err.read_text().strip().splitlines() == [_stopped_line(signal.SIGINT)]


# the signals, seconds between them (None: the second once the runner took the first down)
NATIVE_APART = {"SIGTERM, then Ctrl-C": ([signal.SIGTERM, signal.SIGINT], None),
                "SIGTERM, Ctrl-C 5 ms later": ([signal.SIGTERM, signal.SIGINT], 0.005),
                "Ctrl-C, SIGTERM 5 ms later": ([signal.SIGINT, signal.SIGTERM], 0.005)}


@pytest.mark.parametrize("case", NATIVE_APART)
def test_the_first_of_two_signals_that_come_during_a_native_step_stops_the_run(tmp_path, case):
    """SIGTERM, then Ctrl-C a moment later (or the other way round), both while the
    interpreter is in a long native step (which looks for no signal): when the step ends,
    the run is stopped by the one that came first, with its line and status, not by the one
    whose number is lower."""
    signals, apart = NATIVE_APART[case]
    marker = tmp_path / "native"
    src, entry = _own_entry(tmp_path, f"""import hashlib

@xlo.func
def t_native():
    open({str(marker)!r}, "w").close()
    return hashlib.pbkdf2_hmac("sha256", b"key", b"salt", 12_000_000).hex()  # seconds in one native call
""", "=t_native()")
    env = host_env(dict(os.environ, PATH="/usr/bin:/bin"))
    proc, _, stdout, stderr = _run([str(src), "--out", str(tmp_path / "made" / "out.xlsx"), "--entry", str(entry),
                                    "--timeout", "0", "--quiet"], env, tmp_path, lambda _: marker.exists(),
                                   signals, apart=apart)
    assert proc.returncode == 128 + signals[0], stdout + stderr
    assert stderr.strip().splitlines() == [_stopped_line(signals[0])], stdout + stderr
    assert not (tmp_path / "made").exists()


def _held_back(pid, signum):
    """Whether a thread of the process `pid` holds `signum` back (runs a handler that does)."""
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return False
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/status", encoding="ascii") as f:
                blocked = next(line for line in f if line.startswith("SigBlk:"))
        except (OSError, StopIteration):
            continue
        if int(blocked.split()[1], 16) >> (signum - 1) & 1:
            return True
    return False


def _pending(pid, signum):
    """Whether `signum` sent to the process `pid` waits to be handed to one of its threads."""
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as f:
            shared = next(line for line in f if line.startswith("ShdPnd:"))
    except (OSError, StopIteration):  # (ended)
        return False
    return bool(int(shared.split()[1], 16) >> (signum - 1) & 1)


def _cpu_seconds(pid):
    """The processor time the process `pid` has used."""
    with open(f"/proc/{pid}/stat", "rb") as f:
        fields = f.read().rsplit(b")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# whose matcher tries the text -> (the formula, the text in A1)
ENDLESS_REGEX = {
    "the add-in's own matcher": ('=vRegexExtract(A1,"(?:a|aa){3000,}b")', "a" * 32765 + "cb"),
    "the engine": ('=vRegexMatch(A1,"(?:a|aa)+(?=c)")', "a" * 40 + "b"),
}


@pytest.mark.parametrize("case", ENDLESS_REGEX)
def test_ctrl_c_stops_a_regex_cell_that_tries_its_text_in_ever_more_ways(tmp_path, case):
    """Ctrl-C while a regular expression tries a text in ever more ways (a synchronous call
    that would not end for hours): the run stops at once, with its one line."""
    formula, text = ENDLESS_REGEX[case]
    wb = openpyxl.Workbook()
    wb.active["A1"] = text
    wb.active["B1"] = formula
    src = tmp_path / "in.xlsx"
    wb.save(src)
    marker = tmp_path / "call"
    env = host_env(dict(os.environ, PATH="/usr/bin:/bin", VANTOR_HOST_HOLD=f"call:{marker}"))
    began = []

    def trying(proc):  # the call has begun and used half a second of the processor since
        if not began and marker.exists():
            began.append(_cpu_seconds(proc.pid))
        return bool(began) and _cpu_seconds(proc.pid) - began[0] > 0.5

    proc, _, stdout, stderr = _run([str(src), "--out", str(tmp_path / "made" / "out.xlsx"), "--timeout", "0",
                                    "--quiet"], env, tmp_path, trying, [signal.SIGINT])
    assert proc.returncode == 130, stdout + stderr
    assert stderr.strip().splitlines() == [_stopped_line(signal.SIGINT)], stdout + stderr
    assert not (tmp_path / "made").exists()


# how the run was started -> (the signals it was started with ignored, the signal sent, its status)
IGNORED = {
    "under nohup, SIGHUP": ({signal.SIGHUP}, signal.SIGHUP, 0),
    "a script's cmd &, Ctrl-C": ({signal.SIGINT, signal.SIGQUIT}, signal.SIGINT, 0),
    "a script's cmd &, Ctrl-\\": ({signal.SIGINT, signal.SIGQUIT}, signal.SIGQUIT, 0),
    "under nohup, SIGTERM": ({signal.SIGHUP}, signal.SIGTERM, 143),
}


@pytest.mark.parametrize("case", IGNORED)
def test_a_signal_the_run_was_started_with_ignored_stays_ignored(server, tmp_path, case):
    """A run started with a stop signal ignored (`nohup` ignores SIGHUP; a script's `cmd &`
    ignores Ctrl-C and Ctrl-\\) is not stopped by it: a download under way goes on to its
    end and the copy is saved. A signal it was not started with ignored stops it as ever."""
    ignored, signum, status = IGNORED[case]
    wb = openpyxl.Workbook()
    wb.active["A1"] = f'=vt_Download("{server.url("/slow/200000?2")}", "{tmp_path}/got.bin")'
    src = tmp_path / "in.xlsx"
    wb.save(src)
    out = tmp_path / "out.xlsx"
    env = host_env(dict(os.environ, PATH="/usr/bin:/bin"))

    def ignoring():
        for each in ignored:
            signal.signal(each, signal.SIG_IGN)

    proc, _, stdout, stderr = _run([str(src), "--out", str(out), "--quiet"], env, tmp_path,
                                   lambda _: _half_written(tmp_path), [signum], preexec_fn=ignoring)
    log = stdout + stderr
    assert proc.returncode == status, log
    if status:
        assert stderr.strip().splitlines() == [_stopped_line(signum)] and not out.exists(), log
    else:
        assert out.exists() and (tmp_path / "got.bin").stat().st_size == 200_000, log


# the signal, and when it comes after the mail server took the first mail's connection (seconds;
# the server greets 0.3 s after it took a connection)
AFTER_CONNECTION = [(signal.SIGTERM, 0.0), (signal.SIGINT, 0.02), (signal.SIGTERM, 0.05), (signal.SIGINT, 0.08),
                    (signal.SIGTERM, 0.1)]


@pytest.mark.parametrize("signum, after", AFTER_CONNECTION,
                         ids=[f"{HOW[s]} {a:g} s after" for s, a in AFTER_CONNECTION])
def test_a_stop_sends_nothing_after_the_signal(tmp_path, signum, after):
    """A book of every kind of cell that reaches beyond the run (a slow download, mails, one
    of them reading a spill, a video download starting), stopped just after the mail
    server took a mail's connection, while the server is still to greet: after the signal
    the mail server gets no login, no sender and no mail (nor a new connection), and the
    file server no request; the run ends with its line, no copy saved."""
    files = FileServer(tmp_path).start()
    mail = SMTPServer(user="me@test.example", password="p").start()
    mail.greet_after = 0.3
    sent, running = [], []
    began = time.monotonic()  # (the server's own check as it starts is a connection too)

    def connected(proc):
        running[:] = [proc]
        return any(kind == "connect" and t > began for t, kind in mail.arrivals)

    def send(signum):
        time.sleep(after)  # (the moment of the signal is the case: not a wait for a state)
        running[0].send_signal(signum)
        # What comes after counts from the moment the system handed the signal to the runner
        # (its handler runs then): before it, on a loaded machine, the runner cannot know of it.
        deadline = time.monotonic() + 10
        while _pending(running[0].pid, signum) and time.monotonic() < deadline:
            time.sleep(0.0002)
        sent.append(time.monotonic())

    try:
        appdata = _mail_settings(tmp_path)
        wb = openpyxl.Workbook()
        ws = wb.active
        ws.title = "工具"
        ws["A1"] = '=vUpper("a")'
        ws["A3"] = f'=vt_Download("{files.url("/slow/400000?20")}", "{tmp_path}/got.bin")'
        ws["A4"] = '=vt_Mail("即时","正文","to@test.example")'
        ws["A6"] = f'=vt_Video("{files.url("/hang")}", "video", "")'
        for row, value in enumerate([3, 1, 2, 4], 1):
            ws[f"B{row}"] = value
        ws["C1"] = "=vSort(B1:B4,1,TRUE)"
        ws["D1"] = "=vUpper(C2)"
        wb.create_sheet("第二")["A1"] = '=vt_Mail("二页",工具!C3,"to@test.example")'
        src = tmp_path / "in.xlsx"
        wb.save(src)
        env, _ = _downloader_env(tmp_path, own_temp=False)
        env.update(APPDATA=str(appdata), VANTOR_SMTP_PORT=str(mail.port), VANTOR_SMTP_CAFILE=mail.ca_file)
        proc, _, stdout, stderr = _run([str(src), "--out", str(tmp_path / "made" / "out.xlsx"), "--timeout", "8",
                                        "--quiet"], env, tmp_path, connected, [signum], send=send)
        arrivals = [(round(t - sent[0], 3), kind) for t, kind in list(mail.arrivals) if t > sent[0]]
        requests = [(round(t - sent[0], 3), path) for t, path in list(files.arrivals) if t > sent[0]]
    finally:
        mail.stop()
        files.stop()
    log = stdout + stderr
    assert proc.returncode == 128 + signum and stderr.strip().splitlines() == [_stopped_line(signum)], log
    assert not (tmp_path / "made").exists()
    assert arrivals == [] and requests == [], (arrivals, requests)
