// vantorpy.formkit: dialog framework. Importing it only imports its libraries
// and creates its two classes; no window is opened.
#include <pybind11/pybind11.h>

#include "formkit.hpp"

namespace py = pybind11;
using namespace vcore;

namespace formkit {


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
