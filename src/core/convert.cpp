#include "vcore/convert.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "vcore/cells.hpp"
#include "vcore/runtime.hpp"

namespace vcore {

namespace {

// The general number form: significant digits, the largest magnitude written plainly,
// the most decimals of a plain small number.
constexpr size_t kGeneralDigits = 15;
constexpr double kGeneralLargest = 1e15;
constexpr int kGeneralDecimals = 20;

// The collector stays off while a conversion builds its objects.
struct NoCollector {
    int was = PyGC_Disable();
    ~NoCollector() {
        if (was) PyGC_Enable();
    }
};

PyObject* tolist_name() {
    static PyObject* s = PyUnicode_InternFromString("tolist");  // interned for the process
    return s;
}

py::object call_tolist(PyObject* v) {
    PyObject* r = PyObject_CallMethodNoArgs(v, tolist_name());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

void append(PyObject* list, PyObject* v) {
    if (PyList_Append(list, v) < 0) throw py::error_already_set();
}

// Append the flat values of `v` (a cell, a nested list or a numpy value) to `out`.
void flatten_into(PyObject* out, py::handle v, int depth) {
    if (depth > kMaxNesting) raise_too_deep();
    py::object cur = py::reinterpret_borrow<py::object>(v);
    if (has_tolist(cur.ptr())) cur = call_tolist(cur.ptr());
    if (!is_row(cur.ptr())) {
        append(out, cur.ptr());
        return;
    }
    py::tuple items = snapshot(cur);
    Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyTuple_GET_ITEM(items.ptr(), i);
        if (is_row(item) || has_tolist(item)) flatten_into(out, item, depth + 1);
        else append(out, item);
    }
}

// ROWS: rows of a range as lists (a row that is not a list is a row of one value).
py::list rows_impl(py::handle v) {
    py::object cur = py::reinterpret_borrow<py::object>(v);
    if (has_tolist(cur.ptr())) cur = call_tolist(cur.ptr());
    PyObject* out = PyList_New(0);
    if (!out) throw py::error_already_set();
    py::list rows = py::reinterpret_steal<py::list>(out);
    if (!is_row(cur.ptr())) {
        PyObject* one = PyList_New(1);
        if (!one) throw py::error_already_set();
        Py_INCREF(cur.ptr());
        PyList_SET_ITEM(one, 0, cur.ptr());
        append(out, one);
        Py_DECREF(one);
        return rows;
    }
    py::tuple items = snapshot(cur);
    Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* r = PyTuple_GET_ITEM(items.ptr(), i);
        PyObject* row;
        if (PyList_Check(r)) {
            row = PyList_GetSlice(r, 0, PyList_GET_SIZE(r));
        } else if (PyTuple_Check(r)) {
            row = PySequence_List(r);
        } else {
            row = PyList_New(1);
            if (row) {
                Py_INCREF(r);
                PyList_SET_ITEM(row, 0, r);
            }
        }
        if (!row) throw py::error_already_set();
        int rc = PyList_Append(out, row);
        Py_DECREF(row);
        if (rc < 0) throw py::error_already_set();
    }
    return rows;
}

// The top-level rows of a range: each a list or tuple read in place (no Python code
// runs while one is read, so it cannot change), or one value that is a row of its own.
struct RowView {
    PyObject* row;
    Py_ssize_t size() const {
        if (PyList_Check(row)) return PyList_GET_SIZE(row);
        if (PyTuple_Check(row)) return PyTuple_GET_SIZE(row);
        return 1;
    }
    PyObject* at(Py_ssize_t k) const {
        if (PyList_Check(row)) return PyList_GET_ITEM(row, k);
        if (PyTuple_Check(row)) return PyTuple_GET_ITEM(row, k);
        return row;
    }
};

// The rows of `v` (after numpy's tolist) as a tuple holding them; `single` is set when
// `v` is one value (a range of one row of one cell).
py::tuple top_rows(py::handle v, py::object& keep) {
    keep = py::reinterpret_borrow<py::object>(v);
    if (has_tolist(keep.ptr())) keep = call_tolist(keep.ptr());
    if (!is_row(keep.ptr())) {
        PyObject* one = PyList_New(1);
        if (!one) throw py::error_already_set();
        Py_INCREF(keep.ptr());
        PyList_SET_ITEM(one, 0, keep.ptr());
        return py::make_tuple(py::reinterpret_steal<py::object>(one));
    }
    return snapshot(keep);
}

}  // namespace

// Values of the runtime's own scalar types have no `tolist`; others are asked.
bool has_tolist(PyObject* v) {
    if (v == Py_None || PyUnicode_CheckExact(v) || PyFloat_CheckExact(v) || PyLong_CheckExact(v) || PyBool_Check(v))
        return false;
    PyObject* attr = nullptr;
    int r = _PyObject_LookupAttr(v, tolist_name(), &attr);
    Py_XDECREF(attr);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

std::string general_number(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    if (d == 0) return "0";
    // The shortest text that reads back as d (the decimal the cell was typed as), then
    // rounded half away from zero to 15 significant digits, as the spreadsheet rounds
    // the decimal it shows.
    char buf[48];
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    const size_t e = sci.find('e');
    std::string digits;
    digits.reserve(18);
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exp = 0;
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
    if (digits.size() > kGeneralDigits) {
        const bool up = digits[kGeneralDigits] >= '5';
        digits.resize(kGeneralDigits);
        if (up) {
            size_t k = digits.size();
            while (k > 0 && digits[k - 1] == '9') digits[--k] = '0';
            if (k == 0) {
                digits.insert(digits.begin(), '1');
                digits.pop_back();
                ++exp;
            } else {
                ++digits[k - 1];
            }
        }
    }
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    std::string out = d < 0 ? "-" : "";
    // scientific above 1E+15, and where the plain form would need more than 20 decimals
    const bool scientific = std::fabs(d) > kGeneralLargest ||
                            (exp < 0 && static_cast<int>(digits.size()) - exp - 1 > kGeneralDecimals);
    if (scientific) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1, std::string::npos);
        }
        out += exp < 0 ? "E-" : "E+";
        const int mag = exp < 0 ? -exp : exp;
        if (mag < 10) out += '0';
        out += std::to_string(mag);
    } else if (exp >= 0) {
        const size_t whole = static_cast<size_t>(exp) + 1;
        if (digits.size() <= whole) {
            out += digits;
            out.append(whole - digits.size(), '0');
        } else {
            out.append(digits, 0, whole);
            out += '.';
            out.append(digits, whole, std::string::npos);
        }
    } else {
        out += "0.";
        out.append(static_cast<size_t>(-exp - 1), '0');
        out += digits;
    }
    return out;
}

py::object cell_text(py::handle v) {
    PyObject* o = v.ptr();
    if (o == Py_None) return py::str("");
    if (PyUnicode_CheckExact(o)) return py::reinterpret_borrow<py::object>(v);
    if (PyBool_Check(o)) return py::str(o == Py_True ? "TRUE" : "FALSE");
    if (PyFloat_Check(o)) {
        double d = PyFloat_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        const std::string text = general_number(d);
        PyObject* s = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
        if (!s) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(s);
    }
    PyObject* s = PyObject_Str(o);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

py::list flat_cells(py::handle v) {
    NoCollector off;
    PyObject* out = PyList_New(0);
    if (!out) throw py::error_already_set();
    py::list result = py::reinterpret_steal<py::list>(out);
    if (v.is_none()) return result;
    flatten_into(out, v, 0);
    return result;
}

py::list cell_texts(py::handle v) {
    py::list cells = flat_cells(v);
    NoCollector off;
    PyObject* out = PyList_New(0);
    if (!out) throw py::error_already_set();
    py::list result = py::reinterpret_steal<py::list>(out);
    Py_ssize_t n = PyList_GET_SIZE(cells.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object x = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(cells.ptr(), i));
        if (x.is_none()) continue;
        if (PyUnicode_Check(x.ptr())) {
            if (PyUnicode_GET_LENGTH(x.ptr()) == 0) continue;
            if (PyUnicode_CheckExact(x.ptr())) {
                append(out, x.ptr());
            } else {
                PyObject* s = PyObject_Str(x.ptr());
                if (!s) throw py::error_already_set();
                int rc = PyList_Append(out, s);
                Py_DECREF(s);
                if (rc < 0) throw py::error_already_set();
            }
            continue;
        }
        if (!(PyFloat_CheckExact(x.ptr()) || PyLong_CheckExact(x.ptr()) || PyBool_Check(x.ptr()))) {
            // anything else is compared with "" as the runtime would
            int ne = PyObject_RichCompareBool(x.ptr(), py::str("").ptr(), Py_NE);
            if (ne < 0) throw py::error_already_set();
            if (!ne) continue;
        }
        append(out, cell_text(x).ptr());
    }
    return result;
}

py::list rows_of(py::handle v) {
    NoCollector off;
    return rows_impl(v);
}

py::list records_of(py::handle v) {
    NoCollector off;
    py::object keep;
    py::tuple rows = top_rows(v, keep);
    Py_ssize_t n = PyTuple_GET_SIZE(rows.ptr());
    if (n == 0) return py::list();
    RowView head{PyTuple_GET_ITEM(rows.ptr(), 0)};
    std::vector<py::object> header;
    for (Py_ssize_t k = 0; k < head.size(); ++k) header.push_back(py::reinterpret_borrow<py::object>(head.at(k)));
    for (auto& h : header) h = cell_text(h);  // may run Python code: done before any row is read
    // Rows as wide as the header copy a template dict (its key table is copied whole)
    // and replace its values; shorter rows get their own dict, as zip() stops early.
    // Equal names keep the last column's value, as a dict built by zip() does.
    const Py_ssize_t width = static_cast<Py_ssize_t>(header.size());
    PyObject* tmpl = _PyDict_NewPresized(width);
    if (!tmpl) throw py::error_already_set();
    py::object hold_tmpl = py::reinterpret_steal<py::object>(tmpl);
    for (auto& h : header)
        if (PyDict_SetItem(tmpl, h.ptr(), Py_None) < 0) throw py::error_already_set();
    // Keys that are exact texts hash and compare without Python code, so a row is read in
    // place. A text of a subclass (a str() that gave one) may run its own __hash__ or __eq__
    // while a value is stored, and that may change the row: each row is then held as a
    // tuple of its own first.
    bool plain = true;
    for (auto& h : header) plain = plain && PyUnicode_CheckExact(h.ptr());
    PyObject* out = PyList_New(plain ? n - 1 : 0);
    if (!out) throw py::error_already_set();
    py::list result = py::reinterpret_steal<py::list>(out);
    for (Py_ssize_t i = 1; i < n; ++i) {
        PyObject* r = PyTuple_GET_ITEM(rows.ptr(), i);
        py::object held;
        if (!plain && PyList_Check(r)) {
            held = py::reinterpret_steal<py::object>(PyList_AsTuple(r));
            if (!held) throw py::error_already_set();
            r = held.ptr();
        }
        RowView row{r};
        Py_ssize_t w = std::min(row.size(), width);
        PyObject* d = w == width ? PyDict_Copy(tmpl) : _PyDict_NewPresized(w);
        if (!d) throw py::error_already_set();
        py::object hold_d = py::reinterpret_steal<py::object>(d);
        for (Py_ssize_t k = 0; k < w; ++k)
            if (PyDict_SetItem(d, header[k].ptr(), row.at(k)) < 0) throw py::error_already_set();
        if (plain) PyList_SET_ITEM(out, i - 1, hold_d.release().ptr());
        else if (PyList_Append(out, d) < 0) throw py::error_already_set();
    }
    return result;
}

py::object object_array(py::handle v) {
    NoCollector off;
    py::object keep;
    py::tuple rows = top_rows(v, keep);
    Py_ssize_t n = PyTuple_GET_SIZE(rows.ptr()), width = 0;
    for (Py_ssize_t i = 0; i < n; ++i) width = std::max(width, RowView{PyTuple_GET_ITEM(rows.ptr(), i)}.size());
    py::object np = vcore::import("numpy");
    py::object arr = np.attr("empty")(py::make_tuple(n, width), py::str("object"));
    Py_buffer view;
    if (PyObject_GetBuffer(arr.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) throw py::error_already_set();
    auto** cells = static_cast<PyObject**>(view.buf);
    // Only references move here: no Python code runs while a row is read. (Dropping
    // the array's initial None values cannot run code either.)
    for (Py_ssize_t i = 0; i < n; ++i) {
        RowView row{PyTuple_GET_ITEM(rows.ptr(), i)};
        Py_ssize_t w = row.size();
        for (Py_ssize_t j = 0; j < w; ++j) {
            PyObject* x = row.at(j);
            PyObject*& slot = cells[i * width + j];
            Py_INCREF(x);
            Py_XSETREF(slot, x);
        }
    }
    PyBuffer_Release(&view);
    return arr;
}

}  // namespace vcore
