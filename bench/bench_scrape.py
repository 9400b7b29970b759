"""Browser scraping against a plain-Python transcription of the same cycle.

    python bench/bench_scrape.py [CYCLES]

Headless Chromium (remote debugging on a free port of 127.0.0.1) shows a list served
by a local page server.

1. Time per cycle, for lists of 20, 200 and 1,000 items: `crawler` and the reference
   (an async generator written the natural Python way with pychrome and lxml, as the
   cycle is described: one search per item, 0.5 s pause) watch a page whose first item
   changes every 20 ms, so each cycle yields; the time between two yields less the
   0.5 s pause is the cycle's cost. Printed: ms per cycle and the ratio reference / ours
   (higher is better; ours sends one more request per search, to discard it).
2. The browser's memory over CYCLES cycles (default 2,000) of a 20-item list that the
   page draws anew before every reading (as a live list does), driven without the pause
   through the page helpers: ours (`_get_element_count`, `_query_node_id`, which discard
   every search) and the reference helpers (which leave every search, and the nodes it
   found, in the browser). Each side has a fresh browser; printed is the growth of the
   resident memory of the browser's processes after a garbage collection, in MiB, and
   the ratio reference / ours.
"""
import asyncio
import hashlib
import os
import sys
import time

import _timing  # noqa: F401,E402  (--help prints the usage)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "standins"), ROOT, os.path.join(ROOT, "tests"),
                os.path.join(ROOT, "tests", "peers")]

import pychrome  # noqa: E402
from lxml import etree  # noqa: E402

from browser import Chromium  # noqa: E402
from pages import PageServer  # noqa: E402

import vantorpy.toolcells as tc  # noqa: E402

LIST = "//ul[@id='l']/li"
FIELDS = [".//b/text()", ".//i/text()"]

PAGE = """<html><head><title>Bench</title></head><body><ul id='l'>{items}</ul><script>
let n = 0;
setInterval(() => {{ document.querySelector('#l li b').textContent = 'tick ' + (++n); }}, 20);
</script></body></html>"""


def page(n, ticking=True):
    items = "".join(f"<li><b>名称 {i}</b><i>值 {i * 7}</i></li>" for i in range(n))
    html = PAGE.format(items=items)
    return html if ticking else html.split("<script>")[0] + "</body></html>"


# ---- the reference: the natural Python form -------------------------------------------------------

def ref_count(dom, xpath):
    return dom.performSearch(query=xpath)["resultCount"]


def ref_node_id(dom, xpath):
    found = dom.performSearch(query=xpath)
    if found["resultCount"] == 0:
        return None
    return dom.getSearchResults(searchId=found["searchId"], fromIndex=0, toIndex=1)["nodeIds"][0]


def ref_extract(html, element_xpaths):
    tree = etree.HTML(html)
    row = []
    for rule in element_xpaths:
        r = tree.xpath(rule)
        row.append("".join(r).strip() if r else "")
    return row


def ref_md5(data):
    return hashlib.md5(str(data).encode("utf-8")).hexdigest()


async def ref_crawler(main_xpath, element_xpaths, browser_url):
    browser = pychrome.Browser(url=browser_url)
    tabs = browser.list_tab()
    yield [[f"当前打开了 {len(tabs)} 个标签页"]]
    tab = next(t for t in tabs if t.active)
    tab.start()
    tab.Network.enable()
    tab.DOM.enable()
    current, seen, history = "", set(), []
    while True:
        await asyncio.sleep(0.5)
        dom = tab.DOM
        dom.getDocument()
        count = ref_count(dom, main_xpath)
        if count == 0:
            continue
        res = []
        for i in range(count):
            node_id = ref_node_id(dom, f"{main_xpath}[{i + 1}]")
            if not node_id:
                continue
            try:
                row = ref_extract(dom.getOuterHTML(nodeId=node_id)["outerHTML"], element_xpaths)
                if str(row) not in seen:
                    seen.add(str(row))
                    history.append(row)
                res.append(row)
            except Exception:
                pass
        digest = ref_md5(res)
        if digest != current:
            current = digest
            yield res


def cycle_time(gen, cycles):
    """Seconds per cycle: time between yields of rows, less the 0.5 s pause (best of `cycles`)."""
    async def run():
        best = float("inf")
        last = None
        seen = 0
        async for v in gen:
            now = time.perf_counter()
            if len(v) > 1 or (v and len(v[0]) > 1):   # a row array, not a status
                if last is not None:
                    best = min(best, now - last - 0.5)
                    seen += 1
                last = now
                if seen >= cycles:
                    break
        await gen.aclose()
        return best
    return asyncio.run(run())


REDRAW = "var l = document.getElementById('l'); l.innerHTML = l.innerHTML + '';"


def memory_growth(pages, helpers, cycles):
    count, node_id = helpers
    with Chromium() as chrome:
        chrome.only_tab(pages.url("/still"), "Bench")
        tab = pychrome.Browser(url=chrome.url).list_tab()[0]
        tab.start()
        tab.DOM.enable()
        tab.HeapProfiler.collectGarbage()
        before = chrome.memory()
        for _ in range(cycles):
            tab.Runtime.evaluate(expression=REDRAW)
            read_once(tab, count, node_id)
        tab.HeapProfiler.collectGarbage()
        return (chrome.memory() - before) / 2**20


def read_once(tab, count, node_id):
    dom = tab.DOM
    dom.getDocument()
    for i in range(count(dom, LIST)):
        nid = node_id(dom, f"{LIST}[{i + 1}]")
        tc._extract_text(dom.getOuterHTML(nodeId=nid)["outerHTML"], FIELDS)


def main():
    cycles = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    pages = PageServer().start()
    try:
        with Chromium() as chrome:
            print("time per cycle (ms): items, ours, reference, reference/ours")
            for n in (20, 200, 1000):
                pages.set(f"/list{n}", page(n))
                chrome.only_tab(pages.url(f"/list{n}"), "Bench")
                repeat = 5 if n < 1000 else 3
                ours = cycle_time(tc.crawler(LIST, FIELDS, False, False, chrome.url), repeat)
                chrome.only_tab(pages.url(f"/list{n}"), "Bench")
                ref = cycle_time(ref_crawler(LIST, FIELDS, chrome.url), repeat)
                print(f"  {n:5d}  {ours * 1000:8.1f}  {ref * 1000:8.1f}  {ref / ours:5.2f}")

        print(f"browser memory growth over {cycles} cycles of 20 items (MiB): ours, reference, reference/ours")
        pages.set("/still", page(20, ticking=False))
        ours = memory_growth(pages, (tc._get_element_count, tc._query_node_id), cycles)
        ref = memory_growth(pages, (ref_count, ref_node_id), cycles)
        print(f"  {ours:8.1f}  {ref:8.1f}  {ref / max(ours, 0.1):5.2f}")
    finally:
        pages.stop()


if __name__ == "__main__":
    main()
