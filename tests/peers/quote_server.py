"""A local web-socket quote service on 127.0.0.1 for the quote client's tests.

`QuoteServer` records each connection (path and request headers), keeps the open ones so a
test can send frames to them or close them with a code, can close every new connection at
once (`close_on_accept`), hold the opening handshakes (`hold`) or serve each connection by a
feed of its own; as real services do, it refuses an address longer than `max_path`
characters with 414. `QuoteService` runs one on a thread of its own and quotes, as a real
service does, only the symbols each connection asks for; it can send a halted stock's "--"
rows, binary frames or rows without "=", a frame that names no symbol first, many rows of
one symbol in a frame (at one price, or climbing to it), close after every frame (a close code, or a cut TCP connection), and
go down and come back on its port."""
import asyncio
import http
import time

import websockets


class QuoteServer:
    """A web-socket quote service on 127.0.0.1, as a real one behaves: the symbols a
    connection asks for are those after "list=" in its address.

    `connections` records every accepted connection (path and request headers) and `open`
    the open ones, so a test can send frames to them or close them with a code;
    `close_on_accept` (a close code) closes every new connection at once; `hold` (an
    asyncio.Event, when set to one) keeps each opening handshake waiting until it is set,
    `requests` counting the handshakes begun; `feed`, when given, is a coroutine function
    (server, connection, symbols) that serves each new connection until it returns.
    `max_path`: the longest address (path and query) it accepts; a longer one is answered
    414 (URI Too Long), as web servers answer past their limit (often 2,000 to 8,000
    characters; `refused` counts them)."""

    MAX_PATH = 4096

    def __init__(self, feed=None, max_path=MAX_PATH, compression="deflate"):
        self.connections = []     # (path, headers) of every accepted connection, in order
        self.accepted = []        # time.monotonic() of each, in the same order
        self.open = []            # the open server-side connections
        self.close_on_accept = None  # a close code: new connections are closed at once
        self.hold = None
        self.requests = 0
        self.feed = feed
        self.max_path = max_path
        self.compression = compression  # None: frames sent as they are (no permessage-deflate)
        self.refused = 0
        self.server = None
        self.port = None

    async def start(self, port=0, ssl=None):
        """Listen on `port` (0: any free one); with an SSL context `ssl`, behind TLS (wss)."""
        self.server = await websockets.serve(self._handler, "127.0.0.1", port, ssl=ssl,
                                             process_request=self._request, compression=self.compression)
        self.port = self.server.sockets[0].getsockname()[1]
        self.scheme = "ws" if ssl is None else "wss"
        return self

    @property
    def uri(self):
        return f"{self.scheme}://127.0.0.1:{self.port}/wskt?list="

    async def _request(self, connection, request):
        self.requests += 1
        if len(request.path) > self.max_path:
            self.refused += 1
            return connection.respond(http.HTTPStatus.REQUEST_URI_TOO_LONG, "URI Too Long\n")
        if self.hold is not None:
            await self.hold.wait()
        return None

    async def _handler(self, ws):
        self.connections.append((ws.request.path, dict(ws.request.headers)))
        self.accepted.append(time.monotonic())
        if self.close_on_accept is not None:
            await ws.close(self.close_on_accept)
            return
        self.open.append(ws)
        try:
            if self.feed is not None:
                await self.feed(self, ws, asked(ws.request.path))
            await ws.wait_closed()
        except websockets.ConnectionClosed:
            pass
        finally:
            if ws in self.open:
                self.open.remove(ws)

    async def send(self, text):
        """Send a frame on the newest open connection."""
        await self.open[-1].send(text)

    async def close_clients(self, code=1000):
        for ws in list(self.open):
            await ws.close(code)

    async def stop(self):
        self.server.close()
        await self.server.wait_closed()


def asked(path):
    """The symbols a connection's address asks for: those after "list=" (or "codes=", as
    other services name them), comma separated."""
    _, _, listed = path.partition("list=") if "list=" in path else path.partition("codes=")
    return [s for s in listed.split(",") if s]


class BrokenService:
    """A TCP service on 127.0.0.1 that breaks every opening handshake the same way: it
    reads the request and sends `answer` (bytes: an HTTP refusal, or something that is no
    HTTP at all), or closes at once when `answer` is None."""

    def __init__(self, answer=None):
        self.answer = answer
        self.server = None
        self.port = None

    async def start(self):
        self.server = await asyncio.start_server(self._handler, "127.0.0.1", 0)
        self.port = self.server.sockets[0].getsockname()[1]
        return self

    @property
    def uri(self):
        return f"ws://127.0.0.1:{self.port}/wskt?list="

    async def _handler(self, reader, writer):
        try:
            if self.answer is not None:
                await reader.readuntil(b"\r\n\r\n")
                writer.write(self.answer)
                await writer.drain()
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            writer.close()

    async def stop(self):
        self.server.close()
        await self.server.wait_closed()


def quote_row(symbol, price, numbers=None, head=None):
    """One quote row of `symbol` at `price` (32 comma fields, the price in field 3);
    `numbers` replaces every number field (a halted stock's "--"), `head` field 0."""
    cols = [f"{symbol}=上证指数" if head is None else head] + ["1.5"] * 29 + ["2024-01-05", "15:00:00"]
    cols[3] = str(price)
    if numbers is not None:
        cols[1:30] = [numbers] * 29
    return ",".join(cols)


class QuoteService:
    """The quote service on an event loop of its own thread: every `every` seconds each
    open connection gets a frame with a new price of each symbol it asked for (only those
    of `quoted`, when given: others are accepted in the subscription and never quoted).

    How it misbehaves, as real services do: `halted` symbols' rows carry "--" in every
    number field; `rows` "binary" sends each frame as a binary frame, "no name" rows whose
    field 0 has no "=" (the symbol alone); `first` is a frame sent at the start of each
    connection ("binary": a binary frame, "no name": a line without "=" naming no symbol);
    `copies` repeats each row that many times in a frame (one price per frame; with
    `climbing`, the rows before the last carry lower prices, below 3,000, climbing to it:
    the frame's price is the one its last row carries);
    `close_after` closes the connection after each frame with that close code, or with
    "drop" cuts the TCP connection without a close; `max_path` refuses longer addresses
    (414). `down()` stops it as a service that goes away (its connections closed with
    1001, its port refusing), `up()` starts it again on the same port.
    `server.connections` counts the connections it accepted. `silent` accepts each
    connection and never sends a frame on it; `compression=None` sends frames uncompressed.

        service = QuoteService().start()
        service.uri      # the address prefix (VANTOR_QUOTE_URI)
        service.stop()
    """

    def __init__(self, quoted=None, halted=(), rows="text", close_after=None, every=0.05, first=None, copies=1,
                 max_path=QuoteServer.MAX_PATH, climbing=False, silent=False, compression="deflate"):
        import threading
        self.quoted = None if quoted is None else list(quoted)
        self.halted = set(halted)
        self.rows = rows
        self.close_after = close_after
        self.every = every
        self.first = first
        self.copies = copies
        self.climbing = climbing
        self.silent = silent
        self.server = QuoteServer(feed=self._feed, max_path=max_path, compression=compression)
        self.loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._stopping = None
        self.price = 3000.0
        self.frames = 0  # frames sent, on every connection

    @property
    def uri(self):
        return self.server.uri

    def start(self):
        self._thread.start()
        if not self._ready.wait(10):
            raise RuntimeError("the quote service did not start")
        return self

    def _run(self):
        asyncio.set_event_loop(self.loop)
        self.loop.run_until_complete(self._serve())

    async def _serve(self):
        self._stopping = asyncio.Event()
        await self.server.start()
        self._ready.set()
        await self._stopping.wait()
        await self.server.close_clients()
        await self.server.stop()

    def _frame(self, symbols):
        self.price += 0.5
        lines = []
        for symbol in symbols:
            if self.quoted is not None and symbol not in self.quoted:
                continue
            numbers = "--" if symbol in self.halted else None
            head = symbol if self.rows == "no name" else None
            if self.climbing:
                lines += [quote_row(symbol, i * 0.5, numbers, head) for i in range(self.copies - 1)]
                lines.append(quote_row(symbol, self.price, numbers, head))
            else:
                lines += [quote_row(symbol, self.price, numbers, head)] * self.copies
        text = "\n".join(lines)
        return text.encode() if self.rows == "binary" else text

    async def _feed(self, server, ws, symbols):
        if self.silent:
            return
        if self.first == "binary":
            await ws.send(b"\x00\x01 heartbeat")
        elif self.first == "no name":
            await ws.send(quote_row("", 0, head="hq_str_heartbeat"))
        while not self._stopping.is_set():
            await ws.send(self._frame(symbols))
            self.frames += 1
            if self.close_after == "drop":
                ws.transport.abort()
                return
            if self.close_after is not None:
                await ws.close(self.close_after)
                return
            try:
                await asyncio.wait_for(self._stopping.wait(), self.every)
            except asyncio.TimeoutError:
                pass

    def _call(self, coro_fn):
        asyncio.run_coroutine_threadsafe(coro_fn(), self.loop).result(10)

    def down(self):
        """Go away: every connection closed with 1001 (going away), nothing listening."""
        async def down():
            self.server.server.close()
            await self.server.close_clients(1001)
            await self.server.server.wait_closed()
        self._call(down)

    def up(self):
        """Come back on the same port."""
        async def up():
            await self.server.start(self.server.port)
        self._call(up)

    def stop(self):
        if self._stopping is not None:
            self.loop.call_soon_threadsafe(self._stopping.set)
        self._thread.join(10)
