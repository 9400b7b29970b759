"""The workbook commands run from the host runner against a saved workbook."""
import os
import sys

import openpyxl

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from hostrun import run_host  # noqa: E402


def test_index_sheet_and_number_format_through_the_runner(tmp_path):
    wb = openpyxl.Workbook()
    wb.active["A1"] = 1234.5
    wb.create_sheet("Data 2")
    proc, out = run_host(wb, tmp_path, "--command", "create_index_sheet", "--command", "standard_number_format")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "目录已创建" in proc.stdout + proc.stderr
    saved = openpyxl.load_workbook(out)
    assert saved.sheetnames == ["目录", "Sheet", "Data 2"]
    links = {c.coordinate: c.hyperlink.location for row in saved["目录"].iter_rows() for c in row if c.hyperlink}
    assert links == {"A2": "Sheet!A1", "A3": "'Data 2'!A1"}
