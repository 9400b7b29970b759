"""The libraries' own English notes stay off the console of a run (without --quiet),
through the installed runner as a user starts it: the forecasting engine's progress, the
word segmenter's dictionary building, and the demo's mail peer's warnings."""
import datetime as dt
import os
import subprocess
import sys

import openpyxl
import pytest

from hostrun import ROOT, host_command, host_env

# the formula -> whether it runs beside the demo's peers; the notes of its library that must not show
CASES = {
    "forecast": ('=vProphet(A1:B31, "日期", "值", 3)', False,
                 ["cmdstanpy", "Chain [1]", "start processing", "done processing"]),
    "word segmenter": ('=vFuzzyLookup("数据分析", D1:D3, 1, FALSE, FALSE, 0.1, "jieba")', False,
                       ["Building prefix dict", "Dumping model", "Loading model", "Prefix dict has been built"]),
    "mail beside the demo's peers": ('=vt_Mail("演示", "正文", "to@example.com", )', True,
                                     ["auth_required", "auth_require_tls", "login_data", "deprecated"]),
}


@pytest.mark.parametrize("case", CASES)
def test_a_library_says_nothing_of_its_own(tmp_path, case):
    formula, peers, notes = CASES[case]
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.append(["日期", "值", None, "数据分析报告"])
    for i in range(30):
        ws.append([dt.datetime(2024, 1, 1) + dt.timedelta(days=i), float(i % 7)])
    ws["D2"], ws["D3"] = "分析工具", "文本"
    ws["F1"] = formula
    wb.save(tmp_path / "in.xlsx")
    home = tmp_path / "home"  # (a segmenter without its cache builds its dictionary afresh)
    home.mkdir()
    env = {k: v for k, v in os.environ.items() if k not in ("LOCALAPPDATA", "APPDATA") and not k.startswith("XDG_")}
    env.update(HOME=str(home), PATH="/usr/bin:/bin")
    line = host_command("in.xlsx", "--out", "out.xlsx")
    if peers:
        line = [sys.executable, os.path.join(ROOT, "tests", "peers", "demo_peers.py"), "--", *line]
    proc = subprocess.run(line, capture_output=True, text=True, env=host_env(env), cwd=str(tmp_path), timeout=300)
    shown = proc.stdout + proc.stderr
    assert proc.returncode == 0 and "1 个已计算，0 个得到错误值" in proc.stdout, shown
    assert [ln for ln in shown.splitlines() if any(note in ln for note in notes)] == [], shown
