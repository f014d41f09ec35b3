"""RFCOMM data through the connection manager (dovrad_cmtest; the SPP manager's
queue sppApp is the scripted stand-in) with a Bumble phone connected to a connect-able
channel: credits given and returned as the trace shows them, frames in order
both ways, modem status and port negotiation."""

import time
import unittest

from rfcomm_trace import MCC_RPN, RECEIVED, SENT, UIH, credit_walk, rfcomm_frames
from test_cm import fields
from test_cm_rfc import TIMEOUT_S, RfcChannelTest

FRAME = 100          # the phone's frame size, and the size of each of its writes
FRAMES_IN = 40
INITIAL_CREDITS = 7  # granted at the negotiation
CREDITS_AFTER = 18   # given once connected
CREDIT_BATCH = 12
MCC_MSC = 0x38
# Modem signals of the control primitives: bit 0 RTC, bit 1 RTR, bit 2 IC, bit 3 DV, bit 4 FC;
# on air (TS 07.10): RTC 0x04, RTR 0x08, IC 0x40, DV 0x80, FC 0x02, EA 0x01.
SIGNAL_WIRE = [0x04, 0x08, 0x40, 0x80, 0x02]


def signals_of(wire):
    return sum(1 << i for i, bit in enumerate(SIGNAL_WIRE) if wire & bit)


def payload(i, n=FRAME):
    """Frame i: its number, then a fill that differs from frame to frame."""
    return bytes([i]) + bytes((i * 7 + k) & 0xFF for k in range(n - 1))


class RfcDataTest(RfcChannelTest):
    """One Bumble phone on an accepted RFCOMM channel owned by the stand-in's `sppApp` queue,
    which answers nothing by itself: every CM_DATA_RES is the scenario's."""

    @classmethod
    def prepare(cls, rig):
        super().prepare(rig)
        # RFCOMM's own PSM with no security of its own, as the profile managers leave it.
        rig.request("post queue=scApp to=sc cls=0x0102 hex=0000000003000000010000000000000000000000")

    def test_0_phone_connects(self):
        cls = type(self)
        cls.channel = self.register()
        self.rig.request("cmBuildConnectAbleReq queue=sppApp channel=%d security=0 uuid=0x1101" % cls.channel)
        self.wait_scan_enable(0x03)
        self.a.send("CONNECT " + self.hu)
        self.a.wait(r"^CONNECTED", TIMEOUT_S)
        self.a.send("RFC_CONNECT %d %d %d" % (cls.channel, FRAME, INITIAL_CREDITS))
        m = self.a.wait(r"^RFC_DLC_OPEN (\d+) tx_credits=(\d+) mtu=(\d+)", TIMEOUT_S)
        cls.dlci, cls.mtu = int(m.group(1)), int(m.group(3))
        f = self.record(r"^sppApp CM_CONNECT_ABLE_CFM ")
        self.assertEqual(int(f["result"], 16), 0, f)
        cls.link = int(f["linkId"], 16)
        self.assertEqual(self.mtu, FRAME)
        # The phone's own modem status at the set-up reaches the owner.
        self.record(r"^sppApp CM_CONTROL_IND ")

    # ---- helpers --------------------------------------------------------------
    def link_args(self):
        return "linkId=%d serverChannel=%d" % (self.link, self.channel)

    def data_res(self):
        self.rig.request("cmBuildDataRes queue=sppApp " + self.link_args())

    def data_ind(self):
        """The data of the next CM_DATA_IND the stand-in received."""
        m = self.rig.wait_record(r"^sppApp CM_DATA_IND .*", 15)
        f = fields(m.string)
        self.assertEqual((int(f["linkId"], 16), int(f["serverChannel"], 16)), (self.link, self.channel))
        self.assertRegex(f["data"], r"^([0-9a-f]{2})+$", m.string)
        data = bytes.fromhex(f["data"])
        self.assertEqual(int(f["length"], 16), len(data))
        return data

    def phone_state(self):
        self.a.send("RFC_STATE %d" % self.dlci)
        m = self.a.wait(r"^RFC_STATE %d tx_credits=(\d+) queued=(\d+)" % self.dlci, 10)
        return int(m.group(1)), int(m.group(2))

    def frames(self):
        """The trace's UIH frames on the phone's DLC."""
        return [f for f in rfcomm_frames(self.rig.trace_path()) if f.ok and f.dlci == self.dlci and f.kind == UIH]

    def frames_from_phone(self, n, timeout=10.0):
        """The number of data frames the phone sent on its DLC, once the trace holds n of them
        (or the timeout passed)."""
        end = time.monotonic() + timeout
        while True:
            got = len([f for f in self.frames() if f.who == RECEIVED and f.info])
            if got >= n or time.monotonic() > end:
                return got
            time.sleep(0.05)

    # ---- scenarios --------------------------------------------------------------
    def test_1_forty_frames_with_credits(self):
        for i in range(FRAMES_IN):
            self.a.send("RFC_SEND %d %s" % (self.dlci, payload(i).hex()))
            self.a.wait(r"^RFC_SENT %d %d" % (self.dlci, FRAME), 10)
        got = [self.data_ind()]
        # With no answer from the owner the phone runs out of credits after 7 + 18 frames and
        # keeps the rest queued. (Bumble sends its writes as one stream: a frame that also
        # carries its own credits is cut a byte short, and the frames after it follow the cut.)
        sent = INITIAL_CREDITS + CREDITS_AFTER
        self.assertEqual(self.frames_from_phone(sent), sent)
        in_air = sum(len(f.info) for f in self.frames() if f.who == RECEIVED and f.info)
        self.assertEqual(self.phone_state(), (0, FRAMES_IN * FRAME - in_air))

        while sum(map(len, got)) < FRAMES_IN * FRAME:
            self.data_res()
            got.append(self.data_ind())
        self.data_res()
        self.assertEqual(b"".join(got), b"".join(payload(i) for i in range(FRAMES_IN)))

        # Credits back to the phone: 18 once connected, then one frame per 12 answers, no data in it.
        frames = self.frames()
        given = [(f.credits, bool(f.info)) for f in frames if f.who == SENT and f.credits]
        want = [CREDITS_AFTER] + [CREDIT_BATCH] * (len(got) // CREDIT_BATCH)
        self.assertEqual(given, [(c, False) for c in want])
        used, credits, beyond = credit_walk(rfcomm_frames(self.rig.trace_path()), self.dlci, RECEIVED)
        self.assertEqual((used, beyond), (len(got), None), "credits given: %d" % credits)
        # tshark reads the same credit fields in the head unit's frames.
        rows = self.rig.tshark_fields(["btrfcomm.credits"], "btrfcomm.credits && hci_h4.direction == 0x00 && "
                                      "btrfcomm.dlci == %d" % self.dlci)
        self.assertEqual([int(r[0]) for r in rows], want, rows)

    def test_2_writes_reach_the_phone_in_order(self):
        writes = [bytes([0xD0 + i]) * (10 + i) for i in range(5)]
        for w in writes:
            self.rig.request("cmBuildDataReq queue=sppApp %s data=%s" % (self.link_args(), w.hex()))
        for _ in writes:
            m = self.rig.wait_record(r"^sppApp CM_DATA_CFM .*", 15)
            f = fields(m.string)
            self.assertEqual((int(f["linkId"], 16), int(f["serverChannel"], 16)), (self.link, self.channel))
        got = [bytes.fromhex(self.a.wait(r"^RFC_DATA %d ([0-9a-f]+)" % self.dlci, 15).group(1)) for _ in writes]
        self.assertEqual(got, writes)
        self.assertEqual(len(self.record_after(r"^sppApp CM_DATA_CFM ")), len(writes))

    def test_3_modem_status_reaches_the_owner(self):
        address = self.dlci << 2 | 0x03
        for wire, brk, want_break in [(0x8D, None, 0), (0x8C, 0x07, 3)]:
            with self.subTest(wire=wire, brk=brk):
                value = bytes([address, wire]) + (bytes([brk]) if brk is not None else b"")
                self.a.send("RFC_MCC_SEND 0x%02X cmd %s" % (MCC_MSC, value.hex()))
                m = self.rig.wait_record(r"^sppApp CM_CONTROL_IND .*", 15)
                f = fields(m.string)
                self.assertEqual((int(f["linkId"], 16), int(f["serverChannel"], 16)), (self.link, self.channel))
                self.assertEqual(int(f["modemStatus"], 16), signals_of(wire))
                self.assertEqual(int(f["breakValue"], 16), want_break)

    def test_4_port_negotiation_answered_by_the_owner(self):
        address = self.dlci << 2 | 0x03
        # 9600 bit/s, 8 data bits, 1 stop bit, no parity, RTR flow both ways, XON/XOFF, every parameter.
        rpn = bytes([address, 0x03, 0x03, 0x0C, 0x11, 0x13, 0x7F, 0x3F])
        n = len(self.a.lines)
        self.a.send("RFC_MCC_SEND 0x%02X cmd %s" % (MCC_RPN, rpn.hex()))
        m = self.rig.wait_record(r"^sppApp CM_PORTNEG_IND .*", 15)
        f = fields(m.string)
        self.assertEqual((int(f["serverChannel"], 16), int(f["linkId"], 16)), (self.channel, self.link))
        port = bytes.fromhex(f["portParams"])
        self.assertEqual(port[1:], bytes([3, 0, 0, 0, 0x0C, 0x11, 0x13]), f)
        self.assertEqual(int(f["mask"], 16), 0x3F7F)

        # The owner answers other settings: the phone gets them in the response.
        answer = bytes([port[0], 3, 0, 0, 0, 0x00, 0x11, 0x13]) + bytes([0x7F, 0x3F])
        self.rig.request("cmBuildPortnegRes queue=sppApp serverChannel=%d linkId=%d port=%s"
                         % (self.channel, self.link, answer.hex()))
        m = self.a.wait(r"^RFC_MCC 0x%02X rsp ([0-9a-f]+)" % MCC_RPN, 15, since=n)
        got = bytes.fromhex(m.group(1))
        self.assertEqual(got[0], address)
        self.assertEqual(got[3], 0x00, "flow control as the owner answered: %s" % got.hex())


if __name__ == "__main__":
    unittest.main()
