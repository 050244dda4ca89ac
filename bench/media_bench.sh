#!/usr/bin/env bash
# Benchmarks `kestrum media sync` and `kestrum media scan` on an ext4 file
# system on a loop device (as root), mounted in a private mount namespace that
# ends with the script:
#   sync: four images copied onto the medium, against `cp` of the same four
#         files followed by `sync`; kestrum also reads every copy back past
#         the page cache and hashes it, timed apart as `openssl dgst -sha256`
#         over the uncached copies one after another (the same OpenSSL hash).
#   scan: `media scan` of the four copies, against `sha256sum` over them one
#         after another. Before every timed run the cached pages of the
#         stored images and the copies are dropped (`dd iflag=nocache`), so
#         that every contender reads the disk and the medium.
#   scan on 2 and on all CPUs (taskset), with its peak memory, against one
#         core's SHA-256 rate (`openssl dgst` of a cached image on one CPU):
#         the goal is 0.8 x min(CPUs, 4) x that rate, until the medium's
#         read rate (`cat` of the uncached copies) bounds it.
#
#   bash bench/media_bench.sh                     # four images of 1 GiB, 3 rounds
#   SIZE_MIB=64 RUNS=1 bash bench/media_bench.sh  # a quick check of the script
#   BUILD_DIR=build-bench BENCH_DIR=/var/tmp ...
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ${MEDIA_BENCH_INSIDE:-} != 1 ]]; then
  [[ $(id -u) == 0 ]] || { echo "media bench: needs root (loop device, mount)" >&2; exit 2; }
  MEDIA_BENCH_INSIDE=1 exec unshare -m --propagation private bash "$0" "$@"
fi

size_mib=${SIZE_MIB:-1024}
runs=${RUNS:-3}
build=${BUILD_DIR:-build-test}
kestrum=$build/cli/kestrum
[[ -x $kestrum ]] || { echo "media bench: build $kestrum first" >&2; exit 2; }

work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/media-bench.XXXXXX")
device=""
cleanup() {
  umount "$work/stick" 2>/dev/null || true
  [[ -n $device ]] && losetup -d "$device"
  rm -rf "$work"
}
trap cleanup EXIT

root=$work/root
for n in 1 2 3 4; do
  head -c $((size_mib * 1048576)) /dev/urandom >"$work/image-$n.iso"
  "$kestrum" --root "$root" ingest "$work/image-$n.iso" >/dev/null 2>&1
  rm "$work/image-$n.iso"
done
truncate -s $((size_mib * 5 + 256))M "$work/stick.img"
mkfs.ext4 -q -F -L BENCH "$work/stick.img"
device=$(losetup -f --show "$work/stick.img")
mkdir -p "$work/stick"
mount "$device" "$work/stick"
"$kestrum" --root "$root" media add "$work/stick" >/dev/null
stored=("$root"/isos/image-*.iso)

# Drops the cached pages of the bench's own files only (GNU dd's nocache),
# leaving the rest of the machine's page cache alone.
drop_caches() {
  sync
  local f
  for f in "${stored[@]}" "$work/stick/"*.iso; do
    [[ -f $f ]] && dd if="$f" iflag=nocache count=0 status=none
  done
  return 0
}
clear_stick() { rm -rf "$work/stick/"*; sync; }
seconds() { local start=$EPOCHREALTIME; "$@" >/dev/null 2>&1; echo "$EPOCHREALTIME - $start" | bc; }
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

declare -A times rss
# The CPU counts the scan is timed on: two and all of them, each once.
cpu_counts=$( (($(nproc) > 2)) && echo 2; nproc)
for ((r = 0; r < runs; r++)); do
  clear_stick; drop_caches
  times[cp]+="$(seconds sh -c "cp ${stored[*]} '$work/stick/' && sync") "
  drop_caches
  times[readback]+="$(seconds sh -c "for f in '$work/stick/'*.iso; do openssl dgst -sha256 \"\$f\"; done") "
  clear_stick; drop_caches
  times[sync]+="$(seconds "$kestrum" --root "$root" media sync BENCH --all) "
  drop_caches
  times[sha256sum]+="$(seconds sh -c "for f in '$work/stick/'*.iso; do sha256sum \"\$f\"; done") "
  # The scan on every CPU is also the plain scan's row.
  for cpus in $cpu_counts; do
    drop_caches
    start=$EPOCHREALTIME
    /usr/bin/time -o "$work/usage" -f %M taskset -c "0-$((cpus - 1))" \
      "$kestrum" --root "$root" media scan BENCH >/dev/null 2>&1
    times[scan_$cpus]+="$(echo "$EPOCHREALTIME - $start" | bc) "
    peak=$(tail -1 "$work/usage")
    rss[scan_$cpus]=$(( peak > ${rss[scan_$cpus]:-0} ? peak : ${rss[scan_$cpus]:-0} ))
  done
  drop_caches
  times[read]+="$(seconds sh -c "cat '$work/stick/'*.iso >/dev/null") "
  cat "${stored[0]}" >/dev/null
  times[one_core]+="$(seconds taskset -c 0 openssl dgst -sha256 "${stored[0]}") "
done
declare -A m
for k in cp readback sync sha256sum read one_core $(printf 'scan_%s ' $cpu_counts); do
  m[$k]=$(tr ' ' '\n' <<<"${times[$k]}" | grep . | median)
done
m[scan]=${m[scan_$(nproc)]}
echo "media bench: 4 images of $size_mib MiB, $runs round(s), medians in seconds"
printf '%-42s %8s\n' "cp + sync" "${m[cp]}" "kestrum media sync (with read-back)" "${m[sync]}" \
  "read-back alone (openssl dgst, uncached)" "${m[readback]}" "sha256sum one after another" "${m[sha256sum]}" \
  "kestrum media scan" "${m[scan]}"
write_only=$(echo "${m[sync]} - ${m[readback]}" | bc)
sync_speed=$(echo "scale=2; ${m[cp]} / $write_only" | bc)
scan_speed=$(echo "scale=2; ${m[sha256sum]} / ${m[scan]}" | bc)
echo "sync without read-back vs cp + sync: ${sync_speed}x (goal >= 0.9x)"
echo "scan vs sha256sum: ${scan_speed}x (goal >= 1.6x)"
for cpus in $cpu_counts; do
  used=$((cpus < 4 ? cpus : 4))
  # The scan's rate over one core's, against 0.8 x the workers it can use;
  # the medium's rate (an uncached read) is the other bound.
  speed=$(echo "scale=2; 4 * ${m[one_core]} / ${m[scan_$cpus]}" | bc)
  medium=$(echo "scale=2; 4 * ${m[one_core]} / ${m[read]}" | bc)
  echo "scan on $cpus CPUs: ${m[scan_$cpus]} s, ${speed}x one core's SHA-256 rate" \
    "(goal >= $(echo "0.8 * $used" | bc)x; the medium read alone allows ${medium}x)," \
    "peak RSS $((rss[scan_$cpus] / 1024)) MiB (goal < 64 MiB)"
done
