// regexExtract, regexMatch and regexReplace: the runtime's `re` engine, with compiled
// patterns kept in a bounded cache.
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "textcells.hpp"
#include "vcore/func.hpp"

namespace textcells {

namespace {

constexpr size_t kCacheSize = 256;

struct Cache {
    py::object compile;
    py::dict patterns[2];  // by flags: 0, then the case-insensitive flag
};

Cache& cache() {
    static Cache* c = [] {
        auto* c = new Cache;
        c->compile = py::module_::import("re").attr("compile");
        return c;
    }();
    return *c;
}

}  // namespace

py::object compiled(py::handle regex, int flags) {
    Cache& c = cache();
    // Only exact texts are cached: their equality is plain text equality.
    if (!PyUnicode_CheckExact(regex.ptr()) || (flags != 0 && flags != 2))
        return flags ? c.compile(regex, flags) : c.compile(regex);
    py::dict& d = c.patterns[flags ? 1 : 0];
    PyObject* hit = PyDict_GetItemWithError(d.ptr(), regex.ptr());
    if (hit) return py::reinterpret_borrow<py::object>(hit);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object p = flags ? c.compile(regex, flags) : c.compile(regex);
    if (py::len(d) >= kCacheSize) d.clear();
    d[regex] = p;
    return p;
}

namespace {

// re.Pattern, and its findall called with the pattern as its first argument (no bound
// method made per call).
struct PatternType {
    PyObject* type;
    PyObject* findall;
};

const PatternType& pattern_type() {
    static PatternType t = [] {
        py::object type = py::module_::import("re").attr("Pattern");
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

// Writes the runs of `r` in the text's characters (of one storage width) into `w`.
template <class Char>
bool write_runs(_PyUnicodeWriter& w, PyObject* text, const Char* data, Py_ssize_t n, Run r, PyObject* delimiter) {
    bool any = false;
    Py_ssize_t i = 0;
    while (i < n) {
        while (i < n && !in_run(r, data[i])) ++i;
        if (i == n) break;
        Py_ssize_t start = i;
        while (i < n && in_run(r, data[i])) ++i;
        if ((any && _PyUnicodeWriter_WriteStr(&w, delimiter) < 0) || _PyUnicodeWriter_WriteSubstring(&w, text, start, i) < 0)
            return false;
        any = true;
    }
    return true;
}

// The text that write(writer, characters) writes, given `text`'s characters in their
// storage width; write gives false with an error set when it fails.
template <class Write>
py::object written(PyObject* text, Write write) {
    _PyUnicodeWriter w;
    _PyUnicodeWriter_Init(&w);
    bool ok;
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND: ok = write(w, PyUnicode_1BYTE_DATA(text)); break;
        case PyUnicode_2BYTE_KIND: ok = write(w, PyUnicode_2BYTE_DATA(text)); break;
        default: ok = write(w, PyUnicode_4BYTE_DATA(text)); break;
    }
    if (!ok) {
        _PyUnicodeWriter_Dealloc(&w);
        throw py::error_already_set();
    }
    PyObject* out = _PyUnicodeWriter_Finish(&w);
    if (!out) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(out);
}

// The runs of `r` in `text` joined by `delimiter` (both exact texts), written once.
py::object join_runs(PyObject* text, Run r, PyObject* delimiter) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    return written(text, [&](_PyUnicodeWriter& w, const auto* data) {
        return write_runs(w, text, data, n, r, delimiter);
    });
}

// ---- patterns of plain pieces -----------------------------------------------------------------
// A pattern that is a row of single-character pieces, each with a count: literal
// characters, ".", the classes \d \w \s and their negations, and sets in brackets;
// counts *, +, ?, {m}, {m,}, {m,n}, {,n}, each greedy or lazy ("?" after it); groups,
// capturing or not, around pieces, without a count of their own; alternatives ("|") of
// such rows, outside groups and without capturing groups. No anchors or look-arounds. Such a pattern is matched here with the
// runtime's own rules: the leftmost match, found by trying the counts in the engine's
// order of preference, with its character classes for text patterns. A pattern that
// can match an empty text is left to the engine (its rules for empty matches), and so
// is anything this reader does not take.

// One character test.
struct CharTest {
    enum Kind : std::uint8_t { Literal, Any, Set } kind = Literal;
    Py_UCS4 ch = 0;  // Literal
    bool negated = false;  // Set
    std::vector<std::pair<Py_UCS4, Py_UCS4>> ranges;  // Set: ranges (single characters too)
    std::vector<Run> classes;  // Set: \d \w \s \D \W \S inside the brackets

    bool test(Py_UCS4 c) const {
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

struct PlainPattern {
    std::vector<Piece> pieces;
    // the alternatives, tried in order at each place: the pieces [first, last)
    std::vector<std::pair<size_t, size_t>> alternatives;
    // capturing groups (of a pattern without alternatives) in the order of their opening
    // brackets: the pieces [first, last)
    std::vector<std::pair<size_t, size_t>> groups;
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
            if (!literal_escape(p[j + 1], lo)) return false;
            j += 2;
        } else {
            lo = c;
            ++j;
        }
        Py_UCS4 hi = lo;
        if (j + 1 < p.size() && p[j] == '-' && p[j + 1] != ']') {
            Py_UCS4 e = p[j + 1];
            if (e == '\\') {
                if (j + 2 >= p.size() || !literal_escape(p[j + 2], hi)) return false;
                j += 3;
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

// The pieces of `regex`; false for a pattern left to the engine.
bool read_plain(PyObject* regex, PlainPattern& out) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(regex);
    if (n == 0 || n > 256) return false;
    std::u32string p(static_cast<size_t>(n), U'\0');
    for (Py_ssize_t k = 0; k < n; ++k) p[static_cast<size_t>(k)] = PyUnicode_READ_CHAR(regex, k);
    size_t i = 0;
    Py_ssize_t least = 0;  // the shortest match
    std::vector<std::pair<size_t, bool>> open;  // groups begun: first piece, capturing
    size_t alternative = 0;  // the first piece of the current alternative
    while (i < p.size()) {
        Piece piece;
        Py_UCS4 c = p[i];
        if (c == '|') {
            if (!open.empty() || least == 0) return false;  // inside a group, or one that can be empty
            out.alternatives.emplace_back(alternative, out.pieces.size());
            alternative = out.pieces.size();
            least = 0;
            ++i;
            continue;
        }
        if (c == '(') {
            bool capturing = true;
            if (i + 1 < p.size() && p[i + 1] == '?') {
                if (i + 2 >= p.size() || p[i + 2] != ':') return false;
                capturing = false;
                i += 3;
            } else {
                ++i;
            }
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
        switch (c) {
            case '.':
                piece.test.kind = CharTest::Any;
                ++i;
                break;
            case '[':
                if (!read_set(p, i, piece.test)) return false;
                break;
            case '\\': {
                if (i + 1 >= p.size()) return false;
                Run r = class_escape(p[i + 1]);
                if (r != Run::None) {
                    piece.test.kind = CharTest::Set;
                    piece.test.classes.push_back(r);
                } else if (!literal_escape(p[i + 1], piece.test.ch)) {
                    return false;
                }
                i += 2;
                break;
            }
            case '^': case '$': case '*': case '+': case '?': case '{': case '}': case ']':
                return false;
            default:
                piece.test.ch = c;
                ++i;
        }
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
        out.pieces.push_back(std::move(piece));
    }
    if (!open.empty() || least == 0) return false;
    out.alternatives.emplace_back(alternative, out.pieces.size());
    if (out.alternatives.size() > 1 && !out.groups.empty()) return false;
    for (const auto& [first, last] : out.groups)  // a group of no piece: "()" or "(?:)" inside
        if (first >= last) return false;
    return true;
}

// Matching of one text's characters (of one storage width) against the pieces.
template <class Char>
struct PlainMatcher {
    const std::vector<Piece>& pieces;
    const Char* s;
    Py_ssize_t n;
    Py_ssize_t* at;  // where each piece began in the match found (and where it ended)
    size_t last = 0;  // the end of the alternative being tried

    // The end of the match of pieces[k..last) from `pos`, or -1: counts tried in the
    // engine's order (greedy: most first; lazy: fewest first).
    Py_ssize_t match(size_t k, Py_ssize_t pos) {
        at[k] = pos;
        if (k == last) return pos;
        const Piece& pc = pieces[k];
        const Piece* next = k + 1 < last && pieces[k + 1].min > 0 ? &pieces[k + 1] : nullptr;
        const Py_ssize_t room = n - pos;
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
        Py_ssize_t c = pc.min;
        while (c < most && pc.test.test(s[pos + c])) ++c;
        for (; c >= pc.min; --c) {
            Py_ssize_t e = then(pos + c);
            if (e >= 0) return e;
        }
        return -1;
    }

    // Every match (with groups: every group's text of it, in order), left to right,
    // joined by `delimiter` into `w`.
    bool write_all(_PyUnicodeWriter& w, PyObject* text, PyObject* delimiter, const PlainPattern& pat) {
        const auto& groups = pat.groups;
        bool any = false;
        Py_ssize_t pos = 0;
        // one alternative that begins with a character: the places to try are found by it
        const Piece& lead = pieces[pat.alternatives[0].first];
        const bool by_char = pat.alternatives.size() == 1 && lead.min > 0 && lead.test.kind == CharTest::Literal;
        while (pos < n) {
            if (by_char) {
                while (pos < n && s[pos] != lead.test.ch) ++pos;
                if (pos == n) break;
            }
            Py_ssize_t e = -1;
            for (const auto& [from, to] : pat.alternatives) {
                // the first piece needs a character it cannot take here: no need to try
                if (pieces[from].min > 0 && !pieces[from].test.test(s[pos])) continue;
                last = to;
                e = match(from, pos);
                if (e >= 0) break;
            }
            if (e < 0) {
                ++pos;
                continue;
            }
            if (groups.empty()) {
                if ((any && _PyUnicodeWriter_WriteStr(&w, delimiter) < 0) ||
                    _PyUnicodeWriter_WriteSubstring(&w, text, pos, e) < 0)
                    return false;
                any = true;
            }
            for (const auto& [first, last] : groups) {
                if ((any && _PyUnicodeWriter_WriteStr(&w, delimiter) < 0) ||
                    (at[last] > at[first] && _PyUnicodeWriter_WriteSubstring(&w, text, at[first], at[last]) < 0))
                    return false;
                any = true;
            }
            pos = e;  // never empty: the pattern needs at least one character
        }
        return true;
    }
};

// The pattern of plain pieces of `regex` (an exact text), or nullptr for one left to the
// engine; read once per pattern text and kept beside the compiled patterns.
const PlainPattern* plain_pattern(PyObject* regex) {
    static auto* seen = new py::dict();
    PyObject* hit = PyDict_GetItemWithError(seen->ptr(), regex);
    if (hit) return hit == Py_None ? nullptr : static_cast<const PlainPattern*>(PyCapsule_GetPointer(hit, nullptr));
    if (PyErr_Occurred()) throw py::error_already_set();
    auto made = std::make_unique<PlainPattern>();
    py::object entry = py::none();
    if (read_plain(regex, *made)) {
        entry = py::capsule(made.get(), [](void* p) { delete static_cast<PlainPattern*>(p); });
        made.release();
    }
    if (PyDict_GET_SIZE(seen->ptr()) >= static_cast<Py_ssize_t>(kCacheSize)) PyDict_Clear(seen->ptr());
    if (PyDict_SetItem(seen->ptr(), regex, entry.ptr()) < 0) throw py::error_already_set();
    return entry.is_none() ? nullptr : static_cast<const PlainPattern*>(PyCapsule_GetPointer(entry.ptr(), nullptr));
}

// The matches of `pat` in `text` joined by `delimiter` (both exact texts).
py::object join_plain(PyObject* text, const PlainPattern& pat, PyObject* delimiter) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    Py_ssize_t inline_at[33];
    std::vector<Py_ssize_t> heap_at;
    if (pat.pieces.size() >= 33) heap_at.resize(pat.pieces.size() + 1);
    Py_ssize_t* at = heap_at.empty() ? inline_at : heap_at.data();
    return written(text, [&](_PyUnicodeWriter& w, const auto* data) {
        using Char = std::remove_cv_t<std::remove_pointer_t<decltype(data)>>;
        return PlainMatcher<Char>{pat.pieces, data, n, at}.write_all(w, text, delimiter, pat);
    });
}

}  // namespace

py::object regexExtract(py::handle text, py::handle regex, py::handle dilimiter) {
    if (!truth(text)) return py::str("");
    if (PyUnicode_CheckExact(text.ptr()) && PyUnicode_CheckExact(dilimiter.ptr()) && PyUnicode_CheckExact(regex.ptr())) {
        Run r = run_of(regex.ptr());
        if (r != Run::None) return join_runs(text.ptr(), r, dilimiter.ptr());
        if (const PlainPattern* pat = plain_pattern(regex.ptr())) return join_plain(text.ptr(), *pat, dilimiter.ptr());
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
