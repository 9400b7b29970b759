// Workbook merge: the active sheets of chosen books stacked into the sheet "合并工作薄",
// each block led by the book's short name and a running row number.
#include <algorithm>
#include <string>
#include <vector>

#include "workbook.hpp"

namespace py = pybind11;

namespace wb {

namespace {

// The used range's value as rows of values: a single filled cell (which the host gives
// as one value) is a one-by-one table; an empty sheet has no rows.
std::vector<py::list> table_of(const py::object& values) {
    std::vector<py::list> rows;
    if (values.is_none()) return rows;
    bool table = PyList_Check(values.ptr()) || PyTuple_Check(values.ptr()) || py::hasattr(values, "tolist");
    if (!table) {
        py::list one;
        one.append(values);
        rows.push_back(one);
        return rows;
    }
    py::object v = py::hasattr(values, "tolist") ? values.attr("tolist")() : values;
    for (auto r : v) {
        py::list row;
        if (PyList_Check(r.ptr()) || PyTuple_Check(r.ptr())) {
            for (auto x : r) row.append(literal(x));
        } else {
            row.append(literal(r));
        }
        rows.push_back(row);
    }
    return rows;
}

py::object normalised(const py::object& path) {
    py::object p = g("os").attr("path");
    return p.attr("normcase")(p.attr("abspath")(path));
}

// The open workbook of this path, if the user has it open already.
py::object already_open(const py::object& path) {
    py::object want = normalised(path);
    py::object books = app().attr("workbooks");
    for (auto book : books) {
        py::object full = py::getattr(book, "path", py::none());
        if (full.is_none() || py::len(py::str(full)) == 0) continue;
        if (normalised(full).equal(want)) return py::reinterpret_borrow<py::object>(book);
    }
    return py::none();
}

void pad(py::list& row, size_t width) {
    while (row.size() < width) row.append(py::str(""));
}

// A number format the merged sheet gives a run of cells: rows `first` to `last` (zero-based
// rows of the merged table's sheet) of column `column`.
struct Format {
    long long first, last, column;
    py::object text;
};

bool is_general(const py::object& format) {
    return PyUnicode_Check(format.ptr()) && PyUnicode_CompareWithASCIIString(format.ptr(), "General") == 0;
}

// The number formats of the book's used range `used` (its `rows` rows, `columns` columns),
// as runs of the merged sheet from row `top` and column `left`: dates, times, percentages
// and currencies then show as they did in their book rather than as bare numbers. A column
// whose cells below its first share one format is read with one call, any other cell by cell.
void formats_of(const py::object& used, long long rows, long long columns, long long top, long long left,
                std::vector<Format>& out) {
    py::object cells = used.attr("Cells");
    auto add = [&](long long row, long long count, long long column, const py::object& format) {
        if (!PyUnicode_Check(format.ptr()) || is_general(format) || PyUnicode_GET_LENGTH(format.ptr()) == 0) return;
        if (!out.empty() && out.back().column == left + column && out.back().last + 1 == top + row &&
            out.back().text.equal(format)) {
            out.back().last = top + row + count - 1;
            return;
        }
        out.push_back(Format{top + row, top + row + count - 1, left + column, format});
    };
    for (long long c = 1; c <= columns; ++c) {
        add(0, 1, c - 1, cells(1, c).attr("NumberFormat"));
        if (rows < 2) continue;
        py::object below = used.attr("Worksheet").attr("Range")(cells(2, c), cells(rows, c)).attr("NumberFormat");
        if (!below.is_none()) {
            add(1, rows - 1, c - 1, below);
            continue;
        }
        for (long long r = 2; r <= rows; ++r) add(r - 1, 1, c - 1, cells(r, c).attr("NumberFormat"));
    }
}

// The words of the spreadsheet's refusal to open or read a book (a com_error carries them as
// its third item's third item), else the error's own text.
py::object refusal_words(py::error_already_set& e) {
    py::object args = py::getattr(e.value(), "args", py::none());
    if (PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) >= 3) {
        PyObject* detail = PyTuple_GET_ITEM(args.ptr(), 2);
        if (PyTuple_Check(detail) && PyTuple_GET_SIZE(detail) >= 3 && PyUnicode_Check(PyTuple_GET_ITEM(detail, 2)))
            return py::reinterpret_borrow<py::str>(PyTuple_GET_ITEM(detail, 2)).attr("strip")();
    }
    return py::str(e.value());
}

// Why the book at `path` could not be read, in the user's words: the file is gone, is a
// folder, may not be read, or is no .xlsx package; otherwise what the spreadsheet said.
py::str unread_reason(const py::object& path, py::error_already_set& e) {
    py::object os = g("os");
    py::object os_path = os.attr("path");
    if (!py::bool_(os_path.attr("exists")(path))) return py::str("找不到这个文件（它可能已被移走、改名或删除）");
    if (py::bool_(os_path.attr("isdir")(path))) return py::str("这是一个文件夹，不是工作簿");
    if (!py::bool_(os.attr("access")(path, os.attr("R_OK")))) return py::str("没有读取这个文件的权限");
    bool package = false;
    try {
        package = py::bool_(vcore::import("zipfile").attr("is_zipfile")(path));
    } catch (py::error_already_set&) {
        package = true;  // (not known: what the spreadsheet said is the reason)
    }
    if (!package) return py::str("文件已损坏，或不是 .xlsx 工作簿（它没有 .xlsx 文件的格式）");
    return vcore::reason_text("电子表格程序无法打开或读取它（{}），文件可能已损坏", {refusal_words(e)});
}

void close_unsaved(const py::object& book) {
    py::dict c;
    c["save"] = false;
    book.attr("close")(**c);
}

}  // namespace

py::object merge_books() {
    py::object application = app();
    py::dict kw;
    kw["MultiSelect"] = true;
    kw["Title"] = "请选择文件";
    py::object chosen = application.attr("GetOpenFilename")("Excel Files (*.xlsx), *.xlsx", **kw);
    if (PyBool_Check(chosen.ptr()) || chosen.is_none()) return py::none();
    py::list paths;
    if (PyUnicode_Check(chosen.ptr())) paths.append(chosen);
    else
        for (auto p : chosen) paths.append(p);
    size_t n = paths.size();
    if (n == 0) {
        msgbox("没有选择文件，未合并任何内容");
        return py::none();
    }
    py::object home = g("xlo").attr("active_workbook")();

    std::vector<py::list> merged;
    std::vector<Format> formats;
    py::list unread;  // one line per book that could not be read: its path and why
    size_t width = 0;
    py::object os_path = g("os").attr("path");
    for (size_t j = 1; j <= n; ++j) {
        py::object path = paths[j - 1];
        py::str where = concat({py::str(std::to_string(j) + "/" + std::to_string(n) + "："), py::str(path)});
        print_status(concat({py::str("正在处理文件"), where}));

        // A book the user has open is read as it is and left open; any other is opened
        // read-only and closed again on every path. A book that cannot be opened or read is
        // named in the report, and the others are merged all the same.
        std::vector<py::list> rows;
        std::vector<Format> book_formats;
        long long top = static_cast<long long>(merged.size()) + 1;  // (below the heading row)
        try {
            py::object book = already_open(path);
            bool ours = book.is_none();
            if (ours) {
                py::dict open_kw;
                open_kw["read_only"] = true;
                book = application.attr("open")(path, **open_kw);
            }
            try {
                py::object used = book.attr("worksheets").attr("active").attr("used_range");
                rows = table_of(used.attr("value"));
                if (!rows.empty()) {
                    size_t columns = 0;
                    for (auto& r : rows) columns = std::max(columns, r.size());
                    try {
                        formats_of(used.attr("to_com")(), static_cast<long long>(rows.size()),
                                   static_cast<long long>(columns), top, 2, book_formats);
                    } catch (py::error_already_set&) {
                        book_formats.clear();  // its values are merged without their formats
                    }
                }
            } catch (py::error_already_set&) {
                if (ours) {
                    try {
                        close_unsaved(book);
                    } catch (py::error_already_set&) {
                    }
                }
                throw;
            }
            if (ours) close_unsaved(book);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            unread.append(concat({py::str(path), py::str("："), unread_reason(path, e)}));
            continue;
        }
        if (rows.empty()) {
            print_status(concat({py::str("文件"), where, py::str(", 活跃sheet无可用数据")}));
            continue;
        }
        // the file's name without its extension (a dot inside the name stays)
        py::object short_name = os_path.attr("splitext")(os_path.attr("basename")(path))[py::int_(0)];
        std::vector<py::list> block;
        block.reserve(rows.size());
        for (size_t r = 0; r < rows.size(); ++r) {
            py::list out;
            if (r == 0) {
                out.append(py::str("文件名"));
                out.append(py::str("序号"));
            } else {
                out.append(literal(short_name));
                out.append(py::str(std::to_string(r)));
            }
            for (auto v : rows[r]) out.append(v);
            block.push_back(std::move(out));
        }
        size_t block_width = 0;
        for (auto& r : block) block_width = std::max(block_width, r.size());
        if (merged.empty()) {
            width = block_width;
        } else if (block_width > width) {
            width = block_width;
            for (auto& r : merged) pad(r, width);
        }
        for (auto& r : block) {
            pad(r, width);
            merged.push_back(std::move(r));
        }
        for (auto& f : book_formats) formats.push_back(std::move(f));
    }
    size_t failed = py::len(unread);
    py::str unread_report;
    if (failed)
        unread_report = concat({py::str(merged.empty() ? "没有可合并的内容，以下文件无法读取：" : "以下文件无法读取，没有合并（其余文件已合并）："),
                                py::str("\n"), py::str("\n").attr("join")(unread),
                                py::str("\n请检查这些文件（在电子表格程序中打开并另存），再把它们合并进来")});
    if (merged.empty()) {
        if (failed) msgbox(unread_report);
        else msgbox("所选文件的活跃工作表都没有数据，没有可合并的内容");
        return py::none();
    }

    py::list table;
    py::list heading;
    for (size_t c = 1; c <= width; ++c) heading.append(py::str("列" + std::to_string(c)));
    table.append(heading);
    for (auto& r : merged) table.append(r);

    // The result goes into the workbook that was active when the command started.
    try {
        home.attr("to_com")().attr("Activate")();
    } catch (py::error_already_set&) {
    }
    py::object ws = create_sheet("合并工作薄");
    ws.attr("range")(0, 0, static_cast<long long>(table.size()) - 1, static_cast<long long>(width) - 1)
        .attr("value") = table;
    for (const Format& f : formats) ws.attr("range")(f.first, f.column, f.last, f.column).attr("NumberFormat") = f.text;
    ws.attr("Rows")("1:1").attr("Select")();
    print_status(std::to_string(n - failed) + "个文件已合并！");
    if (failed) msgbox(unread_report);
    return py::none();
}

}  // namespace wb
