"""An SMTP server on 127.0.0.1 that speaks TLS from the first byte (aiosmtpd),
with a certificate from a test certificate authority (trustme).

    server = SMTPServer(user="me@test.example", password="secret").start()
    server.ca_file        # the authority to trust (VANTOR_SMTP_CAFILE)
    server.port           # its port (VANTOR_SMTP_PORT)
    server.messages       # [(mail_from, rcpt_tos, email.message.Message)]
    server.stop()

`quit_fails = True` makes the server hang up on QUIT without answering. `greet_after`
(seconds) makes it greet that long after it took a connection, as a busy server does;
`arrivals` notes when each step of a client came: [(time.monotonic(), "connect" | "login" |
"MAIL" | "DATA")], the login noted as it begins (before it is checked). `refusal` words
the answer to a failed login; "{user}" and "{password}" in it are what the client sent, as
a server that repeats them does ("535 5.7.8 Authentication failed for … with password …").
A recipient whose address starts with "nobody@" is refused (550 5.1.1 … User unknown …), and
so is a sender in `refused_senders` (553 5.7.1 … not owned by user …), as a server does;
`sender_replies` and `recipient_replies` (address -> reply) answer MAIL FROM and RCPT TO of
that address with the reply given ("451 4.7.1 Greylisted, try again later").

    UnhelpfulSMTP("silent").start()   # a server that does not serve: see its modes
"""
from __future__ import annotations

import asyncio
import email
import email.policy
import logging
import os
import socket
import ssl
import tempfile
import threading
import time
import warnings

import trustme
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def free_port(host="127.0.0.1"):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class _Handler:
    def __init__(self, server):
        self.server = server

    async def handle_MAIL(self, smtp, session, envelope, address, mail_options):
        if address in self.server.sender_replies:
            return self.server.sender_replies[address]
        if address in self.server.refused_senders:
            return f"553 5.7.1 <{address}>: Sender address rejected: not owned by user {getattr(session.auth_data, 'login', None)!r}"
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, smtp, session, envelope, address, rcpt_options):
        if address in self.server.recipient_replies:
            return self.server.recipient_replies[address]
        if address.startswith("nobody@"):
            return f"550 5.1.1 <{address}>: Recipient address rejected: User unknown in virtual mailbox table"
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return "250 OK"

    async def handle_DATA(self, smtp, session, envelope):
        msg = email.message_from_bytes(envelope.original_content or envelope.content, policy=email.policy.compat32)
        self.server.messages.append((envelope.mail_from, list(envelope.rcpt_tos), msg))
        return "250 OK"

    async def handle_QUIT(self, smtp, session, envelope):
        if self.server.quit_fails:
            smtp.transport.abort()
        return "221 Bye"


class _NotingSMTP(SMTP):
    """aiosmtpd's server, noting when each step of a client comes (SMTPServer.arrivals) and
    greeting `greet_after` seconds after it took the connection."""

    def __init__(self, peer, *args, **kw):
        super().__init__(*args, **kw)
        self._peer = peer

    async def _handle_client(self):
        self._peer.arrivals.append((time.monotonic(), "connect"))
        if self._peer.greet_after:
            await asyncio.sleep(self._peer.greet_after)
        await super()._handle_client()

    async def smtp_AUTH(self, arg):
        self._peer.arrivals.append((time.monotonic(), "login"))
        return await super().smtp_AUTH(arg)

    async def smtp_MAIL(self, arg):
        self._peer.arrivals.append((time.monotonic(), "MAIL"))
        return await super().smtp_MAIL(arg)

    async def smtp_DATA(self, arg):
        self._peer.arrivals.append((time.monotonic(), "DATA"))
        return await super().smtp_DATA(arg)


class _Controller(Controller):
    def __init__(self, peer, *args, **kw):
        super().__init__(*args, **kw)
        self._peer = peer

    def factory(self):
        return _NotingSMTP(self._peer, self.handler, **self.SMTP_kwargs)


def _quiet_hang_ups(loop, context):
    """A client that drops its connection without QUIT is no fault of the server's."""
    if isinstance(context.get("exception"), ConnectionResetError):
        return
    loop.default_exception_handler(context)


class SMTPServer:
    def __init__(self, user="sender@test.example", password="secret", host="127.0.0.1", port=None, folder=None,
                 refusal=None):
        self.user = user
        self.password = password
        self.refusal = refusal
        self.host = host
        self.port = port or free_port(host)
        self.messages = []
        self.logins = []
        self.quit_fails = False
        self.greet_after = 0.0  # seconds between taking a connection and the greeting
        self.arrivals = []  # (time.monotonic(), "connect" | "login" | "MAIL" | "DATA") as each came
        self.refused_senders = set()  # senders whose MAIL FROM is refused (553, naming the login)
        self.sender_replies = {}  # sender -> the reply to its MAIL FROM ("451 4.7.1 Greylisted …")
        self.recipient_replies = {}  # recipient -> the reply to its RCPT TO
        self._folder = folder or tempfile.mkdtemp(prefix="smtp-peer-")
        ca = trustme.CA()
        cert = ca.issue_cert(host)
        self.ca_file = os.path.join(self._folder, "ca.pem")
        ca.cert_pem.write_to_path(self.ca_file)
        self._tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        cert.configure_cert(self._tls)
        self._controller = None

    def _auth(self, server, session, envelope, mechanism, auth_data):
        if isinstance(auth_data, LoginPassword):
            user, pw = auth_data.login.decode(), auth_data.password.decode()
            self.logins.append(user)
            if user == self.user and pw == self.password:
                return AuthResult(success=True)
            if self.refusal:
                return AuthResult(success=False, handled=False,
                                  message=self.refusal.replace("{user}", user).replace("{password}", pw))
        return AuthResult(success=False, handled=False)

    def start(self):
        # The server speaks TLS from the first byte, so logging in is always protected;
        # aiosmtpd only counts STARTTLS as TLS and warns about the setting below.
        warnings.filterwarnings("ignore", message="Requiring AUTH while not requiring TLS")
        # (and logs that warning, as "auth_required == True but auth_require_tls == False",
        # beside a peer's run: only its errors are said)
        logging.getLogger("mail.log").setLevel(logging.ERROR)
        self._controller = _Controller(
            self, _Handler(self), hostname=self.host, port=self.port, ssl_context=self._tls,
            server_hostname=self.host, authenticator=self._auth, auth_required=True,
            auth_require_tls=False)
        self._controller.loop.set_exception_handler(_quiet_hang_ups)
        self._controller.start()
        return self

    def stop(self):
        if self._controller is not None:
            self._controller.stop()
            self._controller = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class UnhelpfulSMTP:
    """A mail server on 127.0.0.1 that does not serve, as real ones fail to:

    - "silent": takes the connection and never says a word (not even the TLS handshake);
    - "no greeting": makes the secure connection, then never greets;
    - "hang up": takes the connection and closes it at once;
    - "greet and close": greets over TLS, then closes the connection at the first command;
    - "busy": greets over TLS with "554 5.3.2 Too busy, try later" and closes;
    - "plain": a server without TLS (a port-25 server), greeting in plain text;
    - "no login": greets over TLS and answers EHLO without offering AUTH (a relay that
      takes no logins), then closes at the next command.

    `connections` counts the connections taken; `holding` the ones where the client waits
    for a word that never comes ("silent": once the client has sent its first bytes, the
    start of its TLS handshake; "no greeting": once the secure connection is made); `ended`
    the ones the client closed or cut (the server still holding its end open, or in the
    middle of the TLS handshake)."""

    def __init__(self, mode, host="127.0.0.1", folder=None):
        self.mode = mode
        self.host = host
        self.connections = 0
        self.holding = 0
        self.ended = 0
        self._lock = threading.Lock()
        self._stop = threading.Event()
        ca = trustme.CA()
        folder = folder or tempfile.mkdtemp(prefix="smtp-peer-")
        self.ca_file = os.path.join(folder, "unhelpful-ca.pem")
        ca.cert_pem.write_to_path(self.ca_file)
        self._tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ca.issue_cert(host).configure_cert(self._tls)
        self._listener = socket.socket()
        self._listener.bind((host, 0))
        self._listener.listen(16)
        self._listener.settimeout(0.2)
        self.port = self._listener.getsockname()[1]
        self._threads = []

    def start(self):
        t = threading.Thread(target=self._accept, daemon=True)
        t.start()
        self._threads.append(t)
        return self

    def _accept(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._listener.accept()
            except (socket.timeout, OSError):
                continue
            with self._lock:
                self.connections += 1
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            t.start()
            self._threads.append(t)

    def _wait_for_end(self, conn, client_first=False):
        """Hold the connection, answering nothing, until the client ends it; counted in
        `holding` at once, or (`client_first`) once the client has sent its first bytes."""
        conn.settimeout(0.2)
        waiting = False
        if not client_first:
            waiting = self._hold()
        while not self._stop.is_set():
            try:
                if not conn.recv(4096):
                    break
            except socket.timeout:
                continue
            except (OSError, ssl.SSLError):
                break
            if not waiting:
                waiting = self._hold()
        else:
            return
        with self._lock:
            self.ended += 1

    def _hold(self):
        with self._lock:
            self.holding += 1
        return True

    def _serve(self, conn):
        try:
            if self.mode == "hang up":
                return
            if self.mode == "silent":
                self._wait_for_end(conn, client_first=True)
                return
            if self.mode == "plain":
                conn.sendall(b"220 plain.test.example ESMTP\r\n")
                self._wait_for_end(conn)
                return
            conn.settimeout(10)
            try:
                conn = self._tls.wrap_socket(conn, server_side=True)
            except socket.timeout:
                return
            except OSError:  # (ssl.SSLError too) the client closed or cut it in the handshake
                with self._lock:
                    self.ended += 1
                return
            if self.mode == "no greeting":
                self._wait_for_end(conn)
                return
            if self.mode == "busy":
                conn.sendall(b"554 5.3.2 Too busy, try later\r\n")
                return
            conn.sendall(b"220 mail.test.example ESMTP\r\n")
            if self.mode == "no login" and conn.recv(4096).upper().startswith(b"EHLO"):
                conn.sendall(b"250-mail.test.example\r\n250 8BITMIME\r\n")
            conn.recv(4096)  # a command left unanswered: the connection closes
        except OSError:
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def stop(self):
        self._stop.set()
        for t in self._threads:
            t.join(5)
        self._listener.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
