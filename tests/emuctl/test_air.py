"""Links between two phone ports of the emulator: both ends are plain H4
hosts here, so every event each controller sends can be checked."""

import os
import select
import socket
import struct
import time
import unittest

from emu_fixture import Emu, TOOLS  # noqa: F401 (TOOLS puts emuctl on the path)
import h4  # noqa: E402

EVENT_TIMEOUT_S = 5.0
SCO_PT = 0x03C7          # HV1-HV3 only: an SCO link
ESCO_PT = 0x038F         # EV3 and 2-EV3 allowed: an eSCO link


class H4Host:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.rd = h4.H4Reader()
        self.queue = []
        self.codes = []         # event codes in the order they arrived

    def send(self, ind, pkt):
        self.sock.sendall(bytes([ind]) + pkt)

    def cmd(self, opcode, params=b""):
        self.send(h4.H4_CMD, struct.pack("<HB", opcode, len(params)) + params)

    def next(self, match, timeout=EVENT_TIMEOUT_S):
        """The first queued or arriving packet for which match(ind, pkt) holds."""
        end = time.monotonic() + timeout
        while True:
            for i, (ind, pkt) in enumerate(self.queue):
                if match(ind, pkt):
                    del self.queue[i]
                    return pkt
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("no matching packet; queued: %s"
                                     % [(i, p.hex()) for i, p in self.queue])
            r, _, _ = select.select([self.sock], [], [], left)
            if r:
                data = self.sock.recv(65536)
                if not data:
                    raise AssertionError("port closed")
                got = self.rd.feed(data)
                self.codes += [p[0] for i, p in got if i == h4.H4_EVT]
                self.queue += got

    def event(self, code, timeout=EVENT_TIMEOUT_S):
        return self.next(lambda i, p: i == h4.H4_EVT and p[0] == code, timeout)

    def complete(self, opcode):
        return self.next(lambda i, p: i == h4.H4_EVT and p[0] == 0x0E and p[3] | (p[4] << 8) == opcode)

    def status(self, opcode):
        pkt = self.next(lambda i, p: i == h4.H4_EVT and p[0] == 0x0F and p[4] | (p[5] << 8) == opcode)
        return pkt[2]

    def close(self):
        self.sock.close()


class AirTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.emu = Emu("--phones", "2", "--no-power-node")

    @classmethod
    def tearDownClass(cls):
        if cls.emu.proc.poll() is not None:
            print(cls.emu.log_text()[-3000:])
        cls.emu.close()

    def setUp(self):
        self.a = H4Host(os.path.join(self.emu.root, "phone0.sock"))
        self.addCleanup(self.a.close)
        self.b = H4Host(os.path.join(self.emu.root, "phone1.sock"))
        self.addCleanup(self.b.close)
        self.emu.ok("WAIT phones_connected %d" % (2 * (self.id_index() + 1)))
        for h in (self.a, self.b):
            h.cmd(0x0C03)
            h.complete(0x0C03)
            h.cmd(0x1009)
            h.addr = h.complete(0x1009)[6:12]
            h.cmd(0x0C1A, bytes([0x03]))
            h.complete(0x0C1A)
        self.a.cmd(0x0C24, bytes([0x0C, 0x02, 0x5A]))
        self.a.complete(0x0C24)

    _count = [0]

    def id_index(self):
        # Each test connects both ports anew; the counter keeps growing.
        n = self._count[0]
        self._count[0] += 1
        return n

    def connect(self, role=1):
        """a pages b, b accepts with the role; (handle at a, handle at b)."""
        self.a.cmd(0x0405, self.b.addr + struct.pack("<HBBHB", 0xCC18, 2, 0, 0, 1))
        req = self.b.event(0x04)
        self.assertEqual(req[2:8], self.a.addr)
        self.assertEqual(req[11], 1)
        self.b.cmd(0x0409, self.a.addr + bytes([role]))
        ca, cb = self.a.event(0x03), self.b.event(0x03)
        self.assertEqual((ca[2], cb[2]), (0, 0))
        return struct.unpack_from("<H", ca, 3)[0], struct.unpack_from("<H", cb, 3)[0]

    def role_of(self, host, handle):
        host.cmd(0x0809, struct.pack("<H", handle))
        pkt = host.complete(0x0809)
        self.assertEqual(pkt[5], 0)
        return pkt[8]

    def test_buffer_size_is_the_chips(self):
        self.a.cmd(0x1005)
        self.assertEqual(struct.unpack_from("<BHBHH", self.a.complete(0x1005), 5), (0, 1021, 255, 8, 12))

    def test_acl_packets_of_the_reported_size_pass_whole(self):
        ha, hb = self.connect()
        data = bytes(range(256)) * 3 + bytes(253)
        self.a.send(h4.H4_ACL, struct.pack("<HH", ha | 0x2000, len(data)) + data)
        got = self.b.next(lambda i, p: i == h4.H4_ACL)
        self.assertEqual((struct.unpack_from("<H", got)[0] & 0x0FFF, got[4:]), (hb, data))
        self.assertEqual(len(data), 1021)

    def test_first_fragments_reach_the_host_with_pb_10(self):
        # A host may send a first fragment as 00b (non-flushable) or 10b; its peer's
        # controller hands both up as 10b, and continuations (01b) as they are.
        ha, hb = self.connect()
        for sent_pb, got_pb in ((0x0000, 0x2000), (0x2000, 0x2000), (0x1000, 0x1000)):
            with self.subTest(pb=hex(sent_pb)):
                self.a.send(h4.H4_ACL, struct.pack("<HH", ha | sent_pb, 4) + b"abcd")
                got = self.b.next(lambda i, p: i == h4.H4_ACL)
                self.assertEqual((struct.unpack_from("<H", got)[0], got[4:]), (hb | got_pb, b"abcd"))

    def test_page_1_carries_the_peer_hosts_simple_pairing_bit(self):
        ha, hb = self.connect()
        for ssp, want in ((1, 0x01), (0, 0x00)):
            with self.subTest(ssp=ssp):
                self.b.cmd(0x0C56, bytes([ssp]))
                self.b.complete(0x0C56)
                self.a.cmd(0x041C, struct.pack("<HB", ha, 1))
                ev = self.a.event(0x23)
                self.assertEqual((ev[2], ev[5], ev[7] & 0x01), (0, 1, want))

    def test_reject_completes_on_both_ends_with_its_reason(self):
        self.a.cmd(0x0405, self.b.addr + struct.pack("<HBBHB", 0xCC18, 2, 0, 0, 1))
        self.b.event(0x04)
        self.b.cmd(0x040A, self.a.addr + bytes([0x0F]))
        for host, peer in ((self.a, self.b), (self.b, self.a)):
            cc = host.event(0x03)
            self.assertEqual((cc[2], cc[5:11]), (0x0F, peer.addr))

    def test_roles_after_accept_switch_and_discovery(self):
        ha, hb = self.connect(role=1)
        self.assertEqual((self.role_of(self.a, ha), self.role_of(self.b, hb)), (0, 1))
        self.b.cmd(0x080B, self.a.addr + bytes([0]))
        self.assertEqual(self.b.status(0x080B), 0)
        self.assertEqual(self.b.event(0x12)[2:], bytes([0]) + self.a.addr + bytes([0]))
        self.assertEqual(self.a.event(0x12)[2:], bytes([0]) + self.b.addr + bytes([1]))
        self.assertEqual((self.role_of(self.a, ha), self.role_of(self.b, hb)), (1, 0))

    def test_accept_with_role_0_gives_role_change_on_both_ends(self):
        ha, hb = self.connect(role=0)
        self.assertEqual(self.b.event(0x12)[2:], bytes([0]) + self.a.addr + bytes([0]))
        self.assertEqual(self.a.event(0x12)[2:], bytes([0]) + self.b.addr + bytes([1]))
        self.assertEqual((self.role_of(self.a, ha), self.role_of(self.b, hb)), (1, 0))

    def test_sniff_and_exit_on_both_ends_and_link_policy(self):
        ha, hb = self.connect()
        self.a.cmd(0x080D, struct.pack("<HH", ha, 0x0005))
        self.assertEqual(self.a.complete(0x080D)[5], 0)
        self.a.cmd(0x080C, struct.pack("<H", ha))
        self.assertEqual(struct.unpack_from("<BHH", self.a.complete(0x080C), 5), (0, ha, 5))
        self.a.cmd(0x0803, struct.pack("<HHHHH", ha, 800, 400, 4, 1))
        self.assertEqual(self.a.status(0x0803), 0)
        self.assertEqual(struct.unpack_from("<BHBH", self.a.event(0x14), 2), (0, ha, 2, 800))
        self.assertEqual(struct.unpack_from("<BHBH", self.b.event(0x14), 2), (0, hb, 2, 800))
        self.b.cmd(0x0804, struct.pack("<H", hb))
        self.assertEqual(self.b.status(0x0804), 0)
        self.assertEqual(struct.unpack_from("<BHBH", self.a.event(0x14), 2), (0, ha, 0, 0))
        self.assertEqual(struct.unpack_from("<BHBH", self.b.event(0x14), 2), (0, hb, 0, 0))
        self.b.cmd(0x0804, struct.pack("<H", hb))
        self.assertEqual(self.b.status(0x0804), 0x0C)

    def setup_sync(self, ha, ptype, enhanced=False):
        if enhanced:
            params = bytearray(59)
            struct.pack_into("<HII", params, 0, ha, 8000, 8000)
            params[10] = 0x02
            struct.pack_into("<HHB", params, 54, 10, ptype, 0xFF)
            self.a.cmd(0x043D, bytes(params))
            self.assertEqual(self.a.status(0x043D), 0)
        else:
            self.a.cmd(0x0428, struct.pack("<HIIHHBH", ha, 8000, 8000, 10, 0x0060, 0xFF, ptype))
            self.assertEqual(self.a.status(0x0428), 0)

    def test_sync_links_both_kinds_and_data_both_ways(self):
        ha, hb = self.connect()
        cases = [(SCO_PT, False, 0, "legacy accept"), (ESCO_PT, False, 2, "sync accept"),
                 (ESCO_PT, True, 2, "enhanced accept")]
        for ptype, enhanced, link_type, how in cases:
            with self.subTest(how=how):
                self.setup_sync(ha, ptype, enhanced)
                req = self.b.event(0x04)
                self.assertEqual((req[2:8], req[8:11], req[11]), (self.a.addr, bytes([0x0C, 0x02, 0x5A]), link_type))
                if how == "legacy accept":
                    self.b.cmd(0x0409, self.a.addr + bytes([1]))
                    self.assertEqual(self.b.status(0x0409), 0)
                elif how == "sync accept":
                    self.b.cmd(0x0429, self.a.addr + struct.pack("<IIHHBH", 8000, 8000, 10, 0x60, 0xFF, ptype))
                    self.assertEqual(self.b.status(0x0429), 0)
                else:
                    self.b.cmd(0x043E, self.a.addr + bytes(57))
                    self.assertEqual(self.b.status(0x043E), 0)
                sa, sb = self.a.event(0x2C), self.b.event(0x2C)
                for ev, peer in ((sa, self.b), (sb, self.a)):
                    self.assertEqual((ev[2], ev[5:11], ev[11], ev[18]), (0, peer.addr, link_type, 2))
                    self.assertEqual(ev[12:18], bytes(6) if link_type == 0 else bytes([6, 2, 60, 0, 60, 0]))
                sha, shb = struct.unpack_from("<H", sa, 3)[0], struct.unpack_from("<H", sb, 3)[0]
                for n in range(5):
                    self.a.send(h4.H4_SCO, struct.pack("<HB", sha, 3) + bytes([n, 1, 2]))
                for n in range(5):
                    got = self.b.next(lambda i, p: i == h4.H4_SCO)
                    self.assertEqual(got, struct.pack("<HB", shb, 3) + bytes([n, 1, 2]))
                self.b.send(h4.H4_SCO, struct.pack("<HB", shb, 2) + b"\x55\xAA")
                self.assertEqual(self.a.next(lambda i, p: i == h4.H4_SCO), struct.pack("<HB", sha, 2) + b"\x55\xAA")
                if ptype == ESCO_PT and not enhanced:
                    self.a.cmd(0x0428, struct.pack("<HIIHHBH", sha, 8000, 8000, 10, 0x0060, 0xFF, ptype))
                    self.assertEqual(self.a.status(0x0428), 0)
                    for host, h in ((self.a, sha), (self.b, shb)):
                        self.assertEqual(struct.unpack_from("<BH", host.event(0x2D), 2), (0, h))
                self.a.cmd(0x0406, struct.pack("<HB", sha, 0x13))
                self.assertEqual(self.a.status(0x0406), 0)
                self.assertEqual(struct.unpack_from("<BHB", self.a.event(0x05), 2), (0, sha, 0x16))
                self.assertEqual(struct.unpack_from("<BHB", self.b.event(0x05), 2), (0, shb, 0x13))

    def test_sco_status_flags_on_chosen_packets(self):
        ha, hb = self.connect()
        self.setup_sync(ha, ESCO_PT)
        self.b.event(0x04)
        self.b.cmd(0x0429, self.a.addr + struct.pack("<IIHHBH", 8000, 8000, 10, 0x60, 0xFF, ESCO_PT))
        sha, shb = struct.unpack_from("<H", self.a.event(0x2C), 3)[0], struct.unpack_from("<H", self.b.event(0x2C), 3)[0]
        for bad in ("SCO_FLAGS flags=2", "SCO_FLAGS at=1 flags=4", "SCO_FLAGS at=x", "SCO_FLAGS at=1 end=phone9"):
            self.assertTrue(self.emu.request(bad)[1].startswith("ERR"), bad)
        counters = self.emu.counters()
        before = counters.get("sco_flagged_to_phone1", 0)
        sent_flagged = counters.get("sco_flags_from_phone0", 0)
        # Counted from the request; a host's own flags are replaced only on marked packets.
        self.assertEqual(self.emu.ok("SCO_FLAGS at=1,3-4 flags=2 end=phone1"), ["marked=3"])
        sent = [0, 0, 0, 0x1000, 0, 0x3000]
        for n, f in enumerate(sent):
            self.a.send(h4.H4_SCO, struct.pack("<HB", sha | f, 2) + bytes([n, 7]))
        want = [0, 0x2000, 0, 0x2000, 0x2000, 0x3000]
        for n, f in enumerate(want):
            got = self.b.next(lambda i, p: i == h4.H4_SCO)
            self.assertEqual(got, struct.pack("<HB", shb | f, 2) + bytes([n, 7]), n)
        counters = self.emu.counters()
        self.assertEqual(counters["sco_flagged_to_phone1"], before + 3)
        self.assertEqual(counters["sco_flags_from_phone0"], sent_flagged + 2)
        # A new request counts afresh; the other direction is untouched.
        self.emu.ok("SCO_FLAGS at=0 flags=1 end=phone1")
        self.b.send(h4.H4_SCO, struct.pack("<HB", shb, 1) + b"\x01")
        self.assertEqual(self.a.next(lambda i, p: i == h4.H4_SCO), struct.pack("<HB", sha, 1) + b"\x01")
        self.a.send(h4.H4_SCO, struct.pack("<HB", sha, 1) + b"\x02")
        self.assertEqual(self.b.next(lambda i, p: i == h4.H4_SCO), struct.pack("<HB", shb | 0x1000, 1) + b"\x02")

    def test_sync_rejected_on_both_ends_and_acl_end_takes_sync_links(self):
        ha, hb = self.connect()
        self.setup_sync(ha, ESCO_PT)
        self.b.event(0x04)
        self.b.cmd(0x042A, self.a.addr + bytes([0x0D]))
        self.assertEqual(self.b.status(0x042A), 0)
        for host in (self.a, self.b):
            self.assertEqual(host.event(0x2C)[2], 0x0D)
        self.setup_sync(ha, SCO_PT)
        self.b.event(0x04)
        self.b.cmd(0x0429, self.a.addr + struct.pack("<IIHHBH", 8000, 8000, 10, 0x60, 0xFF, SCO_PT))
        sha = struct.unpack_from("<H", self.a.event(0x2C), 3)[0]
        shb = struct.unpack_from("<H", self.b.event(0x2C), 3)[0]
        self.emu.ok("LINK_LOSS end=phone0")
        for host, sh, h in ((self.a, sha, ha), (self.b, shb, hb)):
            self.assertEqual(struct.unpack_from("<BHB", host.event(0x05), 2), (0, sh, 0x08))
            self.assertEqual(struct.unpack_from("<BHB", host.event(0x05), 2), (0, h, 0x08))

    def test_auth_and_connection_complete_status_on_command(self):
        self.emu.ok("FAIL_NEXT conn end=phone0")
        self.a.cmd(0x0405, self.b.addr + struct.pack("<HBBHB", 0xCC18, 2, 0, 0, 1))
        self.b.event(0x04)
        self.b.cmd(0x0409, self.a.addr + bytes([1]))
        self.assertEqual(self.a.event(0x03)[2], 0x06)
        self.assertEqual(self.b.event(0x03)[2], 0)
        self.b.event(0x05)
        self.assertEqual(self.emu.ok("LINKS end=phone0"), ["phone0=%s" % ":".join(
            "%02X" % x for x in reversed(self.a.addr))])
        ha, _ = self.connect()
        self.emu.ok("FAIL_NEXT auth end=phone0")
        self.a.cmd(0x0411, struct.pack("<H", ha))
        # btvirt asks both hosts for the key, the requester first.
        self.a.event(0x17)
        self.a.cmd(0x040B, self.b.addr + bytes(range(16)))
        self.b.event(0x17)
        self.b.cmd(0x040B, self.a.addr + bytes(range(16)))
        self.assertEqual(self.a.event(0x06)[2], 0x06)

    def test_responder_is_asked_for_its_key_which_must_match(self):
        ha, hb = self.connect()
        key = bytes(range(16))
        self.a.cmd(0x0411, struct.pack("<H", ha))
        self.a.event(0x17)
        self.a.cmd(0x040B, self.b.addr + key)
        self.b.event(0x17)
        self.b.cmd(0x040B, self.a.addr + key)
        # btvirt completes the authentication on both ends.
        self.assertEqual(self.a.event(0x06)[2], 0)
        self.assertEqual(self.b.event(0x06)[2], 0)
        # Once btvirt knows the pair it asks the initiator alone; the responder is asked here.
        for answer, status in (((0x040B, key), 0), ((0x040B, bytes(16)), 0x05), ((0x040C, b""), 0x06)):
            with self.subTest(answer=hex(answer[0])):
                self.b.cmd(0x0411, struct.pack("<H", hb))
                self.b.event(0x17)
                self.b.cmd(0x040B, self.a.addr + key)
                self.a.event(0x17)
                self.a.cmd(answer[0], self.b.addr + answer[1])
                self.assertEqual(self.a.complete(answer[0])[5], 0)
                self.assertEqual(struct.unpack_from("<BH", self.b.event(0x06), 2), (status, hb))
                if status == 0:
                    self.assertEqual(self.a.event(0x06)[2], 0)

    def simple_pairing(self, ha, refuse=None):
        """a authenticates without a key and pairs by comparison; b answers the IO capability
        request (btvirt asks it only in its first pairing, the emulator in later ones) or
        refuses it with the reason. (a's Simple Pairing Complete, a's Authentication Complete)."""
        a, b = self.a, self.b
        # What earlier steps left unread (btvirt also tells the answering end of a key
        # authentication that it completed) must not pass for this pairing's events.
        for h in (a, b):
            h.queue.clear()
        a.cmd(0x0411, struct.pack("<H", ha))
        a.event(0x17)
        a.cmd(0x040C, b.addr)
        a.event(0x31)
        a.cmd(0x042B, b.addr + bytes([1, 0, 5]))
        b.event(0x31)
        if refuse is not None:
            b.cmd(0x0434, a.addr + bytes([refuse]))
            return a.event(0x36), a.event(0x06)
        b.cmd(0x042B, a.addr + bytes([1, 0, 4]))
        for h, peer in ((a, b), (b, a)):
            h.event(0x33)
            h.cmd(0x042C, peer.addr)
        first = len(a.codes)
        spc, auth = a.event(0x36), a.event(0x06)
        # As from a controller: Simple Pairing Complete, Link Key Notification, then the
        # completion (which may come by way of the other end's connection to btvirt).
        a.event(0x18)
        ends = [c for c in a.codes[first:] if c in (0x36, 0x18, 0x06)]
        self.assertEqual(ends, [0x36, 0x18, 0x06])
        return spc, auth

    def test_simple_pairing_ends_at_the_asking_end(self):
        for h in (self.a, self.b):
            h.cmd(0x0C56, bytes([1]))
            h.complete(0x0C56)
        ha, hb = self.connect()
        spc, auth = self.simple_pairing(ha)
        self.assertEqual((spc[2], auth[2]), (0, 0))
        # A refusal of the peer's host reaches the asking host with its reason.
        spc, auth = self.simple_pairing(ha, refuse=0x38)
        self.assertEqual((spc[2], struct.unpack_from("<BH", auth, 2)), (0x38, (0x38, ha)))
        # Once b has authenticated the pair itself, a's next pairing still completes at a.
        key = bytes(range(10)) + bytes(range(6))      # what btvirt's pairings give
        self.b.cmd(0x0411, struct.pack("<H", hb))
        self.b.event(0x17)
        self.b.cmd(0x040B, self.a.addr + key)
        self.a.event(0x17)
        self.a.cmd(0x040B, self.b.addr + key)
        self.assertEqual(self.b.event(0x06)[2], 0)
        self.a.cmd(0x0406, struct.pack("<HB", ha, 0x13))
        self.a.event(0x05)
        self.b.event(0x05)
        ha, _ = self.connect()
        spc, auth = self.simple_pairing(ha)
        self.assertEqual((spc[2], struct.unpack_from("<BH", auth, 2)), (0, (0, ha)))

    def inquiry_finds(self, host, addr):
        """Runs a 1.28 s inquiry at host; True when a result of any kind names addr."""
        host.cmd(0x0401, bytes([0x33, 0x8B, 0x9E, 1, 0]))
        self.assertEqual(host.status(0x0401), 0)
        found = False
        while True:
            pkt = host.next(lambda i, p: i == h4.H4_EVT and p[0] in (0x01, 0x02, 0x22, 0x2F))
            if pkt[0] == 0x01:
                return found
            if pkt[0] == 0x2F:
                found |= pkt[3:9] == addr
            else:
                found |= any(pkt[3 + k * 14:9 + k * 14] == addr for k in range(pkt[2]))

    def test_scan_enable_bits_each_keep_their_meaning(self):
        # (scan enable of b, found by a's inquiry, a's page reaches b)
        for value, found, paged in ((0x01, True, False), (0x02, False, True), (0x00, False, False),
                                    (0x03, True, True)):
            with self.subTest(scan=value):
                self.b.cmd(0x0C1A, bytes([value]))
                self.assertEqual(self.b.complete(0x0C1A)[5], 0)
                self.b.cmd(0x0C19)
                self.assertEqual(self.b.complete(0x0C19)[5:7], bytes([0, value]))
                self.assertEqual(self.inquiry_finds(self.a, self.b.addr), found)
                self.a.cmd(0x0405, self.b.addr + struct.pack("<HBBHB", 0xCC18, 2, 0, 0, 1))
                self.assertEqual(self.a.status(0x0405), 0)
                if paged:
                    self.b.event(0x04)
                    self.b.cmd(0x040A, self.a.addr + bytes([0x0F]))
                    self.assertEqual(self.b.event(0x03)[2], 0x0F)
                cc = self.a.event(0x03)
                self.assertEqual((cc[2], cc[5:11]), (0x0F if paged else 0x04, self.b.addr))


class BtvirtBuffersTest(unittest.TestCase):
    def test_btvirt_buffers_on_request(self):
        emu = Emu("--phones", "1", "--no-power-node", "--buffers", "btvirt")
        self.addCleanup(emu.close)
        host = H4Host(os.path.join(emu.root, "phone0.sock"))
        self.addCleanup(host.close)
        host.cmd(0x1005)
        self.assertEqual(struct.unpack_from("<BHBHH", host.complete(0x1005), 5), (0, 192, 255, 1, 12))


if __name__ == "__main__":
    unittest.main()
