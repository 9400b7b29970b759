"""Where a formula's error value comes from, for its reason: an error value that sits
in one of its range arguments (named by the cell where it arose, followed back
through the formula cells that passed it on), or two range arguments of different
sizes."""
from __future__ import annotations

from . import addr as A
from .run_args import ArgumentProblem, resolve
from .run_call import argument_name, is_reason, reason_of
from .values import CellError


def error_cells(ws):
    """(row, column, CellError) of every cell of `ws` that holds an error value, row by row."""
    return sorted(((r, c, cell.value) for (r, c), cell in ws._cells.items() if isinstance(cell.value, CellError)),
                  key=lambda found: found[:2])


def first_error_cell(wb, ws, args, text=None, errors_of=error_cells):
    """(argument index, reference, Sheet!A1, CellError) of the first cell, row by row,
    of a range argument that holds an error value (`text`'s, when given), or None.
    `errors_of(sheet)` gives the error cells of a sheet."""
    for i, arg in enumerate(args):
        if arg.kind != "ref":
            continue
        try:
            target, (r1, c1, r2, c2) = resolve(wb, ws, arg)
        except ArgumentProblem:
            continue
        for r, c, error in errors_of(target):
            if r1 <= r <= r2 and c1 <= c <= c2 and (text is None or error.value == text):
                return i, arg.value, f"{target._name}!{A.col_letters(c)}{r}", error
    return None


def _cells(value):
    """How many cells a range argument's value covers."""
    size = getattr(value, "size", None)
    if isinstance(size, int) and hasattr(value, "shape"):
        return size
    if isinstance(value, (list, tuple)):
        return sum(len(row) if isinstance(row, (list, tuple)) else 1 for row in value)
    return 1


def sizes_apart(what, values):
    """The first two range arguments (index, reference, cells) of different sizes, or None."""
    ranges = [(i, arg.value, _cells(values[i])) for i, arg in enumerate(what.args)
              if arg.kind == "ref" and i < len(values) and (hasattr(values[i], "shape")
                                                              or isinstance(values[i], (list, tuple)))]
    for k, (i, ref, n) in enumerate(ranges):
        for j, other, m in ranges[k + 1:]:
            if n != m:
                return (i, ref, n), (j, other, m)
    return None


def with_addresses(said, what):
    """`said` with the address after each range argument it names by name
    ("参数 criteria_range3 后面…" -> "参数 criteria_range3（采购!F2:F11）后面…")."""
    for i, arg in enumerate(what.args):
        if arg.kind != "ref":
            continue
        name = f"参数 {argument_name(what.rec.fn, i)}"
        at = said.find(name)
        end = at + len(name)
        if at >= 0 and not said[end:end + 1].isidentifier() and not said.startswith("（", end):
            rest = said[end:]
            said = f"{said[:end]}（{arg.value}）{rest[1:] if rest.startswith(' ') else rest}"
    return said


class Blame:
    """The reasons a call's error value gets from its arguments."""

    def __init__(self, wb, tally):
        self.wb = wb
        self.tally = tally
        self._errors = {}  # sheet -> (its change count, its error cells)

    def errors_of(self, ws):
        """The error cells of `ws`, worked out once for each version of the sheet."""
        kept = self._errors.get(ws)
        if kept is None or kept[0] != ws._version:
            kept = self._errors[ws] = (ws._version, error_cells(ws))
        return kept[1]

    def in_ranges(self, key, what, text=None):
        """(reason, cell where the error arose, CellError) when an error value (`text`'s,
        when given) sits in a range argument of the call, else None."""
        found = first_error_cell(self.wb, key[0], what.args, text, self.errors_of)
        if found is None:
            return None
        index, ref, cell, error = found
        origin = self.tally.origin_of(cell)
        arose = "" if origin == cell else f"（它源自 {origin}）"
        why = (f"参数 {argument_name(what.rec.fn, index)} 的区域 {ref} 中，单元格 {cell} 是错误值 "
               f"{error.value}{arose}：请先改正 {origin}")
        return why, origin, error

    def result(self, key, what, values):
        """blame(text, said) for the writer: (reason, cell where the error arose) of a
        result that holds the error value `text`, or None. An error value met in a range
        argument is named by its cell; else what the function said, with the address of
        each range argument it names; else two range arguments of different sizes."""
        def blame(text, said=""):
            found = self.in_ranges(key, what, text)
            if found is not None:
                return found[:2]
            if said:
                return with_addresses(said, what), None
            apart = sizes_apart(what, values)
            if apart is not None:
                (i, a, n), (j, b, m) = apart
                fn = what.rec.fn
                return (f"参数 {argument_name(fn, i)}（{a}，{n} 个单元格）和参数 {argument_name(fn, j)}"
                        f"（{b}，{m} 个单元格）大小不同：请把两个区域选成一样大"), None
            return None
        return blame

    def failure(self, key, what, error):
        """(reason, cell where it arose, CellError) when a call that raised `error` met an
        error value in a range argument: the formula gives that error value, as the
        spreadsheet's own functions do. Only for an error in the runtime's own words or
        one whose reason names an error value; else None."""
        if error is None:
            return None
        text = reason_of(error)
        if is_reason(text) and not any(e.value in text for e in CellError):
            return None
        found = self.in_ranges(key, what)
        if found is None:
            return None
        why, origin, value = found
        return f"{what.name} 遇到错误值，公式因此也得到 {value.value}：{why}", origin, value
