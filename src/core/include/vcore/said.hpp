// What a service said, as a reason quotes it: its words on one line, cut to a sensible
// length, a page by the words it shows, the secrets masked; the wait it asked for; and a
// web address as a reason may show it, its login and the secrets of its query masked.
#pragma once
#include <pybind11/pybind11.h>

#include <array>
#include <initializer_list>
#include <vector>

namespace vcore {
namespace py = pybind11;

using Secrets = std::vector<py::object>;

// A text on one line (its runs of white space made one blank), `secrets` masked
// (mask_secrets), cut to `limit` characters (an ellipsis marks the cut). Masked before the
// cut, so that no part of a secret the cut would split is left. A control character (a
// terminal's colour code, a bell, NUL) is shown as its escape ("\x1b"), never sent to a
// terminal or a cell as it is; a lone half of a UTF-16 pair as U+FFFD.
py::str one_line(py::handle text, Py_ssize_t limit, const Secrets& secrets = {});
// Whether a text a service sent is a page of markup (a proxy's or a web server's error
// page) rather than words: it starts with "<".
bool markup(py::handle text);
// The words a page shows (its body's text without scripts and styles; else its title),
// whole; empty when it shows none or cannot be read.
py::str all_page_words(py::handle page);
// Those words on one line, the secrets masked, cut to `limit` characters.
py::str page_words(py::handle page, Py_ssize_t limit, const Secrets& secrets);
// A text a service sent, as a reason quotes it: on one line, a page by its words ("一个没有
// 文字的网页" for one that shows none), the secrets masked.
py::str quoted_words(py::handle text, Py_ssize_t limit, const Secrets& secrets);
// The message of an error body read as JSON (a dict or a list): the first text among its
// usual fields ("message", "error_description", "errmsg", "msg", "error_msg", "status_msg",
// "Message", "detail", "error" …),
// looked for in the body, in its "error" (or "Error", "base_resp") record and in the first
// of its "errors" (a
// "detail" list of {"loc", "msg"} too); None when it holds none.
py::object json_message(py::handle value);
// The words of the body of a refusal by HTTP status (bytes or a text; `content_type` the
// answer's Content-Type, or None), as a reason quotes them: of a JSON body the message it
// holds ("message", "error" as a text or as {"message": …}, "error_description", "detail",
// "msg"), else the whole JSON on one line; of a page the words it shows; else the text;
// an empty text for an empty body (or one that shows nothing). Bytes are read in the
// charset the type names, else in the one a page's <meta> names, else as UTF-8 or, when
// they are not UTF-8 but GB18030 (a Chinese page sent without its charset), as that
// (bytes that are neither, replaced).
py::str body_words(py::handle body, py::handle content_type, Py_ssize_t limit, const Secrets& secrets);

// How long a wait is, as a reason says it: "100 秒", "10 分钟" (both rounded up), "2 小时",
// "3 天" (rounded).
py::str wait_words(double seconds);
// The wait an answer's headers ask for before the next request, in seconds: retry-after-ms,
// or Retry-After as seconds or as an HTTP date; -1 when they ask for none (or for a moment
// already past). `headers` is any mapping with get() whose keys are looked up without
// regard to case (the HTTP libraries' header maps); None gives -1.
double retry_after(py::handle headers);

// ---- web addresses as a reason shows them ----

// The address split at its "://" (lead, "://", rest; an address without it: "", "", the
// whole). `url` must be a text.
std::array<py::str, 3> address_parts(py::handle url);
// Where the login written into an address ends (the position of its "@" in `rest`, the
// address after its "://"), or -1 when it holds none. The standard reading ends the host
// part at the first "/", "?" or "#" and takes the login to its last "@" before that. A
// password may hold "/", "?", "#" and "@" too, and the standard reading would take what
// follows such a character for the path, showing the password's beginning as the host
// ("alice:pa55/SECRETword@host/v1" read as the host "alice" with the port "pa55"). So once
// a password begins (a ":" before the first "@", within the host part), the login runs to
// the last "@" of the address: nothing of it is ever shown.
//
// `web` says how an "@" that lies only after the host part is read. For the address of a
// service (web false) it belongs to the path when what stands before the path is a host
// and port a service is reached at ("http://127.0.0.1:8000/v1/@x": a dotted name, an IPv4
// or bracketed IPv6 address, localhost; a port of digits), and ends a login otherwise
// ("tok/secret@host/v1", "alice:pa55/secret@host/v1"). For the address of any web page or file (web true), whose path
// may hold one ("https://registry.example/@types/node/-/node-20.tgz"), it ends a login
// only when a password plainly began before the path (a ":" followed by more than a
// port's digits).
Py_ssize_t login_end(py::handle rest, bool web = false);
// Whether the login written into an address (`rest`, after its "://") runs past where the
// standard reading ends its host part: a password holding "/", "?", "#" or "\\". A client
// that reads the address so takes the password's beginning for the host and port
// ("alice:pa55/SECRET@host" as the host "alice" with the port "pa55") and sends the rest as
// the path; such an address is refused, shown masked, before it is used.
bool login_past_host(py::handle rest, bool web = false);
// `text` from the character `from` to its end.
py::str tail_of(py::handle text, Py_ssize_t from);
// Whether a query parameter's name names a secret: a token, a key, a signature, a password,
// a credential (token, access_token, key, api_key, sig, signature, X-Amz-Signature,
// X-Amz-Credential, security-token, password, auth, sign, ticket …).
bool secret_parameter(py::handle name);
// `web` as login_end reads it, for the functions below that take it.
// The address with its login ("***@host") and the values of its secret query and fragment
// parameters ("?token=***") and of its path's segments (";jsessionid=***") masked; the rest
// as written. A value that is no text is shown by its text. A reason, a console line, a log
// line or a copy's note shows an address only so.
py::str masked_address(py::handle url, bool web = false);
// The same for the address of a service whose users write their own token, password,
// licence or session into its query under names of its own (the quote service: "pass=",
// "pw=", "license=", "sid=", "code=", ";token=", a bare "?<token>"): its login and every
// value of its query (a bare one too), of its fragment's "name=value" and of its path's
// ";name=value" parameters is masked but those of the names in `open`, known to be
// harmless ("list": the symbols asked for). Read as a service's address (login_end with
// `web` false).
py::str masked_service_address(py::handle url, std::initializer_list<const char*> open);
// The address as a reason names it: masked, quoted (blanks around it show), cut when long.
py::object shown_address(py::handle url, bool web = false);
// The secrets an address holds, in each form a service's words may repeat them (as
// written and percent-decoded): its login (whole, the user name, the password) and the
// values of its secret parameters; for mask_secrets over what a service or a program
// said about the address.
Secrets address_secrets(py::handle url, bool web = false);
// The secrets of a service's address as masked_service_address reads it: its login and every
// value but those of the names in `open`.
Secrets service_address_secrets(py::handle url, std::initializer_list<const char*> open);

// A text that may hold web addresses (a formula's text): every address in it (from its
// "scheme://" to the next quote or white space) masked as masked_address (web) masks it,
// and every other secret parameter written as in a query ("?token=…", "&key=…") masked.
py::str masked_addresses(py::handle text);

}  // namespace vcore
