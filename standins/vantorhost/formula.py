"""Single-call formulas as the dialogs write them: =NAME(arg, arg, ...).

An argument is a reference (A1, $A$1:$C$9, $A:$A, 1:1, Sheet2!A1,
'My sheet'!B2), a defined name (my_range, Sheet2!名字), a text in double quotes
(a doubled quote stands for one), a number, TRUE or FALSE (TRUE() and FALSE(), as
some spreadsheet programs save them), nothing (an empty argument), or texts,
numbers, TRUE/FALSE and one-cell references joined with `&` (">"&G5).
"""
from __future__ import annotations

import re
from dataclasses import dataclass

from . import addr as A


class FormulaError(ValueError):
    """A formula that is not a single call of the form the dialogs write; `malformed`
    when it is not a formula the spreadsheet could hold either (a reference outside
    the sheet), rather than an expression the runner does not read."""

    def __init__(self, text, malformed=False):
        super().__init__(text)
        self.malformed = malformed


@dataclass
class Arg:
    kind: str  # "ref", "text", "number", "bool", "empty", "join" (value: the joined Args)
    value: object = None
    where: tuple = None  # a reference's (book, sheet name, areas), as addr.parse reads it
    # a defined name's (sheet name or None, name) as the formula writes it: a "ref" whose
    # cells the workbook's names say when it is read (run_args.resolve)
    defined: tuple = None
    # a "ref" made of others by a reference operator: (operator, Arg, ...) with the operator
    # "range" (A1:名字, the block from one to the other), "meet" (two references with a blank
    # between: the cells they share), "union" ((A1,B2), in brackets) or "spill" (D5#, stored
    # as ANCHORARRAY(D5): the cells the formula in D5 spills over); read as it is read
    built: tuple = None

    def __repr__(self):
        return f"Arg({self.kind}, {self.value!r})"


_PREFIXES = ("_xll.", "_xlfn._xlws.", "_xlfn.", "_xlws.")
_NAME = re.compile(r"[A-Za-z_\u4e00-\u9fff][\w.\u4e00-\u9fff]*")
# every name, whole (a search starts again only after it), with the bracket when one follows:
# a name that calls is the name followed by "(" (read so, a long run of letters is read once)
_NAME_AND_BRACKET = re.compile(r"([A-Za-z_][\w.]*+)(\s*+\()?+")


def strip_prefixes(name):
    if "." not in name:
        return name
    changed = True
    while changed:
        changed = False
        for p in _PREFIXES:
            if name.lower().startswith(p):
                name = name[len(p):]
                changed = True
    return name


# The marks a saved file puts before some names (newer functions, add-in functions,
# LAMBDA parameters), which the spreadsheet never shows; outside texts in double quotes.
_STORED_MARKS = re.compile(r'("(?:[^"]|"")*"?)|(?<![\w.])(?:_xlfn\._xlws\.|_xlfn\.|_xlws\.|_xll\.|_xlpm\.)',
                           re.IGNORECASE)


def shown_formula(text):
    """A formula as the spreadsheet shows it (`=_xlfn._xlws.SORT(A1:A2)` is `=SORT(A1:A2)`);
    the file keeps the stored form."""
    if not text or "_xl" not in text.lower():
        return text
    return _STORED_MARKS.sub(lambda m: m.group(1) or "", text)


# The spreadsheet's own functions, told from an add-in's by their names.
BUILTIN_HINT = frozenset("SUM AVERAGE IF MIN MAX COUNT COUNTA VLOOKUP HLOOKUP INDEX MATCH TODAY NOW".split())


def is_builtin_name(name):
    """Excel's own functions are written in capitals (SUM, T.TEST, LOG10)."""
    return name.upper() == name or name.upper() in BUILTIN_HINT


# A text in double quotes or a sheet name in single quotes (a doubled quote stands for
# one inside either): brackets and quotes inside them are no syntax.
_QUOTED = re.compile(r'"(?:[^"]|"")*"|\'(?:[^\']|\'\')*\'')


_BRACKET = re.compile(r"[()]")


def _masked(text):
    """`text` with every text in double quotes and quoted sheet name blanked out (same
    length, so positions stay), leaving only the characters that are syntax; None when
    a quote stands outside them (a text or a quoted name left open)."""
    parts, i = [], 0
    for m in _QUOTED.finditer(text):
        parts.append(text[i:m.start()])
        parts.append("\0" * (m.end() - m.start()))
        i = m.end()
    parts.append(text[i:])
    masked = "".join(parts)
    if '"' in masked or "'" in masked:
        return None
    return masked


def balanced(text):
    """Whether quotes and brackets close, and there is more than a lone "="."""
    masked = _masked(text)
    if masked is None:
        return False
    depth = 0
    for b in _BRACKET.finditer(masked):
        if b.group() == "(":
            depth += 1
        else:
            depth -= 1
            if depth < 0:
                return False
    return depth == 0 and text.strip() != "="


def call_shape(text):
    """The name of a formula text meant as one call, =NAME(...); True when the text
    cannot be read at all (unbalanced quotes or brackets); None for an expression."""
    if not balanced(text):
        return True
    m = re.match(r"\s*=\s*@?\s*([A-Za-z_\u4e00-\u9fff][\w.\u4e00-\u9fff]*+)\s*+\(", text)
    if not m:
        return None
    depth = 0
    for b in _BRACKET.finditer(_masked(text), m.end() - 1):
        if b.group() == "(":
            depth += 1
        else:
            depth -= 1
            if depth == 0:
                return strip_prefixes(m.group(1)) if text[b.end():].strip() == "" else None
    return True


class _Reader:
    """Reads one expression of the formula language, a little more widely than the
    spreadsheet (any name or reference shape), never about where an argument ends:
    an operator needs an operand on each side, brackets and texts close, and a comma
    stands only inside a call or a bracket."""

    MAX_DEPTH = 64
    # a number with an exponent, or a name, cell or reference; a bracketed part (a book
    # name, a table's column, Table1[[#Headers],[金额]]) is taken whole. Every repeat is
    # possessive: a run of digits or letters is read once, never given back piece by piece
    WORD = re.compile(r"(?:\d++(?:\.\d*+)?+|\.\d++)[eE][+-]?+\d++"
                      r"|(?:[\w.$\\?:!]++|\[(?:[^\[\]]++|\[[^\[\]]*+\])*+\])++")
    BINARY = ("<=", ">=", "<>", "+", "-", "*", "/", "^", "&", "=", "<", ">")
    BLANKS = re.compile(r"[ \t\r\n]*")
    # A run of arguments, each followed by its comma, and the last one with its ")",
    # that are each a text in double quotes, a number without an exponent, or a word that
    # starts with no digit, with blanks around: read in one match as the steps below would
    # read them one character at a time (a word or number followed by a bracket, an
    # operator or anything else is left to those steps). Each one is taken whole, as those
    # steps take it (a look-ahead, then what it saw), never given back piece by piece; no
    # repeat is possessive: inside another repeat this Python's matcher may take such a one
    # wrongly.
    _TAKEN = r"(?=({}))\{}"  # what the look-ahead saw, taken whole
    _PLAIN = (_TAKEN.format(r"[ \t\r\n]*", "{0}") + "(?:" + _TAKEN.format(
        r'(?:[^\W\d]|[$\\?:!])[\w.$\\?:!]*|\d+(?:\.\d*)?|\.\d+|"[^"]*(?:""[^"]*)*"', "{1}")
        + _TAKEN.format(r"[ \t\r\n]*", "{2}") + ")?")
    PLAIN_ARGUMENTS = re.compile(f"(?:{_PLAIN.format(1, 2, 3)},)*(?:{_PLAIN.format(4, 5, 6)}(\\)))?")

    def __init__(self, text):
        self.s, self.i, self.depth = text, 0, 0

    def whole(self):
        try:
            ok = self.expression()
        except RecursionError:
            return False
        self.blanks()
        return ok and self.i == len(self.s)

    def peek(self):
        return self.s[self.i] if self.i < len(self.s) else ""

    def blanks(self):
        start = self.i
        self.i = self.BLANKS.match(self.s, start).end()
        return self.i > start

    def expression(self, commas=False):
        self.depth += 1
        if self.depth > self.MAX_DEPTH or not self.operand():
            return False
        while True:
            save = self.i
            spaced = self.blanks()
            op = next((o for o in self.BINARY if self.s.startswith(o, self.i)), None)
            if op is None and commas and self.peek() == ",":
                op = ","       # a union inside brackets
            if op is not None:
                self.i += len(op)
                if not self.operand():
                    return False
            elif spaced and self.peek() and self.peek() not in ",)}%":
                if not self.operand():   # an intersection: two references with a blank between
                    return False
            else:
                self.i = save
                self.depth -= 1
                return True

    def operand(self):
        self.blanks()
        while self.peek() in ("+", "-", "@") and self.peek():
            self.i += 1
            self.blanks()
        if not self.primary():
            return False
        while True:
            save = self.i
            self.blanks()
            if self.peek() == "%":
                self.i += 1
            else:
                self.i = save
                return True

    def primary(self):
        ch = self.peek()
        if ch == '"' or ch == "'":
            m = _QUOTED.match(self.s, self.i)
            if m is None:
                return False
            self.i = m.end()
            if ch == '"':
                return True
            if self.peek() != "!":     # a quoted sheet name stands before a reference
                return False
            m = self.WORD.match(self.s, self.i)
            self.i = m.end()
            return len(m.group(0)) > 1
        if ch == "(":
            self.i += 1
            if not self.expression(commas=True):
                return False
            self.blanks()
            return self.take(")")
        if ch == "{":
            return self.array()
        if ch == "#":
            m = re.compile(r"#[A-Za-z0-9/]+[!?]?").match(self.s, self.i)
            if m is None:
                return False
            self.i = m.end()
            return True
        m = self.WORD.match(self.s, self.i)
        if m is None:
            return False
        self.i = m.end()
        if self.peek() == "(":
            self.i += 1
            return self.arguments()
        if self.peek() == "#":
            self.i += 1    # a spilled range, A1#
        return True

    def array(self):
        # an array constant, {1,2;3,4} or {"a","b"}: read item by item
        self.i += 1
        while True:
            self.blanks()
            if not self.operand():
                return False
            self.blanks()
            if self.peek() in (",", ";"):
                self.i += 1
            else:
                return self.take("}")

    def arguments(self):
        while True:
            if self.depth < self.MAX_DEPTH:  # an argument is an expression one level down
                m = self.PLAIN_ARGUMENTS.match(self.s, self.i)
                self.i = m.end()
                if m.group(7):
                    return True
            self.blanks()
            if self.peek() not in (",", ")") or not self.peek():
                if not self.expression():
                    return False
                self.blanks()
            if self.take(")"):
                return True
            if not self.take(","):
                return False

    def take(self, ch):
        if self.peek() == ch and ch:
            self.i += 1
            return True
        return False


def is_expression(text):
    """Whether a formula text ("=A1&B1", "=SUM(A1:A3)") is "=" and one complete
    expression, as the spreadsheet takes it ("==D1" and "=1+" are not)."""
    if not isinstance(text, str) or not text.startswith("="):
        return False
    return _Reader(text[1:]).whole()


_BROKEN_ARGUMENT = re.compile(r"[(,]\s*+=|[-+*/^&=<>]\s*+[,)]")
# A call whose arguments are all empty or cells of its own sheet within the sheet's
# bounds (column A to XFD, row 1 to 1,048,576 written without leading zeros): parse()
# reads every one of them, so the call is readable without reading them one by one.
_BLANKS_TAKEN = r"(?=([ \t\r\n]*))\{}"  # a run of blanks taken whole, never given back
_CELL_ARGUMENT = (_BLANKS_TAKEN + r"(?:\$?(?:[A-Za-z]{{1,2}}|[A-Wa-w][A-Za-z]{{2}}|[Xx](?:[A-Ea-e][A-Za-z]|[Ff][A-Da-d]))"
                  r"\$?(?:[1-9][0-9]{{0,5}}|10[0-3][0-9]{{4}}|104[0-7][0-9]{{3}}|1048[0-4][0-9]{{2}}|10485[0-6][0-9]"
                  r"|104857[0-6])" + _BLANKS_TAKEN + ")?")
_CELLS_CALL = re.compile(r"[ \t\r\n]*=[ \t\r\n]*@?[ \t\r\n]*[A-Za-z_\u4e00-\u9fff][\w.\u4e00-\u9fff]*\("
                         + _CELL_ARGUMENT.format(1, 2) + "(?:," + _CELL_ARGUMENT.format(3, 4) + r")*\)[ \t\r\n]*")


def unreadable(text):
    """Why a formula text cannot stand in a cell, or None when it can: unbalanced
    quotes or brackets; or, in one call of an add-in function (a name that is not the
    spreadsheet's own), a reference the runner cannot read or an argument that is no
    complete expression (`=vc_Bar(A1, =D1)`, `=vt_X(1+)`). An expression among the
    arguments (`=vUpper(TRIM(A2))`) is a formula the spreadsheet takes; the runner
    keeps its saved value."""
    shape = call_shape(text)
    if shape is True:
        return "unbalanced quotes or brackets"
    if not is_expression(text.lstrip()):
        return "no complete expression after '='"
    if shape and not is_builtin_name(shape) and not _CELLS_CALL.fullmatch(text):
        try:
            parse(text)
        except FormulaError as e:
            if e.malformed:
                return str(e)
            bare = _QUOTED.sub('""', text)
            if _BROKEN_ARGUMENT.search(bare):
                return f"an argument is no complete expression: {e}"
    return None


def called_names(text):
    """Every function name that a formula text calls (outside texts and sheet names)."""
    bare = _QUOTED.sub('""', text)
    return [strip_prefixes(m.group(1)) for m in _NAME_AND_BRACKET.finditer(bare) if m.group(2)]


_PLAIN_CALL = re.compile(r"\s*=\s*@?\s*([A-Za-z_\u4e00-\u9fff][\w.\u4e00-\u9fff]*)\(([^\"'()&!]*)\)\s*$")
_PLAIN_CELL = re.compile(r"\s*\$?([A-Za-z]{1,3})\$?(\d{1,7})\s*$")


def _plain(text):
    """(name, args) of a call whose arguments are all one-cell references of its own
    sheet or empty (=vUpper(A2)), read without the general parser; None otherwise."""
    m = _PLAIN_CALL.match(text)
    if m is None:
        return None
    args = []
    inner = m.group(2)
    for part in inner.split(",") if inner.strip() else ():
        if not part.strip():
            args.append(Arg("empty"))
            continue
        cell = _PLAIN_CELL.match(part)
        if cell is None:
            return None
        try:
            col, row = A.col_number(cell.group(1)), int(cell.group(2))
        except A.AddressError:
            return None
        if not 1 <= row <= A.MAX_ROWS:
            return None  # the general parser says what is wrong
        args.append(Arg("ref", part.strip(), (None, None, [(row, col, row, col)])))
    return strip_prefixes(m.group(1)), args


def parse(text):
    """(name, [Arg, ...]) of a single-call formula; FormulaError otherwise."""
    if not isinstance(text, str):
        raise FormulaError("a formula must be a text")
    plain = _plain(text)
    if plain is not None:
        return plain
    s = text.strip()
    if not s.startswith("="):
        raise FormulaError("a formula starts with '='")
    i = 1
    while i < len(s) and s[i] in " @":
        i += 1
    m = _NAME.match(s, i)
    if not m:
        raise FormulaError(f"no function name at position {i + 1}")
    name = strip_prefixes(m.group(0))
    i = m.end()
    while i < len(s) and s[i] == " ":
        i += 1
    if i >= len(s) or s[i] != "(":
        raise FormulaError(f"'(' expected after {name}")
    i += 1
    args = []
    expect_arg = True
    while True:
        if i < len(s) and s[i] in _BLANK:
            i = _BLANK_RUN.match(s, i).end()
        if i >= len(s):
            raise FormulaError("the closing ')' is missing")
        ch = s[i]
        if ch == ")":
            if not expect_arg or args:
                if expect_arg:
                    args.append(Arg("empty"))
            i += 1
            break
        if ch == ",":
            if expect_arg:
                args.append(Arg("empty"))
            expect_arg = True
            i += 1
            continue
        if not expect_arg:
            raise FormulaError(f"',' or ')' expected at position {i + 1}, found {ch!r}")
        expect_arg = False
        if ch == '"':
            m = _TEXT_ALONE.match(s, i)
            if m is not None:
                args.append(Arg("text", m.group(1)))
                i = m.end()
                continue
        arg, i = _argument(s, i)
        arg, i = _joined(s, i, arg)
        args.append(arg)
    rest = s[i:].strip()
    if rest:
        raise FormulaError(f"unexpected text after the call: {rest!r}")
    return name, args


_BOOL = re.compile(r"(TRUE|FALSE)(?:[ \t\r\n]*+\([ \t\r\n]*+\))?+(?![\w(])", re.I)
# a defined name, alone or after the sheet it belongs to (a name of that sheet's own)
_DEFINED = re.compile(r"(?:('(?:[^']|'')+'|[A-Za-z_\u4e00-\u9fff][\w.\u4e00-\u9fff]*+)!)?"
                      r"([A-Za-z_\\\u4e00-\u9fff][\w.?\\\u4e00-\u9fff]*+)")
_NUMBER = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?%?")
_REF = re.compile(
    r"(?:(?:\[[^\]]+\])?(?:'(?:[^']|'')+'|[A-Za-z_\u4e00-\u9fff][\w.\u4e00-\u9fff]*)!)?"
    r"(?:\$?[A-Za-z]{1,3}\$?\d+(?::\$?[A-Za-z]{1,3}\$?\d+)?|\$?[A-Za-z]{1,3}:\$?[A-Za-z]{1,3}|\$?\d+:\$?\d+)"
)


_BLANK_RUN = re.compile(r"[ \t\r\n]*")
_BLANK = frozenset(" \t\r\n")
_UNTIL_NEXT = re.compile(r"[^,)]*")  # an argument's text up to the next ',' or ')'
# a text without a doubled quote that is a whole argument (no '&' after it)
_TEXT_ALONE = re.compile(r'"([^"]*)"(?=[ \t\r\n]*[,)])')

# reference texts read before (many formulas name the same ranges) -> (book, sheet, areas)
_REFS_READ = {}
_REFS_KEPT = 4096


def _argument(s, i):
    if s[i] == '"':
        k = s.find('"', i + 1)
        if k > 0 and not s.startswith('"', k + 1):
            return Arg("text", s[i + 1:k]), k + 1  # no doubled quote in it
        j, out = i + 1, []
        while True:
            k = s.find('"', j)
            if k < 0:
                raise FormulaError("a text argument has no closing '\"'")
            if not s.startswith('"', k + 1):
                out.append(s[j:k])
                return Arg("text", out[0] if len(out) == 1 else "".join(out)), k + 1
            out.append(s[j:k + 1])  # a doubled quote stands for one
            j = k + 2
    m = _REF.match(s, i)
    if m and _ends(s, m.end()):
        text = m.group(0)
        where = _REFS_READ.get(text)
        if where is None:
            try:
                where = A.parse(text)
            except A.AddressError as e:
                raise FormulaError(f"bad reference {text!r}: {e}", malformed=True) from None
            if len(_REFS_READ) >= _REFS_KEPT:
                _REFS_READ.clear()
            _REFS_READ[text] = where = (where[0], where[1], tuple(where[2]))
        return Arg("ref", text, (where[0], where[1], list(where[2]))), m.end()
    m = _NUMBER.match(s, i)
    if m and _ends(s, m.end()):
        t = m.group(0)
        value = float(t[:-1]) / 100 if t.endswith("%") else float(t)
        return Arg("number", value), m.end()
    m = _BOOL.match(s, i)
    if m:
        return Arg("bool", m.group(1).upper() == "TRUE"), m.end()
    m = _DEFINED.match(s, i)
    if m and _ends(s, m.end()):
        sheet = m.group(1)
        if sheet and sheet.startswith("'"):
            sheet = sheet[1:-1].replace("''", "'")
        return Arg("ref", m.group(0), defined=(sheet, m.group(2))), m.end()
    found = _reference_expression(s, i)
    if found is not None and _ends(s, found[1]):
        return found
    end = _UNTIL_NEXT.match(s, i).end()
    raise FormulaError(f"cannot read the argument {s[i:end].strip()!r} (a reference, a text in "
                       "double quotes, a number or TRUE/FALSE is expected)")


_ANCHOR = re.compile(r"(?:_xlfn\.)?ANCHORARRAY[ \t\r\n]*\(", re.IGNORECASE)
_WORD_GOES_ON = re.compile(r"[\w.\u4e00-\u9fff(!'\[]")
_REFERENCE_START = re.compile(r"[$'(\[A-Za-z_\\\u4e00-\u9fff0-9]")
_EXPRESSION_DEPTH = 32


def reference(text):
    """The reference expression `text` (a name's text: S!$A$1:$B$3 S!$B$1:$C$3, 名字:B2,
    (S!A1:A2), 本行) read whole as an Arg of kind "ref", or None when it is none."""
    found = _reference_expression(text, 0)
    if found is None or text[found[1]:].strip():
        return None
    return found[0]


def _reference_expression(s, i, depth=0, commas=False):
    """(Arg, end) of the references joined by reference operators that start at `i`: a
    range (`:`) binds first, then an intersection (a blank), then a union (`,`, only inside
    brackets); brackets, a spill (D5#, ANCHORARRAY(D5)), cells and defined names. None when
    no such expression starts there."""
    if depth > _EXPRESSION_DEPTH:
        return None

    def span(j):
        return _chain(s, j, "range", lambda k: _corner(s, k, depth),
                      lambda e: e + 1 if s.startswith(":", e) else None)

    def meet(j):  # (a blank not followed by a reference ends it: `A1 & B1`, `A1 )`)
        return _chain(s, j, "meet", span, lambda e: _after_blank(s, e), optional=True)

    def comma(e):
        k = _BLANK_RUN.match(s, e).end()
        return _BLANK_RUN.match(s, k + 1).end() if commas and s.startswith(",", k) else None

    return _chain(s, i, "union", meet, comma)


def _after_blank(s, e):
    """Where a reference after blanks at `e` would start (an intersection), or None."""
    k = _BLANK_RUN.match(s, e).end()
    return k if k > e and _REFERENCE_START.match(s, k) else None


def _chain(s, i, operator, operand, gap, optional=False):
    """(Arg, end) of operands (`operand(j)`: (Arg, end) or None) joined by `operator`, the
    next one starting where `gap(end)` says (None: none follows); `optional`: a next one
    that is no operand ends the chain before it, else nothing is read."""
    parts, end = [], i
    found = operand(i)
    while found is not None:
        parts.append(found[0])
        end = found[1]
        at = gap(end)
        if at is None:
            break
        found = operand(at)
        if found is None and not optional:
            return None
    if not parts:
        return None
    if len(parts) == 1:
        return parts[0], end
    return Arg("ref", s[i:end].strip(), built=(operator, *parts)), end


def _corner(s, i, depth):
    """(Arg, end) of one reference at `i`: in brackets, a spill, a cell, a block, a whole
    column or row, a defined name (each perhaps after its sheet)."""
    i = _BLANK_RUN.match(s, i).end()
    if i >= len(s):
        return None
    m = _ANCHOR.match(s, i)
    if s[i] == "(" or m:
        found = _reference_expression(s, _BLANK_RUN.match(s, m.end() if m else i + 1).end(), depth + 1,
                                      commas=not m)
        if found is None:
            return None
        inner, j = found
        j = _BLANK_RUN.match(s, j).end()
        if j >= len(s) or s[j] != ")":
            return None
        if m:  # a spill, as the spreadsheet stores D5#
            return Arg("ref", f"{inner.value}#", built=("spill", inner)), j + 1
        if inner.built is not None:
            return Arg("ref", s[i:j + 1], built=inner.built), j + 1
        return Arg("ref", s[i:j + 1], inner.where, inner.defined), j + 1
    leaf = None
    m = _REF.match(s, i)
    if m and not _WORD_GOES_ON.match(s, m.end()):
        text = m.group(0)
        try:
            book, sheet, areas = A.parse(text)
        except A.AddressError:
            return None
        leaf = Arg("ref", text, (book, sheet, list(areas)))
    else:
        m = _DEFINED.match(s, i)
        if not m or _WORD_GOES_ON.match(s, m.end()) or _BOOL.fullmatch(m.group(0)):
            return None
        sheet = m.group(1)
        if sheet and sheet.startswith("'"):
            sheet = sheet[1:-1].replace("''", "'")
        leaf = Arg("ref", m.group(0), defined=(sheet, m.group(2)))
    j = m.end()
    if j < len(s) and s[j] == "#":  # a spill, D5# (the spreadsheet stores it as ANCHORARRAY(D5))
        return Arg("ref", s[i:j + 1], built=("spill", leaf)), j + 1
    return leaf, j


def _joined(s, i, first):
    """`first` & more & ...: a join Arg, or `first` when no '&' follows."""
    parts = [first]
    while True:
        j = _BLANK_RUN.match(s, i).end() if i < len(s) and s[i] in _BLANK else i
        if j >= len(s) or s[j] != "&":
            break
        j = _BLANK_RUN.match(s, j + 1).end()
        if j >= len(s) or s[j] in ",)&":
            raise FormulaError(f"a text, number or cell is expected after '&' at position {j + 1}")
        part, i = _argument(s, j)
        parts.append(part)
    if len(parts) == 1:
        return first, i
    for part in parts:
        if part.kind == "ref" and part.where is not None and part.defined is None:  # (a name's cells are read so)
            r1, c1, r2, c2 = part.where[2][0]
            if (r1, c1) != (r2, c2):
                raise FormulaError(f"{part.value} joined with '&' is not one cell (a join takes single cells)",
                                   malformed=True)
    return Arg("join", parts), i


def refs(args):
    """The reference arguments, joined ones included, in order."""
    out = []
    for a in args:
        if a.kind == "ref":
            out.append(a)
        elif a.kind == "join":
            out += [p for p in a.value if p.kind == "ref"]
    return out


def _ends(s, j):
    if j < len(s) and s[j] in _BLANK:
        j = _BLANK_RUN.match(s, j).end()
    return j >= len(s) or s[j] in ",)&"
