"""A small host side of the three-wire link for driving the emulated controller
in tests: handshake, reliable commands with acknowledgements, event reception."""

import os
import select
import sys
import termios
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "emuctl"))

import h5codec as c  # noqa: E402
import line as linemod  # noqa: E402

STEP_S = 0.01


class Host:
    def __init__(self, path, baud=115200):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        linemod.set_raw(self.fd, baud)
        termios.tcflush(self.fd, termios.TCIOFLUSH)
        self.dec = c.SlipDecoder()
        self.seq = 0
        self.expected = 0
        self.active = False
        self.synced = False
        self.packets = []          # received reliable/unreliable packets (Packet)
        self.link = []             # received link messages
        self.errors = []
        self.last_ack = 0

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1

    def set_baud(self, baud):
        linemod.set_raw(self.fd, baud)

    def write_raw(self, data):
        os.write(self.fd, data)

    def send(self, ptype, payload, reliable=True, seq=None):
        if reliable:
            s = self.seq if seq is None else seq
            if seq is None:
                self.seq = (self.seq + 1) % 8
        else:
            s = 0
        self.write_raw(c.frame(s, self.expected, reliable, True, ptype, payload))

    def send_ack(self):
        self.write_raw(c.frame(0, self.expected, False, True, c.TYPE_ACK, b""))

    def poll(self, timeout):
        r, _, _ = select.select([self.fd], [], [], timeout)
        if not r:
            return
        data = os.read(self.fd, 4096)
        for item in self.dec.feed(data):
            if isinstance(item, str):
                self.errors.append(item)
                continue
            pkt, err = c.parse_packet(item)
            if err:
                self.errors.append(err)
                continue
            self.last_ack = pkt.ack
            if pkt.ptype == c.TYPE_LINK and not pkt.reliable:
                self.link.append(pkt.payload)
                self._link_msg(pkt.payload)
                continue
            if pkt.reliable:
                if pkt.seq != self.expected:
                    self.errors.append("seq %d expected %d" % (pkt.seq, self.expected))
                    self.send_ack()
                    continue
                self.expected = (self.expected + 1) % 8
                self.packets.append(pkt)
                self.send_ack()
            elif pkt.ptype != c.TYPE_ACK:
                self.packets.append(pkt)

    def _link_msg(self, p):
        if p[:2] == c.LINK_SYNC:
            self.write_raw(c.frame(0, 0, False, True, c.TYPE_LINK, c.LINK_SYNC_RSP))
        elif p[:2] == c.LINK_SYNC_RSP:
            self.synced = True
        elif p[:2] == c.LINK_CONFIG:
            self.write_raw(c.frame(0, 0, False, True, c.TYPE_LINK, c.LINK_CONFIG_RSP))
        elif p[:2] == c.LINK_CONFIG_RSP:
            self.active = True

    def handshake(self, timeout=3.0):
        deadline = time.monotonic() + timeout
        while not self.active and time.monotonic() < deadline:
            msg = c.LINK_CONFIG + b"\x14" if self.synced else c.LINK_SYNC
            self.write_raw(c.frame(0, 0, False, True, c.TYPE_LINK, msg))
            self.poll(STEP_S)
        return self.active

    def wait_packet(self, pred, timeout=3.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for i, p in enumerate(self.packets):
                if pred(p):
                    return self.packets.pop(i)
            self.poll(min(0.05, max(0.0, deadline - time.monotonic())))
        return None

    def command(self, opcode, params=b"", timeout=3.0, resend_s=None):
        """Sends a command and returns its Command Complete/Status event. With resend_s
        the same frame goes out again (same sequence number) until answered."""
        seq = self.seq
        self.seq = (self.seq + 1) % 8
        payload = bytes([opcode & 0xFF, opcode >> 8, len(params)]) + bytes(params)
        deadline = time.monotonic() + timeout
        while True:
            self.send(c.TYPE_CMD, payload, seq=seq)
            step = resend_s if resend_s else timeout
            pkt = self.wait_packet(lambda p: p.ptype == c.TYPE_EVENT and answers(p.payload, opcode),
                                   min(step, max(0.0, deadline - time.monotonic())))
            if pkt or time.monotonic() >= deadline or not resend_s:
                return pkt.payload if pkt else None


def answers(evt, opcode):
    if evt[0] == 0x0E and len(evt) >= 5:
        return (evt[3] | (evt[4] << 8)) == opcode
    if evt[0] == 0x0F and len(evt) >= 6:
        return (evt[4] | (evt[5] << 8)) == opcode
    return False
