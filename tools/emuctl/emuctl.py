#!/usr/bin/python3
"""Emulated controller on a pseudo-terminal: the controller side of the
three-wire link, the vendor personality of the chip, and a BR/EDR controller
emulated by btvirt behind it. Command line and control protocol: README.md."""

import argparse
import os
import pty
import select
import shutil
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import air as airmod  # noqa: E402
import btvirt_ns  # noqa: E402
import chip as chipmod  # noqa: E402
import control  # noqa: E402
import counters as cnt  # noqa: E402
import faults as flt  # noqa: E402
import h4  # noqa: E402
import h5link  # noqa: E402
import line as linemod  # noqa: E402
import phones as phonemod  # noqa: E402
import props  # noqa: E402
import timers as tmr  # noqa: E402

FW_SUBDIR = "system/etc/hux/firmware"
BUILD_PROP = "system/build.prop"
LOOP_IDLE_S = 0.5
POWER_NODE = "sys/class/sensor_i2c/bt"
POWER_POLL_S = 0.02
BTVIRT_READ = 65536


def parse_rate(text):
    if text in ("off", "none", "0"):
        return None
    if text == "auto":
        return "auto"
    v = int(text)
    if v <= 0:
        raise ValueError("line rate must be positive")
    return v


class Emulator:
    def __init__(self, args):
        self.args = args
        self.running = True
        self.timers = tmr.Timers()
        self.counters = cnt.Counters()
        self.record = cnt.Record(self.counters)
        self.faults = flt.Faults(self.counters)
        self.logf = open(args.log, "a", buffering=1) if args.log else sys.stderr
        self.t0 = time.monotonic()
        self.master, self.slave = pty.openpty()
        os.set_blocking(self.master, False)
        linemod.set_raw(self.slave, args.init_baud)
        self.slave_name = os.ttyname(self.slave)
        self.line = linemod.Line(self.master, self.timers, self.counters, self.log,
                                 chip_baud=args.init_baud, baud_check=not args.no_baud_check,
                                 pace=args.line_rate, bits_per_byte=args.bits_per_byte)
        self.chip = chipmod.Chip(args, self.timers, self.counters, self.record, self.faults, self.log)
        self.chip.line = self.line
        self.link = h5link.Link(self.timers, self.line.write, self.chip.from_host, self.counters,
                                self.faults, self.log, crc=not args.no_crc, window=args.window,
                                retransmit_s=args.retransmit_ms / 1000.0, marker=self.line.marker)
        self.link.on_reset = self.chip.on_link_reset
        self.link.on_raw_reset = self.chip.on_raw_reset
        self.chip.link = self.link
        self.btvirt_proc = None
        self.btvirt_dir = None
        self.btvirt_sock = None
        self.h4 = h4.H4Reader()
        self.btvirt_path = None
        self.air = airmod.Air(self.counters, self.log,
                              airmod.BTVIRT_BUFFERS if args.buffers == "btvirt" else airmod.CHIP_BUFFERS)
        self.phones = []
        self._start_btvirt()
        self._start_phones()
        self.ctl = control.Control(args.ctl, self) if args.ctl else None
        self.power_value = self._read_power()
        if args.power_node:
            self.timers.start(POWER_POLL_S, self._poll_power)
        self._make_link()

    # ---- logging ---------------------------------------------------------
    def log(self, text):
        self.logf.write("emuctl %9.3f %s\n" % (time.monotonic() - self.t0, text))

    # ---- the enable line ----------------------------------------------------
    def _read_power(self):
        if not self.args.power_node:
            return None
        try:
            with open(self.args.power_node, "rb") as f:
                return f.read(1)
        except OSError:
            return None

    def _poll_power(self):
        v = self._read_power()
        if v == b"1" and self.power_value != b"1":
            self.chip.power_edge()
        elif v == b"0" and self.power_value != b"0":
            self.counters.inc("power_off_edges")
        self.power_value = v
        self.timers.start(POWER_POLL_S, self._poll_power)

    # ---- set-up and tear-down ----------------------------------------------
    def _start_btvirt(self):
        mode = self.args.btvirt
        if mode == "none":
            return
        path = mode
        if mode == "auto":
            self.btvirt_dir = self.args.btvirt_dir or tempfile.mkdtemp(prefix="emuctl-btvirt.")
            self.btvirt_proc, path = btvirt_ns.start(self.btvirt_dir, log=self.logf)
            self.log("btvirt pid %d, socket %s" % (self.btvirt_proc.pid, path))
        s = phonemod.connect_btvirt(path)
        hu = airmod.Endpoint("hu", self._btvirt_write, self.chip.hu_to_host)
        self.btvirt_sock = s
        hu.addr = phonemod.query_bdaddr(s)
        self.btvirt_path = path
        self.chip.btvirt = self._btvirt_write
        self.chip.air = self.air
        self.chip.hu = hu
        self.air.add(hu)
        self.log("controller %s" % airmod.bdaddr_text(hu.addr))

    def _start_phones(self):
        if not self.args.phones:
            return
        if not self.btvirt_path:
            raise SystemExit("emuctl: phone ports need btvirt")
        folder = self.args.phone_dir
        os.makedirs(folder, exist_ok=True)
        for i in range(self.args.phones):
            self.phones.append(phonemod.PhonePort(i, os.path.join(folder, "phone%d.sock" % i),
                                                  self.btvirt_path, self.air, self.counters, self.log))

    def _btvirt_write(self, pkt):
        # One packet, one write: btvirt loses split or merged packets.
        n = self.btvirt_sock.send(pkt)
        if n != len(pkt):
            self.counters.inc("btvirt_short_write")
            self.log("error: btvirt took %d of %d bytes" % (n, len(pkt)))
        self.counters.inc("h4_to_btvirt")

    def _make_link(self):
        path = self.args.link
        if not path:
            return
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        if os.path.islink(path):
            os.unlink(path)
        elif os.path.exists(path):
            raise SystemExit("emuctl: %s exists and is not a symbolic link" % path)
        os.symlink(self.slave_name, path)

    def close(self):
        if self.args.link and os.path.islink(self.args.link) \
                and os.readlink(self.args.link) == self.slave_name:
            os.unlink(self.args.link)
        if self.ctl:
            self.ctl.close()
        for p in self.phones:
            p.close()
        if self.btvirt_sock:
            self.btvirt_sock.close()
        if self.btvirt_proc:
            btvirt_ns.stop(self.btvirt_proc)
            self.log("btvirt ended")
        if self.btvirt_dir and not self.args.btvirt_dir:
            shutil.rmtree(self.btvirt_dir, ignore_errors=True)
        os.close(self.master)
        os.close(self.slave)

    def stop(self):
        self.running = False

    # ---- control interface ------------------------------------------------
    def status_lines(self):
        return [
            "link=%s" % self.link.state,
            "host_baud=%d" % linemod.host_speed(self.master),
            "window=%d" % self.link.window,
            "crc=%d" % int(self.link.use_crc),
            "tx_unacked=%d" % len(self.link.unacked),
            "tx_pending=%d" % len(self.link.pending),
            "record_total=%d" % self.record.total(),
            "pty=%s" % self.slave_name,
            "line_rate=%s" % (self.line.rate() or "off"),
            "baud_model=%d" % int(self.line.baud_check),
        ] + self.chip.status_lines()

    def value_of(self, key):
        for ln in self.status_lines():
            k, v = ln.split("=", 1)
            if k == key:
                return v
        if key in self.counters.values or key.isidentifier():
            return str(self.counters.get(key))
        return None

    def set_option(self, key, value):
        a = self.args
        if key == "lmp_version":
            a.lmp_version = int(value, 0)
        elif key == "rom_version":
            a.rom_version = int(value, 0)
        elif key == "hci_revision":
            a.hci_revision = int(value, 0)
        elif key == "expect_baud":
            a.expect_baud = None if value == "none" else int(value, 0)
        elif key == "line_rate":
            self.line.pace = parse_rate(value)
        elif key == "baud_model":
            self.line.baud_check = value in ("1", "on", "yes")
        elif key == "acl_sink":
            a.acl_sink = value in ("1", "on", "yes")
        elif key == "bdaddr_src":
            props.parse_hex8(value)
            a.bdaddr_src = value
        else:
            raise control.ControlError("unknown option %s" % key)

    # ---- loop --------------------------------------------------------------
    def run(self):
        print("READY pty=%s link=%s ctl=%s" % (self.slave_name, self.args.link or "-",
                                                self.args.ctl or "-"), flush=True)
        while self.running:
            rd = []
            if self.line.wants_read():
                rd.append(self.master)
            if self.btvirt_sock:
                rd.append(self.btvirt_sock)
            if self.ctl:
                rd += self.ctl.read_socks()
            for p in self.phones:
                rd += p.socks()
            wr = [self.master] if self.line.wants_write() else []
            timeout = self._timeout()
            try:
                r, w, _ = select.select(rd, wr, [], timeout)
            except InterruptedError:
                continue
            for s in r:
                if s == self.master:
                    self.line.read()
                elif s is self.btvirt_sock:
                    self._btvirt_readable()
                elif self.ctl and s in self.ctl.read_socks():
                    self.ctl.readable(s)
                else:
                    for p in self.phones:
                        if s in p.socks():
                            p.readable(s)
                            break
            self.timers.run_due()
            data = self.line.take()
            if data:
                self.link.feed(data)
            self.line.flush()
            if self.ctl:
                self.ctl.check_waiters()

    def _timeout(self):
        now = self.timers.now()
        cands = [self.timers.next_due(), self.line.rx_next_due(), self.line.tx_next_due()]
        if self.ctl:
            cands.append(self.ctl.next_deadline())
        due = [d for d in cands if d is not None]
        if not due:
            return LOOP_IDLE_S
        return max(0.0, min(min(due) - now, LOOP_IDLE_S))

    def _btvirt_readable(self):
        data = self.btvirt_sock.recv(BTVIRT_READ)
        if not data:
            self.log("error: btvirt closed its socket")
            self.btvirt_sock.close()
            self.btvirt_sock = None
            self.chip.btvirt = None
            return
        try:
            for ind, pkt in self.h4.feed(data):
                self.chip.from_btvirt(ind, pkt)
        except h4.H4Error as e:
            self.log("error: %s" % e)
            self.h4 = h4.H4Reader()


def build_args(argv):
    ap = argparse.ArgumentParser(description="Emulated controller on a pseudo-terminal")
    ap.add_argument("--hu-root", help="root folder: sets the defaults of --link, --firmware-dir, "
                                      "--bdaddr-src (from its build.prop) and --ctl")
    ap.add_argument("--link", help="symbolic link made to the pty slave (ROOT/dev/ttyS0)")
    ap.add_argument("--ctl", help="control socket path (ROOT/emuctl.sock)")
    ap.add_argument("--log", help="log file (default: stderr)")
    ap.add_argument("--variant", choices=["a", "b"], help="a: LMP version 6, b: LMP version 10")
    ap.add_argument("--lmp-version", type=lambda v: int(v, 0), default=None)
    ap.add_argument("--hci-revision", type=lambda v: int(v, 0), default=0x000B)
    ap.add_argument("--rom-version", type=lambda v: int(v, 0), default=0)
    ap.add_argument("--init-baud", type=int, default=chipmod.INITIAL_BAUD)
    ap.add_argument("--expect-baud", type=int, default=None,
                    help="operating rate the host must choose (checked at the baud change)")
    ap.add_argument("--firmware-dir", help="folder with the patch images and configuration blocks")
    ap.add_argument("--bdaddr-src", help="the platform's 8-byte device address value, 16 hex digits")
    ap.add_argument("--build-prop", help="property file holding the value when --bdaddr-src is not given "
                                         "(ROOT/system/build.prop; read at each download check)")
    ap.add_argument("--btvirt", default="auto",
                    help="auto (own btvirt in a private namespace), none, or a socket path")
    ap.add_argument("--btvirt-dir", help="private /tmp folder for the own btvirt")
    ap.add_argument("--phones", type=int, default=0, help="number of phone ports (H4 UNIX sockets)")
    ap.add_argument("--phone-dir", help="folder of the phone ports phoneN.sock (ROOT)")
    ap.add_argument("--buffers", choices=["chip", "btvirt"], default="chip",
                    help="Read Buffer Size: the chip's ACL 1021 x 8 or btvirt's 192 x 1")
    ap.add_argument("--acl-sink", action="store_true",
                    help="take ACL data here (answered with Number Of Completed Packets)")
    ap.add_argument("--line-rate", type=parse_rate, default=None,
                    help="off, auto (the controller's current rate) or a rate in bit/s")
    ap.add_argument("--bits-per-byte", type=int, default=11, help="start + 8 data + parity + stop")
    ap.add_argument("--no-baud-check", action="store_true",
                    help="do not drop bytes when the host's and the controller's rates differ")
    ap.add_argument("--no-crc", action="store_true", help="send frames without CRC")
    ap.add_argument("--power-node", help="enable-line file to watch (ROOT/sys/class/sensor_i2c/bt)")
    ap.add_argument("--no-power-node", action="store_true", help="do not watch the enable line")
    ap.add_argument("--window", type=int, default=h5link.WINDOW_MAX)
    ap.add_argument("--retransmit-ms", type=int, default=int(h5link.RETRANSMIT_S * 1000))
    args = ap.parse_args(argv)
    if args.bdaddr_src is not None:
        try:
            props.parse_hex8(args.bdaddr_src)
        except ValueError as e:
            ap.error(str(e))
    root = args.hu_root
    if root:
        args.link = args.link or os.path.join(root, "dev/ttyS0")
        args.firmware_dir = args.firmware_dir or os.path.join(root, FW_SUBDIR)
        args.ctl = args.ctl or os.path.join(root, "emuctl.sock")
        args.power_node = args.power_node or os.path.join(root, POWER_NODE)
        args.build_prop = args.build_prop or os.path.join(root, BUILD_PROP)
    if args.phones and not args.phone_dir:
        args.phone_dir = root or os.path.dirname(os.path.abspath(args.ctl or "."))
    if args.no_power_node:
        args.power_node = None
    if args.lmp_version is None:
        args.lmp_version = chipmod.LMP_VERSION_B if args.variant == "b" else 6
    return args


class Stopped(Exception):
    pass


def _on_signal(signum, frame):
    raise Stopped()


def main(argv=None):
    args = build_args(argv)
    signal.signal(signal.SIGTERM, _on_signal)
    signal.signal(signal.SIGINT, _on_signal)
    emu = None
    try:
        emu = Emulator(args)
        emu.run()
    except Stopped:
        pass
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        if emu:
            emu.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
