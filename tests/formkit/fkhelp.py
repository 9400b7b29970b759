"""Helpers for the dialog tests."""
from tkwidgets import alive, button, errors, find, run, watch  # noqa: F401  (re-exported for the tests)


def opt(widget, name):
    """A widget option as Tcl writes it ("20", "0 10", "blue")."""
    return widget.tk.eval(f"{widget._w} cget -{name}")


def packed(widget):
    """The pack options of a widget as texts: {"side": "top", "pady": "0 15", ...}."""
    items = widget.tk.splitlist(widget.tk.eval(f"pack info {widget._w}"))
    return {str(items[i]).lstrip("-"): str(items[i + 1]) for i in range(0, len(items), 2)}
