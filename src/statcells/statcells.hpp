// vantorpy.statcells: conditional minimum and maximum.
#pragma once
#include <pybind11/pybind11.h>

#include "vcore/func.hpp"

namespace statcells {
namespace py = pybind11;

// minIfs (greatest = false) and maxIfs (greatest = true) on bound arguments. With
// `cells`, the ranges are the published formula's ranges of cells (lists, or the host's
// object arrays read in place): the second range counts as given when it has cells.
py::object min_max(vcore::Args& a, bool greatest, bool cells = false);

}  // namespace statcells
