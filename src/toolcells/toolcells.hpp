// Shared declarations of the tool functions' module.
#pragma once
#include <pybind11/pybind11.h>

#include "vcore/vcore.hpp"

namespace toolcells {
namespace py = pybind11;

// Each group of tool functions registers itself on the module (in the table's order).
void register_pictures(py::module_& m);  // qrcode, azImage
void register_video(py::module_& m);     // download_video, _video
void register_download(py::module_& m);  // download_file
void register_mail(py::module_& m);   // mail, send_mail_sync
void register_llm(py::module_& m);    // llm, llm_sync, llmEx, llmGen
void register_scrape(py::module_& m); // _get_element_count, _query_node_id, _extract_text, _md5,
                                      // crawler, crawlerAll, esc_checker
void register_crypto(py::module_& m); // DeterministicRandom, _get_keypair, gen_pubkey, encrypt, decrypt
void register_notice(py::module_& m); // win_notification
void register_convert(py::module_& m);   // convert_media_cmd
void register_speech(py::module_& m); // _tts, tts
void register_cards(py::module_& m);  // idcard_info, validate_bank_card

// The folder two levels above the file named by PYTHONEXECUTABLE (empty when it is not
// set): it holds the external media tools (yt-dlp, ffmpeg).
py::object tools_folder();

// Raises `type` with the text `prefix` followed by the text of `value`, built as a Python
// text so that any value (a path with undecodable bytes, say) stays intact.
[[noreturn]] inline void raise_with(PyObject* type, const char* prefix, py::handle value) {
    py::object message = py::str(prefix) + py::str(value);
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

// ---- web requests (web.cpp) ----
using vcore::is_a;  // the class test of the shared layer
// ValueError when `url` is empty or blank; `what` names the address ("下载的网址").
void require_address(py::handle url, const char* what);
// For a request to `url` that failed before its answer came, or while its body came (`got`
// bytes of it so far, -1 before it began; `total` the size announced, 0 for none): raises
// its reason from `failed` (ValueError for no web address, TimeoutError, ConnectionError,
// Exception for a redirect loop); returns for a failure of another kind.
void raise_unreachable(py::error_already_set& failed, const char* what, py::handle url, long long got = -1,
                       long long total = 0);
// ConnectionError for a body that ended after `got` of the `total` bytes announced.
[[noreturn]] void raise_cut_short(py::handle url, long long got, long long total);
// `type` for an answer whose HTTP status is not the expected 200: the status, what it
// means, the server's own words from `body` (bytes or a text, None when not read; its
// type from `headers`, a mapping or None), and what to do (the wait its Retry-After asks for).
// `reached`: the address the answer came from after redirects (a text, or None), whose
// secrets are masked in the server's words as those of `url` are.
[[noreturn]] void raise_refused(PyObject* type, const char* what, py::handle url, py::handle status,
                                py::handle headers, py::handle body, py::handle reached = py::none());
// `url` without the blanks around it (a text as it is when it has none; any other value
// as it is): an address copied with a blank around it is the address.
py::object trimmed_address(py::handle url);

}  // namespace toolcells
