// Spreadsheet date serial numbers (the 1900 date system) as calendar fields.
#pragma once
#include <cmath>
#include <cstdint>

namespace vcore {

// Days since 1970-01-01 -> proleptic Gregorian year, month, day.
inline void civil_from_days(long long z, int& y, int& m, int& d) {
    // From 30,000 years before 1970 on: Neri and Schneider's Euclidean affine form (the
    // same days, in about half the steps: the calendar repeats every 400 years, so the
    // day is shifted by whole 400-year cycles into unsigned 32-bit arithmetic).
    constexpr std::uint32_t kCycles = 82, kShift = 719468 + 146097 * kCycles, kYears = 400 * kCycles;
    if (z > -static_cast<long long>(kShift) && z < 1000000000LL) {
        const std::uint32_t n1 = 4 * static_cast<std::uint32_t>(z + kShift) + 3;
        const std::uint32_t century = n1 / 146097;
        const std::uint32_t n2 = (n1 % 146097) | 3;
        const std::uint64_t p2 = std::uint64_t{2939745} * n2;
        const std::uint32_t year_of_century = static_cast<std::uint32_t>(p2 >> 32);
        const std::uint32_t day_of_year = static_cast<std::uint32_t>(p2) / 2939745 / 4;  // from March 1st
        const std::uint32_t n3 = 2141 * day_of_year + 197913;
        const std::uint32_t month = n3 >> 16;
        const std::uint32_t after_feb = day_of_year >= 306;
        y = static_cast<int>(100 * century + year_of_century - kYears + after_feb);
        m = static_cast<int>(after_feb ? month - 12 : month);
        d = static_cast<int>((n3 & 0xffff) / 2141 + 1);
        return;
    }
    z += 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned doe = static_cast<unsigned>(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long yy = static_cast<long long>(yoe) + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yy + (m <= 2));
}

// The day and time of day of a serial number: serial 1 is 1900-01-01, the fraction the
// time (rounded to the microsecond, at most the day's last one; 0 for a plain date).
// False for a number that names no day: not finite, below 1, from 2958466 (after
// 9999-12-31) on, or 60, the 1900-02-29 the 1900 system counts but that never was.
struct SerialDay {
    int y = 0, m = 0, d = 0;
    long long micros = 0;
    long long days = 0;  // the whole serial number: later days have larger ones
};

inline bool serial_day(double serial, SerialDay& out) {
    if (!std::isfinite(serial) || serial < 1 || serial >= 2958466) return false;
    long long days = static_cast<long long>(serial);  // positive: truncation is the floor
    if (days == 60) return false;
    double frac = serial - static_cast<double>(days);
    civil_from_days(days < 60 ? days - 25568 : days - 25569, out.y, out.m, out.d);
    long long micros = frac == 0 ? 0 : std::llround(frac * 86400e6);
    if (micros < 0) micros = 0;
    if (micros >= 86400LL * 1000000) micros = 86400LL * 1000000 - 1;
    out.micros = micros;
    out.days = days;
    return true;
}

}  // namespace vcore
