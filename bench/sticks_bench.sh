#!/usr/bin/env bash
# Benchmarks kestrum's writes to several drives and its drive check on loop
# devices with direct I/O over files, as root, and prints the medians, the
# ratios, the bytes read and whether each goal is met:
#
# - write: one item (IMAGE_MIB, 1024 by default) written to four drives at
#   once against the same write to one drive (quillfen_drive_write_bench,
#   write and read-back). The archive lives on a file system of its own on a
#   loop device, and the stored image's page cache is dropped before each
#   run, so the sectors that device reads (/sys/block/loopN/stat) are what
#   the write read of the source. Goals: four at most 1.3x one; four read
#   the source once (at most its length plus 1 MiB).
# - check: a stick holding the 7th of 20 archived images (CHECK_MIB + i MiB
#   each, i = 0..19, 128 by default) checked with quillfen_drive_check_bench
#   against `dd iflag=direct` of the same length piped to `openssl dgst
#   -sha256`. Goals: the check at most 1.1x dd and openssl; it reads at most
#   the image's length plus 1 MiB (the stick's sectors read, measured).
#
# The sticks' backing files lie in STICK_DIR (BENCH_DIR by default). On one
# disk four sticks share its bandwidth, which four real sticks on their own
# ports do not; STICK_DIR=/dev/shm (tmpfs, which takes direct I/O) gives
# each its own.
#
#   bash bench/sticks_bench.sh
#   RUNS=5 IMAGE_MIB=2048 BUILD_DIR=build STICK_DIR=/dev/shm bash bench/sticks_bench.sh
#
# Makes its own random data and removes it, its mounts and its loop devices
# on exit.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${RUNS:-3}
build=${BUILD_DIR:-build-bench}
parent=${BENCH_DIR:-/var/tmp}
image_mib=${IMAGE_MIB:-1024}
check_mib=${CHECK_MIB:-128}
if [ "$(id -u)" -ne 0 ]; then
  echo "bench: run as root (loop devices and a mount)" >&2
  exit 1
fi
targets=(kestrum quillfen_drive_write_bench quillfen_drive_check_bench)
if [ ! -d "$build" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
fi
cmake --build "$build" -j8 --target "${targets[@]}" >/dev/null
kestrum=$build/cli/kestrum
writer=$build/bench/quillfen_drive_write_bench
checker=$build/bench/quillfen_drive_check_bench

work=$(mktemp -d "$parent/quillfen-sticks.XXXXXX")
stick_dir=$(mktemp -d "${STICK_DIR:-$parent}/quillfen-sticks.XXXXXX")
loops=()
mounted=
cleanup() {
  if [ -n "$mounted" ]; then umount "$mounted" || true; fi
  for loop in "${loops[@]}"; do losetup -d "$loop" 2>/dev/null || true; done
  rm -rf "$work" "$stick_dir"
}
trap cleanup EXIT

attach() {  # file [dio]: attaches a loop device and prints it
  local loop
  loop=$(losetup ${2:+--direct-io=on} -f --show "$1")
  loops+=("$loop")
  echo "$loop"
}
sectors_read() { awk '{ print $3 }' "/sys/block/$(basename "$1")/stat"; }
median() { sort -g | awk '{ a[NR] = $1 } END { print (NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2) }'; }
forget_cache() {  # file: drops its pages from the page cache
  python3 -c 'import os, sys; fd = os.open(sys.argv[1], os.O_RDONLY); os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)' "$1"
}
now() { date +%s.%N; }
verdict() {  # description value op limit
  if awk -v v="$2" -v l="$4" "BEGIN { exit !(v $3 l) }"; then
    echo "goal met:    $1 ($2 $3 $4)"
  else
    echo "goal missed: $1 ($2, limit $3 $4)"
  fi
}
stored_path() { "$kestrum" --root "$1" show "$2" | sed -n 's/^Stored Path: //p'; }

# --- Writing to four drives at once against one ---
image_bytes=$((image_mib * 1048576))
truncate -s $((image_bytes * 2 + 268435456)) "$work/archive.img"
mkfs.ext4 -q -F "$work/archive.img"
source_loop=$(attach "$work/archive.img")
# attach runs in a subshell: the exit trap learns of each device here.
loops+=("$source_loop")
mkdir -p "$work/archive"
mount "$source_loop" "$work/archive"
mounted=$work/archive
head -c "$image_bytes" /dev/urandom >"$work/image.iso"
write_id=$("$kestrum" --root "$work/archive/root" ingest "$work/image.iso" 2>/dev/null)
rm "$work/image.iso"
stored=$(stored_path "$work/archive/root" "$write_id")
sticks=()
for n in 1 2 3 4; do
  truncate -s $((image_bytes + 67108864)) "$stick_dir/stick$n.img"
  sticks+=("$(attach "$stick_dir/stick$n.img" dio)")
  loops+=("${sticks[-1]}")
done
echo "bench: write: ${image_mib} MiB to ${sticks[*]} in $stick_dir (direct I/O: $(losetup --list --noheadings -O DIO "${sticks[0]}" | tr -d ' '))"
one_times=() four_times=() one_bytes=() four_bytes=()
for ((round = 1; round <= runs; round++)); do
  order=(one four)
  if ((round % 2 == 0)); then order=(four one); fi
  for mode in "${order[@]}"; do
    if [ "$mode" = one ]; then devices=("${sticks[0]}"); else devices=("${sticks[@]}"); fi
    sync
    forget_cache "$stored"
    before=$(sectors_read "$source_loop")
    line=$("$writer" "$work/archive/root" "$write_id" "${devices[@]}")
    after=$(sectors_read "$source_loop")
    seconds=$(sed -n 's/.*total_seconds=\([0-9.]*\).*/\1/p' <<<"$line")
    bytes=$(((after - before) * 512))
    echo "  round $round $mode: $line source_bytes_read=$bytes"
    if [ "$mode" = one ]; then one_times+=("$seconds") one_bytes+=("$bytes"); else four_times+=("$seconds") four_bytes+=("$bytes"); fi
  done
done
one=$(printf '%s\n' "${one_times[@]}" | median)
four=$(printf '%s\n' "${four_times[@]}" | median)
four_read=$(printf '%s\n' "${four_bytes[@]}" | sort -g | tail -1)
one_read=$(printf '%s\n' "${one_bytes[@]}" | sort -g | tail -1)
ratio=$(awk -v a="$four" -v b="$one" 'BEGIN { printf "%.3f", a / b }')
echo "write, one drive:   median ${one} s, source read at most ${one_read} bytes"
echo "write, four drives: median ${four} s, source read at most ${four_read} bytes (image ${image_bytes})"
verdict "four drives at most 1.3x one" "$ratio" "<=" 1.3
verdict "four drives read the source once" "$four_read" "<=" $((image_bytes + 1048576))
umount "$mounted"
mounted=
for loop in "${sticks[@]}" "$source_loop"; do losetup -d "$loop"; done
loops=()
rm -f "$stick_dir"/stick*.img "$work/archive.img"

# --- drives check against dd iflag=direct and openssl dgst ---
root=$work/check-root
held=7
for ((i = 0; i < 20; i++)); do
  src=$work/image$((i + 1)).iso
  head -c $(((check_mib + i) * 1048576)) /dev/urandom >"$src"
  id=$("$kestrum" --root "$root" ingest "$src" 2>/dev/null)
  if ((i + 1 == held)); then
    held_id=$id
    held_bytes=$(((check_mib + i) * 1048576))
    truncate -s $(((check_mib + 20) * 1048576 + 67108864)) "$work/check-stick.img"
    check_stick=$(attach "$work/check-stick.img" dio)
    loops+=("$check_stick")
    dd if="$src" of="$check_stick" bs=4M oflag=direct conv=fsync status=none
  fi
  rm "$src"
done
echo "bench: check: item $held_id of 20 (${held_bytes} bytes) on $check_stick"
ours_times=() dd_times=() ours_bytes=()
for ((round = 1; round <= runs; round++)); do
  order=(ours dd)
  if ((round % 2 == 0)); then order=(dd ours); fi
  for mode in "${order[@]}"; do
    sync
    before=$(sectors_read "$check_stick")
    if [ "$mode" = ours ]; then
      line=$("$checker" "$root" "$check_stick")
      after=$(sectors_read "$check_stick")
      seconds=$(sed -n 's/^seconds=\([0-9.]*\).*/\1/p' <<<"$line")
      bytes=$(((after - before) * 512))
      echo "  round $round drives check: $line measured_bytes_read=$bytes"
      ours_times+=("$seconds") ours_bytes+=("$bytes")
    else
      start=$(now)
      digest=$(dd if="$check_stick" iflag=direct bs=1M count=$((held_bytes / 1048576)) status=none |
        openssl dgst -sha256 | awk '{ print $NF }')
      seconds=$(awk -v a="$(now)" -v b="$start" 'BEGIN { printf "%.3f", a - b }')
      echo "  round $round dd iflag=direct | openssl dgst: ${seconds} s ${digest}"
      dd_times+=("$seconds")
    fi
  done
done
ours=$(printf '%s\n' "${ours_times[@]}" | median)
dd_median=$(printf '%s\n' "${dd_times[@]}" | median)
most=$(printf '%s\n' "${ours_bytes[@]}" | sort -g | tail -1)
ratio=$(awk -v a="$ours" -v b="$dd_median" 'BEGIN { printf "%.3f", a / b }')
echo "drives check: median ${ours} s, read at most ${most} bytes (image ${held_bytes})"
echo "dd iflag=direct + openssl dgst: median ${dd_median} s"
verdict "drives check at most 1.1x dd and openssl" "$ratio" "<=" 1.1
verdict "drives check reads at most the image plus 1 MiB" "$most" "<=" $((held_bytes + 1048576))
