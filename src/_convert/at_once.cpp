// at_once: the function the host calls for a one-cell formula that is called once per
// cell. When every argument is given (none empty: a default may take an empty one's
// place), the count is one the formula takes and each text argument already is a text,
// the converters would change nothing: the target is called at once with the host's
// arguments. Any other call goes to the entry script's converting path, `call(args)`.
// Attributes (name, help, the target) are kept in the object's own dictionary.
#include "at_once.hpp"

#include <vector>

namespace {

struct AtOnce {
    PyObject_HEAD
    PyObject* target;
    PyObject* call;
    PyObject* dict;
    vectorcallfunc vectorcall;
    Py_ssize_t required;
    Py_ssize_t count;
    unsigned long long texts;  // bit i: argument i must be a text
};

PyObject* at_once_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<AtOnce*>(self);
    const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    if (kwnames && PyTuple_GET_SIZE(kwnames)) {
        PyErr_SetString(PyExc_TypeError, "a worksheet function takes no keyword arguments");
        return nullptr;
    }
    bool direct = n >= f->required && n <= f->count;
    for (Py_ssize_t i = 0; direct && i < n; ++i) {
        PyObject* a = args[i];
        direct = a != Py_None && (!((f->texts >> i) & 1) || PyUnicode_CheckExact(a));
    }
    if (direct) return PyObject_Vectorcall(f->target, args, static_cast<size_t>(n), nullptr);
    PyObject* tuple = PyTuple_New(n);
    if (!tuple) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(tuple, i, args[i]);
    }
    PyObject* r = PyObject_CallOneArg(f->call, tuple);
    Py_DECREF(tuple);
    return r;
}

int at_once_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<AtOnce*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->target);
    Py_VISIT(f->call);
    Py_VISIT(f->dict);
    return 0;
}

int at_once_clear(PyObject* self) {
    auto* f = reinterpret_cast<AtOnce*>(self);
    Py_CLEAR(f->target);
    Py_CLEAR(f->call);
    Py_CLEAR(f->dict);
    return 0;
}

void at_once_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    at_once_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* at_once_repr(PyObject* self) {
    auto* f = reinterpret_cast<AtOnce*>(self);
    PyObject* name = f->dict ? PyDict_GetItemString(f->dict, "__name__") : nullptr;
    if (name) return PyUnicode_FromFormat("<worksheet function %S>", name);
    return PyUnicode_FromString("<worksheet function>");
}

PyMemberDef at_once_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(AtOnce, dict), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(AtOnce, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef at_once_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot at_once_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_traverse, reinterpret_cast<void*>(at_once_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(at_once_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(at_once_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(at_once_repr)},
    {Py_tp_members, at_once_members},
    {Py_tp_getset, at_once_getset},
    {0, nullptr},
};

PyType_Spec at_once_spec = {
    "vantorpy._convert.AtOnce",
    sizeof(AtOnce),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    at_once_slots,
};

}  // namespace

py::object make_at_once(py::handle target, py::handle call, Py_ssize_t required, py::handle texts) {
    static PyObject* type = PyType_FromSpec(&at_once_spec);
    if (!type) throw py::error_already_set();
    if (!PyCallable_Check(target.ptr()) || !PyCallable_Check(call.ptr()))
        vcore::raise(PyExc_TypeError, "at_once needs a callable target and a callable fallback");
    if (!PyTuple_Check(texts.ptr())) vcore::raise(PyExc_TypeError, "at_once: texts must be a tuple of truth values");
    const Py_ssize_t count = PyTuple_GET_SIZE(texts.ptr());
    if (count > 64 || required < 0 || required > count)
        vcore::raise(PyExc_ValueError, "at_once: at most 64 arguments, and no more required than there are");
    unsigned long long mask = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        int t = PyObject_IsTrue(PyTuple_GET_ITEM(texts.ptr(), i));
        if (t < 0) throw py::error_already_set();
        if (t) mask |= 1ULL << i;
    }
    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    auto* f = reinterpret_cast<AtOnce*>(tp->tp_alloc(tp, 0));
    if (!f) throw py::error_already_set();
    f->target = Py_NewRef(target.ptr());
    f->call = Py_NewRef(call.ptr());
    f->dict = nullptr;
    f->vectorcall = at_once_vectorcall;
    f->required = required;
    f->count = count;
    f->texts = mask;
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}
