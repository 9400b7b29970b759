"""Task scheduler and speech behind win32com.client.Dispatch."""
import os
import shutil
import threading
import wave

import pytest
import pythoncom
import pywintypes
import win32com.client

from vantorhost import services


def _definition(service, boundary="2026-05-01T08:00:00"):
    d = service.NewTask(0)
    d.RegistrationInfo.Description = "任务完成Toast通知"
    d.Settings.Hidden = True
    trigger = d.Triggers.Create(1)
    trigger.StartBoundary = boundary
    action = d.Actions.Create(0)
    action.Path = "powershell"
    action.Arguments = '-NoProfile -Command "x"'
    return d


def test_task_scheduler_keeps_tasks(host):
    service = win32com.client.Dispatch("Schedule.Service")
    with pytest.raises(pywintypes.com_error):
        service.GetFolder("\\")  # not connected yet
    service.Connect()
    root = service.GetFolder("\\")
    root.RegisterTaskDefinition("NotifyToastTask_a", _definition(service), 6, "", "", 3)
    root.RegisterTaskDefinition("NotifyToastTask_b", _definition(service), 6, "", "", 3)
    assert [t.Name for t in root.GetTasks(1)] == ["NotifyToastTask_a", "NotifyToastTask_b"]
    assert root.GetTasks(0).Count == 0  # hidden tasks only with flag 1
    task = root.GetTask("NotifyToastTask_a")
    assert task.State == 3 and task.LogonType == 3
    assert task.Definition.Actions(1).Path == "powershell"
    assert task.Definition.Triggers(1).StartBoundary == "2026-05-01T08:00:00"
    task.set_state(0)
    for t in root.GetTasks(1):
        if t.State == 0:
            root.DeleteTask(t.Name, 0)
    assert list(services.registered_tasks()) == ["NotifyToastTask_b"]


@pytest.mark.parametrize("boundary", ["2026-13-01T08:00:00", "tomorrow", "2026-05-01 08:00:00"])
def test_task_scheduler_refuses_bad_start_times(host, boundary):
    service = win32com.client.Dispatch("Schedule.Service")
    service.Connect()
    with pytest.raises(pywintypes.com_error):
        service.GetFolder("\\").RegisterTaskDefinition("T", _definition(service, boundary), 6, "", "", 3)
    assert services.registered_tasks() == {}


def test_com_must_be_initialised_on_other_threads(host):
    errors = []

    def without():
        try:
            win32com.client.Dispatch("Schedule.Service")
        except pywintypes.com_error as e:
            errors.append(e)

    def with_init():
        pythoncom.CoInitialize()
        try:
            win32com.client.Dispatch("SAPI.SpVoice")
        finally:
            pythoncom.CoUninitialize()

    for target in (without, with_init):
        t = threading.Thread(target=target)
        t.start()
        t.join()
    assert len(errors) == 1
    assert [kind for _, kind in pythoncom.calls] == ["init", "uninit"]


@pytest.mark.skipif(shutil.which("espeak-ng") is None, reason="espeak-ng is not installed")
def test_speech_into_a_wav_file(tmp_path, host):
    voice = win32com.client.Dispatch("SAPI.SpVoice")
    voice.Rate = 0
    voice.Volume = 100
    stream = win32com.client.Dispatch("SAPI.SpFileStream")
    target = tmp_path / "output.wav"
    stream.Open(str(target), 3)
    kept = voice.AudioOutputStream
    voice.AudioOutputStream = stream
    assert voice.Speak("你好，世界") == 1
    voice.AudioOutputStream = kept
    stream.Close()
    with wave.open(str(target)) as w:
        assert w.getnframes() > 0 and w.getframerate() > 0
    assert services.SPOKEN == ["你好，世界"]


def test_speech_stream_refuses_an_unwritable_file(tmp_path, host):
    stream = win32com.client.Dispatch("SAPI.SpFileStream")
    with pytest.raises(pywintypes.com_error):
        stream.Open(os.path.join(str(tmp_path), "no", "such", "folder", "output.wav"), 3)
    voice = win32com.client.Dispatch("SAPI.SpVoice")
    with pytest.raises(pywintypes.com_error):
        voice.Rate = 11


def test_unknown_prog_id():
    with pytest.raises(pywintypes.com_error):
        win32com.client.Dispatch("No.Such.Thing")
