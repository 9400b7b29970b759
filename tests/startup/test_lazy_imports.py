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


def _env(tmp_path, appdata=True):
    env = {k: v for k, v in host_env().items() if appdata or k.upper() != "APPDATA"}
    if appdata:
        env["APPDATA"] = str(tmp_path)
    else:
        env["HOME"] = str(tmp_path)
    return env


def child(code, tmp_path, appdata=True):
    """The last line a fresh process of the installed add-in prints, read as a value (with
    `appdata` false, in an environment that names no APPDATA and whose home is `tmp_path`)."""
    proc = subprocess.run([host_python(), "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=_env(tmp_path, appdata), cwd=str(tmp_path), timeout=300)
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


# The first calls of chart and lookup functions that import their libraries when called,
# made by eight threads at once (two of the same function), then once more one after the
# other: the libraries overlap (the chart library's parts are imported by both chart
# modules, each in its own order), and what the runtime's import locks meet crosswise
# when two threads import them at once fails an import with "deadlock detected".
FIRST_CALLS = """
    import sys, threading, webbrowser
    import pandas as pd
    webbrowser.open = lambda url, *a, **k: True
    import vantorpy.candlecells as cc
    import vantorpy.matchcells as mc
    import vantorpy.plotcells as pc
    pc.show_or_save = lambda fig, is_save=False: fig.to_json()  # the plotly chart's figure
    closes = [10 + (i * 7) % 5 for i in range(40)]
    candles = pd.DataFrame({"日期": [f"2024-02-{i % 28 + 1:02d}" for i in range(40)], "开": closes,
                            "高": [c + 1 for c in closes], "低": [c - 1 for c in closes], "收": closes,
                            "量": [100 + i for i in range(40)]})
    words = pd.DataFrame({"词": ["数据", "图表", "报表"], "权重": [30, 20, 10]})
    sales = pd.DataFrame({"地区": ["华东", "华北", "华南"], "销量": [30, 20, 10]})
    goods = [["苹果手机", 1], ["香蕉牛奶", 2], ["苹果汁", 3]]
    calls = [
        lambda: mc.nlp_vlookup("苹果", goods, 2, True, True, 0).values.tolist(),
        lambda: mc.nlp_vlookup("香蕉", goods, None, True, True, 0, "char").values.tolist(),
        lambda: cc.draw_kchart(candles, "日期", "开", "高", "低", "收", "量"),
        lambda: cc.draw_candlestick(candles, "日期", "开", "收", "低", "高", "K线图"),
        lambda: pc.funnel(words, "词", "权重", "漏斗"),
        lambda: pc.pie_bar(words, "词", "权重", "组合"),
        lambda: pc.bar(sales, False, {"x": "地区", "y": "销量"}),
        lambda: pc.pie(sales, False, {"names": "地区", "values": "销量"}),
    ]
    at_once, errors = [None] * len(calls), []
    start = threading.Barrier(len(calls))
    def run(i):
        start.wait()
        try:
            at_once[i] = calls[i]()
        except BaseException as e:
            errors.append((i, type(e).__name__, str(e)[:300]))
    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(calls))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    one_by_one = [call() for call in calls]
    print((errors, [t.is_alive() for t in threads], [a == b for a, b in zip(at_once, one_by_one)]))
"""


def test_first_calls_from_many_threads_at_once_all_succeed(tmp_path):
    # the race is met in some processes only: several fresh ones, run side by side
    runs = []
    for i in range(6):
        folder = tmp_path / str(i)
        folder.mkdir()
        runs.append(subprocess.Popen([host_python(), "-c", textwrap.dedent(FIRST_CALLS)], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=_env(folder), cwd=str(folder)))
    seen = []
    for proc in runs:
        out, err = proc.communicate(timeout=300)
        assert proc.returncode == 0, out + err
        seen.append(ast.literal_eval(out.strip().splitlines()[-1]))
    assert seen == [([], [False] * 8, [True] * 8)] * len(runs)


@pytest.mark.parametrize("lost, seen", [
    # another thread went on meanwhile: the import tried again succeeds
    (1, (True, 2)),
    # every try lost: no advice to reinstall, as nothing is wrong with the installation
    (99, ("ImportError", "vantorpy.toolcells 用到的库 openai 暂时无法导入（_DeadlockError: deadlock detected by "
                         "_ModuleLock('openai.types')）：请稍后重试", "_DeadlockError", "openai", 10)),
], ids=["once", "always"])
def test_a_library_import_that_lost_a_race_is_tried_again(tmp_path, lost, seen):
    # the runtime reports such a race as a _DeadlockError from the import of a library
    (tmp_path / "openai").mkdir()
    (tmp_path / "openai" / "__init__.py").write_text(textwrap.dedent(f"""
        import _frozen_importlib, tries
        tries.count += 1
        if tries.count <= {lost}:
            raise _frozen_importlib._DeadlockError("deadlock detected by _ModuleLock('openai.types')")
        class OpenAI:
            pass
    """))
    (tmp_path / "tries.py").write_text("count = 0\n")
    got = child("""
        import sys
        sys.path.insert(0, ".")
        import tries
        import vantorpy.toolcells as tc
        try:
            print((tc.OpenAI is sys.modules["openai"].OpenAI, tries.count))
        except ImportError as e:
            print((type(e).__name__, str(e), type(e.__cause__).__name__, e.name, tries.count))
    """, tmp_path)
    assert got == seen


def test_a_module_that_loads_while_a_first_import_waits_for_it(tmp_path):
    # One thread's first read of a library imports it under the lock of first imports, and
    # the library imports a module that another thread is loading; that module's load reads
    # a lazily bound name too. The loading thread holds its module's import lock, so it
    # must not wait for the lock of first imports (the two threads would wait for each
    # other for ever): it imports as a module's load does, and both go on.
    (tmp_path / "gate.py").write_text("import threading\ninside, loading = threading.Event(), threading.Event()\n")
    (tmp_path / "openai").mkdir()
    (tmp_path / "openai" / "__init__.py").write_text(textwrap.dedent("""
        import gate
        gate.inside.set()
        gate.loading.wait(10)
        import loaded_later
        class OpenAI:
            pass
    """))
    (tmp_path / "loaded_later.py").write_text(textwrap.dedent("""
        import gate
        gate.loading.set()
        gate.inside.wait(10)
        import vantorpy.toolcells as tc
        chrome = tc.pychrome
    """))
    (tmp_path / "pychrome").mkdir()
    (tmp_path / "pychrome" / "__init__.py").write_text("")
    seen = child("""
        import os, sys, threading
        sys.path.insert(0, ".")
        import vantorpy.toolcells as tc
        got = {}
        def first_read():
            got["first read"] = tc.OpenAI.__module__
        def load():
            import loaded_later
            got["load"] = loaded_later.chrome.__name__
        threads = [threading.Thread(target=f, daemon=True) for f in (first_read, load)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        print((sorted(got.items()), [t.is_alive() for t in threads]), flush=True)
        os._exit(0)  # threads still waiting (the fault) must not hold the process
    """, tmp_path)
    assert seen == ([("first read", "openai"), ("load", "pychrome")], [False, False])
