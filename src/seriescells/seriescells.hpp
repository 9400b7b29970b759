// vantorpy.seriescells: forecasting, seasonal decomposition and gap filling of series
// taken from worksheet ranges.
#pragma once
#include <pybind11/pybind11.h>

#include <vector>

#include "vcore/func.hpp"

namespace seriescells {
namespace py = pybind11;

// Module globals (pandas, host module, helper functions), read at call time.
void set_globals(py::dict globals);
py::object global(const char* name);

py::object prophet(vcore::Args& a);
py::object seasonal_decom(vcore::Args& a);
py::object fill_with_cs(vcore::Args& a);
py::object fill_with_knn(vcore::Args& a);

// A range flattened row by row into floating-point numbers; empty cells are NaN. A cell
// that is no number fails with a sentence naming the parameter `param` and the cell.
std::vector<double> flat_numbers(py::handle arr, const char* param);

// The second column of the nearest-neighbour imputation of the pairs (x[i], y[i]):
// gaps of y filled from the k rows whose x is nearest (plain mean), as the imputer does.
std::vector<double> knn_fill(const std::vector<double>& x, const std::vector<double>& y, long k);

}  // namespace seriescells
