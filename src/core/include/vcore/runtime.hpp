// Small conveniences around the runtime: imports, the host log, the module file.
#pragma once
#include <pybind11/pybind11.h>

#include <string>

namespace vcore {
namespace py = pybind11;

// import a module by dotted name
py::object import(const char* name);
// from <module> import <attr>
py::object import_from(const char* module, const char* attr);
// Bind `as` (default: the last part of the module name) on m to the imported module.
py::object import_into(py::module_& m, const char* module, const char* as = nullptr);
// Bind `as` (default: attr) on m to module.attr.
py::object import_name_into(py::module_& m, const char* module, const char* attr,
                            const char* as = nullptr);

// Absolute path of the shared object that holds this code (the module's file),
// usable while the module is still initialising (before __file__ is set).
std::string module_file();
std::string module_dir();

// Append a folder to sys.path unless it is there already.
void append_sys_path(const std::string& folder);

// The host log (xloil.log): level is "info", "error", "debug", "warn".
void log(const char* level, const std::string& message);

}  // namespace vcore
