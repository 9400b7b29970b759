// Worksheet ranges as the published formulas take them: flat lists, rows, row records,
// object arrays and texts of cells. Each reads every cell once, creates no more objects
// than its result holds and keeps the collector off while it builds (none of what it
// makes can form a cycle). Nested lists are walked without recursion, under the same
// nesting limit as every other walk of a range.
#pragma once
#include <pybind11/pybind11.h>

#include <string>

namespace vcore {
namespace py = pybind11;

// A number as the spreadsheet's general format writes it: at most 15 significant digits
// (the shortest decimal of the value rounded half away from zero), no trailing zeros;
// the scientific form ("1.23456789012346E+17", "7.980841E-16") above 1E+15 and for small
// numbers whose digits would need more than 20 decimals; "-" for negatives, never "-0".
// Infinities and NaN, which no cell holds, as the runtime writes them.
std::string general_number(double d);
// A cell as its text: "" for empty, "TRUE"/"FALSE", a number in the general form above
// (5.0 -> "5", 0.1+0.7 -> "0.8"), a text as it is, anything else through str().
py::object cell_text(py::handle v);
// Whether `v` has `tolist` (a numpy array or value): a plain text, number, TRUE/FALSE or
// None is known to have none without a lookup, which costs an error raised and dropped.
bool has_tolist(PyObject* v);
// The values of a range, row by row; values with `tolist` (numpy) are unpacked.
py::list flat_cells(py::handle v);
// The texts of the non-empty cells of a range, row by row.
py::list cell_texts(py::handle v);
// A list of rows (lists); one value becomes [[value]].
py::list rows_of(py::handle v);
// Row records: one dict per row after the first, keyed by the first row's texts.
py::list records_of(py::handle v);
// A 2-D numpy object array of the rows, padded with None.
py::object object_array(py::handle v);

}  // namespace vcore
