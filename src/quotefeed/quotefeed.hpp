// vantorpy.quotefeed: the real-time quote client.
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "vcore/vcore.hpp"

namespace quotefeed {
namespace py = pybind11;

inline constexpr const char* kModule = "vantorpy.quotefeed";
inline constexpr const char* kClass = "SinaQuote";

// An instance field written with the class's private prefix: "_SinaQuote__<name>".
py::object field(py::handle self, const char* name);
void set_field(py::handle self, const char* name, py::handle value);
bool is_none_field(py::handle self, const char* name);

// The host log: info, error, debug; debug_enabled() says whether debug lines are kept.
void log_info(const std::string& text);
void log_error(const std::string& text);
bool debug_enabled();
// str(exc) of the error being handled (the runtime's text of the exception value).
std::string error_text(const py::error_already_set& e);

// Raises ValueError unless `symbol` is a text fit for the subscription address.
void check_symbol(py::handle symbol);

// Members of the class: connection lifecycle, and rows and subscriptions.
std::vector<std::pair<std::string, py::object>> connection_members();
std::vector<std::pair<std::string, py::object>> subscription_members();

// The records of a frame (rows that fail to parse are logged and skipped).
py::list parse_frame(py::handle msg);

}  // namespace quotefeed
