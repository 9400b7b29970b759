// What bounds a transfer of a web answer's body, and the body decoded as its
// Content-Encoding names it. A transfer may take as long as it needs while data keeps
// coming: what ends it is a pause with no byte (transfer_pause_seconds), a size cap of the
// caller's, the run's --timeout and a stop. A body is whole only when the transfer ended
// and each coding's stream reached its own end and its check held.
#pragma once
#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

namespace vcore {
namespace py = pybind11;

// Seconds to wait for a connection, for the first answer and then for each next piece of
// the body: 60; VANTOR_DOWNLOAD_TIMEOUT (seconds) sets another (a test's short one).
double transfer_pause_seconds();

// The Accept-Encoding a request sends: the codings BodyDecoder reads.
inline constexpr const char* kAcceptedCodings = "gzip, deflate";

// The body of an answer decoded piece by piece, each coding of its Content-Encoding undone
// in the reverse order of the list ("gzip, gzip": twice; "identity" and blanks: none).
// gzip (also "x-gzip") and deflate (zlib's wrapped form, or the raw stream some servers
// send under that name) are read; a gzip body of several members is read whole.
class BodyDecoder {
public:
    using Sink = std::function<void(const py::bytes&)>;
    // `coding`: the Content-Encoding header (a text, or None). `url` is the address the
    // reasons name the server of; `what` says what came ("文件", "图片"). An unknown coding
    // raises ValueError naming it.
    BodyDecoder(py::handle coding, py::handle url, const char* what);
    bool encoded() const { return !stages_.empty(); }
    // The next `piece` (bytes) of the body as it came; `sink` gets the decoded bytes, a
    // bounded amount at a time (a body that decodes to very much more than it is never
    // sits in memory whole). Data that is no such coding, or a check that fails, raises
    // ValueError saying the data is damaged.
    void feed(py::handle piece, const Sink& sink);
    // The body came to its end (the answer's own end, or the connection closed): raises
    // ConnectionError when a coding's stream stopped before its end.
    void finish();
    // The bytes fed so far, as they came.
    long long received() const { return received_; }
    // Whether feed or finish raised: the reason is the body's, not the connection's.
    bool faulted() const { return faulted_; }

private:
    struct Stage {
        std::string name;  // as the header says it, lower case
        int kind;          // 0 gzip, 1 deflate
        py::object inflater;
        py::bytes head;    // deflate: the first bytes, until its form is known
        bool ended = false;
    };
    void run(size_t i, py::object data, const Sink& sink);
    void start(Stage& s, int wbits);
    [[noreturn]] void damaged(py::error_already_set& e, const Stage& s);
    py::object url_;
    const char* what_;
    std::vector<Stage> stages_;  // in the order they are undone
    long long received_ = 0;
    bool faulted_ = false;
};

// The beginning of a body that came (`raw`: bytes as they came, perhaps only their first
// part) decoded as its Content-Encoding `coding` says, as far as it goes and at most `most`
// bytes: the words of a refusal. A coding not read here, or data that is no such coding,
// gives what could be decoded (no bytes at worst); never raises for the data.
py::bytes decoded_part(py::handle coding, py::handle raw, py::handle url, long long most);

}  // namespace vcore
