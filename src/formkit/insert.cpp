// The two ends of a dialog: the finished formula written into the active
// cell, or a sample table written to a new sheet.
#include <utility>
#include <vector>

#include "formkit.hpp"

namespace formkit {
using namespace vcore;
using namespace pybind11::literals;

// The words of the spreadsheet's refusal (a com_error carries them as its third
// item's third item), or None when the error is no such refusal.
py::object refusal_words(py::error_already_set& e) {
    py::object com_error;
    try {
        com_error = vcore::import("pywintypes").attr("com_error");
    } catch (py::error_already_set& missing) {
        if (!missing.matches(PyExc_ImportError) && !missing.matches(PyExc_AttributeError)) throw;
        return py::none();
    }
    if (!e.matches(com_error)) return py::none();
    py::object args = py::getattr(e.value(), "args", py::none());
    if (PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) >= 3) {
        PyObject* detail = PyTuple_GET_ITEM(args.ptr(), 2);
        if (PyTuple_Check(detail) && PyTuple_GET_SIZE(detail) >= 3 && PyUnicode_Check(PyTuple_GET_ITEM(detail, 2)))
            return py::reinterpret_borrow<py::str>(PyTuple_GET_ITEM(detail, 2)).attr("strip")();
        if (PyTuple_GET_SIZE(args.ptr()) >= 2 && PyUnicode_Check(PyTuple_GET_ITEM(args.ptr(), 1)))
            return py::reinterpret_borrow<py::str>(PyTuple_GET_ITEM(args.ptr(), 1));
    }
    return py::str(e.value());
}

namespace {

void set_ok_state(py::object self, const char* state) {
    py::object ok = py::getattr(self, "_ok_button", py::none());
    if (ok.is_none()) return;
    try {
        ok.attr("configure")("state"_a = state);
    } catch (py::error_already_set& e) {
        if (!e.matches(G("tk").attr("TclError"))) throw;
    }
}

// Whether the dialog's window is gone (its <Destroy> handler marks it): by 取消, by the
// window's close button or by a step that finished.
bool window_closed(py::handle self) {
    py::object dialog = py::getattr(self, "dialog", py::none());
    if (dialog.is_none()) return true;
    int closed = PyObject_IsTrue(py::getattr(dialog, "_window_closed", py::bool_(false)).ptr());
    if (closed < 0) throw py::error_already_set();
    return closed == 1;
}

py::object insert_formula_and_close(Args& a) {
    py::object self = a.self;
    // One insertion at a time: OK is disabled before the progress row is drawn
    // (drawing runs queued clicks) and enabled again only if the write fails.
    if (PyObject_IsTrue(py::getattr(self, "_insert_pending", py::bool_(false)).ptr())) return py::none();
    self.attr("_insert_pending") = py::bool_(true);
    set_ok_state(self, "disabled");
    self.attr("show_progress")("正在处理...");
    // Drawing the progress row handles the clicks that were waiting: a 取消 or a click on
    // the window's close button among them has closed the window, and the cancel stands.
    // Nothing is scheduled then: a call scheduled on a closed window would run in the
    // next dialog's event loop and write this formula into the cell active there.
    if (window_closed(self)) return py::none();
    self.attr("dialog").attr("after")(100, self.attr("_do_insert_formula"));
    return py::none();
}

// What the box says when the cell does not take the formula: the rows whose typed
// formula is written bare are the likely cause, and are named.
py::str insertion_failure(py::handle self, py::error_already_set& e) {
    py::object words = refusal_words(e);
    if (words.is_none()) return error_text("插入公式失败：", e);
    // (caption, typed text) of each such row, as on_ok noted them
    std::vector<std::pair<py::object, py::object>> typed;
    py::object rows = py::getattr(self, "_typed_formulas", py::none());
    if (PyList_Check(rows.ptr())) {
        py::list copy = py::reinterpret_steal<py::list>(PySequence_List(rows.ptr()));
        if (!copy) throw py::error_already_set();
        for (py::handle row : copy)
            if (PyTuple_Check(row.ptr()) && PyTuple_GET_SIZE(row.ptr()) == 2)
                typed.emplace_back(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(row.ptr(), 0)),
                                   py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(row.ptr(), 1)));
    }
    if (typed.size() == 1) {
        return py::str("插入公式失败：电子表格程序不接受“{}”中填写的公式 {}（它的原话：{}）："
                       "请改正这个公式，或去掉开头的“=”按文字写入")
            .format(typed[0].first, typed[0].second, words);
    }
    if (typed.size() > 1) {  // “A”、“B”或“C”
        py::list captions;
        for (const auto& row : typed) captions.append(py::str("“{}”").format(row.first));
        py::object last = captions.attr("pop")();
        return py::str("插入公式失败：电子表格程序不接受这个公式（它的原话：{}），问题出在{}或{}中填写的公式："
                       "请改正它，或去掉开头的“=”按文字写入")
            .format(words, py::str("、").attr("join")(captions), last);
    }
    return py::str("插入公式失败：电子表格程序不接受公式 {}（它的原话：{}）：请检查各行填写的内容后再按确定")
        .format(self.attr("formula"), words);
}

py::object do_insert_formula(Args& a) {
    py::object self = a.self;
    if (window_closed(self)) return py::none();  // cancelled meanwhile: nothing is written
    auto refused = [&](const py::str& text) {
        show_error("错误", text);
        self.attr("hide_progress")();
        self.attr("_insert_pending") = py::bool_(false);
        set_ok_state(self, "normal");
    };
    try {
        py::object cell = G("xlo").attr("active_cell")();
        if (cell.is_none()) {
            refused(py::str("插入公式失败：没有选中的单元格：请先在工作表中选中要写入公式的单元格，再按确定"));
            return py::none();
        }
        if (PyObject_IsTrue(self.attr("is_return_array").ptr())) {
            cell.attr("FormulaArray") = self.attr("formula");
        } else {
            cell.attr("Formula") = self.attr("formula");
        }
        // the bar's timer would otherwise fire once more after the window is gone
        py::object bar = py::getattr(self, "progress_bar", py::none());
        if (!bar.is_none()) bar.attr("stop")();
        self.attr("dialog").attr("destroy")();
    } catch (py::error_already_set& e) {
        refused(insertion_failure(self, e));
    }
    return py::none();
}

py::object create_example_data_sheet(Args& a) {
    py::object self = a.self;
    py::object sheet_name = a[1];
    py::object data = a[2];
    if (!PyUnicode_CheckExact(sheet_name.ptr())) raise_arg_type("sheet_name", "str", sheet_name);
    if (!PyList_CheckExact(data.ptr())) raise_arg_type("data", "list", data);
    try {
        py::object ws = G("create_sheet")(sheet_name);
        py::list rows = py::reinterpret_borrow<py::list>(data);
        size_t r = py::len(rows);
        size_t c = py::len(rows[0]);  // an empty table fails here, after the sheet was made
        // One block of cells that keeps each value's type: numbers stay numbers
        // (a common-type array would turn them into texts beside a text header).
        py::object np = G("np");
        py::object block = np.attr("empty")(py::make_tuple(r, c), "dtype"_a = vcore::import("builtins").attr("object"));
        for (size_t i = 0; i < r; ++i) {
            py::object row = rows[i];
            size_t n = std::min(c, static_cast<size_t>(py::len(row)));
            for (size_t j = 0; j < n; ++j) block[py::make_tuple(i, j)] = row[py::int_(j)];
        }
        long long last_r = static_cast<long long>(r) - 1, last_c = static_cast<long long>(c) - 1;
        ws.attr("range")(0, 0, last_r, last_c).attr("value") = block;
        ws.attr("range")(0, 0, 0, last_c).attr("Font").attr("Bold") = true;
        ws.attr("range")(0, 0, last_r, last_c).attr("Columns").attr("AutoFit")();
        ws.attr("cell")(0, c).attr("Activate")();
        self.attr("dialog").attr("destroy")();
    } catch (py::error_already_set& e) {
        show_error("错误", error_text("创建示例数据失败: ", e));
    }
    return py::none();
}

}  // namespace

Members insert_members() {
    return {
        {"insert_formula_and_close",
         method(method_spec("insert_formula_and_close", {}, "插入公式到当前单元格，并关闭对话框（带进度提示）"),
                insert_formula_and_close, kModule)},
        {"_do_insert_formula", method(method_spec("_do_insert_formula"), do_insert_formula, kModule)},
        {"create_example_data_sheet",
         method(method_spec("create_example_data_sheet", {arg("sheet_name"), arg("data")}, "创建示例数据工作表"),
                create_example_data_sheet, kModule)},
    };
}

}  // namespace formkit
