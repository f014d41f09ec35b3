"""RFCOMM channels through the connection manager of the test build
(dovrad_cmtest) against a Bumble phone: a connect-able channel the phone
connects to, and the head unit's own connects with their three ends (its own
release, the phone's, the link lost); and a phone's PSM 3 channel ended for a
frame beyond the MTU, then opened again at once."""

import time
import unittest

from phones import PhoneSpec
from rfcomm_trace import UIH, fcs_bitwise
from test_cm import CmRigTest, fields
from test_cm_sdp import spp_record
from test_dm import record_commands
from test_l2cap import RECEIVED, SENT

PHONE_CHANNEL = 3           # Bumble's server channel
LOCAL_CHANNEL = 1
TIMEOUT_S = 30
PSM_SDP = 1
PSM_RFCOMM = 3
SECOND_PSM = 0x1001
OVERLONG_DLCI = 2
OVERLONG_BYTES = 1100       # beyond the head unit's L2CAP MTU for RFCOMM
# RFCOMM's own PSM with no security of its own, as the profile managers leave it:
# SC_REGISTER_REQ {type 0, queue, channel 3, flag 1, protocol 0, requirement 0}.
RFCOMM_PSM_OPEN = "post queue=scApp to=sc cls=0x0102 hex=0000000003000000010000000000000000000000"
SIG_FIELDS = ["hci_h4.direction", "btl2cap.cmd_code", "btl2cap.cmd_ident", "btl2cap.psm", "btl2cap.result"]


def rfcomm_frame(dlci, control, info=b""):
    """A frame as the phone, the multiplexer's initiator, sends it: command (C/R 1), FCS over address
    and control for UIH, and over the length too otherwise."""
    head = bytes([dlci << 2 | 0x03, control])
    n = len(info)
    length = bytes([n << 1 | 1]) if n < 128 else bytes([(n << 1) & 0xFE, n >> 7])
    return head + length + info + bytes([fcs_bitwise(head if control == UIH else head + length)])


class RfcChannelTest(CmRigTest):
    rig_args = {"variant": "b", "debug": True, "phones": [PhoneSpec(name="PhoneR", io="no_io")]}

    @classmethod
    def prepare(cls, rig):
        super().prepare(rig)
        cls.a = cls.phones[0]

    def record(self, pattern, timeout=TIMEOUT_S):
        m = self.rig.wait_record(pattern, timeout)
        return fields(m.string)

    def wait_scan_enable(self, value, timeout=10.0):
        end = time.monotonic() + timeout
        while (0x0C1A, bytes([value])) not in record_commands(self.rig):
            if time.monotonic() > end:
                raise AssertionError("scan enable 0x%02X never written\n%s" % (value, self.rig.diag()))
            time.sleep(0.05)

    def opened_dlci(self):
        """The DLCI of the phone's last RFC_DLC_OPEN."""
        return int(next(ln for ln in reversed(self.a.lines) if ln.startswith("RFC_DLC_OPEN")).split()[1])

    def register(self):
        self.rig.request("cmBuildRegisterReq queue=spp0 uuid=0x1101")
        f = self.record(r"^spp0 CM_REGISTER_CFM ")
        self.assertEqual(int(f["result"], 16), 0, f)
        return int(f["serverChannel"], 16)


class RfcAcceptTest(RfcChannelTest):
    """The phone opens a DLC on a connect-able channel of the head unit."""

    @classmethod
    def prepare(cls, rig):
        super().prepare(rig)
        rig.request(RFCOMM_PSM_OPEN)

    def test_a_phone_connects_to_a_connect_able_channel(self):
        ch = self.register()
        self.assertNotEqual(ch, 0xFF)
        self.rig.request("cmBuildConnectAbleReq queue=spp0 channel=%d security=0 uuid=0x1101" % ch)
        # The waiting channel turns page scan on.
        self.wait_scan_enable(0x03)
        self.a.send("CONNECT " + self.hu)
        self.a.wait(r"^CONNECTED", TIMEOUT_S)
        self.a.send("RFC_CONNECT %d 2000" % ch)
        self.a.wait(r"^RFC_DLC_OPEN", TIMEOUT_S)
        f = self.record(r"^spp0 CM_CONNECT_ABLE_CFM ")
        self.assertEqual(int(f["result"], 16), 0, f)
        self.assertEqual(f["addr"].upper(), self.a.addr.upper())
        self.assertLessEqual(int(f["maxFrameSize"], 16), 1012)
        self.assertEqual(int(f["serverChannel"], 16), ch)
        dlci = self.opened_dlci()
        # The phone's release ends it with 15.
        self.a.send("RFC_DLC_DISCONNECT %d" % dlci)
        f = self.record(r"^spp0 CM_DISCONNECT_IND ")
        self.assertEqual(int(f["result"], 16), 15, f)


class RfcOutgoingTest(RfcChannelTest):
    """The head unit connects to the phone's server channel (given directly), and the ends."""

    @classmethod
    def prepare(cls, rig):
        super().prepare(rig)
        # Bumble answers a negotiation with its own frame size: the head unit's 1012.
        cls.a.send("RFC_LISTEN %d 1012" % PHONE_CHANNEL)
        cls.a.wait(r"^RFC_LISTENING", TIMEOUT_S)

    def connect(self, ch):
        self.rig.request("cmBuildConnectExtReq queue=spp0 channel=%d remote=%d security=0 addr=%s"
                         % (ch, PHONE_CHANNEL, self.a.addr))
        f = self.record(r"^spp0 CM_CONNECT_CFM ")
        self.assertEqual(int(f["result"], 16), 0, f)
        self.assertEqual(int(f["maxFrameSize"], 16), 1012, f)
        self.a.wait(r"^RFC_DLC_OPEN", TIMEOUT_S)
        return int(f["linkId"], 16)

    def test_a_unknown_record_handle_is_refused(self):
        ch = self.register()
        self.rig.request("cmBuildConnectReq queue=spp0 channel=%d handle=0x00010077 security=0x0830 addr=%s"
                         % (ch, self.a.addr))
        f = self.record(r"^spp0 CM_CONNECT_CFM ")
        self.assertEqual(int(f["result"], 16), 20, f)
        self.rig.request("cmBuildFreeServerChannelReq queue=spp0 channel=%d" % ch)

    def test_b_own_release(self):
        ch = self.register()
        link = self.connect(ch)
        self.rig.request("cmBuildReleaseReq queue=spp0 link=%d channel=%d" % (link, ch))
        f = self.record(r"^spp0 CM_DISCONNECT_IND ")
        self.assertEqual(int(f["result"], 16), 16, f)
        self.rig.request("cmBuildFreeServerChannelReq queue=spp0 channel=%d" % ch)

    def test_c_phone_release(self):
        ch = self.register()
        self.connect(ch)
        dlci = self.opened_dlci()
        self.a.send("RFC_DLC_DISCONNECT %d" % dlci)
        f = self.record(r"^spp0 CM_DISCONNECT_IND ")
        self.assertEqual(int(f["result"], 16), 15, f)
        self.rig.request("cmBuildFreeServerChannelReq queue=spp0 channel=%d" % ch)

    def test_d_link_loss(self):
        ch = self.register()
        self.connect(ch)
        self.rig.ctl("LINK_LOSS")
        f = self.record(r"^spp0 CM_DISCONNECT_IND ", 60)
        self.assertEqual(int(f["result"], 16), 23, f)
        self.rig.wait_log(r"#\d+ ABNORMAL_LINK_DISCONNECT", 10)


class OverLongFrameTest(RfcChannelTest):
    """A phone's frame beyond the head unit's MTU on DLCI 2 before its SABM on DLCI 0, as a hostile
    phone may send: the head unit ends that PSM 3 channel, and the phone's channel opened again at
    once to PSM 3, its SDP search and its channel to a second PSM on the same link all get their
    final answers."""

    @classmethod
    def prepare(cls, rig):
        super().prepare(rig)
        rig.request(RFCOMM_PSM_OPEN)
        rig.request("cmBuildL2caRegisterReq queue=av psm=0x%04X" % SECOND_PSM)
        rig.wait_record(r"^av CM_L2CA_REGISTER_CFM psm=0x%04X" % SECOND_PSM, TIMEOUT_S)

    def test_every_connection_request_gets_its_final_answer(self):
        ch = self.register()
        self.rig.request("cmBuildSdsRegisterReq queue=hfpApp record=%s" % spp_record(ch).hex())
        handle = int(self.rig.wait_record(r"^hfpApp CM_SDS_REGISTER_CFM handle=(\S+) result=0x0000 ",
                                          TIMEOUT_S).group(1), 16)
        self.rig.request("cmBuildConnectAbleReq queue=spp0 channel=%d security=0 uuid=0x1101" % ch)
        self.wait_scan_enable(0x03)
        a = self.a
        a.send("CONNECT " + self.hu)
        a.wait(r"^CONNECTED", TIMEOUT_S)
        a.send("L2CAP_CONNECT %d" % PSM_RFCOMM)
        m = a.wait(r"^L2CAP_OPEN %d (\d+) \d+ (\d+)" % PSM_RFCOMM, TIMEOUT_S)
        first, hu_mtu = int(m.group(1)), int(m.group(2))
        self.assertGreater(OVERLONG_BYTES, hu_mtu)
        a.send("L2CAP_SEND %d %s" % (first, rfcomm_frame(OVERLONG_DLCI, UIH, bytes(OVERLONG_BYTES)).hex()))
        a.wait(r"^SIG 06", TIMEOUT_S)              # the head unit's disconnection request
        a.wait(r"^L2CAP_CLOSED %d$" % first, TIMEOUT_S)
        # At once a new channel to PSM 3, this time with Bumble's multiplexer and a serial port.
        a.send("RFC_CONNECT %d" % ch)
        a.wait(r"^RFC_DLC_OPEN", TIMEOUT_S)
        f = self.record(r"^spp0 CM_CONNECT_ABLE_CFM ")
        self.assertEqual(int(f["result"], 16), 0, f)

        a.send("SDP_CONNECT")
        a.wait(r"^SDP_CONNECTED", TIMEOUT_S)
        a.send("SDP_SEARCH 1101")
        self.assertIn("%08x" % handle, a.wait(r"^SDP_HANDLES (\S*)", TIMEOUT_S).group(1).lower())
        a.send("SDP_DISCONNECT")
        a.wait(r"^SDP_DISCONNECTED", TIMEOUT_S)

        self.rig.request("cmBuildL2caConnectAbleReq queue=av psm=0x%04X security=0 uuid=0x1101" % SECOND_PSM)
        a.send("L2CAP_CONNECT 0x%04X" % SECOND_PSM)
        self.rig.wait_record(r"^av CM_L2CA_CONNECT_ABLE_CFM cid=\S+ result=0x00 localPsm=0x%04X" % SECOND_PSM,
                             TIMEOUT_S)
        a.wait(r"^L2CAP_OPEN %d " % SECOND_PSM, TIMEOUT_S)

        # As tshark reads the trace: each of the phone's four requests has one final answer of
        # its own identifier, a success after at most the pending answer.
        rows = self.rig.tshark_fields(SIG_FIELDS, "btl2cap.cmd_code == 2 || btl2cap.cmd_code == 3")
        requests = [(r[2], int(r[3], 16)) for r in rows if r[0] == RECEIVED and int(r[1], 16) == 2]
        self.assertEqual([psm for _, psm in requests], [PSM_RFCOMM, PSM_RFCOMM, PSM_SDP, SECOND_PSM], rows)
        for ident, psm in requests:
            answers = [int(r[4], 16) for r in rows if r[0] == SENT and int(r[1], 16) == 3 and r[2] == ident]
            self.assertEqual(answers[-1:], [0], (psm, rows))
            self.assertTrue(set(answers[:-1]) <= {1}, (psm, rows))


if __name__ == "__main__":
    unittest.main()


class RfcSecureOutgoingTest(RfcChannelTest):
    """A connect needing authentication and encryption (level 100, 0x0830) to an unbonded phone
    without input or output: it pairs first (just works; the stand-in answers as the security
    application) and encrypts before the connect ends 0."""

    rig_args = {"variant": "b", "debug": True, "phones": [PhoneSpec(name="PhoneS", io="no_io")]}

    @classmethod
    def prepare(cls, rig):
        super().prepare(rig)
        cls.a.send("RFC_LISTEN %d 1012" % PHONE_CHANNEL)
        cls.a.wait(r"^RFC_LISTENING", TIMEOUT_S)

    def just_works(self):
        f = self.record(r"^hfpApp SC_SSP_JUSTWORKS_IND ")
        self.assertEqual(f["addr"], self.a.addr, f)
        self.rig.request("scBuildSspJustWorksRes queue=hfpApp accept=1 addr=%s bond=1 trusted=0" % self.a.addr)

    def connect_secured(self, ch):
        n = len(record_commands(self.rig))
        self.rig.request("cmBuildConnectExtReq queue=spp0 channel=%d remote=%d security=0x0830 addr=%s"
                         % (ch, PHONE_CHANNEL, self.a.addr))
        return n

    def release(self, link, ch):
        self.rig.request("cmBuildReleaseReq queue=spp0 link=%d channel=%d" % (link, ch))
        f = self.record(r"^spp0 CM_DISCONNECT_IND ")
        self.assertEqual(int(f["result"], 16), 16, f)

    def test_a_pairs_first_then_encrypts(self):
        ch = self.register()
        n = self.connect_secured(ch)
        self.just_works()
        f = self.record(r"^spp0 CM_CONNECT_CFM ")
        self.assertEqual(int(f["result"], 16), 0, f)
        ops = [op for op, _ in record_commands(self.rig)[n:]]
        self.assertIn(0x0411, ops)  # Authentication Requested
        self.assertIn(0x0413, ops)  # Set Connection Encryption
        self.release(int(f["linkId"], 16), ch)
        self.rig.request("cmBuildFreeServerChannelReq queue=spp0 channel=%d" % ch)
