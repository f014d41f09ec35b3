"""Phone ports: one H4 UNIX socket per phone, each served by its own btvirt
controller, so that the emulator sees both ends of every link. A phone stack
(e.g. Bumble's unix: transport) connects to PORT; the emulator then connects
a new client to btvirt for it and passes packets through the Air."""

import os
import select
import socket
import struct
import time

import air as airmod
import h4
import unixsock

ADDR_TIMEOUT_S = 3.0
READ_MAX = 65536


CONNECT_TIMEOUT_S = 5.0


def connect_btvirt(path):
    # btvirt's socket file appears at bind, a moment before it listens: a refusal
    # then is the start still under way.
    end = time.monotonic() + CONNECT_TIMEOUT_S
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            return s
        except ConnectionRefusedError:
            s.close()
            if time.monotonic() > end:
                raise
            time.sleep(0.01)


def query_bdaddr(sock):
    """The address btvirt gave this client (asked before anything else flows)."""
    sock.send(bytes([h4.H4_CMD]) + struct.pack("<HB", airmod.OP_READ_BD_ADDR, 0))
    rd = h4.H4Reader()
    end = time.monotonic() + ADDR_TIMEOUT_S
    while time.monotonic() < end:
        r, _, _ = select.select([sock], [], [], end - time.monotonic())
        if not r:
            break
        data = sock.recv(READ_MAX)
        if not data:
            break
        for ind, pkt in rd.feed(data):
            if ind == h4.H4_EVT and pkt[0] == airmod.EVT_CMD_COMPLETE \
                    and (pkt[3] | (pkt[4] << 8)) == airmod.OP_READ_BD_ADDR and pkt[5] == 0:
                return bytes(pkt[6:12])
    raise RuntimeError("btvirt did not tell its address")


def write_whole(sock, data):
    # One packet, one write: btvirt loses split or merged packets.
    n = sock.send(data)
    return n == len(data)


class PhonePort:
    def __init__(self, index, path, btvirt_path, air, counters, log):
        self.index = index
        self.name = "phone%d" % index
        self.path = path
        self.btvirt_path = btvirt_path
        self.air = air
        self.counters = counters
        self.log = log
        self.listener = unixsock.listen(path, 1)
        self.phone = None           # the phone stack's connection
        self.bv = None              # its btvirt client
        self.ep = None
        self.rd_phone = None
        self.rd_bv = None
        self.last_addr = None

    def socks(self):
        # One phone at a time: the next waits in the backlog until this one has gone.
        if self.phone:
            return [self.phone, self.bv]
        return [self.listener]

    def readable(self, s):
        if s is self.listener:
            self._accept()
        elif s is self.phone:
            self._from_phone()
        elif s is self.bv:
            self._from_btvirt()

    def _accept(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        conn.setblocking(True)
        bv = connect_btvirt(self.btvirt_path)
        addr = query_bdaddr(bv)
        self.phone, self.bv = conn, bv
        self.rd_phone, self.rd_bv = h4.H4Reader(), h4.H4Reader()
        self.ep = airmod.Endpoint(self.name, lambda pkt: self._to_btvirt(pkt), self._to_phone)
        self.ep.addr = addr
        self.last_addr = addr
        self.air.add(self.ep)
        self.counters.inc("phones_connected")
        self.log("%s connected, controller %s" % (self.name, airmod.bdaddr_text(addr)))

    def _drop(self, why):
        self.log("%s: %s" % (self.name, why))
        self.air.remove(self.ep)
        for s in (self.phone, self.bv):
            s.close()
        self.phone = self.bv = self.ep = None

    def _to_btvirt(self, pkt):
        if not write_whole(self.bv, pkt):
            self.counters.inc("btvirt_short_write")

    def _to_phone(self, indicator, pkt):
        try:
            self.phone.sendall(bytes([indicator]) + bytes(pkt))
        except OSError:
            pass

    def _from_phone(self):
        try:
            data = self.phone.recv(READ_MAX)
        except OSError:
            data = b""
        if not data:
            self._drop("phone closed its port")
            return
        try:
            pkts = self.rd_phone.feed(data)
        except h4.H4Error as e:
            self._drop("error: %s" % e)
            return
        for ind, pkt in pkts:
            if ind == h4.H4_CMD:
                if not self.air.command(self.ep, pkt):
                    self._to_btvirt(bytes([ind]) + pkt)
            elif ind == h4.H4_SCO:
                self.air.sco_from_host(self.ep, pkt)
            else:
                self._to_btvirt(bytes([ind]) + pkt)

    def _from_btvirt(self):
        try:
            data = self.bv.recv(READ_MAX)
        except OSError:
            data = b""
        if not data:
            self._drop("error: btvirt closed its socket")
            return
        try:
            for ind, pkt in self.rd_bv.feed(data):
                self.air.from_btvirt(self.ep, ind, pkt)
        except h4.H4Error as e:
            self.log("error: %s" % e)
            self.rd_bv = h4.H4Reader()

    def status_line(self):
        addr = airmod.bdaddr_text(self.last_addr) if self.last_addr else "none"
        return "%s=%s connected=%d addr=%s" % (self.name, self.path, int(self.phone is not None), addr)

    def close(self):
        if self.phone:
            self._drop("closing")
        self.listener.close()
        try:
            os.unlink(self.path)
        except OSError:
            pass
