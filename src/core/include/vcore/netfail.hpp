// Why talking to a server failed, from the errors a network library raised: the errors
// behind one, and the cause of a connection that could not be made as the system gave
// it, in Chinese, for a sentence that names the server and what to change.
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

namespace vcore {
namespace py = pybind11;

// The errors behind `error`, nearest first: itself, what it was raised from or while
// handling, and the error a library wraps (its first argument, urllib3's `reason`);
// at most 16.
std::vector<py::object> errors_behind(const py::object& error);
// Whether one of `errors` is an instance of the class `name` of `module` (nothing is
// imported: see is_a).
bool any_is(const std::vector<py::object>& errors, const char* module, const char* name);
// A whole number of the runtime as a C long; 0 for anything else (or one out of range).
long small_number(const py::object& v);

// Whether no connection could be made at all: the host name did not resolve, or nothing
// listens at the address (a time-out among such errors is no answer that failed to come).
bool unreachable(const std::vector<py::object>& errors);
// Whether the server's certificate was not trusted.
bool untrusted_certificate(const std::vector<py::object>& errors);
// Why the server's certificate was not trusted, from the certificate check's own error
// among `errors`: "它是自签名的证书", "签发它的机构不在这台电脑信任的名单里", "证书已经过期",
// "证书上的名字与地址里的主机名不符" …; "证书校验没有通过" when it says no more.
const char* certificate_words(const std::vector<py::object>& errors);
// Why a connection could not be made, as the system said it ("找不到这个主机（域名解析失败）",
// "连接被拒绝，那里没有服务在监听", "连接被对方断开", …); "连接失败" when none says more.
const char* connect_cause(const std::vector<py::object>& errors);

// What went wrong on the way to a server, for a message that only has a program's words
// for it (a child process's error output, say).
enum class NetFault {
    None,
    UnknownHost,      // the host name did not resolve
    Refused,          // nothing listens at the address
    Reset,            // the other side cut the connection
    NetUnreachable,
    HostUnreachable,
    NetDown,
    TimedOut,         // no answer within the time allowed
    Certificate,      // the server's certificate was not trusted
    Ssl,              // the secure connection could not be set up otherwise
};
// The words of a fault as connect_cause says them (the same wording for the same cause),
// and for the ones it leaves to its callers ("没有在限定时间内回答", "证书不受信任（证书校验
// 没有通过）", "建立安全连接（SSL）失败"); "连接失败" for None.
const char* fault_words(NetFault fault);
// The fault a network library's message names, as Python, urllib3 and the operating
// systems word them ("[Errno 111] Connection refused", "Name or service not known",
// "[WinError 10061] …", "Read timed out.", "CERTIFICATE_VERIFY_FAILED" …), by a fixed
// order of kinds (a certificate before any other, a time-out after the ones that mean no
// connection was made); None when the text names none. `text` is any UTF-8 (or other) bytes.
NetFault fault_in_text(std::string_view text);
// The HTTP status a library's message names ("HTTP Error 404: Not Found",
// "<HTTPError 403: …>"): a number from 100 to 599, or 0 when there is none.
long status_in_text(std::string_view text);
// What a refusal by HTTP status means, in a few words: "没有这个地址" (404), "这个地址已经
// 不在了" (410), "拒绝访问" (401, 403), "请求太多" (429), "服务器出错" (500 and above); null
// for any other status.
const char* status_words(long code);
// The server a library's message says it was talking to, "host:port" ("[::1]:8080" for an
// IPv6 address), from urllib3's "host='…', port=…"; an empty text when there is none (or
// the name in it is no plausible host name).
std::string server_in_text(std::string_view text);

// The server of a web address as a message names it: "host:port" (or "host"), without a
// user name or password (a password holding "/", "?", "#" or "@" included); the address
// masked (masked_address, said.hpp) when it names no host. `web` as login_end reads it.
py::object server_of_address(py::handle url, bool web = false);

}  // namespace vcore
