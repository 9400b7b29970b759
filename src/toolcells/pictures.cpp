// Pictures for a cell: a QR code of a text (optionally over a background picture) and a
// picture fetched from a web address. Both run on the thread that evaluates the formula.
#include <string>

#include "toolcells.hpp"
#include "vcore/said.hpp"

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

// ValueError for an answer that is no picture: what the server sent instead (its type,
// and the words of a page or a text), and what to fill in.
[[noreturn]] void raise_no_picture(py::error_already_set& failed, py::handle url, py::handle response) {
    py::object headers = response.attr("headers");
    py::object type = headers.attr("get")("content-type");
    py::object body = py::reinterpret_borrow<py::object>(response.attr("content"))[py::slice(0, kQuotedBytes, 1)];
    py::str kind = is_str(type) && !blank_text(type) ? reason_text("{} 类型的内容", {one_line(type, 60)})
                                                    : py::str("不知道类型的内容");
    py::object lower = is_str(type) ? py::object(type.attr("lower")()) : py::object(py::str(""));
    const bool wordy = py::len(body) > 0 && (lower.attr("startswith")("text/").cast<bool>() ||
                                             PySequence_Contains(lower.ptr(), py::str("json").ptr()) == 1 ||
                                             PySequence_Contains(lower.ptr(), py::str("xml").ptr()) == 1);
    py::str words = wordy ? body_words(body, type, 200, address_secrets(url, true)) : py::str("");
    if (!blank_text(words)) kind = reason_text("{}，上面写着：{}", {kind, words});
    raise_from_text(failed, PyExc_ValueError,
                    reason_text("{}给出的不是图片（服务器 {} 发来的是 {}）：请填写图片本身的网址，"
                                "可在浏览器中右键点图片，选“复制图片地址”",
                                {py::str(kImageAddress), server_of_address(url, true), kind}));
}

py::object az_image(Args& a) {
    require_address(a[0], kImageAddress);
    py::dict kw;
    kw["timeout"] = 2;
    py::object response;
    try {
        response = import("requests").attr("get")(a[0], **kw);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        raise_unreachable(e, kImageAddress, a[0]);
        throw;
    }
    py::object status = response.attr("status_code");
    if (!status.equal(py::int_(200)))
        raise_refused(PyExc_Exception, kImageAddress, a[0], status, response.attr("headers"),
                      py::reinterpret_borrow<py::object>(response.attr("content"))[py::slice(0, kQuotedBytes, 1)]);
    py::object stream = import_from("io", "BytesIO")(response.attr("content"));
    try {
        return import_from("PIL", "Image").attr("open")(stream);
    } catch (py::error_already_set& e) {
        if (!e.matches(import_from("PIL", "UnidentifiedImageError"))) throw;
        raise_no_picture(e, a[0], response);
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
