"""The demo's mail peer says nothing of its own beside a run (as `bash scripts/run.sh`
starts one): its library's warnings stay off the console."""
import os
import subprocess
import sys

import openpyxl

from hostrun import ROOT, host_command, host_env


def test_the_demo_peers_say_nothing_of_their_own(tmp_path):
    wb = openpyxl.Workbook()
    wb.active["A1"] = '=vt_Mail("演示", "正文", "to@example.com", )'
    wb.save(tmp_path / "in.xlsx")
    line = [sys.executable, os.path.join(ROOT, "tests", "peers", "demo_peers.py"), "--",
            *host_command("in.xlsx", "--out", "out.xlsx")]
    proc = subprocess.run(line, capture_output=True, text=True, env=host_env(dict(os.environ, PATH="/usr/bin:/bin")),
                          cwd=str(tmp_path), timeout=300)
    shown = proc.stdout + proc.stderr
    assert proc.returncode == 0 and "1 个已计算，0 个得到错误值" in proc.stdout, shown
    notes = ("auth_required", "auth_require_tls", "login_data", "deprecated")
    assert [ln for ln in shown.splitlines() if any(note in ln for note in notes)] == [], shown
