"""Batch rename: the listing run and the rename run, with collisions and hostile names."""
import os
import subprocess
import re

import pytest
import xloil as xlo

from wbhelp import boxes

HEAD = ["序号", "文件名", "文件名-修改后", "扩展名", "扩展名-修改后", "文件路径", "原绝对路径"]


def listing(host, cmds, folder):
    host.answer("FileDialog", [str(folder)])
    cmds.rename(None)
    ws = xlo.active_worksheet()
    assert ws.name == "重命名"
    rows = [list(r) for r in ws.used_range.value]
    return ws, rows


def put(ws, row_index, col, text):
    ws.to_com().Cells(row_index + 1, col + 1).Value = text


def test_listing_splits_names_and_keeps_texts(cmds, host, tmp_path):
    for name in ("b.txt", "notes", ".gitignore", "a.tar.gz", "007", "=x.csv"):
        (tmp_path / name).write_text("x")
    (tmp_path / "docs").mkdir()
    ws, rows = listing(host, cmds, tmp_path)
    assert rows[0] == HEAD
    got = {r[1]: (r[3], r[4]) for r in rows[1:]}
    assert got == {"b": (".txt", ".txt"), "notes": (None, None), ".gitignore": (None, None),
                   "a.tar": (".gz", ".gz"), "007": (None, None), "=x": (".csv", ".csv"), "docs": (None, None)}
    assert [r[0] for r in rows[1:]] == list(range(1, 8))  # running numbers in listing order
    assert {r[5] for r in rows[1:]} == {str(tmp_path)}
    assert {r[6] for r in rows[1:]} == {os.path.join(str(tmp_path), n) for n in os.listdir(tmp_path)}
    com = ws.to_com()
    assert com.Range("B1").NumberFormat == "@" and com.Range("E8").NumberFormat == "@"
    assert com.Range("F1").NumberFormat == "General"


@pytest.mark.parametrize("typed, renamed, report", [
    # typed into the text-formatted column: kept as text, so the file takes that name
    ("==D1", "==D1.txt", "重命名已完成！"),
    ("=D1", "=D1.txt", "重命名已完成！"),
])
def test_a_name_typed_like_a_formula_is_a_name(cmds, host, tmp_path, typed, renamed, report):
    (tmp_path / "a.txt").write_text("a")
    ws, rows = listing(host, cmds, tmp_path)
    put(ws, 1, 2, typed)
    cmds.rename(None)
    assert (boxes(host)[-1], os.listdir(tmp_path)) == (report, [renamed])


def test_a_row_left_out_is_named_in_the_report(cmds, host, tmp_path):
    # a new name that is a formula giving nothing (the column's text format taken off)
    for name in ("a.txt", "b.txt"):
        (tmp_path / name).write_text(name)
    ws, rows = listing(host, cmds, tmp_path)
    row = {r[1]: i for i, r in enumerate(rows)}
    com = ws.to_com()
    com.Cells(row["a"] + 1, 3).NumberFormat = "General"
    put(ws, row["a"], 2, '=IF(B2="","x","")')
    put(ws, row["b"], 2, "c")
    cmds.rename(None)
    assert sorted(os.listdir(tmp_path)) == ["a.txt", "c.txt"]
    assert boxes(host)[-1] == f'“文件名-修改后”是公式、没有得到新文件名，未重命名: 第 {row["a"] + 1} 行（=IF(B2="","x","")）'


def test_cancelled_picker_does_nothing(cmds, host):
    host.answer("FileDialog", None)
    cmds.rename(None)
    assert [s.Name for s in host.app().Sheets] == ["Sheet1"] and host.STATE.messages == []


def test_second_run_renames_changed_rows_and_reports(cmds, host, tmp_path):
    for name in ("b.txt", "report", "keep.txt"):
        (tmp_path / name).write_text(name)
    (tmp_path / "docs").mkdir()
    ws, rows = listing(host, cmds, tmp_path)
    row = {r[1]: i for i, r in enumerate(rows)}
    put(ws, row["b"], 4, ".md")          # only the extension
    put(ws, row["docs"], 2, "archive")   # a folder
    put(ws, row["report"], 4, "pdf")     # no dot: reportpdf
    cmds.rename(None)
    assert boxes(host)[-1] == "重命名已完成！"
    assert sorted(os.listdir(tmp_path)) == ["archive", "b.md", "keep.txt", "reportpdf"]
    cmds.rename(None)  # the sheet still names the old files: every row is reported
    report = boxes(host)[-1].split("\n")
    assert sorted(report) == sorted("未找到文件 " + os.path.join(str(tmp_path), n) for n in ("b.txt", "docs", "report"))


def test_rename_never_replaces_and_reports_every_failure(cmds, host, tmp_path):
    for name in ("a.txt", "b.txt", "c.txt", "d.txt"):
        (tmp_path / name).write_text(name)
    ws, rows = listing(host, cmds, tmp_path)
    row = {r[1]: i for i, r in enumerate(rows)}
    put(ws, row["a"], 2, "b")   # b.txt exists and stays: refused, not replaced
    put(ws, row["c"], 2, "a")   # a.txt stays too, whatever the order
    put(ws, row["d"], 2, "e")   # fine
    cmds.rename(None)
    lines = boxes(host)[-1].split("\n")
    assert sorted(lines) == sorted(
        f"发生错误: {tmp_path / old} 没有重命名：文件夹里已有名为 {new} 的文件或文件夹（重命名不会覆盖它），"
        "请换一个新名字，或先移走已有的那个" for old, new in (("a.txt", "b.txt"), ("c.txt", "a.txt")))
    assert {p.name: p.read_text() for p in tmp_path.iterdir()} == {
        "a.txt": "a.txt", "b.txt": "b.txt", "c.txt": "c.txt", "e.txt": "d.txt"}


@pytest.mark.parametrize("stem, size", [("x" * 300, 304), ("名" * 100, 304)], ids=["letters", "chinese"])
def test_a_name_too_long_is_said_with_its_size(cmds, host, tmp_path, stem, size):
    """300 letters, or 100 Chinese characters of 3 bytes each: with ".txt" more than the 255
    bytes a name may have; the other row is still renamed."""
    for name in ("a.txt", "b.txt"):
        (tmp_path / name).write_text(name)
    ws, rows = listing(host, cmds, tmp_path)
    row = {r[1]: i for i, r in enumerate(rows)}
    put(ws, row["a"], 2, stem)
    put(ws, row["b"], 2, "c")
    cmds.rename(None)
    assert sorted(os.listdir(tmp_path)) == ["a.txt", "c.txt"]
    assert boxes(host)[-1] == (f"发生错误: {tmp_path / 'a.txt'} 没有重命名：新名字 {stem}.txt 太长（{size} 字节，"
                               "文件系统允许一个名字最多 255 字节，一个汉字占 3 字节），请把它改短")


@pytest.mark.parametrize("new_name", ["../escaped", "sub/x", "..", ".", "a\\b"])
def test_names_that_leave_the_folder_are_refused_before_any_rename(cmds, host, tmp_path, new_name):
    folder = tmp_path / "f"
    folder.mkdir()
    for name in ("a.txt", "b.txt"):
        (folder / name).write_text(name)
    ws, rows = listing(host, cmds, folder)
    row = {r[1]: i for i, r in enumerate(rows)}
    put(ws, row["b"], 2, "fine")
    put(ws, row["a"], 2, new_name)
    put(ws, row["a"], 4, "")
    cmds.rename(None)
    assert sorted(os.listdir(folder)) == ["a.txt", "b.txt"] and sorted(os.listdir(tmp_path)) == ["f"]
    assert "文件名只能是文件夹中的名字" in boxes(host)[-1]


@pytest.mark.parametrize("typed, clashes", [
    # old stem -> (new stem, new extension), None where the cell is left; the clashes: the
    # rows (by their old stems) and the name they share
    ({"x": ("same", None), "y": ("same", None), "z": ("other", None)}, [("xy", "same.txt")]),
    ({"x": ("same", None), "y": ("same", None), "z": ("same", None)}, [("xyz", "same.txt")]),
    ({"x": ("y", ".md"), "y": (None, ".md"), "z": ("q", None)}, [("xy", "y.md")]),
    ({"x": ("p", None), "y": ("p", None), "z": ("x", ".md"), "w": ("x", ".md")}, [("xy", "p.txt"), ("zw", "x.md")]),
], ids=["two of three", "all three", "a name and an extension", "two clashes"])
def test_duplicate_targets_stop_the_run_naming_the_rows_and_the_name(cmds, host, tmp_path, typed, clashes):
    for name in ("x.txt", "y.txt", "z.txt", "w.txt"):
        (tmp_path / name).write_text(name)
    ws, rows = listing(host, cmds, tmp_path)
    row = {r[1]: i for i, r in enumerate(rows)}
    for old, (stem, ext) in typed.items():
        if stem is not None:
            put(ws, row[old], 2, stem)
        if ext is not None:
            put(ws, row[old], 4, ext)
    cmds.rename(None)
    assert sorted(os.listdir(tmp_path)) == ["w.txt", "x.txt", "y.txt", "z.txt"]
    said = sorted(("、".join(str(n) for n in sorted(row[s] + 1 for s in stems)), name) for stems, name in clashes)
    said.sort(key=lambda c: int(c[0].split("、")[0]))   # in the order of their first rows
    assert boxes(host)[-1] == ("出错了: 文件名有重复的：" + "；".join(f"第 {r} 行都要改名为 {n}" for r, n in said) +
                               "；请给这些行不同的新名字，没有文件被重命名。")


def test_header_decides_the_run(cmds, host, tmp_path):
    ws = host.app().ActiveSheet
    ws.Range("A1:B1").Value = [["序号", "文件名 "]]  # a blank too many: a new listing
    host.answer("FileDialog", [str(tmp_path)])
    cmds.rename(None)
    assert xlo.active_worksheet().name == "重命名" and list(xlo.active_worksheet().used_range.value[0]) == HEAD


@pytest.mark.parametrize("column, text", [(2, "坏\ud800名"), (4, ".t\udfffxt")], ids=["name", "extension"])
def test_a_name_without_a_file_system_form_stops_the_run_before_any_rename(cmds, host, tmp_path, column, text):
    for name in ("a.txt", "b.txt", "c.txt"):
        (tmp_path / name).write_text(name)
    ws, rows = listing(host, cmds, tmp_path)
    order = [r[1] for r in rows[1:]]                       # the listing's order
    for i, stem in enumerate(order[:-1], start=1):          # every row but the last renamed well
        put(ws, i, 2, stem + "-new")
    put(ws, len(order), column, text)                       # the last row: a lone surrogate
    cmds.rename(None)
    assert sorted(os.listdir(tmp_path)) == ["a.txt", "b.txt", "c.txt"]   # nothing renamed
    box = boxes(host)[-1]
    assert f"第 {len(order) + 1} 行" in box and "没有文件被重命名" in box
    assert "surrogate" not in box and "codec" not in box


@pytest.mark.parametrize("leaf, listed", [(b"d\xffir", True), ("d\ud800ir", False)], ids=["other-bytes", "lone-surrogate"])
def test_a_chosen_folder_is_listed_by_its_file_system_bytes(cmds, host, tmp_path, leaf, listed):
    """A folder whose name holds a byte that is no UTF-8 is listed and renamed as those
    bytes; a folder text with a lone surrogate (no bytes at all) is refused in Chinese."""
    if listed:
        folder = os.fsencode(str(tmp_path)) + b"/" + leaf
        os.mkdir(folder)
        with open(folder + b"/a.txt", "w") as f:
            f.write("a")
        ws, rows = listing(host, cmds, os.fsdecode(folder))
        assert [r[1] for r in rows[1:]] == ["a"] and rows[1][5] == os.fsdecode(folder)
        put(ws, 1, 2, "b")
        cmds.rename(None)
        assert boxes(host)[-1] == "重命名已完成！" and os.listdir(folder) == [b"b.txt"]
    else:
        host.answer("FileDialog", [str(tmp_path) + "/" + leaf])
        cmds.rename(None)
        box = boxes(host)[-1]
        assert box.startswith("出错了: 所选文件夹的路径含有无法用作文件名的字符") and "codec" not in box
        assert [s.Name for s in host.app().Sheets] == ["Sheet1"]


@pytest.mark.parametrize("cleared, missing", [
    ("E:G", "E 列“扩展名-修改后”、F 列“文件路径”"),
    ("E:E", "E 列“扩展名-修改后”"),    # read as "no extension" it would strip every file's
    ("F:F", "F 列“文件路径”"),
])
def test_a_sheet_whose_columns_were_cleared_names_what_is_missing(cmds, host, tmp_path, cleared, missing):
    """Run again after clearing columns, the reason says which of the columns the rename
    reads are gone (not "list index out of range"), and no file is renamed."""
    for name in ("a.txt", "b.txt"):
        (tmp_path / name).write_text(name)
    ws, rows = listing(host, cmds, tmp_path)
    put(ws, 1, 2, "new")
    ws.to_com().Range(cleared).ClearContents()
    cmds.rename(None)
    assert sorted(os.listdir(tmp_path)) == ["a.txt", "b.txt"]
    assert boxes(host)[-1] == (f"出错了: 重命名表缺少 {missing}：请把这些列恢复成第一次运行列出的样子（可撤销清除），"
                               "或在其他工作表上再运行一次重新列出文件夹；没有文件被重命名。")


@pytest.mark.parametrize("folder, said", [(5, "是 5，不是文本"), (2.5, "是 2.5，不是文本"), (True, "是 TRUE，不是文本"),
                                         (None, "是空的"), ("", "是空的"), (" \u3000", "是空的")])
def test_a_folder_cell_that_is_no_text_is_named_by_its_row(cmds, host, tmp_path, monkeypatch, folder, said):
    monkeypatch.chdir(tmp_path)  # an empty folder cell must not reach the files of the current folder
    for name in ("a.txt", "b.txt"):
        (tmp_path / name).write_text(name)
    ws, rows = listing(host, cmds, tmp_path)
    row = {r[1]: i for i, r in enumerate(rows)}
    put(ws, row["a"], 2, "c")
    put(ws, row["b"], 2, "d")
    put(ws, row["b"], 5, folder)
    cmds.rename(None)
    assert sorted(os.listdir(tmp_path)) == ["a.txt", "b.txt"]     # a run renames all of its rows or none
    box = boxes(host)[-1]
    assert box == (f"出错了: 第 {row['b'] + 1} 行的“文件路径”（F 列）{said}：请在这一格填写文件所在文件夹的路径"
                   "（第一次运行列出的样子）；没有文件被重命名。")
    assert "PyUnicode_FromFormatV" not in box


@pytest.mark.parametrize("column, blank", [(2, "   "), (2, "\u3000"), (2, " \u3000\t"), (4, " ")],
                         ids=["spaces", "U+3000", "mixed", "extension"])
def test_a_blank_new_name_is_refused_for_its_row(cmds, host, tmp_path, column, blank):
    for name in ("a.txt", "b.txt"):
        (tmp_path / name).write_text(name)
    ws, rows = listing(host, cmds, tmp_path)
    row = {r[1]: i for i, r in enumerate(rows)}
    put(ws, row["a"], column, blank)
    put(ws, row["b"], 2, "c")                                     # the other row is renamed
    cmds.rename(None)
    assert sorted(os.listdir(tmp_path)) == ["a.txt", "c.txt"]
    assert boxes(host)[-1] == (f"第 {row['a'] + 1} 行的“文件名-修改后”或“扩展名-修改后”只有空格，未重命名："
                               "请填写新的名字，或清空这一格保留原名")


@pytest.mark.parametrize("column, typed, renamed", [
    (2, 2024.0, "2024.txt"), (2, -3.0, "-3.txt"), (2, 2.5, "2.5.txt"), (2, 0.1 + 0.2, "0.3.txt"),
    (2, 1e20, "1E+20.txt"), (2, True, "TRUE.txt"), (2, 2024, "2024.txt"), (4, 7.0, "a7"),
])
def test_a_number_typed_as_the_new_name_is_written_as_the_sheet_shows_it(cmds, host, tmp_path, column, typed, renamed):
    (tmp_path / "a.txt").write_text("a")
    ws, rows = listing(host, cmds, tmp_path)
    put(ws, 1, column, typed)
    cmds.rename(None)
    assert (boxes(host)[-1], os.listdir(tmp_path)) == ("重命名已完成！", [renamed])


_TAKEN = ("发生错误: {folder}/{old} 没有重命名：文件夹里已有名为 {new} 的文件或文件夹（重命名不会覆盖它），"
          "请换一个新名字，或先移走已有的那个")

# the files (each holding its own name), the new names typed (old stem -> new stem), the files
# afterwards ({name: what it holds}) and the report's lines
PLANS = {
    "a chain": (["1.txt", "2.txt"], {"1": "2", "2": "3"}, {"2.txt": "1.txt", "3.txt": "2.txt"}, []),
    "a longer chain": (["1.txt", "2.txt", "3.txt"], {"1": "2", "2": "3", "3": "4"},
                       {"2.txt": "1.txt", "3.txt": "2.txt", "4.txt": "3.txt"}, []),
    "a swap": (["a.txt", "b.txt"], {"a": "b", "b": "a"}, {"a.txt": "b.txt", "b.txt": "a.txt"}, []),
    "a ring of three and one more": (["a.txt", "b.txt", "c.txt", "d.txt"], {"a": "b", "b": "c", "c": "a", "d": "e"},
                                     {"a.txt": "c.txt", "b.txt": "a.txt", "c.txt": "b.txt", "e.txt": "d.txt"}, []),
    "two swaps": (["a.txt", "b.txt", "c.txt", "d.txt"], {"a": "b", "b": "a", "c": "d", "d": "c"},
                  {"a.txt": "b.txt", "b.txt": "a.txt", "c.txt": "d.txt", "d.txt": "c.txt"}, []),
    "the name it has": (["a.txt", "b.txt"], {"a": "a", "b": "c"}, {"a.txt": "a.txt", "c.txt": "b.txt"}, []),
    # a chain that ends at a name that stays taken: each of its rows is refused, nothing replaced
    "a chain into a taken name": (["1.txt", "2.txt", "3.txt"], {"1": "2", "2": "3"},
                                  {"1.txt": "1.txt", "2.txt": "2.txt", "3.txt": "3.txt"},
                                  [("1.txt", "2.txt"), ("2.txt", "3.txt")]),
}


@pytest.mark.parametrize("case", PLANS)
def test_renames_are_planned_as_a_whole(cmds, host, tmp_path, case):
    """A new name that another row's file gives up is free (whatever the rows' order); a ring
    of names is renamed through a temporary name that does not stay; only a name that stays
    taken is refused."""
    files, typed, after, refused = PLANS[case]
    for name in files:
        (tmp_path / name).write_text(name)
    ws, rows = listing(host, cmds, tmp_path)
    row = {r[1]: i for i, r in enumerate(rows)}
    for old, new in typed.items():
        put(ws, row[old], 2, new)
    cmds.rename(None)
    assert {p.name: p.read_text() for p in tmp_path.iterdir()} == after
    lines = [_TAKEN.format(folder=tmp_path, old=old, new=new) for old, new in refused]
    assert boxes(host)[-1] == ("\n".join(lines) if lines else "重命名已完成！")


@pytest.mark.parametrize("seed", range(6))
def test_random_plans_rename_each_row_whose_new_name_comes_free(cmds, host, tmp_path, seed):
    """Random chains, rings and clashes over a handful of files: a row is renamed exactly when
    its new name is free, or becomes free as the rows it leads through are renamed (a ring
    included); every other row is refused and its file stays; no file is lost or replaced,
    and no temporary name is left."""
    import random
    r = random.Random(seed)
    stems = [f"f{i}" for i in range(8)]
    files = r.sample(stems, 6)
    for stem in files:
        (tmp_path / f"{stem}.txt").write_text(stem)
    ws, rows = listing(host, cmds, tmp_path)
    row = {v[1]: i for i, v in enumerate(rows)}
    moving = r.sample(files, r.randint(1, 6))
    targets = r.sample([s for s in stems if s not in moving] + moving, len(moving))  # no two rows alike
    plan = dict(zip(moving, targets))
    for old, new in plan.items():
        put(ws, row[old], 2, new)
    cmds.rename(None)

    def free(stem, seen=()):  # the name is free once the rows it leads through are renamed
        if stem not in files or stem in seen:
            return True
        return stem in plan and plan[stem] != stem and free(plan[stem], seen + (stem,))
    done = {old for old in plan if plan[old] == old or free(plan[old], (old,))}
    want = {f"{plan[s] if s in done else s}.txt": s for s in files}
    assert {p.name: p.read_text() for p in tmp_path.iterdir()} == want, plan
    refused = sorted(old for old in plan if old not in done)
    report = boxes(host)[-1]
    assert (report == "重命名已完成！") == (not refused), (plan, report)
    assert sorted(re.findall(r"/(f\d)\.txt 没有重命名", report)) == refused, (plan, report)


@pytest.mark.parametrize("emptied", ["value", "formula"])
def test_a_row_whose_name_cell_is_empty_renames_no_other_file(cmds, host, tmp_path, emptied):
    """The name cell emptied (or a formula that gives nothing, as a copy of an older build
    kept "=1+1"): the row's extension alone would name the file ".txt"; the row is named in
    the report and no file is renamed for it."""
    for name in ("=1+1.txt", ".txt", "b.txt"):
        (tmp_path / name).write_text(name)
    ws, rows = listing(host, cmds, tmp_path)
    row = {r[1]: i for i, r in enumerate(rows)}
    com = ws.to_com()
    com.Cells(row["=1+1"] + 1, 2).NumberFormat = "General"
    put(ws, row["=1+1"], 1, None if emptied == "value" else '=IF(1,"","")')
    put(ws, row["=1+1"], 2, "改名后")
    put(ws, row["b"], 2, "c")
    cmds.rename(None)
    assert {p.name: p.read_text() for p in tmp_path.iterdir()} == {"=1+1.txt": "=1+1.txt", ".txt": ".txt", "c.txt": "b.txt"}
    assert boxes(host)[-1] == (f"第 {row['=1+1'] + 1} 行的“文件名”（B 列）是空的（或是没有得到值的公式），未重命名："
                               "请把它恢复成第一次运行列出的文件名")


_HELD = ("发生错误: {folder}/{old} 没有重命名为 {new}：它和 {folder}/{failed} 在同一组相连的改名里（一行的新名字是另一行的旧名字），"
         "那个文件没有改成，这一组的文件都保留原名；请先处理那个文件，再重命名")


@pytest.fixture
def lock(tmp_path):
    """Makes a file's move fail as it would for a locked file (the immutable attribute, which
    binds root too); skips where the file system has no such attribute."""
    locked = []

    def make(path):
        if subprocess.run(["chattr", "+i", str(path)], capture_output=True).returncode != 0:
            pytest.skip("this file system cannot lock a file (chattr +i)")
        locked.append(path)
    yield make
    for path in locked:
        subprocess.run(["chattr", "-i", str(path)], capture_output=True)


# the files (each holding its own name), the new names typed (old stem -> new stem), how the
# failing file fails ("locked", "gone" after the listing, or None), the files afterwards and
# the report's lines: (template, old, new, failed) with a template of _TAKEN, _HELD or a text.
# A ring opens at its first row in the sheet: a, b and c stand for the files in the order
# the listing gives them, so that a is the file parked under a temporary name and the
# failing b moves after c has taken a's name.
FAILING_GROUPS = {
    "a ring, all going": (["a.txt", "b.txt", "c.txt"], {"a": "b", "b": "c", "c": "a"}, None,
                          {"b.txt": "a.txt", "c.txt": "b.txt", "a.txt": "c.txt"}, []),
    "a ring with a locked member": (["a.txt", "b.txt", "c.txt"], {"a": "b", "b": "c", "c": "a"}, ("b.txt", "locked"),
                                    {"a.txt": "a.txt", "b.txt": "b.txt", "c.txt": "c.txt"},
                                    [("没有权限去重命名 {folder}/{old}.", "b.txt"), (_TAKEN, "a.txt", "b.txt"),
                                     (_HELD, "c.txt", "a.txt", "b.txt")]),
    "a ring whose member is gone": (["a.txt", "b.txt", "c.txt"], {"a": "b", "b": "c", "c": "a"}, ("b.txt", "gone"),
                                    {"a.txt": "a.txt", "c.txt": "c.txt"},
                                    [("未找到文件 {folder}/{old}", "b.txt"), (_HELD, "a.txt", "b.txt", "b.txt"),
                                     (_HELD, "c.txt", "a.txt", "b.txt")]),
    "a longer chain into a taken name": (["1.txt", "2.txt", "3.txt", "4.txt"], {"1": "2", "2": "3", "3": "4"}, None,
                                         {"1.txt": "1.txt", "2.txt": "2.txt", "3.txt": "3.txt", "4.txt": "4.txt"},
                                         [(_TAKEN, "3.txt", "4.txt"), (_TAKEN, "2.txt", "3.txt"),
                                          (_HELD, "1.txt", "2.txt", "3.txt")]),
    "a chain, all going": (["1.txt", "2.txt", "3.txt", "d.txt"], {"1": "2", "2": "3", "3": "4", "d": "e"}, None,
                           {"2.txt": "1.txt", "3.txt": "2.txt", "4.txt": "3.txt", "e.txt": "d.txt"}, []),
    # its last link moves first: undone, and the row beside it is still renamed
    "a chain whose first file is locked": (["1.txt", "2.txt", "3.txt", "d.txt"], {"1": "2", "2": "3", "3": "4", "d": "e"},
                                           ("1.txt", "locked"),
                                           {"1.txt": "1.txt", "2.txt": "2.txt", "3.txt": "3.txt", "e.txt": "d.txt"},
                                           [("没有权限去重命名 {folder}/{old}.", "1.txt"), (_HELD, "2.txt", "3.txt", "1.txt"),
                                            (_HELD, "3.txt", "4.txt", "1.txt")]),
}


@pytest.mark.parametrize("case", FAILING_GROUPS)
def test_a_ring_or_chain_with_a_failing_member_is_undone(cmds, host, tmp_path, lock, case):
    """Rows linked by names (a ring, a chain) rename all together or not at all: when one move
    fails, the moves already made are undone, so every file keeps its name (none is left
    under a temporary name, none is lost), and the report names what failed."""
    files, typed, failing, after, said = FAILING_GROUPS[case]
    for name in files:
        (tmp_path / name).write_text(name)
    ws, rows = listing(host, cmds, tmp_path)
    row = {r[1]: i for i, r in enumerate(rows)}
    listed = [r[1] for r in rows[1:]]
    stem = dict(zip("abc", listed)) if "a" in typed else {}   # a ring's roles in listing order

    def named(name):
        return None if name is None else f"{stem.get(name[:-4], name[:-4])}.txt"
    for old, new in typed.items():
        put(ws, row[stem.get(old, old)], 2, stem.get(new, new))
    if failing and failing[1] == "locked":
        lock(tmp_path / named(failing[0]))
    elif failing:
        (tmp_path / named(failing[0])).unlink()
    cmds.rename(None)
    assert {p.name: p.read_text() for p in tmp_path.iterdir()} == {named(k): named(v) for k, v in after.items()}
    lines = []
    for template, *names in said:
        old, new, failed = map(named, (names + [None, None, None])[:3])
        lines.append(template.format(folder=tmp_path, old=old, new=new, failed=failed))
    assert sorted(boxes(host)[-1].split("\n")) == (sorted(lines) if lines else ["重命名已完成！"])
