// Row identity through dense value codes: each column's cells are numbered by distinct
// value (under the runtime's equality: 1 == 1.0 == True, texts by content, an empty cell
// equal to every other, NaN equal only to the very same object, as tuples compare), then
// rows are grouped by their code rows without touching the cell objects again.
#include <cstring>

#include "sortcells.hpp"

namespace sortcells {
namespace {

enum : uint8_t { kEmpty = 0, kNone, kNumber, kNaN, kText };

inline uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDULL;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ULL;
    x ^= x >> 33;
    return x;
}

struct Value {
    uint8_t kind = kEmpty;
    uint64_t payload = 0;  // double bits, or the object's address for NaN
    PyObject* text = nullptr;
    uint64_t hash = 0;
};

// False for a cell that only the runtime's own == can compare.
inline bool value_of(PyObject* o, Value& v) {
    v = Value{};
    if (o == Py_None) {
        v.kind = kNone;
        v.hash = 0x9E3779B97F4A7C15ULL;
        return true;
    }
    double d;
    if (PyFloat_Check(o)) {
        d = PyFloat_AS_DOUBLE(o);
        if (d != d) {
            v.kind = kNaN;
            v.payload = reinterpret_cast<uintptr_t>(o);
            v.hash = mix(v.payload ^ 0x5555);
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
        v.kind = kText;
        v.text = o;
        v.hash = mix(static_cast<uint64_t>(h));
        return true;
    } else {
        return false;
    }
    if (d == 0.0) d = 0.0;
    v.kind = kNumber;
    std::memcpy(&v.payload, &d, sizeof d);
    v.hash = mix(v.payload);
    return true;
}

inline bool same_value(const Value& a, const Value& b) {
    if (a.kind != b.kind) return false;
    if (a.kind == kText)
        return a.text == b.text || (PyUnicode_GET_LENGTH(a.text) == PyUnicode_GET_LENGTH(b.text) &&
                                    PyUnicode_Compare(a.text, b.text) == 0);
    return a.payload == b.payload;
}

// Distinct values of one column, numbered in first-seen order.
class ValueCodes {
public:
    ValueCodes() : slots_(64) {}
    uint32_t code(const Value& v) {
        if ((count_ + 1) * 2 > slots_.size()) grow();
        size_t mask = slots_.size() - 1;
        size_t j = v.hash & mask;
        while (slots_[j].value.kind != kEmpty) {
            if (slots_[j].value.hash == v.hash && same_value(slots_[j].value, v)) return slots_[j].code;
            j = (j + 1) & mask;
        }
        slots_[j] = Slot{v, count_};
        return count_++;
    }

private:
    struct Slot {
        Value value;
        uint32_t code = 0;
    };
    void grow() {
        std::vector<Slot> slots(slots_.size() * 2);
        size_t mask = slots.size() - 1;
        for (const Slot& s : slots_) {
            if (s.value.kind == kEmpty) continue;
            size_t j = s.value.hash & mask;
            while (slots[j].value.kind != kEmpty) j = (j + 1) & mask;
            slots[j] = s;
        }
        slots_.swap(slots);
    }
    std::vector<Slot> slots_;
    uint32_t count_ = 0;
};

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
    std::vector<uint32_t> codes(rows * cols);
    for (size_t c = 0; c < cols; ++c) {
        ValueCodes vc;
        Value v;
        for (size_t r = 0; r < rows; ++r) {
            if (!value_of(g.at(r, c), v)) return false;
            codes[r * cols + c] = vc.code(v);
        }
    }
    if (cols == 1) {  // codes are already numbered in first-seen order
        for (size_t r = 0; r < rows; ++r) {
            group[r] = codes[r];
            groups = std::max(groups, codes[r] + 1);
        }
        return true;
    }
    struct Slot {
        uint64_t hash;
        uint32_t row;  // row + 1, 0 = empty
        uint32_t group;
    };
    size_t cap = 16;
    while (cap < rows * 2) cap <<= 1;
    std::vector<Slot> slots(cap, Slot{0, 0, 0});
    const size_t mask = cap - 1;
    const size_t bytes = cols * sizeof(uint32_t);
    for (size_t r = 0; r < rows; ++r) {
        const uint32_t* row = &codes[r * cols];
        uint64_t h = 0x243F6A8885A308D3ULL;
        for (size_t c = 0; c < cols; ++c) h = mix(h ^ row[c]);
        size_t j = h & mask;
        while (slots[j].row) {
            if (slots[j].hash == h && std::memcmp(&codes[(slots[j].row - 1) * cols], row, bytes) == 0) break;
            j = (j + 1) & mask;
        }
        if (!slots[j].row) slots[j] = Slot{h, static_cast<uint32_t>(r + 1), groups++};
        group[r] = slots[j].group;
    }
    return true;
}

}  // namespace sortcells
