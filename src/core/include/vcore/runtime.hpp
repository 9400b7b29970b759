// Small conveniences around the runtime: imports, the host log, the module file.
#pragma once
#include <pybind11/pybind11.h>

#include <atomic>
#include <initializer_list>
#include <memory>
#include <string>

namespace vcore {
namespace py = pybind11;

// Imports made while a function runs.
//
// import a module by dotted name ("a.b" gives a.b). A module already in sys.modules and
// done loading is returned at once, with no lock (the usual case: a call pays one lookup).
// Any other import runs under one lock for the whole process, the lock a lazily bound
// name's first read takes too (vcore/lazy.hpp): two threads that import parts of one
// library at once, each in its own order, meet the import system's module locks
// crosswise ("deadlock detected") or read a name from a half-made module. Under the lock
// one first import runs at a time, each enclosing package first, and a second caller
// finds the module made. A thread waiting for the lock lets the runtime run; the holder
// may take it again (a library's import may import more).
//
// Rule, which keeps the lock from ever waiting in a circle with the import system's module
// locks: a thread waits for this lock only while it holds no module lock. A thread that
// runs a module's body (a module's load importing a library, or a function called while a
// module loads) holds that module's lock, so it does not take this one: it imports as the
// import system does, as any module-level import does. Thus the holder of this lock may
// wait for a module lock (a library another thread is loading), but the thread that holds
// that module lock never waits for this one, and ends its load. What the import system
// may still report between such a loading thread and the holder (each holding a part of
// one library that the other needs: its "deadlock detected") is a lost race, not a fault:
// the holder tries the import again once the other thread has gone on, and a lazily bound
// name says so ("暂时无法导入…请稍后重试"), never that the add-in needs reinstalling.
py::object import(const char* name);
// The same as a new reference, or null with the error set (as PyImport_ImportModule).
PyObject* import_module(const char* name);
// from <module> import <attr>, imported as import() does
py::object import_from(const char* module, const char* attr);
// Bind `as` (default: the last part of the module name) on m to the imported module.
py::object import_into(py::module_& m, const char* module, const char* as = nullptr);
// Bind `as` (default: attr) on m to module.attr.
py::object import_name_into(py::module_& m, const char* module, const char* attr,
                            const char* as = nullptr);

// Absolute path of the shared object that holds this code (the module's file),
// usable while the module is still initialising (before __file__ is set).
std::string module_file();
std::string module_dir();

// Append a folder to sys.path unless it is there already.
// One object for every module of the package: each module links its own copy of this
// layer, so an object that must be one per process (a lock, a registry) lives in the
// interpreter's own dict under `key`, made by `make` for the first module that asks and
// never freed (a reader may come during the runtime's exit). `make` returns nullptr with
// an error set when it fails. The runtime must be held.
void* interpreter_shared(const char* key, void* (*make)());

void append_sys_path(const std::string& folder);
// The folder that holds the package folder (the parent of module_dir()).
std::string package_parent();
// Set the module's SCRIPT_DIR to its folder and append that folder's parent to sys.path
// (once), so the package can be imported by its absolute name; returns the folder.
std::string set_script_dir(py::module_& m);
// The module `name` of the package that `m` belongs to ("from . import name").
py::object import_sibling(py::module_& m, const char* name);

// The module this shared object builds (each module links its own copy of this layer),
// and a module-level name looked up when it is needed, as a function body would (so a
// test or the host can rebind it); a library bound to be imported at first use
// (vcore/lazy.hpp) is imported then; NameError when it is missing.
void set_this_module(py::module_& m);
py::object global(const char* name);

// A library's own logger (its English progress notes: "Chain [1] start processing",
// "Building prefix dict ...") says only its warnings and errors from now on: the notes
// reach the host's console, tied to no cell. The library's own handlers stay.
void quiet_library_log(py::handle logger);

// Everything an opened file object holds, read at once; the file is closed whether or not
// the read succeeds (the runtime's `with open(...) as f: f.read()`).
py::object read_all(py::object file);

// Whether `value` is an instance of the class `name` of the module `module`: False when
// the module has not been imported (no instance of its classes can exist then) or has no
// such class. Nothing is imported.
bool is_a(py::handle value, const char* module, const char* name);

// The add-in's own folder for what it keeps per user beside the settings (caches, the
// debugging browser's profile): %LOCALAPPDATA%/vantorpy, else ~/.cache/vantorpy; the
// path `parts` joined under it (nothing is made).
py::object own_data_folder(std::initializer_list<const char*> parts = {});

// The host's per-user folder that holds the settings folder `xlOil` (the settings file,
// the updater's version file and downloads): the folder the environment variable APPDATA
// names (its name matched without regard to case, as Windows does), else ~/.config where
// the environment names none or an empty one (the settings folder of a Linux desktop);
// the path `parts` joined under it (nothing is made).
py::object settings_folder(std::initializer_list<const char*> parts = {});

// Cancels every call still scheduled (`after`) on the Tk interpreter of `window`: for a
// window going away, whose progress bar's timer, insertion waiting or test result would
// otherwise fire on a destroyed application (or in the next window's event loop).
void cancel_pending_calls(py::handle window);

// Whether the settings window can be shown: on Windows always, elsewhere only on a display
// (the environment names one in DISPLAY).
bool has_desktop();

// The parts of the settings that the reasons send the user to; All is the whole file
// (a reason about a file that cannot be read at all).
enum class SettingsPart { Llm, Mail, Places, All };

// Where a reason sends the user to change a setting of `part` (it follows "在" or
// "检查"): the settings window's page where a desktop is ("设置窗口（墨澄应用配置）的
// “大语言模型”页"); without one, the settings file itself by its path, with the key that
// each of the window's fields is written as ("设置文件 …/xlOil/config.json 的 "llm" 一节
// （“大模型密钥”即 "LLM_KEY"、…）"), since the window cannot be opened there. For All,
// the window itself ("设置窗口（墨澄应用配置）"), else the file with the form of its whole
// content.
py::str settings_where(SettingsPart part);

// The runtime's ordering of two values as -1/0/1 (a < b, then b < a); a failing or
// missing comparison counts as a tie.
int compare_objects(PyObject* a, PyObject* b);

// Holds the cyclic garbage collector off while many containers that form no cycles are
// built (rows of a large table): each new list would otherwise count toward collections
// that walk everything built so far. The previous state is restored on leaving.
class GcPause {
public:
    GcPause() : was_enabled_(PyGC_Disable()) {}
    ~GcPause() {
        if (was_enabled_ == 1) PyGC_Enable();
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

private:
    int was_enabled_;
};

// The host log (xloil.log): level is "info", "error", "debug", "warn".
void log(const char* level, const std::string& message);
// The same with the message as a text of the runtime (a caller's text kept whole).
void log(const char* level, py::handle message);

// While one lives on a thread, what that thread writes to the host log (log above, from
// any module of the package) is dropped once `*left` is true: work the user has left (a
// settings window's connection test whose window was closed) says nothing more, neither
// its success nor its failure. Made and ended with the runtime held.
class LogMute {
public:
    explicit LogMute(std::shared_ptr<const std::atomic<bool>> left);
    ~LogMute();
    LogMute(const LogMute&) = delete;
    LogMute& operator=(const LogMute&) = delete;

private:
    std::shared_ptr<const std::atomic<bool>> left_;
    const std::atomic<bool>* outer_ = nullptr;  // the mute this one stands in for, if any
};

}  // namespace vcore
