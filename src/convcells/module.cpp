// vantorpy.convcells: worksheet functions that convert one cell value each: case and
// spacing of a text, a whole number in Chinese numerals, a cell value to a date.
#include <pybind11/pybind11.h>

#include <string>

#include "amount.hpp"
#include "vcore/vcore.hpp"

namespace py = pybind11;
using namespace vcore;

namespace {

// Call a text method without arguments; a value without it fails with the runtime's
// AttributeError, as a call of the method on that value would.
py::object call_method(py::handle obj, PyObject* name) {
    PyObject* r = PyObject_CallMethodNoArgs(obj.ptr(), name);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

PyObject* interned(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) throw py::error_already_set();
    return o;  // kept for the life of the process
}

py::object amount_text(py::handle n) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (v == -1 && !overflow && PyErr_Occurred()) throw py::error_already_set();
    if (overflow < 0 || (!overflow && v < 0))
        raise(PyExc_ValueError, "n 不能是负数：金额只能写非负整数");
    if (overflow > 0 || static_cast<unsigned long long>(v) >= convcells::kAmountLimit)
        raise(PyExc_ValueError, "n 太大：最多可写 16 位数字（不超过 9999999999999999）");
    return vcore::str(convcells::amount_in_words(static_cast<unsigned long long>(v)));
}

}  // namespace

PYBIND11_MODULE(convcells, m) {
    // Folder of this module; its parent goes on the search path.
    set_script_dir(m);

    py::object utils = import_sibling(m, "utils");
    if (!py::hasattr(utils, "date_str_to_dt")) {
        PyErr_Format(PyExc_ImportError, "cannot import name 'date_str_to_dt' from '%s'",
                     py::str(utils.attr("__name__")).cast<std::string>().c_str());
        throw py::error_already_set();
    }
    m.attr("date_str_to_dt") = utils.attr("date_str_to_dt");

    // Module globals are read at call time, like a name lookup in a function body.
    py::dict globals = m.attr("__dict__");

    struct TextFn {
        const char* name;
        const char* method;
    };
    for (TextFn f : {TextFn{"to_uppercase", "upper"}, TextFn{"to_lowercase", "lower"},
                     TextFn{"capitalize_first_letter", "capitalize"}, TextFn{"strip_spaces", "strip"}}) {
        PyObject* method = interned(f.method);
        FuncSpec s;
        s.name = f.name;
        s.has_doc = false;
        s.params = {arg("text")};
        def(m, s, [method](Args& a) -> py::object { return call_method(a[0], method); });
    }
    {
        PyObject* split = interned("split");
        PyObject* capitalize = interned("capitalize");
        FuncSpec s;
        s.name = "capitalize_each_word";
        s.has_doc = false;
        s.params = {arg("text")};
        def(m, s, [split, capitalize](Args& a) -> py::object {
            py::object words = call_method(a[0], split);
            py::list out;
            for (auto w : words) out.append(call_method(w, capitalize));
            PyObject* r = PyUnicode_Join(py::str(" ").ptr(), out.ptr());
            if (!r) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(r);
        });
    }
    {
        FuncSpec s;
        s.name = "num_to_upper_amount";
        s.has_doc = false;
        s.params = {typed("n", Check::Int)};
        def(m, s, [](Args& a) -> py::object { return amount_text(a[0]); });
    }
    {
        FuncSpec s;
        s.name = "to_date";
        s.has_doc = false;
        s.params = {arg("text")};
        PyObject* name = interned("date_str_to_dt");
        def(m, s, [globals, name](Args& a) -> py::object {
            PyObject* fn = PyDict_GetItemWithError(globals.ptr(), name);
            if (!fn) {
                if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'date_str_to_dt' is not defined");
                throw py::error_already_set();
            }
            PyObject* args[] = {a[0].ptr()};
            PyObject* r = PyObject_Vectorcall(fn, args, 1, nullptr);
            if (!r) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(r);
        });
    }
}
