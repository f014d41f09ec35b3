#!/usr/bin/python3
"""Starts btvirt (BR/EDR controllers on UNIX sockets) in a private mount
namespace whose /tmp is a private folder, so that several runs can each have
their own. Clients connect to FOLDER/bt-server-bredr; the process is ended by
its PID.

As a program: btvirt_ns.py FOLDER prints "READY <socket path> <pid>" and runs
until SIGTERM/SIGINT, then ends btvirt.
"""

import ctypes
import os
import signal
import subprocess
import sys
import time

BTVIRT = "/usr/bin/btvirt"
SOCKET_NAME = "bt-server-bredr"
START_TIMEOUT_S = 5.0
STOP_TIMEOUT_S = 2.0
PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # btvirt must not outlive whoever started it, even when that one is killed.
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    except (OSError, AttributeError):
        pass


def start(folder, log=None):
    """Returns (Popen, socket path) once the BR/EDR server socket exists."""
    folder = os.path.abspath(folder)
    os.makedirs(folder, exist_ok=True)
    sock = os.path.join(folder, SOCKET_NAME)
    if os.path.exists(sock):
        os.unlink(sock)
    inner = 'mount --bind "$0" /tmp && exec %s -s -B -l0' % BTVIRT
    unshare = ["unshare", "-m", "--propagation", "private"] if os.geteuid() == 0 \
        else ["unshare", "-rm", "--propagation", "private"]
    out = log if log is not None else subprocess.DEVNULL
    proc = subprocess.Popen(unshare + ["sh", "-c", inner, folder], stdin=subprocess.DEVNULL,
                            stdout=out, stderr=out, preexec_fn=_die_with_parent)
    deadline = time.monotonic() + START_TIMEOUT_S
    while not os.path.exists(sock):
        if proc.poll() is not None:
            raise RuntimeError("btvirt ended at start (status %d)" % proc.returncode)
        if time.monotonic() > deadline:
            stop(proc)
            raise RuntimeError("btvirt socket %s did not appear" % sock)
        time.sleep(0.01)
    return proc, sock


def stop(proc):
    """Ends btvirt by its PID: SIGTERM, then SIGKILL when it lingers."""
    if proc.poll() is not None:
        return
    os.kill(proc.pid, signal.SIGTERM)
    try:
        proc.wait(STOP_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: btvirt_ns.py FOLDER\n")
        return 2
    proc, sock = start(argv[1], log=sys.stderr)
    done = []
    signal.signal(signal.SIGTERM, lambda *a: done.append(1))
    signal.signal(signal.SIGINT, lambda *a: done.append(1))
    signal.signal(signal.SIGCHLD, lambda *a: None)     # wakes the pause when btvirt ends
    print("READY %s %d" % (sock, proc.pid), flush=True)
    while not done and proc.poll() is None:
        signal.pause()
    stop(proc)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
