"""Stand-in for xloil.pillow: pictures returned to cells.

On import the real module registers a return converter for PIL images; the
host runner here saves a returned picture and places it at the cell.
"""


class ReturnImage:
    def __init__(self, size=None, pos="top", origin=None, compress=True):
        self.size = size
        self.pos = pos


def __getattr__(name):
    if name.startswith("__"):
        raise AttributeError(name)
    raise AttributeError(f"the stand-in module xloil.pillow lacks {name!r}")
