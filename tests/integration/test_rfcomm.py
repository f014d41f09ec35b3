"""RFCOMM in the test build of dovrad (its connection manager the recording
stand-in, which answers and gives credits as the connection manager does)
against Bumble phones on the emulated controller, both directions; every
frame of the traces has its FCS recomputed by an independent bitwise CRC-8,
and tshark's reading of the frames is checked."""

import struct
import unittest

from phones import PhoneSpec
from rfcomm_trace import (DISC, DM, MCC_MSC, MCC_PN, MCC_RPN, RECEIVED, SENT, SIG_CONN_REQ, SIG_DISCONN_REQ, UA, UIH,
                          bad_frames, btsnoop_records, credit_walk, fcs_bitwise, l2cap_packets, rfcomm_frames,
                          signals)
from rig import SERVICE_FORK_LINE, SharedRigTest

BRINGUP_TIMEOUT_S = 20
MIB = 1 << 20
PHONE_CHANNEL = 5           # Bumble's server channel
MISSING_CHANNEL = 9         # a channel Bumble does not serve
SIG_CONFIG_REQ, SIG_CONFIG_RSP = 0x04, 0x05
# Modem signals in primitives: bit 0 RTC, bit 1 RTR, bit 3 DV (what Bumble sends); on air with EA.
SIGNALS = 0x0B
SIGNALS_ON_AIR = 0x8D


class FcsTest(unittest.TestCase):
    """The independent checker itself, on the TS 07.10 vectors."""

    def test_vectors(self):
        for data, fcs in [("033F01", 0x1C), ("037301", 0xD7), ("0B3F01", 0x59), ("01EF", 0xAA), ("03EF", 0x70)]:
            with self.subTest(data=data):
                self.assertEqual(fcs_bitwise(bytes.fromhex(data)), fcs)


class RfcRigTest(SharedRigTest):
    """The test build brought up with page scan on, RFCOMM started by the stand-in through its
    router, one Bumble phone; the head unit's trace is written (debug mode)."""

    binary_env = "DOVRAD_DMTEST"
    rig_args = {"variant": "b", "debug": True, "phones": [PhoneSpec(name="PhoneR", io="no_io")]}

    @classmethod
    def prepare(cls, rig):
        rig.start_service()
        rig.wait_log(SERVICE_FORK_LINE, 10)
        rig.wait_record(r"^cm DmSetEventMaskCfm status=0x00", BRINGUP_TIMEOUT_S)
        rig.wait_record(r"^cm RfcInitCfm queue=\S+ value=0x0003 ", 10, since=0)
        # Every access answer of the security manager is copied to the stand-in.
        rig.request("dmSendSmSspConfigReq level=0 flags=1")
        rig.wait_record(r"^cm DmSmSspConfigCfm status=0x00 ")
        rig.request("dmSendWriteScanEnableReq scan=3")
        rig.wait_record(r"^cm DmWriteScanEnableCfm status=0x00")
        cls.hu = rig.ctl("LINKS")[0].split("=", 1)[1]
        super().prepare(rig)
        cls.a = cls.phones[0]

    # ---- helpers --------------------------------------------------------------
    def fields(self, line):
        return dict(w.split("=", 1) for w in line.split()[2:] if "=" in w)

    def record(self, pattern, timeout=15.0):
        """The fields of the next recorded line matching."""
        m = self.rig.wait_record(pattern, timeout)
        return self.fields(m.string)

    def register(self):
        self.rig.request("rfcRouteRegisterReq")
        f = self.record(r"^cm RfcRegisterCfm ")
        self.assertEqual(f["accepted"], "0x01", f)
        return int(f["channel"], 16)

    def frames(self):
        return rfcomm_frames(self.rig.trace_path())

    def assert_frames_sound(self, frames):
        self.assertTrue(frames, "no RFCOMM frame in the trace")
        self.assertEqual(bad_frames(frames), [], "frames whose FCS or fields do not add up")

    def mccs(self, frames, who, kind):
        return [(f, m) for f in frames for m in [f.mcc()] if m and f.who == who and m[0] == kind]

    def signals(self):
        return signals(l2cap_packets(btsnoop_records(self.rig.trace_path())))

    def l2cap_closed_after(self, frame):
        """Seconds from the frame to the head unit's L2CAP disconnection request that follows it."""
        disc = [s for s in self.signals() if s[2] == SENT and s[3] == SIG_DISCONN_REQ and s[0] > frame.number]
        self.assertTrue(disc, "the head unit never closed the L2CAP channel")
        return disc[0][1] - frame.ts

    def tshark_rfcomm(self, fields, flt="btrfcomm"):
        return self.rig.tshark_fields(fields, flt)

    def bulk_both_ways(self, mux, channel, dlci, nbytes):
        """nbytes of the counting pattern each way on one DLC, whole and in order at the far end."""
        self.rig.request("standinRfcQuiet on=1")
        self.a.send("RFC_PRINT off")
        self.a.wait(r"^RFC_PRINT off")
        self.a.send("RFC_EXPECT %d %d" % (dlci, nbytes))
        self.a.wait(r"^RFC_EXPECTING %d " % dlci)
        self.rig.request("standinRfcSend mux=%d channel=%d bytes=%d size=1012" % (mux, channel, nbytes))
        self.rig.wait_record(r"^# tx mux=%d channel=%d bytes=%d done" % (mux, channel, nbytes), 180)
        m = self.a.wait(r"^RFC_RX_DONE %d (\d+) (\S+)" % dlci, 60)
        self.assertEqual(m.groups(), (str(nbytes), "good"))
        self.rig.request("standinRfcExpect mux=%d channel=%d bytes=%d" % (mux, channel, nbytes))
        self.a.send("RFC_SEND_PATTERN %d %d" % (dlci, nbytes))
        self.a.wait(r"^RFC_SENT %d " % dlci, 180)
        m = self.rig.wait_record(r"^# rx mux=%d channel=%d bytes=(\d+) (.*)$" % (mux, channel), 180)
        self.assertEqual(m.groups(), (str(nbytes), "good"))
        self.rig.request("standinRfcQuiet on=0")
        self.a.send("RFC_PRINT on")
        self.a.wait(r"^RFC_PRINT on")


class HeadUnitToPhoneTest(RfcRigTest):
    """The head unit starts the multiplexer to Bumble's RFCOMM server and opens a DLC on it."""

    @classmethod
    def prepare(cls, rig):
        super().prepare(rig)
        # Bumble answers a PN with its own frame size whatever was asked: at most ours here.
        cls.a.send("RFC_LISTEN %d 1012 7" % PHONE_CHANNEL)
        cls.a.wait(r"^RFC_LISTENING %d" % PHONE_CHANNEL)

    def start_mux(self):
        self.rig.request("rfcRouteStartReq addr=%s frame=1013" % self.a.addr)
        f = self.record(r"^cm RfcStartCfm .* result=0x00 ", 30)
        self.assertEqual(f["addr"], self.a.addr)
        return int(f["mux"], 16)

    def test_a_whole_link_life(self):
        local = self.register()
        mux = self.start_mux()
        self.a.wait(r"^RFC_MUX_STARTED")

        self.rig.request("rfcRouteParnegReq mux=%d local=%d remote=%d frame=1012 flow=1 credits=7"
                         % (mux, local, PHONE_CHANNEL))
        f = self.record(r"^cm RfcParnegCfm ")
        self.assertEqual((f["channel"], f["creditFlow"], f["credits"]), ("0x%02X" % local, "0x01", "0x0007"), f)
        self.assertLessEqual(int(f["maxFrame"], 16), 1012)

        self.rig.request("rfcRouteEstablishReq mux=%d local=%d remote=%d" % (mux, local, PHONE_CHANNEL))
        f = self.record(r"^cm DmSmAccessInd ")
        self.assertEqual((f["addr"], f["status"], f["protocolId"], f["channel"], f["incoming"]),
                         (self.a.addr, "0x00", "0x00000001", "0x%08X" % PHONE_CHANNEL, "0x00"), f)
        f = self.record(r"^cm RfcEstablishCfm ")
        self.assertEqual((f["channel"], f["result"]), ("0x%02X" % local, "0x0000"), f)
        dlci = PHONE_CHANNEL << 1
        m = self.a.wait(r"^RFC_DLC_OPEN %d tx_credits=(\d+)" % dlci)
        self.assertEqual(m.group(1), "7")

        # Modem status both ways: Bumble's own command comes up; ours is answered.
        f = self.record(r"^cm RfcControlInd ")
        self.assertEqual((f["channel"], f["signals"]), ("0x%02X" % local, "0x%02X" % SIGNALS), f)
        self.rig.request("rfcRouteControlReq mux=%d channel=%d signals=%d" % (mux, local, SIGNALS))
        self.a.wait(r"^RFC_MCC 0x38 cmd %02x%02x$" % (dlci << 2 | 3, SIGNALS_ON_AIR))

        # Port settings asked with a query (the DLCI alone).
        self.rig.request("rfcRoutePortnegReq mux=%d local=%d remote=%d query=1" % (mux, local, PHONE_CHANNEL))
        self.a.wait(r"^RFC_MCC 0x24 cmd %02x$" % (dlci << 2 | 3))
        f = self.record(r"^cm RfcPortnegCfm ")
        self.assertEqual((f["channel"], f["baud"], f["xon"], f["xoff"], f["mask"]),
                         ("0x%02X" % local, "0x03", "0x11", "0x13", "0x3F7F"), f)

        self.bulk_both_ways(mux, local, dlci, MIB)

        self.rig.request("rfcRouteReleaseReq mux=%d channel=%d" % (mux, local))
        f = self.record(r"^cm RfcReleaseInd ")
        self.assertEqual((f["channel"], f["reason"]), ("0x%02X" % local, "0x0000"), f)

        self.rig.request("rfcRouteCloseReq mux=%d" % mux)
        self.a.wait(r"^DISCONNECTED %s " % self.hu, 30)

        frames = self.frames()
        self.assert_frames_sound(frames)
        kinds = [(f.who, f.name, f.dlci) for f in frames if f.kind != UIH]
        want = [(SENT, "SABM", 0), (RECEIVED, "UA", 0), (SENT, "SABM", dlci), (RECEIVED, "UA", dlci),
                (SENT, "DISC", dlci), (RECEIVED, "UA", dlci), (SENT, "DISC", 0), (RECEIVED, "UA", 0)]
        self.assertEqual(kinds, want)
        self.assertEqual(frames[0].raw.hex(), "033f011c")

        # PN: the plain DLCI, CL 0xF asked, Bumble's 0xE answer.
        (pn_cmd, m_cmd), = self.mccs(frames, SENT, MCC_PN)
        (pn_rsp, m_rsp), = self.mccs(frames, RECEIVED, MCC_PN)
        self.assertEqual((m_cmd[1], m_cmd[2][0], m_cmd[2][1] >> 4, m_cmd[2][7]), (True, dlci, 0xF, 7))
        self.assertEqual((m_rsp[1], m_rsp[2][0], m_rsp[2][1] >> 4), (False, dlci, 0xE))
        # MSC: Bumble's command echoed in our response.
        bumble_msc = [m[2] for _f, m in self.mccs(frames, RECEIVED, MCC_MSC) if m[1]]
        our_msc_rsp = [m[2] for _f, m in self.mccs(frames, SENT, MCC_MSC) if not m[1]]
        self.assertEqual(our_msc_rsp, bumble_msc[:1])
        # RPN query: the DLCI byte alone.
        self.assertEqual([m[2] for _f, m in self.mccs(frames, SENT, MCC_RPN)], [bytes([dlci << 2 | 3])])

        # Our credits: 7 in the PN, 18 once open, then 12 at a time as frames were taken.
        given = [f.credits for f in frames if f.who == SENT and f.dlci == dlci and f.credits]
        self.assertEqual((given[0], set(given[1:])), (18, {12}), given[:20])
        # Credits: neither side sent beyond what the other gave.
        for who in (SENT, RECEIVED):
            used, given, beyond = credit_walk(frames, dlci, who)
            self.assertIsNone(beyond, "%s sent beyond its credits (%d given)" % (who, given))
            self.assertGreaterEqual(used, MIB // 2000)

        # L2CAP: PSM 3 asked with MTU frame + 5; DISC/UA on DLCI 0 before the channel's disconnection.
        pk = l2cap_packets(btsnoop_records(self.rig.trace_path()))
        sig = signals(pk)
        conn = [s for s in sig if s[2] == SENT and s[3] == SIG_CONN_REQ]
        self.assertEqual(struct.unpack("<H", conn[0][5][:2])[0], 3)
        cfg = [s for s in sig if s[2] == SENT and s[3] == SIG_CONFIG_REQ]
        self.assertIn(bytes([1, 2]) + struct.pack("<H", 1018), cfg[0][5])
        disc = [s for s in sig if s[2] == SENT and s[3] == SIG_DISCONN_REQ]
        self.assertTrue(disc and disc[0][0] > frames[-1].number, (disc, frames[-1]))

        # tshark names Bumble's channel in our PN and reads CL 0xF / 0xE.
        rows = self.tshark_rfcomm(["btrfcomm.mcc.channel", "btrfcomm.pn.cl"], "btrfcomm.mcc.cmd == 0x20")
        self.assertEqual([(int(r[0]), int(r[1], 0)) for r in rows], [(PHONE_CHANNEL, 0xF), (PHONE_CHANNEL, 0xE)],
                         rows)
        rows = self.tshark_rfcomm(["frame.number", "_ws.malformed"])
        self.assertEqual([r for r in rows if r[1]], [])

    def test_b_channel_the_phone_lacks(self):
        """Bumble's DM for a channel it lacks: to the SABM of an establish, and to a PN first."""
        mux = self.start_mux()
        for step, answer in [("rfcRouteEstablishReq", r"^cm RfcEstablishCfm .* result=0x0011 "),
                             ("rfcRouteParnegReq", r"^cm RfcReleaseInd .* reason=0x0011 ")]:
            with self.subTest(step=step):
                local = self.register()
                self.rig.request("%s mux=%d local=%d remote=%d" % (step, mux, local, MISSING_CHANNEL))
                f = self.record(answer)
                self.assertEqual(f["channel"], "0x%02X" % local, f)
        self.rig.request("rfcRouteCloseReq mux=%d" % mux)
        self.a.wait(r"^DISCONNECTED %s " % self.hu, 30)
        frames = self.frames()
        self.assert_frames_sound(frames)
        self.assertEqual([f.dlci for f in frames if f.who == RECEIVED and f.kind == DM], [MISSING_CHANNEL << 1] * 2)


    def test_c_close_the_phone_never_answers(self):
        """Our DISC on DLCI 0 left unanswered: the multiplexer, its L2CAP channel and the ACL still go."""
        n = len(self.a.lines)
        mux = self.start_mux()
        self.a.wait(r"^RFC_MUX_STARTED", since=n)
        self.a.send("RFC_DROP_DISC on")
        self.a.wait(r"^RFC_DROP_DISC on")
        self.rig.request("rfcRouteCloseReq mux=%d" % mux)
        self.a.wait(r"^RFC_DISC_DROPPED")
        self.a.wait(r"^DISCONNECTED %s " % self.hu, 30)
        frames = self.frames()
        self.assert_frames_sound(frames)
        last = frames[-1]
        self.assertEqual((last.who, last.kind, last.dlci), (SENT, DISC, 0), frames[-3:])
        dt = self.l2cap_closed_after(last)
        self.assertTrue(4.9 <= dt < 8.0, dt)


    def test_d_multiplexer_commands(self):
        """Each multiplexer command between the phone and an open DLC, answered both ways, and tshark's
        reading of them."""
        n = len(self.a.lines)
        local = self.register()
        mux = self.start_mux()
        self.a.wait(r"^RFC_MUX_STARTED", since=n)
        self.rig.request("rfcRouteParnegReq mux=%d local=%d remote=%d" % (mux, local, PHONE_CHANNEL))
        self.record(r"^cm RfcParnegCfm ")
        self.rig.request("rfcRouteEstablishReq mux=%d local=%d remote=%d" % (mux, local, PHONE_CHANNEL))
        self.record(r"^cm RfcEstablishCfm .* result=0x0000 ")
        dlci = PHONE_CHANNEL << 1
        d = "%02x" % (dlci << 2 | 3)
        # (what the phone sends, the answer it must get, a line the stand-in must record or None)
        table = [
            ("0x14 cmd %s03" % d, r"^RFC_MCC 0x14 rsp %s03$" % d, r"^cm RfcLineStatusInd .* channel=0x%02X " % local),
            ("0x08 cmd 0102030405", r"^RFC_MCC 0x08 rsp 0102030405$", None),
            ("0x28 cmd -", r"^RFC_MCC 0x04 rsp a3$", None),
            ("0x18 cmd -", r"^RFC_MCC 0x04 rsp 63$", None),
            ("0x10 cmd -", r"^RFC_MCC 0x04 rsp 43$", None),
            ("0x24 cmd %s" % d, r"^RFC_MCC 0x24 rsp %s(\S+)$" % d,
             r"^cm RfcPortnegInd .* query=0x0001 .* dataBits=0x03 stopBits=0x00 parity=0x00 .*"
             r"xon=0x11 xoff=0x13 mask=0x3F7F "),
        ]
        for send, answer, recorded in table:
            with self.subTest(send=send):
                self.a.send("RFC_MCC_SEND %s" % send)
                m = self.a.wait(answer)
                if recorded:
                    self.record(recorded)
                if m.groups():
                    self.assertEqual(bytes.fromhex(m.group(1))[1:], bytes([0x03, 0x00, 0x11, 0x13, 0x7F, 0x3F]))
        # The head unit's own: line status and a Test, answered by the phone.
        self.rig.request("rfcSendLineStatusReq mux=%d channel=%d error=1 status=2" % (mux, local))
        self.a.wait(r"^RFC_MCC 0x14 cmd %s" % d)
        self.rig.request("rfcSendTestReq mux=%d data=a1b2c3" % mux)
        self.a.wait(r"^RFC_MCC 0x08 cmd a1b2c3$")
        f = self.record(r"^cm RfcTestCfm ")
        self.assertTrue(self.rig.record_lines()[self.rig.record_pos - 1].endswith("data=a1b2c3"), f)
        self.rig.request("rfcRouteCloseReq mux=%d" % mux)
        self.a.wait(r"^DISCONNECTED %s " % self.hu, 30)

        self.assert_frames_sound(self.frames())
        rows = self.tshark_rfcomm(["btrfcomm.mcc.cmd", "btrfcomm.mcc.cr", "_ws.malformed"], "btrfcomm.mcc.cmd")
        self.assertEqual([r for r in rows if r[2]], [])
        seen = {int(c, 0) for r in rows for c in r[0].split(",")}
        self.assertLessEqual({0x20, 0x38, 0x24, 0x14, 0x08, 0x28, 0x18, 0x04}, seen, rows)


class PhoneToHeadUnitTest(RfcRigTest):
    """Bumble starts the multiplexer to the head unit and opens DLCs on the stand-in's server channels."""

    def connect_dlc(self, channel, first):
        self.a.send("RFC_CONNECT %d" % channel)
        if first:
            f = self.record(r"^cm RfcStartInd ", 30)
            self.assertEqual((f["addr"], f["baud"], f["maxFrame"]), (self.a.addr, "0xFF", "0x0000"), f)
            f = self.record(r"^cm RfcStartInd ")
            self.assertNotEqual(f["maxFrame"], "0x0000", f)
            f = self.record(r"^cm RfcStartCompleteInd ")
            self.assertEqual(f["result"], "0x00", f)
        f = self.record(r"^cm RfcParnegInd ")
        self.assertEqual((f["channel"], f["creditFlow"], f["credits"]), ("0x%02X" % channel, "0x01", "0x0007"), f)
        mux = int(f["mux"], 16)
        f = self.record(r"^cm DmSmAccessInd ")
        self.assertEqual((f["addr"], f["status"], f["protocolId"], f["channel"], f["incoming"]),
                         (self.a.addr, "0x00", "0x00000001", "0x%08X" % channel, "0x01"), f)
        f = self.record(r"^cm RfcEstablishInd ")
        self.assertEqual(f["channel"], "0x%02X" % channel, f)
        # The phone is the initiator: the head unit's channels are on even DLCIs. It holds the 7
        # credits of our PN answer and the 18 given once the DLC is open.
        dlci = channel << 1
        self.a.wait(r"^RFC_DLC_OPEN %d " % dlci, 20)
        pn = [m[2] for _f, m in self.mccs(self.frames(), SENT, MCC_PN) if not m[1] and m[2][0] == dlci]
        self.assertEqual([(v[1] >> 4, v[7]) for v in pn], [(0xE, 7)])
        given = [f.credits for f in self.frames() if f.who == SENT and f.dlci == dlci and f.credits]
        self.assertEqual(given[:1], [18])
        return mux, dlci

    def test_a_incoming_dlcs(self):
        first, second = self.register(), self.register()
        self.a.send("CONNECT %s" % self.hu)
        self.a.wait(r"^CONNECTED")
        mux, dlci1 = self.connect_dlc(first, True)

        # Data both ways.
        self.a.send("RFC_SEND %d 48656c6c6f" % dlci1)
        f = self.record(r"^cm RfcDataReadInd .* length=0x0005 .*data=48656c6c6f")
        self.assertEqual(f["channel"], "0x%02X" % first)
        self.rig.request("rfcRouteDataWriteReq mux=%d channel=%d data=776f726c64" % (mux, first))
        self.a.wait(r"^RFC_DATA %d 776f726c64$" % dlci1)
        self.record(r"^cm RfcDataWriteCfm .* channel=0x%02X " % first)

        # A second DLC on the same multiplexer, data interleaved with the first's.
        mux2, dlci2 = self.connect_dlc(second, False)
        self.assertEqual(mux2, mux)
        self.rig.request("standinRfcQuiet on=1")
        self.a.send("RFC_PRINT off")
        self.a.wait(r"^RFC_PRINT off")
        n = 64 * 1024
        for ch, d in ((first, dlci1), (second, dlci2)):
            self.a.send("RFC_EXPECT %d %d" % (d, n))
            self.a.wait(r"^RFC_EXPECTING %d " % d)
            self.rig.request("standinRfcExpect mux=%d channel=%d bytes=%d" % (mux, ch, n))
        for ch, d in ((first, dlci1), (second, dlci2)):
            self.rig.request("standinRfcSend mux=%d channel=%d bytes=%d size=700" % (mux, ch, n))
            self.a.send("RFC_SEND_PATTERN %d %d" % (d, n))
        for ch, d in ((first, dlci1), (second, dlci2)):
            self.assertEqual(self.a.wait(r"^RFC_RX_DONE %d (\d+) (\S+)" % d, 60, since=0).groups(), (str(n), "good"))
            m = self.rig.wait_record(r"^# rx mux=%d channel=%d bytes=(\d+) (.*)$" % (mux, ch), 60, since=0)
            self.assertEqual(m.groups(), (str(n), "good"))
        self.rig.request("standinRfcQuiet on=0")
        self.a.send("RFC_PRINT on")

        frames = self.frames()
        ours = [f.dlci for f in frames if f.who == SENT and f.kind == UIH and f.dlci in (dlci1, dlci2) and f.info]
        switches = sum(1 for x, y in zip(ours, ours[1:]) if x != y)
        self.assertGreater(switches, 10, "the two DLCs' frames were not interleaved")
        # Our PN answers: CL 0xE.
        rsp = [m[2] for _f, m in self.mccs(frames, SENT, MCC_PN) if not m[1]]
        self.assertEqual([(v[0], v[1] >> 4) for v in rsp], [(dlci1, 0xE), (dlci2, 0xE)])
        for d in (dlci1, dlci2):
            for who in (SENT, RECEIVED):
                self.assertIsNone(credit_walk(frames, d, who)[2], (d, who))

        # Bumble's DISC of the second DLC, then of DLCI 0.
        self.a.send("RFC_DLC_DISCONNECT %d" % dlci2)
        f = self.record(r"^cm RfcReleaseInd ")
        self.assertEqual((f["channel"], f["reason"]), ("0x%02X" % second, "0x0008"), f)
        self.a.send("RFC_MUX_DISCONNECT")
        self.a.wait(r"^RFC_MUX_CLOSED", 20)
        f = self.record(r"^cm RfcCloseInd ")
        self.assertEqual(f["reason"], "0x08", f)
        self.a.wait(r"^DISCONNECTED %s " % self.hu, 30)

        frames = self.frames()
        self.assert_frames_sound(frames)
        ua0 = [f for f in frames if f.who == SENT and f.kind == UA and f.dlci == 0][-1]
        dt = self.l2cap_closed_after(ua0)
        self.assertTrue(4.9 <= dt < 8.0, dt)

    def test_b_link_loss_during_a_transfer(self):
        channel = self.register()
        self.a.send("CONNECT %s" % self.hu)
        self.a.wait(r"^CONNECTED", 20)
        mux, dlci = self.connect_dlc(channel, True)
        self.a.send("RFC_PRINT off")
        self.a.wait(r"^RFC_PRINT off")
        self.rig.request("standinRfcSend mux=%d channel=%d bytes=%d size=1012" % (mux, channel, MIB))
        self.a.send("RFC_SEND_PATTERN %d %d" % (dlci, MIB))
        self.rig.wait_record(r"^cm RfcDataReadInd ", 20)
        self.rig.wait_record(r"^cm RfcDataWriteCfm ", 20)
        self.rig.ctl("LINK_LOSS")
        f = self.record(r"^cm RfcReleaseInd ")
        self.assertEqual((f["channel"], f["reason"]), ("0x%02X" % channel, "0x0009"), f)
        f = self.record(r"^cm RfcCloseInd ")
        self.assertEqual((f["mux"], f["reason"]), ("0x%02X" % mux, "0x09"), f)
        self.a.send("RFC_PRINT on")
        self.assert_frames_sound(self.frames())


    def test_c_phone_mtu_below_48(self):
        """A phone asking an L2CAP MTU of 40 is answered 48, and frames stay within 48 - 5."""
        start = len(btsnoop_records(self.rig.trace_path()))
        channel = self.register()
        self.a.send("CONNECT %s" % self.hu)
        self.a.wait(r"^CONNECTED", 20)
        self.a.send("RFC_CONNECT %d 1012 7 40" % channel)
        self.record(r"^cm RfcStartInd ", 30)
        f = self.record(r"^cm RfcStartInd ")
        self.assertEqual(f["maxFrame"], "0x002B", f)
        f = self.record(r"^cm RfcStartCompleteInd ")
        self.assertEqual((f["result"], f["maxFrame"]), ("0x00", "0x002B"), f)
        f = self.record(r"^cm RfcParnegInd ")
        self.assertLessEqual(int(f["maxFrame"], 16), 43, f)
        mux = int(f["mux"], 16)
        dlci = channel << 1
        self.a.wait(r"^RFC_DLC_OPEN %d " % dlci, 20)
        n = 4000
        self.a.send("RFC_PRINT off")
        self.a.wait(r"^RFC_PRINT off")
        self.a.send("RFC_EXPECT %d %d" % (dlci, n))
        self.a.wait(r"^RFC_EXPECTING %d " % dlci)
        self.rig.request("standinRfcSend mux=%d channel=%d bytes=%d size=43" % (mux, channel, n))
        self.assertEqual(self.a.wait(r"^RFC_RX_DONE %d (\d+) (\S+)" % dlci, 30).groups(), (str(n), "good"))
        self.a.send("RFC_PRINT on")
        self.a.send("DISCONNECT")
        self.a.wait(r"^DISCONNECTED %s " % self.hu, 30)

        rsp = [s for s in self.signals() if s[2] == SENT and s[3] == SIG_CONFIG_RSP and s[0] > start]
        results = [(struct.unpack("<H", s[5][4:6])[0], s[5][6:]) for s in rsp]
        self.assertEqual(results[0], (1, bytes([1, 2]) + struct.pack("<H", 48)), results)
        self.assertEqual(results[-1][0], 0, results)
        frames = self.frames()
        self.assert_frames_sound(frames)
        ours = [len(f.info) for f in frames if f.who == SENT and f.dlci == dlci and f.info and f.number > start]
        self.assertTrue(ours and max(ours) <= 43, ours)


def serial_record(channel):
    """A serial-port record as the stand-in registers it: attribute pairs, no handle attribute."""
    return bytes.fromhex("090001" "3503191101" "090004" "350c" "3503190100" "3505190003" "08%02x" % channel)


def rfcomm_channel_of(attrs):
    """The RFCOMM channel of a protocol descriptor list's bytes (UUID 0x0003 followed by a uint8)."""
    i = attrs.find(bytes.fromhex("190003"))
    return attrs[i + 4] if i >= 0 and i + 4 < len(attrs) and attrs[i + 3] == 0x08 else None


class SdpChannelTest(RfcRigTest):
    """Server channels found through SDP both ways: the stand-in's record found by Bumble's SDP
    client, Bumble's record found by the head unit's SDP client, then a DLC on each."""

    def test_a_phone_finds_the_head_units_channel(self):
        channel = self.register()
        self.rig.request("sdsSendRegisterReq record=%s" % serial_record(channel).hex())
        self.record(r"^cm SdsRegisterCfm .* result=0x0000 ")
        self.a.send("CONNECT %s" % self.hu)
        self.a.wait(r"^CONNECTED", 20)
        self.a.send("RFC_FIND")
        found = self.a.wait(r"^RFC_CHANNELS (\S+)", 30).group(1)
        self.assertIn("%d:" % channel, found)
        self.assertIn("1101", found.split("%d:" % channel)[1].split(";")[0])
        self.a.send("RFC_CONNECT %d" % channel)
        self.record(r"^cm RfcEstablishInd .* channel=0x%02X" % channel, 30)
        self.a.wait(r"^RFC_DLC_OPEN %d " % (channel << 1), 20)
        self.a.send("DISCONNECT")
        self.a.wait(r"^DISCONNECTED %s " % self.hu, 30)
        self.assert_frames_sound(self.frames())

    def test_b_head_unit_finds_the_phones_channel(self):
        phone_channel = 7
        self.a.send("RFC_LISTEN %d 1012 7" % phone_channel)
        self.a.wait(r"^RFC_LISTENING %d" % phone_channel)
        self.a.send("RFC_PUBLISH %d" % phone_channel)
        self.a.wait(r"^RFC_PUBLISHED ")
        self.a.send("CONNECT %s" % self.hu)
        self.a.wait(r"^CONNECTED", 20)
        # Records with the serial-port UUID, their protocol descriptor lists.
        self.rig.request("SdcServiceSearchAttributeReq addr=%s pattern=3503191101 attrs=3503090004" % self.a.addr)
        m = self.rig.wait_record(r"^cm SdcServiceSearchAttributeCfm .* result=0x0000 .*attrData=(\S*) ", 30)
        channel = rfcomm_channel_of(bytes.fromhex(m.group(1)))
        self.assertEqual(channel, phone_channel, m.group(0))
        local = self.register()
        self.rig.request("rfcRouteStartReq addr=%s frame=1013" % self.a.addr)
        mux = int(self.record(r"^cm RfcStartCfm .* result=0x00 ", 30)["mux"], 16)
        self.rig.request("rfcRouteParnegReq mux=%d local=%d remote=%d" % (mux, local, channel))
        self.record(r"^cm RfcParnegCfm ")
        self.rig.request("rfcRouteEstablishReq mux=%d local=%d remote=%d" % (mux, local, channel))
        self.record(r"^cm RfcEstablishCfm .* result=0x0000 ")
        self.a.wait(r"^RFC_DLC_OPEN %d " % (channel << 1))
        self.rig.request("rfcRouteCloseReq mux=%d" % mux)
        self.a.wait(r"^DISCONNECTED %s " % self.hu, 30)
        self.assert_frames_sound(self.frames())


if __name__ == "__main__":
    unittest.main()
