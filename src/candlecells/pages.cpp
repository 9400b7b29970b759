// The K-line page (candles with MA5, cross marks, volume and MACD panels) and the plain
// candlestick page, drawn with pyecharts and written as one HTML file each.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "candlecells.hpp"

namespace py = pybind11;
using namespace vcore;

#pragma clang fp contract(off)

namespace candlecells {

namespace {

constexpr const char* kRed = "#ef232a";
constexpr const char* kGreen = "#14b143";
constexpr const char* kKlinePage = "professional_kline_chart.html";
constexpr const char* kCandlePage = "candlestick_chart.html";

using Kw = std::vector<std::pair<const char*, py::object>>;

// callable(**kw), keywords in the given order
py::object call(py::handle callable, const Kw& kw) {
    py::dict d;
    for (auto& [k, v] : kw) d[py::str(k)] = v;
    return callable(**d);
}
py::object opt(const char* cls, const Kw& kw) { return call(global("opts").attr(cls), kw); }
py::object method(py::handle obj, const char* name, const Kw& kw) { return call(obj.attr(name), kw); }

py::object S(const char* s) { return py::str(s); }
py::object B(bool b) { return py::bool_(b); }
py::object I(long v) { return py::int_(v); }

py::object check(PyObject* r) {
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// "%.2f" % v, read back as a float
double two_decimals(double v) { return fixed_round(v, 2); }

// "%.*f" of v.
std::string fixed_text(double v, int digits) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

// A volume as a mark's label reads it: below 10,000 the number itself (a whole number
// without decimals), then in 万 and 亿 with two decimals (150631 -> "15.06万").
std::string volume_words(double v) {
    const double size = std::fabs(v);
    if (!std::isfinite(v)) return float_repr(v);
    if (size >= 1e8) return fixed_text(v / 1e8, 2) + "亿";
    if (size >= 1e4) return fixed_text(v / 1e4, 2) + "万";
    const double shown = two_decimals(v);
    if (shown == std::trunc(shown)) return std::to_string(static_cast<long long>(shown));
    return fixed_text(shown, 2);
}

// A real number for "%.2f": texts are refused as the formatting refuses them.
double real_of(py::handle v) {
    if (PyUnicode_Check(v.ptr()))
        raise(PyExc_TypeError, std::string("must be real number, not ") + Py_TYPE(v.ptr())->tp_name);
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

py::handle at(py::handle list, Py_ssize_t i) { return PyList_GET_ITEM(list.ptr(), i); }

// The price a mark of bar r stands on: the high of a rising bar, else the low.
double anchor(py::handle datas, Py_ssize_t r) {
    py::handle row = at(datas, r);
    py::object close = py::reinterpret_borrow<py::object>(at(row, 1));
    py::object open = py::reinterpret_borrow<py::object>(at(row, 0));
    int up = PyObject_RichCompareBool(close.ptr(), open.ptr(), Py_GT);
    if (up < 0) throw py::error_already_set();
    py::object price = py::reinterpret_borrow<py::object>(at(row, up ? 3 : 2));
    return two_decimals(real_of(price));
}

py::dict point(Py_ssize_t x, double y) {
    py::dict p;
    p["xAxis"] = py::int_(x);
    p["yAxis"] = py::float_(y);
    return p;
}

py::list pair(py::dict start, py::dict end) {
    py::list l;
    l.append(std::move(start));
    l.append(std::move(end));
    return l;
}

// Mark segments between the bars where the MACD lines cross. At each signal bar s: a
// segment from the previous signal bar (or from s itself, at the first one) labelled
// with the volume of the bars it spans, each bar counted once and both ends included;
// then a segment from s to s labelled with the volume of s in words (volume_words).
// A segment whose end has no price (missing values) is left out.
py::list mark_segments(py::handle datas) {
    py::list out;
    const Py_ssize_t n = PyList_GET_SIZE(datas.ptr());
    Py_ssize_t prev = -1;
    py::object run;
    py::object zero = py::int_(0);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle row = at(datas, i);
        py::object vol = py::reinterpret_borrow<py::object>(at(row, 4));
        if (prev >= 0) run = check(PyNumber_Add(run.ptr(), vol.ptr()));
        int sig = PyObject_RichCompareBool(at(row, 5).ptr(), zero.ptr(), Py_NE);
        if (sig < 0) throw py::error_already_set();
        if (!sig) continue;
        double here = anchor(datas, i);
        py::object label = prev >= 0 ? run : check(PyNumber_Add(zero.ptr(), vol.ptr()));
        double from = prev >= 0 ? anchor(datas, prev) : here;
        if (std::isfinite(here) && std::isfinite(from)) {
            py::dict start = point(prev >= 0 ? prev : i, from);
            start["value"] = label;
            out.append(pair(start, point(i, here)));
        }
        py::object per_bar = check(PyNumber_TrueDivide(vol.ptr(), py::int_(1).ptr()));
        double v = PyFloat_AsDouble(per_bar.ptr());
        if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        if (std::isfinite(here)) {
            py::dict start = point(i, here);
            start["value"] = py::str(volume_words(v));
            out.append(pair(start, point(i, here)));
        }
        prev = i;
        run = vol;
    }
    return out;
}

// Moving average of the closes (position 1 of each row) over `days` bars, the bar itself
// and the days − 1 before it, rounded to two decimals; "-" where fewer bars precede or a
// close is missing.
py::list moving_average(py::handle datas, long days) {
    const Py_ssize_t n = PyList_GET_SIZE(datas.ptr());
    py::list out(n);
    std::vector<double> close;
    if (days > 0 && n >= days) {
        close.resize(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object f = check(PyNumber_Float(at(at(datas, i), 1).ptr()));
            close[static_cast<size_t>(i)] = PyFloat_AS_DOUBLE(f.ptr());
        }
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object v = py::str("-");
        if (days > 0 && i >= days - 1) {
            double sum = 0.0;
            for (long j = 0; j < days; ++j) sum += close[static_cast<size_t>(i - j)];
            double avg = std::fabs(two_decimals(sum / static_cast<double>(days)));
            if (std::isfinite(avg)) v = py::float_(avg);
        }
        PyList_SET_ITEM(out.ptr(), i, v.release().ptr());
    }
    return out;
}

bool missing(py::handle v) {
    return v.is_none() || (PyFloat_Check(v.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(v.ptr())));
}

// A value as the page's options carry it: missing numbers as None (null), everything
// else unchanged.
py::object page_value(py::handle v) {
    if (missing(v)) return py::none();
    return py::reinterpret_borrow<py::object>(v);
}

py::list page_list(py::handle values) {
    const Py_ssize_t n = PyList_GET_SIZE(values.ptr());
    py::list out(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle v = at(values, i);
        if (PyList_Check(v.ptr())) {
            PyList_SET_ITEM(out.ptr(), i, page_list(v).release().ptr());
        } else {
            PyList_SET_ITEM(out.ptr(), i, page_value(v).release().ptr());
        }
    }
    return out;
}

// A value written into the page script: numbers plainly (a float with its decimal point,
// as 10.0), missing values as null, texts as HTML-safe JSON strings.
void script_value(py::handle v, std::string& out, int depth = 0) {
    if (depth > 8) raise(PyExc_ValueError, "the rows of the table are nested too deeply");
    PyObject* p = v.ptr();
    if (PyList_Check(p) || PyTuple_Check(p)) {
        py::object items = py::reinterpret_borrow<py::object>(p);
        if (PyTuple_Check(p)) items = check(PySequence_List(p));
        out += '[';
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            if (i) out += ", ";
            script_value(at(items, i), out, depth + 1);
        }
        out += ']';
    } else if (p == Py_None) {
        out += "null";
    } else if (PyBool_Check(p)) {
        out += p == Py_True ? "true" : "false";
    } else if (PyLong_Check(p)) {
        out += utf8(check(PyObject_Str(check(PyNumber_Index(p)).ptr())));
    } else if (PyFloat_Check(p)) {
        double d = PyFloat_AS_DOUBLE(p);
        out += std::isfinite(d) ? float_repr(d) : "null";
    } else if (PyUnicode_Check(p)) {
        out += html_safe_json(v);
    } else if (PyIndex_Check(p)) {
        out += utf8(check(PyObject_Str(check(PyNumber_Index(p)).ptr())));
    } else if (PyNumber_Check(p) && Py_TYPE(p)->tp_as_number && Py_TYPE(p)->tp_as_number->nb_float) {
        double d = PyFloat_AsDouble(p);
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        out += std::isfinite(d) ? float_repr(d) : "null";
    } else {
        out += html_safe_json(check(PyObject_Str(p)));
    }
}

std::string volume_colour_function() {
    std::string b16(16, ' '), b20(20, ' '), b24(24, ' ');
    return "\n" + b16 + "function(params) {\n" + b20 + "var colorList;\n" + b20 +
           "if (barData[params.dataIndex][1]>barData[params.dataIndex][0]) {\n" + b24 +
           "colorList = '#ef232a';\n" + b20 + "} else {\n" + b24 + "colorList = '#14b143';\n" + b20 + "}\n" +
           b20 + "return colorList;\n" + b16 + "}\n" + b16;
}

std::string macd_colour_function() {
    std::string b24(24, ' '), b28(28, ' '), b30(30, ' ');
    return "\n" + b24 + "function(params) {\n" + b28 + "var colorList;\n" + b28 + "if (params.data >= 0) {\n" +
           b30 + "colorList = '#ef232a';\n" + b28 + "} else {\n" + b30 + "colorList = '#14b143';\n" + b28 +
           "}\n" + b28 + "return colorList;\n" + b24 + "}\n" + b24;
}

py::object init_opts(const char* chart_id) {
    return opt("InitOpts", {{"chart_id", S(chart_id)}, {"width", S("100%")}, {"height", S("100vh")},
                            {"bg_color", S("#FFFFFF")}});
}

py::object hidden_label() { return opt("LabelOpts", {{"is_show", B(false)}}); }

py::list ints(std::initializer_list<long> v) {
    py::list l;
    for (long x : v) l.append(py::int_(x));
    return l;
}

// The axes of a lower panel: categories without labels, values on a few ticks.
py::object panel_xaxis(long grid) {
    return opt("AxisOpts", {{"type_", S("category")}, {"grid_index", I(grid)}, {"axislabel_opts", hidden_label()}});
}
py::object panel_yaxis(long grid, long split) {
    return opt("AxisOpts", {{"grid_index", I(grid)},
                            {"split_number", I(split)},
                            {"axisline_opts", opt("AxisLineOpts", {{"is_on_zero", B(false)}})},
                            {"axistick_opts", opt("AxisTickOpts", {{"is_show", B(false)}})},
                            {"splitline_opts", opt("SplitLineOpts", {{"is_show", B(false)}})},
                            {"axislabel_opts", opt("LabelOpts", {{"is_show", B(true)}})}});
}

// The candles with the maximum and minimum marks; `marks` adds the cross segments as
// mark lines and mark areas (None: no segments).
py::object candles(const char* chart_id, const py::list& times, const py::list& rows, py::handle title,
                   py::handle lines, py::handle areas, py::list zoom) {
    py::object kline = call(global("Kline"), {{"init_opts", init_opts(chart_id)}});
    method(kline, "add_xaxis", {{"xaxis_data", times}});
    py::list points;
    points.append(opt("MarkPointItem", {{"type_", S("max")}, {"name", S("最大值")}}));
    points.append(opt("MarkPointItem", {{"type_", S("min")}, {"name", S("最小值")}}));
    Kw series = {{"series_name", S("")},
                 {"y_axis", rows},
                 {"itemstyle_opts", opt("ItemStyleOpts", {{"color", S(kRed)}, {"color0", S(kGreen)},
                                                          {"border_color", S(kRed)}, {"border_color0", S(kGreen)}})},
                 {"markpoint_opts", opt("MarkPointOpts", {{"data", points}})}};
    if (!lines.is_none()) {
        py::list symbol;
        symbol.append("circle");
        symbol.append("none");
        series.push_back({"markline_opts",
                          opt("MarkLineOpts", {{"label_opts", opt("LabelOpts", {{"position", S("middle")},
                                                                                {"color", S("blue")},
                                                                                {"font_size", I(15)}})},
                                               {"data", py::reinterpret_borrow<py::object>(lines)},
                                               {"symbol", symbol}})});
    }
    method(kline, "add_yaxis", series);
    if (!areas.is_none())
        method(kline, "set_series_opts",
               {{"markarea_opts", opt("MarkAreaOpts", {{"is_silent", B(true)},
                                                       {"data", py::reinterpret_borrow<py::object>(areas)}})}});
    method(kline, "set_global_opts",
           {{"title_opts", opt("TitleOpts", {{"title", py::reinterpret_borrow<py::object>(title)},
                                             {"pos_left", S("2%")}})},
            {"xaxis_opts", opt("AxisOpts", {{"type_", S("category")},
                                            {"is_scale", B(true)},
                                            {"boundary_gap", B(false)},
                                            {"axisline_opts", opt("AxisLineOpts", {{"is_on_zero", B(false)}})},
                                            {"splitline_opts", opt("SplitLineOpts", {{"is_show", B(false)}})},
                                            {"split_number", I(20)},
                                            {"min_", S("dataMin")},
                                            {"max_", S("dataMax")}})},
            {"yaxis_opts", opt("AxisOpts", {{"is_scale", B(true)},
                                            {"splitline_opts", opt("SplitLineOpts", {{"is_show", B(true)}})}})},
            {"tooltip_opts", opt("TooltipOpts", {{"trigger", S("axis")}, {"axis_pointer_type", S("line")}})},
            {"datazoom_opts", std::move(zoom)}});
    return kline;
}

// The MA5 line laid over the candles.
py::object ma_line(const char* chart_id, const py::list& times, const py::list& ma, bool panel_axes) {
    py::object line = call(global("Line"), {{"init_opts", init_opts(chart_id)}});
    method(line, "add_xaxis", {{"xaxis_data", times}});
    method(line, "add_yaxis", {{"series_name", S("MA5")},
                               {"y_axis", ma},
                               {"is_smooth", B(true)},
                               {"linestyle_opts", opt("LineStyleOpts", {{"opacity", py::float_(0.5)}})},
                               {"label_opts", hidden_label()}});
    if (panel_axes)
        method(line, "set_global_opts", {{"xaxis_opts", panel_xaxis(1)}, {"yaxis_opts", panel_yaxis(1, 3)}});
    return line;
}

py::object zoom(bool shown, const char* type, std::initializer_list<long> axes, const char* top) {
    Kw kw = {{"is_show", B(shown)}};
    if (type) kw.push_back({"type_", S(type)});
    kw.push_back({"xaxis_index", ints(axes)});
    if (top) kw.push_back({"pos_top", S(top)});
    kw.push_back({"range_end", I(100)});
    return opt("DataZoomOpts", kw);
}

// Render the chart to the page's HTML, make its scripts HTML-safe and write the file
// (replacing any earlier page of that name), then ask the default browser to open it.
void write_and_open(py::handle chart, const char* file) {
    use_installed_scripts(chart);  // the chart library's scripts from the installed copies
    std::string html = html_safe_page_scripts(utf8(chart.attr("render_embed")()));
    py::object open = vcore::import("builtins").attr("open");
    py::dict kw;
    kw["encoding"] = "utf-8";
    try {
        py::object f = open(py::str(file), "w", **kw);
        try {
            f.attr("write")(str(html));
        } catch (...) {
            try { f.attr("close")(); } catch (...) {}
            throw;
        }
        f.attr("close")();
    } catch (py::error_already_set& e) {
        reword_page_error(e, py::str(file));  // the folder could not take the page: said for the user
        throw;
    }
    global("webbrowser").attr("open")(py::str(file));
}

void generate_kline_chart(py::handle df_in, py::handle col_map) {
    py::object df = calculate_macd(df_in, col_map, py::int_(12), py::int_(26), py::int_(9));
    py::dict data = split_data(df, col_map);
    GcPause no_collections;  // the page's copies of the rows and mark lists form no cycles
    py::list datas = data["datas"];
    py::list times = page_list(data["times"]);
    py::list rows = page_list(datas);

    py::list zooms;
    zooms.append(zoom(false, "inside", {0, 0}, nullptr));
    zooms.append(zoom(true, nullptr, {0, 1}, "97%"));
    zooms.append(zoom(false, nullptr, {0, 2}, nullptr));
    py::object kline = candles("Kline1", times, rows, S("K线周期图表"), mark_segments(datas), mark_segments(datas),
                               zooms);
    py::object kline_line = ma_line("Line1", times, moving_average(datas, 5), true);
    py::object overlap_kline_line = kline.attr("overlap")(kline_line);

    py::object js_code = global("JsCode");
    py::object bar_1 = call(global("Bar"), {{"init_opts", init_opts("Bar1")}});
    method(bar_1, "add_xaxis", {{"xaxis_data", times}});
    method(bar_1, "add_yaxis", {{"series_name", S("Volumn")},
                                {"y_axis", data["vols"]},
                                {"xaxis_index", I(1)},
                                {"yaxis_index", I(1)},
                                {"label_opts", hidden_label()},
                                {"itemstyle_opts", opt("ItemStyleOpts", {{"color", js_code(volume_colour_function())}})}});
    method(bar_1, "set_global_opts", {{"xaxis_opts", panel_xaxis(1)},
                                      {"legend_opts", opt("LegendOpts", {{"is_show", B(false)}})}});

    py::object bar_2 = call(global("Bar"), {{"init_opts", init_opts("Bar2")}});
    method(bar_2, "add_xaxis", {{"xaxis_data", times}});
    method(bar_2, "add_yaxis", {{"series_name", S("MACD")},
                                {"y_axis", page_list(data["macds"])},
                                {"xaxis_index", I(2)},
                                {"yaxis_index", I(2)},
                                {"label_opts", hidden_label()},
                                {"itemstyle_opts", opt("ItemStyleOpts", {{"color", js_code(macd_colour_function())}})}});
    method(bar_2, "set_global_opts", {{"xaxis_opts", panel_xaxis(2)},
                                      {"yaxis_opts", panel_yaxis(2, 4)},
                                      {"legend_opts", opt("LegendOpts", {{"is_show", B(false)}})}});

    py::object line_2 = call(global("Line"), {{"init_opts", init_opts("line_2")}});
    method(line_2, "add_xaxis", {{"xaxis_data", times}});
    // DIF and DEA: each line its own name, so the tooltip tells them apart and the chart
    // gives each a colour of its own
    const std::pair<const char*, const char*> lines[] = {{"difs", "DIF"}, {"deas", "DEA"}};
    for (const auto& [key, name] : lines)
        method(line_2, "add_yaxis", {{"series_name", S(name)},
                                     {"y_axis", page_list(data[key])},
                                     {"xaxis_index", I(2)},
                                     {"yaxis_index", I(2)},
                                     {"label_opts", hidden_label()}});
    method(line_2, "set_global_opts", {{"legend_opts", opt("LegendOpts", {{"is_show", B(false)}})}});
    py::object overlap_bar_line = bar_2.attr("overlap")(line_2);

    py::object grid = call(global("Grid"), {{"init_opts", opt("InitOpts", {{"width", S("100%")},
                                                                           {"height", S("90vh")}})}});
    std::string bar_data = "var barData = ";
    script_value(datas, bar_data);
    grid.attr("add_js_funcs")(str(bar_data));
    auto panel = [&](py::handle chart, const char* top, const char* height) {
        Kw g = {{"pos_left", S("3%")}, {"pos_right", S("3%")}};
        if (top) g.push_back({"pos_top", S(top)});
        g.push_back({"height", S(height)});
        grid.attr("add")(chart, **py::dict(py::arg("grid_opts") = opt("GridOpts", g)));
    };
    panel(overlap_kline_line, nullptr, "60%");
    panel(bar_1, "71%", "10%");
    panel(overlap_bar_line, "82%", "14%");
    write_and_open(grid, kKlinePage);
}

// A table of the given columns, looked up in order.
py::dict plain_map(Args& a, std::initializer_list<std::pair<const char*, size_t>> roles) {
    py::dict m;
    for (auto& [k, i] : roles) m[py::str(k)] = a[i];
    return m;
}

// ---- reasons of a K-line page that could not be drawn -----------------------------------

// How each column of the bars is read: the closes by the moving averages' arithmetic (an
// empty close is a gap), the volumes as whole numbers, the highs and lows as real numbers
// for the marks.
enum class Reading { Close, Volume, Real };

bool readable(py::handle v, Reading how) {
    PyObject* o = v.ptr();
    switch (how) {
        case Reading::Close: {
            if (blank_cell(v) || PyFloat_Check(o) || PyLong_Check(o)) return true;
            if (PyUnicode_Check(o)) return false;
            PyObject* r = PyNumber_Multiply(o, py::float_(0.5).ptr());
            Py_XDECREF(r);
            PyErr_Clear();
            return r != nullptr;
        }
        case Reading::Volume: {
            if (PyLong_CheckExact(o)) return true;
            PyObject* r = PyNumber_Long(o);
            Py_XDECREF(r);
            PyErr_Clear();
            return r != nullptr;
        }
        case Reading::Real: {
            if (PyUnicode_Check(o)) return false;
            double d = PyFloat_AsDouble(o);
            if (d == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                return false;
            }
            return true;
        }
    }
    return true;
}

// After the K-line page failed with `failed`, the cause said for the user when it is the
// table's: no bars at all, or the first cell of the close, volume, high or low column the
// page cannot read (in the order the page reads them), named by its argument, column and
// place. The error keeps its kind. Returns when the cause is not found there.
void reword_bars(py::error_already_set& failed, Args& a) {
    if (!failed.matches(PyExc_TypeError) && !failed.matches(PyExc_ValueError) && !failed.matches(PyExc_IndexError))
        return;
    PyObject* kind = failed.matches(PyExc_IndexError) ? PyExc_IndexError
                     : failed.matches(PyExc_ValueError) ? PyExc_ValueError
                                                        : PyExc_TypeError;
    Py_ssize_t rows = PyObject_Length(a[0].ptr());
    if (rows < 0) {
        PyErr_Clear();
        return;
    }
    if (rows == 0)
        raise_from_text(failed, kind, py::str("数据区域只有表头行，没有K线数据：请为参数 df 选含表头行和至少一行数据的区域"));
    const std::tuple<size_t, const char*, Reading> order[] = {{5, "close_column", Reading::Close},
                                                               {6, "volume_column", Reading::Volume},
                                                               {3, "high_column", Reading::Real},
                                                               {4, "low_column", Reading::Real}};
    // the highs and lows are read only at the bars that carry a mark, and only their
    // refusal ("must be real number") names them
    py::str message = text_of(failed.value());
    const bool real_refused = PyUnicode_Tailmatch(message.ptr(), py::str("must be real number").ptr(), 0,
                                                  PY_SSIZE_T_MAX, -1) == 1;
    for (const auto& [pos, name, how] : order) {
        if (how == Reading::Real && !real_refused) continue;
        py::list cells;
        try {
            cells = column_list(a[0], a[pos]);
        } catch (py::error_already_set&) {
            return;  // the column itself is the problem: its own error stands
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(cells.ptr()); ++i) {
            py::object v = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(cells.ptr(), i));
            if (readable(v, how)) continue;
            raise_cell_needs_number(kind, name, a[pos], table_row(a[0], i), v, "K线图的每根K线都要有这一项");
        }
    }
}

// ---- price and volume columns that hold no numbers ---------------------------------------

// A column of the bars a page draws by amount, said before anything is drawn when it
// holds TRUE/FALSE or texts (the whole column, or a cell among its numbers): `what`
// finishes "要用数字…"; `kind` is the error the page's own reading gives a text there
// (int() of a volume refuses it with ValueError, the prices' arithmetic with TypeError).
struct BarColumn {
    size_t pos;
    const char* param;
    const char* what;
    PyObject* kind;
};

void require_bar_columns(Args& a, std::initializer_list<BarColumn> columns) {
    for (const BarColumn& c : columns) require_number_column(c.kind, a[0], c.param, a[c.pos], {c.what});
}

}  // namespace

void define_pages(py::module_& m) {
    FuncSpec gen = function_spec("generate_kline_chart", {arg("df", Check::Any, "pd.DataFrame"),
                                                          arg("col_map", Check::Dict, "dict")});
    def(m, gen, [](Args& a) -> py::object {
        generate_kline_chart(a[0], a[1]);
        return py::none();
    });

    FuncSpec draw = function_spec("draw_kchart", {arg("df", Check::Any, "pd.DataFrame"), typed("date_column", Check::Str),
                                                  typed("open_column", Check::Str), typed("high_column", Check::Str),
                                                  typed("low_column", Check::Str), typed("close_column", Check::Str),
                                                  typed("volume_column", Check::Str)});
    draw.named_count = true;  // a worksheet formula's function: a wrong count is said in Chinese
    def_table(m, draw, [](Args& a) -> py::object {
        require_bar_columns(a, {{2, "open_column", "作每根K线的开盘价", PyExc_TypeError},
                                {3, "high_column", "作每根K线的最高价", PyExc_TypeError},
                                {4, "low_column", "作每根K线的最低价", PyExc_TypeError},
                                {5, "close_column", "作每根K线的收盘价", PyExc_TypeError},
                                {6, "volume_column", "作每根K线的成交量", PyExc_ValueError}});
        py::dict col_map = plain_map(a, {{"open", 2}, {"high", 3}, {"low", 4}, {"close", 5}, {"volume", 6}, {"time", 1}});
        try {
            global("generate_kline_chart")(a[0], col_map);
        } catch (py::error_already_set& e) {
            reword_bars(e, a);
            throw;
        }
        return py::str("生成K线图");
    });

    // The candlestick page of the candlestick dialog: candles with MA5 and the maximum and
    // minimum marks, under the given title (no volume, so no MACD panels).
    FuncSpec candle = function_spec("draw_candlestick", {arg("df", Check::Any, "pd.DataFrame"),
                                                         typed("date_column", Check::Str), typed("open_column", Check::Str),
                                                         typed("close_column", Check::Str), typed("low_column", Check::Str),
                                                         typed("high_column", Check::Str), typed("title", Check::Str)});
    candle.named_count = true;
    def_table(m, candle, [](Args& a) -> py::object {
        require_bar_columns(a, {{2, "open_column", "作每根K线的开盘价", PyExc_TypeError},
                                {3, "close_column", "作每根K线的收盘价", PyExc_TypeError},
                                {4, "low_column", "作每根K线的最低价", PyExc_TypeError},
                                {5, "high_column", "作每根K线的最高价", PyExc_TypeError}});
        py::object df = a[0];
        py::list cols[4] = {column_list(df, a[2]), column_list(df, a[3]), column_list(df, a[4]), column_list(df, a[5])};
        py::list times = page_list(column_list(df, a[1]));
        const Py_ssize_t n = PyList_GET_SIZE(cols[0].ptr());
        py::list datas(n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::list row(4);
            for (int k = 0; k < 4; ++k) {
                if (PyList_GET_SIZE(cols[k].ptr()) != n) raise(PyExc_ValueError, "the columns of the table differ in length");
                row[k] = py::reinterpret_borrow<py::object>(at(cols[k], i));
            }
            datas[i] = row;
        }
        py::object title = utf8(a[6]).empty() ? S("K线图") : a[6];
        py::list zooms;
        zooms.append(zoom(false, "inside", {0}, nullptr));
        zooms.append(zoom(true, nullptr, {0}, "94%"));
        py::object kline = candles("Candle1", times, page_list(datas), title, py::none(), py::none(), zooms);
        py::object line = ma_line("CandleMA5", times, moving_average(datas, 5), false);
        py::object chart = kline.attr("overlap")(line);
        write_and_open(chart, kCandlePage);
        return py::str("生成K线图");
    });
}

}  // namespace candlecells
