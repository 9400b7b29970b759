// The user's named places: the globe's ranges and the places kept in the settings file.
#include "vcore/places.hpp"

#include <cmath>

#include "vcore/reasons.hpp"
#include "vcore/runtime.hpp"
#include "vcore/text.hpp"

namespace vcore {

// The range wording placed into the out-of-range reason raised by coordinate.
const char* const kCoordinateRanges = "经度须在 -180 到 180 之间，纬度须在 -90 到 90 之间";

// Bounds are inclusive: 180 and -90 pass, 180.0001 fails. Infinity also fails.
bool coordinate_in_range(Axis axis, double v) {
    const double limit = axis == Axis::Longitude ? 180.0 : 90.0;
    return v >= -limit && v <= limit;  // NaN is outside
}

namespace {

const char* axis_name(Axis axis) { return axis == Axis::Longitude ? "经度" : "纬度"; }

// The value of `key` in the mapping `place`; an empty handle when it has none.
py::object entry_value(py::handle place, const char* key) {
    // PyDict_GetItemWithError gives a borrowed reference, so a strong one is taken before
    // returning. The caller must pass a dict; settings_place checks this first.
    PyObject* k = PyUnicode_FromString(key);
    if (!k) throw py::error_already_set();
    py::object hold = py::reinterpret_steal<py::object>(k);
    PyObject* v = PyDict_GetItemWithError(place.ptr(), k);
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    return py::reinterpret_borrow<py::object>(v);
}

// A coordinate of the place as a number, checked against the globe.
py::object coordinate(py::handle place, const py::object& name, Py_ssize_t entry, Axis axis) {
    // Accepts an int other than bool, a finite float, or a value decimal_text can read; anything
    // else raises through raise_place_not_number. An int or float comes back as the same object,
    // while text becomes a new float. entry counts from zero, and the messages show entry + 1.
    const char* what = axis_name(axis);
    const char* key = axis == Axis::Longitude ? "longitude" : "latitude";
    py::object v = entry_value(place, key);
    if (!v)
        raise_reason(PyExc_ValueError,
                     "设置的地点 {} 缺少{}（设置文件中 \"geo\" 的第 {} 项没有 \"{}\"）：请在{}中修改它的经纬度，"
                     "例如经度 116.4074、纬度 39.9042",
                     {short_repr(name), py::str(what), py::int_(entry + 1), py::str(key), settings_where(SettingsPart::Places)});
    PyObject* o = v.ptr();
    py::object number;
    double d = 0;
    // bool is an int subclass, and it is excluded so that true is not read as 1.
    if (PyLong_Check(o) && !PyBool_Check(o)) {
        d = PyLong_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
            PyErr_Clear();
            // HUGE_VAL then fails the range check, so a huge integer gets the out-of-range reason
            // rather than an overflow error.
            d = HUGE_VAL;  // more digits than a float holds: far off the globe
        }
        number = v;
    } else if (PyFloat_Check(o) && std::isfinite(PyFloat_AS_DOUBLE(o))) {
        d = PyFloat_AS_DOUBLE(o);
        number = v;
    } else if (decimal_text(v, d)) {
        number = py::float_(d);
    } else {
        raise_place_not_number(name, entry, what, v);
    }
    // The range test uses the converted d, while the message quotes the value as written.
    if (!coordinate_in_range(axis, d))
        raise_reason(PyExc_ValueError,
                     "设置的地点 {} 的{} {} 超出范围（设置文件中 \"geo\" 的第 {} 项）：{}，请在{}中修改它的经纬度",
                     {short_repr(name), py::str(what), short_repr(v), py::int_(entry + 1), py::str(kCoordinateRanges),
                      settings_where(SettingsPart::Places)});
    return number;
}

}  // namespace

// Checks in order: the entry is a dict, it has a name, the name is text or a non-bool number, then
// longitude, then latitude. The first failure raises. Example: entry 0 without "latitude" raises a
// reason naming item 1.
SettingsPlace settings_place(py::handle place, Py_ssize_t entry) {
    if (!PyDict_Check(place.ptr()))
        raise_reason(PyExc_TypeError,
                     "设置文件中 \"geo\" 的第 {} 项 {} 不是地点：每个地点须有名称、经度和纬度，"
                     "请在{}中重新添加它，或从设置文件中删去这一项",
                     {py::int_(entry + 1), short_repr(place), settings_where(SettingsPart::Places)});
    SettingsPlace out;
    out.name = entry_value(place, "name");
    if (!out.name)
        raise_reason(PyExc_ValueError,
                     "设置文件中 \"geo\" 的第 {} 项没有地点名称 \"name\"：请在{}中重新添加它，"
                     "或从设置文件中删去这一项",
                     {py::int_(entry + 1), settings_where(SettingsPart::Places)});
    PyObject* n = out.name.ptr();
    if (!PyUnicode_Check(n) && !((PyLong_Check(n) && !PyBool_Check(n)) || PyFloat_Check(n)))
        raise_reason(PyExc_TypeError,
                     "设置文件中 \"geo\" 的第 {} 项的地点名称 {} 不是文本：请在{}中把它改成地点的名称",
                     {py::int_(entry + 1), short_repr(out.name), settings_where(SettingsPart::Places)});
    out.longitude = coordinate(place, out.name, entry, Axis::Longitude);
    out.latitude = coordinate(place, out.name, entry, Axis::Latitude);
    return out;
}

// None, "" or {} give an empty list. A list or tuple is copied into a new list, so changes to the
// result leave geo untouched. Any other value, a non-empty dict included, raises TypeError. Items
// are not checked here; settings_place checks each one.
py::list settings_places(py::handle geo) {
    // nothing, or an empty text or object written by hand: no places (as the places window reads it)
    PyObject* g = geo.ptr();
    if (g == Py_None || (PyUnicode_Check(g) && PyUnicode_GET_LENGTH(g) == 0) || (PyDict_Check(g) && PyDict_GET_SIZE(g) == 0))
        return py::list();
    if (!PyList_Check(geo.ptr()) && !PyTuple_Check(geo.ptr()))
        raise_reason(PyExc_TypeError,
                     "设置文件中的 \"geo\" {} 不是地点的列表：请在{}中重新添加地点，或从设置文件中删去 \"geo\"",
                     {short_repr(geo), settings_where(SettingsPart::Places)});
    PyObject* copy = PySequence_List(geo.ptr());
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(copy);
}

}  // namespace vcore
