#pragma once
#include <pybind11/pybind11.h>

namespace vutils {
namespace py = pybind11;
// A date or date-time from a cell value: a date/date-time as is, an Excel serial number
// (1900 system) or a text such as "2024-01-05", "2024/1/5 08:30", "2024年1月5日", "20240105".
py::object to_date(py::handle value);
}  // namespace vutils
