// xLookup: find a key in a lookup range and answer the element at the same position of
// a result range, by equality or as the next larger / next smaller element.
//
// Cells keep their own kinds: numbers compare with numbers as numbers, texts with texts,
// truth values with truth values; a cell of another kind never equals the key and is
// passed over when looking for the next larger or smaller element. With match mode 1 or
// -1 an exact match is found first; with no element beyond the key on either side the
// missing value is answered.
#include <algorithm>
#include <string>
#include <vector>

#include "matchcells.hpp"
#include "vcore/runtime.hpp"

namespace matchcells {
namespace {

enum class Kind { Number = 0, Text = 1, Bool = 2, Other = 3, Empty = 4 };

Kind kind_of(PyObject* v) {
    if (v == Py_None) return Kind::Empty;
    if (PyBool_Check(v)) return Kind::Bool;
    if (PyFloat_Check(v) || PyLong_Check(v)) return Kind::Number;
    if (PyUnicode_Check(v)) return Kind::Text;
    return Kind::Other;
}

struct Cell {
    PyObject* v;  // borrowed from the flattened list
    Kind kind;
};

// -1, 0, 1; `comparable` false when the two cannot be ordered against each other.
int compare(const Cell& a, const Cell& b, bool& comparable) {
    comparable = false;
    if (a.kind != b.kind || a.kind == Kind::Empty) return 0;
    if (a.kind == Kind::Number && PyFloat_CheckExact(a.v) && PyFloat_CheckExact(b.v)) {
        double x = PyFloat_AS_DOUBLE(a.v), y = PyFloat_AS_DOUBLE(b.v);
        if (x != x || y != y) return 0;
        comparable = true;
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    if (a.kind == Kind::Text) {
        comparable = true;
        int c = PyUnicode_Compare(a.v, b.v);
        if (c == -1 && PyErr_Occurred()) throw py::error_already_set();
        return c;
    }
    if (a.kind == Kind::Other && Py_TYPE(a.v) != Py_TYPE(b.v)) return 0;
    int lt = PyObject_RichCompareBool(a.v, b.v, Py_LT);
    if (lt < 0) throw py::error_already_set();
    if (lt) {
        comparable = true;
        return -1;
    }
    int gt = PyObject_RichCompareBool(a.v, b.v, Py_GT);
    if (gt < 0) throw py::error_already_set();
    if (gt) {
        comparable = true;
        return 1;
    }
    int eq = PyObject_RichCompareBool(a.v, b.v, Py_EQ);
    if (eq < 0) throw py::error_already_set();
    comparable = eq == 1;
    return 0;
}

bool is_sequence_value(PyObject* v) { return PyList_Check(v) || PyTuple_Check(v); }

void flatten_into(PyObject* seq, py::list& out) {
    PyObject* fast = PySequence_Fast(seq, "a range must be a sequence");
    if (!fast) throw py::error_already_set();
    py::object hold = py::reinterpret_steal<py::object>(fast);
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
    PyObject** items = PySequence_Fast_ITEMS(fast);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (is_sequence_value(items[i]))
            flatten_into(items[i], out);
        else if (PyList_Append(out.ptr(), items[i]) < 0)
            throw py::error_already_set();
    }
}

// A range as one flat list of its cells, row by row. Arrays give their cells as plain
// values; anything without a length fails as len() does.
py::list flat(py::handle range) {
    py::object r = py::reinterpret_borrow<py::object>(range);
    if (!is_sequence_value(r.ptr()) && py::hasattr(r, "tolist") && py::hasattr(r, "ndim")) {
        r = r.attr("tolist")();
        if (!is_sequence_value(r.ptr())) r = py::make_tuple(r);  // a 0-dimensional array
    }
    if (PyObject_Length(r.ptr()) < 0) throw py::error_already_set();
    py::list out;
    if (PyUnicode_Check(r.ptr()) || PyBytes_Check(r.ptr()) || !PySequence_Check(r.ptr())) {
        // a text or a sized value that is no sequence of cells
        PyObject* l = PySequence_List(r.ptr());
        if (!l) throw py::error_already_set();
        return py::reinterpret_steal<py::list>(l);
    }
    flatten_into(r.ptr(), out);
    return out;
}

bool equals_number(py::handle v, long x) {
    py::int_ n(x);
    int r = PyObject_RichCompareBool(v.ptr(), n.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object item(const py::list& l, size_t i) {
    return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(l.ptr(), static_cast<Py_ssize_t>(i)));
}

py::object lookup(vcore::Args& a) {
    py::list keys = flat(a[1]);
    py::list results = flat(a[2]);
    const size_t n = static_cast<size_t>(PyList_GET_SIZE(keys.ptr()));
    if (n != static_cast<size_t>(PyList_GET_SIZE(results.ptr())))
        return vcore::import("xloil").attr("CellError").attr("NA");

    std::vector<Cell> cells(n);
    for (size_t i = 0; i < n; ++i) {
        PyObject* v = PyList_GET_ITEM(keys.ptr(), static_cast<Py_ssize_t>(i));
        cells[i] = {v, kind_of(v)};
    }
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;

    if (equals_number(a[5], 2)) {
        // ascending: numbers, texts, truth values, other values, empty cells
        std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
            const Cell &cx = cells[x], &cy = cells[y];
            if (cx.kind != cy.kind) return cx.kind < cy.kind;
            bool comparable;
            return compare(cx, cy, comparable) < 0 && comparable;
        });
    }

    const Cell key{a[0].ptr(), kind_of(a[0].ptr())};
    const int mode = equals_number(a[4], 1) ? 1 : (equals_number(a[4], -1) ? -1 : 0);

    // exact match first, in every mode: the first equal element
    for (size_t p = 0; p < n; ++p) {
        bool comparable;
        int c = compare(cells[order[p]], key, comparable);
        if (comparable && c == 0) return item(results, order[p]);
    }
    if (mode == 0) return a[3];

    // next larger (first of the least elements above the key) or next smaller (last of
    // the greatest elements below it); on an ascending range the neighbour of the key
    long best = -1;
    for (size_t p = 0; p < n; ++p) {
        const Cell& c = cells[order[p]];
        bool comparable;
        int side = compare(c, key, comparable);
        if (!comparable || side == 0 || side != mode) continue;
        if (best < 0) {
            best = static_cast<long>(p);
            continue;
        }
        int vs = compare(c, cells[order[best]], comparable);
        if (!comparable) continue;
        if (mode == 1 ? vs < 0 : vs >= 0) best = static_cast<long>(p);
    }
    if (best < 0) return a[3];
    return item(results, order[best]);
}

}  // namespace

py::object x_lookup(vcore::Args& a) {
    try {
        return lookup(a);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        std::string text = py::str(e.value());
        py::print(py::str("Error evaluating XLOOKUP function: " + text));
        return vcore::import("xloil").attr("CellError").attr("NA");
    }
}

}  // namespace matchcells
