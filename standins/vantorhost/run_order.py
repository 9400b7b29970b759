"""The order of evaluation: every formula cell of the workbook, sheet by sheet and
row by row, except that a call whose argument names other formula cells waits until
those were handled. The walk keeps its own stack (a long chain of formulas that
each read the next needs no deep recursion), finds the formula cells inside an area
by looking at the area or at the sheet's waiting formula cells, whichever is
smaller, and reports a circular reference to the cell that closes the circle."""
from __future__ import annotations

from .run_args import ArgumentProblem, resolve
from .run_formulas import Call
from .run_report import cell_name


class Order:
    def __init__(self, wb, read):
        """`read(text)` decides what a formula text is (run_formulas.Formulas.read)."""
        self.wb = wb
        self.read = read
        self.texts = {}  # key -> formula text, in the order of the walk
        self.waiting = {}  # sheet -> {(row, col): key} of the formula cells not yet handed out
        for ws in wb._sheets:
            found = {}
            cells = ws._cells
            for r, c in sorted(rc for rc, cell in cells.items() if cell.formula is not None):
                key = (ws, r, c)
                self.texts[key] = cells[(r, c)].formula
                found[(r, c)] = key
            self.waiting[ws] = found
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
                    circle = f"{cell_name(other)}: circular reference through {names}"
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
        ws, r, c = key
        self.waiting[ws].pop((r, c), None)

    def _needs(self, key, decision):
        """The formula cells that the references of a call name, in order (lazily)."""
        if not isinstance(decision, Call):
            return iter(())
        return self._inside_refs(key, decision.refs)

    def _inside_refs(self, key, refs):
        ws = key[0]
        for arg in refs:
            try:
                target, area = resolve(self.wb, ws, arg)
            except ArgumentProblem:
                continue  # reading the argument says what is wrong with it
            yield from self.inside(target, area)

    def inside(self, ws, area):
        """The formula cells of `ws` inside `area` not yet handed out, row by row."""
        waiting = self.waiting.get(ws)
        if not waiting:
            return []
        r1, c1, r2, c2 = area
        if (r2 - r1 + 1) * (c2 - c1 + 1) <= len(waiting):
            get = waiting.get
            found = [get((r, c)) for r in range(r1, r2 + 1) for c in range(c1, c2 + 1)]
            return [k for k in found if k is not None]
        return [k for (r, c), k in waiting.items() if r1 <= r <= r2 and c1 <= c <= c2]
