// regexExtract, regexMatch and regexReplace: the runtime's `re` engine, with compiled
// patterns kept in a bounded cache.
#include <unordered_map>

#include "textcells.hpp"
#include "vcore/func.hpp"

namespace textcells {

namespace {

constexpr size_t kCacheSize = 256;

struct Cache {
    py::object compile;
    py::dict patterns[2];  // by flags: 0, then the case-insensitive flag
};

Cache& cache() {
    static Cache* c = [] {
        auto* c = new Cache;
        c->compile = py::module_::import("re").attr("compile");
        return c;
    }();
    return *c;
}

}  // namespace

py::object compiled(py::handle regex, int flags) {
    Cache& c = cache();
    // Only exact texts are cached: their equality is plain text equality.
    if (!PyUnicode_CheckExact(regex.ptr()) || (flags != 0 && flags != 2))
        return flags ? c.compile(regex, flags) : c.compile(regex);
    py::dict& d = c.patterns[flags ? 1 : 0];
    PyObject* hit = PyDict_GetItemWithError(d.ptr(), regex.ptr());
    if (hit) return py::reinterpret_borrow<py::object>(hit);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object p = flags ? c.compile(regex, flags) : c.compile(regex);
    if (py::len(d) >= kCacheSize) d.clear();
    d[regex] = p;
    return p;
}

namespace {

// re.Pattern, and its findall called with the pattern as its first argument (no bound
// method made per call).
struct PatternType {
    PyObject* type;
    PyObject* findall;
};

const PatternType& pattern_type() {
    static PatternType t = [] {
        py::object type = py::module_::import("re").attr("Pattern");
        PyObject* findall = py::object(type.attr("findall")).release().ptr();
        return PatternType{type.release().ptr(), findall};
    }();
    return t;
}

// Patterns that are one character class repeated ("\\d+", "\\w+", "\\s+" and their
// negations): findall gives the maximal runs of the class, which are read here directly,
// with the classes of the runtime's regular expressions for a text pattern (Unicode
// decimal digits; letters, digits and "_"; Unicode white space).
enum class Run { None, Digit, Word, Space, NotDigit, NotWord, NotSpace };

Run run_of(PyObject* regex) {
    if (!PyUnicode_CheckExact(regex) || PyUnicode_GET_LENGTH(regex) != 3 || PyUnicode_KIND(regex) != PyUnicode_1BYTE_KIND)
        return Run::None;
    const Py_UCS1* c = PyUnicode_1BYTE_DATA(regex);
    if (c[0] != '\\' || c[2] != '+') return Run::None;
    switch (c[1]) {
        case 'd': return Run::Digit;
        case 'w': return Run::Word;
        case 's': return Run::Space;
        case 'D': return Run::NotDigit;
        case 'W': return Run::NotWord;
        case 'S': return Run::NotSpace;
        default: return Run::None;
    }
}

// The class test of one character; letters, digits and "_" below 128 without the
// Unicode tables (the same answers).
inline bool in_run(Run r, Py_UCS4 ch) {
    auto digit = [](Py_UCS4 c) { return c < 128 ? c - '0' < 10u : static_cast<bool>(Py_UNICODE_ISDECIMAL(c)); };
    auto word = [](Py_UCS4 c) {
        if (c < 128) return c - '0' < 10u || (c | 0x20) - 'a' < 26u || c == '_';
        return static_cast<bool>(Py_UNICODE_ISALNUM(c));
    };
    switch (r) {
        case Run::Digit: return digit(ch);
        case Run::Word: return word(ch);
        case Run::Space: return Py_UNICODE_ISSPACE(ch);
        case Run::NotDigit: return !digit(ch);
        case Run::NotWord: return !word(ch);
        case Run::NotSpace: return !Py_UNICODE_ISSPACE(ch);
        default: return false;
    }
}

// Writes the runs of `r` in the text's characters (of one storage width) into `w`.
template <class Char>
bool write_runs(_PyUnicodeWriter& w, PyObject* text, const Char* data, Py_ssize_t n, Run r, PyObject* delimiter) {
    bool any = false;
    Py_ssize_t i = 0;
    while (i < n) {
        while (i < n && !in_run(r, data[i])) ++i;
        if (i == n) break;
        Py_ssize_t start = i;
        while (i < n && in_run(r, data[i])) ++i;
        if ((any && _PyUnicodeWriter_WriteStr(&w, delimiter) < 0) || _PyUnicodeWriter_WriteSubstring(&w, text, start, i) < 0)
            return false;
        any = true;
    }
    return true;
}

// The runs of `r` in `text` joined by `delimiter` (both exact texts), written once.
py::object join_runs(PyObject* text, Run r, PyObject* delimiter) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    _PyUnicodeWriter w;
    _PyUnicodeWriter_Init(&w);
    bool ok;
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND: ok = write_runs(w, text, PyUnicode_1BYTE_DATA(text), n, r, delimiter); break;
        case PyUnicode_2BYTE_KIND: ok = write_runs(w, text, PyUnicode_2BYTE_DATA(text), n, r, delimiter); break;
        default: ok = write_runs(w, text, PyUnicode_4BYTE_DATA(text), n, r, delimiter); break;
    }
    if (!ok) {
        _PyUnicodeWriter_Dealloc(&w);
        throw py::error_already_set();
    }
    PyObject* out = _PyUnicodeWriter_Finish(&w);
    if (!out) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(out);
}

}  // namespace

py::object regexExtract(py::handle text, py::handle regex, py::handle dilimiter) {
    if (!truth(text)) return py::str("");
    if (PyUnicode_CheckExact(text.ptr()) && PyUnicode_CheckExact(dilimiter.ptr())) {
        Run r = run_of(regex.ptr());
        if (r != Run::None) return join_runs(text.ptr(), r, dilimiter.ptr());
    }
    py::object pattern = compiled(regex);
    PyObject* found;
    const PatternType& pt = pattern_type();
    if (reinterpret_cast<PyObject*>(Py_TYPE(pattern.ptr())) == pt.type) {
        PyObject* args[] = {pattern.ptr(), text.ptr()};
        found = PyObject_Vectorcall(pt.findall, args, 2, nullptr);
    } else {
        found = PyObject_CallMethod(pattern.ptr(), "findall", "O", text.ptr());
    }
    if (!found) throw py::error_already_set();
    py::object held = py::reinterpret_steal<py::object>(found);
    // findall's list of texts is joined as it is; with groups, every group's text in order
    bool flat = PyList_CheckExact(found);
    if (flat) {
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(found); i < n && flat; ++i)
            flat = !PyTuple_Check(PyList_GET_ITEM(found, i));
    }
    py::object pieces = held;
    if (!flat) {
        py::list parts;
        for (py::handle m : held) {
            if (PyTuple_Check(m.ptr())) {  // several groups: every group's text, in order
                for (py::handle g : m) parts.append(g);
            } else {
                parts.append(m);
            }
        }
        pieces = std::move(parts);
    }
    if (PyList_GET_SIZE(pieces.ptr()) == 0) return py::str("");
    PyObject* joined = PyUnicode_Join(dilimiter.ptr(), pieces.ptr());
    if (!joined) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(joined);
}

py::object regexMatch(py::handle text, py::handle regex) {
    return py::bool_(!compiled(regex).attr("search")(text).is_none());
}

py::object regexReplace(py::handle text, py::handle regex, py::handle replacement) {
    return compiled(regex).attr("sub")(replacement, text);
}

}  // namespace textcells
