// Mail: one HTML mail with attachments over SMTP with TLS from the first byte,
// reported to the cell as status texts; and its synchronous twin.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vcore/netfail.hpp"
#include "vcore/said.hpp"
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

    // a lone surrogate (half of a pair a cell's text lost) has no encoding: said by its
    // argument and place, never as the mail library's UnicodeEncodeError
    for (auto [text, what] : {std::pair<py::handle, const char*>{sender, "发件人邮箱"}, {subject, "参数 subject"},
                              {body, "参数 body"}})
        if (is_str(text)) utf8_exact(text, what);
    for (auto r : recipients)
        if (is_str(r)) utf8_exact(r, "收件人地址");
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

// Each wait on the mail server ends after this many seconds; VANTOR_SMTP_TIMEOUT (a
// positive number of seconds) shortens it, for tests.
double server_timeout() {
    py::object v = import("os").attr("environ").attr("get")("VANTOR_SMTP_TIMEOUT");
    if (v.is_none()) return 30;
    try {
        double seconds = py::float_(v).cast<double>();
        if (seconds > 0 && seconds < 86400) return seconds;
    } catch (py::error_already_set& e) {  // no number: the usual wait
        if (!e.matches(PyExc_Exception)) throw;
    }
    return 30;
}

// A number of seconds as a reason says it: 30, 0.5.
py::object seconds_text(double seconds) { return py::str("{:g}").format(seconds); }

enum class Stage { Connect, Login, Send };

// "host:port" of the mail server as a reason names it: a login written before the host
// ("me:secret@smtp.example") masked, as in a web address.
py::str server_at(py::handle server, int port) {
    py::str shown = masked_address(concat({py::str("smtp://"), server}));
    return reason_text("{}:{}", {tail_of(shown, 7), py::int_(port)});
}

// A server written as "host:port", as mail services list their servers (the port in ASCII
// or full-width digits, as a Chinese input method types it: "smtp.qq.com：４６５"): its
// host and that port. {None, -1} for any other text (a host alone, an IPv6 address).
std::pair<py::object, long> written_port(py::handle server) {
    if (!PyUnicode_Check(server.ptr())) return {py::none(), -1};
    py::str plain = py::str(ascii_forms(py::reinterpret_borrow<py::str>(server)).attr("strip")());
    py::tuple parts = plain.attr("rpartition")(":");
    py::str host = parts[0], digits = parts[2];
    const Py_ssize_t n = py::len(digits);
    if (py::len(host) == 0 || n == 0 || n > 5 || PySequence_Contains(host.ptr(), py::str(":").ptr()) != 0 ||
        !digits.attr("isascii")().cast<bool>() || !digits.attr("isdigit")().cast<bool>())
        return {py::none(), -1};
    return {host, py::int_(digits).cast<long>()};
}

// How long a server's answer a reason quotes at the most.
constexpr Py_ssize_t kQuoted = 500;

// The server as the mail goes to it: the full-width forms a Chinese input method types
// ("ｓｍｔｐ．ｑｑ．ｃｏｍ", "smtp。qq.com") read as their ASCII forms and the blanks around it
// dropped, as a host written with its port is read (written_port).
py::object plain_server(py::handle server) {
    if (!is_str(server)) return py::reinterpret_borrow<py::object>(server);
    return address_forms(py::reinterpret_borrow<py::str>(server)).attr("strip")();
}

// Why the server (as plain_server reads it) is written as no host the mail can go to, with
// the host to write; None when it is written as a host. A web-style address
// ("smtps://smtp.qq.com", "smtp://…:465"), a path after the host ("smtp.qq.com/") or a
// login or mail address before it ("me@qq.com") would only fail to resolve ("找不到这个主机").
py::object not_a_host(py::handle server) {
    if (!is_str(server)) return py::none();
    py::str settings = settings_where(SettingsPart::Mail);
    auto [lead, sep, rest] = address_parts(server);
    if (PySequence_Contains(rest.ptr(), py::str("@").ptr()) == 1)
        return reason_text("SMTP 服务器 {} 里写有用户名或邮箱地址：请在{}把“SMTP服务器”只写邮件服务商给的发信服务器的"
                           "主机名（例如 {}），发件人的邮箱写在“发件人邮箱”里",
                           {shown_address(server, true), settings, py::str("smtp.example.com")});
    // the host: what stands before its path, without a port
    py::object re = import("re");
    py::object host = re.attr("split")(R"([/\\?#])", rest, 1)[py::int_(0)];
    py::object bare = re.attr("sub")(R"(:[0-9]*$)", "", host);
    const bool named = py::len(bare) > 0 && PySequence_Contains(bare.ptr(), py::str(":").ptr()) == 0;
    py::str example = named ? py::str(bare) : py::str("smtp.example.com");
    if (PyUnicode_GET_LENGTH(sep.ptr()) > 0)
        return reason_text("SMTP 服务器 {} 写成了网址（前面有 {}{}）：请在{}把“SMTP服务器”只写主机名，例如 {}",
                           {shown_address(server, true), lead, sep, settings, example});
    if (!host.equal(rest))
        return reason_text("SMTP 服务器 {} 的主机名后面还有别的内容：请在{}把“SMTP服务器”只写主机名，例如 {}",
                           {shown_address(server, true), settings, example});
    return py::none();
}

// The server's own answer ("535 5.7.8 Authentication credentials invalid") on one line (a
// reply of several lines, "535-5.7.8 Username and Password not accepted.\n535 5.7.8 Learn
// more at …", with its lines joined by a blank), `secrets` masked; None when the error
// carries none.
py::object server_words(py::handle error, const std::vector<py::object>& secrets) {
    py::object code = py::getattr(error, "smtp_code", py::none());
    py::object said = py::getattr(error, "smtp_error", py::none());
    if (!PyLong_Check(code.ptr())) return py::none();
    py::object text = PyBytes_Check(said.ptr()) ? py::object(said.attr("decode")("utf-8", "replace"))
                                                 : py::object(text_of(said));
    return one_line(reason_text("{} {}", {code, text}), kQuoted, secrets);
}

// The recipients a server refused, each with its answer on one line: "a@x.org（550 5.1.1 User
// unknown）", `secrets` masked.
py::object refused_recipients(py::handle error, const std::vector<py::object>& secrets) {
    py::object refused = py::getattr(error, "recipients", py::none());
    if (!PyDict_Check(refused.ptr())) return py::none();
    py::list parts;
    for (auto item : py::reinterpret_borrow<py::dict>(refused)) {
        py::object answer = py::reinterpret_borrow<py::object>(item.second);
        py::object said = text_of(answer);
        if (PyTuple_Check(answer.ptr()) && py::len(answer) == 2) {
            py::object code = answer[py::int_(0)], words = answer[py::int_(1)];
            if (PyBytes_Check(words.ptr())) words = words.attr("decode")("utf-8", "replace");
            said = reason_text("{} {}", {code, words});
        }
        parts.append(reason_text("{}（{}）", {item.first, one_line(said, kQuoted, secrets)}));
    }
    return py::str("、").attr("join")(parts);
}

// Whether every recipient a server refused was refused by a reply of class 4 (greylisted,
// a mailbox busy): a passing failure.
bool all_passing(py::handle error) {
    py::object refused = py::getattr(error, "recipients", py::none());
    if (!PyDict_Check(refused.ptr()) || PyDict_GET_SIZE(refused.ptr()) == 0) return false;
    for (auto item : py::reinterpret_borrow<py::dict>(refused)) {
        if (!PyTuple_Check(item.second.ptr()) || PyTuple_GET_SIZE(item.second.ptr()) != 2) return false;
        const long code = small_number(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.second.ptr(), 0)));
        if (code < 400 || code >= 500) return false;
    }
    return true;
}

// The password in each form the server may have got it in, for a reason that quotes the
// server's words to mask: as written, and as a login sends it (AUTH LOGIN: the password in
// base64; AUTH PLAIN: "\0sender\0password" in base64).
std::vector<py::object> mail_secrets(py::handle sender, py::handle password) {
    std::vector<py::object> secrets{py::reinterpret_borrow<py::object>(password)};
    try {
        py::object b64 = import("base64").attr("b64encode");
        auto encoded = [&b64](py::handle text) {
            return py::object(b64(text.attr("encode")("utf-8")).attr("decode")("ascii"));
        };
        const py::str nul(std::string(1, '\0'));
        secrets.push_back(encoded(password));
        secrets.push_back(encoded(concat({nul, sender, nul, password})));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // a password that cannot be encoded was never sent encoded
    }
    return secrets;
}

// What went wrong at `stage`, as one sentence for the console: the cause in Chinese (with
// the server's own words, where it answered), and what to change (the settings window's
// mail page holds the server, the sender and the key). Never the password: the server's
// words are quoted with `secrets` (mail_secrets) masked.
py::str failure_reason(Stage stage, py::handle error, py::handle server, int port,
                       const std::vector<py::object>& secrets) {
    std::vector<py::object> errors = errors_behind(py::reinterpret_borrow<py::object>(error));
    py::object said = server_words(error, secrets);
    py::str at = server_at(server, port);
    py::str settings = settings_where(SettingsPart::Mail);
    const char* during = stage == Stage::Connect ? "建立连接时" : stage == Stage::Login ? "登录时" : "发送邮件时";
    // (the mail library words a read that timed out as a connection that closed)
    if (any_is(errors, "builtins", "TimeoutError"))
        return reason_text("邮件服务器 {} 在{}没有在 {} 秒内回答：请检查网络，或稍后再试",
                           {at, py::str(during), seconds_text(server_timeout())});
    // an address or key the server cannot take as it is (it offers no SMTPUTF8)
    if (any_is(errors, "builtins", "UnicodeEncodeError")) {
        if (stage == Stage::Login)
            return reason_text("“发件人邮箱”或“SMTP密钥”含有中文等非 ASCII 字符，不能用来登录邮件服务器 {}："
                               "请检查{}中的“发件人邮箱”和“SMTP密钥”",
                               {at, settings});
        if (stage == Stage::Send)
            return reason_text("邮件服务器 {} 不收含有中文等非 ASCII 字符的邮箱地址（它不支持 SMTPUTF8）："
                               "请检查收件人地址和{}中的“发件人邮箱”",
                               {at, settings});
    }
    if (stage == Stage::Connect) {
        if (untrusted_certificate(errors))
            return reason_text("邮件服务器 {} 的证书不受信任（{}）：请确认{}中的“SMTP服务器”是邮件服务商给的地址",
                               {at, py::str(certificate_words(errors)), settings});
        // no connection at all: the cause as the system gave it, in the shared wording
        // (a secure connection or a greeting that failed is told below)
        const std::string_view cause = connect_cause(errors);
        if (cause != fault_words(NetFault::None) && cause != fault_words(NetFault::Reset))
            return reason_text("连接不上邮件服务器 {}（{}）：请检查{}中的“SMTP服务器”和网络",
                               {at, py::str(cause.data(), cause.size()), settings});
        if (is_a(error, "smtplib", "SMTPConnectError"))
            return reason_text("邮件服务器 {} 不接受连接（服务器的原话：{}）：请稍后再试，或确认{}中的“SMTP服务器”",
                               {at, said.is_none() ? py::object(mask_secrets(error, secrets)) : said, settings});
    }
    if (any_is(errors, "smtplib", "SMTPServerDisconnected") || any_is(errors, "ssl", "SSLEOFError") ||
        any_is(errors, "ssl", "SSLZeroReturnError") || any_is(errors, "builtins", "ConnectionResetError") ||
        any_is(errors, "builtins", "ConnectionAbortedError") || any_is(errors, "builtins", "BrokenPipeError"))
        return reason_text("邮件服务器 {} 在{}断开了连接（连接被对方断开）：请稍后再试，或确认{}中的“SMTP服务器”"
                           "是邮件服务商给的、以 SSL 加密（端口 465）的发信服务器",
                           {at, py::str(during), settings});
    if (stage == Stage::Connect && any_is(errors, "ssl", "SSLError"))
        return reason_text("与邮件服务器 {} 建立安全连接（SSL）失败：请确认{}中的“SMTP服务器”是邮件服务商给的、"
                           "以 SSL 加密（端口 465）的发信服务器",
                           {at, settings});
    // the class of the server's reply: 4 a passing failure, 5 a lasting one (0: no reply)
    const long code = is_a(error, "smtplib", "SMTPException") ? small_number(py::getattr(error, "smtp_code", py::none())) : 0;
    const bool passing = code >= 400 && code < 500;
    if (stage == Stage::Login) {
        // "432 4.7.12 A password transition is needed": the account's password has to be
        // changed before the server lets it log in, which waiting does not mend
        if (code == 432)
            return reason_text("邮件服务器 {} 要求这个账户先更换密码才能登录（服务器的原话：{}）：请先到邮箱的网页上按提示"
                               "修改密码（或重新生成授权码），再把新的填进{}的“SMTP密钥”",
                               {at, said.is_none() ? py::object(mask_secrets(error, secrets)) : said, settings});
        // another reply of class 4 ("454 4.7.0 Temporary authentication failure"): the server
        // could not check the login just now, which says nothing of the password
        if (passing)
            return reason_text("邮件服务器 {} 暂时无法完成登录（服务器的原话：{}）：这是服务器一时的故障，"
                               "不是密码错了，请稍后再试",
                               {at, said.is_none() ? py::object(mask_secrets(error, secrets)) : said});
        if (is_a(error, "smtplib", "SMTPAuthenticationError"))
            return reason_text("邮件服务器 {} 拒绝了登录（服务器的原话：{}）：请检查{}中的“发件人邮箱”和“SMTP密钥”（多为邮箱的授权码）",
                               {at, said.is_none() ? py::object(mask_secrets(error, secrets)) : said, settings});
        if (is_a(error, "smtplib", "SMTPNotSupportedError"))
            return reason_text("邮件服务器 {} 不提供登录（它不支持 AUTH）：请确认{}中的“SMTP服务器”是邮件服务商给的发信服务器",
                               {at, settings});
        if (is_a(error, "smtplib", "SMTPException"))
            return reason_text("邮件服务器 {} 提供的登录方式这里都不能用（{}）：请确认{}中的“SMTP服务器”是邮件服务商给的发信服务器",
                               {at, said.is_none() ? py::object(mask_secrets(error, secrets)) : said, settings});
        return reason_text("登录邮件服务器 {} 时出错（{}）：请检查{}中的“发件人邮箱”和“SMTP密钥”",
                           {at, mask_secrets(error, secrets), settings});
    }
    if (stage == Stage::Connect)
        return reason_text("连接不上邮件服务器 {}（{}）：请检查{}中的“SMTP服务器”和网络", {at, mask_secrets(error, secrets), settings});
    if (is_a(error, "smtplib", "SMTPRecipientsRefused")) {
        py::object who = refused_recipients(error, secrets);
        if (all_passing(error))
            return reason_text("邮件服务器 {} 暂时不收给这些收件人的邮件（服务器的原话：{}）：这是服务器一时的故障"
                               "（例如灰名单），不是收件人地址写错了，请稍后再试",
                               {at, who.is_none() ? py::object(mask_secrets(error, secrets)) : who});
        return reason_text("邮件服务器 {} 拒绝了收件人（服务器的原话：{}）：请检查收件人地址",
                           {at, who.is_none() ? py::object(mask_secrets(error, secrets)) : who});
    }
    // a reply of class 4 to MAIL FROM ("421 … Try again later", "451 4.7.1 Greylisted"): the
    // server does not take mail just now, which says nothing of the sender
    if (is_a(error, "smtplib", "SMTPSenderRefused") && passing)
        return reason_text("邮件服务器 {} 暂时不收这封邮件（服务器的原话：{}）：这是服务器一时的故障，不是发件人写错了，"
                           "请稍后再试",
                           {at, said.is_none() ? py::object(mask_secrets(error, secrets)) : said});
    if (is_a(error, "smtplib", "SMTPSenderRefused"))
        return reason_text("邮件服务器 {} 拒绝了发件人（服务器的原话：{}）：请检查{}中的“发件人邮箱”",
                           {at, said.is_none() ? py::object(mask_secrets(error, secrets)) : said, settings});
    if (!said.is_none())
        return reason_text("邮件服务器 {} 没有收下邮件（服务器的原话：{}）：请检查收件人地址、附件大小，或稍后再试", {at, said});
    return reason_text("邮件服务器 {} 没有收下邮件（{}）：请检查收件人地址、附件大小，或稍后再试", {at, mask_secrets(error, secrets)});
}

// Why the goodbye (QUIT) after a sent mail failed, in a few words.
py::str goodbye_failure(py::handle error, py::handle server, int port, const std::vector<py::object>& secrets) {
    std::vector<py::object> errors = errors_behind(py::reinterpret_borrow<py::object>(error));
    py::str at = server_at(server, port);
    if (any_is(errors, "builtins", "TimeoutError"))
        return reason_text("邮件服务器 {} 没有在 {} 秒内回答", {at, seconds_text(server_timeout())});
    if (any_is(errors, "smtplib", "SMTPServerDisconnected") || any_is(errors, "ssl", "SSLEOFError") ||
        any_is(errors, "builtins", "ConnectionResetError") || any_is(errors, "builtins", "BrokenPipeError"))
        return reason_text("邮件服务器 {} 没有回答就断开了连接", {at});
    return reason_text("邮件服务器 {}：{}", {at, mask_secrets(error, secrets)});
}

// The connection to the mail server, while a stage runs on a worker thread: the socket is
// connected on the event loop (giving up a connect that never ends is giving up a wait),
// and a duplicate of it is kept here, so that ending the call (closed, cancelled, timed
// out) shuts the connection down and the worker blocked on it returns at once, rather
// than when the server's time-out runs out. Released whenever the call ends.
struct MailConnection {
    py::object waker;  // a duplicate of the connected socket
    py::object smtp;   // the mail library's connection, once the server has greeted

    MailConnection() = default;
    MailConnection(const MailConnection&) = delete;
    MailConnection& operator=(const MailConnection&) = delete;
    ~MailConnection() { close(); }

    void close() noexcept {
        if (!Py_IsInitialized()) return;
        py::gil_scoped_acquire gil;
        if (waker) {
            try {
                waker.attr("shutdown")(import("socket").attr("SHUT_RDWR"));
            } catch (py::error_already_set&) {  // not connected any more
            }
            try {
                waker.attr("close")();
            } catch (py::error_already_set&) {
            }
            waker = py::object();
        }
        if (smtp) {
            try {
                smtp.attr("close")();
            } catch (py::error_already_set&) {
            }
            smtp = py::object();
        }
    }
};

// On a worker thread: TLS over the connected socket `sock`, then the server's greeting.
// Returns the mail library's connection (SMTP_SSL over that socket).
py::object greet(py::object sock, py::object ctx, py::object server) {
    py::dict wrap;
    wrap["server_hostname"] = server;
    py::object tls = ctx.attr("wrap_socket")(sock, **wrap);
    try {
        py::dict kw;
        kw["context"] = ctx;
        kw["timeout"] = server_timeout();
        py::object smtp = import("smtplib").attr("SMTP_SSL")(**kw);  // no host: it connects nowhere itself
        smtp.attr("sock") = tls;
        py::tuple reply = smtp.attr("getreply")();
        if (!py::int_(reply[0]).equal(py::int_(220))) {
            smtp.attr("close")();
            PyErr_SetObject(import("smtplib").attr("SMTPConnectError").ptr(), reply.ptr());
            throw py::error_already_set();
        }
        return smtp;
    } catch (py::error_already_set&) {
        try {
            tls.attr("close")();
        } catch (py::error_already_set&) {
        }
        throw;
    }
}

AsyncGen mail_gen(py::object sender, py::object password, py::object server, py::object subject, py::object body,
                  py::object recipients, py::object filenames) {
    co_yield py::str("正在发送邮件到") + py::str(recipients);

    // Building, reading the attachments and rendering: failures here reach the caller.
    py::str text = build_message(sender, subject, body, recipients, filenames);
    py::object ctx = tls_context();
    int port = smtp_port();

    MailConnection conn;
    py::object failure;  // the reason, once a stage has failed
    co_yield py::str("连接邮件服务器");
    server = plain_server(server);
    if (blank_text(server)) {
        // with no server the library connects nowhere and only says "please run connect() first"
        failure = reason_text("没有设置 SMTP 服务器：请在{}填写“SMTP服务器”并保存", {settings_where(SettingsPart::Mail)});
    } else if (py::object wrong = not_a_host(server); !wrong.is_none()) {
        failure = wrong;
    } else if (auto [host, written] = written_port(server); written >= 0 && written != port) {
        // the mail goes over SSL to its own port: another port named beside the host is
        // one the service gives for another way of sending
        failure = reason_text("SMTP 服务器 {} 写了端口 {}，而邮件以 SSL 加密发往端口 {}：请在{}把“SMTP服务器”只写主机名 {}"
                              "（端口 {} 多半不是 SSL 加密的发信端口）",
                              {server_at(host, static_cast<int>(written)), py::int_(written), py::int_(port),
                               settings_where(SettingsPart::Mail), tail_of(masked_address(concat({py::str("smtp://"), host})), 7),
                               py::int_(written)});
    } else {
        if (written == port) server = host;  // the port it goes to anyway, written beside the host
        try {
            py::object asyncio = import("asyncio");
            py::object socket = import("socket");
            py::object loop = asyncio.attr("get_running_loop")();
            py::dict kw;
            kw["type"] = socket.attr("SOCK_STREAM");
            py::list places(co_await await(loop.attr("getaddrinfo")(server, port, **kw)));
            py::object sock, last;
            // each address of the server in turn, as the library's own connect does
            for (size_t i = 0; i < places.size() && !sock; ++i) {
                py::tuple place = places[i];
                py::object s = socket.attr("socket")(place[0], place[1], place[2]);
                try {
                    s.attr("setblocking")(false);
                    py::dict wkw;
                    wkw["timeout"] = server_timeout();
                    co_await await(asyncio.attr("wait_for")(loop.attr("sock_connect")(s, place[4]), **wkw));
                    sock = s;
                } catch (py::error_already_set& e) {
                    s.attr("close")();
                    if (!e.matches(PyExc_Exception)) throw;
                    last = e.value();
                }
            }
            if (!sock) {
                PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(last.ptr())), last.ptr());
                throw py::error_already_set();
            }
            try {  // (a stop that came as the connection was made: nothing more goes to the server)
                stop_if_cancelled();
            } catch (py::error_already_set&) {
                sock.attr("close")();
                throw;
            }
            sock.attr("settimeout")(server_timeout());
            try {
                conn.waker = sock.attr("dup")();
            } catch (py::error_already_set&) {
                sock.attr("close")();
                throw;
            }
            conn.smtp = co_await to_thread_py(py::cpp_function(&greet), py::make_tuple(sock, ctx, server));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            failure = failure_reason(Stage::Connect, e.value(), server, port, mail_secrets(sender, password));
        }
    }
    if (!failure) {
        co_yield py::str("登录");
        try {
            stop_if_cancelled();
            co_await to_thread_py(conn.smtp.attr("login"), py::make_tuple(sender, password));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            failure = failure_reason(Stage::Login, e.value(), server, port, mail_secrets(sender, password));
        }
    }
    if (!failure) {
        co_yield py::str("发送邮件");
        try {
            stop_if_cancelled();
            co_await to_thread_py(conn.smtp.attr("sendmail"), py::make_tuple(sender, recipients, text));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            failure = failure_reason(Stage::Send, e.value(), server, port, mail_secrets(sender, password));
        }
    }
    if (failure) {
        log("info", concat({py::str("邮件无法发送: "), failure}));
        conn.close();
        co_yield py::str(kFailed);
        co_return;
    }
    // The server has taken the mail: a failing goodbye does not undo that.
    try {
        co_await to_thread_py(conn.smtp.attr("quit"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = goodbye_failure(e.value(), server, port, mail_secrets(sender, password));
    }
    if (failure)
        log("info", concat({py::str("邮件已发送，断开连接时出错: "), failure,
                            py::str("（邮件已经交给服务器，不用重发）")}));
    conn.close();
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
