"""The phone agent's SDP commands (mixed into phone_agent.Agent).

Bumble's SDP client asking the head unit:
    SDP_CONNECT [mtu]                  -> SDP_CONNECTED <peer mtu>
    SDP_SEARCH <uuid,..>               -> SDP_HANDLES <handle,..> (hex, continuation followed)
    SDP_ATTRS <handle> <ids>           -> SDP_ATTR_BYTES <responses> <the reassembled list, hex>
    SDP_SEARCH_ATTRS <uuid,..> <ids>   -> SDP_SEARCH_ATTR_BYTES <responses> <the reassembled lists, hex>
    SDP_RECORD_IDS <uuid,..>           Bumble's own search-attribute (every attribute, continuation
                                       followed and parsed by Bumble) -> SDP_RECORD_IDS <id,..;id,..>
    SDP_RAW <hex>                      one request PDU as given (its answer: SDP_RX)
    SDP_DISCONNECT                     -> SDP_DISCONNECTED
  uuid: 4 hex digits, or a 128-bit UUID with dashes; ids: 0000-ffff,0201 (ranges or single IDs).
  Events: SDP_RX <hex> for every PDU received on the client's channel; SDP_FAILED <what> <SDP error code>.
Bumble's SDP server with records of its own:
    SDP_RECORDS                        a hands-free gateway, an A2DP source and a serial record with a
                                       128-bit UUID and a long name (more than one 48-byte response);
                                       -> SDP_RECORD <handle> <its attribute list 0000-ffff, hex> each,
                                       then SDP_RECORDS <count>
    SDP_SPP_RECORD                     adds a serial-port record (class 0x1101, RFCOMM channel 7) with
                                       handle 0x00010004 -> SDP_SPP_RECORD <handle>"""

from bumble import a2dp, core, hfp, sdp
from bumble.sdp import DataElement, ServiceAttribute

SERIAL_UUID128 = "8E1A6C2B-3F44-4B1D-9C55-0A1B2C3D4E5F"
SERIAL_NAME = "Head unit test serial port with a long name that needs continuation"
GATEWAY_CHANNEL = 3
SERIAL_CHANNEL = 5
RECORD_HANDLES = (0x00010001, 0x00010002, 0x00010003)
SPP_HANDLE = 0x00010004
SPP_CHANNEL = 7


def uuid_of(text):
    return core.UUID.from_16_bits(int(text, 16)) if len(text) == 4 else core.UUID(text)


def attribute_ids(text):
    out = []
    for word in text.split(","):
        if "-" in word:
            a, b = word.split("-")
            out.append(DataElement.unsigned_integer_32(int(a, 16) << 16 | int(b, 16)))
        else:
            out.append(DataElement.unsigned_integer_16(int(word, 16)))
    return DataElement.sequence(out)


def serial_record(handle):
    return [
        ServiceAttribute(sdp.SDP_SERVICE_RECORD_HANDLE_ATTRIBUTE_ID, DataElement.unsigned_integer_32(handle)),
        ServiceAttribute(sdp.SDP_SERVICE_CLASS_ID_LIST_ATTRIBUTE_ID,
                         DataElement.sequence([DataElement.uuid(core.UUID(SERIAL_UUID128))])),
        ServiceAttribute(sdp.SDP_PROTOCOL_DESCRIPTOR_LIST_ATTRIBUTE_ID, DataElement.sequence([
            DataElement.sequence([DataElement.uuid(core.BT_L2CAP_PROTOCOL_ID)]),
            DataElement.sequence([DataElement.uuid(core.BT_RFCOMM_PROTOCOL_ID),
                                  DataElement.unsigned_integer_8(SERIAL_CHANNEL)])])),
        ServiceAttribute(0x0100, DataElement.text_string(SERIAL_NAME.encode())),
    ]


def gateway_record(handle):
    config = hfp.AgConfiguration(
        supported_ag_features=[hfp.AgFeature.THREE_WAY_CALLING, hfp.AgFeature.ENHANCED_CALL_STATUS],
        supported_ag_indicators=[hfp.AgIndicatorState.call(), hfp.AgIndicatorState.service()],
        supported_hf_indicators=[],
        supported_ag_call_hold_operations=[],
        supported_audio_codecs=[hfp.AudioCodec.CVSD])
    return hfp.make_ag_sdp_records(handle, GATEWAY_CHANNEL, config)


class SdpCommands:
    """Needs self.device, self.connection and self._out (set by L2capCommands.l2cap_setup)."""

    sdp_client = None

    # ---- Bumble's client --------------------------------------------------------
    async def cmd_sdp_connect(self, mtu="0"):
        self.sdp_client = sdp.Client(self.connection, int(mtu, 0))
        await self.sdp_client.connect()
        channel = self.sdp_client.channel
        on_pdu = self.sdp_client.on_pdu

        def sink(pdu):
            self._out("SDP_RX", bytes(pdu).hex())
            on_pdu(pdu)
        channel.sink = sink
        self._out("SDP_CONNECTED", channel.peer_mtu)

    async def cmd_sdp_disconnect(self):
        await self.sdp_client.disconnect()
        self.sdp_client = None
        self._out("SDP_DISCONNECTED")

    async def cmd_sdp_raw(self, hexdata):
        self.sdp_client.channel.write(bytes.fromhex(hexdata))

    async def cmd_sdp_search(self, uuids):
        try:
            handles = await self.sdp_client.search_services([uuid_of(u) for u in uuids.split(",")])
        except core.ProtocolError as e:
            self._out("SDP_FAILED", "SEARCH", e.error_code)
            return
        self._out("SDP_HANDLES", ",".join("%08X" % h for h in handles) or "-")

    async def cmd_sdp_record_ids(self, uuids):
        records = await self.sdp_client.search_attributes([uuid_of(u) for u in uuids.split(",")], [(0, 0xFFFF)])
        self._out("SDP_RECORD_IDS", ";".join(",".join("%04x" % a.id for a in r) for r in records) or "-")

    async def _continued(self, make):
        """Sends the request made by make(continuation) until the continuation ends;
        (number of responses, the attribute bytes put together)."""
        data = b""
        continuation = bytes([0])
        rounds = 0
        while rounds < sdp.SDP_CONTINUATION_WATCHDOG:
            response = await self.sdp_client.send_request(make(continuation))
            rounds += 1
            data += response.attribute_list if hasattr(response, "attribute_list") else response.attribute_lists
            continuation = response.continuation_state
            if continuation == bytes([0]):
                break
        return rounds, data

    async def _answer_continued(self, what, make):
        try:
            rounds, data = await self._continued(make)
        except core.ProtocolError as e:
            self._out("SDP_FAILED", what, e.error_code)
            return
        self._out("SDP_%s_BYTES" % what, rounds, data.hex())

    async def cmd_sdp_attrs(self, handle, ids):
        await self._answer_continued("ATTR", lambda continuation: sdp.SDP_ServiceAttributeRequest(
            transaction_id=self.sdp_client.make_transaction_id(), service_record_handle=int(handle, 16),
            maximum_attribute_byte_count=0xFFFF, attribute_id_list=attribute_ids(ids),
            continuation_state=continuation))

    async def cmd_sdp_search_attrs(self, uuids, ids):
        pattern = DataElement.sequence([DataElement.uuid(uuid_of(u)) for u in uuids.split(",")])
        await self._answer_continued("SEARCH_ATTR", lambda continuation: sdp.SDP_ServiceSearchAttributeRequest(
            transaction_id=self.sdp_client.make_transaction_id(), service_search_pattern=pattern,
            maximum_attribute_byte_count=0xFFFF, attribute_id_list=attribute_ids(ids),
            continuation_state=continuation))

    # ---- Bumble's server ----------------------------------------------------------
    async def cmd_sdp_records(self):
        g, s, x = RECORD_HANDLES
        records = {g: gateway_record(g), s: a2dp.make_audio_source_service_sdp_records(s), x: serial_record(x)}
        self.device.sdp_service_records = records
        everything = [DataElement.unsigned_integer_32(0x0000FFFF)]
        for handle, record in records.items():
            self._out("SDP_RECORD", "%08X" % handle, bytes(sdp.Server.get_service_attributes(record, everything)).hex())
        self._out("SDP_RECORDS", len(records))

    async def cmd_sdp_spp_record(self):
        record = [
            ServiceAttribute(sdp.SDP_SERVICE_RECORD_HANDLE_ATTRIBUTE_ID, DataElement.unsigned_integer_32(SPP_HANDLE)),
            ServiceAttribute(sdp.SDP_SERVICE_CLASS_ID_LIST_ATTRIBUTE_ID,
                             DataElement.sequence([DataElement.uuid(core.UUID.from_16_bits(0x1101))])),
            ServiceAttribute(sdp.SDP_PROTOCOL_DESCRIPTOR_LIST_ATTRIBUTE_ID, DataElement.sequence([
                DataElement.sequence([DataElement.uuid(core.BT_L2CAP_PROTOCOL_ID)]),
                DataElement.sequence([DataElement.uuid(core.BT_RFCOMM_PROTOCOL_ID),
                                      DataElement.unsigned_integer_8(SPP_CHANNEL)])])),
        ]
        records = dict(self.device.sdp_service_records or {})
        records[SPP_HANDLE] = record
        self.device.sdp_service_records = records
        self._out("SDP_SPP_RECORD", "%08X" % SPP_HANDLE)
