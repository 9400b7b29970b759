// vantorpy.plotcells: chart worksheet functions (plotly charts and their delivery).
#pragma once
#include <pybind11/pybind11.h>

#include <string>

#include "vcore/vcore.hpp"

namespace plotcells {
namespace py = pybind11;

// The text a shown-only chart leaves in its cell.
inline constexpr const char* kShownText = "输出到浏览器";
// Host name of the documentation website, named in the credit line of the income Sankey.
inline constexpr const char* kWebsiteHost = "vantorpy.example.com";

inline void set_module(py::module_& m) { vcore::set_this_module(m); }
// A module-level name, looked up when it is needed (as a function body would).
inline py::object G(const char* name) { return vcore::global(name); }

// True by the runtime's truth test; errors of __bool__ propagate.
bool truthy(py::handle v);

// show_or_save
void define_delivery(py::module_& m);
// A file stem made from a chart title: a plain file name without separators, reserved
// characters or device names; empty when nothing usable is left.
std::string plain_file_stem(const std::string& title);

// sankey_income
void define_sankey_income(py::module_& m);
// scatter ... sunburst, with line in its place
void define_express_family(py::module_& m);

}  // namespace plotcells
