"""Workbook merge: stacking the active sheets of chosen books."""
import openpyxl
import pytest
import xloil as xlo

from wbhelp import boxes


def book(path, rows, sheet_title="S"):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = sheet_title
    for r in rows:
        ws.append(r)
    for row in ws.iter_rows():
        for cell in row:
            if isinstance(cell.value, str):
                cell.data_type = "s"  # texts stay texts, "=..." included
    wb.save(path)
    return str(path)


def merged(host):
    ws = xlo.active_worksheet()
    assert ws.name == "合并工作薄"
    return [list(r) for r in ws.used_range.value]


def test_blocks_of_different_widths_are_padded(cmds, host, tmp_path):
    a = book(tmp_path / "sales.q1.xlsx", [["名称", "数量", "单价"], ["苹果", 3, 2.5], ["=SUM(1)", 1, 1]])
    b = book(tmp_path / "b.xlsx", [["h1", "h2", "h3", "h4", "h5"], [1, 2, 3, 4, 5]])
    host.answer("GetOpenFilename", [a, b])
    cmds.mergeBooks(None)
    rows = merged(host)
    assert rows[0] == [f"列{i}" for i in range(1, 8)]
    assert rows[1] == ["文件名", "序号", "名称", "数量", "单价", None, None]
    assert rows[2] == ["sales.q1", 1, "苹果", 3, 2.5, None, None]  # the name without its extension
    assert rows[3] == ["sales.q1", 2, "=SUM(1)", 1, 1, None, None]  # a text stays a text
    assert rows[4] == ["文件名", "序号", "h1", "h2", "h3", "h4", "h5"]
    assert rows[5] == ["b", 1, 1, 2, 3, 4, 5]
    assert host.STATE.status == [f"正在处理文件1/2：{a}", f"正在处理文件2/2：{b}", "2个文件已合并！"]
    (dialog,) = host.records("GetOpenFilename")
    assert dialog == {"FileFilter": "Excel Files (*.xlsx), *.xlsx", "Title": "请选择文件", "MultiSelect": True}
    assert [w.name for w in xlo.app().workbooks] == ["Book1"]  # every book read was closed
    assert host.app().ActiveSheet.Name == "合并工作薄" and host.app().Selection.Address == "$1:$1"


def test_empty_and_single_cell_books(cmds, host, tmp_path):
    a = book(tmp_path / "one.xlsx", [["only"]])
    empty = book(tmp_path / "empty.xlsx", [])
    c = book(tmp_path / "c.xlsx", [["x", "y"]])
    host.answer("GetOpenFilename", [a, empty, c])
    cmds.mergeBooks(None)
    assert merged(host)[1:] == [["文件名", "序号", "only", None], ["文件名", "序号", "x", "y"]]
    assert host.STATE.status[2] == f"文件2/3：{empty}, 活跃sheet无可用数据"
    assert host.STATE.status[-1] == "3个文件已合并！"


def test_nothing_to_merge_and_cancel_give_no_sheet(cmds, host, tmp_path):
    host.answer("GetOpenFilename", False)
    cmds.mergeBooks(None)
    host.answer("GetOpenFilename", [book(tmp_path / "e.xlsx", [])])
    cmds.mergeBooks(None)
    assert [s.Name for s in host.app().Sheets] == ["Sheet1"]
    assert boxes(host) == ["所选文件的活跃工作表都没有数据，没有可合并的内容"]


def test_an_open_book_is_read_but_neither_closed_nor_changed(cmds, host, tmp_path):
    path = book(tmp_path / "open.xlsx", [["k"], ["v"]])
    other = book(tmp_path / "other.xlsx", [["k"], ["w"]])
    home = host.app().ActiveWorkbook
    opened = host.app().Workbooks.Open(path)
    home.Activate()
    host.answer("GetOpenFilename", [path, other])
    cmds.mergeBooks(None)
    assert merged(host)[1:] == [["文件名", "序号", "k"], ["open", 1, "v"], ["文件名", "序号", "k"], ["other", 1, "w"]]
    assert opened in list(host.app().Workbooks) and [s.Name for s in opened.Sheets] == ["S"]
    assert host.app().ActiveWorkbook is home and home.Sheets(1).Name == "合并工作薄"


# a book that cannot be read -> (how it is made at the path, what the report says of it)
UNREAD = {
    "missing": (None, "找不到这个文件（它可能已被移走、改名或删除）"),
    "folder": (lambda p: p.mkdir(), "这是一个文件夹，不是工作簿"),
    "empty file": (lambda p: p.write_bytes(b""), "文件已损坏，或不是 .xlsx 工作簿（它没有 .xlsx 文件的格式）"),
    "text named .xlsx": (lambda p: p.write_text("名称,数量\n苹果,3\n", encoding="utf-8"),
                         "文件已损坏，或不是 .xlsx 工作簿（它没有 .xlsx 文件的格式）"),
    "cut short": (lambda p: p.write_bytes(open(book(p.parent / "whole.xlsx", [["a"]]), "rb").read()[:300]),
                  "文件已损坏，或不是 .xlsx 工作簿（它没有 .xlsx 文件的格式）"),
    "a package of no workbook": (lambda p: _zip(p, {"readme.txt": "x"}), "电子表格程序无法打开或读取它（"),
}


def _zip(path, parts):
    import zipfile
    with zipfile.ZipFile(path, "w") as z:
        for name, text in parts.items():
            z.writestr(name, text)


@pytest.mark.parametrize("case", UNREAD)
def test_a_book_that_cannot_be_read_is_named_and_the_others_merged(cmds, host, tmp_path, case):
    make, reason = UNREAD[case]
    first = book(tmp_path / "first.xlsx", [["a"], [1]])
    bad = tmp_path / "bad.xlsx"
    if make is not None:
        make(bad)
    last = book(tmp_path / "last.xlsx", [["a"], [2]])
    host.answer("GetOpenFilename", [first, str(bad), last])
    cmds.mergeBooks(None)
    assert merged(host)[1:] == [["文件名", "序号", "a"], ["first", 1, 1], ["文件名", "序号", "a"], ["last", 1, 2]]
    assert [w.name for w in xlo.app().workbooks] == ["Book1"]           # every book read was closed
    (box,) = boxes(host)
    head, line, advice = box.split("\n")
    assert head == "以下文件无法读取，没有合并（其余文件已合并）：" and line.startswith(f"{bad}：{reason}"), box
    assert advice == "请检查这些文件（在电子表格程序中打开并另存），再把它们合并进来"
    assert "Exception occurred" not in box and "zip file" not in box
    assert host.STATE.status[-1] == "2个文件已合并！"


def test_when_no_book_can_be_read_no_sheet_is_made(cmds, host, tmp_path):
    empty = book(tmp_path / "empty.xlsx", [])
    host.answer("GetOpenFilename", [empty, str(tmp_path / "gone.xlsx")])
    cmds.mergeBooks(None)
    assert [s.Name for s in host.app().Sheets] == ["Sheet1"]
    assert boxes(host) == [f"没有可合并的内容，以下文件无法读取：\n{tmp_path / 'gone.xlsx'}：找不到这个文件（它可能已被移走、改名或删除）"
                           "\n请检查这些文件（在电子表格程序中打开并另存），再把它们合并进来"]


@pytest.mark.parametrize("file_name, label", [
    ("销售.2024.xlsx", "销售.2024"), ("销售.2023.xlsx", "销售.2023"), ("report.final.v2.xlsx", "report.final.v2"),
    ("plain.xlsx", "plain"), ("2024.xlsx", "2024"), ("=1+1.xlsx", "=1+1"),
])
def test_a_book_is_labelled_by_its_name_without_the_extension(cmds, host, tmp_path, file_name, label):
    host.answer("GetOpenFilename", [book(tmp_path / file_name, [["k"], ["v"]])])
    cmds.mergeBooks(None)
    assert merged(host)[2][:2] == [label, 1]


def test_number_formats_of_the_books_are_kept(cmds, host, tmp_path):
    import datetime as dt
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.append(["日期", "占比", "金额", "数量", "时刻"])
    formats = ["yyyy-mm-dd", "0%", "¥#,##0.00", "General", "hh:mm"]
    for day, share in ((5, 0.25), (6, 0.5)):
        ws.append([dt.datetime(2024, 1, day), share, 1234.5, 3, dt.time(9, 30)])
    for row in ws.iter_rows(min_row=2):
        for cell, number_format in zip(row, formats):
            cell.number_format = number_format
    ws["A3"].number_format = "yyyy/m/d"                                  # a column of two formats
    path = tmp_path / "formats.xlsx"
    wb.save(path)
    host.answer("GetOpenFilename", [str(path), book(tmp_path / "b.xlsx", [["x"], [0.5]])])
    cmds.mergeBooks(None)
    rows = merged(host)
    assert rows[2][2:4] == [45296, 0.25] and rows[3][2:4] == [45297, 0.5]   # the values as they were
    com = xlo.active_worksheet().to_com()
    shown = {f"{col}{r}": com.Range(f"{col}{r}").NumberFormat for col in "CDEFG" for r in (2, 3, 4, 5, 6)}
    assert [shown[f"{col}3"] for col in "CDEFG"] == ["yyyy-mm-dd", "0%", "¥#,##0.00", "General", "hh:mm"]
    assert shown["C4"] == "yyyy/m/d" and shown["D4"] == "0%"
    assert {shown[f"{col}2"] for col in "CDEFG"} == {"General"}           # the header row
    assert shown["C6"] == "General"                                      # the next book's own cells
