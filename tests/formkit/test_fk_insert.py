"""Formula insertion into the active cell and example-data sheets."""
from tkinter import ttk

import pytest

from fkhelp import alive, button, errors, find, run


def formula_dialog(dialogs, formula, array=False):
    d = dialogs()
    d.make_entry("第一步：", "a", "x")
    d.next_formula = formula

    def on_ok():
        d.formula = d.next_formula
        d.is_return_array = array
        d.insert_formula_and_close()

    d.make_buttons(on_ok)
    return d


def active(host):
    app = host.app()
    return app.ActiveCell


@pytest.mark.parametrize("array", [False, True])
def test_insertion_into_the_active_cell(dialogs, host, array):
    host.app().ActiveSheet.Range("C5").Activate()
    d = formula_dialog(dialogs, '=vc_Bar($A$1:$C$4, "x", "y")', array)
    seen = []
    closed = run(d, button(d, "确定").invoke,
                 lambda: seen.append((alive(d), d.progress_label.cget("text"))), gap=30)
    assert closed and not alive(d)
    assert seen == [(True, "正在处理...")]
    cell = host.app().ActiveSheet.Range("C5")
    assert cell.Formula == '=vc_Bar($A$1:$C$4, "x", "y")'
    assert bool(cell.HasArray) is array
    assert errors(host) == []


def test_insertion_goes_to_the_cell_active_when_it_runs(dialogs, host):
    app = host.app()
    d = formula_dialog(dialogs, "=1+1")
    other = app.Sheets.Add(After=app.ActiveSheet)
    other.Name = "结果"
    app.Sheets.Item("Sheet1").Activate()

    def switch():
        other.Range("B2").Activate()

    assert run(d, button(d, "确定").invoke, switch, gap=20)
    assert other.Range("B2").Formula == "=1+1" and app.Sheets.Item("Sheet1").Range("A1").Formula == ""


def test_ok_is_disabled_while_an_insertion_is_pending(dialogs, host):
    d = formula_dialog(dialogs, "=1+2")
    ok = button(d, "确定")
    seen = []

    def twice():
        ok.invoke()
        seen.append(ok.instate(["disabled"]))
        ok.invoke()                      # ignored: the button is disabled
        d.insert_formula_and_close()     # a second request while pending does nothing
        seen.append(len(find(d.dialog, ttk.Progressbar)))

    assert run(d, twice)
    assert seen == [True, 1]
    assert active(host).Formula == "=1+2"


def test_a_refused_formula_keeps_the_dialog_open(dialogs, host):
    d = formula_dialog(dialogs, '=vc_Bar("unclosed)')
    ok = button(d, "确定")
    state = {}

    def after_failure():
        state["open"] = alive(d)
        state["progress"] = d.progress_frame.winfo_exists()
        state["ok"] = ok.instate(["!disabled"])
        state["value"] = d.variables["a"].get()
        d.next_formula = '=vc_Bar("closed")'      # the user corrects an input and presses OK again
        ok.invoke()

    assert run(d, ok.invoke, after_failure, gap=300)
    assert state == {"open": True, "progress": False, "ok": True, "value": "x"}
    # no row of the dialog holds a typed formula: the formula itself is named
    assert errors(host) == [("错误", '插入公式失败：电子表格程序不接受公式 =vc_Bar("unclosed)（它的原话：We found a '
                                     'problem with this formula.）：请检查各行填写的内容后再按确定')]
    assert active(host).Formula == '=vc_Bar("closed")'


def test_no_active_cell_reports_and_stays_open(dialogs, host, monkeypatch):
    import xloil
    monkeypatch.setattr(xloil, "active_cell", lambda: None)
    d = formula_dialog(dialogs, "=1")
    assert not run(d, button(d, "确定").invoke, limit=800)
    assert errors(host)[0][1] == "插入公式失败：没有选中的单元格：请先在工作表中选中要写入公式的单元格，再按确定"


def sample(n):
    return [["词语", "频次"]] + [[f"词{i}", i * 10] for i in range(1, n)]


def test_example_sheet_written_bold_fitted_and_active(dialogs, host):
    app = host.app()
    d = dialogs()
    d.make_buttons(lambda: None)
    assert run(d, lambda: d.create_example_data_sheet("词云示例", sample(11)))
    ws = app.ActiveSheet
    assert ws.Name == "词云示例"
    values = [[ws.Cells(r, c).Value for c in (1, 2)] for r in range(1, 12)]
    assert values[0] == ["词语", "频次"] and values[1] == ["词1", 10] and values[10] == ["词10", 100]
    assert ws.Range("A12").Value is None and ws.Range("C1").Value is None
    assert ws.Range("A1").Font.Bold and ws.Range("B1").Font.Bold and not ws.Range("A2").Font.Bold
    assert ws.Columns(1).ColumnWidth != ws.StandardWidth or ws.Columns(2).ColumnWidth != ws.StandardWidth
    assert app.ActiveCell.Address == "$C$1"
    assert not alive(d) and errors(host) == []


def test_example_sheet_with_a_header_only(dialogs, host):
    d = dialogs()
    assert run(d, lambda: d.create_example_data_sheet("表头", [["日期", "名称", "数值"]]))
    ws = host.app().ActiveSheet
    assert [ws.Cells(1, c).Value for c in (1, 2, 3)] == ["日期", "名称", "数值"] and ws.Range("C1").Font.Bold
    assert host.app().ActiveCell.Address == "$D$1"


def test_empty_example_table_reports_and_stays_open(dialogs, host):
    d = dialogs()
    d.create_example_data_sheet("空表", [])
    assert alive(d)
    assert host.app().ActiveSheet.Name == "空表"
    (title, text), = errors(host)
    assert title == "错误" and text.startswith("创建示例数据失败: ")


def test_failing_sheet_creation_reports_and_stays_open(fk, dialogs, host, monkeypatch):
    def refuse(name):
        raise RuntimeError("no new sheet")

    monkeypatch.setattr(fk, "create_sheet", refuse)
    d = dialogs()
    d.create_example_data_sheet("已存在", sample(3))
    assert alive(d)
    assert errors(host)[0][1].startswith("创建示例数据失败: ")


class Name(str):
    pass


@pytest.mark.parametrize("name, data", [
    (Name("x"), [["a"]]),
    (None, [["a"]]),
    ("x", (("a",),)),
    ("x", None),
])
def test_example_sheet_argument_types(dialogs, host, name, data):
    d = dialogs()
    sheets = host.app().Sheets.Count
    with pytest.raises(TypeError):
        d.create_example_data_sheet(name, data)
    assert host.app().Sheets.Count == sheets and errors(host) == [] and alive(d)


@pytest.mark.parametrize("close", ["cancel", "destroy"])
def test_closing_with_an_insertion_pending_leaves_no_call_behind(dialogs, host, close):
    d = formula_dialog(dialogs, "=1")
    button(d, "确定").invoke()  # the insertion waits 100 ms, the bar runs
    assert d.dialog.tk.call("after", "info")
    (button(d, "取消").invoke if close == "cancel" else d.dialog.destroy)()
    # nothing of this window is left to fire in the next dialog's event loop
    assert d.dialog.tk.call("after", "info") == ""
    assert host.app().ActiveCell.Formula in (None, "")


def click(widget):
    """A click on a button, queued: it runs when the window next handles its events."""
    for event in ("<ButtonPress-1>", "<ButtonRelease-1>"):
        widget.event_generate(event, x=3, y=3, when="tail")


CLOSERS = {
    "取消": lambda d: click(button(d, "取消")),
    # the window's close button: the toolkit's default for it destroys the window
    "close button": lambda d: d.dialog.after(0, d.dialog.destroy),
}


@pytest.mark.parametrize("close", CLOSERS)
def test_a_cancel_waiting_when_ok_is_pressed_stands(dialogs, host, close):
    # a quick hand (or a slow machine): 取消 or the close button is clicked, and OK is
    # pressed before that click is handled; OK's progress row handles it
    sheet = host.app().ActiveSheet
    sheet.Range("D1").Activate()
    d = formula_dialog(dialogs, '=vc_WordCloud($A$1:$B$4, "词语", "权重", "词云图")')

    def quick_hand():
        CLOSERS[close](d)
        button(d, "确定").invoke()

    assert run(d, quick_hand) and not alive(d)
    # the next dialog, cancelled over a cell that holds the user's data, later than an
    # insertion would have run
    sheet.Range("F9").Value = "用户的数据"
    sheet.Range("F9").Activate()
    e = formula_dialog(dialogs, "=1")
    assert run(e, button(e, "取消").invoke, gap=150)
    assert sheet.Range("D1").Formula in (None, "") and sheet.Range("F9").Formula == "用户的数据"
    assert errors(host) == []
    assert d.dialog.tk.call("after", "info") == ""


def test_a_searchable_dropdown_leaves_no_call_behind(dialogs):
    d = dialogs()
    frame = d.make_searchable_dropdown("列", "c", ["a", "b"])
    entry = find(frame, ttk.Entry)[0]
    entry.event_generate("<FocusOut>")
    d.dialog.destroy()
    assert d.dialog.tk.call("after", "info") == ""
