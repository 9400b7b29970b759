"""Reading the arguments of a call as the host passes them: a reference gives the
value of its cell (numbers as floats, dates as serial numbers) or a 2-D array of
its block, cut to the filled part for a whole column or row; a text, number or
TRUE/FALSE is passed as written; an empty argument as None; a join with `&` as
the text the spreadsheet makes of its parts. A one-cell argument (alone or in a
join) holding an error value is not passed on: the formula gives that error, as
in the spreadsheet (a block keeps its error values, as an array passed to an
add-in does).

A block read once serves every later argument that names it, until its sheet
changes (a formula's own result written outside the block leaves it valid): the
same sealed array (`sealed`), so that a function may keep what it worked out from
it (a lookup's index, a range's typed columns) for as long as it is handed that
array, and none can change what the next one reads.

A cell whose value the run does not know (a formula the spreadsheet computes, which the
book was saved without a value for, the cells its saved spill covers, an add-in formula
left uncomputed for reading one: Runner._not_known; one the time-out stopped before its
answer: Runner._cut; and the empty cells that the answer of such a formula may spill over,
found as they are read, never listed: `reached`) is no empty cell: an argument that reads
one, alone, in a block or in a join, raises UnknownArgument, and the formula is not
computed.

A date cell is passed as a serial number made for that cell alone; the dates met
while reading are kept by that number object ({id: (number, date)}), so that a
result value that is one of them, handed back by the function, is written as its
date again, and no other number is, whatever its value (run_dates)."""
from __future__ import annotations

import datetime as dt
import math
import re
from bisect import bisect_left, bisect_right, insort

from . import addr as A
from . import formula as F
from .run_formulas import sizes_apart_text
from .run_report import KEEPS_SAVED_VALUE, NOT_THERE, SIZES_APART, error_text
from .values import CellError, excel_serial

_WHOLE = 100000  # a block larger than this is cut to the filled part, as a whole column or row is
_KEPT = 256  # blocks of a sheet kept read at the most (the latest ones)
_REACH_LOOKS = 64  # formulas beside the rows of an area looked at, in each column, for a spill that may cover it


class ArgumentProblem(Exception):
    """An argument that cannot be read (a bad reference, a missing sheet, a name the
    workbook does not define): the formula gets the error value `error`. With `error`
    None, an argument the run does not read (a defined name that stands for no cells: a
    constant, a formula): the formula is left alone, keeping its saved value, the text
    saying why. `kind` and `cause`: the run_report.Kind of its cause and the cause itself
    (the sheet or name that is not there), where many cells may fail for such a one."""

    def __init__(self, text, error="#REF!", kind=None, cause=None):
        super().__init__(text)
        self.error = error
        self.kind, self.cause = kind, cause


class ErrorArgument(Exception):
    """A one-cell argument that holds an error value: the formula gives that error."""

    def __init__(self, error, cell, ref, key=None):
        super().__init__(f"{ref} 是错误值 {error_text(error)}（{cell}）")
        self.error = error  # the CellError, or the error text a formula was given (#SPILL!)
        self.cell = cell  # Sheet!A1 of the cell that holds it
        self.key = key  # (sheet, row, col) of that cell
        self.ref = ref  # the reference as the formula writes it
        self.index = None  # which of the call's arguments names it (0-based)


class UnknownArgument(Exception):
    """An argument that reads a cell whose value the run does not know: the cell of a
    formula that the spreadsheet program computes (not the add-in), which the book was
    saved without a value for, or a cell its spill would fill; a formula the time-out
    stopped before its answer; or an add-in formula left uncomputed because it read one;
    or an empty cell that the answer of such a formula may cover (`reach`)."""

    def __init__(self, cell, owner, origin, ref, single, reach=False):
        super().__init__(ref)
        self.cell = cell  # (sheet, row, column) of the cell read
        self.owner = owner  # (sheet, row, column) of the formula that holds it or would spill into it
        self.origin = origin  # (sheet, row, column) of the formula whose value the book lacks
        self.ref = ref  # the reference as the formula writes it
        self.single = single  # whether the reference is that one cell
        self.reach = reach  # the cell is empty, and the answer of `owner` may spill over it
        self.index = None  # which of the call's arguments names it (0-based)


def resolve(wb, ws, arg, at=None):
    """(sheet, area) of a reference argument of a formula on `ws`; of a defined name, the
    cells it stands for, read from the formula's cell `at` ((row, column); None: A1) where
    the name is relative; of references joined by an operator (formula.Arg.built), the
    cells the operator gives."""
    if arg.built is None and arg.defined is None:
        return _plain(wb, ws, arg)
    try:
        return _ref(wb, ws, ws, arg, _Walk(at), None)
    except RecursionError:
        raise ArgumentProblem(f"{'名称' if arg.defined is not None else '引用'} {arg.value} 里的名称一层套一层，层数太多，"
                              "读不完：请在名称管理器里让这些名称更直接地代表单元格，减少名称套名称的层数") from None


def _plain(wb, ws, arg):
    """(sheet, area) of a reference written as cells (S!A1:B2, A1)."""
    text = arg.value
    try:
        book, sheet_name, areas = arg.where or A.parse(text)
    except A.AddressError as e:
        raise ArgumentProblem(f"引用 {text} 无效（{e}）：请改正这个引用") from None
    target = ws
    if sheet_name is not None:
        target = wb._find(sheet_name)
        if target is None:
            raise _no_sheet(text, sheet_name)
    return target, areas[0]


# names standing for names, one inside another, at the most: no ring (a ring is a name met
# again on its own path, `_named`), only a guard against a chain too long to follow
_NAMES_DEEP = 200


class _Walk:
    """One reading of a formula's reference from its cell `at`: the names being worked out,
    one inside another (`path`: to find a name that stands for itself), and each name's
    cells once worked out (`done`), so that a name that two others (or one, twice) use is
    worked out once, however deep the names go."""
    __slots__ = ("at", "path", "done")

    def __init__(self, at):
        self.at, self.path, self.done = at, [], {}


def _ref(wb, ws, scope, arg, walk, label):
    """(sheet, area) of a reference inside a formula on `ws` (a sheet-less reference means
    `ws`), or inside the name `label` (名称 X（…）, whose relative parts move with the
    formula's cell), the names in it read in `scope`: that sheet's own names before the
    workbook's; None: the workbook's alone."""
    if arg.built is not None:
        return _operated(wb, ws, scope, arg, walk, label)
    if arg.defined is not None:
        return _named(wb, ws, scope, arg, walk)
    target, area = _plain(wb, ws, arg)
    if label is not None and walk.at is not None:  # a relative part of a name's text moves with the formula's cell
        relative = A.relative_area(A.split_sheet(arg.value.strip("()"))[2])
        if relative is not None:
            area = A.moved(relative, walk.at[0] - 1, walk.at[1] - 1)
    return target, area


def _operated(wb, ws, scope, arg, walk, label):
    """(sheet, area) of references joined by an operator (formula.Arg.built), each read as
    `_ref` reads it."""
    what = label or f"引用 {arg.value} "
    operator, *parts = arg.built
    if operator == "union":
        raise ArgumentProblem(f"{what}是不相连的几块区域，函数的参数只能是一块区域：请改成一块区域", "#VALUE!")
    found = [_ref(wb, ws, scope, part, walk, label) for part in parts]
    if operator == "spill":
        return _spill_of(wb, arg, *found[0])
    target = found[0][0]
    if any(other is not target for other, _ in found[1:]):
        raise ArgumentProblem(f"{what}连接的区域不在同一张工作表上：请只连接同一张工作表上的区域",
                              "#REF!" if operator == "range" else "#VALUE!")
    areas = [area for _, area in found]
    if operator == "range":  # the block from one to the other
        return target, (min(a[0] for a in areas), min(a[1] for a in areas),
                        max(a[2] for a in areas), max(a[3] for a in areas))
    r1, c1 = max(a[0] for a in areas), max(a[1] for a in areas)  # the cells they share
    r2, c2 = min(a[2] for a in areas), min(a[3] for a in areas)
    if r1 > r2 or c1 > c2:
        raise ArgumentProblem(f"{what}的几块区域没有共同的单元格（交集为空）：请改正这些区域", "#NULL!")
    return target, (r1, c1, r2, c2)


def _spill_of(wb, arg, target, area):
    """(sheet, area) of a spill reference (D5#): the cells the formula in its cell spills
    over now (its own cell while it spills over none); #REF! where the cell holds no formula."""
    r, c = area[:2]
    cell = target._cells.get((r, c))
    if (r, c) != area[2:] or cell is None or cell.formula is None:
        where = A.quote_sheet(target._name) + "!" + A.area_text(area, False, False)
        raise ArgumentProblem(f"引用 {arg.value} 读的是 {where} 的公式溢出的区域，但 {where} "
                              f"{'不是一个单元格' if (r, c) != area[2:] else '没有公式'}：请让 # 前面是一个有公式的单元格")
    spills = getattr(wb, "_vh_spills", None)
    spilled = spills.of((target, r, c)) if spills is not None else None
    return target, spilled or (r, c, r, c)


def _named(wb, ws, scope, arg, walk):
    """(sheet, area) of the defined name an argument writes, as the spreadsheet reads it:
    a name of the sheet it is written after, or else of `scope` (the formula's sheet, or
    the sheet whose own name holds it), before the workbook's own; the names inside a
    name's text are read where that name is defined (inside a workbook's name, the
    workbook's). A name written with relative parts (S!$A1) is kept as the spreadsheet
    keeps it, relative to A1: it reads the cells as far from the formula's cell as they
    are from A1 (`A.moved`), on whichever sheet the formula is. A name met again while its
    own text is read stands for itself: #REF!."""
    sheet_name, name = arg.defined
    home = ws
    if sheet_name is not None:
        home = scope = wb._find(sheet_name)
        if home is None:
            raise _no_sheet(arg.value, sheet_name)
    names = getattr(wb, "_names", {})
    lower = name.lower()
    own = (scope._name.lower(), lower) if scope is not None else None
    defined = own if own is not None and own in names else (None, lower)
    done = walk.done.get((home, defined))
    if done is not None:
        return done
    known = wb._named_read
    key = (home._name.lower(),) + defined
    hit = known.get(key)
    if hit is None:
        found = names.get(defined)
        try:
            hit = (True, _cells_named(wb, home, found) if found else _undefined(arg.value))
        except ArgumentProblem as e:
            hit = (False, (str(e), e.error, e.kind, e.cause))
        known[key] = hit
    if not hit[0]:
        raise ArgumentProblem(*hit[1])
    if len(hit[1]) == 2:  # a name that stands for other names, or references joined by an operator
        expression, _ = hit[1]
        if defined in walk.path:
            ring = [names[d][0] for d in walk.path[walk.path.index(defined):]] + [names[defined][0]]
            raise ArgumentProblem(f"名称 {arg.value} 代表的名称又回到了它自己（{' → '.join(ring)}），名称互相引用成环："
                                  "请在名称管理器里改正这些名称，让其中一个代表单元格")
        if len(walk.path) >= _NAMES_DEEP:
            raise ArgumentProblem(f"名称 {names[walk.path[0]][0]} 代表的名称一层套一层，超过了 {_NAMES_DEEP} 层"
                                  f"（第 {_NAMES_DEEP} 层的 {arg.value} 仍代表名称）：请在名称管理器里让这些名称"
                                  "更直接地代表单元格，减少名称套名称的层数")
        walk.path.append(defined)
        try:
            done = _ref(wb, home, scope if defined[0] is not None else None, expression, walk,
                        f"名称 {arg.value}（{expression.value}）")
        finally:
            walk.path.pop()
    else:
        target, area, relative = hit[1]
        done = (target, area if relative is None or walk.at is None else
                A.moved(relative, walk.at[0] - 1, walk.at[1] - 1))
    walk.done[(home, defined)] = done
    return done


def _no_sheet(written, sheet_name):
    return ArgumentProblem(f"引用 {written} 无效：工作簿里没有名为 '{sheet_name}' 的工作表，请改正表名",
                           kind=NOT_THERE, cause=f"工作表 '{sheet_name}'")


def _undefined(written):
    raise ArgumentProblem(f"名称 {written} 没有定义：工作簿里没有这个名称（不带引号的 {written} 在公式里是名称）："
                          "请在名称管理器里定义它，或改成单元格引用；若它是文本，请用双引号括起来", "#NAME?",
                          NOT_THERE, f"名称 {written}")


# the parts of a union of areas (S!$A$1,S!$B$1), split at the commas outside quoted sheet names
_UNION = re.compile(r"(?:'(?:[^']|'')*'|[^,'])+")
_CONSTANT = re.compile(r'[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?%?|"(?:[^"]|"")*"|TRUE|FALSE|#[A-Z0-9/]+[!?]?|\{.*\}',
                       re.IGNORECASE | re.DOTALL)


def _cells_named(wb, home, found):
    """(sheet, area, what moves with the formula's cell when the area has relative parts
    (A.relative_area), else None) of the cells a defined name stands for (`found`: the name
    as defined and its text, S!$A$1:$A$2, also in brackets); ArgumentProblem when it stands
    for none."""
    name, text = found
    text = _unbracketed(text.strip().removeprefix("=").strip())
    expression = F.reference(text) if "#REF!" not in text else None
    if expression is not None and (expression.built is not None or expression.defined is not None):
        # other names (别名2 = 别名), a name as a corner (本行:本行C), an intersection (S!$A$1:$B$3 S!$B$1:$C$3)
        return expression, home
    if "#REF!" in text:
        raise ArgumentProblem(f"名称 {name} 代表的单元格已不存在（名称管理器里它写作 {text}）：请在名称管理器里改正"
                              "这个名称，或在公式里改用单元格引用")
    parts = _UNION.findall(text)
    if len(parts) > 1 and all(A.is_reference(part) for part in parts):
        raise ArgumentProblem(f"名称 {name} 代表不相连的几块区域（{text}），函数的参数只能是一块区域："
                              "请在名称管理器里把它改成一块区域，或在公式里改用单元格引用", "#VALUE!")
    try:
        book, sheet_name, areas = A.parse(text)
    except A.AddressError:
        if _CONSTANT.fullmatch(text):
            raise ArgumentProblem(f"名称 {name} 代表常量 {text}，不代表单元格（运行器只把代表单元格的名称读作参数；"
                                  f"要计算它，请在公式里直接写 {text}），{KEEPS_SAVED_VALUE}", None) from None
        raise ArgumentProblem(f"名称 {name} 代表公式 ={text}，不代表单元格（运行器只把代表单元格的名称读作参数），"
                              f"{KEEPS_SAVED_VALUE}", None) from None
    if book is not None:
        raise ArgumentProblem(f"名称 {name} 代表另一个工作簿里的单元格（{text}），运行器只读本工作簿的单元格，"
                              f"{KEEPS_SAVED_VALUE}", None)
    target = home if sheet_name is None else wb._find(sheet_name)
    if target is None:
        raise ArgumentProblem(f"名称 {name} 代表的单元格在工作表 '{sheet_name}' 上，但工作簿里没有这个工作表"
                              f"（名称管理器里它写作 {text}）：请在名称管理器里改正这个名称")
    return target, areas[0], A.relative_area(A.split_sheet(text)[2])


def _unbracketed(text):
    """A name's text without the brackets around the whole of it ((S!$A$1,S!$A$3) is the
    union S!$A$1,S!$A$3, as the spreadsheet writes a union inside a formula)."""
    while text.startswith("(") and text.endswith(")"):
        depth, quoted = 0, False
        for i, ch in enumerate(text):
            if ch == "'":
                quoted = not quoted
            elif not quoted and ch in "()":
                depth += 1 if ch == "(" else -1
                if depth == 0 and i < len(text) - 1:  # (A1)+(B1): the first bracket closes before the end
                    return text
        if depth != 0:
            return text
        text = text[1:-1].strip()
    return text


class ArgReader:
    def __init__(self, wb):
        import xloil
        self.wb = wb
        self._to_host = xloil._to_host
        self._reads = {}  # sheet -> {area: (change count, value, its date cells)}, the latest _KEPT of each
        self._cuts = {}  # sheet -> {whole column or row: (change count, its filled area or None)}
        # sheet -> {(row, col): (owner, origin)} of the cells whose value is not known
        # (Runner._not_known): the formula cell that holds it or would spill into it, and the
        # formula whose value the book lacks, each (sheet, row, col); and the same cells as
        # {col: sorted rows}, to find them inside an area
        self._unknown = {}
        self._unknown_columns = {}
        # sheet -> {(row, col): (owner, origin)} of the formulas not computed whose answer may
        # spill: the empty cells it may cover are not known either (found as an argument reads
        # them, never listed); the same as {col: sorted rows}, and the sorted columns
        self._spillers = {}
        self._spiller_columns = {}
        self._spiller_cols = {}
        self.formula_rows = {}  # sheet -> {col: sorted rows of its formula cells} (run_order.Order.columns)
        self.reaches = None  # reaches(formula key, area): whether its spill may reach the area (run_order)

    def not_known(self, ws, cells, owner, origin):
        """The value of `cells` ((row, col) of `ws`: the formula cell `owner` and those its
        spill would fill) is not known, for want of the value of the formula cell `origin`:
        an argument that reads one of them raises UnknownArgument naming them."""
        known = self._unknown.setdefault(ws, {})
        columns = self._unknown_columns.setdefault(ws, {})
        for r, c in cells:
            if (r, c) not in known:
                rows = columns.setdefault(c, [])
                if rows and rows[-1] > r:
                    insort(rows, r)
                else:
                    rows.append(r)  # (mostly: the walk goes row by row)
            known[(r, c)] = (owner, origin)

    def spill_unknown(self, key, owner, origin):
        """The answer of the formula cell `key`, not computed for want of the value of the
        formula cell `origin`, may spill: the empty cells it may reach are not known."""
        ws, r, c = key
        spillers = self._spillers.setdefault(ws, {})
        if (r, c) not in spillers:
            rows = self._spiller_columns.setdefault(ws, {}).setdefault(c, [])
            if not rows:
                insort(self._spiller_cols.setdefault(ws, []), c)
            insort(rows, r)
        spillers[(r, c)] = (owner, origin)

    def known_again(self, ws, cells, key=None):
        """`cells` of `ws` are no longer unknown (their formula `key` is computed anew)."""
        spillers = self._spillers.get(ws)
        if spillers and key is not None and spillers.pop(key[1:], None) is not None:
            r, c = key[1:]
            rows = self._spiller_columns[ws][c]
            del rows[bisect_left(rows, r)]
            if not rows:
                del self._spiller_columns[ws][c]
                self._spiller_cols[ws].remove(c)
        known = self._unknown.get(ws)
        if not known:
            return
        columns = self._unknown_columns[ws]
        for r, c in cells:
            if known.pop((r, c), None) is not None:
                rows = columns[c]
                del rows[bisect_left(rows, r)]

    def unknown_in(self, ws, area):
        """(row, col) of the first cell, row by row, of `area` on `ws` whose value is not
        known, or None."""
        known = self._unknown.get(ws)
        if not known:
            return None
        r1, c1, r2, c2 = area
        if r1 == r2 and c1 == c2:
            return (r1, c1) if (r1, c1) in known else None
        columns = self._unknown_columns[ws]
        if c2 - c1 + 1 <= len(columns):
            cols = (c for c in range(c1, c2 + 1) if c in columns)
        else:
            cols = (c for c in columns if c1 <= c <= c2)
        found = None
        for c in cols:
            rows = columns[c]
            i = bisect_left(rows, r1)
            if i < len(rows) and rows[i] <= r2 and (found is None or (rows[i], c) < found):
                found = (rows[i], c)
        return found

    def unknown_cells(self, ws, area, few):
        """(how many cells of `area` on `ws` have a value that is not known, the first
        `few` of them row by row as (row, col, owner, origin)), counted by each column's
        sorted rows, never cell by cell."""
        known = self._unknown.get(ws)
        if not known:
            return 0, []
        r1, c1, r2, c2 = area
        columns = self._unknown_columns[ws]
        if c2 - c1 + 1 <= len(columns):
            cols = [c for c in range(c1, c2 + 1) if c in columns]
        else:
            cols = [c for c in columns if c1 <= c <= c2]
        count, first = 0, []
        for c in cols:
            rows = columns[c]
            i, j = bisect_left(rows, r1), bisect_right(rows, r2)
            count += j - i
            first += [(r, c) for r in rows[i:min(j, i + few)]]
        first.sort()
        return count, [rc + known[rc] for rc in first[:few]]

    def reached(self, ws, area):
        """(row, col, owner, origin) of an empty cell of `area` on `ws` that the answer of a
        formula not computed may cover, or None. Only the nearest formula of each column
        above the area, and those beside its rows, may reach it (a formula's cell between
        cuts a spill off, and so does a typed cell and the block the formula's function
        declares: `reaches`); the cell looked at is the one of the area nearest to each (any
        spill reaching the area covers it)."""
        spillers = self._spillers.get(ws)
        if not spillers:
            return None
        r1, c1, r2, c2 = area
        columns = self._spiller_columns[ws]
        formulas = self.formula_rows.get(ws) or {}
        cols = self._spiller_cols[ws]
        for col in cols[:bisect_right(cols, c2)]:
            rows = columns[col]
            above = formulas.get(col, ())
            j = bisect_left(above, r1) - 1
            heads = [above[j]] if j >= 0 and (above[j], col) in spillers else []
            i, end = bisect_left(rows, r1), bisect_right(rows, r2)
            for r in heads + rows[i:min(end, i + _REACH_LOOKS)]:
                cell = self.covers((ws, r, col), area)
                if cell is not None:
                    return cell + spillers[(r, col)]
        return None

    def covers(self, key, area):
        """(row, col) of an empty cell of `area` (on the sheet of the formula cell `key`)
        that a spill of `key` may cover, or None: the cell of the area nearest to it (or,
        when that is its own cell, the ones right of and below it), which any spill of it
        over the area covers."""
        ws, r, c = key
        r1, c1, r2, c2 = area
        if r > r2 or c > c2:
            return None
        nr, nc = max(r, r1), max(c, c1)
        nearest = ((nr, nc),) if (nr, nc) != (r, c) else \
            tuple(cell for cell, inside in (((r, c + 1), c < c2), ((r + 1, c), r < r2)) if inside)
        cells = ws._cells
        for cell in nearest:
            held = cells.get(cell)
            if (held is None or (held.value is None and held.formula is None)) and self.reaches(key, cell + cell):
                return cell
        return None

    def _check_known(self, target, area, arg):
        """UnknownArgument when `area` of `target`, which the argument `arg` names, holds a
        cell whose value is not known."""
        single = area[0] == area[2] and area[1] == area[3]
        rc = self.unknown_in(target, area)
        if rc is not None:
            raise UnknownArgument((target,) + rc, *self._unknown[target][rc], arg.value, single)
        if self._spillers:
            found = self.reached(target, area)
            if found is not None:
                raise UnknownArgument((target,) + found[:2], *found[2:], arg.value, single, reach=True)

    def values(self, ws, args, dates, check=True, call=None, at=None):
        """The values of the arguments of a call in the cell `at` ((row, column)) of `ws`;
        the date cells met are added to `dates` (run_dates.DateCells: which serial number
        passed stands for which date). Not `check`: a cell whose value is not known is read
        as it is (empty). The ranges that the function of `call` (run_formulas.Call) pairs
        cell by cell are read lined up (`lined_up`)."""
        # (a call that leaves out an argument its function needs is not made: that is said first)
        lined = self.lined_up(ws, call, at) if call is not None and call.paired and not call.missing else {}
        out = []
        for i, a in enumerate(args):
            try:
                out.append(self.value(ws, a, dates, check, lined.get(i, False), at))
            except (ErrorArgument, UnknownArgument) as e:
                e.index = i
                raise
        return out

    def value(self, ws, arg, dates, check=True, lined=False, at=None):
        """The value of one argument of a formula in the cell `at` of `ws`; `lined`: the
        area its whole column is read as (None: nothing), when it is lined up with others
        (`lined_up`)."""
        if arg.kind == "empty":
            return None
        if arg.kind == "join":
            return "".join(self._text(ws, part, check, at) for part in arg.value)
        if arg.kind != "ref":
            return arg.value
        target, area = resolve(self.wb, ws, arg, at)
        if check and (self._unknown or self._spillers):
            self._check_known(target, area, arg)  # (the whole area as written: what it waits on)
        if lined is None:
            return None
        value = self.block(target, area, dates) if lined is False else self.block(target, lined, dates, written=False)
        if isinstance(value, (CellError, str)) and _holds_error(target._cells.get(area[:2])):
            raise ErrorArgument(_held_error(target._cells[area[:2]]), A.cell_text(target._name, area[0], area[1]),
                                arg.value, (target,) + area[:2])
        return value

    def _text(self, ws, part, check=True, at=None):
        """A part of a join as the spreadsheet turns it into text."""
        if part.kind == "text":
            return part.value
        if part.kind == "ref":
            target, (r, c, r2, c2) = resolve(self.wb, ws, part, at)
            if (r, c) != (r2, c2):  # (a reference written so is refused as the formula is read)
                raise ArgumentProblem(f"用 & 连接的名称 {part.value} 代表不止一个单元格（{A.quote_sheet(target._name)}!"
                                      f"{A.area_text((r, c, r2, c2))}）：& 只连接单个单元格，请改用代表一个单元格的"
                                      "名称或单元格引用", "#VALUE!")
            if check and (self._unknown or self._spillers):
                self._check_known(target, (r, c, r, c), part)
            cell = target._cells.get((r, c))
            value = None if cell is None else cell.value
            if _holds_error(cell):
                raise ErrorArgument(_held_error(cell), A.cell_text(target._name, r, c), part.value, (target, r, c))
            if isinstance(value, dt.date):
                value = excel_serial(value)  # a date joins as its serial number, as in the spreadsheet
        else:
            value = part.value
        return general_text(value)

    def block(self, ws, area, dates, written=True):
        """The value of `area` of `ws` as the formula writes it: one cell's value, or the
        block as a sealed array; a whole column or row (or an area larger than _WHOLE) cut to
        its filled part, as the host's array conversion does, and nothing when it holds
        nothing. Not `written`: the part a whole one is cut to (`lined_up`), an array
        however small."""
        r1, c1, r2, c2 = area
        if written and r1 == r2 and c1 == c2:
            cell = ws._cells.get((r1, c1))
            value = None if cell is None else cell.value
            host = self._to_host(value)
            if isinstance(value, dt.date):
                dates.add(host, value)
            return host
        if written and _is_whole(area):
            area = self._filled(ws, area)
            if area is None:
                return None
        reads = self._reads.setdefault(ws, {})
        hit = reads.get(area)
        if hit is None or hit[0] != ws._version:
            # one sealed array for every formula that names the block
            hit = _remember(reads, area, (ws._version,) + self._read(ws, area))
        dates.extend(hit[2])
        return hit[1]

    def _filled(self, ws, area):
        """The part of `area` of `ws` up to its last filled row and column, from its top-left
        cell (worked out once for each version of the sheet), or None when it holds nothing."""
        r1, c1, r2, c2 = area
        cuts = self._cuts.setdefault(ws, {})
        cut = cuts.get(area)
        if cut is None or cut[0] != ws._version:
            filled = [(r, c) for (r, c), cell in ws._cells.items()
                      if r1 <= r <= r2 and c1 <= c <= c2 and not cell.empty()]
            cut = _remember(cuts, area, (ws._version, (
                r1, c1, max(max(r for r, _ in filled), r1), max(max(c for _, c in filled), c1))
                if filled else None))
        return cut[1]

    def lined_up(self, ws, call, at=None):
        """{argument index: the area to read, or None for nothing} of the whole columns (or
        rows, or areas larger than _WHOLE) among the ranges that the function of `call` pairs
        cell by cell, cut to the same rows and columns: the most that any of them fills, so
        that they stay of one size, as the whole columns they are. Ranges whose sizes as
        written differ beside a whole one (A1:A3 beside Z:Z), which the spreadsheet refuses
        whatever they hold, raise ArgumentProblem with the function's error value for ranges
        of different sizes; without a whole one among them, the function tells so itself. A
        range of one cell, which the host passes as its value (nothing when it is empty: the
        function could not tell its size, nor an empty one from a range left empty), is read
        as the range of one cell it is; one holding an error value is passed as that value
        (the formula gets it without a call)."""
        written = []
        for i in call.paired:
            try:
                target, area = resolve(self.wb, ws, call.args[i], at)
            except ArgumentProblem:
                continue  # (reading the argument says what is wrong with it)
            written.append((i, target, area))
        lone = {i: area for i, target, area in written
                if _count(area) == 1 and not _holds_error(target._cells.get(area[:2]))}
        whole = [(i, target, area) for i, target, area in written if _is_whole(area)]
        if not whole:
            return lone
        first = written[0]
        for other in written[1:]:
            if _count(other[2]) != _count(first[2]):
                fn = call.rec.fn
                error = getattr(fn, "apart", "#VALUE!")
                sizes = [(i, call.args[i].value, _count(area)) for i, _, area in (first, other)]
                raise ArgumentProblem(f"{call.name} 得到 {error}：{sizes_apart_text(fn, *sizes)}", error, SIZES_APART)
        rows = cols = 0
        for _, target, area in whole:
            cut = self._filled(target, area)
            if cut is not None:
                rows, cols = max(rows, cut[2] - cut[0] + 1), max(cols, cut[3] - cut[1] + 1)
        if not rows:
            return {**lone, **{i: None for i, _, _ in whole}}
        return {**lone, **{i: (r1, c1, min(r2, r1 + rows - 1), min(c2, c1 + cols - 1))
                           for i, _, (r1, c1, r2, c2) in whole}}

    def _read(self, ws, area):
        """The cells of a block as the host passes them, as a sealed array, and
        {id(serial number): (serial number, date)} of its date cells: one pass over the block's cells or the
        sheet's filled cells, whichever are fewer."""
        import numpy as np
        r1, c1, r2, c2 = area
        height, width = r2 - r1 + 1, c2 - c1 + 1
        cells = ws._cells
        found = {}
        to_host = self._to_host
        flat = [None] * (height * width)

        def host(v):
            h = to_host(v)
            if isinstance(v, dt.date):
                found[id(h)] = (h, v)  # this serial number, and no other, stands for the date
            return h

        if height * width <= len(cells):
            get = cells.get
            at = 0
            for r in range(r1, r2 + 1):
                for c in range(c1, c2 + 1):
                    cell = get((r, c))
                    if cell is not None:
                        v = cell.value
                        flat[at] = v if v is None or type(v) is float or type(v) is str else host(v)
                    at += 1
        else:
            for (r, c), cell in cells.items():
                if r1 <= r <= r2 and c1 <= c <= c2:
                    v = cell.value
                    flat[(r - r1) * width + c - c1] = v if v is None or type(v) is float or type(v) is str else host(v)
        owner = np.empty(height * width, dtype=object)
        owner[:] = flat
        return _seal(owner).reshape(height, width), found

    def keep(self, ws, before, cells):
        """A formula's own result written into `cells` of `ws` (at change count
        `before`) leaves the blocks read at that count valid when it holds none of
        them: they are taken as read at the sheet's new count (a lookup column and
        its lookup formulas may share a sheet)."""
        if ws._version == before or not cells:
            return
        reads, cuts = self._reads.get(ws), self._cuts.get(ws)
        if not reads and not cuts:  # no block of the sheet read yet
            return
        rows = [r for r, _ in cells]
        cols = [c for _, c in cells]
        top, bottom, left, right = min(rows), max(rows), min(cols), max(cols)

        def apart(area):
            r1, c1, r2, c2 = area
            return bottom < r1 or top > r2 or right < c1 or left > c2 or not any(
                r1 <= r <= r2 and c1 <= c <= c2 for r, c in cells)

        for kept in (reads, cuts):
            for area, hit in (kept or {}).items():
                if hit[0] == before and apart(area):
                    kept[area] = (ws._version,) + hit[1:]


def _is_whole(area):
    """Whether an area is one the host cuts to its filled part: a whole column or row, or
    a block larger than _WHOLE."""
    r1, c1, r2, c2 = area
    return (r1 == 1 and r2 == A.MAX_ROWS) or (c1 == 1 and c2 == A.MAX_COLS) or _count(area) > _WHOLE


def _holds_error(cell):
    """Whether a cell (None: one never written) holds an error value: a CellError, or the
    error text the run gives a formula that has no CellError of its own (#SPILL!: its
    result could not spill), which a cell typed so holds as text."""
    return cell is not None and _held_error(cell) is not None


def _held_error(cell):
    """The error value a cell holds (`_holds_error`), or None."""
    value = cell.value
    if isinstance(value, CellError):
        return value
    return value if cell.formula is not None and type(value) is str and error_text(value) is not None else None


def _count(area):
    """How many cells an area holds as written."""
    r1, c1, r2, c2 = area
    return (r2 - r1 + 1) * (c2 - c1 + 1)


def _seal(owner):
    """Make `owner` (an array that owns its cells, nothing else has seen it yet)
    read-only and tell the add-in it is sealed: what a function works out from it may
    be kept for as long as it lives. A copy of it is an array like any other."""
    from vantorpy import _convert
    owner.flags.writeable = False
    return _convert.seal(owner)


def sealed(cells):
    """The cells of a block as the runner hands them: a copy made read-only at birth
    (no view of it that can write exists), sealed so with the add-in, and handed as a
    view, in which numpy refuses to turn writing back on. A function may keep what it
    works out from such an array while it is handed the same one; of any other
    read-only array (a copy of a sealed one too) numpy cannot tell whether a view that
    writes into it was taken."""
    import numpy as np
    owner = np.empty(np.shape(cells), dtype=object)
    owner[...] = cells
    return _seal(owner).view()


def _remember(kept, area, hit):
    """Keep `hit` for `area` as the latest of `kept`, forgetting the oldest past _KEPT."""
    kept.pop(area, None)
    kept[area] = hit
    if len(kept) > _KEPT:
        del kept[next(iter(kept))]
    return hit


def general_text(value):
    """A cell value as text the way the spreadsheet joins it: an empty cell as "",
    TRUE/FALSE, a number as the general format shows it (the add-in's own form of it,
    vantorpy._convert.general: at most 15 significant digits, the scientific form
    above 1E+15 and for a small number that would need more than 20 decimals), a
    number no cell can hold as #NUM!."""
    if value is None:
        return ""
    if isinstance(value, bool):
        return "TRUE" if value else "FALSE"
    if not isinstance(value, (int, float)):
        return str(value)
    d = float(value)
    if d != d or d in (math.inf, -math.inf):
        return "#NUM!"
    return _general(d)


def _general(d):
    """The add-in's general number form, bound at the first number joined: the add-in's
    package is chosen (installed or checkout) after this module is loaded."""
    global _general
    from vantorpy._convert import general
    _general = general
    return general(d)
