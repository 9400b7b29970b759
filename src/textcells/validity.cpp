// isURL, isEmail and isDate.
#include <cmath>

#include "textcells.hpp"
#include "vcore/func.hpp"
#include "vcore/runtime.hpp"

namespace textcells {

namespace {

const char* const kUrl =
    "^(?:http|ftp)s?://(?:(?:[A-Z0-9](?:[A-Z0-9-]{0,61}[A-Z0-9])?\\.)+(?:[A-Z]{2,6}\\.?|[A-Z0-9-]{2,}\\.?)"
    "|localhost|\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}|\\[?[A-F0-9]*:[A-F0-9:]+\\]?)(?::\\d+)?(?:/?|[/?]\\S+)$";
const char* const kEmail =
    "^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\\.(com|org|net|edu|gov|info|biz|name|pro|aero|asia|cat|coop|int|jobs|mil|"
    "museum|post|tel|travel|xxx)$";
constexpr int kIgnoreCase = 2;  // re.IGNORECASE

bool matches(const char* pattern, int flags, py::handle value) {
    return !compiled(py::str(pattern), flags).attr("match")(value).is_none();
}

// ---- dates written as text ----
//
// The two formats, read the way the runtime's strptime reads them: a four-digit year, a
// month 1[0-2] | 0[1-9] | [1-9], a day 3[01] | [12]\d | 0[1-9] | [1-9] | " "[1-9], the
// alternatives tried in that order, the first complete reading taken, and then the whole
// text must have been used.

struct Reading {
    int year = 0, month = 0, day = 0;
};

inline bool dig(Py_UCS4 c) { return c >= '0' && c <= '9'; }

struct Text {
    const void* data;
    int kind;
    Py_ssize_t n;
    Py_UCS4 at(Py_ssize_t i) const { return i < n ? PyUnicode_READ(kind, data, i) : 0; }
};

// Ends of the month alternatives at position i, in order (-1: no match).
int month_at(const Text& t, Py_ssize_t i, int alt, int& value) {
    Py_UCS4 a = t.at(i), b = t.at(i + 1);
    switch (alt) {
        case 0:
            if (a == '1' && b >= '0' && b <= '2') return value = 10 + static_cast<int>(b - '0'), 2;
            return -1;
        case 1:
            if (a == '0' && b >= '1' && b <= '9') return value = static_cast<int>(b - '0'), 2;
            return -1;
        default:
            if (a >= '1' && a <= '9') return value = static_cast<int>(a - '0'), 1;
            return -1;
    }
}

int day_at(const Text& t, Py_ssize_t i, int alt, int& value) {
    Py_UCS4 a = t.at(i), b = t.at(i + 1);
    switch (alt) {
        case 0:
            if (a == '3' && (b == '0' || b == '1')) return value = 30 + static_cast<int>(b - '0'), 2;
            return -1;
        case 1:
            if ((a == '1' || a == '2') && dig(b)) return value = static_cast<int>(a - '0') * 10 + static_cast<int>(b - '0'), 2;
            return -1;
        case 2:
            if (a == '0' && b >= '1' && b <= '9') return value = static_cast<int>(b - '0'), 2;
            return -1;
        case 3:
            if (a >= '1' && a <= '9') return value = static_cast<int>(a - '0'), 1;
            return -1;
        default:
            if (a == ' ' && b >= '1' && b <= '9') return value = static_cast<int>(b - '0'), 2;
            return -1;
    }
}

int year_at(const Text& t, Py_ssize_t i, int& value) {
    value = 0;
    for (int k = 0; k < 4; ++k) {
        Py_UCS4 c = t.at(i + k);
        if (!dig(c)) return -1;
        value = value * 10 + static_cast<int>(c - '0');
    }
    return 4;
}

// "%Y-%m-%d": the end of the first complete reading, or -1.
Py_ssize_t read_iso(const Text& t, Reading& r) {
    int len = year_at(t, 0, r.year);
    if (len < 0 || t.at(4) != '-') return -1;
    for (int ma = 0; ma < 3; ++ma) {
        int ml = month_at(t, 5, ma, r.month);
        if (ml < 0 || t.at(5 + ml) != '-') continue;
        for (int da = 0; da < 5; ++da) {
            int dl = day_at(t, 6 + ml, da, r.day);
            if (dl >= 0) return 6 + ml + dl;
        }
    }
    return -1;
}

// "%m/%d/%Y"
Py_ssize_t read_us(const Text& t, Reading& r) {
    for (int ma = 0; ma < 3; ++ma) {
        int ml = month_at(t, 0, ma, r.month);
        if (ml < 0 || t.at(ml) != '/') continue;
        for (int da = 0; da < 5; ++da) {
            int dl = day_at(t, ml + 1, da, r.day);
            if (dl < 0 || t.at(ml + 1 + dl) != '/') continue;
            if (year_at(t, ml + 2 + dl, r.year) >= 0) return ml + 2 + dl + 4;
        }
    }
    return -1;
}

bool real_date(const Reading& r) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (r.year < 1 || r.month < 1 || r.month > 12 || r.day < 1) return false;
    bool leap = (r.year % 4 == 0 && r.year % 100 != 0) || r.year % 400 == 0;
    int last = days[r.month - 1] + (r.month == 2 && leap ? 1 : 0);
    return r.day <= last;
}

bool text_is_date(py::handle value) {
    PyObject* o = value.ptr();
    if (PyUnicode_IS_ASCII(o)) {
        Text t{PyUnicode_DATA(o), PyUnicode_KIND(o), PyUnicode_GET_LENGTH(o)};
        Reading r;
        if (read_iso(t, r) == t.n && real_date(r)) return true;
        Reading u;
        return read_us(t, u) == t.n && real_date(u);
    }
    // Digits of other scripts and the like: the runtime's own parser.
    static PyObject* strptime =
        py::object(vcore::import("datetime").attr("datetime").attr("strptime")).release().ptr();
    for (const char* fmt : {"%Y-%m-%d", "%m/%d/%Y"}) {
        PyObject* res = PyObject_CallFunction(strptime, "Os", o, fmt);
        if (res) {
            Py_DECREF(res);
            return true;
        }
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
    }
    return false;
}

}  // namespace

py::object isURL(py::handle value) {
    // A value that is not a text is not a web address.
    if (!PyUnicode_Check(value.ptr())) return py::bool_(false);
    return py::bool_(matches(kUrl, kIgnoreCase, value));
}

py::object isEmail(py::handle value) {
    if (!PyUnicode_Check(value.ptr())) return py::bool_(false);
    return py::bool_(matches(kEmail, 0, value));
}

py::object isDate(py::handle value) {
    PyObject* o = value.ptr();
    if (PyUnicode_Check(o)) return py::bool_(text_is_date(value));
    if (PyLong_Check(o) || PyFloat_Check(o)) {
        // Seconds since the epoch, as a local date and time.
        static PyObject* fromtimestamp =
            py::object(vcore::import("datetime").attr("datetime").attr("fromtimestamp")).release().ptr();
        PyObject* res = PyObject_CallOneArg(fromtimestamp, o);
        if (res) {
            Py_DECREF(res);
            return py::bool_(true);
        }
        // Not a time the platform can convert (not a number, infinite, out of its range):
        // not a date, rather than an error in the cell.
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_OverflowError) &&
            !PyErr_ExceptionMatches(PyExc_OSError))
            throw py::error_already_set();
        PyErr_Clear();
        return py::bool_(false);
    }
    // A cell that already holds a date or a date and time is a date.
    static PyObject* date_type = py::object(vcore::import("datetime").attr("date")).release().ptr();
    int is_date = PyObject_IsInstance(o, date_type);
    if (is_date < 0) throw py::error_already_set();
    return py::bool_(is_date != 0);
}

}  // namespace textcells
