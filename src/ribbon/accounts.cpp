// The language-model and mail tabs: their fields, the eye buttons that
// unmask the secret, and the connection tests on background threads.
#include "ribbon.hpp"

namespace ribbon {
using namespace vcore;
using namespace pybind11::literals;

namespace {

// One account tab: what differs between the model tab and the mail tab.
struct TabText {
    const char* section;          // "llm" / "mail"
    const char* prefix;           // "llm" / "mail": names of the nested functions
    // Name given to the eye button's callback; nested() places it under
    // show_config_dialog.<locals>, and the test callbacks are named the same way from the fields
    // below.
    const char* toggle_name;      // _toggle_llm_key_visibility
    const char* test_name;        // test_llm_config
    const char* thread_name;      // run_llm_test_thread
    const char* update_name;      // update_llm_ui
    const char* entry_fn;         // create_llm_entry
    const char* test_button;      // button text
    const char* progress_text;
    const char* incomplete;       // message when a field is empty
    const char* failed;           // prefix of the failure message
    const char* succeeded;
};

// Fields in declaration order: section, prefix, the four callback names, entry function, button
// caption, progress text, incomplete-form message, failure prefix and success message. Both tables
// are namespace-level constants, so make_test can keep a pointer to one inside its callbacks.
const TabText kLlm{"llm", "llm", "_toggle_llm_key_visibility", "test_llm_config", "run_llm_test_thread",
                   "update_llm_ui", "create_llm_entry", "测试大语言模型配置", "正在测试连接...",
                   "请先填写完整的大语言模型配置信息", "大语言配置测试失败: ", "大语言配置测试成功！"};
const TabText kMail{"mail", "mail", "_toggle_mail_key_visibility", "test_mail_config", "run_mail_test_thread",
                    "update_mail_ui", "create_mail_entry", "测试邮件配置", "正在测试邮箱连接...",
                    "请先填写完整的邮箱配置信息", "邮箱配置测试失败: ", "邮箱配置测试成功！"};

// Builds the HTML test message, with WEBSITE_URL inserted twice, as the link target and as its
// visible text. It is called when the button is pressed, so the test thread only reads the
// finished string.
std::string test_mail_body() {
    std::string url = py::str(G("WEBSITE_URL")).cast<std::string>();
    return "<!DOCTYPE html>\n"
           "<html>\n"
           "<head>\n"
           "    <meta charset=\"UTF-8\">\n"
           "    <style>\n"
           "        body { font-family: Arial, sans-serif; background-color: #f9f9f9; padding: 20px; }\n"
           "        .container { background-color: #ffffff; padding: 30px; border-radius: 8px; "
           "box-shadow: 0 2px 4px rgba(0,0,0,0.1); max-width: 600px; margin: auto; }\n"
           "        h2 { color: #333333; }\n"
           "        p { color: #555555; line-height: 1.6; }\n"
           "        a { color: #1a73e8; text-decoration: none; }\n"
           "        a:hover { text-decoration: underline; }\n"
           "    </style>\n"
           "</head>\n"
           "<body>\n"
           "    <div class=\"container\">\n"
           "        <h2>墨澄测试邮件</h2>\n"
           "        <p>您好！</p>\n"
           "        <p>这是一封由墨澄插件发送的测试邮件，用于验证您的邮件配置是否正确。</p>\n"
           "        <p>如有任何问题，请访问我们的官网获取更多信息：</p>\n"
           "        <p><a href=\"" + url + "\" target=\"_blank\">" + url + "</a></p>\n"
           "        <p>感谢您的使用！</p>\n"
           "    </div>\n"
           "</body>\n"
           "</html>\n";
}

// One row: caption at column 0, placeholder entry at column 1.
py::object create_entry(const DialogP& d, const char* section, py::object parent, int row, const char* caption,
                        const char* key, const std::string& placeholder, bool is_password) {
    // Adds one form row with the caption at column 0 and the entry at column 1. The entry starts
    // with the value saved under config[section][key].
    G("ttk").attr("Label")(parent, "text"_a = caption)
        .attr("grid")("row"_a = row, "column"_a = 0, "padx"_a = 5, "pady"_a = 5, "sticky"_a = "w");
    // If the section is missing, an empty dict stands in, so the key lookup gives "" and the entry
    // shows only its placeholder.
    py::object sect = d->config.attr("get")(section, py::dict());
    py::object value = sect.attr("get")(key, "");
    py::dict options("width"_a = 30, "placeholder"_a = placeholder, "initial_value"_a = value);
    // Secret fields start masked with "*". make_toggle flips this mask later.
    if (is_password) options["show"] = "*";
    py::object entry = G("PlaceholderEntry")(parent, **options);
    entry.attr("grid")("row"_a = row, "column"_a = 1, "padx"_a = 5, "pady"_a = 5, "sticky"_a = "ew");
    return entry;
}

// Each press flips the entry's _mask between "*" and "". The eye shows 🙈 after unmasking and 👁
// after masking again.
py::object make_toggle(const TabText& t, py::object entry, py::object eye) {
    return callback(nested(t.toggle_name), {}, [entry, eye](Args&) -> py::object {
        // the entry's own mask changes; its hint, when shown, stays unmasked
        bool masked = py::str(entry.attr("_mask")).equal(py::str("*"));
        entry.attr("_mask") = py::str(masked ? "" : "*");
        // The hint is showing when the entry displays text but holds no value. For example, an
        // empty key field displays "例如：…" from get() while get_value() returns "". In that case
        // the mask is only recorded and not applied, so the placeholder stays readable.
        bool hint = py::len(py::str(entry.attr("get")())) > 0 && py::len(py::str(entry.attr("get_value")())) == 0;
        if (!hint) entry.attr("configure")("show"_a = entry.attr("_mask"));
        eye.attr("configure")("text"_a = masked ? "🙈" : "👁");
        return py::none();
    });
}

// What one press of a test button shares between its thread and its result handler.
struct Run {
    DialogP d;
    py::object handler;   // update_..._ui, made on the dialog's thread
    std::vector<py::object> values;
    std::string mail_body;
};

// The text a failed test reports; never empty, so a failure is never taken for success.
py::object failure_text(py::error_already_set& e) {
    // If the exception's message is empty, its class name is used instead. An exception raised
    // with no arguments therefore still yields a non-empty text, which update_..._ui treats as a
    // failure.
    py::str text(e.value());
    if (py::len(text) > 0) return std::move(text);
    return py::str(e.type().attr("__name__"));
}

py::object make_test(const TabText& t, const DialogP& d, bool llm) {
    const TabText* tp = &t;
    // tp points at kLlm or kMail, which live for the whole program, so the pointer stays valid for
    // both nested callbacks.
    return callback(nested(t.test_name), {}, [tp, d, llm](Args&) -> py::object {
        const TabText& t = *tp;
        std::vector<py::object> fields = llm ? std::vector<py::object>{d->llm_url_entry, d->llm_key_entry,
                                                                       d->llm_model_name_entry}
                                             : std::vector<py::object>{d->sender_entry, d->password_entry,
                                                                       d->smtp_server_entry};
        auto run = std::make_shared<Run>();
        run->d = d;
        // the addresses as a save writes them (the keys and the model name as typed)
        for (size_t i = 0; i < fields.size(); ++i)
            run->values.push_back(i == 1 || (llm && i == 2) ? fields[i].attr("get_value")() : address_value(fields[i]));
        if (!llm) run->mail_body = test_mail_body();
        // Any empty value stops here with an error box. No progress bar appears, the button stays
        // enabled and no thread starts.
        for (auto& v : run->values) {
            if (py::len(v) == 0) {
                box("showerror", "错误", t.incomplete, d->dialog);
                return py::none();
            }
        }
        py::object ttk = G("ttk");
        py::object form = llm ? d->llm_form : d->mail_form;
        py::object button = llm ? d->llm_test_button : d->mail_test_button;
        // The progress row goes at row 4, just below the test button on row 3 of the same form.
        py::object progress_frame = ttk.attr("Frame")(form);
        progress_frame.attr("grid")("row"_a = 4, "column"_a = 0, "columnspan"_a = 2, "pady"_a = 5);
        py::object progress_label = ttk.attr("Label")(progress_frame, "text"_a = t.progress_text);
        progress_label.attr("pack")("side"_a = "left", "padx"_a = 5);
        py::object progress = ttk.attr("Progressbar")(progress_frame, "mode"_a = "indeterminate", "length"_a = 200);
        progress.attr("pack")("side"_a = "left", "padx"_a = 5);
        // The button stays disabled until the handler runs, so one tab has only one test thread at
        // a time.
        button.attr("configure")("state"_a = "disabled");
        // Starts the indeterminate animation, stepping every 10 ms.
        progress.attr("start")(10);

        // the result handler: runs on the dialog's event loop
        run->handler = callback(nested(std::string(t.test_name) + ".<locals>." + t.update_name), {arg("error_msg")},
                                [tp, d, progress_frame, progress, button](Args& a) -> py::object {
            const TabText& t = *tp;
            // Undoes the progress row and re-enables the button before showing the outcome, on
            // both success and failure.
            progress.attr("stop")();
            progress_frame.attr("destroy")();
            button.attr("configure")("state"_a = "normal");
            py::object error_msg = a[0];
            // None or an empty string means success. The thread passes None unless it caught an
            // exception.
            if (!error_msg.is_none() && py::len(error_msg) > 0) {
                box("showerror", "错误", py::str("{}{}").format(py::str(t.failed), error_msg), d->dialog);
            } else {
                box("showinfo", "成功", t.succeeded, d->dialog);
            }
            return py::none();
        });

        // the test thread: one call, then one scheduling of the handler
        py::object body = callback(nested(std::string(t.test_name) + ".<locals>." + t.thread_name), {},
                                   [run, llm](Args&) -> py::object {
            py::object error_msg = py::none();
            // a test the user left (the window closed meanwhile) writes nothing to the log
            LogMute mute(run->d->left);
            try {
                if (llm) {
                    // Sends a short prompt. The reply is ignored; the test succeeds if the call
                    // raises no Python exception.
                    G("llm_sync")("api_key"_a = run->values[1], "base_url"_a = run->values[0],
                                  "model"_a = run->values[2], "temperature"_a = 0.5,
                                  "prompt"_a = "用10个字以内告诉我你是谁", "system_content"_a = "",
                                  "is_show_reasoning"_a = false);
                } else {
                    py::list recipients;
                    // The test mail goes to the sender's own address. The arguments to
                    // send_mail_sync are sender, password, server, subject, body and recipients.
                    recipients.append(run->values[0]);
                    G("send_mail_sync")(run->values[0], run->values[1], run->values[2], "墨澄插件测试邮件",
                                        run->mail_body, recipients);
                }
            } catch (py::error_already_set& e) {
                error_msg = failure_text(e);
            }
            // The window may be gone by now; then there is nobody to tell.
            py::object dialog = run->d->dialog;
            // The handler is moved out of run here, so only the local copy holds it from this
            // point on.
            py::object handler = std::move(run->handler);
            unsigned long owner = run->d->owner_thread;
            // d->clear() empties the dialog once the window's main loop ends. A null dialog here
            // means the result is simply not reported.
            if (dialog) {
                try {
                    // after(0, …) queues the handler on the window's event loop instead of calling
                    // Tk from this thread. If scheduling fails, for example on a window destroyed
                    // in the meantime, the failure is dropped and the result goes unreported.
                    dialog.attr("after")(0, handler, error_msg);
                } catch (py::error_already_set&) {
                }
            }
            // Tk objects are released on the dialog's thread, never here.
            retire(owner, std::move(handler));
            // Both references are queued for release_retired, which drops them only when it runs
            // on the owner thread.
            retire(owner, std::move(dialog));
            return py::none();
        });
        // The thread is a daemon, so a test that hangs on the network does not keep the process
        // alive at exit.
        py::object thread = G("threading").attr("Thread")("target"_a = body, "daemon"_a = true);
        thread.attr("start")();
        return py::none();
    });
}

// The account form is laid out as follows: entry rows 0–2, the eye button beside the secret on row
// 1 in column 2, the test button on row 3, and during a test the progress row on row 4. The form
// and widgets are stored on d, where make_test and save_and_close read them.
void build_account_tab(const TabText& t, const DialogP& d, py::object page, bool llm) {
    py::object ttk = G("ttk");
    py::object form = ttk.attr("LabelFrame")(page, "text"_a = llm ? "大语言模型配置" : "SMTP设置");
    form.attr("pack")("fill"_a = "both", "expand"_a = true, "padx"_a = 10, "pady"_a = 10);
    py::object secret;
    if (llm) {
        d->llm_form = form;
        d->llm_url_entry = create_entry(d, "llm", form, 0, "API地址:", "LLM_URL",
                                        std::string("例如：") + kExampleLlmUrl, false);
        d->llm_key_entry = create_entry(d, "llm", form, 1, "大模型密钥:", "LLM_KEY",
                                        "例如：3f9e1b7c-5d20-4c81-b6e3-eeeeeeeee", true);
        d->llm_model_name_entry =
            create_entry(d, "llm", form, 2, "模型名:", "LLM_MODEL_NAME", "例如：deepseek-chat", false);
        secret = d->llm_key_entry;
    } else {
        d->mail_form = form;
        d->sender_entry = create_entry(d, "mail", form, 0, "发件人邮箱:", "MAIL_SENDER",
                                       std::string("例如：") + kExampleSender, false);
        d->password_entry =
            create_entry(d, "mail", form, 1, "SMTP密钥:", "MAIL_PASSWORD", "例如：Hd4Rq8VnT2pLwKsY", true);
        d->smtp_server_entry = create_entry(d, "mail", form, 2, "SMTP服务器:", "MAIL_SMTP_SERVER",
                                            std::string("例如：") + kExampleSmtpServer, false);
        secret = d->password_entry;
    }
    py::object eye = G("tk").attr("Button")(form, "text"_a = "👁", "width"_a = 2);
    eye.attr("configure")("command"_a = make_toggle(t, secret, eye));
    eye.attr("grid")("row"_a = 1, "column"_a = 2, "padx"_a = py::make_tuple(0, 5), "pady"_a = 5, "sticky"_a = "w");
    // The test command reads d's entries only when pressed, so creating it before the fields are
    // used is fine.
    py::object test_button = ttk.attr("Button")(form, "text"_a = t.test_button, "command"_a = make_test(t, d, llm));
    test_button.attr("grid")("row"_a = 3, "column"_a = 0, "columnspan"_a = 2, "pady"_a = 10);
    if (llm) {
        d->btn_llm_eye = eye;
        d->llm_test_button = test_button;
    } else {
        d->btn_mail_eye = eye;
        d->mail_test_button = test_button;
    }
}

}  // namespace

// Public entry point for the model tab; it uses the kLlm texts and the LLM_* keys in the "llm"
// section.
void build_llm_tab(const DialogP& d, py::object llm_frame) { build_account_tab(kLlm, d, llm_frame, true); }
// Public entry point for the mail tab; it uses the kMail texts and the MAIL_* keys in the "mail"
// section.
void build_mail_tab(const DialogP& d, py::object mail_frame) { build_account_tab(kMail, d, mail_frame, false); }

}  // namespace ribbon
