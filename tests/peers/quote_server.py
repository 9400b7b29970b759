"""A local web-socket quote service on 127.0.0.1 for the quote client's tests.

It records each connection (path and request headers), keeps the open ones so a test can
send frames to them or close them with a code, and can be told to close every new
connection at once (`close_on_accept`)."""
import asyncio

import websockets


class QuoteServer:
    def __init__(self):
        self.connections = []     # (path, headers) of every accepted connection, in order
        self.open = []            # the open server-side connections
        self.close_on_accept = None  # a close code: new connections are closed at once
        self.server = None
        self.port = None

    async def start(self, port=0, ssl=None):
        """Listen on `port` (0: any free one); with an SSL context `ssl`, behind TLS (wss)."""
        self.server = await websockets.serve(self._handler, "127.0.0.1", port, ssl=ssl)
        self.port = self.server.sockets[0].getsockname()[1]
        self.scheme = "ws" if ssl is None else "wss"
        return self

    @property
    def uri(self):
        return f"{self.scheme}://127.0.0.1:{self.port}/wskt?list="

    async def _handler(self, ws):
        self.connections.append((ws.request.path, dict(ws.request.headers)))
        if self.close_on_accept is not None:
            await ws.close(self.close_on_accept)
            return
        self.open.append(ws)
        try:
            await ws.wait_closed()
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


def quote_row(symbol, price):
    """One quote row of `symbol` at `price` (32 comma fields, the price in field 3)."""
    cols = [f"{symbol}=上证指数"] + ["1.5"] * 29 + ["2024-01-05", "15:00:00"]
    cols[3] = str(price)
    return ",".join(cols)


class QuoteService:
    """The quote service on an event loop of its own thread: every 50 ms each open
    connection gets a frame with a new price of each symbol of `quoted` (others are
    accepted in the subscription and never quoted).

        service = QuoteService(["sh000001"]).start()
        service.uri      # the address prefix (VANTOR_QUOTE_URI)
        service.stop()
    """

    def __init__(self, quoted=("sh000001",)):
        import threading
        self.quoted = list(quoted)
        self.server = QuoteServer()
        self.loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._stopping = None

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
        price = 3000.0
        while not self._stopping.is_set():
            price += 0.5
            for ws in list(self.server.open):
                for symbol in self.quoted:
                    try:
                        await ws.send(quote_row(symbol, price))
                    except Exception:
                        pass
            try:
                await asyncio.wait_for(self._stopping.wait(), 0.05)
            except asyncio.TimeoutError:
                pass
        await self.server.stop()

    def stop(self):
        if self._stopping is not None:
            self.loop.call_soon_threadsafe(self._stopping.set)
        self._thread.join(10)
