// Shared declarations of the tool functions' module.
#pragma once
#include <pybind11/pybind11.h>

#include "vcore/vcore.hpp"

namespace toolcells {
namespace py = pybind11;

// Each group of tool functions registers itself on the module (in the table's order).
void register_mail(py::module_& m);   // mail, send_mail_sync
void register_llm(py::module_& m);    // llm, llm_sync, llmEx, llmGen
void register_crypto(py::module_& m); // DeterministicRandom, _get_keypair, gen_pubkey, encrypt, decrypt
void register_notice(py::module_& m); // win_notification
void register_speech(py::module_& m); // _tts, tts
void register_cards(py::module_& m);  // idcard_info, validate_bank_card

}  // namespace toolcells
