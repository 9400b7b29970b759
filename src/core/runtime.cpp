/*
 * Shared runtime helpers used by the package's modules. They import modules and bind them into a
 * module's namespace, find the loaded library's own file and folder, and keep one object per
 * interpreter in the interpreter's dict so that every module copy shares it. They also locate the
 * data and settings folders and write log lines to the host's log. Log muting works per thread: a
 * LogMute registers a flag for its thread in the shared map, and log() drops lines while that flag
 * is set.
 */
#include "vcore/runtime.hpp"

#include "vcore/lazy.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <thread>
#include <unordered_map>

namespace vcore {

// import() and import_from() live in lazy.cpp, beside the lock their first imports take.

py::object import_into(py::module_& m, const char* module, const char* as) {
    // The full dotted module is imported first so that the submodule is loaded. For example,
    // import_into(m, "os.path", nullptr) loads os.path and binds m.os to os, while with `as` the
    // submodule itself is bound under that name.
    py::object mod = vcore::import(module);
    std::string name = as ? as : module;
    if (!as) {
        // "import a.b" binds "a"
        auto dot = name.find('.');
        if (dot != std::string::npos) {
            name = name.substr(0, dot);
            mod = vcore::import(name.c_str());
        }
    }
    m.attr(name.c_str()) = mod;
    return mod;
}

py::object import_name_into(py::module_& m, const char* module, const char* attr, const char* as) {
    py::object v = import_from(module, attr);
    m.attr(as ? as : attr) = v;
    return v;
}

namespace {
// Its address lies inside this shared object, so dladdr can map it to the library's file.
void anchor() {}
}  // namespace

// Returns the absolute path of the loaded library, or the name as dladdr gave it when absolute()
// fails. It returns an empty string when dladdr finds nothing, and module_dir is then empty too.
std::string module_file() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&anchor), &info) && info.dli_fname) {
        std::error_code ec;
        auto p = std::filesystem::absolute(info.dli_fname, ec);
        return ec ? std::string(info.dli_fname) : p.string();
    }
    return {};
}

std::string module_dir() { return std::filesystem::path(module_file()).parent_path().string(); }

// Keeps one object per interpreter under `key`. The capsule is named by `key`, so
// PyCapsule_GetPointer fails on an entry stored under another name. `make` runs only when the key
// is absent and must set a Python error if it returns null. The capsule has no destructor, so the
// object is never freed. The interpreter must be held.
void* interpreter_shared(const char* key, void* (*make)()) {
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!dict) throw py::error_already_set();
    PyObject* found = PyDict_GetItemString(dict, key);  // borrowed
    if (found) {
        void* shared = PyCapsule_GetPointer(found, key);
        if (!shared) throw py::error_already_set();
        return shared;
    }
    void* made = make();
    if (!made) throw py::error_already_set();
    PyObject* capsule = PyCapsule_New(made, key, nullptr);
    if (!capsule || PyDict_SetItemString(dict, key, capsule) < 0) {
        Py_XDECREF(capsule);
        throw py::error_already_set();  // `made` stays unfreed: its type is the caller's
    }
    Py_DECREF(capsule);  // the dict holds it
    return made;
}

// Entries are compared as text and appended only when absent. An entry added at the end ranks
// below every earlier one.
void append_sys_path(const std::string& folder) {
    py::list path = vcore::import("sys").attr("path");
    py::str f(folder);
    for (auto item : path)
        if (py::str(item).equal(f)) return;
    path.append(f);
}

std::string package_parent() { return std::filesystem::path(module_dir()).parent_path().string(); }

// SCRIPT_DIR is the library's folder; its parent goes on sys.path so the package can be imported
// by name.
std::string set_script_dir(py::module_& m) {
    std::string dir = module_dir();
    m.attr("SCRIPT_DIR") = py::str(dir);
    append_sys_path(std::filesystem::path(dir).parent_path().string());
    return dir;
}

// A module named pkg.charts asking for util imports pkg.util. A module with no dot gets the same
// ImportError text Python gives.
py::object import_sibling(py::module_& m, const char* name) {
    std::string own = py::str(m.attr("__name__"));
    auto dot = own.rfind('.');
    if (dot == std::string::npos) {
        PyErr_SetString(PyExc_ImportError, "attempted relative import with no known parent package");
        throw py::error_already_set();
    }
    return vcore::import((own.substr(0, dot) + "." + name).c_str());
}

namespace {
PyObject* g_this_module = nullptr;  // borrowed: a module lives as long as the runtime
}  // namespace

// global() finds nothing until this has been called.
void set_this_module(py::module_& m) { g_this_module = m.ptr(); }

// Looks in the module's dict first and tries resolve_lazy only for a name not found there. The
// NameError text matches Python's own.
py::object global(const char* name) {
    PyObject* v = g_this_module ? PyDict_GetItemString(PyModule_GetDict(g_this_module), name) : nullptr;
    if (!v && g_this_module) {
        py::object later = resolve_lazy(g_this_module, name);  // a library imported at first use
        if (later) return later;
    }
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

// Only raises the level to WARNING; a logger already at WARNING or stricter is left as it is.
void quiet_library_log(py::handle logger) {
    py::object logging = import("logging");
    py::object warning = logging.attr("WARNING");
    if (py::int_(logger.attr("getEffectiveLevel")()).cast<long>() < warning.cast<long>())
        logger.attr("setLevel")(warning);
}

// The file is closed on both paths; an error from read() propagates after the close.
py::object read_all(py::object file) {
    py::object content;
    try {
        content = file.attr("read")();
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return content;
}

// Only a module already imported is consulted, and nothing is imported here: when it is not
// loaded, no value can be an instance of its class. A missing attribute, or one that is not a
// type, also gives false.
bool is_a(py::handle value, const char* module, const char* name) {
    PyObject* loaded = PyImport_GetModule(py::str(module).ptr());
    if (!loaded) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    py::object mod = py::reinterpret_steal<py::object>(loaded);
    py::object cls = py::getattr(mod, name, py::none());
    if (!PyType_Check(cls.ptr())) return false;
    int r = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Uses LOCALAPPDATA when it is set and non-empty, otherwise ~/.cache, then the package's own
// folder name followed by `parts`.
py::object own_data_folder(std::initializer_list<const char*> parts) {
    py::object os = vcore::import("os");
    py::object path = os.attr("path");
    py::object base = os.attr("environ").attr("get")("LOCALAPPDATA");
    if (base.is_none() || !PyObject_IsTrue(base.ptr()))
        base = path.attr("join")(path.attr("expanduser")("~"), ".cache");
    py::object folder = path.attr("join")(base, "vantorpy");
    for (const char* part : parts) folder = path.attr("join")(folder, part);
    return folder;
}

// APPDATA is first looked up exactly, then by a case-insensitive match over the keys. An empty or
// missing value falls back to ~/.config. Unlike own_data_folder, no package folder is added.
py::object settings_folder(std::initializer_list<const char*> parts) {
    py::object os = vcore::import("os");
    py::object path = os.attr("path");
    py::object environ = os.attr("environ");
    py::object base = environ.attr("get")("APPDATA");
    if (base.is_none()) {
        // the names as a list of their own: no iterator of the mapping is held across the calls
        py::str wanted("APPDATA");
        for (py::handle key : py::list(environ.attr("keys")())) {
            if (PyUnicode_Check(key.ptr()) && py::str(key).attr("upper")().equal(wanted)) {
                base = environ.attr("get")(key);
                break;
            }
        }
    }
    if (base.is_none() || !PyObject_IsTrue(base.ptr()))
        base = path.attr("join")(path.attr("expanduser")("~"), ".config");
    py::object folder = base;
    for (const char* part : parts) folder = path.attr("join")(folder, part);
    return folder;
}

void cancel_pending_calls(py::handle window) {
    py::object tcl = window.attr("tk");
    // Tcl's "after info" lists the ids of every pending after callback, and each one is then
    // cancelled.
    py::tuple ids(tcl.attr("splitlist")(tcl.attr("call")("after", "info")));
    for (py::handle id : ids) tcl.attr("call")("after", "cancel", id);
}

bool has_desktop() {
    py::object platform = vcore::import("sys").attr("platform");
    // Windows always counts as a desktop; elsewhere DISPLAY must be set and non-empty.
    if (py::str(platform).attr("startswith")("win").cast<bool>()) return true;
    py::object display = vcore::import("os").attr("environ").attr("get")("DISPLAY");
    return !display.is_none() && PyObject_IsTrue(display.ptr()) == 1;
}

py::str settings_where(SettingsPart part) {
    const bool desktop = has_desktop();
    const char* section = nullptr;
    if (part == SettingsPart::Llm) {
        if (desktop) return py::str("设置窗口（墨澄应用配置）的“大语言模型”页");
        section = " 的 \"llm\" 一节（“API地址”即 \"LLM_URL\"、“大模型密钥”即 \"LLM_KEY\"、“模型名”即 \"LLM_MODEL_NAME\"）";
    } else if (part == SettingsPart::Mail) {
        if (desktop) return py::str("设置窗口（墨澄应用配置）的“邮件配置”页");
        section = " 的 \"mail\" 一节（“发件人邮箱”即 \"MAIL_SENDER\"、“SMTP密钥”即 \"MAIL_PASSWORD\"、"
                  "“SMTP服务器”即 \"MAIL_SMTP_SERVER\"）";
    } else if (part == SettingsPart::Places) {
        if (desktop) return py::str("设置的地点");
        section = " 的 \"geo\" 列表（每个地点写作 {\"name\": \"名称\", \"longitude\": 经度, \"latitude\": 纬度}）";
    } else {
        if (desktop) return py::str("设置窗口（墨澄应用配置）");
        section = "（整个文件是一个 JSON 对象，写法如 {\"llm\": {\"LLM_URL\": \"…\", \"LLM_KEY\": \"…\", "
                  "\"LLM_MODEL_NAME\": \"…\"}, \"mail\": {\"MAIL_SENDER\": \"…\", \"MAIL_PASSWORD\": \"…\", "
                  "\"MAIL_SMTP_SERVER\": \"…\"}}，以 UTF-8 编码保存）";
    }
    py::object file = settings_folder({"xlOil", "config.json"});
    return py::str(py::str("设置文件 ") + py::str(file) + py::str(section));
}

// Values whose comparison raises are treated as equal, with the error cleared: 1 against "a" gives
// 0. NaN against 1 also gives 0, since neither comparison is true.
int compare_objects(PyObject* a, PyObject* b) {
    int lt = PyObject_RichCompareBool(a, b, Py_LT);
    if (lt < 0) {
        PyErr_Clear();
        return 0;
    }
    if (lt) return -1;
    int gt = PyObject_RichCompareBool(a, b, Py_GT);
    if (gt < 0) {
        PyErr_Clear();
        return 0;
    }
    return gt ? 1 : 0;
}

namespace {

// The mute of each thread that has one (LogMute): one map for every module of the package
// (each module links its own copy of this layer, and the settings window's module mutes the
// lines the tool functions' module writes), in the interpreter's own dict. Read and changed
// with the runtime held.
struct LogMutes {
    std::unordered_map<std::thread::id, const std::atomic<bool>*> by_thread;
};

LogMutes& log_mutes() {
    // The pointer is cached per module copy. The map it points to lives in the interpreter's dict
    // and is shared by every copy.
    static LogMutes* mutes = nullptr;  // a line may be written during the runtime's exit: never freed
    if (!mutes)
        mutes = static_cast<LogMutes*>(interpreter_shared("vantorpy.log_mutes", []() -> void* { return new LogMutes(); }));
    return *mutes;
}

// A thread is muted only while it has registered a flag and that flag is currently true.
bool muted() {
    const auto& by_thread = log_mutes().by_thread;
    if (by_thread.empty()) return false;
    auto it = by_thread.find(std::this_thread::get_id());
    return it != by_thread.end() && it->second->load();
}

}  // namespace

// Mutes nest: a flag already registered for this thread is kept in outer_ and restored by the
// destructor. LogMutes on one thread must therefore end in reverse order, and left_ keeps the flag
// alive while it is registered.
LogMute::LogMute(std::shared_ptr<const std::atomic<bool>> left) : left_(std::move(left)) {
    auto [it, fresh] = log_mutes().by_thread.emplace(std::this_thread::get_id(), left_.get());
    if (!fresh) {
        outer_ = it->second;
        it->second = left_.get();
    }
}

LogMute::~LogMute() {
    auto& by_thread = log_mutes().by_thread;
    if (outer_)
        by_thread[std::this_thread::get_id()] = outer_;
    else
        by_thread.erase(std::this_thread::get_id());
}

// Calls the host log's function named by `level`, or the log object itself when it has no such
// attribute. A Python error goes to stderr with %A, the ASCII repr of the message.
void log(const char* level, py::handle message) {
    if (muted()) return;  // nobody waits for it any more
    try {
        py::object lg = vcore::import("xloil").attr("log");
        py::object fn = py::getattr(lg, level, py::none());
        if (fn.is_none()) fn = lg;
        fn(message);
    } catch (py::error_already_set&) {
        // No host log: the message still goes somewhere a developer can see it.
        PySys_FormatStderr("[%s] %A\n", level, message.ptr());
    }
}

void log(const char* level, const std::string& message) {
    // Invalid UTF-8 bytes become replacement characters instead of failing the log call.
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (!text) throw py::error_already_set();
    log(level, py::reinterpret_steal<py::object>(text));
}

}  // namespace vcore
