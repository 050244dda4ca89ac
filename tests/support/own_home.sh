#!/usr/bin/env bash
# Runs a test's command with a home folder and XDG folders of its own, made
# fresh for this one run and removed afterwards, so that whatever the test or
# a program it starts writes there (shell histories, Qt's file-dialog history,
# caches, keyrings) never reaches the home folder of whoever runs the tests.
# A test that sets HOME itself still gets its own value: it sets it later.
# Usage: own_home.sh COMMAND [ARG...]
set -u
base=$(mktemp -d "${TMPDIR:-/tmp}/quillfen-home.XXXXXX") || exit 1
trap 'rm -rf "$base"' EXIT
export HOME=$base/home XDG_CONFIG_HOME=$base/config XDG_DATA_HOME=$base/data \
  XDG_CACHE_HOME=$base/cache XDG_STATE_HOME=$base/state XDG_RUNTIME_DIR=$base/runtime
mkdir -m 700 "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME" \
  "$XDG_RUNTIME_DIR" || exit 1
# These name folders in the caller's home when they are set at all.
unset GNUPGHOME ZDOTDIR
"$@"
