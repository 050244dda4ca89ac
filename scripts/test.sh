#!/usr/bin/env bash
# Sets up what is missing, builds Quillfen and runs every test through CTest:
# a normal build (which also checks the sources' format and replays the fuzz
# seeds), then an AddressSanitizer + UndefinedBehaviorSanitizer build made
# with clang, which also runs each libFuzzer target for a bounded time. Both
# builds treat compiler warnings as errors. It fails when the run leaves
# anything in the caller's home folder, and ends with a line that says how
# many tests were skipped and why.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)
# The tests wait on disks, timers and the processes they start for about a
# quarter of their time: twice as many tests as processors keep these busy.
test_jobs=$((jobs * 2))
times_file=$(mktemp)
# Wall time and the CPU time of every finished command so far: on a loaded
# machine the CPU time is the steadier measure.
stage_done() {
  local user sys
  times >"$times_file"
  { read -r _ && read -r user sys; } <"$times_file"
  echo "== $1 done after ${SECONDS}s (CPU so far: $user user, $sys system)"
}

# A compiler cache: a run compiles again only the sources that changed since
# an earlier run on the same machine. Paths are hashed relative to the
# checkout, so that every clone of the repository shares the cache (no
# source names the checkout's folder: see cmake/compile_batches.cmake).
launcher=()
home_skips=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
  export CCACHE_SLOPPINESS=time_macros,include_file_mtime,include_file_ctime
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # The cache stays where ccache keeps it (by default ~/.cache/ccache); the
  # home check below passes over that one folder, which the build fills.
  cache_dir=$(ccache -k cache_dir)
  mkdir -p "$cache_dir"
  home_skips+=("$cache_dir")
fi

# mold links the test executables several times faster than GNU ld.
linker=()
if command -v mold >/dev/null; then
  linker=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=mold -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=mold)
fi

# Nothing in the caller's home may change: every test has folders of its
# own. Only this checkout, where the builds go, is passed over besides.
home_skips+=("$PWD")
home_listing=$(mktemp)
sanitizer_log=$(mktemp)
sanitizer_build=
# A failed run stops the sanitizer build that may still run beside it.
trap '[[ -z $sanitizer_build ]] || kill -- -"$sanitizer_build" 2>/dev/null
      rm -f "$home_listing" "$times_file" "$sanitizer_log"' EXIT
bash scripts/home_check.sh note "$HOME" "$home_listing" "${home_skips[@]}"

# Each run's results, for the closing count of skipped tests: CTest keeps
# the output of passed and skipped tests only up to this size.
ctest_report=(--test-output-size-passed 65536 --output-junit)

echo "== Build and test (optimised)"
# In its own folder, so that it leaves the program built by scripts/run.sh alone.
# Optimised as a release, without debug information, which would nearly double
# the time the tests take to compile; -O2 rather than -O3, where GCC 12 reports
# false -Wrestrict errors inside libstdc++.
# CMake's default generator (Makefiles), the one `cmake -S . -B build` and
# Debian's package build use, so that every run proves it builds; the
# sanitizer build below keeps Ninja. A folder configured for Ninja by earlier
# runs cannot be reconfigured for another generator, so it is made again.
if grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' build-test/CMakeCache.txt 2>/dev/null; then
  rm -rf build-test
fi
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DQUILLFEN_WERROR=ON "${launcher[@]}" "${linker[@]}"
cmake --build build-test -j "$jobs"
stage_done "Normal build"

# The sanitizer build starts beside the optimised tests, at the lowest
# priority, so that it takes only the processor time they leave idle; in a
# session of its own, so that a failed run can stop all of it. Its output is
# shown after theirs.
setsid nice -n 19 bash -c '
  CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DQUILLFEN_SANITIZE=ON -DQUILLFEN_WERROR=ON "${@:2}" &&
    cmake --build build-asan -j "$1"' sanitizer-build "$jobs" "${launcher[@]}" "${linker[@]}" \
  </dev/null >"$sanitizer_log" 2>&1 &
sanitizer_build=$!
ctest --test-dir build-test --output-on-failure -j "$test_jobs" "${ctest_report[@]}" \
  "$PWD/build-test/junit.xml"
stage_done "Normal tests"

echo "== Build and test with AddressSanitizer + UndefinedBehaviorSanitizer, and fuzz (clang)"
built=0
wait "$sanitizer_build" || built=$?
sanitizer_build=
cat "$sanitizer_log"
if ((built != 0)); then
  echo "The sanitizer build failed (exit status $built)" >&2
  exit 1
fi
stage_done "Sanitizer build"
# The boundary test on 4 GiB sparse files already ran above; under the
# sanitizers it would only repeat the same I/O more slowly.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$test_jobs" --label-exclude large \
  "${ctest_report[@]}" "$PWD/build-asan/junit.xml"
stage_done "Sanitizer tests and fuzz targets"

# The skipped tests are told before the home check, which may fail the run.
python3 scripts/skipped_tests.py normal=build-test/junit.xml sanitizer=build-asan/junit.xml
bash scripts/home_check.sh compare "$HOME" "$home_listing" "${home_skips[@]}"
