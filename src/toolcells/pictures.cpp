// Pictures for a cell: a QR code of a text (optionally over a background picture) and a
// picture fetched from a web address. Both run on the thread that evaluates the formula.
#include <string>
#include <string_view>

#include "toolcells.hpp"
#include "vcore/said.hpp"
#include "vcore/transfer.hpp"

namespace toolcells {
namespace {

using namespace vcore;

const char* const kNoWords = "请输入要生成二维码的内容";

// Removes a folder and everything in it; a failure to remove leaves it (never raises).
void remove_folder(py::handle folder) {
    try {
        py::dict kw;
        kw["ignore_errors"] = true;
        import("shutil").attr("rmtree")(folder, **kw);
    } catch (py::error_already_set&) {
    }
}

// The most characters a QR code holds at the highest error correction (level H, version
// 40), by the kind of characters it is made of: digits only, the upper-case letters,
// digits and ` $%*+-./:`, or any bytes. The code's maker takes one fewer.
constexpr long long kQrDigits = 3057, kQrAlphanumeric = 1852, kQrBytes = 1273;

// ValueError for a text whose code form (`encoded`, percent-encoded UTF-8) is more than a
// QR code holds: the sizes, and that a Chinese character takes 9 of them.
void check_qr_capacity(const py::object& encoded) {
    const std::string code = encoded.cast<std::string>();
    bool digits = true, alphanumeric = true;
    for (char c : code) {
        if (c < '0' || c > '9') digits = false;
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || std::string_view(" $%*+-./:").find(c) != std::string_view::npos))
            alphanumeric = false;
    }
    const long long most = (digits ? kQrDigits : alphanumeric ? kQrAlphanumeric : kQrBytes) - 1;
    const long long length = static_cast<long long>(code.size());
    if (length <= most) return;
    raise_reason(PyExc_ValueError,
                 "二维码的内容太长：写进二维码时它有 {} 个字符（一个汉字或全角符号占 9 个，空格和大部分英文符号占 3 个），"
                 "这样的内容一个二维码最多放 {} 个：请缩短内容（全是汉字时最多约 {} 个），或把长内容放在网页上，二维码只放网址",
                 {py::int_(length), py::int_(most), py::int_((kQrAlphanumeric - 1) / 9)});
}

py::object qrcode(Args& a) {
    py::object words = a[0], picture = a[1], colorized = a[2];
    int has_words = PyObject_IsTrue(words.ptr());
    if (has_words < 0) throw py::error_already_set();
    if (!has_words) return py::str(kNoWords);
    // The QR library takes only a small character set: the code holds the text
    // percent-encoded (UTF-8), with the characters of a web address's structure kept.
    py::dict qkw;
    qkw["safe"] = ":/?=&";
    py::object encoded;
    try {
        encoded = import_from("urllib.parse", "quote")(words, **qkw);
    } catch (py::error_already_set& e) {
        // a lone surrogate (half of a character) has no UTF-8 form
        if (!e.matches(PyExc_UnicodeEncodeError)) throw;
        raise(PyExc_ValueError, "二维码内容含有无法编码的字符");
    }
    check_qr_capacity(encoded);

    py::object tempfile = import("tempfile");
    py::object folder = tempfile.attr("mkdtemp")();
    try {
        py::dict tkw;
        tkw["suffix"] = ".png";
        tkw["delete"] = false;
        tkw["dir"] = folder;
        py::object tmp = tempfile.attr("NamedTemporaryFile")(**tkw);
        py::object name = tmp.attr("name");
        tmp.attr("close")();

        py::object background = py::none();
        int has_picture = PyObject_IsTrue(picture.ptr());
        if (has_picture < 0) throw py::error_already_set();
        if (has_picture) {
            // a path copied from Explorer can start with an invisible left-to-right mark
            background = py::str(picture).attr("replace")(py::str("\u202a"), py::str(""));
        }
        py::dict kw;
        kw["words"] = encoded;
        kw["version"] = 1;
        kw["level"] = "H";
        kw["picture"] = background;
        kw["colorized"] = colorized;
        kw["contrast"] = 1.0;
        kw["brightness"] = 1.0;
        kw["save_name"] = name;
        kw["save_dir"] = folder;
        py::object result = import_from("amzqr", "amzqr").attr("run")(**kw);
        if (py::len(result) != 3) raise(PyExc_ValueError, "二维码生成结果不完整");

        py::object path = import("os").attr("path").attr("join")(folder, name);
        py::object img = import_from("PIL", "Image").attr("open")(path);
        // Read the pixels now: the folder goes away before the picture is used.
        img.attr("load")();
        remove_folder(folder);
        return img;
    } catch (...) {
        remove_folder(folder);
        throw;
    }
}

const char* const kImageAddress = "图片的网址";

// The part of an answer's body whose words a reason quotes.
constexpr Py_ssize_t kQuotedBytes = 65536;
// The most bytes a picture for a cell may have (decoded), and the piece read at a time.
// A transfer takes as long as it needs while data keeps coming (transfer.hpp).
constexpr long long kPictureBytes = 64LL << 20;
constexpr long long kPiece = 65536;

bool starts_with(const py::object& text, const char* lead) { return text.attr("startswith")(lead).cast<bool>(); }
bool holds(const py::object& text, const char* word) { return PySequence_Contains(text.ptr(), py::str(word).ptr()) == 1; }

// ValueError for an answer that is no picture: what the server sent instead (its type,
// and the words of a page or a text), and what to fill in. A body labelled as a picture
// that is none is said so (its words when it is a page or a text).
[[noreturn]] void raise_no_picture(py::error_already_set& failed, py::handle url, const py::object& headers,
                                   const py::object& body, const Secrets& secrets) {
    py::object type = headers.attr("get")("content-type");
    py::object host = server_of_address(url, true);
    py::object lower = is_str(type) ? py::object(type.attr("lower")().attr("strip")()) : py::object(py::str(""));
    py::object head = py::reinterpret_borrow<py::object>(body)[py::slice(0, kQuotedBytes, 1)];
    const bool labelled_picture = starts_with(lower, "image/");
    py::object lead = head.attr("lstrip")()[py::slice(0, 1, 1)];
    const bool text_like = lead.equal(py::bytes("<")) || lead.equal(py::bytes("{")) || lead.equal(py::bytes("["));
    const bool wordy = py::len(head) > 0 && (starts_with(lower, "text/") || holds(lower, "json") ||
                                             holds(lower, "xml") || (labelled_picture && text_like));
    // a page labelled as a picture is read as the page it is
    py::object read_as = labelled_picture ? py::object(py::str("text/html")) : type;
    py::str words = wordy ? body_words(head, read_as, 200, secrets) : py::str("");
    const char* todo = "请填写图片本身的网址，可在浏览器中右键点图片，选“复制图片地址”";
    if (labelled_picture) {
        py::str what = !blank_text(words) ? reason_text("它其实是文字，上面写着：{}", {words})
                                          : py::str("从中读不出图片（它不全、已损坏，或是不认识的图片格式）");
        raise_from_text(failed, PyExc_ValueError,
                        reason_text("{}给出的不是能放进单元格的图片（服务器 {} 把发来的内容标为 {} 类型，但{}）：{}",
                                    {py::str(kImageAddress), host, one_line(type, 60), what, py::str(todo)}));
    }
    py::str kind = is_str(type) && !blank_text(type) ? reason_text("{} 类型的内容", {one_line(type, 60)})
                                                    : py::str("不知道类型的内容");
    if (!blank_text(words)) kind = reason_text("{}，上面写着：{}", {kind, words});
    raise_from_text(failed, PyExc_ValueError,
                    reason_text("{}给出的不是图片（服务器 {} 发来的是 {}）：{}",
                                {py::str(kImageAddress), host, kind, py::str(todo)}));
}

// The body of a streamed answer, decoded as its Content-Encoding says, read piece by
// piece: at most kPictureBytes (a longer one is refused). A failure of the transfer is said
// by raise_unreachable; a body cut before its coding's end or damaged by the decoder.
py::object read_picture(const py::object& response, py::handle url) {
    py::object headers = response.attr("headers");
    py::object read1 = response.attr("raw").attr("read1");
    BodyDecoder decoder(headers.attr("get")("content-encoding"), url, "图片");
    // the size announced, when it is the size of what is read
    long long total = 0;
    double announced = 0;
    if (!decoder.encoded() && decimal_text(headers.attr("get")("content-length"), announced) && announced > 0)
        total = static_cast<long long>(announced);
    py::list pieces;
    long long got = 0;
    auto keep = [&](const py::bytes& data) {
        pieces.append(data);
        got += static_cast<long long>(PyBytes_GET_SIZE(data.ptr()));
        if (got > kPictureBytes)
            raise_reason(PyExc_ValueError,
                         "服务器 {} 发来的内容超过了 {} MB，不像是放进单元格的一张图片：请填写图片本身的网址，"
                         "或换一张小一些的图片",
                         {server_of_address(url, true), py::int_(kPictureBytes >> 20)});
    };
    for (;;) {
        py::object piece;
        try {
            piece = read1(kPiece, py::arg("decode_content") = false);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            raise_unreachable(e, kImageAddress, url, got, total);
            throw;
        }
        if (PyBytes_GET_SIZE(piece.ptr()) == 0) break;
        decoder.feed(piece, keep);
    }
    decoder.finish();
    return py::bytes("").attr("join")(pieces);
}

// The beginning of a refusal's body, decoded as far as it goes, for its words.
py::object refusal_body(const py::object& response, py::handle url) {
    py::object read1 = response.attr("raw").attr("read1");
    py::list pieces;
    Py_ssize_t got = 0;
    while (got < kQuotedBytes) {
        py::object piece;
        try {
            piece = read1(kQuotedBytes - got, py::arg("decode_content") = false);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            raise_unreachable(e, kImageAddress, url);
            throw;
        }
        if (PyBytes_GET_SIZE(piece.ptr()) == 0) break;
        pieces.append(piece);
        got += PyBytes_GET_SIZE(piece.ptr());
    }
    return decoded_part(response.attr("headers").attr("get")("content-encoding"), py::bytes("").attr("join")(pieces),
                        url, kQuotedBytes);
}

// The picture of the bytes, opened (its pixels are read when it is first used). A picture
// of more pixels than the picture library decodes safely is refused with its size; one
// near that bound opens without the library's warning on the console.
py::object open_picture(const py::object& body) {
    py::object image = import_from("PIL", "Image");
    py::object stream = import_from("io", "BytesIO")(body);
    py::object warnings = import("warnings");
    py::object guard = warnings.attr("catch_warnings")();
    guard.attr("__enter__")();
    py::object picture;
    try {
        warnings.attr("simplefilter")("ignore", image.attr("DecompressionBombWarning"));
        picture = image.attr("open")(stream);
    } catch (py::error_already_set& e) {
        guard.attr("__exit__")(py::none(), py::none(), py::none());
        if (!e.matches(image.attr("DecompressionBombError"))) throw;
        // "Image size (400000000 pixels) exceeds limit of 178956970 pixels, …"
        py::list numbers = import("re").attr("findall")(R"(\d+)", text_of(e.value()));
        py::object pixels = py::len(numbers) >= 2 ? py::object(numbers[0]) : py::object(py::str("很多"));
        py::object most = py::len(numbers) >= 2 ? py::object(numbers[1]) : py::object(py::str("允许的"));
        raise_from_text(e, PyExc_ValueError,
                        reason_text("图片太大：它有 {} 个像素，超过了能安全读入的 {} 个像素：请换一张小一些的图片，"
                                    "或先把图片缩小再放到网上",
                                    {pixels, most}));
    }
    guard.attr("__exit__")(py::none(), py::none(), py::none());
    return picture;
}

// Closes a streamed answer on every way out.
struct Answer {
    py::object response;
    ~Answer() {
        if (!response) return;
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        try {
            response.attr("close")();
        } catch (py::error_already_set&) {
        }
        PyErr_Restore(type, value, tb);
    }
};

py::object az_image(Args& a) {
    py::object url = trimmed_address(a[0]);
    require_address(url, kImageAddress);
    // the connection and the first answer, and then each next piece, waited for as every
    // transfer waits; the body is decoded here (read_picture)
    const double pause = transfer_pause_seconds();
    py::dict kw;
    kw["timeout"] = py::make_tuple(pause, pause);
    kw["stream"] = true;
    py::dict asked;
    asked["Accept-Encoding"] = kAcceptedCodings;
    kw["headers"] = asked;
    Answer answer;
    try {
        answer.response = import("requests").attr("get")(url, **kw);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        raise_unreachable(e, kImageAddress, url);
        throw;
    }
    py::object response = answer.response;
    py::object reached = py::str(response.attr("url"));
    py::object status = response.attr("status_code");
    if (!status.equal(py::int_(200)))
        raise_refused(PyExc_Exception, kImageAddress, url, status, response.attr("headers"),
                      refusal_body(response, url), reached);
    py::object body = read_picture(response, url);
    try {
        return open_picture(body);
    } catch (py::error_already_set& e) {
        if (!e.matches(import_from("PIL", "UnidentifiedImageError"))) throw;
        Secrets secrets = address_secrets(url, true);
        for (py::object& s : address_secrets(reached, true)) secrets.push_back(std::move(s));
        raise_no_picture(e, url, response.attr("headers"), body, secrets);
    }
}

}  // namespace

void register_pictures(py::module_& m) {
    def(m,
        function_spec("qrcode",
                      {arg("words", py::str("hello")), arg("picture", py::none()), arg("colorized", py::bool_(true))},
                      "生成二维码"),
        qrcode);
    def(m,
        function_spec("azImage",
                      {arg("url"), arg("mode", py::int_(1)), arg("height", py::none()), arg("width", py::none())}),
        az_image);
}

}  // namespace toolcells
