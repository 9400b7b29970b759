"""The settings dialog under Xvfb: layout, fields, saving, cancelling and the eye buttons."""
import json
import os
import tkinter as tk
from tkinter import ttk

import pytest

from rbhelp import (UNREADABLE, beside, boxes, drive, find, key, one, read_bytes, type_into, typed, View, write_bytes,
                    write_cfg, xdotool)




def test_first_opening_without_file_then_save(env):
    ribbon, host, mp = env
    seen = {}

    def look(v: View):
        d = v.dialog
        d.update_idletasks()
        seen["title"] = d.title()
        seen["geometry"] = d.geometry()
        seen["resizable"] = d.resizable()
        nb = one(d, ttk.Notebook)
        seen["tabs"] = [nb.tab(t, "text") for t in nb.tabs()]
        seen["selected"] = nb.index(nb.select())
        seen["hints"] = [(v.llm(r).get(), v.llm(r).get_value()) for r in range(3)] + \
                        [(v.mail(r).get(), v.mail(r).get_value()) for r in range(3)]
        seen["masks"] = [(v.llm(1).get(), str(v.llm(1).cget("show"))), (v.mail(1).get(), str(v.mail(1).cget("show"))),
                         str(v.llm(0).cget("show"))]
        seen["eyes"] = [v.eye("大语言模型配置").cget("text"), v.eye("SMTP设置").cget("text")]
        seen["rows"] = v.rows()
        seen["headings"] = [v.tree.heading(c, "text") for c in ("name", "longitude", "latitude")]
        seen["grab"] = str(d.grab_current())
        seen["close_handler"] = d.protocol("WM_DELETE_WINDOW")

    def save(v):
        v.button("保存").invoke()

    drive(ribbon, mp, look, save)
    assert seen["title"] == "墨澄应用配置"
    assert seen["geometry"] == "700x700+610+190"  # centred on the 1920x1080 screen
    assert seen["resizable"] == (True, True)
    assert seen["tabs"] == ["    大语言模型    ", "    邮件配置    ", "    地理位置    "]
    assert seen["selected"] == 0
    hints = [h for h, _ in seen["hints"]]
    assert hints[0].startswith("例如：https://") and hints[0].endswith("/api/v3")
    assert hints[1:3] == ["例如：3f9e1b7c-5d20-4c81-b6e3-eeeeeeeee", "例如：deepseek-chat"]
    assert hints[3].startswith("例如：") and "@" in hints[3]
    assert hints[4] == "例如：Hd4Rq8VnT2pLwKsY" and hints[5].startswith("例如：")
    assert all(value == "" for _, value in seen["hints"])
    # no key saved: the key rows show their hints as hints, not as a row of "*"
    assert seen["masks"] == [("例如：3f9e1b7c-5d20-4c81-b6e3-eeeeeeeee", ""), ("例如：Hd4Rq8VnT2pLwKsY", ""), ""]
    assert seen["eyes"] == ["👁", "👁"]
    assert seen["rows"] == [] and seen["headings"] == ["地点名称", "经度", "纬度"]
    assert seen["grab"] == "." and seen["close_handler"].endswith("destroy")

    path = ribbon.CONFIG_FILE_PATH
    assert boxes(host) == [("showinfo", "成功", "配置已保存到 " + path)]
    assert host.STATE.messages[0]["parent"] is not None
    assert json.loads(read_bytes(path)) == {
        "llm": {"LLM_URL": "", "LLM_KEY": "", "LLM_MODEL_NAME": ""},
        "mail": {"MAIL_SENDER": "", "MAIL_PASSWORD": "", "MAIL_SMTP_SERVER": ""},
        "geo": []}


def test_typed_values_are_saved_as_typed_and_other_members_kept(env):
    ribbon, host, mp = env
    path = ribbon.CONFIG_FILE_PATH
    write_cfg(path, {"llm": {"LLM_URL": "https://old.example.com", "EXTRA": "dropped", "LLM_KEY": "k0"},
                     "mine": {"keep": "我"}})
    initial = {}

    def fill(v):
        initial["notices"] = notices(v)
        initial["url"] = v.llm(0).get_value()
        initial["key"] = v.llm(1).get_value()
        initial["model"] = v.llm(2).get()
        type_into(v.llm(2), "  deepseek-chat ")
        type_into(v.mail(0), "me@example.com")
        type_into(v.mail(1), "p@ss word")
        type_into(v.mail(2), "smtp.example.com")
        v.button("保存").invoke()

    drive(ribbon, mp, fill)
    assert initial == {"notices": [], "url": "https://old.example.com", "key": "k0", "model": "例如：deepseek-chat"}
    assert boxes(host) == [("showinfo", "成功", "配置已保存到 " + path)]
    assert beside(path) == []  # a file that could be read is replaced, not kept
    saved = json.loads(read_bytes(path))
    assert list(saved) == ["llm", "mine", "mail"]  # no "geo": neither loaded nor edited
    assert saved["llm"] == {"LLM_URL": "https://old.example.com", "LLM_KEY": "k0", "LLM_MODEL_NAME": "  deepseek-chat "}
    assert list(saved["mail"]) == ["MAIL_SENDER", "MAIL_PASSWORD", "MAIL_SMTP_SERVER"]
    assert saved["mail"]["MAIL_PASSWORD"] == "p@ss word"
    assert saved["mine"] == {"keep": "我"}


def notices(v):
    return [str(w.cget("text")) for w in find(v.dialog, ttk.Label) if str(w.cget("text")).startswith("设置文件 ")]


@pytest.mark.parametrize("content", UNREADABLE.values(), ids=UNREADABLE.keys())
def test_saving_over_an_unreadable_file_keeps_it_aside_and_says_where(env, content):
    """A user who opens the window to fix one account over a file it cannot read: the
    window says so, and the save keeps that file's bytes beside the new one and names them."""
    ribbon, host, mp = env
    path = ribbon.CONFIG_FILE_PATH
    kept = [path + ".unreadable", path + ".unreadable.2"]
    seen = []

    def fix_one_account(v):
        seen.append(notices(v))
        assert v.llm(1).get_value() == "" and v.rows() == []
        type_into(v.llm(1), "sk-new")
        type_into(v.mail(0), "me@example.com")
        v.button("保存").invoke()

    for n, old in enumerate([content, content + b"]"]):  # the second time broken again by hand
        write_bytes(path, old)
        host.STATE.messages.clear()
        drive(ribbon, mp, fix_one_account)
        [notice] = seen[n]
        assert path in notice and kept[n] in notice
        [(kind, title, text)] = boxes(host)
        assert (kind, title) == ("showinfo", "成功")
        first, sentence = text.split("\n")
        assert first == "配置已保存到 " + path and kept[n] in sentence
        assert read_bytes(kept[n]) == old
        saved = json.loads(read_bytes(path))
        assert saved["llm"] == {"LLM_URL": "", "LLM_KEY": "sk-new", "LLM_MODEL_NAME": ""}
        assert saved["mail"]["MAIL_SENDER"] == "me@example.com" and saved["geo"] == []
    assert read_bytes(kept[0]) == content
    assert beside(path) == [os.path.basename(k) for k in kept]


def test_failed_save_keeps_the_dialog_open_and_a_later_save_works(env):
    ribbon, host, mp = env
    real = ribbon.save_config
    answers = [False]
    mp.setattr(ribbon, "save_config", lambda config: answers.pop(0) if answers else real(config))
    state = {}

    def first(v):
        type_into(v.llm(2), "m1")
        v.button("保存").invoke()
        state["open"] = bool(v.dialog.winfo_exists())

    def second(v):
        v.button("保存").invoke()

    drive(ribbon, mp, first, second)
    assert state["open"]
    assert boxes(host) == [("showerror", "错误", "保存配置失败"),
                           ("showinfo", "成功", "配置已保存到 " + ribbon.CONFIG_FILE_PATH)]
    assert json.loads(read_bytes(ribbon.CONFIG_FILE_PATH))["llm"]["LLM_MODEL_NAME"] == "m1"


def test_cancel_writes_nothing(env):
    ribbon, host, mp = env
    path = ribbon.CONFIG_FILE_PATH
    write_cfg(path, {"geo": [{"name": "A", "longitude": "1", "latitude": "2"}]})
    before = read_bytes(path)

    def edit(v):
        type_into(v.llm(0), "https://new.example.com")
        v.button("删除地点")  # exists
        v.tree.focus("0")
        v.button("删除地点").invoke()
        assert v.rows() == []

    def cancel(v):
        v.button("取消").invoke()

    drive(ribbon, mp, edit, cancel)
    assert read_bytes(path) == before
    assert tk._default_root is None


@pytest.mark.parametrize("title", ["大语言模型配置", "SMTP设置"])
@pytest.mark.parametrize("record, shown", [
    ({"llm": {"LLM_KEY": "sk-1"}, "mail": {"MAIL_PASSWORD": "pw"}}, [("*", "👁"), ("", "🙈"), ("*", "👁")]),
    # no key saved: the hint stays readable whatever the eye says; a key typed then follows it
    ({}, [("", "👁"), ("", "🙈"), ("", "👁"), ("*", "👁")]),
])
def test_eye_button_masks_and_unmasks(env, title, record, shown):
    ribbon, host, mp = env
    write_cfg(ribbon.CONFIG_FILE_PATH, record)
    states = []

    def press(v):
        secret = v.field(title, 1)
        eye = v.eye(title)
        assert isinstance(eye, tk.Button) and not isinstance(eye, ttk.Button)
        states.append((str(secret.cget("show")), eye.cget("text")))
        for _ in range(2):
            eye.invoke()
            states.append((str(secret.cget("show")), eye.cget("text")))
        if not record:
            type_into(secret, "new-key")
            states.append((str(secret.cget("show")), eye.cget("text")))
        v.button("取消").invoke()

    drive(ribbon, mp, press)
    assert states == shown


def test_coordinate_link_opens_the_lookup_site(env):
    ribbon, host, mp = env

    def click(v):
        link = one(v.dialog, ttk.Label, "查坐标")
        assert str(link.cget("foreground")) == "blue" and str(link.cget("cursor")) == "hand2"
        link.event_generate("<Button-1>", x=2, y=2)
        v.button("取消").invoke()

    drive(ribbon, mp, click)
    assert host.STATE.browser == [ribbon.GEO_LOOKUP_URL]
    assert ribbon.GEO_LOOKUP_URL.startswith("https://") and ribbon.GEO_LOOKUP_URL.count("/") == 3


@pytest.mark.parametrize("record, error", [
    ({"llm": "not an object"}, AttributeError),
    ({"geo": "abc"}, AttributeError),
    ({"geo": [1]}, AttributeError),
    ({"geo": None}, TypeError),
    ({"geo": 0}, TypeError),
])
def test_broken_sections_reach_the_caller_and_leave_no_window(env, record, error):
    ribbon, host, mp = env
    write_cfg(ribbon.CONFIG_FILE_PATH, record)
    opened = []
    # a dialog that opens anyway is closed at once instead of waiting for a user
    mp.setattr(tk.Misc, "mainloop", lambda self, n=0: (opened.append(1), self.destroy()))
    with pytest.raises(error):
        ribbon.show_config_dialog(None)
    assert opened == []
    assert tk._default_root is None


def test_wrong_argument_count_fails_before_anything_shows(env):
    ribbon, host, mp = env
    with pytest.raises(TypeError):
        ribbon.show_config_dialog()
    with pytest.raises(TypeError):
        ribbon.show_config_dialog(1, 2)
    assert tk._default_root is None


# the keys pressed in a field being edited, one after another (Escape last), and what the
# field holds before the last: Return and the keypad's Enter are the field's, as in the
# argument dialogs (nothing saved, the window stays); a text an input method hands over is
# the field's too; Escape is 取消
KEYS = {
    "escape": (["Escape"], "new"),
    "return, then escape": (["Return", "Escape"], "newz"),
    "keypad enter, then escape": (["KP_Enter", "Escape"], "newz"),
    "chinese text handed over, then escape": (["Escape"], "new模型名"),
}


@pytest.mark.parametrize("keys, holds", KEYS.values(), ids=KEYS.keys())
def test_escape_is_cancel_and_return_saves_nothing(env, keys, holds):
    """Under real key events: the window closes on Escape and nothing is written, whatever
    was typed or pressed before it."""
    ribbon, host, mp = env
    path = ribbon.CONFIG_FILE_PATH
    write_cfg(path, {"llm": {"LLM_URL": "https://old.example.com"}})
    before = read_bytes(path)
    seen = []

    def still_open(v):
        seen.append((v.llm(2).get(), bool(v.dialog.winfo_exists()), boxes(host)))

    model = lambda v: v.llm(2)  # noqa: E731
    steps = typed(model, "new")
    for k in keys[:-1]:  # each followed by a key typed after it: handled once that one is there
        steps += [key(k), *typed(model, "z")]
    if "模型" in holds:
        steps += typed(model, "模型名")
    steps += [still_open, key(keys[-1])]
    drive(ribbon, mp, *steps)
    assert seen == [(holds, True, [])]
    assert read_bytes(path) == before and boxes(host) == []
    assert tk._default_root is None


def test_escape_in_the_place_editor_closes_only_it(env):
    """The editor's Escape is its own 取消: the place is not added and the settings window
    stays; the next Escape closes that window, and nothing is written."""
    ribbon, host, mp = env
    path = ribbon.CONFIG_FILE_PATH
    seen = {}

    def open_editor(v):
        v.button("添加地点").invoke()

    def editor_closed(v):
        if v.entry_window() is not None:
            return False
        seen["rows"], seen["open"] = v.rows(), bool(v.dialog.winfo_viewable())

    field = lambda v: v.entry_fields()[0]  # noqa: E731
    drive(ribbon, mp, open_editor, *typed(field, "仓库"), key("Escape"), editor_closed,
          *typed(lambda v: v.llm(0), "x"), key("Escape"))
    assert seen == {"rows": [], "open": True}
    assert not os.path.exists(path) and boxes(host) == []


def test_escape_while_the_connection_test_runs_writes_nothing(env):
    """Escape once the test's progress row shows: the window closes at once, nothing is
    saved, and the answer that comes later finds no window to report to."""
    import sys
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "peers"))
    from llm_server import LLMServer
    ribbon, host, mp = env
    server = LLMServer(key="sk-local", held=True).start()
    server.script("m1", ["我是", "助手"])
    try:
        def start(v):
            for row, text in enumerate([server.base_url, "sk-local", "m1"]):
                type_into(v.llm(row), text)
            v.button("测试大语言模型配置").invoke()

        def running(v):
            # the progress row shows and the request waits at the service's door
            return (bool(v.progress_row("大语言模型配置")) and len(server.door) == 1) or False

        drive(ribbon, mp, start, running, *typed(lambda v: v.llm(2), "x"), key("Escape"))
        assert not os.path.exists(ribbon.CONFIG_FILE_PATH)
    finally:
        server.stop()
    assert boxes(host) == []


# typed into the address fields with a Chinese input method's full-width forms -> saved
# (a character with no key of its own is typed by lending it a spare key for a moment:
# a few of them per field, none twice in a row)
ADDRESSES = {
    "llm": ("ｈttps：//llm．example．com／v1", "https://llm.example.com/v1"),
    "sender": ("me＠qq。ｃom", "me@qq.com"),
    "server": ("smtp。qq．com", "smtp.qq.com"),
}


def test_full_width_addresses_are_saved_in_ascii_and_keys_as_typed(env):
    """An address never holds full-width forms: typed so (key by key), it is saved as its
    ASCII form. A key, a password and a model name are saved exactly as typed (a key's
    full-width letters are said when it is used)."""
    ribbon, host, mp = env
    def page(n):  # a step: the notebook's page n shown, as a click on its tab does
        return lambda v: one(v.dialog, ttk.Notebook).select(n)

    steps = []
    for (title, row), (text, _) in zip([("大语言模型配置", 0), ("SMTP设置", 0), ("SMTP设置", 2)], ADDRESSES.values()):
        steps += [page(0 if title == "大语言模型配置" else 1), *typed(lambda v, t=title, r=row: v.field(t, r), text)]
    steps += [page(0), *typed(lambda v: v.llm(1), "sk－1"), *typed(lambda v: v.llm(2), "模型　1")]

    def save(v):
        v.button("保存").invoke()

    drive(ribbon, mp, *steps, save)
    saved = json.loads(read_bytes(ribbon.CONFIG_FILE_PATH))
    assert [saved["llm"]["LLM_URL"], saved["mail"]["MAIL_SENDER"], saved["mail"]["MAIL_SMTP_SERVER"]] == \
        [ascii for _, ascii in ADDRESSES.values()]
    assert saved["llm"]["LLM_KEY"] == "sk－1" and saved["llm"]["LLM_MODEL_NAME"] == "模型　1"


def test_tab_reaches_save_and_cancel_and_space_presses_cancel(env):
    """From the window, Tab goes through the page shown to 保存 and 取消, Return saves
    nothing on the way; Space on the focused 取消 closes the window without writing."""
    from tkwidgets import tab_stops
    ribbon, host, mp = env
    seen = {}

    def tour(v):
        if not v.dialog.winfo_viewable():
            return False
        save, cancel = seen["buttons"] = str(v.button("保存")), str(v.button("取消"))
        v.dialog.focus_force()
        v.dialog.update()
        seen["stops"] = tab_stops(v, save, cancel, lambda path: xdotool("key", "Return"))

    drive(ribbon, mp, tour, key("space"))
    (save, cancel), stops = seen["buttons"], seen["stops"]
    assert save in stops and stops[-1] == cancel, stops
    assert not os.path.exists(ribbon.CONFIG_FILE_PATH) and boxes(host) == []
