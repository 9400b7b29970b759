"""Stand-in for pywin32's pythoncom: COM initialisation is counted per thread."""
import threading

from pywintypes import com_error  # noqa: F401 - pythoncom re-exports it
from vantorhost import state as _state

COINIT_APARTMENTTHREADED = 2
COINIT_MULTITHREADED = 0

_local = threading.local()
# Every initialise / uninitialise call, as (thread name, "init" | "uninit");
# tests read it to check that a function pairs its calls.
calls = _state.Bounded()
_calls_lock = threading.Lock()


def _record(kind):
    with _calls_lock:
        calls.append((threading.current_thread().name, kind))


def CoInitialize():
    _local.depth = getattr(_local, "depth", 0) + 1
    _record("init")


def CoInitializeEx(flags=COINIT_APARTMENTTHREADED):
    CoInitialize()


def CoUninitialize():
    _local.depth = getattr(_local, "depth", 0) - 1
    _record("uninit")


def depth():
    """How many CoInitialize calls of this thread are not yet undone."""
    return getattr(_local, "depth", 0)


def PumpWaitingMessages(*_):
    return 0


def Missing():
    return None


_state.RESET_HOOKS.append(calls.clear)
