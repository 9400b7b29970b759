"""Stand-in for xloil.matplotlib: figures returned to cells (registered on import)."""


class ReturnFigure:
    def __init__(self, size=None, pos="top", origin=None, compress=True):
        self.size = size
        self.pos = pos


def __getattr__(name):
    if name.startswith("__"):
        raise AttributeError(name)
    raise AttributeError(f"the stand-in module xloil.matplotlib lacks {name!r}")
