// Charts of names related to each other: the network graph of an edge table and the
// ranking (bump) charts of a long or a wide table.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "plotcells.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using namespace vcore;

namespace plotcells {

namespace {

// True only for a value that is not None and passes the runtime's truth test, so an omitted
// optional column (None) and an empty text both count as not given.
bool given(py::handle column) { return !column.is_none() && truthy(column); }

// ---- network ----------------------------------------------------------------------------

const char* const kNetworkPalette[] = {"#5470c6", "#91cc75", "#fac858", "#ee6666", "#73c0de", "#3ba272"};

// The label of an edge: a whole number without decimals, any other number with two.
py::str edge_label(py::handle v) {
    // Python ints are shown as they are; a float such as 3.0 becomes "3" through int(), while 2.5
    // becomes "2.50" and an infinite or NaN float falls to the two-decimal format.
    if (PyLong_Check(v.ptr())) return py::str(v);
    if (PyFloat_Check(v.ptr())) {
        double d = PyFloat_AS_DOUBLE(v.ptr());
        if (std::isfinite(d) && d == std::floor(d)) return py::str(py::int_(py::reinterpret_borrow<py::object>(v)));
        return py::str("{:.2f}").attr("format")(v);
    }
    return py::str(v);
}

// Names of the nodes as the page shows them: an empty cell is a node named "(空)".
py::object node_name(py::handle v) {
    // Every None or NaN cell maps to the same text, so all empty source or target cells merge into
    // a single node.
    if (is_missing(v)) return py::str("(空)");
    return py::reinterpret_borrow<py::object>(v);
}

// Arguments arrive in the order registered in define_relations: table, source, target, edge,
// category, source size, target size, title.
py::object draw_network(Args& a) {
    py::object df = a[0];
    py::object src_col = a[1], dst_col = a[2], edge_col = a[3];
    const bool has_cat = given(a[4]), has_src_size = given(a[5]), has_dst_size = given(a[6]);
    // Size columns are checked only when given, and before any column is read, so a bad size cell
    // is reported ahead of the edge column's own check.
    if (has_src_size) require_number_column(PyExc_TypeError, df, "src_size_col", a[5], {"定节点的大小", true});
    if (has_dst_size) require_number_column(PyExc_TypeError, df, "dest_size_col", a[6], {"定节点的大小", true});
    require_number_column(PyExc_TypeError, df, "edge_col", edge_col, {"定边的粗细"});
    // All three columns come from one table, so they share the source column's length n.
    py::list src = column_list(df, src_col), dst = column_list(df, dst_col), edge = column_list(df, edge_col);
    const size_t n = src.size();
    // Unused columns stay as empty lists; they are never indexed because every read is guarded by
    // its has_ flag.
    py::list cat = has_cat ? column_list(df, a[4]) : py::list();
    py::list src_size = has_src_size ? column_list(df, a[5]) : py::list();
    py::list dst_size = has_dst_size ? column_list(df, a[6]) : py::list();

    // nodes: sources in order of first appearance, then the names that are only targets
    py::dict index;
    // names, size_as_src, size_as_dst, category and is_src are parallel: entry k of each belongs
    // to node k, and index maps a node name to k.
    py::list names;
    std::vector<py::object> size_as_src, size_as_dst, category;
    std::vector<char> is_src;
    // Looks a name up in the Python dict, so equal keys such as 1 and 1.0 share a node; a new name
    // gets the next position and empty slots in every parallel vector.
    auto node_at = [&](const py::object& name) -> size_t {
        PyObject* pos = PyDict_GetItemWithError(index.ptr(), name.ptr());
        if (pos) return PyLong_AsSize_t(pos);
        if (PyErr_Occurred()) throw py::error_already_set();
        size_t k = names.size();
        index[name] = k;
        names.append(name);
        size_as_src.emplace_back();
        size_as_dst.emplace_back();
        category.emplace_back();
        is_src.push_back(0);
        return k;
    };
    // Two passes place every source before any name that only appears as a target: rows (A→B) and
    // (C→A) give nodes A, C, B.
    std::vector<size_t> s_at(n), t_at(n);
    for (size_t i = 0; i < n; ++i) {
        s_at[i] = node_at(node_name(src[i]));
        // Only the first row naming a node as a source sets its size and category; later rows for
        // the same source are ignored.
        if (!is_src[s_at[i]]) {  // the first row of a source gives its size and category
            is_src[s_at[i]] = 1;
            if (has_src_size) size_as_src[s_at[i]] = src_size[i];
            if (has_cat) category[s_at[i]] = cat[i];
        }
    }
    // A target's size comes from its first row as a target; an unset py::object tests false, so
    // later rows cannot overwrite it.
    for (size_t i = 0; i < n; ++i) {
        t_at[i] = node_at(node_name(dst[i]));
        if (has_dst_size && !size_as_dst[t_at[i]]) size_as_dst[t_at[i]] = dst_size[i];
    }
    // categories in node order; a node without one is "未知"
    py::dict cat_index;
    py::list categories;
    py::list nodes;
    // Size falls back from the source size to the target size and then to 10, skipping empty
    // cells; a node that is both keeps its source size.
    for (size_t k = 0; k < names.size(); ++k) {
        py::object size = py::int_(10);
        if (size_as_src[k] && !is_missing(size_as_src[k])) size = size_as_src[k];
        else if (size_as_dst[k] && !is_missing(size_as_dst[k])) size = size_as_dst[k];
        // Without a category column every node carries the category name "默认"; with one, it
        // carries the index of its category in the categories list.
        py::object node_cat = py::str("默认");
        if (has_cat) {
            py::object c = (category[k] && !is_missing(category[k])) ? category[k] : py::object(py::str("未知"));
            // The palette index is read after the append, so the first category takes
            // kNetworkPalette[1], the sixth takes index 0 and the seventh index 1 again.
            py::object pos = cat_index.attr("get")(c);
            if (pos.is_none()) {
                pos = py::int_(py::len(categories));
                cat_index[c] = pos;
                categories.append(py::dict("name"_a = c, "itemStyle"_a = py::dict(
                                                             "color"_a = kNetworkPalette[py::len(categories) % 6])));
            }
            node_cat = pos;
        }
        nodes.append(py::dict("name"_a = names[k], "symbolSize"_a = size, "category"_a = node_cat));
    }
    // Gives the "默认" name used by every node a legend entry and colour when no category column was
    // given.
    if (!has_cat) categories.append(py::dict("name"_a = "默认", "itemStyle"_a = py::dict("color"_a = "#5470c6")));

    // Each row becomes one link, including repeated pairs and rows whose source equals their
    // target.
    py::list links;
    for (size_t i = 0; i < n; ++i) {
        py::object v = edge[i];
        // An empty weight is a ValueError; a weight that is not a number is a TypeError, reported
        // on the row's place in the caller's table.
        if (is_missing(v))
            raise_cell_needs_number(PyExc_ValueError, "edge_col", a[3], table_row(df, static_cast<Py_ssize_t>(i)), v,
                                    "网络图的每条边都要有权重");
        // PyNumber_Float also parses numeric text and accepts bools, so both are refused
        // explicitly after the conversion; the new reference is released before raising.
        PyObject* f = PyNumber_Float(v.ptr());
        if (!f || PyBool_Check(v.ptr()) || PyUnicode_Check(v.ptr())) {
            Py_XDECREF(f);
            PyErr_Clear();
            raise_cell_needs_number(PyExc_TypeError, "edge_col", a[3], table_row(df, static_cast<Py_ssize_t>(i)), v, "");
        }
        double d = PyFloat_AS_DOUBLE(f);
        Py_DECREF(f);
        // a negative value is drawn as wide as its size
        double width = std::sqrt(std::fabs(d)) * 0.8;
        // The link keeps the original cell as its value, not the converted float.
        links.append(py::dict("source"_a = names[s_at[i]], "target"_a = names[t_at[i]], "value"_a = v,
                              "label"_a = py::dict("show"_a = true, "formatter"_a = edge_label(v), "color"_a = "#666",
                                                   "fontSize"_a = 12),
                              "lineStyle"_a = py::dict("width"_a = width, "opacity"_a = 0.8)));
    }
    // Built with the SVG renderer through echarts_init's second argument.
    py::object chart = echarts_class("Graph")("init_opts"_a = echarts_init(nullptr, true));
    // Pairs follow ECharts' [start, end] order: no mark at the source, an arrow of size 16 at the
    // target.
    py::list edge_symbol, edge_symbol_size;
    edge_symbol.append("none");
    edge_symbol.append("arrow");
    edge_symbol_size.append(8);
    edge_symbol_size.append(16);
    chart.attr("add")("", nodes, links, categories, "layout"_a = "force", "repulsion"_a = 100, "gravity"_a = 0.05,
                      "friction"_a = 0.6, "is_roam"_a = true, "is_draggable"_a = true, "edge_symbol"_a = edge_symbol,
                      "edge_symbol_size"_a = edge_symbol_size,
                      "linestyle_opts"_a = opt("LineStyleOpts", py::dict("curve"_a = 0.3)),
                      "label_opts"_a = opt("LabelOpts", py::dict("position"_a = "right", "font_size"_a = 12, "formatter"_a = "{b}")));
    // The legend lists the categories vertically at 80% from the left edge.
    chart.attr("set_global_opts")(
        "title_opts"_a = opt("TitleOpts", py::dict("title"_a = a[7])),
        "legend_opts"_a = opt("LegendOpts", py::dict("orient"_a = "vertical", "pos_left"_a = "80%", "item_width"_a = 14,
                                                     "item_height"_a = 14)));
    return echarts_deliver(chart, py::str("network.html"), "网络图生成成功");
}

// ---- ranking ----------------------------------------------------------------------------

// The text of a date cell: 2020.0 -> 2020, a date at midnight -> 2024-01-31.
py::str date_text(py::handle v) {
    // kept for the life of the process and never released: a static object's destructor
    // would run after the interpreter has shut down
    static py::object* date_type = new py::object(vcore::import("datetime").attr("datetime"));
    // A datetime, pandas Timestamps included, loses its time only at exactly 00:00:00; any other
    // time falls through to its plain text.
    if (py::isinstance(v, *date_type)) {
        bool midnight = v.attr("hour").cast<int>() == 0 && v.attr("minute").cast<int>() == 0 &&
                        v.attr("second").cast<int>() == 0;
        if (midnight) return v.attr("strftime")("%Y-%m-%d");
    }
    py::str s(v);
    std::string t = utf8(s);
    // Only texts ending in ".0" are rewritten, and each "." followed by "0" is dropped with that
    // "0": "2020.0" becomes "2020", which then groups with a cell holding the text "2020".
    if (t.size() >= 2 && t.compare(t.size() - 2, 2, ".0") == 0) {
        std::string out;
        for (size_t i = 0; i < t.size(); ++i) {
            if (t[i] == '.' && i + 1 < t.size() && t[i + 1] == '0') { ++i; continue; }
            out += t[i];
        }
        return str(out);
    }
    return s;
}

// `value_param`: the argument that named the value column, or nullptr when the table was
// made from the caller's (a wide table melted to one value per row).
py::object draw_ranking(py::handle table, py::handle date_col, py::handle name_col, py::handle value_col,
                        const py::object& limit_obj, py::handle title, const char* value_param) {
    // Only the long table gets the column check here; rank_wind's melted values were checked by
    // check_date_columns on the caller's table.
    if (value_param) require_number_column(PyExc_TypeError, table, value_param, value_col, {"排名"});
    py::list dates_raw = column_list(table, date_col);
    py::list values = column_list(table, value_col);
    py::list names = column_list(table, name_col);
    const size_t n = values.size();
    int overflow = 0;
    // A limit beyond long long is clamped, so a huge limit keeps every ranked row and a hugely
    // negative one keeps none, because places start at 1.
    long long limit = PyLong_AsLongLongAndOverflow(limit_obj.ptr(), &overflow);
    if (limit == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) limit = overflow > 0 ? LLONG_MAX : LLONG_MIN;

    // rows per date text; a row without a value has no place
    py::dict date_index;
    py::list date_texts;
    std::vector<std::vector<std::pair<double, size_t>>> by_date;
    for (size_t i = 0; i < n; ++i) {
        // Rows without a value get no group, no place and are never kept.
        if (is_missing(values[i])) continue;
        PyObject* f = PyNumber_Float(values[i].ptr());
        // Text is refused even when it reads as a number; bools pass here as 1.0 and 0.0.
        if (!f || PyUnicode_Check(values[i].ptr())) {
            Py_XDECREF(f);
            PyErr_Clear();
            if (value_param)
                raise_cell_needs_number(PyExc_TypeError, value_param, value_col, table_row(table, static_cast<Py_ssize_t>(i)),
                                        values[i], "");
            // Reached when value_param is null; the row is counted as i + 2, so the first data row
            // is reported as row 2.
            raise_format(PyExc_TypeError, "排名图: 数值列第{}行不是数字: {!r}", i + 2, values[i]);
        }
        double d = PyFloat_AS_DOUBLE(f);
        Py_DECREF(f);
        // Groups are keyed by date text in first-appearance order, and by_date[g] collects (value,
        // row) pairs for group g.
        py::str text = date_text(dates_raw[i]);
        py::object pos = date_index.attr("get")(text);
        if (pos.is_none()) {
            pos = py::int_(by_date.size());
            date_index[text] = pos;
            date_texts.append(text);
            by_date.emplace_back();
        }
        by_date[pos.cast<size_t>()].push_back({d, i});
    }
    // places per date: the largest value first, ties share the best place ("min")
    std::vector<long long> place(n, 0);
    std::vector<size_t> date_of(n, 0);
    std::vector<char> kept(n, 0);
    for (size_t g = 0; g < by_date.size(); ++g) {
        // Sorts a copy, leaving by_date in table order; stable_sort keeps tied rows in table
        // order.
        auto rows = by_date[g];
        std::stable_sort(rows.begin(), rows.end(), [](auto& x, auto& y) { return x.first > y.first; });
        for (size_t k = 0; k < rows.size(); ++k) {
            // Ties take the place of the row before them, so values 9, 7, 7, 5 get places 1, 2, 2,
            // 4.
            long long p = (k > 0 && rows[k].first == rows[k - 1].first) ? place[rows[k - 1].second] : static_cast<long long>(k) + 1;
            place[rows[k].second] = p;
            date_of[rows[k].second] = g;
            // Ties can keep more rows than the limit: with limit 2, values 9, 7, 7 keep all three.
            kept[rows[k].second] = p <= limit;
        }
    }
    // the kept names, in ascending order; one place per date and name
    py::list kept_names_raw;
    py::dict seen;
    for (size_t i = 0; i < n; ++i)
        if (kept[i] && !seen.contains(names[i])) {
            seen[names[i]] = py::none();
            kept_names_raw.append(names[i]);
        }
    py::object builtins = vcore::import("builtins");
    py::list kept_names;
    // Mixed name types such as 3 and "a" cannot be compared, so on TypeError the names are sorted
    // by their text instead.
    try {
        kept_names = builtins.attr("sorted")(kept_names_raw);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        kept_names = builtins.attr("sorted")(kept_names_raw, "key"_a = builtins.attr("str"));
    }
    py::dict name_index;
    for (size_t k = 0; k < kept_names.size(); ++k) name_index[kept_names[k]] = k;

    // dates that keep a row, in calendar order
    std::vector<size_t> used_dates;
    // Dates where no row was kept get no axis position and no x-axis label.
    std::vector<char> date_used(by_date.size(), 0);
    for (size_t i = 0; i < n; ++i)
        if (kept[i]) date_used[date_of[i]] = 1;
    py::list axis_texts;
    std::vector<size_t> axis_pos(by_date.size(), 0);
    {
        py::list used;
        std::vector<size_t> which;
        for (size_t g = 0; g < by_date.size(); ++g)
            if (date_used[g]) { used.append(date_texts[g]); which.push_back(g); }
        // date_order returns positions into used; axis_pos maps each group to its slot on the x
        // axis.
        for (size_t k : date_order(used)) {
            axis_pos[which[k]] = axis_texts.size();
            axis_texts.append(used[k]);
        }
    }
    const size_t n_dates = axis_texts.size();
    // grid[name][date] holds a place, with 0 as empty; places start at 1, so 0 never collides with
    // a real place.
    std::vector<std::vector<long long>> grid(kept_names.size(), std::vector<long long>(n_dates, 0));
    for (size_t i = 0; i < n; ++i) {
        if (!kept[i]) continue;
        size_t col = name_index[names[i]].cast<size_t>();
        size_t row = axis_pos[date_of[i]];
        // A second kept row for the same name and date finds its cell already set and is refused
        // rather than overwriting the first.
        if (grid[col][row] != 0) {
            raise_format(PyExc_ValueError, "排名图: 日期 {} 的名称 {!r} 有多行数据，请先合并为一行", axis_texts[row],
                         names[i]);
        }
        grid[col][row] = place[i];
    }

    py::object chart = echarts_class("Line")("init_opts"_a = echarts_init());
    chart.attr("add_xaxis")(axis_texts);
    for (size_t k = 0; k < kept_names.size(); ++k) {
        py::list ys;
        // An empty cell becomes None, leaving a gap in that name's line.
        for (long long p : grid[k]) ys.append(p ? py::object(py::int_(p)) : py::object(py::none()));
        // The "{a}" formatter labels each point with its series name.
        chart.attr("add_yaxis")(py::str(kept_names[k]), ys, "is_smooth"_a = true, "symbol_size"_a = 20,
                                "label_opts"_a = opt("LabelOpts", py::dict("is_show"_a = true, "formatter"_a = "{a}")));
    }
    chart.attr("set_series_opts")("emphasis"_a = py::dict("focus"_a = "series"),
                                  "linestyle_opts"_a = opt("LineStyleOpts", py::dict("width"_a = 4)));
    py::object x_axis = opt("AxisOpts", py::dict("type_"_a = "category", "boundary_gap"_a = false,
                                                 "axislabel_opts"_a = opt("LabelOpts", py::dict("margin"_a = 30, "font_size"_a = 16)),
                                                 "splitline_opts"_a = opt("SplitLineOpts", py::dict("is_show"_a = true))));
    // The axis runs from 1 to the limit argument itself, inverted so place 1 sits at the top.
    py::object y_axis = opt("AxisOpts", py::dict("type_"_a = "value", "min_"_a = 1, "max_"_a = limit_obj, "interval"_a = 1,
                                                 "is_inverse"_a = true,
                                                 "axislabel_opts"_a = opt("LabelOpts", py::dict("margin"_a = 30, "font_size"_a = 16,
                                                                                                "formatter"_a = "#{value}"))));
    chart.attr("set_global_opts")("title_opts"_a = opt("TitleOpts", py::dict("title"_a = title)), "xaxis_opts"_a = x_axis,
                                  "yaxis_opts"_a = y_axis);
    return echarts_deliver(chart, py::str("rank.html"), "输出排名图");
}

// Passes the parameter name so value errors point at the value_column argument.
py::object rank(Args& a) {
    return draw_ranking(a[0], a[1], a[2], a[3], a[4], a[5], "value_column");
}

// Every cell of the date columns a number or empty (empty cells count as 0): a text is
// said with its date column and place in the caller's table, before the table is melted
// into one value per row.
void check_date_columns(py::handle table, py::handle date_columns) {
    // Anything that cannot be turned into a list returns without a check, leaving the melt to
    // raise its own error.
    py::list names = py::reinterpret_steal<py::list>(PySequence_List(date_columns.ptr()));
    if (!names) {
        PyErr_Clear();
        return;  // not a list of names: the melt says so
    }
    for (py::handle name : names) {
        py::list cells;
        try {
            cells = column_list(table, name);
        } catch (py::error_already_set&) {
            // Checking stops at the first name that is not a column, leaving the remaining names
            // unchecked.
            return;  // a name that is no column: its own error follows
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(cells.ptr()); ++i) {
            py::object v = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(cells.ptr(), i));
            // None, NaN, floats and ints pass at once; bool is a subclass of int and is excluded
            // here.
            if (is_missing(v) || PyFloat_Check(v.ptr()) || (PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()))) continue;
            // TRUE/FALSE counts as 1/0 but is no amount to rank by
            PyObject* f = PyUnicode_Check(v.ptr()) || PyBool_Check(v.ptr()) ? nullptr : PyNumber_Float(v.ptr());
            if (f) {
                Py_DECREF(f);
                continue;
            }
            PyErr_Clear();
            // The row is mapped through table_row so the message names the cell's place in the
            // caller's sheet.
            raise_at_cell(PyExc_TypeError,
                          reason_text("日期列 {} 的{} {} 不是数字：排名图的每个日期列都要是数值，"
                                      "请只选数值列的表头作日期列，或把它改成数字",
                                      {repr_of(name), nth_cell(table_row(table, i)), cell_shown(v)}),
                          "date_columns", name, table_row(table, i), v);
        }
    }
}

// The check must run first: fillna(0) and melt would hide which date column and row a bad cell
// came from.
py::object rank_wind(Args& a) {
    check_date_columns(a[0], a[1]);
    // Empty cells become 0 and are ranked as the value 0, not skipped.
    py::object filled = a[0].attr("fillna")(0);
    // Each date column header becomes a text in date_column, with one row per name and date.
    py::object long_table = filled.attr("melt")("id_vars"_a = a[2], "value_vars"_a = a[1], "var_name"_a = "date_column",
                                                "value_name"_a = "value_column");
    // The names "date_column" and "value_column" must match the melt's var_name and value_name;
    // nullptr means no argument is named for value errors.
    return draw_ranking(long_table, py::str("date_column"), a[2], py::str("value_column"), a[3], a[4], nullptr);
}

}  // namespace

// The optional category and size columns default to None, which given() treats as not given; both
// ranking charts default to a limit of 10.
void define_relations(py::module_& m) {
    def_table(m, function_spec("rank", {arg("df"), typed("date_column", Check::Str), typed("name_column", Check::Str),
                                  typed("value_column", Check::Str), typed("limit", Check::Int, py::int_(10)),
                                  typed("title", Check::Str, py::str("Bump Chart (Ranking)"))}),
        rank);
    def_table(m, function_spec("rank_wind", {arg("df"), arg("date_columns"), typed("name_column", Check::Str),
                                       typed("limit", Check::Int, py::int_(10)),
                                       typed("title", Check::Str, py::str("Bump Chart (Ranking)"))}),
        rank_wind);
    def_table(m, function_spec("draw_network", {arg("df"), typed("src_col", Check::Str), typed("dest_col", Check::Str),
                                          typed("edge_col", Check::Str), typed("category_col", Check::StrOrNone, py::none()),
                                          typed("src_size_col", Check::StrOrNone, py::none()),
                                          typed("dest_size_col", Check::StrOrNone, py::none()),
                                          typed("title", Check::Str, py::str("网络图"))}),
        draw_network);
}

}  // namespace plotcells
