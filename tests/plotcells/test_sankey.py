"""The income-statement Sankey: the node and link tables, the credit line, the saved page."""
import os

import numpy as np
import pandas as pd
import pytest

import vantorui as ui

CREDIT = "数据来源: 上市公司财报    制图：墨澄插件(vantorpy.example.com)"

NODES = pd.DataFrame({"label": ["营业收入", "营业成本", "毛利"], "color": ["#5470c6", "red", "rgba(0,0,0,0.5)"],
                      "其他": [1, 2, 3]})
LINKS = pd.DataFrame({"sourceRownum": [0, 0], "rownum": [1, 2], "value": [60, 40],
                      "color": ["pink", "lightgreen"]})


def test_tables_by_position(pc, captured):
    assert pc.sankey_income(NODES, LINKS, "利润表") == "captured"
    (fig, switch), = captured
    assert switch is True
    (trace,) = fig.data
    assert trace.type == "sankey" and trace.arrangement == "perpendicular"
    assert list(trace.node.label) == ["<b>营业收入</b>", "<b>营业成本</b>", "<b>毛利</b>"]
    assert list(trace.node.color) == ["#5470c6", "red", "rgba(0,0,0,0.5)"]
    assert trace.node.align == "center" and trace.node.line.color == "rgba(0,0,0,0)"
    assert list(trace.link.source) == [0, 0] and list(trace.link.target) == [1, 2]
    assert list(trace.link.value) == [60, 40] and list(trace.link.color) == ["pink", "lightgreen"]
    assert fig.layout.title.text == "利润表"
    (note,) = fig.layout.annotations
    assert (note.text, note.x, note.y, note.xref, note.yref, note.showarrow) == (CREDIT, 0, -0.1, "paper", "paper", False)
    assert (note.font.color, note.font.size) == ("black", 12)


@pytest.mark.parametrize("drop_from, column, said", [
    ("nodes", "label", "列 'label' 不存在：参数 nodes 的表头行要有 'label' 列（或 '节点名' 列），请在表头加上它"
                       "（现有 'color'、'其他'）"),
    ("nodes", "color", "列 'color' 不存在：参数 nodes 的表头行要有 'color' 列，请在表头加上它（现有 'label'、'其他'）"),
    ("links", "rownum", "列 'rownum' 不存在：参数 connections 的表头行要有 'rownum' 列，请在表头加上它"
                        "（现有 'sourceRownum'、'value'、'color'）"),
    ("links", "value", "列 'value' 不存在：参数 connections 的表头行要有 'value' 列"),
])
def test_missing_column(pc, captured, drop_from, column, said):
    nodes = NODES.drop(columns=[column]) if drop_from == "nodes" else NODES
    links = LINKS.drop(columns=[column]) if drop_from == "links" else LINKS
    with pytest.raises(KeyError) as info:
        pc.sankey_income(nodes, links)
    assert info.value.args[0].startswith(said)
    assert captured == []


def dialog_sample():
    """The income Sankey dialog's sample sheet as the entry script reads its two ranges."""
    nodes = [["节点名", "节点类型"], ["营业总收入", "收入"], ["营业收入", "收入"], ["利息及其他收入", "收入"],
             ["投资收益", "收入"], ["毛利", "利润"], ["其他收益", "利润"], ["营业利润", "利润"], ["营业外收入", "利润"],
             ["净利润", "利润"], ["所得税费用", "成本"], ["费用", "成本"], ["税金及附加", "成本"], ["销售费用", "成本"],
             ["管理费用", "成本"], ["研发费用", "成本"], ["财务费用", "成本"], ["营业成本", "成本"], ["油气销售", "收入"],
             ["贸易", "收入"], ["其他业务收入", "收入"], [None, None], [None, None], [None, None]]
    links = [["源节点", "目标节点", "值", "同比"],
             ["营业收入", "营业总收入", 4205.06, "0.94%"], ["利息及其他收入", "营业总收入", 0, "0%"],
             ["营业总收入", "毛利", 2255.13, "8.52%"], ["其他收益", "营业利润", 80.6, "32.46%"],
             ["毛利", "营业利润", 1899.64, "9.88%"], ["毛利", "费用", 355.64, "-4.64%"],
             ["营业外收入", "净利润", 0.12, "-85.54%"], ["营业利润", "净利润", 1379.82, "11.20%"],
             ["营业利润", "所得税费用", 519.94, "6.36%"], ["费用", "税金及附加", 202.76, "-16.67%"],
             ["费用", "销售费用", 35.32, "0.89%"], ["费用", "管理费用", 72.13, "2.87%"],
             ["费用", "研发费用", 17.11, "6.60%"], ["费用", "财务费用", 28.32, "234.75%"],
             ["营业总收入", "营业总收入", 4205.06, "0.94%"], ["毛利", "毛利", 2255.13, "8.52%"],
             ["营业利润", "营业利润", 1899.64, "9.88%"], ["费用", "费用", 355.64, "-4.64%"],
             ["营业总收入", "营业成本", 1949.93, "-6.61%"], ["油气销售", "营业收入", 3556.15, "8.46%"],
             ["贸易", "营业收入", 551.42, "-30.47%"], ["其他业务收入", "营业收入", 97.49, "3.34%"],
             ["营业收入", "营业收入", 4205.06, "0.94%"]]
    return ui.TABLE(np.array(nodes, dtype=object)), ui.TABLE(np.array(links, dtype=object))


def test_the_dialogs_sample_tables_are_read(pc, captured):
    nodes, links = dialog_sample()
    pc.sankey_income(nodes, links, "收入表桑基图")
    (trace,) = captured[0][0].data
    labels = [s[3:-4] for s in trace.node.label]
    assert len(labels) == 20 and labels[0] == "营业总收入" and labels[-1] == "其他业务收入"
    pairs = [(labels[s], labels[t]) for s, t in zip(trace.link.source, trace.link.target)]
    assert len(pairs) == 18 and all(a != b for a, b in pairs)    # a node's own total is no flow
    assert pairs[0] == ("营业收入", "营业总收入") and pairs[-1] == ("其他业务收入", "营业收入")
    assert trace.link.value[2] == 2255.13 and list(trace.link.customdata)[:3] == ["0.94%", "0%", "8.52%"]
    colour = dict(zip(labels, trace.node.color))
    assert colour["营业收入"] != colour["毛利"] != colour["营业成本"]
    assert trace.link.color[0].startswith("rgba(")


def test_link_to_an_unknown_node(pc, captured):
    nodes, links = dialog_sample()
    links.loc[0, "目标节点"] = "不存在"
    with pytest.raises(ValueError, match="不存在"):
        pc.sankey_income(nodes, links)


def test_page_always_saved(pc, shown, book, monkeypatch, page_text):
    path = pc.sankey_income(NODES, LINKS, "收入表桑基图")
    assert path == os.path.join(str(book), "收入表桑基图.html")
    html = open(path, encoding="utf-8").read()
    assert "\\u003cb\\u003e" in html and "<b>营业收入" in page_text(html)  # the tag escaped inside the script
    assert "vantorpy.example.com" in html

    class Clock:
        @staticmethod
        def time():
            return 1712345678.5
    monkeypatch.setattr(pc, "time", Clock)
    assert pc.sankey_income(NODES, LINKS) == os.path.join(str(book), "1712345678.html")
    shown.join()
    assert len(shown.script.STATE.browser) == 2


def test_names_types_and_colours_without_utf8(pc, captured):
    """Texts with lone surrogates (no UTF-8) are names like any other; a colour that is no
    colour is plotly's own refusal, never a binding-layer message."""
    nodes = pd.DataFrame({"节点名": ["收\ud800入", "成本", "毛利"], "节点类型": ["收入", "成\udc80本", "利润"]})
    links = pd.DataFrame({"源节点": ["收\ud800入 ", "收\ud800入"], "目标节点": ["成本", "毛利"], "值": [1, 2]})
    assert pc.sankey_income(nodes, links) == "captured"
    (fig, _), = captured
    (trace,) = fig.data
    assert list(trace.node.label) == ["<b>收\ud800入</b>", "<b>成本</b>", "<b>毛利</b>"]
    assert list(trace.link.source) == [0, 0] and list(trace.link.target) == [1, 2]
    with pytest.raises(ValueError, match="Invalid element"):
        pc.sankey_income(nodes.assign(color=["#12\ud80034", "red", 5]), links)
    links.loc[0, "目标节点"] = "无\ud800"
    with pytest.raises(ValueError) as info:
        pc.sankey_income(nodes, links)
    assert str(info.value) == "连线的节点 '无\\ud800' 不在节点表中：请在节点表的“节点名”列加上它，或改正连线表里的名字"
