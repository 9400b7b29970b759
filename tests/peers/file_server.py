"""An HTTP file server on 127.0.0.1 (own thread), for the download and picture tools.

    server = FileServer(folder).start()   # files of `folder` under /files/<name>
    server.url("/files/clip.mp4")
    server.stop()

Routes besides the folder's files:
    /sized/<n>        n bytes with a Content-Length
    /unsized/<n>      n bytes, no Content-Length (the connection closes at the end)
    /held/<n>         n bytes with a Content-Length: the first half at once, the rest
                      once `server.release` is set
    /dropped/<n>      a Content-Length of n, then half of it and the connection is cut
    /status/<code>    that status with a short body
    /big/<n>          n bytes with a Content-Length, written from one repeated block
    /together/<n>?k   n bytes, sent once k such requests are waiting together (or after
                      `together_wait` seconds); `server.most_together` is the largest
                      number that waited at once
    /slow/<n>?s       n bytes with a Content-Length, spread evenly over s seconds
    /hang             reads the request and never answers (until the server stops)
    /said/<code>/<kind>[?retry=<r>]
                      that status with a body as services send one: kind "html" (an
                      error page), "json" ({"error": {"message": …}}), "xml" (an object
                      store's <Error>), "text", "empty"; with Retry-After: <r> when given
    /loop             a redirect to itself, for ever
    /long/<n>         a Content-Length of n, then 2n bytes, written with the head at once
    /stall/<n>        a Content-Length of n, then half of it, and nothing more (until
                      the server stops)
    /stallfile/<name> the folder's file <name> as /files/ serves it (its type by its
                      name), but only its first half (until the server stops)
    /echo/<code>      that status with a body that repeats the request's address and
                      its Authorization header, as a debugging proxy's page does
    /echohalf/<code>  the same, the address shown half decoded (each "%XX" but "%2B")
    /echoupper/<code> the same, the whole page in capitals (a server that shows what it
                      got upper-cased)
    /signin/<code>    that status with a page that sends the user to sign in first, naming
                      the page to come back to percent-encoded ("…/signin?next=%2Fsignin
                      %2F403%3Fkind%3Dx%26token%3D…"), as sites do
    /echowrapped/<width>/<code>
                      that status with a text (text/plain) that repeats the request's line
                      and its Authorization header in base64, wrapped at `width` columns as
                      MIME wraps it (a server's report of the request it refused)
    /gzip/<kind>      a body sent gzip-encoded (Content-Encoding: gzip, Content-Length of
                      the encoded bytes): kind "csv" (a short Chinese CSV), "random" (200,000
                      random bytes, which grow a little when encoded), "zeros" (1,480,000
                      zero bytes, which shrink to a few kB); GZIPPED[kind] is the body
    /trickle/<n>      a PNG's first bytes at once (Content-Length n, image/png), then one
                      byte a second (until the server stops)
    /unsizedstall/<n> n bytes without a Content-Length, then nothing more (until the server
                      stops)
    /coded/<codings>/<end>[/<name>]
                      CODED (a Chinese CSV of some 400 kB), or the folder's file <name>,
                      encoded by each of <codings> in turn ("+" between them: "gzip+gzip";
                      "rawdeflate" is deflate's stream without zlib's wrapping, said as
                      "deflate"; "identity" and any other name are said and left as they
                      are; see coded(body, codings)), and sent as <end> says: "whole" (with
                      a Content-Length), "plain" (said encoded, sent as it is), "badcrc"
                      (gzip's check sum changed), or the encoded body's first half: with the
                      chunked end after it ("chunkcut"), without a length and the connection
                      closed ("closecut"), with a Content-Length of that half ("lengthcut"),
                      or chunked and then nothing more, the connection held open
                      ("opencut", until the server stops); "404" sends the GBK error page of
                      /page/404/meta so encoded, with that status
    /steadyfile/<name>?<s>
                      the folder's file <name> (its type by its name), spread evenly over s
                      seconds in 25 pieces
    /pausefile/<name>?<s>
                      the same, its first half at once, the rest after s seconds
    /late/<s>/<name>  the folder's file <name>, its answer begun after s seconds
    /redirect?to=<t>  302 to <t> (percent-decoded)
    /page/<code>/<kind>
                      that status with a Chinese error page in GBK, its charset said in no
                      header: kind "bare" (text/html only), "meta" (<meta charset="gbk">),
                      "equiv" (<meta http-equiv … charset=gb2312>), "untyped" (no
                      Content-Type at all)
    /mislabelled/<kind>
                      200 with a body labelled image/png that is none: kind "html" (a page),
                      "noise" (bytes of no picture format)
With `tls=True` the server speaks HTTPS with a certificate of a certificate authority of
its own (trustme), which no client trusts unless told to (`server.ca_file`).
Bodies are bytes of a fixed pattern (see `pattern(n)`). `server.paths` lists the paths
asked for, `server.arrivals` (time.monotonic() when it arrived, path) each request.
"""
from __future__ import annotations

import base64
import os
import threading
import time
import urllib.parse
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer


# the bodies of /gzip/<kind>, before they are encoded
GZIPPED = {
    "csv": "名称,数量\n苹果,3\n香蕉,12\n".encode(),
    "random": __import__("random").Random(7).randbytes(200_000),
    "zeros": bytes(1_480_000),
}
CODED = ("编号,名称,数量\n" + "".join(f"{i},苹果{i},{i * 3}\n" for i in range(20000))).encode()
GBK_PAGE = "<html><head>{meta}<title>出错了</title></head><body><h1>对不起，您访问的页面不存在</h1></body></html>"
GBK_META = {"bare": "", "untyped": "", "meta": '<meta charset="gbk">',
            "equiv": '<meta http-equiv="Content-Type" content="text/html; charset=gb2312">'}


def coded(body, codings):
    """`body` encoded by each of `codings` in turn, and the Content-Encoding that says so."""
    import gzip
    import zlib
    for name in codings:
        if name == "gzip":
            body = gzip.compress(body, mtime=0)
        elif name == "deflate":
            body = zlib.compress(body)
        elif name == "rawdeflate":
            packer = zlib.compressobj(wbits=-zlib.MAX_WBITS)
            body = packer.compress(body) + packer.flush()
    return body, ", ".join("deflate" if name == "rawdeflate" else name for name in codings)


def pattern(n):
    block = bytes(range(256))
    return (block * (n // 256 + 1))[:n]


# the bodies of /said/<code>/<kind>: (body, Content-Type)
SAID = {
    "html": ("<!DOCTYPE html><html><head><title>403 Forbidden</title><style>body{color:red}</style></head>"
             "<body><h1>Forbidden</h1><p>You don't have permission to access this resource.</p>"
             "<script>var x = 1;</script></body></html>".encode(), "text/html; charset=utf-8"),
    "json": (b'{"error": {"code": 429, "message": "Rate limit exceeded: 10 requests per minute"}}',
             "application/json"),
    "xml": (b'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>AccessDenied</Code>'
            b"<Message>Request has expired</Message><Expires>2020-01-01T00:00:00Z</Expires></Error>",
            "application/xml"),
    "text": ("服务暂时不可用，请稍后再试\n".encode("gbk"), "text/plain; charset=gbk"),
    "empty": (b"", None),
}


class _Handler(SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def translate_path(self, path):  # /files/<name> from the server's folder
        name = path.split("?", 1)[0][len("/files/"):]
        return os.path.join(self.server.folder, os.path.basename(name))

    def _route(self):
        parts = self.path.split("?", 1)[0].strip("/").split("/")
        return parts[0], (parts[1] if len(parts) > 1 else "")

    def do_HEAD(self):
        if self.path.startswith("/files/"):
            return super().do_HEAD()
        self.send_error(405)

    def do_GET(self):
        self.server.arrivals.append((time.monotonic(), self.path))
        self.server.paths.append(self.path)
        kind, arg = self._route()
        if kind == "files":
            return super().do_GET()
        if kind == "status":
            body = b"" if arg in ("204", "304") else b"status body"
            self.send_response(int(arg))
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if kind == "said":
            what = self.path.split("?", 1)[0].rstrip("/").rsplit("/", 1)[-1]
            body, ctype = SAID[what]
            query = self.path.split("?", 1)[1] if "?" in self.path else ""
            self.send_response(int(self.path.split("/")[2]))
            if ctype:
                self.send_header("Content-Type", ctype)
            for part in query.split("&"):
                if part.startswith("retry="):
                    self.send_header("Retry-After", part[len("retry="):])
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if kind in ("echo", "echohalf", "echoupper"):
            # (echohalf: the address as a server that decodes what it shows, all but "%2B")
            path = urllib.parse.unquote(self.path.replace("%2B", "%252B")) if kind == "echohalf" else self.path
            said = f"<html><body><h1>Error</h1><p>Request: GET {path}</p>" \
                   f"<p>Authorization: {self.headers.get('Authorization', '')}</p></body></html>"
            said = (said.upper() if kind == "echoupper" else said).encode()
            self.send_response(int(arg))
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(said)))
            self.end_headers()
            self.wfile.write(said)
            return
        if kind == "signin":
            said = ("<html><body><h1>Sign in</h1><p>Please sign in to download this file: "
                    f"/signin?next={urllib.parse.quote(self.path, safe='')}</p></body></html>").encode()
            return self._answer(int(arg), said, "text/html; charset=utf-8")
        if kind == "echowrapped":
            width, code = (int(n) for n in self.path.split("?", 1)[0].strip("/").split("/")[1:3])
            head = f"GET {self.path} HTTP/1.1\r\nAuthorization: {self.headers.get('Authorization', '')}\r\n"
            b64 = base64.b64encode(head.encode()).decode()
            said = "The request, as received (base64):\r\n" + \
                   "\r\n".join(b64[i:i + width] for i in range(0, len(b64), width)) + "\r\n-- end of the request"
            return self._answer(code, said.encode(), "text/plain; charset=utf-8")
        if kind == "gzip":
            import gzip
            body = gzip.compress(GZIPPED[arg], mtime=0)
            self.send_response(200)
            self.send_header("Content-Type", "text/csv" if arg == "csv" else "application/octet-stream")
            self.send_header("Content-Encoding", "gzip")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if kind == "coded":
            return self._coded(*self.path.split("?", 1)[0].strip("/").split("/")[1:4])
        if kind in ("steadyfile", "pausefile"):
            body, ctype = self._file(arg)
            seconds = float(self.path.split("?", 1)[1])
            self.send_response(200)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            steps = 25 if kind == "steadyfile" else 2
            for i in range(steps):
                if i and self.server.stopping.wait(seconds / steps if kind == "steadyfile" else seconds):
                    break
                self.wfile.write(body[i * len(body) // steps:(i + 1) * len(body) // steps])
                self.wfile.flush()
            self.close_connection = True
            return
        if kind == "late":
            seconds, name = self.path.split("?", 1)[0].strip("/").split("/")[1:3]
            if self.server.stopping.wait(float(seconds)):
                return
            body, ctype = self._file(name)
            return self._answer(200, body, ctype)
        if kind == "redirect":
            query = urllib.parse.parse_qs(self.path.split("?", 1)[1] if "?" in self.path else "")
            self.send_response(302)
            self.send_header("Location", query.get("to", [""])[0])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if kind == "page":
            code, what = self.path.split("?", 1)[0].strip("/").split("/")[1:3]
            body = GBK_PAGE.format(meta=GBK_META[what]).encode("gbk")
            self.send_response(int(code))
            if what != "untyped":
                self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if kind == "mislabelled":
            body = GBK_PAGE.format(meta="").encode() if arg == "html" else pattern(3000)[7:]
            return self._answer(200, body, "image/png")
        if kind == "trickle":
            self.send_response(200)
            self.send_header("Content-Type", "image/png")
            self.send_header("Content-Length", str(int(arg)))
            self.end_headers()
            self.wfile.write(b"\x89PNG\r\n\x1a\n")
            self.wfile.flush()
            while not self.server.stopping.wait(1.0):
                try:
                    self.wfile.write(b"\0")
                    self.wfile.flush()
                except OSError:  # the client gave up
                    break
            self.close_connection = True
            return
        if kind == "unsizedstall":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(pattern(int(arg)))
            self.wfile.flush()
            self.server.stopping.wait()
            self.close_connection = True
            return
        if kind == "loop":
            self.send_response(302)
            self.send_header("Location", "/loop")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if kind == "hang":
            self.server.stopping.wait()
            self.close_connection = True
            return
        if kind == "stallfile":
            with open(os.path.join(self.server.folder, os.path.basename(arg)), "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Type", self.guess_type(arg))
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.server.stopping.wait()
            self.close_connection = True
            return
        n = int(arg or 0)
        query = self.path.split("?", 1)[1] if "?" in self.path else ""
        if kind == "together":
            self.server.meet(int(query or 1))
        if kind == "slow":
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            seconds, steps = float(query or 1), 20
            body = pattern(n)
            for i in range(steps):
                self.wfile.write(body[i * n // steps:(i + 1) * n // steps])
                self.wfile.flush()
                self.server.stopping.wait(seconds / steps)
            return
        if kind == "big":
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            block = pattern(1 << 20)
            left = n
            while left > 0:
                piece = block[:min(left, len(block))]
                self.wfile.write(piece)
                left -= len(piece)
            return
        body = pattern(n)
        if kind == "long":  # the head and twice the body in one write: they arrive together
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % n + body + body)
            self.wfile.flush()
            self.close_connection = True
            return
        self.send_response(200)
        if kind == "unsized":
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True
            return
        self.send_header("Content-Length", str(n))
        self.end_headers()
        if kind in ("sized", "together"):
            self.wfile.write(body)
        elif kind == "held":
            self.wfile.write(body[: n // 2])
            self.wfile.flush()
            self.server.release.wait(60)
            self.wfile.write(body[n // 2:])
        elif kind == "stall":
            self.wfile.write(body[: n // 2])
            self.wfile.flush()
            self.server.stopping.wait()
            self.close_connection = True
        elif kind == "dropped":
            self.wfile.write(body[: n // 2])
            self.wfile.flush()
            self.close_connection = True
        else:
            self.send_error(404)


    def _file(self, name):
        with open(os.path.join(self.server.folder, os.path.basename(name)), "rb") as f:
            return f.read(), self.guess_type(name)

    def _coded(self, codings, end, name=None):
        body, ctype = self._file(name) if name else (CODED, "text/csv")
        if end == "404":
            body, ctype = GBK_PAGE.format(meta=GBK_META["meta"]).encode("gbk"), "text/html"
        if end == "plain":
            said = codings.replace("+", ", ")
        else:
            body, said = coded(body, codings.split("+"))
        if end == "badcrc":  # gzip's trailer: the CRC-32, then the size
            body = body[:-8] + bytes([body[-8] ^ 0xFF]) + body[-7:]
        half = body[:len(body) // 2]
        self.send_response(404 if end == "404" else 200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Encoding", said)
        if end in ("chunkcut", "opencut"):
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(half), 8192):
                piece = half[i:i + 8192]
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            if end == "chunkcut":
                self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
            if end == "opencut":
                self.server.stopping.wait()
                self.close_connection = True
            return
        if end == "closecut":
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(half)
            self.close_connection = True
            return
        sent = half if end == "lengthcut" else body
        self.send_header("Content-Length", str(len(sent)))
        self.end_headers()
        self.wfile.write(sent)

    def _answer(self, status, body, content_type):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    together_wait = 20.0

    def meet(self, k):
        """Wait until `k` requests wait here together (or the wait runs out)."""
        with self.gather:
            self.waiting += 1
            self.most_together = max(self.most_together, self.waiting)
            self.gather.notify_all()
            self.gather.wait_for(lambda: self.most_together >= k or self.stopping.is_set(), self.together_wait)
            self.waiting -= 1

    def handle_error(self, request, client_address):
        pass  # a client that hangs up early (a cut or cancelled download) is no fault here


class FileServer:
    def __init__(self, folder=".", tls=False):
        self.httpd = _Server(("127.0.0.1", 0), _Handler)
        self.ca_file = None
        if tls:
            import ssl
            import tempfile
            import trustme
            ca = trustme.CA()
            context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            ca.issue_cert("127.0.0.1", "localhost").configure_cert(context)
            self.ca_file = os.path.join(tempfile.mkdtemp(prefix="file-server-ca-"), "ca.pem")
            ca.cert_pem.write_to_path(self.ca_file)
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.scheme = "https" if tls else "http"
        self.httpd.folder = str(folder)
        self.httpd.paths = []
        self.httpd.arrivals = []
        self.httpd.release = threading.Event()
        self.httpd.stopping = threading.Event()
        self.httpd.gather = threading.Condition()
        self.httpd.waiting = 0
        self.httpd.most_together = 0
        self.thread = None

    @property
    def most_together(self):
        return self.httpd.most_together

    @property
    def release(self):
        return self.httpd.release

    @property
    def paths(self):
        return self.httpd.paths

    @property
    def arrivals(self):
        return self.httpd.arrivals

    @property
    def port(self):
        return self.httpd.server_address[1]

    def url(self, path):
        return f"{self.scheme}://127.0.0.1:{self.port}{path}"

    def start(self):
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        return self

    def stop(self):
        self.httpd.release.set()
        self.httpd.stopping.set()
        with self.httpd.gather:
            self.httpd.gather.notify_all()
        self.httpd.shutdown()
        self.httpd.server_close()


if __name__ == "__main__":  # python file_server.py FOLDER: serve it, print the port, run until killed
    import sys
    server = FileServer(sys.argv[1] if len(sys.argv) > 1 else ".").start()
    print(server.port, flush=True)
    server.thread.join()
