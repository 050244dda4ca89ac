#!/usr/bin/env bash
# Benchmarks kestrum against what a user would do by hand (cp, openssl dgst,
# sha256sum, split, cat, curl) on the same files in the same run, and prints the
# medians, their ratios, the peak resident memory of every contender and
# whether each goal is met. kestrum's ingest also runs under eatmydata, which
# turns its flushes (fsync, sync_file_range) into no-ops: the difference is
# what durability costs. Makes its own random data and removes it afterwards.
# Downloads come from lighttpd (installed when missing) on a free loopback
# port; list, show and the window's table refill run on archives of 10, 5,000
# and 50,000 items that make_large_archive records straight in the index.
#
#   bash bench/run.sh                                  # 3 rounds, every task
#   RUNS=5 BENCH_DIR=/var/tmp BUILD_DIR=build-x bash bench/run.sh
#   TASKS="verify_all recover" bash bench/run.sh       # only these tasks
#   SCALE=small RUNS=1 bash bench/run.sh               # files 1/64 of the size
#   BUILD_TYPE=RelWithDebInfo LIST_LIMIT=60 ...        # see below
#
# Tasks (TASKS, all by default): verify_whole rebuild_whole ingest_whole
# ingest_split verify_split rebuild_split verify_all cores recover import write_drive
# download list_show refill identity. write_drive attaches a loop device (as root). SCALE=small divides every file size by 64, to check that
# the script works; it skips the split tasks, since only an image above
# FAT32's limit is split, and its figures mean nothing for the goals.
# LIST_LIMIT (300 s by default) stops a list, show or refill run that takes
# longer; its row is marked and its goals count as missed. BUILD_TYPE is the
# CMake build type of BUILD_DIR (Release by default).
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
build_type=${BUILD_TYPE:-Release}
parent=${BENCH_DIR:-/var/tmp}
scale=${SCALE:-full}
all_tasks=(verify_whole rebuild_whole ingest_whole ingest_split verify_split rebuild_split
  verify_all cores recover import write_drive download list_show refill identity)
read -ra chosen <<<"${TASKS:-${all_tasks[*]}}"
tasks=" ${chosen[*]} "
need_gib=30
case $scale in
  full) divisor=1 ;;
  small) divisor=64 need_gib=2 ;;
  *) echo "bench: SCALE must be full or small" >&2; exit 2 ;;
esac
for t in "${chosen[@]}"; do
  case " ${all_tasks[*]} " in
    *" $t "*) ;;
    *) echo "bench: unknown task '$t'; tasks: ${all_tasks[*]}" >&2; exit 2 ;;
  esac
done

wanted() {  # task...: true when any of them is to run
  local t
  for t in "$@"; do
    case $tasks in *" $t "*) return 0 ;; esac
  done
  return 1
}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

bash scripts/setup.sh
install_missing() {  # program package
  if ! command -v "$1" >/dev/null && ! [ -x "/usr/sbin/$1" ]; then
    echo "Installing $2 ..."
    as_root apt-get install -y --no-install-recommends "$2" >/dev/null ||
      { as_root apt-get update >/dev/null && as_root apt-get install -y --no-install-recommends "$2" >/dev/null; }
  fi
}
install_missing eatmydata eatmydata
# The static server for the downloads: lighttpd sends files with sendfile.
if wanted download; then
  install_missing lighttpd lighttpd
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

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" -DQUILLFEN_WINDOW=ON \
  -DBUILD_TESTING=OFF "${launcher[@]}" >/dev/null
targets=(kestrum make_large_archive quillfen_drive_write_bench quillfen_identity_bench)
# The window's refill benchmark, where the tree has it. grep reads all of
# ninja's list: with -q it would stop early, and pipefail would count
# ninja's broken pipe as a failure.
if wanted refill && ninja -C "$build" -t targets all | grep '^quillfen_refill_bench:' >/dev/null; then
  targets+=(quillfen_refill_bench)
fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" >/dev/null
kestrum=$PWD/$build/cli/kestrum
make_large_archive=$PWD/$build/bench/make_large_archive
refill_bench=$PWD/$build/bench/quillfen_refill_bench
drive_bench=$PWD/$build/bench/quillfen_drive_write_bench
identity_bench=$PWD/$build/bench/quillfen_identity_bench

work=$(mktemp -d "$parent/quillfen-bench.XXXXXX")
server_pid=
loop=
cleanup() {
  if [ -n "$loop" ]; then
    as_root losetup -d "$loop" 2>/dev/null || true
  fi
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if [ -d "$work/gnupg" ]; then
    gpgconf --homedir "$work/gnupg" --kill all 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
ticks=$(getconf CLK_TCK)
results=$work/results.tsv
metrics=$work/metrics.tsv
goals=$work/goals.tsv
stopped=$work/stopped.txt
loads=$work/loads.txt
: >"$stopped"
: >"$results"
: >"$metrics"
: >"$goals"
: >"$loads"

# scaled BYTES: the size a file of BYTES has at this SCALE.
scaled() {
  echo $(($1 / divisor))
}

# label BYTES: "1 GiB", "64 MiB" or "4.3 GB".
label() {
  if (($1 % 1073741824 == 0)); then
    echo "$(($1 / 1073741824)) GiB"
  elif (($1 % 1048576 == 0)); then
    echo "$(($1 / 1048576)) MiB"
  elif (($1 >= 1000000000)); then
    printf '%.1f GB\n' "$(echo "$1 / 1000000000" | bc -l)"
  else
    printf '%.1f MB\n' "$(echo "$1 / 1000000" | bc -l)"
  fi
}

# goal KIND ARGS...: a goal line for the summary, only for tasks that ran.
#   ratio TASK CONTENDER LEAST: their median over kestrum's (and over
#     kestrum (no fsync)'s) at least LEAST
#   at_most DESCRIPTION A B MOST: median A over median B at most MOST
#   at_least DESCRIPTION A B LEAST: median A over median B at least LEAST
#   growth DESCRIPTION BIG MID SMALL: (BIG - SMALL) / (MID - SMALL) at most
#     the ratio of their item counts, that is, no worse than linear
#   below DESCRIPTION A MOST: median A at most MOST
#   rss PREFIX MIB: the peak resident memory of every row whose contender
#     starts with PREFIX under MIB
# A and B name a result row ("task: contender") or a figure the row printed
# ("task: contender [key]").
goal() {
  local IFS=$'\t'
  echo "$*" >>"$goals"
}

# metric NAME KEY VALUE: records a figure a run printed.
metric() {
  printf '%s\t%s\t%s\n' "$1" "$2" "$3" >>"$metrics"
}

# Random bytes, fast: AES-CTR keystream over zeros. openssl ends on the broken
# pipe when head has enough; the size check below is what counts.
# A third argument, a seed, gives other bytes.
make_random() {  # path bytes [seed]
  { openssl enc -aes-128-ctr -nosalt -pass "pass:quillfen-bench${3:-}" -in /dev/zero 2>/dev/null ||
    true; } | head -c "$2" >"$1"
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
# succeed; its standard output is kept in $work/out. With run_limit set (in
# seconds), a run still going then is killed, and its row is marked as
# stopped, with the limit as its time at least.
run() {
  local name=$1
  shift
  local limiter=()
  if [ -n "${run_limit:-}" ]; then
    # In the foreground, timeout kills only the command and waits for it, so
    # that time still sees the command's peak memory.
    limiter=(timeout --foreground -s KILL "$run_limit")
  fi
  sync
  local start end busy_start busy_end status=0
  busy_start=$(busy_ticks)
  start=$(date +%s.%N)
  /usr/bin/time -o "$work/usage" -f '%M %U %S' "${limiter[@]}" "$@" >"$work/out" 2>"$work/err" ||
    status=$?
  end=$(date +%s.%N)
  busy_end=$(busy_ticks)
  if { [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; } && [ -n "${run_limit:-}" ]; then
    echo "  '$name' still ran after $run_limit s and was stopped"
    echo "$name" >>"$stopped"
  elif [ "$status" -ne 0 ]; then
    echo "bench: '$name' failed:" >&2
    cat "$work/err" >&2
    exit 1
  fi
  local kib user sys
  read -r kib user sys < <(tail -1 "$work/usage")
  printf '%s\t%s\t%s\t%s\t%s\n' "$name" "$(echo "$end - $start" | bc)" "$kib" \
    "$(echo "$user + $sys" | bc)" "$(echo "($busy_end - $busy_start) / $ticks" | bc -l)" >>"$results"
  return "$status"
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
# timed run, with the words after its name as arguments) RUNS times. Round r starts with the r-th contender, so that none
# always runs first, or always right after the same other one.
rounds() {
  task=$1
  shift
  local contenders=("$@") r i
  echo "$task ..."
  load_note "$task"
  for ((r = 0; r < runs; r++)); do
    for ((i = 0; i < ${#contenders[@]}; i++)); do
      ${contenders[(r + i) % ${#contenders[@]}]}
    done
  done
}

# Whole items: the largest size stored whole (FAT32's limit).
if wanted verify_whole rebuild_whole; then
  whole_bytes=$(scaled 4294967295)
  whole_label=$(label "$whole_bytes")
  make_random "$work/whole.iso" "$whole_bytes"
  fresh_root "$work/store"
  whole_id=$("$kestrum" --root "$work/store" ingest "$work/whole.iso" 2>/dev/null)
  rm "$work/whole.iso"
  whole_path=$(detail_value "$work/store" "$whole_id" "Stored Path")
  [ "$(stat -c %s "$whole_path")" -eq "$whole_bytes" ]
  warm "$whole_path"
fi

verify_whole_ours() {
  run "$task: kestrum" "$kestrum" --root "$work/store" verify "$whole_id"
  grep -q '^PASS ' "$work/out"
}
verify_whole_openssl() { run "$task: openssl dgst" openssl dgst -sha256 "$whole_path"; }
verify_whole_sha256sum() { run "$task: sha256sum" sha256sum "$whole_path"; }
# sha256_bound BYTES: not a timed run but a figure, "$task: SHA-256 alone
# [bound_seconds]": the seconds one core needs to hash BYTES with nothing
# read, from the rate `openssl speed` measures over 1 MiB blocks in memory.
# Nothing that reads and hashes the bytes on one core can be faster.
sha256_bound() {  # bytes
  local rate
  rate=$(openssl speed -mr -evp sha256 -bytes 1048576 -seconds "$speed_seconds" 2>/dev/null |
    awk -F: '/^\+F:/ { print $NF }')
  [ -n "$rate" ]
  metric "$task: SHA-256 alone" bound_seconds "$(echo "$1 / $rate" | bc -l)"
}
speed_seconds=3
if [ "$scale" = small ]; then speed_seconds=1; fi
verify_whole_bound() { sha256_bound "$whole_bytes"; }
if wanted verify_whole; then
  rounds "verify whole $whole_label" verify_whole_ours verify_whole_openssl verify_whole_sha256sum \
    verify_whole_bound
  goal ratio "$task" "openssl dgst" 1.3
  goal ratio "$task" "sha256sum" 3.0
  goal at_most "verify whole: at most 1.10x the SHA-256 bound" "$task: kestrum" \
    "$task: SHA-256 alone [bound_seconds]" 1.10
fi

rebuild_whole_ours() {
  run "$task: kestrum" "$kestrum" --root "$work/store" rebuild "$whole_id" "$work/out-dir"
  rm -rf "$work/out-dir"
}
rebuild_whole_cp() {
  run "$task: cp" cp --preserve=mode,timestamps "$whole_path" "$work/copy.iso"
  rm -f "$work/copy.iso"
}
# The durable copy: kestrum flushes the image it rebuilds before it reports
# it, so the fair contender flushes its copy too (sync FILE is fsync on it).
rebuild_whole_cp_sync() {
  run "$task: cp + sync FILE" bash -c 'cp --preserve=mode,timestamps "$1" "$2" && sync "$2"' \
    _ "$whole_path" "$work/copy.iso"
  rm -f "$work/copy.iso"
}
if wanted rebuild_whole; then
  rounds "rebuild whole $whole_label" rebuild_whole_ours rebuild_whole_cp_sync rebuild_whole_cp
  goal ratio "$task" "cp + sync FILE" 1.0
fi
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
disk_alone() {  # bytes
  run "$task: disk alone (dd direct + fsync)" dd if=/dev/zero of="$work/copy.iso" bs=1M \
    count=$(($1 / 1048576)) oflag=direct conv=fsync status=none
  rm -f "$work/copy.iso"
}
ingest_whole_disk() { disk_alone "$size"; }
if wanted ingest_whole; then
  for size in $(scaled 1073741824) $(scaled 4000000000); do
    make_random "$work/source.iso" "$size"
    warm "$work/source.iso"
    rounds "ingest whole $(label "$size")" ingest_whole_ours ingest_whole_ours_unflushed \
      ingest_whole_openssl ingest_whole_sha256sum ingest_whole_disk
    rm -f "$work/source.iso"
  done
  goal ratio "$task" "cp + openssl dgst" 1.8
fi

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
verify_split_ours() {
  run "$task: kestrum" "$kestrum" --root "$work/b" verify "$split_id"
  grep -q '^PASS ' "$work/out"
}
verify_split_openssl() {
  run "$task: cat | openssl dgst" bash -c 'cat "$@" | openssl dgst -sha256' _ "${parts[@]}"
}
rebuild_split_ours() {
  run "$task: kestrum" "$kestrum" --root "$work/b" rebuild "$split_id" "$work/out-dir"
  rm -rf "$work/out-dir"
}
rebuild_split_cat() {
  run "$task: cat" bash -c 'out=$1; shift; cat "$@" >"$out"' _ "$work/copy.iso" "${parts[@]}"
  rm -f "$work/copy.iso"
}
rebuild_split_cat_sync() {
  run "$task: cat + sync FILE" bash -c 'out=$1; shift; cat "$@" >"$out" && sync "$out"' \
    _ "$work/copy.iso" "${parts[@]}"
  rm -f "$work/copy.iso"
}
verify_split_bound() { sha256_bound 4300000000; }
# Only an image above FAT32's limit is split, whatever the scale.
if [ "$scale" = small ] && wanted ingest_split verify_split rebuild_split; then
  echo "SCALE=small: the split tasks need an image above 4 GiB and are left out"
elif wanted ingest_split verify_split rebuild_split; then
  make_random "$work/source.iso" 4300000000
  warm "$work/source.iso"
  if wanted ingest_split; then
    rounds "ingest split 4.3 GB" ingest_split_ours ingest_split_ours_unflushed \
      ingest_split_sha256sum ingest_split_openssl
    goal ratio "$task" "cp + sha256sum + split" 3.0
  fi

  # A split item for verify and rebuild.
  fresh_root "$work/b"
  split_id=$("$kestrum" --root "$work/b" ingest "$work/source.iso" --split-mb 2000 2>/dev/null)
  rm -f "$work/source.iso"
  mapfile -t parts < <(part_paths "$work/b" "$split_id")
  [ "${#parts[@]}" -eq 3 ]
  [ "$(cat "${parts[@]}" | wc -c)" -eq 4300000000 ]
  warm "${parts[@]}"
  if wanted verify_split; then
    rounds "verify split 4.3 GB" verify_split_ours verify_split_openssl verify_split_bound
    goal ratio "$task" "cat | openssl dgst" 1.2
    goal at_most "verify split: at most 1.10x the SHA-256 bound" "$task: kestrum" \
      "$task: SHA-256 alone [bound_seconds]" 1.10
  fi
  if wanted rebuild_split; then
    rounds "rebuild split 4.3 GB" rebuild_split_ours rebuild_split_cat_sync rebuild_split_cat
    goal ratio "$task" "cat + sync FILE" 1.0
  fi
  rm -rf "$work/b" "$work/source.iso"
fi

# verify --all on four whole items of 1 GiB: kestrum hashes two at a time.
verify_all_ours() {
  run "$task: kestrum" "$kestrum" --root "$work/four" verify --all
}
verify_all_openssl() {
  run "$task: openssl dgst, one after another" openssl dgst -sha256 "${four_paths[@]}"
}
# Makes a fresh archive at $1 holding $2 random images of $3 bytes (seeded
# "$4{n}"), and sets stored_paths to their stored files, in order.
fill_archive() {
  local root=$1 count=$2 size=$3 tag=$4 n id
  fresh_root "$root"
  stored_paths=()
  for ((n = 1; n <= count; n++)); do
    make_random "$work/image-$n.iso" "$size" "$tag$n"
    id=$("$kestrum" --root "$root" ingest "$work/image-$n.iso" 2>/dev/null)
    rm "$work/image-$n.iso"
    stored_paths+=("$(detail_value "$root" "$id" "Stored Path")")
  done
}

if wanted verify_all; then
  one=$(scaled 1073741824)
  fill_archive "$work/four" 4 "$one" "-"
  four_paths=("${stored_paths[@]}")
  warm "${four_paths[@]}"
  rounds "verify --all, 4 x $(label "$one")" verify_all_ours verify_all_openssl
  goal ratio "$task" "openssl dgst, one after another" 1.8
  rm -rf "$work/four"
fi

# cores: verify --all of 15 items of 256 MiB held to 2, 8 and all the CPUs
# (taskset): peak memory stays flat in the worker count, and the rate keeps
# up with min(CPUs, items) times one core's SHA-256 of one item (openssl on
# one CPU), every file in the page cache.
cores_items=15
cores_counts() {  # the CPU counts measured: 2, 8 and all, those the machine has
  local all
  all=$(nproc)
  for n in 2 8; do
    ((n < all)) && echo "$n"
  done
  echo "$all"
}
cores_ours() {
  local n
  for n in $(cores_counts); do
    run "$task: kestrum on $n CPUs" taskset -c "0-$((n - 1))" "$kestrum" --root "$work/many" verify --all
    grep -q "^$cores_items items: $cores_items PASS" "$work/out"
  done
}
cores_one_core() {
  run "$task: openssl dgst of one item on one CPU" taskset -c 0 openssl dgst -sha256 "${many_paths[0]}"
}
if wanted cores; then
  each=$(scaled 268435456)
  fill_archive "$work/many" "$cores_items" "$each" "-cores-"
  many_paths=("${stored_paths[@]}")
  warm "${many_paths[@]}"
  rounds "verify --all, $cores_items x $(label "$each")" cores_ours cores_one_core
  for n in $(cores_counts); do
    used=$((n < cores_items ? n : cores_items))
    # items / (0.8 x used): the time of the whole run over one item's at
    # one core's rate, when the run reaches 0.8 x used x that rate.
    goal at_most "verify --all on $n CPUs: at least 0.8 x $used x one core's SHA-256 rate" \
      "$task: kestrum on $n CPUs" "$task: openssl dgst of one item on one CPU" \
      "$(echo "$cores_items / (0.8 * $used)" | bc -l)"
  done
  rm -rf "$work/many"
fi

# recover: the index of an archive of a whole and a split item is deleted
# and made again from the stored files, hashing every one of them.
recover_ours() {
  rm -f "$work/rec/kestrum.sqlite" "$work/rec/kestrum.sqlite-wal" "$work/rec/kestrum.sqlite-shm"
  run "$task: kestrum" "$kestrum" --root "$work/rec" recover
  [ "$("$kestrum" --root "$work/rec" list | tail -n +2 | wc -l)" -eq "${#rec_ids[@]}" ]
}
recover_openssl() {
  run "$task: openssl dgst, one after another" openssl dgst -sha256 "${rec_files[@]}"
}
if wanted recover; then
  fresh_root "$work/rec"
  rec_ids=()
  rec_total=0
  if [ "$scale" = small ]; then
    rec_sizes=("$(scaled 4294967295)" "$(scaled 4300000000)")  # both whole
  else
    rec_sizes=(4294967295 4300000000)  # whole, and split in parts of 2000 MB
  fi
  for n in "${!rec_sizes[@]}"; do
    make_random "$work/rec-$n.iso" "${rec_sizes[$n]}" "-recover-$n"
    rec_ids+=("$("$kestrum" --root "$work/rec" ingest "$work/rec-$n.iso" --split-mb 2000 2>/dev/null)")
    rm "$work/rec-$n.iso"
    rec_total=$((rec_total + rec_sizes[n]))
  done
  rec_files=()
  for id in "${rec_ids[@]}"; do
    if [ "$(detail_value "$work/rec" "$id" Mode)" = split ]; then
      mapfile -t -O "${#rec_files[@]}" rec_files < <(part_paths "$work/rec" "$id")
    else
      rec_files+=("$(detail_value "$work/rec" "$id" "Stored Path")")
    fi
  done
  [ "$(cat "${rec_files[@]}" | wc -c)" -eq "$rec_total" ]
  warm "${rec_files[@]}"
  rounds "recover $(label "$rec_total") (${#rec_ids[@]} items, ${#rec_files[@]} files)" \
    recover_ours recover_openssl
  goal ratio "$task" "openssl dgst, one after another" 1.6
  rm -rf "$work/rec"
fi

# import of a folder of four images of 1 GiB, against the disk taking the
# same bytes.
import_ours() {
  fresh_root "$work/imp"
  run "$task: kestrum" "$kestrum" --root "$work/imp" import "$work/folder"
  rm -rf "$work/imp"
}
import_ours_unflushed() {
  fresh_root "$work/imp"
  run "$task: kestrum (no fsync)" eatmydata "$kestrum" --root "$work/imp" import "$work/folder"
  rm -rf "$work/imp"
}
import_disk() { disk_alone $((4 * $(scaled 1073741824))); }
if wanted import; then
  mkdir -p "$work/folder"
  for n in 1 2 3 4; do
    make_random "$work/folder/image-$n.iso" "$(scaled 1073741824)" "-import-$n"
  done
  warm "$work/folder"/*.iso
  rounds "import 4 x $(label "$(scaled 1073741824)")" import_ours import_ours_unflushed import_disk
  goal at_most "import: at most 1.15x the disk alone" "$task: kestrum" \
    "$task: disk alone (dd direct + fsync)" 1.15
  rm -rf "$work/folder"
fi

# import of four smaller images with flushes off, where the copying and
# hashing rather than the disk bound the time, against the same four
# ingested by four kestrum runs one after another.
import_small_ours() {
  fresh_root "$work/imp"
  run "$task: kestrum (no fsync)" eatmydata "$kestrum" --root "$work/imp" import "$work/folder"
  rm -rf "$work/imp"
}
import_small_one_by_one() {
  fresh_root "$work/imp"
  run "$task: 4 x kestrum ingest, one after another (no fsync)" eatmydata bash -c \
    'k=$1 root=$2; shift 2; for f; do "$k" --root "$root" ingest "$f" || exit; done' \
    _ "$kestrum" "$work/imp" "$work/folder"/*.iso
  rm -rf "$work/imp"
}
if wanted import; then
  mkdir -p "$work/folder"
  for n in 1 2 3 4; do
    make_random "$work/folder/image-$n.iso" "$(scaled 402653184)" "-import-small-$n"
  done
  warm "$work/folder"/*.iso
  rounds "import 4 x $(label "$(scaled 402653184)")" import_small_ours import_small_one_by_one
  goal ratio "$task" "4 x kestrum ingest, one after another (no fsync)" 1.5
  rm -rf "$work/folder"
fi

# Writing an item of 1 GiB onto a loop device over a file: kestrum's drive
# writer (quillfen_drive_write_bench presents the loop device as a USB
# stick, which `kestrum write` would refuse) against dd with direct writes.
# The writer's row is its write and read-back; its write alone is the figure
# it prints.
drive_write_ours() {
  local line
  if run "$task: kestrum writer" "$drive_bench" "$work/drive-store" "$drive_id" "$loop"; then
    line=$(grep '^write_seconds=' "$work/out")
    grep -q ' result=PASS$' <<<"$line"
    metric "$task: kestrum writer" write_seconds \
      "$(sed 's/^write_seconds=\([^ ]*\) .*/\1/' <<<"$line")"
  fi
}
drive_write_dd() {
  run "$task: dd bs=4M oflag=direct" dd if="$drive_path" of="$loop" bs=4M oflag=direct
}
# The same with the flush at the end that the writer makes before it reads
# back (on a loop device it writes the backing file's pages to the disk).
drive_write_dd_fsync() {
  run "$task: dd bs=4M oflag=direct conv=fsync" dd if="$drive_path" of="$loop" bs=4M \
    oflag=direct conv=fsync
}
if wanted write_drive; then
  drive_bytes=$(scaled 1073741824)
  make_random "$work/drive.iso" "$drive_bytes" -drive
  fresh_root "$work/drive-store"
  drive_id=$("$kestrum" --root "$work/drive-store" ingest "$work/drive.iso" 2>/dev/null)
  rm "$work/drive.iso"
  drive_path=$(detail_value "$work/drive-store" "$drive_id" "Stored Path")
  truncate -s $((drive_bytes + 67108864)) "$work/stick.img"
  # Direct I/O on the backing file: O_DIRECT writes to the loop device reach
  # the file as they reach a stick, and the final flush has no page cache of
  # the file left to write (plain dd never flushes).
  loop=$(as_root losetup --direct-io=on -f --show "$work/stick.img")
  echo "bench: $loop direct I/O: $(as_root losetup --list --noheadings -O DIO "$loop" | tr -d ' ')" >&2
  warm "$drive_path"
  rounds "write to a loop device, $(label "$drive_bytes")" drive_write_ours drive_write_dd \
    drive_write_dd_fsync
  goal at_most "write: kestrum's write at most 1.05x dd oflag=direct" \
    "$task: kestrum writer [write_seconds]" "$task: dd bs=4M oflag=direct" 1.05
  goal at_most "write and read-back: at most 2.1x dd's write" "$task: kestrum writer" \
    "$task: dd bs=4M oflag=direct" 2.1
  as_root losetup -d "$loop"
  loop=
  rm -rf "$work/drive-store" "$work/stick.img"
fi

# Downloads from lighttpd on a free loopback port, sending with sendfile.
# plain/ holds the image alone; signed/ holds the same file (a hard link)
# with a checksum file and its detached signature by a key made here.
start_server() {
  local port
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$work/lighttpd.conf" <<CONF
server.document-root = "$work/www"
server.bind = "127.0.0.1"
server.port = $port
server.network-backend = "sendfile"
server.errorlog = "$work/lighttpd.log"
mimetype.assign = ("" => "application/octet-stream")
CONF
  /usr/sbin/lighttpd -D -f "$work/lighttpd.conf" &
  server_pid=$!
  local try
  for ((try = 0; try < 100; try++)); do
    curl -sf -o /dev/null "http://127.0.0.1:$port/plain/$dl_name" && break
    sleep 0.1
  done
  base_url=http://127.0.0.1:$port
  curl -sf -o /dev/null "$base_url/plain/$dl_name" ||
    { echo "bench: lighttpd does not answer; its log:" >&2; cat "$work/lighttpd.log" >&2; exit 1; }
}

make_signed_sums() {
  local digest fingerprint
  mkdir -m 700 "$work/gnupg"
  gpg --homedir "$work/gnupg" --batch --quiet --passphrase '' --quick-gen-key \
    "Quillfen Bench <bench@example.invalid>" ed25519 sign never 2>/dev/null
  fingerprint=$(gpg --homedir "$work/gnupg" --batch --with-colons --list-keys 2>/dev/null |
    awk -F: '$1 == "fpr" { print $10; exit }')
  gpg --homedir "$work/gnupg" --batch --quiet --yes --armor --output "$work/bench-key.asc" \
    --export "$fingerprint"
  digest=$(openssl dgst -sha256 -r "$work/www/plain/$dl_name" | cut -d' ' -f1)
  printf '%s  %s\n' "$digest" "$dl_name" >"$work/www/signed/SHA256SUMS"
  gpg --homedir "$work/gnupg" --batch --quiet --yes --local-user "$fingerprint" \
    --output "$work/www/signed/SHA256SUMS.gpg" --detach-sign "$work/www/signed/SHA256SUMS" 2>/dev/null
}

download_ours() {
  fresh_root "$work/dl"
  run "$task: kestrum" "$kestrum" --root "$work/dl" download "$base_url/plain/$dl_name"
  rm -rf "$work/dl"
}
download_ours_signed() {
  fresh_root "$work/dl"
  "$kestrum" --root "$work/dl" keys add "$work/bench-key.asc" >/dev/null
  run "$task: kestrum, signed sums" "$kestrum" --root "$work/dl" download \
    "$base_url/signed/$dl_name"
  grep -q 'Published checksum matched.*signature: good' "$work/err"
  gpgconf --homedir "$work/dl/keys" --kill all 2>/dev/null || true
  rm -rf "$work/dl"
}
# Stops a download with SIGTERM (which keeps the partial body) once half the
# body is on the disk, untimed; then times the download that resumes it.
download_ours_resumed() {
  fresh_root "$work/dl"
  python3 - "$work/dl/tmp" "$((dl_bytes / 2))" "$kestrum" --root "$work/dl" download \
    "$base_url/plain/$dl_name" >"$work/kept" <<'PY'
import glob, os, signal, subprocess, sys, time
tmp, half, command = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
# A body that will be split goes into parts in shards as it arrives, and they
# stay there when it stops; any other fills the partial body.
shards = os.path.join(os.path.dirname(tmp), "shards")
def received():
    def size(path):
        try:
            return os.stat(path).st_size
        except FileNotFoundError:
            return 0
    partial = max([size(p) for p in glob.glob(os.path.join(tmp, "download-*.partial"))] + [0])
    parts = sum(size(p) for p in glob.glob(os.path.join(shards, "*", "*.part*")))
    return max(partial, parts)
while child.poll() is None:
    if received() >= half:
        child.send_signal(signal.SIGTERM)
        break
    time.sleep(0.001)
child.wait()
if not glob.glob(os.path.join(tmp, "download-*.partial")):
    sys.exit("bench: the download ended before it could be stopped at half")
print(received())
PY
  metric "$task: kestrum, resumed at half" "kept fraction" "$(echo "$(cat "$work/kept") / $dl_bytes" | bc -l)"
  run "$task: kestrum, resumed at half" "$kestrum" --root "$work/dl" download \
    "$base_url/plain/$dl_name"
  grep -q '^Resuming download at ' "$work/err"
  rm -rf "$work/dl"
}
download_ours_unflushed() {
  fresh_root "$work/dl"
  run "$task: kestrum (no fsync)" eatmydata "$kestrum" --root "$work/dl" download \
    "$base_url/plain/$dl_name"
  rm -rf "$work/dl"
}
download_curl_openssl() {
  run "$task: curl -o + openssl dgst" bash -c \
    'curl -sSf -o "$2" "$1" && openssl dgst -sha256 "$2"' _ "$base_url/plain/$dl_name" \
    "$work/curl.iso"
  rm -f "$work/curl.iso"
}
if wanted download; then
  dl_bytes=$(scaled 4294967296)
  dl_name=download.iso
  mkdir -p "$work/www/plain" "$work/www/signed"
  make_random "$work/www/plain/$dl_name" "$dl_bytes"
  ln "$work/www/plain/$dl_name" "$work/www/signed/$dl_name"
  make_signed_sums
  start_server
  warm "$work/www/plain/$dl_name"
  rounds "download $(label "$dl_bytes")" download_ours download_ours_signed download_ours_resumed \
    download_curl_openssl
  goal ratio "$task" "curl -o + openssl dgst" 1.3
  goal at_most "resumed at half: the resumed run at most 0.6x the whole download" \
    "$task: kestrum, resumed at half" "$task: kestrum" 0.6
  goal at_most "signed sums checked: at most 1.05x the download without sums" \
    "$task: kestrum, signed sums" "$task: kestrum" 1.05
  # An image stored whole, with flushes off: the time is the receiving,
  # hashing and writing alone.
  rm -f "$work/www/plain/$dl_name" "$work/www/signed/$dl_name"
  dl_bytes=$(scaled 1073741824)
  dl_name=whole.iso
  make_random "$work/www/plain/$dl_name" "$dl_bytes" -whole
  warm "$work/www/plain/$dl_name"
  rounds "download $(label "$dl_bytes"), stored whole" download_ours_unflushed \
    download_curl_openssl
  goal ratio "$task" "curl -o + openssl dgst" 1.3
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
  gpgconf --homedir "$work/gnupg" --kill all 2>/dev/null || true
  rm -rf "$work/www" "$work/gnupg"
fi

# list, list --json and show on archives of 10, 5,000 and 50,000 items with
# three parts each, recorded straight in the index by make_large_archive.
if wanted list_show refill; then
  item_counts=(10 5000 50000)
  for count in "${item_counts[@]}"; do
    "$make_large_archive" "$work/large-$count" "$count" 3 >/dev/null
    # Every item with an identity, as an archive of this version has them.
    "$identity_bench" fill "$work/large-$count"
  done
fi
items_label() {  # count: "10 items", "5,000 items", "50,000 items"
  echo "$(sed ':a; s/\B[0-9]\{3\}\>/,&/; ta' <<<"$1") items"
}
list_on() {  # count
  if run "$task: kestrum, $(items_label "$1")" "$kestrum" --root "$work/large-$1" list; then
    [ "$(tail -n +2 "$work/out" | wc -l)" -eq "$1" ]
  fi
}
list_json_on() {  # count
  if run "$task: kestrum, $(items_label "$1")" "$kestrum" --root "$work/large-$1" list --json; then
    [ "$(grep -c '"part_name"' "$work/out")" -eq $(($1 * 3)) ]
  fi
}
show_on() {  # count
  if run "$task: kestrum, $(items_label "$1")" "$kestrum" --root "$work/large-$1" \
    show $(($1 / 2)); then
    grep -q '^Part Count: 3$' "$work/out"
  fi
}
refill_on() {  # count
  local name line
  name="$task: quillfen, $(items_label "$1")"
  if run "$name" env QT_QPA_PLATFORM=offscreen "$refill_bench" "$work/large-$1"; then
    line=$(grep '^refill_seconds=' "$work/out")
    [ "$(sed 's/.* rows=//' <<<"$line")" -eq "$1" ]
    metric "$name" refill_seconds "$(sed 's/^refill_seconds=\([^ ]*\) .*/\1/' <<<"$line")"
    metric "$name" longest_stall_seconds \
      "$(sed 's/.*longest_stall_seconds=\([^ ]*\) .*/\1/' <<<"$line")"
  fi
}
growth_goals() {  # what contender [figure]: the growth goal over the three archives
  local figure=${3:-}
  goal growth "$1: grows no worse than linearly" "$task: $2, 50,000 items$figure" \
    "$task: $2, 5,000 items$figure" "$task: $2, 10 items$figure" 50000 5000 10
}
# A run that takes longer than this is stopped and counts as missing its goal.
run_limit=${LIST_LIMIT:-300}
if wanted list_show; then
  rounds "list" "list_on 10" "list_on 5000" "list_on 50000"
  growth_goals "list" kestrum
  rounds "list --json" "list_json_on 10" "list_json_on 5000" "list_json_on 50000"
  growth_goals "list --json" kestrum
  goal at_most "list --json: 50,000 items at most 3x list" "list --json: kestrum, 50,000 items" \
    "list: kestrum, 50,000 items" 3
  rounds "show" "show_on 10" "show_on 5000" "show_on 50000"
  goal at_most "show: 50,000 items at most 2x 10 items" "$task: kestrum, 50,000 items" \
    "$task: kestrum, 10 items" 2
fi
if wanted refill; then
  if [ -x "$refill_bench" ]; then
    rounds "window refill" "refill_on 10" "refill_on 5000" "refill_on 50000"
    growth_goals "window refill" quillfen " [refill_seconds]"
    goal below "window refill: the window answers input within 0.2 s" \
      "$task: quillfen, 50,000 items [longest_stall_seconds]" 0.2
    goal rss "quillfen" 100
  else
    echo "window refill: $refill_bench is not in this tree; left out"
  fi
fi
run_limit=

# Identification: what it adds to an ingest of a 1 GiB ISO 9660 image (the
# same ingest in one process with it and without it, in turns), and
# identify --all on 10,000 items, hard links to eight small images of
# different systems, all in the page cache.
id_ingest() {  # first: "on" or "off", which of the two ingests goes first
  run "$task: both ingests, identification $1 first" "$identity_bench" ingest "$work/id.iso" \
    "$work" "$1"
  metric "$task: kestrum" identify_on_seconds \
    "$(sed -n 's/.*identify_on_seconds=\([^ ]*\).*/\1/p' "$work/out")"
  metric "$task: kestrum" identify_off_seconds \
    "$(sed -n 's/.*identify_off_seconds=\([^ ]*\).*/\1/p' "$work/out")"
}
id_parts() {  # the steps of identifying the stored image, one at a time
  run "$task: identification steps" "$identity_bench" parts "$work/id.iso"
  local key
  for key in scan_seconds read_seconds match_seconds waited_seconds; do
    metric "$task: kestrum" "$key" "$(sed -n "s/.*$key=\\([^ ]*\\).*/\\1/p" "$work/out")"
  done
}
id_all() {
  run "$task: kestrum" "$kestrum" --root "$work/id-archive" identify --all
  tail -1 "$work/out" | grep -q '^10000 items: 10000 identified, 0 errors$'
}
if wanted identity; then
  id_bytes=$(scaled 1073741824)
  mkdir -p "$work/id-tree/.disk"
  echo 'Debian GNU/Linux 11.7.0 "Bullseye" - Official amd64 NETINST' >"$work/id-tree/.disk/info"
  make_random "$work/id-tree/filler.bin" "$id_bytes"
  xorriso -as mkisofs -quiet -R -V "Debian 11.7.0 amd64 n" -o "$work/id.iso" "$work/id-tree" \
    >/dev/null 2>&1
  rm -rf "$work/id-tree"
  warm "$work/id.iso"
  rounds "ingest $(label "$id_bytes") ISO 9660 image" "id_ingest on" "id_ingest off" id_parts
  goal at_most "ingest $(label "$id_bytes"): identification adds at most 2%" \
    "$task: kestrum [identify_on_seconds]" "$task: kestrum [identify_off_seconds]" 1.02
  # The same goal from the steps alone: what the ingest waits for after its
  # copy (the database's patterns are read on a thread of their own meanwhile).
  goal at_most "ingest $(label "$id_bytes"): the identification it waits for, at most 2% of it" \
    "$task: kestrum [waited_seconds]" "$task: kestrum [identify_off_seconds]" 0.02
  rm -f "$work/id.iso"
  mkdir -p "$work/id-small/.disk"
  echo 'made for the benchmark' >"$work/id-small/.disk/info"
  n=0
  for volume in "Debian 11.7.0 amd64 n" "Debian 10.13.0 amd64 1" "Ubuntu-Server 22.04.2 LTS amd64" \
    "Fedora-WS-Live-37-1-7" "Debian 12.1.0 amd64 n" "ARCH_202212" "CentOS-Stream-9-BaseOS-x86_64" \
    "QUILLFEN DATA"; do
    n=$((n + 1))
    xorriso -as mkisofs -quiet -R -V "$volume" -o "$work/id-small-$n.iso" "$work/id-small" \
      >/dev/null 2>&1
  done
  "$identity_bench" archive "$work/id-archive" 10000 "$work"/id-small-*.iso
  warm "$work"/id-small-*.iso
  rounds "identify --all, 10,000 items" id_all
  goal below "identify --all: 10,000 items within 4 s" "$task: kestrum" 4
  rm -rf "$work/id-archive" "$work"/id-small*
fi
rm -rf "$work"/large-*
goal rss "kestrum" 64

echo
echo "Machine: $(nproc) cores, $(sed -n 's/^model name\t*: //p' /proc/cpuinfo | head -1)," \
  "$mem_gib GiB RAM, $(findmnt -no FSTYPE -T "$parent") at $parent; $(date -u +%Y-%m-%dT%H:%MZ)"
load_note "(all done)"
echo "Load average (1, 5, 15 min) when each task started; the benchmark itself adds up to 2:"
sed 's/^/  /' "$loads"

python3 - "$results" "$metrics" "$goals" "$stopped" <<'PY'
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
# Figures the runs printed, by "name [key]".
figures = {}
for line in open(sys.argv[2]):
    name, key, value = line.rstrip("\n").split("\t")
    figures.setdefault(f"{name} [{key}]", []).append(float(value))
value = dict(med)
value.update({k: statistics.median(v) for k, v in figures.items()})
# Rows with a run stopped at the time limit: their times are lower bounds.
stopped = set(line.rstrip("\n") for line in open(sys.argv[4]))


class Stopped(Exception):
    pass


def val(name):
    """The median of a row or figure; Stopped when a run of it was stopped."""
    if name.split(" [")[0] in stopped or name not in value:
        raise Stopped(name)
    return value[name]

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
    # Tasks that time kestrum only with flushes off compare with that row.
    ours = med.get(task + ": kestrum") or med.get(task + ": kestrum (no fsync)")
    secs = [s for s, _ in samples]
    mine = who.startswith(("kestrum", "quillfen"))
    ratio = "" if mine or not ours else f"{med[name] / ours:.2f}x"
    cell = who.replace("|", "\\|")  # a pipe inside a cell ends it
    if name in stopped:
        cell += " (stopped at the limit)"
    print(f"| {task} | {cell} | {med[name]:.2f} | {min(secs):.2f} | {max(secs):.2f} "
          f"| {peak[name] / 1024:.1f} | {statistics.median(other[name]):.2f} | {ratio} |")
if figures:
    print()
    print("| figure printed by the run | median | min | max |")
    print("|---|---|---|---|")
    for name, v in figures.items():
        print(f"| {name} | {statistics.median(v):.3f} | {min(v):.3f} | {max(v):.3f} |")

print()
print("other CPU: median CPU time, in cores, that everything but the contender used during")
print("its runs: other programs, and kernel threads such as the write-back of dirty pages.")
print("disk alone: dd writing the same size straight to the disk, one request at a time, and")
print("flushing it: about the least time an ingest that puts its bytes on the disk can take.")
unflushed = [n for n in rows if n.split(": ", 1)[1] == "kestrum (no fsync)"]
if unflushed:
    print()
    print("Cost of flushing to the disk (kestrum minus kestrum (no fsync), medians):")
    for name in unflushed:
        task = name.split(": ", 1)[0]
        if task + ": kestrum" not in med:
            continue
        print(f"  {task}: {med[task + ': kestrum'] - med[name]:.2f} s")


def verdict(ok):
    return "met" if ok else "MISSED"


print()
print("Goals (ratio = their median / ours):")
def check(kind, args):
    if kind == "ratio":
        task, who, least = args[0], args[1], float(args[2])
        theirs = val(f"{task}: {who}")
        for ours in ("kestrum", "kestrum (no fsync)"):
            key = f"{task}: {ours}"
            if key in med:
                ratio = theirs / val(key)
                print(f"  {task}, {ours} vs {who}: {ratio:.2f}x, goal >= {least:.2f}x: "
                      f"{verdict(ratio >= least)}")
    elif kind in ("at_most", "at_least"):
        what, a, b, bound = args[0], args[1], args[2], float(args[3])
        ratio = val(a) / val(b)
        ok = ratio <= bound if kind == "at_most" else ratio >= bound
        sign = "<=" if kind == "at_most" else ">="
        print(f"  {what}: {ratio:.2f}x, goal {sign} {bound:.2f}x: {verdict(ok)}")
    elif kind == "growth":
        what, big, mid, small = args[0:4]
        n_big, n_mid, n_small = (float(x) for x in args[4:7])
        # The time above the smallest archive's, which is the fixed cost, for
        # the items added: linear growth lets the big one cost the mid one's
        # extra time times the ratio of the items added.
        extra_mid, extra_big = val(mid) - val(small), val(big) - val(small)
        bound = (n_big - n_small) / (n_mid - n_small)
        head = (f"  {what}: +{extra_big:.3f} s for {n_big - n_small:.0f} more items, "
                f"+{extra_mid:.3f} s for {n_mid - n_small:.0f} more")
        if extra_mid <= 0:
            print(f"{head}: undecided, the middle archive took no longer than the smallest")
        else:
            growth = extra_big / extra_mid
            print(f"{head}: {growth:.2f}x, goal <= {bound:.2f}x: {verdict(growth <= bound)}")
    elif kind == "below":
        what, a, bound = args[0], args[1], float(args[2])
        print(f"  {what}: {val(a):.3f} s, goal <= {bound:.3f} s: {verdict(val(a) <= bound)}")
    elif kind == "rss":
        prefix, mib = args[0], float(args[1])
        for name in rows:
            if name.split(": ", 1)[1].startswith(prefix):
                below = peak[name] < mib * 1024
                # A stopped run might have grown further.
                outcome = "undecided, a run was stopped" if name in stopped and below else \
                    verdict(below)
                print(f"  peak RSS {name}: {peak[name] / 1024:.1f} MiB, goal < {mib:.0f} MiB: "
                      f"{outcome}")


for line in open(sys.argv[3]):
    kind, *args = line.rstrip("\n").split("\t")
    try:
        check(kind, args)
    except Stopped as run:
        print(f"  {args[0]}: MISSED, a run of '{run}' was stopped at the time limit")
PY
