"""Windows services behind `win32com.client.Dispatch`: the Task Scheduler
("Schedule.Service", tasks kept in memory) and SAPI speech ("SAPI.SpVoice",
"SAPI.SpFileStream", spoken with the espeak-ng program).

Like COM, both need COM initialised on any thread but the main one.
"""
from __future__ import annotations

import concurrent.futures.thread  # noqa: F401 - see _ENDING
import contextlib
import datetime as dt
import io
import os
import re
import shutil
import subprocess
import threading
import wave

import pythoncom
from pywintypes import com_error

from . import state
from .com import ComObject, Collection


def _need_com():
    if threading.current_thread() is not threading.main_thread() and pythoncom.depth() <= 0:
        raise com_error(-2147221008, "CoInitialize has not been called.", None, None)


def _sched_error(text, scode=-2147216616):
    return com_error(-2147352567, "Exception occurred.", (0, None, text, None, 0, scode), None)


# --------------------------------------------------------------------------
# Task Scheduler 2.0

_STORE_LOCK = threading.RLock()
_FOLDERS: dict[str, dict[str, "RegisteredTask"]] = {"\\": {}}


def reset():
    with _STORE_LOCK:
        _FOLDERS.clear()
        _FOLDERS["\\"] = {}


def registered_tasks(folder="\\"):
    """The tasks of a folder, {name: RegisteredTask}, for tests."""
    with _STORE_LOCK:
        return dict(_FOLDERS.get(folder, {}))


class TaskService(ComObject):
    def __init__(self):
        super().__init__()
        _need_com()
        self._connected = False

    @property
    def Connected(self):
        return self._connected

    def Connect(self, serverName=None, user=None, domain=None, password=None):
        _need_com()
        if serverName not in (None, "", "localhost", "127.0.0.1"):
            raise _sched_error("The stand-in Task Scheduler serves the local computer only.", -2147023174)
        self._connected = True

    def _need(self):
        if not self._connected:
            raise _sched_error("The Task Scheduler service is not connected: call Connect() first.", -2147020577)

    def GetFolder(self, path):
        self._need()
        path = _norm_folder(path)
        with _STORE_LOCK:
            if path not in _FOLDERS:
                raise com_error(-2147024894, "The system cannot find the file specified.", None, None)
        return TaskFolder(path)

    def NewTask(self, flags=0):
        self._need()
        return TaskDefinition()


def _norm_folder(path):
    p = "\\" + str(path).strip("\\")
    return "\\" if p == "\\" else p


class TaskFolder(ComObject):
    def __init__(self, path):
        super().__init__()
        self._path = path

    @property
    def Path(self):
        return self._path

    @property
    def Name(self):
        return "\\" if self._path == "\\" else self._path.rsplit("\\", 1)[-1]

    def _tasks(self):
        return _FOLDERS[self._path]

    def GetTasks(self, flags=0):
        with _STORE_LOCK:
            tasks = list(self._tasks().values())
        if not flags & 1:
            tasks = [t for t in tasks if not t.Definition.Settings.Hidden]
        return _TaskList(tasks)

    def GetTask(self, path):
        with _STORE_LOCK:
            task = self._tasks().get(str(path).rsplit("\\", 1)[-1])
        if task is None:
            raise com_error(-2147024894, "The system cannot find the file specified.", None, None)
        return task

    def DeleteTask(self, name, flags=0):
        with _STORE_LOCK:
            if name not in self._tasks():
                raise com_error(-2147024894, "The system cannot find the file specified.", None, None)
            del self._tasks()[name]

    def GetFolders(self, flags=0):
        prefix = self._path.rstrip("\\") + "\\"
        with _STORE_LOCK:
            subs = [TaskFolder(p) for p in _FOLDERS if p != self._path and p.startswith(prefix)
                    and "\\" not in p[len(prefix):]]
        return _TaskList(subs)

    def CreateFolder(self, subFolderName, sddl=None):
        path = _norm_folder(self._path.rstrip("\\") + "\\" + subFolderName)
        with _STORE_LOCK:
            if path in _FOLDERS:
                raise com_error(-2147024713, "Cannot create a file when that file already exists.", None, None)
            _FOLDERS[path] = {}
        return TaskFolder(path)

    def RegisterTaskDefinition(self, path, definition, flags, userId=None, password=None, logonType=0, sddl=None):
        name = str(path).rsplit("\\", 1)[-1]
        if not name or any(ch in name for ch in '<>:"/|?*'):
            raise _sched_error(f"The task name {name!r} is not valid.", -2147024773)
        definition._validate()
        with _STORE_LOCK:
            exists = name in self._tasks()
            if flags & 6 == 2 and exists:
                raise com_error(-2147024713, "Cannot create a file when that file already exists.", None, None)
            if flags & 6 == 4 and not exists:
                raise com_error(-2147024894, "The system cannot find the file specified.", None, None)
            if not flags & 6:
                raise _sched_error("RegisterTaskDefinition needs TASK_CREATE (2) or TASK_UPDATE (4).", -2147024809)
            task = RegisteredTask(self._path, name, definition, userId, logonType)
            self._tasks()[name] = task
        return task


class _TaskList(Collection):
    def __init__(self, items):
        super().__init__()
        self._list = items

    def _items(self):
        return self._list


_BOUNDARY = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})?$")


class RegisteredTask(ComObject):
    _defaults = {"Enabled": True}

    def __init__(self, folder, name, definition, user, logon_type):
        super().__init__()
        self._folder = folder
        self._name = name
        self._definition = definition
        self._user = user
        self._logon_type = logon_type
        self._state = 3 if definition.Settings.Enabled else 1  # TASK_STATE_READY / DISABLED
        self._last_run = None

    def __repr__(self):
        return f"<RegisteredTask {self._name!r} state {self._state}>"

    @property
    def Name(self):
        return self._name

    @property
    def Path(self):
        return self._folder.rstrip("\\") + "\\" + self._name

    @property
    def State(self):
        return self._state

    def set_state(self, state):
        """Tests: put the task into a state (0 unknown, 1 disabled, 2 queued, 3 ready, 4 running)."""
        self._state = int(state)

    @property
    def Definition(self):
        return self._definition

    @property
    def LogonType(self):
        return self._logon_type

    @property
    def NextRunTime(self):
        trig = self._definition._triggers._list
        if not trig:
            return None
        return dt.datetime.fromisoformat(trig[0].StartBoundary[:19])

    @property
    def LastRunTime(self):
        """When the task last started; the zero date 1899-12-30 while it has never run."""
        return self._last_run or dt.datetime(1899, 12, 30)

    def Run(self, params=None):
        self._state = 4
        self._last_run = dt.datetime.now().replace(microsecond=0)
        return self

    def Stop(self, flags=0):
        self._state = 3


class TaskDefinition(ComObject):
    _defaults = {"Data": "", "XmlText": ""}

    def __init__(self):
        super().__init__()
        self._reg = _RegistrationInfo()
        self._settings = _TaskSettings()
        self._triggers = _Triggers()
        self._actions = _Actions()
        self._principal = _Principal()

    @property
    def RegistrationInfo(self):
        return self._reg

    @property
    def Settings(self):
        return self._settings

    @property
    def Triggers(self):
        return self._triggers

    @property
    def Actions(self):
        return self._actions

    @property
    def Principal(self):
        return self._principal

    def _validate(self):
        if not self._actions._list:
            raise _sched_error("The task definition has no action.", -2147216609)
        for trig in self._triggers._list:
            sb = trig.StartBoundary
            if trig._type == 1 and not sb:
                raise _sched_error("A time trigger needs a StartBoundary.")
            if sb and not _BOUNDARY.match(sb):
                raise _sched_error(f"(1,0):StartBoundary:{sb}: the task XML contains a value which is "
                                   "incorrectly formatted or out of range.")
            if sb:
                try:
                    dt.datetime.fromisoformat(sb[:19])
                except ValueError:
                    raise _sched_error(f"(1,0):StartBoundary:{sb}: value out of range.") from None
        for act in self._actions._list:
            if act._type == 0 and not act.Path:
                raise _sched_error("An exec action needs a Path.", -2147216609)


class _RegistrationInfo(ComObject):
    _defaults = {"Description": "", "Author": "", "Date": "", "Documentation": "", "Source": "",
                 "URI": "", "Version": ""}


class _TaskSettings(ComObject):
    _defaults = {"Enabled": True, "StartWhenAvailable": False, "Hidden": False,
                 "AllowDemandStart": True, "DeleteExpiredTaskAfter": "", "ExecutionTimeLimit": "PT72H",
                 "Priority": 7, "DisallowStartIfOnBatteries": True, "StopIfGoingOnBatteries": True,
                 "RunOnlyIfNetworkAvailable": False, "WakeToRun": False, "MultipleInstances": 1}


class _Principal(ComObject):
    _defaults = {"LogonType": 3, "RunLevel": 0, "UserId": "", "Id": ""}


class _Typed(ComObject):
    """A trigger or an action: a COM object with a read-only Type."""

    def __init__(self, type_):
        super().__init__()
        self._type = type_

    @property
    def Type(self):
        return self._type


class _Trigger(_Typed):
    _defaults = {"StartBoundary": "", "EndBoundary": "", "Enabled": True, "Id": "",
                 "ExecutionTimeLimit": "", "RandomDelay": "", "DaysInterval": 1}


class _Action(_Typed):
    _defaults = {"Path": "", "Arguments": "", "WorkingDirectory": "", "Id": ""}


class _TypedCollection(Collection):
    """The triggers or actions of a task definition; Create(type) adds one."""
    _item = None
    _types = ()
    _what = ""

    def __init__(self):
        super().__init__()
        self._list = []

    def _items(self):
        return self._list

    def Create(self, type_):
        if int(type_) not in self._types:
            raise _sched_error(f"Unknown {self._what} type {type_}.", -2147024809)
        item = self._item(int(type_))
        self._list.append(item)
        return item


class _Triggers(_TypedCollection):
    _item, _types, _what = _Trigger, (0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11), "trigger"

    def Clear(self):
        self._list.clear()


class _Actions(_TypedCollection):
    _item, _types, _what = _Action, (0, 5, 6, 7), "action"


# --------------------------------------------------------------------------
# speech

ESPEAK = "espeak-ng"
# Speaking aloud blocks for as long as the audio lasts, as a real voice does;
# tests may set this to False to skip the wait.
REALTIME = os.environ.get("VANTOR_SPEECH_REALTIME", "1") != "0"
# The process is ending: a voice still speaking aloud stops, as a real voice stops with the
# process it speaks in (set before the interpreter waits for the threads still running,
# one of them the thread the voice speaks in).
# (The worker threads' own hook, which waits for them, is registered first: the hooks run
# last first.)
_ENDING = threading.Event()
with contextlib.suppress(AttributeError, RuntimeError):  # (an interpreter already ending: nothing speaks on)
    threading._register_atexit(_ENDING.set)


# what a voice that cannot speak says (in the words of this add-in's users)
NO_VOICE = ("没有安装语音（找不到朗读程序 espeak-ng，它在这里代替系统的语音）：请安装 espeak-ng"
            "（Debian/Ubuntu：apt-get install espeak-ng），或把它放进程序搜索路径（PATH）中的文件夹")


def _voice_failed(e):
    """The voice program ran and failed (or hung)."""
    if isinstance(e, subprocess.TimeoutExpired):
        said = f"{e.timeout:g} 秒内没有读完"
    else:
        said = f"退出码 {e.returncode}"
    return com_error(-2147200966, f"朗读程序 espeak-ng 没能朗读（{said}）：请在终端运行 espeak-ng \"你好\" 检查它是否装好",
                     None, None)


def _espeak(text, rate):
    """The speech of `text` as a WAV file's bytes, read from the voice program's output: no
    file is written for it, so none is left when the process ends in the middle."""
    exe = shutil.which(ESPEAK)
    if exe is None:
        raise com_error(-2147200966, NO_VOICE, None, None)
    voice = "cmn" if re.search(r"[\u3400-\u9fff]", text or "") else "en"
    words_per_min = int(175 * (1.1 ** rate))
    # The program's sound library looks for a sound server even when the speech goes to its
    # output, and makes a folder for it (pulse-…) in the temporary folder, left there for
    # good: it is pointed at none, and plays nothing (the speech is read from its output).
    env = dict(os.environ, PULSE_SERVER="unix:" + os.devnull)
    # the text goes as one argument after "--", never through a shell
    return subprocess.run([exe, "-v", voice, "-s", str(words_per_min), "--stdout", "--", text or ""], env=env,
                          check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=120).stdout


def _audio(wav):
    """(the parameters, the frames) of a WAV file's bytes. Written to a stream, the voice
    program cannot go back to write the sizes into the file's head: the frames are as many
    as the bytes after the head hold."""
    with wave.open(io.BytesIO(wav), "rb") as w:
        params = w.getparams()
        frames = w.readframes(w.getnframes())
    width = params.sampwidth * params.nchannels or 1
    return params._replace(nframes=len(frames) // width), frames


class SpFileStream(ComObject):
    """A WAV file that a voice speaks into: Open(name, mode 3 = create), Close()."""

    _defaults = {"Format": None}

    def __init__(self):
        super().__init__()
        _need_com()
        self._path = None
        self._frames = []
        self._params = None

    def Open(self, FileName, FileMode=0, DoEvents=False):
        if int(FileMode) != 3:
            raise com_error(-2147200968, "The stand-in SpFileStream only opens files for writing (mode 3).", None, None)
        path = os.path.abspath(str(FileName))
        try:
            with open(path, "wb"):
                pass
        except OSError as e:
            raise com_error(-2147287036, f"{e.strerror}: {path}", None, None) from None
        self._path = path
        self._frames = []

    def _append(self, params, frames):
        self._params = params
        self._frames.append(frames)

    def Close(self):
        if self._path is None:
            return
        with wave.open(self._path, "wb") as out:
            if self._params is not None:
                out.setparams(self._params)
            else:
                out.setnchannels(1)
                out.setsampwidth(2)
                out.setframerate(22050)
            for chunk in self._frames:
                out.writeframes(chunk)
        self._path = None

    @property
    def Path(self):
        return self._path


class SpVoice(ComObject):
    def __init__(self):
        super().__init__()
        _need_com()
        self._rate = 0
        self._volume = 100
        self._output = None
        self.__dict__["spoken"] = []

    @property
    def Rate(self):
        return self._rate

    @Rate.setter
    def Rate(self, v):
        if not -10 <= int(v) <= 10:
            raise com_error(-2147024809, "The parameter is incorrect.", None, None)
        self._rate = int(v)

    @property
    def Volume(self):
        return self._volume

    @Volume.setter
    def Volume(self, v):
        if not 0 <= int(v) <= 100:
            raise com_error(-2147024809, "The parameter is incorrect.", None, None)
        self._volume = int(v)

    @property
    def AudioOutputStream(self):
        return self._output

    @AudioOutputStream.setter
    def AudioOutputStream(self, stream):
        if stream is not None and not isinstance(stream, SpFileStream):
            raise com_error(-2147024809, "The parameter is incorrect.", None, None)
        self._output = stream

    def Speak(self, Text, Flags=0):
        """Speak into the output stream, or aloud (the audio is discarded;
        the call lasts as long as the audio would)."""
        text = "" if Text is None else str(Text)
        SPOKEN.append(text)
        try:
            params, frames = _audio(_espeak(text, self._rate))
        except (subprocess.CalledProcessError, subprocess.TimeoutExpired) as e:
            raise _voice_failed(e) from None
        if self._output is not None:
            if self._output._path is None:
                raise com_error(-2147200968, "The output stream is not open.", None, None)
            self._output._append(params, frames)
        elif REALTIME:  # as long as the audio lasts, or until the process ends
            _ENDING.wait(params.nframes / float(params.framerate or 1))
        return 1


SPOKEN: list = []  # every text a voice was asked to speak


PROGIDS = {
    "schedule.service": TaskService,
    "schedule.service.1": TaskService,
    "sapi.spvoice": SpVoice,
    "sapi.spfilestream": SpFileStream,
}


def _on_reset():
    reset()
    SPOKEN.clear()


state.RESET_HOOKS.append(_on_reset)
