"""An L2CAP channel that carries an eSCO link, released by the head unit through the
connection manager (dovrad_cmtest) with a Bumble phone: the eSCO link is disconnected
first, and the channel only once it is gone. The stand-in is the profile (queue pbapApp, an application row the test build keeps for its stand-in)."""

import unittest

from phones import PhoneSpec
from test_cm import CmRigTest, fields
from test_dm import record_commands
from test_l2cap import SENT

PSM_PHONE = 0x1005
PHONE_MTU = 700
OP_DISCONNECT = 0x0406
SIG_DISCONNECT_REQ = 0x06
TIMEOUT_S = 30
FRAME_FIELDS = ["frame.number", "hci_h4.direction", "bthci_cmd.opcode", "bthci_cmd.connection_handle",
                "btl2cap.cmd_code"]


class L2capScoReleaseTest(CmRigTest):
    """The head unit opens a channel to the phone, sets up eSCO on it and releases the channel."""

    rig_args = {"variant": "b", "debug": True, "phones": (PhoneSpec(name="Alpha"),)}

    @classmethod
    def prepare(cls, rig):
        super().prepare(rig)
        phone = cls.phones[0]
        rig.request("cmBuildL2caRegisterReq queue=pbapApp psm=0x%04X" % PSM_PHONE)
        rig.wait_record(r"^pbapApp CM_L2CA_REGISTER_CFM psm=0x%04X" % PSM_PHONE, 10)
        phone.send("L2CAP_SERVER 0x%04X %d" % (PSM_PHONE, PHONE_MTU))
        phone.wait(r"^L2CAP_SERVER")
        rig.request("cmBuildL2caConnectReq queue=pbapApp addr=%s psm=0x%04X security=0" % (phone.addr, PSM_PHONE))
        m = rig.wait_record(r"^pbapApp CM_L2CA_CONNECT_CFM cid=(0x[0-9A-F]{4}) result=0x00 ", TIMEOUT_S, since=0)
        cls.hu_cid = int(m.group(1), 16)
        cls.phone_cid = int(phone.wait(r"^L2CAP_OPEN \S+ (\d+) ").group(1))

    def test_own_release_ends_the_esco_link_before_the_channel(self):
        phone = self.phones[0]
        self.rig.request("CM_L2CA_SCO_CONNECT_REQ queue=pbapApp cid=0x%04X index=0 packets=0x038C packets2=0x0004"
                         % self.hu_cid)
        f = fields(self.rig.wait_record(r"^pbapApp CM_L2CA_SCO_CONNECT_CFM ", TIMEOUT_S).string)
        self.assertEqual(int(f["result"], 16), 0, f)
        handle = int(f["handle"], 16)
        self.assertLess(handle, 0xFFFE, f)
        phone.wait(r"^SCO_CONNECTED 0x%03X " % handle, TIMEOUT_S)

        n = len(record_commands(self.rig))
        self.rig.request("cmBuildL2caReleaseReq queue=pbapApp cid=0x%04X" % self.hu_cid)
        self.rig.wait_record(r"^pbapApp CM_L2CA_DISCONNECT_IND cid=0x%04X result=0x10" % self.hu_cid, TIMEOUT_S)
        phone.wait(r"^SCO_DISCONNECTED 0x%03X 0x13" % handle, TIMEOUT_S)
        phone.wait(r"^L2CAP_CLOSED %d" % self.phone_cid, TIMEOUT_S)
        # One Disconnect of the eSCO handle, with 0x13 (the ACL's own, once idle, may follow).
        disconnects = [p for op, p in record_commands(self.rig)[n:] if op == OP_DISCONNECT]
        self.assertEqual([p[2] for p in disconnects if p[0] | (p[1] & 0x0F) << 8 == handle], [0x13])
        # As tshark reads the trace: that Disconnect goes out before the channel's
        # disconnection request.
        rows = [dict(zip(FRAME_FIELDS, r + [""] * len(FRAME_FIELDS))) for r in self.rig.tshark_fields(FRAME_FIELDS)]
        out = [r for r in rows if r["hci_h4.direction"] == SENT]
        sco_gone = [int(r["frame.number"]) for r in out if r["bthci_cmd.opcode"] == "0x%04x" % OP_DISCONNECT
                    and r["bthci_cmd.connection_handle"] and int(r["bthci_cmd.connection_handle"], 16) == handle]
        channel_gone = [int(r["frame.number"]) for r in out if r["btl2cap.cmd_code"] == "0x%02x" % SIG_DISCONNECT_REQ]
        self.assertEqual(len(sco_gone), 1, rows)
        self.assertEqual(len(channel_gone), 1, rows)
        self.assertLess(sco_gone[0], channel_gone[0])


if __name__ == "__main__":
    unittest.main()
