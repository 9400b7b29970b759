// Workbook merge: the active sheets of chosen books stacked into the sheet "合并工作薄",
// each block led by the book's short name and a running row number.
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
    size_t width = 0;
    py::object os_path = g("os").attr("path");
    for (size_t j = 1; j <= n; ++j) {
        py::object path = paths[j - 1];
        py::str where = concat({py::str(std::to_string(j) + "/" + std::to_string(n) + "："), py::str(path)});
        print_status(concat({py::str("正在处理文件"), where}));

        // A book the user has open is read as it is and left open; any other is opened
        // read-only and closed again on every path.
        py::object book = already_open(path);
        bool ours = book.is_none();
        if (ours) {
            py::dict open_kw;
            open_kw["read_only"] = true;
            book = application.attr("open")(path, **open_kw);
        }
        std::vector<py::list> rows;
        try {
            rows = table_of(book.attr("worksheets").attr("active").attr("used_range").attr("value"));
        } catch (...) {
            if (ours) {
                try {
                    py::dict c;
                    c["save"] = false;
                    book.attr("close")(**c);
                } catch (py::error_already_set&) {
                }
            }
            throw;
        }
        if (ours) {
            py::dict c;
            c["save"] = false;
            book.attr("close")(**c);
        }
        if (rows.empty()) {
            print_status(concat({py::str("文件"), where, py::str(", 活跃sheet无可用数据")}));
            continue;
        }
        py::object short_name =
            py::str(os_path.attr("basename")(path)).attr("split")(".")[py::int_(0)];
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
    }
    if (merged.empty()) {
        msgbox("所选文件的活跃工作表都没有数据，没有可合并的内容");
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
    ws.attr("Rows")("1:1").attr("Select")();
    print_status(std::to_string(n) + "个文件已合并！");
    return py::none();
}

}  // namespace wb
