"""The controller side of the link on a test clock: handshake, acknowledgements,
window, go-back-N, faults. Byte exchanges are exact frames."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "emuctl"))
import counters  # noqa: E402
import faults  # noqa: E402
import h5codec as c  # noqa: E402
import h5link  # noqa: E402
import timers  # noqa: E402

SYNC = c.frame(0, 0, False, True, c.TYPE_LINK, c.LINK_SYNC)
SYNC_RSP = c.frame(0, 0, False, True, c.TYPE_LINK, c.LINK_SYNC_RSP)
CONFIG = c.frame(0, 0, False, True, c.TYPE_LINK, c.LINK_CONFIG + b"\x14")
CONFIG_RSP = c.frame(0, 0, False, True, c.TYPE_LINK, c.LINK_CONFIG_RSP)
CTRL_CONFIG = c.frame(0, 0, False, True, c.TYPE_LINK, c.LINK_CONFIG + b"\x14")
CTRL_CONFIG_RSP = c.frame(0, 0, False, True, c.TYPE_LINK, c.LINK_CONFIG_RSP + b"\x14")


class Fixture(unittest.TestCase):
    def setUp(self):
        self.t = [100.0]
        self.timers = timers.Timers(lambda: self.t[0])
        self.counters = counters.Counters()
        self.faults = faults.Faults(self.counters)
        self.wire = []
        self.up = []
        self.link = h5link.Link(self.timers, self.wire.append, self.deliver, self.counters,
                                self.faults, lambda s: None)

    def deliver(self, ptype, payload, reliable, seq):
        self.up.append((ptype, payload, reliable, seq))

    def advance(self, s):
        end = self.t[0] + s
        while True:
            due = self.timers.next_due()
            if due is None or due > end:
                break
            self.t[0] = due
            self.timers.run_due()
        self.t[0] = end

    def take(self):
        out, self.wire[:] = list(self.wire), []
        return out

    def frames(self):
        out = []
        for w in self.take():
            for body in c.SlipDecoder().feed(w):
                pkt, err = c.parse_packet(body) if isinstance(body, bytes) else (None, body)
                out.append(pkt if pkt else err)
        return out

    def activate(self):
        self.take()
        for f in (SYNC, c.frame(0, 0, False, True, c.TYPE_LINK, c.LINK_SYNC_RSP), CONFIG, CONFIG_RSP):
            self.link.feed(f)
        self.assertEqual(self.link.state, h5link.ACTIVE)
        self.take()

    def host_cmd(self, seq, ack, payload=b"\x01\x10\x00"):
        return c.frame(seq, ack, True, True, c.TYPE_CMD, payload)


class Handshake(Fixture):
    def test_exchange(self):
        # Power-up: SYNC at once and every 250 ms.
        self.assertEqual(self.take(), [SYNC])
        self.advance(0.25)
        self.assertEqual(self.take(), [SYNC])
        steps = [
            (SYNC, [SYNC_RSP, SYNC], h5link.UNINIT),
            (SYNC_RSP, [CTRL_CONFIG], h5link.INIT),
            (SYNC, [SYNC_RSP], h5link.INIT),
            (CONFIG, [CTRL_CONFIG_RSP], h5link.INIT),
            (CONFIG_RSP, [], h5link.ACTIVE),
            (CONFIG, [CTRL_CONFIG_RSP], h5link.ACTIVE),
            (c.frame(0, 0, False, True, c.TYPE_LINK, h5link.LINK_WAKEUP),
             [c.frame(0, 0, False, True, c.TYPE_LINK, h5link.LINK_WOKEN)], h5link.ACTIVE),
        ]
        for rx, tx, state in steps:
            self.link.feed(rx)
            self.assertEqual(self.take(), tx, rx.hex())
            self.assertEqual(self.link.state, state)
        self.assertEqual(self.link.window, 4)
        self.advance(1.0)
        self.assertEqual(self.take(), [])       # no more SYNC or CONFIG once active

    def test_choked_until_active(self):
        self.link.feed(self.host_cmd(0, 0))
        self.assertEqual(self.up, [])
        self.assertEqual(self.counters.get("rx_choked"), 1)

    def test_host_sync_while_active_resets(self):
        self.activate()
        self.link.feed(self.host_cmd(0, 0))
        self.link.queue_reliable(c.TYPE_EVENT, b"\x0e\x04\x01\x01\x10\x00")
        self.take()
        self.link.feed(SYNC)
        self.assertEqual(self.link.state, h5link.UNINIT)
        self.assertEqual(self.link.rx_expected, 0)
        self.assertEqual(len(self.link.unacked), 0)
        self.assertEqual(self.take(), [SYNC_RSP, SYNC])

    def test_injected_sync(self):
        self.activate()
        self.link.inject_sync()
        self.assertEqual(self.take(), [SYNC])
        self.assertEqual(self.link.state, h5link.UNINIT)


class Reliable(Fixture):
    def test_ack_and_delivery(self):
        self.activate()
        self.link.feed(self.host_cmd(0, 0))
        self.assertEqual(self.up, [(1, b"\x01\x10\x00", True, 0)])
        self.assertEqual(self.take(), [c.frame(0, 1, False, True, c.TYPE_ACK, b"")])
        # Duplicate: dropped, acknowledged again.
        self.link.feed(self.host_cmd(0, 0))
        self.assertEqual(len(self.up), 1)
        self.assertEqual(self.take(), [c.frame(0, 1, False, True, c.TYPE_ACK, b"")])
        # Gap: dropped, expected number re-announced.
        self.link.feed(self.host_cmd(3, 0))
        self.assertEqual(len(self.up), 1)
        self.assertEqual(self.counters.get("rx_out_of_seq"), 2)

    def test_piggyback(self):
        self.activate()
        self.link.feed(self.host_cmd(0, 0) + self.host_cmd(1, 0))
        self.take()
        self.link.queue_reliable(c.TYPE_EVENT, b"\x0e\x01\x01")
        self.assertEqual(self.take(), [c.frame(0, 2, True, True, c.TYPE_EVENT, b"\x0e\x01\x01")])

    def test_window_and_go_back_n(self):
        self.activate()
        for i in range(6):
            self.link.queue_reliable(c.TYPE_EVENT, bytes([i]))
        first = self.frames()
        self.assertEqual([p.seq for p in first], [0, 1, 2, 3])
        # Host acknowledges 0 and 1: two more go out.
        self.link.feed(c.frame(0, 2, False, True, c.TYPE_ACK, b""))
        self.assertEqual([p.seq for p in self.frames()], [4, 5])
        # Nothing more acknowledged: after 250 ms everything from 2 again, in order.
        self.advance(0.25)
        self.assertEqual([(p.seq, p.payload) for p in self.frames()],
                         [(2, b"\x02"), (3, b"\x03"), (4, b"\x04"), (5, b"\x05")])
        self.assertEqual(self.counters.get("tx_retransmit"), 4)
        self.link.feed(c.frame(0, 6, False, True, c.TYPE_ACK, b""))
        self.advance(1.0)
        self.assertEqual(self.frames(), [])

    def test_ack_beyond_outstanding_ignored(self):
        self.activate()
        self.link.queue_reliable(c.TYPE_EVENT, b"\x00")
        self.take()
        self.link.feed(c.frame(0, 5, False, True, c.TYPE_ACK, b""))
        self.assertEqual(len(self.link.unacked), 1)
        self.assertEqual(self.counters.get("rx_bad_ack"), 1)


class Faults(Fixture):
    def test_frame_faults_rejected_by_a_receiver(self):
        cases = [
            ("checksum", [c.ERR_CHECKSUM]),
            ("crc", [c.ERR_CRC]),
            ("length", [c.ERR_LENGTH]),
            ("escape", ["escape"]),
            ("drop", []),
        ]
        for kind, want in cases:
            self.setUp()
            self.activate()
            self.faults.add(kind, {})
            self.link.queue_reliable(c.TYPE_EVENT, b"\x0e\x04\x01\x03\x0c\x00")
            got = [x for x in self.frames()]
            if kind == "escape":
                self.assertEqual(got[0], "escape", kind)
            else:
                self.assertEqual(got, want, kind)
            # The retransmission is clean.
            self.advance(0.25)
            again = self.frames()
            self.assertEqual([(p.seq, p.payload) for p in again], [(0, b"\x0e\x04\x01\x03\x0c\x00")], kind)

    def test_duplicate_and_out_of_seq(self):
        self.activate()
        self.faults.add("duplicate", {})
        self.link.queue_reliable(c.TYPE_EVENT, b"\x01")
        self.assertEqual([p.seq for p in self.frames()], [0, 0])
        self.link.feed(c.frame(0, 1, False, True, c.TYPE_ACK, b""))
        self.faults.add("out_of_seq", {})
        self.link.queue_reliable(c.TYPE_EVENT, b"\x02")
        self.assertEqual([p.seq for p in self.frames()], [2])

    def test_opcode_filter(self):
        self.activate()
        self.faults.add("crc", {"opcode": "0xFC6D"})
        self.link.queue_reliable(c.TYPE_EVENT, b"\x0e\x04\x01\x01\x10\x00")
        self.link.queue_reliable(c.TYPE_EVENT, b"\x0e\x04\x01\x6d\xfc\x00")
        got = self.frames()
        self.assertEqual(got[0].seq, 0)
        self.assertEqual(got[1], c.ERR_CRC)

    def test_withhold_ack(self):
        self.activate()
        self.faults.add("withhold_ack", {"count": "2"})
        self.link.feed(self.host_cmd(0, 0))
        self.link.feed(self.host_cmd(1, 0))
        self.assertEqual(self.take(), [])
        # An event sent meanwhile carries the old acknowledgement number.
        self.link.queue_reliable(c.TYPE_EVENT, b"\x01")
        self.assertEqual(self.frames()[0].ack, 0)
        # The host resends packet 0: now both are acknowledged.
        self.link.feed(self.host_cmd(0, 0))
        self.assertEqual(self.frames()[0].ack, 2)
        self.assertEqual(len(self.up), 2)

    def test_withhold_ack_for_a_time(self):
        self.activate()
        self.faults.add("withhold_ack", {"ms": "300"})
        self.link.feed(self.host_cmd(0, 0))
        self.link.feed(self.host_cmd(0, 0))          # the host's retransmission: still silent
        self.assertEqual(self.take(), [])
        self.advance(0.3)
        self.assertEqual(self.take(), [c.frame(0, 1, False, True, c.TYPE_ACK, b"")])

    def test_rx_drop(self):
        self.activate()
        self.faults.add("rx_drop", {})
        self.link.feed(self.host_cmd(0, 0))
        self.assertEqual(self.up, [])
        self.link.feed(self.host_cmd(0, 0))
        self.assertEqual(len(self.up), 1)


if __name__ == "__main__":
    unittest.main()
