#!/usr/bin/env bash
# Sets up what is missing, builds Quillfen without its tests and makes the
# Debian package build-deb/quillfen_{version}_{arch}.deb from the install rules.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build-deb -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
cmake --build build-deb -j "$(nproc)"
cd build-deb
cpack -G DEB
