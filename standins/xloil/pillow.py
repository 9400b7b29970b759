"""Stand-in for xloil.pillow: pictures returned to cells.

On import the real module registers a return converter for PIL images; the
host runner here saves a returned picture and places it at the cell.
"""
from ._stub import PictureReturn, lacking


class ReturnImage(PictureReturn):
    pass


__getattr__ = lacking("xloil.pillow")
