"""The runner's one reasons routine (run_call.failure_text) for errors that are not about
the formula's arguments: each is said as what it is (a host that cannot be reached, a
time-out, a missing model key, a file or folder that cannot be written), and only what
an argument's conversion raises blames the arguments. Real errors of the libraries where
they can be had on this machine (a closed port on 127.0.0.1, a client without a key)."""
import asyncio
import errno
import os
import socket
import ssl
import sys

import datetime as dt

import openpyxl
import pytest

from hostrun import ROOT, problems, run_host
from ports import closed_port
from vantorhost.run_call import failure_text
from vantorhost.run_pages import PageCatcher

sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
from llm_server import LLMServer  # noqa: E402

ARGUMENTS = "无法处理给它的参数"
INTERNAL = "不是参数的问题"


PORT = closed_port()
URL = f"http://127.0.0.1:{PORT}/a.png"


def _raised(make):
    try:
        make()
    except Exception as e:  # the error as the library raises it, with its chain and traceback
        return e
    raise AssertionError("no error raised")


def _requests_refused():
    import requests
    return _raised(lambda: requests.get(URL, timeout=5))


def _aiohttp_refused():
    import aiohttp

    async def fetch():
        async with aiohttp.ClientSession() as s:
            async with s.get(URL) as r:
                return await r.read()
    return _raised(lambda: asyncio.run(fetch()))


def _openai_without_key(monkeypatch):
    import openai
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    return _raised(lambda: openai.OpenAI(api_key="", base_url=f"http://127.0.0.1:{PORT}/v1"))


def _openai_refused(monkeypatch):
    import openai
    client = openai.OpenAI(api_key="k", base_url=f"http://127.0.0.1:{PORT}/v1", max_retries=0, timeout=5)
    return _raised(lambda: client.chat.completions.create(model="m", messages=[{"role": "user", "content": "x"}]))


def _openai_without_scheme(monkeypatch):
    import openai
    client = openai.OpenAI(api_key="k", base_url=f"127.0.0.1:{PORT}/v1", max_retries=0, timeout=5)
    return _raised(lambda: client.chat.completions.create(model="m", messages=[{"role": "user", "content": "x"}]))


def _reworded(error, text):
    """A library's error whose text the add-in replaced by its own reason (its kind kept)."""
    error.args = (text,)
    return error


ADDIN_SAID = f"大模型服务 127.0.0.1:{PORT} 在回答途中断开了连接（回答还没有发完）：请重试"


def _chained(outer, inner):
    def make():
        try:
            raise inner
        except Exception as e:
            raise outer from e
    return _raised(make)


# what failed -> (the error, the call's values, the start of its reason after "vX：")
CASES = {
    "requests, closed port": (lambda mp: _requests_refused(), [URL], f"无法连接到 127.0.0.1:{PORT}（连接被拒绝"),
    "aiohttp, closed port": (lambda mp: _aiohttp_refused(), [URL], f"无法连接到 127.0.0.1:{PORT}（连接被拒绝"),
    "socket, closed port": (lambda mp: ConnectionRefusedError(errno.ECONNREFUSED, "Connection refused"), [URL],
                            f"无法连接到 127.0.0.1:{PORT}（连接被拒绝"),
    "connection reset": (lambda mp: ConnectionResetError(errno.ECONNRESET, "reset"), ["x"], "无法连接到服务（连接被对方断开"),
    "unknown host": (lambda mp: socket.gaierror(socket.EAI_NONAME, "Name or service not known"),
                     ["https://no.such.host/x"], "无法连接到 no.such.host（找不到这个主机"),
    "secure connection": (lambda mp: ssl.SSLError(1, "WRONG_VERSION_NUMBER"), ["https://h.example:8443/"],
                          "无法连接到 h.example:8443（安全连接"),
    "time-out": (lambda mp: TimeoutError(), [URL], f"连接 127.0.0.1:{PORT} 超时"),
    "time-out inside a wrapper": (lambda mp: _chained(RuntimeError("failed"), TimeoutError("timed out")), [URL],
                                  f"连接 127.0.0.1:{PORT} 超时"),
    "model client without key": (_openai_without_key, ["你好"], "没有设置大模型密钥：请在"),
    "model service closed": (_openai_refused, ["你好"], f"无法连接到 127.0.0.1:{PORT}"),
    # a client's error that the add-in reworded names the cause itself: it is kept
    "model client's error in the add-in's words": (lambda mp: _reworded(_openai_refused(mp), ADDIN_SAID), ["你好"],
                                                   ADDIN_SAID),
    "model client, address without http://": (_openai_without_scheme, ["你好"],
                                               "网址无效：请写完整的网址（以 http:// 或 https:// 开头）"),
    "file not writable": (lambda mp: PermissionError(errno.EACCES, "Permission denied", "/srv/报表/a.html"), [],
                          "无法写入 /srv/报表/a.html（没有权限）"),
    "folder under a file": (lambda mp: NotADirectoryError(errno.ENOTDIR, "Not a directory", "/tmp/f/sub"), [],
                            "无法写入 /tmp/f/sub（路径中有一段是文件而不是文件夹）"),
    "file missing": (lambda mp: FileNotFoundError(errno.ENOENT, "No such file", "/nope/a.txt"), [],
                     "找不到 /nope/a.txt"),
    "name taken": (lambda mp: FileExistsError(errno.EEXIST, "File exists", "/tmp/a.pages"), [],
                   "无法创建 /tmp/a.pages：那里已有同名的文件或文件夹"),
    "disk full": (lambda mp: OSError(errno.ENOSPC, "No space left on device"), [], "读写文件或网络时出错（磁盘空间不足）"),
    "memory": (lambda mp: MemoryError(), [], "内存不足"),
    "an internal fault": (lambda mp: KeyError("col"), [], "vX 运行中出错（缺少一项数据），不是参数的问题"),
    # what an argument's conversion raises: the arguments are blamed
    "a value the function cannot take": (lambda mp: ValueError("could not convert string to float: 'x'"), ["x"],
                                         "vX " + ARGUMENTS),
    "a kind the function cannot take": (lambda mp: TypeError("unsupported operand type(s)"), [1], "vX " + ARGUMENTS),
    "the binding's refusal": (lambda mp: RuntimeError("Unable to cast Python instance to C++ type"), [1],
                              "vX " + ARGUMENTS),
    # a reason of the function's own, with a lead that names the error value
    "a lead before the reason": (lambda mp: ValueError("#VALUE 错误: 范围和所有条件范围必须是相同大小：请改"), [],
                                 "范围和所有条件范围必须是相同大小：请改"),
}


@pytest.mark.parametrize("case", CASES)
def test_failure_reason(case, monkeypatch):
    make, values, start = CASES[case]
    text = failure_text("vX", make(monkeypatch), lambda *a: None, values)
    want = start if start.startswith("vX ") else "vX：" + start
    assert text.startswith(want), text
    if not start.endswith(ARGUMENTS):
        assert ARGUMENTS not in text
    assert "Error" not in text and "denied" not in text and ": " not in text, text


def _openai_refused_key(monkeypatch):
    import openai
    server = LLMServer(key="sk-right").start()
    try:
        client = openai.OpenAI(api_key="sk-wrong", base_url=server.base_url, max_retries=0, timeout=30)
        return _raised(lambda: client.chat.completions.create(model="m", messages=[{"role": "user", "content": "x"}]))
    finally:
        server.stop()


LLM_FILE = ('设置文件 {file} 的 "llm" 一节（“API地址”即 "LLM_URL"、“大模型密钥”即 "LLM_KEY"、'
            '“模型名”即 "LLM_MODEL_NAME"）')


@pytest.mark.parametrize("display, where", [
    (":4093", "设置窗口（墨澄应用配置）的“大语言模型”页"),
    # without a desktop the window cannot be opened: the file and the key to write
    (None, LLM_FILE),
])
@pytest.mark.parametrize("make, said", [
    (_openai_without_key, "没有设置大模型密钥：请在{where}填写“大模型密钥”并保存"),
    (_openai_refused_key, "大模型服务拒绝了所用的密钥：请在{where}填写有效的“大模型密钥”并保存"),
])
def test_a_missing_or_refused_model_key_names_where_to_write_it(monkeypatch, display, where, make, said):
    """As the add-in's own reasons: the settings window's page on a desktop, else the
    settings file's section and the key to write."""
    if display:
        monkeypatch.setenv("DISPLAY", display)
    else:
        monkeypatch.delenv("DISPLAY", raising=False)
    file = os.path.join(os.environ["APPDATA"], "xlOil", "config.json")
    text = failure_text("vt_LLM", make(monkeypatch), lambda *a: None, ["你好"])
    assert text == "vt_LLM：" + said.format(where=where.format(file=file)), text


def test_a_page_that_cannot_be_saved_is_that_cells_reason(tmp_path):
    """The pages folder's name taken by a file during the run: the page a cell opened
    is not saved, and the cell's reason names the folder."""
    (tmp_path / "work").mkdir()
    page = tmp_path / "work" / "made.html"
    page.write_text("<html></html>", encoding="utf-8")
    folder = tmp_path / "book.out.pages"
    folder.write_text("in the way", encoding="utf-8")
    browser = PageCatcher(str(folder))
    assert not browser.any_unsaved()
    with browser.evaluating("表!B2"):
        browser.open(page.as_uri())
    why = browser.unsaved("表!B2")
    assert browser.any_unsaved() and why is not None and why.startswith(f"无法把它打开的图表页面写入文件夹 {folder}（")
    assert browser.unsaved("表!B3") is None and browser.of("表!B2")[0][1] is None
    assert os.path.isfile(folder)


def test_a_chinese_address_in_a_library_error_is_no_reason():
    """A host or path written in Chinese inside a library's or the system's own words does
    not make those words a reason: the error is still said in Chinese."""
    import requests
    e = requests.ConnectionError("HTTPConnectionPool(host='报表.example', port=80): Max retries exceeded")
    assert failure_text("vX", e, lambda *a: None, []).startswith("vX：无法连接到 报表.example:80（连接失败）")
    e = PermissionError(errno.EACCES, "Permission denied", "/srv/报表/a.html")
    assert failure_text("vX", e, lambda *a: None, []).startswith("vX：无法写入 /srv/报表/a.html（没有权限）")


# A user's mistakes through the runner: each is said as the user's, naming the argument,
# the column or the cell to change (never as the add-in's own fault, never in the words
# of a library). The sheet 图表数据 holds the tables (top-left cell, rows):
D = "图表数据"
TABLES = {
    "A1": [[3, "c", 10], [1, "a", 20], [2, "b", 30]],
    "E1": [["来源", "目标", "值"], ["甲", "乙", 1], ["甲", "丙", 2], ["乙", "丁", 3]],
    "I1": [["日期", "名称", "金额"], [dt.datetime(2025, 1, 1), "北京", 5], [dt.datetime(2025, 1, 1), "上海", 6],
           [dt.datetime(2025, 1, 2), "北京", 7]],
    # one date on every row; then a word among the values
    "M1": [["日期", "值"], *[[dt.datetime(2025, 1, 1), 1.0 + i] for i in range(4)]],
    "M7": [["日期", "值"], *[[dt.datetime(2025, 1, 1 + i), "六" if i == 2 else 1.0 + i] for i in range(4)]],
    "P1": [["x", "y", "名称", "金额"], [1, 2, "甲", 100], [2, 3, "乙", "六千二"], [3, 4, "丙", 300]],
    # U1:V3 stays empty; a node table with neither label column and its link table
    "X1": [["名字", "color"], ["营业收入", "#3ba272"], ["营业成本", "#ee6666"]],
    "AA1": [["sourceRownum", "rownum", "value", "color"], [0, 1, 60, "rgba(238,102,102,0.4)"]],
    # a size column with an empty cell
    "AF1": [["x", "y", "量"], [1, 2, 5], [2, 3, None], [3, 4, 7]],
}
# cell of the formula -> (formula, its reason after "name：")
USER_MISTAKES = {
    "A1": (f"=vSort({D}!A1:A3, 2)", "参数 sort_column 为 2，但表格只有 1 列：请填 1，或选更宽的区域"),
    "A2": (f"=vSortN({D}!A1:C3, 2, 0, 5)", "参数 sort_column1 为 5，但表格只有 3 列：请填 1 到 3 之间的列号"),
    "A3": (f'=vc_Sankey_income({D}!X1:Y3, {D}!AA1:AD2, "收入")',
           f"列 'label' 不存在：参数 nodes（{D}!X1:Y3）的表头行要有 'label' 列（或 '节点名' 列），请在表头加上它"
           "（现有 '名字'、'color'）"),
    "A4": (f'=vc_tree({D}!E1:G4, "", "目标", "树")', "参数 parent 是空的：请填数据区域表头里的列名（现有 '来源'、'目标'、'值'）"),
    "A5": (f'=vc_graph({D}!E1:G4, "来源", "", "图")', "参数 target 是空的：请填数据区域表头里的列名（现有 '来源'、'目标'、'值'）"),
    "A6": (f'=vProphet({D}!M1:N5, "日期", "值", 3)',
           "参数 ds（列 '日期'）的日期都是 2025-01-01：预测至少要两个不同的日期，请选日期各不相同的数据，或先把同一天的数值汇总成一行"),
    "A7": (f'=vc_pie_ts({D}!I1:K4, "日", "名称", "金额", "饼")',
           "列 '日' 不存在：请把参数 date_col 改成数据区域表头里的列名（现有 '日期'、'名称'、'金额'）"),
    "A8": (f'=vc_Map_ts({D}!I1:K4, "日期", "名称", "额", "china", "图")',
           "列 '额' 不存在：请把参数 value_col 改成数据区域表头里的列名（现有 '日期'、'名称'、'金额'）"),
    "A9": (f'=vc_Scatter({D}!P1:S4, "x", "y", "", "名称", "")',
           "参数 size（列 '名称'）要用数字定点的大小，但这一列是文本（'甲'、'乙'、'丙'）：请把参数 size 改成数值列的列名，或留空"),
    "A10": (f'=vc_WordCloud({D}!U1:V3, "词", "权重", "云")',
            f"参数 df（{D}!U1:V3）需要带表头行的数据区域，但区域是空的：请选含表头行和数据行的区域"),
    # a bad value named by its place: the runner names the cell
    "A11": (f'=vc_Scatter({D}!P1:S4, "x", "y", "", "金额", "")',
            f"参数 size（列 '金额'）的单元格 {D}!S3 '六千二' 不是数字：请把它改成数字"),
    "A12": (f'=vc_waterfall({D}!P1:S4, "名称", "金额", "瀑布")',
            f"参数 value_column（列 '金额'）的单元格 {D}!S3 '六千二' 不是数字：请把它改成数字"),
    "A13": (f'=vProphet({D}!M7:N11, "日期", "值", 3)', f"参数 y（列 '值'）的单元格 {D}!N10 '六' 不是数字：请把它改成数字"),
    "A14": (f"=vFillKNN({D}!A1:A3, {D}!B1:B3, 2)",
            f"参数 arr2（{D}!B1:B3）的单元格 {D}!B1 'c' 是文本而不是数字：区域若包含表头行，请从第一行数据选起，"
            "否则请把它改成数字或清空"),
    "A15": (f'=vc_Scatter({D}!AF1:AH4, "x", "y", "", "量", "")',
            f"参数 size（列 '量'）的单元格 {D}!AH3 是空的：每个点都要有大小（或把参数 size 留空），请填上数字"),
}


@pytest.fixture(scope="module")
def mistakes(tmp_path_factory):
    from openpyxl.utils.cell import coordinate_from_string, column_index_from_string
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "式"
    data = wb.create_sheet(D)
    for corner, rows in TABLES.items():
        letters, top = coordinate_from_string(corner)
        left = column_index_from_string(letters)
        for r, row in enumerate(rows):
            for c, v in enumerate(row):
                data.cell(top + r, left + c, v)
    for cell, (formula, _) in USER_MISTAKES.items():
        ws[cell] = formula
    proc, _ = run_host(wb, tmp_path_factory.mktemp("mistakes"))
    return proc


@pytest.mark.parametrize("cell", USER_MISTAKES, ids=lambda c: USER_MISTAKES[c][0].split("(")[0][1:] + "@" + c)
def test_a_users_mistake_is_said_as_the_users(mistakes, cell):
    formula, reason = USER_MISTAKES[cell]
    name = formula[1:].split("(")[0]
    said = problems(mistakes).get(cell)
    assert said == f"{name}：{reason}", said
    assert INTERNAL not in mistakes.stderr and ARGUMENTS not in mistakes.stderr
    assert "not in index" not in mistakes.stderr and "Error" not in mistakes.stderr
