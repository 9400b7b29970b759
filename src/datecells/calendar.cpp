/*
 * Turns calendar dates into a day count from 1970-01-01 and builds weekdays, ISO weeks, month
 * shifts and spreadsheet-style date differences on that count. The difference functions shift the
 * start by whole months with add_months_clamped, then subtract day counts from that mark.
 */
#include "calendar.hpp"

namespace datecells {

std::int64_t days_from_civil(int y, int m, int d) {
    // Howard Hinnant's days_from_civil
    std::int64_t yy = static_cast<std::int64_t>(y) - (m <= 2);
    // Floor division, so years before 0 still give yoe in 0..399: yy = -1 gives era -1.
    const std::int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(yy - era * 400);
    // Months count from March, so a leap day ends the year: January 1 is day 306.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

int weekday(int y, int m, int d) {
    // 1970-01-01 was a Thursday (3 when Monday is 0).
    std::int64_t z = days_from_civil(y, m, d);
    // % keeps the dividend's sign: z = -4 gives -1, corrected to 6 (Sunday).
    std::int64_t w = (z + 3) % 7;
    return static_cast<int>(w < 0 ? w + 7 : w);
}

namespace {

int day_of_year(int y, int m, int d) {
    return static_cast<int>(days_from_civil(y, m, d) - days_from_civil(y, 1, 1)) + 1;
}

// A year has 53 ISO weeks when it starts on a Thursday, or on a Wednesday in a leap year.
int iso_weeks_in_year(int y) {
    int jan1 = weekday(y, 1, 1);
    return (jan1 == 3 || (jan1 == 2 && is_leap(y))) ? 53 : 52;
}

}  // namespace

int iso_week(int y, int m, int d) {
    // 2021-01-01 is a Friday (4): (1 - 5 + 10) / 7 = 0, so it takes 2020's last week, 53.
    int week = (day_of_year(y, m, d) - (weekday(y, m, d) + 1) + 10) / 7;
    if (week < 1) return iso_weeks_in_year(y - 1);
    if (week > iso_weeks_in_year(y)) return 1;
    return week;
}

int week_of_month(int y, int m, int d) {
    int adjusted = d + weekday(y, m, 1);
    return (adjusted + 6) / 7;
}

Ymd add_months_clamped(Ymd date, long long months) {
    long long index = static_cast<long long>(date.y) * 12 + (date.m - 1) + months;
    // Floor division: index -1 gives year -1, month 12.
    long long y = index >= 0 ? index / 12 : -((-index + 11) / 12);
    int m = static_cast<int>(index - y * 12) + 1;
    int last = days_in_month(static_cast<int>(y), m);
    // January 31 plus one month gives February 28, or 29 in a leap year.
    return {static_cast<int>(y), m, date.d < last ? date.d : last};
}

long long whole_years(Ymd s, Ymd e) {
    long long n = static_cast<long long>(e.y) - s.y;
    if (e.m < s.m || (e.m == s.m && e.d < s.d)) --n;
    return n;
}

long long whole_months(Ymd s, Ymd e) {
    long long n = (static_cast<long long>(e.y) - s.y) * 12 + (e.m - s.m);
    if (e.d < s.d) --n;
    return n;
}

long long days_past_month(Ymd s, Ymd e) {
    Ymd mark = add_months_clamped(s, whole_months(s, e));
    return days_from_civil(e.y, e.m, e.d) - days_from_civil(mark.y, mark.m, mark.d);
}

long long months_past_year(Ymd s, Ymd e) { return whole_months(s, e) - 12 * whole_years(s, e); }

long long days_past_year(Ymd s, Ymd e) {
    Ymd mark = add_months_clamped(s, 12 * whole_years(s, e));
    return days_from_civil(e.y, e.m, e.d) - days_from_civil(mark.y, mark.m, mark.d);
}

}  // namespace datecells
