"""The places editor: adding, editing and deleting places, with its checks and boxes."""
import json
import tkinter as tk

import pytest

from rbhelp import boxes, drive, type_into, write_cfg




def saved(ribbon):
    with open(ribbon.CONFIG_FILE_PATH, encoding="utf-8") as f:
        return json.load(f)


def fill_window(v, values):
    for field, text in zip(v.entry_fields(), values):
        if text is not None:
            type_into(field, text)


def press(v, text):
    v.button(text, within=v.entry_window()).invoke()


def save_and_close(v):
    v.button("保存").invoke()


@pytest.mark.parametrize("geo", ["missing", "", {}, []], ids=["missing", "empty-text", "empty-object", "empty-list"])
def test_add_place_when_geo_is_missing_or_empty(env, geo):
    ribbon, host, mp = env
    record = {"llm": {"LLM_URL": "u"}}
    if geo != "missing":
        record["geo"] = geo
    write_cfg(ribbon.CONFIG_FILE_PATH, record)
    seen = {}

    def add(v):
        assert v.rows() == []
        v.button("添加地点").invoke()
        win = v.entry_window()
        win.update_idletasks()
        seen["title"] = win.title()
        seen["geometry"] = win.geometry()
        seen["width"] = max(350, win.winfo_reqwidth())   # the fields are never cut off
        seen["resizable"] = win.resizable()
        seen["transient"] = str(win.transient())
        seen["grab"] = str(win.grab_current())
        seen["hints"] = [f.get() for f in v.entry_fields()]
        fill_window(v, [" 北京 ", " 116.40 ", "39.9042"])
        press(v, "保存")
        seen["after"] = (v.entry_window(), v.rows())

    drive(ribbon, mp, add, save_and_close)
    assert seen["title"] == "添加新地点"
    w = seen["width"]                               # centred on the 700x700 dialog at +610+190
    assert seen["geometry"] == f"{w}x300+{610 + 350 - w // 2}+390"
    assert seen["resizable"] == (False, False)
    assert seen["transient"] == "." and seen["grab"].startswith(".!toplevel")
    assert seen["hints"] == ["例如：北京", "例如：116.4074", "例如：39.9042"]
    assert seen["after"] == (None, [("0", ("北京", "116.4", "39.9042"))])
    assert saved(ribbon)["geo"] == [{"name": "北京", "longitude": 116.4, "latitude": 39.9042}]


@pytest.mark.parametrize("values, error", [
    (("", "1", "2"), "地点名称、经度和纬度均不能为空"),
    (("a", "   ", "2"), "地点名称、经度和纬度均不能为空"),
    (("a", "1", None), "地点名称、经度和纬度均不能为空"),
    (("a", "东经", "2"), "经度和纬度必须是有效的数字"),
    (("a", "1", "2.2.2"), "经度和纬度必须是有效的数字"),
    (("a", "nan", "2"), "经度和纬度必须是有效的数字"),
    (("a", "1", "-inf"), "经度和纬度必须是有效的数字"),
    (("a", "500", "2"), "经度须在 -180 到 180 之间，纬度须在 -90 到 90 之间"),
    (("a", "1", "-95"), "经度须在 -180 到 180 之间，纬度须在 -90 到 90 之间"),
    (("a", "１２０", "3_0"), "经度和纬度必须是有效的数字"),
    (("a", "1", "٣"), "经度和纬度必须是有效的数字"),       # digits of another script
    (("a", "1", "0x1F"), "经度和纬度必须是有效的数字"),
    (("a", "1e2", "+3.5"), (100, 3.5)),
    (("a", "１２０", "－３０．５"), (120, -30.5)),          # full-width digits are digits
    (("a", "-180", "90"), (-180, 90)),
    # a number pasted with any number of digits is read in one pass (such a text once
    # ended the program with a stack overflow)
    (("a", "1." + "0" * 100_000, "2"), (1, 2)),
    (("a", "1" + "0" * 100_000, "2"), "经度和纬度必须是有效的数字"),   # no finite number
    (("a", "1" * 20, "2"), "经度须在 -180 到 180 之间，纬度须在 -90 到 90 之间"),
])
def test_entry_checks(env, values, error):
    ribbon, host, mp = env
    state = {}

    def add(v):
        v.button("添加地点").invoke()
        fill_window(v, values)
        press(v, "保存")
        win = v.entry_window()
        state["open"] = win is not None
        state["texts"] = [f.get_value() for f in v.entry_fields()] if win else None
        state["rows"] = v.rows()
        if win:
            state["parent"] = host.STATE.messages[-1]["parent"] if host.STATE.messages else None
            press(v, "取消")
            state["win"] = win
        v.button("取消").invoke()

    drive(ribbon, mp, add)
    if isinstance(error, tuple):
        # saved as numbers, so the chart pages can place them
        assert boxes(host) == [] and not state["open"]
        assert state["rows"] == [("0", (values[0], *map(str, error)))]
    else:
        assert boxes(host) == [("showerror", "错误", error)]
        assert state["open"] and state["rows"] == []
        assert state["texts"] == [x if x is not None else "" for x in values]
        assert state["parent"] is state["win"]


PLACES = [
    {"name": "北京", "longitude": 116.4074, "latitude": 39.9042, "note": "old"},
    {"name": "上海", "longitude": "121.47", "latitude": "31.23"},
    {"name": "北京", "longitude": "1", "latitude": "2"},
]


def test_edit_replaces_the_focused_place(env):
    ribbon, host, mp = env
    write_cfg(ribbon.CONFIG_FILE_PATH, {"geo": PLACES, "mine": 1})
    seen = {}

    def edit(v):
        seen["rows"] = v.rows()
        v.button("修改地点").invoke()                 # no focus row yet
        v.tree.focus("0")
        v.button("修改地点").invoke()
        win = v.entry_window()
        seen["title"] = win.title()
        seen["fields"] = [f.get_value() for f in v.entry_fields()]
        seen["selected"] = v.entry_fields()[0].selection_present()
        fill_window(v, ["北京市", None, None])
        press(v, "保存")
        seen["after"] = v.rows()[0]
        v.button("修改地点").invoke()                 # the refill dropped the focus row

    drive(ribbon, mp, edit, save_and_close)
    assert seen["rows"][0] == ("0", ("北京", "116.4074", "39.9042"))
    assert [r[0] for r in seen["rows"]] == ["0", "1", "2"]
    assert seen["title"] == "修改地点信息"
    assert seen["fields"] == ["北京", "116.4074", "39.9042"] and seen["selected"]
    assert seen["after"] == ("0", ("北京市", "116.4074", "39.9042"))
    assert boxes(host)[:1] == [("showwarning", "警告", "请先选择一个地点进行修改")]
    assert boxes(host)[1] == ("showwarning", "警告", "请先选择一个地点进行修改")
    data = saved(ribbon)
    assert data["geo"][0] == {"name": "北京市", "longitude": 116.4074, "latitude": 39.9042}
    assert data["geo"][1:] == PLACES[1:] and data["mine"] == 1


@pytest.mark.parametrize("button, focus, name, refused", [
    ("添加地点", None, "上海", True),
    ("添加地点", None, "上海 ", True),         # blanks around a name are dropped
    ("添加地点", None, "广州", False),
    ("修改地点", "0", "上海", True),           # renamed to another place's name
    ("修改地点", "0", "北京", False),          # its own name kept, though an older file holds it twice
])
def test_a_place_name_is_held_once(env, button, focus, name, refused):
    ribbon, host, mp = env
    write_cfg(ribbon.CONFIG_FILE_PATH, {"geo": PLACES})
    state = {}

    def enter(v):
        if focus:
            v.tree.focus(focus)
        v.button(button).invoke()
        fill_window(v, [name, "1", "2"])
        press(v, "保存")
        state["open"] = v.entry_window() is not None
        if state["open"]:
            press(v, "取消")
        v.button("取消").invoke()

    drive(ribbon, mp, enter)
    shown = [b for b in boxes(host) if b[0] == "showerror"]
    assert (shown, state["open"]) == (([("showerror", "错误", f"地点“{name.strip()}”已存在，请换一个名称")], True)
                                      if refused else ([], False))


def test_place_window_grows_to_show_its_fields(env):
    # a larger font than the window's fixed size was made for: nothing is cut off
    ribbon, host, mp = env
    seen = {}

    def add(v):
        from tkinter import font
        font.nametofont("TkDefaultFont", root=v.dialog).configure(size=20)
        font.nametofont("TkTextFont", root=v.dialog).configure(size=20)
        v.button("添加地点").invoke()
        win = v.entry_window()
        win.update_idletasks()
        seen["size"] = (win.winfo_width(), win.winfo_height())
        seen["needs"] = (win.winfo_reqwidth(), win.winfo_reqheight())
        press(v, "取消")
        v.button("取消").invoke()

    drive(ribbon, mp, add)
    assert seen["needs"][0] > 350
    assert seen["size"][0] >= seen["needs"][0] and seen["size"][1] >= seen["needs"][1]


def test_delete_asks_first_and_renumbers(env):
    ribbon, host, mp = env
    write_cfg(ribbon.CONFIG_FILE_PATH, {"geo": PLACES})
    host.answer("askyesno", False, True)
    seen = {}

    def delete(v):
        v.button("删除地点").invoke()                 # no focus row
        v.tree.focus("0")
        v.button("删除地点").invoke()                 # answered no
        seen["kept"] = len(v.rows())
        v.tree.focus("0")
        v.button("删除地点").invoke()                 # answered yes
        seen["rows"] = v.rows()
        seen["focus"] = v.tree.focus()

    drive(ribbon, mp, delete, save_and_close)
    assert seen["kept"] == 3
    assert seen["rows"] == [("0", ("上海", "121.47", "31.23")), ("1", ("北京", "1", "2"))]
    assert seen["focus"] == ""
    assert boxes(host)[:3] == [("showwarning", "警告", "请先选择一个地点进行删除"),
                               ("askyesno", "确认删除", "确定要删除选定的地点吗？"),
                               ("askyesno", "确认删除", "确定要删除选定的地点吗？")]
    assert saved(ribbon)["geo"] == PLACES[1:]


@pytest.mark.parametrize("button, iid, error", [
    ("修改地点", "7", "选择的地点无效或已不存在"),
    ("修改地点", "x", "无法获取选定地点的数据"),
    ("删除地点", "7", "选择的地点索引无效"),
    ("删除地点", "x", "选择的地点ID格式不正确"),
    ("修改地点", "99999999999999999999", "选择的地点无效或已不存在"),
    ("删除地点", "99999999999999999999", "选择的地点索引无效"),
])
def test_table_and_list_out_of_step(env, button, iid, error):
    ribbon, host, mp = env
    write_cfg(ribbon.CONFIG_FILE_PATH, {"geo": PLACES[:1]})

    def act(v):
        v.tree.insert("", "end", iid=iid, values=("ghost", "0", "0"))
        v.tree.focus(iid)
        v.button(button).invoke()
        assert v.entry_window() is None
        v.button("取消").invoke()

    drive(ribbon, mp, act)
    assert boxes(host, {"showerror"}) == [("showerror", "错误", error)]


def test_places_added_then_cancelled_leave_the_file(env):
    ribbon, host, mp = env
    write_cfg(ribbon.CONFIG_FILE_PATH, {"geo": PLACES[1:2]})
    with open(ribbon.CONFIG_FILE_PATH, "rb") as f:
        before = f.read()

    def add(v):
        v.button("添加地点").invoke()
        fill_window(v, ["广州", "113.26", "23.13"])
        press(v, "保存")
        assert len(v.rows()) == 2
        v.button("取消").invoke()

    drive(ribbon, mp, add)
    with open(ribbon.CONFIG_FILE_PATH, "rb") as f:
        assert f.read() == before
    assert tk._default_root is None


def test_settings_and_place_window_fit_a_laptop_screen(env, on_small_screen):
    from tkwidgets import SMALL_SCREEN, TASKBAR, TITLE_BAR
    ribbon, host, mp = env
    seen = {}

    def room(win):
        win.update_idletasks()
        return win.winfo_rooty(), win.winfo_height(), win.winfo_screenheight()

    def look(v):
        seen["settings"] = room(v.dialog)
        seen["settings needs"] = v.dialog.winfo_reqheight()
        v.button("添加地点").invoke()
        win = v.entry_window()
        seen["place"] = room(win) + (win.winfo_width() >= win.winfo_reqwidth(),)
        press(v, "取消")
        v.button("取消").invoke()

    drive(ribbon, mp, look)
    for name in ("settings", "place"):
        y, h, screen = seen[name][:3]
        assert screen == SMALL_SCREEN[1] and TITLE_BAR <= y and y + h <= screen - TASKBAR, (name, seen[name])
    assert seen["place"][3] and seen["settings needs"] <= seen["settings"][1]
