// Why talking to a server failed, from the errors a network library raised: the errors
// behind one, and the cause of a connection that could not be made as the system gave
// it, in Chinese, for a sentence that names the server and what to change.
#pragma once
#include <pybind11/pybind11.h>

#include <vector>

namespace vcore {
namespace py = pybind11;

// The errors behind `error`, nearest first: itself, what it was raised from or while
// handling, and the error a library wraps (its first argument, urllib3's `reason`);
// at most 16.
std::vector<py::object> errors_behind(const py::object& error);
// Whether one of `errors` is an instance of the class `name` of `module` (nothing is
// imported: see is_a).
bool any_is(const std::vector<py::object>& errors, const char* module, const char* name);
// A whole number of the runtime as a C long; 0 for anything else (or one out of range).
long small_number(const py::object& v);

// Whether no connection could be made at all: the host name did not resolve, or nothing
// listens at the address (a time-out among such errors is no answer that failed to come).
bool unreachable(const std::vector<py::object>& errors);
// Whether the server's certificate was not trusted.
bool untrusted_certificate(const std::vector<py::object>& errors);
// Why a connection could not be made, as the system said it ("找不到这个主机（域名解析失败）",
// "连接被拒绝，那里没有服务在监听", "连接被对方断开", …); "连接失败" when none says more.
const char* connect_cause(const std::vector<py::object>& errors);

// The server of a web address as a message names it: "host:port" (or "host"), without a
// user name or password; the address itself when it names no host or cannot be split.
py::object server_of_address(py::handle url);

}  // namespace vcore
