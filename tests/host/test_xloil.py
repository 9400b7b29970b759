"""The xloil stand-in: host workbook objects, registration, dates, log, Caller."""
import datetime as dt

import numpy as np
import pytest

import xloil as xlo


def test_zero_based_ranges_and_cells(host):
    ws = xlo.active_worksheet()
    block = ws.range(0, 0, 2, 1)  # both ends included
    assert block.address() == "Sheet1!A1:B3" and block.shape == (3, 2) and block.bounds == (0, 0, 2, 1)
    assert ws.cell(4, 2).address(local=True) == "C5"
    block.value = np.array([["名称", "值"], ["a", 1], ["b", 2.5]])  # numpy texts, as the sample sheets pass them
    assert ws.cell(0, 0).value == "名称"
    assert ws.cell(1, 1).value == 1.0 and ws.cell(2, 1).value == 2.5
    values = ws.range(0, 0, 2, 1).value
    assert isinstance(values, np.ndarray) and values.shape == (3, 2) and values[2, 0] == "b"
    assert ws.cell(9, 9).value is None
    ws.range(5, 0, 5, 0).value = [[1, 2, 3], [4, 5, 6]]  # written from the top-left cell, whole
    assert ws.cell(6, 2).value == 6.0
    assert ws.used_range.address(local=True) == "A1:C7"


def test_pass_through_to_excel_members(host):
    ws = xlo.active_worksheet()
    header = ws.range(0, 0, 0, 1)
    header.value = [["x", "y"]]
    header.Font.Bold = True
    header.Columns.AutoFit()
    ws.cell(0, 2).Activate()
    ws.range(1, 1, 1, 1).NumberFormat = "yyyy/mm/dd"
    assert ws.to_com().Range("A1").Font.Bold is True and ws.to_com().Range("C1").Font.Bold is False
    assert ws.to_com().Range("A1").ColumnWidth >= 2
    assert xlo.active_cell().address(local=True) == "C1"
    assert ws.Range("B2").NumberFormat == "yyyy/mm/dd"
    ws.Hyperlinks.Add(ws.Range("A3"), "", "Sheet1!A1")
    assert ws.Cells(3, 1).Value == "Sheet1!A1" and ws.Rows("1:1").Address == "$1:$1"


def test_workbook_add_and_create_sheet_pattern(host):
    wb = xlo.active_workbook()
    first = wb.worksheets[0]
    new = wb.add("目录", before=first)
    new.activate()
    assert [w.name for w in wb.worksheets] == ["目录", "Sheet1"]
    assert xlo.active_worksheet() == new and xlo.app().Sheets.Count == 2
    tail = wb.add()
    assert wb.worksheets[-1] == tail
    with pytest.raises(Exception):
        wb.add("目录")  # a taken name fails ...
    assert len(wb.worksheets) == 3  # ... and leaves no stray sheet


def test_app_open_and_close(tmp_path, host):
    import openpyxl
    path = tmp_path / "sales.q1.xlsx"
    book = openpyxl.Workbook()
    book.active.append(["a", "b"])
    book.active.append([1, 2])
    book.save(path)
    app = xlo.app()
    opened = app.open(str(path))
    assert opened.name == "sales.q1.xlsx" and opened.path == str(path) and opened.Path == str(tmp_path)
    assert opened.worksheets.active.used_range.value.tolist() == [["a", "b"], [1.0, 2.0]]
    opened.close(save=False)
    assert [w.name for w in app.workbooks] == ["Book1"]
    empty = tmp_path / "empty.xlsx"
    openpyxl.Workbook().save(empty)
    assert app.open(str(empty)).worksheets.active.used_range.value is None  # no value for an empty sheet


@pytest.mark.parametrize("serial, expected", [
    (1, dt.datetime(1900, 1, 1)),
    (59, dt.datetime(1900, 2, 28)),
    (61, dt.datetime(1900, 3, 1)),  # after the day Excel counts that never was
    (45000, dt.datetime(2023, 3, 15)),
    (45000.75, dt.datetime(2023, 3, 15, 18)),
    ("45000", dt.datetime(2023, 3, 15)),
])
def test_from_excel_date(serial, expected):
    assert xlo.from_excel_date(serial) == expected


@pytest.mark.parametrize("bad", [60, -1, float("nan"), True])
def test_from_excel_date_refuses(bad):
    with pytest.raises((ValueError, TypeError)):
        xlo.from_excel_date(bad)


def test_func_records_and_returns_the_function():
    def sample(a, b=1):
        return a + b

    same = xlo.func(sample)
    assert same is sample and sample._xloil_func.name == "sample" and not sample._xloil_func.command

    @xlo.func(command=True)
    def sample_command(ctrl):
        pass

    rec = xlo.registrations()["sample_command"]
    assert rec.command and rec.fn is sample_command
    renamed = xlo.func(name="vt_Sample")(lambda x: x)
    assert xlo.registrations()["vt_Sample"].fn is renamed
    for name in ("sample", "sample_command", "vt_Sample"):
        xlo._unregister(name)


def test_log_is_captured():
    xlo.log.clear()
    xlo.log("Failed to load configuration file: %s", "x")
    xlo.log.info("已设置")
    xlo.log.error("bad")
    xlo.log.debug("row: 1")
    assert xlo.log.lines == [("info", "Failed to load configuration file: x"), ("info", "已设置"),
                             ("error", "bad"), ("debug", "row: 1")]
    assert xlo.log.texts("error") == ["bad"]
    xlo.log.clear()
    assert xlo.log.lines == []


def test_caller_is_known_only_while_evaluating(host):
    with pytest.raises(RuntimeError):
        xlo.Caller()
    xlo.active_workbook().add("Data")
    with xlo._calling(xlo.Range("Data!C4")):
        caller = xlo.Caller()
        address = caller.address(style="a1")
        assert address == "[Book1]Data!C4" and caller.sheet.name == "Data"
        assert xlo.Range(address).bounds == (3, 2, 3, 2)


def test_cell_errors_and_markers():
    assert str(xlo.CellError.NA) == "#N/A" and str(xlo.CellError.Div0) == "#DIV/0!"
    assert repr(xlo.Array()) == "xlo.Array()"
    import xloil.matplotlib  # noqa: F401
    import xloil.pillow  # noqa: F401
    from xloil.pandas import PDFrame
    frame = PDFrame(index=False).read([["a", "b"], [1, 2]])
    assert list(frame.columns) == ["a", "b"] and frame.iloc[0, 1] == 2
    with pytest.raises(AttributeError, match="stand-in module xloil lacks"):
        xlo.no_such_function
