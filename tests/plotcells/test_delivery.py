"""show_or_save: common layout, browser, saved pages beside the workbook."""
import os
import re
import shutil

import plotly.express as px
import plotly.graph_objects as go
import pytest

import xloil


def figure(title=None):
    fig = go.Figure(go.Bar(x=["a", "b"], y=[1, 2]))
    if title is not None:
        fig.update_layout(title_text=title)
    return fig


def pages(folder):
    return sorted(f for f in os.listdir(folder) if f.endswith(".html"))


def online_scripts(html):
    """The scripts a page asks a network host for (MathJax from its online host, …)."""
    return re.findall(r"<script[^>]*\bsrc=[\"']?((?:https?:)?//[^\"' >]+)", html)


def test_layout_keeps_title_and_moves_it(pc, shown):
    fig = figure("销售额")
    fig.update_layout(xaxis_title="月")
    assert pc.show_or_save(fig) == "输出到浏览器"
    assert fig.layout.title.text == "销售额" and fig.layout.xaxis.title.text == "月"
    t = fig.layout.title
    assert (t.x, t.y, t.xanchor, t.yanchor) == (0.5, 0.95, "center", "top")
    assert list(fig.layout.colorway) == list(px.colors.qualitative.D3)


@pytest.mark.parametrize("switch", [False, None, 0, ""])
def test_shown_only(pc, shown, book, switch, page_text):
    assert pc.show_or_save(figure("销售额"), switch) == "输出到浏览器"
    shown.join()
    assert len(shown.script.STATE.browser) == 1
    assert "plotly" in shown.pages[0] and "销售额" in page_text(shown.pages[0])
    assert online_scripts(shown.pages[0]) == []  # the chart library is inside the page
    assert pages(book) == []


@pytest.mark.parametrize("switch", [True, 1, "0", "False"])
def test_saved_into_the_workbook_folder_before_shown(pc, shown, book, switch, page_text):
    shown.watch = str(book)
    path = pc.show_or_save(figure("销售额"), switch)
    assert path == os.path.join(str(book), "销售额.html")
    shown.join()
    assert shown.seen_at_open == [["销售额.html"]]  # the page was there when the browser opened
    html = open(path, encoding="utf-8").read()
    assert "销售额" in page_text(html) and "Plotly.newPlot" in html and html.rstrip().endswith("</html>")
    assert online_scripts(html) == [] and online_scripts(shown.pages[0]) == []


def test_unsaved_workbook_writes_the_bare_name_in_the_current_folder(pc, shown, host, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert host.app().ActiveWorkbook.Path == ""
    assert pc.show_or_save(figure("图一"), True) == "图一.html"
    assert pages(tmp_path) == ["图一.html"]


def test_untitled_page_is_named_by_the_seconds(pc, shown, book, monkeypatch):
    class Clock:
        @staticmethod
        def time():
            return 1700000000.987
    monkeypatch.setattr(pc, "time", Clock)
    for title in (None, ""):
        fig = figure(title)
        path = pc.show_or_save(fig, True)
        assert os.path.basename(path).startswith("1700000000")
    assert pages(book) == ["1700000000 (2).html", "1700000000.html"]


@pytest.mark.parametrize("title, name", [
    ("2024/2025", "2024_2025.html"),
    ("..\\..\\evil", "_.._evil.html"),
    ("a:b*c?d|e\"f<g", "a_b_c_d_e_f_g.html"),
    ("<b>销售额</b> 报告", "销售额 报告.html"),
    ("CON", "_CON.html"),
    ("lpt1.txt", "_lpt1.txt.html"),
    ("  . 年报 .  ", "年报.html"),
    ("第\n二", "第_二.html"),
    ("长" * 150, "长" * 60 + ".html"),
    ("x" * 150, "x" * 100 + ".html"),
])
def test_title_becomes_a_plain_name_inside_the_folder(pc, shown, book, title, name):
    path = pc.show_or_save(figure(title), True)
    assert path == os.path.join(str(book), name)
    assert os.path.dirname(os.path.abspath(path)) == str(book)
    assert pages(book) == [name]


def test_title_with_nothing_usable_falls_back_to_the_clock(pc, shown, book):
    path = pc.show_or_save(figure("..."), True)
    assert os.path.basename(path)[:-5].isdigit()


def test_no_page_of_another_chart_is_overwritten(pc, shown, book, host):
    ws = host.app().ActiveSheet
    user_file = book / "销售额.html"
    user_file.write_text("my own notes", encoding="utf-8")
    with xloil._calling("B2"):
        first = pc.show_or_save(figure("销售额"), True)
        again = pc.show_or_save(figure("销售额"), True)     # the same cell redraws: same page
    with xloil._calling("B3"):
        other = pc.show_or_save(figure("销售额"), True)     # another chart of that title
    # no calling cell: the same chart saved again replaces the page it wrote, no other
    loose = [pc.show_or_save(figure("销售额"), True) for _ in range(3)]
    assert pc.show_or_save(figure("销售额 "), True) != loose[0]   # another title, another page
    assert user_file.read_text(encoding="utf-8") == "my own notes"
    assert [os.path.basename(p) for p in (first, again, other, *loose)] == \
        ["销售额 (2).html", "销售额 (2).html", "销售额 (3).html"] + ["销售额 (4).html"] * 3
    assert pages(book) == ["销售额 (2).html", "销售额 (3).html", "销售额 (4).html", "销售额 (5).html",
                           "销售额.html"]
    assert ws is not None


def test_failed_save_shows_nothing(pc, shown, book):
    shutil.rmtree(book)
    with pytest.raises(FileNotFoundError):
        pc.show_or_save(figure("销售额"), True)
    assert shown.script.STATE.browser == []


def test_failed_layout_shows_nothing(pc, shown):
    with pytest.raises(AttributeError):
        pc.show_or_save(object(), False)
    assert shown.script.STATE.browser == []
