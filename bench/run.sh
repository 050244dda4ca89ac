#!/usr/bin/env bash
# Benchmarks kestrum against what a user would do by hand (cp, openssl dgst,
# sha256sum, split, cat) on the same files in the same run, alternating, and
# prints the medians, their ratios and the peak resident memory of each run of
# ours. Makes its own random data and removes it afterwards.
#
#   bash bench/run.sh            # 3 rounds
#   RUNS=5 BENCH_DIR=/var/tmp/x bash bench/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${RUNS:-3}
bash scripts/setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLFEN_WINDOW=OFF \
  -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench -j "$(nproc)" --target kestrum >/dev/null
kestrum=$PWD/build-bench/cli/kestrum

work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/quillfen-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
results=$work/results.tsv
: >"$results"

# Random bytes, fast: AES-CTR keystream over zeros.
make_random() {  # path bytes
  openssl enc -aes-128-ctr -nosalt -pass pass:quillfen-bench -in /dev/zero 2>/dev/null |
    head -c "$2" >"$1"
}

# run NAME COMMAND...: times one run (wall seconds and peak RSS in KiB via
# GNU time) and appends "NAME<TAB>seconds<TAB>kib" to the results.
run() {
  local name=$1
  shift
  local out
  out=$( { /usr/bin/time -f '%e %M' "$@" >/dev/null 2>/dev/null; } 2>&1 | tail -1)
  printf '%s\t%s\t%s\n' "$name" "${out% *}" "${out#* }" >>"$results"
}

fresh_root() {  # path: an empty, initialised archive
  rm -rf "$1"
  "$kestrum" --root "$1" init >/dev/null
}

echo "Making data in $work ..."
make_random "$work/split-4.3g.iso" 4300000000
head -c 4294967295 "$work/split-4.3g.iso" >"$work/whole-4.3g.iso"
head -c 4000000000 "$work/split-4.3g.iso" >"$work/whole-4.0g.iso"
head -c 1073741824 "$work/split-4.3g.iso" >"$work/whole-1g.iso"
cat "$work"/*.iso >/dev/null  # warm the page cache for every contender alike

# Items that verify and rebuild read.
fresh_root "$work/store"
whole_id=$("$kestrum" --root "$work/store" ingest "$work/whole-4.3g.iso" 2>/dev/null)
split_id=$("$kestrum" --root "$work/store" ingest "$work/split-4.3g.iso" --split-mb 2000 2>/dev/null)
whole_path=$("$kestrum" --root "$work/store" show "$whole_id" | sed -n 's/^Stored Path: //p')
mapfile -t parts < <("$kestrum" --root "$work/store" show "$split_id" | sed -n 's/^  - .* | //p')

for round in $(seq 1 "$runs"); do
  echo "Round $round of $runs ..."
  run "verify whole 4.3 GB: kestrum" "$kestrum" --root "$work/store" verify "$whole_id"
  run "verify whole 4.3 GB: openssl dgst" openssl dgst -sha256 "$whole_path"
  run "verify whole 4.3 GB: sha256sum" sha256sum "$whole_path"


  fresh_root "$work/a"
  run "ingest whole 1 GiB: kestrum" "$kestrum" --root "$work/a" ingest "$work/whole-1g.iso"
  rm -rf "$work/a" "$work/copy.iso"
  run "ingest whole 1 GiB: cp + openssl dgst" bash -c \
    'cp "$1" "$2" && openssl dgst -sha256 "$2"' _ "$work/whole-1g.iso" "$work/copy.iso"
  rm -f "$work/copy.iso"

  fresh_root "$work/a"
  run "ingest whole 4.0 GB: kestrum" "$kestrum" --root "$work/a" ingest "$work/whole-4.0g.iso"
  rm -rf "$work/a" "$work/copy.iso"
  run "ingest whole 4.0 GB: cp + openssl dgst" bash -c \
    'cp "$1" "$2" && openssl dgst -sha256 "$2"' _ "$work/whole-4.0g.iso" "$work/copy.iso"
  rm -f "$work/copy.iso"
  run "ingest whole 4.0 GB: cp + sha256sum" bash -c \
    'cp "$1" "$2" && sha256sum "$2"' _ "$work/whole-4.0g.iso" "$work/copy.iso"
  rm -f "$work/copy.iso"

  fresh_root "$work/b"
  run "ingest split 4.3 GB: kestrum" "$kestrum" --root "$work/b" ingest "$work/split-4.3g.iso" \
    --split-mb 2000
  rm -rf "$work/b" "$work/manual"
  mkdir -p "$work/manual"
  run "ingest split 4.3 GB: cp + sha256sum + split" bash -c \
    'cp "$1" "$2/x.iso" && sha256sum "$2/x.iso" && split -b 2097152000 "$2/x.iso" "$2/x.part"' \
    _ "$work/split-4.3g.iso" "$work/manual"
  rm -rf "$work/manual"

  run "verify split 4.3 GB: kestrum" "$kestrum" --root "$work/store" verify "$split_id"
  run "verify split 4.3 GB: cat | openssl dgst" bash -c 'cat "$@" | openssl dgst -sha256' _ \
    "${parts[@]}"

  rm -rf "$work/out"
  run "rebuild split 4.3 GB: kestrum" "$kestrum" --root "$work/store" rebuild "$split_id" \
    "$work/out"
  rm -rf "$work/out"
  mkdir -p "$work/out"
  run "rebuild split 4.3 GB: cat" bash -c 'out=$1; shift; cat "$@" >"$out"' _ \
    "$work/out/x.iso" "${parts[@]}"
  rm -rf "$work/out"
done

python3 - "$results" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    name, secs, kib = line.rstrip("\n").split("\t")
    rows.setdefault(name, []).append((float(secs), int(kib)))
med = {n: statistics.median(s for s, _ in v) for n, v in rows.items()}
peak = {n: max(k for _, k in v) for n, v in rows.items()}
print()
print("| task | contender | median s | peak RSS MiB | ratio (theirs / ours) |")
print("|---|---|---|---|---|")
for name in rows:
    task, who = name.split(": ", 1)
    ours = med.get(task + ": kestrum")
    ratio = "" if who == "kestrum" or not ours else f"{med[name] / ours:.2f}x"
    print(f"| {task} | {who} | {med[name]:.2f} | {peak[name] / 1024:.1f} | {ratio} |")
PY
