"""H4 framing (one indicator byte + HCI packet), as btvirt speaks it on its sockets."""

H4_CMD = 0x01
H4_ACL = 0x02
H4_SCO = 0x03
H4_EVT = 0x04

MAX_BUFFER = 1 << 20


# Packet boundary flags of an ACL header (bits 12-13 of its first 16-bit word).
ACL_PB_MASK = 0x30
ACL_PB_FIRST_NON_FLUSHABLE = 0x00
ACL_PB_FIRST_FLUSHABLE = 0x20


def acl_first_to_host(pkt):
    """An ACL packet as a controller hands it to its host: a first fragment always
    carries PB 10b there (btvirt passes the sender's 00b through unchanged)."""
    if len(pkt) >= 2 and pkt[1] & ACL_PB_MASK == ACL_PB_FIRST_NON_FLUSHABLE:
        return bytes([pkt[0], (pkt[1] & ~ACL_PB_MASK & 0xFF) | ACL_PB_FIRST_FLUSHABLE]) + bytes(pkt[2:])
    return pkt


class H4Error(Exception):
    pass


def _needed(buf):
    """Total length of the packet at the start of buf, or None when its header is incomplete."""
    t = buf[0]
    if t == H4_EVT:
        return 3 + buf[2] if len(buf) >= 3 else None
    if t == H4_ACL:
        return 5 + (buf[3] | (buf[4] << 8)) if len(buf) >= 5 else None
    if t == H4_SCO:
        return 4 + buf[3] if len(buf) >= 4 else None
    if t == H4_CMD:
        return 4 + buf[3] if len(buf) >= 4 else None
    raise H4Error("unknown H4 packet indicator 0x%02x" % t)


class H4Reader:
    """Splits a byte stream into whole H4 packets: [(indicator, packet bytes)]."""

    def __init__(self):
        self.buf = bytearray()

    def feed(self, data):
        self.buf += data
        if len(self.buf) > MAX_BUFFER:
            raise H4Error("H4 stream out of step")
        out = []
        while self.buf:
            n = _needed(self.buf)
            if n is None or len(self.buf) < n:
                break
            out.append((self.buf[0], bytes(self.buf[1:n])))
            del self.buf[:n]
        return out
