import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "emuctl"))
import h5codec as c  # noqa: E402

RAW_RESET = bytes.fromhex("c0f73100d7030c000590c0")


class CrcAndChecksum(unittest.TestCase):
    def test_crc_vectors(self):
        cases = [
            # (data, crc as sent) - the catalogue check value of the reflected
            # CCITT CRC with initial 0xFFFF is 0x6F91; bit-reversed 0x89F6.
            (b"123456789", 0x89F6),
            (bytes.fromhex("f73100d7030c00"), 0x0590),
            (b"", 0xFFFF),
        ]
        for data, want in cases:
            self.assertEqual(c.crc16(data), want, data.hex())

    def test_header_checksum(self):
        self.assertEqual(c.hdr_checksum(0xF7, 0x31, 0x00), 0xD7)
        for b0, b1, b2 in [(0, 0, 0), (0xFF, 0xFF, 0xFF), (0x40, 0x0F, 0x00)]:
            self.assertEqual((b0 + b1 + b2 + c.hdr_checksum(b0, b1, b2)) & 0xFF, 0xFF)

    def test_raw_reset_frame(self):
        self.assertEqual(c.frame(7, 6, True, True, c.TYPE_CMD, bytes([3, 0x0C, 0])), RAW_RESET)

    def test_header_fields(self):
        h = c.build_header(5, 3, True, True, 4, 0x123)
        self.assertEqual(h[:3], bytes([0xDD, 0x34, 0x12]))
        pkt, err = c.parse_packet(c.build_packet(5, 3, True, True, 4, bytes(0x123)))
        self.assertIsNone(err)
        self.assertEqual((pkt.seq, pkt.ack, pkt.reliable, pkt.crc, pkt.ptype, len(pkt.payload)),
                         (5, 3, True, True, 4, 0x123))


class Slip(unittest.TestCase):
    def test_escape_table(self):
        cases = [
            (bytes([0x01, 0xC0, 0x02]), bytes([0x01, 0xDB, 0xDC, 0x02])),
            (bytes([0xDB]), bytes([0xDB, 0xDD])),
            (bytes([0xDB, 0xDC]), bytes([0xDB, 0xDD, 0xDC])),
            (bytes([0x11, 0x13]), bytes([0x11, 0x13])),    # never escaped when sent
        ]
        for raw, esc in cases:
            self.assertEqual(c.slip_escape(raw), esc)
            self.assertEqual(c.SlipDecoder().feed(bytes([0xC0]) + esc + bytes([0xC0])), [raw])

    def test_decoder_cases(self):
        cases = [
            ("xon/xoff escapes", "c0dbdedbdfc0", [bytes([0x11, 0x13])]),
            ("bytes before a frame", "0102c0aac0", [bytes([0xAA])]),
            ("run of delimiters", "c0c0c0aac0c0bbc0", [bytes([0xAA]), bytes([0xBB])]),
            ("bad escape abandons", "c0aadb01bbc0ccc0", ["escape", bytes([0xCC])]),
            ("escape then delimiter", "c0aadbc0ccc0", ["escape", bytes([0xCC])]),
        ]
        for name, wire, want in cases:
            self.assertEqual(c.SlipDecoder().feed(bytes.fromhex(wire)), want, name)

    def test_split_input(self):
        wire = c.frame(1, 2, True, True, 2, bytes([0xC0, 0xDB] * 10))
        dec = c.SlipDecoder()
        out = []
        for b in wire:
            out += dec.feed(bytes([b]))
        self.assertEqual(len(out), 1)
        pkt, err = c.parse_packet(out[0])
        self.assertEqual(pkt.payload, bytes([0xC0, 0xDB] * 10))

    def test_oversize(self):
        dec = c.SlipDecoder(max_len=8)
        self.assertEqual(dec.feed(bytes([0xC0]) + bytes(9) + bytes([0xC0, 1, 0xC0])), ["oversize", bytes([1])])


class ParseOrder(unittest.TestCase):
    def test_errors_in_order(self):
        good = bytearray(c.build_packet(1, 0, True, True, 1, b"\x03\x0c\x00"))
        bad_sum = bytearray(good)
        bad_sum[3] ^= 1
        bad_crc = bytearray(good)
        bad_crc[-1] ^= 1
        short_body = bytearray(good[:-1])
        cases = [
            (good[:3], c.ERR_SHORT),
            (bad_sum, c.ERR_CHECKSUM),
            (short_body, c.ERR_LENGTH),
            (bad_crc, c.ERR_CRC),
            (good, None),
        ]
        for body, want in cases:
            self.assertEqual(c.parse_packet(bytes(body))[1], want)


if __name__ == "__main__":
    unittest.main()
