"""The streamed language-model answer against a plain-Python `openai` loop.

    python bench/bench_llm.py [CHUNKS]

A local OpenAI-compatible server (another process) streams CHUNKS content chunks (default 20,000) as
fast as it can. Each side drains one answer on an event loop while a second
generator ticks every millisecond on the same loop; printed are the total time, the
number of ticks and the longest stall the ticker saw, and the ratios reference / ours
(time: higher is better; stall: higher means ours leaves the loop freer).

The reference is the natural Python form of the cell function: an async generator
that iterates the client's stream directly and yields the answer so far after
every chunk."""
import asyncio
import os
import subprocess
import sys
import time

import _timing  # noqa: F401,E402  (--help prints the usage)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "standins"), ROOT, os.path.join(ROOT, "tests", "peers")]

from openai import OpenAI  # noqa: E402

import vantorpy.toolcells as tc  # noqa: E402


async def reference_llm(api_key, base_url, model, temperature, prompt, system_content=""):
    yield "思考中..."
    client = OpenAI(api_key=api_key, base_url=base_url)
    result = ""
    stream = client.chat.completions.create(
        model=model, temperature=float(temperature), stream=True,
        messages=[{"role": "system", "content": system_content}, {"role": "user", "content": prompt}])
    for chunk in stream:
        if not chunk.choices:
            continue
        delta = chunk.choices[0].delta
        reasoning = getattr(delta, "reasoning_content", None)
        if isinstance(reasoning, str) and reasoning:
            result += reasoning
        if delta.content:
            result += delta.content
        yield result


def measure(make_gen):
    async def main():
        stop = asyncio.Event()
        ticks = [time.perf_counter()]
        stall = 0.0

        async def ticker():
            nonlocal stall
            while not stop.is_set():
                await asyncio.sleep(0.001)
                now = time.perf_counter()
                stall = max(stall, now - ticks[-1])
                ticks.append(now)

        tick = asyncio.ensure_future(ticker())
        await asyncio.sleep(0.01)
        t0 = time.perf_counter()
        n = 0
        last = None
        async for v in make_gen():
            n += 1
            last = v
        elapsed = time.perf_counter() - t0
        stop.set()
        await tick
        return elapsed, len(ticks), stall, n, last
    return asyncio.run(main())


def main():
    chunks = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    # the server runs in a process of its own, so it takes no share of this one's GIL
    server = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "peers", "llm_server.py")],
                              stdout=subprocess.PIPE, text=True)
    base_url = server.stdout.readline().strip()
    args = ("sk-bench", base_url, f"repeat-{chunks}", 0.5, "p")
    try:
        measure(lambda: tc.llm(*args))  # warm-up: imports, first connection
        measure(lambda: reference_llm(*args))
        ours = measure(lambda: tc.llm(*args))
        ref = measure(lambda: reference_llm(*args))
    finally:
        server.terminate()
        server.wait(10)
    assert ours[4] == ref[4] and len(ours[4]) == 2 * chunks, "the two sides disagree"
    print(f"{chunks} chunks streamed from a local server")
    print(f"{'':22}{'total s':>10}{'values':>9}{'ticks':>8}{'longest stall s':>17}")
    print(f"{'reference (Python)':22}{ref[0]:10.3f}{ref[3]:9d}{ref[1]:8d}{ref[2]:17.4f}")
    print(f"{'toolcells.llm':22}{ours[0]:10.3f}{ours[3]:9d}{ours[1]:8d}{ours[2]:17.4f}")
    print(f"ratio time reference/ours: {ref[0] / ours[0]:.2f}   "
          f"ratio longest stall reference/ours: {ref[2] / ours[2]:.1f}")


if __name__ == "__main__":
    main()
