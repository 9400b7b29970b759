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
        py::object text = str("{} 用到的库 {} 无法导入（{}）：请重新安装加载项")
                              .attr("format")(py::handle(w.owner), module, detail);
        py::object raised = py::reinterpret_borrow<py::object>(kind)(text);
        raised.attr("name") = import_error ? py::getattr(cause, "name", py::none()) : py::str(module);
        PyException_SetContext(raised.ptr(), Py_NewRef(cause.ptr()));
        PyException_SetCause(raised.ptr(), cause.release().ptr());
        PyErr_SetObject(kind, raised.ptr());
        throw py::error_already_set();
    }
}

// One lock for every first read, in every module: two threads that import parts of one
// library at once, each in its own order, meet the runtime's import locks crosswise (a
// "deadlock detected" error) or read a name from a half-made module. Under this lock one
// import runs at a time and a second reader finds the name bound. It is re-entered by its
// own thread (a library's import may read another waiting name), and a thread waiting for
// it lets the runtime run.
class ImportLock {
public:
    ImportLock() {
        Lock& l = lock();
        const unsigned long me = PyThread_get_thread_ident();
        if (l.owner == me) {
            ++l.depth;
            return;
        }
        if (!PyThread_acquire_lock(l.handle, NOWAIT_LOCK)) {
            Py_BEGIN_ALLOW_THREADS
            PyThread_acquire_lock(l.handle, WAIT_LOCK);
            Py_END_ALLOW_THREADS
        }
        l.owner = me;
        l.depth = 1;
    }
    ~ImportLock() {
        Lock& l = lock();
        if (--l.depth == 0) {
            l.owner = 0;
            PyThread_release_lock(l.handle);
        }
    }
    ImportLock(const ImportLock&) = delete;
    ImportLock& operator=(const ImportLock&) = delete;

private:
    struct Lock {
        PyThread_type_lock handle = PyThread_allocate_lock();
        unsigned long owner = 0;  // read and written with the runtime held
        int depth = 0;
    };
    static Lock& lock() {
        static auto* l = new Lock;  // never destroyed: a reader may come during the runtime's exit
        return *l;
    }
};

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
