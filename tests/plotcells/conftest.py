"""Fixtures for the chart module: the module itself (with a settings folder), a
browser that records what the charts open, and saved or unsaved workbooks."""
import os
import re
import tempfile
import threading
import urllib.request
import webbrowser

import pytest

from vantorhost.fixtures import host  # noqa: F401

# Loading the charts loads the settings module, which needs %APPDATA%.
if "APPDATA" not in os.environ:
    os.environ["APPDATA"] = tempfile.mkdtemp(prefix="appdata-")


@pytest.fixture(scope="session")
def pc():
    import vantorpy.plotcells as module
    return module


@pytest.fixture(autouse=True)
def no_renderer(monkeypatch):
    """No plotly renderer unless a test asks for the browser: with a display, plotly
    picks the real browser when it is imported, and its page server waits for it."""
    import plotly.io as pio
    monkeypatch.setattr(pio.renderers, "default", "")


class RecordingBrowser(webbrowser.BaseBrowser):
    """Stands for the default browser: records each address in the stand-in state
    (script.STATE.browser) and fetches the page the way a browser would, so that
    plotly's one-shot page server is answered. `pages` holds what was fetched,
    `saved_at_open` whether the workbook folder already held a page then."""

    def __init__(self, script):
        super().__init__("recorder")
        self.script = script
        self.pages = []
        self.threads = []
        self.watch = None  # a folder whose .html files are listed at each open
        self.seen_at_open = []

    def open(self, url, new=0, autoraise=True):
        self.script.STATE.browser.append(url)
        if self.watch is not None:
            self.seen_at_open.append(sorted(f for f in os.listdir(self.watch) if f.endswith(".html")))
        assert url.startswith("http://127.0.0.1:")

        def fetch():
            with urllib.request.urlopen(url, timeout=30) as r:
                self.pages.append(r.read().decode("utf-8"))

        t = threading.Thread(target=fetch, daemon=True)
        t.start()
        self.threads.append(t)
        return True

    def join(self):
        for t in self.threads:
            t.join(30)
        self.threads.clear()


@pytest.fixture
def shown(host, monkeypatch):  # noqa: F811
    """plotly's browser renderer with a recording browser; returns the recorder."""
    import plotly.io as pio
    rec = RecordingBrowser(host)
    monkeypatch.setattr(pio.renderers, "default", "browser")
    monkeypatch.setattr(webbrowser, "get", lambda using=None: rec)
    yield rec
    rec.join()


@pytest.fixture
def page_text():
    """A plotly page's text with the JSON escapes of its figure read back (`\\u003cb\\u003e`
    is `<b>`): plotly writes the figure with orjson where it is installed, else with the
    standard library, which escapes every character outside ASCII as well."""
    def text(html):
        return re.sub(r"\\u([0-9a-fA-F]{4})", lambda m: chr(int(m.group(1), 16)), html)
    return text


@pytest.fixture
def book(host, tmp_path):  # noqa: F811
    """The active workbook, saved as 报表/book.xlsx under tmp_path; returns its folder."""
    folder = tmp_path / "报表"
    folder.mkdir()
    host.app().ActiveWorkbook.SaveAs(str(folder / "book.xlsx"))
    return folder


@pytest.fixture
def captured(pc, monkeypatch):
    """Replaces the delivery with a recorder of (figure, save switch)."""
    calls = []

    def show_or_save(fig, is_save=False):
        calls.append((fig, is_save))
        return "captured"

    monkeypatch.setattr(pc, "show_or_save", show_or_save)
    return calls


from browser import chromium  # noqa: E402,F401


class Opened:
    """Stands for the default browser of the ECharts charts: records what they open."""

    def __init__(self):
        self.names = []

    def open(self, name, *args, **kwargs):
        self.names.append(name)
        return True


@pytest.fixture
def pages(pc, tmp_path, monkeypatch):
    """The current folder is a fresh one and the browser a recorder; returns the
    recorder (its `names` are what the charts opened)."""
    monkeypatch.chdir(tmp_path)
    opened = Opened()
    monkeypatch.setattr(pc, "webbrowser", opened)
    return opened


@pytest.fixture
def installed():
    """The address of the ECharts scripts installed with the add-in, which pages load."""
    from echarts_assets import local_host
    host = local_host()
    if host is None:
        pytest.fail("installed ECharts scripts missing: build in place (scripts/build-inplace.sh)")
    return host
