"""MACD indicators and chart series against the same steps in pandas.

    python bench/bench_candlecells.py [REPEATS]

100,000 bars: `calculate_macd` (three exponential averages, the cross signals, the
copied table with four columns) followed by `split_data` (the plain lists and the
nine-value rows). The reference does the same in pandas: `ewm(span, adjust=False)`
for the averages, `shift` for the crosses, `assign` for the columns and `tolist` /
`itertuples` for the series. Prints the best seconds of REPEATS runs (default 5) and the
ratio reference / ours (higher is better)."""
import sys

import _timing  # noqa: F401  (--help prints the usage; puts the checkout first on the path)

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import vantorpy.candlecells as cc  # noqa: E402
from _timing import best  # noqa: E402

MAP = {"open": "open", "high": "high", "low": "low", "close": "close", "volume": "volume", "time": "time"}


def table(n, seed=1):
    rng = np.random.default_rng(seed)
    close = 50 + np.cumsum(rng.normal(0, 0.5, n))
    open_ = close + rng.normal(0, 0.3, n)
    return pd.DataFrame({"time": pd.date_range("2000-01-01", periods=n).strftime("%Y-%m-%d"), "open": open_,
                         "high": np.maximum(open_, close) + 0.5, "low": np.minimum(open_, close) - 0.5,
                         "close": close, "volume": rng.integers(1_000, 100_000, n)})


def reference(df):
    close = df["close"]
    dif = close.ewm(span=12, adjust=False).mean() - close.ewm(span=26, adjust=False).mean()
    dea = dif.ewm(span=9, adjust=False).mean()
    golden = (dif > dea) & (dif.shift() <= dea.shift())
    dead = (dif < dea) & (dif.shift() >= dea.shift())
    out = df.assign(dif=dif, dea=dea, macd=(dif - dea) * 2, signal=np.where(golden, 1, np.where(dead, -1, 0)))
    cols = ["open", "close", "low", "high", "volume", "signal", "macd", "dif", "dea"]
    return {"datas": [list(r) for r in out[cols].astype(object).itertuples(index=False)],
            "times": out["time"].tolist(), "vols": out["volume"].astype(int).tolist(),
            "macds": out["macd"].tolist(), "difs": out["dif"].tolist(), "deas": out["dea"].tolist()}


def ours(df):
    return cc.split_data(cc.calculate_macd(df, MAP), MAP)


def main():
    repeat = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    df = table(100_000)
    t_ref, ref = best(lambda: reference(df), repeat)
    t_ours, got = best(lambda: ours(df), repeat)
    assert got["times"] == ref["times"] and got["vols"] == ref["vols"]
    assert np.allclose(got["macds"], ref["macds"], atol=1e-9)
    print(f"calculate_macd + split_data, 100,000 bars: ours {t_ours:.4f}s, pandas {t_ref:.4f}s, "
          f"ratio pandas/ours {t_ref / t_ours:.1f}x")


if __name__ == "__main__":
    main()
