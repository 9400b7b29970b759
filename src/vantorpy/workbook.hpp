// vantorpy.vantorpy: the workbook commands (index sheet, number formats, chart layout,
// annotation and format, screenshots, rename, merge, directory listings) and the
// conditional-format routine. Each body acts on the open workbook through the host's
// application object and Excel's object model.
#pragma once
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "vcore/vcore.hpp"

namespace wb {
namespace py = pybind11;

// The module's own names, looked up when a command runs (the helper module's names
// arrive by the star import, and a test may rebind them).
py::object g(const char* name);
// xlo.app()
py::object app();
// Call a helper-module function by name with one positional text.
void call_helper(const char* name, const py::object& arg);
inline void print_status(const std::string& text) { call_helper("print_status", vcore::str(text)); }
inline void msgbox(const std::string& text) { call_helper("MsgBox", vcore::str(text)); }
void msgbox_content(const std::string& text);  // MsgBox(content=text)
// Texts joined in the runtime (file names may hold characters UTF-8 cannot carry).
py::str concat(std::initializer_list<py::object> parts);
inline void msgbox(const py::str& text) { call_helper("MsgBox", text); }
inline void print_status(const py::str& text) { call_helper("print_status", text); }
inline void msgbox(const char* text) { msgbox(std::string(text)); }
inline void print_status(const char* text) { print_status(std::string(text)); }
// create_sheet(name)
py::object create_sheet(const char* name);

// A text written into a sheet that Excel would otherwise read as a formula, a number or
// a date keeps its exact text (a leading apostrophe, which Excel keeps as the cell's
// prefix, not as part of its value). Anything else is returned unchanged.
py::object literal(py::handle value);
bool needs_literal(py::handle text);

// A real number read from the object model (Top, Left, ...), with the runtime's error
// for anything that is not one.
double number(py::handle v);
// int(x) of a value read from the object model.
long long whole(py::handle v);

// Command bodies; each returns None.
py::object create_index_sheet();
py::object create_condition_format();
py::object standard_number_format();
py::object reorganize_charts();
py::object add_chart_mark(int which);  // 0 arrow, 1 vertical, 2 horizontal, 3 box, 4 callout
py::object chart_standard_format();
py::object capture();
py::object rename_files();
py::object merge_books();
py::object tree();
py::object treedir();

}  // namespace wb
