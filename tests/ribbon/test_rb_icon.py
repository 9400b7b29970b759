"""The dialogs' window icon is shipped: <prefix>/share/vantorpy/logo.ico after install."""
import os
import shutil
import subprocess

import pytest
from PIL import Image

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ICON = os.path.join(ROOT, "share", "vantorpy", "logo.ico")


def test_icon_is_installed_where_the_dialogs_look(tmp_path):
    with Image.open(ICON) as im:
        assert im.format == "ICO" and {(16, 16), (32, 32), (48, 48), (256, 256)} <= im.info["sizes"]
    build = os.path.join(ROOT, "build", "cl-all")
    if not os.path.exists(os.path.join(build, "cmake_install.cmake")) or not shutil.which("cmake"):
        pytest.skip("no full build folder (scripts/build-inplace.sh builds one)")
    subprocess.run(["cmake", "--install", build, "--component", "icon", "--prefix", str(tmp_path)],
                   check=True, capture_output=True)
    # the settings dialog and formkit's dialogs read it from the runtime's prefix
    with open(tmp_path / "share" / "vantorpy" / "logo.ico", "rb") as got, open(ICON, "rb") as want:
        assert got.read() == want.read()
