"""The start-up leaves the libraries most sessions never call to their first use.

Each case runs a fresh process of the installed add-in (a library imported once stays
imported for the process): the entry script loads without them, and the names the
modules bind for them give the very objects an import gives once they are read."""
import ast
import os
import subprocess
import textwrap

import pytest

from hostrun import host_env, host_python

# (module, name it binds, the import the name stands for)
LATER = [
    ("plotcells", "px", "import plotly.express as it"),
    ("plotcells", "plt", "import matplotlib.pyplot as it"),
    ("plotcells", "sns", "import seaborn as it"),
    ("plotcells", "opts", "from pyecharts import options as it"),
    ("toolcells", "OpenAI", "from openai import OpenAI as it"),
    ("toolcells", "requests", "import requests as it"),
    ("toolcells", "pychrome", "import pychrome as it"),
    ("toolcells", "aiohttp", "import aiohttp as it"),
    ("matchcells", "feature_extraction", "import sklearn.feature_extraction as it"),
    ("matchcells", "metrics", "import sklearn.metrics as it"),
    ("selfupdate", "requests", "import requests as it"),
    ("candlecells", "opts", "from pyecharts import options as it"),
    ("candlecells", "JsCode", "from pyecharts.commons.utils import JsCode as it"),
    ("candlecells", "Kline", "from pyecharts.charts import Kline as it"),
    ("candlecells", "Grid", "from pyecharts.charts import Grid as it"),
]
LIBRARIES = ["seaborn", "scipy", "matplotlib.pyplot", "openai", "sklearn", "plotly.express", "pyecharts",
             "requests", "aiohttp", "pychrome"]


def child(code, tmp_path, appdata=True):
    """The last line a fresh process of the installed add-in prints, read as a value (with
    `appdata` false, in an environment that names no APPDATA and whose home is `tmp_path`)."""
    env = {k: v for k, v in host_env().items() if appdata or k.upper() != "APPDATA"}
    if appdata:
        env["APPDATA"] = str(tmp_path)
    else:
        env["HOME"] = str(tmp_path)
    proc = subprocess.run([host_python(), "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=env, cwd=str(tmp_path), timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return ast.literal_eval(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("appdata", [True, False], ids=["appdata", "no-appdata"])
def test_the_entry_script_publishes_everything_without_them(tmp_path, appdata):
    """Without APPDATA too: the settings and the updater take ~/.config, and no module (the
    charts, which read the places from the settings) is lost."""
    seen = child(f"""
        import sys
        import vantorui
        from vantorpy import ribbon, selfupdate
        print((len(vantorui.PUBLISHED), sum(n.startswith("vc_") for n in vantorui.PUBLISHED), vantorui.UNPUBLISHED,
               vantorui.SKIPPED, [m for m in {LIBRARIES!r} if m in sys.modules],
               ribbon.CONFIG_FILE_PATH, selfupdate.VERSION_PATH))
    """, tmp_path, appdata)
    published, charts, unpublished, skipped, loaded, settings, version = seen
    assert published and charts >= 30 and unpublished == {} and skipped == {}
    assert loaded == []
    folder = tmp_path if appdata else tmp_path / ".config"
    assert (settings, version) == (str(folder / "xlOil" / "config.json"), str(folder / "xlOil" / "VERSION.txt"))


@pytest.mark.parametrize("module, name, statement", LATER, ids=[f"{m}.{n}" for m, n, _ in LATER])
def test_a_name_gives_the_imported_object_at_first_read(tmp_path, module, name, statement):
    library = statement.split()[1]
    seen = child(f"""
        import sys
        import vantorpy.{module} as mod
        before = {library!r} in sys.modules
        listed = {name!r} in dir(mod)
        value = getattr(mod, {name!r})
        {statement}
        print((before, listed, value is it, mod.__dict__.get({name!r}) is it))
    """, tmp_path)
    assert seen == (False, True, True, True)


def test_a_function_body_reads_such_a_name(tmp_path):
    # the K-line page reads its chart classes as module names when it is drawn
    seen = child("""
        import os, sys, webbrowser
        import pandas as pd
        import vantorpy.candlecells as cc
        opened = []
        webbrowser.open = lambda url, *a, **k: opened.append(url) or True
        before = "pyecharts" in sys.modules
        closes = [10 + (i * 7) % 5 for i in range(40)]
        df = pd.DataFrame({"日期": [f"2024-02-{i % 28 + 1:02d}" for i in range(40)], "开": closes,
                           "高": [c + 1 for c in closes], "低": [c - 1 for c in closes], "收": closes,
                           "量": [100 + i for i in range(40)]})
        text = cc.draw_kchart(df, "日期", "开", "高", "低", "收", "量")
        from pyecharts.charts import Grid
        print((before, text, len(opened), os.path.exists("professional_kline_chart.html"), cc.Grid is Grid))
    """, tmp_path)
    assert seen == (False, "生成K线图", 1, True, True)


def test_a_library_that_fails_at_first_use_is_named_and_tried_again(tmp_path):
    seen = child("""
        import sys
        import vantorpy.toolcells as tc
        sys.modules["openai"] = None
        try:
            tc.OpenAI
        except ImportError as e:
            failed = (type(e).__name__, str(e), type(e.__cause__).__name__, e.name)
        del sys.modules["openai"]
        from openai import OpenAI
        print(failed + (tc.OpenAI is OpenAI,))
    """, tmp_path)
    assert seen == ("ModuleNotFoundError",
                    "vantorpy.toolcells 用到的库 openai 无法导入（import of openai halted; None in sys.modules）："
                    "请重新安装加载项", "ModuleNotFoundError", "openai", True)


@pytest.mark.parametrize("library, module", [("seaborn", "plotcells"), ("sklearn", "matchcells"),
                                             ("openai", "toolcells")])
def test_a_missing_library_still_fails_the_load(tmp_path, library, module):
    seen = child(f"""
        import sys
        sys.modules[{library!r}] = None
        try:
            import vantorpy.{module}
        except ImportError as e:
            print((type(e).__name__, str(e), "vantorpy.{module}" in sys.modules))
    """, tmp_path)
    assert seen == ("ModuleNotFoundError", f"import of {library} halted; None in sys.modules", False)


def test_other_names_stay_missing_as_usual(tmp_path):
    seen = child("""
        import sys
        import vantorpy.plotcells as pc
        try:
            from vantorpy.plotcells import nothing_here
        except ImportError as e:
            imported = str(e).split(" (")[0]
        try:
            pc.nothing_here
        except AttributeError as e:
            attribute = str(e)
        print((getattr(pc, "nothing_here", 5), hasattr(pc, "sns"), imported, attribute))
    """, tmp_path)
    assert seen == (5, True, "cannot import name 'nothing_here' from 'vantorpy.plotcells'",
                    "module 'vantorpy.plotcells' has no attribute 'nothing_here'")


def test_first_reads_from_many_threads_at_once_give_the_imported_objects(tmp_path):
    # eight threads read the names of one library family at once, each in its own order:
    # every read is the object a plain import gives, none an import error of the runtime's
    seen = child("""
        import random, threading
        import vantorpy.candlecells as cc
        import vantorpy.plotcells as pc
        reads = [(cc, "Kline"), (cc, "JsCode"), (cc, "opts"), (cc, "Grid"), (pc, "opts"), (pc, "sns")]
        got, errors = [], []
        start = threading.Barrier(8)
        def run(seed):
            order = reads[:]
            random.Random(seed).shuffle(order)
            start.wait()
            for mod, name in order:
                try:
                    got.append((mod.__name__, name, hasattr(mod, name) and getattr(mod, name)))
                except BaseException as e:
                    errors.append((name, type(e).__name__, str(e)[:200]))
        threads = [threading.Thread(target=run, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        import seaborn
        from pyecharts import options
        from pyecharts.charts import Grid, Kline
        from pyecharts.commons.utils import JsCode
        want = {"Kline": Kline, "JsCode": JsCode, "opts": options, "Grid": Grid, "sns": seaborn}
        print((errors, len(got), all(value is want[name] for _, name, value in got)))
    """, tmp_path)
    assert seen == ([], 48, True)


def test_a_library_that_fails_its_import_with_another_error_is_named(tmp_path):
    # a library whose own import raises something else than ImportError
    (tmp_path / "openai").mkdir()
    (tmp_path / "openai" / "__init__.py").write_text("raise KeyError('OPENAI_HOME')\n")
    seen = child("""
        import sys
        sys.path.insert(0, ".")
        import vantorpy.toolcells as tc
        try:
            tc.OpenAI
        except ImportError as e:
            print((type(e).__name__, str(e), type(e.__cause__).__name__, e.name))
    """, tmp_path)
    assert seen == ("ImportError", "vantorpy.toolcells 用到的库 openai 无法导入（KeyError: 'OPENAI_HOME'）：请重新安装加载项",
                    "KeyError", "openai")
