"""The A2DP sink application in its row of the connection-manager test build
(CMTEST_A2DP_APP=1, with the hands-free application in its own, CMTEST_HF_APP=1) against
a Bumble phone: its gateway, then its A2DP source connecting and streaming an sbcenc file.
The application answers the phone's signalling itself; the command terminal shows its
lines, the control socket the stream's format, the data socket the decoded music, which
is sbcdec's reading of the same file byte for byte."""

import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time

from phones import PhoneSpec
from rig import SERVICE_FORK_LINE, SharedRigTest
from test_cm_a2dp import TONE_SECONDS
from test_hf import answer_security
from test_hfp_app import GATEWAY_CHANNEL, STANDIN, TIMEOUT_S, Terminal, lines_of

# The sink endpoint as the application gives it: SEID 2, and its capabilities (media
# transport; SBC with every frequency, mode, block length, subband count and allocation,
# bit pools 2-32).
SINK_SEID = 2
SINK_CAPS = "0100" + "07060000ffff0220"
# The target's track: title and artist, no album, no numbers.
SONG = "Title\xffBand\xff0\xff0\xff0"
# The phone's file and the configuration it sets: 48 kHz joint stereo, 16 blocks, 8 subbands,
# loudness, bit pool 53 (above the advertised 32, taken as it is).
SBC_BYTES = ("11", "15", 53)
PCM_PER_FRAME = 16 * 8 * 2 * 2
# The format line of each codec open: 48000 Hz, 2 channels, 16 bits.
OPEN_LINE = b"open0000bb800000000200000010\n"
# The codec's answer to an MPEG configuration: AV_UNSUPPORTED_CONFIGURATION.
MPEG_REFUSED = "0x29"
# The capabilities the head unit sends for its endpoint: every SBC choice, bit pools 2-32.
SBC_CAP_FIELDS = ["btavdtp.codec.sbc.sampling_frequency.%s" % f for f in ("16000", "32000", "44100", "48000")] + \
    ["btavdtp.codec.sbc.channel_mode.%s" % m for m in ("mono", "dual_channel", "stereo", "joint_stereo")] + \
    ["btavdtp.codec.sbc.block.%d" % b for b in (4, 8, 12, 16)] + \
    ["btavdtp.codec.sbc.subbands.%d" % b for b in (4, 8)] + \
    ["btavdtp.codec.sbc.allocation_method.%s" % a for a in ("snr", "loudness")]


def make_media(folder):
    """A 48 kHz stereo tone, its SBC file and sbcdec's PCM of that file (little-endian)."""
    au, sbc, ref = (os.path.join(folder, n) for n in ("tone.au", "tone.sbc", "ref.au"))
    subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-b", "16", "-e", "signed-integer", au,
                    "synth", str(TONE_SECONDS), "sine", "440", "vol", "0.5"], check=True, timeout=60)
    with open(sbc, "wb") as f:
        subprocess.run(["sbcenc", "-s", "8", "-B", "16", "-j", "-b", str(SBC_BYTES[2]), au], stdout=f,
                       check=True, timeout=60)
    subprocess.run(["sbcdec", "-f", ref, sbc], check=True, timeout=60, stdout=subprocess.DEVNULL)
    with open(ref, "rb") as f:
        data = f.read()
    start = int.from_bytes(data[4:8], "big")
    pcm = bytearray(data[start:])
    pcm[0::2], pcm[1::2] = data[start + 1::2], data[start::2]
    return sbc, bytes(pcm)


class SocketReader:
    """A client of one of the service's local sockets, read from connection on."""

    def __init__(self, path, timeout=10):
        end = time.monotonic() + timeout
        while True:
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > end:
                    raise
                time.sleep(0.05)
        self.data = bytearray()
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while True:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            with self.lock:
                self.data.extend(chunk)

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.thread.join(2)
        self.sock.close()

    def mark(self):
        with self.lock:
            return len(self.data)

    def since(self, mark):
        with self.lock:
            return bytes(self.data[mark:])

    def wait_bytes(self, mark, n, timeout=TIMEOUT_S):
        """The bytes since the mark once there are at least n of them."""
        end = time.monotonic() + timeout
        while True:
            got = self.since(mark)
            if len(got) >= n or time.monotonic() > end:
                return got
            time.sleep(0.02)


class A2dpAppRig(SharedRigTest):
    """One phone with its gateway listening and its A2DP file; the terminal and both
    sockets held open."""

    binary_env = "DOVRAD_CMTEST"
    rig_args = {"variant": "b", "debug": True, "phones": [PhoneSpec(name="PhoneM", io="no_io")]}
    service_env = {"CMTEST_HF_APP": "1", "CMTEST_A2DP_APP": "1"}

    @classmethod
    def prepare(cls, rig):
        cls.media_dir = tempfile.mkdtemp(prefix="a2dpapp")
        cls.sbc, cls.ref_pcm = make_media(cls.media_dir)
        rig.start_service()
        rig.wait_log(SERVICE_FORK_LINE, 10)
        cls.control = cls.keep(SocketReader(os.path.join(rig.root, "dev", "socket", "hux_control")))
        cls.pcm = cls.keep(SocketReader(os.path.join(rig.root, "dev", "socket", "hux_data")))
        rig.request("CM_SUBSCRIBE_EVENTS_REQ queue=%s mask=0x3F flags=0xFFFFFFFF" % STANDIN, timeout=TIMEOUT_S)
        rig.wait_record(r"^%s CM_EV_READY_IND" % STANDIN, TIMEOUT_S, since=0)
        # The security controller's questions go to the stand-in, answered below.
        rig.request("scBuildActivateReq queue=%s" % STANDIN)
        super().prepare(rig)
        cls.answerer = cls.keep(answer_security(rig))
        cls.a = cls.phones[0]
        cls.a.send("HFP_AG_RECORD %d" % GATEWAY_CHANNEL)
        cls.a.wait(r"^HFP_AG_RECORD ")
        cls.a.send("HFP_AG_LISTEN %d" % GATEWAY_CHANNEL)
        cls.a.wait(r"^HFP_AG_LISTENING %d" % GATEWAY_CHANNEL)
        cls.a.send("A2DP_FILE %s %s %s %d" % ((cls.sbc,) + SBC_BYTES))
        cls.a.wait(r"^A2DP_FILE ")
        rig.wait_log("at_send_init", 10)
        cls.cmd = cls.keep(Terminal(os.path.join(rig.root, "dev", "hux")))
        cls.hexaddr = cls.a.addr.replace(":", "").upper()[:12]
        cls.hu = rig.ctl("LINKS")[0].split("=", 1)[1]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(getattr(cls, "media_dir", ""), ignore_errors=True)
        super().tearDownClass()

    def phone(self, line, answer, timeout=TIMEOUT_S):
        self.a.send(line)
        return self.a.wait(answer, timeout)

    def lines_up_to(self, mark, last):
        return lines_of(self.cmd.wait(last, mark))


class A2dpHandsFreeDownTest(A2dpAppRig):
    """The phone connects A2DP while hands-free is down."""

    def test_phone_becomes_current_and_hands_free_follows(self):
        self.phone("CONNECT " + self.hu, r"^CONNECTED")
        # The head unit answers the pairing (the security questions go to the answerer).
        self.phone("AUTH", r"^AUTH_OK")
        self.phone("ENCRYPT", r"^ENCRYPT_OK")
        m = self.cmd.mark()
        self.phone("A2DP_CONNECT", r"^A2DP_CONNECTED")
        self.assertEqual(self.lines_up_to(m, "MU2")[-2:], ["MA", "MU2"])
        # No command: the head unit takes the phone as its current device and connects
        # hands-free to it (3 s later).
        self.a.wait(r"^HFP_SLC", TIMEOUT_S + 3)
        got = self.lines_up_to(m, "MG3")
        self.assertIn("IB", got)



class A2dpAppTest(A2dpAppRig):
    """Hands-free connected by command first; the scenarios run in order."""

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

    def streamed_pcm(self, since, mark):
        """The data socket's bytes since the mark, once the phone has sent the file (its
        lines from index `since`), and sbcdec's PCM of the frames it sent."""
        self.a.wait(r"^A2DP_SENT", TONE_SECONDS + TIMEOUT_S)
        packets = [bytes.fromhex(ln.split()[1]) for ln in self.a.lines[since:self.a.pos]
                   if ln.startswith("A2DP_PACKET ")]
        self.assertTrue(packets)
        frames = sum(p[12] & 0x0F for p in packets)
        want = self.ref_pcm[:frames * PCM_PER_FRAME]
        self.assertEqual(len(want), frames * PCM_PER_FRAME)
        return self.pcm.wait_bytes(mark, len(want)), want

    def test_3_phone_sets_up_and_starts(self):
        since = self.a.drain()
        self.a.send("A2DP_DISCOVER")
        self.a.wait(r"^A2DP_DISCOVERED", TIMEOUT_S)
        found = [ln for ln in self.a.lines[since:self.a.pos] if ln.startswith("A2DP_ENDPOINT ")]
        self.assertEqual(found, ["A2DP_ENDPOINT %d 1 %s" % (SINK_SEID, SINK_CAPS)])
        # On the air: the media transport, then SBC with every choice and bit pools 2-32.
        caps = self.rig.tshark_fields(["btavdtp.service_category"] + SBC_CAP_FIELDS +
                                      ["btavdtp.codec.sbc.minimum_bitpool", "btavdtp.codec.sbc.maximum_bitpool"],
                                      "hci_h4.direction == 0x00 && btavdtp.message_type == 0x02 && "
                                      "(btavdtp.signal_id == 0x02 || btavdtp.signal_id == 0x0c)")
        self.assertEqual(len(caps), 1, caps)
        self.assertEqual(caps[0][0], "0x01,0x07", caps)
        self.assertTrue(all(v in ("1", "True") for v in caps[0][1:-2]), caps)
        self.assertEqual(caps[0][-2:], ["2", "32"], caps)
        self.phone("A2DP_CONFIGURE_MPEG", r"^A2DP_MPEG_REJECTED %s$" % MPEG_REFUSED)
        c = self.control.mark()
        self.phone("A2DP_CONFIGURE", r"^A2DP_CONFIGURED %d" % SINK_SEID)
        self.phone("A2DP_OPEN", r"^A2DP_OPENED")
        # The codec opens at the configuration and at the filters' open.
        self.assertEqual(self.control.since(c), OPEN_LINE * 2)
        m = self.cmd.mark()
        c = self.control.mark()
        since = self.a.drain()
        mark = self.pcm.mark()
        self.phone("A2DP_START", r"^A2DP_STARTED")
        got = self.lines_up_to(m, "MU3")
        self.assertEqual(got, ["MB", "MB", "MU3"], got)
        pcm, want = self.streamed_pcm(since, mark)
        self.assertEqual(len(pcm), len(want))
        self.assertTrue(pcm == want, "PCM differs from sbcdec's at byte %d" %
                        next((i for i, (x, y) in enumerate(zip(pcm, want)) if x != y), -1))
        # Once more at the start, then the play line.
        control = self.control.since(c)
        self.assertTrue(control.startswith(OPEN_LINE + b"play"), control)
        self.assertEqual(control.count(b"\n"), 2, control)

    def test_4_phone_suspends_and_starts_again(self):
        m = self.cmd.mark()
        self.phone("A2DP_SUSPEND", r"^A2DP_SUSPENDED")
        self.assertEqual(self.lines_up_to(m, "MU2"), ["MA", "MA", "MU2"])
        m = self.cmd.mark()
        since = self.a.drain()
        mark = self.pcm.mark()
        self.phone("A2DP_START", r"^A2DP_STARTED")
        self.assertEqual(self.lines_up_to(m, "MU3"), ["MB", "MB", "MU3"])
        pcm, want = self.streamed_pcm(since, mark)
        self.assertEqual(len(pcm), len(want))
        self.assertTrue(pcm == want, "resumed PCM differs from sbcdec's")

    def test_5_phone_releases(self):
        m = self.cmd.mark()
        self.phone("A2DP_RELEASE", r"^A2DP_RELEASED")
        got = self.lines_up_to(m, "MU1")
        self.assertEqual(got[-2:], ["MY", "MU1"], got)

    def test_6_avrcp_follows_a2dp_and_reports_the_phones_player(self):
        self.phone("AVRCP_TARGET", r"^AVRCP_TARGET ")
        # The release before lets AVRCP go 1 s after A2DP, and that also cancels a pending
        # AVRCP connect: a reconnect sooner would come up without AVRCP.
        time.sleep(1.5)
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

    def test_8_command_disconnects_a2dp(self):
        m = self.cmd.mark()
        self.cmd.write("AT#MJ")
        got = self.lines_up_to(m, "MU1")
        self.assertEqual(got[-2:], ["MY", "MU1"], got)
        # AVRCP goes a second later.
        self.a.wait(r"^AVRCP_STOPPED", TIMEOUT_S)

    def test_9_play_before_avrcp_is_sent_once_it_opens(self):
        m = self.cmd.mark()
        self.cmd.write("AT#MA")
        self.lines_up_to(m, "OK")
        self.phone("A2DP_CONNECT", r"^A2DP_CONNECTED")
        self.a.wait(r"^AVRCP_STARTED", TIMEOUT_S)
        self.a.wait(r"^AVRCP_KEY 0x44 1$", TIMEOUT_S)
        self.a.wait(r"^AVRCP_KEY 0x44 0$", TIMEOUT_S)
