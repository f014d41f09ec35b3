"""Three-wire UART wire format: SLIP framing, packet header, data integrity check.

Pure functions and one incremental SLIP decoder; no I/O, so the codec can be
checked against fixed byte vectors.
"""

SLIP_END = 0xC0
SLIP_ESC = 0xDB
SLIP_ESC_END = 0xDC
SLIP_ESC_ESC = 0xDD
SLIP_ESC_XON = 0xDE
SLIP_ESC_XOFF = 0xDF

HDR_LEN = 4
CRC_LEN = 2
MAX_PAYLOAD = 4095          # 12-bit length field
RX_FRAME_MAX = HDR_LEN + MAX_PAYLOAD + CRC_LEN

TYPE_ACK = 0
TYPE_CMD = 1
TYPE_ACL = 2
TYPE_SCO = 3
TYPE_EVENT = 4
TYPE_VENDOR = 13
TYPE_LINK = 15

LINK_SYNC = bytes([0x01, 0x7E])
LINK_SYNC_RSP = bytes([0x02, 0x7D])
LINK_CONFIG = bytes([0x03, 0xFC])
LINK_CONFIG_RSP = bytes([0x04, 0x7B])

_UNESCAPE = {
    SLIP_ESC_END: SLIP_END,
    SLIP_ESC_ESC: SLIP_ESC,
    SLIP_ESC_XON: 0x11,
    SLIP_ESC_XOFF: 0x13,
}


def _crc_table():
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0x8408 if c & 1 else c >> 1
        table.append(c)
    return tuple(table)


_CRC_TABLE = _crc_table()


def _bitrev16(v):
    r = 0
    for _ in range(16):
        r = (r << 1) | (v & 1)
        v >>= 1
    return r


def crc16(data):
    """CRC-CCITT, initial 0xFFFF, processed least significant bit first; the
    result is bit-reversed so that it goes on the wire most significant byte first."""
    c = 0xFFFF
    for b in data:
        c = (c >> 8) ^ _CRC_TABLE[(c ^ b) & 0xFF]
    return _bitrev16(c)


def hdr_checksum(b0, b1, b2):
    return (~(b0 + b1 + b2)) & 0xFF


def build_header(seq, ack, reliable, crc, ptype, length):
    b0 = (seq & 7) | ((ack & 7) << 3) | (0x40 if crc else 0) | (0x80 if reliable else 0)
    b1 = (ptype & 0x0F) | ((length & 0x0F) << 4)
    b2 = (length >> 4) & 0xFF
    return bytes([b0, b1, b2, hdr_checksum(b0, b1, b2)])


def build_packet(seq, ack, reliable, crc, ptype, payload):
    """Header + payload (+ CRC): the bytes between the delimiters before escaping."""
    if len(payload) > MAX_PAYLOAD:
        raise ValueError("payload too long")
    body = build_header(seq, ack, reliable, crc, ptype, len(payload)) + bytes(payload)
    if crc:
        c = crc16(body)
        body += bytes([c >> 8, c & 0xFF])
    return body


def slip_escape(body):
    out = bytearray()
    for b in body:
        if b == SLIP_END:
            out += bytes([SLIP_ESC, SLIP_ESC_END])
        elif b == SLIP_ESC:
            out += bytes([SLIP_ESC, SLIP_ESC_ESC])
        else:
            out.append(b)
    return bytes(out)


def slip_frame(body):
    return bytes([SLIP_END]) + slip_escape(body) + bytes([SLIP_END])


def frame(seq, ack, reliable, crc, ptype, payload):
    return slip_frame(build_packet(seq, ack, reliable, crc, ptype, payload))


class Packet:
    __slots__ = ("seq", "ack", "reliable", "crc", "ptype", "payload", "raw")

    def __init__(self, seq, ack, reliable, crc, ptype, payload, raw):
        self.seq = seq
        self.ack = ack
        self.reliable = reliable
        self.crc = crc
        self.ptype = ptype
        self.payload = payload
        self.raw = raw

    def __repr__(self):
        return "Packet(seq=%d ack=%d rel=%d crc=%d type=%d len=%d)" % (
            self.seq, self.ack, self.reliable, self.crc, self.ptype, len(self.payload))


# Results of parse_packet other than a Packet.
ERR_SHORT = "short"
ERR_CHECKSUM = "checksum"
ERR_LENGTH = "length"
ERR_CRC = "crc"


def parse_packet(body):
    """Checks one unescaped frame in a fixed order; returns (Packet, None) or (None, error)."""
    if len(body) < HDR_LEN:
        return None, ERR_SHORT
    b0, b1, b2, b3 = body[0], body[1], body[2], body[3]
    if hdr_checksum(b0, b1, b2) != b3:
        return None, ERR_CHECKSUM
    length = (b1 >> 4) | (b2 << 4)
    has_crc = bool(b0 & 0x40)
    if len(body) != HDR_LEN + length + (CRC_LEN if has_crc else 0):
        return None, ERR_LENGTH
    if has_crc:
        c = crc16(body[:HDR_LEN + length])
        if body[-2] != c >> 8 or body[-1] != c & 0xFF:
            return None, ERR_CRC
    pkt = Packet(b0 & 7, (b0 >> 3) & 7, bool(b0 & 0x80), has_crc, b1 & 0x0F,
                 bytes(body[HDR_LEN:HDR_LEN + length]), bytes(body))
    return pkt, None


class SlipDecoder:
    """Incremental SLIP receiver. feed() returns a list of items: bytes for a
    complete frame body, or the string "escape"/"oversize" for an abandoned one."""

    HUNT, BODY, ESC = range(3)

    def __init__(self, max_len=RX_FRAME_MAX):
        self.max_len = max_len
        self.state = self.HUNT
        self.buf = bytearray()
        self.in_frame = False

    def feed(self, data):
        out = []
        for b in data:
            if self.state == self.HUNT:
                if b == SLIP_END:
                    self.state = self.BODY
                    self.buf = bytearray()
                continue
            if self.state == self.ESC:
                v = _UNESCAPE.get(b)
                if v is None:
                    out.append("escape")
                    self.state = self.HUNT if b != SLIP_END else self.BODY
                    self.buf = bytearray()
                    continue
                self._store(v, out)
                continue
            # BODY
            if b == SLIP_END:
                if self.buf:
                    out.append(bytes(self.buf))
                self.buf = bytearray()   # a closing delimiter may open the next frame
                continue
            if b == SLIP_ESC:
                self.state = self.ESC
                continue
            self._store(b, out)
        return out

    def _store(self, v, out):
        self.state = self.BODY
        if len(self.buf) >= self.max_len:
            out.append("oversize")
            self.state = self.HUNT
            self.buf = bytearray()
            return
        self.buf.append(v)
