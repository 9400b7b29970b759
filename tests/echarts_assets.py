"""The chart library's scripts and maps that ECharts pages load: the build fetches them
into the package folder vantorpy/static/echarts (scripts/fetch-assets.py, rows
[[tool.vantorpy.assets]] of pyproject.toml), and every page loads them from there."""
import os
import pathlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FOLDER = os.path.join(ROOT, "vantorpy", "static", "echarts")


def local_host():
    """The installed scripts' folder as a file address ending in "/"; None when the
    scripts have not been fetched."""
    if not os.path.exists(os.path.join(FOLDER, "echarts.min.js")):
        return None
    return pathlib.Path(FOLDER).as_uri() + "/"
