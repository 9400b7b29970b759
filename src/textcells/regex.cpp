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

py::object regexExtract(py::handle text, py::handle regex, py::handle dilimiter) {
    if (!truth(text)) return py::str("");
    py::object found = compiled(regex).attr("findall")(text);
    py::list pieces;
    for (py::handle m : found) {
        if (PyTuple_Check(m.ptr())) {  // several groups: every group's text, in order
            for (py::handle g : m) pieces.append(g);
        } else {
            pieces.append(m);
        }
    }
    if (pieces.empty()) return py::str("");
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
