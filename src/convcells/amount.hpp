// A whole number written in Chinese numerals (十/百/千 inside groups of four digits,
// 万/亿/兆 for the groups).
#pragma once
#include <cstdint>
#include <string>

namespace convcells {

// Largest number that can be written: sixteen nines (four groups of four digits).
constexpr std::uint64_t kAmountLimit = 10000000000000000ULL;  // 10^16

// UTF-8 text of n, 0 <= n < kAmountLimit.
std::string amount_in_words(std::uint64_t n);

}  // namespace convcells
