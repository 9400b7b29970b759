"""Loading the chart module: fonts, search path, palettes, imports, signatures."""
import inspect
import os
import subprocess
import sys
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

FAMILY = ["scatter", "scatter_3d", "scatter_polar", "scatter_map", "line", "line_3d", "line_map", "area",
          "bar", "violin", "box", "ecdf", "strip", "histogram", "pie", "treemap", "sunburst"]


def run_child(code, env_drop=(), env_add=None):
    env = {k: v for k, v in os.environ.items() if k.upper() not in env_drop}
    env.update(env_add or {})
    env["PYTHONPATH"] = os.pathsep.join([os.path.join(ROOT, "standins"), ROOT])
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True,
                          text=True, timeout=120, cwd=ROOT)


def test_fonts_template_and_matplotlib(pc):
    import matplotlib.pyplot as plt
    import plotly.graph_objects as go
    import plotly.io as pio
    assert pio.templates.default == "plotly"
    fig = go.Figure()
    assert fig.layout.template.layout.font.family == "Microsoft YaHei"
    assert plt.rcParams["font.sans-serif"] == ["SimHei"]
    assert plt.rcParams["axes.unicode_minus"] is False
    assert pc.SCRIPT_DIR == os.path.dirname(os.path.abspath(pc.__file__))


def test_search_path_appended_even_when_present():
    r = run_child("""
        import sys
        before = list(sys.path)
        import vantorpy.plotcells as pc, os
        parent = os.path.dirname(pc.SCRIPT_DIR)
        assert parent in before            # already there (PYTHONPATH)
        assert sys.path[-1] == parent, sys.path[-3:]
        assert sys.path.count(parent) >= 2
        print("ok")
    """)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr


def test_palettes_exact(pc):
    assert pc.DEFAULT_PALETTE == [
        "#5470c6", "#91cc75", "#fac858", "#ee6666", "#73c0de", "#3ba272", "#fc8452", "#9a60b4", "#ea7ccc",
        "#f0a6ca", "#d1b2ff", "#a2e4d7", "#ffb3b3", "#ffcc99", "#c2f0c2", "#ffb3e6", "#c2c2f0", "#ff6666",
        "#ffccff", "#c2f0ff"]
    assert pc.DEFAULT_PALETTE2 == ["#313695", "#4575b4", "#74add1", "#abd9e9", "#e0f3f8", "#ffffbf",
                                   "#fee090", "#fdae61", "#f46d43", "#d73027", "#a50026"]
    assert list(pc.COLOR_PALETTES.items()) == [
        ("蓝色", ["#ADD8E6", "#4682B4", "#104E8B"]), ("红色", ["#FFA07A", "#DC143C", "#8B0000"]),
        ("黄色", ["#FFFFE0", "#FFD700", "#B8860B"]), ("绿色", ["#98FB98", "#3CB371", "#006400"]),
        ("紫色", ["#E6E6FA", "#9370DB", "#4B0082"]), ("橙色", ["#FFE4B5", "#FFA500", "#FF8C00"]),
        ("青色", ["#E0FFFF", "#00CED1", "#008B8B"]), ("粉色", ["#FFB6C1", "#FF69B4", "#C71585"]),
        ("棕色", ["#F5DEB3", "#A0522D", "#654321"]), ("灰色", ["#D3D3D3", "#A9A9A9", "#696969"])]


def test_imported_names(pc):
    import difflib, io, json, time, webbrowser  # noqa: E401
    import numpy as np
    import pandas as pd
    import plotly.express as px
    import plotly.graph_objects as go
    import plotly.io as pio
    import seaborn as sns
    import xloil
    import xloil.pandas
    from PIL import Image
    from pyecharts import options
    import vantorpy.ribbon
    import vantorpy.utils as utils
    expected = {"sys": sys, "os": os, "time": time, "json": json, "px": px, "go": go, "BytesIO": io.BytesIO,
                "Image": Image, "sns": sns, "np": np, "pd": pd, "difflib": difflib, "xloil": xloil, "xlo": xloil,
                "PDFrame": xloil.pandas.PDFrame, "pio": pio, "opts": options, "webbrowser": webbrowser,
                "load_config": vantorpy.ribbon.load_config}
    for name, value in expected.items():
        assert getattr(pc, name) is value, name
    for name in ("catch_and_log", "RGB", "color_name_to_rgb", "load_to_dataframe"):
        assert getattr(pc, name) is getattr(utils, name)
    assert pc.plt.__name__ == "matplotlib.pyplot"


def test_signatures_and_defaults(pc):
    sig = inspect.signature(pc.show_or_save)
    assert str(sig) == "(fig, is_save=False)" and pc.show_or_save.__annotations__ == {}
    for name in ["show_or_save", "sankey_income"] + FAMILY:   # none carries a docstring
        assert getattr(pc, name).__doc__ is None, name
    assert str(inspect.signature(pc.sankey_income)) == \
        "(nodes: 'xlo.Array()', connections: 'xlo.Array()', title='')"
    defaults = []
    for name in FAMILY:
        fn = getattr(pc, name)
        assert fn.__name__ == name and fn.__module__ == "vantorpy.plotcells"
        assert str(inspect.signature(fn)) == "(data_frame: 'xlo.Array()', save_html, kwargs={})"
        assert fn.__annotations__ == {"data_frame": "xlo.Array()"}
        defaults.append(fn.__defaults__[0])
    assert len({id(d) for d in defaults}) == len(FAMILY)  # each its own mapping
    assert list(pc.__dict__).index("show_or_save") < list(pc.__dict__).index("sankey_income") \
        < list(pc.__dict__).index("scatter") < list(pc.__dict__).index("line") < list(pc.__dict__).index("sunburst")


@pytest.mark.parametrize("name", ["bar", "line", "show_or_save"])
def test_argument_errors(pc, name):
    fn = getattr(pc, name)
    with pytest.raises(TypeError):
        fn()
    with pytest.raises(TypeError):
        fn(1, 2, 3, 4)
    with pytest.raises(TypeError):
        fn(1, 2, nope=3)


def test_import_without_appdata_reads_the_settings_under_home(tmp_path):
    """No APPDATA: the charts load all the same, their places read from the settings
    folder the settings module falls back on (~/.config), which loading does not make."""
    r = run_child("""
        import vantorpy.plotcells as pc
        from vantorpy import ribbon
        print(pc.load_config is ribbon.load_config, ribbon.CONFIG_FILE_PATH)
    """, env_drop=("APPDATA",), env_add={"HOME": str(tmp_path)})
    assert r.stdout.split() == ["True", str(tmp_path / ".config" / "xlOil" / "config.json")], (r.stdout, r.stderr)
    assert not (tmp_path / ".config" / "xlOil").exists()  # (the plotting library keeps a folder of its own there)


def test_import_fails_without_a_helper_name():
    r = run_child("""
        import vantorpy.utils as u
        del u.color_name_to_rgb
        try:
            import vantorpy.plotcells
        except ImportError as e:
            print("failed", e)
        else:
            print("loaded")
    """, env_add={"APPDATA": "/nonexistent-appdata"})
    assert r.stdout.startswith("failed cannot import name 'color_name_to_rgb'"), (r.stdout, r.stderr)
