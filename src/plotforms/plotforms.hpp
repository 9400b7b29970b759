// vantorpy.plotforms: the chart dialogs, each declared as data on formkit's
// ChartDialogBase (see formdecl.hpp), and the chart dialog factory.
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "formdecl.hpp"
#include "vcore/vcore.hpp"

namespace plotforms {
namespace py = pybind11;
using namespace formkit::decl;

inline constexpr const char* kModule = "vantorpy.plotforms";

// A chart dialog named after its chart: window "生成<chart>" (width ratio 0.3),
// link "查看<chart>使用教程" to the documentation website, sample sheet
// "<chart>示例数据", class docstring "<chart>配置对话框" on a line of its own.
DialogSpec chart(const char* cls, const std::string& chart_name, double height);
// A class docstring as the module writes it: the text on a line of its own.
std::string doc_line(const std::string& text);
Formula formula(const char* name, std::vector<Arg> args);

// The map-name list: a method of every map dialog, and the searchable row over it.
Method map_names_method();
Row map_row(const char* caption);
// The ten colour series of the map dialogs, "蓝色" first.
std::vector<Value> colour_series();

// The dialogs of the first and second group, each in the module's order.
std::vector<DialogSpec> first_group();
std::vector<DialogSpec> second_group();

}  // namespace plotforms
