// vantorpy.quotefeed: loading binds asyncio, random, websockets and the host module, sets
// the service settings and defines SinaQuote (and the demonstration coroutine main). It
// creates no client, opens no connection and starts no task.
#include <pybind11/pybind11.h>

#include "quotefeed.hpp"

namespace py = pybind11;
using namespace vcore;

namespace quotefeed {
namespace {

// The demonstration: four indices subscribed, two of them dropped after ten seconds.
AsyncGen demo() {
    py::object client = global(kClass)();
    py::object print = vcore::import("builtins").attr("print");
    py::object callback = make_function(
        [] {
            FuncSpec s = function_spec("callback", {arg("symbol"), arg("field"), arg("value"), arg("timestamp")});
            s.qualname = "main.<locals>.callback";
            s.kind = Kind::Coroutine;
            return s;
        }(),
        [print](Args& a) -> py::object {
            py::tuple t = py::make_tuple(a[0], a[1], a[2], a[3]);
            print(t);
            return coroutine([]() -> AsyncGen { co_yield py::none(); }());
        },
        kModule);
    for (const char* s : {"sh000001", "sz399001", "sz399006", "bj899050"})
        co_await await(client.attr("subscribe")(s, "lastPrice", callback));
    co_await vcore::sleep(10);
    for (const char* s : {"sh000001", "sz399001"})
        co_await await(client.attr("unsubscribe")(s, "lastPrice", callback));
    print("DONE!");
    co_yield py::none();
}

// The class attribute URI: read (from the class or an instance) it is the module setting
// QUOTE_SERVICE followed by the path and query before the symbol list, as the setting
// stands at that moment. Assigning URI on the class or an instance overrides it.
py::object service_address() {
    const std::string module = kModule;
    FuncSpec get = method_spec("ServiceAddress", "__get__", {arg("instance"), arg("owner", py::none())});
    ClassSpec cs;
    cs.name = "ServiceAddress";
    cs.doc = "The quote service's address prefix, from the module setting QUOTE_SERVICE.";
    cs.members.push_back({"__get__", method(get, [](Args&) -> py::object {
                              py::object service = global("QUOTE_SERVICE");
                              if (!PyUnicode_Check(service.ptr())) {
                                  py::object text = py::str("模块设置 QUOTE_SERVICE 应为行情服务的 web-socket 地址文本，而不是 ") +
                                                    py::repr(service);
                                  PyErr_SetObject(PyExc_TypeError, text.ptr());
                                  throw py::error_already_set();
                              }
                              return service.attr("rstrip")("/") + py::str(kServicePath);
                          }, module)});
    return make_class(cs, module)();
}

}  // namespace
}  // namespace quotefeed

PYBIND11_MODULE(quotefeed, m) {
    using namespace quotefeed;
    set_this_module(m);
    import_into(m, "asyncio");
    import_into(m, "random");
    import_into(m, "websockets");
    import_name_into(m, "websockets", "exceptions", "_ws_exceptions");
    import_into(m, "xloil", "xlo");

    // The quote service and the web address sent as Origin: settings of this module.
    m.attr("QUOTE_SERVICE") = "wss://quotes.example.com";
    m.attr("QUOTE_ORIGIN") = "https://finance.example.com";
    // The longest subscription address one connection asks for: more symbols than fit
    // are asked for over further connections (services refuse long addresses).
    m.attr("MAX_ADDRESS") = 2000;

    ClassSpec cs;
    cs.name = kClass;
    cs.has_doc = false;
    cs.members.push_back({"URI", service_address()});
    for (auto& kv : connection_members()) cs.members.push_back(std::move(kv));
    for (auto& kv : subscription_members()) cs.members.push_back(std::move(kv));
    m.attr(kClass) = make_class(cs, kModule);

    FuncSpec parse = function_spec("parse_frame", {arg("msg")},
                                   "The quote records of one frame, as the client parses them.");
    def(m, parse, [](Args& a) -> py::object { return parse_frame(a[0]); });

    FuncSpec prefix = function_spec("subscription_prefix", {arg("uri")},
                                    "The address the client appends the symbol list to, for the service address uri:\n"
                                    "an address without a path (ws://host:port) gets \"/wskt?list=\"; an address with\n"
                                    "a path or a query is kept as it is.");
    def(m, prefix, [](Args& a) -> py::object { return subscription_prefix(a[0]); });
    FuncSpec waiting = function_spec("waiting_reason", {arg("client"), arg("symbol")},
                                     "Why the quote client has given no price of symbol yet, in one Chinese sentence\n"
                                     "(its rows could not be read, a halted stock's among them; the last attempt to\n"
                                     "connect failed; the connection is open and nothing came for it), or None.");
    def(m, waiting, [](Args& a) -> py::object { return waiting_reason(a[0], a[1]); });
    FuncSpec handled = function_spec("frame_handled", {arg("client"), arg("symbol")},
                                     "A future done once the frame whose rows the quote client is handing to the\n"
                                     "subscribers of symbol has been handed on in full (done at once when none is):\n"
                                     "a subscriber that keeps the last value a frame carries awaits it after a value\n"
                                     "comes.");
    def(m, handled, [](Args& a) -> py::object { return frame_handled(a[0], a[1]); });
    FuncSpec problem = function_spec("_address_problem", {arg("address")});
    def(m, problem, [](Args& a) -> py::object { return address_problem(a[0]); });

    FuncSpec main = function_spec("main");
    main.kind = Kind::Coroutine;
    def(m, main, [](Args&) -> py::object { return coroutine(demo()); });
}
