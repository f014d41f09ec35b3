"""One test rig: a fresh root with synthetic firmware, the emulated
controller (with its own btvirt and, on request, phone ports), dovrad or its
test build, and Bumble phones on the phone ports, all ended by close() (by
PID, also after a failure). Everything is observed through the emulator's
control socket, the service's log, the test build's record of primitives and
the btsnoop trace (debug mode)."""

import glob
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(os.path.dirname(HERE))
EMU = os.path.join(SRC, "tools", "emuctl", "emuctl.py")
GEN = os.path.join(SRC, "tools", "emuctl", "gen_firmware.py")
PY = "/usr/bin/python3"
BDADDR_SRC = "00C3B2A15E002B1A"
READY_TIMEOUT_S = 15.0
# The supervisor sleeps 4 s before its first fork.
SERVICE_FORK_LINE = "main sleep 4 s"
# The service's debug folder: its presence at start turns the debug mode (and the trace) on.
DEBUG_DIR = "data/media/0/dovradebug"
TRACE_NAME = "btsnoop_hci.log"
# The test build's stand-in connection manager: its request socket and its record.
STANDIN_DIR = "dmtest"
STANDIN_SOCK = "cm.sock"
STANDIN_RECORD = "record.txt"
PHONE_KEYS_DIR = "phones"


# The sanitizers' reports of the supervisor and of every service it forks go
# to files "<prefix>.<pid>" under the test's root (the other options given
# stay; a build without the sanitizer ignores them). A service that halts on
# a report is simply forked again, so the files are what make a race or a
# memory fault seen: sanitizer_reports() must find none.
SANITIZER_REPORT_PREFIX = "sanitizer-report"
SANITIZER_OPTION_VARS = ("TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS")


class RigError(Exception):
    pass


def service_env(root):
    """The environment of a dovrad started under the given root."""
    env = dict(os.environ, HU_ROOT=root)
    for var in SANITIZER_OPTION_VARS:
        opts = [o for o in env.get(var, "").split(":") if o and not o.startswith("log_path=")]
        opts.append("log_path=%s" % os.path.join(root, SANITIZER_REPORT_PREFIX))
        env[var] = ":".join(opts)
    return env


def sanitizer_reports(root):
    """Text of every sanitizer report written under the root ("" when none)."""
    texts = []
    for path in sorted(glob.glob(os.path.join(root, SANITIZER_REPORT_PREFIX + ".*"))):
        with open(path, "rb") as f:
            texts.append("%s:\n%s" % (os.path.basename(path), f.read().decode("latin-1")))
    return "\n".join(texts)


def read_line(sock, buf, what):
    """(the next line from a stream socket, what is left of the buffer)."""
    while b"\n" not in buf:
        data = sock.recv(65536)
        if not data:
            raise RigError("%s closed" % what)
        buf += data
    ln, buf = buf.split(b"\n", 1)
    return ln.decode(), buf


class Rig:
    def __init__(self, dovrad, variant="a", shape="normal", rom_version=0, emu_args=(), prop=BDADDR_SRC,
                 dovrad_args=(), baud=500000, phones=(), debug=False):
        self.dovrad = dovrad
        self.root = tempfile.mkdtemp(prefix="hux-it.")
        self.emu = None
        self.svc = None
        self.ctl_sock = None
        self.ctl_buf = b""
        self.phone_specs = list(phones)
        self.phones = []
        self.cm_sock = None
        self.cm_buf = b""
        self.record_pos = 0
        try:
            self._start(variant, shape, rom_version, emu_args, prop, dovrad_args, baud, debug)
        except BaseException:
            self.close()
            raise

    def _start(self, variant, shape, rom_version, emu_args, prop, dovrad_args, baud, debug):
        if debug:
            os.makedirs(os.path.join(self.root, DEBUG_DIR))
        os.makedirs(os.path.join(self.root, "system"))
        if prop is not None:
            with open(os.path.join(self.root, "system", "build.prop"), "w") as f:
                f.write("persist.hux.bdaddr_src=%s\n" % prop)
        subprocess.run([PY, GEN, "--root", self.root, "--shape", shape, "--rom-version", str(rom_version)],
                       check=True, stdout=subprocess.DEVNULL)
        self.emu_log = os.path.join(self.root, "emuctl.log")
        self.log_path = os.path.join(self.root, "dovrad.log")
        args = [PY, EMU, "--hu-root", self.root, "--log", self.emu_log, "--expect-baud", str(baud)]
        if prop is not None:
            args += ["--bdaddr-src", prop]
        if variant == "b":
            args += ["--variant", "b"]
        if self.phone_specs:
            args += ["--phones", str(len(self.phone_specs))]
        args += list(emu_args)
        self.emu = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        line = self._readline(self.emu.stdout, READY_TIMEOUT_S)
        if not line.startswith(b"READY"):
            # The emulator's own words (a traceback) follow on its output.
            try:
                rest = self.emu.communicate(timeout=5)[0]
            except subprocess.TimeoutExpired:
                rest = b""
            raise RigError("emulator did not start: %r%s %s" % (line, rest.decode("latin-1")[-4000:], self.emu_lines()))
        self.dovrad_args = list(dovrad_args)

    # ---- processes -----------------------------------------------------
    @staticmethod
    def _readline(pipe, timeout):
        end = time.monotonic() + timeout
        buf = b""
        fd = pipe.fileno()
        while time.monotonic() < end:
            r, _, _ = select.select([fd], [], [], 0.1)
            if r:
                ch = os.read(fd, 1)
                if not ch:
                    break
                buf += ch
                if ch == b"\n":
                    break
        return buf

    def start_service(self):
        env = service_env(self.root)
        self.logf = open(self.log_path, "wb")
        self.svc = subprocess.Popen([self.dovrad] + self.dovrad_args, env=env, stdout=self.logf,
                                    stderr=subprocess.STDOUT)
        return self.svc

    def service_pid(self):
        """PID of the service child of the supervisor, or None."""
        try:
            with open("/proc/%d/task/%d/children" % (self.svc.pid, self.svc.pid)) as f:
                kids = f.read().split()
        except OSError:
            return None
        return int(kids[0]) if kids else None

    def start_phones(self):
        """Powers on the Bumble phones, one per phone port, each with its key store in the root."""
        from phones import Phone
        os.makedirs(os.path.join(self.root, PHONE_KEYS_DIR), exist_ok=True)
        for i, spec in enumerate(self.phone_specs[len(self.phones):], len(self.phones)):
            self.phones.append(Phone(spec, os.path.join(self.root, "phone%d.sock" % i),
                                     self.phone_keys(i), os.path.join(self.root, PHONE_KEYS_DIR, "phone%d.log" % i)))
        return self.phones

    def phone_keys(self, i):
        """Phone i's key store (Bumble reads it at each use)."""
        return os.path.join(self.root, PHONE_KEYS_DIR, "phone%d.keys.json" % i)

    def empty_phone_keys(self, i):
        """Phone i forgets every bond, at once (its key store is removed)."""
        try:
            os.unlink(self.phone_keys(i))
        except FileNotFoundError:
            pass

    def restart_phone(self, i):
        """Ends phone i and powers it on again on its port (a new controller address may result)."""
        from phones import Phone
        old = self.phones[i]
        old.close()
        self.phones[i] = Phone(old.spec, os.path.join(self.root, "phone%d.sock" % i), old.keys,
                               os.path.join(self.root, PHONE_KEYS_DIR, "phone%d.log" % i))
        return self.phones[i]

    def close(self):
        """Ends everything the rig started; raises RigError afterwards when
        the service wrote a sanitizer report."""
        for ph in self.phones:
            ph.close()
        self.phones = []
        for s in (self.ctl_sock, self.cm_sock):
            if s:
                s.close()
        self.ctl_sock = self.cm_sock = None
        for p in (self.svc, self.emu):
            if p and p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if self.emu:
            self.emu.stdout.close()
        if self.svc:
            self.logf.close()
        reports = sanitizer_reports(self.root)
        if os.environ.get("HU_KEEP_ROOT"):
            print("root kept: %s" % self.root)
        else:
            shutil.rmtree(self.root, ignore_errors=True)
        if reports:
            raise RigError("the service wrote sanitizer reports:\n%s" % reports)

    # ---- the emulator's control socket ---------------------------------
    def ctl(self, command, timeout=30.0):
        if not self.ctl_sock:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(os.path.join(self.root, "emuctl.sock"))
            self.ctl_sock = s
        self.ctl_sock.settimeout(timeout)
        self.ctl_sock.sendall(command.encode() + b"\n")
        lines = []
        while True:
            ln, self.ctl_buf = read_line(self.ctl_sock, self.ctl_buf, "control socket")
            if ln == "OK":
                return lines
            if ln.startswith("ERR"):
                raise RigError("%s: %s" % (command, ln))
            lines.append(ln)

    def status(self):
        return dict(ln.split("=", 1) for ln in self.ctl("STATUS") if "=" in ln)

    def counters(self):
        return {k: int(v) for k, v in (ln.split("=", 1) for ln in self.ctl("COUNTERS") if "=" in ln)}

    def wait_emu(self, key, value, timeout_ms):
        """Monotonic time at which the emulator's key reached the value."""
        self.ctl("WAIT %s %s %d" % (key, value, timeout_ms), timeout=timeout_ms / 1000.0 + 5)
        return time.monotonic()

    # ---- the service's log ---------------------------------------------
    def log_text(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("latin-1")
        except OSError:
            return ""

    def emu_lines(self):
        try:
            with open(self.emu_log, "rb") as f:
                return f.read().decode("latin-1")[-4000:]
        except OSError:
            return ""

    def count(self, pattern):
        return len(re.findall(pattern, self.log_text()))

    def wait_log(self, pattern, timeout, count=1):
        """Monotonic time at which the log holds `count` matches of the pattern."""
        end = time.monotonic() + timeout
        rx = re.compile(pattern)
        while time.monotonic() < end:
            if len(rx.findall(self.log_text())) >= count:
                return time.monotonic()
            time.sleep(0.02)
        raise RigError("log never showed %d x %r; tail:\n%s\nemulator:\n%s"
                       % (count, pattern, self.log_text()[-3000:], self.emu_lines()))

    def diag(self):
        return "service log tail:\n%s\nemulator log tail:\n%s" % (self.log_text()[-3000:], self.emu_lines())

    # ---- the test build's stand-in connection manager --------------------
    def standin_path(self, name):
        return os.path.join(self.root, STANDIN_DIR, name)

    def request(self, line, timeout=10.0):
        """Sends one request line (a request-library builder's name and its fields) to the
        stand-in; returns its answer line ("OK" or "ERR ..."), raising on ERR."""
        if not self.cm_sock:
            path = self.standin_path(STANDIN_SOCK)
            end = time.monotonic() + timeout
            while not os.path.exists(path):
                if time.monotonic() > end or (self.svc and self.svc.poll() is not None):
                    raise RigError("stand-in socket %s never appeared\n%s" % (path, self.diag()))
                time.sleep(0.02)
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(path)
            self.cm_sock = s
        self.cm_sock.settimeout(timeout)
        self.cm_sock.sendall(line.encode() + b"\n")
        ln, self.cm_buf = read_line(self.cm_sock, self.cm_buf, "stand-in socket")
        if ln != "OK":
            raise RigError("%s: %s" % (line, ln))
        return ln

    def record_lines(self):
        """Every primitive line the stand-in recorded so far."""
        try:
            with open(self.standin_path(STANDIN_RECORD), "rb") as f:
                text = f.read().decode("latin-1")
        except OSError:
            return []
        lines = text.splitlines()
        # A last line without its end is still being written.
        return lines if text.endswith("\n") else lines[:-1]

    def wait_record(self, pattern, timeout=10.0, since=None):
        """The first recorded line at or after `since` (default: after the previous match)
        that matches; returns (re match, line index)."""
        rx = re.compile(pattern)
        start = self.record_pos if since is None else since
        end = time.monotonic() + timeout
        while True:
            lines = self.record_lines()
            for i in range(start, len(lines)):
                m = rx.search(lines[i])
                if m:
                    self.record_pos = i + 1
                    return m
            if time.monotonic() > end:
                raise RigError("record never showed %r; last lines:\n%s\n%s"
                               % (pattern, "\n".join(lines[-30:]), self.diag()))
            time.sleep(0.02)

    # ---- the command pseudo-terminal ---------------------------------------
    def at(self, line, answer="OK", timeout=10.0):
        """Writes one "AT#" line to the service's command terminal (HU_ROOT/dev/hux) and
        waits for the given answer line; returns everything read until then."""
        path = os.path.join(self.root, "dev", "hux")
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        try:
            os.write(fd, line.encode() + b"\r\n")
            want = ("\r\n%s\r\n" % answer).encode()
            got = b""
            end = time.monotonic() + timeout
            while want not in got:
                left = end - time.monotonic()
                if left <= 0 or not select.select([fd], [], [], left)[0]:
                    raise RigError("%s: no %r on the command terminal (read %r)" % (line, answer, got))
                got += os.read(fd, 4096)
            return got.decode("latin-1")
        finally:
            os.close(fd)

    # ---- the btsnoop trace (debug mode) ------------------------------------
    def trace_path(self):
        return os.path.join(self.root, DEBUG_DIR, TRACE_NAME)

    def tshark_fields(self, fields, display_filter=None, options=()):
        """`tshark -T fields` over the trace: one list of field values per frame (options:
        further tshark arguments, such as decode-as rules and preferences)."""
        args = ["tshark", "-r", self.trace_path(), "-T", "fields", "-E", "separator=\t"] + list(options)
        for f in fields:
            args += ["-e", f]
        if display_filter:
            args += ["-Y", display_filter]
        out = run_analyser(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, check=True)
        return [ln.split("\t") for ln in out.stdout.decode().splitlines()]

    def btmon_text(self):
        """btmon's reading of the whole trace."""
        out = run_analyser(["btmon", "-r", self.trace_path()], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=60)
        return out.stdout.decode("utf-8", "replace")


def run_analyser(args, **kw):
    """subprocess.run of tshark or btmon; a missing one fails the scenario by name."""
    try:
        return subprocess.run(args, **kw)
    except FileNotFoundError:
        raise RigError("missing analyser: %s (make deps installs it)" % args[0]) from None


class SharedRigTest(unittest.TestCase):
    """Scenarios that share one rig: it is made before the class's first test
    and closed after its last (also when the set-up fails half-way). A class
    sets `rig_args` (Rig's keywords), may set `service_env` (variables the
    service is started with, such as the test build's switches; put back
    afterwards) and may extend `prepare(rig)`, which by default powers on the
    phones (`cls.phones`). What `prepare` opens and hands to `keep` (anything
    with `close()`) is closed at the class's end, the last kept first."""

    rig_args = {}
    binary_env = "DOVRAD"
    service_env = {}

    @classmethod
    def setUpClass(cls):
        binary = os.environ.get(cls.binary_env, "")
        if not os.access(binary, os.X_OK):
            raise AssertionError("%s must name the service binary (now %r)" % (cls.binary_env, binary))
        cls._kept = []
        cls._saved_env = {k: os.environ.get(k) for k in cls.service_env}
        os.environ.update(cls.service_env)
        try:
            cls.rig = Rig(binary, **cls.rig_args)
        except BaseException:
            cls._end_kept()
            raise
        try:
            cls.prepare(cls.rig)
        except BaseException:
            cls._end_kept()
            cls.rig.close()
            raise

    @classmethod
    def prepare(cls, rig):
        cls.phones = rig.start_phones()

    @classmethod
    def keep(cls, thing):
        cls._kept.append(thing)
        return thing

    @classmethod
    def _end_kept(cls):
        while cls._kept:
            cls._kept.pop().close()
        for k, v in cls._saved_env.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v

    @classmethod
    def tearDownClass(cls):
        cls._end_kept()
        cls.rig.close()
