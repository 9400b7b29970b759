"""The first step of a formula cell: reading its text and deciding what the run
does with it. A cell is a call of a published function (evaluated), a formula
left for the spreadsheet program (kept as it is, or with its saved value when it
uses a published function the runner does not call: inside an expression, or
with an expression among its arguments), or a problem (a text that cannot be read,
an unknown function)."""
from __future__ import annotations

from dataclasses import dataclass, field

from . import formula as F
from .formula import call_shape, is_builtin_name


@dataclass
class Call:
    """A formula that is one call of a published function."""
    name: str  # as the formula writes it
    rec: object  # the function's registration
    args: list  # formula.Arg
    refs: list = field(default_factory=list)  # the reference arguments (joined ones too), in order


@dataclass
class LeftAlone:
    why: str
    keeps_saved_value: bool = False


@dataclass
class Refused:
    """A formula the run cannot evaluate: its reason and the error value it gets."""
    reason: str
    error: str


LEFT_FOR_THE_SPREADSHEET = "left for the spreadsheet program"


class Formulas:
    """Reads formula texts against the functions the entry script published."""

    def __init__(self, functions, unpublished):
        self.functions = functions  # lower-case name -> registration
        self.unpublished = {k.lower(): v for k, v in unpublished.items()}

    def read(self, text):
        """Call, LeftAlone or Refused for a formula text."""
        try:
            name, args = F.parse(text)
        except F.FormulaError as e:
            return self._not_one_call(text, e)
        rec = self.functions.get(name.lower())
        if rec is None:
            why = self.unpublished.get(name.lower())
            if why is not None:
                return Refused(f"{name} is not published ({why})", "#NAME?")
            if not is_builtin_name(name):
                return Refused(f"unknown function {name!r} in {text!r} (not published by the entry script)", "#NAME?")
            return LeftAlone(LEFT_FOR_THE_SPREADSHEET)
        return Call(name, rec, args, F.refs(args))

    def _not_one_call(self, text, error):
        shape = call_shape(text)
        if shape is True or (error.malformed and shape and (shape.lower() in self.functions
                                                            or not is_builtin_name(shape))):
            return Refused(f"malformed formula {text!r}: {error}", "#VALUE!")
        called = [n for n in F.called_names(text) if n.lower() in self.functions]
        if called:
            # an expression around or inside published calls (=IFERROR(vUpper(A1), ""),
            # =vUpper(TRIM(A2))): the spreadsheet could not recalculate it without the
            # add-in, so its saved value stays
            return LeftAlone(f"not one call of a published function ({', '.join(dict.fromkeys(called))} "
                             "with an expression around or inside it); its saved value is kept", True)
        if shape and not is_builtin_name(shape):
            why = self.unpublished.get(shape.lower())
            if why is not None:
                return Refused(f"{shape} is not published ({why})", "#NAME?")
            return Refused(f"unknown function {shape!r} in {text!r} (not published by the entry script)", "#NAME?")
        return LeftAlone(LEFT_FOR_THE_SPREADSHEET)
