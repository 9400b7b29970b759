"""Writing a call's result into the workbook: one value in the formula's cell, or a
table spilled from it (refused with #SPILL! when a cell it would cover is not empty).
Dates come back as dates (run_dates), a picture is saved in the pages folder and
its path written, a text longer than a cell holds is cut to what it holds (the
cell's comment says so), and every error value written is counted as a problem
with what the function printed as its reason."""
from __future__ import annotations

import datetime as dt
import os
import re

from . import addr as A
from .run_call import is_reason, short as short_value, without_error_lead
from .run_dates import date_back, dates_back
from .run_pages import is_picture, picture_path, save_picture, unsaved_reason
from .run_report import SPILLED_ERROR, cell_name, error_text, error_value, say
from .values import Cell, CellError, native_scalar
from .xlsx import saved_block

# "Error evaluating MAXIFS function: " before what a data function says went wrong
_FUNCTION_LINE = re.compile(r"^Error evaluating [A-Z]+ function: ")
_PLAIN = {str, int, float, bool, type(None), dt.date}

# The most characters a cell holds (counted as the spreadsheet counts them: a character
# beyond the basic plane is two); a longer text is cut to them.
CELL_TEXT_MOST = 32_767

# What an error value a function gave without a reason most often means, and what to check.
_ERROR_HINTS = {
    "#N/A": "没有找到要找的值，请检查查找值和查找区域",
    "#DIV/0!": "计算中除数为 0 或没有可计算的数据，请检查参数里的数据",
    "#VALUE!": "参数的值不合用，请检查各参数的数据类型",
    "#NUM!": "数值无效或超出范围，请检查参数里的数字",
    "#REF!": "引用无效，请检查参数里的引用",
    "#NAME?": "名称无效，请检查公式里的名称",
    "#NULL!": "区域没有交集，请检查参数里的区域",
}


def told_reason(said):
    """What a function printed (or logged) beside an error value, as the reason of its cell:
    the data functions' console line starts with the function's English name; what it
    printed in the runtime's own words is no reason for its author ("")."""
    told = without_error_lead(_FUNCTION_LINE.sub("", said))
    return told if is_reason(told) else ""


class Writer:
    def __init__(self, tally, pages_dir, echo=True, reads=None, order=None):
        self.tally = tally
        self.pages_dir = pages_dir
        self.echo = echo
        self.reads = reads  # the run's ArgReader: told which cells a result took
        self.order = order  # the run's Order: told where each result spills (or would have)

    def write(self, key, fname, result, said="", dates=None, blame=None, covers=None):
        """Write `result` of the call of `fname` for the formula cell `key`. `blame`,
        given the text of an error value the result holds, tells where it came from:
        (reason, cell where it arose, the run_report.Kind of its cause) or None. A picture
        that cannot be saved makes the cell's reason. `covers`: the block (rows, columns) the function said its answer
        fills at the most (run_formulas.covers), None: any."""
        try:
            self._write(key, fname, result, said, dates, blame, covers)
        except _PictureUnsaved as e:
            self.tally.problem(key, f"{fname}：{e}", error_value("#VALUE!"))

    def _write(self, key, fname, result, said, dates, blame, covers):
        ws, r, c = key
        before = ws._version
        cell = ws._cell(r, c, create=True)
        rows = as_rows(result)
        block = saved_block(ws, (r, c))
        padded = ()
        if block is not None and rows != []:  # an array formula of the old kind: its block, whatever the answer
            rows, padded = self._in_block(key, [[result]] if rows is None else rows, block)
            if block == (1, 1):
                result, rows = rows[0][0], None
        if rows is None:
            value = self._fitted(key, (r, c), date_back(self.scalar(key, result), dates))
            cell.value = value
            self._note_page(key, value)
            if self.echo:
                say(f"{cell_name(key)} = {short_value(value)}")
            self._taken(ws, before, [(r, c)])
            self._errors_written(key, fname, [((r, c), value)], said, blame)
            return
        rows = dates_back(rows, dates)
        if not rows or not rows[0]:
            cell.value = None
            return
        height, width = len(rows), max(len(row) for row in rows)
        if block is None and covers is not None and not fits(covers, height, width):
            # the run waited for its answer only where this block may reach: a larger spill
            # could change cells that formulas (a request sent among them) have read already
            self.tally.problem(key, beyond_block(fname, height, width, covers), error_value("#SPILL!"))
            return
        area = (r, c, r + height - 1, c + width - 1)
        if area[2] > A.MAX_ROWS or area[3] > A.MAX_COLS:  # as the spreadsheet refuses it: the edge stays
            self.tally.problem(key, past_edge(key, height, width), error_value("#SPILL!"))
            return
        blocked = self._blocked(key, area)
        if blocked is not None:
            if self.order is not None and not self._lasting(key, area):
                self.order.refused(key, area)  # (computed again once a spill there moves away)
            self.tally.problem(key, f"{height} 行 {width} 列的结果要溢出到 {blocked}", error_value("#SPILL!"))
            return
        written = []
        cells = ws._cells
        for i, row in enumerate(rows):
            for j in range(width):
                v = row[j] if j < len(row) else None
                # a missing value (NaN) inside a table stays an empty cell
                v = None if isinstance(v, float) and v != v else self.scalar(key, v)
                if type(v) is str and len(v) > CELL_TEXT_MOST // 2:
                    v = self._fitted(key, (r + i, c + j), v)
                at = (r + i, c + j)
                target = cells.get(at)
                if target is None:
                    target = cells[at] = Cell()
                target.value = v
                written.append((at, v))
        ws._version += 1
        if self.echo:
            say(f"{cell_name(key)} = {height} 行 {width} 列的结果，从 {A.col_letters(c)}{r} 溢出")
        self._taken(ws, before, [rc for rc, _ in written])
        if self.order is not None and (height, width) != (1, 1):
            self.order.spilled(key, None, area)
        self._errors_written(key, fname, [w for w in written if w[0] not in padded] if padded else written,
                             said, blame)
        if padded:  # a reader of an error the block shows is sent to the formula's own cell
            origin = self.tally.origin_of(cell_name(key))
            for at, v in written:
                if at in padded and error_text(v) is not None:
                    self.tally.origins[A.cell_text(ws._name, *at)] = origin

    def _in_block(self, key, rows, block):
        """The answer `rows` of an array formula of the old kind laid over the block it was
        saved with, as the spreadsheet lays it: one value fills every cell, a single column
        is repeated across the columns and a single row down the rows, a cell past the
        answer is #N/A, and what lies past the block is not shown. (rows, the cells the
        block adds, #N/A or a repeat: the spreadsheet's showing, no error of the function
        of their own); the formula's comment says how the answer and the block differ."""
        height, width = block
        got_rows, got_cols = len(rows), max(len(row) for row in rows)
        ws, r, c = key
        out, padded, repeated = [], set(), set()
        for i in range(height):
            source = rows[0] if got_rows == 1 else rows[i] if i < got_rows else None
            line = []
            for j in range(width):
                at = 0 if got_cols == 1 else j
                if source is not None and at < len(source):
                    line.append(source[at])
                    if i >= got_rows or j >= got_cols:
                        repeated.add((r + i, c + j))
                elif source is not None and at < got_cols:
                    line.append(None)  # (a shorter row of a table: an empty cell)
                else:
                    line.append(CellError.NA)
                    padded.add((r + i, c + j))
            out.append(line)
        told = [f"多出的 {len(padded)} 个单元格是 #N/A"] if padded else []
        if got_rows > height or got_cols > width:
            told.append("超出区域的部分没有显示")
        if told:
            where = A.area_text((r, c, r + height - 1, c + width - 1), False, False)
            line = (f"结果有 {got_rows} 行 {got_cols} 列，数组公式的区域 {where} 是 {height} 行 {width} 列："
                    f"{'，'.join(told)}，和电子表格程序一样")
            self.tally.note(key, line)
            if self.echo:
                say(f"  {cell_name(key)}：{line}")
        return out, padded | repeated

    def _blocked(self, key, area):
        """Why a result of `key` cannot spill over `area` (the rest of the reason), or None:
        a cell there holds a value or a formula, or another formula's result spills there."""
        ws, r, c = key
        cells = ws._cells
        r1, c1, r2, c2 = area
        for i in range(r1, r2 + 1):
            for j in range(c1, c2 + 1):
                other = cells.get((i, j))
                if other is not None and not other.empty() and (i, j) != (r, c):
                    return (f"{A.col_letters(j)}{i}，但那里不是空的：请清空该单元格，"
                            "或把公式移到有足够空位的地方")
        spills = self.order.spills if self.order is not None else None
        for other in (spills.inside(ws, area) if spills is not None and spills.on(ws) else ()):
            if other != key:
                o1, oc1, _, _ = spills.of(other)
                at = f"{A.col_letters(max(c1, oc1))}{max(r1, o1)}"
                return (f"{at}，但那里是 {cell_name(other)} 溢出的结果：请把其中一个公式移到有足够空位的地方")
        return None

    def _lasting(self, key, area):
        """Whether a cell of `area` that a result of `key` cannot spill over stays taken for
        good: a formula's cell, or a value no spill put there (a spill over a spill that
        may move away, or over old values a spill the book was saved with left, is tried
        again when that one answers anew)."""
        ws, r, c = key
        cells = ws._cells
        spills = self.order.spills
        r1, c1, r2, c2 = area
        for i in range(r1, r2 + 1):
            for j in range(c1, c2 + 1):
                other = cells.get((i, j))
                if other is None or other.empty() or (i, j) == (r, c):
                    continue
                if other.formula is not None or spills.cover(ws, i, j) is None:
                    return True
        return False

    def _fitted(self, key, rc, value):
        """`value` as a cell at `rc` holds it: a text longer than a cell holds is cut to its
        first CELL_TEXT_MOST characters, and the formula cell's comment says so."""
        if not isinstance(value, str) or len(value) <= CELL_TEXT_MOST // 2:
            return value
        units = value.encode("utf-16-le", "surrogatepass")
        if len(units) <= 2 * CELL_TEXT_MOST:
            return value
        head = units[:2 * CELL_TEXT_MOST]
        if 0xD800 <= int.from_bytes(head[-2:], "little") <= 0xDBFF:  # half of a pair: left out
            head = head[:-2]
        cut = head.decode("utf-16-le", "surrogatepass")
        ws = key[0]
        what = "结果" if rc == key[1:] else f"溢出到 {A.cell_text(ws._name, rc[0], rc[1])} 的文本"
        # counted as the cut counts them (a character beyond the basic plane is two)
        line = (f"{what}有 {len(units) // 2:,} 个字符，超出一个单元格能放的 {CELL_TEXT_MOST:,} 个：单元格只保留了前 "
                f"{len(head) // 2:,} 个字符")
        self.tally.note(key, line)
        if self.echo:
            say(f"  {cell_name(key)}：{line}")
        return cut

    def _taken(self, ws, before, cells):
        if self.reads is not None:
            self.reads.keep(ws, before, cells)

    def _errors_written(self, key, fname, written, said, blame=None):
        ws = key[0]
        told = None  # what it printed, as a reason (worked out at the first error value)
        for (r, c), v in written:
            text = error_text(v)
            if text is None:
                continue
            if told is None:
                said = told = told_reason(said)
            where = A.cell_text(ws._name, r, c)
            origin = kind = None
            found = None if blame is None else blame(text, said)
            if found is not None:
                why, origin, kind = found
                reason = f"{fname} 得到 {text}：{why}"
            elif said:
                reason = f"{fname} 得到 {text}：{said}"
            else:
                reason = f"{fname} 得到 {text}：{_ERROR_HINTS.get(text, '请检查各参数')}"
            cause = origin
            if (r, c) != key[1:]:
                reason = f"{reason}（由 {cell_name(key)} 溢出）"
                kind, cause = SPILLED_ERROR, key
            self.tally.problem((ws, r, c), f"{where}: {reason}", origin=origin, kind=kind, cause=cause)

    def scalar(self, key, value):
        """A result value as a cell value."""
        if type(value) in _PLAIN and value == value:  # the common cell values, NaN aside
            return value
        value = native_scalar(value)
        if value is None or isinstance(value, (str, bool, int, float, dt.datetime, dt.date, CellError)):
            if isinstance(value, float) and value != value:
                return error_value("#NUM!")
            if isinstance(value, dt.datetime) and value.tzinfo is not None:
                return value.replace(tzinfo=None)
            return value
        if is_picture(value):
            try:
                coord, path = save_picture(self.pages_dir, key, value)
            except OSError as e:
                raise _PictureUnsaved(unsaved_reason("它得到的图片", self.pages_dir, picture_path(self.pages_dir, key),
                                                     e)) from None
            self.tally.pictures.append((key[0]._name, coord, path))
            self.tally.note(key, f"图片：{path}")
            return f"[picture] {path}"
        return str(value)

    def _note_page(self, key, value):
        """A result that names a page file on disk is that cell's chart page."""
        if isinstance(value, str) and value.lower().endswith((".html", ".htm")) and os.path.exists(value):
            self.tally.chart(key, os.path.abspath(value))


def fits(covers, height, width):
    """Whether an answer of `height` rows and `width` columns lies within the block `covers`."""
    rows, cols = covers
    return (rows is None or height <= rows) and (cols is None or width <= cols)


def _block_text(covers):
    rows, cols = covers
    if (rows, cols) == (1, 1):
        return "它自己的 1 个单元格"
    if rows is None:
        return f"{cols} 列"
    if cols is None:
        return f"{rows} 行"
    return f"{rows} 行 {cols} 列"


def past_edge(key, height, width):
    """The reason of an answer that would spill past the sheet's last row or column."""
    ws, r, c = key
    return (f"{height} 行 {width} 列的结果从 {A.col_letters(c)}{r} 起会超出工作表的边缘（工作表最多 "
            f"{A.MAX_ROWS:,} 行、{A.MAX_COLS:,} 列）：请把公式移到离边缘更远、有足够空位的地方")


def beyond_block(fname, height, width, covers):
    """The reason of an answer larger than the block its function said it fills."""
    return (f"{fname} 的结果有 {height} 行 {width} 列，超出了加载项为它声明的范围（至多{_block_text(covers)}）："
            "读那些单元格的公式没有等它（其中的请求可能已经发出），所以结果没有写入。这是加载项的错误："
            "请把这个公式和它的参数告诉加载项的开发者")


class _PictureUnsaved(Exception):
    """A picture of a result that could not be saved (the text says where and why)."""


def as_rows(result):
    """A result that spills, as a list of rows; None for one value."""
    if type(result) in _PLAIN:
        return None
    try:
        import pandas as pd
        if isinstance(result, pd.DataFrame):
            frame = result
            # as objects: a column of dates gives time stamps, not nanosecond counts
            rows = [list(frame.columns)] + frame.astype(object).values.tolist()
            if not isinstance(frame.index, pd.RangeIndex):
                rows = [[frame.index.name or ""] + rows[0]] + [[i] + r for i, r in zip(frame.index, rows[1:])]
            return rows
        if isinstance(result, pd.Series):
            return [[v] for v in result.tolist()]
    except ImportError:  # pragma: no cover
        pass
    try:
        import numpy as np
        if isinstance(result, np.ndarray):
            if result.ndim == 0:
                return None
            if result.dtype.kind == "M":  # dates: to the microsecond, as the runtime's datetimes
                result = result.astype("datetime64[us]")
            result = result.tolist()
    except ImportError:  # pragma: no cover
        pass
    if isinstance(result, (list, tuple)):
        if not result:
            return []
        if all(isinstance(r, (list, tuple)) for r in result):
            rows = [list(r) for r in result]
        else:
            rows = [[v] for v in result]  # a flat list spills down a column
        return rows
    return None


