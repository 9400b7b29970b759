"""The order of evaluation: every formula cell of the workbook, sheet by sheet and
row by row, except that a call whose argument names other formula cells waits until
those were handled. The walk keeps its own stack (a long chain of formulas that
each read the next needs no deep recursion), finds the formula cells inside an area
through each column's sorted rows of formula cells (skipping the ones handed out
from its top), and reports a circular reference to the cell that closes the circle.

A call that reads cells of a spill waits for the formula that spilled there, as for
a formula cell it names. A spill is known only once its formula has answered: a call
that reads one empty cell is walked after the formulas above and left of it that are
still to come and may spill there (the nearest of each column), and when a spill
lands on (or leaves) cells that formulas evaluated before have read, those formulas,
and the ones that read them in turn, are handed out again (`again`), to be computed
from the cells' final values, as the spreadsheet computes the formulas that depend on
a cell that changed. A formula found in a circle keeps its #REF!. A block that a formula's
answer fills whatever it holds (its size given by its arguments: `exact_block`) is known
before it answers: a call that reads one of its cells waits for it as for a spill, so that
a circle through it is found by the walk, before anything is sent.

A call that reaches beyond the run (run_formulas.sends) is computed once, from final
values: the run asks `unsettled` which formula may still change what it reads, and
makes the call once there is none. A spill that only may reach what it reads holds it no
further than that: when held calls wait for each other, one goes first with what is
there, and should a spill then land on a cell it read, it is not made again but is in a
circle with that spill (`again_for`), and so is every formula on the circle (`loop`)."""
from __future__ import annotations

import collections
import re
from bisect import bisect_left, bisect_right

from .addr import MAX_COLS, MAX_ROWS, col_letters
from .run_args import ArgumentProblem, resolve
from .run_formulas import Call, covers_of
from .run_report import cell_name
from .run_spills import ReadIndex, SpillMap, around, intersects
from .xlsx import array_kind, saved_block, spill_kept

_NEAREST = 8  # formulas that may spill into an empty cell a call reads, walked before it at the most
_GUESSES_DEEP = 64  # formulas walked early on such a guess, one waiting for the next, at the most
_FIXED_MOST = 4096  # an area of more cells is taken as one a spill may fill (its cells not looked at)
_LOOKED_MOST = 256  # cells between a formula and an area looked at one by one at the most (else by column)


def _through_spill(entry, needed):
    """Whether the walk's path `entry` needs the formula cell `needed` for its spill over a
    cell the call reads, not for its own cell (which none of the areas it names holds)."""
    ws, r, c = needed
    return not any(sheet is ws and area[0] <= r <= area[2] and area[1] <= c <= area[3] for sheet, area in entry[5])


class Order:
    def __init__(self, wb, read, exact_names=()):
        """`read(text)` decides what a formula text is (run_formulas.Formulas.read);
        `exact_names`: the lower-case names of the functions whose answer fills the whole
        block its arguments give (run_formulas.Formulas.exact_names)."""
        self.wb = wb
        self.read = read
        self._exact = (re.compile("|".join(re.escape(name) for name in sorted(exact_names)), re.I)
                       if exact_names else None)
        # sheet -> [(formula cell, the block it fills for certain)] (`_exact_blocks`); None: no function fills one
        self._blocks = {} if self._exact is not None else None
        self._exact_of = {}  # formula cell -> what `exact_block` found
        self.texts = {}  # key -> formula text, in the order of the walk
        self.columns = {}  # sheet -> {col: sorted rows of its formula cells}
        self.heads = {}  # sheet -> {col: how many of those rows, from the top, were handed out}
        self.colnums = {}  # sheet -> the columns holding formula cells, in order
        self.cells = {}  # sheet -> its cells
        self.spills = SpillMap()
        for ws in wb._sheets:
            columns = {}
            cells = self.cells[ws] = ws._cells
            for r, c in sorted(rc for rc, cell in cells.items() if cell.formula is not None):
                self.texts[(ws, r, c)] = cells[(r, c)].formula
                columns.setdefault(c, []).append(r)
            self.columns[ws] = columns
            self.heads[ws] = dict.fromkeys(columns, 0)
            self.colnums[ws] = sorted(columns)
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
        # told of each formula cell whose call was made and whose refused spill's cells a spill
        # has left (it is not handed out again: the run writes the answer it kept, if it may)
        self.on_freed = None
        self.reads = None  # ReadIndex of the formulas handed out, made when the first spill lands
        self.blocked = {}  # formula cell -> the area its refused spill would have covered, until it answers anew
        self._refusals = ReadIndex()  # those areas (an entry no longer in `blocked` is passed over)
        self.rounds = {}  # formula cell -> how many times it was handed out again
        self._epoch = 0  # counts the formula cells handed out again
        # (sheet, area, the formula cell of the spill, whether it filled them) of cells a spill filled
        # or left, not yet looked at (`settle`)
        self.changed = []
        self._noted = set()  # the formula cells whose areas the read index holds
        self._guesses = 0  # formulas on the walk's path walked early on a guess (`_nearest`)
        self.final = set()  # formula cells whose value and spill no longer change (found by `unsettled`)
        self._final_heads = {}  # sheet -> {col: how many of its formula rows, from the top, are final}
        self._shapes = {}  # formula cell -> (rows, columns) its answer may fill at the most (`shape`)
        self._ahead = {}  # formula cell -> what it is, read before its turn in the walk (`shape`), taken by `_from`
        self._fixed_areas = {}  # (sheet, area) -> what `_fixed` found (it does not change)
        self._typed = {}  # sheet -> (sorted columns, {col: sorted rows}) of its typed cells (`_typed_in`)
        self.sent = set()  # the formula cells whose call, which reaches beyond the run, has been made
        self.early = None  # (formula cell, what it is) -> its value worked out before any call, or None
        self._early = {}  # formula cell -> what `known_at_start` found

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
        # (one read before its turn for its block is not read again: see `shape`)
        decision = self._ahead.pop(root, None) if self._ahead else None
        if decision is None:
            decision = self.decide(root)
        # an entry: [key, decision, its needs, the epoch they were asked in, walked early on a guess,
        # the areas its references name (filled as the needs are asked)]
        areas = []
        path = [[root, decision, self._needs(root, decision, areas), self._epoch, False, areas]]
        on_path = {root}
        while path:
            entry = path[-1]
            key, decision, needs, epoch, _, areas = entry
            circle = None
            for other in needs:
                guess = len(other) == 1
                if guess:  # a formula that may spill into an empty cell the call reads
                    other = other[0]
                    if other in self.done or other in on_path:
                        continue
                elif other in self.done:
                    continue
                elif other in on_path:
                    at = next(i for i, e in enumerate(path) if e[0] == other)
                    cut = next((i for i in range(len(path) - 1, at, -1) if path[i][4]), 0)
                    if cut:
                        # a circle only through a formula walked early on a guess: it waits for its
                        # own turn instead, and the one that guessed goes on
                        for gone in path[cut:]:
                            on_path.discard(gone[0])
                            self._guesses -= gone[4]
                        del path[cut:]
                        break
                    circle = self._circle(path, key, other)
                    break
                other_decision = self._ahead.pop(other, None) if self._ahead else None
                if other_decision is None:
                    other_decision = self.decide(other)
                areas = []
                path.append([other, other_decision, self._needs(other, other_decision, areas), self._epoch, guess,
                             areas])
                on_path.add(other)
                self._guesses += guess
                break
            else:
                if epoch != self._epoch:  # a cell it named was handed out again meanwhile: look once more
                    entry[5] = areas = []
                    entry[2], entry[3] = self._needs(key, decision, areas), self._epoch
                    continue
                path.pop()
                on_path.discard(key)
                self._guesses -= entry[4]
                self._finish(key, decision, areas)
                yield key, decision, self.circular.get(key) if self.circular else None
                continue
            if circle is not None:
                path.pop()
                on_path.discard(key)
                self._guesses -= entry[4]
                self._finish(key, decision)
                yield key, decision, circle

    def decide(self, key):
        """What the formula cell `key` is (`read` of its text); a call's block worked out
        with the count a typed cell holds, where an argument names one (run_formulas.covers_of)."""
        decision = self.read(self.texts[key])
        if decision.__class__ is Call and decision.counted is not None and None in decision.covers:
            decision.covers = covers_of(decision.counted, decision.args, lambda arg: self._typed_value(key, arg))
        if decision.__class__ is Call and key[0]._cells[key[1:]].array:  # an old kind's answer fills its block
            decision.covers = saved_block(key[0], key[1:]) or decision.covers
        return decision

    def ahead(self, key):
        """What the formula cell `key` is, read before its turn in the walk (its turn takes it)."""
        decision = self._ahead.get(key)
        if decision is None:
            decision = self.decide(key)
            if key not in self.done:
                self._ahead[key] = decision
        return decision

    def _typed_value(self, key, arg):
        """The value of the typed cell (one no formula fills) that the reference argument
        `arg` of the formula cell `key` names (a relative name read from that cell), else None."""
        try:
            target, (r1, c1, r2, c2) = resolve(self.wb, key[0], arg, key[1:])
        except ArgumentProblem:
            return None
        cell = target._cells.get((r1, c1))
        if (r1, c1) != (r2, c2) or cell is None:
            return None
        if cell.formula is not None:
            return self.known_at_start((target, r1, c1)) if self.early is not None else None
        if self.spills.areas and self.spills.cover(target, r1, c1) is not None:
            return None
        return cell.value

    def known_at_start(self, key):
        """The value of the formula cell `key` worked out before any call (`early`), when it is
        a call that reaches nothing beyond the run, fills its own cell only and reads only
        cells known at the start (typed ones, no formula's and none a spill may fill); else
        None. Worked out once."""
        if key in self._early:
            return self._early[key]
        self._early[key] = None  # (a count that would need itself is not known)
        decision = self.ahead(key) if key in self.texts else None
        if (decision.__class__ is not Call or decision.sends or decision.missing or decision.covers != (1, 1)
                or (decision.most is not None and len(decision.args) > decision.most)):
            return None
        if not all(self._known_cells(ws, area) for ws, area in self.areas(key, decision)):
            return None
        value = self._early[key] = self.early(key, decision)
        return value

    def _known_cells(self, ws, area):
        """Whether the cells of `area` of `ws` are known at the start: no formula's cell lies
        there, nor may a spill fill one."""
        if not self.columns.get(ws):
            return True
        fixed = self._fixed(ws, area)
        if fixed is not None:
            return not fixed
        if self.spills.on(ws) and self.spills.inside(ws, area):
            return False
        r1, c1, r2, c2 = area
        return not any((r1 <= other[1] <= r2 and c1 <= other[2] <= c2) or self.may_reach(other, area)
                       for other in self._above_left(ws, area))

    def _circle(self, path, key, other):
        """The reason of the circle that `key` closes by reading `other` (on the path).
        Through a spill (or the block a formula fills for certain once it answers), every
        formula of the circle keeps it: their spills, which the circle ran through, are gone
        once they hold #REF!."""
        start = next(i for i, entry in enumerate(path) if entry[0] == other)
        entries = path[start:]
        links = [(entry, after[0]) for entry, after in zip(entries, entries[1:])] + [(path[-1], other)]
        through = next(((entry, needed) for entry, needed in links if _through_spill(entry, needed)), None)
        if through is None:
            names = ", ".join(cell_name(k) for k, *_ in path)
            text = (f"{cell_name(other)} 处有循环引用（经过 {names}）：请改掉其中一个公式，"
                    "不让它直接或间接引用自己")
            self.circular[key] = text
            return text
        (reader, *_, areas), spiller = through
        block = self.spills.of(spiller) if self.spills.areas else None
        if block is None:
            block = self.exact_block(spiller)
        cell = None
        if block is not None:
            cell = next((cell_name((ws, max(read[0], block[0]), max(read[1], block[1])))
                         for ws, read in areas if ws is spiller[0] and intersects(read, block)), None)
        members = [entry[0] for entry in entries]
        at = members.index(spiller)  # (the circle named from the formula whose spill it runs through)
        text = self.loop_text(other, members[at:] + members[:at], reader, cell, spiller,
                              block=block if cell is not None and spiller not in self.spills.areas else None)
        for member in members:
            self.circular[member] = text
        return text

    def _finish(self, key, decision, areas=None):
        self.done.add(key)
        if self.reads is not None:
            self._note_reads(key, decision, areas)

    def _needs(self, key, decision, areas):
        """The formula cells that the references of a call name, in order (lazily),
        and the formula cells whose spills lie inside them; `areas` receives the areas
        the references name as they are asked."""
        if not isinstance(decision, Call) or (self.circular and key in self.circular):  # (it keeps #REF!)
            return iter(())
        return self._inside_refs(key, decision.refs, areas)

    def _inside_refs(self, key, refs, areas):
        spills, texts, done = self.spills, self.texts, self.done
        for target, area in self._resolved(key, refs):
            areas.append((target, area))
            r, c = area[0], area[1]
            if r == area[2] and c == area[3]:  # one cell
                other = (target, r, c)
                if other in texts:  # a formula's cell, which no spill fills
                    if other not in done:
                        yield other
                    continue
                if spills.areas:
                    spiller = spills.cover(target, r, c)
                    if spiller is not None:
                        yield spiller
                        continue
                if self._guesses < _GUESSES_DEEP:
                    cells = self.cells.get(target)
                    cell = (cells if cells is not None else target._cells).get((r, c))
                    if cell is None or cell.value is None:
                        # an empty cell: the formulas still to come that may spill there go
                        # first, if they can (a guess, which no circle holds to), so that the
                        # call need not be computed again once their spill lands; one whose
                        # block covers it for certain is read as its spill (a circle holds to it)
                        nearest = self._nearest(target, r, c)
                        certain = [other for other in nearest if self._fills(other, r, c)]
                        if certain:
                            yield from certain
                            continue
                        for other in nearest:
                            yield (other,)
                continue
            yield from self.inside(target, area)
            if spills.areas and spills.on(target):
                yield from spills.inside(target, area)
            if self._blocks is not None:
                yield from self._filling(target, area, done)

    def _fills(self, key, r, c):
        """Whether the block the answer of the formula cell `key` fills for certain holds the
        cell (r, c) of its sheet."""
        if self._blocks is None:
            return False
        block = self.exact_block(key)
        return block is not None and block[0] <= r <= block[2] and block[1] <= c <= block[3]

    def _filling(self, ws, area, done=()):
        """The formula cells outside `area` (not in `done`) whose block, which their answer fills
        for certain (`_exact_blocks`), lies (partly) inside it."""
        blocks = self._exact_blocks(ws)
        if not blocks:
            return ()
        r1, c1, r2, c2 = area
        return [key for key, block in blocks
                if key not in done and intersects(block, area) and not (r1 <= key[1] <= r2 and c1 <= key[2] <= c2)]

    def _exact_blocks(self, ws):
        """(formula cell, block) of the formulas of `ws` whose answer fills a block of more than
        one cell that their arguments give (run_formulas.exact_plan), where no typed cell and no
        other formula's cell lies: the cells their spill covers for certain once they answer
        with a value (the sheet's formula texts are looked at once, when first asked)."""
        blocks = self._blocks.get(ws)
        if blocks is None:
            blocks = self._blocks[ws] = []
            columns, search, texts = self.columns.get(ws), self._exact.search, self.texts
            for c, rows in (columns or {}).items():
                for r in rows:
                    if search(texts[(ws, r, c)]):
                        block = self.exact_block((ws, r, c))
                        if block is not None:
                            blocks.append(((ws, r, c), block))
        return blocks

    def exact_block(self, key):
        """The block of more than one cell the answer of the formula cell `key` fills for
        certain, else None (see `_exact_blocks`; found once)."""
        decision = self.ahead(key)
        if decision.__class__ is not Call or not decision.exact or decision.missing or (
                decision.most is not None and len(decision.args) > decision.most):
            return None
        block = self._exact_of.get(key, False)
        if block is False:
            block = self._exact_of[key] = self._exact_now(key, decision)
        return block

    def _exact_now(self, key, decision):
        rows, cols = decision.covers or (None, None)
        if rows is None or cols is None or rows * cols == 1:
            return None
        ws, r, c = key
        block = (r, c, r + rows - 1, c + cols - 1)
        if block[2] > MAX_ROWS or block[3] > MAX_COLS:  # (past the sheet's edge it is refused)
            return None
        cols, columns = self.colnums[ws], self.columns[ws]
        for col in cols[bisect_left(cols, c):bisect_right(cols, block[3])]:
            rows = columns[col]
            if bisect_right(rows, block[2]) - bisect_left(rows, r) > (col == c):
                return None
        return None if self._typed_in(ws, block) else block

    def _nearest(self, ws, r, c):
        """The formula cells of `ws` not yet handed out that lie above and left of (r, c)
        with no other formula's cell between (a spill may reach the cell from there): the
        nearest one of each column at the most, the columns from c leftwards; a few of the
        ones whose spill may fill the cell."""
        cols = self.colnums.get(ws)
        if not cols:
            return ()
        columns, done, found = self.columns[ws], self.done, []
        cut = 0  # the lowest row of a formula right of the column looked at: one above it is cut off
        for i in range(bisect_right(cols, c) - 1, -1, -1):
            col = cols[i]
            rows = columns[col]
            j = bisect_right(rows, r) - 1
            if j < 0:
                continue
            row = rows[j]  # (a formula above it in the column is cut off by it)
            if row > cut:
                other = (ws, row, col)
                if other not in done and self._spans(other, r, c):
                    found.append(other)
                    if len(found) == _NEAREST:
                        break
                cut = row
                if cut >= r:
                    break
        return found

    def areas(self, key, decision):
        """(sheet, area) of each reference a call's arguments name."""
        if not isinstance(decision, Call):
            return []
        return list(self._resolved(key, decision.refs))

    def spilling_into(self, key, areas):
        """The formula cells other than `key` whose spills lie inside `areas`."""
        spills = self.spills
        if not spills.areas:
            return []
        return [k for ws, area in areas if spills.on(ws) for k in spills.inside(ws, area) if k != key]

    def _resolved(self, key, refs):
        """(sheet, area) of each reference of the formula cell `key` (a relative name read
        from that cell)."""
        for arg in refs:
            try:
                yield resolve(self.wb, key[0], arg, key[1:])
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
        for area, filled in ((old, False), (new, True)):
            if area is not None:
                self.changed.extend((ws, part, key, filled) for part in around(area, r, c))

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
        filled or left since, and every formula evaluated that reads one of those (but a
        call already made that reaches beyond the run: see `again_for`). A formula whose
        spill was refused is computed again when a cell of its block changes, unless its call
        was made (it is never made twice): the run is told (`on_freed`) when a spill has left
        cells of its block, and writes the answer it kept once they are all free."""
        while self.changed:
            ws, area, spiller, filled = self.changed.pop()
            if self.reads is None:
                self._index_reads()
            todo = list(self.reads.readers(ws, area))
            freed = ()
            if self.blocked:
                blocked, sent = self.blocked, self.sent
                refused = [k for k in self._refusals.readers(ws, area) if k in blocked and intersects(blocked[k], area)]
                todo += [k for k in refused if k not in sent]
                if not filled and self.on_freed is not None:
                    freed = [k for k in refused if k in sent]
            self.again_for(todo, (spiller, ws, area, filled))
            for key in freed:
                self.on_freed(key)

    def readers_of(self, ws, area):
        """The formula cells handed out so far that read a cell of `area` on `ws` (asked of
        the part of it within the cells read there: an area to the sheet's end costs no
        more than the reads)."""
        if self.reads is None:
            self._index_reads()
        bottom, right = self.reads.extent(ws)
        r1, c1, r2, c2 = area
        if r1 > bottom or c1 > right:
            return set()
        return self.reads.readers(ws, (r1, c1, min(r2, bottom), min(c2, right)))

    def again_for(self, todo, cause=None):
        """Hand out again the formula cells of the list `todo` evaluated before, and every
        formula evaluated that reads one of them or its spill. A call that reaches beyond the
        run and has been made is never made again: it is in a circle with the spill that
        changed what it read (`cause`: the spill's formula cell, sheet and area, and whether
        it filled the area or left it; see `_made_circle`), and comes back to get #REF!."""
        while todo:
            key = todo.pop()
            if key not in self.done or key in self.circular:
                continue
            for member in self._made_circle(key, cause) if key in self.sent else (key,):
                if member not in self.done:
                    continue
                self._hand_out_again(member)
                ws2, r, c = member
                todo.extend(self.reads.readers(ws2, (r, c, r, c)))
                spill = self.spills.of(member)
                if spill is not None:
                    todo.extend(self.reads.readers(ws2, spill))

    def _made_circle(self, key, cause):
        """The call of `key`, which reaches beyond the run, was made from what it read, and
        a spill (`cause`: (formula cell, sheet, area, whether it filled it), None when not
        known) has changed that since: what it sent cannot be taken back, nor is it sent
        again. It is in a circle with the spill's formula, as the spreadsheet finds once the
        spill lands on what the call reads (`loop`): so are the formulas by which that formula
        reads the call for certain, and those by which the call reads the spill. They keep
        #REF! with the circle's reason; [those formula cells]."""
        spiller, ws, area, filled = cause if cause is not None else (None, None, None, True)
        if spiller is not None:
            members, reader, cell = self.loop(key, spiller, ws, area)
            if len(members) > 1 or spiller == key:
                text = self.loop_text(key, members, reader, cell, spiller, filled=filled, sent=True)
                for member in members:
                    self.circular.setdefault(member, text)
                return members
        cell = self._changed_cell(key, ws, area)
        name = cell_name(key)
        if spiller is None:
            what = f"它读的{'单元格 ' + cell if cell else '单元格'}在它的调用发出之后变了"
            advice = "请改掉这个公式或它读的公式，不让它读的单元格在它算出之后再变"
            through = name
        else:  # the spill's formula does not read the call: the call alone is in the circle
            other = cell_name(spiller)
            changed = (f"溢出到了 {name} 读过的单元格 {cell}" if filled else
                       f"不再占用 {name} 读过的单元格 {cell}") if cell else f"溢出后，{name} 读到的值变了"
            what = f"{other} 的结果{changed}"
            advice = f"请改掉其中一个公式，不让 {name} 读 {other} 溢出的单元格"
            through = f"{name}, {other}"
        self.circular.setdefault(key, f"{name} 处有循环引用（经过 {through}：{what}，而 {name} 的调用已经发出，"
                                      f"发出的请求、邮件等收不回来，也不会再发一次）：{advice}")
        return [key]

    def loop(self, key, spiller, ws, area):
        """The circle that the spill (or the block it fills for certain) of the formula cell
        `spiller` over `area` of `ws` closes with the formula cell `key`, found from both
        sides: the formulas from `key` on, each reading the next for certain, to the one that
        reads a cell of the area, then `spiller` and those by which it reads `key` for
        certain. (its formula cells in that order, the one that reads the area, Sheet!A1 of
        the cell it reads there); only `key` when `spiller` does not read it."""
        back = [] if spiller == key else self._reading(spiller, key)
        if back is None:
            return [key], key, self._changed_cell(key, ws, area)
        ahead = self._reading_area(key, ws, area) or [key]
        return list(dict.fromkeys(ahead + back)), ahead[-1], self._changed_cell(ahead[-1], ws, area)

    def loop_text(self, at, members, reader, cell, spiller, filled=True, sent=False, block=None):
        """The reason of the circle of `members` (from `loop`, or the walk's) closed at the
        formula cell `at`: `reader` reads the cell `cell` of the spill of `spiller` (or of the
        `block` it fills for certain once it answers: a circle before any call); `sent`:
        the call of `at` was made before the spill landed."""
        name, reads, other = cell_name(at), cell_name(reader), cell_name(spiller)
        if block is not None:
            what = (f"{other} 的结果必定占满 {cell_name((spiller[0], block[0], block[1]))}:{col_letters(block[3])}{block[2]}"
                    f"（大小由它的参数给出），{reads} 读的单元格 {cell} 就在其中")
        elif cell is None:
            what = f"{other} 溢出后，{reads} 读到的值变了"
        else:
            read = "读过" if sent else "读"
            what = (f"{other} 的结果溢出到了 {reads} {read}的单元格 {cell}" if filled else
                    f"{other} 的结果不再占用 {reads} {read}的单元格 {cell}")
        if sent:
            what += f"，而 {name} 的调用已经发出，发出的请求、邮件等收不回来，也不会再发一次"
        if spiller == reader:
            advice = "请改掉这个公式，不让它读自己溢出的单元格" if len(members) == 1 else (
                f"请改掉其中一个公式，不让 {reads} 读自己溢出的单元格，或不让它直接或间接读自己")
        else:
            advice = f"请改掉其中一个公式，不让 {reads} 读 {other} 溢出的单元格，或不让 {other} 直接或间接读 {reads}"
        through = ", ".join(cell_name(k) for k in members)
        return f"{name} 处有循环引用（经过 {through}：{what}）：{advice}"

    def _reading_area(self, start, ws, area, most=10000):
        """The formula cells from `start` on, each reading the next for certain, that end in
        one reading a cell of `area` of `ws` ([start, …]), or None (`most` looked at)."""
        def reads(key):
            return any(sheet is ws and intersects(read, area)
                       for sheet, read in self.areas(key, self.read(self.texts[key])))

        if reads(start):
            return [start]
        seen = {start}
        stack = [(start, iter(self._certain_reads(start)))]
        while stack and len(seen) < most:
            key, nexts = stack[-1]
            for other in nexts:
                if other not in seen and other in self.texts:
                    seen.add(other)
                    if reads(other):
                        return [k for k, _ in stack] + [other]
                    stack.append((other, iter(self._certain_reads(other))))
                    break
            else:
                stack.pop()
        return None

    def _changed_cell(self, key, ws, area):
        """Sheet!A1 of the first cell of `area` on `ws` that the formula cell `key` reads, else
        of a formula cell it reads for certain that is handed out again, else None."""
        decision = self.read(self.texts[key])
        if area is not None:
            for target, read in self.areas(key, decision):
                if target is ws and intersects(read, area):
                    return cell_name((ws, max(read[0], area[0]), max(read[1], area[1])))
        for ws2, read in self.areas(key, decision):
            for other in self._certain(ws2, read):
                if other != key and other not in self.done:
                    return cell_name(other)
        return None

    def _hand_out_again(self, key):
        if key in self.final:  # (only in a circle of calls that were let go one by one)
            self._unfinal(key)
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

    def _note_reads(self, key, decision, areas=None):
        if isinstance(decision, Call) and key not in self._noted:
            self._noted.add(key)
            add, columns = self.reads.add, self.columns
            for ws, area in self._resolved(key, decision.refs) if areas is None else areas:
                if columns.get(ws):  # (no spill lands on a sheet without formulas)
                    add(key, ws, area)

    # -- the formulas that may still change what a call reads
    def unsettled(self, root, decision, pending, holding):
        """A formula cell whose value or spill may still change what the call of `root`
        reads (`decision`), or None when none may: one not yet handed out, or still
        running or put off (`pending(key)`), among the formula cells inside the areas the
        call names and, for an area with a cell that a spill may yet fill (an empty one,
        or one a spill filled), among the formula cells above and left of its last row and
        column whose answer may reach it (see `shape`); and so on for the formulas found
        evaluated, whose values stay only as long as what they read stays. A formula held
        as `root` is (`holding(key)`: a call waiting for what it reads to be final) is named
        only when no other is found: held calls that wait for each other are let go one by
        one (run_call). `root` itself is passed over (its own spill over what it reads is a
        circle). A formula found whose value and spill no longer change is kept (`final`)
        as soon as all it reads is found final, and is not looked at again."""
        final, done, texts, read = self.final, self.done, self.texts, self.read
        seen = {root}
        # a frame: [formula cell, the formula cells it may read, whether all found so far are final]
        stack = [[root, self._upstream(root, decision), True]]
        held = None  # the first held call found
        while stack:
            frame = stack[-1]
            for other in frame[1]:
                if other in final:
                    continue
                if other in seen:  # (one on the way to it, or found not final)
                    frame[2] = False
                    continue
                seen.add(other)
                if other not in done or pending(other):
                    if not holding(other):
                        return other
                    held = held or other
                    frame[2] = False
                    continue
                decision = read(texts[other])
                if isinstance(decision, Call) or other in self.blocked:
                    stack.append([other, self._upstream(other, decision), True])
                    break
                final.add(other)  # a formula that is no call: what it holds stays
            else:
                stack.pop()
                if stack:
                    if frame[2]:
                        final.add(frame[0])
                    else:
                        stack[-1][2] = False
        return held

    # -- what a held call reads for certain, and a circle through a spill
    def unanswered(self, key, decision, pending):
        """A formula cell that the call of `key` reads for certain (its cell lies inside an
        area the call names, or its spill does) and that has not answered yet (not handed
        out, or still running or put off: `pending(key)`), or None."""
        done = self.done
        for ws, area in self.areas(key, decision):
            for other in self._certain(ws, area):
                if other != key and (other not in done or pending(other)):
                    return other
        return None

    def _certain(self, ws, area):
        """The formula cells of `ws` inside `area`, and those whose spill lies there."""
        columns = self.columns.get(ws)
        if columns:
            r1, c1, r2, c2 = area
            for c in self.colnums[ws][bisect_left(self.colnums[ws], c1):bisect_right(self.colnums[ws], c2)]:
                rows = columns[c]
                for r in rows[bisect_left(rows, r1):bisect_right(rows, r2)]:
                    yield ws, r, c
        if self.spills.areas and self.spills.on(ws):
            yield from self.spills.inside(ws, area)

    def _reading(self, start, target, most=10000):
        """The formula cells from `start` on, each reading the next for certain, that end
        in one reading `target` for certain ([start, …]), or None (`most` looked at)."""
        seen = {start}
        stack = [(start, iter(self._certain_reads(start)))]
        while stack and len(seen) < most:
            key, reads = stack[-1]
            for other in reads:
                if other == target:
                    return [k for k, _ in stack]
                if other not in seen and other in self.texts:
                    seen.add(other)
                    stack.append((other, iter(self._certain_reads(other))))
                    break
            else:
                stack.pop()
        return None

    def _certain_reads(self, key):
        decision = self.read(self.texts[key])
        for ws, area in self.areas(key, decision):
            yield from self._certain(ws, area)

    def _upstream(self, key, decision):
        """The formula cells whose value or spill the call of `key` may read (see
        `unsettled`); the area its refused spill would cover counts as read (it is computed
        again when a cell there changes)."""
        areas = self.areas(key, decision)
        blocked = self.blocked.get(key) if self.blocked else None
        if blocked is not None:
            areas.append((key[0], blocked))
        final = self.final
        for ws, area in areas:
            if not self.columns.get(ws):  # no formula on the sheet: nothing there changes
                continue
            inside = self._fixed(ws, area)
            if inside is not None:
                yield from inside
                continue
            r1, c1, r2, c2 = area
            for other in self._above_left(ws, area):
                if other in final or (c1 <= other[2] and r1 <= other[1]) or self._may_fill(other, area):
                    yield other

    def _fixed(self, ws, area):
        """The formula cells of `area` when no spill may fill any of its cells (each holds
        a formula, or a value no spill put there), else None. (Either stays so: a formula's
        cell and a value typed in the book stay, and a spill may come and go only where
        neither is.)"""
        known = self._fixed_areas.get((ws, area), False)
        if known is False:
            known = self._fixed_areas[(ws, area)] = self._fixed_now(ws, area)
        return known

    def _fixed_now(self, ws, area):
        r1, c1, r2, c2 = area
        if (r2 - r1 + 1) * (c2 - c1 + 1) > _FIXED_MOST:
            return None
        cells, texts, spills = ws._cells, self.texts, self.spills
        spilled = spills.on(ws)
        found = []
        for r in range(r1, r2 + 1):
            for c in range(c1, c2 + 1):
                cell = cells.get((r, c))
                if cell is None:
                    return None
                if cell.formula is not None:
                    if (ws, r, c) in texts:
                        found.append((ws, r, c))
                elif cell.value is None or (spilled and spills.inside(ws, (r, c, r, c))):
                    return None
        return found

    def _above_left(self, ws, area):
        """The formula cells of `ws` in the columns up to the last of `area` whose spill may
        reach it: in each column those in its rows and the nearest one above them (any
        further up is cut off by that one), but for the final ones at the top of the column."""
        r1, _, r2, c2 = area
        columns = self.columns[ws]
        heads = self._final_heads.setdefault(ws, {})
        final = self.final
        cols = self.colnums[ws]
        for col in cols[:bisect_right(cols, c2)]:
            rows = columns[col]
            head = heads.get(col, 0)
            while head < len(rows) and (ws, rows[head], col) in final:
                head += 1
            heads[col] = head
            at = bisect_left(rows, r1, head)
            if at > head:
                yield ws, rows[at - 1], col
            for r in rows[at:bisect_right(rows, r2, at)]:
                yield ws, r, col

    def shape(self, key, decision=None):
        """(rows, columns) the answer of the formula cell `key` may fill from its cell at the
        most, either None when it has no bound that way (run_formulas.covers); a formula that
        is no call fills its own cell only (a spill the book was saved with is known), but a
        dynamic array, which spills as far as its answer reaches (xlsx.array_kind).
        `decision`: what the formula is, when the caller has read it."""
        shape = self._shapes.get(key)
        if shape is None:
            if decision is None:
                decision = self.ahead(key)
            if isinstance(decision, Call):
                shape = decision.covers or (None, None)
            else:  # as the book stores it: one value, or a dynamic array's answer as far as it reaches
                shape = (None, None) if array_kind(key[0], key[1:]) == "dynamic" else (1, 1)
            self._shapes[key] = shape
        return shape

    def _spans(self, key, r, c):
        """Whether the block the answer of `key` may fill reaches as far as the cell (r, c)."""
        rows, cols = self.shape(key)
        return (rows is None or r < key[1] + rows) and (cols is None or c < key[2] + cols)

    def _may_fill(self, key, area):
        """Whether the spill of the formula cell `key` (of the sheet of `area`) may reach a
        cell of `area`: its spill now, or the one its answer may give (its shape, and no
        other formula's cell between)."""
        now = self.spills.areas.get(key) if self.spills.areas else None
        if now is not None and intersects(now, area):
            return True
        if key in self.blocked:
            return True
        return self.may_reach(key, area)

    def may_reach(self, key, area):
        """Whether the answer of the formula cell `key` may spill over a cell of `area` (of
        its sheet): the block it may fill at the most (`shape`) reaches the cell of the area
        nearest to it, and no cell between them holds something (`_reaches`)."""
        if area[2] < key[1] or area[3] < key[2]:  # above or left of it
            return False
        return self._spans(key, max(key[1], area[0]), max(key[2], area[1])) and self._reaches(key, area)

    def _reaches(self, key, area):
        """Whether a spill of the formula cell `key` may reach a cell of `area` (of its
        sheet): no other formula's cell, nor a typed cell, lies in the block from its cell to
        the cell of the area nearest to it (a spill over one is refused, as the spreadsheet
        refuses it: #SPILL!)."""
        ws, fr, fc = key
        r, c = max(fr, area[0]), max(fc, area[1])  # the cell of the area nearest to it
        if r == fr and c == fc:
            return True
        cols, columns = self.colnums[ws], self.columns[ws]
        for col in cols[bisect_left(cols, fc):bisect_right(cols, c)]:
            rows = columns[col]
            between = bisect_right(rows, r) - bisect_left(rows, fr)
            if between > (col == fc):
                return False
        return not self._typed_in(ws, (fr, fc, r, c))

    def _typed_in(self, ws, area):
        """Whether a typed cell of `ws` (one that holds a value no formula put there) lies in
        `area`: its cells looked at one by one when they are few, else each column's sorted
        rows of typed cells (made once for the sheet). A spill's cells are no typed cells:
        a spill may come and go, the typed cells stay."""
        r1, c1, r2, c2 = area
        spills = self.spills if self.spills.on(ws) else None
        if (r2 - r1 + 1) * (c2 - c1 + 1) <= _LOOKED_MOST:
            get = ws._cells.get
            for r in range(r1, r2 + 1):
                for c in range(c1, c2 + 1):
                    cell = get((r, c))
                    if cell is not None and cell.value is not None and cell.formula is None and (
                            spills is None or spills.cover(ws, r, c) is None):
                        return True
            return False
        typed = self._typed.get(ws)
        if typed is None:
            columns = {}
            for (r, c), cell in ws._cells.items():
                if cell.value is not None and cell.formula is None and (
                        spills is None or spills.cover(ws, r, c) is None):
                    columns.setdefault(c, []).append(r)
            for rows in columns.values():
                rows.sort()
            typed = self._typed[ws] = (sorted(columns), columns)
        cols, columns = typed
        for col in cols[bisect_left(cols, c1):bisect_right(cols, c2)]:
            rows = columns[col]
            i = bisect_left(rows, r1)
            if i < len(rows) and rows[i] <= r2:
                return True
        return False

    def _unfinal(self, key):
        self.final.discard(key)
        ws, r, c = key
        heads = self._final_heads.get(ws)
        if heads is not None and c in heads:
            heads[c] = min(heads[c], bisect_left(self.columns[ws][c], r))
