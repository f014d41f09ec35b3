"""The hands-free application's delayed actions against the Bumble gateway (as
test_hfp_app.py): the AT sender with a silent and a refusing phone, redial, the incoming
call without a number, auto-answer, the unanswered dial, the reconnect after a link loss;
and, on a rig whose phone is in the pair list from the start, the phone connecting by
itself, the Apple phone's UUIDs and the stalled connect that ends the service, after which
the next service reconnects by itself."""

import configparser
import os
import time
import unittest

from rig import RigError
from test_hfp_app import APP_SETUP_AT, NUMBER, TIMEOUT_S, HandsFreeAppRig, lines_of

APPLE_UUIDS = ["UU0000113200001000800000805F9B34FB", "UU0000111600001000800000805F9B34FB",
               "UU020303021D19415F86F222A2106A0A77", "UU00000000DECAFADEDECADEAFDECACAFE",
               "UU0000110E00001000800000805F9B34FB", "UU0000110F00001000800000805F9B34FB",
               "UU0000110C00001000800000805F9B34FB", "UU0000110A00001000800000805F9B34FB",
               "UU0000112F00001000800000805F9B34FB", "UU0000111F00001000800000805F9B34FB",
               "UU0000120300001000800000805F9B34FB", "UU0000100000001000800000805F9B34FB"]
# Generous: the delays themselves are 3 to 30 s.
LONG_S = 60
RESTART_LINE = "dovra_main exit,restarting"
# The stand-in's row while the pairing and device-management applications run in theirs.
STANDIN_ROW = "a2dpApp"
APP_COMMANDS = ["+CGMI", "+CGMM", "+NREC", "+CSCS", "+CLIP", "+CCWA"]


def command_rows(rows):
    """(direction, AT code) of the application's set-up commands and what followed each,
    from the head unit's "AT+CGMI" on."""
    seq = [(r[1], r[2]) for r in rows if len(r) > 2]
    return seq[seq.index(("0x00", "+CGMI")):]


class HandsFreeAppTimersTest(HandsFreeAppRig):

    def test_1_silent_and_refusing_phone(self):
        # The phone leaves AT+CGMI unanswered and refuses AT+NREC.
        self.phone("HFP_SILENT CGMI", r"^HFP_SILENT ")
        self.phone("HFP_REFUSE NREC", r"^HFP_REFUSE ")
        rows, since = self.connect_by_command()
        self.assertEqual(self.setup_lines(since)[-len(APP_SETUP_AT):], APP_SETUP_AT)
        seq = command_rows(rows)
        sent = [c for d, c in seq if d == "0x00"]
        # The list's query, then the selection at a time of its own.
        if sent.count("+CSCS") == 2:
            k = sent.index("+CSCS", sent.index("+CSCS") + 1)
            del sent[k]
            del seq[[i for i, (d, c) in enumerate(seq) if (d, c) == ("0x00", "+CSCS")][1]]
        self.assertEqual(sent, APP_COMMANDS, seq)
        after = {c: seq[k - 1] for k, (d, c) in enumerate(seq) if d == "0x00" and k}
        # AT+CGMM left without an answer to AT+CGMI (2 s later), AT+CSCS right after the ERROR.
        self.assertEqual(after["+CGMM"], ("0x00", "+CGMI"), seq)
        self.assertEqual(after["+CSCS"], ("0x01", "ERROR"), seq)
        for c in ("+NREC", "+CLIP", "+CCWA"):
            self.assertEqual(after[c], ("0x01", "OK"), seq)
        self.assertEqual(self.rig.count(r"send_cmd_timeout error: waiting for ok failed,send next at cmd"), 1)
        self.phone("HFP_SILENT off", r"^HFP_SILENT ")
        self.phone("HFP_REFUSE off", r"^HFP_REFUSE ")

    def test_2_redial(self):
        self.assertEqual(self.phone_request("AT#DH", r"^HFP_AT AT\+BLDN$"), ["AT+BLDN"])

    def test_3_incoming_without_number(self):
        m = self.cmd.mark()
        self.ciev("callsetup", 1)
        self.phone("HFP_RING", r"^HFP_SENT RING")
        # No +CLIP: the call is reported 12 s after its set-up.
        self.assertEqual(self.cmd_lines(m, "IDUnknown"), ["VR1", "MF10", "MG5", "IDUnknown"])
        m = self.cmd.mark()
        self.ciev("callsetup", 0)
        self.assertEqual(self.cmd_lines(m, "IF"), ["VR0", "MF10", "MG3", "IF"])

    def without_clcc(self, since):
        # The call-list queries of a call whose number is not known yet come and go with
        # the timing of the +CLIP.
        return [ln for ln in self.at_lines(since) if ln != "AT+CLCC"]

    def test_4_auto_answer(self):
        self.assertEqual(self.command("AT#MP"), ["MF19", "OK"])
        try:
            since = self.phone_mark()
            self.assertEqual(self.incoming(), ["VR1", "MF19", "MG5", "ID" + NUMBER])
            # Nobody answers: the application does, 9 s after the RING.
            self.a.wait(r"^HFP_ANSWER", LONG_S)
            self.assertEqual(self.without_clcc(since), ["ATA"])
            self.ciev("call", 1)
            self.ciev("callsetup", 0)
            self.ended()
            # Answered by hand: the automatic answer is not sent as well.
            self.incoming()
            since = self.phone_mark()
            self.cmd.write("AT#DE")
            self.a.wait(r"^HFP_ANSWER", TIMEOUT_S)
            self.ciev("call", 1)
            self.ciev("callsetup", 0)
            time.sleep(10)
            self.assertEqual(self.without_clcc(since), ["ATA"])
            self.ended()
        finally:
            self.assertEqual(self.command("AT#MQ"), ["MF10", "OK"])

    def test_5_unanswered_dial(self):
        since = self.phone_mark()
        m = self.cmd.mark()
        self.cmd.write("AT#DW" + NUMBER)
        # The phone takes the command but never places the call: sent again after 3 s,
        # ended after 6 s.
        self.a.wait(r"^HFP_DIAL %s;$" % NUMBER, TIMEOUT_S)
        got = self.cmd_lines(m, "IF")
        self.assertEqual(self.at_lines(since), ["ATD%s;" % NUMBER] * 2)
        self.assertEqual(got, ["OK", "T1", "MF10", "MG3", "IF"])

    def test_6_link_loss_during_call(self):
        self.incoming()
        m = self.cmd.mark()
        self.cmd.write("AT#DE")
        self.a.wait(r"^HFP_ANSWER", TIMEOUT_S)
        self.ciev("call", 1)
        self.ciev("callsetup", 0)
        self.cmd_lines(m, "IG")
        m, s, since = self.cmd.mark(), self.second.mark(), self.phone_mark()
        self.rig.ctl("LINK_LOSS")
        got = self.cmd_lines(m, "MG1")
        self.assertEqual(got, ["MF10", "MG3", "IF", "IA", "MF10", "MG1"])
        # The first reconnect comes by itself, 6 s after the loss.
        m2 = self.cmd.mark()
        self.assertEqual(self.cmd_lines(m2, "IV", LONG_S), ["IV"])
        self.connected(m2, s, since)

    def cmd_lines(self, mark, last, timeout=TIMEOUT_S):
        return lines_of(self.cmd.wait(last, mark, timeout))


class HandsFreeAppRestartTest(HandsFreeAppRig):
    """The phone is in the pair list before the service starts (as after an earlier
    pairing), so its name is known and a connect watchdog keeps it as the last device. The
    pairing and device-management applications run in their rows (CMTEST_PAIR_APPS=1): the
    pairing application answers the security controller, the device-management application
    holds the auto-connect switch its start-up sequence reads."""

    name = "PhoneG"
    service_env = dict(HandsFreeAppRig.service_env, CMTEST_PAIR_APPS="1")

    @classmethod
    def before_service(cls, rig):
        phone = rig.start_phones()[0]
        hexaddr = phone.addr.replace(":", "").upper()[:12]
        path = os.path.join(rig.root, "data", "hux")
        os.makedirs(path, exist_ok=True)
        with open(os.path.join(path, "bt_conf.ini"), "w") as f:
            f.write("[CONFIGURE]\npairlisttotal=1\n[PAIRSTLIST]\naddr0=%s\nname0=%s\n" % (hexaddr, cls.name))

    @classmethod
    def started(cls, rig, timeout=TIMEOUT_S):
        """As the rig's, from the A2DP application's row: the device-management one is the
        application's own here."""
        rig.request("CM_SUBSCRIBE_EVENTS_REQ queue=%s mask=0x3F flags=0xFFFFFFFF" % STANDIN_ROW, timeout=timeout)
        rig.wait_record(r"^%s CM_EV_READY_IND" % STANDIN_ROW, TIMEOUT_S, since=0)


    def lastaddr(self):
        conf = configparser.ConfigParser()
        conf.read(os.path.join(self.rig.root, "data", "hux", "bt_conf.ini"))
        return conf["CONFIGURE"].get("lastaddr", "")

    def reattach(self):
        """After the supervisor forked a new service: its stand-in socket and its start-up.
        The terminals stay open: the supervisor keeps them across services, and the new
        service's start-up lines come before it reads the stand-in's first request."""
        rig = self.rig
        if rig.cm_sock:
            rig.cm_sock.close()
            rig.cm_sock = None
        end = time.monotonic() + LONG_S
        while True:
            try:
                self.started(rig, timeout=5)
                break
            except (RigError, OSError):
                rig.cm_sock = None
                if time.monotonic() > end:
                    raise
                time.sleep(0.2)
        rig.wait_log("at_send_init", TIMEOUT_S, count=2)

    def test_1_phone_connects_by_itself(self):
        c, s, since = self.cmd.mark(), self.second.mark(), self.phone_mark()
        self.phone("HFP_AG_CONNECT %s" % self.hu, r"^HFP_AG_OPEN ")
        self.assertNotIn("IV", lines_of(self.cmd.wait("MG3", c)))
        self.connected(c, s, since)

    def test_2_apple_phone(self):
        m = self.cmd.mark()
        self.cmd.write("AT#SH")
        self.disconnected(m)
        self.phone("HFP_MODEL Apple iPhone", r"^HFP_MODEL ")
        try:
            c, s = self.cmd.mark(), self.second.mark()
            self.command("AT#SC" + self.hexaddr)
            # +CGMI answered within the 200 ms before the connection is reported.
            got = lines_of(self.second.wait("UE", s))
            want = ["IB", "JH" + self.hexaddr, "SA" + self.name, "US"] + APPLE_UUIDS + ["UE"]
            self.assertEqual(got[-len(want):], want, got)
            self.assertEqual(got.count("US"), 1, got)
            self.cmd_lines(c, "MG3")
        finally:
            self.phone("HFP_MODEL Bumble Gateway One", r"^HFP_MODEL ")

    def test_3_stalled_connect_ends_the_service(self):
        m = self.cmd.mark()
        self.cmd.write("AT#SH")
        self.disconnected(m)
        self.phone("HFP_AG_STALL on", r"^HFP_AG_STALL ")
        self.assertEqual(self.command("AT#SC" + self.hexaddr), ["IV", "MF10", "MG1", "OK"])
        self.a.wait(r"^HFP_STALLED ", TIMEOUT_S)
        # No answer from the phone: the connect watchdog ends the service after 30 s, keeping
        # the paired phone as the last device; the supervisor starts the next one.
        self.rig.wait_log(r"hfp_query_connect_delay_handle Because Cur Addr pair success link timeout", LONG_S)
        self.rig.wait_log(r"hfp_query_connect_delay_handle ExitProcess", TIMEOUT_S)
        self.rig.wait_log(RESTART_LINE, TIMEOUT_S)
        a = self.hexaddr
        self.assertEqual(self.lastaddr(), "%s:%s:%s" % (a[0:4], a[4:6], a[6:12]))
        self.phone("HFP_AG_STALL off", r"^HFP_AG_STALL ")
        c, s, since = self.cmd.mark(), self.second.mark(), self.phone_mark()
        self.reattach()
        # The next service (run mode 1, auto-connect on) connects to the last device by
        # itself, 3 s after its start-up lines, with no command.
        got = lines_of(self.cmd.wait("IV", c, LONG_S))
        self.assertIn("QC", got)
        self.assertLess(got.index("QC"), got.index("IV"), got)
        self.connected(c, s, since)


if __name__ == "__main__":
    unittest.main()
