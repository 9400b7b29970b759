// Module functions that look and behave like the runtime's own functions:
// exact __name__/__qualname__/__module__/__doc__/__annotations__/__defaults__,
// inspect.signature, the runtime's argument-binding errors and exact type tests.
#pragma once
#include <pybind11/pybind11.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

// A module whose import-time steps fail fails to load with that very error (an
// ImportError of a missing name stays that ImportError), not with a generic wrapper.
#undef PYBIND11_CATCH_INIT_EXCEPTIONS
#define PYBIND11_CATCH_INIT_EXCEPTIONS                                   \
    catch (pybind11::error_already_set & e) {                            \
        e.restore();                                                     \
    }                                                                    \
    catch (const std::exception& e) {                                    \
        ::pybind11::set_error(PyExc_ImportError, e.what());              \
    }

namespace vcore {
namespace py = pybind11;

// How an argument is tested before the body runs.
enum class Check {
    Any,         // no test
    Str,         // exactly a text (not a subclass), None refused
    StrOrNone,   // exactly a text, or None
    Int,         // exactly a whole number: bool, float, str, None refused
    List,        // exactly a list (not a subclass)
    ListOrNone,  // exactly a list, or None
    Dict,        // exactly a dict (not a subclass)
    Float,       // any real number, converted to float (runtime's own TypeError)
    Bool,        // no test, taken by truth value
};

struct Param {
    std::string name;
    Check check = Check::Any;
    std::string annotation;     // text stored in __annotations__; "" = none
    py::object default_value;   // empty handle = required
    bool kw_only = false;
};

// Shorthands for parameter tables.
Param arg(std::string name, Check check = Check::Any, std::string annotation = "");
Param arg(std::string name, py::object default_value, Check check = Check::Any,
          std::string annotation = "");
// Annotation text follows the check: Str->"str", Int->"int", List->"list", Dict->"dict", Float->"float",
// Bool->"bool".
Param typed(std::string name, Check check);
Param typed(std::string name, Check check, py::object default_value);

// The bound values of one call: the first few are kept inline, so a call of a function
// with a short parameter list allocates nothing for them.
class BoundValues {
public:
    static constexpr size_t kInline = 6;
    void resize(size_t n) {
        n_ = n;
        if (n > kInline) heap_.resize(n);
    }
    size_t size() const { return n_; }
    py::object* begin() { return data(); }
    py::object* end() { return data() + n_; }
    const py::object* begin() const { return data(); }
    const py::object* end() const { return data() + n_; }
    py::object& operator[](size_t i) { return data()[i]; }
    const py::object& operator[](size_t i) const { return data()[i]; }
    py::object& at(size_t i) {
        if (i >= n_) throw std::out_of_range("argument index out of range");
        return data()[i];
    }
    const py::object& at(size_t i) const {
        if (i >= n_) throw std::out_of_range("argument index out of range");
        return data()[i];
    }

private:
    py::object* data() { return n_ > kInline ? heap_.data() : inline_; }
    const py::object* data() const { return n_ > kInline ? heap_.data() : inline_; }
    py::object inline_[kInline];
    std::vector<py::object> heap_;
    size_t n_ = 0;
};

// Bound arguments, in parameter order, defaults filled in.
struct Args {
    BoundValues values;
    // Set only when FuncSpec::varargs / FuncSpec::varkw; otherwise empty handles, so a
    // plain call allocates nothing for them.
    py::tuple varargs = py::reinterpret_steal<py::tuple>(py::handle());
    py::dict varkw = py::reinterpret_steal<py::dict>(py::handle());
    py::object self;     // bound instance when called as a method
    // bit i: the caller gave parameter i (by position or by name), rather than its default
    uint64_t given = 0;

    py::object& operator[](size_t i) { return values.at(i); }
    bool was_given(size_t i) const { return i < 64 && ((given >> i) & 1u); }
    const py::object& operator[](size_t i) const { return values.at(i); }
    size_t size() const { return values.size(); }
    template <class T>
    T as(size_t i) const { return values.at(i).cast<T>(); }
    bool is_none(size_t i) const { return values.at(i).is_none(); }
};

using Body = std::function<py::object(Args&)>;
// A body that takes the positional arguments as the caller gave them, unbound (a
// function of *args on the hot path of every call: no tuple is made for them).
using RawBody = std::function<py::object(PyObject* const* args, size_t nargs)>;

enum class Kind { Function, AsyncGenerator, Coroutine };

struct FuncSpec {
    std::string name;
    std::string qualname;              // "" = name
    std::string doc;                   // docstring; see has_doc
    bool has_doc = true;               // false: __doc__ is None
    std::vector<Param> params;
    std::string return_annotation;     // "" = none
    Check return_check = Check::Any;   // Str: "Expected str, got X" (None allowed)
    bool varargs = false;              // *args
    bool varkw = false;                // **kwargs
    std::string varargs_name = "args";
    std::string varkw_name = "kwargs";
    Kind kind = Kind::Function;        // marks inspect.isasyncgenfunction / iscoroutinefunction
    // A wrong count of arguments: false, the runtime's words ("f() takes exactly 2
    // positional arguments (3 given)"); true, a Chinese sentence that names the first
    // missing argument, or the position of the first extra one, and lists the parameters
    // (still a TypeError raised before the body runs).
    bool named_count = false;
};

// The FuncSpec of a plain function; no docstring unless `doc` is given.
FuncSpec function_spec(std::string name, std::vector<Param> params = {}, const char* doc = nullptr);

// Build a function object; `module` is the __module__ text.
py::object make_function(FuncSpec spec, Body body, const std::string& module);
// The same, where a call given positional arguments only runs `raw` on them as given
// (spec with varargs and no other parameters); a call with keywords is bound and refused
// as by the plain form. For a parameter table without *args/**kwargs, a positional call
// of a right count runs `raw` on one value per parameter (defaults filled in, the exact
// type tests passed); any other call is bound and runs `body`.
py::object make_function(FuncSpec spec, Body body, const std::string& module, RawBody raw);
// A function handed to Tk or a thread as a callback: no docstring, named by the last
// part of its qualified name.
py::object callback(const std::string& qualname, std::vector<Param> params, Body body,
                    const std::string& module, bool varargs = false);
// Build and set it as an attribute of `m` under spec.name; returns it.
py::object def(py::module_& m, FuncSpec spec, Body body);
// The same with a raw body for positional calls (see make_function).
py::object def(py::module_& m, FuncSpec spec, Body body, RawBody raw);

// The runtime's own error for a failed exact type test.
[[noreturn]] void raise_arg_type(const std::string& param, const char* expected, py::handle got);

// Raise a Python exception of the given type with a message (never returns).
[[noreturn]] void raise(PyObject* exc_type, const std::string& message);

}  // namespace vcore
