"""An OpenAI-compatible chat-completion service on 127.0.0.1 (aiohttp), streaming
scripted chunks as server-sent events.

    server = LLMServer().start()          # own thread and event loop
    server.script("m1", ["Hel", "lo"])    # the answer for model "m1"
    server.answer_to("[甲]", [...])        # the answer to a prompt that holds "[甲]"
    OpenAI(api_key="k", base_url=server.base_url)...
    server.requests                        # the JSON bodies received
    server.arrivals                        # time.monotonic() when each of them arrived
    server.most_at_once                    # the most requests that were being answered at once
    server.stop()

A script is a list of steps:
    "text"                      a chunk whose delta carries that content
    {"reasoning_content": ...}  a chunk with that delta (any delta fields)
    NO_CHOICES                  a chunk whose list of choices is empty
    Pause(seconds)              wait before the next step
    Hold(event)                 wait until the threading.Event is set (by the test), or the
                                client hangs up (the answer ends there)
    Together(k, most=s)         wait until k requests have been answered at once (now or
                                before), or s seconds have passed: a test sees whether
                                its client asks side by side
    DROP                        cut the connection in the middle of the stream
    Raw(b"data: ...\n\n")      send these bytes as they are (a line that is no JSON, an
                                event named "error", lines that end in CR LF ...); "{key}"
                                in them is the key the request carried
    END                         end the stream there, without the closing chunk and without
                                "data: [DONE]" (a service that just stops when done)
    NO_OPENING                  (first) the answer's head only, without the opening chunk
                                that names the role
A script may also be Reply(status, message, code=..., type=..., headers=...): the
request is refused with that HTTP status, those headers (a Retry-After; a function
of none gives the value at the time of the answer, an HTTP date) and an
OpenAI-style error body, {"error": {"message", "type", "code"}}, as the services send
it: QUOTA_USED_UP and RATE_LIMITED are the two kinds of 429 a service gives (an
account without credit, too many requests); Reply(..., times=N, then=steps) refuses
the first N requests of its script and answers the later ones with `steps`. Page(status,
html) answers with a web page, as a proxy in front of a service that is down (502 Bad
Gateway) or a web site at the address does; Page(200, text, "application/json") with one
body of JSON, as a gateway that reports an error with status 200 or a service that does
not stream does; Page(401, "", None, headers=...) a refusal with an empty body and no
type, as services and gateways often refuse (a 429 with only a Retry-After), and
Page(422, json.dumps({"detail": [...]}), "application/json") a body of another shape.
A client that hangs up while its answer is still being sent is let go quietly; one that
hangs up during a Pause is noticed at once, and the model it asked is listed in `hang_ups`.

A Reply's message, and a Page's text, may hold "{key}" (the key the request carried,
the token of its "Authorization: Bearer …" header) and "{authorization}" (that whole
header): services and proxies repeat what they received ("API key sk-… has been
disabled", a proxy's error page that shows the request's headers).

    LLMServer(tls=True)                   # https, with a certificate of a test authority
    server.ca_file                        # that authority (SSL_CERT_FILE for the client)
    LLMServer(tls=True, held=True)        # behind a door that takes each connection at once
                                          # but holds its secure handshake until opened
    server.door                           # per connection: bytes the client sent while it
                                          # was held, whether the client ended it meanwhile
    server.open_door()                    # pass every connection on, now and later

A service whose handshake stalls (busy, or a network that drops its answers) is what a
client meets when it has connected but not yet sent its request.

A model named "repeat-N" answers with N chunks of "字词". Models without a
script get `server.otherwise` when it is set (a script), else a demo answer: the user
prompt echoed back, or three items joined by "###" when the system message asks for "###".
"""
from __future__ import annotations

import asyncio
import json
import os
import ssl
import tempfile
import threading
import time

from aiohttp import web

NO_CHOICES = object()
DROP = object()
NO_OPENING = object()
END = object()


class Pause:
    def __init__(self, seconds):
        self.seconds = seconds


class Hold:
    def __init__(self, event):
        self.event = event


class Together:
    def __init__(self, count, most=5.0):
        self.count = count
        self.most = most


class Reply:
    def __init__(self, status, message="refused", code="scripted", type="invalid_request_error", headers=None,
                 times=None, then=None):
        self.status = status
        self.message = message
        self.code = code
        self.type = type
        self.headers = headers or {}
        self.times = times  # refuse this many requests, then answer with `then`
        self.then = then
        self.refused = 0


class Page:
    def __init__(self, status, html, content_type="text/html", headers=None):
        self.status = status
        self.html = html
        self.content_type = content_type  # None: the answer names no type (an empty body)
        self.headers = headers or {}


class Raw:
    def __init__(self, data):
        self.data = data


# the two refusals with status 429, in the words and codes of the services
QUOTA_USED_UP = Reply(429, "You exceeded your current quota, please check your plan and billing details. For more "
                           "information on this error, read the docs: https://platform.openai.com/docs/guides/error-codes"
                           "/api-errors.", code="insufficient_quota", type="insufficient_quota")
RATE_LIMITED = Reply(429, "Rate limit reached for m in organization org-test on requests per min (RPM): Limit 3, "
                          "Used 3, Requested 1. Please try again in 20s.", code="rate_limit_exceeded", type="requests")


def _repeat(text, said):
    """`text` with what the request carried in place of its marks ("{key}" ...)."""
    for mark, value in said.items():
        text = text.replace(mark, value)
    return text


def _chunk(model, delta=None, finish=None, no_choices=False):
    body = {"id": "chatcmpl-test", "object": "chat.completion.chunk", "created": int(time.time()),
            "model": model, "choices": []}
    if not no_choices:
        body["choices"] = [{"index": 0, "delta": delta or {}, "finish_reason": finish}]
    return body


def demo_steps(messages):
    """The answer of a model without a script (used by the demo workbook)."""
    system = next((m["content"] for m in messages if m.get("role") == "system"), "") or ""
    prompt = next((m["content"] for m in messages if m.get("role") == "user"), "") or ""
    if "###" in system or "###" in prompt:
        answer = "条目一###条目二###条目三"
    else:
        answer = "回答：" + prompt
    return [answer[i:i + 4] for i in range(0, len(answer), 4)]


class LLMServer:
    def __init__(self, host="127.0.0.1", port=0, key=None, tls=False, held=False):
        self.host = host
        self.port = port
        self.key = key  # when set, other keys are refused with 401
        self.scripts = {}
        self.otherwise = None  # the script of a model without one of its own (else the demo answer)
        self.answers = {}  # a text a prompt holds -> the script of its answer
        self.requests = []
        self.arrivals = []
        self.at_once = 0  # requests being answered now
        self.most_at_once = 0
        self._answering = {}  # id of a request being answered -> (it, its flag: see `_answered`)
        self.hang_ups = []  # the models of the answers the client hung up on while the service paused
        self.tls = tls
        self.ca_file = None
        self.held = held
        self.door = []  # per connection at the door: {"received": bytes while held, "ended": closed while held}
        self.door_port = None
        self._opened = None  # (the door's event, on the service's loop)
        self._loop = None
        self._thread = None
        self._runner = None
        self._ready = threading.Event()

    @property
    def base_url(self):
        scheme = "https" if self.tls else "http"
        return f"{scheme}://{self.host}:{self.door_port if self.held else self.port}/v1"

    def open_door(self):
        """Pass every connection held at the door on to the service, and every later one."""
        self._loop.call_soon_threadsafe(self._opened.set)

    async def _through_door(self, reader, writer):
        record = {"received": 0, "ended": False}
        self.door.append(record)
        held = []
        opened = asyncio.ensure_future(self._opened.wait())
        reading = asyncio.ensure_future(reader.read(65536))
        while not opened.done():
            await asyncio.wait({opened, reading}, return_when=asyncio.FIRST_COMPLETED)
            if reading.done():
                data = reading.exception() is None and reading.result()
                if not data:  # the client gave up while it was held
                    record["ended"] = True
                    opened.cancel()
                    writer.close()
                    return
                record["received"] += len(data)
                held.append(data)
                reading = asyncio.ensure_future(reader.read(65536))
        try:
            up_reader, up_writer = await asyncio.open_connection(self.host, self.port)
        except OSError:
            reading.cancel()
            writer.close()
            return

        async def client_to_service(pending):
            try:
                up_writer.write(b"".join(held))
                data = await pending
                while data:
                    up_writer.write(data)
                    await up_writer.drain()
                    data = await reader.read(65536)
            except OSError:
                pass
            finally:
                up_writer.close()

        async def service_to_client():
            try:
                while data := await up_reader.read(65536):
                    writer.write(data)
                    await writer.drain()
            except OSError:
                pass
            finally:
                writer.close()

        await asyncio.gather(client_to_service(reading), service_to_client())

    def script(self, model, steps):
        self.scripts[model] = steps
        return self

    def answer_to(self, tag, steps):
        """The script of the answer to a prompt (its user message) that holds `tag`,
        whatever the model: several cells of one workbook share the model of the settings."""
        self.answers[tag] = steps
        return self

    def _steps(self, body):
        model = body.get("model")
        steps = self.scripts.get(model)
        if steps is None:
            prompt = next((m.get("content") for m in body.get("messages", []) if m.get("role") == "user"), None)
            if isinstance(prompt, str):
                steps = next((s for tag, s in self.answers.items() if tag in prompt), None)
        if steps is None and str(model).startswith("repeat-"):
            steps = ["字词"] * int(model[len("repeat-"):])  # a long answer, for benchmarks
        if steps is None:
            steps = self.otherwise
        if steps is None:
            steps = demo_steps(body.get("messages", []))
        return steps

    # -- the service
    async def _completions(self, request):
        """A request is being answered from its arrival until the last step of its answer
        has been sent (or it is refused, or the client has gone). A client that hung up
        before this one arrived is not counted, whether or not its answer has noticed yet."""
        for other, flag in list(self._answering.values()):
            if other.transport is None or other.transport.is_closing():
                self._answered(flag)
        self.at_once += 1
        self.most_at_once = max(self.most_at_once, self.at_once)
        answering = [True]
        self._answering[id(request)] = (request, answering)
        try:
            return await self._answer(request, answering)
        finally:
            self._answering.pop(id(request), None)
            if answering[0]:
                self.at_once -= 1

    def _answered(self, answering):
        if answering[0]:
            answering[0] = False
            self.at_once -= 1

    async def _answer(self, request, answering):
        body = await request.json()
        self.arrivals.append(time.monotonic())
        self.requests.append(body)
        auth = request.headers.get("Authorization", "")
        if self.key is not None and auth != f"Bearer {self.key}":
            return self._error(401, "Incorrect API key provided", "invalid_api_key")
        model = body.get("model")
        steps = self._steps(body)
        if isinstance(steps, Reply) and steps.times is not None and steps.refused >= steps.times:
            steps = steps.then
        said = {"{authorization}": auth, "{key}": auth.removeprefix("Bearer ")}
        if isinstance(steps, Reply):
            steps.refused += 1
            headers = {name: value() if callable(value) else value for name, value in steps.headers.items()}
            return self._error(steps.status, _repeat(steps.message, said), steps.code, steps.type, headers)
        if isinstance(steps, Page):
            headers = {name: value() if callable(value) else value for name, value in steps.headers.items()}
            if steps.content_type is None:
                return web.Response(status=steps.status, body=_repeat(steps.html, said).encode(), headers=headers)
            return web.Response(status=steps.status, text=_repeat(steps.html, said), content_type=steps.content_type,
                                headers=headers)
        resp = web.StreamResponse(headers={"Content-Type": "text/event-stream", "Cache-Control": "no-cache"})
        await resp.prepare(request)

        async def send(obj):
            await resp.write(b"data: " + json.dumps(obj, ensure_ascii=False).encode() + b"\n\n")

        try:
            if steps[:1] == [NO_OPENING]:
                steps = steps[1:]
            else:
                await send(_chunk(model, {"role": "assistant", "content": ""}))
            for i, step in enumerate(steps):
                if i == len(steps) - 1 and not isinstance(step, (Pause, Hold, Together)):
                    self._answered(answering)  # (its last piece goes now: the client may ask anew once it has it)
                if isinstance(step, Together):
                    loop = asyncio.get_running_loop()
                    end = loop.time() + step.most
                    while self.most_at_once < step.count and loop.time() < end:
                        await asyncio.sleep(0.01)
                elif isinstance(step, Pause):
                    if not await self._pause(request, step.seconds):
                        self.hang_ups.append(model)
                        return resp
                elif isinstance(step, Hold):
                    while not step.event.is_set():
                        if request.transport is None or request.transport.is_closing():
                            self.hang_ups.append(model)
                            return resp  # the client hung up: nobody to answer
                        await asyncio.sleep(0.02)
                elif step is DROP:
                    request.transport.abort()
                    return resp
                elif step is NO_CHOICES:
                    await send(_chunk(model, no_choices=True))
                elif step is END:
                    await resp.write_eof()
                    return resp
                elif isinstance(step, Raw):
                    data = step.data
                    for mark, value in said.items():
                        data = data.replace(mark.encode(), value.encode())
                    await resp.write(data)
                elif isinstance(step, dict):
                    await send(_chunk(model, step))
                else:
                    await send(_chunk(model, {"content": step}))
            self._answered(answering)
            await send(_chunk(model, {}, finish="stop"))
            await resp.write(b"data: [DONE]\n\n")
            await resp.write_eof()
        except ConnectionError:
            pass  # the client hung up (a time-out of its own, a cell stopped): nobody to answer
        return resp

    @staticmethod
    async def _pause(request, seconds):
        """Wait `seconds` between two pieces of an answer; False when the client hangs up
        meanwhile (the service stops working on an answer nobody reads)."""
        loop = asyncio.get_running_loop()
        end = loop.time() + seconds
        while (left := end - loop.time()) > 0:
            if request.transport is None or request.transport.is_closing():
                return False
            await asyncio.sleep(min(left, 0.02))
        return True

    @staticmethod
    def _error(status, message, code, kind="invalid_request_error", headers=None):
        return web.json_response({"error": {"message": message, "type": kind, "code": code}}, status=status,
                                 headers=headers)

    # -- life cycle
    def start(self):
        self._thread = threading.Thread(target=self._run, name="llm-peer", daemon=True)
        self._thread.start()
        if not self._ready.wait(10):
            raise RuntimeError("the language-model test server did not start")
        return self

    def _tls_context(self):
        import trustme
        ca = trustme.CA()
        folder = tempfile.mkdtemp(prefix="llm-peer-")
        self.ca_file = os.path.join(folder, "ca.pem")
        ca.cert_pem.write_to_path(self.ca_file)
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ca.issue_cert(self.host).configure_cert(context)
        return context

    def _run(self):
        self._loop = asyncio.new_event_loop()
        asyncio.set_event_loop(self._loop)
        app = web.Application()
        app.router.add_post("/v1/chat/completions", self._completions)
        self._runner = web.AppRunner(app)
        self._loop.run_until_complete(self._runner.setup())
        site = web.TCPSite(self._runner, self.host, self.port, ssl_context=self._tls_context() if self.tls else None)
        self._loop.run_until_complete(site.start())
        self.port = site._server.sockets[0].getsockname()[1]
        if self.held:
            self._opened = asyncio.Event()
            self._door = self._loop.run_until_complete(asyncio.start_server(self._through_door, self.host, 0))
            self.door_port = self._door.sockets[0].getsockname()[1]
        self._ready.set()
        self._loop.run_forever()
        if self.held:
            self._door.close()
        self._loop.run_until_complete(self._runner.cleanup())
        self._loop.close()

    def stop(self):
        if self._loop is not None and self._loop.is_running():
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(10)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def main(argv=None):
    """Serve until interrupted: python tests/peers/llm_server.py [--port N]"""
    import argparse
    p = argparse.ArgumentParser(description="local OpenAI-compatible streaming test server")
    p.add_argument("--port", type=int, default=0)
    args = p.parse_args(argv)
    server = LLMServer(port=args.port).start()
    print(server.base_url, flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    finally:
        server.stop()


if __name__ == "__main__":
    main()
