// vantorpy.matchcells: fuzzy lookup by text similarity and extended lookup.
#pragma once
#include <pybind11/pybind11.h>

#include "vcore/func.hpp"

namespace matchcells {
namespace py = pybind11;

extern const char* const kFuzzyDoc;

py::object nlp_vlookup(vcore::Args& a);
py::object x_lookup(vcore::Args& a);
// The same for a call given its six values positionally (defaults filled in).
py::object x_lookup_raw(PyObject* const* values, size_t n);

}  // namespace matchcells
