"""The memory of a long quote run: one vq_MinuteK cell, run by the host runner with
`--timeout 0` (it would run for ever), against a local quote service that sends a frame
every INTERVAL seconds; the runner's resident memory (RSS) is printed as it goes.

    python bench/bench_quote_memory.py                       (60 s, a frame every 50 ms)
    python bench/bench_quote_memory.py --minutes 5           (the long run)
    python bench/bench_quote_memory.py --interval 0.005      (a frame every 5 ms)
    python bench/bench_quote_memory.py --debug               (the log's debug lines kept too)

Goal: after the first minute the memory stays flat within a few MB (what a call's log
lines keep is bounded); the last line compares the end with the first minute. Not a
timed assertion: it prints what it measured. The runner comes from the checkout
(standins and the modules built in place)."""
import argparse
import os
import subprocess
import sys
import tempfile
import time

from _timing import ROOT  # noqa: F401  (puts the checkout first on the path)

sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))

import openpyxl  # noqa: E402
from quote_server import QuoteService  # noqa: E402


def rss_mb(pid):
    """The resident memory of process `pid` in MB (None once it has ended)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        return None
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    parser.add_argument("--minutes", type=float, default=1.0, help="how long the quote cell runs (default 1)")
    parser.add_argument("--interval", type=float, default=0.05, help="seconds between frames (default 0.05)")
    parser.add_argument("--every", type=float, default=10.0, help="seconds between RSS samples (default 10)")
    parser.add_argument("--debug", action="store_true", help="run with VANTOR_LOG_LEVEL=debug")
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="bench-quote-memory-")
    book = os.path.join(folder, "quote.xlsx")
    wb = openpyxl.Workbook()
    wb.active["A1"] = '=vq_MinuteK("sh000001")'
    wb.save(book)
    service = QuoteService(every=args.interval).start()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "standins"), ROOT]),
               VANTOR_QUOTE_URI=service.uri, APPDATA=folder)
    env.pop("VANTOR_LOG_LEVEL", None)
    if args.debug:
        env["VANTOR_LOG_LEVEL"] = "debug"
    command = [sys.executable, "-m", "vantorhost", book, "--out", os.path.join(folder, "out.xlsx"), "--timeout", "0"]
    proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, cwd=folder)
    print(f"one quote cell, a frame every {args.interval * 1000:g} ms, {args.minutes:g} min"
          f"{', debug lines kept' if args.debug else ''}")
    print("| seconds | frames sent | runner RSS |")
    print("| ---: | ---: | ---: |")
    samples = []
    start = time.monotonic()
    try:
        end = start + args.minutes * 60
        next_at = start
        while time.monotonic() < end and proc.poll() is None:
            now = time.monotonic()
            if now >= next_at:
                mb = rss_mb(proc.pid)
                if mb is not None:
                    samples.append((now - start, mb))
                    print(f"| {now - start:.0f} | {service.frames:,} | {mb:.1f} MB |", flush=True)
                next_at += args.every
            time.sleep(min(0.2, max(0.0, next_at - time.monotonic())))
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        service.stop()
    if proc.returncode not in (0, -9):
        sys.exit(f"the runner ended with status {proc.returncode}")
    after_minute = [mb for t, mb in samples if t >= 60] or [mb for _, mb in samples[len(samples) // 2:]]
    if len(after_minute) >= 2:
        print(f"after the first minute: {after_minute[0]:.1f} MB -> {after_minute[-1]:.1f} MB "
              f"({after_minute[-1] - after_minute[0]:+.1f} MB; goal: within a few MB)")


if __name__ == "__main__":
    main()
