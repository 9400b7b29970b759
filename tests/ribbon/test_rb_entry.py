"""PlaceholderEntry and center_toplevel_window under Xvfb."""
import inspect
import tkinter as tk
from tkinter import ttk

import pytest


@pytest.fixture
def root(xvfb, ribbon):
    r = tk.Tk()
    yield r
    r.destroy()


def shows_hint(e):
    return e.get() == e.placeholder and str(e.cget("foreground")) == e.placeholder_color


def test_class_shape(ribbon):
    cls = ribbon.PlaceholderEntry
    assert issubclass(cls, ttk.Entry) and cls.__module__ == "vantorpy.ribbon"
    assert [n for n in cls.__dict__ if not n.startswith("__") or n == "__init__"] == [
        "__init__", "_show_placeholder", "_focus_in", "_focus_out", "get_value"]
    assert str(inspect.signature(cls.__init__)) == (
        "(self, master=None, placeholder='', placeholder_color='grey', initial_value='', **kwargs)")


def test_hint_then_input_then_hint_again(root, ribbon):
    e = ribbon.PlaceholderEntry(root, placeholder="例如：北京", width=30)
    assert e.cget("width") == 30
    assert e.default_fg_color == "" or str(e.default_fg_color) == ""
    assert shows_hint(e) and e.get_value() == ""
    e._focus_in(None)
    assert e.get() == "" and str(e.cget("foreground")) == ""
    e._focus_out(None)
    assert shows_hint(e) and e.get_value() == ""


def test_typed_placeholder_text_is_real_input(root, ribbon):
    e = ribbon.PlaceholderEntry(root, placeholder="例如：北京")
    e._focus_in(None)
    e.insert(0, "例如：北京")
    e._focus_out(None)
    assert e.get_value() == "例如：北京"


@pytest.mark.parametrize("text", ["   ", "  上海 ", "\u3000"])
def test_blank_or_padded_text_is_kept_as_typed(root, ribbon, text):
    e = ribbon.PlaceholderEntry(root, placeholder="hint")
    e._focus_in(None)
    e.insert(0, text)
    e._focus_out(None)
    assert e.get() == text and e.get_value() == text


def test_initial_value_in_normal_colour_and_caller_colour_kept(root, ribbon):
    e = ribbon.PlaceholderEntry(root, placeholder="hint", initial_value="值", foreground="red")
    assert str(e.default_fg_color) == "red"
    assert e.get() == "值" and str(e.cget("foreground")) == "red" and e.get_value() == "值"
    e.delete(0, "end")
    e._focus_out(None)
    assert shows_hint(e)
    e._focus_in(None)
    assert str(e.cget("foreground")) == "red"


def test_real_text_in_hint_colour_is_recoloured_on_focus_out(root, ribbon):
    e = ribbon.PlaceholderEntry(root, placeholder="hint")
    e.insert("end", "x")  # "hintx", still grey
    e._focus_out(None)
    assert str(e.cget("foreground")) == "" and e.get_value() == "hintx"


def test_masked_entry_and_empty_placeholder(root, ribbon):
    # a masked entry shows its hint as a hint, and masks what is typed
    m = ribbon.PlaceholderEntry(root, placeholder="secret", show="*")
    assert (m.get(), str(m.cget("show")), m.get_value()) == ("secret", "", "")
    m._focus_in(None)
    m.insert(0, "sk-1")
    m._focus_out(None)
    assert (str(m.cget("show")), m.get_value()) == ("*", "sk-1")
    m.delete(0, "end")
    m._focus_out(None)
    assert (m.get(), str(m.cget("show"))) == ("secret", "")
    assert str(ribbon.PlaceholderEntry(root, show="*", initial_value="k").cget("show")) == "*"
    e = ribbon.PlaceholderEntry(root)
    assert e.get() == "" and str(e.cget("foreground")) == "grey" and e.get_value() == ""
    e._focus_in(None)
    assert str(e.cget("foreground")) == ""


def test_focus_events_are_bound(root, ribbon):
    e = ribbon.PlaceholderEntry(root, placeholder="hint")
    other = ttk.Entry(root)
    e.pack()
    other.pack()
    root.update()
    e.focus_force()
    root.update()
    if root.focus_get() is not e:
        pytest.skip("no keyboard focus on this display")
    assert e.get() == ""
    other.focus_force()
    root.update()
    assert shows_hint(e)


class Recording(tk.Toplevel):
    def __init__(self, master):
        super().__init__(master)
        self.calls = []

    def geometry(self, newGeometry=None):
        if newGeometry is not None:
            self.calls.append(newGeometry)
        return super().geometry(newGeometry)


@pytest.mark.parametrize("parent, child, expected", [
    ((100, 50, 700, 700), (350, 300), "350x300+275+250"),
    ((0, 0, 701, 501), (351, 251), "351x251+175+125"),
    ((-500, 0, 700, 400), (350, 200), "350x200+-325+100"),
])
def test_center_toplevel_window(root, ribbon, parent, child, expected):
    px, py_, pw, ph = parent
    root.geometry(f"{pw}x{ph}+{px}+{py_}")
    root.update()
    if (root.winfo_x(), root.winfo_y(), root.winfo_width(), root.winfo_height()) != parent:
        pytest.skip("the display moved the parent window")
    top = Recording(root)
    assert ribbon.center_toplevel_window(top, root, *child) is None
    assert top.calls == [expected]
    assert top.resizable() == (False, False)
