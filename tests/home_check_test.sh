#!/usr/bin/env bash
# Checks scripts/home_check.sh, which the test command runs over the caller's
# home: what it notes before, and what it reports after, for each kind of
# trace a run could leave and for what it must let pass.
# Usage: home_check_test.sh HOME_CHECK
set -uo pipefail
check=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# Each case: a name, what the run does inside the home, the status expected
# of the comparison and a text its report must hold.
cases=(
  "nothing done|:|0|"
  "a file in a skipped folder|touch cache/ccache/new|0|"
  "a new hidden folder|mkdir -p .local/share/fish|1|+ d $work/home/.local/share/fish"
  "a new file beside existing ones|touch .config/QtProject.conf|1|.config/QtProject.conf"
  "a file rewritten at the same size|sleep 0.01; echo b > .config/settings|1|+ f 2"
  "a file removed|rm .profile|1|- f"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name action status text <<< "$entry"
  rm -rf "$work/home"
  mkdir -p "$work/home/.config" "$work/home/cache/ccache"
  echo a > "$work/home/.config/settings"
  echo profile > "$work/home/.profile"
  bash "$check" note "$work/home" "$work/listing" "$work/home/cache/ccache/" || exit 1
  (cd "$work/home" && eval "$action") || exit 1
  report=$(bash "$check" compare "$work/home" "$work/listing" "$work/home/cache/ccache/")
  got=$?
  if [[ $got != "$status" || $report != *"$text"* ]]; then
    echo "FAIL: $name: status $got (expected $status), report:"
    echo "$report"
    failures=$((failures + 1))
  fi
done
exit $((failures > 0))
