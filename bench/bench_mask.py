"""The mask over a service's words (what a refusal, a proxy's page or a mail server's reply
quotes) on large texts, against the earlier way of masking, a pattern of the runtime's `re`
per secret (bench/_ref_mask.py), which reads fewer escapes.

    python bench/bench_mask.py [--rounds N]

Rows: a proxy's error page of 200 KB and one of 3.2 MB (markup, script, words of several
lengths, runs of base64, percent-encoded addresses, a JSON body), each holding the key in
several forms; a 4 MB 502 page as a model service's gateway may send one; and 200 KB of
Chinese text.
Then runs of the characters escapes are made of ("\\", "%", "&", blanks, and a mix of them),
of 64k, 128k, 256k and 1M characters, with a key of letters and with keys made of those
characters (one that begins with "\\", one of "%", "&", " ", "\\" that nearly stands at every
place): each size's time and its time per 1,000 characters, which stays flat when the time
grows with the text alone. The reference runs once a size, in a child process given --budget
seconds (its patterns backtrack over some of these runs: one that has not ended by then, and
the sizes after it, are shown as "> budget").
Medians of the rounds, the two contenders alternating; the ratio is mask / reference (the
goal: at most 1, the time growing with the text's length alone). The results differ (the
mask finds the key in forms the reference does not read), so they are not compared, but
the mask's result must hold no form of the key (nor the short key's base64)."""
import argparse
import base64
import os
import random
import sys

from _timing import alternated  # (puts the checkout first on the path)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import _ref_mask  # noqa: E402
from leaks import forms_in  # noqa: E402
from vantorpy._convert import _masked_words  # noqa: E402

KEY = "sk_live.AbC+dEf/GhI-jKlM"
SHORT = "a1b2"
WORDS = ("the request could not be completed because upstream server returned an invalid response "
         "function document window location Authorization gateway timeout nginx").split()


def page(size, seed):
    r = random.Random(seed)
    parts = ["<html><head><title>502 Bad Gateway</title><script>var cfg = {\"next\": \"/login?x=1\"};</script>"
             "</head><body>"]
    n = 0
    while n < size:
        k = r.random()
        if k < 0.6:
            piece = " ".join(r.choice(WORDS) for _ in range(12))
        elif k < 0.75:
            piece = base64.b64encode(r.randbytes(r.randint(6, 60))).decode()
        elif k < 0.85:
            piece = f"<a href=\"/v1/items%3Fid%3D{r.randint(0, 10**9)}%26sig%3D{r.randbytes(8).hex()}\">item</a>"
        elif k < 0.95:
            piece = "{\"error\": {\"message\": \"upstream overloaded\\n\", \"code\": " + str(r.randint(0, 999)) + "}}"
        else:
            piece = "&lt;p&gt;&#20320;&#22909;&amp;nbsp;&#x4e16;&#x754c;&lt;/p&gt; \\u4f60\\u597d"
        parts.append(piece)
        n += len(piece) + 1
    parts.insert(len(parts) // 3, f" key {KEY.replace('+', '&#43;').replace('/', '&#x2F;')} ")
    parts.insert(len(parts) // 2, " next=%2Fv1%3Fkey%3D" + KEY.replace("+", "%252B").replace("/", "%252F") + " ")
    parts.insert(2 * len(parts) // 3, f" short {base64.b64encode(SHORT.encode()).decode()} ")
    return "\n".join(parts) + "</body></html>"


def chinese(size, seed):
    r = random.Random(seed)
    return "".join(r.choice("的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过子说")
                   for _ in range(size)) + f"，密钥 {KEY}。"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--budget", type=float, default=2.0)
    args = ap.parse_args()
    rounds = args.rounds
    rows = [("page 200 KB", page(200_000, 1)), ("page 3.2 MB", page(3_200_000, 2)),
            ("page 4 MB (502)", page(4_000_000, 3)), ("Chinese 200 KB", chinese(200_000, 4))]
    secrets = [KEY, SHORT]
    print(f"{'text':<18}{'mask':>10}{'reference':>12}{'ratio':>8}")
    for name, text in rows:
        masked = _masked_words(text, secrets)
        # (the short key also stands inside longer words of the page, which stay)
        left = forms_in(KEY, masked) + [f for f in forms_in(SHORT, masked) if f.startswith(("base64", "URL-safe"))]
        if left:
            raise SystemExit(f"{name}: the mask left {left}")
        times = alternated({"mask": lambda: (lambda: _masked_words(text, secrets)),
                            "reference": lambda: (lambda: _ref_mask.mask(text, secrets))},
                           rounds, check=lambda a, b: True)
        print(f"{name:<18}{times['mask']:>9.3f}s{times['reference']:>11.3f}s{times['mask'] / times['reference']:>8.2f}")
    runs(rounds, args.budget)


# (name, the run's unit, the key): the run is the unit repeated to each size
RUNS = [("\\ run", "\\", "sk-abcdefgh12345678"), ("% run", "%", "sk-abcdefgh12345678"),
        ("& run", "&", "sk-abcdefgh12345678"), ("blank run", " ", "sk-abcdefgh12345678"),
        ("%25 run", "%25", "sk-abcdefgh12345678"), ("&amp; run", "&amp;", "sk-abcdefgh12345678"),
        ("\\ run, key \\…", "\\", "\\abc1234"), ("blank run, key of blanks", " ", "    x"),
        ("mix, key of mix", "%& \\", "%& \\%& \\x")]
SIZES = [64_000, 128_000, 256_000, 1_000_000]


def _timed_reference(text, key, budget):
    """The reference's time over `text`, run in a child process given `budget` seconds; None
    when it had not ended by then (its patterns backtrack over such runs)."""
    import multiprocessing
    import time

    def child(conn):
        start = time.perf_counter()
        _ref_mask.mask(text, [key])
        conn.send(time.perf_counter() - start)

    ctx = multiprocessing.get_context("fork")
    here, there = ctx.Pipe(duplex=False)
    proc = ctx.Process(target=child, args=(there,))
    proc.start()
    took = here.recv() if here.poll(budget) else None
    proc.terminate()
    proc.join()
    return took


def runs(rounds, budget):
    print(f"\n{'run':<26}{'size':>9}{'mask':>10}{'per 1k':>10}{'reference':>12}{'ratio':>8}")
    for name, unit, key in RUNS:
        slow = False
        for size in SIZES:
            text = unit * (size // len(unit))
            mask = alternated({"mask": lambda: (lambda: _masked_words(text, [key]))}, rounds)["mask"]
            ref = None if slow else _timed_reference(text, key, budget)
            slow = ref is None
            shown = f"{ref:>11.3f}s{mask / ref:>8.2f}" if ref else f"{'> %gs' % budget:>12}{'—':>8}"
            print(f"{name:<26}{size:>9}{mask:>9.4f}s{mask / size * 1e9:>8.1f}us" + shown, flush=True)


if __name__ == "__main__":
    main()
