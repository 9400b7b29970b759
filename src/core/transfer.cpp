// Transfers of a web answer's body: the pause they may take, and the body decoded as its
// Content-Encoding names it (Python's zlib decompression objects: `eof` says a stream
// reached its end, and gzip's trailer, its CRC and size, is checked there).
#include "vcore/transfer.hpp"

#include "vcore/netfail.hpp"
#include "vcore/runtime.hpp"
#include "vcore/text.hpp"

namespace vcore {

namespace {

// The most decoded bytes one step of a stream hands on.
constexpr Py_ssize_t kDecodedStep = 1 << 20;
constexpr int kGzip = 0, kDeflate = 1;
constexpr int kMaxWbits = 15;

// Whether the first two bytes of a deflate body are zlib's header (RFC 1950): method 8, a
// window of at most 32 KiB, and the check that makes the pair a multiple of 31.
bool zlib_header(const py::bytes& head) {
    const std::string b = head;
    const unsigned c0 = static_cast<unsigned char>(b[0]), c1 = static_cast<unsigned char>(b[1]);
    return (c0 & 0x0f) == 8 && (c0 >> 4) <= 7 && ((c0 << 8) | c1) % 31 == 0;
}

}  // namespace

double transfer_pause_seconds() {
    double seconds = 0;
    if (decimal_text(import("os").attr("environ").attr("get")("VANTOR_DOWNLOAD_TIMEOUT"), seconds) && seconds > 0)
        return seconds;
    return 60;
}

BodyDecoder::BodyDecoder(py::handle coding, py::handle url, const char* what)
    : url_(py::reinterpret_borrow<py::object>(url)), what_(what) {
    if (coding.is_none()) return;
    py::str header = text_of(coding);
    py::list names = header.attr("lower")().attr("split")(",");
    std::vector<Stage> applied;
    for (py::handle item : names) {
        py::object name = item.attr("strip")();
        if (blank_text(name) || name.equal(py::str("identity"))) continue;
        int kind;
        if (name.equal(py::str("gzip")) || name.equal(py::str("x-gzip")))
            kind = kGzip;
        else if (name.equal(py::str("deflate")))
            kind = kDeflate;
        else
            raise_reason(PyExc_ValueError,
                         "服务器 {} 发来的{}是用 {} 压缩的（Content-Encoding: {}），这里只能解开 gzip 和 deflate："
                         "请在浏览器中打开这个网址下载，或向{}的提供者要一个不压缩的地址",
                         {server_of_address(url, true), py::str(what), name, header, py::str(what)});
        applied.push_back(Stage{name.cast<std::string>(), kind, py::object(), py::bytes(""), false});
    }
    stages_.assign(applied.rbegin(), applied.rend());
}

void BodyDecoder::start(Stage& s, int wbits) {
    s.inflater = import("zlib").attr("decompressobj")(wbits);
    s.ended = false;
}

void BodyDecoder::damaged(py::error_already_set& e, const Stage& s) {
    faulted_ = true;
    py::str said = error_message(e.value());
    const bool check = PySequence_Contains(said.ptr(), py::str("check").ptr()) == 1 &&
                       PySequence_Contains(said.ptr(), py::str("header").ptr()) != 1;
    const char* pattern = check ? "服务器 {} 发来的压缩数据（{}）校验和对不上，数据已损坏，{}不能用：请稍后再试；"
                                  "总是这样时请告诉网站的管理员"
                                : "服务器 {} 发来的数据不是有效的 {} 压缩数据，数据已损坏，{}不能用：请稍后再试；"
                                  "总是这样时请告诉网站的管理员";
    raise_from_text(e, PyExc_ValueError,
                    reason_text(pattern, {server_of_address(url_, true), py::str(s.name), py::str(what_)}));
}

void BodyDecoder::run(size_t i, py::object data, const Sink& sink) {
    if (i == stages_.size()) {
        if (PyBytes_GET_SIZE(data.ptr()) > 0) sink(py::reinterpret_borrow<py::bytes>(data));
        return;
    }
    Stage& s = stages_[i];
    if (PyBytes_GET_SIZE(data.ptr()) == 0) return;
    if (!s.inflater) {
        if (s.kind == kGzip) {
            start(s, 16 + kMaxWbits);
        } else {  // deflate: its form is told by its first two bytes
            s.head = py::bytes(s.head + data);
            if (py::len(s.head) < 2) return;
            start(s, zlib_header(s.head) ? kMaxWbits : -kMaxWbits);
            data = s.head;
            s.head = py::bytes("");
        }
    } else if (s.ended) {
        if (s.kind != kGzip) return;  // what follows a deflate stream's end is no part of it
        start(s, 16 + kMaxWbits);      // the next member of a gzip body
    }
    try {
        py::object out = s.inflater.attr("decompress")(data, kDecodedStep);
        for (;;) {
            run(i + 1, out, sink);
            if (s.inflater.attr("eof").cast<bool>()) {
                s.ended = true;
                py::object rest = s.inflater.attr("unused_data");
                if (s.kind != kGzip || PyBytes_GET_SIZE(rest.ptr()) == 0) break;
                start(s, 16 + kMaxWbits);
                out = s.inflater.attr("decompress")(rest, kDecodedStep);
                continue;
            }
            py::object tail = s.inflater.attr("unconsumed_tail");
            // a step that filled its whole share may have more waiting inside the stream
            if (PyBytes_GET_SIZE(tail.ptr()) == 0 && PyBytes_GET_SIZE(out.ptr()) < kDecodedStep) break;
            out = s.inflater.attr("decompress")(tail, kDecodedStep);
        }
    } catch (py::error_already_set& e) {
        if (faulted_ || !e.matches(import("zlib").attr("error"))) throw;
        damaged(e, s);
    }
}

void BodyDecoder::feed(py::handle piece, const Sink& sink) {
    received_ += static_cast<long long>(PyBytes_GET_SIZE(piece.ptr()));
    if (stages_.empty()) {
        if (PyBytes_GET_SIZE(piece.ptr()) > 0) sink(py::reinterpret_borrow<py::bytes>(piece));
        return;
    }
    run(0, py::reinterpret_borrow<py::object>(piece), sink);
}

void BodyDecoder::finish() {
    // a stream that began and did not reach its end was cut (a body of no bytes at all is
    // an empty one)
    for (const Stage& s : stages_) {
        const bool begun = s.inflater || py::len(s.head) > 0;
        if (!begun || s.ended) continue;
        faulted_ = true;
        raise_reason(PyExc_ConnectionError,
                     "服务器 {} 发来的压缩数据（{}）没有到结尾就断了，{}没有收全（收到 {} 字节）：请稍后再试，或检查网络",
                     {server_of_address(url_, true), py::str(s.name), py::str(what_), py::int_(received_)});
    }
}

py::bytes decoded_part(py::handle coding, py::handle raw, py::handle url, long long most) {
    struct Enough {};
    py::list out;
    long long got = 0;
    try {
        BodyDecoder decoder(coding, url, "");
        decoder.feed(raw, [&](const py::bytes& data) {
            out.append(data);
            got += static_cast<long long>(PyBytes_GET_SIZE(data.ptr()));
            if (got >= most) throw Enough{};
        });
    } catch (Enough&) {
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    py::bytes whole = py::bytes("").attr("join")(out);
    return PyBytes_GET_SIZE(whole.ptr()) > most ? py::bytes(whole[py::slice(0, most, 1)]) : whole;
}

}  // namespace vcore
