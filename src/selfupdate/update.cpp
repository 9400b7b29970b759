// The updater: finds the newest release on the release server (GitLab REST API v4),
// downloads its source archive, unpacks it into a fresh folder and installs the entry
// script of that download.
//
// Every request: HTTPS with certificate checks (plain HTTP only to a loopback test
// server), on the configured server only (redirects included), with a time-out, an
// overall wall-clock deadline and a size cap. Archive entries that would land outside the
// extraction folder (absolute paths, "..", drive letters, links, devices) refuse the
// whole archive before anything is unpacked.
#include "selfupdate.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vcore/netfail.hpp"
#include "vcore/said.hpp"

namespace selfupdate {
namespace {

using namespace vcore;
using namespace pybind11::literals;

[[noreturn]] void fail(PyObject* type, const py::str& message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

double number_setting(const char* name) { return py::float_(global(name)).cast<double>(); }

// ---------------------------------------------------------------------------
// requests

struct Origin {
    std::string scheme, host;
    long port = 0;
    bool operator==(const Origin&) const = default;
};

bool loopback_host(const std::string& host) {
    if (host == "localhost" || host == "::1") return true;
    try {
        return import("ipaddress").attr("ip_address")(host).attr("is_loopback").cast<bool>();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return false;
    }
}

// Scheme, host and port of an address; refuses anything but https, or http to a
// loopback host.
Origin origin_of(const py::object& url) {
    if (!is_str(url)) fail(PyExc_TypeError, py::str("地址应为文本: {!r}").format(url));
    py::object parts = import("urllib.parse").attr("urlsplit")(url);
    Origin o;
    o.scheme = utf8_exact(py::str(parts.attr("scheme")).attr("lower")(), "更新地址的协议");
    py::object host = parts.attr("hostname");
    o.host = host.is_none() ? "" : utf8_exact(host, "更新地址的主机名");
    py::object port = parts.attr("port");  // ValueError for a port that is no number
    if (o.scheme != "https" && o.scheme != "http") fail(PyExc_ValueError, reason_text("只允许 HTTPS 地址: {}", {shown_address(url)}));
    if (o.host.empty()) fail(PyExc_ValueError, reason_text("地址缺少主机名: {}", {shown_address(url)}));
    if (o.scheme == "https") {
        o.port = port.is_none() ? 443 : port.cast<long>();
    } else if (o.scheme == "http" && loopback_host(o.host)) {
        o.port = port.is_none() ? 80 : port.cast<long>();
    } else {
        fail(PyExc_ValueError, reason_text("只允许 HTTPS 地址: {}", {shown_address(url)}));
    }
    return o;
}

// The connections that one answer has opened, so that its deadline can cut them
// wherever the answer stands: connecting, in the TLS handshake, in the headers or the body.
struct Watch {
    py::list connections;
    bool expired = false;
};

// At the deadline: every socket of the answer is shut down, which ends a read that waits
// on it (each read's own time-out restarts with every byte that arrives).
void cut(Watch& watch) {
    watch.expired = true;
    py::object socket = import("socket");
    py::object shutdown = socket.attr("socket").attr("shutdown");
    py::object how = socket.attr("SHUT_RDWR");
    py::list connections = py::reinterpret_steal<py::list>(PySequence_List(watch.connections.ptr()));
    if (!connections) throw py::error_already_set();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(connections.ptr()); ++i) {
        py::object conn = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(connections.ptr(), i));
        py::object sock = py::getattr(conn, "sock", py::none());
        if (sock.is_none()) continue;
        try {
            shutdown(sock, how);  // the plain socket's call, also under TLS
        } catch (py::error_already_set&) {
        }
    }
}

// A session of the requests library whose connections report themselves to `watch` as
// they connect (a subclass of the library's connection class for each scheme).
py::object watched_session(const std::shared_ptr<Watch>& watch) {
    const std::string module = "vantorpy.selfupdate";
    py::object pools = import("urllib3.connectionpool");
    py::dict classes;
    for (const char* scheme : {"http", "https"}) {
        py::object pool = pools.attr(std::string(scheme) == "http" ? "HTTPConnectionPool" : "HTTPSConnectionPool");
        py::object base = pool.attr("ConnectionCls");
        std::weak_ptr<Watch> weak = watch;
        ClassSpec conn;
        conn.name = "WatchedConnection";
        conn.has_doc = false;
        conn.bases = {base};
        conn.members.push_back({"connect", method(method_spec(conn.name, "connect"),
                                                  [weak, base](Args& a) -> py::object {
                                                      if (auto w = weak.lock()) w->connections.append(a.self);
                                                      return base.attr("connect")(a.self);
                                                  },
                                                  module)});
        ClassSpec watched;
        watched.name = "WatchedConnectionPool";
        watched.has_doc = false;
        watched.bases = {pool};
        watched.members.push_back({"ConnectionCls", make_class(conn, module)});
        classes[scheme] = make_class(watched, module);
    }
    py::object session = import("requests").attr("Session")();
    for (py::handle adapter : py::list(session.attr("adapters").attr("values")()))
        py::setattr(adapter.attr("poolmanager"), "pool_classes_by_scheme", classes);
    return session;
}

// GET an address on the release server: the whole body, at most `cap` bytes, within
// DOWNLOAD_DEADLINE seconds of wall-clock time for the whole answer (redirects, headers
// and body).
py::bytes fetch(py::object url, double cap) {
    Origin server = origin_of(global("GITLAB_API_URL"));
    double timeout = number_setting("REQUEST_TIMEOUT");
    py::object monotonic = import("time").attr("monotonic");
    double deadline = monotonic().cast<double>() + number_setting("DOWNLOAD_DEADLINE");
    auto left = [&] { return deadline - monotonic().cast<double>(); };
    auto watch = std::make_shared<Watch>();
    py::object session = watched_session(watch);
    py::object timer = import("threading").attr("Timer")(std::max(0.0, left()),
                                                          py::cpp_function([watch] { cut(*watch); }));
    timer.attr("daemon") = true;
    timer.attr("start")();
    auto finish = [&] {
        timer.attr("cancel")();
        try {
            session.attr("close")();
        } catch (py::error_already_set&) {
        }
    };
    try {
        for (int hop = 0; hop <= 5; ++hop) {
            if (!(origin_of(url) == server)) fail(PyExc_ValueError, reason_text("地址不在更新服务器上: {}", {shown_address(url)}));
            double wait = std::min(timeout, left());
            if (wait <= 0) fail(PyExc_TimeoutError, reason_text("下载超时: {}", {shown_address(url)}));
            py::object resp = session.attr("get")(url, "timeout"_a = py::make_tuple(wait, wait), "stream"_a = true,
                                                  "allow_redirects"_a = false);
            try {
                if (resp.attr("is_redirect").cast<bool>()) {
                    url = import("urllib.parse").attr("urljoin")(url, resp.attr("headers")["Location"]);
                    resp.attr("close")();
                    continue;
                }
                try {
                    resp.attr("raise_for_status")();
                } catch (py::error_already_set& e) {
                    // the server's own words: the beginning of its answer's body
                    if (!e.matches(PyExc_Exception)) throw;
                    try {
                        py::object body = resp.attr("raw").attr("read")(65536, "decode_content"_a = true);
                        py::setattr(e.value(), "server_body", body);
                    } catch (py::error_already_set& inner) {
                        if (!inner.matches(PyExc_Exception)) throw;
                    }
                    throw;
                }
                py::object length = resp.attr("headers").attr("get")("Content-Length");
                if (!length.is_none()) {
                    double declared = -1;
                    try {
                        declared = py::float_(length).cast<double>();
                    } catch (py::error_already_set& e) {
                        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
                    }
                    if (declared > cap)
                        fail(PyExc_ValueError, reason_text("回应超过大小上限 {} 字节: {}", {py::int_(static_cast<long long>(cap)), shown_address(url)}));
                }
                py::list chunks;
                double total = 0;
                for (py::handle chunk : resp.attr("iter_content")(65536)) {
                    total += static_cast<double>(py::len(chunk));
                    if (total > cap) fail(PyExc_ValueError, reason_text("回应超过大小上限 {} 字节: {}", {py::int_(static_cast<long long>(cap)), shown_address(url)}));
                    if (left() < 0) fail(PyExc_TimeoutError, reason_text("下载超时: {}", {shown_address(url)}));
                    chunks.append(chunk);
                }
                resp.attr("close")();
                finish();
                // a cut socket can also look like the end of the answer
                if (watch->expired) fail(PyExc_TimeoutError, reason_text("下载超时: {}", {shown_address(url)}));
                return py::bytes(py::bytes("").attr("join")(chunks));
            } catch (...) {
                resp.attr("close")();
                throw;
            }
        }
        fail(PyExc_ValueError, reason_text("重定向次数过多: {}", {shown_address(url)}));
    } catch (py::error_already_set& e) {
        finish();
        // whatever the cut socket made the library say, the answer ran out of time
        if (watch->expired && e.matches(PyExc_Exception)) fail(PyExc_TimeoutError, reason_text("下载超时: {}", {shown_address(url)}));
        throw;
    }
}

py::object fetch_json(const py::object& url) {
    return import("json").attr("loads")(fetch(url, number_setting("MAX_JSON_BYTES")));
}

// ---------------------------------------------------------------------------
// release data

void require_project_id(const py::object& id) {
    if (!PyLong_CheckExact(id.ptr())) fail(PyExc_ValueError, py::str("项目编号应为整数: {!r}").format(id));
}

py::object latest_release(const py::object& project_id) {
    require_project_id(project_id);
    py::object url = global("GITLAB_API_URL") + py::str("/projects/") + py::str(project_id) + py::str("/releases");
    py::object releases = fetch_json(url);
    if (!PyObject_IsTrue(releases.ptr())) {
        if (PyErr_Occurred()) throw py::error_already_set();
        fail(PyExc_ValueError, reason_text("更新服务器 {} 上的项目 {} 还没有发布任何版本：请等发布新版本后再检查更新",
                                           {server_of_address(global("GITLAB_API_URL")), global("PROJECT_PATH")}));
    }
    return releases[py::int_(0)];
}

py::object archive_url(const py::object& release) {
    return release[py::str("assets")][py::str("sources")][py::int_(0)][py::str("url")];
}

// The SHA-256 that the release publishes for its archive, or None: a link named
// "<archive file name>.sha256", or "SHA256SUMS" / "SHA256SUMS.txt" with a line for it.
py::object published_checksum(const py::object& release, const py::object& url) {
    py::object assets = release[py::str("assets")];
    py::object links = assets.attr("get")("links");
    if (links.is_none() || !PyList_Check(links.ptr())) return py::none();
    py::object path = import("urllib.parse").attr("urlsplit")(url).attr("path");
    py::str archive_name = py::str(path).attr("rsplit")("/", 1)[py::int_(-1)];
    py::object own, sums;
    py::list items = py::reinterpret_steal<py::list>(PySequence_List(links.ptr()));
    if (!items) throw py::error_already_set();
    for (size_t i = 0; i < py::len(items); ++i) {
        py::object link = items[i];
        if (!PyDict_Check(link.ptr())) continue;
        py::object name = link.attr("get")("name");
        if (!is_str(name)) continue;
        py::object lower = name.attr("lower")();
        if (lower.equal(archive_name.attr("lower")() + py::str(".sha256")))
            own = link;
        else if (lower.equal(py::str("sha256sums")) || lower.equal(py::str("sha256sums.txt")))
            sums = link;
    }
    py::object link = own ? own : sums;
    if (!link) return py::none();
    py::object link_url = link.attr("get")("direct_asset_url");
    if (link_url.is_none()) link_url = link[py::str("url")];
    py::str text = py::str(fetch(link_url, 65536).attr("decode")("utf-8", "replace"));
    py::object re = import("re");
    for (py::handle line : text.attr("splitlines")()) {
        py::list fields = line.attr("split")();
        if (py::len(fields) == 0) continue;
        bool named = py::len(fields) >= 2;
        py::str file = named ? py::str(py::str(fields[1]).attr("lstrip")("*")) : py::str("");
        if (own || (named && file.equal(archive_name))) {
            py::object hex = fields[0];
            if (re.attr("fullmatch")("[0-9a-fA-F]{64}", hex).is_none())
                fail(PyExc_ValueError, py::str("校验文件格式不正确: {!r}").format(hex));
            return hex.attr("lower")();
        }
    }
    fail(PyExc_ValueError, py::str("校验文件中没有 {} 的 SHA-256").format(archive_name));
}

// ---------------------------------------------------------------------------
// archive

// Refuses the whole archive when an entry could land outside the extraction folder or
// the archive is too large once unpacked.
void check_entries(const py::object& zf) {
    py::list infos = zf.attr("infolist")();
    if (static_cast<double>(py::len(infos)) > number_setting("MAX_ARCHIVE_ENTRIES"))
        fail(PyExc_ValueError, py::str("压缩包条目过多: {}").format(py::len(infos)));
    double total = 0, cap = number_setting("MAX_EXTRACTED_BYTES");
    py::object re = import("re");
    for (size_t i = 0; i < py::len(infos); ++i) {
        py::object info = infos[i];
        py::str name = info.attr("filename");
        long mode = (info.attr("external_attr").cast<long>() >> 16) & 0170000;
        bool unsafe = name.attr("startswith")(py::make_tuple("/", "\\")).cast<bool>() ||
                      name.attr("__contains__")("\\").cast<bool>() || name.attr("__contains__")(py::str("\0", 1)).cast<bool>() ||
                      !re.attr("match")("^[A-Za-z]:", name).is_none();
        for (py::handle part : name.attr("split")("/"))
            if (py::str(part).equal(py::str(".."))) unsafe = true;
        if (unsafe) fail(PyExc_ValueError, py::str("压缩包条目路径不安全: {!r}").format(name));
        if (mode != 0 && mode != 0100000 && mode != 0040000)
            fail(PyExc_ValueError, py::str("压缩包含有链接或特殊文件: {!r}").format(name));
        total += info.attr("file_size").cast<double>();
        if (total > cap) fail(PyExc_ValueError, py::str("压缩包解压后超过大小上限 {} 字节").format(static_cast<long long>(cap)));
    }
}

// The entry script of an unpacked download: "vantorui.py" directly in a folder whose
// name begins with "vantor-", the last in a sorted top-down walk; None when there is none.
py::object find_entry_script(const py::object& root) {
    py::object os = import("os");
    py::object found = py::none();
    for (py::handle step : os.attr("walk")(root, "followlinks"_a = false)) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(step);
        py::object folder = t[0];
        py::list dirs = py::reinterpret_borrow<py::list>(t[1]);
        dirs.attr("sort")();  // a fixed order, whatever the file system lists first
        py::str base = os.attr("path").attr("basename")(folder);
        if (!base.attr("startswith")("vantor-").cast<bool>()) continue;
        py::object script = os.attr("path").attr("join")(folder, "vantorui.py");
        if (os.attr("path").attr("isfile")(script).cast<bool>() && !os.attr("path").attr("islink")(script).cast<bool>())
            found = script;
    }
    return found;
}

// Writes through a temporary file in the same folder, then replaces the target in one step.
void replace_file(const py::object& target, const std::function<void(const py::object&)>& write) {
    py::object os = import("os");
    py::object folder = os.attr("path").attr("dirname")(target);
    py::tuple made = import("tempfile").attr("mkstemp")("prefix"_a = ".update-", "suffix"_a = ".tmp", "dir"_a = folder);
    os.attr("close")(made[0]);
    py::object tmp = made[1];
    try {
        write(tmp);
        os.attr("replace")(tmp, target);
    } catch (...) {
        try {
            os.attr("unlink")(tmp);
        } catch (py::error_already_set&) {
        }
        throw;
    }
}

// ---------------------------------------------------------------------------
// what a failed request says

// The server a failed request was for, as "host:port" when the address names a port: the
// request's own address, else the configured server's.
py::object server_of(const py::object& error) {
    py::object request = py::getattr(error, "request", py::none());
    py::object url = request.is_none() ? py::object(py::none()) : py::getattr(request, "url", py::none());
    if (!is_str(url)) url = global("GITLAB_API_URL");
    return server_of_address(url);
}

const char* const kCheckServer = "请检查网络，以及环境变量 VANTOR_UPDATE_API_URL 给出的更新服务器地址";

// What status text 3 says after its prefix for an error of a request (no connection, no
// answer in time, a certificate not trusted, a refusal by HTTP status): one Chinese
// sentence naming the server and what to change. Null for any other error, whose own
// text is said (this module's refusals are worded already).
py::object request_failure(const py::object& error) {
    bool library = is_a(error, "requests.exceptions", "RequestException") ||
                   is_a(error, "urllib3.exceptions", "HTTPError");
    if (!library) return py::object();
    std::vector<py::object> errors = errors_behind(error);
    py::object server = server_of(error);
    if (is_a(error, "requests.exceptions", "HTTPError")) {
        py::object response = py::getattr(error, "response", py::none());
        py::object status = response.is_none() ? py::object(py::none()) : py::getattr(response, "status_code", py::none());
        py::object headers = response.is_none() ? py::object(py::none()) : py::getattr(response, "headers", py::none());
        long code = small_number(status);
        // the server's own words (GitLab's {"message": "404 Project Not Found"}, a proxy's
        // page), a token of the settings' addresses masked
        py::object body = py::getattr(error, "server_body", py::none());
        Secrets secrets = address_secrets(global("GITLAB_API_URL"));
        py::object request = py::getattr(error, "request", py::none());
        if (!request.is_none())
            for (py::object& s : address_secrets(py::getattr(request, "url", py::none()))) secrets.push_back(std::move(s));
        py::str words = body.is_none() ? py::str("")
                                       : body_words(body, headers.is_none() ? py::object(py::none())
                                                                            : py::object(headers.attr("get")("content-type")),
                                                    200, secrets);
        py::str said = blank_text(words) ? py::str("") : reason_text("；服务器的原话：{}", {words});
        const double wait = headers.is_none() ? -1 : retry_after(headers);
        if (code == 404)
            return reason_text("更新服务器 {} 回答 404（没有这个地址{}）：请检查环境变量 VANTOR_UPDATE_PROJECT 给出的项目路径"
                               "（{}）和 VANTOR_UPDATE_API_URL 给出的服务器地址",
                               {server, said, global("PROJECT_PATH")});
        if (code == 401 || code == 403)
            return reason_text("更新服务器 {} 回答 {}（拒绝访问{}）：更新时不登录，项目 {} 的发布要能公开读取，"
                               "请检查环境变量 VANTOR_UPDATE_PROJECT，或请服务器的管理员公开它",
                               {server, status, said, global("PROJECT_PATH")});
        if ((code == 429 || code >= 500) && wait > 0)
            return reason_text("更新服务器 {} 回答 {}（{}，要过 {}再来{}）：请过 {}再检查更新",
                               {server, status, py::str(code == 429 ? "请求太多" : "服务器出错"), wait_words(wait), said,
                                wait_words(wait)});
        if (code == 429 || code >= 500)
            return reason_text("更新服务器 {} 回答 {}（{}{}）：请稍后再试",
                               {server, status, py::str(code == 429 ? "请求太多" : "服务器出错"), said});
        return reason_text("更新服务器 {} 回答 {}（拒绝了请求{}）：请检查环境变量 VANTOR_UPDATE_API_URL 和 "
                           "VANTOR_UPDATE_PROJECT",
                           {server, status, said});
    }
    // (urllib3 files a connection that could not be made under its time-outs too: only the
    // library's time-out of a request, or the system's, counts)
    if (is_a(error, "requests.exceptions", "Timeout") || (!unreachable(errors) && any_is(errors, "builtins", "TimeoutError")))
        return reason_text("更新服务器 {} 在 {} 秒内没有回答：请检查网络，或稍后再试",
                           {server, global("REQUEST_TIMEOUT")});
    if (untrusted_certificate(errors))
        return reason_text("更新服务器 {} 的证书不受信任（{}）：请确认环境变量 VANTOR_UPDATE_API_URL "
                           "给出的是更新服务器的地址；服务器的证书由自己的证书颁发机构签发时，用环境变量 "
                           "REQUESTS_CA_BUNDLE 指定那个机构的证书",
                           {server, py::str(certificate_words(errors))});
    if (any_is(errors, "ssl", "SSLError") || any_is(errors, "requests.exceptions", "SSLError"))
        return reason_text("与更新服务器 {} 建立安全连接（SSL）失败：{}", {server, py::str(kCheckServer)});
    if (any_is(errors, "requests.exceptions", "ConnectionError") || any_is(errors, "builtins", "ConnectionError") ||
        any_is(errors, "socket", "gaierror"))
        return reason_text("无法连接到更新服务器 {}（{}）：{}", {server, py::str(connect_cause(errors)), py::str(kCheckServer)});
    return reason_text("从更新服务器 {} 接收回答时出错（回答不完整或无法读取）：请稍后再试", {server});
}

}  // namespace

py::object get_project_id(const py::object& project_path) {
    if (is_str(project_path)) utf8_exact(project_path, "参数 project_path");  // quote() needs its UTF-8
    py::object encoded = import("requests.utils").attr("quote")(project_path, "safe"_a = "");
    py::object data = fetch_json(global("GITLAB_API_URL") + py::str("/projects/") + encoded);
    py::object id = data[py::str("id")];
    require_project_id(id);
    return id;
}

py::tuple get_latest_release(const py::object& project_id) {
    py::object release = latest_release(project_id);
    return py::make_tuple(release[py::str("tag_name")], archive_url(release));
}

py::object get_local_version() {
    try {
        return read_all(import("builtins").attr("open")(global("VERSION_PATH"), "r")).attr("strip")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::str("v0.0.0");
    }
}

py::object download_and_extract(const py::object& url, const py::object& download_path, const py::object& extract_path,
                                 const py::object& sha256) {
    py::object os = import("os");
    // both paths have a form on the file system before anything is fetched
    if (is_str(download_path)) fs_path_bytes(download_path, "参数 download_path");
    if (is_str(extract_path)) fs_path_bytes(extract_path, "参数 extract_path");
    py::bytes body = fetch(url, number_setting("MAX_ARCHIVE_BYTES"));
    if (!sha256.is_none()) {
        py::object got = import("hashlib").attr("sha256")(body).attr("hexdigest")();
        if (!got.equal(py::str(sha256).attr("lower")()))
            fail(PyExc_ValueError, py::str("SHA-256 校验失败: 应为 {}，实为 {}").format(sha256, got));
    }
    os.attr("makedirs")(os.attr("path").attr("dirname")(os.attr("path").attr("abspath")(download_path)),
                        "exist_ok"_a = true);
    {
        py::object fh = import("builtins").attr("open")(download_path, "wb");
        try {
            fh.attr("write")(body);
        } catch (...) {
            fh.attr("close")();
            throw;
        }
        fh.attr("close")();
    }
    // every entry is checked before anything is unpacked, into a folder of its own
    py::object zf;
    try {
        zf = import("zipfile").attr("ZipFile")(download_path);
    } catch (py::error_already_set& e) {
        // an entry marked as UTF-8 whose name is not: the whole archive is refused
        if (!e.matches(PyExc_UnicodeError)) throw;
        fail(PyExc_ValueError, py::str("压缩包的条目名不是有效的 UTF-8，整个压缩包不予解压"));
    }
    py::object fresh;
    try {
        check_entries(zf);
        os.attr("makedirs")(extract_path, "exist_ok"_a = true);
        fresh = import("tempfile").attr("mkdtemp")("prefix"_a = "release-", "dir"_a = extract_path);
        zf.attr("extractall")(fresh);
    } catch (...) {
        zf.attr("close")();
        throw;
    }
    zf.attr("close")();
    os.attr("remove")(download_path);

    py::object script = find_entry_script(fresh);
    if (script.is_none()) return script;
    py::object parent = os.attr("path").attr("dirname")(os.attr("path").attr("abspath")(extract_path));
    py::object target = os.attr("path").attr("join")(parent, "vantorui.py");
    py::object copy2 = import("shutil").attr("copy2");
    replace_file(target, [&](const py::object& tmp) { copy2(script, tmp); });
    return target;
}

py::object check_and_download() {
    try {
        py::object project_id = get_project_id(global("PROJECT_PATH"));
        py::object release = latest_release(project_id);
        py::object tag = release[py::str("tag_name")];
        py::object url = archive_url(release);
        py::object local = get_local_version();
        py::object parse = import("packaging.version").attr("parse");
        // a version text that is no version: which one, and where it came from
        auto version = [&](const py::object& text, bool own) -> py::object {
            try {
                return parse(text);
            } catch (py::error_already_set& e) {
                if (!e.matches(import("packaging.version").attr("InvalidVersion"))) throw;
                if (own)
                    fail(PyExc_ValueError, reason_text("本机记录的版本号 {} 读不懂（应像 v1.2.0 这样）：请删除文件 {}"
                                                       "（下次检查时会重新下载最新版）",
                                                       {short_repr(text), global("VERSION_PATH")}));
                fail(PyExc_ValueError, reason_text("更新服务器上最新发布的版本号 {} 读不懂（应像 v1.2.0 这样）："
                                                   "请告诉发布者改正它",
                                                   {short_repr(text)}));
            }
        };
        if (!version(local, true).attr("__lt__")(version(tag, false)).cast<bool>())
            return py::str("当前版本已是最新版") + py::str(local);
        py::object installed =
            download_and_extract(url, global("DOWNLOAD_PATH"), global("EXTRACT_PATH"), published_checksum(release, url));
        if (installed.is_none())
            fail(PyExc_FileNotFoundError, py::str("发布包 {} 中没有 vantor- 开头的文件夹里的 vantorui.py").format(tag));
        // the next check compares against the version just installed
        replace_file(global("VERSION_PATH"), [&](const py::object& tmp) {
            py::object fh = import("builtins").attr("open")(tmp, "w", "encoding"_a = "utf-8");
            fh.attr("write")(py::str(tag));
            fh.attr("close")();
        });
        return py::str("已下载最新版") + py::str(tag) + py::str("文件，请重启excel");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object failed = e.value();
        py::object why;
        try {
            if (e.matches(PyExc_KeyError) || e.matches(PyExc_IndexError)) {
                // an answer of another shape than the release server's
                py::object detail = e.matches(PyExc_KeyError)
                                        ? py::object(reason_text("缺少 {}", {repr_of(py::tuple(failed.attr("args"))[0])}))
                                        : py::object(py::str("发布里没有源代码压缩包"));
                why = reason_text("更新服务器 {} 的回答不是预期的格式（{}）：请确认环境变量 VANTOR_UPDATE_API_URL 给出的是"
                                  " GitLab 的 API 地址（以 /api/v4 结尾），VANTOR_UPDATE_PROJECT 给出的是发布加载项的项目",
                                  {server_of_address(global("GITLAB_API_URL")), detail});
            } else if (is_a(failed, "json", "JSONDecodeError")) {
                why = reason_text("更新服务器 {} 的回答不是 JSON，读不懂：请确认环境变量 VANTOR_UPDATE_API_URL 给出的是"
                                  " GitLab 的 API 地址（以 /api/v4 结尾）",
                                  {server_of_address(global("GITLAB_API_URL"))});
            } else {
                why = request_failure(failed);
            }
        } catch (py::error_already_set& inner) {  // the error's own text then
            if (!inner.matches(PyExc_Exception)) throw;
        }
        return py::str("下载过程出错: ") + (why ? py::str(why) : text_of(failed));
    }
}

}  // namespace selfupdate
