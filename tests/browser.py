"""Headless Chromium for the page checks: open a written page, let its scripts run and
return the resulting DOM and the console lines (script errors show there)."""
import os
import re
import shutil
import subprocess

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")


def open_in_chromium(path, tmp_path):
    """(DOM after the page's scripts ran, console lines) of the page at `path`."""
    cmd = [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--enable-logging=stderr", "--v=0",
           "--no-first-run", "--user-data-dir=" + str(tmp_path / "profile"), "--virtual-time-budget=5000",
           "--allow-file-access-from-files", "--dump-dom", "file://" + os.path.abspath(path)]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    console = [line for line in r.stderr.splitlines() if ":CONSOLE" in line]
    return r.stdout, console


def script_errors(console):
    """The console lines that report a script error."""
    return [c for c in console if re.search(r"Uncaught|Error", c)]
