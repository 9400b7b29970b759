#include "vcore/cells.hpp"

#include <pybind11/numpy.h>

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

namespace {

// The base of an array, borrowed (kept alive by the array), or nullptr.
PyObject* base_of(PyObject* array) {
    static PyObject* name = PyUnicode_InternFromString("base");  // kept for the process
    PyObject* base = nullptr;
    if (_PyObject_LookupAttr(array, name, &base) < 0) throw py::error_already_set();
    if (!base) return nullptr;
    Py_DECREF(base);  // the array holds it
    return base == Py_None ? nullptr : base;
}

bool marked(PyObject* owner) {
    static PyObject* dtype_name = PyUnicode_InternFromString("dtype");
    static PyObject* metadata_name = PyUnicode_InternFromString("metadata");
    PyObject* dtype = nullptr;
    if (_PyObject_LookupAttr(owner, dtype_name, &dtype) < 0) throw py::error_already_set();
    if (!dtype) return false;
    py::object hold_dtype = py::reinterpret_steal<py::object>(dtype);
    PyObject* meta = nullptr;
    if (_PyObject_LookupAttr(dtype, metadata_name, &meta) < 0) throw py::error_already_set();
    if (!meta) return false;
    py::object hold_meta = py::reinterpret_steal<py::object>(meta);
    // numpy shows the metadata dict through a read-only proxy
    if (!PyDict_CheckExact(meta) && !PyObject_TypeCheck(meta, &PyDictProxy_Type)) return false;
    static PyObject* key = PyUnicode_InternFromString(kSealedMark);
    PyObject* v = PyObject_GetItem(meta, key);
    if (!v) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(v);
    return v == Py_True;
}

}  // namespace

PyObject* sealed_owner(PyObject* range, const ObjectArray& a) {
    if (!a.ok || !a.view.readonly) return nullptr;
    static PyObject* nd = nullptr;  // numpy's array type, kept for the process
    if (!nd) {
        PyObject* numpy = PyImport_ImportModule("numpy");
        if (!numpy) throw py::error_already_set();
        nd = PyObject_GetAttrString(numpy, "ndarray");
        Py_DECREF(numpy);
        if (!nd) throw py::error_already_set();
    }
    if (Py_TYPE(range) != reinterpret_cast<PyTypeObject*>(nd)) return nullptr;
    PyObject* owner = base_of(range);
    if (!owner) owner = range;
    else if (Py_TYPE(owner) != reinterpret_cast<PyTypeObject*>(nd) || base_of(owner)) return nullptr;
    if (!marked(owner) || !still_sealed(owner)) return nullptr;
    return owner;
}

bool still_sealed(PyObject* owner) {
    auto& api = py::detail::npy_api::get();
    if (!api.PyArray_Check_(owner)) return false;
    return (py::detail::array_proxy(owner)->flags & py::detail::npy_api::NPY_ARRAY_WRITEABLE_) == 0;
}

bool unchanged_sealed(PyObject* range, const ArrayLayout& layout, PyObject* owner) {
    auto& api = py::detail::npy_api::get();
    if (Py_TYPE(range) != api.PyArray_Type_) return false;
    const auto* a = py::detail::array_proxy(range);
    if ((a->flags & py::detail::npy_api::NPY_ARRAY_WRITEABLE_) || a->data != layout.buf || a->nd != layout.ndim)
        return false;
    for (int d = 0; d < layout.ndim; ++d)
        if (a->dimensions[d] != layout.shape[d] || a->strides[d] != layout.strides[d]) return false;
    return still_sealed(owner);
}

}  // namespace vcore
