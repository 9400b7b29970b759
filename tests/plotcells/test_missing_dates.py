"""Empty dates (NaT) and error values in a chart's data: the page is written with the
date as a missing value and the error value as the text its cell shows, and the host
process lives on. Each case runs in a process of its own, since the fault it guards
against ends the process."""
import json
import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# The chart functions as the entry script calls them: a table, the saving switch and the
# options; every page is saved under the chart's title in the current folder.
CHILD = r"""
import json, sys
import numpy as np, pandas as pd
import plotly.io as pio
import vantorpy.plotcells as pc
pio.renderers.default = ""
kind = sys.argv[1]
pages = []
for unit in ("s", "ns", "D"):
    dates = np.array(["2024-01-01", "NaT", "2024-03-01", "300000-01-01"], dtype="datetime64[%s]" % unit)
    table = pd.DataFrame({"日期": dates, "数值": [1.0, 2.0, 3.0, 4.0]})
    options = {"x": "日期", "title": "缺失日期 " + unit}
    if kind != "histogram":
        options["y"] = "数值"
    pages.append(getattr(pc, kind)(table, True, options))
print(json.dumps(pages))
"""


def _child(tmp_path, code, arg):
    """What the child process printed last (as JSON); it must end well."""
    env = dict(os.environ, APPDATA=str(tmp_path / "appdata"),
               PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "standins"), ROOT]))
    r = subprocess.run([sys.executable, "-c", code, arg], capture_output=True, text=True,
                       env=env, cwd=str(tmp_path), timeout=120)
    assert r.returncode == 0, (r.returncode, r.stderr[-2000:])
    return json.loads(r.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("kind", ["histogram", "scatter", "area"])
def test_a_missing_date_is_written_as_a_missing_value(tmp_path, kind):
    pages = _child(tmp_path, CHILD, kind)
    assert [os.path.basename(p) for p in pages] == ["缺失日期 s.html", "缺失日期 ns.html", "缺失日期 D.html"]
    for page in pages:
        html = open(os.path.join(str(tmp_path), page), encoding="utf-8").read()
        xs = json.loads(re.search(r'"x":(\[[^\]]*\])', html).group(1))
        assert xs[1] is None and xs[0].startswith("2024-01-01") and xs[2].startswith("2024-03-01"), (page, xs)
        assert "NaT" not in html and "1970-01-01" not in html, page


ERRORS_CHILD = r"""
import enum, json, sys
import pandas as pd
import plotly.io as pio
import vantorpy.plotcells as pc
from xloil import CellError
pio.renderers.default = ""
pio.json.config.default_engine = sys.argv[1]


class Unreadable(enum.Enum):  # an error value whose value cannot be read
    Broken = "#BROKEN"

    def __getattribute__(self, name):
        if name == "value":
            raise RuntimeError("no value")
        return object.__getattribute__(self, name)


table = pd.DataFrame({"名称": ["甲", "乙", "丙"], "数值": [1.0, 2.0, 3.0],
                      "说明": [CellError.NA, "好", Unreadable.Broken]})
print(json.dumps(pc.scatter(table, True, {"x": "名称", "y": "数值", "hover_data": ["说明"], "title": "错误值"})))
"""


def _engines():
    import importlib.util
    return ["json"] + (["orjson"] if importlib.util.find_spec("orjson") else [])


@pytest.mark.parametrize("engine", _engines())
def test_error_values_are_written_as_their_text(tmp_path, engine):
    page = _child(tmp_path, ERRORS_CHILD, engine)
    html = open(os.path.join(str(tmp_path), page), encoding="utf-8").read()
    shown = json.loads(re.search(r'"customdata":(\[.*?\]\])', html).group(1))
    assert [row[0] for row in shown] == ["#N/A", "好", "Unreadable.Broken"]
