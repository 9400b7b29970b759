"""A local release server on 127.0.0.1 that plays the GitLab REST API v4 for the updater:
the project, its release list and the files the releases point at.

    srv = ReleaseServer().start()
    srv.project("grp/vantorpy", 7)
    srv.release(7, "v1.2.0", archive_bytes)       # newest first, as the service lists them
    ... srv.base_url + "/api/v4" ...
    srv.stop()

`routes` maps a path to (status, body bytes, headers), to "hang" (the answer never
comes until the server stops) or to ("drip", part, seconds): the answer comes one byte
every 0.2 s, in the headers (part "headers") or in a body of 100,000 bytes announced by
its Content-Length (part "body"), until the client goes away or `seconds` have passed;
`drips` then records "client gone" or "ran out"; or to ("echo", status): that status with a
page that repeats the request's path and its Authorization header, as a proxy's error page
may. `requests` records every path asked for.
"""
import io
import json
import threading
import time
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import quote


def make_zip(entries):
    """A ZIP archive from [(name, text or bytes)] or [(ZipInfo, data)]."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as zf:
        for name, data in entries:
            zf.writestr(name, data)
    return buf.getvalue()


class ReleaseServer:
    def __init__(self, ssl_context=None):
        self.routes = {}
        self.requests = []
        self.drips = []
        self._stop = threading.Event()
        self._ssl = ssl_context
        server = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_GET(self):
                server.requests.append(self.path)
                route = server.routes.get(self.path)
                if route == "hang":
                    server._stop.wait(60)
                    return
                if isinstance(route, tuple) and route[0] == "drip":
                    return self.drip(*route[1:])
                if isinstance(route, tuple) and route[0] == "echo":
                    # a proxy's error page that shows the request it refused
                    page = (f"<html><body><h1>Access denied</h1><p>GET {self.path}</p>"
                            f"<p>Authorization: {self.headers.get('Authorization', '')}</p></body></html>")
                    route = (route[1], page.encode(), {"Content-Type": "text/html"})
                status, body, headers = route or (404, b'{"message":"404 Not Found"}', {})
                self.send_response(status)
                headers = {"Content-Type": "application/json", "Content-Length": str(len(body)), **headers}
                for k, v in headers.items():
                    self.send_header(k, v)
                self.end_headers()
                self.wfile.write(body)

            def drip(self, part, seconds):
                self.close_connection = True
                end = time.monotonic() + seconds
                try:
                    if part == "headers":
                        self.wfile.write(b"HTTP/1.1 200 OK\r\nX-Slow: ")
                    else:
                        self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\n"
                                         b"Content-Length: 100000\r\n\r\n")
                    while time.monotonic() < end:
                        if server._stop.wait(0.2):
                            break
                        self.wfile.write(b"a")
                    server.drips.append("ran out")
                except OSError:
                    server.drips.append("client gone")

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        if ssl_context is not None:
            self.httpd.socket = ssl_context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        scheme = "https" if ssl_context is not None else "http"
        self.base_url = f"{scheme}://127.0.0.1:{self.port}"
        self._releases = {}

    def start(self):
        threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
        return self

    def stop(self):
        self._stop.set()
        self.httpd.shutdown()
        self.httpd.server_close()

    def serve(self, path, body, status=200, headers=None):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.routes[path] = (status, body, headers or {})
        return self.base_url + path

    def project(self, path, project_id):
        self.serve(f"/api/v4/projects/{quote(path, safe='')}", {"id": project_id, "path_with_namespace": path})

    def release(self, project_id, tag, archive, links=()):
        """Publishes a release whose first source archive is `archive` (bytes) and whose
        asset links are [(name, body)] served beside it; returns the archive address."""
        url = self.serve(f"/grp/vantorpy/-/archive/{tag}/vantorpy-{tag}.zip", archive,
                         headers={"Content-Type": "application/zip"})
        entry = {"tag_name": tag, "name": tag,
                 "assets": {"count": 2, "sources": [{"format": "zip", "url": url},
                                                    {"format": "tar.gz", "url": url[:-4] + ".tar.gz"}],
                            "links": [{"name": name, "url": self.serve(f"/grp/vantorpy/-/files/{tag}/{name}", body)}
                                      for name, body in links]}}
        rels = self._releases.setdefault(project_id, [])
        rels.insert(0, entry)
        self.serve(f"/api/v4/projects/{project_id}/releases", rels)
        return url
