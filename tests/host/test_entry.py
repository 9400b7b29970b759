"""The entry script's mechanism: argument conversions, publishing, ribbon binding."""
import asyncio
import sys
import types

import numpy as np
import pandas as pd
import pytest

import vantorui as ui
import xloil as xlo


@pytest.mark.parametrize("conv, value, expected", [
    (ui.TEXT, "abc", "abc"),
    (ui.TEXT, 5.0, "5"),
    (ui.TEXT, 2.5, "2.5"),
    (ui.TEXT, None, ""),
    (ui.TEXT, True, "TRUE"),
    (ui.TEXT, np.array([["x"]], dtype=object), "x"),
    (ui.INT, 5.0, 5),
    (ui.INT, "12", 12),
    (ui.INT, 7, 7),
    (ui.NUM, "0.7", 0.7),
    (ui.SWITCH, "True", True),
    (ui.SWITCH, "False", False),
    (ui.SWITCH, "是", True),
    (ui.SWITCH, "否", False),
    (ui.SWITCH, 1.0, True),
    (ui.SWITCH, None, False),
    (ui.LIST, np.array([["a@x.cn", None], ["b@y.cn", ""]], dtype=object), ["a@x.cn", "b@y.cn"]),
    (ui.LIST, "one@x.cn", ["one@x.cn"]),
    (ui.LIST, None, []),
    (ui.FLAT, np.array([[1.0, None], [3.0, 4.0]], dtype=object), [1.0, None, 3.0, 4.0]),
    (ui.ROWS, 3.0, [[3.0]]),
])
def test_conversions(conv, value, expected):
    result = conv(value)
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize("conv, value", [
    (ui.INT, 5.5), (ui.INT, "abc"), (ui.INT, None), (ui.NUM, ""), (ui.SWITCH, "maybe"),
    (ui.TEXT, np.array([["a", "b"]], dtype=object)), (ui.INT, [[1.0], [2.0]]),
])
def test_conversions_refuse(conv, value):
    with pytest.raises(ui.ConversionError):
        conv(value)


def test_table_from_a_range_with_header():
    arr = np.array([["city", 2020.0], ["北京", 1.0], ["上海", 2.0]], dtype=object)
    frame = ui.TABLE(arr)
    assert isinstance(frame, pd.DataFrame)
    assert list(frame.columns) == ["city", "2020"] and frame["city"].tolist() == ["北京", "上海"]
    assert ui.ARRAY(arr).shape == (3, 2)


@pytest.fixture
def fake_module(monkeypatch):
    mod = types.ModuleType("vantorpy.fakecells")
    calls = []

    def notice(title, content, delay_seconds=3):
        calls.append((title, content, delay_seconds))
        return f"{title}/{content}/{delay_seconds}"

    async def stream(text):
        for part in text.split():
            yield part
            await asyncio.sleep(0)

    def mail(sender, password, server, subject="", recipients=None):
        return (sender, server, subject, recipients)

    def broken():
        raise RuntimeError("x")

    def show_fake_dialog(control):
        calls.append(("dialog", control.id))

    mod.notice, mod.stream, mod.mail, mod.show_fake_dialog = notice, stream, mail, show_fake_dialog
    monkeypatch.setitem(sys.modules, "vantorpy.fakecells", mod)
    ui.LOADED.pop("fakecells", None)
    yield mod, calls
    for name in ("t_Notice", "t_Stream", "t_Mail", "t_Missing", "t_Adapted"):
        xlo._unregister(name)
        ui.PUBLISHED.pop(name, None)
    ui.LOADED.pop("fakecells", None)
    ui.RIBBON.pop("show_fake_dialog", None)


def test_publish_converts_and_fills_defaults(fake_module):
    _, calls = fake_module
    ui.publish(ui.Formula("t_Notice", "fakecells", "notice", ui.TEXT, ui.TEXT, ui.INT))
    fn = xlo.registrations()["t_Notice"].fn
    assert fn.__name__ == "t_Notice"
    assert fn("标题", 12.0, 5.0) == "标题/12/5"
    assert fn("标题", "内容", None) == "标题/内容/3"  # an empty argument takes the default
    with pytest.raises(ui.ConversionError, match="t_Notice：参数 delay_seconds 需要整数"):
        fn("a", "b", 2.5)


def test_publish_async_lead_and_adapt(fake_module, monkeypatch):
    monkeypatch.setattr(ui, "config_section", lambda s: {"MAIL_SENDER": "me@x.cn", "MAIL_PASSWORD": "pw",
                                                         "MAIL_SMTP_SERVER": "smtp.x.cn"})
    ui.publish(
        ui.Formula("t_Stream", "fakecells", "stream", ui.TEXT),
        ui.Formula("t_Mail", "fakecells", "mail", ui.TEXT, ui.LIST, lead=ui.mail_account),
        ui.Formula("t_Adapted", "fakecells", "notice", ui.TEXT, ui.TEXT,
                   adapt=lambda target, content, title: target(title, content, delay_seconds=0)),
    )
    regs = xlo.registrations()

    async def collect():
        return [v async for v in regs["t_Stream"].fn("a b c")]

    assert asyncio.run(collect()) == ["a", "b", "c"]
    assert regs["t_Mail"].fn("主题", np.array([["a@x.cn"]], dtype=object)) == \
        ("me@x.cn", "smtp.x.cn", "主题", ["a@x.cn"])
    assert regs["t_Adapted"].fn("内容", "标题") == "标题/内容/0"


@pytest.mark.parametrize("section, expected", [
    ({"MAIL_SENDER": None, "MAIL_PASSWORD": 123, "MAIL_SMTP_SERVER": "s"}, ("", "123", "s")),
    ({}, ("", "", "")),
])
def test_null_account_values_are_empty_texts(monkeypatch, section, expected):
    monkeypatch.setattr(ui, "config_section", lambda s: section)
    assert ui.mail_account() == expected
    assert ui.llm_account() == ("", "", "")


def test_missing_functions_and_modules_are_skipped(fake_module):
    ui.publish(ui.Formula("t_Missing", "fakecells", "no_such_function", ui.TEXT),
               ui.Formula("t_Missing2", "no_such_module", "f", ui.TEXT))
    regs = xlo.registrations()
    assert "t_Missing" not in regs and "t_Missing2" not in regs
    assert "no_such_function" in ui.UNPUBLISHED["t_Missing"]
    assert "no_such_module" in ui.SKIPPED
    assert any("vantorpy.no_such_module 没有加载" in t for t in xlo.log.texts("error"))


def test_ribbon_binding_and_press(fake_module):
    _, calls = fake_module
    ui.bind("fakecells", where=lambda n: n.startswith("show_") and n.endswith("_dialog"))
    ui.press("show_fake_dialog")
    assert calls == [("dialog", "show_fake_dialog")]
    with pytest.raises(KeyError):
        ui.press("no_such_button")


@pytest.mark.parametrize("key, expect", [("bar", "chart"), ("qrcode", "tool")])
def test_open_dialog_picks_the_chart_or_tool_launcher(monkeypatch, key, expect):
    opened = []
    plotforms = types.ModuleType("vantorpy.plotforms")
    plotforms.ChartDialogFactory = type("ChartDialogFactory", (), {"dialog_map": {"bar": object}})
    formlaunch = types.ModuleType("vantorpy.formlaunch")
    formlaunch.show_chart_dialog = lambda control, k: opened.append(("chart", k, control.id))
    formlaunch.show_tool_dialog = lambda control, k: opened.append(("tool", k, control.id))
    monkeypatch.setitem(sys.modules, "vantorpy.plotforms", plotforms)
    monkeypatch.setitem(sys.modules, "vantorpy.formlaunch", formlaunch)
    monkeypatch.setitem(ui.LOADED, "plotforms", plotforms)
    monkeypatch.setitem(ui.LOADED, "formlaunch", formlaunch)
    ui.open_dialog(key)
    assert opened == [(expect, key, f"dialog:{key}")]


def test_tool_formulas_carry_help_of_their_own_in_chinese():
    import re
    for name in ("vt_Mail", "vt_LLM", "vt_LLMEx", "vt_LLMGen", "vt_LLM_translate", "vt_LLM_categorize",
                 "vt_LLM_extract", "vt_LLM_rewrite"):
        text = ui.PUBLISHED[name].__doc__
        assert re.search("[\u4e00-\u9fff]", text) and not re.search("[A-Za-z]+ [A-Za-z]+ [A-Za-z]+", text), name
        assert text != (ui.PUBLISHED[name].target.__doc__ or "")
