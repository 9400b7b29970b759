"""Regular expressions, split, join and the validity tests of vantorpy.textcells."""
import datetime
import inspect
import itertools
import random
import re

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import textcells_ref as ref
import xloil
from vantorpy import textcells as tc

ERR = xloil.CellError.Value


def test_signatures_and_binding_errors():
    sigs = {
        "regexExtract": "(text, regex, dilimiter=',')",
        "regexMatch": "(text, regex)",
        "regexReplace": "(text, regex, replacement)",
        "split": "(text, delimiter, split_each_char=True, remove_empty_text=True)",
        "join": "(delimiter, ignore_empty, texts)",
        "isURL": "(value)", "isDate": "(value)", "isEmail": "(value)",
    }
    for name, sig in sigs.items():
        f = getattr(tc, name)
        assert f.__name__ == name and str(inspect.signature(f)) == sig
    with pytest.raises(TypeError, match="unexpected keyword argument 'delimiter'"):
        tc.regexExtract("a", "a", delimiter=";")
    with pytest.raises(TypeError, match=r"regexReplace\(\) takes exactly 3 positional arguments \(2 given\)"):
        tc.regexReplace("a", "a")
    with pytest.raises(TypeError, match=r"takes exactly 1 positional argument \(2 given\)"):
        tc.isURL("a", "b")
    with pytest.raises(TypeError, match="multiple values for argument 'texts'"):
        tc.join(",", True, [], texts=[])


class Sub(str):
    pass


@pytest.mark.parametrize("bad, kind", [(None, "NoneType"), (Sub(","), "Sub"), (1, "int")])
def test_regexExtract_delimiter_must_be_exactly_text(bad, kind):
    with pytest.raises(TypeError, match=re.escape(
            f"Argument 'dilimiter' has incorrect type (expected str, got {kind})")):
        tc.regexExtract("", "(", bad)  # tested before the body: even an empty text fails


@pytest.mark.parametrize("text, regex, dl, want", [
    ("a1b22c333", r"\d+", ",", "1,22,333"),
    ("a1b22c333", r"\d+", "", "122333"),
    ("价格: 12元, 30元", r"(\d+)元", "|", "12|30"),      # one group: the group texts
    ("abc", "x*", ",", ",,,"),                            # four empty matches
    ("abc", r"\d", ",", ""),                              # no match
    ("", r"\d", ",", ""),                                 # false text: nothing to look in
    (None, r"(\d)+x", ",", ""),
    (0, r"\d", ",", ""),
    ("k1=v1;k2=v2", r"(\w+)=(\w+)", ";", "k1;v1;k2;v2"),  # several groups: all of them
    ("a-", r"(a)(b)?", ",", "a,"),                        # a group that took no part
    ("ABC", "b", ",", ""),                                # case-sensitive
])
def test_regexExtract(text, regex, dl, want):
    assert tc.regexExtract(text, regex, dl) == want


@pytest.mark.parametrize("call, exc", [
    (lambda: tc.regexExtract("abc", "("), re.error),
    # a pattern the engine refuses is refused whatever the text, an empty one too
    (lambda: tc.regexExtract("", "("), re.error),
    (lambda: tc.regexExtract(None, "[a"), re.error),
    (lambda: tc.regexExtract(0, "a{2,1}"), re.error),
    (lambda: tc.regexExtract(12, r"\d"), TypeError),
    (lambda: tc.regexMatch(None, "a"), TypeError),
    (lambda: tc.regexMatch("a", "["), re.error),
    (lambda: tc.regexReplace(5, "a", "b"), TypeError),
    (lambda: tc.join(5, False, ["a"]), AttributeError),
])
def test_errors_reach_the_caller(call, exc):
    with pytest.raises(exc):
        call()


@pytest.mark.parametrize("text, regex, want", [
    ("hello world", "o w", True),
    ("hello", "^ello", False),
    ("", "x*", True),
    ("", "x+", False),
    ("line\n", "line$", True),
    ("a\nb", "a.b", False),
])
def test_regexMatch(text, regex, want):
    assert tc.regexMatch(text, regex) is want


@pytest.mark.parametrize("text, regex, repl, want", [
    ("2024-01-02", r"(\d+)-(\d+)-(\d+)", r"\3/\2/\1", "02/01/2024"),
    ("a b  c", r"\s+", "_", "a_b_c"),
    ("abc", r"\d", "#", "abc"),
    ("张三 李四", r"(?P<x>\S+)", r"[\g<x>]", "[张三] [李四]"),
    ("ab", "", "-", "-a-b-"),
])
def test_regexReplace(text, regex, repl, want):
    assert tc.regexReplace(text, regex, repl) == want


# patterns the engine refuses as another kind of error than its own -> its words
REFUSED_AS_OTHERS = {
    "a{99999999999}": "the repetition number is too large",  # a count past the engine's bound
    "(?:a|aa){1,4294967296}b": "the repetition number is too large",
    "(?u)(?a)a": "ASCII and UNICODE flags are incompatible",  # flags that exclude each other
}


@pytest.mark.parametrize("pattern", REFUSED_AS_OTHERS)
@pytest.mark.parametrize("call", ["regexExtract", "regexMatch", "regexReplace"])
@pytest.mark.parametrize("text", ["aab", ""])
def test_a_pattern_the_engine_refuses_for_a_size_or_its_flags_is_the_pattern_s_fault(pattern, call, text):
    """The engine refuses such a pattern as an OverflowError or a ValueError, which reads as
    an argument of the wrong kind: it is refused as the pattern's fault (re.error, naming the
    pattern, in the engine's words), over any text, each time it is asked."""
    args = {"regexExtract": (",",), "regexMatch": (), "regexReplace": ("x",)}[call]
    for _ in range(2):
        with pytest.raises(re.error) as refused:
            getattr(tc, call)(text, pattern[:1] + pattern[1:], *args)
        assert refused.value.msg == REFUSED_AS_OTHERS[pattern] and refused.value.pattern == pattern


def test_patterns_are_kept_by_their_text():
    # every call brings a pattern object of its own, as the host gives every cell; patterns
    # of several formulas take turns, more of them than the cache keeps, and a text in the
    # same characters of another storage width is another pattern
    patterns = [f"{i}-批" + r"\d+" for i in range(300)] + ["a" + r"\d", "ä" + r"\d", "\U0001f600" + r"\d"]
    text = "1-批2 299-批77 ä1 a2 \U0001f6003 " + "".join(f"{i}-批{i}" for i in range(0, 300, 7))
    for _ in range(2):
        for p in patterns + patterns[::-1]:
            fresh = p[:1] + p[1:]
            assert tc.regexExtract(text, fresh, ",") == ",".join(re.findall(p, text)), p
    for p in ["(", "(" + ""]:  # a pattern the engine refuses is refused every time
        with pytest.raises(re.error):
            tc.regexExtract("abc", p, ",")


def test_pattern_cache_is_bounded_and_correct():
    for i in range(1000):
        assert tc.regexMatch(f"x{i}y", f"x{i}y")
    assert tc.regexExtract("a1", r"\d") == "1"


@pytest.mark.parametrize("args, want", [
    (("a,b;;c", ",;"), ["a", "b", "c"]),
    (("a,b;;c", ",;", True, False), ["a", "b", "", "c"]),
    (("a,b;;c", ",;", False), ["a,b;;c"]),
    (("a,;b,;c", ",;", False), ["a", "b", "c"]),
    (("abc", "", False, False), ["", "a", "b", "c", ""]),
    (("abc", "", False), ["a", "b", "c"]),
    (("", ","), []),
    (("", ",", True, False), [""]),
    (("a]b-c^d\\e.f", "]-^\\."), ["a", "b", "c", "d", "e", "f"]),
    (("a]-b", "]-", False), ["a", "b"]),
    (("a b", ","), ["a b"]),
    ((" a , b ", ","), [" a ", " b "]),                    # white space stays
    (("甲、乙，丙", "、，"), ["甲", "乙", "丙"]),
    (("甲😀乙", "😀"), ["甲", "乙"]),
    (("x", ",", 0, 0), ["x"]),                            # switches by truth value
])
def test_split(args, want):
    assert tc.split(*args) == want


class Unprintable:
    def __bool__(self):
        raise ValueError("bad \ud800 value")


@pytest.mark.parametrize("args, message", [
    ((5, ","), "expected string or bytes-like object, got 'int'"),
    ((None, ","), "expected string or bytes-like object, got 'NoneType'"),
    (("a,b", 5), "decoding to str: need a bytes-like object, int found"),
    # every character of an empty delimiter: what to change, not the pattern's parse error
    (("abc", ""), "参数 delimiter 是空文本，没有可以拆分的字符：请填入分隔符（如 “,”），"
                  "或把 split_each_char 设为 FALSE 以逐字拆开"),
    (("abc", ",", np.array([1, 2])), "The truth value of an array with more than one element is ambiguous"),
    (("abc", ",", Unprintable()), "bad "),  # an error text with a lone surrogate
])
def test_split_failure_prints_and_gives_error_value(args, message, capsys):
    assert tc.split(*args) is ERR  # not a one-element list that looks like a result
    out = capsys.readouterr().out
    assert out.startswith("Error evaluating SPLIT function: " + message)


@pytest.mark.parametrize("args, want", [
    (("-", False, np.array([[1.0, 2.0], [3.0, 4.0]])), "1.0-2.0-3.0-4.0"),
    ((",", True, ["a", "", None, 0, 0.0, False, "b"]), "a,b"),
    ((",", False, ["a", None, 0, False, 1.5, True]), "a,None,0,False,1.5,True"),
    ((",", True, None), "None"),
    ((",", False, "abc"), "abc"),
    (("/", False, 3.0), "3.0"),
    ((",", False, [[1, 2], "x"]), "[1, 2],x"),
    ((",", False, [1e16, 1e-5, 0.1, 123456789.0, -0.0]), "1e+16,1e-05,0.1,123456789.0,-0.0"),
    ((",", False, [2 ** 70, -7]), "1180591620717411303424,-7"),
    (("、", False, np.array(["甲", "乙"], dtype=object)), "甲、乙"),
    ((",", False, np.array(5)), "5"),
    ((",", True, []), ""),
])
def test_join(args, want):
    assert tc.join(*args) == want


URLS = [
    ("http://example.com", True),
    ("HTTPS://EXAMPLE.COM/Path?q=1", True),
    ("ftp://999.888.1.1", True),
    ("ftps://host.example.org:2121/a/b", True),
    ("http://localhost:8080", True),
    ("http://[::1]:80/", True),
    ("http://example.com\n", True),
    ("http://example.com\n\n", False),
    ("example.com", False),
    ("mailto://example.com", False),
    ("http://example.com/a b", False),
    ("http://-bad.com", False),
]


@pytest.mark.parametrize("value, want", URLS)
def test_isURL(value, want):
    assert tc.isURL(value) is want


EMAILS = [
    ("user.name+tag@mail.example.com", True),
    ("a_b%c@x-y.org", True),
    ("a@b.com\n", True),
    ("a@b.com\n\n", False),
    ("a@b.COM", False),
    ("a@b.io", False),
    ("张三@b.com", False),
    ("@b.com", False),
    ("a@b", False),
]


@pytest.mark.parametrize("value, want", EMAILS)
def test_isEmail(value, want):
    assert tc.isEmail(value) is want


@pytest.mark.parametrize("value", [None, 5, 1.5, True, [], ["a@b.com"], b"http://a.com", np.array(["x"])])
def test_isURL_isEmail_other_kinds_are_false(value):
    assert tc.isURL(value) is False  # no error for values of the wrong kind
    assert tc.isEmail(value) is False


@pytest.mark.parametrize("value, want", [
    ("2024-02-29", True), ("2/5/2024", True), ("02/05/2024", True), ("2024-1-5", True),
    ("2024-01- 5", True), ("1/ 5/2024", True),
    ("2023-02-29", False), ("2024-13-01", False), ("31/12/2024", False), ("2024-04-31", False),
    ("2024-01-01 10:00", False), (" 2024-01-01", False), ("24-01-01", False), ("0000-01-01", False),
    ("2024-01-310", False), ("12/31/2024x", False), ("", False), ("２０２４-01-01", True),
    ("2024-1-31", True), ("1900-02-29", False), ("2000-02-29", True),
    (45000, True), (45000.5, True), (0, True), (True, True), (False, True), (float("nan"), False),
    (None, False), ([], False), (np.array([1.0]), False),
    (datetime.date(2024, 1, 5), True), (datetime.datetime(2024, 1, 5, 8, 30), True),
])
def test_isDate(value, want):
    assert tc.isDate(value) is want


@pytest.mark.parametrize("value", [float("inf"), float("-inf"), 10 ** 30, -10 ** 30, 1e20, 2 ** 63])
def test_isDate_out_of_range_numbers_are_false(value):
    assert tc.isDate(value) is False  # no error in the cell for a number that is no time


def test_isDate_negative_numbers_follow_the_platform():
    import datetime as dt
    try:
        dt.datetime.fromtimestamp(-1)
        want = True
    except OSError:
        want = False
    assert tc.isDate(-1) is want


# ---------------------------------------------------------------------------
# model-based: random inputs against the plain-Python rules

texts = st.text(alphabet=st.sampled_from(list("ab,;.-]^\\ 甲乙、，\n\t") + ["😀"]), max_size=30)


@settings(max_examples=300, deadline=None)
@given(texts, st.one_of(st.text(alphabet=st.sampled_from(list(",;.-]^\\ 、") + ["😀"]), max_size=3),
                        st.sampled_from(["ab", "a,"])),
       st.booleans(), st.booleans())
def test_split_model(text, delimiter, each, remove):
    want = ref.split(text, delimiter, each, remove)
    got = tc.split(text, delimiter, each, remove)
    assert got is ERR if want is ref.SPLIT_FAILED else got == want


cells = st.one_of(st.none(), st.booleans(), st.integers(-10 ** 20, 10 ** 20),
                  st.floats(allow_nan=True, allow_infinity=True), texts,
                  st.lists(st.integers(), max_size=2))


@settings(max_examples=300, deadline=None)
@given(st.lists(cells, max_size=12), st.booleans(), st.sampled_from([",", "", "、", "--"]))
def test_join_model(values, ignore, delimiter):
    assert tc.join(delimiter, ignore, values) == ref.join(delimiter, ignore, values)
    arr = np.array(values + [None], dtype=object)
    assert tc.join(delimiter, ignore, arr) == ref.join(delimiter, ignore, arr)


@settings(max_examples=200, deadline=None)
@given(texts, st.sampled_from([r"\d+", "(a)(b)?", "a|", r"(\w)(,)", "[甲乙]+", "(?:a)(b)", "x*"]),
       st.sampled_from([",", "", "；"]))
def test_regexExtract_model(text, regex, dl):
    assert tc.regexExtract(text, regex, dl) == ref.regexExtract(text, regex, dl)


@settings(max_examples=300, deadline=None)
@given(st.one_of(st.text(alphabet="0123456789-/ ", max_size=11),
                 st.builds("{}-{}-{}".format, st.integers(0, 10000), st.integers(0, 13), st.integers(0, 32)),
                 st.builds("{}/{}/{}".format, st.integers(0, 13), st.integers(0, 32), st.integers(0, 10000)),
                 st.integers(-10 ** 20, 10 ** 20), st.floats(), st.none()))
def test_isDate_model(value):
    assert tc.isDate(value) is ref.isDate(value)


# ---------------------------------------------------------------------------
# no input crashes the module

ODD = [None, 0, -1, 1.5, float("nan"), True, "", "x" * 2_000_000, "甲" * 100_000, [], [[1, [2]]], {},
       (1, 2), b"bytes", np.array([[1, 2], [3, 4]]), np.array([]), object(), Sub("abc"), "\ud800"]


@pytest.mark.parametrize("name", ["regexExtract", "regexMatch", "regexReplace", "split", "join",
                                  "isURL", "isDate", "isEmail"])
def test_no_crash_on_odd_values(name, capsys):
    f = getattr(tc, name)
    n = len(inspect.signature(f).parameters)
    args = [",", ",", "x", True][:n]
    for odd in ODD:
        for pos in range(min(n, 3)):
            call = list(args)
            call[pos] = odd
            try:
                f(*call)
            except Exception:
                pass
    capsys.readouterr()


def test_huge_text_split_and_extract():
    big = ",".join(["甲乙"] * 200_000)
    assert len(tc.split(big, ",")) == 200_000
    assert tc.regexExtract(big, "乙,甲", "") == "乙,甲" * 199_999
    assert len(tc.join(",", True, tc.split(big, ","))) == len(big)


RUN_PATTERNS = ["\\d+", "\\w+", "\\s+", "\\D+", "\\W+", "\\S+"]


@pytest.mark.parametrize("pattern", RUN_PATTERNS)
def test_single_class_runs_are_what_findall_gives_for_every_code_point(pattern):
    # these patterns are read without the regular-expression engine: every code point
    # (surrogates included) is classed as the engine classes it
    step = 3001
    for start in range(0, 0x110000, step):
        chunk = "".join(map(chr, range(start, min(start + step, 0x110000))))
        for text in (chunk, "a_1 " + chunk[::7] + "\u3000٣"):
            assert tc.regexExtract(text, pattern, "|") == "|".join(re.findall(pattern, text)), hex(start)


@pytest.mark.parametrize("pattern", [r"[\d_]", r"[^\w]", ".", r"[\s\d]{2}", r"[^\S\n]", r"(?:\w|-)x?", r"(\D)(?:\W|\d)"])
def test_classes_of_the_native_matchers_are_the_engines_for_every_code_point(pattern):
    # classes inside sets, negated sets, "." and the classes inside groups of alternatives
    # (the backtracking matcher) class every code point as the engine does
    step = 3001
    for start in range(0, 0x110000, step):
        text = "".join(map(chr, range(start, min(start + step, 0x110000)))) + "\n_-"
        assert tc.regexExtract(text, pattern, "|") == ref.regexExtract(text, pattern, "|"), hex(start)


@settings(max_examples=300, deadline=None)
@given(st.text(alphabet=st.sampled_from(list("ab_1９٣² \t\n\u3000\u00a0\u200b中-é")), max_size=30),
       st.sampled_from(RUN_PATTERNS), st.sampled_from([",", "", "；", "\U0001f600"]))
def test_single_class_runs_model(text, pattern, sep):
    want = sep.join(re.findall(pattern, text)) if text else ""
    assert tc.regexExtract(text, pattern, sep) == want


# Patterns that are a row of single-character pieces with counts are matched without the
# regular-expression engine: every answer must be the engine's.
PIECES = ["a", "b", "批", "-", r"\d", r"\w", r"\s", r"\D", r"\W", r"\S", ".", r"\.", r"\-", r"\n",
          "[ab]", "[^ab]", "[a-c1]", r"[\d-]", r"[^\s批]", "[-a]", "[a-]", r"[\w.]", "[0-9a-f]"]
COUNTS = ["", "", "*", "+", "?", "{2}", "{1,}", "{1,3}", "{,2}", "*?", "+?", "??", "{1,2}?"]


piece = st.builds(str.__add__, st.sampled_from(PIECES), st.sampled_from(COUNTS))
pieces = st.lists(piece, min_size=1, max_size=2).map("".join)
part = st.one_of(piece, piece, st.builds("({})".format, pieces), st.builds("(?:{})".format, pieces),
                 st.builds("(?P<g{}>{})".format, st.integers(0, 9), pieces))
row = st.builds("{}{}{}".format, st.sampled_from(["", "", "", "^", r"\A"]),
                st.lists(part, min_size=1, max_size=4).map("".join), st.sampled_from(["", "", "", "$", r"\Z"]))


@settings(max_examples=1500, deadline=None)
@given(st.lists(row, min_size=1, max_size=3).map("|".join),
       st.text(alphabet=st.sampled_from(list("ab1２9٣批- .\n\tc_é")), max_size=25))
def test_plain_patterns_match_as_the_engine_does(pattern, text):
    try:
        want = ref.regexExtract(text, pattern, "|")
    except re.error:  # a group name given twice
        with pytest.raises(re.error):
            tc.regexExtract(text, pattern, "|")
        return
    assert tc.regexExtract(text, pattern, "|") == want


@pytest.mark.parametrize("pattern, text", [
    (r"\d+-批\d+", "订单12345-批678 备注3x 9-批 1-批2"),
    (r"\d{3}", "12345678"), (r"[A-Z]\w*", "Ab Cd e F_9"), (r"a.*b", "a1b2b\na3b"), (r"a.*?b", "a1b2b"),
    (r"\d+?\d", "12345"), (r"x?y", "xyyxy"), (r"\s+\S", " \u3000a  \nb"),
    ("(a)(b)?", "ab a"), (r"订单(\d+)", "订单12-批3 订单4"), (r"(\d+)-批(\d*)", "1-批 2-批3"),
    (r"(a(b)c)", "abc abc"), (r"(?:a)(b)", "ab"), ("a()b", "ab"), ("(?i)a", "aA"), ("a|b", "abc"),
    (r"订单\d+|备注\d+", "订单12-批3 备注4"), ("a|ab", "ab"), ("ab|a", "ab"), ("a|", "ab"), ("(a)|b", "ab"), (r"\bab", "ab ab"), ("x*", "axx"),
    # anchors at the ends of an alternative: "$" also before one line break that ends the text
    ("^a", "aa"), ("a$", "aa"), (r"\d+$", "1 2\n"), (r"\d+\Z", "1 2\n"), (r"\d+\Z", "1 2"), (r"\d+$", "1 2\n\n"),
    (r"^\d+|x$", "12x"), (r"\A\w", "ab"), (r"^\d+", "\n12"), ("^a|a", "aaa"), ("a$|a", "aaa"), ("a$b", "ab"),
    ("(^a)", "ab"), ("(a$)", "a"), ("^", "ab"), ("$", "ab"), (r"(?:)^a", "ab"),
    # named groups, and the forms beside them the engine takes or refuses
    (r"(?P<n>\d+)x", "1x 22x"), (r"(?P<n>\d)(?P<m>\w)", "1a2b"), (r"(?P<_1>a)", "a"), (r"(?P<n>a)(?P=n)", "aa ab"),
    (r"a{,0}b", "ab b"), (r"[\]]", "]"), (r"\u4e00", "一"), ("a++", "aaa"), ("a{2}?", "aaa"),
    # alternatives inside groups, groups with a count, anchors anywhere
    (r"(\d+)(元|块)", "3元 4块 5角"), (r"(?:kg|千克)\d", "kg1 千克2 克3"), ("(a)|(b)", "abc"), ("(?:(a)|b)c", "acbc"),
    ("(?:a|ab)(c|bcd)(d*)", "abcd"), ("(?:a|)b", "ab b"), ("a(?:b|())c", "abc ac"), (r"(?:^|,)(\d+)", "1,22,x3"),
    (r"\d+(?:,|$)", "1,2 3"), (r"(?:\d+,)*\d+", "1,2,3 4, 5"), (r"(?:ab)+?", "ababab"), (r"(?:ab){2,3}?b?", "abababab"),
    (r"(?:ab){2}", "ababab"), (r"(?:(?:a|b)c)+", "acbcac bc"), (r"(?:a|b)+?c", "abbc"), (r"x(?:a$|b)", "xa\n xb"),
    ("(?:ab)+", "ab" * 5000), ("(?:ab)+c", "ab" * 5000),  # deeper than the native matcher goes: the engine's
    ("(?:a|b)+", "ab" * 3000 + "c" + "ba" * 3000), ("(a|b)+", "abab"), ("(?:(a)b)+", "abab"), ("(?:a*)+b", "aab"),
    ("(?:a{0})+b", "ab"), ("(?P<x>a|b)(?P<y>c)", "acbc"), (r"(?:\d{2}){2,}", "123456 1234 12"),
    # characters written by their code
    (r"[\u4e00-\u9fa5]+", "订单12 甲乙ab丙"), (r"\x41\d", "A1 B2"), (r"\U0001F642+", "🙂🙂x🙂"), (r"[\x30-\x39]+", "a12b3"),
    (r"\u6279(\d)", "批1批x"), (r"\x411", "A1 A11"),
    # a group inside a counted group keeps its text of the last round
    (r"(\d+,)+", "1,22,3 4,"), (r"(?:(a)|b)+", "ab ba"), (r"(?:(a)|(b))+?c", "abc bac"), (r"((a)|b){2}", "ab ba"),
    (r"(?P<d>\d)+x", "12x 3x"),
    # alternatives of one character each are one set of them (with a count too); "." and negated
    # sets stay alternatives
    (r"(?:a|\d|[xX])+", "ax1X-b 9"), (r"(a|\d)+", "a1b 22"), (r"(?:a|\D)(\d)", "a1 -2 33"), (r"(?:a|.)b", "ab\nb cb"),
    (r"(?:a|[^a])+?c", "abc"), (r"(?:省|市|[\u4e00-\u4e09])(\d)", "省1 一2 丁3"), (r"(?:🙂|b){2}", "🙂b bb 🙂"),
    # a try only where what follows can take the next character, and only from places with every
    # literal a match needs after them (also one wider than any character of the text)
    (r"(?:省|市)(.+区)", "江苏省南京市鼓楼区\n省x区"), (r"(?:省|市)(.+?区)", "省1区2区 市区"), (r"(省|市)(.*)区", "市区 省\n区"),
    (r"(?:a|b)(.+٣)", "ab\n٣ ab٣"), (r"(?:a|b)(.+٣)", "abab"), (r"(?:a|b)(.+🙂)", "ab٣"), (r"(?:ab|ba)(.+x)x", "abxx bax"),
    (r"^(?:a|b)(.+)", "ab\nab"), (r"(^a|b)c", "acbc"), (r"(?:a|b)\d+?(?:x|\d)", "a12x b3"), (r"(?:a|b)(\w*?)\Z", "xab1"),
    (r"(?:a|bc)(?:\d{2})+", "a1234 bc12 a1"), (r"(?:a|b)(?:c|)d", "acd bd ad"), (r"(?:省|市).+区|x", "x省1区x"),
])
def test_patterns_beside_the_plain_ones(pattern, text):
    parts = []  # with groups: every group's text, in order
    for m in re.findall(pattern, text):
        parts.extend(m if isinstance(m, tuple) else [m])
    assert tc.regexExtract(text, pattern, "|") == "|".join(parts)


@pytest.mark.parametrize("pattern, closing", [
    (r"(?:省|市)(.+区)", "区"), (r"(?:a|b)(.+٣)", "٣"), (r"(?:a|b|c)\d{2,}", "1"), (r"(?:省|市)(.+?区)", "区"),
    (r"(省|市)(.*)区", "区"), (r"[省市].+区", "区"), (r"省(.+)区", "区"), (r"(?:a|b)(.+)(?:٣|x)", "x"),
])
def test_groups_of_alternatives_on_a_full_cell(pattern, closing):
    # a full cell of 32,767 characters: without the closing character, with it only behind a
    # line break at the end, and with it here and there
    rng = random.Random(pattern)
    body = "".join(rng.choice("江苏省南京市鼓楼路号ab12 ,") for _ in range(32_765))
    sprinkled = "".join(closing if rng.random() < 0.01 else c for c in body[:-2]) + "\n" + closing
    for text in (body + "xy", body + "\n" + closing, sprinkled):
        assert tc.regexExtract(text, pattern[:1] + pattern[1:], "|") == ref.regexExtract(text, pattern, "|")


@pytest.mark.parametrize("pattern, text", [
    # a shortest match longer than the text, or than what is left of it after a place: no try
    # from there, and no split of the counts before a piece that would leave too few characters
    (r"(?:a|.)(.*)(.*)\.{3000,}", "." * 1600), (r"(?:ab|.)(.+)(.+)x.{5000}", "x" * 1600),
    (r".(.*)(.*)\.{3000,}", "." * 1600), (r"(.+)(.+)x.{5000}", "x" * 1600), (r"\d+\d+\d+a{40}", "1" * 30),
    (r"(?:a|.)(.*)(.*)\.{30,}", "." * 31), (r"(?:a|.)(.*)(.*)\.{30,}", "." * 30), (r"(?:a|.)(.*)(.*)\.{30,}", "x" + "." * 31),
    (r"(?:ab|.)(.+)(.+)x.{5}", "abxxxxxxxxx"), (r"(?:ab|.)(.+?)(.+)x.{5}", "x" * 9 + " ab" + "x" * 8),
    (r"(.+)(.+)x.{3}", "xxxxxx xxxxxxx"), (r"(.*?)x.{3}", "abxcdxefg"), (r"a.{3}|b", "ab abcd"), (r"a{4}|a", "aaaaaaa"),
    (r"x.{2}$|y", "xab\nyx"), (r"(?:(a)|b){3}\d{2}", "ab1 aba12 bab123"), (r"(?:ab){2,}c?", "ababab ab"),
    (r"(?:a|bc){2}(?:\d{2})+", "abc12 bca1234 aa1"), (r"(?:x.{3}){2}", "x123x12 x123x123"),
    (r"(?:(?:(?:a{65535}){65535}){65535}){65535}", "aaa"),  # a shortest match no text can hold
    # a lazy count looks for the next piece only inside the run of characters it takes
    (r"-*?\s(?:a|b)", "2-" * 16383 + "2"), (r"-*?\s(?:a|b)", "2-" * 20 + "-- a2 b"), (r"a+?\d(?:x|y)", "a1" * 16383 + "a"),
    (r"a+?\d(?:x|y)", "aa1x a1 aaa2y"), (r"(?:a|b)x*?(?:y|z)", "ax" * 10000 + "axxz"),
    (r"(?:省|市)(.+?区)", "省" + "12" * 100 + "区x" + "市1区" * 3), (r"(?:a|b)x{2,}?(?:y|z)", "a" + "x" * 70 + "z bxxy bxy"),
    (r"(?:a|b)x{2,40}?(?:y|z)", "a" + "x" * 50 + "y a" + "x" * 40 + "y"), (r"(?:a|b)(.+?)(?:x|\n)", "a" + "b" * 300 + "\nax"),
])
def test_least_width_of_the_rest_of_the_pattern(pattern, text):
    assert tc.regexExtract(text, pattern[:1] + pattern[1:], "|") == ref.regexExtract(text, pattern, "|")


def engine_up_to(text, pattern, needed):
    """The engine's findall of `pattern` (groups joined as the published function joins them),
    with no try after the last character of the class `needed`, which every match of the
    pattern takes (stated by hand here): the engine tries every later place as well, in a time
    that grows without bound for these patterns, and finds nothing there."""
    compiled = re.compile(pattern)
    last = max((m.start() for m in re.finditer(needed, text)), default=-1)
    parts, pos = [], 0
    while pos <= last:
        m = compiled.match(text, pos)
        if not m:
            pos += 1
            continue
        groups = m.groups()
        parts.extend([g or "" for g in groups] if groups else [m.group()])
        pos = m.end()
    return "|".join(parts)


FULL = 32_767


# A character, or one of a set of characters, that every match needs is missing from the rest of
# the text, after counts that make one try cost far more than a look through the text: counted
# groups of several widths counted again (exponential), several counts that give characters
# back, lazy counts whose run is the whole cell. Before the needed characters were looked for
# ahead of the first try, the first rows took longer than a test can wait.
@pytest.mark.parametrize("pattern, needed, head, filler, count, tail", [
    (r"(a+)+b", "b", "", "a", 40, ""), (r"(a+)+b", "b", "ababab", "a", 40, ""), (r"(a+)+b", "b", "b", "a", 40, ""),
    (r"(a+)+b", "b", "", "a", 40, "b"), (r"(中+)+国", "国", "", "中", 40, ""), (r"(中+)+国", "国", "中国", "中", 40, ""),
    (r"(x+x+)+y", "y", "", "x", 40, ""), (r"x(x+x+)+y", "y", "xy", "x", 40, ""), (r"(?:a+a?)+\d", r"\d", "", "a", 40, ""),
    (r"(?:\w+,?)+;", ";", "", "ab,c", 10, ""), (r"((?:a+)+)[,;]", "[,;]", "", "a", 40, ""),
    (r"(a+)+(?:,|;)", "[,;]", "a,", "a", 40, ""), (r"a.*.*.*=", "=", "a", "x", 1599, ""),
    (r"a.*.*.*=", "=", "", "x", 1598, "a="), (r".*.*.*=", "=", "", "x", 1600, ""),
    (r"\w*?(?:,|;)", "[,;]", "", "中", 10_000, ""), (r"\w*?(?:,|;)", "[,;]", "", "中", FULL, ""),
    (r"\w*?(?:,|;)", "[,;]", "中;", "中", FULL - 2, ""), (r"[一-龥]*?(?:,|;)", "[,;]", "", "中", 10_000, ""),
    (r"[一-龥]*?[,;]", "[,;]", "", "中", FULL, ""), (r"(\w+?)\d", r"\d", "", "中", FULL, ""),
    (r"\w*?(?:,|;)\w", "[,;]", "ab,c", "中", FULL - 4, ""),
    # alternatives alike, or overlapping, in a counted group: the engine tries every way of every round
    (r"(?:a|a)+b", "b", "", "a", 63, ""), (r"^(?:a|a)+b", "b", "", "a", 1600, ""), (r"(?:(a)|(a))+b", "b", "", "a", 63, ""),
    (r"(?:a.|.b)+c", "c", "", "ab", 40, ""), (r"(?:a|(a))+b", "b", "ab", "a", 63, ""), (r"(?:\w|[a中])+\d", r"\d", "", "中a", 40, ""),
    (r"(a|a)+b", "b", "aab", "a", 1600, ""), (r"(x(?:a|a)|y)+c", "c", "xac", "xa", 800, ""), (r"(ab|ab)+c", "c", "", "ab", 800, ""),
    # a needed set behind two others: the narrowest is looked for
    (r"\w+\w+\d[,;]", "[,;]", "", "ab1", 1000, ""), (r"(\w+)\s*\w+\d(?:,|;)", "[,;]", "", "ab1 ", 1000, ""),
    # a broad needed set missing beside narrow ones that are there, and needed characters beyond
    # the first few: every one is looked for
    (r"(x+x+)+\W[ab][cd]", r"\W", "", "x", 40, "ac"), (r"(\w+\s?)+\W[ab][cd]", r"\W", "", "x", 40, "ac"),
    (r"(?:a+)+\s[ab][cd]", r"\s", "", "a", 40, "ac"), (r"\w*\w*\w*\W[xy][ab]", r"\W", "", "x", 10_000, "xa"),
    (r"(x+x+)+[xy][ab][cd][ef]\d", r"\d", "", "x", 40, "bdf"), (r"(\d+\d+)+\D[0-4]", r"\D", "", "1", 40, "1"),
    (r"(x+x+)+abcz", "z", "", "x", 40, "abc"), (r"(中+中+)+国人民的", "的", "", "中", 40, "国人民"),
    (r"(x+x+)+\W[ab][cd]", r"\W", "-", "x", 40, "ac"), (r"(x+x+)+\W[ab][cd]", r"\W", "x-ac", "x", 40, "ac"),
])
def test_a_needed_character_missing_is_answered_at_once(pattern, needed, head, filler, count, tail):
    text = head + filler * count + tail
    assert tc.regexExtract(text, pattern[:1] + pattern[1:], "|") == engine_up_to(text, pattern, needed)


@pytest.mark.parametrize("pattern, needed", [
    (r"(a+)+b", "b"), (r"(a+)+b?", "a"), (r"(x+x+)+y", "y"), (r"(?:a+b)*c", "c"), (r"\w*?(?:,|;)", "[,;]"),
    (r"\w*?(?:,|;)?a", "a"), (r"a.*.*.*=", "="), (r"(?:a+)+[,;]*", "a"), (r"(?:a.|.b)+c", "c"), (r"(?:(a)|(a))+b", "b"),
    (r"\w+\w+\d[,;]", "[,;]"), (r"\w+[ab]\w+\d[,;]?", r"[ab]"), (r"(a+a+)+\W[ab][c=]", r"\W"),
    (r"(?:a+)+\s?[ab]\W", r"\W"), (r"(a+a+)+xab,", ","),
])
def test_needed_characters_against_the_engine_on_short_texts(pattern, needed):
    # short enough for the engine to try every place: the needed characters here, there or
    # nowhere, and the characters that are not needed (after "?", "*") missing too
    rng = random.Random(pattern)
    for _ in range(200):
        text = "".join(rng.choice("aaaxx中b,;c=") for _ in range(rng.randint(1, 12)))
        want = ref.regexExtract(text, pattern, "|")
        assert tc.regexExtract(text, pattern[:1] + pattern[1:], "|") == want, text
        assert engine_up_to(text, pattern, needed) == want, text


def assert_answers_as_written(pattern, written_as, filler, tail, count, engine_at_most):
    """regexExtract of `pattern` (a text object of its own) over texts of `count` fillers and
    the tail answers as the engine does with `pattern` written as `written_as`, and, up to
    `engine_at_most` fillers, as the engine does with `pattern` itself."""
    for text in (filler * count, filler * count + tail, tail + filler * count, filler * count + tail + filler * count):
        got = tc.regexExtract(text, pattern[:1] + pattern[1:], "|")
        assert got == ref.regexExtract(text, written_as, "|"), text
        if count <= engine_at_most:
            assert got == ref.regexExtract(text, pattern, "|"), text


# Alternatives written alike, or of one character each and overlapping, in a counted group: the
# engine tries every way of every round, which doubles its work at every round (seconds at 28
# rounds). They are read as one alternative or one set ("a|a" as "a", "a|[ab]" as "[ab]", "b|." as
# "."), so the answers are the engine's on the pattern written so, and on the shortest texts the
# engine's own.
@pytest.mark.parametrize("pattern, written_as, filler, tail", [
    (r"(?:a|a)+b", "a+b", "a", "cb"), (r"(a|a)+b", "(a)+b", "a", "cb"), (r"(中|中)+国", "(中)+国", "中", "文国"),
    (r"a(?:b|b)*c", "ab*c", "b", "ac"), (r"(?:\d|\d)+x", r"\d+x", "1", " x"), (r"^(?:a|a)+b", "^a+b", "a", "b"),
    (r"(?:a|[ab])+c", "[ab]+c", "ab", "c"), (r"(?:b|.)+c", ".+c", "b", "\nc"), (r"(?:ab|ab)+c", "(?:ab)+c", "ab", "xc"),
    (r"(?:ab|a.)+c", "(?:a.)+c", "ab", "xc"), (r"(?:x(?:a|a)|y)+c", "(?:xa|y)+c", "xa", "yc"),
    (r"(?:a|a)(?:a|a)+b", "aa+b", "a", "cb"), (r"(?:(a|a)b|(c|\d|c))+$", r"(?:(a)b|([c\d]))+$", "ab", "1c\n"),
    (r"(?:a|\w|1)*?\d", r"\w*?\d", "a1", "b"), (r"(?:中|[中文]){2,}国", "[中文]{2,}国", "中文", "国"),
    # capturing groups: the group's text is the one of the last round kept
    (r"(ab|ab)+c", "(ab)+c", "ab", "xc"), (r"(x(?:a|a)|y)+c", "(xa|y)+c", "xa", "yc"), (r"((a|a)b)+?c", "((a)b)+?c", "ab", "xc"),
    (r"(a|a){2,5}b", "(a){2,5}b", "a", "cb"),
])
@pytest.mark.parametrize("count", [12, 20, 28, 63, 150])
def test_alternatives_alike_in_counted_groups(pattern, written_as, filler, tail, count):
    assert_answers_as_written(pattern, written_as, filler, tail, count, engine_at_most=12)


@pytest.mark.parametrize("pattern, written_as, filler, count, tail", [
    (r"(?:a|a)+b", "a+b", "a", 1600, "cb"), (r"^(?:a|a)+b", "^a+b", "a", 1600, ""), (r"(?:\d|\d)+x", r"\d+x", "1", 1600, " x"),
    (r"a(?:b|b)*c", "ab*c", "b", FULL // 2, "a"), (r"(?:b|.)+c", ".+c", "b", 1600, "\nc"), (r"(?:a|[ab])+c", "[ab]+c", "ab", 800, "c"),
    # capturing groups counted far deeper than one round inside the other goes: matched round
    # after round, with the last round's text
    (r"(a|a)+b", "(a)+b", "a", 1600, "cb"), (r"(ab|ab)+c", "(ab)+c", "ab", 800, "xc"), (r"(x(?:a|a)|y)+c", "(xa|y)+c", "xa", 800, "zc"),
    (r"(x(?:a|a)|y)+c", "(xa|y)+c", "xay", 600, "yc"), (r"(a|a)+?b", "(a)+?b", "a", 1600, "cb"), (r".(a|a)+b", ".(a)+b", "a", 1600, "cb"),
    (r"((a|a)b)+c", "((a)b)+c", "ab", 800, "xc"), (r"(?:(a|a)b|(c))+$", r"(?:(a)b|(c))+$", "abc", 600, "x\n"),
    (r"(a|a){3,}b", "(a){3,}b", "a", 1600, "cb"), (r"(a|a){2,900}b", "(a){2,900}b", "a", 1600, "cb"),
    (r"(中|中)+国", "(中)+国", "中", 1600, "文国"),
])
def test_alternatives_alike_in_counted_groups_on_long_texts(pattern, written_as, filler, count, tail):
    text = filler * count + tail + filler * count
    assert tc.regexExtract(text, pattern[:1] + pattern[1:], "|") == ref.regexExtract(text, written_as, "|")


# Rounds of one character without a bound, themselves without a bound ("(?:x+?)+"): their ends are
# every place from the fewest characters on, in the order of one count of that least (greedy but
# when both counts are lazy), which the engine finds round by round, one level deeper for each. The
# answers are the engine's on the pattern written as that count, and on the shortest texts the
# engine's own. Lazy rounds of two or more are no such count ("(?:x{2,}?)+" ends after 4 of 5
# characters first): the engine's own answers there.
@pytest.mark.parametrize("pattern, written_as, filler, tail", [
    (r"(?:x+?)+y", "x+y", "x", "zy"), (r"((?:x+?)+){1,9}y", "(x+)y", "x", "zy"), (r"((?:x+)+)", "(x+)", "x", "z"),
    (r"(?:x+?)+?y", "x+?y", "x", "zy"), (r"(?:x+)+?(x*)", "x+(x*)", "x", "z"), (r"(?:[ab]+?){3,}c", "[ab]{3,}c", "ab", "xc"),
    (r"(?:x{2,})+(x)?", "x{2,}(x)?", "x", "z"), (r"(?:x{2,}){2,}?y", "x{4,}y", "x", "zy"), (r"(?:中+?)+国", "中+国", "中", "文国"),
    (r"a(?:\d+)*?b", r"a\d*b", "1", "ab"), (r"(?:\s+?)*\S", r"\s*\S", " ", "\n"),
])
@pytest.mark.parametrize("count", [3, 9, 700, 3000])
def test_rounds_of_one_character_in_a_count_without_a_bound(pattern, written_as, filler, tail, count):
    assert_answers_as_written(pattern, written_as, filler, tail, count, engine_at_most=9)


@pytest.mark.parametrize("pattern", [r"(?:x{2,}?)+y?", r"((?:x{2,}?)+)(x)?", r"(?:x{2,}?){2,}(x*)", r"(?:x{1,3})+(x)?"])
def test_rounds_that_are_no_single_count_answer_as_the_engine(pattern):
    for n in range(1, 12):
        for text in ("x" * n, "x" * n + "y", "ax" * n):
            assert tc.regexExtract(text, pattern[:1] + pattern[1:], "|") == ref.regexExtract(text, pattern, "|"), text


# Alternatives that overlap in a counted group without a bound ("(?:a.|.b)+"): a round may take
# one text in two ways, and a place from which the rest failed after a round is not tried again
# (the engine tries every way of every round); the answers are the engine's on the pattern with
# alternatives that do not overlap, and on the shortest texts the engine's own.
@pytest.mark.parametrize("pattern, written_as, filler, tail", [
    (r"(?:a.|.b)+c", r"(?:a.|[^a\n]b)+c", "ab", "xc"), (r"(?:(a)|(a))+b", r"(?:(a)|(z))+b", "a", "cb"),
    (r"(?:a|(a))+b", r"(?:a|(z))+b", "a", "cb"), (r"x(?:[ab]c|ac)+d", r"x(?:[ab]c)+d", "ac", "xd"),
    (r"(?:a.|.b)+?c", r"(?:a.|[^a\n]b)+?c", "ab", "xc"), (r"(?:a.|.b){2,}(c)", r"(?:a.|[^a\n]b){2,}(c)", "ab", "c"),
    (r"^(?:(a)|(a))+$", r"^(?:(a)|(z))+$", "a", "\n"), (r"(?:(?:a.|.b)x|y)+c", r"(?:(?:a.|[^a\n]b)x|y)+c", "abxy", "c"),
    # rounds of two widths: a place is kept only after the rounds the count asks for
    (r"(?:aa|[ab]){2,}x", r"[ab]{2,}x", "xaa", "x"), (r"(?:aa|[ab]){3,}?(x)", r"[ab]{3,}?(x)", "xaba", "x"),
    (r"(?:(a)|(a)|b)+c", r"(?:(a)|(z)|b)+c", "ab", "xc"), (r"(?:中.|.国)+人", r"(?:中.|[^中\n]国)+人", "中国", "x人"),
    # alternatives of other widths that overlap, one character each among them: the set's count
    (r"(?:a|b|ab)+c", "[ab]+c", "ab", "xc"), (r"(?:ab|a|b)+c", "[ab]+c", "ab", "xc"), (r"(?:a|b|[ab]b)+c", "[ab]+c", "ab", "xc"),
    (r"(?:a|b|ab)+?(c)", "[ab]+?(c)", "ab", "xc"), (r"x(?:ba|[ab]|ab){2,}", "x[ab]{2,}", "xab", "c"),
])
@pytest.mark.parametrize("count", [10, 40, 150])
def test_overlapping_alternatives_in_counted_groups(pattern, written_as, filler, tail, count):
    assert_answers_as_written(pattern, written_as, filler, tail, count, engine_at_most=10)


# The same counted far deeper than one round inside the other goes: the ways of a round are found
# first and the rounds matched one after another, with the places where the rest failed kept.
@pytest.mark.parametrize("pattern, written_as, filler, count, tail", [
    (r"(?:(a)|(a))+b", r"(?:(a)|(z))+b", "a", 1600, "cb"), (r"(?:(a)|(a)|b)+c", r"(?:(a)|(z)|b)+c", "ab", 800, "xc"),
    (r"(?:中.|.国)+人", r"(?:中.|[^中\n]国)+人", "中国", 800, "x人"), (r"(?:a|b|ab)+c", "[ab]+c", "ab", 800, "xc"),
    (r"(?:ab|a|b)+c", "[ab]+c", "ab", 800, "xc"), (r"(?:a|b|[ab]b)+c", "[ab]+c", "ab", 800, "xc"),
    (r"((a)|(a))+b", r"((a)|(z))+b", "a", 1600, "cb"), (r"(?:a.|.b)+?(c)", r"(?:a.|[^a\n]b)+?(c)", "ab", 800, "xc"),
    (r"x(?:[ab]c|ac)+d", r"x(?:[ab]c)+d", "ac", 800, "xd"), (r"(?:(中.)|(.国))+人", r"(?:(中.)|([^中\n]国))+人", "中国", 800, "人"),
    (r"(?:a|b|ab)+?c", "[ab]+?c", "ab", 800, "xc"), (r"(?:(a)|(a)){3,}b", r"(?:(a)|(z)){3,}b", "a", 1600, "ab"),
    # a bound that leaves room for every round the text holds
    (r"(?:(a)|(a)){1,40000}b", r"(?:(a)|(z)){1,40000}b", "a", 1600, "cb"),
    (r"(?:中.|.国){2,5000}?人", r"(?:中.|[^中\n]国){2,5000}?人", "中国", 800, "x人"),
])
def test_overlapping_alternatives_on_long_texts(pattern, written_as, filler, count, tail):
    text = filler * count + tail + filler * count
    assert tc.regexExtract(text, pattern[:1] + pattern[1:], "|") == ref.regexExtract(text, written_as, "|")


# Counted groups of many ways over a whole cell, where the first way of every round leads on to the
# match, so that one pass answers (the engine's too): widths 1 to 16 of "a", 16 capturing groups
# alike, 10 overlapping alternatives; the answers are the engine's on the pattern itself.
WIDTHS_16 = "(?:" + "|".join("a" * w for w in range(1, 17)) + ")"
ALIKE_16 = "(?:" + "|".join(["(a)"] * 16) + ")"
OVERLAPS_10 = "(?:a|b|ab|ba|aa|bb|[ab]b|a[ab]|.b|a.)"


@pytest.mark.parametrize("pattern, text", [
    (WIDTHS_16 + "+b", "a" * (FULL - 1) + "b"), (WIDTHS_16 + "+?b", "a" * (FULL - 1) + "b"),
    (WIDTHS_16 + "+b", ("a" * 200 + "b") * 150), ("(" + WIDTHS_16 + "){3,}?(b)", ("a" * 200 + "b") * 150),
    (WIDTHS_16 + "+ab", "a" * (FULL - 2) + "b"), (ALIKE_16 + "+b", "a" * (FULL - 1) + "b"),
    (ALIKE_16 + "+?b", "a" * (FULL - 1) + "b"), (ALIKE_16 + "+b", ("a" * 200 + "b") * 150),
    (OVERLAPS_10 + "+c", ("ab" * FULL)[:FULL - 2] + "xc"), (OVERLAPS_10 + "+?c", ("ab" * FULL)[:FULL - 2] + "xc"),
    ("(" + OVERLAPS_10 + ")+(c)", ("ab" * 100 + "ac") * 150), (r"(?:(a)|b|(a)b|(.)b)+c", ("ab" * 300 + "xbc") * 50),
])
def test_groups_of_many_ways_over_a_whole_cell(pattern, text):
    assert tc.regexExtract(text, pattern[:1] + pattern[1:], "|") == ref.regexExtract(text, pattern, "|")


# Every text of up to seven characters of a, b and x against the engine, for counted groups whose
# rounds take a text in a few ways: the first way of a round found by testing the ways in turn, the
# others only when the search comes back to the round, the groups marked by some ways only.
@pytest.mark.parametrize("pattern", [
    "(?:a|aa|aaa)+b", "(?:a|aa|aaa)+?b", "(a|aa|aaa){2,}(b)", "(?:aaa|a|aa){2,4}?b", "x?(?:a|aa)*b",
    "(?:(a)|(a)|(a))+b", "(?:(a)|(a)){2,}?$", "((a)|(aa)|(a)(a))+b", "(?:a|(a)|(aa))+?(b)",
    "(?:a|b|ab|ba|aa|bb|[ab]b|a[ab]|.b|a.)+x", "(?:a|b|ab|ba|aa|bb|[ab]b|a[ab]|.b|a.){2,}?(x)",
    "(?:(a.)|(.b))+x?", "(x(a|b)|xa|a)+b", "((a|b)(a|x)|a)+?b", "(?:(?:(a)|b|a)(?:x|(a)))+$", "([ab](a|)|(x))+b",
    "(a|ab)(b|)(?:(a|ab)(b|))+x", "(?:a|ab|abx){1,40000}b",
    # near counts and leasts: what failed after so many rounds is kept by the count
    "(?:a|aa){1,3}b", "(a|aa){2,3}(b)", "(?:(a)|(aa)|(ab)){1,4}?x", "(?:a+|b){1,3}x", "(?:a|ab|b){2,5}$",
    "((?:a|aa){1,2})+b", "(?:(a)|b|(ab)){3,}?x", "x?(?:a|aa|b){2,3}(x|$)",
])
def test_counted_groups_of_few_ways_on_every_short_text(pattern):
    for size in range(1, 8):
        for chars in itertools.product("abx", repeat=size):
            text = "".join(chars)
            assert tc.regexExtract(text, pattern[:1] + pattern[1:], "|") == ref.regexExtract(text, pattern, "|"), text


# alternatives that begin with the same characters, and a counted group of one width ahead of a
# tail, on long texts
@pytest.mark.parametrize("pattern", [
    "(?:" + "|".join(r"\w\w\w\w" + c for c in "国文人大学生会年时日月家天地成发工作分经济社法理") + ")",
    r"(?:\w\w国|\w\w(文)|\w\w)", r"(?:ab|a)c", r"(\w中|\w国)", r"(?:a\d|a)(b|c)", r"[ab]\d(?:x|\d\d|)",
    r"(?:ab|cd)+\d", r"((?:ab|cd)+)x", r"(?:ab|cd){3,}?\d", r"(?:(a)b|c(d))+$", r"(?:a.|b\d)*c", r"x(?:ab)+\d",
])
def test_common_beginnings_and_rounds_of_one_width(pattern):
    rng = random.Random(pattern)
    tokens = ["ab", "cd", "a1", "b2", "中国", "文", "x", "1", " ", "c", "ab" * 40, "cd" * 30]
    for _ in range(5):
        text = "".join(rng.choice(tokens) for _ in range(rng.randint(10, 600)))
        assert tc.regexExtract(text, pattern[:1] + pattern[1:], "|") == ref.regexExtract(text, pattern, "|")


# Rounds taken one way each, counted far with a bound or lazily, over long runs of them that a try
# fails at the end of: the places where the rest failed after the rounds are kept for the text
# (unless the rounds stopped at the bound), so the tries from later places do not make the same
# rounds again; the answers are the engine's, groups included.
@pytest.mark.parametrize("pattern, filler, count, tail", [
    (r"(?:中国|中华){1,40000}人", "中国", 2000, "x人"), (r"(?:ab|cd){1,40000}?1", "ab", 2000, "x1"),
    (r"(?:ab|cd){1,40000}1", "ab", 2000, "x1"), (r"(ab|cd){2,40000}?1", "abcd", 1000, "x1ab1"),
    (r"((a)b|c(d)){1,3000}\d", "abcd", 1000, "x1cd2"), (r"(?:ab|cd){1,30}1", "ab", 2000, "1x1"),
    (r"(?:ab|cd){5,30}?(1)", "cd", 2000, "x1ab1"), (r"x(?:ab|cd){1,40}?(?:1|ab)", "xab", 700, "xcdcd1"),
    (r"(?:(a)b|c(d)){3,2500}?$", "abcd", 700, "\n"), (r"(?:ab|cd)+?1", "ab", 2000, "x1"),
])
def test_far_counts_of_rounds_taken_one_way(pattern, filler, count, tail):
    for text in (filler * count + tail, filler * count + tail + filler * count, tail + filler * count):
        assert tc.regexExtract(text, pattern[:1] + pattern[1:], "|") == ref.regexExtract(text, pattern, "|"), text[-40:]


# Counted groups whose rounds take a text in several ways, with a near bound or a least, over long
# runs that fail at their end (the engine's time grows exponentially with the run): what failed
# from a place after so many rounds is not tried again. Long texts against the engine on the
# pattern written as one count of the run's characters (the same matches); shorter ones, where the
# engine still answers, against the pattern itself, groups included.
@pytest.mark.parametrize("pattern, written_as, head, filler, tail", [
    (r"(?:a|aa){1,17}b", "a{1,34}b", "", "a", "b"), (r"(?:a|aa){2,40}b", "a{2,80}b", "", "a", "b"),
    (r"(?:\d|\d\d){1,17}件", r"\d{1,34}件", "订单", "1", "件"), (r"(?:a|aa){1,17}?b", "a{1,34}?b", "", "a", "b"),
    (r"(?:a|aa){5,17}b", "a{5,34}b", "x", "a", "b"), (r"(?:a|aa){20,40}b", "a{20,80}b", "", "a", "cb"),
    (r"(?:aa|a){3,17}?$", "a{3,34}?$", "", "a", "b"), (r"(?:中|中国){1,17}人", "(?:中国){1,17}人", "", "中国", "人"),
    (r"(?:a|b|ab){1,9}c", "[ab]{1,18}c", "", "ab", "c"), (r"x?(?:a+){1,17}b", "x?a+b", "", "a", "cb"),
    # a count of characters inside the rounds
    (r"(?:a+){1,17}b", "a+b", "", "a", "cb"), (r"(?:a+){1,17}?b", "a+b", "", "a", "b"),
    (r"(?:a+?){2,30}b", "a{2,}b", "", "a", "cb"), (r"(?:a+?){2,30}?b", "a{2,}b", "", "a", "b"),
    (r"(a+){1,17}b", "(a+)b", "", "a", "b"), (r"(a+?){2,30}b", "a{29}(a+?)b", "", "a", "b"),
    (r"(?:\d+,?){1,20}$", r"\d+$", "", "1", "x"), (r"(?:[ab]+c?){1,12}d", "[ab]+c?d", "", "ab", "cd"),
    (r"(?:[ab]+c?){1,12}d", "[ab]+c?d", "", "ab", "xd"), (r"(?:中+){1,17}人", "中+人", "", "中", "x人"),
    (r"(?:中+){1,17}人", "中+人", "", "中", "人"), (r"(?:\d+){3,20}件", r"\d{3,}件", "订单", "1", "件"),
    # and a counted group of them
    (r"((?:x+)+){1,9}y", "(x+)y", "", "x", "zy"), (r"((?:x+)+){1,9}y", "(x+)y", "", "x", "y"),
    (r"(?:(?:x+)+,?){2,9}?y", "x{2,}y", "", "x", "zy"),
])
@pytest.mark.parametrize("count", [200, 2000])
def test_near_counts_of_rounds_of_several_ways(pattern, written_as, head, filler, count, tail):
    for text in (head + filler * count + tail, filler * count + tail + filler * count, tail + filler * count):
        assert tc.regexExtract(text, pattern[:1] + pattern[1:], "|") == ref.regexExtract(text, written_as, "|"), text[-40:]


@pytest.mark.parametrize("pattern, filler, tail", [
    (r"(a|aa){1,17}(b)", "a", "b"), (r"(?:a|aa){1,17}b", "a", "b"), (r"(?:(a)|(aa)){2,9}b", "a", "cb"),
    (r"(?:(a)|(aa)){2,9}?(b)", "a", "b"), (r"(?:\d|(\d\d)){1,17}件", "1", "件"), (r"((a)|(ab)){1,6}c", "ab", "c"),
    (r"(?:a+){1,9}b", "a", "cb"), (r"(?:(中)|(中国)){3,}?人", "中国", "人"),
    (r"(a+){1,9}b", "a", "cb"), (r"(a+?){2,9}(b)", "a", "b"), (r"(?:(a+)c?){2,9}?(b)", "a", "cb"),
    (r"(?:a+?){2,9}?b", "a", "cb"), (r"(?:[ab]+c?){1,6}d", "ab", "cd"), (r"(?:(\d+),?){1,9}$", "1,", "x"),
])
@pytest.mark.parametrize("count", [8, 16, 24])
def test_near_counts_of_rounds_of_several_ways_against_the_engine(pattern, filler, count, tail):
    for text in (filler * count + tail, filler * count + tail + filler * count, tail + filler * count + "x" + tail):
        assert tc.regexExtract(text, pattern[:1] + pattern[1:], "|") == ref.regexExtract(text, pattern, "|"), text


# Counts without a bound of rounds of their own inside the rounds of a counted group (exponential
# for the engine, which answers short texts only): what failed after the inner count's least is kept
# by the place and the outer count.
@pytest.mark.parametrize("pattern, filler, tail", [
    (r"((?:x+)+){1,9}y", "x", "zy"), (r"(?:(x+)+,?){2,9}?(y)", "x,", "zy"), (r"((?:x+?)+?){1,9}y", "x", "y"),
    (r"((x)+){2,5}y", "x", "zy"), (r"(?:(?:(x)|(xx))+){1,4}y", "x", "y"),
])
@pytest.mark.parametrize("count", [6, 11])
def test_counts_without_a_bound_inside_counted_groups_against_the_engine(pattern, filler, count, tail):
    for text in (filler * count + tail, filler * count + tail + filler * count, tail + filler * count + "x" + tail):
        assert tc.regexExtract(text, pattern[:1] + pattern[1:], "|") == ref.regexExtract(text, pattern, "|"), text


# Rounds whose first way fails in every round, with capturing groups, over a whole cell: each group
# holds what its last round took, or nothing when no round took it.
@pytest.mark.parametrize("pattern, text", [
    (r"((a)|(ab))+c", "ab" * 16_383 + "c"), (r"((a)|(ab))+?c", "ab" * 16_383 + "c"), (r"((中)|(中国))+人", "中国" * 16_383 + "人"),
    (r"((a)|(ab)){3,}c", ("ab" * 200 + "c") * 80), (r"(?:(a)|(ab)|(b))+c", "ab" * 16_383 + "c"),
    (r"((a)|(ab))+c", "ab" * 16_382 + "a" + "c"), (r"((a)|(ab)){2,40000}?c", "ab" * 16_383 + "c"),
])
def test_rounds_whose_first_way_fails_over_a_whole_cell(pattern, text):
    assert tc.regexExtract(text, pattern[:1] + pattern[1:], "|") == ref.regexExtract(text, pattern, "|")


@pytest.mark.parametrize("pattern", ["a**", "[b-a]", "a{2,1}", "*a", r"[\d-z]", "\\", "(?P<n>a)(?P<n>b)",
                                     "(?P<1n>a)", "(?P<>a)", "(?P<n>a", "a$)", "^*a",
                                     r"\x4", r"\u12x", r"\U00110000", r"[\u12]"])
def test_patterns_the_engine_refuses_are_refused(pattern):
    with pytest.raises(re.error):
        tc.regexExtract("abc", pattern, ",")


def all_three(text, pattern, with_):
    """(regexExtract, regexMatch, regexReplace) of `pattern` (a text object of its own each time,
    as the host gives every cell) over `text`."""
    return (tc.regexExtract(text, pattern[:1] + pattern[1:], "|"), tc.regexMatch(text, pattern[:1] + pattern[1:]),
            tc.regexReplace(text, pattern[:1] + pattern[1:], with_))


def engine_three(text, pattern, with_):
    return ref.regexExtract(text, pattern, "|"), re.search(pattern, text) is not None, re.sub(pattern, with_, text)


# A group of one character or class with a count, counted again: rounds of two or more never take
# one character, a lazy count of greedy rounds tries none first and then the longest, and a lazy
# count of one width may end at the end of the text. Every function answers as the engine does.
@pytest.mark.parametrize("pattern, text", [
    ("(?:中{2,})*x", "中x"), (r"(?:\s{2,})*x", " x"), ("^(?:[xy]{2,}){0,}中", "x中"), ("(?:x{2,})*?y", "xy"),
    ("(?:x+)*?x", "xxxy"), (r"(?:\d+)*?\d", "123"), (r"(?:\w{2,}){0,}x", "yx"), (r"(?:\d{2,}){0,}b", "121c1b2x"),
    (r"(?:x+){0,}?(x)", "xx中xxxx"), (r"(?:\s{2,})*?y", " yy  bc "), ("a(?:x{3,})*(x?)", "axx axxxx"), ("(?:[xy]+)*?中", "xy中"),
    ("(?:x{2}?)+y", "xxxx"), ("(?:x{3}?)+y", "x" * 6), ("(?:x{2,2}?)+y", "xxxx"), ("(?:x{2}?){2,5}y", "xxxx"),
    ("(x{2}?)+y", "xxxx"), ("(?:c|[ab]{2}?)+b", "ab"), ("(?:x{2}?)+y", "xxxxy"), ("(?:中{2}?)*$", "中中中"),
])
@pytest.mark.parametrize("with_", ["#", r"<\g<0>>"])
def test_nested_counts_answer_as_the_engine_in_every_function(pattern, text, with_):
    for t in (text, text * 3, "z" + text + "\n"):
        assert all_three(t, pattern, with_) == engine_three(t, pattern, with_), t


# Counts inside counts over a long text that lacks what every match takes: the engine would try
# the text for ever. Every function says so at once: nothing extracted, FALSE, the text unchanged.
@pytest.mark.parametrize("pattern, filler, count", [
    ("((?:x+?)+){1,9}y", "x", 700), ("[a-z]*[a-z]*[a-z]*[a-z]*[a-z]*!", "a", FULL), ("((?:x{2,}?)+){1,9}y", "x", 2000),
    ("(?:(x+?)+){1,9}y", "x", 2000), ("((?:x+?)*){1,9}y", "x", 2000), ("((?:x*?)+){1,9}y", "x", 2000),
    ("(?:x{2}?)+y", "x", 4000), ("((?:x+)*)+y", "x", 2000), (r"(\w*)*\d", "中", 2000), ("(x*?)+[yz]", "x", 2000),
])
@pytest.mark.parametrize("with_", ["z", r"[\g<0>]"])
def test_every_function_of_a_pattern_answers_where_no_match_can_be(pattern, filler, count, with_):
    text = filler * count
    assert all_three(text, pattern, with_) == ("", False, text)
    short = filler * 8 + "-" + filler  # short enough for the engine
    assert all_three(short, pattern, with_) == engine_three(short, pattern, with_)


@pytest.mark.parametrize("pattern, text", [
    (r"(\d+)-(\d+)", "1-2 x 33-4"), (r"(?P<a>\w)(b)?", "ab a"), ("(?:x+)*?x", "xxxy"), (r"\d+", "a1b22"), ("(a)|(b)", "ab"),
])
@pytest.mark.parametrize("with_", [r"\2\1", r"\g<0>\g<0>", r"\n\t\\", r"\g<1>0", r"\10", "", r"\x41", r"\q", r"\3", r"\g<zz>"])
def test_replacements_read_as_the_engine_reads_them(pattern, text, with_):
    try:
        want = re.sub(pattern, with_, text)
    except (re.error, IndexError) as e:
        with pytest.raises(type(e), match=re.escape(str(e))):
            tc.regexReplace(text, pattern, with_)
        with pytest.raises(type(e)):  # over any text, a match or none
            tc.regexReplace("", pattern, with_)
        return
    assert tc.regexReplace(text, pattern, with_) == want
