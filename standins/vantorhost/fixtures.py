"""pytest fixtures for tests that run against the stand-ins.

Import the ones you need into a test module or a conftest.py:

    from vantorhost.fixtures import host, messageboxes, browser  # noqa: F401

`host` gives `vantorhost.script` after a reset (a fresh Excel with one empty
workbook), with tkinter message boxes and the web browser patched to record
(see `messageboxes`, `browser`).
"""
import pytest

from . import pickers, script

def _patch_messageboxes(monkeypatch):
    from tkinter import messagebox

    for kind in pickers.TK_DEFAULTS:
        monkeypatch.setattr(messagebox, kind, pickers.tk_box(kind))


def _patch_browser(monkeypatch):
    import webbrowser

    for name, fn in script.recording_browser_patches():
        monkeypatch.setattr(webbrowser, name, fn)


@pytest.fixture
def messageboxes(monkeypatch):
    """tkinter.messagebox boxes are recorded in script.STATE.messages
    ({"kind": "tk.showerror", "title", "text"}) and answered from the queue
    of their function name (script.answer("askyesno", False)); unanswered
    boxes give OK / yes."""
    _patch_messageboxes(monkeypatch)
    return script


@pytest.fixture
def browser(monkeypatch):
    """webbrowser.open & co. record the address in script.STATE.browser."""
    _patch_browser(monkeypatch)
    return script


@pytest.fixture
def host(monkeypatch):
    """A fresh stand-in Excel (one empty workbook); returns vantorhost.script."""
    script.reset()
    script.STATE.interactive = False
    _patch_messageboxes(monkeypatch)
    _patch_browser(monkeypatch)
    yield script
    script.clear_failures()
