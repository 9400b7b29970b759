// MACD indicators and the plain series of the candlestick page.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "candlecells.hpp"

namespace py = pybind11;
using namespace vcore;

// The averages are computed in the stated order, one rounding per operation: no fused
// multiply-add.
#pragma clang fp contract(off)

namespace candlecells {

namespace {

// Takes ownership of the new reference a C API call returns; a null result means that call already
// set a Python exception, which is rethrown as py::error_already_set.
py::object check(PyObject* r) {
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// α = 2 / (N + 1) with the runtime's arithmetic (N may be any number).
double smoothing(py::handle period) {
    // The runtime's own addition and true division are used, so an int or float period works and
    // int/int still yields a float: period 12 gives 2/13 ≈ 0.1538, while period −1 makes the
    // divisor 0 and raises ZeroDivisionError.
    py::object n1 = check(PyNumber_Add(period.ptr(), py::int_(1).ptr()));
    py::object a = check(PyNumber_TrueDivide(py::int_(2).ptr(), n1.ptr()));
    double d = PyFloat_AsDouble(a.ptr());
    // PyFloat_AsDouble also returns −1.0 for a real result (period −3 gives 2/−2), so only a
    // pending error means failure.
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

// e[0] = x[0]; e[i] = x[i]·α + e[i−1]·(1 − α)
void ema(const std::vector<double>& x, double alpha, std::vector<double>& out) {
    // Resizing comes before the empty check, so the output always matches the input length; an
    // empty input yields an empty output.
    out.resize(x.size());
    if (x.empty()) return;
    const double keep = 1.0 - alpha;
    // The average is seeded with the first value itself. With x = [10, 12] and α = 0.5, the output
    // is [10, 11]. A NaN anywhere carries into every later entry.
    out[0] = x[0];
    for (size_t i = 1; i < x.size(); ++i) out[i] = x[i] * alpha + out[i - 1] * keep;
}

// The closes as doubles. Numeric columns convert at once (missing values as NaN); in
// other columns None and pandas' NA are missing, numbers convert, and anything else
// fails with the error the average's arithmetic gives it.
std::vector<double> closes_of(py::handle df, py::handle column) {
    py::object series = check(PyObject_GetItem(df.ptr(), column.ptr()));
    std::vector<double> out;
    py::object dtype = series.attr("dtype");
    std::string kind = py::str(dtype.attr("kind")).cast<std::string>();
    // Float, signed, unsigned and bool dtypes convert in one numpy call; every other dtype, such
    // as object, is walked value by value below.
    if (kind == "f" || kind == "i" || kind == "u" || kind == "b") {
        py::dict kw;
        kw["dtype"] = "float64";
        kw["na_value"] = std::nan("");
        auto arr = py::array_t<double, py::array::c_style | py::array::forcecast>(series.attr("to_numpy")(**kw));
        out.assign(arr.data(), arr.data() + arr.size());
        return out;
    }
    py::list values = series.attr("tolist")();
    py::object na = global("pd").attr("NA");
    py::float_ alpha(0.5);
    out.reserve(static_cast<size_t>(PyList_GET_SIZE(values.ptr())));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.ptr()); ++i) {
        py::object v = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(values.ptr(), i));
        if (v.is_none() || v.is(na)) {
            out.push_back(std::nan(""));
        } else if (PyFloat_Check(v.ptr())) {
            out.push_back(PyFloat_AS_DOUBLE(v.ptr()));
        } else if (PyLong_Check(v.ptr())) {
            double d = PyLong_AsDouble(v.ptr());
            if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            out.push_back(d);
        } else {
            // The product is thrown away: multiplying by 0.5 only makes a value the average could
            // not use raise the arithmetic's own error, such as TypeError for a text; a value that
            // passes is then converted through its float conversion.
            check(PyNumber_Multiply(v.ptr(), alpha.ptr()));  // a text: the arithmetic's TypeError
            double d = PyFloat_AsDouble(v.ptr());
            if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            out.push_back(d);
        }
    }
    return out;
}

// Allocates a fresh float64 array of the same length and copies the values in.
py::array_t<double> to_array(const std::vector<double>& v) {
    py::array_t<double> a(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
}

}  // namespace

py::object role(py::handle col_map, const char* key) {
    py::str k(key);
    // The dict lookup returns a borrowed reference. A null without a pending error means the role
    // is absent, so a KeyError naming the role is set; an error raised while hashing is passed on
    // unchanged.
    PyObject* v = PyDict_GetItemWithError(col_map.ptr(), k.ptr());
    if (!v) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, k.ptr());
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

py::list column_list(py::handle df, py::handle column) {
    py::object series = check(PyObject_GetItem(df.ptr(), column.ptr()));
    py::object l = series.attr("tolist")();
    // The callers index the result with unchecked list macros, so anything other than a list is
    // refused here.
    if (!PyList_Check(l.ptr())) raise(PyExc_TypeError, "a column of the table is expected");
    return py::reinterpret_borrow<py::list>(l);
}

py::object calculate_macd(py::handle df, py::handle col_map, py::handle fast, py::handle slow,
                          py::handle signal) {
    py::object close_col = role(col_map, "close");
    std::vector<double> x = closes_of(df, close_col);
    const size_t n = x.size();
    // The seeding of each average and the signal at index 0 both need a first row, so an empty
    // table fails with this IndexError instead.
    if (n == 0) raise(PyExc_IndexError, "index 0 is out of bounds for axis 0 with size 0");

    std::vector<double> fast_e, slow_e, dif(n), dea, macd(n);
    ema(x, smoothing(fast), fast_e);
    ema(x, smoothing(slow), slow_e);
    for (size_t i = 0; i < n; ++i) dif[i] = fast_e[i] - slow_e[i];
    // DEA smooths DIF with the signal period; with the defaults the three factors are 2/13, 2/27
    // and 2/10.
    ema(dif, smoothing(signal), dea);
    for (size_t i = 0; i < n; ++i) macd[i] = (dif[i] - dea[i]) * 2;

    // Crosses, placed by row position (index labels may repeat or be anything).
    py::array_t<int64_t> sig(static_cast<py::ssize_t>(n));
    int64_t* s = sig.mutable_data();
    s[0] = 0;
    for (size_t i = 1; i < n; ++i) {
        // A bar gets 1 when DIF moves above DEA from at or below it, and −1 for the opposite move.
        // Comparisons with NaN are false, so bars with missing values get 0.
        if (dif[i] > dea[i] && dif[i - 1] <= dea[i - 1]) s[i] = 1;
        else if (dif[i] < dea[i] && dif[i - 1] >= dea[i - 1]) s[i] = -1;
        else s[i] = 0;
    }

    // The caller's table stays unchanged; existing dif, dea, macd or signal columns in the copy
    // are overwritten.
    py::object result = df.attr("copy")();
    result[py::str("dif")] = to_array(dif);
    result[py::str("dea")] = to_array(dea);
    result[py::str("macd")] = to_array(macd);
    result[py::str("signal")] = sig;
    return result;
}

py::dict split_data(py::handle df, py::handle col_map) {
    // Times and volumes come from the original table, read before any MACD columns are added.
    py::list times = column_list(df, role(col_map, "time"));
    py::list vols = column_list(df, role(col_map, "volume"));

    py::object work = py::reinterpret_borrow<py::object>(df);
    int has = PySequence_Contains(df.attr("columns").ptr(), py::str("macd").ptr());
    if (has < 0) throw py::error_already_set();
    // The MACD columns are computed only when "macd" is missing, so a table that already has it
    // must also carry dif, dea and signal, which are read from it as they stand.
    if (!has) work = calculate_macd(df, col_map, py::int_(12), py::int_(26), py::int_(9));

    py::list macds = column_list(work, py::str("macd"));
    py::list difs = column_list(work, py::str("dif"));
    py::list deas = column_list(work, py::str("dea"));

    // one row per bar: open, close, low, high, volume, signal, macd, dif, dea
    py::list cols[9] = {column_list(work, role(col_map, "open")),   column_list(work, role(col_map, "close")),
                        column_list(work, role(col_map, "low")),    column_list(work, role(col_map, "high")),
                        column_list(work, role(col_map, "volume")), column_list(work, py::str("signal")),
                        macds, difs, deas};
    GcPause no_collections;  // 100,000s of row lists, no cycles among them
    const Py_ssize_t n = PyList_GET_SIZE(cols[0].ptr());
    for (auto& c : cols)
        if (PyList_GET_SIZE(c.ptr()) != n) raise(PyExc_ValueError, "the columns of the table differ in length");
    py::list datas(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* row = PyList_New(9);
        if (!row) throw py::error_already_set();
        for (int k = 0; k < 9; ++k) {
            PyObject* v = PyList_GET_ITEM(cols[k].ptr(), i);
            // PyList_SET_ITEM steals a reference, so each shared cell gains one first; each row
            // and each slot of datas is filled exactly once.
            Py_INCREF(v);
            PyList_SET_ITEM(row, k, v);
        }
        PyList_SET_ITEM(datas.ptr(), i, row);
    }

    // volumes as whole numbers, truncated toward zero (int())
    const Py_ssize_t nv = PyList_GET_SIZE(vols.ptr());
    py::list whole(nv);
    for (Py_ssize_t i = 0; i < nv; ++i) {
        PyObject* v = PyList_GET_ITEM(vols.ptr(), i);
        // Exact ints are reused; anything else goes through int(), so 3.9 becomes 3 and −2.5
        // becomes −2, while NaN or None raises.
        PyObject* w = PyLong_CheckExact(v) ? (Py_INCREF(v), v) : PyNumber_Long(v);
        if (!w) throw py::error_already_set();
        PyList_SET_ITEM(whole.ptr(), i, w);
    }

    py::dict out;
    out["datas"] = datas;
    out["times"] = times;
    out["vols"] = whole;
    out["macds"] = macds;
    out["difs"] = difs;
    out["deas"] = deas;
    return out;
}

void define_indicators(py::module_& m) {
    // col_map is checked as a dict here because role() reads it through the dict C API.
    FuncSpec macd = function_spec("calculate_macd", {arg("df", Check::Any, "pd.DataFrame"),
                                                     arg("col_map", Check::Dict, "dict"),
                                                     arg("fast_period", py::int_(12)),
                                                     arg("slow_period", py::int_(26)),
                                                     arg("signal_period", py::int_(9))});
    macd.return_annotation = "pd.DataFrame";
    def(m, macd, [](Args& a) -> py::object { return calculate_macd(a[0], a[1], a[2], a[3], a[4]); });

    FuncSpec split = function_spec("split_data", {arg("df", Check::Any, "pd.DataFrame"),
                                                  arg("col_map", Check::Dict, "dict")});
    split.return_annotation = "dict";
    def(m, split, [](Args& a) -> py::object { return split_data(a[0], a[1]); });
}

}  // namespace candlecells
