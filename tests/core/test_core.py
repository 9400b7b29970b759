import asyncio
import gc
import inspect
import json
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import coretest as ct  # noqa: E402


# ---- functions like the runtime's own -------------------------------------------------------

def test_function_metadata_and_signature():
    f = ct.typed
    assert (f.__name__, f.__qualname__, f.__module__) == ("typed", "typed", "coretest")
    assert f.__doc__ == "typed(a, b, c, d, e, f) docstring"
    assert f.__annotations__ == {"a": "str", "b": "int", "c": "list", "d": "float", "e": "bool", "return": "str"}
    assert f.__defaults__ == ([], 0.5, True, None)
    sig = inspect.signature(f)
    assert str(sig) == "(a: 'str', b: 'int', c: 'list' = [], d: 'float' = 0.5, e: 'bool' = True, f=None) -> 'str'"
    assert ct.anno.__doc__ is None
    assert ct.anno.__annotations__ == {"rng": "xlo.Array()", "n": "list"}
    assert str(inspect.signature(ct.anno)) == "(rng: 'xlo.Array()', n: 'list' = None, **kwargs)"
    assert not inspect.isasyncgenfunction(ct.typed)
    assert inspect.isasyncgenfunction(ct.toy)


@pytest.mark.parametrize("call, message", [
    (lambda: ct.typed(), "typed() takes at least 2 positional arguments (0 given)"),
    (lambda: ct.typed("x"), "typed() takes at least 2 positional arguments (1 given)"),
    (lambda: ct.typed("x", 1, [], 1.0, True, None, 7),
     "typed() takes at most 6 positional arguments (7 given)"),
    (lambda: ct.typed("x", 1, zz=3), "typed() got an unexpected keyword argument 'zz'"),
    (lambda: ct.typed("x", 1, **{"\ud800": 3}), "typed() got an unexpected keyword argument '\ud800'"),
    (lambda: ct.typed("x", 1, a="y"), "typed() got multiple values for argument 'a'"),
    (lambda: ct.typed(None, 1), "Argument 'a' has incorrect type (expected str, got NoneType)"),
    (lambda: ct.typed("x", 5.0), "Argument 'b' has incorrect type (expected int, got float)"),
    (lambda: ct.typed("x", True), "Argument 'b' has incorrect type (expected int, got bool)"),
    (lambda: ct.typed("x", 1, (1,)), "Argument 'c' has incorrect type (expected list, got tuple)"),
    (lambda: ct.typed("x", 1, [], "1.0"), "must be real number, not str"),
    (lambda: ct.typed(1, 1, [], "1.0"), "must be real number, not str"),  # conversion first
    (lambda: ct.typed("x", 1, f=5), "Expected str, got int"),
    (lambda: ct.anno(1, (2,)), "Argument 'n' has incorrect type (expected list, got tuple)"),
    # exact types: subclasses of str and list are refused too
    (lambda: ct.typed(type("S", (str,), {})("x"), 1), "Argument 'a' has incorrect type (expected str, got S)"),
    (lambda: ct.typed("x", 1, type("L", (list,), {})()), "Argument 'c' has incorrect type (expected list, got L)"),
])
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_binding_accepts():
    assert ct.typed("x", 1) == "('x', 1, [], 0.5, True)"
    assert ct.typed(b=4, a="s", d=1) == "('s', 4, [], 1.0, True)"
    assert ct.typed("x", 2, [1], 3, 0) == "('x', 2, [1], 3.0, 0)"
    assert ct.typed("x", 1, f="raw") == "raw"
    assert ct.typed("x", 1, f=None) == "('x', 1, [], 0.5, True)"
    assert ct.anno(1, None, k=2) == (1, None, {"k": 2})


# ---- asynchronous generators ----------------------------------------------------------------

async def collect(agen):
    return [v async for v in agen]


def test_asyncgen_runs_to_end_and_unwinds():
    log = []
    out = asyncio.run(collect(ct.toy(log, 2)))
    assert out == [0, 1, "from worker", "end"]
    assert log == ["open toy", "close toy"]


def test_asyncgen_error_reaches_caller_and_unwinds():
    log = []
    with pytest.raises(RuntimeError, match="toy failed"):
        asyncio.run(collect(ct.toy(log, 1, fail=True)))
    assert log == ["open toy", "close toy"]


def test_asyncgen_asend_and_aclose_half_way():
    log = []

    async def main():
        g = ct.toy(log, 5)
        assert await g.__anext__() == 0
        assert await g.asend("hi") == 1
        await g.aclose()
        with pytest.raises(StopAsyncIteration):
            await g.__anext__()

    asyncio.run(main())
    assert log == ["open toy", "sent hi", "close toy"]


def test_asyncgen_cancel_while_awaiting_unwinds():
    log = []

    async def main():
        task = asyncio.ensure_future(collect(ct.toy(log, 1, pause=10)))
        await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert log == ["open toy", "close toy"]


def test_asyncgen_garbage_collection_unwinds():
    log = []

    async def main():
        g = ct.toy(log, 3)
        assert await g.__anext__() == 0
        del g
        gc.collect()

    asyncio.run(main())
    assert log == ["open toy", "close toy"]


def test_asyncgens_advance_in_turn():
    order = []

    async def run(name, n):
        async for v in ct.toy([], n, 0.01):
            order.append((name, v))

    async def main():
        await asyncio.gather(run("a", 3), run("b", 3))

    asyncio.run(main())
    firsts = [n for n, v in order if v == 0]
    assert firsts == ["a", "b"]
    assert order.index(("b", 0)) < order.index(("a", 2))


def test_worker_calls_with_captured_objects_keep_reference_counts():
    # The closures handed to worker threads hold Python objects; each must be released
    # exactly once (a compiler that destroys such temporaries twice frees them early).
    payload = object()
    before = sys.getrefcount(payload)

    async def main():
        for _ in range(20):
            out = [v async for v in ct.thread_calls(lambda i: (payload, i), 5)]
            assert [i for _, i in out] == list(range(5))
            del out
        gc.collect()

    asyncio.run(main())
    gc.collect()
    assert sys.getrefcount(payload) == before


def test_asyncgen_awaits_any_awaitable():
    async def coro():
        await asyncio.sleep(0)
        return 42

    async def main():
        fut = asyncio.get_running_loop().create_future()
        asyncio.get_running_loop().call_later(0.01, fut.set_result, "fut")
        return await collect(ct.await_any(coro())), await collect(ct.await_any(fut))

    assert asyncio.run(main()) == ([42], ["fut"])

    async def failing():
        raise ValueError("inner")

    with pytest.raises(ValueError, match="inner"):
        asyncio.run(collect(ct.await_any(failing())))
    with pytest.raises(TypeError, match="can't be used in 'await' expression"):
        asyncio.run(collect(ct.await_any(5)))


# ---- coroutines -------------------------------------------------------------------------------

def open_to(path):
    """This process's open file descriptors on `path`."""
    fds = "/proc/self/fd"
    return [fd for fd in os.listdir(fds) if os.path.realpath(os.path.join(fds, fd)) == os.path.realpath(path)]


@pytest.mark.parametrize("keep", ["task", "coroutine", "wait"])
def test_finished_coroutine_releases_its_frame_while_kept(tmp_path, keep):
    """What a coroutine holds is released when it ends, while its task or coroutine
    object is still referenced by the caller."""
    path = str(tmp_path / "held.txt")

    async def main():
        coro = ct.hold_file(path, 0.01)
        if keep == "coroutine":
            kept = coro
            f = await coro
        elif keep == "task":
            kept = asyncio.create_task(coro)
            f = await kept
        else:
            kept = asyncio.ensure_future(coro)
            await asyncio.wait([kept])
            f = kept.result()
        assert f.closed and not open_to(path)
        return kept

    assert asyncio.run(main()) is not None


@pytest.mark.parametrize("end", ["raise", "cancel", "close"])
def test_coroutine_that_fails_or_is_stopped_releases_its_frame(tmp_path, end):
    path = str(tmp_path / "held.txt")

    async def main():
        if end == "raise":
            task = asyncio.create_task(ct.hold_file(path, 0.01, True))
            with pytest.raises(RuntimeError, match="hold_file failed"):
                await task
        elif end == "cancel":
            task = asyncio.create_task(ct.hold_file(path, 10))
            await asyncio.sleep(0.05)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
        else:
            task = ct.hold_file(path, 10)
            task.send(None)           # now waiting inside, with the file open
            task.close()
        assert not open_to(path)  # the frame is gone with the file it held
        return task

    assert asyncio.run(main()) is not None


@pytest.mark.parametrize("form, act, error, message", [
    ("coroutine", lambda me: me["step"].close(), ValueError, "coroutine already executing"),
    ("coroutine", lambda me: me["step"].throw(KeyError("x")), ValueError, "coroutine already executing"),
    ("coroutine", lambda me: me["step"].send(None), ValueError, "coroutine already executing"),
    ("generator", lambda me: me["step"].close(), ValueError, "async generator already executing"),
    ("generator", lambda me: me["step"].throw(KeyError("x")), ValueError, "async generator already executing"),
    ("generator", lambda me: me["gen"].athrow(KeyError("x")).throw(KeyError("x")), ValueError,
     "async generator already executing"),
    ("generator", lambda me: me["gen"].__anext__().send(None), RuntimeError, "already running"),
    ("generator", lambda me: me["gen"].aclose().close(), None, None),
])
def test_a_frame_cannot_close_or_throw_into_its_own_running_step(form, act, error, message):
    """A call from inside the frame back into its own step fails as the runtime's own
    coroutines fail it; the frame runs on and ends as usual."""
    log, me = [], {}

    def fn():
        if error is None:
            act(me)
        else:
            with pytest.raises(error, match=message):
                act(me)
        return "result"

    async def main():
        if form == "coroutine":
            me["step"] = ct.call_back(fn, log)
        else:
            me["gen"] = ct.call_back_gen(fn, log)
            me["step"] = me["gen"].__anext__()
        result = await me["step"]
        me.clear()
        return result

    assert asyncio.run(main()) == "result"
    gc.collect()
    assert log == ["open frame", "close frame"]


# ---- classes --------------------------------------------------------------------------------

def test_class_from_cpp_with_python_base():
    class Base:
        def greet(self):
            return "base greet " + str(self.x)

    D = ct.make_class(Base)
    assert D.__name__ == "Derived" and D.__module__ == "coretest" and D.__doc__ == "Derived doc"
    assert D.__bases__ == (Base,)
    assert [k for k in vars(D) if not k.startswith("__") or k == "__init__"] == ["__init__", "hello", "LIMIT"]
    d = D(7)
    assert d.__dict__ == {"x": 7}
    assert d.hello("bob") == "hello bob from 7"
    assert D.hello(d, "al") == "hello al from 7"
    assert d.greet() == "base greet 7"
    assert D.hello.__qualname__ == "Derived.hello" and D.hello.__doc__ == "hello doc"
    assert str(inspect.signature(d.hello)) == "(who)"

    class Sub(D):
        def hello(self, who):
            return "sub " + super().hello(who)

    assert Sub().hello("z") == "sub hello z from 1"


def test_class_with_tk_base():
    import tkinter.ttk as ttk
    D = ct.make_class(ttk.Entry)
    assert issubclass(D, ttk.Entry)


# ---- text helpers -----------------------------------------------------------------------------

def test_html_safe_json():
    text = ct.json({"t": "</script><b>&中文\u2028"})
    assert "<" not in text and ">" not in text and "&" not in text
    assert json.loads(text) == {"t": "</script><b>&中文\u2028"}
    assert "中文" in text


PAGE_SCRIPTS = [
    # (page, page with its inline scripts made safe)
    ('<script>var o = {"x": ["</script><b>&", 1 > 0]};</script><p>a<b</p>',
     '<script>var o = {"x": ["\\u003c/script\\u003e\\u003cb\\u003e\\u0026", 1 > 0]};</script><p>a<b</p>'),
    ("<SCRIPT type='text/javascript'>f('<!--', \"it's\");</Script>",
     "<SCRIPT type='text/javascript'>f('\\u003c!--', \"it's\");</Script>"),
    ('<script>s = "a\\"<";</script>', '<script>s = "a\\"\\u003c";</script>'),
    ('<script>// "</script>', '<script>// "</script>'),
    ('<script src="a<b.js"></script><script>x="\u2028"</script>',
     '<script src="a<b.js"></script><script>x="\\u2028"</script>'),
    ('<scripts>"<"</scripts>', '<scripts>"<"</scripts>'),
]


@pytest.mark.parametrize("page, safe", PAGE_SCRIPTS)
def test_html_safe_page_scripts(page, safe):
    assert ct.page_scripts(page) == safe


@pytest.mark.parametrize("v", [0.1, 1.0, 1e16, 123456789.125, -0.0, 1e-7, float("inf")])
def test_float_repr(v):
    assert ct.float_repr(v) == repr(v)


def test_reason_text_keeps_every_code_point():
    assert ct.reason("参数 {} 的值 {} 不对", "x", "a\ud800b") == "参数 x 的值 a\ud800b 不对"
    assert ct.reason("{}{}", 5, None) == "5None"
    assert ct.reason("no values {}") == "no values {}"  # a placeholder without a value stays


@pytest.mark.parametrize("v, blank", [
    ("", True), ("   ", True), ("\u3000", True), (" \u3000\t\n\xa0", True),   # mixed blanks, every width
    ("\u200b", True), ("\ufeff\u2060 ", True), ("\xad\u200e\U000e0020", True),  # format characters show nothing
    (" a ", False), ("\u3000口令", False), ("\u200b口令\u200b", False), ("\u0301", False),  # a mark is a character
    ("\ud800", False), (" \udc80 ", False),                   # a lone surrogate is no blank
    (None, False), (0, False), (b"  ", False), (["  "], False),  # only a text can be blank
])
def test_blank_text_is_white_space_of_any_kind(v, blank):
    import unicodedata
    assert ct.blank_text(v) is blank
    if isinstance(v, str):   # the runtime's own idea of white space and of format characters
        assert blank == all(c.isspace() or unicodedata.category(c) == "Cf" for c in v)


def test_utf8_exact_names_a_lone_surrogate():
    assert ct.utf8_exact("北京") == "北京".encode()
    with pytest.raises(ValueError) as info:
        ct.utf8_exact("ab\udc80")
    assert type(info.value) is ValueError
    assert str(info.value) == "参数 text 的第 3 个字符 U+DC80 是孤立的代理字符，不能编码为 UTF-8：请删除或改正这个字符"


@pytest.mark.parametrize("v, index, first_row, kind, text", [
    ("广告费", 0, True, ValueError,
     "参数 arr 的第 1 个单元格 '广告费' 是文本而不是数字：区域若包含表头行，请从第一行数据选起，否则请把它改成数字或清空"),
    ("x" * 100, 4, False, ValueError, "参数 arr 的第 5 个单元格 '" + "x" * 59 + "… 是文本而不是数字：请把它改成数字或清空"),
    (None, 1, False, TypeError, "参数 arr 的第 2 个单元格 None 不是数字：请把它改成数字或清空"),
])
def test_cell_number_names_the_cell(v, index, first_row, kind, text):
    with pytest.raises(kind) as info:
        ct.cell_number(v, index, first_row)
    assert type(info.value) is kind and str(info.value) == text
    assert ct.cell_number("2.5", 0, True) == 2.5 and ct.cell_number(3, 0, True) == 3.0
    with pytest.raises(OverflowError):  # not a wrong kind of value: raised as it is
        ct.cell_number(10**400, 0, True)


# ---- numbers typed as text -------------------------------------------------------------------
# A coordinate kept as a text in the settings file, or typed into the places window, is read
# by one rule: an optional sign, digits with an optional decimal point (or a point and
# digits), an optional exponent; ASCII or full-width characters; nothing else, and only a
# finite value. The model below states that rule with the runtime's own pattern matching.

import math  # noqa: E402
import re  # noqa: E402

from hypothesis import given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

# possessive: a long text that is no number fails in one pass here too
_DECIMAL = re.compile(r"[+-]?(?:\d++(?:\.\d*+)?|\.\d++)(?:[eE][+-]?\d++)?", re.ASCII)


def decimal_model(text):
    if not isinstance(text, str):
        return None
    plain = "".join(chr(ord(c) - 0xFEE0) if 0xFF01 <= ord(c) <= 0xFF5E else c for c in text)
    if any(ord(c) >= 0x80 for c in plain) or not _DECIMAL.fullmatch(plain):
        return None
    v = float(plain)
    return v if math.isfinite(v) else None


def same_number(a, b):
    return (a is None and b is None) or (a is not None and b is not None and a == b
                                          and math.copysign(1, a) == math.copysign(1, b))


_PIECES = ["0", "1", "9", "12", "007", ".", "+", "-", "e", "E", "e+", "E-", " ", "\t", "\n", "_", "x", "\x00",
           "０", "１", "９", "．", "＋", "－", "ｅ", "Ｅ", "\u3000", "٣", "½", "inf", "nan", "0x1F", "1e400",
           "1e-400", "4e-320", "9" * 400]


@settings(max_examples=3000, deadline=None)
@given(st.lists(st.sampled_from(_PIECES), max_size=8).map("".join))
def test_decimal_text_follows_its_rule(text):
    assert same_number(ct.decimal_text(text), decimal_model(text)), text


@settings(max_examples=500, deadline=None)
@given(st.text(max_size=12))
def test_decimal_text_on_any_text(text):
    assert same_number(ct.decimal_text(text), decimal_model(text)), text


@pytest.mark.parametrize("text, value", [
    ("116.4", 116.4), ("-3.5", -3.5), ("+1e2", 100.0), (".5", 0.5), ("5.", 5.0), ("-0", -0.0),
    ("１２０．５", 120.5), ("－３０", -30.0), ("１Ｅ２", 100.0), ("1e-400", 0.0),
    ("1e400", None), ("1e", None), ("1e+", None), (".", None), ("+", None), ("", None), (" 1", None),
    ("1 ", None), ("3_0", None), ("٣٠", None), ("nan", None), ("inf", None), ("0x1F", None), ("1\x00", None),
    ("1." + "0" * 100_000, 1.0), ("0." + "0" * 100_000 + "1", 0.0), ("9" * 100_000, None),
    ("1" + "0" * 100_000 + "x", None), ("1e" + "0" * 100_000 + "2", 100.0),
    (120, None), (1.5, None), (None, None), (b"1", None),
], ids=lambda v: repr(v)[:24])
def test_decimal_text_examples(text, value):
    # texts as long as a cell or a settings file may hold are read in one pass (no
    # recursion per character, which once ended the process with a stack overflow)
    assert same_number(ct.decimal_text(text), value)
    assert same_number(decimal_model(text), value)
