// Directory listings into the sheet "目录详情": `tree` lists every file below a folder,
// `treedir` the folders and files of one folder. The walk, the natural order of names,
// the size and time texts all run natively; the sheet gets one block assignment.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "workbook.hpp"

namespace py = pybind11;

namespace wb {

namespace {

// ---- natural order ---------------------------------------------------------------
// The key alternates text pieces (lower-cased, compared by code point) and runs of
// decimal digits of any script (compared by value, any length).
struct Piece {
    std::u32string text;  // a text piece, or the digit values of a run without leading zeros
};

struct NaturalKey {
    std::vector<Piece> pieces;  // even positions text, odd positions numbers
};

NaturalKey natural_key(PyObject* name) {
    PyObject* lower = PyObject_CallMethod(name, "lower", nullptr);
    if (!lower) throw py::error_already_set();
    py::object hold = py::reinterpret_steal<py::object>(lower);
    NaturalKey k;
    Piece cur;
    bool in_digits = false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(lower);
    int kind = PyUnicode_KIND(lower);
    const void* data = PyUnicode_DATA(lower);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        int d = Py_UNICODE_TODECIMAL(c);
        bool digit = d >= 0;
        if (digit != in_digits) {
            k.pieces.push_back(std::move(cur));
            cur = Piece{};
            in_digits = digit;
        }
        if (digit) {
            if (!(cur.text.empty() && d == 0)) cur.text.push_back(static_cast<char32_t>(d));
        } else {
            cur.text.push_back(c);
        }
    }
    k.pieces.push_back(std::move(cur));
    if (in_digits) k.pieces.push_back(Piece{});  // the key ends with a (empty) text piece
    return k;
}

bool key_less(const NaturalKey& a, const NaturalKey& b) {
    size_t n = std::min(a.pieces.size(), b.pieces.size());
    for (size_t i = 0; i < n; ++i) {
        const std::u32string& x = a.pieces[i].text;
        const std::u32string& y = b.pieces[i].text;
        if (i % 2 == 1 && x.size() != y.size()) return x.size() < y.size();
        if (x != y) return x < y;
    }
    return a.pieces.size() < b.pieces.size();
}

// ---- entries ---------------------------------------------------------------------

struct Entry {
    std::string name;  // bytes as the file system gives them
    py::object text;   // the name as the runtime decodes it
    NaturalKey key;
};

Entry make_entry(const char* name) {
    Entry e;
    e.name = name;
    PyObject* s = PyUnicode_DecodeFSDefault(name);
    if (!s) throw py::error_already_set();
    e.text = py::reinterpret_steal<py::object>(s);
    e.key = natural_key(s);
    return e;
}

void sort_natural(std::vector<Entry>& v) {
    std::stable_sort(v.begin(), v.end(), [](const Entry& a, const Entry& b) { return key_less(a.key, b.key); });
}

struct Info {
    bool known = true;  // false: the entry is there but its details cannot be read
    long long size = 0;
    long long mtime = 0, btime = 0;
};

py::object fs_text(const std::string& bytes);

[[noreturn]] void raise_os_error(int err, const std::string& full) {
    py::object shown = fs_text(full);
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, shown.ptr());
    throw py::error_already_set();
}

// Size and times of `name` in the folder `dirfd`, following links. A link that cannot
// be followed (it leads nowhere, to itself, or through a folder that may not be
// searched) is described by the link itself; an entry of a folder that may be read but
// not searched has no details (known = false). false when the entry has vanished. Any
// other failure names the entry's full path `full`.
bool read_info(int dirfd, const char* name, const std::string& full, Info& out) {
    struct statx sx;
    unsigned mask = STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_BTIME;
    int rc = statx(dirfd, name, AT_STATX_SYNC_AS_STAT, mask, &sx);
    if (rc != 0) rc = statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, mask, &sx);
    if (rc != 0) {
        int err = errno;
        if (err == ENOENT) return false;
        if (err == EACCES || err == EPERM) {
            out = Info{};
            out.known = false;
            return true;
        }
        raise_os_error(err, full);
    }
    out.size = static_cast<long long>(sx.stx_size);
    out.mtime = sx.stx_mtime.tv_sec;
    // the birth time where the file system keeps one, otherwise the status-change time
    out.btime = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_ctime.tv_sec;
    return true;
}

bool is_dir_following(int dirfd, const char* name) {
    struct stat st;
    return fstatat(dirfd, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// ---- texts -----------------------------------------------------------------------

py::str human_size(long long bytes) {
    static const char* units[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
    double v = static_cast<double>(bytes);
    int u = 0;
    if (bytes >= 1024) {
        while (v >= 1024 && u < 8) {
            v /= 1024.0;
            ++u;
        }
    }
    char buf[64];
    if (u == 0) std::snprintf(buf, sizeof buf, "%lld.0 B", bytes);  // exact for any count
    else std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    return py::str(buf);
}

py::str time_text(long long secs, const std::string& full) {
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm local{};
    if (!localtime_r(&t, &local)) {
        py::object shown = fs_text(full);
        PyErr_Format(PyExc_OverflowError, "timestamp out of range for platform time_t: %R", shown.ptr());
        throw py::error_already_set();
    }
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return py::str(buf);
}

py::str extension_of(const std::string& name_bytes) {
    size_t dot = name_bytes.rfind('.');
    if (dot == std::string::npos) return py::str("");
    size_t first = name_bytes.find_first_not_of('.');
    if (first == std::string::npos || first > dot) return py::str("");
    PyObject* s = PyUnicode_DecodeFSDefaultAndSize(name_bytes.data() + dot,
                                                   static_cast<Py_ssize_t>(name_bytes.size() - dot));
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

py::object fs_text(const std::string& bytes) {
    PyObject* s = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

std::string join(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// ---- the folder picker and the sheet -----------------------------------------------

// The chosen folder as an absolute, normalised path in file-system bytes; empty when
// the user chose nothing.
std::string choose_folder() {
    py::object picker = app().attr("FileDialog")(4);
    picker.attr("AllowMultiSelect") = true;
    picker.attr("Show")();
    if (whole(picker.attr("SelectedItems").attr("Count")) < 1) return {};
    py::object folder = picker.attr("SelectedItems")(1);
    py::object abs = g("os").attr("path").attr("abspath")(folder);
    PyObject* b = PyUnicode_EncodeFSDefault(abs.ptr());
    if (!b) throw py::error_already_set();
    std::string out(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    return out;
}

void write_sheet(py::list& grid, size_t columns, const char* time_columns) {
    py::object ws = create_sheet("目录详情");
    long long last_row = static_cast<long long>(grid.size()) - 1;
    ws.attr("range")(0, 0, last_row, static_cast<long long>(columns) - 1).attr("value") = grid;
    ws.attr("Cells").attr("Columns")("B:C").attr("ColumnWidth") = 30;
    ws.attr("Cells").attr("Columns")(time_columns).attr("ColumnWidth") = 25;
}

py::list header(std::initializer_list<const char*> names) {
    py::list h;
    for (const char* n : names) h.append(py::str(n));
    return h;
}

struct Dir {
    int fd = -1;
    DIR* d = nullptr;
    ~Dir() {
        if (d) closedir(d);
        else if (fd >= 0) close(fd);
    }
};

// Open a folder for reading; false (errno set) when it cannot be read.
bool open_dir(const std::string& path, Dir& out) {
    out.fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (out.fd < 0) return false;
    out.d = fdopendir(out.fd);
    return out.d != nullptr;
}

// The entries of an open folder (not "." and ".."), folders (and links to folders)
// apart from everything else, each list in natural order.
void read_entries(Dir& dir, std::vector<Entry>& dirs, std::vector<Entry>& files) {
    while (dirent* de = readdir(dir.d)) {
        const char* n = de->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        bool is_dir = de->d_type == DT_DIR;
        if (de->d_type == DT_LNK || de->d_type == DT_UNKNOWN) is_dir = is_dir_following(dir.fd, n);
        (is_dir ? dirs : files).push_back(make_entry(n));
    }
    sort_natural(dirs);
    sort_natural(files);
}

}  // namespace

py::object tree() {
    std::string root = choose_folder();
    if (root.empty()) return py::none();
    py::list grid;
    grid.append(header({"序号", "绝对路径", "文件名", "文件后缀", "大小", "修改时间", "创建时间", "字节"}));

    std::vector<std::string> stack{root};
    while (!stack.empty()) {
        std::string folder = std::move(stack.back());
        stack.pop_back();
        Dir dir;
        if (!open_dir(folder, dir)) continue;  // unreadable folders are passed over
        std::vector<Entry> dirs, files;
        read_entries(dir, dirs, files);
        for (const Entry& f : files) {
            Info info;
            std::string full = join(folder, f.name);
            if (!read_info(dir.fd, f.name.c_str(), full, info)) continue;  // vanished meanwhile
            py::str none("");
            py::list row;
            row.append(py::str(std::to_string(grid.size())));
            row.append(literal(fs_text(full)));
            row.append(literal(f.text));
            row.append(literal(extension_of(f.name)));
            row.append(info.known ? human_size(info.size) : none);
            row.append(info.known ? time_text(info.mtime, full) : none);
            row.append(info.known ? time_text(info.btime, full) : none);
            row.append(info.known ? py::str(std::to_string(info.size)) : none);
            grid.append(row);
        }
        // depth first: the first subfolder's whole subtree comes next; links to
        // folders are not entered
        for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
            struct stat st;
            if (fstatat(dir.fd, it->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) continue;
            stack.push_back(join(folder, it->name));
        }
    }
    write_sheet(grid, 8, "F:G");
    return py::none();
}

py::object treedir() {
    std::string root = choose_folder();
    if (root.empty()) return py::none();
    Dir dir;
    if (!open_dir(root, dir)) {
        PyObject* p = PyUnicode_DecodeFSDefault(root.c_str());
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, p);
        Py_XDECREF(p);
        throw py::error_already_set();
    }
    std::vector<Entry> dirs, files;
    read_entries(dir, dirs, files);
    py::list grid;
    grid.append(header({"序号", "绝对路径", "文件名", "文件后缀", "类型", "大小", "修改时间", "创建时间", "字节"}));
    for (int pass = 0; pass < 2; ++pass) {
        bool folders = pass == 0;
        for (const Entry& e : folders ? dirs : files) {
            Info info;
            std::string full = join(root, e.name);
            if (!read_info(dir.fd, e.name.c_str(), full, info)) continue;  // vanished meanwhile
            py::str none("");
            py::list row;
            row.append(py::str(std::to_string(grid.size())));
            row.append(literal(fs_text(full)));
            row.append(literal(e.text));
            row.append(folders ? none : literal(extension_of(e.name)));
            row.append(py::str(folders ? "目录" : "文件"));
            row.append(folders || !info.known ? none : human_size(info.size));
            row.append(info.known ? time_text(info.mtime, full) : none);
            row.append(info.known ? time_text(info.btime, full) : none);
            row.append(folders ? py::str("0") : info.known ? py::str(std::to_string(info.size)) : none);
            grid.append(row);
        }
    }
    write_sheet(grid, 9, "G:H");
    return py::none();
}

}  // namespace wb
