/*
 * Turns a C++ parameter table (FuncSpec) and body into a Python function object with its own heap
 * type. make_function stores an Impl, holding precomputed positional counts and parameter names as
 * texts, in a FuncObject. It fills the object's dict with __name__, __defaults__, a code object
 * and a signature so that introspection reads it like a plain function. Each call enters
 * func_vectorcall. A raw body, when set and no keywords are given, runs with the arguments as they
 * are; otherwise bind matches the arguments to the table, fills defaults, converts real numbers,
 * tests types and hands the Args to the body. Errors travel as C++ exceptions, and
 * translate_current turns them back into the Python error state at the boundary.
 */
#include "vcore/func.hpp"

#include <pybind11/stl.h>
#include <structmember.h>

#include <bit>
#include <memory>

#include "vcore/asyncgen.hpp"
#include "vcore/runtime.hpp"
#include "vcore/text.hpp"

namespace vcore {

namespace {

// CPython's code flags for generator kinds.
constexpr int kCoCoroutine = 0x0080;
// With kCoCoroutine, set in co_flags by make_code so inspect reports the function's kind.
constexpr int kCoAsyncGenerator = 0x0200;

// Owned through a raw pointer by a FuncObject and deleted in func_dealloc; n_positional and
// n_required are counted once in make_function from the non-keyword-only parameters.
struct Impl {
    FuncSpec spec;
    Body body;
    RawBody raw;  // set: positional-only calls run it with the arguments as given
    size_t n_positional = 0;  // parameters that may be given by position
    size_t n_required = 0;    // of these, the ones without a default
    std::vector<py::object> names;  // the parameter names as texts, in table order
    py::object qualname;            // as a text, for error messages
};

// The same fallback to the plain name is used for __qualname__, co_qualname and the qualname text.
std::string qual(const Impl& f) { return f.spec.qualname.empty() ? f.spec.name : f.spec.qualname; }

// An empty result means no annotation: make_function and make_signature skip empty annotations.
const char* annotation_of(Check c) {
    switch (c) {
        case Check::Str:
        case Check::StrOrNone: return "str";
        case Check::Int: return "int";
        case Check::List:
        case Check::ListOrNone: return "list";
        case Check::Dict: return "dict";
        case Check::Float: return "float";
        case Check::Bool: return "bool";
        default: return "";
    }
}


// A wrong count of positional arguments, in the wording of compiled modules:
// "f() takes exactly 2 positional arguments (3 given)", "at least" when too few are
// given to a function with optional ones, "at most" when too many.
[[noreturn]] void raise_arg_count(const std::string& name, bool exact, bool too_few, size_t bound, size_t given) {
    // Example: f(a, b=1) given 3 has exact false and too_few false, so it reads "takes at most 2
    // positional arguments (3 given)".
    const char* how = exact ? "exactly" : (too_few ? "at least" : "at most");
    // The %.1s slot adds the plural "s" except when bound is 1.
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", name.c_str(), how,
                 static_cast<Py_ssize_t>(bound), bound == 1 ? "" : "s", static_cast<Py_ssize_t>(given));
    throw py::error_already_set();
}

// "7 个参数（a、b、c…）", "2 到 5 个参数（a、b[、c、d、e]）": the parameters a call may give
// by position, the optional ones in brackets.
py::str count_text(const Impl& f) {
    py::str sep("、");
    py::list need, optional;
    // k counts only positional parameters, so the first n_required of them in table order are
    // listed as needed and the rest as optional.
    for (size_t i = 0, k = 0; i < f.spec.params.size(); ++i) {
        if (f.spec.params[i].kw_only) continue;
        (k++ < f.n_required ? need : optional).append(f.names[i]);
    }
    py::str listed = py::str(sep.attr("join")(need));
    // With no optional parameters the message gives a single count.
    if (f.n_required == f.n_positional)
        return reason_text("{} 个参数（{}）", {py::int_(f.n_required), listed});
    // every one optional: "0 到 2 个参数（[a、b]）"
    return reason_text(f.n_required ? "{} 到 {} 个参数（{}[、{}]）" : "{} 到 {} 个参数（{}[{}]）",
                       {py::int_(f.n_required), py::int_(f.n_positional), listed, sep.attr("join")(optional)});
}

// A call given more positional arguments than `f` takes: the runtime's words, or the
// sentence naming the first extra one.
[[noreturn]] void raise_too_many(const Impl& f, size_t given) {
    // Without named_count, the runtime's wording is used, which says "exactly" when no parameter
    // is optional, e.g. f(a, b) given 3 gives "takes exactly 2 positional arguments (3 given)".
    if (!f.spec.named_count)
        raise_arg_count(qual(f), f.n_required == f.n_positional, false, f.n_positional, given);
    // The first extra argument is at position n_positional + 1, counted from one.
    raise_reason(PyExc_TypeError, "{}() 的第 {} 个参数是多余的：它需要 {}，调用给了 {} 个：请删去多余的参数",
                 {f.qualname, py::int_(f.n_positional + 1), count_text(f), py::int_(given)});
}

// A call that gives no value for the required parameter `i`, the first one missing; `given`
// values were bound (by position or by name).
[[noreturn]] void raise_missing(const Impl& f, size_t i, size_t given) {
    // The count reported is i, the parameters before the first missing one; with *args "exactly"
    // becomes "at least". Example: f(a, b, c) called as f(1) gives "takes exactly 3 positional
    // arguments (1 given)".
    if (!f.spec.named_count)
        raise_arg_count(qual(f), f.n_required == f.n_positional && !f.spec.varargs, true, f.n_required, i);
    raise_reason(PyExc_TypeError, "{}() 缺少参数 {}：它需要 {}，调用给了 {} 个：请补上 {}",
                 {f.qualname, f.names[i], count_text(f), py::int_(given), f.names[i]});
}

// The exact type test of one parameter: the runtime's own error when it fails.
void check_type(const Param& p, PyObject* v) {
    // Only exact types pass: a str subclass fails Str, and True fails Int because bool is a
    // subclass of int. Float is converted in bind and has no test here.
    switch (p.check) {
        case Check::Str:
            if (!PyUnicode_CheckExact(v)) raise_arg_type(p.name, "str", v);
            break;
        case Check::StrOrNone:
            if (v != Py_None && !PyUnicode_CheckExact(v)) raise_arg_type(p.name, "str", v);
            break;
        case Check::Int:
            if (!PyLong_CheckExact(v)) raise_arg_type(p.name, "int", v);
            break;
        case Check::List:
            if (!PyList_CheckExact(v)) raise_arg_type(p.name, "list", v);
            break;
        case Check::ListOrNone:
            if (v != Py_None && !PyList_CheckExact(v)) raise_arg_type(p.name, "list", v);
            break;
        case Check::Dict:
            if (!PyDict_CheckExact(v)) raise_arg_type(p.name, "dict", v);
            break;
        default:
            break;
    }
}

// Bind positional and keyword arguments to the parameter table, the way the runtime does.
Args bind(const Impl& f, PyObject* const* argv, size_t nargs, PyObject* kwnames, py::handle self) {
    const auto& ps = f.spec.params;
    Args a;
    a.values.resize(ps.size());
    // A self given by the caller takes positional slot 0 and counts toward the positional total.
    if (self) {
        a.self = py::reinterpret_borrow<py::object>(self);
    }

    size_t given_pos = nargs + (self ? 1 : 0);
    auto positional_at = [&](size_t i) -> PyObject* {
        if (self) return i == 0 ? self.ptr() : argv[i - 1];
        return argv[i];
    };
    // With *args, surplus positionals go to the varargs tuple instead of raising.
    if (given_pos > f.n_positional && !f.spec.varargs) raise_too_many(f, given_pos);
    size_t npos = std::min(given_pos, f.n_positional);
    for (size_t i = 0; i < npos; ++i) a.values[i] = py::reinterpret_borrow<py::object>(positional_at(i));
    // Bit i marks that parameter i was bound; npos = 3 gives 0b111. The full mask for 64 or more
    // avoids shifting a 64-bit value by 64, which is undefined.
    a.given = npos >= 64 ? ~uint64_t{0} : (uint64_t{1} << npos) - 1;
    if (f.spec.varargs) {
        py::tuple extra(given_pos > npos ? given_pos - npos : 0);
        for (size_t i = npos; i < given_pos; ++i)
            extra[i - npos] = py::reinterpret_borrow<py::object>(positional_at(i));
        a.varargs = extra;
    }
    // The **kwargs dict is made even when no keyword lands in it.
    if (f.spec.varkw) a.varkw = py::dict();
    if (kwnames) {
        // keyword names are compared as texts of the runtime (they may hold any code
        // point, a lone surrogate too) and reported through its own formatting
        Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nk; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            // Keyword values follow the positional ones in argv, in the order of kwnames.
            PyObject* val = argv[nargs + k];
            bool found = false;
            for (size_t i = 0; i < ps.size(); ++i) {
                // PyUnicode_Compare returns -1 both for less-than and for failure, so the error
                // state is checked after the loop.
                if (PyUnicode_Compare(f.names[i].ptr(), key) == 0) {
                    // A slot already filled, by position or by an earlier keyword, makes this
                    // keyword a duplicate.
                    if (a.values[i]) {
                        PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%U'", f.qualname.ptr(), key);
                        throw py::error_already_set();
                    }
                    a.values[i] = py::reinterpret_borrow<py::object>(val);
                    // Parameters past index 63 are bound but not counted in the mask.
                    if (i < 64) a.given |= uint64_t{1} << i;
                    found = true;
                    break;
                }
            }
            if (PyErr_Occurred()) throw py::error_already_set();
            if (!found) {
                if (f.spec.varkw) {
                    // Names that match no parameter are collected for **kwargs.
                    a.varkw[key] = py::reinterpret_borrow<py::object>(val);
                } else {
                    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'", f.qualname.ptr(), key);
                    throw py::error_already_set();
                }
            }
        }
    }
    for (size_t i = 0; i < ps.size(); ++i) {
        if (a.values[i]) continue;
        if (ps[i].default_value) {
            // The default object itself is bound, the same one on every call.
            a.values[i] = ps[i].default_value;
        } else if (ps[i].kw_only) {
            PyErr_Format(PyExc_TypeError, "%U() needs keyword-only argument %U", f.qualname.ptr(), f.names[i].ptr());
            throw py::error_already_set();
        } else {
            // the first missing one (the runtime's words count as given the ones before it)
            raise_missing(f, i, static_cast<size_t>(std::popcount(a.given)));
        }
    }

    // Conversions of real-number parameters come first (the conversion's own error),
    // then the exact type tests in parameter order.
    for (size_t i = 0; i < ps.size(); ++i) {
        if (ps[i].check != Check::Float) continue;
        // PyFloat_AsDouble also accepts objects with __float__ or __index__, so an int 3 binds as
        // 3.0; the slot is replaced by a new float.
        double d = PyFloat_AsDouble(a.values[i].ptr());
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        a.values[i] = py::float_(d);
    }
    // Type tests run only after all bindings and conversions, so a missing argument is reported
    // before a wrong type.
    for (size_t i = 0; i < ps.size(); ++i) check_type(ps[i], a.values[i].ptr());
    return a;
}

// A call given its positional arguments only, run by the raw body of a function with a
// parameter table: the values (defaults filled in) go to it on the stack, with no Args
// made; false when the call needs the full binding (keywords, a wrong count, a real-
// number conversion, *args or **kwargs).
bool call_positional(const Impl& f, PyObject* const* argv, size_t nargs, PyObject*& out) {
    const auto& ps = f.spec.params;
    constexpr size_t kMost = 8;
    // The fast path needs no keyword-only parameters, at most 8 parameters and a count in range;
    // f(a, b=2) called with one argument gives values {arg, default of b}.
    if (nargs < f.n_required || nargs > f.n_positional || f.n_positional != ps.size() || ps.size() > kMost)
        return false;
    PyObject* values[kMost];
    for (size_t i = 0; i < ps.size(); ++i) {
        if (ps[i].check == Check::Float) return false;
        // The array points at the caller's arguments and the spec's defaults; no new references
        // are taken.
        values[i] = i < nargs ? argv[i] : ps[i].default_value.ptr();
    }
    for (size_t i = 0; i < ps.size(); ++i) check_type(ps[i], values[i]);
    // A null result from the raw body becomes None; out takes ownership of the new reference.
    py::object r = f.raw(values, ps.size());
    out = (r ? r : py::none()).release().ptr();
    return true;
}

// The return check allows None and str subclasses, unlike the exact parameter tests.
py::object call_impl(const Impl& f, PyObject* const* argv, size_t nargs, PyObject* kwnames, py::handle self) {
    Args a = bind(f, argv, nargs, kwnames, self);
    py::object r = f.body(a);
    if (!r) r = py::none();
    if (f.spec.return_check == Check::Str && !r.is_none() && !PyUnicode_Check(r.ptr())) {
        raise(PyExc_TypeError, std::string("Expected str, got ") + Py_TYPE(r.ptr())->tp_name);
    }
    return r;
}

// ---- the Python type of our functions ---------------------------------------------------------

struct FuncObject {
    // The vectorcall field's offset is exported through __vectorcalloffset__, which the type uses
    // to find it; dict and weakreflist are found the same way.
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;
    PyObject* weakreflist;
    Impl* impl;
};

// Must be called from inside a catch block, since the bare throw rethrows the exception being
// handled; the nullptr result is the error return for the C API.
PyObject* translate_current() {
    // Convert the C++ exception in flight into a Python exception.
    try {
        throw;
    } catch (py::error_already_set& e) {
        // The Python error held by the exception is put back as the current error.
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ error");
    }
    return nullptr;
}

PyObject* func_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* self = reinterpret_cast<FuncObject*>(callable);
    // PyVectorcall_NARGS strips the offset flag a caller may set in nargsf.
    size_t nargs = PyVectorcall_NARGS(nargsf);
    try {
        const Impl& f = *self->impl;
        // A raw body is skipped whenever keywords are given, even for a function that could bind
        // them.
        if (f.raw && (!kwnames || PyTuple_GET_SIZE(kwnames) == 0)) {
            if (f.spec.varargs) {
                // A *args raw body gets every argument unchecked; the raw overload of
                // make_function allows *args only with an empty table.
                py::object r = f.raw(args, nargs);
                return (r ? r : py::none()).release().ptr();
            }
            PyObject* out = nullptr;
            // false means the call needs full binding, so control falls through.
            if (call_positional(f, args, nargs, out)) return out;
        }
        return call_impl(f, args, nargs, kwnames, py::handle()).release().ptr();
    } catch (...) {
        return translate_current();
    }
}

void func_dealloc(PyObject* o) {
    auto* self = reinterpret_cast<FuncObject*>(o);
    // Untracked first so the collector cannot visit the object while it is torn down.
    PyObject_GC_UnTrack(o);
    if (self->weakreflist) PyObject_ClearWeakRefs(o);
    Py_CLEAR(self->dict);
    // Deleting the Impl releases the spec, the bodies and the name texts.
    delete self->impl;
    self->impl = nullptr;
    PyTypeObject* tp = Py_TYPE(o);
    tp->tp_free(o);
    // Heap-type instances hold a reference to their type, dropped after the memory is freed.
    Py_DECREF(tp);
}

int func_traverse(PyObject* o, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<FuncObject*>(o);
    Py_VISIT(self->dict);
    Py_VISIT(Py_TYPE(o));
    return 0;
}

int func_clear(PyObject* o) {
    Py_CLEAR(reinterpret_cast<FuncObject*>(o)->dict);
    return 0;
}

// Functions bind to instances like the runtime's own functions.
PyObject* func_descr_get(PyObject* func, PyObject* obj, PyObject* type) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(func);
        return func;
    }
    return PyMethod_New(func, obj);
}

PyObject* func_repr(PyObject* o) {
    auto* self = reinterpret_cast<FuncObject*>(o);
    return PyUnicode_FromFormat("<function %s at %p>", qual(*self->impl).c_str(), o);
}

// PyType_FromSpec reads these three member names to set the dict, weakref and vectorcall offsets
// of the type.
PyMemberDef func_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(FuncObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FuncObject, weakreflist), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FuncObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef func_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// tp_call through PyVectorcall_Call sends calls that arrive by the tuple-and-dict route to the
// same vectorcall slot.
PyType_Slot func_slots[] = {
    {Py_tp_getset, (void*)func_getset},
    {Py_tp_dealloc, (void*)func_dealloc},
    {Py_tp_traverse, (void*)func_traverse},
    {Py_tp_clear, (void*)func_clear},
    {Py_tp_call, (void*)PyVectorcall_Call},
    {Py_tp_descr_get, (void*)func_descr_get},
    {Py_tp_repr, (void*)func_repr},
    {Py_tp_members, (void*)func_members},
    {0, nullptr},
};

// Py_TPFLAGS_METHOD_DESCRIPTOR lets the interpreter call obj.f() without making a bound method,
// passing obj as the first argument.
PyType_Spec func_spec = {
    "vantorpy.function",
    sizeof(FuncObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
    func_slots,
};

PyTypeObject* func_type() {
    // One type per loaded module (each module links its own copy of this layer).
    static PyTypeObject* type = nullptr;
    if (!type) {
        PyObject* t = PyType_FromSpec(&func_spec);
        if (!t) throw py::error_already_set();
        type = reinterpret_cast<PyTypeObject*>(t);
    }
    return type;
}

// A code object that carries the argument names and the generator flags, so that
// inspect.isasyncgenfunction / iscoroutinefunction answer like for a real function.
py::object make_code(const FuncSpec& spec, const std::string& module) {
    // The empty code object is the base that replace() below fills with counts, names and flags.
    PyCodeObject* empty = PyCode_NewEmpty(module.c_str(), spec.name.c_str(), 0);
    if (!empty) throw py::error_already_set();
    py::object code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(empty));
    int posonly = 0, argcount = 0, kwonly = 0;
    py::list names;
    // co_varnames lists positional names first, then keyword-only ones, then the *args and
    // **kwargs names, as the counts in the code object assume.
    for (const auto& p : spec.params)
        if (!p.kw_only) {
            names.append(p.name);
            ++argcount;
        }
    for (const auto& p : spec.params)
        if (p.kw_only) {
            names.append(p.name);
            ++kwonly;
        }
    int flags = 0x0001 | 0x0002;  // CO_OPTIMIZED | CO_NEWLOCALS
    if (spec.varargs) {
        names.append(spec.varargs_name);
        // 0x0004 is CO_VARARGS; 0x0008 below is CO_VARKEYWORDS.
        flags |= 0x0004;
    }
    if (spec.varkw) {
        names.append(spec.varkw_name);
        flags |= 0x0008;
    }
    if (spec.kind == Kind::AsyncGenerator) flags |= kCoAsyncGenerator;
    if (spec.kind == Kind::Coroutine) flags |= kCoCoroutine;
    (void)posonly;
    py::dict kw;
    kw["co_argcount"] = argcount;
    kw["co_kwonlyargcount"] = kwonly;
    kw["co_flags"] = flags;
    kw["co_varnames"] = py::tuple(names);
    kw["co_nlocals"] = py::len(names);
    kw["co_qualname"] = spec.qualname.empty() ? spec.name : spec.qualname;
    // If the runtime rejects any field, only the flags are set, so the generator kinds still show.
    try {
        return code.attr("replace")(**kw);
    } catch (py::error_already_set&) {
        py::dict kw2;
        kw2["co_flags"] = flags;
        return code.attr("replace")(**kw2);
    }
}

py::object make_signature(const FuncSpec& spec) {
    py::module_ inspect = vcore::import("inspect");
    py::object Parameter = inspect.attr("Parameter");
    py::object empty = Parameter.attr("empty");
    py::list params;
    // A null default or an empty annotation becomes Parameter.empty.
    auto add = [&](const std::string& name, py::object kind, py::object def, const std::string& ann) {
        py::dict kw;
        kw["default"] = def ? def : empty;
        kw["annotation"] = ann.empty() ? empty : py::object(py::str(ann));
        params.append(Parameter(name, kind, **kw));
    };
    // Parameters are added in the order inspect.Signature requires: positional, *args,
    // keyword-only, **kwargs.
    for (const auto& p : spec.params)
        if (!p.kw_only) add(p.name, Parameter.attr("POSITIONAL_OR_KEYWORD"), p.default_value, p.annotation);
    if (spec.varargs) add(spec.varargs_name, Parameter.attr("VAR_POSITIONAL"), py::object(), "");
    for (const auto& p : spec.params)
        if (p.kw_only) add(p.name, Parameter.attr("KEYWORD_ONLY"), p.default_value, p.annotation);
    if (spec.varkw) add(spec.varkw_name, Parameter.attr("VAR_KEYWORD"), py::object(), "");
    py::dict kw;
    kw["return_annotation"] =
        spec.return_annotation.empty() ? inspect.attr("Signature").attr("empty") : py::object(py::str(spec.return_annotation));
    // Signature raises when a required positional parameter follows one with a default, so
    // make_function fails for such a table.
    return inspect.attr("Signature")(params, **kw);
}

}  // namespace

// The error is set first so that the thrown error_already_set carries it and translate_current can
// restore it.
[[noreturn]] void raise(PyObject* exc_type, const std::string& message) {
    PyErr_SetString(exc_type, message.c_str());
    throw py::error_already_set();
}

[[noreturn]] void raise_arg_type(const std::string& param, const char* expected, py::handle got) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", param.c_str(),
                 expected, Py_TYPE(got.ptr())->tp_name);
    throw py::error_already_set();
}

// The default is left null, which makes the parameter required in every count and in bind.
Param arg(std::string name, Check check, std::string annotation) {
    Param p;
    p.name = std::move(name);
    p.check = check;
    p.annotation = std::move(annotation);
    return p;
}

Param arg(std::string name, py::object default_value, Check check, std::string annotation) {
    Param p = arg(std::move(name), check, std::move(annotation));
    p.default_value = std::move(default_value);
    return p;
}

// The annotation text follows from the check, so the signature and the tests cannot disagree.
Param typed(std::string name, Check check) { return arg(std::move(name), check, annotation_of(check)); }

Param typed(std::string name, Check check, py::object default_value) {
    return arg(std::move(name), std::move(default_value), check, annotation_of(check));
}

py::object make_function(FuncSpec spec, Body body, const std::string& module) {
    // The async generator types are made ready before any function of that kind exists.
    if (spec.kind == Kind::AsyncGenerator) ensure_asyncgen_types();
    auto impl = std::make_unique<Impl>();
    for (const auto& p : spec.params)
        if (!p.kw_only) {
            impl->n_positional++;
            if (!p.default_value) impl->n_required++;
        }
    impl->spec = spec;
    impl->body = std::move(body);
    for (const auto& p : spec.params) impl->names.push_back(py::str(p.name));
    impl->qualname = py::str(spec.qualname.empty() ? spec.name : spec.qualname);

    PyTypeObject* tp = func_type();
    // tp_alloc zero-fills the object, so weakreflist starts null, and takes the type reference
    // that func_dealloc drops.
    PyObject* raw = tp->tp_alloc(tp, 0);
    if (!raw) throw py::error_already_set();
    auto* fo = reinterpret_cast<FuncObject*>(raw);
    fo->vectorcall = func_vectorcall;
    // From here the object owns the Impl; if a later step throws, dropping fn frees both through
    // func_dealloc.
    fo->impl = impl.release();
    fo->dict = PyDict_New();
    py::object fn = py::reinterpret_steal<py::object>(raw);

    py::dict d = py::reinterpret_borrow<py::dict>(fo->dict);
    d["__name__"] = spec.name;
    d["__qualname__"] = spec.qualname.empty() ? spec.name : spec.qualname;
    d["__module__"] = module;
    // __doc__ is None when the spec has no doc.
    d["__doc__"] = spec.has_doc ? py::object(py::str(spec.doc)) : py::none();
    py::dict ann;
    for (const auto& p : spec.params)
        if (!p.annotation.empty()) ann[py::str(p.name)] = py::str(p.annotation);
    if (!spec.return_annotation.empty()) ann["return"] = py::str(spec.return_annotation);
    d["__annotations__"] = ann;
    py::list defaults;
    py::dict kwdefaults;
    // Positional defaults go to __defaults__ in table order; keyword-only ones go to
    // __kwdefaults__ by name.
    for (const auto& p : spec.params) {
        if (!p.default_value) continue;
        if (p.kw_only)
            kwdefaults[py::str(p.name)] = p.default_value;
        else
            defaults.append(p.default_value);
    }
    d["__defaults__"] = defaults.empty() ? py::object(py::none()) : py::object(py::tuple(defaults));
    d["__kwdefaults__"] = kwdefaults.empty() ? py::object(py::none()) : py::object(kwdefaults);
    d["__code__"] = make_code(spec, module);
    d["__signature__"] = make_signature(spec);
    return fn;
}

// The raw body is stored after the function is made; a raw body with both a table and *args, or
// with **kwargs, is refused.
py::object make_function(FuncSpec spec, Body body, const std::string& module, RawBody raw) {
    if (spec.varkw || (spec.varargs && !spec.params.empty()))
        raise(PyExc_TypeError, "a function with a raw body takes *args alone or a parameter table alone");
    py::object fn = make_function(std::move(spec), std::move(body), module);
    reinterpret_cast<FuncObject*>(fn.ptr())->impl->raw = std::move(raw);
    return fn;
}

// A null doc leaves has_doc false, so the function's __doc__ is None.
FuncSpec function_spec(std::string name, std::vector<Param> params, const char* doc) {
    FuncSpec s;
    s.name = std::move(name);
    s.params = std::move(params);
    if (doc)
        s.doc = doc;
    else
        s.has_doc = false;
    return s;
}

// The name is the part after the last dot: "Outer.inner" gives the name "inner", while the
// qualname stays whole.
py::object callback(const std::string& qualname, std::vector<Param> params, Body body, const std::string& module,
                    bool varargs) {
    FuncSpec s;
    auto dot = qualname.rfind('.');
    s.name = dot == std::string::npos ? qualname : qualname.substr(dot + 1);
    s.qualname = qualname;
    s.has_doc = false;
    s.params = std::move(params);
    s.varargs = varargs;
    return make_function(std::move(s), std::move(body), module);
}

// The name is copied before the spec is moved, then the function is bound on the module under it.
py::object def(py::module_& m, FuncSpec spec, Body body) {
    std::string name = spec.name;
    std::string module = m.attr("__name__").cast<std::string>();
    py::object f = make_function(std::move(spec), std::move(body), module);
    m.attr(name.c_str()) = f;
    return f;
}

// Like the other def, but the function also carries the raw body.
py::object def(py::module_& m, FuncSpec spec, Body body, RawBody raw) {
    std::string name = spec.name;
    std::string module = m.attr("__name__").cast<std::string>();
    py::object f = make_function(std::move(spec), std::move(body), module, std::move(raw));
    m.attr(name.c_str()) = f;
    return f;
}

}  // namespace vcore
