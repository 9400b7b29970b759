#include "vcore/cells.hpp"
#include "vcore/runtime.hpp"

#include <pybind11/numpy.h>

#include <string>
#include <unordered_map>
#include <unordered_set>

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

// The owners the host sealed (seal_owner), one set for every module of the package: it
// lives in the interpreter's own dict, made by the first module that asks for it. An
// owner is not held: a weak reference to it takes it out of the set when it dies, before
// its address can be given to another object, so a copy of a sealed array, or a later
// array at the same address, is never taken for one the host sealed.
struct SealedOwners {
    std::unordered_set<PyObject*> owners;
    std::unordered_map<PyObject*, PyObject*> refs;  // weak reference (held) -> its owner
    PyObject* forget = nullptr;                     // the references' callback (held)
    // references whose owner died, released at the next seal: a callback may not
    // release the reference it is called with
    std::vector<PyObject*> spent;
};

PyObject* forget_owner(PyObject*, PyObject* ref);

PyMethodDef forget_def = {"forget_sealed", forget_owner, METH_O, nullptr};

SealedOwners& sealed_owners() {
    static SealedOwners* set = nullptr;  // owners may die at exit: the set is never freed
    if (!set)
        set = static_cast<SealedOwners*>(interpreter_shared("vantorpy.sealed_owners", []() -> void* {
            auto* made = new SealedOwners();
            made->forget = PyCFunction_New(&forget_def, nullptr);
            if (made->forget) return made;
            delete made;
            return nullptr;
        }));
    return *set;
}

PyObject* forget_owner(PyObject*, PyObject* ref) {
    SealedOwners& s = sealed_owners();
    auto it = s.refs.find(ref);
    if (it != s.refs.end()) {
        s.owners.erase(it->second);
        s.refs.erase(it);
        s.spent.push_back(ref);
    }
    Py_RETURN_NONE;
}

bool registered(PyObject* owner) {
    SealedOwners& s = sealed_owners();
    return s.owners.count(owner) != 0;
}

}  // namespace

PyObject* sealed_owner(PyObject* range, const ObjectArray& a) {
    if (!a.ok || !a.view.readonly) return nullptr;
    static PyObject* nd = nullptr;  // numpy's array type, kept for the process
    if (!nd) {
        PyObject* numpy = vcore::import_module("numpy");
        if (!numpy) throw py::error_already_set();
        nd = PyObject_GetAttrString(numpy, "ndarray");
        Py_DECREF(numpy);
        if (!nd) throw py::error_already_set();
    }
    if (Py_TYPE(range) != reinterpret_cast<PyTypeObject*>(nd)) return nullptr;
    PyObject* owner = base_of(range);
    if (!owner) owner = range;
    else if (Py_TYPE(owner) != reinterpret_cast<PyTypeObject*>(nd) || base_of(owner)) return nullptr;
    if (!registered(owner) || !still_sealed(owner)) return nullptr;
    return owner;
}

void seal_owner(PyObject* owner) {
    auto& api = py::detail::npy_api::get();
    if (Py_TYPE(owner) != api.PyArray_Type_ || base_of(owner) || !still_sealed(owner)) {
        PyErr_SetString(PyExc_TypeError, "seal(): only a read-only numpy array that owns its cells can be sealed");
        throw py::error_already_set();
    }
    SealedOwners& s = sealed_owners();
    std::vector<PyObject*> spent;
    spent.swap(s.spent);
    for (PyObject* ref : spent) Py_DECREF(ref);  // a dead weak reference: no code runs
    if (s.owners.count(owner)) return;
    PyObject* ref = PyWeakref_NewRef(owner, s.forget);
    if (!ref) throw py::error_already_set();
    s.refs.emplace(ref, owner);
    s.owners.insert(owner);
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
