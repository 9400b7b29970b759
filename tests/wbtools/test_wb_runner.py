"""The workbook commands run from the host runner against a saved workbook."""
import json
import os
import re
import sys
from xml.sax.saxutils import escape

import openpyxl
import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from hostrun import run_host, saved_cells  # noqa: E402


def test_index_sheet_and_number_format_through_the_runner(tmp_path):
    wb = openpyxl.Workbook()
    wb.active["A1"] = 1234.5
    wb.create_sheet("Data 2")
    proc, out = run_host(wb, tmp_path, "--command", "create_index_sheet", "--command", "standard_number_format")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "目录已创建" in proc.stdout + proc.stderr
    saved = openpyxl.load_workbook(out)
    assert saved.sheetnames == ["目录", "Sheet", "Data 2"]
    links = {c.coordinate: c.hyperlink.location for row in saved["目录"].iter_rows() for c in row if c.hyperlink}
    assert links == {"A2": "Sheet!A1", "A3": "'Data 2'!A1"}


def test_rename_reasons_through_the_runner(tmp_path):
    """The rename sheet as a user leaves it: a number typed into a folder cell, and a table
    whose last columns were deleted; the message box says which row or column to mend."""
    head = ["序号", "文件名", "文件名-修改后", "扩展名", "扩展名-修改后", "文件路径", "原绝对路径"]
    for rows, said in (
        ([["1", "a", "c", ".txt", ".txt", 5, "x"]], "出错了: 第 2 行的“文件路径”（F 列）是 5，不是文本："),
        ([["1", "a", "c", ".txt"]], "出错了: 重命名表缺少 E 列“扩展名-修改后”、F 列“文件路径”："),
    ):
        wb = openpyxl.Workbook()
        ws = wb.active
        ws.title = "重命名"
        ws.append(head[:len(rows[0])])
        for row in rows:
            ws.append(row)
        proc, out = run_host(wb, tmp_path, "--command", "rename")
        log = proc.stdout + proc.stderr
        assert proc.returncode == 0 and f"消息框 [错误]：{said}" in log, log
        assert "PyUnicode_FromFormatV" not in log and "list index out of range" not in log


# names a listing meets (as the file system gives them): texts a spreadsheet would read as a
# formula, a sign, or a character no XML part carries (a control character, a byte that is
# no UTF-8, which the runtime holds as a lone surrogate), and a name that spells an escape
ODD_NAMES = [b"=1+1.txt", b'=HYPERLINK("http:x","y").txt', b"+1.txt", b"@x.txt", b"-x.txt", b".txt",
             b"ctl\x01x.txt", b"esc\x1b[31m.txt", b"bad\xff.txt", b"_x0041_.txt", b"plain.txt"]


def _odd_folder(folder):
    os.makedirs(folder)
    for name in ODD_NAMES:
        with open(os.path.join(os.fsencode(str(folder)), name), "wb") as f:
            f.write(name)
    return str(folder)


def _listed(tmp_path, command, folder, book=None):
    """Run `command` through the runner, its folder picker answered with `folder`: (process,
    the copy's path)."""
    if book is None:
        book = openpyxl.Workbook()
        book.active["A1"] = 1
    run_folder = tmp_path / f"run-{command}-{len(os.listdir(tmp_path))}"
    run_folder.mkdir()
    env = dict(os.environ, VANTOR_HOST_ANSWERS=json.dumps({"FileDialog": [[folder]]}))
    proc, out = run_host(book, run_folder, "--command", command, env=env)
    assert proc.returncode == 0 and "无法保存" not in proc.stderr, proc.stdout[-2000:] + proc.stderr[-2000:]
    return proc, out


# the command -> its sheet and the column of each entry's full path
LISTINGS = {"tree": ("目录详情", "B"), "treedir": ("目录详情", "B"), "rename": ("重命名", "G")}


@pytest.mark.parametrize("command", LISTINGS)
def test_every_name_a_listing_meets_is_a_text_of_the_copy(tmp_path, command):
    """No entry costs the listing its copy, and each name is saved as a text the spreadsheet
    reads back as that name (never as a formula of the copy)."""
    folder = _odd_folder(tmp_path / "f")
    proc, out = _listed(tmp_path, command, folder)
    sheet, column = LISTINGS[command]
    cells = saved_cells(out, sheet)
    assert [c for c, (_, formula, _) in cells.items() if formula is not None] == []
    paths = {text for c, (kind, _, text) in cells.items() if re.fullmatch(f"{column}[0-9]+", c) and c != f"{column}1"}
    assert paths == {os.fsdecode(os.path.join(os.fsencode(folder), n)) for n in ODD_NAMES}
    assert all(cells[c][0] == "inlineStr" for c in cells if c[0] == column)
    assert re.search("[\x00-\x08\x0b-\x1f]", proc.stdout + proc.stderr) is None


def _typed_beside(path, sheet, new_names):
    """The copy at `path` with new names typed into column C of sheet `sheet` ({row: text}),
    written into the file as the spreadsheet writes a typed text."""
    import zipfile
    with zipfile.ZipFile(path) as z:
        parts = {n: z.read(n) for n in z.namelist()}
    part = "xl/worksheets/sheet1.xml"
    assert f'name="{sheet}" sheetId="1"'.encode() in parts["xl/workbook.xml"]
    xml = parts[part].decode()
    for row, text in new_names.items():
        xml, n = re.subn(f'<c r="C{row}"([^>]*?)(?: t="n")?\\s*(?:/>|></c>)',
                         lambda m: f'<c r="C{row}"{m.group(1)} t="inlineStr"><is><t>{escape(text)}</t></is></c>', xml)
        assert n == 1, row
    parts[part] = xml.encode()
    edited = os.path.join(os.path.dirname(path), "typed.xlsx")
    with zipfile.ZipFile(edited, "w") as z:
        for name, data in parts.items():
            z.writestr(name, data)
    return edited


# the entry renamed -> the new name typed beside it
RENAMED = {b"=1+1.txt": "改名后", b"ctl\x01x.txt": "控制", b"bad\xff.txt": "坏字节", b"_x0041_.txt": "字面",
           b'=HYPERLINK("http:x","y").txt': "链接"}


def test_a_listing_renames_from_its_copy_the_files_it_names(tmp_path):
    """Listed, new names typed beside some rows in the copy, and the copy run again: exactly
    those files are renamed (".txt" beside "=1+1.txt" is left alone)."""
    folder = _odd_folder(tmp_path / "f")
    _, out = _listed(tmp_path, "rename", folder)
    cells = saved_cells(out, "重命名")
    rows = {cells[f"G{r}"][2]: r for r in range(2, len(ODD_NAMES) + 2)}
    typed = {rows[os.fsdecode(os.path.join(os.fsencode(folder), old))]: new for old, new in RENAMED.items()}
    proc, _ = _listed(tmp_path, "rename", folder, _typed_beside(out, "重命名", typed))
    assert "消息框 [提示]：重命名已完成！" in proc.stdout, proc.stdout[-2000:] + proc.stderr[-2000:]
    after = {name: open(os.path.join(os.fsencode(folder), name), "rb").read() for name in os.listdir(os.fsencode(folder))}
    assert after == {**{n: n for n in ODD_NAMES if n not in RENAMED},
                     **{new.encode() + b".txt": old for old, new in RENAMED.items()}}


def test_merged_books_keep_their_texts_and_number_formats_in_the_copy(tmp_path):
    import datetime as dt
    books = []
    for name, rows in (("销售.2024.xlsx", [["备注", "日期", "占比"], ['=HYPERLINK("http:x","y")', dt.datetime(2024, 1, 5), 0.25]]),
                       ("销售.2023.xlsx", [["备注", "日期", "占比"], ["=1+1", dt.datetime(2023, 1, 5), 0.5]])):
        wb = openpyxl.Workbook()
        for row in rows:
            wb.active.append(row)
        wb.active["A2"].data_type = "s"                             # a text that looks like a formula
        wb.active["B2"].number_format, wb.active["C2"].number_format = "yyyy-mm-dd", "0%"
        wb.save(tmp_path / name)
        books.append(str(tmp_path / name))
    run_folder = tmp_path / "run"
    run_folder.mkdir()
    book = openpyxl.Workbook()
    book.active["A1"] = 1
    env = dict(os.environ, VANTOR_HOST_ANSWERS=json.dumps({"GetOpenFilename": [books]}))
    proc, out = run_host(book, run_folder, "--command", "mergeBooks", env=env)
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-2000:]
    cells = saved_cells(out, "合并工作薄")
    assert [c for c, (_, formula, _) in cells.items() if formula is not None] == []
    assert [cells[f"{c}3"][2] for c in "ABC"] == ["销售.2024", "1", '=HYPERLINK("http:x","y")']
    assert [cells[f"{c}5"][2] for c in "ABC"] == ["销售.2023", "1", "=1+1"]
    saved = openpyxl.load_workbook(out)["合并工作薄"]
    assert (saved["D3"].value, saved["D3"].number_format, saved["E5"].value, saved["E5"].number_format) == (
        dt.datetime(2024, 1, 5), "yyyy-mm-dd", 0.5, "0%")
