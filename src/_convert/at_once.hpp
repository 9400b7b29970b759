// The entry script's direct path for one-cell formulas (see at_once.cpp).
#pragma once
#include <pybind11/pybind11.h>
#include <structmember.h>

#include "vcore/func.hpp"

namespace py = pybind11;

// A callable that calls `target(*args)` at once when `required` <= len(args) <=
// len(texts), no argument is None and every argument whose `texts` entry is true is
// exactly a text; otherwise `call(args)`.
py::object make_at_once(py::handle target, py::handle call, Py_ssize_t required, py::handle texts);
