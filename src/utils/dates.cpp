/*
 * Turns a cell value into a Python date or datetime. to_date sorts values by type: date objects
 * pass through unchanged, and numbers and number-like objects go to from_serial as Excel serials.
 * Text goes to from_text, which reads numeric text as a serial and parses anything else as a date
 * and optional time with Cursor. Every rejection raises a ValueError through bad, bad_serial or a
 * range check, worded as what the user should write instead; make builds the result through the C
 * datetime API.
 */
#include "dates.hpp"

#include <datetime.h>

#include <cctype>
#include <cmath>
#include <string>

#include "vcore/func.hpp"
#include "vcore/reasons.hpp"
#include "vcore/serial.hpp"
#include "vcore/text.hpp"

namespace vutils {

namespace {

// Gregorian rule, so 2000 is a leap year and 1900 is not; text "1900-02-29" is therefore rejected
// by the day check in from_text.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// m must be 1 to 12; from_text checks the month before calling this. Example: (2024, 2) gives 29,
// (2023, 2) gives 28.
int days_in(int y, int m) {
    static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : d[m - 1];
}

// ValueError for a value that is no date, said as what to write instead (no colon: a
// calendar function puts "参数 <name>：" in front).
[[noreturn]] void bad(py::handle value) {
    PyObject* v = value.ptr();
    // None, a NaN float and (below) a whitespace-only string all count as a blank cell and get the
    // "cell is empty" message.
    bool blank = v == Py_None || (PyFloat_Check(v) && std::isnan(PyFloat_AS_DOUBLE(v)));
    if (PyUnicode_Check(v)) {
        PyObject* stripped = PyObject_CallMethod(v, "strip", nullptr);
        // strip can fail on a str subclass; its Python error is raised as is.
        if (!stripped) throw py::error_already_set();
        blank = PyUnicode_Check(stripped) && PyUnicode_GET_LENGTH(stripped) == 0;
        Py_DECREF(stripped);
    }
    if (blank) vcore::raise_reason(PyExc_ValueError, "单元格是空的，请填入日期（如 2024-01-05）或日期序号", {});
    // Booleans are named TRUE or FALSE, as a sheet shows them, rather than by their repr.
    if (PyBool_Check(v))
        vcore::raise_reason(PyExc_ValueError, "{} 不是日期，请填入日期（如 2024-01-05）或日期序号",
                            {py::str(v == Py_True ? "TRUE" : "FALSE")});
    // Non-blank text gets a message listing the text forms from_text accepts.
    if (PyUnicode_Check(v))
        vcore::raise_reason(PyExc_ValueError, "无法识别的日期 {}，请写成 2024-01-05、2024/1/5 或 2024年1月5日 的形式",
                            {vcore::short_repr(value)});
    vcore::raise_reason(PyExc_ValueError, "无法识别的日期 {}，请填入日期（如 2024-01-05）或日期序号",
                        {vcore::short_repr(value)});
}

// ValueError for a serial number outside the calendar (or Excel's phantom 1900-02-29).
[[noreturn]] void bad_serial(double serial, py::handle original) {
    // A NaN serial is reported as a blank cell.
    if (std::isnan(serial)) bad(original);
    // Any serial from 60 up to but not including 61 falls on the nonexistent day; every other
    // serial that serial_day rejects gets the range message.
    if (std::floor(serial) == 60)
        vcore::raise_reason(PyExc_ValueError, "日期序号 {} 对应不存在的 1900-02-29，请改填 59（2 月 28 日）或 61（3 月 1 日）",
                            {vcore::short_repr(original)});
    vcore::raise_reason(PyExc_ValueError, "日期序号 {} 超出范围，请填 1 到 2958465 之间的数（1900-01-01 到 9999-12-31）",
                        {vcore::short_repr(original)});
}

py::object make(int y, int mo, int d, int h, int mi, int s, int us, bool with_time) {
    // The datetime C API is loaded on first use; the constructors below need it.
    if (!PyDateTimeAPI) PyDateTime_IMPORT;
    PyObject* o = with_time ? PyDateTime_FromDateAndTime(y, mo, d, h, mi, s, us) : PyDate_FromDate(y, mo, d);
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

py::object from_serial(double serial, py::handle original) {
    vcore::SerialDay day;
    if (!vcore::serial_day(serial, day)) bad_serial(serial, original);
    // A serial with no time of day gives a date, otherwise a datetime. Example: micros 45296500000
    // gives h 12, mi 754 % 60 = 34, s 45296 % 60 = 56, us 500000, so 12:34:56.5.
    if (day.micros <= 0) return make(day.y, day.m, day.d, 0, 0, 0, 0, false);
    const long long micros = day.micros;
    int h = static_cast<int>(micros / 3600000000LL);
    int mi = static_cast<int>(micros / 60000000LL % 60);
    int s = static_cast<int>(micros / 1000000LL % 60);
    int us = static_cast<int>(micros % 1000000LL);
    return make(day.y, day.m, day.d, h, mi, s, us, true);
}

// Scanner over the trimmed text; i moves only past what was matched, so a failed read leaves it in
// place.
struct Cursor {
    const std::string& t;
    size_t i = 0;
    bool done() const { return i >= t.size(); }
    // Reads at most max_n digits and needs at least min_n, else restores i and fails. Example: (4,
    // 4) on "20245" reads 2024 and stops before the 5.
    bool digits(int min_n, int max_n, int& out) {
        size_t start = i;
        long v = 0;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])) && static_cast<int>(i - start) < max_n) {
            v = v * 10 + (t[i] - '0');
            ++i;
        }
        int n = static_cast<int>(i - start);
        if (n < min_n) {
            i = start;
            return false;
        }
        out = static_cast<int>(v);
        return true;
    }
    // Compares bytes, so a UTF-8 literal such as 年 matches as its byte sequence.
    bool lit(const char* s) {
        size_t n = std::char_traits<char>::length(s);
        if (t.compare(i, n, s) == 0) {
            i += n;
            return true;
        }
        return false;
    }
    void spaces() {
        while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
    }
};

py::object from_text(const std::string& raw, py::handle original) {
    // Only space, tab, CR and LF are trimmed; text of nothing else gets the blank-cell message.
    size_t b = raw.find_first_not_of(" \t\r\n");
    size_t e = raw.find_last_not_of(" \t\r\n");
    if (b == std::string::npos) bad(original);
    std::string t = raw.substr(b, e - b + 1);

    // A number written as text is an Excel serial.
    {
        char* end = nullptr;
        // Text that strtod consumes entirely is a serial, e.g. "45296.5"; eight plain digits are
        // excluded so that "20240105" is read as yyyymmdd and not as serial 20240105.
        double v = std::strtod(t.c_str(), &end);
        bool all_digits8 = t.size() == 8 && t.find_first_not_of("0123456789") == std::string::npos;
        if (end && *end == '\0' && !all_digits8) return from_serial(v, original);
    }
    Cursor c{t};
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, us = 0;
    bool with_time = false;
    // Compact yyyymmdd form; its values are range-checked below like any other.
    if (t.size() == 8 && t.find_first_not_of("0123456789") == std::string::npos) {
        y = std::stoi(t.substr(0, 4));
        mo = std::stoi(t.substr(4, 2));
        d = std::stoi(t.substr(6, 2));
        c.i = t.size();
    } else {
        // Four-digit year, then 年 or one of -, / and .
        if (!c.digits(4, 4, y)) bad(original);
        bool cn = false;
        if (c.lit("年")) {
            cn = true;
        } else if (!(c.lit("-") || c.lit("/") || c.lit("."))) {
            bad(original);
        }
        // The separator after the year must also follow the month, so "2024-01/05" is rejected.
        char sep = cn ? 0 : t[c.i - 1];
        if (!c.digits(1, 2, mo)) bad(original);
        if (cn) {
            if (!c.lit("月")) bad(original);
        } else if (c.done() || t[c.i] != sep) {
            bad(original);
        } else {
            ++c.i;
        }
        if (!c.digits(1, 2, d)) bad(original);
        // 日 after the day may be left out.
        if (cn) c.lit("日");
    }
    if (!c.done()) {
        // A time follows T or a space: h:mm, optionally :ss and a fraction.
        if (!(c.lit("T") || c.lit(" "))) bad(original);
        c.spaces();
        if (!c.digits(1, 2, h) || !c.lit(":") || !c.digits(2, 2, mi)) bad(original);
        if (c.lit(":")) {
            if (!c.digits(2, 2, s)) bad(original);
            if (c.lit(".")) {
                size_t start = c.i;
                int frac = 0;
                // The fraction is scaled to microseconds: ".5" gives 500000; digits past the sixth
                // are skipped.
                if (!c.digits(1, 6, frac)) bad(original);
                int n = static_cast<int>(c.i - start);
                us = frac;
                for (int k = n; k < 6; ++k) us *= 10;
                while (!c.done() && std::isdigit(static_cast<unsigned char>(t[c.i]))) ++c.i;
            }
        }
        with_time = true;
        c.spaces();
        // Anything left after the time makes the whole text invalid.
        if (!c.done()) bad(original);
    }
    // Fields are checked only after parsing, so each fault gets its own message. Example:
    // "2023-02-29" reports that February 2023 has 28 days.
    if (y < 1) bad(original);
    if (mo < 1 || mo > 12)
        vcore::raise_reason(PyExc_ValueError, "日期 {} 的月份 {} 不存在，请把月份改成 1 到 12 之间的数",
                            {vcore::short_repr(original), py::int_(mo)});
    if (d < 1 || d > days_in(y, mo))
        vcore::raise_reason(PyExc_ValueError, "日期 {} 不存在：{} 年 {} 月只有 {} 天，请改正日",
                            {vcore::short_repr(original), py::int_(y), py::int_(mo), py::int_(days_in(y, mo))});
    // The hour takes one or two digits, so up to 99 can reach this check.
    if (h > 23 || mi > 59 || s > 59)
        vcore::raise_reason(PyExc_ValueError, "日期 {} 的时间不存在，请把时写成 0 到 23、分和秒写成 0 到 59",
                            {vcore::short_repr(original)});
    return make(y, mo, d, h, mi, s, us, with_time);
}

}  // namespace

py::object to_date(py::handle value) {
    if (!PyDateTimeAPI) PyDateTime_IMPORT;
    PyObject* v = value.ptr();
    if (PyDate_Check(v)) return py::reinterpret_borrow<py::object>(value);  // date and datetime
    // bool is a subclass of int, so it must be refused here or True would become serial 1.
    if (PyBool_Check(v) || v == Py_None) bad(value);
    if (PyLong_Check(v) || PyFloat_Check(v)) {
        // An int too large for a double raises OverflowError, which is passed on.
        double d = PyFloat_AsDouble(v);
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return from_serial(d, value);
    }
    if (PyUnicode_Check(v)) return from_text(vcore::utf8(value), value);
    // numpy scalars and the like
    if (PyNumber_Check(v) && !PyUnicode_Check(v)) {
        double d = PyFloat_AsDouble(v);
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            bad(value);
        }
        return from_serial(d, value);
    }
    bad(value);
}

}  // namespace vutils
