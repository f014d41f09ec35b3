"""The phone agent's L2CAP commands (mixed into phone_agent.Agent):

    L2CAP_SERVER <psm> [mtu]       -> L2CAP_SERVER <psm>; each channel opened to it: L2CAP_OPEN ...
    L2CAP_CONNECT <psm> [mtu]      -> L2CAP_OPEN <psm> <local cid> <remote cid> <peer mtu>
                                      | L2CAP_CONNECT_FAILED <text>
    L2CAP_SEND <cid> <hex>         one SDU on the channel
    L2CAP_SEND_SIZE <cid> <n>      n bytes of the counting pattern 00 01 .. ff 00 ..
    L2CAP_DISCONNECT <cid>         -> L2CAP_CLOSED <cid> follows
    SIG_SEND <hex>                 a raw signalling PDU on CID 1
Events: L2CAP_DATA <cid> <hex> (each SDU received), L2CAP_CLOSED <cid>, SIG <hex> (each signalling
PDU received on CID 1, before Bumble handles it)."""

from bumble import l2cap

from l2cap_bytes import pattern

SIGNALING_CID = 1
# Configuration option types Bumble refuses as unknown though they need no action in basic mode.
OPT_FLUSH_TIMEOUT = 0x02


def _without_flush_timeout(decode):
    def decoded(data):
        return [o for o in decode(data) if o[0] != OPT_FLUSH_TIMEOUT]
    return decoded


# Bumble answers a flush-timeout option "unknown"; a phone takes it. Leaving the option out
# of what Bumble reads makes its answer a plain success (the option is still on the air).
l2cap.L2CAP_Control_Frame.decode_configuration_options = staticmethod(
    _without_flush_timeout(l2cap.L2CAP_Control_Frame.decode_configuration_options))


class L2capCommands:
    """Needs self.device, self.connection and out() from the agent."""

    def l2cap_setup(self, out):
        self._out = out
        self.l2cap_channels = {}
        manager = self.device.l2cap_channel_manager
        original = manager.on_pdu

        def on_pdu(connection, cid, pdu):
            if cid == SIGNALING_CID:
                out("SIG", bytes(pdu).hex())
            original(connection, cid, pdu)
        manager.on_pdu = on_pdu

    def _l2cap_opened(self, channel):
        cid = channel.source_cid
        self.l2cap_channels[cid] = channel
        channel.sink = lambda sdu: self._out("L2CAP_DATA", cid, bytes(sdu).hex())
        channel.on("close", lambda: self._l2cap_closed(cid))
        self._out("L2CAP_OPEN", channel.psm, cid, channel.destination_cid, channel.peer_mtu)

    def _l2cap_closed(self, cid):
        if self.l2cap_channels.pop(cid, None) is not None:
            self._out("L2CAP_CLOSED", cid)

    async def cmd_l2cap_server(self, psm, mtu="672"):
        spec = l2cap.ClassicChannelSpec(psm=int(psm, 0), mtu=int(mtu, 0))

        def on_channel(channel):
            channel.on("open", lambda: self._l2cap_opened(channel))
        self.device.create_l2cap_server(spec, handler=on_channel)
        self._out("L2CAP_SERVER", psm)

    async def cmd_l2cap_connect(self, psm, mtu="672"):
        spec = l2cap.ClassicChannelSpec(psm=int(psm, 0), mtu=int(mtu, 0))
        try:
            channel = await self.connection.create_l2cap_channel(spec=spec)
        except Exception as e:  # noqa: BLE001 - the refusal is the result
            self._out("L2CAP_CONNECT_FAILED", type(e).__name__, str(e).replace("\n", " "))
            return
        self._l2cap_opened(channel)

    async def cmd_l2cap_send(self, cid, hexdata):
        self.l2cap_channels[int(cid, 0)].write(bytes.fromhex(hexdata))

    async def cmd_l2cap_send_size(self, cid, n):
        self.l2cap_channels[int(cid, 0)].write(pattern(int(n, 0)))

    async def cmd_l2cap_disconnect(self, cid):
        channel = self.l2cap_channels[int(cid, 0)]
        await channel.disconnect()
        self._l2cap_closed(int(cid, 0))

    async def cmd_sig_send(self, hexdata):
        self.device.l2cap_channel_manager.send_pdu(self.connection, SIGNALING_CID, bytes.fromhex(hexdata))

