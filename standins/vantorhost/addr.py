"""A1 references: parsing and formatting.

A reference is kept as a sheet name (or None for "the active sheet") and a
list of areas; an area is (first_row, first_col, last_row, last_col), all
one-based and inclusive. A whole column is rows 1..MAX_ROWS, a whole row is
columns 1..MAX_COLS; nothing here ever enumerates cells.
"""
from __future__ import annotations

import re

MAX_ROWS = 1048576
MAX_COLS = 16384


class AddressError(ValueError):
    """A reference text that is not an A1 reference."""


_LETTERS = {}  # column number -> its letters, as they are asked for


def col_letters(col: int) -> str:
    s = _LETTERS.get(col)
    if s is not None:
        return s
    if not 1 <= col <= MAX_COLS:
        raise AddressError(f"第 {col} 列超出了工作表（最多 16384 列）")
    n, s = col, ""
    while n:
        n, rem = divmod(n - 1, 26)
        s = chr(65 + rem) + s
    _LETTERS[col] = s
    return s


def col_number(letters: str) -> int:
    n = 0
    for ch in letters.upper():
        if not "A" <= ch <= "Z":
            raise AddressError(f"列字母 '{letters}' 无效")
        n = n * 26 + ord(ch) - 64
    if not 1 <= n <= MAX_COLS:
        raise AddressError(f"列 {letters} 超出了工作表（最多到 XFD 列）")
    return n


_CELL = r"\$?([A-Za-z]{1,3})\$?(\d{1,7})"
_RE_CELL = re.compile(rf"^{_CELL}$")
_RE_RANGE = re.compile(rf"^{_CELL}:{_CELL}$")
_RE_COLS = re.compile(r"^\$?([A-Za-z]{1,3}):\$?([A-Za-z]{1,3})$")
_RE_ROWS = re.compile(r"^\$?(\d{1,7}):\$?(\d{1,7})$")


def _row(text: str) -> int:
    r = int(text)
    if not 1 <= r <= MAX_ROWS:
        raise AddressError(f"第 {text} 行超出了工作表（最多 1048576 行）")
    return r


def parse_area(text: str) -> tuple[int, int, int, int]:
    """One area without a sheet name: A1, $A$1, A1:C13, $A:$A, 1:1."""
    t = text.strip()
    m = _RE_CELL.match(t)
    if m:
        r, c = _row(m.group(2)), col_number(m.group(1))
        return (r, c, r, c)
    m = _RE_RANGE.match(t)
    if m:
        r1, c1 = _row(m.group(2)), col_number(m.group(1))
        r2, c2 = _row(m.group(4)), col_number(m.group(3))
        return (min(r1, r2), min(c1, c2), max(r1, r2), max(c1, c2))
    m = _RE_COLS.match(t)
    if m:
        c1, c2 = col_number(m.group(1)), col_number(m.group(2))
        return (1, min(c1, c2), MAX_ROWS, max(c1, c2))
    m = _RE_ROWS.match(t)
    if m:
        r1, r2 = _row(m.group(1)), _row(m.group(2))
        return (min(r1, r2), 1, max(r1, r2), MAX_COLS)
    raise AddressError(f"'{text}' 不是 A1 形式的引用")


def relative_parts(text: str) -> tuple[bool, bool, bool, bool]:
    """Which parts of one area (as parse_area reads it) are written without "$": (first
    row, first column, last row, last column). A whole column has no relative row, a
    whole row no relative column."""
    t = text.strip()
    corners = t.split(":")
    if len(corners) == 1:
        corners = corners * 2
    marks = []
    for corner in corners:
        m = re.fullmatch(r"(\$?)([A-Za-z]{0,3})(\$?)(\d{0,7})", corner)
        if m is None:
            raise AddressError(f"'{text}' 不是 A1 形式的引用")
        marks.append((bool(m.group(4)) and not m.group(3), bool(m.group(2)) and not m.group(1)))
    return marks[0] + marks[1]


def relative_area(text: str):
    """What `moved` moves of one area text (as parse_area reads it): its corners as written
    (first row, first column, last row, last column) and which of those parts are written
    without "$" (`relative_parts`); None when every part is fixed."""
    marks = relative_parts(text)
    if not any(marks):
        return None
    corners = parse_area(text)
    m = _RE_RANGE.match(text.strip())
    if m:  # the corners as written (parse_area orders them)
        corners = int(m.group(2)), col_number(m.group(1)), int(m.group(4)), col_number(m.group(3))
    return corners, marks


def moved(relative, rows: int, cols: int) -> tuple[int, int, int, int]:
    """The area of an area text (`relative_area` of it) with its relative parts moved
    `rows` down and `cols` right, wrapping around the sheet's edges as the spreadsheet
    does: a part moved past the last row comes in again from the first."""
    (r1, c1, r2, c2), (rr1, rc1, rr2, rc2) = relative
    if rr1:
        r1 = (r1 - 1 + rows) % MAX_ROWS + 1
    if rr2:
        r2 = (r2 - 1 + rows) % MAX_ROWS + 1
    if rc1:
        c1 = (c1 - 1 + cols) % MAX_COLS + 1
    if rc2:
        c2 = (c2 - 1 + cols) % MAX_COLS + 1
    return min(r1, r2), min(c1, c2), max(r1, r2), max(c1, c2)


def split_sheet(text: str) -> tuple[str | None, str | None, str]:
    """Split "[Book]Sheet!A1", "'My sheet'!A1", "Sheet2!A1" or "A1".

    Returns (book, sheet, rest); book and sheet are None when absent.
    """
    t = text.strip()
    if t.startswith("="):
        t = t[1:]
    if "!" not in t:
        return None, None, t
    head, _, rest = t.rpartition("!")
    if head.startswith("'") and head.endswith("'") and len(head) >= 2:
        head = head[1:-1].replace("''", "'")
    book = None
    m = re.match(r"^\[([^\]]*)\](.*)$", head)
    if m:
        book, head = m.group(1), m.group(2)
    if not head:
        raise AddressError(f"引用 '{text}' 缺少工作表名")
    return book, head, rest


def parse(text: str) -> tuple[str | None, str | None, list[tuple[int, int, int, int]]]:
    """A reference with optional book and sheet and one or more areas."""
    if not isinstance(text, str):
        raise AddressError("引用必须是文本")
    book, sheet, rest = split_sheet(text)
    parts = [p for p in rest.split(",")]
    if not parts or any(not p.strip() for p in parts):
        raise AddressError(f"'{text}' 不是 A1 形式的引用")
    return book, sheet, [parse_area(p) for p in parts]


def is_reference(text: str) -> bool:
    try:
        parse(text)
        return True
    except AddressError:
        return False


def area_text(area, row_abs=True, col_abs=True) -> str:
    r1, c1, r2, c2 = area
    cd = "$" if col_abs else ""
    rd = "$" if row_abs else ""
    if r1 == 1 and r2 == MAX_ROWS:
        return f"{cd}{col_letters(c1)}:{cd}{col_letters(c2)}"
    if c1 == 1 and c2 == MAX_COLS:
        return f"{rd}{r1}:{rd}{r2}"
    first = f"{cd}{col_letters(c1)}{rd}{r1}"
    if (r1, c1) == (r2, c2):
        return first
    return f"{first}:{cd}{col_letters(c2)}{rd}{r2}"


_PLAIN_SHEET = re.compile(r"[A-Za-z_\u4e00-\u9fff][\w.\u4e00-\u9fff]*")
_R1C1 = re.compile(r"[Rr]\d*[Cc]?\d*|[Cc]\d*")
_QUOTED_NAMES = {}  # sheet name -> as a reference writes it


def quote_sheet(name: str) -> str:
    """A sheet's name as the spreadsheet writes it before "!": in single quotes (a quote
    inside doubled) unless it is a plain name that cannot be read as a cell (`my data` is
    `'my data'`, `2024` is `'2024'`, `A1` is `'A1'`)."""
    quoted = _QUOTED_NAMES.get(name)
    if quoted is None:
        plain = _PLAIN_SHEET.fullmatch(name) and not _RE_CELL.match(name) and not _R1C1.fullmatch(name)
        quoted = name if plain else "'" + name.replace("'", "''") + "'"
        if len(_QUOTED_NAMES) < 4096:
            _QUOTED_NAMES[name] = quoted
    return quoted


def cell_text(sheet: str, row: int, col: int) -> str:
    """Sheet!A1 of a cell, the sheet's name quoted as the spreadsheet quotes it."""
    return f"{quote_sheet(sheet)}!{col_letters(col)}{row}"
