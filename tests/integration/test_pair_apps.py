"""The pairing and device-management applications in their rows of the connection-manager
test build (CMTEST_PAIR_APPS=1) with Bumble phones: the start-up sequence, pairing by simple
pairing and by legacy PIN (wrong, then right after "AT#MN"), the pair list in bt_conf.ini and
its bonds in sc_db.db, the local name read back by a phone, the PIN limits, Bluetooth off and
on, and deleting entries. The stand-in keeps the other application rows and marks the stack
ready. The scenarios run in order on one rig."""

import configparser
import os
import re
import subprocess
import time

from phones import PhoneSpec
from rig import SERVICE_FORK_LINE, SharedRigTest
from test_hfp_app import Terminal, lines_of

HERE = os.path.dirname(os.path.abspath(__file__))
DB_READER = os.path.join(os.path.dirname(HERE), "stackbase", "sc_db_reader.py")
PY = "/usr/bin/python3"
WAIT_S = 30
STANDIN = "a2dpApp"
LEGACY_PIN = "4729"
ADAPTER_PIN = "2468"
STARTUP_AFTER_NAME = ["MF10", "IA", "MY", "MU1", "QC"]
# A wrong legacy PIN is known only when the security controller's 30 s PIN
# timer ends, started a moment before the phone reports its failure.
PIN_TIMER_S = 30
LOG_PREFIX = re.compile(r"^\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [A-Z]/dovra\(\d+\): ", re.M)


def hexaddr(addr):
    return addr.replace(":", "").upper()[:12]


class PairAppsTest(SharedRigTest):
    binary_env = "DOVRAD_CMTEST"
    rig_args = {"variant": "b", "debug": True,
                "phones": [PhoneSpec(name="PhoneSsp", io="display_yes_no"),
                           PhoneSpec(name="PhoneLegacy", io="keyboard_only", ssp=False, pin=LEGACY_PIN),
                           PhoneSpec(name="Scanner", io="keyboard_only", ssp=False, pin=ADAPTER_PIN)]}
    service_env = {"CMTEST_PAIR_APPS": "1"}

    @classmethod
    def prepare(cls, rig):
        rig.start_service()
        rig.wait_log(SERVICE_FORK_LINE, 10)
        cls.cmd = cls.keep(Terminal(os.path.join(rig.root, "dev", "hux")))
        cls.second = cls.keep(Terminal(os.path.join(rig.root, "dev", "rf_serial")))
        rig.request("CM_SUBSCRIBE_EVENTS_REQ queue=%s mask=0x3F flags=0xFFFFFFFF" % STANDIN, timeout=WAIT_S)
        rig.wait_record(r"^%s CM_EV_READY_IND" % STANDIN, WAIT_S, since=0)
        super().prepare(rig)
        # Page scan is held on by a task (the hands-free manager's listen in the product).
        rig.request("CM_SET_SCAN_PARAMETER_REQ queue=%s hold=1" % STANDIN)
        rig.wait_record(r"^%s CM_WRITE_SCAN_ENABLE_CFM result=0x00 " % STANDIN, WAIT_S)
        cls.hu = rig.ctl("LINKS")[0].split("=", 1)[1]
        cls.cmd.wait("QC", 0)

    # ---- helpers ------------------------------------------------------------------------
    def command(self, line, answer="OK"):
        m = self.cmd.mark()
        self.cmd.write(line)
        return lines_of(self.cmd.wait(answer, m))

    def conf(self):
        c = configparser.ConfigParser(interpolation=None)
        c.read(os.path.join(self.rig.root, "data", "hux", "bt_conf.ini"))
        return c

    def pair_list(self):
        c = self.conf()
        if not c.has_section("PAIRSTLIST"):
            return []
        n = int(c.get("CONFIGURE", "pairlisttotal", fallback="0") or 0)
        return [(c["PAIRSTLIST"].get("addr%d" % i), c["PAIRSTLIST"].get("name%d" % i)) for i in range(n)]

    def bonded(self):
        """The addresses (12 hex digits) with a record in sc_db.db, by the independent reader."""
        path = os.path.join(self.rig.root, "data", "hux", "sc_db.db")
        if not os.path.exists(path):
            return set()
        out = subprocess.run([PY, DB_READER, path], stdout=subprocess.PIPE, check=True).stdout.decode()
        got = set()
        for ln in out.splitlines():
            m = re.match(r"^rec \d+ ([0-9A-F]{4}):([0-9A-F]{2}):([0-9A-F]{6}) .*inuse=1", ln)
            if m:
                got.add(m.group(1) + m.group(2) + m.group(3))
        return got

    def connect(self, phone):
        phone.send("CONNECT " + self.hu)
        phone.wait(r"^CONNECTED", WAIT_S)

    def disconnect(self, phone):
        phone.send("DISCONNECT")
        phone.wait(r"^DISCONNECTED", WAIT_S)

    def wait_until(self, check, what):
        end = time.monotonic() + WAIT_S
        while not check():
            self.assertLess(time.monotonic(), end, what)
            time.sleep(0.1)

    # ---- scenarios ----------------------------------------------------------------------
    def test_1_startup_sequence_once(self):
        got = lines_of(self.cmd.since(0))
        self.assertEqual(got.count("IS"), 1, got)
        start = got.index("IS")
        want = ["IS", "MF10", "MG1", "MMDavOdi_dovra", "IZ", "MN7305"] + STARTUP_AFTER_NAME
        seen = got[start:start + len(want)]
        self.assertRegex(seen[4], r"^IZ[0-9A-F]{12}$")
        seen[4] = "IZ"
        self.assertEqual(seen, want)

    def test_2_ssp_phone_pairs_by_itself(self):
        self.command("AT#DA")
        phone = self.phones[0]
        addr = hexaddr(phone.addr)
        m, m2 = self.cmd.mark(), self.second.mark()
        self.connect(phone)
        phone.send("AUTH")
        phone.wait(r"^AUTH_OK", WAIT_S)
        self.assertIn("PD1", lines_of(self.cmd.wait("PD1", m)))
        self.assertEqual([ln for ln in lines_of(self.second.wait("P3" + addr, m2)) if ln[:2] in ("P1", "P3")],
                         ["P1" + addr, "P3" + addr])
        self.wait_until(lambda: self.pair_list(), "no pair-list entry")
        self.assertEqual(self.pair_list()[0][0], addr)
        self.wait_until(lambda: addr in self.bonded(), "no bond for the phone")
        self.disconnect(phone)

    def test_3_legacy_wrong_pin_then_the_set_one(self):
        phone = self.phones[1]
        addr = hexaddr(phone.addr)
        m, m2 = self.cmd.mark(), self.second.mark()
        self.connect(phone)
        phone.send("AUTH")
        phone.wait(r"^AUTH_FAILED", WAIT_S)
        self.cmd.wait("PD0", m, timeout=PIN_TIMER_S + 15)
        second = [ln for ln in lines_of(self.second.wait("P3" + addr, m2)) if ln[:2] in ("P0", "P2", "P3")]
        self.assertEqual(second, ["P0" + addr, "P2" + addr, "P3" + addr])
        self.assertEqual(len(self.pair_list()), 1)

        self.assertIn("MN" + LEGACY_PIN, self.command("AT#MN" + LEGACY_PIN))
        phone.send("DISCONNECT")
        phone.wait(r"^(DISCONNECTED|ERR DISCONNECT)", WAIT_S)
        m = self.cmd.mark()
        self.connect(phone)
        phone.send("AUTH")
        phone.wait(r"^AUTH_OK", WAIT_S)
        self.cmd.wait("PD1", m)
        self.wait_until(lambda: len(self.pair_list()) == 2, "no second entry")
        self.assertEqual(self.pair_list()[1][0], addr)
        self.wait_until(lambda: addr in self.bonded(), "no bond for the legacy phone")
        self.disconnect(phone)

    def test_4_pair_list_lines(self):
        self.assertEqual([n for _, n in self.pair_list()], ["PhoneSsp", "PhoneLegacy"])
        got = self.command("AT#MX")
        want = ["MX%d%s%s" % (i + 1, a, n) for i, (a, n) in enumerate(self.pair_list())]
        self.assertEqual([ln for ln in got if ln.startswith("MX")], want)
        self.assertEqual(len(want), 2)

    def test_5_local_name_read_by_a_phone(self):
        name = "N" * 39 + "x"
        self.assertIn("MM" + name, self.command("AT#MM" + name))
        refused = self.command("AT#MM" + "y" * 41)
        self.assertFalse([ln for ln in refused if ln.startswith("MM")], refused)
        refused = self.command("AT#MMmy ERR(car")
        self.assertFalse([ln for ln in refused if ln.startswith("MM")], refused)
        phone = self.phones[0]
        mark = len(phone.lines)
        phone.send("NAME " + self.hu)
        got = phone.wait(r"^NAME (.*)$", WAIT_S)
        self.assertEqual(got.group(1), name, phone.lines[mark:])
        self.assertEqual(self.conf().get("CONFIGURE", "localname"), name)

    def test_6_pin_limits(self):
        self.assertIn("MN" + "7" * 15, self.command("AT#MN" + "7" * 15))
        self.assertEqual(self.command("AT#MN" + "8" * 16, answer="ER")[-1], "ER")
        self.assertEqual(self.conf().get("CONFIGURE", "passkey"), "7" * 15)

    def test_6b_auto_connect_switch(self):
        self.assertIn("MF00", self.command("AT#MH"))
        self.assertEqual(self.conf().get("CONFIGURE", "autoconnect"), "0")
        self.assertIn("MF10", self.command("AT#MG"))
        self.assertEqual(self.conf().get("CONFIGURE", "autoconnect"), "1")

    def test_7_bluetooth_off_hides_the_head_unit(self):
        phone = self.phones[0]
        self.command("AT#PO1")
        mark = len(phone.lines)
        phone.send("INQUIRY 4")
        phone.wait(r"^INQUIRY_DONE", WAIT_S)
        found = [ln for ln in phone.lines[mark:] if ln.startswith("FOUND " + self.hu)]
        self.assertEqual(found, [])
        phone.send("CONNECT " + self.hu)
        self.assertIn("[0x4]", phone.wait(r"^(CONNECTED|CONNECT_FAILED|ERR CONNECT).*$", WAIT_S).group(0))

        self.command("AT#PO0")
        mark = len(phone.lines)
        phone.send("INQUIRY 4")
        phone.wait(r"^INQUIRY_DONE", WAIT_S)
        self.assertTrue([ln for ln in phone.lines[mark:] if ln.startswith("FOUND " + self.hu)], phone.lines[mark:])
        self.connect(phone)
        self.disconnect(phone)

    def test_8_deleting_entries_and_bonds(self):
        entries = self.pair_list()
        self.assertEqual(len(entries), 2)
        self.command("AT#DV2")
        self.wait_until(lambda: len(self.pair_list()) == 1, "entry 2 not deleted")
        self.assertEqual(self.pair_list()[0][0], entries[0][0])
        self.wait_until(lambda: entries[1][0] not in self.bonded(), "bond of entry 2 kept")
        last = self.conf().get("CONFIGURE", "lastaddr")
        self.assertEqual(last.replace(":", ""), entries[0][0])
        self.command("AT#DV")
        self.wait_until(lambda: not self.pair_list(), "list not emptied")
        self.wait_until(lambda: not os.path.exists(os.path.join(self.rig.root, "data", "hux", "sc_db.db")),
                        "sc_db.db kept")
        self.assertEqual(self.conf().get("CONFIGURE", "lastaddr"), "0000:00:000000")

    def test_8b_pairing_with_a_given_pin_stores_the_adapter(self):
        """"AT#DB" with a PIN pairs from the head unit 1.5 s later, answering that PIN once,
        and lists the device as the OBD adapter."""
        phone = self.phones[2]
        addr = hexaddr(phone.addr)
        m = self.cmd.mark()
        self.cmd.write("AT#DB" + addr + ADAPTER_PIN)
        self.cmd.wait("PD1", m)
        self.wait_until(lambda: self.pair_list() == [(addr, "OBDII")], "no OBD entry: %r" % self.pair_list())
        self.assertEqual(self.conf().get("CONFIGURE", "obdaddr"), addr)
        self.wait_until(lambda: addr in self.bonded(), "no bond for the adapter")

    def test_9_no_pin_in_the_log(self):
        # Each line's time and process id stand before its text; a PIN is a number of its own
        # (the digits may well stand inside a process id or a longer number).
        text = LOG_PREFIX.sub("", self.rig.log_text())
        for pin in (LEGACY_PIN, ADAPTER_PIN, "7305", "7" * 15):
            found = re.search(r"^.*(?<!\d)%s(?!\d).*$" % pin, text, re.M)
            self.assertIsNone(found, found and found.group(0))


class BootReconnectTest(SharedRigTest):
    """The service starting with auto-connect on and a last address stored (run mode 0): after
    the start-up sequence the hands-free application (CMTEST_HF_APP=1) connects to that phone,
    whose pairing the pairing application answers."""

    binary_env = "DOVRAD_CMTEST"
    rig_args = {"variant": "b", "debug": True, "phones": [PhoneSpec(name="PhoneG", io="no_io")]}
    GATEWAY_CHANNEL = 3
    service_env = {"CMTEST_PAIR_APPS": "1", "CMTEST_HF_APP": "1"}

    @classmethod
    def prepare(cls, rig):
        super().prepare(rig)
        cls.a = cls.phones[0]
        cls.a.send("HFP_AG_RECORD %d" % cls.GATEWAY_CHANNEL)
        cls.a.wait(r"^HFP_AG_RECORD ")
        cls.a.send("HFP_AG_LISTEN %d" % cls.GATEWAY_CHANNEL)
        cls.a.wait(r"^HFP_AG_LISTENING %d" % cls.GATEWAY_CHANNEL)
        a = hexaddr(cls.a.addr)
        cls.hexaddr = a
        os.makedirs(os.path.join(rig.root, "data", "hux"), exist_ok=True)
        with open(os.path.join(rig.root, "data", "hux", "bt_conf.ini"), "w") as f:
            f.write("[CONFIGURE]\nlastaddr=%s:%s:%s\nautoconnect=1\n" % (a[0:4], a[4:6], a[6:12]))
        rig.start_service()
        rig.wait_log(SERVICE_FORK_LINE, 10)
        cls.cmd = cls.keep(Terminal(os.path.join(rig.root, "dev", "hux")))
        rig.request("CM_SUBSCRIBE_EVENTS_REQ queue=%s mask=0x3F flags=0xFFFFFFFF" % STANDIN, timeout=WAIT_S)
        rig.wait_record(r"^%s CM_EV_READY_IND" % STANDIN, WAIT_S, since=0)

    def test_connects_to_the_last_phone_after_the_start_up(self):
        got = lines_of(self.cmd.wait("IB", 0, timeout=60))
        self.assertIn("QC", got)
        self.assertLess(got.index("QC"), got.index("IB"), got)
        self.a.wait(r"^HFP_AG_OPEN", WAIT_S)
        self.assertEqual(lines_of(self.cmd.wait("JH" + self.hexaddr, 0))[-1], "JH" + self.hexaddr)
        # The phone had no key: the connect paired it, answered by the pairing application.
        self.assertIn("PD1", got)
