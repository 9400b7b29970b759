// Keys and aggregates shared by the group-by and pivot tables: the runtime's text
// forms, real-number conversion and rounding, hashing of key tuples with the runtime's
// equality, and a total order of keys in which mixed columns never fail to sort.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "textcells.hpp"
#include "vcore/reasons.hpp"
#include "vcore/runtime.hpp"
#include "vcore/func.hpp"
#include "vcore/text.hpp"

namespace textcells {

// Gives the text a cell shows for a value. Exact texts come back as they are, and the three
// singletons come back as their names. Exact floats and ints have fast paths, and everything else,
// including subclasses, goes through the value's own str().
py::object text_form(PyObject* v) {
    if (PyUnicode_CheckExact(v)) return py::reinterpret_borrow<py::object>(v);
    if (v == Py_None) return py::str("None");
    if (v == Py_True) return py::str("True");
    if (v == Py_False) return py::str("False");
    // Floats are written by vcore::float_repr rather than through the general str() call.
    if (PyFloat_CheckExact(v)) return py::str(vcore::float_repr(PyFloat_AS_DOUBLE(v)));
    if (PyLong_CheckExact(v)) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
        // Only ints that fit a long long are written with to_chars; larger ones take the general
        // path below.
        if (!overflow && !(n == -1 && PyErr_Occurred())) {
            char buf[32];
            auto res = std::to_chars(buf, buf + sizeof buf, n);
            return py::str(buf, static_cast<size_t>(res.ptr - buf));
        }
        // Clears any error the conversion left, so that the str() call starts with no exception
        // pending.
        PyErr_Clear();
    }
    PyObject* s = PyObject_Str(v);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

// Returns false with the runtime's exception still set, so that not_a_number can read which error
// it was.
bool to_double(PyObject* v, double& out) {
    if (PyFloat_CheckExact(v)) {
        out = PyFloat_AS_DOUBLE(v);
        return true;
    }
    // An int too large for a double sets an overflow error, and this branch then returns false.
    if (PyLong_Check(v)) {  // booleans included
        double d = PyLong_AsDouble(v);
        if (d == -1.0 && PyErr_Occurred()) return false;
        out = d;
        return true;
    }
    // Any other value goes through the float protocol. For example, the text "3.5" gives 3.5, and
    // "abc" fails with a ValueError.
    PyObject* f = PyNumber_Float(v);
    if (!f) return false;
    out = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return true;
}

// A pending ValueError (a text that does not parse) is raised as ValueError. Any other pending
// error (a value with no float conversion) becomes TypeError, and no pending error gives
// ValueError.
void not_a_number(PyObject* column, PyObject* value, size_t row) {
    PyObject* type = PyErr_Occurred() ? PyExc_TypeError : PyExc_ValueError;
    if (PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_ValueError)) type = PyExc_ValueError;
    PyErr_Clear();
    py::handle name(column);
    // Rows are reported one-based, so row index 0 is shown as 1.
    py::int_ at(row + 1);
    if (value == Py_None)  // an empty cell, said as one rather than as the runtime's None
        vcore::raise_reason(type, "列 {} 表头下第 {} 行是空单元格：sum、average、max 只汇总数字，请在空单元格填 0，或改用 count 计数",
                            {vcore::repr_of(name), at});
    vcore::raise_reason(type, "列 {} 表头下第 {} 行的值 {} 不是数字：sum、average、max 只汇总数字（空白请填 0，或改用 count 计数）",
                        {vcore::repr_of(name), at, vcore::short_repr(value)});
}

double round2(double x) { return vcore::fixed_round(x, 2); }

// Raises the runtime's exception when the value's truth test itself fails, instead of treating the
// failure as false.
bool truth(py::handle v) {
    int t = PyObject_IsTrue(v.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

// Returns a new reference, or nullptr with an exception set. A dict that lacks the key gets a
// KeyError just as subscripting would give.
PyObject* field(PyObject* record, PyObject* name) {
    if (PyDict_CheckExact(record)) {
        PyObject* v = PyDict_GetItemWithError(record, name);
        if (v) {
            // PyDict_GetItemWithError lends its result, so a reference is taken here to match
            // PyObject_GetItem.
            Py_INCREF(v);
            return v;
        }
        if (!PyErr_Occurred()) {
            // The key is packed in a 1-tuple so that a key which is itself a tuple is reported
            // whole rather than spread into the exception's arguments.
            PyObject* arg = PyTuple_Pack(1, name);
            if (arg) {
                PyErr_SetObject(PyExc_KeyError, arg);
                Py_DECREF(arg);
            }
        }
        return nullptr;
    }
    return PyObject_GetItem(record, name);
}

// Count stays an int; the other results are floats passed through round2.
py::object finish(const Acc& acc, Op op) {
    switch (op) {
        case Op::Count: return py::int_(acc.count);
        case Op::Sum: return py::float_(round2(acc.sum));
        // For example, a sum of 10 over a count of 3 gives 3.333…, which round2 then rounds.
        case Op::Average: return py::float_(round2(acc.sum / static_cast<double>(acc.count)));
        case Op::Max: return py::float_(round2(acc.max));
        default: return py::none();
    }
}

// "部门, 月份" gives ["部门", "月份"]. An empty text gives one empty name, because split always yields at
// least one piece.
py::list names_of(py::handle text) {
    py::list out;
    py::object pieces = text.attr("split")(",");
    for (py::handle piece : pieces) out.append(piece.attr("strip")());
    return out;
}

// Column names are the keys of the first record only; empty or false data gives no columns.
py::list table_columns(py::handle data) {
    if (!truth(data)) return py::list();
    py::object first = data[py::int_(0)];
    return py::list(first.attr("keys")());
}

// params[i] names the argument that supplied names[i] and appears in the missing-column error, so
// params must be at least as long as names.
std::vector<py::object> check_columns(const py::list& columns, const std::vector<py::object>& names,
                                      const std::vector<const char*>& params) {
    std::vector<py::object> lookup;
    for (size_t i = 0; i < names.size(); ++i) {
        const py::object& n = names[i];
        int in = PySequence_Contains(columns.ptr(), n.ptr());
        if (in < 0) throw py::error_already_set();
        if (!in) vcore::raise_missing_column(PyExc_ValueError, params[i], n, columns, "data");
        lookup.push_back(n);
    }
    // Each text name is replaced by the equal column object itself, so later lookups and the
    // identity test in same() can match before any characters are compared.
    for (py::object& n : lookup) {
        if (!PyUnicode_CheckExact(n.ptr())) continue;
        for (py::handle c : columns) {
            if (PyUnicode_CheckExact(c.ptr()) && PyUnicode_Compare(c.ptr(), n.ptr()) == 0) {
                n = py::reinterpret_borrow<py::object>(c);
                break;
            }
        }
    }
    return lookup;
}

Records::Records(py::handle data) {
    // Lists and tuples are kept by reference; any other iterable is copied into a list once, so
    // at() can index it.
    if (PyList_Check(data.ptr()) || PyTuple_Check(data.ptr())) {
        seq_ = py::reinterpret_borrow<py::object>(data);
    } else {
        PyObject* copy = PySequence_List(data.ptr());
        if (!copy) throw py::error_already_set();
        seq_ = py::reinterpret_steal<py::object>(copy);
    }
}

py::object Records::at(size_t r) const {
    // A list kept by reference can be shortened while rows are being read, so each index is
    // checked against the current size.
    if (r >= size())
        vcore::raise_reason(PyExc_RuntimeError,
                            "参数 data 的记录列表在计算过程中被改短了（第 {} 条已不在）：请传入计算时不会被改动的记录",
                            {py::int_(r + 1)});
    return py::reinterpret_borrow<py::object>(items()[r]);
}

// ---------------------------------------------------------------------------
// key tables

namespace {

// Equal values must hash alike, and whole floats do here because they take the equal int's hash.
Py_hash_t hash_of(PyObject* o) {
    if (PyFloat_CheckExact(o)) {
        // A whole number: the runtime's hash of the equal int, without the general
        // float hash (cells hold whole numbers as floats).
        double d = PyFloat_AS_DOUBLE(o);
        // The range test keeps the cast to long long from overflowing. NaN and infinities fail it
        // and fall back to the general hash.
        if (d > -9.2e18 && d < 9.2e18 && d == std::trunc(d)) {
            constexpr uint64_t P = (uint64_t{1} << 61) - 1;
            long long v = static_cast<long long>(d);
            // Negating in unsigned arithmetic avoids overflow for the most negative value. For
            // example, -5.0 gives a = 5, h = 5 and then -5.
            uint64_t a = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
            Py_hash_t h = static_cast<Py_hash_t>(a % P);
            if (v < 0) h = -h;
            // The runtime reserves -1 as its error signal, so -1.0 hashes to -2, as the int -1
            // does.
            return h == -1 ? -2 : h;
        }
    }
    Py_hash_t h = PyObject_Hash(o);
    if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
    return h;
}

// The tuple hash of the runtime (any mixing would do; equal values hash alike
// because every element hash is the runtime's own).
Py_hash_t hash_values(PyObject* const* vals, size_t n) {
    constexpr uint64_t P1 = 11400714785074694791ULL, P2 = 14029467366897019727ULL, P5 = 2870177450012600261ULL;
    uint64_t acc = P5;
    for (size_t i = 0; i < n; ++i) {
        uint64_t lane = static_cast<uint64_t>(hash_of(vals[i]));
        acc += lane * P2;
        acc = (acc << 31) | (acc >> 33);
        acc *= P1;
    }
    acc += n ^ (P5 ^ 3527539ULL);
    return static_cast<Py_hash_t>(acc);
}

// a == b as the runtime's containers test it (identity first).
bool same(PyObject* a, PyObject* b) {
    if (a == b) return true;
    // Exact texts are equal when their lengths, kinds and bytes all match, because the runtime
    // stores each text in the narrowest kind that holds it.
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(a);
        return n == PyUnicode_GET_LENGTH(b) && PyUnicode_KIND(a) == PyUnicode_KIND(b) &&
               std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(n) * PyUnicode_KIND(a)) == 0;
    }
    // NaN is unequal to NaN here unless both are the same object, which the identity test above
    // already catches.
    if (PyFloat_CheckExact(a) && PyFloat_CheckExact(b)) return PyFloat_AS_DOUBLE(a) == PyFloat_AS_DOUBLE(b);
    int r = PyObject_RichCompareBool(a, b, Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

}  // namespace

// The capacity is a power of two at least 16 and at least twice the expected count; expected 20
// gives 64. The mask in the probes depends on the power of two.
KeyTable::KeyTable(size_t width, size_t expected) : width_(width) {
    size_t cap = 16;
    while (cap < expected * 2) cap <<= 1;
    // A slot id of 0 marks an empty slot, so stored ids are one more than the key's index.
    slots_.assign(cap, Slot{0, nullptr, 0});
}

// Releases the references that find_or_add took on every stored key element.
KeyTable::~KeyTable() {
    for (PyObject* o : keys_) Py_XDECREF(o);
}

Py_hash_t KeyTable::hash(PyObject* const* vals) const { return hash_values(vals, width_); }

// Doubles the slot array and re-probes each key by its stored hash. Keys are already distinct, so
// no key is compared and keys_ is left as it is.
void KeyTable::grow() {
    std::vector<Slot> slots(slots_.size() * 2, Slot{0, nullptr, 0});
    const size_t mask = slots.size() - 1;
    for (const Slot& s : slots_) {
        if (!s.id) continue;
        size_t j = static_cast<size_t>(s.hash) & mask;
        while (slots[j].id) j = (j + 1) & mask;
        slots[j] = s;
    }
    slots_.swap(slots);
}

// Linear probing ends at an empty slot, which always exists because the table grows once it is
// half full.
uint32_t KeyTable::find_or_add(PyObject* const* vals, Py_hash_t h) {
    const size_t mask = slots_.size() - 1;
    size_t j = static_cast<size_t>(h) & mask;
    while (slots_[j].id) {
        const Slot& s = slots_[j];
        if (s.hash == h) {
            uint32_t id = s.id - 1;
            // A slot caches its key's first element, so a mismatch on it is found without reading
            // keys_. With width 0, every key is equal and only id 0 is ever made.
            bool eq = width_ == 0 || same(s.first, vals[0]);
            for (size_t k = 1; k < width_ && eq; ++k) eq = same(keys_[id * width_ + k], vals[k]);
            if (eq) return id;
        }
        j = (j + 1) & mask;
    }
    // A new key's elements are appended to keys_ in order, so key id starts at id * width_.
    uint32_t id = static_cast<uint32_t>(count_);
    for (size_t k = 0; k < width_; ++k) {
        Py_INCREF(vals[k]);
        keys_.push_back(vals[k]);
    }
    ++count_;
    // The slot is written before grow(), because j indexes the old array. For example, with 16
    // slots, the ninth key makes 18 > 16 and doubles the array to 32.
    slots_[j] = Slot{h, width_ ? vals[0] : nullptr, id + 1};
    if (count_ * 2 > slots_.size()) grow();
    return id;
}

// ---------------------------------------------------------------------------
// key order

namespace {

// Codes sort numbers first, then texts, then other values, with blanks (None and NaN) last.
enum : uint8_t { kNum = 0, kText = 1, kOther = 2, kBlank = 3 };

// Order-preserving codes: a number's value, or a text's first nine code points (three
// per word); `exact` when the codes alone decide.
struct Code {
    uint64_t v = 0, v2 = 0, v3 = 0;
    uint8_t cls = kBlank;
    uint8_t exact = 1;  // equal codes mean equal values
};

inline uint64_t double_code(double d) {
    // Turns -0.0 into 0.0 so that the two equal zeros get one code.
    if (d == 0.0) d = 0.0;
    uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    // Setting the sign bit on positives and inverting negatives makes unsigned order follow
    // numeric order, so -1.0 codes below 1.0.
    return (u & 0x8000000000000000ULL) ? ~u : (u | 0x8000000000000000ULL);
}

Code number_code(double d, bool exact) {
    Code c;
    // NaN keeps the default blank code and so sorts with None at the end.
    if (std::isnan(d)) return c;
    c.cls = kNum;
    c.v = double_code(d);
    c.exact = exact;
    return c;
}

Code code_of(PyObject* o) {
    if (o == Py_None) return Code{};
    if (PyFloat_Check(o)) return number_code(PyFloat_AS_DOUBLE(o), true);
    if (PyLong_Check(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (!overflow && !(v == -1 && PyErr_Occurred()))
            return number_code(static_cast<double>(v), v <= (1LL << 53) && v >= -(1LL << 53));
        PyErr_Clear();
        // Ints too large for a long long code as ±infinity, and the full comparison separates
        // them.
        return number_code(overflow < 0 ? -HUGE_VAL : HUGE_VAL, false);
    }
    if (PyUnicode_Check(o)) {
        Code c;
        c.cls = kText;
        Py_ssize_t n = PyUnicode_GET_LENGTH(o);
        int kind = PyUnicode_KIND(o);
        const void* data = PyUnicode_DATA(o);
        uint64_t* words[3] = {&c.v, &c.v2, &c.v3};
        // Each code point gets 21 bits and each word takes three, 63 bits in all. Code points are
        // stored plus one so that 0 means past the end, which sorts "a" before "a\0".
        for (Py_ssize_t i = 0; i < 9; ++i) {
            uint64_t& word = *words[i / 3];
            word = (word << 21) | (i < n ? static_cast<uint64_t>(PyUnicode_READ(kind, data, i)) + 1 : 0);
        }
        // Texts longer than nine code points can tie on their codes and then go to
        // PyUnicode_Compare.
        c.exact = n <= 9;
        return c;
    }
    // Other values are never exact, so any tie among them is settled by cmp.
    Code c;
    c.cls = kOther;
    c.exact = 0;
    return c;
}


int cmp(PyObject* a, const Code& ca, PyObject* b, const Code& cb) {
    if (ca.cls != cb.cls) return ca.cls < cb.cls ? -1 : 1;
    // Blanks are all equal to each other, so None and NaN tie and the sort keeps them in
    // appearance order.
    if (ca.cls == kBlank) return 0;
    if (ca.v != cb.v) return ca.v < cb.v ? -1 : 1;
    if (ca.v2 != cb.v2) return ca.v2 < cb.v2 ? -1 : 1;
    if (ca.v3 != cb.v3) return ca.v3 < cb.v3 ? -1 : 1;
    if (ca.exact && cb.exact) return 0;
    if (ca.cls == kText) {
        int r = PyUnicode_Compare(a, b);
        // A failed text comparison is cleared and counted as equal, so sorting goes on.
        if (r == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return 0;
        }
        return r;
    }
    // Numbers with equal inexact codes, such as large ints, are left to vcore::compare_objects.
    if (ca.cls == kNum) return vcore::compare_objects(a, b);
    // other values: grouped by kind, ordered by the runtime where it can
    PyTypeObject* ta = Py_TYPE(a);
    PyTypeObject* tb = Py_TYPE(b);
    // Values of different types are ordered by type name, so mixed kinds still get an order.
    if (ta != tb) {
        int r = std::strcmp(ta->tp_name, tb->tp_name);
        return r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    return vcore::compare_objects(a, b);
}

}  // namespace

std::vector<uint32_t> KeyTable::sorted() const {
    const size_t n = size();
    std::vector<uint32_t> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i] = static_cast<uint32_t>(i);
    // Ids start in first-appearance order, which is returned as it is for fewer than two keys or
    // zero width.
    if (n < 2 || width_ == 0) return ids;
    const size_t w = width_;
    // The first element's code sits in the sorted entries themselves, so most comparisons
    // read no key; ties go to the full comparison and then to first appearance.
    struct Entry {
        uint64_t v, v2, v3;
        uint32_t id;
        uint8_t cls;
        uint8_t exact;
    };
    std::vector<Entry> entries(n);
    for (size_t i = 0; i < n; ++i) {
        Code c = code_of(keys_[i * w]);
        entries[i] = Entry{c.v, c.v2, c.v3, static_cast<uint32_t>(i), c.cls, c.exact};
    }
    // Compares whole keys column by column. It recomputes each element's code, the first column's
    // included.
    auto full = [&](uint32_t a, uint32_t b) {
        for (size_t k = 0; k < w; ++k) {
            PyObject* x = keys_[a * w + k];
            PyObject* y = keys_[b * w + k];
            int r = cmp(x, code_of(x), y, code_of(y));
            if (r) return r;
        }
        return 0;
    };
    // A merge sort: keys the runtime orders only partly (sets, say) make the comparison
    // inconsistent, which std::sort may answer by reading past the range.
    std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
        if (a.cls != b.cls) return a.cls < b.cls;
        if (a.cls != kBlank) {
            if (a.v != b.v) return a.v < b.v;
            if (a.v2 != b.v2) return a.v2 < b.v2;
            if (a.v3 != b.v3) return a.v3 < b.v3;
        }
        // Codes decide alone only for one-column keys whose codes are both exact. Wider keys,
        // inexact codes and blanks go on to the full comparison.
        if (w > 1 || !(a.exact && b.exact) || a.cls == kBlank) {
            int r = full(a.id, b.id);
            if (r) return r < 0;
        }
        // The final tie-break on id keeps first-appearance order among equal keys.
        return a.id < b.id;
    });
    for (size_t i = 0; i < n; ++i) ids[i] = entries[i].id;
    return ids;
}

}  // namespace textcells
