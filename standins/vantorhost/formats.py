"""Formats of a range: Font, Interior and the borders, kept per cell; the same
objects serve a conditional format's rule and a chart's texts over a `PropStore`."""
from __future__ import annotations

from .com import ComObject, _lacks
from .state import RULES, check as _check

class _Format(ComObject):
    """A format object of a range (Font, Interior, a border): stores per cell."""

    _prefix = ""
    _members: dict = {}

    def __init__(self, rng, prefix=None):
        super().__init__()
        self._rng = rng
        if prefix is not None:
            self._prefix = prefix

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        members = type(self)._members
        key = _ci(members, name)
        if key is None:
            raise _lacks(self, name)
        return self._rng._get_prop(self._prefix + key, members[key])

    def __setattr__(self, name, value):
        if name.startswith("_"):
            object.__setattr__(self, name, value)
            return
        if RULES:
            _check(type(self).__name__, name, "set", self, value)
        members = type(self)._members
        key = _ci(members, name)
        if key is None:
            raise _lacks(self, name, setting=True)
        self._rng._set_prop(self._prefix + key, value)


def _ci(members, name):
    if name in members:
        return name
    low = name.lower()
    for k in members:
        if k.lower() == low:
            return k
    return None


class Font(_Format):
    _prefix = "Font."
    _members = {"Bold": False, "Italic": False, "Name": "等线", "Size": 11.0, "Color": 0,
                "ColorIndex": 1, "Underline": -4142, "Strikethrough": False, "Superscript": False,
                "Subscript": False, "FontStyle": "常规", "ThemeColor": None, "TintAndShade": 0,
                "OutlineFont": False, "Shadow": False, "Background": -4105}


class Interior(_Format):
    _prefix = "Interior."
    _members = {"Color": 16777215, "ColorIndex": -4142, "Pattern": -4142, "ThemeColor": None,
                "TintAndShade": 0, "PatternColor": 0}


class Border(_Format):
    _members = {"LineStyle": -4142, "Weight": 2, "Color": 0, "ColorIndex": -4105,
                "ThemeColor": None, "TintAndShade": 0}


class Borders(ComObject):
    """Range.Borders: call with an edge (xlEdgeLeft 7 ...) or set for all edges."""

    def __init__(self, rng):
        super().__init__()
        self._rng = rng

    def Item(self, Index):
        return Border(self._rng, f"Border{int(Index)}.")

    def __call__(self, Index):
        return self.Item(Index)

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        key = _ci(Border._members, name)
        if key is None:
            raise _lacks(self, name)
        return Border(self._rng, "Border7.").__getattr__(key)

    def __setattr__(self, name, value):
        if name.startswith("_"):
            object.__setattr__(self, name, value)
            return
        key = _ci(Border._members, name)
        if key is None:
            raise _lacks(self, name, setting=True)
        for edge in (7, 8, 9, 10):
            Border(self._rng, f"Border{edge}.").__setattr__(key, value)



class PropStore:
    """Stands in for a range behind a rule's Font, Interior and Borders."""

    def __init__(self):
        self.values = {}

    def _get_prop(self, prop, default=None):
        return self.values.get(prop, default)

    def _set_prop(self, prop, value):
        self.values[prop] = value
