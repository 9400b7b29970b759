"""`--dialog KEY` and the settings window under real key events on a virtual screen: a dialog
closed with Escape is said to be cancelled, nothing is written (nor saved, for the settings
window), and the workbook is computed and saved."""
import os
import shutil
import subprocess
import time

import openpyxl
import pytest

from hostrun import host_command, host_env


def _until(test, seconds, proc):
    deadline = time.monotonic() + seconds
    while not test() and proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    return test()


# what the run opens -> the line that says it was closed without writing (None: nothing said)
OPENED = {**{key: (("--dialog", key), f"vantorhost：对话框 {key} 已取消，没有写入公式，接着计算工作簿中的公式")
             for key in ["wordcloud", "bar", "qrcode", "mail"]},
          # the settings window: nothing saved, the settings file not even made
          "settings": (("--command", "show_config_dialog"), None)}


@pytest.mark.parametrize("opened", OPENED)
def test_a_dialog_closed_with_escape_is_said_cancelled(xvfb, tmp_path, opened):
    if not shutil.which("xdotool"):
        pytest.skip("xdotool is not installed (scripts/setup-system.sh installs it)")
    wb = openpyxl.Workbook()
    wb.active["A1"] = "=vUpper(\"ok\")"
    src, out, marker = tmp_path / "in.xlsx", tmp_path / "out.xlsx", tmp_path / "window"
    wb.save(src)
    # a user's environment (no test's variables), with the run noting when its window waits
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTEST_")}
    appdata = tmp_path / "appdata"
    env = host_env(dict(env, DISPLAY=xvfb, VANTOR_HOST_HOLD=f"window:{marker}", APPDATA=str(appdata)))
    options, said = OPENED[opened]
    proc = subprocess.Popen(host_command(str(src), "--out", str(out), *options), text=True, env=env,
                            cwd=str(tmp_path), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert _until(marker.exists, 120, proc), proc.communicate(timeout=60)
        # the pointer on the dialog (centred on the screen; with no window manager the keys
        # go to the window under the pointer), then the key
        subprocess.run(["xdotool", "mousemove", "960", "540", "key", "Escape"], check=True, timeout=60, env=dict(env))
        stdout, stderr = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0, stdout + stderr
    if said:
        assert said in stderr.splitlines(), stderr
    assert not os.path.exists(appdata / "xlOil" / "config.json")
    # the active cell keeps its own formula, computed, and no other cell was written
    saved = openpyxl.load_workbook(out).active
    assert saved["A1"].value == "OK" and (saved.max_row, saved.max_column) == (1, 1)
