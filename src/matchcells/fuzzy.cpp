// nlp_vlookup: a vertical lookup whose rows match by the cosine similarity of token
// vectors (TF-IDF for a Chinese first column, plain token counts otherwise).
//
// The scores are those of a vectorizer fitted to the lookup text plus every first-column
// text, but only the lookup text's similarities are computed: the table is kept as a
// sparse term index (term -> rows and counts), and a row that shares no term with the
// lookup text scores 0 without being visited. The tokenised table is kept while the
// host hands the same unchanged range (a read-only array, recognised at a cost that does
// not grow with it) or a table of the same first-column texts, so repeated lookups in
// one table read and tokenise it once.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "matchcells.hpp"
#include "vcore/cells.hpp"
#include "vcore/reasons.hpp"
#include "vcore/runtime.hpp"
#include "vcore/text.hpp"

namespace matchcells {

const char* const kFuzzyDoc =
    "\n"
    "    Perform a VLOOKUP-like operation using NLP similarity between lookup_value and the first column of "
    "table_array.\n"
    "\n"
    "    Parameters:\n"
    "            lookup_value (str): The value to match.\n"
    "            table_array (list of lists): Table with candidates in the first column.\n"
    "            col_index_num (int or None): 1-indexed column number to return. If None, return all columns.\n"
    "            include_score (bool): If True, include the similarity score in the output.\n"
    "            all_matches (bool): If True, return all matches above the threshold; otherwise, return the top "
    "match.\n"
    "            threshold (float): Minimum similarity score (0-1) required for a match.\n"
    "            tokenizer_type (str): For Chinese text. 'jieba' uses jieba.lcut; 'char' splits text into "
    "characters;\n"
    "                                                      if empty, use jieba.lcut for lookup_value with "
    "length>=4, else character split.\n"
    "\n"
    "    Returns:\n"
    "            pd.DataFrame: A DataFrame with the matching row(s) and selected column(s). Returns an empty "
    "DataFrame if no match meets the threshold.\n"
    "    ";

namespace {

enum class Mode { Count, Char, Jieba };

// One token stream, as UTF-8 strings.
using Tokens = std::vector<std::string>;

void append_utf8(std::string& out, Py_UCS4 c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// A "word" character of the runtime's regular expressions (\w on a text).
inline bool is_word(Py_UCS4 c) { return c == '_' || Py_UNICODE_ISALNUM(c); }

py::object lowered(py::handle text) {
    PyObject* r = PyObject_CallMethod(text.ptr(), "lower", nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// The count vectorizer's default analysis: lower-case, then every run of two or more
// word characters is one token.
void words_of(PyObject* text, Tokens& out) {
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    Py_ssize_t i = 0;
    while (i < n) {
        if (!is_word(PyUnicode_READ(kind, data, i))) {
            ++i;
            continue;
        }
        Py_ssize_t j = i;
        while (j < n && is_word(PyUnicode_READ(kind, data, j))) ++j;
        if (j - i >= 2) {
            std::string tok;
            for (Py_ssize_t k = i; k < j; ++k) append_utf8(tok, PyUnicode_READ(kind, data, k));
            out.push_back(std::move(tok));
        }
        i = j;
    }
}

// Every character one token, blanks and punctuation included.
void chars_of(PyObject* text, Tokens& out) {
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t i = 0; i < n; ++i) {
        std::string tok;
        append_utf8(tok, PyUnicode_READ(kind, data, i));
        out.push_back(std::move(tok));
    }
}

void jieba_of(py::handle lcut, py::handle text, Tokens& out) {
    py::object words = lcut(text);
    for (auto w : words) out.push_back(vcore::utf8(w));
}

// Tokens of one document as the chosen vectorizer makes them.
void tokenize(Mode mode, py::handle lcut, py::handle text, Tokens& out) {
    out.clear();
    py::object low = lowered(text);
    if (!PyUnicode_Check(low.ptr())) throw py::type_error("lower() did not return a text");
    switch (mode) {
        case Mode::Count: words_of(low.ptr(), out); break;
        case Mode::Char: chars_of(low.ptr(), out); break;
        case Mode::Jieba: jieba_of(lcut, low, out); break;
    }
}

struct Posting {
    int32_t row;
    int32_t count;
};

// The first-column texts of one table, tokenised for one mode: the term index and, per
// row, its terms with their counts; with the weights that do not depend on the lookup
// text worked out once (the documents are the table's rows and the lookup text).
struct TableIndex {
    Mode mode;
    std::unordered_map<std::string, int32_t> vocab;
    std::vector<std::vector<Posting>> postings;  // per term: rows holding it, in row order
    std::vector<std::vector<Posting>> rows;      // per row: (term, count)
    std::vector<double> base_idf;                // per term: its idf when the lookup text lacks it
    std::vector<double> base_norm2;              // per row: its squared norm with those weights
};

double idf_of(double docs, int64_t df) { return std::log((docs + 1.0) / (static_cast<double>(df) + 1.0)) + 1.0; }

std::shared_ptr<TableIndex> build_index(Mode mode, const std::vector<py::object>& texts, py::handle lcut) {
    auto idx = std::make_shared<TableIndex>();
    idx->mode = mode;
    idx->rows.resize(texts.size());
    Tokens toks;
    std::unordered_map<int32_t, int32_t> counts;
    for (size_t i = 0; i < texts.size(); ++i) {
        tokenize(mode, lcut, texts[i], toks);
        counts.clear();
        std::vector<Posting>& row = idx->rows[i];
        for (auto& t : toks) {
            auto [it, fresh] = idx->vocab.try_emplace(std::move(t), static_cast<int32_t>(idx->vocab.size()));
            if (fresh) idx->postings.emplace_back();
            auto [ct, first] = counts.try_emplace(it->second, 0);
            if (first) row.push_back({it->second, 0});
            ++ct->second;
        }
        for (auto& p : row) {
            p.count = counts[p.row];
            idx->postings[p.row].push_back({static_cast<int32_t>(i), p.count});
        }
    }
    const double docs = static_cast<double>(texts.size() + 1);
    const bool tfidf = mode != Mode::Count;
    idx->base_idf.resize(idx->postings.size());
    for (size_t t = 0; t < idx->postings.size(); ++t)
        idx->base_idf[t] = tfidf ? idf_of(docs, static_cast<int64_t>(idx->postings[t].size())) : 1.0;
    idx->base_norm2.resize(idx->rows.size());
    for (size_t r = 0; r < idx->rows.size(); ++r) {
        double n2 = 0.0;
        for (const Posting& p : idx->rows[r]) {
            const double w = p.count * idx->base_idf[p.row];
            n2 += w * w;
        }
        idx->base_norm2[r] = n2;
    }
    return idx;
}

uint64_t hash_corpus(const std::vector<std::string>& corpus) {
    uint64_t h = 1469598103934665603ull ^ corpus.size();
    for (const auto& s : corpus) {
        h ^= std::hash<std::string>{}(s) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    }
    return h;
}

bool contains_chinese(PyObject* text) {
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    if (kind == PyUnicode_1BYTE_KIND) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (ch >= 0x4E00 && ch <= 0x9FFF) return true;
    }
    return false;
}

py::object text_form(py::handle v) {
    if (PyUnicode_Check(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    PyObject* s = PyObject_Str(v.ptr());
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

// The rows of the table, each as a private list of its cells.
std::vector<py::object> rows_of(py::handle table) {
    std::vector<py::object> rows;
    PyObject* it = PyObject_GetIter(table.ptr());
    if (!it) throw py::error_already_set();
    py::object iter = py::reinterpret_steal<py::object>(it);
    while (PyObject* r = PyIter_Next(it)) {
        py::object row = py::reinterpret_steal<py::object>(r);
        if (PyObject_Length(r) < 0) throw py::error_already_set();
        PyObject* cells = PySequence_List(r);
        if (!cells) throw py::error_already_set();
        rows.push_back(py::reinterpret_steal<py::object>(cells));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return rows;
}

// The table as this call reads it: a two-dimensional object array in place (the
// host's range; its buffer is held for the call, so it cannot be resized meanwhile),
// or each row as a private list.
struct TableRows {
    std::unique_ptr<vcore::ObjectArray> array;
    std::vector<py::object> rows;
    size_t n = 0, width = 0;
    explicit TableRows(py::handle table) {
        auto a = std::make_unique<vcore::ObjectArray>(table.ptr());
        if (a->ok && a->view.ndim == 2) {
            n = static_cast<size_t>(a->height());
            width = static_cast<size_t>(a->width());
            array = std::move(a);
            return;
        }
        rows = rows_of(table);
        n = rows.size();
        for (const auto& row : rows) width = std::max(width, static_cast<size_t>(PyList_GET_SIZE(row.ptr())));
    }
    // The cell at row r, column j; None past the end of a short row.
    py::object cell(size_t r, size_t j) const {
        if (array) {
            if (j >= width) return py::none();
            return py::reinterpret_borrow<py::object>(array->at(static_cast<Py_ssize_t>(r), static_cast<Py_ssize_t>(j)));
        }
        PyObject* row = rows[r].ptr();
        if (static_cast<Py_ssize_t>(j) < PyList_GET_SIZE(row))
            return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(row, static_cast<Py_ssize_t>(j)));
        return py::none();
    }
};

// One table's first-column texts and the indexes built from them, one per mode.
struct Table {
    py::object array;               // the host array it was read from (held), or None
    vcore::ArrayLayout layout;
    std::vector<std::string> corpus;  // the content key: the texts as given
    uint64_t hash = 0;
    std::vector<py::object> texts;  // the first-column cells as texts, row by row
    bool chinese = false;
    std::shared_ptr<TableIndex> index[3];
};

// A few tables stay read, the most recently used first: a host array by its identity
// while it stays unchanged (vcore::host_array), any other table by its texts.
std::list<std::shared_ptr<Table>>& cache() {
    static auto* c = new std::list<std::shared_ptr<Table>>();
    return *c;
}
constexpr size_t kCacheSize = 4;

std::shared_ptr<Table> remember(std::shared_ptr<Table> t) {
    auto& c = cache();
    c.push_front(t);
    while (c.size() > kCacheSize) c.pop_back();
    return t;
}

std::shared_ptr<Table> table_of(py::handle table, const TableRows& rows) {
    auto& c = cache();
    const bool host = rows.array && vcore::host_array(table.ptr(), *rows.array);
    if (host) {
        for (auto it = c.begin(); it != c.end(); ++it) {
            if ((*it)->array.ptr() == table.ptr() && (*it)->layout.same(*rows.array)) {
                auto hit = *it;
                c.erase(it);
                c.push_front(hit);
                return hit;
            }
        }
    }
    auto t = std::make_shared<Table>();
    t->texts.reserve(rows.n);
    t->corpus.reserve(rows.n);
    for (size_t r = 0; r < rows.n; ++r) {
        py::object first = rows.width > 0 ? rows.cell(r, 0) : py::none();
        py::object text = first.is_none() ? py::str("") : text_form(first);
        t->corpus.push_back(vcore::utf8(text));
        t->texts.push_back(std::move(text));
    }
    for (const auto& text : t->texts)
        if (contains_chinese(text.ptr())) {
            t->chinese = true;
            break;
        }
    t->hash = hash_corpus(t->corpus);
    if (host) {
        t->array = py::reinterpret_borrow<py::object>(table);
        t->layout = vcore::ArrayLayout(*rows.array);
    }
    for (auto it = c.begin(); it != c.end(); ++it) {
        const auto& e = *it;
        if (e->hash != t->hash || e->corpus != t->corpus) continue;
        if (!host && e->array.is_none()) {  // the same texts: their indexes serve
            auto hit = e;
            c.erase(it);
            c.push_front(hit);
            return hit;
        }
        for (int m = 0; m < 3; ++m) t->index[m] = e->index[m];  // shared with the other entry
        break;
    }
    return remember(t);
}

bool truth(py::handle v) {
    int t = PyObject_IsTrue(v.ptr());
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

// jieba writes the cache of its dictionary (about 9 MB) into the temporary folder unless
// it is told where: it goes to the add-in's own folder instead, made when needed (where
// that cannot be made, or the host chose a folder already, jieba's choice stays).
void keep_cache_in_own_folder(py::handle jieba) {
    py::object tokenizer = jieba.attr("dt");
    if (!tokenizer.attr("tmp_dir").is_none()) return;
    py::object folder = vcore::own_data_folder();
    try {
        vcore::import("os").attr("makedirs")(folder, py::arg("exist_ok") = true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return;
    }
    tokenizer.attr("tmp_dir") = folder;
}

}  // namespace

py::object nlp_vlookup(vcore::Args& a) {
    py::object lookup_value = a[0], table_array = a[1], col_index_num = a[2];
    py::object include_score = a[3], all_matches = a[4], threshold = a[5], tokenizer_type = a[6];

    // col_index_num is a whole number or nothing, tested before any work
    PyObject* col = col_index_num.ptr();
    if (col != Py_None && !PyLong_CheckExact(col)) vcore::raise_arg_type("col_index_num", "int", col);

    py::object jieba = vcore::import("jieba");
    keep_cache_in_own_folder(jieba);
    static bool quieted = false;  // its notes on building and caching its dictionary
    if (!quieted) {
        vcore::quiet_library_log(jieba.attr("default_logger"));
        quieted = true;
    }

    if (lookup_value.is_none())
        vcore::raise(PyExc_ValueError, "参数 lookup_value 是空的：请填要查找的文本，或选一个有内容的单元格");
    if (table_array.is_none())
        vcore::raise(PyExc_ValueError, "参数 table_array 是空的：请选要查找的表格，第一列是候选文本");
    py::object lookup = text_form(lookup_value);

    {
        py::int_ zero(0), one(1);
        int lo = PyObject_RichCompareBool(zero.ptr(), threshold.ptr(), Py_LE);
        if (lo < 0) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();  // a value that is no number (a text, a range)
            vcore::raise_reason(PyExc_TypeError, "参数 threshold 为 {}，不是数字：请填 0 到 1 之间的数，如 0.3",
                                {vcore::short_repr(threshold)});
        }
        int hi = lo ? PyObject_RichCompareBool(threshold.ptr(), one.ptr(), Py_LE) : 0;
        if (hi < 0) throw py::error_already_set();
        if (!hi)
            vcore::raise_reason(PyExc_ValueError, "参数 threshold 为 {}，但相似度阈值在 0 到 1 之间：请填 0 到 1 之间的数，如 0.3",
                                {vcore::short_repr(threshold)});
    }
    const double thr = PyFloat_AsDouble(threshold.ptr());
    if (thr == -1.0 && PyErr_Occurred()) throw py::error_already_set();

    long long col_num = 0;
    if (col != Py_None) {
        int overflow = 0;
        col_num = PyLong_AsLongLongAndOverflow(col, &overflow);
        if (overflow < 0 || (!overflow && col_num < 1)) {
            // the reason names the table's columns when the table can be read
            long long width = -1;
            try {
                width = static_cast<long long>(TableRows(table_array).width);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
            }
            vcore::raise_column_before_start("col_index_num", col_index_num, width);
        }
        if (overflow > 0) col_num = LLONG_MAX;
    }

    // the table and its first-column texts (kept while the host hands the same range)
    TableRows rows(table_array);
    const size_t n = rows.n;
    const size_t width = rows.width;
    std::shared_ptr<Table> table = table_of(table_array, rows);

    Mode mode = Mode::Count;
    py::object lcut;
    if (table->chinese) {
        std::string kind = vcore::utf8(lowered(text_form(tokenizer_type)));
        lcut = jieba.attr("lcut");
        if (kind == "jieba")
            mode = Mode::Jieba;
        else if (kind == "char")
            mode = Mode::Char;
        else
            mode = PyUnicode_GET_LENGTH(lookup.ptr()) >= 4 ? Mode::Jieba : Mode::Char;
    }
    std::shared_ptr<TableIndex>& slot = table->index[static_cast<int>(mode)];
    if (!slot) slot = build_index(mode, table->texts, lcut);
    std::shared_ptr<TableIndex> idx = slot;  // held: the cache may drop the table meanwhile

    // the lookup text's terms and counts
    Tokens qtoks;
    tokenize(mode, lcut, lookup, qtoks);
    std::unordered_map<std::string, int32_t> qcount;
    for (auto& t : qtoks) ++qcount[t];
    if (idx->vocab.empty() && qcount.empty())
        vcore::raise(PyExc_ValueError,
                     "查找值和表格第一列都没有可比较的词（只有标点、空白或单个字母）：请换一个含文字或数字的查找值，"
                     "或检查表格第一列的内容");

    // Documents: the lookup text and every row. A row that shares no term with the lookup
    // text scores 0. The others are scored from the rows' norms worked out once (the
    // lookup text changes the idf of its own terms only); the rows that may reach the
    // answer are then scored again term by term, as the vectorizer's weights give it.
    const double docs = static_cast<double>(n + 1);
    const bool tfidf = mode != Mode::Count;
    std::vector<double> dot(n, 0.0), adjust(n, 0.0);
    std::vector<int32_t> touched_rows;
    std::unordered_map<int32_t, double> qterm_idf;
    double qnorm2 = 0.0;
    for (const auto& [tok, cnt] : qcount) {
        auto it = idx->vocab.find(tok);
        int64_t df_table = it == idx->vocab.end() ? 0 : static_cast<int64_t>(idx->postings[it->second].size());
        double w = tfidf ? cnt * idf_of(docs, df_table + 1) : static_cast<double>(cnt);
        qnorm2 += w * w;
        if (it == idx->vocab.end()) continue;
        const double tw = tfidf ? idf_of(docs, df_table + 1) : 1.0;
        const double bw = idx->base_idf[it->second];
        qterm_idf[it->second] = tw;
        for (const Posting& p : idx->postings[it->second]) {
            if (dot[p.row] == 0.0 && adjust[p.row] == 0.0) touched_rows.push_back(p.row);
            dot[p.row] += w * (p.count * tw);
            if (tfidf) adjust[p.row] += (p.count * tw) * (p.count * tw) - (p.count * bw) * (p.count * bw);
        }
    }
    const double qnorm = std::sqrt(qnorm2);
    auto exact_score = [&](int32_t r) {
        double rn2 = 0.0;
        for (const Posting& p : idx->rows[r]) {
            double w;
            if (tfidf) {
                auto q = qterm_idf.find(p.row);
                double tw = q != qterm_idf.end() ? q->second : idx->base_idf[p.row];
                w = p.count * tw;
            } else {
                w = p.count;
            }
            rn2 += w * w;
        }
        double denom = qnorm * std::sqrt(rn2);
        double score = denom > 0 ? dot[r] / denom : 0.0;
        // a text with the lookup text's own terms scores 1, not 1 less a rounding error
        if (std::fabs(score - 1.0) <= 8 * std::numeric_limits<double>::epsilon()) score = 1.0;
        return score;
    };
    constexpr double kSlack = 1e-9;  // far above the rounding of the quick scores
    std::vector<std::pair<int32_t, double>> approx;
    approx.reserve(touched_rows.size());
    double best_approx = 0.0;
    for (int32_t r : touched_rows) {
        const double rn2 = std::max(0.0, idx->base_norm2[r] + adjust[r]);
        const double denom = qnorm * std::sqrt(rn2);
        const double score = denom > 0 ? dot[r] / denom : 0.0;
        approx.emplace_back(r, score);
        best_approx = std::max(best_approx, score);
    }

    // rows that reach the threshold, best first (table order among equal scores)
    const bool all = truth(all_matches);
    std::vector<std::pair<int32_t, double>> keep;  // (row, score)
    if (thr <= 0.0 && all) {
        // every row reaches it, those sharing no term with a score of 0
        std::vector<double> scores(n, 0.0);
        for (const auto& [r, s] : approx) scores[r] = exact_score(r);
        for (size_t i = 0; i < n; ++i) keep.emplace_back(static_cast<int32_t>(i), scores[i]);
    } else {
        const double floor_ = all ? thr - kSlack : std::max(thr, best_approx) - kSlack;
        for (const auto& [r, s] : approx)
            if (s >= floor_) {
                const double exact = exact_score(r);
                if (exact >= thr) keep.emplace_back(r, exact);
            }
        // with no threshold, a table none of whose rows shares a term answers its first row
        if (keep.empty() && thr <= 0.0 && n > 0) keep.emplace_back(0, 0.0);
    }
    py::object pd = vcore::import("pandas");
    if (keep.empty()) return pd.attr("DataFrame")();
    std::sort(keep.begin(), keep.end(), [](const auto& x, const auto& y) {
        return x.second != y.second ? x.second > y.second : x.first < y.first;
    });
    if (!all) keep.resize(1);

    const bool with_score = truth(include_score);
    py::list columns;
    if (col == Py_None) {
        for (size_t j = 0; j < width; ++j) columns.append(py::int_(j));
    } else {
        if (static_cast<unsigned long long>(col_num) > width) vcore::raise_column_past_end("col_index_num", col_num, width);
        columns.append(py::int_(col_num - 1));
    }
    if (with_score) columns.append(py::str("score"));

    py::list data, index;
    for (const auto& [r, score] : keep) {
        py::list out;
        if (col == Py_None)
            for (size_t j = 0; j < width; ++j) out.append(rows.cell(static_cast<size_t>(r), j));
        else
            out.append(rows.cell(static_cast<size_t>(r), static_cast<size_t>(col_num - 1)));
        if (with_score) out.append(py::float_(score));
        data.append(out);
        index.append(table->texts[static_cast<size_t>(r)]);
    }
    py::dict kw;
    kw["index"] = index;
    kw["columns"] = columns;
    return pd.attr("DataFrame")(data, **kw);
}

}  // namespace matchcells
