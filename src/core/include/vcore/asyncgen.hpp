// C++20 coroutines exposed as Python asynchronous generators.
//
//   vcore::AsyncGen ticker(py::object n) {
//       for (int i = 0; i < n.cast<int>(); ++i) {
//           co_yield py::int_(i);                      // value shown in the cell
//           co_await vcore::sleep(1.0);                 // any Python awaitable
//       }
//       py::object r = co_await vcore::to_thread(fn);   // blocking work on a worker thread
//       co_yield r;
//   }
//   ... Body: [](Args& a) { return vcore::wrap(ticker(a[0])); }
//
// The Python object supports __aiter__/__anext__/asend/athrow/aclose.
// A Python exception thrown into a suspended co_await or co_yield (cancellation,
// aclose's GeneratorExit, athrow) surfaces in C++ as py::error_already_set, so
// RAII objects in the frame are released as it unwinds. Dropping the generator
// object destroys the frame the same way.
#pragma once
#include <pybind11/pybind11.h>

#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace vcore {
namespace py = pybind11;

// Something the coroutine awaits: any Python awaitable.
struct PyAwait {
    py::object awaitable;
};
inline PyAwait await(py::object awaitable) { return PyAwait{std::move(awaitable)}; }

// asyncio.sleep(seconds)
PyAwait sleep(double seconds);
// loop.run_in_executor(None, fn): fn runs on a worker thread, holding the GIL only
// while it touches Python objects (release it with py::gil_scoped_release around blocking I/O).
PyAwait to_thread(std::function<py::object()> fn);
// Same for a Python callable with arguments.
PyAwait to_thread_py(py::object callable, py::tuple args = py::tuple());
// Raises CancelledError when the task running now has been asked to stop (its cell ended,
// the run stopped), for a step about to send something: a wait may have given the
// cancellation up (asyncio.wait_for hands back the result of a step that ended as the
// cancellation came), and nothing leaves once it came. Outside a task: nothing.
void stop_if_cancelled();

class AsyncGen {
public:
    struct promise_type;
    using handle_t = std::coroutine_handle<promise_type>;

    struct promise_type {
        py::object yielded;                                  // set by co_yield
        py::object awaiting;                                 // set by co_await
        py::object sent;                                     // result handed to the suspended point
        std::optional<py::error_already_set> pending_error;  // thrown at the suspended point
        std::exception_ptr error;                            // escaped the body

        // Declared so the promise is no aggregate: otherwise the compiler would build
        // it from the coroutine's own arguments.
        promise_type() noexcept {}

        AsyncGen get_return_object() { return AsyncGen(handle_t::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void unhandled_exception() noexcept { error = std::current_exception(); }
        void return_void() noexcept {}

        struct Resume {
            promise_type* p;
            bool await_ready() const noexcept { return false; }
            void await_suspend(std::coroutine_handle<>) const noexcept {}
            py::object await_resume() const {
                if (p->pending_error) {
                    py::error_already_set e = std::move(*p->pending_error);
                    p->pending_error.reset();
                    throw e;
                }
                py::object r = std::move(p->sent);
                p->sent = py::object();
                return r ? r : py::none();
            }
        };

        Resume yield_value(py::object value) {
            yielded = value ? std::move(value) : py::none();
            return Resume{this};
        }
        template <class T>
        Resume yield_value(T&& value) {
            if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>)
                return yield_value(py::reinterpret_borrow<py::object>(value));
            else
                return yield_value(py::object(py::cast(std::forward<T>(value))));
        }
        Resume await_transform(PyAwait a) {
            awaiting = std::move(a.awaitable);
            return Resume{this};
        }
    };

    explicit AsyncGen(handle_t h) : h_(h) {}
    AsyncGen(AsyncGen&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    AsyncGen& operator=(AsyncGen&&) = delete;
    AsyncGen(const AsyncGen&) = delete;
    ~AsyncGen() {
        if (h_) h_.destroy();
    }
    handle_t release() { return std::exchange(h_, {}); }

private:
    handle_t h_;
};

// Wrap the coroutine in a Python asynchronous-generator object.
py::object wrap(AsyncGen gen);

// Wrap the coroutine in a Python coroutine object (an awaitable with send/throw/close)
// whose result is the first value the coroutine yields: end it with `co_yield <result>`
// (or `co_yield py::none()`). The frame is destroyed as soon as the coroutine has
// returned its result, raised or been closed, so everything it holds (a lock's guard, a
// file, a socket, a child process) is released when it ends, even while the coroutine
// object or a task that ran it is still kept.
py::object coroutine(AsyncGen gen);

// Starts the coroutine (as `coroutine` wraps it) as a task on the running event loop
// (asyncio.ensure_future) and returns the task. The task's result is the first value the
// coroutine yields, so end it with `co_yield <result>`. The task is kept
// alive until it is done, even when nobody else holds it; cancelling it unwinds the frame.
py::object start_task(AsyncGen gen);

// Runs an asynchronous generator to its end on a new event loop of its own
// (asyncio.run, so it cannot be called from a thread whose loop is running) and returns
// every value it yielded, in order; on_value sees each value as it comes.
// Errors of the generator reach the caller.
py::list run_to_end(py::object agen, std::function<void(py::handle)> on_value = {});

// Registers the Python types (called once per module by the function helper;
// harmless to call again).
void ensure_asyncgen_types();

}  // namespace vcore
