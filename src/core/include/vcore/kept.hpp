// Ranges the host sealed (vcore::sealed_owner), read once: what a formula works out from
// a sealed range's cells (its typed columns, its cells' texts) is kept for the latest
// ranges used, and every later formula over the same unchanged range reads that instead
// of the cells: a pass over doubles and ids, or less, instead of a test of each Python
// object.
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "vcore/cells.hpp"

namespace vcore {
namespace py = pybind11;

// What is kept of one sealed range: it holds the array owning the cells, so its cells
// can be read back (they cannot change while the owner stays sealed).
class KeptRange {
public:
    KeptRange() = default;
    KeptRange(const KeptRange&) = delete;
    KeptRange& operator=(const KeptRange&) = delete;
    virtual ~KeptRange();
    // The number of cells, and the cell at position i, row by row (borrowed: the owner
    // holds it and cannot change it).
    size_t cells() const;
    PyObject* cell(size_t i) const;

private:
    friend class KeptList;
    PyObject* owner_ = nullptr;  // held: the sealed array owning the cells
    ArrayLayout layout_;
};

// The latest sealed ranges one kind of work was kept for (the latest used first).
class KeptList {
public:
    explicit KeptList(size_t most) : most_(most) {}
    // The work kept for `range` when it is a sealed host array: found (and made the
    // latest used), else made now by make(cells) (an ObjectArray of the range; it gives
    // a std::shared_ptr of a KeptRange, or nullptr to keep nothing) and kept. nullptr for
    // any other range. make() may run Python code (which may call in again); what it
    // gives is kept (and answered) only when the range is still sealed after it. The list changes while
    // no Python code runs; work dropped from it is released after the change (a finaliser
    // run then may call in again); the work answered is held by the caller.
    template <class Make>
    std::shared_ptr<KeptRange> of(PyObject* range, Make&& make) {
        if (auto found = find_at_a_glance(range)) return found;
        ObjectArray a(range);
        if (!a.ok || !a.view.readonly) return nullptr;
        PyObject* owner = sealed_owner(range, a);
        if (!owner) return nullptr;
        if (auto found = find(owner, a)) return found;
        std::shared_ptr<KeptRange> made = make(static_cast<const ObjectArray&>(a));
        return made && keep(made, owner, a) ? made : nullptr;
    }

private:
    // The work kept for `range` when it is, read from the array's fields alone (no buffer
    // asked for), a view of an owner kept here with the same cells, all still read-only:
    // what every later call over an unchanged range finds.
    std::shared_ptr<KeptRange> find_at_a_glance(PyObject* range);
    std::shared_ptr<KeptRange> find(PyObject* owner, const ObjectArray& a);
    bool keep(const std::shared_ptr<KeptRange>& made, PyObject* owner, const ObjectArray& a);
    size_t most_;
    // never freed: the held arrays must not be released after the runtime has ended
    std::vector<std::shared_ptr<KeptRange>>* list_ = new std::vector<std::shared_ptr<KeptRange>>();
};

class KeptColumn : public KeptRange {
public:
    // Number: a plain float, a plain int within the doubles' exact range, or a truth
    // value (each as the double it compares as); Blank: an empty cell (None).
    enum Tag : uint8_t { Number, Blank, Text, Error };

    // The kept column of `range` (a sealed host array of one or two dimensions, read
    // row by row), built when first asked for; nullptr for any other range, for a range
    // holding a cell of another kind (a date object, a text of a subclass). The column
    // answered is held by the caller: a later call that drops it leaves it whole.
    // `error_type` is the class of the host's error values (nullptr: none).
    static std::shared_ptr<const KeptColumn> of(PyObject* range, PyTypeObject* error_type);

    size_t size() const { return tag.size(); }
    // The id of a plain text among the column's texts, or -1 when no cell holds it.
    int32_t text_id(PyObject* text) const;

    // The positions of the cells holding text `id` (-1: none), in order, as `first` and
    // `count`; grouped for every text of the column on the first call. False when the
    // column is too long for the grouping (positions are kept in 32 bits).
    bool positions_of_text(int32_t id, const uint32_t*& first, size_t& count) const;

    std::vector<uint8_t> tag;
    std::vector<double> number;  // the value of a Number cell, 0 otherwise
    std::vector<int32_t> text;   // the id of a Text cell, -1 otherwise
    int32_t empty_text = -1;     // the id of the empty text, if a cell holds it

    // This column's cells at the positions where column `by` holds its text `id`, in
    // order, side by side: a formula that reads only those positions reads a short run
    // instead of the whole column (which other formulas' work may have pushed out of the
    // processor's caches between two calls). Made when first asked for and kept for the
    // latest few (column, text) pairs, together no more cells than the column holds;
    // nullptr when `by` is not of this column's size or the group is too large to be
    // worth it (more than half the column). The gathered cells answered are held by
    // the caller.
    struct Gathered {
        std::vector<uint8_t> tag;
        std::vector<double> number;
        std::vector<int32_t> text;
        // The Number cells (NaN left out) as (value, position) in ascending order, equal
        // values by position; `pos` gives the positions the cells were gathered at (the
        // same at every call). Made when first asked for.
        const std::vector<std::pair<double, uint32_t>>& by_value(const uint32_t* pos) const;

    private:
        mutable std::vector<std::pair<double, uint32_t>> by_value_;
        mutable bool by_value_made_ = false;
    };
    std::shared_ptr<const Gathered> gathered_at(const std::shared_ptr<const KeptColumn>& by, int32_t id) const;

    ~KeptColumn() override;

private:
    static std::shared_ptr<KeptColumn> read(const ObjectArray& a, PyTypeObject* error_type);
    bool usable_ = false;
    struct Slot {
        uint64_t hash;
        PyObject* text;  // held (one of the owner's cells)
        int32_t id;
    };
    std::vector<Slot> slots_;
    size_t mask_ = 0;
    int32_t texts_ = 0;                        // distinct texts
    mutable std::vector<uint32_t> by_text_;     // positions, grouped by text id
    mutable std::vector<uint32_t> text_start_;  // where each id's group starts (texts_ + 1)
    struct GatherEntry {
        std::weak_ptr<const KeptColumn> by;  // not held: a column dropped leaves its entries unused
        const KeptColumn* by_at;
        int32_t id;
        std::shared_ptr<const Gathered> cells;
    };
    mutable std::vector<GatherEntry> gathered_;  // the latest used first
};

}  // namespace vcore
