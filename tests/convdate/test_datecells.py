import calendar
import datetime as dt
import inspect
import re
import os
import random
import shutil
import subprocess
import sys
import textwrap

import pytest

import vantorpy.datecells as d
import vantorpy.utils as u

D = dt.date
T = dt.datetime
UTC = dt.timezone.utc
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

SINGLE = ["days_in_month", "days_in_year", "day_of_week", "week_of_month", "week_of_year", "quarter_of_year"]
UNITS = ["Y", "M", "D", "MD", "YM", "YD"]


# ---- interface ------------------------------------------------------------------------------

@pytest.mark.parametrize("name, doc", [
    ("days_in_month", "这天月份有几天"), ("days_in_year", "这天所在的年份有几天"), ("day_of_week", "这天是本周第几天"),
    ("week_of_month", "这天是本月的第几周"), ("week_of_year", "这天是本年第几周"), ("quarter_of_year", "这天是本年第几季"),
    ("epochToDate", None), ("dateDif", None),
])
def test_names_and_help_texts(name, doc):
    fn = getattr(d, name)
    assert fn.__name__ == name and fn.__doc__ == doc and fn.__module__ == "vantorpy.datecells"


def test_signatures():
    for name in SINGLE:
        assert str(inspect.signature(getattr(d, name))) == "(thedate)"
    assert str(inspect.signature(d.epochToDate)) == "(timestamp, time_unit=1)"
    sig = inspect.signature(d.dateDif)
    assert list(sig.parameters) == ["start_date", "end_date", "unit"]
    assert sig.parameters["unit"].default == "D" and d.dateDif.__annotations__ == {"unit": "str"}


@pytest.mark.parametrize("call, message", [
    (lambda: d.days_in_month(), "days_in_month() takes exactly 1 positional argument (0 given)"),
    (lambda: d.days_in_month(D(2024, 1, 1), D(2024, 1, 1)), "days_in_month() takes exactly 1 positional argument (2 given)"),
    (lambda: d.week_of_year(date=D(2024, 1, 1)), "unexpected keyword argument 'date'"),
    (lambda: d.epochToDate(1, 1, 1), "epochToDate() takes at most 2 positional arguments (3 given)"),
    (lambda: d.dateDif(D(2024, 1, 1)), "dateDif() takes at least 2 positional arguments (1 given)"),
    (lambda: d.dateDif(D(2024, 1, 1), D(2024, 1, 2), start_date=D(2024, 1, 1)), "multiple values for argument"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        call()


# ---- the six single-date functions ----------------------------------------------------------

@pytest.mark.parametrize("name, value, expected", [
    ("days_in_month", D(2024, 2, 10), 29), ("days_in_month", D(2023, 2, 10), 28),
    ("days_in_month", D(2023, 4, 1), 30), ("days_in_month", D(2023, 4, 30), 30),
    ("days_in_month", D(1900, 2, 1), 28), ("days_in_month", D(2000, 2, 1), 29),
    ("days_in_year", D(2000, 6, 1), 366), ("days_in_year", D(1900, 6, 1), 365), ("days_in_year", D(2024, 6, 1), 366),
    ("day_of_week", D(2024, 1, 1), 1), ("day_of_week", D(2024, 1, 7), 7),
    ("week_of_month", D(2023, 10, 1), 1), ("week_of_month", D(2023, 10, 2), 2), ("week_of_month", D(2023, 10, 31), 6),
    ("week_of_month", D(2024, 1, 1), 1), ("week_of_month", D(2024, 1, 8), 2), ("week_of_month", D(2024, 1, 31), 5),
    ("week_of_year", D(2021, 1, 1), 53), ("week_of_year", D(2024, 12, 30), 1), ("week_of_year", D(2024, 1, 1), 1),
    ("quarter_of_year", D(2023, 3, 31), 1), ("quarter_of_year", D(2023, 4, 1), 2), ("quarter_of_year", D(2023, 12, 31), 4),
    # through the helper's conversion: texts, serial numbers, date-times
    ("days_in_month", "2024-02-10", 29), ("days_in_month", "2024年2月10日", 29), ("days_in_month", 45332, 29),
    ("week_of_year", "2021/1/1", 53), ("day_of_week", 45292.75, 1), ("quarter_of_year", T(2023, 4, 1, 23, 59), 2),
])
def test_single_date_worked_results(name, value, expected):
    got = getattr(d, name)(value)
    assert type(got) is int and got == expected


def python_rules(day):
    first = day.replace(day=1)
    return {
        "days_in_month": calendar.monthrange(day.year, day.month)[1],
        "days_in_year": 366 if calendar.isleap(day.year) else 365,
        "day_of_week": day.isoweekday(),
        "week_of_month": -(-(day.day + first.weekday()) // 7),
        "week_of_year": day.isocalendar()[1],
        "quarter_of_year": (day.month - 1) // 3 + 1,
    }


def sample_days():
    days = [D(1890, 1, 1) + dt.timedelta(n) for n in range(0, (D(2110, 1, 1) - D(1890, 1, 1)).days)]
    rnd = random.Random(7)
    days += [D.fromordinal(rnd.randint(1, D.max.toordinal())) for _ in range(20000)]
    days += [D(1, 1, 1), D.max, D(9999, 12, 27), D(1, 1, 7)]
    return days


def test_single_date_functions_against_python_calendar():
    for day in sample_days():
        want = python_rules(day)
        for name in SINGLE:
            assert getattr(d, name)(day) == want[name], (name, day)


class DateLike:
    """Not a date, but with what the calendar functions use of one."""

    def __init__(self, day):
        self._d = day
        self.year, self.month, self.day = day.year, day.month, day.day

    def replace(self, **kw):
        return DateLike(self._d.replace(**kw))

    def weekday(self):
        return self._d.weekday()

    def isoweekday(self):
        return self._d.isoweekday()

    def isocalendar(self):
        return self._d.isocalendar()


def test_converter_is_looked_up_at_call_time_and_may_return_date_likes(monkeypatch):
    seen = []
    monkeypatch.setattr(d, "date_str_to_dt", lambda v: seen.append(v) or DateLike(D(2023, 10, 31)))
    assert [getattr(d, n)("x") for n in SINGLE] == [31, 365, 2, 6, 44, 4]
    assert seen == ["x"] * 6
    assert d.dateDif("a", "b", "D") == 0


def test_a_converter_set_between_two_calls_is_used_by_the_next(monkeypatch):
    # serial numbers are read natively only while the name holds the loaded helper
    assert d.dateDif(45000.0, 45100.0, "M") == 3  # 2023-03-15 to 2023-06-23
    monkeypatch.setattr(d, "date_str_to_dt", lambda v: DateLike(D(2023, 10, 31)))
    assert d.dateDif(45000.0, 45100.0, "M") == 0
    monkeypatch.undo()
    assert d.dateDif(45000.0, 45100.0, "M") == 3


@pytest.mark.parametrize("name", SINGLE)
@pytest.mark.parametrize("value", ["no date", None])
def test_unconvertible_dates_name_the_argument(name, value):
    with pytest.raises(ValueError) as ours:
        getattr(d, name)(value)
    with pytest.raises(ValueError) as helper:
        u.date_str_to_dt(value)
    assert str(ours.value) == "参数 thedate：" + str(helper.value)
    assert type(ours.value.__cause__) is ValueError  # the conversion's own error stays as the cause


@pytest.mark.parametrize("start, end, reason", [
    (None, D(2024, 1, 1), "参数 start_date：单元格是空的，请填入日期（如 2024-01-05）或日期序号"),
    (D(2024, 1, 1), "", "参数 end_date：单元格是空的，请填入日期（如 2024-01-05）或日期序号"),
    (D(2024, 1, 1), "2024-02-30",
     "参数 end_date：日期 '2024-02-30' 不存在：2024 年 2 月只有 29 天，请改正日"),
])
def test_date_dif_names_the_date_it_cannot_read(start, end, reason):
    with pytest.raises(ValueError) as info:
        d.dateDif(start, end, "D")
    assert str(info.value) == reason


# ---- epochToDate ----------------------------------------------------------------------------

@pytest.mark.parametrize("args, expected", [
    ((0,), T(1970, 1, 1, tzinfo=UTC)),
    ((90,), T(1970, 1, 1, 0, 1, 30, tzinfo=UTC)),
    ((90000, 2), T(1970, 1, 1, 0, 1, 30, tzinfo=UTC)),
    ((90000000, 3), T(1970, 1, 1, 0, 1, 30, tzinfo=UTC)),
    ((1500, 2), T(1970, 1, 1, 0, 0, 1, 500000, tzinfo=UTC)),
    ((90.25,), T(1970, 1, 1, 0, 1, 30, 250000, tzinfo=UTC)),
    ((90000, 2.0), T(1970, 1, 1, 0, 1, 30, tzinfo=UTC)),
    ((90, True), T(1970, 1, 1, 0, 1, 30, tzinfo=UTC)),
    ((True,), T(1970, 1, 1, 0, 0, 1, tzinfo=UTC)),
    ((1700000000,), T(2023, 11, 14, 22, 13, 20, tzinfo=UTC)),
    ((-86400,), T(1969, 12, 31, tzinfo=UTC)),
    ((1, 3), T(1970, 1, 1, 0, 0, 0, 1, tzinfo=UTC)),
])
def test_epoch_to_date(args, expected):
    got = d.epochToDate(*args)
    assert got == expected and got.utcoffset() == dt.timedelta(0) and got.tzinfo is UTC


def test_epoch_to_date_keyword_and_local_zone_does_not_matter(monkeypatch):
    monkeypatch.setenv("TZ", "Asia/Shanghai")
    import time
    time.tzset()
    try:
        assert d.epochToDate(timestamp=90000, time_unit=2) == T(1970, 1, 1, 0, 1, 30, tzinfo=UTC)
        assert d.epochToDate(0).hour == 0
    finally:
        monkeypatch.delenv("TZ")
        time.tzset()


@pytest.mark.parametrize("args, message", [
    (("90",), "timestamp 必须是整数或浮点数"),
    ((None,), "timestamp 必须是整数或浮点数"),
    (("90", 4), "timestamp 必须是整数或浮点数"),       # the time stamp is tested first
    ((90, 4), "time_unit 必须是 1（秒）, 2（毫秒）或 3（微秒）"),
    ((90, "1"), "time_unit 必须是 1（秒）, 2（毫秒）或 3（微秒）"),
    ((90, 0), "time_unit 必须是 1（秒）, 2（毫秒）或 3（微秒）"),
])
def test_epoch_to_date_checks(args, message):
    with pytest.raises(AssertionError) as e:
        d.epochToDate(*args)
    assert str(e.value) == message


def test_epoch_to_date_out_of_range_fails_with_the_conversion_error():
    with pytest.raises((OverflowError, ValueError, OSError)):
        d.epochToDate(10 ** 20)


# ---- dateDif: worked examples ---------------------------------------------------------------

@pytest.mark.parametrize("start, end, expected", [
    (D(2024, 1, 15), D(2024, 3, 20), [0, 2, 65, 5, 2, 65]),
    # the remainder units used to give 366 and -330 here
    (D(2023, 12, 15), D(2024, 1, 20), [0, 1, 36, 5, 1, 36]),
    # a reversed span: every count is that of the span negated (so M = 12 Y + YM still holds)
    (D(2024, 3, 20), D(2024, 1, 15), [0, -2, -65, -5, -2, -65]),
    (D(2025, 3, 20), D(2024, 1, 15), [-1, -14, -430, -5, -2, -64]),
    # "YD" used to fail: 29 February 2021 does not exist
    (D(2020, 2, 29), D(2021, 2, 28), [0, 11, 365, 30, 11, 365]),
    (D(2020, 2, 29), D(2021, 3, 1), [1, 12, 366, 1, 0, 1]),
    (D(2020, 2, 29), D(2024, 2, 29), [4, 48, 1461, 0, 0, 0]),
    (D(2024, 1, 31), D(2024, 2, 29), [0, 0, 29, 29, 0, 29]),
    (D(2024, 1, 31), D(2024, 3, 1), [0, 1, 30, 1, 1, 30]),
    (D(2023, 5, 10), D(2023, 5, 10), [0, 0, 0, 0, 0, 0]),
    # date-times: "D" counts whole days of the difference (rounded down), and so does "MD"
    # within the month; "YD" counts from midnight of the anniversary
    (T(2024, 1, 1, 12), T(2024, 1, 2, 6), [0, 0, 0, 0, 0, 1]),
    (T(2024, 1, 1, 6), T(2024, 1, 3, 12), [0, 0, 2, 2, 0, 2]),
    (T(2024, 1, 2, 6), T(2024, 1, 1, 12), [0, 0, -1, 0, 0, -1]),
    # texts and serial numbers through the helper's conversion
    ("2024-01-15", 45371, [0, 2, 65, 5, 2, 65]),
])
def test_date_dif_worked_examples(start, end, expected):
    got = [d.dateDif(start, end, unit) for unit in UNITS]
    assert got == expected
    assert all(type(v) is int for v in got)


def test_date_dif_default_unit_and_keywords():
    assert d.dateDif(D(2024, 1, 15), D(2024, 3, 20)) == 65
    assert d.dateDif(end_date=D(2024, 3, 20), start_date=D(2024, 1, 15), unit="M") == 2


def test_date_dif_plain_date_counts_from_midnight():
    assert d.dateDif(D(2024, 1, 1), T(2024, 1, 1, 23, 59), "D") == 0
    assert d.dateDif(T(2024, 1, 1, 0, 0, 1), D(2024, 1, 1), "D") == -1
    assert d.dateDif(T(2024, 1, 1, 0, 0, 0, 1), T(2024, 1, 3), "D") == 1


def test_date_dif_with_zones_subtracts_instants():
    start = T(2024, 1, 1, tzinfo=UTC)
    assert d.dateDif(start, T(2024, 1, 3, tzinfo=dt.timezone(dt.timedelta(hours=5))), "D") == 1
    # an instant beside a wall-clock time has no difference in days: said in the user's words
    with pytest.raises(TypeError) as e:
        d.dateDif(start, D(2024, 1, 3), "D")
    assert str(e.value) == ("参数 start_date 的日期时间 2024-01-01 00:00:00+00:00 带时区，参数 end_date 的 2024-01-03 "
                            "不带时区，无法相减算出天数：请给两个日期都带上时区，或都去掉时区")


@pytest.mark.parametrize("args, text", [
    # a serial number is named as the date it stands for
    ((T(1970, 1, 1, tzinfo=UTC), 61), "参数 start_date 的日期时间 1970-01-01 00:00:00+00:00 带时区，参数 end_date 的 1900-03-01 "
                                      "不带时区"),
    ((61.5, T(2024, 3, 1, 12, 30, tzinfo=dt.timezone(dt.timedelta(hours=8)))),
     "参数 end_date 的日期时间 2024-03-01 12:30:00+08:00 带时区，参数 start_date 的 1900-03-01 12:00:00 不带时区"),
    ((T(2024, 1, 1, 6), T(2024, 1, 2, tzinfo=UTC)), "参数 end_date 的日期时间 2024-01-02 00:00:00+00:00 带时区，"
                                                   "参数 start_date 的 2024-01-01 06:00:00 不带时区"),
])
def test_date_dif_of_a_zoned_and_a_plain_date_in_days_is_refused_in_chinese(args, text):
    import pandas as pd
    with pytest.raises(TypeError) as e:
        d.dateDif(*args)
    assert str(e.value).startswith(text) and str(e.value).endswith("：请给两个日期都带上时区，或都去掉时区")
    zoned = pd.Timestamp("2024-01-15 10:00", tz="Asia/Shanghai")
    with pytest.raises(TypeError) as e:
        d.dateDif(zoned, 45000)
    assert "参数 start_date 的日期时间 2024-01-15 10:00:00+08:00 带时区，参数 end_date 的 2023-03-15 不带时区" in str(e.value)
    # the units that read the calendar fields only still answer
    assert d.dateDif(T(1970, 1, 1, tzinfo=UTC), 61, "M") == d.dateDif(T(1970, 1, 1), 61, "M")


@pytest.mark.parametrize("unit", ["d", "y", "ym", "", "DAYS", " D"])
def test_date_dif_bad_unit(unit):
    with pytest.raises(AssertionError) as e:
        d.dateDif(D(2024, 1, 1), D(2024, 2, 1), unit)
    assert str(e.value) == "unit 必须是 'Y'、'M'、'D'、'MD'、'YM' 或 'YD'"


def test_date_dif_unit_type_is_tested_before_the_dates():
    with pytest.raises(TypeError, match=r"Argument 'unit' has incorrect type \(expected str, got int\)"):
        d.dateDif("no date", "no date", 5)
    with pytest.raises(TypeError, match=r"expected str, got NoneType"):
        d.dateDif(D(2024, 1, 1), D(2024, 1, 2), None)


def test_date_dif_converts_dates_before_checking_the_unit():
    with pytest.raises(ValueError, match="无法识别的日期"):
        d.dateDif(D(2024, 1, 1), "no date", "bad")


def test_bad_unit_is_refused_with_assertions_switched_off():
    code = textwrap.dedent(f"""
        import datetime, sys
        sys.path[:0] = [{os.path.join(ROOT, "standins")!r}, {ROOT!r}]
        import vantorpy.datecells as d
        for call in (lambda: d.dateDif(datetime.date(2024, 1, 1), datetime.date(2024, 2, 1), "x"),
                     lambda: d.epochToDate(90, 4), lambda: d.epochToDate("90")):
            try:
                r = call()
            except AssertionError as e:
                print("refused", e)
            else:
                print("returned", r)
    """)
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, cwd=ROOT)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "refused unit 必须是 'Y'、'M'、'D'、'MD'、'YM' 或 'YD'",
        "refused time_unit 必须是 1（秒）, 2（毫秒）或 3（微秒）",
        "refused timestamp 必须是整数或浮点数",
    ]


# ---- dateDif against an independent DATEDIF -------------------------------------------------

def _shift_months(y, m, k):
    i = y * 12 + (m - 1) + k
    return i // 12, i % 12 + 1


def _last_day(y, m):
    return calendar.monthrange(y, m)[1]


def datedif(start, end, unit):
    """The spreadsheet's DATEDIF for start <= end, from its documented rules:
    Y  complete years; a year is complete once the end's month and day reach the start's;
    M  complete months; a month is complete once the end's day of the month reaches the start's;
    D  days;
    MD days after the last complete month, i.e. since the start's day of the month last came
       round (in a month too short for it, its last day stands in once that day is past);
    YM months after the last complete year;
    YD days after the last complete year, i.e. since the start's month and day last came round
       (29 February standing in as 28 February in a common year once that day is past)."""
    s, e = start, end
    if unit == "D":
        return (e - s).days
    et = (e.year, e.month, e.day)
    years = 0
    while (s.year + years + 1, s.month, s.day) <= et:
        years += 1
    months = 0
    while (*_shift_months(s.year, s.month, months + 1), s.day) <= et:
        months += 1
    if unit == "Y":
        return years
    if unit == "M":
        return months
    if unit == "YM":
        k = 0
        while (*_shift_months(s.year + years, s.month, k + 1), s.day) <= et and k < 11:
            k += 1
        return k

    def mark(day):
        # does the day-of-month (MD) or anniversary (YD) of the start fall on this day?
        if unit == "YD" and day.month != s.month:
            return False
        if day.day == s.day:
            return True
        short = day.day == _last_day(day.year, day.month) and day.day < s.day
        return short and day < e

    n, day = 0, e
    while not mark(day):
        day -= dt.timedelta(1)
        n += 1
    return n


def random_pairs(count, seed):
    rnd = random.Random(seed)
    lo, hi = D(1900, 1, 1).toordinal(), D(2100, 12, 31).toordinal()
    pairs = []
    for i in range(count):
        a = D.fromordinal(rnd.randint(lo, hi))
        if i % 3 == 0:
            # month ends and leap days, where the remainder rules are delicate
            y, m = rnd.randint(1900, 2100), rnd.randint(1, 12)
            a = D(y, m, rnd.randint(max(1, _last_day(y, m) - 3), _last_day(y, m)))
        span = rnd.choice([40, 400, 3000, 40000])
        b = a + dt.timedelta(rnd.randint(0, span))
        if i % 3 == 1:
            y, m = b.year, b.month
            b = D(y, m, rnd.randint(max(1, _last_day(y, m) - 3), _last_day(y, m)))
        pairs.append((a, b) if a <= b else (b, a))
    return pairs


def test_date_dif_matches_spreadsheet_datedif_on_random_pairs():
    for start, end in random_pairs(6000, 11):
        for unit in UNITS:
            assert d.dateDif(start, end, unit) == datedif(start, end, unit), (start, end, unit)


def test_date_dif_remainders_never_negative_and_reversed_negated():
    for start, end in random_pairs(3000, 12):
        for unit in ("Y", "M", "MD", "YM", "YD"):
            forward = d.dateDif(start, end, unit)
            assert forward >= 0
            assert d.dateDif(end, start, unit) == -forward
        # the parts add up, either way: whole years + months after them give the whole months
        for a, b in ((start, end), (end, start)):
            assert 12 * d.dateDif(a, b, "Y") + d.dateDif(a, b, "YM") == d.dateDif(a, b, "M")
        assert 0 <= d.dateDif(start, end, "YM") <= 11 and d.dateDif(start, end, "MD") <= 30
        assert d.dateDif(start, end, "YD") <= 365


# ---- loading --------------------------------------------------------------------------------

def test_import_time_names():
    folder = os.path.dirname(os.path.abspath(d.__file__))
    assert d.SCRIPT_DIR == folder and os.path.dirname(folder) in sys.path
    assert d.date_str_to_dt is u.date_str_to_dt
    assert d.catch_and_log is u.catch_and_log and d.formatter is u.formatter
    assert d.calendar is calendar


@pytest.mark.parametrize("module, missing", [("datecells", "formatter"), ("datecells", "catch_and_log"),
                                             ("convcells", "date_str_to_dt")])
def test_module_fails_to_load_without_a_helper_name(tmp_path, module, missing):
    pkg = tmp_path / "vantorpy"
    pkg.mkdir()
    (pkg / "__init__.py").write_text("")
    names = {"catch_and_log", "formatter", "date_str_to_dt"} - {missing}
    (pkg / "utils.py").write_text("".join(f"{n} = None\n" for n in sorted(names)))
    so = [f for f in os.listdir(os.path.join(ROOT, "vantorpy")) if f.startswith(module + ".")][0]
    shutil.copy(os.path.join(ROOT, "vantorpy", so), pkg / so)
    code = f"import sys; sys.path[:0] = [{str(tmp_path)!r}, {os.path.join(ROOT, 'standins')!r}]; import vantorpy.{module}"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode != 0
    assert f"ImportError: cannot import name '{missing}' from 'vantorpy.utils'" in out.stderr
