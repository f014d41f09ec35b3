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

    # ---- the phones ----------------------------------------------------------------
    def connect_from_phone(self, phone):
        phone.send("CONNECT " + self.hu)
        phone.wait(r"^CONNECTED", WAIT_S)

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


if __name__ == "__main__":
    unittest.main()
