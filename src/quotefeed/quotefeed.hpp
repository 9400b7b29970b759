// vantorpy.quotefeed: the real-time quote client.
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "vcore/vcore.hpp"

namespace quotefeed {
namespace py = pybind11;

inline constexpr const char* kModule = "vantorpy.quotefeed";
inline constexpr const char* kClass = "SinaQuote";

// An instance field written with the class's private prefix: "_SinaQuote__<name>".
py::object field(py::handle self, const char* name);
void set_field(py::handle self, const char* name, py::handle value);
bool is_none_field(py::handle self, const char* name);

// The host log: info, error, debug; debug_enabled() says whether debug lines are kept.
void log_info(const std::string& text);
void log_error(const std::string& text);
bool debug_enabled();
// str(exc) of the error being handled (the runtime's text of the exception value).
std::string error_text(const py::error_already_set& e);

// Raises ValueError unless `symbol` is a text fit for the subscription address.
void check_symbol(py::handle symbol);

// The path and query that come before the symbol list on the quote service.
inline constexpr const char* kServicePath = "/wskt?list=";

// The address the symbol list is appended to, for the service address `uri` (SinaQuote.URI):
// an address without a path (nothing, or only "/", after the host, and no query) names the
// service, and gets kServicePath; any other is kept as it is. TypeError (in Chinese) for
// a value that is no text.
py::object subscription_prefix(py::handle uri);
// Why the subscription address `address` cannot be used as it is written (a scheme other
// than ws or wss, no host, a port that is no number in range, unpaired brackets, a
// fragment, a user without a password, a login whose password holds "/", "?" or "#", a
// host name that is no domain name): one Chinese sentence naming the address (masked) and
// the setting to change; None when it names none of these.
py::object address_problem(py::handle address);

// Why the client `client` has given no price of `symbol` yet: one Chinese sentence (its
// rows could not be read, a halted stock's among them; the last attempt to connect
// failed; the connection is open and nothing came for it), or None.
py::object waiting_reason(py::handle client, py::handle symbol);

// A client whose symbols make too long an address asks for them over several
// connections: its own, and further ones it opens (each a client of the class whose
// `owner` is the client). owner_of gives the client whose table, cache and service a
// connection serves (the client itself for its own); links_of the further connections.
py::object owner_of(py::handle self);
// The connection that asks for `symbol`: one of the client's further connections, else
// the client's own.
py::object link_of(py::handle client, py::handle symbol);
// A future done once the frame whose rows the connection of `symbol` is handing to the
// subscribers has been handed on in full (done at once when none is): a subscriber that
// keeps the last value a frame carries waits for it after a value comes. Awaited, it
// wakes its waiter before the rows of a next frame reach anyone.
py::object frame_handled(py::handle client, py::handle symbol);
py::list links_of(py::handle client);
// Where a new symbol goes while `client` is connected: the connection to open again for
// it (its address has room for the symbol), or None when a connection being opened, or a
// new one, asks for it.
py::object place_symbol(py::handle client, py::handle symbol);

// Members of the class: connection lifecycle, and rows and subscriptions.
std::vector<std::pair<std::string, py::object>> connection_members();
std::vector<std::pair<std::string, py::object>> subscription_members();

// The records of a frame (rows that fail to parse are logged and skipped).
py::list parse_frame(py::handle msg);

}  // namespace quotefeed
