"""The runner's command line as a user types it, through the installed runner: its help
and its errors in Chinese (exit status 2), the commands it names for running it again
(they work when pasted into the same shell, where a stock system has no `python`), and a
command whose picker the user cancelled (said in one line; the formulas are evaluated
all the same)."""
import json
import os
import re
import shlex
import shutil
import subprocess

import openpyxl
import pytest

from hostrun import host_command, host_env

ENGLISH = re.compile(r"usage|error|argument|invalid|expected|unrecognized|ambiguous|Traceback|options:|"
                     r"show this help", re.I)
CHINESE = re.compile(r"[\u4e00-\u9fff]")


def _book(folder):
    wb = openpyxl.Workbook()
    wb.active["A1"] = '=vUpper("abc")'
    wb.save(folder / "book.xlsx")
    return "book.xlsx"


def _runner(folder, *args, env=None, typed=None, timeout=300):
    """`python -m vantorhost ARGS` started from `folder`, the interpreter named as `typed`
    (default: by its path, as VANTOR_HOST_PYTHON gives it), through the shell."""
    python = typed or host_command()[0]
    line = " ".join([shlex.quote(python), "-m", "vantorhost", *(shlex.quote(a) for a in args)])
    return _shell(folder, line, env, timeout)


def _shell(folder, line, env=None, timeout=300):
    run_env = host_env(env)
    run_env.setdefault("PATH", "/usr/bin:/bin")
    return subprocess.run(["bash", "-c", line], capture_output=True, text=True, env=run_env, cwd=str(folder),
                          timeout=timeout)


def _stock_path(env=None):
    """A shell's environment whose search path is the system's own (no environment's bin
    folder on it, so no `python`)."""
    return dict(os.environ if env is None else env, PATH="/usr/bin:/bin")


# what the user typed -> the start of the one line that says what to change
BAD = {
    "time-out that is no number": (("book.xlsx", "--timeout", "abc"),
                                   "选项 --timeout 要一个秒数，'abc' 不是数字：请写成例如 --timeout 60（0 表示一直等待）"),
    "negative time-out": (("book.xlsx", "--timeout", "-5"), "选项 --timeout 要一个不小于 0 的秒数，而不是 '-5'"),
    "jobs that is no whole number": (("book.xlsx", "--jobs", "2.5"), "选项 --jobs 要一个正整数，'2.5' 不是整数"),
    "no jobs": (("book.xlsx", "--jobs", "0"), "选项 --jobs 要一个正整数（至少 1），而不是 0"),
    "dialog without its key": (("book.xlsx", "--dialog"), "选项 --dialog 后面缺少它的值：请写成 --dialog 键"),
    "out without a name": (("book.xlsx", "--out"), "选项 --out 后面缺少它的值：请写成 --out 副本.xlsx"),
    "command without its name": (("book.xlsx", "--command"), "选项 --command 后面缺少它的值：请写成 --command 命令名"),
    "unknown option": (("book.xlsx", "--timout", "3"), "没有选项 --timout（是不是 --timeout？）：可用的选项见 "),
    "two workbooks": (("book.xlsx", "other.xlsx"), "多出了参数 other.xlsx（一次只计算一个工作簿"),
    "a switch given a value": (("--list=yes",), "选项 --list 不带值：请去掉它后面的 =yes"),
    "no workbook": ((), "请给出要计算的工作簿（.xlsx），例如 "),
    "an empty dialog key": (("book.xlsx", "--dialog", ""), "选项 --dialog 要一个对话框的键，不能是空的：请写成 --dialog 键"),
    "a blank dialog key": (("book.xlsx", "--dialog", " "), "选项 --dialog 要一个对话框的键，不能是空的："),
    "an empty command name": (("book.xlsx", "--command", "tree", "--command", ""),
                              "选项 --command 要一个命令名，不能是空的：请写成 --command 命令名"),
    "markdown with a workbook": (("book.xlsx", "--markdown"), "选项 --markdown 只与 --list 一起用（输出已发布的公式表）：请写成 "),
    "markdown alone": (("--markdown",), "选项 --markdown 只与 --list 一起用"),
}


@pytest.mark.parametrize("case", BAD)
def test_a_command_line_mistake_is_said_in_chinese(tmp_path, case):
    args, said = BAD[case]
    _book(tmp_path)
    proc = _runner(tmp_path, *args, env=_stock_path())
    assert proc.returncode == 2, proc.stdout + proc.stderr
    lines = proc.stderr.strip().splitlines()
    assert lines[0].startswith("用法：") and lines[-1].startswith("vantorhost：" + said), proc.stderr
    assert not ENGLISH.search(proc.stderr), proc.stderr
    assert proc.stdout == "" and not (tmp_path / "book.out.xlsx").exists()


def test_help_is_in_chinese_for_every_option(tmp_path):
    proc = _runner(tmp_path, "--help", env=_stock_path())
    assert proc.returncode == 0, proc.stderr
    text = proc.stdout
    assert text.startswith("用法：") and not ENGLISH.search(text), text
    options = re.findall(r"^  (?:-\w, )?(--[\w-]+)(?: \S+)?\s{2,}(\S.*)$", text, re.M)
    named = {name for name, _ in options}
    assert named == {"--help", "--list", "--markdown", "--out", "--entry", "--dialog", "--command", "--timeout",
                     "--jobs", "--strict", "--quiet"}, text
    assert all(CHINESE.search(help_text) for _, help_text in options), options
    assert "\n参数：\n" in text and "\n选项：\n" in text


# how the user typed the interpreter -> (the text typed in the folder of the workbook, the search path)
TYPED = {
    "by its path": (lambda python, folder: python, "/usr/bin:/bin"),
    "by a relative path": (lambda python, folder: os.path.relpath(python, folder), "/usr/bin:/bin"),
    # an activated environment: its bin folder on the search path, the name alone typed
    "by name, environment activated": (lambda python, folder: "python",
                                       lambda python: f"{os.path.dirname(python)}:/usr/bin:/bin"),
}


@pytest.mark.parametrize("how", TYPED)
def test_the_commands_a_hint_names_run_when_pasted(tmp_path, how):
    """The dialog-key hint names `--list` and the no-display hint this very command under
    xvfb-run, both with the interpreter as the user typed it: pasted into the same shell
    (no `python` on a stock search path) they run."""
    make, path = TYPED[how]
    python = host_command()[0]
    typed = make(python, str(tmp_path))
    env = dict(os.environ, PATH=path(python) if callable(path) else path)
    env.pop("DISPLAY", None)
    book = _book(tmp_path)

    proc = _runner(tmp_path, book, "--dialog", "nosuch", env=env, typed=typed)
    found = re.search(r"--dialog 的键由 (.+?) 列出", proc.stderr)
    assert proc.returncode == 2 and found, proc.stderr
    listing = found.group(1)
    assert listing == f"{shlex.quote(typed)} -m vantorhost --list", listing
    pasted = _shell(tmp_path, listing, env)
    assert pasted.returncode == 0 and "dialog   bar" in pasted.stdout, pasted.stderr[-2000:]

    proc = _runner(tmp_path, book, "--command", "tree", "--quiet", env=env, typed=typed)
    found = re.search(r"（(xvfb-run -a .+)）$", proc.stderr.strip())
    assert proc.returncode == 2 and found, proc.stderr
    again = found.group(1)
    assert shlex.split(again) == ["xvfb-run", "-a", typed, "-m", "vantorhost", book, "--command", "tree", "--quiet"]
    if shutil.which("xvfb-run") is None:
        pytest.skip("xvfb-run is not installed")
    pasted = _shell(tmp_path, again, dict(env, VANTOR_HOST_ANSWERS=json.dumps({"FileDialog": [None]})))
    assert pasted.returncode == 0, pasted.stdout[-2000:] + pasted.stderr[-2000:]
    assert "vantorhost：命令 tree 已取消" in pasted.stderr


# the command -> (what its picker is answered, the picker's title when it was cancelled, or None)
PICKED = {
    "tree cancelled": ("tree", {"FileDialog": [None]}, "选择文件夹"),
    "treedir cancelled": ("treedir", {"FileDialog": [[]]}, "选择文件夹"),
    "rename cancelled": ("rename", {"FileDialog": [None]}, "选择文件夹"),
    "mergeBooks cancelled": ("mergeBooks", {"GetOpenFilename": [False]}, "请选择文件"),
    "tree given a folder": ("tree", {"FileDialog": [["{folder}"]]}, None),
}


@pytest.mark.parametrize("quiet", [(), ("--quiet",)], ids=["loud", "quiet"])
@pytest.mark.parametrize("case", PICKED)
def test_a_cancelled_picker_is_said_and_the_workbook_still_evaluated(tmp_path, case, quiet):
    """The user cancels the command's folder or file picker (取消 or Escape, which the
    stand-in answers alike): one line says the command was cancelled, the formulas are
    evaluated all the same and the run exits 0 (a choice of the user's, no failed formula:
    --strict too)."""
    name, answers, title = PICKED[case]
    book = _book(tmp_path)
    answers = json.loads(json.dumps(answers).replace("{folder}", str(tmp_path)))
    env = dict(os.environ, VANTOR_HOST_ANSWERS=json.dumps(answers))
    proc = _runner(tmp_path, book, "--command", name, "--strict", *quiet, env=env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    said = [ln for ln in proc.stderr.splitlines() if "已取消" in ln]
    if title is None:
        assert said == [] and "目录详情" in openpyxl.load_workbook(tmp_path / "book.out.xlsx").sheetnames
    else:
        assert said == [f"vantorhost：命令 {name} 已取消（在“{title}”窗口中取消了选择），接着计算工作簿中的公式"], \
            proc.stderr
    assert proc.stdout.strip().splitlines()[-1].startswith("vantorhost：共 1 个公式：1 个已计算，"), proc.stdout
    assert openpyxl.load_workbook(tmp_path / "book.out.xlsx")["Sheet"]["A1"].value == "ABC"


def test_scripted_answers_that_are_no_json_object_are_refused(tmp_path):
    book = _book(tmp_path)
    for text in ('{"FileDialog": [', '["FileDialog"]'):
        proc = _runner(tmp_path, book, env=dict(os.environ, VANTOR_HOST_ANSWERS=text))
        assert proc.returncode == 2 and proc.stderr.startswith("vantorhost：环境变量 VANTOR_HOST_ANSWERS "), proc.stderr
        assert not (tmp_path / "book.out.xlsx").exists()


# scripted answers that no picker can take -> what the one line names
UNFIT_ANSWERS = {
    "a number for a folder picker": ({"FileDialog": [5]}, "FileDialog 的第 1 个回答 5 不合用"),
    "a number among paths": ({"GetOpenFilename": [["a.xlsx", 1]]}, "GetOpenFilename 的第 1 个回答 [\"a.xlsx\", 1] 不合用"),
    "a word for a button number": ({"FileDialog": [None], "MessageBox": [1, "yes"]}, "MessageBox 的第 2 个回答 \"yes\" 不合用"),
    "a word for yes or no": ({"askyesno": ["no"]}, "askyesno 的第 1 个回答 \"no\" 不合用"),
    "an unknown window": ({"Nope": [1]}, "\"Nope\" 不是可以回答的窗口：可以回答的是 FileDialog、"),
}


@pytest.mark.parametrize("case", UNFIT_ANSWERS)
def test_scripted_answers_no_picker_takes_are_refused_before_anything_runs(tmp_path, case):
    """Refused with exit 2 before the command runs (which would wait for its picker)."""
    answers, said = UNFIT_ANSWERS[case]
    book = _book(tmp_path)
    proc = _runner(tmp_path, book, "--command", "tree", env=dict(_stock_path(), VANTOR_HOST_ANSWERS=json.dumps(answers)),
                   timeout=120)
    assert proc.returncode == 2, proc.stdout + proc.stderr
    assert proc.stderr.strip().splitlines() == [proc.stderr.strip()], proc.stderr
    assert proc.stderr.startswith(f"vantorhost：环境变量 VANTOR_HOST_ANSWERS 中 {said}") or \
        proc.stderr.startswith(f"vantorhost：环境变量 VANTOR_HOST_ANSWERS 中的 {said}"), proc.stderr
    assert proc.stdout == "" and not (tmp_path / "book.out.xlsx").exists()
