#!/usr/bin/env bash
# Builds the plain POSIX platform (what a port to a BSD or macOS starts from:
# no unnamed temporary files, no reservations, no extended attributes or
# inode flags, no affinity) on this Linux machine into build-plain/, and runs
# the whole test suite against it. Also run by CI.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/install-missing.sh
install_missing cmake make g++ libpng-dev zlib1g-dev dpkg-dev file "${test_packages[@]}"
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build-plain -DCMAKE_BUILD_TYPE=Release -DMORVALIN_TESTS=ON -DMORVALIN_PLAIN_POSIX=ON >/dev/null
cmake --build build-plain -j "$jobs"
(cd build-plain && ctest --output-on-failure -j "$jobs")
