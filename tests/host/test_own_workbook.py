"""A user's own workbook through the real runner and the repository's entry script:
values, date formats, comments with formulas and error reasons, chart pages saved
beside the copy, the report and its count of problems."""
import datetime as dt
import os
import re
import subprocess
import zipfile

import openpyxl
import pytest

from browser import CHROMIUM, open_in_chromium, script_errors
from hostrun import add_income_nodes, give_saved_values, host_command, host_env

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DAYS = [dt.datetime(2024, 3, 5), dt.datetime(2023, 12, 15), dt.datetime(2024, 1, 20), dt.datetime(2024, 2, 1)]

# cell -> (formula, what the copy must show: a value, a check, or the start of the error reason)
FORMULAS = {
    "B2": ('=vUpper("abc")', "ABC"),
    "B3": ("=vSort(账本!$A$2:$A$5, 1, TRUE)", [dt.datetime(2023, 12, 15), dt.datetime(2024, 1, 20),
                                             dt.datetime(2024, 2, 1), dt.datetime(2024, 3, 5)]),
    "B8": ('=vToDate("2024-01-05")', dt.datetime(2024, 1, 5)),
    "B9": ("=vUpper(B2)", "ABC"),  # an argument that is another evaluated cell
    "B10": ('=vc_Bar(账本!$A$1:$C$3, "部门", "金额", "")', "chart"),
    "B11": ('=vc_Sankey_income(节点!$A$1:$B$4, 节点!$D$1:$G$3, "收入")', "chart"),
    # bad inputs: each error cell's comment gives the reason
    "D2": ('=vGroupBy(账本!$A$1:$C$5, "部门", "金额:sum")', "#VALUE!|列 '金额' 表头下第 2 行是空单元格"),
    "D3": ('=vGroupBy(账本!$A$1:$C$5, "部门", "金额")', "#VALUE!|汇总列写作 列名:方式"),
    "D4": ('=vPivot(账本!$A$1:$C$5, "部门", "", "金额", "Sum")', "#VALUE!|不支持的汇总方式 'Sum'（可用 sum"),
    "D5": ("=vFillKNN(账本!$C$2:$C$5, 账本!$C$2:$C$4, 3)", "#VALUE!|参数 arr1（账本!$C$2:$C$5）的参照列有 4 个单元格，参数 arr2（账本!$C$2:$C$4）的待填列有 3 个"),
    "D6": ('=vUpper("a", "b")', "#VALUE!|vUpper 需要 1 个参数（text），公式给了 2 个：请删去多余的参数"),
    "D7": ('=vMinIfs(账本!$C$2:$C$5, 账本!$B$2:$B$3, "研发")', "#VALUE!|vMinIfs 得到 #VALUE!：范围和所有条件范围必须是相同大小：参数 criteria_range1（账本!$B$2:$B$3）"),
    "D8": ("=vNoSuch(1)", "#NAME?|未知的函数 'vNoSuch'"),
    # the bars' heights: a number typed as text is drawn as its number, as in every chart that draws by amount
    "D9": ('=vc_Bar(账本!$A$1:$C$5, "部门", "金额", "")', "chart"),
}
NESTED = ("F2", '=IFERROR(vUpper("x"), "")', "X")  # left alone with its saved value
OWN = ("F3", "=SUM(账本!C2:C3)")  # the spreadsheet's own formula: left a formula


def _ledger(path):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "账本"
    ws.append(["日期", "部门", "金额"])
    for day, dept, amount in zip(DAYS, ["研发", "销售", "研发", "销售"], [10.5, None, "30", 4]):
        ws.append([day, dept, amount])  # a blank and a number typed as text
    add_income_nodes(wb)  # 节点!A1:B4 and 节点!D1:G3
    calc = wb.create_sheet("汇总")
    for coord, (formula, _) in FORMULAS.items():
        calc[coord] = formula
    calc[NESTED[0]] = NESTED[1]
    calc[OWN[0]] = OWN[1]
    wb.save(path)
    give_saved_values(path, 3, {NESTED[0]: NESTED[2]})


def _env():
    env = host_env()
    env.pop("APPDATA", None)
    return env


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    folder = tmp_path_factory.mktemp("own")
    src = folder / "账本.xlsx"
    _ledger(src)
    out = folder / "新文件夹" / "结果" / "账本.out.xlsx"  # --out names folders that do not exist yet
    env = _env()
    env["APPDATA"] = str(folder / "appdata")
    proc = subprocess.run(host_command(str(src), "--out", str(out)),
                          capture_output=True, text=True, env=env, cwd=str(folder), timeout=600)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc, out, openpyxl.load_workbook(out)["汇总"]


def test_values_dates_and_comments(run):
    proc, out, ws = run
    for coord, (formula, expect) in FORMULAS.items():
        cell = ws[coord]
        assert cell.comment is not None and f"公式：{formula}" in cell.comment.text, coord
        if isinstance(expect, list):  # a spill down the column, dates kept as dates
            got = [ws.cell(cell.row + i, cell.column) for i in range(len(expect))]
            assert [c.value for c in got] == expect
            assert all(c.is_date for c in got)
        elif isinstance(expect, dt.datetime):
            assert cell.value == expect and cell.is_date
        elif expect == "chart":
            page = re.search(r"图表页面：(.*\.html)", cell.comment.text).group(1)
            assert os.path.isfile(page) and os.path.dirname(page).startswith(str(out.parent)), page
        elif "|" in expect:
            error, reason = expect.split("|")
            assert cell.value == error, (coord, cell.value)
            assert "错误：" in cell.comment.text and reason in cell.comment.text, (coord, cell.comment.text)
        else:
            assert cell.value == expect, coord
    nested = ws[NESTED[0]]
    assert nested.value == NESTED[2] and NESTED[1] in nested.comment.text and "未计算" in nested.comment.text
    assert ws[OWN[0]].value == OWN[1] and ws[OWN[0]].comment is None


def test_report_counts_every_error_cell(run):
    proc, out, ws = run
    errors = [c for row in ws.iter_rows() for c in row
              if isinstance(c.value, str) and re.fullmatch(r"#[A-Z/0!?]+", c.value)]
    assert errors and all("错误：" in c.comment.text for c in errors)
    summary = proc.stdout.strip().splitlines()[-1]
    m = re.search(r"共 (\d+) 个公式：(\d+) 个已计算，(\d+) 个得到错误值，(?:(\d+) 个是电子表格程序自己的公式（留给它计算），)?"
                  r"(\d+) 个未计算（其中 (\d+) 个保留保存的值）(?:；溢出的单元格中另有 (\d+) 个错误值)?；已保存到 (.*)$", summary)
    assert m, summary
    found, evaluated, failed, own, alone, kept = (int(m.group(i) or 0) for i in range(1, 7))
    spilled = int(m.group(7) or 0)
    # every formula of the workbook is counted once, and every error cell of the copy is counted
    assert found == len(FORMULAS) + 2 and evaluated + failed + own + alone == found, summary
    assert failed + spilled == len(errors) and m.group(8) == str(out)
    assert (own, alone, kept) == (1, 1, 1)
    for c in errors:
        assert f"汇总!{c.coordinate}: " in proc.stderr
    assert "127.0.0.1" not in proc.stdout  # no dead local address is given as a chart's place


@pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed")
def test_saved_pages_draw_without_script_errors(run, tmp_path):
    proc, out, ws = run
    pages = re.findall(r"汇总!B1[01] 的图表页面：(.*\.html)", proc.stdout)
    assert len(pages) >= 2 and any(p.endswith("汇总!B10.html") for p in pages), proc.stdout
    for page in pages:
        dom, console = open_in_chromium(page, tmp_path)
        assert script_errors(console) == [], (page, console)
        assert "main-svg" in dom, page


@pytest.mark.parametrize("make, args, says", [
    (lambda d: (d / "数据.csv").write_text("a,b\n1,2\n"), ["数据.csv"], "数据.csv 是CSV 文本文件"),
    (lambda d: None, ["无此文件.xlsx"], "找不到工作簿"),
    (lambda d: _ledger(d / "a.xlsx"), ["a.xlsx", "--entry", "missing.py"], "找不到入口脚本"),
    (lambda d: _ledger(d / "a.xlsx"), ["a.xlsx", "--out", "a.csv"], "请给 --out 一个以 .xlsx 结尾的文件名"),
])
def test_refusals_take_one_line(tmp_path, make, args, says):
    make(tmp_path)
    proc = subprocess.run(host_command(*args), capture_output=True, text=True,
                          env=_env(), cwd=str(tmp_path), timeout=120)
    assert proc.returncode == 2
    lines = [ln for ln in proc.stderr.splitlines() if not ln.startswith("vantorhost：没有设置环境变量 APPDATA")]
    assert len(lines) == 1 and says in lines[0], proc.stderr


def test_list_publishes_as_a_run_does_and_the_readme_table_is_current(tmp_path):
    run_list = host_command("--list")   # the installed entry script's list
    plain = subprocess.run(run_list, capture_output=True, text=True, env=_env(), cwd=str(tmp_path), timeout=300)
    assert "function vc_Bar" in plain.stdout.splitlines(), plain.stdout + plain.stderr
    table = subprocess.run(run_list + ["--markdown"], capture_output=True, text=True, env=_env(), cwd=str(tmp_path),
                           timeout=300).stdout
    readme = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
    begin, end = "<!-- formula table: begin -->\n", "<!-- formula table: end -->"
    assert readme[readme.index(begin) + len(begin):readme.index(end)] == table, (
        "README.md's formula table is out of date: run `.venv/bin/python scripts/formula-table.py` "
        "(it writes the output of `python -m vantorhost --list --markdown` into the README)")


def test_readme_names_every_dialog_and_the_settings_command(tmp_path):
    """The README's list of what `--dialog` opens is the installed dialog tables, charts
    and tools each in their order, and the settings command it names is a ribbon callback."""
    code = ("from vantorpy import plotforms, toolforms\n"
            "print(' '.join(plotforms.ChartDialogFactory.dialog_map))\n"
            "print(' '.join(toolforms.ToolDialogFactory.dialog_map))\n")
    proc = subprocess.run([host_command()[0], "-c", code], capture_output=True, text=True, env=_env(),
                          cwd=str(tmp_path), timeout=300)
    assert proc.returncode == 0, proc.stderr
    charts, tools = (line.split() for line in proc.stdout.splitlines()[-2:])
    readme = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
    part = " ".join(readme[readme.index("- **Dialogs**:"):readme.index("- **Which add-in runs**")].split())
    said_charts = re.findall(r"`([a-z0-9_]+)`", part[part.index("Chart dialogs:"):part.index("Tool dialogs:")])
    said_tools = re.findall(r"`([a-z0-9_]+)`", part[part.index("Tool dialogs:"):part.index("`--list`")])
    assert (said_charts, said_tools) == (charts, tools)
    listing = subprocess.run(host_command("--list"), capture_output=True, text=True, env=_env(), cwd=str(tmp_path),
                             timeout=300)
    assert "ribbon   show_config_dialog" in listing.stdout.splitlines(), listing.stdout + listing.stderr
    assert "--command show_config_dialog" in readme


def test_the_copy_keeps_every_cell_the_workbook_held(tmp_path):
    """The copy is written row by row from the runner's cells: plain cells, styled
    ones, a text that reads like an error value, a link and a comment on plain cells,
    a merged block, a row that has only a height, and the sheet's extent all come
    back as the workbook held them, the formula's answer beside them."""
    from openpyxl.comments import Comment
    from openpyxl.styles import Font
    src, out = tmp_path / "保留.xlsx", tmp_path / "保留.out.xlsx"
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "数据"
    ws.append(["名称", "数量", "真假", "文本", "自带公式", "加载项公式"])
    ws.append(["a", 1.5, True, "#N/A", "=1+1", "=vUpper(A2)"])
    ws["A1"].font = Font(bold=True)
    ws["A3"] = "链接"
    ws["A3"].hyperlink = "https://example.com/x"
    ws["B3"] = 7
    ws["B3"].comment = Comment("我的批注", "me")
    ws["C3"] = "合并"
    ws.merge_cells("C3:D4")
    ws.row_dimensions[5].height = 30  # a row with nothing but its height, between filled rows
    ws["A6"] = dt.datetime(2024, 3, 5)
    ws["G9"] = 42  # the sheet's far corner
    ws.row_dimensions[12].height = 18  # and one after the last filled row
    wb.save(src)
    proc = subprocess.run(host_command(str(src), "--out", str(out)), capture_output=True, text=True,
                          env=_env(), cwd=str(tmp_path), timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    before, after = openpyxl.load_workbook(src)["数据"], openpyxl.load_workbook(out)["数据"]

    def cells(sheet):
        return {c.coordinate: (c.value, c.data_type) for row in sheet.iter_rows() for c in row
                if c.value is not None}

    want = cells(before)
    want["F2"] = ("A", "s")
    assert cells(after) == want
    assert after.calculate_dimension() == before.calculate_dimension() == "A1:G9"
    assert after["A1"].font.b and after["A6"].is_date
    assert after["A3"].hyperlink.target == "https://example.com/x"
    assert after["B3"].comment.text == "我的批注"
    assert [str(r) for r in after.merged_cells.ranges] == ["C3:D4"]
    assert (after.row_dimensions[5].height, after.row_dimensions[12].height) == (30, 18)
    with zipfile.ZipFile(out) as z:  # the rows are written in order, the height-only ones among them
        xml = z.read("xl/worksheets/sheet1.xml").decode()
    rows = [int(n) for n in re.findall(r'<row r="(\d+)"', xml)]
    assert rows == sorted(rows) and {5, 12} <= set(rows)
    assert '<dimension ref="A1:G9"' in xml
