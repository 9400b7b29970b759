"""An SMTP server on 127.0.0.1 that speaks TLS from the first byte (aiosmtpd),
with a certificate from a test certificate authority (trustme).

    server = SMTPServer(user="me@test.example", password="secret").start()
    server.ca_file        # the authority to trust (VANTOR_SMTP_CAFILE)
    server.port           # its port (VANTOR_SMTP_PORT)
    server.messages       # [(mail_from, rcpt_tos, email.message.Message)]
    server.stop()

`quit_fails = True` makes the server hang up on QUIT without answering.
"""
from __future__ import annotations

import email
import email.policy
import os
import socket
import ssl
import tempfile
import warnings

import trustme
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


def free_port(host="127.0.0.1"):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class _Handler:
    def __init__(self, server):
        self.server = server

    async def handle_DATA(self, smtp, session, envelope):
        msg = email.message_from_bytes(envelope.original_content or envelope.content, policy=email.policy.compat32)
        self.server.messages.append((envelope.mail_from, list(envelope.rcpt_tos), msg))
        return "250 OK"

    async def handle_QUIT(self, smtp, session, envelope):
        if self.server.quit_fails:
            smtp.transport.abort()
        return "221 Bye"


def _quiet_hang_ups(loop, context):
    """A client that drops its connection without QUIT is no fault of the server's."""
    if isinstance(context.get("exception"), ConnectionResetError):
        return
    loop.default_exception_handler(context)


class SMTPServer:
    def __init__(self, user="sender@test.example", password="secret", host="127.0.0.1", port=None, folder=None):
        self.user = user
        self.password = password
        self.host = host
        self.port = port or free_port(host)
        self.messages = []
        self.logins = []
        self.quit_fails = False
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
        return AuthResult(success=False, handled=False)

    def start(self):
        # The server speaks TLS from the first byte, so logging in is always protected;
        # aiosmtpd only counts STARTTLS as TLS and warns about the setting below.
        warnings.filterwarnings("ignore", message="Requiring AUTH while not requiring TLS")
        self._controller = Controller(
            _Handler(self), hostname=self.host, port=self.port, ssl_context=self._tls,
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
