"""Chart dialogs: sample sheets, picks, refills, formulas and incomplete input."""
import math

import pytest

from pfhelp import ALL, FIRST, chart_formula, pick, write_sample
from tkwidgets import alive, button, errors, run, watch

CASES = ALL


def column_letters(n):
    out = ""
    while n:
        n, r = divmod(n - 1, 26)
        out = chr(65 + r) + out
    return out


def sheet_rows(ws):
    return [list(r) for r in ws.UsedRange.Value]


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.cls)
def test_sample_pick_refill_and_formula(pf, host, opened, case):
    ws = write_sample(pf, host, case)
    rows, cols = case.shape
    assert ws.Name == case.sheet
    assert ws.UsedRange.Address == f"$A$1:${column_letters(cols)}${rows}"
    assert ws.Range("A1").Font.Bold
    if case.tail is not None:
        assert [ws.Cells(rows, c).Value for c in range(1, cols + 1)] == case.tail
    # OK before anything is picked: the dialog's own message naming the first row, the window stays
    d = opened(case.cls)
    button(d, "确定").invoke()
    [(title, text)] = errors(host)
    assert title == "错误" and text.startswith(case.message + "：请填写“第一步：") and alive(d)
    assert "\n" not in text      # the row's hint line is left out
    d.dialog.destroy()
    # every column row lists the picked range's header; OK writes the formula
    d = opened(case.cls)
    for key, address in case.picks.items():
        pick(d, key, address, host)
    header = tuple(str(ws.Cells(1, c).Value) for c in range(1, cols + 1))
    frames = {k: v for k, v in vars(d).items() if k.endswith("_frame") and k not in ("main_frame", "orient_frame")}
    assert all(tuple(f.winfo_children()[0].cget("values")) == header for f in frames.values())
    assert chart_formula(pf, host, case, d).Formula == case.formula
    assert errors(host) == [("错误", text)]


def fresh_with(pf, host, cls, picks):
    d = getattr(pf, cls)()
    for key, address in picks.items():
        pick(d, key, address, host)
    return d


def ok(host, d):
    assert run(d, button(d, "确定").invoke)
    return host.app().ActiveCell.Formula


SHEET = [["Source", "Target", "Value", "Color"], ["A", "X", 10, "red"], ["B", "Y", 5, "blue"]]


@pytest.mark.parametrize("how, title, tail", [
    ("default", None, '"Color", "桑基图")'),
    ("typed", "Sheet2!A1", '"Color", Sheet2!A1)'),
    # a sheet the book does not have: the title as typed
    ("typed", "Hurry!A1", '"Color", "Hurry!A1")'),
    ("typed", "", '"Color", "")'),
    ("typed", '说"好"', '"Color", "说""好""")'),
    ("picked", "E1", '"Color", $E$1)'),
])
def test_title_goes_through_the_quoting_rule(pf, host, how, title, tail):
    app = host.app()
    first = app.ActiveSheet
    first.Range("A1:D3").Value = SHEET
    app.Sheets.Add(After=first).Name = "Sheet2"
    first.Activate()
    d = fresh_with(pf, host, "SankeyChartDialog", {"range": "A1:D3"})
    if how == "typed":
        d.variables["title"].set(title)
    elif how == "picked":
        pick(d, "title", title, host)
    assert ok(host, d) == '=vc_sankey($A$1:$D$3, "Source", "Target", "Value", ' + tail


@pytest.mark.parametrize("title", ["==D1", "=1+", "=", '=A1), HYPERLINK("http://x.test"'])
def test_title_that_is_a_broken_formula_is_refused(pf, host, title):
    # typed, then OK: the box names the row and says what to change; nothing is
    # written and the window stays open for the correction
    host.app().ActiveSheet.Range("A1:D3").Value = SHEET
    host.app().ActiveSheet.Range("F5").Select()
    d = fresh_with(pf, host, "SankeyChartDialog", {"range": "A1:D3"})
    d.variables["title"].set(title)
    steps = [button(d, "确定").invoke, lambda: seen.append((alive(d), d.formula)),
             lambda: d.variables["title"].set("=D1"), button(d, "确定").invoke]
    seen = []
    assert run(d, *steps)
    caption = "第六步：图表标题（可选）"
    assert errors(host) == [("错误", f"“{caption}”中的公式“{title}”不是完整的表达式，请改正公式，或去掉开头的“=”按文字写入")]
    assert seen == [(True, "")]
    assert host.app().ActiveCell.Formula == '=vc_sankey($A$1:$D$3, "Source", "Target", "Value", "Color", D1)'


def test_title_formula_the_runner_cannot_read_fails_the_insertion(pf, host):
    # a complete expression, but no plain argument: the stand-in refuses it as the
    # host runner would read it, and the dialog stays open with the insertion error
    host.app().ActiveSheet.Range("A1:D3").Value = SHEET
    host.app().ActiveSheet.Range("F5").Select()
    d = fresh_with(pf, host, "SankeyChartDialog", {"range": "A1:D3"})
    d.variables["title"].set('=D1:D3&"年"')  # a join takes single cells
    d.dialog.after(10, button(d, "确定").invoke)
    boxes, open_then = watch(d, lambda: (errors(host), alive(d)), lambda v: bool(v[0]))
    [(title, text)] = boxes
    assert title == "错误" and text == ('插入公式失败：电子表格程序不接受“第六步：图表标题（可选）”中填写的公式 =D1:D3&"年"'
                                       "（它的原话：We found a problem with this formula.）：请改正这个公式，"
                                       "或去掉开头的“=”按文字写入")
    assert open_then
    assert host.app().ActiveCell.Formula == ""


@pytest.mark.parametrize("cls, address, formula", [
    # optional columns outside a narrow range stay empty and are written as ""
    ("SankeyChartDialog", "A1:C3", '=vc_sankey($A$1:$C$3, "Source", "Target", "Value", "", "桑基图")'),
    ("Scatter3dChartDialog", "A1:C3", '=vc_Scatter3d($A$1:$C$3, "Source", "Target", "Value", "", "", "")'),
    # a picked path is written inside the quotes like a typed one
    ("TreemapChartDialog", "A1:D3", '=vc_Treemap($A$1:$D$3, "$A$1:$B$1", "Source")'),
    # a double quote in a column name is doubled inside its text
    ("PieChartDialog", "F1:G2", '=vc_Pie($F$1:$G$2, "名""称", "值")'),
])
def test_narrow_ranges_and_picked_paths(pf, host, cls, address, formula):
    host.app().ActiveSheet.Range("A1:D3").Value = SHEET
    host.app().ActiveSheet.Range("F1:G2").Value = [['名"称', "值"], ["甲", 1]]
    d = fresh_with(pf, host, cls, {"range": address})
    if cls == "TreemapChartDialog":
        pick(d, "path", "A1:B1", host)
    assert ok(host, d) == formula


RANKING = [
    ("RankChartDialog", [["组", "名", "值"], ["2020", "甲", 1]], {"range": "A1:C2"},
     '=vc_rank($A$1:$C$2, "组", "名", "值", {}, "排名图")'),
    ("RankWindChartDialog", [["指标", "2024", "2023"], ["甲", 1, 2]], {"range": "A1:C2", "group_by_range": "B1:C1"},
     '=vc_rank_wind($A$1:$C$2, $B$1:$C$1, "指标", {}, "排名图")'),
]


@pytest.mark.parametrize("cls, table, picks, template", RANKING, ids=["rank", "rank_wind"])
@pytest.mark.parametrize("limit, written", [("", "10"), ("10", "10"), ("5", "5"), (" 5 ", "5"), ("007", "7")])
def test_rank_limit_is_written_as_a_number(pf, host, cls, table, picks, template, limit, written):
    host.app().ActiveSheet.Range("A1:C2").Value = table
    d = fresh_with(pf, host, cls, picks)
    d.variables["limit"].set(limit)
    assert ok(host, d) == template.format(written)


@pytest.mark.parametrize("cls, table, picks, template", RANKING, ids=["rank", "rank_wind"])
@pytest.mark.parametrize("picked", [True, False])
@pytest.mark.parametrize("limit", ["十", "abc", "5.5", "   ", "-3", "0", "=A1+1", "B0", "XFE1", '1, HYPERLINK("http://x.test"), "'])
def test_rank_limit_that_is_no_whole_number_is_refused_with_a_message(pf, host, opened, cls, table, picks, template,
                                                                       limit, picked):
    # typed as a user types it, then OK: an error box names the row, nothing is written,
    # the window stays, and nothing reaches the console
    host.app().ActiveSheet.Range("A1:C2").Value = table
    d = opened(cls)
    if picked:
        for key, address in picks.items():
            pick(d, key, address, host)
    d.variables["limit"].set(limit)
    reported = []
    d.dialog.report_callback_exception = lambda *exc: reported.append(exc[0])
    before = host.app().ActiveCell.Formula
    button(d, "确定").invoke()
    assert errors(host) == [("错误", f'显示的最大排名数量必须是一个单元格或正整数（最大 1000），现在是 "{limit}"')]
    assert reported == [] and alive(d) and d.formula == "" and not hasattr(d, "progress_frame")
    assert host.app().ActiveCell.Formula == before


def test_rank_wind_needs_the_grouping_range(pf, host, opened):
    host.app().ActiveSheet.Range("A1:C2").Value = [["指标", "2024", "2023"], ["甲", 1, 2]]
    d = opened("RankWindChartDialog")
    pick(d, "range", "A1:C2", host)
    button(d, "确定").invoke()
    assert errors(host) == [("错误", "请完整填写所有必要信息：请填写“第二步：选择分组区域”")] and alive(d)
    pick(d, "group_by_range", "B1:C1", host)     # refills nothing
    assert d.variables["name_column"].get() == "指标"


def test_heatmap_orient_and_generated_samples(pf, host):
    ws = write_sample(pf, host, next(c for c in CASES if c.cls == "HeatmapChartDialog"))
    days = sheet_rows(ws)[1:]
    assert (days[0][0], days[59][0], days[-1][0]) == ("2024/01/01", "2024/02/29", "2025/06/04")
    assert {v for _, v in days} <= set(range(10, 31))
    ws = write_sample(pf, host, next(c for c in CASES if c.cls == "Bar3dChartDialog"))
    grid = sheet_rows(ws)[1:]
    assert [r[:2] for r in grid[:3]] == [[0, 0], [0, 1], [0, 2]] and grid[-1][:2] == [23, 23]
    assert {r[2] for r in grid} <= set(range(0, 13))
    host.app().ActiveSheet.Range("A1:B2").Value = [["日", "值"], ["2024/01/01", 1]]
    d = fresh_with(pf, host, "HeatmapChartDialog", {"range": "A1:B2"})
    assert d.orient_frame.winfo_children()[0].cget("values") == ("周", "月")
    d.variables["orient"].set("月")
    assert ok(host, d) == '=vc_calendar_heatmap($A$1:$B$2, "日", "值", "月", "热力图")'


def test_surface_sample_grid(pf, host):
    ws = write_sample(pf, host, next(c for c in CASES if c.cls == "Surface3dChartDialog"))
    grid = sheet_rows(ws)
    assert grid[0] == ["X", "Y", "Z"] and len(grid) == 3601
    data = grid[1:]
    for row, (x, y, z) in [(0, (-3, -3, 0.717504)), (1, (-2.9, -3, 0.915625)), (59, (2.9, -3, -0.915625)),
                           (60, (-3, -2.9, 0.947198)), (3599, (2.9, 2.9, -0.828072))]:
        assert data[row][:2] == [x, y] and math.isclose(data[row][2], z, abs_tol=5e-7)
    assert max(r[0] for r in data) == 2.9 and all(r[2] == 0 for r in data if r[0] == 0)
    by_point = {(r[0], r[1]): r[2] for r in data}
    assert all(by_point[(-x, y)] == -z for (x, y), z in by_point.items() if x != -3)


def test_a_second_sample_gets_a_sheet_of_its_own(pf, host):
    case = FIRST[0]
    first = write_sample(pf, host, case)
    first.Range("A2").Value = "改过"
    second = write_sample(pf, host, case)
    assert (first.Name, second.Name) == ("词云图示例数据", "词云图示例数据 (2)")
    assert first.Range("A2").Value == "改过" and second.Range("A2").Value == "Python"
    assert errors(host) == []


@pytest.fixture
def registry(monkeypatch):
    import pyecharts.datasets as ds

    def use(entries):
        monkeypatch.setattr(ds, "FILENAMES", entries)
    return use


@pytest.mark.parametrize("entries, names", [
    ({}, []),
    ({"湖北": ["maps/hubei", "js"], "world": ["maps/world", "js"], "china": ["maps/china", "js"],
      "echarts": ["echarts.min", "js"], "Maps": ["Maps/x", "js"], "河南": ["maps/henan", "js"]}, ["湖北", "河南"]),
])
@pytest.mark.parametrize("cls", ["MapBarChartDialog", "MapDialog", "GeoLineDialog"])
def test_map_name_list(pf, host, opened, registry, entries, names, cls):
    registry(entries)
    d = opened(cls)
    fixed = ["china", "china-cities", "world", "world_china_provinces", "广东"]
    assert d.get_all_map_names() == fixed + names
    assert type(d).get_all_map_names.__doc__ == "获取所有地图名称"
    listbox = [w for w in d.controls["map_type"].winfo_children()[1].winfo_children() if w.winfo_class() == "Listbox"][0]
    assert list(listbox.get(0, "end")) == fixed + names
    d.variables["map_type"].set("CHI")
    assert list(listbox.get(0, "end")) == ["china", "china-cities", "world_china_provinces"]
    assert d.variables["map_type"].get() == "CHI"


def test_a_registry_entry_that_is_no_path_fails_the_constructor_and_takes_the_window(pf, host, registry,
                                                                                     monkeypatch):
    registry({"bad": [5]})
    made = []
    center = pf.ChartDialogBase.center_window
    monkeypatch.setattr(pf.ChartDialogBase, "center_window", lambda self: (made.append(self), center(self)))
    with pytest.raises(AttributeError):
        pf.ChartDialogFactory.create_dialog("map")
    assert len(made) == 1 and not alive(made[0])


# the data range as Excel's range box is answered: the formula OK writes, or the box that
# refuses the pick (the range row keeps nothing, and OK names it as empty)
@pytest.mark.parametrize("answer, formula, said", [
    ("A1:C4", '=vc_Bar($A$1:$C$4, "类别", "值", "组")', None),
    ("A1:C4,E1", None, "选择的区域 $A$1:$C$4,$E$1 是不相连的 2 块区域（$A$1:$C$4、$E$1），这一项只能用一块相连的区域："
                       "请重新选择其中的一块（例如 $A$1:$C$4），或先把数据放到一块相连的区域里再选择"),
    ("没有的表!A1:C4", None, "选择失败: Excel 找不到所填的区域：引用里的工作表在工作簿中不存在，或引用的另一个工作簿没有打开。"
                          "请改填已有工作表上的区域（例如 Sheet1!A1:C4），或先打开那个工作簿再选择"),
], ids=["one area", "two areas", "missing sheet"])
def test_bar_data_picked_as_the_user_does(host, opened, answer, formula, said):
    host.app().ActiveSheet.Range("A1:C1").Value = [["类别", "值", "组"]]
    host.app().ActiveSheet.Range("E1").Value = "其他"
    d = opened("BarChartDialog")
    pick(d, "range", answer, host)
    assert [t for _, t in errors(host)] == ([] if said is None else [said])
    before = host.app().ActiveCell.Formula
    if formula:
        assert run(d, button(d, "确定").invoke) and host.app().ActiveCell.Formula == formula
    else:
        button(d, "确定").invoke()
        assert host.app().ActiveCell.Formula == before and errors(host)[-1][1].startswith("请完整填写所有必要信息")
