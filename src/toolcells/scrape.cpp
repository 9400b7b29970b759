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
#include <string>

#include "toolcells.hpp"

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

[[noreturn]] void raise_not_loopback(py::handle address) {
    py::object shown = text_of(address);
    PyErr_Format(PyExc_AssertionError, "%s%U: %s", "无法连接 ", shown.ptr(),
                 "只连接本机回环接口上的浏览器（127.0.0.1、localhost 或 [::1]）");
    throw py::error_already_set();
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
    py::object reply = perform(py::arg("query") = xpath);
    return {reply["resultCount"], reply["searchId"]};
}

py::object element_count(py::handle perform, py::handle discard, py::handle xpath) {
    Search s = search(perform, xpath);
    discard(py::arg("searchId") = s.id);
    return s.count;
}

py::object query_node_id(py::handle perform, py::handle results, py::handle discard, py::handle xpath) {
    Search s = search(perform, xpath);
    if (same(s.count, py::int_(0))) {
        discard(py::arg("searchId") = s.id);
        return py::none();
    }
    py::object ids;
    try {
        ids = results(py::arg("searchId") = s.id, py::arg("fromIndex") = 0, py::arg("toIndex") = 1)["nodeIds"];
    } catch (py::error_already_set&) {
        try {
            discard(py::arg("searchId") = s.id);
        } catch (py::error_already_set&) {
            // the first failure is the one to report
        }
        throw;
    }
    discard(py::arg("searchId") = s.id);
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

void start_tab(py::handle tab) {
    py::object ws = py::getattr(tab, "_websocket_url", py::none());
    if (is_str(ws) && !on_loopback(ws)) raise_not_loopback(ws);
    tab.attr("start")();
    tab.attr("Network").attr("enable")();
    tab.attr("DOM").attr("enable")();
}

// "<list XPath>[k]": item k of the list, counted from 1.
py::object item_xpath(py::handle main_xpath, long long k) {
    py::str index(("[" + std::to_string(k) + "]").c_str());
    return steal(PyNumber_Add(main_xpath.ptr(), index.ptr()));
}

// The page-turning script: the XPath goes in as a string literal.
py::object click_script(py::handle next_xpath) {
    if (!is_str(next_xpath)) {
        PyErr_Format(PyExc_TypeError, "the next-page XPath must be a text, not %.200s", Py_TYPE(next_xpath.ptr())->tp_name);
        throw py::error_already_set();
    }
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

AsyncGen scrape(Options o) {
    static py::object* wait_for = nullptr;
    static py::object* timeout_error = nullptr;
    if (o.paging) o.next_xpath = o.next_xpath.attr("replace")("\"", "'");
    const py::object click = o.paging ? click_script(o.next_xpath) : py::object();

    // The client, for a browser on this machine only.
    py::object browser;
    if (!on_loopback(o.browser_url)) raise_not_loopback(o.browser_url);
    try {
        browser = global("pychrome").attr("Browser")(py::arg("url") = o.browser_url);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object shown = text_of(o.browser_url), why = text_of(e.value());
        PyErr_Format(PyExc_AssertionError, "%s%U: %U", "无法连接 ", shown.ptr(), why.ptr());
        throw py::error_already_set();
    }

    py::object tabs = browser.attr("list_tab")();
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

    start_tab(tab);
    co_yield one_cell("已连接到活跃标签页");

    py::object tab_id = tab.attr("id");
    py::object current_md5 = py::str("");
    py::set res_set;
    py::list res_cumulate;
    py::object dom = tab.attr("DOM");
    py::object document = dom.attr("getDocument")();
    co_yield one_cell(steal(PyUnicode_Concat(py::str("正在抓取 ").ptr(), text_of(document["root"]["documentURL"]).ptr())));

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
            tabs = browser.attr("list_tab")();
            py::object next;
            for (py::handle t : py::iter(tabs)) {
                if (!differ(t.attr("id"), tab_id)) continue;
                if (connection_ended(t)) continue;
                next = py::reinterpret_borrow<py::object>(t);
                break;
            }
            if (!next) raise(PyExc_AssertionError, std::string(kClosed) + "，浏览器中没有其他标签页可接管");
            tab = next;
            start_tab(tab);
            tab_id = tab.attr("id");
            dom = tab.attr("DOM");
            co_yield one_cell("重新激活");
        }

        // Read the page. A tab closed meanwhile fails its requests: the next cycle takes over.
        py::list res;
        bool found = false, lost = false;
        try {
            dom = tab.attr("DOM");
            document = dom.attr("getDocument")();
            Dom d(dom);
            py::object counted = element_count(d.perform, d.discard, o.main_xpath);
            if (!same(counted, py::int_(0))) {
                found = true;
                py::object n_obj = steal(PyNumber_Index(counted.ptr()));
                long long n = PyLong_AsLongLong(n_obj.ptr());
                if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
                for (long long k = 1; k <= n; ++k) {
                    py::object node_id = query_node_id(d.perform, d.results, d.discard, item_xpath(o.main_xpath, k));
                    if (!truth(node_id)) continue;
                    try {
                        py::object html = d.outer(py::arg("nodeId") = node_id)["outerHTML"];
                        py::list row = extract_text(html, o.element_xpaths);
                        py::object key = text_of(row);
                        if (!res_set.contains(key)) {
                            res_set.add(key);
                            res_cumulate.append(row);
                        }
                        res.append(row);
                    } catch (py::error_already_set& e) {
                        if (!e.matches(PyExc_Exception)) throw;  // an item that cannot be read is left out
                    }
                }
                if (!o.paging && truth(o.is_reload))
                    tab.attr("Runtime").attr("evaluate")(py::arg("expression") = kReload,
                                                         py::arg("awaitPromise") = true, py::arg("timeout") = 5000);
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception) || !connection_ended(tab, kCloseGrace)) throw;
            lost = true;
        }
        if (lost || !found) continue;

        py::object digest = md5_of(res);
        if (differ(digest, current_md5)) {
            current_md5 = digest;
            if (o.paging || truth(o.is_cumulative))
                co_yield res_cumulate;
            else
                co_yield res;
        }

        if (o.paging) {
            bool clicked = false;
            try {
                Dom d(dom);
                py::object next_page_node_id = query_node_id(d.perform, d.results, d.discard, o.next_xpath);
                if (truth(next_page_node_id)) {
                    tab.attr("Runtime").attr("evaluate")(py::arg("expression") = click, py::arg("awaitPromise") = true,
                                                         py::arg("timeout") = 5000);
                    clicked = true;
                }
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception) || !connection_ended(tab, kCloseGrace)) throw;
            }
            if (clicked) co_await vcore::sleep(0.2);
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
