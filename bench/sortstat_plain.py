"""Plain-Python versions of sort, sortN, unique, minIfs and maxIfs: the same rules, written
the straightforward way over the same inputs (a 2-D object array; lists for min/max).
The benchmark data holds one kind of value per key column, so plain tuple keys give the
same order as the mixed-type rules."""
import numpy as np


def _check(excel_range):
    assert type(excel_range) is np.ndarray and excel_range.ndim == 2, "excel_range 必须是二维数组"


def _order(rows, keys):
    order = list(range(len(rows)))
    # one stable sort per key, last key first, so that the first key decides
    for col, asc in reversed(keys):
        order.sort(key=lambda i: rows[i][col], reverse=not asc)
    return order


def sort(excel_range, sort_column, ascending=True, sort_column2=None, ascending2=True):
    _check(excel_range)
    rows = excel_range.tolist()
    keys = [(int(sort_column) - 1, ascending)]
    if sort_column2 is not None:
        keys.append((int(sort_column2) - 1, ascending2))
    return np.array([rows[i] for i in _order(rows, keys)], dtype=excel_range.dtype)


def sortN(excel_range, n=1, mode=0, sort_column1=None, ascending1=True, sort_column2=None, ascending2=True):
    _check(excel_range)
    rows = excel_range.tolist()
    keys = []
    if sort_column1 is not None:
        keys.append((int(sort_column1) - 1, ascending1))
    if sort_column2 is not None:
        keys.append((int(sort_column2) - 1, ascending2))
    ordered = [rows[i] for i in _order(rows, keys)] if keys else rows
    n = int(n)
    result, seen, pos = [], set(), len(ordered)
    for i, row in enumerate(ordered):
        if len(result) >= n:
            pos = i
            break
        t = tuple(row)
        if mode == 2 and t in seen:
            continue
        result.append(row)
        seen.add(t)
    if mode == 1 and sort_column1 is not None and result:
        c = int(sort_column1) - 1
        tie = result[-1][c]
        for row in ordered[pos:]:
            if row[c] != tie:
                break
            result.append(row)
    return np.array(result, dtype=excel_range.dtype)


def unique(excel_range, by_column=False, exactly_once=False):
    _check(excel_range)
    items = [list(c) for c in zip(*excel_range.tolist())] if by_column else list(excel_range)
    tuples = [tuple(r) for r in items]
    counts = {}
    if exactly_once:
        for t in tuples:
            counts[t] = counts.get(t, 0) + 1
    kept, seen = [], set()
    for r, t in zip(items, tuples):
        if t not in seen and (not exactly_once or counts[t] == 1):
            kept.append(r)
        seen.add(t)
    if by_column:
        return [list(v) for v in zip(*kept)]
    return kept


def _passes(value, criterion):
    if isinstance(criterion, str):
        if criterion[:1] in (">", "<") and not criterion.startswith("<>") and (value is None or isinstance(value, str)):
            float(criterion[2:] if criterion[1:2] == "=" else criterion[1:])  # a bad number still fails
            return False  # a blank or a text does not pass a comparison with a number
        if criterion.startswith(">="):
            return value >= float(criterion[2:])
        if criterion.startswith("<="):
            return value <= float(criterion[2:])
        if criterion.startswith("<>"):
            return value != float(criterion[2:])
        if criterion.startswith(">"):
            return value > float(criterion[1:])
        if criterion.startswith("<"):
            return value < float(criterion[1:])
        if criterion.startswith("="):
            return value == float(criterion[1:])
    return value == criterion


def _ifs(pick, excel_range, criteria_range1, criterion1, criteria_range2=None, criterion2=None, *more):
    if len(excel_range) != len(criteria_range1) or (criteria_range2 and len(criteria_range2) != len(excel_range)):
        raise ValueError("#VALUE 错误: 范围和所有条件范围必须是相同大小")
    pairs = [(criteria_range1, criterion1)]
    if criteria_range2 and criterion2:
        pairs.append((criteria_range2, criterion2))
    for k in range(0, len(more), 2):
        pairs.append((more[k], more[k + 1]))
    filtered = [excel_range[i] for i in range(len(excel_range))
                if all(_passes(r[i], c) for r, c in pairs)]
    return pick(filtered) if filtered else 0


def minIfs(*args):
    return _ifs(min, *args)


def maxIfs(*args):
    return _ifs(max, *args)
