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
    assert rows[2] == ["sales", 1, "苹果", 3, 2.5, None, None]
    assert rows[3] == ["sales", 2, "=SUM(1)", 1, 1, None, None]  # a text stays a text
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


def test_a_book_that_fails_to_open_is_reported_and_earlier_ones_closed(cmds, host, tmp_path):
    good = book(tmp_path / "good.xlsx", [["a"], [1]])
    host.answer("GetOpenFilename", [good, str(tmp_path / "missing.xlsx")])
    cmds.mergeBooks(None)
    assert [w.name for w in xlo.app().workbooks] == ["Book1"]
    assert [s.Name for s in host.app().Sheets] == ["Sheet1"] and boxes(host)[0].startswith("出错了")
