"""Quote rows: parsing a 1,000-symbol frame, and rows per second through a local server.

    python bench/bench_quotefeed.py [REPEATS]

1. `parse_frame` (the client's own parser) against a plain-Python parser of the same
   rows (split, strip, the 32-field test, float() of fields 1-29, a dict of 33 keys):
   best of REPEATS (default 20); ratio Python / ours (goal: 10x or more).
2. End to end: a local web-socket server sends 100 frames of 500 rows (the subscription
   address of 1,000 symbols is longer than the local server takes); the client,
   subscribed to every symbol's lastPrice, parses, caches and calls a callback per row.
   Prints rows per second (the time from the first frame sent to the last callback)."""
import asyncio
import os
import sys
import time

import _timing  # noqa: F401  (--help prints the usage; puts the checkout first on the path)
from _timing import ROOT  # noqa: E402

sys.path.append(os.path.join(ROOT, "tests", "peers"))

import xloil  # noqa: E402

import vantorpy.quotefeed as qf  # noqa: E402
from _timing import best  # noqa: E402
from quote_server import QuoteServer  # noqa: E402

KEYS = ["symbol", "name", "open", "preClose", "lastPrice", "high", "low", "col6", "col7", "volume", "turnOver",
        "bidVolume1", "bidPrice1", "bidVolume2", "bidPrice2", "bidVolume3", "bidPrice3", "bidVolume4", "bidPrice4",
        "bidVolume5", "bidPrice5", "askVolume1", "askPrice1", "askVolume2", "askPrice2", "askVolume3", "askPrice3",
        "askVolume4", "askPrice4", "askVolume5", "askPrice5", "date", "time"]


def symbols(n):
    return [f"sh{600000 + i:06d}" for i in range(n)]


def frame(n, tick=0):
    rows = []
    for i, s in enumerate(symbols(n)):
        base = 10 + i * 0.01 + tick * 0.001
        nums = [f"{base + k * 0.013:.3f}" for k in range(29)]
        nums[7] = str(1000000 + i)
        rows.append(",".join([f"{s}=股票{i}"] + nums + ["2024-01-05", "15:00:00"]))
    return "\n".join(rows)


def python_parse(msg):
    out = []
    for row in msg.split("\n"):
        if not row.strip() or len(row.strip().split(",")) < 32:
            continue
        cols = row.split(",")
        head = cols[0].split("=")
        values = [head[0], head[1]] + [float(c) for c in cols[1:30]] + [cols[30], cols[31]]
        out.append(dict(zip(KEYS, values)))
    return out


async def end_to_end(frames=100, n=500):
    server = await QuoteServer().start()
    qf.SinaQuote.URI = server.uri
    client = qf.SinaQuote()
    client.bulk_subscribe(symbols(n))
    seen = 0
    done = asyncio.Event()

    async def callback(symbol, field, value, timestamp):
        nonlocal seen
        seen += 1
        if seen == frames * n:
            done.set()

    for s in symbols(n):
        await client.subscribe(s, "lastPrice", callback)
    texts = [frame(n, t) for t in range(frames)]
    start = time.perf_counter()
    for t in texts:
        await server.send(t)
    await asyncio.wait_for(done.wait(), 120)
    elapsed = time.perf_counter() - start
    for s in symbols(n):
        await client.unsubscribe(s, "lastPrice", callback)
    await server.stop()
    return frames * n / elapsed


def main():
    repeat = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    xloil.log.level = "info"  # no debug lines, as a host that keeps info and above
    msg = frame(1000)
    t_py, ref = best(lambda: python_parse(msg), repeat)
    t_ours, got = best(lambda: qf.parse_frame(msg), repeat)
    assert got == ref
    print(f"parse a 1,000-symbol frame: ours {t_ours * 1e3:.2f} ms, plain Python {t_py * 1e3:.2f} ms, "
          f"ratio Python/ours {t_py / t_ours:.1f}x")
    rate = asyncio.run(end_to_end())
    print(f"end to end through a local server: {rate:,.0f} rows/s (a callback per row)")


if __name__ == "__main__":
    main()
