#!/usr/bin/env bash
# Counts the bytes a `kestrum watch check` of WATCHES (10 by default)
# unchanged watches moves through a loopback relay, both ways, once with
# unsigned release folders and once with signed ones
# (quillfen_watch_bytes_bench), and prints them against the goal of under
# 10,240 bytes.
#
#   bash bench/watch_bench.sh
#   WATCHES=20 BUILD_DIR=build bash bench/watch_bench.sh
#
# Needs no root; its archive, homes and keys live in a temporary folder the
# bench program removes.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build-bench}
watches=${WATCHES:-10}
targets=(kestrum quillfen_watch_bytes_bench)
if [ ! -d "$build" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
fi
cmake --build "$build" -j8 --target "${targets[@]}" >/dev/null
for mode in unsigned signed; do
  echo "== $mode release folders"
  args=("$build/cli/kestrum")
  if [ "$mode" = signed ]; then
    args+=(--signed)
  fi
  "$build/bench/quillfen_watch_bytes_bench" "${args[@]}" "$watches"
done
