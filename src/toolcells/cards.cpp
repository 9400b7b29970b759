// Identity-card and bank-card checks: both read a number given as text and return
// their verdict as a value.
#include <array>
#include <string>
#include <vector>

#include "toolcells.hpp"

namespace toolcells {
namespace {

using namespace vcore;

// ---------------------------------------------------------------------------
// area table

// static/area.json beside the module: a JSON array of objects with at least "num";
// looked up by "num", the later object winning. Read once per process (a failed read
// is not kept, so the next call tries again).
PyObject* g_area_table = nullptr;  // dict, kept for the life of the process

py::object area_table(const std::string& folder) {
    if (g_area_table) return py::reinterpret_borrow<py::object>(g_area_table);
    py::object path = import("os").attr("path").attr("join")(folder, "static", "area.json");
    py::object items;
    {
        py::dict kw;
        kw["encoding"] = "utf8";
        py::object fh = import("builtins").attr("open")(path, "r", **kw);
        try {
            items = import("json").attr("load")(fh);
        } catch (...) {
            fh.attr("close")();
            throw;
        }
        fh.attr("close")();
    }
    py::dict table;
    py::list seq = py::reinterpret_steal<py::list>(PySequence_List(items.ptr()));
    if (!seq) throw py::error_already_set();
    for (size_t i = 0; i < py::len(seq); ++i) {
        py::object item = seq[i];
        table[item[py::str("num")]] = item;
    }
    g_area_table = table.release().ptr();
    return py::reinterpret_borrow<py::object>(g_area_table);
}

// ---------------------------------------------------------------------------
// identity card

py::dict failure(const char* msg) {
    py::dict d;
    d["code"] = 1;
    d["msg"] = msg;
    return d;
}

bool leap(long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Characters 7 to 14 as a date of the form %Y%m%d, as the runtime's date parsing reads it.
bool valid_birth(py::handle birth) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(birth.ptr());
    const int kind = PyUnicode_KIND(birth.ptr());
    const void* data = PyUnicode_DATA(birth.ptr());
    bool ascii_digits = n == 8;
    for (Py_ssize_t i = 0; ascii_digits && i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        ascii_digits = c >= '0' && c <= '9';
    }
    if (ascii_digits) {
        auto num = [&](Py_ssize_t from, Py_ssize_t len) {
            long v = 0;
            for (Py_ssize_t i = from; i < from + len; ++i) v = v * 10 + (PyUnicode_READ(kind, data, i) - '0');
            return v;
        };
        long y = num(0, 4), m = num(4, 2), d = num(6, 2);
        static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        if (y < 1 || m < 1 || m > 12 || d < 1) return false;
        return d <= days[m - 1] + (m == 2 && leap(y) ? 1 : 0);
    }
    // other characters (digits of other scripts, blanks): the runtime's own parsing decides
    try {
        import("datetime").attr("datetime").attr("strptime")(birth, "%Y%m%d");
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return false;
    }
}

// The check character of ISO 7064 MOD 11-2 over the first 17 digits; 0 when one of them
// is not a decimal digit.
Py_UCS4 check_character(int kind, const void* data) {
    static const int weights[17] = {7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2};
    static const char codes[] = "10X98765432";
    int sum = 0;
    for (int i = 0; i < 17; ++i) {
        int v = Py_UNICODE_TODECIMAL(PyUnicode_READ(kind, data, i));
        if (v < 0) return 0;
        sum += v * weights[i];
    }
    return static_cast<Py_UCS4>(codes[sum % 11]);
}

bool check_matches(Py_UCS4 expected, Py_UCS4 given) {
    if (expected == 'X') return given == 'X' || given == 'x';
    return Py_UNICODE_TODECIMAL(given) == static_cast<int>(expected - '0');
}

py::object idcard_info(py::handle idcard, const std::string& folder) {
    PyObject* s = idcard.ptr();
    if (PyUnicode_GET_LENGTH(s) != 18) return failure("身份证长度不正确");
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);

    py::object table = area_table(folder);
    py::object area_code = py::reinterpret_steal<py::object>(PyUnicode_Substring(s, 0, 6));
    if (!area_code) throw py::error_already_set();
    PyObject* area = PyDict_GetItemWithError(table.ptr(), area_code.ptr());
    if (!area) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return failure("地区编码不正确");
    }
    py::object area_obj = py::reinterpret_borrow<py::object>(area);

    py::dict result;
    result["code"] = 0;
    result["msg"] = "success";
    result["idcard"] = idcard;
    if (PyDict_Merge(result.ptr(), area_obj.ptr(), 1) < 0) throw py::error_already_set();

    py::object birth = py::reinterpret_steal<py::object>(PyUnicode_Substring(s, 6, 14));
    if (!birth) throw py::error_already_set();
    if (!valid_birth(birth)) return failure("生日格式不正确");
    result["birth"] = birth;

    // the 17th digit: odd for men, even for women
    int g = Py_UNICODE_TODECIMAL(PyUnicode_READ(kind, data, 16));
    if (g < 0) return failure("性别编码不正确");
    result["gender"] = (g % 2 == 1) ? "男" : "女";

    Py_UCS4 expected = check_character(kind, data);
    if (expected == 0 || !check_matches(expected, PyUnicode_READ(kind, data, 17))) return failure("校验码不正确");
    return std::move(result);
}

// ---------------------------------------------------------------------------
// bank card

py::object verdict(bool ok, const char* msg) { return py::make_tuple(py::bool_(ok), py::str(msg)); }

py::object validate_bank_card(py::handle card_number) {
    PyObject* s = card_number.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    // blanks (the space character) removed; every other character must be a decimal
    // digit (a digit of any script, so a superscript or circled digit is refused here)
    std::vector<int> digits;
    digits.reserve(static_cast<size_t>(n));
    Py_UCS4 first = 0, second = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == ' ') continue;
        int v = Py_UNICODE_TODECIMAL(c);
        if (v < 0) return verdict(false, "卡号包含非数字字符");
        // a full-width digit (typed with a Chinese input method) is its ASCII digit
        if (c >= 0xFF10 && c <= 0xFF19) c = '0' + (c - 0xFF10);
        if (digits.empty())
            first = c;
        else if (digits.size() == 1)
            second = c;
        digits.push_back(v);
    }
    if (digits.empty()) return verdict(false, "卡号包含非数字字符");
    bool lead = first == '4' || first == '5' || first == '9' || (first == '6' && second == '2');
    if (!lead) return verdict(false, "卡号开头应为62/4/5/9");
    if (digits.size() != 16 && digits.size() != 19) return verdict(false, "卡号长度应为16或19位");
    int total = 0;
    size_t place = 0;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it, ++place) {
        int d = *it;
        if (place % 2 == 1) {
            d *= 2;
            d = d / 10 + d % 10;
        }
        total += d;
    }
    return total % 10 == 0 ? verdict(true, "卡号有效") : verdict(false, "Luhn校验失败");
}

}  // namespace

void register_cards(py::module_& m) {
    std::string folder = module_dir();
    def(m, function_spec("idcard_info", {typed("idcard", Check::Str)}),
        [folder](Args& a) -> py::object { return idcard_info(a[0], folder); });
    def(m, function_spec("validate_bank_card", {typed("card_number", Check::Str)}),
        [](Args& a) -> py::object { return validate_bank_card(a[0]); });
}

}  // namespace toolcells
