#!/usr/bin/python3
"""Small console on the service's command pseudo-terminal.

Typed lines go to the service ended by CR ("AT#..." commands); indication
lines are printed as they come. Without a terminal on stdin, the lines of
stdin are sent and then only indications are shown. Runs until interrupted
or, with --seconds, for that long.
"""

import argparse
import os
import select
import signal
import sys
import threading
import time

OPEN_WAIT_S = 30.0


def open_pty(path, deadline):
    while True:
        try:
            return os.open(path, os.O_RDWR | os.O_NOCTTY)
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def reader(fd, stop, seen):
    buf = b""
    while not stop.is_set():
        r, _, _ = select.select([fd], [], [], 0.2)
        if not r:
            continue
        try:
            data = os.read(fd, 4096)
        except OSError:
            time.sleep(0.2)
            continue
        if not data:
            time.sleep(0.05)
            continue
        buf += data
        while True:
            cut = min([i for i in (buf.find(b"\r"), buf.find(b"\n")) if i >= 0], default=-1)
            if cut < 0:
                break
            line, buf = buf[:cut], buf[cut + 1:]
            if line:
                text = line.decode("latin-1")
                seen.append(text)
                sys.stdout.write("<< %s\n" % text)
                sys.stdout.flush()


def send(fd, line):
    line = line.strip()
    if line:
        os.write(fd, line.encode("latin-1") + b"\r")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("pty", help="command pseudo-terminal (ROOT/dev/hux)")
    ap.add_argument("--seconds", type=float, default=0, help="stop after this long (0: until interrupted)")
    ap.add_argument("--wait-line", default="", help="without a terminal: send stdin's lines once this line came")
    ap.add_argument("--wait-seconds", type=float, default=30, help="... or after this long")
    args = ap.parse_args()

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    fd = open_pty(args.pty, time.monotonic() + OPEN_WAIT_S)
    seen = []
    t = threading.Thread(target=reader, args=(fd, stop, seen), daemon=True)
    t.start()
    end = time.monotonic() + args.seconds if args.seconds > 0 else None
    interactive = sys.stdin.isatty()
    if interactive:
        print("console on %s: type AT# lines, Ctrl-C ends" % args.pty)
    stdin_open = True
    if not interactive and args.wait_line:
        # The service takes commands once its start-up lines are out.
        until = time.monotonic() + args.wait_seconds
        while args.wait_line not in seen and time.monotonic() < until and not stop.is_set():
            time.sleep(0.1)
    try:
        while not stop.is_set() and (end is None or time.monotonic() < end):
            if not stdin_open:
                time.sleep(0.2)
                continue
            r, _, _ = select.select([sys.stdin], [], [], 0.2)
            if not r:
                continue
            line = sys.stdin.readline()
            if not line:
                stdin_open = False
                continue
            send(fd, line)
    except KeyboardInterrupt:
        pass
    stop.set()
    t.join(1.0)
    os.close(fd)
    return 0


if __name__ == "__main__":
    sys.exit(main())
