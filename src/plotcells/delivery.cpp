// Delivery of a plotly figure: the common layout, the saved page beside the workbook
// and the browser.
#include <pybind11/pybind11.h>

#include <cctype>
#include <cstdint>
#include <string>

#include "plotcells.hpp"

namespace py = pybind11;
using namespace vcore;

namespace plotcells {

namespace {

// ---- UTF-8 <-> code points -------------------------------------------------------

std::u32string decode(const std::string& s) {
    std::u32string out;
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        char32_t cp;
        int extra;
        if (c < 0x80) { cp = c; extra = 0; }
        else if ((c >> 5) == 6) { cp = c & 0x1f; extra = 1; }
        else if ((c >> 4) == 14) { cp = c & 0x0f; extra = 2; }
        else if ((c >> 3) == 30) { cp = c & 0x07; extra = 3; }
        else { out.push_back(U'_'); ++i; continue; }
        bool ok = true;
        for (int k = 1; k <= extra; ++k) {
            if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) >> 6) != 2) { ok = false; break; }
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
        }
        if (!ok) { out.push_back(U'_'); ++i; continue; }
        out.push_back(cp);
        i += extra + 1;
    }
    return out;
}

std::string encode(const std::u32string& s) {
    std::string out;
    for (char32_t cp : s) {
        if (cp < 0x80) out += static_cast<char>(cp);
        else if (cp < 0x800) { out += static_cast<char>(0xc0 | (cp >> 6)); out += static_cast<char>(0x80 | (cp & 0x3f)); }
        else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }
    return out;
}

bool is_ascii_alpha(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

// Longest stem kept, in characters: well inside every file system's name limit.
// and in UTF-8 bytes: a name of 255 bytes is the limit on common Linux file systems.
constexpr size_t kMaxStem = 100;
constexpr size_t kMaxStemBytes = 180;

// ---- the chart's identity inside its page ------------------------------------------

// The first line of every saved page: who drew it, hex-encoded so that the comment stays
// a comment. Inside a formula that is the calling cell (so two cells with charts of one
// title keep a page each); outside one it is the chart's title, so saving the same chart
// again replaces its page instead of adding a numbered copy.
std::string page_marker(const std::string& key) {
    static const char* hex = "0123456789abcdef";
    std::string out = "<!-- vantorpy-chart ";
    for (unsigned char c : key) { out += hex[c >> 4]; out += hex[c & 15]; }
    out += " -->\n";
    return out;
}

// The calling cell ("[Book]Sheet!A1") while the host evaluates a formula; empty otherwise.
std::string caller_key() {
    try {
        py::object caller = G("xlo").attr("Caller")();
        return utf8(caller.attr("address")());
    } catch (py::error_already_set&) {
        return {};
    }
}

std::string title_stem(py::handle fig) {
    py::object text = fig[py::str("layout")][py::str("title")][py::str("text")];
    std::string stem;
    if (truthy(text)) stem = plain_file_stem(utf8(text));
    if (stem.empty()) {
        py::object now = G("time").attr("time")();
        stem = std::to_string(static_cast<long long>(now.cast<double>()));
    }
    return stem;
}

bool starts_with_marker(py::object open, const py::object& path, const std::string& marker) {
    py::object f = open(path, "rb");
    py::bytes head;
    try {
        head = f.attr("read")(marker.size());
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return std::string(head) == marker;
}

// Write the marker line and the page through an open binary file; the page is not
// copied again to put the marker in front of it.
void write_page(const py::object& f, const py::bytes& marker, const py::bytes& content) {
    f.attr("write")(marker);
    f.attr("write")(content);
}

// Write the page to `path` through a temporary file in the same folder, then replace.
void replace_file(const py::object& open, const py::object& path, const py::bytes& marker,
                  const py::bytes& content) {
    py::object os = G("os");
    py::str tmp(utf8(path) + ".tmp-" + std::to_string(os.attr("getpid")().cast<long>()));
    py::object f = open(tmp, "wb");
    try {
        write_page(f, marker, content);
        f.attr("close")();
        os.attr("replace")(tmp, path);
    } catch (...) {
        try { f.attr("close")(); } catch (...) {}
        try { os.attr("remove")(tmp); } catch (...) {}
        throw;
    }
}

// ---- numpy dates and error values in the page's data ---------------------------------
// plotly writes its pages with orjson when it is installed, which takes numpy dates
// natively and brings the whole process down on a missing date (NaT) or a year it cannot
// write. Every numpy date of the figure's data is therefore handed over as its ISO text,
// and NaT as a missing value (None). An error value of a cell (an enum member) is handed
// over as the text the cell shows: orjson writes a member as its value, and brings the
// process down on a member whose value cannot be read; plotly's own writer refuses one.
// Every other value is left as it is.

constexpr int kMaxFigureNesting = 64;

struct DateTypes {
    py::object ndarray, datetime64, isnat, as_string, member;
};

const DateTypes& date_types() {
    static DateTypes* t = nullptr;
    if (!t) {
        py::object np = G("np");
        t = new DateTypes{np.attr("ndarray"), np.attr("datetime64"), np.attr("isnat"), np.attr("datetime_as_string"),
                          vcore::import("enum").attr("Enum")};
    }
    return *t;
}

bool is_instance(py::handle v, const py::object& type) {
    int r = PyObject_IsInstance(v.ptr(), type.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The replacement of `v` when it holds numpy dates at any depth; an empty object when it
// is kept (a dict or list is mended in place).
py::object dates_mended(py::handle v, int depth) {
    if (depth > kMaxFigureNesting) {
        raise_reason(PyExc_ValueError, "图表数据的嵌套超过 {} 层（或包含它自身）：请让图表的数据只含数字、文本和日期的列表",
                     {py::int_(kMaxFigureNesting)});
    }
    PyObject* o = v.ptr();
    if (PyUnicode_Check(o) || PyLong_Check(o) || PyFloat_Check(o) || o == Py_None || PyBool_Check(o)) return {};
    if (PyDict_Check(o)) {
        // a snapshot of the items: the dict is written while it is walked
        py::list items = py::reinterpret_steal<py::list>(PyDict_Items(o));
        if (!items) throw py::error_already_set();
        for (auto item : items) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
            py::object r = dates_mended(kv[1], depth + 1);
            if (r && PyDict_SetItem(o, kv[0].ptr(), r.ptr()) < 0) throw py::error_already_set();
        }
        return {};
    }
    if (PyList_Check(o)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
            py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(o, i));
            py::object r = dates_mended(item, depth + 1);
            if (r && i < PyList_GET_SIZE(o)) PyList_SetItem(o, i, r.release().ptr());
        }
        return {};
    }
    if (PyTuple_Check(o)) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(v);
        py::list copy;
        bool changed = false;
        for (auto item : t) {
            py::object r = dates_mended(item, depth + 1);
            changed = changed || bool(r);
            copy.append(r ? r : py::reinterpret_borrow<py::object>(item));
        }
        return changed ? py::object(py::tuple(copy)) : py::object();
    }
    const DateTypes& t = date_types();
    if (is_instance(v, t.member)) {  // its value when that is a plain text or number, else its name
        PyObject* value = PyObject_GetAttrString(o, "value");
        if (value && (PyUnicode_CheckExact(value) || PyLong_CheckExact(value) || PyFloat_CheckExact(value)))
            return py::reinterpret_steal<py::object>(value);
        Py_XDECREF(value);
        PyErr_Clear();
        PyObject* shown = PyObject_Str(o);
        if (!shown) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(shown);
    }
    if (is_instance(v, t.datetime64)) {
        if (truthy(t.isnat(v))) return py::none();
        return t.as_string(v);
    }
    if (is_instance(v, t.ndarray)) {
        py::object dtype = v.attr("dtype");
        py::object kind = dtype.attr("kind");
        if (!PyUnicode_Check(kind.ptr())) return {};
        if (PyUnicode_CompareWithASCIIString(kind.ptr(), "O") == 0) {
            // cells of any kind: handed over as the list plotly would write them as, mended
            py::object items = v.attr("tolist")();
            py::object r = dates_mended(items, depth + 1);
            return r ? r : items;
        }
        if (PyUnicode_CompareWithASCIIString(kind.ptr(), "M") != 0) return {};
        py::object missing = t.isnat(v);
        py::object texts = t.as_string(v).attr("astype")("object");
        texts.attr("__setitem__")(missing, py::none());
        return texts.attr("tolist")();
    }
    return {};
}

// The figure as plotly writes it into a page (its dict), with the numpy dates mended.
py::object page_dict(py::handle fig) {
    py::object d = fig.attr("to_dict")();
    py::object r = dates_mended(d, 0);
    return r ? r : d;
}

py::object page_html(const py::object& page) { return G("pio").attr("to_html")(page, py::arg("validate") = false); }

// Show the page with the renderers plotly is set to. The browser renderers' own page
// loads MathJax from an online host, which no chart here uses: for them the page is
// written as theirs but without it (the chart library itself is inside the page), and
// served to the browser the same way.
void show_page(const py::object& page) {
    py::object pio = G("pio");
    py::object renderers = pio.attr("renderers");
    py::object chosen = renderers.attr("default");
    if (!PyUnicode_Check(chosen.ptr()) || PyUnicode_GET_LENGTH(chosen.ptr()) == 0) {
        pio.attr("show")(page, py::arg("validate") = false);
        return;
    }
    py::module_ base = vcore::import("plotly.io._base_renderers");
    py::object browser_kind = base.attr("BrowserRenderer");
    for (py::handle name : chosen.attr("split")("+")) {
        py::object renderer = renderers[name];
        if (!py::isinstance(renderer, browser_kind)) {
            pio.attr("show")(page, py::arg("renderer") = name, py::arg("validate") = false);
            continue;
        }
        py::object html = pio.attr("to_html")(
            page, py::arg("config") = renderer.attr("config"), py::arg("auto_play") = renderer.attr("auto_play"),
            py::arg("include_plotlyjs") = true, py::arg("include_mathjax") = false,
            py::arg("post_script") = renderer.attr("post_script"), py::arg("full_html") = true,
            py::arg("animation_opts") = renderer.attr("animation_opts"), py::arg("default_width") = "100%",
            py::arg("default_height") = "100%", py::arg("validate") = false);
        base.attr("open_html_in_browser")(html, renderer.attr("using"), renderer.attr("new"),
                                          renderer.attr("autoraise"));
    }
}

// Save the page; returns the path as the join of the workbook's folder and the file name.
py::object save_page(py::handle fig, const py::object& page) {
    const std::string stem = title_stem(fig);
    py::object folder = G("xlo").attr("active_workbook")().attr("Path");
    py::object join = G("os").attr("path").attr("join");
    std::string key = caller_key();
    if (key.empty()) key = "title:" + utf8(fig[py::str("layout")][py::str("title")][py::str("text")]);
    const std::string marker = page_marker(key);
    const py::bytes marker_bytes(marker);
    const py::bytes content = page_html(page).attr("encode")("utf-8");
    py::object open = vcore::import("builtins").attr("open");

    py::object path;
    try {
        for (int n = 1; n <= 1000; ++n) {
            std::string name = stem + (n > 1 ? " (" + std::to_string(n) + ")" : std::string()) + ".html";
            path = join(folder, py::str(name));
            py::object f;
            try {
                f = open(path, "xb");  // a new page: the name is ours
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_FileExistsError)) throw;
                // The same chart redrawn replaces its own page; any other file of that name
                // (another cell's chart, a file of the user) is kept.
                if (starts_with_marker(open, path, marker)) {
                    replace_file(open, path, marker_bytes, content);
                    return path;
                }
                continue;
            }
            try {
                write_page(f, marker_bytes, content);
                f.attr("close")();
            } catch (...) {
                try { f.attr("close")(); } catch (...) {}
                try { G("os").attr("remove")(path); } catch (...) {}
                throw;
            }
            return path;
        }
    } catch (py::error_already_set& e) {
        reword_page_error(e, path);  // the folder could not take the page: said for the user
        throw;
    }
    raise(PyExc_FileExistsError, "同名网页太多，无法保存图表: " + stem + ".html");
}

}  // namespace

std::string plain_file_stem(const std::string& title) {
    std::u32string in = decode(title), s;
    // markup such as <b>...</b> and <br> is not part of the name
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == U'<' && i + 1 < in.size() && (is_ascii_alpha(in[i + 1]) || in[i + 1] == U'/')) {
            size_t j = i + 1;
            while (j < in.size() && in[j] != U'>' && in[j] != U'<') ++j;
            if (j < in.size() && in[j] == U'>') { i = j; continue; }
        }
        s.push_back(in[i]);
    }
    for (auto& c : s) {
        if (c < 0x20 || c == 0x7f || c == U'<' || c == U'>' || c == U':' || c == U'"' || c == U'/' ||
            c == U'\\' || c == U'|' || c == U'?' || c == U'*')
            c = U'_';
    }
    auto trim = [](std::u32string& t) {
        auto edge = [](char32_t c) { return c == U' ' || c == U'.' || c == U'\u3000'; };
        size_t a = 0, b = t.size();
        while (a < b && edge(t[a])) ++a;
        while (b > a && edge(t[b - 1])) --b;
        t = t.substr(a, b - a);
    };
    trim(s);
    if (s.size() > kMaxStem || encode(s).size() > kMaxStemBytes) {
        if (s.size() > kMaxStem) s.resize(kMaxStem);
        while (!s.empty() && encode(s).size() > kMaxStemBytes) s.pop_back();
        trim(s);
    }
    // device names that Windows reserves, whatever follows them
    std::string head;
    for (char32_t c : s) {
        if (c == U'.') break;
        head += (c < 0x80) ? static_cast<char>(std::toupper(static_cast<int>(c))) : '?';
    }
    while (!head.empty() && head.back() == ' ') head.pop_back();
    bool reserved = head == "CON" || head == "PRN" || head == "AUX" || head == "NUL" ||
                    ((head.size() == 4) && (head.rfind("COM", 0) == 0 || head.rfind("LPT", 0) == 0) &&
                     head[3] >= '1' && head[3] <= '9');
    if (reserved) s.insert(s.begin(), U'_');
    return encode(s);
}

void define_delivery(py::module_& m) {
    FuncSpec s;
    s.name = "show_or_save";
    s.has_doc = false;
    s.params = {arg("fig"), arg("is_save", py::bool_(false))};
    def(m, s, [](Args& a) -> py::object {
        py::object fig = a[0];
        py::dict title;
        title["x"] = 0.5;
        title["y"] = 0.95;
        title["xanchor"] = "center";
        title["yanchor"] = "top";
        py::dict layout;
        layout["colorway"] = G("px").attr("colors").attr("qualitative").attr("D3");
        layout["title"] = title;
        fig.attr("update_layout")(layout);
        // The page is written from one dict, taken once for the saved copy and the browser.
        py::object page = page_dict(fig);
        if (!truthy(a[1])) {
            show_page(page);
            return py::str(kShownText);
        }
        // Saved first: a failed save leaves no chart open for a cell that shows an error.
        py::object path = save_page(fig, page);
        show_page(page);
        return path;
    });
}

}  // namespace plotcells
