"""A browser's debugging endpoint on 127.0.0.1 that stops answering, for the time-out
tests of the scraping tools.

    with SilentBrowser("requests") as b:    # or "tabs", "handshake"
        b.url                               # "http://127.0.0.1:<port>"
        b.connections()                     # web-socket connections still open

- "tabs": takes the connection of the tab list (/json) and never answers;
- "handshake": lists one page, takes its web-socket connection and never finishes the
  handshake;
- "requests": lists one page, finishes the handshake and reads every request without
  ever answering one.

Each connection is served by a thread of its own; `stop` (the end of the `with` block)
closes every connection and ends the threads.
"""
import base64
import hashlib
import json
import socket
import threading

_WS_MAGIC = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class SilentBrowser:
    def __init__(self, mode):
        assert mode in ("tabs", "handshake", "requests")
        self.mode = mode
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.lock = threading.Lock()
        self.open_ws = set()
        self.socks = []
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._accept, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def connections(self):
        """Web-socket connections (after the handshake) that the client has not closed."""
        with self.lock:
            return len(self.open_ws)

    def stop(self):
        self.stopped.set()
        # (closing alone does not wake the thread waiting in accept: shutting it down does)
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        with self.lock:
            socks = list(self.socks)
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        self.thread.join(5)

    def _accept(self):
        while not self.stopped.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.socks.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                head += chunk
            lines = head.split(b"\r\n")
            path = lines[0].split()[1].decode()
            headers = {k.strip().lower(): v.strip() for k, _, v in
                       (line.decode("latin-1").partition(":") for line in lines[1:] if line)}
            if path.startswith("/json"):
                if self.mode == "tabs":
                    self._drain(conn)
                    return
                page = [{"id": "silent", "type": "page", "title": "silent", "url": "about:blank",
                         "webSocketDebuggerUrl": f"ws://127.0.0.1:{self.port}/devtools/page/silent"}]
                body = json.dumps(page).encode()
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                             b"Connection: close\r\n\r\n%s" % (len(body), body))
                return
            if self.mode == "handshake":
                self._drain(conn)
                return
            accept = base64.b64encode(hashlib.sha1(headers["sec-websocket-key"].encode() + _WS_MAGIC).digest())
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
            with self.lock:
                self.open_ws.add(conn)
            try:
                self._drain(conn)   # requests are read, never answered
            finally:
                with self.lock:
                    self.open_ws.discard(conn)
        except OSError:
            pass
        finally:
            conn.close()

    def _drain(self, conn):
        """Read until the client closes the connection (or the server stops)."""
        while not self.stopped.is_set():
            try:
                if not conn.recv(4096):
                    return
            except OSError:
                return
