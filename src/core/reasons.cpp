/*
 * Turns Python values into short display text and raises errors with Chinese wording, each naming
 * the parameter, column or cell the user must change: missing or empty column names, column
 * numbers out of range, cells that are not numbers, and chart pages that cannot be written.
 * repr_of, shown_value and short_repr build the quoted, shortened value text that every message
 * embeds. listed_columns and all_blank_names choose between an empty table, an empty header row
 * and a list of the existing names. def_table wraps a table function's body so that a KeyError it
 * raises for a text argument is reworded here, while any other error passes through unchanged.
 */
#include "vcore/reasons.hpp"

#include <datetime.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "vcore/runtime.hpp"
#include "vcore/text.hpp"

namespace vcore {

namespace {

// The most column names listed_columns writes out: with 15 columns it shows the first 12 and then
// the total count of 15.
constexpr Py_ssize_t kListedColumns = 12;

// The pending error of a failed conversion is of a kind we reword (a value of the wrong
// kind); anything else (MemoryError, an interrupt, an overflow) is raised as it is.
bool rewordable() {
    // No pending error at all (a conversion that failed without setting one) also counts as
    // rewordable.
    return !PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError);
}

}  // namespace

// Like repr(), except that an ordinary Exception from the value's own __repr__ gives "<typename>"
// instead. Interrupts and other non-Exception errors still propagate.
py::object repr_of(py::handle v) {
    PyObject* r = PyObject_Repr(v.ptr());
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        r = PyUnicode_FromFormat("<%s>", Py_TYPE(v.ptr())->tp_name);
        if (!r) throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(r);
}

// The type is matched by its exact name only. The result is true only when the member's `value` is
// a non-empty str starting with '#'; a missing attribute is cleared and gives false.
bool is_error_value(py::handle v) {
    // the host's error values (#DIV/0!, #N/A …) are members of its CellError enumeration
    if (std::strcmp(Py_TYPE(v.ptr())->tp_name, "CellError") != 0) return false;
    PyObject* value = PyObject_GetAttrString(v.ptr(), "value");
    if (!value) {
        PyErr_Clear();
        return false;
    }
    bool error = PyUnicode_Check(value) && PyUnicode_GET_LENGTH(value) > 0 && PyUnicode_READ_CHAR(value, 0) == '#';
    Py_DECREF(value);
    return error;
}

// Exact str, float, int and None go through repr, so text keeps its quotes. Arrays of up to 2
// dimensions are described by their shape, error values by their '#' text, and dates by strftime.
// Everything else, bool included (it is not an exact int), falls through to repr.
py::object shown_value(py::handle v) {
    PyObject* o = v.ptr();
    if (PyUnicode_CheckExact(o) || PyFloat_CheckExact(o) || PyLong_CheckExact(o) || o == Py_None) return repr_of(v);
    if (std::strcmp(Py_TYPE(o)->tp_name, "numpy.ndarray") == 0) {
        // a range's cells: said by its size, not printed cell by cell over several lines
        PyObject* shape = PyObject_GetAttrString(o, "shape");
        // A 0-dimensional shape gives no sides, and such an array falls through to repr. Shapes
        // with more than 2 dimensions, or a failed attribute lookup, take the else branch.
        if (shape && PyTuple_Check(shape) && PyTuple_GET_SIZE(shape) <= 2) {
            std::vector<py::object> sides;
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(shape); ++i)
                sides.push_back(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(shape, i)));
            Py_DECREF(shape);
            if (sides.size() == 2) return reason_text("一个 {} 行 {} 列的区域", {sides[0], sides[1]});
            if (sides.size() == 1) return reason_text("一个有 {} 个单元格的区域", {sides[0]});
        } else {
            Py_XDECREF(shape);
            PyErr_Clear();
        }
    }
    if (is_error_value(v)) {
        PyObject* value = PyObject_GetAttrString(o, "value");
        if (!value) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(value);
    }
    // The datetime C API is imported at the first date-like value. If that import fails,
    // PyDateTimeAPI stays null and the error is cleared below.
    if (!PyDateTimeAPI) PyDateTime_IMPORT;
    if (PyDateTimeAPI && PyDate_Check(o)) {
        // A plain date is always shown date-only. A datetime is shown with its time unless it is
        // exactly midnight, so 09:30 gives "%Y-%m-%d %H:%M:%S".
        bool midnight = !PyDateTime_Check(o) ||
                        (PyDateTime_DATE_GET_HOUR(o) == 0 && PyDateTime_DATE_GET_MINUTE(o) == 0 &&
                         PyDateTime_DATE_GET_SECOND(o) == 0 && PyDateTime_DATE_GET_MICROSECOND(o) == 0);
        PyObject* text = PyObject_CallMethod(o, "strftime", "s", midnight ? "%Y-%m-%d" : "%Y-%m-%d %H:%M:%S");
        if (text && PyUnicode_Check(text)) return py::reinterpret_steal<py::object>(text);
        Py_XDECREF(text);
        // A strftime failure that is an ordinary Exception leaves the value to repr; anything else
        // propagates.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
    }
    PyErr_Clear();  // a failed datetime import leaves the value to repr
    return repr_of(v);
}

// The cut counts characters of the shown text, quotes included. With limit 5, 'abcdefgh' (10
// characters with quotes) becomes 'abcd followed by the ellipsis.
py::object short_repr(py::handle v, Py_ssize_t limit) {
    py::object r = shown_value(v);
    if (PyUnicode_GET_LENGTH(r.ptr()) <= limit) return r;
    PyObject* head = PyUnicode_Substring(r.ptr(), 0, limit);
    if (!head) throw py::error_already_set();
    return reason_text("{}…", {py::reinterpret_steal<py::object>(head)});
}

py::object cell_shown(py::handle v, Py_ssize_t limit) {
    // Checked before short_repr, which would show Python's True/False; here they appear as a
    // spreadsheet writes them.
    if (PyBool_Check(v.ptr())) return py::str(v.ptr() == Py_True ? "TRUE" : "FALSE");
    return short_repr(v, limit);
}

// Every item is iterated so the total is counted, but only the first kListedColumns are shown and
// joined with "、". No columns gives an empty string, which callers read as "the table has no
// data".
py::str listed_columns(py::handle columns) {
    PyObject* it = PyObject_GetIter(columns.ptr());
    if (!it) throw py::error_already_set();
    py::object iter = py::reinterpret_steal<py::object>(it);
    py::list shown;
    Py_ssize_t count = 0;
    while (PyObject* item = PyIter_Next(it)) {
        // Holds the new reference so each item is released at the end of its iteration.
        py::object held = py::reinterpret_steal<py::object>(item);
        if (count++ < kListedColumns) shown.append(short_repr(item));
    }
    // PyIter_Next returns null both at the end and on failure; a pending error tells the two
    // apart.
    if (PyErr_Occurred()) throw py::error_already_set();
    PyObject* joined = PyUnicode_Join(py::str("、").ptr(), shown.ptr());
    if (!joined) throw py::error_already_set();
    py::str text = py::reinterpret_steal<py::str>(joined);
    if (count > kListedColumns) text = reason_text("{} 等共 {} 列", {text, py::int_(count)});
    return text;
}

namespace {

// Whether every column name is empty (None, NaN or a blank text): a header row left empty.
bool all_blank_names(py::handle columns) {
    PyObject* it = PyObject_GetIter(columns.ptr());
    if (!it) throw py::error_already_set();
    py::object iter = py::reinterpret_steal<py::object>(it);
    bool any = false;
    while (PyObject* item = PyIter_Next(it)) {
        py::object held = py::reinterpret_steal<py::object>(item);
        if (!blank_cell(held) && !blank_text(held)) return false;
        any = true;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    // With no columns at all this is false; callers treat that case separately, through an empty
    // listed_columns text.
    return any;
}

}  // namespace

// The cases are tested in order: no columns (the range holds no data), then a header row whose
// names are all blank, then the general message listing the existing names. When `data` is given,
// the wording also names the parameter that holds the data.
void raise_missing_column(PyObject* type, const char* param, py::handle name, py::handle columns,
                          const char* data) {
    // A KeyError still pending from the failed lookup would otherwise be present during the Python
    // calls made while building the message.
    PyErr_Clear();
    py::str have = listed_columns(columns);
    py::str shown = text_of(name);  // the name as written, between quotes
    if (PyUnicode_GET_LENGTH(have.ptr()) == 0) {
        if (data)
            raise_reason(type, "参数 {} 没有数据（列 '{}' 不存在）：请为参数 {} 选含表头行和数据行的区域",
                         {py::str(data), shown, py::str(data)});
        raise_reason(type, "列 '{}' 不存在：数据区域没有数据，请选含表头行和数据行的区域", {shown});
    }
    if (all_blank_names(columns)) {
        if (data)
            raise_reason(type, "列 '{}' 不存在：参数 {} 的第一行（表头行）是空的，请为它选第一行写着列名的区域，"
                               "再把参数 {} 填成其中的列名", {shown, py::str(data), py::str(param)});
        raise_reason(type, "列 '{}' 不存在：数据区域的第一行（表头行）是空的，请选第一行写着列名的区域，"
                           "再把参数 {} 填成其中的列名", {shown, py::str(param)});
    }
    raise_reason(type, "列 '{}' 不存在：请把参数 {} 改成数据区域表头里的列名（现有 {}）", {shown, py::str(param), have});
}

// `other`, when given, is a second header name the message offers as accepted in place of `name`.
void raise_missing_header(const char* param, const char* name, const char* other, py::handle columns) {
    PyErr_Clear();
    py::str have = listed_columns(columns);
    if (other)
        raise_reason(PyExc_KeyError, "列 '{}' 不存在：参数 {} 的表头行要有 '{}' 列（或 '{}' 列），请在表头加上它（现有 {}）",
                     {py::str(name), py::str(param), py::str(name), py::str(other), have});
    raise_reason(PyExc_KeyError, "列 '{}' 不存在：参数 {} 的表头行要有 '{}' 列，请在表头加上它（现有 {}）",
                 {py::str(name), py::str(param), py::str(name), have});
}

// Fails early with the reworded missing-column error when `name` is not among table.columns. Only
// AttributeError and TypeError are let through for the later use to report; any other lookup error
// propagates.
void require_column(py::handle table, const char* param, py::handle name, const char* data) {
    PyObject* cols = PyObject_GetAttrString(table.ptr(), "columns");
    if (!cols) {
        // not a table: its own use reports that
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return;
    }
    py::object columns = py::reinterpret_steal<py::object>(cols);
    int in = PySequence_Contains(cols, name.ptr());
    if (in < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();  // an unhashable name: the table's own error follows
        return;
    }
    if (!in) raise_missing_column(PyExc_KeyError, param, name, columns, data);
}

namespace {

// A parameter of a table function: its name, and whether the call must give it (only
// such a parameter is blamed for an empty name: an optional one left empty means "none").
struct TableParam {
    std::string name;
    // True when the parameter has no default value.
    bool required;
};

// When `failed` (a KeyError) is about a text argument of `a` that names no column of the
// table a[0], raise the missing-column error for it; otherwise return.
void reword_key_error(py::error_already_set& failed, Args& a, const std::vector<TableParam>& params) {
    // Index 0 is the table, so at least one further argument is needed for there to be anything to
    // blame.
    if (a.size() < 2) return;
    PyObject* cols = PyObject_GetAttrString(a[0].ptr(), "columns");
    if (!cols) {
        PyErr_Clear();
        return;
    }
    py::object columns = py::reinterpret_steal<py::object>(cols);
    py::object value = failed.value();
    py::object key;
    // A key is taken only when args is a one-element tuple, as it is for a KeyError raised with a
    // single key.
    PyObject* args = PyObject_GetAttrString(value.ptr(), "args");
    if (!args) {
        PyErr_Clear();
    } else {
        py::object held = py::reinterpret_steal<py::object>(args);
        if (PyTuple_Check(args) && PyTuple_GET_SIZE(args) == 1) key = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args, 0));
    }
    py::str text = text_of(value);
    // Arguments and params are paired by position. The loop stops at the shorter of the two and
    // skips index 0, the table.
    for (size_t i = 1; i < a.size() && i < params.size(); ++i) {
        py::object v = a[i];
        if (!PyUnicode_Check(v.ptr())) continue;
        const bool empty = PyUnicode_GET_LENGTH(v.ptr()) == 0;
        if (empty && !params[i].required) continue;
        bool named = key && PyUnicode_Check(key.ptr()) && PyUnicode_Compare(key.ptr(), v.ptr()) == 0;
        if (!named && !empty) {
            // a list lookup: "['x'] not in index", "None of [Index(['x'], ...)] are in the [columns]"
            // (an empty name is named only by the key itself: '' stands in many texts)
            py::object shown = repr_of(v);
            int has = PySequence_Contains(text.ptr(), shown.ptr());
            if (has < 0) throw py::error_already_set();
            named = has == 1;
        }
        if (!named) continue;
        // An argument that is a column of the table is not blamed, since the KeyError then came
        // from some other lookup. An unhashable argument is skipped.
        int in = PySequence_Contains(columns.ptr(), v.ptr());
        if (in < 0) {
            PyErr_Clear();
            continue;
        }
        if (!in) {
            // a column argument left empty is said to be empty, with the names it may take
            const char* param = params[i].name.c_str();
            // When the header holds real names, an empty required argument gets the "parameter is
            // empty" message listing those names. An empty or blank header goes to
            // raise_missing_column, which words those cases.
            if (empty && !all_blank_names(columns)) {
                py::str have = listed_columns(columns);
                if (PyUnicode_GET_LENGTH(have.ptr()) > 0)
                    raise_reason(PyExc_KeyError, "参数 {} 是空的：请填数据区域表头里的列名（现有 {}）", {py::str(param), have});
            }
            raise_missing_column(PyExc_KeyError, param, v, columns);
        }
    }
}

}  // namespace

// Any KeyError from the body goes through reword_key_error. When that raises nothing, the original
// error is rethrown unchanged; errors of other kinds are never touched.
py::object def_table(py::module_& m, FuncSpec spec, Body body) {
    std::vector<TableParam> params;
    // A parameter counts as required when it has no default value.
    for (const Param& p : spec.params) params.push_back({p.name, !p.default_value});
    Body guarded = [params = std::move(params), body = std::move(body)](Args& a) -> py::object {
        // a column name the header row holds twice: said before the chart picks either
        for (size_t i = 1; i < a.size() && i < params.size(); ++i)
            if (params[i].name != "title") require_single_column(a[0], params[i].name.c_str(), a[i]);
        try {
            return body(a);
        } catch (py::error_already_set& e) {
            // The bare `throw;` rethrows the very same error_already_set, keeping its Python
            // error.
            if (!e.matches(PyExc_KeyError)) throw;
            reword_key_error(e, a, params);
            throw;
        }
    };
    return def(m, std::move(spec), std::move(guarded));
}

// The wording depends on the width: 0 columns, exactly 1, or otherwise a range. For example, given
// 5 with a width of 3, the message asks for a number from 1 to 3.
void raise_column_past_end(const char* param, long long given, size_t width) {
    if (width == 0)
        raise_reason(PyExc_IndexError, "参数 {} 为 {}，但表格没有列：请先选有数据的表格", {py::str(param), py::int_(given)});
    if (width == 1)
        raise_reason(PyExc_IndexError, "参数 {} 为 {}，但表格只有 1 列：请填 1，或选更宽的区域", {py::str(param), py::int_(given)});
    raise_reason(PyExc_IndexError, "参数 {} 为 {}，但表格只有 {} 列：请填 1 到 {} 之间的列号",
                 {py::str(param), py::int_(given), py::int_(width), py::int_(width)});
}

// A negative width means the table's width is not known, so the message only says that numbering
// starts at 1. `given` stays a Python object, so it is shown exactly as passed.
void raise_column_before_start(const char* param, py::handle given, long long width) {
    if (width == 0)
        raise_reason(PyExc_ValueError, "参数 {} 为 {}，但表格没有列：请先选有数据的表格", {py::str(param), given});
    if (width < 0)
        raise_reason(PyExc_ValueError, "参数 {} 为 {}，但列号从 1 数起：请填 1 或更大的列号", {py::str(param), given});
    raise_reason(PyExc_ValueError, "参数 {} 为 {}，但列号从 1 数起：请填 1 到 {} 之间的列号",
                 {py::str(param), given, py::int_(width)});
}

py::str column_argument(const char* param, py::handle column) {
    // For param value and column '值' this gives value（列 '值'）; repr supplies the quotes around a
    // text column.
    return reason_text("{}（列 {}）", {py::str(param), repr_of(column)});
}

bool blank_cell(py::handle v) {
    if (v.is_none()) return true;
    // NaN in any float, including a float subclass, counts as blank.
    if (PyFloat_Check(v.ptr())) return std::isnan(PyFloat_AS_DOUBLE(v.ptr()));
    return std::strcmp(Py_TYPE(v.ptr())->tp_name, "NAType") == 0;  // pandas' missing value
}

bool number_cell(py::handle v) {
    // Text never counts as a number, even "12", which float() would accept. Any other value counts
    // when float() accepts it, so True counts, as 1.0.
    if (blank_cell(v) || PyUnicode_Check(v.ptr())) return false;
    PyObject* f = PyNumber_Float(v.ptr());
    if (f) {
        Py_DECREF(f);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError))
        throw py::error_already_set();
    PyErr_Clear();
    return false;
}

// The 0-based index is shown counted from 1, so index 0 becomes 第 1 个单元格.
py::str nth_cell(Py_ssize_t index) { return reason_text("第 {} 个单元格", {py::int_(index + 1)}); }

// The exception instance carries `cell_place` as (cell text, param, column, 0-based index, value),
// so code that catches it can find the cell. Every path ends in a throw.
void raise_at_cell(PyObject* type, py::handle text, const char* param, py::handle column, Py_ssize_t index,
                   py::handle value) {
    py::tuple place = py::make_tuple(nth_cell(index), py::str(param), column, py::int_(index), value);
    PyObject* err = PyObject_CallOneArg(type, text.ptr());
    if (!err) throw py::error_already_set();
    py::object held = py::reinterpret_steal<py::object>(err);
    if (PyObject_SetAttrString(err, "cell_place", place.ptr()) < 0) throw py::error_already_set();
    // PyErr_SetObject takes its own reference, so `held` may release its reference during
    // unwinding.
    PyErr_SetObject(type, err);
    throw py::error_already_set();
}

void raise_cell_needs_number(PyObject* type, const char* param, py::handle column, Py_ssize_t index, py::handle v,
                             const char* need) {
    // no blank after the closing bracket: 参数 value（列 '值'）的第 1 个单元格
    py::str named = column_argument(param, column), at = nth_cell(index);
    // `need` is the caller's reason a number is required there, and it is worded into the
    // blank-cell message.
    if (blank_cell(v))
        raise_at_cell(type, reason_text("参数 {}的{}是空的：{}，请填上数字", {named, at, py::str(need)}), param, column,
                      index, v);
    raise_at_cell(type, reason_text("参数 {}的{} {} 不是数字：请把它改成数字", {named, at, cell_shown(v)}), param, column,
                  index, v);
}

namespace {

// os.path.<name>(v), or an empty object when it fails (a path the runtime refuses).
py::object path_call(const char* name, py::handle v) {
    // os.path is imported on each call. Only ordinary Exceptions from the call become an empty
    // result.
    PyObject* mod = vcore::import_module("os.path");
    if (!mod) throw py::error_already_set();
    py::object held = py::reinterpret_steal<py::object>(mod);
    PyObject* r = PyObject_CallMethod(mod, name, "O", v.ptr());
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return {};
    }
    return py::reinterpret_steal<py::object>(r);
}

// Whether an error's file (`filename` of an OSError) lies in `folder`: the page itself
// or its temporary file, not a file the chart library read on its way.
bool in_folder(py::handle filename, const py::object& folder) {
    if (!PyUnicode_Check(filename.ptr())) return false;  // a descriptor, or bytes: not ours
    py::object full = path_call("abspath", filename);
    if (!full) return false;
    py::object dir = path_call("dirname", full);
    if (!dir) return false;
    // A plain string comparison of the two folders, with no case or link normalisation.
    int same = PyObject_RichCompareBool(dir.ptr(), folder.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    return same == 1;
}

bool is_kind(PyObject* value, PyObject* type) { return PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(type)); }

}  // namespace

namespace {

// The result is 0 when errno is absent, not an int (for example None), or too large for a long.
long errno_of(PyObject* e) {
    long code = 0;
    PyObject* no = PyObject_GetAttrString(e, "errno");
    if (!no) {
        PyErr_Clear();
        return 0;
    }
    if (PyLong_Check(no)) code = PyLong_AsLong(no);
    Py_DECREF(no);
    if (code == -1 && PyErr_Occurred()) PyErr_Clear();
    return code;
}

enum class FileFault { Folder, NotFolder, Missing, ReadOnly, Full, Permission, Io, LongName, Other };

// Exception kinds are tested before errno codes, and the errno codes before PermissionError. A
// PermissionError carrying EROFS is therefore reported as ReadOnly.
FileFault file_fault(PyObject* e) {
    const long code = errno_of(e);
    if (is_kind(e, PyExc_IsADirectoryError)) return FileFault::Folder;
    if (is_kind(e, PyExc_NotADirectoryError)) return FileFault::NotFolder;
    if (is_kind(e, PyExc_FileNotFoundError)) return FileFault::Missing;
    if (code == EROFS) return FileFault::ReadOnly;
    if (code == ENOSPC
#ifdef EDQUOT
        || code == EDQUOT
#endif
    )
        return FileFault::Full;
    if (is_kind(e, PyExc_PermissionError)) return FileFault::Permission;
    if (code == EIO) return FileFault::Io;
    if (code == ENAMETOOLONG) return FileFault::LongName;
    return FileFault::Other;
}

}  // namespace

// Gives the cause phrase for an OSError. Unrecognised causes are worded with the raw errno, 0 when
// there is none.
py::str file_error_words(py::handle error) {
    switch (file_fault(error.ptr())) {
        case FileFault::Folder: return py::str("那里是一个文件夹");
        case FileFault::NotFolder: return py::str("路径中有一段是文件而不是文件夹");
        case FileFault::Missing: return py::str("文件夹不存在");
        case FileFault::ReadOnly: return py::str("磁盘是只读的");
        case FileFault::Full: return py::str("磁盘空间不足");
        case FileFault::Permission: return py::str("没有写入的权限");
        case FileFault::Io: return py::str("磁盘读写出错");
        case FileFault::LongName: return py::str("文件名太长");
        case FileFault::Other: break;
    }
    return reason_text("系统报告错误，错误号 {}", {py::int_(errno_of(error.ptr()))});
}

// Gives the remedy that pairs with file_error_words for the same error.
const char* file_error_advice(py::handle error) {
    switch (file_fault(error.ptr())) {
        case FileFault::Folder: return "请换一个文件名，或把这个文件夹改名或移走";
        case FileFault::NotFolder: return "请把占着文件夹位置的文件改名或移走，或换一个文件夹";
        case FileFault::Missing: return "请先建好这个文件夹，或换一个存在的文件夹";
        case FileFault::ReadOnly: return "请换一个可以写入的磁盘上的文件夹";
        case FileFault::Full: return "请腾出磁盘空间后重新计算";
        case FileFault::Permission: return "请关闭占用这个文件的程序，或换一个可以写入的文件夹";
        case FileFault::Io: return "请检查磁盘后重新计算";
        case FileFault::LongName: return "请换一个短一些的文件名";
        case FileFault::Other: break;
    }
    return "请检查这个文件夹和磁盘后重新计算";
}

// Only OSErrors are reworded, and only when `filename` is None or lies in the page's own folder;
// otherwise this returns. The causes are tested in the same order as file_fault. ENAMETOOLONG and
// any other code get the generic message with the errno.
void reword_page_error(py::error_already_set& failed, py::handle path) {
    if (!failed.matches(PyExc_OSError)) return;
    py::object value = failed.value();
    py::object full = path_call("abspath", path);
    // A path that abspath refuses is used as given.
    if (!full) full = py::reinterpret_borrow<py::object>(path);
    py::object folder = path_call("dirname", full);
    py::object name = path_call("basename", full);
    if (!folder || !name) return;
    PyObject* filename = PyObject_GetAttrString(value.ptr(), "filename");
    if (!filename) {
        PyErr_Clear();
        return;
    }
    py::object file = py::reinterpret_steal<py::object>(filename);
    if (!file.is_none() && !in_folder(file, folder)) return;
    PyObject* e = value.ptr();
    // The code stays 0 when errno is missing or unreadable.
    long code = 0;
    PyObject* no = PyObject_GetAttrString(e, "errno");
    if (!no) {
        PyErr_Clear();
    } else {
        if (PyLong_Check(no)) code = PyLong_AsLong(no);
        Py_DECREF(no);
        if (code == -1 && PyErr_Occurred()) PyErr_Clear();
    }
    const char* why;
    if (is_kind(e, PyExc_IsADirectoryError))
        why = "那里有一个同名的文件夹占着网页的位置，请把这个文件夹改名或移走";
    else if (is_kind(e, PyExc_NotADirectoryError))
        why = "这个路径中有一项是文件而不是文件夹，请把占着文件夹位置的文件改名或移走，或换一个文件夹";
    else if (is_kind(e, PyExc_FileNotFoundError))
        why = "这个文件夹不存在，请先建好它，或换一个存在的文件夹";
    else if (code == EROFS)
        why = "它所在的磁盘是只读的，请换一个可以写入的磁盘上的文件夹";
    else if (code == ENOSPC
#ifdef EDQUOT
             || code == EDQUOT
#endif
    )
        why = "磁盘空间不足，请腾出空间后重新计算";
    else if (is_kind(e, PyExc_PermissionError))
        why = "没有写入这个文件夹的权限（或同名网页正被别的程序占用），请关闭占用它的程序，或换一个可以写入的文件夹";
    else if (code == EIO)
        why = "磁盘读写出错，请检查磁盘后重新计算";
    else
        why = nullptr;
    // the same kind of error; a kind of a library's own is raised as the runtime's OSError
    PyObject* kind = reinterpret_cast<PyObject*>(Py_TYPE(e));
    // Built-in OSError subclasses are static types, so they keep their own kind.
    if (Py_TYPE(e)->tp_flags & Py_TPFLAGS_HEAPTYPE) kind = PyExc_OSError;
    py::str shown_name = text_of(name), shown_folder = text_of(folder);
    if (why)
        raise_from_text(failed, kind,
                        reason_text("无法把图表网页 '{}' 写入文件夹 '{}'：{}", {shown_name, shown_folder, py::str(why)}));
    raise_from_text(failed, kind,
                    reason_text("无法把图表网页 '{}' 写入文件夹 '{}'：系统报告错误（错误号 {}），请检查这个文件夹和磁盘后重新计算",
                                {shown_name, shown_folder, py::int_(code)}));
}

// An exact float is returned without conversion; anything else goes through float().
double cell_number(py::handle v, const char* param, Py_ssize_t index, bool first_row) {
    PyObject* o = v.ptr();
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    PyObject* f = PyNumber_Float(o);
    // raise_not_number ends in a throw on every path, so `f` is non-null below.
    if (!f) raise_not_number(v, param, index, first_row);
    double d = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return d;
}

// The exception kind follows the pending error when there is one. Without one, text gives
// ValueError and other values TypeError. The first-row wording for text suggests that the range
// may include its header row.
void raise_not_number(py::handle v, const char* param, Py_ssize_t index, bool first_row) {
    if (!rewordable()) throw py::error_already_set();
    PyObject* type = PyUnicode_Check(v.ptr()) ? PyExc_ValueError : PyExc_TypeError;
    if (PyErr_Occurred()) type = PyErr_ExceptionMatches(PyExc_ValueError) ? PyExc_ValueError : PyExc_TypeError;
    PyErr_Clear();
    py::object shown = cell_shown(v);
    py::str at = nth_cell(index), name(param);
    const char* pattern = !PyUnicode_Check(v.ptr()) ? "参数 {} 的{} {} 不是数字：请把它改成数字或清空"
                          : first_row ? "参数 {} 的{} {} 是文本而不是数字：区域若包含表头行，请从第一行数据选起，"
                                        "否则请把它改成数字或清空"
                                      : "参数 {} 的{} {} 是文本而不是数字：请把它改成数字或清空";
    raise_at_cell(type, reason_text(pattern, {name, at, shown}), param, py::none(), index, v);
}

// `entry` is 0-based, so the message shows it counted from 1.
void raise_place_not_number(py::handle name, Py_ssize_t entry, const char* what, py::handle value) {
    raise_reason(PyUnicode_Check(value.ptr()) ? PyExc_ValueError : PyExc_TypeError,
                 "设置的地点 {} 的{} {} 不是数字（设置文件中 \"geo\" 的第 {} 项）：请在{}中修改它的经纬度，"
                 "例如经度 116.4074、纬度 39.9042",
                 {short_repr(name), py::str(what), short_repr(value), py::int_(entry + 1), settings_where(SettingsPart::Places)});
}

}  // namespace vcore
