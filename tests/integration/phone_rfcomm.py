"""The phone agent's RFCOMM side (phone_agent.py runs it): Bumble's RFCOMM
as server and as client with credit-based flow, data lines, a counting
pattern sender and checker per DLC, and the multiplexer commands Bumble does
not answer itself (RPN, RLS, Test, FCon, FCoff, an unknown command answered
NSC), built here from TS 07.10. Commands (one line each):

    RFC_LISTEN <channel> [frame] [credits]   -> RFC_LISTENING <channel>
    RFC_CONNECT <channel> [frame] [credits] [mtu]  multiplexer (once, L2CAP MTU default 2048) and
                                             DLC to the connected head unit
                                             -> RFC_DLC_OPEN ... | ERR RFC_CONNECT ...
    RFC_SEND <dlci> <hex>                    -> RFC_SENT <dlci> <n>
    RFC_SEND_PATTERN <dlci> <bytes>          -> RFC_SENT <dlci> <n> (once all left Bumble's queue)
    RFC_EXPECT <dlci> <bytes>                checks from the next byte on -> RFC_EXPECTING <dlci> <bytes>,
                                             then RFC_RX_DONE <dlci> <n> good|bad@<offset>
    RFC_PRINT on|off                         each received chunk as RFC_DATA <dlci> <hex> (default on)
    RFC_DLC_DISCONNECT <dlci>                -> RFC_DLC_CLOSED <dlci>
    RFC_MUX_DISCONNECT                       DISC on DLCI 0 -> RFC_MUX_CLOSED
    RFC_MCC_SEND <type> cmd|rsp <hex>|-     one multiplexer command (type as 0xNN) on DLCI 0
    RFC_PUBLISH <channel>                    an SDP record of a serial port (0x1101) on the channel
                                             -> RFC_PUBLISHED <record handle>
    RFC_PUBLISH_NAMED <channel> <uuid> <name>  an SDP record of the class (4 hex digits, or 128 bits
                                             with dashes) on the channel, with a ServiceName
                                             -> RFC_PUBLISHED <record handle>
    RFC_FIND                                 Bumble's SDP search of the connected head unit's RFCOMM
                                             channels -> RFC_CHANNELS <channel>:<uuid>,...;... | -
    RFC_DROP_DISC on|off                     the current multiplexer leaves a DISC on DLCI 0 unanswered
    RFC_STATE <dlci>                         -> RFC_STATE <dlci> tx_credits=<n> queued=<bytes not sent yet>
Events: RFC_MUX_STARTED (a head unit's multiplexer taken), RFC_DLC_OPEN <dlci> tx_credits=<n>
mtu=<n>, RFC_DLC_CLOSED <dlci>, RFC_MCC <type> cmd|rsp <hex value> (each multiplexer command
received), RFC_DATA <dlci> <hex>."""

import struct

from bumble import core, rfcomm, sdp

MCC_PN, MCC_MSC, MCC_RPN, MCC_RLS, MCC_TEST, MCC_FCON, MCC_FCOFF, MCC_NSC = 0x20, 0x38, 0x24, 0x14, 0x08, 0x28, 0x18, 0x04
# RPN answer to a query: 9600 baud, 8 data bits, 1 stop bit, no parity, no flow control,
# XON 0x11, XOFF 0x13, every parameter offered.
RPN_DEFAULTS = bytes([0x03, 0x03, 0x00, 0x11, 0x13]) + struct.pack("<H", 0x3F7F)
SERIAL_PORT_UUID = 0x1101
PUBLISHED_HANDLE_BASE = 0x00020000


def pattern(offset, n):
    """n bytes of the counting pattern (32-bit little-endian words numbered from 0) from offset."""
    first, last = offset // 4, (offset + n + 3) // 4
    words = struct.pack("<%dI" % (last - first), *[w & 0xFFFFFFFF for w in range(first, last)])
    start = offset - first * 4
    return words[start:start + n]


def parse_mcc(info):
    """(type, command, value) of one multiplexer command (EA length of any size)."""
    t, pos, ln, shift = info[0], 1, 0, 0
    while pos < len(info):
        b = info[pos]
        pos += 1
        ln |= (b >> 1) << shift
        shift += 7
        if b & 1:
            break
    return t >> 2, bool(t & 2), bytes(info[pos:pos + ln])


class Checker:
    def __init__(self):
        self.offset = 0
        self.expect = 0
        self.bad = None

    def take(self, data):
        if self.bad is None and data != pattern(self.offset, len(data)):
            want = pattern(self.offset, len(data))
            self.bad = self.offset + next(i for i in range(len(data)) if data[i] != want[i])
        self.offset += len(data)


class PhoneRfcomm:
    def __init__(self, agent, out):
        self.agent = agent
        self.out = out
        self.server = None
        self.client = None
        self.mux = None
        self.dlcs = {}
        self.checkers = {}
        self.print_data = True

    # ---- multiplexers and DLCs -------------------------------------------------
    def _take_mux(self, mux):
        self.mux = mux
        plain = mux.on_uih_frame

        def on_uih(frame):
            if frame.dlci != 0 or len(frame.information) < 2:
                return plain(frame)
            kind, command, value = parse_mcc(frame.information)
            self.out("RFC_MCC", "0x%02X" % kind, "cmd" if command else "rsp", value.hex() or "-")
            if kind in (MCC_PN, MCC_MSC):
                return plain(frame)
            if command:
                self._answer(mux, kind, value, frame.information[0])
            return None

        mux.on_uih_frame = on_uih
        pdu_in = mux.on_pdu

        def on_pdu(pdu):
            # A SABM for a DLCI nobody serves is answered with DM, as TS 07.10 has it (Bumble drops it).
            if len(pdu) >= 2 and pdu[0] >> 2 and (pdu[1] & 0xEF) == rfcomm.FrameType.SABM and \
                    (pdu[0] >> 2) not in mux.dlcs:
                c_r = 1 if mux.role == rfcomm.Multiplexer.Role.RESPONDER else 0
                mux.send_frame(rfcomm.RFCOMM_Frame.dm(c_r=c_r, dlci=pdu[0] >> 2))
                return None
            return pdu_in(pdu)

        l2cap = mux.l2cap_channel
        mux.on_pdu = on_pdu
        l2cap.sink = on_pdu
        # A multiplexer whose channel went (link loss, the head unit's close) is not reused.
        l2cap.on("close", lambda m=mux: self._mux_gone(m))

    def _mux_gone(self, mux):
        if self.mux is mux:
            self.mux = None

    def _answer(self, mux, kind, value, type_byte):
        if kind == MCC_RPN:
            reply = value if len(value) == 8 else value[:1] + RPN_DEFAULTS
        elif kind in (MCC_RLS, MCC_TEST, MCC_FCON, MCC_FCOFF):
            reply = value
        else:
            kind, reply = MCC_NSC, bytes([type_byte])
        c_r = 1 if mux.role == rfcomm.Multiplexer.Role.INITIATOR else 0
        mux.send_frame(rfcomm.RFCOMM_Frame.uih(c_r=c_r, dlci=0, information=self._mcc(kind, reply)))

    @staticmethod
    def _mcc(kind, value):
        n = len(value)
        length = bytes([n << 1 | 1]) if n < 128 else bytes([(n & 0x7F) << 1, n >> 7])
        return bytes([kind << 2 | 1]) + length + value

    def _take_dlc(self, dlc):
        self.dlcs[dlc.dlci] = dlc
        self.checkers.setdefault(dlc.dlci, Checker())
        dlc.sink = lambda data, d=dlc: self._rx(d.dlci, data)
        dlc.on("close", lambda d=dlc: self._dlc_gone(d))
        self.out("RFC_DLC_OPEN", dlc.dlci, "tx_credits=%d" % dlc.tx_credits, "mtu=%d" % dlc.mtu)

    def _dlc_gone(self, dlc):
        if self.dlcs.get(dlc.dlci) is dlc:
            del self.dlcs[dlc.dlci]
        self.out("RFC_DLC_CLOSED", dlc.dlci)

    def _rx(self, dlci, data):
        if self.print_data:
            self.out("RFC_DATA", dlci, bytes(data).hex())
        c = self.checkers.setdefault(dlci, Checker())
        c.take(bytes(data))
        if c.expect and c.offset >= c.expect:
            self.out("RFC_RX_DONE", dlci, c.offset, "good" if c.bad is None else "bad@%d" % c.bad)
            c.expect = 0

    # ---- commands --------------------------------------------------------------
    def ensure_server(self):
        """The phone's one RFCOMM server (PSM 3), made at its first use."""
        if self.server is None:
            self.server = rfcomm.Server(self.agent.device)
            self.server.on("start", self._on_start)
        return self.server

    async def ensure_mux(self, mtu=2048):
        """The multiplexer to the connected head unit, started when there is none."""
        if self.mux is None or self.mux.state != rfcomm.Multiplexer.State.CONNECTED:
            self.client = rfcomm.Client(self.agent.connection, l2cap_mtu=int(mtu))
            mux = await self.client.start()
            self._take_mux(mux)
        return self.mux

    async def cmd_rfc_listen(self, channel, frame="2000", credits="7"):
        got = self.ensure_server().listen(self._take_dlc, int(channel), int(frame), int(credits))
        self.out("RFC_LISTENING", got)

    def _on_start(self, mux):
        self._take_mux(mux)
        self.out("RFC_MUX_STARTED")

    async def cmd_rfc_connect(self, channel, frame="1012", credits="7", mtu="2048"):
        mux = await self.ensure_mux(mtu)
        dlc = await mux.open_dlc(int(channel), int(frame), int(credits))
        self._take_dlc(dlc)

    async def cmd_rfc_send(self, dlci, hexdata):
        data = bytes.fromhex(hexdata)
        self.dlcs[int(dlci)].write(data)
        self.out("RFC_SENT", dlci, len(data))

    async def cmd_rfc_send_pattern(self, dlci, nbytes):
        dlc = self.dlcs[int(dlci)]
        dlc.write(pattern(0, int(nbytes)))
        await dlc.drain()
        self.out("RFC_SENT", dlci, nbytes)

    async def cmd_rfc_expect(self, dlci, nbytes):
        c = Checker()
        c.expect = int(nbytes)
        self.checkers[int(dlci)] = c
        self.out("RFC_EXPECTING", dlci, nbytes)

    async def cmd_rfc_print(self, on):
        self.print_data = on == "on"
        self.out("RFC_PRINT", on)

    async def cmd_rfc_dlc_disconnect(self, dlci):
        await self.dlcs[int(dlci)].disconnect()

    async def cmd_rfc_mux_disconnect(self):
        await self.mux.disconnect()
        self.out("RFC_MUX_CLOSED")

    async def cmd_rfc_drop_disc(self, on):
        mux = self.mux
        if on == "on":
            mux.on_disc_frame = lambda _frame: self.out("RFC_DISC_DROPPED")
        else:
            mux.__dict__.pop("on_disc_frame", None)
        self.out("RFC_DROP_DISC", on)

    async def cmd_rfc_state(self, dlci):
        dlc = self.dlcs[int(dlci)]
        self.out("RFC_STATE", dlci, "tx_credits=%d" % dlc.tx_credits, "queued=%d" % len(dlc.tx_buffer))

    async def cmd_rfc_mcc_send(self, kind, which, hexvalue):
        mux = self.mux
        value = b"" if hexvalue == "-" else bytes.fromhex(hexvalue)
        # C/R of a command is 1 from the initiator; of a response, the inverse.
        initiator = mux.role == rfcomm.Multiplexer.Role.INITIATOR
        command = which == "cmd"
        info = bytearray(self._mcc(int(kind, 0), value))
        info[0] |= 2 if command else 0
        mux.send_frame(rfcomm.RFCOMM_Frame.uih(c_r=1 if initiator else 0, dlci=0, information=bytes(info)))
        self.out("RFC_MCC_SENT", kind, which)

    async def cmd_rfc_publish(self, channel):
        handle = PUBLISHED_HANDLE_BASE + int(channel)
        records = dict(self.agent.device.sdp_service_records)
        records[handle] = rfcomm.make_service_sdp_records(handle, int(channel),
                                                          core.UUID.from_16_bits(SERIAL_PORT_UUID))
        self.agent.device.sdp_service_records = records
        self.out("RFC_PUBLISHED", "0x%08X" % handle)

    async def cmd_rfc_publish_named(self, channel, uuid, name):
        handle = PUBLISHED_HANDLE_BASE + int(channel)
        cls = core.UUID.from_16_bits(int(uuid, 16)) if len(uuid) == 4 else core.UUID(uuid)
        records = dict(self.agent.device.sdp_service_records)
        records[handle] = rfcomm.make_service_sdp_records(handle, int(channel), cls) + [
            sdp.ServiceAttribute(0x0100, sdp.DataElement.text_string(name.encode()))]
        self.agent.device.sdp_service_records = records
        self.out("RFC_PUBLISHED", "0x%08X" % handle)

    async def cmd_rfc_find(self):
        found = await rfcomm.find_rfcomm_channels(self.agent.connection)
        text = ";".join("%d:%s" % (ch, ",".join(u.to_hex_str() for u in uuids)) for ch, uuids in sorted(found.items()))
        self.out("RFC_CHANNELS", text or "-")
