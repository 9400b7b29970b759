"""Random calls of every data function with cell-like values, in a child process.

A crash of the child (a signal, an abort of a sanitizer) fails the test, and so does an
error that leaks the binding layer (SystemError, "Unable to cast", a pybind11 or C++
text, a Unicode error raised while reporting another error). Any other Python exception
is an answer like any other: random arguments are mostly wrong arguments.

Joining: add one entry to FUNCTIONS below, keyed by the module name, mapping each
function ("Class.function" for one reached through a class) to the shapes of its positional arguments (the names in SHAPES: "cell",
"text", "int", "range", "table", "records", "column", "frame", "colmap", "quotes", "nodes", "links",
"drandom", "pxargs", "ytdlp", "wsaddr", "llmurl", "llmstream", "weburl", "said", "body", "secrets", "quoteclient", "smtpserver",
"coding", "coded",
"any"). A module that needs its settings pointed away from the network gets an
entry in SETUP; one whose functions read the settings file or write pages gets an entry in EACH_CALL,
which gives each call its own settings and the pages' folder its obstacles (made from that call's
random source, so a replay has them too).
An asynchronous generator function named in FIRST_STEP has its first step taken; one
named in ALL_STEPS is run to its end.
Shapes are only a bias:
every argument is sometimes replaced by any value at all, and calls sometimes carry one
argument too many or too few or a strange keyword.

    VANTOR_FUZZ_SECONDS=120 python3 -m pytest -q tests/fuzz      # a longer local run
    VANTOR_FUZZ_SEED=7 ...                                       # another sequence
    python3 tests/fuzz/test_fuzz.py <module> <seed> <seconds> --replay <call>
                                                         # print and make one call again
"""
import datetime as dt
import decimal
import enum
import fractions
import math
import os
import random
import subprocess
import sys
import tempfile

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

FUNCTIONS = {
    "textcells": {
        "regexExtract": ["text", "text", "text"],
        "regexMatch": ["text", "text"],
        "regexReplace": ["text", "text", "text"],
        "split": ["text", "text", "cell", "cell"],
        "join": ["text", "cell", "kept"],
        "isURL": ["cell"],
        "isDate": ["cell"],
        "isEmail": ["cell"],
        "group_by": ["records", "column", "text"],
        "_group_by_range": ["table", "column", "text"],
        "pivot_by": ["records", "column", "column", "column", "text"],
    },
    "matchcells": {
        "nlp_vlookup": ["cell", "table", "int", "cell", "cell", "cell", "text"],
        "xLookup": ["any", "range", "range", "any", "int", "int"],  # a key or a range of keys
    },
    "seriescells": {
        "fill_with_cs": ["range"],
        "fill_with_knn": ["range", "range", "int"],
    },
    "convcells": {
        "to_uppercase": ["text"],
        "to_lowercase": ["text"],
        "capitalize_first_letter": ["text"],
        "strip_spaces": ["text"],
        "capitalize_each_word": ["text"],
        "num_to_upper_amount": ["int"],
        "to_date": ["cell"],
    },
    "datecells": {
        "days_in_month": ["cell"],
        "days_in_year": ["cell"],
        "day_of_week": ["cell"],
        "week_of_month": ["cell"],
        "week_of_year": ["cell"],
        "quarter_of_year": ["cell"],
        "epochToDate": ["cell", "int"],
        "dateDif": ["cell", "cell", "text"],
    },
    "sortcells": {
        "sort": ["table", "int", "cell", "int", "cell"],
        "sortN": ["table", "int", "int", "int", "cell", "int", "cell"],
        "unique": ["table", "cell", "cell"],
    },
    "statcells": {
        "minIfs": ["range", "range", "cell", "range", "cell", "range", "cell"],
        "maxIfs": ["range", "range", "cell", "range", "cell", "range", "cell"],
        "_minIfs_cells": ["kept", "kept", "cell", "table", "cell", "range", "cell"],
        "_maxIfs_cells": ["kept", "kept", "cell", "table", "cell", "range", "cell"],
    },
    "formkit": {  # the quoting rule and its reading of typed formulas (no window)
        "ChartDialogBase.format_input_selector_value": ["any", "text"],
    },
    "plotforms": {
        "ChartDialogFactory.create_dialog": ["text", "any"],
    },
    "toolforms": {
        "ToolDialogFactory.create_dialog": ["text", "any"],
    },
    "_convert": {
        "cell_text": ["cell"],
        "general": ["cell"],
        "flat": ["range"],
        "texts": ["range"],
        "rows": ["range"],
        "records": ["table"],
        "array": ["range"],
        "grid": ["range"],
        "cells": ["range"],
        "scalar": ["cell"],
        "text": ["cell"],
        "whole": ["cell"],
        "number": ["cell"],
        "switch": ["cell"],
        "pattern": ["cell"],
        "same": ["any"],
        "range": ["range"],
        "masked_addresses": ["weburl"],  # a formula's text as the copy's notes show it
        "_masked_words": ["said", "secrets"],  # a service's words with the secrets masked
        "_body_words": ["body", "text"],  # a refusal's body in some charset, its Content-Type
        "require_column": ["frame", "text", "column"],
        "_typed_cell": ["text"],  # one cell typed into a dialog's row of a number or a cell
        "settings_where": ["text"],  # where a reason sends the user to change the settings
        "formula": ["text", "any", "any", "any", "any", "int", "text", "any", "any", "text"],
    },
    "candlecells": {
        "calculate_macd": ["frame", "colmap", "int", "int", "int"],
        "split_data": ["frame", "colmap"],
        "generate_kline_chart": ["frame", "colmap"],
        "draw_kchart": ["frame", "column", "column", "column", "column", "column", "column"],
        "draw_candlestick": ["frame", "column", "column", "column", "column", "column", "text"],
        "__getattr__": ["text"],  # the names of chart classes imported at first use
        "__dir__": [],
    },
    "plotcells": {  # the ECharts and map pages, and the income Sankey
        "wordcloud": ["frame", "column", "column", "text"],
        "sankey": ["frame", "column", "column", "column", "column", "text"],
        "funnel": ["frame", "column", "column", "text"],
        "funnel_pyramid": ["frame", "column", "column", "text"],
        "pie_bar": ["frame", "column", "column", "text"],
        "pie_ts": ["frame", "column", "any", "text"],
        "surface3d": ["frame", "column", "column", "column", "text", "text"],
        "bar_3d": ["frame", "column", "column", "column", "text"],
        "calendar_heatmap": ["frame", "column", "column", "text", "text"],
        "draw_network": ["frame", "column", "column", "column", "column", "column", "column", "text"],
        "rank": ["frame", "column", "column", "column", "int", "text"],
        "rank_wind": ["frame", "any", "column", "int", "text"],
        "waterfall": ["frame", "column", "column", "text"],
        "graph": ["frame", "column", "column", "text"],
        "tree": ["frame", "column", "column", "text"],
        "geo": ["frame", "column", "column", "text", "text", "text"],
        "geoline": ["frame", "column", "column", "column", "text", "text"],
        "themap": ["frame", "column", "column", "text", "text", "text"],
        "map_ts": ["frame", "column", "any", "text", "text", "text"],
        "map_bar": ["frame", "column", "column", "text", "text", "text"],
        "sankey_income": ["nodes", "links", "text"],
        "scatter": ["frame", "cell", "pxargs"],  # the plotly express family
        "line": ["frame", "cell", "pxargs"],
        "bar": ["frame", "cell", "pxargs"],
        "area": ["frame", "cell", "pxargs"],
        "pie": ["frame", "cell", "pxargs"],
        "histogram": ["frame", "cell", "pxargs"],
        "sunburst": ["frame", "cell", "pxargs"],
        "treemap": ["frame", "cell", "pxargs"],
        "show_or_save": ["any", "cell"],
        "require_number_column": ["frame", "text", "column", "text"],  # the time-series charts' value column
    },
    "toolcells": {  # the tools that reach no network and start no program
        "idcard_info": ["text"],
        "validate_bank_card": ["text"],
        "encrypt": ["text", "text"],
        "decrypt": ["text", "text"],
        "qrcode": ["text", "cell", "cell"],
        "convert_media_cmd": ["text", "text"],
        "_video": ["text", "text", "text", "text"],
        "download_video": ["text", "text", "text", "text"],  # run to its end (ALL_STEPS); no downloader (SETUP)
        "_video_failure": ["ytdlp", "weburl", "weburl", "any"],  # the reason read from the downloader's output
        "_decoded_body": ["coding", "coded", "weburl"],  # a body as a transfer decodes it
        "_extract_text": ["text", "range"],
        "_md5": ["any"],
        "gen_pubkey": ["text"],
        "_get_keypair": ["text"],
        "DeterministicRandom.read": ["drandom", "int"],
        "tts": ["text"],  # its first step (FIRST_STEP); the voice is a stand-in of SETUP
        # their first steps (FIRST_STEP): the settings' key and address are checked, nothing is sent
        "llm": ["text", "llmurl", "text", "cell", "text", "text", "cell"],
        "llmEx": ["text", "llmurl", "text", "any", "any", "cell", "cell"],
        "llmGen": ["text", "llmurl", "text", "text", "text", "int", "text", "cell", "cell"],
        # run to its end against a loopback service that sends a random stream
        "llm_sync": ["text", "llmstream", "text", "cell", "text", "text", "cell"],
        # run to its end: a server written as no host is said, any other is a closed loopback port (SETUP)
        "send_mail_sync": ["text", "text", "smtpserver", "text", "text"],
    },
    "selfupdate": {  # the release server is a closed port on the loopback interface (SETUP)
        "_get_project_id": ["text"],
        "_get_latest_gitlab_release": ["int"],
        "_get_local_version": [],
        "_download_and_extract_zip": ["text", "text", "text", "text"],
        "check_and_download": [],
    },
    "quotefeed": {
        "parse_frame": ["quotes"],
        "subscription_prefix": ["wsaddr"],
        "_address_problem": ["wsaddr"],
        "waiting_reason": ["quoteclient", "text"],
        "frame_handled": ["quoteclient", "text"],
    },
    "ribbon": {  # the settings store, over a settings file of any kind (EACH_CALL)
        "save_config": ["any"],
        "load_config": [],
    },
    "utils": {
        "RGB": ["int", "int", "int"],
        "color_name_to_rgb": ["text"],
        "formatter": ["cell", "int"],
        "date_str_to_dt": ["cell"],
        "load_to_dataframe": ["table"],
    },
}



def _offline_updater(mod, folder):
    """The updater's server on a closed loopback port, its files in a fresh folder."""
    mod.GITLAB_API_URL = "http://127.0.0.1:9/api/v4"
    mod.REQUEST_TIMEOUT = 2
    for name, leaf in (("VERSION_PATH", "VERSION.txt"), ("DOWNLOAD_PATH", "latest_release.zip"),
                       ("EXTRACT_PATH", "latest_release")):
        setattr(mod, name, os.path.join(folder, leaf))


def _silent_voice(mod, folder):
    """The speech of tts is a call that returns at once: the cell's own steps are tried.
    The downloader of the tools folder (the first place it is looked for) may not run, so
    the video download fails to start its program and says why; no real downloader runs."""
    mod._tts = lambda text, is_save=False: "阅读完毕"
    tools = os.path.join(folder, "tools")
    os.makedirs(os.path.join(tools, "python"))
    with open(os.path.join(tools, "yt-dlp"), "w") as f:
        f.write("#!/bin/sh\nexit 1\n")
    os.chmod(os.path.join(tools, "yt-dlp"), 0o644)
    os.environ["PYTHONEXECUTABLE"] = os.path.join(tools, "python", "python.exe")
    os.environ["PATH"] = os.path.join(tools, "python")


def _own_settings(mod, folder):
    mod.CONFIG_FILE_PATH = os.path.join(folder, "xlOil", "config.json")


# what a settings file may hold: readable, unreadable (a copy is kept aside by a save)
SETTINGS_FILES = [None, b"{}", '{"geo": [{"name": "北京"}]}'.encode(), b"\xef\xbb\xbf{}", b"", b"[1]", b"null",
                  b'{"llm": {', '{"name": "北京"}'.encode("gbk"), b"\xff\xfe{\x00}\x00", b"[" * 100_000, "folder"]


def _settings_file(mod, r):
    """The settings file before each call: missing, readable, unreadable or a folder; the
    copies earlier saves kept aside are removed, so that the names stay few."""
    import shutil
    path = mod.CONFIG_FILE_PATH
    folder = os.path.dirname(path)
    shutil.rmtree(folder, ignore_errors=True)
    content = r.choice(SETTINGS_FILES)
    if content is None:
        return
    os.makedirs(folder)
    if content == "folder":
        os.mkdir(path)
    else:
        with open(path, "wb") as f:
            f.write(content)


def _offline_tools(mod, folder):
    """The voice and the downloader as _silent_voice leaves them; the mail goes to a closed
    port on the loopback interface, and waits a second at the most."""
    import socket
    _silent_voice(mod, folder)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        os.environ["VANTOR_SMTP_PORT"] = str(s.getsockname()[1])
    os.environ["VANTOR_SMTP_TIMEOUT"] = "1"


SETUP = {"selfupdate": _offline_updater, "toolcells": _offline_tools, "ribbon": _own_settings}

# Asynchronous generator functions whose first step is taken (then the generator is
# closed): the checks of their arguments run there.
FIRST_STEP = {"toolcells": {"tts", "llm", "llmEx", "llmGen"}}
# Asynchronous generator functions run to their end.
ALL_STEPS = {"toolcells": {"download_video"}}


def _first_step(agen):
    import asyncio

    async def step():
        try:
            await agen.__anext__()
        finally:
            await agen.aclose()
    asyncio.run(step())


def _all_steps(agen):
    import asyncio

    async def steps():
        async for _ in agen:
            pass
    asyncio.run(asyncio.wait_for(steps(), 30))


def _random_places(mod, r):
    """The settings' places the map charts read: coordinates as numbers, as texts (a file
    from an older build; full-width digits among them) or as anything at all."""
    g = Gen(r)

    def coordinate():
        return r.choice([g.number(), g.text(), g.cell(),
                         r.choice(["120.5", "１２０．５", "－３０", "+1e2", ".5", "5.", "1e999", "٣٠", "3_0",
                                   "11111111111111111111", 10 ** 400, -180, 90.0, "-90.000001",
                                   "1." + "0" * r.choice([10, 100_000]), "1e" + "0" * 90_000 + "1"])])

    def place():
        p = {"name": r.choice(["北京", "上海", g.text(), g.cell()]), "longitude": coordinate(), "latitude": coordinate()}
        if r.random() < 0.05:  # a place written by hand without one of its keys
            del p[r.choice(list(p))]
        return p

    places = [place() for _ in range(r.randint(0, 3))]
    if r.random() < 0.05:
        places.insert(r.randint(0, len(places)), g.cell())  # an entry that is no place
    geo = places if r.random() < 0.97 else r.choice([None, "", {}, g.cell(), {"name": "北京"}])
    record = {"llm": {}, "mail": {}, "geo": geo}
    mod.load_config = lambda: record


# The fixed names the chart pages are written under in the current folder.
PAGE_NAMES = ["rank.html", "chart.html", "funnel.html", "pyramid.html", "wordcloud.html", "waterfall.html", "graph.html", "tree.html",
              "network.html", "pie_bar.html", "piets.html", "3dsurface.html", "bar_3d.html", "geo.html",
              "geomap.html", "candlestick_chart.html", "professional_kline_chart.html"]


def _page_obstacles(mod, r):
    """Now and then the place of a page is taken: by a folder of its name, or by a link to
    a disk that is always full (/dev/full), so that writing the page fails."""
    for name in PAGE_NAMES:
        if os.path.islink(name) or os.path.isfile(name):
            os.remove(name)
        elif os.path.isdir(name):
            os.rmdir(name)
    if r.random() < 0.2:
        name = r.choice(PAGE_NAMES)
        if r.random() < 0.5:
            os.mkdir(name)
        elif os.path.exists("/dev/full"):
            os.symlink("/dev/full", name)


def _chart_call(mod, r):
    _random_places(mod, r)
    _page_obstacles(mod, r)


EACH_CALL = {"plotcells": _chart_call, "candlecells": _page_obstacles, "ribbon": _settings_file}

# Node names shared by the generated Sankey node and link tables, so that links find nodes.
SANKEY_NAMES = ["收入", "成\ud800本", "毛利 ", " 毛利", "\udc80", "", None, 1, 2.5, "利润"]

# Texts that a leaking binding layer or a broken error path shows.
LEAKS = ("Unable to cast", "pybind11", "C++", "returned a result with an exception set",
         "returned NULL without setting", "basic_string", "std::")

TEXTS = ["", " ", "a", "abc", "A1", "Q1", "北京", "上海 市", "2024-01-15", "2024/3/20 10:30",
         "1e400", "-0", "nan", "inf", "12.5", ">3", "<=2", "<>", "<>abc", "=北京", "=", ">", "sum",
         "mean", "count", "max", "min", "a,b", "a:sum", "x:mean,y:sum", "\ud800", "a\udc80b",
         "\n", "x\r\ny", "\x00", "🙂", "é", "https://example.com/a?b=1", "a@b.cn", "(a)(b)", "[",
         "*", "\\", "0", "1", "-1", "D", "M", "Y", "MD", "YM", "YD", "ms", "s",
         r"\d+-批\d*", r"(\w+)@[a-z.]+", "a.*?b|c", r"[^\s,]{2,}",
         "$A$1：$B$2", "表！＄Ａ＄１：Ｂ２", "'数据！'！A1", "！", "\u3000１２",
         "表!A:B", "‘数据 2’！B$2", "’‘!A1", " ＇x＇!1:3 ", "‘", "!", "'!A1"]


class Mutator:
    """A cell whose comparison, conversion, hash or text changes the list that holds it."""

    def __init__(self, rnd, value):
        self.rnd = rnd
        self.value = value
        self.holders = []

    def _meddle(self):
        for h in self.holders:
            act = self.rnd.random()
            if act < 0.4:
                h.clear()
            elif act < 0.7:
                h.extend([None] * self.rnd.randint(1, 50))
            elif h:
                del h[: self.rnd.randint(0, len(h))]
        [object() for _ in range(20)]  # reuse the freed memory

    def __eq__(self, other):
        self._meddle()
        return self.value == other

    def __lt__(self, other):
        self._meddle()
        return self.rnd.random() < 0.5

    __gt__ = __le__ = __ge__ = __lt__

    def __hash__(self):
        self._meddle()
        return 1

    def __float__(self):
        self._meddle()
        return 1.5

    def __index__(self):
        self._meddle()
        return 1

    __int__ = __index__

    def __str__(self):
        self._meddle()
        return "m"

    def __bool__(self):
        self._meddle()
        return True

    def __len__(self):
        self._meddle()
        return 2


class CellError(enum.Enum):
    """Error values as the host passes them in a range (#DIV/0!, #N/A); one whose value
    cannot be read."""
    Div0 = "#DIV/0!"
    NA = "#N/A"
    Broken = "#BROKEN"

    def __getattribute__(self, name):
        if name == "value" and object.__getattribute__(self, "_name_") == "Broken":
            raise RuntimeError("no value")
        return object.__getattribute__(self, name)


class Meddler(str):
    """A text (a str subclass) whose hash, comparison, split or str() changes the lists
    that hold it, as a header name or a request text of a range may."""

    def __new__(cls, rnd, value):
        self = str.__new__(cls, value)
        self.rnd = rnd
        self.holders = []
        return self

    _meddle = Mutator._meddle

    def __hash__(self):
        self._meddle()
        return str.__hash__(self)

    def __eq__(self, other):
        self._meddle()
        return str.__eq__(self, other)

    def __ne__(self, other):
        self._meddle()
        return str.__ne__(self, other)

    def split(self, *a, **k):
        self._meddle()
        return str.split(self, *a, **k)

    def __str__(self):
        self._meddle()
        return self


class Bad:
    """A value every protocol of which fails."""

    def _fail(self, *a):
        raise ValueError("bad \ud800 value")

    __eq__ = __lt__ = __gt__ = __le__ = __ge__ = __hash__ = __float__ = __index__ = _fail
    __str__ = __repr__ = __bool__ = __int__ = _fail


# the loopback model service of llmstream, started by its first call in the child
_MODEL_PEER = None


class Gen:
    def __init__(self, rnd):
        self.r = rnd
        self.mutators = []

    def number(self):
        r = self.r
        return r.choice([0, 1, -1, 2, 3, 10, 0.5, -2.5, 1e300, -1e-300, math.nan, math.inf, -math.inf,
                         2**31, 2**53 + 1, 2**63, 2**64, -(2**63) - 1, 10**30, -(10**40), True, False,
                         r.randint(-1000, 1000), r.uniform(-1e6, 1e6), 45000, 45000.75, 1e10])

    def text(self):
        r = self.r
        if r.random() < 0.03:
            m = Meddler(r, r.choice(TEXTS))
            self.mutators.append(m)
            return m
        if r.random() < 0.1:
            return "".join(r.choice(TEXTS) for _ in range(r.randint(1, 4))) * r.choice([1, 1, 50, 3000])
        return r.choice(TEXTS)

    def cell(self):
        r = self.r
        k = r.random()
        if k < 0.12:
            return None
        if k < 0.45:
            return self.number()
        if k < 0.75:
            return self.text()
        if k < 0.82:
            if r.random() < 0.25:  # zoned date-times, beside serial numbers and naive dates
                import pandas as pd
                return r.choice([dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc),
                                 dt.datetime(2024, 3, 20, 10, 30, tzinfo=dt.timezone(dt.timedelta(hours=-5))),
                                 pd.Timestamp("2024-01-15 10:00", tz="Asia/Shanghai")])
            return r.choice([dt.date(2024, 2, 29), dt.datetime(2024, 3, 20, 10, 30), dt.date(1, 1, 1),
                             dt.datetime(9999, 12, 31, 23, 59, 59), dt.time(12, 0)])
        if k < 0.9:
            import numpy as np
            return r.choice([np.int64(3), np.float64(math.nan), np.float32(1.5), np.bool_(True),
                             np.str_("北京"), np.datetime64("2024-01-15"), np.array(2.0)])
        if k < 0.94:
            return r.choice([decimal.Decimal("1.5"), fractions.Fraction(1, 3), 1 + 2j, b"ab", object(),
                             CellError.Div0, CellError.NA, CellError.Broken])
        if k < 0.97:
            m = Mutator(r, self.number() if r.random() < 0.5 else self.text())
            self.mutators.append(m)
            return m
        return Bad()

    def row(self, n):
        return [self.cell() for _ in range(n)]

    def _plant(self, lst):
        # the mutators of a range meddle with the lists that hold them
        for m in self.mutators:
            if not m.holders:
                m.holders.append(lst)
        return lst

    def range(self):
        r = self.r
        k = r.random()
        n = r.choice([0, 1, 2, 3, 5, 8, 30, 200])
        if k < 0.35:
            out = self.row(n)
        elif k < 0.7:
            w = r.choice([1, 2, 3])
            out = [self.row(w if r.random() < 0.9 else r.randint(0, 4)) for _ in range(n)]
            for row in out:
                self._plant(row)
        elif k < 0.74:
            import numpy as np
            try:
                return np.array(self.row(n) if r.random() < 0.5 else [self.number() for _ in range(n)])
            except Exception:
                return np.arange(n, dtype=float)
        elif k < 0.8:
            return self.sealed(n)
        elif k < 0.88:
            out = [self.cell()]
            out.append(out)  # a range that holds itself
        elif k < 0.92:
            out = [1]
            for _ in range(r.choice([5, 150, 5000])):
                out = [out]
        else:
            out = tuple(self.row(n))
            return out
        return self._plant(out)

    def sealed(self, n):
        """A range as the host runner hands it (sealed: read-only at birth), often one
        handed before, so that what a function keeps of it is used again."""
        import numpy as np
        import xloil
        from vantorhost.run_args import sealed
        r = self.r
        pool = self.__dict__.setdefault("sealed_pool", [])
        if pool and r.random() < 0.5:
            return r.choice(pool)
        w = r.choice([1, 1, 2])
        cells = np.empty((n, w), dtype=object)
        for i in range(n):
            for j in range(w):
                cells[i, j] = r.choice(list(xloil.CellError)) if r.random() < 0.05 else self.cell()
        a = sealed(cells)
        a = a.reshape(-1) if w == 1 and r.random() < 0.5 else a
        pool.append(a)
        del pool[:-6]
        return a

    def kept(self):
        """Mostly a range of the cells a host gives (numbers, texts, blanks, truth values,
        dates, error values) as the host runner hands it, one of a few that every call
        shares, so that what a function keeps of a range is found again and used; now and
        then a changed copy of one, or any other range."""
        r = self.r
        k = r.random()
        if k < 0.25:
            return self.range()
        pool = kept_pool()
        a = r.choice(pool)
        if k < 0.35:  # the same cells in another sealed block: read anew
            from vantorhost.run_args import sealed
            cells = a.copy()
            if cells.size:
                cells.reshape(-1)[r.randrange(cells.size)] = self.cell()
            return sealed(cells)
        return a.reshape(-1) if a.ndim == 2 and a.shape[1] == 1 and r.random() < 0.5 else a

    def table(self):
        r = self.r
        w = r.choice([1, 2, 3, 4])
        header = [r.choice(["名称", "城市", "值", "a", "b", "\ud800", "Q1", None, 1]) for _ in range(w)]
        if r.random() < 0.05:
            header[0] = Meddler(r, "名称")
            self.mutators.append(header[0])
        rows = [header] + [self.row(w if r.random() < 0.9 else r.randint(0, 5)) for _ in range(r.choice([0, 1, 3, 10, 40]))]
        for row in rows:
            self._plant(row)
        return self._plant(rows)

    def records(self):
        t = self.table()
        header = [h if isinstance(h, (str, int, type(None))) else str(h) for h in t[0]]
        out = []
        for row in t[1:]:
            try:
                out.append(dict(zip(header, row)))
            except TypeError:
                pass
        if self.r.random() < 0.1:
            out.append(self.cell())
        return out

    def column(self):
        r = self.r
        return r.choice(["名称", "城市", "值", "a", "b", "a,b", "名称,城市", "\ud800", "missing", "", "Q1"])

    def frame(self):
        """A pandas table from a generated range (mixed cells), or numbers in columns a, b, 值
        (now and then one of them all TRUE/FALSE or all texts, or numbers typed as text);
        now and then with rows left out (labelled with their rows, as a range's table that
        leaves out its empty rows) or a header written twice."""
        import pandas as pd
        r = self.r
        if r.random() < 0.5:
            n = r.choice([0, 1, 2, 6, 40])

            def column():
                k = r.random()
                if k < 0.1:
                    return [r.choice([True, False]) for _ in range(n)]
                if k < 0.15:
                    return [self.text() for _ in range(n)]
                if k < 0.22:
                    return [r.choice([" 2149.20", "-3", "1e400", "1.5e3", ".5", "1,000", "nan", "\ud800"])
                            if r.random() < 0.4 else self.number() for _ in range(n)]
                return [self.number() if r.random() < 0.9 else self.cell() for _ in range(n)]
            names = ["a", "b", "值"] if r.random() < 0.9 else ["a", "a", "值"]
            frame = pd.DataFrame(dict(zip(range(3), (column() for _ in names))))
            frame.columns = names
        else:
            t = self.table()
            try:
                frame = pd.DataFrame(t[1:], columns=t[0])
            except Exception:
                return pd.DataFrame({"a": [1.0, 2.0]})
        if len(frame) and r.random() < 0.2:
            frame.index = sorted(r.sample(range(3 * len(frame)), len(frame)))
        return frame

    def quotes(self):
        """A quote frame: rows of about 32 comma fields, mostly numbers, some anything."""
        r = self.r
        rows = []
        for _ in range(r.choice([0, 1, 3, 20])):
            n = r.choice([1, 31, 32, 32, 33, 40])
            cols = [r.choice(["sh000001=名称", "a=b=c", "=", "x", ""])]
            cols += [str(self.number()) if r.random() < 0.8 else self.text() for _ in range(n - 1)]
            rows.append(",".join(cols))
        return r.choice(["\n", "\r\n", "\n\n"]).join(rows) if r.random() < 0.95 else self.cell()

    def ytdlp(self):
        """What the downloader writes to its error output when it fails: its error lines as
        it words them (connections, statuses, proxies, unsupported addresses), cut, joined,
        padded with any text, or no lines of its kind at all."""
        r = self.r
        host = r.choice(["127.0.0.1", "::1", "no-such.invalid", "例子.中国", "", "a'b", "h\ud800", "x" * 300, "'"])
        port = r.choice(["9", "80", "65536", "", "123456789", "-1", "x"])
        conn = f"HTTPConnection(host='{host}', port={port})"
        cause = r.choice(["[Errno 111] Connection refused", "[Errno -2] Name or service not known",
                          "[WinError 10061] No connection could be made because the target machine actively refused it",
                          "[Errno 11001] getaddrinfo failed", "Read timed out. (read timeout=20.0)",
                          "[SSL: CERTIFICATE_VERIFY_FAILED] certificate verify failed", "[SSL: WRONG_VERSION_NUMBER]",
                          "[Errno 101] Network is unreachable", "[Errno 104] Connection reset by peer", self.text()])
        status = r.choice(["404", "403", "429", "503", "999", "40", "4044", "099", str(r.randint(0, 1000))])
        lines = [r.choice([
            f"ERROR: [generic] v: Unable to download webpage: {conn}: Failed to establish a new connection: {cause}",
            f"ERROR: [generic] v: Unable to download webpage: HTTP Error {status}: Not Found (caused by <HTTPError {status}>)",
            f"ERROR: [generic] v: Unable to download webpage: ('Unable to connect to proxy', NewConnectionError(\"{conn}: {cause}\"))",
            f"ERROR: Unsupported URL: {self.text()}",
            "ERROR: Postprocessing: ffprobe and ffmpeg not found. Please install",
            f"ERROR: {self.text()}", "ERROR:", "ERROR: ", "WARNING: " + self.text(), self.text(), "",
            "host='", f"host='{host}', port=", "HTTP Error ", "HTTP Error 4"]) for _ in range(r.choice([0, 1, 1, 2, 5]))]
        out = r.choice(["\n", "\r\n", "\r", ""]).join(lines)
        k = r.random()
        if k < 0.15:
            out = out[:r.randint(0, len(out))]
        elif k < 0.25:
            at = r.randint(0, len(out))
            out = out[:at] + r.choice(["\x00", "\ud800", "\udcff", "🙂", "\n" * 3, "'" * 5]) + out[at:]
        elif k < 0.3:
            out = out * r.choice([50, 3000])
        return out if r.random() < 0.95 else self.cell()

    def wsaddr(self):
        """A quote service's address as a user or a caller writes it: mostly web-socket
        addresses with or without a path, with logins (a password holding "/", "?", "#")
        and parameters of every kind, some broken on purpose."""
        r = self.r
        scheme = r.choice(["ws://", "wss://", "WS://", "http://", "", "ws:", "ws:///"])
        host = r.choice(["127.0.0.1", "[::1]", "[::1", "::1]", "a..b", "x" * 70 + ".cn", "例子.中国", "", "user@h",
                         "u:p@h", "h\ud800", "h h", "u:pa55/x@127.0.0.1", "u:5/x@h", "u:p?q#r\\s@h", "@", self.text()])
        port = r.choice(["", ":45999", ":", ":99999", ":-1", ":x", ":45999sh000001", ":0"])
        tail = r.choice(["", "/", "//", "/wskt?list=", "?list=", "/a?b#c", "#f", "?", "/x/", "/w;token=t;x?pw=p&list=",
                         "?tok&list=&=&a=@b", "/quotes?codes=", "/q?key=k&codes=sh1,sz2", self.text()])
        out = r.choice(["", "", " ", "\u3000"]) + scheme + host + port + tail + r.choice(["", "", " ", "\t\n"])
        return out if r.random() < 0.9 else self.cell()

    def llmurl(self):
        """A language-model service's address as a user pastes it: mostly web addresses,
        some with a user name and password (one holding "/", "?", "#" or "@"), blanks or
        invisible characters in them."""
        r = self.r
        scheme = r.choice(["http://", "https://", "HTTP://", "ftp://", "", "http:/", " http://"])
        login = r.choice(["", "", "me:pw@", "me@", ":pw@", "@", "a@b@", "u:p:q@", "\u200b@", "me:p/w@", "me:p?w#x@",
                          ":p@s/s@", "t/k@"])
        host = r.choice(["127.0.0.1", "[::1]", "[::1", "例子.中国", "", "h h", "h\ud800", self.text()])
        port = r.choice(["", ":9", ":", ":x"])
        tail = r.choice(["", "/v1", "/v1 ", "/v1\u3000", "/v1\u200b", "/ v1", "?a=@b", "#x@y", "\\x@y", "/v1\n",
                         self.text()])
        out = scheme + login + host + port + tail
        return out if r.random() < 0.9 else self.cell()

    def llmstream(self):
        """The address of a loopback model service (one per child) whose next answer is a
        random stream: events in the forms services send (CR LF or CR line ends, no blank
        after "data:", data over several lines, an "error" event, comments), pieces of
        JSON, bytes that are no UTF-8, a whole body of JSON under any type, an end without
        "[DONE]" or a cut connection; now and then an address as a user pastes it."""
        import json
        r = self.r
        if r.random() < 0.1:
            return self.llmurl()
        peers = os.path.join(ROOT, "tests", "peers")
        if peers not in sys.path:
            sys.path.insert(0, peers)
        from llm_server import DROP, END, NO_OPENING, LLMServer, Page, Raw
        global _MODEL_PEER
        if _MODEL_PEER is None:
            _MODEL_PEER = LLMServer().start()
        whole = json.dumps({"choices": [{"index": 0, "message": {"content": "整段", "reasoning_content": None}}]})
        pieces = [b"data: ", b"data:", b"event: error\n", b"event: ping\n", b": c\n", b"id: 1\n", b"retry: x\n",
                  b"\n", b"\n\n", b"\r\n", b"\r", b"[DONE]", b'{"choices": [{"index": 0, "delta": {"content": "',
                  "字".encode(), b'"}}]}', b'{"choices": [', b'{"error": {"message": "m"}}', b'{"error": "e"}',
                  b'{"message": 1}', b"{", b"}", b"\xff\xfe", b"\xef\xbb\xbf", whole.encode(), b"null", b"[]",
                  b'"reasoning_content": "x"', b"data: " + b"x" * r.choice([1, 70_000]),
                  '{"error": {"message": "请求配额超限，请稍后重试", "type": "rate_limit_error"}}'.encode(),
                  '{"error": {"message": "您的资源包已用尽", "type": 5, "code": ["x"]}}'.encode(),
                  b'{"choices": [{"index": 0, "delta": {}, "finish_reason": "content_filter"}]}',
                  b'"finish_reason": "insufficient_system_resource"']
        body = b"".join(r.choice(pieces) for _ in range(r.choice([0, 1, 3, 12, 40])))
        if r.random() < 0.15:  # a refusal, with words or without (asked again at once, or never)
            words = r.choice(["", "{}", '{"error": {}}', '{"detail": [{"msg": "field required"}]}', '{"msg": 5}',
                              '{"error": {"message": "You exceeded your current quota"}}', "<html></html>",
                              '{"error": {"message": "上游连接池耗尽，请稍后重试", "type": null, "code": 1113}}',
                              '{"error": {"message": ["免费额度"], "type": {"rate_limit": 1}}}',
                              '[{"error": {"message": "余额不足", "code": "rate_limit_exceeded"}}]',
                              body.decode("utf-8", "replace")])
            _MODEL_PEER.otherwise = Page(r.choice([400, 401, 402, 403, 404, 409, 422, 429, 500, 502, 503, 599]), words,
                                         r.choice([None, "application/json", "text/plain", "text/html"]),
                                         headers=r.choice([{"x-should-retry": "false"}, {"Retry-After": "100"},
                                                           {"Retry-After": "100", "x-should-retry": "true"}]))
        elif r.random() < 0.2:
            _MODEL_PEER.otherwise = Page(200, body.decode("utf-8", "replace"),
                                         r.choice(["text/event-stream", "application/json", "text/plain", "text/html"]))
        else:
            _MODEL_PEER.otherwise = ([NO_OPENING] if r.random() < 0.5 else []) + [Raw(body)] + \
                                    r.choice([[], [END], [DROP], ["尾"]])
        return _MODEL_PEER.base_url

    def smtpserver(self):
        """A mail server as a user writes it: a host in full-width forms or with blanks, with
        a port, as a web address, with a path, a login or a mail address; any other host is
        the loopback one (no name is looked up)."""
        r = self.r
        host = r.choice(["127.0.0.1", "１２７．０．０．１", "127。0。0。1", " 127.0.0.1\u3000", "::1", "localhost", ""])
        out = (r.choice(["", "", "smtps://", "SMTP://", "://", "ｓｍｔｐ：／／", "smtps://" + self.text()]) +
               r.choice(["", "", "me@", "me:pw@", "a@b@", "@", self.text() + "@"]) + host +
               r.choice(["", ":465", ":25", "：４６５", ":99999"]) +
               r.choice(["", "", "/", "/x", "?a", "#", "\\", "/" + self.text()]))
        return out if r.random() < 0.95 else self.cell()

    def secrets(self):
        """Keys and passwords to mask: short and long, with blanks, "\\", quotes, "%" and
        characters of any kind, sometimes no text at all."""
        r = self.r
        pool = ["test", "abc", "pw12", "hunter", "sk-good-SECRET-1234567890abcdef", "pa55SECRETmail", 'k\\e"y/+ %2B', "\ud800abcd",
                "中文密钥密钥", "a" * 40, "", "    ", "%%%%", self.text()]
        out = [r.choice(pool) for _ in range(r.choice([0, 1, 2, 5]))]
        return out if r.random() < 0.9 else self.cell()

    def said(self):
        """A service's words that may repeat a secret in some form (wrapped, encoded, after an
        escape, in base64 wrapped as mail wraps it, percent-encoded or glued to a prefix)."""
        import base64
        from urllib.parse import quote
        r = self.r
        secret = r.choice(["sk-good-SECRET-1234567890abcdef", "test", "pw12", 'k\\e"y/+ %2B', self.text()])
        b64 = base64.b64encode(("u:" + secret).encode("utf-8", "surrogatepass")).decode()
        width = r.choice([1, 4, 20, 76])
        wrapped = r.choice(["\r\n", "\n", "\\n", "\n5.7.8 ", "\n535-5.7.8 ", "\n  ", "\n5.٣.８ "]).join(
            b64[i:i + width] for i in range(0, len(b64), width))
        forms = [secret, secret.upper(), "\n".join([secret[:5], secret[5:]]), secret.replace("\\", "\\\\"), b64,
                 "%41%2b%2F", r.choice(["%3D", "%20", "%26", "%2520", "\\n", "\\u0026", "\\x3d", "%41", "%5F", "%",
                                        "%2", "\\u00", "\\"]) + secret + r.choice(["", "%26", "%41", "\\u0041", "%"]),
                 wrapped, "Basic%20" + quote(b64, safe=""), r.choice(["token_", "/x/", "a-", "+", "%2F", "\\/"]) + b64,
                 b64.replace("/", "\\/"), "=" * r.randint(0, 5) + "%3D" * r.randint(0, 3)]
        return " ".join(r.choice(forms + [self.text()]) for _ in range(r.choice([1, 3, 20]))) \
            if r.random() < 0.9 else self.text()

    def body(self):
        """A body as a server sends it: a page or a text in UTF-8, GBK or GB18030 (its
        charset named in a <meta> or nowhere), cut anywhere, or bytes of no text at all."""
        r = self.r
        words = r.choice(["对不起，您访问的页面不存在", "Not Found", self.text() if r.random() < 0.3 else "错误 😀"])
        meta = r.choice(["", '<meta charset="gbk">', '<meta charset=gb18030>', "<meta charset='x-nope'>",
                         '<meta http-equiv="Content-Type" content="text/html; charset=gb2312">', "<meta charset=>"])
        page = r.choice([f"<html><head>{meta}</head><body><h1>{words}</h1></body></html>", words, '{"message": "%s"}' % words])
        data = page.encode(r.choice(["utf-8", "gbk", "gb18030", "utf-16"]), "replace") \
            if isinstance(page, str) else b""
        data = data[:r.randint(0, len(data))] if r.random() < 0.3 else data
        return r.choice([data, data, bytes(r.getrandbits(8) for _ in range(r.choice([0, 3, 300]))), bytearray(data),
                         page])

    def coding(self):
        """A Content-Encoding as servers send it, or one of no known coding."""
        return self.r.choice(["gzip", "deflate", "gzip, gzip", "x-gzip", " GZIP , identity", "identity", "br", "",
                              "deflate, gzip", ",", None, self.text()])

    def coded(self):
        """A body's pieces as they come compressed: gzip (of one or two members), deflate
        (zlib's form or the raw stream), twice, cut anywhere, a byte changed, or no such
        data at all; split anywhere, sometimes with a piece of no bytes."""
        import gzip
        import zlib
        r = self.r
        plain = r.choice([self.body(), b"", bytes(r.choice([10, 3 << 20])), "名称,数量\n".encode() * 500])
        plain = plain.encode("utf-8", "replace") if isinstance(plain, str) else bytes(plain)
        raw = zlib.compressobj(wbits=-zlib.MAX_WBITS)
        data = r.choice([lambda b: gzip.compress(b), lambda b: zlib.compress(b), lambda b: raw.compress(b) + raw.flush(),
                         lambda b: gzip.compress(gzip.compress(b)), lambda b: gzip.compress(b) * 2, lambda b: b])(plain)
        if data and r.random() < 0.3:
            data = data[:r.randint(0, len(data) - 1)]
        if data and r.random() < 0.2:
            at = r.randrange(len(data))
            data = data[:at] + bytes([data[at] ^ (1 << r.randrange(8))]) + data[at + 1:]
        cuts = sorted(r.randint(0, len(data)) for _ in range(r.choice([0, 1, 5])))
        pieces = [data[a:b] for a, b in zip([0] + cuts, cuts + [len(data)])]
        return pieces if r.random() < 0.95 else pieces + [r.choice(["x", None, bytearray(b"y")])]

    def weburl(self):
        """A web address as a formula holds it: a login, an "@" in the path, a query with
        tokens, keys and signatures (percent-encoded or not), a fragment, sometimes inside
        a formula's text beside others."""
        r = self.r
        params = "&".join(r.choice(["token=abc123", "access_token=x%2Fy", "key=", "X-Amz-Signature=s1g", "sig=%E4%BD%A0",
                                    "id=7", "=v", "k", "sign=\ud800", "api_key=" + self.text(), "a=b=c", ";"])
                          for _ in range(r.choice([0, 1, 2, 4])))
        out = (self.llmurl() if r.random() < 0.3 else r.choice(["https://", "http://", "", "s3://"]) +
               r.choice(["", "me:pw@", "a@b@", "me:12/3@", "@"]) + r.choice(["h.example", "127.0.0.1:8", "", "例子.中国"]) +
               r.choice(["", "/f.pdf", "/@types/x", "/a@b", "/f;jsessionid=s1;v=2/g", "/;=;x="]) +
               r.choice(["", "?", "#"]) + params)
        if isinstance(out, str) and r.random() < 0.3:
            out = f'=vt_Download("{out}","{self.text()}") & "{out}"'
        return out if r.random() < 0.95 else self.cell()

    def quoteclient(self):
        """A quote client whose state (rows it could not read, the last failure, the open
        connection and what it asked for) is any value, mostly of the kinds it keeps."""
        import vantorpy.quotefeed as qf
        r = self.r
        c = qf.SinaQuote()
        symbol = r.choice(["sh000001", "sz399001", "", self.text()])
        entry = r.choice([("halted", ""), ("number", "第 4 个字段 'x' "), ("name", self.text()), ("binary", None),
                          ("other", 5), (None, None), ("halted",), 5, None, self.cell()])
        c._SinaQuote__unreadable = r.choice([{}, {symbol: entry}, {None: entry}, [entry], None, self.cell()])
        c._SinaQuote__failure = r.choice([None, "无法连接到行情服务器", self.text(), 5])
        c._SinaQuote__websocket = r.choice([None, object()])
        c._SinaQuote__asked = r.choice(["sh000001,sz399001", symbol, "", None, 5, self.text()])
        c._SinaQuote__address = r.choice([self.wsaddr(), None, 5])
        c._SinaQuote__readable = r.choice([False, True, None, 5])
        # what came through the open connection, a frame too large, the attempt under way
        c._SinaQuote__heard = r.choice([False, True, None, 5])
        c._SinaQuote__too_big = r.choice([None, "行情服务器 127.0.0.1:1 发来的一帧数据有 9 字节", self.text(), 5])
        c._SinaQuote__connecting = r.choice([None, self.wsaddr(), 5])
        # a further connection that asks for some of its symbols
        link = qf.SinaQuote()
        link._SinaQuote__owner = c
        link._SinaQuote__own = r.choice([[symbol], ["sh000001", symbol], [], None, 5, (symbol,), self.text()])
        link._SinaQuote__unreadable = r.choice([{}, {symbol: entry}, {None: entry}, None])
        link._SinaQuote__websocket = r.choice([None, object()])
        link._SinaQuote__asked = r.choice([symbol, "", None, 5])
        link._SinaQuote__address = r.choice([self.wsaddr(), None])
        link._SinaQuote__failure = r.choice([None, "无法连接到行情服务器", 5])
        link._SinaQuote__heard = r.choice([False, True, None])
        link._SinaQuote__connecting = r.choice([None, self.wsaddr()])
        c._SinaQuote__links = r.choice([[], [link], [link, 5], None, 5, (link,)])
        return c if r.random() < 0.95 else self.cell()

    def colmap(self):
        r = self.r
        roles = ["open", "high", "low", "close", "volume", "time"]
        m = {k: r.choice(["a", "b", "值", "名称", "missing", 1, None]) for k in roles if r.random() < 0.9}
        return m if r.random() < 0.9 else r.choice([list(m), None, self.cell()])

    def nodes(self):
        """A node table of the income Sankey: names, types and colours, any of them odd."""
        import pandas as pd
        r = self.r
        n = r.choice([0, 1, 3, 6])
        names = [r.choice(SANKEY_NAMES) if r.random() < 0.8 else self.cell() for _ in range(n)]
        if r.random() < 0.2:
            return pd.DataFrame({"label": names, "color": [r.choice(["red", "#aabbcc", None]) for _ in range(n)]})
        cols = {"节点名": names}
        if r.random() < 0.7:
            cols["节点类型"] = [r.choice(["收入", "利润", "成本", "\ud800", "x\udc80", None, 3]) for _ in range(n)]
        if r.random() < 0.5:
            cols["color"] = [r.choice(["red", "#12\ud80034", None, 5, "", "#aabbcc"]) for _ in range(n)]
        return pd.DataFrame(cols)

    def links(self):
        """A link table of the income Sankey, by node names (or by positions)."""
        import pandas as pd
        r = self.r
        n = r.choice([0, 1, 3, 6])
        if r.random() < 0.2:
            return pd.DataFrame({"sourceRownum": [r.randint(0, 3) for _ in range(n)],
                                 "rownum": [r.randint(0, 3) for _ in range(n)],
                                 "value": [self.number() for _ in range(n)],
                                 "color": [r.choice(["pink", None, "\ud800"]) for _ in range(n)]})
        cols = {"源节点": [r.choice(SANKEY_NAMES) for _ in range(n)], "目标节点": [r.choice(SANKEY_NAMES) for _ in range(n)],
                "值": [self.number() if r.random() < 0.9 else self.cell() for _ in range(n)]}
        if r.random() < 0.4:
            cols["同比"] = [r.choice(["1%", None, "\ud800", 0.5]) for _ in range(n)]
        if r.random() < 0.3:
            cols["color"] = [r.choice(["pink", None, "x\udcff"]) for _ in range(n)]
        return pd.DataFrame(cols)

    def pxargs(self):
        """The keyword table of a plotly express chart: column names and options, any of them odd."""
        r = self.r
        out = {k: r.choice([self.column(), self.column(), self.cell(), [self.column(), self.column()]])
               for k in ("x", "y", "color", "size", "names", "values", "path", "title") if r.random() < 0.5}
        if r.random() < 0.1:
            out[r.choice(["\ud800", "nbins", "log_x"])] = self.cell()
        return out if r.random() < 0.95 else self.cell()

    def drandom(self):
        """A seeded byte source of the key derivation, with a seed of any kind."""
        from vantorpy.toolcells import DeterministicRandom
        return DeterministicRandom(self.r.choice([b"x", b"", b"s" * 32, "x", None, 5, self.cell()]))

    def value(self, shape):
        r = self.r
        if r.random() < 0.08:
            shape = "any"
        if shape == "any":
            shape = r.choice(["cell", "text", "int", "range", "table"])
        if shape == "int":
            return r.choice([0, 1, 2, 3, -1, 5, 12, 1000, 2**40, 2**63 - 1, 2**64, -(2**64), True, 1.5, None, "2"])
        return getattr(self, shape)()


_KEPT_POOL = []


def kept_pool():
    """A few sealed ranges of host cells, made once (from their own seed, so that a call
    replayed alone is given the same ones)."""
    if not _KEPT_POOL:
        import numpy as np
        import xloil
        from vantorhost.run_args import sealed
        r = random.Random("kept-pool")
        for n, w in [(0, 1), (1, 1), (3, 1), (8, 2), (30, 1), (200, 1), (1000, 3), (5, 1)]:
            cells = np.empty((n, w), dtype=object)
            for i in range(n):
                for j in range(w):
                    cells[i, j] = r.choice([
                        None, "", "甲", "北京", " ", "abc" * 30, 0.0, 1.0, -2.5, 45000.0, math.nan, math.inf, 1e16,
                        3, 2**70, True, False, dt.date(2024, 2, 29), dt.datetime(2024, 3, 20, 10, 30),
                        dt.time(12, 0), xloil.CellError.Div0, xloil.CellError.NA])
            _KEPT_POOL.append(sealed(cells))
    return _KEPT_POOL


def make_call(module, seed, i):
    """The function, positional and keyword arguments of call number i."""
    r = random.Random(f"{module}:{seed}:{i}")
    g = Gen(r)
    name = r.choice(sorted(FUNCTIONS[module]))
    shapes = FUNCTIONS[module][name]
    n = len(shapes)
    k = r.random()
    if k < 0.03:
        n = r.randint(0, len(shapes) + 2)
    elif k < 0.5:
        n = r.randint(1, len(shapes)) if shapes else 0
    args = [g.value(s) for s in (shapes + ["any"] * 3)[:n]]
    # a text made after a range meddles with that range (its rows and its header row)
    for m in g.mutators:
        if not m.holders:
            m.holders.extend(x for a in args if isinstance(a, list) for x in [a] + [y for y in a[:2] if isinstance(y, list)])
    kwargs = {}
    if r.random() < 0.02:
        kwargs[r.choice(["\ud800", "x", "text", "名"])] = g.cell()
    return name, args, kwargs


def leak(exc):
    if isinstance(exc, (SystemError, UnicodeError)):
        return True
    try:
        text = str(exc)
    except Exception:
        return True
    return any(t in text for t in LEAKS)


def child(module, seed, seconds, progress_path, replay=None):
    import importlib
    import time

    for p in (os.path.join(ROOT, "standins"), ROOT):
        sys.path.insert(0, p)
    os.environ.setdefault("APPDATA", tempfile.mkdtemp(prefix="fuzz-appdata-"))  # the updater's per-user folder
    mod = importlib.import_module("vantorpy." + module)
    if module in SETUP:
        SETUP[module](mod, tempfile.mkdtemp(prefix=f"fuzz-{module}-"))
    sys.setrecursionlimit(10000)
    if module in ("candlecells", "plotcells"):  # pages land in the current folder and open a browser
        import threading
        import urllib.request
        import webbrowser
        os.chdir(tempfile.mkdtemp(prefix="fuzz-pages-"))

        class Fetcher(webbrowser.BaseBrowser):
            """No browser window: a page served once from this machine (plotly's
            one-shot server, which waits for its reader) is fetched as a browser would."""
            def open(self, url, new=0, autoraise=True):
                if url.startswith(("http://127.0.0.1", "http://localhost")):
                    threading.Thread(target=lambda: urllib.request.urlopen(url, timeout=10).read(),
                                     daemon=True).start()
                return True

        webbrowser.get = lambda using=None: Fetcher("fuzz")
        webbrowser.open = webbrowser.get().open
    # the functions print their own error reports: keep them out of the way
    devnull = os.open(os.devnull, os.O_WRONLY)
    fd = os.open(progress_path, os.O_WRONLY | os.O_CREAT) if progress_path else None
    stop = time.monotonic() + seconds
    i = replay if replay is not None else 0
    while True:
        if replay is None and time.monotonic() > stop:
            break
        name, args, kwargs = make_call(module, seed, i)
        if module in EACH_CALL:
            EACH_CALL[module](mod, random.Random(f"{module}:{seed}:{i}:settings"))
        if fd is not None:
            os.pwrite(fd, b"%-20d" % i, 0)
        if replay is not None:
            try:
                print(f"{module}.{name}(*{args!r:.2000}, **{kwargs!r})", file=sys.stderr)
            except Exception:  # noqa: BLE001 - a value without a text
                print(f"{module}.{name}({len(args)} arguments, keywords {list(kwargs)!a})", file=sys.stderr)
        saved = os.dup(1)
        os.dup2(devnull, 1)
        try:
            fn = mod
            for part in name.split("."):  # a function of a class: "Class.function"
                fn = getattr(fn, part)
            result = fn(*args, **kwargs)
            if name in FIRST_STEP.get(module, ()) and hasattr(result, "__anext__"):
                _first_step(result)
            if name in ALL_STEPS.get(module, ()) and hasattr(result, "__anext__"):
                _all_steps(result)
        except Exception as e:  # noqa: BLE001 - any answer is fine, a leak is not
            if leak(e):
                os.dup2(saved, 1)
                print(f"LEAK call {i}: {module}.{name}: {type(e).__name__}: {e!r:.500}")
                return 3
        finally:
            sys.stdout.flush()
            os.dup2(saved, 1)
            os.close(saved)
        if replay is not None:
            return 0
        i += 1
    print(f"{i} calls")
    return 0


@pytest.mark.parametrize("module", sorted(FUNCTIONS))
def test_random_calls_neither_crash_nor_leak(module, tmp_path):
    seconds = float(os.environ.get("VANTOR_FUZZ_SECONDS", "3"))
    seed = int(os.environ.get("VANTOR_FUZZ_SEED", "1"))
    with tempfile.NamedTemporaryFile(prefix="fuzz-progress-") as progress:
        # the child's folders (pages, settings) go to the test's own folder, removed with it
        proc = subprocess.run([sys.executable, os.path.abspath(__file__), module, str(seed), str(seconds),
                               "--progress", progress.name],
                              capture_output=True, text=True, timeout=seconds * 4 + 120, cwd=ROOT,
                              env=dict(os.environ, TMPDIR=str(tmp_path)))
        last = open(progress.name).read().strip()
    if proc.returncode != 0:
        pytest.fail(f"{module} (seed {seed}) exited with {proc.returncode} at call {last}; replay with\n"
                    f"  python3 tests/fuzz/test_fuzz.py {module} {seed} 0 --replay {last}\n"
                    f"{proc.stdout[-3000:]}\n{proc.stderr[-3000:]}")


# ---------------------------------------------------------------------------------------------
# regexExtract matches the patterns users type without the regular-expression engine: random
# patterns of that grammar (and now and then a piece beyond it) over random texts must give
# the engine's own answers, errors included.

REGEX_TEXT_CHARS = list("ab_AZ19-. ,x批规格件甲") + [
    "\n", "\t", "\r", "\x1c", "\u3000", "\u00a0", "\u200b",  # breaks and spaces, some only the engine's
    "０", "９", "٣", "²", "½", "Ⅻ", "〇",  # full-width and other digits; numbers that are no digits
    "é", "ǅ", "\u0301", "‿", "ß", "🙂", "\U0001d7d8"]  # a combining mark, a connector, wide characters
REGEX_LITERALS = ["a", "b", "x", "1", "9", "批", "规", "件", "-", " ", "０", "é", "🙂", r"\.", r"\-", r"\n",
                  r"\t", r"\?", r"\(", r"\\", ",", r"\x41", r"\x2d", r"\u6279", r"\U0001F642", r"\x4", r"\u12",
                  r"\U00110000"]
REGEX_CLASSES = [r"\d", r"\w", r"\s", r"\D", r"\W", r"\S", "."]
REGEX_SET_ITEMS = ["a", "b", "x", "0-9", "０-９", "a-z", "批", r"\d", r"\w", r"\s", r"\S", "-", r"\]", r"\\", ".", "_",
                   "一-龥", "^", r"\u4e00-\u9fa5", r"\x30-\x39", r"\x2d", r"a-\x7a"]
REGEX_COUNTS = ["", "", "", "*", "+", "?", "{2}", "{1,}", "{0,2}", "{,3}", "{2,3}", "*?", "+?", "??", "{1,2}?"]
REGEX_BEYOND = [r"\b", "(?=a)", "(?!b)", "(?<=a)", r"\1", "(?i)", "a++", "(?:a|b)+", "(a|b)", "a{2,1}", "[b-a]",
                "(?P<g>a)(?P=g)", "(?P<1>a)", "*", "(", ")", "[", r"\Z", "^", "$"]


def random_pattern(r):
    def atom():
        k = r.random()
        if k < 0.4:
            return r.choice(REGEX_LITERALS)
        if k < 0.7:
            return r.choice(REGEX_CLASSES)
        items = "".join(r.choice(REGEX_SET_ITEMS) for _ in range(r.randint(1, 3)))
        return "[" + ("^" if r.random() < 0.3 else "") + items + "]"

    def piece():
        return atom() + r.choice(REGEX_COUNTS)

    def one_char_alternatives():
        # alternatives of one character each, which both matchers read as one set of them; with
        # a count only when no "." or negated set is among them (those stay alternatives, and a
        # count over overlapping alternatives backtracks for ages in either matcher)
        counted = r.random() < 0.5
        atoms = []
        while len(atoms) < 2 or (len(atoms) < 4 and r.random() < 0.5):
            a = atom()
            if not (counted and (a == "." or a.startswith("[^"))):
                atoms.append(a)
        return r.choice(["(?:{})", "({})"]).format("|".join(atoms)) + (r.choice(REGEX_COUNTS) if counted else "")

    def part(depth):
        k = r.random()
        if k < 0.7 or depth > 2:
            return piece()
        if k < 0.75:
            return r.choice(["^", r"\A", "$", r"\Z"])  # an anchor anywhere
        if k < 0.8:
            return one_char_alternatives()
        if r.random() < 0.3:
            # a group with a count of its own: of characters without counts, or of alternatives that
            # never take the same character (counts inside, or alternatives that overlap, backtrack
            # for ages in either matcher)
            if r.random() < 0.5:
                body = "".join(atom() for _ in range(r.randint(1, 2)))
                return r.choice(["(?:{})", "({})"]).format(body) + r.choice(REGEX_COUNTS)
            body = "|".join(r.sample(["a", "b", "批", "1", r"\-", r"\n", "[xX]", "[０-９]"], r.randint(1, 3)))
            return r.choice(["(?:{})", "({})", "(?:(?:{})|(y))"]).format(body) + r.choice(REGEX_COUNTS)
        body = alternatives(depth + 1)
        return r.choice(["({})", "(?:{})", "(?P<n%d>{})" % r.randrange(1000)]).format(body)

    def row(depth):
        body = "".join(part(depth) for _ in range(r.randint(1, 4)))
        if r.random() < 0.15:
            body = r.choice(["^", r"\A"]) + body
        if r.random() < 0.15:
            body += r.choice(["$", r"\Z"])
        return body

    def alternatives(depth):
        return "|".join(row(depth) for _ in range(1 if r.random() < 0.6 else r.randint(2, 3)))

    pattern = alternatives(0)
    if r.random() < 0.1:  # beyond the grammar: the engine answers
        at = r.randint(0, len(pattern))
        pattern = pattern[:at] + r.choice(REGEX_BEYOND) + pattern[at:]
    return pattern


# A group of alternatives and a tail that runs over the rest of a long text: the shapes whose
# tries the native matchers cut short (only where the next character can be taken, only from
# places with every literal a match needs after them).
REGEX_LONG_ALTERNATIVES = ["a", "b", "批", "省", "市", "1", "ab", "省份", r"\d", "[xX]", "٣", r"\w", "."]
REGEX_LONG_TAILS = [".+", ".*", ".+?", ".*?", r"\d+", r"\w*?", "[^x]+", r"\D{2,}", r"\S+?", "[ab省]+"]
REGEX_LONG_ENDS = ["x", "区", "٣", "b", r"\d", "(?:x|区)", "(?:b|[0-9])", "$", r"\Z", ""]
REGEX_LONG_CHARS = list("ab省市区份x1٣ \n") + ["🙂"]


def long_case(r):
    alternatives = "|".join(r.sample(REGEX_LONG_ALTERNATIVES, r.randint(2, 3)))
    group = r.choice(["(?:{})", "({})", "(?P<p>{})", "[ab]"]).format(alternatives)
    tail, end = r.choice(REGEX_LONG_TAILS), r.choice(REGEX_LONG_ENDS)
    pattern = r.choice(["", "", "^", r"\A"]) + group + r.choice(["({}{})", "({}){}", "{}{}"]).format(tail, end)
    alphabet = r.sample(REGEX_LONG_CHARS, r.randint(3, len(REGEX_LONG_CHARS)))
    return pattern, "".join(r.choice(alphabet) for _ in range(r.randint(100, 1500)))


# Patterns whose shortest match is near the length of the text, or longer: counts before a
# counted tail, after a group of alternatives of several widths (no try where fewer characters
# are left than the rest of the pattern takes); and lazy counts whose run is short in a long
# text (the next piece looked for only inside the run).
REGEX_LEAST_HEADS = ["", "(?:a|.)", "(?:ab|.)", "(a|bc)", r"(?:\d|xy)", "[ab]", "."]
REGEX_LEAST_COUNTS = [".*", ".+", "(.*)", "(.+)", ".*?", "(.+?)", r"\d*", "x*?", "a?", r"(?:ab)*", r"(\d|a)+"]
REGEX_LEAST_TAILS = [r"\.{%d,}", "x.{%d}", "(?:ab){%d}", r"\d{%d}", "a{%d,}", ".{%d}$", r"(?:x|\.){%d}", "(.){%d}"]
REGEX_LAZY = [(r"-*?\s(?:a|b)", "2-- a"), (r"a+?\d(?:x|y)", "a1xy"), (r"(?:a|b)x*?(?:y|z)", "abxyz"),
              (r"\d{2,}?[ab]", "12ab-"), (r"(.+?)\s", "ab \n"), (r"[省市].*?区", "省市区x\n")]


def least_case(r):
    if r.random() < 0.3:
        pattern, alphabet = r.choice(REGEX_LAZY)
        weights = [1] * len(alphabet)
        weights[-1] = weights[-2] = 0.05  # the characters that end a match now and then
        text = "".join(r.choices(alphabet, weights, k=r.randint(200, 1500)))
        return pattern, text
    m = r.randint(1, 30)
    counts = "".join(r.choice(REGEX_LEAST_COUNTS) for _ in range(r.randint(1, 3)))
    pattern = r.choice(REGEX_LEAST_HEADS) + counts + r.choice(REGEX_LEAST_TAILS) % m
    alphabet = r.sample(list(".xab1\n"), r.randint(1, 4))
    return pattern, "".join(r.choice(alphabet) for _ in range(r.randint(max(1, m - 6), 2 * m + 4)))


# A character or set that every match needs, after counts that make a try cost far more than a
# look through the text: counted groups of several widths counted again, several counts that
# give characters back, lazy counts. The texts mostly lack what is needed (no try at all then),
# or hold it once here or there; beside the needed tails stand tails that look alike but are
# not needed (a rule that takes them as needed drops matches).
REGEX_NEEDY_ATOMS = ["a", "中", r"\w", ".", "[a中]", "x"]
REGEX_NEEDY_NESTED = ["({0}+)+", "(?:{0}+{0}?)+", "({0}*{0})+", "(?:{0}{0}|{0})+", "({0}+{0}+)+", "(?:{0}+b?)+",
                      "(?:(?:{0}+)+)"]
REGEX_NEEDY_FLAT = ["{0}*?", "{0}+?", "(?:{0}x)*?", "{0}{{2,}}?", "{0}.*.*", "{0}*{0}*{0}*", ".*{0}.*",
                    "(.+?)", "(?:{0}|b)+?"]
REGEX_NEEDY_TAILS = ["b", "国", ",", "[,;]", "(?:,|;)", r"\d", "[0-9]", "(?:b|c)", "(b)", "(?:b)+", "b{2}",
                     "(?:xb)+", "[^a中x]"]
REGEX_DECOY_TAILS = ["b?", "b*", "[,;]*", "(?:b|c)?", "(?:xb)*y", "(?:b{0,2})c?$", r"\d*?", "(?:,|;){0,3}"]
REGEX_NEEDY_CHARS = ["b", "国", ",", ";", "1", "c", "y"]


def needy_case(r):
    atom = r.choice(REGEX_NEEDY_ATOMS)
    nested = r.random() < 0.5
    head = r.choice(REGEX_NEEDY_NESTED if nested else REGEX_NEEDY_FLAT).format(atom)
    tail = r.choice(REGEX_NEEDY_TAILS if r.random() < 0.75 else REGEX_DECOY_TAILS)
    pattern = r.choice(["", "", "x", "^", "(?:a|x)"]) + head + tail
    # nested counts split a run in ever more ways in either matcher when a needed character
    # stands after the run: such texts stay short
    length = r.randint(1, 12) if nested else r.randint(1, 300 if "?" in head else 60)
    filler = [c for c in "a中x" if atom in (".", r"\w") or c in atom] or ["a"]
    chars = [r.choice(filler) for _ in range(length)]
    where = r.random()
    if where < 0.5:
        pass  # nothing that is needed
    elif where < 0.7:
        chars[0] = r.choice(REGEX_NEEDY_CHARS)
    elif where < 0.9:
        chars[-1] = r.choice(REGEX_NEEDY_CHARS)
    else:
        chars[r.randrange(length)] = r.choice(REGEX_NEEDY_CHARS)
    return pattern, "".join(chars)


# Alternatives that begin with the same characters (taken before them, as the engine reads
# them), a counted group whose rounds take one width each ahead of a tail (a failed try rules
# out the places where its rounds end; far counts, with a bound too, keep the places where the
# rest failed after them), and a character fewer can be, behind the first ones.
REGEX_LEADS = [r"\w\w", "a", "中.", r"[ab]\d", r"\w"]
REGEX_LEAD_TAILS = ["国", "b", r"\d", "x?", "(c)", "", "[,;]", "b|c", "(?:b|c)d"]
REGEX_ROUNDS = ["(?:ab|cd)", "(ab|cd)", r"(?:a.|b\d)", "(?:a|b)(?:c|d)", r"(?:(a)\d|b(c))", "(?:ab)", r"(\w中)"]
REGEX_ROUND_COUNTS = ["+", "*", "{2,}", "+?", "{1,}?", "{1,40}", "{2,30}?", "{1,300}", "{3,}?"]
REGEX_ROUND_TAILS = [r"\d", "x", "$", "(?:ab)?", ".", "a", "(?:c|x)"]


def lead_case(r):
    if r.random() < 0.5:
        lead = r.choice(REGEX_LEADS)
        branches = [lead + t for t in r.sample(REGEX_LEAD_TAILS, r.randint(2, 4))]
        pattern = r.choice(["(?:{})", "({})", "{}"]).format("|".join(branches)) + r.choice(["", "", r"\d", "+"])
        alphabet = list("ab1中国x,c d")
    else:
        rounds = r.choice(REGEX_ROUNDS) + r.choice(REGEX_ROUND_COUNTS)
        pattern = r.choice([rounds, rounds, "(" + rounds + ")", "x" + rounds]) + r.choice(REGEX_ROUND_TAILS)
        alphabet = list("abcd") * 6 + list("1x中 ")
    return pattern, "".join(r.choice(alphabet) for _ in range(r.randint(1, 400)))


# Alternatives written alike, or of one character each and overlapping, inside counted groups:
# the engine tries every way of every round (a time that doubles at every round), the native
# matcher reads them as one alternative or one set. Compared with the engine on the pattern
# written so, which it answers at once; and alternatives that look alike but are not (another
# count, a group, another order), on texts short enough for the engine, with the pattern itself.
REGEX_TWIN_SINGLES = ["a", "a", "b", "1", "中", "[ab]", r"\d", "[a中]", r"\w", ".", r"\s"]
# (an alternative, as the engine reads it, a text a round of it takes)
REGEX_TWIN_ROWS = [("ab", "ab", "ab"), ("a1", "a1", "a1"), (r"\d中", r"\d中", "1中"), ("a.", "a.", "ab"),
                   ("(a)b", None, "a"), ("b(?:a|a)", "ba", "ba")]
# alternatives that overlap, and the same without the overlap (the engine answers that at once),
# with a text a round of it takes
REGEX_OVERLAPS = [("a.|.b", "a.|[^a\\n]b", "ab"), ("(a)|(a)", "(a)|(z)", "a"), ("a|(a)", "a|(z)", "a"),
                  ("[ab]1|a1", "[ab]1", "a1"), ("ab|.b", "ab|[^a\\n]b", "ab"), ("(a.|.b)x|y", "(a.|[^a\\n]b)x|y", "abx"),
                  ("(a)|(a)|b", "(a)|(z)|b", "ab"), ("中.|.国", "中.|[^中\\n]国", "中国"), ("(中.|.国)", "(中.|[^中\\n]国)", "中国"),
                  ("|".join(["(a)"] * 16), "(a)" + "|(z)" * 15, "a"), ("|".join(["(a)"] * 8), "(a)" + "|(z)" * 7, "a")]
# alternatives of other widths that overlap, one character each first: counted without a bound,
# the same as the set of their characters (every round of the set's count is a way of theirs, and
# they are tried first)
REGEX_WIDE_OVERLAPS = [("a|b|ab", "[ab]", "ab"), ("a|b|[ab]b", "[ab]", "ab"), ("[ab]|ab|ba", "[ab]", "ab"),
                       ("|".join("a" * w for w in range(1, 17)), "a", "a"), ("|".join("a" * w for w in range(1, 9)), "a", "a")]
REGEX_WIDE_COUNTS = ["+", "*", "{2,}", "+?", "*?"]
REGEX_NEAR_TWINS = ["a", "a", "a+", "a?b", "a{2}", "ab", "(a)", "[ab]", "a*?b", "(?:a|b)", "a|b", "b"]
REGEX_TWIN_COUNTS = ["+", "*", "{2,}", "+?", "*?", "{1,3}", "{3}", "{1,40000}", "{2,900}?"]
REGEX_TWIN_TAILS = ["b", "国", "x", r"\d", "(?:b|x)", "(b)"]
REGEX_TWIN_FREE_TAILS = ["$", "", "c?"]  # after a count that takes a round at least


def twin_case(r):
    """(pattern, text, the pattern as the engine reads it at once). The pattern never matches the
    empty text (such a pattern is the engine's, which would try every way)."""
    count = r.choice(REGEX_TWIN_COUNTS)
    tail = r.choice(REGEX_TWIN_TAILS + ([] if count.startswith("*") else REGEX_TWIN_FREE_TAILS))
    group = r.choice(["(?:{})", "({})"])
    k = r.random()
    if k < 0.45:
        # single characters, some alike, some overlapping: one set (".": every character then,
        # none of the others being a line break)
        atoms = [r.choice(REGEX_TWIN_SINGLES) for _ in range(r.randint(2, 4))]
        if "." in atoms:
            atoms = [a for a in atoms if a != r"\s"] + ["a"]
        written = "." if "." in atoms else "[" + "".join(a[1:-1] if a.startswith("[") else a for a in atoms) + "]"
        body, written_body = "|".join(atoms), written
        alphabet = list("aab1中 \n国x")
        rounds, long_runs = alphabet, True
    elif k < 0.55:
        # alternatives that overlap: a round may take one text in two ways
        if r.random() < 0.3:
            body, written_body, round_text = r.choice(REGEX_WIDE_OVERLAPS)
            count = r.choice(REGEX_WIDE_COUNTS)
            tail = r.choice(REGEX_TWIN_TAILS + ([] if count.startswith("*") else REGEX_TWIN_FREE_TAILS))
        else:
            body, written_body, round_text = r.choice(REGEX_OVERLAPS)
        alphabet = list("aab1bx\n中国")
        rounds, long_runs = [round_text, "x", "中国"], True
    elif k < 0.8:
        # an alternative written twice (or thrice), maybe beside another that begins otherwise
        twin, written, round_text = r.choice(REGEX_TWIN_ROWS)
        if written is None:  # a group inside: the two are different groups
            twin, written = "a", "a"
        branches = [twin] * r.randint(2, 3)
        other = r.choice(["", "", "中国", "x"])
        if other:
            branches.insert(r.randrange(len(branches) + 1), other)
        body = "|".join(branches)
        written_body = "|".join(dict.fromkeys([written if b == twin else b for b in branches]))
        alphabet = list("aab1中国x ")
        rounds = [round_text, "x", "中国"]
        long_runs = True
    else:
        # alike in look only: the engine on the pattern itself, on a short text
        body = "|".join(r.choice(REGEX_NEAR_TWINS) for _ in range(r.randint(2, 3)))
        pattern = group.format(body) + r.choice(REGEX_TWIN_COUNTS) + tail
        return pattern, "".join(r.choice("aab1 x") for _ in range(r.randint(1, 10))), pattern
    lead = r.choice(["", "", "x", "^"])
    pattern = lead + group.format(body) + count + tail
    reference = lead + group.format(written_body) + count + tail
    if long_runs and r.random() < 0.4:
        # counted over long runs of rounds that a try fails at the end of: matched round after
        # round, at any depth (rounds taken one way each, or in a few ways, each found first)
        runs = [r.choice(rounds) * r.randint(100, 800) for _ in range(r.randint(1, 3))]
        text = "".join(run + "".join(r.choice(alphabet) for _ in range(r.randint(0, 3))) for run in runs)
    else:
        # short texts of the characters at random
        text = "".join(r.choice(alphabet) for _ in range(r.randint(1, 150)))
    return pattern, text, reference


# Counted groups of many overlapping ways over long texts of runs of rounds that the first way of
# each round takes on to the closing character, or, where a run ends in "ax", all but the last round,
# whose later way "a." takes it: one pass answers, the engine's too, on the pattern itself.
# (alternatives, whether a way "a." is among them)
REGEX_MANY_WAYS = [("a|b|ab|ba|aa|bb|[ab]b|a[ab]|.b|a.", True), ("(a)|b|(a)b|(.)b", False),
                   ("a|ab|(a)b|a(b)|.", False), ("(a|b)|(ab)|ba|(a.)", True)]
REGEX_MANY_WAYS_COUNTS = ["+", "+?", "*", "{2,}", "{1,40000}", "{2,}?"]


def many_ways_case(r):
    body, takes_ax = r.choice(REGEX_MANY_WAYS)
    pattern = r.choice(["(?:{})", "({})"]).format(body) + r.choice(REGEX_MANY_WAYS_COUNTS) + r.choice(["c", "(c)", "c|x"])
    runs, size = [], r.randint(50, 3000)
    while sum(map(len, runs)) < size:
        run = "".join(r.choice("ab") for _ in range(r.randint(2, 300)))
        if takes_ax and r.random() < 0.3:
            run += "ax"
        runs.append(run + r.choice(["c", "cc"]))
    return pattern, "".join(runs), pattern


# Counted groups of overlapping ways with a near bound or a least (what failed after so many rounds
# is kept by the count), over texts of runs of the rounds' character that a try fails at the end
# of: compared with the engine on the pattern written as one count of the character (the rounds of
# widths 1 to `widest`, between m and n of them, take m to n × widest characters; the engine's own
# time grows exponentially with the run), or, with groups inside the rounds, on short texts with the
# pattern itself. (alternatives, the character, the widest; 0: a count of the character without a
# bound inside the rounds, m to n of which take at least m characters)
REGEX_NEAR_WAYS = [("a|aa", "a", 2), ("aa|a", "a", 2), ("a|aa|aaa", "a", 3), (r"\d|\d\d", r"\d", 2), ("中|中中", "中", 2),
                   ("a+", "a", 0), ("a+?", "a", 0), (r"\d+", r"\d", 0), ("中+", "中", 0)]
REGEX_NEAR_GROUPED = ["(a|aa)", "(?:(a)|(aa))", "((a)|(ab))", "(?:a+)", "(a|ab|b)", "(?:(a)|b|(ab))", "(a+)", "(a+?)",
                      "(?:[ab]+x?)", "(?:1+,?)", "((a)+b?)", "((?:a+)+)", "(?:(a+?)+,?)"]
REGEX_NEAR_TAILS = ["b", "(b)", "$", r"\Z", "b|x"]


def near_case(r):
    """(pattern, text, the pattern as the engine reads it at once)."""
    tail = r.choice(REGEX_NEAR_TAILS)
    # a pattern that may match the empty text is the engine's, which would try every way
    least = r.randint(0 if tail.startswith(("b", "(")) else 1, 5) if r.random() < 0.5 else r.randint(1, 2)
    most = least + r.randint(0, 20)
    count = "{%d,%d}" % (least, max(most, 1)) + ("?" if r.random() < 0.3 else "")
    if r.random() < 0.3:
        body = r.choice(REGEX_NEAR_GROUPED)
        pattern = r.choice(["", "x?"]) + body + count + tail
        return pattern, "".join(r.choice("aaab1x,") for _ in range(r.randint(1, 12))), pattern
    body, char, widest = r.choice(REGEX_NEAR_WAYS)
    lead, group = r.choice(["", "", "x", "^"]), r.choice(["(?:{})", "(?:{})", "((?:{}))"])
    pattern = lead + group.format("(?:" + body + ")" + count) + tail
    if widest:
        reference = lead + group.format(char + count.replace(",%d}" % max(most, 1), ",%d}" % (max(most, 1) * widest))) + tail
    else:
        reference = lead + group.format(char + count.replace(",%d}" % max(most, 1), ",}")) + tail
    filler = {"a": "a", r"\d": "1", "中": "中"}[char]
    runs = [filler * r.randint(1, 400) + "".join(r.choice("bx\n中a") for _ in range(r.randint(0, 3)))
            for _ in range(r.randint(1, 3))]
    return pattern, "".join(runs), reference


# A group of one character or class with a count, counted again (from 0 too, greedy and lazy),
# beside one alternative of another width: the ends of its rounds in the engine's order, which
# one count of the character does not always give (rounds of two or more never take one
# character; a lazy count of greedy rounds tries none first, then the longest), and a lazy count
# of one width, whose tries end at the end of the text. Short texts: the engine tries every way.
REGEX_NESTED_ATOMS = ["x", "中", r"\s", r"\d", "[xy]", ".", r"\w"]
REGEX_NESTED_INNER = ["+", "+?", "{2,}", "{2,}?", "{2}", "{2}?", "{3}?", "{2,2}?", "{1,3}", "{1,3}?", "*", "*?", "?"]
REGEX_NESTED_OUTER = ["*", "*?", "{0,}", "{0,}?", "+", "+?", "{2,}", "{0,3}", "{2,5}", "{2,5}?", "?", "??"]
REGEX_NESTED_GROUPS = ["(?:{})", "(?:{})", "({})", "(?:c|{})"]
REGEX_NESTED_TAILS = ["x", "y", "中", r"\d", "", "$", "b", "(x)"]
REGEX_NESTED_CHARS = {"x": "x", "中": "中", r"\s": " \n", r"\d": "12", "[xy]": "xy", ".": "x中", r"\w": "x1中"}


def nested_case(r):
    atom = r.choice(REGEX_NESTED_ATOMS)
    if r.random() < 0.5:  # rounds without a bound in a count from 0
        inner, outer = r.choice(["+", "{2,}", "+?", "{3,}"]), r.choice(["*", "*?", "{0,}", "{0,}?"])
    else:
        inner, outer = r.choice(REGEX_NESTED_INNER), r.choice(REGEX_NESTED_OUTER)
    group = r.choice(REGEX_NESTED_GROUPS).format(atom + inner)
    pattern = r.choice(["", "", "^", "a"]) + group + outer + r.choice(REGEX_NESTED_TAILS)
    alphabet = REGEX_NESTED_CHARS[atom] * 4 + "xyb中1 ac"
    return pattern, "".join(r.choice(alphabet) for _ in range(r.randint(0, 12)))


# Counts inside counts that the engine would try for ever over a long text that lacks a character
# every match takes (the rounds may take nothing, or the inner count is lazy): no function of the
# three finds a match there, and they answer at once (the engine is asked about short texts only).
REGEX_ENDLESS_INNER = ["(?:x+?)+", "(?:x{2,}?)+", "(x+?)+", "(?:x+?)*", "(?:x*?)+", "(?:x{2}?)+", "(?:x+)*?", "x*"]
REGEX_ENDLESS_OUTER = ["{1,9}", "{1,3}", "+", "{2,}?", "*"]
REGEX_ENDLESS_TAILS = ["y", "[yz]", r"\d", "y$", "(y)"]


def endless_case(r):
    inner = r.choice(REGEX_ENDLESS_INNER)
    pattern = r.choice(["({})", "(?:{})"]).format(inner) + r.choice(REGEX_ENDLESS_OUTER) + r.choice(REGEX_ENDLESS_TAILS)
    return pattern, "x" * r.randint(300, 2000) + r.choice(["", "a", "\n"])


def engine_extract(text, pattern, sep):
    import re
    pieces = []
    for m in re.findall(pattern, text):
        pieces.extend(m if isinstance(m, tuple) else [m])
    return sep.join(pieces)


# A long search looks for signals now and then, whose handlers may run any code: a handler
# that fills the pattern cache (dropping the entries in it, the one being matched too) must
# leave the answer as it is, and one that raises ends the call with its error. Patterns whose
# rounds take a long run in two ways, with a least of many rounds, searched for milliseconds
# (too long for the engine to answer: the answer without a signal is the reference).
REGEX_TWO_WAYS = [("a", "aa"), ("批", "批批"), (r"\d", r"\d\d"), ("a", "ab")]


def stop_case(r):
    one, two = r.choice(REGEX_TWO_WAYS)
    pattern = f"(?:{one}|{two}){{{r.randint(20, 400)},}}" + r.choice(["b", "件", "$", "c?b"])
    letter = {"a": "a", "批": "批", r"\d": "7"}[one]
    return pattern, letter * r.randint(200, 2500) + r.choice(["cb", "b", "件", "", "x"])


class _Stopped(BaseException):
    pass


def _filling(signum, frame):  # a handler that fills the pattern cache
    from vantorpy import textcells as tc
    for k in range(300):
        tc.regexExtract("k1", f"{k}-?" + r"\d", ",")


def _stopping(signum, frame):
    raise _Stopped


def signalled_extract(text, pattern, sep, handler, after):
    """regexExtract(text, pattern, sep) with `handler` run by an alarm `after` seconds on (inside
    the search, when it lasts that long): ("value", its answer), ("error", its kind) or None
    when the handler stopped it (also as the call ends)."""
    import signal
    from vantorpy import textcells as tc

    def call():
        try:
            return "value", tc.regexExtract(text, pattern[:1] + pattern[1:], sep)
        except Exception as e:  # noqa: BLE001 - the error's kind is the answer
            return "error", type(e).__name__
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)

    signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, after)  # (it may go off before the call begins)
        return call()
    except _Stopped:
        return None


def regex_child(seed, seconds):
    import signal
    import time
    import warnings

    warnings.simplefilter("ignore", FutureWarning)  # the engine's notes on sets such as "[a--]"
    sys.path[:0] = [os.path.join(ROOT, "standins"), ROOT]
    from vantorpy import textcells as tc
    stop = time.monotonic() + seconds
    i = 0
    while time.monotonic() < stop or i < 2000:
        r = random.Random(f"regex:{seed}:{i}")
        if i % 8 == 7:
            pattern, text = long_case(r)
        elif i % 8 == 3:
            pattern, text = least_case(r)
        elif i % 8 == 1:
            pattern, text = needy_case(r)
        elif i % 8 == 5:
            pattern, text = lead_case(r)
        elif i % 16 == 6:
            pattern, text, reference = twin_case(r)
        elif i % 16 == 14:
            pattern, text, reference = many_ways_case(r)
        elif i % 16 == 10:
            pattern, text, reference = near_case(r)
        elif i % 16 in (0, 2):
            pattern, text = nested_case(r)
        elif i % 64 == 4:
            pattern, text = endless_case(r)
        else:
            pattern = random_pattern(r)
            text = "".join(r.choice(REGEX_TEXT_CHARS) for _ in range(r.randint(1, 30)))
        pattern = pattern[:1] + pattern[1:]  # an object of its own, as the host gives every cell
        if i % 16 not in (6, 10, 14):
            reference = pattern
        sep = r.choice([",", "", "|", "；"])
        endless = i % 64 == 4  # (the engine would never answer: no match)
        answers = [answer_of(lambda: tc.regexExtract(text, pattern, sep)),
                   ("value", "") if endless else answer_of(lambda: engine_extract(text, reference, sep))]
        if answers[0] != answers[1]:
            print(f"call {i}: regexExtract({text!r}, {pattern!r}, {sep!r}) gives {answers[0]!r}, "
                  f"the engine {answers[1]!r}" + (f" (on {reference!r})" if reference != pattern else ""))
            return 3
        # the other functions of the pattern answer as the engine does (where it answers at once),
        # else as regexExtract does: a match or none, and no match leaves the text as it is
        engine = reference == pattern and not endless
        with_ = r.choice(["#", r"<\g<0>>", r"\1|", "-"] if engine else ["#", r"<\g<0>>"])
        others = [answer_of(lambda: (tc.regexMatch(text, pattern), tc.regexReplace(text, pattern, with_)))]
        if engine:
            import re
            others.append(answer_of(lambda: (re.search(pattern, text) is not None, re.sub(pattern, with_, text))))
        elif answers[0][0] == "value" and others[0][0] == "value":
            found = answers[0][1] != "" or others[0][1][0]  # (a match of empty groups joins to "")
            others.append(("value", (found, others[0][1][1] if found else text)))
        else:
            others.append(answers[0])
        if others[0] != others[1]:
            print(f"call {i}: regexMatch and regexReplace({text!r}, {pattern!r}, {with_!r}) give {others[0]!r}, "
                  f"the engine {others[1]!r}")
            return 3
        if i % 32 == 31:
            pattern, text = stop_case(r)
            want = signalled_extract(text, pattern, sep, signal.SIG_IGN, 0)
            for handler in (_filling, _stopping):
                got = signalled_extract(text, pattern, sep, handler, r.choice([0.0005, 0.002, 0.01]))
                if got != want and not (got is None and handler is _stopping):
                    print(f"call {i}: regexExtract({text!r}, {pattern!r}, {sep!r}) with the handler {handler.__name__} "
                          f"gives {got!r}, without a signal {want!r}")
                    return 3
        i += 1
    print(f"{i} patterns")
    return 0


def answer_of(call):
    """("value", what `call` gives) or ("error", the kind of error it raises)."""
    try:
        return "value", call()
    except Exception as e:  # noqa: BLE001 - the error's kind is the answer
        return "error", type(e).__name__


def run_property(flag, what):
    """Run the property child named by `flag` ("--regex", "--mask") for the fuzz test's time
    and seed; a case that breaks the property (or a crash) fails the test, naming `what`."""
    seconds = float(os.environ.get("VANTOR_FUZZ_SECONDS", "3"))
    seed = int(os.environ.get("VANTOR_FUZZ_SEED", "1"))
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), flag, str(seed), str(seconds)],
                          capture_output=True, text=True, timeout=seconds * 4 + 120, cwd=ROOT)
    if proc.returncode != 0:
        pytest.fail(f"{what} (seed {seed}) exited with {proc.returncode}\n{proc.stdout[-3000:]}\n"
                    f"{proc.stderr[-3000:]}")


def test_native_patterns_answer_as_the_engine():
    run_property("--regex", "regexExtract")


# ---------------------------------------------------------------------------------------------
# The mask over a service's words: a secret that stands as itself once the text's escapes are
# read (percent-encoded once or twice, a JSON text's escapes of any character, HTML references),
# in any case, broken over a line,
# or that lies inside a run of base64 (in either alphabet, wrapped as mail and MIME wrap it,
# its signs percent-encoded, glued to a prefix), is never left in any form.

MASK_SECRETS = ["sk-good-SECRET-1234567890abcdef", 'sk-SECRET+/1234"56\\78%90', "pa55SECRETmail", "Ab12Cd34",
                "pw12abcd", "sk-ab_12", "ab12", "hunter22", "中文密钥密钥", "sk_live.AbC+dEf/GhI-jKlM", "a1b2",
                "\\k%& \\%&y"]
MASK_BEFORE = ["", "=", "&", ":", "%20", "%3D", "%26", "%2F", "%2520", "%E4%B8%AD", "\\n", "\\t", "\\u0026",
               "\\x3d", '\\"', "(", "：", "\n", "+", "&#61;", "&amp;", "%253D", "&quot;"]
MASK_AFTER = ["", "&", ".", ")", "。", "%26", "%20", "%2C", "\\n", '\\"', "\\u003d", "\n", "&#38;", "&amp;",
              "%2526"]

MASK_NOISE = ["refused", "Error:", "服务的原话", "denied", "—", "(", ")", "…", "see", "%", "\\", "=", "5.7.8", "\n",
              "\\" * 3000, "%" * 3000, "&" * 3000, " " * 3000, "%25" * 500, "&amp;" * 500]


def _escaped_here_and_there(r, escape):
    """A form of a text with some of its characters escaped by `escape`."""
    return lambda t: "".join(escape(c) if r.random() < 0.4 else c for c in t)


def mask_case(r):
    """(text, secret): a service's words that hold a secret as itself, in some form."""
    import base64
    import json
    from urllib.parse import quote
    secret = r.choice(MASK_SECRETS)
    k = r.random()
    if k < 0.5:
        form = r.choice([str, str.upper, str.lower, lambda t: quote(t, safe=""), lambda t: json.dumps(t)[1:-1],
                         lambda t: "".join(quote(c, safe="") if r.random() < 0.5 else c for c in t),
                         lambda t: quote(quote(t, safe=""), safe=""),
                         _escaped_here_and_there(r, lambda c: r.choice([f"&#{ord(c)};", f"&#x{ord(c):X};",
                                                                        f"&amp;#{ord(c)};"])),
                         _escaped_here_and_there(r, lambda c: json.dumps(c, ensure_ascii=False)[1:-1]
                                                 if ord(c) >= 0x80 else f"\\u{ord(c):04x}")])
        cut = r.randint(1, len(secret) - 1) if r.random() < 0.2 else len(secret)  # broken over a line there
        shown = form(secret[:cut]) + (r.choice(["\n", "\r\n ", "\\n", " "]) + form(secret[cut:]) if secret[cut:] else "")
        said = r.choice(MASK_BEFORE) + shown + r.choice(MASK_AFTER)
    else:
        data = (r.choice(["user:", "\0me@x.org\0", "", "Authorization: Bearer ", "x" * r.randint(0, 90)]).encode() +
                r.randbytes(r.choice([0, 0, 1, 2, 5])) + secret.encode() + r.randbytes(r.choice([0, 1, 2, 7, 60])))
        b64 = base64.b64encode(data).decode()
        if r.random() < 0.3:
            b64 = b64.replace("+", "-").replace("/", "_")
        escaped = r.choice([str, str, lambda t: quote(t, safe=""), lambda t: t.replace("/", "\\/")])
        width = r.choice([0, 20, 64, 76]) or len(b64)
        line_end = r.choice(["\r\n", "\n", "\\n", "\\r\\n", "\n5.7.8 ", "\n535-5.7.8 ", "\r\n  "])
        b64 = line_end.join(escaped(b64[i:i + width]) for i in range(0, len(b64), width))
        said = (r.choice(["", "Basic ", "Basic%20", "token_", "/echo/", "auth=", "\\n", "AUTH PLAIN ", "a-"]) + b64 +
                r.choice(["", "&x=1", '"', "\r\n", "\n5.7.8 refused"]))
    words = [r.choice(MASK_NOISE) for _ in range(r.randint(0, 6))]
    words.insert(r.randint(0, len(words)), said)
    return " ".join(words), secret


def mask_child(seed, seconds):
    import time
    sys.path[:0] = [os.path.join(ROOT, "standins"), ROOT, os.path.join(ROOT, "tests")]
    from leaks import forms_in
    from vantorpy._convert import _masked_words
    stop = time.monotonic() + seconds
    i = 0
    while time.monotonic() < stop or i < 500:
        said, secret = mask_case(random.Random(f"mask:{seed}:{i}"))
        masked = _masked_words(said, [secret])
        left = forms_in(secret, masked)
        if left:
            print(f"case {i}: {secret!r} left {', '.join(left)} in {masked!r} (from {said!r})")
            return 3
        i += 1
    print(f"{i} texts")
    return 0


def test_a_secret_standing_as_itself_is_never_left():
    run_property("--mask", "the mask")


if __name__ == "__main__":
    argv = sys.argv[1:]
    if argv[:1] == ["--regex"]:
        sys.exit(regex_child(int(argv[1]), float(argv[2])))
    if argv[:1] == ["--mask"]:
        sys.exit(mask_child(int(argv[1]), float(argv[2])))
    opts = {}
    while len(argv) > 3:
        opts[argv[-2]] = argv[-1]
        del argv[-2:]
    module, seed, seconds = argv[0], int(argv[1]), float(argv[2])
    replay = int(opts["--replay"]) if "--replay" in opts else None
    sys.exit(child(module, seed, seconds, opts.get("--progress"), replay))
