// The user's named places: a coordinate read from a text, the globe's ranges, and the
// places kept in the settings file (its "geo" list) as the map charts draw them.
#pragma once
#include <pybind11/pybind11.h>

namespace vcore {
namespace py = pybind11;

enum class Axis { Longitude, Latitude };

// Whether `v` lies on the globe: a longitude from -180 to 180, a latitude from -90 to 90.
// The places window and the map charts check coordinates with this one rule.
bool coordinate_in_range(Axis axis, double v);
// The rule said to the user: "经度须在 -180 到 180 之间，纬度须在 -90 到 90 之间".
extern const char* const kCoordinateRanges;

// A place of the settings' "geo" list, ready for a chart.
struct SettingsPlace {
    py::object name;
    py::object longitude;  // a number: an int stays one, anything else is a float
    py::object latitude;
};

// The place kept as entry `entry` (0-based) of the settings' "geo" list. The places window
// saves numbers; a file written by an older build holds texts ("120.5", "１２０．５"), read
// as the numbers the window would have saved. An entry that is no mapping, that lacks its
// name or a coordinate, or whose coordinate is no number or lies off the globe raises a
// reason that names the place and its entry (TypeError for a value of the wrong kind,
// ValueError otherwise).
SettingsPlace settings_place(py::handle place, Py_ssize_t entry);

// The entries of the settings' "geo" value: a list (or tuple) copied; none for nothing,
// an empty text or an empty object; any other value raises TypeError with a reason.
py::list settings_places(py::handle geo);

}  // namespace vcore
