"""The dispatchers and the 48 ribbon callbacks."""
import inspect

import pytest

from tkwidgets import errors

CHARTS = ["wordcloud", "sankey_financial", "line", "sankey", "treemap", "line3d", "area", "pie", "bar", "scatter",
          "scatter3d", "geo", "geoline", "map", "map_bar", "bar3d", "network", "pie_bar", "rank", "rank_wind",
          "sunburst", "surface3d", "heatmap", "candlestick", "funnel", "kchart"]
TOOLS = ["qrcode", "image", "video", "download", "mail", "llm", "llmex", "llmgen", "llm_translate", "llm_categorize",
         "llm_extract", "llm_rewrite", "crawler", "genpubkey", "encrypt", "decrypt", "tts", "notice", "convert_media",
         "idcard", "bankcard", "quote_minute"]


def test_functions_in_order_with_their_texts(fl):
    names = [n for n, v in vars(fl).items() if inspect.isfunction(v) or type(v).__name__ == "function"
             or (callable(v) and n.startswith("show_"))]
    assert names == (["show_chart_dialog"] + [f"show_{k}_dialog" for k in CHARTS] + ["show_tool_dialog"]
                     + [f"show_{k}_dialog" for k in TOOLS])
    assert fl.show_bar_dialog.__doc__ == "Ribbon 按钮回调：弹出柱状图配置对话框"
    assert fl.show_treemap_dialog.__doc__ == "Ribbon 按钮回调：弹出树图配置对话框"
    assert fl.show_candlestick_dialog.__doc__ == fl.show_kchart_dialog.__doc__
    assert fl.show_quote_minute_dialog.__doc__ == "Ribbon 按钮回调：弹出股票分钟行情配置对话框"
    assert "显示图表配置对话框" in fl.show_chart_dialog.__doc__ and "- tool_type: 工具类型" in fl.show_tool_dialog.__doc__
    assert str(inspect.signature(fl.show_tool_dialog)) == "(control, tool_type)"
    assert str(inspect.signature(fl.show_bar_dialog)) == "(control)"
    # every key a callback passes is in its factory's table
    assert set(CHARTS) <= set(fl.ChartDialogFactory.dialog_map) and TOOLS == list(fl.ToolDialogFactory.dialog_map)


def test_each_callback_hands_its_key_to_its_dispatcher(fl, monkeypatch):
    calls = []
    monkeypatch.setattr(fl, "show_chart_dialog", lambda control, key: calls.append(("chart", control, key)) or 5)
    monkeypatch.setattr(fl, "show_tool_dialog", lambda control, key: calls.append(("tool", control, key)))
    control = object()
    for key in CHARTS + TOOLS:
        assert getattr(fl, f"show_{key}_dialog")(control) is None
    assert calls == [("chart", control, k) for k in CHARTS] + [("tool", control, k) for k in TOOLS]
    calls.clear()
    fl.show_bar_dialog(control=None)
    assert calls == [("chart", None, "bar")]
    for args in ((), (1, 2)):
        with pytest.raises(TypeError):
            fl.show_bar_dialog(*args)
    with pytest.raises(TypeError):
        fl.show_chart_dialog(control)
    assert len(calls) == 1


class Factory:
    def __init__(self, exc):
        self.exc = exc

    def create_dialog(self, key, control):
        raise self.exc


@pytest.mark.parametrize("dispatcher, key, text", [
    ("show_chart_dialog", "qrcode", "创建对话框失败: 不支持的图表类型: qrcode"),
    ("show_tool_dialog", "bar", "创建对话框失败: 不支持的工具类型: bar"),
    ("show_tool_dialog", "LLM", "创建对话框失败: 不支持的工具类型: LLM"),
])
def test_a_key_outside_the_table_ends_in_the_error_box(fl, host, dispatcher, key, text):
    assert getattr(fl, dispatcher)(None, key) is None
    assert errors(host) == [("错误", text)]


def test_failures_while_building_are_boxed_but_exits_pass(fl, host, monkeypatch):
    monkeypatch.setattr(fl, "ChartDialogFactory", Factory(RuntimeError("坏了")))
    fl.show_chart_dialog(None, "bar")
    monkeypatch.setattr(fl, "ToolDialogFactory", Factory(ValueError("")))
    fl.show_tool_dialog(None, "qrcode")
    assert errors(host) == [("错误", "创建对话框失败: 坏了"), ("错误", "创建对话框失败: ")]
    monkeypatch.setattr(fl, "ChartDialogFactory", Factory(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        fl.show_bar_dialog(None)
    assert len(errors(host)) == 2
