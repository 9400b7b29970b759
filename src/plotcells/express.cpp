// The plotly express chart family: one worksheet chart function per plotly express
// chart kind, and the line chart, which can also grow each group's line frame by frame.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "plotcells.hpp"
#include "vcore/text.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using namespace vcore;

namespace plotcells {

namespace {

// The keyword arguments for plotly express, copied from the caller's options: the
// caller's mapping (and the function's default mapping) is never changed.
py::dict options_copy(py::handle options) {
    if (options.is_none()) raise(PyExc_TypeError, "argument after ** must be a mapping, not NoneType");
    PyObject* d = PyDict_Check(options.ptr()) ? PyDict_Copy(options.ptr())
                                              : PyObject_CallOneArg((PyObject*)&PyDict_Type, options.ptr());
    if (!d) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(d);
}

[[noreturn]] void key_error(const char* key) {
    PyErr_SetObject(PyExc_KeyError, py::str(key).ptr());
    throw py::error_already_set();
}

py::object take(py::dict& d, const char* key) {
    py::str k(key);
    if (!d.contains(k)) key_error(key);
    py::object v = d[k];
    PyDict_DelItem(d.ptr(), k.ptr());
    return v;
}

// plotly's refusal of a column name ("Value of 'x' is not the name of a column in
// 'data_frame' …") said as what to change: the option that named it, the columns the range
// has (still a ValueError). Other failures are raised as they are.
void reword_missing_column(py::error_already_set& e, py::handle table, const py::dict& kw) {
    if (!e.matches(PyExc_ValueError)) return;
    py::str text = text_of(e.value());
    if (PySequence_Contains(text.ptr(), py::str("is not the name of a column").ptr()) != 1) {
        PyErr_Clear();
        return;
    }
    PyObject* cols = PyObject_GetAttrString(table.ptr(), "columns");
    if (!cols) {
        PyErr_Clear();
        return;
    }
    py::object columns = py::reinterpret_steal<py::object>(cols);
    auto missing = [&](py::handle v) {
        if (!PyUnicode_Check(v.ptr())) return false;
        int in = PySequence_Contains(columns.ptr(), v.ptr());
        if (in < 0) PyErr_Clear();
        return in == 0;
    };
    for (auto item : kw) {
        if (!PyUnicode_Check(item.first.ptr())) continue;
        std::string option = utf8(item.first);
        if (missing(item.second)) raise_missing_column(PyExc_ValueError, option.c_str(), item.second, columns);
        if (PyList_Check(item.second.ptr()))  // path: a list of names
            for (py::handle v : snapshot(item.second))
                if (missing(v)) raise_missing_column(PyExc_ValueError, option.c_str(), v, columns);
    }
}

// plotly's refusal of a column that must hold numbers ("Column `x` of `df` could not be
// converted to a numerical data type.") said with the option that named it and the first
// cell that is no number (still a ValueError). Other failures are raised as they are.
void reword_not_numeric(py::error_already_set& e, py::handle table, const py::dict& kw) {
    if (!e.matches(PyExc_ValueError)) return;
    py::str text = text_of(e.value());
    if (PySequence_Contains(text.ptr(), py::str("could not be converted to a numerical data type").ptr()) != 1) {
        PyErr_Clear();
        return;
    }
    py::list items = kw.attr("items")();  // a snapshot: the lookups below call back into Python
    for (py::handle pair : items) {
        py::object key = pair[py::int_(0)], column = pair[py::int_(1)];
        if (!PyUnicode_Check(key.ptr()) || !PyUnicode_Check(column.ptr())) continue;
        // the column is named between back quotes
        py::str quoted = reason_text("`{}`", {column});
        if (PySequence_Contains(text.ptr(), quoted.ptr()) != 1) {
            PyErr_Clear();
            continue;
        }
        py::list cells;
        try {
            cells = column_list(table, column);
        } catch (py::error_already_set&) {
            return;
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(cells.ptr()); ++i) {
            py::object v = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(cells.ptr(), i));
            if (blank_cell(v)) continue;  // an empty cell is left out of the sums
            PyObject* f = PyNumber_Float(v.ptr());
            if (f) {
                Py_DECREF(f);
                continue;
            }
            if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError))
                throw py::error_already_set();
            PyErr_Clear();
            std::string option = utf8(key);
            raise_cell_needs_number(PyExc_ValueError, option.c_str(), column, table_row(table, i), v, "");
        }
    }
}

// Whether the bars, lines or areas of a chart with these x and y are laid across, y naming
// them, as plotly lays them: x names a column of numbers (plotly's continuous kinds: whole,
// unsigned, decimal and complex numbers; TRUE/FALSE and dates are none), or a bar chart
// has no x (its bars then count y's names). A name that is no one column of the table is
// left to plotly's own lookup, which says so: nothing is refused for it here.
bool laid_across(const std::string& kind, py::handle table, const py::object& x) {
    if (!x) return kind == "bar";
    if (!PyUnicode_Check(x.ptr())) return true;
    py::object columns = table.attr("columns");
    const int in = PySequence_Contains(columns.ptr(), x.ptr());
    if (in < 0) throw py::error_already_set();
    if (in == 0) return true;
    py::object series = table[x];
    if (!py::hasattr(series, "dtype")) return true;  // a name the table holds more than once
    py::object dkind = series.attr("dtype").attr("kind");
    if (!PyUnicode_Check(dkind.ptr()) || PyUnicode_GET_LENGTH(dkind.ptr()) != 1) return false;
    const Py_UCS4 c = PyUnicode_READ_CHAR(dkind.ptr(), 0);
    return c == 'i' || c == 'u' || c == 'f' || c == 'c';
}

// The columns that plotly draws by amount must hold numbers (plotly scales the points and
// the slices by them, and fails on a text or a TRUE/FALSE with its own words, or draws
// nothing): the size of the points (an empty cell refused: plotly takes no point without
// a size), the values of the pies, treemaps and sunbursts, and the y of the bars, lines
// and areas standing up (laid across, y names them, and only TRUE/FALSE is refused there).
void check_amount_columns(const char* name, py::handle table, const py::dict& kw) {
    auto given = [&](const char* option) -> py::object {
        PyObject* found = PyDict_GetItemWithError(kw.ptr(), py::str(option).ptr());
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        return found ? py::reinterpret_borrow<py::object>(found) : py::object();
    };
    if (py::object size = given("size"))
        require_number_column(PyExc_ValueError, table, "size", size,
                              {"定点的大小", true, "每个点都要有大小（或把参数 size 留空）"});
    const std::string kind = name;
    // a value axis of numbers: a text would make it an axis of names (each value a name of
    // its own, a text among numbers one more), TRUE/FALSE would be drawn as 1 and 0, both
    // without a word
    const char* heights = kind == "bar"    ? "定柱的长短"
                          : kind == "line" ? "定折线的高低"
                          : kind == "area" ? "定面积的高低"
                                           : nullptr;
    if (heights)
        if (py::object y = given("y"))
            require_number_column(PyExc_ValueError, table, "y", y,
                                  {heights, false, nullptr, laid_across(kind, table, given("x"))});
    if (kind != "pie" && kind != "treemap" && kind != "sunburst") return;
    // a slice or block below 0 is drawn as nothing (a sunburst or treemap then draws
    // nothing at all); a pie leaves out a slice without a size or a name, or calls it null
    const bool pie = kind == "pie";
    if (py::object values = given("values"))
        require_number_column(PyExc_ValueError, table, "values", values,
                              {"定各块的大小", false, pie ? "饼图的每一块都要有大小" : nullptr, false,
                               pie ? "饼图的各块不能小于 0" : kind == "treemap" ? "矩形树图的各块不能小于 0"
                                                                               : "旭日图的各块不能小于 0"});
    if (pie)
        if (py::object names = given("names"))
            require_filled_column(PyExc_ValueError, table, "names", names, "饼图的每一块都要有名称");
}

// Every column an option names must be one column of the table (a header written twice
// gives plotly two), said before plotly meets it.
void check_single_columns(py::handle table, const py::dict& kw) {
    py::list items = kw.attr("items")();  // a snapshot
    for (py::handle pair : items) {
        py::object key = pair[py::int_(0)], value = pair[py::int_(1)];
        if (!PyUnicode_Check(key.ptr())) continue;
        const std::string option = utf8(key);
        if (option == "title") continue;
        if (PyList_Check(value.ptr())) {
            for (py::handle v : snapshot(value)) require_single_column(table, option.c_str(), v);
        } else {
            require_single_column(table, option.c_str(), value);
        }
    }
}

// The table plotly is given: plotly takes only a table whose column names all differ, so
// columns whose name the header row holds more than once, and that no option names (those
// are refused before), are left out. A table drawn whole (neither x nor y) draws every
// column: a name written twice is said there.
py::object distinct_columns(const std::string& kind, const py::object& table, const py::dict& kw) {
    if (!py::hasattr(table, "columns")) return table;
    py::object twice = table.attr("columns").attr("duplicated")("keep"_a = false);
    if (!truthy(twice.attr("any")())) return table;
    const bool whole = kind != "pie" && kind != "treemap" && kind != "sunburst" && !kw.contains("x") && !kw.contains("y");
    if (whole) {
        py::list names = table.attr("columns").attr("tolist")();
        py::list flags = twice.attr("tolist")();
        for (size_t i = 0; i < names.size(); ++i)
            if (truthy(flags[i])) {
                py::object name = names[i];
                raise_reason(PyExc_ValueError,
                             "数据区域的表头里有 {} 个列名都是 {}，没有给出参数 x 和 y 时每一列都画成一组数值："
                             "请把重复的列名改成不同的名字，或在参数 x 和 y 填上列名",
                             {names.attr("count")(name), repr_of(name)});
            }
    }
    py::object all = vcore::import("builtins").attr("slice")(py::none());
    return table.attr("loc")[py::make_tuple(all, twice.attr("__invert__")())];
}

// plotly's refusal of a path with an empty name in it ("None entries cannot have not-None
// children", "Non-leaves rows are not permitted in the dataframe"): the empty cell named,
// in the first row where a level is empty and a lower level of that row, or of another
// row under the same upper levels, has a name. Still a ValueError.
void reword_path_blanks(py::error_already_set& e, const char* kind, py::handle table, const py::dict& kw) {
    if (!e.matches(PyExc_ValueError)) return;
    py::str text = text_of(e.value());
    const bool children = PySequence_Contains(text.ptr(), py::str("None entries cannot have not-None children").ptr()) == 1;
    const bool leaves = PySequence_Contains(text.ptr(), py::str("Non-leaves rows are not permitted").ptr()) == 1;
    PyErr_Clear();
    if (!children && !leaves) return;
    PyObject* found = PyDict_GetItemString(kw.ptr(), "path");
    if (!found || !PyList_Check(found)) return;
    py::list path = py::reinterpret_borrow<py::list>(found);
    std::vector<py::list> levels;
    for (py::handle name : snapshot(path)) {
        try {
            levels.push_back(column_list(table, name));
        } catch (py::error_already_set&) {
            return;
        }
    }
    if (levels.empty()) return;
    const Py_ssize_t rows = PyList_GET_SIZE(levels[0].ptr());
    auto empty = [&](size_t level, Py_ssize_t row) {
        py::handle v = PyList_GET_ITEM(levels[level].ptr(), row);
        return blank_cell(v) || (PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) == 0);
    };
    // the upper levels of a row up to `level`, as a key
    auto above = [&](Py_ssize_t r, size_t level) {
        py::tuple key(level);
        for (size_t k = 0; k < level; ++k)
            key[k] = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(levels[k].ptr(), r));
        return key;
    };
    // for each level, the upper levels of the rows that name it
    std::vector<py::set> named(levels.size());
    try {
        for (Py_ssize_t r = 0; r < rows; ++r)
            for (size_t level = 1; level < levels.size(); ++level)
                if (!empty(level, r)) named[level].add(above(r, level));
    } catch (py::error_already_set&) {
        return;  // a cell that cannot be a key: plotly's words stand
    }
    const char* chart = std::string(kind) == "treemap" ? "矩形树图" : "旭日图";
    for (Py_ssize_t r = 0; r < rows; ++r) {
        for (size_t level = 0; level < levels.size(); ++level) {
            if (!empty(level, r)) continue;
            bool named_below = false;
            for (size_t k = level + 1; k < levels.size() && !named_below; ++k) named_below = !empty(k, r);
            if (!named_below && level > 0) {
                const int in = PySet_Contains(named[level].ptr(), above(r, level).ptr());
                if (in < 0) throw py::error_already_set();
                named_below = in == 1;
            }
            if (!named_below) break;
            const Py_ssize_t row = table_row(table, r);
            py::object column = path[py::int_(level)];
            raise_at_cell(PyExc_ValueError,
                          reason_text("参数 path（列 {}）的{}是空的：{}每一层的名称都要填上，下一层才能归到它下面，请填上名称",
                                      {repr_of(column), nth_cell(row), py::str(chart)}),
                          "path", column, row, py::none());
        }
    }
}

// The kind of a table column as a reason names it.
const char* column_kind(const py::object& series) {
    py::object types = vcore::import("pandas.api.types");
    if (truthy(types.attr("is_bool_dtype")(series))) return "真假值";
    if (truthy(types.attr("is_numeric_dtype")(series))) return "数字";
    if (truthy(types.attr("is_datetime64_any_dtype")(series))) return "日期";
    return "文本";
}

// plotly's refusal of a table given with neither x nor y ("cannot process wide-form data
// with columns of different type"): each column not named by another option is then drawn
// as a series of its own, and they must all hold one kind of data. Said with the columns
// of each kind and what to change: name the x and y columns (an example from the table's
// own columns), or pick columns of one kind. Still a ValueError.
void reword_wide_types(py::error_already_set& e, py::handle table, const py::dict& kw) {
    if (!e.matches(PyExc_ValueError)) return;
    py::str text = text_of(e.value());
    if (PySequence_Contains(text.ptr(), py::str("wide-form data with columns of different type").ptr()) != 1) {
        PyErr_Clear();
        return;
    }
    // the names the other options take (a colour, a hover text): not drawn as series
    py::list named;
    for (auto item : py::list(kw.attr("values")())) {
        if (PyUnicode_Check(item.ptr())) named.append(item);
        else if (PyList_Check(item.ptr()))
            for (py::handle v : snapshot(item)) named.append(v);
    }
    py::list columns = table.attr("columns").attr("tolist")();
    std::vector<std::pair<std::string, py::list>> kinds;  // in the order they first appear
    py::object numeric, other;                          // the first of each, for the example
    for (py::handle column : columns) {
        int taken = PySequence_Contains(named.ptr(), column.ptr());
        if (taken < 0) throw py::error_already_set();
        if (taken) continue;
        const std::string kind = column_kind(table[column]);
        if (kind == "数字" && !numeric) numeric = py::reinterpret_borrow<py::object>(column);
        if (kind != "数字" && !other) other = py::reinterpret_borrow<py::object>(column);
        auto at = std::find_if(kinds.begin(), kinds.end(), [&](const auto& k) { return k.first == kind; });
        if (at == kinds.end()) at = kinds.insert(kinds.end(), {kind, py::list()});
        at->second.append(column);
    }
    if (kinds.size() < 2) return;  // not what the refusal is about: raised as it is
    py::list parts;
    for (const auto& [kind, names] : kinds)
        parts.append(reason_text("{}列 {}", {py::str(kind), listed_columns(names)}));
    PyObject* joined = PyUnicode_Join(py::str("，也有").ptr(), parts.ptr());
    if (!joined) throw py::error_already_set();
    py::str found = py::reinterpret_steal<py::str>(joined);
    py::str example = numeric && other ? reason_text("（如 x 填 {}，y 填 {}）", {repr_of(other), repr_of(numeric)})
                                       : py::str("");
    raise_reason(PyExc_ValueError,
                 "没有给出参数 x 和 y 时，数据区域的每一列（第一行是列名）都画成一组数值，各列要是同一种数据，"
                 "但这里有{}：请在参数 x 和 y 填上列名{}，或只选同一种数据的列",
                 {found, example});
}

py::object plotly_express(const char* name, py::handle table, const py::dict& kw) {
    py::object fn = G("px").attr(name);  // looked up on every call
    check_single_columns(table, kw);
    check_amount_columns(name, table, kw);
    py::object drawn = distinct_columns(name, py::reinterpret_borrow<py::object>(table), kw);
    try {
        return fn(drawn, **kw);
    } catch (py::error_already_set& e) {
        reword_path_blanks(e, name, table, kw);
        reword_missing_column(e, table, kw);
        reword_not_numeric(e, table, kw);
        reword_wide_types(e, table, kw);
        throw;
    }
}

py::object deliver(const py::object& fig, const py::object& save_html) {
    return G("show_or_save")(fig, save_html);
}

// [lo - 5 % of the span, hi + 5 % of the span] over the non-missing values of a column.
py::list padded_range(const py::object& table, const py::object& column) {
    py::list values = table[column].attr("dropna")().attr("tolist")();
    py::object builtins = vcore::import("builtins");
    py::object lo = builtins.attr("min")(values);
    py::object hi = builtins.attr("max")(values);
    py::object margin = (hi - lo) * py::float_(0.05);
    py::list out;
    out.append(lo - margin);
    out.append(hi + margin);
    return out;
}

// The frame values as whole-number texts (2001.0 -> "2001"), when every value converts
// without losing anything: a frame value with a fraction (1.2) keeps the column as it is,
// so 1.2 and 1.7 stay two frames.
void frame_texts(py::object& table, const py::object& column) {
    py::list values = table[column].attr("tolist")();
    py::list texts;
    for (auto v : values) {
        if (PyFloat_Check(v.ptr())) {
            double d = PyFloat_AS_DOUBLE(v.ptr());
            if (!std::isfinite(d) || d != std::trunc(d)) return;
        }
        PyObject* n = PyNumber_Long(v.ptr());
        if (!n) {
            PyErr_Clear();
            return;
        }
        texts.append(py::str(py::reinterpret_steal<py::object>(n)));
    }
    if (texts.empty()) return;
    table.attr("__setitem__")(column, texts);
}

py::object animated_line(const py::object& table, const py::object& save_html, py::dict kw) {
    py::object group_col = take(kw, "animation_group");
    py::str frame_key("animation_frame");
    if (!kw.contains(frame_key)) key_error("animation_frame");
    py::object frame_col = kw[frame_key];
    if (PyDict_DelItemString(kw.ptr(), "trial") < 0) PyErr_Clear();
    // each group gets its own trace, named after the group value
    if (!kw.contains("color")) kw["color"] = group_col;

    py::object pd = G("pd");
    // one row per frame and group: row i of a group is the point of frame i
    {
        py::list on;
        on.append(frame_col);
        on.append(group_col);
        py::object twice = table.attr("duplicated")(py::arg("subset") = on);
        if (truthy(twice.attr("any")())) {
            // the first repeated pair, as plain values
            py::list row = table[twice][on].attr("iloc")[py::int_(0)].attr("tolist")();
            vcore::raise_text(PyExc_ValueError,
                              {py::str("动画折线图中每个帧值和分组值只能有一行数据：帧 "), row[0],
                               py::str("、分组 "), row[1], py::str(" 有多行")});
        }
    }
    // every pair of frame value and group value, frames outer
    py::list frames_u = table[frame_col].attr("unique")().attr("tolist")();
    py::list groups_u = table[group_col].attr("unique")().attr("tolist")();
    py::list pairs;
    for (auto f : frames_u)
        for (auto g : groups_u) pairs.append(py::make_tuple(f, g));
    py::list names;
    names.append(frame_col);
    names.append(group_col);
    py::dict mi_kw;
    mi_kw["names"] = names;
    py::object index = pd.attr("MultiIndex").attr("from_tuples")(pairs, **mi_kw);
    py::dict df_kw;
    df_kw["index"] = index;
    py::object grid = pd.attr("DataFrame")(**df_kw).attr("reset_index")();
    py::dict merge_kw;
    merge_kw["on"] = names;
    merge_kw["how"] = "outer";
    py::object joined = pd.attr("merge")(table, grid, **merge_kw);

    frame_texts(joined, frame_col);

    py::str xk("x"), yk("y");
    if (!kw.contains(xk)) key_error("x");
    if (!kw.contains(yk)) key_error("y");
    py::object x_col = kw[xk], y_col = kw[yk];
    kw["range_x"] = padded_range(joined, x_col);
    kw["range_y"] = padded_range(joined, y_col);

    py::object fig = plotly_express("line", joined, kw);

    py::list frames;
    for (auto f : py::tuple(fig.attr("frames"))) frames.append(f.attr("to_plotly_json")());
    const size_t n_frames = frames.size();
    // a single frame value: plotly makes no frames, and the figure is that one frame
    if (n_frames == 0) return deliver(fig, save_html);

    py::object group_values = joined[group_col];
    py::list groups = group_values.attr("dropna")().attr("unique")().attr("tolist")();
    py::str data_key("data"), name_key("name"), text_key("text"), type_key("type"), scatter("scatter");
    py::str comma(",");
    for (auto group_item : groups) {
        py::object group = py::reinterpret_borrow<py::object>(group_item);
        py::object rows = joined[group_values.attr("__eq__")(group)].attr("reset_index")(py::arg("drop") = true);
        py::list frame_values = rows[frame_col].attr("tolist")();
        py::object xs = rows[x_col].attr("to_numpy")();
        py::object ys = rows[y_col].attr("to_numpy")();
        std::vector<py::str> labels;
        labels.reserve(frame_values.size());
        for (auto v : frame_values) labels.emplace_back(py::str(v));
        for (size_t i = 0; i < n_frames; ++i) {
            py::object traces = frames[i][data_key];
            py::object target;
            for (auto tr : traces) {
                py::dict t = py::reinterpret_borrow<py::dict>(tr);
                if (t.contains(name_key) && py::object(t[name_key]).equal(group)) target = t;
            }
            const size_t n = std::min(i + 1, labels.size());
            py::list text;
            for (size_t k = 0; k < n; ++k) text.append(labels[k]);
            if (n > 0) {
                PyObject* first = PyNumber_Add(group.ptr(), comma.ptr());
                if (!first) throw py::error_already_set();
                PyObject* joined_label = PyNumber_Add(first, text[0].ptr());
                Py_DECREF(first);
                if (!joined_label) throw py::error_already_set();
                text[0] = py::reinterpret_steal<py::object>(joined_label);
            }
            // A group without a trace of its own in this frame is left out: it is never
            // drawn onto another group's line. Its labels are still made above, so a
            // group value that is not a text fails here as for any other group.
            if (!target) continue;
            py::slice head(0, static_cast<py::ssize_t>(i + 1), 1);
            target[text_key] = text;
            target[py::str("x")] = xs[head];
            target[py::str("y")] = ys[head];
            target[type_key] = scatter;
        }
    }
    if (!groups.empty()) {
        py::list positions;
        size_t n_traces = py::len(frames[0][data_key]);
        for (size_t k = 0; k < n_traces; ++k) positions.append(k);
        frames[n_frames - 1][py::str("traces")] = positions;
    }
    fig.attr("update")(py::arg("frames") = frames);
    return deliver(fig, save_html);
}

const char* const kFamily[] = {"scatter", "scatter_3d", "scatter_polar", "scatter_map", "line",
                               "line_3d", "line_map",   "area",          "bar",         "violin",
                               "box",     "ecdf",       "strip",         "histogram",   "pie",
                               "treemap", "sunburst"};

}  // namespace

void define_express_family(py::module_& m) {
    for (const char* name : kFamily) {
        FuncSpec s;
        s.name = name;
        s.has_doc = false;
        s.params = {arg("data_frame", Check::Any, "xlo.Array()"), arg("save_html"),
                    arg("kwargs", py::dict())};  // a default mapping of its own, never written
        const std::string fn_name = name;
        if (fn_name == "line") {
            def(m, s, [](Args& a) -> py::object {
                py::object options = a[2];
                py::object keys = options.attr("keys")();
                py::str trial("trial");
                bool animated = false;
                int has = PySequence_Contains(keys.ptr(), trial.ptr());
                if (has < 0) throw py::error_already_set();
                if (has) animated = truthy(options[trial]);
                py::dict kw = options_copy(options);
                if (animated) return animated_line(a[0], a[1], kw);
                if (PyDict_DelItem(kw.ptr(), trial.ptr()) < 0) PyErr_Clear();
                return deliver(plotly_express("line", a[0], kw), a[1]);
            });
        } else {
            def(m, s, [fn_name](Args& a) -> py::object {
                py::dict kw = options_copy(a[2]);
                return deliver(plotly_express(fn_name.c_str(), a[0], kw), a[1]);
            });
        }
    }
}

}  // namespace plotcells
