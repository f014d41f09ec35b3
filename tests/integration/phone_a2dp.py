"""The phone agent's A2DP commands (mixed into phone_agent.Agent): Bumble's AVDTP 1.2 with one
SBC source endpoint streaming an SBC file (sbcenc's output) in RTP packets:
    A2DP_FILE <path> <sampling byte> <block byte> <bitpool>   the file and the configuration
                                      offered for it (the two codec bytes as SBC has them)
    A2DP_LISTEN                       answers a signalling channel the head unit opens -> A2DP_LISTENING
    A2DP_CONNECT                      opens the signalling channel -> A2DP_CONNECTED
    A2DP_DISCOVER                     -> A2DP_ENDPOINT <seid> <tsep> <capabilities hex> each, A2DP_DISCOVERED
    A2DP_CONFIGURE                    SET_CONFIGURATION of the first SBC sink -> A2DP_CONFIGURED <seid>
    A2DP_CONFIGURE_MPEG               SET_CONFIGURATION of MPEG-1,2 audio (layer 3, joint stereo, 48 kHz) at
                                      the first sink found -> A2DP_MPEG_CONFIGURED <seid>, or
                                      A2DP_MPEG_REJECTED <error code hex>
    A2DP_OPEN                         OPEN and the media channel -> A2DP_OPENED
    A2DP_START                        START, then the file streamed -> A2DP_STARTED, A2DP_SENT when the file has gone
                                      (a START after that streams the file again)
    A2DP_SUSPEND | A2DP_CLOSE | A2DP_ABORT   -> A2DP_SUSPENDED | A2DP_CLOSED | A2DP_ABORTED
    A2DP_RELEASE                      closes the signalling channel -> A2DP_RELEASED
Events: A2DP_PACKET <hex> for each media packet sent, A2DP_SIGNALLING (a channel the head unit
opened), A2DP_MEDIA_OPEN and A2DP_MEDIA_CLOSED for the media channel of the listened endpoint,
A2DP_REJECTED <step> <error> for a command the head unit refused."""

import asyncio

from bumble import a2dp, avdtp
from bumble.core import ProtocolError

# The head unit's media channel takes at most this much.
MEDIA_MTU = 672
# MPEG-1,2 audio: layer 3, joint stereo; 48 kHz; bit-rate index 9.
MPEG_CONFIGURATION = bytes([0x21, 0x02, 0x02, 0x00])


class _RawCodecInformation:
    """Codec information bytes sent as they are."""

    def __init__(self, raw):
        self.raw = raw

    def __bytes__(self):
        return self.raw


class A2dpCommands:
    """Needs self.device, self.connection and self._out from the agent."""

    def a2dp_setup(self):
        self.a2dp_file = None
        self.a2dp_codec = None
        self.a2dp_protocol = None
        self.a2dp_source = None
        self.a2dp_stream = None

    def _a2dp_packets(self):
        f = open(self.a2dp_file, "rb")

        async def read(n):
            return f.read(n)

        async def logged():
            try:
                async for packet in a2dp.SbcPacketSource(read, MEDIA_MTU).packets:
                    self._out("A2DP_PACKET", bytes(packet).hex())
                    yield packet
            finally:
                f.close()
        return logged()

    def _a2dp_file_packets(self):
        """The packets for the pump: a START after the file has gone streams it again from
        its start; one after a SUSPEND mid-file goes on where it stopped."""
        agent = self

        class Replay:
            def __init__(self):
                self.current = None

            def __aiter__(self):
                return self

            async def __anext__(self):
                if self.current is None:
                    self.current = agent._a2dp_packets()
                try:
                    return await self.current.__anext__()
                except StopAsyncIteration:
                    self.current = None
                    raise
        return Replay()

    def _a2dp_add_source(self, protocol):
        self.a2dp_protocol = protocol
        pump = avdtp.MediaPacketPump(self._a2dp_file_packets())
        self.a2dp_pump = pump
        self.a2dp_source = protocol.add_source(self.a2dp_codec, pump)
        source = self.a2dp_source
        source.on(source.EVENT_RTP_CHANNEL_OPEN, lambda: self._out("A2DP_MEDIA_OPEN"))
        source.on(source.EVENT_RTP_CHANNEL_CLOSE, lambda: self._out("A2DP_MEDIA_CLOSED"))

        async def announce_end():
            while True:
                await pump.completed.wait()
                pump.completed.clear()
                self._out("A2DP_SENT")
        asyncio.get_running_loop().create_task(announce_end())

    async def cmd_a2dp_file(self, path, sampling, block, bitpool):
        s, b, pool = int(sampling, 16), int(block, 16), int(bitpool)
        info = a2dp.SbcMediaCodecInformation.from_bytes(bytes([s, b, pool, pool]))
        self.a2dp_file = path
        self.a2dp_codec = avdtp.MediaCodecCapabilities(
            media_type=avdtp.AVDTP_AUDIO_MEDIA_TYPE, media_codec_type=a2dp.A2DP_SBC_CODEC_TYPE,
            media_codec_information=info)
        self._out("A2DP_FILE", bytes(info).hex())

    async def cmd_a2dp_listen(self):
        listener = avdtp.Listener.for_device(self.device, version=(1, 2))

        def on_connection(protocol):
            self._a2dp_add_source(protocol)
            self._out("A2DP_SIGNALLING")
        listener.on(listener.EVENT_CONNECTION,
                    on_connection)
        self._out("A2DP_LISTENING")

    async def cmd_a2dp_connect(self):
        protocol = await avdtp.Protocol.connect(self.connection, version=(1, 2))
        self._a2dp_add_source(protocol)
        self._out("A2DP_CONNECTED")

    async def cmd_a2dp_discover(self):
        for ep in await self.a2dp_protocol.discover_remote_endpoints():
            caps = b"".join(bytes([c.service_category, len(c.service_capabilities_bytes)])
                            + c.service_capabilities_bytes for c in ep.capabilities)
            self._out("A2DP_ENDPOINT", ep.seid, int(ep.tsep), caps.hex())
        self._out("A2DP_DISCOVERED")

    async def _a2dp_step(self, step, done):
        try:
            await step
        except ProtocolError as e:
            self._out("A2DP_REJECTED", done, str(e).replace(" ", "_"))
            return
        self._out(done)

    async def cmd_a2dp_configure(self):
        sink = self.a2dp_protocol.find_remote_sink_by_codec(avdtp.AVDTP_AUDIO_MEDIA_TYPE, a2dp.A2DP_SBC_CODEC_TYPE)
        try:
            self.a2dp_stream = await self.a2dp_protocol.create_stream(self.a2dp_source, sink)
        except ProtocolError as e:
            self._out("A2DP_REJECTED", "A2DP_CONFIGURED", str(e).replace(" ", "_"))
            return
        self._out("A2DP_CONFIGURED", sink.seid)

    async def cmd_a2dp_configure_mpeg(self):
        sink = next(ep for ep in self.a2dp_protocol.remote_endpoints.values() if ep.tsep == avdtp.AVDTP_TSEP_SNK)
        codec = avdtp.MediaCodecCapabilities(
            media_type=avdtp.AVDTP_AUDIO_MEDIA_TYPE, media_codec_type=a2dp.A2DP_MPEG_1_2_AUDIO_CODEC_TYPE,
            media_codec_information=_RawCodecInformation(MPEG_CONFIGURATION))
        transport = avdtp.ServiceCapabilities(avdtp.AVDTP_MEDIA_TRANSPORT_SERVICE_CATEGORY)
        try:
            await sink.set_configuration(self.a2dp_source.seid, [transport, codec])
        except ProtocolError as e:
            self._out("A2DP_MPEG_REJECTED", "0x%02X" % e.error_code)
            return
        self._out("A2DP_MPEG_CONFIGURED", sink.seid)

    async def cmd_a2dp_open(self):
        await self._a2dp_step(self.a2dp_stream.open(), "A2DP_OPENED")

    async def cmd_a2dp_start(self):
        await self._a2dp_step(self.a2dp_stream.start(), "A2DP_STARTED")

    async def cmd_a2dp_suspend(self):
        await self._a2dp_step(self.a2dp_stream.stop(), "A2DP_SUSPENDED")

    async def cmd_a2dp_close(self):
        await self._a2dp_step(self.a2dp_stream.close(), "A2DP_CLOSED")

    async def cmd_a2dp_abort(self):
        await self._a2dp_step(self.a2dp_stream.remote_endpoint.abort(), "A2DP_ABORTED")

    async def cmd_a2dp_release(self):
        await self.a2dp_protocol.l2cap_channel.disconnect()
        self._out("A2DP_RELEASED")
