#!/usr/bin/python3
"""The running service's processor time while nothing is connected: the production dovrad
on the emulated controller, measured from /proc over a window that starts once the start-up
lines are out. Prints the share of one core for the whole service and per thread (by its
name), so that a thread that wakes on a period of its own shows where the time goes.

    DOVRAD=build/dovrad bench/idle/idle_cost.py [--seconds 60]

Goal: at most 1 % of one core (reported, not judged). Exits 1 when the service ended or
restarted during the window, or no measurement could be made."""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))

from rig import SERVICE_FORK_LINE, Rig  # noqa: E402

GOAL_PERCENT = 1.0
# Threads whose idle cost is set by their own polling period (by name prefix).
POLLERS = {
    "dovra command_r": "reads its non-blocking terminal every 500 us while no bytes arrive",
    "spp_reader": "reads the second terminal every 10 ms while no bytes arrive",
    "spp_socket_thre": "the bridge's poll pass",
}
START_TIMEOUT_S = 60
TICKS = os.sysconf("SC_CLK_TCK")


def ticks(path):
    """utime + stime of a /proc stat file (fields 14 and 15, after the command's parentheses)."""
    with open(path) as f:
        rest = f.read().rsplit(")", 1)[1].split()
    return int(rest[11]) + int(rest[12])


def threads(pid):
    out = {}
    base = "/proc/%d/task" % pid
    for tid in os.listdir(base):
        try:
            with open(os.path.join(base, tid, "comm")) as f:
                name = f.read().strip()
            out[int(tid)] = (name, ticks(os.path.join(base, tid, "stat")))
        except OSError:
            pass
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=60)
    a = ap.parse_args()
    binary = os.environ.get("DOVRAD", "")
    if not os.access(binary, os.X_OK):
        print("DOVRAD must name the service binary", file=sys.stderr)
        return 1
    rig = Rig(binary)
    try:
        rig.start_service()
        rig.wait_log(SERVICE_FORK_LINE, 10)
        # The start-up sequence ends with the discovery-done line.
        rig.wait_log(r"send_discovery_done|\[QC\]", START_TIMEOUT_S)
        time.sleep(2)
        pid = rig.service_pid()
        if not pid:
            print("no service process", file=sys.stderr)
            return 1
        forks = rig.count(SERVICE_FORK_LINE)
        t0, before, threads0 = time.monotonic(), ticks("/proc/%d/stat" % pid), threads(pid)
        time.sleep(a.seconds)
        if rig.service_pid() != pid or rig.count(SERVICE_FORK_LINE) != forks:
            print("the service restarted during the window", file=sys.stderr)
            return 1
        wall = time.monotonic() - t0
        total = ticks("/proc/%d/stat" % pid) - before
        threads1 = threads(pid)
    finally:
        rig.close()
    share = 100.0 * total / TICKS / wall
    print("idle service: %.3f %% of one core over %.0f s (goal at most %.1f %%: %s)"
          % (share, wall, GOAL_PERCENT, "met" if share <= GOAL_PERCENT else "not met"))
    by_name = {}
    for tid, (name, t1) in threads1.items():
        t = t1 - threads0.get(tid, (name, 0))[1]
        by_name[name] = by_name.get(name, 0) + t
    polled = 0
    for name, t in sorted(by_name.items(), key=lambda kv: -kv[1]):
        if t:
            why = next((w for k, w in POLLERS.items() if name.startswith(k)), "")
            if why:
                polled += t
            print("  %-16s %.3f %%%s" % (name, 100.0 * t / TICKS / wall, "  (%s)" % why if why else ""))
    print("of which its own polling periods: %.3f %%; the rest: %.3f %%"
          % (100.0 * polled / TICKS / wall, 100.0 * (total - polled) / TICKS / wall))
    return 0


if __name__ == "__main__":
    sys.exit(main())
