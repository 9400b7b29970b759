// A dialog class written in C++ in a module of its own, deriving from
// formkit's ChartDialogBase through the runtime (no shared C++ types).
#include <pybind11/pybind11.h>

namespace py = pybind11;
using namespace pybind11::literals;

PYBIND11_MODULE(cxx_dialog, m) {
    py::object base = py::module_::import("vantorpy.formkit").attr("ChartDialogBase");
    py::dict ns;
    ns["__module__"] = "cxx_dialog";
    ns["__doc__"] = "C++ 写的测试对话框";

    // is_method lets each function bind as a method, so self is passed when it is called from an
    // instance; the namespace is turned into a class by calling type at the end.
    ns["__init__"] = py::cpp_function(
        [base](py::object self) {
            base.attr("__init__")(self, "C++ 对话框", 0.3, 0.4);
            self.attr("center_window")();
            self.attr("make_range_selector")("第一步：选择数据区域", "range");
            py::object frame = self.attr("make_dropdown")("第二步：选择列", "col", py::list());
            self.attr("col_frame") = frame;
            self.attr("make_input_selector")("第三步：标题（可选）", "title");
            self.attr("make_buttons")(self.attr("on_ok"));
            // The trace callback holds only a weak proxy, so the variable that keeps the callback
            // does not also keep the dialog alive.
            py::object weak = py::module_::import("weakref").attr("proxy")(self);
            self.attr("variables")["range"].attr("trace_add")(
                "write", py::cpp_function([weak](py::args) {
                    py::object values = weak.attr("_get_first_row_values")(weak.attr("variables")["range"].attr("get")());
                    weak.attr("_update_dropdown_options")(weak.attr("col_frame"), values, 0);
                }));
        },
        py::is_method(py::none()));

    ns["on_ok"] = py::cpp_function(
        [](py::object self) {
            py::object vars = self.attr("variables");
            std::string range = py::str(vars["range"].attr("get")());
            // An empty range shows an error and returns early, leaving the dialog open.
            if (range.empty()) {
                py::module_::import("tkinter.messagebox").attr("showerror")("错误", "请选择数据区域");
                return;
            }
            py::object title = self.attr("format_input_selector_value")(vars["title"].attr("get")());
            py::str col = vars["col"].attr("get")();
            // The column name is put in double quotes inside the formula, while the range and the
            // already formatted title are inserted as given.
            self.attr("formula") = py::str("=vc_Pie({}, \"{}\", {})").format(range, col, title);
            self.attr("insert_formula_and_close")();
        },
        py::is_method(py::none()));

    // Calling type with a name, a bases tuple and a namespace creates a real Python subclass of
    // ChartDialogBase at import time.
    py::object cls = py::reinterpret_borrow<py::object>((PyObject*)&PyType_Type)("PieDialog", py::make_tuple(base), ns);
    m.attr("PieDialog") = cls;
}
