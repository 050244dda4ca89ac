#!/usr/bin/env bash
# Benchmarks kestrum against what a user would do by hand (cp, openssl dgst,
# sha256sum, split, cat) on the same files in the same run, and prints the
# medians, their ratios, the peak resident memory of every contender and
# whether each goal is met. kestrum's ingest also runs under eatmydata, which
# turns its flushes (fsync, sync_file_range) into no-ops: the difference is
# what durability costs. Makes its own random data and removes it afterwards.
#
#   bash bench/run.sh                                  # 3 rounds
#   RUNS=5 BENCH_DIR=/var/tmp BUILD_DIR=build-x bash bench/run.sh
#
# The tasks run one after the other, each with only its own files on the disk,
# so that every file read is in the page cache (about 13 GB of RAM is enough).
# Within a task the contenders alternate, round by round. Before every timed
# run the script flushes all dirty pages (sync), so no run pays for the
# write-back of the one before.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${RUNS:-3}
build=${BUILD_DIR:-build-bench}
parent=${BENCH_DIR:-/var/tmp}
need_gib=30

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

bash scripts/setup.sh
if ! command -v eatmydata >/dev/null; then
  echo "Installing eatmydata ..."
  as_root apt-get install -y --no-install-recommends eatmydata >/dev/null ||
    { as_root apt-get update >/dev/null && as_root apt-get install -y --no-install-recommends eatmydata >/dev/null; }
fi

avail_gib=$(($(df -Pk "$parent" | awk 'NR == 2 { print $4 }') / 1048576))
if [ "$avail_gib" -lt "$need_gib" ]; then
  echo "bench: $parent has $avail_gib GiB free; the benchmark needs $need_gib GiB" >&2
  exit 1
fi
mem_gib=$(awk '/^MemTotal:/ { print int($2 / 1048576) }' /proc/meminfo)
if [ "$mem_gib" -lt 16 ]; then
  echo "bench: warning: $mem_gib GiB of RAM; files may fall out of the page cache" >&2
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLFEN_WINDOW=OFF \
  -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target kestrum >/dev/null
kestrum=$PWD/$build/cli/kestrum

work=$(mktemp -d "$parent/quillfen-bench.XXXXXX")
cleanup() {
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
results=$work/results.tsv
loads=$work/loads.txt
: >"$results"
: >"$loads"

# Random bytes, fast: AES-CTR keystream over zeros. openssl ends on the broken
# pipe when head has enough; the size check below is what counts.
make_random() {  # path bytes
  { openssl enc -aes-128-ctr -nosalt -pass pass:quillfen-bench -in /dev/zero 2>/dev/null || true; } |
    head -c "$2" >"$1"
  [ "$(stat -c %s "$1")" -eq "$2" ]
}

# warm FILE...: reads the files, so that every contender finds them in the
# page cache, and flushes what is dirty.
warm() {
  cat "$@" >/dev/null
  sync
}

load_note() {  # task: records the load average at the start of a task
  printf '%s: %s\n' "$1" "$(cut -d' ' -f1-3 /proc/loadavg)" >>"$loads"
}

# run NAME COMMAND...: times one run and appends "NAME<TAB>seconds<TAB>KiB"
# (wall time, peak resident memory by GNU time) to the results. The command
# must succeed; its standard output is kept in $work/out.
run() {
  local name=$1
  shift
  sync
  local start end
  start=$(date +%s.%N)
  if ! /usr/bin/time -o "$work/rss" -f '%M' "$@" >"$work/out" 2>"$work/err"; then
    echo "bench: '$name' failed:" >&2
    cat "$work/err" >&2
    exit 1
  fi
  end=$(date +%s.%N)
  printf '%s\t%s\t%s\n' "$name" "$(echo "$end - $start" | bc)" "$(tail -1 "$work/rss")" >>"$results"
}

fresh_root() {  # path: an empty, initialised archive
  rm -rf "$1"
  "$kestrum" --root "$1" init >/dev/null
}

# The one value after "{label}: " in an item's detail text.
detail_value() {  # root id label
  "$kestrum" --root "$1" show "$2" | sed -n "s/^$3: //p"
}

# The part paths of a split item, one a line: the detail text lists each part
# as "  - {part_name} | {size} | {part_path}".
part_paths() {  # root id
  "$kestrum" --root "$1" show "$2" | sed -n 's/^  - [^|]* | [^|]* | //p'
}

echo "Working in $work; $runs rounds per task"

# Whole items: the largest size stored whole (FAT32's limit).
task="verify whole 4.3 GB"
echo "$task ..."
make_random "$work/whole-4.3g.iso" 4294967295
fresh_root "$work/store"
whole_id=$("$kestrum" --root "$work/store" ingest "$work/whole-4.3g.iso" 2>/dev/null)
rm "$work/whole-4.3g.iso"
whole_path=$(detail_value "$work/store" "$whole_id" "Stored Path")
[ "$(stat -c %s "$whole_path")" -eq 4294967295 ]
warm "$whole_path"
load_note "$task"
for _ in $(seq "$runs"); do
  run "$task: kestrum" "$kestrum" --root "$work/store" verify "$whole_id"
  grep -q '^PASS ' "$work/out"
  run "$task: openssl dgst" openssl dgst -sha256 "$whole_path"
  run "$task: sha256sum" sha256sum "$whole_path"
done

task="rebuild whole 4.3 GB"
echo "$task ..."
load_note "$task"
for _ in $(seq "$runs"); do
  rm -rf "$work/out-dir"
  run "$task: kestrum" "$kestrum" --root "$work/store" rebuild "$whole_id" "$work/out-dir"
  rm -rf "$work/out-dir" "$work/copy.iso"
  run "$task: cp" cp --preserve=mode,timestamps "$whole_path" "$work/copy.iso"
  rm -f "$work/copy.iso"
done
rm -rf "$work/store"

for size_case in "1 GiB:1073741824" "4.0 GB:4000000000"; do
  task="ingest whole ${size_case%%:*}"
  echo "$task ..."
  make_random "$work/source.iso" "${size_case#*:}"
  warm "$work/source.iso"
  load_note "$task"
  for _ in $(seq "$runs"); do
    fresh_root "$work/a"
    run "$task: kestrum" "$kestrum" --root "$work/a" ingest "$work/source.iso"
    fresh_root "$work/a"
    run "$task: kestrum (no fsync)" eatmydata "$kestrum" --root "$work/a" ingest "$work/source.iso"
    rm -rf "$work/a" "$work/copy.iso"
    run "$task: cp + openssl dgst" bash -c \
      'cp "$1" "$2" && openssl dgst -sha256 "$2"' _ "$work/source.iso" "$work/copy.iso"
    rm -f "$work/copy.iso"
    run "$task: cp + sha256sum" bash -c \
      'cp "$1" "$2" && sha256sum "$2"' _ "$work/source.iso" "$work/copy.iso"
    rm -f "$work/copy.iso"
  done
  rm -f "$work/source.iso"
done

task="ingest split 4.3 GB"
echo "$task ..."
make_random "$work/source.iso" 4300000000
warm "$work/source.iso"
load_note "$task"
for _ in $(seq "$runs"); do
  fresh_root "$work/b"
  run "$task: kestrum (no fsync)" eatmydata "$kestrum" --root "$work/b" ingest \
    "$work/source.iso" --split-mb 2000
  rm -rf "$work/b" "$work/manual"
  mkdir -p "$work/manual"
  run "$task: cp + sha256sum + split" bash -c \
    'cp "$1" "$2/x.iso" && sha256sum "$2/x.iso" && split -b 2097152000 "$2/x.iso" "$2/x.part"' \
    _ "$work/source.iso" "$work/manual"
  rm -rf "$work/manual"
  mkdir -p "$work/manual"
  run "$task: cp + openssl dgst + split" bash -c \
    'cp "$1" "$2/x.iso" && openssl dgst -sha256 "$2/x.iso" &&
     split -b 2097152000 "$2/x.iso" "$2/x.part"' _ "$work/source.iso" "$work/manual"
  rm -rf "$work/manual"
  # Ours last, so that its store is the one verify and rebuild read below.
  fresh_root "$work/b"
  run "$task: kestrum" "$kestrum" --root "$work/b" ingest "$work/source.iso" --split-mb 2000
  split_id=$(cat "$work/out")
done
rm -f "$work/source.iso"

# The parts of the last split ingest (a fresh store of its own).
mapfile -t parts < <(part_paths "$work/b" "$split_id")
[ "${#parts[@]}" -eq 3 ]
[ "$(cat "${parts[@]}" | wc -c)" -eq 4300000000 ]
warm "${parts[@]}"

task="verify split 4.3 GB"
echo "$task ..."
load_note "$task"
for _ in $(seq "$runs"); do
  run "$task: kestrum" "$kestrum" --root "$work/b" verify "$split_id"
  grep -q '^PASS ' "$work/out"
  run "$task: cat | openssl dgst" bash -c 'cat "$@" | openssl dgst -sha256' _ "${parts[@]}"
done

task="rebuild split 4.3 GB"
echo "$task ..."
load_note "$task"
for _ in $(seq "$runs"); do
  rm -rf "$work/out-dir"
  run "$task: kestrum" "$kestrum" --root "$work/b" rebuild "$split_id" "$work/out-dir"
  rm -rf "$work/out-dir"
  mkdir -p "$work/out-dir"
  run "$task: cat" bash -c 'out=$1; shift; cat "$@" >"$out"' _ "$work/out-dir/x.iso" "${parts[@]}"
  rm -rf "$work/out-dir"
done

echo
echo "Machine: $(nproc) cores, $(sed -n 's/^model name\t*: //p' /proc/cpuinfo | head -1)," \
  "$mem_gib GiB RAM, $(findmnt -no FSTYPE -T "$parent") at $parent; $(date -u +%Y-%m-%dT%H:%MZ)"
echo "Load average (1, 5, 15 min) at the start of each task:"
sed 's/^/  /' "$loads"

python3 - "$results" <<'PY'
import statistics, sys

rows = {}
for line in open(sys.argv[1]):
    name, secs, kib = line.rstrip("\n").split("\t")
    rows.setdefault(name, []).append((float(secs), int(kib)))
med = {n: statistics.median(s for s, _ in v) for n, v in rows.items()}
peak = {n: max(k for _, k in v) for n, v in rows.items()}

# Tasks in the order they ran; within a task ours first, then the others.
def order(name):
    task, who = name.split(": ", 1)
    tasks = list(dict.fromkeys(n.split(": ", 1)[0] for n in rows))
    rank = {"kestrum": 0, "kestrum (no fsync)": 1}.get(who, 2)
    return (tasks.index(task), rank, list(rows).index(name))

print()
print("| task | contender | median s | min s | max s | peak RSS MiB | ratio (theirs / ours) |")
print("|---|---|---|---|---|---|---|")
for name in sorted(rows, key=order):
    samples = rows[name]
    task, who = name.split(": ", 1)
    ours = med.get(task + ": kestrum")
    secs = [s for s, _ in samples]
    ratio = "" if who == "kestrum" or not ours else f"{med[name] / ours:.2f}x"
    cell = who.replace("|", "\\|")  # a pipe inside a cell ends it
    print(f"| {task} | {cell} | {med[name]:.2f} | {min(secs):.2f} | {max(secs):.2f} "
          f"| {peak[name] / 1024:.1f} | {ratio} |")

print()
print("Cost of flushing to the disk (kestrum minus kestrum (no fsync), medians):")
for name in rows:
    task, who = name.split(": ", 1)
    if who == "kestrum (no fsync)":
        print(f"  {task}: {med[task + ': kestrum'] - med[name]:.2f} s")

# (task, contender, least ratio contender / kestrum)
goals = [
    ("verify whole 4.3 GB", "openssl dgst", 1.3),
    ("verify whole 4.3 GB", "sha256sum", 3.0),
    ("ingest whole 4.0 GB", "cp + openssl dgst", 1.8),
    ("ingest split 4.3 GB", "cp + sha256sum + split", 3.0),
    ("verify split 4.3 GB", "cat | openssl dgst", 1.2),
    ("rebuild split 4.3 GB", "cat", 1 / 1.1),
]
print()
print("Goals (ratio = their median / ours):")
for task, who, least in goals:
    theirs = med[f"{task}: {who}"]
    for ours in ("kestrum", "kestrum (no fsync)"):
        key = f"{task}: {ours}"
        if key in med:
            ratio = theirs / med[key]
            verdict = "met" if ratio >= least else "MISSED"
            print(f"  {task}, {ours} vs {who}: {ratio:.2f}x, goal >= {least:.2f}x: {verdict}")
for name in rows:
    if name.split(": ", 1)[1].startswith("kestrum"):
        verdict = "met" if peak[name] < 64 * 1024 else "MISSED"
        print(f"  peak RSS {name}: {peak[name] / 1024:.1f} MiB, goal < 64 MiB: {verdict}")
PY
