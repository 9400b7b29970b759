#include "vcore/asyncgen.hpp"

#include "vcore/func.hpp"
#include "vcore/runtime.hpp"

#include <cstdio>

namespace vcore {

namespace {

// The Python-side generator: owns the coroutine frame.
struct Gen {
    AsyncGen::handle_t h;
    bool running = false;   // a step is in progress
    bool started = false;   // the body has been entered
    bool finished = false;
    // Python code runs on behalf of the frame: its body, or the awaitable it waits on,
    // being sent to, thrown into or closed. Nothing may resume or destroy the frame meanwhile.
    bool executing = false;
    // A coroutine (not a generator): its first value is its result, after which the
    // frame is never resumed, so it is destroyed there.
    bool oneshot = false;

    explicit Gen(AsyncGen::handle_t handle, bool one = false) : h(handle), oneshot(one) {}
    ~Gen() { drop(); }
    Gen(const Gen&) = delete;
    Gen& operator=(const Gen&) = delete;

    // Destroying the frame runs the destructors of everything alive in it.
    void drop() {
        if (h) {
            auto hh = h;
            h = {};
            hh.destroy();
        }
        finished = true;
        running = false;
    }
};

enum class Mode { Next, Throw, Close };

[[noreturn]] void raise_stop_iteration(py::handle value) {
    PyObject* e = PyObject_CallOneArg(PyExc_StopIteration, value.ptr());
    if (!e) throw py::error_already_set();
    PyErr_SetObject(PyExc_StopIteration, e);
    Py_DECREF(e);
    throw py::error_already_set();
}

[[noreturn]] void raise_none(PyObject* type) {
    PyErr_SetNone(type);
    throw py::error_already_set();
}

py::error_already_set error_from_exception(py::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    return py::error_already_set();
}

py::object awaitable_iter(py::handle aw) {
    if (PyCoro_CheckExact(aw.ptr())) return py::reinterpret_borrow<py::object>(aw);
    PyAsyncMethods* am = Py_TYPE(aw.ptr())->tp_as_async;
    if (am == nullptr || am->am_await == nullptr) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", Py_TYPE(aw.ptr())->tp_name);
        throw py::error_already_set();
    }
    PyObject* it = am->am_await(aw.ptr());
    if (!it) throw py::error_already_set();
    if (!PyIter_Check(it)) {
        Py_DECREF(it);
        raise(PyExc_TypeError, "__await__() returned non-iterator");
    }
    return py::reinterpret_steal<py::object>(it);
}

// One pending __anext__/asend/athrow/aclose: an awaitable that drives the frame
// until it yields a value, finishes, or fails, passing awaited futures to the loop.
struct Step {
    py::object owner;  // keeps the generator alive
    Gen* gen;
    Mode mode;
    py::object value;  // asend value or thrown exception
    py::object inner;  // iterator of the awaitable the frame waits on
    enum { Init, Active, Done } state = Init;

    AsyncGen::promise_type& promise() { return gen->h.promise(); }

    // Marks the frame as executing for the scope of one send/throw/close (the previous
    // mark comes back after, so a step that only looks at the generator leaves the mark
    // of the step that runs it). A call back into the frame while it runs (a callback of
    // the frame closing, throwing into or sending to its own coroutine) is refused as the
    // runtime's own coroutines refuse it, instead of freeing the frame under it. Of an
    // asynchronous generator's steps that have not run, sending gives the "already
    // running" error of start() and closing only ends that step.
    struct Executing {
        Gen* gen;
        bool was;
        Executing(const Step& s, bool throwing = false) : gen(s.gen), was(s.gen->executing) {
            if (was && (gen->oneshot || s.state == Active || throwing))
                raise(PyExc_ValueError, gen->oneshot ? "coroutine already executing" : "async generator already executing");
            gen->executing = true;
        }
        ~Executing() { gen->executing = was; }
        Executing(const Executing&) = delete;
        Executing& operator=(const Executing&) = delete;
    };

    // Resume the frame (with p.sent or p.pending_error set) and handle where it stops.
    py::object resume() {
        for (;;) {
            gen->started = true;
            gen->h.resume();
            auto& p = promise();
            if (gen->h.done()) {
                std::exception_ptr err = p.error;
                p.error = nullptr;
                state = Done;
                gen->drop();
                if (err) {
                    try {
                        std::rethrow_exception(err);
                    } catch (py::error_already_set& e) {
                        if (mode == Mode::Close && e.matches(PyExc_GeneratorExit)) raise_stop_iteration(py::none());
                        if (e.matches(PyExc_StopAsyncIteration) || e.matches(PyExc_StopIteration))
                            raise(PyExc_RuntimeError, "async generator raised StopAsyncIteration");
                        throw;
                    }
                }
                if (mode == Mode::Close) raise_stop_iteration(py::none());
                raise_none(PyExc_StopAsyncIteration);
            }
            if (p.yielded) {
                py::object v = std::move(p.yielded);
                p.yielded = py::object();
                gen->running = false;
                state = Done;
                // A coroutine's result ends it: what its frame holds (a lock's guard, a
                // file, a socket, a child process) is released now, not when the
                // coroutine object or the task that ran it is freed.
                if (gen->oneshot) gen->drop();
                if (mode == Mode::Close) raise(PyExc_RuntimeError, "async generator ignored GeneratorExit");
                raise_stop_iteration(v);
            }
            if (p.awaiting) {
                py::object aw = std::move(p.awaiting);
                p.awaiting = py::object();
                try {
                    inner = awaitable_iter(aw);
                } catch (py::error_already_set& e) {
                    p.pending_error = std::move(e);
                    continue;
                }
                py::object r;
                if (send_inner(py::none(), r)) return r;
                continue;
            }
            gen->drop();
            raise(PyExc_SystemError, "coroutine suspended without yielding or awaiting");
        }
    }

    // Send into the awaited iterator. True: it yielded r (pass it to the loop).
    // False: it finished; the frame's resume values are set.
    bool send_inner(py::handle v, py::object& r) {
        PyObject* result = nullptr;
        PySendResult s = PyIter_Send(inner.ptr(), v.ptr(), &result);
        if (s == PYGEN_NEXT) {
            r = py::reinterpret_steal<py::object>(result);
            return true;
        }
        inner = py::object();
        auto& p = promise();
        if (s == PYGEN_RETURN) {
            p.sent = py::reinterpret_steal<py::object>(result);
        } else {
            p.pending_error = py::error_already_set();
        }
        return false;
    }

    bool throw_inner(py::handle exc, py::object& r) {
        auto& p = promise();
        py::object thrower = py::getattr(inner, "throw", py::none());
        if (thrower.is_none()) {
            inner = py::object();
            p.pending_error = error_from_exception(exc);
            return false;
        }
        try {
            r = thrower(exc);
            return true;
        } catch (py::error_already_set& e) {
            inner = py::object();
            if (e.matches(PyExc_StopIteration)) {
                p.sent = e.value().attr("value");
            } else {
                p.pending_error = std::move(e);
            }
            return false;
        }
    }

    py::object start() {
        // another step of the generator is under way: this one never runs
        if (gen->running && !gen->finished && gen->h) {
            state = Done;
            raise(PyExc_RuntimeError, "anext(): asynchronous generator is already running");
        }
        state = Active;
        if (gen->finished || !gen->h) {
            state = Done;
            if (mode == Mode::Close) raise_stop_iteration(py::none());
            if (mode == Mode::Throw) {
                error_from_exception(value).restore();
                throw py::error_already_set();
            }
            raise_none(PyExc_StopAsyncIteration);
        }
        if (!gen->started && mode != Mode::Next) {
            // Nothing ran yet: closing just drops the frame, a throw ends it with that error.
            gen->drop();
            state = Done;
            if (mode == Mode::Close) raise_stop_iteration(py::none());
            error_from_exception(value).restore();
            throw py::error_already_set();
        }
        gen->running = true;
        auto& p = promise();
        if (mode == Mode::Next) {
            p.sent = value;
        } else if (mode == Mode::Throw) {
            p.pending_error = error_from_exception(value);
        } else {
            PyErr_SetNone(PyExc_GeneratorExit);
            p.pending_error = py::error_already_set();
        }
        return resume();
    }

    py::object send(py::object v) {
        Executing mark(*this);
        if (state == Done) raise(PyExc_RuntimeError, "cannot reuse already awaited __anext__()/asend()");
        if (state == Init) return start();
        if (!inner) raise(PyExc_RuntimeError, "generator step has nothing to send to");
        py::object r;
        try {
            if (send_inner(v, r)) return r;
        } catch (...) {
            finish_on_error();
            throw;
        }
        return resume_guarded();
    }

    py::object throw_(py::object typ, py::object val, py::object tb) {
        Executing mark(*this, true);
        py::object exc;
        if (PyExceptionInstance_Check(typ.ptr())) {
            exc = typ;
        } else if (val && !val.is_none() && PyExceptionInstance_Check(val.ptr())) {
            exc = val;
        } else {
            exc = val && !val.is_none() ? typ(val) : typ();
        }
        if (state != Active || !inner) {
            // the frame is dropped only by its own step (or when it is a coroutine's):
            // a step that never ran leaves another step's frame alone
            const bool own = state == Active || gen->oneshot;
            state = Done;
            if (own) gen->drop();
            error_from_exception(exc).restore();
            throw py::error_already_set();
        }
        py::object r;
        if (throw_inner(exc, r)) return r;
        return resume_guarded();
    }

    py::object resume_guarded() {
        try {
            return resume();
        } catch (...) {
            finish_on_error();
            throw;
        }
    }

    void finish_on_error() {
        state = Done;
        if (gen->h && gen->h.done()) gen->drop();
        gen->running = gen->h ? gen->running : false;
    }

    void close() {
        Executing mark(*this);
        if (inner) {
            py::object closer = py::getattr(inner, "close", py::none());
            inner = py::object();
            if (!closer.is_none()) closer();
        }
        if ((state == Active && gen->running) || gen->oneshot) gen->drop();
        state = Done;
    }
};

py::module_& types_scope() {
    static py::module_* scope = nullptr;
    if (!scope) {
        scope = new py::module_(py::reinterpret_steal<py::module_>(PyModule_New("vantorpy._coroutines")));
        py::class_<Gen>(*scope, "async_generator", py::module_local())
            .def("__aiter__", [](py::object self) { return self; })
            .def("__anext__",
                 [](py::object self) {
                     Step s{self, &self.cast<Gen&>(), Mode::Next, py::none()};
                     return py::cast(std::move(s));
                 })
            .def("asend",
                 [](py::object self, py::object v) {
                     return py::cast(Step{self, &self.cast<Gen&>(), Mode::Next, v});
                 })
            .def(
                "athrow",
                [](py::object self, py::object typ, py::object val, py::object tb) {
                    py::object exc;
                    if (PyExceptionInstance_Check(typ.ptr()))
                        exc = typ;
                    else
                        exc = val.is_none() ? typ() : typ(val);
                    return py::cast(Step{self, &self.cast<Gen&>(), Mode::Throw, exc});
                },
                py::arg("typ"), py::arg("val") = py::none(), py::arg("tb") = py::none())
            .def("aclose",
                 [](py::object self) {
                     return py::cast(Step{self, &self.cast<Gen&>(), Mode::Close, py::none()});
                 })
            .def_property_readonly("ag_running", [](const Gen& g) { return g.running; })
            .def("__repr__", [](py::object self) {
                char buf[64];
                snprintf(buf, sizeof buf, "<async_generator object at %p>", (void*)self.ptr());
                return std::string(buf);
            });
        py::class_<Step>(*scope, "async_generator_step", py::module_local())
            .def("__await__", [](py::object self) { return self; })
            .def("__iter__", [](py::object self) { return self; })
            .def("__next__", [](Step& s) { return s.send(py::none()); })
            .def("send", [](Step& s, py::object v) { return s.send(v); })
            .def("throw", &Step::throw_, py::arg("typ"), py::arg("val") = py::none(), py::arg("tb") = py::none())
            .def("close", &Step::close);
    }
    return *scope;
}

}  // namespace

void ensure_asyncgen_types() { (void)types_scope(); }

py::object wrap(AsyncGen gen) {
    ensure_asyncgen_types();
    auto h = gen.release();
    return py::cast(new Gen(h), py::return_value_policy::take_ownership);
}

py::object coroutine(AsyncGen gen) {
    ensure_asyncgen_types();
    auto h = gen.release();
    py::object owner = py::cast(new Gen(h, true), py::return_value_policy::take_ownership);
    return py::cast(Step{owner, &owner.cast<Gen&>(), Mode::Next, py::none()});
}

namespace {

AsyncGen drain(py::object agen, py::list values, std::function<void(py::handle)> on_value) {
    py::object anext = agen.attr("__anext__");
    for (;;) {
        py::object v;
        try {
            v = co_await await(anext());
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_StopAsyncIteration)) throw;
            break;
        }
        if (on_value) on_value(v);
        values.append(v);
    }
    co_yield values;
}

}  // namespace

py::list run_to_end(py::object agen, std::function<void(py::handle)> on_value) {
    py::list values;
    vcore::import("asyncio").attr("run")(coroutine(drain(std::move(agen), values, std::move(on_value))));
    return values;
}

py::object start_task(AsyncGen gen) {
    // A generator step has send/throw/close/__await__, so the runtime takes it as a coroutine.
    py::object step = coroutine(std::move(gen));
    py::object task = vcore::import("asyncio").attr("ensure_future")(step);
    // The loop holds tasks weakly: keep each one until it is done (kept for the process's life).
    static py::set* live = new py::set();
    live->add(task);
    task.attr("add_done_callback")(live->attr("discard"));
    return task;
}

PyAwait sleep(double seconds) {
    static py::object* asyncio_sleep = nullptr;
    if (!asyncio_sleep) asyncio_sleep = new py::object(vcore::import("asyncio").attr("sleep"));
    return PyAwait{(*asyncio_sleep)(seconds)};
}

PyAwait to_thread_py(py::object callable, py::tuple args) {
    py::object loop = vcore::import("asyncio").attr("get_running_loop")();
    py::list call_args;
    call_args.append(py::none());
    call_args.append(callable);
    for (auto a : args) call_args.append(a);
    return PyAwait{loop.attr("run_in_executor")(*py::tuple(call_args))};
}

void stop_if_cancelled() {
    py::object asyncio = vcore::import("asyncio");
    if (asyncio.attr("_get_running_loop")().is_none()) return;
    py::object task = asyncio.attr("current_task")();
    if (task.is_none()) return;
    py::object asked = py::getattr(task, "cancelling", py::none());  // (a task of the runtime's own kind)
    if (asked.is_none()) return;
    const int stopping = PyObject_IsTrue(asked().ptr());
    if (stopping < 0) throw py::error_already_set();
    if (stopping == 0) return;
    PyErr_SetString(asyncio.attr("CancelledError").ptr(), "the task was asked to stop before this step was sent");
    throw py::error_already_set();
}

PyAwait to_thread(std::function<py::object()> fn) {
    py::cpp_function f([fn = std::move(fn)]() { return fn(); });
    return to_thread_py(f);
}

}  // namespace vcore
