// The add-in's documentation website: opened by the help command and by the
// tutorial link of every chart dialog.
#pragma once

namespace vcore {
inline constexpr const char* kWebsiteUrl = "https://vantorpy.example.com/";
}  // namespace vcore
