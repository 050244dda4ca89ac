#!/usr/bin/env bash
# Sets up what is missing, builds Quillfen and runs every test through CTest:
# a normal build, an AddressSanitizer + UndefinedBehaviorSanitizer build, and
# the fuzz targets (clang, libFuzzer) for a bounded time each.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)
stage_done() { echo "== $1 done after ${SECONDS}s"; }

echo "== Build and test (RelWithDebInfo)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
stage_done "Normal build and tests"

echo "== Build and test with AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLFEN_SANITIZE=ON
cmake --build build-asan -j "$jobs"
# The boundary test on 4 GiB sparse files already ran above; under the
# sanitizers it would only repeat the same I/O more slowly.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --label-exclude large
stage_done "Sanitizer build and tests"

if [ -f tests/fuzz/CMakeLists.txt ]; then
  echo "== Fuzz targets (libFuzzer)"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUILLFEN_FUZZ=ON -DQUILLFEN_WINDOW=OFF -DBUILD_TESTING=OFF
  cmake --build build-fuzz -j "$jobs"
  ctest --test-dir build-fuzz --output-on-failure -j "$jobs"
  stage_done "Fuzz targets"
fi
