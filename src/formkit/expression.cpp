// Reading a typed formula ("=A1&B1", "=SUM(A1:A3)") that a dialog is about to write
// bare as one argument of its call: the text after "=" must be one complete
// expression of the formula language, so it can neither end the call early, add
// arguments of its own, nor leave an operator or a text open ("==D1", "=1+",
// "=A1), X(1", "=\"abc").
//
// The reading is deliberately a little wider than the spreadsheet's (any name or
// reference shape, any intersection of operands), but never about where an argument
// ends: brackets and texts must close inside the expression and a comma stands only
// inside a call or a bracket.
#include <string>
#include <string_view>

#include "formkit.hpp"

namespace formkit {
namespace {

// Deeper nesting than the spreadsheet's 64 levels is refused: every bracket, call and
// argument goes through expression(), so this bounds the reader's recursion whatever
// the text.
constexpr int kMaxDepth = 64;

bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_letter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_blank(char32_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Characters of a name, a cell or a column/row reference (Sheet1, $A$1, T.TEST, 名称).
bool is_word(char32_t c) {
    return is_letter(c) || is_digit(c) || c == '_' || c == '.' || c == '$' || c == '\\' || c == '?' || c >= 0x80;
}
char32_t upper(char32_t c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

class Reader {
public:
    explicit Reader(std::u32string text) : s_(std::move(text)) {}

    bool whole() {
        if (!expression()) return false;
        blanks();
        return i_ == s_.size();
    }

private:
    std::u32string s_;
    size_t i_ = 0;
    int depth_ = 0;

    bool at_end() const { return i_ >= s_.size(); }
    char32_t peek(size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : 0; }
    // Skips blanks; true when there were any.
    bool blanks() {
        size_t from = i_;
        while (!at_end() && is_blank(s_[i_])) ++i_;
        return i_ > from;
    }
    bool take(char32_t c) {
        if (peek() != c) return false;
        ++i_;
        return true;
    }

    struct Nest {
        int& depth;
        bool ok;
        explicit Nest(int& d) : depth(d), ok(++d <= kMaxDepth) {}
        ~Nest() { --depth; }
    };

    // comparison < concatenation < addition < multiplication < power < sign < percent
    // < reference operators (":" and the blank of an intersection) < operand
    bool expression() {
        Nest nest(depth_);
        if (!nest.ok) return false;
        if (!concatenation()) return false;
        for (;;) {
            blanks();
            char32_t c = peek();
            if (c == '=') {
                ++i_;
            } else if (c == '<' || c == '>') {
                ++i_;
                if (peek() == '=' || (c == '<' && peek() == '>')) ++i_;
            } else {
                return true;
            }
            if (!concatenation()) return false;
        }
    }
    template <class Next>
    bool chain(Next next, std::u32string_view ops) {
        if (!(this->*next)()) return false;
        for (;;) {
            blanks();
            if (at_end() || ops.find(peek()) == std::u32string_view::npos) return true;
            ++i_;
            if (!(this->*next)()) return false;
        }
    }
    bool concatenation() { return chain(&Reader::addition, U"&"); }
    bool addition() { return chain(&Reader::multiplication, U"+-"); }
    bool multiplication() { return chain(&Reader::power, U"*/"); }
    bool power() { return chain(&Reader::sign, U"^"); }
    bool sign() {
        blanks();
        while (peek() == '+' || peek() == '-' || peek() == '@') {
            ++i_;
            blanks();
        }
        if (!reference()) return false;
        for (;;) {
            size_t before = i_;
            blanks();
            if (!take('%')) {
                i_ = before;
                return true;
            }
        }
    }
    bool reference() {
        if (!operand()) return false;
        for (;;) {
            size_t before = i_;
            bool spaced = blanks();
            if (take(':')) {
                blanks();
                if (!operand()) return false;
            } else if (spaced && starts_operand(peek())) {
                if (!operand()) return false;  // an intersection: A1:B5 B2:C3
            } else {
                i_ = before;
                return true;
            }
        }
    }
    static bool starts_operand(char32_t c) {
        return c != 0 && (is_word(c) || c == '"' || c == '(' || c == '{' || c == '#' || c == '\'' || c == '[');
    }

    bool operand() {
        blanks();
        char32_t c = peek();
        if (c == '"') return text();
        if (c == '#') return error_value();
        if (c == '{') return array();
        if (c == '(') {
            ++i_;
            if (!expression()) return false;
            for (;;) {  // a union of references: (A1:A3,C1:C3)
                blanks();
                if (take(')')) return spill();
                if (!take(',')) return false;
                if (!expression()) return false;
            }
        }
        if (c == '\'') return quoted_sheet() && after_sheet();
        if (c == '[') {
            if (!brackets()) return false;  // a book prefix, or a structured reference
            if (take('!')) return after_sheet();
            if (is_word(peek()) && word() && take('!')) return after_sheet();
            return true;
        }
        if (is_digit(c) || (c == '.' && is_digit(peek(1)))) return number_or_rows();
        if (is_word(c)) {
            word();
            if (take('!')) return after_sheet();
            if (peek() == '(') return call();
            if (peek() == '[') return brackets();
            return spill();
        }
        return false;
    }

    // What stands after "Sheet!": a cell, a column or row, or a name.
    bool after_sheet() {
        if (peek() == '#') return error_value();  // Sheet1!#REF!
        if (!is_word(peek())) return false;
        word();
        return spill();
    }
    bool spill() {
        take('#');  // A1#: the whole spilled range
        return true;
    }
    bool word() {
        size_t from = i_;
        while (!at_end() && is_word(s_[i_])) ++i_;
        return i_ > from;
    }
    bool call() {
        ++i_;  // "("
        for (;;) {
            blanks();
            if (take(')')) return spill();
            if (peek() != ',' && !expression()) return false;  // an empty argument is allowed
            blanks();
            if (take(')')) return spill();
            if (!take(',')) return false;
        }
    }
    bool text() {
        ++i_;
        for (;;) {
            if (at_end()) return false;
            if (s_[i_++] != '"') continue;
            if (peek() == '"') {
                ++i_;
                continue;
            }
            return true;
        }
    }
    bool quoted_sheet() {
        ++i_;
        bool any = false;
        for (;;) {
            if (at_end()) return false;
            if (s_[i_] == '\'') {
                if (peek(1) == '\'') {
                    i_ += 2;
                    any = true;
                    continue;
                }
                ++i_;
                return any && take('!');
            }
            ++i_;
            any = true;
        }
    }
    // [...] with nested brackets ([[#This Row],[列]]); texts inside are not special.
    bool brackets() {
        int level = 0;
        do {
            if (at_end()) return false;
            if (s_[i_] == '[') ++level;
            else if (s_[i_] == ']') --level;
            ++i_;
        } while (level > 0);
        return true;
    }
    bool error_value() {
        static const char* const known[] = {"#NULL!", "#DIV/0!", "#VALUE!", "#REF!", "#NAME?", "#NUM!", "#N/A",
                                            "#GETTING_DATA", "#SPILL!", "#CALC!", "#FIELD!", "#BLOCKED!",
                                            "#CONNECT!", "#BUSY!", "#UNKNOWN!"};
        for (const char* k : known) {
            size_t n = std::char_traits<char>::length(k);
            if (i_ + n > s_.size()) continue;
            bool same = true;
            for (size_t j = 0; j < n && same; ++j) same = upper(s_[i_ + j]) == static_cast<char32_t>(k[j]);
            if (same) {
                i_ += n;
                return true;
            }
        }
        return false;
    }
    // 12, 1.5, .5, 1E+3; "1:3" (whole rows) reads as two numbers joined by ":".
    bool number_or_rows() {
        while (is_digit(peek())) ++i_;
        if (take('.'))
            while (is_digit(peek())) ++i_;
        if (upper(peek()) == 'E' && (is_digit(peek(1)) || ((peek(1) == '+' || peek(1) == '-') && is_digit(peek(2))))) {
            i_ += 2;
            while (is_digit(peek())) ++i_;
        }
        // a name cannot start with a digit: "1A" is no operand
        return !(is_letter(peek()) || peek() == '_');
    }
    // {1,2;3,4}: constants only.
    bool array() {
        ++i_;
        for (;;) {
            blanks();
            while (peek() == '+' || peek() == '-') ++i_;
            char32_t c = peek();
            if (c == '"') {
                if (!text()) return false;
            } else if (c == '#') {
                if (!error_value()) return false;
            } else if (is_digit(c) || (c == '.' && is_digit(peek(1)))) {
                if (!number_or_rows()) return false;
            } else if (is_letter(c)) {
                size_t from = i_;
                word();
                std::u32string w;
                for (size_t j = from; j < i_; ++j) w.push_back(upper(s_[j]));
                if (w != U"TRUE" && w != U"FALSE") return false;
            } else {
                return false;
            }
            blanks();
            if (take('}')) return true;
            if (!take(',') && !take(';')) return false;
        }
    }
};

}  // namespace

bool is_expression(const py::str& text) {
    PyObject* o = text.ptr();
    Py_ssize_t n = PyUnicode_GetLength(o);
    if (n < 0) throw py::error_already_set();
    std::u32string s;
    s.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) s.push_back(static_cast<char32_t>(PyUnicode_ReadChar(o, i)));
    return Reader(std::move(s)).whole();
}

}  // namespace formkit
