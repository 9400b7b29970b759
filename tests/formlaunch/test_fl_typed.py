"""Addresses typed into a dialog's row key by key (real key events made by the X server), as
a user types them: a whole column or row after a sheet name, a sheet name in the quotes of
a Chinese input method, blanks around an address, a cell written relative where the row
takes a number or one cell. Each is written into the formula as the reference it is, never
as a text, and the dialog says nothing against it."""
import pytest
from tkinter import ttk

from tkwidgets import LIMIT, KeyTyper, alive, button, centre, click_at, errors, find, once_shown, open_dialog, pick, \
    until

RANK_TABLE = [["分组字段", "名称", "规模"], ["2020/01/01", "易方达", 100], ["2021/01/01", "易方达", 104]]
TRANSLATE = '=vt_LLM_translate({},"en",0,1)'
RANK = '=vc_rank($A$1:$C$3, "分组字段", "名称", "规模", {}, "排名图")'

# (family, dialog, the row typed into, what is typed, the formula written)
CASES = [
    ("tool", "llm_translate", "content", "表!A:B", TRANSLATE.format("表!A:B")),
    ("tool", "llm_translate", "content", "表!1:3", TRANSLATE.format("表!1:3")),
    ("tool", "llm_translate", "content", "'数据 2'!$A:C", TRANSLATE.format("'数据 2'!$A:C")),
    ("tool", "llm_translate", "content", "‘数据 2’！A1", TRANSLATE.format("'数据 2'!A1")),
    ("tool", "llm_translate", "content", "‘数据 2’！Ａ１：Ｂ３", TRANSLATE.format("'数据 2'!A1:B3")),
    ("tool", "llm_translate", "content", "  $A$1 ", TRANSLATE.format("$A$1")),
    ("tool", "llm_translate", "content", "\u3000表!A1:B2\u3000", TRANSLATE.format("表!A1:B2")),
    # a text that merely looks like an address stays the text typed, blanks and all
    ("tool", "llm_translate", "content", " Q1 ", TRANSLATE.format('" Q1 "')),
    ("chart", "rank", "limit", "B2", RANK.format("B2")),
    ("chart", "rank", "limit", " e$1 ", RANK.format("e$1")),
    ("chart", "rank", "limit", "表!B2", RANK.format("表!B2")),
]


def entry(d, key):
    [box] = [w for w in find(d.controls[key], ttk.Entry)]
    return box


@pytest.mark.parametrize("family, dialog, key, typed, written", CASES)
def test_an_address_typed_into_a_row_is_written_as_a_reference(xvfb, host, family, dialog, key, typed, written):
    app = host.app()
    ws = app.ActiveSheet
    for name in ("表", "数据 2"):
        app.Sheets.Add(After=ws).Name = name
    ws.Activate()
    ws.Range("A1:C3").Value = RANK_TABLE
    ws.Range("H9").Select()
    d = open_dialog(family, dialog)
    if dialog == "rank":
        pick(d, "range", "$A$1:$C$3", host)
    field = entry(d, key)
    seen = {}

    def play():
        field.delete(0, "end")
        field.focus_force()
        field.update()
        until(d, KeyTyper(field, typed).step, LIMIT)  # key by key, a key lost typed again
        seen["typed"] = field.get()
        click_at(*centre(button(d, "确定")))

    try:
        assert once_shown(d, play)
    finally:
        if alive(d):
            d.dialog.destroy()
    assert seen["typed"] == typed
    assert (ws.Range("H9").Formula, errors(host)) == (written, [])
