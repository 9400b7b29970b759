// The index sheet, the financial number format and the conditional-format routine.
#include <string>

#include "workbook.hpp"

namespace py = pybind11;

namespace wb {

namespace {

// A sheet name as a link target: bare when Excel reads it bare (letters, digits,
// underscores, not starting with a digit), otherwise in single quotes with inner quotes
// doubled, so names with blanks or hyphens still lead to their sheet.
std::string sheet_ref(const std::string& name) {
    // A name is bare only if it is non-empty, does not start with a digit, and every byte is a
    // letter, digit, underscore or a byte of 0x80 or above; so a UTF-8 name passes the byte test.
    bool bare = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
    for (unsigned char ch : name) {
        if (ch >= 0x80 || ch == '_' || (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') ||
            (ch >= 'a' && ch <= 'z'))
            continue;
        bare = false;
        break;
    }
    // Anything else is quoted, with each inner apostrophe doubled: Q1's becomes 'Q1''s', and Q1
    // Sales becomes 'Q1 Sales'.
    if (bare) return name;
    std::string out = "'";
    for (char ch : name) {
        out += ch;
        if (ch == '\'') out += '\'';
    }
    return out + "'";
}

// Four sections separated by semicolons: positives, negatives shown in parentheses, zero, and
// text.
const char* kFinancialFormat = "_(#,##0_);(#,##0);_(?-?_);@";

bool truthy(py::handle v) {
    // PyObject_IsTrue returns -1 when __bool__ raises; that Python error is passed on rather than
    // read as false.
    int t = PyObject_IsTrue(v.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

}  // namespace

// The argument must already be a str, because the length and character macros do not check the
// type; literal() checks before calling.
bool needs_literal(py::handle text) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    if (n == 0) return false;
    Py_UCS4 c = PyUnicode_READ_CHAR(text.ptr(), 0);
    // A one-character text has no second character, so next is 0 and a lone "." is not quoted.
    // ".5" is quoted, while "a5" and "" are not.
    Py_UCS4 next = n > 1 ? PyUnicode_READ_CHAR(text.ptr(), 1) : 0;
    // a formula, an apostrophe Excel would swallow, a sign, or a leading digit (numbers,
    // dates, times, fractions, percentages), also after a point
    return c == '=' || c == '\'' || c == '+' || c == '-' || c == '@' || Py_UNICODE_ISDECIMAL(c) ||
           (c == '.' && Py_UNICODE_ISDECIMAL(next));
}

py::object literal(py::handle value) {
    if (!PyUnicode_Check(value.ptr()) || !needs_literal(value))
        return py::reinterpret_borrow<py::object>(value);
    // PyUnicode_Concat returns a new reference, so it is stolen rather than borrowed; a NULL
    // result carries the Python error out.
    PyObject* r = PyUnicode_Concat(py::str("'").ptr(), value.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object create_index_sheet() {
    py::object ws = create_sheet("目录");
    py::object application = app();
    long long n = whole(application.attr("Sheets").attr("Count"));
    py::object xlo = g("xlo");
    // Row i of column A gets a link to the i-th sheet. The loop starts at 2, so sheet 1 gets no
    // row and the first link sits in A2.
    for (long long i = 2; i <= n; ++i) {
        py::object anchor = xlo.attr("Range")(vcore::str("A" + std::to_string(i)));
        std::string name = vcore::utf8(application.attr("Sheets")(i).attr("Name"));
        // The address argument is empty and the third argument is the in-workbook target, so the
        // link jumps to cell A1 of that sheet instead of opening a file.
        ws.attr("Hyperlinks").attr("Add")(anchor, vcore::str(""), vcore::str(sheet_ref(name) + "!A1"));
    }
    print_status("目录已创建");
    return py::none();
}

py::object standard_number_format() {
    py::object application = app();
    py::object sel = application.attr("Selection");
    bool has_cells = false;
    // A selection that is None or falsy, or one without a Cells attribute (such as a shape),
    // counts as no cells. The lookup's new reference is released, and its AttributeError is
    // cleared so it does not leak into later calls.
    if (!sel.is_none() && truthy(sel)) {
        PyObject* cells = PyObject_GetAttrString(sel.ptr(), "Cells");
        if (cells) {
            has_cells = true;
            Py_DECREF(cells);
        } else {
            PyErr_Clear();
        }
    }
    if (!has_cells) {
        msgbox("请先选择单元格以设置标准金融数值格式");
        return py::none();
    }
    try {
        // A whole column or row is formatted where the sheet has data, not over a
        // million empty cells: such areas are cut to the sheet's used range.
        py::object sheet = sel.attr("Worksheet");
        long long sheet_rows = whole(sheet.attr("Rows").attr("Count"));
        long long sheet_cols = whole(sheet.attr("Columns").attr("Count"));
        py::object areas = sel.attr("Areas");
        long long n_areas = whole(areas.attr("Count"));
        for (long long k = 1; k <= n_areas; ++k) {
            py::object area = areas(k);
            // An area is a whole column if its row count equals the sheet's row count, and a whole
            // row if its column count equals the sheet's column count.
            if (whole(area.attr("Rows").attr("Count")) == sheet_rows ||
                whole(area.attr("Columns").attr("Count")) == sheet_cols) {
                area = application.attr("Intersect")(area, sheet.attr("UsedRange"));
                // Intersect gives None when the area lies outside the used range, for example an
                // empty column; that area is skipped.
                if (area.is_none()) continue;
            }
            for (auto cell : area.attr("Cells")) cell.attr("NumberFormat") = kFinancialFormat;
        }
    } catch (std::exception&) {
        // the first refusal ends the walk; cells formatted so far keep their format
    }
    return py::none();
}

py::object create_condition_format() {
    py::object xlo = g("xlo");
    py::object constants = g("constants");
    // The rules cover a fixed block, A1:ZZ100000, of the active sheet. In $B1 the column is fixed
    // and the row is relative, so each row is judged by its own B cell. In A$3 the row is fixed,
    // so each column is judged by its own row-3 date.
    py::object rng = xlo.attr("active_worksheet")().attr("Range")("A1:ZZ100000");
    // These are the exact formula texts added below. Rules whose Formula1 matches one of them
    // exactly are deleted first, so running the routine again does not stack duplicates, and other
    // rules are left alone.
    const char* own[] = {
        "=find(\"1\",$B1)>0", "=find(\"2\",$B1)>0", "=find(\"3\",$B1)>0", "=find(\"4\",$B1)>0",
        "=find(\"5\",$B1)>0", "=find(\"6\",$B1)>0", "=$B1=\"t\"",          "=$B1=\"tt\"",
        "=find(\"b\",$B1)>0", "=find(\"u\",$B1)>0", "=find(\"i\",$B1)>0", "=find(\"d\",$B1)>0",
        "=MONTH(A$3)=3",      "=MONTH(A$3)=6",      "=MONTH(A$3)=9",      "=MONTH(A$3)=12"};

    py::object fcs = rng.attr("FormatConditions");
    long long n = whole(fcs.attr("Count"));
    // The loop deletes from the highest index down, because deleting rule i shifts every later
    // rule down by one. For the same reason each rule is fetched again by index instead of being
    // taken from a list made in advance.
    for (long long i = n; i >= 1; --i) {
        py::object rule = rng.attr("FormatConditions")(i);
        py::object f = rule.attr("Formula1");
        bool mine = false;
        // Formula1 may not be a str for some rule types; those rules are never counted as own
        // rules.
        if (PyUnicode_Check(f.ptr())) {
            for (const char* t : own) {
                if (PyUnicode_CompareWithASCIIString(f.ptr(), t) == 0) {
                    mine = true;
                    break;
                }
            }
        }
        if (mine) rule.attr("Delete")();
    }

    py::object expression = constants.attr("xlExpression");
    auto add = [&](const std::string& formula) {
        return rng.attr("FormatConditions").attr("Add")(expression, py::none(), vcore::str(formula));
    };
    for (int d = 1; d <= 6; ++d) {
        py::object rule = add("=find(\"" + std::to_string(d) + "\",$B1)>0");
        rule.attr("Interior").attr("Color") = g(("COLOR" + std::to_string(d)).c_str());
        // StopIfTrue is off, so a B cell holding several digits or letters, such as "1b", gets
        // both the fill and the bold. The t and tt rules leave StopIfTrue at its default.
        rule.attr("StopIfTrue") = false;
    }
    {
        py::object rule = add("=$B1=\"t\"");
        rule.attr("Interior").attr("Color") = g("COLOR_T_BG");
        rule.attr("Font").attr("Color") = g("COLOR_WHITE");
    }
    {
        py::object rule = add("=$B1=\"tt\"");
        rule.attr("Interior").attr("Color") = g("COLOR_TT_BG");
        rule.attr("Font").attr("Color") = g("COLOR_WHITE");
    }
    struct Letter {
        char letter;
        const char* member;
        py::object value;
    };
    // Each entry names the Font member to set and the value to set it to. The values differ in
    // type, so each is kept as a Python object; both u and d set Underline.
    const Letter letters[] = {{'u', "Underline", py::int_(2)},
                              {'i', "Italic", py::bool_(true)},
                              {'b', "Bold", py::bool_(true)},
                              {'d', "Underline", py::int_(-4119)}};
    for (const Letter& l : letters) {
        py::object rule = add(std::string("=find(\"") + l.letter + "\",$B1)>0");
        rule.attr("Font").attr(l.member) = l.value;
        rule.attr("StopIfTrue") = false;
    }
    for (int month : {3, 6, 9, 12}) {
        py::object rule = add("=MONTH(A$3)=" + std::to_string(month));
        // A column whose row-3 date falls in March, June, September or December gets a thin solid
        // right border, marking the end of a quarter.
        py::object border = rule.attr("Borders")(constants.attr("xlRight"));
        border.attr("LineStyle") = constants.attr("xlContinuous");
        border.attr("ThemeColor") = 2;
        border.attr("TintAndShade") = 0;
        border.attr("Weight") = constants.attr("xlThin");
    }
    vcore::log("info", "已设置B列以及3行的条件格式");
    return py::none();
}

}  // namespace wb
