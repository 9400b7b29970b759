"""Chart functions against the same plotly calls made directly from Python.

    python bench/bench_plotcells.py [REPEATS]

Three cases, each ending in a written page in the workbook's folder:
- the delivery alone (`show_or_save`, saved) of a ready scatter figure of 100,000 points,
  against `update_layout`, `write_html` and `show` from Python; a fresh figure is made
  for each run outside the timed part;
- a scatter chart of 100,000 points (`scatter`, saved);
- an animated line chart of 50 frames x 20 groups (`line` with `trial`, saved).

The reference makes the same plotly calls from Python: plotly express, the frame
rework (for the line), the common layout, `show` and the page write. For the line a
second reference reworks the frames through graph-object attributes, the way the
figure's frames are usually edited in Python. Prints the median seconds of REPEATS runs
(default 5), the functions taking turns in every round, the ratio ours / reference
(1.00 = no overhead; lower is better) and the overhead in percent.
plotly's renderer is set to none, so `show` opens nothing and costs the same on both
sides."""
import itertools
import os
import shutil
import statistics
import sys
import tempfile
import time

import _timing  # noqa: F401,E402  (--help prints the usage)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "standins"), ROOT]
os.environ.setdefault("APPDATA", tempfile.mkdtemp(prefix="appdata-"))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import plotly.express as px  # noqa: E402
import plotly.io as pio  # noqa: E402

import vantorpy.plotcells as pc  # noqa: E402
from vantorhost import script  # noqa: E402

LAYOUT = {"colorway": px.colors.qualitative.D3, "title": {"x": 0.5, "y": 0.95, "xanchor": "center", "yanchor": "top"}}


def deliver(fig, folder, name):
    fig.update_layout(LAYOUT)
    path = os.path.join(folder, name + ".html")
    fig.write_html(path)
    fig.show()
    return path


# ---- references ---------------------------------------------------------------------------

def ref_scatter(table, folder, options):
    return deliver(px.scatter(table, **dict(options)), folder, options["title"])


def _grid_and_ranges(table, kw):
    g = kw.pop("animation_group")
    f = kw["animation_frame"]
    kw.pop("trial")
    kw.setdefault("color", g)
    pairs = list(itertools.product(table[f].unique(), table[g].unique()))
    grid = pd.DataFrame(index=pd.MultiIndex.from_tuples(pairs, names=[f, g])).reset_index()
    joined = pd.merge(table, grid, on=[f, g], how="outer")
    try:
        int(joined[f].iloc[0])
        joined[f] = joined[f].apply(lambda v: str(int(v)))
    except Exception:
        pass
    for axis in ("x", "y"):
        vals = joined[kw[axis]].dropna().tolist()
        lo, hi = min(vals), max(vals)
        kw["range_" + axis] = [lo - (hi - lo) * 0.05, hi + (hi - lo) * 0.05]
    return joined, f, g


def ref_line_same_calls(table, folder, options):
    kw = dict(options)
    joined, f, g = _grid_and_ranges(table, kw)
    fig = px.line(joined, **kw)
    frames = [fr.to_plotly_json() for fr in fig.frames]
    for group in joined[g].dropna().unique():
        rows = joined[joined[g] == group].reset_index(drop=True)
        labels = [str(v) for v in rows[f].tolist()]
        xs, ys = rows[kw["x"]].to_numpy(), rows[kw["y"]].to_numpy()
        for i, fr in enumerate(frames):
            target = None
            for t in fr["data"]:
                if t.get("name") == group:
                    target = t
            if target is None:
                continue
            text = labels[: i + 1]
            text[0] = group + "," + text[0]
            target.update(text=text, x=xs[: i + 1], y=ys[: i + 1], type="scatter")
    frames[-1]["traces"] = list(range(len(frames[0]["data"])))
    fig.update(frames=frames)
    return deliver(fig, folder, options["title"])


def ref_line_attributes(table, folder, options):
    kw = dict(options)
    joined, f, g = _grid_and_ranges(table, kw)
    fig = px.line(joined, **kw)
    frames = list(fig.frames)
    for group in joined[g].dropna().unique():
        rows = joined[joined[g] == group].reset_index(drop=True)
        for i, fr in enumerate(frames):
            idx = 0
            for j, t in enumerate(fr.data):
                if t.name == group:
                    idx = j
            text = [str(v) for v in rows[f].iloc[: i + 1]]
            text[0] = group + "," + text[0]
            fr.data[idx].text = text
            fr.data[idx].x = np.array(rows[kw["x"]].iloc[: i + 1])
            fr.data[idx].y = np.array(rows[kw["y"]].iloc[: i + 1])
        frames[-1].traces = list(range(len(frames[0].data)))
    fig.update(frames=frames)
    return deliver(fig, folder, options["title"])


# ---- cases ----------------------------------------------------------------------------------

def scatter_table(n=100_000):
    rng = np.random.default_rng(7)
    return pd.DataFrame({"x": rng.normal(size=n), "y": rng.normal(size=n), "组": rng.choice(list("ABCD"), n)})


def line_table(frames=50, groups=20):
    rng = np.random.default_rng(11)
    rows = [(2000 + i, f"组{g:02d}", float(i), float(rng.integers(0, 1000)))
            for i in range(frames) for g in range(groups)]
    return pd.DataFrame(rows, columns=["年份", "组", "x", "y"])


def timed(repeats, *fns):
    """Median seconds of each function, the functions taking turns in every round."""
    for fn in fns:  # warm-up: imports, caches, first page of each name
        fn()
    times = [[] for _ in fns]
    for _ in range(repeats):
        for k, fn in enumerate(fns):
            t = time.perf_counter()
            fn()
            times[k].append(time.perf_counter() - t)
    return [statistics.median(t) for t in times]


def timed_on_fresh(repeats, make, *fns):
    """As timed(), each function getting a fresh argument made outside the timed part."""
    for fn in fns:
        fn(make())
    times = [[] for _ in fns]
    for _ in range(repeats):
        for k, fn in enumerate(fns):
            arg = make()
            t = time.perf_counter()
            fn(arg)
            times[k].append(time.perf_counter() - t)
    return [statistics.median(t) for t in times]


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    pio.renderers.default = ""  # show() opens nothing, on both sides
    script.reset()
    folder = tempfile.mkdtemp(prefix="bench-plotcells-")
    script.app().ActiveWorkbook.SaveAs(os.path.join(folder, "bench.xlsx"))

    scatter = scatter_table()
    s_opts = {"x": "x", "y": "y", "color": "组", "title": "散点"}
    lines = line_table()
    l_opts = {"trial": True, "animation_frame": "年份", "animation_group": "组", "x": "x", "y": "y",
              "title": "增长"}

    make = lambda: px.scatter(scatter, x="x", y="y", color="组", title="投递")  # noqa: E731
    ours_d, ref_d = timed_on_fresh(repeats, make, lambda fig: pc.show_or_save(fig, True),
                                   lambda fig: deliver(fig, folder, "投递-ref"))
    ours_s, ref_s = timed(repeats, lambda: pc.scatter(scatter, True, s_opts),
                          lambda: ref_scatter(scatter, folder, dict(s_opts, title="散点-ref")))
    ours_l, ref_l, ref_l2 = timed(repeats, lambda: pc.line(lines, True, l_opts),
                                  lambda: ref_line_same_calls(lines, folder, dict(l_opts, title="增长-ref")),
                                  lambda: ref_line_attributes(lines, folder, dict(l_opts, title="增长-ref2")))

    print(f"{'case':<46}{'ours s':>9}{'ref s':>9}{'ours/ref':>10}{'overhead':>10}")
    for label, ours, ref in (("delivery of a 100,000-point figure", ours_d, ref_d),
                             ("scatter, 100,000 points", ours_s, ref_s),
                             ("animated line, 50 x 20, same plotly calls", ours_l, ref_l),
                             ("animated line, 50 x 20, graph-object idiom", ours_l, ref_l2)):
        print(f"{label:<46}{ours:9.3f}{ref:9.3f}{ours / ref:10.2f}{(ours / ref - 1) * 100:9.1f}%")
    shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
