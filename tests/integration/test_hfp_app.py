"""The hands-free application in its row of the connection-manager test build
(CMTEST_HF_APP=1) against a Bumble phone playing the hands-free gateway: the "AT#"
commands on the command terminal, the indication lines on it and on the second terminal,
and the AT commands the phone receives."""

import array
import configparser
import math
import os
import random
import re
import select
import threading
import time
import unittest
import wave

from phones import PhoneSpec
from rig import SERVICE_FORK_LINE, SharedRigTest
from test_hf import answer_security

TIMEOUT_S = 30
STANDIN = "pbapApp"
GATEWAY_CHANNEL = 3
APP_SETUP_AT = ["AT+CGMI", "AT+CGMM", "AT+NREC=0", "AT+CSCS=?", "AT+CLIP=1", "AT+CCWA=1"]
UUIDS = ["UU0000110E00001000800000805F9B34FB", "UU0000110F00001000800000805F9B34FB",
         "UU0000110D00001000800000805F9B34FB", "UU0000110B00001000800000805F9B34FB",
         "UU0000112F00001000800000805F9B34FB", "UU0000111F00001000800000805F9B34FB",
         "UU0000120300001000800000805F9B34FB"]
NUMBER = "5551234"
WAITING = "5559876"
FRAME = re.compile(rb"\r\n([^\r\n]*)\r\n")
# The call audio stand-ins' files and the media server they look for.
AUDIO_DIR = os.path.join("stub", "audio")
MIXER = "191 3 3\n192 4 4\n"
MEDIA_SERVER_PID = 4242
SCO_BYTES = 120        # the second controller variant's packets
FAR_SECONDS = 4


def write_wav(path, samples):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(array.array("h", samples).tobytes())


def read_wav(path):
    with wave.open(path, "rb") as w:
        return w.getnchannels(), array.array("h", w.readframes(w.getnframes()))



def without_gaps(samples, shortest=8):
    """The samples less every run of at least `shortest` zeros (a track's underruns)."""
    out, run = [], []
    for v in samples:
        if v == 0:
            run.append(v)
            continue
        if len(run) < shortest:
            out.extend(run)
        run = []
        out.append(v)
    if len(run) < shortest:
        out.extend(run)
    return out

class Terminal:
    """One of the service's pseudo-terminals, held open and read byte for byte from the
    start (a reader opening it late would miss lines, two readers would share them)."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        self.data = bytearray()
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while not self.stop.is_set():
            if select.select([self.fd], [], [], 0.05)[0]:
                try:
                    chunk = os.read(self.fd, 4096)
                except OSError:
                    return
                with self.lock:
                    self.data.extend(chunk)

    def close(self):
        self.stop.set()
        self.thread.join(2)
        os.close(self.fd)

    def mark(self):
        with self.lock:
            return len(self.data)

    def since(self, mark):
        with self.lock:
            return bytes(self.data[mark:])

    def write(self, line):
        os.write(self.fd, line.encode() + b"\r\n")

    def wait(self, text, mark, timeout=TIMEOUT_S):
        """Everything since the mark up to the line `text` (CR LF framed)."""
        want = ("\r\n%s\r\n" % text).encode()
        end = time.monotonic() + timeout
        while True:
            got = self.since(mark)
            at = got.find(want)
            if at >= 0:
                return got[:at + len(want)]
            if time.monotonic() > end:
                raise AssertionError("no %r on the terminal; read %r" % (text, got))
            time.sleep(0.02)


def lines_of(data):
    """The texts of CR LF framed lines, checked to be all the bytes there are; the "PS"
    lines of the phone's indicator values dropped."""
    texts = FRAME.findall(data)
    if b"".join(b"\r\n" + t + b"\r\n" for t in texts) != data:
        raise AssertionError("not CR LF framed lines: %r" % data)
    return [t.decode("latin-1") for t in texts if not t.startswith(b"PS")]


class HandsFreeAppRig(SharedRigTest):
    """One phone (its gateway listening), both terminals held open; the scenarios of a class
    run in order on the one rig. The helpers of every hands-free application class."""

    binary_env = "DOVRAD_CMTEST"
    rig_args = {"variant": "b", "debug": True, "phones": [PhoneSpec(name="PhoneG", io="no_io")]}

    @classmethod
    def before_service(cls, rig):
        """What a class prepares before the service starts (the phones start later by default)."""

    # The stand-in takes the pairing application's row as the security controller's
    # application (as that application does at its start), so that its questions reach the
    # answerer; otherwise they go to the hands-free application, which drops them.
    security_app = False

    @classmethod
    def started(cls, rig, timeout=TIMEOUT_S):
        """A service just forked: its stand-in told of the stack's events, the stack ready."""
        rig.request("CM_SUBSCRIBE_EVENTS_REQ queue=%s mask=0x3F flags=0xFFFFFFFF" % STANDIN, timeout=timeout)
        rig.wait_record(r"^%s CM_EV_READY_IND" % STANDIN, TIMEOUT_S, since=0)
        if cls.security_app:
            rig.request("scBuildActivateReq queue=scApp", timeout=timeout)

    service_env = {"CMTEST_HF_APP": "1"}

    @classmethod
    def prepare(cls, rig):
        cls.before_service(rig)
        rig.start_service()
        rig.wait_log(SERVICE_FORK_LINE, 10)
        cls.started(rig)
        super().prepare(rig)
        cls.answerer = cls.keep(answer_security(rig))
        cls.a = cls.phones[0]
        cls.a.send("HFP_AG_RECORD %d" % GATEWAY_CHANNEL)
        cls.a.wait(r"^HFP_AG_RECORD ")
        cls.a.send("HFP_AG_LISTEN %d" % GATEWAY_CHANNEL)
        cls.a.wait(r"^HFP_AG_LISTENING %d" % GATEWAY_CHANNEL)
        rig.wait_log("at_send_init", 10)
        cls.cmd = cls.keep(Terminal(os.path.join(rig.root, "dev", "hux")))
        cls.second = cls.keep(Terminal(os.path.join(rig.root, "dev", "rf_serial")))
        cls.hu = rig.ctl("LINKS")[0].split("=", 1)[1]
        cls.hexaddr = cls.a.addr.replace(":", "").upper()[:12]

    # ---- helpers --------------------------------------------------------------------
    def phone_mark(self):
        time.sleep(0.2)
        return self.a.drain()

    def at_lines(self, since):
        """The AT commands the phone received since the line index, less the indicator
        query the service sends every 10 s while no call exists."""
        self.a.collect()
        texts = [ln.split(" ", 1)[1] if " " in ln else "" for ln in self.a.lines[since:]
                 if ln.split(" ")[0] == "HFP_AT"]
        return [t for t in texts if t != "AT+CIND?"]

    # The set the head unit selects from what the gateway lists (UTF-8 first by default).
    charset = "UTF-8"

    def selection(self):
        return 'AT+CSCS="%s"' % self.charset

    def setup_lines(self, since):
        """The application's set-up commands since `since`, less the character-set
        selection, which follows the list's answer at a time of its own, and the call list
        asked when the phone reports a call meanwhile."""
        return [ln for ln in self.at_lines(since) if ln not in (self.selection(), "AT+CLCC")]

    def command(self, line, answer="OK"):
        """An "AT#" line on the command terminal: the lines up to its answer."""
        m = self.cmd.mark()
        self.cmd.write(line)
        return lines_of(self.cmd.wait(answer, m))

    def cmd_lines(self, mark, last):
        return lines_of(self.cmd.wait(last, mark))

    def audio_lines(self, mark, last):
        """Every line since the mark once `last` came and a little more: for an audio change,
        which the device manager and the hands-free manager both report. A link going up is
        one change; a link going down gives its "T1" twice, only the first is returned."""
        got = self.cmd_lines(mark, last)
        time.sleep(0.3)
        if last == "T1":
            return got
        return lines_of(self.cmd.since(mark))

    def phone(self, line, answer):
        self.a.send(line)
        return self.a.wait(answer, TIMEOUT_S)

    def ciev(self, name, value):
        self.phone("HFP_CIEV %s %d" % (name, value), r"^HFP_SENT CIEV")

    def dlci(self):
        return int(next(ln for ln in reversed(self.a.lines) if ln.startswith("HFP_AG_OPEN")).split()[1])

    def connected(self, cmd_mark, second_mark, since):
        """The service level up: both terminals' connected lines and the application's own
        set-up commands on the phone."""
        got = self.cmd_lines(cmd_mark, "MG3")
        self.assertEqual(got[-5:], ["IB", "JH" + self.hexaddr, "SA" + self.name, "MF10", "MG3"], got)
        want = ["IB", "JH" + self.hexaddr, "SA" + self.name, "US"] + UUIDS + ["UE"]
        got = lines_of(self.second.wait("UE", second_mark))
        self.assertEqual(got[-len(want):], want, got)
        self.assertNotIn("US", got[:-len(want)], got)
        self.a.wait(r"^HFP_AT AT\+CCWA=1$", TIMEOUT_S)
        after = self.a.pos
        self.a.wait(r"^HFP_AT %s$" % re.escape(self.selection()), TIMEOUT_S, since=since)
        self.a.pos = max(after, self.a.pos)
        self.assertEqual(self.setup_lines(since)[-len(APP_SETUP_AT):], APP_SETUP_AT)
        self.assertEqual(self.at_lines(since).count(self.selection()), 1)
        conf = configparser.ConfigParser()
        conf.read(os.path.join(self.rig.root, "data", "hux", "bt_conf.ini"))
        a = self.hexaddr
        self.assertEqual(conf["CONFIGURE"]["lastaddr"], "%s:%s:%s" % (a[0:4], a[4:6], a[6:12]))
        # The application's commands are each sent after the answer to the one before.
        # Until the trace holds the answer to the last command (the selection's may be on its way).
        end = time.monotonic() + 10
        while True:
            rows = self.rig.tshark_fields(["frame.number", "hci_h4.direction", "bthfp.at_cmd", "bthfp.at_cmd.type"],
                                          "bthfp", ["-d", "btrfcomm.dlci==%d,bthfp" % self.dlci(),
                                                    "-o", "bthfp.hfp.hfp_role:Sent is HS"])
            seq = [(r[1], r[2]) for r in rows if len(r) > 2]
            if (seq and seq[-1] == ("0x01", "OK")) or time.monotonic() > end:
                break
            time.sleep(0.2)
        self.assertTrue(rows, "tshark read no hands-free frames")
        return rows

    # The name comes with the remote-name read of the device-management application and the
    # pair list, neither of which this build runs.
    name = ""

    def assert_each_after_ok(self, rows):
        """The application's commands on the phone's channel, each sent once the answer to
        the one before ended with "OK" (the frames in tshark's reading of the trace)."""
        seq = [(r[1], r[2]) for r in rows if len(r) > 2]
        first = seq.index(("0x00", "+CGMI"))
        app = seq[first:]
        sent = [c for d, c in app if d == "0x00"]
        # The query, then the selection somewhere after it.
        self.assertEqual(sent.count("+CSCS"), 2, rows)
        del sent[sent.index("+CSCS", sent.index("+CSCS") + 1)]
        self.assertEqual(sent, ["+CGMI", "+CGMM", "+NREC", "+CSCS", "+CLIP", "+CCWA"], rows)
        for k, row in enumerate(app):
            if row[0] == "0x00":
                self.assertEqual(seq[first + k - 1], ("0x01", "OK"), rows)
        self.assertEqual(app[-1], ("0x01", "OK"), rows)

    def disconnected(self, mark):
        got = self.cmd_lines(mark, "MG1")
        self.assertEqual([ln for ln in got if ln not in ("OK", "ER")][-3:], ["IA", "MF10", "MG1"], got)

    def incoming(self, number=NUMBER):
        m = self.cmd.mark()
        self.ciev("callsetup", 1)
        self.phone("HFP_RING", r"^HFP_SENT RING")
        self.phone("HFP_CLIP %s" % number, r"^HFP_SENT CLIP")
        return self.cmd_lines(m, "ID" + number)

    def ended(self):
        m = self.cmd.mark()
        self.ciev("call", 0)
        return self.cmd_lines(m, "IF")

    def connect_by_command(self):
        c, s, since = self.cmd.mark(), self.second.mark(), self.phone_mark()
        got = self.command("AT#SC" + self.hexaddr)
        self.assertEqual(got, ["IV", "MF10", "MG1", "OK"], got)
        return self.connected(c, s, since), since

    def place_call(self):
        """An outgoing call the far end answers, placed by "AT#DW"; up to its "IG"."""
        m = self.cmd.mark()
        self.cmd.write("AT#DW" + NUMBER)
        self.a.wait(r"^HFP_DIAL %s;$" % NUMBER, TIMEOUT_S)
        for name, value in (("callsetup", 2), ("callsetup", 3), ("call", 1), ("callsetup", 0)):
            self.ciev(name, value)
        return self.cmd_lines(m, "IG")

    def waiting_call(self):
        """A second caller announced while talking: its "IE" line."""
        m = self.cmd.mark()
        self.phone("HFP_SEND +CCWA: \"%s\",129" % WAITING, r"^HFP_SENT")
        self.ciev("callsetup", 1)
        self.assertEqual(self.cmd_lines(m, "IE" + WAITING), ["IE" + WAITING])

    def phone_request(self, command, event):
        """A command line answered "OK" and what the phone received for it (up to its event)."""
        since = self.phone_mark()
        self.command(command)
        self.a.wait(event, TIMEOUT_S)
        return self.at_lines(since)


class HandsFreeAppTest(HandsFreeAppRig):
    """Connect by command, calls in and out, audio, second calls, voice dial, endings."""

    def test_1_connect_by_command(self):
        rows, since = self.connect_by_command()
        self.assert_each_after_ok(rows)
        self.assertEqual(self.setup_lines(since)[-6:], APP_SETUP_AT)

    def test_2_incoming_call(self):
        self.assertEqual(self.incoming(), ["VR1", "MF10", "MG5", "ID" + NUMBER])
        since = self.phone_mark()
        m = self.cmd.mark()
        self.cmd.write("AT#DE")
        self.a.wait(r"^HFP_ANSWER", TIMEOUT_S)
        self.assertIn("VR0", self.cmd_lines(m, "VR0"))
        self.assertEqual(self.at_lines(since), ["ATA"])
        m = self.cmd.mark()
        self.ciev("call", 1)
        self.assertEqual(self.cmd_lines(m, "T1"), ["MF10", "MG6", "IG", "T1"])
        self.ciev("callsetup", 0)
        m = self.cmd.mark()
        self.phone("SCO_SETUP", r"^SCO_CONNECTED ")
        self.assertEqual(self.audio_lines(m, "T0"), ["T0"])
        self.assertEqual(self.ended(), ["T1", "MF10", "MG3", "IF"])
        self.phone("SCO_DISCONNECT", r"^SCO_DISCONNECTED ")

    def test_3_incoming_call_rejected(self):
        self.incoming()
        since = self.phone_mark()
        m = self.cmd.mark()
        self.cmd.write("AT#DF")
        self.a.wait(r"^HFP_HANG_UP", TIMEOUT_S)
        self.assertEqual(self.at_lines(since), ["AT+CHUP"])
        # A second request at once is refused while the first one's checks run.
        self.cmd.write("AT#DF")
        self.ciev("callsetup", 0)
        self.assertEqual(self.cmd_lines(m, "IF"), ["VR0", "OK", "OK", "MF10", "MG3", "IF"])
        self.assertEqual(self.at_lines(since), ["AT+CHUP"])

    def test_4_outgoing_call_and_tones(self):
        since = self.phone_mark()
        m = self.cmd.mark()
        self.cmd.write("AT#DW" + NUMBER)
        self.a.wait(r"^HFP_DIAL %s;$" % NUMBER, TIMEOUT_S)
        self.assertEqual(self.at_lines(since), ["ATD%s;" % NUMBER])
        # The phone places the call.
        self.ciev("callsetup", 2)
        self.assertEqual(self.cmd_lines(m, "T1"), ["OK", "MF10", "MG4", "IC", "IR" + NUMBER, "T1"])
        for name, value in (("callsetup", 3), ("call", 1), ("callsetup", 0)):
            self.ciev(name, value)
        since = self.phone_mark()
        self.command("AT#DX5")
        self.a.wait(r"^HFP_DTMF 5$", TIMEOUT_S)
        self.assertEqual(self.at_lines(since), ["AT+VTS=5"])
        self.ended()

    def test_5_call_waiting_and_swap(self):
        # An outgoing call, so that no answer check of an incoming one is pending.
        m = self.cmd.mark()
        self.cmd.write("AT#DW" + NUMBER)
        self.a.wait(r"^HFP_DIAL %s;$" % NUMBER, TIMEOUT_S)
        for name, value in (("callsetup", 2), ("callsetup", 3), ("call", 1), ("callsetup", 0)):
            self.ciev(name, value)
        self.cmd_lines(m, "IG")
        m = self.cmd.mark()
        self.phone("HFP_SEND +CCWA: \"%s\",129" % WAITING, r"^HFP_SENT")
        self.ciev("callsetup", 1)
        self.assertEqual(self.cmd_lines(m, "IE" + WAITING), ["IE" + WAITING])
        since = self.phone_mark()
        m = self.cmd.mark()
        self.cmd.write("AT#CS")
        self.a.wait(r"^HFP_CALL_HOLD 2 ", TIMEOUT_S)
        self.assertEqual(self.at_lines(since), ["AT+CHLD=2"])
        # The phone holds the talking call and takes the waiting one.
        self.phone("HFP_CALLS 1,0,1,0,0,%s,129 2,1,0,0,0,%s,129" % (NUMBER, WAITING), r"^HFP_CALLS 2")
        self.ciev("callsetup", 0)
        self.ciev("callheld", 1)
        self.assertEqual(self.cmd_lines(m, "IM" + WAITING), ["OK", "IM" + WAITING])
        self.phone("HFP_CALLS -", r"^HFP_CALLS 0")
        self.ciev("callheld", 0)
        self.ended()

    def test_3a_missed_call(self):
        self.incoming()
        m = self.cmd.mark()
        # The caller gives up before anyone answers.
        self.ciev("callsetup", 0)
        self.assertEqual(self.cmd_lines(m, "IF"), ["VR0", "MF10", "MG3", "IF"])

    def test_3b_in_band_ringing(self):
        self.incoming()
        m = self.cmd.mark()
        # The phone rings through the car: its audio opens while the call still rings.
        self.phone("SCO_SETUP", r"^SCO_CONNECTED ")
        self.assertEqual(self.audio_lines(m, "T0"), ["VR0", "T0"])
        m = self.cmd.mark()
        self.ciev("callsetup", 0)
        # The ring tone already stopped when the audio came: no second "VR0".
        self.assertEqual(self.cmd_lines(m, "IF"), ["MF10", "MG3", "IF"])
        m = self.cmd.mark()
        self.phone("SCO_DISCONNECT", r"^SCO_DISCONNECTED ")
        self.assertEqual(self.audio_lines(m, "T1"), ["T1"])

    def test_4a_audio_to_car_and_back(self):
        self.place_call()
        m = self.cmd.mark()
        self.cmd.write("AT#CP")
        self.a.wait(r"^SCO_CONNECTED ", TIMEOUT_S)
        self.assertEqual(self.audio_lines(m, "T0"), ["OK", "T0"])
        m = self.cmd.mark()
        self.cmd.write("AT#TF")
        self.a.wait(r"^SCO_DISCONNECTED ", TIMEOUT_S)
        self.assertEqual(self.audio_lines(m, "T1"), ["OK", "T1"])
        self.ended()

    def test_4b_call_dialled_on_the_phone(self):
        # The number comes only with the call list the application asks for.
        self.phone("HFP_CALLS 1,0,2,0,0,%s,129" % NUMBER, r"^HFP_CALLS 1")
        since = self.phone_mark()
        m = self.cmd.mark()
        self.ciev("callsetup", 2)
        self.assertEqual(self.cmd_lines(m, "T1"), ["MF10", "MG4", "IC", "IR" + NUMBER, "T1"])
        self.assertIn("AT+CLCC", self.at_lines(since))
        self.phone("HFP_CALLS 1,0,0,0,0,%s,129" % NUMBER, r"^HFP_CALLS 1")
        m = self.cmd.mark()
        for name, value in (("callsetup", 3), ("call", 1), ("callsetup", 0)):
            self.ciev(name, value)
        self.assertEqual(self.cmd_lines(m, "T1"), ["MF10", "MG6", "IG", "T1"])
        self.phone("HFP_CALLS -", r"^HFP_CALLS 0")
        self.ended()

    def test_4c_far_end_answers_with_audio_in_the_car(self):
        m = self.cmd.mark()
        self.cmd.write("AT#DW" + NUMBER)
        self.a.wait(r"^HFP_DIAL %s;$" % NUMBER, TIMEOUT_S)
        self.ciev("callsetup", 2)
        self.cmd_lines(m, "T1")
        m = self.cmd.mark()
        self.phone("SCO_SETUP", r"^SCO_CONNECTED ")
        self.assertEqual(self.audio_lines(m, "T0"), ["T0"])
        m = self.cmd.mark()
        self.ciev("callsetup", 3)
        self.ciev("call", 1)
        self.assertEqual(self.cmd_lines(m, "T0"), ["MF10", "MG6", "IG", "T0"])
        self.ciev("callsetup", 0)
        self.assertEqual(self.ended(), ["T1", "MF10", "MG3", "IF"])
        m = self.cmd.mark()
        self.phone("SCO_DISCONNECT", r"^SCO_DISCONNECTED ")
        self.assertEqual(self.audio_lines(m, "T1"), ["T1"])

    def hold_and_take_waiting(self):
        """A talking call, a waiting one, "AT#CS": the phone holds the first and takes the
        second (as test_5)."""
        self.place_call()
        self.waiting_call()
        m = self.cmd.mark()
        self.cmd.write("AT#CS")
        self.a.wait(r"^HFP_CALL_HOLD 2 ", TIMEOUT_S)
        self.phone("HFP_CALLS 1,0,1,0,0,%s,129 2,1,0,0,0,%s,129" % (NUMBER, WAITING), r"^HFP_CALLS 2")
        since = self.phone_mark()
        self.ciev("callsetup", 0)
        self.ciev("callheld", 1)
        self.assertEqual(self.cmd_lines(m, "IM" + WAITING), ["OK", "IM" + WAITING])
        # The application reads the call list at the end of the set-up and again 1 s after
        # the held call's report; which of the two events its first reading follows depends
        # on how the phone's answer and its second event cross, and the commands that follow
        # depend on the second reading, as a driver's later press would.
        self.a.wait(r"^HFP_AT AT\+CLCC$", TIMEOUT_S, since=since)
        self.a.wait(r"^HFP_AT AT\+CLCC$", TIMEOUT_S)
        time.sleep(0.5)

    def test_5a_held_call_released(self):
        self.hold_and_take_waiting()
        # The phone ignores the first request; the second releases the held call.
        self.assertEqual(self.phone_request("AT#CF", r"^HFP_CALL_HOLD 1 "), ["AT+CHLD=1"])
        self.assertEqual(self.phone_request("AT#CQ", r"^HFP_CALL_HOLD 0 "), ["AT+CHLD=0"])
        self.phone("HFP_CALLS 2,1,0,0,0,%s,129" % WAITING, r"^HFP_CALLS 1")
        m = self.cmd.mark()
        self.ciev("callheld", 0)
        self.assertEqual(self.cmd_lines(m, "IN"), ["IN"])
        self.assertEqual(self.ended(), ["T1", "MF10", "MG3", "IF"])

    def test_5b_talking_call_ends_waiting_one_stays(self):
        self.place_call()
        self.waiting_call()
        since = self.phone_mark()
        # The talking call ends; the phone lists the waiting one as the only, active, call.
        self.phone("HFP_CALLS 2,1,0,0,0,%s,129" % WAITING, r"^HFP_CALLS 1")
        m = self.cmd.mark()
        self.ciev("callsetup", 0)
        self.assertEqual(self.cmd_lines(m, "IL"), ["IL"])
        self.a.wait(r"^HFP_ANSWER", TIMEOUT_S)
        self.assertEqual(self.at_lines(since), ["AT+CLCC", "ATA"])
        self.phone("HFP_CALLS -", r"^HFP_CALLS 0")
        self.ended()

    def test_5c_voice_dial(self):
        since = self.phone_mark()
        m = self.cmd.mark()
        self.cmd.write("AT#DI")
        self.a.wait(r"^HFP_VREC 1", TIMEOUT_S)
        self.assertEqual(self.at_lines(since), ["AT+BVRA=1"])
        # The phone's voice recognition opens the audio.
        self.phone("SCO_SETUP", r"^SCO_CONNECTED ")
        self.assertEqual(self.audio_lines(m, "T0"), ["OK", "MF10", "MG6", "IG", "T0"])
        m = self.cmd.mark()
        self.phone("SCO_DISCONNECT", r"^SCO_DISCONNECTED ")
        self.assertEqual(self.audio_lines(m, "T1"), ["MF10", "MG3", "IF", "T1"])

    def test_6_endings(self):
        with self.subTest("AT#SH"):
            m = self.cmd.mark()
            self.cmd.write("AT#SH")
            self.disconnected(m)
        with self.subTest("the phone's release"):
            self.connect_by_command()
            m = self.cmd.mark()
            self.phone("RFC_DLC_DISCONNECT %d" % self.dlci(), r"^HFP_AG_CLOSED")
            self.disconnected(m)
        with self.subTest("link loss"):
            self.connect_by_command()
            m = self.cmd.mark()
            self.rig.ctl("LINK_LOSS")
            self.disconnected(m)

    def test_7_call_audio(self):
        """A call's audio through the device threads: silence until the capture runs, the
        far end played as it came, the microphone sent, muted as zeros, and at audio off
        both threads ended and the mixer as it was."""
        root = self.rig.root
        audio = os.path.join(root, AUDIO_DIR)
        os.makedirs(audio, exist_ok=True)
        with open(os.path.join(audio, "mixer_card0.txt"), "w") as f:
            f.write(MIXER)
        os.makedirs(os.path.join(root, "proc", str(MEDIA_SERVER_PID)))
        with open(os.path.join(root, "proc", str(MEDIA_SERVER_PID), "status"), "w") as f:
            f.write("Name:\tmediaserver\n")
        write_wav(os.path.join(root, "data", "test", "mic.wav"),
                  [int(3000 * math.sin(2 * math.pi * 700 * i / 8000)) for i in range(8000 * 2 * FAR_SECONDS)])
        with open(os.path.join(root, "system", "build.prop"), "a") as f:
            f.write("plat.audio.mic_wav=/data/test/mic.wav\n")
        # Noise, so that every run of eight samples appears once.
        rnd = random.Random(29)
        far = [rnd.randint(-8000, 8000) for _ in range(8000 * FAR_SECONDS)]
        far_path = os.path.join(root, "far.wav")
        write_wav(far_path, far)

        self.connect_by_command()
        self.incoming()
        m = self.cmd.mark()
        self.cmd.write("AT#DE")
        self.cmd_lines(m, "VR0")
        m = self.cmd.mark()
        self.ciev("call", 1)
        self.cmd_lines(m, "T1")
        self.ciev("callsetup", 0)
        m = self.cmd.mark()
        log_at = len(self.rig.log_text())
        self.phone("SCO_SETUP", r"^SCO_CONNECTED ")
        self.cmd_lines(m, "T0")
        heard = os.path.join(root, "heard.raw")
        self.phone("SCO_RECORD %s" % heard, r"^SCO_RECORDING ")
        self.phone("SCO_PLAY %s %d" % (far_path, SCO_BYTES), r"^SCO_PLAYED ")
        self.command("AT#DM")
        muted = os.path.join(root, "muted.raw")
        self.phone("SCO_RECORD %s" % muted, r"^SCO_RECORDING ")
        self.phone("SCO_PLAY %s %d" % (far_path, SCO_BYTES), r"^SCO_PLAYED ")
        self.phone("SCO_RECORD -", r"^SCO_RECORDING ")
        self.command("AT#DM")
        stops = self.rig.log_text().count("hfp_audio_stop end")
        since = self.phone_mark()
        m = self.cmd.mark()
        self.cmd.write("AT#TF")
        self.cmd_lines(m, "T1")
        self.a.wait(r"^SCO_DISCONNECTED ", TIMEOUT_S, since=since)
        self.rig.wait_log(r"hfp_audio_stop end", TIMEOUT_S, count=stops + 1)
        log = self.rig.log_text()[log_at:]

        # The first far-end packet starts the capture, then the playback.
        rec = log.find("hfp_audio_record new mediaserver:%d" % MEDIA_SERVER_PID)
        play = log.find("hfp_audio_track new mediaserver:%d" % MEDIA_SERVER_PID)
        self.assertTrue(0 <= rec < play, log[:2000])
        # Until the first captured frame only silence goes back; then the microphone.
        with open(heard, "rb") as f:
            got = f.read()
        self.assertEqual(got[:SCO_BYTES], b"\xff" * SCO_BYTES)
        packets = [got[i:i + SCO_BYTES] for i in range(0, len(got) - SCO_BYTES + 1, SCO_BYTES)]
        sent = [p for p in packets if p != b"\xff" * SCO_BYTES]
        self.assertGreater(len(sent), len(packets) // 2)
        self.assertTrue(any(any(p) for p in sent))
        # Muted: zeros once the command took effect (the last second).
        with open(muted, "rb") as f:
            got = f.read()
        self.assertGreater(len(got), 8000)
        self.assertEqual(got[-8000:], bytes(8000))

        # The track's WAV: both channels alike, silent until the unmute, then the far end as
        # it came, at full volume (found by matching a run of samples).
        channels, wav = read_wav(os.path.join(audio, "track-001.wav"))
        self.assertEqual(channels, 2)
        left, right = wav[0::2], wav[1::2]
        self.assertEqual(left, right)
        self.assertEqual(list(left[:80]), [0] * 80)
        where = {tuple(far[i:i + 8]): i for i in range(len(far) - 8)}
        first = next(i for i in range(len(left) - 8) if tuple(left[i:i + 8]) in where)
        start = where[tuple(left[first:first + 8])]
        self.assertTrue(all(v in (0, -1) for v in left[:first]), first)   # silent, or 0xFF frames
        # A track that ran dry on a busy machine plays silence and goes on where it stopped.
        played = without_gaps(left[first:])
        n = min(len(played), len(far) - start)
        same = sum(1 for k in range(n) if played[k] == far[start + k])
        self.assertGreater(same, 0.9 * n, (first, start, n))
        self.assertGreater(n, 8000)

        # What the playback thread took from the voice path (the debug dump of the frames
        # played) is the far end 30 samples late against the packets it came in: a packet's
        # first sample there is the one 30 before it in the stream.
        with open(os.path.join(root, "data", "media", "0", "dovradebug", "dovra_play.pcm"), "rb") as f:
            played = array.array("h", f.read())
        at = next(i for i in range(len(played) - 8) if tuple(played[i:i + 8]) in where)
        shift = where[tuple(played[at:at + 8])] - at
        self.assertEqual((shift + 30) % (SCO_BYTES // 2), 0, shift)
        same = sum(1 for i in range(at, min(len(played), len(far) - shift)) if played[i] == far[i + shift])
        self.assertGreater(same, 0.9 * (min(len(played), len(far) - shift) - at))

        # Audio off: both threads ended by themselves, the mixer as it was.
        self.assertIn("playThread stoped", log)
        self.assertIn("recordThread stoped", log)
        self.assertNotIn("pthread_join", log)
        with open(os.path.join(audio, "mixer_card0.txt")) as f:
            self.assertEqual(f.read(), MIXER)
        self.ended()
        m = self.cmd.mark()
        self.cmd.write("AT#SH")
        self.disconnected(m)

    def test_8_character_set_ucs2(self):
        """A gateway listing "IRA","GSM","UCS2" gets AT+CSCS="UCS2"; the first "OK" after it
        was queued leaves the phone-book names to be decoded as UCS2 (decodeTyp 6)."""
        decided = r"phonebook_OK_handle set decodeTyp = 6, cmd_type stays 7"
        before = self.rig.count(decided)
        self.phone("HFP_CHARSETS IRA,GSM,UCS2", r"^HFP_CHARSETS ")
        HandsFreeAppTest.charset = "UCS2"
        self.connect_by_command()
        self.rig.wait_log(decided, TIMEOUT_S, before + 1)

if __name__ == "__main__":
    unittest.main()
