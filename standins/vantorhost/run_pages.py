"""Pages and pictures of a run, saved in the pages folder beside the copy
(`<copy>.pages`), each named after the cell that made it; the files the functions left
in the run's working folder, kept there too."""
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
    """A plain file name made from a text (a sheet name and cell address: a quoted sheet
    name is written without its quotes, `'my data'!D7` as `my data!D7`)."""
    quoted = re.match(r"'((?:[^']|'')+)'!", text)
    if quoted:
        text = quoted.group(1).replace("''", "'") + text[quoted.end() - 1:]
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
        self._dropped = {}  # cell name -> the files of the pages it opened that could not be saved
        self._lock = threading.Lock()
        self._writing = threading.Lock()  # held while a fetched page is written
        self._closed = False  # no fetched page is written any more (the run stopped)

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
            local = _local_file(url)
            if local is not None and os.path.isfile(local):
                local = os.path.abspath(local)
                if os.path.dirname(local) in (self.folder, os.path.dirname(self.folder)):
                    entry[2] = local  # already beside the copy
                else:
                    try:
                        os.makedirs(self.folder, exist_ok=True)
                        shutil.copyfile(local, path)
                    except OSError as e:
                        self._not_saved(cell, path, e)
                        with self._lock:  # the cell fails for it: the page is not kept under another name
                            self._dropped.setdefault(cell, set()).update((url, os.path.realpath(local)))
                    else:
                        entry[2] = path
        return True

    def _not_saved(self, cell, path, exc):
        with self._lock:
            self._unsaved.setdefault(cell, unsaved_reason("它打开的图表页面", self.folder, path, exc))

    def any_unsaved(self):
        """Whether any page could not be saved (asked before each call's own)."""
        return bool(self._unsaved)

    def unsaved(self, cell):
        """Why a page `cell` opened could not be saved in the pages folder, or None."""
        with self._lock:
            return self._unsaved.get(cell)

    def dropped(self, url_or_path):
        """Whether the file a page was opened from (the address it was opened with, or the
        file's path) could not be saved in the pages folder: its cell failed for that, and
        the file is neither kept nor named as a page opened in the browser."""
        with self._lock:
            if not self._dropped:
                return False
            keys = {str(url_or_path), os.path.realpath(str(url_or_path))}
            return any(keys & files for files in self._dropped.values())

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
        failed = None
        with self._writing:
            if self._closed:
                return
            try:
                os.makedirs(self.folder, exist_ok=True)
                with open(path, "wb") as f:
                    f.write(body)
            except OSError as e:
                failed = e
        if failed is not None:
            self._not_saved(entry[0], path, failed)
            return
        entry[2] = path

    def close(self):
        """Write no fetched page from now on (a stopped run removes the pages folder, and
        a page fetched meanwhile would make it again); a page being written is finished
        first."""
        with self._writing:
            self._closed = True

    def settle(self, cell=None, deadline=30.0):
        """Wait for the pages of `cell` (of every cell: None) being fetched, each
        until the deadline."""
        if not self._fetches:  # (most calls open no page)
            return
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
            self._dropped.pop(cell, None)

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


def _local_file(url):
    """The file a page's address names (a file: address or a path), or None (a web address)."""
    url = str(url)
    if url.startswith("file:"):
        return urllib.request.url2pathname(urllib.parse.urlparse(url).path)
    if re.match(r"[A-Za-z][A-Za-z0-9+.-]*://", url):
        return None
    return url


def unsaved_reason(what, folder, path, exc):
    """Why `what` (它打开的图表页面, 它得到的图片) could not be written as `path` in the pages
    folder `folder`: a folder of that name is named as such, else the pages folder and
    the cause."""
    from .run_causes import os_reason
    if os.path.isdir(path):
        return f"无法把{what}存为 {path}（那里已有一个同名的文件夹）：请移走或改名这个文件夹后重新运行"
    return (f"无法把{what}写入文件夹 {folder}（{os_reason(exc)}）："
            "请检查这个文件夹（或占了它名字的同名文件）后重新运行")


def picture_path(folder, key):
    """`<folder>/<sheet>!<cell>.png`, where the picture a cell returned is saved."""
    ws, r, c = key
    return os.path.join(folder, safe_name(f"{ws._name}!{A.col_letters(c)}{r}") + ".png")


def save_picture(folder, key, picture):
    """Save a picture a cell returned (a PIL image or a matplotlib figure) as
    `<sheet>!<cell>.png` in `folder`; (coordinate, path)."""
    _, r, c = key
    os.makedirs(folder, exist_ok=True)
    coord = f"{A.col_letters(c)}{r}"
    path = picture_path(folder, key)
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


_NUMBERED = re.compile(r"(.*) \((\d{1,6})\)")


def name_order(name):
    """Sorts "clip.mp4" before "clip (2).mp4" before "clip (10).mp4": the files a run made
    under one name keep their order when they take the next free names."""
    stem, ext = os.path.splitext(name)
    numbered = _NUMBERED.fullmatch(stem)
    return (numbered.group(1), ext, int(numbered.group(2))) if numbered else (stem, ext, 1)


def free_name(folder, name):
    """`folder/name`, or when something has that name the next free one: "clip (2).mp4",
    and after "clip (2).mp4" "clip (3).mp4"."""
    path = os.path.join(folder, name)
    if not os.path.lexists(path):
        return path
    base, ext, n = name_order(name)
    while True:
        n += 1
        path = os.path.join(folder, f"{base} ({n}){ext}")
        if not os.path.lexists(path):
            return path


def keep_file(old, pages, rel):
    """Move the file `old` into the pages folder `pages` as `rel`, in the folders `rel`
    names there, under its own name or the next free one. Returns (its new path, the line
    that says where it went when that is not `pages/rel`, or None). A folder of `rel` that
    cannot be made (a file of its name is there) puts it in the pages folder itself; an
    OSError when even that folder cannot be written."""
    from .run_causes import os_reason
    want = os.path.join(pages, rel)
    folder = os.path.dirname(want)
    why = None
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as e:
        if folder == pages:
            raise
        why = os_reason(e)
        folder = pages
        os.makedirs(folder, exist_ok=True)
    new = free_name(folder, os.path.basename(rel))
    shutil.move(old, new)
    if why is not None:
        return new, f"无法建立文件夹 {os.path.dirname(want)}（{why}），函数写出的文件 {rel} 改存为 {new}"
    if new != want:
        return new, f"{want} 已经有了，函数写出的文件另存为 {new}"
    return new, None


def moved_in(text, moved, work, pages):
    """`text` with the paths of the working folder `work` that `moved` maps (old -> new)
    put at their new places, and any other path inside it at its place in `pages`."""
    if work not in text:
        return text
    for old in sorted(moved, key=len, reverse=True):
        if old in text:
            text = text.replace(old, moved[old])
    return text.replace(work + os.sep, pages + os.sep).replace(work, pages)
