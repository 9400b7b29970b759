// Text helpers: UTF-8 <-> Python str, HTML-safe JSON.
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace vcore {
namespace py = pybind11;

// Python str from UTF-8 bytes (invalid bytes replaced).
py::str str(std::string_view utf8);
// UTF-8 of a Python object: a str as is, anything else through str().
std::string utf8(py::handle obj);
// True when obj is a Python str.
inline bool is_str(py::handle obj) { return PyUnicode_Check(obj.ptr()); }

// json.dumps(obj, ensure_ascii=False) with <, >, &, U+2028 and U+2029 escaped, so the
// text can stand inside a <script> element without ending it.
std::string html_safe_json(py::handle obj);
// Escape an already produced JSON text the same way.
std::string html_safe_json_text(std::string_view json);

// A whole HTML page whose inline <script> elements are made HTML-safe: inside the string
// literals of each script ('…', "…", `…`), <, >, &, U+2028 and U+2029 become \u escapes;
// code outside literals is kept. A literal holding "</script>" (a cell text placed
// into a chart's options by a library that does not escape it) no longer ends its
// element early. Scripts with a src attribute, and everything outside scripts, are kept.
std::string html_safe_page_scripts(std::string_view html);

// repr()/str() of a float exactly as the runtime prints it.
std::string float_repr(double v);

}  // namespace vcore
