"""SDP in the test build of dovrad: its server answering Bumble's SDP client,
and its client asking Bumble's SDP server (records of Bumble's own: a
hands-free gateway, an A2DP source and a serial record with a 128-bit UUID
whose answer needs continuation at an MTU of 48), with tshark reading the
trace. Scenarios of a class run in order on one rig."""

import struct
import unittest

from phones import PhoneSpec
from test_dm import DmRigTest

SERVER_MTU = 48
CLIENT_MTU = 48
ABSENT_PHONE = "00:AA:01:09:00:42"
ANDROID_AUTO_UUID = "4DE17A00-52CB-11E6-BDF4-0800200C9A66"
SERVICE_DATABASE_STATE = 0x0201

# Two records as the stand-in registers them: attribute pairs, no handle attribute.
SERIAL_RECORD = bytes.fromhex(
    "090001" "35031911 01"
    "090004" "350c" "3503190100" "3505190003" "0802"
    "090100" "250b") + b"Serial Port"
HANDS_FREE_RECORD = bytes.fromhex(
    "090001" "3506" "19111e" "191203"
    "090004" "350c" "3503190100" "3505190003" "0804"
    "090009" "3508" "3506" "19111e" "090106"
    "090100" "250a") + b"Hands-Free"
REGISTERED = (SERIAL_RECORD, HANDS_FREE_RECORD)
FIRST_HANDLE = 0x00010000

SDP_ERROR_RSP = 0x01
SDP_SEARCH_RSP = 0x03
SDP_ATTR_RSP = 0x05
SDP_SEARCH_ATTR_RSP = 0x07

TRACE_FIELDS = ["frame.number", "hci_h4.direction", "btl2cap.cid", "btl2cap.psm", "btsdp.pdu", "btsdp.tid",
                "btsdp.maximum_attribute_byte_count", "btsdp.maximum_service_record_count",
                "btsdp.attribute_list_byte_count", "btsdp.continuation_state.length", "btsdp.error_code",
                "_ws.malformed", "_ws.expert.message"]
SENT = "0x00"


def seq16(body):
    """A sequence with the 16-bit length form, as the head unit's server writes every header."""
    return b"\x36" + struct.pack(">H", len(body)) + body


def element_body(data):
    """The data of the element at the start of `data` (its header dropped)."""
    size_index = data[0] & 7
    if size_index < 5:
        raise ValueError("not a variable-size element")
    n = {5: 1, 6: 2, 7: 4}[size_index]
    length = int.from_bytes(data[1:1 + n], "big")
    return data[1 + n:1 + n + length]


def trace(rig):
    return [dict(zip(TRACE_FIELDS, row + [""] * (len(TRACE_FIELDS) - len(row))))
            for row in rig.tshark_fields(TRACE_FIELDS, "btsdp || _ws.malformed")]


class SdpRigTest(DmRigTest):
    """The test build with one Bumble phone and page scan on."""

    rig_args = {"variant": "b", "debug": True, "phones": [PhoneSpec(name="PhoneA")]}

    @classmethod
    def prepare(cls, rig):
        super().prepare(rig)
        cls.page_scan_on(rig)

    def assert_trace_clean(self, malformed_sent_to_us=0):
        """Nothing the head unit sent is malformed; of what it received, only the requests a
        test made malformed on purpose."""
        rows = trace(self.rig)
        self.assertTrue([r for r in rows if r["btsdp.pdu"]], "no SDP PDU in the trace")
        bad = [r for r in rows if r["_ws.malformed"]]
        self.assertEqual([r for r in bad if r["hci_h4.direction"] == SENT], [], "malformed frames sent")
        self.assertLessEqual(len(bad), malformed_sent_to_us, bad)
        return rows


class SdpServerTest(SdpRigTest):
    """Bumble's SDP client asks the head unit's server (server MTU 48)."""

    @classmethod
    def prepare(cls, rig):
        super().prepare(rig)
        rig.request("sdsSendConfigReq mtu=%d" % SERVER_MTU)
        cls.a.send("CONNECT %s" % cls.hu)
        cls.a.wait(r"^CONNECTED ")

    def sdp(self, command, answer):
        self.a.send(command)
        m = self.a.wait(r"^(%s|SDP_FAILED|ERR) ?(.*)" % answer)
        self.assertEqual(m.group(1), answer, m.group(0))
        return m.group(2).split()

    def database_state(self):
        rounds, data = self.sdp("SDP_ATTRS 00000000 %04x" % SERVICE_DATABASE_STATE, "SDP_ATTR_BYTES")
        body = element_body(bytes.fromhex(data))
        self.assertEqual(body[:4], bytes.fromhex("0902010a"))
        return struct.unpack(">I", body[4:8])[0]

    def test_1_registered_records_get_0x00010000_and_0x00010001(self):
        for i, record in enumerate(REGISTERED):
            self.rig.request("sdsSendRegisterReq record=%s" % record.hex())
            self.rig.wait_record(r"^cm SdsRegisterCfm handle=0x%08X result=0x0000 " % (FIRST_HANDLE + i))
        self.assertEqual(self.sdp("SDP_CONNECT", "SDP_CONNECTED"), [str(SERVER_MTU)])

    def test_2_search_by_uuid16(self):
        for uuid, want in (("1000", ["00000000"]), ("0100", ["00010000", "00010001"]),
                           ("1101", ["00010000"]), ("111e", ["00010001"]), ("1234", ["-"])):
            with self.subTest(uuid=uuid):
                self.assertEqual(self.sdp("SDP_SEARCH %s" % uuid, "SDP_HANDLES"), [",".join(want)])

    def test_3_whole_range_of_handle_0_is_35_bytes(self):
        rounds, data = self.sdp("SDP_ATTRS 00000000 0000-ffff", "SDP_ATTR_BYTES")
        data = bytes.fromhex(data)
        self.assertEqual(len(data), 35, data.hex())
        self.assertEqual(data[:11], bytes.fromhex("360020" "0900000a00000000"))
        self.assertEqual(rounds, "1")

    def test_4_search_attribute_continued_at_mtu_48_and_reassembled(self):
        rounds, data = self.sdp("SDP_SEARCH_ATTRS 0100 0000-ffff", "SDP_SEARCH_ATTR_BYTES")
        want = seq16(b"".join(seq16(bytes.fromhex("090000") + b"\x0a" + struct.pack(">I", FIRST_HANDLE + i) + r)
                              for i, r in enumerate(REGISTERED)))
        self.assertEqual(bytes.fromhex(data), want)
        self.assertGreater(int(rounds), 1)
        # Every response fitted the 48-byte MTU.
        sizes = [r for r in trace(self.rig) if r["btsdp.pdu"] == "0x07" and r["hci_h4.direction"] == SENT]
        self.assertEqual(len(sizes), int(rounds))
        self.assertTrue(all(int(r["btsdp.attribute_list_byte_count"]) <= SERVER_MTU - 10 for r in sizes), sizes)
        # Bumble's own client follows the continuation and parses both records.
        self.assertEqual(self.sdp("SDP_RECORD_IDS 0100", "SDP_RECORD_IDS"),
                         ["0000,0001,0004,0100;0000,0001,0004,0009,0100"])

    def test_5_unregistered_record_is_gone_and_the_database_state_raised(self):
        before = self.database_state()
        self.rig.request("sdsSendUnregisterReq handle=0x%08X" % (FIRST_HANDLE + 1))
        self.rig.wait_record(r"^cm SdsUnregisterCfm handle=0x%08X result=0x0000 " % (FIRST_HANDLE + 1))
        self.assertEqual(self.sdp("SDP_SEARCH 0100", "SDP_HANDLES"), ["00010000"])
        self.assertGreater(self.database_state(), before)

    def test_6_android_auto_pattern_with_hands_free_disconnected_answers_the_empty_list(self):
        rounds, data = self.sdp("SDP_SEARCH_ATTRS %s 0000-ffff" % ANDROID_AUTO_UUID, "SDP_SEARCH_ATTR_BYTES")
        self.assertEqual((rounds, data), ("1", "3500"))
        self.rig.wait_log(r"find_search_attr_match hfp disconnect, auto connecting so skip", 5)

    # Requests the server must refuse: (name, PDU, SDP error code).
    MALFORMED = (
        ("short", bytes.fromhex("0200"), 4),
        ("length field off", bytes.fromhex("020001000a3503191000ffff00"), 4),
        ("pattern not a sequence", bytes.fromhex("0200020006191000ffff00"), 3),
        ("unknown PDU", bytes.fromhex("100003000100"), 3))

    def test_7_malformed_requests_answered_with_errors_3_and_4(self):
        for name, pdu, code in self.MALFORMED:
            with self.subTest(name=name):
                self.a.send("SDP_RAW %s" % pdu.hex())
                rx = bytes.fromhex(self.a.wait(r"^SDP_RX (\S+)").group(1))
                self.assertEqual(rx[0], SDP_ERROR_RSP, rx.hex())
                self.assertEqual(struct.unpack(">H", rx[5:7])[0], code, rx.hex())

    def test_7b_peer_mtu_below_48_is_answered_result_1_with_48(self):
        self.sdp("SDP_DISCONNECT", "SDP_DISCONNECTED")
        self.sdp("SDP_CONNECT 40", "SDP_CONNECTED")
        # (The server sends its own request again after answering Bumble's second one;
        # Bumble, open by then, leaves that unanswered, so the channel is not used further.)
        self.sdp("SDP_DISCONNECT", "SDP_DISCONNECTED")
        rows = self.rig.tshark_fields(["hci_h4.direction", "btl2cap.cmd_code", "btl2cap.conf_result",
                                       "btl2cap.option_mtu"], "btl2cap.cmd_code == 0x05")
        answers = [(r[2], r[3]) for r in rows if r[0] == SENT]
        self.assertIn(("0x0001", "48"), answers)

    def test_8_trace_decodes_every_pdu(self):
        rows = self.assert_trace_clean(len(self.MALFORMED))
        pdus = {r["btsdp.pdu"] for r in rows if r["hci_h4.direction"] == SENT}
        self.assertTrue({"0x01", "0x03", "0x05", "0x07"} <= pdus, pdus)


class SdpClientTest(SdpRigTest):
    """The head unit's SDP client asks Bumble's server (records of Bumble's own)."""

    @classmethod
    def prepare(cls, rig):
        super().prepare(rig)
        cls.a.send("SDP_RECORDS")
        cls.bumble = {}
        while True:
            ln = cls.a.wait(r"^SDP_RECORDS? (\S+) ?(\S*)")
            if ln.group(2) == "":
                break
            cls.bumble[int(ln.group(1), 16)] = bytes.fromhex(ln.group(2))

    def search(self, pattern, maximum=None):
        self.rig.request("sdcSendServiceSearchReq addr=%s pattern=%s%s"
                         % (self.a.addr, pattern, "" if maximum is None else " max=%d" % maximum))
        return self.rig.wait_record(r"^cm SdcServiceSearchCfm count=(\S+) result=(\S+) errorCode=(\S+) "
                                    r"handles=(\S*) ", timeout=30)

    def test_1_search_gives_bumbles_handles(self):
        m = self.search("3503190100")
        self.assertEqual(m.group(2), "0x0000")
        handles = [int(m.group(4)[i:i + 8], 16) for i in range(0, len(m.group(4)), 8)]
        self.assertEqual(sorted(handles), sorted(self.bumble))
        self.assertEqual(int(m.group(1), 16), len(self.bumble))

    def test_2_maximum_1000_at_in_mtu_48_is_sent_as_38_and_the_attributes_equal_bumbles(self):
        self.rig.request("sdcSendConfigReq mtu=%d" % CLIENT_MTU)
        handle = min(self.bumble)
        self.rig.request("sdcSendServiceAttributeReq addr=%s handle=0x%08X attrs=35050a0000ffff max=1000"
                         % (self.a.addr, handle))
        m = self.rig.wait_record(r"^cm SdcServiceAttributeCfm result=(\S+) errorCode=\S+ length=\S+ attrData=(\S*) ",
                                 timeout=30)
        self.assertEqual(m.group(1), "0x0000")
        # The confirm holds the list's contents, its sequence header taken off.
        self.assertEqual(bytes.fromhex(m.group(2)), element_body(self.bumble[handle]))
        sent = [r for r in trace(self.rig) if r["btsdp.pdu"] == "0x04" and r["hci_h4.direction"] == SENT]
        self.assertTrue(sent)
        self.assertEqual({r["btsdp.maximum_attribute_byte_count"] for r in sent}, {"38"})

    def test_3_continued_search_attribute_gives_one_confirm_per_record(self):
        self.rig.request("SdcServiceSearchAttributeReq addr=%s pattern=3503190100 attrs=35050a0000ffff"
                         % self.a.addr)
        got = []
        while True:
            m = self.rig.wait_record(r"^cm SdcServiceSearchAttributeCfm total=\S+ length=\S+ more=(\S+) "
                                     r"result=(\S+) errorCode=\S+ attrData=(\S*) ", timeout=30)
            self.assertEqual(m.group(2), "0x0000")
            got.append(bytes.fromhex(m.group(3)))
            if m.group(1) == "0x00":
                break
        want = [element_body(self.bumble[h]) for h in sorted(self.bumble)]
        self.assertEqual(sorted(got), sorted(want))
        continued = [r for r in trace(self.rig) if r["btsdp.pdu"] == "0x07" and r["btsdp.continuation_state.length"]
                     and r["btsdp.continuation_state.length"] != "0"]
        self.assertTrue(continued, "the answer was not continued")

    def test_4_no_match_gives_17(self):
        self.assertEqual(self.search("3503191234").group(2), "0x0011")

    def test_5_open_search_two_requests_close(self):
        self.rig.request("sdcSendOpenSearchReq addr=%s" % self.a.addr)
        self.rig.wait_record(r"^cm SdcOpenSearchCfm result=0x0000 ", timeout=30)
        self.assertEqual(self.search("3503190100").group(2), "0x0000")
        self.rig.request("sdcSendServiceAttributeReq addr=%s handle=0x%08X attrs=3503090100"
                         % (self.a.addr, max(self.bumble)))
        self.rig.wait_record(r"^cm SdcServiceAttributeCfm result=0x0000 ", timeout=30)
        self.rig.request("sdcSendCloseSearchReq")
        self.rig.wait_record(r"^cm SdcCloseSearchInd reason=0x0001 ", timeout=30)

    def test_6_both_clients_at_once_on_one_acl(self):
        self.rig.request("sdcSendOpenSearchReq addr=%s" % self.a.addr)
        self.rig.wait_record(r"^cm SdcOpenSearchCfm result=0x0000 ", timeout=30)
        self.a.send("SDP_CONNECT")
        self.a.wait(r"^SDP_CONNECTED ")
        self.a.send("SDP_SEARCH 1000")
        self.rig.request("sdcSendServiceSearchReq addr=%s pattern=3503190100" % self.a.addr)
        self.assertEqual(self.a.wait(r"^SDP_HANDLES (\S+)").group(1), "00000000")
        self.assertEqual(self.rig.wait_record(r"^cm SdcServiceSearchCfm count=(\S+) result=(\S+) ",
                                              timeout=30).group(2), "0x0000")
        links = [ln for ln in self.rig.ctl("LINKS") if ln.startswith("acl=")]
        self.assertEqual(len(links), 1, links)
        self.a.send("SDP_DISCONNECT")
        self.a.wait(r"^SDP_DISCONNECTED")
        self.rig.request("sdcSendCloseSearchReq")
        self.rig.wait_record(r"^cm SdcCloseSearchInd reason=0x0001 ", timeout=30)

    def test_7_absent_device_gives_19_or_30_with_detailed_results(self):
        for flags, result in ((1, "0x0013"), (5, "0x001E")):
            with self.subTest(flags=flags):
                self.rig.request("dmSendConfigFlagsReq flags=%d" % flags)
                self.rig.wait_record(r"^cm DmConfigFlagsCfm flags=0x%08X " % flags)
                self.rig.request("sdcSendServiceSearchReq addr=%s pattern=3503191000" % ABSENT_PHONE)
                m = self.rig.wait_record(r"^cm SdcServiceSearchCfm count=\S+ result=(\S+) ", timeout=60)
                self.assertEqual(m.group(1), result)
        self.rig.request("dmSendConfigFlagsReq flags=1")

    def test_8_trace_decodes_every_pdu(self):
        rows = self.assert_trace_clean()
        pdus = {r["btsdp.pdu"] for r in rows if r["hci_h4.direction"] == SENT}
        self.assertTrue({"0x02", "0x04", "0x06"} <= pdus, pdus)


if __name__ == "__main__":
    unittest.main()
