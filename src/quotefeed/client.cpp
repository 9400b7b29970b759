// The connection of the quote client: connect step with growing pauses, receive loop,
// reconnect and disconnect.
#include <pybind11/pybind11.h>

#include "quotefeed.hpp"
#include "vcore/said.hpp"

namespace py = pybind11;
using namespace vcore;

namespace quotefeed {

namespace {
constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/110.0.0.0 "
    "Safari/537.36";

// Seconds the opening handshake may take: the library's own default, given here so that
// the reason of a time-out can say it.
constexpr int kOpenTimeout = 10;

// The largest frame a connection takes: a frame may carry thousands of rows of one symbol
// (about 160 bytes each), and the library's own limit (1 MiB) is short of 7,000 of them.
constexpr long kMaxFrame = 8L << 20;

bool ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// Whether the entry script took the service's address from the environment.
bool address_from_environment() {
    py::object given = import("os").attr("environ").attr("get")("VANTOR_QUOTE_URI", "");
    return PyObject_IsTrue(given.ptr()) == 1;
}

// What to change: the network (`network`) and the address where the user gave one.
py::str advice(bool network) {
    if (address_from_environment())
        return py::str(network ? "请检查网络，以及环境变量 VANTOR_QUOTE_URI 给出的行情服务地址"
                               : "请检查环境变量 VANTOR_QUOTE_URI 给出的行情服务地址");
    return py::str(network ? "请检查网络，或稍后再试" : "请稍后再试");
}

// What to change when the service address is wrong: the setting it came from.
py::str address_fix() {
    return py::str(address_from_environment() ? "请改正环境变量 VANTOR_QUOTE_URI"
                                              : "请改正 SinaQuote.URI 或模块设置 QUOTE_SERVICE");
}

// The service's address as a line or a reason shows it: its login and every value of its
// query masked but the symbols asked for, after "list=" or "codes=" (a user writes a token,
// a password, a licence or a session into it under names of the service's own).
py::str shown(py::handle address) { return masked_service_address(address, {"list", "codes"}); }
// The secrets of the service's address as `shown` reads them.
Secrets secrets_of(py::handle address) { return service_address_secrets(address, {"list", "codes"}); }

// What an error says, with the secrets of `address` (and of the address the user set,
// `uri`) masked, as the service's address holds them: a library's text that repeats the
// address it was given.
std::string masked_text(const py::error_already_set& e, py::handle address, py::handle uri = py::none()) {
    std::string text = error_text(e);
    try {
        Secrets secrets = secrets_of(address);
        for (py::object& s : secrets_of(uri)) secrets.push_back(std::move(s));
        return utf8(mask_secrets(vcore::str(text), secrets));
    } catch (py::error_already_set& inner) {
        if (!ordinary(inner)) throw;
        return "<" + std::string(Py_TYPE(e.value().ptr())->tp_name) + ">";  // nothing of the text, then
    }
}

}  // namespace

py::object subscription_prefix(py::handle uri) {
    if (!is_str(uri)) {
        py::object text = reason_text("行情服务地址 SinaQuote.URI 应为 web-socket 地址的文本（如 ws://127.0.0.1:8765），"
                                      "而不是 {}：{}",
                                      {repr_of(uri), address_fix()});
        PyErr_SetObject(PyExc_TypeError, text.ptr());
        throw py::error_already_set();
    }
    // (blanks around it, as a setting copied from a page brings them, are no part of it)
    py::object given = py::reinterpret_borrow<py::object>(uri).attr("strip")();
    // '?' and '#' anywhere (an empty query is a query too) keep the address as it is
    if (PySequence_Contains(given.ptr(), py::str("?").ptr()) == 1 ||
        PySequence_Contains(given.ptr(), py::str("#").ptr()) == 1)
        return given;
    py::object parts;
    try {
        parts = vcore::import("urllib.parse").attr("urlsplit")(given);
    } catch (py::error_already_set& e) {  // no address the parser reads: the attempt says why
        if (!e.matches(PyExc_ValueError)) throw;
        return given;
    }
    py::object path = parts.attr("path");
    const bool no_path = py::len(path) == 0 || path.equal(py::str("/"));
    if (py::len(parts.attr("netloc")) == 0 || !no_path) return given;
    return given.attr("rstrip")("/") + py::str(kServicePath);
}

py::object address_problem(py::handle address) {
    if (!is_str(address)) return py::none();
    py::object a = py::reinterpret_borrow<py::object>(address);
    auto said = [&](py::handle problem) {
        return reason_text("行情服务地址 {} {}：{}", {repr_of(shown(a)), problem, address_fix()});
    };
    // a password holding "/", "?" or "#": the parser would take its beginning for the host
    // and port (and say a piece of it as the port)
    if (login_past_host(address_parts(a)[2]))
        return said(py::str("的用户名或密码里有“/”“?”“#”或“\\”，连接时它后面的部分会被当作主机名、端口和路径（这些字符在"
                            "用户名和密码里要分别写成 %2F、%3F、%23、%5C）"));
    py::object parse = vcore::import("urllib.parse").attr("urlsplit");
    py::object parts;
    try {
        parts = parse(a);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return said(py::str("的主机名写法不对（IPv6 地址的方括号没有配对，要写成 ws://[::1]:8765 这样）"));
    }
    py::object scheme = py::str(parts.attr("scheme")).attr("lower")();
    if (!scheme.equal(py::str("ws")) && !scheme.equal(py::str("wss")))
        return said(py::str("不是 web-socket 地址（要以 ws:// 或 wss:// 开头，并写出主机名）"));
    py::object host = parts.attr("hostname");
    if (!is_str(host) || py::len(host) == 0) return said(py::str("没有写出主机名（要写成 ws://主机:端口 这样）"));
    if (PySequence_Contains(a.ptr(), py::str("#").ptr()) == 1)
        return said(py::str("带有 # 和它后面的片段，web-socket 地址不能有它"));
    if (!parts.attr("username").is_none() && parts.attr("password").is_none())
        return said(py::str("写了用户名却没有写密码（要写成 ws://用户名:密码@主机 这样，或都不写）"));
    try {
        py::object port = parts.attr("port");  // (read here: the parser checks it when it is read)
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        py::object netloc = parts.attr("netloc");
        py::object port = py::str(netloc).attr("rpartition")(":")[py::int_(2)];
        return said(reason_text("的端口 {} 不是 0 到 65535 之间的整数", {repr_of(port)}));
    }
    try {
        host.attr("encode")("idna");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeError)) throw;
        return said(reason_text("的主机名 {} 不是有效的域名（点隔开的每一段都不能为空，也不能超过 63 个字符）",
                                {repr_of(host)}));
    }
    return py::none();
}

namespace {

// The text of a failed attempt after "Connection failed: ". An error of the connection (no
// connection, no answer in time, a certificate not trusted, a handshake refused by HTTP
// status or cut short) is one Chinese sentence naming the quote server and what to change;
// any other error (a symbol that cannot be sent, a service setting that is no address)
// says its own text.
py::str attempt_failure(const py::object& error, const py::object& address, const py::object& uri) {
    const bool connection = is_a(error, "websockets.exceptions", "WebSocketException") ||
                            PyObject_TypeCheck(error.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_OSError)) ||
                            PyObject_TypeCheck(error.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_EOFError));
    if (!connection || is_a(error, "websockets.exceptions", "InvalidURI")) {
        // an address that cannot be used as it is written (the parser's refusals), or an
        // error of another kind: said in Chinese, naming the address as it was set (the
        // symbols after it are the client's, not the user's)
        py::object problem = address_problem(uri);
        if (problem.is_none()) problem = address_problem(address);
        if (!problem.is_none()) return problem;
        const py::object& named = is_str(uri) ? uri : address;
        if (connection)
            return reason_text("行情服务地址 {} 不是 web-socket 地址（要以 ws:// 或 wss:// 开头，并写出主机名）：{}",
                               {repr_of(shown(named)), address_fix()});
        // (the error's own words, for whoever reads the log closely: a debug line)
        if (debug_enabled())
            log("debug", concat({py::str("连接时的错误："), mask_secrets(py::repr(error), secrets_of(named))}));
        return reason_text("连接行情服务地址 {} 时出了意外的错误（不是网络连接的错误）：{}",
                           {repr_of(shown(named)), advice(true)});
    }
    std::vector<py::object> errors = errors_behind(error);
    py::object server = server_of_address(address);
    // a secure connection asked of a server that may speak only plain web-socket (it
    // answers the TLS greeting with text, or hangs up on it): said with the way out
    const bool secure = is_str(address) && py::str(address).attr("lower")().attr("startswith")("wss:").cast<bool>();
    py::str plain_hint = secure ? py::str("（地址以 wss:// 开头，要求加密连接（TLS）；服务器若只提供不加密的连接，"
                                          "请把地址改成以 ws:// 开头）")
                                : py::str("");
    if (is_a(error, "websockets.exceptions", "InvalidStatus")) {
        py::object response = py::getattr(error, "response", py::none());
        py::object status = response.is_none() ? py::object(py::none()) : py::getattr(response, "status_code", py::none());
        long code = small_number(status);
        const char* words = status_words(code);
        if (code == 404) return reason_text("行情服务器 {} 回答 404（{}）：{}", {server, py::str(words), advice(false)});
        if (code == 414)
            return reason_text("行情服务器 {} 回答 414（地址太长），连只有一个股票代码、{} 个字符的订阅地址也不接受：{}",
                               {server, py::int_(py::len(address)), address_fix()});
        if (code == 401 || code == 403)
            return reason_text("行情服务器 {} 回答 {}（{}），不接受这个连接：{}", {server, status, py::str(words), advice(false)});
        if (words && (code == 429 || code >= 500))
            return reason_text("行情服务器 {} 回答 {}（{}）：请稍后再试", {server, status, py::str(words)});
        return reason_text("行情服务器 {} 回答 {}，没有接受 web-socket 连接：{}", {server, status, advice(false)});
    }
    if (!unreachable(errors) && any_is(errors, "builtins", "TimeoutError"))
        return reason_text("行情服务器 {} 在 {} 秒内没有完成连接：请检查网络，或稍后再试", {server, py::int_(kOpenTimeout)});
    if (untrusted_certificate(errors))
        return reason_text("行情服务器 {} 的证书不受信任（证书校验没有通过）：请确认连接的是行情服务器；服务器的证书由"
                           "自己的证书颁发机构签发时，用环境变量 SSL_CERT_FILE 指定那个机构的证书",
                           {server});
    if (any_is(errors, "ssl", "SSLError"))
        return reason_text("与行情服务器 {} 建立安全连接（SSL）失败{}：{}", {server, plain_hint, advice(true)});
    if (any_is(errors, "builtins", "EOFError") || any_is(errors, "websockets.exceptions", "ConnectionClosed") ||
        any_is(errors, "builtins", "ConnectionResetError"))
        return reason_text("行情服务器 {} 没有回答就关闭了连接{}：{}", {server, plain_hint, advice(false)});
    if (is_a(error, "websockets.exceptions", "InvalidHandshake"))
        return reason_text("行情服务器 {} 的回答不是 web-socket 连接的回答，那里可能不是行情服务：{}", {server, advice(false)});
    return reason_text("无法连接到行情服务器 {}（{}）：{}", {server, py::str(connect_cause(errors)), advice(true)});
}

py::object call_method(py::handle self, const char* name) {
    return self.attr((std::string("_") + kClass + "__" + name).c_str())();
}

py::object call_method_with(py::handle self, const char* name, py::handle arg) {
    return self.attr((std::string("_") + kClass + "__" + name).c_str())(arg);
}

long long generation(py::handle self) { return field(self, "generation").cast<long long>(); }
long long next_generation(py::handle self) {
    long long g = generation(self) + 1;
    set_field(self, "generation", py::int_(g));
    return g;
}
bool running(py::handle self) { return PyObject_IsTrue(field(self, "running").ptr()) == 1; }
bool flag(py::handle self, const char* name) { return PyObject_IsTrue(field(self, name).ptr()) == 1; }

double loop_time() { return vcore::import("asyncio").attr("get_running_loop")().attr("time")().cast<double>(); }

// min(2 * delay, max)
void grow_delay(py::handle self) {
    py::object twice = field(self, "reconnect_delay") * py::int_(2);
    py::object cap = field(self, "max_reconnect_delay");
    int less = PyObject_RichCompareBool(twice.ptr(), cap.ptr(), Py_LT);
    if (less < 0) throw py::error_already_set();
    set_field(self, "reconnect_delay", less ? twice : cap);
}

py::object pause(py::handle self) {
    return vcore::import("asyncio").attr("sleep")(field(self, "reconnect_delay"));
}

// The longest subscription address a connection asks for (the module setting MAX_ADDRESS,
// or less once a service answered 414 to a longer one): services refuse long addresses,
// often past 2,000 to 8,000 characters, so the symbols are spread over several connections.
constexpr Py_ssize_t kDefaultMaxAddress = 2000;

Py_ssize_t address_limit(py::handle client) {
    Py_ssize_t limit = kDefaultMaxAddress;
    py::object given = global("MAX_ADDRESS");
    if (PyLong_Check(given.ptr()) && !PyBool_Check(given.ptr())) {
        long long v = PyLong_AsLongLong(given.ptr());
        if (v == -1 && PyErr_Occurred()) PyErr_Clear();
        else if (v >= 1) limit = static_cast<Py_ssize_t>(std::min<long long>(v, 1LL << 40));
    }
    py::object learned = field(client, "address_limit");
    if (PyLong_Check(learned.ptr())) {
        long long v = PyLong_AsLongLong(learned.ptr());
        if (v == -1 && PyErr_Occurred()) PyErr_Clear();
        else if (v >= 1 && v < limit) limit = static_cast<Py_ssize_t>(v);
    }
    return limit;
}

// The symbols of one connection, at the head of `keys`: as many as keep the address
// (`prefix` characters before them) within the limit, one at least; `rest` gets the others.
py::list take_symbols(const py::list& keys, Py_ssize_t prefix, Py_ssize_t limit, py::list& rest) {
    py::list taken;
    Py_ssize_t used = prefix;
    bool full = false;
    for (auto k : keys) {
        Py_ssize_t n = py::len(k) + (py::len(taken) ? 1 : 0);
        if (!full && py::len(taken) && used + n > limit) full = true;
        if (full) {
            rest.append(k);
        } else {
            taken.append(k);
            used += n;
        }
    }
    return taken;
}

// The symbols a connection asks for: a further connection its own ones still subscribed;
// the client's own connection those of the table that no further connection asks for.
py::list wanted_symbols(py::handle self) {
    py::object owner = owner_of(self);
    py::object table = field(owner, "subscriptions");
    py::object own = field(self, "own");
    py::list keys;
    if (!owner.is(self)) {
        py::list mine = PyList_Check(own.ptr()) ? py::reinterpret_steal<py::list>(PySequence_List(own.ptr()))
                                                : py::list();
        if (!mine) throw py::error_already_set();
        for (auto k : mine) {
            int in = PySequence_Contains(table.ptr(), k.ptr());
            if (in < 0) throw py::error_already_set();
            if (in) keys.append(k);
        }
    } else {
        py::set others;
        for (auto link : links_of(self)) {
            py::object theirs = field(link, "own");
            if (!PyList_Check(theirs.ptr())) continue;
            py::list copy = py::reinterpret_steal<py::list>(PySequence_List(theirs.ptr()));
            if (!copy) throw py::error_already_set();
            for (auto k : copy) others.add(k);
        }
        for (auto k : py::list(table)) {
            int taken = PySet_Contains(others.ptr(), k.ptr());
            if (taken < 0) PyErr_Clear();  // (a key that cannot be hashed is no symbol: checked below)
            if (taken != 1) keys.append(k);
        }
    }
    for (auto k : keys) check_symbol(k);
    return keys;
}

// Subscriptions that start together (a sheet of quote cells) reach the client within a
// few turns of the event loop: an attempt waits until no new symbol has come for
// kSettle seconds (kMaxSettle at most), so that one connection asks for all of them.
constexpr double kSettle = 0.02;
constexpr double kMaxSettle = 0.5;

// A connection that closes within kStayedUp seconds of opening counts as a failed
// attempt: the pause before the next one grows as after a refusal.
constexpr double kStayedUp = 30.0;

// Forgets the connect step's task once the step ends (unless a disconnect took it first).
void step_ended(py::handle self) {
    py::object current = vcore::import("asyncio").attr("current_task")();
    if (field(self, "connect_task").is(current)) set_field(self, "connect_task", py::none());
}

// The line that a connection is back after its outage was said: said once, whatever the
// outage was (failed attempts, connections that closed soon after opening).
void say_back(py::handle self) {
    set_field(self, "outage_said", py::bool_(false));
    log("warn", utf8(reason_text("已重新连接到行情服务器 {}，行情恢复", {server_of_address(field(self, "address"))})));
}

// The trouble is over once a connection has stayed up: the next pause starts at 1 second
// again, connections that then close soon are said again, and an outage said and not yet
// answered is answered (`say`: rows are coming through it; not when it is being closed).
void note_stayed_up(py::handle self, bool say) {
    if (!flag(self, "trouble") || is_none_field(self, "websocket")) return;
    py::object opened = field(self, "opened_at");
    if (!PyFloat_Check(opened.ptr()) || loop_time() - PyFloat_AS_DOUBLE(opened.ptr()) < kStayedUp) return;
    set_field(self, "trouble", py::bool_(false));
    set_field(self, "brief_said", py::bool_(false));
    set_field(self, "brief_seen", py::bool_(false));
    if (say && flag(self, "outage_said")) say_back(self);
}

// Forgets the connections of `owner` (its own and its further ones) that closed soon after
// opening: they were the start of an outage that a failed attempt has said.
void forget_brief(py::handle owner) {
    set_field(owner, "brief_seen", py::bool_(false));
    py::object cls = global(kClass);
    for (auto link : links_of(owner)) {
        int mine = PyObject_IsInstance(link.ptr(), cls.ptr());
        if (mine < 0) throw py::error_already_set();
        if (mine) set_field(link, "brief_seen", py::bool_(false));
    }
}

py::object begin_step(py::handle self, bool fresh, bool pause_first);

// A further connection of `owner` asking for `symbols`, started at once.
void open_link(py::handle owner, const py::list& symbols) {
    py::object link = global(kClass)();
    set_field(link, "owner", owner);
    set_field(link, "own", symbols);
    py::object links = field(owner, "links");
    if (!PyList_Check(links.ptr())) {
        links = py::list();
        set_field(owner, "links", links);
    }
    links.attr("append")(link);
    begin_step(link, true, false);
}

// Spreads `rest` (symbols past the limit of one address) over further connections.
void spread(py::handle owner, py::list rest, Py_ssize_t prefix) {
    const Py_ssize_t limit = address_limit(owner);
    while (py::len(rest)) {
        py::list more;
        py::list taken = take_symbols(rest, prefix, limit, more);
        open_link(owner, taken);
        rest = more;
    }
}

}  // namespace

py::object place_symbol(py::handle client, py::handle symbol) {
    const Py_ssize_t limit = address_limit(client);
    auto fits = [&](py::handle link) {
        py::object address = field(link, "address");
        return is_str(address) && py::len(address) + 1 + py::len(symbol) <= limit;
    };
    if (fits(client)) return py::reinterpret_borrow<py::object>(client);
    py::list links = links_of(client);
    if (py::len(links)) {
        py::object last = links[py::len(links) - 1];
        py::object own = field(last, "own");
        if (PyList_Check(own.ptr()) && (fits(last) || (running(last) && is_none_field(last, "websocket")))) {
            own.attr("append")(symbol);
            if (!is_none_field(last, "websocket")) return last;
            set_field(last, "pending", py::bool_(true));  // its next attempt asks for it
            return py::none();
        }
    }
    py::object prefix = subscription_prefix(client.attr("URI"));
    py::list one;
    one.append(symbol);
    spread(client, one, py::len(prefix));
    return py::none();
}

namespace {

// The connect step, `mine` its generation; it runs as a task of its own (begin_step).
// `pause_first`: it follows a connection that closed soon after opening, and waits the
// grown pause before its first attempt (a subscription meanwhile joins that attempt).
AsyncGen connect_step(py::object self, long long mine, bool pause_first) {
    try {
        if (pause_first) {
            co_await await(pause(self));
            if (generation(self) == mine) grow_delay(self);
        }
        while (running(self) && generation(self) == mine) {
            // wait for the subscriptions that are starting with this one
            for (double waited = 0; waited < kMaxSettle; waited += kSettle) {
                set_field(self, "pending", py::bool_(false));
                co_await vcore::sleep(kSettle);
                if (!flag(self, "pending")) break;
            }
            if (!running(self) || generation(self) != mine) break;
            set_field(self, "pending", py::bool_(false));
            bool failed = false, again = false;
            std::string why;
            py::object address;  // of this attempt, once it is known
            py::object uri;
            Py_ssize_t asked_count = 0, prefix_size = 0;
            try {
                py::list keys = wanted_symbols(self);
                if (py::len(keys) == 0) {
                    log_info("No active subscriptions, skip connecting");
                    set_field(self, "running", py::bool_(false));
                    break;
                }
                py::object owner = owner_of(self);
                uri = owner.attr("URI");
                py::object prefix = subscription_prefix(uri);
                prefix_size = py::len(prefix);
                py::list rest;
                py::list taken = take_symbols(keys, prefix_size, address_limit(owner), rest);
                if (py::len(rest)) {
                    if (!owner.is(self)) {  // (a limit learned since): the others move on
                        py::list own;
                        for (auto k : taken) own.append(k);
                        set_field(self, "own", own);
                    }
                    spread(owner, rest, prefix_size);
                }
                asked_count = py::len(taken);
                py::str symbols = py::str(",").attr("join")(taken);
                address = prefix + symbols;
                log_info("Connecting to " + utf8(shown(address)));  // its login and query's values masked
                // (a login the connection would read wrongly goes nowhere: the attempt says why)
                if (login_past_host(address_parts(address)[2]))
                    raise_reason(PyExc_ValueError, "{}", {address_problem(address)});
                if (!is_none_field(self, "websocket")) {
                    co_await await(field(self, "websocket").attr("close")());
                    if (!running(self) || generation(self) != mine) break;  // stopped meanwhile
                }
                py::list headers;
                headers.append(py::make_tuple("Origin", global("QUOTE_ORIGIN")));
                headers.append(py::make_tuple("User-Agent", kUserAgent));
                py::dict kw;
                kw["additional_headers"] = headers;
                kw["ping_interval"] = 30;
                kw["ping_timeout"] = 10;
                kw["close_timeout"] = 1;
                kw["open_timeout"] = kOpenTimeout;
                kw["max_size"] = kMaxFrame;
                set_field(self, "connecting", address);  // (what a cell that stops meanwhile waits for)
                py::object ws = co_await await(global("websockets").attr("connect")(address, **kw));
                set_field(self, "connecting", py::none());
                if (!running(self) || generation(self) != mine) {
                    // stopped or replaced while the handshake ran: the connection is not ours
                    co_await await(ws.attr("close")());
                    break;
                }
                if (flag(self, "pending")) {
                    // new symbols were subscribed while the handshake ran: ask again at once
                    // for all of them (a subscription is never left out of the address)
                    co_await await(ws.attr("close")());
                    again = true;
                } else {
                    set_field(self, "websocket", ws);
                    set_field(self, "address", address);
                    set_field(self, "asked", symbols);
                    set_field(self, "failure", py::none());
                    // (back only once it has stayed up with rows coming: a service that
                    // accepts and closes at once is not back)
                    set_field(self, "opened_at", py::float_(loop_time()));
                    set_field(self, "heard", py::bool_(false));
                    py::object task = vcore::import("asyncio").attr("create_task")(call_method(self, "run"));
                    set_field(self, "running_task", task);
                    break;
                }
            } catch (py::error_already_set& e) {
                set_field(self, "connecting", py::none());
                if (!ordinary(e)) throw;
                failed = true;
                // before the address is made, the add-in's own words; after, the connection
                // library's, which may repeat the address
                why = address ? masked_text(e, address, uri) : error_text(e);
                if (address) {
                    if (asked_count > 1 && is_a(e.value(), "websockets.exceptions", "InvalidStatus")) {
                        // an address too long for this service: fewer symbols on each
                        // connection, at once (the others move to further connections)
                        py::object response = py::getattr(e.value(), "response", py::none());
                        py::object status = response.is_none() ? py::object(py::none())
                                                               : py::getattr(response, "status_code", py::none());
                        if (small_number(status) == 414) {
                            Py_ssize_t shorter = std::max<Py_ssize_t>(prefix_size + 1, py::len(address) / 2);
                            set_field(owner_of(self), "address_limit", py::int_(shorter));
                            log_info(utf8(reason_text(
                                "行情服务器 {} 不接受 {} 个字符长的订阅地址（414，地址太长）：改为每个连接的地址最多 {} "
                                "个字符，股票代码分到更多的连接上",
                                {server_of_address(address), py::int_(py::len(address)), py::int_(shorter)})));
                            failed = false;
                            again = true;
                        }
                    }
                    if (failed) {
                        try {
                            why = utf8(attempt_failure(e.value(), address, uri));
                        } catch (py::error_already_set& inner) {  // the error's own text then
                            if (!ordinary(inner)) throw;
                        }
                    }
                }
            }
            if (again) continue;
            if (failed) {
                log_error("Connection failed: " + why);
                set_field(self, "failure", py::str(why));
                set_field(self, "trouble", py::bool_(true));
                set_field(self, "outage_said", py::bool_(true));
                // a connection's close before it was this outage's start: so for every
                // connection to the service (all closed as it went away, some of them back
                // before it refused them)
                forget_brief(owner_of(self));
                if (!is_none_field(self, "websocket")) {
                    py::object stale = field(self, "websocket");
                    co_await await(stale.attr("close")());
                    set_field(self, "websocket", py::none());
                }
                co_await await(pause(self));
                if (generation(self) != mine) break;  // replaced or stopped meanwhile: not ours to grow
                grow_delay(self);
            }
        }
    } catch (py::error_already_set&) {
        // cancelled (or a stale connection failed to close): this step no longer runs
        if (generation(self) == mine) set_field(self, "running", py::bool_(false));
        step_ended(self);
        throw;
    }
    step_ended(self);
    co_yield py::none();
}

// Starts a connect step as a task of its own and gives the task (None when a step is
// under way already, which reads the subscriptions again at its next attempt). `fresh`:
// its pauses start at 1 second, unless the connection is in trouble (failed attempts,
// or connections that closed soon after opening, since the last one that stayed up).
py::object begin_step(py::handle self, bool fresh, bool pause_first) {
    if (running(self)) return py::none();
    // (the test above and these settings come with no wait between them)
    set_field(self, "running", py::bool_(true));
    if (fresh && !flag(self, "trouble")) set_field(self, "reconnect_delay", py::int_(1));
    const long long mine = next_generation(self);
    py::object task = start_task(connect_step(py::reinterpret_borrow<py::object>(self), mine, pause_first));
    set_field(self, "connect_task", task);
    return task;
}

// Starts a connect step and waits for it. The step runs as a task of its own, not in the
// caller's: a caller stopped while it waits (a quote cell cleared while the service is
// down) ends only its own wait, and the attempts go on for the symbols still subscribed
// until one succeeds or a disconnect stops the step (which cancels the task).
AsyncGen start_step(py::object self, bool fresh, bool pause_first) {
    py::object task = begin_step(self, fresh, pause_first);
    if (task.is_none()) {
        co_yield py::none();
        co_return;
    }
    py::set waiting;
    waiting.add(task);
    co_await await(vcore::import("asyncio").attr("wait")(waiting));  // never cancels the step
    // stopped by a disconnect: given up; an error that ended the step reaches the caller
    if (PyObject_IsTrue(task.attr("cancelled")().ptr()) != 1) task.attr("result")();
    co_yield py::none();
}

// The close code of a closed connection: the one the client sent when it closed the
// connection itself (a frame too large: 1009, text that is no UTF-8: 1007), else the
// service's; 1006 when no close frame went either way.
std::string close_code(const py::object& closed) {
    py::object rcvd = py::getattr(closed, "rcvd", py::none());
    py::object sent = py::getattr(closed, "sent", py::none());
    py::object first = py::getattr(closed, "rcvd_then_sent", py::none());
    py::object frame = rcvd;
    if (!sent.is_none() && (rcvd.is_none() || PyObject_IsTrue(first.ptr()) != 1)) frame = sent;
    if (frame.is_none()) return "1006";
    return utf8(py::str(py::int_(frame.attr("code"))));
}

// The frame too large that made the client close the connection `ws` (1009): its size and
// the limit, as the connection library noted them; None for any other close.
py::object frame_too_big(const py::object& ws) {
    py::object protocol = py::getattr(ws, "protocol", py::none());
    py::object exc = protocol.is_none() ? py::object(py::none()) : py::getattr(protocol, "parser_exc", py::none());
    if (!is_a(exc, "websockets.exceptions", "PayloadTooBig")) return py::none();
    py::object size = py::getattr(exc, "size", py::none()), limit = py::getattr(exc, "max_size", py::none());
    if (!PyLong_Check(limit.ptr())) return py::none();
    return py::make_tuple(PyLong_Check(size.ptr()) ? size : py::object(py::none()), limit);
}

// Why a frame too large (frame_too_big: size and limit) closed the connection to `address`.
py::str too_big_reason(const py::object& big, const py::object& address) {
    py::object size = big[py::int_(0)], limit = big[py::int_(1)];
    // (a frame sent compressed is unpacked only up to the limit: its whole size is not known)
    py::str bytes = size.is_none() ? py::str("（压缩传送）解压后") : py::str(reason_text("有 {} 字节，", {size}));
    return reason_text("行情服务器 {} 发来的一帧数据{}超过了每帧最多接收的 {} 字节（{} MiB），连接因此关闭（关闭代码 "
                       "1009）：这是行情服务一次发来的数据太多，与地址无关；请让行情服务把数据分成较小的帧发送",
                       {server_of_address(address), bytes, limit, py::int_(py::int_(limit).cast<long long>() >> 20)});
}

AsyncGen run_loop(py::object self) {
    py::object closed_type = global("_ws_exceptions").attr("ConnectionClosed");
    while (running(self)) {
        bool closed = false, failed = false;
        std::string text;
        try {
            py::object msg = co_await await(field(self, "websocket").attr("recv")());
            set_field(self, "heard", py::bool_(true));
            set_field(self, "too_big", py::none());
            co_await await(call_method_with(self, "process_message", msg));
            note_stayed_up(self, true);
            continue;
        } catch (py::error_already_set& e) {
            if (e.matches(closed_type)) {
                closed = true;
                text = close_code(e.value());
                py::object big = frame_too_big(field(self, "websocket"));
                if (!big.is_none()) set_field(self, "too_big", too_big_reason(big, field(self, "address")));
            } else if (ordinary(e)) {
                failed = true;
                text = masked_text(e, field(self, "address"));
            } else {
                throw;
            }
        }
        // the client closing the connection itself (the last cell gone, a new symbol to
        // ask for) is no event of the service's
        if (!running(self)) break;
        if (closed) log_info("[websockets.exceptions.ConnectionClosed] Connection closed: " + text);
        if (failed) log_error("Error in message loop: " + text);
        set_field(self, "closed_with", closed ? py::object(py::str(text)) : py::object(py::none()));
        co_await await(call_method(self, "reconnect"));
        break;
    }
    co_yield py::none();
}

// A close code as a user reads it: the code and what it means.
std::string close_words(const py::object& code) {
    if (!is_str(code)) return "接收时出错";
    std::string c = utf8(code);
    static const std::pair<const char*, const char*> kWords[] = {
        {"1000", "服务器正常关闭了连接"},
        {"1001", "服务器正在关闭或重启"},
        {"1006", "连接被切断，没有关闭的消息"},
        {"1007", "收到的文本不是 UTF-8"},
        {"1008", "服务器认为违反了它的规则"},
        {"1009", "一帧数据超过了大小限制"},
        {"1011", "服务器内部出错"},
        {"1012", "服务器正在重启"},
        {"1013", "服务器忙"},
    };
    for (const auto& [number, words] : kWords)
        if (c == number) return "关闭代码 " + c + "，" + words;
    return "关闭代码 " + c;
}

AsyncGen reconnect(py::object self) {
    if (!running(self)) {
        co_yield py::none();
        co_return;
    }
    log_info("Attempting reconnect...");
    // A connection that closed soon after it opened (before sending anything, or after
    // one frame) counts as a failed attempt: the pause grows, so a service that accepts
    // and closes is not called again in a loop; it starts again at 1 second only after
    // a connection that stayed up.
    note_stayed_up(self, false);
    py::object opened = field(self, "opened_at");
    double since = PyFloat_Check(opened.ptr()) ? loop_time() - PyFloat_AS_DOUBLE(opened.ptr()) : 0.0;
    const bool brief = since < kStayedUp;
    py::object address = field(self, "address");
    // the close's reason when it is (part of) an outage, and whether it is said at once
    py::object why;
    bool say = false;
    if (py::object too_big = field(self, "too_big"); is_str(too_big)) {
        // a frame past the limit: it comes again at every connection, said at once (once
        // while the trouble lasts), whether or not the connection had stayed up
        why = too_big;
        say = true;
    } else if (brief && is_str(address)) {
        why = reason_text("与行情服务器 {} 的连接在打开后不久就断开了（{}）：之后每次再连接前的等待逐渐加长，最长 {} 秒；{}",
                          {server_of_address(address), py::str(close_words(field(self, "closed_with"))),
                           field(self, "max_reconnect_delay"), advice(false)});
        // One such close is no outage yet: a service going away closes its connections
        // and then refuses (that refusal is the outage said), a restart closes once. A
        // second one in a row (the service accepted again, and closed again) is said
        // (also to a quiet host), once while the trouble lasts, as the feed comes in fits.
        say = flag(self, "brief_seen");
    }
    if (why) {
        if (say && !flag(self, "brief_said")) {
            log_error(utf8(why));
            set_field(self, "brief_said", py::bool_(true));
            set_field(self, "outage_said", py::bool_(true));
        }
        set_field(self, "brief_seen", py::bool_(true));
        set_field(self, "failure", why);
        set_field(self, "trouble", py::bool_(true));
    }
    co_await await(call_method(self, "disconnect"));
    // after a short connection the next attempt waits the grown pause, inside the new step:
    // a cell that starts meanwhile joins that attempt and does not cut the pause short
    co_await await(coroutine(start_step(self, !brief, brief)));
    co_yield py::none();
}

AsyncGen disconnect(py::object self) {
    note_stayed_up(self, false);
    set_field(self, "running", py::bool_(false));
    next_generation(self);
    // a connect step under way is stopped where it waits (the handshake, closing a stale
    // connection, the pause): it neither stores a connection nor goes on beside a newer step
    py::object step = field(self, "connect_task");
    set_field(self, "connect_task", py::none());
    if (!step.is_none()) {
        if (step.is(vcore::import("asyncio").attr("current_task")()))
            step = py::none();
        else
            step.attr("cancel")();
    }
    if (!is_none_field(self, "websocket")) {
        py::object ws = field(self, "websocket");
        std::string why;
        bool failed = false;
        try {
            co_await await(ws.attr("close")());
        } catch (py::error_already_set& e) {
            set_field(self, "websocket", py::none());
            if (!ordinary(e)) throw;
            failed = true;
            why = masked_text(e, field(self, "address"));
        }
        if (failed) log_error("Error closing websocket: " + why);
        set_field(self, "websocket", py::none());
    }
    if (!is_none_field(self, "running_task")) {
        py::object task = field(self, "running_task");
        set_field(self, "running_task", py::none());
        py::object current = vcore::import("asyncio").attr("current_task")();
        if (!task.is(current)) {  // the receive loop itself reconnecting ends when that returns
            task.attr("cancel")();
            std::string why;
            bool failed = false;
            try {
                co_await await(task);
            } catch (py::error_already_set& e) {
                if (e.matches(vcore::import("asyncio").attr("CancelledError"))) {
                    // its normal end
                } else if (ordinary(e)) {
                    failed = true;
                    why = masked_text(e, field(self, "address"));
                } else {
                    throw;
                }
            }
            if (failed) log_error("Error in running task: " + why);
        }
    }
    if (!step.is_none()) {
        try {
            co_await await(step);
        } catch (py::error_already_set& e) {
            // its end by the cancellation; an error it had ended with was its caller's; a
            // cancellation of this wait itself passes on (the step is cancelled already)
            const bool its_end = PyObject_IsTrue(step.attr("done")().ptr()) == 1;
            if (!its_end || (!e.matches(vcore::import("asyncio").attr("CancelledError")) && !ordinary(e))) throw;
        }
    }
    co_yield py::none();
}

using Maker = AsyncGen (*)(py::object);
py::object coroutine_method(const char* name, Maker make) {
    FuncSpec s = method_spec(kClass, std::string("__") + name);
    s.kind = Kind::Coroutine;
    return method(s, [make](Args& a) -> py::object { return coroutine(make(a.self)); }, kModule);
}

AsyncGen connect_fresh(py::object self) { return start_step(std::move(self), true, false); }

}  // namespace

// The connection that asks for `symbol`: one of the client's further connections that
// owns it, else the client's own.
py::object link_of(py::handle client, py::handle symbol) {
    py::object cls = global(kClass);
    for (auto link : links_of(client)) {
        int mine = PyObject_IsInstance(link.ptr(), cls.ptr());
        if (mine < 0) throw py::error_already_set();
        if (!mine) continue;
        py::object own = field(link, "own");
        if (!PyList_Check(own.ptr())) continue;
        int in = PySequence_Contains(own.ptr(), symbol.ptr());
        if (in < 0) throw py::error_already_set();
        if (in) return py::reinterpret_borrow<py::object>(link);
    }
    return py::reinterpret_borrow<py::object>(client);
}

namespace {

// Whether anything came from the service through an open connection of `client` (its own,
// or a further one) since that connection opened.
bool service_heard(py::handle client) {
    py::object owner = owner_of(client);
    py::object cls = global(kClass);
    py::list all;
    all.append(owner);
    for (auto link : links_of(owner)) all.append(link);
    for (auto link : all) {
        int mine = PyObject_IsInstance(link.ptr(), cls.ptr());
        if (mine < 0) throw py::error_already_set();
        if (mine && !is_none_field(link, "websocket") && flag(link, "heard")) return true;
    }
    return false;
}

}  // namespace

py::object waiting_reason(py::handle client, py::handle symbol) {
    if (!is_str(symbol)) return py::none();  // no symbol the client could have asked for
    py::object link = link_of(client, symbol);
    py::object table = field(link, "unreadable");
    py::object entry;
    if (PyDict_Check(table.ptr())) {
        // a frame or row that names no symbol says something of this one only while no
        // readable row came through its connection (a service that sends only binary frames)
        const bool unnamed = !flag(link, "readable");
        for (py::handle key : {symbol, py::handle(Py_None)}) {
            if (key.is_none() && !unnamed) break;
            PyObject* v = PyDict_GetItemWithError(table.ptr(), key.ptr());
            if (!v && PyErr_Occurred()) throw py::error_already_set();
            if (v && PyTuple_Check(v) && PyTuple_GET_SIZE(v) == 2) {
                entry = py::reinterpret_borrow<py::object>(v);
                break;
            }
        }
    }
    py::object sym = repr_of(symbol);
    if (entry) {
        py::object kind_of = entry[py::int_(0)];
        py::object detail = entry[py::int_(1)];
        std::string kind = is_str(kind_of) ? utf8(kind_of) : std::string();
        if (!is_str(detail)) detail = py::str("");
        if (kind == "halted")
            return reason_text("行情服务发来了 {} 的行情，但其中的价格是 '--'，读不出价格：这只股票可能停牌了，复牌后才会有价格；"
                               "请确认股票代码",
                               {sym});
        if (kind == "number")
            return reason_text("行情服务发来了 {} 的行情，但读不出其中的价格（{}不是数字）：{}",
                               {sym, detail, advice(false)});
        if (kind == "name")
            return reason_text("行情服务发来的行情行没有用 '=' 把股票代码和名称分开（{}），读不出 {} 的价格：{}",
                               {detail, sym, advice(false)});
        return reason_text("行情服务发来的不是文本的行情行（是二进制数据），读不出 {} 的价格：{}", {sym, advice(false)});
    }
    if (!is_none_field(link, "websocket")) {
        py::object listed = field(link, "asked");
        py::list asked = is_str(listed) ? py::list(listed.attr("split")(",")) : py::list();
        int found = PySequence_Contains(asked.ptr(), symbol.ptr());
        if (found < 0) throw py::error_already_set();
        if (!found) return py::none();
        py::object server = server_of_address(field(link, "address"));
        if (!service_heard(link)) {
            // nothing at all since it opened, here or through the client's other connections:
            // no symbol's fault (a frame too large closed the connection before: that again,
            // most likely)
            py::object big = field(link, "too_big");
            if (is_str(big)) return big;
            return reason_text("行情服务器 {} 已连接，但连接后一直没有发来任何数据（哪只股票的行情都没有），"
                               "不是股票代码的问题：{}",
                               {server, advice(false)});
        }
        return reason_text("行情服务器 {} 已连接，但没有发来 {} 的行情：请确认股票代码是否正确（如 sh600000、sz000001）",
                           {server, sym});
    }
    py::object failure = field(link, "failure");
    if (is_str(failure)) return failure;
    py::object connecting = field(link, "connecting");
    if (is_str(connecting))
        return reason_text("仍在连接行情服务器 {}，连接还没有建立（连接最多等 {} 秒）：{}",
                           {server_of_address(connecting), py::int_(kOpenTimeout), advice(true)});
    return py::none();
}

std::vector<std::pair<std::string, py::object>> connection_members() {
    FuncSpec init = method_spec(kClass, "__init__");
    py::object init_fn = method(init, [](Args& a) -> py::object {
        py::object self = a.self;
        set_field(self, "websocket", py::none());
        set_field(self, "running", py::bool_(false));
        set_field(self, "running_task", py::none());
        set_field(self, "subscriptions", py::dict());
        set_field(self, "data", py::dict());
        set_field(self, "lock", vcore::import("asyncio").attr("Lock")());
        set_field(self, "reconnect_delay", py::int_(1));
        set_field(self, "max_reconnect_delay", py::int_(18));
        set_field(self, "generation", py::int_(0));
        set_field(self, "connect_task", py::none());  // the task of the connect step under way
        // beside the fields above: whether a subscription of a new symbol came while a
        // connect step was under way, when the open connection opened and the address it
        // asked, the reason of the last failed attempt (None once one succeeds), and the
        // subscribed symbols whose rows could not be read (None: rows naming no symbol)
        set_field(self, "pending", py::bool_(false));
        set_field(self, "opened_at", py::none());
        set_field(self, "address", py::none());
        set_field(self, "asked", py::str(""));
        set_field(self, "failure", py::none());
        set_field(self, "closed_with", py::none());
        set_field(self, "unreadable", py::dict());
        // the further connections of a client whose symbols make too long an address
        // (`links`; each has the client as its `owner` and the symbols it asks for as
        // `own`), the limit learned from a service that refused a long address, whether a
        // readable row came through this connection, and its trouble: failed attempts or
        // connections that closed soon after opening since the last one that stayed up
        // (`trouble`), whether the short connections were said while it lasts, whether
        // the last connection was one and no attempt to the service failed since
        // (`brief_seen`), whether a failure was said that the connection
        // coming back should answer, and the futures waiting for the end of the frame
        // being handed on (`handling`: a list while one is, else None)
        set_field(self, "owner", py::none());
        set_field(self, "own", py::none());
        set_field(self, "links", py::list());
        set_field(self, "address_limit", py::none());
        set_field(self, "readable", py::bool_(false));
        set_field(self, "trouble", py::bool_(false));
        set_field(self, "brief_said", py::bool_(false));
        set_field(self, "outage_said", py::bool_(false));
        set_field(self, "brief_seen", py::bool_(false));
        set_field(self, "handling", py::none());
        // the address of the attempt under way, whether anything came through the open
        // connection, and why a frame too large closed the last one (None once one came)
        set_field(self, "connecting", py::none());
        set_field(self, "heard", py::bool_(false));
        set_field(self, "too_big", py::none());
        return py::none();
    }, kModule);
    std::vector<std::pair<std::string, py::object>> out;
    out.push_back({"__init__", init_fn});
    out.push_back({std::string("_") + kClass + "__connect", coroutine_method("connect", connect_fresh)});
    out.push_back({std::string("_") + kClass + "__run", coroutine_method("run", run_loop)});
    out.push_back({std::string("_") + kClass + "__reconnect", coroutine_method("reconnect", reconnect)});
    out.push_back({std::string("_") + kClass + "__disconnect", coroutine_method("disconnect", disconnect)});
    return out;
}

}  // namespace quotefeed
