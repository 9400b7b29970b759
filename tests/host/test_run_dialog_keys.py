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


def test_a_connection_test_the_window_left_says_nothing(xvfb, tmp_path):
    """The settings window opened by the run, its model test pressed with the keyboard (Tab
    to the button, Space), the window closed with Escape while the service holds the answer:
    the run computes the book, and the answer that comes later prints nothing on the console
    (no success of a test the user left, no line in English)."""
    import json
    import sys
    import threading
    if not shutil.which("xdotool"):
        pytest.skip("xdotool is not installed (scripts/setup-system.sh installs it)")
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "peers"))
    from llm_server import Hold, LLMServer
    tested, late = threading.Event(), threading.Event()
    server = LLMServer(key="sk-local").start()
    server.answer_to("用10个字以内告诉我你是谁", [Hold(tested), "我是助手"])
    server.answer_to("[late]", [Hold(late), "好"])
    wb = openpyxl.Workbook()
    wb.active["A1"] = '=vt_LLM("晚一点[late]")'
    src, out, marker = tmp_path / "in.xlsx", tmp_path / "out.xlsx", tmp_path / "window"
    wb.save(src)
    appdata = tmp_path / "appdata"
    (appdata / "xlOil").mkdir(parents=True)
    (appdata / "xlOil" / "config.json").write_text(json.dumps(
        {"llm": {"LLM_URL": server.base_url, "LLM_KEY": "sk-local", "LLM_MODEL_NAME": "m1"}}), encoding="utf-8")
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTEST_")}
    env = host_env(dict(env, DISPLAY=xvfb, VANTOR_HOST_HOLD=f"window:{marker}", APPDATA=str(appdata)))
    proc = subprocess.Popen(host_command(str(src), "--out", str(out), "--command", "show_config_dialog"), text=True,
                            env=env, cwd=str(tmp_path), stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def asked(tag):
        return any(tag in m["content"] for body in server.requests for m in body["messages"])
    try:
        assert _until(marker.exists, 120, proc), proc.communicate(timeout=60)
        # the page of the model shown first: its three fields, the eye, then the test button
        subprocess.run(["xdotool", "mousemove", "960", "540", "key", "--delay", "50", *["Tab"] * 6, "space"],
                       check=True, timeout=60, env=dict(env))
        assert _until(lambda: asked("用10个字"), 60, proc), "the test's request did not come"
        subprocess.run(["xdotool", "key", "Escape"], check=True, timeout=60, env=dict(env))
        assert _until(lambda: asked("[late]"), 60, proc), "the book was not computed after the window closed"
        tested.set()  # the test's answer, once its window is gone
        assert _until(lambda: server.at_once <= 1, 60, proc)
        late.set()
        stdout, stderr = proc.communicate(timeout=120)
    finally:
        tested.set(), late.set()
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
        server.stop()
    assert proc.returncode == 0, stdout + stderr
    assert openpyxl.load_workbook(out).active["A1"].value == "好", stdout + stderr
    shown = stdout + stderr
    assert "同步调用" not in shown and "[log" not in shown and "测试" not in shown, shown
    assert not os.path.exists(appdata / "xlOil" / "config.json.unreadable")
