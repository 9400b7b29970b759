#include "vcore/netfail.hpp"

#include <algorithm>
#include <cerrno>

#include "vcore/runtime.hpp"

namespace vcore {

std::vector<py::object> errors_behind(const py::object& error) {
    std::vector<py::object> seen;
    std::vector<py::object> next{error};
    while (!next.empty() && seen.size() < 16) {
        py::object e = next.front();
        next.erase(next.begin());
        if (!PyExceptionInstance_Check(e.ptr())) continue;
        if (std::any_of(seen.begin(), seen.end(), [&](const py::object& s) { return s.is(e); })) continue;
        seen.push_back(e);
        for (const char* link : {"__cause__", "__context__", "reason"}) {
            py::object linked = py::getattr(e, link, py::none());
            if (!linked.is_none()) next.push_back(linked);
        }
        py::tuple args = py::getattr(e, "args", py::tuple());
        if (py::len(args) > 0) next.push_back(args[0]);
    }
    return seen;
}

long small_number(const py::object& v) {
    if (!PyLong_Check(v.ptr())) return 0;
    long n = PyLong_AsLong(v.ptr());
    if (n == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return 0;
    }
    return n;
}

bool any_is(const std::vector<py::object>& errors, const char* module, const char* name) {
    return std::any_of(errors.begin(), errors.end(), [&](const py::object& e) { return is_a(e, module, name); });
}

bool unreachable(const std::vector<py::object>& errors) {
    return any_is(errors, "socket", "gaierror") || any_is(errors, "builtins", "ConnectionRefusedError");
}

bool untrusted_certificate(const std::vector<py::object>& errors) {
    return any_is(errors, "ssl", "SSLCertVerificationError");
}

const char* connect_cause(const std::vector<py::object>& errors) {
    if (any_is(errors, "socket", "gaierror")) return "找不到这个主机（域名解析失败）";
    if (any_is(errors, "builtins", "ConnectionRefusedError")) return "连接被拒绝，那里没有服务在监听";
    if (any_is(errors, "builtins", "ConnectionResetError") || any_is(errors, "builtins", "ConnectionAbortedError") ||
        any_is(errors, "http.client", "RemoteDisconnected"))
        return "连接被对方断开";
    for (const py::object& e : errors) {
        if (!PyObject_TypeCheck(e.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_OSError))) continue;
        long code = small_number(py::getattr(e, "errno", py::none()));
        if (code == ENETUNREACH) return "网络不可达";
        if (code == EHOSTUNREACH) return "主机不可达";
        if (code == ENETDOWN) return "网络没有连接";
    }
    return "连接失败";
}

py::object server_of_address(py::handle url) {
    py::object address = py::reinterpret_borrow<py::object>(url);
    try {
        py::object netloc = import("urllib.parse").attr("urlsplit")(address).attr("netloc");
        py::object host = py::str(netloc).attr("rpartition")("@")[py::int_(2)];
        if (PyObject_IsTrue(host.ptr()) == 1) return host;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return address;
}

}  // namespace vcore
