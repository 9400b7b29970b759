// Range picking through Excel's InputBox, the quoting rule for formula
// arguments, header values of a range and the refill of column dropdowns.
#include <cmath>
#include <string>

#include "formkit.hpp"

namespace formkit {
using namespace vcore;
using namespace pybind11::literals;

namespace {

std::u32string codepoints(const py::str& s) {
    PyObject* o = s.ptr();
    Py_ssize_t n = PyUnicode_GetLength(o);
    std::u32string out;
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(static_cast<char32_t>(PyUnicode_ReadChar(o, i)));
    return out;
}

bool ascii_alpha(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool digit(char32_t c) { return c >= '0' && c <= '9'; }
bool cjk(char32_t c) { return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF); }
// Characters that a sheet name may hold without quotes in a reference.
bool plain_char(char32_t c) { return ascii_alpha(c) || digit(c) || c == '_' || c == '.' || cjk(c); }

// Column letters (1-3, up to XFD) at i.
bool letters_at(const std::u32string& s, size_t& i) {
    long col = 0;
    size_t start = i;
    while (i < s.size() && ascii_alpha(s[i]) && i - start < 4) {
        char32_t c = s[i] >= 'a' ? s[i] - 32 : s[i];
        col = col * 26 + static_cast<long>(c - 'A' + 1);
        ++i;
    }
    size_t letters = i - start;
    return letters >= 1 && letters <= 3 && col <= 16384;
}

// A row number (1 to 1048576, no leading zero) at i.
bool row_number_at(const std::u32string& s, size_t& i) {
    if (i >= s.size() || !digit(s[i]) || s[i] == '0') return false;
    long row = 0;
    size_t dstart = i;
    while (i < s.size() && digit(s[i])) {
        if (i - dstart >= 7) return false;
        row = row * 10 + static_cast<long>(s[i] - '0');
        ++i;
    }
    return row <= 1048576;
}

// One cell: $?letters(1-3)$?digits, inside the sheet (XFD, 1048576).
bool cell_at(const std::u32string& s, size_t& i) {
    if (i < s.size() && s[i] == '$') ++i;
    if (!letters_at(s, i)) return false;
    if (i < s.size() && s[i] == '$') ++i;
    return row_number_at(s, i);
}

// A whole column: $letters(1-3), inside the sheet.
bool column_at(const std::u32string& s, size_t& i) {
    if (i >= s.size() || s[i] != '$') return false;
    ++i;
    return letters_at(s, i);
}

// A whole row: $digits, inside the sheet.
bool row_at(const std::u32string& s, size_t& i) {
    if (i >= s.size() || s[i] != '$') return false;
    ++i;
    return row_number_at(s, i);
}

// A1 cell or range, or whole columns ($A:$C) or rows ($1:$3) in the absolute
// form Excel gives a picked column or row (typed "1:2" stays a text);
// nothing before or after.
bool area(const std::u32string& s) {
    size_t i = 0;
    if (cell_at(s, i)) {
        if (i == s.size()) return true;
        if (s[i] != ':') return false;
        ++i;
        return cell_at(s, i) && i == s.size();
    }
    for (auto part : {&column_at, &row_at}) {
        i = 0;
        if ((*part)(s, i) && i < s.size() && s[i] == ':') {
            ++i;
            if ((*part)(s, i) && i == s.size()) return true;
        }
    }
    return false;
}

// Names Excel reads as something else without quotes: a cell (AB12) or R1C1 forms.
bool looks_like_reference(const std::u32string& name) {
    size_t i = 0;
    if (cell_at(name, i) && i == name.size()) return true;
    size_t j = 0;
    auto skip_digits = [&](size_t& k) {
        while (k < name.size() && digit(name[k])) ++k;
    };
    if (j < name.size() && (name[j] == 'R' || name[j] == 'r')) {
        ++j;
        skip_digits(j);
    }
    if (j < name.size() && (name[j] == 'C' || name[j] == 'c')) {
        ++j;
        skip_digits(j);
    }
    return j == name.size() && j > 0;
}

bool plain_sheet(const std::u32string& name) {
    if (name.empty() || digit(name[0]) || name[0] == '.') return false;
    for (char32_t c : name)
        if (!plain_char(c)) return false;
    return !looks_like_reference(name);
}

bool forbidden_in_sheet(char32_t c) {
    return c == ':' || c == '\\' || c == '/' || c == '?' || c == '*' || c == '[' || c == ']';
}

// 'name' with '' for a quote inside; an optional [book] prefix.
bool quoted_sheet(const std::u32string& head) {
    if (head.size() < 3 || head.front() != '\'' || head.back() != '\'') return false;
    std::u32string inner;
    for (size_t i = 1; i + 1 < head.size(); ++i) {
        if (head[i] == '\'') {
            if (i + 2 < head.size() && head[i + 1] == '\'') {
                inner.push_back('\'');
                ++i;
                continue;
            }
            return false;
        }
        inner.push_back(head[i]);
    }
    size_t k = 0;
    if (!inner.empty() && inner[0] == '[') {
        size_t close = inner.find(']');
        if (close == std::u32string::npos || close == 1) return false;
        for (size_t b = 1; b < close; ++b)
            if (inner[b] == '[') return false;
        k = close + 1;
    }
    if (k >= inner.size()) return false;
    for (size_t i = k; i < inner.size(); ++i)
        if (forbidden_in_sheet(inner[i])) return false;
    return true;
}

bool unquoted_sheet(const std::u32string& head) {
    size_t k = 0;
    if (!head.empty() && head[0] == '[') {
        size_t close = head.find(']');
        if (close == std::u32string::npos || close == 1) return false;
        for (size_t b = 1; b < close; ++b)
            if (!plain_char(head[b]) && head[b] != ' ' && head[b] != '-') return false;
        k = close + 1;
    }
    return plain_sheet(head.substr(k));
}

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
            py::object rng = excel.attr("InputBox")(is_cell ? "请选取单元格" : "请框选数据区域", "选择区域",
                                                    "Type"_a = 8);
            if (!PyObject_IsTrue(rng.ptr())) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return py::none();  // cancelled
            }
            if (is_cell && rng.attr("Count").cast<long long>() > 1) {
                show_error("错误", py::str("只能选择一个单元格"));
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

}  // namespace

py::str typed_address(const py::str& text) {
    std::u32string s = codepoints(text);
    size_t bang = s.find_last_of(U"!\uFF01");
    if (bang == std::u32string::npos) return ascii_forms(text);
    Py_ssize_t at = static_cast<Py_ssize_t>(bang);
    PyObject* head = PyUnicode_Substring(text.ptr(), 0, at);
    if (!head) throw py::error_already_set();
    py::object held = py::reinterpret_steal<py::object>(head);
    PyObject* rest = PyUnicode_Substring(text.ptr(), at + 1, PyUnicode_GET_LENGTH(text.ptr()));
    if (!rest) throw py::error_already_set();
    py::str plain = ascii_forms(py::reinterpret_steal<py::str>(rest));
    return py::str("{}!{}").format(held, plain);
}

// A reference as the range picker writes it: an absolute address ($A$1, $A$1:$C$9,
// $A:$C, $1:$3), or any address after a sheet name (Sheet1!A1, '数据 2'!$B$2:$C$5).
// A typed text that merely looks like an address ("Q1", "FY2024", "B$2") is none.
bool is_reference(const py::str& text) {
    std::u32string s = codepoints(text);
    size_t bang = s.rfind('!');
    if (bang == std::u32string::npos) return !s.empty() && s[0] == '$' && area(s);
    std::u32string head = s.substr(0, bang);
    std::u32string rest = s.substr(bang + 1);
    if (!area(rest)) return false;
    return quoted_sheet(head) || unquoted_sheet(head);
}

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
    if (is_reference(text)) return text;
    // an address typed with a Chinese input method's full-width forms ($Ａ$１：$Ｂ$４, 表！A1)
    // is written in the ASCII form the formula language reads; a sheet name keeps its own
    py::str typed = typed_address(text);
    if (typed.ptr() != text.ptr() && is_reference(typed)) return typed;
    py::str doubled = text.attr("replace")("\"", "\"\"");
    return py::str("\"{}\"").format(doubled);
}

std::string sheet_ref(const py::str& name) {
    std::u32string s = codepoints(name);
    if (plain_sheet(s)) return name.cast<std::string>();
    std::string inner = py::str(name.attr("replace")("'", "''")).cast<std::string>();
    return "'" + inner + "'";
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
