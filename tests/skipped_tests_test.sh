#!/usr/bin/env bash
# Checks scripts/skipped_tests.py on a CTest JUnit report holding each kind of
# test it meets: passed, failed, skipped by GoogleTest with a reason and
# without one, skipped by exit status, and disabled.
# Usage: skipped_tests_test.sh SKIPPED_TESTS
set -uo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/report.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<testsuite tests="6" failures="1" disabled="1" skipped="3">
  <testcase name="A.Passes" status="run"><system-out>[ RUN      ] A.Passes
[       OK ] A.Passes (0 ms)</system-out></testcase>
  <testcase name="A.Fails" status="fail"><failure message="Failed"/><system-out>x</system-out></testcase>
  <testcase name="M.NeedsRoot" status="notrun">
    <skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
    <system-out>[ RUN      ] M.NeedsRoot
what the test printed first
media_test.cc:89: Skipped
needs root and a private mount
namespace

[  SKIPPED ] M.NeedsRoot (0 ms)</system-out>
  </testcase>
  <testcase name="M.Bare" status="notrun">
    <skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
    <system-out>[ RUN      ] M.Bare
media_test.cc:90: Skipped


[  SKIPPED ] M.Bare (0 ms)</system-out>
  </testcase>
  <testcase name="script" status="notrun">
    <skipped message="SKIP_RETURN_CODE=77"/>
    <system-out>checking
no loop device: losetup failed
</system-out>
  </testcase>
  <testcase name="off" status="disabled"><system-out>Disabled</system-out></testcase>
</testsuite>
XML
expected="  skipped in the normal build: M.NeedsRoot: needs root and a private mount namespace
  skipped in the normal build: M.Bare: no reason given
  skipped in the normal build: script: no loop device: losetup failed
  skipped in the normal build: off: disabled
== Skipped tests: 4 of 6 (1 x needs root and a private mount namespace; 1 x no reason given; 1 x no loop device: losetup failed; 1 x disabled)"
got=$(python3 "$1" "normal=$work/report.xml") || exit 1
if [[ $got != "$expected" ]]; then
  printf 'FAIL: expected\n%s\ngot\n%s\n' "$expected" "$got"
  exit 1
fi

# Reports of two builds are counted together; none skipped says so.
sed -e '/<testcase name="M/,/<\/testcase>/d' -e '/name="script"/,/<\/testcase>/d' \
  -e '/name="off"/d' "$work/report.xml" > "$work/clean.xml"
got=$(python3 "$1" "normal=$work/clean.xml" "sanitizer=$work/clean.xml") || exit 1
if [[ $got != "== Skipped tests: none of 4" ]]; then
  printf 'FAIL: a report without skips gave\n%s\n' "$got"
  exit 1
fi
