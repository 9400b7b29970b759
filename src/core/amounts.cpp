// The columns a chart draws by amount (the sizes of points and nodes, the values of
// slices, blocks, layers, flows, words, days and regions, the prices and volumes of
// candles): what they must hold, said before the chart library meets them.
#include <pybind11/pybind11.h>

#include "vcore/reasons.hpp"
#include "vcore/text.hpp"

#include <cmath>
#include <string>
#include <string_view>

namespace vcore {

bool drawn_number(py::handle v) { return !PyBool_Check(v.ptr()) && number_cell(v); }

py::object typed_number(py::handle v) {
    if (!PyUnicode_Check(v.ptr())) return {};
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(v.ptr(), &size);
    if (!text) {  // a lone surrogate: no number
        PyErr_Clear();
        return {};
    }
    std::string_view s(text, static_cast<size_t>(size));
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    // [+-] digits [. digits] [e [+-] digits], or [+-] . digits [...]: nothing else (no
    // nan, inf, separators of thousands or underscores)
    size_t i = 0, digits = 0;
    auto run = [&] {
        size_t n = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++n;
        return n;
    };
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    digits += run();
    if (i < s.size() && s[i] == '.') {
        ++i;
        digits += run();
    }
    if (digits == 0) return {};
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (run() == 0) return {};
    }
    if (i != s.size()) return {};
    const std::string spelled(s);
    const double d = PyOS_string_to_double(spelled.c_str(), nullptr, nullptr);
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return {};
    }
    if (!std::isfinite(d)) return {};
    return py::float_(d);
}

Py_ssize_t table_row(py::handle table, Py_ssize_t position) {
    PyObject* index = PyObject_GetAttrString(table.ptr(), "index");
    if (!index) {
        PyErr_Clear();
        return position;
    }
    py::object rows = py::reinterpret_steal<py::object>(index);
    PyObject* label = PySequence_GetItem(rows.ptr(), position);
    if (!label) {
        PyErr_Clear();
        return position;
    }
    py::object held = py::reinterpret_steal<py::object>(label);
    if (PyBool_Check(label) || !PyIndex_Check(label)) return position;
    const Py_ssize_t row = PyNumber_AsSsize_t(label, nullptr);
    if (row == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return position;
    }
    return row >= 0 ? row : position;
}

void require_single_column(py::handle table, const char* param, py::handle name) {
    // an empty name is an optional column left out, whatever empty headers the range has
    if (!PyUnicode_Check(name.ptr()) || PyUnicode_GET_LENGTH(name.ptr()) == 0) return;
    PyObject* cols = PyObject_GetAttrString(table.ptr(), "columns");
    if (!cols) {
        PyErr_Clear();
        return;
    }
    py::object columns = py::reinterpret_steal<py::object>(cols);
    py::list names = py::list(columns);  // a snapshot: the comparisons below may call into Python
    Py_ssize_t times = 0;
    for (py::handle c : names) {
        if (!PyUnicode_Check(c.ptr())) continue;
        if (PyUnicode_Compare(c.ptr(), name.ptr()) == 0) ++times;
        else if (PyErr_Occurred()) throw py::error_already_set();
    }
    if (times > 1)
        raise_reason(PyExc_ValueError,
                     "数据区域的表头里有 {} 个列名都是 {}，参数 {} 不知道要用哪一列：请把重复的列名改成不同的名字",
                     {py::int_(times), repr_of(name), py::str(param)});
}

namespace {

// The cells of the table's column `column`, given to `param`, as a list; an empty object
// when it is no name of the table (the chart's own lookup says so) or one that does not
// give one column. A name the header row holds twice is refused (require_single_column).
py::object column_cells(py::handle table, const char* param, py::handle column) {
    if (!PyUnicode_Check(column.ptr())) return {};
    PyObject* cols = PyObject_GetAttrString(table.ptr(), "columns");
    if (!cols) {
        PyErr_Clear();
        return {};
    }
    int in = PySequence_Contains(cols, column.ptr());
    Py_DECREF(cols);
    if (in != 1) {
        PyErr_Clear();
        return {};
    }
    require_single_column(table, param, column);
    py::object series = table[column];
    PyObject* tolist = PyObject_GetAttrString(series.ptr(), "tolist");
    if (!tolist) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return {};
    }
    py::object values = py::reinterpret_steal<py::object>(PyObject_CallNoArgs(tolist));
    Py_DECREF(tolist);
    if (!values) throw py::error_already_set();
    if (!PyList_Check(values.ptr())) return {};
    return values;
}

}  // namespace

void require_filled_column(PyObject* type, py::handle table, const char* param, py::handle column,
                           const char* need) {
    py::object values = column_cells(table, param, column);
    if (!values) return;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.ptr()); ++i) {
        py::object v = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(values.ptr(), i));
        const bool empty = blank_cell(v) || (PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) == 0);
        if (!empty) continue;
        const Py_ssize_t row = table_row(table, i);
        raise_at_cell(type, reason_text("参数 {}的{}是空的：{}，请填上名称", {column_argument(param, column), nth_cell(row),
                                                                               py::str(need)}),
                      param, column, row, v);
    }
}

namespace {

// A value as the list of a column's values shows it (TRUE and FALSE as the sheet shows them).
py::object listed_value(py::handle v) { return cell_shown(v, 20); }

}  // namespace

void require_number_column(PyObject* type, py::handle table, const char* param, py::handle column,
                           const NumberUse& use) {
    py::object values = column_cells(table, param, column);
    if (!values) return;
    py::list cells = py::reinterpret_borrow<py::list>(values);
    Py_ssize_t numbers = 0, words = 0, first_other = -1, first_word = -1, first_blank = -1, first_negative = -1;
    bool texts = false, truths = false, others = false, more = false;
    py::list shown;       // the first few values that are no numbers, each once
    py::object as_read;  // the cells with the numbers typed as text read as numbers (made at the first one)
    py::object zero = py::int_(0);
    constexpr Py_ssize_t kShown = 3;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(cells.ptr()); ++i) {
        py::object v = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(cells.ptr(), i));
        if (blank_cell(v)) {
            if (first_blank < 0) first_blank = i;
            continue;
        }
        py::object number = drawn_number(v) ? v : typed_number(v);
        if (number) {
            ++numbers;
            if (!number.is(v)) {
                if (!as_read) as_read = py::reinterpret_steal<py::object>(PyList_GetSlice(cells.ptr(), 0, PY_SSIZE_T_MAX));
                if (!as_read) throw py::error_already_set();
                if (PyList_SetItem(as_read.ptr(), i, number.release().ptr()) < 0) throw py::error_already_set();
            }
            if (use.negative_need && first_negative < 0) {
                py::object read = py::reinterpret_borrow<py::object>(PyList_GET_ITEM((as_read ? as_read : cells).ptr(), i));
                const int below = PyObject_RichCompareBool(read.ptr(), zero.ptr(), Py_LT);
                if (below < 0) throw py::error_already_set();
                if (below) first_negative = i;
            }
            continue;
        }
        if (first_other < 0) first_other = i;
        if (PyUnicode_Check(v.ptr()) || is_error_value(v)) {
            ++words;
            if (first_word < 0) first_word = i;
        }
        (PyUnicode_Check(v.ptr()) ? texts : PyBool_Check(v.ptr()) ? truths : others) = true;
        py::object value = listed_value(v);
        int seen = PySequence_Contains(shown.ptr(), value.ptr());
        if (seen < 0) throw py::error_already_set();
        if (seen) continue;
        if (PyList_GET_SIZE(shown.ptr()) < kShown) shown.append(value);
        else more = true;
    }
    auto refuse_cell = [&](Py_ssize_t i, const char* need) {
        py::object v = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(cells.ptr(), i));
        raise_cell_needs_number(type, param, column, table_row(table, i), v, need);
    };
    if (use.axis) {
        // a column of names or dates, or one of more names than numbers, is drawn along
        // the axis: only a yes or no among numbers, or a column of them, is refused; words
        // among more numbers are amounts with a mistake in them
        const bool amounts = numbers > words;
        if (amounts && first_word >= 0) refuse_cell(first_word, "");
        if (!amounts && (texts || others || !truths)) return;
        if (amounts && others) return;  // dates among the numbers: left to the chart
    }
    if (first_other < 0) {
        if (use.blank_need && first_blank >= 0) refuse_cell(first_blank, use.blank_need);
        if (first_negative >= 0) {
            const Py_ssize_t row = table_row(table, first_negative);
            py::object v = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(cells.ptr(), first_negative));
            raise_at_cell(type,
                          reason_text("参数 {}的{} {} 小于 0：{}，请改成 0 或正数",
                                      {column_argument(param, column), nth_cell(row), cell_shown(v), py::str(use.negative_need)}),
                          param, column, row, v);
        }
        if (as_read && PyObject_SetItem(table.ptr(), column.ptr(), as_read.ptr()) < 0) throw py::error_already_set();
        return;
    }
    if (numbers > 0) refuse_cell(first_other, "");  // numbers with another value among them: that cell is named
    // not one number: the column is the wrong one
    const char* kind = texts && !truths && !others   ? "是文本"
                       : truths && !texts && !others ? "是真假值"
                                                     : "没有数字";
    PyObject* joined = PyUnicode_Join(py::str("、").ptr(), shown.ptr());
    if (!joined) throw py::error_already_set();
    py::str listed = py::reinterpret_steal<py::str>(joined);
    raise_reason(type, "参数 {}要用数字{}，但这一列{}（{}{}）：请把参数 {} 改成数值列的列名{}",
                 {column_argument(param, column), py::str(use.what), py::str(kind), listed, py::str(more ? "等" : ""),
                  py::str(param), py::str(use.optional ? "，或留空" : "")});
}

}  // namespace vcore
