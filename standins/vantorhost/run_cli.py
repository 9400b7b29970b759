"""The runner's command line: its options and their Chinese help and errors, and the one
place that says how to start the runner again (the hints that name a command to run)."""
from __future__ import annotations

import argparse
import difflib
import math
import os
import re
import shlex
import shutil
import sys

from .run_report import say


def _typed_interpreter():
    """The Python that runs this process, as the user typed it when that names this very
    program from the same folder (`.venv/bin/python`, or `python` found on the search
    path), else its absolute path: pasted into the same shell, it starts this Python."""
    exe = sys.executable
    typed = (getattr(sys, "orig_argv", None) or [""])[0]
    if typed:
        found = typed if os.sep in typed else shutil.which(typed)
        if found and exe and os.path.normpath(os.path.abspath(found)) == os.path.normpath(exe):
            return typed
    return exe or "python3"


def started_as():
    """The command that starts the runner, as it was started this time: the interpreter
    with `-m vantorhost`, or the `vantorhost` program itself when that was run."""
    orig = getattr(sys, "orig_argv", None) or []
    script = sys.argv[0] if sys.argv else ""
    if "-m" not in orig[1:2] and os.path.basename(script) == "vantorhost" and os.path.isfile(script):
        return shlex.quote(script)
    return f"{shlex.quote(_typed_interpreter())} -m vantorhost"


def again(*args):
    """The command line that starts the runner with `args`, to paste into the shell it was
    started from."""
    return " ".join([started_as(), *(shlex.quote(str(a)) for a in args)])


# ---------------------------------------------------------------------------
# the options, worded in Chinese

DESCRIPTION = ("打开一个 .xlsx 工作簿，载入加载项，计算每个调用已发布函数的公式，把值写入副本并保存"
               "（原工作簿不变）；也可以先运行一个功能区命令或打开一个对话框。")


def seconds(text):
    """--timeout: a number of seconds, 0 or more (0: no limit)."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"要一个秒数，'{text}' 不是数字：请写成例如 --timeout 60（0 表示一直等待）") from None
    if math.isnan(value) or math.isinf(value) or value < 0:
        raise argparse.ArgumentTypeError(f"要一个不小于 0 的秒数，而不是 '{text}'：请写成例如 --timeout 60"
                                         "（0 表示一直等待）")
    return value


def count(text):
    """--jobs: a whole number, 1 or more."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"要一个正整数，'{text}' 不是整数：请写成例如 --jobs 10") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"要一个正整数（至少 1），而不是 {value}：请写成例如 --jobs 10")
    return value


def named(what, option, metavar):
    """--dialog, --command: a name that is not empty."""
    def name(text):
        if not text.strip():
            raise argparse.ArgumentTypeError(f"要一个{what}，不能是空的：请写成 {option} {metavar}"
                                             f"（{what}由 {again('--list')} 列出）")
        return text
    name.__name__ = option.lstrip("-")
    return name


class _Formatter(argparse.HelpFormatter):
    def add_usage(self, usage, actions, groups, prefix=None):
        super().add_usage(usage, actions, groups, "用法：" if prefix is None else prefix)


class Options(argparse.ArgumentParser):
    """argparse with its help, usage line and errors in Chinese. An error prints the usage
    line and one line that says what to change, and exits with status 2."""

    def __init__(self, **kw):
        kw.setdefault("prog", started_as())
        super().__init__(add_help=False, formatter_class=_Formatter, **kw)
        self._positionals.title = "参数"
        self._optionals.title = "选项"
        self.add_argument("-h", "--help", action="help", default=argparse.SUPPRESS, help="显示这段说明后退出")

    def format_help(self):
        text = super().format_help()  # the section headings in Chinese punctuation
        return text.replace(f"\n{self._positionals.title}:\n", f"\n{self._positionals.title}：\n").replace(
            f"\n{self._optionals.title}:\n", f"\n{self._optionals.title}：\n")

    def error(self, message):
        self.print_usage(sys.stderr)
        say(f"vantorhost：{self.worded(message)}", file=sys.stderr)
        self.exit(2)

    def _action(self, option):
        for action in self._actions:
            if option in action.option_strings:
                return action
        return None

    def _options(self):
        return [o for a in self._actions for o in a.option_strings if o.startswith("--")]

    def worded(self, message):
        """argparse's English error `message` in Chinese (a message of our own passes as it is)."""
        m = re.fullmatch(r"argument ([^:]+): (.*)", message, re.S)
        if m:
            names, what = m.groups()
            option = names.split("/")[-1]
            action = self._action(option)
            value = (action.metavar or action.dest.upper()) if action is not None else "值"
            if re.fullmatch(r"expected (one|at least one|at most one|\d+) arguments?", what):
                return f"选项 {option} 后面缺少它的值：请写成 {option} {value}"
            m2 = re.fullmatch(r"ignored explicit argument '(.*)'", what, re.S)
            if m2:
                return f"选项 {option} 不带值：请去掉它后面的 ={m2.group(1)}"
            m2 = re.fullmatch(r"invalid \w+ value: '(.*)'", what, re.S)
            if m2:
                return f"选项 {option} 的值 '{m2.group(1)}' 无效：请写成 {option} {value}"
            return f"选项 {option} {what}" if what.startswith("要") else f"选项 {option} 有误（{what}）"
        m = re.fullmatch(r"unrecognized arguments: (.*)", message, re.S)
        if m:
            return self._unknown(m.group(1).split(" "))
        m = re.fullmatch(r"ambiguous option: (\S+?)(?:=\S*)? could match (.*)", message, re.S)
        if m:
            return f"选项 {m.group(1)} 不完整，可以是 {m.group(2).replace(', ', '、')}：请写出完整的选项名"
        if re.search(r"[\u4e00-\u9fff]", message):
            return message
        return f"命令行有误（{message}）：可用的选项见 {again('--help')}"

    def _unknown(self, words):
        options = [w for w in words if w.startswith("-")]
        extra = [w for w in words if not w.startswith("-")]
        parts = []
        for word in options:  # the words after an unknown option are most likely its value
            near = difflib.get_close_matches(word.split("=")[0], self._options(), n=1)
            parts.append(f"没有选项 {word}" + (f"（是不是 {near[0]}？）" if near else ""))
        if extra and not options:
            parts.append(f"多出了参数 {' '.join(extra)}（一次只计算一个工作簿，选项的值写在选项后面）")
        return "；".join(parts) + f"：可用的选项见 {again('--help')}"


def options(default_jobs):
    """The runner's option reader."""
    p = Options(description=DESCRIPTION,
                epilog=f"例如：{again('book.xlsx', '--out', 'result/book.out.xlsx', '--strict')}")
    p.add_argument("workbook", nargs="?", metavar="工作簿.xlsx", help="要计算的工作簿（.xlsx）")
    p.add_argument("--list", action="store_true",
                   help="列出入口脚本发布的函数、命令、功能区按钮和对话框的键，以及没有发布的函数")
    p.add_argument("--markdown", action="store_true",
                   help="与 --list 一起用：把已发布的公式表（名称、参数、结果）按 README 的格式输出为 Markdown")
    p.add_argument("--out", metavar="副本.xlsx",
                   help="计算后的副本保存到哪里（默认为工作簿旁的 工作簿.out.xlsx）；图表页面和图片存入副本旁的文件夹 副本.pages")
    p.add_argument("--entry", metavar="入口脚本.py",
                   help="使用的入口脚本（默认为当前文件夹中的 vantorui.py，没有时用随加载项安装的）")
    p.add_argument("--dialog", metavar="键", type=named("对话框的键", "--dialog", "键"),
                   help="先打开这个键的图表或工具对话框（键由 --list 列出）")
    p.add_argument("--command", metavar="命令名", action="append", default=[],
                   type=named("命令名", "--command", "命令名"),
                   help="先运行这个功能区命令或工作簿命令（可以写多次；命令名由 --list 列出）")
    p.add_argument("--timeout", type=seconds, default=120.0, metavar="秒数",
                   help="异步公式运行这么多秒后停止，单元格保留它最后的值；停止时还没有得到结果的公式算作运行失败"
                        "（默认 120；0 表示一直等待）")
    p.add_argument("--jobs", type=count, default=default_jobs, metavar="个数",
                   help=f"同时运行的异步公式（下载、大模型回答、网页抓取……）最多这么多个（默认 {default_jobs}）；"
                        "行情单元格共用一个连接，不占这个名额")
    p.add_argument("--strict", action="store_true",
                   help="有公式得到错误值或运行失败时以状态 1 退出")
    p.add_argument("--quiet", action="store_true", help="只输出问题和最后的汇总行")
    return p
