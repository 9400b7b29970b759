// vantorpy.plotcells: chart worksheet functions (plotly charts and their delivery).
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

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
// Raise `exc` with a message made by the runtime's str.format (UTF-8 pattern, so cell
// values are placed with {!r} and never through a C++ format).
template <class... T>
[[noreturn]] void raise_format(PyObject* exc, const char* pattern, T&&... values) {
    py::object text = vcore::str(pattern).attr("format")(std::forward<T>(values)...);
    PyErr_SetObject(exc, text.ptr());
    throw py::error_already_set();
}
// An empty cell: None or a float NaN.
inline bool is_missing(py::handle v) {
    if (v.is_none()) return true;
    if (PyFloat_Check(v.ptr())) { double d = PyFloat_AS_DOUBLE(v.ptr()); return d != d; }
    return false;
}

// show_or_save
void define_delivery(py::module_& m);
// A file stem made from a chart title: a plain file name without separators, reserved
// characters or device names; empty when nothing usable is left.
std::string plain_file_stem(const std::string& title);

// sankey_income
void define_sankey_income(py::module_& m);
// scatter ... sunburst, with line in its place
void define_express_family(py::module_& m);

// ---- ECharts pages (echarts.cpp) ----
// A chart class of pyecharts.charts, looked up at each call.
py::object echarts_class(const char* name);
// opts.<cls>(**kw)
py::object opt(const char* cls, const py::dict& kw = py::dict());
// The initial options of every ECharts chart: full width, full window height, white.
py::object echarts_init(const char* chart_id = nullptr, bool svg = false);
// Write the page under its bare name in the current folder, open it in the default
// browser and return the cell text. The options of every chart on the page are written
// as HTML-safe JSON.
py::object echarts_deliver(const py::object& chart, const py::str& file, const char* text);
// A column's values as a list (table order); the table's own error for a missing name.
py::list column_list(py::handle table, py::handle name);
// Rows of a table.
size_t row_count(py::handle table);
// A JSON text safe inside a page script.
std::string script_json(py::handle value);
// Every `key` in a page script replaced by `with`.
void replace_placeholder(std::string& s, const std::string& key, const std::string& with);
// Positions of `labels` in their display order: as dates when every label reads as a
// date, otherwise in the runtime's own order of the labels.
std::vector<size_t> date_order(const py::list& labels);

// wordcloud and sankey; funnel; the pyramid funnel (echarts.cpp)
void define_echarts_basic(py::module_& m);
void define_funnels(py::module_& m);
void define_funnel_pyramid(py::module_& m);
// The timeline of the time-series pages: plays by itself in a loop, 1500 ms a date.
py::object playing_timeline();
// A page holding `chart` (element id "main_chart") and a bar chart of `names` (its own id),
// with the page's own switching script.
py::object switching_page(const py::object& chart, const py::list& names, const std::string& script);
// pie_bar and pie_ts (switching.cpp)
void define_switching(py::module_& m);
// surface3d, bar_3d, calendar_heatmap (grids.cpp); draw_network, rank, rank_wind (relations.cpp)
void define_grids(py::module_& m);
void define_relations(py::module_& m);
// geo, geoline, themap, map_bar, map_ts (maps.cpp)
void define_maps(py::module_& m);
// waterfall, graph, tree (extras.cpp)
void define_extras(py::module_& m);

}  // namespace plotcells
