// vantorpy.datecells: calendar worksheet functions: days in the month and year, weekday,
// week of the month and year, quarter, Unix time stamps, and the difference of two dates.
#include <pybind11/pybind11.h>

#include <datetime.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "calendar.hpp"
#include "vcore/serial.hpp"
#include "vcore/vcore.hpp"

namespace py = pybind11;
using namespace vcore;
using datecells::Ymd;

namespace {

constexpr const char* kTimestampMessage = "timestamp 必须是整数或浮点数";
constexpr const char* kTimeUnitMessage = "time_unit 必须是 1（秒）, 2（毫秒）或 3（微秒）";
constexpr const char* kUnitMessage = "unit 必须是 'Y'、'M'、'D'、'MD'、'YM' 或 'YD'";

void import_names(py::module_& m, const py::object& mod, std::initializer_list<const char*> names) {
    for (const char* n : names) {
        if (!py::hasattr(mod, n)) {
            PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", n,
                         py::str(mod.attr("__name__")).cast<std::string>().c_str());
            throw py::error_already_set();
        }
        m.attr(n) = mod.attr(n);
    }
}

long long as_ll(const py::object& o) {
    long long v = PyLong_AsLongLong(o.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// A converted cell value: a date or date-time (read natively), or any object with the
// attributes of one (read through its attributes and methods).
struct DateValue {
    py::object obj;
    bool native = false;     // a date (or date-time) object whose fields are read directly
    bool has_time = false;   // a date-time
    bool aware = false;      // a date-time with a zone
    Ymd ymd{};
    std::int64_t micros_of_day = 0;

    DateValue() = default;
    explicit DateValue(py::object o) : obj(std::move(o)) {
        PyObject* v = obj.ptr();
        if (PyDate_Check(v)) {
            native = true;
            ymd = {PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v)};
            if (PyDateTime_Check(v)) {
                has_time = true;
                aware = reinterpret_cast<PyDateTime_DateTime*>(v)->hastzinfo &&
                        PyDateTime_DATE_GET_TZINFO(v) != Py_None;
                micros_of_day = ((static_cast<std::int64_t>(PyDateTime_DATE_GET_HOUR(v)) * 60 +
                                  PyDateTime_DATE_GET_MINUTE(v)) * 60 +
                                 PyDateTime_DATE_GET_SECOND(v)) * 1000000LL +
                                PyDateTime_DATE_GET_MICROSECOND(v);
            }
        } else {
            ymd = {static_cast<int>(as_ll(obj.attr("year"))), static_cast<int>(as_ll(obj.attr("month"))),
                   static_cast<int>(as_ll(obj.attr("day")))};
        }
    }
};

// Looks up `date_str_to_dt` among the module's globals on each call, like a name used in
// a function body, and converts a cell value with it. While that name still holds the
// helper the module was loaded with, a serial number (what a date cell holds) is read
// here, without making a date object: the helper's own rule, vcore::serial_day.
struct Converter {
    py::dict globals;
    PyObject* name;
    PyObject* helper;  // the loaded helper (kept alive by the utils module)

    // The converter the name holds now (a NameError when it holds none); looked up again
    // only when the globals have changed since the last call (the dict's version).
    PyObject* current() const {
        const uint64_t version = reinterpret_cast<PyDictObject*>(globals.ptr())->ma_version_tag;
        if (seen_fn && version == seen_version) return seen_fn;
        PyObject* fn = PyDict_GetItemWithError(globals.ptr(), name);
        if (!fn) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'date_str_to_dt' is not defined");
            throw py::error_already_set();
        }
        seen_fn = fn;  // borrowed: the dict holds it while its version stays
        seen_version = version;
        return fn;
    }
    mutable PyObject* seen_fn = nullptr;
    mutable uint64_t seen_version = 0;

    // A serial number that names a day, read as the loaded helper reads it.
    static bool serial_of(PyObject* v, vcore::SerialDay& day) {
        double serial;
        if (PyFloat_CheckExact(v)) {
            serial = PyFloat_AS_DOUBLE(v);
        } else if (PyLong_CheckExact(v)) {
            int overflow = 0;
            long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
            if (overflow || (x == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                return false;
            }
            serial = static_cast<double>(x);
        } else {
            return false;
        }
        return vcore::serial_day(serial, day);
    }

    // A value the conversion refuses (ValueError) is named by the parameter `param` that
    // gave it: "参数 start_date：<the conversion's reason>".
    DateValue operator()(py::handle value, const char* param) const {
        PyObject* fn = current();
        vcore::SerialDay day;
        if (fn == helper && serial_of(value.ptr(), day)) {
            DateValue out;
            out.native = true;
            out.has_time = day.micros > 0;
            out.ymd = {day.y, day.m, day.d};
            out.micros_of_day = day.micros;
            return out;
        }
        PyObject* args[] = {value.ptr()};
        PyObject* r = PyObject_Vectorcall(fn, args, 1, nullptr);
        if (!r) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
            py::error_already_set refused;
            py::str why = vcore::error_message(refused.value());
            vcore::raise_from_text(refused, PyExc_ValueError, vcore::reason_text("参数 {}：{}", {py::str(param), why}));
        }
        return DateValue(py::reinterpret_steal<py::object>(r));
    }
};

// Whole numbers up to this size are answered from a table made once (months and years
// between two dates, days within a few years): no new object per cell.
constexpr long long kShared = 4096;

py::object int_result(long long v) {
    if (v >= -kShared && v < kShared) {
        static PyObject** shared = new PyObject*[2 * kShared]();  // kept for the process
        PyObject*& slot = shared[v + kShared];
        if (!slot) {
            slot = PyLong_FromLongLong(v);
            if (!slot) throw py::error_already_set();
        }
        return py::reinterpret_borrow<py::object>(slot);
    }
    PyObject* r = PyLong_FromLongLong(v);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// "D": whole days of end - start, rounded down; a plain date counts from midnight.
long long whole_days(const DateValue& s, const DateValue& e) {
    if (s.native && e.native && !s.aware && !e.aware) {
        std::int64_t a = datecells::days_from_civil(s.ymd.y, s.ymd.m, s.ymd.d) * 86400000000LL + s.micros_of_day;
        std::int64_t b = datecells::days_from_civil(e.ymd.y, e.ymd.m, e.ymd.d) * 86400000000LL + e.micros_of_day;
        std::int64_t diff = b - a;
        std::int64_t q = diff / 86400000000LL;
        if (diff % 86400000000LL != 0 && diff < 0) --q;
        return q;
    }
    // Zones or date-like objects: let the date-time type do the subtraction. A serial
    // number read natively has no object: it is the naive date-time it names, so beside
    // a zoned one it is refused as any naive date-time is (and named as that date-time).
    py::object datetime_type = vcore::import("datetime").attr("datetime");
    auto normalise = [&](const DateValue& v) -> py::object {
        if (v.obj && PyDateTime_Check(v.obj.ptr())) return v.obj;
        const std::int64_t us = v.obj ? 0 : v.micros_of_day;
        return datetime_type(v.ymd.y, v.ymd.m, v.ymd.d, us / 3600000000LL, us / 60000000LL % 60,
                             us / 1000000LL % 60, us % 1000000LL);
    };
    py::object a = normalise(s), b = normalise(e);
    // an instant and a wall-clock time have no difference: said, not left to the
    // date-time type's own English refusal
    const bool zoned_a = !a.attr("utcoffset")().is_none(), zoned_b = !b.attr("utcoffset")().is_none();
    if (zoned_a != zoned_b)
        raise_reason(PyExc_TypeError,
                     "参数 {} 的日期时间 {} 带时区，参数 {} 的 {} 不带时区，无法相减算出天数：请给两个日期都带上时区，"
                     "或都去掉时区",
                     {py::str(zoned_a ? "start_date" : "end_date"), text_of(zoned_a ? a : b),
                      py::str(zoned_a ? "end_date" : "start_date"), short_repr(zoned_a ? b : a)});
    py::object span = b - a;
    return as_ll(span.attr("days"));
}

enum class Unit { D, Y, M, MD, YM, YD, Other };

// The unit named by an exact text (compared as the runtime compares texts).
Unit unit_of(py::handle unit) {
    PyObject* u = unit.ptr();
    if (!PyUnicode_IS_READY(u) || PyUnicode_KIND(u) != PyUnicode_1BYTE_KIND) {
        return Unit::Other;  // any code point above 255: none of the names
    }
    const Py_ssize_t n = PyUnicode_GET_LENGTH(u);
    const Py_UCS1* c = PyUnicode_1BYTE_DATA(u);
    if (n == 1) return c[0] == 'D' ? Unit::D : c[0] == 'Y' ? Unit::Y : c[0] == 'M' ? Unit::M : Unit::Other;
    if (n == 2) {
        if (c[0] == 'M' && c[1] == 'D') return Unit::MD;
        if (c[0] == 'Y' && c[1] == 'M') return Unit::YM;
        if (c[0] == 'Y' && c[1] == 'D') return Unit::YD;
    }
    return Unit::Other;
}

// True when `a` comes after `b` (date first, then time of day).
bool later(const DateValue& a, const DateValue& b) {
    std::int64_t da = datecells::days_from_civil(a.ymd.y, a.ymd.m, a.ymd.d);
    std::int64_t db = datecells::days_from_civil(b.ymd.y, b.ymd.m, b.ymd.d);
    return da != db ? da > db : a.micros_of_day > b.micros_of_day;
}

// Whole years or months between two serial numbers, without a date object: the counts
// date_dif gives for the same days.
long long serial_span(Unit which, const vcore::SerialDay& s, const vcore::SerialDay& e) {
    const bool reversed = s.days != e.days ? s.days > e.days : s.micros > e.micros;
    const vcore::SerialDay& a = reversed ? e : s;
    const vcore::SerialDay& b = reversed ? s : e;
    const Ymd ya{a.y, a.m, a.d}, yb{b.y, b.m, b.d};
    long long n = which == Unit::M ? datecells::whole_months(ya, yb) : datecells::whole_years(ya, yb);
    return reversed ? -n : n;
}

py::object date_dif(const Converter& convert, py::handle start, py::handle end, py::handle unit) {
    // The usual cells: two serial numbers and a unit of whole months or years.
    const Unit which = unit_of(unit);
    if (which == Unit::M || which == Unit::Y) {
        vcore::SerialDay sd, ed;
        if (convert.current() == convert.helper && Converter::serial_of(start.ptr(), sd) &&
            Converter::serial_of(end.ptr(), ed))
            return int_result(serial_span(which, sd, ed));
    }
    DateValue s = convert(start, "start_date");
    DateValue e = convert(end, "end_date");
    if (which == Unit::D) return int_result(whole_days(s, e));
    if (which == Unit::Other) raise(PyExc_AssertionError, kUnitMessage);
    const bool y = which == Unit::Y, mo = which == Unit::M, ym = which == Unit::YM, yd = which == Unit::YD;
    // Years, months and the remainders are counted from the earlier date to the later one;
    // a reversed span gives the same counts negated, so M = 12 Y + YM holds either way.
    const bool reversed = later(s, e);
    const DateValue& a = reversed ? e : s;
    const DateValue& b = reversed ? s : e;
    long long n;
    if (y)
        n = datecells::whole_years(a.ymd, b.ymd);
    else if (mo)
        n = datecells::whole_months(a.ymd, b.ymd);
    else if (ym)
        n = datecells::months_past_year(a.ymd, b.ymd);
    else if (yd)
        n = datecells::days_past_year(a.ymd, b.ymd);
    else {
        // days after the last whole month; a later time of day on the first date leaves
        // the last day unfinished, as "D" counts it
        n = datecells::days_past_month(a.ymd, b.ymd);
        if (n > 0 && b.micros_of_day < a.micros_of_day) --n;
    }
    return int_result(reversed ? -n : n);
}

py::object epoch_to_date(py::handle timestamp, py::handle time_unit) {
    PyObject* ts = timestamp.ptr();
    if (!PyLong_Check(ts) && !PyFloat_Check(ts)) raise(PyExc_AssertionError, kTimestampMessage);
    py::object units = py::make_tuple(1, 2, 3);
    int ok = PySequence_Contains(units.ptr(), time_unit.ptr());
    if (ok < 0) throw py::error_already_set();
    if (!ok) raise(PyExc_AssertionError, kTimeUnitMessage);

    auto equals = [&](int v) {
        int r = PyObject_RichCompareBool(time_unit.ptr(), py::int_(v).ptr(), Py_EQ);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    };
    py::object seconds = py::reinterpret_borrow<py::object>(timestamp);
    long divisor = equals(2) ? 1000 : equals(3) ? 1000000 : 1;
    if (divisor != 1) {
        PyObject* r = PyNumber_TrueDivide(ts, py::int_(divisor).ptr());
        if (!r) throw py::error_already_set();
        seconds = py::reinterpret_steal<py::object>(r);
    }
    py::object dt = vcore::import("datetime");
    try {
        return dt.attr("datetime").attr("fromtimestamp")(seconds, dt.attr("timezone").attr("utc"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError) && !e.matches(PyExc_OSError)) throw;
        // a date beyond the calendar's years 1 to 9999 (or no number at all: NaN)
        const double s = PyFloat_AsDouble(seconds.ptr());
        if (s == -1.0 && PyErr_Occurred()) PyErr_Clear();  // too large even for a float: past 9999
        const char* unit = divisor == 1000 ? "毫秒" : divisor == 1000000 ? "微秒" : "秒";
        if (s != s)
            raise_from_text(e, PyExc_ValueError, reason_text("时间戳不是一个数（NaN）：请填写从 1970-01-01 起算的{}数",
                                                             {py::str(unit)}));
        const bool past = !(s < 0);
        // a whole number from a cell (a float there) shown as the cell shows it
        py::object shown = py::reinterpret_borrow<py::object>(timestamp);
        if (PyFloat_Check(ts) && std::isfinite(PyFloat_AS_DOUBLE(ts)) &&
            PyFloat_AS_DOUBLE(ts) == std::floor(PyFloat_AS_DOUBLE(ts)))
            shown = py::reinterpret_steal<py::object>(PyLong_FromDouble(PyFloat_AS_DOUBLE(ts)));
        raise_from_text(e, PyExc_ValueError,
                        reason_text("时间戳 {}（{}）对应的日期{}，超出了日期能表示的范围（0001-01-01 到 9999-12-31）："
                                    "请检查时间戳和它的单位 time_unit（1 秒、2 毫秒、3 微秒）",
                                    {shown, py::str(unit),
                                     py::str(past ? "晚于 9999-12-31" : "早于 0001-01-01")}));
    }
}

// Weekday (Monday 0) of the 1st of the value's month.
int first_weekday(const DateValue& v) {
    if (v.native) return datecells::weekday(v.ymd.y, v.ymd.m, 1);
    py::dict kw;
    kw["day"] = 1;
    return static_cast<int>(as_ll(v.obj.attr("replace")(**kw).attr("weekday")()));
}

}  // namespace

PYBIND11_MODULE(datecells, m) {
    if (!PyDateTimeAPI) PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();

    // Folder of this module; its parent goes on the search path.
    set_script_dir(m);

    import_into(m, "calendar");
    import_into(m, "math");
    import_name_into(m, "datetime", "datetime");
    import_name_into(m, "datetime", "timezone");
    import_into(m, "xloil", "xlo");
    import_names(m, import_sibling(m, "utils"), {"catch_and_log", "formatter", "date_str_to_dt"});

    PyObject* conv_name = PyUnicode_InternFromString("date_str_to_dt");
    if (!conv_name) throw py::error_already_set();
    const Converter convert{m.attr("__dict__"), conv_name, py::object(m.attr("date_str_to_dt")).release().ptr()};

    auto single = [&](const char* name, const char* doc, auto compute) {
        FuncSpec s;
        s.name = name;
        s.doc = doc;
        s.params = {arg("thedate")};
        def(m, s, [convert, compute](Args& a) -> py::object { return int_result(compute(convert(a[0], "thedate"))); });
    };

    single("days_in_month", "这天月份有几天",
           [](const DateValue& v) -> long long { return datecells::days_in_month(v.ymd.y, v.ymd.m); });
    single("days_in_year", "这天所在的年份有几天",
           [](const DateValue& v) -> long long { return datecells::is_leap(v.ymd.y) ? 366 : 365; });
    single("day_of_week", "这天是本周第几天", [](const DateValue& v) -> long long {
        if (v.native) return datecells::weekday(v.ymd.y, v.ymd.m, v.ymd.d) + 1;
        return as_ll(v.obj.attr("isoweekday")());
    });
    single("week_of_month", "这天是本月的第几周", [](const DateValue& v) -> long long {
        int adjusted = v.ymd.d + first_weekday(v);
        return (adjusted + 6) / 7;
    });
    single("week_of_year", "这天是本年第几周", [](const DateValue& v) -> long long {
        if (v.native) return datecells::iso_week(v.ymd.y, v.ymd.m, v.ymd.d);
        return as_ll(v.obj.attr("isocalendar")()[py::int_(1)]);
    });
    single("quarter_of_year", "这天是本年第几季",
           [](const DateValue& v) -> long long { return (v.ymd.m - 1) / 3 + 1; });

    {
        FuncSpec s;
        s.name = "epochToDate";
        s.has_doc = false;
        s.params = {arg("timestamp"), arg("time_unit", py::int_(1))};
        def(m, s, [](Args& a) -> py::object { return epoch_to_date(a[0], a[1]); });
    }
    {
        FuncSpec s;
        s.name = "dateDif";
        s.has_doc = false;
        s.params = {arg("start_date"), arg("end_date"),
                    typed("unit", Check::Str, py::str("D"))};
        def(
            m, s, [convert](Args& a) -> py::object { return date_dif(convert, a[0], a[1], a[2]); },
            [convert](PyObject* const* a, size_t) -> py::object { return date_dif(convert, a[0], a[1], a[2]); });
    }
}
