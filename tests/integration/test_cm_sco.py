"""Link policy and link parameters of the connection manager in its test build
(dovrad_cmtest) against the emulated controller and a Bumble phone: the link-policy
write allows role switches with one ACL, a profile's role discovery is answered from
the ACL record, and the settings reads and the supervision-timeout write go through
the controller."""

import re

from phones import PhoneSpec
from test_cm import CmRigTest, wait_command
from test_dm import assert_trace_clean, record_commands

OP_ROLE_DISCOVERY = 0x0809
OP_WRITE_LINK_POLICY = 0x080D
OP_WRITE_LSTO = 0x0C37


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
