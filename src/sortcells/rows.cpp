// Argument tests and row identity (rows compared like tuples of their values).
#include <climits>

#include "sortcells.hpp"
#include "vcore/func.hpp"
#include "vcore/reasons.hpp"
#include "vcore/runtime.hpp"
#include "vcore/text.hpp"

namespace sortcells {

namespace {

// The argument tests report their failures through here, so each one surfaces as an AssertionError
// carrying the given text.
[[noreturn]] void fail(const std::string& message) { vcore::raise(PyExc_AssertionError, message); }

PyObject* ndarray_type() {
    // numpy.ndarray is looked up once. release() keeps its reference, so the static pointer stays
    // valid for the process.
    static PyObject* t = py::object(vcore::import("numpy").attr("ndarray")).release().ptr();
    return t;
}

}  // namespace

Grid test_range(py::handle excel_range) {
    PyObject* o = excel_range.ptr();
    // The exact type is compared, so an ndarray subclass fails with the same message as an array
    // that is not 2-D.
    if (reinterpret_cast<PyObject*>(Py_TYPE(o)) != ndarray_type()) fail("excel_range 必须是二维数组");
    auto arr = py::reinterpret_borrow<py::array>(excel_range);
    if (arr.ndim() != 2) fail("excel_range 必须是二维数组");
    Grid g;
    g.source = arr;
    // Object arrays are used in place. Any other dtype gets one astype(object) copy, so that at()
    // can always read PyObject* cells.
    if (arr.dtype().kind() == 'O') {
        g.objects = arr;
    } else {
        g.objects = py::reinterpret_borrow<py::array>(py::object(arr.attr("astype")(vcore::import("builtins").attr("object"))));
    }
    g.rows = static_cast<size_t>(g.objects.shape(0));
    g.cols = static_cast<size_t>(g.objects.shape(1));
    // Row numbers are stored as uint32 (RowSet keeps row + 1), so a count of UINT32_MAX or more is
    // refused before row + 1 could wrap.
    if (g.rows >= UINT32_MAX || g.cols >= UINT32_MAX) vcore::raise(PyExc_MemoryError, "range too large");
    // data and the strides point into `objects`, which the Grid holds, so the buffer outlives the
    // Grid's reads.
    g.data = static_cast<const char*>(g.objects.data());
    g.s0 = g.objects.strides(0);
    g.s1 = g.objects.strides(1);
    return g;
}

long long test_positive(py::handle value, const std::string& message) {
    PyObject* v = value.ptr();
    // PyLong_Check also accepts bool, so True passes as the number 1.
    if (!(PyLong_Check(v) || PyFloat_Check(v))) fail(message);
    py::int_ zero(0);
    // The comparison is done by the runtime, so NaN fails it (NaN > 0 is false), while 0.5 passes
    // it and truncates to 0.
    int gt = PyObject_RichCompareBool(v, zero.ptr(), Py_GT);
    if (gt < 0) throw py::error_already_set();
    if (!gt) fail(message);
    // int(value): truncation toward zero, with the runtime's errors for infinity
    PyObject* whole = PyNumber_Long(v);
    if (!whole) throw py::error_already_set();
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(whole, &overflow);
    Py_DECREF(whole);
    // The value is known to be above zero, so only positive overflow can occur; 1e30, for example,
    // becomes LLONG_MAX.
    if (overflow > 0) n = LLONG_MAX;
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

void test_flag(py::handle value, const std::string& message) {
    if (!PyBool_Check(value.ptr())) fail(message);
}

size_t test_column(py::handle value, const char* param, const Grid& g) {
    std::string message = std::string(param) + " 必须是正整数";
    long long c = test_positive(value, message);
    // A number between 0 and 1 passes the sign test but names no column.
    if (c < 1) fail(message);
    // Worked example: 3 gives index 2, and 2.9 truncates to 2, giving index 1.
    return static_cast<size_t>(c - 1);
}

void check_bounds(size_t col, const char* param, const Grid& g) {
    if (col < g.cols) return;
    // a range of one empty cell (a reference to a cell left empty) is no table to sort:
    // said so, rather than that it is one column wide
    if (g.rows == 1 && g.cols == 1) {
        PyObject* only = g.at(0, 0);
        if (only == Py_None || (PyUnicode_Check(only) && PyUnicode_GET_LENGTH(only) == 0))
            vcore::raise_reason(PyExc_IndexError, "参数 {} 为 {}，但参数 excel_range 只是一个空单元格：请为参数 excel_range 选要排序的区域",
                                {py::str(param), py::int_(static_cast<long long>(col) + 1)});
    }
    // The column is reported 1-based, so index 4 is named as column 5.
    vcore::raise_column_past_end(param, static_cast<long long>(col) + 1, g.cols);
}

Py_hash_t row_hash(const Grid& g, size_t r) {
    Py_uhash_t acc = 0x27D4EB2F165667C5ULL;
    // Each cell's hash is mixed into the accumulator in column order, so the same values in a
    // different order usually hash differently. An unhashable cell raises the runtime's TypeError.
    for (size_t c = 0; c < g.cols; ++c) {
        Py_hash_t h = PyObject_Hash(g.at(r, c));
        if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
        acc ^= static_cast<Py_uhash_t>(h) + 0x9E3779B97F4A7C15ULL + (acc << 6) + (acc >> 2);
    }
    acc ^= acc >> 31;
    acc *= 0x7FB5D329728EA185ULL;
    acc ^= acc >> 27;
    // -1 is the runtime's error result for a hash, so it is mapped to -2.
    return static_cast<Py_hash_t>(acc == static_cast<Py_uhash_t>(-1) ? -2 : acc);
}

namespace {
// Tuple equality of one position: identity first, then the runtime's ==.
inline bool item_equal(PyObject* x, PyObject* y) {
    // Checking identity first lets one NaN object equal itself, as tuple comparison does.
    if (x == y) return true;
    // Distinct NaN floats compare unequal here.
    if (PyFloat_CheckExact(x) && PyFloat_CheckExact(y)) return PyFloat_AS_DOUBLE(x) == PyFloat_AS_DOUBLE(y);
    if (PyUnicode_CheckExact(x) && PyUnicode_CheckExact(y)) {
        if (PyUnicode_GET_LENGTH(x) != PyUnicode_GET_LENGTH(y)) return false;
        return PyUnicode_Compare(x, y) == 0;
    }
    int r = PyObject_RichCompareBool(x, y, Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
}  // namespace

// Rows of one grid are compared column by column, stopping at the first unequal cell.
bool rows_equal(const Grid& g, size_t a, size_t b) {
    for (size_t c = 0; c < g.cols; ++c)
        if (!item_equal(g.at(a, c), g.at(b, c))) return false;
    return true;
}

// Unlike item_equal, this has no identity shortcut outside text, so one NaN object is unequal to
// itself.
bool values_equal(PyObject* a, PyObject* b) {
    if (PyFloat_CheckExact(a) && PyFloat_CheckExact(b)) return PyFloat_AS_DOUBLE(a) == PyFloat_AS_DOUBLE(b);
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) {
        if (a == b) return true;
        if (PyUnicode_GET_LENGTH(a) != PyUnicode_GET_LENGTH(b)) return false;
        return PyUnicode_Compare(a, b) == 0;
    }
    PyObject* r = PyObject_RichCompare(a, b, Py_EQ);
    if (!r) throw py::error_already_set();
    // The result of == is truth-tested, so a result whose truth cannot be decided raises.
    int t = PyObject_IsTrue(r);
    Py_DECREF(r);
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

RowSet::RowSet(const Grid& g, size_t expected) : g_(g) {
    // The capacity is a power of two, at least twice `expected`; for expected 20, it goes 16, 32,
    // 64. The mask then replaces a modulo.
    size_t cap = 16;
    while (cap < expected * 2) cap <<= 1;
    slots_.assign(cap, Slot{0, 0, 0});
}

void RowSet::grow() {
    std::vector<Slot> slots(slots_.size() * 2, Slot{0, 0, 0});
    size_t mask = slots.size() - 1;
    for (const Slot& s : slots_) {
        // A stored row of 0 marks an empty slot, which is why rows are kept as row + 1.
        if (!s.row) continue;
        size_t j = static_cast<size_t>(s.hash) & mask;
        while (slots[j].row) j = (j + 1) & mask;
        slots[j] = s;
    }
    slots_.swap(slots);
}

uint32_t RowSet::insert(size_t r, bool& added) {
    // Load is kept at or below half. With 16 slots and 8 used, (9) * 2 = 18 > 16, so the table
    // grows to 32, and a probe always reaches an empty slot.
    if ((used_ + 1) * 2 > slots_.size()) grow();
    Py_hash_t h = row_hash(g_, r);
    size_t mask = slots_.size() - 1;
    size_t j = static_cast<size_t>(h) & mask;
    while (slots_[j].row) {
        // The stored hashes are compared first, so rows_equal, which may run the runtime's ==,
        // runs only on a full-hash match.
        if (slots_[j].hash == h && rows_equal(g_, slots_[j].row - 1, r)) {
            added = false;
            return slots_[j].group;
        }
        j = (j + 1) & mask;
    }
    // Group numbers are handed out 0, 1, 2… in first-insertion order.
    slots_[j] = Slot{h, static_cast<uint32_t>(r + 1), groups_};
    ++used_;
    added = true;
    return groups_++;
}

}  // namespace sortcells
