#!/usr/bin/env bash
# Which branches of the parallel compressor's stitcher the compressor's fuzz
# inputs reach, and how often. Builds the recipe fuzzer (segments of any
# size) instrumented for coverage into build-coverage/, fuzzes for SECONDS
# (default 600; 0 only replays) so that every run of the session is counted,
# replays the recipes and both fuzzers' corpora, and prints each branch of
# the stitcher with its counts. Ends with status 1 when a branch of the
# stitching itself was never taken; the branches only a lack of memory or a
# refusing sink takes are left to the unit tests.
#   scripts/deflate-coverage.sh [SECONDS]      (as root the first time)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/install-missing.sh
install_missing cmake make clang llvm libgtest-dev libpng-dev zlib1g-dev

seconds=${1:-600}
jobs=$(nproc 2>/dev/null || echo 2)
llvm_tool() { command -v "$1" || command -v "$1-$(clang --version | sed -n 's/.*version \([0-9]*\).*/\1/p')"; }
profdata=$(llvm_tool llvm-profdata)
cov=$(llvm_tool llvm-cov)

# One build, instrumented for coverage, so that every run of the fuzzing
# session is counted, and so are the replays; without AddressSanitizer, which
# would slow the runs (check-hostile.sh fuzzes with it).
flags="-fprofile-instr-generate -fcoverage-mapping"
CC=clang CXX=clang++ cmake -S . -B build-coverage -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVALIN_FUZZ=ON -DMORVALIN_FUZZ_ADDRESS=OFF \
  -DMORVALIN_TESTS=OFF -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build build-coverage -j "$jobs" \
  --target morvalin_deflate_segments_fuzz morvalin_deflate_replay morvalin_deflate_segments_replay >/dev/null
rm -rf build-coverage/profiles
mkdir -p build-coverage/profiles build-fuzz/deflate-segments-corpus build-fuzz/findings

if [ "$seconds" -gt 0 ]; then
  echo "== fuzzing the recipes with segments of any size for $seconds s"
  LLVM_PROFILE_FILE="build-coverage/profiles/fuzz-%p.profraw" build-coverage/fuzz/morvalin_deflate_segments_fuzz \
    -max_total_time="$seconds" -max_len=4096 -len_control=0 -timeout=60 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix=build-fuzz/findings/ build-fuzz/deflate-segments-corpus fuzz/deflate-recipes 2>&1 |
    grep -E '^stat::number_of_executed_units|^stat::average_exec_per_sec|ERROR|SUMMARY' || true
fi

echo "== replaying the recipes and the corpora"
inputs=(fuzz/deflate-recipes)
for corpus in build-fuzz/deflate-corpus build-fuzz/deflate-segments-corpus; do
  [ -d "$corpus" ] && inputs+=("$corpus")
done
for target in morvalin_deflate_replay morvalin_deflate_segments_replay; do
  find "${inputs[@]}" -type f -print0 |
    LLVM_PROFILE_FILE="build-coverage/profiles/$target-%p.profraw" xargs -0 -r -n 64 -P "$jobs" \
      "build-coverage/fuzz/$target" >/dev/null
done
"$profdata" merge -sparse build-coverage/profiles/*.profraw -o build-coverage/deflate.profdata
echo "inputs replayed: $(find "${inputs[@]}" -type f | wc -l)"

objects=(-object build-coverage/fuzz/morvalin_deflate_segments_replay -object build-coverage/fuzz/morvalin_deflate_segments_fuzz)
"$cov" show build-coverage/fuzz/morvalin_deflate_replay "${objects[@]}" \
  -instr-profile=build-coverage/deflate.profdata -show-branches=count \
  -use-color=false src/deflate/parallel_deflate.cpp > build-coverage/parallel_deflate.txt
# The stitcher: from its class to the end of Resume. Each branch with its
# line, then those never taken, apart from the ones only a lack of memory or
# a refusing sink takes, and the guard for a last loop top no walk visited.
awk '/\|class Stitcher/ { on = 1 } on { print } on && /\|    int FlushBlock\(/ { exit }' \
  build-coverage/parallel_deflate.txt > build-coverage/stitcher.txt
echo "== the stitcher's branches (every count in build-coverage/stitcher.txt)"
awk '/^ *[0-9]+\|/ && !/Branch \(/ { line = $0; sub(/^ *[0-9]+\| *[0-9.kMG]*\|/, "", line) }
     /Branch \(/ { b = $0; sub(/^.*Branch /, "", b); gsub(/^ +/, "", line); printf "%-24s %s\n", b, substr(line, 1, 90) }' \
  build-coverage/stitcher.txt
untaken=$(awk '
  /^ *[0-9]+\|/ && !/Branch \(/ { line = $0 }
  /Branch \(/ && (/True: 0,/ || /False: 0\]/) {
    if (line ~ /failed|bad_alloc|Fail\(|Resume\(|KeepUpTo\(|Reserve\(|FlushBlock\(|owner == nullptr/) next
    print line; print
  }' build-coverage/stitcher.txt)
if [ -n "$untaken" ]; then
  echo "branches never taken:"
  echo "$untaken"
  exit 1
fi
echo "every branch of the stitching taken both ways"
