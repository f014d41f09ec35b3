"""L2CAP channels through the connection manager (dovrad_cmtest) with a Bumble phone: a
channel the phone opens to a connect-able PSM, one the head unit opens to the phone's
server, data both ways, a configuration option the CM does not know sent raw, and the
releases by either side. The stand-in is the profile (queue pbapApp, an application row the test build keeps for its stand-in)."""

import re
import struct
import time
import unittest

from phones import PhoneSpec
from test_cm import OP_WRITE_SCAN_ENABLE, CmRigTest
from test_dm import record_commands
from test_l2cap import SENT, SIG_CONFIG_REQ, SIG_CONFIG_RSP

PSM_ACCEPT = 0x1001
PSM_PHONE = 0x1005
PHONE_MTU = 700
UNKNOWN_OPTION = 0x04
CONF_FIELDS = ["hci_h4.direction", "btl2cap.cmd_code", "btl2cap.cmd_ident", "btl2cap.conf_result", "_ws.malformed"]


def config_rsp(payload):
    """(source cid, flags, result, options) of a configuration response's payload."""
    scid, flags, result = struct.unpack_from("<HHH", payload)
    return scid, flags, result, payload[6:]


class L2capAcceptTest(CmRigTest):
    """The phone opens a channel to the PSM the profile made connect-able."""

    rig_args = {"variant": "b", "debug": True, "phones": (PhoneSpec(name="Alpha"),)}

    @classmethod
    def prepare(cls, rig):
        super().prepare(rig)
        rig.request("cmBuildL2caRegisterReq queue=pbapApp psm=0x%04X uuid=0x1101" % PSM_ACCEPT)
        rig.wait_record(r"^pbapApp CM_L2CA_REGISTER_CFM psm=0x%04X" % PSM_ACCEPT, 10)
        n = len(record_commands(rig))
        rig.request("cmBuildL2caConnectAbleReq queue=pbapApp psm=0x%04X security=0 uuid=0x1101" % PSM_ACCEPT)
        # The waiting slot turns page scan on: the phone can connect.
        end = time.monotonic() + 10
        while (OP_WRITE_SCAN_ENABLE, b"\x03") not in record_commands(rig)[n:]:
            if time.monotonic() > end:
                raise AssertionError("page scan never enabled\n" + rig.diag())
            time.sleep(0.05)
        phone = cls.phones[0]
        phone.send("CONNECT " + cls.hu)
        phone.wait(r"^CONNECTED", 30)

    def signal_answer(self, code, identifier):
        phone = self.phones[0]
        while True:
            pdu = bytes.fromhex(phone.wait(r"^SIG (\S+)").group(1))
            if pdu[0] == code and pdu[1] == identifier:
                n = struct.unpack_from("<H", pdu, 2)[0]
                return pdu[4:4 + n]

    def test_1_accepted_with_the_phones_mtu(self):
        phone = self.phones[0]
        phone.send("L2CAP_CONNECT 0x%04X %d" % (PSM_ACCEPT, PHONE_MTU))
        m = self.rig.wait_record(r"^pbapApp CM_L2CA_CONNECT_ABLE_CFM cid=(0x[0-9A-F]{4}) result=0x00 "
                                 r"localPsm=0x%04X mtu=0x%04X addr=%s" % (PSM_ACCEPT, PHONE_MTU, re.escape(phone.addr)),
                                 30, since=0)
        opened = phone.wait(r"^L2CAP_OPEN \S+ (\d+) (\d+) (\d+)")
        type(self).hu_cid = int(m.group(1), 16)
        type(self).phone_cid = int(opened.group(1))
        self.assertEqual(int(opened.group(2)), self.hu_cid)

    def test_2_data_both_ways(self):
        phone = self.phones[0]
        phone.send("L2CAP_SEND %d 0badcafe" % self.phone_cid)
        self.rig.wait_record(r"^pbapApp CM_L2CA_DATA_IND cid=0x%04X length=0x0004 data=0badcafe" % self.hu_cid, 10)
        self.rig.request("cmBuildL2caDataReq queue=pbapApp cid=0x%04X hex=c0ffee" % self.hu_cid)
        phone.wait(r"^L2CAP_DATA %d c0ffee" % self.phone_cid)
        self.rig.wait_record(r"^pbapApp CM_L2CA_DATA_CFM cid=0x%04X result=0x00" % self.hu_cid, 10)

    def test_3_unknown_option_answered_result_3_naming_it(self):
        # Retransmission and flow control in basic mode, a whole option of its own shape.
        payload = struct.pack("<HH", self.hu_cid, 0) + bytes([UNKNOWN_OPTION, 9]) + bytes(9)
        self.phones[0].send("SIG_SEND %s" % (bytes([SIG_CONFIG_REQ, 0x55]) + struct.pack("<H", len(payload))
                                             + payload).hex())
        scid, flags, result, options = config_rsp(self.signal_answer(SIG_CONFIG_RSP, 0x55))
        self.assertEqual((scid, flags, result, options), (self.phone_cid, 0, 3, bytes([UNKNOWN_OPTION])))
        # As tshark reads the trace: the answer out with result 3.
        rows = [dict(zip(CONF_FIELDS, r + [""] * len(CONF_FIELDS))) for r in self.rig.tshark_fields(CONF_FIELDS)]
        answers = [r for r in rows if r["hci_h4.direction"] == SENT and r["btl2cap.cmd_ident"] == "0x55"]
        self.assertEqual([(r["btl2cap.cmd_code"], r["btl2cap.conf_result"]) for r in answers],
                         [("0x%02x" % SIG_CONFIG_RSP, "0x0003")])
        # The answer lists the type alone, which tshark cannot take for a whole option;
        # every other frame decodes.
        self.assertEqual([r for r in rows if r["_ws.malformed"] and r not in answers], [])

    def test_4_released_by_the_phone_gives_15(self):
        self.phones[0].send("L2CAP_DISCONNECT %d" % self.phone_cid)
        self.rig.wait_record(r"^pbapApp CM_L2CA_DISCONNECT_IND cid=0x%04X result=0x0F" % self.hu_cid, 10)


class L2capConnectTest(CmRigTest):
    """The head unit opens a channel to the phone's L2CAP server and releases it."""

    rig_args = {"variant": "b", "phones": (PhoneSpec(name="Alpha"),)}

    @classmethod
    def prepare(cls, rig):
        super().prepare(rig)
        rig.request("cmBuildL2caRegisterReq queue=pbapApp psm=0x%04X" % PSM_PHONE)
        rig.wait_record(r"^pbapApp CM_L2CA_REGISTER_CFM psm=0x%04X" % PSM_PHONE, 10)
        cls.phones[0].send("L2CAP_SERVER 0x%04X %d" % (PSM_PHONE, PHONE_MTU))
        cls.phones[0].wait(r"^L2CAP_SERVER")

    def test_1_connect_answers_0(self):
        phone = self.phones[0]
        self.rig.request("cmBuildL2caConnectReq queue=pbapApp addr=%s psm=0x%04X security=0" % (phone.addr, PSM_PHONE))
        m = self.rig.wait_record(r"^pbapApp CM_L2CA_CONNECT_CFM cid=(0x[0-9A-F]{4}) result=0x00 localPsm=0x%04X "
                                 r"mtu=0x%04X addr=%s" % (PSM_PHONE, PHONE_MTU, re.escape(phone.addr)), 30, since=0)
        opened = phone.wait(r"^L2CAP_OPEN \S+ (\d+) (\d+) (\d+)")
        type(self).hu_cid = int(m.group(1), 16)
        type(self).phone_cid = int(opened.group(1))
        self.assertEqual(int(opened.group(2)), self.hu_cid)
        self.assertEqual(int(opened.group(3)), 672)

    def test_2_data_both_ways(self):
        phone = self.phones[0]
        self.rig.request("cmBuildL2caDataReq queue=pbapApp cid=0x%04X hex=00112233" % self.hu_cid)
        phone.wait(r"^L2CAP_DATA %d 00112233" % self.phone_cid)
        phone.send("L2CAP_SEND %d 4455" % self.phone_cid)
        self.rig.wait_record(r"^pbapApp CM_L2CA_DATA_IND cid=0x%04X length=0x0002 data=4455" % self.hu_cid, 10)

    def test_3_own_release_gives_16(self):
        self.rig.request("cmBuildL2caReleaseReq queue=pbapApp cid=0x%04X" % self.hu_cid)
        self.rig.wait_record(r"^pbapApp CM_L2CA_DISCONNECT_IND cid=0x%04X result=0x10" % self.hu_cid, 10)
        self.phones[0].wait(r"^L2CAP_CLOSED %d" % self.phone_cid)


if __name__ == "__main__":
    unittest.main()
