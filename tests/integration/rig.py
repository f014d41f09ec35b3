"""One test rig: a fresh root with synthetic firmware, the emulated
controller (with its own btvirt) and the real dovrad binary, all ended by
close(). Everything is observed through the emulator's control socket and
the service's log."""

import glob
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(os.path.dirname(HERE))
EMU = os.path.join(SRC, "tools", "emuctl", "emuctl.py")
GEN = os.path.join(SRC, "tools", "emuctl", "gen_firmware.py")
PY = "/usr/bin/python3"
BDADDR_SRC = "00C3B2A15E002B1A"
READY_TIMEOUT_S = 15.0
# The supervisor sleeps 4 s before its first fork.
SERVICE_FORK_LINE = "main sleep 4 s"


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


class Rig:
    def __init__(self, dovrad, variant="a", shape="normal", rom_version=0, emu_args=(), prop=BDADDR_SRC,
                 dovrad_args=(), baud=500000):
        self.dovrad = dovrad
        self.root = tempfile.mkdtemp(prefix="hux-it.")
        self.emu = None
        self.svc = None
        self.ctl_sock = None
        self.ctl_buf = b""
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
        args += list(emu_args)
        self.emu = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        line = self._readline(self.emu.stdout, READY_TIMEOUT_S)
        if not line.startswith(b"READY"):
            raise RigError("emulator did not start: %r %s" % (line, self.emu_lines()))
        self.dovrad_args = list(dovrad_args)

    # ---- processes -----------------------------------------------------
    @staticmethod
    def _readline(pipe, timeout):
        import select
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

    def close(self):
        """Ends everything the rig started; raises RigError afterwards when
        the service wrote a sanitizer report."""
        if self.ctl_sock:
            self.ctl_sock.close()
            self.ctl_sock = None
        for p in (self.svc, self.emu):
            if p and p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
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
            while b"\n" not in self.ctl_buf:
                data = self.ctl_sock.recv(65536)
                if not data:
                    raise RigError("control socket closed")
                self.ctl_buf += data
            ln, self.ctl_buf = self.ctl_buf.split(b"\n", 1)
            ln = ln.decode()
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
