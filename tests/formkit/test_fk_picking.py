"""Picking ranges and cells in Excel, the quoting rule, header values and refills."""
from tkinter import ttk

import pytest

from fkhelp import button, errors, opt, packed


def pick_button(row):
    return [w for w in row.winfo_children() if isinstance(w, ttk.Button)][0]


def sheet(host, name=None):
    app = host.app()
    return app.ActiveSheet if name is None else app.Sheets.Item(name)


def add_sheet(host, name):
    app = host.app()
    first = app.ActiveSheet
    ws = app.Sheets.Add(After=first)
    ws.Name = name
    first.Activate()
    return ws


def test_selector_rows(dialogs):
    d = dialogs()
    rng = d.make_range_selector("第一步：选择数据区域", "range")
    inp = d.make_input_selector("第二步：标题（可选）", "title", True, "默认标题")
    assert d.controls == {"range": rng, "title": inp}
    assert opt(rng, "text") == "第一步：选择数据区域" and opt(rng, "padding") == "10"
    assert packed(rng)["fill"] == "x" and packed(rng)["pady"] == "0 15"
    entry, btn = rng.winfo_children()
    assert isinstance(entry, ttk.Entry) and opt(entry, "state") == "readonly"
    assert opt(btn, "text") == "选择" and packed(btn)["side"] == "right" and packed(btn)["padx"] == "10 0"
    assert opt(inp.winfo_children()[0], "state") == "normal"
    assert d.variables["range"].get() == "" and d.variables["title"].get() == "默认标题"
    assert d.make_range_selector.__doc__.startswith("创建区域选择控件")
    assert "is_cell: 是否为单元格选择（True）或区域选择（False），影响InputBox的提示" in d.make_input_selector.__doc__


def test_pick_a_range_runs_traces_on_every_pick(dialogs, host):
    d = dialogs()
    row = d.make_range_selector("区域", "range")
    writes = []
    d.variables["range"].trace_add("write", lambda *a: writes.append(d.variables["range"].get()))
    host.answer("InputBox", "A1:C4", "$A$1:$C$4")
    pick_button(row).invoke()
    pick_button(row).invoke()
    assert writes == ["$A$1:$C$4", "$A$1:$C$4"]
    assert host.records("InputBox")[0] == {"Prompt": "请框选数据区域", "Title": "选择区域", "Default": "", "Type": 8}
    assert errors(host) == []


def test_pick_a_cell(dialogs, host):
    d = dialogs()
    row = d.make_input_selector("单元格", "cell", is_cell=True, default_value="typed")
    host.answer("InputBox", "B2")
    pick_button(row).invoke()
    assert d.variables["cell"].get() == "$B$2"
    assert host.records("InputBox")[0]["Prompt"] == "请选取单元格"


@pytest.mark.parametrize("maker", ["make_range_selector", "make_input_selector"])
def test_cancel_keeps_the_value_silently(dialogs, host, maker):
    d = dialogs()
    row = getattr(d, maker)("区域", "r")
    d.variables["r"].set("$A$1")
    host.answer("InputBox", False)
    pick_button(row).invoke()
    assert d.variables["r"].get() == "$A$1" and errors(host) == []


def test_several_cells_in_a_cell_row(dialogs, host):
    d = dialogs()
    row = d.make_input_selector("单元格", "cell", True, "$D$4")
    host.answer("InputBox", "A1:B2")
    pick_button(row).invoke()
    assert d.variables["cell"].get() == "$D$4"
    assert errors(host) == [("错误", "只能选择一个单元格")]
    # a range row takes a single cell as well as a block
    rr = d.make_range_selector("区域", "range")
    host.answer("InputBox", "C3")
    pick_button(rr).invoke()
    assert d.variables["range"].get() == "$C$3"


def test_a_failing_pick_shows_its_error(dialogs, host):
    d = dialogs()
    row = d.make_range_selector("区域", "range")
    d.variables["range"].set("$A$1:$B$2")
    host.answer("InputBox", RuntimeError("Excel is busy"))
    pick_button(row).invoke()
    host.answer("InputBox", "NotASheet!A1")
    pick_button(row).invoke()
    assert d.variables["range"].get() == "$A$1:$B$2"
    boxes = errors(host)
    assert boxes[0] == ("错误", "选择失败: Excel is busy")
    assert boxes[1][0] == "错误" and boxes[1][1].startswith("选择失败: ") and len(boxes) == 2


_NOT_FOUND = ("选择失败: Excel 找不到所填的区域：引用里的工作表在工作簿中不存在，或引用的另一个工作簿没有打开。"
              "请改填已有工作表上的区域（例如 Sheet1!A1:C4），或先打开那个工作簿再选择")
_SEVERAL = ("选择的区域 $A$1:$C$4,$E$1 是不相连的 2 块区域（$A$1:$C$4、$E$1），这一项只能用一块相连的区域："
            "请重新选择其中的一块（例如 $A$1:$C$4），或先把数据放到一块相连的区域里再选择")


# what Excel's range box is answered with ({book}: a second book, open), what the row then
# holds (None: it keeps what it held) and the box shown
@pytest.mark.parametrize("answer, held, said", [
    ("A1:C4", "$A$1:$C$4", None),
    ("A1:C4,E1", None, _SEVERAL),                       # two areas picked with Ctrl held
    ("Sheet1!A1:C4,Sheet1!E1", None, _SEVERAL),
    ("销售!A1:C4", "销售!$A$1:$C$4", None),              # a sheet the book has
    ("没有!A1:C4", None, _NOT_FOUND),                    # and one it lacks
    ("[{book}]Sheet1!A1:C4", "'[{book}]Sheet1'!$A$1:$C$4", None),   # a book that is open
    ("[关闭的.xlsx]Sheet1!A1:C4", None, _NOT_FOUND),                 # and one that is not
], ids=["one area", "two areas", "two areas with their sheet", "existing sheet", "missing sheet",
        "open book", "closed book"])
@pytest.mark.parametrize("maker", ["make_range_selector", "make_input_selector"])
def test_a_pick_is_one_area_of_a_sheet_and_book_that_exist(dialogs, host, maker, answer, held, said):
    app = host.app()
    here = app.ActiveWorkbook
    add_sheet(host, "销售")
    book = app.Workbooks.Add().Name
    here.Activate()
    d = dialogs()
    row = getattr(d, maker)("区域", "range")
    d.variables["range"].set("$Z$9")
    host.answer("InputBox", answer.format(book=book))
    pick_button(row).invoke()
    assert d.variables["range"].get() == ("$Z$9" if held is None else held.format(book=book))
    assert errors(host) == ([] if said is None else [("错误", said)])


@pytest.mark.parametrize("name, written", [
    ("Sheet2", "Sheet2!$A$1:$B$3"),
    ("销售数据", "销售数据!$A$1:$B$3"),
    ("My Data", "'My Data'!$A$1:$B$3"),
    ("O'Neil", "'O''Neil'!$A$1:$B$3"),
    ("A1", "'A1'!$A$1:$B$3"),
])
def test_a_range_on_another_sheet_keeps_its_sheet(dialogs, host, name, written):
    ws = add_sheet(host, name)
    ws.Range("A1:B1").Value = [["名称", 2020]]
    d = dialogs()
    row = d.make_range_selector("区域", "range")
    host.answer("InputBox", ws.Range("A1:B3"))
    pick_button(row).invoke()
    assert d.variables["range"].get() == written
    # the written address is a reference: bare in the formula, and the header reads from that sheet
    assert d.format_input_selector_value(written) == written
    assert d._get_first_row_values(written) == ["名称", "2020"]


@pytest.mark.parametrize("typed, written", [
    ("A1：C4", "$A$1:$C$4"),               # the colon as a Chinese input method types it
    ("Ａ１：Ｃ４", "$A$1:$C$4"),             # letters and digits too
    ("＄Ａ＄１", "$A$1"),
    ("其他！B2：B3", "其他!$B$2:$B$3"),      # and the mark after the sheet name
])
def test_a_range_typed_with_full_width_forms_is_picked(dialogs, host, typed, written):
    add_sheet(host, "其他")
    d = dialogs()
    row = d.make_range_selector("区域", "range")
    host.answer("InputBox", typed)
    pick_button(row).invoke()
    assert d.variables["range"].get() == written and errors(host) == []


def test_a_range_on_the_active_sheet_has_no_sheet_name(dialogs, host):
    add_sheet(host, "Other")
    d = dialogs()
    row = d.make_range_selector("区域", "range")
    host.answer("InputBox", "Sheet1!A1:B3")
    pick_button(row).invoke()
    assert d.variables["range"].get() == "$A$1:$B$3"


@pytest.mark.parametrize("typed, written", [
    ("", '""'),
    ("销售额", '"销售额"'),
    ('say "hi"', '"say ""hi"""'),
    ('"', '""""'),
    ("=SUM(A1:A3)", "SUM(A1:A3)"),
    ("=A1&\"x\"", "A1&\"x\""),
    (" =A1", '" =A1"'),
    ("$A$1", "$A$1"),
    ("$A$1:$C$13", "$A$1:$C$13"),
    # a typed text that merely looks like an address is a text: a chart titled Q1
    ("a1:c3", '"a1:c3"'),
    ("B$2", '"B$2"'),
    ("Q1", '"Q1"'),
    ("FY2024", '"FY2024"'),
    ("H1", '"H1"'),
    ("TOP10", '"TOP10"'),
    ("Sheet2!A1", "Sheet2!A1"),
    ("数据!$B$2:$C$9", "数据!$B$2:$C$9"),
    ("'My Data'!$A$1", "'My Data'!$A$1"),
    ("$100", '"$100"'),
    ("$", '"$"'),
    ("Hello!", '"Hello!"'),
    ("你好！世界!", '"你好！世界!"'),
    ('x!A1,"y")+1', '"x!A1,""y"")+1"'),
    ("'bad'name'!A1", "\"'bad'name'!A1\""),
    ("A0", '"A0"'),
    ("XFE1", '"XFE1"'),
    ("A1048577", '"A1048577"'),
    ("A:A", '"A:A"'),
    # a picked whole column or row, as Excel writes its address
    ("$A:$C", "$A:$C"),
    ("$1:$3", "$1:$3"),
    ("Sheet2!$B:$B", "Sheet2!$B:$B"),
    ("'My Data'!$2:$2", "'My Data'!$2:$2"),
    ("1:2", '"1:2"'),
    ("$A:$XFE", '"$A:$XFE"'),
    ("$0:$1", '"$0:$1"'),
    ("$A:$1", '"$A:$1"'),
    ("2020", '"2020"'),
    # an address typed with full-width forms: written as the formula language reads it; a
    # sheet name keeps its own, and a text that is no address stays as typed
    ("$A$1：$C$13", "$A$1:$C$13"),
    ("＄Ａ＄１：＄Ｃ＄１３", "$A$1:$C$13"),
    ("数据！$B$2：$C$9", "数据!$B$2:$C$9"),
    ("'Ｑ１ 数据'!$A$1：$A$3", "'Ｑ１ 数据'!$A$1:$A$3"),
    ("A1：B4", '"A1：B4"'),
    ("Q1：收入", '"Q1：收入"'),
    ("你好！世界", '"你好！世界"'),
    # after a sheet name, whole columns and rows in any form, as the formula language reads them
    ("表!A:B", "表!A:B"),
    ("表!1:3", "表!1:3"),
    ("'My Data'!$A:C", "'My Data'!$A:C"),
    ("表！Ａ：Ｂ", "表!A:B"),
    ("表!A:3", '"表!A:3"'),
    ("表!1:1048577", '"表!1:1048577"'),
    ("表!A:XFE", '"表!A:XFE"'),
    # a sheet name in the quotes a Chinese input method types for '
    ("‘数据 2’！A1", "'数据 2'!A1"),
    ("‘数据 2’!$B$2：$C$9", "'数据 2'!$B$2:$C$9"),
    ("＇数据 2＇！A1", "'数据 2'!A1"),
    ("‘数据 2'！A1", "'数据 2'!A1"),
    ("‘数据 2’", '"‘数据 2’"'),
    # blanks around an address: the address; around a text: the text as typed
    (" $A$1 ", "$A$1"),
    ("\u3000表!A1:B2\u3000", "表!A1:B2"),
    (" 数据！$B$2：$C$9 ", "数据!$B$2:$C$9"),
    (" Q1 ", '" Q1 "'),
    (" 1:2 ", '" 1:2 "'),
    # a typed text that reads as a reference to a sheet the book does not have is the text
    # as typed: a subject, a prompt or a title with a "!" in it
    ("周一例会！9:30", '"周一例会！9:30"'),
    ("明天开会！１０：３０", '"明天开会！１０：３０"'),
    ("比分！3：1", '"比分！3：1"'),
    ("截止！12:30", '"截止！12:30"'),
    ("答案！C:D", '"答案！C:D"'),
    ("请选择！A:B", '"请选择！A:B"'),
    ("Hurry!9:30", '"Hurry!9:30"'),
    ("OK!1:2", '"OK!1:2"'),
    ("提示！A1", '"提示！A1"'),
    ("第3季度！Q1:Q4", '"第3季度！Q1:Q4"'),
    ("'[Book2.xlsx]Data'!A1", "\"'[Book2.xlsx]Data'!A1\""),
    # the same forms naming a sheet the book has are references, in any case of its letters
    ("数据！3：1", "数据!3:1"),
    ("sheet2!1:2", "sheet2!1:2"),
    ("'my data'!C:D", "'my data'!C:D"),
])
def test_quoting_rule(dialogs, host, typed, written):
    for name in BOOK_SHEETS:
        add_sheet(host, name)
    d = dialogs()
    assert d.format_input_selector_value(typed) == written


# the sheets the quoting rule's book holds
BOOK_SHEETS = ["Sheet2", "数据", "My Data", "表", "数据 2", "Ｑ１ 数据"]


def test_a_reference_into_another_open_book_names_its_sheets(dialogs, host):
    app = host.app()
    here = app.ActiveWorkbook
    other = app.Workbooks.Add()
    here.Activate()
    d = dialogs()
    book = other.Name
    assert d.format_input_selector_value(f"'[{book}]Sheet1'!$A$1") == f"'[{book}]Sheet1'!$A$1"
    assert d.format_input_selector_value(f"'[{book}]没有'!$A$1") == f"\"'[{book}]没有'!$A$1\""


@pytest.mark.parametrize("typed, written", [
    ("=IF(A1>0,\"是\",\"否\")", 'IF(A1>0,"是","否")'),
    ("=SUM(A1:A3 B1:B3)", "SUM(A1:A3 B1:B3)"),
    ("=SUM((A1,C1))", "SUM((A1,C1))"),
    ("='My Data'!$A$1:$B$2", "'My Data'!$A$1:$B$2"),
    ("=-A1%", "-A1%"),
    ("=A1<>B1", "A1<>B1"),
    ("={1,2;3,4}", "{1,2;3,4}"),
    ("=#N/A", "#N/A"),
    ("=IF(,1,)", "IF(,1,)"),
    ("=_xlfn.XLOOKUP(A1,B:B,C:C)", "_xlfn.XLOOKUP(A1,B:B,C:C)"),
    ("=Table1[销售额]", "Table1[销售额]"),
    ('="a""b"', '"a""b"'),
])
def test_typed_formulas_are_written_bare(dialogs, typed, written):
    assert dialogs().format_input_selector_value(typed) == written


# a typed formula that would break the call it is written into: an operator with
# nothing after it, a bracket or text left open, a bracket that ends the call early
# and adds a call of its own, arguments of its own, nesting deeper than 64 levels
@pytest.mark.parametrize("typed", [
    "=", "==D1", "=1+", "=A1 +", '="abc', "=(A1", "=A1)", "=SUM(A1,", "=A1,B1", '=A1), HYPERLINK("http://x.test"',
    "=A1;B1", "=1A", "={A1}", "=#FOO!", "=''!A1", "= ", "=[x", "=" + "(" * 70 + "1" + ")" * 70,
])
def test_typed_formula_that_is_no_expression_is_refused(dialogs, typed):
    with pytest.raises(ValueError) as e:
        dialogs().format_input_selector_value(typed)
    assert str(e.value) == f"公式“{typed}”不是完整的表达式，请改正公式，或去掉开头的“=”按文字写入"


@pytest.mark.parametrize("typed, areas", [
    ("$A$1:$C$4,$E$1", "2 块区域（$A$1:$C$4、$E$1）"),
    (" $A$2:$A$3,$A$5,$B$9 ", "3 块区域（$A$2:$A$3、$A$5、$B$9）"),
    ("Sheet2!$A$1,Sheet2!$B$2", "2 块区域（Sheet2!$A$1、Sheet2!$B$2）"),
    ("'数据, 2'!$A$1,'数据, 2'!$B$2", "2 块区域（'数据, 2'!$A$1、'数据, 2'!$B$2）"),
])
def test_several_areas_are_refused_as_one_argument(dialogs, host, typed, areas):
    """No function a dialog writes reads several areas as one argument: written bare, they
    would shift every later argument; written as a text, the function would get the address."""
    with pytest.raises(ValueError) as e:
        dialogs().format_input_selector_value(typed)
    assert str(e.value).startswith(f"区域 {typed.strip()} 是不相连的 {areas}，这一项只能用一块相连的区域")


@pytest.mark.parametrize("typed, written", [
    ("$A$1:$C$4", "$A$1:$C$4"),                 # one area
    ("$A,$B", '"$A,$B"'),                       # texts with commas that are no references
    ("1,2", '"1,2"'),
    ("$A$1,", '"$A$1,"'),
    ("'数据, 2'!$A$1", '"\'数据, 2\'!$A$1"'),     # a comma inside a (missing) sheet's name
])
def test_one_area_or_a_text_with_commas_is_written_as_before(dialogs, host, typed, written):
    assert dialogs().format_input_selector_value(typed) == written


def test_quoting_accepts_only_texts(dialogs):
    d = dialogs()
    with pytest.raises(TypeError):
        d.format_input_selector_value(12)
    with pytest.raises(TypeError):
        d.format_input_selector_value(None)


def test_header_values_use_the_tables_column_names(dialogs, host):
    sheet(host).Range("A1:E1").Value = [["名称", 2020, None, True, 1.5]]
    d = dialogs()
    assert d._get_first_row_values("$A$1:$E$9") == ["名称", "2020", "", "TRUE", "1.5"]
    assert d._get_first_row_values("$B$1") == ["2020"]


def test_header_read_of_an_empty_or_bad_address(dialogs, host, monkeypatch):
    d = dialogs()
    import win32com.client

    def no_excel(*a, **k):
        raise AssertionError("Excel was called")

    monkeypatch.setattr(win32com.client, "Dispatch", no_excel)
    assert d._get_first_row_values("") == [] and errors(host) == []
    monkeypatch.undo()
    from vantorhost.fixtures import _patch_messageboxes
    _patch_messageboxes(monkeypatch)
    assert d._get_first_row_values("not an address") == []
    (title, text), = errors(host)
    assert title == "错误" and text.startswith("获取列名失败: ")


def test_refill_rules(dialogs):
    d = dialogs()
    frame = d.make_dropdown("列", "x", ["a", "b"])
    box = frame.winfo_children()[0]
    d._update_dropdown_options(frame, ["年份", "销量", "利润"], 1)
    assert list(box.cget("values")) == ["年份", "销量", "利润"] and d.variables["x"].get() == "销量"
    d._update_dropdown_options(frame, ["利润", "销量"], 5)   # index outside: a held choice stays
    assert list(box.cget("values")) == ["利润", "销量"] and d.variables["x"].get() == "销量"
    d._update_dropdown_options(frame, ["销量"], 10**30)     # however far outside, still no error
    assert d.variables["x"].get() == "销量"
    d._update_dropdown_options(frame, ["甲", "乙"], -1)      # a choice the new header lacks is cleared
    assert d.variables["x"].get() == ""
    d._update_dropdown_options(frame, ["甲", "乙"])
    assert d.variables["x"].get() == "甲"
    d._update_dropdown_options(frame, [], 0)
    assert d.variables["x"].get() == "" and list(box.cget("values") or []) == []
    d._update_dropdown_options(None, ["z"], 0)                # no frame: nothing happens
    assert d.variables["x"].get() == ""
    with pytest.raises(Exception):
        d._update_dropdown_options(d.make_entry("文本", "t"), ["a"], 0)


def test_pick_refills_column_dropdowns_through_a_trace(dialogs, host):
    sheet(host).Range("A1:C1").Value = [["月份", 2021, 2022]]
    d = dialogs()
    row = d.make_range_selector("第一步：选择数据区域", "range")
    x_frame = d.make_dropdown("第二步：X轴", "x_col", [])
    y_frame = d.make_dropdown("第三步：Y轴", "y_col", [])

    def refill(*_):
        values = d._get_first_row_values(d.variables["range"].get())
        d._update_dropdown_options(x_frame, values, 0)
        d._update_dropdown_options(y_frame, values, 1)

    d.variables["range"].trace_add("write", refill)
    host.answer("InputBox", "A1:C5")
    pick_button(row).invoke()
    assert (d.variables["x_col"].get(), d.variables["y_col"].get()) == ("月份", "2021")
    assert button(d, "选择") is pick_button(row)
