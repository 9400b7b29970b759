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

#include "vcore/text.hpp"
#include "matchcells.hpp"
#include "vcore/cells.hpp"
#include "vcore/runtime.hpp"

namespace matchcells {
namespace {

enum class Kind { Number = 0, Text = 1, Bool = 2, Other = 3, Empty = 4 };

// Real numbers of other types (numpy's integers and floats, fractions) are numbers too.
bool is_other_real(PyObject* v) {
    static PyObject* real = nullptr;  // set once under the GIL, kept for the life of the process
    if (!real) {
        PyObject* numbers = PyImport_ImportModule("numbers");
        if (!numbers) throw py::error_already_set();
        PyObject* r = PyObject_GetAttrString(numbers, "Real");
        Py_DECREF(numbers);
        if (!r) throw py::error_already_set();
        if (real) Py_DECREF(r);  // set meanwhile by another thread
        else real = r;
    }
    int r = PyObject_IsInstance(v, real);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

Kind kind_of(PyObject* v) {
    if (v == Py_None) return Kind::Empty;
    if (PyBool_Check(v)) return Kind::Bool;
    if (PyFloat_Check(v) || PyLong_Check(v)) return Kind::Number;
    if (PyUnicode_Check(v)) return Kind::Text;
    if (is_other_real(v)) return Kind::Number;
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


// The cells of a range, row by row, each held by a reference of its own.
struct Flat {
    std::vector<PyObject*> items;
    Flat() {
        // the buffer of the previous call is reused (no fresh pages for a large range)
        if (!spare().empty() || spare().capacity()) items.swap(spare());
        items.clear();
    }
    Flat(const Flat&) = delete;
    Flat& operator=(const Flat&) = delete;
    ~Flat() {
        std::vector<PyObject*> held;
        held.swap(items);
        for (PyObject* o : held) Py_DECREF(o);  // may run finalisers that call back in
        held.clear();
        if (held.capacity() > spare().capacity()) spare().swap(held);
    }
    static std::vector<PyObject*>& spare() {
        static thread_local std::vector<PyObject*> buffer;
        return buffer;
    }
    void add(PyObject* o) {
        Py_INCREF(o);
        items.push_back(o);
    }
};

void flat(py::handle range, Flat& out);
// A result range: its cells are only counted, and the answer is read by position.
struct LazyRange {
    py::object seq;  // list or tuple of rows or cells
    Py_ssize_t size = 0;
    explicit LazyRange(py::handle range) {
        py::object r = py::reinterpret_borrow<py::object>(range);
        if (vcore::is_row(r.ptr())) {
            seq = r;
            size = vcore::count_cells(r);
            return;
        }
        Flat f;
        flat(r, f);
        py::list l;
        for (PyObject* o : f.items) l.append(o);
        seq = l;
        size = PyList_GET_SIZE(l.ptr());
    }
    py::object at(size_t i) const {
        return vcore::cell_at(seq, static_cast<Py_ssize_t>(i));
    }
};

// A range as one flat run of its cells, row by row. Arrays give their cells as plain
// values; anything without a length fails as len() does.
void flat(py::handle range, Flat& out) {
    py::object r = py::reinterpret_borrow<py::object>(range);
    if (!vcore::is_row(r.ptr()) && py::hasattr(r, "tolist") && py::hasattr(r, "ndim")) {
        r = r.attr("tolist")();
        if (!vcore::is_row(r.ptr())) r = py::make_tuple(r);  // a 0-dimensional array
    }
    Py_ssize_t len = PyObject_Length(r.ptr());
    if (len < 0) throw py::error_already_set();
    out.items.reserve(static_cast<size_t>(len));
    if (PyUnicode_Check(r.ptr()) || PyBytes_Check(r.ptr()) || !PySequence_Check(r.ptr())) {
        // a text or a sized value that is no sequence of cells
        PyObject* l = PySequence_List(r.ptr());
        if (!l) throw py::error_already_set();
        py::object hold = py::reinterpret_steal<py::object>(l);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(l); ++i) out.add(PyList_GET_ITEM(l, i));
        return;
    }
    vcore::for_each_cell(r, [&](py::handle v) { out.add(v.ptr()); });
}

bool equals_number(py::handle v, long x) {
    py::int_ n(x);
    int r = PyObject_RichCompareBool(v.ptr(), n.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object item(const LazyRange& l, size_t i) { return l.at(i); }

py::object lookup(vcore::Args& a) {
    Flat keys;
    flat(a[1], keys);
    LazyRange results(a[2]);
    const size_t n = keys.items.size();
    if (static_cast<Py_ssize_t>(n) != results.size) return vcore::import("xloil").attr("CellError").attr("NA");

    // positions in search order: range order, or ascending lookup values for mode 2
    std::vector<size_t> order;
    const bool sorted = equals_number(a[5], 2);
    if (sorted) {
        order.resize(n);
        for (size_t i = 0; i < n; ++i) order[i] = i;
        std::vector<Cell> cells(n);
        for (size_t i = 0; i < n; ++i) cells[i] = {keys.items[i], kind_of(keys.items[i])};
        // ascending: numbers, texts, truth values, other values, empty cells
        std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
            const Cell &cx = cells[x], &cy = cells[y];
            if (cx.kind != cy.kind) return cx.kind < cy.kind;
            bool comparable;
            return compare(cx, cy, comparable) < 0 && comparable;
        });
    }
    auto pos = [&](size_t p) { return sorted ? order[p] : p; };
    auto cell = [&](size_t p) {
        PyObject* v = keys.items[pos(p)];
        return Cell{v, kind_of(v)};
    };

    const Cell key{a[0].ptr(), kind_of(a[0].ptr())};
    const int mode = equals_number(a[4], 1) ? 1 : (equals_number(a[4], -1) ? -1 : 0);

    // exact match first, in every mode: the first equal element
    if (key.kind == Kind::Number && PyFloat_CheckExact(key.v) && !sorted) {
        const double k = PyFloat_AS_DOUBLE(key.v);
        for (size_t p = 0; p < n; ++p) {
            PyObject* v = keys.items[p];
            if (PyFloat_CheckExact(v)) {
                if (PyFloat_AS_DOUBLE(v) == k) return item(results, p);
                continue;
            }
            bool comparable;
            int c = compare(cell(p), key, comparable);
            if (comparable && c == 0) return item(results, p);
        }
    } else {
        for (size_t p = 0; p < n; ++p) {
            bool comparable;
            int c = compare(cell(p), key, comparable);
            if (comparable && c == 0) return item(results, pos(p));
        }
    }
    if (mode == 0) return a[3];

    // next larger (first of the least elements above the key) or next smaller (last of
    // the greatest elements below it); on an ascending range the neighbour of the key
    long best = -1;
    for (size_t p = 0; p < n; ++p) {
        const Cell c = cell(p);
        bool comparable;
        int side = compare(c, key, comparable);
        if (!comparable || side == 0 || side != mode) continue;
        if (best < 0) {
            best = static_cast<long>(p);
            continue;
        }
        int vs = compare(c, cell(static_cast<size_t>(best)), comparable);
        if (!comparable) continue;
        if (mode == 1 ? vs < 0 : vs >= 0) best = static_cast<long>(p);
    }
    if (best < 0) return a[3];
    return item(results, pos(static_cast<size_t>(best)));
}

}  // namespace

py::object x_lookup(vcore::Args& a) {
    try {
        return lookup(a);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        vcore::print_text(vcore::concat({py::str("Error evaluating XLOOKUP function: "), e.value()}));
        return vcore::import("xloil").attr("CellError").attr("NA");
    }
}

}  // namespace matchcells
