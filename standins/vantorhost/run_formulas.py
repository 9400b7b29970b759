"""The first step of a formula cell: reading its text and deciding what the run
does with it. A cell is a call of a published function (evaluated), a formula
left for the spreadsheet program (kept as it is, or with its saved value when it
uses a published function the runner does not call: inside an expression, or
with an expression among its arguments), or a problem (a text that cannot be read,
an unknown function)."""
from __future__ import annotations

import inspect
import re
from dataclasses import dataclass, field

from . import formula as F
from .formula import call_shape, is_builtin_name
from .run_report import KEEPS_SAVED_VALUE, LEFT_FOR_THE_SPREADSHEET


@dataclass
class Call:
    """A formula that is one call of a published function."""
    name: str  # as the formula writes it
    rec: object  # the function's registration
    args: list  # formula.Arg
    refs: list = field(default_factory=list)  # the reference arguments (joined ones too), in order
    takes: int = 0  # how many arguments the function is passed at the least (see `passed`)
    missing: str | None = None  # why it is not called: it leaves out an argument the function needs (`not_given`)
    most: int | None = None  # how many arguments the function takes at the most (None: no bound)
    sends: bool = False  # its call reaches beyond the run (`sends`): computed once, from final values
    covers: tuple | None = None  # (rows, columns) its answer may fill at the most, None in either: no bound (`covers`)
    paired: tuple = ()  # the reference arguments whose ranges its function pairs cell by cell (`paired`)
    # how its function's block is worked out from the arguments (`cover_plan`), when a side of it is a
    # count an argument gives, which a typed cell may hold (`counted_from_cells`); else None
    counted: tuple | None = None
    exact: bool = False  # its answer fills the whole of its block whatever it holds (`exact_plan`)


@dataclass
class LeftAlone:
    why: str
    keeps_saved_value: bool = False


@dataclass
class Refused:
    """A formula the run cannot evaluate: its reason and the error value it gets."""
    reason: str
    error: str


def unknown_function(name, text):
    return f"未知的函数 '{name}'（公式 {text}）：加载项没有这个函数，请检查函数名的拼写"


def not_published(name, why):
    return f"函数 {name} 没有发布（{why}）：请重新安装加载项"


# The formula reader's complaints, as the formula's author is told them.
_FAULTS = (
    (r"the closing '\)' is missing", "缺少右括号 )"),
    (r"a text argument has no closing '\"'", "文本参数缺少结尾的引号 \""),
    (r"'\(' expected after", "函数名后面缺少左括号 ("),
    (r"',' or '\)' expected at position (\d+)", r"第 \1 个字符处应是逗号或右括号"),
    (r"unexpected text after the call", "函数调用后面还有多余的内容"),
    (r"no function name at position (\d+)", r"第 \1 个字符处缺少函数名"),
    (r"bad reference '(.*?)': (.*)", r"引用 \1 无效：\2"),
    (r"cannot read the argument (.*?) \(", r"无法读懂参数 \1"),
    (r"a text, number or cell is expected after '&' at position (\d+)", r"第 \1 个字符处的 & 后面缺少文本、数字或单元格"),
    (r"joined with '&' is not one cell", "用 & 连接的引用必须是单个单元格"),
)


def malformed(text, error):
    """The reason of a formula text the reader cannot read."""
    what = str(error)
    for pattern, zh in _FAULTS:
        m = re.search(pattern, what)
        if m:
            return f"公式 {text} 写法有误（{m.expand(zh)}）：请按 =函数名(参数1, 参数2, …) 的形式改正"
    if re.search(r"[\u4e00-\u9fff]", what):  # the reader's own words are already the user's
        return f"公式 {text} 写法有误（{what}）：请按 =函数名(参数1, 参数2, …) 的形式改正"
    return f"公式 {text} 写法有误：请按 =函数名(参数1, 参数2, …) 的形式改正"


def passed(fn):
    """How many arguments a published function is passed at the least: the arguments it
    needs, those left out at the end of the formula as empty ones (None), as the
    spreadsheet passes an empty argument. An optional one left out keeps its default
    (what an empty one gets), and a function that counts its arguments (a criteria range
    whose criterion is left out) still sees them as given."""
    required = getattr(fn, "required", None)
    if isinstance(required, int) and not isinstance(required, bool):
        return required
    try:
        params = list(inspect.signature(fn).parameters.values())
    except (TypeError, ValueError):
        return 0
    count = 0
    for p in params:
        if p.kind not in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD) or p.default is not p.empty:
            break
        count += 1
    return count


def sends(fn):
    """Whether a call of a published function reaches beyond the run: it sends a request or
    a mail, downloads, schedules a notice, speaks, shows a page or picture, writes a file.
    The entry script says so of each function it publishes (`fn.sends`); a function that
    says nothing only computes its value. Such a call cannot be taken back: the run makes
    it once, from the final values of the cells it reads, where a formula that only
    computes may be computed again when a spill lands on cells it read."""
    return getattr(fn, "sends", False) is True


def may_spill(fn):
    """Whether the answer of a published function may cover more cells than its own (a
    table, a list that spills right and down): the entry script says of a function that
    fills only its own cell that its block is one cell (`fn.covers`, see `covers`); one
    that says nothing may."""
    return getattr(fn, "covers", None) != (1, 1)


def covers(fn, args):
    """The block a call of a published function may fill from its own cell at the most:
    (rows, columns), each None when its answer has no bound that way; None when the entry
    script says nothing (the answer may spill any way). The entry script says so of each
    function whose answer has a shape (`fn.covers`): (1, 1) of one that fills its own cell
    only. A side may be worked out from the formula's arguments: the name of the argument
    whose whole number gives it (it counts when the formula writes it as one), or ("rows",
    name), ("columns", name), ("cells", name): as many as the range that argument names
    (a reference of one area, as the formula writes it), with a tuple of names the most of
    their ranges; an argument of one value (a text,
    a number, TRUE/FALSE, a join, one written as nothing or left out) counts as one cell,
    and a defined name or a reference of several areas gives no bound."""
    return covers_of(cover_plan(fn), args)


def counted_from_cells(plan):
    """Whether a side of the block of `plan` is a count an argument gives, which a formula
    may write as a reference to a typed cell (see `covers_of`)."""
    return plan is not None and plan[0] != "fixed" and any(
        isinstance(side, tuple) and side[0] is None for side in plan)


def exact_plan(plan):
    """Whether the block of `plan` is the one its answer fills, not a bound (a side given as a
    whole number, by the function or by a count an argument gives); a side worked out from
    the extent of a range is a bound only (a filter gives fewer rows than it reads)."""
    if plan is None:
        return False
    sides = plan[1] if plan[0] == "fixed" else plan
    return all(type(side) is int or (isinstance(side, tuple) and side[0] is None and type(side[1]) is int)
               for side in sides)


def cover_plan(fn):
    """What `covers` works out for the calls of `fn`: its block when no argument decides
    it (None: no block), else each side as a bound, or as (measure, index of the argument
    it is worked out from) (`covers_of`)."""
    shape = getattr(fn, "covers", None)
    if not isinstance(shape, tuple) or len(shape) != 2:
        return None
    names = None
    sides = []
    for side in shape:
        if isinstance(side, int) and not isinstance(side, bool):
            sides.append(side if side >= 1 else None)
            continue
        measure = None
        if isinstance(side, tuple) and len(side) == 2 and side[0] in _MEASURES:
            measure, side = _MEASURES[side[0]], side[1]
        if names is None and isinstance(side, (str, tuple)):
            names = argument_names(fn)
        if measure is not None and isinstance(side, tuple) and side and all(n in names for n in side):
            sides.append((measure, tuple(names.index(n) for n in side)))  # the most of several
            continue
        sides.append((measure, names.index(side)) if isinstance(side, str) and side in names else None)
    return tuple(sides) if any(isinstance(side, tuple) for side in sides) else ("fixed", tuple(sides))


def paired(fn, args, takes=0):
    """The indexes of the reference arguments of a call whose ranges its function pairs
    cell by cell (the entry script names them: `fn.paired`), when they are two or more. A
    range in a group that the formula leaves unfinished at its end (a criteria range
    without its criterion) is none of them: the function says first what is missing."""
    names = getattr(fn, "paired", None)
    if not names or not isinstance(names, (tuple, list)):
        return ()
    group = _group(fn)
    finished = len(args) if len(args) <= takes else len(args) - (len(args) - takes) % group
    found = tuple(i for i, arg in enumerate(args[:finished])
                  if arg.kind == "ref" and argument_name(fn, i) in names)
    return found if len(found) > 1 else ()


def _group(fn):
    """How many arguments the further arguments of a function come in (`group`: a
    criteria range and its criterion), 1 when they come one by one."""
    group = getattr(fn, "group", 1)
    return group if isinstance(group, int) and not isinstance(group, bool) and group > 1 else 1


def sizes_apart_text(fn, first, second):
    """Why two range arguments of a function, each (index, reference, cells), cannot be
    paired cell by cell."""
    (i, a, n), (j, b, m) = first, second
    return (f"参数 {argument_name(fn, i)}（{a}，{n} 个单元格）和参数 {argument_name(fn, j)}"
            f"（{b}，{m} 个单元格）大小不同：请把两个区域选成一样大")


def covers_of(plan, args, typed=None):
    """The block of a call with the formula's arguments `args`, by the plan of its function.
    `typed(arg)`: the value of the typed cell (no formula's) that a reference argument
    names, else None: a count a typed cell holds gives the block as the written one does."""
    if plan is None:
        return None
    if plan[0] == "fixed":
        return plan[1]
    return tuple(_extent(side, args, typed) if isinstance(side, tuple) else side for side in plan)


_MEASURES = {"rows": lambda r1, c1, r2, c2: r2 - r1 + 1, "columns": lambda r1, c1, r2, c2: c2 - c1 + 1,
             "cells": lambda r1, c1, r2, c2: (r2 - r1 + 1) * (c2 - c1 + 1)}


def _extent(side, args, typed=None):
    measure, at = side
    if isinstance(at, tuple):  # the most of several arguments' extents
        extents = [_extent((measure, i), args, typed) for i in at]
        return None if None in extents else max(extents)
    if measure is not None:
        if at >= len(args):  # left out: passed as an empty one
            return 1
        arg = args[at]
        if arg.kind == "ref":
            areas = arg.where[2] if arg.where is not None and arg.defined is None else None
            return measure(*areas[0]) if areas and len(areas) == 1 else None
        return 1 if arg.kind in ("text", "number", "bool", "join", "empty") else None
    if at >= len(args):
        return None
    arg = args[at]  # a count the formula writes as a whole number, or a typed cell holds
    value = arg.value if arg.kind == "number" else typed(arg) if typed is not None and arg.kind == "ref" else None
    if type(value) is int:
        value = float(value)
    return int(value) if isinstance(value, float) and value.is_integer() and value >= 1 else None


def argument_names(fn):
    """The names of a published function's arguments in the order the formula writes them."""
    names = getattr(fn, "arg_names", None)
    if names:
        return list(names)
    try:
        return [p.name for p in inspect.signature(fn).parameters.values()]
    except (TypeError, ValueError):
        return []


def argument_name(fn, index):
    """The name of argument `index` (0-based) of a published function."""
    names = argument_names(fn)
    if not names:
        return f"第 {index + 1} 个"
    return names[min(index, len(names) - 1)].removesuffix("…")


def most_arguments(fn):
    """How many arguments a published function takes at the most (its `most`, which the
    entry script publishes; else as many as it names, unless the last name stands for
    further ones), or None when there is no bound."""
    most = getattr(fn, "most", None)
    if isinstance(most, int) and not isinstance(most, bool):
        return most
    names = getattr(fn, "arg_names", None)
    if names:
        return None if names[-1].endswith("…") else len(names)
    try:
        params = list(inspect.signature(fn).parameters.values())
    except (TypeError, ValueError):
        return None
    if any(p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD) for p in params):
        return None
    return sum(1 for p in params if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD))


def takes_argument(fn, index, most=None):
    """The name of argument `index` of a published function; None for an argument past
    the last one it takes (one too many: the function's own count says so)."""
    if most is None:
        most = most_arguments(fn)
    if most is not None and index >= most:
        return None
    return argument_name(fn, index)


def left_out_at_end(fn, args, takes, most):
    """How many of the formula's arguments are passed: the ones written as nothing at its
    end, past those the function is passed at the least (`takes`), are left out, as if the
    formula ended before them (`=vMinIfs(A1:A3,B1:B3,"x",)` is `=vMinIfs(A1:A3,B1:B3,"x")`).
    A function whose further arguments come in groups (`group`: a criteria range and its
    criterion) leaves out whole groups only: a criterion written as nothing after its range
    is not given. A formula with more arguments than the function takes keeps them all:
    the function's count says so."""
    count = len(args)
    if most is not None and count > most:
        return count
    group = _group(fn)
    end = count
    while end > takes and args[end - 1].kind == "empty":
        end -= 1
    if end < count:
        end += -(end - takes) % group  # up to the start of the next whole group
    return min(end, count)


def not_given(fn, args, takes, most=None):
    """The names of the arguments a published function cannot do without (its `needed`,
    which the entry script publishes) that a formula leaves out or writes as nothing.
    Those it leaves out at the end past the ones the function is passed at the least
    (`takes`) are not passed at all: a function that counts its arguments says itself
    what is missing (a criteria range without its criterion). An argument past the last
    one the function takes is none of them (the function's count says it is one too many).
    A function that does not say which it needs gets every empty argument as it is."""
    needs = getattr(fn, "needed", None)
    empty = [i for i, a in enumerate(args) if a.kind == "empty"] + list(range(len(args), takes))
    if not needs or not empty:
        return []
    if most is None:
        most = most_arguments(fn)
    missing = []
    for i in empty:
        name = takes_argument(fn, i, most)
        if name in needs and name not in missing:
            missing.append(name)
    return missing


def not_given_text(name, missing):
    """The reason of a call that leaves out arguments its function cannot do without."""
    listed = "、".join(missing)
    return (f"{name} 没有运行：公式没有给出参数 {listed}（{'它们' if len(missing) > 1 else '它'}不能省略，"
            f"也不能留空）：请在公式里填上 {listed}")


class Formulas:
    """Reads formula texts against the functions the entry script published."""

    def __init__(self, functions, unpublished):
        self.functions = functions  # lower-case name -> registration
        self.unpublished = {k.lower(): v for k, v in unpublished.items()}
        # lower-case name -> (passed, most_arguments, sends, cover_plan, that plan when counted_from_cells,
        # exact_plan) of its function
        self._takes = {}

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
                return Refused(not_published(name, why), "#NAME?")
            if not is_builtin_name(name):
                return Refused(unknown_function(name, text), "#NAME?")
            return LeftAlone(LEFT_FOR_THE_SPREADSHEET)
        counts = self._takes.get(name.lower())
        if counts is None:
            plan = cover_plan(rec.fn)
            counts = self._takes[name.lower()] = (passed(rec.fn), most_arguments(rec.fn), sends(rec.fn), plan,
                                                  plan if counted_from_cells(plan) else None, exact_plan(plan))
        takes, most, leaves, plan, counted, exact = counts
        if args and args[-1].kind == "empty":
            args = args[:left_out_at_end(rec.fn, args, takes, most)]
        # one argument too many is said by the function's own count, before any other
        missing = not_given(rec.fn, args, takes, most) if most is None or len(args) <= most else None
        return Call(name, rec, args, F.refs(args), takes, not_given_text(name, missing) if missing else None, most,
                    leaves, covers_of(plan, args), paired(rec.fn, args, takes), counted, exact)

    def exact_names(self):
        """The lower-case names of the published functions whose answer fills a block of more
        than one cell that the formula's arguments (or the function) give (`exact_plan`)."""
        found = set()
        for name, rec in self.functions.items():
            plan = cover_plan(rec.fn)
            if exact_plan(plan) and (plan[0] != "fixed" or plan[1] != (1, 1)):
                found.add(name)
        return found

    def _not_one_call(self, text, error):
        shape = call_shape(text)
        if shape is True or (error.malformed and shape and (shape.lower() in self.functions
                                                            or not is_builtin_name(shape))):
            return Refused(malformed(text, error), "#VALUE!")
        called = [n for n in F.called_names(text) if n.lower() in self.functions]
        if called:
            # an expression around or inside published calls (=IFERROR(vUpper(A1), ""),
            # =vUpper(TRIM(A2))): the spreadsheet could not recalculate it without the
            # add-in, so its saved value stays
            return LeftAlone(f"它不只是一次加载项函数调用（{'、'.join(dict.fromkeys(called))} 的外面或里面还有表达式），"
                             f"{KEEPS_SAVED_VALUE}", True)
        if shape and not is_builtin_name(shape):
            why = self.unpublished.get(shape.lower())
            if why is not None:
                return Refused(not_published(shape, why), "#NAME?")
            return Refused(unknown_function(shape, text), "#NAME?")
        return LeftAlone(LEFT_FOR_THE_SPREADSHEET)
