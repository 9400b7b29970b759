"""Loopback ports for the tests' peers."""
import socket


def free_port():
    """A port of 127.0.0.1 that nobody listens on: free for a peer to take, and refused to
    a client that connects to it."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


closed_port = free_port
