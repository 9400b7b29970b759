"""The quote client against a local web-socket server: rows, subscribers, the cache,
subscription changes, closes, refused connections and the reconnection pauses."""
import asyncio
import ssl

import pytest
from ports import closed_port
from qfhelp import run, until
from quote_server import BrokenService, QuoteServer


def row(symbol, price=10.0, name="名称", fields=32, numbers=None, **at):
    """A quote row; `name` None leaves field 0 without "=", `numbers` fills every number
    field (a halted stock's "--")."""
    cols = [symbol if name is None else f"{symbol}={name}"] + ["1.5"] * 29 + ["2024-01-05", "15:00:00"]
    cols[3] = str(price)
    if numbers is not None:
        cols[1:30] = [numbers] * 29
    for k, v in at.items():
        cols[int(k[1:])] = v
    return ",".join((cols + ["x"] * max(0, fields - 32))[:fields])


class Recorder:
    def __init__(self):
        self.calls = []

    async def __call__(self, symbol, field, value, timestamp):
        self.calls.append((symbol, field, value, timestamp))


@pytest.fixture
def uri(qf, monkeypatch):
    """Points the client class at a server started by the test (set per test)."""
    def point(server):
        monkeypatch.setattr(qf.SinaQuote, "URI", server.uri)
    return point


@pytest.fixture
def feed(qf, uri):
    """`await feed()`: a local quote server (its `close_on_accept` set when given) and a new
    client pointed at it."""
    async def start(close_on_accept=None):
        server = await QuoteServer().start()
        server.close_on_accept = close_on_accept
        uri(server)
        return server, qf.SinaQuote()
    return start


@pytest.mark.parametrize("frame, expected", [
    ("", []),
    ("\n  \n", []),
    (row("sh000001", fields=31), []),                                  # 31 fields: skipped
    (row("sh000001", fields=34), [("sh000001", "名称", 10.0)]),        # fields past 32 ignored
    (row("sh000001", name=""), [("sh000001", "", 10.0)]),
    (row("sh000001", name="甲=乙"), [("sh000001", "甲", 10.0)]),
    (row("a", price=" 1_000.5 ") + "\n" + row("b", price="１２") + "\n" + row("c", price="-inf"),
     [("a", "名称", 1000.5), ("b", "名称", 12.0), ("c", "名称", float("-inf"))]),
    (row("a") + "\n" + row("halted", price="") + "\n" + row("c", price="3"),   # one bad row is left out
     [("a", "名称", 10.0), ("c", "名称", 3.0)]),
])
def test_rows(qf, log, frame, expected):
    records = qf.parse_frame(frame)
    assert [(r["symbol"], r["name"], r["lastPrice"]) for r in records] == expected
    if records:
        assert len(records[0]) == 33 and list(records[0])[-2:] == ["date", "time"]
        assert records[0]["time"] == "15:00:00"
    assert log.texts("error") == []  # a row that cannot be read is passed over quietly


@pytest.mark.parametrize("text", ["0.1", "1e-7", "123456789.123456789", "+5", "-0", ".5", "5.", "1E5", "nan",
                                  " 7 ", "1_0", "٣"])
def test_numbers_as_float_reads_them(qf, text):
    rec = qf.parse_frame(row("s", price=text))[0]
    assert repr(rec["lastPrice"]) == repr(float(text))


def test_subscribers_cache_and_replay(qf, log, feed):
    async def body():
        server, c = await feed()
        first, second, names, never = Recorder(), Recorder(), Recorder(), Recorder()
        await c.subscribe("sh000001", "lastPrice", first)
        await c.subscribe("sh000001", "lastPrice", first)          # twice: called twice
        await c.subscribe("sh000001", "name", names)
        await c.subscribe("sh000001", "price", never)              # no such key
        assert [p for p, _ in server.connections] == ["/wskt?list=sh000001"]
        assert server.connections[0][1]["origin"] == qf.QUOTE_ORIGIN
        await server.send(row("sh000001", 3001.5) + "\n" + row("sz399001", 9) + "\n" + row("sh000001", 3002))
        await until(lambda: len(first.calls) == 4, what="both rows")
        assert [v for _, _, v, _ in first.calls] == [3001.5, 3001.5, 3002.0, 3002.0]
        assert names.calls[0] == ("sh000001", "name", "名称", "2024-01-05-15:00:00")
        assert list(c._SinaQuote__data) == ["sh000001"]            # only subscribed symbols are kept
        await c.subscribe("sh000001", "lastPrice", second)         # replayed from the cache at once
        assert second.calls == [("sh000001", "lastPrice", 3002.0, "2024-01-05-15:00:00")]
        assert never.calls == []
        await c.unsubscribe("sh000001", "lastPrice", first)
        await server.send(row("sh000001", 5))
        await until(lambda: len(second.calls) == 2)
        assert len(first.calls) == 5 and sum(1 for cb in c._SinaQuote__subscriptions["sh000001"]["lastPrice"]
                                             if cb is first) == 1
        for cb, f in ((first, "lastPrice"), (second, "lastPrice"), (names, "name"), (never, "price")):
            await c.unsubscribe("sh000001", f, cb)
        assert c._SinaQuote__websocket is None and c._SinaQuote__running is False
        await until(lambda: not server.open, what="the last removal to close the connection")
        await server.stop()
    run(body())


def test_adding_and_removing_subscriptions(qf, log, feed):
    async def body():
        server, c = await feed()
        cb = Recorder()
        await c.subscribe("sh000001", "lastPrice", cb)
        await c.subscribe("sz399001", "lastPrice", cb)             # a new symbol re-opens the connection
        await c.subscribe("bj899050", "volume", cb)                # another field: no re-open
        assert [p for p, _ in server.connections] == ["/wskt?list=sh000001", "/wskt?list=sh000001,sz399001"]
        with pytest.raises(KeyError):
            await c.unsubscribe("sz000000", "lastPrice", cb)
        with pytest.raises(ValueError):
            await c.unsubscribe("sh000001", "lastPrice", Recorder())
        c.bulk_subscribe(["sh600000", "sh000001"])
        with pytest.raises(ValueError):
            await c.unsubscribe("sh600000", "lastPrice", cb)
        with pytest.raises(ValueError, match="的股票代码 .* 无效"):
            await c.subscribe("sh000001,sz399001&x=1", "lastPrice", cb)
        with pytest.raises(ValueError, match="的股票代码 .* 无效"):
            c.bulk_subscribe(["sh600001", "a b"])
        assert list(c._SinaQuote__subscriptions) == ["sh000001", "sz399001", "bj899050", "sh600000"]
        for s, f in (("sh000001", "lastPrice"), ("sz399001", "lastPrice"), ("bj899050", "volume")):
            await c.unsubscribe(s, f, cb)
        assert c._SinaQuote__websocket is not None                 # sh600000 is still in the table
        c._SinaQuote__subscriptions.clear()
        await c.subscribe("sh000002", "lastPrice", cb)
        assert server.connections[-1][0] == "/wskt?list=sh000002"
        await c.unsubscribe("sh000002", "lastPrice", cb)
        assert c._SinaQuote__websocket is None
        c.bulk_subscribe("ab")
        assert list(c._SinaQuote__subscriptions) == ["a", "b"]
        await server.stop()
    run(body())


@pytest.mark.parametrize("code", [1000, 1001, 1011, 4000])
def test_server_close_reconnects(qf, log, feed, code):
    async def body():
        server, c = await feed()
        cb = Recorder()
        await c.subscribe("sh000001", "lastPrice", cb)
        await server.send(row("sh000001", 1))                       # the connection had delivered rows
        await until(lambda: cb.calls)
        old = c._SinaQuote__running_task
        await server.close_clients(code)
        await until(lambda: len(server.connections) == 2 and server.open, what="the reconnection")
        await server.send(row("sh000001", 2))
        await until(lambda: len(cb.calls) == 2)
        assert old.done() and c._SinaQuote__running_task is not old
        info = log.texts("info")
        assert f"[websockets.exceptions.ConnectionClosed] Connection closed: {code}" in info
        i = info.index(f"[websockets.exceptions.ConnectionClosed] Connection closed: {code}")
        assert info[i + 1: i + 3] == ["Attempting reconnect...", f"Connecting to {server.uri}sh000001"]
        await c.unsubscribe("sh000001", "lastPrice", cb)
        await server.stop()
    run(body())


@pytest.fixture
def pauses(monkeypatch):
    """asyncio.sleep records the pause asked for (and, in `asked.tasks`, the task that
    asked) and waits only a moment."""
    class Asked(list):
        tasks = []
    asked = Asked()
    real = asyncio.sleep

    async def sleep(delay, result=None):
        if type(delay) is int and delay >= 1:  # the client's pauses (whole seconds)
            asked.append(delay)
            asked.tasks.append(asyncio.current_task())
            delay = 0.001
        return await real(delay, result)

    monkeypatch.setattr(asyncio, "sleep", sleep)
    return asked


def test_refused_connections_pause_and_release_the_lock(qf, log, uri, pauses):
    async def body():
        server = await QuoteServer().start()
        port = server.port
        await server.stop()                                          # nothing listens there now
        uri(server)
        c = qf.SinaQuote()
        cb = Recorder()
        sub = asyncio.ensure_future(c.subscribe("sh000001", "lastPrice", cb))
        await until(lambda: len(pauses) >= 7, what="seven pauses")
        assert pauses[:7] == [1, 2, 4, 8, 16, 18, 18]
        assert all(t.startswith("Connection failed: ") for t in log.texts("error"))
        # the lock is free while the service is down: a removal goes through and stops it;
        # a new subscription starts a step of its own, and the stopped one does not go on
        # beside it (its pauses would interleave with the new ones); each step pauses in a
        # task of its own
        step = pauses.tasks[-1]
        assert step is not sub and all(t is step for t in pauses.tasks)
        await c.unsubscribe("sh000001", "lastPrice", cb)
        n = len(pauses)
        again = asyncio.ensure_future(c.subscribe("sh000001", "lastPrice", cb))
        await asyncio.wait_for(sub, 5)
        await until(lambda: len(pauses) >= n + 4, what="the new step's pauses")
        new_step = pauses.tasks[-1]
        assert new_step is not step and new_step is not again
        assert [p for p, t in zip(pauses, pauses.tasks) if t is new_step][:4] == [1, 2, 4, 8]
        assert all(t is new_step for t in pauses.tasks[n:])       # the stopped step is over
        await c.unsubscribe("sh000001", "lastPrice", cb)
        await asyncio.wait_for(again, 5)
        n = len(pauses)
        await asyncio.sleep(0.05)
        assert len(pauses) == n and c._SinaQuote__running is False
        # the service comes back: the next subscription connects at once
        server = await QuoteServer().start(port)
        await c.subscribe("sh000001", "lastPrice", cb)
        assert len(server.connections) == 1
        await c.unsubscribe("sh000001", "lastPrice", cb)
        await server.stop()
    run(body())


@pytest.mark.parametrize("stopped", ["cancelled", "cleared"])
def test_a_stopped_waiting_cell_stops_only_its_own_wait(qf, log, uri, pauses, stopped):
    """Quote cells wait together while the service is down, and the one whose subscription
    started the connect step is stopped: its task cancelled ("cleared": and its callback
    removed after, as the entry script does when a cell is cleared). The attempts go on
    for the symbols still subscribed with the pause still growing (the step is not started
    again), and once the service answers on that port the other cells are priced."""
    async def body():
        server = await QuoteServer().start()
        port = server.port
        await server.stop()                                          # nothing listens there now
        uri(server)
        c = qf.SinaQuote()
        symbols = ["sh000001", "sz399001", "sz399006"]
        cbs = {s: Recorder() for s in symbols}
        subs = {}
        for s in symbols:
            subs[s] = asyncio.ensure_future(c.subscribe(s, "lastPrice", cbs[s]))
            await asyncio.sleep(0)
        await until(lambda: len(pauses) >= 2, what="two failed attempts")
        first = subs["sh000001"]
        assert not first.done()                                     # its subscribe started the step
        first.cancel()
        with pytest.raises(asyncio.CancelledError):
            await first
        if stopped == "cleared":
            await c.unsubscribe("sh000001", "lastPrice", cbs["sh000001"])
        n = len(pauses)
        await until(lambda: len(pauses) >= max(n, 7) + 2, what="attempts after the cell stopped")
        assert pauses[:max(n, 7) + 2] == [min(2 ** i, 18) for i in range(max(n, 7) + 2)]
        assert c._SinaQuote__running is True
        server = await QuoteServer().start(port)                     # the service comes back
        left = symbols[1:] if stopped == "cleared" else symbols
        await until(lambda: server.open and c._SinaQuote__websocket is not None, what="the connection")
        assert [p for p, _ in server.connections] == ["/wskt?list=" + ",".join(left)]
        await server.send("\n".join(row(s, i) for i, s in enumerate(symbols, 1)))
        await until(lambda: all(cbs[s].calls for s in symbols[1:]), what="the other cells' prices")
        assert [cbs[s].calls[0][2] for s in symbols[1:]] == [2.0, 3.0]
        if stopped == "cleared":
            assert cbs["sh000001"].calls == []
        for s in left:
            await c.unsubscribe(s, "lastPrice", cbs[s])
        assert c._SinaQuote__websocket is None and c._SinaQuote__running is False
        await server.stop()
    run(body())


@pytest.mark.parametrize("where", ["handshake", "pause"])
def test_a_stopped_connect_step_leaves_no_connection_beside_a_newer_one(qf, log, uri, pauses, where):
    """The last subscription is removed while the connect step awaits the handshake (held
    by the service) or its pause (the service down), and a new subscription starts a new
    step at once: the stopped step opens, stores and leaves open no connection; the client
    ends with one open connection, the new step's, and the first caller returns."""
    async def body():
        server = await QuoteServer().start()
        port = server.port
        uri(server)
        if where == "handshake":
            server.hold = asyncio.Event()
        else:
            await server.stop()
        c, old, new = qf.SinaQuote(), Recorder(), Recorder()
        first = asyncio.ensure_future(c.subscribe("sh000001", "lastPrice", old))
        if where == "handshake":
            await until(lambda: server.requests == 1, what="the first handshake")
        else:
            await until(lambda: pauses, what="a failed attempt")
        await c.unsubscribe("sh000001", "lastPrice", old)
        second = asyncio.ensure_future(c.subscribe("sz399001", "lastPrice", new))
        if where == "handshake":
            await until(lambda: server.requests == 2, what="the new step's handshake")
            server.hold.set()
        else:
            server = await QuoteServer().start(port)
        await asyncio.wait_for(asyncio.gather(first, second), 10)
        await until(lambda: len(server.open) == 1 and c._SinaQuote__websocket is not None,
                    what="one open connection")
        assert server.open[-1].request.path == "/wskt?list=sz399001"
        await server.send(row("sz399001", 4))
        await until(lambda: new.calls, what="the new subscription's price")
        assert old.calls == [] and c._SinaQuote__running_task is not None
        await c.unsubscribe("sz399001", "lastPrice", new)
        await until(lambda: not server.open, what="the connection to close")
        await server.stop()
    run(body())


@pytest.mark.parametrize("peer, said", [
    ("refused", "无法连接到行情服务器 127.0.0.1:{port}（连接被拒绝，那里没有服务在监听）：请检查网络，或稍后再试"),
    ("unknown host", "无法连接到行情服务器 quotes.invalid（找不到这个主机（域名解析失败））：请检查网络，或稍后再试"),
    ("forbidden", "行情服务器 127.0.0.1:{port} 回答 403（拒绝访问），不接受这个连接：请稍后再试"),
    ("too long", "行情服务器 127.0.0.1:{port} 回答 414（地址太长），连只有一个股票代码、{length} 个字符的订阅地址也不接受："
                 "请改正 SinaQuote.URI 或模块设置 QUOTE_SERVICE"),
    ("closed at once", "行情服务器 127.0.0.1:{port} 没有回答就关闭了连接：请稍后再试"),
    ("no web-socket", "行情服务器 127.0.0.1:{port} 的回答不是 web-socket 连接的回答，那里可能不是行情服务：请稍后再试"),
    ("untrusted", "行情服务器 127.0.0.1:{port} 的证书不受信任（证书校验没有通过）：请确认连接的是行情服务器；"
                  "服务器的证书由自己的证书颁发机构签发时，用环境变量 SSL_CERT_FILE 指定那个机构的证书"),
    ("no address", "行情服务地址 'http://127.0.0.1:{port}/wskt?list=' 不是 web-socket 地址"
                   "（要以 ws:// 或 wss:// 开头，并写出主机名）：请改正 SinaQuote.URI 或模块设置 QUOTE_SERVICE"),
])
def test_a_failed_attempt_names_the_server_and_the_cause(qf, log, monkeypatch, pauses, peer, said):
    """Each failed attempt logs "Connection failed: " and a Chinese sentence naming the
    server, against real peers on the loopback interface."""
    monkeypatch.delenv("VANTOR_QUOTE_URI", raising=False)
    trustme = pytest.importorskip("trustme") if peer == "untrusted" else None

    async def body():
        ca = None
        if trustme:
            ca = trustme.CA()
            ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            ca.issue_cert("127.0.0.1").configure_cert(ctx)
            server = await QuoteServer().start(ssl=ctx)
        elif peer in ("refused", "unknown host", "no address"):
            server = None
        else:
            server = await BrokenService({"forbidden": b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
                                          "too long": b"HTTP/1.1 414 URI Too Long\r\nContent-Length: 0\r\n\r\n",
                                          "closed at once": None,
                                          "no web-socket": b"hello\r\n\r\n"}[peer]).start()
        port = server.port if server else closed_port()
        uri = {"unknown host": "ws://quotes.invalid/wskt?list=",
               "no address": f"http://127.0.0.1:{port}/wskt?list="}.get(peer, f"ws://127.0.0.1:{port}/wskt?list=")
        if server:
            uri = server.uri
        monkeypatch.setattr(qf.SinaQuote, "URI", uri)
        c, cb = qf.SinaQuote(), Recorder()
        sub = asyncio.ensure_future(c.subscribe("sh000001", "lastPrice", cb))
        await until(lambda: len(pauses) >= 2, timeout=30, what="two failed attempts")
        said_here = said.format(port=port, length=len(uri + "sh000001"))
        assert log.texts("error")[:2] == ["Connection failed: " + said_here] * 2
        assert log.texts("info")[0] == f"Connecting to {uri}sh000001"
        await c.unsubscribe("sh000001", "lastPrice", cb)
        await asyncio.wait_for(sub, 5)
        if ca is not None:  # the certificate's authority named as the sentence says: it connects
            with ca.cert_pem.tempfile() as pem:
                monkeypatch.setenv("SSL_CERT_FILE", pem)
                await c.subscribe("sh000001", "lastPrice", cb)
                assert len(server.connections) == 1
                await c.unsubscribe("sh000001", "lastPrice", cb)
        if server:
            await server.stop()
    run(body())


async def _closes_after_a_row(server, ws, symbols, how):
    """A service that sends one row of each symbol asked for and then closes (a close
    code), or cuts the TCP connection ("drop")."""
    await ws.send("\n".join(row(s, 5) for s in symbols))
    if how == "drop":
        ws.transport.abort()
    else:
        await ws.close(how)


@pytest.mark.parametrize("how, code, words", [
    ("at once", "1000", "服务器正常关闭了连接"),        # accepted and closed before any frame
    (1011, "1011", "服务器内部出错"),                   # one row, then closed with an error code
    (1000, "1000", "服务器正常关闭了连接"),             # one row, then closed normally
    ("drop", "1006", "连接被切断，没有关闭的消息"),     # one row, then the TCP connection cut
])
def test_a_connection_that_closes_soon_after_opening_pauses_as_a_refused_one(qf, log, uri, pauses, how, code, words):
    """A service that accepts and closes (at once, or after a frame) is connected to again
    after pauses growing as after refused attempts (1, 2, 4 … s), not at once every time:
    counted by the service; the log says it once in Chinese, as a failure."""
    async def body():
        server = await QuoteServer(feed=None if how == "at once"
                                   else lambda srv, ws, symbols: _closes_after_a_row(srv, ws, symbols, how)).start()
        server.close_on_accept = 1000 if how == "at once" else None
        uri(server)
        c, cb = qf.SinaQuote(), Recorder()
        await c.subscribe("sh000001", "lastPrice", cb)
        await until(lambda: len(pauses) >= 5, what="five pauses")
        assert pauses[:5] == [1, 2, 4, 8, 16]
        assert len(server.connections) <= len(pauses) + 1            # one connection per pause
        if how != "at once":
            assert cb.calls and cb.calls[0][2] == 5.0
        assert f"[websockets.exceptions.ConnectionClosed] Connection closed: {code}" in log.texts("info")
        said = (f"与行情服务器 127.0.0.1:{server.port} 的连接在打开后不久就断开了"
                f"（关闭代码 {code}，{words}）：之后每次再连接前的等待逐渐加长，最长 18 秒；请稍后再试")
        assert said in log.texts("error") and set(log.texts("error")) == {said}, log.texts("error")
        await c.unsubscribe("sh000001", "lastPrice", cb)
        await server.stop()
    run(body())


def test_the_pause_starts_again_after_a_connection_that_stayed_up(qf, log, feed, pauses):
    """Connections that close soon after opening make the pause grow; one that stayed up
    (its opening time set back a minute) is followed by a new connection at once, and the
    next short one pauses 1 second again."""
    async def body():
        server, c = await feed()
        cb = Recorder()
        await c.subscribe("sh000001", "lastPrice", cb)
        for stayed_up, want in ((False, [1]), (False, [1, 2]), (True, [1, 2]), (False, [1, 2, 1])):
            n = len(server.connections)
            if stayed_up:
                c._SinaQuote__opened_at -= 60
            await server.close_clients(1001)
            # the client's side of the handshake ends after the server's: wait for it too,
            # or the opening time set back below is overwritten when it does
            await until(lambda: len(server.connections) == n + 1 and server.open
                        and c._SinaQuote__websocket is not None, what="the next connection")
            assert pauses == want
        await c.unsubscribe("sh000001", "lastPrice", cb)
        await server.stop()
    run(body())


@pytest.mark.parametrize("together", [True, False], ids=["in one turn", "one after another"])
def test_subscriptions_started_together_make_one_connection(qf, log, feed, together):
    """Subscriptions started together before the first connection opens (quote cells of
    several symbols) make one connection that asks for all of them; each symbol's rows
    reach its callback."""
    async def body():
        server, c = await feed()
        symbols = ["sh000001", "sz399001", "sz399006"]
        cbs = {s: Recorder() for s in symbols}
        if together:
            await asyncio.gather(*(c.subscribe(s, "lastPrice", cbs[s]) for s in symbols))
        else:
            tasks = []
            for s in symbols:
                tasks.append(asyncio.ensure_future(c.subscribe(s, "lastPrice", cbs[s])))
                await asyncio.sleep(0)
            await asyncio.gather(*tasks)
        await until(lambda: server.open, what="the connection")
        assert [p for p, _ in server.connections] == ["/wskt?list=sh000001,sz399001,sz399006"]
        await server.send("\n".join(row(s, i) for i, s in enumerate(symbols, 1)))
        await until(lambda: all(cb.calls for cb in cbs.values()), what="every symbol's row")
        assert [cbs[s].calls[0][2] for s in symbols] == [1.0, 2.0, 3.0]
        for s in symbols:
            await c.unsubscribe(s, "lastPrice", cbs[s])
        await server.stop()
    run(body())


@pytest.mark.parametrize("later, paths", [
    # a new symbol's price: the connection opening asks again at once for every symbol
    ([("sz399001", "lastPrice"), ("sz399006", "lastPrice")],
     ["/wskt?list=sh000001", "/wskt?list=sh000001,sz399001,sz399006"]),
    # another field of a new symbol, or a known symbol: not asked for until the next opening
    ([("sz399001", "volume")], ["/wskt?list=sh000001"]),
    ([("sh000001", "high")], ["/wskt?list=sh000001"]),
    ([("bulk", ["sz399001"])], ["/wskt?list=sh000001"]),
])
def test_a_subscription_during_the_handshake_is_not_lost(qf, log, feed, later, paths):
    """A subscription that arrives while the opening handshake runs: a new symbol's
    "lastPrice" re-opens the connection once, at once, for all symbols subscribed by
    then; other fields and bulk_subscribe keep their rules."""
    async def body():
        server, c = await feed()
        server.hold = asyncio.Event()
        cb = Recorder()
        first = asyncio.ensure_future(c.subscribe("sh000001", "lastPrice", cb))
        await until(lambda: server.requests == 1, what="the first handshake")
        for symbol, fld in later:
            if symbol == "bulk":
                c.bulk_subscribe(fld)
            else:
                await c.subscribe(symbol, fld, cb)
        server.hold.set()
        await first
        await until(lambda: len(server.connections) == len(paths) and server.open
                    and c._SinaQuote__websocket is not None, what="the connection")
        assert [p for p, _ in server.connections] == paths
        await asyncio.sleep(0.1)                      # nothing more is opened
        assert len(server.connections) == len(paths)
        await server.send("\n".join(row(s, 7) for s in ("sh000001", "sz399001", "sz399006")))
        asked = paths[-1].split("=")[1].split(",")
        await until(lambda: {call[0] for call in cb.calls} >= set(asked), what="the rows asked for")
        for symbol, fld in [("sh000001", "lastPrice")] + [x for x in later if x[0] != "bulk"]:
            await c.unsubscribe(symbol, fld, cb)
        await server.stop()
    run(body())


@pytest.mark.parametrize("frame, code", [
    ("x" * (8 * 2 ** 20 + 1), "1009"),                # over the size limit of a frame (8 MiB)
    (b"\xff\xfe not UTF-8", "1007"),                   # a text frame that is no UTF-8
])
def test_a_connection_the_client_closes_gives_its_code(qf, log, feed, pauses, frame, code):
    async def body():
        server, c = await feed()
        cb = Recorder()
        await c.subscribe("sh000001", "lastPrice", cb)
        await server.open[-1].send(frame, text=True)
        await until(lambda: len(server.connections) == 2, what="the reconnection")
        assert f"[websockets.exceptions.ConnectionClosed] Connection closed: {code}" in log.texts("info")
        await c.unsubscribe("sh000001", "lastPrice", cb)
        await server.stop()
    run(body())


SERVICE = "请稍后再试"


@pytest.mark.parametrize("frame, symbol, said", [
    (row("sh000001", numbers="--"), "sh000001",
     "行情服务发来了 'sh000001' 的行情，但其中的价格是 '--'，读不出价格：这只股票可能停牌了，复牌后才会有价格；请确认股票代码"),
    (row("sh000001", price="abc"), "sh000001",
     "行情服务发来了 'sh000001' 的行情，但读不出其中的价格（第 4 个字段 'abc' 不是数字）：" + SERVICE),
    (row("sh000001", name=None), "sh000001",
     "行情服务发来的行情行没有用 '=' 把股票代码和名称分开（第 1 个字段是 'sh000001'），读不出 'sh000001' 的价格："
     + SERVICE),
    (b"sh000001=binary", "sz399001", "行情服务发来的不是文本的行情行（是二进制数据），读不出 'sz399001' 的价格：" + SERVICE),
    (row("sz399001", numbers="--"), "sh000001",        # another symbol's rows: nothing about this one
     "行情服务器 127.0.0.1:{port} 已连接，但没有发来 'sh000001' 的行情：请确认股票代码是否正确（如 sh600000、sz000001）"),
    (row("sh000001", numbers="--") + "\n" + row("sh000001", 5), "sh000001", None),  # priced: not waiting
    # a line naming no symbol beside another symbol's price: nothing about this one
    (row("hq_heartbeat", name=None) + "\n" + row("sh000001", 5), "sz399001",
     "行情服务器 127.0.0.1:{port} 已连接，但没有发来 'sz399001' 的行情：请确认股票代码是否正确（如 sh600000、sz000001）"),
])
def test_why_a_symbol_has_no_price(qf, log, feed, monkeypatch, frame, symbol, said):
    """Rows that cannot be read are passed over at debug level, as the client's other
    per-row lines; waiting_reason says once, in Chinese, why a symbol has no price."""
    monkeypatch.delenv("VANTOR_QUOTE_URI", raising=False)

    async def body():
        server, c = await feed()
        cbs = {s: Recorder() for s in ("sh000001", "sz399001")}
        for s, cb in cbs.items():
            await c.subscribe(s, "lastPrice", cb)
        for _ in range(3):                              # once for the symbol, however many rows
            await server.send(frame)
        await server.send(row("sh600000", 1))           # (a symbol not subscribed: a mark that all came)
        await until(lambda: any("sh600000" in t for t in log.texts("debug")), what="the frames")
        got = qf.waiting_reason(c, symbol)
        if said is None:
            assert [call[2] for call in cbs[symbol].calls] == [5.0] * 3
        else:
            assert got == said.format(port=server.port)
        assert log.texts("error") == []
        assert all(t.startswith(("row: ", "datas: ", "跳过读不出的行情行（", "跳过不是文本的行情帧"))
                   for t in log.texts("debug"))
        for s, cb in cbs.items():
            await c.unsubscribe(s, "lastPrice", cb)
        assert c._SinaQuote__unreadable == {} or list(c._SinaQuote__unreadable) == [None]
        await server.stop()
    run(body())


def test_why_a_symbol_has_no_price_with_the_service_down(qf, log, monkeypatch, pauses):
    monkeypatch.delenv("VANTOR_QUOTE_URI", raising=False)
    port = closed_port()
    monkeypatch.setattr(qf.SinaQuote, "URI", f"ws://127.0.0.1:{port}")

    async def body():
        c, cb = qf.SinaQuote(), Recorder()
        assert qf.waiting_reason(c, "sh000001") is None       # nothing tried yet
        sub = asyncio.ensure_future(c.subscribe("sh000001", "lastPrice", cb))
        await until(lambda: pauses, what="a failed attempt")
        said = f"无法连接到行情服务器 127.0.0.1:{port}（连接被拒绝，那里没有服务在监听）：请检查网络，或稍后再试"
        assert qf.waiting_reason(c, "sh000001") == said == log.texts("error")[0].removeprefix("Connection failed: ")
        await c.unsubscribe("sh000001", "lastPrice", cb)
        await asyncio.wait_for(sub, 5)
    run(body())


def test_bad_rows_and_failing_callbacks(qf, log, feed):
    async def body():
        server, c = await feed()
        good = Recorder()

        async def raises(*a):
            raise RuntimeError("callback broke")

        def not_a_coroutine(*a):
            return 1

        for cb in (raises, not_a_coroutine, good):
            await c.subscribe("sh000001", "lastPrice", cb)
        await server.send(row("sh600000", price="") + "\n" + row("sh000001", 7))
        await until(lambda: good.calls, what="the good row")
        await until(lambda: sum(t.startswith("行情回调出错：") for t in log.texts("error")) == 2)
        assert len(server.connections) == 1                          # no reconnect for a bad row
        assert any(t.startswith("跳过读不出的行情行（") for t in log.texts("debug"))
        assert not any("跳过" in t for t in log.texts("error"))
        for cb in (raises, not_a_coroutine, good):
            await c.unsubscribe("sh000001", "lastPrice", cb)
        await server.stop()
    run(body())


def test_debug_lines_only_when_debug_is_on(qf, log, feed):
    async def body():
        server, c = await feed()
        cb = Recorder()
        await c.subscribe("sh000001", "lastPrice", cb)
        for level in ("info", "debug"):
            log.level = level
            await server.send(row("sh000001", 1))
            await until(lambda: len(cb.calls) == (1 if level == "info" else 2))
        assert [t[:5] for t in log.texts("debug")] == ["row: ", "datas"]
        await c.unsubscribe("sh000001", "lastPrice", cb)
        await server.stop()
    try:
        run(body())
    finally:
        log.level = "trace"


def test_flood_while_subscribers_change(qf, log, feed):
    async def body():
        server, c = await feed()
        keeper = Recorder()
        await c.subscribe("sh000001", "lastPrice", keeper)
        c.bulk_subscribe(["sz399001"])
        frame = "\n".join(row(s, i) for i, s in enumerate(["sh000001", "sz399001"] * 50))

        async def flood():
            for _ in range(200):
                await server.send(frame)

        async def churn():
            for i in range(100):
                cb = Recorder()
                await c.subscribe("sz399001", "high", cb)
                await asyncio.sleep(0)
                await c.unsubscribe("sz399001", "high", cb)

        await asyncio.gather(flood(), churn())
        await until(lambda: len(keeper.calls) == 200 * 50, timeout=30, what="every row of the flood")
        assert c._SinaQuote__subscriptions["sz399001"] == {"lastPrice": []}
        assert len(server.connections) == 1
        await c.unsubscribe("sh000001", "lastPrice", keeper)
        await server.stop()
    run(body(), timeout=120)


def test_new_client_and_stopped_client(qf, log):
    async def body():
        c = qf.SinaQuote()
        assert (c._SinaQuote__websocket, c._SinaQuote__running, c._SinaQuote__running_task,
                c._SinaQuote__subscriptions, c._SinaQuote__data, c._SinaQuote__reconnect_delay,
                c._SinaQuote__max_reconnect_delay) == (None, False, None, {}, {}, 1, 18)
        await c._SinaQuote__reconnect()
        await c._SinaQuote__disconnect()
        await c._SinaQuote__disconnect()
        await c._SinaQuote__connect()
        assert log.texts() == ["No active subscriptions, skip connecting"] and c._SinaQuote__running is False
    run(body())


@pytest.mark.parametrize("keep", ["task", "coroutine", "wait"])
def test_finished_calls_release_the_lock_while_kept(qf, log, feed, keep):
    """A removal that has finished lets the next subscription and removal through, even
    while the caller still holds the task or the coroutine object that ran it."""
    async def body():
        server, c = await feed()
        cb = Recorder()
        kept = []

        async def call(coro):
            if keep == "coroutine":
                kept.append(coro)
                await coro
            elif keep == "task":
                kept.append(asyncio.create_task(coro))
                await kept[-1]
            else:
                kept.append(asyncio.ensure_future(coro))
                await asyncio.wait([kept[-1]])
                kept[-1].result()

        await call(c.subscribe("sh000001", "lastPrice", cb))
        await call(c.subscribe("sz399001", "lastPrice", cb))
        await call(c.unsubscribe("sh000001", "lastPrice", cb))
        assert not c._SinaQuote__lock.locked()
        await asyncio.wait_for(call(c.subscribe("sh600000", "lastPrice", cb)), 10)
        await asyncio.wait_for(call(c.unsubscribe("sz399001", "lastPrice", cb)), 10)
        await asyncio.wait_for(call(c.unsubscribe("sh600000", "lastPrice", cb)), 10)
        assert c._SinaQuote__websocket is None and not c._SinaQuote__lock.locked()
        assert len(kept) == 6
        await server.stop()
    run(body())


def test_quote_service_setting_names_the_service(qf, log, monkeypatch):
    """The module setting QUOTE_SERVICE is the service that SinaQuote.URI names and the
    client connects to; assigning URI itself still overrides it."""
    assert qf.SinaQuote.URI == qf.QUOTE_SERVICE + "/wskt?list="

    async def body():
        server = await QuoteServer().start()
        monkeypatch.setattr(qf, "QUOTE_SERVICE", f"ws://127.0.0.1:{server.port}")
        assert qf.SinaQuote.URI == server.uri
        c, cb = qf.SinaQuote(), Recorder()
        assert c.URI == server.uri
        await c.subscribe("sh000001", "lastPrice", cb)
        assert [p for p, _ in server.connections] == ["/wskt?list=sh000001"]
        assert f"Connecting to {server.uri}sh000001" in log.texts("info")
        await c.unsubscribe("sh000001", "lastPrice", cb)
        monkeypatch.setattr(qf.SinaQuote, "URI", "ws://127.0.0.1:1/other?list=")
        assert c.URI == "ws://127.0.0.1:1/other?list="
        await server.stop()
    run(body())
    monkeypatch.undo()
    assert qf.SinaQuote.URI == qf.QUOTE_SERVICE + "/wskt?list="   # the setting again, once the override is gone
    monkeypatch.setattr(qf, "QUOTE_SERVICE", 5)
    with pytest.raises(TypeError, match="QUOTE_SERVICE"):
        qf.SinaQuote().URI


@pytest.mark.parametrize("where", ["class", "instance"])
@pytest.mark.parametrize("given, path", [
    ("ws://127.0.0.1:{port}", "/wskt?list="),              # an address without a path: the service
    ("ws://127.0.0.1:{port}/", "/wskt?list="),
    ("ws://127.0.0.1:{port}/wskt?list=", "/wskt?list="),   # an address with a path is kept as it is
    ("ws://127.0.0.1:{port}/other?list=", "/other?list="),
    ("ws://127.0.0.1:{port}/feed/", "/feed/"),
    ("ws://127.0.0.1:{port}?list=", "?list="),             # so is one with a query (sent as the path "/?list=…")
])
def test_an_address_without_a_path_names_the_service(qf, log, monkeypatch, where, given, path):
    """SinaQuote.URI set on the class (as the entry script does) or on an instance: an
    address without a path gets the service's path and query before the symbol list; an
    address with a path or a query gets the symbols right after it."""
    async def body():
        server = await QuoteServer().start()
        uri = given.format(port=server.port)
        c, cb = qf.SinaQuote(), Recorder()
        if where == "class":
            monkeypatch.setattr(qf.SinaQuote, "URI", uri)
        else:
            c.URI = uri
        assert qf.subscription_prefix(uri) == f"ws://127.0.0.1:{server.port}{path}"
        await c.subscribe("sh000001", "lastPrice", cb)
        assert [p for p, _ in server.connections] == [("" if path.startswith("/") else "/") + path + "sh000001"]
        assert log.texts("info") == [f"Connecting to ws://127.0.0.1:{server.port}{path}sh000001"]
        assert log.texts("error") == []
        await c.unsubscribe("sh000001", "lastPrice", cb)
        await server.stop()
    run(body())


SET_IT = "：请改正 SinaQuote.URI 或模块设置 QUOTE_SERVICE"


@pytest.mark.parametrize("uri, said", [
    ("ws://127.0.0.1:45999x", "行情服务地址 'ws://127.0.0.1:45999x' 的端口 '45999x' "
                              "不是 0 到 65535 之间的整数" + SET_IT),
    ("ws://127.0.0.1:99999/wskt?list=", "行情服务地址 'ws://127.0.0.1:99999/wskt?list=' 的端口 '99999' "
                                        "不是 0 到 65535 之间的整数" + SET_IT),
    ("ws://[::1/wskt?list=", "行情服务地址 'ws://[::1/wskt?list=' 的主机名写法不对"
                             "（IPv6 地址的方括号没有配对，要写成 ws://[::1]:8765 这样）" + SET_IT),
    # written without a path: named as written, not with the symbols the client appends
    ("ws://[::1", "行情服务地址 'ws://[::1' 的主机名写法不对（IPv6 地址的方括号没有配对，要写成 ws://[::1]:8765 这样）" + SET_IT),
    ("ws://127.0.0.1:1/#x", "行情服务地址 'ws://127.0.0.1:1/#x' 带有 # 和它后面的片段，web-socket 地址不能有它" + SET_IT),
    ("ws://quotes..example/wskt?list=", "行情服务地址 'ws://quotes..example/wskt?list=' 的主机名 "
                                        "'quotes..example' 不是有效的域名（点隔开的每一段都不能为空，也不能超过 63 个字符）"
                                        + SET_IT),
    ("ws://user@127.0.0.1:1/wskt?list=", "行情服务地址 'ws://***@127.0.0.1:1/wskt?list=' 写了用户名却没有写密码"
                                         "（要写成 ws://用户名:密码@主机 这样，或都不写）" + SET_IT),
    ("ws://127.0.0.1:1/wskt#list=", "行情服务地址 'ws://127.0.0.1:1/wskt#list=' 带有 # 和它后面的片段，"
                                    "web-socket 地址不能有它" + SET_IT),
    ("ws:///wskt?list=", "行情服务地址 'ws:///wskt?list=' 没有写出主机名（要写成 ws://主机:端口 这样）" + SET_IT),
    (5, "行情服务地址 SinaQuote.URI 应为 web-socket 地址的文本（如 ws://127.0.0.1:8765），而不是 5" + SET_IT),
])
def test_an_address_that_cannot_be_used_is_said_in_chinese(qf, log, monkeypatch, pauses, uri, said):
    """An address the web-socket library's parser refuses (its own words are English), or a
    value that is no address: each attempt says why in Chinese, naming the address and the
    setting to change, and is retried as any failed attempt."""
    monkeypatch.delenv("VANTOR_QUOTE_URI", raising=False)
    monkeypatch.setattr(qf.SinaQuote, "URI", uri)

    async def body():
        c, cb = qf.SinaQuote(), Recorder()
        sub = asyncio.ensure_future(c.subscribe("sh000001", "lastPrice", cb))
        await until(lambda: len(pauses) >= 2, what="two failed attempts")
        assert log.texts("error")[:2] == ["Connection failed: " + said] * 2
        await c.unsubscribe("sh000001", "lastPrice", cb)
        await asyncio.wait_for(sub, 5)
    run(body())


@pytest.mark.parametrize("error", [RuntimeError("event loop is closed"), TypeError("unexpected keyword 'proxy'")])
def test_an_unexpected_error_of_an_attempt_is_said_in_chinese(qf, log, monkeypatch, pauses, error):
    """An attempt that fails with an error that is neither the connection's nor the
    address's: "Connection failed: " and a Chinese sentence naming the address; the
    error's own words only in a debug line."""
    monkeypatch.delenv("VANTOR_QUOTE_URI", raising=False)
    monkeypatch.setattr(qf.SinaQuote, "URI", "ws://127.0.0.1:1/wskt?list=")

    async def connect(*args, **kwargs):
        raise error
    monkeypatch.setattr(qf.websockets, "connect", connect)

    async def body():
        c, cb = qf.SinaQuote(), Recorder()
        sub = asyncio.ensure_future(c.subscribe("sh000001", "lastPrice", cb))
        await until(lambda: len(pauses) >= 1, what="a failed attempt")
        assert log.texts("error")[0] == ("Connection failed: 连接行情服务地址 'ws://127.0.0.1:1/wskt?list=' "
                                         "时出了意外的错误（不是网络连接的错误）：请检查网络，或稍后再试")
        assert f"连接时的错误：{error!r}" in log.texts("debug")
        await c.unsubscribe("sh000001", "lastPrice", cb)
        await asyncio.wait_for(sub, 5)
    run(body())


@pytest.mark.parametrize("how", ["close", "throw", "send"])
def test_a_callback_stopping_its_own_dispatch_is_refused(qf, log, how):
    """A callback that closes, throws into or sends to the message step that is calling it
    gets the runtime's "coroutine already executing"; the step goes on with the others."""
    async def body():
        c, good = qf.SinaQuote(), Recorder()

        def meddles(*a):
            step = asyncio.current_task().get_coro()
            if how == "close":
                step.close()
            elif how == "throw":
                step.throw(RuntimeError("stop"))
            else:
                step.send(None)

        c._SinaQuote__subscriptions = {"sh000001": {"lastPrice": [meddles, good]}}
        await asyncio.create_task(c._SinaQuote__process_message(row("sh000001", 7)))
        assert [call[2] for call in good.calls] == [7.0]
        assert log.texts("error") == ["行情回调出错：coroutine already executing"]
    run(body())


def test_a_replay_closing_its_own_subscription_fails_it(qf, log):
    async def body():
        c = qf.SinaQuote()

        async def closes(*a):
            asyncio.current_task().get_coro().close()

        c._SinaQuote__websocket = object()       # connected: the subscription only replays
        c._SinaQuote__subscriptions = {"sh000001": {}}
        c._SinaQuote__data = {"sh000001": {"lastPrice": (7.0, "2024-01-05-15:00:00")}}
        with pytest.raises(ValueError, match="coroutine already executing"):
            await asyncio.create_task(c.subscribe("sh000001", "lastPrice", closes))
        assert not c._SinaQuote__lock.locked()
        assert c._SinaQuote__subscriptions == {"sh000001": {"lastPrice": [closes]}}
    run(body())


HINT = "请用 subscribe 和 unsubscribe 管理订阅，不要直接改动客户端的订阅表和行情缓存"


@pytest.mark.parametrize("table, entry, error, message", [
    ("subscriptions", None, TypeError, "订阅表中股票代码 'sh000001' 的条目 None 不是字段到回调列表的映射"),
    ("subscriptions", [1, 2], TypeError, "订阅表中股票代码 'sh000001' 的条目 [1, 2] 不是字段到回调列表的映射"),
    ("subscriptions", {"lastPrice": 5}, TypeError, "订阅表中股票代码 'sh000001' 的字段 'lastPrice' 的回调 5 不是回调的列表"),
    ("subscriptions", {"lastPrice": None}, TypeError, "的字段 'lastPrice' 的回调 None 不是回调的列表"),
    ("data", 5, TypeError, "行情缓存中股票代码 'sh000001' 的条目 5 不是字段到行情值的映射"),
    ("data", None, TypeError, "行情缓存中股票代码 'sh000001' 的条目 None 不是字段到行情值的映射"),
    ("data", {"lastPrice": (7.0,)}, ValueError,
     "行情缓存中股票代码 'sh000001' 的字段 'lastPrice' 的值 (7.0,) 不是（行情值, 时间）一对"),
    ("data", {"lastPrice": None}, ValueError, "的字段 'lastPrice' 的值 None 不是（行情值, 时间）一对"),
    ("data", {"lastPrice": (1, 2, 3)}, ValueError, "的值 (1, 2, 3) 不是（行情值, 时间）一对"),
])
def test_table_entries_of_another_kind_are_named(qf, log, table, entry, error, message):
    """A subscription or cache entry that is not what the client keeps there (set by hand:
    nothing or a list in place of a field table, a value that is no pair) is refused
    naming the symbol, the field and the value, in the user's words."""
    async def body():
        c = qf.SinaQuote()
        c._SinaQuote__websocket = object()
        c._SinaQuote__subscriptions = {"sh000001": {}}
        setattr(c, "_SinaQuote__" + table, {"sh000001": entry})
        calls = [lambda: c._SinaQuote__process_message(row("sh000001"))]
        if table == "data":
            calls = [lambda: c.subscribe("sh000001", "lastPrice", Recorder())]
        else:
            calls += [lambda: c.subscribe("sh000001", "lastPrice", Recorder()),
                      lambda: c.unsubscribe("sh000001", "lastPrice", Recorder())]
        for call in calls:
            with pytest.raises(error) as e:
                await call()
            assert type(e.value) is error and message in str(e.value) and str(e.value).endswith("：" + HINT)
            assert not c._SinaQuote__lock.locked()
    run(body())


@pytest.fixture
def held(monkeypatch):
    """asyncio.sleep records the client's pauses (whole seconds) and holds each until the
    test releases it (`held.release()`: the latest one)."""
    class Held(list):
        gates = []

        def release(self):
            self.gates[-1].set()
    asked = Held()
    real = asyncio.sleep

    async def sleep(delay, result=None):
        if type(delay) is int and delay >= 1:
            gate = asyncio.Event()
            asked.append(delay)
            asked.gates.append(gate)
            await gate.wait()
            return result
        return await real(delay, result)

    monkeypatch.setattr(asyncio, "sleep", sleep)
    return asked


@pytest.mark.parametrize("how", ["closed soon after opening", "refused"])
def test_a_subscription_during_the_pause_does_not_cut_it_short(qf, log, uri, held, how):
    """While the client pauses between attempts (after connections that closed soon after
    opening, or refused ones), a cell of a new symbol starts: it neither cuts the pause
    short nor starts it again at 1 second; the attempt after the pause asks for both
    symbols and the pauses go on growing."""
    async def body():
        server = await QuoteServer(feed=lambda srv, ws, symbols: _closes_after_a_row(srv, ws, symbols, 1000)).start()
        uri(server)
        if how == "refused":
            await server.stop()
        c, cb = qf.SinaQuote(), Recorder()
        first = asyncio.ensure_future(c.subscribe("sh000001", "lastPrice", cb))
        await until(lambda: held, what="the first pause")
        held.release()
        await until(lambda: len(held) == 2, what="the second pause")
        n = len(server.connections)
        await asyncio.wait_for(c.subscribe("sz399001", "lastPrice", cb), 5)   # returns during the pause
        await asyncio.sleep(0.1)
        assert held == [1, 2] and len(server.connections) == n                 # not cut short
        if how == "refused":
            server = await QuoteServer(feed=server.feed).start(server.port)
        held.release()
        await until(lambda: len(held) == 3, what="the pause after the next attempt")
        assert held == [1, 2, 4]
        assert server.connections[-1][0] == "/wskt?list=sh000001,sz399001"
        for s in ("sh000001", "sz399001"):
            await c.unsubscribe(s, "lastPrice", cb)
        await asyncio.wait_for(first, 5)
        await server.stop()
    run(body())


@pytest.mark.parametrize("how", ["last cell removed", "new symbol"])
def test_a_connection_the_client_closes_itself_logs_no_close(qf, log, feed, how):
    """The client closing its own connection (its last subscription removed, or opened
    again for a new symbol) is no close of the service's: no "Connection closed" line and
    no reconnection of the old connection."""
    async def body():
        server, c = await feed()
        cb = Recorder()
        await c.subscribe("sh000001", "lastPrice", cb)
        await server.send(row("sh000001", 1))
        await until(lambda: cb.calls, what="a price")
        if how == "new symbol":
            await c.subscribe("sz399001", "lastPrice", cb)
            await until(lambda: len(server.connections) == 2 and server.open, what="the new connection")
            await asyncio.sleep(0.1)
            assert len(server.connections) == 2
            await c.unsubscribe("sz399001", "lastPrice", cb)
        await c.unsubscribe("sh000001", "lastPrice", cb)
        await until(lambda: not server.open, what="the connection to close")
        await asyncio.sleep(0.1)
        assert not any("Connection closed" in t or "reconnect" in t for t in log.texts()), log.texts()
        await server.stop()
    run(body())


def test_the_connection_coming_back_is_said_once_per_outage(qf, log, uri, pauses):
    """Refused attempts (each logged), then the service answers: the connection coming back
    is said once it has stayed up with rows coming, at warn level; a later outage and
    comeback are said again."""
    async def body():
        server = await QuoteServer().start()
        port = server.port
        uri(server)
        await server.stop()
        c, cb = qf.SinaQuote(), Recorder()
        sub = asyncio.ensure_future(c.subscribe("sh000001", "lastPrice", cb))
        back = f"已重新连接到行情服务器 127.0.0.1:{port}，行情恢复"
        for outage in (1, 2):
            await until(lambda: sum(t.startswith("Connection failed: ") for t in log.texts("error")) >= 2 * outage,
                        what=f"failed attempts of outage {outage}")
            server = await QuoteServer().start(port)
            await until(lambda: server.open and c._SinaQuote__websocket is not None, what="the connection")
            assert log.texts("warn") == [back] * (outage - 1)    # not yet: it may close at once
            c._SinaQuote__opened_at -= 60                          # it stayed up
            await server.send(row("sh000001", 100 + outage))
            await until(lambda: log.texts("warn") == [back] * outage, what=f"comeback {outage} said")
            if outage == 1:
                await server.stop()
        await asyncio.wait_for(sub, 5)
        await c.unsubscribe("sh000001", "lastPrice", cb)
        await server.stop()
    run(body())


def _said(log):
    """The problem lines of the log in order, each as its kind ("failed", "closing",
    "back"), an attempt failing the same way again and again said once."""
    kinds = []
    for level, text in list(log.lines):
        if level not in ("error", "warn"):
            continue
        kind = ("failed" if text.startswith("Connection failed: ") else
                "closing" if "的连接在打开后不久就断开了" in text else
                "back" if text.startswith("已重新连接到行情服务器 ") and text.endswith("，行情恢复") else text)
        if not kinds or kinds[-1] != kind:
            kinds.append(kind)
    return kinds


@pytest.mark.parametrize("events, said", [
    (["down"], ["failed"]),                                         # the service went away: said once
    (["down", "stays"], ["failed", "back"]),                        # back once a connection stays up
    (["down", "stays", "down", "stays"], ["failed", "back", "failed", "back"]),
    (["closes", "closes", "closes"], ["closing"]),                  # never back while it keeps closing
    (["closes", "closes", "stays"], ["closing", "back"]),           # back once a connection stays up
    (["down", "closes", "closes"], ["failed", "closing"]),          # accepted after refusals, and closed
    (["closes", "stays"], []),                                      # one short connection is no outage
    # after one that stayed up (its close is no short one), short ones are said again
    (["closes", "closes", "stays", "closes", "closes", "closes"], ["closing", "back", "closing"]),
])
def test_each_outage_is_said_once_and_the_comeback_once_it_holds(qf, log, uri, pauses, events, said):
    """The open connection meets, in turn: the service closing it soon after it opened
    (1011) and accepting the next ("closes"); the service going away (its connections
    closed with 1001, then refused) and coming back ("down"); staying up, with rows coming
    ("stays"). The log says each outage once and the connection back only once it is."""
    async def body():
        server = await QuoteServer().start()
        port = server.port
        uri(server)
        c, cb = qf.SinaQuote(), Recorder()
        await c.subscribe("sh000001", "lastPrice", cb)
        for i, event in enumerate(events):
            n = len(server.connections)
            if event == "stays":
                c._SinaQuote__opened_at -= 60
                for price in (100 + 2 * i, 101 + 2 * i):  # the second handed on once the first was
                    await server.send(row("sh000001", price))
                await until(lambda: any(v == 101 + 2 * i for _, _, v, _ in cb.calls),
                            what="rows through the connection that stayed up")
                continue
            if event == "down":
                failed = sum(t.startswith("Connection failed: ") for t in log.texts("error"))
                await server.close_clients(1001)
                await server.stop()
                await until(lambda: sum(t.startswith("Connection failed: ") for t in log.texts("error")) > failed,
                            what="a failed attempt")
                server = await QuoteServer().start(port)
            else:
                await server.close_clients(1011)
            await until(lambda: len(server.connections) >= (1 if event == "down" else n + 1) and server.open
                        and c._SinaQuote__websocket is not None, what="the next connection")
        assert _said(log) == said, list(log.lines)
        await c.unsubscribe("sh000001", "lastPrice", cb)
        await server.stop()
    run(body())


@pytest.mark.parametrize("limit", [60, 100])
def test_symbols_past_the_longest_address_go_over_further_connections(qf, log, feed, monkeypatch, limit):
    """More symbols than fit in an address of MAX_ADDRESS characters: the client asks for
    them over several connections, each address within the limit and each symbol on one;
    every symbol's rows reach its callback, a new symbol goes where there is room (the full
    connections are not opened again), a connection whose symbols are all removed closes,
    and the last removal closes them all."""
    monkeypatch.setattr(qf, "MAX_ADDRESS", limit)

    async def body():
        server, c = await feed()
        symbols = [f"sh{600000 + i}" for i in range(12)]
        cbs = {s: Recorder() for s in symbols}
        await asyncio.gather(*(c.subscribe(s, "lastPrice", cbs[s]) for s in symbols))
        await until(lambda: len(server.open) >= 2
                    and sum(len(ws.request.path.partition("list=")[2].split(",")) for ws in server.open) == 12,
                    what="every symbol asked for")
        paths = [ws.request.path for ws in server.open]
        assert all(len(f"ws://127.0.0.1:{server.port}") + len(p) <= limit for p in paths), paths
        listed = [s for p in paths for s in p.partition("list=")[2].split(",")]
        assert sorted(listed) == sorted(symbols)
        for ws in list(server.open):
            await ws.send("\n".join(row(s, 7) for s in ws.request.path.partition("list=")[2].split(",")))
        await until(lambda: all(cb.calls for cb in cbs.values()), what="every symbol's price")
        n = len(server.connections)
        extra = Recorder()
        await c.subscribe("sz399001", "lastPrice", extra)          # a new symbol: one connection opens for it
        await until(lambda: any("sz399001" in ws.request.path for ws in server.open), what="the new symbol asked")
        assert len(server.connections) == n + 1
        assert qf.waiting_reason(c, "sz399001").startswith(f"行情服务器 127.0.0.1:{server.port} 已连接，但没有发来 'sz399001'")
        mine = []
        for link in [lk for lk in c._SinaQuote__links if "sz399001" not in lk._SinaQuote__own][:1]:
            mine = list(link._SinaQuote__own)
            opened = len(server.open)
            for s in mine:
                await c.unsubscribe(s, "lastPrice", cbs[s])
            await until(lambda: len(server.open) == opened - 1, what="its connection to close")
        for s in symbols:
            if s not in mine:
                await c.unsubscribe(s, "lastPrice", cbs[s])
        await c.unsubscribe("sz399001", "lastPrice", extra)
        await until(lambda: not server.open, what="every connection to close")
        assert c._SinaQuote__links == []
        await server.stop()
    run(body())


def test_an_address_the_service_finds_too_long_is_split(qf, log, monkeypatch, uri):
    """A service that refuses addresses past its own limit (414): the client asks again at
    once with fewer symbols on each connection, until every address is accepted."""
    monkeypatch.setattr(qf, "MAX_ADDRESS", 10_000)

    async def body():
        server = await QuoteServer(max_path=200).start()
        uri(server)
        c = qf.SinaQuote()
        symbols = [f"sz{300000 + i}" for i in range(100)]
        cbs = {s: Recorder() for s in symbols}
        await asyncio.gather(*(c.subscribe(s, "lastPrice", cbs[s]) for s in symbols))
        await until(lambda: sum(len(ws.request.path.partition("list=")[2].split(",")) for ws in server.open) == 100,
                    what="every symbol asked for")
        assert server.refused >= 1 and all(len(ws.request.path) <= 200 for ws in server.open)
        assert not any(t.startswith("Connection failed") for t in log.texts("error"))
        for s in symbols:
            await c.unsubscribe(s, "lastPrice", cbs[s])
        await until(lambda: not server.open, what="every connection to close")
        await server.stop()
    run(body())
