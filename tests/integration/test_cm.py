"""The connection manager in its test build (dovrad_cmtest: the real
connection manager, the tasks not built yet one scripted stand-in) against
the emulated controller and Bumble phones. Scenarios that need the same start
share one rig."""

import re
import unittest

from rig import SERVICE_FORK_LINE, SharedRigTest

BRINGUP_TIMEOUT_S = 30

OP_READ_LOCAL_VERSION = 0x1001
OP_WRITE_SCAN_ENABLE = 0x0C1A
OP_SET_EVENT_MASK = 0x0C01
# The start-up configuration, in order: (opcode, parameters; None where the
# parameters are the controller's own, checked apart).
STARTUP = [
    (OP_READ_LOCAL_VERSION, b""),
    (0x0C18, bytes([0xE0, 0x2E])),                    # Write Page Timeout 0x2EE0
    (0x0C1C, bytes([0x00, 0x01, 0x12, 0x00])),        # Write Page Scan Activity 0x0100/0x0012
    (0x0C43, bytes([0x01])),                          # Write Inquiry Scan Type 1
    (0x0C45, bytes([0x02])),                          # Write Inquiry Mode 2
    (0x0C47, bytes([0x01])),                          # Write Page Scan Type 1
    (0x0C14, b""),                                    # Read Local Name
    (0x0C52, None),                                   # Write Extended Inquiry Response
    (0x0C1E, bytes([0x00, 0x08, 0x00, 0x08])),        # Write Inquiry Scan Activity 0x0800/0x0800
    (0x0C26, bytes([0x60, 0x00])),                    # Write Voice Setting 0x0060
    (0x0C24, bytes([0x20, 0x04, 0x24])),              # Write Class of Device 0x240420
    (OP_WRITE_SCAN_ENABLE, bytes([0x01])),            # Write Scan Enable 0x01
]
# Without the inquiry scan type the controller is taken as older than 2.1:
# no inquiry mode, page scan type, local name read or extended inquiry response.
STARTUP_OLD = [c for c in STARTUP if c[0] not in (0x0C45, 0x0C47, 0x0C14, 0x0C52)]


def record_commands(rig):
    """(opcode, parameter bytes) of every command the host sent, from the emulator's record."""
    out = []
    for ln in rig.ctl("RECORD 0 100000")[1:]:
        words = dict(w.split("=", 1) for w in ln.split()[1:] if "=" in w)
        if words.get("type") != "1":
            continue
        pkt = bytes.fromhex(words["data"])
        out.append((pkt[0] | pkt[1] << 8, pkt[3:]))
    return out


def startup_commands(rig):
    """The commands from the connection manager's Read Local Version through the first
    Write Scan Enable after it."""
    cmds = record_commands(rig)
    # The device manager's own Set Event Mask after the inquiry mode is not the CM's.
    cmds = [c for c in cmds if c[0] != OP_SET_EVENT_MASK]
    ops = [op for op, _ in cmds]
    last = max(i for i, op in enumerate(ops) if op == OP_READ_LOCAL_VERSION)
    end = ops.index(OP_WRITE_SCAN_ENABLE, last)
    return cmds[last:end + 1]


def eir_structures(data):
    """The test's own walk of extended inquiry response bytes: [(type, bytes)] up to the
    first zero length; raises on a structure running past the end."""
    out = []
    i = 0
    while i < len(data) and data[i] != 0:
        n = data[i]
        if i + 1 + n > len(data):
            raise AssertionError("EIR structure at %d runs past the end: %s" % (i, data.hex()))
        out.append((data[i + 1], bytes(data[i + 2:i + 1 + n])))
        i += 1 + n
    return out


def fields(line):
    return dict(w.split("=", 1) for w in line.split()[2:] if "=" in w)


class CmRigTest(SharedRigTest):
    """A rig under the connection-manager test build (DOVRAD_CMTEST). `early` request
    lines are posted as soon as the stand-in's socket is there, before the start-up
    configuration ends; prepare() then waits for CM_EV_READY_IND at hfpApp."""

    binary_env = "DOVRAD_CMTEST"
    early = ["CM_SUBSCRIBE_EVENTS_REQ queue=hfpApp mask=0x3F flags=0xFFFFFFFF"]

    faults = []

    @classmethod
    def prepare(cls, rig):
        for f in cls.faults:
            rig.ctl("FAULT " + f)
        rig.start_service()
        rig.wait_log(SERVICE_FORK_LINE, 10)
        for line in cls.early:
            rig.request(line, timeout=BRINGUP_TIMEOUT_S)
        rig.wait_record(r"^hfpApp CM_EV_READY_IND", BRINGUP_TIMEOUT_S, since=0)
        super().prepare(rig)

    def record_after(self, pattern):
        """Indexes of the recorded lines that match."""
        rx = re.compile(pattern)
        return [i for i, ln in enumerate(self.rig.record_lines()) if rx.search(ln)]


class StartupTest(CmRigTest):
    """Start-up on a 2.1 controller (LMP version 10), with requests posted before it ends."""

    rig_args = {"variant": "b", "debug": True}
    early = CmRigTest.early + [
        "CM_WRITE_PAGE_TIMEOUT_REQ queue=pbapApp timeout=0x2000",
        "cmBuildReadLocalVersionReq queue=sd",
        "CM_READ_LOCAL_NAME_REQ queue=hf",
    ]

    def test_startup_commands_in_order(self):
        got = startup_commands(self.rig)
        self.assertEqual([op for op, _ in got], [op for op, _ in STARTUP], self.rig.diag())
        for (op, params), (_, want) in zip(got, STARTUP):
            if want is not None:
                self.assertEqual(params, want, "opcode 0x%04X" % op)

    def test_eir_carries_exactly_the_local_name(self):
        # The name the bring-up wrote is what Read Local Name gives back.
        written = re.search(r"write name OK: (\S+)", self.rig.log_text()).group(1).encode()
        self.assertEqual(eir_structures(self.startup_eir()), [(0x09, written)])

    def test_ready_then_early_requests_answered_in_arrival_order(self):
        lines = self.rig.record_lines()
        ready = self.record_after(r"^hfpApp CM_EV_READY_IND")
        self.assertEqual(len(ready), 1, "\n".join(lines))
        answers = [self.record_after(p) for p in (r"^pbapApp CM_WRITE_PAGE_TIMEOUT_CFM result=0x00",
                                                  r"^sd CM_READ_LOCAL_VERSION_CFM version=0x0A",
                                                  r"^hf CM_READ_LOCAL_NAME_CFM name=[0-9a-f]+ ")]
        for a in answers:
            self.assertEqual(len(a), 1, "\n".join(lines))
        order = [a[0] for a in answers]
        self.assertLess(ready[0], order[0], "\n".join(lines))
        self.assertEqual(order, sorted(order), "\n".join(lines))
        name = fields(lines[order[2]])["name"]
        self.assertEqual([(0x09, bytes.fromhex(name))], eir_structures(self.startup_eir()))

    def startup_eir(self):
        """The EIR bytes (after the FEC byte) of the start-up's Write Extended Inquiry Response."""
        return [p for op, p in startup_commands(self.rig) if op == 0x0C52][0][1:]


class OldControllerFallbackTest(CmRigTest):
    """The inquiry scan type refused twice: the controller is taken for an old one (version
    byte 1), start-up goes on without inquiry mode, page scan type or EIR, and completes."""

    rig_args = {"variant": "b", "debug": True}
    faults = ["status opcode=0x0C43 count=2 code=0x01"]
    early = CmRigTest.early + ["cmBuildReadLocalVersionReq queue=sd"]
    # (opcode, parameters) from the Read Local Version on.
    expected = [(OP_READ_LOCAL_VERSION, b""), (0x0C18, bytes([0xE0, 0x2E])), (0x0C1C, bytes([0x00, 0x01, 0x12, 0x00])),
                (0x0C43, bytes([0x01])), (0x0C43, bytes([0x00]))] + STARTUP_OLD[4:]

    def test_startup_without_the_newer_settings(self):
        got = startup_commands(self.rig)
        self.assertEqual(got, self.expected, self.rig.diag())

    def test_version_byte_is_one(self):
        self.rig.wait_record(r"^sd CM_READ_LOCAL_VERSION_CFM version=0x01 ", since=0)


class UnansweredScanTypeTest(OldControllerFallbackTest):
    """The inquiry scan type not answered within the 2 s guard: the same fall-back, and the
    late answer changes nothing. (The answer does come, late: without it the device
    manager would hold every later command back for want of a command credit.)"""

    faults = ["delay opcode=0x0C43 ms=3000 count=1"]
    expected = OldControllerFallbackTest.expected[:4] + STARTUP_OLD[4:]


class ListedRevisionTest(CmRigTest):
    """A controller revision whose memory fix is polled on the vendor channel: the polls
    are bounded and start-up still completes with the whole configuration."""

    rig_args = {"variant": "b", "debug": True, "emu_args": ("--hci-revision", "610")}

    def test_startup_completes(self):
        got = startup_commands(self.rig)
        self.assertEqual([op for op, _ in got], [op for op, _ in STARTUP], self.rig.diag())


if __name__ == "__main__":
    unittest.main()
