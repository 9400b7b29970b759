"""The crawler dialog's browser button: what it starts, and a real browser answering."""
import json
import os
import shutil
import stat
import sys
import time
import urllib.request

import pytest

from tkwidgets import errors


def fake_program(folder, name, body):
    path = folder / name
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(path.stat().st_mode | stat.S_IEXEC)
    return path


def wait_for(check, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        result = check()
        if result:
            return result
        time.sleep(0.1)
    return check()


@pytest.fixture
def browser_env(monkeypatch, tmp_path):
    for var in ("ProgramFiles", "ProgramFiles(x86)"):
        monkeypatch.delenv(var, raising=False)
    monkeypatch.setenv("LOCALAPPDATA", str(tmp_path / "local"))
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    monkeypatch.setenv("PATH", str(bin_dir))
    return bin_dir


def test_button_starts_the_browser_with_an_argument_list(opened, host, browser_env, tmp_path):
    record = tmp_path / "argv.json"
    fake_program(browser_env, "chromium",
                 f'exec {sys.executable} -c "import json,sys; json.dump(sys.argv[1:], open(\'{record}\', \'w\'))" "$@"\n')
    d = opened("CrawlerDialog")
    profile = os.path.join(str(tmp_path / "local"), "vantorpy", "chrome_debug_profile")
    assert d.chrome_start_cmd_parts == [str(browser_env / "chromium"), "--remote-debugging-port=9222",
                                        "--remote-debugging-address=127.0.0.1", f"--user-data-dir={profile}"]
    d.on_open_chrome()
    assert wait_for(lambda: record.exists() and record.read_text()), "the browser was not started"
    assert json.loads(record.read_text()) == d.chrome_start_cmd_parts[1:]
    assert errors(host) == []


def test_windows_folders_come_first(opened, browser_env, tmp_path, monkeypatch):
    app = tmp_path / "local" / "Google" / "Chrome" / "Application"
    app.mkdir(parents=True)
    (app / "chrome.exe").write_text("")
    fake_program(browser_env, "chromium", "exit 0\n")
    assert opened("CrawlerDialog").chrome_start_cmd_parts[0] == str(app / "chrome.exe")


def test_no_browser_and_a_failing_start_are_shown(opened, host, browser_env, tmp_path, capsys):
    d = opened("CrawlerDialog")
    assert d.chrome_start_cmd_parts == []
    d.on_open_chrome()
    assert errors(host)[-1] == ("错误", "Chrome path not configured. Cannot open Chrome.")
    d.chrome_start_cmd_parts = [str(tmp_path / "gone"), "--remote-debugging-port=9222"]
    d.on_open_chrome()
    assert errors(host)[-1] == ("错误", "Error: Chrome executable not found. Please ensure Chrome is installed.")
    assert "Chrome path not configured" in capsys.readouterr().out


@pytest.mark.skipif(not shutil.which("chromium") or bool(os.environ.get("VANTOR_SANITIZED")),
                    reason="chromium is not installed (or cannot run under the sanitizers)")
def test_a_real_browser_answers_on_the_debugging_port(opened, browser_env, tmp_path):
    def answer():
        try:
            with urllib.request.urlopen("http://127.0.0.1:9222/json/version", timeout=1) as r:
                return json.loads(r.read())
        except OSError:
            return None

    if answer() is not None:
        pytest.skip("another browser already listens on port 9222")
    real = shutil.which("chromium", path=os.environ.get("PATH_BEFORE_TEST", "/usr/bin:/bin"))
    # headless here (no sandbox as root): the dialog's own arguments follow unchanged
    fake_program(browser_env, "chromium", f'exec {real} --headless=new --no-sandbox --disable-gpu "$@"\n')
    d = opened("CrawlerDialog")
    d.on_open_chrome()
    profile = d.chrome_start_cmd_parts[-1].split("=", 1)[1]
    try:
        version = wait_for(answer, 60)
        assert version and "Browser" in version
    finally:
        for pid in os.listdir("/proc"):
            if pid.isdigit():
                try:
                    cmd = open(f"/proc/{pid}/cmdline", "rb").read().decode(errors="replace")
                except OSError:
                    continue
                if profile in cmd:
                    try:
                        os.kill(int(pid), 9)
                    except OSError:
                        pass
