#!/usr/bin/python3
"""Bitwise TS 07.10 FCS (reflected CRC-8 x^8 + x^2 + x + 1, initial 0xFF,
complemented), written without the nibble table the stack uses, as an
independent reference. Each argument is a hex string; one FCS is printed per
argument as two hex digits."""

import sys


def fcs(data):
    crc = 0xFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xE0 if crc & 1 else crc >> 1
    return crc ^ 0xFF


if __name__ == "__main__":
    for arg in sys.argv[1:]:
        print("%02X" % fcs(bytes.fromhex(arg)))
