// The dialog window: construction and size, the help-link row, the OK/Cancel
// row, the progress row, centring and the modal event loop.
#include <algorithm>
#include <cmath>

#include "formkit.hpp"
#include "vcore/screen.hpp"

namespace formkit {
using namespace vcore;
using namespace pybind11::literals;

namespace {

long long whole(double v) { return static_cast<long long>(std::trunc(v)); }

void fit_window(py::handle self, bool centre);

py::object init(Args& a) {
    py::object self = a.self;
    py::object tk = G("tk");
    py::object ttk = G("ttk");

    // 1. a root window of its own
    py::object dialog = tk.attr("Tk")();
    self.attr("dialog") = dialog;
    // The window's interpreter is its own: when the window goes, every call still
    // scheduled on it (an insertion waiting, the progress bar's timer, a dropdown
    // closing) is cancelled, or it would fire in the next dialog's event loop and
    // report a missing command there.
    dialog.attr("bind")(
        "<Destroy>",
        callback("ChartDialogBase.__init__.<locals>.cancel_pending", {arg("event")},
                 [](Args& e) -> py::object {
                     py::object window = e[0].attr("widget");
                     if (!py::str(window).equal(py::str("."))) return py::none();  // a child widget going
                     // whatever closed it (取消, the close button, a finished step), a step
                     // still running asks this before it writes or schedules anything
                     window.attr("_window_closed") = py::bool_(true);
                     cancel_pending_calls(window);
                     return py::none();
                 }),
        "+");
    // A window left behind by a failed constructor would stay on screen and keep
    // every later dialog's event loop running: it goes with the error.
    try {
        dialog.attr("title")(a[1]);

        // 2. icon from <prefix>/share/vantorpy/logo.ico; an unreadable icon is skipped
        py::object path = G("Path")(G("sys").attr("prefix")).attr("joinpath")("share", "vantorpy", "logo.ico");
        try {
            dialog.attr("iconbitmap")(G("os").attr("fspath")(path));
        } catch (py::error_already_set& e) {
            if (!e.matches(tk.attr("TclError"))) throw;
        }

        // 3-9. size: the larger of 1.2 x the requested size and the screen share
        dialog.attr("update_idletasks")();
        long long min_w = whole(dialog.attr("winfo_reqwidth")().cast<double>() * 1.2);
        long long min_h = whole(dialog.attr("winfo_reqheight")().cast<double>() * 1.2);
        py::object screen_w = dialog.attr("winfo_screenwidth")();
        py::object screen_h = dialog.attr("winfo_screenheight")();
        // int(screen x ratio) with the runtime's own arithmetic: a ratio that is no
        // finite number is an error here rather than an undefined conversion.
        py::object want_w = py::int_(screen_w * a[2]);
        py::object want_h = py::int_(screen_h * a[3]);
        py::object builtins = vcore::import("builtins");
        py::object pmax = builtins.attr("max"), pmin = builtins.attr("min");
        py::object width = pmax(py::int_(min_w), pmin(want_w, screen_w));
        // never taller than the room left by a title bar and a taskbar
        py::object room = py::int_(usable_height(screen_h.cast<long long>()));
        py::object height = pmin(pmax(py::int_(min_h), pmin(want_h, screen_h)), room);
        dialog.attr("geometry")(py::str("{}x{}").format(width, height));
        dialog.attr("resizable")(true, true);

        // 10. the frame that holds every row
        py::object main_frame = ttk.attr("Frame")(dialog, "padding"_a = 20);
        main_frame.attr("pack")("fill"_a = "both", "expand"_a = true);
        self.attr("main_frame") = main_frame;

        // 11. tables and formula state
        self.attr("variables") = py::dict();
        self.attr("controls") = py::dict();
        self.attr("formula") = py::str("");
        self.attr("is_return_array") = py::bool_(false);
        // what center_window falls back to when rows are hidden again
        self.attr("_opening_size") = py::make_tuple(width, height);
    } catch (...) {
        try {
            dialog.attr("destroy")();
        } catch (py::error_already_set&) {
        }
        throw;
    }
    return py::none();
}

py::object add_utility_buttons(Args& a) {
    py::object self = a.self;
    py::object ttk = G("ttk");
    py::object utility_frame = ttk.attr("Frame")(self.attr("main_frame"));
    utility_frame.attr("pack")("fill"_a = "x", "pady"_a = py::make_tuple(0, 10));

    py::object help_link = ttk.attr("Label")(utility_frame, "text"_a = a[1], "foreground"_a = "blue",
                                             "cursor"_a = "hand2");
    help_link.attr("pack")("side"_a = "right", "padx"_a = py::make_tuple(0, 10));
    py::object url = a[2];
    help_link.attr("bind")(
        "<Button-1>",
        callback("ChartDialogBase.add_utility_buttons.<locals>.<lambda>", {arg("e")}, [url](Args&) -> py::object {
            G("webbrowser").attr("open")(url);
            return py::none();
        }));

    py::object example_btn = ttk.attr("Button")(utility_frame, "text"_a = a[3], "command"_a = a[4]);
    example_btn.attr("pack")("side"_a = "right");
    return py::none();
}

py::object make_buttons(Args& a) {
    py::object self = a.self;
    py::object ttk = G("ttk");
    py::object main_frame = self.attr("main_frame");
    py::object button_frame = ttk.attr("Frame")(main_frame);
    // Packed ahead of the rows built so far: the packer gives the bottom row its
    // room first, so OK and Cancel stay visible when the rows need more height
    // than the window has. The rows still stand above it in build order.
    py::list packed = main_frame.attr("pack_slaves")();
    py::dict opts = kw("fill", "x", "side", "bottom", "pady", py::make_tuple(20, 0));
    if (py::len(packed) > 0) opts["before"] = packed[0];
    button_frame.attr("pack")(**opts);

    py::object ok = ttk.attr("Button")(button_frame, "text"_a = "确定", "command"_a = a[1]);
    ok.attr("pack")("side"_a = "right", "padx"_a = 5);
    self.attr("_ok_button") = ok;

    py::object dialog = self.attr("dialog");
    py::object on_cancel =
        callback("ChartDialogBase.make_buttons.<locals>.on_cancel", {}, [dialog](Args&) -> py::object {
            dialog.attr("destroy")();
            return py::none();
        });
    py::object cancel = ttk.attr("Button")(button_frame, "text"_a = "取消", "command"_a = on_cancel);
    cancel.attr("pack")("side"_a = "right", "padx"_a = 5);
    // Escape anywhere in the window is 取消 (an open list or message box takes it first)
    dialog.attr("bind")("<Escape>", callback("ChartDialogBase.make_buttons.<locals>.<lambda>", {arg("event")},
                                             [on_cancel](Args&) { return on_cancel(); }));
    // the progress row is drawn in the gap kept above this row
    self.attr("_button_row") = button_frame;
    return py::none();
}

// The progress row's label and bar, in a frame of `parent`, the bar `length` wide (or
// none when `length` is 0, the label left out when `label` is false).
py::object progress_row(py::handle self, py::handle parent, py::handle message, bool label, long long length) {
    py::object ttk = G("ttk");
    py::object frame = ttk.attr("Frame")(parent);
    self.attr("progress_frame") = frame;
    py::object text = ttk.attr("Label")(frame, "text"_a = message);
    if (label) text.attr("pack")("side"_a = "left", "padx"_a = 5);
    self.attr("progress_label") = text;
    py::object bar = ttk.attr("Progressbar")(frame, "mode"_a = "indeterminate", "length"_a = std::max(length, 1LL));
    if (length > 0) bar.attr("pack")("side"_a = "left", "padx"_a = 5);
    self.attr("progress_bar") = bar;
    bar.attr("start")(10);
    return frame;
}

bool widget_alive(py::handle w) {
    if (w.is_none()) return false;
    try {
        return w.attr("winfo_exists")().cast<bool>();
    } catch (py::error_already_set& e) {
        if (!e.matches(G("tk").attr("TclError"))) throw;
        return false;
    }
}

void remove_progress(py::handle self) {
    py::object frame = py::getattr(self, "progress_frame", py::none());
    py::object bar = py::getattr(self, "progress_bar", py::none());
    if (frame.is_none() || bar.is_none()) return;  // no progress row was ever shown
    try {
        bar.attr("stop")();
        frame.attr("destroy")();
    } catch (py::error_already_set& e) {
        // the row (or the whole window) is already gone
        if (!e.matches(G("tk").attr("TclError"))) throw;
    }
}

// The progress row goes in the gap kept above the OK/Cancel row, placed there rather than
// packed: no row moves and the window keeps its size, so 取消 stays under the pointer that
// aims at it while the insertion waits. The label and a bar of up to 200 px are drawn as
// far as the window's width allows (the bar alone in a narrow window). A window without
// that row gets a row of its own below the others.
py::object show_progress(Args& a) {
    py::object self = a.self;
    remove_progress(self);  // one progress row at a time
    py::object dialog = self.attr("dialog");
    py::object buttons = py::getattr(self, "_button_row", py::none());
    if (!widget_alive(buttons)) {
        py::object frame = progress_row(self, self.attr("main_frame"), a[1], true, 200);
        frame.attr("pack")("fill"_a = "x", "pady"_a = py::make_tuple(10, 0));
        fit_window(self, false);  // the new row may need room the window does not have
        dialog.attr("update")();
        return py::none();
    }
    dialog.attr("update_idletasks")();
    auto number = [](py::handle w, const char* what) { return w.attr(what)().cast<long long>(); };
    long long room = number(buttons, number(buttons, "winfo_ismapped") ? "winfo_width" : "winfo_reqwidth");
    py::object probe = G("ttk").attr("Label")(buttons, "text"_a = a[1]);
    long long label = number(probe, "winfo_reqwidth") + 10;  // padx 5 each side
    probe.attr("destroy")();
    constexpr long long kBar = 200, kShortest = 24;
    bool with_label = room - label >= kShortest + 10;
    long long length = std::min(kBar, (with_label ? room - label : room) - 10);
    if (length < kShortest) length = 0;
    py::object frame = progress_row(self, self.attr("main_frame"), a[1], with_label, length);
    // centred in the row's top gap (pady 20), its left edge on the row's
    frame.attr("place")("in_"_a = buttons, "x"_a = 0, "y"_a = -10, "anchor"_a = "w");
    dialog.attr("update")();
    return py::none();
}

py::object hide_progress(Args& a) {
    py::object self = a.self;
    py::object frame = py::getattr(self, "progress_frame", py::none());
    bool own_row = !frame.is_none() && widget_alive(frame) &&
                   py::str(frame.attr("winfo_manager")()).equal(py::str("pack"));
    remove_progress(self);
    // a row of its own made the window taller: it goes back to the size its rows need
    if (own_row && widget_alive(self.attr("dialog"))) fit_window(self, false);
    return py::none();
}

// The rows' spacing: as built (a gap of 15 below each row, 10 inside its frame), or
// closer (4 and 4) when the rows would not fit in the room the screen leaves.
void space_rows(py::handle self, bool close) {
    for (py::handle row : self.attr("main_frame").attr("pack_slaves")()) {
        if (!py::str(row.attr("winfo_class")()).equal(py::str("TLabelframe"))) continue;
        row.attr("configure")("padding"_a = close ? 4 : 10);
        row.attr("pack_configure")("pady"_a = py::make_tuple(0, close ? 4 : 15));
    }
}

// Sizes the window for the rows it holds now: the size it opened with, grown to what
// its rows ask for when they need more (rows shown later, the progress row), and back
// again when they are hidden; never taller than the room a title bar and a taskbar
// leave (the rows drawn closer together when they need it), nor wider than the
// screen. Centred on the screen, or left where it stands and moved only as far as
// needed to stay in that room.
void fit_window(py::handle self, bool centre) {
    py::object dialog = self.attr("dialog");
    auto number = [&](const char* what) { return dialog.attr(what)().cast<long long>(); };
    long long sw = number("winfo_screenwidth"), sh = number("winfo_screenheight");
    long long room = usable_height(sh);
    space_rows(self, false);
    dialog.attr("update_idletasks")();
    if (number("winfo_reqheight") > room) {
        space_rows(self, true);
        dialog.attr("update_idletasks")();
    }
    long long w = number("winfo_width"), h = number("winfo_height");
    py::object opened = py::getattr(self, "_opening_size", py::none());
    if (PyTuple_CheckExact(opened.ptr()) && PyTuple_GET_SIZE(opened.ptr()) == 2 &&
        PyLong_CheckExact(PyTuple_GET_ITEM(opened.ptr(), 0)) && PyLong_CheckExact(PyTuple_GET_ITEM(opened.ptr(), 1))) {
        int overflow_w = 0, overflow_h = 0;
        long long ow = PyLong_AsLongLongAndOverflow(PyTuple_GET_ITEM(opened.ptr(), 0), &overflow_w);
        long long oh = PyLong_AsLongLongAndOverflow(PyTuple_GET_ITEM(opened.ptr(), 1), &overflow_h);
        if (!overflow_w && !overflow_h) {
            w = ow;
            h = oh;
        }
    }
    long long rw = number("winfo_reqwidth"), rh = number("winfo_reqheight");
    w = std::max(w, std::min(rw, sw));
    h = std::min(std::max(h, rh), room);
    long long x, y;
    if (centre) {
        x = sw / 2 - w / 2;
        y = top_on_screen(sh / 2 - h / 2, h, sh);
    } else {
        x = std::max(0LL, std::min(number("winfo_x"), sw - w));
        y = top_on_screen(number("winfo_y"), h, sh);
    }
    dialog.attr("geometry")(std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" +
                            std::to_string(y));
}

py::object center_window(Args& a) {
    fit_window(a.self, true);
    return py::none();
}

py::object show(Args& a) {
    py::object self = a.self;
    self.attr("center_window")();
    py::object dialog = self.attr("dialog");
    dialog.attr("grab_set")();
    dialog.attr("focus_set")();
    dialog.attr("mainloop")();
    return py::none();
}

}  // namespace

Members window_members() {
    return {
        {"__init__", method(method_spec("__init__", {arg("title"), arg("width_ratio", py::float_(0.5)),
                                                    arg("height_ratio", py::float_(0.5))}),
                            init, kModule)},
        {"add_utility_buttons",
         method(method_spec("add_utility_buttons", {arg("help_link_text"), arg("help_link_url"),
                                                    arg("example_button_text"), arg("example_button_command")}),
                add_utility_buttons, kModule)},
        {"make_buttons", method(method_spec("make_buttons", {arg("on_ok")},
                                            "创建确定和取消按钮\n\n"
                                            "Args:\n"
                                            "    on_ok: 确定按钮回调函数"),
                                make_buttons, kModule)},
        {"show_progress",
         method(method_spec("show_progress", {arg("message", py::str("正在处理中..."))}), show_progress, kModule)},
        {"hide_progress", method(method_spec("hide_progress"), hide_progress, kModule)},
        {"center_window", method(method_spec("center_window", {}, "居中显示窗口"), center_window, kModule)},
    };
}

Members show_members() {
    return {{"show", method(method_spec("show", {}, "显示对话框"), show, kModule)}};
}

}  // namespace formkit
