// Input-row builders: dropdown, searchable dropdown, check box, entry, combo,
// full-width button and masked entry.
#include <memory>
#include <vector>

#include "formkit.hpp"

namespace formkit {
using namespace vcore;
using namespace pybind11::literals;

namespace {

// Every variable belongs to the dialog's own window, whatever root Tk made first.
py::object string_var(py::object self, py::object value = py::str("")) {
    // Defaults to an empty initial text.
    return G("tk").attr("StringVar")("master"_a = self.attr("dialog"), "value"_a = value);
}

// Each labelled row is a LabelFrame packed full width under the previous rows, with 15 px below
// it. The builders put their widgets inside it and store it in controls under the row's var_name.
py::object label_frame(py::object self, py::object label_text) {
    py::object frame = G("ttk").attr("LabelFrame")(self.attr("main_frame"), "text"_a = label_text, "padding"_a = 10);
    frame.attr("pack")("fill"_a = "x", "pady"_a = py::make_tuple(0, 15));
    return frame;
}

// a[1] is the caption, a[2] the var_name and a[3] the options. The box is read-only, so only
// listed options can be chosen. With no options the variable stays "".
py::object make_dropdown(Args& a) {
    py::object self = a.self;
    py::object var = G("tk").attr("StringVar")("master"_a = self.attr("dialog"));
    self.attr("variables")[a[2]] = var;
    py::object frame = label_frame(self, a[1]);
    py::object options = a[3];
    py::object box = G("ttk").attr("Combobox")(frame, "textvariable"_a = var, "values"_a = options,
                                               "state"_a = "readonly");
    box.attr("pack")("fill"_a = "x", "expand"_a = true);
    // Selecting index 0 writes the first option into var through the textvariable.
    if (PyObject_IsTrue(options.ptr())) box.attr("current")(0);
    self.attr("controls")[a[2]] = frame;
    return frame;
}

py::object make_searchable_dropdown(Args& a) {
    py::object self = a.self;
    py::object tk = G("tk");
    py::object ttk = G("ttk");
    py::object var = string_var(self);
    self.attr("variables")[a[2]] = var;
    py::object frame = label_frame(self, a[1]);
    // a list of our own: reading the options (str() of each) may run a caller's code
    PyObject* copied = PySequence_List(a[3].ptr());
    // A non-iterable options value raises here, after the row's frame has already been packed.
    if (!copied) throw py::error_already_set();
    py::list options = py::reinterpret_steal<py::list>(copied);

    py::object entry = ttk.attr("Entry")(frame, "textvariable"_a = var);
    entry.attr("pack")("fill"_a = "x", "expand"_a = true);

    py::object list_frame = ttk.attr("Frame")(frame);
    list_frame.attr("pack")("fill"_a = "x", "expand"_a = true);
    py::object scrollbar = ttk.attr("Scrollbar")(list_frame, "orient"_a = "vertical");
    // The list shows while the search field has the focus and is chosen from with the
    // pointer: Tab goes from the field to the next row, never onto the list, which hides
    // once the field loses the focus.
    py::object listbox = tk.attr("Listbox")(list_frame, "height"_a = 5, "yscrollcommand"_a = scrollbar.attr("set"),
                                            "takefocus"_a = 0);
    scrollbar.attr("configure")("command"_a = listbox.attr("yview"));
    listbox.attr("pack")("side"_a = "left", "fill"_a = "both", "expand"_a = true);
    scrollbar.attr("pack")("side"_a = "right", "fill"_a = "y");

    // Prefix of the qualnames given to the Tk callbacks below.
    const std::string owner = "ChartDialogBase.make_searchable_dropdown.<locals>.";
    // What a line shows and what choosing it writes: a text is both; a pair such as
    // ("sz000001", "平安银行") shows its items joined by a blank and writes its first
    // item, so the row holds the code the caption asks for; any other value shows and
    // writes its text form.
    py::list lines, picks, keys;
    // Example: the option ("sz000001", "平安银行") yields the line "sz000001 平安银行", the pick
    // "sz000001" and the key "sz000001 平安银行" in lower case.
    for (auto o : options) {
        py::object option = py::reinterpret_borrow<py::object>(o);
        if (PyUnicode_Check(option.ptr())) {
            lines.append(option);
            picks.append(option);
        } else if ((PyTuple_Check(option.ptr()) || PyList_Check(option.ptr())) && py::len(option) > 0) {
            py::list parts;
            for (auto item : option) parts.append(py::str(item));
            lines.append(py::str(" ").attr("join")(parts));
            // a list emptied while its items were read shows and writes nothing
            picks.append(py::len(parts) > 0 ? py::object(parts[0]) : py::object(py::str("")));
        } else {
            py::str text(option);
            lines.append(text);
            picks.append(text);
        }
        // Keys are the lowercased lines, so the search is a case-insensitive substring match on
        // what a line shows, covering both items of a pair.
        keys.append(lines[py::len(lines) - 1].attr("lower")());
    }
    // The options behind the list's lines as they stand now (the filter changes them).
    py::list shown;
    // shown is a handle to one list object shared with on_listbox_select, so it is emptied and
    // refilled in place. Rebinding it here would leave the select handler reading the old
    // contents.
    auto update_listbox = [listbox, shown, lines, picks](const std::vector<size_t>& which) {
        listbox.attr("delete")(0, G("tk").attr("END"));
        if (PyList_SetSlice(shown.ptr(), 0, PY_SSIZE_T_MAX, nullptr) != 0) throw py::error_already_set();
        for (size_t i : which) {
            listbox.attr("insert")(G("tk").attr("END"), lines[i]);
            if (PyList_Append(shown.ptr(), py::object(picks[i]).ptr()) != 0) throw py::error_already_set();
        }
    };
    // The indices 0..n-1 of every line, the unfiltered view.
    auto all_lines = [lines]() {
        std::vector<size_t> which(py::len(lines));
        for (size_t i = 0; i < which.size(); ++i) which[i] = i;
        return which;
    };

    // Registered as a variable trace, which calls with extra positional arguments, hence varargs.
    // It runs on every write, including writes made by on_listbox_select.
    py::object on_entry_change = callback(owner + "on_entry_change", {}, [var, keys, update_listbox, all_lines, entry,
                                                                       list_frame](Args&) -> py::object {
        // typing into the field after an Escape closed its list shows the list again
        if (py::str(entry.attr("tk").attr("call")("focus")).equal(py::str(entry)) &&
            !py::bool_(list_frame.attr("winfo_manager")()))
            list_frame.attr("pack")("fill"_a = "x", "expand"_a = true);
        py::str search = var.attr("get")().attr("lower")();
        if (py::len(search) == 0) {
            update_listbox(all_lines());
            return py::none();
        }
        std::vector<size_t> which;
        // Example: keys ["sz000001 平安银行", "sh600000 浦发银行"] with search "sz" keep only index 0.
        for (size_t i = 0; i < py::len(keys); ++i)
            if (keys[i].attr("__contains__")(search).cast<bool>()) which.push_back(i);
        update_listbox(which);
        return py::none();
    }, true);

    // The selected row indexes shown, the filtered view, not the original options, so a choice
    // made after filtering writes the right pick.
    py::object on_listbox_select = callback(owner + "on_listbox_select", {arg("event")}, [var, listbox, list_frame, shown](Args&) -> py::object {
        py::tuple sel = py::tuple(listbox.attr("curselection")());
        if (py::len(sel) == 0) return py::none();
        Py_ssize_t index = py::int_(sel[0]).cast<Py_ssize_t>();
        // Guards against a selection outside the current view.
        if (index < 0 || index >= static_cast<Py_ssize_t>(py::len(shown))) return py::none();
        py::object chosen = shown[static_cast<size_t>(index)];
        // Writing the pick fires the trace, which refilters the list down to lines containing it.
        var.attr("set")(chosen);
        list_frame.attr("pack_forget")();
        return py::none();
    });

    py::object dialog = self.attr("dialog");
    py::object on_focus_in = callback(owner + "<lambda>", {arg("e")}, [list_frame](Args&) -> py::object {
        list_frame.attr("pack")("fill"_a = "x", "expand"_a = true);
        return py::none();
    });
    // The list is hidden through dialog.after 100 ms later rather than at once.
    py::object on_focus_out = callback(owner + "<lambda>", {arg("e")}, [list_frame, dialog](Args&) -> py::object {
        dialog.attr("after")(100, list_frame.attr("pack_forget"));
        return py::none();
    });

    // Escape while the list shows closes the list only, as in an open dropdown; once it is
    // closed, Escape is the window's 取消
    py::object on_escape = callback(owner + "<lambda>", {arg("e")}, [list_frame](Args&) -> py::object {
        // winfo_manager is empty while the list frame is not packed. Returning "break" stops Tk
        // from passing this Escape on to other bindings.
        if (!py::bool_(list_frame.attr("winfo_manager")())) return py::none();
        list_frame.attr("pack_forget")();
        return py::str("break");
    });

    var.attr("trace_add")("write", on_entry_change);
    listbox.attr("bind")("<<ListboxSelect>>", on_listbox_select);
    entry.attr("bind")("<FocusIn>", on_focus_in);
    entry.attr("bind")("<FocusOut>", on_focus_out);
    entry.attr("bind")("<Escape>", on_escape);

    // Fills the list with every option before any typing.
    update_listbox(all_lines());
    self.attr("controls")[a[2]] = frame;
    return frame;
}

// a[3] is the initial truth value. This row uses a plain Frame with no caption border and 10 px
// below, with the caption on the check box itself.
py::object make_checkbox(Args& a) {
    py::object self = a.self;
    py::object var = G("tk").attr("BooleanVar")("master"_a = self.attr("dialog"), "value"_a = a[3]);
    self.attr("variables")[a[2]] = var;
    py::object frame = G("ttk").attr("Frame")(self.attr("main_frame"));
    frame.attr("pack")("fill"_a = "x", "pady"_a = py::make_tuple(0, 10));
    py::object check = G("ttk").attr("Checkbutton")(frame, "text"_a = a[1], "variable"_a = var);
    check.attr("pack")("side"_a = "left");
    self.attr("controls")[a[2]] = frame;
    return frame;
}

// a[3] is the initial text of the entry.
py::object make_entry(Args& a) {
    py::object self = a.self;
    py::object var = string_var(self, a[3]);
    self.attr("variables")[a[2]] = var;
    py::object frame = label_frame(self, a[1]);
    py::object entry = G("ttk").attr("Entry")(frame, "textvariable"_a = var);
    entry.attr("pack")("fill"_a = "x", "expand"_a = true);
    self.attr("controls")[a[2]] = frame;
    return frame;
}

// Each option is a (display, actual) pair; an item that cannot be indexed twice raises here. The
// box shows the display texts through display_var, while variables[var_name] holds the matching
// actual value.
py::object make_combo(Args& a) {
    py::object self = a.self;
    py::object var_name = a[2];
    py::list display_values, actual_values;
    for (auto pair : a[3]) {
        py::sequence p = py::reinterpret_borrow<py::sequence>(pair);
        display_values.append(p[0]);
        actual_values.append(p[1]);
    }
    py::object var = string_var(self);
    self.attr("variables")[var_name] = var;
    py::object frame = label_frame(self, a[1]);
    py::object display_var = string_var(self);
    py::object box = G("ttk").attr("Combobox")(frame, "textvariable"_a = display_var, "values"_a = display_values,
                                               "state"_a = "readonly");
    box.attr("pack")("fill"_a = "x", "expand"_a = true);

    py::object cb = a[5];
    // Finds the first display text equal to the shown one, so of duplicates the first pair wins. A
    // callback raising ValueError rejects the choice and clears the value; other errors propagate.
    py::object on_combo_select = callback(
        "ChartDialogBase.make_combo.<locals>.on_combo_select", {arg("event")},
        [self, var_name, display_var, display_values, actual_values, cb](Args&) -> py::object {
            py::object shown = display_var.attr("get")();
            Py_ssize_t pos = -1;
            for (size_t i = 0; i < py::len(display_values); ++i)
                if (py::object(display_values[i]).equal(shown)) {
                    pos = static_cast<Py_ssize_t>(i);
                    break;
                }
            if (pos < 0) {
                self.attr("variables")[var_name].attr("set")("");
                return py::none();
            }
            py::object actual = actual_values[static_cast<size_t>(pos)];
            self.attr("variables")[var_name].attr("set")(actual);
            if (!cb.is_none()) {
                try {
                    cb(actual);
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_ValueError)) throw;
                    self.attr("variables")[var_name].attr("set")("");
                }
            }
            return py::none();
        });
    box.attr("bind")("<<ComboboxSelected>>", on_combo_select);

    // Example: options [("是", "Y"), ("否", "N")] with default "N" show "否" and hold "N". A default
    // matching no actual value leaves both variables "". With no default the first pair is taken.
    py::object default_value = a[4];
    if (!default_value.is_none()) {
        for (size_t i = 0; i < py::len(actual_values); ++i)
            if (py::object(actual_values[i]).equal(default_value)) {
                display_var.attr("set")(display_values[i]);
                var.attr("set")(default_value);
                break;
            }
    } else if (py::len(display_values) > 0) {
        display_var.attr("set")(display_values[0]);
        var.attr("set")(actual_values[0]);
    }
    self.attr("controls")[var_name] = frame;
    return frame;
}

// a[1] is both the button text and its key in controls, so a second button with the same text
// replaces the first in controls. a[2] becomes the command.
py::object make_button(Args& a) {
    py::object self = a.self;
    py::object button = G("ttk").attr("Button")(self.attr("main_frame"), "text"_a = a[1], "command"_a = a[2]);
    button.attr("pack")("fill"_a = "x", "pady"_a = py::make_tuple(0, 10));
    self.attr("controls")[a[1]] = button;
    return button;
}

// PasswordEntry is looked up on the module at call time and built with no placeholder, so an empty
// field simply reads "". The eye button flips its masking.
py::object make_password_entry(Args& a) {
    py::object self = a.self;
    py::object var = string_var(self, a[3]);
    self.attr("variables")[a[2]] = var;
    py::object frame = label_frame(self, a[1]);
    py::object entry = G("PasswordEntry")(frame, "show"_a = "*", "width"_a = 25, "textvariable"_a = var);
    entry.attr("pack")("side"_a = "left", "padx"_a = 5);
    py::object eye = G("ttk").attr("Button")(frame, "text"_a = "👁", "width"_a = 3,
                                             "command"_a = entry.attr("toggle_visibility"));
    eye.attr("pack")("side"_a = "left");
    self.attr("controls")[a[2]] = frame;
    return frame;
}

}  // namespace

// Name and method pairs that module.cpp merges into ChartDialogBase. The parameter defaults given
// here are those callers see.
Members row_members() {
    return {
        {"make_dropdown",
         method(method_spec("make_dropdown", {arg("label_text"), arg("var_name"), arg("options")}), make_dropdown,
                kModule)},
        {"make_searchable_dropdown",
         method(method_spec("make_searchable_dropdown", {arg("label_text"), arg("var_name"), arg("options"),
                                                         arg("default_index", py::int_(-1))}),
                make_searchable_dropdown, kModule)},
        {"make_checkbox",
         method(method_spec("make_checkbox", {arg("label_text"), arg("var_name"), arg("default", py::bool_(false))}),
                make_checkbox, kModule)},
        {"make_entry",
         method(method_spec("make_entry", {arg("label_text"), arg("var_name"), arg("default", py::str(""))}),
                make_entry, kModule)},
        {"make_combo",
         method(method_spec("make_combo", {arg("label_text"), arg("var_name"), arg("options"),
                                           arg("default_value", py::none()), arg("callback", py::none())}),
                make_combo, kModule)},
        {"make_button", method(method_spec("make_button", {arg("label_text"), arg("callback")}), make_button, kModule)},
        {"make_password_entry",
         method(method_spec("make_password_entry",
                            {arg("label_text"), arg("var_name"), arg("default", py::str(""))}),
                make_password_entry, kModule)},
    };
}

}  // namespace formkit
