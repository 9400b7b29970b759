// Proleptic Gregorian calendar arithmetic on plain year/month/day fields.
#pragma once
#include <cstdint>

namespace datecells {

struct Ymd {
    int y, m, d;
};

inline bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

inline int days_in_month(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 (negative before).
std::int64_t days_from_civil(int y, int m, int d);

// Weekday counted Monday 0 ... Sunday 6.
int weekday(int y, int m, int d);

// ISO 8601 week number (1-53) of the date; the week-numbering year is not returned.
int iso_week(int y, int m, int d);

// Week of the month, weeks running Monday to Sunday, the week of the 1st being week 1.
int week_of_month(int y, int m, int d);

// The date `months` months after y-m-d (negative: before), with the day kept, or the
// month's last day when the month is shorter.
Ymd add_months_clamped(Ymd date, long long months);

// Spreadsheet date-difference units between two calendar dates with start <= end:
// whole years, whole months, days past the last whole month, months past the last whole
// year, days past the last whole year.
long long whole_years(Ymd s, Ymd e);
long long whole_months(Ymd s, Ymd e);
long long days_past_month(Ymd s, Ymd e);
long long months_past_year(Ymd s, Ymd e);
long long days_past_year(Ymd s, Ymd e);

}  // namespace datecells
