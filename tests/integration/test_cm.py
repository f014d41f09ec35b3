"""The connection manager in its test build (dovrad_cmtest: the real
connection manager, the tasks not built yet one scripted stand-in) against
the emulated controller and Bumble phones. Scenarios that need the same start
share one rig."""

import re
import time
import unittest

from phones import PhoneSpec
from rig import SERVICE_FORK_LINE, SharedRigTest
from test_dm import record_commands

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


def wait_command(rig, opcode, n=0, timeout=10.0):
    """Waits until the host has sent a command with the opcode after the first n commands."""
    end = time.monotonic() + timeout
    while opcode not in [op for op, _ in record_commands(rig)[n:]]:
        if time.monotonic() > end:
            raise AssertionError("command 0x%04X never sent\n%s" % (opcode, rig.diag()))
        time.sleep(0.05)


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
        cls.hu = rig.ctl("LINKS")[0].split("=", 1)[1]

    def inquire(self, phone, seconds=4):
        """{address: (class, rssi, EIR bytes)} of one inquiry by the phone."""
        n = len(phone.lines)
        phone.send("INQUIRY %d" % seconds)
        phone.wait(r"^INQUIRY_DONE", seconds + 10)
        found = {}
        for ln in phone.lines[n:]:
            m = re.match(r"^FOUND (\S+) cod=0x([0-9A-F]+) rssi=(-?\d+) eir=([0-9a-f]*)$", ln)
            if m:
                found[m.group(1)] = (int(m.group(2), 16), int(m.group(3)), bytes.fromhex(m.group(4)))
        return found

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
        "CM_READ_LOCAL_NAME_REQ queue=a2dpApp",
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
        patterns = (r"^pbapApp CM_WRITE_PAGE_TIMEOUT_CFM result=0x00", r"^sd CM_READ_LOCAL_VERSION_CFM version=0x0A",
                    r"^a2dpApp CM_READ_LOCAL_NAME_CFM name=[0-9a-f]+ ")
        # They are answered after the ready indication: under load that may be after it was seen.
        for p in patterns:
            self.rig.wait_record(p, since=0)
        lines = self.rig.record_lines()
        ready = self.record_after(r"^hfpApp CM_EV_READY_IND")
        self.assertEqual(len(ready), 1, "\n".join(lines))
        answers = [self.record_after(p) for p in patterns]
        for a in answers:
            self.assertEqual(len(a), 1, "\n".join(lines))
        order = [a[0] for a in answers]
        self.assertLess(ready[0], order[0], "\n".join(lines))
        self.assertEqual(order, sorted(order), "\n".join(lines))
        name = fields(lines[order[2]])["name"]
        self.assertEqual([(0x09, bytes.fromhex(name))], eir_structures(self.startup_eir()))

    def test_request_by_its_bytes_reaches_the_named_queue(self):
        # The search manager's row is the stand-in's: an SC_PRIM message by bytes, with the
        # requester's queue written into its second word, is recorded where it lands.
        self.rig.request("post queue=scApp to=sd cls=0x0102 hex=0500ffff0700")
        m = self.rig.wait_record(r"^sd Prim0x0005 class=0x0102 hex=(\S+)", since=0)
        self.assertEqual(m.group(1), "0500" + "1600", "type 5, requester scApp (queue 22)")
        self.assertIn("ERR", self.request_answer("post queue=scApp to=nowhere cls=0x0102 hex=05000000"))

    def request_answer(self, line):
        try:
            return self.rig.request(line)
        except Exception as e:  # noqa: BLE001 - the refusal is the answer
            return "ERR " + str(e)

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


class DiscoveryTest(CmRigTest):
    """A Bumble phone's inquiry while the head unit is discoverable; the local name changed
    through the connection manager."""

    rig_args = {"variant": "b", "phones": (PhoneSpec(name="Alpha"),)}

    def test_1_inquiry_finds_the_head_unit_with_its_class_and_name(self):
        found = self.inquire(self.phones[0])
        self.assertIn(self.hu, found, found)
        cod, _, eir = found[self.hu]
        self.assertEqual(cod, 0x240420)
        written = re.search(r"write name OK: (\S+)", self.rig.log_text()).group(1).encode()
        self.assertEqual(eir_structures(eir), [(0x09, written)])

    def test_2_changed_name_in_the_eir(self):
        name = b"Kombi Radio"
        self.rig.request("cmBuildChangeLocalNameReq queue=scApp name=" + name.hex())
        self.rig.wait_record(r"^scApp CM_CHANGE_LOCAL_NAME_CFM result=0x00 ")
        _, _, eir = self.inquire(self.phones[0])[self.hu]
        self.assertEqual(eir_structures(eir), [(0x09, name)])
        # The name is asked over a page: the head unit must be connectable for it.
        phone = self.phones[0]
        phone.send("NAME " + self.hu)
        m = phone.wait(r"^(NAME|NAME_FAILED) (.*)$", 30)
        self.assertEqual(m.group(1), "NAME_FAILED", "not connectable yet")
        self.rig.request("CM_SET_SCAN_PARAMETER_REQ queue=hfpApp hold=1")
        self.rig.wait_record(r"^hfpApp CM_WRITE_SCAN_ENABLE_CFM result=0x00 ")
        phone.send("NAME " + self.hu)
        m = phone.wait(r"^(NAME|NAME_FAILED) (.*)$", 30)
        self.assertEqual((m.group(1), m.group(2)), ("NAME", name.decode()))

    def test_3_manufacturer_data_after_or_before_the_name(self):
        name, data = b"Kombi Radio", bytes([0x5D, 0x00, 0x01, 0x02, 0x03])
        for option, want in ((1, [(0x09, name), (0xFF, data)]), (2, [(0xFF, data), (0x09, name)])):
            with self.subTest(option=option):
                self.rig.request("cmBuildWriteEirReq queue=scApp options=%d data=%s" % (option, data.hex()))
                self.rig.wait_record(r"^scApp CM_WRITE_EIR_CFM result=0x00 ")
                self.assertEqual(eir_structures(self.inquire(self.phones[0])[self.hu][2]), want)


class ScanModeTest(CmRigTest):
    """Connectable only while a task holds page scan on; hidden and shown again by scan mode."""

    rig_args = {"variant": "b", "debug": True, "phones": (PhoneSpec(name="Alpha", cod="5A020C"),)}

    def test_1_page_fails_while_page_scan_is_off(self):
        self.phones[0].send("CONNECT " + self.hu)
        m = self.phones[0].wait(r"^(CONNECTED|CONNECT_FAILED|ERR CONNECT)(.*)$", 30)
        self.assertIn("[0x4]", m.group(0))

    def test_2_page_scan_held_lets_the_phone_connect(self):
        phone = self.phones[0]
        self.rig.request("CM_SET_SCAN_PARAMETER_REQ queue=hfpApp hold=1")
        self.rig.wait_record(r"^hfpApp CM_WRITE_SCAN_ENABLE_CFM result=0x00 ")
        phone.send("CONNECT " + self.hu)
        phone.wait(r"^CONNECTED", 30)
        m = self.rig.wait_record(r"^hfpApp CM_EV_ACL_CONNECT_IND addr=(\S+) outcome=0x00 incoming=0x01 "
                                 r"classOfDevice=0x005A020C ")
        self.assertEqual(m.group(1), phone.addr)
        wait_command(self.rig, 0x041B)      # Read Remote Supported Features
        phone.send("DISCONNECT 0x13")
        m = self.rig.wait_record(r"^hfpApp CM_EV_ACL_DISCONNECT_IND addr=(\S+) reason=(0x..) ")
        self.assertEqual((m.group(1), m.group(2)), (phone.addr, "0x13"))

    def test_3_hidden_then_shown_again(self):
        phone = self.phones[0]
        self.rig.request("cmBuildSetScanModeReq queue=pbapApp inquiryScanOff=1 pageScanOff=0")
        self.rig.wait_record(r"^pbapApp CM_WRITE_SCAN_ENABLE_CFM result=0x00 ")
        self.assertNotIn(self.hu, self.inquire(phone))
        self.rig.at("AT#DA")
        self.rig.wait_record(r"^pbapApp CM_WRITE_SCAN_ENABLE_CFM result=0x00 ")
        self.assertIn(self.hu, self.inquire(phone))


class HeadUnitInquiryTest(CmRigTest):
    """The head unit's inquiry through the connection manager with two Bumble phones, one
    without an extended inquiry response."""

    rig_args = {"variant": "b", "debug": True,
                "phones": (PhoneSpec(name="Alpha", cod="5A020C"), PhoneSpec(name="Beta", cod="5A0204", eir=False))}

    def result(self, addr):
        m = self.rig.wait_record(r"^sd CM_INQUIRY_RESULT_IND addr=%s .*" % re.escape(addr), 30, since=0)
        return fields(m.group(0))

    def test_1_results_with_class_rssi_and_eir(self):
        n = len(record_commands(self.rig))
        self.rig.request("cmBuildInquiryStartReq queue=sd lap=0x9E8B33")
        alpha, beta = self.phones
        a, b = self.result(alpha.addr), self.result(beta.addr)
        inquiry = [p for op, p in record_commands(self.rig)[n:] if op == 0x0401]
        self.assertEqual(inquiry[0], bytes([0x33, 0x8B, 0x9E, 48, 0]), "LAP 0x9E8B33, length 48, unlimited")
        self.assertEqual((a["classOfDevice"], b["classOfDevice"]), ("0x005A020C", "0x005A0204"))
        for f in (a, b):
            self.assertTrue(-127 <= int(f["rssi"]) <= 20, f)
        self.assertEqual(int(a["eirLength"], 16), len(bytes.fromhex(a["eir"])))
        self.assertIn((0x09, b"Alpha"), eir_structures(bytes.fromhex(a["eir"])))
        self.assertEqual((b["eirLength"], b["eir"]), ("0x00", ""))

    def test_2_second_start_refused_and_only_the_requester_cancels(self):
        self.rig.request("cmBuildInquiryStartReq queue=hfpApp lap=0x9E8B33")
        self.rig.wait_record(r"^hfpApp CM_INQUIRY_CFM result=0x14 ", since=0)
        n = len(record_commands(self.rig))
        self.rig.request("cmBuildInquiryCancelReq queue=hfpApp")
        self.rig.request("cmBuildInquiryCancelReq queue=sd")
        wait_command(self.rig, 0x0402, n)
        cancels = [op for op, _ in record_commands(self.rig)[n:] if op == 0x0402]
        self.assertEqual(cancels, [0x0402])

    def test_3_remote_name_of_the_phone_without_eir(self):
        beta = self.phones[1]
        self.rig.request("cmBuildReadRemoteNameReq queue=sd addr=" + beta.addr)
        m = self.rig.wait_record(r"^sd CM_READ_REMOTE_NAME_CFM result=(0x..) addr=(\S+) name=([0-9a-f]*) ", 30)
        self.assertEqual((m.group(1), m.group(2), bytes.fromhex(m.group(3))), ("0x00", beta.addr, b"Beta"))


def trace_steps(rig):
    """The trace as ("cmd", opcode) and ("done", opcode) items in order: a command sent, and
    the event that completes it (Command Complete, or for Read Remote Version its own
    complete event, for Disconnect the Disconnection Complete)."""
    steps = []
    for cmd, code, op in rig.tshark_fields(["bthci_cmd.opcode", "bthci_evt.code", "bthci_evt.opcode"]):
        if cmd:
            steps.append(("cmd", int(cmd, 0)))
        elif code and int(code, 0) == 0x0E and op:
            steps.append(("done", int(op.split(",")[0], 0)))
        elif code and int(code, 0) == 0x0C:
            steps.append(("done", 0x041D))
        elif code and int(code, 0) == 0x05:
            steps.append(("done", 0x0406))
    return steps


class LocksTest(CmRigTest):
    """DM-range requests from three queues one at a time; detaching every link."""

    rig_args = {"variant": "b", "debug": True,
                "phones": (PhoneSpec(name="Alpha"), PhoneSpec(name="Beta"))}

    @classmethod
    def prepare(cls, rig):
        super().prepare(rig)
        rig.request("CM_SET_SCAN_PARAMETER_REQ queue=hfpApp hold=1")
        rig.wait_record(r"^hfpApp CM_WRITE_SCAN_ENABLE_CFM result=0x00 ")
        for phone in cls.phones:
            phone.send("CONNECT " + cls.hu)
            phone.wait(r"^CONNECTED", 30)
            rig.wait_record(r"^hfpApp CM_EV_ACL_CONNECT_IND addr=%s " % re.escape(phone.addr), 30, since=0)

    def test_1_requests_served_one_at_a_time_in_order(self):
        alpha = self.phones[0]
        lines = [("CM_WRITE_CLASS_OF_DEVICE_REQ queue=a2dpApp cod=0x200404", 0x0C24, r"^a2dpApp CM_WRITE_CLASS_OF_DEVICE_CFM "),
                 ("CM_WRITE_PAGE_TIMEOUT_REQ queue=pbapApp timeout=0x2000", 0x0C18,
                  r"^pbapApp CM_WRITE_PAGE_TIMEOUT_CFM "),
                 ("CM_READ_LOCAL_NAME_REQ queue=sd", 0x0C14, r"^sd CM_READ_LOCAL_NAME_CFM "),
                 ("CM_READ_REMOTE_VERSION_REQ queue=a2dpApp addr=" + alpha.addr, 0x041D,
                  r"^a2dpApp CM_READ_REMOTE_VERSION_CFM result=0x00 addr=%s " % re.escape(alpha.addr))]
        start = len(self.rig.record_lines())
        for line, _, _ in lines:
            self.rig.request(line)
        for _, _, answer in lines:
            self.rig.wait_record(answer, 30)
        rec = self.rig.record_lines()[start:]
        at = []
        for _, _, answer in lines:
            hits = [i for i, ln in enumerate(rec) if re.search(answer, ln)]
            self.assertEqual(len(hits), 1, "\n".join(rec))
            at.append(hits[0])
        self.assertEqual(at, sorted(at), "\n".join(rec))
        # The class of device written is always the head unit's own.
        self.assertEqual([p for op, p in record_commands(self.rig) if op == 0x0C24][-1], bytes([0x20, 0x04, 0x24]))
        steps = trace_steps(self.rig)
        pos = [max(i for i, s in enumerate(steps) if s == ("cmd", op)) for _, op, _ in lines]
        for (_, op, _), p, nxt in zip(lines, pos, pos[1:]):
            done = [i for i in range(p, len(steps)) if steps[i] == ("done", op)]
            self.assertTrue(done and done[0] < nxt, "0x%04X not completed before the next: %s" % (op, steps[p:]))

    def test_2_detach_all_links_in_turn(self):
        start = len(self.rig.record_lines())
        self.rig.request("CM_ACL_DETACH_REQ queue=scApp")
        self.rig.wait_record(r"^scApp CM_ACL_DETACH_CFM result=0x00 ", 30)
        for phone in self.phones:
            self.rig.wait_record(r"^hfpApp CM_EV_ACL_DISCONNECT_IND addr=%s " % re.escape(phone.addr), 30,
                                 since=start)
        rec = self.rig.record_lines()[start:]
        self.assertEqual(len([ln for ln in rec if "CM_ACL_DETACH_CFM" in ln]), 1, "\n".join(rec))
        steps = trace_steps(self.rig)
        disc = [i for i, s in enumerate(steps) if s == ("cmd", 0x0406)]
        self.assertEqual(len(disc), 2, steps)
        between = [s for s in steps[disc[0]:disc[1]] if s == ("done", 0x0406)]
        self.assertEqual(len(between), 1, "the second link detached before the first was gone: %s" % steps)


if __name__ == "__main__":
    unittest.main()
