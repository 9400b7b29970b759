"""The system clipboard the model copies to (shared with the win32clipboard
stand-in), and the formats a picture is placed in."""
from __future__ import annotations

import io
import threading

from pywintypes import excel_error

from . import state


class Clipboard:
    """The system clipboard: formats -> data, opened by one owner at a time."""

    def __init__(self):
        self.formats = {}
        self.open = False
        self.lock = threading.RLock()
        self.image = None  # the picture behind CF_DIB, for tests

    def put(self, formats, image=None):
        if self.open:
            raise excel_error("Microsoft Excel cannot copy: the clipboard is open in another program.")
        scripted = state.pop("clipboard")  # a test decides what this copy places
        if scripted is not None:
            formats, image = scripted, None
        self.formats = dict(formats)
        self.image = image


CF_TEXT = 1
CF_BITMAP = 2
CF_DIB = 8
CF_UNICODETEXT = 13
CF_ENHMETAFILE = 14


def image_to_dib(img):
    buf = io.BytesIO()
    img.convert("RGB").save(buf, format="BMP")
    return buf.getvalue()[14:]  # CF_DIB is a BMP without its file header


def picture_formats(img, fmt):
    # xlBitmap (2) gives a device-independent bitmap; xlPicture (-4147) a metafile,
    # which Excel also offers as a bitmap.
    formats = {CF_DIB: image_to_dib(img)}
    if fmt != 2:
        formats[CF_ENHMETAFILE] = b" EMF" + image_to_dib(img)
    return formats
