#!/usr/bin/python3
"""Sends control lines to a running emuctl: ctl.py SOCKET 'COMMAND ...' [...].
Prints each reply's data lines; exits 1 at the first ERR."""

import socket
import sys


def request(sock, line):
    sock.sendall(line.encode() + b"\n")
    buf = b""
    out = []
    while True:
        while b"\n" not in buf:
            chunk = sock.recv(65536)
            if not chunk:
                return out, "ERR connection closed"
            buf += chunk
        ln, buf = buf.split(b"\n", 1)
        ln = ln.decode()
        if ln == "OK" or ln.startswith("ERR"):
            return out, ln
        out.append(ln)


def main(argv):
    if len(argv) < 3:
        sys.stderr.write("usage: ctl.py SOCKET COMMAND [COMMAND ...]\n")
        return 2
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(argv[1])
    for line in argv[2:]:
        out, last = request(s, line)
        for ln in out:
            print(ln)
        if last != "OK":
            sys.stderr.write("%s: %s\n" % (line, last))
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
