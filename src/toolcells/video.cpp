// Video and audio download: the external downloader yt-dlp runs as a child process
// while the cell shows an animation, then the outcome.
#include <memory>
#include <string>

#include "toolcells.hpp"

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
        raise_with(PyExc_ValueError, "视频地址必须是 http:// 或 https:// 开头的网址: ", py::repr(url));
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

// (argument list, tools folder)
py::tuple video_command(py::handle url, py::handle media_type, py::handle proxy, py::handle output) {
    require_web_address(url);
    py::object tools = tools_folder();
    add_to_path(tools);

    // The downloader in the tools folder runs by its absolute path; otherwise the usual
    // program search finds it.
    py::object program = py::str("yt-dlp");
    if (py::len(tools) > 0) {
        py::dict kw;
        kw["path"] = tools;
        py::object found = import("shutil").attr("which")("yt-dlp", **kw);
        if (!found.is_none()) program = import("os").attr("path").attr("abspath")(found);
    }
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

AsyncGen video_gen(py::object url, py::object media_type, py::object proxy, py::object output) {
    co_yield py::str("处理中");

    py::tuple cmd = video_command(url, media_type, proxy, output);
    py::object argv = cmd[0], tools = cmd[1];

    bool done = false;
    try {
        py::object asyncio = import("asyncio");
        py::object subprocess = import("subprocess");
        py::dict kw;
        if (py::len(tools) > 0) kw["cwd"] = tools;
        kw["stdout"] = subprocess.attr("PIPE");
        kw["stderr"] = subprocess.attr("PIPE");
        // no console window for the child (the flag exists where consoles do)
        py::object no_window = py::getattr(subprocess, "CREATE_NO_WINDOW", py::none());
        if (!no_window.is_none()) kw["creationflags"] = no_window;
        py::object proc =
            co_await await(asyncio.attr("create_subprocess_exec")(*py::tuple(argv), **kw));
        auto errors = std::make_shared<std::string>();
        py::object out_task = start_task(drain(proc, proc.attr("stdout"), nullptr));
        py::object err_task = start_task(drain(proc, proc.attr("stderr"), errors));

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
            done = true;
        } else {
            py::object text = py::bytes(*errors).attr("decode")("utf-8");
            log("error", "执行出错: " + utf8(text));
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // closing or cancelling the generator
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
}

}  // namespace toolcells
