// Python classes built from C++ with type() semantics: an instance __dict__,
// exact docstring, members in declared order, any Python base class
// (a tkinter widget, a class from another module ...).
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "vcore/func.hpp"

namespace vcore {
namespace py = pybind11;

struct ClassSpec {
    std::string name;
    std::string qualname;                 // "" = name
    std::string doc;
    bool has_doc = true;
    std::vector<py::object> bases;        // empty = object
    // Members in declaration order: functions made with make_function (they bind
    // like the runtime's functions), staticmethod(...)/classmethod(...)/property(...)
    // objects, or plain values.
    std::vector<std::pair<std::string, py::object>> members;
};

// Calls the metaclass of the bases (type for plain bases) with (name, bases, namespace).
py::object make_class(const ClassSpec& spec, const std::string& module);

// A method: a function whose first parameter is `self` (added here), bound on
// attribute access from an instance. Args::self and values[0] hold the instance;
// the declared parameters follow from values[1].
py::object method(FuncSpec spec, Body body, const std::string& module);

// The FuncSpec of a method `name` of class `cls` (qualname "cls.name"); no docstring
// unless `doc` is given.
FuncSpec method_spec(const std::string& cls, const std::string& name, std::vector<Param> params = {},
                     const char* doc = nullptr);

// builtins wrappers
py::object staticmethod(py::object f);
py::object classmethod(py::object f);
py::object property(py::object fget, py::object fset = py::none());

// super(cls, self).<name>
py::object super_attr(py::handle cls, py::handle self, const char* name);

}  // namespace vcore
