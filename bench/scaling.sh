#!/usr/bin/env bash
# Wall time and the calling thread's share of it against MORVALIN_THREADS,
# on the benchmark corpus (bench/run.sh makes it); see bench/scaling.py.
#   bench/scaling.sh [RUNS] [COUNTS]      (default 5 runs; counts 1, 2, 4, ... all)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DMORVALIN_TESTS=OFF -DMORVALIN_BENCH=ON >/dev/null
cmake --build build-bench -j "$jobs" --target morvalin morvalin_measure morvalin_calling_thread_cpu >/dev/null
[ -f build-bench/corpus/icon-64x64-24.bmp ] || { echo "no corpus: run bench/run.sh first" >&2; exit 1; }
/usr/bin/python3 bench/scaling.py build-bench/bench/morvalin_measure build-bench/morvalin \
  build-bench/bench/libmorvalin_calling_thread_cpu.so build-bench/corpus build-bench/scaling \
  "${1:-5}" ${2:+"$2"} | tee build-bench/scaling.md
