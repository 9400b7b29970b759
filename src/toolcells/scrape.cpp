// Browser scraping: a list on a page of a Chromium-based browser, read through the
// browser's remote-debugging protocol (pychrome) into field rows (lxml XPaths), shown in
// the calling cell whenever the rows change.
//
//   crawler      watches the page of the active tab, every 0.5 s, optionally reloading it
//                and optionally keeping every distinct row seen;
//   crawlerAll   reads page after page by clicking the page's next-page element, keeping
//                every distinct row seen, until Esc is pressed (esc_checker).
//
// Both talk only to a browser on the loopback interface. Every search they make in the
// browser is discarded as soon as its answer is read, so a run of any length leaves no
// searches behind in the browser's memory. A tab whose connection ends (the user closed
// it) is taken over by another tab of the browser, or ends the run with a clear error.
// Every request to the browser waits at most kRequestTimeout seconds for its answer: a
// browser that stops answering ends the run with an error, never holds the host. A run
// that ends in any way (closed by the host, failed, or stopped by Esc) closes its tab
// connection and waits for the client's two threads to finish.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "toolcells.hpp"
#include "vcore/netfail.hpp"
#include "vcore/said.hpp"

namespace toolcells {
namespace {

using namespace vcore;

const char* const kListXPath = "/html/body/div/div/div[2]/div[2]/div[1]/div[2]/div/div";
const char* const kNextXPath = "/html/body/div[3]/div[1]/div/div[1]/div[2]/span[3]/a";
const char* const kBrowserUrl = "http://127.0.0.1:9222";
const char* const kReload = "location.reload();";
const char* const kClosed = "标签页已关闭";

bool truth(py::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object steal(PyObject* o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

py::object text_of(py::handle v) { return steal(PyObject_Str(v.ptr())); }

// a == b and a != b as the runtime tests them.
bool same(py::handle a, py::handle b) { return truth(steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ))); }
bool differ(py::handle a, py::handle b) { return truth(steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE))); }

// A module's attribute, imported once for the life of the process.
py::object cached(py::object*& slot, const char* module, const char* attr) {
    if (!slot) slot = new py::object(import_from(module, attr));
    return *slot;
}

// A status text as the cell shows it: a one-cell array.
py::list one_cell(py::object text) {
    py::list row, rows;
    row.append(std::move(text));
    rows.append(std::move(row));
    return rows;
}
py::list one_cell(const char* text) { return one_cell(py::str(text)); }

// ---- the loopback rule ------------------------------------------------------------------------

// True when the address names a host on the loopback interface: localhost, 127.0.0.0/8, ::1.
bool on_loopback(py::handle address) {
    static py::object* urlsplit = nullptr;
    static py::object* ip_address = nullptr;
    py::object host = cached(urlsplit, "urllib.parse", "urlsplit")(text_of(address)).attr("hostname");
    if (host.is_none()) return false;
    if (same(host.attr("lower")(), py::str("localhost"))) return true;
    try {
        return truth(cached(ip_address, "ipaddress", "ip_address")(host).attr("is_loopback"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return false;
    }
}

// The browser's address as the client takes it: without blanks around it, and with
// "http://" before one written as host and port alone ("127.0.0.1:9222").
py::object browser_address(py::handle address) {
    if (!is_str(address)) return py::reinterpret_borrow<py::object>(address);
    py::object text = address.attr("strip")();
    if (PySequence_Contains(text.ptr(), py::str("://").ptr()) == 1 || blank_text(text)) return text;
    return steal(PyUnicode_Concat(py::str("http://").ptr(), text.ptr()));
}

[[noreturn]] void raise_not_loopback(py::handle address) {
    py::object shown = text_of(address);
    PyErr_Format(PyExc_AssertionError, "%s%U: %s", "无法连接 ", shown.ptr(),
                 "只连接本机回环接口上的浏览器（127.0.0.1、localhost 或 [::1]）");
    throw py::error_already_set();
}

// ---- requests with a time-out --------------------------------------------------------------------

// Longest wait, in seconds, for the browser's answer to one request (a request that runs a
// page script gives the script 5 s of its own).
constexpr double kRequestTimeout = 10.0;

[[noreturn]] void raise_no_answer(const char* what) {
    raise(PyExc_TimeoutError, std::string("浏览器在 ") + std::to_string(static_cast<int>(kRequestTimeout)) +
                                  " 秒内没有回应（" + what + "），抓取已停止；请确认浏览器没有卡住后重新计算这个单元格");
}

bool is_pychrome_timeout(py::error_already_set& e) {
    static py::object* timeout = nullptr;
    return e.matches(cached(timeout, "pychrome.exceptions", "TimeoutException"));
}

// A DevTools request through the tab's client, which waits at most kRequestTimeout seconds.
template <class... A>
py::object ask(py::handle method, const char* what, A&&... args) {
    try {
        return method(std::forward<A>(args)..., py::arg("_timeout") = kRequestTimeout);
    } catch (py::error_already_set& e) {
        if (is_pychrome_timeout(e)) raise_no_answer(what);
        throw;
    }
}

// The browser's list of tabs, within the time-out. No browser at the address (nothing
// listens there, or a program that is no browser with remote debugging): ConnectionError
// naming the address, the cause and how to start the browser.
py::object list_tabs(py::handle browser, py::handle address) {
    static py::object* timeout = nullptr;
    try {
        return browser.attr("list_tab")(py::arg("timeout") = kRequestTimeout);
    } catch (py::error_already_set& e) {
        if (e.matches(cached(timeout, "requests.exceptions", "Timeout"))) raise_no_answer("/json");
        if (!e.matches(PyExc_Exception)) throw;
        std::vector<py::object> errors = errors_behind(e.value());
        py::object server = server_of_address(address);
        const char* start = "请先用远程调试方式启动 Chrome 或 Edge（在它的启动命令后加上 --remote-debugging-port=端口号，"
                            "端口号与这个地址的一致），打开要抓取的网页，再重新计算这个单元格";
        if (any_is(errors, "requests.exceptions", "ConnectionError"))
            raise_from_text(e, PyExc_ConnectionError,
                            reason_text("连接不上浏览器 {}（{}）：{}", {server, py::str(connect_cause(errors)), py::str(start)}));
        if (any_is(errors, "requests.exceptions", "HTTPError") || any_is(errors, "json", "JSONDecodeError") ||
            any_is(errors, "requests.exceptions", "JSONDecodeError"))
            raise_from_text(e, PyExc_ConnectionError,
                            reason_text("{} 上的程序不是以远程调试方式启动的浏览器（它对标签页列表 /json 的回答读不懂）：{}",
                                        {server, py::str(start)}));
        throw;
    }
}

// ---- page helpers -----------------------------------------------------------------------------

// The DOM-domain requests of one tab, looked up once per use.
struct Dom {
    py::object perform, results, discard, outer;
    explicit Dom(py::handle dom)
        : perform(dom.attr("performSearch")),
          results(dom.attr("getSearchResults")),
          discard(dom.attr("discardSearchResults")),
          outer(dom.attr("getOuterHTML")) {}
};

struct Search {
    py::object count, id;
};

Search search(py::handle perform, py::handle xpath) {
    py::object reply = ask(perform, "DOM.performSearch", py::arg("query") = xpath);
    return {reply["resultCount"], reply["searchId"]};
}

void discard_search(py::handle discard, const Search& s) {
    ask(discard, "DOM.discardSearchResults", py::arg("searchId") = s.id);
}

py::object element_count(py::handle perform, py::handle discard, py::handle xpath) {
    Search s = search(perform, xpath);
    discard_search(discard, s);
    return s.count;
}

py::object query_node_id(py::handle perform, py::handle results, py::handle discard, py::handle xpath) {
    Search s = search(perform, xpath);
    if (same(s.count, py::int_(0))) {
        discard_search(discard, s);
        return py::none();
    }
    py::object ids;
    try {
        ids = ask(results, "DOM.getSearchResults", py::arg("searchId") = s.id, py::arg("fromIndex") = 0,
                  py::arg("toIndex") = 1)["nodeIds"];
    } catch (py::error_already_set& e) {
        // a browser that did not answer is not asked again; otherwise the search is
        // discarded and the first failure is the one to report
        if (!e.matches(PyExc_TimeoutError)) {
            try {
                discard_search(discard, s);
            } catch (py::error_already_set&) {
            }
        }
        throw;
    }
    discard_search(discard, s);
    return steal(PySequence_GetItem(ids.ptr(), 0));
}

py::list extract_text(py::handle html, py::handle element_xpaths) {
    static py::object* etree = nullptr;
    if (!etree) etree = new py::object(import_from("lxml", "etree"));
    static py::object* nothing = new py::object(py::str(""));
    py::list row;
    py::object root = etree->attr("HTML")(html);
    for (py::handle rule : py::iter(element_xpaths)) {
        py::object xpath = root.attr("xpath");
        if (is_str(rule) && !PyUnicode_AsUTF8AndSize(rule.ptr(), nullptr)) {
            // a lone surrogate: say so, rather than lxml's encoding error
            PyErr_Clear();
            PyErr_Format(PyExc_ValueError, "%s%R", "XPath 含有无法编码的字符: ", rule.ptr());
            throw py::error_already_set();
        }
        py::object found = xpath(rule);
        if (!truth(found)) {
            row.append(*nothing);
            continue;
        }
        py::object joined = steal(PyUnicode_Join(nothing->ptr(), found.ptr()));
        row.append(joined.attr("strip")());
    }
    return row;
}

py::object md5_of(py::handle data) {
    static py::object* md5 = nullptr;
    py::object text = is_str(data) ? py::reinterpret_borrow<py::object>(data) : text_of(data);
    // lone surrogates (which no worksheet text holds) are encoded as they are, not refused
    py::object bytes = steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    py::object h = cached(md5, "hashlib", "md5")();
    h.attr("update")(bytes);
    return h.attr("hexdigest")();
}

// ---- tabs -------------------------------------------------------------------------------------

// A started tab whose connection to the browser has ended (the tab was closed), waiting
// up to `grace` seconds for the client to notice.
bool connection_ended(py::handle tab, double grace = 0.001) {
    if (differ(tab.attr("status"), py::str("started"))) return false;
    return truth(tab.attr("wait")(grace));
}

// After a failed request: the browser answers a request to a closing tab with an error
// just before it hangs up, so give the client a moment to see the connection end.
constexpr double kCloseGrace = 0.5;

bool in_use(py::handle tab) {
    return same(tab.attr("status"), py::str("started")) && !connection_ended(tab);
}

// The tab connection of a run: the tab it reads, closed when the run ends or moves to
// another tab. Closing ends the connection first (which wakes the client's reader out of
// its wait), then waits for the reader and event threads, and only then releases the
// socket, so no thread of the client ever reads from a socket that is gone.
class TabConnection {
public:
    TabConnection() = default;
    TabConnection(const TabConnection&) = delete;
    TabConnection& operator=(const TabConnection&) = delete;
    ~TabConnection() { close(); }

    // Hold `tab` (before it is started: a start that fails half-way is closed too).
    void hold(py::object tab) {
        close();
        tab_ = std::move(tab);
    }

    void close() noexcept {
        if (!tab_) return;
        py::object tab = std::move(tab_);
        tab_ = py::object();
        // keep an error the runtime is already raising (this may run while one unwinds)
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        try {
            stop(tab);
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("closing a scraping run's browser connection");
        } catch (...) {
        }
        PyErr_Restore(type, value, trace);
    }

private:
    static void join(py::handle tab, const char* name) {
        py::object th = py::getattr(tab, name, py::none());
        if (th.is_none() || !truth(th.attr("is_alive")())) return;
        th.attr("join")(kJoinTimeout);
    }

    static void stop(py::handle tab) {
        if (!truth(py::getattr(tab, "_started", py::bool_(false)))) return;
        tab.attr("status") = py::str("stopped");
        tab.attr("_stopped").attr("set")();
        py::object ws = py::getattr(tab, "_ws", py::none());
        if (!ws.is_none()) ws.attr("abort")();  // ends the connection, wakes the reader
        // the event thread waits on its queue: an event nobody listens to wakes it
        py::object queue = py::getattr(tab, "event_queue", py::none());
        if (!queue.is_none()) {
            py::dict wake;
            wake["method"] = py::str("");
            queue.attr("put")(wake);
        }
        join(tab, "_recv_th");
        join(tab, "_handle_event_th");
        if (!ws.is_none()) ws.attr("shutdown")();  // the socket itself, now that no thread uses it
    }

    static constexpr double kJoinTimeout = 5.0;
    py::object tab_;
};

// Take the tab into the run's connection (a tab on another machine is refused), the
// connection to the tab before closed first.
void hold_tab(TabConnection& conn, py::handle tab) {
    py::object ws = py::getattr(tab, "_websocket_url", py::none());
    if (is_str(ws) && !on_loopback(ws)) raise_not_loopback(ws);
    conn.hold(py::reinterpret_borrow<py::object>(tab));
}

// Connect to the tab held (on a worker thread: it waits for the browser): the web-socket
// handshake and the first requests wait at most kRequestTimeout seconds each.
py::object start_tab(py::object tab) {
    // The client opens its connection without a time-out of its own: the library's
    // default time-out applies to this handshake only and is put back at once.
    static py::object* get_default = nullptr;
    static py::object* set_default = nullptr;
    static py::object* ws_timeout = nullptr;
    py::object before = cached(get_default, "websocket", "getdefaulttimeout")();
    cached(set_default, "websocket", "setdefaulttimeout")(kRequestTimeout);
    try {
        tab.attr("start")();
    } catch (py::error_already_set& e) {
        (*set_default)(before);
        if (e.matches(cached(ws_timeout, "websocket", "WebSocketTimeoutException")) || e.matches(PyExc_TimeoutError))
            raise_no_answer("连接标签页");
        throw;
    }
    (*set_default)(before);
    ask(tab.attr("Network").attr("enable"), "Network.enable");
    ask(tab.attr("DOM").attr("enable"), "DOM.enable");
    return py::none();
}

// "<list XPath>[k]": item k of the list, counted from 1.
py::object item_xpath(py::handle main_xpath, long long k) {
    py::str index(("[" + std::to_string(k) + "]").c_str());
    return steal(PyNumber_Add(main_xpath.ptr(), index.ptr()));
}

// The next-page button's XPath is a text (checked before anything is done with it).
void check_next_xpath(py::handle next_xpath) {
    if (is_str(next_xpath)) return;
    raise_reason(PyExc_TypeError, "下一页按钮的 XPath 应是文本，不能是 {}：请填写下一页按钮的 XPath",
                 {py::str(Py_TYPE(next_xpath.ptr())->tp_name)});
}

// The page-turning script: the XPath goes in as a string literal.
py::object click_script(py::handle next_xpath) {
    check_next_xpath(next_xpath);
    std::string js = "document.evaluate(" + html_safe_json(next_xpath) +
                     ", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue.click();";
    return str(js);
}

// ---- one run ----------------------------------------------------------------------------------

struct Options {
    py::object main_xpath, element_xpaths, is_cumulative, is_reload, browser_url;
    bool paging = false;
    py::object next_xpath;  // paging only
};

// Set when the run has ended: a reading still going on a worker thread stops at its next item.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Raises the run's end on a worker thread once the run has ended (the thread's work is
// no one's any more).
void check_not_ended(const StopFlag& ended) {
    if (ended->load()) raise(PyExc_RuntimeError, "抓取已结束");
}

// One reading of the page (run on a worker thread: every request to the browser waits
// for its answer, and the loop that runs every other cell goes on meanwhile): whether
// the list was found, whether the tab was lost meanwhile, and the rows read.
py::object read_page(py::object tab, py::object main_xpath, py::object element_xpaths, bool reload, StopFlag ended) {
    py::list res;
    bool found = false, lost = false;
    try {
        py::object dom = tab.attr("DOM");
        ask(dom.attr("getDocument"), "DOM.getDocument");
        Dom d(dom);
        py::object counted = element_count(d.perform, d.discard, main_xpath);
        if (!same(counted, py::int_(0))) {
            found = true;
            py::object n_obj = steal(PyNumber_Index(counted.ptr()));
            long long n = PyLong_AsLongLong(n_obj.ptr());
            if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
            for (long long k = 1; k <= n; ++k) {
                check_not_ended(ended);
                py::object node_id = query_node_id(d.perform, d.results, d.discard, item_xpath(main_xpath, k));
                if (!truth(node_id)) continue;
                try {
                    py::object html = ask(d.outer, "DOM.getOuterHTML", py::arg("nodeId") = node_id)["outerHTML"];
                    res.append(extract_text(html, element_xpaths));
                } catch (py::error_already_set& e) {
                    // an item that cannot be read is left out; a browser that stopped
                    // answering ends the run
                    if (!e.matches(PyExc_Exception) || e.matches(PyExc_TimeoutError)) throw;
                }
            }
            if (reload)
                ask(tab.attr("Runtime").attr("evaluate"), "Runtime.evaluate", py::arg("expression") = kReload,
                    py::arg("awaitPromise") = true, py::arg("timeout") = 5000);
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception) || e.matches(PyExc_TimeoutError) || ended->load() ||
            !connection_ended(tab, kCloseGrace))
            throw;
        lost = true;
    }
    return py::make_tuple(py::bool_(found), py::bool_(lost), res);
}

// Clicks the next-page element when the page has one (on a worker thread, as read_page);
// whether it clicked.
bool click_next(py::object tab, py::object next_xpath, py::object click) {
    try {
        Dom d(tab.attr("DOM"));
        py::object next_page_node_id = query_node_id(d.perform, d.results, d.discard, next_xpath);
        if (!truth(next_page_node_id)) return false;
        ask(tab.attr("Runtime").attr("evaluate"), "Runtime.evaluate", py::arg("expression") = click,
            py::arg("awaitPromise") = true, py::arg("timeout") = 5000);
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception) || e.matches(PyExc_TimeoutError) || !connection_ended(tab, kCloseGrace)) throw;
        return false;
    }
}

// The status of a page where the list's XPath finds nothing (yet).
py::list nothing_found(py::handle main_xpath) {
    return one_cell(reason_text("列表的 XPath 在当前网页上没有找到任何元素（{}）：请检查列表的 XPath 是否写对、"
                                "网页是否已打开到有列表的那一页；找到后这里会接着抓取",
                                {one_line(main_xpath, 120)}));
}

// Tells a worker thread's reading that the run has ended, whichever way it ends.
struct EndsReading {
    StopFlag ended = std::make_shared<std::atomic<bool>>(false);
    ~EndsReading() { ended->store(true); }
};

AsyncGen scrape(Options o) {
    static py::object* wait_for = nullptr;
    static py::object* timeout_error = nullptr;
    if (o.paging) {
        check_next_xpath(o.next_xpath);
        o.next_xpath = o.next_xpath.attr("replace")("\"", "'");
    }
    const py::object click = o.paging ? click_script(o.next_xpath) : py::object();

    // The client, for a browser on this machine only.
    py::object browser;
    const py::object written = o.browser_url;
    o.browser_url = browser_address(o.browser_url);
    if (!on_loopback(o.browser_url)) raise_not_loopback(written);
    try {
        browser = global("pychrome").attr("Browser")(py::arg("url") = o.browser_url);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object shown = text_of(o.browser_url), why = text_of(e.value());
        PyErr_Format(PyExc_AssertionError, "%s%U: %U", "无法连接 ", shown.ptr(), why.ptr());
        throw py::error_already_set();
    }

    py::object tabs = co_await to_thread([browser, url = o.browser_url] { return list_tabs(browser, url); });
    co_yield one_cell(str("当前打开了 " + std::to_string(py::len(tabs)) + " 个标签页"));

    py::object tab;
    for (py::handle t : py::iter(tabs)) {
        if (truth(t.attr("active"))) {
            tab = py::reinterpret_borrow<py::object>(t);
            break;
        }
    }
    if (!tab) raise(PyExc_RuntimeError, "浏览器中没有活跃的标签页");
    co_yield one_cell("正在连接到活跃标签页");

    TabConnection connection;  // closed whenever the run ends
    EndsReading reading;  // (declared after the connection: a reading is told to stop before the tab closes)
    hold_tab(connection, tab);
    co_await to_thread([tab] { return start_tab(tab); });
    co_yield one_cell("已连接到活跃标签页");

    py::object tab_id = tab.attr("id");
    py::object current_md5 = py::str("");
    py::set res_set;
    py::list res_cumulate;
    bool said_nothing = false;
    py::object document =
        co_await to_thread([tab] { return ask(tab.attr("DOM").attr("getDocument"), "DOM.getDocument"); });
    py::object page = text_of(document["root"]["documentURL"]);
    // a page that did not load shows the browser's own error page, which holds no list
    if (truth(page.attr("startswith")("chrome-error:")))
        co_yield one_cell("标签页里的网页没有打开（浏览器显示的是出错页）：请检查网络和网址，在浏览器中重新打开要抓取的网页，"
                          "打开后这里会接着抓取");
    else
        co_yield one_cell(steal(PyUnicode_Concat(py::str("正在抓取 ").ptr(), page.ptr())));

    py::object esc = py::str("esc");
    for (;;) {
        if (o.paging) {
            bool pressed = false;
            try {
                co_await await(cached(wait_for, "asyncio", "wait_for")(global("esc_checker")(), py::arg("timeout") = 0.2));
                pressed = true;
            } catch (py::error_already_set& e) {
                if (!e.matches(cached(timeout_error, "asyncio", "TimeoutError"))) throw;
            }
            if (pressed) {
                py::print("用户终止操作");
                co_return;
            }
            if (truth(global("keyboard").attr("is_pressed")(esc))) co_return;
        } else {
            co_await vcore::sleep(0.5);
        }

        if (!truth(tab)) raise(PyExc_AssertionError, kClosed);
        if (!in_use(tab)) {
            // The tab is gone: take over the first other tab of the browser.
            tabs = co_await to_thread([browser, url = o.browser_url] { return list_tabs(browser, url); });
            py::object next;
            for (py::handle t : py::iter(tabs)) {
                if (!differ(t.attr("id"), tab_id)) continue;
                if (connection_ended(t)) continue;
                next = py::reinterpret_borrow<py::object>(t);
                break;
            }
            if (!next) raise(PyExc_AssertionError, std::string(kClosed) + "，浏览器中没有其他标签页可接管");
            tab = next;
            hold_tab(connection, tab);  // the ended tab's connection is closed first
            co_await to_thread([tab] { return start_tab(tab); });
            tab_id = tab.attr("id");
            co_yield one_cell("重新激活");
        }

        // Read the page. A tab closed meanwhile fails its requests: the next cycle takes over.
        const bool reload = !o.paging && truth(o.is_reload);
        py::tuple read =
            co_await to_thread([tab, xpath = o.main_xpath, fields = o.element_xpaths, reload, ended = reading.ended] {
                return read_page(tab, xpath, fields, reload, ended);
            });
        const bool found = truth(read[0]), lost = truth(read[1]);
        py::list res = read[2];
        for (py::handle row : res) {
            py::object key = text_of(row);
            if (!res_set.contains(key)) {
                res_set.add(key);
                res_cumulate.append(row);
            }
        }
        if (lost) continue;
        if (!found) {
            // said once, until the list is found again (then its rows show, even the same ones)
            if (!said_nothing) {
                said_nothing = true;
                current_md5 = py::str("");
                co_yield nothing_found(o.main_xpath);
            }
            continue;
        }
        said_nothing = false;

        py::object digest = md5_of(res);
        if (differ(digest, current_md5)) {
            current_md5 = digest;
            if (o.paging || truth(o.is_cumulative))
                co_yield res_cumulate;
            else
                co_yield res;
        }

        if (o.paging) {
            py::object clicked = co_await to_thread([tab, next = o.next_xpath, click] {
                return py::object(py::bool_(click_next(tab, next, click)));
            });
            if (truth(clicked)) co_await vcore::sleep(0.2);
        }
    }
}

AsyncGen poll_esc() {
    py::object esc = py::str("esc");
    for (;;) {
        if (truth(global("keyboard").attr("is_pressed")(esc))) {
            co_yield py::bool_(true);
            co_return;
        }
        co_await vcore::sleep(0.01);
    }
}

}  // namespace

void register_scrape(py::module_& m) {
    set_this_module(m);

    def(m, function_spec("_get_element_count", {arg("dom"), arg("xpath")}, "根据传入的 xpath 在 DOM 中查找匹配的节点数量。"),
        [](Args& a) -> py::object {
            return element_count(a[0].attr("performSearch"), a[0].attr("discardSearchResults"), a[1]);
        });
    def(m, function_spec("_query_node_id", {arg("dom"), arg("xpath")}, "根据 xpath 查询节点 ID。"),
        [](Args& a) -> py::object {
            Dom d(a[0]);
            return query_node_id(d.perform, d.results, d.discard, a[1]);
        });
    def(m,
        function_spec("_extract_text", {arg("html"), arg("element_xpaths", py::list())},
                      "从给定 HTML 中，使用相对 xpath 列表提取文本。"),
        [](Args& a) -> py::object { return extract_text(a[0], a[1]); });
    def(m, function_spec("_md5", {arg("data")}), [](Args& a) -> py::object { return md5_of(a[0]); });

    FuncSpec crawler = function_spec("crawler", {arg("main_xpath", py::str(kListXPath)),
                                                 typed("element_xpaths", Check::List, py::list()),
                                                 arg("is_cumulative", py::bool_(false)),
                                                 arg("is_reload", py::bool_(false)),
                                                 arg("browser_url", py::str(kBrowserUrl))});
    crawler.kind = Kind::AsyncGenerator;
    def(m, crawler, [](Args& a) -> py::object {
        return wrap(scrape(Options{a[0], a[1], a[2], a[3], a[4]}));
    });

    FuncSpec all = function_spec("crawlerAll", {arg("main_xpath", py::str(kListXPath)),
                                                typed("element_xpaths", Check::List, py::list()),
                                                arg("next_button_xpath", py::str(kNextXPath)),
                                                arg("browser_url", py::str(kBrowserUrl))});
    all.kind = Kind::AsyncGenerator;
    def(m, all, [](Args& a) -> py::object {
        Options o{a[0], a[1], py::bool_(true), py::bool_(false), a[3]};
        o.paging = true;
        o.next_xpath = a[2];
        return wrap(scrape(std::move(o)));
    });

    FuncSpec esc = function_spec("esc_checker", {},
                                 "高频ESC检测协程：每 0.01 秒查看一次 Esc 键，见到它按下时返回 True。");
    esc.kind = Kind::Coroutine;
    def(m, esc, [](Args&) -> py::object { return coroutine(poll_esc()); });
}

}  // namespace toolcells
