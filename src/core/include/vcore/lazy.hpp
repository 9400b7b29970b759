// Libraries a module binds at load but imports at first use.
//
// A chart or model library that most sessions never call costs its import at every
// start of the spreadsheet. Such a name is bound lazily: the module answers it through
// its module-level __getattr__ (and vcore::global, for function bodies), which imports
// the library the first time the name is read, puts it into the module's namespace (so
// every later read is a plain lookup and gives the same object as `import` does) and
// returns it. dir() of the module lists the names still waiting.
//
// At load the library is only looked up on the module search path (no code of it runs),
// so a library that is not installed still fails the module's load with the import's
// own error. One that is installed but fails to import fails at first use, with a
// reason that names the library. The first read imports under the lock of first imports
// (vcore::import in vcore/runtime.hpp, which says who takes it and why it cannot wait in
// a circle with the import system's own locks).
#pragma once
#include <pybind11/pybind11.h>

namespace vcore {
namespace py = pybind11;

// import <module> [as <as>], imported at first use; without `as`, "import a.b" binds "a".
void lazy_import_into(py::module_& m, const char* module, const char* as = nullptr);
// from <module> import <attr> [as <as>], imported at first use.
void lazy_name_into(py::module_& m, const char* module, const char* attr, const char* as = nullptr);

// The value of a name of `module` still waiting for its first use, imported now and bound
// in the module's namespace; an empty object when `name` is not such a name.
py::object resolve_lazy(PyObject* module, const char* name);

}  // namespace vcore
