"""ECharts chart functions against the same pyecharts calls made directly from Python.

    python bench/bench_echarts.py [REPEATS]

Two cases, each from a table to a written page in a temporary current folder:
- a network of 10,000 edges between 2,000 names, with categories and sizes
  (`draw_network`);
- a ranking chart of 100 dates x 500 names, top 10 per date (`rank`).

The reference builds the same nodes, links and places in Python (dictionaries and the
pandas ranking and pivot the chart's description names) and makes the same pyecharts
calls and page write. Prints the best seconds of REPEATS runs (default 5) and the ratio
ours / reference (1.00 = no overhead; lower is better). The browser call is a no-op on
both sides."""
import os
import sys
import tempfile

import _timing  # noqa: F401  (--help prints the usage; puts the checkout first on the path)

os.environ.setdefault("APPDATA", tempfile.mkdtemp(prefix="appdata-"))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from pyecharts import options as opts  # noqa: E402
from pyecharts.charts import Graph, Line  # noqa: E402
from pyecharts.globals import RenderType  # noqa: E402

import vantorpy.plotcells as pc  # noqa: E402
from _timing import best  # noqa: E402


class NoBrowser:
    @staticmethod
    def open(name, *a, **k):
        return True


pc.webbrowser = NoBrowser
INIT = dict(width="100%", height="100vh", bg_color="#FFFFFF")
PALETTE = ["#5470c6", "#91cc75", "#fac858", "#ee6666", "#73c0de", "#3ba272"]


def ref_network(df, s, t, w, c, ss, ts):
    nodes_order = list(dict.fromkeys(list(df[s]) + list(df[t])))
    first_src = df.drop_duplicates(s).set_index(s)
    first_dst = df.drop_duplicates(t).set_index(t)
    size = pd.Series(10, index=nodes_order, dtype=object)
    size = first_src[ss].combine_first(first_dst[ts]).reindex(nodes_order).fillna(10)
    cat = first_src[c].reindex(nodes_order).fillna("未知")
    cats = list(dict.fromkeys(cat.tolist()))
    cat_pos = {k: i for i, k in enumerate(cats)}
    nodes = [{"name": n, "symbolSize": size.at[n], "category": cat_pos[cat.at[n]]} for n in nodes_order]

    def label(v):
        return str(int(v)) if float(v).is_integer() else f"{v:.2f}"
    links = [{"source": a, "target": b, "value": v,
              "label": {"show": True, "formatter": label(v), "color": "#666", "fontSize": 12},
              "lineStyle": {"width": v ** 0.5 * 0.8, "opacity": 0.8}}
             for a, b, v in zip(df[s].tolist(), df[t].tolist(), df[w].tolist())]
    categories = [{"name": k, "itemStyle": {"color": PALETTE[i % 6]}} for i, k in enumerate(cats)]
    g = Graph(init_opts=opts.InitOpts(renderer=RenderType.SVG, **INIT))
    g.add("", nodes, links, categories, layout="force", repulsion=100, gravity=0.05, friction=0.6, is_roam=True,
          is_draggable=True, edge_symbol=["none", "arrow"], edge_symbol_size=[8, 16],
          linestyle_opts=opts.LineStyleOpts(curve=0.3),
          label_opts=opts.LabelOpts(position="right", font_size=12, formatter="{b}"))
    g.set_global_opts(title_opts=opts.TitleOpts(title="网络图"),
                      legend_opts=opts.LegendOpts(orient="vertical", pos_left="80%", item_width=14, item_height=14))
    g.render("network_ref.html")


def ref_rank(df, d, n, v, limit):
    df = df.copy()
    df[d] = df[d].astype(str)
    df["rank"] = df.groupby(d)[v].rank(method="min", ascending=False).astype(int)
    kept = df[df["rank"] <= limit]
    rank_df = kept.pivot(index=d, columns=n, values="rank")
    rank_df = rank_df.loc[sorted(rank_df.index, key=pd.to_datetime)]
    data = rank_df.to_dict("list")
    line = Line(init_opts=opts.InitOpts(**INIT))
    line.add_xaxis(rank_df.index.tolist())
    for name, ys in data.items():
        line.add_yaxis(str(name), [None if y != y else int(y) for y in ys], is_smooth=True, symbol_size=20,
                       label_opts=opts.LabelOpts(is_show=True, formatter="{a}"))
    line.set_series_opts(emphasis={"focus": "series"}, linestyle_opts=opts.LineStyleOpts(width=4))
    line.set_global_opts(
        title_opts=opts.TitleOpts(title="排名"),
        xaxis_opts=opts.AxisOpts(type_="category", boundary_gap=False,
                                 axislabel_opts=opts.LabelOpts(margin=30, font_size=16),
                                 splitline_opts=opts.SplitLineOpts(is_show=True)),
        yaxis_opts=opts.AxisOpts(type_="value", min_=1, max_=limit, interval=1, is_inverse=True,
                                 axislabel_opts=opts.LabelOpts(margin=30, font_size=16, formatter="#{value}")))
    line.render("rank_ref.html")


def main():
    repeat = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    rng = np.random.default_rng(7)
    names = [f"节点{i}" for i in range(2000)]
    edges = pd.DataFrame({"s": rng.choice(names, 10000), "t": rng.choice(names, 10000),
                          "w": rng.integers(1, 100, 10000).astype(float) / 2,
                          "c": rng.choice(["甲", "乙", "丙", "丁"], 10000),
                          "ss": rng.integers(5, 40, 10000), "ts": rng.integers(5, 40, 10000)})
    dates = pd.date_range("2020-01-01", periods=100, freq="W").strftime("%Y/%-m/%-d")
    ranks = pd.DataFrame({"d": np.repeat(dates, 500), "n": [f"基金{i}" for i in range(500)] * 100,
                          "v": rng.normal(100, 30, 50000).round(2)})
    os.chdir(tempfile.mkdtemp(prefix="bench-echarts-"))
    cases = [
        ("network 10,000 edges", lambda: pc.draw_network(edges, "s", "t", "w", "c", "ss", "ts"),
         lambda: ref_network(edges, "s", "t", "w", "c", "ss", "ts")),
        ("ranking 100 dates x 500 names", lambda: pc.rank(ranks, "d", "n", "v", 10, "排名"),
         lambda: ref_rank(ranks, "d", "n", "v", 10)),
    ]
    print(f"{'case':32} {'ours s':>9} {'ref s':>9} {'ratio':>7}")
    for name, ours, ref in cases:
        t_ours, _ = best(ours, repeat)
        t_ref, _ = best(ref, repeat)
        print(f"{name:32} {t_ours:9.3f} {t_ref:9.3f} {t_ours / t_ref:7.2f}")


if __name__ == "__main__":
    main()
