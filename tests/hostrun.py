"""Evaluate a workbook with the host runner, for tests that go through the entry script."""
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run_host(workbook, folder, *options, env=None, timeout=300):
    """Save an openpyxl workbook into `folder`, evaluate it with the host runner and the
    repository's entry script, and return (completed process, path of the evaluated copy)."""
    src, out = os.path.join(str(folder), "in.xlsx"), os.path.join(str(folder), "out.xlsx")
    workbook.save(src)
    run_env = dict(os.environ if env is None else env)
    run_env["PYTHONPATH"] = os.pathsep.join([os.path.join(ROOT, "standins"), ROOT])
    proc = subprocess.run([sys.executable, "-m", "vantorhost", src, "--out", out,
                           "--entry", os.path.join(ROOT, "vantorui.py"), *options],
                          capture_output=True, text=True, env=run_env, cwd=str(folder), timeout=timeout)
    assert os.path.exists(out), proc.stdout + proc.stderr
    return proc, out


def problems(proc):
    """The runner's report of each cell whose formula failed: {"F1": "vGroupBy raised ValueError: …"}
    (the sheet name left out)."""
    import re
    found = {}
    for line in proc.stderr.splitlines():
        m = re.match(r"^(?:'[^']*'|[^!\s]+)!\$?([A-Z]+)\$?([0-9]+): (.*)$", line)
        if m:
            found[m.group(1) + m.group(2)] = m.group(3)
    return found
