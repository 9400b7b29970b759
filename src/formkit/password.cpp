// PasswordEntry: a themed entry that masks its text with "*", shows a
// placeholder while empty and unfocused, and switches to plain display.
#include <memory>

#include "formkit.hpp"

namespace formkit {
using namespace vcore;
using namespace pybind11::literals;

namespace {

// Builds each method's spec under the qualname "PasswordEntry.<name>"; unlike the dialog's methods
// these carry no doc text.
FuncSpec spec(const std::string& name, std::vector<Param> params = {}) {
    return method_spec("PasswordEntry", name, std::move(params));
}

// Reads the field through get() and wraps it in str(), so the placeholder comparisons below
// compare texts.
py::str text_of(py::object self) { return py::str(self.attr("get")()); }

// Clears the field only when its text equals the placeholder exactly. A typed value that happens
// to equal the placeholder is also wiped. It then restores the colour captured in __init__ and
// masks with "*" unless plain display is on.
py::object focus_in(Args& a) {
    py::object self = a.self;
    if (text_of(self).equal(self.attr("placeholder"))) {
        self.attr("delete")(0, "end");
        bool plain = PyObject_IsTrue(self.attr("show_plaintext").ptr()) == 1;
        self.attr("configure")("foreground"_a = self.attr("default_fg_color"), "show"_a = plain ? "" : "*");
    }
    return py::none();
}

// Puts the placeholder back only into an empty field, in its own colour and with show "" so it
// reads unmasked. With the default placeholder "" nothing visible is inserted.
py::object focus_out(Args& a) {
    py::object self = a.self;
    if (py::len(text_of(self)) == 0) {
        self.attr("insert")(0, self.attr("placeholder"));
        self.attr("configure")("foreground"_a = self.attr("placeholder_color"), "show"_a = "");
    }
    return py::none();
}

// Flips show_plaintext and reapplies the mask. The text is then deleted and inserted again so the
// field is redrawn under the new show option with the same content.
py::object toggle_visibility(Args& a) {
    py::object self = a.self;
    bool plain = !(PyObject_IsTrue(self.attr("show_plaintext").ptr()) == 1);
    self.attr("show_plaintext") = py::bool_(plain);
    py::str text = text_of(self);
    self.attr("configure")("show"_a = plain ? "" : "*");
    self.attr("delete")(0, "end");
    self.attr("insert")(0, text);
    return py::none();
}

// A field showing the placeholder reads as "". A real entry identical to the placeholder therefore
// also reads as "".
py::object get_value(Args& a) {
    py::object self = a.self;
    py::str text = text_of(self);
    if (text.equal(self.attr("placeholder"))) return py::str("");
    return text;
}

}  // namespace

py::object make_password_entry_class() {
    // Shared with the __init__ closure so that closure can name the finished class for its super()
    // call. It is filled at the end, before any instance can be built.
    auto holder = std::make_shared<py::object>();
    py::object entry_base = G("ttk").attr("Entry");

    FuncSpec init = spec("__init__", {arg("master", py::none()), arg("placeholder", py::str("")),
                                      arg("placeholder_color", py::str("grey"))});
    init.varkw = true;
    py::object init_fn = method(init, [holder](Args& a) -> py::object {
        py::object self = a.self;
        // Forwards master and any extra keywords (show, width, textvariable when built by
        // make_password_entry) to ttk.Entry.
        super_attr(*holder, self, "__init__")(a[1], **a.varkw);
        self.attr("placeholder") = a[2];
        self.attr("placeholder_color") = a[3];
        // Captured before _focus_out can recolour the field, so _focus_in has the widget's own
        // foreground to return to.
        self.attr("default_fg_color") = self.attr("cget")("foreground");
        self.attr("show_plaintext") = py::bool_(false);
        self.attr("bind")("<FocusIn>", self.attr("_focus_in"));
        self.attr("bind")("<FocusOut>", self.attr("_focus_out"));
        // Applies the placeholder state at once, as if the field had just lost the focus while
        // empty.
        self.attr("_focus_out")();
        return py::none();
    }, kModule);

    ClassSpec cs;
    cs.name = "PasswordEntry";
    cs.has_doc = false;
    cs.bases = {entry_base};
    cs.members = {
        {"__init__", init_fn},
        {"_focus_in", method(spec("_focus_in", {arg("event", py::none())}), focus_in, kModule)},
        {"_focus_out", method(spec("_focus_out", {arg("event", py::none())}), focus_out, kModule)},
        {"toggle_visibility", method(spec("toggle_visibility"), toggle_visibility, kModule)},
        {"get_value", method(spec("get_value"), get_value, kModule)},
    };
    *holder = make_class(cs, kModule);
    return *holder;
}

}  // namespace formkit
