// The settings file: where it lives, reading it and writing it.
#include <cerrno>
#include <cstring>

#include "ribbon.hpp"

namespace ribbon {
using namespace vcore;
using namespace pybind11::literals;

namespace {

FuncSpec spec(const char* name, std::vector<Param> params = {}) { return function_spec(name, std::move(params)); }

py::str concat(const char* prefix, py::handle err) {
    return py::str("{}{}").format(py::str(prefix), py::str(err));
}

[[noreturn]] void raise_py(PyObject* type, py::object value) {
    PyErr_SetObject(type, value.ptr());
    throw py::error_already_set();
}

py::object ensure_config_dir(Args&) {
    py::object os = G("os");
    py::object folder = os.attr("path").attr("dirname")(G("CONFIG_FILE_PATH"));
    os.attr("makedirs")(folder, "exist_ok"_a = true);
    return py::none();
}

py::bytes file_bytes(py::object path) { return read_all(vcore::import("io").attr("open")(path, "rb")); }

// The record held by `data`, the bytes of a settings file; raises when they are no UTF-8
// text, hold no JSON, or hold JSON whose top level is no object.
py::object parse_record(py::bytes data) {
    // "utf-8-sig": a byte-order mark written by a Windows editor is skipped
    py::object value = G("json").attr("loads")(data.attr("decode")("utf-8-sig"));
    // every reader expects an object: anything else counts as unreadable
    if (!py::isinstance<py::dict>(value)) {
        raise_py(PyExc_ValueError, py::str("the settings file does not hold a JSON object"));
    }
    return value;
}

bool parses(py::bytes data) {
    try {
        parse_record(data);
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// A regular file, not a link: what a save would replace (a link is replaced by a save,
// not what it points to, so nothing of that is lost).
bool own_file(py::object path) {
    py::object ospath = G("os").attr("path");
    return py::bool_(ospath.attr("isfile")(path)) && !py::bool_(ospath.attr("islink")(path));
}

py::object load_config(Args&) {
    py::dict record = default_record();
    try {
        py::object path = G("CONFIG_FILE_PATH");
        if (!py::bool_(G("os").attr("path").attr("exists")(path))) return std::move(record);
        return parse_record(file_bytes(path));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object msg = concat("Failed to load configuration file: ", e.value());
        G("log")(msg);
        return default_record();
    }
}

// Writes the whole of `data` to the open file `fd`, makes it durable and closes `fd`
// (also when writing fails).
void write_fully(py::object fd, py::bytes data) {
    py::object os = G("os");
    try {
        Py_ssize_t total = py::len(data), done = 0;
        py::object view = vcore::import("builtins").attr("memoryview")(data);
        while (done < total) {
            py::object part = view[py::slice(done, total, 1)];
            done += os.attr("write")(fd, part).cast<Py_ssize_t>();
        }
        os.attr("fsync")(fd);
    } catch (...) {
        os.attr("close")(fd);
        throw;
    }
    os.attr("close")(fd);
}

// The n-th name a copy of an unreadable settings file may take beside it:
// config.json.unreadable, then config.json.unreadable.2, .3 ...
py::object kept_name(py::object path, int n) {
    py::object base = G("os").attr("fspath")(path);
    std::string suffix = n == 1 ? ".unreadable" : ".unreadable." + std::to_string(n);
    PyObject* name = PyNumber_Add(base.ptr(), py::str(suffix).ptr());
    if (!name) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(name);
}

constexpr int kMostKeptCopies = 9999;

// Writes `data`, the content of the settings file at `path`, to the first of its kept
// names that nothing has yet (taken only where nothing is, so an earlier copy is never
// written over), owner-only; returns that name.
py::object keep_copy(py::object path, py::bytes data) {
    py::object os = G("os");
    int flags = py::int_(os.attr("O_CREAT")).cast<int>() | py::int_(os.attr("O_EXCL")).cast<int>() |
                py::int_(os.attr("O_WRONLY")).cast<int>() |
                py::int_(py::getattr(os, "O_BINARY", py::int_(0))).cast<int>();
    for (int n = 1;; ++n) {
        py::object name = kept_name(path, n);
        py::object fd;
        try {
            fd = os.attr("open")(name, flags, 0600);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileExistsError) || n >= kMostKeptCopies) throw;
            continue;
        }
        try {
            write_fully(fd, data);
        } catch (py::error_already_set&) {
            try {
                os.attr("unlink")(name);
            } catch (py::error_already_set&) {
            }
            throw;
        }
        return name;
    }
}

// Writes `data` to a new owner-only file beside `path`, then puts it in place
// of `path` in one step, so a failed save leaves the previous file intact. A settings
// file there that load_config cannot read is copied aside first (keep_copy), since its
// content is nowhere else, and one that cannot be read at all is not replaced; returns
// the copy's name, or None.
py::object replace_atomically(py::object path, py::bytes data) {
    py::object os = G("os");
    py::object ospath = os.attr("path");
    // A file marked read-only keeps its content (writing it in place would fail).
    if (py::bool_(ospath.attr("isfile")(path))) {
        long mode = os.attr("stat")(path).attr("st_mode").cast<long>();
        if ((mode & 0200) == 0) {
            raise_py(PyExc_PermissionError, py::make_tuple(EACCES, std::strerror(EACCES), path));
        }
    }
    py::tuple made = vcore::import("tempfile").attr("mkstemp")(
        "prefix"_a = ".config.", "suffix"_a = ".tmp", "dir"_a = ospath.attr("dirname")(path));
    py::object fd = made[0], tmp = made[1];
    py::object kept = py::none();
    try {
        write_fully(fd, data);
        if (own_file(path)) {
            py::bytes old = file_bytes(path);
            if (!parses(old)) kept = keep_copy(path, old);
        }
        os.attr("replace")(tmp, path);
    } catch (py::error_already_set&) {
        // what this save made goes again: the settings file is as it was
        for (py::object made_here : {tmp, kept}) {
            if (made_here.is_none()) continue;
            try {
                os.attr("unlink")(made_here);
            } catch (py::error_already_set&) {
            }
        }
        throw;
    }
    return kept;
}

py::object save_config(Args& a) {
    try {
        G("ensure_config_dir")();
        py::object text = G("json").attr("dumps")(a[0], "indent"_a = 4, "ensure_ascii"_a = false);
        // the file's lines end in CR LF, with none after the closing brace
        py::object crlf = text.attr("replace")("\n", "\r\n");
        py::bytes data = crlf.attr("encode")("utf-8");
        py::object kept = replace_atomically(G("CONFIG_FILE_PATH"), data);
        if (!kept.is_none()) G("log")(concat("Kept the unreadable configuration file it replaced as ", kept));
        return py::bool_(true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object msg = concat("Failed to save configuration file: ", e.value());
        G("log")(msg);
        return py::bool_(false);
    }
}

py::object open_website(Args&) {
    G("webbrowser").attr("open")(G("WEBSITE_URL"));
    return py::none();
}

}  // namespace

py::object config_file_path_from_env() {
    // kept as the runtime's text: a folder name that is not UTF-8 comes from the environment
    // with its bytes escaped (os.fsdecode), and the file functions take it back to the
    // same bytes
    return settings_folder({"xlOil", "config.json"});
}

bool unreadable_settings(py::object path) {
    if (!own_file(path)) return false;
    py::bytes data;
    try {
        data = file_bytes(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return true;
    }
    return !parses(data);
}

py::object next_kept_copy(py::object path) {
    py::object lexists = G("os").attr("path").attr("lexists");
    for (int n = 1;; ++n) {
        py::object name = kept_name(path, n);
        if (!py::bool_(lexists(name)) || n >= kMostKeptCopies) return name;
    }
}

py::dict default_record() {
    py::dict llm, mail, record;
    llm["LLM_URL"] = "";
    llm["LLM_KEY"] = "";
    llm["LLM_MODEL_NAME"] = "";
    mail["MAIL_SENDER"] = "";
    mail["MAIL_PASSWORD"] = "";
    mail["MAIL_SMTP_SERVER"] = "";
    record["llm"] = llm;
    record["mail"] = mail;
    record["geo"] = py::list();
    return record;
}

void define_store(py::module_& m) {
    def(m, spec("ensure_config_dir"), ensure_config_dir);
    def(m, spec("load_config"), load_config);
    def(m, spec("save_config", {arg("config")}), save_config);
}

void define_open_website(py::module_& m) { def(m, spec("open_website", {arg("control")}), open_website); }

}  // namespace ribbon
