"""Stand-in for the `keyboard` library: which keys are held down.

The real library reads the keyboard devices (root and /dev/input on Linux), which a
test machine or a container lacks. Here keys are held down by a test, or by a person
or script through a file:

    keyboard.press("esc"); keyboard.release("esc"); keyboard.release_all()
    keyboard.is_pressed("esc")

With the environment variable VANTOR_KEYS_DOWN naming a file, the words in that file
(when it exists) count as keys held down as well, so a run of the host runner can be
stopped from outside: `echo esc > "$VANTOR_KEYS_DOWN"`.
"""
import os
import threading

_lock = threading.Lock()
_down = set()


def _name(key):
    return str(key).strip().lower()


def press(key):
    with _lock:
        _down.add(_name(key))


def release(key):
    with _lock:
        _down.discard(_name(key))


def release_all():
    with _lock:
        _down.clear()


def is_pressed(key):
    name = _name(key)
    with _lock:
        if name in _down:
            return True
    path = os.environ.get("VANTOR_KEYS_DOWN")
    if path:
        try:
            with open(path, encoding="utf-8") as f:
                return name in f.read().lower().split()
        except OSError:
            return False
    return False
