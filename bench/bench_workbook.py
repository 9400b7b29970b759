"""Workbook commands against plain-Python / pandas versions of the same work.

    python bench/bench_workbook.py [FILES] [BOOKS] [ROWS]

- `tree` over a generated tree of FILES files (default 100,000) in 1,000 folders, against a
  plain-Python walk with the same order, size and time texts (os.walk, re.split key, stat,
  strftime). Both sides write their grid to a fresh stand-in sheet.
- `mergeBooks` over BOOKS generated books (default 50) of ROWS rows (default 10,000) × 6
  columns, against pandas (read_excel of each, the two leading columns, concat). Both sides
  read the same .xlsx files, so the file parsing dominates both.
Prints seconds, the ratio reference / ours (higher is better) and the peak memory of each.
"""
import datetime as dt
import os
import re
import sys
import tempfile
import tracemalloc

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "standins"), ROOT]

from _timing import best  # noqa: E402
from vantorhost import script  # noqa: E402
import xloil as xlo  # noqa: E402
import vantorpy.vantorpy as cmds  # noqa: E402
import vantorpy.utils as utils  # noqa: E402


def natural_key(s):
    return [int(p) if p.isdigit() else p.lower() for p in re.split(r"(\d+)", s)]


def human(n):
    units = ["B", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"]
    v, u = float(n), 0
    while v >= 1024 and u < len(units) - 1:
        v /= 1024.0
        u += 1
    return f"{v:.1f} {units[u]}"


def when(t):
    return dt.datetime.fromtimestamp(t).strftime("%Y-%m-%d %H:%M:%S")


def tree_reference(root):
    rows = [["序号", "绝对路径", "文件名", "文件后缀", "大小", "修改时间", "创建时间", "字节"]]
    for folder, dirs, files in os.walk(root):
        dirs.sort(key=natural_key)
        files.sort(key=natural_key)
        for f in files:
            p = os.path.join(folder, f)
            st = os.stat(p)
            rows.append([str(len(rows)), p, f, os.path.splitext(f)[1], human(st.st_size), when(st.st_mtime),
                         when(st.st_ctime), str(st.st_size)])
    ws = utils.create_sheet("目录详情")
    ws.range(0, 0, len(rows) - 1, 7).value = rows


def make_tree(root, files):
    per = max(1, files // 1000)
    for d in range(0, files, per):
        folder = os.path.join(root, f"d{d // per}")
        os.makedirs(folder, exist_ok=True)
        for i in range(d, min(d + per, files)):
            with open(os.path.join(folder, f"file{i}.txt"), "wb") as fh:
                fh.write(b"x" * (i % 5000))


def merge_reference(paths):
    import pandas as pd
    frames = []
    for p in paths:
        df = pd.read_excel(p, header=None)
        short = os.path.basename(p).split(".")[0]
        lead = pd.DataFrame({"a": ["文件名"] + [short] * (len(df) - 1),
                             "b": ["序号"] + [str(i) for i in range(1, len(df))]})
        frames.append(pd.concat([lead, df], axis=1, ignore_index=True))
    table = pd.concat(frames, ignore_index=True).fillna("")
    rows = [[f"列{i}" for i in range(1, table.shape[1] + 1)]] + table.values.tolist()
    ws = utils.create_sheet("合并工作薄")
    ws.range(0, 0, len(rows) - 1, len(rows[0]) - 1).value = rows


def make_books(folder, books, rows):
    import openpyxl
    paths = []
    for b in range(books):
        wb = openpyxl.Workbook(write_only=True)
        ws = wb.create_sheet()
        ws.append(["名称", "数量", "单价", "日期", "备注", "编号"])
        for r in range(rows):
            ws.append([f"品{r % 97}", r, r * 0.5, f"2024-01-{r % 28 + 1:02d}", "备注" * (r % 3), r * 7])
        p = os.path.join(folder, f"book{b}.xlsx")
        wb.save(p)
        paths.append(p)
    return paths


def measure(fn):
    tracemalloc.start()
    t, _ = best(fn, 1)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return t, peak / 2**20


def main():
    files = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    books = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    rows = int(sys.argv[3]) if len(sys.argv) > 3 else 10_000
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "tree")
        make_tree(root, files)

        def ours():
            script.reset()
            script.answer("FileDialog", [root])
            cmds.tree(None)

        def ref():
            script.reset()
            tree_reference(root)

        ours(), ref()  # warm the file system cache
        (t_ref, m_ref), (t_ours, m_ours) = measure(ref), measure(ours)
        print(f"tree, {files:,} files: ours {t_ours:.2f}s ({m_ours:.0f} MiB), plain Python {t_ref:.2f}s "
              f"({m_ref:.0f} MiB), ratio {t_ref / t_ours:.2f}")

        folder = os.path.join(tmp, "books")
        os.makedirs(folder)
        paths = make_books(folder, books, rows)

        def ours_merge():
            script.reset()
            script.answer("GetOpenFilename", paths)
            cmds.mergeBooks(None)
            assert xlo.active_worksheet().name == "合并工作薄"

        def ref_merge():
            script.reset()
            merge_reference(paths)

        (t_ref, m_ref), (t_ours, m_ours) = measure(ref_merge), measure(ours_merge)
        print(f"mergeBooks, {books} books × {rows:,} rows: ours {t_ours:.2f}s ({m_ours:.0f} MiB), pandas "
              f"{t_ref:.2f}s ({m_ref:.0f} MiB), ratio {t_ref / t_ours:.2f}")


if __name__ == "__main__":
    main()
