#include "vcore/lazy.hpp"

#include <string>
#include <vector>

#include "vcore/func.hpp"
#include "vcore/runtime.hpp"
#include "vcore/text.hpp"

namespace vcore {

namespace {

// The names of one module still waiting for their first use. Every handle is a strong
// reference kept for the runtime's life, as the module itself is: the module's
// __getattr__ may be copied into a second module object when the module is loaded
// again, and must never reach a freed namespace.
struct Waiting {
    PyObject* ns;       // the module's namespace, where a resolved name is bound
    PyObject* pending;  // name -> (module to import, attribute or None, bind the top package)
    PyObject* owner;    // the module's name, for the reasons
};

std::vector<Waiting>& tables() {
    static auto* t = new std::vector<Waiting>;  // never destroyed: outlives the runtime's exit
    return *t;
}

// A copy of the table's handles (the list may grow while an import runs).
bool find_by_ns(PyObject* ns, Waiting& out) {
    for (const Waiting& w : tables())
        if (w.ns == ns) {
            out = w;
            return true;
        }
    return false;
}

// The one lock of the process for first imports (see runtime.hpp). It lives in the
// interpreter's own dict, made by the first module that asks for it: every module links
// its own copy of this layer, and a lock per module would let two modules import one
// library at once. Its fields are read and written with the runtime held.
struct SharedLock {
    PyThread_type_lock handle = nullptr;
    unsigned long owner = 0;
    int depth = 0;
};

SharedLock& shared_lock() {
    static SharedLock* lock = nullptr;
    if (!lock)
        lock = static_cast<SharedLock*>(interpreter_shared("vantorpy.import_lock", []() -> void* {
            auto* made = new SharedLock();
            made->handle = PyThread_allocate_lock();
            if (made->handle) return made;
            delete made;
            PyErr_NoMemory();
            return nullptr;
        }));
    return *lock;
}

// The import system's own machinery (always loaded: it is what imports).
PyObject* bootstrap() {
    PyObject* mod = PyDict_GetItemString(PyImport_GetModuleDict(), "_frozen_importlib");  // borrowed
    return mod && PyModule_Check(mod) ? mod : nullptr;
}

// Whether this thread holds the import system's lock of a module it is loading: it runs
// a module's body (an import made while a module loads, or a function called from there).
bool loading_a_module() {
    PyObject* boot = bootstrap();
    PyObject* locks = boot ? PyDict_GetItemString(PyModule_GetDict(boot), "_module_locks") : nullptr;
    if (!locks || !PyDict_Check(locks)) return false;
    PyObject* values = PyDict_Values(locks);  // a copy: nothing below runs code, but be safe
    if (!values) {
        PyErr_Clear();
        return false;
    }
    py::object held = py::reinterpret_steal<py::object>(values);
    const unsigned long me = PyThread_get_thread_ident();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values); ++i) {
        PyObject* ref = PyList_GET_ITEM(values, i);
        if (!PyWeakref_Check(ref)) continue;
        PyObject* lock = PyWeakref_GetObject(ref);  // borrowed; Py_None once the lock is gone
        if (!lock || lock == Py_None) continue;
        py::object keep = py::reinterpret_borrow<py::object>(lock);
        PyObject* owner = PyObject_GetAttrString(lock, "owner");
        PyObject* count = owner ? PyObject_GetAttrString(lock, "count") : nullptr;
        const bool mine = owner && count && PyLong_Check(owner) && PyLong_AsUnsignedLong(owner) == me &&
                          PyLong_Check(count) && PyLong_AsLong(count) > 0;
        Py_XDECREF(owner);
        Py_XDECREF(count);
        PyErr_Clear();
        if (mine) return true;
    }
    return false;
}

// Held for a first import (and a lazily bound name's first read); see runtime.hpp for who
// takes it and who does not. Re-entered by its own thread (a library's import may import
// more or read another waiting name); a thread waiting for it lets the runtime run.
class ImportLock {
public:
    ImportLock() {
        SharedLock& l = shared_lock();
        const unsigned long me = PyThread_get_thread_ident();
        if (l.owner == me) {
            ++l.depth;
            held_ = true;
            return;
        }
        if (loading_a_module()) return;  // imports as the import system does (see runtime.hpp)
        if (!PyThread_acquire_lock(l.handle, NOWAIT_LOCK)) {
            Py_BEGIN_ALLOW_THREADS
            PyThread_acquire_lock(l.handle, WAIT_LOCK);
            Py_END_ALLOW_THREADS
        }
        l.owner = me;
        l.depth = 1;
        held_ = true;
    }
    ~ImportLock() {
        if (!held_) return;
        SharedLock& l = shared_lock();
        if (--l.depth == 0) {
            l.owner = 0;
            PyThread_release_lock(l.handle);
        }
    }
    ImportLock(const ImportLock&) = delete;
    ImportLock& operator=(const ImportLock&) = delete;

private:
    bool held_ = false;
};

// The module `name` when it is in sys.modules and done loading (a borrowed reference),
// as the import system's own quick path finds it; else null. Runs no code of the runtime.
PyObject* ready_module(const char* name) {
    PyObject* mod = PyDict_GetItemString(PyImport_GetModuleDict(), name);  // borrowed
    if (!mod || !PyModule_Check(mod)) return nullptr;  // anything else takes the full import
    PyObject* spec = PyDict_GetItemString(PyModule_GetDict(mod), "__spec__");
    if (!spec || spec == Py_None) return mod;  // made without the import system: nothing is loading
    static PyObject* initializing = PyUnicode_InternFromString("_initializing");  // kept for the process
    if (!initializing) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* flag = nullptr;
    const int found = _PyObject_LookupAttr(spec, initializing, &flag);
    if (found < 0) {
        PyErr_Clear();
        return nullptr;
    }
    const int busy = found ? PyObject_IsTrue(flag) : 0;
    Py_XDECREF(flag);
    if (busy < 0) PyErr_Clear();
    return busy == 0 ? mod : nullptr;
}

// Whether a failed import lost a race of the import system's module locks with another
// thread (the import system's "deadlock detected"), as the failure or its causes.
bool lost_a_race(const py::error_already_set& e) {
    PyObject* boot = bootstrap();
    PyObject* kind = boot ? PyDict_GetItemString(PyModule_GetDict(boot), "_DeadlockError") : nullptr;
    if (!kind || !PyType_Check(kind)) return false;
    PyObject* v = e.value().ptr();
    for (int depth = 0; v && depth < 8; ++depth) {  // a chain of causes is short; a cycle is cut
        if (PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(kind))) return true;
        PyObject* next = PyException_GetCause(v);  // new references
        if (!next) next = PyException_GetContext(v);
        if (next) Py_DECREF(next);  // the exception still holds it
        v = next;
    }
    return false;
}

// The import, each enclosing package first: "a.b.c" imports a, then a.b, then a.b.c, so
// this thread never holds the lock of a.b.c while it waits for another thread that is
// loading a (which would wait for a.b.c in its turn). A race the import system still
// reports (with a thread that loads a module and so imports without the lock) is tried
// again: the other thread goes on and ends its import meanwhile.
py::object import_in_order(const char* name) {
    constexpr int kTries = 10;
    const std::string full(name);
    for (int attempt = 1;; ++attempt) {
        try {
            for (size_t dot = full.find('.'); dot != std::string::npos; dot = full.find('.', dot + 1)) {
                const std::string part = full.substr(0, dot);
                if (ready_module(part.c_str())) continue;
                PyObject* mod = PyImport_ImportModule(part.c_str());
                if (!mod) throw py::error_already_set();
                Py_DECREF(mod);
            }
            PyObject* mod = PyImport_ImportModule(name);
            if (!mod) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(mod);
        } catch (py::error_already_set& e) {
            if (attempt == kTries || !lost_a_race(e)) throw;
        }
    }
}

// The import that a waiting name stands for; a failure is re-raised naming the library
// and the module that needs it (the same kind of ImportError, the original as its cause;
// a library that fails its import with another error gives an ImportError so named).
py::object import_now(const Waiting& w, const std::string& module, const std::string& attr, bool top) {
    try {
        if (!attr.empty()) return import_from(module.c_str(), attr.c_str());
        py::object mod = import(module.c_str());
        if (top) mod = import(module.substr(0, module.find('.')).c_str());
        return mod;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // an interrupt or an exit goes on as it came
        const bool import_error = e.matches(PyExc_ImportError);
        py::object cause = e.value();
        PyObject* kind = e.matches(PyExc_ModuleNotFoundError) ? PyExc_ModuleNotFoundError : PyExc_ImportError;
        // the text stays the runtime's own (a library's message is never re-encoded)
        py::object detail = import_error ? cause
                                         : str("{}: {}").attr("format")(py::type::of(cause).attr("__name__"), cause);
        // a race with another thread's import is no fault of the installation
        py::object text = str(lost_a_race(e) ? "{} 用到的库 {} 暂时无法导入（{}）：请稍后重试"
                                             : "{} 用到的库 {} 无法导入（{}）：请重新安装加载项")
                              .attr("format")(py::handle(w.owner), module, detail);
        py::object raised = py::reinterpret_borrow<py::object>(kind)(text);
        raised.attr("name") = import_error ? py::getattr(cause, "name", py::none()) : py::str(module);
        PyException_SetContext(raised.ptr(), Py_NewRef(cause.ptr()));
        PyException_SetCause(raised.ptr(), cause.release().ptr());
        PyErr_SetObject(kind, raised.ptr());
        throw py::error_already_set();
    }
}

py::object resolve(const Waiting w, PyObject* name) {
    ImportLock held;
    PyObject* entry = PyDict_GetItemWithError(w.pending, name);
    if (!entry) {
        if (PyErr_Occurred()) throw py::error_already_set();
        // bound by the thread that held the lock before this one
        PyObject* bound = PyDict_GetItemWithError(w.ns, name);
        if (bound) return py::reinterpret_borrow<py::object>(bound);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    // copied out before the import runs code that may change the table
    py::tuple e = py::reinterpret_borrow<py::tuple>(entry);
    const std::string module = py::str(e[0]);
    const std::string attr = e[1].is_none() ? std::string() : std::string(py::str(e[1]));
    const bool top = PyObject_IsTrue(e[2].ptr()) == 1;
    e = py::tuple();
    py::object value = import_now(w, module, attr, top);
    if (PyDict_SetItem(w.ns, name, value.ptr()) < 0) throw py::error_already_set();
    // another thread may have bound it meanwhile: the same object, and the entry is gone
    if (PyDict_DelItem(w.pending, name) < 0) PyErr_Clear();
    return value;
}

// At load: the library is looked up without running any of it. Each part of a dotted
// name is looked up while its parent is already imported; a part that cannot be found
// (or was blocked) is imported, so the load fails with the import's own error.
void check_installed(const std::string& module) {
    py::object modules = import("sys").attr("modules");
    py::object find_spec = import("importlib.util").attr("find_spec");
    size_t end = 0;
    while (end != std::string::npos) {
        end = module.find('.', end + 1);
        const std::string part = module.substr(0, end);
        py::str key(part);
        PyObject* have = PyDict_GetItemWithError(modules.ptr(), key.ptr());
        if (!have && PyErr_Occurred()) throw py::error_already_set();
        if (have && have != Py_None) continue;
        if (have || find_spec(key).is_none()) import(part.c_str());  // raises as the import would
        return;  // found: a deeper part needs this one imported to be looked up
    }
}

Waiting table_of(py::module_& m) {
    PyObject* ns = PyModule_GetDict(m.ptr());
    Waiting found{};
    if (find_by_ns(ns, found)) return found;
    Waiting w{ns, PyDict_New(), nullptr};
    if (!w.pending) throw py::error_already_set();
    Py_INCREF(ns);
    py::object owner = m.attr("__name__");
    w.owner = owner.release().ptr();
    tables().push_back(w);
    const std::string module_name = py::str(w.owner);
    const Waiting copy = w;

    FuncSpec getattr_spec = function_spec("__getattr__", {arg("name")});
    m.attr("__getattr__") = make_function(
        getattr_spec,
        [copy](Args& a) -> py::object {
            py::object name = a[0];
            if (!PyUnicode_Check(name.ptr())) {
                PyErr_Format(PyExc_TypeError, "attribute name must be string, not '%.200s'",
                             Py_TYPE(name.ptr())->tp_name);
                throw py::error_already_set();
            }
            py::object value = resolve(copy, name.ptr());
            if (value) return value;
            PyErr_Format(PyExc_AttributeError, "module '%U' has no attribute '%U'", copy.owner, name.ptr());
            throw py::error_already_set();
        },
        module_name);
    m.attr("__dir__") = make_function(
        function_spec("__dir__"),
        [copy](Args&) -> py::object {
            PyObject* names = PyDict_Keys(copy.ns);
            if (!names) throw py::error_already_set();
            py::list out = py::reinterpret_steal<py::list>(names);
            PyObject* waiting = PyDict_Keys(copy.pending);
            if (!waiting) throw py::error_already_set();
            py::list rest = py::reinterpret_steal<py::list>(waiting);
            for (py::handle n : rest)
                if (!PyDict_Contains(copy.ns, n.ptr())) out.append(n);
            return std::move(out);
        },
        module_name);
    return w;
}

void wait_for(py::module_& m, const char* bound, const std::string& module, py::object attr, bool top) {
    check_installed(module);
    const Waiting w = table_of(m);
    py::str name(bound);
    if (PyDict_DelItem(w.ns, name.ptr()) < 0) PyErr_Clear();  // a name bound before is replaced
    py::tuple entry = py::make_tuple(py::str(module), attr, py::bool_(top));
    if (PyDict_SetItem(w.pending, name.ptr(), entry.ptr()) < 0) throw py::error_already_set();
}

}  // namespace

py::object import(const char* name) {
    if (PyObject* ready = ready_module(name)) return py::reinterpret_borrow<py::object>(ready);
    ImportLock held;
    return import_in_order(name);
}

PyObject* import_module(const char* name) {
    try {
        return import(name).release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
}

py::object import_from(const char* module, const char* attr) {
    py::object mod = import(module);
    if (!py::hasattr(mod, attr)) {
        // "from package import submodule" imports the submodule
        std::string sub = std::string(module) + "." + attr;
        try {
            return import(sub.c_str());
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        }
        // Same error text as "from module import attr".
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", attr, module);
        throw py::error_already_set();
    }
    return mod.attr(attr);
}

void lazy_import_into(py::module_& m, const char* module, const char* as) {
    std::string name = as ? as : module;
    const bool top = !as && name.find('.') != std::string::npos;  // "import a.b" binds "a"
    if (top) name = name.substr(0, name.find('.'));
    wait_for(m, name.c_str(), module, py::none(), top);
}

void lazy_name_into(py::module_& m, const char* module, const char* attr, const char* as) {
    wait_for(m, as ? as : attr, module, py::str(attr), false);
}

py::object resolve_lazy(PyObject* module, const char* name) {
    Waiting w{};
    if (!find_by_ns(PyModule_GetDict(module), w)) return py::object();
    py::str key(name);
    return resolve(w, key.ptr());
}

}  // namespace vcore
