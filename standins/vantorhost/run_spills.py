"""Spills and their readers. A formula whose result is a table fills the cells right of
and below its own: its spill, whose extent is known only once the formula has answered
(a book saved by the spreadsheet tells the extent each formula had then).

`SpillMap` keeps the spills on the sheets, for each column as sorted row ranges that
never overlap (a spill is refused where another one lies), so the spills inside an
argument's area are found without looking at the others. `ReadIndex` keeps the areas
the evaluated formulas read, so that the ones reading the cells a spill fills or leaves
are found when it lands: one-cell areas by their cell, small areas by blocks of rows,
the few large ones (whole columns, lookup ranges) once each."""
from __future__ import annotations

from bisect import bisect_left, bisect_right, insort

_BLOCK = 256  # rows of a block of the read index
_SMALL_ROWS = 4 * _BLOCK  # an area of at most this many rows ...
_SMALL_COLS = 16  # ... and columns is kept in the blocks it touches
_LAST = (float("inf"),) * 4  # after every area in a sorted list of (row, area)


def intersects(a, b):
    return a[0] <= b[2] and b[0] <= a[2] and a[1] <= b[3] and b[1] <= a[3]


def around(rect, r, c):
    """The parts of `rect` without its top left cell (r, c): at most two areas."""
    r1, c1, r2, c2 = rect
    parts = []
    if c2 > c:
        parts.append((r1, c + 1, r1, c2))
    if r2 > r:
        parts.append((r1 + 1, c1, r2, c2))
    return parts


class SpillMap:
    """The spills on the sheets: formula cell (sheet, row, col) -> its area (r1, c1, r2,
    c2), the formula's own cell first."""

    def __init__(self):
        self.areas = {}
        self._columns = {}  # sheet -> {col: sorted [(first row, last row, formula cell)]}

    def of(self, key):
        return self.areas.get(key)

    def on(self, ws):
        """Whether any spill lies on `ws`."""
        return bool(self._columns.get(ws))

    def put(self, key, area):
        self.areas[key] = area
        columns = self._columns.setdefault(key[0], {})
        r1, c1, r2, c2 = area
        for c in range(c1, c2 + 1):
            ranges = columns.setdefault(c, [])
            ranges.insert(bisect_left(ranges, (r1,)), (r1, r2, key))

    def remove(self, key):
        """Take away the spill of `key`: its area, or None when it had none."""
        area = self.areas.pop(key, None)
        if area is None:
            return None
        columns = self._columns[key[0]]
        r1, c1, r2, c2 = area
        for c in range(c1, c2 + 1):
            ranges = columns[c]
            i = bisect_left(ranges, (r1,))
            if i < len(ranges) and ranges[i][2] == key:
                del ranges[i]
            if not ranges:
                del columns[c]
        return area

    def cover(self, ws, r, c):
        """The formula cell whose spill covers the cell (r, c) of `ws`, or None."""
        columns = self._columns.get(ws)
        ranges = columns.get(c) if columns else None
        if not ranges:
            return None
        i = bisect_right(ranges, (r, _LAST[0]))
        if i and ranges[i - 1][1] >= r:
            return ranges[i - 1][2]
        return None

    def inside(self, ws, area):
        """The formula cells whose spills lie (partly) inside `area` of `ws`."""
        columns = self._columns.get(ws)
        if not columns:
            return []
        r1, c1, r2, c2 = area
        if c2 - c1 + 1 <= len(columns):
            cols = [columns[c] for c in range(c1, c2 + 1) if c in columns]
        else:
            cols = [ranges for c, ranges in columns.items() if c1 <= c <= c2]
        found = {}
        for ranges in cols:
            i = bisect_left(ranges, (r1,))
            if i and ranges[i - 1][1] >= r1:
                i -= 1
            while i < len(ranges) and ranges[i][0] <= r2:
                found[ranges[i][2]] = True
                i += 1
        return list(found)


class ReadIndex:
    """The areas that formula cells read: which of them read a cell of a given area."""

    def __init__(self):
        self._sheets = {}  # sheet -> _Reads

    def add(self, key, ws, area):
        reads = self._sheets.get(ws)
        if reads is None:
            reads = self._sheets[ws] = _Reads()
        reads.add(key, area)

    def readers(self, ws, area):
        reads = self._sheets.get(ws)
        return reads.readers(area) if reads is not None else set()

    def extent(self, ws):
        """(last row, last column) of the cells read on `ws` (0, 0 when none is)."""
        reads = self._sheets.get(ws)
        return (reads.bottom, reads.right) if reads is not None else (0, 0)


class _Reads:
    def __init__(self):
        self.cells = {}  # (row, col) -> formula cell, or a list of them
        self.blocks = {}  # (row block, col) -> [(area, formula cell)]
        self.large = {}  # area -> [formula cell]
        # the large areas sorted by their first row and by their last: those that reach
        # rows q1..q2 are among the ones starting at q2 or above and among the ones ending
        # at q1 or below, whichever are fewer (a running range $A$1:A<r> of each row is
        # passed over by a spill below it)
        self.tops = []
        self.bottoms = []
        self.bottom = self.right = 0  # the last row and column read

    def add(self, key, area):
        r1, c1, r2, c2 = area
        if r2 > self.bottom:
            self.bottom = r2
        if c2 > self.right:
            self.right = c2
        if r1 == r2 and c1 == c2:
            had = self.cells.get((r1, c1))
            if had is None:
                self.cells[(r1, c1)] = key
            elif type(had) is list:
                had.append(key)
            else:
                self.cells[(r1, c1)] = [had, key]
        elif r2 - r1 < _SMALL_ROWS and c2 - c1 < _SMALL_COLS:
            entry = (area, key)
            blocks = self.blocks
            for b in range(r1 // _BLOCK, r2 // _BLOCK + 1):
                for c in range(c1, c2 + 1):
                    blocks.setdefault((b, c), []).append(entry)
        else:
            keys = self.large.get(area)
            if keys is None:
                keys = self.large[area] = []
                insort(self.tops, (r1, area))
                insort(self.bottoms, (r2, area))
            keys.append(key)

    def readers(self, area):
        r1, c1, r2, c2 = area
        found = set()
        cells = self.cells
        if cells:
            if (r2 - r1 + 1) * (c2 - c1 + 1) <= len(cells):
                get = cells.get
                hits = [get((r, c)) for r in range(r1, r2 + 1) for c in range(c1, c2 + 1)]
            else:
                hits = [k for (r, c), k in cells.items() if r1 <= r <= r2 and c1 <= c <= c2]
            for hit in hits:
                if hit is None:
                    continue
                if type(hit) is list:
                    found.update(hit)
                else:
                    found.add(hit)
        blocks = self.blocks
        if blocks:
            b1, b2 = r1 // _BLOCK, r2 // _BLOCK
            if (b2 - b1 + 1) * (c2 - c1 + 1) <= len(blocks):
                get = blocks.get
                lists = [get((b, c)) for b in range(b1, b2 + 1) for c in range(c1, c2 + 1)]
            else:
                lists = [entries for (b, c), entries in blocks.items() if b1 <= b <= b2 and c1 <= c <= c2]
            for entries in lists:
                if entries:
                    found.update(key for other, key in entries if intersects(other, area))
        if self.large:
            starting = bisect_right(self.tops, (r2, _LAST))
            ending = bisect_left(self.bottoms, (r1,))
            if starting <= len(self.bottoms) - ending:
                candidates = self.tops[:starting]
            else:
                candidates = self.bottoms[ending:]
            large = self.large
            for _, other in candidates:
                if intersects(other, area):
                    found.update(large[other])
        return found
