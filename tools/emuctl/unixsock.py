"""UNIX stream listening sockets of the emulator (control socket, phone ports)."""

import os
import socket


def listen(path, backlog):
    """A non-blocking listener at path (a stale socket there is replaced)."""
    if os.path.exists(path):
        os.unlink(path)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.listen(backlog)
    s.setblocking(False)
    return s
