// Screenshot: copy the selection (or every shape of the sheet) as a picture, read it
// back from the clipboard and save it where the user says.
#include <ctime>
#include <string>

#include "workbook.hpp"

namespace py = pybind11;

namespace wb {

namespace {

// Counts how often c occurs in s; capture() uses it to count the '$' signs in the selection's
// address.
size_t count_char(const std::string& s, char c) {
    size_t n = 0;
    for (char x : s) n += x == c;
    return n;
}

// The clipboard, opened for the lifetime of the guard and closed on every path.
struct OpenClipboard {
    py::object cb;
    // open is true only between a successful OpenClipboard call and the first close, so the
    // clipboard is closed at most once; if the constructor throws, no destructor runs.
    bool open = false;
    explicit OpenClipboard(py::object clipboard) : cb(std::move(clipboard)) {
        cb.attr("OpenClipboard")();
        open = true;
    }
    // close() is for the normal path, where an error from CloseClipboard propagates, whereas the
    // destructor swallows it.
    void close() {
        if (open) {
            open = false;
            cb.attr("CloseClipboard")();
        }
    }
    ~OpenClipboard() {
        if (!open) return;
        open = false;
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);  // keep an error that is on its way out
        PyObject* r = PyObject_CallMethod(cb.ptr(), "CloseClipboard", nullptr);
        Py_XDECREF(r);
        // The pending error was set aside so the call runs with none set; a failing CloseClipboard
        // is cleared so it cannot replace the error being restored.
        if (!r) PyErr_Clear();
        PyErr_Restore(t, v, tb);
    }
};

std::string shapes_text(long long n) { return std::to_string(n); }

}  // namespace

py::object capture() {
    py::object clipboard = vcore::import("win32clipboard");
    py::object win32con = vcore::import("win32con");
    py::object win32ui = vcore::import("win32ui");
    py::object image = vcore::import("PIL.Image");
    py::object io = vcore::import("io");

    {
        // Emptying first means the read below sees only what the branches put on the clipboard, or
        // nothing.
        OpenClipboard cb(clipboard);
        clipboard.attr("EmptyClipboard")();
        cb.close();
    }

    py::object constants = g("constants");
    py::object xlo = g("xlo");
    py::object sel = app().attr("Selection");
    // The selection's kind is taken from the text of its Python type, which is searched below for
    // "Range", "DrawingObjects" or "ChartArea".
    std::string kind = vcore::utf8(py::str(py::object(py::type::of(sel))));
    auto sheet_shapes = [&]() -> py::object { return xlo.attr("active_worksheet")().attr("Shapes"); };
    auto copy_picture = [&](const py::object& what) {
        what.attr("CopyPicture")(constants.attr("xlScreen"), constants.attr("xlBitmap"));
    };

    bool is_range = kind.find("Range") != std::string::npos;
    // $A$1 has two '$' and $A$1:$C$5 has four, so dollars == 2 picks a single cell and more than 2
    // picks a multi-cell range.
    size_t dollars = is_range ? count_char(vcore::utf8(sel.attr("Address")), '$') : 0;
    if (is_range && dollars == 2) {
        py::object shapes = sheet_shapes();
        long long n = whole(shapes.attr("Count"));
        if (n == 0) {
            msgbox("没有发现本页有图形可截");
            return py::none();
        }
        py::list names;
        // Shapes is indexed from 1; all names are gathered so the whole set is selected at once
        // and copied as one picture.
        for (long long i = 1; i <= n; ++i) names.append(shapes(i).attr("Name"));
        shapes.attr("Range")(names).attr("Select")();
        // Selection is read again because selecting the shapes replaced it, while sel still refers
        // to the cell.
        copy_picture(app().attr("Selection"));
        msgbox("您没选择任务图表，因此截取整个sheet" + shapes_text(whole(sheet_shapes().attr("Count"))) + "个图表。");
    } else if (is_range && dollars > 2) {
        // A multi-cell range is copied with Copy, not CopyPicture.
        sel.attr("Copy")();
    } else if (kind.find("DrawingObjects") != std::string::npos) {
        copy_picture(sel);
        msgbox("您选取了" + std::to_string(whole(sel.attr("Count"))) + "个图表，开始截图");
    } else if (kind.find("ChartArea") != std::string::npos) {
        copy_picture(sel.attr("Parent"));
        msgbox("您选取一个图,正在开始截图");
    } else if (whole(sheet_shapes().attr("Count")) == 0) {
        msgbox("没有发现本页有图形可截");
    } else {
        msgbox("您选取的对象类型是" + kind + ",无法截图，请重新选择");
    }

    py::object data;
    {
        OpenClipboard cb(clipboard);
        py::object dib = clipboard.attr("CF_DIB"), emf = clipboard.attr("CF_ENHMETAFILE");
        // A failed truth test raises the pending Python error instead of being read as false.
        auto available = [&](const py::object& f) {
            py::object r = clipboard.attr("IsClipboardFormatAvailable")(f);
            int t = PyObject_IsTrue(r.ptr());
            if (t < 0) throw py::error_already_set();
            return t != 0;
        };
        // A bitmap is preferred, with an enhanced metafile as the fallback.
        if (available(dib)) {
            data = clipboard.attr("GetClipboardData")(dib);
        } else if (available(emf)) {
            data = clipboard.attr("GetClipboardData")(emf);
        } else {
            msgbox("剪贴板上没有图片。");
            return py::none();  // the guard closes the clipboard
        }
        // Closed explicitly before decoding so that a CloseClipboard error surfaces here.
        cb.close();
    }
    // PIL reads the clipboard data through an in-memory stream.
    py::object picture = image.attr("open")(io.attr("BytesIO")(data));

    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // The stamp has fourteen digits, from year down to second, which fits the 32-byte buffer and
    // gives a different suggested file name each second.
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    py::object dialog = win32ui.attr("CreateFileDialog")(1, ".png", vcore::str(std::string("excel截图") + stamp), 0,
                                                         "PNG files (*.png)|*.png|All Files (*.*)|*.*||");
    py::object result = dialog.attr("DoModal")();
    py::object ok = win32con.attr("IDOK");
    // Any dialog result other than IDOK, such as a cancel, returns without saving; a failed
    // comparison raises.
    int same = PyObject_RichCompareBool(result.ptr(), ok.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    if (!same) return py::none();
    py::object path = dialog.attr("GetPathName")();
    try {
        picture.attr("save")(path);
        msgbox("图片已保存到：" + vcore::utf8(path));
    } catch (py::error_already_set& e) {
        // Only an OSError from saving becomes a message; every other error propagates.
        if (!e.matches(PyExc_OSError)) throw;
        msgbox("无法保存图片到文件 '" + vcore::utf8(path) + "'。");
    }
    return py::none();
}

}  // namespace wb
