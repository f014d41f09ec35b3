#!/usr/bin/python3
"""RFCOMM bulk data between the test build of dovrad and a Bumble phone over
the emulated controller, its UART paced as a real one at the chip's rate
(500000 baud after the bring-up, 11 bits a byte). One DLC started by the head
unit with the stand-in's credits (PN asking credit-based flow with 7 initial
credits, frame size 1012, 18 credits once open, 12 at a time as data is
taken), the counting pattern checked whole at the far end, both directions,
for the chip's buffers (1021 x 8) and btvirt's (192 x 1). Reports the payload
throughput as a share of what the line carries and the CPU time of the
service (all its threads) per kilobyte of payload.

    DOVRAD_DMTEST=build/tests/dm_rig/dovrad_dmtest bench/rfcomm/rfcomm_bulk_bench.py [--bytes N]

Exits 1 when a measurement could not be made; the shares are reported, not
judged."""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests", "integration"))

from phones import PhoneSpec  # noqa: E402
from rig import SERVICE_FORK_LINE, Rig  # noqa: E402

LINE_RATE = 500000
BITS_PER_BYTE = 11
FRAME = 1012
PHONE_CHANNEL = 5
BUFFERS = [("chip", "1021x8"), ("btvirt", "192x1")]
TIMEOUT_S = 600


def cpu_seconds(pid):
    """User and system time of a process (all its threads), in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def fields_of(line):
    return dict(w.split("=", 1) for w in line.split()[2:] if "=" in w)


def open_dlc(rig, phone):
    """Head unit to phone: the multiplexer and one DLC; (mux id, local channel, DLCI)."""
    rig.request("rfcRouteRegisterReq")
    local = int(fields_of(rig.wait_record(r"^cm RfcRegisterCfm ").string)["channel"], 16)
    rig.request("rfcRouteStartReq addr=%s frame=1013" % phone.addr)
    mux = int(fields_of(rig.wait_record(r"^cm RfcStartCfm .* result=0x00 ", 30).string)["mux"], 16)
    rig.request("rfcRouteParnegReq mux=%d local=%d remote=%d frame=%d flow=1 credits=7"
                % (mux, local, PHONE_CHANNEL, FRAME))
    rig.wait_record(r"^cm RfcParnegCfm .* creditFlow=0x01 ", 30)
    rig.request("rfcRouteEstablishReq mux=%d local=%d remote=%d" % (mux, local, PHONE_CHANNEL))
    rig.wait_record(r"^cm RfcEstablishCfm .* result=0x0000 ", 30)
    dlci = PHONE_CHANNEL << 1
    phone.wait(r"^RFC_DLC_OPEN %d " % dlci, 30)
    return mux, local, dlci


def measure(rig, phone, nbytes):
    """[(direction, seconds, cpu seconds)] for nbytes each way."""
    svc = rig.service_pid()
    mux, local, dlci = open_dlc(rig, phone)
    rig.request("standinRfcQuiet on=1")
    phone.send("RFC_PRINT off")
    phone.wait(r"^RFC_PRINT off")
    out = []

    phone.send("RFC_EXPECT %d %d" % (dlci, nbytes))

    phone.wait(r"^RFC_EXPECTING %d " % dlci)
    t0, c0 = time.monotonic(), cpu_seconds(svc)
    rig.request("standinRfcSend mux=%d channel=%d bytes=%d size=%d" % (mux, local, nbytes, FRAME))
    m = phone.wait(r"^RFC_RX_DONE %d (\d+) (\S+)" % dlci, TIMEOUT_S)
    t1, c1 = time.monotonic(), cpu_seconds(svc)
    if m.group(2) != "good":
        raise RuntimeError("head unit to phone: the pattern arrived %s" % m.group(2))
    out.append(("hu->phone", t1 - t0, c1 - c0))

    rig.request("standinRfcExpect mux=%d channel=%d bytes=%d" % (mux, local, nbytes))
    t0, c0 = time.monotonic(), cpu_seconds(svc)
    phone.send("RFC_SEND_PATTERN %d %d" % (dlci, nbytes))
    m = rig.wait_record(r"^# rx mux=%d channel=%d bytes=\d+ (.*)$" % (mux, local), TIMEOUT_S)
    t1, c1 = time.monotonic(), cpu_seconds(svc)
    if m.group(1) != "good":
        raise RuntimeError("phone to head unit: the pattern arrived %s" % m.group(1))
    out.append(("phone->hu", t1 - t0, c1 - c0))
    return out


def run(binary, buffers, nbytes):
    rig = Rig(binary, variant="b", emu_args=["--buffers", buffers, "--line-rate", "auto"],
              phones=[PhoneSpec(name="BenchPhone", io="no_io")])
    try:
        rig.start_service()
        rig.wait_log(SERVICE_FORK_LINE, 10)
        rig.wait_record(r"^cm DmSetEventMaskCfm status=0x00", 30)
        rig.wait_record(r"^cm RfcInitCfm ", 10, since=0)
        phone, = rig.start_phones()
        phone.send("RFC_LISTEN %d %d 7" % (PHONE_CHANNEL, FRAME))
        phone.wait(r"^RFC_LISTENING %d" % PHONE_CHANNEL)
        return measure(rig, phone, nbytes)
    finally:
        rig.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bytes", type=int, default=1 << 20, help="payload each way (default 1 MiB)")
    args = ap.parse_args()
    binary = os.environ.get("DOVRAD_DMTEST", "")
    if not os.access(binary, os.X_OK):
        print("could not measure: DOVRAD_DMTEST must name the test build (now %r)" % binary)
        return 1
    line_bytes = LINE_RATE / BITS_PER_BYTE
    print("RFCOMM bulk, %d bytes each way, frame size %d, line %d baud (%.0f bytes/s)"
          % (args.bytes, FRAME, LINE_RATE, line_bytes))
    print("%-8s %-10s %9s %11s %8s %12s" % ("buffers", "direction", "seconds", "bytes/s", "share", "cpu us/KiB"))
    failed = False
    for name, shape in BUFFERS:
        try:
            rows = run(binary, name, args.bytes)
        except Exception as e:  # noqa: BLE001 - a failed measurement is reported and fails the run
            print("could not measure with %s buffers: %s: %s" % (shape, type(e).__name__, str(e)[:2000]))
            failed = True
            continue
        for direction, secs, cpu in rows:
            rate = args.bytes / secs
            print("%-8s %-10s %9.2f %11.0f %7.1f%% %12.1f"
                  % (shape, direction, secs, rate, 100.0 * rate / line_bytes, cpu * 1e6 / (args.bytes / 1024.0)))
        sys.stdout.flush()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
