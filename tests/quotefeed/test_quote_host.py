"""vq_MinuteK evaluated by the host runner (one cell stopped alone: through the entry
script, as the host drives it) against a local quote service that behaves as a real one:
it sends the rows of the symbols a connection asks for, and may close after each frame,
send a halted stock's "--" rows, binary frames or rows without "="."""
import os
import re
import time

import openpyxl
import pytest
from hostrun import problems, run_host
from leaks import leaks, shown_by
from ports import closed_port
from quote_server import QuoteServer, QuoteService

QUIET_LIMIT = 20_000  # bytes a quiet run of a few quote cells may print, all told


def quote_book(symbols):
    wb = openpyxl.Workbook()
    for i, symbol in enumerate(symbols, 1):
        wb.active[f"A{i}"] = f'=vq_MinuteK("{symbol}")'
    return wb


# The time-out of a run whose quote cells are to be priced: they never end by themselves, so it
# is the run's length; wide enough for a connection and its first frame on a slow, loaded machine.
PRICED_WITHIN = "6"


def run_quotes(tmp_path, symbols, uri, *options, timeout=PRICED_WITHIN, **settings):
    """Run a book of quote cells, A1 down, for `symbols` against `uri`, the environment's
    Python named by its path and PATH=/usr/bin:/bin, with the environment `settings`;
    (process, evaluated sheet, all it printed)."""
    env = dict(os.environ, PATH="/usr/bin:/bin", VANTOR_QUOTE_URI=uri)
    env.pop("VANTOR_LOG_LEVEL", None)
    env.update(settings)
    proc, out = run_host(quote_book(symbols), tmp_path, "--timeout", timeout, *options, env=env)
    return proc, openpyxl.load_workbook(out).active, proc.stdout + proc.stderr


def test_minute_quote_runs_in_the_host(tmp_path):
    service = QuoteService(["sh000001"]).start()  # a new price every 50 ms
    try:
        wb = openpyxl.Workbook()
        ws = wb.active
        ws["A1"] = '=vq_MinuteK("sh000001")'
        ws["A2"] = '=vq_MinuteK("sh000001&evil=1")'
        env = dict(os.environ, VANTOR_QUOTE_URI=service.server.uri)
        proc, out = run_host(wb, tmp_path, "--timeout", PRICED_WITHIN, env=env)
        got = openpyxl.load_workbook(out).active
        assert isinstance(got["A1"].value, (int, float)) and got["A1"].value > 3000, proc.stdout[-2000:]
        assert "参数 symbol 的股票代码 'sh000001&evil=1' 无效" in proc.stdout + proc.stderr
        paths = [p for p, _ in service.server.connections]
        assert paths and set(paths) == {"/wskt?list=sh000001"}
        deadline = time.monotonic() + 10            # the cell's subscription ended: the connection closes
        while service.server.open and time.monotonic() < deadline:
            time.sleep(0.02)
        assert not service.server.open
    finally:
        service.stop()


SYMBOLS = ["sh000001", "sz399001", "sz399006", "sh600000"] + [f"sh6000{i:02d}" for i in range(1, 17)]


@pytest.mark.parametrize("symbols", [
    SYMBOLS[:1],
    SYMBOLS[:4],
    SYMBOLS[:20],
    ["sh000001", "sh000001"],          # two cells of one symbol
], ids=["1 cell", "4 cells", "20 cells", "2 cells of one symbol"])
def test_quote_cells_started_together_are_each_priced(tmp_path, symbols):
    """Quote cells started together share one connection that asks for every symbol (the
    service sends only the rows of the symbols asked for): each cell gets its price and is
    computed, and a sheet of cells opens no connection per cell."""
    service = QuoteService().start()
    try:
        proc, got, said = run_quotes(tmp_path, symbols, service.uri, "--quiet")
        paths = [p for p, _ in service.server.connections]
    finally:
        service.stop()
    values = [got[f"A{i}"].value for i in range(1, len(symbols) + 1)]
    assert all(isinstance(v, (int, float)) and v > 3000 for v in values), (values, said[-3000:])
    assert problems(proc) == {} and "0 个得到错误值" in proc.stdout, said[-3000:]
    assert 1 <= len(paths) <= 2, paths                      # not a connection per cell
    assert paths[-1] == "/wskt?list=" + ",".join(dict.fromkeys(symbols)), paths


@pytest.mark.parametrize("given, said", [
    ("ws://127.0.0.1:{port}", "无法连接到行情服务器 127.0.0.1:{port}（连接被拒绝，那里没有服务在监听）："
                              "请检查网络，以及环境变量 VANTOR_QUOTE_URI 给出的行情服务地址"),
    # addresses that cannot be used as written: named as the user wrote them, without the
    # symbols the client puts after them
    ("ws://[::1", "行情服务地址 'ws://[::1' 的主机名写法不对（IPv6 地址的方括号没有配对，要写成 ws://[::1]:8765 这样）："
                  "请改正环境变量 VANTOR_QUOTE_URI"),
    ("ws://127.0.0.1:{port}/#x", "行情服务地址 'ws://127.0.0.1:{port}/#x' 带有 # 和它后面的片段，web-socket 地址不能有它："
                                 "请改正环境变量 VANTOR_QUOTE_URI"),
    ("ws://127.0.0.1:{port}x", "行情服务地址 'ws://127.0.0.1:{port}x' 的端口 '{port}x' 不是 0 到 65535 之间的整数："
                               "请改正环境变量 VANTOR_QUOTE_URI"),
])
def test_every_waiting_cell_names_the_connection_failure(tmp_path, given, said):
    """With the service down or its address wrong, every waiting quote cell's reason names
    why the one connection failed; the connection's lines are printed as the function's,
    not under the cell that happened to start it, and a failure repeated at every attempt
    is printed once."""
    port = closed_port()
    given, said = given.format(port=port), said.format(port=port)
    proc, got, shown = run_quotes(tmp_path, SYMBOLS[:3], given, timeout="4")  # attempts at 0, 1 and 3 s
    reasons = problems(proc)
    for cell in ("A1", "A2", "A3"):
        assert got[cell].value == "等待行情…"
        assert reasons[cell] == ("vq_MinuteK 运行 4 秒后被 --timeout 停止，仍在等待，没有得到结果（单元格保留 "
                                 f"'等待行情…'）：{said}"), shown
    assert "3 个运行失败" in proc.stdout
    assert proc.stderr.count(f"vq_MinuteK 后台：Connection failed: {said}\n") == 1, shown
    assert proc.stderr.count("vq_MinuteK 后台日志：Connecting to ") >= 2, shown     # each attempt, as the function's
    assert " 日志：Connecting" not in shown.replace("后台日志：Connecting", ""), shown  # never under a cell
    assert "sh000001'" not in shown and "Errno" not in shown


@pytest.mark.parametrize("close_after", [1011, "drop"])
@pytest.mark.parametrize("quiet", [True, False], ids=["quiet", "not quiet"])
def test_a_service_that_closes_after_each_frame_is_not_called_in_a_loop(tmp_path, close_after, quiet):
    """A service that sends one frame and then closes the connection (1011, or a cut TCP
    connection) is called again after pauses that grow as after a refused attempt (1, 2,
    4 … s): counted by the service itself. Its closing is said once, in Chinese, and the
    connection is never said to be back: the closing is the run's last word of it."""
    service = QuoteService(close_after=close_after).start()
    try:
        options = ("--quiet",) if quiet else ()
        proc, got, said = run_quotes(tmp_path, ["sh000001"], service.uri, *options, timeout="6")
        count = len(service.server.connections)
    finally:
        service.stop()
    assert 2 <= count <= 5, (count, said[-2000:])          # at about 0, 1, 3 s (and 7 s is past the run)
    assert isinstance(got["A1"].value, (int, float)) and got["A1"].value > 3000, said[-2000:]
    # said once, as the connection's (the cell has its price: computed)
    closing = f"vq_MinuteK 后台：与行情服务器 127.0.0.1:{service.server.port} 的连接在打开后不久就断开了"
    assert proc.stderr.count(closing) == 1, said
    shared = [line for line in proc.stderr.splitlines() if line.startswith("vq_MinuteK 后台：")]
    assert shared[-1].startswith(closing) and "行情恢复" not in said, said[-3000:]
    assert problems(proc) == {} and "1 个已计算" in proc.stdout
    assert len(said.encode()) < (QUIET_LIMIT if quiet else 200_000), said[-2000:]


# the openings of the connection's lines that stay in English; every other line is Chinese
ENGLISH_OPENINGS = ("Connecting to ", "Connection failed: ", "Attempting reconnect...",
                    "[websockets.exceptions.ConnectionClosed] Connection closed: ", "Error in message loop: ",
                    "No active subscriptions, skip connecting")


@pytest.mark.parametrize("symbols, settings, said", [
    (["sh000001"], {"close_after": 1011},
     "vq_MinuteK 后台：与行情服务器 127.0.0.1:{port} 的连接在打开后不久就断开了（关闭代码 1011，服务器内部出错）："),
    ([f"sz{300000 + i}" for i in range(300)], {"max_path": 1000},
     "vq_MinuteK 后台日志：行情服务器 127.0.0.1:{port} 不接受 "),
], ids=["closes after each frame", "refuses long addresses"])
def test_the_connection_speaks_chinese_but_for_its_own_english_openings(tmp_path, symbols, settings, said):
    """A run without --quiet against a service that keeps closing, or that refuses long
    addresses (414): the connection's lines are the English ones it has always had
    (connecting, a failed attempt, a reconnect, a close and its code) or Chinese ones."""
    service = QuoteService(**settings).start()
    try:
        proc, got, shown = run_quotes(tmp_path, symbols, service.uri, timeout="3")
    finally:
        service.stop()
    assert said.format(port=service.server.port) in shown, shown[-3000:]
    lines = [line.partition("后台：")[2] or line.partition("日志：")[2] for line in shown.splitlines()
             if "后台：" in line or "日志：" in line]
    english = [line for line in lines if line[:1].isascii() and not line.startswith(ENGLISH_OPENINGS)]
    assert not english, english[:5]


@pytest.mark.parametrize("kind, said", [
    ("halted", "行情服务发来了 'sh600001' 的行情，但其中的价格是 '--'，读不出价格：这只股票可能停牌了，复牌后才会有价格；"
               "请确认股票代码"),
    ("no name", "行情服务发来的行情行没有用 '=' 把股票代码和名称分开（第 1 个字段是 'sh600001'），读不出 'sh600001' 的价格："
                "请检查环境变量 VANTOR_QUOTE_URI 给出的行情服务地址"),
    ("binary", "行情服务发来的不是文本的行情行（是二进制数据），读不出 'sh600001' 的价格："
               "请检查环境变量 VANTOR_QUOTE_URI 给出的行情服务地址"),
])
@pytest.mark.parametrize("quiet", [True, False], ids=["quiet", "not quiet"])
def test_rows_that_cannot_be_read_are_passed_over_quietly(tmp_path, kind, said, quiet):
    """A halted stock's "--" rows, rows without "=" and binary frames (about 20 a second)
    print nothing; the cell still waiting at the end says in Chinese, once, that no
    readable price of its symbol came; the cell of a symbol whose rows are readable is
    priced."""
    service = QuoteService(halted=["sh600001"] if kind == "halted" else (),
                           rows={"halted": "text"}.get(kind, kind)).start()
    try:
        options = ("--quiet",) if quiet else ()
        proc, got, shown = run_quotes(tmp_path, ["sh600001", "sh000001"], service.uri, *options)
    finally:
        service.stop()
    reasons = problems(proc)
    assert got["A1"].value == "等待行情…"
    assert reasons["A1"].endswith(f"（单元格保留 '等待行情…'）：{said}"), shown[-3000:]
    assert shown.count(said) == 1, shown[-3000:]
    comment = got["A1"].comment.text                         # the cell's comment says the same, in Chinese
    assert said in comment and "跳过" not in comment and "could not convert" not in comment, comment
    assert "跳过" not in shown and "row: " not in shown and "datas: " not in shown, shown[-3000:]
    if kind == "halted":  # the other symbol's rows are read
        assert isinstance(got["A2"].value, (int, float)) and "A2" not in reasons, shown[-3000:]
    else:
        assert "A2" in reasons
    assert len(shown.encode()) < (QUIET_LIMIT if quiet else 200_000), len(shown.encode())


@pytest.mark.parametrize("level, rows", [(None, False), ("info", False), ("debug", True), ("DEBUG", True)])
def test_the_log_debug_lines_only_when_asked_for(tmp_path, level, rows):
    """The client's debug lines (a "row:" and a "datas:" line for every frame) are printed
    under the cell only when VANTOR_LOG_LEVEL asks for them."""
    service = QuoteService().start()
    try:
        extra = {} if level is None else {"VANTOR_LOG_LEVEL": level}
        proc, got, shown = run_quotes(tmp_path, ["sh000001"], service.uri, **extra)
    finally:
        service.stop()
    assert isinstance(got["A1"].value, (int, float))
    assert ("row: sh000001=" in shown) is rows and ("datas: " in shown) is rows, shown[-2000:]
    assert "Connecting to" in shown                          # the info lines as before


def test_a_log_level_that_is_none_is_said(tmp_path):
    service = QuoteService().start()
    try:
        proc, got, shown = run_quotes(tmp_path, ["sh000001"], service.uri, VANTOR_LOG_LEVEL="loud")
    finally:
        service.stop()
    assert ("vantorhost：环境变量 VANTOR_LOG_LEVEL 的值 'loud' 不是日志级别（可写 trace、debug、info、warn、error），"
            "按 info 运行：请改正它") in proc.stderr
    assert isinstance(got["A1"].value, (int, float)) and "row: " not in shown


@pytest.mark.parametrize("given", ["ws://127.0.0.1:{port}", "ws://127.0.0.1:{port}/", "ws://127.0.0.1:{port}/wskt?list= ",
                                   " ws://127.0.0.1:{port}\t ", "\u3000ws://127.0.0.1:{port}/wskt?list=\n"],
                         ids=["host", "host and /", "a blank after", "blanks around", "full-width blank, line end"])
def test_the_quote_address_a_user_writes(tmp_path, given):
    """VANTOR_QUOTE_URI as a user writes it, without a path (the service's path and query
    are added before the symbols), or with blanks around it (copied from a page: left out,
    never sent inside the request)."""
    service = QuoteService(["sh000001"]).start()
    try:
        port = service.server.port
        proc, got, shown = run_quotes(tmp_path, ["sh000001"], given.format(port=port))
    finally:
        service.stop()
    address = f"ws://127.0.0.1:{port}/wskt?list=sh000001"
    assert f"vq_MinuteK 后台日志：Connecting to {address}\n" in shown, shown
    assert isinstance(got["A1"].value, (int, float)) and got["A1"].value > 3000, shown
    assert {p for p, _ in service.server.connections} == {"/wskt?list=sh000001"}
    assert "Connection failed" not in shown


@pytest.mark.parametrize("given, shown", [
    ("ws://127.0.0.1:{port}/wskt?token=TOPSECRETQT&list=", "ws://127.0.0.1:{port}/wskt?token=***&list=sh000001"),
    ("ws://127.0.0.1:{port}/wskt?access_token=TOPSECRETQT&list=",
     "ws://127.0.0.1:{port}/wskt?access_token=***&list=sh000001"),
    ("ws://alice:pa55SECRETQL@127.0.0.1:{port}/wskt?list=", "ws://***@127.0.0.1:{port}/wskt?list=sh000001"),
    # a service's own names for a user's password, licence, session or code; a token in the
    # path's parameters; a bare token: every value but the symbols asked for is the user's
    ("ws://127.0.0.1:{port}/wskt?pass=SECRETQA&pw=SECRETQB&password=SECRETQC&list=",
     "ws://127.0.0.1:{port}/wskt?pass=***&pw=***&password=***&list=sh000001"),
    ("ws://127.0.0.1:{port}/wskt?license=SECRETQD&sid=SECRETQE&code=SECRETQF&list=",
     "ws://127.0.0.1:{port}/wskt?license=***&sid=***&code=***&list=sh000001"),
    ("ws://127.0.0.1:{port}/wskt;token=SECRETQG?u=Ab12Cd34;list=", "ws://127.0.0.1:{port}/wskt;token=***?u=***;list=sh000001"),
    ("ws://127.0.0.1:{port}/wskt?SECRETQH&list=", "ws://127.0.0.1:{port}/wskt?***&list=sh000001"),
    # the other form the README offers: the symbols after "codes=" are shown as after "list="
    ("ws://127.0.0.1:{port}/quotes?codes=", "ws://127.0.0.1:{port}/quotes?codes=sh000001"),
    ("ws://127.0.0.1:{port}/quotes?key=SECRETQI&codes=", "ws://127.0.0.1:{port}/quotes?key=***&codes=sh000001"),
], ids=["token", "access_token", "login", "pass, pw, password", "license, sid, code", ";token", "bare", "codes",
        "key, codes"])
@pytest.mark.parametrize("up", [True, False], ids=["service up", "service down"])
def test_a_token_or_login_in_the_quote_address_is_never_shown(tmp_path, given, shown, up):
    """A token or a login written into VANTOR_QUOTE_URI goes to the service, and every line
    that names the address (each attempt's, without --quiet) shows it masked; nothing of
    them is in any form anywhere the run writes."""
    service = QuoteService(["sh000001"]).start()
    port = service.server.port
    if not up:
        service.down()
    try:
        proc, got, said = run_quotes(tmp_path, ["sh000001"], given.format(port=port))
    finally:
        service.stop()
    assert f"vq_MinuteK 后台日志：Connecting to {shown.format(port=port)}\n" in said, said[-3000:]
    assert said.count("vq_MinuteK 后台日志：Connecting to ") == said.count(f"Connecting to {shown.format(port=port)}\n")
    assert "SECRETQ" not in said, said[-3000:]
    secrets = re.findall(r"(?:TOP)?SECRETQ\w|pa55SECRETQL|Ab12Cd34", given)
    assert not leaks(secrets, shown_by(proc, tmp_path))
    if up:
        assert isinstance(got["A1"].value, (int, float)), said[-3000:]
        assert all(all(s in p for s in secrets if "pa55" not in s) for p, _ in service.server.connections), \
            service.server.connections
    else:
        assert said.count("vq_MinuteK 后台日志：Connecting to ") >= 2, said[-3000:]   # at each attempt
        assert "vq_MinuteK 后台：Connection failed: 无法连接到行情服务器 127.0.0.1:" in said, said[-3000:]


@pytest.mark.parametrize("login", ["alice:pa55/pa55SECRETQL", "alice:5555/SECRETQL", "alice:pa?55SECRETQL"],
                         ids=["a piece of the password read as a port", "digits read as a port", "a ? in it"])
@pytest.mark.parametrize("quiet", [True, False], ids=["quiet", "not quiet"])
def test_a_login_whose_password_holds_a_slash_goes_nowhere(tmp_path, login, quiet):
    """A password holding "/" (or "?") would make the client take its beginning for the host
    and port: no connection is made (not to the service, not to a host named by the
    password), the address is refused, shown masked, at each attempt, and nothing of the
    password is shown."""
    service = QuoteService(["sh000001"]).start()
    port = service.server.port
    given = f"ws://{login}@127.0.0.1:{port}/wskt?list="
    try:
        proc, got, said = run_quotes(tmp_path, ["sh000001"], given, *(("--quiet",) if quiet else ()), timeout="4")
        made = service.server.requests
    finally:
        service.stop()
    reason = (f"行情服务地址 'ws://***@127.0.0.1:{port}/wskt?list=' 的用户名或密码里有“/”“?”“#”或“\\”，连接时它后面的部分"
              "会被当作主机名、端口和路径（这些字符在用户名和密码里要分别写成 %2F、%3F、%23、%5C）：请改正环境变量 VANTOR_QUOTE_URI")
    assert problems(proc)["A1"].endswith(reason), said[-3000:]
    assert made == 0 and got["A1"].value == "等待行情…"
    assert "65535" not in said and "pa55" not in said and "SECRETQL" not in said, said[-3000:]
    password = login.partition(":")[2]
    assert not leaks([password, password.partition("/")[2] or password], shown_by(proc, tmp_path))


@pytest.mark.parametrize("close", [1000, "drop"], ids=["closed", "cut"])
def test_a_service_that_closes_at_once_after_refusals_is_not_said_back(tmp_path, close):
    """No service for a while, then one that sends a row and closes the connection at once,
    again and again: the outage is said, then the connections that close soon after
    opening; never that the quotes are back."""
    service = QuoteService(close_after=close).start()
    service.down()
    run = LiveRun(tmp_path, ["sh000001"], service.uri, "--timeout", "0")
    failed = "vq_MinuteK 后台：Connection failed: 无法连接到行情服务器 127.0.0.1:"
    closing = f"vq_MinuteK 后台：与行情服务器 127.0.0.1:{service.server.port} 的连接在打开后不久就断开了"
    try:
        run.until(lambda: any(line.startswith(failed) for line in run.err), "the outage said")
        service.up()
        run.until(lambda: any(line.startswith(closing) for line in run.err), "the short connections said", seconds=90)
        assert service.frames >= 2 and "行情恢复" not in run.said(), run.said()[-3000:]
    finally:
        run.stop()
        service.stop()


def test_a_cleared_quote_cell_stops_only_its_own_wait(qf, log, monkeypatch):
    """Quote cells wait for a service that is down, and the host closes the cell whose
    subscription started the connection attempts (the cell was cleared; the runner's
    time-out stops every cell at once, so the cell is closed here as the host closes it:
    its pending step cancelled, then its generator closed). The attempts go on for the
    other cells, which are priced once the service answers on that port; the cleared
    cell's symbol is no longer asked for."""
    import asyncio

    import vantorui as ui
    from qfhelp import run, until
    from quote_server import QuoteServer, quote_row

    port = closed_port()
    monkeypatch.setenv("VANTOR_QUOTE_URI", f"ws://127.0.0.1:{port}")
    monkeypatch.setattr(qf.SinaQuote, "URI", qf.SinaQuote.URI)   # (the entry script sets it from the variable)
    monkeypatch.setattr(ui, "_QUOTE_CLIENTS", {})
    symbols = ["sh000001", "sz399001", "sz399006"]

    async def body():
        cells = {s: ui.PUBLISHED["vq_MinuteK"](s) for s in symbols}
        for cell in cells.values():
            assert await cell.__anext__() == "等待行情…"
        steps = {s: asyncio.ensure_future(cells[s].__anext__()) for s in symbols}
        await until(lambda: any(t.startswith("Connection failed: ") for t in log.texts("error")),
                    what="a failed attempt")
        steps["sh000001"].cancel()                       # the cell cleared
        await asyncio.wait([steps["sh000001"]])
        await cells["sh000001"].aclose()
        server = await QuoteServer().start(port)         # the service comes back
        try:
            await until(lambda: server.open, timeout=30, what="the next attempt")
            assert [p for p, _ in server.connections] == ["/wskt?list=sz399001,sz399006"]
            await server.send("\n".join(quote_row(s, i) for i, s in enumerate(symbols, 1)))
            await asyncio.wait([steps[s] for s in symbols[1:]], timeout=10)
            assert [steps[s].result() for s in symbols[1:]] == [2.0, 3.0]
        finally:
            for s in symbols[1:]:
                steps[s].cancel()
                await asyncio.wait([steps[s]])
                await cells[s].aclose()
            await until(lambda: not server.open, what="the last cell's removal to close the connection")
            await server.stop()
    run(body())


class LiveRun:
    """The runner evaluating a book of quote cells as a user starts it (`--timeout 0`: a
    sheet left running), read line by line while it runs; `stop()` ends it with Ctrl-C."""

    def __init__(self, tmp_path, symbols, uri, *options, book=None):
        import subprocess
        import threading
        from hostrun import host_command, host_env
        src = book or os.path.join(str(tmp_path), "in.xlsx")
        if book is None:
            quote_book(symbols).save(src)
        env = dict(os.environ, PATH="/usr/bin:/bin", VANTOR_QUOTE_URI=uri)
        env.pop("VANTOR_LOG_LEVEL", None)
        self.out, self.err = [], []
        self.proc = subprocess.Popen(host_command(src, "--out", os.path.join(str(tmp_path), "out.xlsx"), *options),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env=host_env(env), cwd=str(tmp_path))
        self._readers = [threading.Thread(target=self._read, args=(pipe, into), daemon=True)
                         for pipe, into in ((self.proc.stdout, self.out), (self.proc.stderr, self.err))]
        for reader in self._readers:
            reader.start()

    @staticmethod
    def _read(pipe, into):
        for line in pipe:
            into.append(line.rstrip("\n"))

    def said(self):
        return "\n".join(self.out + self.err)

    def until(self, check, what, seconds=60):
        """Poll `check()` until it holds (failing after `seconds`, or when the run ended)."""
        deadline = time.monotonic() + seconds
        while not check():
            assert self.proc.poll() is None, f"the run ended before {what}:\n{self.said()[-3000:]}"
            assert time.monotonic() < deadline, f"timed out waiting for {what}:\n{self.said()[-3000:]}"
            time.sleep(0.05)

    def wait(self, seconds=120):
        """Wait for the run's own end (its --timeout)."""
        try:
            self.proc.wait(seconds)
        finally:
            self.stop()

    def stop(self):
        import signal
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(60)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            for reader in self._readers:
                reader.join(10)


def priced_cells(lines):
    """The cells a run showed a price in: {"A1", …} from its progress lines ("  Sheet!A1 … 3001.5")."""
    import re
    found = set()
    for line in lines:
        m = re.match(r"^  \S+!([A-Z]+[0-9]+) … ([0-9.]+)$", line)
        if m:
            found.add(m.group(1))
    return found


@pytest.mark.parametrize("count, options", [
    (120, ()),                         # more quote cells than the default --jobs 100
    (30, ("--jobs", "10")),
], ids=["120 cells", "30 cells, --jobs 10"])
def test_every_quote_cell_of_a_sheet_left_running_is_priced(tmp_path, count, options):
    """A sheet of more quote cells than --jobs, left running (--timeout 0): every cell is
    subscribed and priced; the quote cells wait on their shared connection and take none
    of the slots of the formulas that run side by side."""
    symbols = [f"sh{600000 + i}" for i in range(count)]
    service = QuoteService().start()
    run = LiveRun(tmp_path, symbols, service.uri, "--timeout", "0", *options)
    try:
        run.until(lambda: len(priced_cells(run.out)) == count, f"all {count} cells priced")
        asked = {s for p, _ in service.server.connections for s in p.partition("list=")[2].split(",")}
        assert asked == set(symbols)
        assert "等待运行" not in run.said()
    finally:
        run.stop()
        service.stop()


@pytest.mark.parametrize("count, max_path", [
    (1000, QuoteServer.MAX_PATH),      # about 9,000 characters in one address
    (300, 1000),                       # a service that refuses past 1,000 characters
])
def test_many_symbols_are_asked_over_short_addresses(tmp_path, count, max_path):
    """Symbols that make too long an address for one connection are spread over several
    connections whose addresses stay short: every cell is priced, the open connections
    ask for every symbol once, no address is longer than the service takes."""
    import threading
    symbols = [f"sz{300000 + i}" for i in range(count)]
    service = QuoteService(max_path=max_path, every=0.2).start()
    covered, done = [], threading.Event()

    def watch():  # until the open connections ask for every symbol, each once
        while not done.is_set() and not covered:
            listed = [s for ws in list(service.server.open) for s in ws.request.path.partition("list=")[2].split(",")]
            if len(listed) == count and set(listed) == set(symbols):
                covered.append(listed)
            time.sleep(0.02)
    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    try:
        proc, got, said = run_quotes(tmp_path, symbols, service.uri, "--quiet", timeout="8")
        paths = [p for p, _ in service.server.connections]
    finally:
        done.set()
        watcher.join(10)
        service.stop()
    values = [got[f"A{i}"].value for i in range(1, count + 1)]
    waiting = [f"A{i}" for i, v in enumerate(values, 1) if not isinstance(v, (int, float))]
    assert not waiting, (waiting[:10], said[-3000:])
    assert problems(proc) == {} and "414" not in said, said[-3000:]
    assert all(len(p) <= max_path for p in paths), [len(p) for p in paths]
    assert covered, "the open connections never asked for every symbol once"
    assert len(service.server.connections) <= 3 * (count * 9 // max_path + 1), paths


@pytest.mark.parametrize("first", ["binary", "no name"])
def test_a_frame_that_names_no_symbol_says_nothing_of_a_symbol(tmp_path, first):
    """A binary frame, or a line without "=" naming no symbol, at the start of each
    connection, and then rows of one symbol only: the cell of the symbol the service never
    quotes says that the connection is open and nothing came for it, not that the rows
    could not be read; the other cell is priced."""
    service = QuoteService(quoted=["sh000001"], first=first).start()
    try:
        proc, got, shown = run_quotes(tmp_path, ["sh000001", "sh600001"], service.uri, "--quiet")
    finally:
        service.stop()
    reasons = problems(proc)
    assert isinstance(got["A1"].value, (int, float)) and "A1" not in reasons, shown[-3000:]
    assert got["A2"].value == "等待行情…"
    assert reasons["A2"].endswith(f"已连接，但没有发来 'sh600001' 的行情：请确认股票代码是否正确（如 sh600000、sz000001）"), \
        shown[-3000:]
    assert "二进制" not in shown and "没有用 '='" not in shown


@pytest.mark.parametrize("quiet, count", [(True, 2), (False, 2), (True, 500)],
                         ids=["quiet", "not quiet", "500 cells over several connections"])
def test_each_outage_and_each_comeback_is_said(tmp_path, quiet, count):
    """The service goes away twice and comes back each time, the run left going: each
    outage is said (once, however many attempts and connections fail: the connections it
    closed as it went, soon after they opened, are not another outage), and so is each
    comeback, with or without --quiet."""
    symbols = ["sh000001", "sz399001"] if count == 2 else [f"sz{300000 + i}" for i in range(count)]
    service = QuoteService(every=0.2).start()
    run = LiveRun(tmp_path, symbols, service.uri, "--timeout", "0", *(("--quiet",) if quiet else ()))
    failed = "vq_MinuteK 后台：Connection failed: 无法连接到行情服务器 127.0.0.1:"
    back = f"vq_MinuteK 后台：已重新连接到行情服务器 127.0.0.1:{service.server.port}，行情恢复"
    closing = f"vq_MinuteK 后台：与行情服务器 127.0.0.1:{service.server.port} 的连接在打开后不久就断开了"

    def lines(text):
        return sum(line.startswith(text) for line in run.err)
    try:
        def every_symbol_asked():
            return sum(len(ws.request.path.partition("list=")[2].split(",")) for ws in list(service.server.open)) \
                == count
        run.until(lambda: every_symbol_asked() and service.frames >= 3, "the first prices")
        for outage in (1, 2):
            service.down()
            run.until(lambda: lines(failed) == outage, f"outage {outage} said")
            service.up()
            # (said once the new connection has stayed up, 30 seconds, with rows coming)
            run.until(lambda: lines(back) == outage, f"comeback {outage} said", seconds=90)
            frames = service.frames
            run.until(lambda: every_symbol_asked() and service.frames >= frames + 3, "prices again")
        assert lines(failed) == 2 and lines(back) == 2 and lines(closing) == 0, run.said()[-3000:]
    finally:
        run.stop()
        service.stop()
    if not quiet:
        assert priced_cells(run.out) == {"A1", "A2"}
    assert "Connection failed" not in "\n".join(run.out)        # said as the function's, not under a cell


def test_a_quote_cell_that_starts_during_the_pause_does_not_cut_it_short(tmp_path):
    """A service that closes each connection after one frame: the pauses between the
    connections grow (1, 2, 4 s). A quote cell of a new symbol starts during the second
    pause (its symbol comes from a download that the test lets finish then): the next
    connection still waits for the end of that pause, asks for both symbols, and the pause
    after it is not started again at 1 second."""
    from file_server import FileServer
    files = FileServer(tmp_path).start()
    service = QuoteService(close_after=1000).start()
    wb = quote_book(["sh000001"])
    ws = wb.active
    ws["B1"] = f'=vt_Download("{files.url("/held/2000")}","{tmp_path}/held.bin")'
    ws["C1"] = '=vRegexReplace(B1, "下载完毕", "sz399001")'
    ws["A2"] = "=vq_MinuteK(C1)"
    src = os.path.join(str(tmp_path), "book.xlsx")
    wb.save(src)
    run = LiveRun(tmp_path, [], service.uri, "--timeout", "12", book=src)
    try:
        run.until(lambda: sum("Attempting reconnect..." in line for line in run.err) == 2, "the second pause")
        files.release.set()                                  # the download ends: A2 starts
        run.until(lambda: any("!A2 … 等待行情…" in line for line in run.out), "the second cell")
        run.wait()
    finally:
        files.stop()
        service.stop()
    paths = [p for p, _ in service.server.connections]
    gaps = [b - a for a, b in zip(service.server.accepted, service.server.accepted[1:])]
    assert paths[:2] == ["/wskt?list=sh000001"] * 2 and paths[2] == "/wskt?list=sh000001,sz399001", paths
    assert gaps[0] >= 1 and gaps[1] >= 2, gaps               # the second pause not cut short
    assert len(gaps) < 3 or gaps[2] >= 4, gaps                # nor started again at 1 second
    assert priced_cells(run.out) == {"A1", "A2"}, run.said()[-3000:]


def test_a_quote_cell_prints_a_value_when_it_changes(tmp_path):
    """Frames that carry many rows of one symbol at one price (the same price many times):
    the cell prints each price once, as it changes; the connection the client closes itself
    at the end is no line of the run."""
    service = QuoteService(["sh000001"], copies=2000, every=0.2).start()
    try:
        proc, got, shown = run_quotes(tmp_path, ["sh000001"], service.uri)
        frames = service.frames
    finally:
        service.stop()
    printed = [line for line in proc.stdout.splitlines() if "!A1 … " in line]
    assert isinstance(got["A1"].value, (int, float)) and len(printed) >= 2, shown[-2000:]
    assert len(printed) <= frames + 1 and len(printed) == len(set(printed)), printed[:20]
    assert "ConnectionClosed" not in shown and "Connection closed" not in shown, shown[-2000:]


@pytest.mark.parametrize("symbols, copies", [
    (["sh000001"], 5000),
    ([f"sh{600000 + i}" for i in range(20)], 250),
], ids=["5000 rows of one symbol", "250 rows of each of 20 symbols"])
def test_a_quote_cell_prints_and_keeps_the_last_price_of_a_frame(tmp_path, symbols, copies):
    """Frames that carry many rows of each symbol at different prices, the last row at the
    frame's price: each cell prints only frames' prices (one line a frame at most, not a
    line a row), and the copy keeps a frame's price, even when the run's time-out comes
    while a frame is being handed on."""
    service = QuoteService(copies=copies, climbing=True, every=0.5).start()
    try:
        proc, got, shown = run_quotes(tmp_path, symbols, service.uri, timeout="4")
        frames = service.frames
    finally:
        service.stop()
    for i in range(1, len(symbols) + 1):
        printed = [float(line.rpartition(" … ")[2]) for line in proc.stdout.splitlines()
                   if f"!A{i} … " in line and "等待行情" not in line]
        assert printed and all(p > 3000 for p in printed), (i, printed[:20])   # rows before the last: below 3000
        assert len(printed) <= frames + 1, (i, len(printed), frames)
        value = got[f"A{i}"].value
        assert isinstance(value, (int, float)) and 3000 < value <= service.price, (i, value)
    assert problems(proc) == {}, shown[-3000:]


FRAME_LIMIT = 8 << 20  # the largest frame the client takes (bytes)


def _one_frame(copies):
    """The size in bytes of a frame of `copies` rows of one symbol, as QuoteService sends it."""
    from quote_server import quote_row
    return len("\n".join([quote_row("sh000001", 3000.5)] * copies).encode())


# rows of one symbol in a frame, and whether the service compresses its frames
@pytest.mark.parametrize("copies, compression", [(7_000, "deflate"), (60_000, None), (60_000, "deflate")],
                         ids=["7,000 rows (over 1 MiB)", "60,000 rows (over the limit)", "60,000 rows, compressed"])
def test_a_frame_of_many_rows(tmp_path, copies, compression):
    """Frames of thousands of rows of one symbol, as a service may send them: one over a
    mebibyte is taken and the cell priced; one past the client's limit closes the connection,
    and the cell says the frame's size (a compressed one's is known only up to the limit)
    and the limit, and that the service sent too much, not that the address is wrong."""
    size = _one_frame(copies)
    service = QuoteService(["sh000001"], copies=copies, every=1, compression=compression).start()
    try:
        proc, got, shown = run_quotes(tmp_path, ["sh000001"], service.uri, "--quiet", timeout="5")
    finally:
        service.stop()
    reasons = problems(proc)
    if size <= FRAME_LIMIT:
        assert 1 << 20 < size and isinstance(got["A1"].value, (int, float)) and reasons == {}, shown[-3000:]
        return
    sized = "（压缩传送）解压后" if compression else f"有 {size} 字节，"
    said = (f"行情服务器 127.0.0.1:{service.server.port} 发来的一帧数据{sized}超过了每帧最多接收的 {FRAME_LIMIT} 字节"
            "（8 MiB），连接因此关闭（关闭代码 1009）：这是行情服务一次发来的数据太多，与地址无关；请让行情服务把数据分成较小的帧发送")
    assert got["A1"].value == "等待行情…" and reasons["A1"].endswith(f"（单元格保留 '等待行情…'）：{said}"), shown[-3000:]
    assert "VANTOR_QUOTE_URI" not in reasons["A1"]
    assert proc.stderr.count(f"vq_MinuteK 后台：{said}") == 1, shown[-3000:]  # once, though it comes at every connection


# what the service does -> (the address's scheme, QuoteService's settings, the reason of a cell
# still waiting when the run's time-out stops it); "{server}" is the service's host and port
SERVED = {
    "the connection still opening": ("ws", {}, "仍在连接行情服务器 {server}，连接还没有建立（连接最多等 10 秒）："
                                               "请检查网络，以及环境变量 VANTOR_QUOTE_URI 给出的行情服务地址"),
    "connected, sends nothing": ("ws", {"silent": True},
                                 "行情服务器 {server} 已连接，但连接后一直没有发来任何数据（哪只股票的行情都没有），不是股票代码的问题："
                                 "请检查环境变量 VANTOR_QUOTE_URI 给出的行情服务地址"),
    "connected, never quotes the symbol": ("ws", {"quoted": ["sh000001"]},
                                           "行情服务器 {server} 已连接，但没有发来 'sh600001' 的行情："
                                           "请确认股票代码是否正确（如 sh600000、sz000001）"),
    "wss:// to a plain server": ("wss", {}, "行情服务器 {server} 没有回答就关闭了连接（地址以 wss:// 开头，要求加密连接（TLS）；"
                                            "服务器若只提供不加密的连接，请把地址改成以 ws:// 开头）："
                                            "请检查环境变量 VANTOR_QUOTE_URI 给出的行情服务地址"),
}


@pytest.mark.parametrize("case", SERVED)
def test_a_waiting_cell_says_what_the_service_did(tmp_path, case):
    """A cell still on its first wait when --timeout stops it says what held it, naming the
    server (its login masked): the connection was still being opened (the service holds the
    opening handshake), the service sent nothing at all since it connected (no symbol's
    fault), or rows of other symbols only; a secure address to a plain server hints at the
    scheme."""
    scheme, settings, said = SERVED[case]
    service = QuoteService(**settings).start()
    if case == "the connection still opening":
        import asyncio
        service.server.hold = asyncio.Event()  # (never set: every opening handshake waits)
    port = service.server.port
    uri = f"{scheme}://alice:SECRETQM@127.0.0.1:{port}/wskt?list="
    symbol = "sh600001" if "quotes" in case else "sh000001"
    try:
        proc, got, shown = run_quotes(tmp_path, [symbol], uri, "--quiet", timeout="3")
    finally:
        service.stop()
    reason = problems(proc)["A1"]
    assert got["A1"].value == "等待行情…", shown[-3000:]
    assert reason == ("vq_MinuteK 运行 3 秒后被 --timeout 停止，仍在等待，没有得到结果（单元格保留 '等待行情…'）："
                      + said.format(server=f"127.0.0.1:{port}")), shown[-3000:]
    assert "SECRETQM" not in shown
