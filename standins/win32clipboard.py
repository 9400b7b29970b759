"""Stand-in for pywin32's win32clipboard over the model's clipboard.

Opening twice, or reading and writing while closed, fails like Windows does.
`vantorhost.script.fail("Clipboard.OpenClipboard")` style injection is done
with `inject(name, exc)` here, since these are functions, not COM members.
"""
import pywintypes

from vantorhost import script as _script

CF_TEXT = 1
CF_BITMAP = 2
CF_DIB = 8
CF_UNICODETEXT = 13
CF_ENHMETAFILE = 14

_failures = {}
_script.state.RESET_HOOKS.append(_failures.clear)


def inject(function_name, exc=None, times=1):
    """Make the next `times` calls of a clipboard function raise `exc`."""
    _failures[function_name] = [exc or pywintypes.error(5, function_name, "Access is denied."), times]


def _maybe_fail(name):
    entry = _failures.get(name)
    if entry:
        exc, times = entry
        if times <= 1:
            _failures.pop(name)
        else:
            entry[1] = times - 1
        raise exc


def _cb():
    return _script.app().clipboard


def _record(name, *args):
    _script.record("clipboard", {"call": name, "args": args})


def OpenClipboard(hwnd=None):
    _record("OpenClipboard")
    _maybe_fail("OpenClipboard")
    cb = _cb()
    if cb.open:
        raise pywintypes.error(5, "OpenClipboard", "Access is denied.")
    cb.open = True


def CloseClipboard():
    _record("CloseClipboard")
    _maybe_fail("CloseClipboard")
    cb = _cb()
    if not cb.open:
        raise pywintypes.error(1418, "CloseClipboard", "Thread does not have a clipboard open.")
    cb.open = False


def _need_open(name):
    if not _cb().open:
        raise pywintypes.error(1418, name, "Thread does not have a clipboard open.")


def EmptyClipboard():
    _record("EmptyClipboard")
    _maybe_fail("EmptyClipboard")
    _need_open("EmptyClipboard")
    cb = _cb()
    cb.formats = {}
    cb.image = None


def IsClipboardFormatAvailable(fmt):
    _record("IsClipboardFormatAvailable", fmt)
    _maybe_fail("IsClipboardFormatAvailable")
    return int(fmt) in _cb().formats


def GetClipboardData(fmt=CF_TEXT):
    _record("GetClipboardData", fmt)
    _maybe_fail("GetClipboardData")
    _need_open("GetClipboardData")
    cb = _cb()
    if int(fmt) not in cb.formats:
        raise pywintypes.error(1418, "GetClipboardData", "The specified clipboard format is not available.")
    data = cb.formats[int(fmt)]
    if int(fmt) == CF_UNICODETEXT and isinstance(data, bytes):
        return data.decode("utf-16-le")
    return data


def SetClipboardData(fmt, data):
    _record("SetClipboardData", fmt)
    _maybe_fail("SetClipboardData")
    _need_open("SetClipboardData")
    _cb().formats[int(fmt)] = data
    return 1


def SetClipboardText(text, fmt=CF_TEXT):
    return SetClipboardData(fmt, text)


def EnumClipboardFormats(fmt=0):
    keys = sorted(_cb().formats)
    if fmt == 0:
        return keys[0] if keys else 0
    later = [k for k in keys if k > fmt]
    return later[0] if later else 0


def CountClipboardFormats():
    return len(_cb().formats)
