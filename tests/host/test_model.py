"""The stand-in Excel object model, as the workbook tools and dialogs use it."""

import pytest
import pywintypes
import win32com.client
from win32com.client import constants

from vantorhost import script


@pytest.fixture
def app(host):
    return host.app()


@pytest.mark.parametrize("text, address, count, rows, cols", [
    ("A1", "$A$1", 1, 1, 1),
    ("$A$1:$C$13", "$A$1:$C$13", 39, 13, 3),
    ("c13:a1", "$A$1:$C$13", 39, 13, 3),
    ("$A:$A", "$A:$A", 1048576, 1048576, 1),
    ("B:D", "$B:$D", 3 * 1048576, 1048576, 3),
    ("1:1", "$1:$1", 16384, 1, 16384),
    ("3:5", "$3:$5", 3 * 16384, 3, 16384),
    ("XFD1048576", "$XFD$1048576", 1, 1, 1),
])
def test_addresses(app, text, address, count, rows, cols):
    rng = app.Range(text)
    assert rng.Address == address
    assert rng.Count == count
    assert rng.Rows.Count == rows and rng.Columns.Count == cols


def test_whole_column_stays_lazy(app):
    ws = app.ActiveSheet
    col = ws.Range("$A:$A")
    col.NumberFormat = "@"
    assert col.Count == 1048576 and col.NumberFormat == "@"
    assert ws.Range("A500000").NumberFormat == "@" and ws.Range("B1").NumberFormat == "General"
    assert len(ws._cells) == 0  # nothing materialised


def test_address_forms(app):
    ws = app.ActiveSheet
    rng = ws.Range("B2:C3")
    assert rng.Address(External=True) == "[Book1]Sheet1!$B$2:$C$3"
    assert rng.Address(False, False) == "B2:C3"
    assert rng.GetAddress(RowAbsolute=False) == "$B2:$C3"
    assert (rng.Row, rng.Column) == (2, 2)
    assert rng.Offset(1, 1).Address == "$C$3:$D$4"
    assert rng.Resize(1, 3).Address == "$B$2:$D$2"
    assert rng.Cells(2, 2).Address == "$C$3"
    assert [c.Address for c in rng] == ["$B$2", "$C$2", "$B$3", "$C$3"]
    assert rng.Rows(1).Address == "$B$2:$C$2"
    assert ws.Cells.Columns("B:C").Address == "$B:$C"


@pytest.mark.parametrize("bad", ["A0", "A1048577", "XFE1", "A1:", "Sheet9!A1", "hello"])
def test_bad_references_are_refused(app, bad):
    with pytest.raises(pywintypes.com_error):
        app.Range(bad)


def test_values_like_com(app):
    ws = app.ActiveSheet
    ws.Range("A1:C2").Value = [[1, "x", "007"], [2.5, None, True]]
    assert ws.Range("A1").Value == 1.0 and isinstance(ws.Range("A1").Value, float)
    assert ws.Range("A1:C2").Value == ((1.0, "x", 7.0), (2.5, None, True))
    ws.Range("D1").NumberFormat = "@"
    ws.Range("D1").Value = "007"
    assert ws.Range("D1").Value == "007"  # text format keeps the text
    ws.Range("E1:E2").Value = 5  # a scalar fills the range
    assert ws.Range("E1:E2").Value == ((5.0,), (5.0,))
    assert ws.UsedRange.Address == "$A$1:$E$2"


def test_formula_and_formula_array_writes(app):
    ws = app.ActiveSheet
    cell = ws.Range("B2")
    cell.Formula = '=vc_Bar($A$1:$C$13, "x", "y")'
    assert cell.Formula == '=vc_Bar($A$1:$C$13, "x", "y")' and not cell.HasArray
    cell.FormulaArray = '=vt_idcard_info("110101199003074514")'
    assert cell.HasArray and cell.FormulaArray.startswith("=vt_idcard_info(")
    for broken in ['=vt_X("a)', "=vt_X(A1", "=vt_X(A1))"]:
        with pytest.raises(pywintypes.com_error):
            ws.Range("C3").Formula = broken
    assert ws.Range("C3").Formula == ""


# Read as the host runner reads formulas: a call of an add-in function must hold plain
# arguments, or the runner could only show #VALUE!; the spreadsheet's own functions
# and expressions are left to the spreadsheet.
@pytest.mark.parametrize("text, refused", [
    ('=vc_Bar($A$1:$C$13, "x", "y", =D1)', True),
    ('=vc_Bar($A$1:$C$13, "x", "y", A1:A3&"x")', True),  # a join takes single cells
    ('=vc_Bar($A$1:$C$13, "x", "y", A1&"x")', False),  # the runner reads a join
    ("=vUpper(TRIM(A2))", False),  # an expression inside: the runner keeps its saved value
    ("=vt_X(1+)", True),
    ('=vc_Bar($A$1:$C$13, "x", "y", "")', False),
    ("=vt_X(Sheet2!A1, 'My Data'!$B$2, 1.5, TRUE, )", False),
    ("=SUM(A1:A3)*2", False),
    ("=A1&B1", False),
    # quotes and brackets inside a quoted sheet name are part of the name
    ("='数据(旧'!$A$1:$B$3", False),
    ("=vc_Bar('a)b'!$A$1:$C$13, \"x\", \"y\")", False),
    ("=vc_Bar('报表\"2024'!$A$1:$C$13, \"x\", \"y\")", False),
    ("=vc_Bar('it''s'!$A$1:$C$13, \"x's\", \"y\")", False),
    ("=vc_Bar('a)b!$A$1:$C$13, \"x\")", True),
    # what the spreadsheet refuses, whatever the function
    ("==D1", True),
    ("=1+", True),
    ("=A1,B1", True),
    ("=(A1,B1)", False),
    ("=-A1%", False),
    ('=IF(A1>=2,"x",{1,2;3,4})', False),
    ("=SUM(Table1[[#Headers],[金额]])", False),
])
def test_formula_check_reads_add_in_calls_as_the_runner(app, text, refused):
    from vantorhost import formula
    ws = app.ActiveSheet
    assert (formula.unreadable(text) is not None) is refused
    if refused:
        with pytest.raises(pywintypes.com_error):
            ws.Range("C4").Formula = text
        assert ws.Range("C4").Formula == ""
    else:
        ws.Range("C4").Formula = text
        assert ws.Range("C4").Formula == text


def test_a_text_formatted_cell_keeps_a_typed_formula_as_text(app):
    ws = app.ActiveSheet
    ws.Range("A1:A2").NumberFormat = "@"
    for how in ("Value", "Formula"):
        for text in ("==D1", "=D1", "=1+"):
            setattr(ws.Range("A1"), how, text)
            assert ws.Range("A1").Value == text and not ws.Range("A1").HasFormula
    ws.Range("B1").Value = "=1+1"
    assert ws.Range("B1").HasFormula


def test_sheets_order_activation_and_add(app):
    wb = app.ActiveWorkbook
    first = app.Sheets(1)
    data = wb.Sheets.Add(After=first)
    data.Name = "Data"
    index = wb.Sheets.Add(Before=app.Sheets(1))
    index.Name = "目录"
    assert [s.Name for s in wb.Sheets] == ["目录", "Sheet1", "Data"]
    assert app.Sheets.Count == 3 and app.Sheets(3).Name == "Data" and app.Sheets("data").Index == 3
    assert app.ActiveSheet.Name == "目录"  # a new sheet becomes the active one
    first.Activate()
    assert app.ActiveSheet is first and app.ActiveCell.Address == "$A$1"
    first.Range("C5").Activate()
    assert app.ActiveCell.Address == "$C$5"
    with pytest.raises(pywintypes.com_error):
        data.Name = "sheet1"  # names are unique regardless of case
    with pytest.raises(pywintypes.com_error):
        app.Sheets(4)


def test_hyperlinks(app):
    ws = app.ActiveSheet
    link = ws.Hyperlinks.Add(ws.Range("A2"), "", "My sheet!A1")
    assert ws.Hyperlinks.Count == 1
    assert (link.Address, link.SubAddress, link.Range.Address) == ("", "My sheet!A1", "$A$2")
    assert ws.Range("A2").Value == "My sheet!A1"  # the cell shows the link
    ws.Hyperlinks.Add(ws.Range("A2"), "https://example.org")
    assert ws.Hyperlinks.Count == 1  # a new link on the cell replaces the old one


def test_selection_walk_and_injected_refusal(app):
    """A walk of the selection's cells where Excel refuses the second cell."""
    ws = app.ActiveSheet
    ws.Range("A1:A3").Select()
    script.fail("Range.NumberFormat", when=lambda rng, v: rng.Address == "$A$2", op="set")
    fmt = "_(#,##0_);(#,##0);_(?-?_);@"
    with pytest.raises(pywintypes.com_error):
        for cell in app.Selection.Cells:
            cell.NumberFormat = fmt
    assert [ws.Range(a).NumberFormat for a in ("A1", "A2", "A3")] == [fmt, "General", "General"]


def test_missing_members_say_so(app):
    with pytest.raises(AttributeError, match="stand-in Application lacks the member 'NoSuchThing'"):
        app.NoSuchThing
    with pytest.raises(AttributeError, match="cannot set"):
        app.ActiveSheet.Range("A1").NoSuchThing = 1
    with pytest.raises(AttributeError, match="lacks"):
        constants.xlNoSuchConstant
    assert app.activesheet is app.ActiveSheet  # COM names are case-insensitive


def test_input_box_queue_cancel_and_record(app):
    xl = win32com.client.Dispatch("Excel.Application").Application
    assert xl is app
    app.Sheets.Add(After=app.Sheets(1)).Name = "Sheet2"
    script.answer("InputBox", "$B$2:$D$5", False, "Sheet2!A1", RuntimeError("boom"))
    picked = xl.InputBox("请框选数据区域", "选择区域", Type=8)
    assert picked.Address == "$B$2:$D$5" and picked.Count == 12
    assert xl.InputBox("请选取单元格", "选择区域", Type=8) is False
    other = xl.InputBox("请选取单元格", "选择区域", Type=8)
    assert other.Worksheet.Name == "Sheet2" and other.Address == "$A$1"
    with pytest.raises(RuntimeError, match="boom"):
        xl.InputBox("x", "y", Type=8)
    assert [r["Prompt"] for r in script.records("InputBox")] == ["请框选数据区域", "请选取单元格", "请选取单元格", "x"]
    assert script.records("InputBox")[0]["Type"] == 8
    with pytest.raises(RuntimeError, match="no scripted answer"):
        xl.InputBox("nobody answers", "t", Type=8)


def test_file_pickers(app):
    script.answer("GetOpenFilename", ["/d/a.xlsx", "/d/b.xlsx"], False)
    assert app.GetOpenFilename("Excel Files (*.xlsx), *.xlsx", MultiSelect=True, Title="请选择文件") == ("/d/a.xlsx", "/d/b.xlsx")
    assert app.GetOpenFilename("Excel Files (*.xlsx), *.xlsx", MultiSelect=True, Title="请选择文件") is False
    assert script.records("GetOpenFilename")[0]["Title"] == "请选择文件"
    script.answer("FileDialog", ["/data/photos", "/data/more"], None)
    dlg = app.FileDialog(4)
    dlg.AllowMultiSelect = True
    assert dlg.Show() == -1 and dlg.SelectedItems.Count == 2 and dlg.SelectedItems(1) == "/data/photos"
    dlg = app.FileDialog(4)
    assert dlg.Show() == 0 and dlg.SelectedItems.Count == 0


def test_clipboard_states(app):
    import win32clipboard as cb
    ws = app.ActiveSheet
    ws.Range("A1:B2").Value = [[1, 2], [3, 4]]
    cb.OpenClipboard()
    with pytest.raises(pywintypes.error):
        cb.OpenClipboard()  # one owner at a time
    with pytest.raises(pywintypes.com_error):
        ws.Range("A1:B2").Copy()  # Excel cannot copy while the clipboard is held
    cb.EmptyClipboard()
    cb.CloseClipboard()
    with pytest.raises(pywintypes.error):
        cb.GetClipboardData(cb.CF_DIB)  # closed
    ws.Range("A1:B2").Copy()
    cb.OpenClipboard()
    assert cb.IsClipboardFormatAvailable(cb.CF_DIB)
    data = cb.GetClipboardData(cb.CF_DIB)
    cb.CloseClipboard()
    from io import BytesIO
    from PIL import Image
    assert Image.open(BytesIO(data)).size[0] > 0  # a real picture Pillow can read
    cb.OpenClipboard()
    cb.EmptyClipboard()
    assert not cb.IsClipboardFormatAvailable(cb.CF_DIB) and not cb.IsClipboardFormatAvailable(cb.CF_ENHMETAFILE)
    cb.CloseClipboard()
    script.answer("clipboard", {cb.CF_ENHMETAFILE: b"metafile"})  # this copy gives a metafile only
    ws.Range("A1:B2").CopyPicture(1, 2)
    assert not cb.IsClipboardFormatAvailable(cb.CF_DIB) and cb.IsClipboardFormatAvailable(cb.CF_ENHMETAFILE)
    cb.inject("OpenClipboard")
    with pytest.raises(pywintypes.error):
        cb.OpenClipboard()
    cb.OpenClipboard()  # the injected failure was for one call
    cb.CloseClipboard()
    calls = [r["call"] for r in script.records("clipboard")]
    assert calls[:3] == ["OpenClipboard", "OpenClipboard", "EmptyClipboard"]


def test_selection_kinds_for_the_screenshot_command(app):
    ws = app.ActiveSheet
    assert "Range" in str(type(app.Selection)) and app.Selection.Address.count("$") == 2
    a = ws.Shapes.AddShape(1, 10, 10, 50, 20)
    b = ws.Shapes.AddShape(1, 100, 10, 50, 20)
    ws.Shapes.Range([a.Name, b.Name]).Select()
    sel = app.Selection
    assert "DrawingObjects" in str(type(sel)) and sel.Count == 2 and "Range" not in str(type(sel))
    chart = ws.ChartObjects().Add(0, 100, 300, 200)
    chart.Activate()
    assert "ChartArea" in str(type(app.Selection)) and app.ActiveChart is chart.Chart
    app.Selection.Parent.CopyPicture(constants.xlScreen, constants.xlBitmap)
    assert 8 in app.clipboard.formats
    ws.Range("A1").Select()
    assert app.ActiveChart is None


def test_chart_shapes_series_and_axes(app):
    ws = app.ActiveSheet
    chart = ws.ChartObjects().Add(0, 0, 300, 200).Chart
    line = chart.Shapes.AddConnector(1, 131, 31, 229, 67)
    line.Line.EndArrowheadStyle = 2
    line.Line.ForeColor.RGB = 192
    box = chart.Shapes.AddShape(1, 133, 10, 37, 130)
    box.Fill.Visible = False
    assert chart.Shapes.Count == 2 and ws.Shapes.Count == 1  # marks go into the chart, not the sheet
    assert (box.Left, box.Top, box.Width, box.Height) == (133, 10, 37, 130)
    assert line.Line.EndArrowheadStyle == 2 and line.Line.BeginArrowheadStyle == 1 and line.Line.ForeColor.RGB == 192
    for _ in range(3):
        chart.SeriesCollection().NewSeries()
    chart.SeriesCollection(2).Format.Line.ForeColor.RGB = 255
    assert chart.SeriesCollection().Count == 3 and chart.SeriesCollection(2).Format.Line.ForeColor.RGB == 255
    labels = chart.Axes(constants.xlValue).TickLabels
    labels.NumberFormatLocal = "#,##0_);[红色](#,##0)"
    labels.Font.Name = "微软雅黑"
    assert chart.Axes(2).TickLabels.Font.Name == "微软雅黑"
    with pytest.raises(pywintypes.com_error):
        chart.Axes(constants.xlValue, constants.xlSecondary)  # no secondary axis yet
    chart.SeriesCollection(3).AxisGroup = 2
    chart.Axes(constants.xlValue, constants.xlSecondary).TickLabels.NumberFormatLocal = "0%"
    chart.ChartType = constants.xlPie
    with pytest.raises(pywintypes.com_error):
        chart.Axes(constants.xlValue)


def test_format_conditions(app):
    ws = app.ActiveSheet
    rng = ws.Range("A1:ZZ100000")
    cond = rng.FormatConditions.Add(constants.xlExpression, None, '=find("1",$B1)>0')
    cond.Interior.Color = 255
    cond.StopIfTrue = False
    right = rng.FormatConditions.Add(constants.xlExpression, None, "=MONTH(A$3)=6").Borders(constants.xlRight)
    right.LineStyle = constants.xlContinuous
    right.Weight = constants.xlThin
    conds = ws.Range("A1:ZZ100000").FormatConditions
    assert conds.Count == 2 and conds(1).Formula1 == '=find("1",$B1)>0'
    assert conds(1).Interior.Color == 255 and conds(1).StopIfTrue is False
    assert conds(2).Borders(constants.xlRight).LineStyle == constants.xlContinuous
    assert ws.Range("C5").FormatConditions.Count == 2 and ws.Range("AAA1").FormatConditions.Count == 0
    conds(2).Delete()
    assert rng.FormatConditions.Count == 1
    assert len(ws._cells) == 0  # the big range never materialised cells


def test_status_bar_and_app_switches_are_recorded(app):
    app.StatusBar = "正在处理文件1/2"
    app.StatusBar = "2个文件已合并！"
    assert script.STATE.status == ["正在处理文件1/2", "2个文件已合并！"]
    app.ScreenUpdating = False
    assert app.ScreenUpdating is False


def test_reset_gives_a_fresh_application(app):
    app.ActiveSheet.Range("A1").Value = 1
    script.answer("InputBox", "A1")
    fresh = script.reset()
    assert fresh is not app and fresh.Workbooks.Count == 1 and fresh.ActiveSheet.Range("A1").Value is None
    assert script.pending() == {}


def test_save_as_and_open_round_trip(app, tmp_path):
    wb = app.ActiveWorkbook
    ws = app.ActiveSheet
    ws.Range("A1:B2").Value = [["名称", "日期"], ["a", None]]
    import datetime as dt
    ws.Range("B2").Value = dt.datetime(2024, 3, 5)
    ws.Range("A1:B1").Font.Bold = True
    ws.Range("C1").NumberFormat = "0.00%"
    ws.Range("C1").Value = 0.25
    ws.Range("D1").Formula = '=vt_tts("你好")'
    index = wb.Sheets.Add(Before=ws)
    index.Name = "目录"
    index.Hyperlinks.Add(index.Range("A2"), "", "Sheet1!A1")
    path = tmp_path / "book.xlsx"
    wb.SaveAs(str(path))
    assert wb.Name == "book.xlsx" and wb.Path == str(tmp_path)
    again = app.Workbooks.Add()
    assert app.ActiveWorkbook is again
    reopened = app.Workbooks.Open(str(path))
    assert reopened is wb  # an open workbook is not opened twice
    wb.Close(SaveChanges=False)
    fresh = app.Workbooks.Open(str(path))
    assert [s.Name for s in fresh.Sheets] == ["目录", "Sheet1"]
    sheet = fresh.Sheets("Sheet1")
    assert sheet.Range("A1").Font.Bold is True and sheet.Range("C1").NumberFormat == "0.00%"
    assert sheet.Range("B2").Value == dt.datetime(2024, 3, 5) and sheet.Range("B2").Value2 == 45356.0
    assert sheet.Range("D1").Formula == '=vt_tts("你好")'
    link = fresh.Sheets("目录").Hyperlinks(1)
    assert link.SubAddress == "Sheet1!A1" and link.Range.Address == "$A$2"


# The host package in layers: each module imports only those listed before it, and
# the object model (up to `model`) none of the stand-in modules built on it.
LAYERS = ["addr", "formula", "state", "com", "values", "clipboard", "render", "formats", "charts", "sheets",
          "pickers", "xlsx", "application", "services", "model", "script",
          # the runner, in the order a formula cell goes through its steps
          "run_report", "run_stop", "run_cli", "run_causes", "run_pages", "run_dates", "run_formulas", "run_args",
          "run_spills", "run_order", "run_call", "run_blame", "run_write", "run_save", "run_entry", "runner"]


def test_the_model_imports_only_downwards():
    import ast
    import pathlib
    folder = pathlib.Path(script.__file__).parent
    for path in sorted(folder.glob("*.py")):
        name = path.stem
        if name in ("__init__", "__main__", "fixtures"):
            continue
        assert name in LAYERS, f"{name}.py: give it a place in LAYERS"
        below = set(LAYERS[:LAYERS.index(name)])
        for node in ast.walk(ast.parse(path.read_text())):
            if isinstance(node, ast.ImportFrom) and node.level == 1:
                used = {node.module.split(".")[0]} if node.module else {a.name for a in node.names}
                assert used <= below, f"{name}.py imports {used - below} from above it"
            elif isinstance(node, (ast.Import, ast.ImportFrom)) and LAYERS.index(name) <= LAYERS.index("model"):
                mod = node.module if isinstance(node, ast.ImportFrom) else node.names[0].name
                assert not (mod or "").startswith(("xloil", "win32", "vantorhost")), \
                    f"{name}.py imports {mod}, which sits above the host package"


def test_records_stay_bounded(host):
    app = host.app()
    for i in range(3 * script.state.RECORD_LIMIT):
        app.StatusBar = f"step {i}"
    assert len(host.STATE.status) <= script.state.RECORD_LIMIT * 5 // 4
    assert host.STATE.status[-1] == f"step {3 * script.state.RECORD_LIMIT - 1}"
