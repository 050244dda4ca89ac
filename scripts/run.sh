#!/usr/bin/env bash
# Sets up what is missing, builds Quillfen and starts the window.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target quillfen kestrum
exec ./build/quillfen/quillfen
