"""Where a formula's error value comes from, for its reason: an error value that sits
in one of its range arguments (named by the cell where it arose, followed back
through the formula cells that passed it on), or two range arguments of different
sizes. A function's reason that names a cell by its place in a range argument
("第 2 个单元格", marked on the error as its `cell_place`) gets that cell's address
instead. A call that failed while an argument its function cannot do without named an
empty cell is told that cell, unless its reason names it already or the cause lies
outside the formula (a connection, a key, a file)."""
from __future__ import annotations

import re

from . import addr as A
from .run_args import ArgumentProblem, general_text, resolve
from .run_call import argument_name, is_reason, reason_of
from .run_formulas import sizes_apart_text, takes_argument
from .run_report import ERROR_READ, SIZES_APART, cell_name
from .run_causes import cause_text, system_words
from .values import CellError


def error_cells(ws):
    """(row, column, CellError) of every cell of `ws` that holds an error value, row by row."""
    return sorted(((r, c, cell.value) for (r, c), cell in ws._cells.items() if isinstance(cell.value, CellError)),
                  key=lambda found: found[:2])


def first_error_cell(wb, key, args, text=None, errors_of=error_cells):
    """(argument index, reference, Sheet!A1, CellError) of the first cell, row by row,
    of a range argument of the formula cell `key` that holds an error value (`text`'s,
    when given), or None. `errors_of(sheet)` gives the error cells of a sheet; a range of
    fewer cells than its sheet holds is looked at cell by cell instead (a sheet's error
    cells change with each result written: many small ranges do not each go over them)."""
    for i, arg in enumerate(args):
        if arg.kind != "ref":
            continue
        try:
            target, (r1, c1, r2, c2) = resolve(wb, key[0], arg, key[1:])
        except ArgumentProblem:
            continue
        cells = target._cells
        if (r2 - r1 + 1) * (c2 - c1 + 1) < len(cells):
            found = ((r, c, cell.value) for r in range(r1, r2 + 1) for c in range(c1, c2 + 1)
                     if (cell := cells.get((r, c))) is not None and isinstance(cell.value, CellError))
        else:
            found = (error for error in errors_of(target) if r1 <= error[0] <= r2 and c1 <= error[1] <= c2)
        for r, c, error in found:
            if text is None or error.value == text:
                return i, arg.value, A.cell_text(target._name, r, c), error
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
    """The first two range arguments (index, reference, cells) of different sizes, or None.
    Of a function that names the ranges it pairs cell by cell (`paired`), only those: the
    keys of vXLookup may be any number beside the ranges it looks them up in."""
    fn = what.rec.fn
    pairs = getattr(fn, "paired", None)
    ranges = [(i, arg.value, _cells(values[i])) for i, arg in enumerate(what.args)
              if arg.kind == "ref" and i < len(values) and (hasattr(values[i], "shape")
                                                              or isinstance(values[i], (list, tuple)))
              and (not pairs or argument_name(fn, i) in pairs)]
    for k, (i, ref, n) in enumerate(ranges):
        for j, other, m in ranges[k + 1:]:
            if n != m:
                return (i, ref, n), (j, other, m)
    return None


def apart_kind(what, values, said):
    """SIZES_APART when the reason `said` of the call's error is that two of its range
    arguments differ in size (they do, and it names both), else None."""
    apart = sizes_apart(what, values)
    return SIZES_APART if apart is not None and all(f"（{ref}" in said for _, ref, _ in apart) else None


def empty_needed(wb, key, what, values):
    """(argument name, reference, Sheet!A1) of the first argument of the call of the
    formula cell `key` that its function cannot do without (its published `needed`) that
    names one empty cell, or None. An argument past
    the last one the function takes is none of them (the function's count says so)."""
    needs = getattr(what.rec.fn, "needed", None) or ()
    for i, arg in enumerate(what.args):
        if arg.kind != "ref" or i >= len(values):
            continue
        value = values[i]
        if not (value is None or (isinstance(value, str) and value == "")):
            continue
        name = takes_argument(what.rec.fn, i, what.most)
        if name is None or name not in needs:
            continue
        try:
            target, (r1, c1, r2, c2) = resolve(wb, key[0], arg, key[1:])
        except ArgumentProblem:
            continue
        if (r1, c1) == (r2, c2):
            return name, arg.value, A.cell_text(target._name, r1, c1)
    return None


def empty_cell_text(name, cell):
    """Why a call whose needed argument `name` names the empty `cell` got nowhere."""
    return f"参数 {name} 引用的单元格 {cell} 是空的：请在 {cell} 填上参数 {name} 的内容，或让它引用有内容的单元格"


def _told(said, empty, what):
    """Whether a reason names the empty cell already, or names another of the call's
    arguments (its own cause: a pattern the engine refused, a column number too large)."""
    name, ref, cell = empty
    if f"（{ref}）" in said or cell in said:
        return True
    others = {takes_argument(what.rec.fn, i, what.most) for i in range(len(what.args))} - {name, None}
    return any(re.search(f"参数 {re.escape(other)}(?![A-Za-z0-9_])", said) for other in others)


def with_addresses(said, what):
    """`said` with the address after each range argument it names by name
    ("参数 criteria_range3 后面…" -> "参数 criteria_range3（采购!F2:F11）后面…")."""
    for i, arg in enumerate(what.args):
        if arg.kind != "ref":
            continue
        # the name whole ("参数 criteria_range1" is not the start of "参数 criteria_range10")
        m = re.search(f"参数 {re.escape(argument_name(what.rec.fn, i))}(?![A-Za-z0-9_])", said)
        if m is not None and not said.startswith("（", m.end()):
            end = m.end()
            rest = said[end:]
            said = f"{said[:end]}（{arg.value}）{rest[1:] if rest.startswith(' ') else rest}"
    return said


def _blank(v):
    return v is None or (isinstance(v, float) and v != v) or (isinstance(v, str) and v == "") or \
        type(v).__name__ in ("NAType", "NaTType")


def _same(a, b):
    """Whether a value a function names (a cell's value, a column's header) is the value
    the host passed for a cell, seen through the conversions that keep it (an empty cell
    as None or NaN, a number as int or float, a header as its text)."""
    if a is b or (_blank(a) and _blank(b)):
        return True
    if _blank(a) or _blank(b):
        return False
    try:
        if a == b:
            return True
    except Exception:  # a value without a plain equality is no match
        return False
    return isinstance(a, (str, int, float)) and isinstance(b, (str, int, float)) and general_text(a) == general_text(b)


def _grid(value):
    """(rows, columns, cell(r, c)) of a range argument's value, or None for one value."""
    shape = getattr(value, "shape", None)
    if isinstance(shape, tuple) and len(shape) == 2 and hasattr(value, "__getitem__"):
        return shape[0], shape[1], lambda r, c: value[r, c]
    if isinstance(value, (list, tuple)) and value and all(isinstance(row, (list, tuple)) for row in value):
        width = len(value[0])
        if all(len(row) == width for row in value):
            return len(value), width, lambda r, c: value[r][c]
    return None


def placed_cell(wb, key, what, values, place):
    """Sheet!A1 of the cell that an error's `cell_place` (words, argument, column, index,
    value) points at: in the range of a table column (`index` counting the rows below
    the header row, the column found by its header) or of a range read row by row
    (column None, `index` counting its cells), in the argument the function names first,
    else in any range argument of the call, where the host passed that very value. None
    when no range argument holds it there (the function reshaped what it was given)."""
    _words, param, column, index, value = place
    if not isinstance(index, int) or isinstance(index, bool) or index < 0:
        return None
    fn = what.rec.fn
    refs = [i for i, arg in enumerate(what.args) if arg.kind == "ref" and i < len(values)]
    refs.sort(key=lambda i: argument_name(fn, i) != param)
    for i in refs:
        grid = _grid(values[i])
        if grid is None:
            continue
        height, width, cell = grid
        if width == 0:
            continue
        if column is None:
            r, c = divmod(index, width)
            if r >= height or not _same(value, cell(r, c)):
                continue
        else:
            r = index + 1
            if r >= height:
                continue
            c = next((c for c in range(width) if _same(column, cell(0, c)) and _same(value, cell(r, c))), None)
            if c is None:
                continue
        try:
            target, (r1, c1, _, _) = resolve(wb, key[0], what.args[i], key[1:])
        except ArgumentProblem:
            continue
        return A.cell_text(target._name, r1 + r, c1 + c)
    return None


def _places(error):
    """The `cell_place` of an error and of those it was raised from."""
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        place = getattr(error, "cell_place", None)
        if isinstance(place, tuple) and len(place) == 5 and isinstance(place[0], str) and place[0]:
            yield place
        error = error.__cause__ or error.__context__


def with_cell(said, error, wb, key, what, values):
    """`said` with the address of the cell it names by its place ("…的第 2 个单元格 '六千二'…"
    -> "…的单元格 图表数据!S3 '六千二'…"), when the error marks that place and a range
    argument of the call holds the cell; else `said` as it is."""
    for place in _places(error):
        at = said.find(place[0])
        if at < 0:
            continue
        cell = placed_cell(wb, key, what, values, place)
        if cell is not None:
            end = at + len(place[0])
            after = said[end:end + 1]
            gap = " " if after and not after.isspace() and after not in "，。：；、）)" else ""  # 单元格 表!F2 是空的
            return f"{said[:at]}单元格 {cell}{gap}{said[end:]}"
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
        found = first_error_cell(self.wb, key, what.args, text, self.errors_of)
        if found is None:
            return None
        index, ref, cell, error = found
        origin = self.tally.origin_of(cell)
        arose = "" if origin == cell else f"（它源自 {origin}）"
        why = (f"参数 {argument_name(what.rec.fn, index)} 的区域 {ref} 中，单元格 {cell} 是错误值 "
               f"{error.value}{arose}：请先改正 {origin}")
        return why, origin, error

    def result(self, key, what, values):
        """blame(text, said) for the writer: (reason, cell where the error arose, the
        run_report.Kind of its cause or None) of a result that holds the error value `text`,
        or None. An error value met in a range argument is named by its cell; else what the
        function said, with the address of each range argument it names; else two range
        arguments of different sizes."""
        def blame(text, said=""):
            found = self.in_ranges(key, what, text)
            if found is not None:
                return found[0], found[1], ERROR_READ
            said = with_addresses(said, what) if said else ""
            # ranges of different sizes, when the function said nothing, come before an
            # empty cell: the function did not look at the cell
            apart = None if said else sizes_apart(what, values)
            if apart is not None:
                return sizes_apart_text(what.rec.fn, *apart), None, SIZES_APART
            empty = empty_needed(self.wb, key, what, values)
            if empty is not None and not _told(said, empty, what):
                return empty_cell_text(empty[0], empty[2]), None, None
            if said:
                return said, None, apart_kind(what, values, said)
            return None
        return blame

    def reason(self, key, what, values, outcome):
        """The reason of a call that failed: the function's reason with the address of the
        cell it names by its place and of each range argument it names by name; an empty
        cell named by an argument the function cannot do without, when the reason does not
        name it and the cause lies in the formula."""
        said = with_addresses(with_cell(outcome.failure, outcome.error, self.wb, key, what, values), what)
        error = outcome.error
        if error is not None and (system_words(error) or cause_text(error, values) is not None):
            return said
        if what.most is not None and len(what.args) > what.most:  # its count of arguments, not what they hold
            return said
        empty = empty_needed(self.wb, key, what, values)
        if empty is not None and not _told(said, empty, what):
            return f"{what.name}：{empty_cell_text(empty[0], empty[2])}"
        return said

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


def unknown_text(what, error, formula_of, stopped_after=None, lacking=(0, ())):
    """Why a call was not computed: its argument reads a cell whose value is not known
    (run_args.UnknownArgument `error`): the cell, the formula whose value is missing
    (`formula_of(key)` gives a formula cell's text; `stopped_after(key)` the seconds after
    which the time-out stopped it, None when its book lacks its value), how many cells the
    call reads lack a value, with the first ones (`lacking`: count, [(cell, its origin)]),
    and what to do."""
    name = takes_argument(what.rec.fn, error.index or 0, what.most) or argument_name(what.rec.fn, error.index or 0)
    cell, origin = cell_name(error.cell), cell_name(error.origin)
    where = f"参数 {name} 读的单元格 {cell}" if error.single else f"参数 {name} 的区域 {error.ref} 中，单元格 {cell}"
    source = formula_of(error.origin)
    seconds = stopped_after(error.origin) if stopped_after is not None else None
    # a book that asks to be fully recomputed on opening held values beside its formulas
    # that were not taken (a writer's stand-ins, such as 0); any other, none
    dropped = error.origin[0]._wb._values_dropped
    lacks = "工作簿保存的{}公式的值不可信" if dropped else "工作簿没有保存{}公式的值"
    spill = "可能溢出的区域里" if error.reach else "溢出的区域里"
    if seconds is not None:
        cut = f"运行 {seconds} 秒后被 --timeout 停止，没有得到结果"
        if error.owner == error.origin:
            what_it_is = (f"的公式 {source} {cut}" if error.cell == error.origin else
                          f"在 {origin} 的公式 {source} {spill}，那个公式{cut}")
        else:
            owner = cell_name(error.owner)
            held = (f"的公式 {formula_of(error.owner)} " if error.cell == error.owner else
                    f"在 {owner} 的公式 {formula_of(error.owner)} {spill}，那个公式")
            what_it_is = f"{held}也没有计算：它读到的 {origin} 的公式 {source} {cut}"
        return (f"{what.name} 没有计算：{where} {what_it_is}{_lacking_text(lacking)}："
                "请加大 --timeout 的秒数（--timeout 0 不限时），或检查那个公式要连接的服务，再运行")
    if error.owner == error.origin:
        what_it_is = (f"是由电子表格程序计算的公式 {source}" if error.cell == error.origin else
                      f"在 {origin} 的公式 {source} {spill}" + ("，它由电子表格程序计算" if error.reach else "")) \
            + "，" + lacks.format("这个")
    else:
        owner = cell_name(error.owner)
        held = (f"的公式 {formula_of(error.owner)} " if error.cell == error.owner else
                f"在 {owner} 的公式 {formula_of(error.owner)} {spill}，那个公式")
        what_it_is = (f"{held}也没有计算：它读到的 {origin} 是由电子表格程序计算的公式 {source}，"
                      + lacks.format("那个"))
    why = ("运行器只计算加载项的公式，不用这样的值：工作簿标明了打开时重新计算全部公式，由程序写出、"
           "没在电子表格程序中保存过的工作簿就这样标明，公式旁只带写出它的程序填上的值，如 0" if dropped else
           "运行器只计算加载项的公式，不把它当作空单元格；由程序写出、没在电子表格程序中保存过的工作簿就不带公式的值")
    spilled = error.cell != error.origin and error.owner == error.origin
    places = [origin] + [p for p in dict.fromkeys(cell_name(o) for _, o in lacking[1] if stopped_after is None
                                                  or stopped_after(o) is None) if p != origin]
    if len(places) > 1:
        more = " 等单元格" if lacking[0] > len(lacking[1]) else " "
        fix = f"或在 {'、'.join(places)}{more}写上它们的值"
    else:
        fix = f"或在 {origin} {'溢出的区域' if spilled else ''}写上它的值"
    return (f"{what.name} 没有计算：{where} {what_it_is}（{why}）{_lacking_text(lacking)}："
            f"请在电子表格程序中打开工作簿并保存一次（用 LibreOffice 时先按 Ctrl+Shift+F9 重新计算全部公式），{fix}，再运行")


def _lacking_text(lacking):
    """How many cells a call reads have no known value, and the first ones, when more than one."""
    count, first = lacking[0], lacking[1]
    if count <= 1:
        return ""
    names = "、".join(cell_name(cell) for cell, _ in first)
    return f"；它读的单元格中共有 {count} 个没有可用的值（{names}{' 等' if count > len(first) else ''}）"
