"""The base of every object of the stand-in Excel model: member access that
behaves like COM's dynamic dispatch, one-based collections, and `field`, the
one declarative property over a stored attribute."""
from __future__ import annotations

from pywintypes import excel_error

from .state import RULES, check as _check


def _lacks(obj, name, setting=False):
    what = "cannot set" if setting else "lacks"
    return AttributeError(
        f"the stand-in {type(obj).__name__} {what} the member {name!r} "
        f"(add it to standins/{type(obj).__module__.replace('.', '/')}.py if a caller needs it)")


class ComObject:
    """Base of every model object: Excel-like member access.

    `_defaults` names simple stored members and their initial values; any
    other name must be a Python attribute, property or method. Names are
    matched case-insensitively, like COM's dynamic dispatch.
    """

    _defaults: dict = {}

    def __init__(self):
        object.__setattr__(self, "_d", {})

    def __getattribute__(self, name):
        if RULES and name[:1] != "_":
            _check(type(self).__name__, name, "get", self)
        return object.__getattribute__(self, name)

    @classmethod
    def _all_defaults(cls):
        merged = {}
        for klass in reversed(cls.__mro__):
            merged.update(klass.__dict__.get("_defaults", {}))
        return merged

    @classmethod
    def _canonical(cls, name):
        low = name.lower()
        for klass in cls.__mro__:
            for key in klass.__dict__:
                if key.lower() == low and not key.startswith("_"):
                    return key
            for key in klass.__dict__.get("_defaults", {}):
                if key.lower() == low:
                    return key
        return None

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        defaults = type(self)._all_defaults()
        if name in defaults:
            return self._d.get(name, defaults[name])
        canon = type(self)._canonical(name)
        if canon and canon != name:
            return getattr(self, canon)
        raise _lacks(self, name)

    def __setattr__(self, name, value):
        if name.startswith("_"):
            object.__setattr__(self, name, value)
            return
        if RULES:
            _check(type(self).__name__, name, "set", self, value)
        cls = type(self)
        desc = getattr(cls, name, None)
        if isinstance(desc, property):
            if desc.fset is None:
                raise _lacks(self, name, setting=True)
            desc.fset(self, value)
            return
        if name in cls._all_defaults():
            self._d[name] = value
            return
        canon = cls._canonical(name)
        if canon and canon != name:
            setattr(self, canon, value)
            return
        raise _lacks(self, name, setting=True)


class Collection(ComObject):
    """A one-based COM collection: Count, Item(i), call with i or name, iteration."""

    def _items(self):
        raise NotImplementedError

    @property
    def Count(self):
        return len(self._items())

    def __len__(self):
        return len(self._items())

    def __iter__(self):
        return iter(list(self._items()))

    def Item(self, index):
        items = self._items()
        if isinstance(index, str):
            for it in items:
                if getattr(it, "Name", None) == index:
                    return it
            raise excel_error(f"The item named {index!r} was not found.")
        if isinstance(index, bool) or not isinstance(index, (int, float)) or int(index) != index:
            raise excel_error(f"Invalid index {index!r}.")
        i = int(index)
        if not 1 <= i <= len(items):
            raise excel_error(f"The index {i} is out of range (1 to {len(items)}).")
        return items[i - 1]

    def __call__(self, index):
        return self.Item(index)

    def __getitem__(self, index):
        # pywin32 indexes dispatch collections from zero
        items = self._items()
        return items[index]


def field(attr, convert=None, readonly=False):
    """A member kept in the attribute `attr`: read as stored, set through
    `convert` (when given); `readonly` members refuse assignment like COM's."""

    def get(self):
        return getattr(self, attr)

    if readonly:
        return property(get)

    def set_(self, value):
        object.__setattr__(self, attr, value if convert is None else convert(value))

    return property(get, set_)
