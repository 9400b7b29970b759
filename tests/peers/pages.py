"""A local page server on 127.0.0.1 (own thread) for the browser tests.

    pages = PageServer().start()
    pages.set("/list", html)                 # the page served under a path: a text, or a
                                             # callable(query dict) -> text
    pages.url("/list")
    pages.stop()
"""
import http.server
import threading
import urllib.parse


class PageServer:
    """Serves pages from a table of paths; a value may be a text or a callable(query) -> text."""

    def __init__(self):
        self.pages = {}
        self.lock = threading.Lock()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                parts = urllib.parse.urlsplit(self.path)
                with server.lock:
                    page = server.pages.get(parts.path)
                if page is None:
                    self.send_error(404)
                    return
                if callable(page):
                    page = page(urllib.parse.parse_qs(parts.query))
                body = page.encode("utf-8")
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Cache-Control", "no-store")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()

    def set(self, path, page):
        with self.lock:
            self.pages[path] = page

    def url(self, path):
        return f"http://127.0.0.1:{self.httpd.server_address[1]}{path}"
