"""Browser scraping against a real headless Chromium (remote debugging on a free port of
127.0.0.1) reading pages served by a local HTTP server."""
import asyncio
import gc
import hashlib
import inspect
import json
import os
import sys
import threading
import time

import pychrome
import pytest
from lxml import etree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "peers"))
from browser import CHROMIUM, Chromium, free_port, wait_until  # noqa: E402
from pages import PageServer  # noqa: E402
from silent_browser import SilentBrowser  # noqa: E402

import keyboard  # noqa: E402  (the stand-in: keys held down by the test)
import vantorpy.toolcells as t  # noqa: E402

needs_browser = pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed")

LIST = "//ul[@id='l']/li"
FIELDS = [".//b/text()", ".//i/text()"]
STATUSES = ["当前打开了 1 个标签页", "正在连接到活跃标签页", "已连接到活跃标签页"]


@pytest.fixture(scope="module")
def chrome():
    if CHROMIUM is None:
        pytest.skip("chromium is not installed")
    with Chromium() as c:
        yield c


@pytest.fixture(scope="module")
def pages():
    s = PageServer().start()
    yield s
    s.stop()


@pytest.fixture(autouse=True)
def keys_up():
    keyboard.release_all()
    yield
    keyboard.release_all()


def items_html(rows, title="L", extra=""):
    lis = "".join(f"<li><b>{a}</b><i>{b}</i></li>" for a, b in rows)
    return f"<html><head><title>{title}</title></head><body><ul id='l'>{lis}</ul>{extra}</body></html>"


class Run:
    """Drives an asynchronous generator on its own event loop, one value at a time."""

    def __init__(self, gen):
        self.gen = gen
        self.loop = asyncio.new_event_loop()
        self.values = []

    def next(self, timeout=20.0):
        v = self.loop.run_until_complete(asyncio.wait_for(self.gen.__anext__(), timeout))
        self.values.append(v)
        return v

    def until(self, check, timeout=20.0):
        """Values up to the first one for which check(value) is true (the run goes on)."""
        deadline = time.monotonic() + timeout
        got = []
        while True:
            got.append(self.next(max(0.05, deadline - time.monotonic())))
            if check(got[-1]):
                return got

    def ends(self, timeout=20.0):
        with pytest.raises(StopAsyncIteration):
            self.next(timeout)

    def fails(self, timeout=20.0):
        with pytest.raises(Exception) as info:
            self.next(timeout)
        return info.value

    def close(self):
        try:
            self.loop.run_until_complete(self.gen.aclose())
        finally:
            self.loop.close()


@pytest.fixture
def run():
    runs = []

    def start(gen):
        runs.append(Run(gen))
        return runs[-1]
    yield start
    for r in runs:
        r.close()


def texts(value):
    return [[c for c in row] for row in value]


def status(value):
    assert isinstance(value, list) and len(value) == 1 and len(value[0]) == 1, value
    return value[0][0]


# ---- signatures, argument types and the pure helpers --------------------------------------------

def test_signatures_and_documentation():
    sig = {n: str(inspect.signature(getattr(t, n))) for n in
           ("_get_element_count", "_query_node_id", "_extract_text", "_md5", "crawler", "crawlerAll", "esc_checker")}
    lst = "'/html/body/div/div/div[2]/div[2]/div[1]/div[2]/div/div'"
    assert sig == {
        "_get_element_count": "(dom, xpath)",
        "_query_node_id": "(dom, xpath)",
        "_extract_text": "(html, element_xpaths=[])",
        "_md5": "(data)",
        "crawler": f"(main_xpath={lst}, element_xpaths: 'list' = [], is_cumulative=False, is_reload=False, "
                   "browser_url='http://127.0.0.1:9222')",
        "crawlerAll": f"(main_xpath={lst}, element_xpaths: 'list' = [], "
                      "next_button_xpath='/html/body/div[3]/div[1]/div/div[1]/div[2]/span[3]/a', "
                      "browser_url='http://127.0.0.1:9222')",
        "esc_checker": "()",
    }
    assert [inspect.isasyncgenfunction(t.crawler), inspect.isasyncgenfunction(t.crawlerAll),
            inspect.iscoroutinefunction(t.esc_checker)] == [True, True, True]
    assert t._get_element_count.__doc__ == "根据传入的 xpath 在 DOM 中查找匹配的节点数量。"
    assert t._query_node_id.__doc__ == "根据 xpath 查询节点 ID。"
    assert t._extract_text.__doc__ == "从给定 HTML 中，使用相对 xpath 列表提取文本。"
    assert t._md5.__doc__ is None and t.crawler.__doc__ is None and t.crawlerAll.__doc__ is None
    assert t.esc_checker.__doc__.startswith("高频ESC检测协程")


@pytest.mark.parametrize("call", [
    lambda: t.crawler("//a", None),
    lambda: t.crawler("//a", ("x",)),
    lambda: t.crawlerAll(element_xpaths="//b"),
])
def test_field_xpaths_must_be_a_list(call):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value).startswith("Argument 'element_xpaths' has incorrect type (expected list, got ")


@pytest.mark.parametrize("html, xpaths, row", [
    ("<p>x</p>", [], []),
    ("<div><a> a </a><b>b </b></div>", ["//a/text()|//b/text()"], ["a b"]),   # joined, trimmed at the ends
    ("<div><a>x</a></div>", ["//i/text()", "//a/text()"], ["", "x"]),         # no match keeps its place
    ("<div><a>x</a></div>", ["string(//a)", "count(//i)", "//i"], ["x", "", ""]),
    ("<li><b>引号\"'\\</b></li>", [".//b/text()"], ["引号\"'\\"]),
    ("<li><a href='/p?q=1'>k</a></li>", [".//a/@href"], ["/p?q=1"]),
])
def test_extract_text(html, xpaths, row):
    assert t._extract_text(html, xpaths) == row


@pytest.mark.parametrize("xpath, error", [
    ("//a", TypeError), ("count(//a)", TypeError), ("1 = 1", TypeError),   # results that are no texts
    ("//a[", etree.XPathError), ("//a\ud800", ValueError),               # XPaths that cannot be read
])
def test_extract_text_failures(xpath, error):
    with pytest.raises(error):
        t._extract_text("<div><a>x</a></div>", [xpath])


@pytest.mark.parametrize("data, text", [
    ("", ""), (123, "123"), ([["a", "b'c"], ["", "x\"y"]], str([["a", "b'c"], ["", "x\"y"]])), ("中文", "中文"),
    ("a\ud800", "a\ud800"),   # a lone surrogate is digested, not refused
])
def test_md5_of_the_text_form(data, text):
    assert t._md5(data) == hashlib.md5(text.encode("utf-8", "surrogatepass")).hexdigest()


def test_esc_checker_returns_true_once_esc_is_down():
    assert t.keyboard is keyboard
    async def check():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(t.esc_checker(), 0.05)
        keyboard.press("esc")
        return await asyncio.wait_for(t.esc_checker(), 5)
    assert asyncio.run(check()) is True


# ---- the DevTools helpers -----------------------------------------------------------------------

class Recording:
    """A DOM domain that records the requests sent through it."""

    def __init__(self, dom):
        self.dom = dom
        self.sent = []

    def __getattr__(self, name):
        def call(**params):
            self.sent.append((name, params))
            return getattr(self.dom, name)(**params)
        return call


@needs_browser
def test_search_helpers_leave_no_search_behind(chrome, pages):
    pages.set("/three", items_html([("1", ""), ("2", ""), ("3", "")], "Three"))
    chrome.only_tab(pages.url("/three"), "Three")
    tab = pychrome.Browser(url=chrome.url).list_tab()[0]
    tab.start()   # left running: closing the tab ends its connection
    tab.DOM.enable()
    tab.DOM.getDocument()
    dom = Recording(tab.DOM)
    assert t._get_element_count(dom, LIST) == 3
    assert t._query_node_id(dom, "//ul[@id='nothing']") is None
    first = t._query_node_id(dom, LIST)
    assert first == t._query_node_id(dom, LIST + "[1]") and first
    searches = [p["searchId"] for name, p in dom.sent if name == "getSearchResults"]
    made = [name for name, _ in dom.sent].count("performSearch")
    discarded = [p["searchId"] for name, p in dom.sent if name == "discardSearchResults"]
    assert made == 4 and len(discarded) == 4 and set(searches) <= set(discarded)
    with pytest.raises(pychrome.CallMethodException), pytest.warns(UserWarning):
        tab.DOM.getSearchResults(searchId=searches[0], fromIndex=0, toIndex=1)   # the browser forgot it


# ---- crawler ------------------------------------------------------------------------------------

QUOTED = [('他说"好"', "C:\\temp\\x"), ("it's", "两行\n第二行"), ("<&>", "'\"")]


@needs_browser
def test_statuses_then_rows_with_quotes_backslashes_and_newlines(chrome, pages, run):
    pages.set("/quoted", items_html([(a.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;"), b)
                                     for a, b in QUOTED], "Quoted"))
    chrome.only_tab(pages.url("/quoted"), "Quoted")
    r = run(t.crawler(LIST, FIELDS, False, False, chrome.url))
    assert [status(r.next()) for _ in range(4)] == STATUSES + ["正在抓取 " + pages.url("/quoted")]
    assert texts(r.next()) == [[a, b.strip()] for a, b in QUOTED]


@needs_browser
def test_a_page_that_did_not_load_is_said(chrome, run):
    """The active tab shows the browser's error page (nothing listens at its address): the
    status says the page did not load and what to do, not that an error page is scraped."""
    chrome.only_tab(f"http://127.0.0.1:{free_port()}/list")
    r = run(t.crawler(LIST, FIELDS, False, False, chrome.url))
    assert [status(r.next()) for _ in range(4)] == STATUSES + [
        "标签页里的网页没有打开（浏览器显示的是出错页）：请检查网络和网址，在浏览器中重新打开要抓取的网页，打开后这里会接着抓取"]


LIVE = """<html><head><title>Live</title></head><body><ul id='l'></ul><script>
let shown = null;
async function poll() {
  const text = await (await fetch('/data', {cache: 'no-store'})).text();
  if (text !== shown) {
    shown = text;
    document.getElementById('l').innerHTML =
      JSON.parse(text).map(x => '<li><b>' + x + '</b></li>').join('');
  }
  setTimeout(poll, 30);
}
poll();
</script></body></html>"""


@needs_browser
@pytest.mark.parametrize("cumulative", [False, True], ids=["current", "history"])
def test_a_list_that_changes(chrome, pages, run, cumulative):
    data = {"rows": ["a", "a", "b"]}
    pages.set("/live", LIVE)
    pages.set("/data", lambda q: json.dumps(data["rows"]))
    chrome.only_tab(pages.url("/live"), "Live")
    r = run(t.crawler(LIST, [".//b/text()"], cumulative, False, chrome.url))
    [r.next() for _ in range(4)]

    def rows(v):
        return [row[0] for row in v]
    steps = [(["a", "a", "b"], ["a", "a", "b"], ["a", "b"]),   # duplicates: kept now, once in history
             (["b", "c"], ["b", "c"], ["a", "b", "c"]),         # a disappears: stays in history
             (["c", "b"], ["c", "b"], ["a", "b", "c"])]         # reordered: a change, history unchanged
    for page_rows, current, history in steps:
        data["rows"] = page_rows
        want = history if cumulative else current
        r.until(lambda v: rows(v) == want)
    if cumulative:
        assert all(v is r.values[4] for v in r.values[4:])   # one list, grown between yields
    else:
        seen = [rows(v) for v in r.values[4:]]
        assert all(a != b for a, b in zip(seen, seen[1:])), seen   # unchanged rows are not yielded again


@needs_browser
def test_reload_mode_reads_the_page_again(chrome, pages, run):
    data = {"rows": [("r1", "x")], "served": 0}

    def page(q):
        data["served"] += 1
        return items_html(data["rows"], "Reload")
    pages.set("/reload", page)
    chrome.only_tab(pages.url("/reload"), "Reload")
    r = run(t.crawler(LIST, FIELDS, False, True, chrome.url))
    [r.next() for _ in range(4)]
    assert texts(r.next()) == [["r1", "x"]]
    data["rows"] = [("r2", "y"), ("r3", "z")]
    r.until(lambda v: texts(v) == [["r2", "y"], ["r3", "z"]])
    assert data["served"] >= 2


NOTHING_FOUND = ("列表的 XPath 在当前网页上没有找到任何元素（{}）：请检查列表的 XPath 是否写对、网页是否已打开到有列表的那一页；"
                 "找到后这里会接着抓取")


@needs_browser
def test_a_list_xpath_that_matches_nothing_is_said_once_and_sends_no_reload(chrome, pages, run):
    served, rows = [], []
    pages.set("/empty", lambda q: served.append(1) or items_html(rows, "Empty"))
    chrome.only_tab(pages.url("/empty"), "Empty")
    r = run(t.crawler(LIST, FIELDS, False, True, chrome.url))
    [r.next() for _ in range(4)]
    assert status(r.next()) == NOTHING_FOUND.format(LIST)
    # the list that shows up later (in the tab taken over) is read as usual; meanwhile the
    # cycles say nothing more and reload nothing (the page is asked for once per tab)
    rows.append(("late", "x"))
    chrome.only_tab(pages.url("/empty"), "Empty")
    r.until(lambda v: texts(v) == [["late", "x"]])
    assert [v for v in r.values if v == [[NOTHING_FOUND.format(LIST)]]] == [[[NOTHING_FOUND.format(LIST)]]]
    assert len(served) <= 3, r.values  # each tab once, and the reload after the rows were read


@needs_browser
def test_reading_a_long_list_leaves_the_loop_free(chrome, pages):
    """The browser's answers are waited for off the loop that runs every other cell: a
    ticker beside a crawler over 2,000 rows keeps its pace."""
    rows = [(str(i), "x") for i in range(2000)]
    pages.set("/long", items_html(rows, "Long"))
    chrome.only_tab(pages.url("/long"), "Long")

    async def main():
        gaps, last = [], time.monotonic()

        async def tick():
            nonlocal last
            while True:
                await asyncio.sleep(0.05)
                now = time.monotonic()
                gaps.append(now - last)
                last = now
        ticker = asyncio.create_task(tick())
        gen = t.crawler(LIST, FIELDS, False, False, chrome.url)
        try:
            async for value in gen:
                if len(value) == 2000:
                    break
        finally:
            ticker.cancel()
            await gen.aclose()
        return gaps
    gaps = asyncio.run(asyncio.wait_for(main(), 120))
    assert len(gaps) > 10 and max(gaps) < 1.0, max(gaps)


@needs_browser
def test_a_closed_tab_is_taken_over_then_the_run_ends_clearly(chrome, pages, run):
    pages.set("/older", items_html([("older", "")], "Older"))
    pages.set("/newer", items_html([("newer", "")], "Newer"))
    older = chrome.only_tab(pages.url("/older"), "Older")
    newer = chrome.open(pages.url("/newer"), "Newer")
    assert chrome.pages()[0] == newer   # the newest tab is listed first: the active one
    r = run(t.crawler(LIST, FIELDS, False, False, chrome.url))
    assert status(r.next()) == "当前打开了 2 个标签页"
    r.until(lambda v: v == [["newer", ""]])
    chrome.close(newer)
    assert status(r.next()) == "重新激活"
    assert r.next() == [["older", ""]]
    chrome.close(older)
    err = r.fails()
    assert isinstance(err, AssertionError) and str(err) == "标签页已关闭，浏览器中没有其他标签页可接管"


@needs_browser
def test_a_browser_without_tabs(chrome, run):
    chrome.close_all()
    r = run(t.crawler(LIST, FIELDS, False, False, chrome.url))
    assert status(r.next()) == "当前打开了 0 个标签页"
    err = r.fails()
    assert isinstance(err, RuntimeError) and str(err) == "浏览器中没有活跃的标签页"


START = ("请先用远程调试方式启动 Chrome 或 Edge（在它的启动命令后加上 --remote-debugging-port=端口号，端口号与这个地址的一致），"
         "打开要抓取的网页，再重新计算这个单元格")


@pytest.mark.parametrize("fn", [t.crawler, t.crawlerAll])
def test_no_browser_at_the_address(fn, run):
    port = free_port()
    r = run(fn(LIST, FIELDS, browser_url=f"http://127.0.0.1:{port}"))
    err = r.fails()
    assert type(err) is ConnectionError and str(err) == (
        f"连接不上浏览器 127.0.0.1:{port}（连接被拒绝，那里没有服务在监听）：" + START)
    assert r.values == []


def test_a_program_that_is_no_browser_at_the_address(run, tmp_path):
    """A web server at the browser's address (it answers /json with a page of its own)."""
    from file_server import FileServer
    web = FileServer(str(tmp_path)).start()
    try:
        r = run(t.crawler(LIST, FIELDS, browser_url=web.url("")))
        err = r.fails()
    finally:
        web.stop()
    assert type(err) is ConnectionError and str(err) == (
        f"127.0.0.1:{web.port} 上的程序不是以远程调试方式启动的浏览器（它对标签页列表 /json 的回答读不懂）：" + START)


@pytest.mark.parametrize("address", [
    "http://10.1.2.3:9222", "http://example.com:9222", "http://127.0.0.1@example.com:9222",
    "http://[::2]:9222", "example.com:9222", "",
])
def test_only_a_browser_on_the_loopback_interface(address, run):
    r = run(t.crawler(LIST, FIELDS, browser_url=address))
    err = r.fails()
    assert isinstance(err, AssertionError) and str(err).startswith(f"无法连接 {address}: "), err
    assert r.values == []


@pytest.mark.parametrize("address", ["http://localhost:{port}", "http://127.9.8.7:{port}", "127.0.0.1:{port}",
                                     " localhost:{port} "])
def test_loopback_names_and_range_are_accepted(address, run):
    port = free_port()
    r = run(t.crawler(LIST, FIELDS, browser_url=address.format(port=port)))
    err = r.fails()
    assert type(err) is ConnectionError and str(err).startswith(f"连接不上浏览器 {address.strip().split('//')[-1].format(port=port)}（")


# ---- a browser that stops answering, and what a run leaves behind ------------------------------

def client_threads(besides=()):
    """The reader and event threads of the DevTools client's tab connections (other than
    those in `besides`)."""
    return [th.name for th in threading.enumerate() if th not in besides and
            (th.name.endswith("(_recv_loop)") or th.name.endswith("(_handle_event_loop)"))]


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def drive_in_thread(gen, limit):
    """Drive gen to its end on an event loop in a thread of its own, then close it. A run
    that holds its loop for longer than `limit` seconds fails the test instead of hanging it."""
    out = {"values": [], "error": None}

    def body():
        loop = asyncio.new_event_loop()
        start = time.monotonic()
        try:
            while True:
                out["values"].append(loop.run_until_complete(gen.__anext__()))
        except StopAsyncIteration:
            pass
        except BaseException as e:  # noqa: BLE001  (checked by the test)
            out["error"] = e
        finally:
            out["seconds"] = time.monotonic() - start
            loop.run_until_complete(gen.aclose())
            loop.close()
    th = threading.Thread(target=body, daemon=True)
    th.start()
    th.join(limit)
    assert not th.is_alive(), "the run still waits for a browser that does not answer"
    return out


@pytest.mark.parametrize("mode, statuses", [
    ("tabs", []),                                       # the tab list is never sent
    ("handshake", ["当前打开了 1 个标签页", "正在连接到活跃标签页"]),   # the web-socket never opens
    ("requests", ["当前打开了 1 个标签页", "正在连接到活跃标签页"]),    # no request is answered
])
def test_a_browser_that_stops_answering_ends_the_run_with_a_clear_error(mode, statuses):
    earlier = set(threading.enumerate())
    with SilentBrowser(mode) as b:
        out = drive_in_thread(t.crawler(LIST, FIELDS, browser_url=b.url), 40)
        err = out["error"]
        assert isinstance(err, TimeoutError), repr(err)
        assert str(err).startswith("浏览器在 10 秒内没有回应") and "抓取已停止" in str(err)
        assert [status(v) for v in out["values"]] == statuses
        assert out["seconds"] < 30
        assert client_threads(earlier) == []
        wait_until(lambda: b.connections() == 0, 10, "the run's connection to close")


@needs_browser
@pytest.mark.parametrize("fn", ["crawler", "crawlerAll"])
def test_closed_runs_leave_no_connection_or_thread_behind(chrome, pages, caplog, fn):
    pages.set("/kept", items_html([("k1", "x"), ("k2", "y")], "Kept"))
    chrome.only_tab(pages.url("/kept"), "Kept")

    def one_run():
        r = Run(getattr(t, fn)(LIST, FIELDS, browser_url=chrome.url))
        r.until(lambda v: texts(v) == [["k1", "x"], ["k2", "y"]])
        r.close()
    one_run()   # first use: imports and caches
    # connections of earlier tests end with their tabs; their sockets go with their clients
    wait_until(lambda: client_threads() == [], 10, "earlier connections to end")
    gc.collect()
    caplog.clear()
    before = (client_threads(), open_descriptors())
    for _ in range(5):
        one_run()
    assert (client_threads(), open_descriptors()) == before == ([], before[1])
    assert [r.getMessage() for r in caplog.records if r.name.startswith("pychrome")] == []   # no reader saw its socket vanish


# ---- crawlerAll ---------------------------------------------------------------------------------

def paged(q):
    n = int(q.get("page", ["1"])[0])
    rows = [(f"{n}1", ""), (f"{n}2", ""), ("same", "")]
    nxt = (f"<div class='nav'><a id='next' data-k='a\\b' href='/paged?page={n + 1}'>下一页</a></div>"
           if n < 3 else "")
    return items_html(rows, f"P{n}", nxt)


ALL_ROWS = [["11", ""], ["12", ""], ["same", ""], ["21", ""], ["22", ""], ["31", ""], ["32", ""]]


@needs_browser
@pytest.mark.parametrize("next_xpath", [
    '//a[@id="next"]',          # double quotes become single quotes
    "//a[@data-k='a\\b']",      # a backslash reaches the page unchanged
    "//div[@class='nav']\n/a",  # so does a line break
], ids=["double-quotes", "backslash", "newline"])
def test_page_after_page_to_the_last_then_esc(chrome, pages, run, capsys, next_xpath):
    pages.set("/paged", paged)
    chrome.only_tab(pages.url("/paged?page=1"), "P1")
    r = run(t.crawlerAll(LIST, FIELDS, next_xpath, chrome.url))
    assert [status(r.next()) for _ in range(4)] == STATUSES + ["正在抓取 " + pages.url("/paged?page=1")]
    r.until(lambda v: sorted(v) == sorted(ALL_ROWS) and len(v) == len(ALL_ROWS))   # each row once
    assert all(v is r.values[4] for v in r.values[4:])
    wait_until(lambda: [tab["url"] for tab in chrome.tabs()] == [pages.url("/paged?page=3")], 10, "the last page")
    keyboard.press("esc")
    r.ends()
    assert capsys.readouterr().out == "用户终止操作\n"


@needs_browser
def test_esc_held_when_the_run_starts(chrome, pages, run, capsys):
    pages.set("/paged", paged)
    chrome.only_tab(pages.url("/paged?page=1"), "P1")
    keyboard.press("esc")
    r = run(t.crawlerAll(LIST, FIELDS, "//a[@id='next']", chrome.url))
    [r.next() for _ in range(4)]
    r.ends()
    assert capsys.readouterr().out == "用户终止操作\n"
    assert [tab["url"] for tab in chrome.tabs()] == [pages.url("/paged?page=1")]   # nothing clicked


@pytest.mark.parametrize("next_xpath, kind", [(5, "int"), (None, "NoneType"), (["//a"], "list"), (b"//a", "bytes")])
def test_a_next_xpath_that_is_no_text_fails_at_the_first_value(run, next_xpath, kind):
    """Said in Chinese, naming what was given, before the browser is asked anything."""
    r = run(t.crawlerAll(LIST, FIELDS, next_xpath, "http://127.0.0.1:1"))
    e = r.fails()
    assert type(e) is TypeError and str(e) == f"下一页按钮的 XPath 应是文本，不能是 {kind}：请填写下一页按钮的 XPath"


# ---- the formulas, through the entry script and the host runner ----------------------------------

@needs_browser
def test_formulas_in_the_host_runner(chrome, pages, tmp_path):
    import subprocess
    import openpyxl
    from hostrun import host_command, host_env
    pages.set("/paged", paged)
    chrome.only_tab(pages.url("/paged?page=1"), "P1")
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "爬虫"
    ws["A1"], ws["B1"], ws["C1"], ws["D1"] = LIST, FIELDS[0], FIELDS[1], "//a[@id='next']"
    ws["A3"] = f'=vt_crawlerAll("$A$1","$B$1:$C$1","$D$1","{chrome.url}")'
    ws["A12"] = '=vt_Crawler("$A$1","$B$1:$C$1","1","0")'
    src, out, keys = tmp_path / "in.xlsx", tmp_path / "out.xlsx", tmp_path / "keys"
    wb.save(src)
    # the installed stand-ins answer the Esc key (from the file VANTOR_KEYS_DOWN names)
    env = host_env(dict(os.environ, PYTHONUNBUFFERED="1", VANTOR_BROWSER_URL=chrome.url, VANTOR_KEYS_DOWN=str(keys)))
    # (vt_Crawler ends only by the time-out: wide enough for every page to turn before it on a
    # slow, loaded machine, since Esc has to stop vt_crawlerAll first)
    proc = subprocess.Popen(host_command(str(src), "--out", str(out), "--timeout", "40"), stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, env=env, cwd=str(tmp_path))
    lines = []
    try:
        for line in proc.stdout:   # Esc once the last page's rows have shown
            lines.append(line)
            if "A3 … " in line and line.rstrip().endswith(" | 32"):  # (the rows as their cells show them)
                keys.write_text("esc")
        proc.wait(120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    log = "".join(lines) + proc.stdout.read()
    assert "用户终止操作" in log, log
    sheet = openpyxl.load_workbook(out)["爬虫"]
    grid = [[sheet.cell(r, c).value or "" for c in (1, 2)] for r in range(3, 10)]
    assert sorted(grid) == sorted(ALL_ROWS), log
    # vt_Crawler runs beside it, watching the tab while the pages turn and keeping
    # history, until the runner stops it: it ends with the rows of the last page
    watched = [[sheet.cell(r, c).value or "" for c in (1, 2)] for r in range(12, 12 + len(ALL_ROWS) + 1)]
    watched = watched[:watched.index(["", ""])]
    assert ["31", ""] in watched and ["32", ""] in watched, log
    assert all(row in ALL_ROWS for row in watched), log


@needs_browser
def test_a_long_list_in_the_host_runner_holds_no_other_cell(chrome, pages, tmp_path):
    """Through the installed runner: a page-by-page crawler over 2,000 rows, its browser
    written without http://, beside a download spread over 6 seconds. The download shows
    its progress every second and ends; --timeout ends the run on time."""
    import subprocess
    import openpyxl
    from file_server import FileServer
    from hostrun import host_command, host_env
    pages.set("/long", items_html([(str(i), "x") for i in range(2000)], "Long"))
    chrome.only_tab(pages.url("/long"), "Long")
    web = FileServer(str(tmp_path)).start()
    try:
        wb = openpyxl.Workbook()
        ws = wb.active
        ws.title = "S"
        ws["A1"], ws["B1"] = LIST, FIELDS[0]
        ws["A3"] = f'=vt_crawlerAll("$A$1","$B$1","//a[@id=\'none\']","{chrome.url.split("//", 1)[1]}")'
        ws["C1"] = f'=vt_Download("{web.url("/slow/100000?6")}","d.bin")'
        src, out = tmp_path / "in.xlsx", tmp_path / "out.xlsx"
        wb.save(src)
        started = time.monotonic()
        proc = subprocess.run(host_command(str(src), "--out", str(out), "--timeout", "10"), capture_output=True,
                              text=True, env=host_env(dict(os.environ, PYTHONUNBUFFERED="1")), cwd=str(tmp_path),
                              timeout=200)
        took = time.monotonic() - started
    finally:
        web.stop()
    progress = [line for line in proc.stdout.splitlines() if line.startswith("  S!C1 … 已下载 ")]
    assert "  S!A3 … 正在抓取 " + pages.url("/long") in proc.stdout.splitlines(), proc.stdout
    assert len(progress) >= 4 and "S!C1 = 下载完毕" in proc.stdout, proc.stdout
    assert web.paths.count("/slow/100000?6") == 1 and took < 20, took
