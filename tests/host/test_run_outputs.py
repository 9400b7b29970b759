"""What a run gives back, through the installed runner (`python -m vantorhost`): dates only
where they came from date cells; a copy or pages folder that cannot be written, and a
damaged workbook, told in one Chinese line with exit status 2, no copy (not even a part of
one) and no working folder left behind; the reasons of calls that failed for something
other than their arguments (a closed port, a missing or refused model key)."""
import datetime as dt
import functools
import json
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

import openpyxl
import pytest

from hostrun import host_command, host_env, problems, run_host
from ports import closed_port

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
from llm_server import LLMServer, Reply  # noqa: E402

DAY = dt.datetime(2024, 1, 1)


def _days(n):
    return DAY + dt.timedelta(days=n)


# A ledger: dates 2024-01-01 … 10 in A; amounts in B, the one in B7 45300 (the serial of
# 2024-01-09). A sort table whose date column holds a typed number (20240215) and a number
# equal to another row's date serial (45323 is 2024-02-01).
LEDGER = {
    # cell -> (formula, the values the copy shows from that cell on, row by row)
    "D1": ('=vMaxIfs(B2:B11,A2:A11,">=45292")', [[45300]]),
    "D2": ("=vXLookup(A7,A2:A11,B2:B11)", [[45300]]),
    "D3": ("=vXLookup(45300,B2:B11,A2:A11)", [[_days(5)]]),
    "D4": ('=vMinIfs(A2:A11,B2:B11,">=105")', [[_days(5)]]),
    "D5": ('=vMaxIfs(A2:A11,B2:B11,">0")', [[_days(9)]]),
    "D6": ("=vXLookup(A3,A2:A11,A2:A11)", [[_days(1)]]),
    "J1": ("=vSort(G2:H5,2,TRUE)", [["c", dt.datetime(2024, 2, 1)], ["d", 45323], ["b", dt.datetime(2024, 3, 1)],
                                    ["a", 20240215]]),
    # the number equal to a date's serial is that date's duplicate: the date cell, first, is kept
    "M1": ("=vUnique(H2:H5)", [[dt.datetime(2024, 3, 1)], [20240215], [dt.datetime(2024, 2, 1)], [None]]),
}


def test_dates_come_back_only_from_date_cells(tmp_path):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.append(["日期", "金额"])
    for i in range(10):
        ws.append([_days(i), 45300 if i == 5 else 100 + i])
    for r, row in enumerate([["b", dt.datetime(2024, 3, 1)], ["a", 20240215], ["c", dt.datetime(2024, 2, 1)],
                             ["d", 45323]], start=2):
        ws.cell(r, 7, row[0])
        ws.cell(r, 8, row[1])
    for cell, (formula, _) in LEDGER.items():
        ws[cell] = formula
    proc, out = run_host(wb, tmp_path, "--strict")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    got = openpyxl.load_workbook(out).active
    seen, want = {}, {}
    for cell, (_, rows) in LEDGER.items():
        top = got[cell]
        seen[cell] = [[got.cell(top.row + i, top.column + j).value for j in range(len(row))]
                      for i, row in enumerate(rows)]
        want[cell] = rows
    assert seen == want
    # a number stays a number in the copy's format too, a date shows as a date
    assert got["D1"].number_format == "General" and got["D3"].number_format == "yyyy-mm-dd"


def _book(path, chart=True):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "图表"
    for row in [["类", "值"], ["甲", 3], ["乙", 5]]:
        ws.append(row)
    ws["D1"] = '=vc_Bar($A$1:$B$3, "类", "值")' if chart else "=vUpper(A2)"
    wb.save(path)
    return path


def _run(folder, source, *options, env=None, user=None, timeout=300):
    """A run with a temporary folder of its own: (process, what that folder holds after it)."""
    temp = folder / "temp"
    temp.mkdir(exist_ok=True)
    env = host_env(env)
    env["TMPDIR"] = str(temp)
    command = host_command(str(source), *options)
    if user is not None:
        command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", *command]
    proc = subprocess.run(command, capture_output=True, text=True, env=env, cwd=str(folder), timeout=timeout)
    return proc, sorted(os.listdir(temp))


def _refused(proc, left, *named):
    """Exit status 2, one Chinese line on the error output that names `named`, nothing else
    printed, and no working folder left."""
    lines = proc.stderr.strip().splitlines()
    assert proc.returncode == 2, proc.stdout + proc.stderr
    assert len(lines) == 1 and lines[0].startswith("vantorhost："), proc.stderr
    assert all(part in lines[0] for part in named), lines[0]
    assert "Traceback" not in proc.stdout + proc.stderr and "Permission denied" not in lines[0]
    assert left == [], left
    return lines[0]


# what stands in the way -> (the --out given, or None for the default; the text the line holds)
BLOCKED = {
    "pages folder's name taken by a file": (None, "book.out.pages，但那里已有一个同名的文件"),
    "copy's folder under a file": ("blocker/sub/book.out.xlsx", "blocker 是文件而不是文件夹"),
    "copy's folder is a file": ("blocker/book.out.xlsx", "blocker 已被一个同名的文件占用"),
    "copy's name taken by a folder": ("taken.xlsx", "的位置已是一个文件夹"),
}


@pytest.mark.parametrize("case", BLOCKED)
def test_a_copy_that_cannot_be_written_is_said_before_the_run(tmp_path, case):
    out, said = BLOCKED[case]
    source = _book(tmp_path / "book.xlsx")
    (tmp_path / "book.out.pages").touch() if out is None else None
    (tmp_path / "blocker").touch()
    (tmp_path / "taken.xlsx").mkdir()
    before = sorted(os.listdir(tmp_path))
    for quiet in ((), ("--quiet",)):
        proc, left = _run(tmp_path, source, *(("--out", out) if out else ()), *quiet)
        line = _refused(proc, left, said)
        assert str(tmp_path) in line and "工作簿" not in line.split("：")[1][:4]
        assert "请" in line and proc.stdout == ""
        assert sorted(n for n in os.listdir(tmp_path) if n != "temp") == before


_AS_NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


@functools.lru_cache(maxsize=None)
def _nobody_can_run():
    """Whether user nobody (the runs as another user) can start the runner with all it
    loads: root with setpriv, and a checkout in a folder that others may enter (one under
    /root, which only root may enter, keeps nobody out of the environment and the tree)."""
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        return False
    probe = subprocess.run([*_AS_NOBODY, host_command()[0], "-c", "import PIL, openpyxl, vantorhost.runner"],
                           capture_output=True, env=host_env(), cwd="/", timeout=120)
    return probe.returncode == 0


def _skip_unless_nobody_can_run():
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        pytest.skip("the runs as another user need root and setpriv")
    if not _nobody_can_run():
        pytest.skip(f"user nobody cannot enter the checkout {ROOT} or its Python environment "
                    "(a folder only its owner may enter, such as /root): these runs need a checkout others may read")


def _unprivileged():
    """The user id of a run that the folder's modes bind: this one, or nobody's when the
    tests run as root (root writes into any folder)."""
    if os.geteuid() != 0:
        return os.geteuid()
    _skip_unless_nobody_can_run()
    return 65534


@pytest.mark.parametrize("out", ["ro/book.out.xlsx", "ro/new/book.out.xlsx"])
def test_a_read_only_folder_is_named(out):
    user = _unprivileged()
    folder = tempfile.mkdtemp(prefix="vantor-readonly-")
    try:
        import pathlib
        root = pathlib.Path(folder)
        os.chmod(root, 0o755)
        source = _book(root / "book.xlsx")
        os.chmod(source, 0o644)
        (root / "ro").mkdir(mode=0o555)
        os.chmod(root / "ro", 0o555)
        (root / "temp").mkdir()
        os.chmod(root / "temp", 0o777)
        env = dict(os.environ, APPDATA=str(root / "temp"), HOME=str(root / "temp"))
        proc, left = _run(root, source, "--out", out, env=env, user=None if user == os.geteuid() else user)
        line = _refused(proc, left, str(root / os.path.dirname(out)), "没有权限", "请用 --out 另选")
        assert "无法打开工作簿" not in line
        assert os.listdir(root / "ro") == []
    finally:
        os.chmod(os.path.join(folder, "ro"), 0o755)
        shutil.rmtree(folder, ignore_errors=True)


def test_the_folder_run_alone_runs_as_nobody_too(tmp_path):
    """This folder run on its own, as root, as CI runs (`python -m pytest tests/host`
    without VANTOR_HOST_PYTHON): the run as nobody above uses the environment that the
    session makes for itself, and nobody must be able to enter it."""
    _skip_unless_nobody_can_run()
    env = {k: v for k, v in os.environ.items() if k != "VANTOR_HOST_PYTHON" and not k.startswith("PYTEST_")}
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                           "--basetemp", str(tmp_path / "run"),
                           f"{os.path.relpath(__file__, ROOT)}::test_a_read_only_folder_is_named"],
                          capture_output=True, text=True, env=env, cwd=ROOT, timeout=600)
    assert proc.returncode == 0 and "2 passed" in proc.stdout, proc.stdout[-3000:] + proc.stderr[-2000:]


# what keeps the workbook from this user -> (the mode of the workbook, of its folder; what the line says)
UNREADABLE = {
    "workbook of mode 600": (0o600, 0o755, "无法读取工作簿 in/book.xlsx：没有读取权限（它属于用户 root，权限为 600，"
                                           "当前用户 nobody 不能读取）：请让文件的主人或管理员给出读取权限"),
    "folder of mode 700": (0o644, 0o700, "无法读取工作簿 in/book.xlsx：没有进入文件夹 {root}/in 的权限（它属于用户 root，"
                                         "权限为 700，当前用户 nobody 不能进入）：请让该文件夹的主人或管理员给出权限"),
}


@pytest.mark.parametrize("case", UNREADABLE)
def test_a_workbook_this_user_may_not_read_is_said_so(case):
    """Another user's workbook that this one may not read is no damaged workbook: the line
    says it cannot be read and why (run as nobody: root reads every file)."""
    _skip_unless_nobody_can_run()
    mode, folder_mode, said = UNREADABLE[case]
    folder = tempfile.mkdtemp(prefix="vantor-unreadable-")
    try:
        import pathlib
        root = pathlib.Path(folder)
        os.chmod(root, 0o755)
        (root / "in").mkdir()
        source = _book(root / "in" / "book.xlsx")
        os.chmod(source, mode)
        os.chmod(root / "in", folder_mode)
        (root / "temp").mkdir()
        os.chmod(root / "temp", 0o777)
        env = dict(os.environ, APPDATA=str(root / "temp"), HOME=str(root / "temp"))
        proc, left = _run(root, "in/book.xlsx", "--out", "temp/book.out.xlsx", env=env, user=65534)
        line = _refused(proc, left, said.format(root=root))
        assert "已损坏" not in line and "找不到" not in line
        assert not os.path.exists(root / "temp" / "book.out.xlsx")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


# the display the run is given -> what the line says of it
DISPLAYS = {
    "none": (None, "没有打开的显示器（环境变量 DISPLAY 没有设置），无法显示窗口：请在桌面环境的终端中运行，"
                   "或在没有桌面的机器上{hint}"),
    "unreachable": (":4093", "无法连接到环境变量 DISPLAY 所指的显示器 :4093，无法显示窗口：请确认这个显示器开着、"
                             "DISPLAY 没有写错，或在没有桌面的机器上{hint}"),
}
XVFB = "用 xvfb-run 运行"
# (the settings need no window there: xvfb-run would show it where nobody sees it)
WRITE_SETTINGS = "直接编辑设置文件 <file>，写入设置（例如 {<example>}），公式计算时从中读取"
LLM_EXAMPLE = '"llm": {"LLM_URL": "https://api.example.com/v1", "LLM_KEY": "sk-…", "LLM_MODEL_NAME": "…"}'
MAIL_EXAMPLE = ('"mail": {"MAIL_SENDER": "someone@example.com", "MAIL_PASSWORD": "…", '
                '"MAIL_SMTP_SERVER": "smtp.example.com"}')
OPENS = {"dialog": ("--dialog", "bar", "对话框 bar 没有打开："),
         "settings": ("--command", "show_config_dialog", "命令 show_config_dialog 没有运行：",
                      WRITE_SETTINGS.replace("<example>", LLM_EXAMPLE + ", " + MAIL_EXAMPLE)),
         "model dialog": ("--dialog", "llm", "对话框 llm 没有打开：",
                          WRITE_SETTINGS.replace("<example>", LLM_EXAMPLE) + "；对话框 llm 只是把公式写进单元格，"
                          "公式也可以直接写在工作簿中"),
         # the workbook commands that ask for a folder or for files first
         "tree": ("--command", "tree", "命令 tree 没有运行："),
         "treedir": ("--command", "treedir", "命令 treedir 没有运行："),
         "rename": ("--command", "rename", "命令 rename 没有运行："),
         "mergeBooks": ("--command", "mergeBooks", "命令 mergeBooks 没有运行：")}


def _display_env(value):
    """This environment with DISPLAY set to `value` (None: not set), as a user's shell has
    it (no test's variables: a picker asks a person whenever a display is named)."""
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY" and not k.startswith("PYTEST_")}
    if value is not None:
        env["DISPLAY"] = value
    return env


@pytest.mark.parametrize("display", DISPLAYS)
@pytest.mark.parametrize("opens", OPENS)
@pytest.mark.parametrize("quiet", [True, False], ids=["quiet", "loud"])
def test_a_window_without_a_display_names_the_display(tmp_path, opens, display, quiet):
    """A dialog, the settings window or a command's folder or file picker in a run with no
    display to show it on: one line says so (no blame on the dialog's name or the command,
    nothing of the stand-in's words; for the settings window and the model's dialog, the
    settings file to write instead of a window under xvfb-run that nobody would see), exit
    status 2, and nothing is evaluated or saved."""
    option, name, lead, *hint = OPENS[opens]
    value, said = DISPLAYS[display]
    file = os.path.join(os.environ["APPDATA"], "xlOil", "config.json")
    said = said.format(hint=hint[0].replace("<file>", file) if hint else XVFB)
    source = _book(tmp_path / "book.xlsx", chart=False)
    proc, left = _run(tmp_path, source, option, name, *(("--quiet",) if quiet else ()), env=_display_env(value))
    assert proc.returncode == 2, proc.stdout + proc.stderr
    lines = [ln for ln in proc.stderr.splitlines() if ln.startswith("vantorhost：")]
    assert lines == [lines[0]] and lines[0].startswith("vantorhost：" + lead + said), proc.stderr
    assert "请检查" not in lines[0] and "内部错误" not in lines[0]
    for english in ("Traceback", "scripted", "nobody to ask", "FileDialog", "GetOpenFilename", "出错"):
        assert english not in proc.stdout + proc.stderr, proc.stdout + proc.stderr
    assert not (tmp_path / "book.out.xlsx").exists() and left == []


# what is asked of the runner that it has not -> (the options, what the one line says)
NOT_THERE = {
    "unknown dialog": (("--dialog", "nosuch"), "没有名为 nosuch 的对话框：--dialog 的键由 {python} -m vantorhost --list 列出"
                                               "（以 dialog 开头的行，例如 --dialog wordcloud）"),
    "dialog key near one": (("--dialog", "bars"), "没有名为 bars 的对话框（是不是 bar？）"),
    # a command name that is no ribbon callback's nor workbook command's
    "unknown command": (("--command", "nosuchcmd"), "没有名为 nosuchcmd 的命令：--command 的命令名由 {python} -m vantorhost "
                                                   "--list 列出（以 command 或 ribbon 开头的行，例如 --command "),
    "command name near one": (("--command", "tre"), "没有名为 tre 的命令（是不是 tree？）："),
    "command name in another case": (("--command", "MergeBooks"), "没有名为 MergeBooks 的命令（是不是 mergeBooks？）："),
    "chart launcher as a command": (("--command", "show_chart_dialog"),
                                    "show_chart_dialog 打开一个要给出键的对话框，不能用 --command 运行：请用 --dialog KEY "
                                    "打开它（例如 --dialog wordcloud；"),
    "tool launcher as a command": (("--command", "show_tool_dialog"),
                                   "show_tool_dialog 打开一个要给出键的对话框，不能用 --command 运行：请用 --dialog KEY "
                                   "打开它（例如 --dialog qrcode；"),
}


@pytest.mark.parametrize("display", [None, "xvfb"])
@pytest.mark.parametrize("case", NOT_THERE)
def test_a_dialog_that_is_not_there_is_said_before_any_window(request, tmp_path, case, display):
    """No such dialog key or command, or a dialog launcher run as a command: a mistake in
    the command line, said on the console in one line that names where the keys and names
    are listed, exit status 2 before anything runs, with or without a display (no window
    waits for a click; a box would hang the run)."""
    options, said = NOT_THERE[case]
    said = said.format(python=host_command()[0])
    value = request.getfixturevalue("xvfb") if display else None
    proc, left = _run(tmp_path, _book(tmp_path / "book.xlsx", chart=False), *options, env=_display_env(value),
                      timeout=120)
    assert proc.returncode == 2, proc.stdout + proc.stderr
    lines = [ln for ln in proc.stderr.splitlines() if ln.startswith("vantorhost：")]
    assert lines == ["vantorhost：" + lines[0][len("vantorhost："):]] and said in lines[0], proc.stderr
    assert "消息框" not in proc.stdout and "内部错误" not in proc.stderr and "Traceback" not in proc.stderr
    assert "运行命令" not in proc.stdout and "运行失败" not in proc.stderr  # nothing ran
    assert not (tmp_path / "book.out.xlsx").exists() and left == []


def test_list_offers_only_what_command_runs_and_every_dialog_key(tmp_path):
    proc = subprocess.run(host_command("--list"), capture_output=True, text=True, env=host_env(),
                          cwd=str(tmp_path), timeout=300)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    ribbon = {ln.split()[1] for ln in lines if ln.startswith("ribbon ")}
    dialogs = [ln.split()[1] for ln in lines if ln.startswith("dialog ")]
    assert {"show_config_dialog", "show_bar_dialog"} <= ribbon
    assert not {"show_chart_dialog", "show_tool_dialog"} & ribbon
    assert dialogs[0] == "wordcloud" and {"bar", "kchart", "qrcode", "quote_minute"} <= set(dialogs)


# what stands where a workbook should be read or written -> (how it is made, the options, the line's words)
def _fifo(path):
    os.mkfifo(path)


def _socket(path):
    import socket
    s = socket.socket(socket.AF_UNIX)
    here = os.getcwd()
    os.chdir(path.parent)  # bound by its short name: a socket's full path has a length limit
    try:
        s.bind(path.name)
    finally:
        os.chdir(here)
    return s


NOT_REGULAR = {
    "workbook is a named pipe": (_fifo, "p.xlsx", (), "p.xlsx 是命名管道，不是普通文件，不能作为工作簿打开"),
    "workbook is a socket": (_socket, "p.xlsx", (), "p.xlsx 是套接字，不是普通文件，不能作为工作簿打开"),
    "workbook is a device": (None, "/dev/null", (), "/dev/null 是字符设备，不是普通文件，不能作为工作簿打开"),
    "copy is a named pipe": (_fifo, "book.xlsx", ("--out", "p.xlsx"),
                             "p.xlsx 的位置已有一个命名管道，不是普通文件，运行器不会替换它：请用 --out 另选副本的文件名"),
}


@pytest.mark.parametrize("case", NOT_REGULAR)
def test_what_is_no_regular_file_is_never_opened_nor_replaced(tmp_path, case):
    """A pipe, a device or a socket in the workbook's or the copy's place: one line, exit
    status 2, at once (a pipe's reader would wait for ever), and the thing is left as it was."""
    make, source, options, said = NOT_REGULAR[case]
    _book(tmp_path / "book.xlsx")
    held = make(tmp_path / "p.xlsx") if make else None
    try:
        proc, left = _run(tmp_path, source, *options, timeout=60)
        _refused(proc, left, said)
        assert proc.stdout == ""
        if make is _fifo:
            import stat
            assert stat.S_ISFIFO(os.stat(tmp_path / "p.xlsx").st_mode)
        assert not (tmp_path / "book.out.xlsx").exists()
    finally:
        if held is not None:
            held.close()


def _without(source, target, part):
    with zipfile.ZipFile(source) as z, zipfile.ZipFile(target, "w") as o:
        for item in z.infolist():
            if item.filename != part:
                o.writestr(item, z.read(item))
    return target


@pytest.mark.parametrize("sheets", [1, 2])
def test_a_workbook_without_its_sheet_part_is_damaged(tmp_path, sheets):
    wb = openpyxl.Workbook()
    wb.active["A1"] = "=vUpper(\"a\")"
    if sheets == 2:
        wb.create_sheet("二")["A1"] = 2
    wb.save(tmp_path / "whole.xlsx")
    source = _without(tmp_path / "whole.xlsx", tmp_path / "book.xlsx", "xl/worksheets/sheet1.xml")
    (tmp_path / "out").mkdir()
    proc, left = _run(tmp_path, source, "--out", "out/book.out.xlsx")
    _refused(proc, left, "book.xlsx", "已损坏")
    assert os.listdir(tmp_path / "out") == []
    proc, left = _run(tmp_path, source, "--out", "new/book.out.xlsx")  # a folder it would make: not made
    _refused(proc, left, "book.xlsx", "已损坏")
    assert not os.path.exists(tmp_path / "new")


def test_a_copy_that_fails_to_save_leaves_no_part(tmp_path, monkeypatch):
    """The copy is written under a name of its own and put in place when whole: a write
    that fails half way leaves the older copy as it was and no partial file."""
    from vantorhost import xlsx
    target = tmp_path / "book.out.xlsx"
    target.write_bytes(b"older copy")
    xwb = openpyxl.Workbook()

    def fail(self):
        self._archive.writestr("xl/half.xml", "<half/>")
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(xlsx._NotesWriter, "save", fail)
    with pytest.raises(OSError):
        xlsx.save(xwb, str(target))
    assert os.listdir(tmp_path) == ["book.out.xlsx"] and target.read_bytes() == b"older copy"


def test_a_pipe_made_in_the_copys_place_is_never_replaced(tmp_path):
    """A pipe that took the copy's name after the run looked (while its formulas ran):
    the save is refused, the pipe stays and no partial file is left."""
    import stat
    from vantorhost import xlsx
    target = tmp_path / "book.out.xlsx"
    os.mkfifo(target)
    with pytest.raises(FileExistsError):
        xlsx.save(openpyxl.Workbook(), str(target))
    assert os.listdir(tmp_path) == ["book.out.xlsx"] and stat.S_ISFIFO(os.lstat(target).st_mode)




def _settings(folder, llm=None):
    appdata = folder / "appdata"
    (appdata / "xlOil").mkdir(parents=True)
    if llm is not None:
        (appdata / "xlOil" / "config.json").write_text(json.dumps({"llm": llm}), encoding="utf-8")
    # on a desktop (DISPLAY names a display, nothing is opened on it): the reasons name the settings window
    return dict(os.environ, APPDATA=str(appdata), DISPLAY=os.environ.get("DISPLAY") or ":4093")


def test_reasons_of_failures_that_are_not_the_arguments(tmp_path):
    port = closed_port()
    at = f"127.0.0.1:{port}"
    cases = {
        # cell -> (formula, a part of its reason)
        "A1": (f'=vt_Image("http://{at}/a.png", 1, 10, 10)',
               f"vt_Image：连接不上服务器 {at}（连接被拒绝，那里没有服务在监听）：请检查图片的网址和网络"),
        "A2": (f'=vt_Download("http://{at}/a.bin", "{tmp_path / "a.bin"}")',
               f"vt_Download：连接不上服务器 {at}（连接被拒绝，那里没有服务在监听）：请检查下载的网址和网络"),
        "A3": ('=vt_LLM("你好", , "", FALSE, )', "vt_LLM：没有设置大模型的密钥：请在设置窗口（墨澄应用配置）的“大语言模型”页填写“大模型密钥”"),
        "A4": ('=vt_LLM_translate("你好", "en", FALSE, )', "vt_LLM_translate：没有设置大模型的密钥"),
        "A5": ('=vMaxIfs(B1:B3, C1:C2, ">0")', "vMaxIfs 得到 #VALUE!：范围和所有条件范围必须是相同大小：参数 criteria_range1"),
        # the mail's failure, which the add-in logs (at level info): named by its cell, kept by --quiet
        "A6": ('=vt_Mail("主题", "正文", "a@x.org", )', "vt_Mail：邮件无法发送: 没有设置 SMTP 服务器：请在设置窗口"
                                                      "（墨澄应用配置）的“邮件配置”页填写“SMTP服务器”并保存"),
    }
    wb = openpyxl.Workbook()
    ws = wb.active
    for cell, (formula, _) in cases.items():
        ws[cell] = formula
    for r in range(1, 4):
        ws.cell(r, 2, r)
        ws.cell(r, 3, r)
    proc, _ = run_host(wb, tmp_path, "--timeout", "60", "--quiet", env=_settings(tmp_path))
    said = problems(proc)
    assert {c: said.get(c, "")[:len(part)] for c, (_, part) in cases.items()} == \
           {c: part for c, (_, part) in cases.items()}, proc.stderr
    for text in said.values():
        assert "无法处理给它的参数" not in text and "错误:" not in text and "Error" not in text, text


def test_reasons_of_a_model_service_refused_or_closed(tmp_path):
    llm = LLMServer(key="sk-right").start()
    llm.script("poor", Reply(402, "账户余额不足，请充值"))
    at = llm.base_url.split("//")[1].split("/")[0]
    try:
        # the add-in's own reasons, which name the cause, are the cells' reasons
        closed = closed_port()
        cases = {
            "A1": (llm.base_url, "sk-wrong", "m",
                   f"vt_LLM：大模型服务 {at} 不认这个密钥（服务的原话：Incorrect API key provided）：请在设置窗口"),
            "A2": (f"http://127.0.0.1:{closed}/v1", "sk-right", "m",
                   f"vt_LLM：连接不上大模型服务 127.0.0.1:{closed}（连接被拒绝，那里没有服务在监听）：请确认服务已经启动"),
            "A3": (llm.base_url, "sk-right", "poor",
                   f"vt_LLM：大模型服务 {at} 说这个账户的额度已用完（服务的原话：账户余额不足，请充值）：请到服务商处充值"),
        }
        for cell, (url, key, model, part) in cases.items():
            folder = tmp_path / cell
            folder.mkdir()
            wb = openpyxl.Workbook()
            wb.active["A1"] = '=vt_LLM("你好", , "", FALSE, )'
            env = _settings(folder, {"LLM_URL": url, "LLM_KEY": key, "LLM_MODEL_NAME": model})
            proc, _ = run_host(wb, folder, "--timeout", "60", env=env)
            assert problems(proc).get("A1", "").startswith(part), proc.stderr
    finally:
        llm.stop()


# a page or picture whose name in the pages folder a folder of the user's takes -> (formula in
# D1, the name taken, what is said); a plotly page is fetched from the chart's own server, an
# ECharts or candlestick page is written into the run's working folder under a name of its own
TAKEN_BY_A_FOLDER = {
    "chart page": ('=vc_Pie(A1:B4, "类别", "值")', "Sheet!D1.html", "无法把它打开的图表页面存为"),
    "ECharts page": ('=vc_funnel(A1:B4, "类别", "值")', "Sheet!D1.html", "无法把它打开的图表页面存为"),
    "candlestick page": ('=vc_candlestick(F1:J4, "日期", "开", "收", "低", "高")', "Sheet!D1.html",
                         "无法把它打开的图表页面存为"),
    "K-line page": ('=vc_Kchart(F1:J4, "日期", "开", "高", "低", "收", "开")', "Sheet!D1.html",
                    "无法把它打开的图表页面存为"),
    "picture": ('=vt_Qrcode("你好", 1, 100, 100)', "Sheet!D1.png", "无法把它得到的图片存为"),
}


@pytest.mark.parametrize("case", TAKEN_BY_A_FOLDER)
def test_a_page_whose_name_a_folder_takes_names_that_folder(tmp_path, case):
    """The cell's reason names the taken name (not the pages folder), says what stands there
    and what to do, and is the only line about it (the console names no page of it as
    opened or kept); the folder and what it holds are kept, and nothing else is kept."""
    formula, name, said = TAKEN_BY_A_FOLDER[case]
    wb = openpyxl.Workbook()
    ws = wb.active
    for row in [["类别", "值", None, None, None, "日期", "开", "收", "低", "高"],
                ["A", 30, None, None, None, "2024-01-02", 10, 11, 9, 12],
                ["B", 20, None, None, None, "2024-01-03", 11, 12, 10, 13],
                ["C", 50, None, None, None, "2024-01-04", 12, 11, 10, 13]]:
        ws.append(row)
    ws["D1"] = formula
    taken = tmp_path / "out.pages" / name
    taken.mkdir(parents=True)
    (taken / "mine.txt").write_text("the user's own", encoding="utf-8")
    proc, out = run_host(wb, tmp_path, env=dict(os.environ, PATH="/usr/bin:/bin"))
    function = formula[1:formula.index("(")]
    assert problems(proc) == {"D1": f"{function}：{said} {taken}（那里已有一个同名的文件夹）：请移走或改名这个文件夹后重新运行"}, \
        proc.stderr
    assert [ln for ln in proc.stderr.splitlines() if not ln.startswith("Sheet!")] == [], proc.stderr
    assert [ln for ln in proc.stdout.splitlines() if not ln.startswith("vantorhost：")] == [], proc.stdout
    assert openpyxl.load_workbook(out).active["D1"].value == "#VALUE!"
    assert os.listdir(taken) == ["mine.txt"] and sorted(os.listdir(tmp_path / "out.pages")) == [name]
