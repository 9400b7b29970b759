// The room a window may take on a screen: the whole screen less a title bar above the
// window and a taskbar along the bottom edge, whatever the desktop draws there. A
// 1366 x 768 screen leaves 688 pixels of height for a window's contents.
#pragma once

#include <algorithm>

namespace vcore {

inline constexpr long long kTitleBar = 32;
inline constexpr long long kTaskbar = 48;

// The greatest height of a window's contents on a screen `screen` pixels high.
inline long long usable_height(long long screen) { return std::max(1LL, screen - kTitleBar - kTaskbar); }

// The top edge `y` wanted for a window `height` high, moved as little as needed so that
// its title bar stays on the screen and its bottom edge above the taskbar.
inline long long top_on_screen(long long y, long long height, long long screen) {
    return std::max(kTitleBar, std::min(y, screen - kTaskbar - height));
}

}  // namespace vcore
