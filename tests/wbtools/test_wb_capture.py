"""Screenshot capture: what is copied, the messages, the saved picture, the clipboard."""
import pytest
import win32clipboard
from PIL import Image

from wbhelp import boxes


def clipboard_closed(host):
    return host.app().clipboard.open is False


def test_single_cell_takes_every_shape_and_saves_a_png(cmds, host, tmp_path):
    ws = host.app().ActiveSheet
    for i in range(3):
        ws.Shapes.AddShape(1, 10 + 60 * i, 10, 50, 30)
    ws.Range("B3").Select()
    host.answer("CreateFileDialog", str(tmp_path / "shot"))
    cmds.capture(None)
    path = tmp_path / "shot.png"
    assert boxes(host) == ["您没选择任务图表，因此截取整个sheet3个图表。", f"图片已保存到：{path}"]
    assert host.app().Selection.Count == 3  # all shapes left selected
    with Image.open(path) as img:
        assert img.format == "PNG" and img.width > 0
    (dialog,) = host.records("CreateFileDialog")
    assert dialog["bFileOpen"] == 1 and dialog["defExt"] == ".png" and dialog["flags"] == 0
    assert dialog["filter"] == "PNG files (*.png)|*.png|All Files (*.*)|*.*||"
    assert dialog["FileName"].startswith("excel截图") and len(dialog["FileName"]) == len("excel截图") + 14
    assert clipboard_closed(host)


@pytest.mark.parametrize("select, message", [
    (lambda ws: ws.Range("A1").Select(), "没有发现本页有图形可截"),
    (lambda ws: ws.Range("A:A").Select(), "没有发现本页有图形可截"),  # two "$": one cell
])
def test_single_cell_on_a_sheet_without_shapes(cmds, host, select, message):
    ws = host.app().ActiveSheet
    host.app().clipboard.put({8: b"old"})
    select(ws)
    cmds.capture(None)
    assert boxes(host) == [message] and host.app().clipboard.formats == {}
    assert clipboard_closed(host)


def test_block_of_cells_chart_area_and_drawing_objects(cmds, host, tmp_path):
    ws = host.app().ActiveSheet
    ws.Range("A1:C3").Value = [[1, 2, 3]] * 3
    ws.Range("A1:C3").Select()
    host.answer("CreateFileDialog", str(tmp_path / "cells.bmp"))
    cmds.capture(None)
    assert boxes(host) == [f"图片已保存到：{tmp_path / 'cells.bmp'}"]
    assert Image.open(tmp_path / "cells.bmp").format == "BMP"

    a, b = ws.Shapes.AddShape(1, 0, 0, 40, 40), ws.Shapes.AddShape(1, 50, 0, 40, 40)
    ws.Shapes.Range([a.Name, b.Name]).Select()
    host.answer("CreateFileDialog", None)  # cancelled: nothing written, nothing said
    cmds.capture(None)
    assert boxes(host)[-1] == "您选取了2个图表，开始截图"

    ws.ChartObjects().Add(0, 100, 200, 100).Activate()
    host.answer("CreateFileDialog", str(tmp_path / "chart.png"))
    cmds.capture(None)
    assert boxes(host)[-2:] == ["您选取一个图,正在开始截图", f"图片已保存到：{tmp_path / 'chart.png'}"]
    assert clipboard_closed(host)


def test_empty_clipboard_and_failed_save(cmds, host, tmp_path):
    ws = host.app().ActiveSheet
    ws.Range("A1:B2").Select()
    host.answer("clipboard", {})  # the copy places no picture
    cmds.capture(None)
    assert boxes(host) == ["剪贴板上没有图片。"] and clipboard_closed(host)
    missing = tmp_path / "no" / "such" / "x.png"
    host.answer("CreateFileDialog", str(missing))
    cmds.capture(None)
    assert boxes(host)[-1] == f"无法保存图片到文件 '{missing}'。"


def test_clipboard_is_closed_when_reading_it_fails(cmds, host):
    ws = host.app().ActiveSheet
    ws.Range("A1:B2").Select()
    win32clipboard.inject("GetClipboardData")
    with pytest.raises(Exception):
        cmds.capture(None)
    assert clipboard_closed(host)  # other programs can use it again
