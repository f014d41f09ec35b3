"""Totals of `make test`: reads the JUnit file CTest wrote in each build
folder and prints one line per build and, last, one line with the sums.

A test CTest could not run for another reason than a skip (a missing
executable, a failed fixture) counts as failed, and a build without its
results file counts as one failure, so no test can go missing unnoticed.
Exit status 1 when anything failed."""

import os
import sys
import xml.etree.ElementTree as ET

RESULTS = "test-results.xml"
# CTest's messages for a test that ran and asked to be skipped.
SKIP_MESSAGES = ("SKIP_REGULAR_EXPRESSION_MATCHED", "SKIP_RETURN_CODE")


def count(path):
    """(passed, failed, skipped, names of the failed) of one results file."""
    passed = failed = skipped = 0
    names = []
    for case in ET.parse(path).getroot().iter("testcase"):
        status = case.get("status")
        if status == "run":
            passed += 1
        elif status == "disabled":
            skipped += 1
        elif status == "notrun":
            why = case.find("skipped")
            msg = why.get("message", "") if why is not None else ""
            if msg.startswith(SKIP_MESSAGES):
                skipped += 1
            else:
                failed += 1
                names.append(case.get("name"))
        else:
            failed += 1
            names.append(case.get("name"))
    return passed, failed, skipped, names


def line(passed, failed, skipped):
    text = "%d passed, %d failed" % (passed, failed)
    return text + (", %d skipped" % skipped if skipped else "")


def main(argv):
    if len(argv) < 2:
        print("usage: test_totals.py NAME=BUILD_DIR...", file=sys.stderr)
        return 2
    total = [0, 0, 0]
    for arg in argv[1:]:
        name, _, folder = arg.partition("=")
        path = os.path.join(folder, RESULTS)
        try:
            *got, names = count(path)
        except (OSError, ET.ParseError) as e:
            print("%s: no test results (%s)" % (name, e))
            got = (0, 1, 0)
        else:
            # The names come with the sums: a long log is often seen only
            # by its last lines.
            print("%s: %s" % (name, line(*got)))
            for n in names:
                print("%s: failed: %s" % (name, n))
        total = [t + g for t, g in zip(total, got)]
    print("total: %s" % line(*total))
    return 1 if total[1] else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
