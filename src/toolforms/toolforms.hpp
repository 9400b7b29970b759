// vantorpy.toolforms: one argument dialog per tool formula, each declared as data on
// formkit's ChartDialogBase (see formdecl.hpp), and the tool dialog factory.
#pragma once
#include <pybind11/pybind11.h>

#include <vector>

#include "formdecl.hpp"
#include "vcore/vcore.hpp"

namespace toolforms {
namespace py = pybind11;
using namespace formkit::decl;

inline constexpr const char* kModule = "vantorpy.toolforms";

// The 22 dialogs in the module's class order.
std::vector<DialogSpec> dialogs();

}  // namespace toolforms
