// Test-only module exercising the shared C++ layer.
#include <pybind11/pybind11.h>

#include <chrono>
#include <thread>

#include "vcore/vcore.hpp"

namespace py = pybind11;
using namespace vcore;

namespace {

// Records into a Python list when it is destroyed: shows that the frame unwound.
struct Tracer {
    py::list log;
    std::string name;
    // The Tracer appends "open name" when built and "close name" when destroyed, so the log shows
    // whether the coroutine frame's locals were destroyed, on normal end, on error or on close.
    Tracer(py::list l, std::string n) : log(std::move(l)), name(std::move(n)) { log.append("open " + name); }
    ~Tracer() { log.append("close " + name); }
};

AsyncGen toy(py::list log, int n, double pause, bool fail) {
    Tracer t(log, "toy");
    for (int i = 0; i < n; ++i) {
        // The generator yields 0 to n-1. A non-None value sent in with asend arrives as the result
        // of co_yield and is logged, for example "sent 7".
        py::object sent = co_yield py::int_(i);
        if (!sent.is_none()) log.append(py::str("sent {}").format(sent));
        co_await sleep(pause);
    }
    // The lambda runs on a worker thread and gives up the GIL while it sleeps, so the event loop
    // can run in the meantime; its result is awaited and then yielded.
    py::object r = co_await to_thread([]() -> py::object {
        {
            py::gil_scoped_release nogil;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return py::str("from worker");
    });
    co_yield r;
    // With fail set, the error is raised only after "from worker" has been yielded, so a test sees
    // earlier values before the failure.
    if (fail) throw std::runtime_error("toy failed");
    try {
        co_await sleep(pause);
    } catch (py::error_already_set& e) {
        log.append("caught " + std::string(py::str(e.type().attr("__name__"))));
        throw;
    }
    co_yield py::str("end");
}

AsyncGen await_any(py::object awaitable) {
    py::object r = co_await await(awaitable);
    co_yield r;
}

// Worker-thread calls whose closures hold Python objects.
AsyncGen thread_calls(py::object fn, int n) {
    for (int i = 0; i < n; ++i) {
        py::object arg = py::int_(i);
        // The lambda copies fn and the index object into its closure. Calls run one at a time, and
        // each result is yielded before the next call starts.
        py::object r = co_await to_thread([fn, arg]() -> py::object { return fn(arg); });
        co_yield r;
    }
}

// A tool coroutine that holds a file while it works: the file is closed when the frame
// is destroyed. Returns the file object (closed by then) as its result, or fails.
struct ClosesFile {
    py::object file;
    // Destructors must not throw, because a throw during stack unwinding ends the process; a
    // Python error from close() is therefore dropped.
    ~ClosesFile() {
        try {
            file.attr("close")();
        } catch (py::error_already_set&) {
        }
    }
};

AsyncGen hold_file(py::object path, double pause, bool fail) {
    // The file is opened for writing, which empties it. The ClosesFile holder closes it whenever
    // the frame is destroyed, including on failure or cancellation during the pause.
    ClosesFile held{py::module_::import("builtins").attr("open")(path, "w")};
    co_await sleep(pause);
    held.file.attr("write")("done");
    // The flush puts "done" in the file before a possible failure, so a test can read the content
    // even when the coroutine raises.
    held.file.attr("flush")();
    if (fail) throw std::runtime_error("hold_file failed");
    co_yield held.file;
}

// Calls back into Python from inside the frame, then yields what the call gave.
AsyncGen call_back(py::object fn, py::list log) {
    Tracer t(log, "frame");
    // fn is called synchronously inside the running frame, after "open frame" is logged. The same
    // body is exposed both as a coroutine and as an async generator.
    py::object r = fn();
    co_yield r;
}

}  // namespace

PYBIND11_MODULE(coretest, m) {
    FuncSpec f;
    f.name = "typed";
    f.doc = "typed(a, b, c, d, e, f) docstring";
    f.params = {typed("a", Check::Str), typed("b", Check::Int), typed("c", Check::List, py::list()),
                typed("d", Check::Float, py::float_(0.5)), typed("e", Check::Bool, py::bool_(true)),
                arg("f", py::none())};
    f.return_annotation = "str";
    f.return_check = Check::Str;
    // If f is None, the result is the repr of the tuple of a to e. Otherwise f is returned as is,
    // so a non-str f makes the declared return check fail.
    def(m, f, [](Args& a) -> py::object {
        if (a[5].is_none()) return py::str(py::make_tuple(a[0], a[1], a[2], a[3], a[4]).attr("__repr__")());
        return a[5];  // returned as is: tests the result check
    });

    FuncSpec g;
    g.name = "anno";
    g.has_doc = false;
    g.params = {arg("rng", Check::Any, "xlo.Array()"), typed("n", Check::ListOrNone, py::none())};
    g.varkw = true;
    // The function returns the first two arguments and the dict of extra keyword arguments, so a
    // test can see defaults and leftover keywords together.
    def(m, g, [](Args& a) -> py::object { return py::make_tuple(a[0], a[1], a.varkw); });

    FuncSpec t;
    t.name = "toy";
    t.doc = "toy generator";
    t.kind = Kind::AsyncGenerator;
    t.params = {arg("log"), typed("n", Check::Int, py::int_(3)), arg("pause", py::float_(0.01)),
                arg("fail", py::bool_(false))};
    def(m, t, [](Args& a) {
        // Parameters 1 and 2 are converted to C++ numbers; the log list and the fail flag are
        // passed on as given.
        return wrap(toy(a[0], a.as<int>(1), a.as<double>(2), a[3].cast<bool>()));
    });

    FuncSpec w;
    w.name = "await_any";
    w.kind = Kind::AsyncGenerator;
    w.params = {arg("awaitable")};
    def(m, w, [](Args& a) { return wrap(await_any(a[0])); });

    FuncSpec tc;
    tc.name = "thread_calls";
    tc.kind = Kind::AsyncGenerator;
    tc.params = {arg("fn"), typed("n", Check::Int)};
    def(m, tc, [](Args& a) { return wrap(thread_calls(a[0], a.as<int>(1))); });

    FuncSpec hf;
    hf.name = "hold_file";
    hf.kind = Kind::Coroutine;
    hf.params = {arg("path"), arg("pause", py::float_(0.0)), arg("fail", py::bool_(false))};
    def(m, hf, [](Args& a) { return coroutine(hold_file(a[0], a.as<double>(1), a[2].cast<bool>())); });

    FuncSpec cb;
    cb.name = "call_back";
    cb.kind = Kind::Coroutine;
    cb.params = {arg("fn"), arg("log")};
    def(m, cb, [](Args& a) { return coroutine(call_back(a[0], a[1])); });
    FuncSpec cbg;
    cbg.name = "call_back_gen";
    cbg.kind = Kind::AsyncGenerator;
    cbg.params = {arg("fn"), arg("log")};
    def(m, cbg, [](Args& a) { return wrap(call_back(a[0], a[1])); });

    FuncSpec j;
    j.name = "json";
    j.params = {arg("obj")};
    def(m, j, [](Args& a) -> py::object { return str(html_safe_json(a[0])); });

    FuncSpec ps;
    ps.name = "page_scripts";
    ps.params = {typed("html", Check::Str)};
    def(m, ps, [](Args& a) -> py::object { return str(html_safe_page_scripts(utf8(a[0]))); });

    FuncSpec fr;
    fr.name = "float_repr";
    fr.params = {typed("v", Check::Float)};
    def(m, fr, [](Args& a) -> py::object { return str(float_repr(a.as<double>(0))); });

    // A number typed as text: its value, or None for a text (or value) that is no number.
    FuncSpec dt;
    dt.name = "decimal_text";
    dt.params = {arg("text")};
    def(m, dt, [](Args& a) -> py::object {
        double v = 0;
        // decimal_text writes into v only when it reports success; a failure becomes None.
        if (!decimal_text(a[0], v)) return py::none();
        return py::float_(v);
    });

    // Reasons: texts with fixed Chinese wording around caller values, exact UTF-8, numbers of cells.
    FuncSpec rs;
    rs.name = "reason";
    rs.params = {typed("pattern", Check::Str)};
    rs.varargs = true;
    def(m, rs, [](Args& a) -> py::object {
        std::string pattern = utf8_exact(a[0], "pattern");
        py::tuple v = a.varargs;
        // At most two values are passed to reason_text; any further varargs are not used.
        switch (v.size()) {
            case 0: return reason_text(pattern.c_str(), {});
            case 1: return reason_text(pattern.c_str(), {v[0]});
            default: return reason_text(pattern.c_str(), {v[0], v[1]});
        }
    });
    FuncSpec ux;
    ux.name = "utf8_exact";
    ux.params = {typed("text", Check::Str)};
    def(m, ux, [](Args& a) -> py::object { return py::bytes(utf8_exact(a[0], "参数 text")); });
    FuncSpec bt;
    bt.name = "blank_text";
    bt.params = {arg("v")};
    def(m, bt, [](Args& a) -> py::object { return py::bool_(blank_text(a[0])); });
    FuncSpec cn;
    cn.name = "cell_number";
    cn.params = {arg("v"), typed("index", Check::Int), arg("first_row")};
    def(m, cn, [](Args& a) -> py::object {
        // first_row counts as true only when PyObject_IsTrue returns exactly 1.
        return py::float_(cell_number(a[0], "arr", PyLong_AsSsize_t(a[1].ptr()), PyObject_IsTrue(a[2].ptr()) == 1));
    });

    // A class deriving from any Python base given at run time.
    FuncSpec mk;
    mk.name = "make_class";
    mk.params = {arg("base")};
    std::string modname = "coretest";
    def(m, mk, [modname](Args& a) -> py::object {
        auto holder = std::make_shared<py::object>();
        FuncSpec init;
        init.name = "__init__";
        init.qualname = "Derived.__init__";
        init.doc = "init doc";
        init.params = {arg("x", py::int_(1))};
        FuncSpec hello;
        hello.name = "hello";
        hello.qualname = "Derived.hello";
        hello.doc = "hello doc";
        hello.params = {arg("who")};
        ClassSpec cs;
        cs.name = "Derived";
        cs.doc = "Derived doc";
        cs.bases = {a[0]};
        cs.members = {
            {"__init__", method(init, [holder](Args& b) -> py::object {
                 // In method bodies index 0 holds the instance and the declared parameters start
                 // at 1, so b[1] here is x, with default 1.
                 b.self.attr("x") = b[1];
                 return py::none();
             }, modname)},
            {"hello", method(hello, [holder](Args& b) -> py::object {
                 // For an instance made with x=3, hello("bob") gives "hello bob from 3".
                 return py::str("hello {} from {}").format(b[1], b[0].attr("x"));
             }, modname)},
            {"LIMIT", py::int_(5)},
        };
        *holder = make_class(cs, modname);
        return *holder;
    });
}
