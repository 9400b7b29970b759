"""The chart formulas through the entry script and the host runner."""
import os
import subprocess

import openpyxl
import pytest
from hostrun import host_command, host_env

import vantorui as ui


@pytest.mark.parametrize("text, fields", [
    ("大类,子类,子子类", ["大类", "子类", "子子类"]),
    (" 大类， 子类、子子类 ", ["大类", "子类", "子子类"]),
    ("大类;子类；", ["大类", "子类"]),
    ("大类", ["大类"]),
])
def test_path_fields(text, fields):
    assert ui.path_fields(text) == fields


def test_path_of_column_names_that_look_like_addresses(pc, captured, host):
    # headers such as Q1 and Q2 are names of the table, not cells of the active sheet
    import xloil
    xloil.Range("Q1").value = "别的内容"
    table = [["Q1", "Q2", "数值"], ["甲", "子", 1], ["乙", "丑", 2]]
    ui.PUBLISHED["vc_Treemap"](table, "Q1,Q2", "数值")
    ui.PUBLISHED["vc_Sunburst"](table, "Q2", "数值")
    assert [set(c[0].data[0].labels) >= {"甲", "乙"} for c in captured] == [True, False]
    assert set(captured[1][0].data[0].labels) == {"子", "丑"}
    # an address that names no column is still read as a picked range of header cells
    xloil.Range("A1:B1").value = [["Q2", "Q1"]]
    assert ui.path_fields("$A$1:$B$1", ["Q1", "Q2"]) == ["Q2", "Q1"]


def test_chart_options_leave_out_empty_columns():
    assert ui.chart_options(x="a", y="b", color="", size=None, hover_data=[]) == {"x": "a", "y": "b"}


def test_formulas_adapt_columns_to_options(pc, captured):
    table = [["x", "y", "c", "s", "h"], [1, 2, "甲", 3, "p"], [2, 3, "乙", 4, "q"]]
    ui.PUBLISHED["vc_Scatter"](table, "x", "y", "h", "", "c")
    ui.PUBLISHED["vc_Bar"](table, "x", "y", "")
    ui.PUBLISHED["vc_Line"](table, "x", "y", "c")
    figs = [c[0] for c in captured]
    assert [c[1] for c in captured] == [False, False, False]
    assert figs[0].data[0].hovertemplate.count("h=") == 1 and len(figs[0].data) == 2   # colour splits
    assert len(figs[1].data) == 1 and list(figs[1].data[0].y) == [2, 3]
    assert sorted(t.name for t in figs[2].data) == ["乙", "甲"]


def test_demo_style_workbook_through_the_runner(tmp_path):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "图表"
    rows = [["大类", "子类", "数值", "X", "Y"], ["电子", "手机", 30, 1, 2], ["电子", "电脑", 20, 2, 5],
            ["家居", "厨房", 8, 3, 4]]
    for r in rows:
        ws.append(r)
    ws["G1"], ws["H1"] = "label", "color"
    for i, (lab, col) in enumerate([("收入", "green"), ("成本", "red"), ("利润", "blue")], start=2):
        ws[f"G{i}"], ws[f"H{i}"] = lab, col
    for c, v in zip("JKLM", ["sourceRownum", "rownum", "value", "color"]):
        ws[f"{c}1"] = v
    for i, link in enumerate([(0, 1, 6, "pink"), (0, 2, 4, "lightblue")], start=2):
        for c, v in zip("JKLM", link):
            ws[f"{c}{i}"] = v
    formulas = {
        "B8": '=vc_Treemap($A$1:$C$4, "大类，子类", "数值")',
        "B9": '=vc_Sunburst($A$1:$C$4, "$A$1:$B$1", "数值")',
        "B10": '=vc_Bar($A$1:$E$4, "大类", "数值", "子类")',
        "B11": '=vc_Pie($A$1:$C$4, "子类", "数值")',
        "B12": '=vc_Line($A$1:$E$4, "X", "Y", "")',
        "B13": '=vc_Area($A$1:$E$4, "X", "Y", "大类", "")',
        "B14": '=vc_Scatter($A$1:$E$4, "X", "Y", "子类", "数值", "大类")',
        "B15": '=vc_Scatter3d($A$1:$E$4, "X", "Y", "数值", "", "", "")',
        "B16": '=vc_Line3d($A$1:$E$4, "X", "Y", "数值")',
        "B17": '=vc_Sankey_income($G$1:$H$4, $J$1:$M$3, "收入/成本")',
    }
    for cell, f in formulas.items():
        ws[cell] = f
    src = tmp_path / "charts.xlsx"
    wb.save(src)
    out = tmp_path / "out" / "charts.out.xlsx"
    out.parent.mkdir()
    env = host_env(dict(os.environ, APPDATA=str(tmp_path / "appdata")))
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):   # no real browser for plotly to pick
        env.pop(name, None)
    r = subprocess.run(host_command(str(src), "--out", str(out), "--strict"),
                       capture_output=True, text=True, env=env, cwd=str(tmp_path), timeout=300)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    values = openpyxl.load_workbook(out)["图表"]
    for cell in formulas:
        if cell != "B17":
            assert values[cell].value == "输出到浏览器", (cell, values[cell].value)
    page = values["B17"].value
    assert os.path.basename(page) == "收入_成本.html" and os.path.dirname(page) == str(out.parent)
    assert os.path.exists(page)
