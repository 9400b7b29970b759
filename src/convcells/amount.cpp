/*
 * Writes a non-negative integer in Chinese numerals. amount_in_words splits it into base-10000
 * groups and convert_group spells each group with 十/百/千. The caller then appends 万/亿/兆 and joins
 * the parts. A run of zeros becomes one 零 at both levels, and the zero helpers drop a doubled 零
 * where two parts meet.
 */
#include "amount.hpp"

#include <string_view>
#include <vector>

namespace convcells {

namespace {

// Each numeral and unit is one character, three bytes in UTF-8.
constexpr std::string_view kDigits[] = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
constexpr std::string_view kUnits[] = {"", "十", "百", "千"};
constexpr std::string_view kBigUnits[] = {"", "万", "亿", "兆"};
constexpr std::string_view kZero = "零";

bool ends_with_zero(std::string_view s) { return s.size() >= kZero.size() && s.substr(s.size() - kZero.size()) == kZero; }
bool starts_with_zero(std::string_view s) { return s.substr(0, kZero.size()) == kZero; }

// One group of up to four digits. The highest group is written without leading zeros;
// lower groups are read as four digits, so their leading zeros give a single 零.
std::string convert_group(unsigned num, bool is_highest) {
    char buf[8];
    int len;
    if (is_highest) {
        len = 0;
        char tmp[8];
        int k = 0;
        do {
            tmp[k++] = static_cast<char>('0' + num % 10);
            num /= 10;
        } while (num);
        while (k) buf[len++] = tmp[--k];
    } else {
        // Padding a lower group to four digits keeps its leading zeros, so 105 becomes "0105" and
        // reads 零一百零五.
        for (int i = 3; i >= 0; --i) {
            buf[i] = static_cast<char>('0' + num % 10);
            num /= 10;
        }
        len = 4;
    }
    std::string out;
    bool zero_flag = false;
    for (int i = 0; i < len; ++i) {
        int d = buf[i] - '0';
        int pos = len - i - 1;
        if (d == 0) {
            bool later_nonzero = false;
            for (int j = i + 1; j < len; ++j)
                if (buf[j] != '0') later_nonzero = true;
            // One 零 stands for a run of zeros, and only when a nonzero digit follows: 1005 gives
            // 一千零五, while 1000 gives 一千.
            if (!zero_flag && i != len - 1 && later_nonzero) {
                out += kZero;
                zero_flag = true;
            }
        } else {
            out += kDigits[d];
            if (pos > 0) out += kUnits[pos];
            zero_flag = false;
        }
    }
    return out;
}

}  // namespace

std::string amount_in_words(std::uint64_t n) {
    // Zero needs this case because the loop below would leave no groups.
    if (n == 0) return std::string(kDigits[0]);
    std::vector<unsigned> groups;
    while (n > 0) {
        // Groups are stored lowest first, so groups[i] takes kBigUnits[i]. The header's limit
        // allows four groups at most.
        groups.push_back(static_cast<unsigned>(n % 10000));
        n /= 10000;
    }
    std::vector<std::string> parts;
    const int highest = static_cast<int>(groups.size()) - 1;
    for (int i = highest; i >= 0; --i) {
        if (groups[i] != 0) {
            std::string text = convert_group(groups[i], i == highest);
            // For 100000001, groups 1, 0, 1 give 一亿, then 零 for the empty 万 group, then "零一". Its
            // 零 is dropped here, giving 一亿零一.
            if (starts_with_zero(text) && !parts.empty() && ends_with_zero(parts.back()))
                text.erase(0, kZero.size());
            text += kBigUnits[i];
            parts.push_back(std::move(text));
        } else {
            bool lower_nonzero = false;
            for (int j = i - 1; j >= 0; --j)
                if (groups[j] != 0) lower_nonzero = true;
            bool last_zero = !parts.empty() && ends_with_zero(parts.back());
            // An all-zero group adds 零 only when a lower group is nonzero and no 零 comes just
            // before it.
            if (!last_zero && lower_nonzero) parts.emplace_back(kZero);
        }
    }
    std::string out;
    for (auto& p : parts) out += p;
    return out;
}

}  // namespace convcells
