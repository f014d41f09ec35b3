"""BNEP in the test build of dovrad (its connection manager the recording
stand-in, which drives BNEP through its builders) against a Bumble phone that
plays a BNEP peer (bnep_peer.py) over the emulated controller, with tshark's
BNEP dissector reading the trace. Scenarios of a class run in order on one rig."""

import unittest

from phones import PhoneSpec
from test_dm import DmRigTest, assert_trace_clean

PANU, NAP = "0x1115", "0x1116"
OTHER = "00:1B:DC:01:02:03"
BCAST = "FF:FF:FF:FF:FF:FF"
# Local experimental EtherTypes: tshark shows their payload as data.
ETH_A, ETH_B = "88b5", "88b6"
PAYLOAD = "450000140102"

# Role flags of connect requests (local PANU/NAP, remote NAP/PANU) and of listening.
PANU_TO_NAP = 0x0082
LISTEN_ANY = 0x8000 | 0x0080 | 0x0020 | 0x0002 | 0x0008

TRACE_FIELDS = ["frame.number", "hci_h4.direction", "btl2cap.cmd_code", "btl2cap.option_mtu",
                "btl2cap.conf_result", "btbnep.bnep_type", "btbnep.extension_flag", "btbnep.control_type",
                "btbnep.uuid_size", "btbnep.setup_connection_response_message",
                "btbnep.filter_net_type_response_message", "btbnep.unknown_control_type", "btbnep.dst",
                "btbnep.src", "btbnep.type", "bthci_cmd.opcode", "_ws.malformed"]
SENT, RECEIVED = "0x00", "0x01"


def hexaddr(text):
    return text.replace(":", "").lower()


def trace(rig):
    return [dict(zip(TRACE_FIELDS, row + [""] * (len(TRACE_FIELDS) - len(row))))
            for row in rig.tshark_fields(TRACE_FIELDS)]


def config_mtus(rows, direction):
    """The MTUs of the configuration requests (code 4) that went one way."""
    return [r["btl2cap.option_mtu"] for r in rows if r["hci_h4.direction"] == direction
            and "0x04" in r["btl2cap.cmd_code"].split(",") and r["btl2cap.option_mtu"]]


class BnepRigTest(DmRigTest):
    """The test build with one Bumble phone, page scan on, BNEP registered by the stand-in."""

    rig_args = {"variant": "b", "debug": True, "emu_args": ("--buffers", "btvirt"),
                "phones": [PhoneSpec(name="PhoneA")]}
    register_flags = 0

    @classmethod
    def prepare(cls, rig):
        super().prepare(rig)
        cls.page_scan_on(rig)
        rig.request("bnepNewRegisterReq addr=%s flags=0x%04X" % (cls.hu, cls.register_flags))

    def peer_packet(self, hexdata):
        self.a.send("BNEP_SEND %s" % hexdata)

    def peer_rx(self):
        return self.a.wait(r"^BNEP_RX (\S*)").group(1)


class PanuToNapTest(BnepRigTest):
    """The head unit, PANU, connects to the phone's NAP."""

    @classmethod
    def prepare(cls, rig):
        super().prepare(rig)
        cls.a.send("BNEP_SERVER nap 1691")
        cls.a.wait(r"^BNEP_SERVER ")

    def test_1_setup_with_mtu_1691_both_ways_and_roles(self):
        self.rig.request("bnepNewConnectReq flags=0x%04X addr=%s" % (PANU_TO_NAP, self.a.addr))
        self.rig.wait_record(r"^cm BnepConnectCfm result=0x0000")
        self.assertEqual(self.a.wait(r"^BNEP_OPEN (\d+)", 20).group(1), "1691")
        self.assertEqual(self.peer_rx(), "01010211161115")
        m = self.rig.wait_record(r"^cm BnepConnectInd status=(\S+) id=(\S+) addr=%s remoteRole=(\S+) localRole=(\S+)"
                                 % self.a.addr, timeout=20)
        self.assertEqual((m.group(1), m.group(3), m.group(4)), ("0x0000", NAP, PANU))
        type(self).id = m.group(2)
        rows = trace(self.rig)
        self.assertEqual(config_mtus(rows, SENT), ["1691"])
        self.assertEqual(config_mtus(rows, RECEIVED), ["1691"])
        setup = [r for r in rows if r["btbnep.control_type"] == "0x01"]
        self.assertEqual([(r["hci_h4.direction"], r["btbnep.uuid_size"]) for r in setup], [(SENT, "2")])
        answer = [r for r in rows if r["btbnep.control_type"] == "0x02"]
        self.assertEqual([(r["hci_h4.direction"], r["btbnep.setup_connection_response_message"]) for r in answer],
                         [(RECEIVED, "0x0000")])

    def test_2_frames_reach_the_peer_compressed_where_the_addresses_allow(self):
        phone, hu = self.a.addr, self.hu
        cases = [
            (phone, hu, "02" + ETH_A),
            (phone, OTHER, "03" + hexaddr(OTHER) + ETH_A),
            (BCAST, hu, "04" + hexaddr(BCAST) + ETH_A),
            (OTHER, OTHER, "00" + hexaddr(OTHER) + hexaddr(OTHER) + ETH_A),
        ]
        for dst, src, head in cases:
            with self.subTest(dst=dst, src=src):
                self.rig.request("bnepNewDataReq id=1 protocol=0x88B5 dst=%s src=%s data=%s" % (dst, src, PAYLOAD))
                self.assertEqual(self.peer_rx(), head + PAYLOAD)
        rows = [r for r in trace(self.rig) if r["hci_h4.direction"] == SENT and r["btbnep.bnep_type"]
                and r["btbnep.control_type"] == ""]
        self.assertEqual([r["btbnep.bnep_type"] for r in rows][-4:], ["0x02", "0x03", "0x04", "0x00"])
        self.assertEqual([r["btbnep.type"] for r in rows][-4:], ["0x88b5"] * 4)

    def test_3_peer_frames_give_data_indications(self):
        phone, hu = hexaddr(self.a.addr), hexaddr(self.hu)
        other = hexaddr(OTHER)
        cases = [
            # packet, protocol, destination, source
            ("00" + hu + other + ETH_A + PAYLOAD, "0x88B5", self.hu, OTHER),
            ("02" + ETH_B + PAYLOAD, "0x88B6", self.hu, self.a.addr),
            ("03" + other + ETH_B + PAYLOAD, "0x88B6", self.hu, OTHER),
            ("04" + "ffffffffffff" + ETH_A + PAYLOAD, "0x88B5", BCAST, self.a.addr),
            # Two control extension headers (filter answers, consumed), then one alone.
            ("82" + ETH_A + "8003040000" + "0003060000" + PAYLOAD, "0x88B5", self.hu, self.a.addr),
            ("80" + hu + phone + ETH_A + "0003" + "040000" + PAYLOAD, "0x88B5", self.hu, self.a.addr),
            # An 802.1Q tag (VLAN 5) in front of IPv6.
            ("02" + "8100" + "0005" + ETH_B + PAYLOAD, "0x88B6", self.hu, self.a.addr),
        ]
        for packet, protocol, dst, src in cases:
            with self.subTest(packet=packet):
                self.peer_packet(packet)
                m = self.rig.wait_record(r"^cm BnepDataInd id=%s protocol=(\S+) dst=(\S+) src=(\S+) data=(\S*)"
                                         % self.id)
                self.assertEqual(m.groups(), (protocol, dst, src, PAYLOAD.lower()))
        # A packet cut inside its extension header goes nowhere; the next one does.
        self.peer_packet("82" + ETH_A + "0108aa")
        self.peer_packet("02" + ETH_A + PAYLOAD)
        m = self.rig.wait_record(r"^cm BnepDataInd id=%s protocol=(\S+) " % self.id)
        self.assertEqual(m.group(1), "0x88B5")
        self.assertEqual(len([ln for ln in self.rig.record_lines() if " BnepDataInd " in ln]), len(cases) + 1)

    def test_4_filter_answered_unsupported_and_type_7_not_understood(self):
        self.peer_packet("0103000408000806")
        self.assertEqual(self.peer_rx(), "01040001")
        self.peer_packet("01050000")
        self.assertEqual(self.peer_rx(), "01060001")
        self.peer_packet("0107")
        self.assertEqual(self.peer_rx(), "010007")
        rows = trace(self.rig)
        self.assertIn("0x0001", [r["btbnep.filter_net_type_response_message"] for r in rows
                                 if r["hci_h4.direction"] == SENT])
        self.assertIn("0x07", [r["btbnep.unknown_control_type"] for r in rows if r["hci_h4.direction"] == SENT])

    def test_5_peer_disconnect_gives_256(self):
        self.a.send("BNEP_DISCONNECT")
        self.rig.wait_record(r"^cm BnepDisconnectInd id=%s reason=0x0100" % self.id)
        self.a.wait(r"^BNEP_CLOSED")

    def test_6_trace_decoded_with_only_the_cut_packet_malformed(self):
        rows = trace(self.rig)
        self.assertTrue(any(r["btbnep.bnep_type"] for r in rows))
        # Only two of the peer's packets: the one with two extension headers in a chain,
        # which tshark's dissector does not follow past the first, and the one cut inside
        # its extension header on purpose.
        bad = [(r["hci_h4.direction"], r["btbnep.extension_flag"]) for r in rows if r["_ws.malformed"]]
        self.assertEqual(bad, [(RECEIVED, "1,1"), (RECEIVED, "1,0")])


class ListeningHeadUnitTest(BnepRigTest):
    """The head unit listens (PANU or NAP, remote NAP or PANU); the phone connects."""

    register_flags = 0x8000

    @classmethod
    def prepare(cls, rig):
        super().prepare(rig)
        rig.request("bnepNewConnectReq flags=0x%04X addr=listen" % LISTEN_ANY)
        rig.wait_record(r"^cm BnepConnectCfm result=0x0000")
        cls.a.send("CONNECT %s" % cls.hu)
        cls.a.wait(r"^CONNECTED ")

    def test_1_nap_peer_with_32_bit_uuids_taken_as_nap(self):
        self.a.send("BNEP_CONNECT nap panu 4")
        self.assertEqual(self.a.wait(r"^BNEP_SETUP_RSP (\d+)", 20).group(1), "0")
        m = self.rig.wait_record(r"^cm BnepConnectInd status=(\S+) id=(\S+) addr=%s remoteRole=(\S+) localRole=(\S+)"
                                 % self.a.addr, timeout=20)
        self.assertEqual((m.group(1), m.group(3), m.group(4)), ("0xFFFF", NAP, PANU))
        rows = [r for r in trace(self.rig) if r["btbnep.control_type"] == "0x01"]
        self.assertEqual([(r["hci_h4.direction"], r["btbnep.uuid_size"]) for r in rows], [(RECEIVED, "4")])
        self.a.send("BNEP_DISCONNECT")
        self.rig.wait_record(r"^cm BnepDisconnectInd id=%s reason=0x0100" % m.group(2))

    def test_2_panu_peer_with_mtu_1690_gets_result_1_then_local_nap_switches_role(self):
        # The last channel's end closed the idle link: the phone pages again.
        self.a.wait(r"^DISCONNECTED ", 20)
        self.a.send("CONNECT %s" % self.hu)
        self.a.wait(r"^CONNECTED ")
        self.a.send("BNEP_CONNECT panu nap 2 1690")
        self.assertEqual(self.a.wait(r"^BNEP_SETUP_RSP (\d+)", 20).group(1), "0")
        m = self.rig.wait_record(r"^cm BnepConnectInd status=(\S+) id=(\S+) addr=%s remoteRole=(\S+) localRole=(\S+)"
                                 % self.a.addr, timeout=20)
        self.assertEqual((m.group(1), m.group(3), m.group(4)), ("0xFFFF", PANU, NAP))
        rows = trace(self.rig)
        # The phone asked 1690: answered result 1, then it asked what we named.
        answers = [r["btl2cap.conf_result"] for r in rows if r["hci_h4.direction"] == SENT
                   and "0x05" in r["btl2cap.cmd_code"].split(",")]
        self.assertEqual(answers[-2:], ["0x0001", "0x0000"])
        self.assertEqual(config_mtus(rows, RECEIVED)[-2:], ["1690", "1691"])
        self.assertIn("0x080b", [r["bthci_cmd.opcode"] for r in rows if r["hci_h4.direction"] == SENT])

    def test_3_trace_decoded_without_malformed_frames(self):
        assert_trace_clean(self, self.rig)


if __name__ == "__main__":
    unittest.main()
