"""PasswordEntry: placeholder, mask and show/hide."""
import tkinter as tk

import pytest

from fkhelp import opt


@pytest.fixture
def root(xvfb):
    r = tk.Tk()
    yield r
    r.update_idletasks()
    r.destroy()


def face(e):
    return e.get(), opt(e, "foreground"), opt(e, "show")


def test_fields_and_signature(fk, root):
    import inspect
    e = fk.PasswordEntry(root)
    assert str(inspect.signature(fk.PasswordEntry.__init__)) == (
        "(self, master=None, placeholder='', placeholder_color='grey', **kwargs)")
    assert (e.placeholder, e.placeholder_color, e.show_plaintext) == ("", "grey", False)
    from tkinter import ttk
    assert str(e.default_fg_color) == str(ttk.Entry(root).cget("foreground"))


def test_empty_placeholder_faces(fk, root):
    var = tk.StringVar(root)
    e = fk.PasswordEntry(root, show="*", textvariable=var)
    assert face(e) == ("", "grey", "")
    e._focus_in(None)
    assert face(e) == ("", str(e.default_fg_color), "*")
    assert e.get_value() == "" and var.get() == ""
    e.toggle_visibility()
    e._focus_out(None)
    e._focus_in(None)
    assert opt(e, "show") == ""   # plain display stays on through focus


def test_placeholder_shows_and_hides(fk, root):
    var = tk.StringVar(root)
    e = fk.PasswordEntry(root, placeholder="请输入私钥", placeholder_color="#999999", textvariable=var)
    assert face(e) == ("请输入私钥", "#999999", "") and var.get() == "请输入私钥"
    assert e.get_value() == ""
    e._focus_in(None)
    assert face(e)[0] == "" and face(e)[2] == "*"
    e.insert(0, "abc")
    e._focus_out(None)
    assert face(e)[0] == "abc" and face(e)[2] == "*" and e.get_value() == "abc"
    # blanks are text: no placeholder, returned as they are
    e.delete(0, "end")
    e.insert(0, "  ")
    e._focus_out(None)
    assert e.get() == "  " and e.get_value() == "  "


def test_user_text_equal_to_placeholder_is_cleared_on_focus(fk, root):
    e = fk.PasswordEntry(root, placeholder="key")
    e._focus_in(None)
    e.insert(0, "key")
    e._focus_out(None)
    assert e.get_value() == ""
    e._focus_in(None)
    assert e.get() == ""


def test_toggle_keeps_text_and_writes_twice(fk, root):
    var = tk.StringVar(root)
    e = fk.PasswordEntry(root, show="*", textvariable=var)
    e._focus_in(None)
    e.insert(0, "s3cret")
    writes = []
    var.trace_add("write", lambda *a: writes.append(var.get()))
    e.toggle_visibility()
    assert face(e)[::2] == ("s3cret", "") and e.show_plaintext is True
    assert writes == ["", "s3cret"]
    e.toggle_visibility()
    assert face(e)[::2] == ("s3cret", "*") and e.show_plaintext is False


def test_toggle_while_placeholder_shows_masks_it(fk, root):
    e = fk.PasswordEntry(root, placeholder="提示")
    e.toggle_visibility()   # plain
    e.toggle_visibility()   # masked again: the placeholder as asterisks, still grey
    assert face(e) == ("提示", "grey", "*")


def test_real_focus_events(fk, root):
    e = fk.PasswordEntry(root, placeholder="提示")
    other = tk.Entry(root)
    e.pack()
    other.pack()
    root.update()
    e.focus_force()
    root.update()
    assert e.get() == "" and opt(e, "show") == "*"
    other.focus_force()
    root.update()
    assert e.get() == "提示" and opt(e, "show") == ""
