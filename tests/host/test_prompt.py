"""Pickers with no scripted answer ask a person through a small Tk prompt."""
import pytest

from vantorhost import script


def _on_prompt(root, act):
    """Run act(prompt) once the stand-in's prompt is open under `root`."""
    def look():
        dialogs = [w for w in root.winfo_children() if hasattr(w, "entry") and hasattr(w, "ok")]
        if not dialogs:
            root.after(50, look)
            return
        act(dialogs[0])
    root.after(50, look)


def _answer_prompt(root, text):
    def fill(box):
        box.entry.insert(0, text)
        box.ok()
    _on_prompt(root, fill)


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


@pytest.mark.parametrize("typed, expected", [
    ("A1：B4", "$A$1:$B$4"),       # the colon as a Chinese input method types it
    ("Ａ１：Ｃ３", "$A$1:$C$3"),     # letters and digits too
    ("Sheet1！B2：B5", "$B$2:$B$5"),
])
def test_a_range_typed_with_full_width_forms_is_read(xvfb, typed, expected):
    """Typed into the prompt key by key, the keys made by the X server."""
    import tkinter as tk

    from tkwidgets import LIMIT, KeyTyper, xdotool
    app = script.reset()
    script.STATE.interactive = True
    root = tk.Tk()

    def type_in(box):
        box.entry.focus_force()
        box.update()
        typer = KeyTyper(box.entry, typed)
        deadline = box.tk.call("clock", "milliseconds") + LIMIT

        def next_key():
            if typer.step() or box.tk.call("clock", "milliseconds") >= deadline:
                xdotool("key", "Return")
            else:
                box.after(20, next_key)
        next_key()

    try:
        _on_prompt(root, type_in)
        picked = app.InputBox("请框选数据区域", "选择区域", Type=8)
        assert picked is not False and picked.Address == expected
    finally:
        root.destroy()


def _read_prompt(root, seen):
    """Keep the prompt's title, texts and button texts in `seen`, then cancel it."""
    def read(box):
        seen["title"] = box.title()
        found = []

        def walk(widget):
            for child in widget.winfo_children():
                if child.winfo_class() in ("Label", "Button"):
                    found.append((child.winfo_class(), child.cget("text")))
                walk(child)
        walk(box)
        seen["labels"] = [t for c, t in found if c == "Label"]
        seen["buttons"] = [t for c, t in found if c == "Button"]
        box.cancel()
    _on_prompt(root, read)


# picker -> (how it is asked, the title, the prompt's text, what cancelling gives)
PROMPTS = {
    "range": (lambda app: app.InputBox("请框选数据区域", "选择区域", Type=8), "选择区域",
              "请框选数据区域\n输入地址，例如 A1:C5 或 Sheet2!B3（留空表示取消）", False),
    "files": (lambda app: app.GetOpenFilename("Excel Files (*.xlsx), *.xlsx", Title="请选择文件"), "请选择文件",
              "输入文件的路径，多个路径用英文分号 ; 隔开（留空表示取消）", False),
    "folder": (lambda app: app.FileDialog(4).Show(), "选择文件夹",
               "输入文件夹的路径，多个路径用英文分号 ; 隔开（留空表示取消）", 0),
    "save as": (lambda app: __import__("win32ui").CreateFileDialog(0, ".png", "截图.png").DoModal(), "保存文件",
                "输入文件的路径（默认文件名 截图.png）（留空表示取消）", 2),
}


@pytest.mark.parametrize("picker", PROMPTS)
def test_the_prompt_is_worded_in_chinese(xvfb, picker):
    import tkinter as tk
    ask, title, text, cancelled = PROMPTS[picker]
    app = script.reset()
    script.STATE.interactive = True
    root = tk.Tk()
    seen = {}
    try:
        _read_prompt(root, seen)
        assert ask(app) == cancelled
    finally:
        root.destroy()
    assert seen == {"title": title, "labels": [text], "buttons": ["确定", "取消"]}
    # the cancel is noted, under the window's title, for the runner to say which command it stopped
    assert [script.picker_title(*c) for c in script.STATE.cancelled] == [title]
