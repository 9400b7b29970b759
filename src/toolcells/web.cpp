// Reasons for a web request that found no file: the address is not a web address, the
// host cannot be reached or does not answer in time, or it answers with a refusal. Each
// says what happened, names the host, and says what to change; the kind of error tells
// the three apart for a caller that catches them (ValueError, ConnectionError,
// TimeoutError).
#include "toolcells.hpp"

namespace toolcells {

using namespace vcore;

py::object address_host(py::handle url) {
    py::object netloc;
    try {
        netloc = import("urllib.parse").attr("urlsplit")(url).attr("netloc");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;  // no address at all: said as it is
    }
    if (netloc && PyUnicode_Check(netloc.ptr()) && PyUnicode_GET_LENGTH(netloc.ptr()) > 0) {
        // a user name and password written into the address are never shown
        py::object host = py::tuple(netloc.attr("rpartition")("@"))[2];
        if (PyUnicode_GET_LENGTH(host.ptr()) > 0) return host;
    }
    return py::reinterpret_borrow<py::object>(url);
}

void require_address(py::handle url, const char* what) {
    if (!blank_text(url)) return;
    raise_reason(PyExc_ValueError, "{}是空的：请填写以 http:// 或 https:// 开头的网址", {py::str(what)});
}

void raise_unreachable(py::error_already_set& failed, const char* what, py::handle url) {
    py::object e = failed.value();
    py::object host = address_host(url);
    const bool bad_address = is_a(e, "aiohttp", "InvalidURL") || is_a(e, "aiohttp", "NonHttpUrlClientError") ||
                             is_a(e, "requests.exceptions", "MissingSchema") ||
                             is_a(e, "requests.exceptions", "InvalidSchema") ||
                             is_a(e, "requests.exceptions", "InvalidURL");
    if (bad_address)
        raise_from_text(failed, PyExc_ValueError,
                        reason_text("{} {} 不是完整的网址：请填写以 http:// 或 https:// 开头的网址",
                                    {py::str(what), short_repr(url)}));
    if (is_a(e, "requests.exceptions", "Timeout") || is_a(e, "aiohttp", "ServerTimeoutError") ||
        is_a(e, "builtins", "TimeoutError"))
        raise_from_text(failed, PyExc_TimeoutError,
                        reason_text("服务器 {} 没有在限定时间内回答：请稍后再试，或检查网络", {host}));
    if (is_a(e, "requests.exceptions", "ConnectionError") || is_a(e, "aiohttp", "ClientConnectorError"))
        raise_from_text(failed, PyExc_ConnectionError,
                        reason_text("连接不上服务器 {}：请检查{}和网络", {host, py::str(what)}));
    if (is_a(e, "aiohttp", "ClientConnectionError"))
        raise_from_text(failed, PyExc_ConnectionError,
                        reason_text("服务器 {} 断开了连接（{}）：请稍后再试", {host, error_message(e)}));
}

void raise_refused(PyObject* type, const char* what, py::handle url, py::handle status) {
    raise_reason(type, "服务器 {} 没有给出文件（HTTP 状态码 {}）：请检查{}是否正确、能否在浏览器中打开",
                 {address_host(url), status, py::str(what)});
}

}  // namespace toolcells
