import os
import sys

import pytest

from vantorhost.fixtures import host  # noqa: F401

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)


@pytest.fixture
def ribbon(tmp_path, monkeypatch):
    """The module, with its settings file moved to a fresh %APPDATA% under tmp_path."""
    appdata = tmp_path / "AppData" / "Roaming"
    monkeypatch.setenv("APPDATA", str(appdata))
    from vantorpy import ribbon as mod
    monkeypatch.setattr(mod, "CONFIG_FILE_PATH", os.path.join(str(appdata), "xlOil", "config.json"))
    import xloil
    xloil.log.clear()
    return mod


@pytest.fixture
def cfg_path(ribbon):
    return ribbon.CONFIG_FILE_PATH


@pytest.fixture
def log_lines():
    import xloil
    return xloil.log.lines


@pytest.fixture(autouse=True)
def _collect_on_main_thread():
    """Tk objects left in reference cycles by a test are freed here, on the main
    thread, rather than by a collection that a background thread happens to run."""
    import gc
    gc.collect()
    yield
    gc.collect()


@pytest.fixture
def env(xvfb, ribbon, host, monkeypatch):
    """The settings module, the scripted host and monkeypatch, on a virtual screen."""
    return ribbon, host, monkeypatch
