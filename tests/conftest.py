import atexit
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import pytest

from echarts_assets import local_host

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
for p in (os.path.join(ROOT, "standins"), ROOT):
    if p not in sys.path:
        sys.path.insert(0, p)

# The settings folder lives under APPDATA, as on Windows; give the session its own empty
# one so that no test reads or writes the developer's settings, and every module that
# needs the variable at load time can load whichever test imports it first.
os.environ["APPDATA"] = tempfile.mkdtemp(prefix="vantor-appdata-")
atexit.register(shutil.rmtree, os.environ["APPDATA"], True)


@pytest.fixture(scope="session")
def xvfb():
    """A virtual 1920x1080 screen without a window manager, for Tk tests.

    Uses an existing DISPLAY when one is set; otherwise starts Xvfb for the session.
    """
    if os.environ.get("DISPLAY"):
        yield os.environ["DISPLAY"]
        return
    if not shutil.which("Xvfb"):
        pytest.skip("Xvfb is not installed")
    display = ":%d" % (90 + os.getpid() % 400)
    proc = subprocess.Popen(["Xvfb", display, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # ready when its socket takes a connection (the lock file comes earlier)
    sock_path = "/tmp/.X11-unix/X%s" % display[1:]
    deadline = time.monotonic() + 30
    while proc.poll() is None and time.monotonic() < deadline:
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.connect(sock_path)
            break
        except OSError:
            time.sleep(0.05)
    os.environ["DISPLAY"] = display
    try:
        yield display
    finally:
        proc.terminate()
        proc.wait(5)
        os.environ.pop("DISPLAY", None)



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
