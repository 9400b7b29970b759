import datetime as dt
import inspect

import pytest

import vantorpy.utils as u
from vantorhost import script


@pytest.fixture(autouse=True)
def fresh_host():
    script.reset()
    yield


def test_star_import_brings_the_helpers_and_nothing_else():
    ns = {}
    exec("from vantorpy.utils import *", ns)
    names = set(ns) - {"__builtins__"}
    required = {"ANIMATION", "READIND_ANIMATION", "catch_and_log", "paused", "create_sheet", "MsgBox",
                "print_status", "RGB", "COLOR1", "COLOR2", "COLOR3", "COLOR4", "COLOR5", "COLOR6",
                "COLOR_T_BG", "COLOR_TT_BG", "COLOR_WHITE", "COLOR_CHART_LIST", "color_name_to_rgb",
                "formatter", "date_str_to_dt", "load_to_dataframe"}
    assert required <= names
    assert not names & {"os", "sys", "re", "dt", "np", "pd", "constants", "xlo", "SCRIPT_DIR"}


def test_constants():
    assert u.ANIMATION and all(isinstance(f, str) for f in u.ANIMATION)
    assert u.READIND_ANIMATION and all(isinstance(f, str) for f in u.READIND_ANIMATION)
    assert u.COLOR_CHART_LIST and all(isinstance(c, int) and 0 <= c < 2 ** 24 for c in u.COLOR_CHART_LIST)


@pytest.mark.parametrize("rgb, expected", [((192, 0, 0), 192), ((0, 1, 0), 256), ((0, 0, 1), 65536),
                                           ((255, 255, 255), 16777215)])
def test_rgb(rgb, expected):
    assert u.RGB(*rgb) == expected


@pytest.mark.parametrize("bad, exc, text", [
    ((256, 0, 0), ValueError, "r 必须在 0 到 255 之间"),
    ((-1, 0, 0), ValueError, "r 必须在 0 到 255 之间"),
    ((2**64, 0, 0), ValueError, "r 必须在 0 到 255 之间"),
    ((0, 0, -(2**70)), ValueError, "b 必须在 0 到 255 之间"),
    ((1.5, 0, 0), TypeError, "Argument 'r' has incorrect type"),
    ((True, 0, 0), TypeError, "Argument 'r' has incorrect type"),
])
def test_rgb_refuses_out_of_range(bad, exc, text):
    with pytest.raises(exc, match=text):
        u.RGB(*bad)


@pytest.mark.parametrize("decimals, exc, text", [
    (2.5, TypeError, "Argument 'decimals' has incorrect type (expected int, got float)"),
    ("2", TypeError, "Argument 'decimals' has incorrect type (expected int, got str)"),
    (None, TypeError, "Argument 'decimals' has incorrect type (expected int, got NoneType)"),
    (dt.date(2024, 1, 1), TypeError, "Argument 'decimals' has incorrect type (expected int, got datetime.date)"),
    (2**40, ValueError, "precision"),
])
def test_formatter_refuses_decimals_that_are_no_count(decimals, exc, text):
    assert u.formatter(1234.5, 1) == "1,234.5"
    with pytest.raises(exc) as e:
        u.formatter(1.5, decimals)
    assert text in str(e.value)


@pytest.mark.parametrize("value, expected", [
    ("2024-01-05", dt.date(2024, 1, 5)),
    (" 2024/1/5 ", dt.date(2024, 1, 5)),
    ("2024.01.05", dt.date(2024, 1, 5)),
    ("2024年1月5日", dt.date(2024, 1, 5)),
    ("20240105", dt.date(2024, 1, 5)),
    ("2024-01-05 08:30", dt.datetime(2024, 1, 5, 8, 30)),
    ("2024-01-05T08:30:15.25", dt.datetime(2024, 1, 5, 8, 30, 15, 250000)),
    ("2020-02-29", dt.date(2020, 2, 29)),
    (45000, dt.date(2023, 3, 15)),
    (45000.5, dt.datetime(2023, 3, 15, 12, 0)),
    ("45000", dt.date(2023, 3, 15)),
    (1, dt.date(1900, 1, 1)),
    (59, dt.date(1900, 2, 28)),
    (61, dt.date(1900, 3, 1)),
    (dt.date(2021, 6, 1), dt.date(2021, 6, 1)),
    (dt.datetime(2021, 6, 1, 9), dt.datetime(2021, 6, 1, 9)),
])
def test_date_str_to_dt(value, expected):
    got = u.date_str_to_dt(value)
    assert got == expected and type(got) is type(expected)


def test_date_serials_agree_with_host_conversion():
    import xloil
    for serial in (1, 59, 61, 366, 25569, 43831, 45000, 2958465):
        assert u.date_str_to_dt(serial) == xloil.from_excel_date(serial).date() \
            if isinstance(xloil.from_excel_date(serial), dt.datetime) else xloil.from_excel_date(serial)


EMPTY = "单元格是空的，请填入日期（如 2024-01-05）或日期序号"
SHAPES = "，请写成 2024-01-05、2024/1/5 或 2024年1月5日 的形式"


@pytest.mark.parametrize("bad, reason", [
    ("", EMPTY), ("  ", EMPTY), (None, EMPTY), (float("nan"), EMPTY),
    ("abc", "无法识别的日期 'abc'" + SHAPES),
    ("2023-02-29", "日期 '2023-02-29' 不存在：2023 年 2 月只有 28 天，请改正日"),
    ("2025-04-31", "日期 '2025-04-31' 不存在：2025 年 4 月只有 30 天，请改正日"),
    ("2024-13-01", "日期 '2024-13-01' 的月份 13 不存在，请把月份改成 1 到 12 之间的数"),
    ("2024-01-05 24:00", "日期 '2024-01-05 24:00' 的时间不存在，请把时写成 0 到 23、分和秒写成 0 到 59"),
    ("2024-1", "无法识别的日期 '2024-1'" + SHAPES),
    ("nan", "无法识别的日期 'nan'" + SHAPES),
    (True, "TRUE 不是日期，请填入日期（如 2024-01-05）或日期序号"),
    (60, "日期序号 60 对应不存在的 1900-02-29，请改填 59（2 月 28 日）或 61（3 月 1 日）"),
    (-3, "日期序号 -3 超出范围，请填 1 到 2958465 之间的数（1900-01-01 到 9999-12-31）"),
    ("3000000", "日期序号 '3000000' 超出范围，请填 1 到 2958465 之间的数（1900-01-01 到 9999-12-31）"),
    ([2024], "无法识别的日期 [2024]，请填入日期（如 2024-01-05）或日期序号"),
])
def test_date_str_to_dt_refuses_saying_what_to_write(bad, reason):
    with pytest.raises(ValueError) as info:
        u.date_str_to_dt(bad)
    assert str(info.value) == reason


def test_load_to_dataframe_keeps_values():
    df = u.load_to_dataframe([["日期", "值"], [45000.0, 1.5], ["45001", 2]])
    assert list(df.columns) == ["日期", "值"]
    assert df["日期"].tolist() == [45000.0, "45001"] and df["值"].tolist() == [1.5, 2]
    assert list(u.load_to_dataframe([["a", "b"]]).columns) == ["a", "b"]


def test_catch_and_log_keeps_name_and_argument_and_reports():
    def merge_books(ctrl):
        """Merge."""
        raise ValueError("坏了")

    wrapped = u.catch_and_log(return_type="msg", msg="出错了，请重试")(merge_books)
    assert wrapped.__name__ == "merge_books" and wrapped.__doc__ == "Merge."
    assert list(inspect.signature(wrapped).parameters) == ["ctrl"]
    assert wrapped(None) is None
    assert script.STATE.messages[-1]["text"] == "出错了，请重试"
    import xloil
    assert any("坏了" in line for line in map(str, xloil.log.lines))

    plain = u.catch_and_log(return_type="msg")(merge_books)
    plain("ctrl")
    assert "坏了" in script.STATE.messages[-1]["text"]


@pytest.mark.parametrize("name, error", [("bad\ud800name", ValueError("x")), ("cmd", ValueError("坏\udc80了")),
                                         ("cmd", KeyError())])
def test_catch_and_log_reports_any_text(name, error):
    def cmd(ctrl):
        raise error
    cmd.__name__ = name
    wrapped = u.catch_and_log(return_type="msg")(cmd)
    assert wrapped.__name__ == name
    assert wrapped(None) is None
    assert script.STATE.messages[-1]["text"] == "出错了: " + (str(error) or "KeyError")
    assert u.catch_and_log(return_type="str")(cmd)(None) == (str(error) or "KeyError")


def test_catch_and_log_passes_results_through():
    def cmd(ctrl):
        return ctrl * 2
    assert u.catch_and_log(return_type="msg")(cmd)(21) == 42


def test_paused_restores_screen_updating_even_on_failure():
    import xloil
    app = xloil.app()
    app.ScreenUpdating = True
    seen = []

    def cmd(ctrl):
        seen.append(app.ScreenUpdating)
        raise RuntimeError("x")

    cmd.registration = "record"
    p = u.paused(cmd)
    assert p.__name__ == "cmd" and p.registration == "record"
    with pytest.raises(RuntimeError):
        p("ctrl")
    assert seen == [False] and app.ScreenUpdating is True


def test_create_sheet_is_first_and_active():
    import xloil
    ws = u.create_sheet("目录")
    wb = xloil.active_workbook()
    assert wb.worksheets[0].name == "目录"
    assert xloil.active_worksheet().name == "目录"
    ws.range(0, 0, 1, 1).value = [[1, 2], [3, 4]]
    assert ws.cell(1, 1).value == 4


def test_status_and_message_box():
    u.print_status("第 1 步")
    assert script.STATE.status[-1] == "第 1 步"
    u.MsgBox(content="你好")
    u.MsgBox("再见")
    assert [m["text"] for m in script.STATE.messages[-2:]] == ["你好", "再见"]
