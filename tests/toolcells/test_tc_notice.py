"""Scheduled desktop notice: the registered task, its PowerShell text, the start time
and the clean-up of earlier notices, against the stand-in Task Scheduler."""
import base64
import datetime as dt

import pytest
import pythoncom
from vantorhost import services

import vantorpy.toolcells as t

OPTIONS = "-NoProfile -NonInteractive -NoLogo -WindowStyle Hidden -ExecutionPolicy Bypass -Command"


def ps_text(s):
    b64 = base64.b64encode(s.encode("utf-8")).decode("ascii")
    return f"[Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('{b64}'))"


def expected_arguments(title, content):
    script = ("[Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, ContentType = "
              "WindowsRuntime] | Out-Null; $template = [Windows.UI.Notifications.ToastNotificationManager]::"
              "GetTemplateContent([Windows.UI.Notifications.ToastTemplateType]::ToastText01); $toastXml = "
              "$template.GetElementsByTagName('text'); $toastXml.AppendChild($template.CreateTextNode("
              + ps_text(content) +
              ")) | Out-Null; $toast = [Windows.UI.Notifications.ToastNotification]::new($template); "
              "[Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier("
              + ps_text(title) + ").Show($toast);")
    return f'{OPTIONS} "{script}"'


@pytest.fixture(autouse=True)
def fresh_scheduler():
    services.reset()
    yield
    services.reset()


def only_task():
    tasks = services.registered_tasks()
    assert len(tasks) == 1
    return next(iter(tasks.items()))


def test_registered_definition():
    before = dt.datetime.now().replace(microsecond=0)
    assert t.win_notification("完成", "报表已生成") is None
    after = dt.datetime.now()
    name, task = only_task()
    assert name.startswith("NotifyToastTask_") and len(name) == 52
    d = task.Definition
    assert (d.RegistrationInfo.Description, d.RegistrationInfo.Author) == ("任务完成Toast通知", "Dovrin")
    assert (d.Settings.Enabled, d.Settings.StartWhenAvailable, d.Settings.Hidden) == (True, True, True)
    (trigger,), (action,) = list(d.Triggers), list(d.Actions)
    assert (trigger.Type, trigger.Enabled, action.Type, action.Path) == (1, True, 0, "powershell")
    start = dt.datetime.strptime(trigger.StartBoundary, "%Y-%m-%dT%H:%M:%S")
    assert before + dt.timedelta(seconds=3) <= start <= after + dt.timedelta(seconds=3)
    assert task.LogonType == 3
    assert action.Arguments == expected_arguments("完成", "报表已生成")


@pytest.mark.parametrize("title,content", [
    ("提醒", "开会"),
    ("it's done", 'say "hi"'),
    ("$(Remove-Item C:\\x)", "`whoami`; exit"),
    ("a')); Start-Process calc; ('", "line one\nline two\r\n\"end"),
    ("‘smart’ “quotes”", "\\\"backslash-quote"),
])
def test_cell_text_cannot_change_the_command(title, content):
    t.win_notification(title, content, 0)
    _, task = only_task()
    args = list(task.Definition.Actions)[0].Arguments
    assert args == expected_arguments(title, content)
    # only the two quotes around the script, no line break, and the script's single
    # quotes are its own fixed literals: the texts travel as base64 only
    assert args.count('"') == 2 and "\n" not in args and "\r" not in args
    assert args.count("'") == 6
    decoded = [base64.b64decode(b).decode() for b in __import__("re").findall(r"FromBase64String\('([^']*)'\)", args)]
    assert decoded == [content, title]


def test_start_time():
    t.win_notification("t", "c", 5, "2030-01-02T03:04:05")
    _, task = only_task()
    assert list(task.Definition.Triggers)[0].StartBoundary == "2030-01-02T03:04:05"
    services.reset()
    before = dt.datetime.now().replace(microsecond=0)
    t.win_notification("t", "c", -60)
    start = dt.datetime.strptime(list(only_task()[1].Definition.Triggers)[0].StartBoundary, "%Y-%m-%dT%H:%M:%S")
    assert before - dt.timedelta(seconds=60) <= start <= dt.datetime.now() - dt.timedelta(seconds=59)


@pytest.mark.parametrize("when", ["2030-02-30T10:00:00", "tomorrow", "2030-01-01 10:00:00",
                                  "2030-01-01T10:00:00' ; calc", "2030-01-01T25:00:00", "２０３０-01-01T10:00:00"])
def test_bad_start_time_refused_before_the_scheduler_is_touched(when):
    t.win_notification("old", "c")
    name, task = only_task()
    task.set_state(0)  # would be cleaned up by a call that reaches the scheduler
    with pytest.raises(ValueError, match="target_datetime"):
        t.win_notification("t", "c", 3, when)
    assert list(services.registered_tasks()) == [name]


def _task(title, state=None, fired=False, running=False):
    t.win_notification(title, "c")
    new = [task for n, task in services.registered_tasks().items() if n not in _task.seen]
    task = new[0]
    _task.seen.add(task.Name)
    if fired or running:
        task.Run()
    if fired:
        task.Stop()
    if state is not None:
        task.set_state(state)
    return task.Name


def test_earlier_notices_cleaned_up():
    _task.seen = set()
    gone = [_task("unknown", state=0), _task("fired", fired=True), _task("fired-disabled", fired=True, state=1)]
    kept = [_task("ready"), _task("running", running=True), _task("disabled", state=1), _task("queued", state=2)]
    # a task of another program, fired, is not ours
    other = services.TaskService()
    other.Connect()
    d = other.NewTask(0)
    d.Actions.Create(0).Path = "x.exe"
    other.GetFolder("\\").RegisterTaskDefinition("OtherTask", d, 6, "", "", 3).Run()
    t.win_notification("new", "c")
    names = set(services.registered_tasks())
    assert not names & set(gone)
    assert set(kept) | {"OtherTask"} <= names and len(names) == len(kept) + 2


def test_com_is_paired_and_types_checked(monkeypatch):
    start = len(pythoncom.calls)
    t.win_notification("a", "b")

    def refuse(*a, **k):
        raise pythoncom.com_error(-2147024891, "Access is denied.", None, None)
    monkeypatch.setattr(services.TaskFolder, "RegisterTaskDefinition", refuse)
    with pytest.raises(pythoncom.com_error):
        t.win_notification("a", "b")
    kinds = [k for _, k in pythoncom.calls[start:]]
    assert kinds == ["init", "uninit", "init", "uninit"]
    for args, name, got in [(("a", "b", 5.0), "delay_seconds", "float"), (("a", "b", True), "delay_seconds", "bool"),
                            ((None, "b"), "title", "NoneType"), (("a", "b", 3, None), "target_datetime", "NoneType")]:
        with pytest.raises(TypeError, match=rf"Argument '{name}' has incorrect type \(expected \w+, got {got}\)"):
            t.win_notification(*args)
    assert len(pythoncom.calls) == start + 4  # refused before COM was touched
