// Video and audio download: the external downloader yt-dlp runs as a child process
// while the cell shows an animation, then the outcome.
#include <cerrno>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "toolcells.hpp"
#include "vcore/said.hpp"

namespace toolcells {

using namespace vcore;

py::object tools_folder() {
    py::object path = import("os").attr("path");
    py::object exe = import("os").attr("environ").attr("get")("PYTHONEXECUTABLE", "");
    return path.attr("dirname")(path.attr("dirname")(exe));
}

namespace {

const char* const kVideoFormat = "bestvideo[ext=mp4]+bestaudio[ext=m4a]/best[ext=mp4]/best";
// Error output kept for the log: its end, where the downloader says what went wrong.
constexpr size_t kKeepErrorBytes = 256 * 1024;

bool non_empty_text(py::handle v) { return is_str(v) && PyUnicode_GET_LENGTH(v.ptr()) > 0; }

// The address goes to the downloader as data: only a web address is taken.
void require_web_address(py::handle url) {
    bool ok = false;
    if (is_str(url)) {
        py::object parts = import_from("urllib.parse", "urlsplit")(url);
        py::str scheme = py::str(parts.attr("scheme").attr("lower")());
        ok = (scheme.equal(py::str("http")) || scheme.equal(py::str("https"))) &&
             py::len(parts.attr("netloc")) > 0;
    }
    if (!ok) {
        raise_with(PyExc_ValueError, "视频地址必须是 http:// 或 https:// 开头的网址: ",
                   is_str(url) ? shown_address(url, true) : py::object(py::repr(url)));
    }
}

// The tools folder joins the end of PATH once, so the downloader's companion tools
// (ffmpeg) are found; an empty folder is never added (an empty entry means the
// current folder).
void add_to_path(py::handle folder) {
    if (py::len(folder) == 0) return;
    py::object os = import("os");
    py::object path = os.attr("path");
    py::object environ = os.attr("environ");
    py::str sep = py::str(os.attr("pathsep"));
    py::object current = environ.attr("get")("PATH", "");
    auto key = [&](py::handle p) { return path.attr("normcase")(path.attr("normpath")(p)); };
    py::object want = key(folder);
    if (py::len(current) > 0) {
        for (auto entry : current.attr("split")(sep)) {
            if (py::len(entry) > 0 && key(entry).equal(want)) return;
        }
        environ[py::str("PATH")] = current + sep + py::reinterpret_borrow<py::object>(folder);
    } else {
        environ[py::str("PATH")] = folder;
    }
}

// The downloader in `folder`: the program shutil.which finds there (yt-dlp.exe on
// Windows), else a file of that name that may not run (starting it then says so, rather
// than a downloader of a later place running in its stead); None when there is none.
py::object downloader_in(py::handle folder) {
    if (!is_str(folder) || py::len(folder) == 0) return py::none();
    py::object path = import("os").attr("path");
    py::dict kw;
    kw["path"] = folder;
    py::object found = import("shutil").attr("which")("yt-dlp", **kw);
    if (found.is_none()) {
        py::object plain = path.attr("join")(folder, "yt-dlp");
        if (!PyObject_IsTrue(path.attr("isfile")(plain).ptr())) return py::none();
        found = plain;
    }
    return path.attr("abspath")(found);
}

// What a place to look yields when looking there fails (a setting of the interpreter that
// cannot be read, a package's broken metadata): nothing, and the next place is tried.
template <class F>
py::object or_none(F&& look) {
    try {
        return look();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

// The scripts folder of the running interpreter's environment (the venv's bin folder, a
// Windows installation's Scripts folder), where pip puts the downloader it installs.
py::object interpreter_scripts() {
    return or_none([] { return import("sysconfig").attr("get_path")("scripts"); });
}

// The scripts folder of the environment the package yt_dlp itself was installed in: an
// environment that borrows another's packages (a path file naming its site folder) finds
// the package but not its program in its own scripts folder. The program is the one the
// package's record lists; without a record, the scripts folder of the installation scheme
// whose site folder is the package's.
py::object distribution_scripts() {
    return or_none([]() -> py::object {
        py::object dist = import("importlib.metadata").attr("distribution")("yt-dlp");
        py::object path = import("os").attr("path");
        py::object files = dist.attr("files");
        if (!files.is_none()) {
            // (the record lists shell completions named yt-dlp too, under share/)
            for (auto f : files) {
                py::object name = f.attr("name");
                py::object folder = py::str(f.attr("parent").attr("name")).attr("lower")();
                bool program = name.equal(py::str("yt-dlp")) || name.equal(py::str("yt-dlp.exe"));
                bool scripts = folder.equal(py::str("bin")) || folder.equal(py::str("scripts"));
                if (program && scripts)
                    return path.attr("dirname")(path.attr("abspath")(py::str(dist.attr("locate_file")(f))));
            }
        }
        py::object sysconfig = import("sysconfig");
        auto key = [&](py::handle p) { return path.attr("normcase")(path.attr("abspath")(p)); };
        py::object site = key(py::str(dist.attr("locate_file")("")));
        py::object prefix = site;
        for (int up = 0; up < 4; ++up) {
            prefix = path.attr("dirname")(prefix);
            py::dict vars;
            for (const char* v : {"base", "platbase", "userbase", "installed_base", "installed_platbase"}) vars[v] = prefix;
            for (auto scheme : sysconfig.attr("get_scheme_names")()) {
                py::dict kw;
                kw["vars"] = vars;
                py::object purelib = or_none([&] { return sysconfig.attr("get_path")("purelib", scheme, **kw); });
                if (is_str(purelib) && key(purelib).equal(site)) return sysconfig.attr("get_path")("scripts", scheme, **kw);
            }
        }
        return py::none();
    });
}

// The downloader to start: the one in the tools folder, else the one in the running
// interpreter's environment, else the one installed with the package yt_dlp, each by its
// absolute path; else the bare name, which the usual program search (PATH) finds.
py::object find_downloader(py::handle tools) {
    py::object found = downloader_in(tools);
    if (found.is_none()) found = downloader_in(interpreter_scripts());
    if (found.is_none()) found = downloader_in(distribution_scripts());
    return found.is_none() ? py::object(py::str("yt-dlp")) : found;
}

// (argument list, tools folder)
py::tuple video_command(py::handle url, py::handle media_type, py::handle proxy, py::handle output) {
    require_web_address(url);
    py::object tools = tools_folder();
    add_to_path(tools);

    py::object program = find_downloader(tools);
    py::list argv;
    argv.append(program);
    if (py::reinterpret_borrow<py::object>(media_type).equal(py::str("video"))) {
        for (const char* s : {"-f", kVideoFormat}) argv.append(py::str(s));
    } else {
        // a sound-only format where one is offered, else the best one (a plain video file's
        // address offers only that), whose sound is extracted
        for (const char* s : {"-f", "bestaudio/best", "--extract-audio", "--audio-format", "mp3"}) argv.append(py::str(s));
    }
    if (non_empty_text(output)) {
        argv.append(py::str("-o"));
        argv.append(output);
    }
    if (non_empty_text(proxy)) {
        argv.append(py::str("--proxy"));
        argv.append(proxy);
    }
    // Everything after "--" is an address, never an option.
    argv.append(py::str("--"));
    argv.append(url);
    return py::make_tuple(argv, tools);
}

// What "执行命令出错：" is followed by when the downloader could not be started: which
// program or folder is missing and how to get it, for the ones the system names (no
// such program, no tools folder, a program that may not run); the error's own text for
// any other.
py::str start_failure(const py::object& error, py::handle program, py::handle tools) {
    py::object name = py::getattr(error, "filename", py::none());
    const bool has_tools = py::len(tools) > 0;
    if (PyObject_TypeCheck(error.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_FileNotFoundError))) {
        if (has_tools && name.equal(tools))
            return reason_text("工具文件夹 {} 不存在（它在环境变量 PYTHONEXECUTABLE 给出的程序上两层）：请检查这个变量，"
                               "或建立这个文件夹并把下载程序 yt-dlp 放进去",
                               {tools});
        if (name.equal(program)) {
            if (has_tools)
                return reason_text("找不到下载程序 yt-dlp：请安装它（pip install yt-dlp），或把它放进工具文件夹 {}", {tools});
            return py::str("找不到下载程序 yt-dlp：请安装它（pip install yt-dlp），或把它放进程序搜索路径（PATH）中的文件夹");
        }
    }
    if (PyObject_TypeCheck(error.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_PermissionError)) && name.equal(program))
        return reason_text("下载程序 {} 不能运行（没有运行它的权限）：请给它运行权限，或重新安装它（pip install yt-dlp）",
                           {program});
    return text_of(error);
}

// ---------------------------------------------------------------------------
// what a downloader that ran and failed says

constexpr Py_ssize_t kQuotedChars = 600;  // of the downloader's own words in a reason

std::string_view trim_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    return line;
}

// A line as a terminal shows it: the text after its last carriage return (progress lines
// write over themselves), without blanks at its end.
std::string_view trim_line(std::string_view line) {
    line = trim_end(line);
    size_t cr = line.rfind('\r');
    if (cr != line.npos) line.remove_prefix(cr + 1);
    return line;
}

// The lines of the downloader's error output that tell its errors ("ERROR: …", without that
// opening), in order.
std::vector<std::string_view> error_lines(std::string_view out) {
    std::vector<std::string_view> found;
    constexpr std::string_view lead = "ERROR:";
    for (size_t at = 0; at <= out.size();) {
        size_t end = out.find('\n', at);
        if (end == out.npos) end = out.size();
        std::string_view line = trim_end(out.substr(at, end - at));
        // the opening at the start of the line, or of a part written over a progress line
        size_t open = line.substr(0, lead.size()) == lead ? 0 : line.find("\rERROR:");
        if (open != line.npos) {
            line = trim_line(line.substr(open + (open ? 1 : 0) + lead.size()));
            while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
            if (!line.empty()) found.push_back(line);
        }
        at = end + 1;
    }
    return found;
}

// The last lines of the output that are not empty, at most `n`, in order.
std::vector<std::string_view> last_lines(std::string_view out, size_t n) {
    std::vector<std::string_view> found;
    size_t end = out.size();
    while (found.size() < n && end > 0) {
        size_t start = out.rfind('\n', end - 1);
        start = start == out.npos ? 0 : start + 1;
        std::string_view line = trim_line(out.substr(start, end - start));
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        if (!line.empty()) found.insert(found.begin(), line);
        end = start == 0 ? 0 : start - 1;
    }
    return found;
}

// The downloader's own words, for the reasons that do not know its error: its lines joined
// with "；", `secrets` masked, cut to kQuotedChars characters.
py::object quoted(const std::vector<std::string_view>& lines, const Secrets& secrets) {
    std::string joined;
    for (auto line : lines) {
        if (!joined.empty()) joined += "；";
        joined.append(line.data(), line.size());
    }
    py::str text = mask_secrets(vcore::str(joined), secrets);
    if (py::len(text) <= static_cast<size_t>(kQuotedChars)) return std::move(text);
    py::object head = text[py::slice(0, kQuotedChars, 1)];
    return head + py::str("…");
}

bool mentions(std::string_view text, std::initializer_list<std::string_view> words) {
    for (auto w : words)
        if (text.find(w) != text.npos) return true;
    return false;
}

// The server a reason names: the one the downloader's words name (`named`, "host:port"),
// written as the address `url` writes it when that is the same host (no default port
// added); the address's own server when the words name none.
py::object server_named(const std::string& named, py::handle url) {
    py::object own = server_of_address(url, true);
    if (named.empty()) return own;
    py::object said = vcore::str(named);
    try {
        py::object host = import("urllib.parse").attr("urlsplit")(url).attr("hostname");
        py::object named_host = import("urllib.parse").attr("urlsplit")(py::str("//") + said).attr("hostname");
        if (is_str(host) && host.equal(named_host)) return own;
    } catch (py::error_already_set& e) {  // an address the parser refuses: the words' server then
        if (!e.matches(PyExc_Exception)) throw;
    }
    return said;
}

// The reason of a downloader that ran and ended with `code`, from its error output `out`
// (a text): a Chinese sentence naming the address (the video's, or the proxy's) and what
// to change, for the errors it knows (no connection, no answer in time, a refusal by HTTP
// status, a certificate or secure connection that failed, an address the downloader does
// not support, a proxy that cannot be reached, ffmpeg missing); for any other, a sentence
// that quotes the downloader's own words.
py::str downloader_failure(py::handle out, py::handle url, py::handle proxy, py::handle code) {
    const std::string text = is_str(out) ? utf8(out) : std::string();
    std::vector<std::string_view> errors = error_lines(text);
    std::string_view line = errors.empty() ? std::string_view(text) : errors.back();
    // the addresses as a reason shows them: a login or a token in them masked, also where
    // the downloader's own words repeat them
    py::object address = masked_address(url, true);
    Secrets secrets = address_secrets(url, true);
    for (py::object& s : address_secrets(proxy, true)) secrets.push_back(std::move(s));
    py::object tools = tools_folder();
    const NetFault fault = fault_in_text(line);
    const long status = status_in_text(line);
    std::string named = server_in_text(line);

    if (non_empty_text(proxy) &&
        mentions(line, {"Unable to connect to proxy", "ProxyError", "Tunnel connection failed", "proxy"})) {
        py::object server = server_named(named, proxy);
        py::object cause = fault != NetFault::None ? py::object(py::str(fault_words(fault)))
                           : status ? py::object(reason_text("它回答 {}", {py::int_(status)}))
                                    : py::object(py::str(fault_words(NetFault::None)));
        return reason_text("下载程序 yt-dlp 连接不上代理服务器 {}（{}）：请检查参数 proxy 给出的代理地址 {}，"
                           "或不填代理直接连接",
                           {server, cause, masked_address(proxy, true)});
    }
    if (mentions(line, {"Unsupported URL"}))
        return reason_text("下载程序 yt-dlp 不支持这个地址 {}：它不认识这个网站，那个网页里也没有找到视频；"
                           "请填写视频所在网页或视频文件的地址",
                           {address});
    if (mentions(line, {"ffmpeg not found", "ffmpeg is not installed", "ffprobe not found"})) {
        if (py::len(tools) > 0)
            return reason_text("下载程序 yt-dlp 要用的 ffmpeg 找不到（把视频和声音合成一个文件、转成 mp3 都要用它）："
                               "请安装 ffmpeg，或把它放进工具文件夹 {}",
                               {tools});
        return py::str("下载程序 yt-dlp 要用的 ffmpeg 找不到（把视频和声音合成一个文件、转成 mp3 都要用它）："
                       "请安装 ffmpeg，或把它放进程序搜索路径（PATH）中的文件夹");
    }
    py::object server = server_named(named, url);
    // the transfer was cut (the downloader gave up after its retries), or nothing came
    if (mentions(line, {"more expected", "IncompleteRead"}))
        return reason_text("视频地址 {} 的服务器 {} 在下载途中断开了连接（只收到一部分，重试也没有收全）：请稍后再试，或检查网络",
                           {address, server});
    if (mentions(line, {"Did not get any data blocks"}))
        return reason_text("视频地址 {} 的服务器 {} 没有发来任何数据：请检查地址是否正确、能否在浏览器中打开，或稍后再试",
                           {address, server});
    if (status) {
        const char* words = status_words(status);
        const char* advice = (status == 401 || status == 403)
                                 ? "这个视频可能要登录才能看，或不对这里公开：请在浏览器中确认能否打开"
                             : (status == 429 || status >= 500) ? "请稍后再试"
                                                                : "请检查地址是否正确、能否在浏览器中打开";
        return reason_text("视频地址 {} 的服务器 {} 回答 {}（{}）：{}",
                           {address, server, py::int_(status), py::str(words ? words : "拒绝了请求"), py::str(advice)});
    }
    switch (fault) {
        case NetFault::Certificate:
            return reason_text("视频地址 {} 的服务器 {} 的证书不受信任（证书校验没有通过）：请确认地址无误、能在浏览器中打开",
                               {address, server});
        case NetFault::UnknownHost:
        case NetFault::Refused:
        case NetFault::NetUnreachable:
        case NetFault::HostUnreachable:
        case NetFault::NetDown:
            return reason_text("下载程序 yt-dlp 连接不上视频地址 {} 的服务器 {}（{}）：请检查地址和网络",
                               {address, server, py::str(fault_words(fault))});
        case NetFault::Reset:
            return reason_text("视频地址 {} 的服务器 {} 在下载时断开了连接（{}）：请稍后再试，或检查网络",
                               {address, server, py::str(fault_words(fault))});
        case NetFault::TimedOut:
            return reason_text("视频地址 {} 的服务器 {} 没有在限定时间内回答：请检查网络，或稍后再试", {address, server});
        case NetFault::Ssl:
            return reason_text("与视频地址 {} 的服务器 {} 建立安全连接（SSL）失败：请检查地址开头的 http:// 或 https:// "
                               "是否写对，或检查网络",
                               {address, server});
        case NetFault::None:
            break;
    }
    std::vector<std::string_view> said = errors.empty() ? last_lines(text, 3) : errors;
    if (said.empty())
        return reason_text("下载程序 yt-dlp 没能下载 {}（它以退出码 {} 结束，没有说明原因）", {address, code});
    return reason_text("下载程序 yt-dlp 没能下载 {}（它的原话：{}）", {address, quoted(said, secrets)});
}

// Reads a child's output pipe to its end so the child never stalls on a full pipe;
// keeps the end of it in `keep` when given. Holds the process object until then.
AsyncGen drain(py::object proc, py::object stream, std::shared_ptr<std::string> keep) {
    py::object read = stream.attr("read");
    for (;;) {
        py::object chunk = co_await await(read(65536));
        Py_ssize_t n = PyBytes_Size(chunk.ptr());
        if (n < 0) throw py::error_already_set();
        if (n == 0) break;
        if (keep) {
            keep->append(PyBytes_AS_STRING(chunk.ptr()), static_cast<size_t>(n));
            if (keep->size() > kKeepErrorBytes) {
                size_t cut = keep->size() - kKeepErrorBytes;
                // start at a character boundary
                while (cut < keep->size() && (static_cast<unsigned char>((*keep)[cut]) & 0xC0) == 0x80) ++cut;
                keep->erase(0, cut);
            }
        }
    }
    co_yield py::none();
}

// ---------------------------------------------------------------------------
// where a download is written
//
// The downloader deletes and replaces files of the names it writes (extracting the sound
// removes the video it was extracted from; a file of the same name is taken as already
// downloaded, or written over). So each download writes into a folder of its own inside
// the target folder, and the files it finished are then moved into the target folder,
// each under its own name, or under the next free one ("name (2).mp4") when that name is
// taken: a download never replaces or removes a file it did not make.

struct Placement {
    py::object target;  // the folder the files land in
    py::object own;     // the download's own folder inside it; None when none could be made
    py::object name;    // the name template below `own` (-o); None for the downloader's own
};

bool holds_percent(py::handle text) { return PyObject_IsTrue(text.attr("__contains__")("%").ptr()) == 1; }

// What keeps a file from its folder, in a few words.
py::object os_words(py::handle error) {
    if (PyObject_TypeCheck(error.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_PermissionError))) return py::str("没有写入的权限");
    if (PyObject_TypeCheck(error.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_FileNotFoundError)))
        return py::str("文件夹不存在");
    py::object said = py::getattr(error, "strerror", py::none());
    return is_str(said) ? said : py::object(text_of(error));
}

// RuntimeError: the folder the downloads go into cannot be written.
[[noreturn]] void raise_unwritable(py::handle folder, py::error_already_set& e) {
    py::object text = reason_text("下载的文件要放进的文件夹 {} 无法写入（{}）：请检查这个文件夹", {folder, os_words(e.value())});
    PyErr_SetObject(PyExc_RuntimeError, text.ptr());
    throw py::error_already_set();
}

// The target folder and the name template below it: the folder part of the output
// template as far as it names fixed folders (relative to the downloader's working folder,
// `cwd`); the rest (a file name, folders named by fields) stays the template.
Placement plan_placement(py::handle output, py::handle cwd) {
    py::object os = import("os");
    py::object path = os.attr("path");
    Placement p;
    p.own = py::none();
    p.name = py::none();
    if (non_empty_text(output)) {
        py::tuple split = path.attr("split")(output);
        py::object folder = split[0], name = split[1];
        for (int depth = 0; depth < 64 && py::len(folder) > 0 && holds_percent(folder); ++depth) {
            py::tuple up = path.attr("split")(folder);
            if (py::object(up[0]).equal(folder)) break;  // the root itself
            name = path.attr("join")(up[1], name);
            folder = up[0];
        }
        // The download's folder goes into the nearest folder that exists (the folders
        // the template names below it are made only when its files are moved there).
        py::object target = path.attr("abspath")(path.attr("join")(cwd, folder));
        py::object anchor = target;
        auto is_dir = [&](py::handle f) { return PyObject_IsTrue(path.attr("isdir")(f).ptr()) == 1; };
        for (int depth = 0; depth < 256 && !is_dir(anchor); ++depth) {
            py::object parent = path.attr("dirname")(anchor);
            if (parent.equal(anchor)) break;
            anchor = parent;
        }
        if (!is_dir(anchor)) return p;  // no folder at all: the downloader says what is wrong
        py::object below = path.attr("relpath")(target, anchor);
        p.target = anchor;
        p.name = below.equal(py::str(path.attr("curdir"))) ? name : py::object(path.attr("join")(below, name));
    } else {
        p.target = py::reinterpret_borrow<py::object>(cwd);
        // a working folder that is missing: starting the downloader there says so
        if (!PyObject_IsTrue(path.attr("isdir")(p.target).ptr())) return p;
    }
    py::dict kw;
    kw["prefix"] = ".vt_Video-";
    kw["dir"] = p.target;
    try {
        p.own = import("tempfile").attr("mkdtemp")(**kw);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        raise_unwritable(p.target, e);
    }
    return p;
}

// The downloader's argument list writing into the download's own folder: "-P" and that
// folder before the address, and the name template below it in place of the given one.
py::list placed_command(py::handle argv, const Placement& p, bool has_output) {
    py::list placed;
    Py_ssize_t n = py::len(argv);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object item = py::reinterpret_borrow<py::list>(argv)[i];
        if (i == n - 2) {  // "--", then the address
            placed.append(py::str("-P"));
            placed.append(p.own);
        }
        placed.append(item);
        if (has_output && item.equal(py::str("-o")) && i + 1 < n) {
            placed.append(p.name);
            ++i;
            has_output = false;
        }
    }
    return placed;
}

// Moves the files of the download's own folder into the target folder (keeping the
// folders below it), each under a name nobody has yet: the name is taken first (a new,
// empty file, made only where none exists), then the finished file put in its place.
// Logs each file that had to take another name, and each that could not be moved (it
// stays in the download's folder); returns whether every file was moved.
bool place_files(const Placement& p) {
    py::object os = import("os");
    py::object path = os.attr("path");
    bool all = true;
    py::list found;
    for (auto step : import("os").attr("walk")(p.own)) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(step);
        py::list names = py::list(import("builtins").attr("sorted")(t[2]));
        for (auto name : names) found.append(path.attr("join")(t[0], name));
    }
    const int flags = py::int_(os.attr("O_CREAT")).cast<int>() | py::int_(os.attr("O_EXCL")).cast<int>() |
                      py::int_(os.attr("O_WRONLY")).cast<int>();
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(found.size()); ++i) {
        py::object src = found[i];
        py::object rel = path.attr("relpath")(src, p.own);
        py::object want = path.attr("join")(p.target, rel);
        py::object dest = want;
        try {
            py::dict kw;
            kw["exist_ok"] = true;
            os.attr("makedirs")(path.attr("dirname")(want), **kw);
            py::tuple parts = path.attr("splitext")(want);
            for (int n = 2;; ++n) {
                try {
                    os.attr("close")(os.attr("open")(dest, flags));
                    break;
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_FileExistsError) || n > 9999) throw;
                }
                dest = reason_text("{} ({}){}", {parts[0], py::int_(n), parts[1]});
            }
            try {
                try {
                    os.attr("replace")(src, dest);
                } catch (py::error_already_set& e) {
                    // a folder below the target that is another file system: copied there
                    long code = e.matches(PyExc_OSError) ? small_number(py::getattr(e.value(), "errno", py::none())) : 0;
                    if (code != EXDEV) throw;
                    import("shutil").attr("move")(src, dest);
                }
            } catch (py::error_already_set&) {
                try {
                    os.attr("remove")(dest);  // the name taken for it
                } catch (py::error_already_set& e2) {
                    if (!e2.matches(PyExc_Exception)) throw;
                }
                throw;
            }
            if (!dest.equal(want))
                log("info", reason_text("{} 已经有了，下载的文件另存为 {}", {want, dest}));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            all = false;
            log("error", reason_text("执行出错: 下载的文件无法放进文件夹 {}（{}），它留在 {} 中：请检查这个文件夹能否写入",
                                     {path.attr("dirname")(want), os_words(e.value()), src}));
        }
    }
    if (all) {
        py::dict kw;
        kw["ignore_errors"] = true;
        import("shutil").attr("rmtree")(p.own, **kw);
    }
    return all;
}

// Removes the download's own folder with what a failed download left in it.
void drop_own_folder(const Placement& p) {
    if (p.own.is_none()) return;
    py::dict kw;
    kw["ignore_errors"] = true;
    import("shutil").attr("rmtree")(p.own, **kw);
}

// What the downloader wrote goes with its folder once it has ended (a moment after it was
// killed: a file it was still making would stay otherwise), the wait bounded.
AsyncGen drop_after_exit(py::object proc, Placement p) {
    try {
        co_await await(import("asyncio").attr("wait_for")(proc.attr("wait")(), 5));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // (the loop's end cancels it: what was dropped before stays dropped)
    }
    drop_own_folder(p);
    co_yield py::none();
}

// A download that ends before the downloader has (its cell closed, its task cancelled: the run
// stopped, the time-out, the cell computed again; or a failure), as a partial download ends:
// the downloader is ended, and what it wrote so far goes with the download's own folder.
void abandon(const py::object& proc, const Placement& p) {
    try {
        if (proc && proc.attr("returncode").is_none()) {
            try {
                proc.attr("kill")();
            } catch (py::error_already_set& e) {  // it has just ended
                if (!e.matches(PyExc_ProcessLookupError)) throw;
            }
            if (p.own && !p.own.is_none()) start_task(drop_after_exit(proc, p));
        }
        if (p.own) drop_own_folder(p);
    } catch (py::error_already_set& e) {  // no loop to finish it on: the run's end removes what is left
        if (!e.matches(PyExc_Exception)) throw;
    }
}

AsyncGen video_gen(py::object url, py::object media_type, py::object proxy, py::object output) {
    co_yield py::str("处理中");

    py::tuple cmd = video_command(url, media_type, proxy, output);
    py::object argv = cmd[0], tools = cmd[1];

    bool done = false;
    Placement placed;
    placed.own = py::none();
    py::object proc, out_task, err_task;
    try {
        py::object asyncio = import("asyncio");
        py::object subprocess = import("subprocess");
        py::object cwd = py::len(tools) > 0 ? py::object(tools) : py::object(import("os").attr("getcwd")());
        placed = plan_placement(output, cwd);
        py::object run_argv = placed.own.is_none() ? argv : py::object(placed_command(argv, placed, non_empty_text(output)));
        py::dict kw;
        if (py::len(tools) > 0) kw["cwd"] = tools;
        // The host's PYTHONEXECUTABLE names where the tools folder is, not the downloader's
        // interpreter: a downloader that is a Python program would take it for its own
        // and look for its packages in the wrong place.
        py::dict env = py::dict(import("os").attr("environ"));
        env.attr("pop")("PYTHONEXECUTABLE", py::none());
        kw["env"] = env;
        kw["stdout"] = subprocess.attr("PIPE");
        kw["stderr"] = subprocess.attr("PIPE");
        // no console window for the child (the flag exists where consoles do)
        py::object no_window = py::getattr(subprocess, "CREATE_NO_WINDOW", py::none());
        if (!no_window.is_none()) kw["creationflags"] = no_window;
        stop_if_cancelled();  // (no downloader starts for a cell asked to stop)
        proc = co_await await(asyncio.attr("create_subprocess_exec")(*py::tuple(run_argv), **kw));
        auto errors = std::make_shared<std::string>();
        out_task = start_task(drain(proc, proc.attr("stdout"), nullptr));
        err_task = start_task(drain(proc, proc.attr("stderr"), errors));

        py::object frames = import_from("vantorpy.utils", "ANIMATION");
        Py_ssize_t count = py::len(frames);
        Py_ssize_t index = 0;
        while (proc.attr("returncode").is_none()) {
            if (count > 0) {
                co_yield py::object(frames[py::int_(index)]);
                index = (index + 1) % count;
            }
            co_await sleep(1.0);
        }
        // the output to its end (a grandchild that keeps a pipe open gets 5 seconds)
        py::dict wkw;
        wkw["timeout"] = 5;
        co_await await(asyncio.attr("wait")(py::make_tuple(out_task, err_task), **wkw));
        if (py::object(proc.attr("returncode")).equal(py::int_(0))) {
            done = placed.own.is_none() || place_files(placed);
        } else {
            drop_own_folder(placed);
            py::object text = py::bytes(*errors).attr("decode")("utf-8", "replace");
            log("error", concat({py::str("执行出错: "),
                                 downloader_failure(text, url, proxy, proc.attr("returncode"))}));
        }
    } catch (py::error_already_set& e) {
        // closing or cancelling the generator (or a failure) while the downloader still runs
        abandon(proc, placed);
        if (!e.matches(PyExc_Exception)) throw;
        py::object why = text_of(e.value());
        try {
            py::object program = argv[py::int_(0)];
            why = start_failure(e.value(), program, tools);
        } catch (py::error_already_set& inner) {  // the error's own text then
            if (!inner.matches(PyExc_Exception)) throw;
        }
        log("error", concat({py::str("执行命令出错："), why}));
    }
    co_yield py::str(done ? "已下载" : "执行出错");
}

std::vector<Param> video_params() {
    return {arg("url"), arg("media_type", py::str("video")), arg("proxy", py::str("")),
            arg("output_fullpath", py::str(""))};
}

}  // namespace

void register_video(py::module_& m) {
    FuncSpec gen = function_spec("download_video", video_params());
    gen.kind = Kind::AsyncGenerator;
    def(m, gen, [](Args& a) { return wrap(video_gen(a[0], a[1], a[2], a[3])); });
    def(m, function_spec("_video", video_params()),
        [](Args& a) -> py::object { return video_command(a[0], a[1], a[2], a[3]); });
    // The reason a failed run is logged with, from the downloader's error output.
    def(m, function_spec("_video_failure", {arg("output"), arg("url"), arg("proxy", py::str("")), arg("code", py::int_(1))}),
        [](Args& a) -> py::object { return downloader_failure(a[0], a[1], a[2], a[3]); });
}

}  // namespace toolcells
