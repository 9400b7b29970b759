"""Text-to-speech: the voice through the stand-in (espeak-ng) into "output.wav",
measured with sox, and the cell's frames and final text."""
import asyncio
import re
import shutil
import subprocess
import threading

import pytest
import pythoncom
from vantorhost import services

import vantorpy.toolcells as t
import vantorpy.utils as utils

pytestmark = pytest.mark.skipif(not (shutil.which("espeak-ng") and shutil.which("sox")),
                                reason="espeak-ng and sox are needed")

FRAMES = ["读.", "读..", "读..."]


def sox_stat(path):
    """(length in seconds, RMS amplitude) as sox measures the file."""
    out = subprocess.run(["sox", str(path), "-n", "stat"], capture_output=True, text=True, timeout=60).stderr
    length = float(re.search(r"Length \(seconds\):\s*([\d.]+)", out).group(1))
    rms = float(re.search(r"RMS\s+amplitude:\s*([\d.]+)", out).group(1))
    return length, rms


def test_speech_into_the_wav_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "output.wav").write_bytes(b"old")
    start = len(pythoncom.calls)
    assert t._tts("The quarterly report is ready for review.", True) == "阅读完毕"
    length, rms = sox_stat(tmp_path / "output.wav")
    assert 1.0 < length < 10.0 and rms > 0.01
    assert t._tts("", is_save=1) == "阅读完毕"  # an empty text gives an empty but valid file
    assert sox_stat(tmp_path / "output.wav")[0] < 0.5
    assert [k for _, k in pythoncom.calls[start:]] == ["init", "uninit"] * 2


def test_unwritable_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "output.wav").mkdir()  # a folder in the way: the file cannot be created
    with pytest.raises(RuntimeError, match="^无法写入文件: ") as info:
        t._tts("x", True)
    assert info.value.__cause__ is not None


def run_cell(gen, on_value=None):
    """Drive an asynchronous generator as the host does; returns its values."""
    async def drive():
        values = []
        async for v in gen:
            values.append(v)
            if on_value:
                on_value(values)
        return values
    return asyncio.run(drive())


def test_cell_shows_frames_then_done(monkeypatch):
    monkeypatch.setattr(utils, "READIND_ANIMATION", FRAMES)
    release = threading.Event()
    calls = []

    def slow_voice(text):
        calls.append(text)
        assert release.wait(30)
        return "阅读完毕"
    monkeypatch.setattr(t, "_tts", slow_voice)

    def watch(values):
        if len(values) == 5:  # the speech ends while the fifth frame shows
            release.set()
    values = run_cell(t.tts("长文本"), watch)
    assert values == FRAMES + FRAMES[:2] + ["阅读完毕"] and calls == ["长文本"]


def test_failure_and_real_voice(monkeypatch):
    monkeypatch.setattr(utils, "READIND_ANIMATION", FRAMES)
    monkeypatch.setattr(services, "REALTIME", False)
    spoken = len(services.SPOKEN)
    values = run_cell(t.tts("hello"))
    assert values[-1] == "阅读完毕" and values[:-1] == (FRAMES * len(values))[:len(values) - 1]
    assert services.SPOKEN[spoken:] == ["hello"]

    def broken(text):
        raise pythoncom.com_error(-2147200966, "No voice is installed.", None, None)
    monkeypatch.setattr(t, "_tts", broken)
    values = run_cell(t.tts("x"))
    assert values[0] == FRAMES[0] and values[-1].startswith("出错: ") and "No voice is installed." in values[-1]


NO_VOICE = ("没有安装语音（找不到朗读程序 espeak-ng，它在这里代替系统的语音）：请安装 espeak-ng"
            "（Debian/Ubuntu：apt-get install espeak-ng），或把它放进程序搜索路径（PATH）中的文件夹")


@pytest.mark.parametrize("case, error, shown", [
    # a COM error shows its message, not the tuple it prints as
    ("COM error", lambda: pythoncom.com_error(-2147200966, "语音出错了。", None, None), "语音出错了。"),
    ("COM error with a description",
     lambda: pythoncom.com_error(-2147352567, "Exception occurred.", (0, "SAPI", "找不到语音。", None, 0, 0), None),
     "找不到语音。"),
    ("other error", lambda: RuntimeError("无法写入文件: 只读"), "无法写入文件: 只读"),
])
def test_a_failed_voice_shows_its_message(monkeypatch, case, error, shown):
    monkeypatch.setattr(utils, "READIND_ANIMATION", FRAMES)

    def broken(text):
        raise error()
    monkeypatch.setattr(t, "_tts", broken)
    assert run_cell(t.tts("x"))[-1] == "出错: " + shown


@pytest.mark.parametrize("way", ["aloud", "into the file"])
def test_without_the_voice_program_the_cell_says_to_install_it(monkeypatch, tmp_path, way):
    """The stand-in's voice is espeak-ng: without it, the reason in Chinese."""
    monkeypatch.setattr(utils, "READIND_ANIMATION", FRAMES)
    monkeypatch.setenv("PATH", str(tmp_path))
    monkeypatch.chdir(tmp_path)
    if way == "aloud":
        assert run_cell(t.tts("你好"))[-1] == "出错: " + NO_VOICE
    else:
        with pytest.raises(pythoncom.com_error) as info:
            t._tts("你好", True)
        assert info.value.strerror == NO_VOICE


def test_closing_the_cell_stops_frames_not_speech(monkeypatch):
    monkeypatch.setattr(utils, "READIND_ANIMATION", FRAMES)
    release, finished = threading.Event(), threading.Event()

    def slow_voice(text):
        release.wait(30)
        finished.set()
    monkeypatch.setattr(t, "_tts", slow_voice)

    async def drive():
        gen = t.tts("x")
        first = await gen.__anext__()
        await gen.aclose()
        with pytest.raises(StopAsyncIteration):
            await gen.__anext__()
        release.set()
        # the speech goes on to its end on its worker thread
        await asyncio.get_running_loop().run_in_executor(None, finished.wait, 30)
        return first
    assert asyncio.run(drive()) == FRAMES[0] and finished.is_set()


@pytest.mark.parametrize("text", ["", "   ", "\u3000", " \u3000\t\n"], ids=["empty", "spaces", "U+3000", "mixed"])
def test_nothing_to_read_is_refused_not_reported_as_read(monkeypatch, text):
    monkeypatch.setattr(utils, "READIND_ANIMATION", FRAMES)
    calls = []
    monkeypatch.setattr(t, "_tts", lambda text: calls.append(text))
    seen = []
    with pytest.raises(ValueError) as info:
        run_cell(t.tts(text), seen.extend)
    assert str(info.value) == "没有要朗读的文字（参数 text 是空的或只有空格）：请填写要朗读的文字，或选有文字的单元格"
    assert seen == [] and calls == []   # no frame, no "阅读完毕", no voice
