// The pattern reader of the native matcher: the patterns it takes, read into pieces (a row
// of single-character pieces with counts) or nodes (groups of alternatives, counted groups);
// any other pattern is left to the engine.
#include "regex_internal.hpp"

namespace textcells::rx {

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

namespace {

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

}  // namespace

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
    for (const auto& [first, last] : out.groups)  // a group of no piece: "()" or "(?:)" inside
        if (first >= last) return false;
    return true;
}

namespace {

struct TreeReader {
    const std::u32string& p;
    size_t i = 0;
    size_t groups = 0;
    std::vector<std::u32string> names;
    int nesting = 0;
    // counted groups that may take nothing are read too (for what every match takes only)
    bool loose = false;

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
        // identical alternatives as one and single characters as a set first: a common lead
        // taken out of "a|a" would leave two empty alternatives, a choice of two ways at every
        // round of a counted group around them
        drop_repeated(branches);
        merge_single_runs(branches);
        if (branches.size() > 1) {
            take_common_lead(branches, out);
            merge_single_runs(branches);  // "ab|ac" as "a[bc]"
        }
        if (branches.size() == 1) {
            for (Node& nd : branches[0]) out.push_back(std::move(nd));
        } else {
            Node alt;
            alt.kind = Node::Alt;
            alt.branches = std::move(branches);
            out.push_back(std::move(alt));
        }
        return true;
    }

    // Nodes written alike (the same tests, counts, groups and branches in the same order).
    static bool same_nodes(const Nodes& a, const Nodes& b) {
        if (a.size() != b.size()) return false;
        for (size_t k = 0; k < a.size(); ++k) {
            const Node& x = a[k];
            const Node& y = b[k];
            if (x.kind != y.kind) return false;
            switch (x.kind) {
                case Node::Char:
                    if (!x.piece.test.same(y.piece.test) || x.piece.min != y.piece.min || x.piece.max != y.piece.max ||
                        x.piece.lazy != y.piece.lazy)
                        return false;
                    break;
                case Node::Open:
                case Node::Close:
                    if (x.group != y.group) return false;
                    break;
                case Node::Repeat:
                    if (x.min != y.min || x.max != y.max || x.lazy != y.lazy) return false;
                    [[fallthrough]];
                case Node::Alt:
                    if (x.branches.size() != y.branches.size()) return false;
                    for (size_t b = 0; b < x.branches.size(); ++b)
                        if (!same_nodes(x.branches[b], y.branches[b])) return false;
                    break;
                default:  // anchors
                    break;
            }
        }
        return true;
    }

    // An alternative written as an earlier one is left out: it is tried only after the earlier
    // one failed with the same rest of the pattern from the same place, and fails as it did.
    static void drop_repeated(std::vector<Nodes>& branches) {
        for (size_t j = 1; j < branches.size();) {
            bool seen = false;
            for (size_t i = 0; i < j && !seen; ++i) seen = same_nodes(branches[i], branches[j]);
            if (seen) {
                branches.erase(branches.begin() + static_cast<std::ptrdiff_t>(j));
            } else {
                ++j;
            }
        }
    }

    // Alternatives that all begin with the same character test (without a count) take it before
    // them, as the engine reads them ("\w\wa|\w\wb" as "\w\w(?:a|b)"): the test is asked once
    // at a place instead of once for every alternative, and the way the alternatives are tried
    // stays the same (such a test takes one character one way). Stops at an alternative that
    // has run out.
    static void take_common_lead(std::vector<Nodes>& branches, Nodes& out) {
        for (;;) {
            for (const Nodes& b : branches) {
                if (b.empty() || b[0].kind != Node::Char || b[0].piece.min != 1 || b[0].piece.max != 1 ||
                    !b[0].piece.test.same(branches[0][0].piece.test))
                    return;
            }
            out.push_back(std::move(branches[0][0]));
            for (Nodes& b : branches) b.erase(b.begin());
        }
    }

    // The test of an alternative that is one character without a count, or null.
    static const CharTest* single_char(const Nodes& b) {
        if (b.size() != 1 || b[0].kind != Node::Char || b[0].piece.min != 1 || b[0].piece.max != 1) return nullptr;
        return &b[0].piece.test;
    }

    // Alternatives next to one another that are one character each (literals, sets that are
    // not negated, and "." beside characters other than a line break) read as the engine reads
    // a whole group of them: as one set of their characters ("a|b|\d" as "[ab\d]", "b|." as
    // "."). Any of them takes a character the same way, and a later one that takes the same
    // character as an earlier one only tries the same rest of the pattern again; an alternative
    // of another kind between them keeps its turn.
    static void merge_single_runs(std::vector<Nodes>& branches) {
        for (size_t i = 0; i < branches.size(); ++i) {
            size_t j = i;
            bool any = false, takes_break = false;
            while (j < branches.size()) {
                const CharTest* c = single_char(branches[j]);
                if (!c || (c->kind == CharTest::Set && c->negated)) break;
                any |= c->kind == CharTest::Any;
                takes_break |= c->kind != CharTest::Any && c->test_slow('\n');
                ++j;
            }
            // "." and a line break would be every character: no set of this reader's
            if (j - i < 2 || (any && takes_break)) continue;
            Node one;
            CharTest& t = one.piece.test;
            t.kind = any ? CharTest::Any : CharTest::Set;
            if (!any)
                for (size_t k = i; k < j; ++k) {
                    const CharTest& c = *single_char(branches[k]);
                    if (c.kind == CharTest::Literal) {
                        t.ranges.emplace_back(c.ch, c.ch);
                    } else {
                        t.ranges.insert(t.ranges.end(), c.ranges.begin(), c.ranges.end());
                        t.classes.insert(t.classes.end(), c.classes.begin(), c.classes.end());
                    }
                }
            t.prepare();
            branches[i].clear();
            branches[i].push_back(std::move(one));
            branches.erase(branches.begin() + static_cast<std::ptrdiff_t>(i + 1), branches.begin() + static_cast<std::ptrdiff_t>(j));
        }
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
                if ((!loose && least_of(body) == 0) || rep.max == 0) return false;
                if (!capturing && body.size() == 1 && body[0].kind == Node::Char && body[0].piece.min == 1 &&
                    body[0].piece.max == 1) {
                    // a group of one character with a count is that character with the count, as
                    // the engine reads it ("(?:a|b)+" as "[ab]+"): no round by round
                    Node nd = std::move(body[0]);
                    nd.piece.min = rep.min, nd.piece.max = rep.max, nd.piece.lazy = rep.lazy;
                    out.push_back(std::move(nd));
                    return true;
                }
                if (!capturing && rep.max < 0 && body.size() == 1 && body[0].kind == Node::Char) {
                    // rounds of one character without a bound, themselves without a bound
                    // ("(?:x+?)+", "(?:x{2,})+"): their ends are every place from the fewest
                    // characters on, tried from the farthest (the nearest when both counts are
                    // lazy), as the character with one count of that least: a text is not taken
                    // round by round, one level deeper for each. Not so for lazy rounds of two
                    // or more ("(?:x{2,}?)+" ends after 4 of 5 characters first).
                    // A group that may be left out has those ends or none: greedy, the ends of
                    // one or more rounds first and none last; lazy, none first and then the ends
                    // of one or more greedy rounds from the farthest. That is one round of the
                    // count of the least, or none ("(?:x{2,})*" as "(?:x{2,})?", never one
                    // character; "(?:x+)*?" as "(?:x+)??"), but where one count says it already
                    // (rounds of one character, lazy inside when lazy outside: "(?:x+?)*" as
                    // "x*").
                    Piece& in = body[0].piece;
                    if (in.min >= 1 && in.max < 0 && (!in.lazy || in.min == 1) && rep.min * in.min <= 65535) {
                        if (rep.min >= 1 || (in.min == 1 && (in.lazy || !rep.lazy))) {
                            Node nd = std::move(body[0]);
                            nd.piece.min = rep.min * in.min, nd.piece.lazy = in.lazy && rep.lazy;
                            out.push_back(std::move(nd));
                            return true;
                        }
                        in.lazy = false;  // (greedy: the lazy ones are of one character, taken above)
                        rep.max = 1;
                    }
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

}  // namespace

// The nodes of `regex`; false for a pattern left to the engine.
bool read_tree(PyObject* regex, TreePattern& out, bool loose) {
    std::u32string p;
    if (!pattern_chars(regex, p)) return false;
    TreeReader r{p};
    r.loose = loose;
    if (!r.alternatives(out.nodes) || r.i != p.size()) return false;
    out.groups = r.groups;
    return true;
}

}  // namespace textcells::rx
