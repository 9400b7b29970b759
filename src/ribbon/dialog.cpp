// show_config_dialog: the settings window with its three tabs, saving and cancelling.
#include <vector>

#include "ribbon.hpp"
#include "vcore/screen.hpp"

namespace ribbon {
using namespace vcore;
using namespace pybind11::literals;

namespace {

struct Retired {
    unsigned long owner;
    py::object obj;
};
// Never destroyed: it may still hold objects when the runtime shuts down.
std::vector<Retired>& retired() {
    static auto* list = new std::vector<Retired>();
    return *list;
}

unsigned long current_thread() { return G("threading").attr("get_ident")().cast<unsigned long>(); }

py::object save_and_close(const DialogP& d) {
    return callback(nested("save_and_close"), {}, [d](Args&) -> py::object {
        py::dict llm;
        llm["LLM_URL"] = address_value(d->llm_url_entry);
        llm["LLM_KEY"] = d->llm_key_entry.attr("get_value")();
        llm["LLM_MODEL_NAME"] = d->llm_model_name_entry.attr("get_value")();
        py::dict mail;
        mail["MAIL_SENDER"] = address_value(d->sender_entry);
        mail["MAIL_PASSWORD"] = d->password_entry.attr("get_value")();
        mail["MAIL_SMTP_SERVER"] = address_value(d->smtp_server_entry);
        d->config["llm"] = llm;
        d->config["mail"] = mail;
        py::object dialog = d->dialog;
        py::object path = G("CONFIG_FILE_PATH");
        // an unreadable file is copied aside by the save: under this name
        py::object kept = unreadable_settings(path) ? next_kept_copy(path) : py::none();
        if (py::bool_(G("save_config")(d->config))) {
            py::str text = py::str("{}{}").format(py::str("配置已保存到 "), path);
            if (!kept.is_none() && py::bool_(G("os").attr("path").attr("lexists")(kept))) {
                text = py::str("{}\n原来的设置文件无法读取，已原样另存为 {}，其中的设置可以从那里找回。").format(text, kept);
            }
            box("showinfo", "成功", text, dialog);
            dialog.attr("destroy")();
        } else {
            box("showerror", "错误", "保存配置失败", dialog);
        }
        return py::none();
    });
}

void configure_styles(py::object dialog) {
    py::object style = G("ttk").attr("Style")(dialog);
    style.attr("configure")("TFrame", "background"_a = "#f5f5f7");
    style.attr("configure")("Treeview", "rowheight"_a = 35, "font"_a = py::make_tuple("Microsoft YaHei UI", 9));
    style.attr("configure")("Treeview.Heading", "font"_a = py::make_tuple("Microsoft YaHei UI", 10, "bold"));
}

// Centred on the screen; on a low screen no taller than the room a title bar and a
// taskbar leave, and moved up or down only as far as needed to stay in it.
void center_on_screen(py::object dialog) {
    dialog.attr("update_idletasks")();
    long long w = dialog.attr("winfo_width")().cast<long long>();
    long long h = dialog.attr("winfo_height")().cast<long long>();
    long long sw = dialog.attr("winfo_screenwidth")().cast<long long>();
    long long sh = dialog.attr("winfo_screenheight")().cast<long long>();
    h = std::min(h, vcore::usable_height(sh));
    auto half = [](long long v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); };
    long long x = half(sw) - half(w), y = vcore::top_on_screen(half(sh) - half(h), h, sh);
    dialog.attr("geometry")(std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" +
                            std::to_string(y));
}

// Tk objects caught in reference cycles (a traceback, a widget and its master)
// are freed by the cycle collector on whichever thread runs it; a Tk interpreter
// deleted on a thread other than its own aborts the process. Collect them here,
// on the window's thread, before the test threads can.
void collect_here() { vcore::import("gc").attr("collect")(); }

void build(const DialogP& d) {
    py::object tk = G("tk"), ttk = G("ttk");
    py::object dialog = d->dialog;

    // icon from <prefix>/share/vantorpy/logo.ico; a missing or unreadable file is skipped
    py::object os = G("os");
    py::object icon = os.attr("path").attr("join")(G("sys").attr("prefix"), "share", "vantorpy", "logo.ico");
    try {
        dialog.attr("iconbitmap")(icon);
    } catch (py::error_already_set& e) {
        if (!e.matches(tk.attr("TclError"))) throw;
    }
    // a connection test's progress bar still running when the window closes (取消, Escape)
    // stops with it, rather than its timer firing on a destroyed window; the test itself
    // says nothing more
    dialog.attr("bind")("<Destroy>", callback(nested("<lambda>"), {arg("event")}, [left = d->left](Args& e) -> py::object {
        py::object window = e[0].attr("widget");
        if (py::str(window).equal(py::str("."))) {
            left->store(true);
            cancel_pending_calls(window);
        }
        return py::none();
    }), "+");
    dialog.attr("title")("墨澄应用配置");
    dialog.attr("geometry")("700x700");
    dialog.attr("resizable")(true, true);
    dialog.attr("deiconify")();

    configure_styles(dialog);

    if (d->file_unreadable) {
        // the fields below are empty although a file is there: say why, and what a save does to it
        py::object path = G("CONFIG_FILE_PATH");
        py::str text = py::str("设置文件 {} 无法读取，这里没有显示其中的设置。点“保存”时会先把它原样另存为 {}，"
                               "再写入这里填写的设置；若要改正原文件，请点“取消”。")
                           .format(path, next_kept_copy(path));
        py::object notice = ttk.attr("Label")(dialog, "text"_a = text, "foreground"_a = "#b3261e",
                                              "wraplength"_a = 660, "justify"_a = "left");
        notice.attr("pack")("side"_a = "top", "fill"_a = "x", "padx"_a = 10, "pady"_a = py::make_tuple(10, 0));
    }

    py::object notebook = ttk.attr("Notebook")(dialog);
    notebook.attr("pack")("fill"_a = "both", "expand"_a = true, "padx"_a = 10, "pady"_a = 10);
    py::object llm_frame = ttk.attr("Frame")(notebook);
    py::object mail_frame = ttk.attr("Frame")(notebook);
    py::object geo_frame = ttk.attr("Frame")(notebook);
    notebook.attr("add")(llm_frame, "text"_a = "    大语言模型    ");
    notebook.attr("add")(mail_frame, "text"_a = "    邮件配置    ");
    notebook.attr("add")(geo_frame, "text"_a = "    地理位置    ");

    build_places_tab(d, geo_frame);
    build_mail_tab(d, mail_frame);
    build_llm_tab(d, llm_frame);

    py::object save_button = ttk.attr("Button")(dialog, "text"_a = "保存", "command"_a = save_and_close(d));
    save_button.attr("pack")("side"_a = "left", "padx"_a = 10, "pady"_a = 10);
    py::object cancel_button = ttk.attr("Button")(dialog, "text"_a = "取消", "command"_a = dialog.attr("destroy"));
    cancel_button.attr("pack")("side"_a = "right", "padx"_a = 10, "pady"_a = 10);
    // Escape anywhere in the window is 取消, as in the argument dialogs: closed, nothing
    // written. A message box or the place editor over it takes its own Escape first (its
    // keys never reach this window's binding), and an input method that is composing keeps
    // the Escape that ends the composition. Return is left to the fields, as there.
    dialog.attr("bind")("<Escape>", callback(nested("<lambda>"), {arg("event")}, [d](Args&) -> py::object {
        if (d->dialog) d->dialog.attr("destroy")();
        return py::none();
    }));

    center_on_screen(dialog);
}

py::object show_config_dialog(Args&) {
    release_retired();
    collect_here();  // Tk garbage of earlier windows, before this dialog starts any thread
    auto d = std::make_shared<Dialog>();
    d->owner_thread = current_thread();
    d->config = G("load_config")();
    d->file_unreadable = unreadable_settings(G("CONFIG_FILE_PATH"));
    d->dialog = G("tk").attr("Tk")();
    d->dialog.attr("withdraw")();
    try {
        build(d);
        d->dialog.attr("grab_set")();
        d->dialog.attr("focus_set")();
        d->dialog.attr("mainloop")();
    } catch (...) {
        // a window whose building failed is not left on the screen
        try {
            if (py::bool_(d->dialog.attr("winfo_exists")())) d->dialog.attr("destroy")();
        } catch (py::error_already_set&) {
        }
        d->clear();
        release_retired();
        collect_here();
        throw;
    }
    // a test thread that still runs finds no window to report to
    d->clear();
    release_retired();
    collect_here();
    return py::none();
}

}  // namespace

void Dialog::clear() {
    left->store(true);
    config = dialog = py::object();
    llm_url_entry = llm_key_entry = llm_model_name_entry = py::object();
    sender_entry = password_entry = smtp_server_entry = py::object();
    llm_form = mail_form = py::object();
    btn_llm_eye = btn_mail_eye = llm_test_button = mail_test_button = py::object();
    geo_tree = py::object();
    load_geo_data_to_treeview = create_geo_entry_dialog = py::object();
}

void retire(unsigned long owner, py::object obj) {
    if (obj) retired().push_back({owner, std::move(obj)});
}

void release_retired() {
    auto& list = retired();
    if (list.empty()) return;
    unsigned long me = current_thread();
    std::vector<py::object> drop;
    for (auto it = list.begin(); it != list.end();) {
        if (it->owner == me) {
            drop.push_back(std::move(it->obj));
            it = list.erase(it);
        } else {
            ++it;
        }
    }
    drop.clear();
}

std::string nested(const std::string& path) { return "show_config_dialog.<locals>." + path; }

py::object box(const char* kind, const char* title, py::object text, py::handle parent) {
    return G("messagebox").attr(kind)(title, text, "parent"_a = parent);
}

py::object box(const char* kind, const char* title, const std::string& text, py::handle parent) {
    return box(kind, title, py::str(text), parent);
}

void define_show_config_dialog(py::module_& m) {
    FuncSpec s;
    s.name = "show_config_dialog";
    s.has_doc = false;
    s.params = {arg("control")};
    def(m, s, show_config_dialog);
}

}  // namespace ribbon
