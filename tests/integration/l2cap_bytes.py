"""Byte shapes shared by the L2CAP scenarios and the phone agent (no Bumble needed)."""

import struct


def pattern(n):
    """n bytes of the counting pattern 00 01 .. ff 00 .., as the stand-in's size= writes."""
    return bytes(i & 0xFF for i in range(n))


def signalling(code, identifier, payload=b""):
    """A signalling command's bytes: code, identifier, length, payload."""
    return struct.pack("<BBH", code, identifier, len(payload)) + payload
