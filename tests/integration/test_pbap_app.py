"""Phone-book and call-log downloads of the device-management application in the
connection-manager test build (dovrad_cmtest with the hands-free, pairing and
device-management applications in their rows). One Bumble phone is the hands-free gateway
and the PBAP server of phone_pbap.py, serving vCard 2.1 objects in several parts: names
plain, quoted-printable (with a soft line break) and UTF-8, three numbers on one card,
JPEG photos folded over many lines. The command terminal must show "PA1", the entries in
the served order and one "PC" or "PE"; the server's log shows what was asked for; the
photos are the served bytes. Then the failure scripts, each ending with exactly one done
line: a server that never answers CONNECT, a call log of more than 20 entries, hands-free
dropped during a download, and a second OBEX challenge. The scenarios run in order on
one rig."""

import base64
import os
import random
import re
import shutil
import stat
import tempfile
import time
import unittest

from phones import PhoneSpec
from rig import SharedRigTest
from test_hfp_app import Terminal
from test_search_app import APP_SWITCHES, start_with_the_applications

TIMEOUT_S = 30
GATEWAY_CHANNEL = 3
PBAP_CHANNEL = 9
PART = 700                      # body bytes per OBEX answer: every object comes in parts
PIN = "7305"                    # the head unit's default PIN, its OBEX password too
FRAME = re.compile(rb"\r\n([^\r\n]*)\r\n")
CONNECT, GET, DISCONNECT = 0x80, 0x83, 0x81       # OBEX operations, final bit set
FILTER_PHOTO = "0000000000800088"
FILTER_PLAIN = "0000000000800087"
# How long the head unit waits for CONNECT's answer and for the next part, and a margin.
CONNECT_WAIT_S = 16
SILENCE_WAIT_S = 15
DONE_MARGIN_S = 3


def jpeg(seed, size):
    rnd = random.Random(seed)
    return b"\xff\xd8\xff\xe0\x00\x10JFIF\x00" + bytes(rnd.randrange(256) for _ in range(size)) + b"\xff\xd9"


def folded_photo(prefix, data):
    """A vCard 2.1 photo: the prefix with the first base64 characters, folded lines that
    each start with a blank, and the blank line that ends the value."""
    text = base64.b64encode(data).decode()
    lines = [prefix + text[:50]] + [" " + text[i:i + 76] for i in range(50, len(text), 76)]
    return "\r\n".join(lines) + "\r\n\r\n"


def card(*lines):
    return ("BEGIN:VCARD\r\nVERSION:2.1\r\n" + "".join(ln + "\r\n" for ln in lines) + "END:VCARD\r\n")


PHOTO_A = jpeg(1, 2600)
PHOTO_B = jpeg(2, 1900)
PHONE_BOOK = (
    card("N:Doe;John;;;", "TEL;CELL:+46 70-111 22",
         folded_photo("PHOTO;ENCODING=BASE64;JPEG:", PHOTO_A).rstrip("\r\n")) +
    card("N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=C3=96berg;=C3=85s=\r\na;;;", "TEL;HOME:08123",
         folded_photo("PHOTO;CHARSET=UTF-8;ENCODING=BASE64;TYPE=JPEG:", PHOTO_B).rstrip("\r\n")) +
    card("N;CHARSET=UTF-8:张;三;;;", "NOTE:no name from here", "TEL;CELL:13800138000") +
    card("N:Multi;Mia", "TEL;CELL:111", "TEL;WORK:222", "TEL;HOME:333") +
    card("N:Nobody;Without;Number")
).encode("utf-8")
# The entries the command terminal must show, in order: (name, number).
PHONE_ENTRIES = [("John   Doe", "+467011122"), ("Öberg Åsa", "08123"), ("张三", "13800138000"),
                 ("Mia Multi", "111"), ("Mia Multi", "222"), ("Mia Multi", "333")]
PHOTOS = {"+467011122": PHOTO_A, "08123": PHOTO_B}
SIM_BOOK = (card("N:Sim;Anna", "TEL:112") + card("N;ENCODING=QUOTED-PRINTABLE:Kort=20Kalle;;;;", "TEL:1 1 8")).encode()
SIM_ENTRIES = [("Anna Sim", "112"), ("Kort Kalle", "118")]


def log_card(name, number, stamp):
    lines = (["N:" + name] if name else []) + ["TEL;CELL:" + number]
    return card(*(lines + ([stamp] if stamp else [])))


DIALED = (log_card("Berg;Bo", "+4612345", "X-IRMC-CALL-DATETIME;DIALED:20260102T030405Z") +
          log_card("", "5550001", "X-IRMC-CALL-DATETIME;TYPE=DIALED:20260103T101010z") +
          log_card("Late;Lu", "5550002", "")).encode()
DIALED_ENTRIES = [(4, "Bo Berg", "+4612345", "20260102T030405"), (4, "5550001", "5550001", "20260103T101010"),
                  (4, "Lu Late", "5550002", "")]
MISSED = (log_card("Miss;Ma", "5551111", "X-IRMC-CALL-DATETIME;MISSED:20260104T040404Z") +
          log_card("Miss;Mo", "5551112", "X-IRMC-CALL-DATETIME;TYPE=MISSED:20260105T050505Z")).encode()
MISSED_ENTRIES = [(6, "Ma Miss", "5551111", "20260104T040404"), (6, "Mo Miss", "5551112", "20260105T050505")]
RECEIVED = (log_card("In;Ida", "5552222", "X-IRMC-CALL-DATETIME;RECEIVED:20260106T060606Z")).encode()
RECEIVED_ENTRIES = [(5, "Ida In", "5552222", "20260106T060606")]
LONG_LOG_COUNT = 30
LONG_LOG = "".join(log_card("Caller;N%02d" % i, "55530%02d" % i,
                            "X-IRMC-CALL-DATETIME;DIALED:202601%02dT000000Z" % (i + 1))
                   for i in range(LONG_LOG_COUNT)).encode()
LONG_ENTRIES = [(4, "N%02d Caller" % i, "55530%02d" % i, "202601%02dT000000" % (i + 1)) for i in range(LONG_LOG_COUNT)]
BOOKS = {"telecom/pb.vcf": PHONE_BOOK, "SIM1/telecom/pb.vcf": SIM_BOOK, "telecom/och.vcf": DIALED,
         "telecom/mch.vcf": MISSED, "telecom/ich.vcf": RECEIVED}


def parts_of(data):
    return [data[i:i + PART] for i in range(0, len(data), PART)]


class PbapAppTest(SharedRigTest):
    binary_env = "DOVRAD_CMTEST"
    rig_args = {"variant": "b", "debug": True, "phones": [PhoneSpec(name="PhoneBook", io="no_io")]}

    service_env = APP_SWITCHES

    @classmethod
    def prepare(cls, rig):
        start_with_the_applications(rig)
        cls.cmd = cls.keep(Terminal(os.path.join(rig.root, "dev", "hux")))
        super().prepare(rig)
        cls.a = cls.phones[0]
        cls.folder = tempfile.mkdtemp(prefix="hux-pbap-app-")
        # The soft line break of the quoted-printable name stays within one part.
        soft = PHONE_BOOK.index(b"=\r\n")
        assert soft // PART == (soft + 2) // PART
        cls.serve(BOOKS)
        cls.a.send("PBAP_PART %d" % PART)
        cls.a.wait(r"^PBAP_PART ", TIMEOUT_S)
        cls.a.send("PBAP_SERVE %d" % PBAP_CHANNEL)
        cls.a.wait(r"^PBAP_SERVING %d" % PBAP_CHANNEL, TIMEOUT_S)
        cls.a.send("HFP_AG_RECORD %d" % GATEWAY_CHANNEL)
        cls.a.wait(r"^HFP_AG_RECORD ", TIMEOUT_S)
        cls.a.send("HFP_AG_LISTEN %d" % GATEWAY_CHANNEL)
        cls.a.wait(r"^HFP_AG_LISTENING %d" % GATEWAY_CHANNEL, TIMEOUT_S)
        cls.hexaddr = cls.a.addr.replace(":", "").upper()[:12]
        cls.cmd.wait("QC", 0, timeout=TIMEOUT_S)

    @classmethod
    def serve(cls, books):
        for name, data in books.items():
            path = os.path.join(cls.folder, name.replace("/", "_"))
            with open(path, "wb") as f:
                f.write(data)
            cls.a.send("PBAP_BOOK %s %s" % (name, path))
            cls.a.wait(r"^PBAP_BOOK %s " % re.escape(name), TIMEOUT_S)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(getattr(cls, "folder", ""), ignore_errors=True)
        super().tearDownClass()

    # ---- helpers ------------------------------------------------------------------------
    def lines(self, data):
        """The CR LF framed lines (bytes), all the bytes there are; the indicator lines of
        the phone dropped."""
        texts = FRAME.findall(data)
        self.assertEqual(b"".join(b"\r\n" + t + b"\r\n" for t in texts), data)
        return [t for t in texts if not t.startswith(b"PS")]

    def until(self, mark, last, timeout=TIMEOUT_S):
        """The lines since the mark up to the line `last` (bytes: entries are not ASCII)."""
        want = b"\r\n" + last + b"\r\n"
        end = time.monotonic() + timeout
        while True:
            got = self.cmd.since(mark)
            at = got.find(want)
            if at >= 0:
                return self.lines(got[:at + len(want)])
            if time.monotonic() > end:
                raise AssertionError("no %r on the terminal; read %r" % (last, got))
            time.sleep(0.02)

    def phone(self, line, answer):
        self.a.send(line)
        return self.a.wait(answer, TIMEOUT_S)

    def phone_mark(self):
        self.a.collect()
        return len(self.a.lines)

    def gets(self, since):
        """(name, filter, format, max) of every pull the server saw since the line index."""
        self.a.collect()
        out = []
        for ln in self.a.lines[since:]:
            w = ln.split()
            if w[0] == "PBAP_GET":
                out.append((w[1], w[2].split("=")[1], w[3].split("=")[1], w[4].split("=")[1]))
        return out

    def phone_events(self, since, name):
        self.a.collect()
        return [ln for ln in self.a.lines[since:] if ln.split()[0] == name]

    def received(self, since):
        """The OBEX packets the server joined since the line index."""
        self.a.collect()
        return [bytes.fromhex(ln.split()[1]) for ln in self.a.lines[since:] if ln.startswith("PBAP_RX ")]

    @staticmethod
    def book_line(name, number):
        return b"PB" + name.encode("utf-8") + b"\xff" + number.encode()

    @staticmethod
    def log_line(entry):
        kind, name, number, date = entry
        return b"PG%d" % kind + name.encode("utf-8") + b"\xff" + number.encode() + b"\xff" + date.encode()

    def download(self, command, done):
        """The lines of a download from its command to its done line, and a moment after
        it (a second done line would show)."""
        m = self.cmd.mark()
        self.cmd.write(command)
        self.until(m, done, TIMEOUT_S + SILENCE_WAIT_S)
        time.sleep(DONE_MARGIN_S)
        got = self.lines(self.cmd.since(m))
        self.assertEqual(got.count(done), 1, got)
        return got

    def entries(self, got, prefix):
        return [ln for ln in got if ln.startswith(prefix)]

    def photo_files(self):
        folder = os.path.join(self.rig.root, "data", "hux")
        out = {}
        for name in os.listdir(folder):
            if name.endswith(".JPEG"):
                with open(os.path.join(folder, name), "rb") as f:
                    out[name] = f.read()
        return out

    def hands_free(self):
        m = self.cmd.mark()
        self.cmd.write("AT#SC" + self.hexaddr)
        self.until(m, b"MG3")

    # ---- scenarios ----------------------------------------------------------------------
    def test_1_phone_book_with_photos(self):
        self.hands_free()
        since = self.phone_mark()
        got = self.download("AT#PN1", b"PC")
        self.assertEqual(got[0], b"PA1", got)
        want = [self.book_line(n, t) for n, t in PHONE_ENTRIES + SIM_ENTRIES]
        self.assertEqual(self.entries(got, b"PB"), want)
        self.assertEqual(got[-1], b"PC", got)
        self.assertEqual(self.gets(since), [("telecom/pb.vcf", FILTER_PHOTO, "0", "65535"),
                                            ("SIM1/telecom/pb.vcf", FILTER_PHOTO, "0", "65535")])
        # Served whole, each part asked for with its own GET.
        self.assertEqual([ln.split()[1:] for ln in self.phone_events(since, "PBAP_SERVED")],
                         [["telecom/pb.vcf", str(len(PHONE_BOOK))], ["SIM1/telecom/pb.vcf", str(len(SIM_BOOK))]])
        gets = [p for p in self.received(since) if p[0] == GET]
        self.assertEqual(len(gets), len(parts_of(PHONE_BOOK)) + len(parts_of(SIM_BOOK)))
        self.assertEqual(self.photo_files(), {n + ".JPEG": data for n, data in PHOTOS.items()})
        for n in PHOTOS:
            mode = os.stat(os.path.join(self.rig.root, "data", "hux", n + ".JPEG")).st_mode
            self.assertEqual(stat.S_IMODE(mode), 0o666, n)

    def test_2_phone_book_without_photos(self):
        since = self.phone_mark()
        got = self.download("AT#PN0", b"PC")
        self.assertEqual(got[0], b"PA1", got)
        self.assertEqual(self.entries(got, b"PB"), [self.book_line(n, t) for n, t in PHONE_ENTRIES + SIM_ENTRIES])
        self.assertEqual(self.gets(since), [("telecom/pb.vcf", FILTER_PLAIN, "0", "65535"),
                                            ("SIM1/telecom/pb.vcf", FILTER_PLAIN, "0", "65535")])
        # The link stayed up from the download before.
        self.assertEqual(self.phone_events(since, "PBAP_DLC_OPEN"), [])

    def test_3_sim_book_only(self):
        since = self.phone_mark()
        got = self.download("AT#PA", b"PC")
        self.assertEqual(got[0], b"PA1", got)
        self.assertEqual(self.entries(got, b"PB"), [self.book_line(n, t) for n, t in SIM_ENTRIES])
        self.assertEqual([g[0] for g in self.gets(since)], ["SIM1/telecom/pb.vcf"])

    def test_4_call_logs(self):
        for command, name, want in [("AT#PH", "telecom/och.vcf", DIALED_ENTRIES),
                                    ("AT#PJ", "telecom/mch.vcf", MISSED_ENTRIES),
                                    ("AT#PI", "telecom/ich.vcf", RECEIVED_ENTRIES)]:
            with self.subTest(command=command):
                since = self.phone_mark()
                got = self.download(command, b"PE")
                self.assertEqual(got[0], b"PA1", got)
                self.assertEqual(self.entries(got, b"PG"), [self.log_line(e) for e in want])
                self.assertEqual(got[-1], b"PE", got)
                self.assertEqual(self.gets(since), [(name, FILTER_PLAIN, "0", "20")])

    def test_5_more_than_20_call_log_entries(self):
        """The phone sends 30 entries in spite of the count asked for: once more than 20 are
        decoded the parts are dropped, none is asked for, and the silence ends the
        download 15 s later with one "PE" and a disconnect."""
        self.serve({"telecom/och.vcf": LONG_LOG})
        self.phone("PBAP_PART 200", r"^PBAP_PART ")
        since = self.phone_mark()
        got = self.download("AT#PH", b"PE")
        self.phone("PBAP_PART %d" % PART, r"^PBAP_PART ")
        self.serve({"telecom/och.vcf": DIALED})
        logs = self.entries(got, b"PG")
        self.assertEqual(logs, [self.log_line(e) for e in LONG_ENTRIES[:len(logs)]])
        self.assertTrue(20 <= len(logs) < LONG_LOG_COUNT, len(logs))
        self.assertEqual(self.phone_events(since, "PBAP_SERVED"), [])
        self.assertEqual([(g[0], g[3]) for g in self.gets(since)], [("telecom/och.vcf", "20")])
        self.assertIn("pbap_down_timeout error: download silent", self.rig.log_text())
        self.a.wait(r"^PBAP_DLC_CLOSED", TIMEOUT_S, since=since)
        # OBEX was ended first.
        self.assertIn(DISCONNECT, [p[0] for p in self.received(since)])

    def test_6_no_answer_to_connect(self):
        """A server that takes the channel and never answers CONNECT: 16 s later the head
        unit releases the link and sends one "PE"."""
        self.phone("PBAP_MODE silent", r"^PBAP_MODE")
        before = self.rig.count("pbap_query_connect_handle error: no connect answer")
        since = self.phone_mark()
        got = self.download("AT#PJ", b"PE")
        self.phone("PBAP_MODE ok", r"^PBAP_MODE")
        self.assertEqual(got, [b"PA1", b"PE"])
        self.assertEqual(self.rig.count("pbap_query_connect_handle error: no connect answer"), before + 1)
        self.assertEqual(self.gets(since), [])
        self.a.wait(r"^PBAP_DLC_CLOSED", TIMEOUT_S, since=since)
        # The CONNECT came, and the channel went without an OBEX DISCONNECT.
        self.assertEqual([p[0] for p in self.received(since)], [CONNECT])

    def test_7_hands_free_dropped_during_a_download(self):
        """Hands-free goes while the phone book arrives slowly: one "PC" and no entry after it."""
        self.phone("PBAP_DELAY 400", r"^PBAP_DELAY")
        m = self.cmd.mark()
        self.cmd.write("AT#PN0")
        self.until(m, b"PA1")
        self.a.wait(r"^PBAP_GET telecom/pb.vcf", TIMEOUT_S)
        self.until(m, self.book_line(*PHONE_ENTRIES[0]))
        gateway = next(ln for ln in reversed(self.a.lines) if ln.startswith("HFP_AG_OPEN")).split()[1]
        self.phone("RFC_DLC_DISCONNECT %s" % gateway, r"^HFP_AG_CLOSED")
        self.until(m, b"IA")
        time.sleep(SILENCE_WAIT_S + DONE_MARGIN_S)
        self.phone("PBAP_DELAY 0", r"^PBAP_DELAY")
        got = self.lines(self.cmd.since(m))
        self.assertEqual(got.count(b"PC"), 1, got)
        # Ended with the hands-free link, not by the silence after it.
        self.assertLess(got.index(b"PC"), got.index(b"IA"), got)
        self.assertFalse([ln for ln in got[got.index(b"PC"):] if ln.startswith(b"PB")], got)
        self.assertLess(len(self.entries(got, b"PB")), len(PHONE_ENTRIES) + len(SIM_ENTRIES), got)

    def test_8_second_challenge(self):
        """The phone challenges again whatever the answer: the first answer has the PIN's
        digest, the second none that fits, the third challenge is not answered, and the
        connect timeout ends the download with one "PC"."""
        # Hands-free again; the phone-book link went with the drop.
        self.hands_free()
        self.phone("PBAP_PIN " + PIN, r"^PBAP_PIN_SET")
        self.phone("PBAP_MODE rechallenge", r"^PBAP_MODE")
        since = self.phone_mark()
        got = self.download("AT#PN0", b"PC")
        self.phone("PBAP_MODE ok", r"^PBAP_MODE")
        self.phone("PBAP_PIN -", r"^PBAP_PIN_SET")
        self.assertEqual(got, [b"PA1", b"PC"])
        # The first answer carried the PIN's digest, the second none that fits.
        self.assertEqual([ln.split()[1] for ln in self.phone_events(since, "PBAP_DIGEST")][:2], ["ok", "bad"])
        self.assertEqual(self.gets(since), [])


if __name__ == "__main__":
    unittest.main()
