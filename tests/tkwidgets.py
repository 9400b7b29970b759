"""Finding widgets in a Tk window, for the dialog tests."""
import tkinter as tk


def find(widget, cls=None, text=None):
    """Every descendant of `widget` of a widget class and/or with a text."""
    out = []
    for child in widget.winfo_children():
        ok = cls is None or isinstance(child, cls)
        if ok and text is not None:
            try:
                ok = str(child.cget("text")) == text
            except tk.TclError:
                ok = False
        if ok:
            out.append(child)
        out.extend(find(child, cls, text))
    return out
