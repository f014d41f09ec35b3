"""The phone agent's AVRCP commands (mixed into phone_agent.Agent): Bumble's AVRCP protocol
as the target, with GetPlayStatus, RegisterNotification and GetElementAttributes added on its
AVCTP channel, long responses cut into fragments as AVRCP 1.3 has them:
    AVRCP_TARGET [asked|unasked]   the target record and PSM 23 listened to -> AVRCP_TARGET <handle>;
                                   asked: each further fragment only when RequestContinuingResponse
                                   (PDU 0x40) asks for it; unasked: every fragment at once
    AVRCP_CONNECT                  opens the AVCTP channel -> AVRCP_STARTED
    AVRCP_TITLE <hex>              the title GetElementAttributes answers with (UTF-8)
    AVRCP_NOTIFY <event>           CHANGED for an event registered before -> AVRCP_NOTIFIED <event>
    AVRCP_KEY_SEND <op>            a pass-through press -> AVRCP_KEY_RESPONSE <response code>
Events: AVRCP_STARTED, AVRCP_STOPPED, AVRCP_KEY <op> <1 pressed|0 released> for each pass-through
command, AVRCP_PDU <pdu id> <parameters hex> for each metadata command, AVRCP_FRAGMENT <packet type>
for each response fragment sent."""

import struct

from bumble import avc, avrcp

TARGET_HANDLE = 0x00010010
SIG_COMPANY = b"\x00\x19\x58"
PANEL = avc.Frame.SubunitType.PANEL << 3
STABLE, CHANGED, INTERIM, REJECTED = 0x0C, 0x0D, 0x0F, 0x0A
VENDOR_DEPENDENT, PASS_THROUGH = 0x00, 0x7C
PDU_ELEMENTS, PDU_PLAY_STATUS, PDU_NOTIFY, PDU_CONTINUE, PDU_ABORT = 0x20, 0x30, 0x31, 0x40, 0x41
FRAGMENT_PARAMS = 502
SONG_LENGTH_MS, SONG_POSITION_MS, PLAYING = 240000, 12345, 1
UTF8 = 0x006A


class TargetProtocol(avrcp.Protocol):
    """Bumble's target, the metadata PDUs it lacks answered first."""

    def __init__(self, agent):
        super().__init__(avrcp.Delegate())
        self.agent = agent

    def _on_avctp_command(self, transaction_label, payload):
        if len(payload) >= 4 and payload[2] == PASS_THROUGH:
            self.agent._out("AVRCP_KEY", "0x%02X" % (payload[3] & 0x7F), 0 if payload[3] & 0x80 else 1)
        if len(payload) >= 10 and payload[2] == VENDOR_DEPENDENT and payload[3:6] == SIG_COMPANY:
            if self.agent._avrcp_metadata(transaction_label, payload[0], payload[6], payload[10:]):
                return
        super()._on_avctp_command(transaction_label, payload)


class AvrcpCommands:
    """Needs self.device, self.connection and self._out from the agent."""

    def avrcp_setup(self):
        self.avrcp = None
        self.avrcp_mode = "asked"
        self.avrcp_title = b"Title"
        self.avrcp_rest = []          # (label, fragment) still to be sent
        self.avrcp_registered = {}    # event -> label

    def _avrcp_protocol(self):
        if self.avrcp is None:
            self.avrcp = TargetProtocol(self)
            self.avrcp.on(self.avrcp.EVENT_START, lambda: self._out("AVRCP_STARTED"))
            self.avrcp.on(self.avrcp.EVENT_STOP, lambda: self._out("AVRCP_STOPPED"))
        return self.avrcp

    def _avrcp_respond(self, label, code, pdu_id, packet_type, params):
        frame = bytes([code, PANEL, VENDOR_DEPENDENT]) + SIG_COMPANY + struct.pack(
            ">BBH", pdu_id, packet_type, len(params)) + params
        self.avrcp.avctp_protocol.send_response(label, avrcp.AVRCP_PID, frame)

    def _avrcp_elements(self):
        params = bytes([2])
        for attr, text in ((1, self.avrcp_title), (2, b"Band")):
            params += struct.pack(">IHH", attr, UTF8, len(text)) + text
        return params

    def _avrcp_send_fragments(self, label, params):
        pieces = [params[i:i + FRAGMENT_PARAMS] for i in range(0, len(params), FRAGMENT_PARAMS)] or [b""]
        if len(pieces) == 1:
            self._avrcp_respond(label, STABLE, PDU_ELEMENTS, 0, pieces[0])
            return
        types = [1] + [2] * (len(pieces) - 2) + [3]
        queued = list(zip(types, pieces))
        if self.avrcp_mode == "asked":
            self.avrcp_rest = queued[1:]
            queued = queued[:1]
        for packet_type, piece in queued:
            self._avrcp_respond(label, STABLE, PDU_ELEMENTS, packet_type, piece)
            self._out("AVRCP_FRAGMENT", packet_type)

    def _avrcp_metadata(self, label, ctype, pdu_id, params):
        """Answers the metadata PDUs Bumble's target lacks; False leaves the command to it."""
        self._out("AVRCP_PDU", "0x%02X" % pdu_id, params.hex())
        if pdu_id == PDU_PLAY_STATUS:
            self._avrcp_respond(label, STABLE, pdu_id, 0, struct.pack(">IIB", SONG_LENGTH_MS, SONG_POSITION_MS,
                                                                       PLAYING))
        elif pdu_id == PDU_NOTIFY and params:
            event = params[0]
            self.avrcp_registered[event] = label
            self._avrcp_respond(label, INTERIM, pdu_id, 0, self._avrcp_event(event, changed=False))
        elif pdu_id == PDU_ELEMENTS:
            self._avrcp_send_fragments(label, self._avrcp_elements())
        elif pdu_id == PDU_CONTINUE:
            if not self.avrcp_rest:
                self._avrcp_respond(label, REJECTED, pdu_id, 0, b"\x01")
                return True
            packet_type, piece = self.avrcp_rest.pop(0)
            self._avrcp_respond(label, STABLE, PDU_ELEMENTS, packet_type, piece)
            self._out("AVRCP_FRAGMENT", packet_type)
        elif pdu_id == PDU_ABORT:
            self.avrcp_rest = []
            self._avrcp_respond(label, STABLE, pdu_id, 0, b"")
        else:
            return False
        return True

    @staticmethod
    def _avrcp_event(event, changed):
        if event == 1:
            return bytes([1, 2 if changed else PLAYING])
        if event == 2:
            return bytes([2]) + bytes(7) + bytes([2 if changed else 1])
        if event == 5:
            return bytes([5]) + struct.pack(">I", SONG_POSITION_MS + (1000 if changed else 0))
        return bytes([event])

    async def cmd_avrcp_target(self, mode="asked"):
        self.avrcp_mode = mode
        records = dict(self.device.sdp_service_records or {})
        records[TARGET_HANDLE] = avrcp.make_target_service_sdp_records(TARGET_HANDLE)
        self.device.sdp_service_records = records
        self._avrcp_protocol().listen(self.device)
        self._out("AVRCP_TARGET", "%08X" % TARGET_HANDLE)

    async def cmd_avrcp_mode(self, mode):
        self.avrcp_mode = mode
        self._out("AVRCP_MODE", mode)

    async def cmd_avrcp_connect(self):
        await self._avrcp_protocol().connect(self.connection)

    async def cmd_avrcp_title(self, hexdata):
        self.avrcp_title = bytes.fromhex(hexdata)
        self._out("AVRCP_TITLE", len(self.avrcp_title))

    async def cmd_avrcp_notify(self, event):
        event = int(event, 0)
        label = self.avrcp_registered.pop(event)
        self._avrcp_respond(label, CHANGED, PDU_NOTIFY, 0, self._avrcp_event(event, changed=True))
        self._out("AVRCP_NOTIFIED", event)

    async def cmd_avrcp_key_send(self, op):
        key = avc.PassThroughCommandFrame.OperationId(int(op, 0))
        response = await self.avrcp.send_key_event(key, True)
        self._out("AVRCP_KEY_RESPONSE", "0x%02X" % int(response.response))
