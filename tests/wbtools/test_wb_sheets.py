"""Index sheet, financial number format and the conditional-format routine."""
import pytest
import xloil as xlo
from win32com.client import constants

from wbhelp import boxes

FMT = "_(#,##0_);(#,##0);_(?-?_);@"


def test_index_sheet_links_every_sheet_by_position(cmds, host):
    app = host.app()
    first = app.ActiveSheet
    app.ActiveWorkbook.Sheets.Add(After=first).Name = "Data"
    app.ActiveWorkbook.Sheets.Add(After=app.Sheets(2)).Name = "销售 2024-Q1"
    cmds.create_index_sheet(None)
    idx = app.Sheets(1)
    assert idx.Name == "目录" and app.ActiveSheet is idx and idx.Range("A1").Value is None
    links = {h.Range.Address: h for h in idx.Hyperlinks}
    assert {a: (h.Address, h.SubAddress) for a, h in links.items()} == {
        "$A$2": ("", "Sheet1!A1"), "$A$3": ("", "Data!A1"),
        # a name with a blank or a hyphen is quoted, or the link would lead nowhere
        "$A$4": ("", "'销售 2024-Q1'!A1")}
    assert host.STATE.status == ["目录已创建"]
    cmds.create_index_sheet(None)  # a second index sheet gets a name of its own
    assert app.Sheets(1).Name == "目录 (2)" and app.Sheets(1).Hyperlinks.Count == 4


def test_index_sheet_failure_is_caught_with_the_retry_message(cmds, host):
    host.fail("Hyperlinks.Add", times=1)
    cmds.create_index_sheet(None)
    assert boxes(host) == ["出错了，请重试"] and host.STATE.status == []


def test_number_format_walk_stops_silently_at_a_refusal(cmds, host):
    app = host.app()
    ws = app.ActiveSheet
    ws.Range("A1:A3").Select()
    host.fail("Range.NumberFormat", when=lambda rng, v: rng.Address == "$A$2", op="set")
    cmds.standard_number_format(None)
    assert [ws.Range(a).NumberFormat for a in ("A1", "A2", "A3")] == [FMT, "General", "General"]
    assert host.STATE.messages == []


def test_number_format_on_whole_columns_stays_within_the_data(cmds, host):
    ws = host.app().ActiveSheet
    ws.Range("B1:B5").Value = [[1], [2], [3], [4], [5]]
    ws.Range("D7").Value = 9
    ws.Range("B:B").Select()
    cmds.standard_number_format(None)
    assert ws.Range("B5").NumberFormat == FMT and ws.Range("B7").NumberFormat == FMT
    assert ws.Range("B8").NumberFormat == "General"
    assert len(ws._cells) < 100  # not a million cells


def test_number_format_without_cells_asks_for_them(cmds, host):
    ws = host.app().ActiveSheet
    ws.ChartObjects().Add(0, 0, 200, 100).Activate()
    cmds.standard_number_format(None)
    assert boxes(host) == ["请先选择单元格以设置标准金融数值格式"]


OWN = ['=find("1",$B1)>0', '=find("2",$B1)>0', '=find("3",$B1)>0', '=find("4",$B1)>0', '=find("5",$B1)>0',
       '=find("6",$B1)>0', '=$B1="t"', '=$B1="tt"', '=find("u",$B1)>0', '=find("i",$B1)>0', '=find("b",$B1)>0',
       '=find("d",$B1)>0', "=MONTH(A$3)=3", "=MONTH(A$3)=6", "=MONTH(A$3)=9", "=MONTH(A$3)=12"]


def test_condition_format_rules_replace_their_own_and_keep_the_users(cmds, host):
    import vantorpy.utils as u
    ws = host.app().ActiveSheet
    rng = ws.Range("A1:ZZ100000")
    rng.FormatConditions.Add(constants.xlExpression, None, '=FIND("1",$B1)>0')  # differs in case: kept
    rng.FormatConditions.Add(constants.xlExpression, None, '=find("1",$B1)>0')  # same text: replaced
    for _ in range(2):
        cmds.create_condition_format()
        conds = ws.Range("A1:ZZ100000").FormatConditions
        assert [conds(i).Formula1 for i in range(1, conds.Count + 1)] == ['=FIND("1",$B1)>0'] + OWN
    c = lambda i: conds(i + 1)  # noqa: E731  (position in OWN -> rule)
    assert [c(i).Interior.Color for i in range(1, 7)] == [u.COLOR1, u.COLOR2, u.COLOR3, u.COLOR4, u.COLOR5, u.COLOR6]
    assert (c(7).Interior.Color, c(7).Font.Color, c(8).Interior.Color) == (u.COLOR_T_BG, u.COLOR_WHITE, u.COLOR_TT_BG)
    assert [c(i).Font.Underline for i in (9, 12)] == [2, -4119] and c(10).Font.Italic and c(11).Font.Bold
    assert all(c(i).StopIfTrue is False for i in list(range(1, 7)) + [9, 10, 11, 12])
    border = c(14).Borders(constants.xlRight)
    assert (border.LineStyle, border.ThemeColor, border.TintAndShade, border.Weight) == (
        constants.xlContinuous, 2, 0, constants.xlThin)
    assert xlo.log.texts("info")[-1] == "已设置B列以及3行的条件格式"
    assert len(ws._cells) == 0


def test_condition_format_fails_at_a_missing_colour(cmds, host, monkeypatch):
    monkeypatch.delattr(cmds, "COLOR6")
    with pytest.raises(NameError):
        cmds.create_condition_format()
    conds = host.app().ActiveSheet.Range("A1").FormatConditions
    assert conds.Count == 6 and conds(5).Interior.Color == cmds.COLOR5
