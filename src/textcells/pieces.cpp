// split and join.
//
// split cuts at literal separators: every character of the delimiter on its own, or the
// whole delimiter text. Texts are cut natively; values of other kinds go through the
// runtime's escaping and pattern split, so their failures read as the runtime's.
#include <datetime.h>

#include <algorithm>
#include <vector>

#include "textcells.hpp"
#include "vcore/func.hpp"
#include "vcore/kept.hpp"
#include "vcore/reasons.hpp"
#include "vcore/runtime.hpp"
#include "vcore/text.hpp"

namespace textcells {

namespace {

py::object value_error() {
    try {
        return vcore::import("xloil").attr("CellError").attr("Value");
    } catch (py::error_already_set&) {
        return py::str("#VALUE!");
    }
}

py::list keep_pieces(py::list pieces, bool remove_empty) {
    if (!remove_empty) return pieces;
    py::list out;
    for (py::handle p : pieces) {
        if (PyUnicode_Check(p.ptr()) ? PyUnicode_GET_LENGTH(p.ptr()) != 0 : truth(p)) out.append(p);
    }
    return out;
}

// Cut at every character that belongs to the delimiter.
py::list split_chars(PyObject* text, PyObject* delimiter) {
    const int dkind = PyUnicode_KIND(delimiter);
    const void* ddata = PyUnicode_DATA(delimiter);
    const Py_ssize_t dn = PyUnicode_GET_LENGTH(delimiter);
    bool ascii[128] = {};
    std::vector<Py_UCS4> wide;
    for (Py_ssize_t i = 0; i < dn; ++i) {
        Py_UCS4 ch = PyUnicode_READ(dkind, ddata, i);
        if (ch < 128)
            ascii[ch] = true;
        else
            wide.push_back(ch);
    }
    std::sort(wide.begin(), wide.end());
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    py::list out;
    Py_ssize_t start = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        bool cut = ch < 128 ? ascii[ch] : std::binary_search(wide.begin(), wide.end(), ch);
        if (!cut) continue;
        PyObject* piece = PyUnicode_Substring(text, start, i);
        if (!piece) throw py::error_already_set();
        out.append(py::reinterpret_steal<py::object>(piece));
        start = i + 1;
    }
    PyObject* last = PyUnicode_Substring(text, start, n);
    if (!last) throw py::error_already_set();
    out.append(py::reinterpret_steal<py::object>(last));
    return out;
}

// Cut at the whole delimiter; an empty one cuts between all characters and at both ends.
py::list split_text(PyObject* text, PyObject* delimiter) {
    if (PyUnicode_GET_LENGTH(delimiter) > 0) {
        PyObject* parts = PyUnicode_Split(text, delimiter, -1);
        if (!parts) throw py::error_already_set();
        return py::reinterpret_steal<py::list>(parts);
    }
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    py::list out;
    out.append(py::str(""));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* piece = PyUnicode_Substring(text, i, i + 1);
        if (!piece) throw py::error_already_set();
        out.append(py::reinterpret_steal<py::object>(piece));
    }
    out.append(py::str(""));
    return out;
}

py::list split_pieces(py::handle text, py::handle delimiter, py::handle split_each_char, py::handle remove_empty_text) {
    bool texts = PyUnicode_Check(text.ptr()) && PyUnicode_Check(delimiter.ptr());
    if (texts) {
        bool each = truth(split_each_char);
        if (!each || PyUnicode_GET_LENGTH(delimiter.ptr()) > 0) {
            py::list pieces = each ? split_chars(text.ptr(), delimiter.ptr()) : split_text(text.ptr(), delimiter.ptr());
            return keep_pieces(std::move(pieces), truth(remove_empty_text));
        }
    }
    py::module_ re = vcore::import("re");
    if (texts && truth(split_each_char)) {
        // every character of an empty delimiter: no character to cut at (the pattern
        // would be an unterminated character set); said as the pattern's error
        PyErr_SetString(re.attr("error").ptr(),
                        "参数 delimiter 是空文本，没有可以拆分的字符：请填入分隔符（如 “,”），"
                        "或把 split_each_char 设为 FALSE 以逐字拆开");
        throw py::error_already_set();
    }
    // Other kinds of value: the runtime's own steps.
    py::object escaped = re.attr("escape")(delimiter);
    py::object pattern = escaped;
    if (truth(split_each_char)) {
        PyObject* p = PyNumber_Add(py::str("[").ptr(), escaped.ptr());
        if (!p) throw py::error_already_set();
        py::object left = py::reinterpret_steal<py::object>(p);
        p = PyNumber_Add(left.ptr(), py::str("]").ptr());
        if (!p) throw py::error_already_set();
        pattern = py::reinterpret_steal<py::object>(p);
    }
    py::list pieces(re.attr("split")(pattern, text));
    return keep_pieces(std::move(pieces), truth(remove_empty_text));
}

// The texts of a sealed range's cells, read once for every join over it: the first error
// value among them (the answer of every join), else the text forms of every cell and of
// the true cells, each made when first asked for, and the latest joins made of them.
struct JoinedCells : vcore::KeptRange {
    py::object error;
    py::object parts[2];  // [ignore_empty]
    struct Joined {
        py::object delimiter;  // an exact text
        bool ignore;
        py::object text;
    };
    std::vector<Joined> joined;  // the latest first
    static constexpr size_t kJoins = 4;
};

// A cell whose truth and text form are worked out without Python code of its own and
// cannot change: what a join keeps of it stays what the cell would give.
// A date or time with a time zone is one only when the zone is a fixed offset
// (datetime.timezone): another zone's offset, part of the text, may change.
bool fixed_kind(PyObject* v) {
    if (PyDateTime_CheckExact(v) || PyTime_CheckExact(v)) {
        PyObject* zone = PyDateTime_CheckExact(v) ? PyDateTime_DATE_GET_TZINFO(v) : PyDateTime_TIME_GET_TZINFO(v);
        return zone == Py_None || Py_TYPE(zone) == Py_TYPE(PyDateTimeAPI->TimeZone_UTC);
    }
    return PyUnicode_CheckExact(v) || PyFloat_CheckExact(v) || PyLong_CheckExact(v) || PyBool_Check(v) ||
           v == Py_None || PyDate_CheckExact(v) || PyDelta_CheckExact(v);
}

// The joined cells of `texts` when it is a sealed host array whose cells are read the
// same at every call (fixed kinds up to the first error value); nullptr otherwise.
std::shared_ptr<JoinedCells> joined_cells(py::handle texts) {
    if (!PyDateTimeAPI) PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    static vcore::KeptList list(16);  // ranges kept at the most (the latest used)
    auto kept = list.of(texts.ptr(), [](const vcore::ObjectArray& a) -> std::shared_ptr<vcore::KeptRange> {
        auto c = std::make_shared<JoinedCells>();
        for (Py_ssize_t k = 0, n = a.size(); k < n; ++k) {
            auto v = py::reinterpret_borrow<py::object>(a.at(k));
            if (fixed_kind(v.ptr())) continue;
            if (!vcore::is_error_value(v)) return nullptr;  // another kind: read at every call
            c->error = std::move(v);
            break;
        }
        return c;
    });
    return std::static_pointer_cast<JoinedCells>(kept);
}

// The join of the kept cells with an exact text delimiter.
py::object kept_join(JoinedCells& c, PyObject* delimiter, bool ignore) {
    if (c.error) return c.error;
    for (const auto& j : c.joined)
        if (j.ignore == ignore && (j.delimiter.ptr() == delimiter || PyUnicode_Compare(j.delimiter.ptr(), delimiter) == 0))
            return j.text;
    py::object& parts = c.parts[ignore];
    if (!parts) {
        py::list out;
        for (size_t i = 0, n = c.cells(); i < n; ++i) {
            PyObject* v = c.cell(i);
            if (ignore && !PyObject_IsTrue(v)) continue;  // a fixed kind: cannot fail
            out.append(text_form(v));
        }
        parts = std::move(out);
    }
    PyObject* joined = PyUnicode_Join(delimiter, parts.ptr());
    if (!joined) throw py::error_already_set();
    auto text = py::reinterpret_steal<py::object>(joined);
    if (c.joined.size() >= JoinedCells::kJoins) c.joined.pop_back();
    c.joined.insert(c.joined.begin(), {py::reinterpret_borrow<py::object>(delimiter), ignore, text});
    return text;
}

}  // namespace

py::object split(py::handle text, py::handle delimiter, py::handle split_each_char, py::handle remove_empty_text) {
    try {
        return split_pieces(text, delimiter, split_each_char, remove_empty_text);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        vcore::print_text(vcore::concat({py::str("Error evaluating SPLIT function: "), e.value()}));
        // A failure is an error value in the cell, not a list that looks like a result.
        return value_error();
    }
}

py::object join(py::handle delimiter, py::handle ignore_empty, py::handle texts) {
    // a range the host sealed: its cells' texts are read once, for every join over it
    if (PyUnicode_CheckExact(delimiter.ptr()))
        if (auto kept = joined_cells(texts)) return kept_join(*kept, delimiter.ptr(), truth(ignore_empty));
    static PyObject* ndarray = py::object(vcore::import("numpy").attr("ndarray")).release().ptr();
    py::list values;
    int is_array = PyObject_IsInstance(texts.ptr(), ndarray);
    if (is_array < 0) throw py::error_already_set();
    if (is_array) {
        values = py::list(texts.attr("flatten")().attr("tolist")());
    } else if (PyList_Check(texts.ptr())) {
        values = py::reinterpret_steal<py::list>(PySequence_List(texts.ptr()));
        if (!values) throw py::error_already_set();
    } else {
        values.append(text_form(texts.ptr()));
    }
    const bool ignore = truth(ignore_empty);
    py::list parts;
    for (py::handle v : values) {
        // an error value among the texts is the result, as the spreadsheet's joins give it
        if (vcore::is_error_value(v)) return py::reinterpret_borrow<py::object>(v);
        if (ignore && !truth(v)) continue;
        parts.append(text_form(v.ptr()));
    }
    if (!PyUnicode_Check(delimiter.ptr())) return delimiter.attr("join")(parts);
    PyObject* joined = PyUnicode_Join(delimiter.ptr(), parts.ptr());
    if (!joined) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(joined);
}

}  // namespace textcells
