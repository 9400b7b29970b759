"""Helpers for the dialog tests."""
import tkinter as tk

from tkwidgets import find  # noqa: F401  (re-exported for the tests)


def alive(d):
    try:
        return bool(d.dialog.winfo_exists())
    except tk.TclError:
        return False




def button(d, text):
    from tkinter import ttk
    found = find(d.dialog, ttk.Button, text)
    assert len(found) == 1, f"{text!r}: {found}"
    return found[0]


def run(d, *steps, gap=50, limit=5000):
    """Runs the dialog's loop through show(); each step runs `gap` ms after the
    one before. A dialog still open after `limit` ms is destroyed and the
    function returns False; True when the dialog closed by itself."""
    state = {"timeout": False}
    pending = [d.dialog.after(gap * (i + 1), step) for i, step in enumerate(steps)]

    def watchdog():
        if alive(d):
            state["timeout"] = True
            d.dialog.destroy()

    pending.append(d.dialog.after(limit, watchdog))

    def cancel(event):
        # steps not yet run would fire later in another window's loop
        if event.widget is d.dialog:
            for p in pending:
                d.dialog.after_cancel(p)

    d.dialog.bind("<Destroy>", cancel, "+")
    d.show()
    return not state["timeout"]


def errors(script):
    return [(m["title"], m["text"]) for m in script.STATE.messages if m["kind"] == "tk.showerror"]


def opt(widget, name):
    """A widget option as Tcl writes it ("20", "0 10", "blue")."""
    return widget.tk.eval(f"{widget._w} cget -{name}")


def packed(widget):
    """The pack options of a widget as texts: {"side": "top", "pady": "0 15", ...}."""
    items = widget.tk.splitlist(widget.tk.eval(f"pack info {widget._w}"))
    return {str(items[i]).lstrip("-"): str(items[i + 1]) for i in range(0, len(items), 2)}
