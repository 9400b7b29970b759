// Reasons for a web request that found no file: the address is not a web address, the
// host cannot be reached or does not answer in time, the connection breaks off, or the
// server answers with a refusal. Each says what happened, names the host (never a login
// or a token written into the address), quotes what the server said where it said
// anything, and says what to change; the kind of error tells them apart for a caller
// that catches them (ValueError, ConnectionError, TimeoutError, Exception for a refusal).
#include <string_view>
#include <vector>

#include "toolcells.hpp"
#include "vcore/netfail.hpp"
#include "vcore/said.hpp"

namespace toolcells {

using namespace vcore;

namespace {

// How much of a refusal's body is read for its words, and how much of them is quoted.
constexpr Py_ssize_t kQuotedChars = 200;

// "（只收到 50000 字节，服务器说要发 100000 字节）", "（只收到 50000 字节）", or "" when
// nothing is known of the count.
py::str received(long long got, long long total) {
    if (got < 0) return py::str("");
    if (total > 0) return reason_text("（只收到 {} 字节，服务器说要发 {} 字节）", {py::int_(got), py::int_(total)});
    return reason_text("（只收到 {} 字节）", {py::int_(got)});
}

// The number of redirects an error of too many of them followed, or 0 when it says none.
long long redirects_of(const py::object& e) {
    py::object history = py::getattr(e, "history", py::none());
    if (history.is_none()) {
        py::object response = py::getattr(e, "response", py::none());
        if (!response.is_none()) history = py::getattr(response, "history", py::none());
    }
    if (PyTuple_Check(history.ptr()) || PyList_Check(history.ptr())) return static_cast<long long>(py::len(history));
    return 0;
}

py::str cut_short(py::handle url, long long got, long long total) {
    return reason_text("服务器 {} 在传送途中断开了连接，文件没有收全{}：请稍后再试，或检查网络",
                       {server_of_address(url, true), received(got, total)});
}

// Whether the address the user wrote is a web address (http:// or https://, a host).
bool web_address(py::handle url) {
    if (!is_str(url)) return false;
    py::object parts = import("urllib.parse").attr("urlsplit")(url);
    py::object scheme = parts.attr("scheme").attr("lower")();
    return (scheme.equal(py::str("http")) || scheme.equal(py::str("https"))) && !blank_text(parts.attr("netloc"));
}

// The address a server sent the request on to, when the client refused to follow it (no
// web address: ftp://, file://, javascript:), or None. The clients say it in different
// ways: aiohttp's error holds it; requests names it in its message ("No connection adapters
// were found for 'ftp://…'"), and only a redirect can have brought a web address there.
py::object refused_redirect(const std::vector<py::object>& errors, py::handle url) {
    for (const py::object& e : errors) {
        if (is_a(e, "aiohttp", "InvalidUrlRedirectClientError") || is_a(e, "aiohttp", "NonHttpUrlRedirectClientError")) {
            // the address it was sent to is the error's first argument
            py::object target = py::getattr(e, "url", py::none());
            py::object args = py::getattr(e, "args", py::tuple());
            if (target.is_none() && PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) > 0)
                target = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args.ptr(), 0));
            return target.is_none() ? py::object(py::str("")) : py::object(py::str(target));
        }
    }
    if (!web_address(url)) return py::none();
    for (const py::object& e : errors) {
        if (!is_a(e, "requests.exceptions", "InvalidSchema") && !is_a(e, "requests.exceptions", "MissingSchema") &&
            !is_a(e, "requests.exceptions", "InvalidURL"))
            continue;
        py::str said = text_of(e);
        py::object first = said.attr("find")("'"), last = said.attr("rfind")("'");
        const long long a = first.cast<long long>(), b = last.cast<long long>();
        if (a >= 0 && b > a) return said[py::slice(a + 1, b, 1)];
        return py::str("");
    }
    return py::none();
}

}  // namespace

void raise_cut_short(py::handle url, long long got, long long total) {
    PyErr_SetObject(PyExc_ConnectionError, cut_short(url, got, total).ptr());
    throw py::error_already_set();
}

py::object trimmed_address(py::handle url) {
    if (!is_str(url)) return py::reinterpret_borrow<py::object>(url);
    return url.attr("strip")();
}

void require_address(py::handle url, const char* what) {
    if (!blank_text(url)) return;
    raise_reason(PyExc_ValueError, "{}是空的：请填写以 http:// 或 https:// 开头的网址", {py::str(what)});
}

void raise_unreachable(py::error_already_set& failed, const char* what, py::handle url, long long got,
                       long long total) {
    py::object e = failed.value();
    std::vector<py::object> errors = errors_behind(e);
    py::object host = server_of_address(url, true);
    py::str addr(what);
    py::object elsewhere = refused_redirect(errors, url);
    if (!elsewhere.is_none()) {
        py::str target = blank_text(elsewhere) ? py::str("")
                                               : reason_text("（{}）", {shown_address(elsewhere, true)});
        raise_from_text(failed, PyExc_ValueError,
                        reason_text("服务器 {} 把{}转到了一个不是网页的地址{}，只有 http:// 或 https:// 开头的地址能下载："
                                    "请在浏览器中打开{}，看它转到哪里；或向文件的提供者要一个直接下载的网址",
                                    {host, addr, target, addr}));
    }
    const bool bad_address = any_is(errors, "aiohttp", "InvalidURL") || any_is(errors, "aiohttp", "NonHttpUrlClientError") ||
                             any_is(errors, "requests.exceptions", "MissingSchema") ||
                             any_is(errors, "requests.exceptions", "InvalidSchema") ||
                             any_is(errors, "requests.exceptions", "InvalidURL");
    if (bad_address)
        raise_from_text(failed, PyExc_ValueError,
                        reason_text("{} {} 不是完整的网址：请填写以 http:// 或 https:// 开头的网址",
                                    {addr, shown_address(url, true)}));
    if (any_is(errors, "aiohttp", "TooManyRedirects") || any_is(errors, "requests.exceptions", "TooManyRedirects")) {
        long long n = redirects_of(e);
        py::str times = n > 0 ? reason_text("转了 {} 次", {py::int_(n)}) : py::str("转了很多次");
        raise_from_text(failed, PyExc_Exception,
                        reason_text("服务器 {} 把{}一再转到别的地址（{}还没有转到文件，多半是转向绕成了圈）："
                                    "请在浏览器中打开这个网址，看它最后转到哪里，再填那个网址；或稍后再试",
                                    {host, addr, times}));
    }
    if (untrusted_certificate(errors))
        raise_from_text(failed, PyExc_ConnectionError,
                        reason_text("服务器 {} 的证书不受信任（{}）：请确认{}无误、能在浏览器中打开；"
                                    "公司或学校的网络请向网络管理员要它的根证书装进这台电脑",
                                    {host, py::str(certificate_words(errors)), addr}));
    // no connection at all: the cause as the system gave it, in the shared wording
    const std::string_view cause = connect_cause(errors);
    if (cause != fault_words(NetFault::None) && cause != fault_words(NetFault::Reset))
        raise_from_text(failed, PyExc_ConnectionError,
                        reason_text("连接不上服务器 {}（{}）：请检查{}和网络", {host, py::str(cause.data(), cause.size()), addr}));
    if (any_is(errors, "ssl", "SSLError"))
        raise_from_text(failed, PyExc_ConnectionError,
                        reason_text("与服务器 {} 建立安全连接（SSL）失败：请检查{}开头的 http:// 或 https:// 是否写对，"
                                    "或检查网络",
                                    {host, addr}));
    const bool timed_out = any_is(errors, "builtins", "TimeoutError") || any_is(errors, "requests.exceptions", "Timeout") ||
                           any_is(errors, "aiohttp", "ServerTimeoutError") ||
                           any_is(errors, "urllib3.exceptions", "TimeoutError");
    if (timed_out) {
        if (got > 0)
            raise_from_text(failed, PyExc_TimeoutError,
                            reason_text("服务器 {} 发来一部分后停住了，在限定时间内没有再发来数据{}：请稍后再试，或检查网络",
                                        {host, received(got, total)}));
        raise_from_text(failed, PyExc_TimeoutError,
                        reason_text("服务器 {} 没有在限定时间内回答：请稍后再试，或检查网络", {host}));
    }
    // an answer that breaks the rules of HTTP (the client's parser refused it): most often
    // more data than the size the server announced
    if (is_a(e, "aiohttp", "ClientResponseError")) {
        if (got >= 0)
            raise_from_text(failed, PyExc_ConnectionError,
                            reason_text("服务器 {} 发来的数据比它说的大小多，不合 HTTP 的规矩，下载的文件不可信：请稍后再试，"
                                        "或在浏览器中打开{}下载",
                                        {host, addr}));
        raise_from_text(failed, PyExc_ConnectionError,
                        reason_text("服务器 {} 发来的回答不合 HTTP 的规矩，读不懂（那里也许不是网页服务器，或它发来的数据"
                                    "比它说的大小多）：请检查{}，或稍后再试",
                                    {host, addr}));
    }
    // the body broke off: a cut connection, fewer bytes than announced
    const bool cut = any_is(errors, "aiohttp", "ClientPayloadError") ||
                     any_is(errors, "requests.exceptions", "ChunkedEncodingError") ||
                     any_is(errors, "urllib3.exceptions", "ProtocolError") ||
                     any_is(errors, "urllib3.exceptions", "IncompleteRead") ||
                     any_is(errors, "http.client", "IncompleteRead");
    if (cut || got >= 0) raise_from_text(failed, PyExc_ConnectionError, cut_short(url, got, total));
    if (any_is(errors, "aiohttp", "ServerDisconnectedError") || any_is(errors, "http.client", "RemoteDisconnected") ||
        any_is(errors, "builtins", "ConnectionResetError") || any_is(errors, "builtins", "ConnectionAbortedError"))
        raise_from_text(failed, PyExc_ConnectionError,
                        reason_text("服务器 {} 没有回答就断开了连接：请稍后再试，或检查{}", {host, addr}));
    if (any_is(errors, "aiohttp", "ClientConnectionError") || any_is(errors, "requests.exceptions", "ConnectionError"))
        raise_from_text(failed, PyExc_ConnectionError,
                        reason_text("连接不上服务器 {}（{}）：请检查{}和网络", {host, py::str(connect_cause(errors)), addr}));
}

void raise_refused(PyObject* type, const char* what, py::handle url, py::handle status, py::handle headers,
                   py::handle body, py::handle reached) {
    py::object host = server_of_address(url, true);
    // the secrets of the address written and of the one a redirect reached, which the
    // server's words may repeat
    Secrets secrets = address_secrets(url, true);
    if (is_str(reached) && !py::reinterpret_borrow<py::object>(reached).equal(py::reinterpret_borrow<py::object>(url)))
        for (py::object& s : address_secrets(reached, true)) secrets.push_back(std::move(s));
    const long code = small_number(py::reinterpret_borrow<py::object>(status));
    py::object content_type = headers.is_none() ? py::object(py::none()) : py::object(headers.attr("get")("content-type"));
    py::str words = body.is_none() ? py::str("")
                                   : body_words(body, content_type, kQuotedChars, secrets);
    const char* meaning = code == 401 ? "要求登录" : status_words(code);
    const double wait = headers.is_none() ? -1 : retry_after(headers);
    const bool later = (code == 429 || code >= 500) && wait > 0;
    py::str said = meaning ? reason_text("，{}", {py::str(meaning)}) : py::str("");
    if (later) said = reason_text("{}，服务器请过 {}再来", {said, wait_words(wait)});
    if (!blank_text(words)) said = reason_text("{}；服务器的原话：{}", {said, words});
    py::str addr(what);
    py::object todo;
    if (code == 401)
        todo = py::str("这个文件要登录才能下载：请在浏览器中登录后下载，或向文件的提供者要一个不用登录的下载地址");
    else if (code == 403)
        todo = py::str("请确认有权下载这个文件；带签名或口令的下载地址过期后也会被拒绝，请向文件的提供者要一个新的地址");
    else if (code == 410)
        todo = py::str("文件已经被移走：请向文件的提供者要新的地址");
    else if (later)
        todo = reason_text("请过 {}再计算", {wait_words(wait)});
    else if (code == 429)
        todo = py::str("请过一会儿再计算，或减少同时向这个服务器下载的公式");
    else if (code >= 500)
        todo = py::str("这是服务器那边的问题：请稍后再试");
    else
        todo = reason_text("请检查{}是否正确、能否在浏览器中打开", {addr});
    raise_reason(type, "服务器 {} 没有给出文件（HTTP 状态码 {}{}）：{}", {host, status, said, todo});
}

}  // namespace toolcells
