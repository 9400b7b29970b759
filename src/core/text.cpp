#include "vcore/text.hpp"

#include "vcore/runtime.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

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

bool word_char(Py_UCS4 c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool ascii_letter(Py_UCS4 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether a secret is matched only in the case it is written in (see kAnyCaseWord).
bool own_case_only(py::handle secret) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(secret.ptr());
    if (n >= kAnyCaseWord) return false;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!ascii_letter(PyUnicode_READ_CHAR(secret.ptr(), i))) return false;
    return true;
}

// `count` hexadecimal digits of `v` as a pattern that takes them in either case.
void append_hex(std::string& out, unsigned v, int count) {
    static const char* digits = "0123456789ABCDEF";
    for (int shift = 4 * (count - 1); shift >= 0; shift -= 4) {
        const char d = digits[(v >> shift) & 0xF];
        if (d >= 'A') {
            out += '[';
            out += d;
            out += static_cast<char>(d - 'A' + 'a');
            out += ']';
        } else {
            out += d;
        }
    }
}

void append_hex_byte(std::string& out, unsigned char b) {
    out += '%';
    append_hex(out, b, 2);
}

// A character as a JSON text escapes it, "\u00e9" (a pair of them past U+FFFF), with the
// backslashes of JSON inside JSON.
void append_json_escape(std::string& out, Py_UCS4 c) {
    auto one = [&out](unsigned unit) {
        out += R"(\\+u)";
        append_hex(out, unit, 4);
    };
    if (c > 0xFFFF) {
        one(0xD800 + ((c - 0x10000) >> 10));
        one(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
        one(c);
    }
}

// The code a mail server's next reply line begins with ("535-5.7.8 …pa55SE" / "535 5.7.8
// CRETmail": the mail library keeps "5.7.8"), and its length at `i` in `s` (0: none).
#define VCORE_REPLY_CODE R"((?:[245][0-9][0-9][ -])?[245]\.[0-9]{1,3}\.[0-9]{1,3}[ \t]+)"

size_t reply_code(const std::string& s, size_t i) {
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

// What may stand between two characters of a secret that a reply broke over lines: white
// space, a JSON text's "\n", and after a break a reply line's code.
constexpr const char* kBetween = R"((?:\s|\\[nrt])*(?:(?<=\s))" VCORE_REPLY_CODE R"()?)";

// Whether a secret stands as itself is judged on the text as it reads once its escapes are
// undone: a character percent-encoded (once, or twice: "%2520"), a JSON text's "\n", "\t",
// "\u0026", a byte's "\x3d" is the character it stands for, not the letters and digits the
// escape is written with ("…%26token%3DAb12Cd34", "user%20pw12", "\nsk-ab_12"). kWordHex:
// the hexadecimal codes of the characters that glue (ASCII letters, digits and "_").
constexpr const char* kWordHex = "(?:3[0-9]|4[1-9A-Fa-f]|5[0-9Aa]|5[Ff]|6[1-9A-Fa-f]|7[0-9Aa])";

// Nothing that glues stands right before: no letter, digit or "_", or an escape of a
// character that does not glue.
std::string free_before() {
    const std::string w = kWordHex;
    return "(?:(?<![A-Za-z0-9_])"
           "|(?<=%[0-9A-Fa-f]{2})(?<!%" + w + ")"
           "|(?<=%25[0-9A-Fa-f]{2})(?<!%25" + w + ")"
           "|(?<=\\\\[nrtbf])"
           "|(?<=\\\\u[0-9A-Fa-f]{4})(?<!\\\\u00" + w + ")"
           "|(?<=\\\\x[0-9A-Fa-f]{2})(?<!\\\\x" + w + "))";
}

// Nothing that glues stands right after: no letter, digit or "_", nor an escape of one.
std::string free_after() {
    const std::string w = kWordHex;
    return "(?![A-Za-z0-9_]|%" + w + "|%25" + w + "|\\\\u00" + w + "|\\\\x" + w + ")";
}

// The pattern of a secret in every form a service's words may show it: each character
// as itself or percent-encoded (a form sent in an address, echoed whole or half decoded),
// "\" and "\"" and "/" with the backslashes of a JSON text before them (doubled again
// for JSON inside JSON), a character past ASCII also as such a text's "\u" escape; between
// two characters any white space or a JSON text's "\n", "\r", "\t" (a reply that broke
// the secret over two lines, read before or after its lines were joined). `bounded`: a
// short secret only where it stands as itself (the service's words); else wherever it is
// (inside the bytes of a run of base64, which are no words of a text).
py::str secret_pattern(py::handle secret, bool bounded) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(secret.ptr());
    py::object escape = import("re").attr("escape");
    py::list parts;
    auto ascii = [&parts](const std::string& s) { parts.append(py::str(s)); };
    const Py_UCS4 first = PyUnicode_READ_CHAR(secret.ptr(), 0), last = PyUnicode_READ_CHAR(secret.ptr(), n - 1);
    const bool own_case = own_case_only(secret);
    bounded = bounded && n < kAnywhere;
    if (own_case) ascii("(?-i:");
    if (bounded && word_char(first)) ascii(free_before());
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(secret.ptr(), i);
        if (i > 0) ascii(kBetween);
        py::object ch = py::reinterpret_steal<py::object>(PyUnicode_FromOrdinal(static_cast<int>(c)));
        if (!ch) throw py::error_already_set();
        std::string encoded;
        py::bytes raw = ch.attr("encode")("utf-8", "surrogatepass");
        for (unsigned char b : std::string(raw)) append_hex_byte(encoded, b);
        ascii("(?:");
        if (c == '\\') ascii(R"(\\+)");
        else if (c == '"' || c == '/') {
            ascii(R"(\\*)");
            parts.append(escape(ch));
        } else {
            parts.append(escape(ch));
        }
        ascii("|" + encoded);
        if (c < 0x20 || c >= 0x7F) {  // as a JSON text written in ASCII has it
            encoded.clear();
            append_json_escape(encoded, c);
            ascii("|" + encoded);
        }
        if (c == '+') ascii("|%20| ");  // a "+" that a query's reading made a blank
        if (c == ' ') ascii(R"(|\+)");  // a blank sent as "+" in a query
        ascii(")");
    }
    if (bounded && word_char(last)) ascii(free_after());
    if (own_case) ascii(")");
    return py::str("").attr("join")(parts);
}

// A run of base64 as a service's words may show one (a Basic login, an AUTH PLAIN echoed,
// in either alphabet): "+", "/" and "=" also percent-encoded (sent in a query) and "/" with
// a JSON text's backslash; wrapped over lines as mail and MIME wrap it (a line break, or a
// JSON text's "\n", and the next line's indent, or a mail server's next reply line and its
// code). It begins where nothing of base64 stands
// before it, or right after an escape ("Basic%20…", a JSON "\n").
constexpr const char* kBase64Run =
    R"((?:(?<=%[0-9A-Fa-f]{2})|(?<=\\[nrt])|(?<![A-Za-z0-9+/_\\-])(?!(?<=%)[0-9A-Fa-f]{2})))"
    R"((?:[A-Za-z0-9+/_-]|%2[BbFf]|\\/)+)"
    R"((?:(?:\r\n|\r|\n|\\r\\n|\\n)[ \t]*(?:)" VCORE_REPLY_CODE R"()?(?:[A-Za-z0-9+/_-]|%2[BbFf]|\\/)+)*)"
    R"((?:=|%3[Dd]){0,2})";

// The base64 characters of a run (its escapes undone, its line breaks and indents left
// out), each with its place in the run and the line of the run it is on; and the number
// of base64 characters on each line.
struct Base64Chars {
    std::string text;
    std::vector<Py_ssize_t> at, ends;  // where each begins and ends in the run
    std::vector<size_t> line_of;
    std::vector<size_t> line_length;
};

Base64Chars base64_chars(py::handle run) {
    const std::string s = utf8(run);  // (ASCII: the pattern takes nothing else)
    Base64Chars out;
    out.line_length.push_back(0);
    auto hex = [&](size_t i, char hi, char lo) {
        return i + 2 < s.size() && s[i + 1] == hi && (s[i + 2] == lo || s[i + 2] == lo - 'A' + 'a');
    };
    bool breaking = false;  // inside a line break and the next line's indent
    for (size_t i = 0; i < s.size();) {
        char c = s[i];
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
    py::object re = import("re");
    py::object flags = re.attr("IGNORECASE");
    const py::str stars("***");
    for (const py::object& s : masked) out = re.attr("compile")(secret_pattern(s, true), flags).attr("sub")(stars, out);

    // A secret inside base64 (a login's "user:password" a page of the request's headers
    // shows, an AUTH PLAIN a mail server echoes, wrapped or not): the run masked from where
    // its base64 begins to the end of the line the secret ends on, and on through the lines
    // of the same wrapping.
    // the secrets' patterns inside decoded bytes, and all of them as one (a first look), made when needed
    std::vector<py::object> anywhere;
    py::object any_secret;
    // where in `decoded` the last secret it holds ends; -1 when it holds none
    auto secret_end = [&](py::handle decoded) -> Py_ssize_t {
        if (anywhere.empty()) {
            py::list each;
            for (const py::object& s : masked) {
                each.append(secret_pattern(s, false));
                anywhere.push_back(re.attr("compile")(each[py::len(each) - 1], flags));
            }
            any_secret = re.attr("compile")(py::str("|").attr("join")(each), flags);
        }
        if (any_secret.attr("search")(decoded).is_none()) return -1;
        Py_ssize_t end = -1;
        for (const py::object& p : anywhere)
            for (py::handle found : p.attr("finditer")(decoded)) end = std::max(end, found.attr("end")().cast<Py_ssize_t>());
        return end;
    };
    py::object decode = import("binascii").attr("a2b_base64");
    py::object runs = re.attr("compile")(kBase64Run);
    // The masked form of the run at the start of `run` and how many of its characters that
    // form stands for (all of them when it holds no secret).
    auto mask_run = [&](const py::str& run) -> std::pair<py::str, Py_ssize_t> {
        const Py_ssize_t whole = PyUnicode_GET_LENGTH(run.ptr());
        Base64Chars chars = base64_chars(run);
        std::string b = chars.text;
        while (!b.empty() && b.back() == '=') b.pop_back();
        if (b.size() < 8) return {run, whole};
        for (char& c : b) c = c == '-' ? '+' : c == '_' ? '/' : c;
        for (auto [from, prefix] : base64_starts(b)) {
            if (from >= b.size()) continue;
            std::string quanta = b.substr(from);
            if (quanta.size() % 4 == 1) quanta.pop_back();
            quanta.append((4 - quanta.size() % 4) % 4, '=');
            py::object bytes;
            try {
                bytes = decode(py::bytes(quanta));
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;  // no base64 after all
                continue;
            }
            // (each byte that is no UTF-8 one character, so that a place in the text is a
            // place among the bytes)
            py::str decoded = bytes.attr("decode")("utf-8", "surrogateescape");
            const Py_ssize_t end = secret_end(decoded);
            if (end < 0) continue;
            PyObject* head = PyUnicode_Substring(decoded.ptr(), 0, end);
            if (!head) throw py::error_already_set();
            const Py_ssize_t bytes_end =
                py::len(py::reinterpret_steal<py::str>(head).attr("encode")("utf-8", "surrogateescape"));
            const size_t last = std::min(b.size(), from + (static_cast<size_t>(bytes_end) + 2) / 3 * 4) - 1;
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
            Py_ssize_t stop = whole;
            for (size_t k = chars.at.size(); k-- > 0;)
                if (chars.line_of[k] == line) {
                    stop = chars.ends[k];
                    break;
                }
            if (!prefix) return {stars, stop};
            PyObject* kept = PyUnicode_Substring(run.ptr(), 0, chars.at[from]);
            if (!kept) throw py::error_already_set();
            return {concat({py::reinterpret_steal<py::str>(kept), stars}), stop};
        }
        return {run, whole};
    };
    py::list parts;
    Py_ssize_t pos = 0;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(out.ptr());
    while (pos < n) {
        py::object m = runs.attr("search")(out, pos);
        if (m.is_none()) break;
        const Py_ssize_t start = m.attr("start")().cast<Py_ssize_t>(), end = m.attr("end")().cast<Py_ssize_t>();
        if (end == start) break;  // (the pattern takes a character at least)
        auto [shown, used] = mask_run(py::str(m.attr("group")(0)));
        PyObject* before = PyUnicode_Substring(out.ptr(), pos, start);
        if (!before) throw py::error_already_set();
        parts.append(py::reinterpret_steal<py::str>(before));
        parts.append(shown);
        pos = start + std::max<Py_ssize_t>(used, 1);
    }
    if (PyList_GET_SIZE(parts.ptr()) == 0) return out;
    PyObject* rest = PyUnicode_Substring(out.ptr(), pos, n);
    if (!rest) throw py::error_already_set();
    parts.append(py::reinterpret_steal<py::str>(rest));
    return py::str("").attr("join")(parts);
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
