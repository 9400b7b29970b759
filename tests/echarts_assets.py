"""Local copies of the chart library's scripts for ECharts pages opened in headless
Chromium. scripts/fetch-test-assets.py puts them into build/test-assets/echarts/ (rows
[[tool.vantorpy.test-assets]] of pyproject.toml); a page built while `local_host()` is
pyecharts' asset host loads them from there instead of the network."""
import os
import pathlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FOLDER = os.path.join(ROOT, "build", "test-assets", "echarts")


def local_host():
    """The folder of the local scripts as a file address ending in "/"; None when the
    scripts have not been fetched."""
    if not os.path.exists(os.path.join(FOLDER, "echarts.min.js")):
        return None
    return pathlib.Path(FOLDER).as_uri() + "/"
