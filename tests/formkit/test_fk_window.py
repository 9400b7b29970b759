"""The dialog window: size, placement, fixed rows, progress row and closing."""
import inspect
import tkinter as tk
from tkinter import ttk

import pytest

from fkhelp import alive, button, find, opt, packed, run, watch


def test_module_names_and_class_shape(fk):
    import numpy
    import win32com
    import xloil
    from vantorpy.utils import create_sheet

    assert fk.np is numpy and fk.tk is tk and fk.ttk is ttk and fk.messagebox is tk.messagebox
    assert fk.win32com is win32com and fk.xlo is xloil and fk.create_sheet is create_sheet
    B = fk.ChartDialogBase
    assert B.__bases__ == (object,) and B.__doc__ == "图表对话框基类，提供通用功能"
    assert [k for k in B.__dict__ if not k.startswith("__")][:6] == [
        "add_utility_buttons", "make_buttons", "show_progress", "hide_progress", "center_window",
        "make_range_selector"]
    assert list(B.__dict__)[-4:-2] == ["_do_insert_formula", "create_example_data_sheet"]
    assert str(inspect.signature(B.__init__)) == "(self, title, width_ratio=0.5, height_ratio=0.5)"
    assert str(inspect.signature(B.show_progress)) == "(self, message='正在处理中...')"
    assert str(inspect.signature(B.make_combo)) == (
        "(self, label_text, var_name, options, default_value=None, callback=None)")
    assert B.show.__doc__ == "显示对话框" and B.center_window.__doc__ == "居中显示窗口"
    assert B.make_buttons.__doc__.startswith("创建确定和取消按钮") and "on_ok: 确定按钮回调函数" in B.make_buttons.__doc__
    assert B.insert_formula_and_close.__doc__ == "插入公式到当前单元格，并关闭对话框（带进度提示）"
    assert issubclass(fk.PasswordEntry, ttk.Entry)


def test_fields_after_construction(dialogs):
    d = dialogs("标题", 0.3, 0.5)
    assert isinstance(d.dialog, tk.Tk) and d.dialog.title() == "标题"
    assert isinstance(d.main_frame, ttk.Frame) and opt(d.main_frame, "padding") == "20"
    assert packed(d.main_frame)["fill"] == "both" and packed(d.main_frame)["expand"] == "1"
    assert (d.variables, d.controls, d.formula, d.is_return_array) == ({}, {}, "", False)
    assert list(vars(d))[:6] == ["dialog", "main_frame", "variables", "controls", "formula", "is_return_array"]
    assert not hasattr(d, "progress_frame")
    assert d.dialog.resizable() == (True, True)


@pytest.mark.parametrize("ratios, size, corner", [
    ((0.3, 0.5), (576, 540), (672, 270)),
    ((), (960, 540), (480, 270)),
    ((1.5, 2), (1920, 1000), (0, 32)),     # room left for a title bar and a taskbar
])
def test_size_and_centre_on_1920x1080(dialogs, ratios, size, corner):
    d = dialogs("尺寸", *ratios)
    d.center_window()
    d.dialog.update()
    assert (d.dialog.winfo_width(), d.dialog.winfo_height()) == size
    placed = watch(d, lambda: (d.dialog.winfo_x(), d.dialog.winfo_y()), lambda xy: xy == corner)
    assert placed == corner


def test_zero_ratio_gives_the_minimum(dialogs):
    probe = tk.Tk()
    probe.update_idletasks()
    req = (probe.winfo_reqwidth(), probe.winfo_reqheight())
    probe.destroy()
    d = dialogs("最小", 0, 0)
    d.dialog.update_idletasks()
    assert d.dialog.geometry().split("+")[0] == f"{int(req[0] * 1.2)}x{int(req[1] * 1.2)}"


@pytest.mark.parametrize("screen, ratios, size", [
    ((1920, 1440), (0.5, 0.7), "960x1007"),   # 1440 * 0.7 falls just short of 1008
    ((1366, 768), (0.3, 0.5), "409x384"),
])
def test_products_are_cut_not_rounded(dialogs, monkeypatch, screen, ratios, size):
    monkeypatch.setattr(tk.Misc, "winfo_screenwidth", lambda self: screen[0])
    monkeypatch.setattr(tk.Misc, "winfo_screenheight", lambda self: screen[1])
    d = dialogs("屏幕", *ratios)
    d.dialog.update_idletasks()
    assert d.dialog.geometry().split("+")[0] == size


@pytest.mark.parametrize("ratio, error", [
    (float("nan"), ValueError),
    (float("inf"), OverflowError),
    ("0.5", ValueError),          # a text is no ratio
])
def test_a_ratio_that_is_no_finite_number_is_an_error(dialogs, monkeypatch, ratio, error):
    made = []

    class Recorded(tk.Tk):
        def __init__(self, *a, **k):
            super().__init__(*a, **k)
            made.append(self)

    monkeypatch.setattr(tk, "Tk", Recorded)
    try:
        with pytest.raises(error):
            dialogs("比例", ratio, 0.5)
        with pytest.raises(error):
            dialogs("比例", 0.5, ratio)
        # the failed constructor takes its window with it
        assert len(made) == 2 and not any(_exists(m) for m in made)
    finally:
        for m in made:
            if _exists(m):
                m.destroy()


def _exists(w):
    try:
        return bool(w.winfo_exists())
    except tk.TclError:
        return False


def test_huge_ratio_gives_the_full_screen(dialogs):
    # less the room of a title bar (32) and a taskbar (48)
    d = dialogs("全屏", 10**30, 1e300)
    d.dialog.update_idletasks()
    assert d.dialog.geometry().split("+")[0] == "1920x1000"


def test_odd_width_is_halved_down(dialogs):
    d = dialogs("奇数", 577 / 1920, 0.5)
    d.center_window()
    assert d.dialog.geometry() == "577x540+672+270"


def test_small_rows_keep_the_window_size(dialogs):
    d = dialogs("固定", 0.3, 0.5)
    d.center_window()
    d.make_entry("第一步：", "a")
    d.make_buttons(lambda: None)
    d.center_window()
    d.dialog.update()
    assert (d.dialog.winfo_width(), d.dialog.winfo_height()) == (576, 540)


def test_many_rows_never_cut_off_ok_and_cancel(dialogs):
    d = dialogs("很多行", 0.3, 0.3)
    d.center_window()
    for i in range(14):
        d.make_entry(f"第{i + 1}步：", f"k{i}")
    d.make_buttons(lambda: None)
    # the window grows to its rows after it is shown: wait for that, up to a deadline
    seen = watch(d, lambda: [(b.winfo_rooty() + b.winfo_height(), b.winfo_ismapped())
                             for b in (button(d, "确定"), button(d, "取消"))]
                 + [d.dialog.winfo_rooty() + d.dialog.winfo_height(), d.dialog.winfo_height()],
                 lambda v: v[0][1] and v[1][1] and v[3] > 324 and v[0][0] <= v[2] and v[1][0] <= v[2])
    (ok_bottom, ok_mapped), (cancel_bottom, cancel_mapped), win_bottom, height = seen
    assert ok_mapped and cancel_mapped
    assert ok_bottom <= win_bottom and cancel_bottom <= win_bottom
    assert 324 < height <= 1080


def test_button_row_stays_at_the_bottom_below_later_rows(dialogs):
    d = dialogs()
    d.make_entry("第一步：", "a")
    d.make_buttons(lambda: None)
    d.make_entry("第二步：", "b")
    d.dialog.update()
    ok_row = button(d, "确定").master
    assert packed(ok_row)["side"] == "bottom" and packed(ok_row)["pady"] == "20 0"
    ys = [d.controls["a"].winfo_y(), d.controls["b"].winfo_y(), ok_row.winfo_y()]
    assert ys == sorted(ys)
    ok, cancel = button(d, "确定"), button(d, "取消")
    assert cancel.winfo_x() < ok.winfo_x()


def test_cancel_and_close_button_end_show_without_writing(dialogs, host):
    d = dialogs()
    called = []
    d.make_buttons(lambda: called.append("ok"))
    assert run(d, button(d, "取消").invoke)
    assert not alive(d) and called == []
    assert host.app().ActiveSheet.Range("A1").Formula == ""
    # no close handler of its own: the window's close button destroys it
    d2 = dialogs()
    d2.make_buttons(lambda: None)
    handler = d2.dialog.protocol("WM_DELETE_WINDOW")
    assert handler.endswith("destroy")  # the toolkit's own handler
    assert run(d2, lambda: d2.dialog.tk.eval(handler)) and not alive(d2)


def test_ok_calls_its_command(dialogs):
    d = dialogs()
    called = []
    d.make_buttons(lambda: called.append("ok"))
    button(d, "确定").invoke()
    assert called == ["ok"] and alive(d)


def test_help_link_and_example_button(dialogs, host):
    d = dialogs()
    pressed = []
    d.add_utility_buttons("使用教程", "https://example.org/docs?a=1&b=图表", "示例数据", lambda: pressed.append(1))
    d.make_buttons(lambda: None)
    d.dialog.update()
    link = find(d.dialog, ttk.Label, "使用教程")[0]
    assert opt(link, "foreground") == "blue" and opt(link, "cursor") == "hand2"
    row = link.master
    assert row.master is d.main_frame and packed(row)["pady"] == "0 10"
    example = button(d, "示例数据")
    assert example.master is row and example.winfo_x() < link.winfo_x()
    link.event_generate("<Button-1>", x=2, y=2)
    d.dialog.update()
    assert host.STATE.browser == ["https://example.org/docs?a=1&b=图表"]
    example.invoke()
    assert pressed == [1] and alive(d)


def test_progress_rows(dialogs):
    d = dialogs()
    d.hide_progress()  # nothing shown yet: nothing happens
    d.make_entry("第一步：", "a")
    # no OK/Cancel row: a row of its own below the others, gone again with the window's extra room
    d.center_window()
    d.dialog.update()
    opened = d.dialog.geometry()
    d.show_progress()
    first = d.progress_frame
    assert d.progress_label.cget("text") == "正在处理中..."
    assert opt(d.progress_bar, "mode") == "indeterminate" and opt(d.progress_bar, "length") == "200"
    assert first.winfo_ismapped() and first.winfo_y() > d.controls["a"].winfo_y()
    d.show_progress("第二个")  # one progress row at a time
    second = d.progress_frame
    assert second is not first and not first.winfo_exists() and d.progress_label.cget("text") == "第二个"
    d.hide_progress()
    d.dialog.update()
    assert not second.winfo_exists() and d.dialog.geometry() == opened
    assert d.progress_frame is second  # the fields keep the removed row
    d.hide_progress()  # a second call on the removed row stays quiet


@pytest.mark.parametrize("ratio, message, label", [
    (0.3, "正在处理...", True),
    (0.01, "正在处理...", True),
    (0.01, "正在处理" + "一个很长的任务" * 5, False),
], ids=["wide", "narrow", "longer than the window"])
def test_progress_is_drawn_above_the_buttons(dialogs, ratio, message, label):
    # in the gap kept above the OK/Cancel row: no row moves, the window keeps its size, the
    # buttons their places; a label wider than the window leaves the bar alone
    d = dialogs("进度", ratio, 0.3)
    d.make_entry("第一步：", "a")
    d.make_buttons(lambda: None)
    d.center_window()
    ok, cancel = button(d, "确定"), button(d, "取消")

    def places():
        return [(w.winfo_rootx(), w.winfo_rooty(), w.winfo_width(), w.winfo_height())
                for w in (d.dialog, d.controls["a"], ok, cancel)]

    seen = {}

    def step():
        seen["before"] = places()
        d.show_progress(message)
        d.dialog.update()
        seen["after"] = places()
        seen["parts"] = [(bool(w.winfo_ismapped()), w.winfo_rootx(), w.winfo_rooty(), w.winfo_width(),
                          w.winfo_height()) for w in (d.progress_label, d.progress_bar)]

    run(d, step, d.dialog.destroy)
    assert seen["after"] == seen["before"]
    (wx, _, ww, _), (_, ry, _, rh), (_, by, _, _) = seen["before"][0], seen["before"][1], seen["before"][3]
    assert [shown for shown, *_ in seen["parts"]] == [label, True]
    for shown, x, y, w, h in seen["parts"]:
        assert not shown or (wx <= x and x + w <= wx + ww and ry + rh <= y and y + h <= by)


def test_variables_belong_to_the_dialogs_own_window(dialogs):
    other = tk.Tk()  # an earlier root window of the same thread
    try:
        tk._default_root = other
        d = dialogs()
        d.make_entry("第一步：", "a", "x")
        d.make_checkbox("勾选", "c")
        d.make_range_selector("区域", "r")
        for var in d.variables.values():
            assert var._root is d.dialog
        other.destroy()
        assert d.variables["a"].get() == "x"
    finally:
        if other.winfo_exists() if tk._default_root is other else False:
            other.destroy()
