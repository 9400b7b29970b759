"""Entry script of the add-in.

The host loads this script at start-up. It imports the modules of the
package `vantorpy`, publishes their worksheet functions under the formula
names that the dialogs write (with the argument conversions each needs) and
binds the ribbon callbacks. A module that is missing or fails to import only
loses its own formulas and callbacks; the log says which.

Adding a formula is one row in its family's section:

    Formula("vt_Notice", "toolcells", "win_notification", TEXT, TEXT, INT)

name, module, function, then one converter per formula argument (in the
order the dialog writes them). Options: `lead=` a function giving leading
arguments (account values), `adapt=` a function (target, *converted) that
calls the target itself when the arguments need reordering or keywords,
`needs=` the names of the arguments the function cannot do without (see `needed`),
`group=2` when the optional arguments after the required ones come in groups of that
many (a criteria range and its criterion: a group written as nothing at the end of
the formula is left out, one half written is not),
`stream=True` when the target returns an asynchronous iterator without being
an `async def` generator, `help=` a text. For a host that counts what its
asynchronous formulas achieved: `live=waiting` for a formula that runs until it
is stopped (a quote, a page watched), `waiting(value)` telling a status it shows
before its first result; `failed=test` for a function whose failure shows only
as its last value, `test(value)` telling that failure status; `partial=test` for
a function whose values are its result as far as it got (a language model's
answer growing), `test(value)` telling such a part from a status, which the
cell keeps when the function fails after it.
"""
from __future__ import annotations

import datetime as dt
import importlib
import inspect
import math
import os
import re
import sys
import time

import xloil as xlo

# --------------------------------------------------------------------------
# the mechanism

LOADED: dict = {}  # module name -> module, or None when it failed to load
SKIPPED: dict = {}  # module name -> reason
PUBLISHED: dict = {}  # formula name -> published function
FORMULAS: dict = {}  # formula name -> its Formula row, in publishing order
UNPUBLISHED: dict = {}  # formula name -> reason
RIBBON: dict = {}  # callback name -> callable(control)


def load(name):
    """`vantorpy.<name>`, imported once; None (and a log line) when it fails."""
    if name in LOADED:
        return LOADED[name]
    try:
        mod = importlib.import_module(f"vantorpy.{name}")
    except Exception as e:  # a missing or broken module only loses its own formulas
        mod = None
        SKIPPED[name] = f"导入失败：{e}"
        xlo.log.error(f"vantorui：模块 vantorpy.{name} 没有加载（{SKIPPED[name]}），它的公式不可用：请重新安装加载项")
    LOADED[name] = mod
    return mod


# The conversions run natively (vantorpy._convert: each cell read once, no more objects
# made than the result holds, a formula bound and its arguments converted without a
# call through the runtime); the Python forms below are their reference and their
# stand-by when the native module is missing.
try:
    from vantorpy import _convert as _native
except ImportError as _e:  # pragma: no cover - a broken install
    _native = None
    xlo.log.error(f"vantorui：模块 vantorpy._convert 没有加载（{_e}），参数改用较慢的方式转换：请重新安装加载项")

if _native is not None:
    ConversionError = _native.ConversionError  # a TypeError: a cell value an argument cannot take
else:  # pragma: no cover - a broken install
    class ConversionError(TypeError):
        """A cell value that a formula argument cannot take."""


def _whole(v):
    return isinstance(v, float) and math.isfinite(v) and v.is_integer()


def _scalar(v):
    """One value: a one-cell array as its value; a larger range is refused."""
    if hasattr(v, "shape") and hasattr(v, "reshape"):
        if getattr(v, "size", 0) != 1:
            raise ConversionError(f"需要一个单元格，但给的是 {v.size} 个单元格的区域：请只选一个单元格")
        first = v.reshape(-1)[0]
        return first.item() if hasattr(first, "item") else first
    if isinstance(v, (list, tuple)):
        flat = _flat(v)
        if len(flat) != 1:
            raise ConversionError(f"需要一个单元格，但给的是 {len(flat)} 个值：请只选一个单元格")
        return flat[0]
    return v


# A number as the spreadsheet's general format writes it (at most 15 significant digits,
# the scientific form above 1E+15 and for small numbers that would need more than 20
# decimals): the native form, the same one the host's joins use. A broken install, which
# the log names above, shows the runtime's own digits instead.
_general = _native.general if _native is not None else str


def _cell_text(v):
    if v is None:
        return ""
    if isinstance(v, str) and type(v) is str:
        return v
    if isinstance(v, bool):
        return "TRUE" if v else "FALSE"
    if isinstance(v, float):
        return _general(v)
    return str(v)


def _shown(v):
    """A cell value as a reason shows it (the native converters' form): an error value
    as #N/A, a date as 2025-01-03 (with its time when it has one), others as repr."""
    if type(v).__name__ == "CellError" and str(getattr(v, "value", "")).startswith("#"):
        return v.value
    if isinstance(v, dt.datetime):
        return v.strftime("%Y-%m-%d" if v.time() == dt.time() else "%Y-%m-%d %H:%M:%S")
    if isinstance(v, dt.date):
        return v.strftime("%Y-%m-%d")
    text = repr(v)
    return text if len(text) <= 60 else text[:60] + "…"


def _py_text(v):
    v = _scalar(v)
    return str(v) if isinstance(v, str) else _cell_text(v)  # numpy's str_ becomes a plain str


def _py_int(v):
    v = _scalar(v)
    if v is None or v == "":
        raise ConversionError("需要整数，但它是空的：请填一个整数")
    if isinstance(v, bool):
        return int(v)
    if isinstance(v, int):
        return v
    if _whole(v):
        return int(v)
    if isinstance(v, str):
        try:
            f = float(v.strip())
        except ValueError:
            raise ConversionError(f"需要整数，但给的是文本 {_shown(v)}：请用阿拉伯数字填一个整数，如 3") from None
        if _whole(f):
            return int(f)
    raise ConversionError(f"需要整数，但给的是 {_shown(v)}：请填一个不带小数的整数")


def _py_num(v):
    v = _scalar(v)
    if isinstance(v, bool) or v is None or v == "":
        raise ConversionError(f"需要数字，但给的是 {_shown(v)}：请填一个数字")
    try:
        return float(v)
    except (TypeError, ValueError):
        raise ConversionError(f"需要数字，但给的是 {_shown(v)}：请填一个数字") from None


_TRUE = {"true", "是", "1", "yes", "y", "on"}
_FALSE = {"false", "否", "0", "no", "n", "off", ""}


def _py_switch(v):
    v = _scalar(v)
    if v is None:
        return False
    if isinstance(v, str):
        t = v.strip().lower()
        if t in _TRUE:
            return True
        if t in _FALSE:
            return False
        raise ConversionError(f"需要开关值，但给的是 {_shown(v)}：请填 TRUE 或 FALSE（也可写 是 或 否）")
    return bool(v)


def _py_flat(v):
    if v is None:
        return []
    if hasattr(v, "tolist"):
        v = v.tolist()
    if isinstance(v, (list, tuple)):
        out = []
        for item in v:
            out.extend(_py_flat(item) if isinstance(item, (list, tuple)) or hasattr(item, "tolist") else [item])
        return out
    return [v]


def _py_texts(v):
    return [TEXT(x) for x in _py_flat(v) if x is not None and x != ""]


def _py_rows(v):
    if hasattr(v, "tolist"):
        v = v.tolist()
    if isinstance(v, (list, tuple)):
        return [list(r) if isinstance(r, (list, tuple)) else [r] for r in v]
    return [[v]]


def _py_array(v):
    import numpy as np
    rows = _py_rows(v)
    width = max((len(r) for r in rows), default=0)
    arr = np.empty((len(rows), width), dtype=object)
    for i, r in enumerate(rows):
        for j, x in enumerate(r):
            arr[i, j] = x
    return arr


def _py_records(v):
    rows = _py_rows(v)
    if not rows:
        return []
    header = [_cell_text(h) for h in rows[0]]
    return [dict(zip(header, r)) for r in rows[1:]]


_flat = _native.flat if _native else _py_flat
_rows = _native.rows if _native else _py_rows


def _converter_of(native_name, fallback, doc, kind):
    """The native converter `native_name` (its own function object, which the native
    formula binder runs without a call), or the Python form when the module is missing."""
    fn = getattr(_native, native_name) if _native else fallback
    fn.__doc__ = doc
    fn.kind = kind
    return fn


TEXT = _converter_of("text", _py_text, "Exactly a text: numbers as the spreadsheet's general format shows them "
                     "(5.0 -> \"5\", 0.1+0.7 -> \"0.8\", 1.23456789012346E+17), empty -> \"\".", "text")
def _py_pattern(v):
    text = _py_text(v)
    if not text:
        raise ConversionError("需要正则表达式，但它是空的：请填要查找的正则表达式（空的正则表达式在每个位置都算找到）")
    return text


PATTERN = _converter_of("pattern", _py_pattern, "A regular expression: exactly a text, as TEXT gives it; an empty "
                        "one (an empty cell, \"\") is refused, as it is found at every place of every text.",
                        "regular expression")
INT = _converter_of("whole", _py_int, "Exactly a whole number: 5.0 and \"5\" become 5; empty is refused.",
                    "whole number")
NUM = _converter_of("number", _py_num, "A floating-point number.", "number")
SWITCH = _converter_of("switch", _py_switch, "A truth value; the dialogs' texts \"True\"/\"False\"/\"是\"/\"否\" "
                       "included.", "TRUE/FALSE")
ANY = _converter_of("same", lambda v: v, "The value unchanged.", "value or range")


def OPTIONAL(conv):
    """`conv` for an argument that may be left empty: empty stays None, so that an
    adapted formula can leave the function's default in place."""
    def convert(v):
        return None if v is None else conv(v)
    convert.__name__ = f"optional_{getattr(conv, '__name__', 'value')}"
    convert.kind = getattr(conv, "kind", "value")
    return convert


def _asked(name, value, hint):
    """`value`, refused when it holds nothing (only blanks, no filled cell) where an empty
    one is a mistake: a request with nothing to ask is not sent, a path of nothing not
    converted. The reason names the argument, and the host the empty cell it names."""
    if not (value.strip() if isinstance(value, str) else value):
        raise ConversionError(f"参数 {name} 是空的：{hint}")
    return value


# The largest numbers the tool and chart formulas take: a picture's side in pixels,
# generated items, a notice's delay in seconds (one day) and the ranks a ranking chart
# shows. They live once in the native layer, which the dialogs read as well, so a
# formula typed by hand is refused at the same bound as one the dialog would write.
# Without the native module (a broken install) they are unknown: the formulas that need
# them refuse every number and say to reinstall.
MOST_PIXELS, MOST_ITEMS, MOST_DELAY, MOST_RANKS = (
    (_native.MOST_PIXELS, _native.MOST_ITEMS, _native.MOST_DELAY, _native.MOST_RANKS) if _native is not None
    else (None,) * 4)


def _between(value, least, most, what):
    if most is None:  # pragma: no cover - a broken install
        raise ConversionError(f"无法检查{what}：模块 vantorpy._convert 没有加载，请重新安装加载项")
    if not least <= value <= most:
        raise ConversionError(f"{what}必须是 {least} 到 {most} 之间的整数，现在是 {value}")
    return value


def _whole_between(least, most, what):
    """A whole number converter that refuses numbers outside least..most."""
    def convert(v):
        return _between(INT(v), least, most, what)
    convert.__doc__ = f"A whole number from {least} to {most} ({what})."
    convert.__name__ = "whole_between"
    convert.kind = "whole number"
    return convert


def LIST(v):
    """A list of texts from a range (row by row, empty cells left out) or one cell."""
    return _native.texts(v) if _native else _py_texts(v)


def FLAT(v):
    """A flat list of the values of a range, row by row (empty cells as None)."""
    return _flat(v)


def ROWS(v):
    """A list of rows (lists) from a range; one value becomes [[value]]."""
    return _rows(v)


def _py_range(v):
    if isinstance(v, (list, tuple)) or (hasattr(v, "shape") and hasattr(v, "dtype")):
        return v
    return [[v]]


RANGE = _converter_of("range", _py_range, "A range as the host hands it, read in place by the function (no copy, "
                      "no record per row): the host's array, or rows of cells; one value becomes [[value]]. The "
                      "lookups keep what they work out from such a range while the host hands them the same "
                      "array unchanged (read-only).", "range")


def ARRAY(v):
    """A 2-D numpy array (object) of the range, as the host's array conversion gives it."""
    return _native.array(v) if _native else _py_array(v)


def _blank_row(row):
    return all(c is None or (isinstance(c, str) and c == "") for c in row)


def TABLE(v):
    """A table (pandas DataFrame) from a range whose first row holds the column names.
    Rows left wholly empty (a range picked longer than its data, a blank line between
    rows) are left out; each row kept is labelled with its place below the header row,
    so a reason about one of its cells names the cell where it stands."""
    import pandas as pd
    rows = ROWS(v)
    if not rows or all(_blank_row(r) for r in rows):
        raise ConversionError("需要带表头行的数据区域，但区域是空的：请选含表头行和数据行的区域")
    header = [_cell_text(h) for h in rows[0]]
    kept = [i for i, r in enumerate(rows[1:]) if not _blank_row(r)]
    if len(kept) == len(rows) - 1:
        return pd.DataFrame(rows[1:], columns=header)
    return pd.DataFrame([rows[1 + i] for i in kept], columns=header, index=kept or None)


# what each converter asks of the cell, for the formula table (python -m vantorhost --list --markdown)
LIST.kind, FLAT.kind, ROWS.kind, ARRAY.kind = "texts: range or one text", "range", "range", "range"
TABLE.kind = "range with a header row"


# -- the settings file ---------------------------------------------------------
# The settings store (vantorpy.ribbon.load_config) reads a file it cannot use as no
# settings, with an English line in the host's log. The formulas that read the settings
# check the file first, so that a file written by hand with a mistake in it is named in
# the cell's reason (where the mistake is and what to do) instead of the cell saying an
# account is missing.

class SettingsError(ValueError):
    """The settings file is there but cannot be used."""


# what the formulas read of each section: a text, a number (its digits) or null (empty)
_SETTINGS_KEYS = {"llm": ("LLM_KEY", "LLM_URL", "LLM_MODEL_NAME"),
                  "mail": ("MAIL_SENDER", "MAIL_PASSWORD", "MAIL_SMTP_SERVER"),
                  "crypto": ("PUBLIC_KEY",)}


def _settings_where(part=None):
    """Where a reason sends the user to change the settings of `part` ("llm", "mail",
    "geo"; None for the whole file), worded as the functions' own reasons word it: the
    settings window on a desktop, else the settings file with its keys (the window cannot
    be opened there)."""
    if _native is not None:
        return _native.settings_where(part)
    return "设置文件 xlOil/config.json"  # a broken install: the one place true everywhere


def _refill(what="重新填写设置并保存"):
    """The advice to write the settings anew, where the user can: the window or the file."""
    return f"在{_settings_where()}中{what}"

# what Python's JSON reader says -> (what it is, in Chinese)
_JSON_FAULTS = (
    ("Expecting property name enclosed in double quotes", "这里应是用英文双引号括起来的键名"),
    ("Expecting ':' delimiter", "这里应有冒号 :（或前面的键名少了结尾的双引号）"),
    ("Expecting ',' delimiter", "这里应有逗号 ,（或前面的文本少了结尾的双引号）"),
    ("Expecting value", "这里应有一个值（文本要用英文双引号括起来）"),
    ("Unterminated string", "从这里开始的文本没有结尾的双引号"),
    ("Invalid control character", "文本里有制表符等控制字符（制表符写作 \\t）"),
    ("Invalid \\uXXXX escape", "\\u 后面要有四位十六进制数字"),
    ("Invalid \\escape", "反斜杠 \\ 在文本里要写成两个（\\\\）"),
    ("Extra data", "设置的花括号 {…} 结束后还有别的内容"),
)


def _json_kind(v):
    if isinstance(v, dict):
        return "对象"
    if isinstance(v, list):
        return "列表"
    if isinstance(v, str):
        return "文本"
    if isinstance(v, bool):
        return "逻辑值"
    if isinstance(v, (int, float)):
        return "数字"
    return "null"


_LINE_END = re.compile(r"\r\n|\r|\n")


def _line_col(text, pos):
    """Line and column of `pos` as an editor shows them: a line ends at CR LF, LF or a CR
    alone (a file from an old Mac editor)."""
    ends = [m.end() for m in _LINE_END.finditer(text, 0, pos)]
    return len(ends) + 1, pos - (ends[-1] if ends else 0) + 1


def _json_scan(text, upto=None):
    """The brackets still open at `upto` (the end of `text` when None), read outside the
    texts; and the position of the first NaN, Infinity or -Infinity written as a value
    (which JSON does not have), or None."""
    opened, constant, inside, i, n = [], None, False, 0, len(text) if upto is None else upto
    while i < n:
        c = text[i]
        if inside:
            if c == "\\":
                i += 1
            elif c == '"':
                inside = False
        elif c == '"':
            inside = True
        elif c in "{[":
            opened.append(c)
        elif c in "}]":
            if opened:
                opened.pop()
        elif constant is None and text.startswith(("NaN", "Infinity"), i):
            constant = i - 1 if i and text[i - 1] == "-" else i
        i += 1
    return opened, constant


def _json_fault(path, e):
    """The reason of a settings file that is no JSON text, with the line and column of the
    mistake."""
    text, pos = e.doc, e.pos
    if not text.strip():
        return f"设置文件 {path} 是空的：请写入设置（一对花括号 {{…}}），或{_refill('填写设置并保存')}"
    before = len(text[:pos].rstrip())
    opened, _ = _json_scan(text, pos)
    if before and text[before - 1] == "," and text[pos:pos + 1] in ("}", "]"):
        line, col = _line_col(text, before - 1)  # the comma itself
        what, fix = "最后一项后面多了逗号", "删去这个逗号"
    elif e.msg.startswith("Invalid control character") and text[pos:pos + 1] in ("\r", "\n"):
        line, col = _line_col(text, pos)
        what, fix = "这一行的文本到行尾还没有结尾的双引号（文本里的换行写作 \\n）", "补上双引号"
    elif not text[pos:].strip() and opened and not e.msg.startswith("Unterminated string"):
        # the text ends inside its braces: the closing ones are missing, not a comma
        closing = "".join("}" if c == "{" else "]" for c in reversed(opened))
        line, col = _line_col(text, pos)
        what = f"文件在这里就结束了，少了结尾的 {closing}"
        fix = f"在文件末尾补上 {closing}"
    else:
        line, col = _line_col(text, pos)
        what = next((zh for en, zh in _JSON_FAULTS if e.msg.startswith(en)), e.msg)
        fix = "改正这里"
    return (f"设置文件 {path} 有错误（第 {line} 行第 {col} 列：{what}），其中的设置都没有读到："
            f"请{fix}，或{_refill()}")


def _read_settings(path):
    """The settings file's value; SettingsError when it cannot be read as JSON."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        import errno
        why = {errno.EACCES: "没有读取的权限", errno.EPERM: "没有读取的权限",
               errno.EISDIR: "那是一个文件夹"}.get(e.errno, f"读取时出错，错误号 {e.errno}")
        raise SettingsError(f"设置文件 {path} 读不出来（{why}），其中的设置都没有读到："
                            f"请让它成为当前用户可以读的文件，或{_refill()}") from None
    try:
        text = data.decode("utf-8-sig")  # a byte-order mark written by a Windows editor is skipped
    except UnicodeDecodeError as e:
        if data.startswith((b"\xff\xfe", b"\xfe\xff")):
            what = "是 UTF-16 编码（记事本的“Unicode”）"
        else:
            line = data.count(b"\n", 0, e.start) + 1
            what = f"不是 UTF-8 编码（第 {line} 行有字节 0x{data[e.start]:02X}，多半是按 GBK 等编码保存的）"
        raise SettingsError(f"设置文件 {path} {what}，其中的设置都没有读到：请把它另存为 UTF-8 编码，"
                            f"或{_refill()}") from None
    import json

    def no_constant(name):  # NaN and Infinity are no JSON (Python's reader takes them)
        raise json.JSONDecodeError(f"Constant {name}", text, _json_scan(text)[1] or 0)
    try:
        return json.loads(text, parse_constant=no_constant, object_pairs_hook=_Record.of)
    except json.JSONDecodeError as e:
        if e.msg.startswith("Constant "):
            line, col = _line_col(text, e.pos)
            name = e.msg.partition(" ")[2]
            raise SettingsError(f"设置文件 {path} 有错误（第 {line} 行第 {col} 列：{name} 不是 JSON 的值，"
                                f"文本要用英文双引号括起来），其中的设置都没有读到：请改正这里，或{_refill()}") from None
        raise SettingsError(_json_fault(path, e)) from None
    except RecursionError:
        raise SettingsError(f"设置文件 {path} 的花括号或方括号套得太深，其中的设置都没有读到："
                            f"请改正它，或{_refill()}") from None


class _Record(dict):
    """A JSON object of the settings file, which remembers the keys written in it more than
    once with values that differ: the reader keeps the last of them, and a file that holds
    a key twice (a copy pasted in, an old value left above the new one) is said, not read
    as if the last one were meant."""
    twice = {}  # key -> how many times it is written, for each such key

    @classmethod
    def of(cls, pairs):
        record = cls(pairs)
        if len(record) < len(pairs):
            values = {}
            for k, v in pairs:
                values.setdefault(k, []).append(v)
            record.twice = {k: len(vs) for k, vs in values.items() if len(vs) > 1 and any(x != vs[0] for x in vs)}
        return record


def _written_twice(path, record, key, section):
    """SettingsError when `record` holds `key` more than once with values that differ."""
    times = getattr(record, "twice", {}).get(key)
    if not times:
        return
    where = f" \"{section}\" 的" if section else ""
    count = "两次" if times == 2 else f" {times} 次"
    last = record[key]
    empty = "（它是空的）" if last is None or (isinstance(last, str) and not last.strip()) else ""
    fix = "把它们合成一处" if isinstance(last, dict) else "删去多余的，只留要用的那个"
    raise SettingsError(f"设置文件 {path} 中{where} \"{key}\" 写了{count}，值各不相同，读到的只是最后写的那个{empty}："
                        f"请{fix}")


_NO_FILE = object()
_SETTINGS_READ = {}  # settings file path -> (its stat when read, its value or the SettingsError it gave)
_SETTLED_NS = 2_000_000_000


def _settings_as_read(path):
    """The settings file's value (_NO_FILE when there is none), read again only when the
    file has changed since (every formula that reads the settings asks: a run of many
    model questions reads the file once, not once per question)."""
    try:
        st = os.stat(path)
    except (OSError, ValueError):
        return _NO_FILE
    stamp = (st.st_mtime_ns, st.st_ctime_ns, st.st_size, st.st_ino, st.st_mode)
    kept = _SETTINGS_READ.get(path)
    # (a file changed within the last seconds may change again under the same stamp: the
    # clock of file times ticks coarsely, so it is read each time until it is older)
    if kept is None or kept[0] != stamp or time.time_ns() - max(st.st_mtime_ns, st.st_ctime_ns) < _SETTLED_NS:
        try:
            value = _read_settings(path)
        except SettingsError as e:
            value = e
        kept = _SETTINGS_READ[path] = (stamp, value)
    if isinstance(kept[1], SettingsError):
        raise SettingsError(str(kept[1]))
    return kept[1]


def check_settings(section=None):
    """Raise SettingsError, naming the settings file, where its mistake is and what to do,
    when the file is there but cannot be used: no JSON text (line and column of the
    mistake), not UTF-8, not one JSON object; and, for `section` ("llm", "mail",
    "crypto"), when that section is no object or a value the formulas read is neither a
    text, a number nor null. A file that is not there, or one without the section or key,
    passes: the formulas then say what to fill in. Returns the file's value (None when
    there is no file)."""
    ribbon = load("ribbon")
    path = getattr(ribbon, "CONFIG_FILE_PATH", None)
    if not path:
        return None
    value = _settings_as_read(path)
    if value is _NO_FILE:
        return None
    if not isinstance(value, dict):
        raise SettingsError(f"设置文件 {path} 的内容是一个{_json_kind(value)}，不是 JSON 对象，其中的设置都没有读到："
                            f"请把设置写在一对花括号里（{{\"llm\": {{…}}, \"mail\": {{…}}}}），或{_refill()}")
    if section is None:
        return value
    _written_twice(path, value, section, None)
    part = value.get(section)
    if part is None:
        _near_miss(path, value, section, None)
        return value
    # the window opens on neither such a section nor the crypto key, which it does not show
    if not isinstance(part, dict):
        raise SettingsError(f"设置文件 {path} 中的 \"{section}\" 是{_json_kind(part)}，不是 JSON 对象，这一节的设置没有读到："
                            f"请写成 \"{section}\": {{\"{_SETTINGS_KEYS[section][0]}\": \"…\"}}")
    window = "" if section == "crypto" else f"，或{_refill()}"
    for key in _SETTINGS_KEYS[section]:
        _written_twice(path, part, key, section)
        v = part.get(key)
        if isinstance(v, (bool, list, dict)):
            raise SettingsError(f"设置文件 {path} 中 \"{section}\" 的 \"{key}\" 是{_json_kind(v)}，不是文本："
                                f"请把它写成英文双引号括起来的文本{window}")
        if v is None:
            _near_miss(path, part, key, section, _SETTINGS_KEYS[section])
    return value


def _plain_name(name):
    """A key name as its letters and digits, in their plain forms (full-width ＬＬＭ as LLM)
    and one case."""
    import unicodedata
    return "".join(c for c in unicodedata.normalize("NFKC", str(name)).casefold() if c.isalnum())


def _typos(a, b):
    """How many typing slips (a character left out, added, mistyped, or two swapped) make
    `b` of `a`; 2 stands for two or more."""
    if abs(len(a) - len(b)) > 1:
        return 2
    if a == b:
        return 0
    i = 0
    while i < min(len(a), len(b)) and a[i] == b[i]:
        i += 1
    j = 0
    while j < min(len(a), len(b)) - i and a[len(a) - 1 - j] == b[len(b) - 1 - j]:
        j += 1
    rest_a, rest_b = a[i:len(a) - j], b[i:len(b) - j]
    if max(len(rest_a), len(rest_b)) <= 1 or (len(rest_a) == len(rest_b) == 2 and rest_a == rest_b[::-1]):
        return 1
    return 2


def _near_miss(path, record, name, section, read=()):
    """SettingsError when `record` lacks `name` but holds a key that is nearly it (another
    case, blanks, "-" for "_", full-width letters, one typing slip in a name of five or more
    letters, as "LLM_URI" for "LLM_URL"): that key is not read, and the formula would say the
    setting is missing. A key that is one of the names read (`read`) is no slip."""
    if name in record:
        return
    plain = _plain_name(name)

    def nearly(key):
        if not isinstance(key, str) or key == name or key in read:
            return False
        other = _plain_name(key)
        return other == plain or (len(plain) >= 5 and _typos(other, plain) <= 1)
    near = [k for k in record if nearly(k)]
    if not near:
        return
    where = f"\"{section}\" 中的" if section else ""
    raise SettingsError(f"设置文件 {path} {where}键名 {_json_text(near[0])} 不是这里读的键名，它的设置没有读到："
                        f"请把它改成 \"{name}\"（键名的大小写和写法要一模一样）")


def _json_text(v):
    import json
    return json.dumps(v, ensure_ascii=False)


def config_section(section):
    ribbon = load("ribbon")
    if ribbon is None:
        return {}
    # the file as the check read it (read again only once it changes), not once more for
    # every formula; the store's own record where there is no file
    cfg = check_settings(section)
    if not isinstance(cfg, dict):
        cfg = ribbon.load_config() or {}
    return cfg.get(section) or {}


def account(section, *keys):
    """The texts of the settings `section` under `keys`; a missing or null value is ""."""
    m = config_section(section)
    return tuple("" if m.get(k) is None else str(m.get(k)) for k in keys)


def _model_client():
    """Load the model service's client library and make one client (no request: nothing
    is sent), as the first call would: a host that holds a call until what it reads is
    final has it loaded meanwhile, and the call sends its request at once."""
    import openai
    client = openai.OpenAI(api_key="-", base_url="http://127.0.0.1:9", http_client=openai.DefaultHttpxClient())
    try:
        client.chat.completions
    finally:
        client.close()


def mail_account():
    """MAIL_SENDER, MAIL_PASSWORD, MAIL_SMTP_SERVER from the settings."""
    return account("mail", *_SETTINGS_KEYS["mail"])


def llm_account():
    """LLM_KEY, LLM_URL, LLM_MODEL_NAME (api_key, base_url, model) from the settings."""
    return account("llm", *_SETTINGS_KEYS["llm"])


# how many values each gives: the formulas' argument lists are known without reading the settings
mail_account.width = llm_account.width = 3


class Formula:
    """One published formula: its name, where its function lives, and one
    converter per formula argument."""

    def __init__(self, name, module, attr, *converters, lead=None, adapt=None, stream=False, help=None,
                 names=None, live=None, failed=None, partial=None, needs=None, group=1, covers=None,
                 paired=None):
        self.name = name
        self.covers = covers  # the block its answer may fill at the most (see `covers`)
        self.paired = paired  # the ranges its function pairs cell by cell (see PAIRED_IFS)
        self.group = group  # the further (optional) arguments come in groups of this many (see `group`)
        self.needs = needs  # the arguments that may not be left out or written as nothing (see `needed`)
        self.names = names  # every argument's name for the reasons, where the listing shortens a tail of them
        self.module = module
        self.attr = attr
        self.converters = converters
        self.lead = lead
        self.adapt = adapt
        self.stream = stream
        self.help = help
        self.live = live  # waiting(value) of a formula that runs until it is stopped
        self.failed = failed  # test(value) of the failure status that is a function's last value
        self.partial = partial  # test(value) of a value that is its result as far as it got


# The formulas whose call reaches beyond the workbook: a request to a service, a mail, a
# download, a scheduled notice, speech, a page or picture shown, a file written. Such a
# call cannot be taken back, so the host makes it once, from the final values of the
# cells it reads (`published.sends`); any other formula it may compute again when a cell
# it read changes. Every tool, chart and quote formula reaches out, but for the tools
# that only work out their value.
_REACHING_MODULES = ("toolcells", "plotcells", "candlecells", "quotefeed")
_WORKING_OUT_ONLY = ("vt_GenPubKey", "vt_Encrypt", "vt_Decrypt", "vt_Convert_Media", "vt_idcard_info",
                     "vt_validate_bank_card")


def sends(row):
    """Whether a call of the formula `row` reaches beyond the workbook (see above)."""
    return row.module in _REACHING_MODULES and row.name not in _WORKING_OUT_ONLY


# The synchronous formulas whose call waits on a server (each bounds its own wait): the
# host makes them on a thread of their own, so that the other formulas go on meanwhile.
_WAITING_ON_PEER = ("vt_Image",)


# The block a formula's answer may fill from its own cell at the most, (rows, columns):
# the host waits for a formula still to come, or still running, only where its answer may
# reach a cell that another formula reads. ONE_CELL: a status, a text, a number, a date, a
# picture, a chart's page (every chart and quote formula, every case, date and conversion
# formula, the conditional minimum and maximum); COLUMN: a column of pieces. A side may be
# worked out from the formula's arguments: the name of an argument whose whole number gives
# it (the count of items asked for), or rows_of / columns_of / cells_of an argument: as many
# rows, columns or cells as the range it names (one for a text, a number, TRUE/FALSE or an
# argument left out; no bound for a name), the most of several arguments' ranges. A formula that says nothing may spill any way.
ONE_CELL, COLUMN = (1, 1), (None, 1)
_ONE_CELL_MODULES = ("plotcells", "candlecells", "quotefeed", "convcells", "datecells", "statcells")


def rows_of(*names):
    """A side of a block: as many rows as the range the argument `name` names (of several
    names: the most rows of their ranges)."""
    return ("rows", names[0] if len(names) == 1 else names)


def columns_of(*names):
    """A side of a block: as many columns as the range the argument `name` names (of
    several names: the most columns of their ranges)."""
    return ("columns", names[0] if len(names) == 1 else names)


def cells_of(name):
    """A side of a block: as many as the cells of the range the argument `name` names."""
    return ("cells", name)


def covers(row):
    """The block the answer of the formula `row` may fill at the most (see above), or None."""
    if row.covers is not None:
        return row.covers
    return ONE_CELL if row.module in _ONE_CELL_MODULES else None


# The ranges a function pairs cell by cell, which must be of one size: (their argument
# names, the error value the function gives for ranges of different sizes). The host
# passes whole columns named together for them cut to the same rows, and tells a whole
# column beside a range of another size as written (A1:A3 beside Z:Z) without a call.
PAIRED_IFS = (("excel_range", *(f"criteria_range{k}" for k in range(1, 11))), "#VALUE!")


def _defaults_of(target):
    try:
        params = list(inspect.signature(target).parameters.values())
    except (TypeError, ValueError):
        return []
    return [p.default for p in params if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]


def _positional(fn):
    try:
        params = list(inspect.signature(fn).parameters.values())
    except (TypeError, ValueError):
        return [], None
    var = next((p.name for p in params if p.kind == p.VAR_POSITIONAL), None)
    return [p for p in params if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)], var


def _lead_count(row):
    if row.lead is None:
        return 0
    if getattr(row.lead, "width", None) is not None:
        return row.lead.width
    try:
        return len(tuple(row.lead()))
    except Exception:
        return 0


def arguments(row, target):
    """(names, required count) of a formula's arguments, in the order the formula
    writes them; a trailing "…" name stands for further arguments of the same kind."""
    fn = row.adapt or target
    params, var = _positional(fn)
    params = params[(1 if row.adapt else 0) + _lead_count(row):]
    names = getattr(row.adapt, "arg_names", None) or [p.name for p in params]
    names = list(names)[:len(row.converters)]
    if len(names) < len(row.converters):
        names.append(f"{var or 'more'}…")
    required = sum(1 for p in params[:len(row.converters)] if p.default is inspect.Parameter.empty)
    if getattr(row.adapt, "arg_names", None) is not None:
        required = getattr(row.adapt, "required", len(names))
    return names, required


def needed(row, target):
    """The names of the arguments a formula must give: those the function cannot do
    without, for which an empty value means nothing. One of them that the formula leaves
    out or writes as nothing (`=vXLookup(3, A1:A3)`, `=vJoin(, , A1:A3)`) is not given:
    the host tells so and does not call the function. Every other argument left out or
    written as nothing takes its meaning: an optional one its default, and those the row
    names apart from its `needs=` what the function makes of an empty one (vt_LLM's
    temperature 0.7, no reference data, no system text). Without `needs=`: the arguments
    before the first one with a default (a tail of further arguments excepted). A name of
    a further optional argument (a criteria range after the first pair) is checked where
    the formula writes it as nothing before a given one: written as nothing at the end of
    the formula (a whole `group=`), it is left out."""
    if row.needs is not None:
        return tuple(row.needs)
    names, required = arguments(row, target)
    return tuple(n for n in names[:required] if not n.endswith("…"))


def _count_text(names, required, most=None):
    """How many arguments a formula takes, with their names: "2 到 3 个参数（a、b[、c]）",
    "0 到 3 个参数（[a、b、c]）" when every one may be left out; `most` when a last name
    ending in "…" stands for a bounded number of further ones."""
    if names and names[-1].endswith("…") and most is None:
        return f"至少 {required} 个参数（{'、'.join(names)}）"
    if not (names and names[-1].endswith("…")):
        most = len(names)
    optional = "、".join(names[required:])
    listed = "、".join(names[:required]) + ((f"[、{optional}]" if required else f"[{optional}]") if optional else "")
    count = f"{required}" if required == most else f"{required} 到 {most}"
    return f"{count} 个参数（{listed}）"


def _least_written(row, names, required):
    """How many arguments a formula writes at the least: up to the last one the function
    cannot do without (`needed`) among those it is passed at the least; the others the
    host passes as empty ones when the formula leaves them out (`=vt_LLM(A2)`)."""
    if row.needs is None:
        return required
    needs = set(row.needs)
    return max((i + 1 for i, n in enumerate(names[:required]) if n.removesuffix("…") in needs), default=0)


def _argument_name(names, i):
    """The name of the formula's argument at `i`; further arguments of a formula whose
    last name ends in "…" take that name without it."""
    if not names:
        return f"第 {i + 1} 个"
    return names[min(i, len(names) - 1)].removesuffix("…")


def _converter(row, target):
    """The Python form of a formula's binding: (lead, converted arguments) of a call.
    The native binder (vantorpy._convert.formula) does the same."""
    defaults = _defaults_of(target)
    empty = inspect.Parameter.empty
    names, required = arguments(row, target)

    def convert(args):
        if len(args) > len(row.converters) or len(args) < required:
            fix = "请删去多余的参数" if len(args) > len(row.converters) else "请补上缺少的参数"
            count = _count_text(names, _least_written(row, names, required), len(row.converters))
            raise ConversionError(f"{row.name} 需要 {count}，"
                                  f"公式给了 {len(args)} 个：{fix}")
        lead = tuple(row.lead()) if row.lead else ()  # read at each call: settings may change
        out = []
        for i, a in enumerate(args):
            conv = row.converters[i] if i < len(row.converters) else ANY
            pos = len(lead) + i
            if a is None and row.adapt is None and pos < len(defaults) and defaults[pos] is not empty:
                out.append(defaults[pos])  # an empty argument takes the function's default
                continue
            try:
                out.append(conv(a))
            except ConversionError as e:
                joint = " " if str(e).startswith("需要") else "："  # a refusal of another shape follows a colon
                raise ConversionError(f"{row.name}：参数 {_argument_name(names, i)}{joint}{e}") from None
        return lead, out

    return convert


def _binder(row, target):
    """call(*formula arguments): the formula's arguments converted, the module function
    called. Natively where the converter module is there (no per-call work in Python)."""
    if _native is not None:
        names, required = arguments(row, target)
        return _native.formula(row.name, target, tuple(row.converters), tuple(_defaults_of(target)),
                               inspect.Parameter.empty, required,
                               _count_text(names, _least_written(row, names, required), len(row.converters)),
                               row.lead, row.adapt, row.help or getattr(target, "__doc__", None), tuple(names))
    convert = _converter(row, target)

    def call(*args):
        lead, values = convert(args)
        if row.adapt is not None:
            return row.adapt(target, *lead, *values)
        return target(*lead, *values)

    return call


def _publish(row):
    FORMULAS[row.name] = row
    mod = load(row.module)
    if mod is None:
        UNPUBLISHED[row.name] = f"模块 vantorpy.{row.module} 没有加载"
        return None
    target = getattr(mod, row.attr, None)
    if target is None:
        UNPUBLISHED[row.name] = f"模块 vantorpy.{row.module} 中没有 {row.attr}"
        return None
    call = _binder(row, target)

    if row.stream or inspect.isasyncgenfunction(target):
        async def published(*args):
            result = call(*args)
            if hasattr(result, "__aiter__"):
                async for value in result:
                    yield value
            elif inspect.isawaitable(result):
                yield await result
            else:
                yield result
    elif _native is not None:
        published = call  # the native binder is the published function itself
    else:
        def published(*args):
            return call(*args)

    published.__name__ = row.name
    published.__qualname__ = row.name
    published.__doc__ = row.help or getattr(target, "__doc__", None)
    published.target = target
    names, required = arguments(row, target)
    published.arg_names = tuple(row.names or names)  # for the reasons that name an argument
    published.required = required  # the host passes these at the least (those left out as empty ones)
    published.needed = needed(row, target)  # those the formula must give (not left out, not written as nothing)
    published.sends = sends(row)  # its call cannot be taken back: made once, from final values
    if row.name in _WAITING_ON_PEER:
        published.waits_on_peer = True
    shape = covers(row)
    if shape is not None:
        published.covers = shape  # no spill of its answer beyond this block
    if row.paired is not None:
        published.paired, published.apart = row.paired  # ranges of one size, and the error value of others
    if row.lead is llm_account:
        published.warm_up = _model_client  # loaded while its call waits for what it reads
    published.most = len(row.converters)  # the arguments it takes at the most
    if row.group > 1:
        published.group = row.group  # its further arguments come in groups of this many
    if row.live is not None:
        published.waiting = row.live
    if row.failed is not None:
        published.failed = row.failed
    if row.partial is not None:
        published.partial = row.partial
    xlo.func(published, name=row.name, help=published.__doc__ or "",
             is_async=inspect.isasyncgenfunction(published))
    PUBLISHED[row.name] = published
    return published


def publish(*rows):
    for row in rows:
        _publish(row)


def _result_text(row, target, published):
    if row.help:
        return row.help
    doc = [ln.strip() for ln in (getattr(target, "__doc__", None) or "").splitlines() if ln.strip()]
    if "简介" in doc and doc.index("简介") + 1 < len(doc):
        return doc[doc.index("简介") + 1]
    if doc and not doc[0].startswith(("示例", "data:")):
        return doc[0]
    if inspect.isasyncgenfunction(published):
        return "progress texts, then the final value"
    return "a value"


def formula_table():
    """(name, [argument texts], result text) of every published formula, in the order
    they are published: what `python -m vantorhost --list --markdown` prints."""
    rows = []
    for name, row in FORMULAS.items():
        published = PUBLISHED.get(name)
        if published is None:
            continue
        names, required = arguments(row, published.target)
        given = published.needed
        args = []
        for i, arg in enumerate(names):
            conv = row.converters[i] if i < len(row.converters) else ANY
            kind = getattr(conv, "kind", conv.__name__.lower())
            optional = (i >= required or arg not in given) and not arg.endswith("…") and "empty:" not in kind
            args.append(f"{arg} ({kind}{', optional' if optional else ''})")
        rows.append((name, args, _result_text(row, published.target, published)))
    return rows


def bind(module, *names, where=None):
    """Bind ribbon callbacks of `vantorpy.<module>` by name, or every public
    function for which `where(name)` is true."""
    mod = load(module)
    if mod is None:
        return
    if where is not None:
        names = names + tuple(n for n in dir(mod) if not n.startswith("_") and where(n) and callable(getattr(mod, n)))
    for n in names:
        fn = getattr(mod, n, None)
        if fn is None:
            xlo.log.error(f"vantorui：模块 vantorpy.{module} 中没有功能区按钮的处理函数 {n}：请重新安装加载项")
            continue
        RIBBON[n] = fn


class RibbonControl:
    """What the host passes to a ribbon callback."""

    def __init__(self, id, tag=""):
        self.id = id
        self.tag = tag

    def __repr__(self):
        return f"<RibbonControl {self.id}>"


def press(name):
    """Run a ribbon callback or a workbook command by name, as its button does."""
    fn = RIBBON.get(name)
    commands = LOADED.get("vantorpy")
    if fn is None and commands is not None and name in xlo.registrations():
        fn = getattr(commands, name, None)  # the command as the module binds it
    if fn is None:
        rec = xlo.registrations().get(name)
        if rec is None or not rec.command:
            raise KeyError(f"没有名为 '{name}' 的功能区按钮或命令：请检查名称")
        fn = rec.fn
    return fn(RibbonControl(name))


def open_dialog(key):
    """Open the chart or tool dialog of a key, as its ribbon button does."""
    launch = load("formlaunch")
    if launch is None:
        raise RuntimeError(f"对话框不可用（{SKIPPED.get('formlaunch')}）：请重新安装加载项")
    plotforms = load("plotforms")
    charts = getattr(getattr(plotforms, "ChartDialogFactory", None), "dialog_map", {}) if plotforms else {}
    control = RibbonControl(f"dialog:{key}")
    if key in charts:
        return launch.show_chart_dialog(control, key)
    return launch.show_tool_dialog(control, key)


def dialog_keys():
    """The keys open_dialog takes, {"chart": [...], "tool": [...]} in their tables' order;
    a kind whose module did not load has no list."""
    keys = {}
    for kind, module, factory in (("chart", "plotforms", "ChartDialogFactory"),
                                  ("tool", "toolforms", "ToolDialogFactory")):
        mod = load(module)
        table = getattr(getattr(mod, factory, None), "dialog_map", None) if mod is not None else None
        if table is not None:
            keys[kind] = list(table)
    return keys


# ==== tools (toolcells) ====
# The conversion dialog writes a picked cell's address in quotes ("$B$2",
# "Sheet1!$B$2"): such a text stands for the path that the cell holds.
_PICKED_CELL = re.compile(r"^(?:(?:'[^']+'|[^'!]+)!)?\$[A-Za-z]{1,3}\$[0-9]+$")


def PATH(v):
    """A file path, or the path held by a picked cell."""
    text = TEXT(v)
    if _PICKED_CELL.match(text) and not os.path.exists(text):
        return TEXT(xlo.Range(text).value)
    return text


def _encrypt_to_key(target, plaintext, public_key=""):
    """vt_Encrypt(plaintext[, public key]): the text encrypted to the public key given
    as a second argument (a cell holding vt_GenPubKey's result) or, without one, to
    the key kept in the settings as "crypto": {"PUBLIC_KEY": ...}."""
    key = public_key or str(config_section("crypto").get("PUBLIC_KEY") or "")
    if not key.strip():
        raise ConversionError('vt_Encrypt：没有公钥：请把 vt_GenPubKey 的结果填作参数 public_key，'
                              '或在设置文件里写上 "crypto": {"PUBLIC_KEY": ...}')
    return target(key, plaintext)


# A card or identity number typed into a cell as a number reaches the formula as that
# number. The spreadsheet keeps 15 significant digits of a number, so a longer one
# (every bank-card and identity-card number) has lost its last digits, and its text
# (6.22202123456789E+15) is not the user's number: it is refused with a reason that
# says to type the number as text. A whole number below 10^15 keeps all its digits
# and is checked as them; other numbers (1.5, -3) as the cell shows them.
_KEPT_DIGITS = 15


def _card_number(what):
    def convert(v):
        v = _scalar(v)
        if isinstance(v, (int, float)) and not isinstance(v, bool):
            if isinstance(v, int) or (math.isfinite(v) and v.is_integer() and abs(v) < 10 ** _KEPT_DIGITS):
                return str(int(v))
            if not math.isfinite(v) or abs(v) >= 10 ** _KEPT_DIGITS:
                raise ConversionError(
                    f"{what}以数字形式输入（读到的是 {TEXT(v)}）：表格只保留数字的前 {_KEPT_DIGITS} 位，"
                    f"后面的位已经丢失，无法校验。请把{what}作为文本输入（在号码前加英文单引号 '，"
                    f"或先把单元格格式设为“文本”再重新输入）")
        return TEXT(v)
    convert.__name__ = "card_number"
    convert.kind = "text; a number of at most 15 digits"
    return convert


BANK_CARD = _card_number("银行卡号")
ID_CARD = _card_number("身份证号")


def _notice(target, title, content, delay_seconds=None):
    """vt_Notice: a notice with neither title nor content is not scheduled (it would show
    nothing); either alone may be left out or empty, as "" is; a delay left out or empty
    is the function's own."""
    if not title.strip() and not content.strip():
        raise ConversionError("参数 title 和参数 content 都是空的：通知没有可显示的内容，请至少填其中一个")
    return target(title, content) if delay_seconds is None else target(title, content, delay_seconds)


def _mail_to(target, sender, password, server, subject, body, recipients, filenames=None):
    """vt_Mail: a mail without a recipient is not sent (no login to the server for nothing);
    the reason names the argument, and the host the empty cells it names. Subject, body and
    attachments may be empty."""
    _asked("recipients", recipients, "没有收件人，邮件无处可发：请选含收件人邮箱地址的区域，或填一个邮箱地址")
    return target(sender, password, server, subject, body, recipients, [] if filenames is None else filenames)


_mail_to.arg_names, _mail_to.required = ["subject", "body", "recipients", "filenames"], 3


def _key_value_rows(target, *args):
    """An array formula's result: one row per entry, key and value."""
    return [[k, v] for k, v in target(*args).items()]


publish(
    Formula("vt_Video", "toolcells", "download_video", TEXT, TEXT, TEXT, covers=ONE_CELL),
    Formula("vt_Download", "toolcells", "download_file", TEXT, TEXT, covers=ONE_CELL),
    Formula("vt_Mail", "toolcells", "mail", TEXT, TEXT, LIST, LIST, lead=mail_account, adapt=_mail_to,
            needs=("recipients",),
            help="发送邮件：主题, 正文（HTML）, 收件人区域, 附件路径区域（可空）；账号取自设置", covers=ONE_CELL),
    Formula("vt_GenPubKey", "toolcells", "gen_pubkey", TEXT, covers=ONE_CELL),
    Formula("vt_Encrypt", "toolcells", "encrypt", TEXT, TEXT, adapt=_encrypt_to_key, covers=ONE_CELL),
    Formula("vt_Decrypt", "toolcells", "decrypt", TEXT, TEXT, covers=ONE_CELL),
    Formula("vt_Notice", "toolcells", "win_notification", TEXT, TEXT,
            OPTIONAL(_whole_between(0, MOST_DELAY, "几秒后发送通知")), adapt=_notice, needs=(), covers=ONE_CELL),
    Formula("vt_Convert_Media", "toolcells", "convert_media_cmd", PATH, PATH, adapt=lambda target, src, dest:
            _command_line(target(_beside_book(_asked("src", src, "请填要转换的文件的路径")),
                                 _beside_book(_asked("dest", dest, "请填转换后的文件的路径")))), covers=ONE_CELL),
    Formula("vt_tts", "toolcells", "tts", TEXT, failed=lambda v: isinstance(v, str) and v.startswith("出错: "),
            covers=ONE_CELL),
    Formula("vt_idcard_info", "toolcells", "idcard_info", ID_CARD,
            adapt=lambda target, idcard: _key_value_rows(target, idcard), covers=(None, 2)),
    Formula("vt_validate_bank_card", "toolcells", "validate_bank_card", BANK_CARD, covers=(2, 1)),  # verdict, why
)
# -- pictures in cells -------------------------------------------------------
# vt_Qrcode(content, size mode, height, width) and vt_Image(address, size mode,
# height, width): the tool function makes the picture (the QR formula carries no
# background picture) and the picture is sized here for the calling cell:
# 1 fits the cell with the aspect ratio kept, 2 stretches it to the cell, 3 keeps
# the picture's own size, 4 uses the given height and width in pixels. A QR code is
# never made smaller (or more stretched) than readers can read (_readable).
def SIZE(v):
    """An optional whole number (size mode, pixels): empty stays None."""
    v = _scalar(v)
    return None if v is None or v == "" else INT(v)


def _cell_pixels():
    """(width, height) of the calling cell in pixels; a standard cell outside a formula."""
    try:
        com = xlo.Caller().range.to_com()
        width, height = float(com.ColumnWidth or 8.43), float(com.RowHeight or 15.0)
    except Exception:
        width, height = 8.43, 15.0
    return max(1, round(width * 7 + 5)), max(1, round(height * 4 / 3))


# A QR code scaled below a few pixels per module, or stretched far out of square,
# is not found by readers: whatever the mode, it keeps at least this many pixels per
# module (its quiet zone scales with it) and at most 2:1 between its sides.
_QR_MIN_MODULE = 3


def _qr_modules(picture):
    """Modules across a plain QR picture, quiet zone included, measured on its top-left
    finder pattern (7 modules wide); None when the picture shows no such pattern."""
    grey = picture.convert("L")
    px = grey.load()
    w, h = grey.size
    corner = next((i for i in range(min(w, h)) if px[i, i] < 128), None)
    if corner is None:
        return None
    run = 0
    while corner + run < w and px[corner + run, corner] < 128:
        run += 1
    unit = run / 7
    return max(1, round(max(w, h) / unit)) if unit >= 1 else None


def _readable(size, picture):
    """A QR code's target size, grown to stay readable."""
    modules = _qr_modules(picture)
    if modules is None:
        return size
    least = modules * _QR_MIN_MODULE
    width, height = max(size[0], least), max(size[1], least)
    return min(width, 2 * height), min(height, 2 * width)


def _sized(picture, mode, height, width, qr=False):
    if isinstance(picture, str):
        return picture  # a message instead of a picture
    mode = 1 if mode is None else mode
    if mode not in (1, 2, 3, 4):
        raise ConversionError(f"参数 mode 为 {mode}，不是可用的尺寸模式：请填 1（适应单元格）、2（拉伸到单元格）、"
                              "3（原尺寸）或 4（按参数 height 和 width）")
    if mode == 3:
        return picture
    if mode == 4:
        if not height or not width or height < 1 or width < 1:
            raise ConversionError("参数 mode 为 4 时需要参数 height 和 width：请填以像素计的高度和宽度（大于 0）")
        size = (_between(width, 1, MOST_PIXELS, "图片宽度"), _between(height, 1, MOST_PIXELS, "图片高度"))
    else:
        cell_w, cell_h = _cell_pixels()
        if mode == 2:
            size = (cell_w, cell_h)
        else:
            scale = min(cell_w / picture.width, cell_h / picture.height)
            size = (max(1, round(picture.width * scale)), max(1, round(picture.height * scale)))
    if qr:
        size = _readable(size, picture)
    from PIL import Image
    # a QR code (two colours) keeps sharp edges; photographs are smoothed
    resample = Image.NEAREST if picture.mode in ("1", "P") else Image.LANCZOS
    return picture.resize(size, resample)


def _beside_book(path):
    """A path written without a folder (or with a relative one) is taken beside the
    workbook, as the user sees the book: the current folder of the process is no place
    the user chose (the host's working folder may be gone when the command is run)."""
    if not isinstance(path, str) or os.path.isabs(path.strip()):
        return path
    book = xlo.active_workbook()
    folder = _book_folder(book) if book is not None else ""
    return os.path.join(folder, path.strip()) if folder else path


def _book_folder(book):
    """The folder of the workbook's own file: its Path, unless the book is a copy being
    worked on elsewhere (the host runner saves its copy in another folder, where what
    the functions write beside the book goes) whose `SourcePath` names the book's folder."""
    try:
        folder = book.SourcePath
    except Exception:  # (the spreadsheet's own workbook has no such member)
        folder = None
    return str(folder or getattr(book, "Path", "") or "")


def _command_line(result):
    """The converter's command line as one text; a refusal shows its message."""
    if isinstance(result, tuple):
        return result[1]
    import subprocess
    return subprocess.list2cmdline(result)


publish(
    Formula("vt_Qrcode", "toolcells", "qrcode", TEXT, SIZE, SIZE, SIZE, needs=("words",),
            adapt=lambda target, words, mode, height, width: _sized(target(words), mode, height, width, qr=True),
            covers=ONE_CELL),
    Formula("vt_Image", "toolcells", "azImage", TEXT, SIZE, SIZE, SIZE, needs=("url",),
            adapt=lambda target, url, mode, height, width:
            _sized(target(url, 1 if mode is None else mode, height, width), mode, height, width),
            covers=ONE_CELL),
)

# -- language-model and mail formulas --------------------------------------
# The account values come first, from the settings file read with load_config
# of vantorpy.ribbon: "llm" (LLM_KEY, LLM_URL, LLM_MODEL_NAME) for the
# language-model formulas, "mail" (MAIL_SENDER, MAIL_PASSWORD,
# MAIL_SMTP_SERVER) for vt_Mail (bound above). The demo workbook's rows reach
# local test servers when the run goes through
#     python tests/peers/demo_peers.py -- python -m vantorhost examples/demo.xlsx --out /tmp/demo.out.xlsx
# which writes a settings file pointing at them into a fresh APPDATA folder;
# without an account in the settings these rows show the service's error.
#
# The language-model formulas ask for plain answers; the column formulas
# (vt_LLMEx, vt_LLMGen) ask for items separated by "###", one cell each.

_LANGUAGES = {"zh": "简体中文", "zh-cn": "简体中文", "zh-tw": "繁体中文", "en": "英语", "ja": "日语",
              "ko": "韩语", "fr": "法语", "de": "德语", "es": "西班牙语", "ru": "俄语", "it": "意大利语",
              "pt": "葡萄牙语", "ar": "阿拉伯语", "vi": "越南语", "th": "泰语"}


def TEMPERATURE(v):
    """A sampling temperature; an empty argument means 0.7."""
    v = _scalar(v)
    return 0.7 if v is None or v == "" else NUM(v)


def _lines(v):
    """The filled cells of a range, one line per row (cells of a row joined by a tab)."""
    if v is None:
        return []
    out = []
    for row in ROWS(v):
        cells = [_cell_text(x) for x in row if x is not None and x != ""]
        if cells:
            out.append("\t".join(cells))
    return out


TEMPERATURE.kind = "number, empty: 0.7"


def CONTENT(v):
    """A text, or the lines of a range."""
    return "\n".join(_lines(v)) if isinstance(v, (list, tuple)) or hasattr(v, "tolist") else TEXT(v)


def _llm_prompt(target, key, url, model, prompt, aux, system, show, temperature):
    """vt_LLM(prompt, auxiliary range, system text, switch, temperature): the
    auxiliary range's cells follow the prompt as reference data."""
    _asked("prompt", prompt, "请填要问大模型的问题")
    data = _lines(aux)
    if data:
        prompt = prompt + "\n\n参考数据：\n" + "\n".join(data)
    return target(key, url, model, temperature, prompt, system, show)


_THINKING = "思考中..."


def _answered(value):
    """Whether a language model's value is its answer so far (kept in the cell when the
    answer breaks off), not its first status or an answer with nothing in it yet."""
    if isinstance(value, str):
        return value.strip() != "" and value != _THINKING
    return isinstance(value, list) and any(isinstance(r, list) and r and str(r[0]).strip() for r in value)


def _filled(column):
    """How many pieces a column answer holds, the blank ones at its end left out."""
    if not isinstance(column, list):
        return 0
    texts = [str(r[0]) if isinstance(r, list) and r else "" for r in column]
    while texts and not texts[-1].strip():
        texts.pop()
    return len(texts)


async def _counted(answer, want, misfit):
    """The values of a column answer as they come; once it has ended, `misfit(pieces,
    want)` says why its number of pieces does not fit what was asked (or None), and
    that is logged as the formula's failure: its rows may not match the inputs."""
    last = None
    try:
        async for value in answer:
            last = value
            yield value
    finally:
        close = getattr(answer, "aclose", None)
        if close is not None:
            await close()
    why = misfit(_filled(last), want) if want else None
    if why:
        xlo.log.error(why)


def _pieces_for_inputs(pieces, want):
    if pieces == want:
        return None
    return (f"回答有 {pieces} 段，而输入有 {want} 条：各行的结果可能与输入对不上（回答是按顺序逐行填入的），"
            "请核对结果，或重新计算")


def _items_asked(pieces, want):
    if pieces >= want:
        return None
    return (f"回答只有 {pieces} 条，少于要求的 {want} 条：后面 {want - pieces} 行是空的，请重新计算，"
            "或减少要生成的条数")


def _llm_examples(target, key, url, model, examples, inputs, show, temperature):
    """vt_LLMEx(examples range, inputs range, switch, temperature): the example
    pairs teach the rule, one answer per input, in order, separated by "###"."""
    pairs = [r for r in (ROWS(examples) if examples is not None else [])
             if any(x is not None and x != "" for x in r)]
    items = [line.replace("\t", " ") for line in _lines(inputs)]
    _asked("examples", pairs, "请选含示例的区域（每行一个输入和它的输出）")
    _asked("inputs", items, "请选含要处理的输入的区域")
    system = ("你根据示例学会从输入到输出的规则，再把同样的规则用于每一条新的输入。"
              "按输入的顺序只输出结果，结果之间用###分隔，不要编号，不要解释。")
    shown = "\n".join(f"输入：{_cell_text(r[0])}\n输出：{_cell_text(r[1]) if len(r) > 1 else ''}" for r in pairs)
    prompt = f"示例：\n{shown}\n\n新的输入（共{len(items)}条）：\n" + "\n".join(items)
    return _counted(target(key, url, model, prompt, system, show, temperature), len(items), _pieces_for_inputs)


def _llm_generate(target, key, url, model, inputs, count, show, temperature):
    """vt_LLMGen(input range, count, switch, temperature): `count` new items in
    the manner of the given ones, separated by "###"."""
    items = _lines(inputs)
    _asked("inputs", items, "请选含参考条目的区域，大模型按它们的风格生成新条目")
    system = "你是内容生成助手。只输出生成的条目本身，条目之间用###分隔，不要编号，不要解释。"
    prompt = f"参考下面的条目，生成{count}条风格相同的新条目：\n" + "\n".join(items)
    return _counted(target(key, url, model, prompt, "\n".join(items), count, system, show, temperature), count,
                    _items_asked)


CONTENT.kind = "text or range"


def _task(instruction):
    """A task formula (content, options..., switch, temperature) as a prompt over
    llm: `instruction(*options)` becomes the system text, the content the prompt."""
    def adapt(target, key, url, model, content, *rest):
        *options, show, temperature = rest
        _asked("content", content, "请填要处理的内容，或选含内容的区域")
        return target(key, url, model, temperature, content, instruction(*options), show)
    adapt.arg_names = ["content", *inspect.signature(instruction).parameters, "show_reasoning", "temperature"]
    return adapt


def _translate(language):
    _asked("language", language, "请填目标语言（语言代码如 en、ja、fr，或语言名称）")
    name = _LANGUAGES.get(language.strip().lower(), language.strip())
    return f"你是专业翻译。把用户给出的内容翻译成{name}，保留原有格式，只输出译文。"


def _categorize(categories):
    _asked("categories", categories, "请填候选类别（用逗号分隔），或选含类别的区域")
    return ("你是分类助手。从这些类别中为用户给出的内容选出最合适的一个：" + "、".join(categories)
            + "。只输出类别名称本身。")


def _extract(kind):
    _asked("kind", kind, "请填要提取的信息类型（如 人名、日期、金额）")
    return f"你是信息提取助手。从用户给出的内容中找出所有{kind}，每行一个，按出现的顺序，只输出结果；没有时输出“无”。"


def _rewrite(tone, form, style, length):
    asked = [f"{label}：{value}" for label, value in (("语气", tone), ("格式", form), ("文风", style),
                                                     ("长度", length)) if value]
    return "你是写作助手。按以下要求改写用户给出的内容（" + "；".join(asked) + "），只输出改写后的文本。"


def CATEGORIES(v):
    """Categories from a range or from one text separated by commas or blanks."""
    import re
    if isinstance(v, (list, tuple)) or hasattr(v, "tolist"):
        return LIST(v)
    return [c for c in re.split(r"[,，、;；\s]+", TEXT(v)) if c]


CATEGORIES.kind = "categories: range or text"


publish(
    Formula("vt_LLM", "toolcells", "llm", TEXT, ANY, TEXT, SWITCH, TEMPERATURE,
            lead=llm_account, partial=_answered, adapt=_llm_prompt, needs=("prompt",),
            help="大模型问答：提示词, 参考数据区域, 系统提示词, 显示思考过程, 温度；账号取自设置", covers=ONE_CELL),
    Formula("vt_LLMEx", "toolcells", "llmEx", ANY, ANY, SWITCH, TEMPERATURE,
            lead=llm_account, partial=_answered, adapt=_llm_examples, needs=("examples", "inputs"),
            help="大模型按示例批量回答：示例区域, 输入区域, 显示思考过程, 温度；结果按列展开", covers=COLUMN),
    Formula("vt_LLMGen", "toolcells", "llmGen", ANY, _whole_between(1, MOST_ITEMS, "生成的数据数量"), SWITCH,
            TEMPERATURE,
            lead=llm_account, partial=_answered, adapt=_llm_generate, needs=("inputs", "count"),
            help="大模型生成：输入, 生成条数, 显示思考过程, 温度；结果为指定条数的一列", covers=("count", 1)),
    Formula("vt_LLM_translate", "toolcells", "llm", CONTENT, TEXT, SWITCH, TEMPERATURE,
            lead=llm_account, partial=_answered, adapt=_task(_translate), needs=("content", "language"),
            help="翻译：内容, 目标语言（语言代码如 en、ja、fr，或语言名称）, 显示思考过程, 温度", covers=ONE_CELL),
    Formula("vt_LLM_categorize", "toolcells", "llm", CONTENT, CATEGORIES, SWITCH, TEMPERATURE,
            lead=llm_account, partial=_answered, adapt=_task(_categorize), needs=("content", "categories"),
            help="分类：内容, 候选类别（逗号分隔）, 显示思考过程, 温度；返回最贴切的一个类别", covers=ONE_CELL),
    Formula("vt_LLM_extract", "toolcells", "llm", CONTENT, TEXT, SWITCH, TEMPERATURE,
            lead=llm_account, partial=_answered, adapt=_task(_extract), needs=("content", "kind"),
            help="信息提取：内容, 要提取的信息类型, 显示思考过程, 温度；每行一项", covers=ONE_CELL),
    Formula("vt_LLM_rewrite", "toolcells", "llm", CONTENT, TEXT, TEXT, TEXT, TEXT, SWITCH, TEMPERATURE,
            lead=llm_account, partial=_answered, adapt=_task(_rewrite), needs=("content",),
            help="改写：内容, 语气, 格式, 文风, 篇幅, 显示思考过程, 温度", covers=ONE_CELL),
)
# -- browser scraping --------------------------------------------------------
# The crawler dialog writes the picked cells as quoted addresses ("$A$1",
# "$B$1:$D$1") and its switches as "1"/"0". The XPaths are read from those
# cells (a range row by row, empty cells left out); a value that is no address
# is taken as the XPath itself, and an empty one leaves the function's default.
# vt_Crawler passes no browser address: the function's own (port 9222) is used
# unless the environment variable VANTOR_BROWSER_URL names another endpoint.

def _picked(v):
    """The value of the cells that a quoted address names; any other value unchanged."""
    import re
    if not isinstance(v, str):
        return v
    address = v.strip()
    if not re.fullmatch(r"(?:.+!)?\$?[A-Za-z]{1,3}\$?[0-9]+(?::\$?[A-Za-z]{1,3}\$?[0-9]+)?", address):
        return v
    if "!" not in address:
        try:  # the dialog picks on the sheet that holds the formula
            address = "'" + xlo.Caller().sheet_name.replace("'", "''") + "'!" + address
        except Exception:
            pass
    return xlo.Range(address).value


def XPATH(v):
    """One XPath: typed, or read from the cell whose address is given; "" when empty."""
    return TEXT(_picked(v)).strip()


def XPATHS(v):
    """The field XPaths of a range (row by row, empty cells left out), or of one cell."""
    return [x.strip() for x in LIST(_picked(v)) if x.strip()]


def _crawler(target, list_cell, field_cells, keep, reload):
    kw = {"element_xpaths": XPATHS(field_cells), "is_cumulative": SWITCH(keep), "is_reload": SWITCH(reload)}
    main = XPATH(list_cell)
    if main:
        kw["main_xpath"] = main
    import os
    if os.environ.get("VANTOR_BROWSER_URL"):
        kw["browser_url"] = os.environ["VANTOR_BROWSER_URL"]
    return target(**kw)


def _crawler_all(target, list_cell, field_cells, next_cell, browser_url):
    kw = {"element_xpaths": XPATHS(field_cells)}
    for name, value in (("main_xpath", XPATH(list_cell)), ("next_button_xpath", XPATH(next_cell)),
                        ("browser_url", TEXT(browser_url).strip())):
        if value:
            kw[name] = value
    return target(**kw)


# The crawlers watch the page until they are stopped; before their first table they show
# one-cell statuses (tabs found, connecting, connected, reading the page, taken over).
_CRAWLER_STATUS = re.compile(r"当前打开了 \d+ 个标签页|正在连接到活跃标签页|已连接到活跃标签页|正在抓取 .*|重新激活", re.S)


def _crawler_waiting(value):
    return (isinstance(value, list) and len(value) == 1 and isinstance(value[0], list) and len(value[0]) == 1
            and isinstance(value[0][0], str) and _CRAWLER_STATUS.fullmatch(value[0][0]) is not None)


publish(
    Formula("vt_Crawler", "toolcells", "crawler", ANY, ANY, ANY, ANY, adapt=_crawler, live=_crawler_waiting, needs=(),
            help="抓取浏览器活跃标签页中的列表：列表XPath单元格, 字段XPath区域, 是否保留历史, 是否刷新；每0.5秒更新"),
    Formula("vt_crawlerAll", "toolcells", "crawlerAll", ANY, ANY, ANY, ANY, adapt=_crawler_all, live=_crawler_waiting, needs=(),
            help="逐页抓取列表：列表XPath单元格, 字段XPath区域, 下一页XPath单元格, 浏览器调试地址；按Esc停止"),
)
# ==== end tools ====

# ==== settings and ribbon (ribbon) ====
bind("ribbon", "show_config_dialog", "open_website")
# ==== end settings and ribbon ====

# ==== charts (plotcells) ====
# The chart dialogs write the range and then column names; the plotly express
# functions take a table, a save switch and plotly express options. Columns
# left empty ("") are left out; the chart is shown in the browser, not saved.
def chart_options(**columns):
    """plotly express options from a formula's column names, empty ones left out."""
    return {k: v for k, v in columns.items() if v not in (None, "") and v != []}


_PATH_SEPARATORS = (",", "，", "、", ";", "；")


def path_fields(text, columns=()):
    """The hierarchy of a treemap or sunburst from the typed path text: column names
    separated by commas (ASCII or full-width), or a picked range of header cells.
    Names of the table's columns win over a look-alike address (a header "Q1")."""
    import re
    text = TEXT(text).strip()
    names = text
    for sep in _PATH_SEPARATORS[1:]:
        names = names.replace(sep, ",")
    names = [p.strip() for p in names.split(",") if p.strip()]
    if names and all(n in columns for n in names):
        return names
    if re.fullmatch(r"(\$?[A-Za-z]{1,3}\$?[0-9]+)(:\$?[A-Za-z]{1,3}\$?[0-9]+)?", text):
        try:
            return [_cell_text(v) for v in FLAT(xlo.Range(text).value) if v not in (None, "")]
        except Exception:  # not a range of the active sheet: read it as names
            pass
    return names


def _express(kind, *names):
    """An adapter: the formula's column names in order become these options."""
    def adapt(target, table, *columns):
        opts = {}
        for name, value in zip(names, columns):
            if name == "hover_data":
                value = [value] if value else []
            opts[name] = value
        return target(table, False, chart_options(**opts))
    adapt.__name__ = f"adapt_{kind}"
    adapt.arg_names, adapt.required = ["data", *names], 1
    return adapt


def _hierarchy(target, table, path, values=""):
    fields = _asked("path", path_fields(path, list(table.columns)),
                    "请填路径字段：数据区域表头里的列名，由上层到下层用逗号分隔（如 省份,城市）")
    return target(table, False, chart_options(path=fields, values=values))


publish(
    Formula("vc_Bar", "plotcells", "bar", TABLE, TEXT, TEXT, TEXT,
            adapt=_express("bar", "x", "y", "color"), help="柱状图：数据区域, X 列, Y 列, 颜色列（可空）"),
    Formula("vc_Pie", "plotcells", "pie", TABLE, TEXT, TEXT,
            adapt=_express("pie", "names", "values"), help="饼图：数据区域, 名称列, 数值列"),
    Formula("vc_Line", "plotcells", "line", TABLE, TEXT, TEXT, TEXT,
            adapt=_express("line", "x", "y", "color"), help="折线图：数据区域, X 列, Y 列, 分类列（可空）"),
    Formula("vc_Area", "plotcells", "area", TABLE, TEXT, TEXT, TEXT, TEXT,
            adapt=_express("area", "x", "y", "color", "line_group"),
            help="面积图：数据区域, X 列, Y 列, 颜色列, 线条分组列（后两项可空）"),
    Formula("vc_Scatter", "plotcells", "scatter", TABLE, TEXT, TEXT, TEXT, TEXT, TEXT,
            adapt=_express("scatter", "x", "y", "hover_data", "size", "color"),
            help="散点图：数据区域, X 列, Y 列, 悬浮文字列, 大小列, 颜色列（后三项可空）"),
    Formula("vc_Scatter3d", "plotcells", "scatter_3d", TABLE, TEXT, TEXT, TEXT, TEXT, TEXT, TEXT,
            adapt=_express("scatter_3d", "x", "y", "z", "hover_data", "size", "color"),
            help="三维散点图：数据区域, X 列, Y 列, Z 列, 悬浮文字列, 大小列, 颜色列（后三项可空）"),
    Formula("vc_Line3d", "plotcells", "line_3d", TABLE, TEXT, TEXT, TEXT,
            adapt=_express("line_3d", "x", "y", "z"), help="三维折线图：数据区域, X 列, Y 列, Z 列"),
    Formula("vc_Treemap", "plotcells", "treemap", TABLE, TEXT, TEXT, adapt=_hierarchy,
            help="矩形树图：数据区域, 路径字段（逗号分隔）, 数值列"),
    Formula("vc_Sunburst", "plotcells", "sunburst", TABLE, TEXT, TEXT, adapt=_hierarchy,
            help="旭日图：数据区域, 路径字段（逗号分隔）, 数值列"),
    Formula("vc_Sankey_income", "plotcells", "sankey_income", TABLE, TABLE, TEXT,
            help="收入表桑基图：节点表, 连线表, 标题；网页保存在工作簿所在文件夹"),
)


# -- ECharts pages: written in the current folder and opened in the browser --
def _free_column(table, name):
    while name in table.columns:
        name += "_"
    return name


def _sankey(target, table, source, dest, value, color="", title=""):
    if not color:  # no colour column picked: every link in one category
        color = _free_column(table, "类别")
        table = table.assign(**{color: ""})
    return target(table, source, dest, value, color, title)


# -- time columns: the host passes a date cell as its serial number (1900 date system).
# A chart told which column holds its time points shows them as days (2024-01-01, with
# the time of day when there is one) when the column holds date cells, or serial numbers
# of days: every filled cell a number of five digits before the point, 10000 (1927-05-18)
# to 99999 (2173-10-13). Smaller numbers are years and period numbers (2020, 12) and
# larger ones periods written as digits (202401), so those columns keep their numbers.
_SERIAL_DAYS = (10000, 100000)


def _missing(v):
    if v is None or (isinstance(v, str) and v == ""):
        return True
    try:
        return bool(v != v)  # NaN, NaT
    except (TypeError, ValueError):
        return False


def _serial_days(values):
    """Whether the filled cells of a time column are all serial numbers of days."""
    lo, hi = _SERIAL_DAYS
    filled = [v for v in values if not _missing(v)]
    return bool(filled) and all(isinstance(v, (int, float)) and not isinstance(v, bool) and lo <= v < hi
                                for v in filled)


def _time_points(values):
    """The cells of a time column with its days as texts: date cells, and serial numbers
    when the whole column holds them; other cells as they are."""
    import datetime as dt
    serials = _serial_days(values)

    def point(v):
        if _missing(v):
            return v
        if serials:
            v = xlo.from_excel_date(v)
        if isinstance(v, dt.datetime):
            return v.strftime("%Y-%m-%d %H:%M:%S" if (v.hour, v.minute, v.second) != (0, 0, 0) else "%Y-%m-%d")
        if isinstance(v, dt.date):
            return v.isoformat()
        return v
    return [point(v) for v in values]


def _dated(table, column):
    """The table with the time points of `column` as texts (_time_points); a column the
    table lacks is left to the chart's own error."""
    if column not in table.columns:
        return table
    return table.assign(**{column: _time_points(table[column].tolist())})


def _wide(table, date_col, name_col, value_col, sets):
    """A long table (one row per date and name) as one row per name and one column per
    date; rows of the same date and name are summed. Returns (table, date columns). A
    column the table lacks is named with its argument, as the charts name it; a value
    column of TRUE/FALSE or texts, or such a cell among its numbers, is said here, where
    the user's column and cells are still there to name (`sets` finishes "要用数字…")."""
    if _native is not None:
        for param, name in (("date_col", date_col), ("name_col", name_col), ("value_col", value_col)):
            _native.require_column(table, param, name)
    load("plotcells").require_number_column(table, "value_col", value_col, sets)
    long = table[[date_col, name_col, value_col]].copy()
    # a row without a date has no time point
    long[date_col] = [v if isinstance(v, str) or _missing(v) else _cell_text(v)
                      for v in _time_points(long[date_col].tolist())]
    wide = long.pivot_table(index=name_col, columns=date_col, values=value_col, aggfunc="sum",
                            sort=False).reset_index()
    wide.columns.name = None
    return wide, [c for c in wide.columns if c != name_col]


def _pie_ts(target, table, date_col, name_col, value_col, title=""):
    wide, dates = _wide(table, date_col, name_col, value_col, "定各块的大小")
    return target(wide, name_col, dates, title)


# The map formulas: an empty map type is the default map, "china".
def _map(target, table, city, value, maptype="", *rest):
    return target(table, city, value, maptype or "china", *rest)


def _geoline(target, table, src, dest, label, maptype="", title="", color_series=None):
    """The six-argument form, and the seven-argument form of the other route dialog,
    whose last argument (a colour series) the route map does not use."""
    return target(table, src, dest, label, maptype or "china", title)


def _with_places(adapt):
    """The adapter of a map chart that adds the places kept in the settings: a settings file
    that cannot be read stops the chart with its reason (its places are not silently left
    out, nor a built-in place's coordinates silently kept where the file moves them)."""
    import functools

    @functools.wraps(adapt)
    def call(target, *args):
        check_settings()
        return adapt(target, *args)
    return call


def _map_ts(target, table, date_col, region_col, value_col, maptype="", title=""):
    wide, dates = _wide(table, date_col, region_col, value_col, "定颜色深浅")
    return target(wide, region_col, dates, maptype or "china", title)


def _calendar(target, table, date_col, value_col, orient="周", title=""):
    """Excel's serial numbers in the date column become dates."""
    if date_col in table.columns:
        def day(v):
            if isinstance(v, (int, float)) and not isinstance(v, bool) and v == v:
                return xlo.from_excel_date(v)
            return v
        table = table.assign(**{date_col: [day(v) for v in table[date_col]]})
    return target(table, date_col, value_col, orient or "周", title)


def _ranking_options(limit, title):
    """The limit and title a ranking formula was given, converted by its arguments'
    converters (which name the argument and its cell); an empty one takes the chart's own."""
    return {k: v for k, v in (("limit", limit), ("title", title)) if v is not None}


def _rank(target, df, date_column, name_column, value_column, limit=None, title=None):
    """The ranking chart with the days of its date column as texts."""
    return target(_dated(df, date_column), date_column, name_column, value_column, **_ranking_options(limit, title))


def _group_cells(v):
    """The header cells of the date columns picked as the grouping range: a row of
    cells, a column of cells, or the first row of a block."""
    rows = ROWS(v)
    cells = [r[0] for r in rows] if len(rows) > 1 and all(len(r) == 1 for r in rows) else rows[0]
    return [c for c in cells if c not in (None, "")]


RANKS = _whole_between(1, MOST_RANKS, "显示的最大排名数量")


def _rank_wind(target, table, group, name_col, limit=None, title=None):
    cells = _group_cells(group)
    dates = [_cell_text(c) for c in cells]
    missing = [d for d in dates if d not in table.columns]
    if missing or not dates:
        raise ConversionError("vc_rank_wind：参数 group 应为数据区域中日期列的表头，"
                              f"{'、'.join(missing) + ' 不是数据区域的列名' if missing else '但所选区域是空的'}："
                              "请选数据区域表头里的日期列名")
    # date headers reach the table as serial numbers: their columns take the days' texts
    days = [p if isinstance(p, str) else d for p, d in zip(_time_points(cells), dates)]
    if days != dates:
        table = table.rename(columns=dict(zip(dates, days)))
        dates = days
    return target(table, dates, name_col, **_ranking_options(limit, title))


publish(
    Formula("vc_WordCloud", "plotcells", "wordcloud", TABLE, TEXT, TEXT, TEXT,
            help="词云图：数据区域, 词语列, 权重列, 标题"),
    Formula("vc_sankey", "plotcells", "sankey", TABLE, TEXT, TEXT, TEXT, TEXT, TEXT, adapt=_sankey,
            help="桑基图：数据区域, 来源列, 目标列, 数值列, 颜色分类列（可空）, 标题"),
    Formula("vc_funnel", "plotcells", "funnel", TABLE, TEXT, TEXT, TEXT, needs=("df", "x", "y"),
            help="漏斗图：数据区域, 名称列, 数值列, 标题（可空）"),
    Formula("vc_funnel_pyramid", "plotcells", "funnel_pyramid", TABLE, TEXT, TEXT, TEXT,
            help="金字塔漏斗图：数据区域, 名称列, 数值列, 标题"),
    Formula("vc_pie_bar", "plotcells", "pie_bar", TABLE, TEXT, TEXT, TEXT,
            help="饼图和柱状图轮换：数据区域, 名称列, 数值列, 标题"),
    Formula("vc_pie_ts", "plotcells", "pie_ts", TABLE, TEXT, TEXT, TEXT, TEXT, adapt=_pie_ts,
            help="时间序列饼图：数据区域（每行一个日期和名称）, 日期列, 名称列, 数值列, 标题"),
    Formula("vc_surface3d", "plotcells", "surface3d", TABLE, TEXT, TEXT, TEXT, TEXT,
            help="3D曲面图：数据区域, X 列, Y 列, Z 列, 标题"),
    Formula("vc_bar_3d", "plotcells", "bar_3d", TABLE, TEXT, TEXT, TEXT, TEXT,
            help="3D柱状图：数据区域, X 列, Y 列, Z 列, 标题"),
    Formula("vc_calendar_heatmap", "plotcells", "calendar_heatmap", TABLE, TEXT, TEXT, TEXT, TEXT,
            adapt=_calendar, help="日历热力图：数据区域, 日期列, 数值列, 周 或 月, 标题；每年一页"),
    Formula("vc_Network", "plotcells", "draw_network", TABLE, TEXT, TEXT, TEXT, TEXT, TEXT, TEXT,
            help="网络图：数据区域, 源节点列, 目标节点列, 权重列, 源节点分类列, 源节点大小列, 目标节点大小列（后三项可空）"),
    Formula("vc_rank", "plotcells", "rank", TABLE, TEXT, TEXT, TEXT, OPTIONAL(RANKS), OPTIONAL(TEXT),
            adapt=_rank,
            help="排名图：数据区域, 日期（分组）列, 名称列, 数值列, 最大排名数, 标题"),
    Formula("vc_rank_wind", "plotcells", "rank_wind", TABLE, ANY, TEXT, OPTIONAL(RANKS), OPTIONAL(TEXT),
            adapt=_rank_wind,
            help="排名图（每列一个日期）：数据区域, 日期列表头区域, 名称列, 最大排名数, 标题"),
    Formula("vc_Geo", "plotcells", "geo", TABLE, TEXT, TEXT, TEXT, TEXT, TEXT, adapt=_with_places(_map),
            help="坐标地图：数据区域, 城市列, 权重列, 地图类型, 标题, 颜色系列；设置中的地点可用"),
    Formula("vc_GeoLine", "plotcells", "geoline", TABLE, TEXT, TEXT, TEXT, TEXT, TEXT, TEXT,
            adapt=_with_places(_geoline),
            help="坐标地图路线：数据区域, 起点列, 终点列, 标签列, 地图类型, 标题（, 颜色系列：不使用）"),
    Formula("vc_Map", "plotcells", "themap", TABLE, TEXT, TEXT, TEXT, TEXT, TEXT, adapt=_map,
            help="地图：数据区域, 地区列, 数值列, 地图类型, 标题, 颜色系列"),
    Formula("vc_Map_ts", "plotcells", "map_ts", TABLE, TEXT, TEXT, TEXT, TEXT, TEXT, adapt=_map_ts,
            help="时间序列地图：数据区域（每行一个日期和地区）, 日期列, 地区列, 数值列, 地图类型, 标题"),
    Formula("vc_map_bar", "plotcells", "map_bar", TABLE, TEXT, TEXT, TEXT, TEXT, adapt=_map,
            help="地图和柱状图轮换：数据区域, 省份列, 数值列, 地图类型, 标题"),
    Formula("vc_waterfall", "plotcells", "waterfall", TABLE, TEXT, TEXT, TEXT, help="瀑布图：数据区域, 类别列, 数值列, 标题"),
    Formula("vc_graph", "plotcells", "graph", TABLE, TEXT, TEXT, TEXT, help="关系图：数据区域, 来源列, 目标列, 标题"),
    Formula("vc_tree", "plotcells", "tree", TABLE, TEXT, TEXT, TEXT, help="树图：数据区域, 父节点列, 子节点列, 标题"),
)
# ==== end charts ====

# ==== candlestick (candlecells) ====
# vc_Kchart(range, date, open, high, low, close, volume): the K-line page with MA5, volume
# and MACD; vc_candlestick(range, date, open, close, low, high, title): candles with MA5.
# Both pages are written into the current folder and opened in the browser.
# Each names its arguments as its function does, so a formula with an argument too few or
# too many is told the list of them.
def _kline(target, df, date_column, open_column, high_column, low_column, close_column, volume_column):
    return target(_dated(df, date_column), date_column, open_column, high_column, low_column, close_column,
                  volume_column)


def _candlestick(target, df, date_column, open_column, close_column, low_column, high_column, title):
    return target(_dated(df, date_column), date_column, open_column, close_column, low_column, high_column, title)


publish(
    Formula("vc_Kchart", "candlecells", "draw_kchart", TABLE, TEXT, TEXT, TEXT, TEXT, TEXT, TEXT, adapt=_kline,
            help="K线图：数据区域, 日期列, 开盘列, 最高列, 最低列, 收盘列, 成交量列（含 MA5、成交量与 MACD）"),
    Formula("vc_candlestick", "candlecells", "draw_candlestick", TABLE, TEXT, TEXT, TEXT, TEXT, TEXT, TEXT,
            adapt=_candlestick, needs=("df", "date_column", "open_column", "close_column", "low_column", "high_column"),
            help="蜡烛图：数据区域, 日期列, 开盘列, 收盘列, 最低列, 最高列, 标题（可空；含 MA5）"),
)
# ==== end candlestick ====

# ==== quotes (quotefeed) ====
# vq_MinuteK(symbol): the latest price of a stock, replaced in the cell as each quote row
# arrives. One quote client per event loop serves every quote cell; a cell subscribes
# when it is evaluated and unsubscribes when its formula goes away (the host closes its
# asynchronous generator). VANTOR_QUOTE_URI, when set, is the service address (a local
# test service, say): ws://host:port names the service (the client adds the path and query
# before the symbol list), an address with a path or a query ends where the list begins.
_QUOTE_CLIENTS: dict = {}  # event loop -> quote client
_QUOTE_WAITING: dict = {}  # (event loop, symbol) -> why its cell that ended without a price had none


def quote_client(module):
    import asyncio
    import os
    loop = asyncio.get_running_loop()
    client = _QUOTE_CLIENTS.get(loop)
    if client is None:
        if os.environ.get("VANTOR_QUOTE_URI"):
            module.SinaQuote.URI = os.environ["VANTOR_QUOTE_URI"]
        client = _QUOTE_CLIENTS[loop] = module.SinaQuote()
    return client


def QUOTE_SYMBOL(v):
    """A stock symbol as the quote service names it: sh600000; six digits alone take the
    market of their first digit (6, 5, 9: sh; 4, 8: bj; else sz)."""
    import re
    s = TEXT(v).strip().lower()
    if re.fullmatch(r"[0-9]{6}", s):
        s = ("sh" if s[0] in "569" else "bj" if s[0] in "48" else "sz") + s
    return s


async def _minute_quote(target, symbol):
    import asyncio
    import contextlib
    _asked("symbol", symbol, "没有股票代码，无从订阅行情：请填股票代码（如 sh600000 或 600000）")
    client = quote_client(LOADED["quotefeed"])
    prices = asyncio.Queue()

    async def on_price(sym, field, value, timestamp):
        prices.put_nowait(value)

    subscribing = asyncio.ensure_future(client.subscribe(symbol, "lastPrice", on_price))
    priced, shown = False, None
    try:
        yield "等待行情…"
        while True:
            getting = asyncio.ensure_future(prices.get())
            waiting = {getting} if subscribing.done() else {getting, subscribing}
            try:
                await asyncio.wait(waiting, return_when=asyncio.FIRST_COMPLETED)
            finally:
                if not getting.done():
                    getting.cancel()
            if subscribing.done() and not subscribing.cancelled() and subscribing.exception() is not None:
                raise subscribing.exception()
            if getting.done() and not getting.cancelled():
                # the last price of the frame it came in (a frame may carry thousands of
                # rows of one symbol), or of a later one, and only when it changed: the
                # rest of the frame is handed on first
                value = getting.result()
                await LOADED["quotefeed"].frame_handled(client, symbol)
                while not prices.empty():
                    value = prices.get_nowait()
                if not priced or value != shown:
                    priced, shown = True, value
                    yield value
    finally:
        if not priced:  # why, asked while it is still subscribed (the host may ask when it has ended)
            with contextlib.suppress(Exception):
                _QUOTE_WAITING[(asyncio.get_running_loop(), symbol)] = \
                    LOADED["quotefeed"].waiting_reason(client, symbol)
        if not subscribing.done():
            subscribing.cancel()
            with contextlib.suppress(BaseException):
                await subscribing
        with contextlib.suppress(KeyError, ValueError):
            await client.unsubscribe(symbol, "lastPrice", on_price)


def _quote_waiting(symbol):
    """Why a quote cell of `symbol` has no price yet, as the quote client of the running
    event loop tells it: its rows could not be read (a halted stock's), the connection
    failed, nothing came for it; None when there is no client."""
    import asyncio
    module = LOADED.get("quotefeed")
    try:
        loop = asyncio.get_running_loop()
    except RuntimeError:
        return None
    symbol = QUOTE_SYMBOL(symbol)
    client = _QUOTE_CLIENTS.get(loop)
    if module is None or client is None:
        return None
    # as it stood when its cell ended (the host asks once the time-out has ended it), else now
    return _QUOTE_WAITING.get((loop, symbol)) or module.waiting_reason(client, symbol)


publish(
    Formula("vq_MinuteK", "quotefeed", "SinaQuote", QUOTE_SYMBOL, adapt=_minute_quote, stream=True,
            live=lambda v: not isinstance(v, (int, float)),  # "等待行情…" until the first price
            help="实时行情：股票代码（如 sh000001），单元格随最新价更新"),
)
# a live formula's host asks `why_waiting(*arguments)` why a cell still waits when it stops it;
# a quote cell waits on the connection every quote cell shares and costs nothing while it
# waits: it takes none of the host's slots for formulas running side by side (--jobs)
if "vq_MinuteK" in PUBLISHED:
    PUBLISHED["vq_MinuteK"].why_waiting = _quote_waiting
    PUBLISHED["vq_MinuteK"].takes_slot = False
# ==== end quotes ====

# ==== data: text, sort, stat (textcells, sortcells, statcells) ====
# regular expressions, split and join, validity tests, group-by and pivot (textcells)
def RECORDS(v):
    """Row records from a range whose first row holds the column names: one dict per
    further row, from each column name to the cell's value (empty cells as None)."""
    return _native.records(v) if _native else _py_records(v)


RECORDS.kind = "range with a header row"


def _object_array(v):
    """True for a numpy array of cell objects, the form in which the host passes a range."""
    np = sys.modules.get("numpy")  # no array without numpy loaded
    return np is not None and type(v) is np.ndarray and v.dtype.kind == "O"


def TABLE_RANGE(v):
    """A range whose first row holds the column names, as the host gives it: the function
    reads its rows in place (no record per row)."""
    return v


def _py_cells(v):
    return v.reshape(-1) if _object_array(v) else FLAT(v)


def _py_grid(v):
    return v if _object_array(v) and v.ndim == 2 else ARRAY(v)


GRID = _converter_of("grid", _py_grid, "A 2-D object array of the range, as ARRAY gives it; the host's own array "
                     "is read in place (not converted and copied).", "range")
CELLS = _converter_of("cells", _py_cells, "The cells of a range row by row, as FLAT gives them; the host's array "
                      "is passed as its flat view (no copy into a list).", "range")
TABLE_RANGE.kind = "range with a header row"


publish(
    Formula("vRegexExtract", "textcells", "regexExtract", TEXT, PATTERN, TEXT,
            help="提取所有匹配（有分组时取分组），用分隔符连接；默认分隔符为逗号", covers=ONE_CELL),
    Formula("vRegexMatch", "textcells", "regexMatch", TEXT, PATTERN, help="文本中是否有匹配", covers=ONE_CELL),
    Formula("vRegexReplace", "textcells", "regexReplace", TEXT, PATTERN, TEXT,
            help="替换所有匹配；替换文本可用 \\1 或 \\g<名称> 引用分组", covers=ONE_CELL),
    Formula("vSplit", "textcells", "split", TEXT, TEXT, SWITCH, SWITCH,
            help="按分隔符拆分文本；默认分隔符中的每个字符都单独分隔，并去掉空文本", covers=COLUMN),
    Formula("vJoin", "textcells", "join", TEXT, SWITCH, GRID, needs=("delimiter", "texts"),
            help="用分隔符连接区域中的值（逐行）", covers=ONE_CELL),
    Formula("vIsURL", "textcells", "isURL", ANY, help="是否为网址（http、https、ftp、ftps）", covers=ONE_CELL),
    Formula("vIsDate", "textcells", "isDate", ANY, help="是否为日期：2024-01-05、1/5/2024 形式的文本，或日期数字", covers=ONE_CELL),
    Formula("vIsEmail", "textcells", "isEmail", ANY, help="是否为电子邮件地址", covers=ONE_CELL),
    Formula("vGroupBy", "textcells", "_group_by_range", TABLE_RANGE, TEXT, TEXT,
            help="分组汇总：区域首行为列名；分组列用逗号分隔，汇总写作 列名:sum/count/average/max",
            covers=(rows_of("data"), None)),  # a header and a row per group
    Formula("vPivot", "textcells", "pivot_by", RECORDS, TEXT, TEXT, TEXT, TEXT,
            help="数据透视：行字段、列字段（逗号分隔）、值列、汇总方式 sum/count/average/max",
            covers=(rows_of("data"), None)),  # a header and a row per row key
)

# sort, top-N, unique, conditional min/max (sortcells, statcells)
def _unique_rows(target, rng, by_column=False, exactly_once=False):
    """unique() gives its rows as 1-D arrays; the cell spills them as lists."""
    return [r.tolist() if hasattr(r, "tolist") else list(r) for r in target(rng, by_column, exactly_once)]


# further (range, criterion) pairs; a range of one empty cell stays nothing, as the host
# passes it, which the function tells from a range of no cells
_IFS_MORE = (OPTIONAL(CELLS), ANY) * 8
_IFS_NAMES = ("excel_range", *(f"{kind}{k}" for k in range(1, 11) for kind in ("criteria_range", "criterion")))
publish(
    Formula("vSort", "sortcells", "sort", ARRAY, ANY, SWITCH, ANY, SWITCH,
            help="按一列或两列排序（第一列优先）；数字在前、文本在后、空白最后",
            covers=(rows_of("excel_range"), columns_of("excel_range"))),
    Formula("vSortN", "sortcells", "sortN", GRID, ANY, ANY, ANY, SWITCH, ANY, SWITCH,
            covers=(rows_of("excel_range"), columns_of("excel_range"))),  # (rows tied with the n-th too)
    Formula("vUnique", "sortcells", "unique", ARRAY, SWITCH, SWITCH, adapt=_unique_rows,
            covers=(rows_of("rng"), columns_of("rng"))),
    Formula("vMinIfs", "statcells", "_minIfs_cells", CELLS, CELLS, ANY, CELLS, ANY, *_IFS_MORE, names=_IFS_NAMES,
            needs=_IFS_NAMES, group=2, paired=PAIRED_IFS,
            help="满足所有条件的最小值；条件可写 >、<、=、>=、<=、<> 加数字（空白或文本的单元格不满足大小比较）"),
    Formula("vMaxIfs", "statcells", "_maxIfs_cells", CELLS, CELLS, ANY, CELLS, ANY, *_IFS_MORE, names=_IFS_NAMES,
            needs=_IFS_NAMES, group=2, paired=PAIRED_IFS,
            help="满足所有条件的最大值；条件可写 >、<、=、>=、<=、<> 加数字（空白或文本的单元格不满足大小比较）"),
)
# ==== end data: text, sort, stat ====

# ==== data: lookup, series, conversion, calendar (matchcells, seriescells, convcells, datecells) ====
# lookup and series (matchcells, seriescells)
def COLUMN_OR_ALL(v):
    """A 1-based column number, or every column for the text "all" / "全部"."""
    w = _scalar(v)
    if isinstance(w, str) and w.strip().lower() in ("all", "全部", "*"):
        return None
    return INT(w)


COLUMN_OR_ALL.kind = 'column number or "all"'


publish(
    Formula("vFuzzyLookup", "matchcells", "nlp_vlookup", ANY, RANGE, COLUMN_OR_ALL, SWITCH, SWITCH, NUM, TEXT,
            help="按文本相似度查找：查找值、表格（首列为候选文本）、列号（\"全部\" 为所有列）、显示得分、"
                 "全部匹配、阈值 0-1、分词方式 jieba/char"),
    Formula("vXLookup", "matchcells", "xLookup", ANY, RANGE, RANGE, ANY, NUM, NUM,
            paired=(("lookup_range", "result_range"), "#N/A"),
            help="扩展查找：匹配方式 0 精确、1 精确或下一个较大项、-1 精确或下一个较小项；搜索方式 2 先升序排序",
            # one cell for each key, or what is given for a key not found
            covers=(rows_of("search_key", "missing_value"), columns_of("search_key", "missing_value"))),
    Formula("vProphet", "seriescells", "prophet", ARRAY, TEXT, TEXT, NUM,
            help="Prophet 预测：区域（首行为列名）、日期列、数值列、预测期数（按数据的频率）"),
    Formula("vSeasonalDecom", "seriescells", "seasonal_decom", ARRAY, TEXT, TEXT, NUM,
            help="季节性分解（加法模型）：区域（首行为列名）、日期列、数值列、周期"),
    Formula("vFillCS", "seriescells", "fill_with_cs", ARRAY, help="三次样条插值填补空值",
            covers=(cells_of("arr"), 1)),  # every cell of the range, down a column
    Formula("vFillKNN", "seriescells", "fill_with_knn", ARRAY, ARRAY, NUM, paired=(("arr1", "arr2"), "#VALUE!"),
            help="按第一列的最近邻填补第二列的空值：参照列、待填列、邻居数",
            covers=(cells_of("arr1"), 1)),
)
# conversion and calendar (convcells, datecells)
def _date_of(target, text):
    """vToDate: a value that is no date (an empty cell among them) is named by the argument
    that gave it, as the calendar formulas name theirs, so that the reason shows its cell."""
    try:
        return target(text)
    except ValueError as e:
        raise ValueError(f"参数 text：{e}") from e


publish(
    Formula("vUpper", "convcells", "to_uppercase", TEXT, help="文本转为大写"),
    Formula("vLower", "convcells", "to_lowercase", TEXT, help="文本转为小写"),
    Formula("vCapitalize", "convcells", "capitalize_first_letter", TEXT, help="首字母大写，其余小写"),
    Formula("vProper", "convcells", "capitalize_each_word", TEXT, help="每个单词首字母大写，单词间留一个空格"),
    Formula("vStrip", "convcells", "strip_spaces", TEXT, help="去掉首尾空白"),
    Formula("vAmountCN", "convcells", "num_to_upper_amount", INT, help="整数转为中文数字（最多 16 位）"),
    Formula("vToDate", "convcells", "to_date", ANY, adapt=_date_of, help="文本或日期序号转为日期"),
    Formula("vDaysInMonth", "datecells", "days_in_month", ANY),
    Formula("vDaysInYear", "datecells", "days_in_year", ANY),
    Formula("vDayOfWeek", "datecells", "day_of_week", ANY),
    Formula("vWeekOfMonth", "datecells", "week_of_month", ANY),
    Formula("vWeekOfYear", "datecells", "week_of_year", ANY),
    Formula("vQuarter", "datecells", "quarter_of_year", ANY),
    Formula("vEpochToDate", "datecells", "epochToDate", ANY, ANY,
            help="Unix 时间戳转为 UTC 日期时间；单位 1 秒、2 毫秒、3 微秒"),
    Formula("vDateDif", "datecells", "dateDif", ANY, ANY, TEXT,
            help="两个日期之差；单位 Y、M、D、MD、YM、YD"),
)
# ==== end data: lookup, series, conversion, calendar ====

# ==== dialogs (formkit, formlaunch) ====
bind("formlaunch", "show_chart_dialog", "show_tool_dialog",
     where=lambda n: n.startswith("show_") and n.endswith("_dialog"))
# ==== end dialogs ====

# ==== updater (selfupdate) ====
def check_and_download(control=None):
    """Ribbon: look for a newer release and install its entry script; the status
    text goes to the log (a failed check as an error) and is returned."""
    updater = load("selfupdate")
    if updater is None:
        raise RuntimeError(f"更新程序不可用（{SKIPPED.get('selfupdate')}）：请重新安装加载项")
    text = updater.check_and_download()
    failed = isinstance(text, str) and text.startswith("下载过程出错")
    (xlo.log.error if failed else xlo.log.info)(f"vantorui：{text}")
    return text


RIBBON["check_and_download"] = check_and_download
# ==== end updater ====

# ==== workbook commands (vantorpy) ====
# importing the module registers its commands with the host (xlo.func(command=True))
load("vantorpy")
# ==== end workbook commands ====
