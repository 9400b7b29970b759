"""A chart whose page cannot be written where it belongs fails with one sentence that
names the page and its folder, says what stood in the way and what to change; the error
keeps its kind, nothing is opened and no half-written file is left behind."""
import os
import shutil

import openpyxl
import pandas as pd
import plotly.graph_objects as go
import pytest

from hostrun import add_income_nodes, problems, run_host

TABLE = pd.DataFrame({"日期": ["2024-01-01", "2024-01-01", "2024-01-02"], "名称": ["甲", "乙", "甲"],
                      "值": [3, 5, 4]})

# ECharts charts, each written under its fixed name in the current folder
ECHARTS = [
    (lambda pc: pc.rank(TABLE, "日期", "名称", "值"), "rank.html"),
    (lambda pc: pc.wordcloud(TABLE, "名称", "值"), "wordcloud.html"),
    (lambda pc: pc.waterfall(TABLE, "名称", "值"), "waterfall.html"),
    (lambda pc: pc.funnel(TABLE, "名称", "值", "漏斗"), "funnel.html"),
]

FOLDER_IN_THE_WAY = "那里有一个同名的文件夹占着网页的位置，请把这个文件夹改名或移走"
FILE_IN_THE_WAY = "这个路径中有一项是文件而不是文件夹，请把占着文件夹位置的文件改名或移走，或换一个文件夹"
NO_FOLDER = "这个文件夹不存在，请先建好它，或换一个存在的文件夹"
DISK_FULL = "磁盘空间不足，请腾出空间后重新计算"


def reason(page, folder, why):
    return f"无法把图表网页 '{page}' 写入文件夹 '{folder}'：{why}"


def full_disk(path):
    """`path` made a link to a device that is always full: writing there fails as on a
    full disk, for root as well."""
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full on this system")
    os.symlink("/dev/full", path)


@pytest.mark.parametrize("call, page", ECHARTS)
@pytest.mark.parametrize("obstacle, kind, why", [
    (os.mkdir, IsADirectoryError, FOLDER_IN_THE_WAY),
    (full_disk, OSError, DISK_FULL),
])
def test_echarts_page_that_cannot_be_written(pc, pages, call, page, obstacle, kind, why):
    obstacle(page)
    with pytest.raises(kind) as info:
        call(pc)
    assert str(info.value) == reason(page, os.getcwd(), why)
    assert isinstance(info.value.__cause__, OSError)  # the system's own error stays attached
    assert pages.names == []  # nothing opened for a chart that was not written


def test_a_page_written_once_the_way_is_clear(pc, pages):
    os.mkdir("rank.html")
    with pytest.raises(IsADirectoryError):
        pc.rank(TABLE, "日期", "名称", "值")
    os.rmdir("rank.html")
    assert pc.rank(TABLE, "日期", "名称", "值") == "输出排名图"
    assert pages.names == ["rank.html"] and os.path.isfile("rank.html")


def figure(title):
    return go.Figure(go.Bar(x=["a", "b"], y=[1, 2])).update_layout(title_text=title)


def _file_for_folder(book):
    shutil.rmtree(book)
    book.write_text("not a folder")


def _page_is_a_folder(book):
    (book / "销售额.html").mkdir()


@pytest.mark.parametrize("obstacle, kind, why", [
    (_file_for_folder, NotADirectoryError, FILE_IN_THE_WAY),
    (shutil.rmtree, FileNotFoundError, NO_FOLDER),
    (_page_is_a_folder, IsADirectoryError, FOLDER_IN_THE_WAY),
])
def test_saved_plotly_page_that_cannot_be_written(pc, shown, book, obstacle, kind, why):
    obstacle(book)
    with pytest.raises(kind) as info:
        pc.show_or_save(figure("销售额"), True)
    assert str(info.value) == reason("销售额.html", book, why)
    assert shown.script.STATE.browser == []  # saved first: a failed save opens nothing
    if book.is_dir():
        assert sorted(os.listdir(book)) == ["book.xlsx", "销售额.html"]  # no temporary file left


class Nested:
    """A figure whose data holds itself: a page of it cannot be written."""

    def update_layout(self, *args, **kwargs):
        return self

    def to_dict(self):
        d = {"data": []}
        d["data"].append(d)
        return d


def test_figure_data_nested_too_deep(pc):
    with pytest.raises(ValueError) as info:
        pc.show_or_save(Nested())
    assert str(info.value) == "图表数据的嵌套超过 64 层（或包含它自身）：请让图表的数据只含数字、文本和日期的列表"


def test_runner_names_the_folder_a_saved_chart_could_not_be_written_to(tmp_path):
    wb = openpyxl.Workbook()
    add_income_nodes(wb)
    ws = wb.active
    ws["A1"] = '=vc_Sankey_income(节点!$A$1:$B$4, 节点!$D$1:$G$3, "收入")'
    (tmp_path / "收入.html").mkdir()  # the page's place in the copy's folder is taken
    proc, _ = run_host(wb, tmp_path)
    assert problems(proc)["A1"] == "vc_Sankey_income：" + reason("收入.html", tmp_path, FOLDER_IN_THE_WAY)
