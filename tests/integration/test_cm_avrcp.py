"""The AVRCP manager in the connection manager's test build (dovrad_cmtest) against a
Bumble phone whose AVRCP target answers GetPlayStatus, RegisterNotification and
GetElementAttributes (phone_avrcp.py): the controller record read by the phone, the
connection both ways, pass-through press and release, the metadata answers decoded as the
application will decode them (a 1,200-byte title in three fragments, asked for one by one
and sent all at once), and the phone's own PLAY. The stand-in is the AVRCP application
(queue a2dpApp)."""

import re

from phones import PhoneSpec
from test_cm import CmRigTest, fields

# The record's 48 bytes before its names: class 0x110E, AVCTP 1.2, AVRCP 1.3, features 2.
CONTROLLER_RECORD = bytes.fromhex("090001350319110E0900043510350619010009001735061900170901020900093508"
                                  "350619110E090103090311090002")
PASS_OPS = {"PLAY": 0x44, "PAUSE": 0x46, "FORWARD": 0x4B, "BACKWARD": 0x4C}
# 1,200 bytes of UTF-8: two-, three- and one-byte characters.
TITLE = ("Ä€ü" * 171 + "xyz").encode()


def metadata(pdu, params):
    return "00001958%02X00%04X" % (pdu, len(params)) + params.hex()


class AvrcpControllerTest(CmRigTest):
    """The head unit's controller against the phone's target."""

    rig_args = {"variant": "b", "debug": True, "phones": (PhoneSpec(name="Alpha"),)}
    label = 0

    @classmethod
    def prepare(cls, rig):
        super().prepare(rig)
        phone = cls.phones[0]
        phone.send("AVRCP_TARGET asked")
        phone.wait(r"^AVRCP_TARGET ")
        phone.send("AVRCP_TITLE " + TITLE.hex())
        phone.wait(r"^AVRCP_TITLE 1200")
        # Paired first: the channels ask for the managers' default security.
        rig.request("CM_SET_SCAN_PARAMETER_REQ queue=hfpApp hold=1")
        rig.wait_record(r"^hfpApp CM_WRITE_SCAN_ENABLE_CFM result=0x00 ", 30, since=0)
        phone.send("CONNECT " + cls.hu)
        phone.wait(r"^CONNECTED", 30)
        phone.send("AUTH")
        rig.wait_record(r"^hfpApp SC_SSP_COMPARE_IND ", 30, since=0)
        rig.request("scBuildSspCompareRes queue=hfpApp accept=1 addr=%s bond=1 trusted=1" % phone.addr)
        phone.wait(r"^AUTH_OK", 30)
        rig.request("avrcpBuildRegisterSdpRecordReq queue=a2dpApp class=0x110E version=0x0103 features=2 "
                    "provider=dovra service=AVRCP")
        rig.wait_record(r"^a2dpApp AVRCP_REGISTER_SDP_RECORD_CFM result=0x00 serviceClass=0x110E", 10, since=0)
        rig.request("avrcpBuildActivateReq queue=a2dpApp")
        rig.wait_record(r"^a2dpApp AVRCP_ACTIVATE_CFM result=0x00", 10)

    def next_label(self):
        type(self).label = (self.label + 1) % 16
        return self.label

    def command(self, ctype, pdu, params):
        self.rig.request("avrcpBuildVendorDependCommandReq queue=a2dpApp id=0 label=%d ctype=%d hex=%s"
                         % (self.next_label(), ctype, metadata(pdu, params)))

    def decoded(self, pdu, timeout=10):
        return fields(self.rig.wait_record(r"^# a2dpApp decoded pdu=%d .*" % pdu, timeout).group(0))

    def test_01_phone_reads_the_controller_record(self):
        phone = self.phones[0]
        phone.send("SDP_CONNECT")
        phone.wait(r"^SDP_CONNECTED")
        phone.send("SDP_SEARCH_ATTRS 110E 0000-ffff")
        lists = bytes.fromhex(phone.wait(r"^SDP_SEARCH_ATTR_BYTES \S+ (\S+)").group(1))
        at = lists.find(CONTROLLER_RECORD)
        self.assertGreaterEqual(at, 0, lists.hex())
        self.assertIn(bytes.fromhex("0901022505") + b"dovra", lists[at + len(CONTROLLER_RECORD):])
        self.assertIn(bytes.fromhex("0901002505") + b"AVRCP", lists[at + len(CONTROLLER_RECORD):])
        phone.send("SDP_DISCONNECT")
        phone.wait(r"^SDP_DISCONNECTED")

    def test_02_head_unit_connects_and_reads_the_phones_record(self):
        phone = self.phones[0]
        self.rig.request("avrcpBuildConnectReq queue=a2dpApp addr=%s" % phone.addr)
        self.rig.wait_record(r"^a2dpApp AVRCP_CONNECT_CFM result=0x00 addr=%s mtu=0x[0-9A-F]{4} connectionId=0x00"
                             % re.escape(phone.addr), 30)
        phone.wait(r"^AVRCP_STARTED", 10)
        f = fields(self.rig.wait_record(r"^a2dpApp AVRCP_REMOTE_SERVICE_IND .*", 30).group(0))
        self.assertEqual((f["target.serviceClass"], f["target.avrcpVersion"], f["target.avctpVersion"]),
                         ("0x110C", "0x0106", "0x0104"))
        self.assertEqual(f["target.features"], "0x0023")
        self.assertEqual(f["controller.serviceClass"], "0x0000")

    def test_03_pass_through_press_and_release(self):
        phone = self.phones[0]
        for name, op in PASS_OPS.items():
            self.rig.request("avrcpSendPassThrough queue=a2dpApp id=0 label=%d op=0x%02X mode=2"
                             % (self.next_label(), op))
            phone.wait(r"^AVRCP_KEY 0x%02X 1" % op)
            phone.wait(r"^AVRCP_KEY 0x%02X 0" % op)
            for frame in ("7c%02x00" % op, "7c%02x00" % (op | 0x80)):
                self.rig.wait_record(r"^a2dpApp AVRCP_PASS_THROUGH_CFM label=0x%02X .*ctype=0x09 .*frame=%s "
                                     % (self.label, frame), 10)

    def test_04_play_status(self):
        self.command(1, 0x30, b"")
        f = self.decoded(0x30)
        self.assertEqual((f["songLength"], f["songPosition"], f["playStatus"]), ("240000", "12345", "1"))

    def test_05_notifications_interim_then_changed(self):
        phone = self.phones[0]
        want = {1: ("value8", "1", "2"), 2: ("value32", "0", "0"), 5: ("value32", "12345", "13345")}
        for event, (key, interim, changed) in want.items():
            self.command(3, 0x31, bytes([event, 0, 0, 0, 0]))
            f = self.decoded(0x31)
            self.assertEqual((f["event"], f[key]), (str(event), interim))
            phone.send("AVRCP_NOTIFY %d" % event)
            f = self.decoded(0x31)
            self.assertEqual((f["event"], f[key]), (str(event), changed))

    def get_title(self):
        self.command(1, 0x20, bytes(8) + bytes([2, 0, 0, 0, 1, 0, 0, 0, 2]))
        f = self.decoded(0x20, 20)
        self.assertEqual(f["count"], "2")
        self.assertEqual(bytes.fromhex(f["text1"]), TITLE)
        self.assertEqual(bytes.fromhex(f["text2"]), b"Band")

    def test_06_long_title_fragments_asked_for(self):
        phone = self.phones[0]
        n = len(phone.lines)
        self.get_title()
        phone.wait(r"^AVRCP_FRAGMENT 3")
        asks = [ln for ln in phone.lines[n:] if ln.startswith("AVRCP_PDU 0x40")]
        self.assertEqual(asks, ["AVRCP_PDU 0x40 20"] * 2)

    def test_07_long_title_fragments_sent_unasked(self):
        phone = self.phones[0]
        phone.send("AVRCP_MODE unasked")
        phone.wait(r"^AVRCP_MODE unasked")
        self.get_title()

    def test_08_phones_play_reaches_the_application(self):
        phone = self.phones[0]
        phone.send("AVRCP_KEY_SEND 0x44")
        m = self.rig.wait_record(r"^a2dpApp AVRCP_PASS_THROUGH_IND label=(0x[0-9A-F]{2}) .*frame=7c4400 ", 10)
        self.rig.request("avrcpBuildAvcResponseRes queue=a2dpApp id=0 label=%d code=9 hex=7C4400"
                         % int(m.group(1), 16))
        phone.wait(r"^AVRCP_KEY_RESPONSE 0x09", 10)

    def test_09_released_by_the_head_unit_then_connected_by_the_phone(self):
        phone = self.phones[0]
        self.rig.request("avrcpBuildDisconnectReq queue=a2dpApp id=0")
        self.rig.wait_record(r"^a2dpApp AVRCP_DISCONNECT_IND reason=0x10 connectionId=0x00", 10)
        phone.wait(r"^AVRCP_STOPPED", 10)
        phone.send("AVRCP_CONNECT")
        phone.wait(r"^AVRCP_STARTED", 20)
        self.rig.wait_record(r"^a2dpApp AVRCP_CONNECT_IND addr=%s mtu=0x[0-9A-F]{4} connectionId=0x00"
                             % re.escape(phone.addr), 10)

    def test_10_both_connect_at_once_and_one_connection_is_left(self):
        phone = self.phones[0]
        self.rig.request("avrcpBuildDisconnectReq queue=a2dpApp id=0")
        self.rig.wait_record(r"^a2dpApp AVRCP_DISCONNECT_IND reason=0x10 ", 10)
        phone.wait(r"^AVRCP_STOPPED", 10)
        start = len(self.rig.record_lines())
        n = len(phone.lines)
        phone.send("AVRCP_CONNECT")
        self.rig.request("avrcpBuildConnectReq queue=a2dpApp addr=%s" % phone.addr)
        cfm = fields(self.rig.wait_record(r"^a2dpApp AVRCP_CONNECT_CFM .*", 30, since=start).group(0))
        phone.wait(r"^AVRCP_STARTED", 20)
        ups = [ln for ln in self.rig.record_lines()[start:]
               if re.match(r"^a2dpApp (AVRCP_CONNECT_IND |AVRCP_CONNECT_CFM result=0x00 )", ln)]
        self.assertEqual(len(ups), 1, ups)
        self.assertEqual(cfm["result"] == "0x00", "AVRCP_CONNECT_CFM" in ups[0], cfm)
        # The one connection carries commands.
        self.rig.request("avrcpSendPassThrough queue=a2dpApp id=0 label=%d op=0x44 mode=0" % self.next_label())
        phone.wait(r"^AVRCP_KEY 0x44 1", 10)
        self.rig.wait_record(r"^a2dpApp AVRCP_PASS_THROUGH_CFM label=0x%02X .*ctype=0x09 " % self.label, 10)
        self.assertEqual([ln for ln in phone.lines[n:] if ln == "AVRCP_STARTED"], ["AVRCP_STARTED"])
