"""Fixtures for the candlestick pages: the module, and a current folder of the test's
own with a browser that records what it is asked to open."""
import webbrowser

import pytest


@pytest.fixture(scope="session")
def cc():
    import vantorpy.candlecells as module
    return module


@pytest.fixture
def opened(tmp_path, monkeypatch):
    """The pages land in tmp_path (the current folder); returns the list of what the
    default browser was asked to open."""
    monkeypatch.chdir(tmp_path)
    calls = []
    monkeypatch.setattr(webbrowser, "open", lambda url, *a, **k: calls.append(url) or True)
    return calls
