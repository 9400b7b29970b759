"""download_file against curl: one large file from a local HTTP server (its own process),
each written to disk; prints the time ratio, how long after the file was complete the
last value came, and how much the process's memory grew.

    python bench/bench_download.py [megabytes]      (default 500)
"""
import asyncio
import os
import subprocess
import sys
import tempfile
import threading
import time

import _timing  # noqa: F401,E402  (--help prints the usage)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "standins"), ROOT]

import vantorpy.toolcells as t  # noqa: E402


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class PeakRSS:
    """Samples the resident size every 5 ms while the block runs, and notes when the
    file being written (the partial file beside the target, then the target) reaches
    its full size: the transfer's own end."""

    def __init__(self, path, size):
        self.path, self.size, self.complete = path, size, None
        self.folder, self.name = os.path.split(path)

    def __enter__(self):
        self.start = self.peak = rss_kib()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()
        return self

    def _watch(self):
        while not self.stop.wait(0.005):
            self.peak = max(self.peak, rss_kib())
            if self.complete is None and self._size() >= self.size:
                self.complete = time.perf_counter()

    def _size(self):
        most = 0
        for entry in os.scandir(self.folder):
            if self.name in entry.name:
                try:
                    most = max(most, entry.stat().st_size)
                except FileNotFoundError:  # the partial file, renamed meanwhile
                    pass
        return most

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def main():
    megabytes = int(sys.argv[1]) if len(sys.argv) > 1 else 500
    size = megabytes << 20
    with tempfile.TemporaryDirectory() as folder:
        server = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "peers", "file_server.py"), folder],
                                  stdout=subprocess.PIPE, text=True)
        try:
            port = int(server.stdout.readline())
            url = f"http://127.0.0.1:{port}/big/{size}"
            ours_path, curl_path = os.path.join(folder, "ours.bin"), os.path.join(folder, "curl.bin")

            async def ours():
                last = None
                async for v in t.download_file(url, ours_path):
                    last = v
                return last

            with PeakRSS(ours_path, size) as mem:
                t0 = time.perf_counter()
                last = asyncio.run(ours())
                t_ours = time.perf_counter() - t0
                time.sleep(0.05)  # the watcher's last look, when the file completed at the very end
            t_transfer = (mem.complete or t0 + t_ours) - t0
            assert last == "下载完毕" and os.path.getsize(ours_path) == size
            os.remove(ours_path)

            t0 = time.perf_counter()
            subprocess.run(["curl", "-s", "-f", "-o", curl_path, url], check=True)
            t_curl = time.perf_counter() - t0
            assert os.path.getsize(curl_path) == size
        finally:
            server.kill()
            server.wait()
    print(f"download_file {megabytes} MB: transfer {t_transfer:.2f} s, until the last value {t_ours:.2f} s "
          f"(the last value {max(t_ours - t_transfer, 0) * 1000:.0f} ms after the file was complete, as seen "
          f"by a 5 ms watcher; progress texts come once a second); curl {t_curl:.2f} s")
    print(f"ratio transfer/curl {t_transfer / t_curl:.2f}, whole/curl {t_ours / t_curl:.2f}; "
          f"memory grew by {(mem.peak - mem.start) / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
