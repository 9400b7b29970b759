// The largest numbers the tool and chart formulas take. The dialogs refuse a larger
// number before they write a formula, and the entry script refuses one typed into a
// formula by hand (it reads these values from vantorpy._convert), so both refuse at the
// same bound.
#pragma once

namespace vcore {

inline constexpr long long kMostPixels = 4096;  // a picture's height or width, in pixels
inline constexpr long long kMostItems = 1000;   // data items one generation asks for
inline constexpr long long kMostDelay = 86400;  // a notice's delay, in seconds (one day)
inline constexpr long long kMostRanks = 1000;   // ranks a ranking chart shows

}  // namespace vcore
