// Reasons a user can act on: the errors of a worksheet function about one of its
// arguments or cells, each one Chinese sentence that names the argument (and the cell)
// and says what to change. The kind of error stays the one the runtime raises for the
// same failure (KeyError for a missing column, ValueError for a text that is no number,
// TypeError for another value that is no number, IndexError for a position past the end).
// Cell values are placed into the texts as the runtime's texts, so any code point survives.
#pragma once
#include <pybind11/pybind11.h>

#include "vcore/func.hpp"

namespace vcore {
namespace py = pybind11;

// repr(v), or "<TypeName>" when repr() fails: a message never fails on the value it names.
py::object repr_of(py::handle v);
// Whether `v` is one of the host's error values (#DIV/0!, #N/A …).
bool is_error_value(py::handle v);
// A cell value as a reason shows it: an error value as its text (#DIV/0!), a date as
// 2025-01-03 (with its time when it has one), anything else as repr_of.
py::object shown_value(py::handle v);
// shown_value(v) cut to `limit` characters (an ellipsis marks the cut).
py::object short_repr(py::handle v, Py_ssize_t limit = 60);
// A cell's value as a reason about that cell shows it: TRUE and FALSE as the sheet shows
// them, anything else as short_repr does.
py::object cell_shown(py::handle v, Py_ssize_t limit = 60);

// The names of `columns` (a pandas Index, the keys of a record, any iterable of names)
// as one text for a message: 'a'、'b'、'c', at most the first 12, then how many more.
py::str listed_columns(py::handle columns);

// `type` (KeyError for a table's column) for a column name given to parameter `param`
// that the table does not have: "列 'x' 不存在：" and what to change, with the columns
// the table has (a table without column names: its header row is said to be empty). A
// table without data rows is the fault of its own argument, `data` when the caller
// names it (`param` names the column, not the range).
[[noreturn]] void raise_missing_column(PyObject* type, const char* param, py::handle name, py::handle columns,
                                       const char* data = nullptr);
// KeyError for a column of a fixed name, `name` (or its stand-in `other`, when not null),
// that the table given to `param` must have in its header row and does not: "列 'x' 不存在："
// with the columns the table has.
[[noreturn]] void raise_missing_header(const char* param, const char* name, const char* other, py::handle columns);

// The same test for a pandas table: `name` must be one of `table.columns`, else KeyError.
// A name that cannot be looked up (unhashable) is left to the table's own error.
void require_column(py::handle table, const char* param, py::handle name, const char* data = nullptr);

// def() for a function whose first argument is a table (a pandas DataFrame) and whose
// text arguments may name its columns: a KeyError that escapes the body for a name given
// to one of those parameters that the table lacks is raised again as the missing-column
// error above (still a KeyError), naming that parameter and listing the columns; a
// required parameter given an empty name is said to be empty.
py::object def_table(py::module_& m, FuncSpec spec, Body body);

// IndexError for a 1-based column number `given` of parameter `param` past a table of
// `width` columns.
[[noreturn]] void raise_column_past_end(const char* param, long long given, size_t width);

// ValueError for a 1-based column number `given` of parameter `param` below 1, for a
// table of `width` columns (negative when the table could not be read).
[[noreturn]] void raise_column_before_start(const char* param, py::handle given, long long width);

// "参数 close_column（列 '收'）": the argument `param` that names the table's column
// `column`, as a reason about one of that column's cells names it.
py::str column_argument(const char* param, py::handle column);
// Whether a cell is empty as a table holds it: None, a float NaN or pandas' NA.
bool blank_cell(py::handle v);
// Whether a cell holds a number as a table's numeric column takes it: not empty, no text,
// and float() takes it (whole and decimal numbers, truth values).
bool number_cell(py::handle v);

// A reason about one cell names it by its place, "第 3 个单元格" (nth_cell), and the error
// carries that place as its attribute `cell_place`, a tuple (words, param, column, index,
// value): `words` the place's words as the text holds them, `param` the argument that
// holds the cell, `column` the header of the table column it lies in (`index` counting
// the rows below the header, from 0) or None for a range read row by row (`index`
// counting its cells, from 0), `value` the cell's value. Whoever knows where the argument
// came from (the host runner knows the range's sheet and corner) puts the cell's address
// in place of the words; called without one, the text stands as it is.
py::str nth_cell(Py_ssize_t index);
// Raise `type` with `text` (which holds nth_cell(index)), marked with that place.
[[noreturn]] void raise_at_cell(PyObject* type, py::handle text, const char* param, py::handle column,
                                Py_ssize_t index, py::handle value);

// `type` for cell `index` (0-based, below the header) of the table column `column` given to
// `param`, which must hold a number: an empty cell is said to be empty, with `need` (what
// the chart needs the value for) and 请填上数字; any other value is said to be no number, to
// be changed into one. Marked with the cell's place (raise_at_cell).
[[noreturn]] void raise_cell_needs_number(PyObject* type, const char* param, py::handle column, Py_ssize_t index,
                                          py::handle v, const char* need);

// Whether a cell holds a number a chart draws by (an amount): a whole or decimal number,
// not empty, not a text and not TRUE or FALSE (a yes or no, though it counts as 1 or 0).
bool drawn_number(py::handle v);
// The number a text spells when it is a decimal number typed as text ('2149.20', '-3',
// '1.5e3', blanks around it), as a float; an empty object for any other value.
py::object typed_number(py::handle v);

// The row below the header (from 0) of the cell at `position` of a table's column: the
// table's own row label where it is a whole number (a table read from a range keeps the
// rows of its range as labels when it leaves empty rows out), else the position.
Py_ssize_t table_row(py::handle table, Py_ssize_t position);

// ValueError when `name`, given to `param`, is a header that the table holds more than
// once: the chart could not tell which of those columns is meant. Other names pass.
void require_single_column(py::handle table, const char* param, py::handle name);

// `type` when the table's column `column`, given to `param`, has an empty cell: each row
// needs a name there (`need` says what for, "饼图的每一块都要有名称"). Named by its cell.
void require_filled_column(PyObject* type, py::handle table, const char* param, py::handle column,
                           const char* need);

// What a chart draws by a column of numbers: `what` finishes "要用数字…" ("定点的大小");
// `optional`: the argument may be left empty; `blank_need`, when given, refuses an
// empty cell with that need ("每个点都要有大小"), else empty cells are left to the chart.
// `axis`: the column is a value axis that may hold names or dates instead (a bar's y with
// the bars laid across): a column of names or dates is left to the chart; words (texts,
// error values) among more numbers than words are named by their cell as anywhere else,
// and TRUE/FALSE among numbers, or a column of TRUE/FALSE, is refused.
// `negative_need`, when given, refuses a number below 0 with that need ("饼图的各块不能小于 0").
// A number typed as text counts as that number, and the column is given back to the table
// with those texts read as numbers (so the chart draws them as numbers).
struct NumberUse {
    const char* what;
    bool optional = false;
    const char* blank_need = nullptr;
    bool axis = false;
    const char* negative_need = nullptr;
};
// `type` (the kind of error the chart raises for a value it cannot take) when the table's
// column `column`, given to `param`, is no column of amounts: one that holds not one
// number (texts, TRUE/FALSE) is said as the wrong column, with its first values and
// what to change; a value that is no number among numbers is named by its cell. A name
// that is no column of the table, or one it holds more than once, is left to the
// chart's own lookup.
void require_number_column(PyObject* type, py::handle table, const char* param, py::handle column,
                           const NumberUse& use);

// What kept a file from being written or read, in a few Chinese words, from the OSError
// `error` (its kind and error number): "文件夹不存在", "那里是一个文件夹", "没有写入的权限",
// "磁盘空间不足" …; the system's error number when it is none of those.
py::str file_error_words(py::handle error);
// What to do about it, in a few words ("请先建好这个文件夹，或换一个存在的文件夹" …).
const char* file_error_advice(py::handle error);

// When `failed` is an OSError met while a chart's page was written to `path` (its own
// file, a temporary file beside it, or no file named: a full disk), raise it again, still
// of its kind, as one sentence naming the page and its folder, what stood in the way (a
// folder where the page should be, a file where the folder should be, no such folder, no
// right to write, a read-only or full disk) and what to change. Otherwise return.
void reword_page_error(py::error_already_set& failed, py::handle path);

// float(v) of cell `index` (0-based, row by row) of the range given to `param`. A cell
// that is no number raises what float() raises (ValueError for a text, TypeError for
// anything else), reworded: a text in the range's first row is most often its header
// row, and the sentence says so. `first_row` tells whether the cell lies in the first row.
double cell_number(py::handle v, const char* param, Py_ssize_t index, bool first_row);
// Raise that error for `v` now (the failed conversion's error, if any, is replaced).
[[noreturn]] void raise_not_number(py::handle v, const char* param, Py_ssize_t index, bool first_row);

// The error for a coordinate `value` (`what`: 经度 or 纬度) of the place `name` kept in
// the settings file as entry `entry` (0-based) of its "geo" list that is no number:
// ValueError for a text, TypeError for anything else.
[[noreturn]] void raise_place_not_number(py::handle name, Py_ssize_t entry, const char* what, py::handle value);

}  // namespace vcore
