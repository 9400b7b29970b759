// The engine behind declared dialogs: one class per DialogSpec, built on
// ChartDialogBase through the runtime (no C++ types shared with formkit).
#include "formdecl.hpp"

#include <algorithm>
#include <memory>
#include <vector>

namespace formkit::decl {
using namespace vcore;
using namespace pybind11::literals;

py::object Value::object() const {
    switch (kind) {
        case Kind::None: return py::none();
        case Kind::Bool: return py::bool_(i != 0);
        case Kind::Int: return py::int_(i);
        case Kind::Float: return py::float_(f);
        case Kind::Text: return py::str(s);
    }
    return py::none();
}

namespace {

Row row(RowKind kind, std::string caption, std::string key) {
    Row r;
    r.kind = kind;
    r.caption = std::move(caption);
    r.key = std::move(key);
    return r;
}

Arg arg_of(std::string key, Write how) {
    Arg a;
    a.key = std::move(key);
    a.how = how;
    return a;
}

using Spec = std::shared_ptr<const DialogSpec>;

py::object table_object(const Table& rows) {
    py::list out;
    for (const auto& r : rows) {
        py::list cells;
        for (const auto& v : r) cells.append(v.object());
        out.append(std::move(cells));
    }
    return out;
}

// messagebox.showerror("错误", text), without a parent window
void show_error(const py::str& text) { vcore::import("tkinter.messagebox").attr("showerror")("错误", text); }

py::object bound(py::handle self, const std::string& method) { return self.attr(method.c_str()); }

// One row through its builder on the base; returns the row frame.
py::object build_row(py::handle self, const Row& r) {
    py::str caption(r.caption), key(r.key);
    switch (r.kind) {
        case RowKind::Range:
            return self.attr("make_range_selector")(caption, key, "is_cell"_a = r.is_cell);
        case RowKind::Input:
            if (r.is_cell)
                return self.attr("make_input_selector")(caption, key, "is_cell"_a = true,
                                                        "default_value"_a = r.initial.object());
            return self.attr("make_input_selector")(caption, key, "default_value"_a = r.initial.object());
        case RowKind::Column:
            return self.attr("make_dropdown")(caption, key, py::list());
        case RowKind::Choice: {
            py::list options;
            for (const auto& o : r.options) options.append(o.object());
            return self.attr("make_dropdown")(caption, key, options);
        }
        case RowKind::Searchable:
            return self.attr("make_searchable_dropdown")(caption, key, "options"_a = bound(self, r.options_from)());
        case RowKind::Entry:
            return self.attr("make_entry")(caption, key, "default"_a = r.initial.object());
        case RowKind::Combo: {
            py::list pairs;
            for (const auto& [shown, actual] : r.pairs) pairs.append(py::make_tuple(py::str(shown), actual.object()));
            py::object cb = r.command.empty() ? py::object(py::none()) : bound(self, r.command);
            if (cb.is_none()) return self.attr("make_combo")(caption, key, pairs, r.initial.object());
            return self.attr("make_combo")(caption, key, pairs, r.initial.object(), cb);
        }
        case RowKind::Check:
            return self.attr("make_checkbox")(caption, key, r.initial.object());
        case RowKind::Button:
            return self.attr("make_button")(caption, bound(self, r.command));
        case RowKind::Password:
            return self.attr("make_password_entry")(caption, key, r.initial.object());
    }
    return py::none();
}

bool has_columns(const DialogSpec& s) {
    return std::any_of(s.rows.begin(), s.rows.end(), [](const Row& r) { return r.kind == RowKind::Column; });
}

void build(const Spec& s, py::handle self);

py::object init_body(const Spec& s, const py::object& base, Args& a) {
    py::handle self = a.self;
    base.attr("__init__")(self, py::str(s->title), py::float_(s->width), py::float_(s->height));
    // A window left behind by a failed constructor would stay on screen with no
    // loop to close it: it goes with the error.
    try {
        build(s, self);
    } catch (...) {
        try {
            self.attr("dialog").attr("destroy")();
        } catch (py::error_already_set&) {
        }
        throw;
    }
    return py::none();
}

void build(const Spec& s, py::handle self) {
    self.attr("center_window")();
    if (s->before_rows) s->before_rows(self);
    if (s->link)
        self.attr("add_utility_buttons")(py::str(s->link->text), py::str(s->link->url), py::str(s->link->button),
                                         self.attr("create_example_data"));
    for (const auto& r : s->rows) {
        py::object frame = build_row(self, r);
        if (!r.frame.empty()) self.attr(r.frame.c_str()) = frame;
    }
    self.attr("make_buttons")(self.attr("on_ok"));
    if (has_columns(*s))
        self.attr("variables")[py::str(s->refill_from)].attr("trace_add")("write",
                                                                          self.attr("_update_column_dropdowns"));
    for (const auto& t : s->toggles)
        bound(self, t.method)(self.attr("variables")[py::str(t.source)].attr("get")());
    if (s->after_build) s->after_build(self);
}

// The first data rows of a picked range read for the kind of each column.
constexpr long kSampledRows = 200;

// Which of the `n` columns of the range at `address` hold numbers: those whose cells
// among the first data rows below the header are all numbers (number_cell), none empty (a
// point without a size is no point) and none TRUE or FALSE (a yes or no is no amount: the
// charts refuse it as a size). A range that cannot be read (its header read said why)
// holds none.
std::vector<char> number_columns(const py::object& address, Py_ssize_t n) {
    std::vector<char> numbers(static_cast<size_t>(n), 0), others(static_cast<size_t>(n), 0);
    if (n <= 0) return numbers;
    py::object grid;
    try {
        py::object rng = import("win32com.client").attr("Dispatch")("Excel.Application").attr("Range")(address);
        py::object count = rng.attr("Rows").attr("Count");
        long rows = PyLong_Check(count.ptr()) ? PyLong_AsLong(count.ptr()) : 0;
        if (rows == -1 && PyErr_Occurred()) PyErr_Clear();
        if (rows < 2) return numbers;
        grid = rng.attr("Offset")(1, 0).attr("Resize")(std::min(rows - 1, kSampledRows), n).attr("Value");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return numbers;
    }
    if (!PyTuple_Check(grid.ptr())) grid = py::make_tuple(py::make_tuple(grid));  // one cell
    py::tuple rows = py::reinterpret_borrow<py::tuple>(grid);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(rows.ptr()); ++i) {
        py::object row = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(rows.ptr(), i));
        if (!PyTuple_Check(row.ptr())) row = py::make_tuple(row);
        Py_ssize_t width = std::min(PyTuple_GET_SIZE(row.ptr()), n);
        for (Py_ssize_t j = 0; j < n; ++j) {
            py::object v = j < width ? py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(row.ptr(), j)) : py::none();
            bool number = !PyBool_Check(v.ptr()) && number_cell(v);
            (number ? numbers : others)[static_cast<size_t>(j)] = 1;
        }
    }
    for (size_t j = 0; j < numbers.size(); ++j) numbers[j] = numbers[j] && !others[j];
    return numbers;
}

py::object refill_body(const Spec& s, Args& a) {
    py::handle self = a.self;
    py::object address = self.attr("variables")[py::str(s->refill_from)].attr("get")();
    if (!PyObject_IsTrue(address.ptr())) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    py::object values = self.attr("_get_first_row_values")(address);
    std::vector<char> numbers;
    if (std::any_of(s->rows.begin(), s->rows.end(), [](const Row& r) { return r.numbers; }))
        numbers = number_columns(address, PyList_Check(values.ptr()) ? PyList_GET_SIZE(values.ptr()) : 0);
    int position = 0;
    for (const auto& r : s->rows) {
        if (r.kind != RowKind::Column) continue;
        int index = r.refill_index >= 0 ? r.refill_index : position;
        ++position;
        if (r.numbers && (index < 0 || static_cast<size_t>(index) >= numbers.size() || !numbers[index])) {
            // no numbers at its place: the row is left empty for the user to choose
            self.attr("_update_dropdown_options")(self.attr(r.frame.c_str()), values, "default_index"_a = -1);
            self.attr(r.frame.c_str()).attr("winfo_children")()[py::int_(0)].attr("set")("");
            continue;
        }
        self.attr("_update_dropdown_options")(self.attr(r.frame.c_str()), values, "default_index"_a = index);
    }
    return py::none();
}

py::object sample_body(const Spec& s, Args& a) {
    py::handle self = a.self;
    py::object rows = s->sample->make ? py::object(s->sample->make()) : table_object(s->sample->rows);
    self.attr("create_example_data_sheet")(py::str(s->sample->sheet), rows);
    return py::none();
}

const py::object* find(const Values& values, const std::string& key) {
    for (const auto& [k, v] : values)
        if (k == key) return &v;
    return nullptr;
}

py::object write_arg(py::handle self, const Arg& arg, const py::object& value) {
    switch (arg.how) {
        case Write::Bare: {
            py::str text(value);
            vcore::refuse_union(text);  // several areas would shift every later argument
            return text;
        }
        // a double quote inside a text literal is doubled, as the formula language reads it
        case Write::Quoted: return py::str("\"{}\"").format(py::str(value).attr("replace")("\"", "\"\""));
        case Write::Rule: return self.attr("format_input_selector_value")(value);
        case Write::Custom: return arg.custom(self, value);
    }
    return py::str("");
}

// The row's caption as the box names it: its first line (a hint may follow).
py::str caption_of(const Row& r) {
    return py::str(r.caption.substr(0, r.caption.find('\n')));
}

// A row whose frame is kept and is out of the layout (a toggle hid it).
bool hidden(py::handle self, const Row& r) {
    if (r.frame.empty()) return false;
    return py::str(self.attr(r.frame.c_str()).attr("winfo_manager")()).equal(py::str(""));
}

py::object ok_body(const Spec& s, Args& a) {
    py::handle self = a.self;
    py::object variables = self.attr("variables");
    // 1. every row's value as the row holds it; rows out of sight are left out
    Values values;
    std::vector<std::string> unseen;
    for (const auto& r : s->rows) {
        if (r.kind == RowKind::Button) continue;
        if (hidden(self, r)) {
            unseen.push_back(r.key);
            continue;
        }
        values.emplace_back(r.key, variables[py::str(r.key)].attr("get")());
    }
    auto is_unseen = [&](const std::string& key) {
        return std::find(unseen.begin(), unseen.end(), key) != unseen.end();
    };
    // 2. the formula (first matching template); conversions and checks of the
    //    arguments come before the required test
    const Formula* f = nullptr;
    for (const auto& candidate : s->formulas)
        if (!candidate.when || candidate.when(values)) {
            f = &candidate;
            break;
        }
    if (f == nullptr) return py::none();
    auto caption_for = [&](const std::string& key) {
        for (const auto& r : s->rows)
            if (r.key == key) return caption_of(r);
        return py::str(key);
    };
    std::vector<py::object> parts;
    // the rows whose typed formula is written bare: named if the cell refuses the formula
    py::list typed;
    try {
        for (const auto& arg : f->args) {
            if (is_unseen(arg.key)) {
                parts.push_back(py::str(""));  // an empty argument: the function's default
                continue;
            }
            const py::object* v = find(values, arg.key);
            try {
                parts.push_back(write_arg(self, arg, v ? *v : py::object(py::str(""))));
            } catch (py::error_already_set& e) {
                // the quoting rule refuses a typed formula it cannot write as one argument,
                // and both it and a bare argument refuse several areas: the box names the
                // row, and nothing is written
                if ((arg.how != Write::Rule && arg.how != Write::Bare) || !e.matches(PyExc_ValueError)) throw;
                show_error(py::str("“{}”中的{}").format(caption_for(arg.key), py::str(e.value())));
                return py::none();
            }
            if (arg.how == Write::Rule && v && PyUnicode_Check(v->ptr()) &&
                py::str(*v).attr("startswith")("=").cast<bool>())
                typed.append(py::make_tuple(caption_for(arg.key), *v));
        }
    } catch (const Refuse& r) {
        show_error(py::str(r.message));
        return py::none();
    }
    // 3. required rows in sight, in row order: the box names the first empty one
    for (const auto& r : s->rows) {
        if (!r.required || is_unseen(r.key)) continue;
        const py::object* v = find(values, r.key);
        // a text of blanks only (spaces, full-width U+3000, tabs) is as empty as no text
        if (v == nullptr || blank_text(*v) || !PyObject_IsTrue(v->ptr())) {
            if (PyErr_Occurred()) throw py::error_already_set();
            show_error(py::str("{}：请填写“{}”").format(py::str(s->incomplete), caption_of(r)));
            return py::none();
        }
    }
    // 4. "=name(" arguments ")"
    py::list texts;
    for (auto& p : parts) texts.append(p);
    py::str joined = py::str(f->separator).attr("join")(texts);
    self.attr("formula") = py::str("={}({})").format(py::str(f->name), joined);
    self.attr("_typed_formulas") = typed;
    if (s->array_formula) self.attr("is_return_array") = true;
    self.attr("insert_formula_and_close")();
    return py::none();
}

py::object toggle_body(const Toggle& t, Args& a) {
    py::handle self = a.self;
    bool show = py::str(a[1]).equal(py::str(t.show_for));
    for (const auto& attr : t.frames) {
        py::object frame = self.attr(attr.c_str());
        if (show) {
            bool packed = frame.attr("winfo_manager")().equal(py::str("pack"));
            if (!packed) frame.attr("pack")("fill"_a = "x", "pady"_a = py::make_tuple(0, 15));
        } else {
            frame.attr("pack_forget")();
        }
    }
    // rows that appear must not be cut off, nor a window left larger than its rows
    self.attr("center_window")();
    return py::none();
}

}  // namespace

Row range_row(std::string caption, std::string key) { return row(RowKind::Range, std::move(caption), std::move(key)); }

Row input_row(std::string caption, std::string key, std::string default_value) {
    Row r = row(RowKind::Input, std::move(caption), std::move(key));
    r.initial = std::move(default_value);
    return r;
}

Row title_row(std::string caption, std::string key, std::string default_value) {
    return input_row(std::move(caption), std::move(key), std::move(default_value)).written(Write::Rule);
}

Row column_row(std::string caption, std::string key) {
    Row r = row(RowKind::Column, std::move(caption), std::move(key));
    r.frame = r.key + "_frame";
    return r;
}

Row choice_row(std::string caption, std::string key, std::vector<Value> options) {
    Row r = row(RowKind::Choice, std::move(caption), std::move(key));
    r.options = std::move(options);
    return r;
}

Row searchable_row(std::string caption, std::string key, std::string options_from) {
    Row r = row(RowKind::Searchable, std::move(caption), std::move(key));
    r.options_from = std::move(options_from);
    return r;
}

Row entry_row(std::string caption, std::string key, std::string default_value) {
    Row r = row(RowKind::Entry, std::move(caption), std::move(key));
    r.initial = std::move(default_value);
    return r;
}

Row combo_row(std::string caption, std::string key, std::vector<std::pair<std::string, Value>> pairs,
              Value default_value) {
    Row r = row(RowKind::Combo, std::move(caption), std::move(key));
    r.pairs = std::move(pairs);
    r.initial = std::move(default_value);
    return r;
}

Row check_row(std::string caption, std::string key, bool default_value) {
    Row r = row(RowKind::Check, std::move(caption), std::move(key));
    r.initial = default_value;
    return r;
}

Row button_row(std::string caption, std::string method) {
    Row r = row(RowKind::Button, std::move(caption), "");
    r.command = std::move(method);
    return r;
}

Row password_row(std::string caption, std::string key) {
    return row(RowKind::Password, std::move(caption), std::move(key));
}

Arg bare(std::string key) { return arg_of(std::move(key), Write::Bare); }
Arg quoted(std::string key) { return arg_of(std::move(key), Write::Quoted); }
Arg rule(std::string key) { return arg_of(std::move(key), Write::Rule); }

namespace {

// The writer of a typed count; `when_empty` is the argument an empty row writes.
Writer count_writer(std::string what, long long min, long long most, std::optional<std::string> when_empty) {
    return [what, min, most, when_empty](py::handle, const py::object& value) -> py::object {
        py::str text(value);
        std::string typed = utf8(text);
        // blanks of any width around the digits are dropped, and digits typed full-width
        // (１２) read as theirs; a row of blanks only is refused (the box shows them), an
        // empty row writes `when_empty`
        std::string t = utf8(ascii_forms(text).attr("strip")());
        if (typed.empty() && when_empty) return py::str(*when_empty);
        bool digits = !t.empty() && t.size() <= 15 && t.find_first_not_of("0123456789") == std::string::npos;
        if (!digits || std::stoll(t) < min || std::stoll(t) > most)
            throw Refuse{what + "必须是" + (min > 0 ? "正整数" : "不小于 0 的整数") + "（最大 " +
                         std::to_string(most) + "），现在是 \"" + typed + "\""};
        return py::str(std::to_string(std::stoll(t)));
    };
}

}  // namespace

Writer whole_number(std::string what, long long min, long long most, std::optional<long long> when_empty) {
    std::optional<std::string> empty;
    if (when_empty) empty = std::to_string(*when_empty);
    return count_writer(std::move(what), min, most, std::move(empty));
}

Writer whole_number_or_empty(std::string what, long long min, long long most) {
    return count_writer(std::move(what), min, most, std::string());
}

Writer whole_number_or_cell(std::string what, long long min, long long most, std::optional<long long> when_empty) {
    Writer plain = whole_number(what, min, most, when_empty);
    // a text that is neither a number in bounds nor a cell: the refusal says a cell is taken too
    Writer number = [what, min, most, plain](py::handle self, const py::object& value) -> py::object {
        try {
            return plain(self, value);
        } catch (Refuse&) {
            throw Refuse{what + "必须是一个单元格或" + (min > 0 ? "正整数" : "不小于 0 的整数") + "（最大 " +
                         std::to_string(most) + "），现在是 \"" + utf8(py::str(value)) + "\""};
        }
    };
    return [what, number](py::handle self, const py::object& value) -> py::object {
        py::str text(value);
        // the quoting rule leaves a picked reference as it is, and nothing else
        py::object written;
        try {
            written = self.attr("format_input_selector_value")(text);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            return number(self, value);  // a broken typed formula: refused as no number
        }
        // a reference comes back bare (in ASCII forms when typed full-width), a text quoted,
        // a typed formula without its "="
        bool typed_formula = text.attr("startswith")("=").cast<bool>();
        if (!typed_formula && !py::str(written).attr("startswith")("\"").cast<bool>()) {
            py::str address = py::str(written).attr("rsplit")("!", 1)[py::int_(-1)];
            if (address.attr("find")(":").cast<long long>() < 0) return written;
            throw Refuse{what + "只能是一个数字或一个单元格，现在是 \"" + utf8(text) + "\""};
        }
        // a typed cell address (B2, B$2, 表!B2, or written as a formula =B2) is that cell: the
        // row takes no text
        py::str typed = typed_formula ? py::str(text[py::slice(1, PY_SSIZE_T_MAX, 1)]) : text;
        py::object cell = typed_cell(typed);
        // a cell of another sheet only where the book has that sheet, as the quoting rule reads it
        if (!cell.is_none() &&
            (py::str(cell).attr("find")("!").cast<long long>() < 0 ||
             !py::str(self.attr("format_input_selector_value")(cell)).attr("startswith")("\"").cast<bool>()))
            return cell;
        return number(self, value);
    };
}
Arg custom(std::string key, Writer writer) {
    Arg a = arg_of(std::move(key), Write::Custom);
    a.custom = std::move(writer);
    return a;
}

py::object make_dialog_class(DialogSpec spec_in, const py::object& base, const std::string& module) {
    if (spec_in.formulas.empty() && !spec_in.function.empty()) {
        Formula f;
        f.name = spec_in.function;
        for (const auto& r : spec_in.rows) {
            if (r.kind == RowKind::Button) continue;
            f.args.push_back(arg_of(r.key, r.write.value_or(r.kind == RowKind::Range ? Write::Bare : Write::Quoted)));
        }
        spec_in.formulas.push_back(std::move(f));
    }
    auto s = std::make_shared<const DialogSpec>(std::move(spec_in));
    const std::string& cls = s->name;

    std::vector<std::pair<std::string, py::object>> standard;
    standard.emplace_back("__init__", method(method_spec(cls, "__init__", s->init_params),
                                             [s, base](Args& a) { return init_body(s, base, a); }, module));
    if (has_columns(*s)) {
        FuncSpec fs = method_spec(cls, "_update_column_dropdowns");
        fs.varargs = true;
        standard.emplace_back("_update_column_dropdowns",
                              method(fs, [s](Args& a) { return refill_body(s, a); }, module));
    }
    if (s->sample)
        standard.emplace_back("create_example_data", method(method_spec(cls, "create_example_data"),
                                                            [s](Args& a) { return sample_body(s, a); }, module));
    standard.emplace_back("on_ok", method(method_spec(cls, "on_ok"), [s](Args& a) { return ok_body(s, a); }, module));

    // extra methods and toggles go before the standard method they name
    std::vector<std::pair<std::string, std::pair<std::string, py::object>>> extra;
    for (const auto& m : s->methods)
        extra.push_back({m.before, {m.name, method(method_spec(cls, m.name, m.params, m.doc), m.body, module)}});
    for (const auto& t : s->toggles)
        extra.push_back({"on_ok", {t.method, method(method_spec(cls, t.method, {vcore::arg("selected_mode")}),
                                                    [t](Args& a) { return toggle_body(t, a); }, module)}});

    ClassSpec c;
    c.name = cls;
    c.doc = s->doc;
    c.bases = {base};
    for (auto& [name, fn] : standard) {
        for (auto& [anchor, member] : extra)
            if (anchor == name) c.members.push_back(member);
        c.members.emplace_back(name, fn);
    }
    for (auto& [anchor, member] : extra)
        if (std::none_of(standard.begin(), standard.end(), [&](const auto& p) { return p.first == anchor; }))
            c.members.push_back(member);
    return make_class(c, module);
}

py::object make_factory(py::module_& m, const FactorySpec& f, const std::string& module) {
    py::dict table;
    for (const auto& [key, cls] : f.keys) table[key] = m.attr(cls);
    const std::string name = f.name, refusal = f.refusal;
    FuncSpec spec = function_spec("create_dialog", {arg(f.key_param), arg("control", py::none())}, f.create_doc.c_str());
    spec.qualname = name + ".create_dialog";
    Body create = [name, refusal](Args& a) -> py::object {
        py::object key = a[0];
        py::object cls = global(name.c_str()).attr("dialog_map").attr("get")(key);
        if (!cls.is_none()) return cls();  // `control` is not used
        PyObject* text = PyObject_Str(key.ptr());
        if (!text) throw py::error_already_set();
        PyObject* message = PyUnicode_Concat(py::str(refusal).ptr(), text);
        Py_DECREF(text);
        if (!message) throw py::error_already_set();
        PyErr_SetObject(PyExc_ValueError, message);
        Py_DECREF(message);
        throw py::error_already_set();
    };
    ClassSpec c;
    c.name = name;
    c.doc = f.doc;
    c.members = {{"dialog_map", table}, {"create_dialog", staticmethod(make_function(spec, create, module))}};
    return make_class(c, module);
}

}  // namespace formkit::decl
