"""The AV manager in the connection-manager test build (dovrad_cmtest) with a Bumble phone:
the stand-in on the A2DP application's row activates the sink role, the phone reads the
sink record by SDP, opens the AVDTP signalling channel on PSM 25 and exchanges raw AVDTP
messages with the manager, whose indications the stand-in answers."""

import re
import time
import unittest

from phones import PhoneSpec
from test_cm import OP_WRITE_SCAN_ENABLE, CmRigTest
from test_dm import record_commands

AVDTP_PSM = 0x0019


def attribute(attr_id, value):
    return bytes([0x09, attr_id >> 8, attr_id & 0xFF]) + value


def text(s):
    return bytes([0x25, len(s)]) + s.encode()


class AvSinkTest(CmRigTest):
    """Sink record, signalling channel and AVDTP exchanges from the phone."""

    rig_args = {"variant": "b", "debug": True, "phones": (PhoneSpec(name="Alpha"),)}

    @classmethod
    def prepare(cls, rig):
        super().prepare(rig)
        n = len(record_commands(rig))
        rig.request("avBuildActivateReq queue=a2dpApp role=1")
        rig.wait_record(r"^a2dpApp AV_ACTIVATE_CFM result=0x00", 10)
        # The manager's accept turns page scan on: the phone can connect.
        end = time.monotonic() + 10
        while (OP_WRITE_SCAN_ENABLE, b"\x03") not in record_commands(rig)[n:]:
            if time.monotonic() > end:
                raise AssertionError("page scan never enabled\n" + rig.diag())
            time.sleep(0.05)

    def test_1_phone_reads_the_sink_record(self):
        phone = self.phones[0]
        phone.send("CONNECT " + self.hu)
        phone.wait(r"^CONNECTED", 30)
        phone.send("SDP_CONNECT")
        phone.wait(r"^SDP_CONNECTED")
        phone.send("SDP_SEARCH 110B")
        handles = phone.wait(r"^SDP_HANDLES (\S+)").group(1).split(",")
        self.assertEqual(len(handles), 1, handles)
        phone.send("SDP_ATTRS %s 0000-ffff" % handles[0])
        got = bytes.fromhex(phone.wait(r"^SDP_ATTR_BYTES \S+ (\S+)").group(1))
        for want in (attribute(0x0001, bytes.fromhex("350319110B")),
                     attribute(0x0004, bytes.fromhex("351035061901000900193506190019090102")),
                     attribute(0x0009, bytes.fromhex("3508350619110D090102")),
                     attribute(0x0311, bytes.fromhex("090000")),
                     attribute(0x0102, text("dovra")),
                     attribute(0x0100, text("Audio/Video Service"))):
            self.assertIn(want, got, got.hex())
        # The SDP channel stays open: the head unit ends a link it has no channel on.

    def test_2_signalling_channel_and_answers(self):
        phone = self.phones[0]
        # Like a phone, it pairs and encrypts before it opens the channel.
        start = len(self.rig.record_lines())
        phone.send("AUTH")
        self.rig.wait_record(r"^hfpApp SC_SSP_COMPARE_IND cod=\S+ addr=%s " % re.escape(phone.addr), 30, since=start)
        self.rig.request("scBuildSspCompareRes queue=hfpApp accept=1 addr=%s bond=1 trusted=1" % phone.addr)
        phone.wait(r"^AUTH_OK", 30)
        phone.send("ENCRYPT")
        phone.wait(r"^ENCRYPT_OK", 30)
        phone.send("L2CAP_CONNECT 0x%04X 672" % AVDTP_PSM)
        cid = int(phone.wait(r"^L2CAP_OPEN \S+ (\d+) (\d+) (\d+)", 30).group(1))
        type(self).phone_cid = cid
        self.rig.wait_record(r"^a2dpApp AV_CONNECT_IND connection=0x00 addr=%s" % re.escape(phone.addr), 10)
        # DISCOVER, answered by the application with one SBC sink endpoint.
        phone.send("L2CAP_SEND %d 1001" % cid)
        self.rig.wait_record(r"^a2dpApp AV_DISCOVER_IND connection=0x00 label=0x01", 10)
        self.rig.request("avBuildDiscoverRes queue=a2dpApp connection=0 label=1 entries=01000001")
        phone.wait(r"^L2CAP_DATA %d 12010408$" % cid)
        # A signal the manager does not know, and a GET_CAPABILITIES one byte too long.
        phone.send("L2CAP_SEND %d 200d" % cid)
        phone.wait(r"^L2CAP_DATA %d 2000$" % cid)
        phone.send("L2CAP_SEND %d 30020400" % cid)
        phone.wait(r"^L2CAP_DATA %d 330211$" % cid)
        phone.send("SDP_DISCONNECT")
        phone.wait(r"^SDP_DISCONNECTED")

    def test_3_released_by_the_phone(self):
        phone = self.phones[0]
        phone.send("L2CAP_DISCONNECT %d" % self.phone_cid)
        self.rig.wait_record(r"^a2dpApp AV_DISCONNECT_IND connection=0x00 reason=", 10)


if __name__ == "__main__":
    unittest.main()
