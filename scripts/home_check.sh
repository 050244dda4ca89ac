#!/usr/bin/env bash
# Notes what a home folder holds, and later says what changed in it since.
#   home_check.sh note HOME LISTING [SKIP...]   writes HOME's listing to LISTING
#   home_check.sh compare HOME LISTING [SKIP...] fails, naming each entry that
#                                               is new, changed or gone since
# Every entry counts, hidden or not, except the folders SKIP names (the
# checkout being built and the compiler cache, which the build itself fills).
# A file counts as changed when its size or time of change differs.
set -euo pipefail

listing() {
  local home=$1
  shift
  local prune=()
  for skip in "$@"; do
    prune+=(-path "${skip%/}" -prune -o)
  done
  # Folders by name alone: a change inside one shows as its entry.
  find "$home" "${prune[@]}" \( -type d -printf 'd %p\n' \) -o -printf '%y %s %C@ %p\n' |
    LC_ALL=C sort
}

action=$1 home=$2 file=$3
shift 3
case $action in
  note) listing "$home" "$@" > "$file" ;;
  compare)
    changes=$(LC_ALL=C comm -3 "$file" <(listing "$home" "$@"))
    if [[ -n $changes ]]; then
      echo "The run left traces in $home (- before, + after):"
      # comm puts lines found only afterwards behind a tab.
      sed -e 's/^\t/  + /' -e '/^  + /!s/^/  - /' <<< "$changes"
      exit 1
    fi
    ;;
  *)
    echo "usage: home_check.sh note|compare HOME LISTING [SKIP...]" >&2
    exit 2
    ;;
esac
