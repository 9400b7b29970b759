// Text helpers: UTF-8 <-> Python str, HTML-safe JSON.
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

namespace vcore {
namespace py = pybind11;

// Python str from UTF-8 bytes (invalid bytes replaced).
py::str str(std::string_view utf8);
// UTF-8 of a Python object: a str as is, anything else through str(). Always valid
// UTF-8: a lone surrogate is written as its escape ("\\ud800").
std::string utf8(py::handle obj);

// The exact UTF-8 of a text that must not change on its way (a pass phrase, a host
// name, a path to send): a lone surrogate, which has no UTF-8, raises ValueError with a
// sentence naming `what` ("参数 user_privkey") and the character's position, never the
// encoder's UnicodeEncodeError or a binding-layer message. `text` must be a str.
std::string utf8_exact(py::handle text, const char* what);
// The same as a bytes object (text.encode("utf-8") with that error).
py::bytes utf8_bytes(py::handle text, const char* what);
// `text` (a str) with each half of a UTF-16 pair that stands without its other one (a cell
// can hold one: "_xD83D_" in the file) as U+FFFD, as a text received is read; the same
// object when it holds none. For a text sent on whose every character need not stay.
py::str whole_characters(py::handle text);
// ValueError for a text that holds a lone surrogate (see utf8_exact); never returns.
[[noreturn]] void raise_unencodable(py::handle text, const char* what);
// The file system's bytes of a path text (os.fsencode): a name read from the file system
// or the environment gives back the very bytes it came from, whatever they are; a lone
// surrogate that stands for no byte raises ValueError naming `what` ("参数 download_path")
// and the character's position, never the encoder's UnicodeEncodeError.
py::bytes fs_path_bytes(py::handle text, const char* what);

// Texts of a caller's values kept as the runtime's texts (never through a C++ string,
// so any code point survives):
// str(v), or repr(v) when str() fails, or "<TypeName object>"; never raises.
py::str text_of(py::handle v);
// The texts of `parts` joined; a part that is not a text goes through text_of.
py::str concat(std::initializer_list<py::handle> parts);
// Raise `type` with the joined parts as its message (never returns).
[[noreturn]] void raise_text(PyObject* type, std::initializer_list<py::handle> parts);
// `pattern` (UTF-8, so fixed Chinese wording may stand in it) with each "{}" replaced by
// the text of the next value (text_of: a str as it is, any other value by str()); the
// values never pass through a C++ string, so any code point survives.
py::str reason_text(const char* pattern, std::initializer_list<py::handle> values);
// Raise `type` with that text (never returns).
[[noreturn]] void raise_reason(PyObject* type, const char* pattern, std::initializer_list<py::handle> values);
// Raise `type` with `text`, from the exception `cause` (raise ... from cause).
[[noreturn]] void raise_from_text(py::error_already_set& cause, PyObject* type, py::handle text);
// `text` (text_of for a value that is no text) with every occurrence of each of `secrets`
// (a key or a password from the settings) replaced by "***", the longest first: a service
// that repeats a secret in its words (an error that quotes the key it refused, a proxy's
// page that shows the request's headers, a mail server's answer to a login) never has it
// shown or logged. A secret is found in every form a service may have it in: broken over
// lines or blanks (a reply wrapped), percent-encoded (whole or in part, once or again:
// "%252B"), with a JSON text's backslashes before its "\\" and "\"", any of its characters
// as a JSON text's "\u002e" or an HTML reference ("&#43;", "&#x2F;", "&amp;"), and in any
// case; inside a run of base64 (a Basic
// login, an AUTH PLAIN echoed), also one wrapped over lines as mail wraps it, with its "+",
// "/" and "=" percent-encoded, or glued to a prefix ("token_…"): the run is masked from
// where its base64 begins. A secret shorter than 16 characters is masked only where it
// stands as a word of its own (no ASCII letter, digit or "_" glued to it, judged on the
// text as its escapes read: "%3D", "%20", a JSON "\n", "&#61;" are the characters they stand for),
// so that a short password ("test", "mail") does not blot out the service's own words
// ("latest", "email"); one that may be such a word (under 6 characters, ASCII letters
// alone) only in the case it is written in ("Test", "NULL" stay). Inside base64, whose
// bytes are no words, it is masked wherever it stands.
// A secret that is no text, or shorter than kShortestSecret characters, is left alone.
// The time it takes grows with the text's length alone (each place of the text is looked
// at a bounded number of times).
// Mask what a service or a program said before it goes into the add-in's own sentence,
// never the sentence: a secret may be one of the add-in's words ("config", "LLM_KEY").
constexpr Py_ssize_t kShortestSecret = 4;
py::str mask_secrets(py::handle text, const std::vector<py::object>& secrets);
// The message of an exception as str() gives it, or the type's name when it is empty.
py::str error_message(py::handle value);
// print(text); a text the console cannot encode is printed with escapes instead of failing.
void print_text(py::handle text);
// True when obj is a Python str.
inline bool is_str(py::handle obj) { return PyUnicode_Check(obj.ptr()); }
// True when obj is a str that shows nothing: no characters at all, or only white space
// (blanks, tabs, line breaks, the full-width blank U+3000: what str.isspace() calls space)
// and format characters (category Cf: zero-width space U+200B, U+FEFF, word joiner U+2060,
// direction marks). A value that is no str is never blank. Typed input that is blank
// counts as empty input.
bool blank_text(py::handle obj);

// json.dumps(obj, ensure_ascii=False) with <, >, &, U+2028 and U+2029 escaped, so the
// text can stand inside a <script> element without ending it.
std::string html_safe_json(py::handle obj);
// Escape an already produced JSON text the same way.
std::string html_safe_json_text(std::string_view json);

// A whole HTML page whose inline <script> elements are made HTML-safe: inside the string
// literals of each script ('…', "…", `…`), <, >, &, U+2028 and U+2029 become \u escapes;
// code outside literals is kept. A literal holding "</script>" (a cell text placed
// into a chart's options by a library that does not escape it) no longer ends its
// element early. Scripts with a src attribute, and everything outside scripts, are kept.
std::string html_safe_page_scripts(std::string_view html);

// float("%.<digits>f" % v): v with at most `digits` decimals, by the runtime's correctly
// rounded formatting (half to even on the stored value); NaN and infinities stay.
double fixed_round(double v, int digits);

// repr()/str() of a float exactly as the runtime prints it.
std::string float_repr(double v);

// `text` with the full-width forms of ASCII that a Chinese input method types (U+FF01 to
// U+FF5E: ：＄Ａ１) and its full-width blank U+3000 as their ASCII forms; the rest kept.
py::str ascii_forms(const py::str& text);
// An address (a web address, a host, a mail address) as typed with a Chinese input method,
// read as its ASCII form: ascii_forms, and its full stop 。 as "." (as a host name reads it).
py::str address_forms(const py::str& text);

// A number typed as text: a finite decimal number in ASCII or full-width characters
// ("116.4", "-3.5", "1e2", "１２０．５"); nothing else (no "3_0", no other digits, no
// spaces). False, `out` untouched, for any other text or a value that is no text.
bool decimal_text(py::handle text, double& out);

}  // namespace vcore
