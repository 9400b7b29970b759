"""Plain-Python transcription of group_by and pivot_by, the reference (a) of
bench_textcells.py: the rules as a straightforward Python program would write them."""


def group_by(data, group_cols, agg_cols):
    groups = [c.strip() for c in group_cols.split(",")]
    agg_dict = {}
    for item in agg_cols.split(","):
        col, op = item.split(":")
        agg_dict[col.strip()] = op.strip()
    all_cols = list(data[0].keys()) if data else []
    for col in groups + list(agg_dict.keys()):
        if col not in all_cols:
            raise ValueError(f"列 '{col}' 不存在")
    grouped = {}
    for row in data:
        key = tuple(row[c] for c in groups)
        if key not in grouped:
            grouped[key] = []
        grouped[key].append(row)
    result = [groups + [f"{col}_{op}" for col, op in agg_dict.items()]]
    for key in sorted(grouped.keys()):
        row = list(key)
        for col, op in agg_dict.items():
            values = [float(r[col]) for r in grouped[key]]
            if op == "sum":
                agg = sum(values)
            elif op == "count":
                agg = len(values)
            elif op == "average":
                agg = sum(values) / len(values)
            elif op == "max":
                agg = max(values)
            else:
                raise ValueError(f"不支持的聚合操作: {op}")
            row.append(round(agg, 2))
        result.append(row)
    return result


def pivot_by(data, rows, cols, value_col, aggregation="sum"):
    row_cols = [c.strip() for c in rows.split(",")] if rows else []
    col_cols = [c.strip() for c in cols.split(",")] if cols else []
    all_cols = list(data[0].keys()) if data else []
    for col in row_cols + col_cols + [value_col]:
        if col not in all_cols:
            raise ValueError(f"列 '{col}' 不存在")
    row_keys = sorted(set(tuple(r[c] for c in row_cols) for r in data))
    col_keys = sorted(set(tuple(r[c] for c in col_cols) for r in data)) if col_cols else [()]
    matrix = {}
    for r in data:
        rk = tuple(r[c] for c in row_cols)
        ck = tuple(r[c] for c in col_cols) if col_cols else ()
        matrix.setdefault(rk, {}).setdefault(ck, []).append(r[value_col])
    agg_func = {
        "sum": lambda v: sum(v),
        "count": lambda v: len(v),
        "average": lambda v: sum(v) / len(v),
        "max": lambda v: max(v),
    }[aggregation]
    header = list(row_cols) + ["_".join(str(x) for x in ck) if ck else "总计" for ck in col_keys]
    result = [header]
    for rk in row_keys:
        row = list(rk)
        for ck in col_keys:
            values = matrix.get(rk, {}).get(ck, [])
            if values:
                row.append(round(agg_func([float(v) for v in values]), 2))
            else:
                row.append(0)
        result.append(row)
    return result
