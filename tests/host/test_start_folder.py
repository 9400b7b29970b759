"""Where a run is started: from the root of a checkout (a source folder `vantorpy/`
without built modules beside `vantorui.py`) the installed add-in is run, and a run whose
entry script publishes nothing stops with one line instead of a workbook of #NAME?."""
import importlib.machinery
import os
import re
import shutil
import subprocess

import openpyxl
import pytest

from hostrun import ROOT, host_command, host_env
from vantorhost.run_entry import EntryMissing, keep_installed_package

EXTENSION = importlib.machinery.EXTENSION_SUFFIXES[0]


def _readme_formulas():
    readme = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
    table = readme[readme.index("<!-- formula table: begin -->"):readme.index("<!-- formula table: end -->")]
    return set(re.findall(r"^\| `([^`]+)` \|", table, re.M))


def _checkout_without_modules(folder):
    """The root of a fresh checkout: the sources of the package and its entry script."""
    os.makedirs(folder / "vantorpy")
    shutil.copy(os.path.join(ROOT, "vantorpy", "__init__.py"), folder / "vantorpy")
    shutil.copy(os.path.join(ROOT, "vantorui.py"), folder)
    shutil.copy(os.path.join(ROOT, "pyproject.toml"), folder)
    return folder


@pytest.fixture(params=["a checkout without built modules", "this checkout"])
def start(request, tmp_path):
    if request.param == "this checkout":
        return ROOT
    return str(_checkout_without_modules(tmp_path / "checkout"))


def test_a_run_from_a_checkout_root_uses_the_installed_add_in(start, tmp_path):
    listing = subprocess.run(host_command("--list"), capture_output=True, text=True, env=host_env(), cwd=start,
                             timeout=300)
    assert listing.returncode == 0, listing.stderr
    listed = {line.split()[-1] for line in listing.stdout.splitlines() if line.startswith("function ")}
    assert _readme_formulas() <= listed, sorted(_readme_formulas() - listed)
    assert not re.search(r"^not (published|loaded)", listing.stdout, re.M), listing.stdout
    if os.environ.get("CI"):
        # CI runs the README's commands as on a stock machine: the environment is made
        # from the distribution's own Python
        base = subprocess.run([host_command()[0], "-c", "import sys; print(sys.base_prefix)"],
                              capture_output=True, text=True, timeout=60).stdout.strip()
        assert base == "/usr", base

    wb = openpyxl.Workbook()
    wb.active["A1"] = '=vUpper("abc")'
    src, out = tmp_path / "book.xlsx", tmp_path / "book.out.xlsx"
    wb.save(src)
    proc = subprocess.run(host_command(str(src)), capture_output=True, text=True, env=host_env(), cwd=start,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert openpyxl.load_workbook(out).active["A1"].value == "ABC"


def _site(folder, built):
    """A folder holding a package `vantorpy`, with a built module or without."""
    pkg = folder / "vantorpy"
    pkg.mkdir(parents=True)
    (pkg / "__init__.py").write_text("")
    if built:
        (pkg / f"_convert{EXTENSION}").write_bytes(b"")
    return str(folder)


@pytest.mark.parametrize("here, installed, kept", [
    ("source", True, "the installed one"),     # the source folder is taken off the path
    ("built", True, "the one here"),          # an in-place build is the developer's to run
    ("none", True, "the one here"),           # no package here: nothing to hide
    ("source", False, "refused"),             # nothing installed: say what to do
])
def test_a_source_folder_never_hides_the_installed_package(tmp_path, here, installed, kept):
    start = tmp_path / "start"
    start.mkdir()
    if here != "none":
        _site(start, built=here == "built")
    path = ["", str(start), _site(tmp_path / "site", built=True) if installed else str(tmp_path / "empty")]
    before = list(path)
    cwd = os.getcwd()
    os.chdir(start)  # "" on the path is the current folder
    try:
        if kept == "refused":
            with pytest.raises(EntryMissing) as e:
                keep_installed_package(str(start), path)
            assert str(start) in str(e.value) and "bash scripts/run.sh" in str(e.value)
            assert path == before
            return
        taken = keep_installed_package(str(start), path)
    finally:
        os.chdir(cwd)
    if kept == "the installed one":
        assert taken and path == [before[2]]
    else:
        assert not taken and path == before


NOTHING = "import xloil as xlo\n"
ALL_SKIPPED = "SKIPPED = {'plotcells': 'ImportError: no module', 'textcells': 'ImportError: no module'}\n"
GIVEN = "或去掉 --entry 以使用随加载项安装的入口脚本"
HERE = "或把它移出当前文件夹（或改名），以使用随加载项安装的入口脚本"

# the entry script -> (what the one line says, the exit status)
ENTRIES = {
    "publishes nothing": (NOTHING, "没有发布任何工作表函数：请检查该脚本，{instead}", 1),
    "modules not loaded": (ALL_SKIPPED, "加载项的 2 个模块没有载入（vantorpy.plotcells：ImportError: no module）", 1),
    "raises on import": ("import os\nRATE = 1 / 0\n", "载入时第 2 行出错（ZeroDivisionError: division by zero），"
                         "无法载入：请改正这个脚本，{instead}", 2),
    "imports a missing module": ("import vantor_no_such_helper\n", "载入时第 1 行出错（ModuleNotFoundError: No module named "
                                 "'vantor_no_such_helper'），无法载入：请改正这个脚本，{instead}", 2),
    "syntax error": ("def publish(:\n    pass\n", "有语法错误（第 1 行：invalid syntax），无法载入：请改正这个脚本，{instead}", 2),
    "exits on import": ("import sys\nsys.exit(3)\n", "在载入时第 2 行退出了（退出码 3），没有发布任何工作表函数：请改正这个脚本，{instead}",
                        2),
}


@pytest.mark.parametrize("where", ["--entry", "current folder"])
@pytest.mark.parametrize("case", ENTRIES)
@pytest.mark.parametrize("listing", [False, True])
def test_an_entry_script_that_fails_or_publishes_nothing_says_so_in_one_line(tmp_path, case, where, listing):
    """A run (or --list) whose entry script publishes nothing, or fails to import: one line
    that names the file and the cause, advising to drop --entry only where it was given,
    no traceback, and no copy."""
    entry, says, status = ENTRIES[case]
    script = tmp_path / ("entry.py" if where == "--entry" else "vantorui.py")
    script.write_text(entry, encoding="utf-8")
    wb = openpyxl.Workbook()
    wb.active["A1"] = '=vUpper("abc")'
    wb.save(tmp_path / "book.xlsx")
    args = ["--list"] if listing else [str(tmp_path / "book.xlsx")]
    if where == "--entry":
        args += ["--entry", str(script)]
    proc = subprocess.run(host_command(*args), capture_output=True, text=True, cwd=str(tmp_path), timeout=120,
                          env=host_env(dict(os.environ, PATH="/usr/bin:/bin")))
    lines = [ln for ln in proc.stderr.splitlines() if not ln.startswith("vantorhost：没有设置环境变量 APPDATA")]
    said = says.format(instead=GIVEN if where == "--entry" else HERE)
    assert len(lines) == 1 and lines[0].startswith(f"vantorhost：入口脚本 {script} ") and said in lines[0], proc.stderr
    assert where == "--entry" or "--entry" not in lines[0], lines[0]
    assert proc.returncode == status and (listing or proc.stdout == ""), proc.stdout + proc.stderr
    assert not (tmp_path / "book.out.xlsx").exists()


def _in(folder, name, make):
    make(folder / name)
    return name


USE_AN_ENTRY = "--entry 要一个 Python 入口脚本（例如加载项自带的 vantorui.py），或去掉 --entry 使用已安装的脚本"

# what --entry names instead of a script -> (make it in the run's folder: its name as given,
# the start of the one line with the folder's path in {folder})
NOT_SCRIPTS = {
    "a CSV file": (lambda d: _in(d, "data.csv", lambda p: p.write_text("a,b\n1,2\n")),
                   f"--entry 给出的 data.csv 是CSV 文本文件，不是入口脚本：{USE_AN_ENTRY}"),
    "the workbook": (lambda d: "book.xlsx",
                     "--entry 给出的 book.xlsx 是 Excel 工作簿，不是入口脚本：要计算这个工作簿，把它直接写在命令行上"),
    "an archive": (lambda d: _in(d, "vantorui.zip", lambda p: p.write_bytes(b"PK\x03\x04\x00\x00")),
                   f"--entry 给出的 vantorui.zip 是压缩文件，不是入口脚本：{USE_AN_ENTRY}"),
    "a file of no known kind that is no text": (
        lambda d: _in(d, "entry", lambda p: p.write_bytes(b"\x7fELF\x02\x01\x01\x00")),
        f"--entry 给出的 entry 不是文本文件，不是 Python 入口脚本：{USE_AN_ENTRY}"),
    "a folder": (lambda d: _in(d, "scripts", os.mkdir),
                 f"--entry 给出的 {{folder}}{os.sep}scripts 是文件夹，不是入口脚本：{USE_AN_ENTRY}"),
    "a folder holding the script": (
        lambda d: _in(d, "mine", lambda p: (os.mkdir(p), shutil.copy(os.path.join(ROOT, "vantorui.py"), p))),
        f"--entry 给出的 {{folder}}{os.sep}mine 是文件夹，不是入口脚本：请写出其中的脚本（--entry "
        f"{{folder}}{os.sep}mine{os.sep}vantorui.py），或去掉 --entry 使用已安装的脚本"),
}


@pytest.mark.parametrize("listing", [False, True])
@pytest.mark.parametrize("case", NOT_SCRIPTS)
def test_an_entry_that_is_no_script_says_what_it_is_in_one_line(tmp_path, case, listing):
    """--entry naming a file of data, the workbook, a file that is no text or a folder: one
    line that says what it is and what to give instead, status 2, no traceback, nothing made."""
    make, says = NOT_SCRIPTS[case]
    wb = openpyxl.Workbook()
    wb.active["A1"] = '=vUpper("abc")'
    wb.save(tmp_path / "book.xlsx")
    args = ["--list"] if listing else ["book.xlsx", "--out", str(tmp_path / "made" / "out.xlsx")]
    proc = subprocess.run(host_command(*args, "--entry", make(tmp_path)), capture_output=True, text=True,
                          cwd=str(tmp_path), timeout=120, env=host_env(dict(os.environ, PATH="/usr/bin:/bin")))
    lines = [ln for ln in proc.stderr.splitlines() if not ln.startswith("vantorhost：没有设置环境变量 APPDATA")]
    assert len(lines) == 1 and lines[0].startswith("vantorhost：" + says.format(folder=tmp_path)), proc.stderr
    assert proc.returncode == 2 and proc.stdout == "", proc.stdout + proc.stderr
    assert not (tmp_path / "made").exists()


@pytest.mark.parametrize("name", ["myentry", "vantorui.py.bak"])
def test_a_copy_of_the_entry_script_under_another_name_is_loaded(tmp_path, name):
    """A copy of the entry script saved without ".py" is the script the user meant: the run
    publishes and evaluates with it, as with the original."""
    shutil.copy(os.path.join(ROOT, "vantorui.py"), tmp_path / name)
    wb = openpyxl.Workbook()
    wb.active["A1"] = '=vUpper("abc")'
    wb.save(tmp_path / "book.xlsx")
    proc = subprocess.run(host_command("book.xlsx", "--entry", name, "--quiet"), capture_output=True, text=True,
                          cwd=str(tmp_path), timeout=300, env=host_env(dict(os.environ, PATH="/usr/bin:/bin")))
    assert proc.returncode == 0 and proc.stderr == "", proc.stdout + proc.stderr
    assert openpyxl.load_workbook(tmp_path / "book.out.xlsx").active["A1"].value == "ABC"
