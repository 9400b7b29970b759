// Walking the cells of a range given as nested lists and tuples, safely: without
// recursion, with a nesting limit (a list that contains itself is refused, not followed
// for ever), and with every container and cell held by a reference of our own, so a
// cell whose conversion or comparison calls back into Python and changes the lists
// never makes us read freed memory.
#pragma once
#include <pybind11/pybind11.h>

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

// The number of cells of a nested range, with the same limit; no Python code runs.
Py_ssize_t count_cells(py::handle range);
// The cell at flat position `at` of a nested range (IndexError past the end).
py::object cell_at(py::handle range, Py_ssize_t at);

}  // namespace vcore
