"""BNEP links through the real connection manager (the test build dovrad_cmtest, a PAN
profile played by its stand-in at sppApp) against a Bumble phone playing a BNEP peer
(bnep_peer.py) over the emulated controller, with tshark's BNEP dissector reading the
trace. Scenarios of a class run in order on one rig."""

import struct
import unittest

from l2cap_bytes import signalling
from phones import PhoneSpec
from test_bnep import ETH_A, ETH_B, LISTEN_ANY, NAP, PANU, PAYLOAD, PANU_TO_NAP, RECEIVED, SENT, trace
from test_cm import CmRigTest
from test_l2cap import (SIG_CONNECT_REQ, SIG_CONNECT_RSP, SIG_DISCONNECT_REQ, SIG_DISCONNECT_RSP, signalling_frames,
                        trace as l2cap_trace)

PROFILE = "sppApp"
CONNECT_IND = (r"^%s CM_BNEP_CONNECT_IND result=(\S+) linkId=(\S+) addr.lapUap=\S+ addr.nap=\S+ "
               r"remoteRole=(\S+) localRole=(\S+) frameSize=(\S+)" % PROFILE)


class BnepCmTest(CmRigTest):
    """One Bumble phone; the profile registered with BNEP's register role byte."""

    rig_args = {"variant": "b", "debug": True, "emu_args": ("--buffers", "btvirt"),
                "phones": [PhoneSpec(name="PhoneA")]}
    register_role = 0

    @classmethod
    def prepare(cls, rig):
        super().prepare(rig)
        cls.a = cls.phones[0]
        rig.request("CM_BNEP_REGISTER_REQ queue=%s addr=%s role=0x%02X" % (PROFILE, cls.hu, cls.register_role))


class PanuToNapTest(BnepCmTest):
    """The head unit, PANU, connects to the phone's NAP through CM_BNEP_CONNECT_REQ."""

    @classmethod
    def prepare(cls, rig):
        super().prepare(rig)
        cls.a.send("BNEP_SERVER nap 1691")
        cls.a.wait(r"^BNEP_SERVER ")

    def peer_rx(self):
        return self.a.wait(r"^BNEP_RX (\S*)", 20).group(1)

    def test_1_connect_reports_the_nap_and_frame_size_1504(self):
        self.rig.request("CM_BNEP_CONNECT_REQ queue=%s flags=0x%04X addr=%s" % (PROFILE, PANU_TO_NAP, self.a.addr))
        self.assertEqual(self.a.wait(r"^BNEP_OPEN (\d+)", 20).group(1), "1691")
        self.assertEqual(self.peer_rx(), "01010211161115")
        m = self.rig.wait_record(CONNECT_IND, timeout=20)
        result, link, remote, local, frame = m.groups()
        self.assertEqual((result, remote, local, int(frame, 16)), ("0x00", NAP, PANU, 1504), self.rig.diag())
        type(self).link = link
        rows = trace(self.rig)
        setup = [(r["hci_h4.direction"], r["btbnep.uuid_size"]) for r in rows if r["btbnep.control_type"] == "0x01"]
        self.assertEqual(setup, [(SENT, "2")])
        answer = [(r["hci_h4.direction"], r["btbnep.setup_connection_response_message"]) for r in rows
                  if r["btbnep.control_type"] == "0x02"]
        self.assertEqual(answer, [(RECEIVED, "0x0000")])

    def test_2_a_frame_each_way(self):
        self.rig.request("CM_BNEP_DATA_REQ queue=%s id=1 protocol=0x88B5 dst=%s src=%s data=%s"
                         % (PROFILE, self.a.addr, self.hu, PAYLOAD))
        # To the peer from the head unit itself: both addresses left out.
        self.assertEqual(self.peer_rx(), "02" + ETH_A + PAYLOAD)
        self.a.send("BNEP_SEND %s" % ("02" + ETH_B + PAYLOAD))
        m = self.rig.wait_record(r"^%s CM_BNEP_DATA_IND connId=%s protocol=(\S+) length=(\S+) data=(\S*)"
                                 % (PROFILE, self.link), timeout=20)
        self.assertEqual((m.group(1), int(m.group(2), 16), m.group(3)), ("0x88B6", len(PAYLOAD) // 2,
                                                                       PAYLOAD.lower()))

    def test_3_peer_disconnect_gives_result_0(self):
        self.a.send("BNEP_DISCONNECT")
        self.rig.wait_record(r"^%s CM_BNEP_DISCONNECT_IND linkId=%s result=0x00" % (PROFILE, self.link), timeout=20)
        self.a.wait(r"^BNEP_CLOSED")


class AcceptTest(BnepCmTest):
    """The head unit accepts through CM_BNEP_CONNECT_ACCEPT_REQ; the phone, PANU, connects to
    its NAP; then accepting is withdrawn."""

    # The local role NAP may be offered only with BNEP's listener slots unused.
    register_role = 0x80

    def test_1_accept_makes_the_head_unit_connectable(self):
        self.rig.request("CM_BNEP_CONNECT_ACCEPT_REQ queue=%s flags=0x%04X addr=listen cod=0x020000"
                         % (PROFILE, LISTEN_ANY))
        self.rig.wait_record(r"^%s CM_BNEP_CONNECT_ACCEPT_CFM result=0x00" % PROFILE, timeout=20)
        self.a.send("CONNECT %s" % self.hu)
        self.a.wait(r"^CONNECTED ", 20)

    def test_2_phone_connects_to_the_nap(self):
        self.a.send("BNEP_CONNECT panu nap")
        self.assertEqual(self.a.wait(r"^BNEP_SETUP_RSP (\d+)", 20).group(1), "0")
        m = self.rig.wait_record(CONNECT_IND, timeout=20)
        result, link, remote, local, frame = m.groups()
        self.assertEqual((result, remote, local, int(frame, 16)), ("0x00", PANU, NAP, 1504), self.rig.diag())
        type(self).link = link
        self.a.send("BNEP_SEND %s" % ("02" + ETH_A + PAYLOAD))
        self.rig.wait_record(r"^%s CM_BNEP_DATA_IND connId=%s protocol=0x88B5 " % (PROFILE, link), timeout=20)

    def test_3_own_disconnect_then_withdrawn(self):
        self.rig.request("CM_BNEP_DISCONNECT_REQ queue=%s id=%s" % (PROFILE, self.link))
        self.rig.wait_record(r"^%s CM_BNEP_DISCONNECT_IND linkId=%s result=0x00" % (PROFILE, self.link), timeout=20)
        self.a.wait(r"^BNEP_CLOSED", 20)
        self.rig.request("CM_BNEP_CANCEL_CONNECT_ACCEPT_REQ queue=%s" % PROFILE)
        self.rig.wait_record(r"^%s CM_BNEP_CANCEL_CONNECT_ACCEPT_CFM result=0x00" % PROFILE, timeout=20)


class WithdrawnConnectTest(BnepCmTest):
    """The phone asks for a PSM 15 channel and disconnects it while the head unit's answer
    is still pending, before any configuration; the head unit answers the disconnection,
    keeps nothing of the channel, and the phone's next connect sets up PANU to NAP."""

    register_role = 0x80
    # The head unit's first channel of the rig takes the first dynamic CID; the phone names
    # it before it has heard of it, so that its disconnection meets the pending request.
    HU_CID = 0x0040
    PHONE_CID = 0x0070
    CONNECT_ID, DISCONNECT_ID = 0x31, 0x32

    def test_1_disconnect_while_pending_is_answered(self):
        self.rig.request("CM_BNEP_CONNECT_ACCEPT_REQ queue=%s flags=0x%04X addr=listen cod=0x020000"
                         % (PROFILE, LISTEN_ANY))
        self.rig.wait_record(r"^%s CM_BNEP_CONNECT_ACCEPT_CFM result=0x00" % PROFILE, timeout=20)
        self.a.send("CONNECT %s" % self.hu)
        self.a.wait(r"^CONNECTED ", 20)
        pdu = (signalling(SIG_CONNECT_REQ, self.CONNECT_ID, struct.pack("<HH", 15, self.PHONE_CID))
               + signalling(SIG_DISCONNECT_REQ, self.DISCONNECT_ID, struct.pack("<HH", self.HU_CID, self.PHONE_CID)))
        self.a.send("SIG_SEND %s" % pdu.hex())
        self.a.wait(r"^SIG 07%02x" % self.DISCONNECT_ID, 20)
        # The idle link closes once the channel has gone.
        self.a.wait(r"^DISCONNECTED %s 0x13" % self.hu, 20)
        rows = l2cap_trace(self.rig)
        cid = "0x%04x" % self.HU_CID
        answers = [(r["btl2cap.cmd_ident"], r["btl2cap.dcid"], r["btl2cap.result"], r["btl2cap.status"])
                   for r in signalling_frames(rows, SIG_CONNECT_RSP, SENT)]
        # Only the pending answer: the withdrawn request is never accepted.
        self.assertEqual(answers, [("0x%02x" % self.CONNECT_ID, cid, "0x0001", "0x0002")])
        answers = [(r["btl2cap.cmd_ident"], r["btl2cap.dcid"])
                   for r in signalling_frames(rows, SIG_DISCONNECT_RSP, SENT)]
        self.assertEqual(answers, [("0x%02x" % self.DISCONNECT_ID, cid)])

    def test_2_next_connect_sets_up_panu_to_nap(self):
        self.a.send("CONNECT %s" % self.hu)
        self.a.wait(r"^CONNECTED ", 20)
        self.a.send("BNEP_CONNECT panu nap")
        self.assertEqual(self.a.wait(r"^BNEP_(SETUP_RSP \d+|CONNECT_FAILED.*)", 20).group(1), "SETUP_RSP 0")
        m = self.rig.wait_record(CONNECT_IND, timeout=20)
        result, _, remote, local, _ = m.groups()
        self.assertEqual((result, remote, local), ("0x00", PANU, NAP), self.rig.diag())


if __name__ == "__main__":
    unittest.main()
