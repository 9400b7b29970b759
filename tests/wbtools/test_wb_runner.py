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


def test_rename_reasons_through_the_runner(tmp_path):
    """The rename sheet as a user leaves it: a number typed into a folder cell, and a table
    whose last columns were deleted; the message box says which row or column to mend."""
    head = ["序号", "文件名", "文件名-修改后", "扩展名", "扩展名-修改后", "文件路径", "原绝对路径"]
    for rows, said in (
        ([["1", "a", "c", ".txt", ".txt", 5, "x"]], "出错了: 第 2 行的“文件路径”（F 列）是 5，不是文本："),
        ([["1", "a", "c", ".txt"]], "出错了: 重命名表缺少 E 列“扩展名-修改后”、F 列“文件路径”："),
    ):
        wb = openpyxl.Workbook()
        ws = wb.active
        ws.title = "重命名"
        ws.append(head[:len(rows[0])])
        for row in rows:
            ws.append(row)
        proc, out = run_host(wb, tmp_path, "--command", "rename")
        log = proc.stdout + proc.stderr
        assert proc.returncode == 0 and f"消息框 [错误]：{said}" in log, log
        assert "PyUnicode_FromFormatV" not in log and "list index out of range" not in log
