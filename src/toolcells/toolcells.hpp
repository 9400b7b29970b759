// Shared declarations of the tool functions' module.
#pragma once
#include <pybind11/pybind11.h>

#include "vcore/vcore.hpp"

namespace toolcells {
namespace py = pybind11;

// Each group of tool functions registers itself on the module (in the table's order).
void register_mail(py::module_& m);   // mail, send_mail_sync
void register_llm(py::module_& m);    // llm, llm_sync, llmEx, llmGen

}  // namespace toolcells
