// Range picking through Excel's InputBox, the quoting rule for formula
// arguments, header values of a range and the refill of column dropdowns.
#include <cmath>
#include <string>

#include "formkit.hpp"

namespace formkit {
using namespace vcore;
using namespace pybind11::literals;

namespace {

py::str header_text(py::handle v) {
    if (v.is_none()) return py::str("");
    if (PyBool_Check(v.ptr())) return py::str(v.ptr() == Py_True ? "TRUE" : "FALSE");
    if (PyFloat_Check(v.ptr())) {
        double d = PyFloat_AsDouble(v.ptr());
        if (std::isfinite(d) && d == std::floor(d)) return py::str(py::int_(py::reinterpret_borrow<py::object>(v)));
    }
    return py::str(v);
}

const char* kRangeDoc =
    "创建区域选择控件\n\n"
    "Args:\n"
    "    label_text: 标签文本\n"
    "    var_name: 变量名称，用于在variables字典中存储\n"
    "    is_cell: 是否为单元格选择（True）或区域选择（False）";
const char* kInputDoc =
    "创建输入选择控件，允许用户选择Excel单元格或手动输入文本。\n\n"
    "Args:\n"
    "    label_text: 标签文本\n"
    "    var_name: 变量名称，用于在variables字典中存储\n"
    "    is_cell: 是否为单元格选择（True）或区域选择（False），影响InputBox的提示";

// Excel's refusal of the reference typed into its range box (a sheet the book lacks, a
// book that is not open), said in Chinese; other failures of the box keep their own words.
py::str pick_failure(py::error_already_set& e) {
    py::object words = refusal_words(e);
    if (words.is_none()) return error_text("选择失败: ", e);
    py::object args = py::getattr(e.value(), "args", py::none());
    bool refused = PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) >= 1 &&
                   py::int_(-2147352567).equal(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args.ptr(), 0)));
    if (refused)
        return py::str("选择失败: Excel 找不到所填的区域：引用里的工作表在工作簿中不存在，或引用的另一个工作簿没有打开。"
                       "请改填已有工作表上的区域（例如 Sheet1!A1:C4），或先打开那个工作簿再选择");
    return py::str("选择失败: Excel 报告：{}").format(words);
}

// The pick routine behind a selector's "选择" button.
py::object make_do_select(const std::string& owner, py::object var, bool is_cell) {
    return callback("ChartDialogBase." + owner + ".<locals>.do_select", {}, [var, is_cell](Args&) -> py::object {
        try {
            py::object excel = G("win32com").attr("client").attr("Dispatch")("Excel.Application").attr("Application");
            py::object before = py::none();
            try {
                before = excel.attr("ActiveSheet");
            } catch (py::error_already_set&) {
                before = py::none();
            }
            py::object rng;
            try {
                rng = excel.attr("InputBox")(is_cell ? "请选取单元格" : "请框选数据区域", "选择区域", "Type"_a = 8);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                show_error("错误", pick_failure(e));
                return py::none();
            }
            if (!PyObject_IsTrue(rng.ptr())) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return py::none();  // cancelled
            }
            if (is_cell && rng.attr("Count").cast<long long>() > 1) {
                show_error("错误", py::str("只能选择一个单元格"));
                return py::none();
            }
            // several areas (picked with Ctrl held): no argument a dialog writes reads them
            py::object areas = rng.attr("Areas");
            long long count = areas.attr("Count").cast<long long>();
            if (count > 1) {
                py::list each;
                for (long long i = 1; i <= count; ++i) each.append(py::str(areas.attr("Item")(i).attr("Address")));
                show_error("错误", vcore::union_refusal(py::str("选择的区域 {}").format(rng.attr("Address")), each));
                return py::none();
            }
            py::str address = py::str(rng.attr("Address"));
            // A range on a sheet other than the one active when the box opened
            // keeps its sheet (and book), so the formula refers to where it was picked.
            if (!before.is_none()) {
                py::object ws = rng.attr("Worksheet");
                py::str name = py::str(ws.attr("Name"));
                py::str book = py::str(ws.attr("Parent").attr("Name"));
                py::str before_name = py::str(before.attr("Name"));
                py::str before_book = py::str(before.attr("Parent").attr("Name"));
                bool other_book = !book.equal(before_book);
                if (other_book || !name.equal(before_name)) {
                    py::str qualified = other_book ? py::str("[{}]{}").format(book, name) : name;
                    address = py::str(sheet_ref(qualified) + "!" + address.cast<std::string>());
                }
            }
            var.attr("set")(address);
        } catch (py::error_already_set& e) {
            show_error("错误", error_text("选择失败: ", e));
        }
        return py::none();
    });
}

py::object build_selector(Args& a, const std::string& owner, bool readonly, py::object default_value) {
    py::object self = a.self;
    py::object tk = G("tk");
    py::object ttk = G("ttk");
    py::object var = tk.attr("StringVar")("master"_a = self.attr("dialog"), "value"_a = default_value);
    self.attr("variables")[a[2]] = var;

    py::object frame = ttk.attr("LabelFrame")(self.attr("main_frame"), "text"_a = a[1], "padding"_a = 10);
    frame.attr("pack")("fill"_a = "x", "pady"_a = py::make_tuple(0, 15));
    py::dict entry_opts = kw("textvariable", var);
    if (readonly) entry_opts["state"] = "readonly";
    py::object entry = ttk.attr("Entry")(frame, **entry_opts);
    entry.attr("pack")("side"_a = "left", "fill"_a = "x", "expand"_a = true);

    bool is_cell = PyObject_IsTrue(a[3].ptr()) == 1;
    py::object do_select = make_do_select(owner, var, is_cell);
    py::object button = ttk.attr("Button")(frame, "text"_a = "选择", "command"_a = do_select);
    button.attr("pack")("side"_a = "right", "padx"_a = py::make_tuple(10, 0));

    self.attr("controls")[a[2]] = frame;
    return frame;
}

py::object get_first_row_values(Args& a) {
    py::list out;
    if (!PyObject_IsTrue(a[1].ptr())) return out;
    try {
        py::object excel = G("win32com").attr("client").attr("Dispatch")("Excel.Application");
        py::object rng = excel.attr("Range")(a[1]);
        py::object cells = rng.attr("Rows")(1).attr("Cells");
        // Header texts as the entry script names a table's columns: 2020 for a
        // whole number, "" for an empty cell, TRUE/FALSE for truth values.
        for (auto cell : cells) out.append(header_text(cell.attr("Value")));
    } catch (py::error_already_set& e) {
        show_error("错误", error_text("获取列名失败: ", e));
        return py::list();
    }
    return out;
}

py::object update_dropdown_options(Args& a) {
    py::object frame = a[1];
    if (frame.is_none()) return py::none();
    py::object dropdown = frame.attr("winfo_children")()[py::int_(0)];
    py::object values = a[2];
    dropdown.attr("configure")("values"_a = values);
    Py_ssize_t n = py::len(values);
    // compared as the runtime compares, so any index outside the list (a huge
    // one included) keeps the choice instead of failing a conversion
    py::object index = a[3];
    if (n > 0 && index >= py::int_(0) && index < py::int_(n)) {
        dropdown.attr("set")(values[index]);
    } else if (n == 0) {
        dropdown.attr("set")("");
    } else {
        // An index outside the new choices keeps the current choice only while
        // the new choices still hold it; a stale column name is cleared.
        py::str current = py::str(dropdown.attr("get")());
        bool held = false;
        for (auto v : values)
            if (py::str(v).equal(current)) {
                held = true;
                break;
            }
        if (!held) dropdown.attr("set")("");
    }
    return py::none();
}

// Whether the sheet a reference names (Sheet1!A1, '[Book2]数据'!A1) is one the open book
// (or the book it names) has; a reference without a sheet is the active sheet's. A text
// typed as "周一例会！9:30" names no sheet of the book and is written as the text it is.
bool sheet_in_book(const py::str& reference) {
    py::object named = vcore::reference_sheet(reference);
    if (named.is_none()) return true;
    py::object excel;
    try {
        excel = G("win32com").attr("client").attr("Dispatch")("Excel.Application");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return true;  // no spreadsheet to ask: the reference is taken as written
    }
    try {
        py::object book = named[py::int_(0)].is_none() ? excel.attr("ActiveWorkbook")
                                                       : excel.attr("Workbooks").attr("Item")(named[py::int_(0)]);
        if (book.is_none()) return true;
        book.attr("Sheets").attr("Item")(named[py::int_(1)]);
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;  // no such book open, or no such sheet in it
    }
}

}  // namespace

py::str quote_argument(const py::str& text) {
    if (text.attr("startswith")("=").cast<bool>()) {
        py::str expression = text[py::slice(1, PY_SSIZE_T_MAX, 1)];
        // Written bare, a broken formula ("==D1", "=1+", "=A1), X(1") would end the
        // call early or leave it unreadable: refused instead.
        if (!is_expression(expression)) {
            py::str message = py::str("公式“{}”不是完整的表达式，请改正公式，或去掉开头的“=”按文字写入").format(text);
            PyErr_SetObject(PyExc_ValueError, message.ptr());
            throw py::error_already_set();
        }
        return expression;
    }
    // an address as it is, or typed with blanks around it, or with a Chinese input method's
    // full-width forms ($Ａ$１：$Ｂ$４, 表！A1, ‘数据 2’！A1), is written in the ASCII form the
    // formula language reads; a sheet name keeps its own
    py::str bare = text.attr("strip")();
    vcore::refuse_union(bare);
    vcore::refuse_union(typed_address(bare));
    if (is_reference(bare)) {
        if (sheet_in_book(bare)) return bare;
    } else {
        py::str typed = typed_address(bare);
        if (typed.ptr() != bare.ptr() && is_reference(typed) && sheet_in_book(typed)) return typed;
    }
    py::str doubled = text.attr("replace")("\"", "\"\"");
    return py::str("\"{}\"").format(doubled);
}

Members selector_members() {
    return {
        {"make_range_selector",
         method(method_spec("make_range_selector",
                            {arg("label_text"), arg("var_name"), arg("is_cell", py::bool_(false))}, kRangeDoc),
                [](Args& a) { return build_selector(a, "make_range_selector", true, py::str("")); }, kModule)},
        {"make_input_selector",
         method(method_spec("make_input_selector",
                            {arg("label_text"), arg("var_name"), arg("is_cell", py::bool_(false)),
                             arg("default_value", py::str(""))},
                            kInputDoc),
                [](Args& a) { return build_selector(a, "make_input_selector", false, a[4]); }, kModule)},
        {"format_input_selector_value",
         method(method_spec("format_input_selector_value", {arg("var_name", Check::Str)},
                            "格式化输入选择器的内容，使其显示为Excel地址格式。"),
                [](Args& a) -> py::object { return quote_argument(py::str(a[1])); }, kModule)},
        {"_get_first_row_values",
         method(method_spec("_get_first_row_values", {arg("range_address")}, "获取指定Excel区域的第一行值"),
                get_first_row_values, kModule)},
        {"_update_dropdown_options",
         method(method_spec("_update_dropdown_options",
                            {arg("dropdown_frame"), arg("values"), arg("default_index", py::int_(0))},
                            "更新下拉框选项"),
                update_dropdown_options, kModule)},
    };
}

}  // namespace formkit
