// The native matcher of regexExtract, shared by its parts: the pattern reader
// (regex_reader.cpp), the plan that reads what a pattern needs and where its matches can begin
// (regex_plan.cpp) and the search (regex_search.cpp); regex.cpp keeps the patterns read and
// the published functions.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "textcells.hpp"

// The rare answers of a character test, kept out of line so that the usual ones stay inline
// in the loops that ask.
#if defined(_MSC_VER) && !defined(__clang__)
#define REGEX_OUT_OF_LINE __declspec(noinline)
#else
#define REGEX_OUT_OF_LINE __attribute__((noinline))
#endif

namespace textcells::rx {

// Patterns that are one character class repeated ("\\d+", "\\w+", "\\s+" and their
// negations): findall gives the maximal runs of the class, which are read here directly,
// with the classes of the runtime's regular expressions for a text pattern (Unicode
// decimal digits; letters, digits and "_"; Unicode white space).
enum class Run { None, Digit, Word, Space, NotDigit, NotWord, NotSpace };

// The class escape of `c` (d w s and their capitals), or Run::None.
Run class_escape(Py_UCS4 c);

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
// that every match takes, nor after the last character of a set that every match takes one of
// (Needs).

// One character test.
struct CharTest {
    enum Kind : std::uint8_t { Literal, Any, Set } kind = Literal;
    Py_UCS4 ch = 0;  // Literal
    bool negated = false;  // Set
    std::vector<std::pair<Py_UCS4, Py_UCS4>> ranges;  // Set: ranges (single characters too)
    std::vector<Run> classes;  // Set: \d \w \s \D \W \S inside the brackets

    std::uint64_t ascii[2] = {0, 0};  // the answers below 128, made by prepare()
    bool wide = true;  // it may take a character above 127 (made by prepare())

    // The answers below 128 read once into the table.
    void prepare() {
        for (Py_UCS4 c = 0; c < 128; ++c)
            if (test_slow(c)) ascii[c >> 6] |= std::uint64_t{1} << (c & 63);
        wide = takes_wide();
    }

    // A literal and "." without a branch on the character; a set from the table below 128, and
    // none above 127 when it takes none there.
    bool test(Py_UCS4 c) const {
        switch (kind) {
            case Literal: return c == ch;
            case Any: return c != '\n';
            default: break;
        }
        if (c < 128) return (ascii[c >> 6] >> (c & 63)) & 1;
        return wide && test_slow(c);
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

    // The same test written alike (a set: the same members in the same order).
    bool same(const CharTest& o) const {
        return kind == o.kind && ch == o.ch && negated == o.negated && ranges == o.ranges && classes == o.classes;
    }
    // It may take a character above 127.
    bool takes_wide() const {
        switch (kind) {
            case Literal: return ch >= 128;
            case Any: return true;
            default: break;
        }
        if (negated || !classes.empty()) return true;
        for (const auto& [lo, hi] : ranges)
            if (hi >= 128) return true;
        return false;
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

// What every match takes, looked for in the text before the tries that it rules out: no try
// begins after the last place of a needed character, nor after the last character of a needed
// set, each looked for from the end of the text back to its last place. `costly`: one try may
// read the text many times over (counted groups of several widths counted again, counts that
// give characters back to one another, lazy counts), so that the places are looked for before
// the first try, whatever the text's length, and every needed character and set is looked for
// (one that is missing rules the text out whatever the others); a pattern whose tries cost little
// has only the first few characters and the narrowest sets looked for.
struct Needs {
    std::vector<Py_UCS4> chars;  // literal characters every match takes, in the pattern's order
    std::vector<const CharTest*> sets;  // sets every match takes a character of (the pattern's own tests), narrowest first
    bool costly = false;

    bool empty() const { return chars.empty() && sets.empty(); }
};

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
    // what every match takes (of a pattern of one alternative)
    Needs needs;
    // the fewest characters pieces[k..] of its alternative take, for every piece k
    std::vector<Py_ssize_t> rest;
    // the fewest characters a match takes
    Py_ssize_t least = 0;

    // `needs` holds tests of the pieces: a pattern is read in place and never copied.
    PlainPattern() = default;
    PlainPattern(const PlainPattern&) = delete;
    PlainPattern& operator=(const PlainPattern&) = delete;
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
// that still have the characters every match needs after them (Needs). Every node knows the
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

    void widen(Py_UCS4 lo, Py_UCS4 hi);
    void add_wide(Py_UCS4 c);
    void add_literal(Py_UCS4 c);
    void add_any();
    // A set: its characters above 127 one by one when it names a few (the table holds those
    // below), else the set itself.
    void add_set(const CharTest* t);
    void check_size();
    void add(const CharTest& t);
    void add(const Ahead& a);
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

// A step of a round's way that is a row of single characters and edges of groups (Node::quick):
// the character at `offset` from where the round begins, or (`test` null) the mark `mark` set to
// that place.
struct Step {
    const CharTest* test;
    size_t mark;
    Py_ssize_t offset;
};
struct QuickWay {
    std::vector<Step> steps;
    Py_ssize_t width = 0;  // the characters it takes
};

struct Node {
    enum Kind : std::uint8_t { Char, Open, Close, Alt, Repeat, Begin, End, EndOrLastBreak } kind = Char;
    Piece piece;  // Char
    size_t group = 0;  // Open, Close
    std::vector<std::vector<Node>> branches;  // Alt: the alternatives; Repeat: the group's nodes
    Py_ssize_t min = 1, max = 1;  // Repeat
    bool lazy = false;  // Repeat
    Py_ssize_t round = 0;  // Repeat: the fewest characters a round takes
    // Repeat: 1 + its place among the groups whose failures are kept (TreePattern::kept), or 0
    size_t kept = 0;
    // Repeat, a count without a bound in the row of the rounds of a counted group whose failures are
    // kept (`outer`), itself neither one way nor by ways: 1 + its place among the groups whose
    // failures are kept, or 0. Once it has made its least, its rounds and what follows them fail or
    // not by the place and the outer group's count only (any more rounds of its own are as many as
    // the text holds): those states are kept for the text too.
    size_t inner = 0;
    const Node* outer = nullptr;
    // Repeat: its rounds take at least one character and a text one way at most (no choice
    // inside a round): they are matched one after another instead of one inside the other, so
    // that a far count goes no deeper for each round
    bool one_way = false;
    // Repeat: its rounds may take a text in a few ways (at most kMostWays, no counted group inside)
    // and not one way: the rounds are matched one after another from one depth, each way in turn,
    // instead of one round inside the other; the first way of a round is found when it is begun,
    // the others when the search comes back to it
    bool by_ways = false;
    // Repeat (by_ways): every way of a round, when each is a row of single characters and edges of
    // groups, in the engine's order: the ways of a round (the first when it is begun, the others when
    // the search comes back to it) are found by testing them in turn, without the search (which also
    // leaves out ways after which the rest cannot follow; one of those found here fails at once)
    std::vector<QuickWay> quick;
    // Char, a count of several widths in the round of a counted group: the later nodes of the round
    // take no character but those of counts that may take none and never take a character this one
    // takes. Inside its run (not at its end) the round then ends where this count does, and the
    // places after which the rounds and the rest are known to fail (TreePattern::kept) are passed over
    // together.
    bool ends_round = false;
    Py_ssize_t rest = 0;  // the fewest characters this node and the later ones of its row take
    // Char: what can follow the piece; Alt: what each alternative can begin with (with what
    // follows it); Repeat: what a round can begin with, and what can follow its last round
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
    Needs needs;  // what every match takes
    // The counted group that every match begins with (after the edges of groups) when its count
    // has no bound and each of its rounds takes the same number of characters (`round`, at
    // most kMostRound): a try that fails at a place fails at the places where its rounds
    // could end too, since the tries from there take a part of the same ways.
    const Node* lead_rounds = nullptr;
    Py_ssize_t round = 0;
    // Every match begins with single characters, of which the one at `anchor_at` (not the
    // first) is the fewest to choose from: the tries begin only `anchor_at` places before one
    // of those, found by `anchor`.
    Ahead anchor;
    Py_ssize_t anchor_at = 0;
    // Counted groups inside no counted group whose rounds may take one text in several ways, with
    // any count: once its rounds and the rest of the pattern have failed from a place after a
    // number of rounds, they fail from there again after as many (what follows such a group is the
    // same at every try, and whether it matches depends on the place and the count only), so those
    // states are kept for the text and no way is tried twice (the engine tries every way of every
    // round). Counts the bound no longer limits (one that leaves room for as many rounds as the rest
    // of the text holds) are one state. So are the places of rounds taken one way (Node::one_way)
    // counted far, with a bound or without, whatever the count: the tries from later places end
    // their rounds at the same places, from which the rest is not tried again.
    size_t kept = 0;

    TreePattern() = default;
    TreePattern(const TreePattern&) = delete;
    TreePattern& operator=(const TreePattern&) = delete;
};

constexpr size_t kMostDepth = 2000;
constexpr size_t kMostWays = 16;
constexpr Py_ssize_t kMostRound = 16;
constexpr int kMostNesting = 16;

// Counts of characters that a match needs, held below kFar (more than any text has): counts
// of counted groups inside one another multiply.
constexpr Py_ssize_t kFar = Py_ssize_t{1} << 40;

inline Py_ssize_t add_far(Py_ssize_t a, Py_ssize_t b) { return std::min(kFar, a + b); }
inline Py_ssize_t times_far(Py_ssize_t a, Py_ssize_t b) { return a == 0 || b == 0 ? 0 : b > kFar / a ? kFar : std::min(kFar, a * b); }

// The fewest characters nodes[k..] take.
inline Py_ssize_t rest_of(const Nodes& nodes, size_t k) { return k < nodes.size() ? nodes[k].rest : 0; }

// ---- the reader (regex_reader.cpp) ----
// The single class of a pattern that is one class repeated ("\\d+"), or Run::None.
Run run_of(PyObject* regex);
// The pieces of `regex`; false for a pattern left to the engine.
bool read_plain(PyObject* regex, PlainPattern& out);
// The nodes of `regex`; false for a pattern left to the engine. `loose`: counted groups that may
// take nothing are read too, for what every match takes (plan_needs) and no search.
bool read_tree(PyObject* regex, TreePattern& out, bool loose = false);

// ---- the plan (regex_plan.cpp) ----
// The fewest characters a match of `nodes` takes.
Py_ssize_t least_of(const Nodes& nodes);
// What the search of a pattern read by read_plain needs; false for a pattern left to the engine.
bool plan_plain(PlainPattern& pat);
// What the search of a pattern read by read_tree needs; false for a pattern left to the engine.
bool plan_tree(TreePattern& pat);
// Only what every match of a pattern read by read_tree takes (TreePattern::needs).
void plan_needs(TreePattern& pat);

// ---- the search (regex_search.cpp) ----
// A pattern read by one of the readers: one class repeated, plain pieces or nodes (the first
// that is set).
struct Read {
    Run run = Run::None;
    const PlainPattern* plain = nullptr;
    const TreePattern* tree = nullptr;
};

// A replacement as the engine reads it: its pieces in order, each a text or a group's text
// (0: the whole match).
struct Template {
    struct Item {
        py::object text;
        Py_ssize_t group = -1;  // -1: `text`
    };
    std::vector<Item> items;
};

// The runs of `r` in `text` joined by `delimiter` (both exact texts).
py::object join_runs(PyObject* text, Run r, PyObject* delimiter);
// The matches of `pat` in `text` joined by `delimiter` (both exact texts).
py::object join_plain(PyObject* text, const PlainPattern& pat, PyObject* delimiter);
// The matches of `pat` in `text` joined by `delimiter` (both exact texts), or a null
// object when the text is left to the engine.
py::object join_tree(PyObject* text, const TreePattern& pat, PyObject* delimiter);
// Whether `text` (an exact text) holds a match of `pat`, or a null object when the text is
// left to the engine.
py::object has_match(PyObject* text, const Read& pat);
// `text` (an exact text) with every match of `pat` replaced, or a null object when the text is
// left to the engine.
py::object replaced(PyObject* text, const Read& pat, const Template& with);
// Whether `text` (an exact text) holds every character and a character of every set of `needs`.
bool holds_needs(PyObject* text, const Needs& needs);

}  // namespace textcells::rx
