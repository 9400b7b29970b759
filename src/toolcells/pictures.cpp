// Pictures for a cell: a QR code of a text (optionally over a background picture) and a
// picture fetched from a web address. Both run on the thread that evaluates the formula.
#include <string>

#include "toolcells.hpp"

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
    if (!status.equal(py::int_(200))) raise_refused(PyExc_Exception, kImageAddress, a[0], status);
    py::object stream = import_from("io", "BytesIO")(response.attr("content"));
    return import_from("PIL", "Image").attr("open")(stream);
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
