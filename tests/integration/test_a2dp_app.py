"""The A2DP sink application in its row of the connection-manager test build
(CMTEST_A2DP_APP=1, with the hands-free application in its own, CMTEST_HF_APP=1) against
a Bumble phone: its gateway, then its A2DP source connecting and streaming an sbcenc file.
The application answers the phone's signalling itself; the command terminal shows its
lines."""

import os
import shutil
import tempfile

from phones import PhoneSpec
from rig import SERVICE_FORK_LINE, SharedRigTest
from test_cm_a2dp import SBC_BYTES, TONE_SECONDS, make_media
from test_hf import answer_security
from test_hfp_app import GATEWAY_CHANNEL, STANDIN, TIMEOUT_S, Terminal, lines_of

# The sink endpoint as the application gives it: SEID 2, and its capabilities (media
# transport; SBC with every frequency, mode, block length, subband count and allocation,
# bit pools 2-32).
SINK_SEID = 2
SINK_CAPS = "0100" + "07060000ffff0220"
ENV = ("CMTEST_HF_APP", "CMTEST_A2DP_APP")
# The target's track: title and artist, no album, no numbers.
SONG = "Title\xffBand\xff0\xff0\xff0"


class A2dpAppTest(SharedRigTest):
    """One phone; hands-free connected by command first; the scenarios run in order."""

    binary_env = "DOVRAD_CMTEST"
    rig_args = {"variant": "b", "debug": True, "phones": [PhoneSpec(name="PhoneM", io="no_io")]}

    @classmethod
    def prepare(cls, rig):
        cls.saved = {k: os.environ.get(k) for k in ENV}
        for k in ENV:
            os.environ[k] = "1"
        cls.media_dir = tempfile.mkdtemp(prefix="a2dpapp")
        cls.sbc = make_media(cls.media_dir)
        rig.start_service()
        rig.wait_log(SERVICE_FORK_LINE, 10)
        rig.request("CM_SUBSCRIBE_EVENTS_REQ queue=%s mask=0x3F flags=0xFFFFFFFF" % STANDIN, timeout=TIMEOUT_S)
        rig.wait_record(r"^%s CM_EV_READY_IND" % STANDIN, TIMEOUT_S, since=0)
        # The security controller's questions go to the stand-in, answered below.
        rig.request("scBuildActivateReq queue=%s" % STANDIN)
        super().prepare(rig)
        cls.answerer = answer_security(rig)
        cls.a = cls.phones[0]
        cls.a.send("HFP_AG_RECORD %d" % GATEWAY_CHANNEL)
        cls.a.wait(r"^HFP_AG_RECORD ")
        cls.a.send("HFP_AG_LISTEN %d" % GATEWAY_CHANNEL)
        cls.a.wait(r"^HFP_AG_LISTENING %d" % GATEWAY_CHANNEL)
        cls.a.send("A2DP_FILE %s %s %s %d" % ((cls.sbc,) + SBC_BYTES))
        cls.a.wait(r"^A2DP_FILE ")
        rig.wait_log("at_send_init", 10)
        cls.cmd = Terminal(os.path.join(rig.root, "dev", "hux"))
        cls.hexaddr = cls.a.addr.replace(":", "").upper()[:12]

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "cmd", None):
            cls.cmd.close()
        if getattr(cls, "answerer", None):
            cls.answerer.stop.set()
            cls.answerer.join(2)
        for k, v in getattr(cls, "saved", {}).items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
        shutil.rmtree(getattr(cls, "media_dir", ""), ignore_errors=True)
        super().tearDownClass()

    def phone(self, line, answer, timeout=TIMEOUT_S):
        self.a.send(line)
        return self.a.wait(answer, timeout)

    def lines_up_to(self, mark, last):
        return lines_of(self.cmd.wait(last, mark))

    def test_1_hands_free_connected_by_command(self):
        m = self.cmd.mark()
        self.cmd.write("AT#SC" + self.hexaddr)
        got = self.lines_up_to(m, "MG3")
        self.assertIn("IB", got)

    def test_2_phone_connects_a2dp(self):
        m = self.cmd.mark()
        self.phone("A2DP_CONNECT", r"^A2DP_CONNECTED")
        got = self.lines_up_to(m, "MU2")
        self.assertEqual(got[-2:], ["MA", "MU2"], got)

    def test_3_phone_sets_up_and_starts(self):
        self.a.send("A2DP_DISCOVER")
        self.a.wait(r"^A2DP_ENDPOINT %d 1 %s$" % (SINK_SEID, SINK_CAPS), TIMEOUT_S)
        self.a.wait(r"^A2DP_DISCOVERED", TIMEOUT_S)
        self.phone("A2DP_CONFIGURE", r"^A2DP_CONFIGURED %d" % SINK_SEID)
        self.phone("A2DP_OPEN", r"^A2DP_OPENED")
        m = self.cmd.mark()
        self.phone("A2DP_START", r"^A2DP_STARTED")
        got = self.lines_up_to(m, "MU3")
        self.assertEqual(got, ["MB", "MB", "MU3"], got)
        self.a.wait(r"^A2DP_SENT", TONE_SECONDS + TIMEOUT_S)

    def test_4_phone_suspends_and_starts_again(self):
        m = self.cmd.mark()
        self.phone("A2DP_SUSPEND", r"^A2DP_SUSPENDED")
        self.assertEqual(self.lines_up_to(m, "MU2"), ["MA", "MA", "MU2"])
        m = self.cmd.mark()
        self.phone("A2DP_START", r"^A2DP_STARTED")
        self.assertEqual(self.lines_up_to(m, "MU3"), ["MB", "MB", "MU3"])

    def test_5_phone_releases(self):
        m = self.cmd.mark()
        self.phone("A2DP_RELEASE", r"^A2DP_RELEASED")
        got = self.lines_up_to(m, "MU1")
        self.assertEqual(got[-2:], ["MY", "MU1"], got)

    def test_6_avrcp_follows_a2dp_and_reports_the_phones_player(self):
        self.phone("AVRCP_TARGET", r"^AVRCP_TARGET ")
        m = self.cmd.mark()
        self.phone("A2DP_CONNECT", r"^A2DP_CONNECTED")
        self.assertEqual(self.lines_up_to(m, "MU2")[-2:], ["MA", "MU2"])
        # AVRCP a while after A2DP; both notifications registered; the playing
        # report gives the play lines, the track report the track information.
        self.a.wait(r"^AVRCP_STARTED", TIMEOUT_S)
        self.a.wait(r"^AVRCP_PDU 0x31 02", TIMEOUT_S)
        self.a.wait(r"^AVRCP_PDU 0x31 01", TIMEOUT_S)
        got = self.lines_up_to(m, "MU3")
        if "MI" + SONG not in got:
            got = self.lines_up_to(m, "MI" + SONG)
        at = got.index("MU2")
        self.assertEqual(got[at + 1], "ML2", got)
        rest = got[at + 2:]
        self.assertEqual(rest.count("MI" + SONG), 1, got)
        rest.remove("MI" + SONG)
        self.assertEqual(rest, ["MB", "MB", "MU3"], got)

    def test_7_commands_press_and_release_at_the_phone(self):
        for line, op in (("AT#MA", "0x46"), ("AT#MD", "0x4B"), ("AT#ME", "0x4C")):
            m = self.cmd.mark()
            self.cmd.write(line)
            self.lines_up_to(m, "OK")
            self.a.wait(r"^AVRCP_KEY %s 1$" % op, TIMEOUT_S)
            self.a.wait(r"^AVRCP_KEY %s 0$" % op, TIMEOUT_S)
