// vantorpy.vantorpy: loading it binds its libraries, takes every public name of the
// helper module, and defines the fifteen workbook functions, registering fourteen of
// them with the host as Excel commands under their own names. It opens no window,
// touches no workbook, reads no file and starts no thread.
#include <pybind11/pybind11.h>

#include "workbook.hpp"

namespace py = pybind11;
using namespace vcore;

namespace wb {

py::object g(const char* name) { return vcore::global(name); }

py::object app() { return g("xlo").attr("app")(); }

void call_helper(const char* name, const py::object& arg) { g(name)(arg); }

void msgbox_content(const std::string& text) {
    py::dict kw;
    kw["content"] = vcore::str(text);
    g("MsgBox")(**kw);
}

py::str concat(std::initializer_list<py::object> parts) {
    py::list l;
    for (const py::object& p : parts) l.append(p);
    PyObject* r = PyUnicode_Join(py::str("").ptr(), l.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

py::object create_sheet(const char* name) { return g("create_sheet")(vcore::str(name)); }

double number(py::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

long long whole(py::handle v) {
    PyObject* i = PyNumber_Long(v.ptr());
    if (!i) throw py::error_already_set();
    long long r = PyLong_AsLongLong(i);
    Py_DECREF(i);
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

}  // namespace wb

namespace {

// Take every public name of the helper module into `m`: its export list when it has
// one, otherwise every name that does not begin with an underscore.
void star_import(py::module_& m, const py::object& utils) {
    py::dict ns = m.attr("__dict__");
    py::object names = py::getattr(utils, "__all__", py::none());
    if (names.is_none()) {
        py::list pub;
        for (auto k : py::dict(utils.attr("__dict__")).attr("keys")()) {
            std::string s = py::str(k);
            if (!s.empty() && s[0] != '_') pub.append(k);
        }
        names = pub;
    }
    for (auto n : py::list(names)) ns[n] = utils.attr(py::str(n));
}

struct Command {
    const char* name;
    bool registered;  // func(command=True)
    bool paused;      // the outermost layer
    int catch_kind;   // 0 none, 1 plain catch, 2 catch with the retry message
    const char* doc;  // nullptr: no docstring
    py::object (*body)();
};

template <int W>
py::object mark() { return wb::add_chart_mark(W); }

const Command kCommands[] = {
    {"create_index_sheet", true, true, 2, nullptr, wb::create_index_sheet},
    {"create_condition_format", false, false, 0, nullptr, wb::create_condition_format},
    {"reorganize_charts", true, true, 2, nullptr, wb::reorganize_charts},
    {"standard_number_format", true, true, 0, nullptr, wb::standard_number_format},
    {"select_chart_add_arrow", true, true, 2, nullptr, mark<0>},
    {"select_chart_add_vertical_line", true, true, 2, nullptr, mark<1>},
    {"select_chart_add_horizon_line", true, true, 2, nullptr, mark<2>},
    {"select_chart_add_dash_box", true, true, 2, nullptr, mark<3>},
    {"select_chart_add_dash_callout", true, true, 2, nullptr, mark<4>},
    {"select_chart_stardard_format", true, true, 2, nullptr, wb::chart_standard_format},
    {"capture", true, false, 0, nullptr, wb::capture},
    {"rename", true, false, 1, nullptr, wb::rename_files},
    {"mergeBooks", true, false, 1, nullptr, wb::merge_books},
    {"tree", true, false, 1, nullptr, wb::tree},
    {"treedir", true, false, 1, "取得目录下的文件和目录列表", wb::treedir},
};

}  // namespace

PYBIND11_MODULE(vantorpy, m) {
    set_this_module(m);
    const std::string module_name = py::str(m.attr("__name__"));

    // 1-3. libraries, the COM client's constants, the host
    import_into(m, "os");
    import_into(m, "sys");
    import_into(m, "re");
    import_into(m, "datetime", "dt");
    import_into(m, "numpy", "np");
    import_into(m, "pandas", "pd");
    import_name_into(m, "win32com.client", "constants");
    import_into(m, "xloil", "xlo");

    // 4-5. the module's folder; its parent goes at the end of the search path
    std::string dir = module_dir();
    m.attr("SCRIPT_DIR") = vcore::str(dir);
    vcore::import("sys").attr("path").attr("append")(vcore::str(package_parent()));

    // 6. from .utils import *
    star_import(m, import_sibling(m, "utils"));

    // 7. the functions, in order; the layers are looked up and called outermost first,
    // then applied innermost first.
    py::object xlo = m.attr("xlo");
    for (const Command& c : kCommands) {
        py::object paused, host, catcher;
        if (c.paused) paused = m.attr("paused");
        if (c.registered) {
            py::dict kw;
            kw["command"] = true;
            host = xlo.attr("func")(**kw);
        }
        if (c.catch_kind) {
            py::dict kw;
            kw["return_type"] = "msg";
            if (c.catch_kind == 2) kw["msg"] = "出错了，请重试";
            catcher = m.attr("catch_and_log")(**kw);
        }
        FuncSpec s = function_spec(c.name, {}, c.doc);
        if (c.registered) s.params = {arg("ctrl")};
        auto body = c.body;
        py::object fn = make_function(s, [body](Args&) -> py::object { return body(); }, module_name);
        if (catcher) fn = catcher(fn);
        if (host) fn = host(fn);
        if (paused) fn = paused(fn);
        m.attr(c.name) = fn;
    }
}
