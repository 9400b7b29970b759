"""Finding widgets in a Tk window and running a dialog's loop, for the dialog tests."""
import contextlib
import shutil
import subprocess
import tkinter as tk

# A laptop screen (the `small_screen` fixture), and what a desktop keeps of it for
# itself: a title bar above a window and a taskbar at the bottom.
SMALL_SCREEN = (1366, 768)
TITLE_BAR, TASKBAR = 32, 48


def find(widget, cls=None, text=None):
    """Every descendant of `widget` of a widget class and/or with a text."""
    out = []
    for child in widget.winfo_children():
        ok = cls is None or isinstance(child, cls)
        if ok and text is not None:
            try:
                ok = str(child.cget("text")) == text
            except tk.TclError:
                ok = False
        if ok:
            out.append(child)
        out.extend(find(child, cls, text))
    return out


def alive(d):
    try:
        return bool(d.dialog.winfo_exists())
    except tk.TclError:
        return False


def button(d, text):
    from tkinter import ttk
    found = find(d.dialog, ttk.Button, text)
    assert len(found) == 1, f"{text!r}: {found}"
    return found[0]


# How long a test waits for a state before it gives up. Reached only by a test that fails:
# generous, so that a loaded machine, where a dialog takes seconds to open, never reaches it.
LIMIT = 60000


def run(d, *steps, gap=50, limit=LIMIT):
    """Runs the dialog's loop through show(); each step runs `gap` ms after the one
    before has returned (the first `gap` ms after the loop starts), so whatever a step
    schedules on the window to run sooner than that runs before the next step, however
    slow the machine. A dialog still open `limit` ms after its last step is destroyed
    and the function returns False; True when the dialog closed by itself."""
    state = {"timeout": False, "pending": None}

    def watchdog():
        if alive(d):
            state["timeout"] = True
            d.dialog.destroy()

    def play(i):
        state["pending"] = None
        try:
            steps[i]()
        finally:
            # a step that failed (its error is reported by Tk) still lets the others run
            if alive(d):
                last = i + 1 == len(steps)
                state["pending"] = d.dialog.after(limit if last else gap, watchdog if last else lambda: play(i + 1))

    state["pending"] = d.dialog.after(gap, lambda: play(0)) if steps else d.dialog.after(limit, watchdog)

    def cancel(event):
        # a step not yet run would fire later in another window's loop
        if event.widget is d.dialog and state["pending"] is not None:
            d.dialog.after_cancel(state["pending"])

    d.dialog.bind("<Destroy>", cancel, "+")
    d.show()
    return not state["timeout"]


def watch(d, probe, ready, every=10, limit=LIMIT):
    """Runs the dialog's loop through show(), reading probe() every `every` ms until
    ready(value) holds or `limit` ms have passed; then closes the dialog and returns
    the last value read (the test's assertion says what was wrong with it)."""
    seen = []
    start = d.dialog.tk.call("clock", "milliseconds")

    def look():
        if not alive(d):
            return
        seen.append(probe())
        if ready(seen[-1]) or d.dialog.tk.call("clock", "milliseconds") - start > limit:
            d.dialog.destroy()
        else:
            d.dialog.after(every, look)

    d.dialog.after(every, look)
    d.show()
    return seen[-1] if seen else None


def errors(script):
    return [(m["title"], m["text"]) for m in script.STATE.messages if m["kind"] == "tk.showerror"]


def pick(d, key, address, host):
    """The row's "选择" button, with Excel answering `address`."""
    from tkinter import ttk
    host.answer("InputBox", address)
    [b for b in d.controls[key].winfo_children() if isinstance(b, ttk.Button)][0].invoke()


@contextlib.contextmanager
def dialog_maker(module):
    """make(class name) builds a dialog of `module`; those left open are destroyed after."""
    made = []

    def make(cls_name):
        d = getattr(module, cls_name)()
        made.append(d)
        return d

    yield make
    for d in made:
        if alive(d):
            d.dialog.destroy()


class Driving:
    """A factory that makes the real dialog and then plays the user's steps on it."""

    def __init__(self, real, host, steps):
        self.real, self.host, self.steps, self.made = real, host, steps, []

    def create_dialog(self, key, control=None):
        d = self.real.create_dialog(key, control)
        self.made.append(d)
        # each step 150 ms after the one before has returned, once the window's loop runs;
        # a dialog still open after the last (one that refused OK) is closed then
        steps = self.steps + [close]
        pending = []

        def play(i):
            try:
                steps[i](d, self.host)
            finally:
                if i + 1 < len(steps) and alive(d):
                    pending[:] = [d.dialog.after(150, lambda: play(i + 1))]

        pending.append(d.dialog.after(150, lambda: play(0)))

        def cancel(event):
            # a step not yet run would fire later in another window's loop
            if event.widget is d.dialog:
                for p in pending:
                    d.dialog.after_cancel(p)

        d.dialog.bind("<Destroy>", cancel, "+")
        return d


def ok(d, host):
    button(d, "确定").invoke()


def close(d, host):
    """Closes a dialog that is still open (one that refused OK)."""
    if alive(d):
        d.dialog.destroy()


def press_ribbon(ui, fl, monkeypatch, host, factory_name, steps, callback):
    """Presses the ribbon button `callback` of the entry script `ui`; the dialog it opens
    plays `steps` (each called with the dialog and the host), 150 ms apart."""
    import importlib
    home = "vantorpy.plotforms" if factory_name == "ChartDialogFactory" else "vantorpy.toolforms"
    real = getattr(importlib.import_module(home), factory_name)  # not an earlier test's wrapper
    driving = Driving(real, host, steps)
    monkeypatch.setattr(fl, factory_name, driving)
    ui.press(callback)
    assert driving.made and not alive(driving.made[0])
    return driving.made[0]


def choose(d, key, shown):
    """Picks the option shown as `shown` in the row's list, as a click on it does."""
    from tkinter import ttk
    [box] = [w for w in find(d.controls[key], ttk.Combobox)]
    box.current(list(box.cget("values")).index(shown))
    box.event_generate("<<ComboboxSelected>>")


def dialog_keys():
    """(family, key) of every dialog the ribbon opens, charts first, in their tables' order."""
    from vantorpy import plotforms, toolforms
    return ([("chart", k) for k in plotforms.ChartDialogFactory.dialog_map]
            + [("tool", k) for k in toolforms.ToolDialogFactory.dialog_map])


def open_dialog(family, key):
    from vantorpy import plotforms, toolforms
    factory = plotforms.ChartDialogFactory if family == "chart" else toolforms.ToolDialogFactory
    return factory.create_dialog(key)


def xdotool(*args):
    """Real pointer and key events, made by the X server itself (its test extension) on
    this test's screen: a click goes to whatever window lies under the pointer when the
    server makes it, a key to the window that has the focus. Returns when xdotool has
    sent them all."""
    if not shutil.which("xdotool"):
        import pytest
        pytest.skip("xdotool is not installed (scripts/setup-system.sh installs it)")
    subprocess.run(["xdotool", *map(str, args)], check=True, timeout=60)


def xdotool_started(*args):
    """xdotool's events made while the caller's window keeps handling its own: a character
    with no key on the keyboard is typed by giving a spare key that character for a moment,
    which Tk must read while it lasts. Returns the running process."""
    xdotool("version")  # skips the test when xdotool is missing
    return subprocess.Popen(["xdotool", *map(str, args)], stdout=subprocess.DEVNULL)


class KeyTyper:
    """Types `text` into the entry `entry` (which has the keyboard's focus) by real keys, one
    character at a time, each looked at once it has landed. xdotool types a character the
    keyboard lacks by lending a spare key that character for a moment; on a loaded machine
    Tk may read the key after it was given back, and the character is lost or another one
    lands: a lost one is typed again, a wrong one taken back with BackSpace. Call `step()`
    from the window's own loop until it returns True (every character is in place)."""

    def __init__(self, entry, text):
        self.entry, self.left, self.typing, self.before = entry, list(text), None, None

    def step(self):
        if self.typing is not None and self.typing.poll() is None:
            return False
        # a round trip to the X server (the pointer query) brings every event xdotool made
        # into Tk's queue; update() hands them to the entry
        self.entry.winfo_pointerxy()
        self.entry.update()
        now, at = self.entry.get(), self.entry.index("insert")
        if self.before is not None:
            was, where, ch = self.before
            if now == was[:where] + ch + was[where:]:
                self.left.pop(0)
            elif now != was:
                self.typing = xdotool_started("key", "BackSpace")
                return False
        if not self.left:
            return True
        self.before = (now, at, self.left[0])
        self.typing = xdotool_started("type", self.left[0])
        return False


def centre(widget):
    """The screen position of a widget's middle."""
    return widget.winfo_rootx() + widget.winfo_width() // 2, widget.winfo_rooty() + widget.winfo_height() // 2


def click_at(x, y):
    """A real click of the left button at a screen position."""
    xdotool("mousemove", x, y, "click", "1")  # the server moves, then clicks, in this order


def until(d, test, limit=LIMIT):
    """Handles the dialog's events from inside one of its callbacks until `test()` holds
    (True) or the dialog is closed or `limit` ms have passed (False)."""
    deadline = d.dialog.tk.call("clock", "milliseconds") + limit
    while not test():
        if not alive(d) or d.dialog.tk.call("clock", "milliseconds") > deadline:
            return False
        d.dialog.update()
        if alive(d):
            d.dialog.tk.call("after", 5)
    return True


def until_closed(d, limit=10000):
    """Handles the dialog's events from inside one of its callbacks until it is closed, for
    up to `limit` ms: the 取消 or Escape just made is handled before the callback goes on."""
    until(d, lambda: not alive(d), limit)


def shown(d):
    """Whether the dialog's window and its OK and Cancel buttons are on the screen."""
    return alive(d) and all(b.winfo_viewable() for b in (button(d, "确定"), button(d, "取消")))


def placed(d):
    """Where the window and its OK and Cancel buttons are on the screen."""
    return [(w.winfo_rootx(), w.winfo_rooty(), w.winfo_width(), w.winfo_height())
            for w in (d.dialog, button(d, "确定"), button(d, "取消"))]


def once_shown(d, step, limit=LIMIT):
    """Runs the dialog's loop; once the window and its buttons are on the screen and have
    settled there (a window is mapped first and sized to its rows a moment later: the same
    places read three times in a row, 20 ms apart, for up to `limit` ms) runs `step()`;
    then waits for the dialog to close (up to `limit` ms, when it is destroyed). True when
    it closed by itself."""
    state = {"ran": False, "timeout": False, "seen": []}
    clock = lambda: d.dialog.tk.call("clock", "milliseconds")  # noqa: E731
    start = clock()

    def look():
        if not alive(d):
            return
        if clock() - start > 2 * limit:
            state["timeout"] = True
            d.dialog.destroy()
            return
        if not state["ran"]:
            seen = state["seen"]
            seen[:] = (seen + [placed(d) if shown(d) else None])[-3:]
            if len(seen) == 3 and seen[0] is not None and seen.count(seen[0]) == 3:
                state["ran"] = True
                step()
        d.dialog.after(20, look)

    d.dialog.after(20, look)
    d.show()
    return state["ran"] and not state["timeout"]


def tab_stops(d, first, last, before_tab=None, most=300):
    """Presses Tab (real key events) in the dialog's window, from inside one of its
    callbacks, until the focus has passed `first` and rests on `last` (paths of widgets);
    `before_tab(path)` may press other keys where the focus rests first. Stops early when
    the focus goes round the window without reaching both, or stays where it was (a widget
    that keeps Tab for itself). Returns the paths the focus rested on, in order."""
    focus = lambda: str(d.dialog.tk.call("focus"))  # noqa: E731
    stops = []
    while not (first in stops and stops[-1] == last) and len(stops) < most:
        if len(stops) > 1 and stops[-1] in stops[:-1] and not {first, last} <= set(stops):
            break
        before = focus()
        if stops and before_tab is not None:
            before_tab(before)  # handled before the Tab that follows
        xdotool("key", "Tab")
        if not until(d, lambda: focus() != before):
            break
        stops.append(focus())
    return stops
