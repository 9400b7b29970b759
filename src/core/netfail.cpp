/*
 * Sorts network failures into a NetFault kind, an HTTP status or a server name, and gives a
 * Chinese phrase for each. When the exception object is at hand, errors_behind flattens its chain
 * into a list that unreachable, untrusted_certificate, certificate_words and connect_fault test by
 * type. When only text is left, fault_in_text, status_in_text and server_in_text work on the
 * message alone. fault_words turns a kind into its phrase, and connect_cause joins connect_fault
 * to fault_words.
 */
#include "vcore/netfail.hpp"

#include <algorithm>
#include <cerrno>
#include <initializer_list>

#include "vcore/runtime.hpp"

namespace vcore {

// Breadth-first walk over a queue that starts with error. Each exception instance not yet kept is
// added, then its __cause__, __context__, a "reason" attribute and args[0] are queued. The walk
// ends when the queue empties or 16 are kept. Example: a URLError whose reason is a
// ConnectionRefusedError gives [URLError, ConnectionRefusedError].
std::vector<py::object> errors_behind(const py::object& error) {
    std::vector<py::object> seen;
    std::vector<py::object> next{error};
    while (!next.empty() && seen.size() < 16) {
        py::object e = next.front();
        next.erase(next.begin());
        // Queued items that are not exceptions are dropped here, for instance a message string
        // from args[0].
        if (!PyExceptionInstance_Check(e.ptr())) continue;
        // Identity comparison, so a cycle through __context__ or __cause__ is not walked twice.
        if (std::any_of(seen.begin(), seen.end(), [&](const py::object& s) { return s.is(e); })) continue;
        seen.push_back(e);
        for (const char* link : {"__cause__", "__context__", "reason"}) {
            py::object linked = py::getattr(e, link, py::none());
            if (!linked.is_none()) next.push_back(linked);
        }
        py::tuple args = py::getattr(e, "args", py::tuple());
        if (py::len(args) > 0) next.push_back(args[0]);
    }
    return seen;
}

// Gives 0 for a non-int or for an int too large for long, and clears the overflow error. A bool
// passes PyLong_Check, so True reads as 1.
long small_number(const py::object& v) {
    if (!PyLong_Check(v.ptr())) return 0;
    long n = PyLong_AsLong(v.ptr());
    if (n == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return 0;
    }
    return n;
}

bool any_is(const std::vector<py::object>& errors, const char* module, const char* name) {
    return std::any_of(errors.begin(), errors.end(), [&](const py::object& e) { return is_a(e, module, name); });
}

bool unreachable(const std::vector<py::object>& errors) {
    return any_is(errors, "socket", "gaierror") || any_is(errors, "builtins", "ConnectionRefusedError");
}

bool untrusted_certificate(const std::vector<py::object>& errors) {
    return any_is(errors, "ssl", "SSLCertVerificationError");
}

// The first certificate error whose verify_code matches a case decides the phrase. Errors with
// other codes are passed over and later ones tried, and the general phrase is the fallback.
const char* certificate_words(const std::vector<py::object>& errors) {
    for (const py::object& e : errors) {
        if (!is_a(e, "ssl", "SSLCertVerificationError")) continue;
        // OpenSSL's X509_V_ERR_* numbers
        switch (small_number(py::getattr(e, "verify_code", py::none()))) {
            case 18:  // DEPTH_ZERO_SELF_SIGNED_CERT
            case 19:  // SELF_SIGNED_CERT_IN_CHAIN
                return "它是自签名的证书，不是这台电脑信任的机构签发的";
            case 2:   // UNABLE_TO_GET_ISSUER_CERT
            case 20:  // UNABLE_TO_GET_ISSUER_CERT_LOCALLY
            case 21:  // UNABLE_TO_VERIFY_LEAF_SIGNATURE
                return "签发它的机构不在这台电脑信任的名单里";
            case 10:  // CERT_HAS_EXPIRED
                return "证书已经过期";
            case 9:   // CERT_NOT_YET_VALID
                return "证书还没到生效的日期（也请检查这台电脑的日期和时间）";
            case 23:  // CERT_REVOKED
                return "证书已被吊销";
            case 62:  // HOSTNAME_MISMATCH
            case 64:  // IP_ADDRESS_MISMATCH
                return "证书上的名字与地址里的主机名不符";
            default:
                break;
        }
    }
    return "证书校验没有通过";
}

namespace {

// The order of the checks sets precedence. A gaierror anywhere wins over a refusal, then the reset
// kinds, then the errno of any OSError, subclasses included. Example: a chain holding both
// ConnectionResetError and an ENETUNREACH errno gives Reset. Timeouts and certificates are never
// found here, so they give None.
NetFault connect_fault(const std::vector<py::object>& errors) {
    if (any_is(errors, "socket", "gaierror")) return NetFault::UnknownHost;
    if (any_is(errors, "builtins", "ConnectionRefusedError")) return NetFault::Refused;
    if (any_is(errors, "builtins", "ConnectionResetError") || any_is(errors, "builtins", "ConnectionAbortedError") ||
        any_is(errors, "http.client", "RemoteDisconnected"))
        return NetFault::Reset;
    for (const py::object& e : errors) {
        if (!PyObject_TypeCheck(e.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_OSError))) continue;
        long code = small_number(py::getattr(e, "errno", py::none()));
        if (code == ENETUNREACH) return NetFault::NetUnreachable;
        if (code == EHOSTUNREACH) return NetFault::HostUnreachable;
        if (code == ENETDOWN) return NetFault::NetDown;
    }
    return NetFault::None;
}

// Plain case-sensitive substring search, which is why spellings such as "timed out" and "Timed
// out" are both listed.
bool holds_any(std::string_view text, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != text.npos; });
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// None, and any value not listed, falls through to the general phrase.
const char* fault_words(NetFault fault) {
    switch (fault) {
        case NetFault::UnknownHost: return "找不到这个主机（域名解析失败）";
        case NetFault::Refused: return "连接被拒绝，那里没有服务在监听";
        case NetFault::Reset: return "连接被对方断开";
        case NetFault::NetUnreachable: return "网络不可达";
        case NetFault::HostUnreachable: return "主机不可达";
        case NetFault::NetDown: return "网络没有连接";
        case NetFault::TimedOut: return "没有在限定时间内回答";
        case NetFault::Certificate: return "证书不受信任（证书校验没有通过）";
        case NetFault::Ssl: return "建立安全连接（SSL）失败";
        case NetFault::None: break;
    }
    return "连接失败";
}

const char* connect_cause(const std::vector<py::object>& errors) { return fault_words(connect_fault(errors)); }

// The first group that matches wins, so order matters. The certificate words are tested before the
// general "[SSL" group, since a message such as "[SSL: CERTIFICATE_VERIFY_FAILED] certificate
// verify failed" holds both. Timeouts are tested before SSL and reset. Empty text gives None.
NetFault fault_in_text(std::string_view text) {
    // (the errno numbers as Linux, macOS and Windows give them; the words as their C
    // libraries and Python's libraries write them)
    if (holds_any(text, {"CERTIFICATE_VERIFY_FAILED", "certificate verify failed", "SSLCertVerificationError"}))
        return NetFault::Certificate;
    if (holds_any(text, {"Name or service not known", "nodename nor servname provided", "Temporary failure in name resolution",
                         "No address associated with hostname", "getaddrinfo failed", "Failed to resolve",
                         "[Errno -2]", "[Errno -3]", "[Errno -5]", "[Errno 8]", "[Errno 11001]", "[Errno 11002]",
                         "[WinError 11001]", "[WinError 11002]"}))
        return NetFault::UnknownHost;
    if (holds_any(text, {"Connection refused", "actively refused", "[Errno 111]", "[Errno 61]", "[WinError 10061]"}))
        return NetFault::Refused;
    if (holds_any(text, {"Network is unreachable", "[Errno 101]", "[Errno 51]", "[WinError 10051]"}))
        return NetFault::NetUnreachable;
    if (holds_any(text, {"No route to host", "Host is unreachable", "[Errno 113]", "[Errno 65]", "[WinError 10065]"}))
        return NetFault::HostUnreachable;
    if (holds_any(text, {"Network is down", "[Errno 100]", "[Errno 50]", "[WinError 10050]"})) return NetFault::NetDown;
    if (holds_any(text, {"timed out", "Timed out", "TimeoutError", "ConnectTimeout", "ReadTimeout", "[Errno 110]",
                         "[Errno 60]", "[WinError 10060]"}))
        return NetFault::TimedOut;
    if (holds_any(text, {"[SSL", "SSLError", "SSLZeroReturnError", "EOF occurred in violation of protocol"}))
        return NetFault::Ssl;
    if (holds_any(text, {"Connection reset by peer", "Connection aborted", "Remote end closed connection without response",
                         "RemoteDisconnected", "[Errno 104]", "[Errno 54]", "[WinError 10054]", "[WinError 10053]"}))
        return NetFault::Reset;
    return NetFault::None;
}

// Each occurrence of each lead is tried. It must be followed by exactly three digits, then a
// non-digit or the end, with a value of 100 to 599. Example: "HTTP Error 404: Not Found" gives
// 404, "HTTP Error 4040" is skipped, and "HTTP Error 099" is 99 and skipped. Returns 0 when
// nothing fits.
long status_in_text(std::string_view text) {
    for (std::string_view lead : {std::string_view("HTTP Error "), std::string_view("HTTPError ")}) {
        for (size_t at = text.find(lead); at != text.npos; at = text.find(lead, at + 1)) {
            size_t p = at + lead.size();
            if (p + 3 > text.size() || !ascii_digit(text[p]) || !ascii_digit(text[p + 1]) || !ascii_digit(text[p + 2]))
                continue;
            if (p + 3 < text.size() && ascii_digit(text[p + 3])) continue;  // four digits: no status
            long code = (text[p] - '0') * 100 + (text[p + 1] - '0') * 10 + (text[p + 2] - '0');
            if (code >= 100 && code <= 599) return code;
        }
    }
    return 0;
}

// Returns null for codes without a phrase, such as 400 or 302, so callers must check before using
// the result.
const char* status_words(long code) {
    if (code == 404) return "没有这个地址";
    if (code == 410) return "这个地址已经不在了";
    if (code == 401 || code == 403) return "拒绝访问";
    if (code == 429) return "请求太多";
    if (code >= 500 && code <= 599) return "服务器出错";
    return nullptr;
}

// Reads the host from text like "host='a.b', port=443" and gives "a.b:443". Only the first
// "host='" counts. An empty host, one over 253 bytes, or one holding a space, control byte, DEL,
// backslash, double quote, slash or @ gives an empty string. A host containing a colon is
// bracketed, so "::1" becomes "[::1]".
std::string server_in_text(std::string_view text) {
    constexpr std::string_view lead = "host='";
    constexpr size_t kLongestHost = 253;  // the longest host name DNS allows
    size_t at = text.find(lead);
    if (at == text.npos) return {};
    size_t start = at + lead.size();
    size_t end = text.find('\'', start);
    if (end == text.npos || end == start || end - start > kLongestHost) return {};
    std::string_view host = text.substr(start, end - start);
    for (unsigned char c : host) {
        if (c <= ' ' || c == 0x7f || c == '\\' || c == '"' || c == '/' || c == '@') return {};
    }
    std::string out = host.find(':') != host.npos ? "[" + std::string(host) + "]" : std::string(host);
    constexpr std::string_view port_lead = "', port=";
    if (text.substr(end, port_lead.size()) == port_lead) {
        size_t p = end + port_lead.size(), q = p;
        while (q < text.size() && q - p < 5 && ascii_digit(text[q])) ++q;
        // The port is kept only when one to five digits end at a non-digit or the end of the text;
        // a sixth digit drops the whole port rather than cutting it.
        if (q > p && (q == text.size() || !ascii_digit(text[q]))) out += ":" + std::string(text.substr(p, q - p));
    }
    return out;
}

}  // namespace vcore
