"""What an error that did not come from the formula's arguments was: a service that could
not be reached, a time-out, a key the model service refused or that is missing, a file or
folder that could not be written or read, too little memory. Each is said in one Chinese
sentence that names the host, the path or the setting to change; the runner's reasons
(run_call.failure_text) use it before they ever blame the arguments. A library's error
that the add-in already reworded into its own reason (a language-model answer cut off,
a quota used up) keeps that reason: it names the cause, with the service's own words.

An error is told by its type and by where it was raised: the library its class belongs to
and the module of the innermost frame of its traceback, and the errors it was raised from."""
from __future__ import annotations

import errno
import os
import re

# errno -> what happened, in the words a user reads
_ERRNO = {
    errno.EACCES: "没有权限",
    errno.EPERM: "不允许这样做",
    errno.ENOENT: "文件或文件夹不存在",
    errno.ENOTDIR: "路径中有一段是文件而不是文件夹",
    errno.EISDIR: "那是一个文件夹",
    errno.EEXIST: "已有同名的文件或文件夹",
    errno.EROFS: "文件系统只能读不能写",
    errno.ENOSPC: "磁盘空间不足",
    errno.EMFILE: "打开的文件太多",
    errno.ENAMETOOLONG: "文件名太长",
    errno.EBUSY: "文件正被占用",
    errno.ECONNREFUSED: "连接被拒绝，那里没有服务在监听",
    errno.ECONNRESET: "连接被对方断开",
    errno.ECONNABORTED: "连接被中止",
    errno.ETIMEDOUT: "等待回应超时",
    errno.EHOSTUNREACH: "主机不可达",
    errno.ENETUNREACH: "网络不可达",
    errno.ENETDOWN: "网络没有连接",
    errno.EPIPE: "连接已被对方关闭",
    errno.EADDRNOTAVAIL: "地址不可用",
}

# the libraries that reach other machines: an error raised inside them is about the connection
# (not the event loop's own module: an asynchronous function's every error passes through it)
_NETWORK = ("socket", "ssl", "http", "urllib", "urllib3", "requests", "aiohttp", "httpx", "httpcore",
            "openai", "websockets", "aiohappyeyeballs", "yarl")

# the model services' client library: what it refuses is about the model settings
_MODEL_CLIENTS = ("openai",)

_CHINESE = re.compile(r"[\u4e00-\u9fff]")
_OWN = re.compile(r"\s*[\u4e00-\u9fff]")  # a Chinese sentence from its first word
_HOST_PORT = re.compile(r"host='([^']+)',\s*port=(\d+)|\('([\w.:-]+)',\s*(\d+)\)|(?:https?|wss?|ftp)://([^/\s'\"]+)")


def os_reason(exc):
    """What an OSError says, in Chinese (never the runtime's English words)."""
    import socket
    if isinstance(exc, socket.gaierror):
        return "找不到这个主机（域名解析失败）"
    if isinstance(exc, TimeoutError):
        return "等待回应超时"
    return _ERRNO.get(getattr(exc, "errno", None), "读写时出错")


def _chain(exc):
    """The error and the errors it was raised from or while handling, nearest first."""
    seen = []
    while exc is not None and exc not in seen and len(seen) < 16:
        seen.append(exc)
        exc = exc.__cause__ or exc.__context__
    return seen


def _library(exc):
    """The top-level module of an error's class and of the frame that raised it."""
    where = {type(exc).__module__.split(".")[0]}
    tb = exc.__traceback__
    while tb is not None and tb.tb_next is not None:
        tb = tb.tb_next
    if tb is not None:
        where.add(str(tb.tb_frame.f_globals.get("__name__", "")).split(".")[0])
    return where


def _names(exc):
    """The names of an error's classes (its own and those it derives from)."""
    return {c.__name__ for c in type(exc).__mro__}


def _host(errors, values):
    """'host:port' (or the host) the failed connection was meant for, or None: from the
    errors' own fields, their texts, else a web address among the call's values."""
    for e in errors:
        host = getattr(e, "host", None)
        if isinstance(host, str) and host:
            port = getattr(e, "port", None)
            return f"{host}:{port}" if isinstance(port, int) else host
        for holder in (getattr(e, "request", None), getattr(e, "request_info", None)):
            url = getattr(holder, "url", None) or getattr(holder, "real_url", None)
            if url is not None:
                found = _netloc(str(url))
                if found:
                    return found
    for e in errors:
        m = _HOST_PORT.search(str(e))
        if m:
            if m.group(1):
                return f"{m.group(1)}:{m.group(2)}"
            if m.group(3):
                return f"{m.group(3)}:{m.group(4)}"
            return m.group(5).rsplit("@", 1)[-1]  # never a login written into the address
    for v in values or ():
        if isinstance(v, str):
            found = _netloc(v.strip())
            if found:
                return found
    return None


def _netloc(text):
    from urllib.parse import urlsplit
    if not re.match(r"(?:https?|wss?|ftp)://", text, re.I):
        return None
    try:
        return urlsplit(text).netloc.rsplit("@", 1)[-1] or None
    except ValueError:
        return None


def _status(errors):
    for e in errors:
        for name in ("status_code", "status", "code"):
            v = getattr(e, name, None)
            if isinstance(v, int) and 100 <= v <= 599:
                return v
        response = getattr(e, "response", None)
        v = getattr(response, "status_code", None)
        if isinstance(v, int):
            return v
    return None


def _server_said(errors):
    """The explanation a service sent with its refusal, when it is Chinese; else None."""
    for e in errors:
        body = getattr(e, "body", None)
        error = body.get("error", body) if isinstance(body, dict) else None
        message = error.get("message") if isinstance(error, dict) else None
        if isinstance(message, str) and _CHINESE.search(message):
            return " ".join(message.split())[:200]
    return None


def _path(errors):
    for e in errors:
        if isinstance(e, OSError) and isinstance(e.filename, (str, bytes, os.PathLike)):
            return os.fsdecode(e.filename), e
    return None, None


def _file_text(exc, path):
    """A file or folder that could not be written or read, named, with what to do."""
    reason = os_reason(exc)
    if isinstance(exc, FileNotFoundError):
        return f"找不到 {path}：请检查路径，或先建好它所在的文件夹"
    if isinstance(exc, FileExistsError):
        return f"无法创建 {path}：那里已有同名的文件或文件夹，请移走它或换一个位置"
    if isinstance(exc, NotADirectoryError):
        return f"无法写入 {path}（{reason}）：请把挡在路径中的同名文件移走，或换一个文件夹"
    if isinstance(exc, IsADirectoryError):
        return f"无法把 {path} 当作文件读写（{reason}）：请给出一个文件的路径"
    reading = os.path.exists(path) and not os.path.isdir(path) and not os.access(path, os.R_OK)
    if reading:
        return f"无法读取 {path}（{reason}）：请检查该文件的权限"
    return f"无法写入 {path}（{reason}）：请检查该文件和它所在文件夹的权限，或换一个可以写入的文件夹"


def _settings_where(part):
    """Where the add-in's own reasons send the user to change the settings of `part`: the
    settings window on a desktop, else the settings file with its keys."""
    from vantorpy._convert import settings_where
    return settings_where(part)


def cause_text(exc, values=()):
    """One Chinese sentence for an error that is not about the formula's arguments, or
    None when it may well be (an argument's type or value the function refused)."""
    errors = _chain(exc)
    libraries = set().union(*(_library(e) for e in errors))
    names = set().union(*(_names(e) for e in errors))
    model = bool(libraries & set(_MODEL_CLIENTS))
    text = " ".join(str(e) for e in errors)

    if model and ("AuthenticationError" in names or "PermissionDeniedError" in names
                  or _status(errors) in (401, 403)):
        return f"大模型服务拒绝了所用的密钥：请在{_settings_where('llm')}填写有效的“大模型密钥”并保存"
    if model and "OpenAIError" in type(exc).__name__ and re.search(r"api_key|credential", text, re.I):
        return f"没有设置大模型密钥：请在{_settings_where('llm')}填写“大模型密钥”并保存"
    network = bool(libraries & set(_NETWORK))

    def timed_out():
        host = _host(errors, values)
        where = f"连接 {host} " if host else "连接服务时"
        return f"{where}超时（在限定的时间内没有回应）：请检查网络和服务地址，或稍后再试"

    # a time-out as the error raised says (what it was raised from may be a refused
    # connection that a library files under its time-outs)
    if isinstance(exc, TimeoutError) or any("Timeout" in n for n in _names(exc)):
        return timed_out()
    if any(n in names for n in ("InvalidURL", "MissingSchema", "InvalidSchema", "InvalidUrlClientError",
                                "UnsupportedProtocol")):
        return "网址无效：请写完整的网址（以 http:// 或 https:// 开头）"
    import socket
    import ssl
    connect = [e for e in errors if isinstance(e, (ConnectionError, socket.gaierror, ssl.SSLError))
               or any(("Connect" in n or n in ("NetworkError", "TransportError", "URLError", "ProxyError"))
                      for n in _names(e))]
    if connect:
        host = _host(errors, values)
        first = next((e for e in connect if isinstance(e, OSError) and (e.errno or isinstance(e, socket.gaierror))),
                     None)
        if any(isinstance(e, ssl.SSLError) for e in errors):
            why = "安全连接（SSL）建立失败"
        else:
            why = os_reason(first) if first is not None else "连接失败"
        where = f"无法连接到 {host}" if host else "无法连接到服务"
        return f"{where}（{why}）：请检查网址和网络，确认服务已经启动"
    if any(isinstance(e, TimeoutError) for e in errors):
        return timed_out()
    status = _status(errors)
    if status is not None and status >= 400 and (network or model):
        host = _host(errors, values)
        where = ("大模型服务" if model else "服务") + (f" {host} " if host else "")
        what = {401: "要求登录或密钥", 403: "拒绝访问", 404: "没有这个地址", 429: "请求太多"}.get(
            status, "出错" if status >= 500 else "拒绝了请求")
        todo = "请稍后再试" if status == 429 or status >= 500 else "请检查网址和访问权限"
        said = _server_said(errors)  # a service that explains in Chinese (a balance used up …) is quoted
        return f"{where}回答 {status}（{what}{'：' + said if said else ''}）：{todo}"
    path, ose = _path(errors)
    if path is not None:
        return _file_text(ose, path)
    if isinstance(exc, OSError):
        return f"读写文件或网络时出错（{os_reason(exc)}）：请检查要读写的文件和网络"
    if isinstance(exc, MemoryError):
        return "内存不足：请缩小区域，或关闭其他程序后再试"
    if isinstance(exc, RecursionError):
        return "数据嵌套太深，无法处理：请减少嵌套的层数"
    if network or model:
        return "与服务通信时出错：请检查服务地址和网络，或稍后再试"
    return None


def own_reason(text):
    """Whether an error's text is a reason the add-in put into a library's error (a
    Chinese sentence from its first word), not the library's own words that merely name
    an address or a path holding Chinese."""
    return bool(_OWN.match(text or ""))


def system_words(exc):
    """Whether an error's text is the system's or a network library's own words (an
    OSError with an error number and the system's description; an error of a client
    library), even when an address or a path in it holds Chinese. A client library's
    error that the add-in reworded into its own reason is no longer the library's words:
    that reason names the cause, and it is kept."""
    if type(exc).__module__.split(".")[0] in _NETWORK:
        return not own_reason(str(exc)) and cause_text(exc) is not None
    return isinstance(exc, OSError) and exc.errno is not None and not _CHINESE.search(str(exc.strerror or ""))


def from_arguments(exc):
    """Whether an error is one an argument's conversion or binding raises: a TypeError or
    ValueError (a value of a kind or shape the function cannot take), or the binding
    layer's own refusal to convert a value."""
    if isinstance(exc, (TypeError, ValueError, OverflowError)):
        return True
    return isinstance(exc, RuntimeError) and str(exc).startswith("Unable to cast")


# the runtime's errors a user may meet, in the words a user reads
_INTERNAL = {"KeyError": "缺少一项数据", "IndexError": "位置超出范围", "AttributeError": "缺少所需的属性",
             "ZeroDivisionError": "除数为 0", "AssertionError": "内部检查没有通过",
             "NotImplementedError": "这项功能还没有实现", "ImportError": "缺少所需的模块",
             "ModuleNotFoundError": "缺少所需的模块", "StopIteration": "数据提前结束"}


def internal_name(exc):
    """What kind of fault an unexpected error is, in Chinese."""
    for c in type(exc).__mro__:
        if c.__name__ in _INTERNAL:
            return _INTERNAL[c.__name__]
    return "内部错误"
