// group_by: one row per distinct key, one aggregate per requested column.
//
// One pass over the records finds each record's group in a hash table of key tuples and
// feeds its values into per-group accumulators. A value that fails (a missing column, a
// value that is no number) only marks its accumulator with the record's position; the
// error is raised again from that record when the group's row is built, so the first
// failure in key order is the one reported.
#include "textcells.hpp"
#include "vcore/func.hpp"
#include "vcore/text.hpp"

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

// Raise the failure of record[name] (and its conversion) again; a value that is no
// number is named with its column and record.
[[noreturn]] void raise_again(PyObject* record, PyObject* name, bool convert, size_t row) {
    PyObject* v = field(record, name);
    if (!v) throw py::error_already_set();
    py::object held = py::reinterpret_steal<py::object>(v);
    double d;
    if (convert && !to_double(v, d)) not_a_number(name, v, row);
    vcore::raise_text(PyExc_RuntimeError, {py::str("a value of column '"), name, py::str("' changed while it was read")});
}

}  // namespace

py::object group_by(py::handle data, py::handle group_cols, py::handle agg_cols) {
    // key columns, then the aggregation entries (column -> operation, first place, last operation)
    py::list groups = names_of(group_cols);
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

    py::list columns = table_columns(data);
    std::vector<py::object> names;
    for (py::handle g : groups) names.push_back(py::reinterpret_borrow<py::object>(g));
    std::vector<py::object> agg_names, agg_ops;
    std::vector<Op> ops;
    for (auto item : agg) {
        agg_names.push_back(py::reinterpret_borrow<py::object>(item.first));
        agg_ops.push_back(py::reinterpret_borrow<py::object>(item.second));
        ops.push_back(op_of(item.second.ptr()));
    }
    std::vector<const char*> params(names.size(), "group_cols");
    names.insert(names.end(), agg_names.begin(), agg_names.end());
    params.resize(names.size(), "agg_cols");
    std::vector<py::object> lookup = check_columns(columns, names, params);

    Records records(data);
    const size_t n = records.size();
    const size_t K = groups.size(), A = agg_names.size();
    std::vector<PyObject*> key_names(K), value_names(A);
    for (size_t j = 0; j < K; ++j) key_names[j] = lookup[j].ptr();
    for (size_t a = 0; a < A; ++a) value_names[a] = lookup[K + a].ptr();

    KeyTable table(K);
    std::vector<Acc> accs;
    std::vector<py::object> held(K);
    std::vector<PyObject*> vals(K);
    for (size_t r = 0; r < n; ++r) {
        prefetch_records(records, r);
        py::object held_rec = records.at(r);
        PyObject* rec = held_rec.ptr();
        for (size_t j = 0; j < K; ++j) {
            PyObject* v = field(rec, key_names[j]);
            if (!v) throw py::error_already_set();
            held[j] = py::reinterpret_steal<py::object>(v);
            vals[j] = v;
        }
        uint32_t id = table.find_or_add(vals.data());
        if (static_cast<size_t>(id) * A == accs.size()) accs.resize(accs.size() + A);
        Acc* acc = accs.data() + static_cast<size_t>(id) * A;
        for (size_t a = 0; a < A; ++a, ++acc) {
            if (acc->err >= 0) continue;
            PyObject* v = field(rec, value_names[a]);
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
    for (py::handle g : groups) header.append(g);
    for (size_t a = 0; a < A; ++a) {
        PyObject* title = PyUnicode_FromFormat("%S_%S", agg_names[a].ptr(), agg_ops[a].ptr());
        if (!title) throw py::error_already_set();
        header.append(py::reinterpret_steal<py::object>(title));
    }
    result.append(header);
    for (uint32_t id : table.sorted()) {
        py::list row(K + A);
        for (size_t j = 0; j < K; ++j) row[j] = py::reinterpret_borrow<py::object>(table.at(id, j));
        const Acc* acc = accs.data() + static_cast<size_t>(id) * A;
        for (size_t a = 0; a < A; ++a, ++acc) {
            if (acc->err >= 0)
                raise_again(records.at(acc->err).ptr(), value_names[a], ops[a] != Op::Count,
                            static_cast<size_t>(acc->err));
            if (ops[a] == Op::Unknown) {
                vcore::raise_text(PyExc_ValueError, {py::str("不支持的聚合操作: "), agg_ops[a],
                                                     py::str(std::string("（可用 ") + kAggNames + "）")});
            }
            row[K + a] = finish(*acc, ops[a]);
        }
        result.append(row);
    }
    return std::move(result);
}

}  // namespace textcells
