// vantorpy.ribbon: the settings store (config.json), the settings dialog with
// its connection tests and places editor, and the help command.
#pragma once
#include <pybind11/pybind11.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "vcore/vcore.hpp"

namespace ribbon {
namespace py = pybind11;

inline constexpr const char* kModule = "vantorpy.ribbon";

// Address opened by the places tab's link (the help command opens vcore::kWebsiteUrl).
inline constexpr const char* kGeoLookupUrl = "https://coordinates.example.com/";
// Examples shown in the empty account fields.
inline constexpr const char* kExampleLlmUrl = "https://llm.example.com/api/v3";
inline constexpr const char* kExampleSender = "someone@example.com";
inline constexpr const char* kExampleSmtpServer = "smtp.example.com";

// The module itself: names (tk, ttk, messagebox, log, llm_sync, load_config ...)
// are looked up on it at call time, as the module's own code would.
inline void set_module(py::module_& m) { vcore::set_this_module(m); }
inline py::object G(const char* name) { return vcore::global(name); }

// A function handed to Tk as a command or binding, or run on a thread.
inline py::object callback(const std::string& qualname, std::vector<vcore::Param> params, vcore::Body body) {
    return vcore::callback(qualname, std::move(params), std::move(body), kModule);
}

// --- settings store (store.cpp)
py::object config_file_path_from_env();     // %APPDATA%/xlOil/config.json, else under ~/.config
py::dict default_record();
// Whether `path` is a settings file (a regular file, not a link) that load_config cannot
// read: a save copies such a file aside before it replaces it (and replaces none whose
// bytes it cannot read).
bool unreadable_settings(py::object path);
// The name the next copy of an unreadable settings file at `path` would take:
// config.json.unreadable, else the first free of config.json.unreadable.2, .3 ...
py::object next_kept_copy(py::object path);
void define_store(py::module_& m);          // ensure_config_dir, load_config, save_config
void define_open_website(py::module_& m);

// --- widgets (entry.cpp)
py::object make_placeholder_entry_class();
void define_center_toplevel_window(py::module_& m);

// --- the dialog (dialog.cpp, accounts.cpp, places.cpp)
// Locals of one show_config_dialog call that its callbacks share.
struct Dialog {
    py::object config, dialog;
    py::object llm_url_entry, llm_key_entry, llm_model_name_entry;
    py::object sender_entry, password_entry, smtp_server_entry;
    py::object llm_form, mail_form;
    py::object btn_llm_eye, btn_mail_eye, llm_test_button, mail_test_button;
    py::object geo_tree;
    py::object load_geo_data_to_treeview, create_geo_entry_dialog;
    unsigned long owner_thread = 0;   // threading.get_ident() of the dialog's thread
    bool file_unreadable = false;     // the settings file was there but could not be read
    // the window has closed: a connection test still running says nothing more
    std::shared_ptr<std::atomic<bool>> left = std::make_shared<std::atomic<bool>>(false);
    void clear();
};
using DialogP = std::shared_ptr<Dialog>;

void define_show_config_dialog(py::module_& m);
void build_places_tab(const DialogP& d, py::object geo_frame);
void build_mail_tab(const DialogP& d, py::object mail_frame);
void build_llm_tab(const DialogP& d, py::object llm_frame);

// Tk objects that a background thread last held are handed here instead of being
// released on that thread (a Tk interpreter must be deleted on its own thread);
// the dialog's thread releases them.
void retire(unsigned long owner_thread, py::object obj);
void release_retired();  // on the calling thread, for its own entries

// The qualified name of a callback nested in show_config_dialog.
std::string nested(const std::string& path);

// messagebox.<kind>(title, text, parent=parent)
py::object box(const char* kind, const char* title, py::object text, py::handle parent);
py::object box(const char* kind, const char* title, const std::string& text, py::handle parent);

// The text of an address field (API地址, 发件人邮箱, SMTP服务器) as it is saved and tested:
// the full-width forms a Chinese input method types (ｈｔｔｐｓ：／／, ＠, ．, its blank)
// and its full stop 。 as their ASCII forms, as a web address's host reads them. No service's
// address holds them, and the model's client and the mail server would only fail on them.
inline py::object address_value(const py::object& entry) {
    return vcore::address_forms(py::str(entry.attr("get_value")()));
}

// str(obj) as a Python str
inline py::str pstr(py::handle o) { return py::str(o); }

}  // namespace ribbon
