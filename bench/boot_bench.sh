#!/usr/bin/env bash
# Benchmarks `kestrum boot` (as root) in a private mount namespace that ends
# with the script, where /dev/kvm is hidden (a bind mount of /dev/null), so
# that every machine runs under QEMU's emulator and the figures do not depend
# on the host's KVM:
#   first byte: from the start of the command to the first byte on the
#         machine's serial console (a FIFO given as --serial), for a grub
#         image stored whole and the same image stored split into 1 MB parts
#         (joined by nbdkit), against qemu-system-x86_64 started by hand with
#         the options kestrum gives it, on the image file itself.
#   written: the bytes the archive's file system (ext4 on a loop device)
#         wrote while kestrum started, ran and stopped the machine, from the
#         loop device's sector count after a sync, and whether any stored
#         file changed (bytes or time).
#
#   bash bench/boot_bench.sh               # 5 rounds
#   RUNS=1 BUILD_DIR=build bash bench/boot_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ${BOOT_BENCH_INSIDE:-} != 1 ]]; then
  [[ $(id -u) == 0 ]] || { echo "boot bench: needs root (loop device, mounts)" >&2; exit 2; }
  BOOT_BENCH_INSIDE=1 exec unshare -m --propagation private bash "$0" "$@"
fi

runs=${RUNS:-5}
build=${BUILD_DIR:-build-bench}
kestrum=$(realpath "$build/cli/kestrum")
splitter=$(realpath "$build/bench/ingest_split_small")
[[ -x $kestrum && -x $splitter ]] || { echo "boot bench: build $build first" >&2; exit 2; }

work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/quillfen-boot-bench-XXXXXX")
loop=""
cleanup() {
  umount "$work/fs" 2>/dev/null || true
  [[ -n $loop ]] && losetup -d "$loop" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mount --bind /dev/null /dev/kvm

# The image: grub for BIOS and UEFI, writing a line to the serial port and
# powering off.
mkdir -p "$work/tree/boot/grub" "$work/fs"
cat >"$work/tree/boot/grub/grub.cfg" <<'CFG'
serial --unit=0 --speed=115200
terminal_output serial
echo "started"
halt
CFG
grub-mkrescue -o "$work/grub.iso" "$work/tree" --locales= --fonts= --themes= \
  --install-modules='normal echo serial terminal halt test' >"$work/grub.log" 2>&1

truncate -s 256M "$work/fs.img"
mkfs.ext4 -q "$work/fs.img"
loop=$(losetup --find --show "$work/fs.img")
mount "$loop" "$work/fs"
root="$work/fs/archive"
"$kestrum" --root "$root" ingest "$work/grub.iso" >/dev/null 2>&1
"$splitter" "$root" "$work/grub.iso" 1 >/dev/null

export KESTRUM="$kestrum" ROOT="$root" IMAGE="$work/grub.iso" WORK="$work" RUNS="$runs"
export LOOP_STAT="/sys/block/$(basename "$loop")/stat"
python3 - <<'PY'
import hashlib, os, statistics, subprocess, time

kestrum, root, image, work = (os.environ[k] for k in ("KESTRUM", "ROOT", "IMAGE", "WORK"))
runs = int(os.environ["RUNS"])
fifo = os.path.join(work, "serial")

def qemu_by_hand(serial):
    return ["qemu-system-x86_64", "-name", "grub.iso", "-machine", "q35,accel=tcg,smm=off",
            "-m", "256", "-nic", "none", "-drive",
            "if=none,id=image,media=cdrom,readonly=on,format=raw,file.driver=file,"
            "file.filename=" + image, "-device", "ide-cd,drive=image,bootindex=0",
            "-chardev", "file,id=serial,path=" + serial, "-serial", "chardev:serial",
            "-display", "none"]

def boot(item):
    return lambda serial: [kestrum, "--root", root, "boot", item, "--headless", "--firmware",
                           "bios", "--memory", "256", "--serial", serial]

def first_byte(command):
    if os.path.exists(fifo):
        os.unlink(fifo)
    os.mkfifo(fifo)
    start = time.monotonic()
    process = subprocess.Popen(command(fifo), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(fifo, "rb", buffering=0) as serial:
        serial.read(1)
        seconds = time.monotonic() - start
        while serial.read(65536):
            pass
    if process.wait() != 0:
        raise SystemExit("boot bench: %s failed" % command(fifo)[0])
    return seconds

def sectors_written():
    subprocess.run(["sync"], check=True)
    return int(open(os.environ["LOOP_STAT"]).read().split()[6])

def stored_state():
    state = {}
    for folder, _, files in os.walk(root):
        for name in files:
            if name.startswith("kestrum.sqlite"):
                continue
            path = os.path.join(folder, name)
            data = open(path, "rb").read()
            state[path] = (hashlib.sha256(data).hexdigest(), os.stat(path).st_mtime_ns)
    return state

contenders = [("qemu by hand, image file", qemu_by_hand), ("kestrum boot, whole item", boot("1")),
              ("kestrum boot, split item", boot("2"))]
times = {name: [] for name, _ in contenders}
written = {name: [] for name, _ in contenders[1:]}
before = stored_state()
for round_number in range(runs):
    # The order rotates from round to round.
    turn = contenders[round_number % 3:] + contenders[:round_number % 3]
    for name, command in turn:
        sectors = sectors_written()
        times[name].append(first_byte(command))
        if name in written:
            written[name].append((sectors_written() - sectors) * 512)
unchanged = stored_state() == before

base = statistics.median(times[contenders[0][0]])
print("%-28s %10s %8s" % ("first serial byte", "median s", "ratio"))
for name, _ in contenders:
    median = statistics.median(times[name])
    print("%-28s %10.3f %8.2f" % (name, median, median / base))
for name in written:
    print("%-28s %s bytes written to the archive's file system per run (max %d)" %
          (name, written[name], max(written[name])))
print("stored files unchanged (bytes and times): %s" % ("yes" if unchanged else "NO"))
print("goals: whole <= 1.15x: %s, split <= 1.25x: %s" % (
    "met" if statistics.median(times[contenders[1][0]]) <= 1.15 * base else "MISSED",
    "met" if statistics.median(times[contenders[2][0]]) <= 1.25 * base else "MISSED"))
PY
