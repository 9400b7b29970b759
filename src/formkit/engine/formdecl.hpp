// Dialogs declared as data on ChartDialogBase.
//
// A chart or tool dialog is not written as a class by hand: it is a DialogSpec
// (window, rows in screen order, required rows and their message, the formula
// template(s), the sample table) and make_dialog_class() turns it into a Python
// class deriving from formkit's ChartDialogBase, with its own methods in its own
// class dictionary:
//   __init__            base constructor, center_window, [before_rows], the link
//                       row (when `link` is set), the rows, make_buttons(on_ok),
//                       the write trace of `refill_from` (when there are column
//                       rows), each toggle applied to its row's value, [after_build]
//   _update_column_dropdowns(*args)   only when the dialog has column rows: one
//                       header read of `refill_from`, then every column row gets
//                       _update_dropdown_options(frame, values, default_index=i)
//                       (a numbers_only() row whose column holds no numbers: left empty)
//   create_example_data only when `sample` is set
//   on_ok               reads every row, writes every argument as its Arg says
//                       (a custom writer may refuse with Refuse{"text"}), tests
//                       the required rows in row order (error box "错误" with
//                       `incomplete` and the caption of the first empty row; a row
//                       of blanks only, U+3000 included, is empty), sets
//                       `formula` (and `_typed_formulas`: (caption, text) of each row
//                       whose typed formula is written bare, named if the cell refuses
//                       the formula) and insert_formula_and_close(). A row whose frame
//                       is out of the layout (hidden by a toggle) is neither
//                       checked nor written: its argument is left empty.
//   extra methods (`methods`, e.g. get_all_map_names, on_open_chrome) and the
//   show/hide callbacks of `toggles`, placed before the method named in `before`.
//
// The formula is either derived from the rows (`function`: one argument per row in
// row order; range rows bare, title rows by the quoting rule, the others quoted,
// unless a row says otherwise with written()) or given as templates (`formulas`).
//
// Example (a chart dialog):
//
//   using namespace formkit::decl;
//   DialogSpec s;
//   s.name = "WordCloudDialog";
//   s.doc = "\n    词云图配置对话框\n    ";
//   s.title = "生成词云图"; s.width = 0.3; s.height = 0.5;
//   s.link = Link{"查看词云图使用教程", vcore::kWebsiteUrl};
//   s.rows = {range_row("第一步：选择数据表格区域").need(),
//             column_row("第二步：指定词语列名", "word_column").need(),   // frame kept in word_column_frame
//             column_row("第三步：指定权重列名", "weight_column").need(),
//             title_row("第四步：图表标题（可选）", "chart_title", "词云图")};
//   s.function = "vc_WordCloud";     // =vc_WordCloud($A$1:$B$11, "词语", "权重", "词云图")
//   s.sample = Sample{"词云图示例数据", {{"词语", "权重"}, {"Python", 100}}};
//   py::object cls = make_dialog_class(s, ChartDialogBase, "vantorpy.plotforms");
//
// A tool dialog: no link and no sample, `init_params = {arg("parent", py::none())}`,
// `formulas` with the separator ",", combo rows for options and switches (pairs of
// display text and actual value; a boolean actual value reads back as "1"/"0"),
// toggles for rows shown only for one choice, custom writers for values that must
// be checked, several formulas chosen by `when`.
//
// Arguments written "by the quoting rule" always go through the dialog's own
// format_input_selector_value (formkit's one quoting routine).
#pragma once
#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vcore/addresses.hpp"
#include "vcore/vcore.hpp"

namespace formkit::decl {
namespace py = pybind11;

// A value of a sample cell, a default or an option: None, a truth value, a whole
// number, a decimal number or a text.
struct Value {
    enum class Kind { None, Bool, Int, Float, Text };
    Kind kind = Kind::None;
    long long i = 0;
    double f = 0;
    std::string s;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : kind(Kind::Bool), i(b) {}
    Value(int v) : kind(Kind::Int), i(v) {}
    Value(long long v) : kind(Kind::Int), i(v) {}
    Value(double v) : kind(Kind::Float), f(v) {}
    Value(const char* v) : kind(Kind::Text), s(v) {}
    Value(std::string v) : kind(Kind::Text), s(std::move(v)) {}

    py::object object() const;
};

using Table = std::vector<std::vector<Value>>;

enum class RowKind {
    Range,       // make_range_selector(caption, key, is_cell=...): picked only
    Input,       // make_input_selector(caption, key, is_cell=..., default_value=...)
    Column,      // make_dropdown(caption, key, []), refilled from the header row
    Choice,      // make_dropdown(caption, key, options): fixed options, first preselected
    Searchable,  // make_searchable_dropdown(caption, key, options=self.<options_from>())
    Entry,       // make_entry(caption, key, default=...)
    Combo,       // make_combo(caption, key, pairs, default, self.<command> or None)
    Check,       // make_checkbox(caption, key, default)
    Button,      // make_button(caption, self.<command>): no variable
    Password,    // make_password_entry(caption, key, default): masked on screen
};

enum class Write {
    Bare,         // the row's text unchanged
    Quoted,       // "text", whatever it holds (a " inside doubled)
    Rule,         // self.format_input_selector_value(text); a value it refuses is refused
                  // with the row's caption
    Custom,
};

struct Row {
    RowKind kind = RowKind::Entry;
    std::string caption;
    std::string key;
    Value initial = "";                                 // Input/Entry text, Combo default, Check default
    std::vector<Value> options;                         // Choice
    std::vector<std::pair<std::string, Value>> pairs;   // Combo: (display, actual)
    bool is_cell = false;                               // Range/Input
    bool required = false;                              // tested by on_ok
    std::string frame;                                  // attribute that keeps the row's frame
    int refill_index = -1;                              // Column: -1 = its position among the column rows
    bool numbers = false;                               // Column: takes a column of numbers (numbers())
    std::string options_from;                           // Searchable: method that gives the options
    std::string command;                                // Button command / Combo callback (a method name)
    std::optional<Write> write;                         // as a formula argument (derived formulas):
                                                        // range rows bare, the others quoted, unless set

    Row& need() { required = true; return *this; }
    Row& keep(std::string attr) { frame = std::move(attr); return *this; }
    Row& cell() { is_cell = true; return *this; }
    Row& refill_at(int index) { refill_index = index; return *this; }
    // A column row for a column of numbers: refilled with the column at its place only when
    // that column's first data cells (up to 200) are all numbers, none empty and none TRUE or
    // FALSE, else left empty, so the default of a row the user leaves alone never names a
    // column of texts or of truth values.
    Row& numbers_only() { numbers = true; return *this; }
    Row& calls(std::string method) { command = std::move(method); return *this; }
    Row& written(Write how) { write = how; return *this; }
};

Row range_row(std::string caption, std::string key = "range");
Row input_row(std::string caption, std::string key, std::string default_value = "");
// An input row (typed text or a picked address) written by the quoting rule.
Row title_row(std::string caption, std::string key, std::string default_value);
// The frame is kept in <key>_frame unless keep() names another attribute.
Row column_row(std::string caption, std::string key);
Row choice_row(std::string caption, std::string key, std::vector<Value> options);
Row searchable_row(std::string caption, std::string key, std::string options_from);
Row entry_row(std::string caption, std::string key, std::string default_value = "");
Row combo_row(std::string caption, std::string key, std::vector<std::pair<std::string, Value>> pairs,
              Value default_value = nullptr);
Row check_row(std::string caption, std::string key, bool default_value = false);
Row button_row(std::string caption, std::string method);
Row password_row(std::string caption, std::string key);

// A custom writer may refuse OK with a message: the dialog shows it in an error
// box titled "错误", stays open and writes nothing.
struct Refuse {
    std::string message;
};


using Writer = std::function<py::object(py::handle self, const py::object& value)>;

struct Arg {
    std::string key;
    Write how = Write::Quoted;
    Writer custom;           // Custom: returns the argument's text or throws Refuse
};

Arg bare(std::string key);
Arg quoted(std::string key);
Arg rule(std::string key);
Arg custom(std::string key, Writer writer);

// A typed count written bare: a whole number from `min` to `most`, in decimal digits
// (blanks of any width around it dropped). An empty row writes `when_empty` when one is
// given; a row of blanks only is refused like any other text that is no number.
// Anything else (a word, a decimal, a sign, a formula, a number above `most`) is refused
// with "<what>必须是正整数（最大 <most>），现在是 "<text>"" (or "...不小于 0 的整数..."
// when `min` is 0), so a typed text never becomes formula syntax and the function never
// gets a size it cannot honour.
Writer whole_number(std::string what, long long min, long long most,
                    std::optional<long long> when_empty = std::nullopt);
// The same for a row that may stay empty: an empty row writes an empty argument, so the
// function takes its own default.
Writer whole_number_or_empty(std::string what, long long min, long long most);
// The same as whole_number, or one cell picked with the row's "选择" button (an absolute address, on
// another sheet too), written as that reference; a picked block of cells is refused
// with "<what>只能是一个数字或一个单元格，现在是 "<text>"".
Writer whole_number_or_cell(std::string what, long long min, long long most,
                            std::optional<long long> when_empty = std::nullopt);

// The row values that on_ok read, by key (a text for every row but check rows).
using Values = std::vector<std::pair<std::string, py::object>>;

struct Formula {
    std::string name;              // written as "=" + name + "("
    std::vector<Arg> args;
    std::string separator = ", ";
    // Several formulas: the first whose `when` holds (or that has none) is written.
    std::function<bool(const Values&)> when;
};

struct Link {
    std::string text;
    std::string url;
    std::string button = "创建示例数据";
};

struct Sample {
    std::string sheet;
    Table rows;                         // header first
    std::function<py::list()> make;     // generated tables (rows ignored when set)
};

// An extra method of the class. Its body gets the instance in Args::self.
struct Method {
    std::string name;
    std::vector<vcore::Param> params;   // besides self
    const char* doc = nullptr;
    vcore::Body body;
    std::string before = "on_ok";       // placed before this standard method
};

// A method `method(self, selected)` that shows the rows whose frames are kept in
// `frames` when the choice equals `show_for` (packed again across the full width,
// gap 15 below) and hides them otherwise; the constructor applies it once to the
// current value of row `source`.
struct Toggle {
    std::string method;
    std::string source;
    std::string show_for;
    std::vector<std::string> frames;
};

struct DialogSpec {
    std::string name;
    std::string doc;
    std::string title;
    double width = 0.3;
    double height = 0.5;
    std::vector<vcore::Param> init_params;   // constructor parameters besides self
    std::optional<Link> link;                // chart dialogs: help link and sample button
    std::vector<Row> rows;
    std::string refill_from = "range";
    std::vector<Formula> formulas;
    // With no `formulas`: "=<function>(" and one argument per row, in row order,
    // each written as its row says, separated by ", ".
    std::string function;
    std::string incomplete = "请完整填写所有必要信息";
    std::optional<Sample> sample;
    std::vector<Method> methods;
    std::vector<Toggle> toggles;
    bool array_formula = false;              // written with FormulaArray (is_return_array)
    std::function<void(py::handle self)> before_rows;
    std::function<void(py::handle self)> after_build;
};

// The class of a declared dialog, deriving from `base` (formkit's ChartDialogBase).
py::object make_dialog_class(DialogSpec spec, const py::object& base, const std::string& module);

// A dialog factory: a plain class with `dialog_map` (key -> the dialog class bound on the
// module under the given name, in the given order) and the static method
// create_dialog(<key_param>, control=None). It reads the table through the module's own
// name `name` at every call, makes a new dialog with no arguments, and refuses a key
// outside the table with ValueError(refusal + the key's text form).
struct FactorySpec {
    std::string name;
    std::string doc;
    std::string key_param;
    std::string create_doc;
    std::string refusal;
    std::vector<std::pair<const char*, const char*>> keys;  // key, class name
};
py::object make_factory(py::module_& m, const FactorySpec& f, const std::string& module);

}  // namespace formkit::decl
