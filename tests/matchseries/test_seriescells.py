"""seriescells: forecast, seasonal decomposition, spline and nearest-neighbour gap filling."""
import datetime as dt
import inspect
import logging
import math

import numpy as np
import pandas as pd
import pytest
from sklearn.impute import KNNImputer

import xloil as xlo
from vantorhost.fixtures import host  # noqa: F401
from vantorhost.model import excel_serial
from vantorpy import seriescells
from vantorpy.seriescells import fill_with_cs, fill_with_knn, prophet, seasonal_decom


pytestmark = pytest.mark.filterwarnings("ignore:The inplace keyword")  # inside the forecasting library


@pytest.fixture(autouse=True)
def quiet_stan():
    for name in ("cmdstanpy", "prophet"):
        logging.getLogger(name).setLevel(logging.WARNING)


def test_module_order_and_signatures():
    public = [n for n, v in vars(seriescells).items() if callable(v) and getattr(v, "__module__", "") == seriescells.__name__]
    assert public == ["prophet", "fill_with_cs", "fill_with_knn", "seasonal_decom"]
    assert seriescells.load_to_dataframe.__module__ == "vantorpy.utils" and seriescells.PDFrame is not None
    assert str(inspect.signature(prophet)) == "(arr: 'xlo.Array()', ds, y, periods=365) -> 'PDFrame(index=False)'"
    assert str(inspect.signature(seasonal_decom)) == "(arr: 'xlo.Array()', ds, y, period=12)"
    assert str(inspect.signature(fill_with_knn)) == "(arr1: 'xlo.Array()', arr2: 'xlo.Array()', n_neighbors=3)"


@pytest.mark.parametrize("blocked, call", [
    ("prophet", lambda: prophet(daily(10), "日期", "销量")),
    ("statsmodels.tsa.seasonal", lambda: seasonal_decom(monthly(), "月份", "收入")),
    ("scipy.interpolate", lambda: fill_with_cs([1, None, 3])),
    ("sklearn.impute", lambda: fill_with_knn([1, 2], [1, None])),
])
def test_a_missing_library_fails_only_its_function(monkeypatch, blocked, call):
    import sys
    monkeypatch.setitem(sys.modules, blocked, None)
    with pytest.raises(ImportError):
        call()
    other = (lambda: fill_with_knn([1, 2], [1, None])) if blocked == "scipy.interpolate" else (
        lambda: fill_with_cs([1, None, 3]))
    assert other() == pytest.approx([1, 1] if blocked == "scipy.interpolate" else [1, 2, 3])


# ---------------------------------------------------------------- fill_with_cs


@pytest.mark.parametrize("arr, expected", [
    ([[1], [None], [3], [None], [5]], [1, 2, 3, 4, 5]),  # points on a line give that line
    ([[None], [2], [4], [6], [None]], [0, 2, 4, 6, 8]),  # ends are extrapolated
    ([[1, None], [3, 4]], [1, 2, 3, 4]),  # a block is one series, row by row
    (np.array([[0.0], [1.0], [8.0], [27.0]], dtype=object), [0, 1, 8, 27]),  # no gaps: the same numbers
    ([["1"], [None], ["3"]], [1, 2, 3]),  # texts that spell numbers
])
def test_spline_fill(arr, expected):
    got = fill_with_cs(arr)
    assert all(isinstance(v, float) for v in got)
    assert got == pytest.approx(expected, abs=1e-9)


@pytest.mark.parametrize("arr, exc", [([[1], ["x"]], ValueError), ([[1], [None]], ValueError)])
def test_spline_errors(arr, exc):
    with pytest.raises(exc):
        fill_with_cs(arr)


# ---------------------------------------------------------------- fill_with_knn


def imputer(x, y, k):
    return KNNImputer(n_neighbors=k).fit_transform(np.column_stack((x, y)))[:, 1]


@pytest.mark.parametrize("kind", ["normal", "integers", "clusters", "rounded"])
def test_knn_equals_the_imputer(kind):
    rng = np.random.default_rng(len(kind))
    for _ in range(60):
        n = int(rng.integers(2, 80))
        if kind == "normal":
            x, y = rng.normal(size=n), rng.normal(size=n) * 100
        elif kind == "integers":  # many equal distances with different values
            x, y = rng.integers(0, 5, n).astype(float), rng.integers(0, 10, n).astype(float)
        elif kind == "clusters":  # large values, rounding in the distance arithmetic
            x, y = rng.integers(0, 3, n) * 1e6 + rng.normal(size=n), rng.normal(size=n) * 1e7
        else:
            x, y = np.round(rng.normal(size=n), 1), rng.integers(0, 3, n).astype(float)
        x[rng.random(n) < 0.2] = np.nan
        y[rng.random(n) < 0.3] = np.nan
        y[0] = 1.0 if np.isnan(y).all() else y[0]
        x[0] = 1.0 if np.isnan(x).all() else x[0]
        k = int(rng.integers(1, 7))
        got = fill_with_knn([[v] for v in x.tolist()], [[None if np.isnan(v) else v] for v in y.tolist()], k)
        np.testing.assert_allclose(got, imputer(x, y, k), rtol=1e-12, atol=1e-9)


def test_knn_keeps_known_values_and_truncates_k():
    x = [1.0, 2.0, 3.0, 4.0, 10.0]
    y = [10.0, None, 30.0, 40.0, None]
    got = fill_with_knn(x, y, 2.9)  # 2 neighbours
    assert got[0] == 10.0 and got[2] == 30.0 and got[3] == 40.0
    assert got[1] == 20.0 and got[4] == 35.0


@pytest.mark.parametrize("arr1, arr2, k, exc, text", [
    ([1, 2, 3], [1, None], 3, ValueError, "参数 arr1 的参照列有 3 个单元格，参数 arr2 的待填列有 2 个：两列须一样长"),
    ([1, 2], [1, None], 0, ValueError, "must be an int in the range [1, inf). Got 0 instead."),
    ([1, 2], [1, None], "x", ValueError, "invalid literal"),
    # a series without a value: named, with what it needs (never the imputer's lost column)
    ([1, 2], [None, None], 3, ValueError, "参数 arr2 的单元格都是空的：待填列没有一个已知的数"),
    ([None, None], [1, None], 3, ValueError, "参数 arr1 的单元格都是空的：参照列要有数"),
    ([[None], [None]], [[None], [None]], 3, ValueError, "参数 arr1 和参数 arr2 的单元格都是空的：参照列要有数"),
    # a text among the numbers, named by its argument and cell; in the first row it reads as a header
    ([1, "a"], [1, None], 3, ValueError, "参数 arr1 的第 2 个单元格 'a' 是文本而不是数字：请把它改成数字或清空"),
    ([[1], [2]], [["广告费"], [None]], 3, ValueError,
     "参数 arr2 的第 1 个单元格 '广告费' 是文本而不是数字：区域若包含表头行，请从第一行数据选起，否则请把它改成数字或清空"),
    ([[1, 2], [3, "x"]], [1, 2, 3, None], 3, ValueError, "参数 arr1 的第 4 个单元格 'x' 是文本而不是数字：请把它改成数字或清空"),
    ([1, dt.date(2024, 1, 5)], [1, None], 3, TypeError,
     "参数 arr1 的第 2 个单元格 2024-01-05 不是数字：请把它改成数字或清空"),
])
def test_knn_errors(arr1, arr2, k, exc, text):
    with pytest.raises(exc) as info:
        fill_with_knn(arr1, arr2, k)
    assert text in str(info.value)


# ---------------------------------------------------------------- prophet


def daily(n=40, start=dt.datetime(2024, 1, 1), header=("日期", "销量", "备注")):
    rows = [list(header)]
    for i in range(n):
        day = start + dt.timedelta(days=i)
        rows.append([excel_serial(day), 20 + 5 * math.sin(2 * math.pi * i / 7) + 0.2 * i, "x"])
    return rows


def run_prophet(*args):
    np.random.seed(7)  # the uncertainty interval is sampled
    return prophet(*args)


def test_prophet_history_and_future_days():
    arr = daily()
    rows = [arr[0]] + arr[1:][::-1]  # the range need not be in date order
    got = run_prophet(rows, "日期", "销量", 7.9)
    assert list(got.columns) == ["ds", "y", "yhat", "yhat_lower", "yhat_upper"]
    assert len(got) == 47 and got["ds"].is_monotonic_increasing
    assert got["ds"].iloc[-1] == pd.Timestamp("2024-02-16")
    assert got["y"].iloc[:40].notna().all() and got["y"].iloc[40:].isna().all()
    assert (got["yhat_lower"] <= got["yhat"]).all() and (got["yhat"] <= got["yhat_upper"]).all()
    # the weekly pattern is carried on into the forecast
    assert got["yhat"].iloc[40:].std() > 1
    assert len(run_prophet(arr, "日期", "销量", 0)) == 40
    pd.testing.assert_frame_equal(run_prophet(rows, "日期", "销量", 7.9), got)  # same settings, same result


def test_prophet_duplicate_dates_and_monthly_steps():
    arr = daily(20)
    arr.append(list(arr[5]))
    arr[-1][1] = 99.0
    got = run_prophet(arr, "日期", "销量", 1)
    twice = got[got["ds"] == pd.Timestamp("2024-01-05")]
    assert sorted(twice["y"]) == [pytest.approx(arr[5][1]), 99.0] and twice["yhat"].nunique() == 1
    # weekly data forecasts whole weeks
    weekly = [["d", "v"]] + [[excel_serial(dt.datetime(2024, 1, 1) + dt.timedelta(weeks=i)), 10 + (i % 4)]
                             for i in range(30)]
    got = run_prophet(weekly, "d", "v", 3)
    assert list(got["ds"].iloc[-3:]) == [pd.Timestamp("2024-07-29"), pd.Timestamp("2024-08-05"),
                                         pd.Timestamp("2024-08-12")]


@pytest.mark.parametrize("ds, y, exc, text", [
    ("日期", "nope", AssertionError, "列 'nope' 不存在：请把参数 y 改成数据区域表头里的列名（现有 '日期'、'销量'、'备注'）"),
    ("nope", "nope2", AssertionError, "列 'nope' 不存在：请把参数 ds 改成数据区域表头里的列名（现有 '日期'、'销量'、'备注'）"),
    # an empty name is left out of the check, and the call fails at a later step
    ("日期", "", ValueError, 'must have columns "ds" and "y"'),
    ("", "销量", KeyError, ""),
    (["日期"], "销量", TypeError, "unhashable type: 'list'"),
    ("日期", "\ud800", AssertionError, "列 '\ud800' 不存在：请把参数 y 改成数据区域表头里的列名"),
])
def test_prophet_errors(ds, y, exc, text):
    with pytest.raises(exc) as info:
        run_prophet(daily(10), ds, y)
    assert text in str(info.value)


def test_prophet_bad_date_cell():
    arr = daily(10)
    arr[3][0] = "soon"
    with pytest.raises(ValueError) as info:
        run_prophet(arr, "日期", "销量")
    assert str(info.value) == "参数 ds（列 '日期'）的第 3 个单元格 'soon' 不是日期：请把它改成日期（如 2025-01-31）"
    # the cell's place for whoever knows where the range lies (the host runner names the cell)
    assert info.value.cell_place == ("第 3 个单元格", "ds", "日期", 2, "soon")
    arr[3][0] = None
    with pytest.raises(ValueError, match="参数 ds（列 '日期'）的第 3 个单元格是空的：请填入日期，或删掉这一行"):
        run_prophet(arr, "日期", "销量")


def _rows(values, days=None):
    start = excel_serial(dt.datetime(2024, 1, 1))
    return [["日期", "销量"]] + [[start + (days[i] if days else i), v] for i, v in enumerate(values)]


@pytest.mark.parametrize("arr, text", [
    # every row on one day: the optimiser would fail on it
    (_rows([1.0, 2.0, 3.0], days=[0, 0, 0]),
     "参数 ds（列 '日期'）的日期都是 2024-01-01：预测至少要两个不同的日期，请选日期各不相同的数据，或先把同一天的数值汇总成一行"),
    (_rows([1.0, None, None]), "参数 y（列 '销量'）只有 1 个数值：预测至少要两行有日期和数值的数据，请选含更多数据行的区域"),
    (_rows([1.0, "很多", 3.0]), "参数 y（列 '销量'）的第 2 个单元格 '很多' 不是数字：请把它改成数字"),
    # the model's own refusal (a value it cannot scale), said with the two columns
    (_rows([1.0, 2.0, math.inf, 4.0]),
     "预测模型无法按参数 ds（列 '日期'）和参数 y（列 '销量'）的数据拟合：请检查这两列，日期要是真实的日期且不全相同，"
     "数值要是有限的数字且行数足够"),
])
def test_prophet_data_it_cannot_fit(arr, text):
    with pytest.raises(ValueError) as info:
        run_prophet(arr, "日期", "销量", 2)
    assert str(info.value) == text


# ---------------------------------------------------------------- seasonal_decom


def monthly(n=36):
    rows = [["月份", "收入", "其他"]]
    for i in range(n):
        month = dt.datetime(2021 + i // 12, i % 12 + 1, 1)
        rows.append([excel_serial(month), 100 + 10 * math.sin(2 * math.pi * i / 12) + i, "z"])
    return rows


def test_decomposition_columns_and_date_format(host):
    book = host.app().ActiveWorkbook
    data_sheet = book.Sheets.Item(1)
    other = book.Sheets.Add(After=data_sheet)  # another sheet is active while the cell calculates
    other.Activate()
    caller = xlo.Range(f"{data_sheet.Name}!D2")
    with xlo._calling(caller):
        got = seasonal_decom(monthly(), "月份", "收入", 12.0)
    assert list(got.columns) == ["收入", "趋势", "季节性", "残差"]
    assert isinstance(got.index, pd.DatetimeIndex) and got.index.freqstr == "MS" and len(got) == 36
    assert got["趋势"].iloc[:6].isna().all() and got["趋势"].iloc[6:30].notna().all()
    np.testing.assert_allclose((got["趋势"] + got["季节性"] + got["残差"]).dropna(), got["收入"].iloc[6:30])
    # the dates show as dates in the calling cell's column, from the cell down over the result
    assert data_sheet.Range("D2").NumberFormatLocal == "yyyy/mm/dd"
    assert data_sheet.Range("D38").NumberFormatLocal == "yyyy/mm/dd"
    assert data_sheet.Range("D39").NumberFormatLocal != "yyyy/mm/dd"
    assert data_sheet.Range("E3").NumberFormatLocal != "yyyy/mm/dd"
    assert other.Range("D2").NumberFormatLocal != "yyyy/mm/dd"


def test_failed_decomposition_formats_nothing(host):
    sheet = host.app().ActiveSheet
    with xlo._calling(xlo.Range("B2")):
        with pytest.raises(KeyError):
            seasonal_decom(monthly(), "月份", "没有")
        with pytest.raises(ValueError):
            seasonal_decom(monthly(12), "月份", "收入", 12)  # too short for two cycles
    assert sheet.Range("B2").NumberFormatLocal != "yyyy/mm/dd"


@pytest.mark.parametrize("rows, period, text", [
    (12, 12, "参数 period 为 12（不填时就是 12），但数据只有 12 行：季节性分解至少要两个完整的周期（24 行）："
             "请把 period 改为不大于 6 的数，或选更多行的数据"),
    (12, 7.0, "参数 period 为 7，但数据只有 12 行：季节性分解至少要两个完整的周期（14 行）："
              "请把 period 改为不大于 6 的数，或选更多行的数据"),
    (12, 1e30, "参数 period 为 1000000000000000019884624838656，但数据只有 12 行：季节性分解至少要两个完整的周期"),
])
def test_a_period_longer_than_half_the_data_is_said_as_such(rows, period, text):
    with pytest.raises(ValueError) as info:
        seasonal_decom(monthly(rows), "月份", "收入", period)
    assert str(info.value).startswith(text)


# ---------------------------------------------------------------- hostile ranges


class Emptier:
    """A cell whose conversion empties the list that holds it."""

    def __init__(self, holder):
        self.holder = holder

    def __float__(self):
        self.holder.clear()
        [object() for _ in range(50)]
        return 1.0


def nested(depth):
    rng = [1.0]
    for _ in range(depth):
        rng = [rng]
    return rng


def self_holding():
    rng = [1.0, None]
    rng.append(rng)
    return rng


@pytest.mark.parametrize("call", [
    lambda: fill_with_cs(self_holding()),
    lambda: fill_with_knn(self_holding(), [1, 2, 3], 1),
    lambda: fill_with_knn([1, 2, 3], self_holding(), 1),
    lambda: fill_with_cs(nested(100_000)),
])
def test_ranges_that_hold_themselves_or_nest_too_deep_are_refused(call):
    with pytest.raises(ValueError, match="嵌套超过 100 层"):
        call()


def test_a_cell_that_empties_its_range_while_converted():
    row = [None, 1.0, None, 3.0, 4.0]
    row[0] = Emptier(row)
    got = fill_with_cs([row])  # the cells as they were when the call began
    assert len(got) == 5 and [got[i] for i in (0, 1, 3, 4)] == pytest.approx([1.0, 1.0, 3.0, 4.0])
    x = [1.0, 2.0, 3.0]
    x[1] = Emptier(x)
    assert fill_with_knn(x, [1.0, None, 3.0], 1) == [1.0, 1.0, 3.0]
