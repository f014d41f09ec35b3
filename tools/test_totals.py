"""Totals of `make test`: reads the JUnit file CTest wrote in each build
folder and prints one line per build and, last, one line with the sums.

A test CTest could not run for another reason than a skip (a missing
executable, a failed fixture) counts as failed, and a build without its
results file counts as one failure, so no test can go missing unnoticed.
Before the totals come the last lines of each failed test's output, since
a long log is often seen only by its end. Exit status 1 when anything
failed."""

import os
import sys
import xml.etree.ElementTree as ET

RESULTS = "test-results.xml"
# CTest's messages for a test that ran and asked to be skipped.
SKIP_MESSAGES = ("SKIP_REGULAR_EXPRESSION_MATCHED", "SKIP_RETURN_CODE")
TAIL_LINES = 40


def tail(case):
    """The last lines a failed test printed, as CTest kept them."""
    out = case.find("system-out")
    text = out.text if out is not None and out.text else ""
    return text.rstrip().splitlines()[-TAIL_LINES:]


def count(path):
    """(passed, failed, skipped, names of the failed, their output tails)
    of one results file."""
    passed = skipped = 0
    names = []
    tails = []
    for case in ET.parse(path).getroot().iter("testcase"):
        status = case.get("status")
        if status == "run":
            passed += 1
            continue
        if status == "disabled":
            skipped += 1
            continue
        if status == "notrun":
            why = case.find("skipped")
            msg = why.get("message", "") if why is not None else ""
            if msg.startswith(SKIP_MESSAGES):
                skipped += 1
                continue
        names.append(case.get("name"))
        tails.append(tail(case))
    return passed, len(names), skipped, names, tails


def line(passed, failed, skipped):
    text = "%d passed, %d failed" % (passed, failed)
    return text + (", %d skipped" % skipped if skipped else "")


def main(argv):
    if len(argv) < 2:
        print("usage: test_totals.py NAME=BUILD_DIR...", file=sys.stderr)
        return 2
    total = [0, 0, 0]
    results = []      # (build, counts or None, names or the error, tails)
    for arg in argv[1:]:
        name, _, folder = arg.partition("=")
        path = os.path.join(folder, RESULTS)
        try:
            *got, names, tails = count(path)
        except (OSError, ET.ParseError) as e:
            results.append((name, None, str(e), []))
            got = (0, 1, 0)
        else:
            results.append((name, got, names, tails))
        total = [t + g for t, g in zip(total, got)]
    for name, _, names, tails in results:
        for n, t in zip(names, tails):
            print("--- %s: %s, last lines ---" % (name, n))
            for text in t:
                print("    " + text)
    for name, got, names, _ in results:
        if got is None:
            print("%s: no test results (%s)" % (name, names))
            continue
        print("%s: %s" % (name, line(*got)))
        for n in names:
            print("%s: failed: %s" % (name, n))
    print("total: %s" % line(*total))
    return 1 if total[1] else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
