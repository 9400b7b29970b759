// vantorpy.statcells: conditional minimum and maximum.
#pragma once
#include <pybind11/pybind11.h>

#include "vcore/func.hpp"

namespace statcells {
namespace py = pybind11;

// minIfs (greatest = false) and maxIfs (greatest = true) on bound arguments.
py::object min_max(vcore::Args& a, bool greatest);

}  // namespace statcells
