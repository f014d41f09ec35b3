"""RFCOMM frames of a btsnoop trace, read independently of tshark: the trace
records, ACL reassembly per link and direction, the L2CAP channels opened on
PSM 3 (from the signalling), and each frame's fields with its FCS checked
against a bitwise CRC-8 (TS 07.10: reflected x^8 + x^2 + x + 1, initial
0xFF, result complemented). Also the credit walk of a DLC: how many data
frames a side sent against the credits the other side had given it."""

import os
import struct
import sys

# The one bitwise FCS reference of the RFCOMM tests (no table, apart from the stack's).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "rfcomm"))
from fcs_reference import fcs as fcs_bitwise  # noqa: E402

BTSNOOP_MAGIC = b"btsnoop\0"
DATALINK_H4 = 1002
H4_ACL = 0x02
H4_EVENT = 0x04
EVT_DISCONNECTION_COMPLETE = 0x05
PSM_RFCOMM = 3
SIG_CID = 1
SIG_CONN_REQ = 0x02
SIG_CONN_RSP = 0x03
SIG_DISCONN_REQ = 0x06
SIG_DISCONN_RSP = 0x07

SABM, UA, DM, DISC, UIH = 0x2F, 0x63, 0x0F, 0x43, 0xEF
FRAME_NAMES = {SABM: "SABM", UA: "UA", DM: "DM", DISC: "DISC", UIH: "UIH"}
# Multiplexer command types (the type byte's bits 2-7).
MCC_PN, MCC_MSC, MCC_RPN, MCC_RLS, MCC_TEST, MCC_FCON, MCC_FCOFF, MCC_NSC = 0x20, 0x38, 0x24, 0x14, 0x08, 0x28, 0x18, 0x04

SENT, RECEIVED = "hu", "phone"     # who sent a frame: the head unit (host side of the trace) or its peer


def btsnoop_records(path):
    """(record number from 1, sent by the host, time in seconds, packet bytes) of every record."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != BTSNOOP_MAGIC:
        raise ValueError("not a btsnoop file")
    version, link = struct.unpack(">II", data[8:16])
    if link != DATALINK_H4:
        raise ValueError("datalink %d is not H4" % link)
    pos, n, out = 16, 0, []
    while pos + 24 <= len(data):
        _orig, incl, flags, _drops, ts = struct.unpack(">IIIIq", data[pos:pos + 24])
        pos += 24
        n += 1
        out.append((n, not flags & 1, ts / 1e6, data[pos:pos + incl]))
        pos += incl
    return out


def l2cap_packets(records):
    """(record number of the last fragment, its time, sender, handle, cid, payload) of every whole
    L2CAP packet; the end of a link as (record number, time, None, handle, None, b"")."""
    partial = {}
    out = []
    for n, sent, ts, pkt in records:
        if len(pkt) >= 6 and pkt[0] == H4_EVENT and pkt[1] == EVT_DISCONNECTION_COMPLETE and pkt[3] == 0:
            # The link went: a packet with no cid stands for its end.
            out.append((n, ts, None, struct.unpack("<H", pkt[4:6])[0] & 0x0FFF, None, b""))
            continue
        if not pkt or pkt[0] != H4_ACL or len(pkt) < 5:
            continue
        hf, length = struct.unpack("<HH", pkt[1:5])
        handle, pb = hf & 0x0FFF, (hf >> 12) & 3
        body = pkt[5:5 + length]
        key = (sent, handle)
        if pb in (0, 2):
            partial[key] = bytearray(body)
        elif key in partial:
            partial[key] += body
        else:
            continue
        buf = partial[key]
        if len(buf) >= 4:
            plen, cid = struct.unpack("<HH", buf[:4])
            if len(buf) >= 4 + plen:
                out.append((n, ts, SENT if sent else RECEIVED, handle, cid, bytes(buf[4:4 + plen])))
                del partial[key]
    return out


def signals(packets):
    """(record number, time, sender, code, identifier, body) of every signalling command."""
    out = []
    for n, ts, who, _handle, cid, pl in packets:
        if cid != SIG_CID:
            continue
        pos = 0
        while pos + 4 <= len(pl):
            code, ident, ln = pl[pos], pl[pos + 1], struct.unpack("<H", pl[pos + 2:pos + 4])[0]
            out.append((n, ts, who, code, ident, pl[pos + 4:pos + 4 + ln]))
            pos += 4 + ln
    return out


def rfcomm_frames_of(packets):
    """(record number, time, sender, payload) of every packet on an L2CAP channel on PSM 3 while it
    was open (from the connection response to the disconnection or the link's end: channel ids and
    link handles are used again)."""
    asked = {}      # (requester, handle, identifier) -> requester's source cid
    open_chans = set()  # (sender, handle, the cid it writes to)
    out = []
    for n, ts, who, handle, cid, pl in packets:
        if cid is None:
            open_chans = {c for c in open_chans if c[1] != handle}
            continue
        if (who, handle, cid) in open_chans:
            out.append((n, ts, who, pl))
        if cid != SIG_CID:
            continue
        pos = 0
        while pos + 4 <= len(pl):
            code, ident, ln = pl[pos], pl[pos + 1], struct.unpack("<H", pl[pos + 2:pos + 4])[0]
            body = pl[pos + 4:pos + 4 + ln]
            pos += 4 + ln
            other = RECEIVED if who == SENT else SENT
            if code == SIG_CONN_REQ and len(body) >= 4:
                psm, scid = struct.unpack("<HH", body[:4])
                if psm == PSM_RFCOMM:
                    asked[(who, handle, ident)] = scid
            elif code == SIG_CONN_RSP and len(body) >= 8:
                dcid, scid, result = struct.unpack("<HHH", body[:6])
                if result == 0 and asked.pop((other, handle, ident), None) == scid:
                    # The requester writes to the responder's cid, the responder to the requester's.
                    open_chans |= {(other, handle, dcid), (who, handle, scid)}
            elif code in (SIG_DISCONN_REQ, SIG_DISCONN_RSP) and len(body) >= 4:
                dcid, scid = struct.unpack("<HH", body[:4])
                # The request names (the receiver's cid, the sender's); the response repeats them.
                sender, receiver = (who, other) if code == SIG_DISCONN_REQ else (other, who)
                open_chans -= {(sender, handle, dcid), (receiver, handle, scid)}
    return out


class Frame:
    """One RFCOMM frame as sent, with its fields and the FCS check."""

    def __init__(self, number, ts, who, raw):
        self.number, self.ts, self.who, self.raw = number, ts, who, raw
        self.kind = self.dlci = self.fcs = self.fcs_expected = None
        self.info = b""
        self.ok = len(raw) >= 4 and raw[0] & 1
        if not self.ok:
            return
        self.address, self.control = raw[0], raw[1]
        self.dlci, self.cr = raw[0] >> 2, (raw[0] >> 1) & 1
        self.kind, self.pf = raw[1] & 0xEF, (raw[1] >> 4) & 1
        if raw[2] & 1:
            self.length, hdr = raw[2] >> 1, 3
        else:
            self.length, hdr = (raw[2] >> 1) | (raw[3] << 7), 4
        # UIH frames' FCS covers address and control, the others' the length too.
        covered = raw[:2] if self.kind == UIH else raw[:hdr]
        self.credits = None
        if self.kind == UIH and self.pf:
            self.credits = raw[hdr] if hdr < len(raw) - 1 else None
            hdr += 1
        self.info = raw[hdr:-1]
        self.fcs = raw[-1]
        self.fcs_expected = fcs_bitwise(covered)
        # Every field must add up to the frame's size.
        self.ok = len(self.info) == self.length and (self.kind != UIH or not self.pf or self.credits is not None)

    @property
    def name(self):
        return FRAME_NAMES.get(self.kind, "0x%02X" % self.kind)

    def mcc(self):
        """(type, command, value) of a multiplexer command on DLCI 0, else None."""
        if self.dlci != 0 or self.kind != UIH or len(self.info) < 2:
            return None
        t, pos = self.info[0], 1
        ln = 0
        shift = 0
        while pos < len(self.info):
            b = self.info[pos]
            pos += 1
            ln |= (b >> 1) << shift
            shift += 7
            if b & 1:
                break
        return t >> 2, bool(t & 2), bytes(self.info[pos:pos + ln])

    def __repr__(self):
        if self.kind is None:
            return "#%d %s unreadable %s" % (self.number, self.who, self.raw.hex())
        return "#%d %s %s dlci=%d len=%d fcs=%02x/%02x" % (self.number, self.who, self.name, self.dlci,
                                                          len(self.info), self.fcs, self.fcs_expected)


def rfcomm_frames(path):
    """Every RFCOMM frame of the trace, in order."""
    return [Frame(n, ts, who, pl) for n, ts, who, pl in rfcomm_frames_of(l2cap_packets(btsnoop_records(path)))]


def bad_frames(frames):
    """The frames whose fields do not add up or whose FCS is not the recomputed one."""
    return [f for f in frames if not f.ok or f.fcs != f.fcs_expected]


def credit_walk(frames, dlci, sender):
    """(data frames `sender` sent on the DLCI, credits the other side gave it, first frame sent
    beyond the credits or None). Credits come from the other side's PN for the DLCI (command or
    response) and the credit bytes of its frames on the DLCI, in trace order."""
    giver = RECEIVED if sender == SENT else SENT
    given = used = 0
    beyond = None
    for f in frames:
        if not f.ok:
            continue
        m = f.mcc()
        if m and m[0] == MCC_PN and f.who == giver and len(m[2]) == 8 and m[2][0] == dlci:
            given += m[2][7] & 7
        elif f.dlci == dlci and f.kind == UIH:
            if f.who == giver and f.credits:
                given += f.credits
            elif f.who == sender and f.info:
                used += 1
                if used > given and beyond is None:
                    beyond = f
    return used, given, beyond
