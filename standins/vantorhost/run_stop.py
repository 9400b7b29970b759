"""A run stopped from outside: the signals that stop it, the steps no signal cuts in two,
the windows that wake to notice one, and how the run ends when its display goes away.

The signals a user or a terminal sends to end a program (Ctrl-C, SIGTERM, the terminal
closed, Ctrl-\\) stop the run where it is, as a KeyboardInterrupt (`Stop`) that the runner
turns into its one line. A step that must not be cut in two (the copy put in place and
the run noting that it is saved; the summary line) is `held()`: a signal during it is
noted and acted on when it is done. A module being imported is not cut in two either: a
library left half-made (a package without some of its parts, an extension module whose
native objects were set up only in part and crash the process at its end) breaks what
comes after it, so a signal during an import stops the run once the outermost import is
done (one still under way after `IMPORT_GRACE` seconds, or when a second signal comes,
is cut all the same). A window's
event loop (a dialog, the settings window, a picker's prompt) is held too, and wakes
every few hundredths of a second to end its window when a signal came. Once the run said
its last line, a signal changes nothing: the process ends as it would have, with the
run's status (a second signal ends it at once, and so does the first after the line of a
run that a signal stopped: the user's second).

Of two signals that come while the interpreter is in a long step of its own (a native
call), the one that came first stops the run: the interpreter runs the handlers of the
signals that are waiting in the order of their numbers (SIGINT before SIGTERM), so their
order of arrival is read from the socket the interpreter writes each signal's number into
as the system hands the signal over (each handler's part in the system run to its end
before the next one's). Two signals that the system keeps waiting together, before any
thread of the process took the first (all of them busy elsewhere for a moment, or two
threads taking one each in the same instant), it hands over lowest number first: nothing
the process sees tells their order then. The same socket tells any thread that a stop
came from the moment it came, before the main thread ran its handler: nothing more leaves
by the loop's connections from then on (`guard_sends`).

A stop signal the run was started with ignored (SIGHUP under `nohup`, SIGINT and SIGQUIT
for a script's `cmd &`) stays ignored.
"""
from __future__ import annotations

import atexit
import contextlib
import os
import signal
import sys
import threading
import time

# the signals that stop a run, and how its line names each
STOPS = {signal.SIGINT: "Ctrl-C", signal.SIGTERM: "SIGTERM", signal.SIGHUP: "SIGHUP", signal.SIGQUIT: "SIGQUIT"}

_TICK_MS = 50  # how often a window's event loop looks for a signal
_HOLD_SECONDS = 60  # how long a test's hold waits for its signal at the most
IMPORT_GRACE = 10.0  # how long a stop waits for an import under way at the most


class Stop(KeyboardInterrupt):
    """The run's stop, raised where the main thread is when a stop signal comes. A kind
    of its own: the interpreter takes a KeyboardInterrupt itself, raised inside code made
    from a text (as a named tuple's or a data class's methods are made, while a library
    loads), for one that nobody handled, however it was handled afterwards, and would end
    the process by SIGINT after the run said its line."""


class _State:
    def __init__(self):
        self.signum = None  # the signal that stopped the run, once one came
        self.holds = 0  # the steps under way that a signal does not cut (nested)
        self.cleaning = False  # the run is ending after a stop: later signals change nothing
        self.ended = None  # the run's exit status once its last line is said
        self.give_up = None  # callable(status, line): what a run ends with when it cannot unwind
        self.begun = False  # the handlers are set
        self.said = False  # the run's last line is said
        self.late = False  # a signal came after the last line
        self.importing = 0  # the imports under way in the main thread (nested)
        self.waiting = None  # the timer of a stop that waits for the import under way
        self.forced = False  # the import under way took too long: the stop cuts it
        self.cutting = False  # the signal sent again to cut it
        self.deferred = False  # the stop waits for the import under way
        self.main = None  # the main thread's identity
        self.arrivals = None  # the socket the interpreter writes each signal's number into as it comes (read end)


STATE = _State()


def begin(give_up=None, early=()):
    """Make the stop signals stop the run (in the main thread; elsewhere nothing is set),
    once a process. `give_up(status, line)` removes what the run made, says `line` and
    ends the process, for a stop that cannot unwind (the display gone under a window).
    `early`: the stop signals that came before, in the order they came (noted by the
    program's first step): the first stops the run now."""
    STATE.give_up = give_up
    if STATE.begun:
        return
    STATE.begun = True
    if threading.current_thread() is threading.main_thread():
        STATE.main = threading.get_ident()
        _watch_imports()
        STATE.arrivals = _arrivals()
        taken = [signum for signum in STOPS if signal.getsignal(signum) != signal.SIG_IGN]
        for signum in taken:  # (one ignored when the run began stays so: `nohup`, a script's `cmd &`)
            signal.signal(signum, _on_signal)
        _one_at_a_time(taken)
        sys.unraisablehook = _unraisable(sys.unraisablehook)
        atexit.register(_ignore_stops)  # (registered first, it runs last)
    _watch_windows()
    if early:
        _on_signal(early[0], None)


def _arrivals():
    """The read end of a socket pair that the interpreter writes the number of each signal
    into as the signal comes (its wake-up file), or None. Its bytes are only looked at,
    never taken (`came`): any thread may read from them which stop came first, from the
    moment the system handed it over, before the main thread got round to its handler."""
    import socket
    try:
        read, write = socket.socketpair()
    except OSError:
        return None
    try:
        read.setblocking(False)
        write.setblocking(False)  # (a full buffer takes no more: the first bytes are the ones read)
        signal.set_wakeup_fd(write.fileno(), warn_on_full_buffer=False)
    except (OSError, ValueError):
        read.close()
        write.close()
        return None
    _ARRIVALS_KEPT.append(write)  # (open for the process's life)
    return read


_ARRIVALS_KEPT = []


def came():
    """The stop signals that came, in the order they came (as the system handed them over)."""
    arrivals = STATE.arrivals
    if arrivals is None:
        return b""
    import socket
    try:
        got = arrivals.recv(4096, socket.MSG_PEEK)
    except OSError:  # (nothing came: BlockingIOError)
        return b""
    return bytes(n for n in got if n in STOPS)


def arrived():
    """Whether a stop signal came, from the moment the system handed it to the process (its
    handler, which the main thread runs at its next step, may not have run yet): nothing
    more is sent from then on."""
    return STATE.signum is not None or bool(came())


def guard_sends():
    """From the moment a stop signal came, nothing more leaves by the loop's connections: a
    write that would go out after it (a request, a command to a server), even one whose step
    was under way or scheduled before the main thread got round to the signal's handler,
    closes its connection instead."""
    from asyncio import selector_events
    kind = selector_events._SelectorSocketTransport
    if getattr(kind, "_vantorhost_guarded", False):
        return
    kind._vantorhost_guarded = True
    for name in ("write", "writelines"):
        setattr(kind, name, _unless_stopped(getattr(kind, name)))


def _unless_stopped(send):
    def sending(self, data):
        if arrived():
            self.abort()
            return None
        return send(self, data)

    sending.__name__ = send.__name__
    sending.__doc__ = send.__doc__
    return sending


def _one_at_a_time(signums):
    """While the system's part of the handler of one stop signal runs (it writes the signal's
    number into the socket of arrivals), the other stop signals wait. Signals that are pending
    together (sent one right after the other, before the process took the first) are
    delivered in the order of their numbers, and each would interrupt the handler of the one
    before: their numbers would be written the other way round, the later one first. With
    each handler run to its end first, the one sent first is read first, unless they came
    in the same instant (then the lower number). Where the system's handler settings cannot
    be read this way, nothing changes."""
    if not sys.platform.startswith("linux") or os.uname().machine not in ("x86_64", "aarch64"):
        return
    try:
        import ctypes

        class Action(ctypes.Structure):  # the C library's struct sigaction
            _fields_ = [("handler", ctypes.c_void_p), ("mask", ctypes.c_ulong * 16), ("flags", ctypes.c_int),
                        ("restorer", ctypes.c_void_p)]

        libc = ctypes.CDLL(None)
        for signum in signums:
            action = Action()
            if libc.sigaction(signum, None, ctypes.byref(action)) != 0:
                continue
            for other in signums:
                libc.sigaddset(ctypes.byref(action.mask), other)
            libc.sigaction(signum, ctypes.byref(action), None)
    except (OSError, AttributeError, ValueError, TypeError):
        return


def _first_come(signum):
    """The stop signal that came first, of those whose handlers are still to run (`signum`'s
    the first of them to run)."""
    first = came()
    return first[0] if first else signum


def _ignore_stops():
    """The last step of the process's end, its threads joined and its other exit handlers
    run: the interpreter's own end would put the signals' default actions back, and one
    that came then would end the process by that signal instead of the run's status."""
    for signum in STOPS:
        with contextlib.suppress(Exception):
            signal.signal(signum, signal.SIG_IGN)


def stopped_early():
    """A stop before the run began (the runner still loading): its line and status."""
    signum = STATE.signum or signal.SIGINT
    STATE.cleaning = True
    say_last(interrupted_line(signum))
    end(128 + signum)
    return 128 + signum


def _on_signal(signum, frame):
    st = STATE
    if st.ended is not None:  # the last line is said, the copy saved or not: the process is ending
        if st.late or st.signum is not None:  # a second one (the first stopped the run): it ends now
            _exit(st.ended)
        st.late = True
        return
    if st.signum is None:
        st.signum = _first_come(signum)
    elif st.deferred and not st.forced and not st.cleaning:
        # a second signal while the stop waits for an import (its wait maybe still being set
        # up, in the first signal's handler): the user will not wait, the import is cut now
        if st.waiting is not None:
            st.waiting.cancel()
        st.forced = True
    elif not st.cutting:  # stopping already (its clean-up ends), or noted in a held step or an import
        return
    st.cutting = False
    _raise_stop()


def _raise_stop(held_too=False):
    """Raise the stop that came, unless a held step (`held_too`: even then) or an import
    is under way, or the run is ending already: it is raised when that is done."""
    st = STATE
    if st.cleaning or st.ended is not None or (st.holds and not held_too):
        return
    if st.importing and not st.forced:
        st.deferred = True
        if st.waiting is None:
            st.waiting = threading.Timer(IMPORT_GRACE, _cut_import)
            st.waiting.daemon = True
            st.waiting.start()
        return
    st.deferred = False
    raise Stop


def _cut_import():
    """An import is still under way IMPORT_GRACE seconds after the stop came: the stop
    cuts it (a module whose loading hangs would keep the run going for ever). The signal
    is sent to the main thread again, so that a wait in the system is cut too."""
    st = STATE
    if st.waiting is None or not st.importing or st.cleaning or st.ended is not None:
        return
    st.forced = st.cutting = True
    with contextlib.suppress(Exception):
        signal.pthread_kill(st.main, st.signum)


def _unraisable(default):
    """The report of an error that cannot go on (raised in a finalizer, a callback), once
    a stop came: the stop itself (acted on at the run's next step) or an error of what
    the stop cut in two. The run's one line is all that is said."""
    def report(unraisable):
        if STATE.signum is None:
            return default(unraisable)
        return None
    return report


def _watch_imports():
    """Count the imports under way in the main thread (see _raise_stop): the import
    system's step that makes and runs a module, wrapped. At the end of the outermost
    one, a stop that waited for it is raised."""
    boot = sys.modules.get("_frozen_importlib")
    load = getattr(boot, "_load_unlocked", None)
    if load is None or getattr(load, "_vantorhost_counted", False):
        return
    main = STATE.main
    hold = _held_import()

    def _load_unlocked(spec):
        if threading.get_ident() != main:
            return load(spec)
        st = STATE
        st.importing += 1
        try:
            if hold is not None and getattr(spec, "name", None) == hold:
                reached(f"import.{hold}")
            return load(spec)
        finally:
            st.importing -= 1
            if st.importing == 0 and st.waiting is not None:
                st.waiting.cancel()
                st.waiting = None
                _raise_stop()

    _load_unlocked._vantorhost_counted = True
    boot._load_unlocked = _load_unlocked


def _held_import():
    """The module at whose import a test holds the run (VANTOR_HOST_HOLD=import.NAME:FILE)."""
    point = os.environ.get("VANTOR_HOST_HOLD", "").partition(":")[0]
    return point[len("import."):] if point.startswith("import.") else None


def stopped():
    """The signal that stopped the run, or None."""
    return STATE.signum


def check():
    """Raise the stop that came and was not acted on yet (a step that caught it, as a
    window's callback catches every error, does not keep the run going)."""
    if STATE.signum is not None:
        _raise_stop(held_too=True)


def look():
    """Raise the stop that came and was not acted on yet (code that ran when it came caught
    it), before a step that would start more work (a formula's call, a turn of the event
    loop, in which the calls running go on): once a stop came, no call starts, nothing more
    is sent. A held step or an import under way has it raised when it is done."""
    if STATE.signum is not None:
        _raise_stop()


def cleaning():
    """The run ends after a stop: a signal from now on changes nothing of that."""
    STATE.cleaning = True


def end(status):
    """The run has said its last line and ends with `status`."""
    STATE.ended = status


def held():
    """A step that a signal does not cut in two: one that comes during it is acted on when
    it ends (an error that the stop caused in it gives way to the stop). Only the main
    thread's steps are held: the signal's handler runs there."""
    return _Held()


class _Held:
    def __enter__(self):
        self.counted = threading.current_thread() is threading.main_thread()
        if self.counted:
            STATE.holds += 1
        return self

    def __exit__(self, kind, exc, tb):
        if self.counted:
            STATE.holds -= 1
            if STATE.holds == 0:
                check()
        return False


def name(signum):
    """How the run's line names the signal that stopped it."""
    return STOPS.get(signum) or signal.Signals(signum).name


def say_last(line):
    """Say the run's last line on stderr; a terminal that is gone (closed, the reason of a
    SIGHUP) takes nothing, and the end of the process does not fail on it either."""
    try:
        from .run_report import say
    except Exception:  # the runner's own modules cut while they loaded (an import that hung)
        def say(text, file):
            print(text, file=file, flush=True)
    STATE.said = True
    try:
        say(line, file=sys.stderr)
    except (OSError, ValueError):
        _silence()


def _silence():
    try:
        null = open(os.devnull, "w")
    except OSError:
        return
    sys.stdout = sys.stderr = null


def _exit(status):
    for stream in (sys.stdout, sys.stderr):
        with contextlib.suppress(Exception):
            stream.flush()
    os._exit(status)


# ---------------------------------------------------------------------------
# a hold for tests

def reached(point, wait=True):
    """For tests: when the environment variable VANTOR_HOST_HOLD is `POINT:FILE` for this
    point, create FILE and (`wait`) hold the run here until a signal came, a minute at the
    most. A test that waits for FILE sends its signal at this very step."""
    want = os.environ.get("VANTOR_HOST_HOLD")
    if not want:
        return
    where, _, path = want.partition(":")
    if where != point or not path:
        return
    with open(path, "w"):
        pass
    deadline = time.monotonic() + _HOLD_SECONDS
    while wait and STATE.signum is None and not STATE.late and time.monotonic() < deadline:
        time.sleep(0.01)


def reached_at_exit(point):
    """reached(point), held in a thread of its own that the end of the process waits for."""
    want = os.environ.get("VANTOR_HOST_HOLD", "")
    if want.partition(":")[0] == point:
        threading.Thread(target=reached, args=(point,), name="vantorhost-hold").start()


# ---------------------------------------------------------------------------
# windows

_WAITS = ("mainloop", "wait_window", "wait_visibility", "wait_variable")
_X_LOST = []  # the display's lost-connection handler, kept alive while it is set


def _watch_windows():
    """Tk's event loops, which sleep until the display sends an event, wake to look for a
    signal while a window is open: patched now, or when tkinter is first imported (a run
    that opens no window does not load it)."""
    tk = sys.modules.get("tkinter")
    if tk is not None:
        _patch(tk)
    elif not any(isinstance(f, _TkFinder) for f in sys.meta_path):
        sys.meta_path.insert(0, _TkFinder())


class _TkFinder:
    """Finds tkinter as the other finders do, with a loader that patches it once loaded."""

    def find_spec(self, fullname, path=None, target=None):
        if fullname != "tkinter":
            return None
        import importlib.machinery
        spec = importlib.machinery.PathFinder.find_spec(fullname, path)
        if spec is not None and spec.loader is not None:
            spec.loader = _Patching(spec.loader)
        return spec


class _Patching:
    """A loader that patches tkinter's event loops once the module is loaded."""

    def __init__(self, loader):
        self.loader = loader

    def create_module(self, spec):
        return self.loader.create_module(spec)

    def exec_module(self, module):
        self.loader.exec_module(module)
        _patch(module)

    def __getattr__(self, attr):
        return getattr(self.loader, attr)


def _patch(tk):
    misc = tk.Misc
    if getattr(misc, "_vantorhost_watched", False):
        return
    misc._vantorhost_watched = True
    for wait in _WAITS:
        setattr(misc, wait, _watched(getattr(misc, wait), wait))
    for passing in ("update", "update_idletasks"):  # the callbacks they run are held too
        setattr(misc, passing, _held_through(getattr(misc, passing)))
    from tkinter import commondialog  # message boxes, file and colour pickers: a Tcl loop of their own
    show, arm = commondialog.Dialog.show, commondialog.Dialog._test_callback

    def showing(self, **options):
        _refuse_when_stopped()
        with held():
            try:
                return show(self, **options)
            finally:
                ticker = self.__dict__.pop("_vantorhost_ticker", None)
                if ticker is not None:
                    ticker.stop()

    def arming(self, master):
        _keep_display_loss()
        self._vantorhost_ticker = _Ticker(master, "show", (), {})
        return arm(self, master)

    commondialog.Dialog.show = showing
    commondialog.Dialog._test_callback = arming


def _refuse_when_stopped():
    """No window opens once a signal stopped the run (outside any window's callback)."""
    if STATE.holds == 0:
        check()


def _held_through(call):
    def calling(self, *args, **kw):
        with held():
            return call(self, *args, **kw)

    calling.__name__ = call.__name__
    calling.__doc__ = call.__doc__
    return calling


class _Ticker:
    """Wakes the event loop of `widget`'s interpreter every few hundredths of a second;
    once a signal came, it ends the wait of `kind` (see _end_wait)."""

    def __init__(self, widget, kind, args, kw):
        self.widget, self.kind, self.args, self.kw = widget, kind, args, kw
        self.job = None
        self._next(0)

    def _next(self, ms):
        try:
            self.job = self.widget.after(ms, self._tick)
        except Exception:  # a window already gone: nothing waits on it
            self.job = None

    def _tick(self):
        self.job = None
        if STATE.signum is not None:
            _end_wait(self.widget, self.kind, self.args, self.kw)
            return
        reached("window", wait=False)
        self._next(_TICK_MS)

    def stop(self):
        if self.job is not None:
            with contextlib.suppress(Exception):
                self.widget.after_cancel(self.job)
            self.job = None


def _watched(wait, kind):
    def waiting(self, *args, **kw):
        _refuse_when_stopped()
        _keep_display_loss()
        with held():
            ticker = _Ticker(self, kind, args, kw)
            try:
                return wait(self, *args, **kw)
            finally:
                ticker.stop()

    waiting.__name__ = wait.__name__
    waiting.__doc__ = wait.__doc__
    return waiting


def _end_wait(widget, kind, args, kw):
    """A signal came while `widget` waits in `kind`: end the wait. An event loop is told to
    stop, the window waited for and every other window of the interpreter but its root go
    (Tk's own boxes and pickers end their wait when their window goes)."""
    with contextlib.suppress(Exception):
        widget.quit()
    if kind == "wait_variable":
        var = str(args[0] if args else kw.get("name", "PY_VAR"))
        with contextlib.suppress(Exception):
            widget.setvar(var, widget.getvar(var))
    elif kind in ("wait_window", "wait_visibility"):
        window = args[0] if args else kw.get("window")
        with contextlib.suppress(Exception):
            (window if window is not None else widget).destroy()
    with contextlib.suppress(Exception):
        tcl = widget.tk
        for child in tcl.splitlist(tcl.call("winfo", "children", ".")):
            if str(tcl.call("winfo", "toplevel", child)) == str(child):
                tcl.call("destroy", child)


def _keep_display_loss():
    """When the connection to the display breaks under a window (the display closed, or
    ended by the same Ctrl-C that the run's terminal sent to its process group), the X
    library ends the process as soon as this handler returns: the run ends here, as a stop
    (when a signal came) or with a line that says the display went away, never leaving
    what it made."""
    if _X_LOST or not os.environ.get("DISPLAY"):
        return
    try:
        import ctypes
        import ctypes.util
        found = ctypes.util.find_library("X11")
        if not found:
            return
        x11 = ctypes.CDLL(found)
        kind = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)
        handler = kind(_display_lost)
        x11.XSetIOErrorHandler.restype = ctypes.c_void_p
        x11.XSetIOErrorHandler.argtypes = [kind]
        x11.XSetIOErrorHandler(handler)
    except (OSError, AttributeError):
        return
    _X_LOST.append(handler)


def _display_lost(display):
    import ctypes
    try:  # the handlers of signals that arrived (with the broken connection) run first
        ctypes.pythonapi.PyErr_CheckSignals()
    except KeyboardInterrupt:
        pass
    st = STATE
    if st.ended is not None:
        _exit(st.ended)
    give_up = st.give_up
    if st.signum is not None:
        status, line = 128 + st.signum, interrupted_line(st.signum)
    else:
        status, line = 1, lost_display_line()
    if st.said:  # the run is ending after its line (what it made is gone already)
        _exit(status)
    st.cleaning = True
    if st.signum is None:
        st.signum = signal.SIGTERM  # (a signal that comes now changes nothing)
    try:
        if give_up is not None:
            give_up(status, line)
        else:
            say_last(line)
    finally:
        _exit(status)
    return 0


def interrupted_line(signum):
    """The one line an interrupted run ends with."""
    return (f"vantorhost：运行被中断（{name(signum)}），没有保存副本：要得到结果，"
            "请重新运行并等它计算完（可用 --timeout 限制每个异步公式的秒数）")


def lost_display_line():
    """The one line of a run whose display went away while a window was open."""
    display = os.environ.get("DISPLAY", "")
    return (f"vantorhost：与显示器 {display} 的连接断开了（显示器已关闭），窗口无法再显示，没有保存副本："
            "请确认显示器开着后重新运行")
