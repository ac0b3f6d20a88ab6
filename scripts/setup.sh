#!/usr/bin/env bash
# Sets morvalin up on a Debian machine: installs what is missing, builds in
# release mode into build/ and converts the sample bitmap.
#   scripts/setup.sh          build and convert samples/sample.bmp
#   scripts/setup.sh --test   the same, then build and run every test
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/install-missing.sh

with_tests=OFF
case "${1:-}" in
  "") ;;
  --test) with_tests=ON ;;
  *) echo "usage: scripts/setup.sh [--test]" >&2; exit 2 ;;
esac

# dpkg-dev and file let CPack read the package's dependencies off the
# binary, and man-db shows the manual page, so that the Install section
# works after either command.
packages=(cmake make g++ libpng-dev zlib1g-dev dpkg-dev file man-db)
if [ "$with_tests" = ON ]; then
  packages+=("${test_packages[@]}")
fi

install_missing "${packages[@]}"

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DMORVALIN_TESTS="$with_tests"
cmake --build build -j "$jobs"

# The exit status is 1 after a successful conversion.
status=0
./build/morvalin samples/sample.bmp build/sample.png || status=$?
if [ "$status" -ne 1 ]; then
  echo "converting samples/sample.bmp failed (exit status $status)" >&2
  exit 1
fi
echo "converted samples/sample.bmp to build/sample.png"

if [ "$with_tests" = ON ]; then
  (cd build && ctest --output-on-failure -j "$jobs")
fi
