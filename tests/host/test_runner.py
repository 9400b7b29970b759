"""The host runner end to end: a workbook made here, a small entry script."""
import hashlib
import subprocess
import textwrap

import openpyxl
import pytest
from hostrun import host_command, host_env, problems


ENTRY = textwrap.dedent('''
    import asyncio
    import xloil as xlo

    @xlo.func
    def t_add(a, b):
        return a + b

    @xlo.func
    def t_table(n):
        return [["n", "square"]] + [[i, i * i] for i in range(int(n))]

    @xlo.func
    def t_column(text):
        return text.split(",")

    @xlo.func
    async def t_progress(n):
        for i in range(int(n)):
            yield f"第{i + 1}步"
            await asyncio.sleep(0)
        yield "完成"

    @xlo.func
    async def t_forever():
        i = 0
        while True:
            i += 1
            yield f"tick {i}"
            await asyncio.sleep(0.05)

    @xlo.func
    def t_where():
        return xlo.Caller().address(style="a1")

    @xlo.func
    def t_shape(rng):
        return "x".join(str(d) for d in rng.shape)

    @xlo.func
    def t_fail(x):
        raise ValueError("不支持的输入: " + str(x))

    @xlo.func
    def t_na():
        return xlo.CellError.NA

    @xlo.func
    def t_echo(*args):
        return " | ".join(repr(a) for a in args)

    @xlo.func
    def t_page(title):
        import os
        path = os.path.join(os.path.dirname(xlo.active_workbook().path), title + ".html")
        with open(path, "w") as f:
            f.write("<html></html>")
        return path
''')


def _run(tmp_path, cells, *extra, sheets=None, entry_text=ENTRY):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Main"
    for coord, value in cells.items():
        ws[coord] = value
    for name, content in (sheets or {}).items():
        other = wb.create_sheet(name)
        for coord, value in content.items():
            other[coord] = value
    src = tmp_path / "in.xlsx"
    wb.save(src)
    _run.source_hash = hashlib.sha256(src.read_bytes()).hexdigest()
    entry = tmp_path / "entry.py"
    entry.write_text(entry_text, encoding="utf-8")
    out = tmp_path / "out.xlsx"
    env = host_env()
    proc = subprocess.run([*host_command(), str(src), "--out", str(out), "--entry", str(entry), *extra],
                          capture_output=True, text=True, env=env, cwd=str(tmp_path), timeout=120)
    return proc, src, out


def _values(path, sheet="Main"):
    ws = openpyxl.load_workbook(path)[sheet]
    return {c.coordinate: c.value for row in ws.iter_rows() for c in row if c.value is not None}


def test_values_spills_progress_and_caller(tmp_path):
    proc, src, out = _run(tmp_path, {
        "A1": 2, "A2": 3,
        "B1": "=t_add(A1, A2)",
        "D1": "=t_table(3)",
        "G1": '=t_column("a,b,c")',
        "H1": "=t_progress(2)",
        "I1": "=t_where()",
        "J1": "=t_add(B1, 10)",  # depends on another formula
        "K1": "=t_add(Data!A1, 1)",
        "L1": "=t_shape($A$1:$A$2)",
        "M1": '=t_echo("say ""hi""", , TRUE, -1.5, Data!A1)',
        "N1": '=t_column("only")',  # a one-cell array shows its value
    }, sheets={"Data": {"A1": 40}})
    assert proc.returncode == 0, proc.stderr
    values = _values(out)
    assert values["B1"] == 5 and values["J1"] == 15 and values["K1"] == 41
    assert [values[c] for c in ("D1", "E1", "D2", "E2", "D4", "E4")] == ["n", "square", 0, 0, 2, 4]
    assert [values[c] for c in ("G1", "G2", "G3")] == ["a", "b", "c"]
    assert values["H1"] == "完成" and values["I1"] == "[out.xlsx]Main!I1" and values["L1"] == "2x1"
    assert values["M1"] == "'say \"hi\"' | None | True | -1.5 | 40.0"
    assert values["N1"] == "only"
    progress = [line for line in proc.stdout.splitlines() if "Main!H1 …" in line]
    assert [line.split("… ")[1] for line in progress] == ["第1步", "第2步", "完成"]
    comment = openpyxl.load_workbook(out)["Main"]["B1"].comment
    assert comment is not None and "=t_add(A1, A2)" in comment.text


# Sheet names holding brackets and quotes, quoted as the dialogs write them: the runner
# reads each formula, and the stand-in spreadsheet takes the same texts in a cell.
ODD_SHEETS = {"数据(旧": {"A1": 1, "B3": 2}, "a)b": {"A1": 20}, '报表"2024': {"A1": "x(", "B2": "'y"}}
ODD_FORMULAS = {
    "B1": "=t_add('数据(旧'!$A$1, 'a)b'!A1)",
    "B2": "=t_shape('数据(旧'!$A$1:$B$3)",
    "B3": """=t_echo('报表"2024'!A1&"(", '报表"2024'!$B$2)""",
}


def test_quoted_sheet_names_with_brackets_and_quotes(tmp_path):
    from vantorhost import formula
    assert {c: formula.unreadable(t) for c, t in ODD_FORMULAS.items()} == dict.fromkeys(ODD_FORMULAS)
    proc, _, out = _run(tmp_path, ODD_FORMULAS, "--strict", sheets=ODD_SHEETS)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    values = _values(out)
    assert [values[c] for c in ODD_FORMULAS] == [21, "3x2", "'x((' | \"'y\""]


def test_errors_name_the_cell_and_the_source_is_untouched(tmp_path):
    cells = {
        "A1": 1,
        "B1": '=t_fail("x")',
        "B2": "=nosuch(A1)",
        "B3": "=t_add(A1",
        "B4": "=t_add(A1, Z9999999)",
        "B5": "=t_add(A1, Missing!A1)",
        "B6": "=t_na()",
        "B7": "=SUM(A1:A1)",  # Excel's own function: left for the spreadsheet
        "C1": "=t_table(2)", "D2": "blocks the spill",
    }
    proc, src, out = _run(tmp_path, cells)
    before = _run.source_hash
    assert proc.returncode == 0
    err = proc.stderr
    assert "Main!B1: t_fail：不支持的输入: x" in err
    assert "Main!B2: 未知的函数 'nosuch'" in err
    assert "Main!B3: 公式 =t_add(A1 写法有误（缺少右括号 )）" in err
    assert "Main!B4: 公式 =t_add(A1, Z9999999) 写法有误（引用 Z9999999 无效：第 9999999 行超出了工作表" in err
    assert "Main!B5: 引用 Missing!A1 无效：工作簿里没有名为 'Missing' 的工作表" in err
    assert "Main!C1: 3 行 2 列的结果要溢出到 D2，但那里不是空的" in err
    assert "Main!B6: t_na 得到 #N/A：" in err
    values = _values(out)
    assert values["B1"] == "#VALUE!" and values["B2"] == "#NAME?" and values["B6"] == "#N/A"
    assert values["C1"] == "#SPILL!" and values["B7"] == "=SUM(A1:A1)"
    assert hashlib.sha256(src.read_bytes()).hexdigest() == before
    assert openpyxl.load_workbook(src)["Main"]["B1"].value == '=t_fail("x")'
    strict, _, _ = _run(tmp_path, cells, "--strict")
    assert strict.returncode == 1


def test_an_endless_formula_is_stopped_and_keeps_its_last_value(tmp_path):
    proc, src, out = _run(tmp_path, {"A1": "=t_forever()"}, "--timeout", "0.5")
    assert proc.returncode == 0, proc.stderr
    assert "Main!A1：运行 0.5 秒后停止" in proc.stdout
    assert _values(out)["A1"].startswith("tick ")


def test_chart_pages_are_reported_and_output_never_replaces_source(tmp_path):
    proc, src, out = _run(tmp_path, {"A1": '=t_page("销售")'})
    assert proc.returncode == 0, proc.stderr
    page = str(tmp_path / "销售.html")
    assert f"Main!A1 的图表页面：{page}" in proc.stdout
    env = host_env()
    same = subprocess.run([*host_command(), str(src), "--out", str(src), "--entry",
                           str(tmp_path / "entry.py")], capture_output=True, text=True, env=env, cwd=str(tmp_path),
                          timeout=60)
    assert same.returncode == 2 and "会覆盖原工作簿" in same.stderr


COMMAND_ENTRY = ENTRY + textwrap.dedent('''
RIBBON = {}

@xlo.func(command=True)
def t_cmd(ctrl):
    import win32ui
    xlo.active_worksheet().cell(0, 5).value = "ran " + ctrl.id
    xlo.app().StatusBar = "目录已创建"
    win32ui.MessageBox("完成了", "提示", 0)

def open_dialog(key):
    # a dialog ends by writing its formula into the active cell
    xlo.active_cell().Formula = "=t_add(C5, 41)"

def press(name):
    rec = xlo.registrations().get(name)
    if rec is None:
        raise KeyError(name)
    class Control:
        id = name
    return rec.fn(Control())
''')


@pytest.mark.parametrize("option, name, expect", [
    ("--command", "t_cmd", "ran"),
    ("--command", "no_such_command", "failed"),
    ("--dialog", "adder", "inserted"),
])
def test_commands_and_dialogs_run_against_the_workbook(tmp_path, option, name, expect):
    proc, src, out = _run(tmp_path, {"C5": 1}, option, name, entry_text=COMMAND_ENTRY)
    if expect == "ran":
        assert proc.returncode == 0, proc.stderr
        assert _values(out)["F1"] == "ran t_cmd"
        assert "消息框 [提示]：完成了" in proc.stdout and "状态栏：目录已创建" in proc.stdout
    elif expect == "inserted":
        assert proc.returncode == 0, proc.stderr
        assert _values(out)["A1"] == 42  # the inserted formula was evaluated in the active cell
    else:  # a name the entry script has not: a mistake in the command line, said before anything runs
        assert proc.returncode == 2 and "没有名为 no_such_command 的命令" in proc.stderr, proc.stderr


LINES = textwrap.dedent('''
    @xlo.func
    def t_lines(x):
        xlo.log.error("日志的第一行\\n日志的第二行")
        raise ValueError("原因的第一行\\n原因的第二行\\n\\n原因的第三行")

    @xlo.func(command=True)
    def t_note(ctrl):
        xlo.log.info("命令写的日志")
        xlo.log.error("命令的第一行\\r\\n命令的第二行")
''')


def test_every_line_of_a_reason_names_its_cell(tmp_path):
    """A reason or a log line of several lines (a server's reply, a library's error) is said
    line by line, each under its cell's name; a line of no cell (a command's) under "日志",
    in Chinese."""
    proc, src, out = _run(tmp_path, {"B1": "=t_lines(1)"}, "--command", "t_note", entry_text=COMMAND_ENTRY + LINES)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stderr.splitlines()
    for part in ("原因的", "日志的"):
        said = [line for line in lines if part in line]
        assert len(said) == (3 if part == "原因的" else 2) and all(line.startswith("Main!B1: ") for line in said), lines
    assert "Main!B1: （续）原因的第三行" in lines
    assert problems(proc)["B1"] == "t_lines：原因的第一行\n原因的第二行\n原因的第三行"
    assert openpyxl.load_workbook(out)["Main"]["B1"].comment.text.count("原因的") == 3
    assert "  日志：命令写的日志" in lines and "日志（错误）：命令的第一行" in lines, lines
    assert "日志（错误）：（续）命令的第二行" in lines and "[log" not in proc.stderr, lines


CHATTY = textwrap.dedent('''
    import logging, sys

    chatter = logging.getLogger("chatty_library")  # a library with a console handler of its own
    chatter.addHandler(logging.StreamHandler(sys.stderr))
    chatter.setLevel(logging.DEBUG)

    @xlo.func
    def t_chatty(x):
        chatter.debug("building the dictionary")
        chatter.info("model loaded")
        return x
''')


def test_quiet_prints_only_problems_and_the_summary(tmp_path):
    proc, src, out = _run(tmp_path, {"A1": '=t_page("销售")', "B1": '=t_fail("x")', "C1": "=t_progress(2)",
                                     "D1": "=t_chatty(1)"},
                          "--quiet", "--command", "t_cmd", entry_text=COMMAND_ENTRY + CHATTY)
    assert proc.returncode == 0, proc.stderr
    assert "dictionary" not in proc.stderr and "model loaded" not in proc.stderr
    # no published count, command, progress, status, message box or chart page lines
    assert proc.stdout.splitlines() == [f"vantorhost：共 4 个公式：3 个已计算，1 个得到错误值，0 个未计算；已保存到 {out}"], \
        proc.stdout
    assert "Main!B1: t_fail：不支持的输入: x" in proc.stderr
    assert _values(out)["C1"] == "完成"


def test_list_names_what_the_entry_script_publishes(tmp_path):
    entry = tmp_path / "entry.py"
    entry.write_text(ENTRY + "\nUNPUBLISHED = {'vt_Later': '模块 vantorpy.later 没有加载'}\n", encoding="utf-8")
    env = host_env()
    proc = subprocess.run([*host_command(), "--list", "--entry", str(entry)],
                          capture_output=True, text=True, env=env, cwd=str(tmp_path), timeout=60)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert "function t_add" in lines and "function async t_progress" in lines
    assert "not published vt_Later: 模块 vantorpy.later 没有加载" in lines


def test_formulas_wait_for_the_cells_they_read_however_long_the_chain(tmp_path):
    # each formula reads the one below it: 2,000 deep, and a circle of two
    cells = {f"A{i}": f"=t_add(A{i + 1}, 1)" for i in range(1, 2000)}
    cells.update({"A2000": "=t_add(B1, 1)", "B1": 0, "C1": "=t_add(C2, 1)", "C2": "=t_add(C1, 1)",
                  "D1": "=t_shape($A:$A)"})
    proc, src, out = _run(tmp_path, cells, "--quiet")
    assert proc.returncode == 0, proc.stderr[-2000:]
    values = _values(out)
    assert values["A1"] == 2000 and values["A1999"] == 2 and values["D1"] == "2000x1"
    assert "Main!C2: Main!C1 处有循环引用（经过 Main!C1, Main!C2）" in proc.stderr
    assert values["C2"] == "#REF!" and values["C1"] == "#REF!"
    comment = openpyxl.load_workbook(out)["Main"]["C1"].comment.text
    assert "t_add 没有运行：参数 a 的单元格 Main!C2 是错误值 #REF!，公式因此也得到 #REF!：请先改正 Main!C2" in comment


RANGE_ENTRY = textwrap.dedent('''
    import xloil as xlo

    SEEN, KEEP = {}, []

    @xlo.func
    def t_range_id(rng):
        """Which array the host handed for the range, and what it holds."""
        try:
            rng[0, 0] = "changed"  # a function cannot change what the next one reads
            writable = "writable"
        except ValueError:
            writable = "read-only"
        tag = SEEN.setdefault(id(rng), f"array{len(SEEN) + 1}")
        KEEP.append(rng)  # held: an id is never reused meanwhile
        return f"{tag} {writable} " + ",".join(str(v) for v in rng.ravel())

    @xlo.func
    def t_pair(a, b):
        return [[a, b]]
''')


def test_one_read_only_array_serves_every_formula_until_its_cells_change(tmp_path):
    """Formulas beside the range they read get the one read-only array of it; a spill
    that lands inside the range makes the next formula read it anew."""
    proc, src, out = _run(tmp_path, {
        "E1": "a", "E2": None, "E3": "c",
        "A1": "=t_range_id(E1:E3)",
        "A2": "=t_range_id(E1:E3)",  # after A1's own result was written beside the range
        "C3": '=t_pair("x", "b")',   # spills into C3:D3, beside the range
        "A4": "=t_range_id(E1:E3)",
        "D5": '=t_pair("y", "z")',   # D5:E5: below the range
        "A6": "=t_range_id($E$1:$E$3)",
    }, entry_text=RANGE_ENTRY)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    values = _values(out)
    assert values["A1"] == values["A2"] == values["A4"] == values["A6"] == "array1 read-only a,None,c", values
    assert (values["D3"], values["E5"]) == ("b", "z")


def test_a_spill_into_a_read_range_is_seen_by_the_formulas_that_read_it(tmp_path):
    proc, src, out = _run(tmp_path, {
        "E1": "a", "E3": "c",
        "A1": "=t_range_id(E1:E3)",
        "D2": '=t_pair("d2", "b")',  # spills into E2, inside the range read by A1
        "A3": "=t_range_id(E1:E3)",
    }, entry_text=RANGE_ENTRY)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    values = _values(out)
    # A1, computed before the spill landed, is computed again with the range read anew
    assert "Main!A1 = array1 read-only a,None,c" in proc.stdout and "  Main!A1 重新计算" in proc.stdout
    assert values["E2"] == "b" and values["A1"] == values["A3"] == "array2 read-only a,b,c", values


BLOCK_ENTRY = textwrap.dedent('''
    import asyncio
    import os
    import xloil as xlo

    @xlo.func
    async def t_one(text):
        await asyncio.sleep(0.3)
        return text.split(",")

    t_one.covers = (1, 1)  # said wrongly: its answer is a column

    @xlo.func
    def t_sent(value):
        with open(os.path.join(os.path.dirname(xlo.active_workbook().path), "sent.txt"), "a") as f:
            f.write(repr(value) + "\\n")
        return "已发送"

    t_sent.sends = True  # made once, from final values
''')


def test_an_answer_larger_than_its_function_said_is_refused(tmp_path):
    """A function said its answer fills its own cell, so a request reading the cell below
    it was sent without waiting for it; its answer of three rows is refused with a reason
    that names it, and the cells the request read keep the values it was sent with."""
    proc, src, out = _run(tmp_path, {"A1": '=t_one("a,b,c")', "B1": "=t_sent(A2)"}, entry_text=BLOCK_ENTRY)
    log = proc.stdout + proc.stderr
    values = openpyxl.load_workbook(out)["Main"]
    assert (values["A1"].value, values["A2"].value, values["B1"].value) == ("#SPILL!", None, "已发送"), log
    assert (tmp_path / "sent.txt").read_text() == "None\n", log
    assert "t_one 的结果有 3 行 1 列，超出了加载项为它声明的范围（至多它自己的 1 个单元格）" in log, log
