// The columns a chart draws by amount (the sizes of points and nodes, the values of
// slices, blocks, layers, flows, words, days and regions, the prices and volumes of
// candles): what they must hold, said before the chart library meets them.
#include <pybind11/pybind11.h>

#include "vcore/reasons.hpp"
#include "vcore/text.hpp"

namespace vcore {

bool drawn_number(py::handle v) { return !PyBool_Check(v.ptr()) && number_cell(v); }

namespace {

// A value as the list of a column's values shows it (TRUE and FALSE as the sheet shows them).
py::object listed_value(py::handle v) { return cell_shown(v, 20); }

}  // namespace

void require_number_column(PyObject* type, py::handle table, const char* param, py::handle column,
                           const NumberUse& use) {
    if (!PyUnicode_Check(column.ptr())) return;
    PyObject* cols = PyObject_GetAttrString(table.ptr(), "columns");
    if (!cols) {
        PyErr_Clear();
        return;
    }
    int in = PySequence_Contains(cols, column.ptr());
    Py_DECREF(cols);
    if (in != 1) {
        PyErr_Clear();
        return;  // no such column: the chart's own lookup says so
    }
    // the column's cells; a name the table holds more than once gives no one column, and
    // is left to the chart
    py::object series = table[column];
    py::object tolist = py::reinterpret_steal<py::object>(PyObject_GetAttrString(series.ptr(), "tolist"));
    if (!tolist) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return;
    }
    py::object values = tolist();
    if (!PyList_Check(values.ptr())) return;
    py::list cells = py::reinterpret_borrow<py::list>(values);
    Py_ssize_t numbers = 0, first_other = -1, first_blank = -1;
    bool texts = false, truths = false, others = false, more = false;
    py::list shown;  // the first few values that are no numbers, each once
    constexpr Py_ssize_t kShown = 3;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(cells.ptr()); ++i) {
        py::object v = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(cells.ptr(), i));
        if (blank_cell(v)) {
            if (first_blank < 0) first_blank = i;
            continue;
        }
        if (drawn_number(v)) {
            ++numbers;
            continue;
        }
        if (first_other < 0) first_other = i;
        (PyUnicode_Check(v.ptr()) ? texts : PyBool_Check(v.ptr()) ? truths : others) = true;
        py::object value = listed_value(v);
        int seen = PySequence_Contains(shown.ptr(), value.ptr());
        if (seen < 0) throw py::error_already_set();
        if (seen) continue;
        if (PyList_GET_SIZE(shown.ptr()) < kShown) shown.append(value);
        else more = true;
    }
    // a column of names, dates or anything else the chart may draw along its axis: only a
    // yes or no among numbers, or a column of them, is refused
    if (use.axis && (texts || others || !truths)) return;
    if (first_other < 0) {
        if (use.blank_need && first_blank >= 0)
            raise_cell_needs_number(type, param, column, first_blank, py::none(), use.blank_need);
        return;
    }
    if (numbers > 0) {  // numbers with another value among them: that cell is named
        py::object v = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(cells.ptr(), first_other));
        raise_cell_needs_number(type, param, column, first_other, v, "");
    }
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
