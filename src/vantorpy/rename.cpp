// Batch rename from a sheet: the first run lists a folder into the sheet "重命名"; the
// second run, on that sheet, renames every entry whose row asks for a change.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "workbook.hpp"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace py = pybind11;

namespace wb {

namespace {

py::object os_path() { return g("os").attr("path"); }

bool is_exact(py::handle v, const char* utf8) {
    if (!PyUnicode_Check(v.ptr())) return false;
    py::str want(utf8);
    int r = PyUnicode_Compare(v.ptr(), want.ptr());
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r == 0;
}

// A cell's text as it enters names and keys: None and "" add nothing; a number or a truth
// value as the general format shows it (2024, not 2024.0; 2.5; TRUE).
py::str cell_text(py::handle v) {
    if (v.is_none()) return py::str("");
    if (PyUnicode_Check(v.ptr())) return py::reinterpret_borrow<py::str>(v);
    if (PyBool_Check(v.ptr())) return py::str(v.ptr() == Py_True ? "TRUE" : "FALSE");
    if (PyFloat_Check(v.ptr())) {
        double d = PyFloat_AS_DOUBLE(v.ptr());
        if (std::isfinite(d)) {
            char buf[64];
            if (d == std::floor(d) && std::fabs(d) < 1e15) std::snprintf(buf, sizeof buf, "%.0f", d);
            else std::snprintf(buf, sizeof buf, "%.15G", d);
            return py::str(buf);
        }
    }
    return py::str(v);
}

// A name that stays inside its folder: not empty, not "." or "..", no separator.
bool plain_name(const py::str& name) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
    if (n == 0) return false;
    bool dots = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(name.ptr(), i);
        if (c == '/' || c == '\\' || c == 0) return false;
        dots = dots && c == '.';
    }
    return !(dots && n <= 2);
}

py::bytes fs_bytes(py::handle path) {
    PyObject* b = PyUnicode_EncodeFSDefault(path.ptr());
    if (!b) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(b);
}

py::str fs_text_of(const std::string& bytes) {
    PyObject* s = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// Rename without ever replacing an existing entry; 0 or the errno.
int rename_noreplace(const std::string& from, const std::string& to) {
    if (syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int err = errno;
    if (err != EINVAL && err != ENOSYS) return err;
    // A file system without the no-replace rename: link then unlink for files (the link
    // fails when the target exists); folders after a test for the target.
    struct stat st;
    if (lstat(from.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) {
        if (link(from.c_str(), to.c_str()) != 0) return errno;
        if (unlink(from.c_str()) != 0) {
            int e = errno;
            unlink(to.c_str());
            return e;
        }
        return 0;
    }
    if (lstat(to.c_str(), &st) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// The report's line for a rename of `from` (in `folder`) to `new_name` that the system
// refused with errno `err` (other than a missing file or a refused access): what stood in
// the way, in Chinese, and what to change.
py::str rename_failure(int err, const py::object& from, const py::object& folder, const py::str& new_name) {
    if (err == EEXIST || err == ENOTEMPTY)
        return vcore::reason_text("发生错误: {} 没有重命名：文件夹里已有名为 {} 的文件或文件夹（重命名不会覆盖它），"
                                  "请换一个新名字，或先移走已有的那个",
                                  {from, new_name});
    if (err == ENAMETOOLONG) {
        Py_ssize_t bytes = PyBytes_GET_SIZE(fs_bytes(new_name).ptr());
        long most = pathconf(std::string(fs_bytes(folder)).c_str(), _PC_NAME_MAX);
        if (most <= 0) most = 255;
        if (bytes > most)
            return vcore::reason_text("发生错误: {} 没有重命名：新名字 {} 太长（{} 字节，文件系统允许一个名字最多 {} 字节，"
                                      "一个汉字占 3 字节），请把它改短",
                                      {from, new_name, py::int_(bytes), py::int_(most)});
        return vcore::reason_text("发生错误: {} 没有重命名：新名字加上文件夹的路径太长，请把新名字改短，"
                                  "或把文件移到路径短一些的文件夹后重新列出",
                                  {from});
    }
    const char* why = err == EROFS    ? "文件所在的磁盘只能读不能写"
                      : err == ENOSPC ? "磁盘空间不足"
                      : err == EIO    ? "磁盘读写出错"
                                      : nullptr;
    if (why)
        return vcore::reason_text("发生错误: {} 没有重命名为 {}：{}，请处理后再重命名",
                                  {from, new_name, py::str(why)});
    return vcore::reason_text("发生错误: {} 没有重命名为 {}（系统报告错误号 {}）：请检查这个文件和它所在的文件夹后再重命名",
                              {from, new_name, py::int_(err)});
}

// True when the text has a form in the file system's encoding (a lone surrogate that
// no escaped byte stands for has none).
bool encodable(py::handle text) {
    PyObject* b = PyUnicode_EncodeFSDefault(text.ptr());
    if (b) {
        Py_DECREF(b);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

void first_run() {
    py::object picker = app().attr("FileDialog")(4);
    picker.attr("AllowMultiSelect") = true;
    picker.attr("Show")();
    if (whole(picker.attr("SelectedItems").attr("Count")) < 1) return;
    py::object folder = picker.attr("SelectedItems")(1);
    if (PyUnicode_Check(folder.ptr()) && !encodable(folder))
        vcore::raise(PyExc_ValueError, "所选文件夹的路径含有无法用作文件名的字符（孤立的代理字符），无法列出；请改选文件夹。");

    py::object ws = create_sheet("重命名");
    py::list table;
    table.append(py::make_tuple(vcore::str("序号"), vcore::str("文件名"), vcore::str("文件名-修改后"),
                                vcore::str("扩展名"), vcore::str("扩展名-修改后"), vcore::str("文件路径"),
                                vcore::str("原绝对路径")));
    py::object path = os_path();
    py::object empty = py::str("");
    for (auto entry : g("os").attr("listdir")(folder)) {
        py::object full = path.attr("join")(folder, entry);
        py::str number(std::to_string(py::len(table)));
        if (py::bool_(path.attr("isdir")(full))) {
            table.append(py::make_tuple(number, literal(entry), empty, empty, empty, literal(folder), literal(full)));
        } else {
            py::tuple parts = path.attr("splitext")(entry);
            table.append(py::make_tuple(number, literal(parts[0]), empty, literal(parts[1]), literal(parts[1]),
                                        literal(folder), literal(full)));
        }
    }
    long long n = static_cast<long long>(py::len(table));
    ws.attr("range")(0, 1, n - 1, 4).attr("NumberFormat") = "@";
    ws.attr("range")(0, 0, n - 1, 6).attr("value") = table;
    ws.attr("Cells").attr("EntireColumn").attr("AutoFit")();
}

// A cell's value as the sheet shows it: a whole number without ".0", TRUE and FALSE.
py::object shown_cell(py::handle v) {
    if (PyBool_Check(v.ptr())) return py::str(v.ptr() == Py_True ? "TRUE" : "FALSE");
    if (PyFloat_Check(v.ptr())) {
        double d = PyFloat_AS_DOUBLE(v.ptr());
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) return py::int_(static_cast<long long>(d));
    }
    return vcore::short_repr(v);
}

// The columns the second run reads, A to F, as the listing's header names them.
const char* const kReadColumns[] = {"序号", "文件名", "文件名-修改后", "扩展名", "扩展名-修改后", "文件路径"};
constexpr size_t kNeeded = sizeof kReadColumns / sizeof kReadColumns[0];

// The columns the second run reads that the sheet no longer has: past the end of its
// table, or with an empty header cell (the column was cleared after the listing; its empty
// cells would otherwise read as "no extension" or "no folder"). A header that was typed
// over still counts: only an empty one is missing.
std::vector<size_t> missing_columns(const py::list& rows) {
    std::vector<size_t> missing;
    py::list header = rows.size() ? py::list(rows[0]) : py::list();
    for (size_t c = 0; c < kNeeded; ++c) {
        if (c >= header.size()) {
            missing.push_back(c);
            continue;
        }
        py::object cell = header[c];
        if (cell.is_none() || (PyUnicode_Check(cell.ptr()) && PyUnicode_GET_LENGTH(cell.ptr()) == 0))
            missing.push_back(c);
    }
    return missing;
}

// The reason for those columns; nothing has been renamed yet.
[[noreturn]] void raise_missing_columns(const std::vector<size_t>& columns) {
    py::list missing;
    for (size_t c : columns)
        missing.append(vcore::reason_text("{} 列“{}”", {py::str(std::string(1, static_cast<char>('A' + c))),
                                                        py::str(kReadColumns[c])}));
    vcore::raise_reason(PyExc_IndexError,
                        "重命名表缺少 {}：请把这些列恢复成第一次运行列出的样子（可撤销清除），"
                        "或在其他工作表上再运行一次重新列出文件夹；没有文件被重命名。",
                        {py::str("、").attr("join")(missing)});
}

struct Change {
    py::object folder;
    py::str old_name, new_name;
    size_t sheet_row = 0;  // 1 is the header row
};

// The report's line for the rename of `from` to `c.new_name` that the system refused with
// `err`.
py::object failure_line(int err, const py::object& from, const Change& c) {
    if (err == ENOENT || err == ENOTDIR) return concat({py::str("未找到文件 "), from});
    if (err == EACCES || err == EPERM || err == EBUSY || err == ETXTBSY)
        return concat({py::str("没有权限去重命名 "), from, py::str(".")});
    return rename_failure(err, from, c.folder, c.new_name);
}

// The renames of a run, planned whole before the first move and carried out group by
// group. Rows are linked when one's new name is another's old name; a linked group (a
// chain, or a ring, which opens through a temporary name in the same folder) is one unit:
// when one of its moves fails, the moves already made in it are undone from its log, so
// every file of the group keeps its name, and a group that went through renames them all.
// Nothing is ever replaced.
struct Plan {
    struct Row {
        py::object from;             // the path the report names
        std::string source, target;  // file-system paths, normalised
        size_t group = 0;            // the linked group it belongs to
    };
    struct Step {
        size_t row;
        bool park;  // to a temporary name (opening a ring), else to its new name
    };
    std::vector<Row> rows;
    std::vector<Step> steps;  // in the order they are carried out
};

Plan plan_renames(const std::vector<Change>& changes) {
    py::object path = os_path();
    Plan plan;
    plan.rows.resize(changes.size());
    std::map<std::string, size_t> holder;  // the old name of each row that moves
    std::vector<bool> moves(changes.size(), false);
    for (size_t i = 0; i < changes.size(); ++i) {
        const Change& c = changes[i];
        Plan::Row& r = plan.rows[i];
        r.from = path.attr("join")(c.folder, c.old_name);
        r.source = std::string(fs_bytes(path.attr("normpath")(r.from)));
        r.target = std::string(fs_bytes(path.attr("normpath")(path.attr("join")(c.folder, c.new_name))));
        moves[i] = r.source != r.target;  // else it has its new name already
        if (moves[i]) holder.emplace(r.source, i);
    }
    // the groups: a row and the row whose old name it takes
    std::vector<size_t> up(changes.size());
    for (size_t i = 0; i < up.size(); ++i) up[i] = i;
    auto root = [&](size_t i) {
        while (up[i] != i) i = up[i] = up[up[i]];
        return i;
    };
    for (size_t i = 0; i < changes.size(); ++i) {
        if (!moves[i]) continue;
        auto h = holder.find(plan.rows[i].target);
        if (h != holder.end()) up[root(i)] = root(h->second);
    }
    for (size_t i = 0; i < changes.size(); ++i) plan.rows[i].group = root(i);

    // the order: a row moves once the row holding its new name has moved away; when every
    // row left waits for another, a ring is opened by parking one of its rows
    std::map<std::string, size_t> waiting = holder;
    std::vector<bool> done(changes.size(), false);
    for (size_t i = 0; i < changes.size(); ++i) done[i] = !moves[i];
    for (;;) {
        bool moved = false, left = false;
        for (size_t i = 0; i < changes.size(); ++i) {
            if (done[i]) continue;
            auto h = waiting.find(plan.rows[i].target);
            if (h != waiting.end() && h->second != i) {
                left = true;
                continue;
            }
            plan.steps.push_back({i, false});
            done[i] = moved = true;
            auto own = waiting.find(plan.rows[i].source);
            if (own != waiting.end() && own->second == i) waiting.erase(own);
        }
        if (!left) break;
        if (moved) continue;
        // followed from the first row left, the rows whose old names they take lead into the ring
        size_t i = 0;
        while (done[i]) ++i;
        std::vector<bool> seen(changes.size(), false);
        while (!seen[i]) {
            seen[i] = true;
            auto h = waiting.find(plan.rows[i].target);
            if (h == waiting.end()) break;
            i = h->second;
        }
        plan.steps.push_back({i, true});
        waiting.erase(plan.rows[i].source);  // its old name is free once it is parked
    }
    return plan;
}

// The report's line for a row of a group that was left whole because another row's move
// (`failed`) did not go through: a row whose new name is the failed row's file, still
// there, is refused as any taken name is; the others are named with the failed row.
py::object held_back_line(const Plan& plan, const std::vector<Change>& changes, size_t row, size_t failed) {
    const Change& c = changes[row];
    struct stat st;
    if (plan.rows[row].target == plan.rows[failed].source && lstat(plan.rows[row].target.c_str(), &st) == 0)
        return rename_failure(EEXIST, plan.rows[row].from, c.folder, c.new_name);
    return vcore::reason_text("发生错误: {} 没有重命名为 {}：它和 {} 在同一组相连的改名里（一行的新名字是另一行的旧名字），"
                              "那个文件没有改成，这一组的文件都保留原名；请先处理那个文件，再重命名",
                              {plan.rows[row].from, c.new_name, plan.rows[failed].from});
}

// Carry the plan out; the report's lines (a failed row's, and where a file was left when
// an undo failed), in the rows' order.
std::vector<py::object> rename_all(const std::vector<Change>& changes) {
    Plan plan = plan_renames(changes);
    size_t n = changes.size();
    struct Move {
        size_t row;
        std::string from, to;
    };
    std::map<size_t, std::vector<Move>> log;  // group -> the moves made, in order
    std::map<size_t, std::pair<size_t, int>> failed;  // group -> (row, errno) of the move that failed
    std::vector<std::string> at(n);  // where each row's file is now
    for (size_t i = 0; i < n; ++i) at[i] = plan.rows[i].source;
    std::vector<int> undo_err(n, 0);  // the failure of the undo that left a file away from its name
    unsigned parked_count = 0;
    for (const Plan::Step& step : plan.steps) {
        size_t row = step.row, group = plan.rows[row].group;
        if (failed.count(group)) continue;
        std::string to;
        int err;
        if (step.park) {
            std::string folder = at[row].substr(0, at[row].rfind('/') + 1);
            err = EEXIST;
            for (unsigned tries = 0; err == EEXIST && tries < 100; ++tries) {
                to = folder + ".vantor-rename-" + std::to_string(getpid()) + "-" + std::to_string(++parked_count);
                err = rename_noreplace(at[row], to);
            }
        } else {
            to = plan.rows[row].target;
            err = rename_noreplace(at[row], to);
        }
        if (err == 0) {
            log[group].push_back({row, at[row], to});
            at[row] = to;
            continue;
        }
        failed[group] = {row, err};
        // the group is left whole: its moves undone, the last first
        std::vector<Move>& made = log[group];
        for (auto m = made.rbegin(); m != made.rend(); ++m) {
            if (at[m->row] != m->to) continue;  // an earlier undo of this file failed
            int back = rename_noreplace(m->to, m->from);
            if (back == 0) at[m->row] = m->from;
            else if (!undo_err[m->row]) undo_err[m->row] = back;
        }
    }
    std::vector<py::object> lines(n);
    for (auto& [group, what] : failed) {
        auto [bad, err] = what;
        for (size_t i = 0; i < n; ++i) {
            if (plan.rows[i].group != group || plan.rows[i].source == plan.rows[i].target) continue;
            if (i == bad) {
                lines[i] = failure_line(err, plan.rows[i].from, changes[i]);
            } else {
                lines[i] = held_back_line(plan, changes, i, bad);
            }
            if (at[i] != plan.rows[i].source)  // an undo failed: say where the file is
                lines[i] = concat({py::reinterpret_borrow<py::str>(lines[i]),
                                   vcore::reason_text("（改回原名时系统报告错误号 {}：这个文件现在名为 {}，请手动把它改回 {}）",
                                                      {py::int_(undo_err[i]), fs_text_of(at[i]), plan.rows[i].from})});
        }
    }
    std::vector<py::object> out;
    for (py::object& line : lines)
        if (line) out.push_back(line);
    return out;
}

void second_run(const py::object& ws) {
    py::object values = ws.attr("used_range").attr("value");
    py::list rows;
    for (auto r : values) rows.append(py::list(py::reinterpret_borrow<py::object>(r)));
    std::vector<size_t> missing = missing_columns(rows);
    if (!missing.empty()) raise_missing_columns(missing);
    std::vector<Change> changes;
    py::list skipped;  // rows whose new name is a formula that gives no name
    py::list blank;    // rows whose new name or extension is blanks only
    py::list nameless;  // rows whose name cell is empty
    for (size_t i = 1; i < rows.size(); ++i) {
        py::list row = rows[i];
        if (row.size() < kNeeded) {  // a row shorter than the header: its last columns are missing
            std::vector<size_t> past;
            for (size_t c = row.size(); c < kNeeded; ++c) past.push_back(c);
            raise_missing_columns(past);
        }
        py::str name = cell_text(row[1]), changed = cell_text(row[2]);
        py::str ext = cell_text(row[3]), new_ext = cell_text(row[4]);
        bool ext_changed = PyUnicode_Compare(ext.ptr(), new_ext.ptr()) != 0;
        if (PyErr_Occurred()) throw py::error_already_set();
        // A name of blanks only (spaces, the full-width U+3000) looks empty in its cell, yet
        // would become the file's name: the row is left as it is and named in the report.
        bool blank_name = PyUnicode_GET_LENGTH(changed.ptr()) > 0 && vcore::blank_text(changed);
        bool blank_ext = ext_changed && PyUnicode_GET_LENGTH(new_ext.ptr()) > 0 && vcore::blank_text(new_ext);
        if (blank_name || blank_ext) {
            blank.append(py::str(std::to_string(i + 1)));
            continue;
        }
        if (PyUnicode_GET_LENGTH(changed.ptr()) == 0 && !ext_changed) {
            py::object formula = ws.attr("cell")(py::int_(i), 2).attr("formula");
            if (PyUnicode_Check(formula.ptr()) && py::str(formula).attr("startswith")("=").cast<bool>())
                skipped.append(concat({py::str("第 "), py::str(std::to_string(i + 1)), py::str(" 行（"), formula,
                                       py::str("）")}));
            continue;
        }
        // A row whose name cell is empty names no file of the listing (its extension alone
        // would name another one, ".txt"): it is left as it is and named in the report.
        if (PyUnicode_GET_LENGTH(name.ptr()) == 0) {
            nameless.append(py::str(std::to_string(i + 1)));
            continue;
        }
        py::str target_name = PyUnicode_GET_LENGTH(changed.ptr()) ? changed : name;
        Change c;
        c.folder = row[5];
        c.old_name = concat({name, ext});
        c.new_name = concat({target_name, new_ext});
        c.sheet_row = i + 1;
        changes.push_back(std::move(c));
    }

    // Every target is checked before the first rename: equal targets, and names that
    // would leave the folder (separators, "." or "..").
    // Rows with equal targets are named with their new name, every such set of rows.
    py::dict rows_of;  // key -> the sheet rows that rename to it
    py::dict name_of;  // key -> the new name as the first of them has it
    for (const Change& c : changes) {
        py::str key = concat({cell_text(c.folder), c.new_name});
        if (!rows_of.contains(key)) {
            rows_of[key] = py::list();
            name_of[key] = c.new_name;
        }
        py::list(rows_of[key]).append(py::str(std::to_string(c.sheet_row)));
    }
    py::list clashes;
    for (auto [key, rows] : rows_of)
        if (py::len(rows) > 1) {
            py::object name = name_of[key];
            clashes.append(vcore::reason_text("第 {} 行都要改名为 {}", {py::str("、").attr("join")(rows), name}));
        }
    if (py::len(clashes))
        vcore::raise_reason(PyExc_ValueError, "文件名有重复的：{}；请给这些行不同的新名字，没有文件被重命名。",
                            {py::str("；").attr("join")(clashes)});
    // Every folder is a text and every path has a form on the file system before the
    // first rename: a run renames all of its rows or none.
    for (const Change& c : changes) {
        // an empty cell (or one of blanks) names no folder: its names would be taken in the
        // host's current folder
        if (c.folder.is_none() || (PyUnicode_Check(c.folder.ptr()) && vcore::blank_text(c.folder)))
            vcore::raise_reason(PyExc_ValueError,
                                "第 {} 行的“文件路径”（F 列）是空的：请在这一格填写文件所在文件夹的路径"
                                "（第一次运行列出的样子）；没有文件被重命名。",
                                {py::int_(c.sheet_row)});
        if (!PyUnicode_Check(c.folder.ptr()))
            vcore::raise_reason(PyExc_TypeError,
                                "第 {} 行的“文件路径”（F 列）是 {}，不是文本：请在这一格填写文件所在文件夹的路径"
                                "（第一次运行列出的样子）；没有文件被重命名。",
                                {py::int_(c.sheet_row), shown_cell(c.folder)});
    }
    py::list bad_rows;
    for (const Change& c : changes)
        if (!encodable(c.folder) || !encodable(c.old_name) || !encodable(c.new_name))
            bad_rows.append(py::str(std::to_string(c.sheet_row)));
    if (py::len(bad_rows)) {
        py::str rows_text = py::str("、").attr("join")(bad_rows);
        vcore::raise(PyExc_ValueError, "第 " + vcore::utf8(rows_text) +
                                           " 行的文件名、扩展名或文件路径含有无法用作文件名的字符（孤立的代理字符），"
                                           "请改正后再重命名；没有文件被重命名。");
    }
    py::list refused;
    for (const Change& c : changes)
        for (const py::str* n : {&c.old_name, &c.new_name})
            if (!plain_name(*n)) refused.append(concat({py::str("\""), *n, py::str("\"")}));
    if (py::len(refused)) {
        py::str names = py::str("、").attr("join")(refused);
        vcore::raise(PyExc_ValueError,
                     "文件名只能是文件夹中的名字（不能含 / 或 \\，不能是 . 或 ..）: " + vcore::utf8(names));
    }

    py::list failures;
    for (py::object& line : rename_all(changes)) failures.append(line);
    // Every failure and every skipped row is reported, one line each.
    if (py::len(blank))
        failures.append(vcore::reason_text("第 {} 行的“文件名-修改后”或“扩展名-修改后”只有空格，未重命名：请填写新的名字，"
                                           "或清空这一格保留原名",
                                           {py::str("、").attr("join")(blank)}));
    if (py::len(nameless))
        failures.append(vcore::reason_text("第 {} 行的“文件名”（B 列）是空的（或是没有得到值的公式），未重命名："
                                           "请把它恢复成第一次运行列出的文件名",
                                           {py::str("、").attr("join")(nameless)}));
    if (py::len(skipped))
        failures.append(concat({py::str("“文件名-修改后”是公式、没有得到新文件名，未重命名: "),
                                py::str("、").attr("join")(skipped)}));
    if (py::len(failures))
        msgbox(py::str(py::str("\n").attr("join")(failures)));
    else
        msgbox("重命名已完成！");
}

}  // namespace

py::object rename_files() {
    py::object ws = g("xlo").attr("active_worksheet")();
    if (is_exact(ws.attr("cell")(0, 0).attr("value"), "序号") &&
        is_exact(ws.attr("cell")(0, 1).attr("value"), "文件名"))
        second_run(ws);
    else
        first_run();
    return py::none();
}

}  // namespace wb
