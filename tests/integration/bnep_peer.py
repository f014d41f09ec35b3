"""A BNEP peer on Bumble's L2CAP (PSM 15), built on the published BNEP
standard alone, mixed into phone_agent.Agent. It plays NAP, GN or PANU:

    BNEP_SERVER <role> [mtu]          listen on PSM 15 -> BNEP_SERVER <role>
    BNEP_CONNECT <own role> <remote role> [uuid size 2|4|16] [mtu]
                                      open PSM 15 and send the setup request
                                      -> BNEP_SETUP_RSP <code> | BNEP_CONNECT_FAILED <text>
    BNEP_SEND <hex>                   one raw BNEP packet on the channel
    BNEP_DISCONNECT                   -> BNEP_CLOSED follows
Events: BNEP_OPEN <peer mtu>; BNEP_SETUP_REQ <hex> (each setup request received, answered
0 when the destination UUID is our role and the source a PAN role, else 1, 2 or 3) and
BNEP_CONNECTED <remote role>; BNEP_CONTROL <hex> (other control commands, unanswered);
BNEP_FRAME <type> <dst> <src> <protocol> <payload hex> (each Ethernet packet, with the
addresses the compressed forms leave out filled in); BNEP_RX <hex> (every packet as received);
BNEP_CLOSED."""

import struct

from bumble import l2cap

PSM_BNEP = 15
ROLES = {"panu": 0x1115, "nap": 0x1116, "gn": 0x1117}
BASE_UUID_TAIL = bytes.fromhex("00001000800000805f9b34fb")

# Packet types (the low seven bits of the first byte; bit 7: extension headers follow).
GENERAL, CONTROL, COMPRESSED, SOURCE_ONLY, DEST_ONLY = 0, 1, 2, 3, 4
SETUP_REQUEST, SETUP_RESPONSE = 1, 2


def uuid_bytes(value, size):
    if size == 2:
        return struct.pack(">H", value)
    if size == 4:
        return struct.pack(">I", value)
    return struct.pack(">I", value) + BASE_UUID_TAIL


def uuid_value(data):
    """The 16-bit PAN role of a 2-, 4- or 16-byte UUID (None when it is not on the base UUID)."""
    if len(data) == 2:
        return struct.unpack(">H", data)[0]
    if len(data) == 4:
        v = struct.unpack(">I", data)[0]
        return v if v <= 0xFFFF else None
    if len(data) == 16 and data[4:] == BASE_UUID_TAIL and data[:2] == b"\0\0":
        return struct.unpack(">H", data[2:4])[0]
    return None


def mac(data):
    return ":".join("%02X" % b for b in data)


class BnepCommands:
    """Needs self.device and self.connection from the agent; call bnep_setup(out) once."""

    def bnep_setup(self, out):
        self._bnep_out = out
        self.bnep_channel = None
        self.bnep_role = ROLES["nap"]

    # ---- the channel -----------------------------------------------------------
    def _bnep_opened(self, channel):
        self.bnep_channel = channel
        channel.sink = self._bnep_packet
        channel.on("close", self._bnep_closed)
        self._bnep_out("BNEP_OPEN", channel.peer_mtu)

    def _bnep_closed(self):
        if self.bnep_channel is not None:
            self.bnep_channel = None
            self._bnep_out("BNEP_CLOSED")

    def _addresses(self):
        """(our address, the other side's) as 6 bytes in Ethernet order."""
        ours = bytes.fromhex(str(self.device.public_address).split("/")[0].replace(":", ""))
        theirs = bytes.fromhex(str(self.connection.peer_address).split("/")[0].replace(":", ""))
        return ours, theirs

    # ---- receiving ---------------------------------------------------------------
    def _bnep_packet(self, sdu):
        data = bytes(sdu)
        self._bnep_out("BNEP_RX", data.hex())
        if not data:
            return
        kind, ext = data[0] & 0x7F, data[0] & 0x80
        ours, theirs = self._addresses()
        pos = 1
        if kind == CONTROL:
            self._control(data[1:])
            return
        fields = {GENERAL: (True, True), COMPRESSED: (False, False), SOURCE_ONLY: (False, True),
                  DEST_ONLY: (True, False)}.get(kind)
        if fields is None:
            return
        dst, src = ours, theirs
        if fields[0]:
            dst, pos = data[pos:pos + 6], pos + 6
        if fields[1]:
            src, pos = data[pos:pos + 6], pos + 6
        proto = struct.unpack(">H", data[pos:pos + 2])[0]
        pos += 2
        more = bool(ext)
        while more:
            etype, elen = data[pos], data[pos + 1]
            if etype & 0x7F == 0:
                self._control(data[pos + 2:pos + 2 + elen])
            more = bool(etype & 0x80)
            pos += 2 + elen
        self._bnep_out("BNEP_FRAME", kind, mac(dst), mac(src), "0x%04X" % proto, data[pos:].hex())

    def _control(self, cmd):
        if cmd and cmd[0] == SETUP_REQUEST:
            self._bnep_out("BNEP_SETUP_REQ", cmd.hex())
            size = cmd[1]
            if size not in (2, 4, 16):
                code = 3
            else:
                dst, src = uuid_value(cmd[2:2 + size]), uuid_value(cmd[2 + size:2 + 2 * size])
                code = 1 if dst != self.bnep_role else 2 if src not in ROLES.values() else 0
            self.bnep_channel.write(bytes([0x01, SETUP_RESPONSE]) + struct.pack(">H", code))
            if code == 0:
                self._bnep_out("BNEP_CONNECTED", "0x%04X" % src)
        elif cmd and cmd[0] == SETUP_RESPONSE and len(cmd) >= 3:
            self._bnep_out("BNEP_SETUP_RSP", struct.unpack(">H", cmd[1:3])[0])
        else:
            self._bnep_out("BNEP_CONTROL", cmd.hex())

    # ---- commands ----------------------------------------------------------------
    async def cmd_bnep_server(self, role, mtu="1691"):
        self.bnep_role = ROLES[role]
        spec = l2cap.ClassicChannelSpec(psm=PSM_BNEP, mtu=int(mtu, 0))

        def on_channel(channel):
            channel.on("open", lambda: self._bnep_opened(channel))
        self.device.create_l2cap_server(spec, handler=on_channel)
        self._bnep_out("BNEP_SERVER", role)

    async def cmd_bnep_connect(self, own, remote, size="2", mtu="1691"):
        self.bnep_role = ROLES[own]
        spec = l2cap.ClassicChannelSpec(psm=PSM_BNEP, mtu=int(mtu, 0))
        try:
            channel = await self.connection.create_l2cap_channel(spec=spec)
        except Exception as e:  # noqa: BLE001 - the refusal is the result
            self._bnep_out("BNEP_CONNECT_FAILED", type(e).__name__, str(e).replace("\n", " "))
            return
        self._bnep_opened(channel)
        n = int(size, 0)
        channel.write(bytes([0x01, SETUP_REQUEST, n]) + uuid_bytes(ROLES[remote], n) + uuid_bytes(ROLES[own], n))

    async def cmd_bnep_send(self, hexdata):
        self.bnep_channel.write(bytes.fromhex(hexdata))

    async def cmd_bnep_disconnect(self):
        channel = self.bnep_channel
        await channel.disconnect()
        self._bnep_closed()
