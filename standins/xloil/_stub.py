"""Shared pieces of the stand-in sub-modules of xloil."""


class PictureReturn:
    """A return converter's options: where a picture returned to a cell goes."""

    def __init__(self, size=None, pos="top", origin=None, compress=True):
        self.size = size
        self.pos = pos


def lacking(module):
    """A module __getattr__ that names what the stand-in lacks."""
    def __getattr__(name):
        if name.startswith("__"):
            raise AttributeError(name)
        raise AttributeError(f"the stand-in module {module} lacks {name!r}")
    return __getattr__
