"""The order of evaluation: every formula cell of the workbook, sheet by sheet and
row by row, except that a call whose argument names other formula cells waits until
those were handled. The walk keeps its own stack (a long chain of formulas that
each read the next needs no deep recursion), finds the formula cells inside an area
through each column's sorted rows of formula cells (skipping the ones handed out
from its top), and reports a circular reference to the cell that closes the circle.

A call that reads cells of a spill waits for the formula that spilled there, as for
a formula cell it names. A spill is known only once its formula has answered: when one
lands on (or leaves) cells that formulas evaluated before have read, those formulas,
and the ones that read them in turn, are handed out again (`again`), to be computed
from the cells' final values, as the spreadsheet computes the formulas that depend on
a cell that changed. A formula found in a circle keeps its #REF!."""
from __future__ import annotations

import collections
from bisect import bisect_left, bisect_right

from .run_args import ArgumentProblem, resolve
from .run_formulas import Call
from .run_report import cell_name
from .run_spills import ReadIndex, SpillMap, around, intersects
from .xlsx import spill_kept


class Order:
    def __init__(self, wb, read):
        """`read(text)` decides what a formula text is (run_formulas.Formulas.read)."""
        self.wb = wb
        self.read = read
        self.texts = {}  # key -> formula text, in the order of the walk
        self.columns = {}  # sheet -> {col: sorted rows of its formula cells}
        self.heads = {}  # sheet -> {col: how many of those rows, from the top, were handed out}
        self.spills = SpillMap()
        for ws in wb._sheets:
            columns = {}
            cells = ws._cells
            for r, c in sorted(rc for rc, cell in cells.items() if cell.formula is not None):
                self.texts[(ws, r, c)] = cells[(r, c)].formula
                columns.setdefault(c, []).append(r)
            self.columns[ws] = columns
            self.heads[ws] = dict.fromkeys(columns, 0)
            for r, c in sorted(ws._spill_areas):
                # the spills the book was saved with (unless a command wrote into them since):
                # their cells wait for their formulas
                area = spill_kept(ws, (r, c))
                if area is not None and (ws, r, c) in self.texts and not self.spills.inside(ws, area):
                    self.spills.put((ws, r, c), area)
        self.done = set()
        self.again = collections.deque()  # formula cells handed out again, to be computed anew
        self.circular = {}  # formula cell found in a circle -> its reason (it keeps #REF!)
        self.on_again = None  # told of each formula cell handed out again (the run forgets its result)
        self.reads = None  # ReadIndex of the formulas handed out, made when the first spill lands
        self.blocked = {}  # formula cell -> the area its refused spill would have covered, until it answers anew
        self._refusals = ReadIndex()  # those areas (an entry no longer in `blocked` is passed over)
        self.rounds = {}  # formula cell -> how many times it was handed out again
        self._epoch = 0  # counts the formula cells handed out again
        self.changed = []  # (sheet, area) of cells a spill filled or left, not yet looked at (`settle`)
        self._through_spill = set()  # (reader, formula cell) of a spill the reader waited for
        self._noted = set()  # the formula cells whose areas the read index holds

    def walk(self):
        """(key, what the formula is, circular-reference text or None) for every
        formula cell, each once, the formula cells an argument names first, then the
        ones handed out again (a formula that reads cells of many spills landing after
        it is computed again once; one that a formula of the walk reads comes back as
        the formula cells it names do)."""
        for key in list(self.texts):
            if key not in self.done:
                yield from self._from(key)
        yield from self.walk_again()

    def walk_again(self):
        """The formula cells handed out again, as `walk` gives them."""
        while self.again:
            key = self.again.popleft()
            if key not in self.done:
                yield from self._from(key)

    def _from(self, root):
        decision = self.read(self.texts[root])
        path = [[root, decision, self._needs(root, decision), self._epoch]]
        on_path = {root}
        while path:
            entry = path[-1]
            key, decision, needs, epoch = entry
            circle = None
            for other in needs:
                if other in self.done:
                    continue
                if other in on_path:
                    circle = self._circle(path, key, other)
                    break
                other_decision = self.read(self.texts[other])
                path.append([other, other_decision, self._needs(other, other_decision), self._epoch])
                on_path.add(other)
                break
            else:
                if epoch != self._epoch:  # a cell it named was handed out again meanwhile: look once more
                    entry[2], entry[3] = self._needs(key, decision), self._epoch
                    continue
                path.pop()
                on_path.discard(key)
                self._finish(key, decision)
                yield key, decision, self.circular.get(key) if self.circular else None
                continue
            if circle is not None:
                path.pop()
                on_path.discard(key)
                self._finish(key, decision)
                yield key, decision, circle

    def _circle(self, path, key, other):
        """The reason of the circle that `key` closes by reading `other` (on the path).
        Through a spill, every formula of the circle keeps it: their spills, which
        the circle ran through, are gone once they hold #REF!."""
        names = ", ".join(cell_name(k) for k, *_ in path)
        start = next(i for i, entry in enumerate(path) if entry[0] == other)
        members = [entry[0] for entry in path[start:]]
        links = list(zip(members, members[1:])) + [(key, other)]
        if not any(link in self._through_spill for link in links):
            text = (f"{cell_name(other)} 处有循环引用（经过 {names}）：请改掉其中一个公式，"
                    "不让它直接或间接引用自己")
            self.circular[key] = text
            return text
        text = (f"{cell_name(other)} 处有循环引用（经过 {names}，其中有公式读的是另一个公式溢出的单元格）："
                "请改掉其中一个公式，不让它直接或间接引用自己或自己溢出的单元格")
        for member in members:
            self.circular[member] = text
        return text

    def _finish(self, key, decision):
        self.done.add(key)
        if self.reads is not None:
            self._note_reads(key, decision)

    def _needs(self, key, decision):
        """The formula cells that the references of a call name, in order (lazily),
        and the formula cells whose spills lie inside them."""
        if not isinstance(decision, Call):
            return iter(())
        return self._inside_refs(key, decision.refs)

    def _inside_refs(self, key, refs):
        spills = self.spills
        for target, area in self._resolved(key[0], refs):
            yield from self.inside(target, area)
            if spills.areas and spills.on(target):
                for spiller in spills.inside(target, area):
                    self._through_spill.add((key, spiller))
                    yield spiller

    def areas(self, key, decision):
        """(sheet, area) of each reference a call's arguments name."""
        if not isinstance(decision, Call):
            return []
        return list(self._resolved(key[0], decision.refs))

    def spilling_into(self, key, areas):
        """The formula cells other than `key` whose spills lie inside `areas`."""
        spills = self.spills
        if not spills.areas:
            return []
        return [k for ws, area in areas if spills.on(ws) for k in spills.inside(ws, area) if k != key]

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

    # -- spills landing on cells read before
    def spilled(self, key, old, new):
        """The result of `key` took the place of its spill over `old` (None: it had
        none) and spills over `new` (None: it does not): the cells of either but its
        own are looked at by `settle`."""
        if new is not None:
            self.spills.put(key, new)
        ws, r, c = key
        for area in (old, new):
            if area is not None:
                self.changed.extend((ws, part) for part in around(area, r, c))

    def release(self, key):
        """A new result of `key` lands: the area its last one spilled over (its cells are
        emptied by the caller, then `spilled` is told), or None."""
        self.blocked.pop(key, None)
        return self.spills.remove(key)

    def refused(self, key, area):
        """The spill of `key` over `area` was refused (#SPILL!): the formula is computed
        again when a cell of it changes, until it answers anew."""
        self.blocked[key] = area
        self._refusals.add(key, key[0], area)

    def settle(self):
        """Hand out again every formula evaluated before that read a cell a spill has
        filled or left since, and every formula evaluated that reads one of those."""
        while self.changed:
            ws, area = self.changed.pop()
            if self.reads is None:
                self._index_reads()
            todo = list(self.reads.readers(ws, area))
            if self.blocked:
                blocked = self.blocked
                todo += [k for k in self._refusals.readers(ws, area) if k in blocked and intersects(blocked[k], area)]
            while todo:
                key = todo.pop()
                if key not in self.done or key in self.circular:
                    continue
                self._hand_out_again(key)
                ws2, r, c = key
                todo.extend(self.reads.readers(ws2, (r, c, r, c)))
                spill = self.spills.of(key)
                if spill is not None:
                    todo.extend(self.reads.readers(ws2, spill))

    def _hand_out_again(self, key):
        rounds = self.rounds[key] = self.rounds.get(key, 0) + 1
        if rounds > 1000 + 2 * len(self.texts):  # (never when the spills settle: a last guard against a run without end)
            self.circular[key] = (f"{cell_name(key)} 读的单元格随溢出一再变化，重算了 {rounds - 1:,} 次仍没有停下："
                                  "请改掉它或它读的公式，不让它们直接或间接影响自己读的单元格")
        self.done.discard(key)
        ws, r, c = key
        i = bisect_left(self.columns[ws][c], r)
        heads = self.heads[ws]
        if i < heads[c]:
            heads[c] = i
        self._epoch += 1
        self.again.append(key)
        if self.on_again is not None:
            self.on_again(key)

    def _index_reads(self):
        """The areas read by the formulas handed out so far (the index is kept from the
        first spill that lands on)."""
        self.reads = ReadIndex()
        done = self.done
        for key, text in self.texts.items():
            if key in done:
                self._note_reads(key, self.read(text))

    def _note_reads(self, key, decision):
        if isinstance(decision, Call) and key not in self._noted:
            self._noted.add(key)
            add = self.reads.add
            for ws, area in self._resolved(key[0], decision.refs):
                add(key, ws, area)
