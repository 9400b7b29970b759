"""What a run writes and says, run as a user runs it (in the folder of the workbook):
nothing outside the copy and its pages folder, dates in a date format, the note on
the settings folder only when a setting is read, one sentence for a broken file."""
import datetime as dt
import os
import subprocess
import sys
import zipfile

import openpyxl
import pytest

from hostrun import ROOT, add_income_nodes, run_host

MINE = "<html>the user's own page</html>"


def _sankey_book():
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "图表"
    add_income_nodes(wb)  # 节点!A1:B4 and 节点!D1:G3
    flows = wb.create_sheet("流向")
    for row in [["Source", "Target", "Value", "Color"], ["A", "B", 5, "red"], ["A", "C", 3, "blue"]]:
        flows.append(row)
    ws["B1"] = '=vc_sankey(流向!$A$1:$D$3, "Source", "Target", "Value", "", "桑基图")'  # writes chart.html
    ws["B2"] = '=vc_Sankey_income(节点!$A$1:$B$4, 节点!$D$1:$G$3, "收入")'
    ws["B3"] = '=vc_Sankey_income(节点!$A$1:$B$4, 节点!$D$1:$G$3, "再来一次")'
    days = [dt.datetime(2024, 3, 5), dt.datetime(2023, 12, 15), dt.datetime(2024, 1, 20)]
    for i, day in enumerate(days, 1):
        ws.cell(i, 8, day)
    ws["J1"] = "=vSort($H$1:$H$3, 1, TRUE)"
    return wb


@pytest.mark.parametrize("inside", [False, True])
def test_a_run_writes_only_the_copy_and_its_pages(tmp_path, inside):
    # the user's folder already holds a page of the name the chart function writes
    (tmp_path / "chart.html").write_text(MINE, encoding="utf-8")
    folder = tmp_path / "结果" if inside else tmp_path  # the copy in the user's folder, or in one of its own
    folder.mkdir(exist_ok=True)
    before = set(os.listdir(tmp_path))
    proc, out = run_host(_sankey_book(), folder)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert (tmp_path / "chart.html").read_text(encoding="utf-8") == MINE
    pages = sorted(os.listdir(folder / "out.pages"))
    # the pages of fixed name are kept under their cells' names
    assert pages == ["图表!B1.html", "图表!B2.html", "图表!B3.html"], pages
    assert "sankey" in (folder / "out.pages" / "图表!B1.html").read_text(encoding="utf-8")
    for name in pages:
        assert "<html" in (folder / "out.pages" / name).read_text(encoding="utf-8")
    # the pages the function names after their titles are written beside the workbook, the copy
    beside = {"收入.html", "再来一次.html"}
    for name in beside:
        assert f"：{folder / name}" in proc.stdout
    made = {"in.xlsx", "out.xlsx", "out.pages"} | beside
    if inside:
        assert set(os.listdir(tmp_path)) == before and set(os.listdir(folder)) == made
    else:
        assert set(os.listdir(tmp_path)) == before | made
    ws = openpyxl.load_workbook(out)["图表"]
    assert f"图表页面：{folder / 'out.pages' / '图表!B2.html'}" in ws["B2"].comment.text


# formulas that make the libraries keep something under the home folder -> what they keep,
# and the libraries' own progress notes, which the console never shows
HOME_WRITERS = {
    "forecast": ('=vProphet(A1:B31, "日期", "值", 3)', {".cache/matplotlib", ".config/matplotlib"},
                 ["cmdstanpy", "Chain [1]", "start processing", "done processing"]),
    "fuzzy lookup": ('=vFuzzyLookup("数据分析", D1:D3, 1, FALSE, FALSE, 0.1, "jieba")',
                     {".cache/vantorpy", ".config/matplotlib"},
                     ["Building prefix dict", "Dumping model", "Loading model", "Prefix dict has been built"]),
}


@pytest.mark.parametrize("case", HOME_WRITERS)
def test_what_a_run_keeps_under_the_home_folder_is_in_the_readme(tmp_path, case):
    """Outside the copy's folder a run writes only what the README names: the folders under
    a fresh home folder (no LOCALAPPDATA, no XDG or matplotlib variables) are each named
    there as ~/<folder>. The libraries say nothing of their own on the console (the
    segmenter builds its dictionary afresh there)."""
    formula, kept, notes = HOME_WRITERS[case]
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.append(["日期", "值", None, "数据分析报告"])
    for i in range(30):
        ws.append([dt.datetime(2024, 1, 1) + dt.timedelta(days=i), float(i % 7)])
    ws["D2"], ws["D3"] = "分析工具", "文本"
    ws["F1"] = formula
    home = tmp_path / "home"
    home.mkdir()
    env = {k: v for k, v in os.environ.items()
           if k not in ("LOCALAPPDATA", "MPLCONFIGDIR") and not k.startswith("XDG_")}
    env.update(HOME=str(home), APPDATA=str(tmp_path / "appdata"), PATH="/usr/bin:/bin")
    (tmp_path / "book").mkdir()
    proc, _ = run_host(wb, tmp_path / "book", env=env)
    assert proc.returncode == 0 and "得到错误值" in proc.stdout and "0 个得到错误值" in proc.stdout, \
        proc.stdout + proc.stderr
    shown = (proc.stdout + proc.stderr).splitlines()
    assert [ln for ln in shown if any(note in ln for note in notes)] == [], shown
    found = {os.path.relpath(os.path.join(folder, name), home) for folder, names, _ in os.walk(home)
             for name in names if os.path.dirname(os.path.relpath(os.path.join(folder, name), home))}
    assert found == kept, found
    readme = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
    assert all(f"`~/{place}" in readme for place in found), found


def test_sorted_dates_get_a_date_format_without_time(tmp_path):
    proc, out = run_host(_sankey_book(), tmp_path)
    ws = openpyxl.load_workbook(out)["图表"]
    column = [ws.cell(r, 10) for r in range(1, 4)]
    assert [c.value for c in column] == sorted(ws.cell(r, 8).value for r in range(1, 4))
    assert [c.number_format for c in column] == ["yyyy-mm-dd"] * 3


@pytest.mark.parametrize("formula, says", [
    ("=vUpper(A1)", False),  # no setting read: nothing to say about the folder
    ('=vt_LLM("你好", "", "", FALSE, 0.5)', True),  # reads the language-model account
])
def test_the_settings_folder_is_named_once_where_a_setting_is_read(tmp_path, formula, says):
    home = tmp_path / "home"
    (home / ".config" / "xlOil").mkdir(parents=True)
    (home / ".config" / "xlOil" / "config.json").write_text('{"llm": {"LLM_URL": "http://127.0.0.1:9"}}')
    env = dict(os.environ, HOME=str(home))
    env.pop("APPDATA", None)
    wb = openpyxl.Workbook()
    wb.active["A1"] = "text"
    wb.active["B1"] = formula
    wb.active["B2"] = formula
    proc, out = run_host(wb, tmp_path, env=env)
    notes = [ln for ln in proc.stderr.splitlines() if "APPDATA" in ln]
    assert len(notes) == (1 if says else 0), proc.stderr
    if says:
        assert str(home / ".config") in notes[0]


@pytest.mark.parametrize("content", [
    b"this is not a workbook",  # a text file named .xlsx
    b"PK\x05\x06" + b"\x00" * 18,  # an empty zip archive
])
def test_a_broken_workbook_is_refused_in_one_sentence(tmp_path, content):
    (tmp_path / "坏的.xlsx").write_bytes(content)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "standins"), ROOT]))
    proc = subprocess.run([sys.executable, "-m", "vantorhost", "坏的.xlsx", "--entry", os.path.join(ROOT, "vantorui.py")],
                          capture_output=True, text=True, env=env, cwd=str(tmp_path), timeout=120)
    assert proc.returncode == 2
    lines = [ln for ln in proc.stderr.splitlines() if "APPDATA" not in ln]
    assert lines == ["vantorhost：无法打开工作簿 坏的.xlsx：它已损坏或不是 Excel 工作簿（.xlsx），"
                     "请在电子表格程序中打开它并另存为 Excel 工作簿后再运行。"], proc.stderr
    assert not zipfile.is_zipfile(tmp_path / "坏的.out.xlsx") if (tmp_path / "坏的.out.xlsx").exists() else True
