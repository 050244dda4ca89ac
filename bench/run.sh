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
# Within a task the contenders take turns, and the order rotates from round to
# round. Before every timed run the script flushes all dirty pages (sync), so
# no run pays for the write-back of the one before.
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
ticks=$(getconf CLK_TCK)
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

load_note() {  # task: records the load average when a task starts
  printf '%s: %s\n' "$1" "$(cut -d' ' -f1-3 /proc/loadavg)" >>"$loads"
}

# CPU time all processes have used so far, in clock ticks (user, nice,
# system, irq, softirq, steal).
busy_ticks() {
  awk '/^cpu / { print $2 + $3 + $4 + $7 + $8 + $9 }' /proc/stat
}

# run NAME COMMAND...: times one run and appends "NAME<TAB>seconds<TAB>KiB<TAB>
# own CPU seconds<TAB>all CPU seconds" (wall time; peak resident memory and
# CPU time of the command by GNU time; CPU time of the whole machine, which
# shows how much else ran meanwhile) to the results. The command must
# succeed; its standard output is kept in $work/out.
run() {
  local name=$1
  shift
  sync
  local start end busy_start busy_end
  busy_start=$(busy_ticks)
  start=$(date +%s.%N)
  if ! /usr/bin/time -o "$work/usage" -f '%M %U %S' "$@" >"$work/out" 2>"$work/err"; then
    echo "bench: '$name' failed:" >&2
    cat "$work/err" >&2
    exit 1
  fi
  end=$(date +%s.%N)
  busy_end=$(busy_ticks)
  local kib user sys
  read -r kib user sys < <(tail -1 "$work/usage")
  printf '%s\t%s\t%s\t%s\t%s\n' "$name" "$(echo "$end - $start" | bc)" "$kib" \
    "$(echo "$user + $sys" | bc)" "$(echo "($busy_end - $busy_start) / $ticks" | bc -l)" >>"$results"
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

# rounds TASK CONTENDER...: runs each contender (a function that makes one
# timed run) RUNS times. Round r starts with the r-th contender, so that none
# always runs first, or always right after the same other one.
rounds() {
  task=$1
  shift
  local contenders=("$@") r i
  echo "$task ..."
  load_note "$task"
  for ((r = 0; r < runs; r++)); do
    for ((i = 0; i < ${#contenders[@]}; i++)); do
      "${contenders[(r + i) % ${#contenders[@]}]}"
    done
  done
}

# Whole items: the largest size stored whole (FAT32's limit).
make_random "$work/whole-4.3g.iso" 4294967295
fresh_root "$work/store"
whole_id=$("$kestrum" --root "$work/store" ingest "$work/whole-4.3g.iso" 2>/dev/null)
rm "$work/whole-4.3g.iso"
whole_path=$(detail_value "$work/store" "$whole_id" "Stored Path")
[ "$(stat -c %s "$whole_path")" -eq 4294967295 ]
warm "$whole_path"

verify_whole_ours() {
  run "$task: kestrum" "$kestrum" --root "$work/store" verify "$whole_id"
  grep -q '^PASS ' "$work/out"
}
verify_whole_openssl() { run "$task: openssl dgst" openssl dgst -sha256 "$whole_path"; }
verify_whole_sha256sum() { run "$task: sha256sum" sha256sum "$whole_path"; }
rounds "verify whole 4.3 GB" verify_whole_ours verify_whole_openssl verify_whole_sha256sum

rebuild_whole_ours() {
  run "$task: kestrum" "$kestrum" --root "$work/store" rebuild "$whole_id" "$work/out-dir"
  rm -rf "$work/out-dir"
}
rebuild_whole_cp() {
  run "$task: cp" cp --preserve=mode,timestamps "$whole_path" "$work/copy.iso"
  rm -f "$work/copy.iso"
}
rounds "rebuild whole 4.3 GB" rebuild_whole_ours rebuild_whole_cp
rm -rf "$work/store"

ingest_whole_ours() {
  fresh_root "$work/a"
  run "$task: kestrum" "$kestrum" --root "$work/a" ingest "$work/source.iso"
  rm -rf "$work/a"
}
ingest_whole_ours_unflushed() {
  fresh_root "$work/a"
  run "$task: kestrum (no fsync)" eatmydata "$kestrum" --root "$work/a" ingest "$work/source.iso"
  rm -rf "$work/a"
}
ingest_whole_openssl() {
  run "$task: cp + openssl dgst" bash -c \
    'cp "$1" "$2" && openssl dgst -sha256 "$2"' _ "$work/source.iso" "$work/copy.iso"
  rm -f "$work/copy.iso"
}
ingest_whole_sha256sum() {
  run "$task: cp + sha256sum" bash -c \
    'cp "$1" "$2" && sha256sum "$2"' _ "$work/source.iso" "$work/copy.iso"
  rm -f "$work/copy.iso"
}
# Not a contender but a yardstick for a durable ingest: the disk alone taking
# the same bytes (whole MiB, for O_DIRECT), with nothing read or hashed.
ingest_whole_disk() {
  run "$task: disk alone (dd direct + fsync)" dd if=/dev/zero of="$work/copy.iso" bs=1M \
    count=$((${size#*:} / 1048576)) oflag=direct conv=fsync status=none
  rm -f "$work/copy.iso"
}
for size in "1 GiB:1073741824" "4.0 GB:4000000000"; do
  make_random "$work/source.iso" "${size#*:}"
  warm "$work/source.iso"
  rounds "ingest whole ${size%%:*}" ingest_whole_ours ingest_whole_ours_unflushed \
    ingest_whole_openssl ingest_whole_sha256sum ingest_whole_disk
  rm -f "$work/source.iso"
done

ingest_split_ours() {
  fresh_root "$work/b"
  run "$task: kestrum" "$kestrum" --root "$work/b" ingest "$work/source.iso" --split-mb 2000
  rm -rf "$work/b"
}
ingest_split_ours_unflushed() {
  fresh_root "$work/b"
  run "$task: kestrum (no fsync)" eatmydata "$kestrum" --root "$work/b" ingest \
    "$work/source.iso" --split-mb 2000
  rm -rf "$work/b"
}
ingest_split_sha256sum() {
  mkdir -p "$work/manual"
  run "$task: cp + sha256sum + split" bash -c \
    'cp "$1" "$2/x.iso" && sha256sum "$2/x.iso" && split -b 2097152000 "$2/x.iso" "$2/x.part"' \
    _ "$work/source.iso" "$work/manual"
  rm -rf "$work/manual"
}
ingest_split_openssl() {
  mkdir -p "$work/manual"
  run "$task: cp + openssl dgst + split" bash -c \
    'cp "$1" "$2/x.iso" && openssl dgst -sha256 "$2/x.iso" &&
     split -b 2097152000 "$2/x.iso" "$2/x.part"' _ "$work/source.iso" "$work/manual"
  rm -rf "$work/manual"
}
make_random "$work/source.iso" 4300000000
warm "$work/source.iso"
rounds "ingest split 4.3 GB" ingest_split_ours ingest_split_ours_unflushed \
  ingest_split_sha256sum ingest_split_openssl

# A split item for verify and rebuild.
fresh_root "$work/b"
split_id=$("$kestrum" --root "$work/b" ingest "$work/source.iso" --split-mb 2000 2>/dev/null)
rm -f "$work/source.iso"
mapfile -t parts < <(part_paths "$work/b" "$split_id")
[ "${#parts[@]}" -eq 3 ]
[ "$(cat "${parts[@]}" | wc -c)" -eq 4300000000 ]
warm "${parts[@]}"

verify_split_ours() {
  run "$task: kestrum" "$kestrum" --root "$work/b" verify "$split_id"
  grep -q '^PASS ' "$work/out"
}
verify_split_openssl() {
  run "$task: cat | openssl dgst" bash -c 'cat "$@" | openssl dgst -sha256' _ "${parts[@]}"
}
rounds "verify split 4.3 GB" verify_split_ours verify_split_openssl

rebuild_split_ours() {
  run "$task: kestrum" "$kestrum" --root "$work/b" rebuild "$split_id" "$work/out-dir"
  rm -rf "$work/out-dir"
}
rebuild_split_cat() {
  run "$task: cat" bash -c 'out=$1; shift; cat "$@" >"$out"' _ "$work/copy.iso" "${parts[@]}"
  rm -f "$work/copy.iso"
}
rounds "rebuild split 4.3 GB" rebuild_split_ours rebuild_split_cat

echo
echo "Machine: $(nproc) cores, $(sed -n 's/^model name\t*: //p' /proc/cpuinfo | head -1)," \
  "$mem_gib GiB RAM, $(findmnt -no FSTYPE -T "$parent") at $parent; $(date -u +%Y-%m-%dT%H:%MZ)"
load_note "(all done)"
echo "Load average (1, 5, 15 min) when each task started; the benchmark itself adds up to 2:"
sed 's/^/  /' "$loads"

python3 - "$results" <<'PY'
import statistics, sys

rows = {}
other = {}
for line in open(sys.argv[1]):
    name, secs, kib, own, total = line.rstrip("\n").split("\t")
    rows.setdefault(name, []).append((float(secs), int(kib)))
    # CPU the rest of the machine used meanwhile (other programs, and the
    # kernel's own threads such as write-back), in cores.
    other.setdefault(name, []).append(max(0.0, float(total) - float(own)) / float(secs))
med = {n: statistics.median(s for s, _ in v) for n, v in rows.items()}
peak = {n: max(k for _, k in v) for n, v in rows.items()}

# Tasks in the order they ran; within a task ours first, then the others.
def order(name):
    task, who = name.split(": ", 1)
    tasks = list(dict.fromkeys(n.split(": ", 1)[0] for n in rows))
    rank = {"kestrum": 0, "kestrum (no fsync)": 1}.get(who, 2)
    return (tasks.index(task), rank, list(rows).index(name))

print()
print("| task | contender | median s | min s | max s | peak RSS MiB | other CPU, cores "
      "| ratio (theirs / ours) |")
print("|---|---|---|---|---|---|---|---|")
for name in sorted(rows, key=order):
    samples = rows[name]
    task, who = name.split(": ", 1)
    ours = med.get(task + ": kestrum")
    secs = [s for s, _ in samples]
    ratio = "" if who.startswith("kestrum") or not ours else f"{med[name] / ours:.2f}x"
    cell = who.replace("|", "\\|")  # a pipe inside a cell ends it
    print(f"| {task} | {cell} | {med[name]:.2f} | {min(secs):.2f} | {max(secs):.2f} "
          f"| {peak[name] / 1024:.1f} | {statistics.median(other[name]):.2f} | {ratio} |")

print()
print("other CPU: median CPU time, in cores, that everything but the contender used during")
print("its runs: other programs, and kernel threads such as the write-back of dirty pages.")
print("disk alone: dd writing the same size straight to the disk, one request at a time, and")
print("flushing it: about the least time an ingest that puts its bytes on the disk can take.")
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
