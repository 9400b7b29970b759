// File download: one HTTP GET streamed into a file by a task of its own, while the
// cell shows how far it has come, once a second, and the final value once it is over. The body is written beside the target
// and replaces it only when the transfer is complete.
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "toolcells.hpp"
#include "vcore/said.hpp"
#include "vcore/transfer.hpp"

namespace toolcells {
namespace {

using namespace vcore;

constexpr int kChunk = 16384;

// Shared by the transfer task and the progress texts; both run on the loop's thread.
struct Transfer {
    long long total = 0;     // announced size (Content-Length), 0 when not announced
    long long progress = 0;  // bytes written so far
    std::unique_ptr<BodyDecoder> decoder;  // the body as it came, decoded
};

// "已下载 <progress>/<total> bytes (<percent with two decimals>%)"; "已下载 <progress> bytes"
// when the size is not known (not announced, or announced for the encoded body only).
py::str progress_text(const Transfer& t) {
    char buf[128];
    if (t.total == 0) {
        std::snprintf(buf, sizeof buf, "已下载 %lld bytes", t.progress);
        return py::str(buf);
    }
    const double percent = fixed_round(static_cast<double>(t.progress) / static_cast<double>(t.total) * 100.0, 2);
    std::snprintf(buf, sizeof buf, "已下载 %lld/%lld bytes (%.2f%%)", t.progress, t.total, percent);
    return py::str(buf);
}

// The transfer: chunk after chunk of the body, decoded, into the file; whole only when
// the body's own end came and its coding's streams ended there.
AsyncGen real_download(py::object content, py::object file, std::shared_ptr<Transfer> t) {
    py::object next = content.attr("iter_chunked")(kChunk).attr("__anext__");
    py::object write = file.attr("write");
    auto keep = [&write, &t](const py::bytes& data) {
        write(data);
        t->progress += static_cast<long long>(PyBytes_GET_SIZE(data.ptr()));
    };
    for (;;) {
        py::object chunk;
        try {
            chunk = co_await await(next());
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_StopAsyncIteration)) throw;
            break;
        }
        t->decoder->feed(chunk, keep);
    }
    t->decoder->finish();
    co_yield py::none();
}

// The file the body is written into: a new name beside `full_path` (same folder, so the
// finished file replaces the target in one step), created only for this download.
py::object partial_name(const py::object& full_path) {
    py::object os = import("os");
    py::object path = os.attr("path");
    py::object folder = path.attr("dirname")(path.attr("abspath")(full_path));
    py::object base = path.attr("basename")(full_path);
    py::object token = import("secrets").attr("token_hex")(6);
    return path.attr("join")(folder, py::str(".") + py::str(base) + py::str(".") + py::str(token) + py::str(".part"));
}

// The partial file of one download: closed and removed unless the finished transfer
// took the target's place (`kept`), also when the generator is dropped unfinished.
struct Partial {
    py::object file, path;
    void discard() {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        if (file) {
            try {
                file.attr("close")();
            } catch (py::error_already_set&) {
            }
            file = py::object();
        }
        if (path) {
            try {
                import("os").attr("unlink")(path);
            } catch (py::error_already_set&) {
            }
            path = py::object();
        }
        PyErr_Restore(type, value, tb);
    }
    void kept() {
        file = py::object();
        path = py::object();
    }
    ~Partial() { discard(); }
};

const char* const kAddress = "下载的网址";

// The error of a file step (opening the target, writing the body, putting the file in
// place) said with the file's path, the cause and what to do; the same kind of OSError.
[[noreturn]] void raise_file_failure(py::error_already_set& failed, py::handle path) {
    py::object e = failed.value();
    PyObject* kind = reinterpret_cast<PyObject*>(Py_TYPE(e.ptr()));
    if (Py_TYPE(e.ptr())->tp_flags & Py_TPFLAGS_HEAPTYPE) kind = PyExc_OSError;
    raise_from_text(failed, kind,
                    reason_text("无法把下载的文件写入 {}（{}）：{}",
                                {path, file_error_words(e), py::str(file_error_advice(e))}));
}

// The part of a refusal's body read for its words.
constexpr Py_ssize_t kRefusalBytes = 65536;

// A step of the client's trace: the request goes no further for a cell asked to stop (a
// wait inside the client may give the cancellation up, as the connection it waited for is
// made at that moment).
AsyncGen still_wanted() {
    stop_if_cancelled();
    co_yield py::none();
}

// The client's trace: looked at as the request starts and once its connection is made.
py::object stop_trace(py::handle aiohttp) {
    py::object trace = aiohttp.attr("TraceConfig")();
    py::cpp_function step([](py::args) { return coroutine(still_wanted()); });
    trace.attr("on_request_start").attr("append")(step);
    trace.attr("on_connection_create_end").attr("append")(step);
    trace.attr("on_connection_reuseconn").attr("append")(step);
    return trace;
}

AsyncGen download_gen(py::object written, py::object target) {
    // a blank address or file name would fetch nothing or write a file named by blanks
    py::object url = trimmed_address(written);
    require_address(url, kAddress);
    if (blank_text(target))
        raise(PyExc_ValueError, "下载后的文件名是空的：请填写保存文件的名字或完整路径，例如 年度报告.pdf");
    auto t = std::make_shared<Transfer>();
    py::object os = import("os");
    py::object aiohttp = import("aiohttp");
    py::dict limits;
    limits["total"] = py::none();
    // a connection, and then each next piece of the answer, waited for as every transfer
    // waits; the whole may take as long as it needs while data keeps coming
    limits["sock_connect"] = transfer_pause_seconds();
    limits["sock_read"] = transfer_pause_seconds();
    py::dict session_kw;
    session_kw["timeout"] = aiohttp.attr("ClientTimeout")(**limits);
    py::list traces;
    traces.append(stop_trace(aiohttp));
    session_kw["trace_configs"] = traces;
    // the body is decoded here, where a stream cut before its end or failing its check is
    // told from a whole one
    session_kw["auto_decompress"] = false;
    py::dict asked;
    asked["Accept-Encoding"] = kAcceptedCodings;
    session_kw["headers"] = asked;
    py::object session = aiohttp.attr("ClientSession")(**session_kw);
    py::object response, task;
    Partial partial;
    std::exception_ptr failure;
    try {
        try {
            response = co_await await(session.attr("get")(url));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            raise_unreachable(e, kAddress, url);
            throw;
        }
        py::object status = response.attr("status");
        if (!status.equal(py::int_(200))) {
            // the server's own words: the beginning of its answer's body, as far as it comes
            py::object body = py::none();
            try {
                body = co_await await(response.attr("content").attr("read")(kRefusalBytes));
                body = decoded_part(response.attr("headers").attr("get")("content-encoding"), body, url,
                                    kRefusalBytes);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
            raise_refused(PyExc_Exception, kAddress, url, status, response.attr("headers"), body,
                          py::str(response.attr("url")));
        }
        py::object size = response.attr("headers").attr("get")("content-length", 0);
        PyObject* number = PyNumber_Long(size.ptr());
        if (!number) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError))
                throw py::error_already_set();
            PyErr_Clear();
        }
        py::object total = number ? py::reinterpret_steal<py::object>(number) : py::object(py::none());
        int overflow = 0;
        t->total = total.is_none() ? -1 : PyLong_AsLongLongAndOverflow(total.ptr(), &overflow);
        if (overflow || t->total < 0)
            raise_reason(PyExc_ValueError, "服务器 {} 说的文件大小（Content-Length: {}）不是一个字节数：请稍后再试，"
                                           "或在浏览器中打开{}下载",
                         {server_of_address(url, true), short_repr(size), py::str(kAddress)});
        t->decoder = std::make_unique<BodyDecoder>(response.attr("headers").attr("get")("content-encoding"), url,
                                                   "文件");
        // the size of an encoded body is not the size of the file: the count shows alone, and
        // a body cut short is told by the client (fewer encoded bytes than announced) or by
        // its coding's stream
        if (t->decoder->encoded()) t->total = 0;

        // The body goes into a file of its own beside the target; the target is replaced
        // only by a complete transfer, so a broken one leaves the old file as it was.
        // A link is followed (the file it names is replaced); an existing file must be
        // writable, as opening it for writing would require, and keeps its permissions.
        py::object builtins_open = import("builtins").attr("open");
        py::object full_path = target;
        try {
            if (os.attr("path").attr("islink")(target).cast<bool>()) full_path = os.attr("path").attr("realpath")(target);
            const bool existing = os.attr("path").attr("exists")(full_path).cast<bool>();
            if (existing) builtins_open(full_path, "r+b").attr("close")();  // a folder or a read-only file fails here
            py::object name = partial_name(full_path);
            partial.file = builtins_open(name, "xb");
            partial.path = name;
            if (existing) import("shutil").attr("copymode")(full_path, name);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            raise_file_failure(e, full_path);
        }
        task = start_task(real_download(response.attr("content"), partial.file, t));

        // One text a second, until the count reaches the announced size or the
        // transfer is over (no size announced, a short body, a failure). The wait for
        // the next text ends early when the transfer does: its last count, and then the
        // final value, show as soon as the file is complete, not at the next second.
        py::object wait = import("asyncio").attr("wait");
        py::list watched;
        watched.append(task);
        for (;;) {
            if (!task.attr("done")().cast<bool>()) co_await await(wait(watched, py::arg("timeout") = 1.0));
            co_yield progress_text(*t);
            if ((t->total != 0 && t->progress >= t->total) || task.attr("done")().cast<bool>()) break;
        }
        try {
            co_await await(task);  // the transfer's error is raised here
            partial.file.attr("close")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            if (t->decoder->faulted()) throw;  // a body cut before its coding's end, or damaged
            // a write that failed (a full disk), else the transfer (a cut, a stall)
            if (e.matches(PyExc_OSError) && !is_a(e.value(), "aiohttp", "ClientError")) raise_file_failure(e, full_path);
            raise_unreachable(e, kAddress, url, t->progress, t->total);
            throw;
        }
        if (t->total > 0 && t->progress < t->total) raise_cut_short(url, t->progress, t->total);
        try {
            os.attr("replace")(partial.path, full_path);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            raise_file_failure(e, full_path);
        }
        partial.kept();
        co_yield py::str("下载完毕");
    } catch (...) {
        failure = std::current_exception();
    }
    // Closing early (or a failure) stops the transfer, closes the file and removes it,
    // and closes the response and the session.
    if (task && !task.attr("done")().cast<bool>()) task.attr("cancel")();
    partial.discard();
    if (response) {
        try {
            response.attr("close")();
        } catch (py::error_already_set&) {
        }
    }
    try {
        co_await await(session.attr("close")());
    } catch (py::error_already_set& e) {
        // a failing close does not hide what ended the download; a cancellation goes on
        if (!failure && !e.matches(PyExc_Exception)) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

void register_download(py::module_& m) {
    FuncSpec spec = function_spec("download_file", {typed("url", Check::Str), typed("full_path", Check::Str)});
    spec.kind = Kind::AsyncGenerator;
    def(m, spec, [](Args& a) { return wrap(download_gen(a[0], a[1])); });
    // _decoded_body(content_encoding, pieces, url=""): the body that came in `pieces` (a
    // list of bytes), decoded as a transfer decodes it, whole only when it is (for tests)
    def(m,
        function_spec("_decoded_body", {typed("content_encoding", Check::StrOrNone), typed("pieces", Check::List),
                                        arg("url", py::str(""), Check::Str)}),
        [](Args& a) -> py::object {
            BodyDecoder decoder(a[0], a[2], "文件");
            py::list out;
            auto keep = [&out](const py::bytes& data) { out.append(data); };
            const Py_ssize_t n = PyList_GET_SIZE(a[1].ptr());
            for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(a[1].ptr()); ++i) {
                py::object piece = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(a[1].ptr(), i));
                if (!PyBytes_Check(piece.ptr()))
                    raise_reason(PyExc_TypeError, "参数 pieces 的第 {} 项不是 bytes，而是 {}：请只给出收到的字节",
                                 {py::int_(i + 1), py::str(Py_TYPE(piece.ptr())->tp_name)});
                decoder.feed(piece, keep);
            }
            decoder.finish();
            return py::bytes("").attr("join")(out);
        });
}

}  // namespace toolcells
