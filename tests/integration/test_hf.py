"""The hands-free manager in the connection-manager test build (dovrad_cmtest: the real
manager on the hf row, the stand-in playing the hands-free application on hfpApp) against a
Bumble phone playing the hands-free audio gateway (or a headset gateway) on the emulated
radio: records, the service level both ways, calls, audio, endings and the headset role."""

import re
import struct
import threading
import time
import unittest

from phones import PhoneSpec
from rig import RigError, SERVICE_FORK_LINE
from test_cm import CmRigTest, fields
from test_cm_sdp import sent_sdp_requests
from test_dm import record_commands

TIMEOUT_S = 30
OWN_FEATURES = 127
GATEWAY_CHANNEL = 3
GATEWAY_BRSF = 0xEF              # phone_hfp.AG_BRSF
GATEWAY_NAME = "Bumble Gateway"  # phone_hfp.AG_NAME
HEADSET_CHANNEL = 5
# Bumble's gateway indicators and the values it starts with (phone_hfp.indicators()).
INDICATORS = [("service", 1), ("call", 0), ("callsetup", 0), ("callheld", 0), ("signal", 4), ("roam", 0),
              ("battchg", 3)]
SETUP_AT = ["AT+BRSF=127", "AT+CIND=?", "AT+CIND?", "AT+CMER=3,0,0,1", "AT+CHLD=?"]
CM_LINK_LOST = 23                # the CM's status of an RFCOMM link whose ACL was lost
CM_REMOTE_RELEASE = 15
OP_SETUP_SYNC = 0x0428
OP_ACCEPT_SYNC = 0x0429
OP_EXIT_SNIFF = 0x0804
OP_WRITE_SCAN_ENABLE = 0x0C1A

# The head unit's records as a phone reads them (attributes 0x0001 on); the channel at 27.
HF_RECORD = (bytes.fromhex("090001 3506 19111E 191203 090004 350C 3503 190100 3505 190003 0800"
                           " 090009 3508 3506 19111E 090105 090100 250F".replace(" ", ""))
             + b"Hands-Free unit" + bytes.fromhex("090311 09001F"))
HS_RECORD = (bytes.fromhex("090001 3506 191108 191203 090004 350C 3503 190100 3505 190003 0800"
                           " 090009 3508 3506 191108 090100 090100 2507".replace(" ", ""))
             + b"Headset" + bytes.fromhex("090302 2801"))
CHANNEL_AT = 27

SECURITY_ANSWERS = {
    "SC_SSP_JUSTWORKS_IND": "scBuildSspJustWorksRes queue={q} accept=1 addr={a} bond=1 trusted=1",
    "SC_SSP_COMPARE_IND": "scBuildSspCompareRes queue={q} accept=1 addr={a} bond=1 trusted=1",
    "SC_SSP_PAIRING_IND": "scBuildSspPairingRes queue={q} accept=1 addr={a} bond=1 trusted=1",
    "SC_PASSKEY_IND": "scBuildPasskeyRes queue={q} accept=1 addr={a} pin=configured bond=1 trusted=1",
    "SC_AUTHORISE_IND": "scBuildAuthoriseRes queue={q} accept=1 addr={a}",
}


def hexof(text):
    return text.encode("latin-1").hex()


def text_of(field):
    return bytes.fromhex(field).decode("latin-1")


def sequence_body(data):
    """The content of the data element sequence at the start of data."""
    if data[0] == 0x35:
        return data[2:2 + data[1]]
    if data[0] == 0x36:
        return data[3:3 + struct.unpack(">H", data[1:3])[0]]
    raise AssertionError("not a sequence: %s" % data.hex())


class SecurityAnswerer(threading.Thread):
    """Answers the security controller's questions to the applications as the pairing
    application would (accept, bond, trust), whatever a scenario is waiting for."""

    def __init__(self, rig):
        super().__init__(daemon=True)
        self.rig = rig
        self.pos = 0
        self.stop = threading.Event()

    def close(self):
        self.stop.set()
        self.join(2)

    def run(self):
        rx = re.compile(r"^(\S+) (%s) .*addr=(\S+)" % "|".join(SECURITY_ANSWERS))
        while not self.stop.wait(0.05):
            lines = self.rig.record_lines()
            if len(lines) < self.pos:     # a new service wrote a new record
                self.pos = 0
            for ln in lines[self.pos:]:
                m = rx.match(ln)
                if m:
                    try:
                        self.rig.request(SECURITY_ANSWERS[m.group(2)].format(q=m.group(1), a=m.group(3)))
                    except (RigError, OSError):
                        pass
            self.pos = len(lines)


def answer_security(rig):
    """Starts a SecurityAnswerer on the rig; the rig's requests are serialised from then on."""
    request = rig.request
    lock = threading.Lock()

    def locked(line, timeout=10.0):
        with lock:
            return request(line, timeout)
    rig.request = locked
    answerer = SecurityAnswerer(rig)
    answerer.start()
    return answerer


class HfRigTest(CmRigTest):
    """The manager activated as the application does at start, a phone with a gateway
    record and its gateway listening; requests come from hfpApp."""

    rig_args = {"variant": "b", "debug": True, "phones": [PhoneSpec(name="PhoneG", io="no_io")]}
    gateway_record = ""          # HFP_AG_RECORD options
    gateway_options = ""         # HFP_AG_LISTEN options
    headset_gateway = False

    @classmethod
    def prepare(cls, rig):
        super().prepare(rig)
        cls.answerer = cls.keep(answer_security(rig))
        cls.a = cls.phones[0]
        if cls.headset_gateway:
            cls.a.send("HS_RECORD %d" % HEADSET_CHANNEL)
            cls.a.wait(r"^HS_RECORD ")
            cls.a.send("HS_LISTEN %d" % HEADSET_CHANNEL)
            cls.a.wait(r"^HS_LISTENING %d" % HEADSET_CHANNEL)
        else:
            cls.a.send(("HFP_AG_RECORD %d " % GATEWAY_CHANNEL) + cls.gateway_record)
            cls.a.wait(r"^HFP_AG_RECORD ")
            cls.a.send(("HFP_AG_LISTEN %d " % GATEWAY_CHANNEL) + cls.gateway_options)
            cls.a.wait(r"^HFP_AG_LISTENING %d" % GATEWAY_CHANNEL)
        n = len(record_commands(rig))
        # As the hands-free application starts the manager.
        rig.request("hfBuildGetC2CAdpcmLocalSupportedReq queue=hfpApp")
        rig.request("hfBuildActivateExtReq queue=hfpApp features=%d volume=1" % OWN_FEATURES)
        # Both roles connect-able: page scan on.
        end = time.monotonic() + TIMEOUT_S
        while not [p for op, p in record_commands(rig)[n:] if op == OP_WRITE_SCAN_ENABLE and p[0] & 0x02]:
            if time.monotonic() > end:
                raise AssertionError("the roles never became connect-able\n%s" % rig.diag())
            time.sleep(0.05)

    # ---- helpers --------------------------------------------------------------------
    def record(self, pattern, timeout=TIMEOUT_S):
        return fields(self.rig.wait_record(pattern, timeout).string)

    def hf(self, line):
        name, _, rest = line.partition(" ")
        self.rig.request("%s queue=hfpApp %s" % (name, rest))

    def at_req(self, text, role=0):
        self.hf("hfBuildAtCmdReq role=%d text=%s" % (role, hexof(text)))

    def at_lines(self, since, prefix="HFP_AT"):
        return [ln.split(" ", 1)[1] if " " in ln else "" for ln in self.a.lines[since:]
                if ln.split(" ")[0] == prefix]

    def phone_mark(self):
        """Index of the phone's next line (its lines so far read in first)."""
        time.sleep(0.2)
        return self.a.drain()

    def connected_ind(self, role=0):
        f = self.record(r"^hfpApp HF_SERVICE_CONNECT_IND .*role=0x%02X " % role)
        self.assertEqual(int(f["result"], 16), 0, f)
        return f

    def setup_done(self, three_way):
        """The set-up's last command sent; with three-way calling its answer passed up too,
        so that what the phone sends next comes after the set-up's end."""
        self.a.wait(r"^HFP_AT AT\+CMER", TIMEOUT_S)
        if three_way:
            pos = self.rig.record_pos     # the scenario still reads the set-up's reports
            self.rig.wait_record(r"^hfpApp HF_CHLD_SUPPORT_IND ", TIMEOUT_S, since=pos - 1)
            self.rig.record_pos = pos

    def phone_connects(self, three_way=True):
        """The phone's gateway connects to the head unit's hands-free channel; the set-up
        runs to its end."""
        self.a.send("HFP_AG_CONNECT %s" % self.hu)
        self.a.wait(r"^HFP_AG_OPEN ", TIMEOUT_S)
        f = self.connected_ind()
        self.setup_done(three_way)
        return f

    def head_unit_connects(self, three_way=True):
        self.hf("hfBuildServiceConnectReq addr=%s" % self.a.addr)
        f = self.connected_ind()
        self.setup_done(three_way)
        return f

    def drop_link(self):
        """The phone's link goes, as both ends see it (it may have gone with the release)."""
        self.a.send("DISCONNECT")
        if self.a.wait(r"^DISCONNECTED |^ERR DISCONNECT", TIMEOUT_S).group(0).startswith("DISCONNECTED"):
            self.record(r"^hfpApp CM_EV_ACL_DISCONNECT_IND addr=%s " % self.a.addr)

    def dlci(self):
        return int(next(ln for ln in reversed(self.a.lines) if ln.startswith("HFP_AG_OPEN")).split()[1])

    def hfp_trace(self, dlci, fields_wanted):
        """tshark's hands-free reading of the sent frames on the DLCI."""
        return self.rig.tshark_fields(["hci_h4.direction"] + fields_wanted, "bthfp",
                                      ["-d", "btrfcomm.dlci==%d,bthfp" % dlci,
                                       "-o", "bthfp.hfp.hfp_role:Sent is HS"])

    def audio(self, on):
        """The two audio reports (the device manager's and the manager's, one layout) with
        the on value; the one with the handle is returned."""
        got = [self.record(r"^hfpApp HF_AUDIO_EXT_IND audio=0x%04X " % on) for _ in range(2)]
        for f in got:
            self.assertEqual(int(f["connIndex"], 16), 0, f)
        return max(got, key=lambda f: int(f["scoHandle"], 16) != 0xFFFF)

    def phone_opens_audio(self):
        """The phone sets up eSCO on the armed link: the manager passes the offer up and the
        link is accepted only with the stand-in's answer, with the values the manager armed
        (latency 0xFFFF, packet types 0x038F with the barred bits), not the device manager's
        own; then audio is on."""
        n = len(record_commands(self.rig))
        self.a.send("SCO_SETUP")
        f = self.record(r"^hfpApp HF_INCOMING_AUDIO_IND ")
        self.assertEqual(int(f["role"], 16), 0, f)
        self.assertEqual(accepts_since(self.rig, n), [])
        self.hf("hfBuildIncomingAudioRes role=0 option1=0xFF option2=0")
        f = self.audio(1)
        self.assertNotEqual(int(f["scoHandle"], 16), 0xFFFF, f)
        self.a.wait(r"^SCO_CONNECTED 0x[0-9A-F]+ 2", TIMEOUT_S)
        self.assertEqual(accepts_since(self.rig, n), [(8000, 8000, 0xFFFF, 0x0060, 0xFF, 0xFF8F)])
        return f

    def assert_setup(self, f, since, three_way=True, features=GATEWAY_BRSF):
        """The connect indication, the indicators and the call-hold list, and the AT sequence."""
        self.assertEqual(int(f["features"], 16), features, f)
        self.assertEqual(int(f["network"], 16), 1, f)
        self.assertEqual(text_of(f["name"]), GATEWAY_NAME, f)
        self.assertEqual(f["addr"], self.a.addr, f)
        for name, value in INDICATORS:
            c = self.record(r"^hfpApp HF_CIEV_IND ")
            self.assertEqual((text_of(c["name"]), int(c["value"], 16)), (name, value), c)
        if three_way:
            c = self.record(r"^hfpApp HF_CHLD_SUPPORT_IND ")
            self.assertEqual((text_of(c["text"]), int(c["sum"], 16)), ("(0,1,1x,2,2x,3,4)", 21), c)
            self.a.wait(r"^HFP_AT AT\+CHLD=\?", TIMEOUT_S)
        self.assertEqual(self.at_lines(since), SETUP_AT if three_way else SETUP_AT[:4])


class RecordsTest(HfRigTest):
    """The two records the manager registers at activation, read by the phone."""

    def read_record(self, uuid):
        self.a.send("SDP_SEARCH_ATTRS %s 0001-ffff" % uuid)
        data = bytes.fromhex(self.a.wait(r"^SDP_SEARCH_ATTR_BYTES \S+ (\S*)", TIMEOUT_S).group(1))
        return sequence_body(sequence_body(data))

    def test_records(self):
        self.a.send("CONNECT " + self.hu)
        self.a.wait(r"^CONNECTED", TIMEOUT_S)
        self.a.send("RFC_FIND")
        channels = self.a.wait(r"^RFC_CHANNELS (\S+)", TIMEOUT_S).group(1)
        self.a.send("SDP_CONNECT")
        self.a.wait(r"^SDP_CONNECTED")
        for uuid, want in (("111e", HF_RECORD), ("1108", HS_RECORD)):
            with self.subTest(uuid=uuid):
                got = self.read_record(uuid)
                self.assertEqual(len(got), len(want), got.hex())
                ch = got[CHANNEL_AT]
                self.assertEqual(got, want[:CHANNEL_AT] + bytes([ch]) + want[CHANNEL_AT + 1:])
                self.assertIn("%d:" % ch, channels)
        self.a.send("SDP_DISCONNECT")
        self.a.wait(r"^SDP_DISCONNECTED")
        self.a.send("DISCONNECT")
        self.a.wait(r"^DISCONNECTED", TIMEOUT_S)


class ServiceLevelTest(HfRigTest):
    """The service level, phone-initiated then by HF_SERVICE_CONNECT_REQ."""

    def attribute_reads(self, n):
        """The manager's reads of the phone's record after the first n requests, in order
        (the connection manager's own reads of the class list left out)."""
        ids = [struct.unpack(">H", p[9:11])[0] for pdu, p in sent_sdp_requests(self.rig)[n:]
               if pdu == 0x04 and p[6:9] == bytes.fromhex("350309")]
        return [i for i in ids if i in (0x0311, 0x0301, 0x0100, 0x0009)]

    def modem_status_and_record_frames(self):
        """Frame numbers of the head unit's sent MSC commands and SDP attribute requests."""
        rows = self.rig.tshark_fields(["frame.number", "hci_h4.direction", "btrfcomm.mcc.cmd", "btrfcomm.mcc.cr",
                                       "btsdp.pdu"], "btrfcomm.mcc.cmd == 0x38 || btsdp.pdu == 0x04")
        rows = [r + [""] * (5 - len(r)) for r in rows]
        msc = [int(r[0]) for r in rows if r[1] == "0x00" and r[2] and r[3] and int(r[3], 0) == 1]
        reads = [int(r[0]) for r in rows if r[1] == "0x00" and r[4] == "0x04"]
        return msc, reads

    def test_1_phone_initiated(self):
        n, since = len(sent_sdp_requests(self.rig)), self.phone_mark()
        f = self.phone_connects()
        self.assert_setup(f, since)
        self.assertEqual(self.attribute_reads(n), [0x0311, 0x0301, 0x0100, 0x0009])
        # The modem status goes at the accept, before the phone's record is read.
        msc, reads = self.modem_status_and_record_frames()
        self.assertTrue(msc and reads, (msc, reads))
        self.assertLess(msc[0], reads[0])
        # tshark reads the head unit's AT commands on the DLC as a hands-free unit's.
        rows = [r + [""] * (4 - len(r)) for r in self.hfp_trace(self.dlci(), ["bthfp.at_cmd", "bthfp.role",
                                                                          "bthfp.brsf.hs.features"])]
        sent = [r[1:] for r in rows if r[0] == "0x00"]
        self.assertEqual([r[0] for r in sent], ["+BRSF", "+CIND", "+CIND", "+CMER", "+CHLD"], rows)
        self.assertEqual(sent[0][2], str(OWN_FEATURES), rows)
        self.a.send("RFC_DLC_DISCONNECT %d" % self.dlci())
        self.record(r"^hfpApp HF_DISCONNECT_IND role=0x00 ")
        self.drop_link()

    def test_2_head_unit_initiated(self):
        n, since = len(sent_sdp_requests(self.rig)), self.phone_mark()
        f = self.head_unit_connects()
        self.assert_setup(f, since)
        self.assertEqual(self.attribute_reads(n), [0x0311, 0x0301, 0x0100, 0x0009])
        self.assertTrue([ln for ln in self.a.lines[since:] if ln.startswith("RFC_MCC 0x38 cmd")])
        self.hf("hfBuildDisconnectReq role=0")
        f = self.record(r"^hfpApp HF_DISCONNECT_IND role=0x00 ")
        self.assertEqual(int(f["reason"], 16), 0, f)


class SilentGatewayTest(HfRigTest):
    """A gateway without 0x0311 in its record that never answers AT+BRSF, then one without
    three-way calling."""

    gateway_record = "features=none"

    def test_1_connected_after_the_wait_with_features_9(self):
        self.a.send("HFP_SILENT BRSF")
        self.a.wait(r"^HFP_SILENT")
        since = self.phone_mark()
        f = self.head_unit_connects()
        self.assertEqual(int(f["features"], 16), 9, f)
        self.a.wait(r"^HFP_AT AT\+CHLD=\?", TIMEOUT_S)
        self.assertEqual(self.at_lines(since), SETUP_AT)
        self.hf("hfBuildDisconnectReq role=0")
        self.record(r"^hfpApp HF_DISCONNECT_IND role=0x00 ")
        self.a.send("HFP_SILENT off")
        self.a.wait(r"^HFP_SILENT off")

    def test_2_no_call_hold_query_without_three_way_calling(self):
        self.a.send("HFP_AG_LISTEN 4 threeway=0")
        self.a.wait(r"^HFP_AG_LISTENING 4")
        self.a.send("HFP_AG_RECORD 4")
        self.a.wait(r"^HFP_AG_RECORD ")
        since = self.phone_mark()
        f = self.head_unit_connects(three_way=False)
        self.assertEqual(int(f["features"], 16), GATEWAY_BRSF & ~1, f)
        for _ in INDICATORS:
            self.record(r"^hfpApp HF_CIEV_IND ")
        # The set-up ends with AT+CMER: a request after it is the next command the phone sees.
        self.hf("hfBuildSpeakerVolumeReq gain=4 role=0")
        self.a.wait(r"^HFP_AT AT\+VGS=04", TIMEOUT_S)
        self.assertEqual(self.at_lines(since), SETUP_AT[:4] + ["AT+VGS=04"])
        self.hf("hfBuildDisconnectReq role=0")
        self.record(r"^hfpApp HF_DISCONNECT_IND role=0x00 ")


    def test_3_link_lost_while_waiting_for_brsf_leaves_the_next_connection_alone(self):
        """The lost connection's 2 s wait must not end the next connection's: the phone comes
        back silent too and answers AT+BRSF itself only once the lost wait is over (the
        sleeps place the phone's steps around the two waits; nothing is timed)."""
        self.a.send("HFP_SILENT BRSF")
        self.a.wait(r"^HFP_SILENT")
        self.a.send("HFP_AG_CONNECT %s" % self.hu)
        self.a.wait(r"^HFP_AT AT\+BRSF=127$", TIMEOUT_S)
        lost = time.monotonic()
        self.rig.ctl("LINK_LOSS")
        self.a.wait(r"^DISCONNECTED ", TIMEOUT_S)
        time.sleep(max(0.0, lost + 1.2 - time.monotonic()))
        r = len(self.rig.record_lines())
        self.a.send("HFP_AG_CONNECT %s" % self.hu)
        self.a.wait(r"^HFP_AT AT\+BRSF=127$", TIMEOUT_S)
        time.sleep(max(0.0, lost + 2.6 - time.monotonic()))
        self.assertFalse([ln for ln in self.rig.record_lines()[r:] if "HF_SERVICE_CONNECT_IND" in ln],
                         "the lost connection's wait ended the new one's")
        since = self.phone_mark()
        # Without three-way calling: the set-up ends with AT+CMER whatever the gateway's own.
        self.a.send("HFP_SEND +BRSF: %d" % (GATEWAY_BRSF & ~1))
        self.a.send("HFP_SEND OK")
        f = self.connected_ind()
        self.assertEqual(int(f["features"], 16), GATEWAY_BRSF & ~1, f)
        self.a.wait(r"^HFP_AT AT\+CMER", TIMEOUT_S)
        self.assertEqual(self.at_lines(since)[:3], SETUP_AT[1:4])
        self.a.send("HFP_SILENT off")
        self.a.wait(r"^HFP_SILENT off")
        self.hf("hfBuildDisconnectReq role=0")
        self.record(r"^hfpApp HF_DISCONNECT_IND role=0x00 reason=0x00 ")


class ConnectedTest(HfRigTest):
    """Scenarios on one connected gateway (the head unit connects in the class set-up)."""

    @classmethod
    def prepare(cls, rig):
        super().prepare(rig)
        rig.request("hfBuildServiceConnectReq queue=hfpApp addr=%s" % cls.a.addr)
        rig.wait_record(r"^hfpApp HF_SERVICE_CONNECT_IND result=0x00 ", TIMEOUT_S)
        rig.wait_record(r"^hfpApp HF_CHLD_SUPPORT_IND ", TIMEOUT_S)
        cls.a.wait(r"^HFP_AT AT\+CHLD=\?", TIMEOUT_S)

    def raw_ind(self, contains):
        """The text of the next result passed up raw that holds `contains` (others skipped)."""
        while True:
            f = self.record(r"^hfpApp HF_AT_CMD_IND ")
            text = text_of(f["text"])
            if contains in text:
                self.assertEqual(int(f["role"], 16), 0, f)
                self.assertEqual(int(f["length"], 16), len(text), f)
                return text


    def switch_audio(self, first_setup):
        """Audio on and off from the head unit; the first Setup Synchronous Connection's
        (tx, rx, latency, voice, retransmission, packet types) as given."""
        n = len(record_commands(self.rig))
        self.hf("hfBuildAudioSwitchExtReq on=1 role=0 option1=0xFF option2=1")
        self.a.wait(r"^SCO_CONNECTED ", TIMEOUT_S)
        f = self.audio(1)
        self.assertNotEqual(int(f["scoHandle"], 16), 0xFFFF, f)
        first = setups_since(self.rig, n)[0]
        self.assertEqual(first, first_setup, ["0x%04X" % v for v in first])
        self.hf("hfBuildAudioSwitchExtReq on=0 role=0")
        self.a.wait(r"^SCO_DISCONNECTED ", TIMEOUT_S)
        self.audio(0)
        return f


class CallsTest(ConnectedTest):
    def test_1_incoming_call_answered(self):
        self.a.send("HFP_CIEV callsetup 1")
        f = self.record(r"^hfpApp HF_CIEV_IND name=%s " % hexof("callsetup"))
        self.assertEqual(int(f["value"], 16), 1, f)
        self.a.send("HFP_RING")
        f = self.record(r"^hfpApp HF_RING_IND ")
        self.assertEqual(int(f["role"], 16), 0, f)
        self.a.send("HFP_CLIP 5551234")
        text = self.raw_ind('+CLIP: "5551234",129')
        self.assertTrue(text.startswith("+CLIP:") and text.endswith("\r\n"), repr(text))
        r = len(self.rig.record_lines())
        self.hf("hfBuildAcceptCallReq role=0")
        self.a.wait(r"^HFP_AT ATA$", TIMEOUT_S)
        self.a.wait(r"^HFP_ANSWER", TIMEOUT_S)
        # The answer's OK stays down: the next report is the call indicator.
        self.a.send("HFP_CIEV call 1")
        self.record(r"^hfpApp HF_CIEV_IND name=%s value=0x01" % hexof("call"))
        self.assertFalse([ln for ln in self.rig.record_lines()[r:] if "HF_AT_CMD_IND" in ln])

    def test_2_outgoing_call_its_ok_comes_up(self):
        self.at_req("ATD5551234;\r")
        self.a.wait(r"^HFP_AT ATD5551234;$", TIMEOUT_S)
        self.a.wait(r"^HFP_DIAL 5551234;", TIMEOUT_S)
        self.assertEqual(self.raw_ind("OK\r\n"), "OK\r\n")

    def test_3_hang_up(self):
        self.hf("hfBuildHangUpReq")
        self.a.wait(r"^HFP_AT AT\+CHUP$", TIMEOUT_S)
        self.a.wait(r"^HFP_HANG_UP", TIMEOUT_S)

    def test_4_call_waiting(self):
        self.a.send("HFP_CALLS 1,1,0,0,0 2,1,5,0,0")
        self.a.wait(r"^HFP_CALLS 2")
        self.a.send('HFP_SEND +CCWA: "5559876",129,1')
        self.raw_ind('+CCWA: "5559876",129,1')
        self.hf("hfBuildChldReq command=2 index=2")
        self.a.wait(r"^HFP_AT AT\+CHLD=12$", TIMEOUT_S)
        self.a.wait(r"^HFP_CALL_HOLD 1x 2", TIMEOUT_S)

    def test_5_volume(self):
        for gain, text in ((5, "AT+VGS=05"), (20, "AT+VGS=15")):
            self.hf("hfBuildSpeakerVolumeReq gain=%d role=0" % gain)
            self.a.wait(r"^HFP_AT %s$" % re.escape(text), TIMEOUT_S)
        r = len(self.rig.record_lines())
        for value in (7, 16, 3):
            self.a.send("HFP_SEND +VGS: %d" % value)
        self.record(r"^hfpApp HF_SPEAKER_VOLUME_IND gain=0x03 ")
        got = [(fields(ln)["gain"], fields(ln)["role"]) for ln in self.rig.record_lines()[r:]
               if "HF_SPEAKER_VOLUME_IND" in ln]
        self.assertEqual(got, [("0x07", "0x00"), ("0x03", "0x00")])

    def test_6_voice_recognition(self):
        self.at_req("AT+BVRA=1\r")
        self.a.wait(r"^HFP_AT AT\+BVRA=1$", TIMEOUT_S)
        self.a.wait(r"^HFP_VREC 1", TIMEOUT_S)
        self.a.send("HFP_SEND +BVRA: 1")
        self.raw_ind("+BVRA: 1")

    def test_7_operator(self):
        self.a.send("HFP_OPERATOR Roadnet")
        self.a.wait(r"^HFP_OPERATOR")
        self.hf("hfBuildCopsSetReq mode=3 format=0 role=0")
        self.a.wait(r"^HFP_AT AT\+COPS=3,0$", TIMEOUT_S)
        self.a.wait(r"^HFP_AT AT\+COPS\?$", TIMEOUT_S)
        f = self.record(r"^hfpApp HF_COPS_IND ")
        self.assertEqual(int(f["valid"], 16), 1, f)
        self.assertEqual(text_of(f["operatorText"]), '"Roadnet"\0', f)
        self.assertEqual(int(f["operatorLength"], 16), len('"Roadnet"') + 1, f)

    def test_8_current_calls(self):
        for calls in (["1,1,0,0,0,5551234,129"], ["1,1,0,0,0,5551234,129", "2,1,5,0,0,5559876,145"]):
            with self.subTest(calls=len(calls)):
                self.a.send("HFP_CALLS " + " ".join(calls))
                self.a.wait(r"^HFP_CALLS %d" % len(calls))
                self.hf("hfBuildClccCmd role=0")
                self.a.wait(r"^HFP_AT AT\+CLCC$", TIMEOUT_S)
                for spec in calls:
                    c = spec.split(",")
                    f = self.record(r"^hfpApp HF_CLCC_IND ")
                    self.assertEqual([int(f[k], 16) for k in ("index", "direction", "status", "mode", "multiparty")],
                                     [int(v) for v in c[:5]], f)
                    self.assertEqual(text_of(f["number"]), '"%s"\0' % c[5], f)
                    self.assertEqual(int(f["numberLength"], 16), len(c[5]) + 3, f)
                    self.assertEqual(text_of(f["typeText"]), c[6], f)
                self.raw_ind("OK\r\n")


def accepts_since(rig, n):
    """(tx, rx, latency, voice, retransmission, packet types) of each Accept Synchronous
    Connection Request after the first n commands."""
    return [struct.unpack_from("<IIHHBH", p, 6) for op, p in record_commands(rig)[n:] if op == OP_ACCEPT_SYNC]


def setups_since(rig, n):
    """(tx, rx, latency, voice, retransmission, packet types) of each Setup Synchronous
    Connection after the first n commands."""
    return [struct.unpack_from("<IIHHBH", p, 2) for op, p in record_commands(rig)[n:] if op == OP_SETUP_SYNC]


class AudioTest(ConnectedTest):
    def test_1_phone_opens_audio_twice(self):
        for attempt in (1, 2):
            with self.subTest(attempt=attempt):
                f = self.phone_opens_audio()
                self.assertEqual(int(f["linkType"], 16), 2, f)
                self.a.send("SCO_DISCONNECT")
                self.a.wait(r"^SCO_DISCONNECTED ", TIMEOUT_S)
                self.audio(0)

    def test_2_head_unit_switches_audio(self):
        # The first eSCO entry (0x0388, latency 10) is tried one packet type at a time among
        # those both controllers list: the emulated ones have EV3 but no EDR eSCO, so EV3 alone.
        f = self.switch_audio((8000, 8000, 10, 0x0060, 0xFF, 0x03C8))
        self.assertEqual(int(f["linkType"], 16), 2, f)


class OldGatewayAudioTest(ConnectedTest):
    """A gateway whose record says version 0x0104."""

    gateway_record = "version=0x0104"

    def test_head_unit_switches_audio(self):
        # The one SCO entry (0x03C7): of HV3, HV2 and HV1 the emulated controllers list only
        # HV1, so HV1 alone, with the plain-SCO latency 5 and no retransmission.
        self.switch_audio((8000, 8000, 5, 0x0060, 0x00, 0x03C1))


class EndingsTest(HfRigTest):
    """Each ending on one rig, the phone's gateway connecting again after each."""

    def disconnected(self, reason):
        f = self.record(r"^hfpApp HF_DISCONNECT_IND role=0x00 ")
        self.assertEqual(int(f["reason"], 16), reason, f)

    def test_1_own_release(self):
        self.phone_connects()
        self.hf("hfBuildDisconnectReq role=0")
        self.disconnected(0)
        self.a.wait(r"^HFP_AG_CLOSED", TIMEOUT_S)

    def test_2_phone_release(self):
        self.phone_connects()
        self.a.send("RFC_DLC_DISCONNECT %d" % self.dlci())
        self.disconnected(CM_REMOTE_RELEASE)

    def test_3_link_loss_then_the_phone_connects_again(self):
        self.phone_connects()
        self.rig.ctl("LINK_LOSS")
        self.disconnected(CM_LINK_LOST)
        self.a.wait(r"^DISCONNECTED ", TIMEOUT_S)
        self.phone_connects()

    def test_4_link_loss_in_a_call_with_audio(self):
        self.a.send("HFP_CIEV call 1")
        self.record(r"^hfpApp HF_CIEV_IND name=%s value=0x01" % hexof("call"))
        self.phone_opens_audio()
        r = len(self.rig.record_lines())
        self.rig.ctl("LINK_LOSS")
        self.disconnected(CM_LINK_LOST)
        lines = self.rig.record_lines()[r:]
        before = lines[:next(i for i, ln in enumerate(lines) if "HF_DISCONNECT_IND" in ln)]
        self.assertEqual(len([ln for ln in before if "HF_AUDIO_EXT_IND audio=0x0000" in ln]), 2, lines)
        self.a.wait(r"^DISCONNECTED ", TIMEOUT_S)

    def test_5_sniff_reported_and_woken_for_a_volume(self):
        self.phone_connects()
        self.a.send("SNIFF")
        f = self.record(r"^hfpApp HF_STATUS_IND mode=0x02 ")
        self.assertEqual(int(f["role"], 16), 0, f)
        self.a.wait(r"^MODE 2 ", TIMEOUT_S)
        n, since = len(record_commands(self.rig)), self.phone_mark()
        self.hf("hfBuildSpeakerVolumeReq gain=9 role=0")
        self.a.wait(r"^HFP_AT AT\+VGS=09$", TIMEOUT_S)
        self.assertIn(OP_EXIT_SNIFF, [op for op, _ in record_commands(self.rig)[n:]])
        seen = [ln for ln in self.a.lines[since:] if ln.startswith(("MODE", "HFP_AT"))]
        self.assertEqual(seen[:2], ["MODE 0 0", "HFP_AT AT+VGS=09"], seen)
        self.hf("hfBuildDisconnectReq role=0")
        self.disconnected(0)

    def crossing(self, trigger):
        """The head unit's connect while the phone connects in, the phone's connect sent when
        the phone's line matching trigger comes; one connection stays and no channel is left."""
        since = self.phone_mark()
        r = len(self.rig.record_lines())
        self.hf("hfBuildServiceConnectReq addr=%s" % self.a.addr)
        if trigger:
            self.a.wait(trigger, TIMEOUT_S)
        self.a.send("HFP_AG_CONNECT %s %d" % (self.hu, self.hu_channel))
        self.connected_ind()
        time.sleep(3)                       # what is left of the crossing settles
        self.phone_mark()
        opened = [ln for ln in self.a.lines[since:] if ln.startswith("HFP_AG_OPEN")]
        closed = [ln for ln in self.a.lines[since:] if ln.startswith("HFP_AG_CLOSED")]
        self.assertEqual(len(opened) - len(closed), 1, self.a.lines[since:])
        inds = [ln for ln in self.rig.record_lines()[r:] if "HF_SERVICE_CONNECT_IND" in ln]
        self.assertEqual(len(inds), 1, inds)
        self.hf("hfBuildDisconnectReq role=0")
        self.disconnected(0)
        self.a.wait(r"^HFP_AG_CLOSED", TIMEOUT_S)

    def test_6_crossing_connects(self):
        # The head unit's hands-free channel, as the phone found it.
        self.phone_connects()
        type(self).hu_channel = self.dlci() >> 1
        self.hf("hfBuildDisconnectReq role=0")
        self.disconnected(0)
        for phase, trigger in (("search", None), ("connect", r"^RFC_MUX_STARTED|^RFC_MCC 0x20 cmd")):
            with self.subTest(phase=phase):
                self.crossing(trigger)

    def test_7_deactivate_when_connected(self):
        self.phone_connects()
        # The phone's SDP channel keeps the link once the connection is released.
        self.a.send("SDP_CONNECT")
        self.a.wait(r"^SDP_CONNECTED", TIMEOUT_S)
        self.hf("hfBuildDeactivateReq")
        self.a.wait(r"^HFP_AG_CLOSED", TIMEOUT_S)
        self.record(r"^hfpApp HF_DEACTIVATE_CFM")
        for uuid in ("111e", "1108"):
            self.a.send("SDP_SEARCH %s" % uuid)
            self.assertEqual(self.a.wait(r"^SDP_HANDLES (\S+)", TIMEOUT_S).group(1), "-")
        self.a.send("SDP_DISCONNECT")
        self.a.wait(r"^SDP_DISCONNECTED")


class HeadsetTest(HfRigTest):
    """A phone with only a headset gateway record."""

    headset_gateway = True

    def headset_handles(self):
        self.a.send("SDP_CONNECT")
        self.a.wait(r"^SDP_CONNECTED", TIMEOUT_S)
        self.a.send("SDP_SEARCH 1108")
        handles = self.a.wait(r"^SDP_HANDLES (\S+)", TIMEOUT_S).group(1)
        self.a.send("SDP_DISCONNECT")
        self.a.wait(r"^SDP_DISCONNECTED")
        return handles

    def test_1_phone_connects_to_the_headset_channel(self):
        self.a.send("HS_CONNECT %s" % self.hu)
        self.a.wait(r"^HS_OPEN ", TIMEOUT_S)
        f = self.connected_ind(role=1)
        self.assertEqual(text_of(f["name"]), "Audio Gateway", f)
        self.assertEqual(self.headset_handles(), "-", "the record goes while the headset is connected")
        self.rig.ctl("LINK_LOSS")
        f = self.record(r"^hfpApp HF_DISCONNECT_IND role=0x01 ")
        self.assertEqual(int(f["reason"], 16), CM_LINK_LOST, f)
        self.a.wait(r"^DISCONNECTED ", TIMEOUT_S)
        self.a.send("CONNECT " + self.hu)
        self.a.wait(r"^CONNECTED", TIMEOUT_S)
        self.assertNotEqual(self.headset_handles(), "-", "the record is back")
        self.a.send("DISCONNECT")
        self.a.wait(r"^DISCONNECTED ", TIMEOUT_S)

    def test_2_connect_to_a_headset_gateway_only_phone_fails_its_search(self):
        self.hf("hfBuildServiceConnectReq addr=%s" % self.a.addr)
        f = self.record(r"^hfpApp HF_SERVICE_CONNECT_IND ")
        self.assertEqual((int(f["result"], 16), int(f["role"], 16)), (22, 2), f)
        self.assertEqual(f["addr"], self.a.addr, f)
        self.rig.wait_log(r"HfActivatedStateCmSdcCloseIndHandler #679 SDC_SEARCH_FAILED", 10)


class SecondConnectTest(HfRigTest):
    """A second HF_SERVICE_CONNECT_REQ while the first connects ends the service (the
    application guards against it); the supervisor starts a new one."""

    def test_second_connect_ends_the_process(self):
        pid = self.rig.service_pid()
        self.hf("hfBuildServiceConnectReq addr=%s" % self.a.addr)
        # The hands-free connection is busy once it connects to the phone's channel.
        self.a.wait(r"^RFC_MUX_STARTED", TIMEOUT_S)
        self.hf("hfBuildServiceConnectReq addr=%s" % self.a.addr)
        self.rig.wait_log(r"HfActivatedStateHfServiceConnectReq error: cur hfstate\(\d+\) is not active, so err", 10)
        self.rig.wait_log(r"HfActivatedStateHfServiceConnectReq ExitProcess", 10)
        self.rig.wait_log(r"main dovra_main exit,restarting", 10)
        log = self.rig.log_text()
        self.assertLess(log.index("is not active, so err"), log.index("HfActivatedStateHfServiceConnectReq ExitProcess"))
        # Ended by its own exit, not by a signal or a panic.
        self.assertNotIn("panic", log[log.index("ExitProcess"):].lower())
        end = time.monotonic() + TIMEOUT_S
        while self.rig.service_pid() in (None, pid):
            if time.monotonic() > end:
                raise AssertionError("no new service\n%s" % self.rig.diag())
            time.sleep(0.1)
        self.rig.wait_log(SERVICE_FORK_LINE, 10)


if __name__ == "__main__":
    unittest.main()
