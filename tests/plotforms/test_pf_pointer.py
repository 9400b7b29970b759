"""Chart dialogs filled as a user fills them, under real pointer and key events: a 取消 or
an Escape right after 确定 cancels the insertion; a formula the spreadsheet refuses is
said in one sentence naming the row, and the window is left as it was."""
import pytest

from pfhelp import ALL, pick, write_sample
from tkwidgets import alive, button, centre, click_at, errors, once_shown, until_closed, xdotool

CASES = {c.key: c for c in ALL}


def filled(pf, host, case):
    write_sample(pf, host, case)
    d = getattr(pf, case.cls)()
    for key, address in case.picks.items():
        pick(d, key, address, host)
    for key, value in case.settings.items():
        d.variables[key].set(value)
    return d


def cancel_right_after_ok(d, how):
    """Clicks 确定, then, as soon as its progress row is drawn, cancels the way `how` says."""
    aim = {}
    draw = d.show_progress

    def drawn(*args):
        draw(*args)
        if how == "取消":
            click_at(*aim["取消"])
        else:
            xdotool("key", "Escape")
        until_closed(d)  # handled before the insertion is scheduled

    d.show_progress = drawn

    def press():
        aim["取消"] = centre(button(d, "取消"))
        d.dialog.focus_force()
        d.dialog.update()
        click_at(*centre(button(d, "确定")))

    return once_shown(d, press)


@pytest.mark.parametrize("how", ["取消", "Escape"])
@pytest.mark.parametrize("key", ["wordcloud", "sankey", "scatter3d", "network", "kchart"])
def test_a_cancel_right_after_ok_writes_nothing(on_small_screen, pf, host, key, how):
    d = filled(pf, host, CASES[key])
    cell = host.app().ActiveCell
    try:
        assert cancel_right_after_ok(d, how)
    finally:
        if alive(d):
            d.dialog.destroy()
    assert cell.Formula in ("", None) and errors(host) == []


REFUSED = "（它的原话：We found a problem with this formula.）：请改正这个公式，或去掉开头的“=”按文字写入"


@pytest.mark.parametrize("key, rows, said", [
    ("sankey", {"title": '=D1:D3&"年"'},
     '插入公式失败：电子表格程序不接受“第六步：图表标题（可选）”中填写的公式 =D1:D3&"年"' + REFUSED),
    ("wordcloud", {"chart_title": "=A1:A3&B1"},
     "插入公式失败：电子表格程序不接受“第四步：图表标题（可选）”中填写的公式 =A1:A3&B1" + REFUSED),
    ("waterfall", {"chart_title": '=A2:A3&"年"'},
     '插入公式失败：电子表格程序不接受“第四步：图表标题（可选）”中填写的公式 =A2:A3&"年"' + REFUSED),
])
def test_a_refused_formula_names_its_row_and_leaves_the_window_as_it_was(xvfb, pf, host, key, rows, said):
    d = filled(pf, host, CASES[key])
    for name, value in rows.items():
        d.variables[name].set(value)
    cell = host.app().ActiveCell
    seen = {}

    def layout():
        return [(w.winfo_rootx(), w.winfo_rooty(), w.winfo_width(), w.winfo_height())
                for w in (d.dialog, button(d, "确定"), button(d, "取消"))]

    def press():
        seen["before"] = layout()
        click_at(*centre(button(d, "确定")))
        watch_box()

    def watch_box():  # until the box was shown and OK may be pressed again
        if errors(host) and button(d, "确定").instate(["!disabled"]):
            seen["after"] = layout()
            seen["progress"] = d.progress_frame.winfo_exists()
            d.dialog.destroy()
        else:
            d.dialog.after(20, watch_box)

    try:
        assert once_shown(d, press)
    finally:
        if alive(d):
            d.dialog.destroy()
    assert errors(host) == [("错误", said)]
    assert seen["after"] == seen["before"] and not seen["progress"]
    assert cell.Formula in ("", None)
