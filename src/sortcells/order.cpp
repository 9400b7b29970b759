// Ordering rows by key columns.
//
// Every key cell falls into one of four classes, always in this order whatever the
// direction: numbers (booleans as 1 and 0), texts (by code point), other values, and
// blanks (empty cells and NaN). The direction reverses the order inside a class only,
// so a mixed column never fails to sort and blanks stay at the end.
//
// The sort is one stable lexicographic sort: the first key decides, the second breaks
// its ties, and rows that tie on both keep the range's order. Number and text keys take a
// radix sort on order-preserving 64-bit codes (texts coded by their rank among the
// column's distinct texts); the rest a merge sort on the same codes that falls back to the
// runtime's comparison only where the codes tie.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "radix.hpp"
#include "sortcells.hpp"
#include "vcore/runtime.hpp"

namespace sortcells {
namespace {

enum : uint8_t { kNum = 0, kText = 1, kOther = 2, kBlank = 3 };

struct Types {
    PyObject* np_integer = nullptr;
    PyObject* np_floating = nullptr;
    PyObject* np_bool = nullptr;
    std::vector<PyObject*> ordered;  // other types ordered by the runtime's comparison
};

const Types& types() {
    static Types t = [] {
        Types t;
        py::module_ np = vcore::import("numpy");
        t.np_integer = py::object(np.attr("integer")).release().ptr();
        t.np_floating = py::object(np.attr("floating")).release().ptr();
        t.np_bool = py::object(np.attr("bool_")).release().ptr();
        py::module_ dt = vcore::import("datetime");
        for (const char* n : {"datetime", "date", "time", "timedelta"})
            t.ordered.push_back(py::object(dt.attr(n)).release().ptr());
        t.ordered.push_back(reinterpret_cast<PyObject*>(&PyBytes_Type));
        return t;
    }();
    return t;
}

// Order-preserving code of a double: larger value, larger code.
inline uint64_t double_code(double d) {
    if (d == 0.0) d = 0.0;  // -0.0 sorts with 0.0
    uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return (u & 0x8000000000000000ULL) ? ~u : (u | 0x8000000000000000ULL);
}

struct Cell {
    uint64_t v = 0;
    uint8_t cls = kBlank;
    uint8_t exact = 1;  // the code alone decides ties
};

inline bool is_instance(PyObject* o, PyObject* type) {
    return PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(type));
}

Cell number_cell(double d, bool exact) {
    Cell c;
    if (std::isnan(d)) return c;  // blank
    c.cls = kNum;
    c.v = double_code(d);
    c.exact = exact;
    return c;
}

Cell long_cell(PyObject* o) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (!overflow && !(v == -1 && PyErr_Occurred())) {
        bool exact = v <= (1LL << 53) && v >= -(1LL << 53);
        return number_cell(static_cast<double>(v), exact);
    }
    PyErr_Clear();
    double d = PyLong_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        d = overflow < 0 ? -INFINITY : INFINITY;
    }
    return number_cell(d, false);
}

Cell classify(PyObject* o) {
    if (o == Py_None) return Cell{};
    if (PyFloat_Check(o)) return number_cell(PyFloat_AS_DOUBLE(o), true);
    if (PyBool_Check(o)) return number_cell(o == Py_True ? 1.0 : 0.0, true);
    if (PyLong_Check(o)) return long_cell(o);
    if (PyUnicode_Check(o)) {
        Cell c;
        c.cls = kText;
        Py_ssize_t n = PyUnicode_GET_LENGTH(o);
        int kind = PyUnicode_KIND(o);
        const void* data = PyUnicode_DATA(o);
        uint64_t code = 0;
        for (Py_ssize_t i = 0; i < 3; ++i) {
            uint64_t cp = i < n ? static_cast<uint64_t>(PyUnicode_READ(kind, data, i)) + 1 : 0;
            code = (code << 21) | cp;
        }
        c.v = code;
        c.exact = n <= 3;
        return c;
    }
    const Types& t = types();
    if (is_instance(o, t.np_bool)) {
        int truth = PyObject_IsTrue(o);
        if (truth >= 0) return number_cell(truth ? 1.0 : 0.0, true);
        PyErr_Clear();
    } else if (is_instance(o, t.np_integer)) {
        PyObject* as_long = PyNumber_Index(o);
        if (as_long) {
            Cell c = long_cell(as_long);
            Py_DECREF(as_long);
            return c;
        }
        PyErr_Clear();
    } else if (is_instance(o, t.np_floating)) {
        double d = PyFloat_AsDouble(o);
        if (!(d == -1.0 && PyErr_Occurred())) return number_cell(d, false);
        PyErr_Clear();
    }
    Cell c;
    c.cls = kOther;
    c.exact = 0;
    return c;
}


int other_cmp(PyObject* a, PyObject* b) {
    PyTypeObject* ta = Py_TYPE(a);
    PyTypeObject* tb = Py_TYPE(b);
    if (ta != tb) {
        int r = std::strcmp(ta->tp_name, tb->tp_name);
        if (r) return r < 0 ? -1 : 1;
        return ta < tb ? -1 : 1;
    }
    for (PyObject* t : types().ordered)
        if (reinterpret_cast<PyObject*>(ta) == t) return vcore::compare_objects(a, b);
    return 0;
}

struct KeyColumn {
    std::vector<Cell> cells;
    std::vector<PyObject*> objs;
    bool asc = true;
    bool all_coded = true;   // every code decides alone (no other values, no inexact numbers)
    unsigned classes = 0;    // bit per class present
};

// Content hash of a text (exact texts use their cached hash).
Py_hash_t text_hash(PyObject* o) {
    if (PyUnicode_CheckExact(o)) {
        Py_hash_t h = PyObject_Hash(o);
        if (h != -1) return h;
        PyErr_Clear();
    }
    const auto* p = static_cast<const unsigned char*>(PyUnicode_DATA(o));
    size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(o)) * PyUnicode_KIND(o);
    uint64_t h = 1469598103934665603ULL;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ULL;
    return static_cast<Py_hash_t>(h);
}

inline bool text_equal(PyObject* a, PyObject* b) {
    return a == b || (PyUnicode_GET_LENGTH(a) == PyUnicode_GET_LENGTH(b) && PyUnicode_Compare(a, b) == 0);
}

// Replace the codes of the texts by their rank among the column's distinct texts, so that
// a text key sorts on whole numbers: each distinct text is compared once, not per row.
void rank_texts(KeyColumn& k) {
    std::vector<PyObject*> distinct;
    std::vector<uint64_t> prefix;
    std::vector<uint32_t> id(k.cells.size(), 0);
    size_t cap = 16;
    size_t texts = 0;
    for (const Cell& c : k.cells) texts += c.cls == kText;
    while (cap < texts * 2) cap <<= 1;
    std::vector<uint32_t> slots(cap, 0);
    std::vector<Py_hash_t> hashes(cap, 0);
    const size_t mask = cap - 1;
    for (size_t r = 0; r < k.cells.size(); ++r) {
        Cell& c = k.cells[r];
        if (c.cls != kText) continue;
        PyObject* o = k.objs[r];
        Py_hash_t h = text_hash(o);
        size_t j = static_cast<size_t>(h) & mask;
        while (slots[j] && !(hashes[j] == h && text_equal(distinct[slots[j] - 1], o))) j = (j + 1) & mask;
        if (!slots[j]) {
            distinct.push_back(o);
            prefix.push_back(k.asc ? c.v : ~c.v);  // the code point prefix, ascending
            slots[j] = static_cast<uint32_t>(distinct.size());
            hashes[j] = h;
        }
        id[r] = slots[j] - 1;
    }
    std::vector<uint32_t> by_order(distinct.size());
    for (size_t i = 0; i < by_order.size(); ++i) by_order[i] = static_cast<uint32_t>(i);
    std::sort(by_order.begin(), by_order.end(), [&](uint32_t a, uint32_t b) {
        if (prefix[a] != prefix[b]) return prefix[a] < prefix[b];
        int r = PyUnicode_Compare(distinct[a], distinct[b]);
        if (r == -1 && PyErr_Occurred()) PyErr_Clear();
        return r < 0;
    });
    std::vector<uint64_t> rank(distinct.size());
    for (size_t i = 0; i < by_order.size(); ++i) rank[by_order[i]] = i;
    for (size_t r = 0; r < k.cells.size(); ++r) {
        Cell& c = k.cells[r];
        if (c.cls != kText) continue;
        c.v = k.asc ? rank[id[r]] : ~rank[id[r]];
        c.exact = 1;
    }
}

KeyColumn key_column(const Grid& g, size_t col, bool asc) {
    KeyColumn k;
    k.asc = asc;
    k.cells.resize(g.rows);
    k.objs.resize(g.rows);
    for (size_t r = 0; r < g.rows; ++r) {
        PyObject* o = g.at(r, col);
        Cell c = classify(o);
        if (!asc && (c.cls == kNum || c.cls == kText)) c.v = ~c.v;
        if (c.cls == kOther || (c.cls == kNum && !c.exact)) k.all_coded = false;
        k.classes |= 1u << c.cls;
        k.cells[r] = c;
        k.objs[r] = o;
    }
    if (k.classes & (1u << kText)) rank_texts(k);
    return k;
}

int cell_cmp(const KeyColumn& k, uint32_t ia, uint32_t ib) {
    const Cell& a = k.cells[ia];
    const Cell& b = k.cells[ib];
    if (a.cls != b.cls) return a.cls < b.cls ? -1 : 1;
    if (a.cls == kBlank) return 0;
    if (a.v != b.v) return a.v < b.v ? -1 : 1;
    if (a.exact && b.exact) return 0;
    int r;
    if (a.cls == kText) {
        r = PyUnicode_Compare(k.objs[ia], k.objs[ib]);
        if (r == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            r = 0;
        }
    } else if (a.cls == kNum) {
        r = vcore::compare_objects(k.objs[ia], k.objs[ib]);
    } else {
        r = other_cmp(k.objs[ia], k.objs[ib]);
    }
    return k.asc ? r : -r;
}

// One stable pass of radix_order over the rows in `perm`, by the codes `key(r)` shifted
// right by `shift` (all codes agree outside the bits kept).
template <class P, class KeyOf>
void radix_pass(std::vector<uint32_t>& perm, const KeyColumn& k, KeyOf key, int shift, std::vector<P>& pairs,
                std::vector<P>& tmp) {
    const size_t rows = perm.size();
    pairs.resize(rows);
    for (size_t j = 0; j < rows; ++j) {
        uint32_t r = perm[j];
        pairs[j] = P{static_cast<decltype(P::k)>(key(r) >> shift), r};
    }
    radix_sort(pairs, tmp);
    if (k.classes & (k.classes - 1)) {  // more than one class: stable pass on the class
        size_t start[5] = {};
        for (const P& p : pairs) start[k.cells[p.i].cls + 1]++;
        for (int c = 1; c < 5; ++c) start[c] += start[c - 1];
        for (const P& p : pairs) perm[start[k.cells[p.i].cls]++] = p.i;
    } else {
        for (size_t j = 0; j < rows; ++j) perm[j] = pairs[j].i;
    }
}

std::vector<uint32_t> radix_order(const std::vector<const KeyColumn*>& keys, size_t rows) {
    std::vector<uint32_t> perm(rows);
    for (size_t r = 0; r < rows; ++r) perm[r] = static_cast<uint32_t>(r);
    if (rows == 0) return perm;
    std::vector<Pair> pairs, tmp;
    std::vector<Pair32> pairs32, tmp32;
    // Least significant first; every pass is stable, so the first key wins. Within a key
    // the code is sorted first, then the class.
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
        const KeyColumn& k = **it;
        // Blanks take the code of some other cell (the class pass puts them last), so
        // that they do not widen the range of bits in which the codes differ.
        uint64_t fill = 0;
        for (const Cell& c : k.cells)
            if (c.cls != kBlank) {
                fill = c.v;
                break;
            }
        auto key = [&k, fill](uint32_t r) {
            const Cell& c = k.cells[r];
            return c.cls == kBlank ? fill : c.v;
        };
        uint64_t diff = 0;
        for (size_t r = 0; r < rows; ++r) diff |= key(static_cast<uint32_t>(r)) ^ fill;
        if (diff == 0) {
            radix_pass(perm, k, key, 0, pairs32, tmp32);  // class pass only; the codes agree
            continue;
        }
        const int lo = __builtin_ctzll(diff), hi = 63 - __builtin_clzll(diff);
        if (hi - lo < 32)
            radix_pass(perm, k, key, lo, pairs32, tmp32);
        else
            radix_pass(perm, k, key, 0, pairs, tmp);
    }
    return perm;
}

std::vector<uint32_t> merge_order(const std::vector<const KeyColumn*>& keys, size_t rows) {
    std::vector<uint32_t> perm(rows);
    for (size_t r = 0; r < rows; ++r) perm[r] = static_cast<uint32_t>(r);
    std::stable_sort(perm.begin(), perm.end(), [&](uint32_t a, uint32_t b) {
        for (const KeyColumn* k : keys) {
            int r = cell_cmp(*k, a, b);
            if (r) return r < 0;
        }
        return false;
    });
    return perm;
}

}  // namespace

std::vector<uint32_t> order_rows(const Grid& g, long col1, bool asc1, long col2, bool asc2) {
    std::vector<KeyColumn> cols;
    cols.reserve(2);
    if (col1 >= 0) cols.push_back(key_column(g, static_cast<size_t>(col1), asc1));
    if (col2 >= 0) cols.push_back(key_column(g, static_cast<size_t>(col2), asc2));
    std::vector<const KeyColumn*> keys;
    bool coded = true;
    for (const auto& k : cols) {
        keys.push_back(&k);
        coded = coded && k.all_coded;
    }
    if (keys.empty()) {
        std::vector<uint32_t> perm(g.rows);
        for (size_t r = 0; r < g.rows; ++r) perm[r] = static_cast<uint32_t>(r);
        return perm;
    }
    return coded ? radix_order(keys, g.rows) : merge_order(keys, g.rows);
}

namespace {

// The first `limit` rows by one key column that holds only numbers (floats) and blanks,
// in one pass that keeps the best rows seen so far: no code is stored per row. False
// when a cell is of another kind (the general path then codes the whole column).
bool leading_number_rows(const Grid& g, size_t col, bool asc, size_t limit, std::vector<uint32_t>& out) {
    struct Entry {
        uint64_t v;  // blanks: all ones after every number's code
        uint32_t row;
        uint8_t cls;
        bool operator<(const Entry& o) const {
            if (cls != o.cls) return cls < o.cls;
            if (v != o.v) return v < o.v;
            return row < o.row;
        }
    };
    std::vector<Entry> heap;  // the best rows so far, the worst of them on top
    heap.reserve(limit + 1);
    constexpr size_t kAhead = 16;
    for (size_t r = 0; r < g.rows; ++r) {
        if (r + kAhead < g.rows) __builtin_prefetch(g.at(r + kAhead, col));
        PyObject* o = g.at(r, col);
        Entry e{0, static_cast<uint32_t>(r), kBlank};
        if (PyFloat_CheckExact(o)) {
            double d = PyFloat_AS_DOUBLE(o);
            if (!std::isnan(d)) {
                e.cls = kNum;
                e.v = asc ? double_code(d) : ~double_code(d);
            }
        } else if (o != Py_None) {
            return false;
        }
        if (heap.size() < limit) {
            heap.push_back(e);
            std::push_heap(heap.begin(), heap.end());
        } else if (e < heap.front()) {
            std::pop_heap(heap.begin(), heap.end());
            heap.back() = e;
            std::push_heap(heap.begin(), heap.end());
        }
    }
    std::sort_heap(heap.begin(), heap.end());
    out.clear();
    for (const Entry& e : heap) out.push_back(e.row);
    return true;
}

}  // namespace

std::vector<uint32_t> leading_rows(const Grid& g, long col1, bool asc1, long col2, bool asc2, size_t limit,
                                   bool ties, bool& whole) {
    whole = true;
    if (col1 < 0 && col2 < 0) return {};
    if (col2 < 0 && !ties && limit > 0 && limit < g.rows) {
        std::vector<uint32_t> out;
        if (leading_number_rows(g, static_cast<size_t>(col1), asc1, limit, out)) {
            whole = false;
            return out;
        }
    }
    std::vector<KeyColumn> cols;
    cols.reserve(2);
    if (col1 >= 0) cols.push_back(key_column(g, static_cast<size_t>(col1), asc1));
    if (col2 >= 0) cols.push_back(key_column(g, static_cast<size_t>(col2), asc2));
    for (const auto& k : cols)
        if (!k.all_coded) return {};  // a cell that needs the runtime's ordering: sort them all
    // Every cell has a code: the stable order is the order of (codes, row number), and
    // only its first rows are selected and sorted.
    auto less = [&](uint32_t a, uint32_t b) {
        for (const auto& k : cols) {
            int r = cell_cmp(k, a, b);
            if (r) return r < 0;
        }
        return a < b;
    };
    std::vector<uint32_t> perm(g.rows);
    for (size_t r = 0; r < g.rows; ++r) perm[r] = static_cast<uint32_t>(r);
    limit = std::min(limit, perm.size());
    std::partial_sort(perm.begin(), perm.begin() + static_cast<long>(limit), perm.end(), less);
    size_t take = limit;
    if (ties && col1 >= 0 && limit > 0 && limit < perm.size()) {
        // the rows that tie with the last one in the first key, and the one after them
        const KeyColumn& first = cols[0];
        const uint32_t last = perm[limit - 1];
        auto tied = std::partition(perm.begin() + static_cast<long>(limit), perm.end(),
                                   [&](uint32_t r) { return cell_cmp(first, r, last) == 0; });
        std::sort(perm.begin() + static_cast<long>(limit), tied, less);
        if (tied != perm.end()) std::iter_swap(tied, std::min_element(tied, perm.end(), less));
        take = static_cast<size_t>(std::min(tied + 1, perm.end()) - perm.begin());
    }
    whole = take == perm.size();
    perm.resize(take);
    return perm;
}

}  // namespace sortcells
