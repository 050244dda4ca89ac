#!/usr/bin/env bash
# Installs the Debian packages that Quillfen needs to build, run and test.
# Idempotent: packages already present are left alone, and the package lists
# are refreshed only when something has to be installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  qt6-base-dev libgl-dev libqt6svg6
  libsqlite3-dev libssl-dev libcurl4-openssl-dev
  libgpgme-dev gnupg gpg-agent
  libgtest-dev libgmock-dev libcpp-httplib-dev libcli11-dev nlohmann-json3-dev
  clang libclang-rt-14-dev clang-format
  # The test command links with mold, much faster than GNU ld.
  mold
  scdoc dpkg-dev debhelper lintian appstream desktop-file-utils man-db
  zsh fish
  ca-certificates xdg-utils
  # Writing to drives: sd-bus for UDisks2, libudev where it does not run;
  # the tests' stand-in UDisks2 runs on a private dbus-daemon in Python.
  libsystemd-dev libudev-dev dbus-daemon python3-dbus python3-gi
  # Media: file-system UUID, label and type of a mounted stick.
  libblkid-dev e2fsprogs util-linux
  # Starting items in a virtual machine: QEMU, UEFI firmware, nbdkit's split
  # plugin for split items; the tests make bootable images with grub-mkrescue.
  qemu-system-x86 ovmf nbdkit grub-pc-bin grub-efi-amd64-bin mtools
  # Identity: the directory tree of ISO 9660 images and the system database;
  # the tests make ISO 9660 images with xorriso and a UDF-only one with mkudffs.
  libiso9660-dev libosinfo-1.0-dev osinfo-db xorriso udftools
  # The listing test traces the files kestrum opens.
  strace
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

echo "Installing: ${missing[*]}"
"${sudo_cmd[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
