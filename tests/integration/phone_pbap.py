"""The phone agent's phone-book server (phone_agent.py runs it): a PBAP server
equipment on Bumble's RFCOMM and SDP, built here from the public OBEX and PBAP
standards, with digest authentication both ways checked by hashlib.
Commands (one line each):

    PBAP_SERVE <channel>            an SDP record of the server (0x112F) on the channel and an
                                    RFCOMM server on it -> PBAP_SERVING <channel> <record handle>
    PBAP_BOOK <name> <path>         serve the file's bytes for the object name (e.g. telecom/pb.vcf)
    PBAP_PARAMS <size> <missed>     PhonebookSize and NewMissedCalls in every final answer
    PBAP_PART <bytes>               body bytes per answer (default 2000)
    PBAP_MODE <mode>                the answer to CONNECT: ok, max254, nowho, forbidden; and
                                    empty-continue: the first answer to a pull is a Continue
                                    with parameters and no body; silent: CONNECT is not answered;
                                    rechallenge: every CONNECT, answered or not, gets a new
                                    challenge (a phone that takes no digest)
    PBAP_PIN <pin>|-                challenge the head unit (0xC1) and check its digest with the PIN
    PBAP_OWN_PIN <pin>              the password the phone answers the head unit's challenge with
    PBAP_DELAY <ms>                 each answer to a GET sent that much later (default 0)
Events: PBAP_DLC_OPEN <dlci>, PBAP_DLC_CLOSED <dlci> (the head unit's DISC), PBAP_RX <hex>
(each joined packet), PBAP_CHALLENGED, PBAP_DIGEST ok|bad (the head unit's answer to our
challenge), PBAP_GET <name> filter=<hex>|- format=<n>|- max=<n>|- (each pull's name and
application parameters), PBAP_SERVED <name> <bytes>."""

import asyncio
import hashlib
import os
import struct

from bumble import core, rfcomm

PSE_UUID = 0x112F
PBAP_TARGET = bytes.fromhex("796135F0F0C511D8096608002 00C9A66".replace(" ", ""))
HANDLE_BASE = 0x00030000
CONNECTION_ID = 1
SERVER_MAX = 0x4000
FRAME = 1012

CONNECT, DISCONNECT, SETPATH, ABORT = 0x80, 0x81, 0x85, 0xFF
CONTINUE, SUCCESS, UNAUTHORIZED, FORBIDDEN, NOT_FOUND, BAD = 0x90, 0xA0, 0xC1, 0xC3, 0xC4, 0xC0
H_NAME, H_TYPE, H_TARGET, H_BODY, H_EOB, H_WHO, H_APP, H_CHAL, H_RESP, H_CID = (
    0x01, 0x42, 0x46, 0x48, 0x49, 0x4A, 0x4C, 0x4D, 0x4E, 0xCB)


def header(hid, value):
    if hid & 0xC0 == 0xC0:
        return bytes([hid]) + struct.pack(">I", value)
    return bytes([hid]) + struct.pack(">H", len(value) + 3) + value


def packet(code, body):
    return bytes([code]) + struct.pack(">H", len(body) + 3) + body


def headers(pkt, start):
    """{id: value} of the packet's headers from byte start (first of each id)."""
    out, off, end = {}, start, min(len(pkt), struct.unpack(">H", pkt[1:3])[0])
    while off < end:
        hid = pkt[off]
        kind = hid & 0xC0
        if kind in (0x00, 0x40):
            if off + 3 > end:
                break
            n = struct.unpack(">H", pkt[off + 1:off + 3])[0]
            if n < 3 or off + n > end:
                break
            out.setdefault(hid, pkt[off + 3:off + n])
        elif kind == 0x80:
            n = 2
            out.setdefault(hid, pkt[off + 1])
        else:
            n = 5
            if off + 5 > end:
                break
            out.setdefault(hid, struct.unpack(">I", pkt[off + 1:off + 5])[0])
        off += n
    return out


def triples(value):
    out, off = {}, 0
    while off + 2 <= len(value):
        tag, n = value[off], value[off + 1]
        out[tag] = value[off + 2:off + 2 + n]
        off += 2 + n
    return out


def digest(nonce, pin):
    return hashlib.md5(nonce + b":" + pin.encode()).digest()


class ObexSession:
    """One head unit on one DLC."""

    def __init__(self, owner, dlc):
        self.owner = owner
        self.dlc = dlc
        self.rx = b""
        self.nonce = None
        self.data = None
        self.offset = 0
        self.first = True
        self.client_max = 255

    def feed(self, data):
        self.rx += bytes(data)
        while len(self.rx) >= 3:
            n = struct.unpack(">H", self.rx[1:3])[0]
            if n < 3 or len(self.rx) < n:
                return
            pkt, self.rx = self.rx[:n], self.rx[n:]
            self.owner.out("PBAP_RX", pkt.hex())
            self.handle(pkt)

    def send(self, pkt):
        self.dlc.write(pkt)

    def send_get_answer(self, pkt):
        delay = self.owner.delay_ms
        if not delay:
            self.send(pkt)
            return

        def late():
            if self.owner.session is self:
                self.send(pkt)
        asyncio.get_event_loop().call_later(delay / 1000.0, late)

    def handle(self, pkt):
        op = pkt[0]
        if op == CONNECT:
            self.connect(pkt)
        elif op & 0x7F == 0x03:
            self.get(pkt)
        elif op == SETPATH:
            self.send(packet(SUCCESS, b""))
        elif op == ABORT:
            self.data = None
            self.send(packet(SUCCESS, b""))
        elif op == DISCONNECT:
            self.send(packet(SUCCESS, b""))
        else:
            self.send(packet(BAD, b""))

    def connect(self, pkt):
        o = self.owner
        self.client_max = struct.unpack(">H", pkt[5:7])[0]
        h = headers(pkt, 7)
        fields = bytes([0x10, 0x00])
        if o.mode == "silent":
            return
        if o.mode == "rechallenge":
            if H_RESP in h and self.nonce is not None:
                got = triples(h[H_RESP]).get(0x00)
                o.out("PBAP_DIGEST", "ok" if o.pin is not None and got == digest(self.nonce, o.pin) else "bad")
            self.nonce = os.urandom(16)
            o.out("PBAP_CHALLENGED")
            chal = header(H_CHAL, bytes([0x00, 0x10]) + self.nonce)
            self.send(packet(UNAUTHORIZED, fields + struct.pack(">H", SERVER_MAX) + chal))
            return
        if o.pin is not None:
            if self.nonce is None or H_RESP not in h:
                self.nonce = os.urandom(16)
                chal = header(H_CHAL, bytes([0x00, 0x10]) + self.nonce)
                o.out("PBAP_CHALLENGED")
                self.send(packet(UNAUTHORIZED, fields + struct.pack(">H", SERVER_MAX) + chal))
                return
            ok = triples(h[H_RESP]).get(0x00) == digest(self.nonce, o.pin)
            o.out("PBAP_DIGEST", "ok" if ok else "bad")
            self.nonce = None
            if not ok:
                self.send(packet(FORBIDDEN, fields + struct.pack(">H", SERVER_MAX)))
                return
        if o.mode == "forbidden" or h.get(H_TARGET) != PBAP_TARGET:
            self.send(packet(FORBIDDEN, fields + struct.pack(">H", SERVER_MAX)))
            return
        body = fields + struct.pack(">H", 254 if o.mode == "max254" else SERVER_MAX)
        body += header(H_CID, CONNECTION_ID)
        if o.mode != "nowho":
            body += header(H_WHO, PBAP_TARGET)
        if H_CHAL in h:
            nonce = triples(h[H_CHAL]).get(0x00, b"")
            body += header(H_RESP, bytes([0x00, 0x10]) + digest(nonce, o.own_pin))
        self.send(packet(SUCCESS, body))

    def get(self, pkt):
        o = self.owner
        h = headers(pkt, 3)
        if H_NAME in h or H_TYPE in h:
            name = h.get(H_NAME, b"").decode("utf-16-be").rstrip("\0")
            app = triples(h.get(H_APP, b""))
            o.out("PBAP_GET", name or "-",
                  "filter=" + (app[0x06].hex() if 0x06 in app else "-"),
                  "format=" + (str(app[0x07][0]) if 0x07 in app else "-"),
                  "max=" + (str(struct.unpack(">H", app[0x04])[0]) if 0x04 in app else "-"))
            if name not in o.books:
                self.send(packet(NOT_FOUND, b""))
                return
            self.data, self.offset, self.name = o.books[name], 0, name
            if o.mode == "empty-continue" and self.first:
                self.first = False
                app = header(H_APP, bytes([0x08, 0x02]) + struct.pack(">H", o.size))
                self.send(packet(CONTINUE, app))
                return
        if self.data is None:
            self.send(packet(BAD, b""))
            return
        part = min(o.part, self.client_max - 64)
        chunk = self.data[self.offset:self.offset + part]
        self.offset += len(chunk)
        if self.offset < len(self.data):
            self.send_get_answer(packet(CONTINUE, header(H_BODY, chunk)))
            return
        app = b""
        if o.size is not None:
            app = header(H_APP, bytes([0x08, 0x02]) + struct.pack(">H", o.size) + bytes([0x09, 0x01, o.missed]))
        self.send_get_answer(packet(SUCCESS, app + header(H_EOB, chunk)))
        o.out("PBAP_SERVED", self.name, len(self.data))
        self.data = None


class PhonePbap:
    def __init__(self, agent, out):
        self.agent = agent
        self.out = out
        self.books = {}
        self.size = None
        self.missed = 0
        self.part = 2000
        self.mode = "ok"
        self.pin = None
        self.own_pin = "0000"
        self.delay_ms = 0
        self.session = None

    async def cmd_pbap_serve(self, channel):
        ch = int(channel)
        handle = HANDLE_BASE + ch
        records = dict(self.agent.device.sdp_service_records)
        records[handle] = rfcomm.make_service_sdp_records(handle, ch, core.UUID.from_16_bits(PSE_UUID))
        self.agent.device.sdp_service_records = records
        rfc = self.agent.rfc
        if rfc.server is None:
            rfc.server = rfcomm.Server(self.agent.device)
            rfc.server.on("start", rfc._on_start)
        # The phone answers the negotiation with the head unit's own frame size.
        rfc.server.listen(self._take_dlc, ch, FRAME, 7)
        self.out("PBAP_SERVING", ch, "0x%08X" % handle)

    def _take_dlc(self, dlc):
        session = ObexSession(self, dlc)
        self.session = session
        dlc.sink = session.feed
        # Bumble's channel tells nothing of the head unit's DISC: it is seen here.
        plain = dlc.on_disc_frame

        def disc(frame):
            self._dlc_closed(session)
            plain(frame)
        dlc.on_disc_frame = disc
        self.out("PBAP_DLC_OPEN", dlc.dlci)

    def _dlc_closed(self, session):
        if self.session is session:
            self.session = None
        self.out("PBAP_DLC_CLOSED", session.dlc.dlci)

    async def cmd_pbap_book(self, name, path):
        with open(path, "rb") as f:
            self.books[name] = f.read()
        self.out("PBAP_BOOK", name, len(self.books[name]))

    async def cmd_pbap_params(self, size, missed):
        self.size, self.missed = int(size), int(missed)
        self.out("PBAP_PARAMS", size, missed)

    async def cmd_pbap_part(self, n):
        self.part = int(n)
        self.out("PBAP_PART", n)

    async def cmd_pbap_mode(self, mode):
        self.mode = mode
        self.out("PBAP_MODE", mode)

    async def cmd_pbap_pin(self, pin):
        self.pin = None if pin == "-" else pin
        self.out("PBAP_PIN_SET")

    async def cmd_pbap_own_pin(self, pin):
        self.own_pin = pin
        self.out("PBAP_OWN_PIN_SET")

    async def cmd_pbap_delay(self, ms):
        self.delay_ms = int(ms)
        self.out("PBAP_DELAY", ms)
