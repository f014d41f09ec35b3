"""The real dovrad (supervisor and service) against the emulated controller."""

import os
import re
import signal
import time
import unittest

from rig import Rig, SERVICE_FORK_LINE, sanitizer_reports, service_env

DOVRAD = os.environ.get("DOVRAD", "")
# The supervisor's pause before forking a service that lived less than a second.
RESTART_PAUSE_S = 1.0
RESTARTS_SEEN = 3
RESTART_LINE = re.compile(r"^\d\d-\d\d (\d\d):(\d\d):(\d\d\.\d+) .*dovra_main exit,restarting", re.M)
LINK_UP_LIMIT_S = 3.0
BRINGUP_TIMEOUT_MS = 9000

# The bring-up's trace, in the order it must appear.
BRINGUP_LINES = [
    "send_next_cmd HCI_OP_READ_LOCAL_VERSION",
    "set_bt_config SetAddr 1a2b:5e:c3b2a1",
    "set_bt_config SetBaud 500000",
    "send_next_cmd HCI_VENDOR_READ_RTK_ROM_VERISION",
    "prepare_patch eversion=00",
    "send_next_cmd HCI_VENDOR_CHANGE_BDRATE",
    "################start download fw start",
    "send_next_cmd last index:",
    "normal Download firmware Over, init bt start",
    "onHciEvt patch done:lmp version=",
    "send_next_cmd HCI_CMD_WRITE_LOCAL_NAME(DavOdi_dovra)",
    "onHciEvt write name OK: DavOdi_dovra",
]

# Reliable frames to the host are Command Completes; a few pass first so
# that the fault lands in the middle of the download.
H5_FAULTS = {
    "checksum": "count=2 after=8",
    "crc": "count=2 after=8",
    "length": "count=2 after=8",
    "escape": "count=2 after=8",
    "drop": "count=2 after=8",
    "duplicate": "count=2 after=8",
    "out_of_seq": "count=2 after=8",
    "rx_drop": "count=2 after=8",
    "withhold_ack": "count=3 after=8",
}


def in_order(text, lines):
    pos = 0
    for ln in lines:
        i = text.find(ln, pos)
        if i < 0:
            return ln
        pos = i + len(ln)
    return None


class ServiceTest(unittest.TestCase):
    rig_args = {}

    def make_rig(self, **kw):
        self.assertTrue(os.access(DOVRAD, os.X_OK), "DOVRAD must name the dovrad binary")
        rig = Rig(DOVRAD, **kw)
        self.addCleanup(rig.close)
        return rig

    def start(self, rig):
        rig.start_service()
        t_fork = rig.wait_log(SERVICE_FORK_LINE, 10)
        return t_fork

    def assert_bringup_done(self, rig, downloads=1, baud=500000):
        try:
            rig.wait_emu("downloads_ok", downloads, BRINGUP_TIMEOUT_MS)
            rig.wait_log("write name OK", 5, count=downloads)
        except Exception as e:
            self.fail("bring-up did not complete: %s\n%s" % (e, rig.diag()))
        st = rig.status()
        self.assertEqual(st["download"], "pass", rig.diag())
        self.assertEqual(st["chip_baud"], str(baud))
        self.assertEqual(st["link"], "active")
        self.assertEqual(rig.counters().get("downloads_failed", 0), 0)

    def test_link_up_and_bringup_variant_a(self):
        rig = self.make_rig()
        t_fork = self.start(rig)
        t_link = rig.wait_emu("link", "active", 5000)
        self.assertLess(t_link - t_fork, LINK_UP_LIMIT_S, rig.diag())
        self.assert_bringup_done(rig)
        text = rig.log_text()
        missing = in_order(text, BRINGUP_LINES)
        self.assertIsNone(missing, "missing or out of order: %s\n%s" % (missing, rig.diag()))
        self.assertIn("ConfigCount(22)", text)
        # A first start never sends the raw reset.
        self.assertEqual(rig.counters().get("raw_resets", 0), 0)
        self.assertNotIn("patch error", text)

    def test_bringup_variant_b(self):
        rig = self.make_rig(variant="b")
        self.start(rig)
        self.assert_bringup_done(rig)
        text = rig.log_text()
        self.assertIn("cur bt version is 2161, so set version", text)
        self.assertIn("ConfigCount(45) type(0a)", text)

    def test_bringup_numbering_wraps_past_127(self):
        # 131 fragments: ... 126, 127, 1, 2, 3|0x80; ROM version 1 picks chip id 2.
        rig = self.make_rig(shape="wrap", rom_version=1, emu_args=["--rom-version", "1"])
        self.start(rig)
        self.assert_bringup_done(rig)
        text = rig.log_text()
        self.assertIn("patch Max last index:83", text)
        self.assertIn("prepare_patch chipID:0x2", text)
        self.assertEqual(rig.counters().get("fragment_errors", 0), 0)

    def test_bringup_empty_last_fragment(self):
        rig = self.make_rig(shape="exact")
        self.start(rig)
        self.assert_bringup_done(rig)
        self.assertIn("send_next_cmd last index:94", rig.log_text())

    def test_device_path_and_baud_rate_from_the_command_line(self):
        rig = self.make_rig(baud=921600)
        rig.dovrad_args = [os.path.join(rig.root, "dev", "ttyS0"), "921600"]
        self.start(rig)
        self.assert_bringup_done(rig, baud=921600)
        text = rig.log_text()
        self.assertIn("dovra_main Set g_ulbaudRate 921600", text)
        self.assertIn("set_bt_config SetBaud 921600", text)

    def test_error_status_is_resent_and_answered(self):
        rig = self.make_rig()
        rig.ctl("FAULT status opcode=0xFC6D")
        rig.ctl("FAULT status opcode=0xFC20 after=5 code=0x0C")
        self.start(rig)
        self.assert_bringup_done(rig)
        text = rig.log_text()
        self.assertIn("patch error,received status:1f,cmd=fc6d", text)
        self.assertIn("patch error,received status:0c,cmd=fc20", text)

    def test_late_or_missing_answer_is_resent(self):
        rig = self.make_rig()
        rig.ctl("FAULT delay opcode=0x1001 ms=2500")
        rig.ctl("FAULT noanswer opcode=0xFC20 after=10")
        self.start(rig)
        self.assert_bringup_done(rig)
        text = rig.log_text()
        self.assertGreaterEqual(text.count("patch:cmd timemout,send cmd again"), 2)
        # The late Read Local Version answer arrives while a later step
        # waits, and is only logged.
        self.assertRegex(text, r"patch error:wait for fc(6d|17|20),received:1001")

    def _h5_fault(self, kind):
        rig = self.make_rig()
        rid = rig.ctl("FAULT %s %s" % (kind, H5_FAULTS[kind]))
        self.assertTrue(rid)
        self.start(rig)
        self.assert_bringup_done(rig)
        self.assertGreaterEqual(rig.counters().get("faults_applied", 0), 1, rig.diag())
        text = rig.log_text()
        # Every answer reached the bring-up once and in order: no resend was
        # needed and no stale or foreign answer was seen.
        self.assertNotIn("patch error", text, rig.diag())
        self.assertNotIn("timemout", text, rig.diag())
        # Every command reached the controller once and in order.
        rec = rig.ctl("RECORD 0 1000")
        heads = [ln.split("head=")[1] for ln in rec if "head=" in ln]
        frags = [h for h in heads if h.startswith("20fc")]
        numbers = [int(h[6:8], 16) & 0x7F for h in frags]
        self.assertEqual(numbers, list(range(len(numbers))), rec)

    def test_sync_while_active_restarts_handshake_and_bringup(self):
        rig = self.make_rig()
        self.start(rig)
        self.assert_bringup_done(rig)
        pid = rig.service_pid()
        activations = rig.counters()["link_activations"]
        rig.ctl("SYNC")
        self.assert_bringup_done(rig, downloads=2)
        self.assertEqual(rig.service_pid(), pid, "the same service restarted the handshake")
        self.assertGreater(rig.counters()["link_activations"], activations)
        self.assertEqual(rig.log_text().count("send_next_cmd HCI_VENDOR_CHANGE_BDRATE"), 2)

    def test_killed_service_is_forked_again_and_resets_controller(self):
        rig = self.make_rig()
        self.start(rig)
        self.assert_bringup_done(rig)
        self.assertEqual(rig.counters().get("raw_resets", 0), 0)
        pid = rig.service_pid()
        self.assertIsNotNone(pid)
        # What a rewrite of bt_conf.ini cut off by the kill would leave; the
        # next service removes it, a look-alike of another shape stays.
        data = os.path.join(rig.root, "data", "hux")
        for name in ("bt_conf.ini.Kq83Zb", "bt_conf.ini.Kq83Z"):
            with open(os.path.join(data, name), "w") as f:
                f.write("[CONF")
        os.kill(pid, signal.SIGKILL)
        rig.wait_log("dovra_main exit,restarting", 5)
        rig.wait_emu("raw_resets", 1, 5000)
        self.assert_bringup_done(rig, downloads=2)
        new = rig.service_pid()
        self.assertIsNotNone(new)
        self.assertNotEqual(new, pid)
        self.assertIn("UartDrv_sendhci_reset", rig.log_text())
        left = sorted(n for n in os.listdir(data) if n.startswith("bt_conf.ini"))
        self.assertEqual(left, ["bt_conf.ini", "bt_conf.ini.Kq83Z"])

    def test_first_av_activation_marks_the_stack_ready_and_the_service_stays_up(self):
        rig = self.make_rig()
        self.start(rig)
        self.assert_bringup_done(rig)
        rig.wait_log(r"----RSP: \[IS\]----", 15)
        # The watchdog's first cind check comes 10 s after the stack was
        # ready, past its 10 s wait for it: by then a service never made
        # ready would have ended.
        rig.wait_log(r"cind_sender ", 25)
        self.assertEqual(rig.count(r"because cur BT Init failed timeout"), 0, rig.diag())
        self.assertEqual(rig.count(r"dovra_main exit,restarting"), 0, rig.diag())
        self.assertEqual(rig.counters().get("raw_resets", 0), 0)


def _add_fault_test(kind):
    def t(self):
        self._h5_fault(kind)
    t.__name__ = "test_h5_fault_%s" % kind
    setattr(ServiceTest, t.__name__, t)


for _k in H5_FAULTS:
    _add_fault_test(_k)


class SupervisorTest(unittest.TestCase):
    def test_service_dying_at_once_is_forked_after_a_pause(self):
        import shutil
        import subprocess
        import tempfile
        root = tempfile.mkdtemp(prefix="hux-it.")
        self.addCleanup(shutil.rmtree, root, True)
        # A file where the pseudo-terminals' folder must be: no command
        # pseudo-terminal, so every service ends as soon as it starts.
        with open(os.path.join(root, "dev"), "w") as f:
            f.write("x")
        log = os.path.join(root, "dovrad.log")
        with open(log, "wb") as lf:
            p = subprocess.Popen([DOVRAD], env=service_env(root), stdout=lf, stderr=subprocess.STDOUT)
            try:
                # Three ends of a service, each stamped by the supervisor's log.
                deadline = time.monotonic() + 15
                stamps = []
                while time.monotonic() < deadline and len(stamps) < RESTARTS_SEEN:
                    time.sleep(0.05)
                    text = open(log, "rb").read().decode("latin-1")
                    stamps = RESTART_LINE.findall(text)
            finally:
                p.send_signal(signal.SIGTERM)
                p.wait(5)
        self.assertEqual(sanitizer_reports(root), "")
        self.assertGreaterEqual(len(stamps), RESTARTS_SEEN, text[-2000:])
        self.assertIn(SERVICE_FORK_LINE, text)
        # A service that ends at once is forked again only after the pause.
        secs = [int(h) * 3600 + int(m) * 60 + float(s) for h, m, s in stamps]
        gaps = [(b - a) % 86400 for a, b in zip(secs, secs[1:])]
        for gap in gaps:
            self.assertGreaterEqual(gap, RESTART_PAUSE_S - 0.05, "services forked without a pause: %r" % gaps)


if __name__ == "__main__":
    unittest.main()
