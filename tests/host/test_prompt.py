"""Pickers with no scripted answer ask a person through a small Tk prompt."""
import pytest

from vantorhost import script


def _answer_prompt(root, text):
    def fill():
        dialogs = [w for w in root.winfo_children() if hasattr(w, "entry") and hasattr(w, "ok")]
        if not dialogs:
            root.after(50, fill)
            return
        dialogs[0].entry.insert(0, text)
        dialogs[0].ok()
    root.after(50, fill)


@pytest.mark.parametrize("typed, expected", [("B2:C3", "$B$2:$C$3"), ("", False)])
def test_input_box_asks_a_person(xvfb, typed, expected):
    import tkinter as tk
    app = script.reset()
    script.STATE.interactive = True
    root = tk.Tk()
    try:
        _answer_prompt(root, typed)
        picked = app.InputBox("请框选数据区域", "选择区域", Type=8)
        assert (picked.Address if picked is not False else picked) == expected
    finally:
        root.destroy()
