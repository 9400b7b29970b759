#include "vcore/cells.hpp"

#include <string>

namespace vcore {

void raise_too_deep() {
    const std::string text = "区域的列表嵌套超过 " + std::to_string(kMaxNesting) + " 层（或列表包含它自身）";
    PyErr_SetString(PyExc_ValueError, text.c_str());
    throw py::error_already_set();
}

py::tuple snapshot(py::handle seq) {
    PyObject* o = seq.ptr();
    if (PyTuple_CheckExact(o)) return py::reinterpret_borrow<py::tuple>(seq);
    PyObject* t = PyList_Check(o) ? PyList_AsTuple(o) : PySequence_Tuple(o);
    if (!t) throw py::error_already_set();
    return py::reinterpret_steal<py::tuple>(t);
}

Py_ssize_t count_cells(py::handle range) {
    if (!is_row(range.ptr())) return 1;
    Py_ssize_t n = 0;
    walk_in_place(range.ptr(), [&](PyObject*) {
        ++n;
        return false;
    });
    return n;
}

py::object cell_at(py::handle range, Py_ssize_t at) {
    PyObject* v = nullptr;
    if (!is_row(range.ptr()))
        v = at == 0 ? range.ptr() : nullptr;
    else if (at >= 0)
        v = walk_in_place(range.ptr(), [&](PyObject*) { return at-- == 0; });
    if (!v) {
        PyErr_SetString(PyExc_IndexError, "index out of range");
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

bool host_array(PyObject* range, const ObjectArray& a) {
    if (!a.ok || !a.view.readonly) return false;
    static PyObject* base_name = PyUnicode_InternFromString("base");  // kept for the process
    PyObject* base = nullptr;
    if (_PyObject_LookupAttr(range, base_name, &base) < 0) throw py::error_already_set();
    const bool owns = base == nullptr || base == Py_None;
    Py_XDECREF(base);
    return owns;
}

}  // namespace vcore
