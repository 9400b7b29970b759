"""The input-row builders."""
import tkinter as tk
from tkinter import ttk

import pytest

from fkhelp import opt, packed

CITIES = ["Beijing", "Shanghai", "Guangdong", "beihai", "Tianjin", "Chongqing", "Harbin"]


def listbox_items(frame):
    lb = [w for w in frame.winfo_children()[1].winfo_children() if isinstance(w, tk.Listbox)][0]
    return list(lb.get(0, "end")), lb


def test_dropdown(dialogs):
    d = dialogs()
    empty = d.make_dropdown("第一步：", "a", [])
    full = d.make_dropdown("第二步：", "b", ["甲", "乙"])
    assert d.variables["a"].get() == "" and d.variables["b"].get() == "甲"
    box = full.winfo_children()[0]
    assert full.winfo_children() == [box] and isinstance(box, ttk.Combobox)
    assert opt(box, "state") == "readonly" and box.get() == "甲"
    assert empty.winfo_children()[0].get() == ""
    assert opt(full, "text") == "第二步：" and packed(full)["pady"] == "0 15"
    assert d.controls == {"a": empty, "b": full}


def test_searchable_dropdown_filters_and_picks(dialogs):
    d = dialogs()
    frame = d.make_searchable_dropdown("第一步：地图", "map", CITIES)
    var = d.variables["map"]
    entry, list_frame = frame.winfo_children()
    items, lb = listbox_items(frame)
    d.dialog.update()
    assert var.get() == "" and items == CITIES and int(opt(lb, "height")) == 5
    assert list_frame.winfo_manager() == "pack"
    assert lb.curselection() == ()
    var.set("BEI")
    assert listbox_items(frame)[0] == ["Beijing", "beihai"]
    var.set("")
    assert listbox_items(frame)[0] == CITIES
    var.set("zzz")
    assert listbox_items(frame)[0] == [] and var.get() == "zzz"
    var.set("an")
    assert listbox_items(frame)[0] == ["Shanghai", "Guangdong", "Tianjin"]
    lb.selection_set(1)
    lb.event_generate("<<ListboxSelect>>")
    d.dialog.update()
    assert var.get() == "Guangdong" and list_frame.winfo_manager() == ""
    assert listbox_items(frame)[0] == ["Guangdong"]
    # focus brings the list back; leaving the entry hides it 100 ms later
    other = d.make_entry("其他", "other")
    entry.focus_force()
    d.dialog.update()
    assert list_frame.winfo_manager() == "pack"
    other.winfo_children()[0].focus_force()
    d.dialog.update()
    assert list_frame.winfo_manager() == "pack"
    d.dialog.after(150, lambda: None)
    d.dialog.after(160, lambda: seen.append(list_frame.winfo_manager()))
    seen = []
    while not seen:
        d.dialog.update()
    assert seen == [""]


def test_searchable_dropdown_with_pairs(dialogs):
    d = dialogs()
    frame = d.make_searchable_dropdown("股票", "code", [("600519", "贵州茅台"), ("000001", "平安银行")], default_index=0)
    assert len(listbox_items(frame)[0]) == 2 and d.variables["code"].get() == ""
    d.variables["code"].set("茅台")
    assert len(listbox_items(frame)[0]) == 1


def test_checkbox(dialogs):
    d = dialogs()
    frame = d.make_checkbox("显示图例", "legend")
    check = frame.winfo_children()[0]
    assert isinstance(frame, ttk.Frame) and isinstance(check, ttk.Checkbutton)
    assert packed(frame)["pady"] == "0 10" and opt(check, "text") == "显示图例"
    assert d.variables["legend"].get() is False and isinstance(d.variables["legend"], tk.BooleanVar)
    check.invoke()
    assert d.variables["legend"].get() is True
    assert d.make_checkbox("默认勾选", "on", True) and d.variables["on"].get() is True


def test_entry(dialogs):
    d = dialogs()
    frame = d.make_entry("第一步：标题", "title", "默认")
    entry = frame.winfo_children()[0]
    assert d.variables["title"].get() == "默认" and entry.get() == "默认"
    entry.delete(0, "end")
    entry.insert(0, "销售 “月报”")
    assert d.variables["title"].get() == "销售 “月报”"
    assert d.make_entry("空", "e") and d.variables["e"].get() == ""


PAIRS = [("中文", "zh"), ("英文", "en"), ("日文", "ja"), ("中文", "zh-Hant")]


def pick(frame, index):
    box = frame.winfo_children()[0]
    box.current(index)
    box.event_generate("<<ComboboxSelected>>")
    box.update()


@pytest.mark.parametrize("default, shown, value", [
    ("ja", "日文", "ja"),
    ("fr", "", ""),
    (None, "中文", "zh"),
])
def test_combo_starting_choice(dialogs, default, shown, value):
    d = dialogs()
    calls = []
    frame = d.make_combo("语言", "lang", PAIRS, default, calls.append)
    box = frame.winfo_children()[0]
    assert box.get() == shown and d.variables["lang"].get() == value and calls == []
    assert opt(box, "state") == "readonly" and list(box.cget("values")) == [p[0] for p in PAIRS]


def test_combo_picks(dialogs):
    d = dialogs()
    calls = []
    frame = d.make_combo("语言", "lang", PAIRS, callback=calls.append)
    pick(frame, 1)
    assert d.variables["lang"].get() == "en" and calls == ["en"]
    pick(frame, 3)   # same display text as the first pair: the first pair's value
    assert d.variables["lang"].get() == "zh" and calls == ["en", "zh"]
    assert d.make_combo("空", "none", []) and d.variables["none"].get() == ""


def test_combo_callback_value_error_empties_the_value(dialogs):
    d = dialogs()

    def refuse(value):
        raise ValueError(value)

    frame = d.make_combo("模式", "mode", [("快", "fast"), ("慢", "slow")], callback=refuse)
    pick(frame, 1)
    assert d.variables["mode"].get() == ""


def test_combo_with_truth_values(dialogs):
    d = dialogs()
    frame = d.make_combo("开关", "on", [("是", True), ("否", False)], default_value=False)
    assert frame.winfo_children()[0].get() == "否"
    assert d.variables["on"].get() in ("0", "False")
    pick(frame, 0)
    assert d.variables["on"].get() in ("1", "True")


def test_button_row(dialogs):
    d = dialogs()
    d.make_entry("第一步：", "a")
    pressed = []
    btn = d.make_button("启动浏览器", lambda: pressed.append(1))
    d.dialog.update()
    assert d.controls["启动浏览器"] is btn and btn.master is d.main_frame
    assert "启动浏览器" not in d.variables
    assert packed(btn)["fill"] == "x" and packed(btn)["pady"] == "0 10"
    assert btn.winfo_width() == d.controls["a"].winfo_width()
    btn.invoke()
    assert pressed == [1]


def test_password_row(dialogs):
    d = dialogs()
    frame = d.make_password_entry("第一步：私钥", "key")
    entry, eye = frame.winfo_children()
    assert opt(frame, "text") == "第一步：私钥"
    assert type(entry).__name__ == "PasswordEntry" and opt(entry, "width") == "25"
    assert opt(eye, "text") == "👁" and opt(eye, "width") == "3" and packed(eye)["side"] == "left"
    # empty and unfocused: the (empty) placeholder face, unmasked; focus masks it
    assert d.variables["key"].get() == "" and opt(entry, "show") == "" and opt(entry, "foreground") == "grey"
    entry.focus_force()
    d.dialog.update()
    assert opt(entry, "show") == "*"
    entry.insert(0, "s3cret")
    assert d.variables["key"].get() == "s3cret"
    eye.invoke()
    assert opt(entry, "show") == "" and d.variables["key"].get() == "s3cret"
    eye.invoke()
    assert opt(entry, "show") == "*" and d.variables["key"].get() == "s3cret"
    d.make_password_entry("预设", "k2", "abc")
    assert d.variables["k2"].get() == "abc"


def test_two_rows_with_one_key(dialogs):
    d = dialogs()
    first = d.make_entry("第一", "k", "1")
    second = d.make_dropdown("第二", "k", ["2"])
    d.dialog.update()
    assert first.winfo_ismapped() and second.winfo_ismapped()
    assert d.controls["k"] is second and d.variables["k"].get() == "2"
