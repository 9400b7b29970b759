"""Calendar and amount-in-words functions against plain-Python versions of the same rules.

    python bench/bench_convdate.py [N]

Each calendar function runs over N dates (default 1,000,000), once as date objects and once
as Excel serial numbers (what a cell holds); both sides convert through the same helper
`date_str_to_dt`. Prints seconds and the ratio reference / ours (higher is better).

epochToDate runs over N/10 timestamps in milliseconds against the runtime's own
`datetime.fromtimestamp`; it takes the date-time module at every call, as a function that
imports at call time does, so its row shows what such an import costs once the module is
loaded.

Per call, both sides pay the same floor: the loop, one function call and the helper's
conversion. The last column shows the ratio with that floor (measured by calling only
`date_str_to_dt` over the same values) taken off both sides: the cost of the rules alone."""
import calendar
import datetime as dt
import math
import os
import random
import sys
import time

import _timing  # noqa: F401,E402  (--help prints the usage)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "standins"), ROOT]

import vantorpy.convcells as cc  # noqa: E402
import vantorpy.datecells as dc  # noqa: E402
from vantorpy.utils import date_str_to_dt  # noqa: E402


# ---- reference: the rules written in plain Python -------------------------------------------

def days_in_month(thedate):
    d = date_str_to_dt(thedate)
    return calendar.monthrange(d.year, d.month)[1]


def days_in_year(thedate):
    d = date_str_to_dt(thedate)
    return 366 if calendar.isleap(d.year) else 365


def day_of_week(thedate):
    return date_str_to_dt(thedate).isoweekday()


def week_of_month(thedate):
    d = date_str_to_dt(thedate)
    first_day = d.replace(day=1)
    adjusted_dom = d.day + first_day.weekday()
    return int(math.ceil(adjusted_dom / 7.0))


def week_of_year(thedate):
    return date_str_to_dt(thedate).isocalendar()[1]


def quarter_of_year(thedate):
    return (date_str_to_dt(thedate).month - 1) // 3 + 1


def date_dif_months(start_date, end_date, unit="M"):
    s = date_str_to_dt(start_date)
    e = date_str_to_dt(end_date)
    assert unit in ("Y", "M", "D", "MD", "YM", "YD")
    sign = 1
    if s > e:  # a reversed span counts from the earlier date, negated
        s, e, sign = e, s, -1
    return sign * ((e.year - s.year) * 12 + e.month - s.month - (1 if e.day < s.day else 0))


def epoch_to_date(timestamp, time_unit=2):
    return dt.datetime.fromtimestamp(timestamp / 1000, dt.timezone.utc)


def num_to_upper_amount(n):
    digits = "零一二三四五六七八九"
    units = ["", "十", "百", "千"]
    big_units = ["", "万", "亿", "兆"]

    def convert_group(num, is_highest=False):
        s = str(num) if is_highest else format(num, "04d")
        out, zero_flag = [], False
        for i, ch in enumerate(s):
            pos = len(s) - i - 1
            if ch == "0":
                if not zero_flag and i != len(s) - 1 and any(c != "0" for c in s[i + 1:]):
                    out.append("零")
                    zero_flag = True
            else:
                out.append(digits[int(ch)] + (units[pos] if pos > 0 else ""))
                zero_flag = False
        return "".join(out)

    if n == 0:
        return digits[0]
    groups = []
    while n > 0:
        groups.append(n % 10000)
        n //= 10000
    parts = []
    for i in range(len(groups) - 1, -1, -1):
        if groups[i]:
            text = convert_group(groups[i], i == len(groups) - 1)
            if text.startswith("零") and parts and parts[-1].endswith("零"):
                text = text[1:]
            parts.append(text + big_units[i])
        elif parts and not parts[-1].endswith("零") and any(groups[:i]):
            parts.append("零")
    return "".join(parts)


# ---- timing ---------------------------------------------------------------------------------

REPEAT = 3  # best of three passes, against noise from other work on the machine


def run(fn, values):
    best = None
    for _ in range(REPEAT):
        t = time.perf_counter()
        out = [fn(v) for v in values]
        t = time.perf_counter() - t
        best = t if best is None else min(best, t)
    return best, out


def run2(fn, pairs, unit):
    best = None
    for _ in range(REPEAT):
        t = time.perf_counter()
        out = [fn(a, b, unit) for a, b in pairs]
        t = time.perf_counter() - t
        best = t if best is None else min(best, t)
    return best, out


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    rnd = random.Random(1)
    lo, hi = dt.date(1950, 1, 1).toordinal(), dt.date(2080, 12, 31).toordinal()
    dates = [dt.date.fromordinal(rnd.randint(lo, hi)) for _ in range(n)]
    serials = [float(d.toordinal() - dt.date(1899, 12, 30).toordinal()) for d in dates]
    print(f"{n:,} dates; seconds for reference and ours, ratio reference/ours")
    rows = []
    floor = {label: run(date_str_to_dt, values)[0] for label, values in (("dates", dates), ("serials", serials))}
    print(f"floor (loop + date_str_to_dt): dates {floor['dates']:.3f}, serials {floor['serials']:.3f}")
    for name in ("days_in_month", "days_in_year", "day_of_week", "week_of_month", "week_of_year",
                 "quarter_of_year"):
        for label, values in (("dates", dates), ("serials", serials)):
            t_ref, want = run(globals()[name], values)
            t_our, got = run(getattr(dc, name), values)
            assert got == want, name
            rows.append((f"{name} ({label})", t_ref, t_our, floor[label]))
    pairs = list(zip(dates, dates[1:] + dates[:1]))
    t_ref, want = run2(date_dif_months, pairs, "M")
    t_our, got = run2(dc.dateDif, pairs, "M")
    assert got == want
    rows.append(("dateDif 'M' (date pairs)", t_ref, t_our, 2 * floor["dates"]))

    stamps = [rnd.randrange(-2_000_000_000_000, 4_000_000_000_000) for _ in range(n // 10)]
    t_ref, want = run(epoch_to_date, stamps)
    t_our, got = run(lambda ts: dc.epochToDate(ts, 2), stamps)
    assert got == want
    rows.append((f"epochToDate ({len(stamps):,} ms timestamps)", t_ref, t_our, None))

    amounts = [rnd.randrange(10 ** rnd.randint(1, 16)) for _ in range(n // 10)]
    t_ref, want = run(num_to_upper_amount, amounts)
    t_our, got = run(cc.num_to_upper_amount, amounts)
    assert got == want
    rows.append((f"num_to_upper_amount ({len(amounts):,} numbers)", t_ref, t_our, None))

    print(f"{'':44s} {'ref s':>8s} {'ours s':>8s} {'ratio':>8s} {'rules only':>11s}")
    for label, t_ref, t_our, base in rows:
        rules = ""
        if base is not None and t_our > base:
            rules = f"{(t_ref - base) / (t_our - base):10.1f}x"
        elif base is not None:
            rules = "  ours at floor"
        print(f"{label:44s} {t_ref:8.3f} {t_our:8.3f} {t_ref / t_our:7.1f}x {rules}")


if __name__ == "__main__":
    main()
