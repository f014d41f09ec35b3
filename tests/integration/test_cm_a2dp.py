"""A2DP streams between a Bumble phone (phone_a2dp.py: AVDTP 1.2, one SBC source streaming an
sbcenc file) and the AV manager in the connection manager's test build (dovrad_cmtest). The
stand-in answers on the A2DP application's row as the application will: one SBC sink endpoint
with media transport and SBC capabilities, every command accepted. The media packets it is
handed are compared with those the phone sent, and the SBC frames in them with the file."""

import os
import re
import shutil
import subprocess
import tempfile
import time

from phones import PhoneSpec
from test_cm import OP_WRITE_SCAN_ENABLE, CmRigTest, fields
from test_dm import record_commands

OP_EXIT_SNIFF, OP_CREATE_CONNECTION = 0x0804, 0x0405
# The connection manager's reasons for a channel the remote released and for a lost link.
CM_REMOTE_RELEASE, CM_LINK_LOST = 15, 23
AV_SIGNALLING_FAILED = 0x97

# The sink endpoint's capabilities: media transport, and SBC
# with every frequency, mode, block length, subband count and allocation, bitpool 2-53.
SINK_ENTRY = "01000001"     # SEID 1, free, audio, sink
SINK_CAPS = "0100" + "07060000ffff0235"
# The file's own configuration: 44.1 kHz, joint stereo, 16 blocks, 8 subbands, loudness, bitpool 53.
SBC_BYTES = ("21", "15", 53)
TONE_SECONDS = 2
SBC_HEADER = 13    # RTP header and the SBC media payload header


def sbc_frames(data):
    """The SBC file cut into its frames (header 0x9C, joint stereo, 8 subbands)."""
    frames, i = [], 0
    while i + 4 <= len(data):
        assert data[i] == 0x9C, "no SBC sync byte at %d" % i
        blocks = 4 * (((data[i + 1] >> 4) & 3) + 1)
        mode, subbands = (data[i + 1] >> 2) & 3, 8 if data[i + 1] & 1 else 4
        channels = 1 if mode == 0 else 2
        bitpool = data[i + 2]
        bits = (1 if mode == 3 else 0) * subbands + blocks * bitpool * (channels if mode in (0, 1) else 1)
        n = 4 + (4 * subbands * channels) // 8 + (bits + 7) // 8
        frames.append(data[i:i + n])
        i += n
    return frames


def make_media(folder):
    """A stereo 440 Hz tone as a Sun .au (16-bit big-endian, sbcenc's only input) and its SBC file."""
    au, sbc = os.path.join(folder, "tone.au"), os.path.join(folder, "tone.sbc")
    subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", "-e", "signed-integer", au,
                    "synth", str(TONE_SECONDS), "sine", "440", "vol", "0.5"], check=True, timeout=60)
    with open(sbc, "wb") as f:
        subprocess.run(["sbcenc", "-s", "8", "-b", str(SBC_BYTES[2]), "-j", "-B", "16", au], stdout=f,
                       check=True, timeout=60)
    assert os.path.getsize(sbc) > 0
    return sbc


class A2dpRigTest(CmRigTest):
    rig_args = {"variant": "b", "debug": True, "phones": (PhoneSpec(name="Alpha"),)}

    @classmethod
    def prepare(cls, rig):
        super().prepare(rig)
        n = len(record_commands(rig))
        cls.media_dir = tempfile.mkdtemp(prefix="a2dp")
        cls.sbc = make_media(cls.media_dir)
        phone = cls.phones[0]
        phone.send("A2DP_FILE %s %s %s %d" % ((cls.sbc,) + SBC_BYTES))
        phone.wait(r"^A2DP_FILE ")
        rig.request("avBuildActivateReq queue=a2dpApp role=1")
        rig.wait_record(r"^a2dpApp AV_ACTIVATE_CFM result=0x00", 10, since=0)
        rig.request("avBuildSetMediaQueueReq queue=a2dpApp")
        rig.wait_record(r"^a2dpApp AV_SET_MEDIA_QUEUE_CFM", 10, since=0)
        # The manager's accept turns page scan on: the phone can connect.
        end = time.monotonic() + 10
        while (OP_WRITE_SCAN_ENABLE, b"\x03") not in record_commands(rig)[n:]:
            if time.monotonic() > end:
                raise AssertionError("page scan never enabled\n" + rig.diag())
            time.sleep(0.05)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.media_dir, ignore_errors=True)
        super().tearDownClass()

    def pair(self):
        phone = self.phones[0]
        start = len(self.rig.record_lines())
        phone.send("CONNECT " + self.hu)
        phone.wait(r"^CONNECTED", 30)
        phone.send("AUTH")
        self.rig.wait_record(r"^hfpApp SC_SSP_COMPARE_IND ", 30, since=start)
        self.rig.request("scBuildSspCompareRes queue=hfpApp accept=1 addr=%s bond=1 trusted=1" % phone.addr)
        phone.wait(r"^AUTH_OK", 30)
        phone.send("ENCRYPT")
        phone.wait(r"^ENCRYPT_OK", 30)

    def indication(self, name, timeout=10):
        return fields(self.rig.wait_record(r"^a2dpApp %s .*" % name, timeout).group(0))

    def answer(self, name, response, keys=("label",)):
        """Waits for the indication and sends the accepting response with its fields."""
        got = self.indication(name)
        self.rig.request(response % tuple(int(got[k], 0) for k in keys))
        return got

    def phone_sets_up(self, phone):
        """DISCOVER, GET_CAPABILITIES, SET_CONFIGURATION and OPEN from the phone, each answered."""
        phone.send("A2DP_DISCOVER")
        self.answer("AV_DISCOVER_IND", "avBuildDiscoverRes queue=a2dpApp connection=%d label=%d entries=" + SINK_ENTRY,
                    ("connection", "label"))
        got = self.answer("AV_GET_CAPABILITIES_IND",
                          "avBuildGetCapabilitiesRes queue=a2dpApp connection=%d label=%d caps=" + SINK_CAPS,
                          ("connection", "label"))
        self.assertEqual(int(got["localSeid"], 0), 1)
        phone.wait(r"^A2DP_ENDPOINT 1 1 %s$" % SINK_CAPS)
        phone.wait(r"^A2DP_DISCOVERED")
        phone.send("A2DP_CONFIGURE")
        got = self.answer("AV_SET_CONFIGURATION_IND", "avBuildSetConfigurationRes queue=a2dpApp stream=%d label=%d",
                          ("stream", "label"))
        self.assertEqual(got["capabilities"], "0100070600002115%02x%02x" % (SBC_BYTES[2], SBC_BYTES[2]))
        self.assertEqual(int(got["localSeid"], 0), 1)
        phone.wait(r"^A2DP_CONFIGURED 1")
        phone.send("A2DP_OPEN")
        self.answer("AV_OPEN_IND", "avBuildOpenRes queue=a2dpApp stream=%d label=%d", ("stream", "label"))
        phone.wait(r"^A2DP_OPENED")
        return int(got["stream"], 0)

    def phone_starts(self, phone, stream):
        phone.send("A2DP_START")
        got = self.answer("AV_START_IND", "avBuildStartRes queue=a2dpApp label=%%d streams=%02x" % stream)
        self.assertEqual(got["streams"], "%02x" % stream)
        phone.wait(r"^A2DP_STARTED")


class A2dpFromPhoneTest(A2dpRigTest):
    """The phone sets the stream up, streams the file, suspends, starts again and closes."""

    def test_1_set_up_and_streamed(self):
        phone = self.phones[0]
        self.pair()
        phone.send("A2DP_CONNECT")
        phone.wait(r"^A2DP_CONNECTED", 30)
        self.indication("AV_CONNECT_IND")
        stream = self.phone_sets_up(phone)
        mark = len(phone.lines)
        self.phone_starts(phone, stream)
        phone.wait(r"^A2DP_SENT", TONE_SECONDS + 30)
        sent = [bytes.fromhex(ln.split()[1]) for ln in phone.lines[mark:] if ln.startswith("A2DP_PACKET ")]
        self.assertGreater(len(sent), 10)
        rx = re.compile(r"^a2dpApp AV_MEDIA_PACKET_IND ")
        self.rig.wait_record(r"^a2dpApp AV_MEDIA_PACKET_IND .*packet=%s" % sent[-1].hex(), 30)
        got = [bytes.fromhex(fields(ln)["packet"]) for ln in self.rig.record_lines() if rx.search(ln)]
        self.assertEqual(got, sent)
        with open(self.sbc, "rb") as f:
            whole = f.read()
        joined = b"".join(p[SBC_HEADER:] for p in got)
        self.assertGreater(len(joined), len(whole) - 15 * len(sbc_frames(whole)[0]))
        self.assertEqual(joined, whole[:len(joined)])
        self.assertEqual(sum(p[12] & 0x0F for p in got), len(sbc_frames(joined)))
        received, au = os.path.join(self.media_dir, "received.sbc"), os.path.join(self.media_dir, "received.au")
        with open(received, "wb") as f:
            f.write(joined)
        decoded = subprocess.run(["sbcdec", "-f", au, received], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 timeout=60)
        self.assertEqual(decoded.returncode, 0, decoded.stderr)
        # 128 stereo 16-bit samples for each frame, after the .au header.
        self.assertGreaterEqual(os.path.getsize(au), 512 * len(sbc_frames(joined)))
        type(self).stream = stream

    def test_2_suspended_started_closed(self):
        phone = self.phones[0]
        phone.send("A2DP_SUSPEND")
        got = self.answer("AV_SUSPEND_IND", "avBuildSuspendRes queue=a2dpApp label=%%d streams=%02x" % self.stream)
        self.assertEqual(got["streams"], "%02x" % self.stream)
        phone.wait(r"^A2DP_SUSPENDED")
        self.phone_starts(phone, self.stream)
        phone.send("A2DP_CLOSE")
        got = self.answer("AV_CLOSE_IND", "avBuildCloseRes queue=a2dpApp stream=%d label=%d", ("stream", "label"))
        self.assertEqual(int(got["stream"], 0), self.stream)
        phone.wait(r"^A2DP_CLOSED")

    def test_3_second_run_aborted(self):
        phone = self.phones[0]
        stream = self.phone_sets_up(phone)
        phone.send("A2DP_ABORT")
        got = self.answer("AV_ABORT_IND", "avBuildAbortRes queue=a2dpApp stream=%d label=%d", ("stream", "label"))
        self.assertEqual(int(got["stream"], 0), stream)
        phone.wait(r"^A2DP_ABORTED")

    def test_4_head_unit_command_in_sniff_after_exit_sniff(self):
        phone = self.phones[0]
        # The head unit's own policy may have put the idle link in sniff already.
        modes = [ln for ln in phone.lines if ln.startswith("MODE ")]
        if not modes or not modes[-1].startswith("MODE 2 "):
            phone.send("SNIFF")
            phone.wait(r"^MODE 2 ", 30)
        n = len(record_commands(self.rig))
        self.rig.request("avBuildDiscoverReq queue=a2dpApp connection=0 label=5")
        got = fields(self.rig.wait_record(r"^a2dpApp AV_DISCOVER_CFM .*", 30).group(0))
        self.assertEqual((int(got["label"], 0), int(got["result"], 0), int(got["count"], 0)), (5, 0, 1))
        self.assertIn(OP_EXIT_SNIFF, [op for op, _ in record_commands(self.rig)[n:]])
        # On the air: the Exit Sniff command before the DISCOVER it let out.
        frames = self.rig.tshark_fields(["frame.number", "hci_h4.direction", "bthci_cmd.opcode",
                                         "btavdtp.signal_id", "btavdtp.message_type"],
                                        "bthci_cmd.opcode == 0x0804 || btavdtp")
        exits = [int(f[0]) for f in frames if f[2] == "0x0804"]
        discovers = [int(f[0]) for f in frames if f[3] == "0x01" and f[4] == "0x00" and f[1] == "0x00"]
        self.assertTrue(exits and discovers, frames)
        self.assertLess(exits[-1], discovers[-1], frames)


class A2dpEndingsTest(A2dpRigTest):
    """The phone's release, and the link lost while streaming: the application told with the
    connection manager's reason, and the phone connects again each time."""

    def connected(self, phone):
        phone.send("A2DP_CONNECT")
        phone.wait(r"^A2DP_CONNECTED", 30)
        self.indication("AV_CONNECT_IND")

    def test_1_released_by_the_phone(self):
        phone = self.phones[0]
        self.pair()
        self.connected(phone)
        stream = self.phone_sets_up(phone)
        self.phone_starts(phone, stream)
        phone.send("A2DP_RELEASE")
        got = self.indication("AV_DISCONNECT_IND")
        self.assertEqual(int(got["connection"], 0), 0)
        self.assertEqual(int(got["reason"], 0), CM_REMOTE_RELEASE)
        self.connected(phone)
        # The released stream is free again: the new one takes its place.
        self.assertEqual(self.phone_sets_up(phone), stream)
        type(self).stream = stream

    def test_2_link_lost_while_streaming(self):
        phone = self.phones[0]
        self.phone_starts(phone, self.stream)
        phone.wait(r"^A2DP_PACKET ")
        self.rig.ctl("LINK_LOSS")
        got = self.indication("AV_DISCONNECT_IND", 60)
        self.assertEqual(int(got["connection"], 0), 0)
        self.assertEqual(int(got["reason"], 0), CM_LINK_LOST)
        phone.wait(r"^DISCONNECTED ", 60)
        phone.send("CONNECT " + self.hu)
        phone.wait(r"^CONNECTED", 30)
        phone.send("ENCRYPT")
        phone.wait(r"^ENCRYPT_OK", 30)
        self.connected(phone)
        self.assertEqual(self.phone_sets_up(phone), self.stream)


class A2dpFromHeadUnitTest(A2dpRigTest):
    """The head unit connects to the phone's source, pairing first (the connect asks for
    authentication), and sets the stream up itself."""

    def test_1_connect_and_set_up(self):
        phone = self.phones[0]
        phone.send("A2DP_LISTEN")
        phone.wait(r"^A2DP_LISTENING")
        start = len(self.rig.record_lines())
        self.rig.request("avBuildConnectReq queue=a2dpApp addr=%s role=1" % phone.addr)
        self.rig.wait_record(r"^hfpApp SC_SSP_COMPARE_IND ", 30, since=start)
        self.rig.request("scBuildSspCompareRes queue=hfpApp accept=1 addr=%s bond=1 trusted=1" % phone.addr)
        got = self.indication("AV_CONNECT_CFM", 30)
        self.assertEqual(int(got["result"], 0), 0, got)
        phone.wait(r"^A2DP_SIGNALLING")
        self.rig.request("avBuildDiscoverReq queue=a2dpApp connection=0 label=1")
        got = self.indication("AV_DISCOVER_CFM")
        self.assertEqual((int(got["result"], 0), int(got["count"], 0)), (0, 1), got)
        self.rig.request("avBuildGetCapabilitiesReq queue=a2dpApp connection=0 label=2 seid=1")
        got = self.indication("AV_GET_CAPABILITIES_CFM")
        self.assertEqual(int(got["result"], 0), 0, got)
        self.assertEqual(got["capabilities"], "0100070600002115%02x%02x" % (SBC_BYTES[2], SBC_BYTES[2]))
        # The application names only the codec; the manager adds the media transport.
        self.rig.request("avBuildSetConfigurationReq queue=a2dpApp connection=0 label=3 remote=1 local=1 "
                         "caps=070600002115%02x%02x" % (SBC_BYTES[2], SBC_BYTES[2]))
        got = self.indication("AV_SET_CONFIGURATION_CFM")
        self.assertEqual(int(got["result"], 0), 0, got)
        stream = int(got["stream"], 0)
        self.rig.request("AV_OPEN_REQ queue=a2dpApp stream=%d label=4" % stream)
        got = self.indication("AV_OPEN_CFM")
        self.assertEqual(int(got["result"], 0), 0, got)
        phone.wait(r"^A2DP_MEDIA_OPEN", 30)
        self.rig.request("AV_START_REQ queue=a2dpApp label=5 streams=%02x" % stream)
        got = self.indication("AV_START_CFM")
        self.assertEqual(int(got["result"], 0), 0, got)
        self.rig.wait_record(r"^a2dpApp AV_MEDIA_PACKET_IND ", 30)
        # On the air the head unit's SET_CONFIGURATION carries the media transport, then the codec.
        sent = self.rig.tshark_fields(["btavdtp.service_category"],
                                      "hci_h4.direction == 0x00 && btavdtp.signal_id == 0x03 && "
                                      "btavdtp.message_type == 0x00")
        self.assertEqual(sent, [["0x01,0x07"]])


class A2dpSilentPhoneTest(A2dpRigTest):
    """A phone that takes channels on PSM 25 and never answers a signal: the head unit's DISCOVER
    times out; the head unit's release frees the connection for the next connect; a fourth
    connect while three are held is refused."""

    def connect(self, pair):
        phone = self.phones[0]
        start = len(self.rig.record_lines())
        self.rig.request("avBuildConnectReq queue=a2dpApp addr=%s role=1" % phone.addr)
        if pair:
            # The outgoing channel asks for authentication: an unbonded phone pairs first.
            self.rig.wait_record(r"^hfpApp SC_SSP_COMPARE_IND .*addr=%s " % re.escape(phone.addr), 30, since=start)
            self.rig.request("scBuildSspCompareRes queue=hfpApp accept=1 addr=%s bond=1 trusted=1" % phone.addr)
        got = self.indication("AV_CONNECT_CFM", 30)
        self.assertEqual((int(got["result"], 0), int(got["connection"], 0)), (0, 0), got)
        phone.wait(r"^L2CAP_OPEN ")

    def test_1_discover_times_out(self):
        phone = self.phones[0]
        phone.send("L2CAP_SERVER 0x0019")
        phone.wait(r"^L2CAP_SERVER ")
        self.connect(pair=True)
        self.rig.request("avBuildDiscoverReq queue=a2dpApp connection=0 label=1")
        got = self.indication("AV_DISCOVER_CFM", 15)
        self.assertEqual((int(got["label"], 0), int(got["result"], 0)), (1, 0xC0), got)

    def test_2_released_by_the_head_unit(self):
        phone = self.phones[0]
        self.rig.request("avBuildDisconnectReq queue=a2dpApp connection=0")
        got = self.indication("AV_DISCONNECT_IND", 30)
        self.assertEqual(int(got["connection"], 0), 0, got)
        phone.wait(r"^L2CAP_CLOSED ", 30)
        self.connect(pair=False)

    def test_3_fourth_connection_refused(self):
        # Two connects to phones that are not there hold their connections while they page; the
        # emulator holds their pages back, which btvirt would end at once.
        absent = ("00:AA:01:7E:00:42", "00:AA:01:7F:00:42")
        self.rig.ctl("FAULT delay opcode=0x%04X ms=2000 count=2" % OP_CREATE_CONNECTION)
        start = len(self.rig.record_lines())
        for addr in absent:
            self.rig.request("avBuildConnectReq queue=a2dpApp addr=%s role=1" % addr)
        self.rig.request("avBuildConnectReq queue=a2dpApp addr=%s role=1" % self.phones[0].addr)
        got = fields(self.rig.wait_record(r"^a2dpApp AV_CONNECT_CFM .*addr=%s .*" % re.escape(self.phones[0].addr),
                                          30, since=start).group(0))
        self.assertEqual(int(got["result"], 0), 0x96, got)
        for i, addr in enumerate(absent, 1):
            got = fields(self.rig.wait_record(r"^a2dpApp AV_CONNECT_CFM .*addr=%s .*" % re.escape(addr), 60,
                                              since=start).group(0))
            self.assertEqual((int(got["result"], 0), int(got["connection"], 0)), (AV_SIGNALLING_FAILED, i), got)
