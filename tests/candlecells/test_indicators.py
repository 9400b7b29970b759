"""MACD columns, cross signals and the plain series, against pandas computations."""
import collections
import math

import numpy as np
import pandas as pd
import pytest

MAP = {"open": "开", "high": "高", "low": "低", "close": "收", "volume": "量", "time": "日期"}


def ema(values, period):
    """The average in the stated order: seeded by the first value, no warm-up."""
    a = 2 / (period + 1)
    out = [values[0]]
    for x in values[1:]:
        out.append(x * a + out[-1] * (1 - a))
    return out


def reference(closes, fast=12, slow=26, signal=9):
    """dif, dea, macd and signal with pandas: the averages by the loop above, the crosses
    by comparing each row with the row before it (shift)."""
    x = pd.Series(closes, dtype=float).tolist()
    dif = pd.Series(ema(x, fast)) - pd.Series(ema(x, slow))
    dea = pd.Series(ema(dif.tolist(), signal))
    macd = (dif - dea) * 2
    golden = (dif > dea) & (dif.shift() <= dea.shift())
    dead = (dif < dea) & (dif.shift() >= dea.shift())
    return dif, dea, macd, pd.Series(np.where(golden, 1, np.where(dead, -1, 0)))


def bars(n, seed=7):
    rng = np.random.default_rng(seed)
    close = 20 + np.cumsum(rng.normal(0, 0.4, n))
    open_ = close + rng.normal(0, 0.3, n)
    return pd.DataFrame({"日期": [f"D{i}" for i in range(n)], "开": open_,
                         "高": np.maximum(open_, close) + rng.random(n), "低": np.minimum(open_, close) - rng.random(n),
                         "收": close, "量": rng.integers(100, 10_000, n)})


def test_worked_example(cc):
    out = cc.calculate_macd(pd.DataFrame({"收": [10, 11, 10]}), {"close": "收"})
    assert list(out.columns) == ["收", "dif", "dea", "macd", "signal"]
    assert out["dif"].tolist() == pytest.approx([0, 0.0797720, 0.0615904], abs=1e-7)
    assert out["dea"].tolist() == pytest.approx([0, 0.0159544, 0.0250816], abs=1e-7)
    assert out["macd"].tolist() == pytest.approx([0, 0.1276353, 0.0730175], abs=1e-7)
    assert out["signal"].tolist() == [0, 1, 0]
    assert out["signal"].dtype.kind == "i"


def test_random_bars_match_pandas_exactly(cc):
    df = bars(10_000)
    before = df.copy()
    out = cc.calculate_macd(df, MAP)
    dif, dea, macd, signal = reference(df["收"])
    assert out["dif"].tolist() == dif.tolist()
    assert out["dea"].tolist() == dea.tolist()
    assert out["macd"].tolist() == macd.tolist()
    assert out["signal"].tolist() == signal.tolist()
    assert set(signal) == {-1, 0, 1}
    # pandas' own exponential average agrees to rounding
    fast = df["收"].ewm(span=12, adjust=False).mean() - df["收"].ewm(span=26, adjust=False).mean()
    assert np.allclose(out["dif"], fast, rtol=0, atol=1e-9)
    pd.testing.assert_frame_equal(df, before)          # the input is not changed
    assert out is not df


@pytest.mark.parametrize("periods", [(5, 10, 4), (3.5, 8, 2)])
def test_other_periods(cc, periods):
    df = bars(300, seed=3)
    out = cc.calculate_macd(df, MAP, *periods)
    dif, dea, macd, signal = reference(df["收"], *periods)
    assert out["macd"].tolist() == macd.tolist()
    assert out["signal"].tolist() == signal.tolist()


@pytest.mark.parametrize("closes, signals", [
    ([7], [0]),                         # one row: everything 0
    ([5, 5, 5, 5], [0, 0, 0, 0]),       # constant: no cross
    ([10, 11, 10], [0, 1, 0]),          # equal on the previous row, then above: golden
    ([10, 9], [0, -1]),                 # equal on the previous row, then below: dead
    ([10, 11, 10, 8, 8], [0, 1, 0, -1, 0]),
])
def test_crosses(cc, closes, signals):
    out = cc.calculate_macd(pd.DataFrame({"收": closes}), {"close": "收"})
    assert out["signal"].tolist() == signals
    if len(set(closes)) == 1:
        assert out[["dif", "dea", "macd"]].abs().to_numpy().max() == 0


def test_missing_close_and_index_labels(cc):
    df = bars(60, seed=11)
    closes = df["收"].copy()
    closes[30] = np.nan
    with_gap = cc.calculate_macd(df.assign(收=closes), MAP)
    assert with_gap["dif"][:30].notna().all() and with_gap["dif"][30:].isna().all()
    assert (with_gap["signal"][31:] == 0).all()
    # signals are placed by row position: repeated or date labels mark the same rows
    plain = cc.calculate_macd(df, MAP)["signal"].tolist()
    for index in ([0, 0] * 30, pd.date_range("2024-01-01", periods=60)):
        out = cc.calculate_macd(df.set_axis(index), MAP)
        assert out["signal"].tolist() == plain
        assert list(out.index) == list(index)


def test_object_columns(cc):
    """A column of mixed cells (as a range gives it): numbers count, missing cells are
    gaps, a text fails with the arithmetic's error."""
    out = cc.calculate_macd(pd.DataFrame({"收": [10, 11.0, None, 12]}, dtype=object), {"close": "收"})
    assert out["dif"].tolist()[:2] == reference([10, 11.0])[0].tolist()
    assert math.isnan(out["dif"][2])
    with pytest.raises(TypeError, match="multiply sequence"):
        cc.calculate_macd(pd.DataFrame({"收": [10, "a"]}), {"close": "收"})


@pytest.mark.parametrize("call, error, text", [
    (lambda cc: cc.calculate_macd(pd.DataFrame({"收": [1]}), collections.OrderedDict(close="收")), TypeError,
     "Argument 'col_map' has incorrect type (expected dict, got collections.OrderedDict)"),
    (lambda cc: cc.split_data(pd.DataFrame({"收": [1]}), None), TypeError,
     "Argument 'col_map' has incorrect type (expected dict, got NoneType)"),
    (lambda cc: cc.calculate_macd(pd.DataFrame({"收": [1]})), TypeError, "takes at least 2 positional arguments (1 given)"),
    (lambda cc: cc.calculate_macd(pd.DataFrame({"收": [1]}), {}), KeyError, "'close'"),
    (lambda cc: cc.calculate_macd(pd.DataFrame({"收": [1]}), {"close": "价"}), KeyError, "价"),
    (lambda cc: cc.calculate_macd(pd.DataFrame({"收": []}), {"close": "收"}), IndexError, "index 0"),
    (lambda cc: cc.split_data(pd.DataFrame({"日期": [1], "量": [None]}).assign(收=[1.0]), MAP), KeyError, "开"),
])
def test_errors(cc, call, error, text):
    with pytest.raises(error) as e:
        call(cc)
    assert text in str(e.value)


def test_split_data_series(cc):
    df = bars(10_000, seed=5)
    data = cc.split_data(df, MAP)
    assert list(data) == ["datas", "times", "vols", "macds", "difs", "deas"]
    work = cc.calculate_macd(df, MAP)
    rows = [[r["开"], r["收"], r["低"], r["高"], r["量"], r["signal"], r["macd"], r["dif"], r["dea"]]
            for _, r in work.astype(object).iterrows()]
    assert data["datas"] == rows
    assert data["times"] == df["日期"].tolist()
    assert data["vols"] == df["量"].tolist()
    assert (data["macds"], data["difs"], data["deas"]) == (work["macd"].tolist(), work["dif"].tolist(),
                                                          work["dea"].tolist())
    # plain numbers of the runtime, not the array library's scalars
    assert {type(v) for row in data["datas"][:50] for v in row} <= {int, float}


def test_split_data_volumes_and_stale_columns(cc):
    df = pd.DataFrame({"日期": ["a", "b"], "开": [1.0, 2.0], "高": [2.0, 3.0], "低": [0.5, 1.5], "收": [1.5, 2.5],
                       "量": [12.9, -3.7]})
    data = cc.split_data(df, MAP)
    assert data["vols"] == [12, -3]
    assert [r[4] for r in data["datas"]] == [12.9, -3.7]
    stale = df.assign(macd=[9.0, 9.0], dif=[1.0, 1.0], dea=[2.0, 2.0], signal=[5, 5])
    data = cc.split_data(stale, MAP)          # a table with "macd" is used as it is
    assert data["macds"] == [9.0, 9.0] and [r[5] for r in data["datas"]] == [5, 5]
    with pytest.raises(ValueError, match="NaN"):
        cc.split_data(df.assign(量=[1.0, np.nan]), MAP)
