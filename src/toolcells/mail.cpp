// Mail: one HTML mail with attachments over SMTP with TLS from the first byte,
// reported to the cell as status texts; and its synchronous twin.
#include <string>

#include "vcore/text.hpp"
#include "toolcells.hpp"

namespace toolcells {
namespace {

using namespace vcore;

const char* const kSent = "邮件已发送";
const char* const kFailed = "邮件发送出错";

// The text before the first "@", or the whole text.
py::str local_part(py::handle address) {
    py::str s = py::reinterpret_borrow<py::str>(address);
    return py::str(s.attr("split")("@", 1)[py::int_(0)]);
}

// Header text must stay on one line: a line break (CR, LF, or any other mark the mail
// library turns into one when it folds the header) would end the header early and let
// the rest of the text stand as headers (or body) of its own.
void refuse_line_breaks(py::handle text, const char* header) {
    py::object framed = py::str("x") + py::reinterpret_borrow<py::object>(text) + py::str("x");
    if (py::len(framed.attr("splitlines")()) > 1)
        raise(PyExc_ValueError, std::string("邮件头不能包含换行符: ") + header);
}

// A subject typed in a cell may hold line breaks (Alt+Enter): each run of them becomes
// one blank, since a header cannot carry them.
py::object fold_line_breaks(py::handle text) {
    py::object pattern = import("re").attr("compile")(py::str(R"([\r\n\v\f\x1c\x1d\x1e\x85\u2028\u2029]+)"));
    return pattern.attr("sub")(py::str(" "), text);
}

// "name <address>" through the mail library: the name is quoted or encoded as the
// standard wants. An address that is not plain ASCII cannot stand bare in a header;
// the whole entry is then encoded (such an address fails later, at the server stage).
py::object address_header(py::handle address) {
    py::object pair = py::make_tuple(local_part(address), address);
    try {
        return import_from("email.utils", "formataddr")(pair);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeEncodeError)) throw;
    }
    py::object Header = import_from("email.header", "Header");
    py::str entry = py::str("{} <{}>").format(local_part(address), address);
    return Header(entry, "utf-8").attr("encode")();
}

// The message, rendered once: From, To, Subject, the HTML body and the attachments.
py::str build_message(py::handle sender, py::handle subject, py::handle body, py::handle recipients,
                      py::handle filenames) {
    py::object os_path = import("os").attr("path");
    py::object MIMEMultipart = import_from("email.mime.multipart", "MIMEMultipart");
    py::object MIMEText = import_from("email.mime.text", "MIMEText");
    py::object MIMEApplication = import_from("email.mime.application", "MIMEApplication");

    py::object msg = MIMEMultipart();
    refuse_line_breaks(sender, "From");
    msg[py::str("From")] = address_header(sender);
    py::list to;
    for (auto r : recipients) {
        // a recipient of blanks only stays out of the header (it still goes to the server)
        if (py::len(r.attr("strip")()) == 0) continue;
        refuse_line_breaks(r, "To");
        to.append(address_header(r));
    }
    msg[py::str("To")] = py::str(",").attr("join")(to);
    py::object folded = fold_line_breaks(subject);
    refuse_line_breaks(folded, "Subject");  // nothing is left to refuse: kept as a guard
    msg[py::str("Subject")] = folded;
    msg.attr("attach")(MIMEText(body, "html"));

    py::object open = import("builtins").attr("open");
    for (auto f : filenames) {
        // a path copied from Explorer can carry an invisible left-to-right mark
        py::object path = f.attr("replace")(py::str("\u202a"), py::str(""));
        py::object data = read_all(open(path, "rb"));
        py::dict kw;
        kw["_subtype"] = "octet-stream";
        py::object part = MIMEApplication(data, **kw);
        py::dict disp;
        disp["filename"] = os_path.attr("basename")(f);
        part.attr("add_header")("Content-Disposition", "attachment", **disp);
        msg.attr("attach")(part);
    }
    return py::str(msg.attr("as_string")());
}

// The TLS client context: the system's trusted authorities, host names checked.
// VANTOR_SMTP_CAFILE adds one more authority (a test server's certificate authority);
// verification stays on either way.
py::object tls_context() {
    py::object ctx = import("ssl").attr("create_default_context")();
    py::object cafile = import("os").attr("environ").attr("get")("VANTOR_SMTP_CAFILE");
    if (!cafile.is_none() && py::len(cafile) > 0) {
        py::dict kw;
        kw["cafile"] = cafile;
        ctx.attr("load_verify_locations")(**kw);
    }
    return ctx;
}

// Port 465 (TLS from the first byte); VANTOR_SMTP_PORT moves it, for a local test server.
int smtp_port() {
    py::object v = import("os").attr("environ").attr("get")("VANTOR_SMTP_PORT");
    if (v.is_none()) return 465;
    return py::int_(v).cast<int>();
}

// Each wait on the mail server ends after this many seconds.
constexpr int kServerTimeout = 30;

enum class Stage { Connect, Login, Send };

// What went wrong at `stage`, as one sentence for the console: the cause in the mail
// library's own words between brackets, and what to change (the settings window's mail
// page holds the server, the sender and the key). Never the password.
py::str failure_reason(Stage stage, py::handle error, py::handle server, int port) {
    py::str why = text_of(error);
    // a server's answer ("535 5.7.8 Authentication credentials invalid") as it sent it
    py::object code = py::getattr(error, "smtp_code", py::none());
    py::object said = py::getattr(error, "smtp_error", py::none());
    if (PyLong_Check(code.ptr()) && PyBytes_Check(said.ptr()))
        why = reason_text("{} {}", {code, said.attr("decode")("utf-8", "replace")});
    py::str at = reason_text("{}:{}", {server, py::int_(port)});
    const char* settings = "设置窗口（墨澄应用配置）的“邮件配置”页";
    if (stage == Stage::Connect) {
        if (is_a(error, "ssl", "SSLCertVerificationError"))
            return reason_text("邮件服务器 {} 的证书不受信任（{}）：请确认{}中的“SMTP服务器”是邮件服务商给的地址",
                               {at, why, py::str(settings)});
        if (is_a(error, "socket", "gaierror"))
            return reason_text("找不到邮件服务器 {}（{}）：请检查{}中的“SMTP服务器”和网络", {server, why, py::str(settings)});
        if (is_a(error, "builtins", "TimeoutError"))
            return reason_text("邮件服务器 {} 在 {} 秒内没有回答：请检查网络，或稍后再试",
                               {at, py::int_(kServerTimeout)});
        return reason_text("连接不上邮件服务器 {}（{}）：请检查{}中的“SMTP服务器”和网络", {at, why, py::str(settings)});
    }
    if (stage == Stage::Login) {
        if (is_a(error, "smtplib", "SMTPAuthenticationError"))
            return reason_text("邮件服务器 {} 拒绝了登录（{}）：请检查{}中的“发件人邮箱”和“SMTP密钥”（多为邮箱的授权码）",
                               {at, why, py::str(settings)});
        return reason_text("登录邮件服务器 {} 时出错（{}）：请检查{}中的“发件人邮箱”和“SMTP密钥”",
                           {at, why, py::str(settings)});
    }
    if (is_a(error, "smtplib", "SMTPRecipientsRefused"))
        return reason_text("邮件服务器 {} 拒绝了收件人（{}）：请检查收件人地址", {at, why});
    return reason_text("邮件服务器 {} 没有收下邮件（{}）：请检查收件人地址、附件大小，或稍后再试", {at, why});
}

AsyncGen mail_gen(py::object sender, py::object password, py::object server, py::object subject, py::object body,
                  py::object recipients, py::object filenames) {
    co_yield py::str("正在发送邮件到") + py::str(recipients);

    // Building, reading the attachments and rendering: failures here reach the caller.
    py::str text = build_message(sender, subject, body, recipients, filenames);
    py::object ctx = tls_context();
    int port = smtp_port();

    py::object smtp;
    py::object failure;  // the reason, once a stage has failed
    co_yield py::str("连接邮件服务器");
    if (blank_text(server)) {
        // with no server the library connects nowhere and only says "please run connect() first"
        failure = py::str(
            "没有设置 SMTP 服务器：请在设置窗口（墨澄应用配置）的“邮件配置”页填写“SMTP服务器”并保存");
    } else {
        try {
            py::object SMTP_SSL = import("smtplib").attr("SMTP_SSL");
            py::dict kw;
            kw["context"] = ctx;
            kw["timeout"] = kServerTimeout;
            py::object connect = import("functools").attr("partial")(SMTP_SSL, server, port, **kw);
            smtp = co_await to_thread_py(connect);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            failure = failure_reason(Stage::Connect, e.value(), server, port);
        }
    }
    if (!failure) {
        co_yield py::str("登录");
        try {
            co_await to_thread_py(smtp.attr("login"), py::make_tuple(sender, password));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            failure = failure_reason(Stage::Login, e.value(), server, port);
        }
    }
    if (!failure) {
        co_yield py::str("发送邮件");
        try {
            co_await to_thread_py(smtp.attr("sendmail"), py::make_tuple(sender, recipients, text));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            failure = failure_reason(Stage::Send, e.value(), server, port);
        }
    }
    if (failure) {
        log("info", concat({py::str("邮件无法发送: "), failure}));
        if (smtp) {
            try {
                smtp.attr("close")();
            } catch (py::error_already_set&) {
            }
        }
        co_yield py::str(kFailed);
        co_return;
    }
    // The server has taken the mail: a failing goodbye does not undo that.
    try {
        co_await to_thread_py(smtp.attr("quit"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = text_of(e.value());
    }
    if (failure) {
        log("info", concat({py::str("邮件已发送，断开连接时出错: "), failure}));
        try {
            smtp.attr("close")();
        } catch (py::error_already_set&) {
        }
    }
    co_yield py::str(kSent);
}

std::vector<Param> mail_params(bool sync) {
    Check list_check = sync ? Check::ListOrNone : Check::List;
    py::object list_default = sync ? py::object(py::none()) : py::object(py::list());
    py::object files_default = sync ? py::object(py::none()) : py::object(py::list());
    return {
        typed("MAIL_SENDER", Check::Str),
        typed("MAIL_PASSWORD", Check::Str),
        typed("MAIL_SMTP_SERVER", Check::Str),
        typed("subject", Check::Str, py::str("")),
        typed("body", Check::Str, py::str("")),
        arg("recipients", list_default, list_check, "list[str]"),
        arg("filenames", files_default, list_check, "list[str]"),
    };
}

}  // namespace

void register_mail(py::module_& m) {
    FuncSpec mail;
    mail.name = "mail";
    mail.has_doc = false;
    mail.kind = Kind::AsyncGenerator;
    mail.params = mail_params(false);
    py::object mail_fn = def(m, mail, [](Args& a) {
        return wrap(mail_gen(a[0], a[1], a[2], a[3], a[4], a[5], a[6]));
    });

    FuncSpec sync;
    sync.name = "send_mail_sync";
    sync.has_doc = false;
    sync.params = mail_params(true);
    def(m, sync, [mail_fn](Args& a) -> py::object {
        py::object recipients = a[5];
        py::object filenames = a[6];
        if (!PyObject_IsTrue(recipients.ptr())) recipients = py::list();
        if (!PyObject_IsTrue(filenames.ptr())) filenames = py::list();
        py::list statuses;
        try {
            py::object gen = mail_fn(a[0], a[1], a[2], a[3], a[4], recipients, filenames);
            statuses = run_to_end(gen, [](py::handle v) { log("info", v); });
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_Exception)) log("info", concat({py::str("邮件发送过程中发生异常: "), e.value()}));
            throw;
        }
        // The last status tells how the send ended (the first one holds the recipients' text).
        if (py::len(statuses) == 0 || !py::str(statuses[py::len(statuses) - 1]).equal(py::str(kSent)))
            raise(PyExc_RuntimeError, "邮件发送出错，请检查配置或网络");
        log("info", "邮件已发送（同步）");
        return py::none();
    });
}

}  // namespace toolcells
