// Quote rows, the latest-value cache and the subscriptions of the quote client.
#include <pybind11/pybind11.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "quotefeed.hpp"

namespace py = pybind11;
using namespace vcore;

namespace quotefeed {

namespace {

constexpr std::array<const char*, 33> kKeys = {
    "symbol",     "name",       "open",       "preClose",   "lastPrice",  "high",       "low",
    "col6",       "col7",       "volume",     "turnOver",   "bidVolume1", "bidPrice1",  "bidVolume2",
    "bidPrice2",  "bidVolume3", "bidPrice3",  "bidVolume4", "bidPrice4",  "bidVolume5", "bidPrice5",
    "askVolume1", "askPrice1",  "askVolume2", "askPrice2",  "askVolume3", "askPrice3",  "askVolume4",
    "askPrice4",  "askVolume5", "askPrice5",  "date",       "time"};

// The keys as interned texts, made once.
const std::array<PyObject*, 33>& keys() {
    static std::array<PyObject*, 33> k = [] {
        std::array<PyObject*, 33> out{};
        for (size_t i = 0; i < kKeys.size(); ++i) out[i] = PyUnicode_InternFromString(kKeys[i]);
        return out;
    }();
    return k;
}

py::object check(PyObject* r) {
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

bool ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }

// A number field read as float(text) reads it: plain decimal forms directly, anything
// else (blanks, underscores, other digits, words) through the runtime's own conversion.
// Plain decimals of at most 15 digits ("-12.345"): the digits as a whole number and a
// power of ten are both exact doubles, so one division gives the correctly rounded value
// that float() gives. Returns false for anything else.
bool short_decimal(std::string_view f, double& out) {
    static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8,
                                        1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    size_t i = 0;
    bool neg = false;
    if (i < f.size() && f[i] == '-') {
        neg = true;
        ++i;
    }
    uint64_t m = 0;
    int digits = 0, frac = 0;
    bool dot = false, any = false;
    for (; i < f.size(); ++i) {
        char c = f[i];
        if (c >= '0' && c <= '9') {
            if (++digits > 15) return false;
            m = m * 10 + static_cast<uint64_t>(c - '0');
            if (dot) ++frac;
            any = true;
        } else if (c == '.' && !dot) {
            dot = true;
        } else {
            return false;
        }
    }
    if (!any) return false;
    double d = static_cast<double>(m) / kPow10[frac];
    out = neg ? -d : d;
    return true;
}

double number(std::string_view f) {
    double quick;
    if (short_decimal(f, quick)) return quick;
    bool plain = !f.empty() && f.size() < 64 && f[0] != '+';
    for (char c : f)
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) plain = false;
    if (plain) {
        // correctly rounded, as the runtime's conversion
        double d = 0;
        auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), d, std::chars_format::general);
        if (ec == std::errc() && end == f.data() + f.size()) return d;
        char buf[64];
        std::memcpy(buf, f.data(), f.size());
        buf[f.size()] = 0;
        char* stop = nullptr;
        d = PyOS_string_to_double(buf, &stop, nullptr);
        if (d == -1.0 && PyErr_Occurred()) PyErr_Clear();
        else if (stop == buf + f.size()) return d;
    }
    py::str text = vcore::str(f);
    py::object v = check(PyFloat_FromString(text.ptr()));
    return PyFloat_AS_DOUBLE(v.ptr());
}

// One row as a record; throws with the runtime's error on a field it cannot read.
py::dict record(std::string_view row) {
    std::array<std::string_view, 32> cols;
    size_t nf = 0, start = 0;
    for (size_t i = 0; i < row.size() && nf < 31; ++i) {
        if (row[i] != ',') continue;
        cols[nf++] = row.substr(start, i - start);
        start = i + 1;
    }
    if (nf < 31) raise(PyExc_IndexError, "list index out of range");
    size_t end = row.find(',', start);
    cols[31] = row.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::string_view head = cols[0];
    size_t eq = head.find('=');
    if (eq == std::string_view::npos) raise(PyExc_ValueError, "not enough values to unpack (expected 2, got 1)");
    std::string_view rest = head.substr(eq + 1);
    size_t eq2 = rest.find('=');
    const auto& k = keys();
    // a copy of a dictionary of the 33 keys (a block copy), then each value replaced
    static PyObject* shape = [] {
        PyObject* d = _PyDict_NewPresized(33);
        for (PyObject* key : keys()) PyDict_SetItem(d, key, Py_None);
        return d;
    }();
    py::dict rec = py::reinterpret_borrow<py::dict>(check(PyDict_Copy(shape)));
    auto put = [&](size_t i, PyObject* v) {  // takes the new reference v
        if (!v) throw py::error_already_set();
        int r = PyDict_SetItem(rec.ptr(), k[i], v);
        Py_DECREF(v);
        if (r < 0) throw py::error_already_set();
    };
    put(0, str(head.substr(0, eq)).release().ptr());
    put(1, str(eq2 == std::string_view::npos ? rest : rest.substr(0, eq2)).release().ptr());
    double values[29];
    for (size_t i = 1; i <= 29; ++i) values[i - 1] = number(cols[i]);  // all read before any is stored
    for (size_t i = 1; i <= 29; ++i) put(i + 1, PyFloat_FromDouble(values[i - 1]));
    put(31, str(cols[30]).release().ptr());
    put(32, str(cols[31]).release().ptr());
    return rec;
}

std::string_view strip(std::string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && ascii_space(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && ascii_space(static_cast<unsigned char>(s[b - 1]))) --b;
    return s.substr(a, b - a);
}

size_t field_count(std::string_view s) {
    size_t n = 1;
    for (char c : s)
        if (c == ',') ++n;
    return n;
}

// A row or frame the client could not read: the symbol it names (empty when it names
// none) and what was wrong: "halted" (a number field is "--"), "number" (another field
// that is no number; `detail` says which), "name" (field 0 without "="), "binary" (a
// frame that is no text).
struct Unread {
    std::string symbol;
    const char* kind;
    py::object detail;
};

// What is wrong with a row that record() refused.
Unread row_problem(std::string_view row) {
    std::vector<std::string_view> cols;
    size_t start = 0;
    for (size_t i = 0; i <= row.size() && cols.size() < 32; ++i) {
        if (i < row.size() && row[i] != ',') continue;
        cols.push_back(row.substr(start, i - start));
        start = i + 1;
    }
    std::string_view head = cols.empty() ? row : cols[0];
    size_t eq = head.find('=');
    Unread u{std::string(strip(eq == std::string_view::npos ? head : head.substr(0, eq))), "number", py::none()};
    if (eq == std::string_view::npos) {
        u.kind = "name";
        u.detail = reason_text("第 1 个字段是 {}", {short_repr(str(head), 40)});
        return u;
    }
    for (size_t i = 1; i < cols.size() && i <= 29; ++i)
        if (strip(cols[i]) == "--") {
            u.kind = "halted";
            return u;
        }
    for (size_t i = 1; i < cols.size() && i <= 29; ++i) {
        try {
            number(cols[i]);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            u.detail = reason_text("第 {} 个字段 {} ", {py::int_(i + 1), short_repr(str(cols[i]), 40)});
            return u;
        }
    }
    u.detail = py::str("");
    return u;
}

py::list parse(py::handle msg, bool debug, std::vector<Unread>* unread) {
    py::list datas;
    if (!PyUnicode_Check(msg.ptr())) {
        // passed over as a row that cannot be read; the waiting cells' reasons say it
        if (debug) log("debug", std::string("跳过不是文本的行情帧（") + Py_TYPE(msg.ptr())->tp_name + "）");
        if (unread) unread->push_back({std::string(), "binary", py::none()});
        return datas;
    }
    Py_ssize_t size = 0;
    const char* p = PyUnicode_AsUTF8AndSize(msg.ptr(), &size);
    if (!p) {
        // lone surrogates: read it as the runtime would after replacing them
        PyErr_Clear();
        py::object fixed = check(PyUnicode_AsEncodedString(msg.ptr(), "utf-8", "replace"));
        return parse(py::str(fixed.attr("decode")("utf-8")), debug, unread);
    }
    std::string_view all(p, static_cast<size_t>(size));
    GcPause no_collections;  // a record per row, no cycles among them
    size_t start = 0;
    while (start <= all.size()) {
        size_t nl = all.find('\n', start);
        std::string_view row = all.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        start = nl == std::string_view::npos ? all.size() + 1 : nl + 1;
        std::string_view core = strip(row);
        // non-ASCII white space at an end: the runtime's strip decides
        if (!core.empty() && (static_cast<unsigned char>(core.front()) >= 0x80 ||
                              static_cast<unsigned char>(core.back()) >= 0x80)) {
            py::object stripped = str(row).attr("strip")();
            if (py::len(stripped) == 0) continue;
            if (field_count(utf8(stripped)) < 32) continue;
        } else {
            if (core.empty() || field_count(core) < 32) continue;
        }
        if (debug) log("debug", "row: " + std::string(row));
        try {
            datas.append(record(row));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            // a row that cannot be read (a halted stock's "--" fields) is passed over, as
            // quietly as the other rows; the cells waiting for its symbol say why
            if (debug) log("debug", "跳过读不出的行情行（" + error_text(e) + "）：" + std::string(row));
            if (unread) unread->push_back(row_problem(row));
        }
    }
    if (debug) log("debug", "datas: " + utf8(py::str(datas)));
    return datas;
}

// Keeps, once per subscribed symbol, why its rows could not be read (rows that name no
// subscribed symbol, and frames that are no text, under None), in the table of the
// connection `self` they came through.
void note_unread(py::handle self, const std::vector<Unread>& unread) {
    if (unread.empty()) return;
    py::object table = field(self, "unreadable");
    py::object subs = field(owner_of(self), "subscriptions");
    if (!PyDict_Check(table.ptr())) return;
    for (const Unread& u : unread) {
        py::object key = py::none();
        if (!u.symbol.empty()) {
            py::str symbol = str(u.symbol);
            int known = PySequence_Contains(subs.ptr(), symbol.ptr());
            if (known < 0) throw py::error_already_set();
            if (known) key = symbol;
        }
        int has = PyDict_Contains(table.ptr(), key.ptr());
        if (has < 0) throw py::error_already_set();
        if (!has) table[key] = py::make_tuple(py::str(u.kind), u.detail);
    }
}

// ---- the client's operations ------------------------------------------------------------

// table.get(key) for the client's tables (symbol -> fields -> callbacks or cached values):
// a dict is read directly, any other object through its own get(). An empty handle when
// the key is absent.
py::object entry_of(py::handle table, py::handle key) {
    if (PyDict_Check(table.ptr())) {
        PyObject* v = PyDict_GetItemWithError(table.ptr(), key.ptr());
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        return v ? py::reinterpret_borrow<py::object>(v) : py::object();
    }
    py::object v = table.attr("get")(key);
    return v.is_none() ? py::object() : v;
}

// The tables hold only what the client puts there; an entry set there by hand that is of
// another kind is refused with what it is and where it stands, never with the runtime's
// words about a missing method or a failed unpacking.
constexpr const char* kTablesHint = "请用 subscribe 和 unsubscribe 管理订阅，不要直接改动客户端的订阅表和行情缓存";

// The field table of `symbol` in the subscription table (or, `cache`, in the cache): a
// dict or another mapping with get().
py::object field_table(const py::object& entry, py::handle symbol, bool cache) {
    PyObject* o = entry.ptr();
    if (PyDict_Check(o) || PyObject_HasAttrString(o, "get")) return entry;
    raise_reason(PyExc_TypeError,
                 cache ? "行情缓存中股票代码 {} 的条目 {} 不是字段到行情值的映射：{}"
                       : "订阅表中股票代码 {} 的条目 {} 不是字段到回调列表的映射：{}",
                 {repr_of(symbol), short_repr(entry), py::str(kTablesHint)});
}

[[noreturn]] void raise_not_callbacks(const py::object& cbs, py::handle symbol, py::handle key) {
    raise_reason(PyExc_TypeError, "订阅表中股票代码 {} 的字段 {} 的回调 {} 不是回调的列表：{}",
                 {repr_of(symbol), repr_of(key), short_repr(cbs), py::str(kTablesHint)});
}

// The list of callbacks of `symbol` and `key`, to add to or remove from.
py::object callback_list(py::object cbs, py::handle symbol, py::handle key) {
    if (!PyList_Check(cbs.ptr())) raise_not_callbacks(cbs, symbol, key);
    return cbs;
}

// The callbacks registered for `symbol` and `key`, as an owned tuple (callbacks added or
// removed while they run do not change the walk).
py::tuple callbacks_of(const py::object& cbs, py::handle symbol, py::handle key) {
    PyObject* t = PySequence_Tuple(cbs.ptr());
    if (t) return py::reinterpret_steal<py::tuple>(t);
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    raise_not_callbacks(cbs, symbol, key);
}

// `value, timestamp = pair` for the cached entry of `symbol` and `key`.
py::tuple cached_pair(const py::object& pair, py::handle symbol, py::handle key) {
    PyObject* raw = PySequence_Tuple(pair.ptr());
    if (!raw && !PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    py::tuple t = py::reinterpret_steal<py::tuple>(raw);
    if (!raw || PyTuple_GET_SIZE(t.ptr()) != 2)
        raise_reason(PyExc_ValueError, "行情缓存中股票代码 {} 的字段 {} 的值 {} 不是（行情值, 时间）一对：{}",
                     {repr_of(symbol), repr_of(key), short_repr(pair), py::str(kTablesHint)});
    return t;
}

// The frame a connection is handing on: those waiting for its end (frame_handled) are
// woken when it ends, however it ends (handed on, failed, cancelled).
struct Handling {
    py::object self;
    py::list waiters;
    explicit Handling(py::object s) : self(std::move(s)) { set_field(self, "handling", waiters); }
    ~Handling() {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        try {
            if (field(self, "handling").is(waiters)) set_field(self, "handling", py::none());
            for (auto w : py::list(waiters))
                if (PyObject_IsTrue(w.attr("done")().ptr()) != 1) w.attr("set_result")(py::none());
        } catch (py::error_already_set&) {
        }
        PyErr_Restore(t, v, tb);
    }
};

AsyncGen process_message(py::object self, py::object msg) {
    Handling handling(self);
    std::vector<Unread> unread;
    py::list datas = parse(msg, debug_enabled(), &unread);
    note_unread(self, unread);
    py::object owner = owner_of(self);
    py::object asyncio = vcore::import("asyncio");
    py::object loop = asyncio.attr("get_running_loop")();
    const auto& k = keys();
    for (auto item : datas) {
        py::dict rec = py::reinterpret_borrow<py::dict>(item);
        py::object symbol = rec[py::handle(k[0])];
        py::str ts = py::str(rec[py::handle(k[31])]) + py::str("-") + py::str(rec[py::handle(k[32])]);
        // only subscribed symbols are kept
        py::object subscribers = entry_of(field(owner, "subscriptions"), symbol);
        if (!subscribers) continue;
        field_table(subscribers, symbol, false);
        set_field(self, "readable", py::bool_(true));  // a symbol priced through this connection
        py::object cache = field(owner, "data");
        py::object latest = field_table(cache.attr("setdefault")(symbol, py::dict()), symbol, true);
        py::list tasks;
        for (size_t i = 0; i < k.size(); ++i) {
            py::handle key(k[i]);
            py::object value = rec[key];
            latest[key] = py::make_tuple(value, ts);
            py::object cbs = entry_of(subscribers, key);
            if (!cbs) continue;
            py::tuple snapshot = callbacks_of(cbs, symbol, key);  // owned copy
            for (auto cb : snapshot) {
                try {
                    py::object coro = cb(symbol, key, value, ts);
                    tasks.append(loop.attr("create_task")(coro));
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    log_error("行情回调出错：" + error_text(e));
                }
            }
        }
        if (py::len(tasks) == 0) continue;
        py::dict kw;
        kw["return_exceptions"] = true;
        py::object results = co_await await(asyncio.attr("gather")(*tasks, **kw));
        for (auto r : results)
            if (PyExceptionInstance_Check(r.ptr()))
                log_error("行情回调出错：" + utf8(py::str(r)));
    }
    co_yield py::none();
}

// asyncio.Lock held by this frame; released on every exit.
struct Held {
    py::object lock;
    ~Held() {
        if (!lock) return;
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        try {
            lock.attr("release")();
        } catch (py::error_already_set&) {
        }
        PyErr_Restore(t, v, tb);
    }
};

AsyncGen subscribe(py::object self, py::object symbol, py::object fld, py::object callback) {
    py::object lock = field(self, "lock");
    co_await await(lock.attr("acquire")());
    bool connect = false;
    py::object target = self;  // the connection opened for it
    {
        Held held{lock};
        check_symbol(symbol);
        py::object subs = field(self, "subscriptions");
        int known = PySequence_Contains(subs.ptr(), symbol.ptr());
        if (known < 0) throw py::error_already_set();
        int last = PyObject_RichCompareBool(fld.ptr(), py::str("lastPrice").ptr(), Py_EQ);
        if (last < 0) throw py::error_already_set();
        const bool need_reconnect = !known && last;
        // a connect step under way asks for this symbol too (it re-opens at once when its
        // handshake had started already)
        if (need_reconnect) set_field(self, "pending", py::bool_(true));
        py::object fields = field_table(subs.attr("setdefault")(symbol, py::dict()), symbol, false);
        callback_list(fields.attr("setdefault")(fld, py::list()), symbol, fld).attr("append")(callback);
        if (is_none_field(self, "websocket")) {
            connect = true;
        } else if (need_reconnect) {
            // opened again on the connection whose address has room for it
            target = place_symbol(self, symbol);
            if (!target.is_none()) {
                co_await await(target.attr("_SinaQuote__disconnect")());
                connect = true;
            }
        }
    }
    // The connect step retries while the service is down: it runs without the lock, so
    // other subscriptions and removals go on meanwhile (and join its next attempt).
    if (connect) co_await await(target.attr("_SinaQuote__connect")());
    py::object cached;
    py::object fields = entry_of(field(self, "data"), symbol);
    if (fields) cached = entry_of(field_table(fields, symbol, true), fld);
    if (cached) {
        py::tuple vt = cached_pair(cached, symbol, fld);
        co_await await(callback(symbol, fld, vt[0], vt[1]));
    }
    co_yield py::none();
}

AsyncGen unsubscribe(py::object self, py::object symbol, py::object fld, py::object callback) {
    py::object lock = field(self, "lock");
    co_await await(lock.attr("acquire")());
    Held held{lock};
    py::object subs = field(self, "subscriptions");
    py::object fields = field_table(check(PyObject_GetItem(subs.ptr(), symbol.ptr())), symbol, false);
    py::object cbs = callback_list(check(PyObject_GetItem(fields.ptr(), fld.ptr())), symbol, fld);
    cbs.attr("remove")(callback);
    if (py::len(cbs) == 0) fields.attr("pop")(fld);
    if (py::len(fields) == 0) {
        subs.attr("pop")(symbol);
        field(self, "data").attr("pop")(symbol, py::none());
        py::object unread = field(self, "unreadable");
        if (PyDict_Check(unread.ptr())) unread.attr("pop")(symbol, py::none());
        // a further connection that asked for it forgets it, and closes once it asks for
        // nothing that is still subscribed
        std::vector<py::object> links;
        for (auto link : links_of(self)) links.push_back(py::reinterpret_borrow<py::object>(link));
        for (const py::object& link : links) {
            py::object own = field(link, "own");
            if (!PyList_Check(own.ptr())) continue;
            int in = PySequence_Contains(own.ptr(), symbol.ptr());
            if (in < 0) throw py::error_already_set();
            if (!in) continue;
            own.attr("remove")(symbol);
            py::object theirs = field(link, "unreadable");
            if (PyDict_Check(theirs.ptr())) theirs.attr("pop")(symbol, py::none());
            bool left = false;
            py::list kept = py::reinterpret_borrow<py::list>(check(PySequence_List(own.ptr())));
            for (auto k : kept) {
                int still = PySequence_Contains(subs.ptr(), k.ptr());
                if (still < 0) throw py::error_already_set();
                left = left || still;
            }
            if (!left) {
                py::object registered = field(self, "links");
                if (PyList_Check(registered.ptr()) && PySequence_Contains(registered.ptr(), link.ptr()) == 1)
                    registered.attr("remove")(link);
                co_await await(link.attr("_SinaQuote__disconnect")());
            }
        }
    }
    if (py::len(subs) == 0) {
        std::vector<py::object> links;
        for (auto link : links_of(self)) links.push_back(py::reinterpret_borrow<py::object>(link));
        for (const py::object& link : links) co_await await(link.attr("_SinaQuote__disconnect")());
        set_field(self, "links", py::list());
        co_await await(self.attr("_SinaQuote__disconnect")());
        // nobody waits any more: the next subscription starts afresh
        set_field(self, "trouble", py::bool_(false));
        set_field(self, "brief_said", py::bool_(false));
        set_field(self, "brief_seen", py::bool_(false));
    }
    co_yield py::none();
}

}  // namespace

std::vector<std::pair<std::string, py::object>> subscription_members() {
    std::vector<std::pair<std::string, py::object>> out;
    FuncSpec pm = method_spec(kClass, "__process_message", {arg("msg")});
    pm.kind = Kind::Coroutine;
    out.push_back({"_SinaQuote__process_message",
                   method(pm, [](Args& a) -> py::object { return coroutine(process_message(a.self, a[1])); },
                          kModule)});

    FuncSpec bulk = method_spec(kClass, "bulk_subscribe", {arg("symbols")});
    out.push_back({"bulk_subscribe", method(bulk, [](Args& a) -> py::object {
                       py::list symbols = py::list(check(PySequence_List(a[1].ptr())));
                       for (auto s : symbols) check_symbol(s);
                       py::object subs = field(a.self, "subscriptions");
                       for (auto s : symbols) {
                           int known = PySequence_Contains(subs.ptr(), s.ptr());
                           if (known < 0) throw py::error_already_set();
                           if (known) continue;
                           py::dict fields;
                           fields["lastPrice"] = py::list();
                           subs[s] = fields;
                       }
                       return py::none();
                   }, kModule)});

    FuncSpec sub = method_spec(kClass, "subscribe", {arg("symbol"), arg("field"), arg("callback")},
                               "Subscribe to updates for a specific symbol and field.\n\n"
                               "The callback will be called as 'await callback(symbol, field, value, timestamp)'\n"
                               "whenever an update is received.");
    sub.kind = Kind::Coroutine;
    out.push_back({"subscribe", method(sub, [](Args& a) -> py::object {
                       return coroutine(subscribe(a.self, a[1], a[2], a[3]));
                   }, kModule)});

    FuncSpec unsub = method_spec(kClass, "unsubscribe", {arg("symbol"), arg("field"), arg("callback")});
    unsub.kind = Kind::Coroutine;
    out.push_back({"unsubscribe", method(unsub, [](Args& a) -> py::object {
                       return coroutine(unsubscribe(a.self, a[1], a[2], a[3]));
                   }, kModule)});
    return out;
}

py::object frame_handled(py::handle client, py::handle symbol) {
    py::object link = is_str(symbol) ? link_of(client, symbol) : py::reinterpret_borrow<py::object>(client);
    py::object done = vcore::import("asyncio").attr("get_running_loop")().attr("create_future")();
    py::object waiting = field(link, "handling");
    if (PyList_Check(waiting.ptr()))
        waiting.attr("append")(done);
    else
        done.attr("set_result")(py::none());
    return done;
}

py::list parse_frame(py::handle msg) {
    std::vector<Unread> unread;  // (worked out as the client does, and not kept)
    return parse(msg, false, &unread);
}

// ---- shared helpers ----------------------------------------------------------------------

py::object field(py::handle self, const char* name) {
    return self.attr((std::string("_") + kClass + "__" + name).c_str());
}
void set_field(py::handle self, const char* name, py::handle value) {
    py::setattr(self, (std::string("_") + kClass + "__" + name).c_str(), value);
}
bool is_none_field(py::handle self, const char* name) { return field(self, name).is_none(); }

py::object owner_of(py::handle self) {
    py::object owner = field(self, "owner");
    return owner.is_none() ? py::reinterpret_borrow<py::object>(self) : owner;
}

py::list links_of(py::handle client) {
    py::object links = field(client, "links");
    if (!PyList_Check(links.ptr())) return py::list();
    return py::reinterpret_borrow<py::list>(check(PySequence_List(links.ptr())));  // a copy
}

void log_info(const std::string& text) { log("info", text); }
void log_error(const std::string& text) { log("error", text); }

bool debug_enabled() {
    try {
        py::object level = global("xlo").attr("log").attr("level");
        std::string l = utf8(py::str(level));
        for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return l == "trace" || l == "debug" || l.empty();
    } catch (py::error_already_set&) {
        return true;
    }
}

std::string error_text(const py::error_already_set& e) {
    try {
        return utf8(py::str(e.value()));
    } catch (py::error_already_set&) {
        return std::string("<") + Py_TYPE(e.value().ptr())->tp_name + ">";
    }
}

void check_symbol(py::handle symbol) {
    bool ok = PyUnicode_Check(symbol.ptr());
    if (ok) {
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(symbol.ptr(), &n);
        if (!s) {
            PyErr_Clear();
            ok = false;
        } else {
            ok = n >= 1 && n <= 32;
            for (Py_ssize_t i = 0; ok && i < n; ++i) {
                char c = s[i];
                ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                     c == '.';
            }
        }
    }
    if (!ok) {
        vcore::raise_reason(PyExc_ValueError,
                            "参数 symbol 的股票代码 {} 无效：只能由字母、数字、'_' 和 '.' 组成，最长 32 个字符；"
                            "请改成 sh000001 这样的代码",
                            {vcore::repr_of(symbol)});
    }
}

}  // namespace quotefeed
