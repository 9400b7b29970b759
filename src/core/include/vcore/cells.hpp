// Walking the cells of a range given as nested lists and tuples, safely: without
// recursion, with a nesting limit (a list that contains itself is refused, not followed
// for ever), and with every container and cell held by a reference of our own, so a
// cell whose conversion or comparison calls back into Python and changes the lists
// never makes us read freed memory.
#pragma once
#include <pybind11/pybind11.h>

#include <cstring>
#include <vector>

namespace vcore {
namespace py = pybind11;

// Deepest nesting of lists a range may have (a worksheet range has two levels).
constexpr int kMaxNesting = 100;

// ValueError: the range is nested deeper than kMaxNesting (or holds itself).
[[noreturn]] void raise_too_deep();

// Lists and tuples are rows; anything else is a cell.
inline bool is_row(PyObject* v) { return PyList_Check(v) || PyTuple_Check(v); }

// A list or tuple as a tuple of owned references (a tuple is taken as it is: it cannot
// change); other sequences through the runtime.
py::tuple snapshot(py::handle seq);

// Call visit(cell) for every cell of `range` (a list or tuple, nested at will), row by
// row. `visit` takes a py::handle that stays valid for the call (its reference is held
// here), and may run any Python code.
template <class Visit>
void for_each_cell(py::handle range, Visit&& visit) {
    struct Frame {
        py::tuple items;
        Py_ssize_t next;
    };
    std::vector<Frame> stack;
    stack.push_back({snapshot(range), 0});
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next >= PyTuple_GET_SIZE(top.items.ptr())) {
            stack.pop_back();
            continue;
        }
        py::handle v = PyTuple_GET_ITEM(top.items.ptr(), top.next++);
        if (is_row(v.ptr())) {
            if (stack.size() >= static_cast<size_t>(kMaxNesting)) raise_too_deep();
            stack.push_back({snapshot(v), 0});  // `top` is not used after this
            continue;
        }
        visit(v);
    }
}

// Walk the cells of a nested list or tuple in place, with the same limit, calling
// stop(cell) until it answers true; returns that cell (borrowed), or nullptr. No
// Python code may run meanwhile (`stop` must not call back), so the lists are read
// without holding their items.
template <class Stop>
PyObject* walk_in_place(PyObject* range, Stop&& stop) {
    struct Frame {
        PyObject* seq;
        Py_ssize_t next;
    };
    auto size_of = [](PyObject* s) { return PyList_Check(s) ? PyList_GET_SIZE(s) : PyTuple_GET_SIZE(s); };
    auto item_of = [](PyObject* s, Py_ssize_t i) {
        return PyList_Check(s) ? PyList_GET_ITEM(s, i) : PyTuple_GET_ITEM(s, i);
    };
    std::vector<Frame> stack{{range, 0}};
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next >= size_of(top.seq)) {
            stack.pop_back();
            continue;
        }
        PyObject* v = item_of(top.seq, top.next++);
        if (is_row(v)) {
            if (stack.size() >= static_cast<size_t>(kMaxNesting)) raise_too_deep();
            stack.push_back({v, 0});
        } else if (stop(v)) {
            return v;
        }
    }
    return nullptr;
}

// A numpy object array (one or two dimensions) read in place through the buffer
// protocol: its cells row by row, without a list made of them. Reading runs no Python
// code. `ok` is false for anything else (lists, arrays of numbers, texts).
struct ObjectArray {
    Py_buffer view{};
    bool ok = false;
    explicit ObjectArray(PyObject* o) {
        if (is_row(o) || PyUnicode_Check(o) || PyBytes_Check(o) || !PyObject_CheckBuffer(o)) return;
        if (PyObject_GetBuffer(o, &view, PyBUF_RECORDS_RO) < 0) {
            PyErr_Clear();  // not readable as a buffer of cells: read the other way
            return;
        }
        ok = view.format && view.format[0] == 'O' && view.format[1] == '\0' &&
             view.itemsize == static_cast<Py_ssize_t>(sizeof(PyObject*)) && (view.ndim == 1 || view.ndim == 2) &&
             view.strides != nullptr;
        if (!ok) PyBuffer_Release(&view);
    }
    ObjectArray(const ObjectArray&) = delete;
    ObjectArray& operator=(const ObjectArray&) = delete;
    ~ObjectArray() {
        if (ok) PyBuffer_Release(&view);
    }
    Py_ssize_t height() const { return view.shape[0]; }
    Py_ssize_t width() const { return view.ndim == 2 ? view.shape[1] : 1; }
    Py_ssize_t size() const { return view.ndim == 2 ? view.shape[0] * view.shape[1] : view.shape[0]; }
    // The cell at row i, column j, borrowed; an unset slot reads as None.
    PyObject* at(Py_ssize_t i, Py_ssize_t j) const {
        const char* p = static_cast<const char*>(view.buf) + i * view.strides[0];
        if (view.ndim == 2) p += j * view.strides[1];
        PyObject* v;
        std::memcpy(&v, p, sizeof v);
        return v ? v : Py_None;
    }
    // The cell at flat position k (row by row).
    PyObject* at(Py_ssize_t k) const { return view.ndim == 2 ? at(k / view.shape[1], k % view.shape[1]) : at(k, 0); }
};

// The cell buffer and shape of an object array, as something worked out from the array
// keeps them to recognise it unchanged.
struct ArrayLayout {
    const void* buf = nullptr;
    int ndim = 0;
    Py_ssize_t shape[2] = {0, 0}, strides[2] = {0, 0};
    ArrayLayout() = default;
    explicit ArrayLayout(const ObjectArray& a) : buf(a.view.buf), ndim(a.view.ndim) {
        for (int d = 0; d < ndim; ++d) {
            shape[d] = a.view.shape[d];
            strides[d] = a.view.strides[d];
        }
    }
    bool same(const ObjectArray& a) const {
        if (!a.ok || a.view.buf != buf || a.view.ndim != ndim) return false;
        for (int d = 0; d < ndim; ++d)
            if (a.view.shape[d] != shape[d] || a.view.strides[d] != strides[d]) return false;
        return true;
    }
};

// A range the host handed as it keeps it: a read-only object array (or a view of one)
// whose cells belong to an array the host made read-only at birth, before anything could
// take a view of it that can write, and sealed so (seal_owner). numpy cannot tell of any
// other read-only array (a copy of a sealed one included) whether a view that can write
// was taken before, so only these are taken as unchanged while they stay read-only with
// the same layout: what was worked out from them may be kept, checked at a cost that does
// not grow with the range. The owner is answered borrowed (it is the range itself, or its
// base); nullptr for any other range.
PyObject* sealed_owner(PyObject* range, const ObjectArray& a);
// The host's word that `owner` (an array of numpy's own type that owns its cells) was
// made read-only at birth: it counts as sealed for as long as it lives. TypeError for
// another object.
void seal_owner(PyObject* owner);
inline bool host_array(PyObject* range, const ObjectArray& a) { return sealed_owner(range, a) != nullptr; }
// Whether the owner of a sealed range is still read-only (a check done on every use of
// what was kept: code that turned the owner's writing back on sees its cells read anew).
bool still_sealed(PyObject* owner);
// Whether `range` is, at a glance, still what was kept of it: an array of numpy's own
// type, read-only, with the same cells (`layout`), its owner read-only. Read from the
// array's fields, without asking for its buffer: the check of every call that finds a
// kept range.
bool unchanged_sealed(PyObject* range, const ArrayLayout& layout, PyObject* owner);

// The number of cells of a nested range, with the same limit; no Python code runs.
Py_ssize_t count_cells(py::handle range);
// The cell at flat position `at` of a nested range (IndexError past the end).
py::object cell_at(py::handle range, Py_ssize_t at);

}  // namespace vcore
