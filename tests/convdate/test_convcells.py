import datetime as dt
import inspect
import os
import random
import sys

import pytest

import vantorpy.convcells as c
import vantorpy.utils as u

TEXT_FUNCTIONS = ["to_uppercase", "to_lowercase", "capitalize_first_letter", "capitalize_each_word", "strip_spaces"]


# ---- the five text functions ----------------------------------------------------------------

@pytest.mark.parametrize("name, text, expected", [
    ("to_uppercase", "hello World", "HELLO WORLD"),
    ("to_uppercase", "straße", "STRASSE"),          # full case mapping: one letter becomes two
    ("to_uppercase", "中文abc", "中文ABC"),
    ("to_uppercase", "   ", "   "),
    ("to_lowercase", "HeLLo ÄÖ", "hello äö"),
    ("to_lowercase", "   ", "   "),
    ("capitalize_first_letter", "hELLO wORLD", "Hello world"),
    ("capitalize_first_letter", "ABC", "Abc"),
    ("capitalize_first_letter", "ǆemal", "ǅemal"),   # title case, not upper case, of the first letter
    ("capitalize_first_letter", " abc", " abc"),
    ("capitalize_first_letter", "   ", "   "),
    ("capitalize_each_word", "   hELLO   wORLD   ", "Hello World"),
    ("capitalize_each_word", "a\tb\nc\r\n  d", "A B C D"),
    ("capitalize_each_word", "   ", ""),
    ("capitalize_each_word", "中国 abc", "中国 Abc"),
    ("strip_spaces", "  a   b \t\n", "a   b"),
    ("strip_spaces", "\u3000全角空格\u3000", "全角空格"),
    ("strip_spaces", "   ", ""),
] + [(name, "", "") for name in TEXT_FUNCTIONS])
def test_text_functions(name, text, expected):
    assert getattr(c, name)(text) == expected


@pytest.mark.parametrize("name", TEXT_FUNCTIONS)
@pytest.mark.parametrize("value", [5, 1.5, True, None])
def test_text_functions_refuse_non_texts_with_attribute_error(name, value):
    with pytest.raises(AttributeError, match="object has no attribute"):
        getattr(c, name)(value)


@pytest.mark.parametrize("name", TEXT_FUNCTIONS + ["num_to_upper_amount", "to_date"])
def test_signatures_and_argument_binding(name):
    fn = getattr(c, name)
    params = list(inspect.signature(fn).parameters)
    assert params == (["n"] if name == "num_to_upper_amount" else ["text"])
    assert fn.__name__ == name and fn.__module__ == "vantorpy.convcells"
    with pytest.raises(TypeError, match="positional argument"):
        fn()
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        fn(x=1)
    with pytest.raises(TypeError, match=r"takes exactly 1 positional argument \(2 given\)"):
        fn(1, 2)


def test_text_by_keyword():
    assert c.to_uppercase(text="ab") == "AB"
    assert c.num_to_upper_amount(n=15) == "一十五"


# ---- amount in Chinese numerals -------------------------------------------------------------

@pytest.mark.parametrize("n, expected", [
    (0, "零"), (10, "一十"), (15, "一十五"), (105, "一百零五"), (1001, "一千零一"), (1010, "一千零一十"),
    (10000, "一万"), (10001, "一万零一"), (100010, "一十万零一十"), (1000000, "一百万"),
    (100000001, "一亿零一"), (100010000, "一亿零一万"), (123456789, "一亿二千三百四十五万六千七百八十九"),
    (1000000000001, "一兆零一"),
    (10 ** 16 - 1, "九千九百九十九兆九千九百九十九亿九千九百九十九万九千九百九十九"),
    (20, "二十"), (1100, "一千一百"), (10100, "一万零一百"), (100000000, "一亿"),
    (1000000000000000, "一千兆"), (1000100010001000, "一千兆一千亿一千万一千"),
])
def test_amount_worked_results(n, expected):
    assert c.num_to_upper_amount(n) == expected


@pytest.mark.parametrize("value", [True, False, 5.0, "5", None, dt.date(2024, 1, 1)])
def test_amount_refuses_other_types_before_any_work(value):
    with pytest.raises(TypeError, match=r"Argument 'n' has incorrect type \(expected int, got "):
        c.num_to_upper_amount(value)


@pytest.mark.parametrize("n, message", [
    (-5, "负数"), (-1, "负数"), (-(10 ** 30), "负数"),
    (10 ** 16, "16 位"), (10 ** 16 + 5, "16 位"), (10 ** 40, "16 位"),
])
def test_amount_refuses_negative_and_too_large_numbers(n, message):
    # A negative number used to give "" and a seventeen-digit one an index error.
    with pytest.raises(ValueError, match=message):
        c.num_to_upper_amount(n)


DIGIT = {ch: i for i, ch in enumerate("零一二三四五六七八九")}
PLACE = {"十": 10, "百": 100, "千": 1000}
GROUP = {"万": 10 ** 4, "亿": 10 ** 8, "兆": 10 ** 12}


def parse_amount(text):
    """Read a number written with 十/百/千 inside groups and 万/亿/兆 between them."""
    total, group, digit = 0, 0, None
    for ch in text:
        if ch in DIGIT:
            if ch == "零":
                assert digit is None, text
                continue
            assert digit is None, text
            digit = DIGIT[ch]
        elif ch in PLACE:
            assert digit is not None, text      # a 1 in the tens place is written out
            group += digit * PLACE[ch]
            digit = None
        elif ch in GROUP:
            group += digit or 0
            digit = None
            assert 0 < group < 10000, text
            total += group * GROUP[ch]
            group = 0
        else:
            raise AssertionError(f"unexpected {ch!r} in {text!r}")
    return total + group + (digit or 0)


def amount_cases():
    rnd = random.Random(20240601)
    cases = set(range(0, 2100)) | {10 ** k for k in range(16)} | {10 ** k - 1 for k in range(1, 17)}
    for _ in range(6000):
        # sparse digits: long runs of zeros inside and across groups
        digits = [rnd.choice("0000000123456789") for _ in range(rnd.randint(1, 16))]
        cases.add(int("".join(digits)))
        cases.add(rnd.randrange(10 ** 16))
    return sorted(cases)


def test_amount_round_trips_and_zero_rules():
    for n in amount_cases():
        text = c.num_to_upper_amount(n)
        assert parse_amount(text) == n, (n, text)
        if n:
            assert "零零" not in text and not text.endswith("零"), (n, text)
            assert not text.startswith("零"), (n, text)
            # every zero written stands for a gap that a non-zero digit follows
            for unit in "万亿兆":
                assert "零" + unit not in text, (n, text)


# ---- to_date --------------------------------------------------------------------------------

@pytest.mark.parametrize("value", ["2024-01-05", "2024/1/5 08:30", "2024年1月5日", 45296, 45296.5,
                                   dt.date(2024, 1, 5), dt.datetime(2024, 1, 5, 7, 8, 9)])
def test_to_date_returns_what_the_helper_returns(value):
    got = c.to_date(value)
    want = u.date_str_to_dt(value)
    assert type(got) is type(want) and got == want
    if isinstance(value, dt.date):
        assert got is value


def test_to_date_passes_value_and_result_unchanged(monkeypatch):
    seen = []
    marker = object()
    monkeypatch.setattr(c, "date_str_to_dt", lambda v: seen.append(v) or marker)
    arg = ["not", "a", "date"]
    assert c.to_date(arg) is marker
    assert seen == [arg] and seen[0] is arg


@pytest.mark.parametrize("value", ["not a date", None, True, "2023-02-29"])
def test_to_date_errors_reach_the_caller(value):
    with pytest.raises(Exception) as ours:
        c.to_date(value)
    with pytest.raises(Exception) as helper:
        u.date_str_to_dt(value)
    assert type(ours.value) is type(helper.value) and str(ours.value) == str(helper.value)


def test_import_sets_script_dir_and_search_path():
    folder = os.path.dirname(os.path.abspath(c.__file__))
    assert c.SCRIPT_DIR == folder
    assert os.path.dirname(folder) in sys.path
    assert c.date_str_to_dt is u.date_str_to_dt
