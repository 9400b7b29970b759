// vantorpy.textcells: regular expressions, split and join, validity tests,
// group-by and pivot tables over row records.
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

namespace textcells {
namespace py = pybind11;

// ---- regular expressions (regex.cpp) ----
// The compiled pattern of `regex` (the runtime's re.compile, flags 0), kept in a
// bounded cache for text patterns.
py::object compiled(py::handle regex, int flags = 0);
py::object regexExtract(py::handle text, py::handle regex, py::handle dilimiter);
py::object regexMatch(py::handle text, py::handle regex);
py::object regexReplace(py::handle text, py::handle regex, py::handle replacement);

// ---- split and join (pieces.cpp) ----
py::object split(py::handle text, py::handle delimiter, py::handle split_each_char, py::handle remove_empty_text);
py::object join(py::handle delimiter, py::handle ignore_empty, py::handle texts);

// ---- validity tests (validity.cpp) ----
py::object isURL(py::handle value);
py::object isEmail(py::handle value);
py::object isDate(py::handle value);

// ---- shared helpers for keys and aggregates (keys.cpp) ----
// str(v) as the runtime gives it, as a new reference.
py::object text_form(PyObject* v);
// float(v) as the runtime converts it; false with the conversion's error set.
bool to_double(PyObject* v, double& out);
// The aggregation names group_by and pivot_by accept, for their error texts.
inline constexpr const char* kAggNames = "sum、count、average、max";
// Raise the failed conversion of a summed value again, naming its column and its row
// (0-based record index; the text counts rows below the header from 1).
[[noreturn]] void not_a_number(PyObject* column, PyObject* value, size_t row);
// round(x, 2): half to even on the exact stored value.
double round2(double x);
// The truth value of v; throws on failure.
bool truth(py::handle v);
// record[name] as a new reference: a dict lookup, or the mapping's own item access;
// nullptr with the KeyError (or other error) set when it fails.
PyObject* field(PyObject* record, PyObject* name);

// Distinct keys (tuples of cell values) with the runtime's equality: 1 == 1.0 == True.
class KeyTable {
public:
    explicit KeyTable(size_t width, size_t expected = 16);
    ~KeyTable();
    KeyTable(const KeyTable&) = delete;
    KeyTable& operator=(const KeyTable&) = delete;

    // Id of the key equal to vals[0..width), adding it (first appearance keeps its values).
    uint32_t find_or_add(PyObject* const* vals) { return find_or_add(vals, hash(vals)); }
    // The same with the key's hash already computed by hash().
    uint32_t find_or_add(PyObject* const* vals, Py_hash_t h);
    // Hash of a key: equal keys hash alike (the runtime's element hashes); throws.
    Py_hash_t hash(PyObject* const* vals) const;
    size_t size() const { return count_; }
    size_t width() const { return width_; }
    PyObject* at(size_t key, size_t j) const { return keys_[key * width_ + j]; }
    // Fetching ahead for a key of hash h: the slot where its search starts, and (once that
    // slot is in cache) the key and `extra` of the id found there when its hash is h.
    void prefetch_slot(Py_hash_t h) const { __builtin_prefetch(&slots_[static_cast<size_t>(h) & (slots_.size() - 1)]); }
    int64_t prefetch_key(Py_hash_t h) const {
        const Slot& s = slots_[static_cast<size_t>(h) & (slots_.size() - 1)];
        if (!s.id || s.hash != h) return -1;
        __builtin_prefetch(s.first);
        return static_cast<int64_t>(s.id) - 1;
    }
    // Ids in ascending key order: element by element, numbers (by value) before texts (by
    // code point) before other values before blanks (None, NaN); ties keep first appearance.
    std::vector<uint32_t> sorted() const;

private:
    struct Slot {
        Py_hash_t hash;
        PyObject* first;  // the key's first value, compared without another lookup
        uint32_t id;      // key id + 1, 0 = empty
    };
    void grow();
    size_t width_;
    size_t count_ = 0;
    std::vector<PyObject*> keys_;  // owned references, width_ per key
    std::vector<Slot> slots_;
};

// Aggregation of one cell of a group-by or pivot table.
enum class Op { Sum, Count, Average, Max, Unknown };
struct Acc {
    double sum = 0.0;
    double max = 0.0;
    int64_t count = 0;
    int64_t err = -1;  // input position of the first value that failed
};
// The aggregate as the cell shows it (rounded; a count as a whole number).
py::object finish(const Acc& acc, Op op);

// Comma-separated names, each stripped: the runtime's text split and strip.
py::list names_of(py::handle text);
// The column names of the first record ([] when data is empty).
py::list table_columns(py::handle data);
// ValueError "列 '<name>' 不存在：…" for the first name missing from the columns, naming
// the parameter that gave it (params[i] for names[i]) and the columns there are. Returns
// the names to look records up with: the first record's own key object where it is a
// text equal to the name (dict lookups then match by identity).
std::vector<py::object> check_columns(const py::list& columns, const std::vector<py::object>& names,
                                      const std::vector<const char*>& params);

// The records of `data` without copying a list or tuple. The list may change size while
// a record's value runs code of its own, so every read is checked against its size now.
class Records {
public:
    explicit Records(py::handle data);
    size_t size() const { return static_cast<size_t>(PySequence_Fast_GET_SIZE(seq_.ptr())); }
    // Record r as a new reference; throws when the list no longer has it.
    py::object at(size_t r) const;
    PyObject* const* items() const { return PySequence_Fast_ITEMS(seq_.ptr()); }

private:
    py::object seq_;
};

// Fetch the record `ahead` rows on and the table of the one half as far, so that its
// lookups find them in cache (records of a large list sit far apart in memory).
inline void prefetch_records(const Records& recs, size_t r) {
    const size_t n = recs.size();
    PyObject* const* items = recs.items();
    constexpr size_t kFar = 16, kNear = 8;
    if (r + kFar < n) __builtin_prefetch(items[r + kFar]);
    if (r + kNear < n) {
        PyObject* rec = items[r + kNear];
        if (PyDict_CheckExact(rec)) {
            const char* keys = reinterpret_cast<const char*>(reinterpret_cast<PyDictObject*>(rec)->ma_keys);
            __builtin_prefetch(keys);
            __builtin_prefetch(keys + 64);
            __builtin_prefetch(keys + 128);
            __builtin_prefetch(keys + 192);
        }
    }
}

// Collection of cycles paused while a result of many new lists is built: the lists hold
// only cell values, and every pass of the collector would walk the whole table.
class GcPause {
public:
    GcPause() : was_(PyGC_Disable()) {}
    ~GcPause() {
        if (was_) PyGC_Enable();
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

private:
    int was_;
};

py::object group_by(py::handle data, py::handle group_cols, py::handle agg_cols);
// group_by over a range as the host gives it (a header row, then one row per record): a
// 2-D object array or a list of rows is read in place, without a record per row; any
// other form goes through its row records. Same result and errors as group_by on the
// range's records.
py::object group_by_range(py::handle range, py::handle group_cols, py::handle agg_cols);
py::object pivot_by(py::handle data, py::handle rows, py::handle cols, py::handle value_col, py::handle aggregation);

}  // namespace textcells
