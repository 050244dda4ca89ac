#!/usr/bin/env bash
# Checks that this test runs with a home folder and XDG folders of its own:
# each set, a folder of ours, none of them the home of the user running the
# tests nor inside it, the runtime folder private. With --fresh the folders
# must also be empty, as folders made for this one run are.
# Usage: own_home_test.sh [--fresh]
set -u
user_home=$(getent passwd "$(id -u)" | cut -d: -f6)
user_home=$(realpath -m "$user_home")
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

seen=()
for variable in HOME XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME XDG_RUNTIME_DIR; do
  value=${!variable-}
  if [[ -z $value ]]; then
    fail "$variable is not set"
    continue
  fi
  if [[ ! -d $value || ! -O $value ]]; then
    fail "$variable=$value is not a folder of ours"
    continue
  fi
  real=$(realpath "$value")
  if [[ $real == "$user_home" || $real == "$user_home"/* ]]; then
    fail "$variable=$value lies in the user's home $user_home"
  fi
  for other in "${seen[@]}"; do
    [[ $real == "$other" ]] && fail "$variable=$value is shared with another variable"
  done
  seen+=("$real")
  if [[ ${1-} == --fresh && -n $(ls -A "$value") ]]; then
    fail "$variable=$value is not empty: $(ls -A "$value" | tr '\n' ' ')"
  fi
done
if [[ -d ${XDG_RUNTIME_DIR-} && $(stat -c %a "$XDG_RUNTIME_DIR") != 700 ]]; then
  fail "XDG_RUNTIME_DIR is not private: mode $(stat -c %a "$XDG_RUNTIME_DIR")"
fi
# Both name folders in the user's home when set.
[[ -n ${GNUPGHOME+set} ]] && fail "GNUPGHOME is set: $GNUPGHOME"
[[ -n ${ZDOTDIR+set} ]] && fail "ZDOTDIR is set: $ZDOTDIR"

# The programs a test starts can keep their settings there.
if printf x > "$HOME/.probe"; then rm -f "$HOME/.probe"; else fail "cannot write into HOME"; fi

if ((failures > 0)); then
  exit 1
fi
echo "own folders: HOME=$HOME"
