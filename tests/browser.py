"""Headless Chromium for the tests.

`open_in_chromium` opens a written page once, lets its scripts run and returns the
resulting DOM and the console lines (script errors show there).

`Chromium` keeps a browser running with remote debugging on a free port of 127.0.0.1:

    with Chromium() as chrome:               # temporary profile
        chrome.url                           # "http://127.0.0.1:<port>", the debugging endpoint
        tab = chrome.only_tab(page_url)      # close every page, open one, wait until it has loaded
        chrome.open(page_url)                # one more tab (listed first)
        chrome.close(tab_id); chrome.pages() # tab ids, newest first
        chrome.memory()                      # resident memory of the browser's processes, bytes

It runs in a process group of its own, stopped (and its profile removed) when the `with`
block ends, whatever happened inside it. Its waits poll with a deadline.

`Browser` (fixture `chromium`, one per session, and `offline_chromium`, with the network
off; import them into a test folder's conftest)
drives one tab over the debugging protocol: `open(path)` loads a page file and gathers
its script errors, `evaluate(js)` returns a value, `wait_for(js)` polls until the
expression is true, so a test can click in a page and watch what it does.
"""
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest

from ports import free_port

# Chromium spins when it inherits the sanitizer runtime that scripts/test-sanitized.sh
# preloads: the browser tests are left out of that run.
CHROMIUM = None if os.environ.get("VANTOR_SANITIZED") else (shutil.which("chromium") or shutil.which("chromium-browser"))


def open_in_chromium(path, tmp_path):
    """(DOM after the page's scripts ran, console lines) of the page at `path`."""
    cmd = [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--enable-logging=stderr", "--v=0",
           "--no-first-run", "--user-data-dir=" + str(tmp_path / "profile"), "--virtual-time-budget=5000",
           "--allow-file-access-from-files", "--dump-dom", "file://" + os.path.abspath(path)]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    console = [line for line in r.stderr.splitlines() if ":CONSOLE" in line]
    return r.stdout, console


def script_errors(console):
    """The console lines that report a script error."""
    return [c for c in console if re.search(r"Uncaught|Error", c)]




def wait_until(check, timeout=20.0, what="the condition"):
    """Poll `check` until it returns something true; its value, or AssertionError at the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


class Chromium:
    def __init__(self, port=None):
        self.port = port or free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.profile = None
        self.proc = None

    # -- life
    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        self.profile = tempfile.mkdtemp(prefix="vantor-chromium-")
        cmd = [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
               "--no-default-browser-check", "--disable-extensions", "--disable-background-networking",
               "--disable-component-update", "--disable-sync", "--mute-audio",
               f"--remote-debugging-port={self.port}", "--remote-debugging-address=127.0.0.1",
               f"--user-data-dir={self.profile}", "about:blank"]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        try:
            wait_until(self._answers, 60, "Chromium's debugging endpoint")
        except BaseException:
            self.stop()
            raise
        return self

    def _answers(self):
        if self.proc.poll() is not None:
            raise RuntimeError(f"Chromium exited with status {self.proc.returncode}")
        try:
            self._get("/json/version")
            return True
        except OSError:
            return False

    def stop(self):
        if self.proc is not None:
            for sig in (signal.SIGTERM, signal.SIGKILL):
                try:
                    os.killpg(self.proc.pid, sig)
                except ProcessLookupError:
                    break
                try:
                    self.proc.wait(5)
                    break
                except subprocess.TimeoutExpired:
                    continue
            self.proc = None
        if self.profile:
            shutil.rmtree(self.profile, ignore_errors=True)
            self.profile = None

    # -- tabs, through the debugging endpoint's HTTP interface
    def _get(self, path, method="GET"):
        req = urllib.request.Request(self.url + path, method=method)
        with urllib.request.urlopen(req, timeout=10) as r:
            body = r.read().decode()
        try:
            return json.loads(body)
        except ValueError:
            return body

    def tabs(self):
        return [t for t in self._get("/json") if t["type"] == "page"]

    def pages(self):
        return [t["id"] for t in self.tabs()]

    def open(self, url, title=None):
        """A new tab on `url`; waits until the page has loaded (its title shows, when given)."""
        tab = self._get("/json/new?" + urllib.parse.quote(url, safe=":/?=&#"), method="PUT")
        tab_id = tab["id"]

        def loaded():
            for t in self.tabs():
                if t["id"] == tab_id and t["url"] == url and (title is None or t["title"] == title):
                    return True
            return False
        wait_until(loaded, 30, f"{url} to load")
        return tab_id

    def close(self, tab_id):
        """Close a tab; a tab in the middle of a navigation may miss the request, so it is
        sent again each second until the tab is gone."""
        deadline = time.monotonic() + 30
        while True:
            if tab_id not in self.pages():
                return
            try:
                self._get(f"/json/close/{tab_id}")
            except urllib.error.HTTPError:   # gone meanwhile
                pass
            try:
                wait_until(lambda: tab_id not in self.pages(), 1, f"tab {tab_id} to close")
                return
            except AssertionError:
                if time.monotonic() > deadline:
                    raise

    def close_all(self):
        for tab_id in self.pages():
            self.close(tab_id)

    def only_tab(self, url, title=None):
        self.close_all()
        return self.open(url, title)

    def memory(self):
        """Resident memory (bytes) of every process of the browser's process group."""
        total = 0
        page = os.sysconf("SC_PAGE_SIZE")
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                if os.getpgid(int(pid)) != self.proc.pid:
                    continue
                with open(f"/proc/{pid}/statm") as f:
                    total += int(f.read().split()[1]) * page
            except (OSError, ValueError):
                continue
        return total


class Browser:
    """Headless Chromium with one tab, driven over the DevTools protocol on 127.0.0.1:
    pages are loaded, their script errors gathered, expressions evaluated in them."""

    def __init__(self, timeout=30, offline=False):
        import websocket
        self.profile = tempfile.mkdtemp(prefix="chromium-")
        # Offline, as a user's browser without a network: no host name resolves, and pages
        # get no more file access than a default browser gives them.
        access = ["--host-resolver-rules=MAP * ~NOTFOUND"] if offline else ["--allow-file-access-from-files"]
        self.proc = subprocess.Popen(
            [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0", "--remote-allow-origins=*",
             *access, "--user-data-dir=" + self.profile, "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        deadline = time.monotonic() + timeout
        port = None
        while port is None:
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.close()
                raise RuntimeError("Chromium did not open its debugging port")
            try:
                with open(port_file) as f:
                    port = int(f.readline().strip())
            except (OSError, ValueError):
                time.sleep(0.05)
        target = None
        while target is None:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=5) as r:
                    target = next((t for t in json.load(r) if t.get("type") == "page"), None)
            except OSError:
                pass
            if target is None:
                if time.monotonic() > deadline:
                    self.close()
                    raise RuntimeError("Chromium shows no tab")
                time.sleep(0.05)
        self.ws = websocket.create_connection(target["webSocketDebuggerUrl"], timeout=timeout)
        self.next_id = 0
        self.events = []
        self.errors = []
        for domain in ("Page", "Runtime", "Log"):
            self.call(domain + ".enable")

    def _take(self, message):
        method = message.get("method")
        params = message.get("params", {})
        if method == "Runtime.exceptionThrown":
            d = params.get("exceptionDetails", {})
            self.errors.append(d.get("exception", {}).get("description") or d.get("text"))
        elif method == "Runtime.consoleAPICalled" and params.get("type") == "error":
            self.errors.append(" ".join(str(a.get("value", a.get("description"))) for a in params.get("args", [])))
        elif method == "Log.entryAdded" and params.get("entry", {}).get("level") == "error":
            self.errors.append(params["entry"].get("text", "") + " " + params["entry"].get("url", ""))
        elif method:
            self.events.append(method)

    def call(self, method, **params):
        self.next_id += 1
        mid = self.next_id
        self.ws.send(json.dumps({"id": mid, "method": method, "params": params}))
        while True:
            message = json.loads(self.ws.recv())
            if message.get("id") == mid:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return message.get("result", {})
            self._take(message)

    def open(self, path, timeout=30):
        """Load a page file; returns when its load event has fired."""
        self.errors = []
        self.events = []
        self.call("Page.navigate", url=pathlib.Path(os.path.abspath(path)).as_uri())
        deadline = time.monotonic() + timeout
        while "Page.loadEventFired" not in self.events:
            if time.monotonic() > deadline:
                raise TimeoutError(f"{path} did not finish loading")
            self.ws.settimeout(max(0.05, deadline - time.monotonic()))
            self._take(json.loads(self.ws.recv()))
        return self

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        if "exceptionDetails" in result:
            raise RuntimeError(result["exceptionDetails"].get("exception", {}).get("description"))
        return result["result"].get("value")

    def wait_for(self, expression, timeout=20):
        """Poll until the expression is true; its value, or AssertionError at the deadline."""
        return wait_until(lambda: self.evaluate(expression), timeout, expression)

    def close(self):
        try:
            self.ws.close()
        except Exception:
            pass
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        shutil.rmtree(self.profile, ignore_errors=True)


@pytest.fixture(scope="session")
def chromium():
    if CHROMIUM is None:
        pytest.skip("chromium is not installed")
    browser = Browser()
    yield browser
    browser.close()


@pytest.fixture(scope="session")
def offline_chromium():
    """A `Browser` with the network off (no host name resolves)."""
    if CHROMIUM is None:
        pytest.skip("chromium is not installed")
    browser = Browser(offline=True)
    yield browser
    browser.close()
