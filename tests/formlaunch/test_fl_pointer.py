"""Every dialog under real pointer and key events: 取消 and 确定 stay where they are and the
window keeps its size while 确定 draws its progress row, so a 取消 aimed at 取消 right after
确定 lands on it and nothing is written; Escape closes a dialog without writing, also right
after 确定, and while a list is open it closes the list only; Tab reaches 确定 and 取消."""
import pytest

from tkwidgets import (alive, button, centre, click_at, dialog_keys, find, once_shown, open_dialog, tab_stops, until,
                       until_closed, xdotool)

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


def closed_unwritten(host, family, key, play):
    """Opens the dialog over an empty active cell; once it shows, `play(d)` makes the user's
    events. The dialog must have closed by itself and left the cell empty."""
    cell = host.app().ActiveSheet.Range("C3")
    cell.Activate()
    d = open_dialog(family, key)
    try:
        assert once_shown(d, lambda: play(d))
    finally:
        if alive(d):
            d.dialog.destroy()
    assert cell.Formula in ("", None)


def focused(d):
    """The keyboard's focus on the dialog's window, as a click on it gives."""
    d.dialog.focus_force()
    d.dialog.update()


@pytest.mark.parametrize("family, key", dialog_keys())
def test_escape_closes_the_dialog_without_writing(xvfb, host, family, key):
    def play(d):
        focused(d)
        xdotool("key", "Escape")

    closed_unwritten(host, family, key, play)


@pytest.mark.parametrize("family, key", dialog_keys())
def test_escape_right_after_ok_writes_nothing(xvfb, host, family, key):
    """Escape while 确定 draws its progress row: the insertion waiting is cancelled with the
    window, and no cell is written."""
    def play(d):
        ok = button(d, "确定")

        def on_ok():
            d.formula = "=1+1"
            d.insert_formula_and_close()

        ok.configure(command=on_ok)
        draw = d.show_progress

        def drawn(*args):
            draw(*args)
            xdotool("key", "Escape")
            until_closed(d)

        d.show_progress = drawn
        focused(d)
        click_at(*centre(ok))

    closed_unwritten(host, family, key, play)


@pytest.mark.parametrize("family, key", dialog_keys())
def test_tab_reaches_ok_and_cancel_and_space_presses_cancel(xvfb, host, family, key):
    """From the window, Tab goes through the rows to 确定 and 取消 (no row keeps it, and it
    never lands on a list that hides as the focus leaves its row); Return and the keypad's
    Enter in a field or on a button (确定 included) do nothing; Space on the focused 取消
    closes the window, and nothing is written."""
    seen = {}

    def enter(path):  # in a field or on a button: nothing happens
        if seen["d"].dialog.tk.call("winfo", "class", path) in ("TEntry", "TButton"):
            xdotool("key", "Return", "KP_Enter")

    def play(d):
        seen["d"] = d
        ok, cancel = seen["buttons"] = str(button(d, "确定")), str(button(d, "取消"))
        focused(d)
        stops = seen["stops"] = tab_stops(d, ok, cancel, enter)
        seen["classes"] = [str(d.dialog.tk.call("winfo", "class", p)) for p in stops]
        if stops and stops[-1] == cancel:
            xdotool("key", "space")
            until_closed(d)

    closed_unwritten(host, family, key, play)
    (ok, cancel), stops, classes = seen["buttons"], seen["stops"], seen["classes"]
    assert ok in stops and stops[-1] == cancel, stops
    assert "Listbox" not in classes, list(zip(stops, classes))


def _viewable(d, path):
    tcl = d.dialog.tk
    return bool(int(tcl.call("winfo", "exists", path))) and bool(int(tcl.call("winfo", "viewable", path)))


# (family, key, the row's key or None for the first dropdown): a searchable row's list
# shows while its field has the focus; a dropdown's list once it is clicked open
LISTS = [("chart", "map", "map_type"), ("tool", "quote_minute", "symbol"), ("chart", "geo", None), ("chart", "kchart", None)]


@pytest.mark.parametrize("family, key, row", LISTS)
def test_escape_with_a_list_open_closes_the_list_only(xvfb, host, family, key, row):
    """Escape while a row's list is open closes that list and leaves the window as it was;
    the next Escape closes the window, and nothing is written. Typing into a search field
    whose list was closed so shows the list again."""
    from tkinter import ttk
    seen = []

    def play(d):
        focused(d)
        if row is not None:
            [field] = find(d.controls[row], ttk.Entry)
            [frame] = [w for w in find(d.controls[row], ttk.Frame)
                       if any(c.winfo_class() == "Listbox" for c in find(w, None))]
            shown = lambda: _viewable(d, str(frame))  # noqa: E731
            click_at(*centre(field))
        else:
            box = next(w for w in find(d.dialog, ttk.Combobox) if w.winfo_viewable())
            shown = lambda: _viewable(d, f"{box}.popdown")  # noqa: E731
            click_at(box.winfo_rootx() + box.winfo_width() - 8, box.winfo_rooty() + box.winfo_height() // 2)
        seen.append(until(d, shown))
        for again in ([False, True] if row is not None else [False]):
            if again:
                xdotool("type", "a")
                seen.append(until(d, shown))
            xdotool("key", "Escape")
            seen.append(until(d, lambda: not shown()) and alive(d))
        xdotool("key", "Escape")
        until_closed(d)

    closed_unwritten(host, family, key, play)
    assert seen == [True] * (4 if row is not None else 2)
