// vantorpy.formkit: the base of every argument dialog (ChartDialogBase) and
// the masked entry (PasswordEntry), drawn with tkinter from C++.
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "vcore/addresses.hpp"
#include "vcore/vcore.hpp"

namespace formkit {
namespace py = pybind11;

inline constexpr const char* kModule = "vantorpy.formkit";

using Members = std::vector<std::pair<std::string, py::object>>;

// The module object itself; names such as tk, ttk, messagebox, win32com, xlo,
// webbrowser and create_sheet are looked up on it at call time.
inline void set_module(py::module_& m) { vcore::set_this_module(m); }
inline py::object G(const char* name) { return vcore::global(name); }

// Keyword-argument helper: kw("padding", 20, "text", "x") -> dict.
template <class V>
py::object to_obj(V&& v) {
    if constexpr (std::is_base_of_v<py::handle, std::decay_t<V>>) {
        return py::reinterpret_borrow<py::object>(v);
    } else {
        return py::cast(std::forward<V>(v));
    }
}
inline void kw_fill(py::dict&) {}
template <class V, class... Rest>
void kw_fill(py::dict& d, const char* key, V&& value, Rest&&... rest) {
    d[key] = to_obj(std::forward<V>(value));
    kw_fill(d, std::forward<Rest>(rest)...);
}
template <class... A>
py::dict kw(A&&... a) {
    py::dict d;
    kw_fill(d, std::forward<A>(a)...);
    return d;
}

// The FuncSpec of a method of ChartDialogBase (qualname "ChartDialogBase.<name>").
inline vcore::FuncSpec method_spec(const std::string& name, std::vector<vcore::Param> params = {},
                                   const char* doc = nullptr) {
    return vcore::method_spec("ChartDialogBase", name, std::move(params), doc);
}
// A function handed to Tk as a callback (command, binding, trace, after).
inline py::object callback(const std::string& qualname, std::vector<vcore::Param> params, vcore::Body body,
                           bool varargs = false) {
    return vcore::callback(qualname, std::move(params), std::move(body), kModule, varargs);
}

// messagebox.showerror(title, text), no parent window.
void show_error(const std::string& title, const py::object& text);
// "prefix" + str(error) of the exception being handled.
py::str error_text(const char* prefix, py::error_already_set& e);

// Members of ChartDialogBase, grouped by what they do.
Members window_members();      // __init__ ... center_window
Members selector_members();    // range/input selectors, quoting, header values, refill
Members row_members();         // the row builders
Members show_members();        // show
Members insert_members();      // formula insertion and sample sheets

// The quoting rule for formula arguments (exposed for the tests through the class).
py::str quote_argument(const py::str& text);
// The words of the spreadsheet's refusal carried by a com_error, or None when the error
// is no com_error.
py::object refusal_words(py::error_already_set& e);
// The grammar of addresses, shared with the dialogs declared as data (vcore/addresses.hpp).
using vcore::is_reference;
using vcore::sheet_ref;
using vcore::typed_address;
// Whether a text is one complete expression of the formula language (what may follow
// the "=" of a typed formula that is written bare as one argument).
bool is_expression(const py::str& text);

// PasswordEntry, a subclass of ttk.Entry.
py::object make_password_entry_class();

}  // namespace formkit
