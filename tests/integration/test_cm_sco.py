"""Link policy and link parameters of the connection manager in its test build
(dovrad_cmtest) against the emulated controller and a Bumble phone: the link-policy
write allows role switches with one ACL, a profile's role discovery is answered from
the ACL record, and the settings reads and the supervision-timeout write go through
the controller; eSCO set up, accepted and released on an RFCOMM connection."""

import re
import struct

from phones import PhoneSpec
from test_cm import CmRigTest, fields, wait_command
from test_cm_rfc import PHONE_CHANNEL, TIMEOUT_S, RfcChannelTest
from test_dm import assert_trace_clean, record_commands

OP_ROLE_DISCOVERY = 0x0809
OP_WRITE_LINK_POLICY = 0x080D
OP_WRITE_LSTO = 0x0C37
OP_SETUP_SYNC = 0x0428
OP_ACCEPT_SYNC = 0x0429
OP_DISCONNECT = 0x0406


class LinkPolicyTest(CmRigTest):
    """One phone connected to the head unit."""

    rig_args = {"variant": "b", "debug": True, "phones": (PhoneSpec(name="Alpha", cod="5A020C"),)}

    @classmethod
    def prepare(cls, rig):
        super().prepare(rig)
        rig.request("CM_SET_SCAN_PARAMETER_REQ queue=hfpApp hold=1")
        rig.wait_record(r"^hfpApp CM_WRITE_SCAN_ENABLE_CFM result=0x00 ")
        phone = cls.phones[0]
        phone.send("CONNECT " + cls.hu)
        phone.wait(r"^CONNECTED", 30)
        rig.wait_record(r"^hfpApp CM_EV_ACL_CONNECT_IND addr=%s outcome=0x00 " % re.escape(phone.addr), 10)
        wait_command(rig, 0x041B)      # Read Remote Supported Features: the record is complete

    def sent(self, opcode, n=0):
        return [p for op, p in record_commands(self.rig)[n:] if op == opcode]

    def test_1_link_policy_write_allows_role_switch_with_one_acl(self):
        phone = self.phones[0]
        n = len(record_commands(self.rig))
        self.rig.request("CM_WRITE_LINK_POLICY_REQ queue=hfpApp addr=%s kind=9" % phone.addr)
        wait_command(self.rig, OP_WRITE_LINK_POLICY, n)
        settings = [p[2] | p[3] << 8 for p in self.sent(OP_WRITE_LINK_POLICY, n)]
        self.assertEqual(settings, [0x000D])
        # The write's confirm ended the exchange: a DM-locked request runs after it.
        self.rig.request("cmBuildRoleDiscoveryReq queue=hfpApp addr=%s" % phone.addr)
        m = self.rig.wait_record(r"^hfpApp CM_ROLE_DISCOVERY_CFM addr=(\S+) role=(0x..)")
        self.assertEqual(m.group(1), phone.addr)
        self.assertEqual(m.group(2), "0x01", "the phone paged: the head unit is slave")
        self.assertEqual(self.sent(OP_ROLE_DISCOVERY, n), [], "a profile's ask is answered from the record")

    def test_2_policy_settings_read_and_supervision_timeout_written(self):
        phone = self.phones[0]
        self.rig.request("CM_READ_LINK_POLICY_SETTINGS_REQ queue=hfpApp addr=%s" % phone.addr)
        self.rig.wait_record(r"^hfpApp CM_READ_LINK_POLICY_SETTINGS_CFM addr=%s result=0x00 mode=0x00 "
                             r"settings=0x000C" % re.escape(phone.addr))
        self.rig.request("CM_READ_LINK_POLICY_SETTINGS_REQ queue=hfpApp addr=00:00:00:00:00:01")
        self.rig.wait_record(r"^hfpApp CM_READ_LINK_POLICY_SETTINGS_CFM addr=00:00:00:00:00:01 result=0x1C ")
        n = len(record_commands(self.rig))
        self.rig.request("CM_SET_LINK_SUPERVISION_TIMEOUT_REQ queue=hfpApp addr=%s timeout=0x3E80" % phone.addr)
        self.rig.wait_record(r"^hfpApp CM_SWITCH_ROLE_CFM result=(0x..) addr=%s" % re.escape(phone.addr))
        written = [p[2] | p[3] << 8 for p in self.sent(OP_WRITE_LSTO, n)]
        self.assertEqual(written, [0x3E80])
        assert_trace_clean(self, self.rig)


class RfcScoTest(RfcChannelTest):
    """eSCO on an RFCOMM connection to the phone, in order on one rig: the head unit's own
    set-up and release (twice), then the phone's eSCO on an armed and on an unarmed link."""

    @classmethod
    def prepare(cls, rig):
        super().prepare(rig)
        cls.a.send("RFC_LISTEN %d 1012" % PHONE_CHANNEL)
        cls.a.wait(r"^RFC_LISTENING", TIMEOUT_S)
        rig.request("cmBuildRegisterReq queue=sppApp uuid=0x1101")
        f = fields(rig.wait_record(r"^sppApp CM_REGISTER_CFM .*result=0x00 ").string)
        cls.ch = int(f["serverChannel"], 16)
        rig.request("cmBuildConnectExtReq queue=sppApp channel=%d remote=%d security=0 addr=%s"
                    % (cls.ch, PHONE_CHANNEL, cls.a.addr))
        f = fields(rig.wait_record(r"^sppApp CM_CONNECT_CFM .*result=0x00 ", TIMEOUT_S).string)
        cls.link = int(f["linkId"], 16)
        cls.a.wait(r"^RFC_DLC_OPEN", TIMEOUT_S)

    def slot(self):
        return "linkId=%d serverChannel=%d" % (self.link, self.ch)

    def release(self, handle):
        """The own release completes (not the failed release's 24) for that handle."""
        self.rig.request("cmBuildRfcScoDisconnectReq queue=sppApp %s" % self.slot())
        f = self.record(r"^sppApp CM_RFC_SCO_DISCONNECT_IND ")
        self.assertNotEqual(int(f["result"], 16), 24, f)
        self.assertEqual(int(f["handle"], 16), handle, f)
        self.a.wait(r"^SCO_DISCONNECTED ", TIMEOUT_S)

    def test_a_own_esco_set_up_released_and_set_up_again(self):
        for attempt in (1, 2):
            with self.subTest(attempt=attempt):
                n = len(record_commands(self.rig))
                self.rig.request("cmBuildRfcScoConnectReq queue=sppApp %s index=0 packets=0x038C packets2=0x0004"
                                 % self.slot())
                f = self.record(r"^sppApp CM_RFC_SCO_CONNECT_CFM ")
                self.assertEqual(int(f["result"], 16), 0, f)
                # One try, with the first entry's values and its first usable variant: 2-EV3 alone
                # where both sides list EDR eSCO, else EV3 alone.
                setups = [struct.unpack_from("<IIHHBH", p, 2) for op, p in record_commands(self.rig)[n:]
                          if op == OP_SETUP_SYNC]
                self.assertEqual(len(setups), 1, setups)
                self.assertEqual(setups[0][:5], (8000, 8000, 12, 0x0060, 2))
                self.assertIn(setups[0][5], (0x0380, 0x03C8))
                self.assertEqual(int(f["hciStatus"], 16), 0, f)
                self.assertEqual(int(f["link.linkType"], 16), 2, f)
                handle = int(f["handle"], 16)
                self.assertLess(handle, 0xFFFE, f)
                self.a.wait(r"^SCO_CONNECTED 0x[0-9A-F]+ 2", TIMEOUT_S)
                ev = self.record(r"^hfpApp CM_EV_SYNC_CONNECT_IND addr=%s outcome=0x00 " % self.a.addr)
                self.assertEqual(int(ev["handle"], 16), handle, ev)
                self.assertEqual(int(ev["linkType"], 16), 2, ev)
                self.release(handle)

    def test_b_phone_esco_on_an_armed_link_is_taken(self):
        self.rig.request("cmBuildRfcScoAcceptPrepareReq queue=sppApp %s" % self.slot())
        n = len(record_commands(self.rig))
        self.a.send("SCO_SETUP")
        # The offer waits for the link's owner, whose answer takes it with the armed values.
        f = self.record(r"^sppApp CM_RFC_SCO_RENEGOTIATE_IND ")
        self.assertEqual((int(f["linkId"], 16), int(f["serverChannel"], 16)), (self.link, self.ch), f)
        self.rig.request("cmBuildRfcScoRenegotiateReq queue=sppApp %s index=0" % self.slot())
        self.a.wait(r"^SCO_CONNECTED 0x[0-9A-F]+ 2", TIMEOUT_S)
        accepts = [struct.unpack_from("<IIHHBH", p, 6) for op, p in record_commands(self.rig)[n:]
                   if op == OP_ACCEPT_SYNC]
        self.assertEqual(accepts, [(8000, 8000, 12, 0x0060, 2, 0xFF88)])
        f = self.record(r"^sppApp CM_RFC_SCO_ACCEPT_CONNECT_CFM ")
        self.assertEqual(int(f["result"], 16), 0, f)
        self.assertEqual(int(f["link.linkType"], 16), 2, f)
        self.release(int(f["handle"], 16))

    def test_c_phone_esco_on_an_unarmed_link_is_disconnected(self):
        n, r = len(record_commands(self.rig)), len(self.rig.record_lines())
        self.a.send("SCO_SETUP")
        handle = int(self.a.wait(r"^SCO_CONNECTED (0x[0-9A-F]+) 2", TIMEOUT_S).group(1), 16)
        self.a.wait(r"^SCO_DISCONNECTED 0x%03X 0x13" % handle, TIMEOUT_S)
        # The head unit's own Disconnect of the eSCO handle with 0x13; the ACL stays.
        disconnects = [p for op, p in record_commands(self.rig)[n:] if op == OP_DISCONNECT]
        self.assertEqual(len(disconnects), 1, disconnects)
        self.assertEqual(disconnects[0][2], 0x13)
        # Decided in the completion's handling, before that Disconnect: no slot heard of it.
        self.assertEqual([ln for ln in self.rig.record_lines()[r:] if ln.startswith("sppApp ")], [])
