// vantorpy.formkit: dialog framework. Importing it only imports its libraries
// and creates its two classes; no window is opened.
#include <pybind11/pybind11.h>

#include "formkit.hpp"

namespace py = pybind11;
using namespace vcore;

namespace formkit {

namespace {
PyObject* g_module = nullptr;  // borrowed: the module lives as long as the runtime
}

void set_module(py::module_& m) { g_module = m.ptr(); }

py::object G(const char* name) { return py::reinterpret_borrow<py::object>(g_module).attr(name); }

FuncSpec method_spec(const std::string& name, std::vector<Param> params, const char* doc) {
    FuncSpec s;
    s.name = name;
    s.qualname = "ChartDialogBase." + name;
    s.params = std::move(params);
    if (doc) {
        s.doc = doc;
    } else {
        s.has_doc = false;
    }
    return s;
}

py::object callback(const std::string& qualname, std::vector<Param> params, Body body, bool varargs) {
    FuncSpec s;
    auto dot = qualname.rfind('.');
    s.name = dot == std::string::npos ? qualname : qualname.substr(dot + 1);
    s.qualname = qualname;
    s.has_doc = false;
    s.params = std::move(params);
    s.varargs = varargs;
    return make_function(std::move(s), std::move(body), kModule);
}

void show_error(const std::string& title, const py::object& text) {
    G("messagebox").attr("showerror")(py::str(title), text);
}

py::str error_text(const char* prefix, py::error_already_set& e) {
    return py::str("{}{}").format(py::str(prefix), py::str(e.value()));
}

}  // namespace formkit

PYBIND11_MODULE(formkit, m) {
    using namespace formkit;
    set_module(m);

    // libraries, in the order the module names them
    import_into(m, "numpy", "np");
    import_into(m, "tkinter", "tk");
    import_name_into(m, "tkinter", "ttk");
    import_name_into(m, "tkinter", "messagebox");
    import_into(m, "webbrowser");
    import_into(m, "win32com.client");
    import_into(m, "xloil", "xlo");
    import_name_into(m, "vantorpy.utils", "create_sheet");
    import_into(m, "os");
    import_into(m, "sys");
    import_name_into(m, "pathlib", "Path");

    // the dialog base class
    ClassSpec cs;
    cs.name = "ChartDialogBase";
    cs.doc = "图表对话框基类，提供通用功能";
    for (auto* part : {&window_members, &selector_members, &row_members, &show_members, &insert_members}) {
        Members ms = (*part)();
        for (auto& kv : ms) cs.members.push_back(std::move(kv));
    }
    m.attr("ChartDialogBase") = make_class(cs, kModule);

    // the masked entry
    m.attr("PasswordEntry") = make_password_entry_class();
}
