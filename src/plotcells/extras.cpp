// Small ECharts pages of our own behind the dialogs' formulas that have no chart of
// the list above: the waterfall, the relation graph and the tree chart.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "plotcells.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using namespace vcore;

namespace plotcells {

namespace {

// Reads cell i of values as a double. Missing cells, text and booleans are refused before any
// conversion, and so is any other value that PyNumber_Float cannot turn into a float. A refused
// cell goes to raise_cell_needs_number with param, column, the table row for i and the need text.
double number_at(py::handle table, const py::list& values, size_t i, const char* param, py::handle column,
                 const char* need) {
    py::object v = values[i];
    // Booleans are excluded explicitly because PyNumber_Float would turn True into 1.0. Text is
    // excluded because it would parse numeric strings such as "3".
    PyObject* f = (is_missing(v) || PyUnicode_Check(v.ptr()) || PyBool_Check(v.ptr())) ? nullptr : PyNumber_Float(v.ptr());
    if (!f) {
        // A failed PyNumber_Float leaves a Python error set. Clearing it lets the error raised
        // next be the one reported.
        PyErr_Clear();
        raise_cell_needs_number(PyExc_TypeError, param, column, table_row(table, static_cast<Py_ssize_t>(i)), v, need);
    }
    double d = PyFloat_AS_DOUBLE(f);
    // PyNumber_Float returned a new reference, so it is released once its value has been read.
    Py_DECREF(f);
    return d;
}

// Whole finite values under 1e15 in magnitude come back as Python ints, so labels read 12 rather
// than 12.0. For example, 12.0 becomes 12, while 2.5, NaN and 1e16 stay floats. Below that bound
// the cast to long long is exact.
py::object number(double d) {
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) return py::int_(static_cast<long long>(d));
    return py::float_(d);
}

// ---- waterfall --------------------------------------------------------------------------

py::object waterfall(Args& a) {
    // Arguments follow define_extras: a[1] is the category column, a[2] the value column and a[3]
    // the title.
    py::object df = a[0];
    require_number_column(PyExc_TypeError, df, "value_column", a[2], {"定各项的升降"});
    py::list cats = column_list(df, a[1]), values = column_list(df, a[2]);
    py::list base, rise, fall, labels;
    // Holds the level reached after each item; each bar floats on it.
    double running = 0;
    for (size_t i = 0; i < cats.size(); ++i) {
        double v = number_at(df, values, i, "value_column", a[2], "瀑布图的每一项都要有数值");
        labels.append(py::str(cats[i]));
        // Trace for the values 10, -4, 6. Item one: base 0, rise 10, running 10. Item two: running
        // 6, base 6, fall 4, so the bar spans 6 to 10. Item three: base 6, rise 6, running 12.
        if (v >= 0) {
            base.append(number(running));
            rise.append(number(v));
            // "-" leaves that stacked series empty for this category, so only one coloured bar
            // shows per item.
            fall.append("-");
            running += v;
        } else {
            running += v;
            base.append(number(running));
            rise.append("-");
            fall.append(number(-v));
        }
    }
    py::object chart = echarts_class("Bar")("init_opts"_a = echarts_init("main_chart"));
    chart.attr("add_xaxis")(labels);
    py::dict hidden("color"_a = "transparent", "border_color"_a = "transparent");
    // This invisible series must be added first so it sits at the bottom of the "total" stack and
    // lifts the visible bars. Its labels and tooltip are hidden.
    chart.attr("add_yaxis")("", base, "stack"_a = "total", "itemstyle_opts"_a = opt("ItemStyleOpts", hidden),
                            "label_opts"_a = opt("LabelOpts", py::dict("is_show"_a = false)), "tooltip_opts"_a = opt("TooltipOpts", py::dict("is_show"_a = false)));
    chart.attr("add_yaxis")("增加", rise, "stack"_a = "total", "color"_a = "#91cc75",
                            "label_opts"_a = opt("LabelOpts", py::dict("position"_a = "top")));
    chart.attr("add_yaxis")("减少", fall, "stack"_a = "total", "color"_a = "#ee6666",
                            "label_opts"_a = opt("LabelOpts", py::dict("position"_a = "bottom")));
    chart.attr("set_global_opts")("title_opts"_a = opt("TitleOpts", py::dict("title"_a = a[3])),
                                  "tooltip_opts"_a = opt("TooltipOpts", py::dict("trigger"_a = "axis",
                                                                                 "axis_pointer_type"_a = "shadow")));
    return echarts_deliver(chart, py::str("waterfall.html"), "输出瀑布图");
}

// ---- relation graph and tree ------------------------------------------------------------

py::object name_of(py::handle v) {
    // Every missing cell maps to the same "(空)" name, so all of them merge into one node.
    if (is_missing(v)) return py::str("(空)");
    return py::str(v);
}

py::object graph(Args& a) {
    py::object df = a[0];
    py::list src = column_list(df, a[1]), dst = column_list(df, a[2]);
    // Each link adds 1 to both ends, so a self-link adds 2 to one name.
    py::dict degree;  // name -> links, in order of first appearance
    py::list links;
    for (size_t i = 0; i < src.size(); ++i) {
        py::object s = name_of(src[i]), t = name_of(dst[i]);
        degree[s] = py::int_(degree.attr("get")(s, 0)) + py::int_(1);
        degree[t] = py::int_(degree.attr("get")(t, 0)) + py::int_(1);
        links.append(py::dict("source"_a = s, "target"_a = t));
    }
    py::list nodes;
    for (auto item : degree) {
        long d = item.second.cast<long>();
        // Size grows with degree up to a cap: degree 1 gives 14, degree 7 gives 38, and degree 8
        // or more gives 40.
        nodes.append(py::dict("name"_a = item.first, "symbolSize"_a = std::min(40L, 10 + 4 * d), "value"_a = d));
    }
    py::object chart = echarts_class("Graph")("init_opts"_a = echarts_init("main_chart"));
    chart.attr("add")("", nodes, links, "layout"_a = "force", "repulsion"_a = 200, "is_roam"_a = true,
                      "is_draggable"_a = true,
                      "label_opts"_a = opt("LabelOpts", py::dict("position"_a = "right", "formatter"_a = "{b}")));
    chart.attr("set_global_opts")("title_opts"_a = opt("TitleOpts", py::dict("title"_a = a[3])));
    return echarts_deliver(chart, py::str("graph.html"), "输出关系图");
}

// Limits the recursion depth of build in tree.
constexpr size_t kTreeDepth = 200;

py::object tree(Args& a) {
    py::object df = a[0];
    py::list parents = column_list(df, a[1]), children = column_list(df, a[2]);
    py::dict kids;   // name -> list of children, in table order
    py::dict is_child;
    py::list order;  // names in order of first appearance
    // Records a name only once, so order keeps first appearances for the root search below.
    auto note = [&](const py::object& name) {
        if (!kids.contains(name)) {
            kids[name] = py::list();
            order.append(name);
        }
    };
    for (size_t i = 0; i < parents.size(); ++i) {
        py::object p = name_of(parents[i]), c = name_of(children[i]);
        note(p);
        note(c);
        // py::list over an existing list refers to the same object, so this append changes the
        // list stored in kids.
        py::list(kids[p]).append(c);
        is_child[c] = true;
    }
    py::list roots;
    // Roots are the names that never appear as a child, kept in first-appearance order.
    for (auto name : order)
        if (!is_child.contains(name)) roots.append(name);
    // For example, with A→B and B→A no name qualifies, so A, the first name seen, becomes the only
    // root.
    if (roots.empty() && !order.empty()) roots.append(order[0]);  // every name is someone's child: a cycle

    // Each name is drawn once; a child met again (a cycle or a second parent) is not repeated.
    py::dict drawn;
    // Returns the nested {name, children} dict for a name. drawn is shared across all roots, so a
    // subtree already placed under an earlier root is skipped under later ones. Going past
    // kTreeDepth levels raises ValueError.
    std::function<py::dict(const py::object&, size_t)> build = [&](const py::object& name, size_t depth) {
        if (depth > kTreeDepth) {
            raise_format(PyExc_ValueError, "树图: 层级超过{}层", kTreeDepth);
        }
        // The name is marked before its children are visited, so a cycle back to it stops here.
        drawn[name] = true;
        py::list sub;
        for (auto c : py::list(kids[name])) {
            py::object child = py::reinterpret_borrow<py::object>(c);
            if (drawn.contains(child)) continue;
            sub.append(build(child, depth + 1));
        }
        py::dict node("name"_a = name);
        if (!sub.empty()) node["children"] = sub;
        return node;
    };
    py::list top;
    for (auto r : roots) top.append(build(py::reinterpret_borrow<py::object>(r), 1));
    py::dict root;
    // A single root is drawn as is. Several roots, or none when the table is empty, go under one
    // node named by the title.
    if (top.size() == 1) root = top[0];
    else root = py::dict("name"_a = a[3], "children"_a = top);
    py::list data;
    data.append(root);
    py::object chart = echarts_class("Tree")("init_opts"_a = echarts_init("main_chart"));
    // An initial_tree_depth of -1 opens every level of the tree at first display.
    chart.attr("add")("", data, "orient"_a = "LR", "initial_tree_depth"_a = -1,
                      "label_opts"_a = opt("LabelOpts", py::dict("position"_a = "left")));
    chart.attr("set_global_opts")("title_opts"_a = opt("TitleOpts", py::dict("title"_a = a[3])));
    return echarts_deliver(chart, py::str("tree.html"), "输出树图");
}

}  // namespace

// The title is the fourth argument, a[3], and has a default for each chart. define_funnel_pyramid
// registers its charts on the same module between these.
void define_extras(py::module_& m) {
    def_table(m, function_spec("waterfall", {arg("df"), typed("category_column", Check::Str), typed("value_column", Check::Str),
                                       typed("title", Check::Str, py::str("瀑布图"))}),
        waterfall);
    define_funnel_pyramid(m);
    def_table(m, function_spec("graph", {arg("df"), typed("source", Check::Str), typed("target", Check::Str),
                                   typed("title", Check::Str, py::str("关系图"))}),
        graph);
    def_table(m, function_spec("tree", {arg("df"), typed("parent", Check::Str), typed("child", Check::Str),
                                  typed("title", Check::Str, py::str("树图"))}),
        tree);
}

}  // namespace plotcells
