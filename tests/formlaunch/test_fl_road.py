"""The whole road from a ribbon button: the dialog opens, a range is picked, OK writes
the formula, and the host runner evaluates it into a chart page or a tool result."""
import os

import openpyxl
import pytest

from hostrun import run_host
from tkwidgets import alive, button, pick


class Driving:
    """A factory that makes the real dialog and then plays the user's steps on it."""

    def __init__(self, real, host, steps):
        self.real, self.host, self.steps, self.made = real, host, steps, []

    def create_dialog(self, key, control=None):
        d = self.real.create_dialog(key, control)
        self.made.append(d)
        # each step once the window's loop runs; a dialog left open is closed
        steps = self.steps + [lambda d, h: alive(d) and d.dialog.destroy()]
        pending = [d.dialog.after(150 * (i + 1) if i < len(self.steps) else 8000, lambda s=step: s(d, self.host))
                   for i, step in enumerate(steps)]

        def cancel(event):
            # steps not yet run would fire later in another window's loop
            if event.widget is d.dialog:
                for p in pending:
                    d.dialog.after_cancel(p)

        d.dialog.bind("<Destroy>", cancel, "+")
        return d


def ok(d, host):
    button(d, "确定").invoke()


def press(ui, fl, monkeypatch, host, factory_name, steps, callback):
    import importlib
    home = "vantorpy.plotforms" if factory_name == "ChartDialogFactory" else "vantorpy.toolforms"
    real = getattr(importlib.import_module(home), factory_name)  # not an earlier test's wrapper
    driving = Driving(real, host, steps)
    monkeypatch.setattr(fl, factory_name, driving)
    ui.press(callback)
    assert driving.made and not alive(driving.made[0])


def evaluate(host, tmp_path):
    from vantorhost import xlsx
    book = tmp_path / "road.xlsx"
    xlsx.save_workbook(host.app().ActiveWorkbook, str(book))
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    proc, out = run_host(openpyxl.load_workbook(book), tmp_path, "--strict", env=env)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    return proc, openpyxl.load_workbook(out)


def test_bar_chart_button_to_chart_page(fl, host, monkeypatch, tmp_path):
    import vantorui as ui
    if "vc_Bar" not in ui.PUBLISHED:
        pytest.skip("the bar chart is not published")
    ws = host.app().ActiveSheet
    ws.Range("A1:C4").Value = [["季度", "销售额", "产品"], ["Q1", 120, "A"], ["Q2", 150, "A"], ["Q3", 90, "B"]]
    ws.Range("E2").Select()
    press(ui, fl, monkeypatch, host, "ChartDialogFactory",
          [lambda d, h: pick(d, "range", "$A$1:$C$4", h),
           lambda d, h: d.variables["x_column"].set("季度"), lambda d, h: d.variables["y_column"].set("销售额"), ok],
          "show_bar_dialog")
    assert ws.Range("E2").Formula.startswith('=vc_Bar($A$1:$C$4, "季度", "销售额"')
    proc, values = evaluate(host, tmp_path)
    assert values[ws.Name]["E2"].value == "输出到浏览器"
    assert "在浏览器中打开了" in proc.stdout or "的图表页面" in proc.stdout


def test_qrcode_and_conversion_buttons_to_results(fl, host, monkeypatch, tmp_path):
    import vantorui as ui
    ws = host.app().ActiveSheet
    ws.Range("A1").Value = "扫码 https://example.com"
    ws.Range("C1").Select()
    press(ui, fl, monkeypatch, host, "ToolDialogFactory", [lambda d, h: pick(d, "words", "$A$1", h), ok],
          "show_qrcode_dialog")
    assert ws.Range("C1").Formula == "=vt_Qrcode($A$1,3,120,120)"
    src, dest = tmp_path / "in put.MP4", tmp_path / "out.mp3"
    src.write_bytes(b"\0")
    ws.Range("C2").Select()
    press(ui, fl, monkeypatch, host, "ToolDialogFactory",
          [lambda d, h: d.variables["src"].set(str(src)), lambda d, h: d.variables["dest"].set(str(dest)), ok],
          "show_convert_media_dialog")
    assert ws.Range("C2").Formula == f'=vt_Convert_Media("{src}","{dest}")'
    if "vt_Convert_Media" not in ui.PUBLISHED or "vt_Qrcode" not in ui.PUBLISHED:
        pytest.skip("the tool formulas are not published")
    proc, values = evaluate(host, tmp_path)
    converted = values[ws.Name]["C2"].value
    assert isinstance(converted, str) and "ffmpeg" in converted and str(dest) in converted
    assert "Sheet1!C1 的图片" in proc.stdout
