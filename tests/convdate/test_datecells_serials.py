"""Serial numbers (what a date cell holds) are read without a date object while the
module's converter is the loaded one: the same answers and errors as through the
converter's date objects."""
import datetime as dt
import random

import pytest

import vantorpy.datecells as d
import vantorpy.utils as u

UNITS = ["Y", "M", "D", "MD", "YM", "YD"]
SINGLE = ["days_in_month", "days_in_year", "day_of_week", "week_of_month", "week_of_year", "quarter_of_year"]


def outcome(f, *args, **kw):
    try:
        return ("ok", f(*args, **kw))
    except Exception as e:
        return (type(e).__name__, str(e))


def refused(param, value):
    """The converter's own refusal of `value`, as a function names the argument that gave it."""
    kind, text = outcome(u.date_str_to_dt, value)
    return (kind, f"参数 {param}：{text}") if kind == "ValueError" else (kind, text)


def through_dates(name, *args, unit=None):
    """The same call with every serial turned into its date object first."""
    params = ["start_date", "end_date"] if name == "dateDif" else ["thedate"]
    conv = []
    for param, a in zip(params, args):
        try:
            conv.append(u.date_str_to_dt(a))
        except ValueError as e:
            raise ValueError(f"参数 {param}：{e}") from None
    return getattr(d, name)(*conv, *([unit] if unit else []))


SERIALS = [1.0, 59.0, 59.99, 61.0, 61.5, 2.25, 366.0, 43831.0, 43831.999999999, 43831.9999999999, 45000.75,
           2958465.0, 2958465.5, 44000, 1, 45292.0000001, 44621.0, 44620.5]
BAD = [0.0, 0.999, 60.0, 60.5, 2958466.0, -3.0, float("nan"), float("inf"), True, 10 ** 30, 2 ** 63]


@pytest.mark.parametrize("name", SINGLE)
def test_single_date_functions_on_serials(name):
    for s in SERIALS:
        assert outcome(getattr(d, name), s) == ("ok", through_dates(name, s)), s
    for s in BAD:  # the converter's own error, naming the argument
        assert outcome(getattr(d, name), s) == refused("thedate", s), s


@pytest.mark.parametrize("unit", UNITS)
def test_date_dif_on_serials(unit):
    rnd = random.Random(unit)
    pairs = [(a, b) for a in SERIALS for b in SERIALS]
    pairs += [(rnd.uniform(1, 80000), rnd.uniform(1, 80000)) for _ in range(3000)]
    pairs += [(float(rnd.randint(1, 80000)), float(rnd.randint(1, 80000))) for _ in range(3000)]
    for a, b in pairs:
        assert outcome(d.dateDif, a, b, unit) == outcome(through_dates, "dateDif", a, b, unit=unit), (a, b)
    for bad in BAD:
        assert outcome(d.dateDif, bad, 45000.0, unit) == refused("start_date", bad), bad
        assert outcome(d.dateDif, 45000.0, bad, unit) == refused("end_date", bad), bad


def test_a_replaced_converter_is_used_for_serials(monkeypatch):
    seen = []

    def conv(v):
        seen.append(v)
        return dt.date(2024, 1, 31) if v == 1.0 else dt.date(2024, 3, 1)

    monkeypatch.setattr(d, "date_str_to_dt", conv)
    assert d.dateDif(1.0, 2.0, "M") == 1 and seen == [1.0, 2.0]
    assert d.days_in_month(1.0) == 31


def zoned_values():
    import pandas as pd
    return [dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc), d.epochToDate(0),
            dt.datetime(2024, 3, 1, 12, 30, tzinfo=dt.timezone(dt.timedelta(hours=8))),
            pd.Timestamp("2024-01-15 10:00", tz="Asia/Shanghai")]


@pytest.mark.parametrize("unit", UNITS)
def test_date_dif_of_a_zoned_date_time_beside_a_serial(unit):
    """A serial number is the naive date-time it names: beside a zoned one it gives the
    answer, or the refusal, that its date object gives (no crash)."""
    for zoned in zoned_values():
        for serial in (59, 61.0, 61.5, 45000.75):
            for args in ((zoned, serial), (serial, zoned)):
                assert outcome(d.dateDif, *args, unit) == outcome(through_dates, "dateDif", *args, unit=unit), args
    assert outcome(d.dateDif, dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc), 61)[0] == "TypeError"
