"""Small pure-Python models of the sorting and conditional min/max rules, used by the
property tests as the expected answer."""
import functools
import math

import numpy as np

NUM, TEXT, OTHER, BLANK = range(4)


def key_class(v):
    if v is None:
        return BLANK
    if isinstance(v, (bool, int, float, np.integer, np.floating, np.bool_)):
        return BLANK if isinstance(v, (float, np.floating)) and math.isnan(v) else NUM
    if isinstance(v, str):
        return TEXT
    return OTHER


def cmp_values(a, b, asc):
    ca, cb = key_class(a), key_class(b)
    if ca != cb:
        return -1 if ca < cb else 1
    if ca in (BLANK, OTHER):
        return 0
    r = -1 if a < b else (1 if a > b else 0)
    return r if asc else -r


def order(rows, keys):
    """Row numbers in the stable order of keys [(col, asc), ...]; the first key wins."""

    def cmp(i, j):
        for col, asc in keys:
            r = cmp_values(rows[i][col], rows[j][col], asc)
            if r:
                return r
        return 0

    return sorted(range(len(rows)), key=functools.cmp_to_key(cmp))


def sort_rows(rows, col, asc=True, col2=None, asc2=True):
    keys = [(col - 1, asc)] + ([(col2 - 1, asc2)] if col2 is not None else [])
    return [rows[i] for i in order(rows, keys)]


def sortn_rows(rows, n, mode=0, col1=None, asc1=True, col2=None, asc2=True):
    keys = []
    if col1 is not None:
        keys.append((col1 - 1, asc1))
    if col2 is not None:
        keys.append((col2 - 1, asc2))
    ordered = [rows[i] for i in order(rows, keys)] if keys else list(rows)
    n = int(n)
    result, seen, pos = [], set(), 0
    for pos, row in enumerate(ordered):
        if len(result) >= n:
            break
        t = tuple(row)
        if mode == 2 and t in seen:
            continue
        result.append(row)
        seen.add(t)
    else:
        pos = len(ordered)
    if mode == 1 and col1 is not None and result:
        tie = result[-1][col1 - 1]
        for row in ordered[pos:]:
            if not (row[col1 - 1] == tie):
                break
            result.append(row)
    return result


def unique_rows(rows, by_column=False, exactly_once=False):
    items = [list(c) for c in zip(*rows)] if by_column else list(rows)
    if by_column and not rows:
        items = []
    tuples = [tuple(r) for r in items]
    counts = {}
    for t in tuples:
        counts[t] = counts.get(t, 0) + 1
    kept, seen = [], set()
    for r, t in zip(items, tuples):
        if t not in seen and (not exactly_once or counts[t] == 1):
            kept.append(r)
        seen.add(t)
    if not by_column:
        return kept
    if not kept:
        return []
    return [list(vals) for vals in zip(*kept)]


class Failed(Exception):
    pass


def _short(v):
    r = repr(v)
    return r if len(r) <= 60 else r[:60] + "…"


def _test(value, criterion, pair, index):
    from xloil import CellError
    if isinstance(value, CellError):  # an error value matches nothing but itself
        return not isinstance(criterion, str) and value is criterion
    if isinstance(criterion, str):
        if criterion == "":  # the empty text picks the empty cells, as "=" does
            return value is None or value == ""
        for sign, op in ((">=", "__ge__"), ("<=", "__le__"), ("<>", "__ne__"),
                         (">", "__gt__"), ("<", "__lt__"), ("=", "__eq__")):
            if criterion.startswith(sign):
                rest = criterion[len(sign):]
                if sign in ("<>", "="):
                    # "=" / "<>" alone: blank / not blank; before a text that is no number: that text
                    try:
                        number = rest if rest == "" else float(rest)
                    except ValueError:
                        number = rest
                    if number == "":
                        blank = value is None or value == ""
                        return not blank if sign == "<>" else blank
                    return value != number if sign == "<>" else value == number
                try:
                    number = float(rest)
                except ValueError:
                    raise ValueError(f"参数 criterion{pair} 的条件 {_short(criterion)} 中比较符号后面不是数字："
                                     "请写成 >500、<=10、<>0 这样的形式，或去掉符号按文本相等比较") from None
                if value is None or isinstance(value, str):
                    return False  # a blank or a text never passes a comparison with a number
                try:
                    return {">=": lambda: value >= number, "<=": lambda: value <= number,
                            ">": lambda: value > number, "<": lambda: value < number}[sign]()
                except TypeError:
                    rule = _short(criterion)
                    raise TypeError(f"参数 criteria_range{pair} 的第 {index + 1} 个单元格 {_short(value)} "
                                    f"不能按条件 {rule} 比较大小：请把它改成数字") from None
        return value == criterion
    return value == criterion


class ErrorValue(Exception):
    """The answer is the error value met in the values at a matching position."""

    def __init__(self, error, index):
        super().__init__(error)
        self.error, self.index = error, index


def size_text(name, got, want):
    return (f"#VALUE 错误: 范围和所有条件范围必须是相同大小：参数 {name} 有 {got} 个单元格，参数 excel_range 有 {want} 个，"
            f"请把 {name} 改成与 excel_range 同样行数的区域")


def missing_text(pair):
    return (f"参数 criteria_range{pair} 后面缺少条件 criterion{pair}：请在它后面写上条件（如 \"北京\" 或 \">100\"），"
            "或删去这个范围")


def min_max_ifs(greatest, values, range1, crit1, range2=None, crit2=None, *more):
    """The value, 0, Failed with the error's text, or ErrorValue."""
    from xloil import CellError
    try:
        n = len(values)
        if len(range1) != n:
            raise ValueError(size_text("criteria_range1", len(range1), n))
        pairs = [(range1, crit1, 1)]
        if range2:
            if len(range2) != n:
                raise ValueError(size_text("criteria_range2", len(range2), n))
            if crit2 is None:
                raise ValueError(missing_text(2))
            pairs.append((range2, crit2, 2))  # 0, False and "" are criteria like any other
        for k in range(0, len(more), 2):
            if k + 1 >= len(more):
                raise ValueError(missing_text(3 + k // 2))
            if len(more[k]) != n:
                raise ValueError(size_text(f"criteria_range{3 + k // 2}", len(more[k]), n))
            pairs.append((more[k], more[k + 1], 3 + k // 2))
        chosen = []
        for i in range(n):
            if all(_test(rng[i], crit, pair, i) for rng, crit, pair in pairs):
                if isinstance(values[i], CellError):
                    raise ErrorValue(values[i], i)
                if not isinstance(values[i], (str, type(None))):
                    chosen.append(values[i])  # blank and text cells are passed over
        if not chosen:
            return 0
        return max(chosen) if greatest else min(chosen)
    except ErrorValue:
        raise
    except Exception as e:  # noqa: BLE001 - the model of the catch-all
        raise Failed(str(e)) from e
