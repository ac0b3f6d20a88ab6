#!/usr/bin/env bash
# Proves that hostile bitmaps cannot hurt the program: builds the whole test
# suite with AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer
# and runs it, runs the tests that compress on several threads under
# ThreadSanitizer, then fuzzes the whole conversion from the seed corpus.
#   scripts/check-hostile.sh [FUZZ_SECONDS]    (default 90)
# Needs root on a machine without clang and its sanitizer runtimes.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/install-missing.sh

fuzz_seconds=${1:-90}
# The sanitizer runtimes of the release's own clang (14 on Debian 12, 19 on 13).
clang_major=$(apt-cache depends clang 2>/dev/null | sed -n 's/^ *Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -n 1)
install_missing cmake make clang "libclang-rt-${clang_major:-14}-dev" libpng-dev zlib1g-dev dpkg-dev file "${test_packages[@]}"

export CC=clang CXX=clang++
jobs=$(nproc 2>/dev/null || echo 2)
# Sanitizer runs: over-large allocations fail (code 100) instead of aborting,
# and a leak exits with 23, a status the program never uses.
export ASAN_OPTIONS=allocator_may_return_null=1:exitcode=23:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

echo "== test suite under AddressSanitizer, UndefinedBehaviorSanitizer, LeakSanitizer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVALIN_SANITIZE=ON -DMORVALIN_TESTS=ON
cmake --build build-asan -j "$jobs"
(cd build-asan && ctest --output-on-failure -j "$jobs")

echo "== the compressor's threads under ThreadSanitizer"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVALIN_TSAN=ON -DMORVALIN_TESTS=ON
cmake --build build-tsan -j "$jobs" --target morvalin morvalin_thread_tests
# The tests that run the threads in their own process are those the build
# labels "threads". The program under test is built with ThreadSanitizer
# too: a report ends it with status 66, which the tests see.
TSAN_OPTIONS=halt_on_error=1:exitcode=66 ctest --test-dir build-tsan -L threads -j "$jobs" --output-on-failure

echo "== fuzzing the whole conversion for ${fuzz_seconds} s"
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVALIN_FUZZ=ON -DMORVALIN_TESTS=OFF
cmake --build build-fuzz -j "$jobs" --target morvalin_fuzz morvalin_deflate_fuzz morvalin_deflate_segments_fuzz \
  morvalin_seeds
rm -rf build-fuzz/corpus build-fuzz/seeds build-fuzz/findings
mkdir -p build-fuzz/corpus build-fuzz/findings
build-fuzz/fuzz/morvalin_seeds build-fuzz/seeds
# Inputs and outputs of the target go to a private temporary directory.
fuzz_tmp=$(mktemp -d)
trap 'rm -rf "$fuzz_tmp"' EXIT
TMPDIR="$fuzz_tmp" build-fuzz/fuzz/morvalin_fuzz \
  -dict=fuzz/bmp.dict -max_total_time="$fuzz_seconds" -timeout=25 -rss_limit_mb=2048 \
  -close_fd_mask=3 -print_final_stats=1 -artifact_prefix=build-fuzz/findings/ \
  build-fuzz/corpus build-fuzz/seeds fuzz/regressions

deflate_seconds=$(( fuzz_seconds * 2 / 3 ))
echo "== the parallel compressor against zlib for ${deflate_seconds} s"
mkdir -p build-fuzz/deflate-corpus
# Its inputs are recipes for streams of up to 384 KiB; the recipes that once
# found a fault start it off.
build-fuzz/fuzz/morvalin_deflate_fuzz -max_total_time="$deflate_seconds" -max_len=4096 -len_control=0 -timeout=60 \
  -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=build-fuzz/findings/ build-fuzz/deflate-corpus \
  fuzz/deflate-recipes

segments_seconds=$(( fuzz_seconds / 3 ))
echo "== the same with segments of any size, for ${segments_seconds} s"
mkdir -p build-fuzz/deflate-segments-corpus
build-fuzz/fuzz/morvalin_deflate_segments_fuzz -max_total_time="$segments_seconds" -max_len=4096 -len_control=0 \
  -timeout=60 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=build-fuzz/findings/ \
  build-fuzz/deflate-segments-corpus fuzz/deflate-recipes
echo "no findings"
