"""Every dialog under real pointer and key events: 取消 and 确定 stay where they are and the
window keeps its size while 确定 draws its progress row, so a 取消 aimed at 取消 right after
确定 lands on it and nothing is written; Escape closes a dialog without writing."""
import pytest

from tkwidgets import alive, button, centre, click_at, dialog_keys, once_shown, open_dialog, until_closed, xdotool

# the screen -> the fixture that gives it
SCREENS = {"1366x768": "on_small_screen", "1920x1080": "xvfb"}


def rect(widget):
    return widget.winfo_rootx(), widget.winfo_rooty(), widget.winfo_width(), widget.winfo_height()


def overlap(a, b):
    (ax, ay, aw, ah), (bx, by, bw, bh) = a, b
    return ax < bx + bw and bx < ax + aw and ay < by + bh and by < ay + ah


def layout(d):
    return {"确定": rect(button(d, "确定")), "取消": rect(button(d, "取消")),
            "window": (d.dialog.winfo_width(), d.dialog.winfo_height())}


@pytest.mark.parametrize("screen", SCREENS)
@pytest.mark.parametrize("family, key", dialog_keys())
def test_cancel_clicked_right_after_ok_lands_on_cancel(request, host, screen, family, key):
    request.getfixturevalue(SCREENS[screen])
    cell = host.app().ActiveSheet.Range("B2")
    cell.Activate()
    d = open_dialog(family, key)
    ok, cancel = button(d, "确定"), button(d, "取消")

    def on_ok():  # whatever the rows hold (the formula of each dialog is tested with its rows)
        d.formula = "=1+1"
        d.insert_formula_and_close()

    ok.configure(command=on_ok)
    seen = {}
    draw = d.show_progress

    def drawn(*args):
        draw(*args)
        seen["after"] = layout(d)
        bar, label = d.progress_bar, d.progress_label
        seen["progress"] = [rect(w) for w in (label, bar) if w.winfo_ismapped()]
        seen["rows"] = [rect(r) for r in d.main_frame.pack_slaves() if r.winfo_ismapped() and r is not ok.master]
        seen["window"] = rect(d.dialog)
        click_at(*seen["aim"])  # where the user saw 取消, before the insertion is scheduled
        until_closed(d)

    d.show_progress = drawn

    def press():
        seen["before"] = layout(d)
        seen["aim"] = centre(cancel)
        click_at(*centre(ok))

    try:
        assert once_shown(d, press)
    finally:
        if alive(d):
            d.dialog.destroy()
    assert seen["after"] == seen["before"]
    # the progress shows at least its bar, inside the window, above the buttons, over no row
    wx, _, ww, _ = seen["window"]
    top = seen["before"]["取消"][1]
    assert seen["progress"] and all(wx <= x and x + w <= wx + ww and y + h <= top for x, y, w, h in seen["progress"])
    assert not [(p, r) for p in seen["progress"] for r in seen["rows"] if overlap(p, r)], seen
    assert cell.Formula in ("", None)


@pytest.mark.parametrize("family, key", dialog_keys())
def test_escape_closes_the_dialog_without_writing(xvfb, host, family, key):
    cell = host.app().ActiveSheet.Range("C3")
    cell.Activate()
    d = open_dialog(family, key)

    def press():
        d.dialog.focus_force()
        d.dialog.update()
        xdotool("key", "Escape")

    try:
        assert once_shown(d, press)
    finally:
        if alive(d):
            d.dialog.destroy()
    assert cell.Formula in ("", None)
