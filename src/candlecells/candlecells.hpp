// vantorpy.candlecells: the candlestick chart with moving average, volume and MACD.
#pragma once
#include <pybind11/pybind11.h>

#include "vcore/vcore.hpp"

namespace candlecells {
namespace py = pybind11;

inline constexpr const char* kModule = "vantorpy.candlecells";

// The MACD columns and the cross signal added to a copy of the table.
py::object calculate_macd(py::handle df, py::handle col_map, py::handle fast, py::handle slow,
                          py::handle signal);
// The plain series of the page, computing the MACD columns first when the table lacks them.
py::dict split_data(py::handle df, py::handle col_map);

void define_indicators(py::module_& m);
void define_pages(py::module_& m);

// col_map[role], with the runtime's KeyError when the role is missing.
py::object role(py::handle col_map, const char* key);
// table[column].tolist()
py::list column_list(py::handle df, py::handle column);

}  // namespace candlecells
