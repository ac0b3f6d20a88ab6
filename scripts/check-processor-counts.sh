#!/usr/bin/env bash
# The tests of the threads and of memory limits on one processor, on two
# and on every processor this process may use, so that none of them
# depends on the machine's count. Runs on the build scripts/setup.sh --test
# made.
#   scripts/check-processor-counts.sh
set -euo pipefail
cd "$(dirname "$0")/../build"
# The processors this process may use, as taskset lists them ("0-3,8"),
# one by one.
mine=$(taskset -pc $$ | sed 's/.*: //')
cpus=()
IFS=, read -ra parts <<< "$mine"
for part in "${parts[@]}"; do
  for ((cpu = ${part%-*}; cpu <= ${part#*-}; cpu++)); do cpus+=("$cpu"); done
done
sets=("${cpus[0]}")
if [ "${#cpus[@]}" -ge 2 ]; then sets+=("${cpus[0]},${cpus[1]}"); fi
if [ "${#cpus[@]}" -ge 3 ]; then sets+=("$mine"); fi
for set in "${sets[@]}"; do
  echo "== the thread and memory tests on processors $set"
  taskset -c "$set" ctest --output-on-failure -L threads
  taskset -c "$set" ctest --output-on-failure -R '^(Threads|Memory)\.'
done
