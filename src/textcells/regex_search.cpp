// The search of the native matcher: every match of a pattern read and planned, left to
// right, with the engine's rules, joined into the cell's text.
#include <bit>
#include <cstdlib>
#include <new>
#include <tuple>
#include <type_traits>

#include "regex_internal.hpp"
#include "vcore/runtime.hpp"

namespace textcells::rx {

namespace {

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

    // A match [from, to) with `groups` capturing groups, whose texts span(g) gives: the match, or
    // every group's text in order.
    template <class Span>
    bool found(Py_ssize_t from, Py_ssize_t to, size_t groups, Span span) {
        if (groups == 0) return add(from, to);
        for (size_t g = 0; g < groups; ++g) {
            const auto [a, b] = span(g);
            if (!add(a, b)) return false;
        }
        return true;
    }
    // Every match is wanted.
    static constexpr bool enough() { return false; }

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

// Whether the text holds a match: the search ends at the first.
class Finder {
public:
    template <class Span>
    bool found(Py_ssize_t, Py_ssize_t, size_t, Span) {
        any_ = true;
        return true;
    }
    bool enough() const { return any_; }
    py::object finish() { return py::bool_(any_); }

private:
    bool any_ = false;
};

// The text with every match replaced by the replacement's pieces (the match's groups put in);
// the text itself when nothing matches.
class Replacer {
public:
    Replacer(PyObject* text, const Template& with) : text_(text), with_(with) {}
    ~Replacer() {
        if (writing_) _PyUnicodeWriter_Dealloc(&w_);
    }
    Replacer(const Replacer&) = delete;
    Replacer& operator=(const Replacer&) = delete;

    template <class Span>
    bool found(Py_ssize_t from, Py_ssize_t to, size_t groups, Span span) {
        if (!writing_) {
            _PyUnicodeWriter_Init(&w_);
            writing_ = true;
        }
        if (!write(done_, from)) return false;
        for (const Template::Item& item : with_.items) {
            if (item.group < 0) {
                if (_PyUnicodeWriter_WriteStr(&w_, item.text.ptr()) < 0) return false;
                continue;
            }
            Py_ssize_t a = from, b = to;
            if (item.group > 0) {
                if (static_cast<size_t>(item.group) > groups) continue;  // (the engine refuses such a replacement)
                std::tie(a, b) = span(static_cast<size_t>(item.group) - 1);
            }
            if (a >= 0 && b > a && !write(a, b)) return false;
        }
        done_ = to;
        return true;
    }
    static constexpr bool enough() { return false; }

    py::object finish() {
        if (!writing_) return py::reinterpret_borrow<py::object>(text_);
        if (!write(done_, PyUnicode_GET_LENGTH(text_))) throw py::error_already_set();
        writing_ = false;
        PyObject* out = _PyUnicodeWriter_Finish(&w_);
        if (!out) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(out);
    }

private:
    bool write(Py_ssize_t from, Py_ssize_t to) {
        return to <= from || _PyUnicodeWriter_WriteSubstring(&w_, text_, from, to) >= 0;
    }

    PyObject* text_;
    const Template& with_;
    Py_ssize_t done_ = 0;  // the text before it is written
    _PyUnicodeWriter w_;
    bool writing_ = false;
};

// No capturing group.
constexpr auto kNoSpan = [](size_t) { return std::pair<Py_ssize_t, Py_ssize_t>{-1, -1}; };

// Gives the runs of `r` in the text's characters (of one storage width) to `sink`.
template <class Sink, class Char>
bool add_runs(Sink& sink, const Char* data, Py_ssize_t n, Run r) {
    Py_ssize_t i = 0;
    while (i < n) {
        while (i < n && !in_run(r, data[i])) ++i;
        if (i == n) break;
        Py_ssize_t start = i;
        while (i < n && in_run(r, data[i])) ++i;
        if (!sink.found(start, i, 0, kNoSpan)) return false;
        if (sink.enough()) break;
    }
    return true;
}

// What `sink` makes of the matches that add(sink, characters) gives it, given `text`'s characters
// in their storage width; add gives false with an error set when it fails, or false without one
// when it leaves the text to the engine (a null object then).
template <class Sink, class Add>
py::object searched(PyObject* text, Sink& sink, Add add) {
    bool ok;
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND: ok = add(sink, PyUnicode_1BYTE_DATA(text)); break;
        case PyUnicode_2BYTE_KIND: ok = add(sink, PyUnicode_2BYTE_DATA(text)); break;
        default: ok = add(sink, PyUnicode_4BYTE_DATA(text)); break;
    }
    if (!ok) {
        if (!PyErr_Occurred()) return py::object();
        throw py::error_already_set();
    }
    return sink.finish();
}

template <class Sink>
py::object search_runs(PyObject* text, Run r, Sink& sink) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    return searched(text, sink, [&](Sink& k, const auto* data) { return add_runs(k, data, n, r); });
}

}  // namespace

// The runs of `r` in `text` joined by `delimiter` (both exact texts), written once.
py::object join_runs(PyObject* text, Run r, PyObject* delimiter) {
    Joiner j(text, delimiter);
    return search_runs(text, r, j);
}

namespace {

// The last place in s[from, to) where `t` takes the character, or from - 1.
template <class Char>
Py_ssize_t last_taken(const CharTest& t, const Char* s, Py_ssize_t from, Py_ssize_t to) {
    if (t.kind == CharTest::Literal) return find_last_char(s, from, to, t.ch);
    while (to > from && !t.test(s[to - 1])) --to;
    return to - 1;
}

// A text, or what is left of it, at least this long has the needed characters and sets looked
// for before a try: one scan from its end costs little beside the tries it may spare.
constexpr Py_ssize_t kLongLeft = 64;

// Where the tries for the matches of a text begin: never where fewer characters are left than
// the shortest match takes, nor after the last place of a literal character every match
// takes, nor after the last character of a set every match takes a character of. Those
// places are looked for once, before the first try or after the first failed one, from its
// end; no try begins after them. A short text whose tries begin only where a literal first
// character stands (found by a scan of their own), with a pattern whose tries cost little,
// has them looked for only once a try has failed: most cells hold a match where the first try
// begins, or no first character at all, and the scan would only cost them; and a short text
// has its needed sets looked for only with a costly pattern. Otherwise the needed characters
// and sets are looked for before the first try, which spares every try to a text without
// them: a costly try, a long text, or tries at places found by a test that is no literal. A
// pattern whose matches all begin at the start of the text has one try: its length counts
// only for a costly one.
struct Starts {
    Py_ssize_t stop;  // no try begins here or later
    bool narrowed;  // the needed characters have been looked for
    bool long_ok;  // the length of the text counts

    template <class Char>
    Starts(const Char* s, Py_ssize_t n, Py_ssize_t least, const Needs& needs, bool literal_lead, bool at_start)
        : stop(at_start ? std::min<Py_ssize_t>(n - least + 1, 1) : n - least + 1),
          narrowed(needs.empty()),
          long_ok(!at_start) {
        if (!literal_lead || needs.costly || (long_ok && n >= kLongLeft)) failed(s, n, 0, needs);
    }

    // After a failed try: the tries go on from `pos`.
    template <class Char>
    void failed(const Char* s, Py_ssize_t n, Py_ssize_t pos, const Needs& needs) {
        if (narrowed) return;
        narrowed = true;
        // a pattern whose tries cost little has only the first few looked for (each look may go
        // through the text); a costly one has every one, any of which may rule the text out
        constexpr size_t kFewChars = 3, kFewSets = 2;
        for (size_t i = 0; i < needs.chars.size() && (needs.costly || i < kFewChars); ++i) {
            if (stop <= pos) return;
            stop = std::min(stop, find_last_char(s, pos, n, needs.chars[i]) + 1);
        }
        if (!needs.costly && !(long_ok && n - pos >= kLongLeft)) return;
        for (size_t i = 0; i < needs.sets.size() && (needs.costly || i < kFewSets); ++i) {
            if (stop <= pos) return;
            stop = std::min(stop, last_taken(*needs.sets[i], s, pos, n) + 1);
        }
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
    // a signal's handler raised its error (a stop, the host's time-out): every try ends, and
    // the call with that error
    bool stopped = false;
    vcore::SignalLook look;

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
        if (stopped || !look.step()) {
            stopped = true;
            return -1;
        }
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
            for (Py_ssize_t at = last_taken(next->test, s, least, std::min(end + 1, n)); at >= least;
                 at = last_taken(next->test, s, least, at)) {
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

    // The next place from `pos` where `lead` can take a character, or n.
    Py_ssize_t find_lead(const CharTest& lead, Py_ssize_t pos) const {
        if (lead.kind == CharTest::Literal) return find_char(s, pos, n, lead.ch);
        while (pos < n && !lead.test(s[pos])) ++pos;
        return pos;
    }

    // Every match, left to right, given to `sink` (until it has enough).
    template <class Sink>
    bool add_all(Sink& sink, const PlainPattern& pat) {
        const auto& groups = pat.groups;
        Py_ssize_t pos = 0;
        const Piece& lead = pieces[pat.alternatives[0].first];
        bool anywhere = false;  // some alternative may begin after the start of the text
        for (const Alternative& alt : pat.alternatives) anywhere |= alt.begin == Edge::Free;
        Starts starts(s, n, pat.least, pat.needs, pat.lead_scan && lead.test.kind == CharTest::Literal, !anywhere);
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
            if (stopped) return false;
            if (e < 0) {
                if (pat.lead_run && lead.test.test(s[pos])) {
                    // no try inside the rest of this run of the first piece's characters
                    do ++pos;
                    while (pos < n && lead.test.test(s[pos]));
                } else {
                    ++pos;
                }
                starts.failed(s, n, pos, pat.needs);
                continue;
            }
            auto span = [&](size_t g) { return std::pair<Py_ssize_t, Py_ssize_t>{at[groups[g].first], at[groups[g].second]}; };
            if (!sink.found(pos, e, groups.size(), span)) return false;
            if (sink.enough()) return true;
            pos = e;  // never empty: the pattern needs at least one character
        }
        return true;
    }
};

// The states of a counted group (TreePattern::kept) from which its rounds and the rest after them
// failed, for one text: a place and the rounds made there. From a place, a count of at least the
// group's least has every way of any greater count too (fewer rounds left to make, the rest tried
// after as many), so a failure there holds for every greater count: each place keeps the fewest
// such rounds it failed after. A count below the least is a state of its own: a bit a count and
// place, at most kMostBits of them (a group with a high least over a long text keeps the counts
// below a lower one, and the others are tried again, as the engine tries them). What a place keeps
// is made when the first failure is kept: a text that no try fails in makes none.
// A count of characters inside a round ends it at every place of its run (Node::ends_round): the
// places not known as failed after a count are found past a stretch of failed ones at once, not
// one by one (each round would read the rest of the run again otherwise). The fewest rounds of
// the places are the leaves of a tree whose every node holds the most of its two below; the bits
// of a count below the least lie side by side, a place a bit.
class Known {
public:
    static constexpr size_t kMostBits = size_t{1} << 26;  // 8 MB

    // For the places [0, places), of a group whose least is `least` (0: no bits).
    void shape(size_t places, Py_ssize_t least) {
        places_ = places;
        least_ = least;
        slots_ = std::min(static_cast<size_t>(least), kMostBits / std::max<size_t>(places, 1));
        leaves_ = 1;
        while (leaves_ < places) leaves_ *= 2;
        shaped_ = true;
    }
    bool shaped() const { return shaped_; }
    // Whether the rounds and the rest failed from `at` after `count` rounds.
    bool has(Py_ssize_t count, Py_ssize_t at) const {
        if (count >= least_) return !fewest_.empty() && fewest_[leaves_ + static_cast<size_t>(at)] <= count;
        if (bits_.empty() || static_cast<size_t>(count) >= slots_) return false;
        const size_t i = static_cast<size_t>(count) * places_ + static_cast<size_t>(at);
        return (bits_[i >> 6] >> (i & 63)) & 1;
    }
    // They failed from `at` after `count` rounds (`any`: after any count of at least the least).
    void keep(Py_ssize_t count, Py_ssize_t at, bool any) {
        if (count >= least_) {
            if (count > kNoCount) return;
            // the leaves past the places never count as open
            if (fewest_.empty()) {
                fewest_.assign(2 * leaves_, 0);
                std::fill_n(fewest_.begin() + static_cast<std::ptrdiff_t>(leaves_), places_, kNoCount + 1);
            }
            size_t i = leaves_ + static_cast<size_t>(at);
            const auto f = static_cast<std::uint32_t>(any ? least_ : count);
            if (fewest_[i] <= f) return;
            fewest_[i] = f;
            if (!tree_) return;
            for (i /= 2; i >= 1; i /= 2) {
                const std::uint32_t most = std::max(fewest_[2 * i], fewest_[2 * i + 1]);
                if (fewest_[i] == most) break;
                fewest_[i] = most;
            }
            return;
        }
        if (static_cast<size_t>(count) >= slots_) return;
        if (bits_.empty()) bits_.assign((places_ * slots_ + 63) / 64, 0);
        const size_t i = static_cast<size_t>(count) * places_ + static_cast<size_t>(at);
        bits_[i >> 6] |= std::uint64_t{1} << (i & 63);
    }
    // The last place in [from, to] from which the rounds and the rest after `count` rounds are not
    // known to have failed, or from - 1.
    Py_ssize_t open_before(Py_ssize_t count, Py_ssize_t from, Py_ssize_t to) {
        if (count < least_) {
            if (bits_.empty() || static_cast<size_t>(count) >= slots_) return to;
            const size_t base = static_cast<size_t>(count) * places_, lo = base + static_cast<size_t>(from);
            const size_t hi = base + static_cast<size_t>(to);
            for (size_t w = hi >> 6;; --w) {
                if (const std::uint64_t open = open_bits(w, lo, hi))
                    return static_cast<Py_ssize_t>(w * 64 + 63 - static_cast<size_t>(std::countl_zero(open)) - base);
                if (w == lo >> 6) return from - 1;
            }
        }
        if (fewest_.empty()) return to;
        make_tree();
        const auto c = static_cast<std::uint32_t>(count);
        size_t i = leaves_ + static_cast<size_t>(to), height = 0;
        if (fewest_[i] > c) return to;
        for (;;) {
            // the tree on the left of node i at its height
            while (!(i & 1)) i /= 2, ++height;
            if (i == 1) return from - 1;
            --i;
            if (((i + 1) << height) - 1 - leaves_ < static_cast<size_t>(from)) return from - 1;
            if (fewest_[i] > c) break;
        }
        while (i < leaves_) i = fewest_[2 * i + 1] > c ? 2 * i + 1 : 2 * i;
        const auto at = static_cast<Py_ssize_t>(i - leaves_);
        return at >= from ? at : from - 1;
    }
    // The first place in [from, to] from which they are not known to have failed, or to + 1.
    Py_ssize_t open_after(Py_ssize_t count, Py_ssize_t from, Py_ssize_t to) {
        if (count < least_) {
            if (bits_.empty() || static_cast<size_t>(count) >= slots_) return from;
            const size_t base = static_cast<size_t>(count) * places_, lo = base + static_cast<size_t>(from);
            const size_t hi = base + static_cast<size_t>(to);
            for (size_t w = lo >> 6;; ++w) {
                if (const std::uint64_t open = open_bits(w, lo, hi))
                    return static_cast<Py_ssize_t>(w * 64 + static_cast<size_t>(std::countr_zero(open)) - base);
                if (w == hi >> 6) return to + 1;
            }
        }
        if (fewest_.empty()) return from;
        make_tree();
        const auto c = static_cast<std::uint32_t>(count);
        size_t i = leaves_ + static_cast<size_t>(from), height = 0;
        if (fewest_[i] > c) return from;
        for (;;) {
            // the tree on the right of node i at its height
            while (i & 1) {
                if (i == 1) return to + 1;
                i /= 2, ++height;
            }
            ++i;
            if ((i << height) - leaves_ > static_cast<size_t>(to)) return to + 1;
            if (fewest_[i] > c) break;
        }
        while (i < leaves_) i = fewest_[2 * i] > c ? 2 * i : 2 * i + 1;
        const auto at = static_cast<Py_ssize_t>(i - leaves_);
        return at <= to ? at : to + 1;
    }

private:
    // The bits of word `w` not set, of those of [lo, hi].
    std::uint64_t open_bits(size_t w, size_t lo, size_t hi) const {
        std::uint64_t open = ~bits_[w];
        if (w == hi >> 6) open &= ~std::uint64_t{0} >> (63 - (hi & 63));
        if (w == lo >> 6) open &= ~std::uint64_t{0} << (lo & 63);
        return open;
    }
    // The nodes above the leaves, made when first asked (a text whose places are not passed over
    // together does without them) and kept from then on.
    void make_tree() {
        if (tree_) return;
        tree_ = true;
        for (size_t i = leaves_; i-- > 1;) fewest_[i] = std::max(fewest_[2 * i], fewest_[2 * i + 1]);
    }

    static constexpr std::uint32_t kNoCount = 0xFFFFFFFE;  // above every count kept
    // the tree of the fewest rounds (of at least the least) each place failed after: node i holds
    // the most of nodes 2i and 2i + 1, the places are the leaves from `leaves_` on
    std::vector<std::uint32_t> fewest_;
    std::vector<std::uint64_t> bits_;  // by count below the least and place
    size_t places_ = 0, slots_ = 0, leaves_ = 1;
    Py_ssize_t least_ = 0;
    bool shaped_ = false, tree_ = false;
};

// The blocks of the stacks of the last search, kept for the next one in the same thread, one
// a stack (its slot): a search over a whole cell touches megabytes of fresh pages otherwise,
// which the system hands out zeroed again at each call and which cost more than the search.
// A block larger than a cell's search needs, or beyond what all kept blocks may hold, is freed.
class KeptBlocks {
public:
    static constexpr size_t kSlots = 8;
    static constexpr size_t kMostBytes = 16u << 20;  // all kept blocks of a thread together

    ~KeptBlocks() {
        for (auto& b : blocks_) std::free(b.p);
    }
    // The block kept in `slot` (null if none), no longer kept; its size in `bytes`.
    void* take(size_t slot, size_t& bytes) {
        Block& b = blocks_[slot];
        void* p = b.p;
        bytes = b.bytes;
        held_ -= b.bytes;
        b = Block{};
        return p;
    }
    // Keeps `p` in `slot` if there is room, else frees it.
    void give(size_t slot, void* p, size_t bytes) {
        Block& b = blocks_[slot];
        if (b.p || held_ + bytes > kMostBytes) {
            std::free(p);
            return;
        }
        b = Block{p, bytes};
        held_ += bytes;
    }

private:
    struct Block {
        void* p = nullptr;
        size_t bytes = 0;
    };
    Block blocks_[kSlots];
    size_t held_ = 0;
};

inline KeptBlocks& kept_blocks() {
    thread_local KeptBlocks kept;
    return kept;
}

// A stack of plain values that grows in place where the allocator can: a long one is moved by the
// system without copying, its pages touched once, as the rounds of a match over a whole cell need.
// A stack with a slot takes the block its slot kept from the last search and leaves its own there.
template <class T>
class Stack {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    Stack() = default;
    explicit Stack(size_t slot) : slot_(slot) {}
    ~Stack() {
        if (!data_) return;
        if (slot_ < KeptBlocks::kSlots)
            kept_blocks().give(slot_, data_, cap_ * sizeof(T));
        else
            std::free(data_);
    }
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    size_t size() const { return size_; }
    T* data() { return data_; }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }
    T& back() { return data_[size_ - 1]; }
    void push_back(const T& v) {
        if (size_ == cap_) grow(size_ + 1);
        data_[size_++] = v;
    }
    void append(const T* from, size_t count) {
        if (count == 0) return;
        if (size_ + count > cap_) grow(size_ + count);
        std::copy_n(from, count, data_ + size_);
        size_ += count;
    }
    // `count` values more, left for the caller to write: the first of them.
    T* extend(size_t count) {
        if (size_ + count > cap_) grow(size_ + count);
        T* at = data_ + size_;
        size_ += count;
        return at;
    }
    void pop_back() { --size_; }
    // The first `size` values kept (no more than there are).
    void cut(size_t size) { size_ = std::min(size_, size); }

private:
    // out of line: the usual push is a store and a count
    REGEX_OUT_OF_LINE void grow(size_t need) {
        if (!data_ && slot_ < KeptBlocks::kSlots) {
            size_t bytes = 0;
            data_ = static_cast<T*>(kept_blocks().take(slot_, bytes));
            cap_ = data_ ? bytes / sizeof(T) : 0;
            if (cap_ >= need) return;
        }
        const size_t cap = std::max({need, 2 * cap_, size_t{64}});
        void* p = std::realloc(data_, cap * sizeof(T));
        if (!p) throw std::bad_alloc();
        data_ = static_cast<T*>(p);
        cap_ = cap;
    }

    T* data_ = nullptr;
    size_t size_ = 0, cap_ = 0;
    size_t slot_ = KeptBlocks::kSlots;  // none
};

template <class Char>
struct TreeMatcher {
    const Char* s;
    Py_ssize_t n;
    Py_ssize_t* marks;  // two a group: where it began and ended in the match found, -1: no part
    // TreePattern::kept: for each such group, the states from which its rounds and the rest failed
    // (made when first asked: most texts are answered without a try that reaches such a group)
    std::vector<Known>& failed;
    size_t kept;  // TreePattern::kept
    size_t mark_count;  // two a group
    size_t depth = 0;
    // the search ends here: too deep (the text is left to the engine), or a signal's handler
    // raised its error (a stop, the host's time-out), which the call ends with
    bool gave_up = false;
    vcore::SignalLook look;
    // Node::one_way: the ends of the rounds made and the marks after each, of every such count
    // being matched (the latest last; each takes its own off again)
    Stack<Py_ssize_t> round_ends{0};
    Stack<Py_ssize_t> round_marks{1};
    // Node::by_ways: the ways of the rounds being tried (where each ends, and the marks it changes
    // from those its round begins with; a place a round begins at has an entry too, changing
    // none), and the rounds made
    struct Round {
        Py_ssize_t at, count;  // where the round begins, and the rounds before it
        size_t entry;  // the entry of `way_ends` of its place
        size_t first, next, last;  // its ways found: the entries [first, last), of which [next, last) not tried yet
        bool whole;  // every way found, not only the first
    };
    struct Change {
        size_t mark;
        Py_ssize_t was, now;
    };
    Stack<Py_ssize_t> way_ends{2};
    Stack<size_t> way_from{3};  // the first change of each entry in `way_changes` (with groups only)
    Stack<Change> way_changes{4};
    Stack<Round> ways_rounds{5};
    // the marks set while the ways of a round are found, and what they were, the latest last
    struct Set {
        size_t mark;
        Py_ssize_t was;
    };
    Stack<Set> trail{6};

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

    // Node::ends_round: the runs of the characters of such counts read so far, [from, end) with
    // every character taken (`closed`: and none at `end`), the latest few: the rounds from the places
    // of a run read the same run again otherwise
    struct RunRead {
        const CharTest* test = nullptr;
        Py_ssize_t from = 0, end = 0;
        bool closed = false;
    };
    static constexpr size_t kRunsRead = 4;
    RunRead runs_read[kRunsRead];
    size_t next_run = 0;

    // The first place in [from, to) that `t` does not take, or `to` (run_end), from the runs read.
    // A short run is read again (as cheap as a look for it).
    Py_ssize_t run_end_read(const CharTest& t, Py_ssize_t from, Py_ssize_t to) {
        constexpr Py_ssize_t kShortRun = 16;
        const Py_ssize_t near = std::min(to, from + kShortRun), e = run_end(t, s, from, near);
        if (e < near || near == to) return e;
        for (RunRead& r : runs_read) {
            if (r.test != &t || from < r.from || from > r.end) continue;
            if (r.closed || to <= r.end) return std::min(to, r.end);
            r.end = run_end(t, s, r.end, to);
            r.closed = r.end < to;
            return r.end;
        }
        RunRead& r = runs_read[next_run++ % kRunsRead];
        r = RunRead{&t, from, run_end(t, s, near, to), false};
        r.closed = r.end < to;
        return r.end;
    }

    // The end of the run of `t` read so far that holds `from`, or `from`.
    Py_ssize_t run_read_to(const CharTest& t, Py_ssize_t from) const {
        for (const RunRead& r : runs_read)
            if (r.test == &t && from >= r.from && from <= r.end) return r.end;
        return from;
    }

    const Cont* collecting = nullptr;  // Node::by_ways: the end of the round whose ways are being found
    size_t collected_from = 0;  // ... and the first of them in `way_ends`
    Py_ssize_t tried_end = -1;  // ... and where the way tried before them ended (-1: none)
    size_t trail_from = 0;  // ... and the first mark the round set in `trail`
    bool first_way = false;  // ... only the first of them: the search ends at it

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
        if (cont == collecting) {
            // a way of the round whose ways are being found: the first ends the search (its marks
            // still set), the others are kept with the marks they set (a later way that ends at the
            // same place would only try the same again) and the search goes back for the next
            if (first_way) return pos;
            if (pos == tried_end) return -1;
            for (size_t i = collected_from; i < way_ends.size(); ++i)
                if (way_ends[i] == pos) return -1;
            add_way(pos);
            return -1;
        }
        if (cont->repeat) return repeat(*cont->repeat, cont->count, pos, cont->next);
        return run(*cont->nodes, cont->k, pos, cont->next);
    }

    // The states of `rep` (a counted group whose failures are kept) from which its rounds and the
    // rest failed, for this text. Rounds taken one way (Node::one_way) keep a place whatever the
    // count (as count 0 of a group without a least).
    Known& known_of(const Node& rep) {
        if (failed.empty()) failed.resize(kept);
        Known& known = failed[rep.kept - 1];
        if (!known.shaped()) known.shape(static_cast<size_t>(n) + 1, rep.one_way ? 0 : rep.min);
        return known;
    }
    // The states of `rep` (Node::inner) after its least, by the outer group's count, for this text.
    Known& known_inner(const Node& rep) {
        if (failed.empty()) failed.resize(kept);
        Known& known = failed[rep.inner - 1];
        if (!known.shaped()) known.shape(static_cast<size_t>(n) + 1, rep.outer->min);
        return known;
    }
    // The outer group's count of `rep` (Node::inner) after `count` of its own rounds, with `after`
    // following them, or -1 when its states are not kept there.
    static Py_ssize_t outer_count(const Node& rep, Py_ssize_t count, const Cont* after) {
        if (!rep.inner || count < rep.min || !after || !after->next || after->next->repeat != rep.outer) return -1;
        return after->next->count;
    }

    // The rounds and the rest failed from `at` after `count` rounds of `rep`: with a bound that no
    // longer limits the count (unbounded_from), after any count of at least its least.
    void keep_failed(const Node& rep, Known& known, Py_ssize_t count, Py_ssize_t at) {
        known.keep(count, at, count >= rep.min && unbounded_from(rep, count, at));
    }

    // Whether `rep`'s bound, after `count` rounds, leaves room for as many rounds as the text
    // after `at` can hold: the ways from there are then those of any count (of at least its
    // least), and a place where they all failed is kept for every count.
    bool unbounded_from(const Node& rep, Py_ssize_t count, Py_ssize_t at) const {
        return rep.max < 0 || rep.max - count >= (n - at) / std::max<Py_ssize_t>(rep.round, 1);
    }

    // Whether one call more would go deeper than kMostDepth: the text is then left to the engine;
    // or a signal's handler ended the search.
    bool too_deep() {
        if (depth < kMostDepth && look.step()) return false;
        gave_up = true;
        return true;
    }

    // The rounds of `rep` from `pos` after `count` of them, and the rest after them: a level of the
    // depth of its own, as a call of run() is (each level takes a bounded part of the stack).
    Py_ssize_t repeat(const Node& rep, Py_ssize_t count, Py_ssize_t pos, const Cont* after) {
        if (too_deep()) return -1;
        Deeper deeper(*this);
        if (const Py_ssize_t outer = outer_count(rep, count, after); outer >= 0) {
            Known& known = known_inner(rep);
            if (known.has(outer, pos)) return -1;
            const Py_ssize_t e = rounds(rep, count, pos, after);
            if (e < 0 && !gave_up) known.keep(outer, pos, false);
            return e;
        }
        // rounds taken one way keep their failed places themselves
        if (!rep.kept || rep.one_way) return rounds(rep, count, pos, after);
        Known& known = known_of(rep);
        if (known.has(count, pos)) return -1;
        const Py_ssize_t e = rounds(rep, count, pos, after);
        if (e < 0 && !gave_up) keep_failed(rep, known, count, pos);
        return e;
    }

    // Rounds that take a text one way at most, matched one after another from one depth: greedy,
    // as many rounds as follow one another, then the rest from the end of each, the last first;
    // lazy, the rest first, then one more round. The same ways in the same order as one round
    // inside the other, and the groups inside have the marks of the last round kept (put back
    // to what they were before the rounds when all fail).
    // The rounds from a place end at the same places whatever the count (one way each): once the
    // rest has failed at the end of every round that follows one another from a place, up to where
    // no more round follows, the count fails from that place again, however many rounds it has
    // made or may still make (of the places it could end at, the rest failed at every one). Such
    // places are kept (Node::kept) when the count is inside no counted group (the rest is then the
    // same at every try), unless the rounds stopped at the count's bound.
    REGEX_OUT_OF_LINE Py_ssize_t rounds_one_way(const Node& rep, Py_ssize_t count, Py_ssize_t pos, const Cont* after) {
        const Nodes& body = rep.branches[0];
        // the end of one more round (the count's `c`-th and one) from `at`, or -1
        auto more = [&](Py_ssize_t c, Py_ssize_t at) -> Py_ssize_t {
            if ((rep.max >= 0 && c >= rep.max) || !rep.ahead[0].admits(s, n, at)) return -1;
            return run(body, 0, at, nullptr);
        };
        auto bounded = [&](Py_ssize_t c) { return rep.max >= 0 && c >= rep.max; };
        Known* known = rep.kept ? &known_of(rep) : nullptr;
        if (known && known->has(0, pos)) return -1;
        const size_t base_marks = round_marks.size(), base_ends = round_ends.size();
        auto keep_marks = [&] { round_marks.append(marks, mark_count); };
        auto put_marks = [&](size_t i) {
            std::copy_n(round_marks.data() + base_marks + i * mark_count, mark_count, marks);
        };
        auto done = [&](Py_ssize_t e) {
            round_marks.cut(base_marks);
            round_ends.cut(base_ends);
            return e;
        };
        keep_marks();
        if (rep.lazy) {
            // round_ends: the places where the rest failed, kept once no more round follows
            auto fail = [&](bool keep) {
                if (keep && known)
                    for (size_t i = base_ends; i < round_ends.size(); ++i) known->keep(0, round_ends[i], true);
                put_marks(0);
                return done(-1);
            };
            for (Py_ssize_t c = count, at = pos;; ++c) {
                if (known && known->has(0, at)) return fail(true);
                if (c >= rep.min) {
                    const Py_ssize_t e = resume(at, after);
                    if (e >= 0 || gave_up) return done(e);
                    round_ends.push_back(at);
                }
                if (bounded(c)) return fail(false);
                at = more(c, at);
                if (gave_up) return done(-1);
                if (at < 0) return fail(true);
            }
        }
        // the places after the rounds where the rounds and the rest failed: no more rounds made
        // from one, nor the rest tried there
        round_ends.push_back(pos);
        bool at_bound = false;
        for (Py_ssize_t c = count, at = pos;; ++c) {
            at_bound = bounded(c);
            at = more(c, at);
            if (at < 0 || (known && c + 1 >= rep.min && known->has(0, at))) break;
            round_ends.push_back(at);
            keep_marks();
        }
        if (gave_up) return done(-1);
        for (size_t i = round_ends.size() - base_ends; i-- > 0;) {
            const Py_ssize_t c = count + static_cast<Py_ssize_t>(i);
            if (c < rep.min) break;
            put_marks(i);
            const Py_ssize_t at = round_ends[base_ends + i];
            const Py_ssize_t e = resume(at, after);
            if (e >= 0 || gave_up) return done(e);
            if (known && !at_bound) known->keep(0, at, true);  // the rounds after it failed too
        }
        put_marks(0);
        return done(-1);
    }

    // A way that ends at `end`, changing the marks of `trail` from `trail_from` on.
    void add_way(Py_ssize_t end) {
        way_ends.push_back(end);
        if (!mark_count) return;
        way_from.push_back(way_changes.size());
        for (size_t t = trail_from; t < trail.size(); ++t) {
            const auto [mark, was] = trail[t];
            way_changes.push_back(Change{mark, was, marks[mark]});
        }
    }
    // The ways of a round of `rep` (with Node::quick) from `at`, added to `way_ends`: the first one,
    // or (`all`, the first tried before, ending at `tried`) every other one that ends where neither
    // it nor those found from `from` on end.
    void quick_ways(const Node& rep, Py_ssize_t at, bool all, size_t from, Py_ssize_t tried) {
        for (const QuickWay& w : rep.quick) {
            if (w.width > n - at) continue;
            bool taken = true;
            for (const Step& st : w.steps)
                if (st.test && !st.test->test(s[at + st.offset])) {
                    taken = false;
                    break;
                }
            if (!taken) continue;
            const Py_ssize_t end = at + w.width;
            if (all && (end == tried || std::find(way_ends.data() + from, way_ends.data() + way_ends.size(), end) !=
                                            way_ends.data() + way_ends.size()))
                continue;
            way_ends.push_back(end);
            if (mark_count) {
                way_from.push_back(way_changes.size());
                Change* c = way_changes.extend(w.steps.size() - static_cast<size_t>(w.width));
                for (const Step& st : w.steps)
                    if (!st.test) *c++ = Change{st.mark, marks[st.mark], at + st.offset};
            }
            if (!all) return;
        }
    }
    // The changes of the way at `entry`: [first, last) of `way_changes`.
    std::pair<size_t, size_t> changes_of(size_t entry) const {
        return {way_from[entry], entry + 1 < way_from.size() ? way_from[entry + 1] : way_changes.size()};
    }
    // The marks of the way at `entry` set (from those its round begins with), or put back.
    void take_way(size_t entry) {
        if (!mark_count) return;
        const auto [first, last] = changes_of(entry);
        for (size_t c = first; c < last; ++c) marks[way_changes[c].mark] = way_changes[c].now;
    }
    void leave_way(size_t entry) {
        if (!mark_count) return;
        const auto [first, last] = changes_of(entry);
        for (size_t c = last; c-- > first;) marks[way_changes[c].mark] = way_changes[c].was;
    }
    // The ways from the entry `entry` on let go.
    void drop_ways(size_t entry) {
        if (mark_count) {
            if (entry < way_from.size()) way_changes.cut(way_from[entry]);
            way_from.cut(entry);
        }
        way_ends.cut(entry);
    }

    // Rounds that may take a text in a few ways (Node::by_ways), matched one after another from one
    // depth: the ways of a round are tried in the engine's order, each with the rounds after it
    // (greedy: more rounds first, then the rest; lazy: the rest first), which is the order of one
    // round inside the other. A round has its first way found when it is begun, as the engine finds
    // it, so that a text one pass answers costs one pass; its other ways are found only when the
    // search comes back to it, all at once. A way that ends where an earlier way of the same round
    // ended is left out (it would only try the same again), as is a place after the rounds that is
    // kept as failed (Node::kept). A way keeps only the marks it changes: the marks are those the
    // top round begins with whenever the search looks at it.
    REGEX_OUT_OF_LINE Py_ssize_t rounds_by_ways(const Node& rep, Py_ssize_t count, Py_ssize_t pos, const Cont* after) {
        const size_t base_rounds = ways_rounds.size(), base_ways = way_ends.size();
        Known* known = rep.kept ? &known_of(rep) : nullptr;
        auto done = [&](Py_ssize_t e) {
            ways_rounds.cut(base_rounds);
            drop_ways(base_ways);
            return e;
        };
        // the rest after the rounds from `at`, tried only where it can take the next character
        auto rest = [&](Py_ssize_t at) { return rep.ahead[1].admits(s, n, at) ? resume(at, after) : -1; };
        // the ways of one more round from `at` after `c` rounds, added to `way_ends` from `from` on:
        // the first one, or, with the first tried before (it ended at `tried`), every other one (the
        // marks put back)
        auto find_ways = [&](Py_ssize_t at, Py_ssize_t c, bool first, size_t from, Py_ssize_t tried) {
            if (!rep.quick.empty()) return quick_ways(rep, at, !first, from, tried);
            const Py_ssize_t rounds_left = c + 1 < rep.min ? rep.min - c - 1 : 0;
            const Cont end{nullptr, 0, &rep, c + 1, after, add_far(times_far(rounds_left, rep.round), need_of(after))};
            const Cont* was = collecting;
            const size_t was_from = collected_from, was_trail = trail_from;
            const Py_ssize_t was_tried = tried_end;
            const bool was_first = first_way;
            collecting = &end, collected_from = from, first_way = first, trail_from = trail.size(), tried_end = tried;
            const Py_ssize_t e = run(rep.branches[0], 0, at, &end);
            if (first && e >= 0) {
                add_way(e);
                // the marks put back as a failed way puts them
                for (size_t t = trail.size(); t-- > trail_from;) marks[trail[t].mark] = trail[t].was;
                trail.cut(trail_from);
            }
            collecting = was, collected_from = was_from, first_way = was_first, trail_from = was_trail, tried_end = was_tried;
        };
        // one more round from `at` after `c` rounds (from the way at `entry`)
        auto begin_round = [&](Py_ssize_t at, Py_ssize_t c, size_t entry) {
            const size_t ways = way_ends.size();
            Round r{at, c, entry, ways, ways, ways, true};
            if ((rep.max < 0 || c < rep.max) && rep.ahead[0].admits(s, n, at)) {
                find_ways(at, c, true, ways, -1);
                r.last = way_ends.size();
                r.whole = r.last == ways;
            }
            ways_rounds.push_back(r);
        };
        add_way(pos);  // the place before the rounds
        if (rep.lazy && count >= rep.min) {
            const Py_ssize_t e = rest(pos);
            if (e >= 0 || gave_up) return done(e);
        }
        begin_round(pos, count, base_ways);
        if (gave_up) return done(-1);
        while (ways_rounds.size() > base_rounds) {
            if (!look.step()) {  // (rounds of quick ways make no call that looks)
                gave_up = true;
                return done(-1);
            }
            Round& r = ways_rounds.back();
            if (r.next == r.last && !r.whole) {
                // back to a round whose first way failed (the last of the ways kept): its other ways,
                // in its place (one that ends where it ended would only try the same again)
                r.whole = true;
                const Py_ssize_t tried = way_ends[r.first];
                drop_ways(r.first);
                find_ways(r.at, r.count, false, r.first, tried);
                if (gave_up) return done(-1);
                r.next = r.first;
                r.last = way_ends.size();
            }
            if (r.next < r.last) {
                const size_t i = r.next++;
                const Py_ssize_t at = way_ends[i], c = r.count + 1;
                if (known && known->has(c, at)) continue;
                take_way(i);
                if (rep.lazy && c >= rep.min) {
                    const Py_ssize_t e = rest(at);
                    if (e >= 0 || gave_up) return done(e);
                }
                begin_round(at, c, i);  // `r` is no longer valid
                if (gave_up) return done(-1);
                continue;
            }
            // no way of another round led to a match: the rest from here (greedy), and then back to
            // the round before, with the marks it begins with
            const Round ended = r;
            ways_rounds.pop_back();
            if (!rep.lazy && ended.count >= rep.min) {
                const Py_ssize_t e = rest(ended.at);
                if (e >= 0 || gave_up) return done(e);
            }
            if (known) keep_failed(rep, *known, ended.count, ended.at);
            drop_ways(ended.first);
            leave_way(ended.entry);
        }
        return done(-1);
    }

    // Another round of `rep` or the rest, in the order of its count.
    Py_ssize_t rounds(const Node& rep, Py_ssize_t count, Py_ssize_t pos, const Cont* after) {
        if (rep.one_way) return rounds_one_way(rep, count, pos, after);
        if (rep.by_ways) return rounds_by_ways(rep, count, pos, after);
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

    // The end of the match of nodes[k..] and then `cont` from `pos`, or -1. The steps that leave
    // no way to go back to (a single character, an anchor, the rest of a row after the end of
    // another) are taken in one call.
    Py_ssize_t run(const Nodes& row, size_t k, Py_ssize_t pos, const Cont* cont) {
        if (gave_up || too_deep()) return -1;
        Deeper deeper(*this);
        const Nodes* nodes = &row;
        for (;;) {
            if (k == nodes->size()) {
                if (!cont || cont == collecting || cont->repeat) return resume(pos, cont);
                nodes = cont->nodes, k = cont->k, cont = cont->next;
                continue;
            }
            const Node& nd = (*nodes)[k];
            switch (nd.kind) {
                case Node::Begin:
                    if (pos != 0) return -1;
                    ++k;
                    continue;
                case Node::End:
                    if (pos != n) return -1;
                    ++k;
                    continue;
                case Node::EndOrLastBreak:
                    if (pos != n && (pos != n - 1 || s[pos] != '\n')) return -1;
                    ++k;
                    continue;
                case Node::Open:
                case Node::Close: {
                    Py_ssize_t& mark = marks[2 * nd.group + (nd.kind == Node::Close)];
                    const Py_ssize_t was = mark;
                    mark = pos;
                    if (collecting) trail.push_back(Set{static_cast<size_t>(&mark - marks), was});
                    Py_ssize_t e = run(*nodes, k + 1, pos, cont);
                    if (e < 0) {
                        mark = was;
                        if (collecting) trail.pop_back();
                    }
                    return e;
                }
                case Node::Alt: {
                    // the last node of its row: what follows the row follows each alternative
                    const Cont c = row_after(*nodes, k + 1, cont);
                    const Cont* then = k + 1 == nodes->size() ? cont : &c;
                    for (size_t b = 0; b < nd.branches.size(); ++b) {
                        if (!nd.ahead[b].admits(s, n, pos)) continue;
                        Py_ssize_t e = run(nd.branches[b], 0, pos, then);
                        if (e >= 0 || gave_up) return e;
                    }
                    return -1;
                }
                case Node::Repeat: {
                    const Cont c = row_after(*nodes, k + 1, cont);
                    return repeat(nd, 0, pos, &c);
                }
                case Node::Char:
                    break;
            }
            const Piece& pc = nd.piece;
            if (pc.max == 1 && pc.min == 1) {  // one character, the usual piece
                if (n - pos < add_far(nd.rest, need_of(cont)) || !pc.test.test(s[pos]) || !nd.ahead[0].admits(s, n, pos + 1))
                    return -1;
                ++k, ++pos;
                continue;
            }
            // no way from here when fewer characters are left than the rest of the pattern takes; a
            // count tried only as far as the characters left leave enough for what follows, and only
            // at the places where what follows can take the next character
            const Py_ssize_t need = add_far(nd.rest, need_of(cont));
            if (n - pos < need) return -1;
            const Ahead& next = nd.ahead[0];
            const Py_ssize_t room = n - pos - (need - pc.min);
            const Py_ssize_t most = pc.max < 0 || pc.max > room ? room : pc.max;
            if (pc.min > most) return -1;
            const Py_ssize_t least = pos + pc.min;
            // the round ends where the count does, inside its run: the places after which the
            // rounds are known to fail are passed over
            Known* failed_after = nullptr;
            Py_ssize_t failed_count = 0;  // the count its states are kept by
            if (nd.ends_round && cont && cont->repeat && cont != collecting) {
                const Node& rep = *cont->repeat;
                if (rep.kept && !rep.one_way) {
                    failed_after = &known_of(rep), failed_count = cont->count;
                } else if (const Py_ssize_t outer = outer_count(rep, cont->count, cont->next); outer >= 0) {
                    failed_after = &known_inner(rep), failed_count = outer;
                }
            }
            if (pc.lazy) {
                // fewest first: on from one place where what follows can go on to the next, looked
                // for only inside the run of characters the piece takes (read ahead in growing steps,
                // so that a try that ends early reads no more of it than the engine would)
                auto read = [&](Py_ssize_t from, Py_ssize_t to) {
                    return nd.ends_round ? run_end_read(pc.test, from, to) : run_end(pc.test, s, from, to);
                };
                if (read(pos, least) < least) return -1;
                const Py_ssize_t cap = pos + most;
                Py_ssize_t taken = least;  // the piece takes every character of [pos, taken)
                bool whole = taken == cap;  // and no more
                for (Py_ssize_t from = least, step = 32;;) {
                    // from <= taken: the places [from, taken] are ends the piece may have
                    const Py_ssize_t to = next.open ? taken + 1 : std::min(taken + 1, n);
                    const Py_ssize_t at = next.first_place(s, from, to);
                    bool passed = false;  // over places known as failed
                    if (at < taken && failed_after && failed_after->has(failed_count, at)) {
                        from = at + 1 < taken && failed_after->has(failed_count, at + 1)
                                   ? failed_after->open_after(failed_count, at + 1, taken - 1)  // at most `taken`
                                   : at + 1;
                        passed = true;
                    } else if (at < to) {
                        Py_ssize_t e = run(*nodes, k + 1, at, cont);
                        if (e >= 0 || gave_up) return e;
                        from = at + 1;
                    } else {
                        // none of [from, to) lets what follows go on, nor the end of the text
                        from = to < taken + 1 ? taken + 1 : to;
                    }
                    if (!look.step()) {
                        gave_up = true;
                        return -1;
                    }
                    if (from > taken || (passed && from == taken && !whole)) {
                        if (whole) return -1;
                        // as far as the run is read already, at once
                        const Py_ssize_t read_to = nd.ends_round ? run_read_to(pc.test, taken) : taken;
                        const Py_ssize_t ahead = std::min(cap, std::max(taken + step, read_to));
                        step *= 2;
                        taken = read(taken, ahead);
                        whole = taken < ahead || ahead == cap;
                        if (from > taken) return -1;
                    }
                }
            }
            const Py_ssize_t end = nd.ends_round ? run_end_read(pc.test, pos, pos + most) : run_end(pc.test, s, pos, pos + most);
            for (Py_ssize_t at = next.last_place(s, n, least, end + 1); at >= least;
                 at = next.last_place(s, n, least, at)) {
                if (at < end && failed_after && failed_after->has(failed_count, at)) {
                    // a stretch of them looked for only when the place before is one too
                    if (at > least && failed_after->has(failed_count, at - 1))
                        at = failed_after->open_before(failed_count, least, at - 1) + 1;
                    continue;
                }
                Py_ssize_t e = run(*nodes, k + 1, at, cont);
                if (e >= 0 || gave_up) return e;
            }
            return -1;
        }
    }

    // Every match, left to right, given to `sink` (until it has enough); false with an error set
    // when writing fails, and false without one when the text is left to the engine.
    template <class Sink>
    bool add_all(Sink& sink, const TreePattern& pat) {
        Starts starts(s, n, pat.nodes[0].rest, pat.needs, pat.first.single(), pat.at_start);
        // with rounds of one width first: the places where the rounds from a failed try could
        // end, [since, until] by the place's remainder of the width (no try there)
        const Py_ssize_t w = pat.round;
        Py_ssize_t since[kMostRound] = {}, until[kMostRound];
        std::fill(until, until + w, Py_ssize_t{-1});
        Py_ssize_t pos = 0;
        const Py_ssize_t off = pat.anchor_at;
        while (pos < starts.stop) {
            if (off) pos = pat.anchor.first_place(s, pos + off, starts.stop + off) - off;
            pos = pat.first.first_place(s, pos, starts.stop);
            if (pos == starts.stop) break;
            if (w) {
                const Py_ssize_t r = pos % w;
                if (pos >= since[r] && pos <= until[r]) {
                    ++pos;
                    continue;
                }
            }
            std::fill(marks, marks + 2 * pat.groups, Py_ssize_t{-1});
            Py_ssize_t e = run(pat.nodes, 0, pos, nullptr);
            if (gave_up) return false;
            if (e < 0) {
                if (w) {
                    Py_ssize_t end = pos;  // after the rounds that follow one another from pos
                    while (end + w <= n && run(pat.lead_rounds->branches[0], 0, end, nullptr) >= 0) end += w;
                    if (gave_up) return false;
                    since[pos % w] = pos + w, until[pos % w] = end;
                }
                starts.failed(s, n, ++pos, pat.needs);
                continue;
            }
            auto span = [&](size_t g) { return std::pair<Py_ssize_t, Py_ssize_t>{marks[2 * g], marks[2 * g + 1]}; };
            if (!sink.found(pos, e, pat.groups, span)) return false;
            if (sink.enough()) return true;
            pos = e;  // never empty: the pattern needs at least one character
        }
        return true;
    }
};

}  // namespace

namespace {

template <class Sink>
py::object search_tree(PyObject* text, const TreePattern& pat, Sink& sink) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    Py_ssize_t inline_marks[32];
    std::vector<Py_ssize_t> heap_marks;
    if (2 * pat.groups + 1 > 32) heap_marks.resize(2 * pat.groups + 1);
    Py_ssize_t* marks = heap_marks.empty() ? inline_marks : heap_marks.data();
    std::vector<Known> failed;
    return searched(text, sink, [&](Sink& k, const auto* data) {
        using Char = std::remove_cv_t<std::remove_pointer_t<decltype(data)>>;
        return TreeMatcher<Char>{data, n, marks, failed, pat.kept, 2 * pat.groups}.add_all(k, pat);
    });
}

template <class Sink>
py::object search_plain(PyObject* text, const PlainPattern& pat, Sink& sink) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    Py_ssize_t inline_at[33];
    std::vector<Py_ssize_t> heap_at;
    if (pat.pieces.size() >= 33) heap_at.resize(pat.pieces.size() + 1);
    Py_ssize_t* at = heap_at.empty() ? inline_at : heap_at.data();
    return searched(text, sink, [&](Sink& k, const auto* data) {
        using Char = std::remove_cv_t<std::remove_pointer_t<decltype(data)>>;
        return PlainMatcher<Char>{pat.pieces, pat.rest, data, n, at}.add_all(k, pat);
    });
}

// What `sink` makes of the matches of `pat` (one of the three kinds read) in `text`.
template <class Sink>
py::object search_any(PyObject* text, const Read& pat, Sink& sink) {
    if (pat.run != Run::None) return search_runs(text, pat.run, sink);
    if (pat.plain) return search_plain(text, *pat.plain, sink);
    return search_tree(text, *pat.tree, sink);
}

}  // namespace

py::object join_tree(PyObject* text, const TreePattern& pat, PyObject* delimiter) {
    Joiner j(text, delimiter);
    return search_tree(text, pat, j);
}

py::object join_plain(PyObject* text, const PlainPattern& pat, PyObject* delimiter) {
    Joiner j(text, delimiter);
    return search_plain(text, pat, j);
}

bool holds_needs(PyObject* text, const Needs& needs) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    auto holds = [&](const auto* s) {
        for (Py_UCS4 c : needs.chars)
            if (find_char(s, 0, n, c) == n) return false;
        for (const CharTest* t : needs.sets)
            if (last_taken(*t, s, 0, n) < 0) return false;
        return true;
    };
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND: return holds(PyUnicode_1BYTE_DATA(text));
        case PyUnicode_2BYTE_KIND: return holds(PyUnicode_2BYTE_DATA(text));
        default: return holds(PyUnicode_4BYTE_DATA(text));
    }
}

py::object has_match(PyObject* text, const Read& pat) {
    Finder f;
    return search_any(text, pat, f);
}

py::object replaced(PyObject* text, const Read& pat, const Template& with) {
    Replacer r(text, with);
    return search_any(text, pat, r);
}

}  // namespace textcells::rx
