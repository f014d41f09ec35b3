"""Bumble phones for the rig: each runs phone_agent.py in its own process on
one emulator phone port; its output lines are collected by a reader thread
and waited on by pattern."""

import os
import queue
import re
import signal
import subprocess
import threading
import time
from dataclasses import dataclass

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(os.path.dirname(HERE))
AGENT = os.path.join(HERE, "phone_agent.py")
PY = "/usr/bin/python3"
READY_TIMEOUT_S = 20.0
WAIT_DEFAULT_S = 10.0


class PhoneError(Exception):
    pass


def bumble_path():
    """Bumble's source folder and its shim: BUMBLE_SRC, default <repo>/../shared/peers/bumble/src."""
    src = os.environ.get("BUMBLE_SRC") or os.path.join(os.path.dirname(SRC), "shared", "peers", "bumble", "src")
    src = os.path.abspath(src)
    shim = os.path.join(os.path.dirname(src), "shim")
    if not os.path.isfile(os.path.join(src, "bumble", "device.py")):
        raise PhoneError("Bumble not found at %s (set BUMBLE_SRC)" % src)
    return [src] + ([shim] if os.path.isdir(shim) else [])


@dataclass
class PhoneSpec:
    name: str = "Phone"
    cod: str = "5A020C"               # class of device, hex
    io: str = "display_yes_no"        # display_yes_no | display_only | keyboard_only | no_io
    ssp: bool = True
    pin: str = "0000"
    confirm: bool = True
    eir: bool = True                  # False: an empty extended inquiry response
    eir_uuids: str = ""               # 16-bit UUIDs (hex, comma-separated): the response carries
                                      # the complete name and this complete list


class Phone:
    def __init__(self, spec, port, keys, log):
        self.spec = spec
        self.keys = keys
        self.lines = []
        self.times = []                   # the monotonic time each line arrived
        self.pos = 0
        self.q = queue.Queue()
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(bumble_path()), PYTHONDONTWRITEBYTECODE="1")
        args = [PY, AGENT, "--port", port, "--name", spec.name, "--cod", spec.cod, "--io", spec.io,
                "--ssp", "1" if spec.ssp else "0", "--keys", keys, "--pin", spec.pin,
                "--confirm", "yes" if spec.confirm else "no", "--eir", "1" if spec.eir else "0", "--log", log]
        if spec.eir_uuids:
            args += ["--eir-uuids", spec.eir_uuids]
        self.err_path = log + ".err"
        with open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=err, env=env, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        ready = self.wait(r"^READY (\S+)", READY_TIMEOUT_S)
        self.addr = ready.group(1).split("/")[0]      # Bumble adds the address type

    def _read(self):
        for ln in self.proc.stdout:
            self.q.put((time.monotonic(), ln.rstrip("\n")))
        self.q.put(None)

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def wait(self, pattern, timeout=WAIT_DEFAULT_S, since=None):
        """The match of the first line from the current position (or line index `since`)
        on that matches; lines passed over stay readable through `lines`."""
        rx = re.compile(pattern)
        if since is not None:
            self.pos = since
        end = time.monotonic() + timeout
        while True:
            while self.pos < len(self.lines):
                ln = self.lines[self.pos]
                self.pos += 1
                m = rx.search(ln)
                if m:
                    return m
            left = end - time.monotonic()
            if left <= 0:
                raise PhoneError("%s: no line matching %r; lines: %s" % (self.spec.name, pattern, self.lines[-20:]))
            try:
                item = self.q.get(timeout=left)
            except queue.Empty:
                continue
            if item is None:
                raise PhoneError("%s ended; lines: %s\n%s" % (self.spec.name, self.lines[-20:], self.errors()))
            self.times.append(item[0])
            self.lines.append(item[1])

    def drain(self):
        """Reads in every line already received (without waiting), passed over by later waits
        (they stay readable through `lines`); the number of lines."""
        while True:
            try:
                item = self.q.get_nowait()
            except queue.Empty:
                self.pos = len(self.lines)
                return self.pos
            if item is None:
                self.q.put(None)
                self.pos = len(self.lines)
                return self.pos
            self.times.append(item[0])
            self.lines.append(item[1])

    def collect(self):
        """Moves every line printed so far into `lines`, without waiting."""
        while True:
            try:
                item = self.q.get_nowait()
            except queue.Empty:
                return
            if item is None:
                self.q.put(None)   # the end stays for wait() to report
                return
            self.times.append(item[0])
            self.lines.append(item[1])

    def errors(self):
        try:
            with open(self.err_path, "rb") as f:
                return f.read().decode("utf-8", "replace")[-3000:]
        except OSError:
            return ""

    def close(self):
        if self.proc.poll() is None:
            try:
                self.send("QUIT")
                self.proc.wait(3)
            except (OSError, subprocess.TimeoutExpired):
                os.kill(self.proc.pid, signal.SIGTERM)
                try:
                    self.proc.wait(3)
                except subprocess.TimeoutExpired:
                    os.kill(self.proc.pid, signal.SIGKILL)
                    self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout):
            try:
                f.close()
            except OSError:
                pass
