"""The add-in's start-up against importing pandas and openpyxl.

    python bench/bench_startup.py [ROUNDS]

Each round starts fresh processes of this Python, in an order that alternates from
round to round:
- the entry script loaded as the host loads it (`import vantorui`, with the checkout's
  stand-ins and in-place build on the search path and a settings folder of its own);
- the host runner's listing of what the entry script publishes (`python -m vantorhost
  --list`), the start of every runner run;
- the reference: a process that imports pandas and openpyxl.

Prints the median wall time of each (default 7 rounds), the ratios to the reference
(the goal for the entry script is at most 2), the libraries the start-up leaves to be
imported at first use, and the largest imports of one start (`-X importtime`). Each
start of the entry script must publish every formula and load every module; a start
that does not stops the benchmark.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from _timing import ROOT  # noqa: F401  (checks the checkout holds built modules)

# the libraries most sessions never call: none of them may be imported by the start-up
LATER = ["seaborn", "scipy", "matplotlib.pyplot", "openai", "sklearn", "plotly.express", "pyecharts",
         "requests", "aiohttp", "pychrome"]

ENTRY = f"""
import sys, vantorui
print({{"published": len(vantorui.PUBLISHED), "unpublished": len(vantorui.UNPUBLISHED),
       "skipped": sorted(vantorui.SKIPPED), "loaded": [m for m in {LATER!r} if m in sys.modules]}})
"""
REFERENCE = "import pandas, openpyxl"


def environment(appdata):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.join(ROOT, "standins"), ROOT])
    env["APPDATA"] = appdata
    return env


def run(args, env, check=None):
    t0 = time.perf_counter()
    proc = subprocess.run([sys.executable, *args], capture_output=True, text=True, env=env, cwd=ROOT, timeout=300)
    took = time.perf_counter() - t0
    if proc.returncode != 0:
        sys.exit(f"{' '.join(args)[:60]} failed:\n{proc.stderr[-2000:]}")
    if check is not None:
        check(proc.stdout)
    return took


def check_entry(out):
    import ast
    seen = ast.literal_eval(out.strip().splitlines()[-1])
    if not seen["published"] or seen["unpublished"] or seen["skipped"]:
        sys.exit(f"the entry script did not publish everything: {seen}")
    if seen["loaded"]:
        sys.exit(f"the start-up imported libraries kept for first use: {seen['loaded']}")


def check_listing(out):
    if "function vUpper" not in out:
        sys.exit("the runner's listing lacks the published formulas:\n" + out[-2000:])


def largest_imports(env, count=10):
    proc = subprocess.run([sys.executable, "-X", "importtime", "-c", "import vantorui"], capture_output=True,
                          text=True, env=env, cwd=ROOT, timeout=300)
    rows = []
    for line in proc.stderr.splitlines():
        if not line.startswith("import time:") or "|" not in line:
            continue
        _, cumulative, name = line.split("|")
        if cumulative.strip().isdigit() and len(name) - len(name.lstrip()) == 3:  # the entry script's own imports
            rows.append((int(cumulative), name.strip()))
    return sorted(rows, reverse=True)[:count]


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    appdata = tempfile.mkdtemp(prefix="bench-startup-")
    try:
        env = environment(appdata)
        starts = {
            "entry script (import vantorui)": (["-c", ENTRY], check_entry),
            "runner listing (-m vantorhost --list)": (["-m", "vantorhost", "--list"], check_listing),
            "reference (import pandas, openpyxl)": (["-c", REFERENCE], None),
        }
        names = list(starts)
        times = {n: [] for n in names}
        run(["-c", REFERENCE], env)  # the files read once, for every contender alike
        for r in range(rounds):
            for n in (names if r % 2 == 0 else names[::-1]):
                args, check = starts[n]
                times[n].append(run(args, env, check))
        median = {n: statistics.median(t) for n, t in times.items()}
        ref = median[names[-1]]
        print(f"fresh processes, median of {rounds} ({sys.executable})")
        print(f"{'start':42} {'seconds':>8} {'× reference':>12}")
        for n in names:
            print(f"{n:42} {median[n]:8.3f} {median[n] / ref:12.2f}")
        ratio = median[names[0]] / ref
        print(f"\nentry script / reference: {ratio:.2f} (goal: at most 2.00) -> {'met' if ratio <= 2 else 'NOT met'}")
        print("imported at first use, not at start-up: " + ", ".join(LATER))
        print("\nlargest imports of the entry script in one start (-X importtime, cumulative ms):")
        for us, name in largest_imports(env):
            print(f"  {us / 1000:8.1f}  {name}")
    finally:
        shutil.rmtree(appdata, ignore_errors=True)


if __name__ == "__main__":
    main()
