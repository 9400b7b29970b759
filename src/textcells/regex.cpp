// regexExtract, regexMatch and regexReplace: the runtime's `re` engine, with compiled
// patterns kept in a bounded cache by their text. regexExtract matches the patterns users
// usually type (pieces with counts, sets, groups, alternatives, anchors) here, with the
// engine's rules and answers; any other pattern goes to the engine.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "regex_internal.hpp"
#include "textcells.hpp"
#include "vcore/func.hpp"
#include "vcore/runtime.hpp"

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

// re.compile(regex[, flags]). The pattern's faults that the engine raises as another kind than
// its re.error (a count past its bound as OverflowError, the flags (?a) and (?u) together as
// ValueError) are raised as its re.error with the same words, naming the pattern: they are
// the pattern's faults, not the wrong kind of argument.
py::object compile_pattern(py::handle regex, int flags) {
    Cache& c = cache();
    try {
        return flags ? c.compile(regex, flags) : c.compile(regex);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OverflowError) && !e.matches(PyExc_ValueError)) throw;
        if (e.matches(vcore::import("re").attr("error"))) throw;  // (re.error is a ValueError)
        py::object error = vcore::import("re").attr("error")(py::str(e.value()), regex);
        PyException_SetCause(error.ptr(), e.value().inc_ref().ptr());
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        throw py::error_already_set();
    }
}

}  // namespace

namespace {

using namespace rx;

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
    // Shared with a search under way: the search looks for signals, whose handlers may run any
    // code, one that fills the cache (and drops the entries) too.
    std::shared_ptr<const PlainPattern> plain;  // null: not a pattern of plain pieces
    std::shared_ptr<const TreePattern> tree;  // null: not one of groups of alternatives either
    // Of a pattern left to the engine that is read here but for counted groups that may take
    // nothing: what every match takes (null: nothing known), looked for before the engine tries
    // a text (its tries over a text without it may never end).
    std::shared_ptr<const TreePattern> loose;
    py::object compiled;  // the engine's compiled pattern, made when first needed

    // A pattern the engine takes: read here, or compiled by it already.
    bool known() const { return run != Run::None || plain || tree || compiled; }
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
            auto plain = std::make_shared<PlainPattern>();
            if (read_plain(text, *plain) && plan_plain(*plain)) {
                made->plain = std::move(plain);
            } else {
                auto tree = std::make_shared<TreePattern>();
                if (read_tree(text, *tree) && plan_tree(*tree)) {
                    made->tree = std::move(tree);
                } else if (auto loose = std::make_shared<TreePattern>(); read_tree(text, *loose, true)) {
                    plan_needs(*loose);
                    if (!loose->needs.empty()) made->loose = std::move(loose);
                }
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

}  // namespace

py::object compiled(py::handle regex, int flags) {
    if (flags == 0 && PyUnicode_CheckExact(regex.ptr())) {
        if (PatternEntry& e = pattern_cache().find(regex.ptr()); e.compiled) return e.compiled;
        py::object p = compile_pattern(regex, 0);
        pattern_cache().find(regex.ptr()).compiled = p;  // found again: compiling ran code of its own
        return p;
    }
    Cache& c = cache();
    // Only exact texts are cached: their equality is plain text equality.
    if (!PyUnicode_CheckExact(regex.ptr()) || flags != 2) return compile_pattern(regex, flags);
    PyObject* hit = PyDict_GetItemWithError(c.flagged.ptr(), regex.ptr());
    if (hit) return py::reinterpret_borrow<py::object>(hit);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object p = compile_pattern(regex, flags);
    if (PyDict_GET_SIZE(c.flagged.ptr()) >= static_cast<Py_ssize_t>(kCacheSize)) PyDict_Clear(c.flagged.ptr());
    if (PyDict_SetItem(c.flagged.ptr(), regex.ptr(), p.ptr()) < 0) throw py::error_already_set();
    return p;
}

namespace {

// Whether the engine may find a match of `regex` (compiled already) in `text`: not when the text
// lacks what every match takes (PatternEntry::loose).
bool engine_may_match(py::handle text, py::handle regex) {
    if (!PyUnicode_CheckExact(text.ptr()) || !PyUnicode_CheckExact(regex.ptr())) return true;
    const std::shared_ptr<const TreePattern> loose = pattern_cache().find(regex.ptr()).loose;
    return !loose || holds_needs(text.ptr(), loose->needs);
}

}  // namespace

py::object regexExtract(py::handle text, py::handle regex, py::handle dilimiter) {
    const bool exact = PyUnicode_CheckExact(text.ptr());
    if (exact ? PyUnicode_GET_LENGTH(text.ptr()) == 0 : !truth(text)) {
        // nothing to look in, but a pattern the engine refuses is refused all the same
        if (!PyUnicode_CheckExact(regex.ptr()) || !pattern_cache().find(regex.ptr()).known()) (void)compiled(regex);
        return py::str("");
    }
    if (exact && PyUnicode_CheckExact(dilimiter.ptr()) && PyUnicode_CheckExact(regex.ptr())) {
        const PatternEntry& e = pattern_cache().find(regex.ptr());
        if (e.run != Run::None) return join_runs(text.ptr(), e.run, dilimiter.ptr());
        if (const auto plain = e.plain) return join_plain(text.ptr(), *plain, dilimiter.ptr());
        if (const auto tree = e.tree)
            if (py::object joined = join_tree(text.ptr(), *tree, dilimiter.ptr())) return joined;
    }
    py::object pattern = compiled(regex);
    if (!engine_may_match(text, regex)) return py::str("");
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

namespace {

// A pattern read here, held while a text is searched (the search looks for signals, whose
// handlers may fill the cache and drop its entries).
struct Held {
    std::shared_ptr<const PlainPattern> plain;
    std::shared_ptr<const TreePattern> tree;
    Read read;

    explicit Held(const PatternEntry& e) : plain(e.plain), tree(e.tree), read{e.run, plain.get(), tree.get()} {}
    bool native() const { return read.run != Run::None || read.plain || read.tree; }
};

// The engine's reader of a replacement (re._compile_repl), or null when this runtime has none.
PyObject* replacement_reader() {
    static PyObject* reader = [] {
        py::object re = vcore::import("re");
        return py::hasattr(re, "_compile_repl") ? py::object(re.attr("_compile_repl")).release().ptr() : nullptr;
    }();
    return reader;
}

// `with` (an exact text) as the engine reads it as the replacement for `regex`, into `out`: a
// replacement the engine refuses is refused with its error. False when it is not read here
// (the engine replaces then).
bool template_of(py::handle with, py::handle regex, Template& out) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(with.ptr());
    const Py_ssize_t slash = PyUnicode_FindChar(with.ptr(), '\\', 0, length, 1);
    if (slash == -2) throw py::error_already_set();
    if (slash == -1) {  // no escape: the text as it is
        out.items.push_back(Template::Item{py::reinterpret_borrow<py::object>(with), -1});
        return true;
    }
    PyObject* reader = replacement_reader();
    if (!reader) return false;
    py::object pattern = compiled(regex);
    if (reinterpret_cast<PyObject*>(Py_TYPE(pattern.ptr())) != pattern_type().type) return false;
    // (groups, literals): the pieces, None where the group `groups` names for its place goes
    py::object parsed = py::reinterpret_borrow<py::object>(reader)(with, pattern);
    if (!PyTuple_CheckExact(parsed.ptr()) || PyTuple_GET_SIZE(parsed.ptr()) != 2) return false;
    const py::object groups = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(parsed.ptr(), 0));
    const py::object literals = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(parsed.ptr(), 1));
    if (!PyList_CheckExact(groups.ptr()) || !PyList_CheckExact(literals.ptr())) return false;
    const Py_ssize_t pieces = PyList_GET_SIZE(literals.ptr());
    out.items.assign(static_cast<size_t>(pieces), Template::Item{});
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(groups.ptr()); ++i) {
        PyObject* g = PyList_GET_ITEM(groups.ptr(), i);
        if (!PyTuple_CheckExact(g) || PyTuple_GET_SIZE(g) != 2 || !PyLong_CheckExact(PyTuple_GET_ITEM(g, 0)) ||
            !PyLong_CheckExact(PyTuple_GET_ITEM(g, 1)))
            return false;
        const Py_ssize_t at = PyLong_AsSsize_t(PyTuple_GET_ITEM(g, 0)), group = PyLong_AsSsize_t(PyTuple_GET_ITEM(g, 1));
        if (at < 0 || at >= pieces || group < 0) {
            PyErr_Clear();
            return false;
        }
        out.items[static_cast<size_t>(at)].group = group;
    }
    for (Py_ssize_t i = 0; i < pieces; ++i) {
        Template::Item& item = out.items[static_cast<size_t>(i)];
        PyObject* piece = PyList_GET_ITEM(literals.ptr(), i);
        if (piece == Py_None) {
            if (item.group < 0) return false;
        } else if (PyUnicode_CheckExact(piece) && item.group < 0) {
            item.text = py::reinterpret_borrow<py::object>(piece);
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

py::object regexMatch(py::handle text, py::handle regex) {
    if (PyUnicode_CheckExact(text.ptr()) && PyUnicode_CheckExact(regex.ptr())) {
        const Held held(pattern_cache().find(regex.ptr()));
        if (held.native())
            if (py::object found = has_match(text.ptr(), held.read)) return found;
    }
    py::object pattern = compiled(regex);
    if (!engine_may_match(text, regex)) return py::bool_(false);
    return py::bool_(!pattern.attr("search")(text).is_none());
}

py::object regexReplace(py::handle text, py::handle regex, py::handle replacement) {
    if (PyUnicode_CheckExact(text.ptr()) && PyUnicode_CheckExact(regex.ptr()) && PyUnicode_CheckExact(replacement.ptr())) {
        const Held held(pattern_cache().find(regex.ptr()));
        Template with;
        if (held.native() && template_of(replacement, regex, with))
            if (py::object out = replaced(text.ptr(), held.read, with)) return out;
    }
    py::object pattern = compiled(regex);
    if (!engine_may_match(text, regex)) {
        (void)pattern.attr("sub")(replacement, py::str(""));  // a replacement it refuses is refused all the same
        return py::reinterpret_borrow<py::object>(text);
    }
    return pattern.attr("sub")(replacement, text);
}

}  // namespace textcells
