// group_by: one row per distinct key, one aggregate per requested column.
//
// One pass over the records finds each record's group in a hash table of key tuples and
// feeds its values into per-group accumulators. A value that fails (a missing column, a
// value that is no number) only marks its accumulator with the record's position; the
// error is raised again from that record when the group's row is built, so the first
// failure in key order is the one reported.
#include "textcells.hpp"
#include "vcore/func.hpp"
#include "vcore/runtime.hpp"
#include "vcore/text.hpp"
#include "vcore/cells.hpp"
#include "vcore/convert.hpp"
#include "vcore/reasons.hpp"

#include <cstring>
#include <memory>

namespace textcells {

namespace {

Op op_of(PyObject* name) {
    if (PyUnicode_Check(name)) {
        if (PyUnicode_CompareWithASCIIString(name, "sum") == 0) return Op::Sum;
        if (PyUnicode_CompareWithASCIIString(name, "count") == 0) return Op::Count;
        if (PyUnicode_CompareWithASCIIString(name, "average") == 0) return Op::Average;
        if (PyUnicode_CompareWithASCIIString(name, "max") == 0) return Op::Max;
    }
    return Op::Unknown;
}

// A group-by request: key columns, then the aggregation entries (column -> operation,
// first place, last operation).
struct Plan {
    py::list groups;
    std::vector<py::object> agg_names, agg_ops;
    std::vector<Op> ops;
    std::vector<py::object> names;  // key columns, then aggregated columns
    std::vector<const char*> params;  // the parameter that gave each name
};

Plan plan_of(py::handle group_cols, py::handle agg_cols) {
    Plan p;
    p.groups = names_of(group_cols);
    py::dict agg;
    py::object pieces = agg_cols.attr("split")(",");
    for (py::handle piece : pieces) {
        py::list parts(piece.attr("split")(":"));
        size_t got = parts.size();
        if (got != 2) {
            PyErr_Format(PyExc_ValueError, "%s%s%s%R %s", "汇总列写作 列名:方式（方式为 ", kAggNames,
                         "），多个用逗号分隔；", piece.ptr(), got < 2 ? "缺少 “:方式”" : "多了一个冒号");
            throw py::error_already_set();
        }
        agg[parts[0].attr("strip")()] = parts[1].attr("strip")();
    }
    for (py::handle g : p.groups) p.names.push_back(py::reinterpret_borrow<py::object>(g));
    for (auto item : agg) {
        p.agg_names.push_back(py::reinterpret_borrow<py::object>(item.first));
        p.agg_ops.push_back(py::reinterpret_borrow<py::object>(item.second));
        p.ops.push_back(op_of(item.second.ptr()));
    }
    p.params.assign(p.names.size(), "group_cols");
    p.names.insert(p.names.end(), p.agg_names.begin(), p.agg_names.end());
    p.params.resize(p.names.size(), "agg_cols");
    return p;
}

// Rows of row records (dicts, or mappings), fields looked up by name.
class RecordRows {
public:
    PyObject* peek_key(size_t, size_t) const { return nullptr; }  // no hashing ahead
    RecordRows(py::handle data, const std::vector<py::object>& lookup, size_t K)
        : records_(data), names_(lookup.size()), K_(K) {
        for (size_t i = 0; i < lookup.size(); ++i) names_[i] = lookup[i].ptr();
    }
    size_t size() const { return records_.size(); }
    void prefetch(size_t r) const { prefetch_records(records_, r); }
    void begin(size_t r) { row_ = records_.at(r); }
    // The key field j / aggregated field a of the current row: a new reference, or
    // nullptr with the error set.
    PyObject* key(size_t j) const { return field(row_.ptr(), names_[j]); }
    PyObject* value(size_t a) const { return field(row_.ptr(), names_[K_ + a]); }
    // The aggregated field a of row r, read again.
    PyObject* value_at(size_t r, size_t a) const { return field(records_.at(r).ptr(), names_[K_ + a]); }

private:
    Records records_;
    std::vector<PyObject*> names_;
    size_t K_;
    py::object row_;
};

// The rows below the header of a range read in place: a 2-D object array through the
// buffer it exports, or a list of rows (lists or tuples, each at least as wide as the
// header). A field is the cell of the named column (the last column of that name).
class GridRows {
public:
    // A grid view of `data`, or false when it is neither form (the records path then
    // reads it as row records).
    bool open(py::handle data) {
        PyObject* o = data.ptr();
        if (PyList_Check(o) || PyTuple_Check(o)) {
            rows_ = vcore::snapshot(data);
            const Py_ssize_t n = PyTuple_GET_SIZE(rows_.ptr());
            if (n == 0) return false;
            width_ = row_width(PyTuple_GET_ITEM(rows_.ptr(), 0));
            if (width_ < 0) return false;
            for (Py_ssize_t i = 1; i < n; ++i) {
                Py_ssize_t w = row_width(PyTuple_GET_ITEM(rows_.ptr(), i));
                if (w < width_) return false;  // a short row makes records of fewer fields
            }
            rows_n_ = static_cast<size_t>(n);
            return true;
        }
        static PyObject* nd = py::object(vcore::import("numpy").attr("ndarray")).release().ptr();
        if (!PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(nd))) return false;
        auto* b = new Py_buffer{};
        if (PyObject_GetBuffer(o, b, PyBUF_STRIDES | PyBUF_FORMAT) < 0) {
            delete b;
            PyErr_Clear();
            return false;
        }
        view_.reset(b);
        if (b->ndim != 2 || !b->format || std::strcmp(b->format, "O") != 0 || b->itemsize != sizeof(PyObject*) ||
            b->shape[0] == 0) {
            view_.reset();
            return false;
        }
        array_ = py::reinterpret_borrow<py::object>(data);
        rows_n_ = static_cast<size_t>(b->shape[0]);
        width_ = b->shape[1];
        return true;
    }

    // The header texts; the columns the first record would have (none without rows).
    py::list columns(std::vector<py::object>& header) const {
        // every header cell held before any is converted: a text conversion may run code
        std::vector<py::object> cells;
        for (Py_ssize_t k = 0; k < width_; ++k)
            cells.push_back(array_ ? py::reinterpret_borrow<py::object>(grid_cell(0, k)) : list_cell(0, k));
        for (const py::object& cell : cells) header.push_back(vcore::cell_text(cell));
        py::list cols;
        if (rows_n_ < 2) return cols;
        for (const py::object& h : header) {
            int in = PySequence_Contains(cols.ptr(), h.ptr());
            if (in < 0) throw py::error_already_set();
            if (!in) cols.append(h);
        }
        return cols;
    }

    // Column numbers of the names: the last header cell of each name.
    // (check_columns has found every name among the columns; `params` and `columns` only
    // word the error should a name not be found again.)
    void bind(const std::vector<py::object>& header, const std::vector<py::object>& lookup, size_t K,
              const std::vector<const char*>& params, const py::list& columns) {
        K_ = K;
        cols_.clear();
        for (size_t i = 0; i < lookup.size(); ++i) {
            const py::object& n = lookup[i];
            Py_ssize_t found = -1;
            for (Py_ssize_t k = 0; k < width_; ++k) {
                int eq = PyObject_RichCompareBool(header[static_cast<size_t>(k)].ptr(), n.ptr(), Py_EQ);
                if (eq < 0) throw py::error_already_set();
                if (eq) found = k;
            }
            if (found < 0) vcore::raise_missing_column(PyExc_ValueError, params[i], n, columns, "data");
            cols_.push_back(found);
            names_.push_back(n);
        }
    }

    size_t size() const { return rows_n_ ? rows_n_ - 1 : 0; }

    // Key cell j of row r, borrowed, for hashing ahead; nullptr where rows are lists.
    PyObject* peek_key(size_t r, size_t j) const { return array_ ? grid_cell(r + 1, cols_[j]) : nullptr; }

    void prefetch(size_t r) const {
        if (!array_ || r + 8 >= size()) return;
        for (Py_ssize_t c : cols_) __builtin_prefetch(grid_cell(r + 9, c));
    }

    void begin(size_t r) {
        r_ = r + 1;
        if (!array_) row_ = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(rows_.ptr(), static_cast<Py_ssize_t>(r_)));
    }
    PyObject* key(size_t j) const { return cell(r_, row_.ptr(), j); }
    PyObject* value(size_t a) const { return cell(r_, row_.ptr(), K_ + a); }
    PyObject* value_at(size_t r, size_t a) const {
        if (array_) return cell(r + 1, nullptr, K_ + a);
        py::object row = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(rows_.ptr(), static_cast<Py_ssize_t>(r + 1)));
        return cell(r + 1, row.ptr(), K_ + a);
    }

private:
    struct Release {
        void operator()(Py_buffer* b) const {
            PyBuffer_Release(b);
            delete b;
        }
    };

    static Py_ssize_t row_width(PyObject* row) {
        if (PyList_Check(row)) return PyList_GET_SIZE(row);
        if (PyTuple_Check(row)) return PyTuple_GET_SIZE(row);
        return 1;  // a value that is no row is a row of one cell
    }

    PyObject* grid_cell(size_t r, Py_ssize_t c) const {
        const char* p = static_cast<const char*>(view_->buf) + static_cast<Py_ssize_t>(r) * view_->strides[0] +
                        c * view_->strides[1];
        PyObject* v = *reinterpret_cast<PyObject* const*>(p);
        return v ? v : Py_None;
    }

    py::object list_cell(size_t r, Py_ssize_t c) const {
        PyObject* row = PyTuple_GET_ITEM(rows_.ptr(), static_cast<Py_ssize_t>(r));
        if (PyList_Check(row)) return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(row, c));
        if (PyTuple_Check(row)) return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(row, c));
        return py::reinterpret_borrow<py::object>(row);
    }

    // Field i (key columns, then aggregated ones) of grid row r (`row`: that row of a
    // list, held by the caller) as a new reference; a list row that lost the cell
    // meanwhile gives the KeyError a record would.
    PyObject* cell(size_t r, PyObject* row, size_t i) const {
        const Py_ssize_t c = cols_[i];
        PyObject* v;
        if (array_) {
            v = grid_cell(r, c);
        } else if (PyList_Check(row)) {
            v = c < PyList_GET_SIZE(row) ? PyList_GET_ITEM(row, c) : nullptr;
        } else if (PyTuple_Check(row)) {
            v = c < PyTuple_GET_SIZE(row) ? PyTuple_GET_ITEM(row, c) : nullptr;
        } else {
            v = c == 0 ? row : nullptr;
        }
        if (!v) {
            PyObject* arg = PyTuple_Pack(1, names_[i].ptr());
            if (arg) {
                PyErr_SetObject(PyExc_KeyError, arg);
                Py_DECREF(arg);
            }
            return nullptr;
        }
        Py_INCREF(v);
        return v;
    }

    py::tuple rows_ = py::reinterpret_steal<py::tuple>(py::handle());
    py::object array_;
    std::unique_ptr<Py_buffer, Release> view_;
    size_t rows_n_ = 0;
    Py_ssize_t width_ = 0;
    std::vector<Py_ssize_t> cols_;
    std::vector<py::object> names_;
    size_t K_ = 0;
    size_t r_ = 0;
    py::object row_;
};

// Raise the failure of a row's aggregated field (and its conversion) again; a value that
// is no number is named with its column and row.
template <class Rows>
[[noreturn]] void raise_again(const Rows& rows, size_t r, size_t a, PyObject* name, bool convert) {
    PyObject* v = rows.value_at(r, a);
    if (!v) throw py::error_already_set();
    py::object held = py::reinterpret_steal<py::object>(v);
    double d;
    if (convert && !to_double(v, d)) not_a_number(name, v, r);
    vcore::raise_text(PyExc_RuntimeError, {py::str("a value of column '"), name, py::str("' changed while it was read")});
}

// One pass over the rows: each row's group from the table of key tuples, its values
// into the group's accumulators; then one result row per group in key order.
template <class Rows>
py::object aggregate(Rows& rows, const Plan& plan) {
    const size_t n = rows.size();
    const size_t K = plan.groups.size(), A = plan.agg_names.size();
    const std::vector<Op>& ops = plan.ops;

    KeyTable table(K);
    std::vector<Acc> accs;
    std::vector<py::object> held(K);
    std::vector<PyObject*> vals(K);
    // Hashing ahead (a single key of texts or numbers read in place): the hash of row
    // r + kFar is taken and its slot fetched; at r + kNear the key and the accumulators
    // found there are fetched. A hash is used only for the very cells it was taken of.
    constexpr size_t kFar = 16, kNear = 8, kRing = 32;
    struct Ahead {
        py::object cell;  // held: the address cannot name another object meanwhile
        Py_hash_t hash = 0;
    };
    Ahead ahead[kRing];
    auto plain_key = [](PyObject* o) { return o && (PyUnicode_CheckExact(o) || PyFloat_CheckExact(o)); };
    const bool hash_ahead = K == 1 && n > 0 && plain_key(rows.peek_key(0, 0));
    for (size_t r = 0; r < n; ++r) {
        if (hash_ahead) {
            if (r + kFar < n) {
                PyObject* o = rows.peek_key(r + kFar, 0);
                Ahead& a = ahead[(r + kFar) % kRing];
                a.cell = py::object();
                if (plain_key(o)) {
                    a.hash = table.hash(&o);
                    a.cell = py::reinterpret_borrow<py::object>(o);
                    table.prefetch_slot(a.hash);
                }
            }
            if (r + kNear < n) {
                const Ahead& a = ahead[(r + kNear) % kRing];
                int64_t guess = a.cell.ptr() ? table.prefetch_key(a.hash) : -1;
                if (guess >= 0 && static_cast<size_t>(guess) * A < accs.size())
                    __builtin_prefetch(accs.data() + static_cast<size_t>(guess) * A, 1);
            }
        }
        rows.prefetch(r);
        rows.begin(r);
        for (size_t j = 0; j < K; ++j) {
            PyObject* v = rows.key(j);
            if (!v) throw py::error_already_set();
            held[j] = py::reinterpret_steal<py::object>(v);
            vals[j] = v;
        }
        const Ahead& mine = ahead[r % kRing];
        uint32_t id = hash_ahead && r >= kFar && mine.cell.ptr() == vals[0] ? table.find_or_add(vals.data(), mine.hash)
                                                                             : table.find_or_add(vals.data());
        if (static_cast<size_t>(id) * A == accs.size()) accs.resize(accs.size() + A);
        Acc* acc = accs.data() + static_cast<size_t>(id) * A;
        for (size_t a = 0; a < A; ++a, ++acc) {
            if (acc->err >= 0) continue;
            PyObject* v = rows.value(a);
            if (!v) {
                PyErr_Clear();
                acc->err = static_cast<int64_t>(r);
                continue;
            }
            if (ops[a] == Op::Count) {  // counting needs no numbers
                Py_DECREF(v);
                ++acc->count;
                continue;
            }
            double d;
            bool ok = to_double(v, d);
            Py_DECREF(v);
            if (!ok) {
                PyErr_Clear();
                acc->err = static_cast<int64_t>(r);
                continue;
            }
            acc->sum += d;
            if (acc->count == 0 || d > acc->max) acc->max = d;
            ++acc->count;
        }
    }

    GcPause pause;
    py::list result;
    py::list header;
    for (py::handle g : plan.groups) header.append(g);
    for (size_t a = 0; a < A; ++a) {
        PyObject* title = PyUnicode_FromFormat("%S_%S", plan.agg_names[a].ptr(), plan.agg_ops[a].ptr());
        if (!title) throw py::error_already_set();
        header.append(py::reinterpret_steal<py::object>(title));
    }
    result.append(header);
    for (uint32_t id : table.sorted()) {
        PyObject* row = PyList_New(static_cast<Py_ssize_t>(K + A));
        if (!row) throw py::error_already_set();
        py::object hold_row = py::reinterpret_steal<py::object>(row);
        for (size_t j = 0; j < K; ++j) {
            PyObject* k = table.at(id, j);
            Py_INCREF(k);
            PyList_SET_ITEM(row, static_cast<Py_ssize_t>(j), k);
        }
        const Acc* acc = accs.data() + static_cast<size_t>(id) * A;
        for (size_t a = 0; a < A; ++a, ++acc) {
            if (acc->err >= 0)
                raise_again(rows, static_cast<size_t>(acc->err), a, plan.agg_names[a].ptr(), ops[a] != Op::Count);
            if (ops[a] == Op::Unknown) {
                vcore::raise_text(PyExc_ValueError, {py::str("不支持的聚合操作: "), plan.agg_ops[a],
                                                     py::str(std::string("（可用 ") + kAggNames + "）")});
            }
            PyList_SET_ITEM(row, static_cast<Py_ssize_t>(K + a), finish(*acc, ops[a]).release().ptr());
        }
        if (PyList_Append(result.ptr(), row) < 0) throw py::error_already_set();
    }
    return std::move(result);
}

}  // namespace

py::object group_by(py::handle data, py::handle group_cols, py::handle agg_cols) {
    Plan plan = plan_of(group_cols, agg_cols);
    py::list columns = table_columns(data);
    std::vector<py::object> lookup = check_columns(columns, plan.names, plan.params);
    RecordRows rows(data, lookup, plan.groups.size());
    return aggregate(rows, plan);
}

py::object group_by_range(py::handle range, py::handle group_cols, py::handle agg_cols) {
    GridRows grid;
    if (!grid.open(range)) {
        // any other form: its row records, as the range conversion makes them
        py::list records = vcore::records_of(range);
        return group_by(records, group_cols, agg_cols);
    }
    Plan plan = plan_of(group_cols, agg_cols);
    // reading the request may run code (a text subclass's split) that changes the rows:
    // they are taken again as they are now
    if (!grid.open(range)) return group_by(vcore::records_of(range), group_cols, agg_cols);
    std::vector<py::object> header;
    py::list columns = grid.columns(header);
    std::vector<py::object> lookup = check_columns(columns, plan.names, plan.params);
    grid.bind(header, lookup, plan.groups.size(), plan.params, columns);
    return aggregate(grid, plan);
}

}  // namespace textcells
