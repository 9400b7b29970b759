#include "vcore/text.hpp"

#include "vcore/runtime.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vcore {

py::str str(std::string_view utf8) {
    PyObject* s = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

std::string utf8(py::handle obj) {
    py::object s = PyUnicode_Check(obj.ptr()) ? py::reinterpret_borrow<py::object>(obj) : py::object(py::str(obj));
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) {
        // Lone surrogates: written as escapes, so the result is valid UTF-8.
        PyErr_Clear();
        PyObject* b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "backslashreplace");
        if (!b) throw py::error_already_set();
        std::string out(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
        Py_DECREF(b);
        return out;
    }
    return std::string(p, static_cast<size_t>(n));
}

py::str whole_characters(py::handle text) {
    PyObject* t = text.ptr();
    const int kind = PyUnicode_KIND(t);
    const void* data = PyUnicode_DATA(t);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(t);
    auto half = [](Py_UCS4 c) { return c >= 0xD800 && c <= 0xDFFF; };
    Py_ssize_t i = 0;
    if (kind != PyUnicode_1BYTE_KIND)
        while (i < n && !half(PyUnicode_READ(kind, data, i))) ++i;
    if (kind == PyUnicode_1BYTE_KIND || i == n) return py::reinterpret_borrow<py::str>(text);
    std::u32string out;
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, k);
        out += half(c) ? U'\uFFFD' : static_cast<char32_t>(c);
    }
    PyObject* r = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size()));
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

void raise_unencodable(py::handle text, const char* what) {
    PyObject* t = text.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(t);
    Py_ssize_t at = 0;
    Py_UCS4 ch = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(t, i);
        if (c >= 0xD800 && c <= 0xDFFF) {
            at = i;
            ch = c;
            break;
        }
    }
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(ch));
    raise_reason(PyExc_ValueError, "{} 的第 {} 个字符 {} 是孤立的代理字符，不能编码为 UTF-8：请删除或改正这个字符",
                 {py::str(what), py::int_(at + 1), py::str(code)});
}

std::string utf8_exact(py::handle text, const char* what) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!p) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        raise_unencodable(text, what);
    }
    return std::string(p, static_cast<size_t>(n));
}

py::bytes utf8_bytes(py::handle text, const char* what) {
    PyObject* b = PyUnicode_AsUTF8String(text.ptr());
    if (!b) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        raise_unencodable(text, what);
    }
    return py::reinterpret_steal<py::bytes>(b);
}

py::bytes fs_path_bytes(py::handle text, const char* what) {
    PyObject* b = PyUnicode_EncodeFSDefault(text.ptr());
    if (b) return py::reinterpret_steal<py::bytes>(b);
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    py::error_already_set e;
    Py_ssize_t at = 0;
    if (PyUnicodeEncodeError_GetStart(e.value().ptr(), &at) < 0) PyErr_Clear();
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(PyUnicode_READ_CHAR(text.ptr(), at)));
    raise_reason(PyExc_ValueError, "{} 的第 {} 个字符 {} 是孤立的代理字符，不能用在文件路径里：请删除或改正这个字符",
                 {py::str(what), py::int_(at + 1), py::str(code)});
}

py::str text_of(py::handle v) {
    if (PyUnicode_Check(v.ptr())) return py::reinterpret_borrow<py::str>(v);
    PyObject* s = PyObject_Str(v.ptr());
    if (!s) {
        PyErr_Clear();
        s = PyObject_Repr(v.ptr());
    }
    if (!s) {
        PyErr_Clear();
        s = PyUnicode_FromFormat("<%s object>", Py_TYPE(v.ptr())->tp_name);
        if (!s) throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(s);
}

namespace {

// A character that shows nothing: white space, or a format character (category Cf: the
// zero-width space U+200B, the byte-order mark U+FEFF, the word joiner U+2060, the
// direction marks …), as the runtime's own character database classes it.
bool invisible_char(Py_UCS4 c) {
    if (Py_UNICODE_ISSPACE(c)) return true;
    if (c < 0xAD) return false;  // the first format character is the soft hyphen
    // looked up once with the runtime held (no static guard: the import may let another
    // thread run, which must not wait on a guard while holding the runtime); kept for
    // the runtime's life
    static PyObject* category = nullptr;
    if (!category) {
        py::object found = import_from("unicodedata", "category");
        if (!category) category = found.release().ptr();
    }
    py::object ch = py::reinterpret_steal<py::object>(PyUnicode_FromOrdinal(static_cast<int>(c)));
    if (!ch) throw py::error_already_set();
    py::object cat = py::reinterpret_steal<py::object>(PyObject_CallOneArg(category, ch.ptr()));
    if (!cat) throw py::error_already_set();
    return PyUnicode_CompareWithASCIIString(cat.ptr(), "Cf") == 0;
}

}  // namespace

bool blank_text(py::handle obj) {
    PyObject* o = obj.ptr();
    if (!PyUnicode_Check(o)) return false;
    py::object held = py::reinterpret_borrow<py::object>(obj);  // the text stays alive while it is read
    const int kind = PyUnicode_KIND(o);
    const void* data = PyUnicode_DATA(o);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!invisible_char(PyUnicode_READ(kind, data, i))) return false;
    return true;
}

py::str concat(std::initializer_list<py::handle> parts) {
    py::list texts;
    for (py::handle p : parts) texts.append(text_of(p));
    PyObject* joined = PyUnicode_Join(py::str("").ptr(), texts.ptr());
    if (!joined) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(joined);
}

namespace {

// A secret this long or longer is masked wherever it stands; a shorter one only where it
// stands as a word of its own (no letter, digit or "_" glued to it): a short password may
// be an ordinary word ("test", "none", "mail") that the service's own words hold inside
// longer ones ("latest", "email").
constexpr Py_ssize_t kAnywhere = 16;

// A service may echo a secret in another case (a mail server that upper-cases the whole
// line it quotes, "535 ... PASSWORD PA55W0"). Where a short secret stands as a word of its
// own it is masked in any case too, unless it may be one of the service's ordinary words:
// under kAnyCaseWord characters and made of ASCII letters alone ("test", "null", "none",
// "mail", "error", "false": the words that services put in their replies by themselves,
// "Test" and "NULL" included). Such a word is masked only as written. A secret that holds
// a digit, a sign or any other character ("ab12", "pw-x"), or that is kAnyCaseWord letters
// or more ("secret", "hunter2"), is no word a reply says by itself in another case: it
// is masked in any case.
constexpr Py_ssize_t kAnyCaseWord = 6;

using Text = std::u32string_view;
constexpr size_t kNone = static_cast<size_t>(-1);

bool word_char(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char32_t fold(char32_t c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
    return static_cast<char32_t>(Py_UNICODE_TOLOWER(static_cast<Py_UCS4>(c)));
}

bool blank(char32_t c) { return Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c)); }

int hex_value(char32_t c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

// The value of `count` hexadecimal digits at `i`; -1 when they are not all there.
long hex_at(Text t, size_t i, int count) {
    if (i + count > t.size()) return -1;
    long v = 0;
    for (int k = 0; k < count; ++k) {
        const int d = hex_value(t[i + k]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

std::u32string u32_of(py::handle text) {
    Py_UCS4* chars = PyUnicode_AsUCS4Copy(text.ptr());
    if (!chars) throw py::error_already_set();
    std::u32string out(reinterpret_cast<const char32_t*>(chars), static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())));
    PyMem_Free(chars);
    return out;
}

py::str str_of(Text t) {
    PyObject* s = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, t.data(), static_cast<Py_ssize_t>(t.size()));
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// The length of the code a mail server's next reply line begins with at `i` ("535-5.7.8 …" /
// "535 5.7.8 …": the mail library keeps "5.7.8"), with the blanks after it; 0 for none.
template <class S>
size_t reply_code(const S& s, size_t i) {
    auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
    auto class_digit = [&](size_t k) { return k < s.size() && (s[k] == '2' || s[k] == '4' || s[k] == '5'); };
    const size_t from = i;
    if (class_digit(i) && digit(i + 1) && digit(i + 2) && i + 3 < s.size() && (s[i + 3] == ' ' || s[i + 3] == '-') &&
        class_digit(i + 4) && i + 5 < s.size() && s[i + 5] == '.')
        i += 4;  // "535-" before the enhanced code
    if (!class_digit(i) || i + 1 >= s.size() || s[i + 1] != '.') return 0;
    i += 2;
    for (int part = 0; part < 2; ++part) {
        size_t n = 0;
        while (n < 3 && digit(i + n)) ++n;
        if (n == 0) return 0;
        i += n;
        if (part == 0) {
            if (i >= s.size() || s[i] != '.') return 0;
            ++i;
        }
    }
    if (i >= s.size() || (s[i] != ' ' && s[i] != '\t')) return 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return i - from;
}

// ---- the text as its escapes read ----

// A text with what the scan asks of each place worked out once, so that no place is read
// again for each place the scan looks from (a run of backslashes or of encodings of "%"
// would otherwise be read over from each of its characters, the time growing as the square
// of the run): where the run of backslashes at a place ends, and whether the two hex
// digits at a place are a byte percent-encoded ("%41", "%2541": a "%" and "25"s before them).
struct Scan {
    Text t;
    std::vector<uint32_t> slashes_end;
    std::vector<uint8_t> encoded;
    explicit Scan(Text text) : t(text), slashes_end(text.size() + 1), encoded(text.size() + 1) {
        const size_t n = t.size();
        slashes_end[n] = static_cast<uint32_t>(n);
        for (size_t i = n; i-- > 0;) slashes_end[i] = t[i] == '\\' ? slashes_end[i + 1] : static_cast<uint32_t>(i);
        for (size_t p = 1; p < n; ++p)
            encoded[p] = t[p - 1] == '%' || (p >= 3 && t[p - 2] == '2' && t[p - 1] == '5' && encoded[p - 2]);
    }
    // where the run of backslashes that `i` is in (or begins) ends; `i` when t[i] is none
    size_t slashes(size_t i) const { return slashes_end[std::min(i, t.size())]; }
};

// The characters HTML's named references stand for, by name: those of one character.
const std::unordered_map<std::u32string, char32_t>& entity_names() {
    static const std::unordered_map<std::u32string, char32_t>* names = [] {
        auto* table = new std::unordered_map<std::u32string, char32_t>;
        py::dict html5 = import("html.entities").attr("html5");
        for (auto item : html5) {
            if (!is_str(item.first) || !is_str(item.second) || PyUnicode_GET_LENGTH(item.second.ptr()) != 1) continue;
            std::u32string name = u32_of(item.first);
            if (name.empty() || name.back() != ';') continue;
            name.pop_back();
            (*table)[name] = PyUnicode_READ_CHAR(item.second.ptr(), 0);
        }
        return table;
    }();
    return *names;
}

struct Unit {
    char32_t c = 0;
    size_t end = 0;  // 0: none
};

// The HTML character reference at `i` ("&#43;", "&#x2F;", "&plus;", escaped again:
// "&amp;#43;", "&amp;amp;") and the character it stands for.
Unit reference_at(Text t, size_t i) {
    if (i >= t.size() || t[i] != '&') return {};
    size_t j = i + 1;
    bool amp = false;
    while (t.substr(j, 4) == U"amp;") {
        j += 4;
        amp = true;
    }
    if (j < t.size() && t[j] == '#') {
        size_t k = j + 1;
        const bool hex = k < t.size() && (t[k] == 'x' || t[k] == 'X');
        if (hex) ++k;
        const size_t from = k;
        unsigned long v = 0;
        while (k < t.size() && k - from < 8) {
            const int d = hex ? hex_value(t[k]) : (t[k] >= '0' && t[k] <= '9' ? static_cast<int>(t[k] - '0') : -1);
            if (d < 0) break;
            v = v * (hex ? 16 : 10) + static_cast<unsigned long>(d);
            ++k;
        }
        if (k > from && k < t.size() && t[k] == ';' && v > 0 && v <= 0x10FFFF) return {static_cast<char32_t>(v), k + 1};
    } else {
        size_t k = j;
        while (k < t.size() && k - j < 32 && t[k] < 0x80 && (ascii_letter(t[k]) || (t[k] >= '0' && t[k] <= '9'))) ++k;
        if (k > j && k < t.size() && t[k] == ';') {
            const auto& names = entity_names();
            auto found = names.find(std::u32string(t.substr(j, k - j)));
            if (found != names.end()) return {found->second, k + 1};
        }
    }
    if (amp) return {'&', j};
    return {};
}

// The character at `i` as the text's escapes read it: a byte percent-encoded (once or again:
// "%2541"), a JSON text's "\u0041" or "\x41", an HTML reference; a JSON "\n", "\t" a blank.
char32_t read_at(Text t, size_t i) {
    const char32_t c = t[i];
    if (c == '%') {
        for (size_t p = i + 1;; p += 2) {
            const long b = hex_at(t, p, 2);
            if (b < 0) return c;
            if (b != 0x25 || hex_at(t, p + 2, 2) < 0) return static_cast<char32_t>(b);
        }
    }
    if (c == '\\' && i + 1 < t.size()) {
        const char32_t d = t[i + 1];
        if (d == 'u' && hex_at(t, i + 2, 4) >= 0) return static_cast<char32_t>(hex_at(t, i + 2, 4));
        if (d == 'x' && hex_at(t, i + 2, 2) >= 0) return static_cast<char32_t>(hex_at(t, i + 2, 2));
        if (d == 'n' || d == 'r' || d == 't' || d == 'b' || d == 'f') return ' ';
        return c;
    }
    if (c == '&') {
        const Unit u = reference_at(t, i);
        if (u.end) return u.c;
    }
    return c;
}

// The character that ends at `i` (i > 0) as the text's escapes read it.
char32_t read_before(const Scan& scan, size_t i) {
    const Text t = scan.t;
    if (i >= 6 && t[i - 6] == '\\' && t[i - 5] == 'u' && hex_at(t, i - 4, 4) >= 0)
        return static_cast<char32_t>(hex_at(t, i - 4, 4));
    if (i >= 4 && t[i - 4] == '\\' && t[i - 3] == 'x' && hex_at(t, i - 2, 2) >= 0)
        return static_cast<char32_t>(hex_at(t, i - 2, 2));
    if (i >= 3 && hex_at(t, i - 2, 2) >= 0 && scan.encoded[i - 2]) return static_cast<char32_t>(hex_at(t, i - 2, 2));
    if (i >= 2 && t[i - 2] == '\\') {
        const char32_t d = t[i - 1];
        if (d == 'n' || d == 'r' || d == 't' || d == 'b' || d == 'f') return ' ';
    }
    if (t[i - 1] == ';')
        for (size_t k = i - 1; k-- > 0 && i - k <= 48;)
            if (t[k] == '&') {
                const Unit u = reference_at(t, k);
                if (u.end == i) return u.c;
                break;
            }
    return t[i - 1];
}

// ---- a secret in every form ----

// A secret as the mask looks for it. `before`, `after`: only where nothing that glues (an
// ASCII letter, a digit, "_", or an escape of one) stands right before, right after it.
struct SecretForm {
    std::u32string chars;
    std::vector<std::string> bytes;  // the UTF-8 of each character
    bool own_case = false;
    bool before = false, after = false;
};

// Whether a secret is matched only in the case it is written in (see kAnyCaseWord).
bool own_case_only(const std::u32string& secret) {
    if (static_cast<Py_ssize_t>(secret.size()) >= kAnyCaseWord) return false;
    for (char32_t c : secret)
        if (!ascii_letter(c)) return false;
    return true;
}

SecretForm form_of(py::handle secret, bool bounded) {
    SecretForm f;
    f.chars = u32_of(secret);
    f.own_case = own_case_only(f.chars);
    bounded = bounded && static_cast<Py_ssize_t>(f.chars.size()) < kAnywhere;
    f.before = bounded && word_char(f.chars.front());
    f.after = bounded && word_char(f.chars.back());
    for (char32_t c : f.chars) {
        std::string b;
        if (c < 0x80) {
            b += static_cast<char>(c);
        } else if (c < 0x800) {
            b += static_cast<char>(0xC0 | (c >> 6));
            b += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {  // (a lone surrogate as its three bytes)
            b += static_cast<char>(0xE0 | (c >> 12));
            b += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            b += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            b += static_cast<char>(0xF0 | (c >> 18));
            b += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            b += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            b += static_cast<char>(0x80 | (c & 0x3F));
        }
        f.bytes.push_back(std::move(b));
    }
    return f;
}

// Where a byte percent-encoded at `i` ends ("%2B", encoded again "%252B"); 0 for none.
size_t percent_byte(Text t, size_t i, unsigned char b) {
    if (i >= t.size() || t[i] != '%') return 0;
    size_t again = 0;  // the "25"s of the encodings after the first
    while (t.substr(i + 1 + 2 * again, 2) == U"25") ++again;
    for (size_t r = again + 1; r-- > 0;)
        if (hex_at(t, i + 1 + 2 * r, 2) == b) return i + 3 + 2 * r;
    return 0;
}

// Where a JSON text's escape of `c` at `i` ends ("\u002e", a pair of them past U+FFFF, with
// the backslashes of JSON inside JSON); 0 for none.
size_t json_escape(const Scan& scan, size_t i, char32_t c) {
    const Text t = scan.t;
    auto unit = [&](size_t at, long v) -> size_t {
        const size_t j = scan.slashes(at);
        if (j == at || j >= t.size() || t[j] != 'u' || hex_at(t, j + 1, 4) != v) return 0;
        return j + 5;
    };
    if (c <= 0xFFFF) return unit(i, static_cast<long>(c));
    const size_t high = unit(i, 0xD800 + ((c - 0x10000) >> 10));
    return high ? unit(high, 0xDC00 + ((c - 0x10000) & 0x3FF)) : 0;
}

// Where the `k`th character of a secret may end if it begins at `i`, the likeliest first:
// as itself (in any case but for a word masked only as written), percent-encoded (whole or
// in part, once or again), as a JSON text's escape, an HTML reference; "\" as any run of
// backslashes, "\"" and "/" after a JSON text's backslashes; "+" as a blank (a query's
// reading), a blank as "+".
// A "\" that stops inside a run of backslashes leaves the next character of the secret to
// begin at a backslash, and from any backslash of a run but its last the same ways lead on
// (more backslashes, a JSON escape, a "\"" or "/" after the run), the most from the
// first: so "\" ends at the run's end, before its last backslash, or after its first.
void char_ends(const Scan& scan, size_t i, const SecretForm& s, size_t k, std::vector<size_t>& out) {
    const Text t = scan.t;
    const char32_t c = s.chars[k], x = t[i];
    if (c != '\\' && (x == c || (!s.own_case && fold(x) == fold(c)))) out.push_back(i + 1);
    if (x == '%') {
        size_t p = i;
        for (unsigned char b : s.bytes[k])
            if (!(p = percent_byte(t, p, b))) break;
        if (p) out.push_back(p);
        if (c == '+' && (p = percent_byte(t, i, ' '))) out.push_back(p);
    }
    if (x == '\\') {
        const size_t j = scan.slashes(i);
        if (c == '\\') {
            out.push_back(j);
            if (j - 1 > i) out.push_back(j - 1);
            if (j - 2 > i) out.push_back(i + 1);
        }
        if ((c == '"' || c == '/') && j < t.size() && t[j] == c) out.push_back(j + 1);
        if (const size_t e = json_escape(scan, i, c)) out.push_back(e);
    }
    if (x == '&') {
        const Unit u = reference_at(t, i);
        if (u.end && (u.c == c || (!s.own_case && fold(u.c) == fold(c)))) out.push_back(u.end);
    }
    if ((c == '+' && x == ' ') || (c == ' ' && x == '+')) out.push_back(i + 1);
}

// The most blanks and line breaks looked at between two characters of a secret.
constexpr int kBetweenUnits = 64;

// Where the next character of a secret may begin after one that ends at `e`, the farthest
// first: after what a reply that broke the secret over lines puts between two of its
// characters (white space, a JSON text's "\n", "\r", "\t"; after a break a reply line's code).
void next_starts(Text t, size_t e, std::vector<size_t>& out) {
    const size_t first = out.size();
    out.push_back(e);
    size_t p = e;
    for (int units = 0; p < t.size() && units < kBetweenUnits; ++units) {
        if (blank(t[p])) p += 1;
        else if (t[p] == '\\' && p + 1 < t.size() && (t[p + 1] == 'n' || t[p + 1] == 'r' || t[p + 1] == 't')) p += 2;
        else break;
        out.push_back(p);
    }
    if (p > e && blank(t[p - 1]))
        if (const size_t code = reply_code(t, p)) out.push_back(p + code);
    std::reverse(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
}

// How many steps the search for one secret at one place may take: a text built to make it
// try ways beyond count is given up on rather than waited for, and the part it was
// checking is masked (a secret may stand there: it is never shown for want of time).
constexpr long kSteps = 4096;

// The most places times characters for which the places that lead to no secret are kept
// (a bit each, made at the first such place): beyond, each place's search is bounded by
// kSteps alone.
constexpr size_t kKeptBits = size_t{1} << 28;

// Reused between the searches of one mask (no allocation at each place).
struct Scratch {
    std::vector<std::vector<size_t>> starts;
    std::vector<size_t> at, from;
    std::vector<size_t> ends;
    // (k, p): the secret's characters from the kth on can be read from p in no way. Kept for
    // one secret over one text, whichever place its search began at: each such pair is
    // tried once, so the whole scan grows with the text times the secret's length.
    std::vector<uint64_t> dead;
    size_t width = 0, depth = 0;
    bool kept = false, live = false;
    void forget(size_t text, size_t chars) {
        width = text;
        depth = chars;
        kept = chars == 0 || text <= kKeptBits / chars;
        live = false;
    }
    bool is_dead(size_t k, size_t p) const {
        if (!live) return false;
        const size_t b = k * width + p;
        return (dead[b >> 6] >> (b & 63)) & 1;
    }
    void mark(size_t k, size_t p) {
        if (!kept || k == 0) return;
        if (!live) {
            dead.assign((width * depth + 63) / 64, 0);
            live = true;
        }
        const size_t b = k * width + p;
        dead[b >> 6] |= uint64_t{1} << (b & 63);
    }
};

// What the search at one place found: where the secret that begins there ends (kNone for
// none), or, when it gave up, the farthest place it had read to.
struct Found {
    size_t end = kNone;
};

// The search for the secret that begins at `i`. The first character is tried first, so that
// a place where it is not costs nothing more.
Found match_at(const Scan& scan, const SecretForm& s, size_t i, Scratch& w) {
    const Text t = scan.t;
    const size_t n = s.chars.size();
    if (i >= t.size()) return {};
    if (s.before && i > 0 && word_char(read_before(scan, i))) return {};
    w.ends.clear();
    char_ends(scan, i, s, 0, w.ends);
    if (w.ends.empty()) return {};
    if (w.starts.size() < n + 1) w.starts.resize(n + 1);
    if (w.at.size() < n + 1) w.at.resize(n + 1);
    if (w.from.size() < n + 1) w.from.resize(n + 1);
    auto ended = [&](size_t e) { return !(s.after && e < t.size() && word_char(read_at(t, e))); };
    if (n == 1) {
        for (size_t e : w.ends)
            if (ended(e)) return {e};
        return {};
    }
    size_t far = i + 1;
    w.starts[1].clear();
    for (size_t e : w.ends) {
        far = std::max(far, e);
        next_starts(t, e, w.starts[1]);
    }
    w.at[1] = 0;
    w.from[0] = i;
    size_t k = 1;
    long steps = kSteps;
    while (k > 0) {
        if (w.at[k] >= w.starts[k].size()) {
            w.mark(k - 1, w.from[k - 1]);
            --k;
            continue;
        }
        const size_t from = w.starts[k][w.at[k]++];
        if (from >= t.size() || w.is_dead(k, from)) continue;
        if (--steps < 0) return {std::max(far, from)};
        w.ends.clear();
        char_ends(scan, from, s, k, w.ends);
        for (size_t e : w.ends) far = std::max(far, e);
        if (k + 1 == n) {
            for (size_t e : w.ends)
                if (ended(e)) return {e};
            w.mark(k, from);
            continue;
        }
        if (w.ends.empty()) {
            w.mark(k, from);
            continue;
        }
        w.from[k] = from;
        w.starts[k + 1].clear();
        for (size_t e : w.ends) next_starts(t, e, w.starts[k + 1]);
        w.at[k + 1] = 0;
        ++k;
    }
    return {};
}

// Whether a secret's first character may be written with the text's character `x`.
struct FirstChars {
    bool ascii[128] = {};
    bool other = false;
    explicit FirstChars(const std::vector<SecretForm>& forms) {
        for (const char32_t c : {U'%', U'\\', U'&'}) ascii[c] = true;
        for (const SecretForm& f : forms) {
            const char32_t c = f.chars.front();
            if (c == '+') ascii[0x20] = true;
            if (c == ' ') ascii[0x2B] = true;
            if (c >= 0x80) {
                other = true;
                continue;
            }
            ascii[c] = true;
            if (ascii_letter(c)) ascii[c ^ 0x20] = true;
            if (c == 'k' || c == 's' || c == 'K' || c == 'S') other = true;  // (the Kelvin sign, the long s)
        }
    }
    bool may(char32_t x) const { return x < 128 ? ascii[x] : other; }
};

// `t` with every place where the secret stands masked ("***"), and every place where the
// search for it gave up; false when it stands nowhere.
bool mask_one(std::u32string& t, const SecretForm& s, Scratch& w) {
    const FirstChars first(std::vector<SecretForm>{s});
    const Text view(t);
    const Scan scan(view);
    w.forget(view.size(), s.chars.size());
    std::u32string out;
    size_t copied = 0;
    for (size_t i = 0; i < view.size();) {
        if (!first.may(view[i])) {
            ++i;
            continue;
        }
        const size_t end = match_at(scan, s, i, w).end;
        if (end == kNone || end <= i) {
            ++i;
            continue;
        }
        out.append(view.substr(copied, i - copied));
        out += U"***";
        copied = i = end;
    }
    if (copied == 0) return false;
    out.append(view.substr(copied));
    t = std::move(out);
    return true;
}

// Where the last secret that `t` holds anywhere ends (inside bytes, which are no words), a
// place whose search gave up counted as one; kNone when it holds none.
size_t last_secret_end(Text t, const std::vector<SecretForm>& forms, const FirstChars& first, Scratch& w) {
    size_t last = kNone;
    const Scan scan(t);
    for (const SecretForm& s : forms) {
        w.forget(t.size(), s.chars.size());
        for (size_t i = 0; i < t.size();) {
            const size_t end = first.may(t[i]) ? match_at(scan, s, i, w).end : kNone;
            if (end == kNone || end <= i) {
                ++i;
                continue;
            }
            last = last == kNone ? end : std::max(last, end);
            i = end;
        }
    }
    return last;
}

// ---- base64 ----

bool base64_char(char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '_' || c == '-';
}

// One character of a run of base64 at `i`, as a service's words may show it: itself, "+" and
// "/" percent-encoded (sent in a query), "/" with a JSON text's backslash; its length (0: none).
size_t base64_unit(Text t, size_t i) {
    if (i >= t.size()) return 0;
    if (base64_char(t[i])) return 1;
    if (t[i] == '%' && i + 2 < t.size() && t[i + 1] == '2' &&
        (t[i + 2] == 'B' || t[i + 2] == 'b' || t[i + 2] == 'F' || t[i + 2] == 'f'))
        return 3;
    if (t[i] == '\\' && i + 1 < t.size() && t[i + 1] == '/') return 2;
    return 0;
}

// Whether a run of base64 may begin at `i`: where nothing of base64 stands before it, or
// right after an escape ("Basic%20…", a JSON "\n").
bool base64_may_begin(Text t, size_t i) {
    if (i >= 3 && t[i - 3] == '%' && hex_value(t[i - 2]) >= 0 && hex_value(t[i - 1]) >= 0) return true;
    if (i >= 2 && t[i - 2] == '\\' && (t[i - 1] == 'n' || t[i - 1] == 'r' || t[i - 1] == 't')) return true;
    if (i > 0 && (base64_char(t[i - 1]) || t[i - 1] == '\\')) return false;
    return !(i > 0 && t[i - 1] == '%' && hex_at(t, i, 2) >= 0);
}

// Where the run of base64 that begins at `i` ends: wrapped over lines as mail and MIME wrap
// it (a line break, or a JSON text's "\n", and the next line's indent, or a mail server's
// next reply line and its code), its padding ("=", "%3D") after it.
size_t base64_run_end(Text t, size_t i) {
    size_t p = i;
    while (const size_t u = base64_unit(t, p)) p += u;
    for (;;) {
        size_t q = p;
        if (t.substr(q, 2) == U"\r\n") q += 2;
        else if (q < t.size() && (t[q] == '\r' || t[q] == '\n')) q += 1;
        else if (t.substr(q, 4) == U"\\r\\n") q += 4;
        else if (t.substr(q, 2) == U"\\n") q += 2;
        else break;
        while (q < t.size() && (t[q] == ' ' || t[q] == '\t')) ++q;
        const size_t code = reply_code(t, q);
        if (code && base64_unit(t, q + code)) q += code;
        if (!base64_unit(t, q)) break;
        while (const size_t u = base64_unit(t, q)) q += u;
        p = q;
    }
    for (int k = 0; k < 2; ++k) {
        if (p < t.size() && t[p] == '=') p += 1;
        else if (t.substr(p, 3) == U"%3D" || t.substr(p, 3) == U"%3d") p += 3;
        else break;
    }
    return p;
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' || c == '-' ? 62 : 63;
}

// The bytes of base64 characters (no padding; a last lone character left out), read as text
// with each byte that is no UTF-8 as a character of its own (U+DC80…).
void base64_text(std::string_view chars, std::u32string& out) {
    std::string bytes;
    unsigned acc = 0;
    int bits = 0;
    for (char c : chars) {
        acc = (acc << 6) | static_cast<unsigned>(base64_value(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    out.clear();
    for (size_t i = 0; i < bytes.size();) {
        const unsigned char b = static_cast<unsigned char>(bytes[i]);
        const size_t len = b < 0x80                 ? 1
                           : b >= 0xC2 && b < 0xE0 ? 2
                           : b >= 0xE0 && b < 0xF0 ? 3
                           : b >= 0xF0 && b < 0xF5 ? 4
                                                   : 0;
        char32_t v = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        bool whole = len > 0 && i + len <= bytes.size();
        for (size_t k = 1; whole && k < len; ++k) {
            const unsigned char n = static_cast<unsigned char>(bytes[i + k]);
            whole = (n & 0xC0) == 0x80;
            v = (v << 6) | (n & 0x3F);
        }
        if (len == 3 && (v < 0x800 || (v >= 0xD800 && v < 0xE000))) whole = false;  // (overlong, a half)
        if (len == 4 && (v < 0x10000 || v > 0x10FFFF)) whole = false;
        if (whole) {
            out += v;
            i += len;
        } else {
            out += static_cast<char32_t>(0xDC00 + b);
            ++i;
        }
    }
}

// The base64 characters of a run (its escapes undone, its line breaks and indents left
// out), each with its place in the run and the line of the run it is on; and the number
// of base64 characters on each line.
struct Base64Chars {
    std::string text;
    std::vector<Py_ssize_t> at, ends;  // where each begins and ends in the run
    std::vector<size_t> line_of;
    std::vector<size_t> line_length;
};

Base64Chars base64_chars(Text s) {
    Base64Chars out;
    out.line_length.push_back(0);
    auto hex = [&](size_t i, char hi, char lo) {
        return i + 2 < s.size() && s[i + 1] == static_cast<char32_t>(hi) &&
               (s[i + 2] == static_cast<char32_t>(lo) || s[i + 2] == static_cast<char32_t>(lo - 'A' + 'a'));
    };
    bool breaking = false;  // inside a line break and the next line's indent
    for (size_t i = 0; i < s.size();) {
        char c = static_cast<char>(s[i]);  // (ASCII: a run holds nothing else)
        size_t step = 1;
        if (c == '%' && (hex(i, '2', 'B') || hex(i, '2', 'F') || hex(i, '3', 'D'))) {
            c = s[i + 1] == '3' ? '=' : (s[i + 2] == 'B' || s[i + 2] == 'b') ? '+' : '/';
            step = 3;
        } else if (c == '\\' && i + 1 < s.size() && s[i + 1] == '/') {
            step = 2;
            c = '/';
        } else if (c == '\\' || c == '\r' || c == '\n' || c == ' ' || c == '\t') {
            // a line break (a JSON "\n" or "\r\n" too) and the indent after it
            if (!breaking) out.line_length.push_back(0);
            breaking = true;
            i += c == '\\' ? 2 : 1;
            continue;
        }
        if (breaking) {
            // a mail server's next reply line: its code
            if (const size_t code = reply_code(s, i)) {
                i += code;
                continue;
            }
        }
        breaking = false;
        out.text += c;
        out.at.push_back(static_cast<Py_ssize_t>(i));
        out.ends.push_back(static_cast<Py_ssize_t>(i + step));
        out.line_of.push_back(out.line_length.size() - 1);
        ++out.line_length.back();
        i += step;
    }
    return out;
}

// A run of base64 this short holds no secret (four bytes, the shortest, are six characters).
constexpr size_t kShortestRun = 6;

// The base64 of a run without its padding, in the standard alphabet.
std::string base64_plain(const Base64Chars& chars) {
    std::string b = chars.text;
    while (!b.empty() && b.back() == '=') b.pop_back();
    for (char& c : b) c = c == '-' ? '+' : c == '_' ? '/' : c;
    return b;
}

// Whether the bytes of a run may hold a secret, whichever of its first four characters
// they begin at (a first look, before the run is decoded and masked).
bool may_hold_secret(Text run, const std::vector<SecretForm>& forms, const FirstChars& first, Scratch& w,
                     std::u32string& decoded) {
    const std::string b = base64_plain(base64_chars(run));
    if (b.size() < kShortestRun) return false;
    for (size_t from = 0; from < 4 && from < b.size(); ++from) {
        base64_text(std::string_view(b).substr(from), decoded);
        if (last_secret_end(decoded, forms, first, w) != kNone) return true;
    }
    return false;
}

// Where the base64 of a run may begin, and whether what stands before it is a prefix of
// words glued to it that stays shown: at its start; after one of its first characters that
// may end such a prefix ("token_…", "/echo/…"); one to three characters in (a prefix that
// ends in none of them, masked with the run).
std::vector<std::pair<size_t, bool>> base64_starts(const std::string& text) {
    std::vector<std::pair<size_t, bool>> starts{{0, false}};
    for (size_t k = 0; k < text.size() && k < 32; ++k)
        if (text[k] == '_' || text[k] == '-' || text[k] == '/' || text[k] == '+') starts.emplace_back(k + 1, true);
    for (size_t k = 1; k <= 3; ++k) starts.emplace_back(k, false);
    return starts;
}

// The masked form of a run of base64 that holds a secret, and how many of its characters
// that form stands for (all of them when it holds none after all): the run masked from
// where its base64 begins to the end of the line the secret ends on, and on through the
// lines of the same wrapping.
std::pair<std::u32string, size_t> mask_run(Text run, const std::vector<SecretForm>& forms, const FirstChars& first,
                                           Scratch& w) {
    const Base64Chars chars = base64_chars(run);
    const std::string b = base64_plain(chars);
    std::u32string decoded;
    for (auto [from, prefix] : base64_starts(b)) {
        if (from >= b.size()) continue;
        base64_text(std::string_view(b).substr(from), decoded);
        const size_t end = last_secret_end(decoded, forms, first, w);
        if (end == kNone) continue;
        // the bytes the characters up to there stand for
        size_t bytes_end = 0;
        for (size_t k = 0; k < end; ++k) {
            const char32_t c = decoded[k];
            bytes_end += c < 0x80 || (c >= 0xDC80 && c < 0xDD00) ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        }
        const size_t last = std::min(b.size(), from + (bytes_end + 2) / 3 * 4) - 1;
        size_t line = chars.line_of[last];
        // and the lines of the same wrapping after it: each line as long as the longest so
        // far, the last no longer; after the first line only a line as long as it (a wrap,
        // not a word that begins the next line)
        const std::vector<size_t>& length = chars.line_length;
        size_t width = 0;
        for (size_t k = 0; k <= line; ++k) width = std::max(width, length[k]);
        while (line + 1 < length.size() && length[line] == width && length[line + 1] > 0 &&
               (line == 0 ? length[1] == width : length[line + 1] <= width))
            ++line;
        // the masked part ends with the last base64 character of that line
        size_t stop = run.size();
        for (size_t k = chars.at.size(); k-- > 0;)
            if (chars.line_of[k] == line) {
                stop = static_cast<size_t>(chars.ends[k]);
                break;
            }
        std::u32string shown = prefix ? std::u32string(run.substr(0, static_cast<size_t>(chars.at[from]))) : U"";
        return {shown + U"***", stop};
    }
    return {std::u32string(run), run.size()};
}

}  // namespace

py::str mask_secrets(py::handle text, const std::vector<py::object>& secrets) {
    py::str out = is_str(text) ? py::reinterpret_borrow<py::str>(text) : text_of(text);
    std::vector<py::object> masked;
    for (const py::object& s : secrets)
        if (s && is_str(s) && PyUnicode_GET_LENGTH(s.ptr()) >= kShortestSecret) masked.push_back(s);
    if (masked.empty() || PyUnicode_GET_LENGTH(out.ptr()) == 0) return out;
    std::stable_sort(masked.begin(), masked.end(), [](const py::object& a, const py::object& b) {
        return PyUnicode_GET_LENGTH(a.ptr()) > PyUnicode_GET_LENGTH(b.ptr());
    });
    std::vector<SecretForm> words, anywhere;
    for (const py::object& s : masked) {
        words.push_back(form_of(s, true));
        anywhere.push_back(form_of(s, false));
    }
    Scratch w;
    std::u32string t = u32_of(out);
    bool changed = false;
    // each secret where it stands, the longest first
    for (const SecretForm& s : words) changed = mask_one(t, s, w) || changed;

    // A secret inside base64 (a login's "user:password" a page of the request's headers
    // shows, an AUTH PLAIN a mail server echoes, wrapped or not).
    const FirstChars first(anywhere);
    std::u32string shown, decoded;
    const Text view(t);
    size_t copied = 0;
    for (size_t i = 0; i < view.size();) {
        if (!base64_unit(view, i) || !base64_may_begin(view, i)) {
            ++i;
            continue;
        }
        const size_t end = base64_run_end(view, i);
        const Text run = view.substr(i, end - i);
        if (!may_hold_secret(run, anywhere, first, w, decoded)) {
            i = end;
            continue;
        }
        auto [masked_run, used] = mask_run(run, anywhere, first, w);
        if (used == run.size() && masked_run == run) {
            i = end;
            continue;
        }
        shown.append(view.substr(copied, i - copied));
        shown += masked_run;
        copied = i = i + std::max<size_t>(used, 1);
    }
    if (copied > 0) {
        shown.append(view.substr(copied));
        return str_of(shown);
    }
    return changed ? str_of(t) : out;
}

void raise_text(PyObject* type, std::initializer_list<py::handle> parts) {
    py::str text = concat(parts);
    PyErr_SetObject(type, text.ptr());
    throw py::error_already_set();
}

py::str reason_text(const char* pattern, std::initializer_list<py::handle> values) {
    py::list parts;
    auto literal = [&](const char* from, const char* to) {
        if (to == from) return;
        PyObject* piece = PyUnicode_DecodeUTF8(from, to - from, "replace");
        if (!piece) throw py::error_already_set();
        parts.append(py::reinterpret_steal<py::object>(piece));
    };
    auto next = values.begin();
    const char* start = pattern;
    const char* p = pattern;
    for (; *p; ++p) {
        if (p[0] == '{' && p[1] == '}' && next != values.end()) {
            literal(start, p);
            parts.append(text_of(*next++));
            start = p + 2;
            ++p;
        }
    }
    literal(start, p);
    PyObject* joined = PyUnicode_Join(py::str("").ptr(), parts.ptr());
    if (!joined) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(joined);
}

void raise_reason(PyObject* type, const char* pattern, std::initializer_list<py::handle> values) {
    py::str text = reason_text(pattern, values);
    PyErr_SetObject(type, text.ptr());
    throw py::error_already_set();
}

void raise_from_text(py::error_already_set& cause, PyObject* type, py::handle text) {
    PyObject* err = PyObject_CallOneArg(type, text.ptr());
    if (!err) throw py::error_already_set();
    py::object value = cause.value();
    PyException_SetCause(err, value.inc_ref().ptr());  // steals
    PyException_SetContext(err, value.inc_ref().ptr());
    PyErr_SetObject(type, err);
    Py_DECREF(err);
    throw py::error_already_set();
}

py::str error_message(py::handle value) {
    py::str text = text_of(value);
    if (PyUnicode_GET_LENGTH(text.ptr()) == 0 && value) {
        PyObject* name = PyType_GetName(Py_TYPE(value.ptr()));
        if (!name) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(name);
    }
    return text;
}

void print_text(py::handle text) {
    py::object print = vcore::import("builtins").attr("print");
    try {
        print(text);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeEncodeError)) throw;
        py::object safe = py::reinterpret_borrow<py::object>(text).attr("encode")("utf-8", "backslashreplace");
        print(safe.attr("decode")("utf-8"));
    }
}

std::string html_safe_json_text(std::string_view json) {
    std::string out;
    out.reserve(json.size() + 16);
    for (size_t i = 0; i < json.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(json[i]);
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == 0xE2 && i + 2 < json.size() && static_cast<unsigned char>(json[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(json[i + 2]) == 0xA8 || static_cast<unsigned char>(json[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(json[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string html_safe_json(py::handle obj) {
    static py::object* dumps = nullptr;
    if (!dumps) dumps = new py::object(vcore::import("json").attr("dumps"));
    py::dict kw;
    kw["ensure_ascii"] = false;
    kw["default"] = vcore::import("builtins").attr("str");
    return html_safe_json_text(utf8((*dumps)(obj, **kw)));
}

namespace {

bool ieq_at(std::string_view s, size_t i, std::string_view word) {
    if (i + word.size() > s.size()) return false;
    for (size_t k = 0; k < word.size(); ++k) {
        char c = s[i + k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[k]) return false;
    }
    return true;
}

// One escaped character of a string literal, or 0 when it stays as it is.
const char* literal_escape(std::string_view s, size_t i, size_t& extra) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    extra = 0;
    if (c == '<') return "\\u003c";
    if (c == '>') return "\\u003e";
    if (c == '&') return "\\u0026";
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
        unsigned char d = static_cast<unsigned char>(s[i + 2]);
        if (d == 0xA8 || d == 0xA9) {
            extra = 2;
            return d == 0xA8 ? "\\u2028" : "\\u2029";
        }
    }
    return nullptr;
}

// Copies the body of an inline script starting at `i` into `out` with its literals made
// safe; returns the position of the "</script" that ends it (outside any literal), or
// the end of the page.
size_t safe_script_body(std::string_view s, size_t i, std::string& out) {
    enum { Code, Quote, Line, Block } state = Code;
    char quote = 0;
    while (i < s.size()) {
        char c = s[i];
        switch (state) {
            case Code:
                if (c == '<' && ieq_at(s, i, "</script")) return i;
                if (c == '"' || c == '\'' || c == '`') { state = Quote; quote = c; }
                else if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') state = Line;
                else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') { out += "/*"; i += 2; state = Block; continue; }
                out += c;
                ++i;
                break;
            case Quote: {
                if (c == '\\' && i + 1 < s.size()) {
                    size_t extra;
                    if (const char* e = literal_escape(s, i + 1, extra)) {
                        // an escaped <, > or & stands for itself: write its escape instead
                        out += e;
                        i += 2 + extra;
                    } else {
                        out += c;
                        out += s[i + 1];
                        i += 2;
                    }
                    break;
                }
                size_t extra;
                if (const char* e = literal_escape(s, i, extra)) {
                    out += e;
                    i += 1 + extra;
                    break;
                }
                if (c == quote || ((c == '\n' || c == '\r') && quote != '`')) state = Code;
                out += c;
                ++i;
                break;
            }
            case Line:
                if (c == '<' && ieq_at(s, i, "</script")) return i;
                if (c == '\n' || c == '\r') state = Code;
                out += c;
                ++i;
                break;
            case Block:
                if (c == '<' && ieq_at(s, i, "</script")) return i;
                if (c == '*' && i + 1 < s.size() && s[i + 1] == '/') { out += "*/"; i += 2; state = Code; continue; }
                out += c;
                ++i;
                break;
        }
    }
    return i;
}

}  // namespace

std::string html_safe_page_scripts(std::string_view html) {
    std::string out;
    out.reserve(html.size() + 64);
    size_t i = 0;
    while (i < html.size()) {
        size_t open = i;
        while (open < html.size() && !(html[open] == '<' && ieq_at(html, open, "<script") &&
                                       open + 7 < html.size() &&
                                       (html[open + 7] == '>' || html[open + 7] == ' ' || html[open + 7] == '\t' ||
                                        html[open + 7] == '\n' || html[open + 7] == '\r' || html[open + 7] == '/')))
            ++open;
        out.append(html.substr(i, open - i));
        if (open >= html.size()) break;
        size_t tag_end = html.find('>', open);
        if (tag_end == std::string_view::npos) {
            out.append(html.substr(open));
            break;
        }
        std::string_view tag = html.substr(open, tag_end + 1 - open);
        out.append(tag);
        bool external = false;
        for (size_t k = 7; k + 3 < tag.size(); ++k) {
            char before = tag[k - 1];
            if ((before == ' ' || before == '\t' || before == '\n' || before == '\r') && ieq_at(tag, k, "src") &&
                (tag[k + 3] == '=' || tag[k + 3] == ' '))
                external = true;
        }
        size_t body = tag_end + 1;
        if (external) {
            i = body;
            continue;
        }
        i = safe_script_body(html, body, out);
    }
    return out;
}

double fixed_round(double v, int digits) {
    if (!std::isfinite(v)) return v;
    char* s = PyOS_double_to_string(v, 'f', digits, 0, nullptr);
    if (!s) throw py::error_already_set();
    double back = PyOS_string_to_double(s, nullptr, nullptr);
    PyMem_Free(s);
    if (back == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return back;
}

std::string float_repr(double v) {
    char* s = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!s) throw py::error_already_set();
    std::string out(s);
    PyMem_Free(s);
    return out;
}

py::str ascii_forms(const py::str& text) {
    PyObject* o = text.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    std::u32string out;
    out.reserve(static_cast<size_t>(n));
    bool changed = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(o, i);
        Py_UCS4 plain = c >= 0xFF01 && c <= 0xFF5E ? c - 0xFEE0 : c == 0x3000 ? ' ' : c;
        changed = changed || plain != c;
        c = plain;
        out.push_back(static_cast<char32_t>(c));
    }
    if (!changed) return text;
    PyObject* r = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size()));
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

py::str address_forms(const py::str& text) {
    return py::str(ascii_forms(text).attr("replace")("\u3002", "."));
}

bool decimal_text(py::handle text, double& out) {
    if (!PyUnicode_Check(text.ptr())) return false;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    std::string ascii;
    ascii.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(text.ptr(), i);
        if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFEE0;  // full-width forms of ASCII
        if (c >= 0x80) return false;
        ascii += static_cast<char>(c);
    }
    // sign? (digits [. digits?] | . digits) ([eE] sign? digits)?, read in one pass: the
    // text may be as long as a cell or a settings file holds
    const char* p = ascii.data();
    const char* const end = p + ascii.size();
    auto digits = [&]() {
        const char* from = p;
        while (p != end && *p >= '0' && *p <= '9') ++p;
        return p != from;
    };
    if (p != end && (*p == '+' || *p == '-')) ++p;
    const bool whole = digits();
    bool fraction = false;
    if (p != end && *p == '.') {
        ++p;
        fraction = digits();
    }
    if (!whole && !fraction) return false;
    if (p != end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p != end && (*p == '+' || *p == '-')) ++p;
        if (!digits()) return false;
    }
    if (p != end) return false;
    // the runtime's own conversion: correctly rounded whatever the process's locale
    double v = PyOS_string_to_double(ascii.c_str(), nullptr, nullptr);
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (!std::isfinite(v)) return false;
    out = v;
    return true;
}

}  // namespace vcore
