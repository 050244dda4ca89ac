#!/usr/bin/env bash
# Sets up what is missing, builds Quillfen and starts the window.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target quillfen kestrum desktop_files
# Nothing is installed: say where the programs and their pages are.
cat <<TEXT
Built in $PWD/build:
  the window    build/quillfen/quillfen
  kestrum       build/cli/kestrum (scripts/kestrum builds it when needed and runs it)
  manual pages  man -l build/packaging/man/kestrum.1.gz
                man -l build/packaging/man/quillfen.1.gz
TEXT
exec ./build/quillfen/quillfen
