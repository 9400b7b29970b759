// pivot_by: distinct row keys down, distinct column keys across, one aggregate per cell.
//
// One pass gives every record a row-key id and a column-key id (two hash tables of key
// tuples) and keeps its value; a second pass aggregates the values into a dense matrix of
// accumulators. Failures keep the order in which a plain reading of the table meets
// them: a missing row field first, then a missing column field, then a missing value
// column, then an unknown aggregation, then the first value that is no number in
// row-key, column-key and input order.
#include <optional>

#include "textcells.hpp"
#include "vcore/func.hpp"
#include "vcore/text.hpp"

namespace textcells {

namespace {

struct Values {
    std::vector<PyObject*> v;
    ~Values() {
        for (PyObject* o : v) Py_XDECREF(o);
    }
};

py::list fields_of(py::handle text) { return truth(text) ? names_of(text) : py::list(); }

}  // namespace

py::object pivot_by(py::handle data, py::handle rows, py::handle cols, py::handle value_col,
                    py::handle aggregation) {
    py::list row_cols = fields_of(rows);
    py::list col_cols = fields_of(cols);
    py::list columns = table_columns(data);
    std::vector<py::object> names;
    for (py::handle c : row_cols) names.push_back(py::reinterpret_borrow<py::object>(c));
    for (py::handle c : col_cols) names.push_back(py::reinterpret_borrow<py::object>(c));
    names.push_back(py::reinterpret_borrow<py::object>(value_col));
    std::vector<const char*> params(row_cols.size(), "rows");
    params.resize(row_cols.size() + col_cols.size(), "cols");
    params.push_back("value_col");
    std::vector<py::object> lookup = check_columns(columns, names, params);

    Records records(data);
    const size_t n = records.size();
    const size_t KR = row_cols.size(), KC = col_cols.size();
    std::vector<PyObject*> rnames(KR), cnames(KC);
    for (size_t j = 0; j < KR; ++j) rnames[j] = lookup[j].ptr();
    for (size_t j = 0; j < KC; ++j) cnames[j] = lookup[KR + j].ptr();
    PyObject* vname = lookup[KR + KC].ptr();

    KeyTable rtab(KR), ctab(KC);
    std::vector<uint32_t> rid(n), cid(n);
    Values values;
    values.v.assign(n, nullptr);
    std::optional<py::error_already_set> col_err, val_err;
    std::vector<py::object> held(std::max(KR, KC));
    std::vector<PyObject*> vals(std::max(KR, KC));

    auto key_of = [&](PyObject* rec, const std::vector<PyObject*>& fields, KeyTable& tab) -> uint32_t {
        for (size_t j = 0; j < fields.size(); ++j) {
            PyObject* v = field(rec, fields[j]);
            if (!v) throw py::error_already_set();
            held[j] = py::reinterpret_steal<py::object>(v);
            vals[j] = v;
        }
        return tab.find_or_add(vals.data());
    };

    for (size_t r = 0; r < n; ++r) {
        prefetch_records(records, r);
        py::object held_rec = records.at(r);
        PyObject* rec = held_rec.ptr();
        rid[r] = key_of(rec, rnames, rtab);  // row keys come first: raised at once
        if (col_err) continue;
        try {
            cid[r] = key_of(rec, cnames, ctab);
        } catch (py::error_already_set& e) {
            col_err.emplace(std::move(e));
            continue;
        }
        if (val_err) continue;
        PyObject* v = field(rec, vname);
        if (!v) {
            val_err.emplace();
            continue;
        }
        values.v[r] = v;
    }
    if (col_err) throw *col_err;
    if (val_err) throw *val_err;

    py::dict ops;
    ops["sum"] = static_cast<int>(Op::Sum);
    ops["count"] = static_cast<int>(Op::Count);
    ops["average"] = static_cast<int>(Op::Average);
    ops["max"] = static_cast<int>(Op::Max);
    PyObject* found = PyObject_GetItem(ops.ptr(), aggregation.ptr());
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
        PyErr_Format(PyExc_KeyError, "%s%R%s%s%s", "不支持的汇总方式 ", aggregation.ptr(), "（可用 ", kAggNames, "）");
        throw py::error_already_set();
    }
    Op op = static_cast<Op>(PyLong_AsLong(found));
    Py_DECREF(found);

    const size_t R = rtab.size(), C = ctab.size();
    if (C && R > (size_t{1} << 31) / C) vcore::raise(PyExc_MemoryError, "the pivot table would have too many cells");
    std::vector<Acc> cells(R * C);
    for (size_t r = 0; r < n; ++r) {
        Acc& acc = cells[static_cast<size_t>(rid[r]) * C + cid[r]];
        if (acc.err >= 0) continue;
        if (op == Op::Count) {  // counting needs no numbers
            ++acc.count;
            continue;
        }
        double d;
        if (!to_double(values.v[r], d)) {
            PyErr_Clear();
            acc.err = static_cast<int64_t>(r);
            continue;
        }
        acc.sum += d;
        if (acc.count == 0 || d > acc.max) acc.max = d;
        ++acc.count;
    }

    GcPause pause;
    py::list result;
    py::list header;
    for (py::handle c : row_cols) header.append(c);
    std::vector<uint32_t> corder = ctab.sorted();
    py::str sep("_");
    for (uint32_t c : corder) {
        if (KC == 0) {
            header.append(py::str("总计"));
            continue;
        }
        py::list parts(KC);
        for (size_t j = 0; j < KC; ++j) parts[j] = text_form(ctab.at(c, j));
        header.append(sep.attr("join")(parts));
    }
    result.append(header);
    py::int_ zero(0);
    for (uint32_t rk : rtab.sorted()) {
        py::list row(KR + C);
        for (size_t j = 0; j < KR; ++j) row[j] = py::reinterpret_borrow<py::object>(rtab.at(rk, j));
        for (size_t k = 0; k < C; ++k) {
            const Acc& acc = cells[static_cast<size_t>(rk) * C + corder[k]];
            if (acc.err >= 0) {
                double d;
                if (!to_double(values.v[acc.err], d)) not_a_number(vname, values.v[acc.err], acc.err);
            }
            row[KR + k] = (acc.count == 0 && acc.err < 0) ? py::object(zero) : finish(acc, op);
        }
        result.append(row);
    }
    return std::move(result);
}

}  // namespace textcells
