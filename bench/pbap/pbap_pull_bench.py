#!/usr/bin/python3
"""A phone book pulled from a Bumble phone's PBAP server (tests/integration/phone_pbap.py) through
the phone-book client manager of the connection-manager test build (dovrad_cmtest), beside RFCOMM
bulk data from a Bumble phone to the head unit (dovrad_dmtest's stand-in taking it, as
bench/rfcomm/rfcomm_bulk_bench.py does), in one run over the same emulated UART (paced at the
chip's 500000 baud, 11 bits a byte, the chip's buffers 1021 x 8). The book is the counting
pattern; the stand-in checks each body against it and asks for the next part at once, so the
time is the manager's and the link's, not the scenario's. The client offers 0x1F00 bytes a packet
as the device-management application does; the server fills each answer up to it.

    DOVRAD_CMTEST=build/tests/cm_rig/dovrad_cmtest DOVRAD_DMTEST=build/tests/dm_rig/dovrad_dmtest \\
        bench/pbap/pbap_pull_bench.py [--bytes N]

Prints both throughputs and the phone book's share of RFCOMM's (goal: at least 85 %, reported,
not judged). Exits 1 when a measurement could not be made, the bodies differ from the served
bytes or the pull does not end with 0x20."""

import argparse
import os
import struct
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
sys.path.insert(0, os.path.join(ROOT, "bench", "rfcomm"))

from phones import PhoneSpec  # noqa: E402
from rfcomm_bulk_bench import PHONE_CHANNEL, fields_of, open_dlc  # noqa: E402
from rig import SERVICE_FORK_LINE, Rig  # noqa: E402

LINE_RATE = 500000
BITS_PER_BYTE = 11
EMU_ARGS = ["--buffers", "chip", "--line-rate", "auto"]
RFC_FRAME = 1012
PBAP_CHANNEL = 9
CLIENT_MAX = 0x1F00
BOOK = "telecom/pb.vcf"
GOAL_SHARE = 85.0
TIMEOUT_S = 600


def pattern(n):
    """n bytes of the counting pattern (32-bit little-endian words numbered from 0)."""
    return struct.pack("<%dI" % ((n + 3) // 4), *range((n + 3) // 4))[:n]


def rfcomm_seconds(binary, nbytes):
    """Seconds for nbytes of RFCOMM data from the phone to the head unit on one DLC."""
    rig = Rig(binary, variant="b", emu_args=EMU_ARGS, phones=[PhoneSpec(name="BenchPhone", io="no_io")])
    try:
        rig.start_service()
        rig.wait_log(SERVICE_FORK_LINE, 10)
        rig.wait_record(r"^cm DmSetEventMaskCfm status=0x00", 30)
        rig.wait_record(r"^cm RfcInitCfm ", 10, since=0)
        phone, = rig.start_phones()
        phone.send("RFC_LISTEN %d %d 7" % (PHONE_CHANNEL, RFC_FRAME))
        phone.wait(r"^RFC_LISTENING %d" % PHONE_CHANNEL)
        mux, local, dlci = open_dlc(rig, phone)
        rig.request("standinRfcQuiet on=1")
        phone.send("RFC_PRINT off")
        phone.wait(r"^RFC_PRINT off")
        rig.request("standinRfcExpect mux=%d channel=%d bytes=%d" % (mux, local, nbytes))
        t0 = time.monotonic()
        phone.send("RFC_SEND_PATTERN %d %d" % (dlci, nbytes))
        m = rig.wait_record(r"^# rx mux=%d channel=%d bytes=\d+ (.*)$" % (mux, local), TIMEOUT_S)
        secs = time.monotonic() - t0
        if m.group(1) != "good":
            raise RuntimeError("RFCOMM: the pattern arrived %s" % m.group(1))
        return secs
    finally:
        rig.close()


def pac_answer(rig, pattern_):
    """Fields of the next pbapApp answer matching, answering a just-works pairing on the way."""
    while True:
        m = rig.wait_record(r"^(hfpApp SC_SSP_JUSTWORKS_IND|pbapApp %s) " % pattern_, 60)
        f = fields_of(m.string)
        if not m.group(1).startswith("hfpApp"):
            return f
        rig.request("scBuildSspJustWorksRes queue=hfpApp accept=1 addr=%s bond=1 trusted=0" % f["addr"])


def pbap_seconds(binary, nbytes, folder):
    """(seconds of the pull, parts) of an nbytes phone book, checked at the stand-in."""
    path = os.path.join(folder, "pb.vcf")
    with open(path, "wb") as f:
        f.write(pattern(nbytes))
    rig = Rig(binary, variant="b", emu_args=EMU_ARGS, phones=[PhoneSpec(name="BenchPhone", io="no_io")])
    try:
        rig.start_service()
        rig.wait_log(SERVICE_FORK_LINE, 10)
        rig.request("CM_SUBSCRIBE_EVENTS_REQ queue=hfpApp mask=0x3F flags=0xFFFFFFFF", timeout=30)
        rig.wait_record(r"^hfpApp CM_EV_READY_IND", 30, since=0)
        phone, = rig.start_phones()
        for line, answer in (("PBAP_BOOK %s %s" % (BOOK, path), r"^PBAP_BOOK "),
                             ("PBAP_PARAMS 1 0", r"^PBAP_PARAMS"),
                             ("PBAP_PART %d" % CLIENT_MAX, r"^PBAP_PART"),   # the client's maximum bounds it
                             ("PBAP_SERVE %d" % PBAP_CHANNEL, r"^PBAP_SERVING ")):
            phone.send(line)
            phone.wait(answer, 30)
        rig.request("pacBuildConnectReq queue=pbapApp addr=%s max=0x%04X" % (phone.addr, CLIENT_MAX))
        f = pac_answer(rig, "PAC_CONNECT_CFM")
        if int(f["result"], 16) != 0x20:
            raise RuntimeError("connect refused: %s" % f)
        rig.request("pacStream queue=pbapApp on=1")
        t0 = time.monotonic()
        rig.request("pacBuildPullPhonebookReq queue=pbapApp name=pb.vcf")
        m = rig.wait_record(r"^# pac pulled bytes=(\d+) parts=(\d+) (.*)$", TIMEOUT_S)
        secs = time.monotonic() - t0
        f = pac_answer(rig, "PAC_PULL_PHONEBOOK_CFM")
        got, parts, verdict = int(m.group(1)), int(m.group(2)), m.group(3)
        if got != nbytes or verdict != "good":
            raise RuntimeError("the bodies were %d bytes, %s (served %d)" % (got, verdict, nbytes))
        if int(f["result"], 16) != 0x20:
            raise RuntimeError("the pull ended with %s" % f["result"])
        return secs, parts
    finally:
        rig.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bytes", type=int, default=1 << 20, help="phone book and RFCOMM data (default 1 MiB)")
    args = ap.parse_args()
    binaries = {}
    for env in ("DOVRAD_CMTEST", "DOVRAD_DMTEST"):
        binaries[env] = os.environ.get(env, "")
        if not os.access(binaries[env], os.X_OK):
            print("could not measure: %s must name the test build (now %r)" % (env, binaries[env]))
            return 1
    line_bytes = LINE_RATE / BITS_PER_BYTE
    print("Phone book pull against RFCOMM bulk, %d bytes each, line %d baud (%.0f bytes/s)"
          % (args.bytes, LINE_RATE, line_bytes))
    folder = tempfile.mkdtemp(prefix="hux-pbap-bench-")
    try:
        pbap_secs, parts = pbap_seconds(binaries["DOVRAD_CMTEST"], args.bytes, folder)
        rfc_secs = rfcomm_seconds(binaries["DOVRAD_DMTEST"], args.bytes)
    except Exception as e:  # noqa: BLE001 - a failed measurement or check is reported and fails the run
        print("could not measure: %s: %s" % (type(e).__name__, str(e)[:3000]))
        return 1
    finally:
        for name in os.listdir(folder):
            os.unlink(os.path.join(folder, name))
        os.rmdir(folder)
    pbap_rate, rfc_rate = args.bytes / pbap_secs, args.bytes / rfc_secs
    print("%-34s %9s %11s %8s" % ("", "seconds", "bytes/s", "of line"))
    print("%-34s %9.2f %11.0f %7.1f%%" % ("phone book, %d parts" % parts, pbap_secs, pbap_rate,
                                            100.0 * pbap_rate / line_bytes))
    print("%-34s %9.2f %11.0f %7.1f%%" % ("RFCOMM bulk, phone to head unit", rfc_secs, rfc_rate,
                                            100.0 * rfc_rate / line_bytes))
    share = 100.0 * pbap_rate / rfc_rate
    print("phone book share of RFCOMM: %.1f%% (goal at least %.0f%%: %s)"
          % (share, GOAL_SHARE, "met" if share >= GOAL_SHARE else "not met"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
