"""The order of evaluation: every formula cell of the workbook, sheet by sheet and
row by row, except that a call whose argument names other formula cells waits until
those were handled. The walk keeps its own stack (a long chain of formulas that
each read the next needs no deep recursion), finds the formula cells inside an area
through each column's sorted rows of formula cells (skipping the ones handed out
from its top), and reports a circular reference to the cell that closes the circle."""
from __future__ import annotations

from bisect import bisect_left, bisect_right

from .run_args import ArgumentProblem, resolve
from .run_formulas import Call
from .run_report import cell_name


class Order:
    def __init__(self, wb, read):
        """`read(text)` decides what a formula text is (run_formulas.Formulas.read)."""
        self.wb = wb
        self.read = read
        self.texts = {}  # key -> formula text, in the order of the walk
        self.columns = {}  # sheet -> {col: sorted rows of its formula cells}
        self.heads = {}  # sheet -> {col: how many of those rows, from the top, were handed out}
        for ws in wb._sheets:
            columns = {}
            cells = ws._cells
            for r, c in sorted(rc for rc, cell in cells.items() if cell.formula is not None):
                self.texts[(ws, r, c)] = cells[(r, c)].formula
                columns.setdefault(c, []).append(r)
            self.columns[ws] = columns
            self.heads[ws] = dict.fromkeys(columns, 0)
        self.done = set()

    def walk(self):
        """(key, what the formula is, circular-reference text or None) for every
        formula cell, each once, the formula cells an argument names first."""
        for key in list(self.texts):
            if key not in self.done:
                yield from self._from(key)

    def _from(self, root):
        decision = self.read(self.texts[root])
        path = [(root, decision, self._needs(root, decision))]
        on_path = {root}
        while path:
            key, decision, needs = path[-1]
            circle = None
            for other in needs:
                if other in self.done:
                    continue
                if other in on_path:
                    names = ", ".join(cell_name(k) for k, _, _ in path)
                    circle = (f"{cell_name(other)} 处有循环引用（经过 {names}）：请改掉其中一个公式，"
                              "不让它直接或间接引用自己")
                    break
                other_decision = self.read(self.texts[other])
                path.append((other, other_decision, self._needs(other, other_decision)))
                on_path.add(other)
                break
            else:
                path.pop()
                on_path.discard(key)
                self._finish(key)
                yield key, decision, None
                continue
            if circle is not None:
                path.pop()
                on_path.discard(key)
                self._finish(key)
                yield key, decision, circle

    def _finish(self, key):
        self.done.add(key)

    def _needs(self, key, decision):
        """The formula cells that the references of a call name, in order (lazily)."""
        if not isinstance(decision, Call):
            return iter(())
        return self._inside_refs(key, decision.refs)

    def _inside_refs(self, key, refs):
        for target, area in self._resolved(key[0], refs):
            yield from self.inside(target, area)

    def areas(self, key, decision):
        """(sheet, area) of each reference a call's arguments name."""
        if not isinstance(decision, Call):
            return []
        return list(self._resolved(key[0], decision.refs))

    def _resolved(self, ws, refs):
        for arg in refs:
            try:
                yield resolve(self.wb, ws, arg)
            except ArgumentProblem:
                continue  # reading the argument says what is wrong with it

    def inside(self, ws, area):
        """The formula cells of `ws` inside `area` not yet handed out, row by row."""
        r1, c1, r2, c2 = area
        if r1 == r2 and c1 == c2:  # one cell
            key = (ws, r1, c1)
            return [key] if key in self.texts and key not in self.done else []
        columns = self.columns.get(ws)
        if not columns:
            return []
        if c2 - c1 + 1 <= len(columns):
            cols = [c for c in range(c1, c2 + 1) if c in columns]
        else:
            cols = [c for c in columns if c1 <= c <= c2]
        heads, done, found = self.heads[ws], self.done, []
        for c in cols:
            rows, head = columns[c], heads[c]
            while head < len(rows) and (ws, rows[head], c) in done:
                head += 1
            heads[c] = head
            for r in rows[bisect_left(rows, r1, head):bisect_right(rows, r2, head)]:
                if (ws, r, c) not in done:
                    found.append((ws, r, c))
        if len(cols) > 1:
            found.sort(key=lambda k: (k[1], k[2]))
        return found
