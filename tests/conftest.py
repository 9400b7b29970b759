import atexit
import gc
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

from echarts_assets import local_host
from tkwidgets import SMALL_SCREEN

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
for p in (os.path.join(ROOT, "standins"), ROOT):
    if p not in sys.path:
        sys.path.insert(0, p)

# The settings folder lives under APPDATA, as on Windows; give the session its own empty
# one so that no test reads or writes the developer's settings, and every module that
# needs the variable at load time can load whichever test imports it first.
os.environ["APPDATA"] = tempfile.mkdtemp(prefix="vantor-appdata-")
atexit.register(shutil.rmtree, os.environ["APPDATA"], True)
# The add-in's own folder (the word segmenter's cache, the browser profile) likewise: the
# tests write nothing into the user's home, and test processes side by side never write
# the same cache file.
os.environ["LOCALAPPDATA"] = tempfile.mkdtemp(prefix="vantor-localappdata-")
atexit.register(shutil.rmtree, os.environ["LOCALAPPDATA"], True)


def pytest_runtest_teardown(item, nextitem):
    """Tk objects that the tests on the virtual screen left in reference cycles are freed
    here, on the main thread, before the first test that does not use the screen: a
    collection that a background thread of such a test happened to run would free them
    on that thread, where Tk refuses (each test process runs its own mix of tests)."""
    if "xvfb" in item.fixturenames and (nextitem is None or "xvfb" not in nextitem.fixturenames):
        gc.collect()


def start_xvfb(width, height, **popen):
    """Starts an Xvfb screen of the given size on a display number it picks itself (free on
    the machine, whatever other test processes run beside this one); returns (process,
    ":N") once the server takes connections. `popen` is passed on to subprocess.Popen."""
    read, write = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "%dx%dx24" % (width, height),
                             "-nolisten", "tcp"], pass_fds=(write,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **popen)
    os.close(write)
    number = b""
    deadline = time.monotonic() + 30
    with os.fdopen(read, "rb") as f:
        # the number comes with a line end once the server takes connections
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([f], [], [], max(0.0, deadline - time.monotonic()))
            chunk = os.read(f.fileno(), 16) if ready else b""
            if not chunk:
                break
            number += chunk
    if not number.strip():
        proc.kill()
        proc.wait(5)
        pytest.fail("Xvfb did not start")
    return proc, ":" + number.decode().strip()


def stop_xvfb(proc):
    proc.terminate()
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(5)


@pytest.fixture(scope="session")
def xvfb():
    """A virtual 1920x1080 screen without a window manager, for Tk tests.

    Uses an existing DISPLAY when one is set; otherwise starts Xvfb for the session (each
    test process its own).
    """
    if os.environ.get("DISPLAY"):
        yield os.environ["DISPLAY"]
        return
    if not shutil.which("Xvfb"):
        pytest.skip("Xvfb is not installed")
    proc, display = start_xvfb(1920, 1080)
    os.environ["DISPLAY"] = display
    try:
        yield display
    finally:
        stop_xvfb(proc)
        os.environ.pop("DISPLAY", None)


@pytest.fixture(scope="module")
def desktop():
    """A desktop, as the reasons that send the user to the settings window see one (they
    name the settings file instead where there is none): DISPLAY names a display, the
    session's screen when it has one (nothing is opened on it)."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("DISPLAY", os.environ.get("DISPLAY") or ":4093")
        yield


@pytest.fixture
def screen_group():
    """A virtual screen in a process group of its own, for a program started into that
    group: a signal to the group reaches both at once, as a terminal's Ctrl-C reaches a
    program run under xvfb-run and its screen. Returns (Xvfb's process, ":N")."""
    if not shutil.which("Xvfb"):
        pytest.skip("Xvfb is not installed")
    proc, display = start_xvfb(1920, 1080, process_group=0)
    try:
        yield proc, display
    finally:
        stop_xvfb(proc)


@pytest.fixture
def echarts_local():
    """ECharts pages load the chart library's scripts and maps from the copies installed in
    the package (tests/echarts_assets.py); returns that folder's address. Missing copies
    fail the test under CI and skip it elsewhere (build in place, or run
    python3 scripts/fetch-assets.py vantorpy/static/echarts)."""
    host = local_host()
    if host is None:
        message = "installed ECharts scripts missing: run python3 scripts/fetch-assets.py vantorpy/static/echarts"
        if os.environ.get("CI"):
            pytest.fail(message)
        pytest.skip(message)
    return host


@pytest.fixture(scope="session")
def small_screen(xvfb):
    """A 1366x768 virtual screen of its own (the session's screen is larger); Xvfb picks
    a free display number and reports it once it takes connections. It lives as long as
    the test process: Tk keeps its connection to a screen after the last window on it is
    gone, and a screen that goes away under it ends the whole process at the next event."""
    if not shutil.which("Xvfb"):
        pytest.skip("Xvfb is not installed")
    proc, display = start_xvfb(*SMALL_SCREEN)
    try:
        yield display
    finally:
        stop_xvfb(proc)


@pytest.fixture
def on_small_screen(small_screen, monkeypatch):
    monkeypatch.setenv("DISPLAY", small_screen)
    return small_screen
