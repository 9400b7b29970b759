// Charts on a grid of two keys: the 3-D surface, the 3-D bar and the calendar heat map.
#include <pybind11/pybind11.h>

#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "plotcells.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using namespace vcore;

namespace plotcells {

namespace {

py::list three_columns(py::handle df, py::handle x, py::handle y, py::handle z) {
    py::list cols;
    cols.append(x);
    cols.append(y);
    cols.append(z);
    return cols;
}

py::object axis3d(const char* type, py::handle data = py::handle()) {
    py::dict kw("type_"_a = type);
    if (data) kw["data"] = data;
    return opt("Axis3DOpts", kw);
}

py::object surface3d(Args& a) {
    py::object cls = echarts_class("Surface3D");
    require_number_column(PyExc_TypeError, a[0], "z_column", a[3], {"定曲面的高低"});
    py::list points = a[0][three_columns(a[0], a[1], a[2], a[3])].attr("values").attr("tolist")();
    py::object chart = cls("init_opts"_a = echarts_init());
    chart.attr("add")("series_name"_a = "", "shading"_a = "color", "data"_a = points,
                      "xaxis3d_opts"_a = axis3d("value"), "yaxis3d_opts"_a = axis3d("value"),
                      "grid3d_opts"_a = opt("Grid3DOpts", py::dict("width"_a = 100, "height"_a = 40, "depth"_a = 100)));
    chart.attr("set_global_opts")(
        "visualmap_opts"_a =
            opt("VisualMapOpts", py::dict("dimension"_a = 2, "max_"_a = 1, "min_"_a = -1, "range_color"_a = G("DEFAULT_PALETTE2"))),
        "title_opts"_a = opt("TitleOpts", py::dict("title"_a = a[4])));
    return echarts_deliver(chart, py::str("3dsurface.html"), "输出3D图");
}

py::list sorted_unique(const py::list& values) {
    py::object builtins = vcore::import("builtins");
    py::list distinct = py::list(vcore::import("pandas").attr("unique")(vcore::import("pandas").attr("Series")(values, "dtype"_a = "object")).attr("tolist")());
    return builtins.attr("sorted")(distinct);
}

// A category axis reads a number in a bar as a position on the axis (years 2021 ... stand
// far off the grid, x values 3, 1, 2 one place out): the categories and the bars name a
// category by its text, which the axis matches by name, whatever kind of value it is.
py::list as_texts(const py::list& values) {
    py::list out;
    for (auto v : values) out.append(py::str(v));
    return out;
}

py::object bar_3d(Args& a) {
    py::object cls = echarts_class("Bar3D");
    py::object df = a[0];
    py::list bars, xs, ys;
    if (row_count(df) > 0) {
        require_number_column(PyExc_TypeError, df, "z_column", a[3], {"定柱的高低"});
        xs = column_list(df, a[1]);
        ys = column_list(df, a[2]);
        py::list zs = column_list(df, a[3]);
        for (size_t i = 0; i < xs.size(); ++i) {
            py::list bar;
            bar.append(py::str(xs[i]));
            bar.append(py::str(ys[i]));
            bar.append(zs[i]);
            bars.append(bar);
        }
    }
    py::object chart = cls("init_opts"_a = echarts_init());
    chart.attr("add")("series_name"_a = "", "data"_a = bars, "xaxis3d_opts"_a = axis3d("category", as_texts(sorted_unique(xs))),
                      "yaxis3d_opts"_a = axis3d("category", as_texts(sorted_unique(ys))), "zaxis3d_opts"_a = axis3d("value"));
    // The title the dialog passes is shown above the chart.
    chart.attr("set_global_opts")(
        "visualmap_opts"_a = opt("VisualMapOpts", py::dict("max_"_a = 20, "range_color"_a = G("DEFAULT_PALETTE2"))),
        "title_opts"_a = opt("TitleOpts", py::dict("title"_a = a[4])));
    return echarts_deliver(chart, py::str("bar_3d.html"), "输出3D柱状图");
}

// ---- calendar heat map ------------------------------------------------------------------

long as_long(py::handle v) {
    long r = PyLong_Check(v.ptr()) ? PyLong_AsLong(v.ptr()) : static_cast<long>(PyFloat_AsDouble(v.ptr()));
    if (PyErr_Occurred()) throw py::error_already_set();
    return r;
}

// a > b by the runtime's comparison
bool greater(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Monday 0 ... Sunday 6 of 1 January of a year
int weekday_of_new_year(long year) {
    using namespace std::chrono;
    weekday wd{sys_days{std::chrono::year{static_cast<int>(year)} / January / 1}};
    return static_cast<int>((wd.c_encoding() + 6) % 7);
}

// to_datetime of the date column. A text holding a lone surrogate is no date, but the
// table library fails on it with an encoding error: it is named with its row instead.
py::object dates_of(const py::object& column, const py::object& name) {
    try {
        return G("pd").attr("to_datetime")(column);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeError)) throw;
        py::list cells = column.attr("tolist")();
        for (size_t i = 0; i < cells.size(); ++i) {
            py::object cell = cells[i];
            if (!PyUnicode_Check(cell.ptr())) continue;
            if (PyUnicode_AsUTF8AndSize(cell.ptr(), nullptr)) continue;
            PyErr_Clear();
            raise_reason(PyExc_ValueError,
                         "日期列 '{}' 第 {} 行的值 {} 含有孤立的代理字符，不是日期：请改正这个单元格",
                         {name, py::int_(i + 1), short_repr(cell)});
        }
        throw;
    }
}

py::object calendar_heatmap(Args& a) {
    py::object cls = echarts_class("HeatMap");
    py::object df = a[0];
    py::object date_col = a[1], value_col = a[2];
    const std::string orient = utf8(a[3]);
    py::list both;
    both.append(date_col);
    both.append(value_col);
    py::object table = df[both];
    require_number_column(PyExc_TypeError, table, "value_column", value_col, {"定每天的颜色深浅"});
    py::object dt = dates_of(table[date_col], date_col).attr("dt");
    py::list years = dt.attr("year").attr("tolist")();
    py::list doy = dt.attr("day_of_year").attr("tolist")();
    py::list wday = dt.attr("day_of_week").attr("tolist")();
    py::list month = dt.attr("month").attr("tolist")();
    py::list day = dt.attr("day").attr("tolist")();
    py::list values = column_list(table, value_col);
    const size_t n = values.size();

    // years in order of first appearance; rows without a date reach no page
    std::vector<long> year_order;
    std::map<long, std::vector<size_t>> rows_of;
    for (size_t i = 0; i < n; ++i) {
        if (is_missing(years[i])) continue;
        long y = as_long(years[i]);
        auto& rows = rows_of[y];
        if (rows.empty()) year_order.push_back(y);
        rows.push_back(i);
    }
    const bool weeks = orient == "周";
    for (long year : year_order) {
        const auto& rows = rows_of[year];
        if (!weeks && orient != "月")
            return concat({py::str("参数orient填"), a[3], py::str("有误，支持 周 月")});
        py::object lo, hi;
        for (size_t i : rows) {
            py::object v = values[i];
            if (is_missing(v)) continue;
            if (!lo || greater(lo, v)) lo = v;
            if (!hi || greater(v, hi)) hi = v;
        }
        // Each day has a cell of its own: weeks are counted from the week (Monday to
        // Sunday) that holds 1 January, so the first days of January and the last days of
        // December never share a column; rows are the weekday (or the day of the month).
        const int first_wd = weekday_of_new_year(year);
        std::map<std::pair<long, long>, py::object> cell;  // (column key, row key) -> largest value
        std::map<long, bool> columns, row_keys;
        for (size_t i : rows) {
            long col, row;
            if (weeks) {
                col = (as_long(doy[i]) - 1 + first_wd) / 7 + 1;
                row = as_long(wday[i]);
            } else {
                col = as_long(month[i]);
                row = as_long(day[i]) - 1;
            }
            columns[col] = true;
            row_keys[row] = true;
            py::object v = values[i];
            auto it = cell.find({col, row});
            if (it == cell.end()) cell.emplace(std::make_pair(col, row), v);
            else if (is_missing(it->second) || (!is_missing(v) && greater(v, it->second))) it->second = v;
        }
        py::list x_labels;
        std::map<long, size_t> x_of;
        for (auto& [col, _] : columns) {
            x_of[col] = x_labels.size();
            x_labels.append(weeks ? str("第" + std::to_string(col) + "周") : str(std::to_string(col) + "月"));
        }
        py::list y_labels;
        if (weeks) {
            for (const char* d : {"周一", "周二", "周三", "周四", "周五", "周六", "周日"}) y_labels.append(d);
        } else {
            for (int d = 1; d <= 31; ++d) y_labels.append(str(std::to_string(d) + "号"));
        }
        py::list data;
        for (auto& [row, _r] : row_keys) {
            for (auto& [col, _c] : columns) {
                auto it = cell.find({col, row});
                py::object v = it != cell.end() ? it->second : (weeks ? py::object(py::int_(0)) : py::object(py::none()));
                py::list triple;
                triple.append(x_of[col]);
                triple.append(row);
                triple.append(v);
                data.append(triple);
            }
        }
        py::object chart = cls("init_opts"_a = echarts_init("main_chart"));
        chart.attr("add_xaxis")(x_labels);
        chart.attr("add_yaxis")(value_col, y_labels, data,
                                "label_opts"_a = opt("LabelOpts", py::dict("is_show"_a = true, "position"_a = "inside")));
        py::dict vm;
        vm["min_"] = lo ? lo : py::object(py::int_(0));
        vm["max_"] = hi ? hi : py::object(py::int_(0));
        const std::string y_text = std::to_string(year);
        chart.attr("set_global_opts")(
            "visualmap_opts"_a = opt("VisualMapOpts", vm),
            "title_opts"_a = opt("TitleOpts", py::dict("title"_a = concat({a[4], str("-" + y_text + "年")}))));
        echarts_deliver(chart, str("calendar_heatmap_" + y_text + ".html"), "");
    }
    return py::str("输出日历图");
}

}  // namespace

void define_grids(py::module_& m) {
    def_table(m, function_spec("surface3d", {arg("df"), typed("x_column", Check::Str), typed("y_column", Check::Str),
                                       typed("z_column", Check::Str), typed("title", Check::Str, py::str("")),
                                       typed("color_series", Check::Str, py::str("蓝色"))}),
        surface3d);
    def_table(m, function_spec("calendar_heatmap", {arg("df"), typed("date_column", Check::Str), typed("value_column", Check::Str),
                                              typed("orient", Check::Str, py::str("周")),
                                              typed("title", Check::Str, py::str(""))}),
        calendar_heatmap);
    def_table(m, function_spec("bar_3d", {arg("df"), arg("x_column"), arg("y_column"), arg("z_column"),
                                    typed("title", Check::Str, py::str(""))}),
        bar_3d);
}

}  // namespace plotcells
