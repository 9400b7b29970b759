"""Every dialog on a 1366x768 screen: each row fully visible in each state of the dialog
(rows shown and hidden by a choice, the searchable lists open), the window on screen
with room for a title bar above it and a taskbar below."""
from tkinter import ttk

import pytest

from tkwidgets import LIMIT, SMALL_SCREEN as SCREEN, TASKBAR, TITLE_BAR, alive, dialog_keys, open_dialog


def problems(d):
    """What is cut off: each row of the dialog that is not fully inside the window,
    squashed below the height it asks for, or a window that leaves the screen."""
    win = d.dialog
    win.update_idletasks()
    out = []
    wx, wy, ww, wh = win.winfo_rootx(), win.winfo_rooty(), win.winfo_width(), win.winfo_height()
    sw, sh = win.winfo_screenwidth(), win.winfo_screenheight()
    if (sw, sh) != SCREEN:
        return [f"screen is {sw}x{sh}"]
    if wx < 0 or wy < TITLE_BAR or wx + ww > sw or wy + wh > sh - TASKBAR:
        out.append(f"window {ww}x{wh}+{wx}+{wy} leaves the room between title bar and taskbar")
    for row in d.main_frame.pack_slaves():
        name = row.cget("text") if isinstance(row, ttk.LabelFrame) else row.winfo_class()
        if not row.winfo_ismapped():
            out.append(f"{name!r} not shown")
            continue
        x, y, w, h = row.winfo_rootx(), row.winfo_rooty(), row.winfo_width(), row.winfo_height()
        if h < row.winfo_reqheight() or w < min(row.winfo_reqwidth(), ww):
            out.append(f"{name!r} squashed: {w}x{h} of {row.winfo_reqwidth()}x{row.winfo_reqheight()}")
        if y < wy or y + h > wy + wh or x < wx or x + w > wx + ww:
            out.append(f"{name!r} at {w}x{h}+{x}+{y} outside the window {ww}x{wh}+{wx}+{wy}")
    return out


def states(d):
    """The choices that show or hide rows, each made as a user makes it: every option of
    each dropdown whose choice changes the rows shown (the size-mode rows)."""
    out = [("opened", lambda: None)]
    for box in [b for b in _all(d.dialog) if isinstance(b, ttk.Combobox)]:
        values = list(box.cget("values"))
        if "自定义大小" not in values:
            continue
        for i, shown in enumerate(values + values[:1]):   # and back to the first again
            def choose(box=box, i=i % len(values)):
                box.current(i)
                box.event_generate("<<ComboboxSelected>>")
            out.append((shown, choose))
    out.append(("progress", lambda: d.show_progress("正在处理...")))
    return out


def _all(widget):
    for child in widget.winfo_children():
        yield child
        yield from _all(child)


def check_states(d, limit=LIMIT):
    """Runs the dialog's loop; makes each state's choice and waits (up to `limit` ms) for
    its rows to be fully visible. Returns {state: (problems left, rows shown, window size)}."""
    todo = states(d)
    seen = {}
    clock = lambda: d.dialog.tk.call("clock", "milliseconds")  # noqa: E731

    def step():
        if not alive(d):
            return
        if not todo:
            d.dialog.destroy()
            return
        name, choose = todo[0]
        choose()
        begin = clock()

        def look():
            if not alive(d):
                return
            found = problems(d)
            if not found or clock() - begin > limit:
                rows = tuple(str(r) for r in d.main_frame.pack_slaves())
                seen[f"{len(seen)}: {name}"] = (found, rows, (d.dialog.winfo_width(), d.dialog.winfo_height()))
                todo.pop(0)
                d.dialog.after(1, step)
            else:
                d.dialog.after(20, look)

        d.dialog.after(20, look)

    d.dialog.after(10, step)
    d.show()
    return seen


@pytest.mark.parametrize("family, key", dialog_keys())
def test_every_row_is_visible_on_a_1366x768_screen(on_small_screen, host, family, key):
    d = open_dialog(family, key)
    try:
        seen = check_states(d)
    finally:
        if alive(d):
            d.dialog.destroy()
    assert seen and {state: found for state, (found, _, _) in seen.items() if found} == {}
    # the window grows when rows appear and shrinks back when they go: the same rows,
    # the same size, whichever way the dialog came to show them
    sizes = {}
    for found, rows, size in seen.values():
        sizes.setdefault(rows, set()).add(size)
    assert all(len(s) == 1 for s in sizes.values()), sizes
