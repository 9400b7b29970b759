#include "vcore/said.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>
#include <utility>

#include "vcore/netfail.hpp"
#include "vcore/reasons.hpp"
#include "vcore/runtime.hpp"
#include "vcore/text.hpp"

namespace vcore {

namespace {

// `text` with what a terminal or a cell would not show as it is made visible: a control
// character (a colour code's ESC, a bell, NUL) as its escape ("\x1b"), half of a
// character past U+FFFF without its other half as U+FFFD.
py::str visible(const py::str& text) {
    PyObject* t = text.ptr();
    const int kind = PyUnicode_KIND(t);
    const void* data = PyUnicode_DATA(t);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(t);
    auto hidden = [](Py_UCS4 c) { return c < 0x20 || (c >= 0x7F && c < 0xA0) || (c >= 0xD800 && c < 0xE000); };
    Py_ssize_t i = 0;
    while (i < n && !hidden(PyUnicode_READ(kind, data, i))) ++i;
    if (i == n) return text;
    std::u32string out;
    out.reserve(static_cast<size_t>(n) + 8);
    for (Py_ssize_t k = 0; k < n; ++k) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, k);
        if (c >= 0xD800 && c < 0xE000) {
            out += U'\uFFFD';
        } else if (hidden(c)) {
            static const char* digits = "0123456789abcdef";
            out += U"\\x";
            out += static_cast<char32_t>(digits[c >> 4]);
            out += static_cast<char32_t>(digits[c & 0xF]);
        } else {
            out += static_cast<char32_t>(c);
        }
    }
    PyObject* r = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size()));
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

}  // namespace

py::str one_line(py::handle text, Py_ssize_t limit, const Secrets& secrets) {
    py::str line = visible(py::str(" ").attr("join")(mask_secrets(text, secrets).attr("split")()));
    if (PyUnicode_GET_LENGTH(line.ptr()) <= limit) return line;
    PyObject* head = PyUnicode_Substring(line.ptr(), 0, std::max<Py_ssize_t>(limit - 1, 0));
    if (!head) throw py::error_already_set();
    return concat({py::reinterpret_steal<py::str>(head), py::str("…")});
}

bool markup(py::handle text) {
    return py::str(py::reinterpret_borrow<py::str>(text).attr("lstrip")()).attr("startswith")("<").cast<bool>();
}

py::str all_page_words(py::handle page) {
    try {
        py::object root = import_from("lxml", "etree").attr("HTML")(page);
        if (!root.is_none()) {
            for (const char* path : {"//body//text()[not(ancestor::script or ancestor::style or ancestor::noscript"
                                     " or ancestor::template)]",
                                     "//title//text()"}) {
                py::str words = py::str(" ").attr("join")(root.attr("xpath")(path));
                if (!blank_text(words)) return words;
            }
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // a page lxml cannot take: no words
    }
    return py::str("");
}

py::str page_words(py::handle page, Py_ssize_t limit, const Secrets& secrets) {
    py::str words = all_page_words(page);
    return blank_text(words) ? words : one_line(words, limit, secrets);
}

py::str quoted_words(py::handle text, Py_ssize_t limit, const Secrets& secrets) {
    if (!markup(text)) return one_line(text, limit, secrets);
    py::str words = page_words(text, limit, secrets);
    return blank_text(words) ? py::str("一个没有文字的网页") : words;
}

namespace {

// The charset `text` names ("charset=gbk" in a Content-Type, or in a page's <meta>), when
// the runtime knows it; None otherwise.
py::object named_charset(py::handle text) {
    py::object found = import("re").attr("search")(R"(charset\s*=\s*["']?([A-Za-z0-9._:-]+))", text,
                                                   import("re").attr("I"));
    if (found.is_none()) return py::none();
    py::object named = found.attr("group")(1);
    try {
        import("codecs").attr("lookup")(named);
        return named;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_LookupError)) throw;
        return py::none();
    }
}

// Whether `bytes` read in `charset` are well formed, but for a character the end of the
// part read may have cut (a body is often read only in part).
bool reads_as(const py::object& bytes, const char* charset) {
    try {
        bytes.attr("decode")(charset);
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        const Py_ssize_t at = py::getattr(e.value(), "start").cast<Py_ssize_t>();
        return at > 0 && at >= py::len(bytes) - 3 && text_of(py::getattr(e.value(), "reason")).equal(py::str("unexpected end of data"));
    }
}

// The text of a body: a text as it is; bytes in the charset `content_type` names, else in
// the one a page names in its <meta> (near its start), else UTF-8 when they are UTF-8,
// else GB18030 (a Chinese page or text sent without its charset) when they are that;
// bytes that are not replaced.
py::str body_text(py::handle body, py::handle content_type) {
    if (is_str(body)) return py::reinterpret_borrow<py::str>(body);
    if (!PyBytes_Check(body.ptr()) && !PyByteArray_Check(body.ptr())) return text_of(body);
    py::object bytes = py::reinterpret_borrow<py::object>(body);
    py::object charset = is_str(content_type) ? named_charset(content_type) : py::object(py::none());
    if (charset.is_none()) {
        py::object head = bytes[py::slice(0, 2048, 1)].attr("decode")("ascii", "replace");
        py::object lower = head.attr("lower")();
        if (PySequence_Contains(lower.ptr(), py::str("<meta").ptr()) == 1) charset = named_charset(head);
    }
    if (charset.is_none()) charset = py::str(reads_as(bytes, "utf-8") || !reads_as(bytes, "gb18030") ? "utf-8" : "gb18030");
    return py::str(bytes.attr("decode")(charset, "replace"));
}

// json_message (said.hpp) of a value `depth` records deep in the body.
py::object message_at(py::handle value, int depth) {
    if (depth > 3) return py::none();
    if (PyList_Check(value.ptr())) {
        if (PyList_GET_SIZE(value.ptr()) == 0) return py::none();
        py::object first = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(value.ptr(), 0));
        return message_at(first, depth + 1);
    }
    if (!PyDict_Check(value.ptr())) return py::none();
    py::dict record = py::reinterpret_borrow<py::dict>(value);
    for (const char* key : {"message", "error_description", "errmsg", "msg", "errorMessage", "error_message",
                            "error_msg", "errorMsg", "status_msg", "Message", "detail", "error", "Error", "base_resp",
                            "description", "title", "errors"}) {
        py::object v = record.attr("get")(key);
        if (is_str(v) && !blank_text(v)) return v;
        if (PyDict_Check(v.ptr()) || PyList_Check(v.ptr())) {
            py::object inner = message_at(v, depth + 1);
            if (!inner.is_none()) return inner;
        }
    }
    return py::none();
}

// Code and message of an XML error body (an object store's <Error><Code>AccessDenied</Code>
// <Message>Request has expired</Message>…); None when it holds no message.
py::object xml_message(py::handle text) {
    try {
        py::object etree = import_from("lxml", "etree");
        py::dict kw;
        kw["recover"] = true;
        kw["resolve_entities"] = false;
        kw["no_network"] = true;
        py::object parser = etree.attr("XMLParser")(**kw);
        py::object root = etree.attr("fromstring")(py::reinterpret_borrow<py::str>(text).attr("encode")("utf-8"), parser);
        if (root.is_none()) return py::none();
        py::object message = root.attr("xpath")("string((//*[local-name()='Message' or local-name()='message'])[1])");
        py::object code = root.attr("xpath")("string((//*[local-name()='Code' or local-name()='code'])[1])");
        if (!is_str(message) || blank_text(message)) return py::none();
        if (is_str(code) && !blank_text(code)) return reason_text("{}: {}", {code, message});
        return message;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // no XML lxml can read: the page's words then
        return py::none();
    }
}

}  // namespace

py::object json_message(py::handle value) { return message_at(value, 0); }

py::str body_words(py::handle body, py::handle content_type, Py_ssize_t limit, const Secrets& secrets) {
    py::str text = body_text(body, content_type);
    if (blank_text(text)) return py::str("");
    py::str type = is_str(content_type) ? py::str(py::reinterpret_borrow<py::str>(content_type).attr("lower")())
                                        : py::str("");
    py::str lead = py::str(text.attr("lstrip")());
    auto contains = [](const py::str& s, const char* word) { return PySequence_Contains(s.ptr(), py::str(word).ptr()) == 1; };
    const bool json = contains(type, "json") || lead.attr("startswith")(py::make_tuple("{", "[")).cast<bool>();
    if (json) {
        try {
            py::object value = import("json").attr("loads")(text);
            py::object message = json_message(value);
            if (!message.is_none()) return one_line(message, limit, secrets);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;  // no JSON after all: its text then
        }
        return one_line(text, limit, secrets);
    }
    if (contains(type, "xml") || lead.attr("startswith")("<?xml").cast<bool>()) {
        py::object message = xml_message(text);
        if (!message.is_none()) return one_line(message, limit, secrets);
    }
    if (markup(text) || contains(type, "html")) return page_words(text, limit, secrets);
    return one_line(text, limit, secrets);
}

py::str wait_words(double seconds) {
    auto count = [](double v, const char* unit) {
        return py::str(py::str("{} {}").format(static_cast<long long>(v), unit));
    };
    if (!std::isfinite(seconds) || seconds > 365.0 * 86400) return py::str("很长时间");
    if (seconds <= 120) return count(std::max(1.0, std::ceil(seconds)), "秒");
    if (seconds <= 2 * 3600) return count(std::ceil(seconds / 60), "分钟");
    if (seconds <= 48 * 3600) return count(std::round(seconds / 3600), "小时");
    return count(std::round(seconds / 86400), "天");
}

double retry_after(py::handle headers) {
    if (headers.is_none()) return -1;
    for (auto [name, unit] : {std::pair<const char*, double>{"retry-after-ms", 1000}, {"retry-after", 1}}) {
        py::object value = headers.attr("get")(name);
        if (!is_str(value)) continue;
        PyObject* number = PyFloat_FromString(value.ptr());
        if (!number) {
            PyErr_Clear();
            continue;
        }
        double seconds = PyFloat_AS_DOUBLE(number) / unit;
        Py_DECREF(number);
        if (std::isnan(seconds)) continue;
        return seconds > 0 ? seconds : -1;
    }
    py::object value = headers.attr("get")("retry-after");
    if (!is_str(value)) return -1;
    try {
        py::object email_utils = import("email.utils");
        py::object date = email_utils.attr("parsedate_tz")(value);
        if (date.is_none()) return -1;
        double seconds = email_utils.attr("mktime_tz")(date).cast<double>() -
                         import("time").attr("time")().cast<double>();
        return seconds > 0 ? seconds : -1;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // a date out of range: no wait said
        return -1;
    }
}

// ---- web addresses -----------------------------------------------------------------------------

namespace {

py::str slice(py::handle text, Py_ssize_t from, Py_ssize_t to) {
    PyObject* part = PyUnicode_Substring(text.ptr(), from, to);
    if (!part) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(part);
}

// Whether a host part without a port is a host a service is reached at: an IPv6 address
// in brackets, "localhost", or a name of dotted labels (an IPv4 address among them) of
// letters, digits and "-" (any letter, for a name written in Chinese).
bool named_host(py::handle host) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(host.ptr());
    if (n == 0) return false;
    if (PyUnicode_READ_CHAR(host.ptr(), 0) == '[') return PyUnicode_READ_CHAR(host.ptr(), n - 1) == ']';
    if (py::str(host.attr("lower")()).equal(py::str("localhost"))) return true;
    bool dot = false;
    Py_ssize_t label = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(host.ptr(), i);
        if (c == '.') {
            if (label == 0) return false;
            dot = true;
            label = 0;
        } else if (c == '-' || Py_UNICODE_ISALNUM(c)) {
            ++label;
        } else {
            return false;
        }
    }
    return dot;
}

// Whether a host part is a host a service is reached at (named_host), with a port of digits
// or none.
bool host_and_port(py::handle part) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(part.ptr());
    Py_ssize_t colon = PyUnicode_FindChar(part.ptr(), ':', 0, n, -1);
    if (colon == -2) throw py::error_already_set();
    if (colon >= 0 && PyUnicode_READ_CHAR(part.ptr(), n - 1) != ']') {
        for (Py_ssize_t i = colon + 1; i < n; ++i) {
            Py_UCS4 c = PyUnicode_READ_CHAR(part.ptr(), i);
            if (c < '0' || c > '9') return false;
        }
    } else {
        colon = n;
    }
    return named_host(slice(part, 0, colon));
}

// Where the host part of an address after its "://" ends: at its path, query or fragment.
Py_ssize_t authority_end(py::handle rest) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(rest.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(rest.ptr(), i);
        if (c == '/' || c == '?' || c == '#' || c == '\\') return i;
    }
    return n;
}

// Which values of an address's parameters are secrets: `secret(name)` for a value written
// "name=value"; a piece of a query without "=" (a bare value) is one when `bare`.
struct ParamRule {
    bool (*secret)(py::handle name, const std::vector<std::string>& open);
    std::vector<std::string> open;  // names known to be harmless
    bool bare = false;
    bool operator()(py::handle name) const { return secret(name, open); }
};

// The rule for a fragment: its named values as the query's; a bare one is the page's place.
ParamRule in_fragment(ParamRule rule) {
    rule.bare = false;
    return rule;
}

bool named_secret(py::handle name, const std::vector<std::string>&) { return secret_parameter(name); }

// Every name but those known to be harmless (compared as secret_parameter reads a name:
// percent-decoded, in any case).
bool all_but_open(py::handle name, const std::vector<std::string>& open) {
    if (!is_str(name)) return true;
    std::string key = utf8(import("urllib.parse").attr("unquote_plus")(name).attr("strip")().attr("lower")());
    return std::find(open.begin(), open.end(), key) == open.end();
}

// Calls `each(value)` for each secret value of `params` (a query or a fragment, its pieces
// split at "&" and ";").
template <class F>
void for_each_secret(py::handle params, const ParamRule& rule, F&& each) {
    py::object pieces = import("re").attr("split")("[&;]", params);
    for (py::handle piece : pieces) {
        py::tuple kv = piece.attr("partition")("=");
        if (PyUnicode_GET_LENGTH(py::object(kv[1]).ptr()) == 0) {
            if (rule.bare && PyUnicode_GET_LENGTH(piece.ptr()) > 0) each(py::reinterpret_borrow<py::object>(piece));
            continue;
        }
        if (rule(kv[0])) each(py::object(kv[2]));
    }
}

// A query or a fragment with its secret values masked.
py::str masked_params(py::handle params, const ParamRule& rule) {
    py::object re = import("re");
    py::object parts = re.attr("split")("([&;])", params);  // the separators kept
    py::list out;
    for (py::handle piece : parts) {
        py::tuple kv = piece.attr("partition")("=");
        const bool named = PyUnicode_GET_LENGTH(py::object(kv[1]).ptr()) > 0;
        const bool separator = py::str(piece).equal(py::str("&")) || py::str(piece).equal(py::str(";"));
        if (named && PyUnicode_GET_LENGTH(py::object(kv[2]).ptr()) > 0 && rule(kv[0]))
            out.append(concat({kv[0], py::str("=***")}));
        else if (!named && !separator && rule.bare && PyUnicode_GET_LENGTH(piece.ptr()) > 0)
            out.append(py::str("***"));
        else
            out.append(piece);
    }
    return py::str("").attr("join")(out);
}

// The parameters of a path's segments (";name=value", "/f;jsessionid=…"): `each(name,
// value, start, end)` for each, with the place of its value in `path`.
template <class F>
void for_each_path_param(py::handle path, F&& each) {
    py::object found = import("re").attr("finditer")(R"(;([^;/=?#]*)=([^;/?#]*))", path);
    for (py::handle m : found)
        each(py::object(m.attr("group")(1)), py::object(m.attr("group")(2)), m.attr("start")(2).cast<Py_ssize_t>(),
             m.attr("end")(2).cast<Py_ssize_t>());
}

// A path with the secret values of its segments' parameters masked.
py::str masked_path(py::handle path, const ParamRule& rule) {
    py::list out;
    Py_ssize_t from = 0;
    for_each_path_param(path, [&](const py::object& name, const py::object& value, Py_ssize_t start, Py_ssize_t end) {
        if (PyUnicode_GET_LENGTH(value.ptr()) == 0 || !rule(name)) return;
        out.append(slice(path, from, start));
        out.append(py::str("***"));
        from = end;
    });
    if (from == 0) return py::reinterpret_borrow<py::str>(path);
    out.append(tail_of(path, from));
    return py::str("").attr("join")(out);
}

// `rest` (an address after its "://", its login masked or absent) split as the host and
// path, the query after its "?" and the fragment after its "#"; a query or a fragment the
// address has not is null.
struct Tail {
    py::str path;
    py::object query, fragment;
};

Tail tail_parts(py::handle rest) {
    Py_ssize_t query = -1, fragment = -1;  // positions of "?" and "#", or -1
    const Py_ssize_t n = PyUnicode_GET_LENGTH(rest.ptr());
    for (Py_ssize_t i = authority_end(rest); i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(rest.ptr(), i);
        if (c == '#') {
            fragment = i;
            break;
        }
        if (c == '?' && query < 0) query = i;
    }
    const Py_ssize_t query_end = fragment >= 0 ? fragment : n;
    Tail t;
    t.path = slice(rest, 0, query >= 0 ? query : query_end);
    if (query >= 0) t.query = slice(rest, query + 1, query_end);
    if (fragment >= 0) t.fragment = tail_of(rest, fragment + 1);
    return t;
}

}  // namespace

std::array<py::str, 3> address_parts(py::handle url) {
    py::tuple parts = py::reinterpret_borrow<py::str>(url).attr("partition")("://");
    py::str lead = parts[0], sep = parts[1], rest = parts[2];
    if (PyUnicode_GET_LENGTH(sep.ptr()) == 0) return {py::str(""), py::str(""), lead};
    return {lead, sep, rest};
}

Py_ssize_t login_end(py::handle rest, bool web) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(rest.ptr());
    const Py_ssize_t first = PyUnicode_FindChar(rest.ptr(), '@', 0, n, 1);
    if (first == -2) throw py::error_already_set();
    if (first < 0) return -1;
    const Py_ssize_t end = authority_end(rest);
    const Py_ssize_t colon = PyUnicode_FindChar(rest.ptr(), ':', 0, std::min(first, end), 1);
    if (colon == -2) throw py::error_already_set();
    if (first > end) {
        // an "@" in the path: a login only when a password began before the path (a ":"
        // followed by more than a port's digits); for a service, whenever what stands
        // before the path is no host and port a service has ("tok/secret@host": a user name)
        bool port = colon >= 0;
        for (Py_ssize_t i = colon + 1; port && i < end; ++i) {
            Py_UCS4 c = PyUnicode_READ_CHAR(rest.ptr(), i);
            port = c >= '0' && c <= '9';
        }
        if (web ? colon < 0 || port : named_host(slice(rest, 0, port ? colon : colon < 0 ? end : 0))) return -1;
    }
    if (first < end && colon < 0) {  // a user name alone: the standard reading
        const Py_ssize_t last = PyUnicode_FindChar(rest.ptr(), '@', 0, end, -1);
        if (last == -2) throw py::error_already_set();
        return last;
    }
    // A password: the login runs to the last "@" that a host and port a service is reached
    // at follows ("alice:pa55@127.0.0.1:8000/v1/@x": the "@" of the path is no end of the
    // login, so the host is kept), else to the last "@" of all (nothing of it is shown).
    Py_ssize_t last = -1;
    for (Py_ssize_t at = n; (at = PyUnicode_FindChar(rest.ptr(), '@', first, at, -1)) >= first;) {
        if (last < 0) last = at;
        py::str after = tail_of(rest, at + 1);
        if (host_and_port(slice(after, 0, authority_end(after)))) return at;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return last;
}

py::str tail_of(py::handle text, Py_ssize_t from) { return slice(text, from, PyUnicode_GET_LENGTH(text.ptr())); }

bool secret_parameter(py::handle name) {
    if (!is_str(name)) return false;
    py::object plain = import("urllib.parse").attr("unquote_plus")(name).attr("lower")();
    std::string key;
    for (char c : utf8(plain))
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) key += c;
    if (key.empty()) return false;
    auto ends = [&](std::string_view w) { return key.size() >= w.size() && key.compare(key.size() - w.size(), w.size(), w) == 0; };
    for (std::string_view w : {"token", "key", "keyid", "secret", "signature", "sig", "sign", "password", "passwd", "pwd",
                               "auth", "authorization", "credential", "credentials", "ticket", "jwt", "session",
                               "sessionid", "apikey"})
        if (ends(w)) return true;
    return false;
}

namespace {

py::str masked_by(py::handle url, bool web, const ParamRule& rule) {
    if (!is_str(url)) return text_of(url);
    auto [lead, sep, rest] = address_parts(url);
    Py_ssize_t at = login_end(rest, web);
    if (at >= 0) rest = concat({py::str("***"), tail_of(rest, at)});
    Tail t = tail_parts(rest);
    py::list out;
    out.append(masked_path(t.path, rule));
    if (t.query) {
        out.append(py::str("?"));
        out.append(masked_params(t.query, rule));
    }
    if (t.fragment) {
        out.append(py::str("#"));
        out.append(masked_params(t.fragment, in_fragment(rule)));
    }
    return concat({lead, sep, py::str("").attr("join")(out)});
}

Secrets secrets_by(py::handle url, bool web, const ParamRule& rule) {
    Secrets found;
    if (!is_str(url)) return found;
    py::object parse = import("urllib.parse");
    py::object unquote = parse.attr("unquote"), unquote_plus = parse.attr("unquote_plus");
    auto add = [&](py::handle text) {
        if (!is_str(text) || PyUnicode_GET_LENGTH(text.ptr()) == 0) return;
        found.push_back(py::reinterpret_borrow<py::object>(text));
        found.push_back(unquote(text));
        found.push_back(unquote_plus(text));
    };
    auto [lead, sep, rest] = address_parts(url);
    Py_ssize_t at = login_end(rest, web);
    if (at >= 0) {
        py::str login = slice(rest, 0, at);
        add(login);
        py::tuple split = login.attr("partition")(":");
        add(split[0]);
        add(split[2]);
        // as a Basic login sends it ("Authorization: Basic <base64 of user:password>"),
        // which a page that shows the request's headers repeats
        py::object b64 = import("base64").attr("b64encode");
        for (py::object user : {py::object(split[0]), unquote(split[0])})
            for (py::object password : {py::object(split[2]), unquote(split[2])}) {
                py::object pair = concat({user, py::str(":"), password}).attr("encode")("utf-8", "surrogatepass");
                found.push_back(b64(pair).attr("decode")("ascii"));
            }
        rest = tail_of(rest, at + 1);
    }
    Tail t = tail_parts(rest);
    for_each_path_param(t.path, [&](const py::object& name, const py::object& value, Py_ssize_t, Py_ssize_t) {
        if (rule(name)) add(value);
    });
    if (t.query) for_each_secret(t.query, rule, add);
    if (t.fragment) for_each_secret(t.fragment, in_fragment(rule), add);
    return found;
}

ParamRule service_rule(std::initializer_list<const char*> open) {
    ParamRule rule{all_but_open, {}, true};
    for (const char* name : open) rule.open.emplace_back(name);
    return rule;
}

}  // namespace

py::str masked_address(py::handle url, bool web) { return masked_by(url, web, ParamRule{named_secret}); }

py::str masked_service_address(py::handle url, std::initializer_list<const char*> open) {
    return masked_by(url, false, service_rule(open));
}

py::object server_of_address(py::handle url, bool web) {
    if (!is_str(url)) return py::reinterpret_borrow<py::object>(url);
    auto [lead, sep, rest] = address_parts(url);
    if (PyUnicode_GET_LENGTH(sep.ptr()) == 0) return masked_address(url, web);
    Py_ssize_t at = login_end(rest, web);
    if (at >= 0) rest = tail_of(rest, at + 1);
    py::str host = slice(rest, 0, authority_end(rest));
    if (PyUnicode_GET_LENGTH(host.ptr()) == 0) return masked_address(url, web);
    return host;
}

py::object shown_address(py::handle url, bool web) { return short_repr(masked_address(url, web), 120); }

py::str masked_addresses(py::handle text) {
    if (!is_str(text)) return text_of(text);
    py::object re = import("re");
    py::object address = re.attr("compile")(R"([A-Za-z][A-Za-z0-9+.\-]*://[^\s"]+)");
    py::str out = address.attr("sub")(py::cpp_function([](py::object m) -> py::object {
                                          return masked_address(m.attr("group")(0), true);
                                      }),
                                      text);
    py::object param = re.attr("compile")(R"(([?&;#])([^=?&;#\s"]+)=([^&;#\s"]*))");
    return param.attr("sub")(py::cpp_function([](py::object m) -> py::object {
                                 py::object name = m.attr("group")(2);
                                 py::object value = m.attr("group")(3);
                                 if (!secret_parameter(name) || py::len(value) == 0 || value.equal(py::str("***")))
                                     return m.attr("group")(0);
                                 return concat({m.attr("group")(1), name, py::str("=***")});
                             }),
                             out);
}

Secrets address_secrets(py::handle url, bool web) { return secrets_by(url, web, ParamRule{named_secret}); }

Secrets service_address_secrets(py::handle url, std::initializer_list<const char*> open) {
    return secrets_by(url, false, service_rule(open));
}

bool login_past_host(py::handle rest, bool web) {
    const Py_ssize_t at = login_end(rest, web);
    return at >= 0 && at > authority_end(rest);
}

}  // namespace vcore
