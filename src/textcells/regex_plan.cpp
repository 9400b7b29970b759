// The plan of the native matcher: what a pattern read by the reader needs and where its
// matches can begin: the fewest characters every part takes, the characters that can come
// first from every place, and the literal characters every match takes.
#include "regex_internal.hpp"

namespace textcells::rx {

void Ahead::widen(Py_UCS4 lo, Py_UCS4 hi) {
    if (hi < 128) return;
    wide_min = std::min(wide_min, std::max<Py_UCS4>(lo, 128));
    wide_max = std::max(wide_max, hi);
}

void Ahead::add_wide(Py_UCS4 c) {
    if (std::find(wide.begin(), wide.end(), c) != wide.end()) return;
    widen(c, c);
    if (wide.size() < 4) {
        few[wide.size()] = c;
    } else {
        slow = true;
    }
    wide.push_back(c);
}

void Ahead::add_literal(Py_UCS4 c) {
    if (std::find(literals.begin(), literals.end(), c) == literals.end()) literals.push_back(c);
    if (c >= 128) add_wide(c);
}

void Ahead::add_any() {
    any_wide = slow = others = true;
    widen(128, 0x10FFFF);
}

// A set: its characters above 127 one by one when it names a few (the table holds those
// below), else the set itself.
void Ahead::add_set(const CharTest* t) {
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

void Ahead::check_size() {
    if (wide.size() + sets.size() > kMostTests) open = true;
}

void Ahead::add(const CharTest& t) {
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

void Ahead::add(const Ahead& a) {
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

namespace {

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
            nd.ahead.push_back(first_of(nodes, k + 1, after));  // after the last round
            Ahead then = nd.ahead[1];
            if (nd.max != 1) then.add(nd.ahead[0]);  // or another round
            mark_ahead(body, then);
        }
    }
}

// ---- what every match takes, and what a try may cost ----

// A test that every match takes a character of, added to `out` (a literal, or a set; "." rules
// out next to nothing), each once. The literals are looked for first, the sets after them, the
// narrowest first (rank_sets()).
void add_need(const CharTest& t, Needs& out) {
    if (t.kind == CharTest::Literal) {
        if (std::find(out.chars.begin(), out.chars.end(), t.ch) == out.chars.end()) out.chars.push_back(t.ch);
    } else if (t.kind == CharTest::Set) {
        for (const CharTest* u : out.sets)
            if (u->same(t)) return;
        out.sets.push_back(&t);
    }
}

// About how many of a cell's usual characters `t` takes, to rank sets: those of its ranges, a
// digit 10, a space 6, a word character or a negated set more than any range names.
size_t set_breadth(const CharTest& t) {
    constexpr size_t kBroad = 0x110000;
    if (t.negated) return 2 * kBroad;
    size_t count = 0;
    for (const auto& [lo, hi] : t.ranges) count += hi - lo + 1;
    for (Run r : t.classes) count += r == Run::Digit ? 10 : r == Run::Space ? 6 : kBroad;
    return count;
}

// The needed sets, the narrowest first (of sets alike, the earlier): the narrow ones leave the
// fewest places before their last character ("\w+\w+\d[,;]" looks for "[,;]" before "\w"), and
// are the ones looked for when a try costs little. Of a costly pattern every one is looked for: a
// set missing from the text rules it out whatever its width ("\W" in "(x+x+)+\W[ab][cd]" over a
// text of "x" and "ac").
void rank_sets(Needs& out) {
    std::stable_sort(out.sets.begin(), out.sets.end(),
                     [](const CharTest* a, const CharTest* b) { return set_breadth(*a) < set_breadth(*b); });
}

// Adds to `out` the tests that every match of `nodes` takes a character of.
void needed_of(const Nodes& nodes, Needs& out) {
    for (const Node& nd : nodes) {
        if (nd.kind == Node::Char && nd.piece.min > 0) {
            add_need(nd.piece.test, out);
        } else if (nd.kind == Node::Repeat && nd.min > 0) {
            needed_of(nd.branches[0], out);
        }
    }
}

// The most characters a match of `nodes` takes (kFar: no bound).
Py_ssize_t most_of(const Nodes& nodes) {
    Py_ssize_t total = 0;
    for (const Node& nd : nodes) {
        if (nd.kind == Node::Char) {
            total = nd.piece.max < 0 ? kFar : add_far(total, nd.piece.max);
        } else if (nd.kind == Node::Alt) {
            Py_ssize_t most = 0;
            for (const Nodes& b : nd.branches) most = std::max(most, most_of(b));
            total = add_far(total, most);
        } else if (nd.kind == Node::Repeat) {
            total = nd.max < 0 ? kFar : add_far(total, times_far(nd.max, most_of(nd.branches[0])));
        }
    }
    return total;
}

// A count that may take many more characters (or rounds) than its least: no bound, or one
// more than 16 above the least.
bool far_count(Py_ssize_t min, Py_ssize_t max) { return max < 0 || max - min > 16; }

// Whether a character that `t` takes may be one that `a` takes too (when unsure: yes).
bool overlaps(const CharTest& t, const Ahead& a) {
    if (a.open) return true;
    if ((t.ascii[0] & a.ascii[0]) | (t.ascii[1] & a.ascii[1])) return true;
    for (Py_UCS4 c : a.wide)
        if (t.test(c)) return true;
    return (a.any_wide || !a.sets.empty()) && t.takes_wide();
}

// Whether a character that `a` takes may be one that `b` takes too (when unsure: yes).
bool overlaps(const Ahead& a, const Ahead& b) {
    if (a.open || b.open) return true;
    if ((a.ascii[0] & b.ascii[0]) | (a.ascii[1] & b.ascii[1])) return true;
    for (Py_UCS4 c : a.wide)
        if (b.takes(c)) return true;
    return (a.any_wide || !a.sets.empty()) && (b.any_wide || !b.sets.empty() || !b.wide.empty());
}

// Whether a round of `nodes` may take one text in several ways: alternatives of which two may
// begin with the same character ("(?:a.|.b)", "(?:(a)|(a))"), here or in a group inside. A far
// count of such rounds tries every way of every round against the rest: twice the work for
// each round.
bool several_ways(const Nodes& nodes) {
    for (const Node& nd : nodes) {
        if (nd.kind == Node::Alt) {
            for (size_t b = 0; b < nd.branches.size(); ++b) {
                for (size_t c = b + 1; c < nd.branches.size(); ++c)
                    if (overlaps(nd.ahead[b], nd.ahead[c])) return true;
                if (several_ways(nd.branches[b])) return true;
            }
        } else if (nd.kind == Node::Repeat && several_ways(nd.branches[0])) {
            return true;
        }
    }
    return false;
}

// What one try may cost. A far count whose characters what follows it can take too gives them
// back one by one, each time trying the rest: one such count makes a try read the rest of the
// text about once more, two or more make it read it again for each place the first gives
// back. A lazy far count reads its run at each place a try begins, and a counted group of
// several widths, or of rounds that may take one text in several ways, counted far splits a
// run in ever more ways. `giving` counts the far counts that give back; true for a try that may
// cost far more than a look through the text.
bool costly_row(const std::vector<Piece>& pieces, const Alternative& a) {
    int giving = 0;
    for (size_t k = a.first; k < a.last; ++k) {
        const Piece& pc = pieces[k];
        if (!far_count(pc.min, pc.max)) continue;
        if (pc.lazy) return true;
        if (k + 1 == a.last) continue;  // the last piece: its first way ends the match
        const Piece& next = pieces[k + 1];
        Ahead after;
        after.add(next.test);
        if (next.min == 0 || overlaps(pc.test, after)) ++giving;
    }
    return giving >= 2;
}

// The same for the nodes of a pattern with groups: a counted group counts as a far count that
// gives back rounds.
bool costly_nodes(const Nodes& nodes, int& giving) {
    for (const Node& nd : nodes) {
        if (nd.kind == Node::Char) {
            const Piece& pc = nd.piece;
            if (!far_count(pc.min, pc.max)) continue;
            if (pc.lazy) return true;
            if (overlaps(pc.test, nd.ahead[0])) ++giving;
        } else if (nd.kind == Node::Alt) {
            for (const Nodes& b : nd.branches)
                if (costly_nodes(b, giving)) return true;
        } else if (nd.kind == Node::Repeat) {
            const Nodes& body = nd.branches[0];
            if (far_count(nd.min, nd.max)) {
                if (nd.lazy || least_of(body) != most_of(body) || several_ways(body)) return true;
                ++giving;
            }
            if (costly_nodes(body, giving)) return true;
        }
    }
    return giving >= 2;
}

// Numbers the counted groups of `nodes` (inside no counted group) whose failures are kept, and the
// counts without a bound in the rows of their rounds (Node::inner): TreePattern::kept (after
// mark_one_way and mark_by_ways). Rounds taken one way, counted far; and
// rounds that may take a text in more than one way, whatever their count: a near count of them
// over a long run that fails at its end splits the run in ever more ways too ("(?:a|aa){1,17}b").
void mark_kept(Nodes& nodes, size_t& kept) {
    for (Node& nd : nodes) {
        if (nd.kind == Node::Alt) {
            for (Nodes& b : nd.branches) mark_kept(b, kept);
        } else if (nd.kind == Node::Repeat && (nd.one_way ? far_count(nd.min, nd.max) : nd.max != 1)) {
            nd.kept = ++kept;
            if (nd.one_way) continue;
            for (Node& in : nd.branches[0])
                if (in.kind == Node::Repeat && in.max < 0 && !in.one_way && !in.by_ways) in.inner = ++kept, in.outer = &nd;
        }
    }
}

// Whether a round of `nodes` takes a text one way at most: single characters with one count,
// edges of groups, anchors, and alternatives of which no two may begin with the same character
// (with rounds of such alternatives inside), but no counted group.
bool one_way(const Nodes& nodes) {
    for (const Node& nd : nodes) {
        if (nd.kind == Node::Char) {
            if (nd.piece.min != nd.piece.max) return false;
        } else if (nd.kind == Node::Alt) {
            for (size_t b = 0; b < nd.branches.size(); ++b) {
                for (size_t c = b + 1; c < nd.branches.size(); ++c)
                    if (overlaps(nd.ahead[b], nd.ahead[c])) return false;
                if (!one_way(nd.branches[b])) return false;
            }
        } else if (nd.kind == Node::Repeat) {
            return false;
        }
    }
    return true;
}

// Marks the counted groups of `nodes` (and inside them) whose rounds take at least one character
// and a text one way at most: Node::one_way.
void mark_one_way(Nodes& nodes) {
    for (Node& nd : nodes) {
        for (Nodes& b : nd.branches) mark_one_way(b);
        if (nd.kind == Node::Repeat) nd.one_way = nd.round > 0 && one_way(nd.branches[0]);
    }
}

// How many ways a round of `nodes` may take a text in at most (kMostWays + 1: more, or a
// counted group inside): a count of its own for a single character, the sum of the ways of
// alternatives, their product along a row.
size_t ways_of(const Nodes& nodes) {
    constexpr size_t kMore = kMostWays + 1;
    size_t total = 1;
    for (const Node& nd : nodes) {
        size_t w = 1;
        if (nd.kind == Node::Char) {
            const Piece& pc = nd.piece;
            w = pc.max < 0 || pc.max - pc.min >= static_cast<Py_ssize_t>(kMore) ? kMore : static_cast<size_t>(pc.max - pc.min + 1);
        } else if (nd.kind == Node::Alt) {
            w = 0;
            for (const Nodes& b : nd.branches) w = std::min(kMore, w + ways_of(b));
        } else if (nd.kind == Node::Repeat) {
            w = kMore;
        }
        total = std::min(kMore, total * w);
    }
    return total;
}

// The ways of `nodes` as rows of steps, in the engine's order (of the ways of alternatives one
// after the other, those of the earlier choices first), each after the steps of `ways`; false when
// a node is no single character, edge of a group or group of alternatives of those, or when there
// are more than kMostWays.
bool quick_ways(const Nodes& nodes, std::vector<QuickWay>& ways) {
    for (const Node& nd : nodes) {
        if (nd.kind == Node::Char) {
            if (nd.piece.min != 1 || nd.piece.max != 1) return false;
            for (QuickWay& w : ways) w.steps.push_back(Step{&nd.piece.test, 0, w.width++});
        } else if (nd.kind == Node::Open || nd.kind == Node::Close) {
            const size_t mark = 2 * nd.group + (nd.kind == Node::Close);
            for (QuickWay& w : ways) w.steps.push_back(Step{nullptr, mark, w.width});
        } else if (nd.kind == Node::Alt) {
            std::vector<QuickWay> longer;
            for (const QuickWay& w : ways)
                for (const Nodes& b : nd.branches) {
                    std::vector<QuickWay> from{w};
                    if (!quick_ways(b, from) || longer.size() + from.size() > kMostWays) return false;
                    longer.insert(longer.end(), from.begin(), from.end());
                }
            ways = std::move(longer);
        } else {
            return false;
        }
    }
    return true;
}

// Marks the counted groups of `nodes` (and inside them) whose rounds take a text in a few ways but
// not one way (after mark_one_way): Node::by_ways, and their ways as rows of steps (Node::quick).
void mark_by_ways(Nodes& nodes) {
    for (Node& nd : nodes) {
        for (Nodes& b : nd.branches) mark_by_ways(b);
        if (nd.kind != Node::Repeat) continue;
        nd.by_ways = nd.round > 0 && !nd.one_way && ways_of(nd.branches[0]) <= kMostWays;
        nd.quick.assign(1, QuickWay{});
        if (!nd.by_ways || !quick_ways(nd.branches[0], nd.quick)) nd.quick.clear();
    }
}

// Marks the counts of several widths in the rounds of the counted groups of `nodes` (and inside
// them) after which the round takes nothing that the count takes: Node::ends_round.
void mark_round_ends(Nodes& nodes) {
    for (Node& nd : nodes) {
        for (Nodes& b : nd.branches) mark_round_ends(b);
        if (nd.kind != Node::Repeat) continue;
        Nodes& body = nd.branches[0];
        for (size_t k = 0; k < body.size(); ++k) {
            const Piece& pc = body[k].piece;
            if (body[k].kind != Node::Char || pc.min == pc.max) continue;
            bool ends = true;
            for (size_t j = k + 1; j < body.size() && ends; ++j) {
                const Node& later = body[j];
                if (later.kind == Node::Char) {
                    Ahead takes;
                    takes.add(later.piece.test);
                    ends = later.piece.min == 0 && !overlaps(pc.test, takes);
                } else {
                    ends = later.kind != Node::Alt && later.kind != Node::Repeat;
                }
            }
            body[k].ends_round = ends;
        }
    }
}

// How many characters `t` takes (SIZE_MAX: too many to count).
size_t members(const CharTest& t) {
    if (t.kind == CharTest::Literal) return 1;
    if (t.kind == CharTest::Any || t.negated || !t.classes.empty()) return SIZE_MAX;
    size_t count = 0;
    for (const auto& [lo, hi] : t.ranges) count += hi - lo + 1;
    return count;
}

// The single character among the first few a match begins with that the fewest characters
// can be, when it is not the first: TreePattern::anchor.
void plan_anchor(TreePattern& out) {
    size_t fewest = SIZE_MAX;
    Py_ssize_t at = 0;
    const Node* best = nullptr;
    for (const Node& nd : out.nodes) {
        if (nd.kind == Node::Open || nd.kind == Node::Close) continue;
        if (nd.kind != Node::Char || nd.piece.min != 1 || nd.piece.max != 1 || at == 8) break;
        if (const size_t m = members(nd.piece.test); m < fewest) {
            fewest = m;
            best = &nd;
            out.anchor_at = at;
        }
        ++at;
    }
    if (out.anchor_at > 0) out.anchor.add(best->piece.test);
}

}  // namespace

bool plan_plain(PlainPattern& out) {
    out.rest.assign(out.pieces.size() + 1, 0);
    out.least = -1;
    for (const Alternative& a : out.alternatives) {
        Py_ssize_t r = 0;
        for (size_t k = a.last; k-- > a.first;) out.rest[k] = r += out.pieces[k].min;
        if (out.least < 0 || r < out.least) out.least = r;
    }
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
            if (pc.min > 0) add_need(pc.test, out.needs);
        rank_sets(out.needs);
        out.needs.costly = costly_row(out.pieces, out.alternatives[0]);
    }
    return true;
}

void plan_needs(TreePattern& out) {
    needed_of(out.nodes, out.needs);
    rank_sets(out.needs);
}

bool plan_tree(TreePattern& out) {
    if (mark_rest(out.nodes) == 0) return false;
    const Ahead end = Ahead::anything();  // the match may end after the last node
    mark_ahead(out.nodes, end);
    out.first = first_of(out.nodes, 0, end);
    for (const Node& nd : out.nodes) {
        if (nd.kind == Node::Open || nd.kind == Node::Close) continue;
        out.at_start = nd.kind == Node::Begin;
        break;
    }
    for (const Node& nd : out.nodes) {
        if (nd.kind == Node::Open || nd.kind == Node::Close) continue;
        if (nd.kind == Node::Repeat && nd.max < 0) {
            const Py_ssize_t w = least_of(nd.branches[0]);
            if (w <= kMostRound && most_of(nd.branches[0]) == w) out.lead_rounds = &nd, out.round = w;
        }
        break;
    }
    plan_anchor(out);
    needed_of(out.nodes, out.needs);
    rank_sets(out.needs);
    int giving = 0;
    out.needs.costly = costly_nodes(out.nodes, giving);
    mark_one_way(out.nodes);
    mark_by_ways(out.nodes);
    mark_kept(out.nodes, out.kept);
    mark_round_ends(out.nodes);
    return true;
}

}  // namespace textcells::rx
