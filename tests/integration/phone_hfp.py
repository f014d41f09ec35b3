"""The phone agent's hands-free commands (mixed into phone_agent.Agent): the phone as a
hands-free audio gateway (Bumble's AgProtocol, with the answers it lacks), as a headset
audio gateway (on Bumble's RFCOMM and SDP, from the public headset profile), and Bumble's
own hands-free unit (HfProtocol) for comparison. Records are the test's own, built from
the profiles' attribute lists.

    HFP_AG_RECORD <channel> [version=0x0105] [features=<n>|none] [network=<n>] [name=<text>]
                                   the gateway record (0x111F/0x1203) -> HFP_AG_RECORD <handle>
    HFP_AG_LISTEN <channel> [brsf=<n>] [threeway=1|0]
                                   the gateway on the channel -> HFP_AG_LISTENING <channel>
    HFP_AG_CONNECT <addr> [channel]  the gateway connects to the head unit's hands-free channel
                                   (paging it when not connected, then authenticating and
                                   encrypting; the channel found by SDP when not given)
                                   -> HFP_AG_OPEN <dlci>
    HFP_SILENT <AT code>|off       commands with this code (e.g. BRSF) are left unanswered
    HFP_REFUSE <AT code>|off       commands with this code are answered "ERROR"
    HFP_AG_STALL on|off            a head unit's SABM for a DLC on the phone's server is left
                                   unanswered (its multiplexer still comes up) -> HFP_AG_STALL <on|off>;
                                   each one dropped -> HFP_STALLED <dlci>
    HFP_MODEL <maker> <model>      the +CGMI and +CGMM texts (default "Bumble", "Gateway One")
    HFP_OPERATOR <name>            the +COPS operator (default "Bumble Net")
    HFP_CHARSETS <set>[,<set>...]  what AT+CSCS=? lists (default UTF-8,GSM,IRA); AT+CSCS=<set>
                                   is answered "OK"
    HFP_CIEV <indicator> <value>   +CIEV for a named indicator (service, call, callsetup, ...)
    HFP_RING / HFP_CLIP <number> [type]
    HFP_CALLS <idx,dir,stat,mode,mpty[,number[,type]]> ...   what AT+CLCC lists ("-": none)
    HFP_SEND <result text>         any result line (words joined by one blank), framed CR LF
    HS_RECORD <channel>            the headset gateway record (0x1112/0x1203) -> HS_RECORD <handle>
    HS_LISTEN <channel>            the headset gateway on the channel -> HS_LISTENING <channel>
    HS_CONNECT <addr> [channel]    the headset gateway connects to the head unit's headset
                                   channel (as HFP_AG_CONNECT) -> HS_OPEN <dlci>
    HS_SEND <result text>
    HF_CONNECT <addr> [channel]    Bumble's hands-free unit: ACL (authenticated and encrypted),
                                   the gateway record, RFCOMM and the service level
                                   -> HF_SLC acl_ms= sdp_ms= rfcomm_ms= brsf_ms= slc_ms=
    HF_RELEASE                     ends Bumble's hands-free DLC and multiplexer -> HF_RELEASED
    RECORDS_CLEAR                  removes every record of the phone's SDP server
Events: HFP_AT <text> and HS_AT <text> (each command line received, up to its CR, bytes below
0x20 as \\xNN), HFP_AG_OPEN <dlci>, HFP_AG_CLOSED, HS_OPEN <dlci>, HS_CLOSED, HFP_SLC,
HFP_ANSWER, HFP_DIAL <number>, HFP_HANG_UP, HFP_CALL_HOLD <operation> <index|->,
HFP_VREC <n>, HFP_SPEAKER <n>, HFP_MIC <n>, HFP_DTMF <tone>, HF_ERR <text>, HFP_STALLED <dlci>."""

import time

from bumble import core, hfp, rfcomm, sdp
from bumble.sdp import DataElement, ServiceAttribute

AG_UUID, HS_AG_UUID, HF_UUID, HS_UUID, GENERIC_AUDIO = 0x111F, 0x1112, 0x111E, 0x1108, 0x1203
ATTR_NETWORK, ATTR_FEATURES = 0x0301, 0x0311
HS_PROFILE_VERSION = 0x0102
AG_RECORD_HANDLE = 0x00010011
HS_RECORD_HANDLE = 0x00010012
AG_NAME = "Bumble Gateway"
HS_NAME = "Voice Gateway"
# Gateway features of +BRSF: three-way calling, EC/NR, voice recognition, in-band ring,
# call reject, enhanced call status and control.
AG_BRSF = 0xEF
# The record's features (three-way calling, EC/NR, voice recognition, in-band ring): not the
# 9 a head unit assumes without them.
AG_SDP_FEATURES = 0x000F
THREE_WAY = int(hfp.AgFeature.THREE_WAY_CALLING)
OPERATOR = '"Bumble Net"'
MAKER, MODEL = "Bumble", "Gateway One"
# What AT+CSCS=? lists.
CHARSETS = ("UTF-8", "GSM", "IRA")
# Bumble's own hands-free unit: what the head unit announces, less codec negotiation and
# hands-free indicators (which the head unit lacks too).
HF_FEATURES = [hfp.HfFeature.EC_NR, hfp.HfFeature.THREE_WAY_CALLING, hfp.HfFeature.CLI_PRESENTATION_CAPABILITY,
               hfp.HfFeature.VOICE_RECOGNITION_ACTIVATION, hfp.HfFeature.REMOTE_VOLUME_CONTROL,
               hfp.HfFeature.ENHANCED_CALL_STATUS, hfp.HfFeature.ENHANCED_CALL_CONTROL]


def uuid16(v):
    return DataElement.uuid(core.UUID.from_16_bits(v))


def rfcomm_protocols(channel):
    return DataElement.sequence([
        DataElement.sequence([DataElement.uuid(core.BT_L2CAP_PROTOCOL_ID)]),
        DataElement.sequence([DataElement.uuid(core.BT_RFCOMM_PROTOCOL_ID), DataElement.unsigned_integer_8(channel)])])


def gateway_record(handle, channel, version, features, network, name):
    """The hands-free gateway's attributes; features None leaves 0x0311 out."""
    attrs = [
        ServiceAttribute(sdp.SDP_SERVICE_RECORD_HANDLE_ATTRIBUTE_ID, DataElement.unsigned_integer_32(handle)),
        ServiceAttribute(sdp.SDP_SERVICE_CLASS_ID_LIST_ATTRIBUTE_ID,
                         DataElement.sequence([uuid16(AG_UUID), uuid16(GENERIC_AUDIO)])),
        ServiceAttribute(sdp.SDP_PROTOCOL_DESCRIPTOR_LIST_ATTRIBUTE_ID, rfcomm_protocols(channel)),
        ServiceAttribute(sdp.SDP_BLUETOOTH_PROFILE_DESCRIPTOR_LIST_ATTRIBUTE_ID, DataElement.sequence([
            DataElement.sequence([uuid16(HF_UUID), DataElement.unsigned_integer_16(version)])])),
        ServiceAttribute(0x0100, DataElement.text_string(name.encode())),
        ServiceAttribute(ATTR_NETWORK, DataElement.unsigned_integer_8(network)),
    ]
    if features is not None:
        attrs.append(ServiceAttribute(ATTR_FEATURES, DataElement.unsigned_integer_16(features)))
    return attrs


def headset_gateway_record(handle, channel):
    return [
        ServiceAttribute(sdp.SDP_SERVICE_RECORD_HANDLE_ATTRIBUTE_ID, DataElement.unsigned_integer_32(handle)),
        ServiceAttribute(sdp.SDP_SERVICE_CLASS_ID_LIST_ATTRIBUTE_ID,
                         DataElement.sequence([uuid16(HS_AG_UUID), uuid16(GENERIC_AUDIO)])),
        ServiceAttribute(sdp.SDP_PROTOCOL_DESCRIPTOR_LIST_ATTRIBUTE_ID, rfcomm_protocols(channel)),
        ServiceAttribute(sdp.SDP_BLUETOOTH_PROFILE_DESCRIPTOR_LIST_ATTRIBUTE_ID, DataElement.sequence([
            DataElement.sequence([uuid16(HS_UUID), DataElement.unsigned_integer_16(HS_PROFILE_VERSION)])])),
        ServiceAttribute(0x0100, DataElement.text_string(HS_NAME.encode())),
    ]


def indicators():
    # Bumble's roam() names its indicator "call": the roam indicator is built here.
    roam = hfp.AgIndicatorState(indicator=hfp.AgIndicator.ROAM, supported_values={0, 1}, current_status=0)
    service = hfp.AgIndicatorState.service()
    service.current_status = 1
    signal = hfp.AgIndicatorState.signal()
    signal.current_status = 4
    batt = hfp.AgIndicatorState.battchg()
    batt.current_status = 3
    return [service, hfp.AgIndicatorState.call(), hfp.AgIndicatorState.callsetup(),
            hfp.AgIndicatorState.callheld(), signal, roam, batt]


def shown(line):
    return "".join(chr(b) if 0x20 <= b < 0x7F else "\\x%02X" % b for b in line)


def kv(words):
    return dict(w.split("=", 1) for w in words if "=" in w)


class Gateway(hfp.AgProtocol):
    """Bumble's gateway with the answers it lacks: AT+COPS, +CGMI, +CGMM, +NREC, +CSCS and
    +VTS, and silence or "ERROR" on demand."""

    def __init__(self, dlc, configuration, agent):
        super().__init__(dlc, configuration)
        self.agent = agent
        self.pending = bytearray()
        dlc.sink = self._lines

    def _lines(self, data):
        self.pending.extend(data)
        while (end := self.pending.find(b"\r")) >= 0:
            line = bytes(self.pending[:end + 1])
            del self.pending[:end + 1]
            self.agent._out("HFP_AT", shown(line[:-1]))
            code = line[3:].split(b"=")[0].split(b"?")[0].rstrip(b"\r").decode("latin-1")
            if line.startswith(b"AT+") and code in self.agent.hfp_silent:
                continue
            if line.startswith(b"AT+") and code in self.agent.hfp_refused:
                self.send_error()
                continue
            try:
                self._read_at(line)
            except Exception as e:  # noqa: BLE001 - a line Bumble cannot parse is answered ERROR
                self.agent._out("HF_ERR", type(e).__name__, str(e))
                self.send_error()

    def _on_chld_test(self):
        # With AT+BRSF left unanswered Bumble never noted the pending query it would tick off.
        if self.supports_ag_feature(hfp.AgFeature.THREE_WAY_CALLING):
            self._remained_slc_setup_features.add(hfp.HfFeature.THREE_WAY_CALLING)
        super()._on_chld_test()

    def _on_cops(self, mode=b"", fmt=b""):
        self.send_ok()

    def _on_cops_read(self):
        self.send_response("+COPS: 0,0,%s" % self.agent.hfp_operator)
        self.send_ok()

    def _on_cgmi(self):
        self.send_response("+CGMI: %s" % self.agent.hfp_model[0])
        self.send_ok()

    def _on_cgmm(self):
        self.send_response("+CGMM: %s" % self.agent.hfp_model[1])
        self.send_ok()

    def _on_nrec(self, enabled=b""):
        self.send_ok()

    def _on_cscs_test(self):
        self.send_response("+CSCS: (%s)" % ",".join('"%s"' % c for c in self.agent.hfp_charsets))
        self.send_ok()

    def _on_cscs(self, *charset):
        self.send_ok()

    def _on_vts(self, tone=b""):
        self.agent._out("HFP_DTMF", tone.decode("latin-1"))
        self.send_ok()


class HfpCommands:
    """Needs self.device, self.connection, self.rfc and self._out (from l2cap_setup)."""

    hfp_silent = ()
    hfp_refused = ()
    hfp_stall = False
    hfp_stall_hooked = False
    hfp_operator = OPERATOR
    hfp_model = (MAKER, MODEL)
    hfp_charsets = CHARSETS
    ag = None
    ag_config = None
    hs_dlc = None
    hf = None

    def _records_add(self, handle, record):
        records = dict(self.device.sdp_service_records or {})
        records[handle] = record
        self.device.sdp_service_records = records

    async def cmd_records_clear(self):
        self.device.sdp_service_records = {}
        self._out("RECORDS_CLEARED")

    # ---- the hands-free gateway ---------------------------------------------------
    async def cmd_hfp_ag_record(self, channel, *words):
        o = kv(words)
        features = o.get("features", "0x%04X" % AG_SDP_FEATURES)
        self._records_add(AG_RECORD_HANDLE, gateway_record(
            AG_RECORD_HANDLE, int(channel), int(o.get("version", "0x0105"), 0),
            None if features == "none" else int(features, 0), int(o.get("network", "1"), 0),
            o.get("name", AG_NAME)))
        self._out("HFP_AG_RECORD", "0x%08X" % AG_RECORD_HANDLE)

    def _gateway_config(self, words):
        o = kv(words)
        brsf = int(o.get("brsf", str(AG_BRSF)), 0)
        if o.get("threeway", "1") == "0":
            brsf &= ~THREE_WAY
        self.ag_config = hfp.AgConfiguration(
            supported_ag_features=[hfp.AgFeature(b) for b in (1 << i for i in range(14)) if brsf & b],
            supported_ag_indicators=indicators(), supported_hf_indicators=[],
            supported_ag_call_hold_operations=list(hfp.CallHoldOperation),
            supported_audio_codecs=[hfp.AudioCodec.CVSD])

    def _take_gateway(self, dlc):
        self.rfc._take_dlc(dlc)
        ag = Gateway(dlc, self.ag_config, self)
        self.ag = ag
        out = self._out
        ag.on("slc_complete", lambda: out("HFP_SLC"))
        ag.on("answer", lambda: out("HFP_ANSWER"))
        ag.on("dial", lambda number: out("HFP_DIAL", number))
        ag.on("hang_up", lambda: out("HFP_HANG_UP"))
        ag.on("call_hold", lambda op, idx: out("HFP_CALL_HOLD", op.value, "-" if idx is None else idx))
        ag.on("voice_recognition", lambda v: out("HFP_VREC", int(v)))
        ag.on("speaker_volume", lambda v: out("HFP_SPEAKER", v))
        ag.on("microphone_volume", lambda v: out("HFP_MIC", v))
        dlc.on("close", lambda: out("HFP_AG_CLOSED"))
        out("HFP_AG_OPEN", dlc.dlci)

    async def cmd_hfp_ag_listen(self, channel, *words):
        self._gateway_config(words)
        got = self.rfc.ensure_server().listen(self._take_gateway, int(channel), 1012, 7)
        self._out("HFP_AG_LISTENING", got)

    async def _head_unit_channel(self, addr, channel, uuid):
        if self.connection is None:
            await self.device.connect(addr, transport=core.PhysicalTransport.BR_EDR)
        # As a phone does before it opens a profile channel: the link authenticated and encrypted.
        if not self.connection.is_encrypted:
            await self.connection.authenticate()
            await self.connection.encrypt()
        if channel:
            return int(channel)
        found = await rfcomm.find_rfcomm_channels(self.connection)
        return next(ch for ch, uuids in found.items() if core.UUID.from_16_bits(uuid) in uuids)

    async def cmd_hfp_ag_connect(self, addr, channel=None):
        if self.ag_config is None:
            self._gateway_config(())
        ch = await self._head_unit_channel(addr, channel, HF_UUID)
        mux = await self.rfc.ensure_mux()
        self._take_gateway(await mux.open_dlc(ch, 1012, 7))

    async def cmd_hfp_silent(self, code):
        self.hfp_silent = () if code == "off" else (code.upper(),)
        self._out("HFP_SILENT", code)

    async def cmd_hfp_refuse(self, code):
        self.hfp_refused = () if code == "off" else (code.upper(),)
        self._out("HFP_REFUSE", code)

    async def cmd_hfp_ag_stall(self, on):
        self.hfp_stall = on == "on"
        if not self.hfp_stall_hooked:
            self.hfp_stall_hooked = True
            # After the phone's own multiplexer set-up (registered first), so that its sink is the one wrapped.
            self.rfc.ensure_server().on("start", self._stall_mux)
        self._out("HFP_AG_STALL", on)

    def _stall_mux(self, mux):
        l2cap = mux.l2cap_channel
        plain = l2cap.sink

        def sink(pdu):
            dlci = pdu[0] >> 2 if pdu else 0
            if self.hfp_stall and len(pdu) >= 2 and dlci and (pdu[1] & 0xEF) == rfcomm.FrameType.SABM:
                self._out("HFP_STALLED", dlci)
                return None
            return plain(pdu)

        l2cap.sink = sink

    async def cmd_hfp_model(self, maker, *model):
        self.hfp_model = (maker, " ".join(model))
        self._out("HFP_MODEL", maker)

    async def cmd_hfp_charsets(self, sets):
        self.hfp_charsets = tuple(sets.split(","))
        self._out("HFP_CHARSETS", sets)

    async def cmd_hfp_operator(self, name):
        self.hfp_operator = '"%s"' % name
        self._out("HFP_OPERATOR", name)

    async def cmd_hfp_ciev(self, name, value):
        self.ag.update_ag_indicator(hfp.AgIndicator(name), int(value))
        self._out("HFP_SENT", "CIEV")

    async def cmd_hfp_ring(self):
        self.ag.send_ring()
        self._out("HFP_SENT", "RING")

    async def cmd_hfp_clip(self, number, kind="129"):
        self.ag.send_cli_notification(hfp.CallLineIdentification(number='"%s"' % number, type=int(kind)))
        self._out("HFP_SENT", "CLIP")

    async def cmd_hfp_calls(self, *specs):
        calls = []
        for spec in specs:
            if spec == "-":
                continue
            f = spec.split(",")
            calls.append(hfp.CallInfo(int(f[0]), hfp.CallInfoDirection(int(f[1])), hfp.CallInfoStatus(int(f[2])),
                                      hfp.CallInfoMode(int(f[3])), hfp.CallInfoMultiParty(int(f[4])),
                                      f[5] if len(f) > 5 else None, int(f[6]) if len(f) > 6 else None))
        self.ag.calls = calls
        self._out("HFP_CALLS", len(calls))

    async def cmd_hfp_send(self, *words):
        self.ag.send_response(" ".join(words))
        self._out("HFP_SENT", words[0] if words else "")

    # ---- the headset gateway --------------------------------------------------------
    async def cmd_hs_record(self, channel):
        self._records_add(HS_RECORD_HANDLE, headset_gateway_record(HS_RECORD_HANDLE, int(channel)))
        self._out("HS_RECORD", "0x%08X" % HS_RECORD_HANDLE)

    def _take_headset(self, dlc):
        self.rfc._take_dlc(dlc)
        self.hs_dlc = dlc
        pending = bytearray()

        def lines(data):
            pending.extend(data)
            while (end := pending.find(b"\r")) >= 0:
                line = bytes(pending[:end])
                del pending[:end + 1]
                self._out("HS_AT", shown(line))
                dlc.write(b"\r\nOK\r\n" if line.upper() == b"AT+CKPD=200" else b"\r\nERROR\r\n")

        dlc.sink = lines
        dlc.on("close", lambda: self._out("HS_CLOSED"))
        self._out("HS_OPEN", dlc.dlci)

    async def cmd_hs_listen(self, channel):
        got = self.rfc.ensure_server().listen(self._take_headset, int(channel), 1012, 7)
        self._out("HS_LISTENING", got)

    async def cmd_hs_connect(self, addr, channel=None):
        ch = await self._head_unit_channel(addr, channel, HS_UUID)
        mux = await self.rfc.ensure_mux()
        self._take_headset(await mux.open_dlc(ch, 1012, 7))

    async def cmd_hs_send(self, *words):
        self.hs_dlc.write(("\r\n%s\r\n" % " ".join(words)).encode())
        self._out("HS_SENT", words[0] if words else "")

    # ---- Bumble's own hands-free unit -------------------------------------------------
    async def cmd_hf_connect(self, addr, channel=None):
        t0 = time.monotonic()
        marks = {}

        def mark(name):
            marks[name] = (time.monotonic() - t0) * 1000.0

        if self.connection is None:
            await self.device.connect(addr, transport=core.PhysicalTransport.BR_EDR)
        await self.connection.authenticate()
        await self.connection.encrypt()
        mark("acl_ms")
        if channel:
            ch = int(channel)
        else:
            found = await hfp.find_ag_sdp_record(self.connection)
            if not found:
                self._out("HF_ERR", "no gateway record")
                return
            ch = found[0]
        mark("sdp_ms")
        client = rfcomm.Client(self.connection)
        mux = await client.start()
        dlc = await mux.open_dlc(ch)
        mark("rfcomm_ms")
        self.hf = (client, dlc)
        proto = hfp.HfProtocol(dlc, hfp.HfConfiguration(supported_hf_features=HF_FEATURES, supported_hf_indicators=[],
                                                       supported_audio_codecs=[hfp.AudioCodec.CVSD]))
        # The exchange that ends where the head unit reports its connection: AT+BRSF answered.
        execute = proto.execute_command

        async def timed(cmd, *a, **k):
            result = await execute(cmd, *a, **k)
            if cmd.startswith("AT+BRSF"):
                mark("brsf_ms")
            return result

        proto.execute_command = timed
        await proto.initiate_slc()
        mark("slc_ms")
        self._out("HF_SLC", *("%s=%.1f" % (k, v) for k, v in marks.items()))

    async def cmd_hf_release(self):
        if self.hf:
            client, _dlc = self.hf
            self.hf = None
            await client.shutdown()
        self._out("HF_RELEASED")
