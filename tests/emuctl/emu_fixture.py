"""Starts the emulated controller (with its own btvirt) under a temporary root
and talks to its control socket."""

import os
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "..", "tools", "emuctl")
sys.path.insert(0, TOOLS)

import gen_firmware  # noqa: E402
import h5host  # noqa: E402
import rtkfw  # noqa: E402

PY = "/usr/bin/python3"
START_TIMEOUT_S = 10


class Emu:
    def __init__(self, *options, shape="normal", rom=0, variant="both"):
        self.tmp = tempfile.TemporaryDirectory(prefix="emuctl-test.")
        self.root = self.tmp.name
        self.fw_dir = os.path.join(self.root, gen_firmware.FW_SUBDIR)
        gen_firmware.main(["--root", self.root, "--shape", shape, "--rom-version", str(rom),
                           "--variant", variant, "--quiet"])
        self.log = os.path.join(self.root, "emuctl.log")
        self.proc = subprocess.Popen(
            [PY, os.path.join(TOOLS, "emuctl.py"), "--hu-root", self.root, "--log", self.log,
             "--rom-version", str(rom)] + list(options),
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("READY"):
            self.close()
            raise RuntimeError("emuctl did not start: %r" % line)
        self.tty = os.path.join(self.root, "dev/ttyS0")
        self.ctl_path = os.path.join(self.root, "emuctl.sock")
        self.ctl = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.ctl.connect(self.ctl_path)
        self.ctl_buf = b""

    def request(self, line):
        """Sends one control line; returns (data lines, final line)."""
        self.ctl.sendall(line.encode() + b"\n")
        lines = []
        while True:
            while b"\n" not in self.ctl_buf:
                chunk = self.ctl.recv(65536)
                if not chunk:
                    raise RuntimeError("control socket closed")
                self.ctl_buf += chunk
            ln, self.ctl_buf = self.ctl_buf.split(b"\n", 1)
            ln = ln.decode()
            if ln == "OK" or ln.startswith("ERR"):
                return lines, ln
            lines.append(ln)

    def ok(self, line):
        lines, last = self.request(line)
        if last != "OK":
            raise AssertionError("%s -> %s" % (line, last))
        return lines

    def status(self):
        return dict(x.split("=", 1) for x in self.ok("STATUS"))

    def counters(self):
        return dict((k, int(v)) for k, v in (x.split("=", 1) for x in self.ok("COUNTERS")))

    def host(self, baud=115200):
        return h5host.Host(self.tty, baud)

    def firmware(self, variant):
        pname, cname = ("rtl8761b_fw", "rtl8761b_config") if variant == "b" else ("rtl8761a_fw", "rtl8761a_config")
        with open(os.path.join(self.fw_dir, pname), "rb") as f:
            img = f.read()
        with open(os.path.join(self.fw_dir, cname), "rb") as f:
            blk = f.read()
        return img, blk

    def log_text(self):
        with open(self.log) as f:
            return f.read()

    def close(self):
        try:
            self.ctl.close()
        except AttributeError:
            pass
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.tmp.cleanup()


def bring_up(emu, host, variant="a", baud=500000, src8=bytes(8), rom=0):
    """The host's bring-up sequence: version, ROM version, baud change, download."""
    evt = host.command(0x1001, resend_s=0.5)
    assert evt is not None and evt[5] == 0, evt
    lmp = evt[9]
    evt = host.command(0xFC6D, resend_s=0.5)
    assert evt is not None and evt[5] == 0, evt
    rom_version = evt[6]
    img, blk = emu.firmware("b" if lmp == 10 else "a")
    code = rtkfw.BAUD_CODES[baud]
    download = rtkfw.expected_download(img, blk, rom_version, code, src8)
    evt = host.command(0xFC17, code.to_bytes(4, "little"), resend_s=0.5)
    assert evt is not None and evt[5] == 0, evt
    time.sleep(0.05)
    host.set_baud(baud)
    for number, data in rtkfw.fragments(download):
        evt = host.command(0xFC20, bytes([number]) + data, resend_s=0.5)
        assert evt is not None and evt[5] == 0 and evt[6] == number, (number, evt)
    return lmp
