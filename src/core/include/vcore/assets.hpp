// The chart library's scripts and map files, installed with the add-in in the package's
// static/echarts folder, so that chart pages draw without a network.
#pragma once
#include <pybind11/pybind11.h>

namespace vcore {
namespace py = pybind11;

// The folder of the installed scripts (<package>/static/echarts), as a path text.
py::object installed_script_folder();
// Make a chart (or page, grid, timeline) load its scripts from the installed folder, by
// its file address: set when every script the page needs is installed there; otherwise
// the page keeps the chart library's own host.
void use_installed_scripts(py::handle chart);

}  // namespace vcore
