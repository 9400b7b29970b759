// Cell addresses as a formula writes them and as a user types them into a dialog: the
// grammar of a cell, a range, whole columns and rows, and of the sheet name before them.
#include "vcore/addresses.hpp"

#include "vcore/text.hpp"

namespace vcore {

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

// A whole column: letters(1-3), inside the sheet, after a "$" unless `bare` allows none.
bool column_at(const std::u32string& s, size_t& i, bool bare) {
    if (i < s.size() && s[i] == '$') ++i;
    else if (!bare) return false;
    return letters_at(s, i);
}

// A whole row: digits, inside the sheet, after a "$" unless `bare` allows none.
bool row_at(const std::u32string& s, size_t& i, bool bare) {
    if (i < s.size() && s[i] == '$') ++i;
    else if (!bare) return false;
    return row_number_at(s, i);
}

// A1 cell or range, or whole columns or rows; nothing before or after. Without a sheet
// name before it, whole columns and rows only in the absolute form Excel gives a picked
// column or row ($A:$C, $1:$3; a typed "1:2" stays a text); after one (`after_sheet`)
// in any form (表!A:B, 表!1:3), as the formula language reads them there.
bool area(const std::u32string& s, bool after_sheet) {
    size_t i = 0;
    if (cell_at(s, i)) {
        if (i == s.size()) return true;
        if (s[i] != ':') return false;
        ++i;
        return cell_at(s, i) && i == s.size();
    }
    for (auto part : {&column_at, &row_at}) {
        i = 0;
        if ((*part)(s, i, after_sheet) && i < s.size() && s[i] == ':') {
            ++i;
            if ((*part)(s, i, after_sheet) && i == s.size()) return true;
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

// A sheet name as a reference writes it before its "!", quoted or bare.
bool sheet_name(const std::u32string& head) { return quoted_sheet(head) || unquoted_sheet(head); }

// A sheet name typed in the quotes a Chinese input method gives for "'" (‘数据 2’, ＇数据 2＇)
// in the ASCII quotes of a reference; any other text as it is.
py::str ascii_quotes(const py::str& head) {
    auto quote = [](Py_UCS4 c) { return c == '\'' || c == 0x2018 || c == 0x2019 || c == 0xFF07; };
    const Py_ssize_t n = PyUnicode_GET_LENGTH(head.ptr());
    if (n < 2 || !quote(PyUnicode_READ_CHAR(head.ptr(), 0)) || !quote(PyUnicode_READ_CHAR(head.ptr(), n - 1)))
        return head;
    PyObject* inner = PyUnicode_Substring(head.ptr(), 1, n - 1);
    if (!inner) throw py::error_already_set();
    return py::str("'{}'").format(py::reinterpret_steal<py::str>(inner));
}

}  // namespace

py::str typed_address(const py::str& text) {
    std::u32string s = codepoints(text);
    size_t bang = s.find_last_of(U"!\uFF01");
    if (bang == std::u32string::npos) return ascii_forms(text);
    Py_ssize_t at = static_cast<Py_ssize_t>(bang);
    PyObject* head = PyUnicode_Substring(text.ptr(), 0, at);
    if (!head) throw py::error_already_set();
    py::str sheet = ascii_quotes(py::reinterpret_steal<py::str>(head));
    PyObject* rest = PyUnicode_Substring(text.ptr(), at + 1, PyUnicode_GET_LENGTH(text.ptr()));
    if (!rest) throw py::error_already_set();
    py::str plain = ascii_forms(py::reinterpret_steal<py::str>(rest));
    return py::str("{}!{}").format(sheet, plain);
}

bool is_reference(const py::str& text) {
    std::u32string s = codepoints(text);
    size_t bang = s.rfind('!');
    if (bang == std::u32string::npos) return !s.empty() && s[0] == '$' && area(s, false);
    return area(s.substr(bang + 1), true) && sheet_name(s.substr(0, bang));
}

py::object typed_cell(const py::str& text) {
    py::str typed = typed_address(text.attr("strip")());
    std::u32string s = codepoints(typed);
    const size_t bang = s.rfind('!');
    const std::u32string address = bang == std::u32string::npos ? s : s.substr(bang + 1);
    size_t i = 0;
    if (!cell_at(address, i) || i != address.size()) return py::none();
    if (bang != std::u32string::npos && !sheet_name(s.substr(0, bang))) return py::none();
    return typed;
}

std::string sheet_ref(const py::str& name) {
    std::u32string s = codepoints(name);
    if (plain_sheet(s)) return name.cast<std::string>();
    std::string inner = py::str(name.attr("replace")("'", "''")).cast<std::string>();
    return "'" + inner + "'";
}

py::object reference_sheet(const py::str& reference) {
    std::u32string s = codepoints(reference);
    const size_t bang = s.rfind('!');
    if (bang == std::u32string::npos) return py::none();
    std::u32string head = s.substr(0, bang);
    if (head.size() >= 2 && head.front() == '\'' && head.back() == '\'') {
        std::u32string inner;
        for (size_t i = 1; i + 1 < head.size(); ++i) {
            inner.push_back(head[i]);
            if (head[i] == '\'' && i + 2 < head.size() && head[i + 1] == '\'') ++i;
        }
        head = std::move(inner);
    }
    auto text = [](const std::u32string& u) {
        PyObject* o = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, u.data(), static_cast<Py_ssize_t>(u.size()));
        if (!o) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(o);
    };
    py::object book = py::none();
    if (!head.empty() && head[0] == '[') {
        const size_t close = head.find(']');
        if (close != std::u32string::npos) {
            book = text(head.substr(1, close - 1));
            head = head.substr(close + 1);
        }
    }
    return py::make_tuple(book, text(head));
}

py::object union_areas(const py::str& text) {
    py::list parts;
    std::u32string part;
    bool quoted = false;
    auto flush = [&] {
        PyObject* o = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, part.data(), static_cast<Py_ssize_t>(part.size()));
        if (!o) throw py::error_already_set();
        parts.append(py::reinterpret_steal<py::str>(o).attr("strip")());
        part.clear();
    };
    for (char32_t c : codepoints(text)) {
        if (c == U'\'') quoted = !quoted;
        if (c == U',' && !quoted) flush();
        else part.push_back(c);
    }
    flush();
    if (py::len(parts) < 2) return py::none();
    for (auto p : parts)
        if (!is_reference(py::reinterpret_borrow<py::str>(p))) return py::none();
    return parts;
}

py::str union_refusal(const py::str& what, const py::list& areas) {
    return py::str("{} 是不相连的 {} 块区域（{}），这一项只能用一块相连的区域：请重新选择其中的一块（例如 {}），"
                   "或先把数据放到一块相连的区域里再选择")
        .format(what, py::len(areas), py::str("、").attr("join")(areas), areas[py::int_(0)]);
}

void refuse_union(const py::str& text) {
    py::object areas = union_areas(text);
    if (areas.is_none()) return;
    py::str message = union_refusal(py::str("区域 {}").format(text), areas);
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw py::error_already_set();
}

}  // namespace vcore
