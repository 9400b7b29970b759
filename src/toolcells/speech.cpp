// Text-to-speech through the system voice: _tts speaks (or writes "output.wav"),
// tts runs it on a worker thread while the cell shows a reading animation.
#include <exception>
#include <optional>
#include <string>

#include "toolcells.hpp"

namespace toolcells {
namespace {

using namespace vcore;

const char* const kDone = "阅读完毕";

py::object dispatch(const char* progid) { return import("win32com.client").attr("Dispatch")(progid); }

// Speak into "output.wav" in the current folder. The voice's output is put back and
// the file closed whether or not the speech succeeds.
void speak_to_file(py::object& voice, py::handle text) {
    py::object stream = dispatch("SAPI.SpFileStream");
    try {
        stream.attr("Open")("output.wav", 3);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object err = import("builtins").attr("RuntimeError")(py::str("无法写入文件: ") + py::str(e.value()));
        PyException_SetCause(err.ptr(), e.value().inc_ref().ptr());
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
        throw py::error_already_set();
    }
    py::object kept = voice.attr("AudioOutputStream");
    voice.attr("AudioOutputStream") = stream;
    std::optional<py::error_already_set> failure;
    try {
        voice.attr("Speak")(text);
    } catch (py::error_already_set& e) {
        failure.emplace(std::move(e));
    }
    try {
        voice.attr("AudioOutputStream") = kept;
        stream.attr("Close")();
    } catch (py::error_already_set& e) {
        if (!failure) failure.emplace(std::move(e));
    }
    if (failure) throw std::move(*failure);
}

py::object speak(py::handle text, bool is_save) {
    py::object pythoncom = import("pythoncom");
    pythoncom.attr("CoInitialize")();
    std::exception_ptr failure;
    try {
        py::object voice = dispatch("SAPI.SpVoice");
        voice.attr("Rate") = 0;
        voice.attr("Volume") = 100;
        if (is_save)
            speak_to_file(voice, text);
        else
            voice.attr("Speak")(text);
    } catch (...) {
        failure = std::current_exception();
    }
    // the call's COM objects are gone (out of scope) before COM is uninitialised
    pythoncom.attr("CoUninitialize")();
    if (failure) std::rethrow_exception(failure);
    return py::str(kDone);
}

// The message text of a speech error: a COM error's description (its exception
// information's, else its own text), not the tuple the COM error prints as; any other
// error's own text.
py::str message_of(py::handle error) {
    py::object info = py::getattr(error, "excepinfo", py::none());
    if (PyTuple_Check(info.ptr()) && py::len(info) > 2) {
        py::object description = info[py::int_(2)];
        if (is_str(description) && !blank_text(description)) return py::reinterpret_borrow<py::str>(description);
    }
    if (py::hasattr(error, "hresult")) {
        py::object said = py::getattr(error, "strerror", py::none());
        if (is_str(said) && !blank_text(said)) return py::reinterpret_borrow<py::str>(said);
    }
    return text_of(error);
}

AsyncGen tts_gen(py::object module, py::object text) {
    // nothing to read: "阅读完毕" would claim a reading that never was
    if (blank_text(text))
        raise(PyExc_ValueError, "没有要朗读的文字（参数 text 是空的或只有空格）：请填写要朗读的文字，或选有文字的单元格");
    // looked up when the reading starts; a missing name reaches the host
    py::list frames(import_from("vantorpy.utils", "READIND_ANIMATION"));
    if (py::len(frames) == 0) raise(PyExc_ValueError, "READIND_ANIMATION is empty");
    py::object failure;
    try {
        py::object loop = import("asyncio").attr("get_running_loop")();
        py::object job = loop.attr("run_in_executor")(py::none(), module.attr("_tts"), text);
        size_t i = 0;
        while (!job.attr("done")().cast<bool>()) {
            co_yield py::object(frames[i]);
            i = (i + 1) % py::len(frames);
            co_await sleep(1.0);
        }
        job.attr("result")();
    } catch (py::error_already_set& e) {
        // closing the generator or cancelling its task is no failure of the speech
        if (!e.matches(PyExc_Exception)) throw;
        failure = py::str("出错: ") + message_of(e.value());
    }
    if (failure) {
        co_yield failure;
        co_return;
    }
    co_yield py::str(kDone);
}

}  // namespace

void register_speech(py::module_& m) {
    py::object module = m;
    FuncSpec raw = function_spec("_tts", {arg("text"), arg("is_save", py::bool_(false))});
    def(m, raw, [](Args& a) -> py::object {
        int save = PyObject_IsTrue(a[1].ptr());
        if (save < 0) throw py::error_already_set();
        return speak(a[0], save == 1);
    });

    FuncSpec tts = function_spec("tts", {arg("text")});
    tts.kind = Kind::AsyncGenerator;
    def(m, tts, [module](Args& a) { return wrap(tts_gen(module, a[0])); });
}

}  // namespace toolcells
