// A range the host sealed (vcore::sealed_owner), read once into typed columns: numbers
// as doubles, texts as one id per distinct text, blanks and error values marked. Every
// later formula over the same range reads the columns, not the cells: a pass over
// doubles and ids instead of a test of each Python object.
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "vcore/cells.hpp"

namespace vcore {
namespace py = pybind11;

class KeptColumn {
public:
    // Number: a plain float, a plain int within the doubles' exact range, or a truth
    // value (each as the double it compares as); Blank: an empty cell (None).
    enum Tag : uint8_t { Number, Blank, Text, Error };

    // The kept column of `range` (a sealed host array of one or two dimensions, read
    // row by row), built when first asked for; nullptr for any other range, for a range
    // holding a cell of another kind (a date object, a text of a subclass). The list of
    // kept columns changes while no Python code runs; a column dropped from it is
    // released after the change (a finaliser run then may call in again). The column
    // answered is held by the caller: a later call that drops it leaves it whole.
    // `error_type` is the class of the host's error values (nullptr: none).
    static std::shared_ptr<const KeptColumn> of(PyObject* range, PyTypeObject* error_type);

    size_t size() const { return tag.size(); }
    // The id of a plain text among the column's texts, or -1 when no cell holds it.
    int32_t text_id(PyObject* text) const;
    // The cell at position i (borrowed: the owner holds it and cannot change it).
    PyObject* cell(size_t i) const;

    // The positions of the cells holding text `id` (-1: none), in order, as `first` and
    // `count`; grouped for every text of the column on the first call. False when the
    // column is too long for the grouping (positions are kept in 32 bits).
    bool positions_of_text(int32_t id, const uint32_t*& first, size_t& count) const;

    std::vector<uint8_t> tag;
    std::vector<double> number;  // the value of a Number cell, 0 otherwise
    std::vector<int32_t> text;   // the id of a Text cell, -1 otherwise
    int32_t empty_text = -1;     // the id of the empty text, if a cell holds it

    ~KeptColumn();

private:
    PyObject* owner_ = nullptr;  // held: the sealed array owning the cells
    ArrayLayout layout_;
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
};

}  // namespace vcore
