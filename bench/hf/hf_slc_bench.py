#!/usr/bin/python3
"""Service-level set-up with a bonded Bumble hands-free gateway on the emulated radio: the
hands-free manager of the connection-manager test build (dovrad_cmtest), from
HF_SERVICE_CONNECT_REQ to HF_SERVICE_CONNECT_IND, beside Bumble's own hands-free unit
(bumble.hfp HfProtocol on a second phone) against the same gateway over the same emulator,
in one run. Each set-up starts with no link (page, authentication with the stored key,
encryption, the gateway's record, RFCOMM) and ends where the head unit reports the
connection: AT+BRSF answered. Both are compared at the same point, as the gateway sees
them (its link up to its reading of AT+BRSF, on the clock of the test that reads the
gateway's lines), so that neither side's own reporting is counted; the head unit's request
to its indication and Bumble's own timing are printed beside. Median and spread of 10
each, their ratio, and each unit's phases as the gateway saw them.

    DOVRAD_CMTEST=build/tests/cm_rig/dovrad_cmtest bench/hf/hf_slc_bench.py [--runs N]

Goal: the head unit's median at most 1.2 x Bumble's and under 300 ms (reported, not
judged). Exits 1 when a set-up fails or a measurement could not be made."""

import argparse
import os
import re
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests", "integration"))

from phones import PhoneSpec  # noqa: E402
from rig import SERVICE_FORK_LINE, Rig  # noqa: E402
from test_hf import GATEWAY_CHANNEL, OWN_FEATURES, answer_security  # noqa: E402

TIMEOUT_S = 30
GOAL_RATIO = 1.2
GOAL_MS = 300.0
# The manager's own waits that can set a set-up's time.
BRSF_WAIT_MS = 2000.0
# Phases of a set-up as the gateway saw them: (name, the gateway's line). The record is read
# on an L2CAP channel to PSM 1 (opened by the unit's Connection Request, closed by its
# Disconnection Request): the head unit's search with the connection manager's reading of the
# record's classes and channel and the manager's four attributes one at a time (seven SDP
# transactions), Bumble's one search with its attributes.
PHASES = [("link", r"^CONNECTION "), ("record read", r"^SIG 02[0-9a-f]{6}0100"), ("record closed", r"^SIG 06"),
          ("multiplexer", r"^RFC_MUX_STARTED"), ("dlc", r"^HFP_AG_OPEN "), ("AT+BRSF", r"^HFP_AT AT\+BRSF=")]


def record_time(rig, pattern, start, timeout=TIMEOUT_S):
    """(monotonic time the record first held a matching line at or after index start, the line)."""
    rx = re.compile(pattern)
    path = rig.standin_path("record.txt")
    end = time.monotonic() + timeout
    size = -1
    while time.monotonic() < end:
        s = os.stat(path).st_size
        if s != size:
            now = time.monotonic()
            size = s
            lines = rig.record_lines()
            for i in range(start, len(lines)):
                if rx.search(lines[i]):
                    return now, lines[i], i + 1
        time.sleep(0.001)
    raise RuntimeError("record never showed %r\n%s" % (pattern, rig.diag()))


def fields(line):
    return dict(w.split("=", 1) for w in line.split()[2:] if "=" in w)


def drop_link(phone):
    """The phone's link goes (it may have gone with the release already)."""
    phone.send("DISCONNECT")
    phone.wait(r"^DISCONNECTED |^ERR DISCONNECT", TIMEOUT_S)
    time.sleep(0.3)                 # both hosts have forgotten the link


def gateway_span(gw, mark):
    """The set-up as the gateway saw it, from the lines after index mark: milliseconds from
    its link coming up to each later phase (the last, AT+BRSF, is the span compared)."""
    times = {}
    for name, pattern in PHASES:
        for i in range(mark, len(gw.lines)):
            if re.search(pattern, gw.lines[i]):
                times[name] = gw.times[i]
                break
    if "link" not in times or "AT+BRSF" not in times:
        raise RuntimeError("the gateway saw no link or no AT+BRSF: %s" % gw.lines[mark:])
    return {name: (t - times["link"]) * 1000.0 for name, t in times.items()}


def head_unit_setup(rig, gw):
    """Milliseconds from the request to the connect indication; the gateway's phases."""
    start = len(rig.record_lines())
    mark = gw.drain()
    t0 = time.monotonic()
    rig.request("hfBuildServiceConnectReq queue=hfpApp addr=%s" % gw.addr)
    t1, line, pos = record_time(rig, r"^hfpApp HF_SERVICE_CONNECT_IND ", start)
    f = fields(line)
    if int(f["result"], 16) != 0 or f["addr"] != gw.addr:
        raise RuntimeError("set-up failed: %s" % line)
    gw.wait(r"^HFP_AT AT\+CMER", TIMEOUT_S)
    phases = gateway_span(gw, mark)
    # The rest of the set-up, then the release and the link gone.
    record_time(rig, r"^hfpApp HF_CHLD_SUPPORT_IND ", pos)
    rig.request("hfBuildDisconnectReq queue=hfpApp role=0")
    record_time(rig, r"^hfpApp HF_DISCONNECT_IND ", pos)
    gw.wait(r"^HFP_AG_CLOSED", TIMEOUT_S)
    drop_link(gw)
    return (t1 - t0) * 1000.0, phases


def bumble_setup(hf, gw):
    """Milliseconds of Bumble's hands-free unit to the same point as it timed itself; the
    gateway's phases."""
    mark = gw.drain()
    hf.send("HF_CONNECT %s" % gw.addr)
    m = hf.wait(r"^HF_SLC (.*)|^ERR (.*)|^HF_ERR (.*)", TIMEOUT_S)
    if not m.group(1):
        raise RuntimeError("Bumble's set-up failed: %s" % m.group(0))
    marks = dict(w.split("=") for w in m.group(1).split())
    gw.wait(r"^HFP_AT AT\+CMER", TIMEOUT_S)
    phases = gateway_span(gw, mark)
    hf.send("HF_RELEASE")
    hf.wait(r"^HF_RELEASED", TIMEOUT_S)
    gw.wait(r"^HFP_AG_CLOSED", TIMEOUT_S)
    drop_link(hf)
    return float(marks["brsf_ms"]), phases


def summary(values):
    med = statistics.median(values)
    return med, min(values), max(values), statistics.pstdev(values)


def run(binary, runs):
    rig = Rig(binary, variant="b", debug=False,
              phones=[PhoneSpec(name="BenchGw", io="no_io"), PhoneSpec(name="BenchHf", io="no_io")])
    try:
        rig.start_service()
        rig.wait_log(SERVICE_FORK_LINE, 10)
        rig.request("CM_SUBSCRIBE_EVENTS_REQ queue=hfpApp mask=0x3F flags=0xFFFFFFFF", timeout=TIMEOUT_S)
        rig.wait_record(r"^hfpApp CM_EV_READY_IND", TIMEOUT_S, since=0)
        answerer = answer_security(rig)
        gw, hf = rig.start_phones()
        gw.send("HFP_AG_RECORD %d" % GATEWAY_CHANNEL)
        gw.wait(r"^HFP_AG_RECORD ")
        gw.send("HFP_AG_LISTEN %d" % GATEWAY_CHANNEL)
        gw.wait(r"^HFP_AG_LISTENING")
        rig.request("hfBuildGetC2CAdpcmLocalSupportedReq queue=hfpApp")
        rig.request("hfBuildActivateExtReq queue=hfpApp features=%d volume=1" % OWN_FEATURES)
        time.sleep(1.0)             # records registered, both roles connect-able
        # The first set-up of each pairs and bonds; it is not counted.
        head_unit_setup(rig, gw)
        bumble_setup(hf, gw)
        ours, ours_gw, theirs, theirs_gw = [], [], [], []
        for _ in range(runs):
            ms, ph = head_unit_setup(rig, gw)
            ours.append(ms)
            ours_gw.append(ph)
            ms, ph = bumble_setup(hf, gw)
            theirs.append(ms)
            theirs_gw.append(ph)
        answerer.stop.set()
        return ours, ours_gw, theirs, theirs_gw
    finally:
        rig.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=10)
    args = ap.parse_args()
    binary = os.environ.get("DOVRAD_CMTEST", "")
    if not os.access(binary, os.X_OK):
        print("could not measure: DOVRAD_CMTEST must name the test build (now %r)" % binary)
        return 1
    try:
        ours, ours_gw, theirs, theirs_gw = run(binary, args.runs)
    except Exception as e:  # noqa: BLE001 - a failed set-up is reported and fails the run
        print("could not measure: %s: %s" % (type(e).__name__, str(e)[:3000]))
        return 1
    ours_span = [p["AT+BRSF"] for p in ours_gw]
    theirs_span = [p["AT+BRSF"] for p in theirs_gw]
    print("Hands-free service level with a bonded gateway, %d set-ups each, no link at the start" % args.runs)
    print("%-44s %9s %9s %9s %9s" % ("", "median ms", "min", "max", "stdev"))
    for name, values in (("head unit, as the gateway saw it", ours_span),
                         ("Bumble HfProtocol, as the gateway saw it", theirs_span),
                         ("head unit, request to indication", ours),
                         ("Bumble HfProtocol, as it timed itself", theirs)):
        print("%-44s %9.1f %9.1f %9.1f %9.1f" % ((name,) + summary(values)))
    print("(as the gateway saw it: from its link up to its reading of AT+BRSF; in that span both units")
    print(" authenticate with the stored key, encrypt, read the record and open RFCOMM)")
    for who, gws in (("head unit", ours_gw), ("Bumble", theirs_gw)):
        print("%s's phases (median ms from the link, at the gateway): " % who + ", ".join(
            "%s %.1f" % (name, statistics.median([p[name] for p in gws if name in p]))
            for name, _ in PHASES[1:] if any(name in p for p in gws)))
    waited = [v for v in ours if v >= BRSF_WAIT_MS]
    print("the manager's own waits: the %d ms AT+BRSF wait set %d of %d set-ups"
          % (BRSF_WAIT_MS, len(waited), len(ours)))
    ratio = statistics.median(ours_span) / statistics.median(theirs_span)
    met = ratio <= GOAL_RATIO and statistics.median(ours) < GOAL_MS
    print("ratio head unit / Bumble, as the gateway saw them: %.2f (goal at most %.1f, and the request to"
          " indication under %.0f ms: %s)" % (ratio, GOAL_RATIO, GOAL_MS, "met" if met else "not met"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
