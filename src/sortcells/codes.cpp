// Row identity through dense value codes. Every cell gets a 64-bit key such that two cells
// have the same key exactly when the runtime's tuple comparison finds them equal: numbers
// by value (1 == 1.0 == True), texts by content, empty cells all alike, and NaN equal only
// to the very same object. Columns are then numbered by radix-sorting their keys, and the
// columns' numbers are combined pairwise the same way, so grouping a million rows is a few
// sequential passes instead of a million probes into a large hash table.
#include <cstring>

#include "radix.hpp"
#include "sortcells.hpp"

namespace sortcells {
namespace {

// Keys of values that are not numbers live among the NaN bit patterns, which no number
// key uses (NaN cells are keyed by identity, never by their bits).
constexpr uint64_t kTagged = 0x7FF8000000000000ULL;
constexpr uint64_t kNoneKey = kTagged | (1ULL << 48);
constexpr uint64_t kNaNTag = kTagged | (2ULL << 48);
constexpr uint64_t kTextTag = kTagged | (3ULL << 48);

inline uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDULL;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ULL;
    x ^= x >> 33;
    return x;
}

// Distinct texts (or NaN objects) of one column, numbered in first-seen order.
class ObjectCodes {
public:
    explicit ObjectCodes(bool by_content) : by_content_(by_content), slots_(64) {}
    uint64_t size() const { return count_; }
    uint64_t code(PyObject* o, uint64_t hash) {
        if ((count_ + 1) * 2 > slots_.size()) grow();
        size_t mask = slots_.size() - 1;
        size_t j = hash & mask;
        while (slots_[j].obj) {
            if (slots_[j].hash == hash && same(slots_[j].obj, o)) return slots_[j].code;
            j = (j + 1) & mask;
        }
        slots_[j] = Slot{hash, o, count_};
        return count_++;
    }

private:
    struct Slot {
        uint64_t hash = 0;
        PyObject* obj = nullptr;
        uint64_t code = 0;
    };
    bool same(PyObject* a, PyObject* b) const {
        if (a == b) return true;
        if (!by_content_) return false;
        return PyUnicode_GET_LENGTH(a) == PyUnicode_GET_LENGTH(b) && PyUnicode_Compare(a, b) == 0;
    }
    void grow() {
        std::vector<Slot> slots(slots_.size() * 2);
        size_t mask = slots.size() - 1;
        for (const Slot& s : slots_) {
            if (!s.obj) continue;
            size_t j = s.hash & mask;
            while (slots[j].obj) j = (j + 1) & mask;
            slots[j] = s;
        }
        slots_.swap(slots);
    }
    bool by_content_;
    std::vector<Slot> slots_;
    uint64_t count_ = 0;
};

// Key of one cell; false for a cell that only the runtime's own == can compare.
inline bool key_of(PyObject* o, uint64_t& key, ObjectCodes& texts, ObjectCodes& nans) {
    if (o == Py_None) {
        key = kNoneKey;
        return true;
    }
    double d;
    if (PyFloat_Check(o)) {
        d = PyFloat_AS_DOUBLE(o);
        if (d != d) {
            key = kNaNTag | nans.code(o, mix(reinterpret_cast<uintptr_t>(o)));
            return true;
        }
    } else if (PyBool_Check(o)) {
        d = o == Py_True ? 1.0 : 0.0;
    } else if (PyLong_CheckExact(o)) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow || x > (1LL << 53) || x < -(1LL << 53)) {
            PyErr_Clear();
            return false;
        }
        d = static_cast<double>(x);
    } else if (PyUnicode_CheckExact(o)) {
        Py_hash_t h = PyObject_Hash(o);
        if (h == -1) {
            PyErr_Clear();
            return false;
        }
        key = kTextTag | texts.code(o, mix(static_cast<uint64_t>(h)));
        return true;
    } else {
        return false;
    }
    if (d == 0.0) d = 0.0;  // -0.0 == 0.0
    std::memcpy(&key, &d, sizeof d);
    return true;
}

struct Scratch {
    std::vector<Pair> pairs, tmp;
    std::vector<Pair32> pairs32, tmp32;
};

template <class P>
uint32_t number_runs(std::vector<P>& pairs, std::vector<uint32_t>& codes) {
    const size_t n = pairs.size();
    codes.resize(n);
    uint32_t id = 0;
    for (size_t j = 0; j < n; ++j) {
        if (j && pairs[j].k != pairs[j - 1].k) ++id;
        codes[pairs[j].i] = id;
    }
    return n ? id + 1 : 0;
}

// Dense numbers for the keys: equal keys, equal numbers; `codes` gets one per key.
// When the bits in which the keys differ span at most 32 positions, only those bits are
// sorted, as 32-bit keys (half the memory traffic).
uint32_t dense(const std::vector<uint64_t>& keys, std::vector<uint32_t>& codes, Scratch& s) {
    const size_t n = keys.size();
    if (n == 0) return 0;
    uint64_t diff = 0;
    for (uint64_t k : keys) diff |= k ^ keys[0];
    if (diff == 0) {
        codes.assign(n, 0);
        return 1;
    }
    const int lo = __builtin_ctzll(diff), hi = 63 - __builtin_clzll(diff);
    if (hi - lo < 32) {
        s.pairs32.resize(n);
        for (size_t r = 0; r < n; ++r)
            s.pairs32[r] = Pair32{static_cast<uint32_t>(keys[r] >> lo), static_cast<uint32_t>(r)};
        radix_sort(s.pairs32, s.tmp32);
        return number_runs(s.pairs32, codes);
    }
    s.pairs.resize(n);
    for (size_t r = 0; r < n; ++r) s.pairs[r] = Pair{keys[r], static_cast<uint32_t>(r)};
    radix_sort(s.pairs, s.tmp);
    return number_runs(s.pairs, codes);
}

}  // namespace

bool group_rows_by_codes(const Grid& g, std::vector<uint32_t>& group, uint32_t& groups) {
    const size_t rows = g.rows, cols = g.cols;
    group.assign(rows, 0);
    groups = 0;
    if (rows == 0) return true;
    if (cols == 0) {  // every row is the empty tuple
        groups = 1;
        return true;
    }
    std::vector<uint64_t> keys(rows);
    std::vector<uint32_t> current, column;
    uint32_t count = 0;
    Scratch scratch;
    for (size_t c = 0; c < cols; ++c) {
        ObjectCodes texts(true), nans(false);
        bool numbers = false;
        for (size_t r = 0; r < rows; ++r) {
            if (!key_of(g.at(r, c), keys[r], texts, nans)) return false;
            numbers |= (keys[r] & kTagged) != kTagged;
        }
        std::vector<uint32_t>& out = c == 0 ? current : column;
        uint32_t n;
        if (numbers) {
            n = dense(keys, out, scratch);
        } else {
            // Texts, NaN and empty cells only: their codes are dense already.
            const uint64_t t = texts.size(), m = nans.size();
            bool none = false;
            out.resize(rows);
            for (size_t r = 0; r < rows; ++r) {
                uint64_t k = keys[r];
                uint64_t id = k & 0xFFFFFFFFFFFFULL;
                none |= k == kNoneKey;
                out[r] = static_cast<uint32_t>(k == kNoneKey ? t + m : (k & ~0xFFFFFFFFFFFFULL) == kNaNTag ? t + id : id);
            }
            n = static_cast<uint32_t>(t + m + (none ? 1 : 0));  // exactly the distinct values
        }
        if (c == 0) {
            count = n;
            if (count == rows) break;  // all rows differ already: later columns cannot join them
            continue;
        }
        if (count == 1) {
            current.swap(column);
            count = n;
        } else if (n > 1) {
            // one number per (current, column) pair
            const uint64_t width = n;
            for (size_t r = 0; r < rows; ++r) keys[r] = static_cast<uint64_t>(current[r]) * width + column[r];
            count = dense(keys, current, scratch);
        }
        if (count == rows) break;
    }
    // Renumber in first-seen order.
    std::vector<uint32_t> renumber(count, UINT32_MAX);
    for (size_t r = 0; r < rows; ++r) {
        uint32_t& id = renumber[current[r]];
        if (id == UINT32_MAX) id = groups++;
        group[r] = id;
    }
    return true;
}

}  // namespace sortcells
