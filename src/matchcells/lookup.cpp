// xLookup: find a key in a lookup range and answer the element at the same position of
// a result range, by equality or as the next larger / next smaller element.
//
// Cells keep their own kinds: numbers compare with numbers as numbers, texts with texts,
// truth values with truth values; a cell of another kind never equals the key and is
// passed over when looking for the next larger or smaller element. With match mode 1 or
// -1 an exact match is found first; with no element beyond the key on either side the
// missing value is answered.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vcore/text.hpp"
#include "matchcells.hpp"
#include "vcore/cells.hpp"
#include "vcore/convert.hpp"
#include "vcore/reasons.hpp"
#include "vcore/runtime.hpp"

namespace matchcells {
namespace {

enum class Kind { Number = 0, Text = 1, Bool = 2, Other = 3, Empty = 4 };

// Real numbers of other types (numpy's integers and floats, fractions) are numbers too.
bool is_other_real(PyObject* v) {
    static PyObject* real = nullptr;  // set once under the GIL, kept for the life of the process
    if (!real) {
        PyObject* numbers = vcore::import_module("numbers");
        if (!numbers) throw py::error_already_set();
        PyObject* r = PyObject_GetAttrString(numbers, "Real");
        Py_DECREF(numbers);
        if (!r) throw py::error_already_set();
        if (real) Py_DECREF(r);  // set meanwhile by another thread
        else real = r;
    }
    int r = PyObject_IsInstance(v, real);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

Kind kind_of(PyObject* v) {
    if (v == Py_None) return Kind::Empty;
    if (PyBool_Check(v)) return Kind::Bool;
    if (PyFloat_Check(v) || PyLong_Check(v)) return Kind::Number;
    if (PyUnicode_Check(v)) return Kind::Text;
    if (is_other_real(v)) return Kind::Number;
    return Kind::Other;
}

struct Cell {
    PyObject* v;  // borrowed from the flattened list
    Kind kind;
};

// -1, 0, 1; `comparable` false when the two cannot be ordered against each other.
int compare(const Cell& a, const Cell& b, bool& comparable) {
    comparable = false;
    if (a.kind != b.kind || a.kind == Kind::Empty) return 0;
    if (a.kind == Kind::Number && PyFloat_CheckExact(a.v) && PyFloat_CheckExact(b.v)) {
        double x = PyFloat_AS_DOUBLE(a.v), y = PyFloat_AS_DOUBLE(b.v);
        if (x != x || y != y) return 0;
        comparable = true;
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    if (a.kind == Kind::Text) {
        comparable = true;
        int c = PyUnicode_Compare(a.v, b.v);
        if (c == -1 && PyErr_Occurred()) throw py::error_already_set();
        return c;
    }
    if (a.kind == Kind::Other && Py_TYPE(a.v) != Py_TYPE(b.v)) return 0;
    int lt = PyObject_RichCompareBool(a.v, b.v, Py_LT);
    if (lt < 0) throw py::error_already_set();
    if (lt) {
        comparable = true;
        return -1;
    }
    int gt = PyObject_RichCompareBool(a.v, b.v, Py_GT);
    if (gt < 0) throw py::error_already_set();
    if (gt) {
        comparable = true;
        return 1;
    }
    int eq = PyObject_RichCompareBool(a.v, b.v, Py_EQ);
    if (eq < 0) throw py::error_already_set();
    comparable = eq == 1;
    return 0;
}


// The cells of a range, row by row, each held by a reference of its own.
struct Flat {
    std::vector<PyObject*> items;
    Flat() {
        // the buffer of the previous call is reused (no fresh pages for a large range)
        if (!spare().empty() || spare().capacity()) items.swap(spare());
        items.clear();
    }
    Flat(const Flat&) = delete;
    Flat& operator=(const Flat&) = delete;
    ~Flat() {
        std::vector<PyObject*> held;
        held.swap(items);
        for (PyObject* o : held) Py_DECREF(o);  // may run finalisers that call back in
        held.clear();
        if (held.capacity() > spare().capacity()) spare().swap(held);
    }
    static std::vector<PyObject*>& spare() {
        static thread_local std::vector<PyObject*> buffer;
        return buffer;
    }
    void add(PyObject* o) {
        Py_INCREF(o);
        items.push_back(o);
    }
};

void flat(py::handle range, Flat& out);
// A result range: its cells are only counted, and the answer is read by position.
struct LazyRange {
    py::object seq;  // list or tuple of rows or cells
    Py_ssize_t size = 0;
    bool array = false;  // an object array, read in place
    explicit LazyRange(py::handle range) {
        py::object r = py::reinterpret_borrow<py::object>(range);
        if (vcore::is_row(r.ptr())) {
            seq = r;
            size = vcore::count_cells(r);
            return;
        }
        {
            vcore::ObjectArray cells(r.ptr());
            if (cells.ok) {
                seq = r;
                size = cells.size();
                array = true;
                return;
            }
        }
        Flat f;
        flat(r, f);
        py::list l;
        for (PyObject* o : f.items) l.append(o);
        seq = l;
        size = PyList_GET_SIZE(l.ptr());
    }
    py::object at(size_t i) const {
        if (array) {
            vcore::ObjectArray cells(seq.ptr());  // the array's shape cannot change while it is held
            if (cells.ok && static_cast<Py_ssize_t>(i) < cells.size())
                return py::reinterpret_borrow<py::object>(cells.at(static_cast<Py_ssize_t>(i)));
            PyErr_SetString(PyExc_IndexError, "index out of range");
            throw py::error_already_set();
        }
        return vcore::cell_at(seq, static_cast<Py_ssize_t>(i));
    }
};

// A range as one flat run of its cells, row by row. Arrays give their cells as plain
// values; anything without a length fails as len() does.
void flat(py::handle range, Flat& out) {
    py::object r = py::reinterpret_borrow<py::object>(range);
    {
        vcore::ObjectArray cells(r.ptr());
        if (cells.ok) {
            const Py_ssize_t n = cells.size();
            out.items.reserve(static_cast<size_t>(n));
            for (Py_ssize_t k = 0; k < n; ++k) out.add(cells.at(k));
            return;
        }
    }
    if (!vcore::is_row(r.ptr()) && py::hasattr(r, "tolist") && py::hasattr(r, "ndim")) {
        r = r.attr("tolist")();
        if (!vcore::is_row(r.ptr())) r = py::make_tuple(r);  // a 0-dimensional array
    }
    Py_ssize_t len = PyObject_Length(r.ptr());
    if (len < 0) throw py::error_already_set();
    out.items.reserve(static_cast<size_t>(len));
    if (PyUnicode_Check(r.ptr()) || PyBytes_Check(r.ptr()) || !PySequence_Check(r.ptr())) {
        // a text or a sized value that is no sequence of cells
        PyObject* l = PySequence_List(r.ptr());
        if (!l) throw py::error_already_set();
        py::object hold = py::reinterpret_steal<py::object>(l);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(l); ++i) out.add(PyList_GET_ITEM(l, i));
        return;
    }
    vcore::for_each_cell(r, [&](py::handle v) { out.add(v.ptr()); });
}

bool equals_number(py::handle v, long x) {
    PyObject* o = v.ptr();
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o) == static_cast<double>(x);
    if (PyLong_CheckExact(o)) {
        int overflow = 0;
        const long y = PyLong_AsLongAndOverflow(o, &overflow);
        return !overflow && y == x;  // a plain int cannot fail to convert
    }
    py::int_ n(x);
    int r = PyObject_RichCompareBool(v.ptr(), n.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object item(const LazyRange& l, size_t i) { return l.at(i); }


// ---- an index of recent lookup ranges ------------------------------------------------
// Repeated lookups over one range (the same object, its cells unchanged) cost a binary
// search instead of a scan. A range is recognised by identity (it is held, so its
// address cannot pass to another object), then:
// - a list or tuple of cells is checked cell by cell against the cells it held when its
//   index was built: the check compares object identities only (the cells are held too)
//   and runs no Python code, so a range changed in place is noticed and indexed anew;
// - a numpy object array the host sealed (vcore::sealed_owner: its cells belong to an
//   array made read-only at birth) is taken as unchanged while it and its owner stay
//   read-only with the same cell buffer and shape: a check that costs the same for any
//   size of range. The host runner hands every formula the one sealed array of a range
//   until its sheet changes. Any other array is never indexed (each lookup scans it):
//   a read-only array may have a view that writes into it.
// The list of indexes is changed only by a call that no other call is inside: Python
// code run while it is changed (a cell's finaliser when an index is dropped, a type
// test while one is built) may call xLookup again, and that inner call scans.
// Exact matches of a lookup range: the first position of each plain float (NaN left out,
// -0 as 0) and of each plain text, in one open-addressing table (no allocation per cell;
// a text's hash is the runtime's own, kept in the text once worked out). Building and
// probing run no Python code and cannot fail for plain floats and texts.
class ExactTable {
public:
    void build(const std::vector<PyObject*>& cells) {
        size_t cap = 16;
        while (cap < cells.size() * 2) cap <<= 1;
        slots_.assign(cap, Slot{});
        mask_ = cap - 1;
        for (size_t p = 0; p < cells.size(); ++p) {
            PyObject* v = cells[p];
            if (PyFloat_CheckExact(v)) {
                const double d = PyFloat_AS_DOUBLE(v);
                if (d == d) insert(number_hash(d), v, p);
            } else if (PyUnicode_CheckExact(v)) {
                insert(static_cast<uint64_t>(PyObject_Hash(v)), v, p);
            }
        }
    }
    // The first position of a cell equal to `key` (a plain float or text), or npos.
    size_t find(PyObject* key) const {
        const bool number = PyFloat_CheckExact(key);
        if (number && PyFloat_AS_DOUBLE(key) != PyFloat_AS_DOUBLE(key)) return npos;
        const uint64_t h = number ? number_hash(PyFloat_AS_DOUBLE(key)) : static_cast<uint64_t>(PyObject_Hash(key));
        for (size_t i = h & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (!s.cell) return npos;
            if (s.hash == h && same(s.cell, key)) return s.pos;
        }
    }
    static constexpr size_t npos = static_cast<size_t>(-1);

private:
    struct Slot {
        uint64_t hash = 0;
        PyObject* cell = nullptr;  // borrowed from the index's held cells
        size_t pos = 0;
    };
    static uint64_t number_hash(double d) {
        if (d == 0) d = 0.0;  // -0 equals 0
        uint64_t x;
        std::memcpy(&x, &d, sizeof x);
        x ^= x >> 33;  // a mix of the bits (the low bits pick the slot)
        x *= 0xff51afd7ed558ccdull;
        x ^= x >> 33;
        return x;
    }
    // Cells of one kind only: numbers by value, texts by code points.
    static bool same(PyObject* a, PyObject* b) {
        const bool fa = PyFloat_CheckExact(a), fb = PyFloat_CheckExact(b);
        if (fa || fb) return fa && fb && PyFloat_AS_DOUBLE(a) == PyFloat_AS_DOUBLE(b);
        return a == b || (PyUnicode_GET_LENGTH(a) == PyUnicode_GET_LENGTH(b) && PyUnicode_Compare(a, b) == 0);
    }
    void insert(uint64_t h, PyObject* v, size_t p) {
        for (size_t i = h & mask_;; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (!s.cell) {
                s = Slot{h, v, p};
                return;
            }
            if (s.hash == h && same(s.cell, v)) return;  // the first of equal cells stays
        }
    }
    std::vector<Slot> slots_;
    size_t mask_ = 0;
};

struct RangeIndex {
    py::object range;              // held: its identity cannot pass to another object
    std::vector<PyObject*> cells;  // held references, row by row
    bool floats_only = true;       // every number cell is a plain float
    bool plain_texts = true;       // every text cell is a plain text
    bool flat_list = false;        // the range was a list of cells (no rows)
    bool built = false;            // cells held and sorted (a range seen once is not)
    bool array = false;            // a sealed object array, of this layout
    vcore::ArrayLayout layout;
    PyObject* owner = nullptr;     // the array owning its cells (held through `range`)
    // exact matches, made when the range is first searched (a result range needs none)
    bool exact_built = false;
    ExactTable exact;
    // the next larger or smaller cell: the cells in order, made when first asked for
    bool ordered = false;
    std::vector<std::pair<double, size_t>> numbers;  // (value, position), sorted; NaN left out
    std::vector<std::pair<PyObject*, size_t>> texts; // (text, position), sorted
    ~RangeIndex() {
        for (PyObject* o : cells) Py_DECREF(o);
    }
};

// Walk a nested list in place; `visit(cell)` answers false to stop. No Python code runs.
template <class Visit>
bool walk_cells(PyObject* range, Visit&& visit) {
    return vcore::walk_in_place(range, [&](PyObject* v) { return !visit(v); }) == nullptr;
}

bool unchanged(const RangeIndex& ix, PyObject* range) {
    if (ix.array) {
        vcore::ObjectArray a(range);
        return a.ok && a.view.readonly && ix.layout.same(a);
    }
    const size_t n = ix.cells.size();
    PyObject* const* want = ix.cells.data();
    if (ix.flat_list) {
        // a flat column: one comparison of the item arrays (the held cells are no rows,
        // so equal items are cells too)
        return PyList_CheckExact(range) && static_cast<size_t>(PyList_GET_SIZE(range)) == n &&
               (n == 0 || std::equal(want, want + n, &PyList_GET_ITEM(range, 0)));
    }
    // rows of cells: an item equal to the next held cell is that cell (a held cell is no
    // row), so only the rows themselves are looked into
    if (!vcore::is_row(range)) return false;
    size_t i = 0;
    auto same_run = [&](PyObject* seq) {
        Py_ssize_t len = PyList_Check(seq) ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq);
        PyObject* const* items = PyList_Check(seq) ? &PyList_GET_ITEM(seq, 0) : &PyTuple_GET_ITEM(seq, 0);
        if (i + static_cast<size_t>(len) > n || !std::equal(items, items + len, want + i)) return false;
        i += static_cast<size_t>(len);
        return true;
    };
    Py_ssize_t rows = PyList_Check(range) ? PyList_GET_SIZE(range) : PyTuple_GET_SIZE(range);
    for (Py_ssize_t r = 0; r < rows; ++r) {
        PyObject* x = PyList_Check(range) ? PyList_GET_ITEM(range, r) : PyTuple_GET_ITEM(range, r);
        if (i < n && x == want[i]) {
            ++i;
            continue;
        }
        if (!vcore::is_row(x) || !same_run(x)) return false;
    }
    return i == n;
}

using IndexPtr = std::shared_ptr<RangeIndex>;

std::vector<IndexPtr>& recent() {
    // never freed: the held objects must not be released after the runtime has ended
    static auto* list = new std::vector<IndexPtr>();
    return *list;
}

// Set while a call reads or changes the list of indexes.
bool& inside_index() {
    static bool inside = false;
    return inside;
}

constexpr size_t kRecent = 4;

void build(RangeIndex& ix) {
    PyObject* range = ix.range.ptr();
    if (!vcore::is_row(range)) {
        vcore::ObjectArray a(range);
        if (!a.ok) return;  // not indexable: left unbuilt
        ix.array = true;
        ix.layout = vcore::ArrayLayout(a);
        ix.owner = vcore::sealed_owner(range, a);
        if (!ix.owner) return;  // no longer sealed: left unbuilt
        const Py_ssize_t n = a.size();
        ix.cells.reserve(static_cast<size_t>(n));
        for (Py_ssize_t k = 0; k < n; ++k) {
            PyObject* v = a.at(k);
            Py_INCREF(v);
            ix.cells.push_back(v);
        }
    } else {
        walk_cells(range, [&](PyObject* v) {
            Py_INCREF(v);
            ix.cells.push_back(v);
            return true;
        });
    }
    ix.flat_list = PyList_CheckExact(range) && static_cast<size_t>(PyList_GET_SIZE(range)) == ix.cells.size() &&
                   std::equal(ix.cells.begin(), ix.cells.end(), &PyList_GET_ITEM(range, 0));
    for (size_t p = 0; p < ix.cells.size(); ++p) {
        PyObject* v = ix.cells[p];
        if (PyFloat_CheckExact(v) || PyUnicode_CheckExact(v)) {
            continue;
        } else if (PyUnicode_Check(v)) {
            ix.plain_texts = false;
        } else if (v != Py_None && !PyBool_Check(v) && kind_of(v) == Kind::Number) {
            ix.floats_only = false;
        }
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    ix.built = true;
}

// The cells in order, for the next larger or smaller cell: numbers ascending, texts in
// code-point order, equal cells by position.
void order(RangeIndex& ix) {
    if (ix.ordered) return;
    for (size_t p = 0; p < ix.cells.size(); ++p) {
        PyObject* v = ix.cells[p];
        if (PyFloat_CheckExact(v)) {
            double d = PyFloat_AS_DOUBLE(v);
            if (d == d) ix.numbers.emplace_back(d, p);
        } else if (PyUnicode_CheckExact(v)) {
            ix.texts.emplace_back(v, p);
        }
    }
    std::sort(ix.numbers.begin(), ix.numbers.end());
    std::stable_sort(ix.texts.begin(), ix.texts.end(), [](const auto& a, const auto& b) {
        return PyUnicode_Compare(a.first, b.first) < 0;
    });
    if (PyErr_Occurred()) throw py::error_already_set();
    ix.ordered = true;
}

// The index of `range`. A range seen for the first time is only remembered (a host
// that hands a new array for every call, or a range converted afresh for every call,
// is never indexed: each call pays one scan, about a fifth of what indexing costs);
// seen again, it is indexed, and indexed anew when it has changed. nullptr when there
// is no index (yet). Indexes dropped from the list are moved to `dropped`, released by
// the caller once it is done with the list.
IndexPtr index_of(py::handle range, std::vector<IndexPtr>& dropped) {
    const bool rows = vcore::is_row(range.ptr());
    // an array not seen before, or changed: indexed only when the host sealed it
    auto sealed = [&] {
        vcore::ObjectArray a(range.ptr());
        return vcore::host_array(range.ptr(), a);
    };
    auto& list = recent();
    for (size_t k = 0; k < list.size(); ++k) {
        if (list[k]->range.ptr() != range.ptr()) continue;
        std::rotate(list.begin(), list.begin() + static_cast<long>(k), list.begin() + static_cast<long>(k) + 1);
        IndexPtr ix = list.front();
        // a host array: still read-only, its owner too, with the layout it was indexed in
        if (ix->built && (ix->array ? vcore::unchanged_sealed(range.ptr(), ix->layout, ix->owner)
                                    : rows && unchanged(*ix, range.ptr())))
            return ix;
        if (!rows && !sealed()) return nullptr;
        auto fresh = std::make_shared<RangeIndex>();
        fresh->range = ix->range;
        build(*fresh);
        dropped.push_back(std::move(list.front()));
        list.front() = fresh;
        return fresh;
    }
    if (!rows && !sealed()) return nullptr;
    if (list.size() >= kRecent) {
        dropped.push_back(std::move(list.back()));
        list.pop_back();
    }
    auto ix = std::make_shared<RangeIndex>();
    ix->range = py::reinterpret_borrow<py::object>(range);
    list.insert(list.begin(), std::move(ix));
    return nullptr;
}

// The answer position for `key` in an index: exact match first (the first of equal
// cells), then with mode 1 the first of the least cells above it, with mode -1 the last
// of the greatest cells below it; npos when there is none. `less(a, key)` and
// `equal(a, key)` order an entry's value against the key.
template <class Entries, class Less, class Equal>
size_t search(const Entries& e, int mode, Less less, Equal equal) {
    auto lo = std::partition_point(e.begin(), e.end(), [&](const auto& x) { return less(x.first); });
    if (lo != e.end() && equal(lo->first)) return lo->second;
    if (mode == 1) {
        if (lo == e.end()) return static_cast<size_t>(-1);
        return lo->second;  // entries equal to the key would have matched above
    }
    if (mode == -1 && lo != e.begin()) return std::prev(lo)->second;
    return static_cast<size_t>(-1);
}

// The lookup through a range's index, for a plain float or text key; an empty handle
// when the index cannot answer it the way the scan would.
py::object indexed_lookup(PyObject* const* a) {
    PyObject* key = a[0];
    bool number = PyFloat_CheckExact(key), text = PyUnicode_CheckExact(key);
    if (!(number || text)) return py::object();
    const int mode = equals_number(a[4], 1) ? 1 : (equals_number(a[4], -1) ? -1 : 0);
    equals_number(a[5], 2);  // the search mode is read as the scan reads it
    if (inside_index()) return py::object();  // called again from inside: scan
    // released after the list is left (their finalisers may call xLookup again)
    std::vector<IndexPtr> dropped;
    IndexPtr keys_ix, results_ix;
    {
        inside_index() = true;
        struct Leave {
            ~Leave() { inside_index() = false; }
        } leave;
        keys_ix = index_of(a[1], dropped);
        // both ranges are seen at every call, so both are indexed from the same call on
        results_ix = a[2] == a[1] ? keys_ix : index_of(a[2], dropped);
    }
    if (!keys_ix || !results_ix) return py::object();
    if (number && !keys_ix->floats_only) return py::object();
    if (text && !keys_ix->plain_texts) return py::object();
    RangeIndex& k2 = *keys_ix;
    RangeIndex& results = *results_ix;
    if (k2.cells.size() != results.cells.size()) return vcore::import("xloil").attr("CellError").attr("NA");
    constexpr size_t npos = static_cast<size_t>(-1);
    size_t at = npos;
    if (number && PyFloat_AS_DOUBLE(key) != PyFloat_AS_DOUBLE(key)) return py::reinterpret_borrow<py::object>(a[3]);
    if (!k2.exact_built) {
        k2.exact.build(k2.cells);
        k2.exact_built = true;
    }
    at = k2.exact.find(key);  // exact match first, in every mode: the first equal cell
    if (at != npos) return py::reinterpret_borrow<py::object>(results.cells[at]);
    if (mode == 0) return py::reinterpret_borrow<py::object>(a[3]);
    order(k2);
    if (number) {
        double d = PyFloat_AS_DOUBLE(key);
        at = search(k2.numbers, mode, [d](double x) { return x < d; }, [d](double x) { return x == d; });
    } else {
        bool failed = false;
        auto cmp = [&](PyObject* x) {
            int c = PyUnicode_Compare(x, key);
            if (c == -1 && PyErr_Occurred()) failed = true;
            return c;
        };
        at = search(k2.texts, mode, [&](PyObject* x) { return cmp(x) < 0; }, [&](PyObject* x) { return cmp(x) == 0; });
        if (failed) throw py::error_already_set();
    }
    if (at == static_cast<size_t>(-1)) return py::reinterpret_borrow<py::object>(a[3]);
    return py::reinterpret_borrow<py::object>(results.cells[at]);
}

py::object lookup(vcore::Args& a) {
    Flat keys;
    flat(a[1], keys);
    LazyRange results(a[2]);
    const size_t n = keys.items.size();
    if (static_cast<Py_ssize_t>(n) != results.size) return vcore::import("xloil").attr("CellError").attr("NA");

    // positions in search order: range order, or ascending lookup values for mode 2
    std::vector<size_t> order;
    const bool sorted = equals_number(a[5], 2);
    if (sorted) {
        order.resize(n);
        for (size_t i = 0; i < n; ++i) order[i] = i;
        std::vector<Cell> cells(n);
        for (size_t i = 0; i < n; ++i) cells[i] = {keys.items[i], kind_of(keys.items[i])};
        // ascending: numbers, texts, truth values, other values, empty cells
        std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
            const Cell &cx = cells[x], &cy = cells[y];
            if (cx.kind != cy.kind) return cx.kind < cy.kind;
            bool comparable;
            return compare(cx, cy, comparable) < 0 && comparable;
        });
    }
    auto pos = [&](size_t p) { return sorted ? order[p] : p; };
    auto cell = [&](size_t p) {
        PyObject* v = keys.items[pos(p)];
        return Cell{v, kind_of(v)};
    };

    const Cell key{a[0].ptr(), kind_of(a[0].ptr())};
    const int mode = equals_number(a[4], 1) ? 1 : (equals_number(a[4], -1) ? -1 : 0);

    // exact match first, in every mode: the first equal element
    if (key.kind == Kind::Number && PyFloat_CheckExact(key.v) && !sorted) {
        const double k = PyFloat_AS_DOUBLE(key.v);
        for (size_t p = 0; p < n; ++p) {
            PyObject* v = keys.items[p];
            if (PyFloat_CheckExact(v)) {
                if (PyFloat_AS_DOUBLE(v) == k) return item(results, p);
                continue;
            }
            bool comparable;
            int c = compare(cell(p), key, comparable);
            if (comparable && c == 0) return item(results, p);
        }
    } else if (PyUnicode_CheckExact(key.v) && !sorted) {
        const Py_ssize_t len = PyUnicode_GET_LENGTH(key.v);
        for (size_t p = 0; p < n; ++p) {
            PyObject* v = keys.items[p];
            if (PyUnicode_CheckExact(v)) {  // plain texts are equal only at equal lengths
                if (v == key.v || (PyUnicode_GET_LENGTH(v) == len && PyUnicode_Compare(v, key.v) == 0))
                    return item(results, p);
                continue;
            }
            bool comparable;
            int c = compare(cell(p), key, comparable);
            if (comparable && c == 0) return item(results, p);
        }
    } else {
        for (size_t p = 0; p < n; ++p) {
            bool comparable;
            int c = compare(cell(p), key, comparable);
            if (comparable && c == 0) return item(results, pos(p));
        }
    }
    if (mode == 0) return a[3];

    // next larger (first of the least elements above the key) or next smaller (last of
    // the greatest elements below it); on an ascending range the neighbour of the key
    long best = -1;
    for (size_t p = 0; p < n; ++p) {
        const Cell c = cell(p);
        bool comparable;
        int side = compare(c, key, comparable);
        if (!comparable || side == 0 || side != mode) continue;
        if (best < 0) {
            best = static_cast<long>(p);
            continue;
        }
        int vs = compare(c, cell(static_cast<size_t>(best)), comparable);
        if (!comparable) continue;
        if (mode == 1 ? vs < 0 : vs >= 0) best = static_cast<long>(p);
    }
    if (best < 0) return a[3];
    return item(results, pos(static_cast<size_t>(best)));
}

template <class Find>
py::object answer_of(Find&& find) {
    try {
        return find();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        vcore::print_text(vcore::concat({py::str("Error evaluating XLOOKUP function: "), e.value()}));
        return vcore::import("xloil").attr("CellError").attr("NA");
    }
}

// The answer for one key, the six values given positionally (defaults filled in): the
// usual call (a key and two ranges the host sealed) answers from the index with no
// binding made.
py::object one_key(PyObject* const* values, size_t n) {
    if (py::object hit = indexed_lookup(values)) return hit;
    vcore::Args a;
    a.values.resize(n);
    for (size_t i = 0; i < n; ++i) a.values[i] = py::reinterpret_borrow<py::object>(values[i]);
    return lookup(a);
}

// A value of several cells as rows of lists or tuples (an array as its lists); an empty
// handle for one value (a 0-dimensional array, an empty list: looked up as it is).
py::object cells_of_several(PyObject* v) {
    py::object rows = py::reinterpret_borrow<py::object>(v);
    if (!vcore::is_row(v)) {
        // (a plain key is told at once: this runs for every lookup)
        if (!vcore::has_tolist(v) || !py::hasattr(rows, "ndim")) return py::object();
        py::object ndim = rows.attr("ndim");
        const long dims = PyLong_AsLong(ndim.ptr());
        if (dims == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (dims < 1) return py::object();
        rows = rows.attr("tolist")();
        if (!vcore::is_row(rows.ptr())) return py::object();
    }
    return vcore::count_cells(rows) > 0 ? rows : py::object();
}

// Keys that are a range of several cells, as the spreadsheet's lookup takes an array of
// keys: each cell is looked up (a failure answers #N/A in its own place) and the answers
// keep the keys' rows and columns (a flat list of keys answers a flat list). A key that
// is an error value answers that value. A key not found answers missing_value, which
// must then be one value.
py::object each_key(const py::object& keys, PyObject* const* values, size_t n) {
    std::vector<PyObject*> call(values, values + n);
    py::object one_missing;  // missing_value of one cell, given as a range
    if (py::object missing = cells_of_several(values[3])) {
        if (vcore::count_cells(missing) > 1)
            vcore::raise_reason(PyExc_ValueError,
                                "参数 search_key 是 {} 个单元格，每个找不到的值都要换成参数 missing_value 的一个值，"
                                "而 missing_value 是 {} 个单元格：请把 missing_value 改成一个值（如 \"无\"），"
                                "或只查一个值",
                                {py::int_(vcore::count_cells(keys)), py::int_(vcore::count_cells(missing))});
        one_missing = vcore::cell_at(missing, 0);
        call[3] = one_missing.ptr();
    }
    auto answer = [&](py::handle key) -> py::object {
        if (vcore::is_error_value(key)) return py::reinterpret_borrow<py::object>(key);
        call[0] = key.ptr();  // held by its row's snapshot while it is looked up
        return answer_of([&] { return one_key(call.data(), n); });
    };
    py::tuple rows = vcore::snapshot(keys);
    py::list out;
    for (py::handle item : rows) {
        if (!vcore::is_row(item.ptr())) {
            out.append(answer(item));
            continue;
        }
        py::tuple cells = vcore::snapshot(item);
        py::list row;
        for (py::handle cell : cells) row.append(answer(cell));
        out.append(row);
    }
    return out;
}

}  // namespace

py::object x_lookup(vcore::Args& a) {
    PyObject* const values[] = {a[0].ptr(), a[1].ptr(), a[2].ptr(), a[3].ptr(), a[4].ptr(), a[5].ptr()};
    return x_lookup_raw(values, 6);
}

py::object x_lookup_raw(PyObject* const* values, size_t n) {
    return answer_of([&] {
        if (py::object keys = cells_of_several(values[0])) return each_key(keys, values, n);
        return one_key(values, n);
    });
}

}  // namespace matchcells
