// PlaceholderEntry (a themed entry with a grey hint while empty) and the
// centring of a secondary window on its parent.
#include "ribbon.hpp"

namespace ribbon {
using namespace vcore;
using namespace pybind11::literals;

namespace {

// Every method registered below is created under the class name PlaceholderEntry; params lists the
// arguments after self and is empty by default.
FuncSpec spec(const std::string& name, std::vector<Param> params = {}) {
    return method_spec("PlaceholderEntry", name, std::move(params));
}

// Converts the result of the widget's get to str, so the equal comparisons below compare text with
// text.
py::str text_of(const py::object& self) { return py::str(self.attr("get")()); }

// The hint is showing: the text is the placeholder and it is drawn in the hint colour.
bool hint_shown(const py::object& self, const py::str& text) {
    // Both conditions are needed. A user may type exactly the placeholder text, and that text is
    // then shown in the default foreground. It counts as a value, not as the hint.
    return text.equal(self.attr("placeholder")) &&
           py::str(self.attr("cget")("foreground")).equal(self.attr("placeholder_color"));
}

// A masked entry (a key) draws its hint as a hint, not as a row of mask characters:
// the mask is off while the hint shows and back on for what is typed.
py::object show_placeholder(Args& a) {
    py::object self = a.self;
    // Only an entry with no text at all receives the hint. Any existing text is left as it is and
    // keeps its colour and mask.
    if (py::len(text_of(self)) == 0) {
        self.attr("insert")(0, self.attr("placeholder"));
        self.attr("configure")("foreground"_a = self.attr("placeholder_color"), "show"_a = "");
    }
    return py::none();
}

py::object focus_in(Args& a) {
    py::object self = a.self;
    // The entry is cleared only while the hint shows, so focusing a field that holds real text
    // keeps that text. Restoring the saved mask makes typed keys appear masked again.
    if (hint_shown(self, text_of(self))) {
        self.attr("delete")(0, "end");
        self.attr("configure")("foreground"_a = self.attr("default_fg_color"), "show"_a = self.attr("_mask"));
    }
    return py::none();
}

py::object focus_out(Args& a) {
    py::object self = a.self;
    py::str text = text_of(self);
    // Text that is blank after strip hands over to _show_placeholder. Otherwise, text still drawn
    // in the hint colour is switched back to the default colour and the saved mask.
    if (py::len(text.attr("strip")()) == 0) {
        self.attr("_show_placeholder")();
    } else if (py::str(self.attr("cget")("foreground")).equal(self.attr("placeholder_color"))) {
        self.attr("configure")("foreground"_a = self.attr("default_fg_color"), "show"_a = self.attr("_mask"));
    }
    return py::none();
}


py::object get_value(Args& a) {
    py::object self = a.self;
    py::str text = text_of(self);
    // A showing hint reads as empty text. The places window's empty-field check therefore treats
    // an untouched field as empty rather than as its example text.
    if (hint_shown(self, text)) return py::str("");
    return std::move(text);
}

// Whole-number division rounded towards minus infinity, as the runtime's //.
py::object floordiv(py::handle a, py::handle b) {
    // PyNumber_FloorDivide returns a new reference, or null with a Python error set. The null
    // becomes a C++ exception carrying that error, and the result is stolen so it is released
    // exactly once.
    PyObject* r = PyNumber_FloorDivide(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object center_toplevel_window(Args& a) {
    py::object win = a[0], parent = a[1], width = a[2], height = a[3];
    // Flushes pending layout work so the parent's position and size read below are current.
    win.attr("update_idletasks")();
    py::object px = parent.attr("winfo_x")(), py_ = parent.attr("winfo_y")();
    py::object pw = parent.attr("winfo_width")(), ph = parent.attr("winfo_height")();
    py::int_ two(2);
    // Floor division rounds odd sizes down. For example, a parent at x=100 with width 801 and a
    // window width of 350 gives 100 + 400 - 175 = 325.
    py::object x = px + floordiv(pw, two) - floordiv(width, two);
    py::object y = py_ + floordiv(ph, two) - floordiv(height, two);
    // Size and position are set together in Tk's WIDTHxHEIGHT+X+Y form. Resizing is then turned
    // off in both directions.
    win.attr("geometry")(py::str("{}x{}+{}+{}").format(width, height, x, y));
    win.attr("resizable")(false, false);
    return py::none();
}

}  // namespace

py::object make_placeholder_entry_class() {
    // __init__ needs the class object for its super call, but that object exists only after
    // make_class returns. The lambda therefore captures this shared holder, which is filled in at
    // the end.
    auto holder = std::make_shared<py::object>();
    py::object base = G("ttk").attr("Entry");

    FuncSpec init = spec("__init__", {arg("master", py::none()), arg("placeholder", py::str("")),
                                      arg("placeholder_color", py::str("grey")),
                                      arg("initial_value", py::str(""))});
    // Keyword arguments beyond the declared four, such as width, are forwarded unchanged to
    // ttk.Entry.
    init.varkw = true;
    py::object init_fn = method(init, [holder](Args& a) -> py::object {
        py::object self = a.self;
        // Only master (a[1]) and the extra keywords reach ttk.Entry; the placeholder arguments are
        // kept out of its configuration.
        super_attr(*holder, self, "__init__")(a[1], **a.varkw);
        self.attr("placeholder") = a[2];
        self.attr("placeholder_color") = a[3];
        // The foreground is read after the base initialiser and before any hint is drawn. It is
        // therefore the widget's normal colour, which is restored whenever real text is shown.
        self.attr("default_fg_color") = self.attr("cget")("foreground");
        // The show option as given at construction, for example a mask character for a key field,
        // is kept as text. Focus handling can then restore it after the hint has cleared it.
        self.attr("_mask") = py::str(self.attr("cget")("show"));
        self.attr("bind")("<FocusIn>", self.attr("_focus_in"));
        self.attr("bind")("<FocusOut>", self.attr("_focus_out"));
        py::object initial = a[4];
        // Only a non-empty str counts as an initial value; None, other objects or empty text show
        // the hint instead.
        if (is_str(initial) && py::len(initial) > 0) {
            self.attr("insert")(0, initial);
            self.attr("configure")("foreground"_a = self.attr("default_fg_color"), "show"_a = self.attr("_mask"));
        } else {
            self.attr("_show_placeholder")();
        }
        return py::none();
    }, kModule);

    ClassSpec cs;
    cs.name = "PlaceholderEntry";
    cs.has_doc = false;
    cs.bases = {base};
    cs.members = {
        {"__init__", init_fn},
        {"_show_placeholder", method(spec("_show_placeholder"), show_placeholder, kModule)},
        {"_focus_in", method(spec("_focus_in", {arg("event")}), focus_in, kModule)},
        {"_focus_out", method(spec("_focus_out", {arg("event")}), focus_out, kModule)},
        {"get_value", method(spec("get_value"), get_value, kModule)},
    };
    *holder = make_class(cs, kModule);
    // The module stores this class as PlaceholderEntry, and the places window looks it up under
    // that name at call time.
    return *holder;
}

void define_center_toplevel_window(py::module_& m) {
    FuncSpec s;
    s.name = "center_toplevel_window";
    s.has_doc = false;
    s.params = {arg("toplevel_window"), arg("parent_window"), arg("width"), arg("height")};
    def(m, s, center_toplevel_window);
}

}  // namespace ribbon
