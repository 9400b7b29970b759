// Language-model prompts: one streamed chat completion shown growing in a cell
// (llm, and its synchronous twin llm_sync), or cut at "###" into a column of
// cells (llmEx, llmGen).
//
// The stream is read by a reader thread of its own: it makes the client, sends
// the request and takes chunk after chunk from the service, while the cell's
// generator takes them from a short queue on the event loop's thread. Waiting
// for the service therefore never holds the event loop, so the other cells'
// generators keep moving while an answer trickles in; chunks that arrive in a
// burst are shown one after another, with a turn for the loop at least every
// millisecond.
//
// A cell stopped (its task cancelled, its generator closed or dropped) stops its reader:
// a request that has not left yet is never sent (the reader looks at its stop flag before
// each request, and again once its connection is made, before the first byte goes), and
// the connection of one under way is shut down, so that a reader waiting for the service
// ends at once rather than when the answer or the time-out comes. The generator's stop
// waits a moment for its reader to end, so that a stopped call ends when its request does.
#include <algorithm>
#include <array>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vcore/netfail.hpp"
#include "vcore/reasons.hpp"
#include "vcore/said.hpp"
#include "vcore/text.hpp"
#include "toolcells.hpp"

namespace toolcells {
namespace {

using namespace vcore;

const char* const kThinking = "思考中...";
constexpr std::chrono::microseconds kTurnEvery{1000};
// How long a stopped cell waits for its reader to end.
constexpr std::chrono::milliseconds kStopWait{1000};

// ---- the chunk feed ---------------------------------------------------------------------------

// Shared by the reader thread and the cell's generator. Python objects in it are
// only touched with the GIL held; the mutex orders the queue between the two.
struct Feed {
    // The reader stays at most this far ahead: a short queue also makes it pause (and
    // leave the interpreter to the event loop) whenever the cell falls behind a fast stream.
    static constexpr size_t kMaxQueued = 16;

    std::mutex mu;
    std::condition_variable room;   // the reader waits here while the queue is full
    std::deque<py::object> chunks;
    bool finished = false;          // the reader has stopped
    bool stop = false;              // the generator is gone: stop reading
    py::object error;               // what ended the reader, if it failed
    py::object waiter;              // future the generator waits on while the queue is empty
    py::object loop;                // the generator's event loop
    int connection = -1;            // a duplicate of the descriptor of the request's connection,
                                    // while the request is on it

    Feed() = default;
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;
    ~Feed() {
        if (connection >= 0) ::close(connection);
    }

    // (reader) The connection the request is on now (a duplicate of its descriptor, or -1
    // for none), in place of the one before; shut down at once when the generator has gone.
    // Shut down only under the lock, and given back by the reader before the client may
    // hand the connection to another request: a stop never cuts another cell's request.
    void hold_connection(int fd) {
        int old;
        {
            std::lock_guard<std::mutex> lk(mu);
            old = connection;
            connection = fd;
            if (stop && fd >= 0) ::shutdown(fd, SHUT_RDWR);
        }
        if (old >= 0) ::close(old);
    }
    void release_connection() { hold_connection(-1); }

    // (generator) Stop the reader: it sends nothing more, a pause or a wait for room ends,
    // and the connection of a request under way is shut down (a blocked read returns).
    void stop_reader() {
        py::object w;
        {
            std::lock_guard<std::mutex> lk(mu);
            stop = true;
            w = std::move(waiter);
            waiter = py::object();
            room.notify_all();
            if (connection >= 0) ::shutdown(connection, SHUT_RDWR);
        }
    }

    // Wake the waiting generator (from the reader thread).
    void wake(py::object fut) {
        if (!fut) return;
        // kept for the life of the process (never released after the runtime has ended)
        static py::object* resolve = new py::object(py::cpp_function([](py::object f) {
            if (!f.attr("done")().cast<bool>()) f.attr("set_result")(py::none());
        }));
        try {
            loop.attr("call_soon_threadsafe")(*resolve, fut);
        } catch (py::error_already_set&) {
            // the loop is closed: nobody is waiting any more
        }
    }

    void push(py::object chunk) {
        py::object w;
        {
            std::lock_guard<std::mutex> lk(mu);
            chunks.push_back(std::move(chunk));
            w = std::move(waiter);
            waiter = py::object();
        }
        wake(std::move(w));
    }

    void finish(py::object err) {
        py::object w;
        {
            std::lock_guard<std::mutex> lk(mu);
            finished = true;
            error = std::move(err);
            w = std::move(waiter);
            waiter = py::object();
        }
        wake(std::move(w));
    }

    bool stopped() {
        std::lock_guard<std::mutex> lk(mu);
        return stop;
    }

    // Wait `seconds` (without the GIL) before asking again; false when the generator went
    // away meanwhile.
    bool pause(double seconds) {
        py::gil_scoped_release nogil;
        std::unique_lock<std::mutex> lk(mu);
        return !room.wait_for(lk, std::chrono::duration<double>(seconds), [this] { return stop; });
    }

    // Block (without the GIL) until there is room in the queue or the generator is gone.
    void wait_for_room() {
        py::gil_scoped_release nogil;
        std::unique_lock<std::mutex> lk(mu);
        room.wait(lk, [this] { return stop || chunks.size() < kMaxQueued; });
    }

    // What the generator does next: take a chunk, end, or wait on `fut`.
    struct Take {
        py::object chunk;
        py::object fut;
        bool end = false;
    };
    Take take() {
        Take t;
        {
            std::lock_guard<std::mutex> lk(mu);
            if (!chunks.empty()) {
                t.chunk = std::move(chunks.front());
                chunks.pop_front();
                room.notify_one();
                return t;
            }
            if (finished) {
                t.end = true;
                return t;
            }
        }
        py::object fut = loop.attr("create_future")();
        std::lock_guard<std::mutex> lk(mu);
        if (chunks.empty() && !finished) {
            waiter = fut;
            t.fut = fut;
        }
        return t;  // nothing set: a chunk or the end came meanwhile, take again
    }

    [[noreturn]] void raise_error() {
        py::object e = error;
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e.ptr())), e.ptr());
        throw py::error_already_set();
    }
};

// Stops the reader when the generator's frame goes away (end, aclose, cancellation).
struct FeedGuard {
    std::shared_ptr<Feed> feed;
    ~FeedGuard() {
        if (feed) feed->stop_reader();
    }
};

// ---- sending nothing once stopped -----------------------------------------------------------------

// The feed of the request that the reader thread running now sends: the client's hooks
// run on the thread that sends the request.
thread_local std::shared_ptr<Feed> t_sending;

// Raised where the request would leave, once its cell has gone: it ends the client's call
// without anything sent (an error that is no Exception, which the client passes on as it
// is, unwrapped and not asked again).
[[noreturn]] void raise_stopped() {
    py::object cancelled = import("asyncio").attr("CancelledError");
    PyErr_SetString(cancelled.ptr(), "the cell stopped before its request was sent");
    throw py::error_already_set();
}

// A duplicate of the descriptor of a network stream's socket (the transport's stream of a
// connection), or -1.
int connection_of(py::handle network_stream) {
    try {
        py::object sock = network_stream.attr("get_extra_info")("socket");
        if (sock.is_none()) return -1;
        long fd = PyLong_AsLong(py::object(sock.attr("fileno")()).ptr());
        if (fd == -1 && PyErr_Occurred()) throw py::error_already_set();
        return fd < 0 ? -1 : ::fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 0);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return -1;  // no socket to shut down: the stop waits for the read's own end
    }
}

// The transport's trace of one request: the connection made for it is held (so that a stop
// shuts it down) and given back when its answer is closed; nothing is sent once stopped.
void on_trace(py::str event, py::object info) {
    Feed* feed = t_sending.get();
    if (!feed) return;
    if (event.equal(py::str("http11.send_request_headers.started")) ||
        event.equal(py::str("http2.send_request_headers.started"))) {
        if (feed->stopped()) raise_stopped();
    } else if (event.equal(py::str("connection.connect_tcp.complete")) && PyDict_Check(info.ptr())) {
        py::object stream = info.attr("get")("return_value");
        if (!stream.is_none()) feed->hold_connection(connection_of(stream));
    } else if (event.attr("endswith")(".response_closed.started").cast<bool>()) {
        feed->release_connection();
    }
}

// The client's hook before each request it sends (a redirected one too): nothing leaves for
// a cell that has gone; the request carries the trace above.
void before_sending(py::object request) {
    Feed* feed = t_sending.get();
    if (!feed) return;
    if (feed->stopped()) raise_stopped();
    // lives as long as the process; made without a static guard, which a thread holding the
    // runtime could wait on while making it lets another thread run
    static py::object* tracer = nullptr;
    if (!tracer) tracer = new py::object(py::cpp_function(&on_trace));
    py::object extensions = request.attr("extensions");
    if (PyDict_Check(extensions.ptr())) extensions[py::str("trace")] = *tracer;
}

// The client's hook on each answer's head: the connection it came on is held (one the
// client had kept from an earlier request, as well as a new one).
void on_answer_head(py::object response) {
    Feed* feed = t_sending.get();
    if (!feed) return;
    py::object stream = response.attr("extensions").attr("get")("network_stream");
    if (!stream.is_none()) feed->hold_connection(connection_of(stream));
}

// While a reader thread sends and reads: the feed the hooks look at.
struct Sending {
    explicit Sending(std::shared_ptr<Feed> feed) { t_sending = std::move(feed); }
    ~Sending() { t_sending.reset(); }
    Sending(const Sending&) = delete;
    Sending& operator=(const Sending&) = delete;
};

// The client of a service address and key, shared by the reader threads (the
// client is safe to share between threads and keeps its connections; making one
// loads the certificate store, some 20 ms, which a column of prompts would pay
// once per cell). Called with the GIL held; a handful of services at the most.
py::object client_for(const py::dict& client_kw) {
    static py::dict* clients = new py::dict();  // never freed: lives as long as the process
    py::tuple key = py::make_tuple(client_kw["api_key"], client_kw["base_url"], client_kw.attr("get")("timeout"));
    auto make = [&client_kw]() {
        static py::object* hooks = nullptr;  // lives as long as the process (no static guard: see before_sending)
        if (!hooks) {
            py::dict h;
            h["request"] = py::make_tuple(py::cpp_function(&before_sending));
            h["response"] = py::make_tuple(py::cpp_function(&on_answer_head));
            hooks = new py::object(std::move(h));
        }
        py::dict kw(client_kw);
        kw["http_client"] = import_from("openai", "DefaultHttpxClient")(py::arg("event_hooks") = *hooks);
        return import_from("openai", "OpenAI")(**kw);
    };
    if (PyObject_Hash(key.ptr()) == -1) {  // a value that is no text: a client of its own
        PyErr_Clear();
        return make();
    }
    if (PyObject* hit = PyDict_GetItemWithError(clients->ptr(), key.ptr())) return py::reinterpret_borrow<py::object>(hit);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object client = make();
    if (PyDict_Size(clients->ptr()) >= 8) PyDict_Clear(clients->ptr());
    if (PyDict_SetItem(clients->ptr(), key.ptr(), client.ptr()) != 0) throw py::error_already_set();
    return client;
}

// ---- reasons ---------------------------------------------------------------------------------

// The record of the service's error body as the client read it: its "error" ({"message",
// "type", "code"}), or the first error of a list of them (a service that sends its errors
// as [{"error": {...}}]); None for a body of another shape.
py::object error_record(py::handle error) {
    py::object body = py::getattr(error, "body", py::none());
    if (PyList_Check(body.ptr()) && PyList_GET_SIZE(body.ptr()) > 0) {
        py::object first = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(body.ptr(), 0));
        py::object inner = PyDict_Check(first.ptr()) ? py::object(first.attr("get")("error")) : py::none();
        body = PyDict_Check(inner.ptr()) ? inner : first;
    }
    return PyDict_Check(body.ptr()) ? body : py::none();
}

// The service's own words in a refusal, whole: the "message" of its error body (`limit`
// set to 300), the message of a body of JSON of another shape (a "detail" list of {"msg"},
// a "msg": 300), or the body as a text (200); None when it sent none (an empty body, JSON
// without words). The client's own text ("Error code: 401") is no word of the service.
py::object raw_service_words(py::handle error, Py_ssize_t* limit = nullptr) {
    py::object record = error_record(error);
    if (!record.is_none()) {
        py::object message = record.attr("get")("message");
        if (is_str(message) && !blank_text(message)) {
            if (limit) *limit = 300;
            return message;
        }
    }
    py::object body = py::getattr(error, "body", py::none());
    if (is_str(body) && !blank_text(body)) {
        if (limit) *limit = 200;
        return body;
    }
    if (PyDict_Check(body.ptr()) || PyList_Check(body.ptr())) {
        py::object message = json_message(body);
        if (!message.is_none() && !blank_text(message)) {
            if (limit) *limit = 300;
            return message;
        }
    }
    return py::none();
}

// Those words as a reason quotes them; None when the service sent none.
py::object service_words(py::handle error, const Secrets& secrets) {
    Py_ssize_t limit = 300;
    py::object words = raw_service_words(error, &limit);
    return words.is_none() ? words : py::object(quoted_words(words, limit, secrets));
}

// What an HTTP status of a refusal means, for a refusal that came without words; null for
// a status said by its number alone.
const char* status_meaning(long status) {
    switch (status) {
        case 400: return "请求有误";
        case 401: return "没有通过身份验证";
        case 402: return "需要付费";
        case 403: return "没有权限";
        case 404: return "找不到所请求的地址或模型";
        case 405: return "不接受这种请求方式";
        case 408: return "等请求超时";
        case 409: return "请求冲突";
        case 413: return "请求的内容太大";
        case 415: return "不接受这种内容类型";
        case 422: return "请求的内容不合要求";
        case 429: return "请求太多";
        case 500: return "服务内部出错";
        case 502: return "网关没有从后面的服务得到有效的回答";
        case 503: return "服务暂时不可用";
        case 504: return "网关等后面的服务超时";
        default: return nullptr;
    }
}

// What a refusal said, for a reason's brackets: the service's own words ("服务的原话：…",
// after its status when `with_status`, after the wait it asked for when `wait` > 0); for a
// refusal that came without words (an empty body, JSON without any), its status and what
// that means ("HTTP 401 表示没有通过身份验证，服务没有附上说明").
py::str refusal_said(py::handle error, const Secrets& secrets, bool with_status, double wait = -1) {
    const long status = small_number(py::getattr(error, "status_code", py::none()));
    py::object words = service_words(error, secrets);
    py::str code = reason_text("HTTP {}", {py::int_(status)});
    py::str after = wait > 0 ? reason_text("要过 {}再试", {wait_words(wait)}) : py::str("");
    if (!words.is_none()) {
        if (wait > 0) return reason_text("{}，{}；服务的原话：{}", {code, after, words});
        return with_status ? reason_text("{}，服务的原话：{}", {code, words}) : reason_text("服务的原话：{}", {words});
    }
    const char* meaning = status_meaning(status);
    py::str head = meaning ? reason_text("{} 表示{}", {code, py::str(meaning)}) : code;
    if (wait > 0) return reason_text("{}，{}；服务没有附上说明", {head, after});
    return reason_text("{}，服务没有附上说明", {head});
}

// The wait a refusal's headers ask for, in seconds; -1 when they ask for none.
double header_wait(py::handle error) {
    py::object response = py::getattr(error, "response", py::none());
    return retry_after(response.is_none() ? py::none() : py::getattr(response, "headers", py::none()));
}

// The wait a refusal's body asks for, as Google's services give it (a RetryInfo among the
// error's "details": {"retryDelay": "39s"}), in seconds; -1 for none.
double body_wait(py::handle error) {
    py::object record = error_record(error);
    py::object details = record.is_none() ? py::none() : py::object(record.attr("get")("details"));
    if (!PyList_Check(details.ptr())) return -1;
    for (auto item : py::tuple(details)) {
        if (!PyDict_Check(item.ptr())) continue;
        py::object delay = item.attr("get")("retryDelay");
        if (!is_str(delay) || !py::str(delay).attr("endswith")("s").cast<bool>()) continue;
        PyObject* number = PyFloat_FromString(py::object(delay[py::slice(0, -1, 1)]).ptr());
        if (!number) {
            PyErr_Clear();
            continue;
        }
        double seconds = PyFloat_AS_DOUBLE(number);
        Py_DECREF(number);
        if (!std::isnan(seconds)) return seconds > 0 ? seconds : -1;
    }
    return -1;
}

// The wait a refusal asks for before the next request, in seconds: its headers', else its
// body's; -1 when it asks for none.
double asked_wait(py::handle error) {
    double seconds = header_wait(error);
    return seconds > 0 ? seconds : body_wait(error);
}

// A text field of the service's error body ("code", "type"), or "".
py::str body_field(py::handle error, const char* name) {
    py::object record = error_record(error);
    if (!record.is_none()) {
        py::object v = record.attr("get")(name);
        if (is_str(v)) return py::reinterpret_borrow<py::str>(v);
    }
    py::object v = py::getattr(error, name, py::none());
    return is_str(v) ? py::reinterpret_borrow<py::str>(v) : py::str("");
}

bool holds_word(py::handle text, std::initializer_list<const char*> words) {
    py::object lower = text.attr("lower")();
    for (const char* w : words)
        if (PySequence_Contains(lower.ptr(), py::str(w).ptr()) == 1) return true;
    return false;
}

// What a refusal says: that the account has no credit left, or that it asked too often (a
// rate limit, which passes), or neither.
enum class Refusal { Unsaid, QuotaUsedUp, RateLimited };

// What a "code" or "type" of an error body says, as the services word them: OpenAI's
// "insufficient_quota" against "rate_limit_exceeded" of type "requests" or "tokens";
// Anthropic's "rate_limit_error"; Moonshot's "exceeded_current_quota_error"; Alibaba's
// "Throttling.AllocationQuota" (a limit per minute) and "Arrearage".
Refusal refusal_in_field(py::handle field) {
    if (!is_str(field) || blank_text(field)) return Refusal::Unsaid;
    py::object lower = field.attr("lower")();
    if (lower.equal(py::str("requests")) || lower.equal(py::str("tokens")) ||
        holds_word(lower, {"rate_limit", "ratelimit", "rate-limit", "rate limit", "throttl", "too_many_requests",
                           "concurren", "frequen"}))
        return Refusal::RateLimited;
    if (holds_word(lower, {"quota", "billing", "balance", "credit", "arrear", "payment", "insufficient"}))
        return Refusal::QuotaUsedUp;
    return Refusal::Unsaid;
}

// Words that ask to try again later, or that name a short period (a limit per minute, "请 1
// 分钟后重试"), or a service too busy just now: a limit that passes, whatever else they say
// ("上游连接池耗尽，请稍后重试", "每分钟的额度已用完"). A recharge asked before trying again
// ("请充值后重试") is no wait.
bool asks_for_later(py::handle words) {
    return holds_word(words, {"rate limit", "rate-limit", "ratelimit", "rate_limit", "too many requests", "try again in",
                              "retry in", "retry after", "later", "requests per", "tokens per", "per minute",
                              "per second", "concurren", "slow down", "throttl", "qps", "rpm", "tpm", "request limit",
                              "频繁", "频率", "并发", "限流", "速率", "访问量过大", "请求过多", "请求太多", "稍后",
                              "稍候", "一会儿", "过一会", "秒后", "分钟后", "秒内", "分钟内", "每秒", "每分钟",
                              "繁忙", "忙"});
}

// Words of the account or its package: its balance, arrears, a recharge, its plan, a
// resource pack, its free or trial credit. Words of a quota or of something used up alone
// ("配额", "额度", "耗尽", "用尽") are no account's: a pool of connections, a bucket of tokens
// or the GPUs of a service run out too ("该模型不在您的额度范围内" says nothing of credit).
bool names_account(py::handle words) {
    return holds_word(words, {"quota", "billing", "balance", "credit", "arrear", "余额", "欠费", "充值", "续费",
                              "套餐", "资源包", "免费额度", "试用额度", "赠送额度", "账户额度", "账号额度", "账户配额",
                              "额度不足", "配额不足", "您的额度已", "您的配额已"});
}

// What a service's refusal says, read by its structure, the surest first: its status (402:
// payment required; a refusal of a status that is neither 400, 403 nor 429 says nothing of
// either: a server's fault, a wrong key), its "code", then its "type" (a "rate_limit*"
// decides in every shape), then its words (words that ask for a later try outweigh words of
// the account: a rate limit's words may point to the billing page too). A 429, or a refusal
// that asks for a wait (Retry-After), that says neither is a rate limit. `status` is 0 for
// an error reported inside an answer (an event of the stream, a body sent with status 200).
// Every path asks this one: the reason of a plain refusal, of a stream's event, and whether
// to ask again.
Refusal refusal_of(long status, py::handle code, py::handle type, double wait, py::handle words) {
    if (status == 402) return Refusal::QuotaUsedUp;
    if (status != 0 && status != 400 && status != 403 && status != 429) return Refusal::Unsaid;
    for (py::handle field : {code, type})
        if (Refusal said = refusal_in_field(field); said != Refusal::Unsaid) return said;
    if (is_str(words) && !blank_text(words)) {
        if (asks_for_later(words)) return Refusal::RateLimited;
        if (names_account(words)) return Refusal::QuotaUsedUp;
    }
    return status == 429 || wait > 0 ? Refusal::RateLimited : Refusal::Unsaid;
}

// What a refusal the client raised says (its status, its body's code, type and words, the
// wait it asks for).
Refusal refusal_of(py::handle error) {
    return refusal_of(small_number(py::getattr(error, "status_code", py::none())), body_field(error, "code"),
                      body_field(error, "type"), asked_wait(error), raw_service_words(error));
}

// Whether a refusal says that the account has no credit left: no retry can help.
bool quota_used_up(py::handle error) { return refusal_of(error) == Refusal::QuotaUsedUp; }

// How far a request got when it failed.
enum class Stage {
    Asking,    // the request was being sent, or its answer's head awaited
    Accepted,  // the service took it (the answer's head came), no piece of the answer yet
    Answering  // pieces of the answer had come
};

// The add-in's own sentence about a failed request, the service's words in it masked where
// they are quoted: raised as ValueError and marked (kOwnWords), so that the mask over the
// client's own texts (mask_error) passes it over. The mask goes over what a service said,
// never over the add-in's words: a key may be one of them ("config", "LLM_KEY").
constexpr const char* kOwnWords = "_vantor_own_words";

[[noreturn]] void raise_own(const char* pattern, std::initializer_list<py::handle> values) {
    py::object error = py::reinterpret_borrow<py::object>(PyExc_ValueError)(reason_text(pattern, values));
    py::setattr(error, kOwnWords, py::bool_(true));
    PyErr_SetObject(PyExc_ValueError, error.ptr());
    throw py::error_already_set();
}

// A failed request said as what happened and what to do, in place of the client's
// English: the error keeps its kind (AuthenticationError, APIConnectionError ...) and
// only its text changes; the service's own words follow the cause. An error of another
// kind is left as it is (false is returned). `wait` is the time in seconds the service
// asked to wait before the next request (below 0 when it asked for none).
bool reword(py::handle error, py::handle base_url, py::handle model, Stage stage, double wait, const Secrets& secrets) {
    py::object host = server_of_address(base_url);
    py::str settings = settings_where(SettingsPart::Llm);
    py::object text;
    // the transport's own errors reach us when the answer breaks off after it began
    py::handle kind = py::type::handle_of(error);
    const bool transport =
        py::str(py::getattr(kind, "__module__", py::str(""))).attr("startswith")("httpx").cast<bool>();
    bool timeout = is_a(error, "openai", "APITimeoutError");
    if (transport)
        for (auto base : py::reinterpret_borrow<py::tuple>(kind.attr("__mro__")))
            timeout = timeout || py::str(base.attr("__name__")).equal(py::str("TimeoutException"));
    std::vector<py::object> behind = errors_behind(py::reinterpret_borrow<py::object>(error));
    if (is_a(error, "json", "JSONDecodeError")) {
        // a line of the stream that is no JSON: not what an OpenAI-compatible service sends
        py::object line = short_repr(mask_secrets(py::getattr(error, "doc", py::str("")), secrets), 80);
        text = reason_text("大模型服务 {} 发来的回答中有一行读不懂（不是 JSON：{}）：这个地址也许不是 OpenAI 兼容的"
                           "大模型服务，请在{}核对“API地址”，或稍后重试",
                           {host, line, settings});
        py::setattr(error, "args", py::make_tuple(text));
        return true;
    }
    const bool broken = transport || is_a(error, "openai", "APIConnectionError");
    if (stage == Stage::Answering && timeout) {
        text = reason_text("大模型服务 {} 回答到一半停了下来，在限定时间内没有再发来内容：请重试，或稍后再试", {host});
    } else if (stage == Stage::Accepted && timeout) {
        text = reason_text("大模型服务 {} 接受了请求，但在限定时间内没有发来回答：请重试，或稍后再试", {host});
    } else if (stage != Stage::Asking && broken) {
        // the service had answered: the connection was there, and then it was lost
        NetFault fault = fault_in_text(utf8(error_message(error)));
        py::str why(fault == NetFault::None ? "回答还没有发完" : fault_words(fault));
        text = stage == Stage::Answering
                   ? reason_text("大模型服务 {} 在回答途中断开了连接（{}）：请重试", {host, why})
                   : reason_text("大模型服务 {} 接受了请求，却在发来回答前断开了连接（{}）：请重试", {host, why});
    } else if (timeout) {
        text = reason_text("大模型服务 {} 没有在限定时间内回答：请稍后再试，或检查网络并在{}核对“API地址”",
                           {host, settings});
    } else if (is_a(error, "openai", "APIConnectionError") || transport) {
        text = reason_text("连接不上大模型服务 {}（{}）：请确认服务已经启动，检查网络，并在{}核对“API地址”",
                           {host, py::str(connect_cause(behind)), settings});
    } else if (is_a(error, "openai", "AuthenticationError")) {
        text = reason_text("大模型服务 {} 不认这个密钥（{}）：请在{}核对“大模型密钥”",
                           {host, refusal_said(error, secrets, false), settings});
    } else if (is_a(error, "openai", "APIStatusError") && quota_used_up(error)) {
        text = reason_text("大模型服务 {} 说这个账户的额度已用完（{}）：请到服务商处充值或升级套餐，"
                           "或在{}换用还有额度的“大模型密钥”",
                           {host, refusal_said(error, secrets, false), settings});
    } else if (is_a(error, "openai", "PermissionDeniedError")) {
        text = reason_text("大模型服务 {} 不允许这个密钥使用模型 {}（{}）：请在{}换用有权限的密钥或模型名",
                           {host, model, refusal_said(error, secrets, false), settings});
    } else if (is_a(error, "openai", "NotFoundError")) {
        text = reason_text("大模型服务 {} 没有模型 {} 或这个地址（{}）：请在{}核对“API地址”和“模型名”",
                           {host, model, refusal_said(error, secrets, false), settings});
    } else if (is_a(error, "openai", "RateLimitError") && wait > 0) {
        py::str after = wait_words(wait);
        text = reason_text("大模型服务 {} 说请求太频繁，要过 {}才再受理（{}）：请过 {}再计算，"
                           "或减少同时向它提问的公式",
                           {host, after, refusal_said(error, secrets, false), after});
    } else if (is_a(error, "openai", "RateLimitError")) {
        text = reason_text("大模型服务 {} 说请求太频繁，暂不受理（{}）：请过一会儿再计算，"
                           "或减少同时向它提问的公式",
                           {host, refusal_said(error, secrets, false)});
    } else if (is_a(error, "openai", "BadRequestError")) {
        py::object words = service_words(error, secrets);
        text = !words.is_none() && holds_word(words, {"temperature"})
                   ? reason_text("大模型服务 {} 不接受这次请求的温度（服务的原话：{}）：请把公式里的温度改成这个模型"
                                 "接受的数（通常在 0 到 2 之间）",
                                 {host, words})
                   : reason_text("大模型服务 {} 拒绝了这次请求（{}）：请检查公式里的温度（0 到 2 之间）"
                                 "和{}的“模型名”",
                                 {host, refusal_said(error, secrets, false), settings});
    } else if (is_a(error, "openai", "APIStatusError")) {
        const long status = small_number(py::getattr(error, "status_code", py::none()));
        text = wait > 0
                   ? reason_text("大模型服务 {} 暂时不受理请求（{}）：请过 {}再计算",
                                 {host, refusal_said(error, secrets, true, wait), wait_words(wait)})
               : status >= 500
                   ? reason_text("大模型服务 {} 出错了（{}）：请稍后再试", {host, refusal_said(error, secrets, true)})
                   : reason_text("大模型服务 {} 拒绝了这次请求（{}）：请稍后再试，或核对{}的“API地址”",
                                 {host, refusal_said(error, secrets, true), settings});
    } else if (is_a(error, "openai", "APIError") && quota_used_up(error)) {
        // the stream's report that the account has no credit left: asking again cannot help
        text = reason_text("大模型服务 {} 说这个账户的额度已用完（服务的原话：{}）：请到服务商处充值或升级套餐，"
                           "或在{}换用还有额度的“大模型密钥”",
                           {host, quoted_words(error_message(error), 300, secrets), settings});
    } else if (is_a(error, "openai", "APIError")) {
        // an error the service reported inside the stream
        text = reason_text("大模型服务 {} 在回答途中报告出错（服务的原话：{}）：请重试，或稍后再试",
                           {host, quoted_words(error_message(error), 300, secrets)});
    } else {
        return false;
    }
    py::setattr(error, "args", py::make_tuple(text));
    if (py::hasattr(error, "message")) py::setattr(error, "message", text);
    return true;
}

// A setting the request cannot go without: the reason names its field in the settings.
void require_setting(py::handle value, const char* what, const char* field) {
    if (!blank_text(value)) return;
    raise_reason(PyExc_ValueError, "没有设置{}：请在{}填写“{}”并保存", {py::str(what), settings_where(SettingsPart::Llm), py::str(field)});
}

bool line_break(Py_UCS4 c) { return c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029 || c == 0x85; }

// "开头", "末尾" or "中间": where in `text` the character at `i` lies (only blanks before
// it: at its start; only blanks after it: at its end).
const char* place_in(py::handle text, Py_ssize_t i) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    const int kind = PyUnicode_KIND(text.ptr());
    const void* data = PyUnicode_DATA(text.ptr());
    auto blank = [&](Py_ssize_t k) { return Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, k)) != 0; };
    bool after = true, before = true;
    for (Py_ssize_t k = i + 1; k < n && after; ++k) after = blank(k);
    for (Py_ssize_t k = 0; k < i && before; ++k) before = blank(k);
    return after ? "末尾" : before ? "开头" : "中间";
}

// A key goes into a header as it is: a line break, a blank or a character that is no
// ASCII (a full-width letter, a Chinese word) makes the request fail before it is sent,
// or makes the service refuse a key that is right. The key itself is never shown.
void check_key(py::handle key) {
    if (PyUnicode_READY(key.ptr()) != 0) throw py::error_already_set();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(key.ptr());
    const int kind = PyUnicode_KIND(key.ptr());
    const void* data = PyUnicode_DATA(key.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c > 0x20 && c < 0x7f) continue;
        const char* what = line_break(c)             ? "换行"
                           : Py_UNICODE_ISSPACE(c)    ? "空格或制表符"
                           : c < 0xa0                 ? "控制字符"
                                                     : "全角字符、中文等非英文字符";
        raise_reason(PyExc_ValueError,
                     "大模型密钥的{}有{}（第 {} 个字符）：密钥里只能有英文字母、数字和符号，请在{}重新填写“大模型密钥”"
                     "（复制密钥时常会带上末尾的换行或空格）",
                     {py::str(place_in(key, i)), py::str(what), py::int_(i + 1), settings_where(SettingsPart::Llm)});
    }
}

// The client takes the address as written: one without http:// or https:// (or with a
// blank or a line break before it) is sent nowhere, and the client would only say
// "Connection error.". Such an address is named, with what to write instead.
void check_address(py::handle url) {
    if (PyUnicode_READY(url.ptr()) != 0) throw py::error_already_set();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(url.ptr());
    const int kind = PyUnicode_KIND(url.ptr());
    const void* data = PyUnicode_DATA(url.ptr());
    py::str settings = settings_where(SettingsPart::Llm);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (line_break(c) || c < 0x20 || c == 0x7f)
            raise_reason(PyExc_ValueError, "大模型服务的地址 {} 的{}有{}：请在{}重新填写“API地址”，只写网址本身",
                         {shown_address(url), py::str(place_in(url, i)), py::str(line_break(c) ? "换行" : "制表符或控制字符"),
                          settings});
        // a zero-width space, U+FEFF, a direction mark: pasted along, never seen
        if (!Py_UNICODE_ISPRINTABLE(c) && !Py_UNICODE_ISSPACE(c))
            raise_reason(PyExc_ValueError,
                         "大模型服务的地址 {} 的{}有看不见的字符（第 {} 个字符，U+{}）：请在{}重新填写“API地址”，只写网址本身",
                         {shown_address(url), py::str(place_in(url, i)), py::int_(i + 1),
                          py::str("{:04X}").format(static_cast<unsigned long>(c)), settings});
    }
    // the full-width forms a Chinese input method types (ｈｔｔｐ：//, ．) and its full stop
    // 。: the client reads no scheme or host in them (its blank is said as a blank below)
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if ((c < 0xFF01 || c > 0xFF5E) && c != 0x3002) continue;
        PyObject* one = PyUnicode_FromOrdinal(static_cast<int>(c));
        if (!one) throw py::error_already_set();
        py::str character = py::reinterpret_steal<py::str>(one);
        py::str plain = address_forms(py::reinterpret_borrow<py::str>(url));
        raise_reason(PyExc_ValueError,
                     "大模型服务的地址 {} 的{}有全角字符“{}”（第 {} 个字符）：请在{}把“API地址”改用半角（英文）字符书写，"
                     "例如 {}",
                     {shown_address(url), py::str(place_in(url, i)), character,
                      py::int_(i + 1), settings, one_line(masked_address(plain.attr("strip")()), 120)});
    }
    py::str bare = py::str(py::reinterpret_borrow<py::str>(url).attr("strip")());
    py::object lower = bare.attr("lower")();
    const bool web = lower.attr("startswith")(py::make_tuple("http://", "https://")).cast<bool>();
    if (!web) {
        const bool schemed = PySequence_Contains(bare.ptr(), py::str("://").ptr()) == 1;
        if (schemed)
            raise_reason(PyExc_ValueError,
                         "大模型服务的地址 {} 不是网页地址：请在{}把“API地址”写成以 http:// 或 https:// 开头的完整网址",
                         {shown_address(url), settings});
        raise_reason(PyExc_ValueError,
                     "大模型服务的地址 {} 不是完整的网址（缺少开头的 http:// 或 https://）：请在{}把“API地址”写完整，"
                     "例如 {}",
                     {shown_address(url), settings, one_line(masked_address(concat({py::str("http://"), bare})), 120)});
    }
    // blanks go into the request as they are: "/v1 /chat/completions" is no address a service has
    if (n > 0 && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, 0)))
        raise_reason(PyExc_ValueError, "大模型服务的地址 {} 前面有空格：请在{}删去“API地址”前后的空格",
                     {shown_address(url), settings});
    if (n > 0 && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, n - 1)))
        raise_reason(PyExc_ValueError, "大模型服务的地址 {} 后面有空格：请在{}删去“API地址”前后的空格",
                     {shown_address(url), settings});
    for (Py_ssize_t i = 0; i < n; ++i)
        if (Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i)))
            raise_reason(PyExc_ValueError, "大模型服务的地址 {} 中间有空格（第 {} 个字符）：请在{}删去“API地址”里的空格",
                         {shown_address(url), py::int_(i + 1), settings});
    // A user name (and password) written before the host go as the request's login, in
    // place of the key: the service would refuse a key it never got. (A password holding a
    // "/", "?" or "#" would send the request elsewhere, its beginning taken for the host.)
    auto [lead, sep, rest] = address_parts(bare);
    const Py_ssize_t at = login_end(rest);
    if (at >= 0) {
        PyObject* login = PyUnicode_Substring(rest.ptr(), 0, at);
        if (!login) throw py::error_already_set();
        const bool password = PyUnicode_FindChar(login, ':', 0, PyUnicode_GET_LENGTH(login), 1) >= 0;
        Py_DECREF(login);
        const py::str what(password ? "用户名和密码" : "用户名");
        raise_reason(PyExc_ValueError,
                     "大模型服务的地址 {} 里写有{}：请求会拿它去登录，而不发送“大模型密钥”，服务就不认这次请求；"
                     "请在{}把“API地址”改成不带{}的网址，例如 {}",
                     {shown_address(url), what, settings, what, one_line(concat({lead, sep, tail_of(rest, at + 1)}), 120)});
    }
}

// The model name is sent as written: a blank or an invisible character pasted along with
// it makes a name that no service has ("没有模型 'm '" would hide why).
void check_model(py::handle model) {
    if (PyUnicode_READY(model.ptr()) != 0) throw py::error_already_set();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(model.ptr());
    const int kind = PyUnicode_KIND(model.ptr());
    const void* data = PyUnicode_DATA(model.ptr());
    py::str settings = settings_where(SettingsPart::Llm);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        const bool blank = Py_UNICODE_ISSPACE(c) && !line_break(c) && c >= 0x20;
        if ((blank && (i == 0 || i == n - 1)) || (!blank && !Py_UNICODE_ISPRINTABLE(c))) {
            const char* what = blank                 ? "空格"
                               : line_break(c)       ? "换行"
                               : c < 0x20 || c == 0x7f ? "制表符或控制字符"
                                                       : "看不见的字符";
            raise_reason(PyExc_ValueError, "模型名 {} 的{}有{}（第 {} 个字符）：请在{}重新填写“模型名”，只写模型名本身",
                         {short_repr(model, 80), py::str(place_in(model, i)), py::str(what), py::int_(i + 1), settings});
        }
    }
}

// A failed request is asked again as the client library would (a lost connection, a
// time-out, a refusal that a service gives while busy: 408, 409, 429, 500 and above, or
// whatever its header x-should-retry says), at most twice. A service that asks for a wait
// (Retry-After) is waited for only while all the waits of one cell stay within
// kPatience: a longer wait is said at once, with the time the service asked for, rather
// than leaving the cell on its status for minutes.
constexpr int kRetries = 2;
constexpr double kPatience = 20.0;

// Whether a failed request is worth sending again.
bool worth_retrying(py::handle error) {
    if (is_a(error, "openai", "APITimeoutError") || is_a(error, "openai", "APIConnectionError")) return true;
    if (!is_a(error, "openai", "APIStatusError")) return false;
    py::object response = py::getattr(error, "response", py::none());
    py::object headers = response.is_none() ? py::none() : py::getattr(response, "headers", py::none());
    if (!headers.is_none()) {
        py::object said = headers.attr("get")("x-should-retry");
        if (is_str(said) && py::str(said).equal(py::str("true"))) return true;
        if (is_str(said) && py::str(said).equal(py::str("false"))) return false;
    }
    long status = small_number(py::getattr(error, "status_code", py::none()));
    if (status == 429) return !quota_used_up(error);  // an account without credit stays without
    return status == 408 || status == 409 || status >= 500;
}

// The wait before asking again when the service named none: half a second, then one,
// less up to a quarter (so that cells refused together do not ask again together).
double backoff(int retry) {
    thread_local std::mt19937 random{std::random_device{}()};
    return 0.5 * std::pow(2.0, retry) * (1.0 - 0.25 * std::uniform_real_distribution<double>(0.0, 1.0)(random));
}

// Whether a text holds events as a stream of server-sent events carries them (a line that
// begins with "data:").
bool holds_events(py::handle text) {
    const py::str data("data:");
    for (auto line : py::reinterpret_borrow<py::str>(text).attr("splitlines")()) {
        Py_ssize_t at = PyUnicode_Tailmatch(line.ptr(), data.ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (at < 0) throw py::error_already_set();
        if (at) return true;
    }
    return false;
}

// A chunk as the reading of a chunk takes it, whose delta carries the "content" and
// "reasoning_content" of `fields` (a dict: a whole answer's message, or the delta of one
// event of the stream), each a text or None; the reasoning also as services that name it
// "reasoning" send it. `finish` is the choice's "finish_reason" (None when it has none).
// With no fields, a chunk without choices.
py::object answer_chunk(py::handle fields, py::handle finish = py::none()) {
    py::object ns = import("types").attr("SimpleNamespace");
    py::list choices;
    if (fields) {
        py::dict delta;
        for (const char* name : {"content", "reasoning_content"}) {
            py::object v = fields.attr("get")(name);
            if (!is_str(v) && std::string_view(name) == "reasoning_content") v = fields.attr("get")("reasoning");
            delta[name] = is_str(v) ? v : py::none();
        }
        py::dict choice;
        choice["delta"] = ns(**delta);
        choice["finish_reason"] = is_str(finish) ? py::reinterpret_borrow<py::object>(finish) : py::none();
        choices.append(ns(**choice));
    }
    return ns(py::arg("choices") = choices);
}

// Whether a code of a body says it failed: a number or a text but 0, 200, "ok", "success".
bool failure_code(py::handle code) {
    if (PyBool_Check(code.ptr()) || code.is_none()) return false;
    if (PyLong_Check(code.ptr())) {
        const long v = PyLong_AsLong(code.ptr());
        if (v == -1 && PyErr_Occurred()) PyErr_Clear();
        return v != 0 && v != 200;
    }
    if (!is_str(code) || blank_text(code)) return false;
    py::str lower = py::str(code.attr("strip")().attr("lower")());
    for (const char* fine : {"0", "200", "ok", "success", "succeeded"})
        if (lower.equal(py::str(fine))) return false;
    return true;
}

// Whether a body of JSON of another shape than an OpenAI-compatible service's is an error
// report: its error fields ("error_code", "error_msg", "errcode", "Error"), a failed
// "base_resp", a failing code ("code", "Code", "status_code") beside words, "success": false.
bool error_sign(py::handle data) {
    py::dict body = py::reinterpret_borrow<py::dict>(data);
    for (const char* key : {"error_code", "errcode", "errorCode"})
        if (failure_code(body.attr("get")(key))) return true;
    for (const char* key : {"error_msg", "errmsg", "error_message", "errorMessage", "errorMsg", "err_msg"}) {
        py::object words = body.attr("get")(key);
        if (is_str(words) && !blank_text(words)) return true;
    }
    if (PyDict_Check(body.attr("get")("Error").ptr())) return true;
    py::object base = body.attr("get")("base_resp");
    if (PyDict_Check(base.ptr()) && failure_code(base.attr("get")("status_code"))) return true;
    if (body.attr("get")("success").is(py::bool_(false))) return true;
    if (json_message(data).is_none()) return false;
    for (const char* key : {"code", "Code", "status_code"})
        if (failure_code(body.attr("get")(key))) return true;
    return false;
}

// One body of JSON in place of the stream: an error the service reports (raised, in its
// words), or a whole answer (returned as one chunk whose delta carries it); None when the
// text is no JSON; any other JSON is said as no answer when `typed` (the body was sent as
// JSON), else None (a text that happens to be JSON: quoted as the text it is).
py::object json_body(py::handle body, py::handle host, const Secrets& secrets, bool typed) {
    py::str settings = settings_where(SettingsPart::Llm);
    py::object data;
    try {
        data = import("json").attr("loads")(body);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return py::none();  // no JSON after all
    }
    // an error said in its words, judged by them and by its code and type (an account
    // without credit: no retry will help)
    auto reported = [&](py::handle record, py::handle message) {
        if (!is_str(message) || blank_text(message))
            raise_own("大模型服务 {} 没有发来回答，只报告了出错（服务没有附上说明）：请稍后再试，或在{}核对"
                      "“模型名”和“大模型密钥”",
                      {host, settings});
        auto field = [&](const char* name) {
            return PyDict_Check(record.ptr()) ? py::object(record.attr("get")(name)) : py::object(py::none());
        };
        if (refusal_of(0, field("code"), field("type"), -1, message) == Refusal::QuotaUsedUp)
            raise_own("大模型服务 {} 说这个账户的额度已用完（服务的原话：{}）：请到服务商处充值或升级套餐，"
                      "或在{}换用还有额度的“大模型密钥”",
                      {host, quoted_words(message, 300, secrets), settings});
        raise_own("大模型服务 {} 没有发来回答，只报告了出错（服务的原话：{}）：请稍后再试，或在{}核对“模型名”"
                  "和“大模型密钥”",
                  {host, quoted_words(message, 300, secrets), settings});
    };
    if (PyDict_Check(data.ptr())) {
        py::object error = data.attr("get")("error");
        if (!error.is_none()) {
            // its words: the error's message, else the message of a record of another shape;
            // an error without any is said as one (never the add-in's own rendering of it)
            py::object message = PyDict_Check(error.ptr()) ? py::object(error.attr("get")("message")) : error;
            if (!is_str(message) || blank_text(message))
                message = PyDict_Check(error.ptr()) || PyList_Check(error.ptr()) ? json_message(error) : py::none();
            reported(error, message);
        }
        // a whole answer: choices[0].message, as a chunk whose delta carries it
        py::object choices = data.attr("get")("choices");
        if (PyList_Check(choices.ptr()) && PyList_GET_SIZE(choices.ptr()) > 0) {
            py::object first = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(choices.ptr(), 0));
            py::object message = PyDict_Check(first.ptr()) ? py::object(first.attr("get")("message")) : py::none();
            if (PyDict_Check(message.ptr())) return answer_chunk(message, first.attr("get")("finish_reason"));
        }
        // no answer, but an error in a shape of another service ({"error_code": 110, "error_msg":
        // …}, {"base_resp": {"status_code": 1008, "status_msg": …}}, {"Code": …, "Message": …}):
        // a refusal sent with status 200, said in its words
        if (typed && error_sign(data)) reported(data, json_message(data));
    }
    if (!typed) return py::none();
    raise_own("大模型服务 {} 发来的不是回答（它发来的是：{}）：这个地址也许不是 OpenAI 兼容的大模型服务，请在{}核对"
              "“API地址”",
              {host, short_repr(mask_secrets(body, secrets), 120), settings});
}

// What a service sent in place of the answer's stream, which the client would read as a
// stream without an event (an empty answer, as if the model had said nothing). A body of
// any type but an event stream is read whole first:
// - a web page (the address of a site, or of a service's web pages rather than its API,
//   that answers every path): said, with the words it shows;
// - one JSON body: an error the service reports with status 200 (said, in its words), or
//   a whole answer of a service that does not stream: returned as one chunk;
// - events sent under another type (a proxy that names a stream text/plain or JSON):
//   None, the client reads them as the stream they are;
// - any other text (a gateway's "Service temporarily unavailable" with status 200), or
//   nothing at all: said, in its words.
// None for an event stream (EventReader reads it, and a body of JSON sent under the
// stream's type). The words quoted have the secrets masked.
py::object whole_body(py::handle stream, py::handle base_url, const Secrets& secrets) {
    py::object response = py::getattr(stream, "response", py::none());
    if (response.is_none()) return py::none();
    py::object type = response.attr("headers").attr("get")("content-type", "");
    py::object lower = is_str(type) ? py::object(type.attr("lower")()) : py::object(py::str(""));
    if (lower.attr("startswith")("text/event-stream").cast<bool>()) return py::none();
    const bool page = lower.attr("startswith")(py::make_tuple("text/html", "application/xhtml")).cast<bool>();
    const bool json = lower.attr("startswith")("application/json").cast<bool>();
    response.attr("read")();
    py::object body = response.attr("text");
    py::object host = server_of_address(base_url);
    py::str settings = settings_where(SettingsPart::Llm);
    if (page) {
        py::str words = page_words(body, 200, secrets);
        if (blank_text(words))
            raise_own("大模型服务 {} 发来的是一个网页，不是大模型的回答：这个地址也许不是大模型服务的 API 地址，"
                      "请在{}核对“API地址”（OpenAI 兼容的服务多以 /v1 结尾）",
                      {host, settings});
        raise_own("大模型服务 {} 发来的是一个网页，不是大模型的回答（网页上写着：{}）：这个地址也许不是大模型服务的 "
                  "API 地址，请在{}核对“API地址”（OpenAI 兼容的服务多以 /v1 结尾）",
                  {host, words, settings});
    }
    // a body that is an answer (or an error) in JSON is read as one whatever its type (a
    // gateway that names it text/plain)
    if (json || py::str(body.attr("lstrip")()).attr("startswith")("{").cast<bool>()) {
        py::object answer = json_body(body, host, secrets, json);
        if (!answer.is_none()) return answer;
    }
    // no JSON after all, or a body of another type
    if (holds_events(body)) return py::none();  // (the client reads it again)
    if (blank_text(body))
        raise_own("大模型服务 {} 没有发来回答（它发来的内容是空的）：请稍后再试，或在{}核对“API地址”", {host, settings});
    raise_own("大模型服务 {} 没有发来回答，只发来一段文字（服务的原话：{}）：请稍后再试，或在{}核对“API地址”",
              {host, quoted_words(body, 200, secrets), settings});
}

// Whether a chunk carries a piece of the answer (or of the model's reasoning): the
// opening chunk that names the role, an empty delta or a usage report carries none.
bool carries_answer(py::handle chunk);

// Why the service cut its answer short, by a chunk's finish reason (null: it did not).
struct Cut;
const Cut* cut_by_service(py::handle chunk);

// `text` read as JSON; an empty object when it is no JSON.
py::object json_or_nothing(py::handle text) {
    try {
        return import("json").attr("loads")(text);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return py::object();
    }
}

// The answer's stream read from the bytes of the response, as services send server-sent
// events: lines that end in CR LF, LF or CR; "data:" with or without a blank after the
// colon; the data of one event over several "data:" lines (joined by line breaks, or, where
// that is no JSON, without them: a JSON text cut in two); the last event read also when
// neither a blank line nor "[DONE]" follows it (the stream just ended). An event named
// "error", and an event whose JSON carries "error", is the service's report of a failure:
// raised as the client's APIError with the service's words. An event of another name whose
// data is no JSON (a "ping" that keeps the connection open) is passed over. A body whose
// first character (blanks aside) is "{" is no stream but one body of JSON sent under the
// stream's type (a whole answer, an error): read as whole_body reads JSON. A failure of
// the transport is raised as the client raises it (APITimeoutError, APIConnectionError),
// with the transport's error as its cause.
class EventReader {
public:
    EventReader(py::object response, py::object host, const Secrets& secrets)
        : response_(std::move(response)), host_(std::move(host)), secrets_(secrets) {
        bytes_ = py::reinterpret_steal<py::object>(PyObject_GetIter(response_.attr("iter_bytes")().ptr()));
        if (!bytes_) throw py::error_already_set();
    }

    // The next chunk; an empty object once the stream has ended.
    py::object next() {
        while (!done_) {
            if (!began_) {
                if (!begin()) continue;
                if (done_) return std::move(whole_);
            }
            std::string line;
            if (!take_line(line)) {
                if (ended_) {
                    done_ = true;
                    return dispatch();  // the last event, with no blank line after it
                }
                fill();
                continue;
            }
            if (line.empty()) {
                py::object chunk = dispatch();
                if (chunk) return chunk;
            } else {
                field(line);
            }
        }
        return py::object();
    }

private:
    // More bytes of the body into the buffer; at its end, ended_.
    void fill() {
        PyObject* item = PyIter_Next(bytes_.ptr());
        if (item) {
            py::object piece = py::reinterpret_steal<py::object>(item);
            char* data = nullptr;
            Py_ssize_t n = 0;
            if (PyBytes_AsStringAndSize(piece.ptr(), &data, &n) != 0) throw py::error_already_set();
            if (pos_ > 0 && pos_ == buf_.size()) {
                buf_.clear();
                pos_ = 0;
            } else if (pos_ > (1 << 16) && pos_ * 2 > buf_.size()) {
                buf_.erase(0, pos_);
                pos_ = 0;
            }
            buf_.append(data, static_cast<size_t>(n));
            return;
        }
        if (!PyErr_Occurred()) {
            ended_ = true;
            return;
        }
        py::error_already_set e;
        if (!e.matches(PyExc_Exception)) throw e;
        bool timeout = false;
        for (auto base : py::reinterpret_borrow<py::tuple>(e.type().attr("__mro__")))
            timeout = timeout || py::str(base.attr("__name__")).equal(py::str("TimeoutException"));
        py::object kind = import_from("openai", timeout ? "APITimeoutError" : "APIConnectionError");
        py::object err = kind(py::arg("request") = response_.attr("request"));
        py::object cause = e.value();
        PyException_SetCause(err.ptr(), cause.inc_ref().ptr());  // steals
        PyException_SetContext(err.ptr(), cause.inc_ref().ptr());
        PyErr_SetObject(kind.ptr(), err.ptr());
        throw py::error_already_set();
    }

    // Until the first character that is no blank: false while more bytes are needed. A
    // body of JSON is read whole (whole_ set and done_, when it holds an answer).
    bool begin() {
        size_t i = pos_;
        if (buf_.compare(i, 3, "\xEF\xBB\xBF") == 0) i += 3;  // a byte-order mark: no part of the first line
        size_t j = i;
        while (j < buf_.size() && (buf_[j] == ' ' || buf_[j] == '\t' || buf_[j] == '\r' || buf_[j] == '\n')) ++j;
        if (j == buf_.size() && !ended_) {
            fill();
            return false;
        }
        began_ = true;
        pos_ = i;
        if (j < buf_.size() && buf_[j] == '{') {
            while (!ended_) fill();
            py::object answer = json_body(vcore::str(std::string_view(buf_).substr(pos_)), host_, secrets_, true);
            if (!answer.is_none()) {
                whole_ = std::move(answer);
                done_ = true;
            }
            // else no JSON after all: read as the lines of a stream
        }
        return true;
    }

    // The next whole line of the buffer (without its end), or false when none is there yet;
    // at the end of the body, what is left is the last line.
    bool take_line(std::string& line) {
        const size_t at = buf_.find_first_of("\r\n", pos_);
        if (at == std::string::npos) {
            if (!ended_ || pos_ == buf_.size()) return false;
            line.assign(buf_, pos_, std::string::npos);
            pos_ = buf_.size();
            return true;
        }
        if (buf_[at] == '\r' && at + 1 == buf_.size() && !ended_) return false;  // a CR LF cut in two
        line.assign(buf_, pos_, at - pos_);
        pos_ = at + (buf_[at] == '\r' && at + 1 < buf_.size() && buf_[at + 1] == '\n' ? 2 : 1);
        return true;
    }

    // One line of an event: "name: value" ("name:value"); a line that begins with ":" is
    // a comment. Fields other than "event" and "data" are passed over.
    void field(const std::string& line) {
        if (line[0] == ':') return;
        const size_t colon = line.find(':');
        const std::string_view name = std::string_view(line).substr(0, colon);
        std::string_view value = colon == std::string::npos ? std::string_view() : std::string_view(line).substr(colon + 1);
        if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
        if (name == "data") data_.emplace_back(value);
        else if (name == "event") event_.assign(value);
    }

    static std::string joined(const std::vector<std::string>& lines, const char* between) {
        std::string out;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i) out += between;
            out += lines[i];
        }
        return out;
    }

    // The chunk of the event read so far (an empty object when it carries none); "[DONE]"
    // ends the stream.
    py::object dispatch() {
        std::string event = std::move(event_);
        std::vector<std::string> lines = std::move(data_);
        event_.clear();
        data_.clear();
        if (lines.empty()) return py::object();
        std::string data = joined(lines, "\n");
        if (event != "error" && data.compare(0, 6, "[DONE]") == 0) {
            done_ = true;
            return py::object();
        }
        py::str text = vcore::str(data);
        py::object body = json_or_nothing(text);
        if (!body && lines.size() > 1) body = json_or_nothing(vcore::str(joined(lines, "")));
        if (event == "error") reported(body ? body : py::object(text), text);
        if (!body) {
            if (!event.empty() && event != "message") return py::object();
            import("json").attr("loads")(text);  // raises: a line that is no JSON
        }
        if (!PyDict_Check(body.ptr())) return answer_chunk(py::handle());
        py::object error = body.attr("get")("error");
        py::object choices = body.attr("get")("choices");
        // (an error in the shape of another service's: {"error_code": …, "error_msg": …})
        if (PyObject_IsTrue(error.ptr()) == 1 || (!PyList_Check(choices.ptr()) && error_sign(body)))
            reported(body, text);
        if (!PyList_Check(choices.ptr()) || PyList_GET_SIZE(choices.ptr()) == 0) return answer_chunk(py::handle());
        py::object first = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(choices.ptr(), 0));
        if (!PyDict_Check(first.ptr())) return answer_chunk(py::handle());
        py::object delta = first.attr("get")("delta");
        if (!PyDict_Check(delta.ptr())) delta = first.attr("get")("message");  // a whole answer as one event
        return answer_chunk(PyDict_Check(delta.ptr()) ? py::handle(delta) : py::handle(py::dict()),
                            first.attr("get")("finish_reason"));
    }

    // An error the service reported in the stream, raised in its words: the message of
    // its "error" (or the event's own "message"), else the event's data as it came.
    [[noreturn]] void reported(py::handle body, py::handle text) {
        py::object message = py::none();
        if (PyDict_Check(body.ptr())) {
            py::object error = body.attr("get")("error");
            message = PyDict_Check(error.ptr()) ? py::object(error.attr("get")("message")) : error;
            if (!is_str(message) || blank_text(message)) message = body.attr("get")("message");
            if (!is_str(message) || blank_text(message)) message = json_message(body);
        }
        if (!is_str(message) || blank_text(message)) message = py::reinterpret_borrow<py::object>(text);
        // the error's record as the client keeps a refusal's (its "code" and "type" read from it)
        py::object record = PyDict_Check(body.ptr()) ? py::object(body.attr("get")("error")) : py::none();
        if (!PyDict_Check(record.ptr())) record = py::reinterpret_borrow<py::object>(body);
        py::object kind = import_from("openai", "APIError");
        py::object err = kind(message, response_.attr("request"), py::arg("body") = record);
        PyErr_SetObject(kind.ptr(), err.ptr());
        throw py::error_already_set();
    }

    py::object response_, host_, bytes_, whole_;
    const Secrets& secrets_;
    std::string buf_;
    size_t pos_ = 0;
    std::string event_;
    std::vector<std::string> data_;
    bool began_ = false, ended_ = false, done_ = false;
};

// An error's texts (its arguments, its message) with the secrets masked: the client's own
// text quotes the body it got ("Error code: 401 - {'error': …}") where no reason replaced it.
void mask_error(py::handle error, const Secrets& secrets) {
    try {
        py::object args = py::getattr(error, "args", py::none());
        if (PyTuple_Check(args.ptr())) {
            py::list masked;
            for (auto a : args)
                masked.append(is_str(a) ? py::object(mask_secrets(a, secrets))
                                        : py::object(py::reinterpret_borrow<py::object>(a)));
            py::setattr(error, "args", py::tuple(masked));
        }
        py::object message = py::getattr(error, "message", py::none());
        if (is_str(message)) py::setattr(error, "message", mask_secrets(message, secrets));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // an error whose texts cannot be set: left as it is
    }
}

// The texts of the chunks with every character whole. A service that cuts its text by
// UTF-16 units may send the two halves of a character past U+FFFF (an emoji) in two
// events ("前\ud83d", then "\ude00后"), which JSON reads as two lone halves that no cell
// and no file can hold: a high half at the end of a piece waits for the next piece of the
// same field (the answer, the reasoning); two halves side by side are their character; a
// half without its other one is U+FFFD. Never a lone half handed on.
class Halves {
public:
    // The chunk's texts mended in place.
    void mend(py::handle chunk) {
        py::object choices = py::getattr(chunk, "choices", py::none());
        if (!PyList_Check(choices.ptr()) || PyList_GET_SIZE(choices.ptr()) == 0) return;
        py::object delta = py::getattr(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(choices.ptr(), 0)), "delta",
                                       py::none());
        if (delta.is_none()) return;
        for (int f = 0; f < 2; ++f) {
            py::object v = py::getattr(delta, kFields[f], py::none());
            if (!is_str(v)) continue;
            py::setattr(delta, kFields[f], joined(v, held_[f]));
        }
    }

    // A chunk that carries the halves still held, each as U+FFFD; an empty object when none is.
    py::object rest() {
        py::dict fields;
        for (int f = 0; f < 2; ++f)
            if (held_[f]) fields[kFields[f]] = py::str("\uFFFD");
        if (PyDict_GET_SIZE(fields.ptr()) == 0) return py::object();
        held_[0] = held_[1] = 0;
        return answer_chunk(fields);
    }

private:
    static bool high(Py_UCS4 c) { return c >= 0xD800 && c < 0xDC00; }
    static bool low(Py_UCS4 c) { return c >= 0xDC00 && c < 0xE000; }

    // `piece` after the half held before it, its pairs joined; a high half at its end held.
    static py::object joined(py::handle piece, Py_UCS4& held) {
        PyObject* t = piece.ptr();
        const int kind = PyUnicode_KIND(t);
        const void* data = PyUnicode_DATA(t);
        const Py_ssize_t n = PyUnicode_GET_LENGTH(t);
        bool halves = held != 0;
        for (Py_ssize_t i = 0; i < n && !halves && kind != PyUnicode_1BYTE_KIND; ++i) {
            const Py_UCS4 c = PyUnicode_READ(kind, data, i);
            halves = high(c) || low(c);
        }
        if (!halves) return py::reinterpret_borrow<py::object>(piece);
        std::u32string out;
        out.reserve(static_cast<size_t>(n) + 1);
        Py_UCS4 pending = held;
        held = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            const Py_UCS4 c = PyUnicode_READ(kind, data, i);
            if (pending && low(c)) {
                out += static_cast<char32_t>(0x10000 + ((pending - 0xD800) << 10) + (c - 0xDC00));
                pending = 0;
                continue;
            }
            if (pending) out += U'\uFFFD';
            pending = 0;
            if (high(c)) pending = c;
            else out += low(c) ? U'\uFFFD' : static_cast<char32_t>(c);
        }
        held = pending;
        PyObject* r = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size()));
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    }

    static constexpr const char* kFields[2] = {"content", "reasoning_content"};
    Py_UCS4 held_[2] = {0, 0};
};

// The reader thread: client, request, then every chunk into the queue. Nothing is sent
// once the generator has gone (its stop flag is looked at before each request, and by the
// client's hooks where the request would leave).
void read_stream(const std::shared_ptr<Feed>& feed, const py::dict& client_kw, const py::dict& request_kw) {
    Sending sending(feed);
    const Secrets secrets{client_kw["api_key"]};
    py::object client, stream;
    py::object err;
    Stage stage = Stage::Asking;
    double wait = -1;  // the wait the service asked for with its last refusal
    try {
        client = client_for(client_kw);
        py::object create = client.attr("chat").attr("completions").attr("create");
        double waited = 0;
        for (int retry = 0; !stream && !feed->stopped(); ++retry) {
            try {
                stream = create(**request_kw);
            } catch (py::error_already_set& e) {
                feed->release_connection();
                if (feed->stopped()) break;  // (also what the hooks raise)
                if (!e.matches(PyExc_Exception) || !worth_retrying(e.value())) throw;
                double asked = asked_wait(e.value());
                if (retry >= kRetries || asked > kPatience - waited) {
                    wait = asked;  // (said with the refusal)
                    throw;
                }
                double pause = asked > 0 ? asked : backoff(retry);
                waited += pause;
                if (!feed->pause(pause)) break;  // the cell is gone: nobody to ask for
            }
        }
        if (stream) stage = Stage::Accepted;
        Halves halves;
        bool cut = false;  // the service ended the answer for a cause of its own (said by the cell)
        auto hand_on = [&](py::object chunk) {
            halves.mend(chunk);
            if (stage == Stage::Accepted && !cut) cut = cut_by_service(chunk) != nullptr;
            if (stage == Stage::Accepted && carries_answer(chunk)) stage = Stage::Answering;
            feed->push(std::move(chunk));
        };
        py::object whole = stream ? whole_body(stream, client_kw["base_url"], secrets) : py::none();
        if (!whole.is_none()) {
            hand_on(std::move(whole));
        } else if (stream) {
            EventReader events(stream.attr("response"), server_of_address(client_kw["base_url"]), secrets);
            for (;;) {
                feed->wait_for_room();
                if (feed->stopped()) break;
                py::object chunk = events.next();
                if (!chunk) break;
                hand_on(std::move(chunk));
            }
        }
        if (py::object rest = halves.rest(); rest && !feed->stopped()) hand_on(std::move(rest));
        // a stream that ended without a word of an answer (only its end, only a finish, a
        // text that holds no event): no answer, not an empty one; one the service cut (its
        // filter) is said by why it was cut
        if (stream && stage == Stage::Accepted && !cut && !feed->stopped())
            raise_own("大模型服务 {} 没有发来回答（它发来的数据流里没有回答的内容）：请重试，或在{}核对“API地址”和“模型名”",
                      {server_of_address(client_kw["base_url"]), settings_where(SettingsPart::Llm)});
    } catch (py::error_already_set& e) {
        // a cell that has gone is told nothing (its connection was shut down under the read)
        if (!feed->stopped()) {
            err = e.value();
            bool own = py::hasattr(err, kOwnWords);
            try {
                own = own || reword(err, client_kw["base_url"], request_kw["model"], stage, wait, secrets);
            } catch (py::error_already_set&) {
                // the client's own text is kept
            }
            if (!own) mask_error(err, secrets);
        }
    } catch (const std::exception& e) {
        err = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(mask_secrets(py::str(e.what()), secrets));
    }
    // Hang up: the rest of an abandoned answer is not read (the shared client stays open).
    feed->release_connection();
    if (stream) {
        try {
            stream.attr("close")();
        } catch (py::error_already_set&) {
        }
    }
    feed->finish(err);
}

// Sends the request of one prompt on a new reader thread and returns its feed.
std::shared_ptr<Feed> start_feed(py::object api_key, py::object base_url, py::object model, py::object temperature,
                                 py::object system_content, py::object prompt) {
    auto feed = std::make_shared<Feed>();
    feed->loop = import("asyncio").attr("get_running_loop")();

    py::dict client_kw;
    client_kw["api_key"] = api_key;
    client_kw["base_url"] = base_url;
    client_kw["max_retries"] = py::int_(0);  // asked again here (read_stream)
    // The client waits up to its own time-out for each step of a request;
    // VANTOR_LLM_TIMEOUT (seconds) sets another one (a test's short wait).
    py::object limit = import("os").attr("environ").attr("get")("VANTOR_LLM_TIMEOUT");
    double seconds = 0;
    if (decimal_text(limit, seconds) && seconds > 0) client_kw["timeout"] = py::float_(seconds);
    // A question without a system text goes without a system message: an empty one is
    // refused by services that take no empty message, and would refuse every plain question.
    py::list messages;
    if (!system_content.is_none() && !blank_text(system_content)) {
        py::dict sys_msg;
        sys_msg["role"] = "system";
        sys_msg["content"] = is_str(system_content) ? py::object(whole_characters(system_content)) : system_content;
        messages.append(sys_msg);
    }
    py::dict user_msg;
    user_msg["role"] = "user";
    // a half of a character a cell holds alone (no text sent can carry it) goes as U+FFFD,
    // as such a half in an answer comes back
    user_msg["content"] = is_str(prompt) ? py::object(whole_characters(prompt)) : prompt;
    messages.append(user_msg);
    py::dict request_kw;
    request_kw["model"] = model;
    request_kw["temperature"] = temperature;
    request_kw["messages"] = messages;
    request_kw["stream"] = py::bool_(true);

    py::cpp_function body([feed, client_kw, request_kw]() { read_stream(feed, client_kw, request_kw); });
    py::dict kw;
    kw["target"] = body;
    kw["name"] = "vantorpy-llm-stream";
    kw["daemon"] = py::bool_(true);
    import("threading").attr("Thread")(**kw).attr("start")();
    return feed;
}

// ---- reading a chunk ----------------------------------------------------------------------------

// A chunk without choices (such as a closing usage report) carries no answer.
bool has_choices(py::handle chunk) {
    py::object choices = py::getattr(chunk, "choices", py::none());
    return !choices.is_none() && py::len(choices) > 0;
}

// The first choice's delta (None when it has none).
py::object first_delta(py::handle chunk) {
    py::object choices = chunk.attr("choices");
    return py::getattr(choices[py::int_(0)], "delta", py::none());
}

// A non-empty text field of the delta, or None.
py::object text_field(py::handle delta, const char* name) {
    if (delta.is_none()) return py::none();
    py::object v = py::getattr(delta, name, py::none());
    if (is_str(v) && PyUnicode_GET_LENGTH(v.ptr()) > 0) return v;
    return py::none();
}

bool carries_answer(py::handle chunk) {
    if (!has_choices(chunk)) return false;
    py::object delta = first_delta(chunk);
    return !text_field(delta, "content").is_none() || !text_field(delta, "reasoning_content").is_none();
}

py::str concat(py::handle a, py::handle b) {
    PyObject* r = PyUnicode_Concat(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

py::str slice(py::handle s, Py_ssize_t from, Py_ssize_t to) {
    PyObject* r = PyUnicode_Substring(s.ptr(), from, to);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

Py_ssize_t find(py::handle s, py::handle what, Py_ssize_t from) {
    Py_ssize_t r = PyUnicode_Find(s.ptr(), what.ptr(), from, PyUnicode_GET_LENGTH(s.ptr()), 1);
    if (r == -2) throw py::error_already_set();
    return r;
}

// The answer with its reasoning blocks ("<think>" ... "</think>", across lines too)
// removed and the white space at both ends trimmed. The text is kept as received,
// so trimming never joins two paragraphs; each chunk is scanned once.
class ThinkCleaner {
public:
    void add(py::handle piece) {
        const py::str open("<think>"), close("</think>");
        py::str s = concat(pending_, piece);
        Py_ssize_t close_from = close_from_;
        for (;;) {
            Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
            Py_ssize_t i = find(s, open, 0);
            if (i < 0) {
                Py_ssize_t k = partial_open(s, n);  // a "<thi" at the end may still become a block
                done_ = concat(done_, slice(s, 0, n - k));
                pending_ = slice(s, n - k, n);
                close_from_ = 0;
                return;
            }
            Py_ssize_t from = i + 7;
            if (i == 0 && close_from > from) from = close_from;
            Py_ssize_t j = find(s, close, from);
            if (j < 0) {
                done_ = concat(done_, slice(s, 0, i));
                pending_ = slice(s, i, n);
                Py_ssize_t m = PyUnicode_GET_LENGTH(pending_.ptr());
                close_from_ = m > 14 ? m - 7 : 7;  // where a later "</think>" may start
                return;
            }
            done_ = concat(done_, slice(s, 0, i));
            s = slice(s, j + 8, n);
            close_from = 0;
            dropped_ = true;
        }
    }

    py::str text() const { return py::str(concat(done_, pending_).attr("strip")()); }
    // Whether a whole block of reasoning has been removed.
    bool dropped() const { return dropped_; }
    // Whether all that came is a block of reasoning never closed ("<think>想一想", then the
    // stream's end): the model's thinking, no answer.
    bool only_thinking() const {
        const py::str open("<think>");
        return blank_text(done_) && PyUnicode_Tailmatch(pending_.ptr(), open.ptr(), 0, PY_SSIZE_T_MAX, -1) == 1;
    }
    // Whether no answer came: nothing but blanks, or nothing but reasoning.
    bool no_answer() const { return blank_text(text()) || only_thinking(); }

private:
    static Py_ssize_t partial_open(py::handle s, Py_ssize_t n) {
        static const char* open = "<think>";
        for (Py_ssize_t k = std::min<Py_ssize_t>(6, n); k > 0; --k) {
            py::str head(std::string(open, static_cast<size_t>(k)));
            if (PyUnicode_Tailmatch(s.ptr(), head.ptr(), n - k, n, 1) == 1) return k;
        }
        return 0;
    }

    py::str done_ = py::str("");
    py::str pending_ = py::str("");
    Py_ssize_t close_from_ = 0;
    bool dropped_ = false;
};

// ---- the generators -----------------------------------------------------------------------------

// Why a service cut its answer short, and what to do about it.
struct Cut {
    const char* why;
    const char* advice;
};
constexpr Cut kCutByLength{"达到了长度上限", "请重试，或把问题拆小、要求回答简短些"};
constexpr Cut kCutByFilter{"被服务的内容过滤拦下了", "请修改提问后重试"};
constexpr Cut kCutForResources{"服务的资源不足，停止了回答", "请稍后重试"};

// Why the service cut its answer short, by the choice's finish reason: a limit of its length
// ("length", "max_tokens"), its filter ("content_filter", "sensitive"), its lack of resources
// ("insufficient_system_resource"); null for an answer it ended itself ("stop", tool calls)
// or a chunk that does not end it.
const Cut* cut_by_service(py::handle chunk) {
    if (!has_choices(chunk)) return nullptr;
    py::object choice = chunk.attr("choices")[py::int_(0)];
    py::object why = py::getattr(choice, "finish_reason", py::none());
    if (!is_str(why)) return nullptr;
    py::str lower = py::str(why.attr("lower")());
    for (const char* word : {"length", "max_tokens", "model_length"})
        if (lower.equal(py::str(word))) return &kCutByLength;
    for (const char* word : {"content_filter", "sensitive", "safety"})
        if (lower.equal(py::str(word))) return &kCutByFilter;
    if (lower.equal(py::str("insufficient_system_resource"))) return &kCutForResources;
    return nullptr;
}

// Rows of one cell each: the answer cut at every "###".
py::list column(py::handle text) {
    py::list rows;
    for (auto piece : py::reinterpret_borrow<py::str>(text).attr("split")("###")) {
        py::list row;
        row.append(piece);
        rows.append(row);
    }
    return rows;
}

// The first `num` pieces, trimmed, padded with empty cells to `num` rows.
py::list column_of(py::handle text, py::handle num) {
    py::list pieces = py::reinterpret_borrow<py::str>(text).attr("split")("###");
    py::object sl = py::reinterpret_steal<py::object>(PySlice_New(Py_None, num.ptr(), Py_None));
    if (!sl) throw py::error_already_set();
    py::list rows;
    for (auto piece : pieces[sl]) {
        py::list row;
        row.append(piece.attr("strip")());
        rows.append(row);
    }
    // `num` ends a slice of any size; the padding stops at the sheet's last row
    constexpr long long kSheetRows = 1048576;
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(num.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    n = overflow > 0 ? kSheetRows : std::min(n, kSheetRows);
    while (static_cast<long long>(py::len(rows)) < n) {
        py::list row;
        row.append(py::str(""));
        rows.append(row);
    }
    return rows;
}

enum class Shape { Text, Column, Count };

// Marks the error that ends a cell's answer as leaving no part of a result: the values the
// cell showed before it (the model's reasoning) are no answer begun, and a host keeps none
// of them (the host runner keeps a part of an answer that broke off, `partial`, unless the
// error says `no_result`). An error that takes no attribute is left as it is.
void mark_no_result(py::handle error) {
    if (PyObject_SetAttrString(error.ptr(), "no_result", Py_True) < 0) PyErr_Clear();
}

// One generator body for the three functions:
//   Text:   llm: after every chunk the whole answer so far (reasoning shown or cleaned away)
//   Column: llmEx: after every chunk the answer cut at "###"
//   Count:  llmGen: after every chunk with content, `num` trimmed pieces
AsyncGen answer_gen(Shape shape, py::object api_key, py::object base_url, py::object model, py::object temperature,
                    py::object prompt, py::object system_content, bool show_reasoning, py::object num) {
    // without these the client would only say "Missing credentials" or "Connection error."
    require_setting(api_key, "大模型的密钥", "大模型密钥");
    require_setting(base_url, "大模型服务的地址", "API地址");
    require_setting(model, "要用的模型", "模型名");
    check_key(api_key);
    check_address(base_url);
    check_model(model);
    co_yield py::str(kThinking);

    FeedGuard guard{start_feed(api_key, base_url, model, temperature, system_content, prompt)};
    Feed& feed = *guard.feed;

    py::str result("");
    const Cut* cut = nullptr;  // why the service cut the answer short (its finish reason), if it did
    ThinkCleaner cleaner;   // the answer without its reasoning (every shape: whether one came)
    bool reasoned = false;  // the model's reasoning came (its own field, or a block in the answer)
    bool waited = false;    // the loop has had a turn since the last chunk
    auto last_turn = std::chrono::steady_clock::now();
    // a stop (the task cancelled, the generator closed) caught to wait for the reader first
    std::optional<py::error_already_set> stopped_by;
    try {
        for (;;) {
            Feed::Take t = feed.take();
            if (t.fut) {
                co_await await(t.fut);
                waited = true;
                continue;
            }
            if (t.end) {
                if (feed.error) {
                    // broken off before a word of the answer: what was shown (the reasoning)
                    // is no part of one (see no_result below)
                    if (cleaner.no_answer()) mark_no_result(feed.error);
                    feed.raise_error();
                }
                break;
            }
            if (!t.chunk) continue;

            if (has_choices(t.chunk)) {
                if (const Cut* why = cut_by_service(t.chunk)) cut = why;
                py::object delta = first_delta(t.chunk);
                py::object value;
                py::object content = text_field(delta, "content");
                py::object reasoning = text_field(delta, "reasoning_content");
                if (!reasoning.is_none()) reasoned = true;
                if (!content.is_none()) cleaner.add(content);
                if (shape == Shape::Text) {
                    if (show_reasoning) {
                        if (!reasoning.is_none()) result = concat(result, reasoning);
                        if (!content.is_none()) result = concat(result, content);
                        value = result;
                    } else {
                        value = cleaner.text();
                    }
                } else if (shape == Shape::Column) {
                    if (!content.is_none()) result = concat(result, content);
                    value = column(result);
                } else if (!content.is_none()) {
                    result = concat(result, content);
                    value = column_of(result, num);
                }
                if (value) co_yield value;
            }
            // Chunks that were already queued are taken one after another; the other cells
            // get a turn at least every millisecond.
            if (waited) {
                last_turn = std::chrono::steady_clock::now();
                waited = false;
            } else if (std::chrono::steady_clock::now() - last_turn >= kTurnEvery) {
                co_await vcore::sleep(0.0);
                last_turn = std::chrono::steady_clock::now();
            }
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_GeneratorExit) && !e.matches(import("asyncio").attr("CancelledError"))) throw;
        stopped_by.emplace(e);
    }
    if (stopped_by) {
        // The reader is stopped and given a moment to end (it does at once unless it is still
        // making its connection, after which it sends nothing): the call ends with its request.
        feed.stop_reader();
        const auto until = std::chrono::steady_clock::now() + kStopWait;
        for (;;) {
            Feed::Take t = feed.take();
            if (t.end) break;
            if (!t.fut) continue;
            const double left = std::chrono::duration<double>(until - std::chrono::steady_clock::now()).count();
            if (left <= 0) break;
            co_await await(import("asyncio").attr("wait")(py::make_tuple(t.fut), py::arg("timeout") = left));
        }
        throw *stopped_by;
    }
    // A stream that brought only the model's reasoning (in its own field, or as a
    // "<think>" block), or an answer of blanks, brought no answer: said so, never an
    // empty cell that looks computed, nor the reasoning taken for the answer.
    // The error is marked `no_result`: the values shown before it (the reasoning) are no
    // part of an answer, and a host keeps none of them as one.
    if (cleaner.no_answer()) {
        reasoned = reasoned || cleaner.dropped() || cleaner.only_thinking();
        // (a service that cut it before a word of the answer says why)
        py::str text = cut ? reason_text("大模型服务 {} 没有发来回答（{}）：{}",
                                         {server_of_address(base_url), py::str(cut->why), py::str(cut->advice)})
                           : reason_text(reasoned ? "大模型服务 {} 没有发来回答（它只发来了模型的思考过程，思考之后没有回答）："
                                              "请重试；一再如此时，请在{}换用别的“模型名”"
                                            : "大模型服务 {} 没有发来回答（它发来的回答只有空白）：请重试，或在{}核对“模型名”",
                                   {server_of_address(base_url), settings_where(SettingsPart::Llm)});
        py::object err = py::reinterpret_borrow<py::object>(PyExc_ValueError)(text);
        mark_no_result(err);
        PyErr_SetObject(PyExc_ValueError, err.ptr());
        throw py::error_already_set();
    }
    // An answer the service cut short (a length limit, its filter) is no whole answer: it
    // fails as one broken off does, the cell keeping what arrived.
    if (cut)
        raise_reason(PyExc_ValueError, "大模型服务 {} 的回答没有说完（{}，回答在这里被截断）：{}",
                     {server_of_address(base_url), py::str(cut->why), py::str(cut->advice)});
}

std::vector<Param> llm_params() {
    return {
        typed("api_key", Check::Str),
        typed("base_url", Check::Str),
        typed("model", Check::Str),
        typed("temperature", Check::Float),
        typed("prompt", Check::Str),
        typed("system_content", Check::Str, py::str("")),
        typed("is_show_reasoning", Check::Bool, py::bool_(true)),
    };
}

bool truth(py::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace

void register_llm(py::module_& m) {
    FuncSpec llm;
    llm.name = "llm";
    llm.has_doc = false;
    llm.kind = Kind::AsyncGenerator;
    llm.params = llm_params();
    py::object llm_fn = def(m, llm, [](Args& a) {
        return wrap(answer_gen(Shape::Text, a[0], a[1], a[2], a[3], a[4], a[5], truth(a[6]), py::none()));
    });

    FuncSpec sync;
    sync.name = "llm_sync";
    sync.has_doc = false;
    sync.params = llm_params();
    sync.return_annotation = "str";
    sync.return_check = Check::Str;
    def(m, sync, [llm_fn](Args& a) -> py::object {
        py::list values;
        try {
            py::object gen = llm_fn(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
            values = run_to_end(gen);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            py::str text = text_of(e.value());
            log("info", vcore::concat({py::str("LLM 调用过程中发生异常: "), text}));
            raise_from_text(e, PyExc_RuntimeError, vcore::concat({py::str("LLM 调用异常: "), text}));
        }
        // The first value is the status; the answer is the last value after it.
        py::object result = py::len(values) > 1 ? py::object(values[py::len(values) - 1]) : py::object(py::str(""));
        log("info", "LLM 同步调用成功");
        return result;
    });

    FuncSpec ex;
    ex.name = "llmEx";
    ex.has_doc = false;
    ex.kind = Kind::AsyncGenerator;
    ex.params = {typed("api_key", Check::Str), typed("base_url", Check::Str), typed("model", Check::Str),
                 arg("prompt"), arg("system_content"), arg("is_show_reasoning"), arg("temperature")};
    def(m, ex, [](Args& a) {
        return wrap(answer_gen(Shape::Column, a[0], a[1], a[2], a[6], a[3], a[4], false, py::none()));
    });

    FuncSpec gen;
    gen.name = "llmGen";
    gen.has_doc = false;
    gen.kind = Kind::AsyncGenerator;
    gen.params = {typed("api_key", Check::Str),
                  typed("base_url", Check::Str),
                  typed("model", Check::Str),
                  typed("prompt", Check::Str),
                  typed("input_data", Check::Str),
                  typed("num", Check::Int),
                  typed("system_content", Check::Str),
                  typed("is_show_reasoning", Check::Bool, py::bool_(false)),
                  typed("temperature", Check::Float, py::float_(0.7))};
    def(m, gen, [](Args& a) {
        return wrap(answer_gen(Shape::Count, a[0], a[1], a[2], a[8], a[3], a[6], false, a[5]));
    });
}

}  // namespace toolcells
