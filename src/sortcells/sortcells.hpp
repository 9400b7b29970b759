// vantorpy.sortcells: sorting, top-N and de-duplication over a 2-D cell array.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sortcells {
namespace py = pybind11;

// A 2-D object view of the caller's array: object arrays are read in place,
// other dtypes through one astype(object) copy.
struct Grid {
    py::array source;   // the caller's array (results are taken from it)
    py::array objects;  // object-dtype array with the same shape
    size_t rows = 0, cols = 0;
    const char* data = nullptr;
    ptrdiff_t s0 = 0, s1 = 0;

    PyObject* at(size_t r, size_t c) const {
        PyObject* o = *reinterpret_cast<PyObject* const*>(data + static_cast<ptrdiff_t>(r) * s0 +
                                                          static_cast<ptrdiff_t>(c) * s1);
        return o ? o : Py_None;
    }
};

// Argument tests; each raises AssertionError with its fixed message.
Grid test_range(py::handle excel_range);
// A column number or count: a number greater than 0, truncated toward zero.
long long test_positive(py::handle value, const std::string& message);
void test_flag(py::handle value, const std::string& message);
// A column number as a 0-based index (a number below 1 fails the test).
size_t test_column(py::handle value, const char* param, const Grid& g);
// IndexError for a column (0-based) beyond the range's width, naming the argument `param`
// that gave it and the columns the range has.
void check_bounds(size_t col, const char* param, const Grid& g);

// The stable order of all rows by one or two key columns (the first key wins).
// col2 < 0 means no second key.
std::vector<uint32_t> order_rows(const Grid& g, long col1, bool asc1, long col2, bool asc2);
// The first `limit` rows of that order without sorting the rest (with `ties`, also the
// rows after them that tie with the last in the first key, and the one row after
// those). Empty when the keys need the runtime's own ordering or there is no key;
// `whole` tells whether the rows given are all the rows.
std::vector<uint32_t> leading_rows(const Grid& g, long col1, bool asc1, long col2, bool asc2, size_t limit,
                                   bool ties, bool& whole);

// Row identity: hashes and equality like tuples of the row's values.
Py_hash_t row_hash(const Grid& g, size_t r);
bool rows_equal(const Grid& g, size_t a, size_t b);
// The runtime's `a == b` taken as a truth value (no identity shortcut).
bool values_equal(PyObject* a, PyObject* b);

// Groups of equal rows in first-seen order (group[r], number of groups) through dense
// value codes; false when a cell needs the runtime's own equality (then nothing is set).
bool group_rows_by_codes(const Grid& g, std::vector<uint32_t>& group, uint32_t& groups);

// Hash set of row numbers of one grid, keyed by row identity.
class RowSet {
public:
    RowSet(const Grid& g, size_t expected);
    // Index of the group holding a row equal to r, adding r as a new group when none
    // does; `added` tells which.
    uint32_t insert(size_t r, bool& added);

private:
    struct Slot {
        Py_hash_t hash;
        uint32_t row;    // row number + 1, 0 = empty
        uint32_t group;
    };
    void grow();
    const Grid& g_;
    std::vector<Slot> slots_;
    size_t used_ = 0;
    uint32_t groups_ = 0;
};

py::object sort(py::handle excel_range, py::handle sort_column, py::handle ascending, py::handle sort_column2,
                py::handle ascending2);
py::object sortN(py::handle excel_range, py::handle n, py::handle mode, py::handle sort_column1,
                 py::handle ascending1, py::handle sort_column2, py::handle ascending2);
py::object unique(py::handle excel_range, py::handle by_column, py::handle exactly_once);

}  // namespace sortcells
