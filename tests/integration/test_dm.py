"""The device manager in the test build of dovrad (its connection manager a
recording stand-in) against the emulated controller and Bumble phones.
Scenarios that need the same start share one rig."""

import os
import struct
import unittest

from phones import PhoneSpec
from rig import Rig, SERVICE_FORK_LINE

DMTEST = os.environ.get("DOVRAD_DMTEST", "")
BRINGUP_TIMEOUT_S = 20
OP_WRITE_LOCAL_NAME = 0x0C13
OP_SET_EVENT_MASK = 0x0C01


def record_commands(rig):
    """(opcode, parameter bytes) of every command the host sent, from the emulator's record."""
    out = []
    for ln in rig.ctl("RECORD 0 100000")[1:]:
        words = dict(w.split("=", 1) for w in ln.split()[1:] if "=" in w)
        if words.get("type") != "1":
            continue
        head = bytes.fromhex(words["head"])
        out.append((head[0] | head[1] << 8, head[3:]))
    return out


def start_rig(test_cls, **kw):
    """A rig under the test build, brought up; closed at the class's end."""
    if not os.access(DMTEST, os.X_OK):
        raise AssertionError("DOVRAD_DMTEST must name the dovrad_dmtest binary (now %r)" % DMTEST)
    rig = Rig(DMTEST, **kw)
    try:
        rig.start_service()
        rig.wait_log(SERVICE_FORK_LINE, 10)
        rig.wait_log("write name OK", BRINGUP_TIMEOUT_S)
        rig.wait_record(r"^cm DmSetEventMaskCfm status=0x00", BRINGUP_TIMEOUT_S)
    except BaseException:
        rig.close()
        raise
    test_cls.rig = rig


class ControllerInitTest(unittest.TestCase):
    """After the bring-up (LMP version 10): the device manager's own set-up of the controller."""

    @classmethod
    def setUpClass(cls):
        start_rig(cls, variant="b", debug=True)

    @classmethod
    def tearDownClass(cls):
        cls.rig.close()

    def test_init_commands_in_order_after_the_bringup(self):
        cmds = record_commands(self.rig)
        names = [op for op, _ in cmds]
        self.assertIn(OP_WRITE_LOCAL_NAME, names, self.rig.diag())
        after = cmds[names.index(OP_WRITE_LOCAL_NAME) + 1:]
        want = [
            (0x0C5B, bytes([0x01])),
            (0x1005, b""),
            (0x0C33, struct.pack("<HBHH", 1021, 60, 100, 16)),
            (0x1003, b""),
            (OP_SET_EVENT_MASK, struct.pack("<II", 0xFFFFFFFF, 0x3DBFFFFF)),
        ]
        self.assertEqual(after[:len(want)], want, [(hex(o), p.hex()) for o, p in after[:8]])

    def test_one_register_confirmation_to_the_early_request(self):
        # The stand-in registers at its task's start, before the controller is set up.
        lines = [ln for ln in self.rig.record_lines() if " DmRegisterCfm " in ln]
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"^cm DmRegisterCfm user=0x000E hex=01000e00$")

    def test_trace_read_by_tshark_and_btmon_without_malformed_frames(self):
        rows = self.rig.tshark_fields(["frame.number", "bthci_cmd.opcode", "_ws.malformed", "_ws.expert"])
        self.assertTrue(rows, "empty trace")
        self.assertIn("0x0c33", [r[1] for r in rows])
        self.assertEqual([r for r in rows if r[2]], [], "malformed frames")
        text = self.rig.btmon_text()
        self.assertIn("Host Buffer Size", text)
        self.assertNotIn("invalid packet size", text.lower())
        self.assertNotIn("malformed", text.lower())


class DiscoveryTest(unittest.TestCase):
    """A discoverable phone: its name read remotely, and found by an inquiry with extended results."""

    @classmethod
    def setUpClass(cls):
        start_rig(cls, variant="b", phones=[PhoneSpec(name="Pixel-Test", cod="5A020C")])
        try:
            cls.phone, = cls.rig.start_phones()
        except BaseException:
            cls.rig.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.rig.close()

    def test_remote_name(self):
        self.rig.request("dmSendRemoteNameReq addr=%s" % self.phone.addr)
        m = self.rig.wait_record(r"^cm DmRemoteNameCfm status=(\S+) addr=(\S+) name=(\S*) ")
        self.assertEqual(m.groups(), ("0x00", self.phone.addr, b"Pixel-Test".hex()))

    def test_extended_inquiry_result(self):
        self.rig.request("dmSendWriteInquiryModeReq mode=2")
        self.rig.request("dmSendInquiryReq length=2")
        m = self.rig.wait_record(r"^cm DmExtendedInquiryResultInd addr=(\S+) cod=(\S+) ")
        self.assertEqual(m.groups(), (self.phone.addr, "0x005A020C"))
        self.rig.wait_record(r"^cm DmInquiryCfm status=0x00", 20)

    def test_malformed_request_lines_are_refused(self):
        for line in ("dmSendAclOpenReq addr=00:AA:01", "dmSendRemoteNameReq addr=%s extra=1" % self.phone.addr,
                     "dmSendNoSuchReq", "dmSendWriteScanEnableReq scan=0x100"):
            with self.subTest(line=line):
                with self.assertRaisesRegex(Exception, "ERR"):
                    self.rig.request(line)


if __name__ == "__main__":
    unittest.main()
