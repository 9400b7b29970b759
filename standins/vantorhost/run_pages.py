"""Pages and pictures of a run, saved in the pages folder beside the copy
(`<copy>.pages`), each named after the cell that made it."""
from __future__ import annotations

import contextlib
import contextvars
import os
import re
import shutil
import threading
import urllib.parse
import urllib.request

from . import addr as A
from . import script


def safe_name(text):
    """A plain file name made from a text (a sheet name and cell address)."""
    text = re.sub(r'[\\/:*?"<>|\x00-\x1f]', "_", text).strip(" .")
    return text[:150] or "page"


class PageCatcher:
    """The web browser of a run: every page handed to it while a cell is evaluated
    is saved in the pages folder under the cell's name, so it can be opened after
    the run. A page served once from this machine (plotly's one-shot server) is
    fetched as a browser would; a file is copied; other addresses are only noted."""

    def __init__(self, folder):
        self.folder = folder
        # the name of the cell being evaluated: a context variable, so that each
        # formula running as a task of the run's event loop names its own pages
        self._cell = contextvars.ContextVar("page_cell", default=None)
        self.pages = []  # (cell name or None, address, saved path or None)
        self._fetches = []  # (cell name, fetching thread)
        self._unsaved = {}  # cell name -> why a page it opened could not be saved
        self._lock = threading.Lock()

    @property
    def cell(self):
        return self._cell.get()

    @contextlib.contextmanager
    def evaluating(self, cell):
        """Pages opened while the block runs (and by the tasks it starts) belong to `cell`."""
        token = self._cell.set(cell)
        try:
            yield
        finally:
            self._cell.reset(token)

    def open(self, url, new=0, autoraise=True):
        url = str(url)
        script._state().browser.append(url)
        cell = self.cell
        path = self._target(cell, ".html")
        entry = [cell, url, None]
        with self._lock:
            self.pages.append(entry)
        if url.startswith(("http://127.0.0.1", "http://localhost")):
            t = threading.Thread(target=self._fetch, args=(url, path, entry), daemon=True)
            with self._lock:
                self._fetches.append((cell, t))
            t.start()
        else:
            local = urllib.request.url2pathname(urllib.parse.urlparse(url).path) if url.startswith("file:") else url
            if os.path.isfile(local):
                local = os.path.abspath(local)
                if os.path.dirname(local) in (self.folder, os.path.dirname(self.folder)):
                    entry[2] = local  # already beside the copy
                else:
                    try:
                        os.makedirs(self.folder, exist_ok=True)
                        shutil.copyfile(local, path)
                    except OSError as e:
                        self._not_saved(cell, e)
                    else:
                        entry[2] = path
        return True

    def _not_saved(self, cell, exc):
        from .run_causes import os_reason
        with self._lock:
            self._unsaved.setdefault(cell, f"无法把它打开的图表页面写入文件夹 {self.folder}（{os_reason(exc)}）："
                                           "请检查这个文件夹（或占了它名字的同名文件）后重新运行")

    def any_unsaved(self):
        """Whether any page could not be saved (asked before each call's own)."""
        return bool(self._unsaved)

    def unsaved(self, cell):
        """Why a page `cell` opened could not be saved in the pages folder, or None."""
        with self._lock:
            return self._unsaved.get(cell)

    def _target(self, cell, suffix):
        stem = safe_name(cell or "run")
        with self._lock:
            taken = {p[2] for p in self.pages}
        n = 1
        path = os.path.join(self.folder, stem + suffix)
        while path in taken or (n > 1 and os.path.exists(path)):
            n += 1
            path = os.path.join(self.folder, f"{stem} ({n}){suffix}")
        return path

    def _fetch(self, url, path, entry):
        try:
            with urllib.request.urlopen(url, timeout=30) as r:
                body = r.read()
        except OSError:
            return
        try:
            os.makedirs(self.folder, exist_ok=True)
            with open(path, "wb") as f:
                f.write(body)
        except OSError as e:
            self._not_saved(entry[0], e)
            return
        entry[2] = path

    def settle(self, cell=None, deadline=30.0):
        """Wait for the pages of `cell` (of every cell: None) being fetched, each
        until the deadline."""
        with self._lock:
            mine = [t for c, t in self._fetches if cell is None or c == cell]
            self._fetches = [(c, t) for c, t in self._fetches if cell is not None and c != cell]
        for t in mine:
            t.join(deadline)

    def of(self, cell):
        return [(url, path) for c, url, path in self.pages if c == cell]

    def forget(self, cell):
        """Forget the pages `cell` opened (it is computed again: its new pages take their names)."""
        with self._lock:
            if any(entry[0] == cell for entry in self.pages):
                self.pages = [entry for entry in self.pages if entry[0] != cell]
            self._unsaved.pop(cell, None)

    def install(self):
        import webbrowser
        catcher = self

        class CatchingBrowser(webbrowser.BaseBrowser):
            def open(self, url, new=0, autoraise=True):
                return catcher.open(url, new, autoraise)

        webbrowser.open = self.open
        webbrowser.open_new = lambda url: self.open(url, 1)
        webbrowser.open_new_tab = lambda url: self.open(url, 2)
        webbrowser.get = lambda using=None: CatchingBrowser("vantorhost")


def save_picture(folder, key, picture):
    """Save a picture a cell returned (a PIL image or a matplotlib figure) as
    `<sheet>!<cell>.png` in `folder`; (coordinate, path)."""
    ws, r, c = key
    os.makedirs(folder, exist_ok=True)
    coord = f"{A.col_letters(c)}{r}"
    path = os.path.join(folder, safe_name(f"{ws._name}!{coord}") + ".png")
    if hasattr(picture, "savefig"):
        picture.savefig(path)
    else:
        picture.save(path, format="PNG")
    return coord, path


def is_picture(value):
    if hasattr(value, "savefig"):
        return True
    try:
        from PIL import Image
        return isinstance(value, Image.Image)
    except ImportError:  # pragma: no cover
        return False
