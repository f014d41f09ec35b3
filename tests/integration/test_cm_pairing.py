"""Pairing and bonds through the real connection manager and security
controller (dovrad_cmtest) with Bumble phones: PIN and simple pairing started
by either side, the bond record in sc_db.db, reconnects answered from it (also
after a restart of the service), re-pairing over the record, a key the phone
lost, debonding, and two phones at once. The stand-in plays the security
application: each test answers the indications itself, or leaves them
unanswered. The tests of a class run in order on one rig."""

import json
import os
import re
import signal
import subprocess
import time
import unittest

from phones import PhoneSpec
from rig import STANDIN_SOCK
from test_cm import CmRigTest
from test_dm import record_commands

HERE = os.path.dirname(os.path.abspath(__file__))
DB_READER = os.path.join(os.path.dirname(HERE), "stackbase", "sc_db_reader.py")
DB_PATH = os.path.join("data", "hux", "sc_db.db")
PY = "/usr/bin/python3"
PIN = "4711"
WRONG_PIN = "0815"
WAIT_S = 30
# Until an application activates the security controller, its indications go here.
APP = "hfpApp"

OP_LINK_KEY_REPLY = 0x040B
OP_PIN_REPLY = 0x040D
OP_IO_CAP_REPLY = 0x042B
OP_CONFIRM_NEG_REPLY = 0x042D
OP_IO_CAP_NEG_REPLY = 0x0434
OP_DELETE_STORED_LINK_KEY = 0x0C12
IO_DISPLAY_YES_NO = 1
AUTH_GENERAL_BONDING = 4
REASON_HOST_REJECTED = 0x38
FAILED = "0x02"


def fields(line):
    return dict(w.split("=", 1) for w in line.split()[2:] if "=" in w)


def mapped_key_type(hci_type):
    """The record's key type for the controller's link-key type."""
    return {0: 0, 1: 0, 2: 0, 6: 0, 3: 3, 4: 4, 5: 5}.get(hci_type, 255)


def addr_bytes(addr):
    """The address as the HCI parameters carry it (least significant byte first)."""
    return bytes.fromhex(addr.replace(":", ""))[::-1]


def log_addr(addr):
    """The address as the service's log lines write it (NAP:UAP:LAP)."""
    b = addr.replace(":", "")
    return "%s:%s:%s" % (b[:4], b[4:6], b[6:])


def phone_key(rig, i):
    """The link key phone i's key store holds for the head unit, or None."""
    try:
        with open(rig.phone_keys(i)) as f:
            store = json.load(f)
    except FileNotFoundError:
        return None
    for entries in store.values():
        for peer, keys in entries.items():
            if "link_key" in keys:
                return keys["link_key"]["value"]
    return None


class PairingRigTest(CmRigTest):
    """A rig with the head unit connectable and the PIN set by "AT#MN"."""

    rig_args = {"variant": "b", "debug": True}

    @classmethod
    def prepare(cls, rig):
        super().prepare(rig)
        cls.connectable(rig)

    @classmethod
    def connectable(cls, rig):
        rig.at("AT#MN" + PIN)
        rig.request("CM_SET_SCAN_PARAMETER_REQ queue=hfpApp hold=1")
        rig.wait_record(r"^hfpApp CM_WRITE_SCAN_ENABLE_CFM result=0x00 ", WAIT_S)

    # ---- the record file ----------------------------------------------------
    def records(self):
        """{address: fields} of the records in use, by the independent reader; one per address."""
        path = os.path.join(self.rig.root, DB_PATH)
        if not os.path.exists(path):
            return {}
        out = subprocess.run([PY, DB_READER, path], stdout=subprocess.PIPE, check=True).stdout.decode()
        recs = {}
        for ln in out.splitlines():
            m = re.match(r"^rec \d+ ([0-9A-F]{4}):([0-9A-F]{2}):([0-9A-F]{6}) (.*) name=(.*) (cod=.*)$", ln)
            if not m:
                continue
            nap, uap, lap = m.group(1), m.group(2), m.group(3)
            addr = ":".join([nap[:2], nap[2:], uap, lap[:2], lap[2:4], lap[4:]])
            f = dict(w.split("=", 1) for w in (m.group(4) + " " + m.group(6)).split())
            f["name"] = m.group(5)
            self.assertNotIn(addr, recs, "two records for %s:\n%s" % (addr, out))
            recs[addr] = f
        return recs

    def assert_record(self, i, key_type, name, cod=None):
        """Phone i's record: in use, byte 9 16, the phone's key, name and class (`cod` where the
        head unit could not learn it), untrusted, the key type mapped."""
        phone = self.phones[i]
        rec = self.records().get(phone.addr)
        self.assertIsNotNone(rec, self.records())
        self.assertEqual((rec["inuse"], rec["status"], rec["name"], rec["cod"], rec["trusted"]),
                         ("1", "16", name, phone.spec.cod if cod is None else cod, "0"), rec)
        self.assertEqual(rec["key"], phone_key(self.rig, i), "the key the phone stored")
        self.assertEqual(int(rec["type"]), mapped_key_type(key_type), rec)

    # ---- the stand-in's record -------------------------------------------------
    def mark(self):
        return len(self.rig.record_lines())

    def app(self, pattern, since=None, queue=APP):
        """Fields of the first line at `queue` matching after `since` (default: after the last match)."""
        m = self.rig.wait_record(r"^%s %s.*" % (queue, pattern), WAIT_S, since=since)
        return fields(m.group(0))

    def lines_since(self, start, pattern):
        return [ln for ln in self.rig.record_lines()[start:] if re.search(pattern, ln)]

    def request(self, line):
        self.rig.request(line)

    # ---- the trace ---------------------------------------------------------------
    def commands(self, opcode, since=0):
        """Parameters of every command with the opcode the head unit sent after the first `since`."""
        return [p for op, p in record_commands(self.rig)[since:] if op == opcode]

    def n_commands(self):
        return len(record_commands(self.rig))

    def key_notification_type(self, addr):
        """Key type of the last Link Key Notification for the address in the btsnoop trace."""
        rows = self.rig.tshark_fields(["bthci_evt.bd_addr", "bthci_evt.key_type"], "bthci_evt.code == 0x18")
        types = [int(t, 0) for a, t in rows if a.lower() == addr.lower()]
        self.assertTrue(types, rows)
        return types[-1]

    # ---- the service ------------------------------------------------------------
    def restart_service(self):
        """Ends the running service; the supervisor forks a new one, which starts afresh
        (subscription, ready, connectable, PIN) with its own record."""
        sock = self.rig.standin_path(STANDIN_SOCK)
        st = os.stat(sock)
        old = (st.st_ino, st.st_ctime_ns)
        restarts = self.rig.count("dovra_main exit,restarting")
        os.kill(self.rig.service_pid(), signal.SIGTERM)
        self.rig.wait_log("dovra_main exit,restarting", WAIT_S, count=restarts + 1)
        end = time.monotonic() + WAIT_S
        while True:
            try:
                st = os.stat(sock)
                if (st.st_ino, st.st_ctime_ns) != old:
                    break
            except FileNotFoundError:
                pass
            self.assertLess(time.monotonic(), end, "no new stand-in socket\n" + self.rig.diag())
            time.sleep(0.05)
        self.rig.cm_sock.close()
        self.rig.cm_sock = None
        self.rig.record_pos = 0
        for line in self.early:
            self.rig.request(line, timeout=WAIT_S)
        self.rig.wait_record(r"^hfpApp CM_EV_READY_IND", WAIT_S, since=0)
        self.connectable(self.rig)

    # ---- the phones ----------------------------------------------------------------
    def connect_from_phone(self, phone):
        phone.send("CONNECT " + self.hu)
        phone.wait(r"^CONNECTED", WAIT_S)

    def features_read(self):
        """Read Remote Supported Features Complete events in the btsnoop trace."""
        return len(self.rig.tshark_fields(["frame.number"], "bthci_evt.code == 0x0b"))

    def phone_link_up(self, phone):
        """The phone pages the head unit and the head unit has read its features (a bonding
        asked before the device manager knows the phone's simple pairing support sets the
        link up again with authentication)."""
        start, read = self.mark(), self.features_read()
        self.connect_from_phone(phone)
        self.rig.wait_record(r"^hfpApp CM_EV_ACL_CONNECT_IND addr=%s outcome=0x00 " % re.escape(phone.addr), WAIT_S,
                             since=start)
        end = time.monotonic() + WAIT_S
        while self.features_read() == read:
            self.assertLess(time.monotonic(), end, "the phone's features were never read")
            time.sleep(0.1)

    def phone_pairs(self, phone):
        """The phone pages the head unit and asks for authentication."""
        self.connect_from_phone(phone)
        phone.send("AUTH")

    def disconnect(self, phone):
        start = self.mark()
        phone.send("DISCONNECT 0x13")
        self.rig.wait_record(r"^hfpApp CM_EV_ACL_DISCONNECT_IND addr=%s " % re.escape(phone.addr), WAIT_S,
                             since=start)
        phone.wait(r"^DISCONNECTED", WAIT_S)

    def bond_ind(self, phone, result, since):
        ind = self.app(r"SC_BOND_IND result=%s cod=\S+ addr=%s " % (result, re.escape(phone.addr)), since)
        return ind

    def no_bond_for(self, phone):
        self.assertNotIn(phone.addr, self.records())


class LegacyPinTest(PairingRigTest):
    """A phone without simple pairing that answers with the PIN: pairing started by the phone
    (wrong PIN, then the configured one) and by the head unit."""

    rig_args = {"variant": "b", "debug": True,
                "phones": (PhoneSpec(name="Alpha", cod="5A020C", io="keyboard_only", ssp=False, pin=PIN),)}

    def pin_asked(self, phone, start, cod=None):
        """SC_PASSKEY_IND with the name read over the air and the class of the incoming link
        (`cod` for a link the head unit opened, whose class it does not learn)."""
        ind = self.app(r"SC_PASSKEY_IND ", start)
        self.assertEqual((ind["addr"], ind["cod"], bytes.fromhex(ind["name"])),
                         (phone.addr, cod or "0x00" + phone.spec.cod, phone.spec.name.encode()))
        return ind

    def test_1_wrong_pin_fails_with_no_record(self):
        phone = self.phones[0]
        start = self.mark()
        self.phone_pairs(phone)
        self.pin_asked(phone, start)
        self.request("scBuildPasskeyRes queue=hfpApp accept=1 addr=%s pin=%s" % (phone.addr, WRONG_PIN.encode().hex()))
        phone.wait(r"^AUTH_FAILED", WAIT_S)
        self.bond_ind(phone, FAILED, start)
        self.no_bond_for(phone)
        self.disconnect(phone)

    def test_2_configured_pin_bonds_the_phone(self):
        phone = self.phones[0]
        start = self.mark()
        self.phone_pairs(phone)
        self.pin_asked(phone, start)
        n = self.n_commands()
        self.request("scBuildPasskeyRes queue=hfpApp accept=1 addr=%s pin=configured bond=1 trusted=0" % phone.addr)
        phone.wait(r"^AUTH_OK", WAIT_S)
        ind = self.bond_ind(phone, "0x00", start)
        self.assertEqual(ind["flag"], "0x01", "bond 1")
        self.app(r"SC_BOND_IND result=0x00 cod=\S+ addr=%s " % re.escape(phone.addr), start, queue="sd")
        reply = self.commands(OP_PIN_REPLY, n)
        self.assertEqual([p[:7] for p in reply], [addr_bytes(phone.addr) + bytes([len(PIN)])])
        self.assertEqual(reply[0][7:7 + len(PIN)], PIN.encode(), "the PIN set by AT#MN")
        self.assert_record(0, self.key_notification_type(phone.addr), "Alpha")
        self.disconnect(phone)

    def test_3_head_unit_started_pin_pairing(self):
        phone = self.phones[0]
        self.request("scBuildDebondReq queue=pbapApp addr=" + phone.addr)
        self.app(r"SC_DEBOND_CFM result=0x00 addr=%s " % re.escape(phone.addr), queue="pbapApp", since=0)
        self.rig.empty_phone_keys(0)
        start = self.mark()
        self.request("scBuildBondReq queue=pbapApp addr=" + phone.addr)
        self.pin_asked(phone, start, cod="0x00000000")
        self.request("scBuildPasskeyRes queue=hfpApp accept=1 addr=%s pin=configured" % phone.addr)
        phone.wait(r"^PIN_ASKED", WAIT_S)
        cfm = self.app(r"SC_BOND_CFM ", start, queue="pbapApp")
        self.assertEqual((cfm["result"], cfm["addr"], cfm["bond"]), ("0x00", phone.addr, "0x01"), cfm)
        self.assert_record(0, self.key_notification_type(phone.addr), "Alpha", cod="000000")


class SimplePairingRigTest(PairingRigTest):
    """Simple pairing answered by the stand-in; helpers shared by the comparison and just-works classes."""

    def io_capability_reply(self, phone, since):
        """(IO capability, authentication requirements) of the head unit's IO Capability Request
        Reply for the phone in the btsnoop trace, after frame `since`."""
        rows = self.rig.tshark_fields(["frame.number", "bthci_cmd.bd_addr", "bthci_cmd.io_capability",
                                       "bthci_cmd.auth_requirements"], "bthci_cmd.opcode == 0x%04x" % OP_IO_CAP_REPLY)
        got = [(int(io, 0), int(auth, 0)) for f, a, io, auth in rows if int(f) > since and a.lower() == phone.addr.lower()]
        self.assertEqual(len(got), 1, rows)
        return got[0]

    def compare(self, phone, start, accept, queue=APP):
        """The comparison indication (at the application, or at the requester of a bonding)
        with the value the phone shows, answered."""
        ind = self.app(r"SC_SSP_COMPARE_IND ", start, queue=queue)
        shown = phone.wait(r"^CONFIRM (\d+)", WAIT_S)
        self.assertEqual((ind["addr"], int(ind["value"], 0)), (phone.addr, int(shown.group(1))), ind)
        self.assertEqual(bytes.fromhex(ind["name"]), phone.spec.name.encode())
        self.request("scBuildSspCompareRes queue=hfpApp accept=%d addr=%s bond=1 trusted=0" % (accept, phone.addr))
        return ind

    def head_unit_bonds(self, phone, answer):
        """The phone, its bonds forgotten, is connected; the head unit bonds with it for pbapApp,
        which answers the interaction with answer(start); the bonding is confirmed."""
        self.rig.empty_phone_keys(self.phones.index(phone))
        self.phone_link_up(phone)
        start = self.mark()
        self.request("scBuildBondReq queue=pbapApp addr=" + phone.addr)
        answer(start)
        cfm = self.app(r"SC_BOND_CFM ", start, queue="pbapApp")
        self.assertEqual((cfm["result"], cfm["addr"], cfm["bond"]), ("0x00", phone.addr, "0x01"), cfm)

    def frames(self):
        return len(self.rig.tshark_fields(["frame.number"]))

    def refusals(self, opcode, phone, since, field="bthci_cmd.bd_addr"):
        """Rows (address[, reason]) of the commands with the opcode for the phone after frame `since`."""
        rows = self.rig.tshark_fields(["frame.number", "bthci_cmd.bd_addr", "bthci_cmd.reason"],
                                      "bthci_cmd.opcode == 0x%04x" % opcode)
        return [r[2] for r in rows if int(r[0]) > since and r[1].lower() == phone.addr.lower()]

    def reconnect_from_the_record(self, phone):
        """The bonded phone comes back and authenticates: the link key request is answered from
        the record, no IO capability exchange, nothing reaches the application; then an
        encryption request from an application ends encrypted without asking anyone."""
        start, n = self.mark(), self.n_commands()
        self.phone_pairs(phone)
        phone.wait(r"^AUTH_OK", WAIT_S)
        self.assertEqual([p[:6] for p in self.commands(OP_LINK_KEY_REPLY, n)], [addr_bytes(phone.addr)])
        self.assertEqual(self.commands(OP_IO_CAP_REPLY, n), [])
        self.request("SC_ENCRYPTION_REQ queue=pbapApp addr=%s on=1" % phone.addr)
        cfm = self.app(r"SC_ENCRYPTION_CFM ", start, queue="pbapApp")
        self.assertEqual((cfm["result"], cfm["encrypted"], cfm["addr"]), ("0x00", "0x01", phone.addr), cfm)
        self.assertEqual(self.lines_since(start, r"^%s SC_" % APP), [])
        self.disconnect(phone)


class NumericComparisonTest(SimplePairingRigTest):
    """A phone with a display and yes/no keys: numeric comparison refused and accepted, the bond
    used on reconnects (also after a restart of the service), re-pairing over the record,
    debond, and pairing started by the head unit."""

    rig_args = {"variant": "b", "debug": True, "phones": (PhoneSpec(name="Alpha", cod="5A020C"),)}

    def test_1_refused_comparison(self):
        phone = self.phones[0]
        start, frame = self.mark(), self.frames()
        self.phone_pairs(phone)
        self.compare(phone, start, 0)
        phone.wait(r"^AUTH_FAILED", WAIT_S)
        self.bond_ind(phone, FAILED, start)
        self.assertEqual(len(self.refusals(OP_CONFIRM_NEG_REPLY, phone, frame)), 1, "negative confirmation")
        self.no_bond_for(phone)
        self.disconnect(phone)

    def test_2_accepted_comparison(self):
        phone = self.phones[0]
        start, frame = self.mark(), self.frames()
        self.phone_pairs(phone)
        ind = self.compare(phone, start, 1)
        self.assertEqual(ind["cod"], "0x00" + phone.spec.cod)
        phone.wait(r"^AUTH_OK", WAIT_S)
        self.bond_ind(phone, "0x00", start)
        self.assertEqual(self.io_capability_reply(phone, frame), (IO_DISPLAY_YES_NO, AUTH_GENERAL_BONDING))
        self.assert_record(0, self.key_notification_type(phone.addr), "Alpha")
        self.assertEqual(self.records()[phone.addr]["type"], "5")
        self.disconnect(phone)

    def test_3_reconnect_answered_from_the_record(self):
        self.reconnect_from_the_record(self.phones[0])

    def test_4_reconnect_after_a_restart(self):
        self.restart_service()
        self.reconnect_from_the_record(self.phones[0])

    def test_7_phone_forgot_the_bond_and_pairs_again(self):
        phone = self.phones[0]
        self.rig.empty_phone_keys(0)
        start = self.mark()
        self.phone_pairs(phone)
        self.compare(phone, start, 1)
        phone.wait(r"^AUTH_OK", WAIT_S)
        self.bond_ind(phone, "0x00", start)
        self.assert_record(0, self.key_notification_type(phone.addr), "Alpha")
        self.disconnect(phone)

    def test_5_debond(self):
        phone = self.phones[0]
        n, start = self.n_commands(), self.mark()
        self.request("scBuildDebondReq queue=pbapApp addr=" + phone.addr)
        for queue in ("pbapApp", "sd"):
            cfm = self.app(r"SC_DEBOND_CFM ", start, queue=queue)
            self.assertEqual((cfm["result"], cfm["addr"]), ("0x00", phone.addr), queue)
        self.assertEqual(self.commands(OP_DELETE_STORED_LINK_KEY, n), [addr_bytes(phone.addr) + b"\x00"])
        self.no_bond_for(phone)

    def test_6_head_unit_started_comparison(self):
        # The phone is connected and the head unit bonds with it. (Over a link of its own the
        # device manager turns authentication on before paging, and btvirt then runs a PIN
        # pairing at connection set-up whatever the phone supports.)
        phone = self.phones[0]
        self.head_unit_bonds(phone, lambda start: self.compare(phone, start, 1, queue="pbapApp"))
        self.assert_record(0, self.key_notification_type(phone.addr), "Alpha")
        # Nothing else holds the link: it closes when the bonding lets it go.
        phone.wait(r"^DISCONNECTED", WAIT_S)


class JustWorksTest(SimplePairingRigTest):
    """A phone without input or output: just works refused and accepted; a bonded phone whose
    connection completes with "key missing"."""

    rig_args = {"variant": "b", "debug": True, "phones": (PhoneSpec(name="Buds", cod="240404", io="no_io"),)}

    def just_works(self, phone, start, accept):
        ind = self.app(r"SC_SSP_JUSTWORKS_IND ", start)
        self.assertEqual((ind["addr"], bytes.fromhex(ind["name"])), (phone.addr, b"Buds"), ind)
        # The key is taken before the application is asked.
        self.key_notification_type(phone.addr)
        self.request("scBuildSspJustWorksRes queue=hfpApp accept=%d addr=%s bond=1 trusted=0" % (accept, phone.addr))

    def test_1_refused(self):
        phone = self.phones[0]
        start = self.mark()
        self.phone_pairs(phone)
        self.just_works(phone, start, 0)
        self.bond_ind(phone, FAILED, start)
        self.no_bond_for(phone)
        self.disconnect(phone)
        self.rig.empty_phone_keys(0)

    def test_2_accepted(self):
        phone = self.phones[0]
        start = self.mark()
        self.phone_pairs(phone)
        self.just_works(phone, start, 1)
        phone.wait(r"^AUTH_OK", WAIT_S)
        self.bond_ind(phone, "0x00", start)
        # No event of a just-works pairing carries the class, and the search manager knows none.
        self.assert_record(0, self.key_notification_type(phone.addr), "Buds", cod="000000")
        self.assertEqual(self.records()[phone.addr]["type"], "4")
        self.disconnect(phone)

    def test_3_key_missing_removes_the_bond_and_reconnects_hands_free(self):
        phone = self.phones[0]
        self.assertIn(phone.addr, self.records())
        self.rig.ctl("FAIL_NEXT conn 0x06")
        phone.send("CONNECT " + self.hu)
        t_err = self.log_time(r"ScDmEnAclOpenedIndAnyS error:  HCI_ERROR_KEY_MISSING")
        t_hfp = self.log_time(r"scKeyMissingReconnect %s\n[^\n]*hfp_connect " % re.escape(log_addr(phone.addr)))
        self.no_bond_for(phone)
        self.assertGreaterEqual(t_hfp - t_err, 2.9)
        # The phone's end of the refused link.
        phone.wait(r"^(DISCONNECTED|CONNECT_FAILED|ERR CONNECT)", WAIT_S)

    def test_4_head_unit_started_just_works(self):
        phone = self.phones[0]

        def accept(start):
            ind = self.app(r"SC_SSP_JUSTWORKS_IND ", start, queue="pbapApp")
            self.assertEqual(ind["addr"], phone.addr)
            self.request("scBuildSspJustWorksRes queue=pbapApp accept=1 addr=%s bond=1 trusted=0" % phone.addr)

        self.head_unit_bonds(phone, accept)
        self.assertEqual(self.records()[phone.addr]["type"], "4")

    def log_time(self, pattern):
        """Seconds of the day of the log line matching the pattern (waited for)."""
        self.rig.wait_log(pattern, WAIT_S)
        m = re.search(r"^\d\d-\d\d (\d\d):(\d\d):(\d\d\.\d+) [^\n]*" + pattern, self.rig.log_text(), re.M)
        self.assertIsNotNone(m, pattern)
        return int(m.group(1)) * 3600 + int(m.group(2)) * 60 + float(m.group(3))


class TwoPhonesTest(SimplePairingRigTest):
    """One security procedure at a time: a bonding asked for a second phone while the first
    pairs waits for it, and the second phone's own attempt meanwhile is refused; then three
    bonds removed by one debond of every device."""

    rig_args = {"variant": "b", "debug": True,
                "phones": (PhoneSpec(name="Alpha", cod="5A020C"), PhoneSpec(name="Beta", cod="5A0204"),
                           PhoneSpec(name="Gamma", cod="240404", io="no_io"))}

    def test_1_second_bonding_waits_for_the_first(self):
        alpha, beta = self.phones[0], self.phones[1]
        start = self.mark()
        self.phone_pairs(alpha)
        self.app(r"SC_SSP_COMPARE_IND cod=\S+ addr=%s " % re.escape(alpha.addr), start)
        self.request("scBuildBondReq queue=pbapApp addr=" + beta.addr)
        frame = self.frames()
        self.phone_pairs(beta)
        beta.wait(r"^AUTH_FAILED 0x%02X" % REASON_HOST_REJECTED, WAIT_S)
        self.assertEqual(self.refusals(OP_IO_CAP_NEG_REPLY, beta, frame), ["0x%02x" % REASON_HOST_REJECTED])
        self.assertEqual(self.lines_since(start, r"^pbapApp SC_"), [], "the bonding waits")
        self.request("scBuildSspCompareRes queue=hfpApp accept=1 addr=%s bond=1 trusted=0" % alpha.addr)
        alpha.wait(r"^AUTH_OK", WAIT_S)
        first = self.rig.record_pos
        self.bond_ind(alpha, "0x00", start)
        self.compare(beta, first, 1, queue="pbapApp")
        cfm = self.app(r"SC_BOND_CFM ", first, queue="pbapApp")
        self.assertEqual((cfm["result"], cfm["addr"]), ("0x00", beta.addr), cfm)
        self.assertEqual(sorted(self.records()), sorted([alpha.addr, beta.addr]))
        # The head unit closed its bonding link; the phone comes back with the new bond.
        beta.wait(r"^DISCONNECTED", WAIT_S)
        self.phone_pairs(beta)
        beta.wait(r"^AUTH_OK", WAIT_S)
        self.disconnect(beta)

    def test_2_debond_every_device(self):
        gamma = self.phones[2]
        start = self.mark()
        self.phone_pairs(gamma)
        self.app(r"SC_SSP_JUSTWORKS_IND ", start)
        self.request("scBuildSspJustWorksRes queue=hfpApp accept=1 addr=%s bond=1 trusted=0" % gamma.addr)
        self.bond_ind(gamma, "0x00", start)
        self.assertEqual(len(self.records()), 3, self.records())
        n, start = self.n_commands(), self.mark()
        self.request("scBuildDebondReq queue=pbapApp addr=00:00:00:00:00:00")
        self.app(r"SC_DEBOND_CFM result=0x00 ", start, queue="pbapApp")
        self.assertEqual([p[6:] for p in self.commands(OP_DELETE_STORED_LINK_KEY, n)], [b"\x01"], "one delete-all")
        self.assertEqual(self.records(), {})
        self.assertEqual(len(self.lines_since(start, r"^pbapApp SC_DEBOND_CFM")), 1, "one answer")


if __name__ == "__main__":
    unittest.main()
