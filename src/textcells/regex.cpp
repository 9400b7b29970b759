// regexExtract, regexMatch and regexReplace: the runtime's `re` engine, with compiled
// patterns kept in a bounded cache by their text. regexExtract matches the patterns users
// usually type (pieces with counts, sets, groups, alternatives, anchors) here, with the
// engine's rules and answers; any other pattern goes to the engine.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "textcells.hpp"
#include "vcore/func.hpp"
#include "vcore/runtime.hpp"

// The rare answers of a character test, kept out of line so that the usual ones stay inline
// in the loops that ask.
#if defined(_MSC_VER) && !defined(__clang__)
#define REGEX_OUT_OF_LINE __declspec(noinline)
#else
#define REGEX_OUT_OF_LINE __attribute__((noinline))
#endif

namespace textcells {

namespace {

constexpr size_t kCacheSize = 256;

// re.compile, and the compiled patterns of the case-insensitive flag by pattern text (the
// patterns without flags are kept in the pattern cache below).
struct Cache {
    py::object compile;
    py::dict flagged;
};

Cache& cache() {
    static Cache* c = [] {
        auto* c = new Cache;
        c->compile = vcore::import("re").attr("compile");
        return c;
    }();
    return *c;
}

}  // namespace

namespace {

// re.Pattern, and its findall called with the pattern as its first argument (no bound
// method made per call).
struct PatternType {
    PyObject* type;
    PyObject* findall;
};

const PatternType& pattern_type() {
    static PatternType t = [] {
        py::object type = vcore::import("re").attr("Pattern");
        PyObject* findall = py::object(type.attr("findall")).release().ptr();
        return PatternType{type.release().ptr(), findall};
    }();
    return t;
}

// Patterns that are one character class repeated ("\\d+", "\\w+", "\\s+" and their
// negations): findall gives the maximal runs of the class, which are read here directly,
// with the classes of the runtime's regular expressions for a text pattern (Unicode
// decimal digits; letters, digits and "_"; Unicode white space).
enum class Run { None, Digit, Word, Space, NotDigit, NotWord, NotSpace };

// The class escape of `c` (d w s and their capitals), or Run::None.
Run class_escape(Py_UCS4 c) {
    switch (c) {
        case 'd': return Run::Digit;
        case 'w': return Run::Word;
        case 's': return Run::Space;
        case 'D': return Run::NotDigit;
        case 'W': return Run::NotWord;
        case 'S': return Run::NotSpace;
        default: return Run::None;
    }
}

Run run_of(PyObject* regex) {
    if (!PyUnicode_CheckExact(regex) || PyUnicode_GET_LENGTH(regex) != 3 || PyUnicode_KIND(regex) != PyUnicode_1BYTE_KIND)
        return Run::None;
    const Py_UCS1* c = PyUnicode_1BYTE_DATA(regex);
    if (c[0] != '\\' || c[2] != '+') return Run::None;
    return class_escape(c[1]);
}

// The class test of one character; letters, digits and "_" below 128 without the
// Unicode tables (the same answers).
inline bool in_run(Run r, Py_UCS4 ch) {
    auto digit = [](Py_UCS4 c) { return c < 128 ? c - '0' < 10u : static_cast<bool>(Py_UNICODE_ISDECIMAL(c)); };
    auto word = [](Py_UCS4 c) {
        if (c < 128) return c - '0' < 10u || (c | 0x20) - 'a' < 26u || c == '_';
        return static_cast<bool>(Py_UNICODE_ISALNUM(c));
    };
    switch (r) {
        case Run::Digit: return digit(ch);
        case Run::Word: return word(ch);
        case Run::Space: return Py_UNICODE_ISSPACE(ch);
        case Run::NotDigit: return !digit(ch);
        case Run::NotWord: return !word(ch);
        case Run::NotSpace: return !Py_UNICODE_ISSPACE(ch);
        default: return false;
    }
}

// The pieces of one text joined by a delimiter: a single piece (most cells have one
// match) is cut from the text directly; a writer is begun from the second piece on.
class Joiner {
public:
    Joiner(PyObject* text, PyObject* delimiter) : text_(text), delimiter_(delimiter) {}
    ~Joiner() {
        if (writing_) _PyUnicodeWriter_Dealloc(&w_);
    }
    Joiner(const Joiner&) = delete;
    Joiner& operator=(const Joiner&) = delete;

    // The piece [from, to) of the text; an empty one when from < 0 (a group that took
    // no part). False with an error set when writing fails.
    bool add(Py_ssize_t from, Py_ssize_t to) {
        if (from < 0 || to < from) from = to = 0;
        if (count_++ == 0) {
            first_from_ = from, first_to_ = to;
            return true;
        }
        if (!writing_) {
            _PyUnicodeWriter_Init(&w_);
            writing_ = true;
            if (!write(first_from_, first_to_)) return false;
        }
        return _PyUnicodeWriter_WriteStr(&w_, delimiter_) >= 0 && write(from, to);
    }

    py::object finish() {
        PyObject* out;
        if (count_ == 0) {
            out = PyUnicode_New(0, 0);
        } else if (!writing_) {
            out = PyUnicode_Substring(text_, first_from_, first_to_);
        } else {
            writing_ = false;
            out = _PyUnicodeWriter_Finish(&w_);
        }
        if (!out) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(out);
    }

private:
    bool write(Py_ssize_t from, Py_ssize_t to) {
        return to == from || _PyUnicodeWriter_WriteSubstring(&w_, text_, from, to) >= 0;
    }

    PyObject* text_;
    PyObject* delimiter_;
    Py_ssize_t count_ = 0, first_from_ = 0, first_to_ = 0;
    _PyUnicodeWriter w_;
    bool writing_ = false;
};

// Adds the runs of `r` in the text's characters (of one storage width) to `j`.
template <class Char>
bool add_runs(Joiner& j, const Char* data, Py_ssize_t n, Run r) {
    Py_ssize_t i = 0;
    while (i < n) {
        while (i < n && !in_run(r, data[i])) ++i;
        if (i == n) break;
        Py_ssize_t start = i;
        while (i < n && in_run(r, data[i])) ++i;
        if (!j.add(start, i)) return false;
    }
    return true;
}

// The text of the pieces that add(joiner, characters) adds, given `text`'s characters in
// their storage width, joined by `delimiter`; add gives false with an error set when it
// fails, or false without one when it leaves the text to the engine (a null object then).
template <class Add>
py::object joined(PyObject* text, PyObject* delimiter, Add add) {
    Joiner j(text, delimiter);
    bool ok;
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND: ok = add(j, PyUnicode_1BYTE_DATA(text)); break;
        case PyUnicode_2BYTE_KIND: ok = add(j, PyUnicode_2BYTE_DATA(text)); break;
        default: ok = add(j, PyUnicode_4BYTE_DATA(text)); break;
    }
    if (!ok) {
        if (!PyErr_Occurred()) return py::object();
        throw py::error_already_set();
    }
    return j.finish();
}

// The runs of `r` in `text` joined by `delimiter` (both exact texts), written once.
py::object join_runs(PyObject* text, Run r, PyObject* delimiter) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    return joined(text, delimiter, [&](Joiner& j, const auto* data) { return add_runs(j, data, n, r); });
}

// ---- patterns of plain pieces -----------------------------------------------------------------
// A pattern that is a row of single-character pieces, each with a count: literal
// characters (also by their code: \xhh, \uhhhh, \Uhhhhhhhh), ".", the classes \d \w \s and
// their negations, and sets in brackets; counts *, +, ?, {m}, {m,}, {m,n}, {,n}, each
// greedy or lazy ("?" after it); groups (capturing, named or not, or not capturing) around
// pieces, without a count of their own; alternatives ("|") of such rows, outside groups and
// without capturing groups, each with "^" or "\A" at its start and "$" or "\Z" at its end
// if need be. No look-arounds. Such a pattern is matched here with the
// runtime's own rules: the leftmost match, found by trying the counts in the engine's
// order of preference, with its character classes for text patterns. A pattern that
// can match an empty text is left to the engine (its rules for empty matches), and so
// is anything this reader does not take. As the engine does, a count is tried only where the
// piece after it can take the next character and only as far as the characters left leave
// enough for the pieces after it, no try begins where fewer characters are left than the
// shortest match takes, and (as it does not) none after the last place of a literal character
// that every match takes.

// One character test.
struct CharTest {
    enum Kind : std::uint8_t { Literal, Any, Set } kind = Literal;
    Py_UCS4 ch = 0;  // Literal
    bool negated = false;  // Set
    std::vector<std::pair<Py_UCS4, Py_UCS4>> ranges;  // Set: ranges (single characters too)
    std::vector<Run> classes;  // Set: \d \w \s \D \W \S inside the brackets

    std::uint64_t ascii[2] = {0, 0};  // the answers below 128, made by prepare()

    // The answers below 128 read once into the table.
    void prepare() {
        for (Py_UCS4 c = 0; c < 128; ++c)
            if (test_slow(c)) ascii[c >> 6] |= std::uint64_t{1} << (c & 63);
    }

    // A literal and "." without a branch on the character; a set from the table below 128.
    bool test(Py_UCS4 c) const {
        switch (kind) {
            case Literal: return c == ch;
            case Any: return c != '\n';
            default: break;
        }
        if (c < 128) return (ascii[c >> 6] >> (c & 63)) & 1;
        return test_slow(c);
    }

    REGEX_OUT_OF_LINE bool test_slow(Py_UCS4 c) const {
        switch (kind) {
            case Literal: return c == ch;
            case Any: return c != '\n';
            default: break;
        }
        bool in = false;
        for (const auto& [lo, hi] : ranges)
            if (c >= lo && c <= hi) {
                in = true;
                break;
            }
        if (!in)
            for (Run r : classes)
                if (in_run(r, c)) {
                    in = true;
                    break;
                }
        return in != negated;
    }
};

struct Piece {
    CharTest test;
    Py_ssize_t min = 1, max = 1;  // max -1: no bound
    bool lazy = false;
};

constexpr Py_ssize_t kBlock = 16;

// Whether the kBlock characters from `p` hold `c`.
template <class Char>
bool holds(const Char* p, Char c) {
    bool any = false;
    for (Py_ssize_t i = 0; i < kBlock; ++i) any |= p[i] == c;
    return any;
}

// The first place in s[from, to) that holds `ch`, or `to`.
template <class Char>
Py_ssize_t find_char(const Char* s, Py_ssize_t from, Py_ssize_t to, Py_UCS4 ch) {
    const Char c = static_cast<Char>(ch);
    if (static_cast<Py_UCS4>(c) != ch || from >= to) return to;  // wider than this text's characters
    if constexpr (sizeof(Char) == 1) {
        const void* hit = std::memchr(s + from, c, static_cast<size_t>(to - from));
        return hit ? static_cast<const Char*>(hit) - s : to;
    } else {
        // blocks without a branch inside (the compiler compares a block at once), then the place
        while (to - from >= kBlock && !holds(s + from, c)) from += kBlock;
        while (from < to && s[from] != c) ++from;
        return from;
    }
}

// The last place in s[from, to) that holds `ch`, or from - 1.
template <class Char>
Py_ssize_t find_last_char(const Char* s, Py_ssize_t from, Py_ssize_t to, Py_UCS4 ch) {
    const Char c = static_cast<Char>(ch);
    if (static_cast<Py_UCS4>(c) != ch) return from - 1;
    while (to - from >= kBlock && !holds(s + to - kBlock, c)) to -= kBlock;
    while (to > from && s[to - 1] != c) --to;
    return to - 1;
}

// `stop` (where tries end) brought before the place after which no match that begins at `pos`
// or later can take each of the `needed` characters: their last places from `pos` on.
template <class Char>
Py_ssize_t start_bound(const Char* s, Py_ssize_t n, Py_ssize_t pos, Py_ssize_t stop,
                       const std::vector<Py_UCS4>& needed) {
    for (Py_UCS4 ch : needed) {
        if (stop <= pos) break;
        stop = std::min(stop, find_last_char(s, pos, n, ch) + 1);
    }
    return stop;
}

// Where the tries for the matches of a text begin: never where fewer characters are left than
// the shortest match takes, nor after the last place of a literal character every match
// takes. When the tries begin only where a literal first character stands (found by a scan
// of their own), that place is looked for only once a try has failed: most cells hold a
// match where the first try begins, or no first character at all, and the scan would only
// cost them. Otherwise it is looked for before the first try, which it spares to the cells
// without the character.
struct Starts {
    Py_ssize_t stop;  // no try begins here or later
    bool narrowed;  // the needed characters have been looked for

    template <class Char>
    Starts(const Char* s, Py_ssize_t n, Py_ssize_t least, const std::vector<Py_UCS4>& needed, bool literal_lead)
        : stop(n - least + 1), narrowed(needed.empty()) {
        if (!literal_lead) failed(s, n, 0, needed);
    }

    // After a failed try: the tries go on from `pos`.
    template <class Char>
    void failed(const Char* s, Py_ssize_t n, Py_ssize_t pos, const std::vector<Py_UCS4>& needed) {
        if (narrowed) return;
        narrowed = true;
        stop = start_bound(s, n, pos, stop, needed);
    }
};

// The end of the run of characters that `t` takes in s[from, to): the first place there
// that it does not take, or `to` ("." runs up to a line break).
template <class Char>
Py_ssize_t run_end(const CharTest& t, const Char* s, Py_ssize_t from, Py_ssize_t to) {
    if (t.kind == CharTest::Any) return find_char(s, from, to, '\n');
    while (from < to && t.test(s[from])) ++from;
    return from;
}

// Where an alternative may begin and end: anywhere, or "^" / "\\A" at the start of the text
// (without flags the same), "$" at the end or before one line break that ends the text,
// "\\Z" at the very end.
enum class Edge : std::uint8_t { Free, Start, EndOrLastBreak, End };

struct Alternative {
    size_t first, last;  // the pieces [first, last)
    Edge begin = Edge::Free, end = Edge::Free;
};

constexpr Py_UCS4 kNoChar = 0xFFFFFFFF;  // above every character

struct PlainPattern {
    std::vector<Piece> pieces;
    // the alternatives, tried in order at each place
    std::vector<Alternative> alternatives;
    // capturing groups (of a pattern without alternatives) in the order of their opening
    // brackets: the pieces [first, last)
    std::vector<std::pair<size_t, size_t>> groups;
    // one alternative whose first piece needs a character: the places to try are found
    // by that piece's test
    bool lead_scan = false;
    // ... and that piece has no upper bound: a failed try fails at every later place
    // inside the run of its characters too (those tries end the piece at a subset of the
    // same places), so the search goes on after the run
    bool lead_run = false;
    // several alternatives (at most four) that each begin with a literal character: the places
    // to try are those that hold one of them (the others hold no character)
    Py_UCS4 leads[4] = {kNoChar, kNoChar, kNoChar, kNoChar};
    bool leads_scan = false;
    // literal characters every match takes (a few; of a pattern of one alternative)
    std::vector<Py_UCS4> needed;
    // the fewest characters pieces[k..] of its alternative take, for every piece k
    std::vector<Py_ssize_t> rest;
    // the fewest characters a match takes
    Py_ssize_t least = 0;
};

// The character of a one-character escape taken literally: punctuation escaped, and
// \t \n \r \f \v; false for every other escape (letters and digits mean something else).
bool literal_escape(Py_UCS4 c, Py_UCS4& out) {
    switch (c) {
        case 't': out = '\t'; return true;
        case 'n': out = '\n'; return true;
        case 'r': out = '\r'; return true;
        case 'f': out = '\f'; return true;
        case 'v': out = '\v'; return true;
        default: break;
    }
    if (c < 128 && !((c | 0x20) - 'a' < 26u) && !(c - '0' < 10u) && c > ' ') {
        out = c;
        return true;
    }
    return false;
}

// The character of the escape at p[j] == '\\' taken literally: one of literal_escape's, or
// \xhh, \uhhhh, \Uhhhhhhhh (exactly so many hexadecimal digits); j moves past it. False for
// any other escape.
bool escaped_char(const std::u32string& p, size_t& j, Py_UCS4& out) {
    if (j + 1 >= p.size()) return false;
    const Py_UCS4 c = p[j + 1];
    const size_t digits = c == 'x' ? 2 : c == 'u' ? 4 : c == 'U' ? 8 : 0;
    if (digits) {
        if (j + 2 + digits > p.size()) return false;
        std::uint64_t v = 0;
        for (size_t k = 0; k < digits; ++k) {
            const Py_UCS4 h = p[j + 2 + k];
            if (h - '0' < 10u) {
                v = v * 16 + (h - '0');
            } else if ((h | 0x20) - 'a' < 6u) {
                v = v * 16 + ((h | 0x20) - 'a' + 10);
            } else {
                return false;
            }
        }
        if (v > 0x10FFFF) return false;
        out = static_cast<Py_UCS4>(v);
        j += 2 + digits;
        return true;
    }
    if (!literal_escape(c, out)) return false;
    j += 2;
    return true;
}

// A count {m}, {m,}, {m,n} or {,n} at p[i] == '{'; false when it is none this reader takes.
bool read_count(const std::u32string& p, size_t& i, Py_ssize_t& lo, Py_ssize_t& hi) {
    constexpr Py_ssize_t kMost = 65535;
    size_t j = i + 1;
    auto number = [&](Py_ssize_t& v) {
        size_t start = j;
        v = 0;
        while (j < p.size() && p[j] - '0' < 10u && j - start < 6) v = v * 10 + static_cast<Py_ssize_t>(p[j++] - '0');
        return j > start;
    };
    bool has_lo = number(lo);
    if (!has_lo) lo = 0;
    if (j < p.size() && p[j] == '}') {
        if (!has_lo) return false;
        hi = lo;
    } else if (j < p.size() && p[j] == ',') {
        ++j;
        if (!number(hi)) hi = -1;
        if (j >= p.size() || p[j] != '}') return false;
    } else {
        return false;
    }
    if (lo > kMost || hi > kMost || (hi >= 0 && hi < lo)) return false;
    i = j + 1;
    return true;
}

// A set in brackets at p[i] == '['; false when it is none this reader takes (a "]" or
// "[" inside, doubled set operators, a range that is refused or ends in a class).
bool read_set(const std::u32string& p, size_t& i, CharTest& t) {
    t.kind = CharTest::Set;
    size_t j = i + 1;
    if (j < p.size() && p[j] == '^') {
        t.negated = true;
        ++j;
    }
    if (j < p.size() && p[j] == ']') return false;
    bool any = false;
    while (j < p.size() && p[j] != ']') {
        Py_UCS4 c = p[j];
        if (c == '[') return false;
        if (j + 1 < p.size() && p[j + 1] == c && (c == '-' || c == '&' || c == '~' || c == '|')) return false;
        Py_UCS4 lo;
        if (c == '\\') {
            if (j + 1 >= p.size()) return false;
            Run r = class_escape(p[j + 1]);
            if (r != Run::None) {
                t.classes.push_back(r);
                j += 2;
                any = true;
                if (j < p.size() && p[j] == '-' && j + 1 < p.size() && p[j + 1] != ']') return false;
                continue;
            }
            if (!escaped_char(p, j, lo)) return false;
        } else {
            lo = c;
            ++j;
        }
        Py_UCS4 hi = lo;
        if (j + 1 < p.size() && p[j] == '-' && p[j + 1] != ']') {
            Py_UCS4 e = p[j + 1];
            if (e == '\\') {
                size_t k = j + 1;
                if (!escaped_char(p, k, hi)) return false;
                j = k;
            } else {
                if (e == '[') return false;
                hi = e;
                j += 2;
            }
            if (hi < lo) return false;
        }
        t.ranges.emplace_back(lo, hi);
        any = true;
    }
    if (j >= p.size() || !any) return false;
    i = j + 1;
    return true;
}

// One character test at p[i]: a literal, '.', a set or an escape; false for what the native
// readers leave to the engine (a count or a bracket where a character should stand).
bool read_char_test(const std::u32string& p, size_t& i, CharTest& t) {
    const Py_UCS4 c = p[i];
    switch (c) {
        case '.':
            t.kind = CharTest::Any;
            ++i;
            return true;
        case '[':
            return read_set(p, i, t);
        case '\\': {
            if (i + 1 >= p.size()) return false;
            const Run r = class_escape(p[i + 1]);
            if (r == Run::None) return escaped_char(p, i, t.ch);
            t.kind = CharTest::Set;
            t.classes.push_back(r);
            i += 2;
            return true;
        }
        case '*': case '+': case '?': case '{': case '}': case ']': case ')':
            return false;
        default:
            t.ch = c;
            ++i;
            return true;
    }
}

// A group name as the engine takes it without doubt (ASCII letters, digits and "_", not
// beginning with a digit) at p[i], closed by '>'; false for any other.
bool read_group_name(const std::u32string& p, size_t& i, std::vector<std::u32string>& names) {
    size_t j = i;
    while (j < p.size() && p[j] < 128 && ((p[j] | 0x20) - 'a' < 26u || p[j] == '_' || (j > i && p[j] - '0' < 10u))) ++j;
    if (j == i || j >= p.size() || p[j] != '>') return false;
    std::u32string name = p.substr(i, j - i);
    for (const auto& n : names)
        if (n == name) return false;  // the engine refuses a name given twice
    names.push_back(std::move(name));
    i = j + 1;
    return true;
}

// The opening of a group at p[i] ("(", "(?:" or "(?P<name>"), read past; false for any other
// "(?" form, which the engine keeps.
bool read_group_open(const std::u32string& p, size_t& i, std::vector<std::u32string>& names, bool& capturing) {
    capturing = true;
    if (i + 1 >= p.size() || p[i + 1] != '?') {
        ++i;
        return true;
    }
    if (i + 2 < p.size() && p[i + 2] == ':') {
        capturing = false;
        i += 3;
        return true;
    }
    if (i + 3 < p.size() && p[i + 2] == 'P' && p[i + 3] == '<') {
        i += 4;
        return read_group_name(p, i, names);
    }
    return false;
}

// The characters of `regex` for the native readers; false for one they do not take (empty,
// or longer than 256 characters).
bool pattern_chars(PyObject* regex, std::u32string& p) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(regex);
    if (n == 0 || n > 256) return false;
    p.resize(static_cast<size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k) p[static_cast<size_t>(k)] = PyUnicode_READ_CHAR(regex, k);
    return true;
}

// The pieces of `regex`; false for a pattern left to the engine.
bool read_plain(PyObject* regex, PlainPattern& out) {
    std::u32string p;
    if (!pattern_chars(regex, p)) return false;
    size_t i = 0;
    Py_ssize_t least = 0;  // the shortest match
    std::vector<std::pair<size_t, bool>> open;  // groups begun: first piece, capturing
    std::vector<std::u32string> names;
    Alternative alt{0, 0};  // the current alternative
    bool ended = false;  // the current alternative has had its end anchor
    while (i < p.size()) {
        Piece piece;
        Py_UCS4 c = p[i];
        if (c == '|') {
            if (!open.empty() || least == 0) return false;  // inside a group, or one that can be empty
            alt.last = out.pieces.size();
            out.alternatives.push_back(alt);
            alt = Alternative{out.pieces.size(), 0};
            ended = false;
            least = 0;
            ++i;
            continue;
        }
        if (ended) return false;  // something after "$" or "\Z"
        // anchors: only at the start or the end of an alternative, outside groups
        const bool start_anchor = c == '^' || (c == '\\' && i + 1 < p.size() && p[i + 1] == 'A');
        const bool end_anchor = c == '$' || (c == '\\' && i + 1 < p.size() && p[i + 1] == 'Z');
        if (start_anchor || end_anchor) {
            if (!open.empty()) return false;
            if (start_anchor) {
                if (out.pieces.size() != alt.first || alt.begin != Edge::Free) return false;
                alt.begin = Edge::Start;
            } else {
                alt.end = c == '$' ? Edge::EndOrLastBreak : Edge::End;
                ended = true;
            }
            i += c == '\\' ? 2 : 1;
            continue;
        }
        if (c == '(') {
            bool capturing;
            if (!read_group_open(p, i, names, capturing)) return false;
            if (capturing) out.groups.emplace_back(out.pieces.size(), 0);
            open.emplace_back(capturing ? out.groups.size() - 1 : SIZE_MAX, capturing);
            continue;
        }
        if (c == ')') {
            if (open.empty()) return false;
            auto [group, capturing] = open.back();
            open.pop_back();
            ++i;
            // an empty group, or a group with a count of its own, is the engine's
            if (i < p.size() && (p[i] == '*' || p[i] == '+' || p[i] == '?' || p[i] == '{')) return false;
            if (capturing) {
                if (out.groups[group].first == out.pieces.size()) return false;
                out.groups[group].second = out.pieces.size();
            }
            continue;
        }
        if (!read_char_test(p, i, piece.test)) return false;
        if (i < p.size()) {
            const Py_UCS4 q = p[i];
            bool counted = true;
            if (q == '*') {
                piece.min = 0, piece.max = -1, ++i;
            } else if (q == '+') {
                piece.min = 1, piece.max = -1, ++i;
            } else if (q == '?') {
                piece.min = 0, piece.max = 1, ++i;
            } else if (q == '{') {
                if (!read_count(p, i, piece.min, piece.max)) return false;
            } else {
                counted = false;
            }
            if (counted && i < p.size() && p[i] == '?') {
                piece.lazy = true;
                ++i;
            }
            // a count after a count (possessive "+", a second count) is the engine's
            if (counted && i < p.size() && (p[i] == '*' || p[i] == '+' || p[i] == '?' || p[i] == '{')) return false;
        }
        least += piece.min;
        piece.test.prepare();
        out.pieces.push_back(std::move(piece));
    }
    if (!open.empty() || least == 0) return false;
    alt.last = out.pieces.size();
    out.alternatives.push_back(alt);
    if (out.alternatives.size() > 1 && !out.groups.empty()) return false;
    out.rest.assign(out.pieces.size() + 1, 0);
    out.least = -1;
    for (const Alternative& a : out.alternatives) {
        Py_ssize_t r = 0;
        for (size_t k = a.last; k-- > a.first;) out.rest[k] = r += out.pieces[k].min;
        if (out.least < 0 || r < out.least) out.least = r;
    }
    for (const auto& [first, last] : out.groups)  // a group of no piece: "()" or "(?:)" inside
        if (first >= last) return false;
    if (out.alternatives.size() > 1 && out.alternatives.size() <= 4) {
        out.leads_scan = true;
        for (size_t a = 0; a < out.alternatives.size(); ++a) {
            const Piece& lead = out.pieces[out.alternatives[a].first];
            out.leads_scan &= lead.min > 0 && lead.test.kind == CharTest::Literal;
            out.leads[a] = lead.test.ch;
        }
    }
    if (out.alternatives.size() == 1) {
        const Piece& lead = out.pieces[out.alternatives[0].first];
        out.lead_scan = lead.min > 0;
        out.lead_run = lead.max < 0;
        for (const Piece& pc : out.pieces)
            if (pc.min > 0 && pc.test.kind == CharTest::Literal && out.needed.size() < 3 &&
                std::find(out.needed.begin(), out.needed.end(), pc.test.ch) == out.needed.end())
                out.needed.push_back(pc.test.ch);
    }
    return true;
}

// Matching of one text's characters (of one storage width) against the pieces.
template <class Char>
struct PlainMatcher {
    const std::vector<Piece>& pieces;
    const std::vector<Py_ssize_t>& rest;  // PlainPattern::rest
    const Char* s;
    Py_ssize_t n;
    Py_ssize_t* at;  // where each piece began in the match found (and where it ended)
    size_t last = 0;  // the end of the alternative being tried
    Edge end = Edge::Free;  // where it must end

    bool ends_here(Py_ssize_t pos) const {
        switch (end) {
            case Edge::End: return pos == n;
            case Edge::EndOrLastBreak: return pos == n || (pos == n - 1 && s[pos] == '\n');
            default: return true;
        }
    }

    // The end of the match of pieces[k..last) from `pos`, or -1: counts tried in the
    // engine's order (greedy: most first; lazy: fewest first).
    Py_ssize_t match(size_t k, Py_ssize_t pos) {
        at[k] = pos;
        if (k == last) return ends_here(pos) ? pos : -1;
        const Piece& pc = pieces[k];
        const Piece* next = k + 1 < last && pieces[k + 1].min > 0 ? &pieces[k + 1] : nullptr;
        // no way from here when fewer characters are left than the rest takes, and a count
        // only as far as the characters left leave enough for the pieces after it
        const Py_ssize_t room = n - pos - (rest[k] - pc.min);
        if (room < pc.min) return -1;
        if (pc.max == 1 && pc.min == 1) {  // one character, the usual piece
            if (!pc.test.test(s[pos]) || (next && !next->test.test(s[pos + 1]))) return -1;
            return match(k + 1, pos + 1);
        }
        const Py_ssize_t most = pc.max < 0 || pc.max > room ? room : pc.max;
        if (pc.min > most) return -1;
        for (Py_ssize_t j = 0; j < pc.min; ++j)
            if (!pc.test.test(s[pos + j])) return -1;
        auto then = [&](Py_ssize_t at) -> Py_ssize_t {
            // a following piece that needs a character it cannot take here: no need to try
            if (next && (at >= n || !next->test.test(s[at]))) return -1;
            return match(k + 1, at);
        };
        if (pc.lazy) {
            for (Py_ssize_t c = pc.min;; ++c) {
                Py_ssize_t e = then(pos + c);
                if (e >= 0) return e;
                if (c >= most || !pc.test.test(s[pos + c])) return -1;
            }
        }
        const Py_ssize_t least = pos + pc.min, end = run_end(pc.test, s, least, pos + most);
        if (next) {
            // straight to the places where the following piece can take its character
            for (Py_ssize_t at = last_taken(next->test, least, std::min(end + 1, n)); at >= least;
                 at = last_taken(next->test, least, at)) {
                Py_ssize_t e = match(k + 1, at);
                if (e >= 0) return e;
            }
            return -1;
        }
        for (Py_ssize_t at = end; at >= least; --at) {
            Py_ssize_t e = match(k + 1, at);
            if (e >= 0) return e;
        }
        return -1;
    }

    // The last place in [from, to) where `t` takes the character, or from - 1.
    Py_ssize_t last_taken(const CharTest& t, Py_ssize_t from, Py_ssize_t to) const {
        if (t.kind == CharTest::Literal) return find_last_char(s, from, to, t.ch);
        while (to > from && !t.test(s[to - 1])) --to;
        return to - 1;
    }

    // The next place from `pos` where `lead` can take a character, or n.
    Py_ssize_t find_lead(const CharTest& lead, Py_ssize_t pos) const {
        if (lead.kind == CharTest::Literal) return find_char(s, pos, n, lead.ch);
        while (pos < n && !lead.test(s[pos])) ++pos;
        return pos;
    }

    // Every match (with groups: every group's text of it, in order), left to right,
    // added to `j`.
    bool add_all(Joiner& j, const PlainPattern& pat) {
        const auto& groups = pat.groups;
        Py_ssize_t pos = 0;
        const Piece& lead = pieces[pat.alternatives[0].first];
        bool anywhere = false;  // some alternative may begin after the start of the text
        for (const Alternative& alt : pat.alternatives) anywhere |= alt.begin == Edge::Free;
        Starts starts(s, n, pat.least, pat.needed, pat.lead_scan && lead.test.kind == CharTest::Literal);
        while (pos < starts.stop) {
            if (pos > 0 && !anywhere) break;
            if (pat.lead_scan) {
                pos = find_lead(lead.test, pos);
                if (pos >= starts.stop) break;
            } else if (pat.leads_scan) {
                const Py_UCS4* l = pat.leads;
                for (; pos < starts.stop; ++pos) {
                    const Py_UCS4 c = s[pos];
                    if ((c == l[0]) | (c == l[1]) | (c == l[2]) | (c == l[3])) break;
                }
                if (pos >= starts.stop) break;
            }
            Py_ssize_t e = -1;
            for (const Alternative& alt : pat.alternatives) {
                if (alt.begin == Edge::Start && pos > 0) continue;
                // the first piece needs a character it cannot take here: no need to try
                if (pieces[alt.first].min > 0 && !pieces[alt.first].test.test(s[pos])) continue;
                last = alt.last;
                end = alt.end;
                e = match(alt.first, pos);
                if (e >= 0) break;
            }
            if (e < 0) {
                if (pat.lead_run && lead.test.test(s[pos])) {
                    // no try inside the rest of this run of the first piece's characters
                    do ++pos;
                    while (pos < n && lead.test.test(s[pos]));
                } else {
                    ++pos;
                }
                starts.failed(s, n, pos, pat.needed);
                continue;
            }
            if (groups.empty() && !j.add(pos, e)) return false;
            for (const auto& [first, last] : groups)
                if (!j.add(at[first], at[last])) return false;
            pos = e;  // never empty: the pattern needs at least one character
        }
        return true;
    }
};

// ---- patterns with groups of alternatives and counted groups ----------------------------------
// Patterns beyond a row of pieces: alternatives inside groups (capturing, named or not),
// groups with a count of their own (never empty), and anchors anywhere. They are matched by
// backtracking in the engine's order: alternatives left to right, a greedy count tries one
// more round of its group before what follows, a lazy one what follows first. A group's text
// is the one of the match found (of its last round inside a counted group): a group's marks
// are put back when the way that set them fails.
// A pattern that can match the empty text is the engine's, and so is a text that would take
// this matcher deeper than kMostDepth calls (the engine answers for that text).
// As the engine does, a way is tried only where the character it needs next is there: every
// piece knows the characters that can follow it, every alternative and counted group the ones
// it can begin with, and the search tries only the places where the pattern can begin and
// that still have the literal characters every match needs after them. Every node knows the
// fewest characters it and the rest of its row take, and what follows a node the fewest it
// takes: no way is tried from a place with fewer characters left, and a count takes no more
// than leaves enough for what follows it.

// The characters a match can take first from a place in a pattern on. `open`: it may take
// none (the pattern may end there, with nothing but anchors and the edges of groups before),
// or there are too many tests to ask; nothing is ruled out then.
struct Ahead {
    static constexpr size_t kMostTests = 16;
    static constexpr Py_UCS4 kNone = 0xFFFFFFFF;

    // nothing ruled out: what follows the end of a pattern
    static Ahead anything() {
        Ahead a;
        a.open = true;
        return a;
    }

    bool open = false;
    bool any_wide = false;  // "." is among them: every character above 127
    bool others = false;  // a test besides literal characters is among them
    bool slow = false;  // above 127, more to ask than `few`
    std::uint64_t ascii[2] = {0, 0};  // the characters below 128
    Py_UCS4 wide_min = 0x110000, wide_max = 0;  // none above 127 lies outside [wide_min, wide_max]
    Py_UCS4 few[4] = {kNone, kNone, kNone, kNone};  // the first characters of `wide`
    std::vector<Py_UCS4> literals;  // the characters of literal tests
    std::vector<Py_UCS4> wide;  // characters above 127 taken one by one (literals, members of sets)
    std::vector<const CharTest*> sets;  // the sets asked above 127 (the pattern's own pieces)

    void widen(Py_UCS4 lo, Py_UCS4 hi) {
        if (hi < 128) return;
        wide_min = std::min(wide_min, std::max<Py_UCS4>(lo, 128));
        wide_max = std::max(wide_max, hi);
    }
    void add_wide(Py_UCS4 c) {
        if (std::find(wide.begin(), wide.end(), c) != wide.end()) return;
        widen(c, c);
        if (wide.size() < 4) {
            few[wide.size()] = c;
        } else {
            slow = true;
        }
        wide.push_back(c);
    }
    void add_literal(Py_UCS4 c) {
        if (std::find(literals.begin(), literals.end(), c) == literals.end()) literals.push_back(c);
        if (c >= 128) add_wide(c);
    }
    void add_any() {
        any_wide = slow = others = true;
        widen(128, 0x10FFFF);
    }
    // A set: its characters above 127 one by one when it names a few (the table holds those
    // below), else the set itself.
    void add_set(const CharTest* t) {
        others = true;
        bool listed = !t->negated && t->classes.empty();
        size_t count = 0;
        for (const auto& [lo, hi] : t->ranges)
            if (hi >= 128) count += hi - std::max<Py_UCS4>(lo, 128) + 1;
        if (listed && count <= kMostTests) {
            for (const auto& [lo, hi] : t->ranges)
                for (Py_UCS4 c = std::max<Py_UCS4>(lo, 128); hi >= 128 && c <= hi; ++c) add_wide(c);
            return;
        }
        if (std::find(sets.begin(), sets.end(), t) == sets.end()) sets.push_back(t);
        slow = true;
        if (!listed) widen(128, 0x10FFFF);
        for (const auto& [lo, hi] : t->ranges) widen(lo, hi);
    }
    void check_size() {
        if (wide.size() + sets.size() > kMostTests) open = true;
    }
    void add(const CharTest& t) {
        ascii[0] |= t.ascii[0], ascii[1] |= t.ascii[1];
        if (t.kind == CharTest::Literal) {
            add_literal(t.ch);
        } else if (t.kind == CharTest::Any) {
            add_any();
        } else {
            add_set(&t);
        }
        check_size();
    }
    void add(const Ahead& a) {
        if (a.open) open = true;
        if (open) return;
        ascii[0] |= a.ascii[0], ascii[1] |= a.ascii[1];
        if (a.any_wide) add_any();
        others |= a.others;
        for (Py_UCS4 c : a.literals) add_literal(c);
        for (Py_UCS4 c : a.wide) add_wide(c);
        for (const CharTest* t : a.sets) add_set(t);
        check_size();
    }
    // one literal character and nothing else
    bool single() const { return !open && !others && literals.size() == 1; }

    // Without a branch on the character where the table and `few` answer (texts mix the
    // characters below 128 and above at random, which no branch predicts).
    bool takes(Py_UCS4 c) const {
        const bool low = (c < 128) & static_cast<bool>((ascii[(c >> 6) & 1] >> (c & 63)) & 1);
        const bool listed = (c == few[0]) | (c == few[1]) | (c == few[2]) | (c == few[3]);
        if (!slow) return low | listed;
        if ((c < wide_min) | (c > wide_max)) return low;  // below 128 too
        return listed || takes_slow(c);
    }
    REGEX_OUT_OF_LINE bool takes_slow(Py_UCS4 c) const {
        if (any_wide) return true;
        if (std::find(wide.begin(), wide.end(), c) != wide.end()) return true;
        for (const CharTest* t : sets)
            if (t->test_slow(c)) return true;
        return false;
    }
    // A match may go on at s[at] (of a text of n characters).
    template <class Char>
    bool admits(const Char* s, Py_ssize_t n, Py_ssize_t at) const {
        return open || (at < n && takes(s[at]));
    }
    // The first place in [from, to) where a match may go on, or `to` (to <= n).
    template <class Char>
    Py_ssize_t first_place(const Char* s, Py_ssize_t from, Py_ssize_t to) const {
        if (open) return from;
        if (single()) return find_char(s, from, to, literals[0]);
        while (from < to && !takes(s[from])) ++from;
        return from;
    }
    // The last place in [from, to) where a match may go on, or from - 1 (to <= n + 1).
    template <class Char>
    Py_ssize_t last_place(const Char* s, Py_ssize_t n, Py_ssize_t from, Py_ssize_t to) const {
        if (open) return to - 1;
        if (to > n) to = n;  // the end of the text: no character there
        if (single()) return find_last_char(s, from, to, literals[0]);
        while (to > from && !takes(s[to - 1])) --to;
        return to - 1;
    }
};

struct Node {
    enum Kind : std::uint8_t { Char, Open, Close, Alt, Repeat, Begin, End, EndOrLastBreak } kind = Char;
    Piece piece;  // Char
    size_t group = 0;  // Open, Close
    std::vector<std::vector<Node>> branches;  // Alt: the alternatives; Repeat: the group's nodes
    Py_ssize_t min = 1, max = 1;  // Repeat
    bool lazy = false;  // Repeat
    Py_ssize_t round = 0;  // Repeat: the fewest characters a round takes
    Py_ssize_t rest = 0;  // the fewest characters this node and the later ones of its row take
    // Char: what can follow the piece; Alt: what each alternative can begin with (with what
    // follows it); Repeat: what a round can begin with
    std::vector<Ahead> ahead;
};
using Nodes = std::vector<Node>;

// The nodes hold tests of one another (Ahead::sets): a pattern is read in place and never
// copied.
struct TreePattern {
    Nodes nodes;
    size_t groups = 0;
    Ahead first;  // what a match can begin with
    bool at_start = false;  // every match begins at the start of the text ("^" or "\A" first)
    std::vector<Py_UCS4> needed;  // literal characters every match takes (a few)

    TreePattern() = default;
    TreePattern(const TreePattern&) = delete;
    TreePattern& operator=(const TreePattern&) = delete;
};

constexpr size_t kMostDepth = 2000;
constexpr int kMostNesting = 16;

// Counts of characters that a match needs, held below kFar (more than any text has): counts
// of counted groups inside one another multiply.
constexpr Py_ssize_t kFar = Py_ssize_t{1} << 40;

Py_ssize_t add_far(Py_ssize_t a, Py_ssize_t b) { return std::min(kFar, a + b); }
Py_ssize_t times_far(Py_ssize_t a, Py_ssize_t b) { return a == 0 || b == 0 ? 0 : b > kFar / a ? kFar : std::min(kFar, a * b); }

// The fewest characters a match of `nodes` takes.
Py_ssize_t least_of(const Nodes& nodes) {
    Py_ssize_t total = 0;
    for (const Node& nd : nodes) {
        if (nd.kind == Node::Char) {
            total = add_far(total, nd.piece.min);
        } else if (nd.kind == Node::Alt) {
            Py_ssize_t fewest = -1;
            for (const Nodes& b : nd.branches) {
                Py_ssize_t l = least_of(b);
                if (fewest < 0 || l < fewest) fewest = l;
            }
            total = add_far(total, fewest < 0 ? 0 : fewest);
        } else if (nd.kind == Node::Repeat) {
            total = add_far(total, times_far(nd.min, least_of(nd.branches[0])));
        }
    }
    return total;
}

// Puts into every node the fewest characters it and the later nodes of its row take
// (Node::rest), and into every counted group those of a round; gives those of the row.
Py_ssize_t mark_rest(Nodes& nodes) {
    Py_ssize_t rest = 0;
    for (size_t k = nodes.size(); k-- > 0;) {
        Node& nd = nodes[k];
        Py_ssize_t own = 0;
        if (nd.kind == Node::Char) {
            own = nd.piece.min;
        } else if (nd.kind == Node::Alt) {
            own = -1;
            for (Nodes& b : nd.branches) {
                const Py_ssize_t l = mark_rest(b);
                if (own < 0 || l < own) own = l;
            }
            if (own < 0) own = 0;
        } else if (nd.kind == Node::Repeat) {
            nd.round = mark_rest(nd.branches[0]);
            own = times_far(nd.min, nd.round);
        }
        nd.rest = rest = add_far(rest, own);
    }
    return rest;
}

// The fewest characters nodes[k..] take.
inline Py_ssize_t rest_of(const Nodes& nodes, size_t k) { return k < nodes.size() ? nodes[k].rest : 0; }

struct TreeReader {
    const std::u32string& p;
    size_t i = 0;
    size_t groups = 0;
    std::vector<std::u32string> names;
    int nesting = 0;

    static bool is_count(Py_UCS4 c) { return c == '*' || c == '+' || c == '?' || c == '{'; }

    // Alternatives up to ")" or the end, into `out` (one node for several alternatives).
    bool alternatives(Nodes& out) {
        std::vector<Nodes> branches(1);
        while (i < p.size() && p[i] != ')') {
            if (p[i] == '|') {
                ++i;
                branches.emplace_back();
                continue;
            }
            if (!item(branches.back())) return false;
        }
        Node one;
        if (branches.size() == 1) {
            for (Node& nd : branches[0]) out.push_back(std::move(nd));
        } else if (one_set(branches, one.piece.test)) {
            out.push_back(std::move(one));
        } else {
            Node alt;
            alt.kind = Node::Alt;
            alt.branches = std::move(branches);
            out.push_back(std::move(alt));
        }
        return true;
    }

    // Alternatives of one character each (literals, and sets that are not negated) read as
    // the engine reads them: as one set of their characters ("a|b|\d" as "[ab\d]"; any
    // of them takes a character the same way). False for any other alternatives.
    static bool one_set(const std::vector<Nodes>& branches, CharTest& t) {
        t.kind = CharTest::Set;
        for (const Nodes& b : branches) {
            if (b.size() != 1 || b[0].kind != Node::Char || b[0].piece.min != 1 || b[0].piece.max != 1) return false;
            const CharTest& c = b[0].piece.test;
            if (c.kind == CharTest::Literal) {
                t.ranges.emplace_back(c.ch, c.ch);
            } else if (c.kind == CharTest::Set && !c.negated) {
                t.ranges.insert(t.ranges.end(), c.ranges.begin(), c.ranges.end());
                t.classes.insert(t.classes.end(), c.classes.begin(), c.classes.end());
            } else {
                return false;
            }
        }
        t.prepare();
        return true;
    }

    // A count {m}, *, + or ? (greedy or lazy) at p[i]; false for none or one this reader
    // does not take (a count after a count).
    bool count(Py_ssize_t& lo, Py_ssize_t& hi, bool& lazy) {
        const Py_UCS4 q = p[i];
        if (q == '*') {
            lo = 0, hi = -1, ++i;
        } else if (q == '+') {
            lo = 1, hi = -1, ++i;
        } else if (q == '?') {
            lo = 0, hi = 1, ++i;
        } else if (!read_count(p, i, lo, hi)) {
            return false;
        }
        lazy = i < p.size() && p[i] == '?';
        if (lazy) ++i;
        return !(i < p.size() && is_count(p[i]));
    }

    bool item(Nodes& out) {
        const Py_UCS4 c = p[i];
        Node nd;
        // anchors
        if (c == '^' || c == '$' || (c == '\\' && i + 1 < p.size() && (p[i + 1] == 'A' || p[i + 1] == 'Z'))) {
            nd.kind = c == '^' || (c == '\\' && p[i + 1] == 'A') ? Node::Begin
                      : c == '$'                                ? Node::EndOrLastBreak
                                                                : Node::End;
            i += c == '\\' ? 2 : 1;
            if (i < p.size() && is_count(p[i])) return false;
            out.push_back(std::move(nd));
            return true;
        }
        if (c == '(') {
            if (++nesting > kMostNesting) return false;
            bool capturing;
            if (!read_group_open(p, i, names, capturing)) return false;
            const size_t group = groups;
            if (capturing) ++groups;
            Nodes body;
            if (!alternatives(body) || i >= p.size() || p[i] != ')') return false;
            ++i;
            --nesting;
            if (i < p.size() && is_count(p[i])) {
                // a counted group, never empty: a group inside keeps its text of the last round
                Node rep;
                rep.kind = Node::Repeat;
                if (!count(rep.min, rep.max, rep.lazy)) return false;
                if (least_of(body) == 0 || rep.max == 0) return false;
                if (!capturing && body.size() == 1 && body[0].kind == Node::Char && body[0].piece.min == 1 &&
                    body[0].piece.max == 1) {
                    // a group of one character with a count is that character with the count, as
                    // the engine reads it ("(?:a|b)+" as "[ab]+"): no round by round
                    Node nd = std::move(body[0]);
                    nd.piece.min = rep.min, nd.piece.max = rep.max, nd.piece.lazy = rep.lazy;
                    out.push_back(std::move(nd));
                    return true;
                }
                if (capturing) {
                    Node open, close;
                    open.kind = Node::Open;
                    close.kind = Node::Close;
                    open.group = close.group = group;
                    body.insert(body.begin(), std::move(open));
                    body.push_back(std::move(close));
                }
                rep.branches.push_back(std::move(body));
                out.push_back(std::move(rep));
                return true;
            }
            if (capturing) {
                Node open;
                open.kind = Node::Open;
                open.group = group;
                out.push_back(std::move(open));
            }
            for (Node& b : body) out.push_back(std::move(b));
            if (capturing) {
                Node close;
                close.kind = Node::Close;
                close.group = group;
                out.push_back(std::move(close));
            }
            return true;
        }
        Piece& piece = nd.piece;
        if (!read_char_test(p, i, piece.test)) return false;
        if (i < p.size() && is_count(p[i]) && !count(piece.min, piece.max, piece.lazy)) return false;
        piece.test.prepare();
        out.push_back(std::move(nd));
        return true;
    }
};

// What a match takes first from nodes[k..] on, followed by what `after` takes.
Ahead first_of(const Nodes& nodes, size_t k, const Ahead& after) {
    Ahead a;
    for (; k < nodes.size(); ++k) {
        const Node& nd = nodes[k];
        switch (nd.kind) {
            case Node::Char:
                a.add(nd.piece.test);
                if (nd.piece.min > 0) return a;
                break;
            case Node::Alt: {
                const Ahead rest = first_of(nodes, k + 1, after);
                for (const Nodes& b : nd.branches) a.add(first_of(b, 0, rest));
                return a;
            }
            case Node::Repeat:
                // a round takes a character: what follows the group counts only when it may be left out
                a.add(first_of(nd.branches[0], 0, Ahead::anything()));
                if (nd.min > 0) return a;
                break;
            default:  // the edges of groups and anchors take no character
                break;
        }
    }
    a.add(after);
    return a;
}

// Puts into every node of `nodes` what can come next (Node::ahead); `after` is what can
// follow the nodes.
void mark_ahead(Nodes& nodes, const Ahead& after) {
    for (size_t k = 0; k < nodes.size(); ++k) {
        Node& nd = nodes[k];
        if (nd.kind == Node::Char) {
            nd.ahead.assign(1, first_of(nodes, k + 1, after));
        } else if (nd.kind == Node::Alt) {
            const Ahead rest = first_of(nodes, k + 1, after);
            nd.ahead.clear();
            for (Nodes& b : nd.branches) {
                nd.ahead.push_back(first_of(b, 0, rest));
                mark_ahead(b, rest);
            }
        } else if (nd.kind == Node::Repeat) {
            Nodes& body = nd.branches[0];
            nd.ahead.assign(1, first_of(body, 0, Ahead::anything()));
            Ahead then = first_of(nodes, k + 1, after);  // after the last round
            if (nd.max != 1) then.add(nd.ahead[0]);  // or another round
            mark_ahead(body, then);
        }
    }
}

// Adds to `out` literal characters that every match of `nodes` takes (at most `most`).
void needed_of(const Nodes& nodes, std::vector<Py_UCS4>& out, size_t most) {
    for (const Node& nd : nodes) {
        if (out.size() >= most) return;
        if (nd.kind == Node::Char && nd.piece.min > 0 && nd.piece.test.kind == CharTest::Literal) {
            if (std::find(out.begin(), out.end(), nd.piece.test.ch) == out.end()) out.push_back(nd.piece.test.ch);
        } else if (nd.kind == Node::Repeat && nd.min > 0) {
            needed_of(nd.branches[0], out, most);
        }
    }
}

// The nodes of `regex`; false for a pattern left to the engine.
bool read_tree(PyObject* regex, TreePattern& out) {
    std::u32string p;
    if (!pattern_chars(regex, p)) return false;
    TreeReader r{p};
    if (!r.alternatives(out.nodes) || r.i != p.size()) return false;
    if (mark_rest(out.nodes) == 0) return false;
    out.groups = r.groups;
    const Ahead end = Ahead::anything();  // the match may end after the last node
    mark_ahead(out.nodes, end);
    out.first = first_of(out.nodes, 0, end);
    for (const Node& nd : out.nodes) {
        if (nd.kind == Node::Open || nd.kind == Node::Close) continue;
        out.at_start = nd.kind == Node::Begin;
        break;
    }
    needed_of(out.nodes, out.needed, 3);
    return true;
}

template <class Char>
struct TreeMatcher {
    const Char* s;
    Py_ssize_t n;
    Py_ssize_t* marks;  // two a group: where it began and ended in the match found, -1: no part
    size_t depth = 0;
    bool gave_up = false;

    // What follows the nodes being matched: the rest of a row, or the next round of a
    // counted group (`count` rounds done); `need`: the fewest characters it takes.
    struct Cont {
        const Nodes* nodes;
        size_t k;
        const Node* repeat;
        Py_ssize_t count;
        const Cont* next;
        Py_ssize_t need;
    };

    static Py_ssize_t need_of(const Cont* c) { return c ? c->need : 0; }
    // What follows nodes[k..] and then `next`.
    static Cont row_after(const Nodes& nodes, size_t k, const Cont* next) {
        return Cont{&nodes, k, nullptr, 0, next, add_far(rest_of(nodes, k), need_of(next))};
    }

    struct Deeper {
        TreeMatcher& m;
        explicit Deeper(TreeMatcher& m) : m(m) { ++m.depth; }
        ~Deeper() { --m.depth; }
    };

    Py_ssize_t resume(Py_ssize_t pos, const Cont* cont) {
        if (!cont) return pos;
        if (cont->repeat) return repeat(*cont->repeat, cont->count, pos, cont->next);
        return run(*cont->nodes, cont->k, pos, cont->next);
    }

    Py_ssize_t repeat(const Node& rep, Py_ssize_t count, Py_ssize_t pos, const Cont* after) {
        auto again = [&]() -> Py_ssize_t {
            if ((rep.max >= 0 && count >= rep.max) || !rep.ahead[0].admits(s, n, pos)) return -1;
            const Py_ssize_t rounds_left = count + 1 < rep.min ? rep.min - count - 1 : 0;
            Cont c{nullptr, 0, &rep, count + 1, after, add_far(times_far(rounds_left, rep.round), need_of(after))};
            return run(rep.branches[0], 0, pos, &c);
        };
        if (rep.lazy) {
            if (count >= rep.min) {
                Py_ssize_t e = resume(pos, after);
                if (e >= 0 || gave_up) return e;
            }
            return again();
        }
        Py_ssize_t e = again();
        if (e >= 0 || gave_up) return e;
        return count >= rep.min ? resume(pos, after) : -1;
    }

    // The end of the match of nodes[k..] and then `cont` from `pos`, or -1.
    Py_ssize_t run(const Nodes& nodes, size_t k, Py_ssize_t pos, const Cont* cont) {
        if (gave_up) return -1;
        if (depth >= kMostDepth) {
            gave_up = true;
            return -1;
        }
        Deeper deeper(*this);
        if (k == nodes.size()) return resume(pos, cont);
        const Node& nd = nodes[k];
        switch (nd.kind) {
            case Node::Begin:
                return pos == 0 ? run(nodes, k + 1, pos, cont) : -1;
            case Node::End:
                return pos == n ? run(nodes, k + 1, pos, cont) : -1;
            case Node::EndOrLastBreak:
                return pos == n || (pos == n - 1 && s[pos] == '\n') ? run(nodes, k + 1, pos, cont) : -1;
            case Node::Open:
            case Node::Close: {
                Py_ssize_t& mark = marks[2 * nd.group + (nd.kind == Node::Close)];
                const Py_ssize_t was = mark;
                mark = pos;
                Py_ssize_t e = run(nodes, k + 1, pos, cont);
                if (e < 0) mark = was;
                return e;
            }
            case Node::Alt: {
                const Cont c = row_after(nodes, k + 1, cont);
                for (size_t b = 0; b < nd.branches.size(); ++b) {
                    if (!nd.ahead[b].admits(s, n, pos)) continue;
                    Py_ssize_t e = run(nd.branches[b], 0, pos, &c);
                    if (e >= 0 || gave_up) return e;
                }
                return -1;
            }
            case Node::Repeat: {
                const Cont c = row_after(nodes, k + 1, cont);
                return repeat(nd, 0, pos, &c);
            }
            case Node::Char:
                break;
        }
        // no way from here when fewer characters are left than the rest of the pattern takes; a
        // count tried only as far as the characters left leave enough for what follows, and only
        // at the places where what follows can take the next character
        const Py_ssize_t need = add_far(nd.rest, need_of(cont));
        if (n - pos < need) return -1;
        const Piece& pc = nd.piece;
        const Ahead& next = nd.ahead[0];
        const Py_ssize_t room = n - pos - (need - pc.min);
        const Py_ssize_t most = pc.max < 0 || pc.max > room ? room : pc.max;
        if (pc.min > most) return -1;
        const Py_ssize_t least = pos + pc.min;
        if (pc.max == 1 && pc.min == 1) {  // one character, the usual piece
            if (!pc.test.test(s[pos]) || !next.admits(s, n, pos + 1)) return -1;
            return run(nodes, k + 1, pos + 1, cont);
        }
        if (pc.lazy) {
            // fewest first: on from one place where what follows can go on to the next, looked
            // for only inside the run of characters the piece takes (read ahead in growing steps,
            // so that a try that ends early reads no more of it than the engine would)
            if (run_end(pc.test, s, pos, least) < least) return -1;
            const Py_ssize_t cap = pos + most;
            Py_ssize_t taken = least;  // the piece takes every character of [pos, taken)
            bool whole = taken == cap;  // and no more
            for (Py_ssize_t from = least, step = 32;;) {
                // from <= taken: the places [from, taken] are ends the piece may have
                const Py_ssize_t to = next.open ? taken + 1 : std::min(taken + 1, n);
                const Py_ssize_t at = next.first_place(s, from, to);
                if (at < to) {
                    Py_ssize_t e = run(nodes, k + 1, at, cont);
                    if (e >= 0 || gave_up) return e;
                    from = at + 1;
                } else {
                    from = to;
                }
                if (from > taken) {
                    if (whole) return -1;
                    const Py_ssize_t ahead = std::min(cap, taken + step);
                    step *= 2;
                    taken = run_end(pc.test, s, taken, ahead);
                    whole = taken < ahead || ahead == cap;
                    if (from > taken) return -1;
                }
            }
        }
        const Py_ssize_t end = run_end(pc.test, s, pos, pos + most);
        for (Py_ssize_t at = next.last_place(s, n, least, end + 1); at >= least;
             at = next.last_place(s, n, least, at)) {
            Py_ssize_t e = run(nodes, k + 1, at, cont);
            if (e >= 0 || gave_up) return e;
        }
        return -1;
    }

    // Every match (with groups: every group's text of it, in order), left to right,
    // added to `j`; false with an error set when writing fails, and false without one
    // when the text is left to the engine.
    bool add_all(Joiner& j, const TreePattern& pat) {
        Starts starts(s, n, pat.nodes[0].rest, pat.needed, pat.first.single());
        if (pat.at_start) starts.stop = std::min<Py_ssize_t>(starts.stop, 1);
        Py_ssize_t pos = 0;
        while (pos < starts.stop) {
            pos = pat.first.first_place(s, pos, starts.stop);
            if (pos == starts.stop) break;
            std::fill(marks, marks + 2 * pat.groups, Py_ssize_t{-1});
            Py_ssize_t e = run(pat.nodes, 0, pos, nullptr);
            if (gave_up) return false;
            if (e < 0) {
                starts.failed(s, n, ++pos, pat.needed);
                continue;
            }
            if (pat.groups == 0 && !j.add(pos, e)) return false;
            for (size_t g = 0; g < pat.groups; ++g)
                if (!j.add(marks[2 * g], marks[2 * g + 1])) return false;
            pos = e;  // never empty: the pattern needs at least one character
        }
        return true;
    }
};

// The matches of `pat` in `text` joined by `delimiter` (both exact texts), or a null
// object when the text is left to the engine.
py::object join_tree(PyObject* text, const TreePattern& pat, PyObject* delimiter) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    Py_ssize_t inline_marks[32];
    std::vector<Py_ssize_t> heap_marks;
    if (2 * pat.groups + 1 > 32) heap_marks.resize(2 * pat.groups + 1);
    Py_ssize_t* marks = heap_marks.empty() ? inline_marks : heap_marks.data();
    return joined(text, delimiter, [&](Joiner& j, const auto* data) {
        using Char = std::remove_cv_t<std::remove_pointer_t<decltype(data)>>;
        return TreeMatcher<Char>{data, n, marks}.add_all(j, pat);
    });
}

// ---- the pattern cache ------------------------------------------------------------------------
// Patterns are kept by their characters: the host hands every cell's formula its own
// pattern text, a new object each time, so the cache compares characters rather than
// objects, after a cheap hash of them (no hash of the text object is made); the pattern
// used last is checked first, as a column of one formula uses one pattern.

struct PatternEntry {
    int kind = 0;
    Py_ssize_t length = 0;
    std::string chars;  // the pattern's characters in their storage width
    std::uint64_t hash = 0;
    Run run = Run::None;
    std::unique_ptr<PlainPattern> plain;  // null: not a pattern of plain pieces
    std::unique_ptr<TreePattern> tree;  // null: not one of groups of alternatives either
    py::object compiled;  // the engine's compiled pattern, made when first needed
};

class PatternCache {
public:
    // The entry of `text` (an exact text), added when missing. It stays valid until the
    // next call of find: nothing between may run code that reaches the cache.
    PatternEntry& find(PyObject* text) {
        const int kind = PyUnicode_KIND(text);
        const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
        const char* data = static_cast<const char*>(PyUnicode_DATA(text));
        const size_t bytes = static_cast<size_t>(length) * static_cast<size_t>(kind);
        if (last_ && same(*last_, kind, length, data, bytes)) return *last_;
        const std::uint64_t h = hash_of(kind, data, bytes);
        const size_t mask = slots_.size() - 1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            const std::uint32_t id = slots_[i];
            if (!id) break;
            PatternEntry& e = *entries_[id - 1];
            if (e.hash == h && same(e, kind, length, data, bytes)) return *(last_ = &e);
        }
        if (entries_.size() >= kCacheSize) {
            last_ = nullptr;
            entries_.clear();
            std::fill(slots_.begin(), slots_.end(), 0u);
        }
        auto made = std::make_unique<PatternEntry>();
        made->kind = kind;
        made->length = length;
        made->chars.assign(data, bytes);
        made->hash = h;
        made->run = run_of(text);
        if (made->run == Run::None) {
            made->plain = std::make_unique<PlainPattern>();
            if (!read_plain(text, *made->plain)) {
                made->plain.reset();
                made->tree = std::make_unique<TreePattern>();
                if (!read_tree(text, *made->tree)) made->tree.reset();
            }
        }
        entries_.push_back(std::move(made));
        for (size_t i = h & mask;; i = (i + 1) & mask)
            if (!slots_[i]) {
                slots_[i] = static_cast<std::uint32_t>(entries_.size());
                break;
            }
        return *(last_ = entries_.back().get());
    }

private:
    static bool same(const PatternEntry& e, int kind, Py_ssize_t length, const char* data, size_t bytes) {
        return e.kind == kind && e.length == length && std::memcmp(e.chars.data(), data, bytes) == 0;
    }
    // FNV-1a over the length and the first and last 32 bytes.
    static std::uint64_t hash_of(int kind, const char* data, size_t bytes) {
        std::uint64_t h = 1469598103934665603ull ^ (bytes * 8 + static_cast<std::uint64_t>(kind));
        auto mix = [&](size_t from, size_t to) {
            for (size_t i = from; i < to; ++i) h = (h ^ static_cast<unsigned char>(data[i])) * 1099511628211ull;
        };
        if (bytes <= 64) {
            mix(0, bytes);
        } else {
            mix(0, 32);
            mix(bytes - 32, bytes);
        }
        return h ^ (h >> 29);
    }

    std::vector<std::unique_ptr<PatternEntry>> entries_;
    std::vector<std::uint32_t> slots_ = std::vector<std::uint32_t>(4 * kCacheSize, 0u);  // entry index + 1
    PatternEntry* last_ = nullptr;
};

PatternCache& pattern_cache() {
    static auto* c = new PatternCache();
    return *c;
}

// The matches of `pat` in `text` joined by `delimiter` (both exact texts).
py::object join_plain(PyObject* text, const PlainPattern& pat, PyObject* delimiter) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    Py_ssize_t inline_at[33];
    std::vector<Py_ssize_t> heap_at;
    if (pat.pieces.size() >= 33) heap_at.resize(pat.pieces.size() + 1);
    Py_ssize_t* at = heap_at.empty() ? inline_at : heap_at.data();
    return joined(text, delimiter, [&](Joiner& j, const auto* data) {
        using Char = std::remove_cv_t<std::remove_pointer_t<decltype(data)>>;
        return PlainMatcher<Char>{pat.pieces, pat.rest, data, n, at}.add_all(j, pat);
    });
}

}  // namespace

py::object compiled(py::handle regex, int flags) {
    if (flags == 0 && PyUnicode_CheckExact(regex.ptr())) {
        if (PatternEntry& e = pattern_cache().find(regex.ptr()); e.compiled) return e.compiled;
        py::object p = cache().compile(regex);
        pattern_cache().find(regex.ptr()).compiled = p;  // found again: compiling ran code of its own
        return p;
    }
    Cache& c = cache();
    // Only exact texts are cached: their equality is plain text equality.
    if (!PyUnicode_CheckExact(regex.ptr()) || flags != 2) return flags ? c.compile(regex, flags) : c.compile(regex);
    PyObject* hit = PyDict_GetItemWithError(c.flagged.ptr(), regex.ptr());
    if (hit) return py::reinterpret_borrow<py::object>(hit);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object p = c.compile(regex, flags);
    if (PyDict_GET_SIZE(c.flagged.ptr()) >= static_cast<Py_ssize_t>(kCacheSize)) PyDict_Clear(c.flagged.ptr());
    if (PyDict_SetItem(c.flagged.ptr(), regex.ptr(), p.ptr()) < 0) throw py::error_already_set();
    return p;
}

py::object regexExtract(py::handle text, py::handle regex, py::handle dilimiter) {
    const bool exact = PyUnicode_CheckExact(text.ptr());
    if (exact ? PyUnicode_GET_LENGTH(text.ptr()) == 0 : !truth(text)) return py::str("");
    if (exact && PyUnicode_CheckExact(dilimiter.ptr()) && PyUnicode_CheckExact(regex.ptr())) {
        const PatternEntry& e = pattern_cache().find(regex.ptr());
        if (e.run != Run::None) return join_runs(text.ptr(), e.run, dilimiter.ptr());
        if (e.plain) return join_plain(text.ptr(), *e.plain, dilimiter.ptr());
        if (e.tree)
            if (py::object joined = join_tree(text.ptr(), *e.tree, dilimiter.ptr())) return joined;
    }
    py::object pattern = compiled(regex);
    PyObject* found;
    const PatternType& pt = pattern_type();
    if (reinterpret_cast<PyObject*>(Py_TYPE(pattern.ptr())) == pt.type) {
        PyObject* args[] = {pattern.ptr(), text.ptr()};
        found = PyObject_Vectorcall(pt.findall, args, 2, nullptr);
    } else {
        found = PyObject_CallMethod(pattern.ptr(), "findall", "O", text.ptr());
    }
    if (!found) throw py::error_already_set();
    py::object held = py::reinterpret_steal<py::object>(found);
    // findall's list of texts is joined as it is; with groups, every group's text in order
    bool flat = PyList_CheckExact(found);
    if (flat) {
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(found); i < n && flat; ++i)
            flat = !PyTuple_Check(PyList_GET_ITEM(found, i));
    }
    py::object pieces = held;
    if (!flat) {
        py::list parts;
        for (py::handle m : held) {
            if (PyTuple_Check(m.ptr())) {  // several groups: every group's text, in order
                for (py::handle g : m) parts.append(g);
            } else {
                parts.append(m);
            }
        }
        pieces = std::move(parts);
    }
    if (PyList_GET_SIZE(pieces.ptr()) == 0) return py::str("");
    PyObject* joined = PyUnicode_Join(dilimiter.ptr(), pieces.ptr());
    if (!joined) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(joined);
}

py::object regexMatch(py::handle text, py::handle regex) {
    return py::bool_(!compiled(regex).attr("search")(text).is_none());
}

py::object regexReplace(py::handle text, py::handle regex, py::handle replacement) {
    return compiled(regex).attr("sub")(replacement, text);
}

}  // namespace textcells
