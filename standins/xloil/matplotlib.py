"""Stand-in for xloil.matplotlib: figures returned to cells (registered on import)."""
from ._stub import PictureReturn, lacking


class ReturnFigure(PictureReturn):
    pass


__getattr__ = lacking("xloil.matplotlib")
