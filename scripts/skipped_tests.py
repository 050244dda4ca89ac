#!/usr/bin/env python3
"""Names the tests that CTest skipped, and why, from its JUnit reports.

Usage: skipped_tests.py LABEL=REPORT.xml ...

Prints one line per skipped or disabled test, then a last line with how many
were skipped of how many, grouped by reason, so that a run where every test
passed cannot hide the ones that never ran.
"""
import collections
import re
import sys
import xml.etree.ElementTree as ElementTree

# A GoogleTest case skipped by GTEST_SKIP() prints "FILE:LINE: Skipped", then
# the reason given to it, before its "[  SKIPPED ]" line.
GTEST_REASON = re.compile(r"^[^\n]*: Skipped\n(.*?)\n*^\[  SKIPPED \]", re.M | re.S)


def reason_of(case):
    if case.get("status") == "disabled":
        return "disabled"
    output = case.findtext("system-out") or ""
    found = GTEST_REASON.search(output)
    if found:
        return " ".join(found.group(1).split()) or "no reason given"
    # A script that skips by its exit status says why on its last line.
    lines = [line.strip() for line in output.splitlines() if line.strip()]
    if lines:
        return lines[-1]
    return case.find("skipped").get("message", "no reason given")


def main(arguments):
    total = 0
    reasons = collections.Counter()
    for argument in arguments:
        label, _, path = argument.partition("=")
        for case in ElementTree.parse(path).getroot().iter("testcase"):
            total += 1
            if case.get("status") not in ("notrun", "disabled"):
                continue
            # A test that could not start at all is a failure CTest reports.
            if case.get("status") == "notrun" and case.find("skipped") is None:
                continue
            reason = reason_of(case)
            reasons[reason] += 1
            print(f"  skipped in the {label} build: {case.get('name')}: {reason}")
    skipped = sum(reasons.values())
    if skipped == 0:
        print(f"== Skipped tests: none of {total}")
        return
    why = "; ".join(f"{count} x {reason}" for reason, count in reasons.most_common())
    print(f"== Skipped tests: {skipped} of {total} ({why})")


if __name__ == "__main__":
    main(sys.argv[1:])
