"""Setting up a run: checking the workbook file, loading the entry script with the
host's folders and the run's browser in place, and the listing of what the entry
script publishes (`--list`)."""
from __future__ import annotations

import importlib.machinery
import importlib.util
import os
import sys

from . import run_stop, script
from .run_cli import again
from .run_pages import PageCatcher
from .run_report import say


class EntryMissing(Exception):
    """The entry script cannot be found or imported; the text says what to do."""


# Where the entry script of this process came from: "given" (--entry), "here" (the
# current folder's vantorui.py) or "installed"; what a failed one advises depends on it.
_ORIGIN = {"how": "installed"}

# the other way out of a faulty script, by where it came from
_OR_ELSE = {
    "given": "或去掉 --entry 以使用随加载项安装的入口脚本",
    "here": "或把它移出当前文件夹（或改名），以使用随加载项安装的入口脚本",
}
REINSTALL = "请重新安装加载项（bash scripts/run.sh）后再运行"


def _instead(check):
    """What to change about a faulty entry script: `check` it, or use the installed one."""
    how = _ORIGIN["how"]
    return f"{check}，{_OR_ELSE[how]}" if how in _OR_ELSE else REINSTALL


def load_entry(path=None, here=True):
    """Import the entry script (`vantorui`) and return it as a module: the file
    `path`, else ./vantorui.py (when `here`), else the one installed with the package.
    A script that cannot be imported (a syntax error, an error raised while it runs)
    raises EntryMissing with one line that names the file and the error; so does a
    `path` that is no script (entry_problem). A script saved under another name (a
    copy without ".py") is read as the Python source it is."""
    how = "given" if path is not None else "installed"
    if path is None and here:
        candidate = os.path.join(os.getcwd(), "vantorui.py")
        if os.path.isfile(candidate):
            path, how = candidate, "here"
    _ORIGIN["how"] = how
    if path is None:
        try:
            import vantorui  # installed with the package, or on the module search path
        except ModuleNotFoundError as e:
            if e.name != "vantorui":
                raise EntryMissing(_import_failure(None, e)) from None
            raise EntryMissing("入口脚本 vantorui.py 没有安装：请在加载项的文件夹里运行 `pip install .` 安装，"
                               "或用 --entry 路径 指定脚本") from None
        except (Exception, SystemExit) as e:
            raise EntryMissing(_import_failure(None, e)) from None
        return vantorui
    why = entry_problem(path)
    if why:
        raise EntryMissing(why)
    path = os.path.abspath(path)
    # the script's own folder is not put on the module search path: the
    # package it imports is the one installed (or the one the search path
    # already names), not whatever lies beside the script
    spec = importlib.util.spec_from_file_location("vantorui", path)
    if spec is None:  # a name the import system does not read as a script: it is Python source all the same
        spec = importlib.util.spec_from_loader("vantorui", importlib.machinery.SourceFileLoader("vantorui", path),
                                               origin=path)
        spec.has_location = True
    mod = importlib.util.module_from_spec(spec)
    sys.modules["vantorui"] = mod
    try:
        spec.loader.exec_module(mod)
    except (Exception, SystemExit) as e:
        sys.modules.pop("vantorui", None)
        raise EntryMissing(_import_failure(path, e)) from None
    return mod


# what a file is, by its ending, when it is not what the runner was given it for
FILE_KINDS = {".csv": "CSV 文本文件", ".tsv": "制表符分隔的文本文件", ".xlsx": "Excel 工作簿",
              ".xlsm": "Excel 工作簿", ".xls": "旧格式的 .xls 工作簿", ".ods": "OpenDocument 电子表格",
              ".json": "JSON 文件", ".html": "网页文件", ".pdf": "PDF 文件", ".zip": "压缩文件"}
_USE_AN_ENTRY = "--entry 要一个 Python 入口脚本（例如加载项自带的 vantorui.py），或去掉 --entry 使用已安装的脚本"


def entry_problem(path):
    """None when `path`, given as the entry script, can be loaded as one, else the one
    line that says what it is instead and what to give: no such file, a folder (and the
    script in it), a workbook (which is given without --entry), a file of data, a file
    that is not text. Nothing is opened before the file is known to be a regular one."""
    full = os.path.abspath(path)
    if os.path.isdir(full):
        inside = os.path.join(full, "vantorui.py")
        if os.path.isfile(inside):
            return (f"--entry 给出的 {full} 是文件夹，不是入口脚本：请写出其中的脚本（--entry {inside}），"
                    "或去掉 --entry 使用已安装的脚本")
        return f"--entry 给出的 {full} 是文件夹，不是入口脚本：{_USE_AN_ENTRY}"
    if not os.path.exists(full):
        return (f"找不到入口脚本 {full}：请用 --entry 指定一个存在的 vantorui.py，"
                "或去掉 --entry 使用已安装的脚本")
    kind = special_kind(full)
    if kind:
        return f"--entry 给出的 {full} 是{kind}，不是普通文件，不能作为入口脚本载入：{_USE_AN_ENTRY}"
    name = os.path.basename(full)
    suffix = os.path.splitext(name)[1].lower()
    if suffix in WORKBOOK_SUFFIXES:
        return (f"--entry 给出的 {name} 是 Excel 工作簿，不是入口脚本：要计算这个工作簿，把它直接写在命令行上"
                f"（{again(path)}）；{_USE_AN_ENTRY}")
    if FILE_KINDS.get(suffix):
        return f"--entry 给出的 {name} 是{FILE_KINDS[suffix]}，不是入口脚本：{_USE_AN_ENTRY}"
    if suffix not in importlib.machinery.all_suffixes() and not _is_text(full):
        return f"--entry 给出的 {name} 不是文本文件，不是 Python 入口脚本：{_USE_AN_ENTRY}"
    return None


def _is_text(path):
    """Whether the start of the file `path` reads as text (no NUL byte: a picture, an
    archive or a program has them); a file that cannot be read is left to its loading."""
    try:
        with open(path, "rb") as f:
            head = f.read(4096)
    except OSError:
        return True
    return b"\0" not in head


def _import_failure(path, exc):
    """The one line that says why the entry script at `path` (None: the installed one)
    could not be imported: the file, the line and the error, and what to change."""
    instead = _instead("请改正这个脚本")
    if isinstance(exc, SyntaxError):
        path = path or exc.filename or "vantorui"
        if exc.filename and exc.filename != path:  # in a module it imports
            return (f"入口脚本 {path} 载入时出错（它导入的 {exc.filename} 第 {exc.lineno} 行有语法错误：{exc.msg}），"
                    f"无法载入：{instead}")
        return f"入口脚本 {path} 有语法错误（第 {exc.lineno} 行：{exc.msg}），无法载入：{instead}"
    line, tb = None, exc.__traceback__
    while tb is not None:  # the last line of the script itself on the way to the error
        frame = tb.tb_frame
        if frame.f_code.co_filename == path or (path is None and frame.f_globals.get("__name__") == "vantorui"):
            line, found = tb.tb_lineno, frame.f_code.co_filename
        tb = tb.tb_next
    if path is None:
        path = found if line else "vantorui"
    at = f"第 {line} 行" if line else ""
    if isinstance(exc, SystemExit):
        code = 0 if exc.code is None else exc.code
        said = f"退出码 {code}" if isinstance(code, int) else f"它的原话：{code}"
        return f"入口脚本 {path} 在载入时{at}退出了（{said}），没有发布任何工作表函数：{instead}"
    said = str(exc).strip().splitlines()
    said = f"{type(exc).__name__}: {said[0]}" if said else type(exc).__name__
    return f"入口脚本 {path} 载入时{at}出错（{said}），无法载入：{instead}"


WORKBOOK_SUFFIXES = (".xlsx", ".xlsm")


def special_kind(path):
    """What `path` is when it is neither a regular file nor a folder (命名管道, 字符设备,
    块设备, 套接字), else None: such a file is never opened as a workbook (the reader
    would wait on a pipe for ever) nor replaced by a copy."""
    import stat
    try:
        mode = os.stat(path).st_mode
    except (OSError, ValueError):
        return None
    if stat.S_ISFIFO(mode):
        return "命名管道"
    if stat.S_ISCHR(mode):
        return "字符设备"
    if stat.S_ISBLK(mode):
        return "块设备"
    if stat.S_ISSOCK(mode):
        return "套接字"
    return None


def check_workbook(path):
    """None when `path` can be opened as a workbook, else the one line that says why not.
    Nothing is opened before the file is known to be a regular one."""
    try:
        os.stat(path)
    except PermissionError:  # a folder on the way that this user may not enter
        folder = _closed_folder(path)
        return (f"无法读取工作簿 {path}：没有进入文件夹 {folder} 的权限（{_owner_and_mode(folder, '进入')}）："
                "请让该文件夹的主人或管理员给出权限，或把工作簿复制到你能读取的文件夹后再运行")
    except (OSError, ValueError):
        return f"找不到工作簿 {path}：请检查文件名和路径"
    if os.path.isdir(path):
        return f"{path} 是文件夹，不是工作簿：请给出一个 .xlsx 文件"
    kind = special_kind(path)
    if kind:
        return f"{path} 是{kind}，不是普通文件，不能作为工作簿打开：请给出一个保存在磁盘上的 .xlsx 文件"
    suffix = os.path.splitext(path)[1].lower()
    if suffix not in WORKBOOK_SUFFIXES:
        kind = FILE_KINDS.get(suffix) or (f"{suffix} 文件" if suffix else "没有扩展名的文件")
        return (f"{os.path.basename(path)} 是{kind}，运行器只打开 .xlsx 和 .xlsm 工作簿："
                "请先在电子表格程序中打开它，另存为 Excel 工作簿（.xlsx）")
    try:  # opened as the workbook will be (never waiting, should the file have become a pipe)
        os.close(os.open(path, os.O_RDONLY | os.O_NONBLOCK))
    except PermissionError:
        return (f"无法读取工作簿 {path}：没有读取权限（{_owner_and_mode(path, '读取')}）："
                "请让文件的主人或管理员给出读取权限（chmod a+r），或复制一份你能读取的工作簿后再运行")
    except OSError:
        pass  # said when it is opened (open_failure)
    return None


def _closed_folder(path):
    """The first folder on the way to `path` that this user may not enter."""
    folder = os.path.dirname(os.path.abspath(path))
    parts = []
    while True:
        parts.append(folder)
        up = os.path.dirname(folder)
        if up == folder:
            break
        folder = up
    for folder in reversed(parts):
        if not os.access(folder, os.X_OK):
            return folder
    return os.path.dirname(os.path.abspath(path))


def _owner_and_mode(path, verb):
    """'它属于用户 root，权限为 600，当前用户 nobody 不能读取' for a file or folder (`verb`:
    读取, 进入)."""
    import pwd
    import stat

    def user(uid):
        try:
            return pwd.getpwuid(uid).pw_name
        except KeyError:
            return str(uid)
    try:
        st = os.stat(path)
    except OSError:
        return f"当前用户 {user(os.geteuid())} 不能{verb}"
    return (f"它属于用户 {user(st.st_uid)}，权限为 {stat.S_IMODE(st.st_mode):o}，"
            f"当前用户 {user(os.geteuid())} 不能{verb}")


_COMPOUND_FILE = b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"
_ENCRYPTED_STREAMS = ("EncryptionInfo".encode("utf-16-le"), "EncryptedPackage".encode("utf-16-le"))


def _encrypted(path):
    """Whether the file at `path` is a workbook saved with a password to open it: the
    spreadsheet stores such a book as a compound file (not a zip package) whose streams
    EncryptionInfo and EncryptedPackage hold the key's description and the encrypted book
    (their names are in the file's directory, as UTF-16 texts)."""
    try:
        with open(path, "rb") as f:
            if f.read(8) != _COMPOUND_FILE:
                return False
            found, tail = set(), b""
            while len(found) < len(_ENCRYPTED_STREAMS):
                chunk = f.read(1 << 20)
                if not chunk:
                    return False
                piece = tail + chunk
                found.update(name for name in _ENCRYPTED_STREAMS if name in piece)
                tail = piece[-64:]
            return True
    except OSError:
        return False


def open_failure(path, exc):
    """The one line that says why the workbook at `path` did not open."""
    if getattr(exc, "excepinfo", None) is not None:  # the spreadsheet refused the file
        if _encrypted(path):
            return (f"无法打开工作簿 {os.path.basename(path)}：它设有打开密码（文件已加密），运行器无法读取："
                    "请在电子表格程序中用密码打开它，在“文件 > 信息 > 保护工作簿 > 用密码进行加密”里清空密码并保存，"
                    "或另存一份不设密码的副本，再运行。")
        return (f"无法打开工作簿 {os.path.basename(path)}：它已损坏或不是 Excel 工作簿（.xlsx），"
                "请在电子表格程序中打开它并另存为 Excel 工作簿后再运行。")
    return f"无法打开工作簿 {path}（{getattr(exc, 'strerror', None) or exc}）：请检查它是否是完好的 .xlsx 工作簿"


def keep_installed_package(folder=None, path=None):
    """`python -m` puts the folder it is started from first on the module search path,
    so a source folder `vantorpy/` there without built modules (the root of a checkout)
    would hide the installed add-in, and nothing would be published. Such a folder is
    taken off the search path `path` (default sys.path) when the add-in is installed;
    when it is not, EntryMissing says what to do. True when the folder was taken off:
    the installed entry script then goes with the installed package."""
    folder = os.path.realpath(folder or os.getcwd())
    path = sys.path if path is None else path
    source = os.path.join(folder, "vantorpy")
    if not os.path.isfile(os.path.join(source, "__init__.py")) or _has_built_modules(source):
        return False
    rest = [p for p in path if os.path.realpath(p or os.getcwd()) != folder]
    if len(rest) == len(path):
        return False
    spec = importlib.machinery.PathFinder.find_spec("vantorpy", rest)
    if spec is None or spec.origin is None:
        raise EntryMissing(
            f"当前文件夹 {folder} 里的 vantorpy 是没有构建模块的源代码文件夹，而加载项没有安装："
            "请在该文件夹运行 bash scripts/run.sh 安装加载项，再用 .venv/bin/python -m vantorhost 运行工作簿。")
    path[:] = rest
    return True


def _has_built_modules(folder):
    suffixes = tuple(importlib.machinery.EXTENSION_SUFFIXES)
    try:
        return any(name.endswith(suffixes) for name in os.listdir(folder))
    except OSError:
        return False


def prepare(entry_path, browser):
    """What a run and a listing both do before the entry script is loaded, so that
    both publish the same formulas: the host's folders, the recording browser and the
    add-in's package on the search path."""
    default_appdata()
    browser.install()
    installed = keep_installed_package()
    try:
        entry = load_entry(entry_path, here=not installed)
    except EntryMissing:
        run_stop.check()  # a failure that a stop caused (code that made an error of its own of it)
        raise
    # a signal while a module loaded fails its import, which the entry script notes as a
    # module not loaded and goes on: the run stops here instead
    run_stop.check()
    note_appdata()
    return entry


def nothing_published(entry):
    """The one line that says why the entry script published no worksheet function."""
    where = getattr(entry, "__file__", None) or "vantorui"
    skipped = getattr(entry, "SKIPPED", {})
    if skipped:
        name, why = next(iter(skipped.items()))
        return (f"入口脚本 {where} 没有发布任何工作表函数：加载项的 {len(skipped)} 个模块没有载入"
                f"（vantorpy.{name}：{why}），请重新安装加载项（bash scripts/run.sh）后再运行。")
    return f"入口脚本 {where} 没有发布任何工作表函数：{_instead('请检查该脚本')}。"


def list_published(entry_path, markdown=False):
    import tempfile
    import xloil
    script.reset()
    try:
        entry = prepare(entry_path, PageCatcher(os.path.join(tempfile.gettempdir(), "vantorhost.pages")))
    except EntryMissing as e:
        say(f"vantorhost：{e}", file=sys.stderr)
        return 2
    if markdown:
        table = getattr(entry, "formula_table", None)
        if table is None:
            say("vantorhost：入口脚本没有 formula_table()，无法列出公式表：请换用加载项自带的 vantorui.py", file=sys.stderr)
            return 2
        say(markdown_table(table()), end="")
        return 0
    regs = xloil.registrations()
    for name in sorted(n for n, r in regs.items() if not r.command):
        kind = "async " if regs[name].is_async else ""
        say(f"function {kind}{name}")
    for name in sorted(n for n, r in regs.items() if r.command):
        say(f"command  {name}")
    ribbon = getattr(entry, "RIBBON", {})
    for name in sorted(n for n in ribbon if not needs_key(ribbon[n])):
        say(f"ribbon   {name}")
    for keys in dialog_keys(entry).values():
        for key in keys:
            say(f"dialog   {key}")
    for name, why in sorted(getattr(entry, "UNPUBLISHED", {}).items()):
        say(f"not published {name}: {why}")
    for name, why in sorted(getattr(entry, "SKIPPED", {}).items()):
        say(f"not loaded vantorpy.{name}: {why}")
    if not any(not r.command for r in regs.values()):
        say(f"vantorhost：{nothing_published(entry)}", file=sys.stderr)
        return 1
    return 0


def needs_key(fn):
    """Whether a ribbon callback takes more than the control its button passes (the
    dialog launchers that take the dialog's key): `--command` cannot run it alone."""
    import inspect
    try:
        params = inspect.signature(fn).parameters.values()
    except (TypeError, ValueError):
        return False
    required = [p for p in params if p.default is p.empty and p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
    return len(required) > 1


def dialog_keys(entry):
    """The keys `--dialog` takes, by kind ({"chart": [...], "tool": [...]}), as the entry
    script gives them; {} when it does not say."""
    keys = getattr(entry, "dialog_keys", None)
    if not callable(keys):
        return {}
    try:
        return {kind: list(names) for kind, names in dict(keys()).items()}
    except Exception:  # an entry script of another build: the dialog itself says what is wrong
        return {}


def dialog_problem(entry, key):
    """None when `key` may be a dialog the entry script opens, else the one line that says
    there is no such dialog and where the keys are listed. Only a key outside every kind's
    table is refused (a kind whose module did not load has no table: its dialog says so)."""
    keys = dialog_keys(entry)
    if set(keys) != {"chart", "tool"} or any(key in names for names in keys.values()):
        return None
    every = [k for names in keys.values() for k in names]
    return (f"没有名为 {key} 的对话框{_near(key, every)}：--dialog 的键由 {again('--list')} 列出"
            f"（以 dialog 开头的行，例如 --dialog {every[0]}）")


def command_names(entry):
    """The names `--command` runs: the entry script's ribbon callbacks that take only the
    control, and the workbook commands registered with the host."""
    import xloil
    ribbon = getattr(entry, "RIBBON", None)
    names = [n for n, fn in ribbon.items() if not needs_key(fn)] if isinstance(ribbon, dict) else []
    names += sorted(n for n, r in xloil.registrations().items() if r.command and n not in names)
    return names


def command_problem(entry, name):
    """None when `--command NAME` names a ribbon callback or workbook command, else the one
    line that says there is none of that name (offering a close one) and where they are
    listed: a mistake in the command line, said before anything runs."""
    launcher = launcher_problem(entry, name)
    if launcher:
        return launcher
    ribbon = getattr(entry, "RIBBON", None)
    if isinstance(ribbon, dict) and name in ribbon:
        return None
    names = command_names(entry)
    if name in names:
        return None
    example = f"，例如 --command {names[0]}" if names else ""
    return (f"没有名为 {name} 的命令{_near(name, names)}：--command 的命令名由 {again('--list')} 列出"
            f"（以 command 或 ribbon 开头的行{example}）")


def _near(name, names):
    """'（是不是 tree？）' for the name closest to a mistyped one (in any case), or nothing."""
    import difflib
    near = difflib.get_close_matches(name, names, n=1)
    if not near:
        lowered = {n.lower(): n for n in names}
        near = [lowered[m] for m in difflib.get_close_matches(name.lower(), list(lowered), n=1)]
    return f"（是不是 {near[0]}？）" if near else ""


def launcher_problem(entry, name):
    """None when `--command NAME` can run the ribbon callback alone, else the one line that
    says to open its dialogs with --dialog KEY (a launcher that takes the dialog's key)."""
    fn = getattr(entry, "RIBBON", {}).get(name)
    if fn is None or not needs_key(fn):
        return None
    keys = dialog_keys(entry)
    kind = next((k for k in keys if k in name), None)
    example = (keys.get(kind) or [k for names in keys.values() for k in names] or ["KEY"])[0]
    return (f"{name} 打开一个要给出键的对话框，不能用 --command 运行：请用 --dialog KEY 打开它"
            f"（例如 --dialog {example}；{again('--list')} 中以 dialog 开头的行列出所有的键）")


def markdown_table(rows):
    """The published formulas as a Markdown table: rows of (name, [argument texts], result text)."""
    def cell(text):
        return str(text).replace("|", "\\|").replace("\n", " ")

    out = ["| Formula | Arguments, in order | Result |", "| --- | --- | --- |"]
    for name, arguments, result in rows:
        out.append(f"| `{name}` | {cell(', '.join(arguments)) or '—'} | {cell(result)} |")
    return "\n".join(out) + "\n"


def default_appdata():
    """Windows always names the user's application-data folder; here the host supplies
    one (~/.config) when the environment does not, so the settings have a home. The
    console names that folder once, when a settings file in it is first opened."""
    if any(k.upper() == "APPDATA" for k in os.environ):
        return
    os.environ["APPDATA"] = os.path.join(os.path.expanduser("~"), ".config")
    _APPDATA_NOTE["supplied"] = True


def settings_file():
    """The settings file the add-in reads: xlOil/config.json in the APPDATA folder."""
    folder = next((v for k, v in os.environ.items() if k.upper() == "APPDATA" and v), None)
    return os.path.join(folder or os.path.join(os.path.expanduser("~"), ".config"), "xlOil", "config.json")


def note_appdata():
    """From now on, say where the settings are read from the first time a settings
    file in the APPDATA folder the host supplied is opened (loading the entry script,
    which reads them to learn the functions' arguments, is not announced)."""
    if not _APPDATA_NOTE.pop("supplied", False):
        return
    _APPDATA_NOTE["folder"] = os.environ["APPDATA"] + os.sep
    if not _APPDATA_NOTE["hooked"]:
        _APPDATA_NOTE["hooked"] = True
        sys.addaudithook(_note_appdata)


_APPDATA_NOTE = {"folder": None, "hooked": False}


def _note_appdata(event, args):
    if event != "open" or _APPDATA_NOTE["folder"] is None:
        return
    path = args[0] if args else None
    if isinstance(path, str) and path.startswith(_APPDATA_NOTE["folder"]):
        folder, _APPDATA_NOTE["folder"] = _APPDATA_NOTE["folder"], None  # said once
        say(f"vantorhost：没有设置环境变量 APPDATA，设置从 {path} 读取（在 {folder[:-1]} 中）",
            file=sys.stderr)
