#include "vcore/kept.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vcore {

KeptRange::~KeptRange() { Py_XDECREF(owner_); }

size_t KeptRange::cells() const {
    return static_cast<size_t>(layout_.ndim == 2 ? layout_.shape[0] * layout_.shape[1] : layout_.shape[0]);
}

PyObject* KeptRange::cell(size_t i) const {
    const char* p = static_cast<const char*>(layout_.buf);
    if (layout_.ndim == 2) {
        const size_t w = static_cast<size_t>(layout_.shape[1]);
        p += static_cast<Py_ssize_t>(i / w) * layout_.strides[0] + static_cast<Py_ssize_t>(i % w) * layout_.strides[1];
    } else {
        p += static_cast<Py_ssize_t>(i) * layout_.strides[0];
    }
    PyObject* v;
    std::memcpy(&v, p, sizeof v);
    return v ? v : Py_None;
}

std::shared_ptr<KeptRange> KeptList::find_at_a_glance(PyObject* range) {
    // numpy's own array type, told by its name first: no import for any other range
    if (std::strcmp(Py_TYPE(range)->tp_name, "numpy.ndarray") != 0) return nullptr;
    auto& api = py::detail::npy_api::get();
    if (Py_TYPE(range) != api.PyArray_Type_) return nullptr;
    const auto* a = py::detail::array_proxy(range);
    if (py::detail::array_descriptor_proxy(a->descr)->type_num != api.NPY_OBJECT_) return nullptr;
    // a kept owner is held by its entry, so it is still the sealed array it was
    PyObject* owner = a->base ? a->base : range;
    auto& list = *list_;
    for (size_t k = 0; k < list.size(); ++k) {
        if (list[k]->owner_ != owner || !unchanged_sealed(range, list[k]->layout_, owner)) continue;
        std::rotate(list.begin(), list.begin() + static_cast<long>(k), list.begin() + static_cast<long>(k) + 1);
        return list.front();
    }
    return nullptr;
}

std::shared_ptr<KeptRange> KeptList::find(PyObject* owner, const ObjectArray& a) {
    auto& list = *list_;
    for (size_t k = 0; k < list.size(); ++k) {
        if (list[k]->owner_ != owner || !list[k]->layout_.same(a)) continue;
        std::rotate(list.begin(), list.begin() + static_cast<long>(k), list.begin() + static_cast<long>(k) + 1);
        return list.front();
    }
    return nullptr;
}

bool KeptList::keep(const std::shared_ptr<KeptRange>& made, PyObject* owner, const ObjectArray& a) {
    // the work was done from the cells as they are while the owner stays sealed: code
    // run meanwhile that turned its writing on leaves nothing kept
    if (!still_sealed(owner) || made->owner_) return false;
    Py_INCREF(owner);
    made->owner_ = owner;
    made->layout_ = ArrayLayout(a);
    auto& list = *list_;
    // the list changes while no Python code runs; what is dropped (the oldest, or what a
    // call made meanwhile kept for the same range) is released after
    std::vector<std::shared_ptr<KeptRange>> dropped;
    for (size_t k = list.size(); k-- > 0;) {
        if (list[k]->owner_ != owner || !list[k]->layout_.same(a)) continue;
        dropped.push_back(std::move(list[k]));
        list.erase(list.begin() + static_cast<long>(k));
    }
    if (list.size() >= most_) {
        dropped.push_back(std::move(list.back()));
        list.pop_back();
    }
    list.insert(list.begin(), made);
    dropped.clear();
    return true;
}

KeptColumn::~KeptColumn() {
    for (const Slot& s : slots_) Py_XDECREF(s.text);
}

int32_t KeptColumn::text_id(PyObject* text) const {
    if (slots_.empty() || !PyUnicode_CheckExact(text)) return -1;
    const uint64_t h = static_cast<uint64_t>(PyObject_Hash(text));  // a plain text: cannot fail
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
        const Slot& s = slots_[i];
        if (!s.text) return -1;
        if (s.hash == h && (s.text == text || (PyUnicode_GET_LENGTH(s.text) == PyUnicode_GET_LENGTH(text) &&
                                               PyUnicode_Compare(s.text, text) == 0)))
            return s.id;
    }
}

bool KeptColumn::positions_of_text(int32_t id, const uint32_t*& first, size_t& count) const {
    first = nullptr;
    count = 0;
    if (tag.size() >= UINT32_MAX) return false;
    if (id < 0 || id >= texts_) return true;
    if (text_start_.empty()) {  // a counting sort: each group keeps the column's order
        std::vector<uint32_t> start(static_cast<size_t>(texts_) + 1, 0);
        for (size_t i = 0; i < tag.size(); ++i)
            if (tag[i] == Text) ++start[static_cast<size_t>(text[i]) + 1];
        for (size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
        std::vector<uint32_t> at(start.begin(), start.end() - 1);
        by_text_.resize(start.back());
        for (size_t i = 0; i < tag.size(); ++i)
            if (tag[i] == Text) by_text_[at[static_cast<size_t>(text[i])]++] = static_cast<uint32_t>(i);
        text_start_ = std::move(start);
    }
    const size_t k = static_cast<size_t>(id);
    first = by_text_.data() + text_start_[k];
    count = text_start_[k + 1] - text_start_[k];
    return true;
}

const std::vector<std::pair<double, uint32_t>>& KeptColumn::Gathered::by_value(const uint32_t* pos) const {
    if (!by_value_made_) {
        for (size_t j = 0; j < tag.size(); ++j)
            if (tag[j] == Number && number[j] == number[j]) by_value_.emplace_back(number[j], pos[j]);
        std::sort(by_value_.begin(), by_value_.end());
        by_value_made_ = true;
    }
    return by_value_;
}

std::shared_ptr<const KeptColumn::Gathered> KeptColumn::gathered_at(const std::shared_ptr<const KeptColumn>& by,
                                                                    int32_t id) const {
    constexpr size_t kKept = 8;  // (column, text) pairs kept at the most
    if (!by || by->size() != size()) return nullptr;
    for (size_t k = 0; k < gathered_.size(); ++k) {
        GatherEntry& e = gathered_[k];
        if (e.by_at != by.get() || e.id != id || e.by.lock() != by) continue;
        std::rotate(gathered_.begin(), gathered_.begin() + static_cast<long>(k),
                    gathered_.begin() + static_cast<long>(k) + 1);
        return gathered_.front().cells;
    }
    const uint32_t* pos;
    size_t count;
    // a group of more than half the column is read in place as well as gathered
    if (!by->positions_of_text(id, pos, count) || count * 2 > size()) return nullptr;
    auto g = std::make_shared<Gathered>();
    g->tag.resize(count);
    g->number.resize(count);
    g->text.resize(count);
    for (size_t j = 0; j < count; ++j) {
        g->tag[j] = tag[pos[j]];
        g->number[j] = number[pos[j]];
        g->text[j] = text[pos[j]];
    }
    // entries whose column is gone are dropped first, then the least recently used, so
    // that the cells kept side by side come to no more than the column's own
    gathered_.erase(std::remove_if(gathered_.begin(), gathered_.end(),
                                   [](const GatherEntry& e) { return e.by.expired(); }),
                    gathered_.end());
    size_t held = count;
    for (const GatherEntry& e : gathered_) held += e.cells->tag.size();
    while (!gathered_.empty() && (gathered_.size() >= kKept || held > size())) {
        held -= gathered_.back().cells->tag.size();
        gathered_.pop_back();
    }
    gathered_.insert(gathered_.begin(), GatherEntry{by, by.get(), id, g});
    return g;
}

std::shared_ptr<const KeptColumn> KeptColumn::of(PyObject* range, PyTypeObject* error_type) {
    static KeptList list(16);  // ranges kept at the most (the latest used)
    auto kept = std::static_pointer_cast<KeptColumn>(list.of(range, [&](const ObjectArray& a) {
        return std::static_pointer_cast<KeptRange>(read(a, error_type));
    }));
    return kept && kept->usable_ ? kept : nullptr;
}

// Reading the cells runs no Python code (a plain text's hash cannot fail).
std::shared_ptr<KeptColumn> KeptColumn::read(const ObjectArray& a, PyTypeObject* error_type) {
    auto c = std::make_shared<KeptColumn>();
    const size_t n = static_cast<size_t>(a.size());
    c->usable_ = true;
    c->tag.resize(n);
    c->number.assign(n, 0.0);
    c->text.assign(n, -1);
    // the table of distinct texts, grown as they come: at most half of it used (a column
    // of few texts in many cells keeps a table of a few slots)
    c->slots_.assign(16, Slot{0, nullptr, 0});
    c->mask_ = 15;
    int32_t next = 0;
    auto grow = [&c] {
        std::vector<Slot> old(c->slots_.size() * 2, Slot{0, nullptr, 0});
        old.swap(c->slots_);
        c->mask_ = c->slots_.size() - 1;
        for (const Slot& s : old)
            for (size_t k = s.hash & c->mask_; s.text; k = (k + 1) & c->mask_)
                if (!c->slots_[k].text) {
                    c->slots_[k] = s;
                    break;
                }
    };
    auto id_of = [&](PyObject* v) -> int32_t {  // a plain text's id, given at its first cell
        const uint64_t h = static_cast<uint64_t>(PyObject_Hash(v));
        for (size_t s = h & c->mask_;; s = (s + 1) & c->mask_) {
            Slot& slot = c->slots_[s];
            if (!slot.text) {
                Py_INCREF(v);  // held: the texts are compared with later criteria
                slot = Slot{h, v, next};
                if (PyUnicode_GET_LENGTH(v) == 0) c->empty_text = next;
                const int32_t id = next++;
                if (static_cast<size_t>(next) * 2 > c->slots_.size()) grow();
                return id;
            }
            if (slot.hash == h && (slot.text == v || (PyUnicode_GET_LENGTH(slot.text) == PyUnicode_GET_LENGTH(v) &&
                                                      PyUnicode_Compare(slot.text, v) == 0)))
                return slot.id;
        }
    };
    // the cells' objects lie anywhere in memory: each is asked for a few cells ahead, so
    // that the waits on them overlap; each is read once
    constexpr size_t kAhead = 16;
    for (size_t i = 0; i < n && c->usable_; ++i) {
        if (i + kAhead < n) __builtin_prefetch(a.at(static_cast<Py_ssize_t>(i + kAhead)));
        PyObject* v = a.at(static_cast<Py_ssize_t>(i));
        if (PyFloat_CheckExact(v)) {
            c->tag[i] = Number;
            c->number[i] = PyFloat_AS_DOUBLE(v);
        } else if (v == Py_None) {
            c->tag[i] = Blank;
        } else if (PyUnicode_CheckExact(v)) {
            c->tag[i] = Text;
            c->text[i] = id_of(v);
        } else if (PyBool_Check(v)) {
            c->tag[i] = Number;
            c->number[i] = v == Py_True ? 1.0 : 0.0;
        } else if (PyLong_CheckExact(v)) {
            int overflow = 0;
            long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
            if (overflow || x > (1LL << 53) || x < -(1LL << 53)) {
                PyErr_Clear();
                c->usable_ = false;
            }
            c->tag[i] = Number;
            c->number[i] = static_cast<double>(x);
        } else if (error_type && Py_TYPE(v) == error_type) {
            c->tag[i] = Error;
        } else {
            c->usable_ = false;  // another kind of cell: formulas read the cells themselves
        }
    }
    c->texts_ = next;
    if (!c->usable_) {
        // nothing kept but the verdict: the range is not read again while it is unchanged
        // (a text's release runs no Python code)
        std::vector<uint8_t>().swap(c->tag);
        std::vector<double>().swap(c->number);
        std::vector<int32_t>().swap(c->text);
        for (const Slot& s : c->slots_) Py_XDECREF(s.text);
        std::vector<Slot>().swap(c->slots_);
        c->texts_ = 0;
        c->empty_text = -1;
    }
    return c;
}

}  // namespace vcore
