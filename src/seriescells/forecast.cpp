// prophet (forecast with uncertainty interval) and seasonal_decom (classical additive
// decomposition) of a dated series whose range has a header row.
#include <climits>
#include <string>

#include "seriescells.hpp"
#include "vcore/reasons.hpp"
#include "vcore/runtime.hpp"
#include "vcore/text.hpp"

namespace seriescells {
namespace {

py::dict& globals_ref() {
    static py::dict* g = new py::dict();
    return *g;
}

bool truth(py::handle v) {
    int t = PyObject_IsTrue(v.ptr());
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

// int(v): a whole number, truncated toward zero.
py::object whole(py::handle v) {
    PyObject* r = PyNumber_Long(v.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// The date column from Excel serial numbers to the host's dates. An empty cell, or one
// that is no date (a text), is named by its place in the column.
void convert_dates(py::object df, py::handle ds) {
    py::object from_excel_date = global("xlo").attr("from_excel_date");
    vcore::require_column(df, "ds", ds);
    py::list values = df[ds].attr("tolist")();
    py::str named = vcore::column_argument("ds", ds);
    py::list dates;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.ptr()); ++i) {
        py::object v = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(values.ptr(), i));
        if (vcore::blank_cell(v))  // the kind float() raises for it: NaN gives no date, None no number
            vcore::raise_at_cell(PyFloat_Check(v.ptr()) ? PyExc_ValueError : PyExc_TypeError,
                                 vcore::reason_text("参数 {}的{}是空的：请填入日期，或删掉这一行", {named, vcore::nth_cell(i)}),
                                 "ds", ds, i, v);
        PyObject* f = PyNumber_Float(v.ptr());  // a serial number, or a text that spells one
        if (!f) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError))
                throw py::error_already_set();
            PyObject* kind = PyErr_ExceptionMatches(PyExc_ValueError) ? PyExc_ValueError : PyExc_TypeError;
            PyErr_Clear();
            vcore::raise_at_cell(kind,
                                 vcore::reason_text("参数 {}的{} {} 不是日期：请把它改成日期（如 2025-01-31）",
                                                    {named, vcore::nth_cell(i), vcore::short_repr(v)}),
                                 "ds", ds, i, v);
        }
        py::object number = py::reinterpret_steal<py::object>(f);
        if (PyFloat_AS_DOUBLE(f) != PyFloat_AS_DOUBLE(f))  // a text "nan": no date either
            vcore::raise_at_cell(PyExc_ValueError,
                                 vcore::reason_text("参数 {}的{}是空的：请填入日期，或删掉这一行", {named, vcore::nth_cell(i)}),
                                 "ds", ds, i, v);
        dates.append(from_excel_date(number));
    }
    df[ds] = dates;
}

// The forecast's data: every value of the y column a number or empty (a row without a
// value is left out of the fit), and at least two rows with a value on two different days;
// else a reason naming the column (and the cell) to change, before the model is fitted.
void check_history(const py::object& df, py::handle ds, py::handle y) {
    py::list days = df[ds].attr("tolist")(), values = df[y].attr("tolist")();
    py::str named_y = vcore::column_argument("y", y), named_ds = vcore::column_argument("ds", ds);
    py::set distinct;
    Py_ssize_t rows = 0;
    py::object first_day;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.ptr()) && i < PyList_GET_SIZE(days.ptr()); ++i) {
        py::object v = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(values.ptr(), i));
        if (vcore::blank_cell(v)) continue;
        PyObject* f = PyNumber_Float(v.ptr());  // what the fit reads as a number (a text that spells one too)
        if (!f) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError))
                throw py::error_already_set();
            PyErr_Clear();
            vcore::raise_cell_needs_number(PyUnicode_Check(v.ptr()) ? PyExc_ValueError : PyExc_TypeError, "y", y, i, v,
                                           "");
        }
        const double d = PyFloat_AS_DOUBLE(f);
        Py_DECREF(f);
        if (d != d) continue;  // a text "nan": no value, as the fit reads it
        ++rows;
        py::object day = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(days.ptr(), i));
        if (!first_day) first_day = day;
        distinct.add(day);
    }
    if (rows < 2)
        vcore::raise_reason(PyExc_ValueError,
                            "参数 {}只有 {} 个数值：预测至少要两行有日期和数值的数据，请选含更多数据行的区域",
                            {named_y, py::int_(rows)});
    if (py::len(distinct) < 2)
        vcore::raise_reason(PyExc_ValueError,
                            "参数 {}的日期都是 {}：预测至少要两个不同的日期，请选日期各不相同的数据，"
                            "或先把同一天的数值汇总成一行",
                            {named_ds, vcore::shown_value(first_day)});
}

// pandas' frequency inference of a date index, as an offset (or None).
py::object infer_freq(py::object pd, py::object index) {
    py::object ctx;
    try {
        ctx = pd.attr("option_context")("future.infer_freq_returns_offset", true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return pd.attr("infer_freq")(index);  // a pandas without that option gives texts quietly
    }
    ctx.attr("__enter__")();
    py::object freq;
    try {
        freq = pd.attr("infer_freq")(index);
    } catch (py::error_already_set&) {
        ctx.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    ctx.attr("__exit__")(py::none(), py::none(), py::none());
    return freq;
}

// The frequency of the history's dates, when they are regular and not daily.
py::object history_freq(py::object pd, py::object dates) {
    try {
        py::object index = pd.attr("DatetimeIndex")(dates.attr("drop_duplicates")().attr("sort_values")());
        if (py::len(index) < 3) return py::none();
        py::object freq = infer_freq(pd, index);
        if (freq.is_none()) return py::none();
        std::string name = py::hasattr(freq, "freqstr") ? vcore::utf8(freq.attr("freqstr")) : vcore::utf8(freq);
        if (name == "D") return py::none();
        return freq;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

}  // namespace

void set_globals(py::dict globals) { globals_ref() = globals; }

py::object global(const char* name) {
    PyObject* v = PyDict_GetItemString(globals_ref().ptr(), name);
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

py::object prophet(vcore::Args& a) {
    py::object arr = a[0], ds = a[1], y = a[2], periods = a[3];
    py::object df = global("load_to_dataframe")(arr);

    // the date and value columns that are named must be columns of the range (an empty
    // name is left to the later steps); the first missing one is named with its argument
    py::object columns = df.attr("columns");
    const std::pair<const char*, py::handle> named[] = {{"ds", ds}, {"y", y}};
    for (const auto& [param, name] : named) {
        if (!truth(name)) continue;
        int in = PySequence_Contains(columns.ptr(), name.ptr());
        if (in < 0) throw py::error_already_set();
        if (!in) vcore::raise_missing_column(PyExc_AssertionError, param, name, columns, "arr");
    }

    convert_dates(df, ds);
    // a value column left empty is named by no check (the fit refuses the table)
    int has_y = PySequence_Contains(columns.ptr(), y.ptr());
    if (has_y < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();  // an unhashable name: the table's own error follows
    }
    if (has_y == 1) check_history(df, ds, y);
    {
        py::dict names;
        names[ds] = py::str("ds");
        names[y] = py::str("y");
        py::dict k;
        k["columns"] = names;
        df = df.attr("rename")(**k);
    }

    py::object Prophet = vcore::import_from("prophet", "Prophet");
    // the fitter's progress notes ("Chain [1] start processing") and the model's own
    // ("Disabling daily seasonality ...") are no news to the user
    static bool quieted = false;
    if (!quieted) {
        vcore::quiet_library_log(vcore::import_from("cmdstanpy.utils", "get_logger")());
        vcore::quiet_library_log(vcore::import("logging").attr("getLogger")("prophet"));
        quieted = true;
    }
    py::object pd = global("pd");
    py::object model = Prophet();
    try {
        model.attr("fit")(df);
    } catch (py::error_already_set& e) {
        // the model's own refusal or its optimiser's failure (English, with the solver's
        // log): said as what to check in the two columns, the original kept as the cause
        if (!e.matches(PyExc_RuntimeError) && !(e.matches(PyExc_ValueError) && has_y == 1)) throw;
        vcore::raise_from_text(e, PyExc_ValueError,
                               vcore::reason_text("预测模型无法按参数 {}和参数 {}的数据拟合：请检查这两列，"
                                                  "日期要是真实的日期且不全相同，数值要是有限的数字且行数足够",
                                                  {vcore::column_argument("ds", ds), vcore::column_argument("y", y)}));
    }

    // the forecast steps in the data's own frequency (months for monthly data ...);
    // irregular or daily data steps in days
    py::dict fk;
    fk["periods"] = whole(periods);
    py::object freq = history_freq(pd, df[py::str("ds")]);
    if (!freq.is_none()) fk["freq"] = freq;
    py::object future = model.attr("make_future_dataframe")(**fk);
    py::object forecast = model.attr("predict")(future);

    py::list left_cols, right_cols;
    left_cols.append("ds");
    left_cols.append("y");
    for (const char* c : {"ds", "yhat", "yhat_lower", "yhat_upper"}) right_cols.append(c);
    py::dict mk;
    mk["on"] = "ds";
    mk["how"] = "right";
    return df[left_cols].attr("merge")(forecast[right_cols], **mk);
}

py::object seasonal_decom(vcore::Args& a) {
    py::object arr = a[0], ds = a[1], y = a[2], period = a[3];
    py::object xlo = global("xlo");
    py::object pd = global("pd");

    py::object df = global("load_to_dataframe")(arr);
    vcore::require_column(df, "ds", ds, "arr");
    vcore::require_column(df, "y", y, "arr");
    convert_dates(df, ds);
    py::object index = pd.attr("DatetimeIndex")(df[ds]);
    py::object freq = infer_freq(pd, index);
    {
        py::dict k;
        k["freq"] = freq;
        df.attr("index") = pd.attr("DatetimeIndex")(index, **k);
    }

    py::object seasonal_decompose = vcore::import_from("statsmodels.tsa.seasonal", "seasonal_decompose");
    py::dict k;
    k["model"] = "additive";
    py::object cycle = whole(period);
    k["period"] = cycle;
    // the decomposition needs two whole cycles of data: said with the rows there are (the
    // model's own refusal is English)
    const Py_ssize_t rows = py::len(df);
    long long length = PyLong_Check(cycle.ptr()) ? PyLong_AsLongLong(cycle.ptr()) : 0;
    if (length == -1 && PyErr_Occurred()) {  // a length too large to hold: more than any rows
        PyErr_Clear();
        length = LLONG_MAX / 2;
    }
    if (length >= 1 && static_cast<long long>(rows) < 2 * length)
        vcore::raise_reason(PyExc_ValueError,
                            "参数 period 为 {}{}，但数据只有 {} 行：季节性分解至少要两个完整的周期（{} 行）："
                            "请把 period 改为不大于 {} 的数，或选更多行的数据",
                            {cycle, py::str(length == 12 ? "（不填时就是 12）" : ""), py::int_(rows),
                             py::int_(2 * length), py::int_(rows / 2)});
    py::object parts = seasonal_decompose(df[y], **k);
    df[py::str("趋势")] = parts.attr("trend");
    df[py::str("季节性")] = parts.attr("seasonal");
    df[py::str("残差")] = parts.attr("resid");
    py::list cols;
    cols.append(y);
    for (const char* c : {"趋势", "季节性", "残差"}) cols.append(py::str(c));
    py::object result = df[cols];

    // Only a finished result gets its dates formatted: the calling cell's column on the
    // calling sheet, from the calling cell down over the rows the result spills into.
    py::object caller = xlo.attr("Caller")();
    py::dict ak;
    ak["style"] = "a1";
    py::object where = xlo.attr("Range")(caller.attr("address")(**ak));
    py::object block = where.attr("range")(0, 0, py::len(result), 0);
    block.attr("NumberFormatLocal") = py::str("yyyy/mm/dd");
    return result;
}

}  // namespace seriescells
