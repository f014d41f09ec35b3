"""The emulated controller as a process: a small host on its pty, btvirt behind it."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import emu_fixture as fx  # noqa: E402
import h5codec as c  # noqa: E402
import h5host  # noqa: E402

RESET_CC = bytes.fromhex("0e0401030c00")
RAW_RESET = bytes.fromhex("c0f73100d7030c000590c0")
SRC8 = bytes.fromhex("0011223344005566")


class Basics(unittest.TestCase):
    def setUp(self):
        self.emu = fx.Emu()
        self.addCleanup(self.emu.close)
        self.host = self.emu.host()
        self.addCleanup(self.host.close)

    def test_handshake_version_and_forwarded_reset(self):
        self.assertTrue(self.host.handshake())
        self.assertEqual(self.emu.ok("WAIT link active 2000"), ["link=active"])
        evt = self.host.command(0x1001)
        self.assertEqual(evt, bytes.fromhex("0e0c01011000" "060b00065d006187"))
        self.assertEqual(self.host.command(0x0C03), RESET_CC)          # answered by btvirt
        evt = self.host.command(0x1009)                                # btvirt's address
        self.assertEqual(evt[:6], bytes.fromhex("0e0a01091000"))
        counters = self.emu.counters()
        self.assertEqual(counters["commands_forwarded"], 2)
        self.assertEqual(counters["events_from_btvirt"], 2)
        rec = self.emu.ok("RECORD")
        self.assertEqual(rec[0], "total=3")
        self.assertEqual([r.split()[1:3] for r in rec[1:]],
                         [["seq=0", "type=1"], ["seq=1", "type=1"], ["seq=2", "type=1"]])
        self.assertTrue(rec[2].endswith("head=030c00"))

    def test_hci_faults(self):
        self.assertTrue(self.host.handshake())
        self.emu.ok("FAULT status opcode=0x1001 code=0x0c")
        self.assertEqual(self.host.command(0x1001), bytes.fromhex("0e040101100c"))
        self.assertEqual(self.host.command(0x1001)[5], 0)
        self.emu.ok("FAULT noanswer opcode=0xfc6d")
        self.assertIsNone(self.host.command(0xFC6D, timeout=0.5))
        self.assertEqual(self.host.command(0xFC6D)[5], 0)
        self.emu.ok("FAULT delay opcode=0x1001 ms=400")
        self.assertIsNone(self.host.command(0x1001, timeout=0.2))
        self.assertEqual(self.host.wait_packet(lambda p: h5host.answers(p.payload, 0x1001), 2.0).payload[5], 0)
        self.emu.ok("FAULT status opcode=0x0c03 event=cs")
        self.assertEqual(self.host.command(0x0C03), bytes.fromhex("0f041f01030c"))
        lines, last = self.emu.request("FAULT nonsense")
        self.assertTrue(last.startswith("ERR"))

    def test_write_inquiry_scan_type_answered_by_the_chip(self):
        self.assertTrue(self.host.handshake())
        self.assertEqual(self.host.command(0x0C43, b"\x01"), bytes.fromhex("0e0401430c00"))
        self.assertEqual(self.emu.status()["inquiry_scan_type"], "1")
        self.assertEqual(self.host.command(0x0C43, b"\x02")[5], 0x12)
        self.assertEqual(self.host.command(0x1001)[6], 6)        # the version byte stays the chip's
        self.emu.ok("FAULT status opcode=0x0c43 code=0x01")
        self.assertEqual(self.host.command(0x0C43, b"\x01"), bytes.fromhex("0e0401430c01"))
        self.emu.ok("FAULT noanswer opcode=0x0c43")
        self.assertIsNone(self.host.command(0x0C43, b"\x01", timeout=0.5))
        self.assertEqual(self.host.command(0x0C43, b"\x00")[5], 0)
        self.assertEqual(self.emu.status()["inquiry_scan_type"], "0")

    def test_frame_fault_repaired_by_retransmission(self):
        self.assertTrue(self.host.handshake())
        self.emu.ok("FAULT crc opcode=0x1001")
        self.assertEqual(self.host.command(0x1001)[5], 0)
        self.assertIn("crc", self.host.errors)
        self.assertGreaterEqual(self.emu.counters()["tx_retransmit"], 1)

    def test_sync_while_active(self):
        self.assertTrue(self.host.handshake())
        self.assertEqual(self.host.command(0x1001)[5], 0)
        self.emu.ok("FAULT sync")
        self.assertIsNone(self.host.wait_packet(lambda p: True, 0.3))
        self.assertIn(c.LINK_SYNC, self.host.link)
        # The host's answers to that SYNC and the chip's CONFIG make the link again,
        # with fresh sequence numbers on both sides.
        self.assertEqual(self.emu.ok("WAIT link_activations 2 2000"), ["link_activations=2"])
        self.host.seq = self.host.expected = 0
        self.assertEqual(self.host.command(0x1001)[5], 0)
        counters = self.emu.counters()
        self.assertEqual((counters["injected_sync"], counters["link_activations"]), (1, 2))

    def test_control_errors(self):
        cases = [
            ("NOPE", "ERR unknown command NOPE"),
            ("FAULT status", "ERR status needs opcode=XXXX (or opcode=any)"),
            ("FAULT delay opcode=0x1001", "ERR delay needs ms=N"),
            ("FAULT crc colour=red", "ERR unknown parameter colour"),
            ("FAULT crc count", "ERR parameter count is not key=value"),
            ("SET colour red", "ERR unknown option colour"),
            ("SET bdaddr_src 12", "ERR device address value must be 16 hex digits"),
            ("CLEAR everything", "ERR CLEAR counters|record|faults|all"),
        ]
        for line, want in cases:
            self.assertEqual(self.emu.request(line), ([], want), line)
        self.assertEqual(self.emu.ok("FAULTS"), [])
        self.assertEqual(self.emu.ok("FAULT drop type=4 count=2 after=1"), ["id=1"])
        self.assertEqual(self.emu.ok("FAULTS"),
                         ["id=1 kind=drop type=4 opcode=any count=2 after=1 hits=0"])

    def test_wait_and_clear(self):
        lines, last = self.emu.request("WAIT link active 100")
        self.assertEqual(last, "ERR timeout")
        self.assertTrue(self.host.handshake())
        self.assertEqual(self.emu.ok("WAIT link active 1000"), ["link=active"])
        self.emu.ok("CLEAR all")
        self.assertEqual(self.emu.counters(), {})


class BringUp(unittest.TestCase):
    def run_case(self, variant, shape, rom=0, baud=500000, src8=SRC8):
        emu = fx.Emu("--variant", variant, "--bdaddr-src", src8.hex(), "--expect-baud", str(baud),
                     shape=shape, rom=rom, variant=variant)
        self.addCleanup(emu.close)
        host = emu.host()
        self.addCleanup(host.close)
        self.assertTrue(host.handshake())
        lmp = fx.bring_up(emu, host, variant, baud, src8)
        self.assertEqual(lmp, 10 if variant == "b" else 6)
        st = emu.status()
        self.assertEqual(st["download"], "pass", st["download_detail"])
        self.assertEqual(st["baud_check"], "pass")
        self.assertEqual(st["chip_baud"], str(baud))
        return emu, host

    def test_variants_and_shapes(self):
        for variant, shape, rom, baud in [("a", "normal", 0, 500000), ("b", "wrap", 1, 921600),
                                          ("a", "exact", 2, 500000)]:
            with self.subTest(variant=variant, shape=shape):
                self.run_case(variant, shape, rom, baud)

    def test_wrong_address_fails(self):
        emu = fx.Emu("--bdaddr-src", SRC8.hex())
        self.addCleanup(emu.close)
        host = emu.host()
        self.addCleanup(host.close)
        self.assertTrue(host.handshake())
        fx.bring_up(emu, host, "a", 500000, bytes(8))
        st = emu.status()
        self.assertEqual(st["download"], "fail")
        self.assertIn("device address", st["download_detail"])

    def test_address_from_build_prop(self):
        cases = [("0011223344005566", SRC8), ("not-hex", bytes(8))]
        for text, src8 in cases:
            with self.subTest(value=text):
                emu = fx.Emu()
                self.addCleanup(emu.close)
                os.makedirs(os.path.join(emu.root, "system"), exist_ok=True)
                with open(os.path.join(emu.root, "system/build.prop"), "w") as f:
                    f.write("# props\npersist.hux.bdaddr_src = %s\n" % text)
                host = emu.host()
                self.addCleanup(host.close)
                self.assertTrue(host.handshake())
                fx.bring_up(emu, host, "a", 500000, src8)
                self.assertEqual(emu.status()["download"], "pass")

    def test_restart_needs_the_raw_reset(self):
        emu, host = self.run_case("a", "normal")
        host.close()
        # A new host at 115200 cannot reach a chip left at the operating rate.
        h2 = emu.host(115200)
        self.addCleanup(h2.close)
        self.assertFalse(h2.handshake(0.5))
        self.assertGreater(emu.counters()["baud_mismatch_rx_bytes"], 0)
        # The raw reset at the operating rate brings the chip back to 115200.
        h2.set_baud(500000)
        h2.write_raw(RAW_RESET)
        self.assertEqual(emu.ok("WAIT raw_resets 1 2000"), ["raw_resets=1"])
        h2.set_baud(115200)
        h2.active = h2.synced = False
        self.assertTrue(h2.handshake())
        st = emu.status()
        self.assertEqual((st["chip_baud"], st["patched"], st["download"]), ("115200", "0", "none"))

    def test_enable_line_frees_a_stuck_chip(self):
        emu, host = self.run_case("a", "normal")
        node = os.path.join(emu.root, "sys/class/sensor_i2c/bt")
        os.makedirs(os.path.dirname(node))

        def toggle(n):
            with open(node, "wb") as f:
                f.write(b"0")
            emu.ok("WAIT power_off_edges %d 2000" % n)
            with open(node, "wb") as f:
                f.write(b"1")
            emu.ok("WAIT power_edges %d 2000" % n)
        toggle(1)
        self.assertEqual(emu.counters()["power_resets"], 1)
        self.assertEqual(emu.status()["chip_baud"], "115200")
        # Toggling again leaves the chip in its power-up state alone.
        toggle(2)
        self.assertEqual(emu.counters()["power_resets"], 1)

    def test_raw_reset_ignored_by_rom_code(self):
        emu = fx.Emu()
        self.addCleanup(emu.close)
        host = emu.host()
        self.addCleanup(host.close)
        self.assertTrue(host.handshake())
        # Sent when the chip expects sequence number 7: still not a packet of the link.
        for _ in range(7):
            self.assertEqual(host.command(0x1001)[5], 0)
        host.write_raw(RAW_RESET)
        self.assertEqual(emu.ok("WAIT raw_resets_ignored 1 2000"), ["raw_resets_ignored=1"])
        self.assertEqual(emu.counters().get("raw_resets", 0), 0)
        self.assertEqual(host.command(0x1001)[5], 0)
        self.assertEqual(emu.counters()["commands"], 8)


class LinePacing(unittest.TestCase):
    def test_acl_paced_at_line_rate(self):
        emu = fx.Emu("--line-rate", "auto", "--acl-sink")
        self.addCleanup(emu.close)
        host = emu.host()
        self.addCleanup(host.close)
        self.assertTrue(host.handshake())
        n, size = 8, 1000
        start = time.monotonic()
        for i in range(n):
            acl = bytes([0x01, 0x20, size & 0xFF, size >> 8]) + bytes([i]) * size
            host.send(c.TYPE_ACL, acl)
            self.assertIsNotNone(host.wait_packet(lambda p: p.payload[:1] == b"\x13", 5.0))
        elapsed = time.monotonic() - start
        # A UART at 115200 bit/s with 11 bits per byte carries these bytes no faster.
        self.assertGreaterEqual(elapsed, 0.95 * n * (size + 12) * 11 / 115200)
        self.assertEqual(emu.counters()["acl_from_host_bytes"], n * (size + 4))
        heads = [r.split("head=")[1][:10] for r in emu.ok("RECORD")[1:]]
        self.assertEqual(heads, ["0120e803%02x" % i for i in range(n)])


if __name__ == "__main__":
    unittest.main()
