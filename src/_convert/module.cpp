// vantorpy._convert: the entry script's argument conversions and the published-formula
// binder, done natively. Internal: the deliverables' public names are elsewhere.
//
// A published formula is one native function: it checks the argument count, reads the
// settings-backed leading arguments, converts each argument (the converters of this
// module run here without a call through the runtime; any other converter is called)
// and calls the module function. Its refusals are the entry script's ConversionError
// with the texts the Python forms in vantorui.py give.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "vcore/addresses.hpp"
#include "vcore/cells.hpp"
#include "vcore/convert.hpp"
#include "vcore/limits.hpp"
#include "vcore/reasons.hpp"
#include "vcore/said.hpp"
#include "vcore/text.hpp"
#include "vcore/vcore.hpp"

namespace py = pybind11;
using namespace vcore;

namespace {

PyObject* conversion_error = nullptr;  // vantorui.ConversionError, made once with the module

// The refusal `pattern` (UTF-8, "{}" marks where the value goes) with `v` as a reason
// shows a cell value (a text quoted, an error value as #N/A, a date as 2025-01-03). It
// says what the argument needs and what to change; the binder puts the formula's and the
// argument's names in front.
[[noreturn]] void refuse_with(const char* pattern, PyObject* v) {
    py::str msg = reason_text(pattern, {short_repr(v)});
    PyErr_SetObject(conversion_error, msg.ptr());
    throw py::error_already_set();
}

[[noreturn]] void refuse(const char* text) {
    PyErr_SetString(conversion_error, text);
    throw py::error_already_set();
}

bool plain_scalar(PyObject* v) {
    return v == Py_None || PyUnicode_CheckExact(v) || PyFloat_CheckExact(v) || PyLong_CheckExact(v) ||
           PyBool_Check(v);
}

bool lookup_attr(PyObject* v, PyObject* name, py::object* out = nullptr) {
    PyObject* attr = nullptr;
    int r = _PyObject_LookupAttr(v, name, &attr);
    if (r < 0) throw py::error_already_set();
    if (out && attr) *out = py::reinterpret_steal<py::object>(attr);
    else Py_XDECREF(attr);
    return r != 0;
}

PyObject* interned(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);  // kept for the process
    if (!o) throw py::error_already_set();
    return o;
}

// One value: a one-cell array as its value; a larger range is refused.
py::object scalar(py::handle h) {
    PyObject* v = h.ptr();
    if (plain_scalar(v)) return py::reinterpret_borrow<py::object>(h);
    static PyObject* s_shape = interned("shape");
    static PyObject* s_reshape = interned("reshape");
    static PyObject* s_size = interned("size");
    static PyObject* s_item = interned("item");
    if (lookup_attr(v, s_shape) && lookup_attr(v, s_reshape)) {
        py::object size;
        bool one = false;
        if (lookup_attr(v, s_size, &size)) {
            int eq = PyObject_RichCompareBool(size.ptr(), py::int_(1).ptr(), Py_EQ);
            if (eq < 0) throw py::error_already_set();
            one = eq == 1;
        }
        if (!one) {
            PyObject* got = PyObject_GetAttr(v, s_size);
            if (!got) throw py::error_already_set();
            py::object hold = py::reinterpret_steal<py::object>(got);
            py::str msg = reason_text("需要一个单元格，但给的是 {} 个单元格的区域：请只选一个单元格", {hold});
            PyErr_SetObject(conversion_error, msg.ptr());
            throw py::error_already_set();
        }
        py::object flat = py::reinterpret_borrow<py::object>(h).attr(s_reshape)(-1);
        py::object first = flat[py::int_(0)];
        py::object item;
        if (lookup_attr(first.ptr(), s_item, &item)) return item();
        return first;
    }
    if (PyList_Check(v) || PyTuple_Check(v)) {
        py::list cells = flat_cells(h);
        Py_ssize_t n = PyList_GET_SIZE(cells.ptr());
        if (n != 1) {
            py::str msg = reason_text("需要一个单元格，但给的是 {} 个值：请只选一个单元格", {py::int_(n)});
            PyErr_SetObject(conversion_error, msg.ptr());
            throw py::error_already_set();
        }
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(cells.ptr(), 0));
    }
    return py::reinterpret_borrow<py::object>(h);
}

bool is_whole(PyObject* v, double* out) {
    if (!PyFloat_Check(v)) return false;
    double d = PyFloat_AS_DOUBLE(v);
    if (!std::isfinite(d) || std::floor(d) != d) return false;
    *out = d;
    return true;
}

bool equals_empty_text(PyObject* v) {
    if (PyUnicode_CheckExact(v)) return PyUnicode_GET_LENGTH(v) == 0;
    if (PyFloat_CheckExact(v) || PyLong_CheckExact(v) || PyBool_Check(v) || v == Py_None) return false;
    static PyObject* empty = interned("");
    int eq = PyObject_RichCompareBool(v, empty, Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq == 1;
}

// TEXT: exactly a text; numbers in the spreadsheet's general form, empty as "".
py::object text_arg(py::handle h) {
    PyObject* v = h.ptr();
    if (PyUnicode_CheckExact(v)) return py::reinterpret_borrow<py::object>(h);
    py::object s = scalar(h);
    if (PyUnicode_Check(s.ptr()) && !PyUnicode_CheckExact(s.ptr())) {
        PyObject* t = PyObject_Str(s.ptr());  // numpy's str_ becomes a plain text
        if (!t) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(t);
    }
    return cell_text(s);
}

// PATTERN: a regular expression, exactly a text as TEXT gives it; an empty one (an empty
// cell, "") is refused: it would be found at every place of every text, which is never
// what its author meant.
py::object pattern_arg(py::handle h) {
    py::object t = text_arg(h);
    if (PyUnicode_GET_LENGTH(t.ptr()) == 0)
        refuse("需要正则表达式，但它是空的：请填要查找的正则表达式（空的正则表达式在每个位置都算找到）");
    return t;
}

// A real number as the spreadsheet's general format writes it: the one form that the
// entry script and the host's joins of numbers call (anything float() takes but a text).
py::object general_arg(py::handle h) {
    const double d = PyFloat_AsDouble(h.ptr());  // the runtime's own TypeError for other values
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    const std::string text = general_number(d);
    PyObject* out = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (!out) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(out);
}

// INT: exactly a whole number: 5.0 and "5" become 5; empty is refused.
py::object whole_arg(py::handle h) {
    py::object s = scalar(h);
    PyObject* v = s.ptr();
    if (v == Py_None || equals_empty_text(v)) refuse("需要整数，但它是空的：请填一个整数");
    if (PyBool_Check(v)) return py::int_(v == Py_True ? 1 : 0);
    if (PyLong_Check(v)) return s;
    double d;
    auto from_whole = [](double x) {
        PyObject* i = PyLong_FromDouble(x);
        if (!i) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(i);
    };
    if (is_whole(v, &d)) return from_whole(d);
    if (PyUnicode_Check(v)) {
        PyObject* stripped = PyObject_CallMethod(v, "strip", nullptr);
        if (!stripped) throw py::error_already_set();
        py::object hold = py::reinterpret_steal<py::object>(stripped);
        PyObject* f = PyFloat_FromString(stripped);
        if (!f) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
            PyErr_Clear();
            refuse_with("需要整数，但给的是文本 {}：请用阿拉伯数字填一个整数，如 3", v);
        }
        py::object fl = py::reinterpret_steal<py::object>(f);
        if (is_whole(f, &d)) return from_whole(d);
    }
    refuse_with("需要整数，但给的是 {}：请填一个不带小数的整数", v);
}

// NUM: a floating-point number.
py::object number_arg(py::handle h) {
    py::object s = scalar(h);
    PyObject* v = s.ptr();
    if (PyFloat_CheckExact(v)) return s;
    if (PyBool_Check(v) || v == Py_None || equals_empty_text(v)) refuse_with("需要数字，但给的是 {}：请填一个数字", v);
    PyObject* f = PyNumber_Float(v);
    if (!f) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
            throw py::error_already_set();
        PyErr_Clear();
        refuse_with("需要数字，但给的是 {}：请填一个数字", v);
    }
    return py::reinterpret_steal<py::object>(f);
}

// SWITCH: a truth value; the dialogs' texts "True"/"False"/"是"/"否" included.
py::object switch_arg(py::handle h) {
    py::object s = scalar(h);
    PyObject* v = s.ptr();
    if (v == Py_None) return py::bool_(false);
    if (PyUnicode_Check(v)) {
        static const char* const yes[] = {"true", "是", "1", "yes", "y", "on"};
        static const char* const no[] = {"false", "否", "0", "no", "n", "off", ""};
        py::object t = s.attr("strip")().attr("lower")();
        auto among = [&](const auto& words) {
            if (!PyUnicode_Check(t.ptr())) return false;
            for (const char* w : words) {
                PyObject* word = PyUnicode_FromString(w);
                if (!word) throw py::error_already_set();
                int c = PyUnicode_Compare(t.ptr(), word);
                Py_DECREF(word);
                if (c == -1 && PyErr_Occurred()) throw py::error_already_set();
                if (c == 0) return true;
            }
            return false;
        };
        if (among(yes)) return py::bool_(true);
        if (among(no)) return py::bool_(false);
        refuse_with("需要开关值，但给的是 {}：请填 TRUE 或 FALSE（也可写 是 或 否）", v);
    }
    int truth = PyObject_IsTrue(v);
    if (truth < 0) throw py::error_already_set();
    return py::bool_(truth == 1);
}

// RANGE: a range as the host hands it (rows of cells or an array), read in place by the
// function; one value becomes [[value]].
py::object range_arg(py::handle h) {
    PyObject* v = h.ptr();
    if (PyList_Check(v) || PyTuple_Check(v)) return py::reinterpret_borrow<py::object>(h);
    static PyObject* ndarray = [] {  // numpy's array type, kept for the process
        py::object t = vcore::import("numpy").attr("ndarray");
        return t.release().ptr();
    }();
    if (Py_TYPE(v) == reinterpret_cast<PyTypeObject*>(ndarray)) return py::reinterpret_borrow<py::object>(h);
    if (!plain_scalar(v)) {
        static PyObject* s_shape = interned("shape");
        static PyObject* s_dtype = interned("dtype");
        if (lookup_attr(v, s_shape) && lookup_attr(v, s_dtype)) return py::reinterpret_borrow<py::object>(h);
    }
    PyObject* row = PyList_New(1);
    if (!row) throw py::error_already_set();
    Py_INCREF(v);
    PyList_SET_ITEM(row, 0, v);
    PyObject* rows = PyList_New(1);
    if (!rows) {
        Py_DECREF(row);
        throw py::error_already_set();
    }
    PyList_SET_ITEM(rows, 0, row);
    return py::reinterpret_steal<py::object>(rows);
}

// GRID: a 2-D object array of the range; the host's own array (of cell objects, two
// dimensions) is passed on as it is, anything else made into one.
py::object grid_arg(py::handle h) {
    auto& api = py::detail::npy_api::get();
    PyObject* v = h.ptr();
    if (Py_TYPE(v) == api.PyArray_Type_) {
        const auto* a = py::detail::array_proxy(v);
        if (a->nd == 2 && py::detail::array_descriptor_proxy(a->descr)->type_num == api.NPY_OBJECT_)
            return py::reinterpret_borrow<py::object>(h);
    }
    return object_array(h);
}

// CELLS: the cells of a range row by row; the host's array (numpy's own type, of cell
// objects) is passed as its flat view (no copy into a list), anything else as flat()
// gives it.
py::object cells_arg(py::handle h) {
    PyObject* v = h.ptr();
    if (std::strcmp(Py_TYPE(v)->tp_name, "numpy.ndarray") == 0) {  // told by name: no import for other values
        auto& api = py::detail::npy_api::get();
        if (Py_TYPE(v) == api.PyArray_Type_ &&
            py::detail::array_descriptor_proxy(py::detail::array_proxy(v)->descr)->type_num == api.NPY_OBJECT_) {
            Py_intptr_t all = -1;
            py::detail::npy_api::PyArray_Dims shape{&all, 1};
            PyObject* flat = api.PyArray_Newshape_(v, &shape, 0);  // reshape(-1), row by row
            if (!flat) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(flat);
        }
    }
    return flat_cells(h);
}

enum class Conv { Any, Text, Pattern, Whole, Number, Switch, Range, Grid, Cells, Other };

// The converters this module publishes, by their function objects.
std::unordered_map<PyObject*, Conv>& known() {
    static auto* m = new std::unordered_map<PyObject*, Conv>();
    return *m;
}

py::object run(Conv c, PyObject* conv, py::handle v) {
    switch (c) {
        case Conv::Any: return py::reinterpret_borrow<py::object>(v);
        case Conv::Text: return text_arg(v);
        case Conv::Pattern: return pattern_arg(v);
        case Conv::Whole: return whole_arg(v);
        case Conv::Number: return number_arg(v);
        case Conv::Switch: return switch_arg(v);
        case Conv::Range: return range_arg(v);
        case Conv::Grid: return grid_arg(v);
        case Conv::Cells: return cells_arg(v);
        case Conv::Other: break;
    }
    PyObject* arg = v.ptr();
    PyObject* r = PyObject_Vectorcall(conv, &arg, 1, nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

struct Formula {
    py::object name;        // the formula's name (a text)
    py::object target;      // the module function
    std::vector<py::object> converters;
    std::vector<Conv> kinds;
    py::tuple defaults;     // the target's positional defaults; `empty` where there is none
    py::object empty;       // inspect.Parameter.empty
    Py_ssize_t required = 0;
    py::object count_text;  // "2 到 5 个参数（a、b[、c、d、e]）"
    py::tuple names;        // the arguments' names in the order the formula writes them
    py::object lead;        // None or a function giving leading arguments
    py::object adapt;       // None or a function (target, *converted)
};

// The name of the formula's argument at `i` (0-based); further arguments of a formula
// whose last name ends in "…" take that name without it.
py::object argument_name(const Formula& f, Py_ssize_t i) {
    const Py_ssize_t count = PyTuple_GET_SIZE(f.names.ptr());
    if (count == 0) return reason_text("第 {} 个", {py::int_(i + 1)});
    py::object name = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(f.names.ptr(), i < count ? i : count - 1));
    if (PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) > 0 &&
        PyUnicode_READ_CHAR(name.ptr(), PyUnicode_GET_LENGTH(name.ptr()) - 1) == 0x2026) {
        PyObject* cut = PyUnicode_Substring(name.ptr(), 0, PyUnicode_GET_LENGTH(name.ptr()) - 1);
        if (!cut) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(cut);
    }
    return name;
}

py::object call_formula(const Formula& f, PyObject* const* args, Py_ssize_t n) {
    const Py_ssize_t most = static_cast<Py_ssize_t>(f.converters.size());
    if (n > most || n < f.required) {
        py::str msg = reason_text(n > most ? "{} 需要 {}，公式给了 {} 个：请删去多余的参数"
                                           : "{} 需要 {}，公式给了 {} 个：请补上缺少的参数",
                                  {f.name, f.count_text, py::int_(n)});
        PyErr_SetObject(conversion_error, msg.ptr());
        throw py::error_already_set();
    }
    py::tuple lead;
    if (!f.lead.is_none()) {
        PyObject* got = PyObject_CallNoArgs(f.lead.ptr());  // read at each call: settings may change
        if (!got) throw py::error_already_set();
        py::object hold = py::reinterpret_steal<py::object>(got);
        PyObject* t = PySequence_Tuple(got);
        if (!t) throw py::error_already_set();
        lead = py::reinterpret_steal<py::tuple>(t);
    }
    const Py_ssize_t nlead = lead ? PyTuple_GET_SIZE(lead.ptr()) : 0;
    const bool adapted = !f.adapt.is_none();
    // the call's arguments: [target when adapted], lead..., converted... (kept inline
    // for the usual few)
    constexpr size_t kInline = 12;
    const size_t total = static_cast<size_t>(1 + nlead + n);
    py::object inline_store[kInline];
    std::vector<py::object> heap;
    if (total > kInline) heap.resize(total);
    py::object* slots = total > kInline ? heap.data() : inline_store;
    size_t used = 0;
    struct {
        py::object* slots;
        size_t* used;
        void push_back(py::object o) { slots[(*used)++] = std::move(o); }
    } out{slots, &used};
    if (adapted) out.push_back(f.target);
    for (Py_ssize_t k = 0; k < nlead; ++k) out.push_back(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(lead.ptr(), k)));
    const Py_ssize_t ndefaults = PyTuple_GET_SIZE(f.defaults.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* a = args[i];
        const Py_ssize_t pos = nlead + i;
        if (a == Py_None && !adapted && pos < ndefaults) {
            PyObject* d = PyTuple_GET_ITEM(f.defaults.ptr(), pos);
            if (d != f.empty.ptr()) {  // an empty argument takes the function's default
                out.push_back(py::reinterpret_borrow<py::object>(d));
                continue;
            }
        }
        try {
            out.push_back(run(f.kinds[i], f.converters[i].ptr(), a));
        } catch (py::error_already_set& e) {
            if (!e.matches(conversion_error)) throw;
            py::str text = error_message(e.value());
            // "参数 n 需要整数，…"; a refusal of another shape follows a colon
            static PyObject* needs = PyUnicode_FromString("需要");  // kept for the process
            if (!needs) throw py::error_already_set();
            Py_ssize_t joins = PyUnicode_Tailmatch(text.ptr(), needs, 0, 2, -1);
            if (joins < 0) throw py::error_already_set();
            py::str msg = reason_text(joins ? "{}：参数 {} {}" : "{}：参数 {}：{}", {f.name, argument_name(f, i), text});
            PyErr_SetObject(conversion_error, msg.ptr());
            throw py::error_already_set();
        }
    }
    PyObject* stack_inline[kInline];
    std::vector<PyObject*> stack_heap;
    if (used > kInline) stack_heap.resize(used);
    PyObject** stack = used > kInline ? stack_heap.data() : stack_inline;
    for (size_t k = 0; k < used; ++k) stack[k] = slots[k].ptr();
    PyObject* callee = adapted ? f.adapt.ptr() : f.target.ptr();
    PyObject* r = PyObject_Vectorcall(callee, stack, used, nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace

PYBIND11_MODULE(_convert, m) {
    PyObject* base = PyExc_TypeError;
    conversion_error = PyErr_NewExceptionWithDoc("vantorui.ConversionError",
                                                 "A cell value that a formula argument cannot take.", base, nullptr);
    if (!conversion_error) throw py::error_already_set();
    m.attr("ConversionError") = py::reinterpret_borrow<py::object>(conversion_error);
    // the bounds the entry script's range checks take, the same values the dialogs refuse above
    m.attr("MOST_PIXELS") = kMostPixels;
    m.attr("MOST_ITEMS") = kMostItems;
    m.attr("MOST_DELAY") = kMostDelay;
    m.attr("MOST_RANKS") = kMostRanks;

    struct One {
        const char* name;
        py::object (*fn)(py::handle);
    };
    const One fns[] = {
        {"cell_text", [](py::handle v) -> py::object { return cell_text(v); }},
        {"general", [](py::handle v) -> py::object { return general_arg(v); }},
        {"flat", [](py::handle v) -> py::object { return flat_cells(v); }},
        {"texts", [](py::handle v) -> py::object { return cell_texts(v); }},
        {"rows", [](py::handle v) -> py::object { return rows_of(v); }},
        {"records", [](py::handle v) -> py::object { return records_of(v); }},
        {"array", [](py::handle v) -> py::object { return object_array(v); }},
        {"grid", [](py::handle v) -> py::object { return grid_arg(v); }},
        {"cells", [](py::handle v) -> py::object { return cells_arg(v); }},
        {"scalar", [](py::handle v) -> py::object { return scalar(v); }},
        {"text", [](py::handle v) -> py::object { return text_arg(v); }},
        {"pattern", [](py::handle v) -> py::object { return pattern_arg(v); }},
        {"whole", [](py::handle v) -> py::object { return whole_arg(v); }},
        {"number", [](py::handle v) -> py::object { return number_arg(v); }},
        {"switch", [](py::handle v) -> py::object { return switch_arg(v); }},
        {"same", [](py::handle v) -> py::object { return py::reinterpret_borrow<py::object>(v); }},
        {"range", [](py::handle v) -> py::object { return range_arg(v); }},
    };
    const std::pair<const char*, Conv> kinds[] = {
        {"same", Conv::Any}, {"text", Conv::Text}, {"pattern", Conv::Pattern}, {"whole", Conv::Whole},
        {"number", Conv::Number},
        {"switch", Conv::Switch}, {"range", Conv::Range}, {"grid", Conv::Grid},
        {"cells", Conv::Cells}};
    for (const One& f : fns) {
        auto fn = f.fn;
        py::object made = def(m, function_spec(f.name, {arg("v")}), [fn](Args& a) -> py::object { return fn(a[0]); });
        for (const auto& [name, kind] : kinds)
            if (std::string(name) == f.name) known()[made.ptr()] = kind;
    }

    // seal(owner): the host's word that the array `owner` (numpy's own type, owning its
    // cells) was made read-only at birth, before any view that can write was taken of it;
    // the functions that keep what they work out from a range keep it only for arrays
    // sealed so (and their views), for as long as they live. Answers `owner`.
    // A formula's text as a note shared with others shows it: a login or a token written
    // into an address masked.
    def(m, function_spec("masked_addresses", {arg("text")}),
        [](Args& a) -> py::object { return masked_addresses(a[0]); });
    // _masked_words(text, secrets): `text` with each of `secrets` (a list or tuple of texts)
    // masked as a reason quoting a service's words masks them.
    def(m, function_spec("_masked_words", {arg("text"), arg("secrets")}), [](Args& a) -> py::object {
        std::vector<py::object> secrets;
        if (PyList_Check(a[1].ptr()) || PyTuple_Check(a[1].ptr())) {
            py::tuple items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(a[1].ptr()));
            if (!items) throw py::error_already_set();
            for (py::handle s : items) secrets.push_back(py::reinterpret_borrow<py::object>(s));
        }
        return mask_secrets(a[0], secrets);
    });
    // _body_words(body, content_type): the words of a refusal's body (bytes or a text) as a
    // reason quotes them, read in the charset its type or its page names, else UTF-8 or GB18030.
    def(m, function_spec("_body_words", {arg("body"), arg("content_type")}),
        [](Args& a) -> py::object { return body_words(a[0], a[1], 200, {}); });
    // _typed_cell(text): the address of one cell as a dialog's row that takes a number or a
    // cell reads it typed (B2, 表!B2, blanks and the input method's forms read), or None.
    def(m, function_spec("_typed_cell", {arg("text")}), [](Args& a) -> py::object {
        if (!PyUnicode_Check(a[0].ptr())) {
            PyErr_Format(PyExc_TypeError, "_typed_cell(): text must be str, not %.200s", Py_TYPE(a[0].ptr())->tp_name);
            throw py::error_already_set();
        }
        return typed_cell(py::reinterpret_borrow<py::str>(a[0]));
    });
    // settings_where(part=None): where a reason sends the user to change the settings of
    // `part` ("llm", "mail", "geo"; None for the whole file), the entry script's and the
    // runner's texts as the functions' own: the settings window on a desktop, else the
    // settings file with its keys.
    def(m, function_spec("settings_where", {arg("part", py::none())}), [](Args& a) -> py::object {
        static const std::pair<const char*, vcore::SettingsPart> parts[] = {
            {"llm", vcore::SettingsPart::Llm}, {"mail", vcore::SettingsPart::Mail},
            {"geo", vcore::SettingsPart::Places}};
        if (a[0].is_none()) return vcore::settings_where(vcore::SettingsPart::All);
        if (PyUnicode_Check(a[0].ptr())) {
            for (const auto& [name, part] : parts)
                if (py::str(a[0]).equal(py::str(name))) return vcore::settings_where(part);
        }
        PyErr_Format(PyExc_ValueError, "settings_where(): part is \"llm\", \"mail\", \"geo\" or None, not %R",
                     a[0].ptr());
        throw py::error_already_set();
    });
    def(m, function_spec("seal", {arg("owner")}), [](Args& a) -> py::object {
        vcore::seal_owner(a[0].ptr());
        return a[0];
    });

    // require_column(table, param, name): the entry script's test, before it reshapes a
    // table for a chart, that the column `name` given to its argument `param` is one of
    // table.columns; else the functions' own missing-column KeyError, naming `param` and
    // listing the columns. Answers None.
    def(m, function_spec("require_column", {arg("table"), typed("param", Check::Str), arg("name")}),
        [](Args& a) -> py::object {
            std::string param = utf8_exact(a[1], "参数 param");
            vcore::require_column(a[0], param.c_str(), a[2]);
            return py::none();
        });

    // formula(name, target, converters, defaults, empty, required, count_text, lead, adapt, doc, names)
    def(m,
        function_spec("formula", {arg("name"), arg("target"), arg("converters"), arg("defaults"), arg("empty"),
                                  arg("required"), arg("count_text"), arg("lead"), arg("adapt"), arg("doc"),
                                  arg("names", py::tuple())}),
        [](Args& a) -> py::object {
            if (!PyUnicode_Check(a[0].ptr()) || !PyUnicode_Check(a[6].ptr()) || !PyTuple_Check(a[2].ptr()) ||
                !PyTuple_Check(a[3].ptr()) || !PyLong_Check(a[5].ptr()) || !PyTuple_Check(a[10].ptr()))
                raise(PyExc_TypeError, "formula(): name and count_text are texts, converters, defaults and names "
                                       "tuples, required a whole number");
            auto f = std::make_shared<Formula>();
            f->name = a[0];
            f->target = a[1];
            for (auto c : py::reinterpret_borrow<py::tuple>(a[2])) {
                auto it = known().find(c.ptr());
                f->converters.push_back(py::reinterpret_borrow<py::object>(c));
                f->kinds.push_back(it == known().end() ? Conv::Other : it->second);
            }
            f->defaults = py::reinterpret_borrow<py::tuple>(a[3]);
            f->empty = a[4];
            f->required = PyLong_AsSsize_t(a[5].ptr());
            if (f->required == -1 && PyErr_Occurred()) throw py::error_already_set();
            f->count_text = a[6];
            f->lead = a[7];
            f->adapt = a[8];
            f->names = py::reinterpret_borrow<py::tuple>(a[10]);
            FuncSpec s;
            s.name = utf8_exact(a[0], "参数 name");
            s.varargs = true;
            if (a[9].is_none()) s.has_doc = false;
            else s.doc = utf8_exact(py::str(a[9]), "参数 doc");
            py::object fn = make_function(
                std::move(s),
                [f](Args& b) -> py::object {
                    return call_formula(*f, &PyTuple_GET_ITEM(b.varargs.ptr(), 0), PyTuple_GET_SIZE(b.varargs.ptr()));
                },
                "vantorui",
                [f](PyObject* const* args, size_t n) -> py::object {
                    return call_formula(*f, args, static_cast<Py_ssize_t>(n));
                });
            fn.attr("target") = f->target;
            return fn;
        });
}
