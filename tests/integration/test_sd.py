"""The device search manager in the connection-manager test build (dovrad_cmtest)
with three discoverable Bumble phones: one with a 50-character name and a
16-bit UUID list in its extended inquiry response, one without a response (its
non-ASCII name read over the air), one paired first. The stand-in plays the
device-management application: its own search values, its name look-ups, its
stop. The tests run in order on one rig."""

import re
import time
import unittest

from phones import PhoneSpec
from test_cm_pairing import WAIT_S, SimplePairingRigTest, fields

LONG_NAME = "Long-named phone " + "x" * 33          # 50 characters
NO_EIR_NAME = "T\u00e9l\u00e9phone \u03a9mega"   # read by Remote Name Request
UUIDS = (0x110A, 0x110C, 0x111F, 0x112F, 0x1200)
APP_SEARCH = "sdBuildSearchReq queue=pbapApp flags=0 inquiry=0 duration=30000 rssi=128 cod=0 mask=0 iac=0x9E8B33"
STATUS_BONDED = 0x2
CLOSE_STOPPED = 66


def info_entries(hexdata):
    """{tag: data} of a device-information string (u16 length counting the tag, u16 tag, data)."""
    data = bytes.fromhex(hexdata)
    out = {}
    i = 0
    while i + 4 <= len(data):
        n = int.from_bytes(data[i:i + 2], "little")
        tag = int.from_bytes(data[i + 2:i + 4], "little")
        if n < 2 or i + 2 + n > len(data):
            raise AssertionError("entry at %d runs past the end: %s" % (i, hexdata))
        out[tag] = data[i + 4:i + 2 + n]
        i += 2 + n
    return out


def uuid_list(data):
    return [int.from_bytes(data[i:i + 2], "little") for i in range(0, len(data), 2)]


class SearchTest(SimplePairingRigTest):
    rig_args = {"variant": "b", "debug": True,
                "phones": (PhoneSpec(name="Paired", cod="5A020C"),
                           PhoneSpec(name=LONG_NAME, cod="5A020C", eir_uuids=",".join("%04X" % u for u in UUIDS)),
                           PhoneSpec(name=NO_EIR_NAME, cod="5A0204", eir=False))}

    def look_up(self, phone):
        start = self.mark()
        self.request("sdBuildRemoteNameReq queue=pbapApp addr=" + phone.addr)
        return self.app(r"SD_REMOTE_NAME_CFM result=\S+ addr=%s " % re.escape(phone.addr), start, queue="pbapApp")

    def name_reads(self):
        """Addresses of the Remote Name Requests in the trace, in order."""
        return [r[0].lower() for r in self.rig.tshark_fields(["bthci_cmd.bd_addr"], "bthci_cmd.opcode == 0x0419")]

    def test_1_paired_phone_known_from_start(self):
        self.assertEqual(self.look_up(self.phones[1])["result"], "0x37", "nothing found yet")
        paired = self.phones[0]
        start = self.mark()
        self.phone_pairs(paired)
        self.compare(paired, start, 1)
        paired.wait(r"^AUTH_OK", WAIT_S)
        self.bond_ind(paired, "0x00", start)
        self.disconnect(paired)
        # A new service loads the bonded list from the security controller at its start.
        self.restart_service()
        reads = len(self.name_reads())
        cfm = self.look_up(paired)
        self.assertEqual((cfm["result"], int(cfm["status"], 16)), ("0x00", STATUS_BONDED), cfm)
        self.assertEqual(info_entries(cfm["info"]).get(0x0009), b"Paired")
        self.assertEqual(len(self.name_reads()), reads, "a look-up never goes on air")

    def test_2_search_reports_each_phone_once_with_name_and_services(self):
        paired, long_named, no_eir = self.phones
        start = self.mark()
        self.request(APP_SEARCH)
        reports = {}
        end = time.monotonic() + WAIT_S
        while len(reports) < 3:
            self.assertLess(time.monotonic(), end, "reports: %s\n%s" % (reports, self.rig.diag()))
            for ln in self.lines_since(start, r"^pbapApp SD_SEARCH_DEVICE_IND "):
                f = fields(ln)
                reports.setdefault(f["addr"], []).append(f)
            if len(reports) < 3:
                reports = {}
                time.sleep(0.2)
        self.assertEqual(set(reports), {p.addr for p in self.phones})
        for addr, got in reports.items():
            self.assertEqual(len(got), 1, "reported once: %s" % got)
        long_info = info_entries(reports[long_named.addr][0]["info"])
        self.assertEqual(long_info[0x0009], LONG_NAME[:40].encode(), "the 50-character name stored as 40")
        self.assertEqual(sorted(uuid_list(long_info[0x0003])), sorted(UUIDS))
        self.assertEqual(int(reports[long_named.addr][0]["status"], 16), 0)
        self.assertEqual(info_entries(reports[no_eir.addr][0]["info"])[0x0009], NO_EIR_NAME.encode()[:40])
        self.assertEqual(reports[no_eir.addr][0]["cod"], "0x005A0204")
        self.assertEqual(int(reports[paired.addr][0]["status"], 16) & STATUS_BONDED, STATUS_BONDED)
        self.assertEqual(info_entries(reports[paired.addr][0]["info"])[0x0009], b"Paired")
        # Only the phone without a response had its name read, and over the air.
        reads = self.name_reads()
        self.assertIn(no_eir.addr.lower(), reads)
        self.assertNotIn(long_named.addr.lower(), reads)

        # A joining requester gets at once what was reported, whatever its filter.
        join = self.mark()
        self.request("sdBuildSearchReq queue=scApp flags=0 duration=30000 rssi=127 cod=0x000100 mask=0x00FF00")
        for phone in self.phones:
            self.rig.wait_record(r"^scApp SD_SEARCH_DEVICE_IND addr=%s " % re.escape(phone.addr), WAIT_S, since=join)

        stop = self.mark()
        for q in ("pbapApp", "scApp"):
            self.request("sdBuildStopSearchReq queue=" + q)
            cfm = self.app(r"SD_CLOSE_SEARCH_IND ", stop, queue=q)
            self.assertEqual(int(cfm["reason"], 16), CLOSE_STOPPED)

    def test_3_found_phones_answer_look_ups_from_the_ring(self):
        long_named = self.phones[1]
        cfm = self.look_up(long_named)
        self.assertEqual((cfm["result"], int(cfm["status"], 16)), ("0x00", 0), cfm)
        self.assertEqual(info_entries(cfm["info"])[0x0009], LONG_NAME[:40].encode())

    def test_4_service_query_reads_the_phones_records_and_name(self):
        phone = self.phones[2]
        phone.send("SDP_RECORDS")
        phone.wait(r"^SDP_RECORDS \d+", WAIT_S)
        # Services registered with the connection manager join the searched list.
        for uuid in ("0x111F", "0x110A", "0x111F"):
            start = self.mark()
            self.request("cmBuildRegisterReq queue=pbapApp uuid=" + uuid)
            self.app(r"CM_REGISTER_CFM ", start, queue="pbapApp")
        reads = self.name_reads().count(phone.addr.lower())
        start = self.mark()
        self.request("sdBuildServiceQueryReq queue=pbapApp options=0 addr=" + phone.addr)
        cfm = self.app(r"SD_SERVICE_QUERY_CFM ", start, queue="pbapApp")
        self.assertEqual((cfm["result"], cfm["addr"]), ("0x00", phone.addr), cfm)
        info = info_entries(cfm["info"])
        # The gateway record's classes and the audio source's.
        self.assertEqual(sorted(uuid_list(info[0x0003])), [0x110A, 0x111F, 0x1203])
        self.assertEqual(info[0x0009], NO_EIR_NAME.encode()[:40])
        self.assertEqual(int(cfm["status"], 16), 0, "the name read over the air is the stored one")
        self.assertEqual(self.name_reads().count(phone.addr.lower()), reads + 1, "the name is read after the search")
        # The device keeps what the query found.
        self.assertEqual(sorted(uuid_list(info_entries(self.look_up(phone)["info"])[0x0003])),
                         [0x110A, 0x111F, 0x1203])


if __name__ == "__main__":
    unittest.main()
