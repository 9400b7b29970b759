"""From a dialog to a chart: the sample sheet and the formula that the dialog
writes, evaluated by the host runner through the entry script."""
import os
import re

import openpyxl
import pytest

from hostrun import run_host
from pfhelp import ALL, chart_formula, write_sample

CASES = ALL


def function_of(case):
    return re.match(r"=(\w+)\(", case.formula).group(1)


def test_dialog_to_chart(pf, host, tmp_path):
    import vantorui as ui
    from vantorhost import xlsx

    cases = [c for c in CASES if function_of(c) in ui.PUBLISHED]
    if not cases:
        pytest.skip("no chart function of these dialogs is published")
    cells = {}
    for case in cases:
        ws = write_sample(pf, host, case)
        cell = chart_formula(pf, host, case)
        assert cell.Formula == case.formula
        cells[case.cls] = (ws.Name, cell.Row, cell.Column)
    book = tmp_path / "dialogs.xlsx"
    xlsx.save_workbook(host.app().ActiveWorkbook, str(book))
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    proc, out = run_host(openpyxl.load_workbook(book), tmp_path, "--strict", env=env)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    values = openpyxl.load_workbook(out)
    for cls, (sheet, row, col) in cells.items():
        value = values[sheet].cell(row=row, column=col).value
        assert isinstance(value, str) and value and not value.startswith("#"), (cls, value)
    # every chart was written as a page beside the copy (shown in the browser or saved),
    # and the run names it with its cell
    pages = dict(re.findall(r"^(.+?) 的图表页面：(.+)$", proc.stdout, re.M))
    for page in pages.values():
        assert os.path.getsize(page) > 0, page
    assert {f"{sheet}!{openpyxl.utils.get_column_letter(col)}{row}" for sheet, row, col in cells.values()} <= set(pages)
