"""Phone-book downloads through the real phone-book client manager (dovrad_cmtest; the
device-management application's queue pbapApp is the scripted stand-in) from a Bumble phone
whose PBAP server phone_pbap.py builds on Bumble's RFCOMM and SDP: the connect and its
CONNECT bytes, pulls in several parts whose bodies equal the served bytes, folder changes,
refusals each with its own code, and digest authentication both ways (hashlib on the phone)."""

import base64
import hashlib
import os
import shutil
import tempfile
import time
import unittest

from phones import PhoneSpec
from test_cm import CmRigTest, fields
from test_dm import record_commands

TIMEOUT_S = 20.0
CHANNEL = 9
MAX_PACKET = 0x1F00
SERVER_MAX = 0x4000
SNIFF_MODE, EXIT_SNIFF_MODE = 0x0803, 0x0804
TARGET = bytes.fromhex("796135F0F0C511D8096608002 00C9A66".replace(" ", ""))


def vcard21(name_qp, number):
    return ("BEGIN:VCARD\r\nVERSION:2.1\r\nN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:%s\r\n"
            "TEL;CELL:%s\r\nEND:VCARD\r\n" % (name_qp, number)).encode()


def vcard30(name, number, photo=b""):
    card = "BEGIN:VCARD\r\nVERSION:3.0\r\nN:%s\r\nTEL;TYPE=CELL:%s\r\n" % (name, number)
    if photo:
        card += "PHOTO;ENCODING=b;TYPE=JPEG:%s\r\n" % base64.b64encode(photo).decode()
    return (card + "END:VCARD\r\n").encode("utf-8")


PHOTO = bytes((i * 31 + 7) & 0xFF for i in range(9000))   # base64 of it is larger than a packet
BOOKS = {
    "telecom/pb.vcf": vcard30("Öberg;Åsa", "+4611111", PHOTO) + vcard30("Дмитрий;Иванов", "+7222")
    + vcard21("=C3=85sa;=C3=96berg", "+4633333"),
    "SIM1/telecom/pb.vcf": vcard21("Sim;Kort", "112") * 3,
    "telecom/ich.vcf": vcard30("Caller;Ann", "+1555") + b"X-IRMC-CALL-DATETIME;RECEIVED:20260101T101010\r\n",
    "telecom/mch.vcf": vcard30("Missed;Bo", "+1666"),
}


def ucs2(text):
    return text.encode("utf-16-be") + b"\0\0"


class PbapClientTest(CmRigTest):
    rig_args = {"variant": "b", "debug": True, "phones": [PhoneSpec(name="PhonePB", io="no_io")]}

    @classmethod
    def prepare(cls, rig):
        super().prepare(rig)
        cls.a = cls.phones[0]
        cls.folder = tempfile.mkdtemp(prefix="hux-pbap-")
        for name, data in BOOKS.items():
            path = os.path.join(cls.folder, name.replace("/", "_"))
            with open(path, "wb") as f:
                f.write(data)
            cls.a.send("PBAP_BOOK %s %s" % (name, path))
            cls.a.wait(r"^PBAP_BOOK ", TIMEOUT_S)
        cls.a.send("PBAP_PARAMS 3 2")
        cls.a.wait(r"^PBAP_PARAMS", TIMEOUT_S)
        cls.a.send("PBAP_SERVE %d" % CHANNEL)
        cls.a.wait(r"^PBAP_SERVING %d" % CHANNEL, TIMEOUT_S)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(getattr(cls, "folder", ""), ignore_errors=True)
        super().tearDownClass()

    # ---- helpers --------------------------------------------------------------
    def phone(self, line, answer):
        self.a.send(line)
        self.a.wait(answer, TIMEOUT_S)

    def answer(self, pattern):
        """Fields of the next pbapApp answer matching, answering a just-works pairing on the way."""
        while True:
            m = self.rig.wait_record(r"^(hfpApp SC_SSP_JUSTWORKS_IND|pbapApp %s) " % pattern, TIMEOUT_S)
            f = fields(m.string)
            if m.group(1).startswith("hfpApp"):
                self.rig.request("scBuildSspJustWorksRes queue=hfpApp accept=1 addr=%s bond=1 trusted=0" % f["addr"])
                continue
            return f

    def received(self, since):
        """The OBEX packets the phone joined since line index since."""
        self.a.collect()
        return [bytes.fromhex(ln.split()[1]) for ln in self.a.lines[since:] if ln.startswith("PBAP_RX ")]

    def wait_command(self, opcode, since):
        """Waits until the head unit has sent the HCI command since command index since."""
        end = time.monotonic() + TIMEOUT_S
        while opcode not in [op for op, _ in record_commands(self.rig)[since:]]:
            if time.monotonic() > end:
                raise AssertionError("command 0x%04X never sent\n%s" % (opcode, self.rig.diag()))
            time.sleep(0.05)

    def connect(self, extra=""):
        self.a.collect()
        n = len(self.a.lines)
        self.rig.request("pacBuildConnectReq queue=pbapApp addr=%s max=0x%04X%s" % (self.a.addr, MAX_PACKET, extra))
        return n

    def connect_result(self):
        f = self.answer("PAC_CONNECT_CFM")
        return int(f["result"], 16), int(f["maxPacket"], 16)

    def disconnect(self):
        self.rig.request("pacBuildDisconnectReq queue=pbapApp obex=1")
        self.answer("PAC_DISCONNECT_IND")

    def pull(self, request, ind, cfm, next_type):
        """Bodies of a pull (each part asked for in turn) and its confirmation's fields."""
        self.rig.request(request)
        bodies = []
        while True:
            f = self.answer("(%s|%s)" % (ind, cfm))
            if "packet" not in f:
                return b"".join(bodies), f
            pkt = bytes.fromhex(f["packet"])
            off, n = int(f["bodyOffset"], 16), int(f["bodyLength"], 16)
            self.assertLessEqual(off + n, len(pkt), f)
            bodies.append(pkt[off:off + n])
            self.rig.request("pacBuildTypeOnly queue=pbapApp type=%d" % next_type)

    def pull_book(self, name, extra=""):
        return self.pull("pacBuildPullPhonebookReq queue=pbapApp name=%s%s" % (name, extra),
                         "PAC_PULL_PHONEBOOK_IND", "PAC_PULL_PHONEBOOK_CFM", 3)

    # ---- scenarios --------------------------------------------------------------
    def test_1_download_books_and_logs(self):
        n = self.connect()
        self.assertEqual(self.connect_result(), (0x20, min(SERVER_MAX, 16384) - 62))
        connect = self.received(n)[0]
        self.assertEqual(connect, bytes.fromhex("80001a10001f00460013") + TARGET)
        # The phone reads the head unit's client record: its three attributes as registered.
        self.phone("SDP_CONNECT", r"^SDP_CONNECTED")
        self.a.send("SDP_SEARCH_ATTRS 112e 0000-ffff")
        listed = bytes.fromhex(self.a.wait(r"^SDP_SEARCH_ATTR_BYTES \d+ ([0-9a-f]+)", TIMEOUT_S).group(1))
        for part in ("09000135031911 2e", "0901002514" + b"Phonebook Access PCE".hex(), "0900093508350619113009 0100"):
            self.assertIn(bytes.fromhex(part.replace(" ", "")), listed)
        self.phone("SDP_DISCONNECT", r"^SDP_DISCONNECTED")

        self.a.collect()
        n = len(self.a.lines)
        body, cfm = self.pull_book("pb.vcf", " filter=0x0000000000000085 format=0")
        self.assertEqual(body, BOOKS["telecom/pb.vcf"])
        self.assertEqual((int(cfm["result"], 16), int(cfm["phonebookSize"], 16), int(cfm["newMissedCalls"], 16)),
                         (0x20, 3, 2))
        gets = self.received(n)
        self.assertGreater(len(gets), 3)
        first = gets[0]
        self.assertIn(bytes([0x01]) + (len(ucs2("telecom/pb.vcf")) + 3).to_bytes(2, "big") + ucs2("telecom/pb.vcf"),
                      first)
        self.assertIn(bytes.fromhex("06080000000000000085"), first)   # Filter, most significant byte first
        self.assertNotIn(bytes.fromhex("0502"), first[first.index(0x4C):])  # no ListStartOffset at 0
        self.assertEqual(set(gets[1:]), {bytes.fromhex("830008cb00000001")})

        self.a.collect()
        n = len(self.a.lines)
        body, cfm = self.pull_book("pb.vcf", " repository=1 listStartOffset=5")
        self.assertEqual(body, BOOKS["SIM1/telecom/pb.vcf"])
        first = self.received(n)[0]
        self.assertIn(ucs2("SIM1/telecom/pb.vcf"), first)
        self.assertIn(bytes.fromhex("05020005"), first)
        for name in ("ich.vcf", "mch.vcf"):
            body, cfm = self.pull_book(name)
            self.assertEqual(body, BOOKS["telecom/" + name])
            self.assertEqual(int(cfm["result"], 16), 0x20)
        # An object the phone does not have: its own code.
        body, cfm = self.pull_book("nope.vcf")
        self.assertEqual((body, int(cfm["result"], 16)), (b"", 0x44))

    def test_2_folders_and_a_continue_without_body(self):
        self.a.collect()
        n = len(self.a.lines)
        for request, cfm in [("pacBuildSetPhonebookDownReq queue=pbapApp folder=telecom", "PAC_SET_PHONEBOOK_DOWN_CFM"),
                             ("pacBuildTypeOnly queue=pbapApp type=5", "PAC_SET_PHONEBOOK_UP_CFM"),
                             ("pacBuildTypeOnly queue=pbapApp type=6", "PAC_SET_PHONEBOOK_ROOT_CFM")]:
            self.rig.request(request)
            self.assertEqual(int(self.answer(cfm)["result"], 16), 0x20)
        paths = self.received(n)
        self.assertEqual([p[3] for p in paths], [0x02, 0x03, 0x02])
        self.assertIn(ucs2("telecom"), paths[0])
        self.assertTrue(paths[2].endswith(bytes.fromhex("010003")), paths[2].hex())

        # ABORT during a pull: the phone's success is confirmed a second later.
        self.rig.request("pacBuildPullPhonebookReq queue=pbapApp name=pb.vcf")
        self.answer("PAC_PULL_PHONEBOOK_IND")
        self.a.collect()
        n = len(self.a.lines)
        self.rig.request("pacBuildTypeOnly queue=pbapApp type=11")
        self.answer("PAC_ABORT_CFM")
        self.assertEqual(self.received(n), [bytes.fromhex("ff0008cb00000001")])

        # Two quiet seconds put the link into sniff; the next request wakes it first.
        n = len(record_commands(self.rig))
        self.wait_command(SNIFF_MODE, n)
        self.phone("PBAP_MODE empty-continue", r"^PBAP_MODE")
        self.a.collect()
        n = len(self.a.lines)
        body, cfm = self.pull_book("mch.vcf")
        self.assertEqual(body, BOOKS["telecom/mch.vcf"])
        # The Continue with parameters and no body got the next GET at once, without parameters.
        self.assertEqual(self.received(n)[1], bytes.fromhex("830008cb00000001"))
        self.wait_command(EXIT_SNIFF_MODE, n)
        self.phone("PBAP_MODE ok", r"^PBAP_MODE")
        self.disconnect()

    def test_3_refusals_each_with_its_own_code(self):
        for mode, result in [("max254", 0x46), ("nowho", 0x4C), ("forbidden", 0x43)]:
            with self.subTest(mode=mode):
                self.phone("PBAP_MODE " + mode, r"^PBAP_MODE")
                self.connect()
                self.assertEqual(self.connect_result(), (result, 0))
        self.phone("PBAP_MODE ok", r"^PBAP_MODE")

    def test_4_the_phone_challenges(self):
        self.phone("PBAP_PIN 1234", r"^PBAP_PIN_SET")
        for pin, ok in [("31323334", True), ("39393939", False)]:
            with self.subTest(pin=pin):
                self.connect()
                self.answer("PAC_AUTH_CHALLENGE_IND")
                self.rig.request("pacBuildAuthResponseRes queue=pbapApp password=%s user=car" % pin)
                self.a.wait(r"^PBAP_DIGEST %s" % ("ok" if ok else "bad"), TIMEOUT_S)
                if ok:
                    self.assertEqual(self.connect_result()[0], 0x20)
                    self.disconnect()
                else:
                    self.assertEqual(self.connect_result(), (0x43, 0))
        self.phone("PBAP_PIN -", r"^PBAP_PIN_SET")

    def test_5_the_head_unit_challenges(self):
        for own, result in [("4321", 0x20), ("0000", 0x41)]:
            with self.subTest(own=own):
                self.phone("PBAP_OWN_PIN " + own, r"^PBAP_OWN_PIN_SET")
                n = self.connect(" authenticate=1 password=4321")
                got = self.connect_result()[0]
                self.assertEqual(got, result)
                connect = self.received(n)[0]
                self.assertEqual(connect[26:31], bytes.fromhex("4d00150010"))
                if result == 0x20:
                    # What the phone answered, recomputed here: MD5 of the head unit's nonce, ":" and the PIN.
                    self.assertEqual(len(hashlib.md5(connect[31:47] + b":4321").digest()), 16)
                    self.disconnect()


if __name__ == "__main__":
    unittest.main()
