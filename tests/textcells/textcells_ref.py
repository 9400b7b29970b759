"""Plain-Python model of the textcells rules, for the model-based tests.

It reads as the functions are meant to behave: the runtime's `re`, `str`,
`float` and `round`, plus the deliberate departures (several groups extracted,
split failures as an error value, count without number conversion, a total
order of mixed keys, validity tests that answer False for other kinds).
"""
import datetime
import math
import re

import numpy as np

SPLIT_FAILED = object()  # stands for the error value that split returns


def regexExtract(text, regex, dilimiter=","):
    pattern = re.compile(regex)  # (refused over an empty text too)
    if not text:
        return ""
    found = pattern.findall(text)
    pieces = []
    for m in found:
        pieces.extend(m if isinstance(m, tuple) else [m])
    return dilimiter.join(pieces) if pieces else ""


def split(text, delimiter, split_each_char=True, remove_empty_text=True):
    try:
        escaped = re.escape(delimiter)
        pattern = "[" + escaped + "]" if split_each_char else escaped
        pieces = re.split(pattern, text)
        if remove_empty_text:
            pieces = [p for p in pieces if p]
        return pieces
    except Exception as e:
        print("Error evaluating SPLIT function: " + str(e))
        return SPLIT_FAILED


def join(delimiter, ignore_empty, texts):
    if isinstance(texts, np.ndarray):
        values = texts.flatten().tolist()
    elif isinstance(texts, list):
        values = list(texts)
    else:
        values = [str(texts)]
    if ignore_empty:
        values = [v for v in values if v]
    return delimiter.join(str(v) for v in values)


def isDate(value):
    if isinstance(value, str):
        for fmt in ("%Y-%m-%d", "%m/%d/%Y"):
            try:
                datetime.datetime.strptime(value, fmt)
                return True
            except ValueError:
                pass
        return False
    if isinstance(value, (int, float)):
        try:
            datetime.datetime.fromtimestamp(value)
            return True
        except (ValueError, OverflowError, OSError):
            return False
    return isinstance(value, datetime.date)


# ---------------------------------------------------------------------------
# tables

def _names(text):
    return [p.strip() for p in text.split(",")]


def _listed(columns):
    shown = "、".join(repr(c) if len(repr(c)) <= 60 else repr(c)[:60] + "…" for c in columns[:12])
    return shown if len(columns) <= 12 else f"{shown} 等共 {len(columns)} 列"


def _check(columns, names, params):
    for n, param in zip(names, params):
        if n not in columns:
            if not columns:
                raise ValueError(f"参数 data 没有数据（列 '{n}' 不存在）：请为参数 data 选含表头行和数据行的区域")
            raise ValueError(f"列 '{n}' 不存在：请把参数 {param} 改成数据区域表头里的列名（现有 {_listed(columns)}）")


def _element_order(v):
    if v is None or (isinstance(v, float) and math.isnan(v)):
        return (3,)
    if isinstance(v, (int, float)):
        return (0, v)
    if isinstance(v, str):
        return (1, v)
    return (2, type(v).__name__)


def _sorted_keys(keys):
    """Keys in first-appearance order, sorted stably by the total order."""
    return sorted(keys, key=lambda k: tuple(_element_order(v) for v in k))


_OPS = "sum、count、average、max"


def _number(col, i, v):
    try:
        return float(v)
    except (TypeError, ValueError) as e:
        if v is None:
            raise type(e)(f"列 {col!r} 表头下第 {i + 1} 行是空单元格：sum、average、max 只汇总数字，"
                          "请在空单元格填 0，或改用 count 计数") from None
        raise type(e)(f"列 {col!r} 表头下第 {i + 1} 行的值 {v!r} 不是数字：sum、average、max 只汇总数字"
                      "（空白请填 0，或改用 count 计数）") from None


def _aggregate(col, values, op):
    """values: (record index, value) pairs."""
    if op == "count":
        return len(values)
    nums = [_number(col, i, v) for i, v in values]
    if op == "sum":
        return round(sum(nums), 2)
    if op == "average":
        return round(sum(nums) / len(nums), 2)
    if op == "max":
        return round(max(nums), 2)
    raise ValueError(f"不支持的聚合操作: {op}（可用 {_OPS}）")


def group_by(data, group_cols, agg_cols):
    groups = _names(group_cols)
    agg = {}
    for item in agg_cols.split(","):
        parts = item.split(":")
        if len(parts) != 2:
            raise ValueError(f"汇总列写作 列名:方式（方式为 {_OPS}），多个用逗号分隔；{item!r} "
                             + ("缺少 “:方式”" if len(parts) < 2 else "多了一个冒号"))
        col, op = parts
        agg[col.strip()] = op.strip()
    columns = list(data[0].keys()) if data else []
    _check(columns, groups + list(agg), ["group_cols"] * len(groups) + ["agg_cols"] * len(agg))
    grouped = {}
    for i, r in enumerate(data):
        key = tuple(r[c] for c in groups)
        grouped.setdefault(key, []).append((i, r))
    result = [groups + [f"{c}_{op}" for c, op in agg.items()]]
    for key in _sorted_keys(list(grouped)):
        row = list(key)
        for col, op in agg.items():
            values = [(i, r[col]) for i, r in grouped[key]]
            row.append(_aggregate(col, values, op))
        result.append(row)
    return result


_AGG = {"sum", "count", "average", "max"}


def pivot_by(data, rows, cols, value_col, aggregation="sum"):
    row_cols = _names(rows) if rows else []
    col_cols = _names(cols) if cols else []
    columns = list(data[0].keys()) if data else []
    _check(columns, row_cols + col_cols + [value_col],
           ["rows"] * len(row_cols) + ["cols"] * len(col_cols) + ["value_col"])
    row_keys = {}
    for r in data:
        row_keys.setdefault(tuple(r[c] for c in row_cols), None)
    col_keys = {}
    for r in data:
        col_keys.setdefault(tuple(r[c] for c in col_cols), None)
    matrix = {}
    for i, r in enumerate(data):
        rk = tuple(r[c] for c in row_cols)
        ck = tuple(r[c] for c in col_cols)
        matrix.setdefault(rk, {}).setdefault(ck, []).append((i, r[value_col]))
    if aggregation not in _AGG:
        raise KeyError(f"不支持的汇总方式 {aggregation!r}（可用 {_OPS}）")
    row_order = _sorted_keys(list(row_keys))
    col_order = _sorted_keys(list(col_keys))
    header = list(row_cols) + ["_".join(str(v) for v in ck) if ck else "总计" for ck in col_order]
    result = [header]
    for rk in row_order:
        row = list(rk)
        cells = matrix.get(rk, {})
        for ck in col_order:
            values = cells.get(ck)
            row.append(_aggregate(value_col, values, aggregation) if values else 0)
        result.append(row)
    return result
