#include "vcore/text.hpp"

namespace vcore {

py::str str(std::string_view utf8) {
    PyObject* s = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

std::string utf8(py::handle obj) {
    py::object s = PyUnicode_Check(obj.ptr()) ? py::reinterpret_borrow<py::object>(obj) : py::object(py::str(obj));
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) {
        // Lone surrogates: encode with replacement.
        PyErr_Clear();
        PyObject* b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass");
        if (!b) throw py::error_already_set();
        std::string out(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
        Py_DECREF(b);
        return out;
    }
    return std::string(p, static_cast<size_t>(n));
}

std::string html_safe_json_text(std::string_view json) {
    std::string out;
    out.reserve(json.size() + 16);
    for (size_t i = 0; i < json.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(json[i]);
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == 0xE2 && i + 2 < json.size() && static_cast<unsigned char>(json[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(json[i + 2]) == 0xA8 || static_cast<unsigned char>(json[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(json[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string html_safe_json(py::handle obj) {
    static py::object* dumps = nullptr;
    if (!dumps) dumps = new py::object(py::module_::import("json").attr("dumps"));
    py::dict kw;
    kw["ensure_ascii"] = false;
    kw["default"] = py::module_::import("builtins").attr("str");
    return html_safe_json_text(utf8((*dumps)(obj, **kw)));
}

std::string float_repr(double v) {
    char* s = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!s) throw py::error_already_set();
    std::string out(s);
    PyMem_Free(s);
    return out;
}

}  // namespace vcore
