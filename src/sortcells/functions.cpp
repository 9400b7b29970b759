// sort, sortN and unique.
#include "sortcells.hpp"
#include "vcore/func.hpp"
#include "vcore/runtime.hpp"

namespace sortcells {

namespace {

// The caller's rows in the given order, as a new 2-D array of the same dtype.
py::object take_rows(const Grid& g, const std::vector<uint32_t>& rows) {
    if (g.source.dtype().kind() == 'O') {
        // Object cells: copy the references ourselves, fetching rows and cells ahead of
        // use, since rows in sorted order are scattered in memory.
        const size_t k = rows.size(), cols = g.cols;
        py::array out = vcore::import("numpy").attr("empty")(
            py::make_tuple(k, cols), py::arg("dtype") = vcore::import("builtins").attr("object"));
        auto** dst = static_cast<PyObject**>(out.mutable_data());
        constexpr size_t kAhead = 8;
        for (size_t j = 0; j < k; ++j) {
            if (j + 2 * kAhead < k)
                __builtin_prefetch(g.data + static_cast<ptrdiff_t>(rows[j + 2 * kAhead]) * g.s0);
            if (j + kAhead < k)
                for (size_t c = 0; c < cols; ++c) __builtin_prefetch(g.at(rows[j + kAhead], c), 1);
            for (size_t c = 0; c < cols; ++c) {
                PyObject* o = g.at(rows[j], c);
                Py_INCREF(o);
                PyObject* old = dst[j * cols + c];
                dst[j * cols + c] = o;
                Py_XDECREF(old);
            }
        }
        return std::move(out);
    }
    py::array_t<Py_intptr_t> idx(static_cast<py::ssize_t>(rows.size()));
    auto* p = idx.mutable_data();
    for (size_t i = 0; i < rows.size(); ++i) p[i] = static_cast<Py_intptr_t>(rows[i]);
    return g.source.attr("take")(idx, py::arg("axis") = 0);
}

// A new reference to row r of a 2-D array as a 1-D view sharing its memory, as
// indexing the array with r gives it.
PyObject* row_view(const py::array& source, uint32_t r) {
    auto& api = py::detail::npy_api::get();
    PyObject* src = source.ptr();
    auto* proxy = py::detail::array_proxy(src);
    Py_intptr_t dim = proxy->dimensions[1];
    Py_intptr_t stride = proxy->strides[1];
    char* data = proxy->data + static_cast<ptrdiff_t>(r) * proxy->strides[0];
    int flags = proxy->flags & (py::detail::npy_api::NPY_ARRAY_WRITEABLE_ | py::detail::npy_api::NPY_ARRAY_ALIGNED_);
    Py_INCREF(proxy->descr);  // stolen by the constructor
    PyObject* view = api.PyArray_NewFromDescr_(api.PyArray_Type_, proxy->descr, 1, &dim, &stride, data, flags, nullptr);
    if (!view) throw py::error_already_set();
    Py_INCREF(src);
    if (api.PyArray_SetBaseObject_(view, src) < 0) {  // steals the reference to src
        Py_DECREF(view);
        throw py::error_already_set();
    }
    return view;
}

struct Key {
    long col = -1;
    bool asc = true;
};

// Column, flag and width tests of one sort key, in that order.
Key test_key(py::handle column, py::handle ascending, const char* col_param, const char* flag_param,
             const Grid& g) {
    Key k;
    size_t c = test_column(column, col_param, g);
    test_flag(ascending, std::string(flag_param) + " 必须是布尔值");
    check_bounds(c, col_param, g);
    k.col = static_cast<long>(c);
    k.asc = ascending.ptr() == Py_True;
    return k;
}

}  // namespace

py::object sort(py::handle excel_range, py::handle sort_column, py::handle ascending, py::handle sort_column2,
                py::handle ascending2) {
    Grid g = test_range(excel_range);
    Key k1 = test_key(sort_column, ascending, "sort_column", "ascending", g);
    Key k2;
    if (!sort_column2.is_none()) k2 = test_key(sort_column2, ascending2, "sort_column2", "ascending2", g);
    return take_rows(g, order_rows(g, k1.col, k1.asc, k2.col, k2.asc));
}

py::object sortN(py::handle excel_range, py::handle n, py::handle mode, py::handle sort_column1,
                 py::handle ascending1, py::handle sort_column2, py::handle ascending2) {
    Grid g = test_range(excel_range);
    long long count = test_positive(n, "n 必须是大于 0 的整数");
    py::tuple modes = py::make_tuple(0, 1, 2, 3);
    int in = PySequence_Contains(modes.ptr(), mode.ptr());
    if (in < 0) throw py::error_already_set();
    if (!in) vcore::raise(PyExc_AssertionError, "mode 必须是 0、1、2 或 3");
    int m = 0;
    for (int k = 0; k < 4; ++k) {
        py::int_ v(k);
        int eq = PyObject_RichCompareBool(mode.ptr(), v.ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (eq) {
            m = k;
            break;
        }
    }
    Key k1, k2;
    if (!sort_column1.is_none()) k1 = test_key(sort_column1, ascending1, "sort_column1", "ascending1", g);
    if (!sort_column2.is_none()) k2 = test_key(sort_column2, ascending2, "sort_column2", "ascending2", g);
    const size_t limit = static_cast<size_t>(std::min<long long>(count, static_cast<long long>(g.rows)));
    // A few rows of many are selected, not the whole range sorted; deduplicating (mode
    // 2) may need rows far down the order, so it sorts them all.
    bool whole = true;
    std::vector<uint32_t> order;
    if (m != 2 && limit * 8 < g.rows) order = leading_rows(g, k1.col, k1.asc, k2.col, k2.asc, limit, m == 1, whole);
    if (order.empty()) {
        order = order_rows(g, k1.col, k1.asc, k2.col, k2.asc);
        whole = true;
    }

    std::vector<uint32_t> chosen;
    chosen.reserve(limit);
    size_t pos = 0;
    if (m == 2) {
        RowSet seen(g, limit);
        for (; pos < order.size() && chosen.size() < limit; ++pos) {
            bool added = false;
            seen.insert(order[pos], added);
            if (added) chosen.push_back(order[pos]);
        }
    } else {
        for (; pos < order.size() && chosen.size() < limit; ++pos) chosen.push_back(order[pos]);
    }
    // Mode 1: the rows right after the n-th that tie with it in the first sort column.
    if (m == 1 && k1.col >= 0 && !chosen.empty()) {
        auto tie = py::reinterpret_borrow<py::object>(g.at(chosen.back(), static_cast<size_t>(k1.col)));
        for (; pos < order.size(); ++pos) {
            auto value = py::reinterpret_borrow<py::object>(g.at(order[pos], static_cast<size_t>(k1.col)));
            if (!values_equal(value.ptr(), tie.ptr())) break;
            chosen.push_back(order[pos]);
        }
        if (pos == order.size() && !whole) {
            // every selected row tied: read on in the full order
            std::vector<uint32_t> all = order_rows(g, k1.col, k1.asc, k2.col, k2.asc);
            for (; pos < all.size(); ++pos) {
                auto value = py::reinterpret_borrow<py::object>(g.at(all[pos], static_cast<size_t>(k1.col)));
                if (!values_equal(value.ptr(), tie.ptr())) break;
                chosen.push_back(all[pos]);
            }
        }
    }
    return take_rows(g, chosen);
}

py::object unique(py::handle excel_range, py::handle by_column, py::handle exactly_once) {
    Grid g = test_range(excel_range);
    test_flag(by_column, "by_column 必须是布尔值");
    test_flag(exactly_once, "exactly_once 必须是布尔值");
    const bool columns = by_column.ptr() == Py_True;
    const bool once = exactly_once.ptr() == Py_True;

    Grid items = g;  // columns are read as rows by swapping the axes
    if (columns) {
        std::swap(items.rows, items.cols);
        std::swap(items.s0, items.s1);
    }
    // Groups of equal rows, numbered in first-seen order: through value codes when every
    // cell is a number, a text or empty, otherwise by hashing the rows' values.
    std::vector<uint32_t> group;
    uint32_t groups = 0;
    if (!group_rows_by_codes(items, group, groups)) {
        group.assign(items.rows, 0);
        groups = 0;
        RowSet seen(items, items.rows);
        for (size_t r = 0; r < items.rows; ++r) {
            bool added = false;
            group[r] = seen.insert(r, added);
            if (added) ++groups;
        }
    }
    std::vector<uint32_t> first(groups, UINT32_MAX);  // first row of each group
    std::vector<uint32_t> counts(groups, 0);         // rows per group
    for (size_t r = 0; r < items.rows; ++r) {
        uint32_t gi = group[r];
        if (first[gi] == UINT32_MAX) first[gi] = static_cast<uint32_t>(r);
        counts[gi]++;
    }
    std::vector<uint32_t> kept;
    for (size_t gi = 0; gi < first.size(); ++gi)
        if (!once || counts[gi] == 1) kept.push_back(first[gi]);

    if (!columns) {
        py::list out(kept.size());
        for (size_t i = 0; i < kept.size(); ++i)
            PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), row_view(g.source, kept[i]));
        return std::move(out);
    }
    if (kept.empty()) return py::list();
    py::list out(g.rows);
    for (size_t r = 0; r < g.rows; ++r) {
        py::list row(kept.size());
        for (size_t i = 0; i < kept.size(); ++i) {
            PyObject* v = g.at(r, kept[i]);
            Py_INCREF(v);
            PyList_SET_ITEM(row.ptr(), static_cast<Py_ssize_t>(i), v);
        }
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(r), row.release().ptr());
    }
    return std::move(out);
}

}  // namespace sortcells
