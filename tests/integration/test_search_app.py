"""The device search of the device-management application in the connection-manager test
build (dovrad_cmtest, the hands-free application in its row too) with five discoverable
Bumble devices: a phone with a 41-character name, a second phone, an unnamed phone, a car
kit and an OBD adapter of the audio/video class. "AT#PR" on the command terminal lists the
two named phones and the adapter once each as "QA[n][addr][name]", "AT#PS" ends the search
with one "QC". The unnamed phone is not listed: the search asks the search manager for
named devices only (its settings are all 0), so the address standing for a missing name is
seen in the unit tests alone."""

import os
import re
import time
import unittest

from phones import PhoneSpec
from rig import SERVICE_FORK_LINE, RigError, SharedRigTest
from test_hfp_app import Terminal, lines_of

TIMEOUT_S = 40
NAME_41 = "Phone with a name of forty-one characters"
PHONE_B = "Phone B"
CAR_KIT = "Car Audio"
OBD = "OBDII Scan"
AUDIO_VIDEO = "240404"     # major class 4
# Rows that may still be the scripted stand-in; one of them is asked to follow the
# connection manager's start, on which the stand-in runs the start-up sequence.
STANDIN_ROWS = ("a2dpApp", "sppApp")
# The hands-free, pairing and device-management applications run in their rows.
APP_SWITCHES = {"CMTEST_HF_APP": "1", "CMTEST_PAIR_APPS": "1"}
QA = re.compile(r"^QA(\d)([0-9A-F]{12})(.*)$")


def start_with_the_applications(rig):
    """The service with the applications of `APP_SWITCHES` in their rows; the stand-in, in
    the first row it keeps, only told of the stack's events."""
    rig.start_service()
    rig.wait_log(SERVICE_FORK_LINE, 10)
    for row in STANDIN_ROWS:
        try:
            rig.request("CM_SUBSCRIBE_EVENTS_REQ queue=%s mask=0x3F flags=0xFFFFFFFF" % row, timeout=10)
            break
        except RigError as e:
            if "never appeared" in str(e):
                break   # every row runs its task: the applications start the stack


class DeviceSearchTest(SharedRigTest):
    binary_env = "DOVRAD_CMTEST"
    rig_args = {"variant": "b", "debug": True,
                "phones": [PhoneSpec(name=NAME_41), PhoneSpec(name=PHONE_B), PhoneSpec(name="", eir=False),
                           PhoneSpec(name=CAR_KIT, cod=AUDIO_VIDEO), PhoneSpec(name=OBD, cod=AUDIO_VIDEO)]}

    service_env = APP_SWITCHES

    @classmethod
    def prepare(cls, rig):
        start_with_the_applications(rig)
        super().prepare(rig)
        cls.cmd = cls.keep(Terminal(os.path.join(rig.root, "dev", "hux")))

    @staticmethod
    def hexaddr(phone):
        return phone.addr.replace(":", "").upper()[:12]

    def start_search(self):
        """"AT#PR" until the stack is ready: before that it answers "QC" alone."""
        end = time.monotonic() + TIMEOUT_S
        while time.monotonic() < end:
            m = self.cmd.mark()
            self.cmd.write("AT#PR")
            time.sleep(1)
            got = lines_of(self.cmd.since(m))
            if "OK" in got:
                return m
        self.fail("the search never started; log:\n%s" % self.rig.diag())

    def test_search_lists_each_device_once_then_one_qc(self):
        named, second, unnamed, car_kit, obd = self.phones
        m = self.start_search()
        self.assertNotIn("searchStart error: g_PbapInst == NULL", self.rig.log_text())
        end = time.monotonic() + TIMEOUT_S
        found = []
        while len(found) < 3 and time.monotonic() < end:
            found = [ln for ln in lines_of(self.cmd.since(m)) if ln.startswith("QA")]
            time.sleep(0.2)
        # Past the third report for a while: a repeat or the car kit would show by now.
        time.sleep(3)
        stop = self.cmd.mark()
        self.cmd.write("AT#PS")
        after = lines_of(self.cmd.wait("QC", stop))
        time.sleep(2)
        reports = [QA.match(ln).groups() for ln in lines_of(self.cmd.since(m)) if ln.startswith("QA")]
        self.assertEqual(sorted(int(n) for n, _, _ in reports), [1, 2, 3], reports)
        by_addr = {a: name for _, a, name in reports}
        self.assertEqual(len(by_addr), 3, reports)
        self.assertEqual(by_addr, {self.hexaddr(named): NAME_41[:40], self.hexaddr(second): PHONE_B,
                                   self.hexaddr(obd): OBD}, reports)
        self.assertNotIn(self.hexaddr(car_kit), by_addr)
        self.assertNotIn(self.hexaddr(unnamed), by_addr)
        self.assertIn("is carket", self.rig.log_text())
        self.assertEqual(after.count("QC"), 1, after)
        self.assertEqual(lines_of(self.cmd.since(stop)).count("QC"), 1)


if __name__ == "__main__":
    unittest.main()
