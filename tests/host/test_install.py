"""The stand-ins as `pip install ./standins .` installs them: what a user's run imports."""
import os
import subprocess

from hostrun import host_env, host_python


def test_installed_standins_answer_the_esc_key(tmp_path):
    """The installed stand-ins bring their `keyboard` module (the real library needs root
    and the input devices on Linux, and fails without them)."""
    keys = tmp_path / "keys"
    keys.write_text("esc\n")
    check = ("import keyboard, sys; print(keyboard.__file__); "
             "print(keyboard.is_pressed('esc'), keyboard.is_pressed('a'))")
    proc = subprocess.run([host_python(), "-c", check], capture_output=True, text=True, timeout=60, cwd=str(tmp_path),
                          env=host_env(dict(os.environ, VANTOR_KEYS_DOWN=str(keys))))
    assert proc.returncode == 0, proc.stderr
    where, pressed = proc.stdout.splitlines()
    assert os.path.basename(where) == "keyboard.py" and "site-packages" in where, where
    assert pressed == "True False"
