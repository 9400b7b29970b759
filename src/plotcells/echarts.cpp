// ECharts chart pages: how every ECharts chart is created, written under its fixed
// name in the current folder and opened; the word cloud, the flow (Sankey) chart and
// the funnel.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "plotcells.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using namespace vcore;

namespace plotcells {

py::object echarts_class(const char* name) { return vcore::import("pyecharts.charts").attr(name); }

py::object opt(const char* cls, const py::dict& kw) { return G("opts").attr(cls)(**kw); }

py::object echarts_init(const char* chart_id, bool svg) {
    py::dict kw;
    if (chart_id) kw["chart_id"] = chart_id;
    if (svg) kw["renderer"] = vcore::import("pyecharts.globals").attr("RenderType").attr("SVG");
    kw["width"] = "100%";
    kw["height"] = "100vh";
    kw["bg_color"] = "#FFFFFF";
    return opt("InitOpts", kw);
}

namespace {

// The chart library writes a chart's options into the page's script as they are, so a
// cell text holding "</script>" would end the script. The chart's options are written
// through the library's own dump, with <, >, & and the line separators escaped.
void safe_options(const py::object& chart) {
    if (!py::hasattr(chart, "dump_options")) return;
    py::object dump = py::type::of(chart).attr("dump_options");
    py::weakref ref(chart);
    chart.attr("dump_options") = py::cpp_function([dump, ref]() -> py::object {
        py::object self = ref();
        if (self.is_none()) raise(PyExc_ReferenceError, "the chart is gone");
        return str(html_safe_json_text(utf8(dump(self))));
    });
}

}  // namespace

py::object echarts_deliver(const py::object& chart, const py::str& file, const char* text) {
    safe_options(chart);
    if (py::hasattr(chart, "_charts"))
        for (auto c : py::list(chart.attr("_charts"))) safe_options(py::reinterpret_borrow<py::object>(c));
    // the chart library's scripts and maps from the copies installed with the add-in
    use_installed_scripts(chart);
    try {
        chart.attr("render")(file);
    } catch (py::error_already_set& e) {
        reword_page_error(e, file);  // the folder could not take the page: said for the user
        throw;
    }
    G("webbrowser").attr("open")(file);
    return py::str(text);
}

py::list column_list(py::handle table, py::handle name) {
    return table[name].attr("tolist")();
}

size_t row_count(py::handle table) { return py::len(table); }

std::string script_json(py::handle value) {
    // The runtime's encoder as it is (missing numbers as NaN, non-ASCII as escapes),
    // then made safe inside a <script> element.
    return html_safe_json_text(utf8(G("json").attr("dumps")(value)));
}

void replace_placeholder(std::string& s, const std::string& key, const std::string& with) {
    for (size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + with.size()))
        s.replace(at, key.size(), with);
}

std::vector<size_t> date_order(const py::list& labels) {
    const size_t n = labels.size();
    std::vector<size_t> out;
    bool texts = n > 0;
    for (auto v : labels)
        if (!PyUnicode_Check(v.ptr())) { texts = false; break; }
    if (texts) {
        py::object pd = G("pd");
        py::object series = pd.attr("Series")(labels, "dtype"_a = "object");
        py::object parsed = pd.attr("to_datetime")(series, "errors"_a = "coerce", "format"_a = "mixed");
        if (truthy(parsed.attr("notna")().attr("all")())) {
            for (auto i : parsed.attr("argsort")("kind"_a = "stable").attr("tolist")()) out.push_back(i.cast<size_t>());
            return out;
        }
    }
    py::object builtins = vcore::import("builtins");
    py::object order = builtins.attr("sorted")(builtins.attr("range")(n), "key"_a = labels.attr("__getitem__"));
    for (auto i : order) out.push_back(i.cast<size_t>());
    return out;
}

namespace {

py::object title_opts(py::handle title, py::handle subtitle = py::handle()) {
    py::dict kw;
    kw["title"] = title;
    if (subtitle) kw["subtitle"] = subtitle;
    return opt("TitleOpts", kw);
}

// ---- word cloud -------------------------------------------------------------------------

py::object wordcloud(Args& a) {
    py::object cls = echarts_class("WordCloud");
    py::object df = a[0];
    py::list pairs;
    if (row_count(df) > 0) {
        require_filled_column(PyExc_TypeError, df, "word_column", a[1], "词云图的每个词都要写出来");
        require_number_column(PyExc_TypeError, df, "weight_column", a[2],
                              {"定词的大小", false, "词云图的每个词都要有大小", false, "词云图的词不能小于 0"});
        py::list words = column_list(df, a[1]), weights = column_list(df, a[2]);
        for (size_t i = 0; i < words.size(); ++i) pairs.append(py::make_tuple(words[i], weights[i]));
    }
    py::object chart = cls("init_opts"_a = echarts_init());
    py::list sizes;
    sizes.append(20);
    sizes.append(100);
    chart.attr("add")("series_name"_a = "", "data_pair"_a = pairs, "word_size_range"_a = sizes,
                      "textstyle_opts"_a = opt("TextStyleOpts", py::dict("font_family"_a = "cursive")));
    chart.attr("set_global_opts")("title_opts"_a = title_opts(a[3]));
    return echarts_deliver(chart, py::str("wordcloud.html"), "输出词云图");
}

// ---- flow chart -------------------------------------------------------------------------

const char* const kSankeyPalette[] = {"#5470c6", "#91cc75", "#fac858", "#ee6666", "#73c0de",
                                      "#3ba272", "#fc8452", "#ea7ccc", "#ff9f45", "#9a60b4"};

// a + b with the runtime's arithmetic
py::object add(const py::object& a, py::handle b) {
    PyObject* r = PyNumber_Add(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Every flow of the table a number: an empty cell or a text among the values is said
// with its argument, column and place before the table is sorted by them (a float NaN,
// a blank among numbers, is drawn as it is).
void check_flows(py::handle table, py::handle column) {
    py::list cells = column_list(table, column);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(cells.ptr()); ++i) {
        py::object v = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(cells.ptr(), i));
        PyObject* o = v.ptr();
        if (PyFloat_Check(o) || PyLong_Check(o)) continue;
        bool number = !v.is_none() && !PyUnicode_Check(o);
        if (number) {  // another kind of number adds as the flows do
            PyObject* sum = PyNumber_Add(py::int_(0).ptr(), o);
            number = sum != nullptr;
            Py_XDECREF(sum);
            if (!number && !PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
        }
        if (!number)
            raise_cell_needs_number(PyExc_TypeError, "value", column, table_row(table, i), v, "桑基图的每条流向都要有数值");
    }
}

py::object sankey(Args& a) {
    py::object cls = echarts_class("Sankey");
    py::object source = a[1], target = a[2], value = a[3], color = a[4];
    if (row_count(a[0]) > 0) {
        require_number_column(PyExc_TypeError, a[0], "value", value, {"定流向的宽窄"});
        check_flows(a[0], value);
    }
    py::list keys;
    keys.append(color);
    keys.append(value);
    py::list ascending;
    ascending.append(true);
    ascending.append(false);
    py::object sorted = a[0].attr("sort_values")("by"_a = keys, "ascending"_a = ascending);

    py::list src, dst, val, cat;
    if (row_count(sorted) > 0) {
        src = column_list(sorted, source);
        dst = column_list(sorted, target);
        val = column_list(sorted, value);
        cat = column_list(sorted, color);
    }
    const size_t n = src.size();

    // nodes in order of first appearance; inflow and outflow per node
    py::dict index;  // node -> position
    std::vector<py::object> nodes, inflow, outflow, node_cat;
    std::vector<bool> has_in, has_out;
    auto node_at = [&](py::handle name, py::handle category) -> size_t {
        PyObject* pos = PyDict_GetItemWithError(index.ptr(), name.ptr());
        if (pos) return PyLong_AsSize_t(pos);
        if (PyErr_Occurred()) throw py::error_already_set();
        size_t k = nodes.size();
        index[name] = k;
        nodes.push_back(py::reinterpret_borrow<py::object>(name));
        inflow.push_back(py::int_(0));
        outflow.push_back(py::int_(0));
        node_cat.push_back(py::reinterpret_borrow<py::object>(category));
        has_in.push_back(false);
        has_out.push_back(false);
        return k;
    };
    std::vector<size_t> s_at(n), t_at(n);
    for (size_t i = 0; i < n; ++i) {
        s_at[i] = node_at(src[i], cat[i]);
        t_at[i] = node_at(dst[i], cat[i]);
    }
    for (size_t i = 0; i < n; ++i) {
        outflow[s_at[i]] = add(outflow[s_at[i]], val[i]);
        has_out[s_at[i]] = true;
        inflow[t_at[i]] = add(inflow[t_at[i]], val[i]);
        has_in[t_at[i]] = true;
    }
    // A node's total is what flows through it: the larger of its inflow and outflow.
    py::object fmt = py::str("{}: {:,.0f}").attr("format");
    std::vector<py::object> display(nodes.size());
    for (size_t k = 0; k < nodes.size(); ++k) {
        py::object total;
        if (!has_in[k]) total = outflow[k];
        else if (!has_out[k]) total = inflow[k];
        else {
            int out_larger = PyObject_RichCompareBool(outflow[k].ptr(), inflow[k].ptr(), Py_GT);
            if (out_larger < 0) throw py::error_already_set();
            total = out_larger ? outflow[k] : inflow[k];
        }
        display[k] = fmt(py::str(nodes[k]), total);
    }
    // categories in sorted order of first appearance, ten colours in turn
    py::dict colour_of;
    size_t n_cat = 0;
    for (size_t i = 0; i < n; ++i) {
        if (colour_of.contains(cat[i])) continue;
        colour_of[cat[i]] = kSankeyPalette[n_cat++ % 10];
    }
    py::list node_entries, link_entries;
    for (size_t k = 0; k < nodes.size(); ++k) {
        py::object c = colour_of.attr("get")(node_cat[k], "#999");
        node_entries.append(py::dict("name"_a = display[k], "itemStyle"_a = py::dict("color"_a = c)));
    }
    // A band takes its colour from its line style (a link's item style is not read); the
    // series' line style still gives every band its opacity and curve.
    for (size_t i = 0; i < n; ++i) {
        py::object c = colour_of[cat[i]];
        link_entries.append(py::dict("source"_a = display[s_at[i]], "target"_a = display[t_at[i]], "value"_a = val[i],
                                     "lineStyle"_a = py::dict("color"_a = c)));
    }
    py::object chart = cls("init_opts"_a = echarts_init());
    chart.attr("add")("sankey", node_entries, link_entries,
                      "linestyle_opt"_a = opt("LineStyleOpts", py::dict("opacity"_a = 0.2, "curve"_a = 0.5)),
                      "label_opts"_a = opt("LabelOpts", py::dict("position"_a = "right")));
    py::object title = truthy(a[5]) ? a[5] : py::object(py::str("Sankey-墨澄插件"));
    chart.attr("set_global_opts")(
        "title_opts"_a = title_opts(title, py::str(std::string("数据来源:ifind  制图:") + kWebsiteHost)));
    return echarts_deliver(chart, py::str("chart.html"), "输出桑基图");
}

// ---- funnel -----------------------------------------------------------------------------

py::list item_pairs(py::handle df, py::handle names, py::handle values) {
    py::list pairs;
    if (row_count(df) == 0) {
        // the columns are still looked up, so a wrong name fails on an empty table too
        df[names];
        df[values];
        return pairs;
    }
    py::list xs = column_list(df, names), ys = column_list(df, values);
    for (size_t i = 0; i < xs.size(); ++i) pairs.append(py::make_tuple(xs[i], ys[i]));
    return pairs;
}

py::object funnel_chart(Args& a, const char* sort, const char* file, const char* text) {
    py::object cls = echarts_class("Funnel");
    if (row_count(a[0]) > 0) {
        require_filled_column(PyExc_TypeError, a[0], "x", a[1], "漏斗图的每一层都要有名称");
        require_number_column(PyExc_TypeError, a[0], "y", a[2],
                              {"定各层的大小", false, "漏斗图的每一层都要有大小", false, "漏斗图的各层不能小于 0"});
    }
    py::list pairs = item_pairs(a[0], a[1], a[2]);
    py::object chart = cls("init_opts"_a = echarts_init("main_chart"));
    py::dict kw("series_name"_a = "", "data_pair"_a = pairs, "gap"_a = 2,
                // {d}: the layer's share of the whole, in per cent
                "tooltip_opts"_a = opt("TooltipOpts", py::dict("trigger"_a = "item", "formatter"_a = "{a} <br/>{b} : {d}%")),
                "label_opts"_a = opt("LabelOpts", py::dict("is_show"_a = true, "position"_a = "inside")));
    if (sort) kw["sort_"] = sort;
    chart.attr("add")(**kw);
    // the legend lists the layers in the table's order, each once (the library gathers
    // them as a set, in an order of its own on each run)
    py::list stages;
    for (py::handle pair : pairs) {
        py::object name = pair[py::int_(0)];
        const int seen = PySequence_Contains(stages.ptr(), name.ptr());
        if (seen < 0) throw py::error_already_set();
        if (!seen) stages.append(name);
    }
    chart.attr("options")[py::str("legend")][py::int_(0)][py::str("data")] = stages;
    chart.attr("set_global_opts")("title_opts"_a = title_opts(a[3]));
    return echarts_deliver(chart, py::str(file), text);
}

}  // namespace

void define_echarts_basic(py::module_& m) {
    def_table(m, function_spec("wordcloud", {arg("df"), typed("word_column", Check::Str), typed("weight_column", Check::Str),
                                       typed("title", Check::Str, py::str("词云图"))}),
        wordcloud);
    def_table(m, function_spec("sankey", {arg("df"), typed("source", Check::Str), typed("target", Check::Str),
                                    typed("value", Check::Str), typed("color", Check::Str),
                                    typed("title", Check::Str, py::str(""))}),
        sankey);
}

void define_funnels(py::module_& m) {
    def_table(m, function_spec("funnel", {arg("df"), arg("x"), arg("y"), arg("title")}),
        [](Args& a) { return funnel_chart(a, nullptr, "funnel.html", "输出漏斗图"); });
}

void define_funnel_pyramid(py::module_& m) {
    def_table(m, function_spec("funnel_pyramid", {arg("df"), arg("x"), arg("y"), typed("title", Check::Str, py::str("金字塔漏斗图"))}),
        [](Args& a) { return funnel_chart(a, "ascending", "pyramid.html", "输出金字塔漏斗图"); });
}

}  // namespace plotcells
