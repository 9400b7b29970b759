// vantorpy.candlecells: loading the module binds pandas, the chart library's options,
// script snippets and chart classes, the default browser and three type-hint names,
// then creates calculate_macd, split_data, generate_kline_chart and draw_kchart (and the
// plain candlestick page draw_candlestick). It keeps no state between calls.
#include <pybind11/pybind11.h>

#include "candlecells.hpp"
#include "vcore/lazy.hpp"

namespace py = pybind11;
using namespace vcore;

PYBIND11_MODULE(candlecells, m) {
    set_this_module(m);
    import_into(m, "pandas", "pd");
    // the chart library's names are imported when the first chart is drawn
    lazy_name_into(m, "pyecharts", "options", "opts");
    lazy_name_into(m, "pyecharts.commons.utils", "JsCode");
    for (const char* name : {"Kline", "Line", "Bar", "Grid"}) lazy_name_into(m, "pyecharts.charts", name);
    import_into(m, "webbrowser");
    for (const char* name : {"List", "Sequence", "Union"}) import_name_into(m, "typing", name);

    candlecells::define_indicators(m);
    candlecells::define_pages(m);
}
